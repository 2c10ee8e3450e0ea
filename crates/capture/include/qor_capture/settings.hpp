#pragma once
// The machine settings file "machine.settings" beside the machine lock: its
// text form and its strict reader, and the crash-safe replace through its
// part file "machine.part".
//
// The text: the version line "qor-machine 2" ("qor-machine 1" is read too),
// then key=value lines: the recording latency offset, the input device's uid,
// the held values and up to 64 device entries, each read strictly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_capture::machine {

inline constexpr std::string_view kSettingsFile = "machine.settings";
inline constexpr std::string_view kSettingsPart = "machine.part";
inline constexpr std::string_view kSettingsHeader = "qor-machine 2";
inline constexpr std::string_view kLatencyKey = "recordingLatencyOffsetSamples";
/// A settings file larger than this is refused unread.
inline constexpr std::uint64_t kSettingsMaxBytes = 65536;

/// A device's gain (finite) and latency (−15,360,000 to 15,360,000 frames).
struct DeviceValues {
  double gain = 1.0;
  std::int64_t latency = 0;
  friend bool operator==(const DeviceValues&, const DeviceValues&) = default;
};

/// A device entry's key: its uid and two texts kept as read, its transport and channels.
struct DeviceKey {
  std::string uid, second, third;
  std::uint32_t transport = 0, channels = 0;
  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

struct MachineSettings {
  std::int32_t recording_latency_offset_samples = 0;
  std::optional<std::string> input_device_uid;
  std::optional<DeviceValues> held;
  /// At most 64, no two with the same uid.
  std::vector<std::pair<DeviceKey, DeviceValues>> devices;

  /// The file text, version 2; refuses what the reader would refuse
  /// ("inputDeviceUid", "gain", "latency", "device").
  std::expected<std::string, std::string> encode() const;
  /// The settings read strictly from `dir`'s "machine.settings" (defaults when
  /// the file is absent); the error text names what is wrong with the file.
  static std::expected<MachineSettings, std::string> load_strict(const std::filesystem::path& dir);
  /// The strict reading of a file's text; the error is the short text that
  /// names what is wrong ("version line", "unknown or repeated line", ...).
  static std::expected<MachineSettings, std::string> decode(std::string_view text);

  friend bool operator==(const MachineSettings&, const MachineSettings&) = default;
};

}  // namespace qor_capture::machine

namespace qor_capture::journal {

/// The steps of a durable replace, in order.
enum class Phase : std::uint8_t { Create, Write, FileSync, Rename, DirectorySync, Receipt };
/// "Create", "Write", "FileSync", "Rename", "DirectorySync", "Receipt".
std::string_view phase_word(Phase p);
/// The phase of one of those words; nothing for any other text.
std::optional<Phase> phase_of(std::string_view word);

/// Asked before each phase; a text makes that phase fail with it.
using FaultHook = std::function<std::optional<std::string>(Phase)>;

struct ReplaceFailure {
  Phase phase = Phase::Create;
  std::string error;
  /// The target was already replaced when the failure came (DirectorySync, Receipt).
  bool uncertain = false;
};

/// Replaces `target` by `bytes` durably: a stale part file (the target's
/// name with the extension "part") is removed, the part is created with mode
/// 0600 without following a link, written, fully synced, renamed onto the
/// target, and the folder is synced; the hook is asked before each phase and
/// once more at Receipt. Before the rename a failure leaves the target as it
/// was and removes the part.
std::expected<void, ReplaceFailure> replace_durable(const std::filesystem::path& target, std::string_view bytes,
                                                    const FaultHook& hook);

}  // namespace qor_capture::journal
