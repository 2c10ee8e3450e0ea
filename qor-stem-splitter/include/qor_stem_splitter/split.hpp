#pragma once
// qor-stem-splitter: one job per process. "ping" answers with the version;
// "split" decodes one music file, separates it into drums, bass, other and
// vocals with the HTDemucs model and writes four stereo float WAV stems.
//
// Output contract: JSON lines on stdout (progress, then the result or the
// ping answer), one JSON error line on stderr and exit status 1 on any
// failure. The separation layer also writes free-text lines on both streams;
// readers keep only the lines that parse as JSON objects.
//
// Everything runs on the calling thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qor_stem_splitter {

inline constexpr const char* kVersion = "0.2.0";
inline constexpr const char* kModelPathEnv = "QOR_STEM_SPLITTER_MODEL_PATH";
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
/// The separation rate; a stem rate of 0 keeps it.
inline constexpr std::int32_t kSeparationRate = 44100;
inline constexpr std::int32_t kMaxOutputRate = 384000;

/// The options of one split job.
struct SplitArgs {
  std::string input;
  std::string output_dir;
  std::string model = "htdemucs_ft";  ///< checked by the separation run, not the parser
  std::string model_path;
  std::int32_t output_sample_rate = 0;  ///< Hz; 0 keeps the separation rate
};

/// What a separation run returns.
struct InferenceResult {
  std::vector<std::string> stem_names;       ///< drums, bass, other, vocals
  std::map<std::string, std::string> stems;  ///< stem name -> path of its WAV file
};

/// The program's own failure: a code word and a sentence. Deliberately not a
/// std::exception, so the split command can keep its code apart from the
/// "INFERENCE_FAILED" of every standard exception.
struct AudioLoadError {
  std::string code;
  std::string message;
};

/// Reads the arguments after "split". Throws std::invalid_argument whose
/// text is the refusal message. Reads QOR_STEM_SPLITTER_MODEL_PATH when
/// --model-path is absent or empty.
SplitArgs parse_split_args(const std::vector<std::string>& args);

/// Writes the ping line; returns 0.
int cmd_ping();

/// Runs one split job: checks the input, creates the output folder, runs the
/// separation and writes the result line (or the one error line). Returns the
/// exit status.
int cmd_split(const SplitArgs& args);

/// The separation run: decodes, separates and writes the four stems, writing
/// progress lines as it goes. Throws AudioLoadError (decoding, conversion,
/// stem writing) or a standard exception (everything else).
InferenceResult run_inference(const SplitArgs& args);

/// The whole program from main's arguments (argv[0] is the program name);
/// returns the exit status. Never throws.
int run_program(int argc, const char* const* argv) noexcept;

}  // namespace qor_stem_splitter
