#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "audio/decoders.hpp"
#include "stat.hpp"

namespace qor_stem_splitter {

void fail(const std::string& code, const std::string& message) { throw AudioLoadError{code, message}; }

void require_input(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) fail("INPUT_NOT_FOUND", "input file not found: " + path);
  if (ec) fail("INPUT_NOT_FOUND", "cannot examine input file: " + path + " (" + ec.message() + ")");
}

namespace {

// Everything from the last dot of the whole path, lowered byte by byte: a
// dot in a folder name counts when the file name has none.
std::string extension_of(const std::string& path) {
  const auto dot = path.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

AudioMatrix load_audio_file(const std::string& path, SampleRate target_rate) {
  require_input(path);
  const std::string ext = extension_of(path);
  Decoded decoded;
  if (ext == ".wav") {
    decoded = decode_wav(path);
  } else if (ext == ".flac") {
    decoded = decode_flac(path);
  } else if (ext == ".mp3") {
    decoded = decode_mp3(path);
  } else if (ext == ".ogg") {
    decoded = decode_ogg(path);
  } else if (ext == ".m4a") {
    fail("UNSUPPORTED_FORMAT",
         ".m4a / AAC inputs are not supported by this build. Convert to .wav, .flac, .mp3, or .ogg first.");
  } else {
    fail("UNSUPPORTED_FORMAT", "unsupported extension '" + ext + "' for " + path);
  }
  // One sample that is not a number would spread through every stem.
  const auto bad =
      std::find_if(decoded.samples.begin(), decoded.samples.end(), [](float x) { return !std::isfinite(x); });
  if (bad != decoded.samples.end())
    fail("AUDIO_DECODE_FAILED", path + ": sample " + std::to_string(bad - decoded.samples.begin()) + " is not finite");
  return finalize(decoded.samples, decoded.channels, decoded.rate, target_rate);
}

}  // namespace qor_stem_splitter
