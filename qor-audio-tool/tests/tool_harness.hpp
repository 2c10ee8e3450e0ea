#pragma once
// Runs qor-audio-tool as a process and builds WAV fixtures byte by byte, so
// the tool's own reader and writer are checked against independent code.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor_audio_tool_test {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
  /// The single line on stdout (success) or stderr (failure), parsed.
  nlohmann::json line() const;
  /// The error line's code and message, for refusal tables.
  std::string code() const;
  std::string message() const;
};

ToolRun run_tool(const std::vector<std::string>& args);

/// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

/// A 16-byte fmt payload (format tag, channels, rate, bits).
std::vector<std::uint8_t> fmt_payload(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                      std::uint16_t bits);
/// One RIFF chunk: id, size, payload, pad byte for an odd size.
std::vector<std::uint8_t> chunk(const std::string& id, const std::vector<std::uint8_t>& payload);
/// "RIFF" size "WAVE" around the given chunks.
void write_riff(const std::string& path, const std::vector<std::vector<std::uint8_t>>& chunks);

/// Integer PCM of 8, 16, 24 or 32 bits from raw codes (8-bit codes are unsigned).
void write_pcm(const std::string& path, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               const std::vector<std::int32_t>& codes);
/// IEEE float, 32 or 64 bits.
void write_float(const std::string& path, std::uint16_t channels, std::uint32_t rate,
                 const std::vector<double>& samples, std::uint16_t bits = 32);

std::vector<std::uint8_t> read_bytes(const std::string& path);

/// A WAV as libsndfile reads it.
struct SfFile {
  int frames = 0;
  int channels = 0;
  int sample_rate = 0;
  int format = 0;                ///< libsndfile's SF_FORMAT_* word
  std::vector<double> samples;   ///< normalised to ±1.0
  std::vector<std::int32_t> ints;  ///< as 32-bit integers (PCM codes shifted to the top)
};
/// Fails the current test when libsndfile refuses the file.
SfFile sf_read(const std::string& path);

}  // namespace qor_audio_tool_test
