#pragma once
// Runs qor-stem-splitter (or its fake-network twin) as a process and makes
// the fixtures: audio files through sox and ffmpeg, weight files byte by byte,
// stems read back through libsndfile.

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor_stem_splitter_test {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  /// The lines of a stream that parse as JSON objects; free text is skipped.
  std::vector<nlohmann::json> out_lines() const;
  std::vector<nlohmann::json> err_lines() const;
  /// The one JSON error line on stderr (fails the test when not exactly one).
  nlohmann::json error() const;
  /// "stage percent" of every progress line, in order.
  std::vector<std::string> progress() const;
};

enum class Program { Real, Fake };

/// Runs the program with `args`; the model path variable is unset unless
/// `model_path_env` is given.
Outcome run(Program program, const std::vector<std::string>& args,
            const std::optional<std::string>& model_path_env = std::nullopt);
struct RunOptions {
  std::optional<std::string> model_path_env;
  std::optional<rlim_t> file_size_limit;  ///< bytes any one file may grow to
};
Outcome run(Program program, const std::vector<std::string>& args, const RunOptions& options);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

/// Runs a shell command; fails the test when it does not exit 0.
void shell(const std::string& command);

/// A file of the fake network's weights: source s = gains[s] x the input,
/// segments of `segment` frames. The header names `model`, or when that is
/// empty the model the file's name holds (htdemucs_ft_<stem> or htdemucs).
void write_gain_weights(const std::string& path, const std::vector<float>& gains, float segment,
                        const std::string& model = "");
/// A weight file from raw tensors (name, shape, data), written independently
/// of the program's own writer.
struct RawTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::vector<float> data;
};
std::vector<std::uint8_t> weight_bytes(const std::string& model, const nlohmann::json& config,
                                       const std::vector<RawTensor>& tensors);
/// Preamble, the header text as given, then the data.
std::vector<std::uint8_t> weight_bytes(const std::string& header, const std::vector<std::uint8_t>& data);
std::string sha256_hex(const std::vector<std::uint8_t>& data);
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_bytes(const std::string& path);

/// A float WAV of interleaved samples.
void write_float_wav(const std::string& path, int channels, int rate, const std::vector<float>& samples);

/// A file as libsndfile reads it, samples interleaved as floats.
struct Sound {
  int channels = 0;
  int rate = 0;
  std::int64_t frames = 0;
  std::vector<float> samples;
};
Sound read_sound(const std::string& path);

/// Largest absolute difference over the common frames.
double max_difference(const Sound& a, const Sound& b);

}  // namespace qor_stem_splitter_test
