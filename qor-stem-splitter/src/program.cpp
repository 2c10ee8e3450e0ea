/*
 * Runs the command line: run_program picks the subcommand and turns every outcome into an exit
 * status and JSON lines. For a split, parse_split_args fills SplitArgs from flag and value pairs,
 * then cmd_split checks the input, creates the output folder and runs the inference, in that
 * order. Refusals travel as exceptions up to the level that knows their error code, and become one
 * fatal error line there. The result line is printed only after the whole run has succeeded.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor_stem_splitter/json_lines.hpp"
#include "qor_stem_splitter/split.hpp"
#include "stat.hpp"

namespace qor_stem_splitter {
namespace {

constexpr const char* kFatal = "fatal";

// strtol's reading: leading white space, one sign, the longest run of
// digits; what follows is ignored ("48000Hz" is 48000).
std::int32_t read_rate(const std::string& value) {
  const std::string refusal = "--output-sample-rate requires an integer (got '" + value + "')";
  const char* begin = value.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  const long long n = std::strtoll(begin, &end, 10);
  // The 32-bit range is tested before the sign and the upper limit, so 99999999999 is refused as
  // not an integer, while -1 and 384001 each get their own message.
  if (end == begin || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) throw std::invalid_argument(refusal);
  if (n < 0) throw std::invalid_argument("--output-sample-rate must be >= 0 (0 = passthrough)");
  if (n > kMaxOutputRate) throw std::invalid_argument("--output-sample-rate must be <= 384000 Hz");
  return static_cast<std::int32_t>(n);
}

// Returns the field a text flag writes to, pointing into `out`, or null for any other word. A
// repeated flag overwrites the same field, so the last one wins.
std::string* text_flag(SplitArgs& out, const std::string& flag) {
  if (flag == "--input") return &out.input;
  if (flag == "--output-dir") return &out.output_dir;
  if (flag == "--model") return &out.model;
  if (flag == "--model-path") return &out.model_path;
  return nullptr;
}

std::string result_line(const SplitArgs& args, const InferenceResult& result) {
  // Starting from an explicit object keeps "stems" an object, {}, even with no entries; a default
  // json value would be null. Its keys come out sorted, so the order of the stems is carried by
  // the stem_names array.
  nlohmann::json stems = nlohmann::json::object();
  for (const auto& [name, path] : result.stems) stems[name] = path;
  const nlohmann::json line = {{"model", args.model},
                               {"stem_names", result.stem_names},
                               {"stems", stems},
                               {"success", true},
                               {"type", "stem-split"}};
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

SplitArgs parse_split_args(const std::vector<std::string>& args) {
  SplitArgs out;
  if (args.empty()) throw std::invalid_argument("--input is required");
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    std::string* text = text_flag(out, flag);
    if (text == nullptr && flag != "--output-sample-rate") throw std::invalid_argument("unknown flag: " + flag);
    if (i + 1 >= args.size()) throw std::invalid_argument(flag + " requires a value");
    // The value is taken as it stands, even when it begins with dashes, so "--input --odd.wav"
    // names a file.
    const std::string& value = args[i + 1];
    if (text != nullptr) {
      *text = value;
    } else {
      out.output_sample_rate = read_rate(value);
    }
  }
  if (out.input.empty()) throw std::invalid_argument("--input is required");
  if (out.output_dir.empty()) throw std::invalid_argument("--output-dir is required");
  // The environment is consulted only when the flag is missing or empty, so a given --model-path
  // wins. An empty variable counts as unset.
  if (out.model_path.empty()) {
    const char* env = std::getenv(kModelPathEnv);
    if (env == nullptr || *env == '\0') {
      throw std::invalid_argument("--model-path is required (or set QOR_STEM_SPLITTER_MODEL_PATH)");
    }
    out.model_path = env;
  }
  return out;
}

int cmd_ping() {
  emit_ping(kVersion);
  return kExitOk;
}

int cmd_split(const SplitArgs& args) {
  try {
    require_input(args.input);
  } catch (const AudioLoadError& e) {
    emit_error(e.code, e.message, kFatal);
    return kExitFailed;
  }
  try {
    std::filesystem::create_directories(args.output_dir);
  } catch (const std::exception& e) {
    emit_error("OUTPUT_WRITE_FAILED", std::string("create_directories failed: ") + e.what(), kFatal);
    return kExitFailed;
  }
  InferenceResult result;
  try {
    // Decoder errors carry their own code, such as UNSUPPORTED_FORMAT. Other exceptions from the
    // run, among them a missing model folder or an unknown model name, are reported as
    // INFERENCE_FAILED.
    result = run_inference(args);
  } catch (const AudioLoadError& e) {
    emit_error(e.code, e.message, kFatal);
    return kExitFailed;
  } catch (const std::exception& e) {
    emit_error("INFERENCE_FAILED", e.what(), kFatal);
    return kExitFailed;
  }
  emit_result_json(result_line(args, result));
  return kExitOk;
}

// Since the function is noexcept, an exception that got out would terminate the process. That is
// why even the error line in the last handler has its own try.
int run_program(int argc, const char* const* argv) noexcept {
  try {
    if (argc < 2) {
      emit_error("USAGE", "usage: qor-stem-splitter <ping|split> [args...]", kFatal);
      return kExitFailed;
    }
    const std::string command = argv[1];
    // The argc check above keeps this range valid; with argc 2 it is empty, and parse_split_args
    // then asks for --input.
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (command == "ping") return cmd_ping();
    if (command == "split") {
      SplitArgs args;
      try {
        args = parse_split_args(rest);
      } catch (const std::invalid_argument& e) {
        emit_error("BAD_ARGS", e.what(), kFatal);
        return kExitFailed;
      }
      return cmd_split(args);
    }
    emit_error("UNKNOWN_SUBCOMMAND", "unknown subcommand '" + command + "' (expected: ping, split)", kFatal);
    return kExitFailed;
  } catch (const std::exception& e) {
    // Only an exhausted allocation gets here; the line may still fit.
    try {
      emit_error("INTERNAL", e.what(), kFatal);
    } catch (...) {}
    return kExitFailed;
  } catch (...) {
    return kExitFailed;
  }
}

}  // namespace qor_stem_splitter
