// MP3 through libmpg123, reading from the file's bytes held in memory. The
// first frame that gives samples sets the channel count and rate; later
// frames are appended as they come.

#include <mpg123.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/decoders.hpp"

namespace qor_stem_splitter {
namespace {

struct Bytes {
  const std::vector<unsigned char>* data = nullptr;
  std::size_t position = 0;
};

ssize_t read_bytes(void* handle, void* out, std::size_t count) {
  auto& in = *static_cast<Bytes*>(handle);
  const std::size_t n = std::min(count, in.data->size() - in.position);
  std::memcpy(out, in.data->data() + in.position, n);
  in.position += n;
  return static_cast<ssize_t>(n);
}

off_t seek_bytes(void* handle, off_t offset, int whence) {
  auto& in = *static_cast<Bytes*>(handle);
  const auto size = static_cast<off_t>(in.data->size());
  off_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<off_t>(in.position);
  if (whence == SEEK_END) base = size;
  const off_t target = base + offset;
  if (target < 0 || target > size) return -1;
  in.position = static_cast<std::size_t>(target);
  return target;
}

struct HandleDeleter {
  void operator()(mpg123_handle* h) const {
    mpg123_close(h);
    mpg123_delete(h);
  }
};

std::vector<unsigned char> read_whole_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) fail("INPUT_NOT_FOUND", "fopen failed: " + path);
  // A folder opens for reading, but its end offset is no byte count (ext4
  // gives 2^63 - 1): it is refused as the read would refuse it.
  struct stat st{};
  if (fstat(fileno(file.get()), &st) != 0 || S_ISDIR(st.st_mode)) fail("AUDIO_DECODE_FAILED", "fread failed: " + path);
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  std::rewind(file.get());
  if (size <= 0) fail("AUDIO_DECODE_FAILED", "empty mp3 file: " + path);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) < bytes.size()) {
    fail("AUDIO_DECODE_FAILED", "fread failed: " + path);
  }
  return bytes;
}

}  // namespace

Decoded decode_mp3(const std::string& path) {
  const std::vector<unsigned char> bytes = read_whole_file(path);
  const std::string no_frames = "no decodable mp3 frames in " + path;
  Decoded out;
  // One float per file byte up front: appending decoded frames then rarely
  // reallocates.
  out.samples.reserve(bytes.size());

  int rc = MPG123_OK;
  std::unique_ptr<mpg123_handle, HandleDeleter> handle(mpg123_new(nullptr, &rc));
  if (!handle) fail("AUDIO_DECODE_FAILED", no_frames);
  mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  mpg123_format_none(handle.get());
  std::size_t rate_count = 0;
  const long* rates = nullptr;
  mpg123_rates(&rates, &rate_count);
  for (std::size_t i = 0; i < rate_count; ++i) {
    mpg123_format(handle.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  }
  Bytes in{&bytes, 0};
  if (mpg123_replace_reader_handle(handle.get(), read_bytes, seek_bytes, nullptr) != MPG123_OK ||
      mpg123_open_handle(handle.get(), &in) != MPG123_OK) {
    fail("AUDIO_DECODE_FAILED", no_frames);
  }

  for (;;) {
    off_t frame_number = 0;
    unsigned char* audio = nullptr;
    std::size_t audio_bytes = 0;
    rc = mpg123_decode_frame(handle.get(), &frame_number, &audio, &audio_bytes);
    if (rc == MPG123_NEW_FORMAT) continue;
    if (rc != MPG123_OK) break;  // the end, or no further frame to be found
    if (audio_bytes == 0) continue;
    if (out.channels == 0) {
      long rate = 0;
      int channels = 0;
      int encoding = 0;
      if (mpg123_getformat(handle.get(), &rate, &channels, &encoding) != MPG123_OK) break;
      out.channels = channels;
      out.rate = static_cast<SampleRate>(rate);
    }
    const std::size_t count = audio_bytes / sizeof(float);
    const std::size_t at = out.samples.size();
    out.samples.resize(at + count);
    std::memcpy(out.samples.data() + at, audio, count * sizeof(float));
  }
  if (out.samples.empty() || out.channels == 0) fail("AUDIO_DECODE_FAILED", no_frames);
  return out;
}

}  // namespace qor_stem_splitter
