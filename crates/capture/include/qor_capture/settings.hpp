#pragma once
// The machine settings file "machine.settings" beside the machine lock: its
// text form and its strict reader, and the crash-safe replace through its
// part file "machine.part".
//
// Least form for the package writer's settings owner: the recording latency
// offset is read and written; every other key=value line (the device
// entries) is kept as it was, in file order. Recording's issue fills in the
// device entries.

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

struct MachineSettings {
  std::int32_t recording_latency_offset_samples = 0;
  /// The other key=value lines, in file order.
  std::vector<std::pair<std::string, std::string>> devices;

  /// The file text: the header line, the offset line, then the device lines;
  /// an error when a key or value cannot be written as one line.
  std::expected<std::string, std::string> encode() const;
  /// The settings read strictly from `dir`'s "machine.settings" (defaults when
  /// the file is absent); the error text names what is wrong with the file.
  static std::expected<MachineSettings, std::string> load_strict(const std::filesystem::path& dir);
  /// The strict reading of a file's text.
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
