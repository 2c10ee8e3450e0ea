#pragma once
// Machine settings: who may write "machine.settings", how a change travels
// and when it counts as written.
//
// The file is loaded once at engine start (`SettingsConfig`). One `Owner`
// lives on the writer thread and alone rewrites it, through the crash-safe
// replace of its part file "machine.part". The control thread keeps a `Lane`:
// it sends each change to the writer as a "recordingLatency" message, keeps
// the request's reply under the message's token and answers from the
// writer's receipt. Every way this can fail has its own code:
// SETTINGS_UNAVAILABLE (nothing tried), SETTINGS_WRITE_FAILED (the old file
// stands), SETTINGS_COMMIT_UNCERTAIN (the rename happened, its durability is
// unknown; the owner then refuses every later change until a restart).
//
// The text form and strict reader are qor_capture::machine::MachineSettings.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_capture/machine.hpp"
#include "qor_capture/settings.hpp"
#include "qor_engine_core/persistence/writer/settings_types.hpp"
#include "qor_guard/path.hpp"
#include "qor_json/value.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::machine_settings {

using qor_capture::journal::Phase;
using qor_wire::codes::RpcError;

/// Settings replies the control keeps at most before refusing more.
inline constexpr std::size_t kMaxPending = 4096;

/// A failed load: SETTINGS_UNAVAILABLE or SETTINGS_LOAD_FAILED with its text.
struct LoadFailure {
  std::string code;
  std::string message;
};

/// What engine start learned of the settings (held by the engine control until construction).
struct SettingsConfig {
  std::filesystem::path dir;
  /// Shared with the recording side and the owner, so the lock stays held
  /// while any of them lives (empty when the caller keeps the lock itself).
  std::shared_ptr<const qor_capture::machine::CoreLock> lock;
  std::variant<qor_capture::machine::MachineSettings, LoadFailure> outcome;

  /// Engine start: the configuration beside a lock the caller keeps for the
  /// whole run.
  static SettingsConfig make(const qor_capture::machine::CoreLock& lock, const qor_guard::path::LivePathGuard& guard);
  /// The same with a shared lock (the recording side makes its own this way).
  static SettingsConfig shared(std::shared_ptr<const qor_capture::machine::CoreLock> lock,
                               const qor_guard::path::LivePathGuard& guard);
  /// The folder's checks and the strict load (`make` and `shared` end here).
  static SettingsConfig at(std::filesystem::path dir, std::shared_ptr<const qor_capture::machine::CoreLock> lock,
                           const qor_guard::path::LivePathGuard& guard);
};

// ---- errors, all with details saying whether the change took effect ----

/// SETTINGS_UNAVAILABLE, details {"applied": false, "persisted": false}.
SettingsError unavailable(std::string_view message);
/// SETTINGS_WRITE_FAILED, details {"applied", "persisted": false, "reason", "phase"}.
SettingsError write_failed(std::string_view reason, std::string_view phase);
/// SETTINGS_COMMIT_UNCERTAIN, details {"applied": false, "persisted": "unknown", "reason", "phase"}.
SettingsError uncertain(std::string_view reason, std::string_view phase);
/// Any thread: the typed wire error of a settings error.
RpcError rpc(const SettingsError& e);

/// The single writer of the settings file; lives on the writer thread.
class Owner {
 public:
  Owner(qor_capture::machine::MachineSettings settings, std::filesystem::path dir,
        std::shared_ptr<const qor_capture::machine::CoreLock> lock);

  /// Writer thread: writes the settings with the new offset. `fault` (a lab
  /// hook the writer clears after one use) makes that phase fail with
  /// "injected {phase} failure".
  SettingsOutcome set(std::int32_t samples, std::optional<Phase> fault);
  /// Writer thread: a failure caught at the writer loop's boundary while it
  /// handled a settings message: breaks the owner; the uncertain answer with
  /// phase "writerPanic".
  SettingsError panicked(std::string_view text);

  const qor_capture::machine::MachineSettings& settings() const { return settings_; }
  const std::optional<std::string>& broken() const { return broken_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  qor_capture::machine::MachineSettings settings_;
  std::filesystem::path dir_;
  std::shared_ptr<const qor_capture::machine::CoreLock> lock_;
  std::optional<std::string> broken_;
};

/// The engine control's settings lane.
struct Lane {
  /// The error every settings request gets while set.
  std::optional<SettingsError> failure;
  std::map<std::uint64_t, qor_wire::service::Reply> pending;
  std::shared_ptr<const qor_capture::machine::CoreLock> lock;
  /// The current recording latency offset in samples.
  std::int32_t offset = 0;
};

/// The recording side as `prepare` sees it.
struct RecordingSide {
  std::filesystem::path dir;
  /// Makes a settings configuration from recording's own lock.
  std::function<std::expected<SettingsConfig, std::string>()> settings_config;
  /// Takes the settings configuration's lock to share.
  std::function<void(std::shared_ptr<const qor_capture::machine::CoreLock>)> share_lock;
};

struct Prepared {
  std::optional<Owner> owner;
  Lane lane;
  /// {"kind": "settingsLoadFailed", "code", "reason"} when the load failed.
  std::optional<qor_json::Value> notice;
};

/// Control thread (construction): the owner for the writer and the lane.
Prepared prepare(std::optional<RecordingSide> recording, std::optional<SettingsConfig> settings);

/// Any thread: "samples" as a JSON integer in the i32 range, else invalid
/// params "samples must be a JSON integer in the i32 range".
std::expected<std::int32_t, RpcError> samples_of(const qor_json::Value& params);

/// What `set` needs of the engine control's writer link.
struct WriterLink {
  bool writer_gone = false;
  /// The next control token.
  std::function<std::uint64_t()> next_token;
  /// Sends "recordingLatency" {token, samples}; the send error's debug form on refusal.
  std::function<std::expected<void, std::string>(std::uint64_t, std::int32_t)> send;
};

/// Control thread: checks and sends a change; gives the token its reply
/// waits under, or the answer to give at once.
std::expected<std::uint64_t, RpcError> admit(Lane& lane, const qor_json::Value& params, const WriterLink& link);
/// Control thread: "audio.setRecordingLatencyOffset": admits the change and
/// keeps the reply, or answers at once.
void set(qor_wire::service::Cx& cx, Lane& lane, const qor_json::Value& params, qor_wire::service::Reply reply,
         const WriterLink& link);

/// An answer the lane hands back: the kept reply and what to answer it.
using Answer = std::pair<qor_wire::service::Reply, std::expected<qor_json::Value, RpcError>>;
/// Control thread: takes the reply kept under `token` (none for an unknown
/// token); success sets the lane's offset and answers {"success": true}.
std::optional<Answer> settle(Lane& lane, std::uint64_t token, SettingsOutcome result);
/// Control thread: once the writer is gone, every kept reply is answered
/// uncertain ("writer ended without a commit receipt", phase "receipt") and
/// the lane refuses later requests.
std::vector<Answer> writer_gone(Lane& lane);
/// Control thread: `settle` answered through the context.
void receipt(qor_wire::service::Cx& cx, Lane& lane, std::uint64_t token, SettingsOutcome result);
/// Control thread: `writer_gone` answered through the context when the writer is gone.
void tick(qor_wire::service::Cx& cx, Lane& lane, bool writer_is_gone);

}  // namespace qor_engine_core::machine_settings
