#pragma once
// The method surface's desk: what it keeps between requests (none of it is
// part of the document or the session file), the desks beside it that it
// reads, and the hooks to what still sits above it, all set by the control
// when it builds its record. Control thread only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "qor_engine_core/session/request.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::arrangement {
struct ArrDesk;
}
namespace qor_engine_core::playback {
struct PlayDesk;
}
namespace qor_engine_core::plugins {
struct PluginDesk;
}
namespace qor_engine_core::monitor {
enum class Request : std::uint8_t;
}
namespace qor_engine_core::reads {
struct View;
using Read = std::expected<qor_json::Value, qor_wire::codes::RpcError>;
using Reader = Read (*)(const View* view, const qor_json::Value& params);
}  // namespace qor_engine_core::reads

namespace qor_engine_core::surface {

using Answer = std::expected<qor_json::Value, qor_wire::codes::RpcError>;

/// What the surface asks of the code above it, set by the control.
struct Hooks {
  /// After a deck stop the performance deck settles; true asks for a recompile.
  std::function<bool()> settle_perf_deck = [] { return false; };
};

/// What the surface keeps in the engine control between requests.
struct SurfaceDesk {
  bool launcher_enabled = false;
  std::string launcher_quantisation = "bar";
  /// The performance deck's gain, in [0, 4], with the id of the document it
  /// was set for; it plays on deck B's scene of that document only.
  std::optional<std::pair<qor_model::uuid::Uuid, float>> performance_gain;
  /// The routed output's id ("outputDeviceId" of the deck rows); empty when none is set.
  std::string output_device_id;
  /// When the open project's session last changed (deck scenes, mutes, loop range).
  std::optional<std::chrono::steady_clock::time_point> session_changed;
  /// The document's tempo when the transport loop range was last given.
  double loop_tempo = 0;

  /// The engine plays on the dummy device (its configuration's choice).
  bool dummy_device = false;
  /// The desks beside it: the playback owner and its clocks, the live host,
  /// the arrangements' references.
  playback::PlayDesk* play = nullptr;
  plugins::PluginDesk* plugins = nullptr;
  arrangement::ArrDesk* arr = nullptr;
  Hooks hooks;
};

}  // namespace qor_engine_core::surface
