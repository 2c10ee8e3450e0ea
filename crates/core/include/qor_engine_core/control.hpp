#pragma once
// Least form of the engine control behind the wire, until it is built: it
// serves no method of its own. Every request the wire passes on is answered
// "Method not found" (the two telemetry methods, when the wire does not serve
// them, TELEMETRY_UNAVAILABLE); worker results are dropped; stop returns at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor_engine_core/machine_settings.hpp"
#include "qor_engine_core/play.hpp"
#include "qor_engine_core/plugin_host.hpp"
#include "qor_engine_core/writer.hpp"
#include "qor_json/value.hpp"
#include "qor_telemetry/telemetry.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::control {

/// The engine control's start configuration.
struct Config {
  std::string version = "qor-core 0.1.0-L1";
  std::optional<std::filesystem::path> project;
  std::optional<std::string> uds_path;
  play::DeviceChoice device;
  std::uint32_t dummy_frames = 512;
  std::uint32_t dummy_rate = 48000;
  std::optional<std::filesystem::path> render_cache;
  std::vector<qor_json::Value> start_notices;
  /// The method names the wire answers itself.
  std::vector<std::string> wire_methods;
  qor_json::Value fd_limits;
  std::optional<writer::IdentityConfig> identity;
  std::optional<plugin_host::HostConfig> host;
  std::optional<machine_settings::SettingsConfig> settings;
};

/// Every method the engine control serves (none yet).
const std::vector<std::string>& methods();
/// The methods answered before a project is open (none yet).
const std::vector<std::string>& early_methods();

class Control final : public qor_wire::service::Service {
 public:
  /// Builds the control on the starting thread (it would start its workers here).
  static std::unique_ptr<Control> with_telemetry(Config config, qor_wire::service::Waker waker,
                                                 qor_telemetry::writer::AudioWriter audio,
                                                 qor_telemetry::writer::InputWriter input);

  std::optional<qor_wire::service::Instant> deadline() override { return std::nullopt; }
  void wake(qor_wire::service::Cx&, std::any) override {}
  void call(qor_wire::service::Cx& cx, qor_wire::service::Request request) override;
  void on_deadline(qor_wire::service::Cx&) override {}
  void tick(qor_wire::service::Cx&) override {}
  void stop() override {}

  const Config& config() const { return config_; }

 private:
  Control(Config c, qor_wire::service::Waker w, qor_telemetry::writer::AudioWriter a, qor_telemetry::writer::InputWriter i)
      : config_(std::move(c)), waker_(std::move(w)), audio_(std::move(a)), input_(std::move(i)) {}
  Config config_;
  qor_wire::service::Waker waker_;
  qor_telemetry::writer::AudioWriter audio_;
  qor_telemetry::writer::InputWriter input_;
};

}  // namespace qor_engine_core::control
