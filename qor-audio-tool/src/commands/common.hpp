#pragma once
// Helpers shared by the command code: the failure exit, the common
// --input/--output parser and the WAV load and save wrappers.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_audio_tool/json_out.hpp"
#include "qor_audio_tool/wav.hpp"

namespace qor::cmd {

/// Ends the process with an error line and status 1.
[[noreturn]] inline void fail(std::string_view code, std::string_view message) {
  json_out::emit_error_and_exit(code, message, 1);
}

struct InOut {
  std::string input;
  std::string output;
};

/// (index by reference, argc, argv, argument) → recognised.
using FlagCallback = std::function<bool(int&, int, char**, const std::string&)>;

/// Reads -i/--input, -o/--output and --json, hands anything else to `callback`;
/// both paths are non-empty when it returns.
InOut parse_io(int argc, char** argv, const FlagCallback& callback);

/// Takes the value of a flag at argv[i]: advances i, or fails MISSING_VALUE with `message`.
const char* take_value(int& i, int argc, char** argv, std::string_view message);

wav::WavData load_or_error(const std::string& path, std::string_view code);
void save_or_error(const std::string& path, const std::vector<float>& samples, std::uint32_t sample_rate,
                   std::uint16_t channels, std::uint16_t bits_per_sample, bool is_float, std::string_view code);

/// `v` in fixed notation with six decimals, as refusal messages print values.
std::string fixed6_text(double v);

/// The failure text of any exception in flight (for catch (...) handlers).
std::string current_exception_text();

}  // namespace qor::cmd
