#pragma once
// The engine's command line: fourteen long options (no one-letter forms).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor_core {

/// The parsed command line.
struct Cli {
  std::optional<std::uint16_t> port;
  std::optional<std::filesystem::path> project;
  std::optional<std::filesystem::path> db;
  bool use_dummy_device = false;
  std::optional<std::string> audio_device;
  std::optional<std::filesystem::path> crash_log;
  std::optional<std::filesystem::path> plugin_host;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> host_log_dir;
  std::optional<std::filesystem::path> render_cache;
  bool check_only = false;
  bool list_methods = false;
  bool target_only = false;
  std::optional<std::uint32_t> buffer_size;
  /// The resolved device text: "dummy", "default" or a device uid.
  std::string device;
};

/// Either the parsed line, or the exit status after the parser printed its
/// help, version (0) or error and usage (2).
struct CliExit {
  int status = 0;
};

/// Parses and checks the arguments and resolves the output device.
std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace qor_core
