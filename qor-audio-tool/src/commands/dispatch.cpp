/*
 * Looks up the first argument in a table of command words and runs the matching function on the
 * arguments after it. The same table supplies the usage text given when no word is present. A
 * command's return value becomes the program's status, and an exception that escapes it ends as
 * INTERNAL_ERROR.
 */
#include <string>

#include "common.hpp"
#include "qor_audio_tool/commands.hpp"

namespace qor::cmd {
namespace {

using CommandFn = int (*)(int, char**);

struct Entry {
  const char* word;
  CommandFn fn;  ///< null: not available in this build, answered as an unknown word
};

// The order is also the order of the usage text.
constexpr Entry kCommands[] = {
    {"ping", ping},         {"time-stretch", time_stretch}, {"trim-range", trim_range}, {"analyze", analyze},
    {"onset", onset},     {"gain", gain},            {"normalize", normalize},   {"limit", limit},
    {"pitch-shift", pitch_shift}, {"filter", filter},     {"filter-sweep", filter_sweep},  {"tape-stop", tape_stop},
    {"echo", echo},      {"eq", eq},           {"loudness", loudness},     {"compress", compress},
    {"reverb", reverb},    {"detect-key", detect_key},   {"convert", convert},       {"mix", mix},
    {"concat", concat},     {"peaks", peaks},          {"vox", vox},           {"rhythm", rhythm},
    {"master", master},    {"kick-profile", kick_profile},
};

std::string usage_text() {
  std::string s = "Usage: qor-audio-tool <command> [options]\nCommands: ";
  bool first = true;
  for (const auto& e : kCommands) {
    if (!first) s += ", ";
    s += e.word;
    first = false;
  }
  return s;
}

}  // namespace

// Ignores its arguments, so extra flags are not refused as they are elsewhere.
int ping(int, char**) {
  json_out::emit({{"type", "ping"}, {"success", true}, {"status", "ok"}, {"version", kVersion}});
  return 0;
}

int run_program(int argc, char** argv) {
  // A missing or unknown word ends with status 2, while fail ends with 1, so a caller can tell the
  // two apart.
  if (argc < 2) json_out::emit_error_and_exit("UNKNOWN_COMMAND", usage_text(), 2);
  const std::string word = argv[1];
  for (const auto& e : kCommands) {
    if (word == e.word && e.fn != nullptr) {
      try {
        // Skips the program name and the command word, which lets command loops start at index 0.
        return e.fn(argc - 2, argv + 2);
      } catch (...) {
        fail("INTERNAL_ERROR", current_exception_text());
      }
    }
  }
  json_out::emit_error_and_exit("UNKNOWN_COMMAND", "Unknown command: " + word, 2);
}

}  // namespace qor::cmd
