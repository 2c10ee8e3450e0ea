// Test-only runner: `audio-cases IN OUT` decodes IN with the store's decoder
// and writes every channel's samples to OUT as interleaved 32-bit float
// little-endian, then prints {"channels":C,"sampleRate":R,"frames":F}. A file
// the decoder refuses prints {"error":"<code>","message":"<text>"}, exits 1
// and writes no OUT.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "qor_audio/decode/frames.hpp"
#include "qor_audio/decode/header.hpp"

namespace d = qor_audio::decode;

namespace {

// Puts a backslash before each quote and backslash and leaves every other byte as it is, so `why:
// "x"` comes out as `why: \"x\"`.
std::string json_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Prints to stdout, where the peer tests read it, and gives back the exit code 1 so that main can
// return the call directly.
int refuse(const d::DecodeError& e) {
  std::printf("{\"error\":\"%s\",\"message\":\"%s\"}\n", std::string(e.name()).c_str(), json_text(e.debug()).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: audio-cases IN OUT\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(d::DecodeError::read(qor_audio::io_kind_of_errno(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(d::DecodeError::read(qor_audio::io_kind_of_errno(errno)));
  const auto len = static_cast<std::uint64_t>(st.st_size);
  // At most 8 MiB, and a shorter file gives a prefix of just its own length, so the read below
  // never asks for bytes past the end.
  std::vector<std::uint8_t> prefix(std::min<std::uint64_t>(len, 8u << 20));
  // This source has no prefix and serves to fill the one that src is given.
  d::PrefixFileSource whole_file(fd, {}, len);
  if (auto r = whole_file.read_exact_at(0, prefix); !r) return refuse(r.error());
  d::PrefixFileSource src(fd, prefix, len);
  auto h = d::parse_header(src);
  if (!h) return refuse(h.error());

  std::vector<std::uint8_t> data(h->data_bytes);
  if (auto r = src.read_exact_at(h->data_offset, data); !r) return refuse(r.error());
  const unsigned c = h->fmt.channels;
  const std::size_t frames = h->frames;
  // Planar layout: channel k starts at k * frames, so with 3 frames channel 1 starts at index 3.
  std::vector<float> planes(frames * c);
  std::vector<std::span<float>> spans;
  for (unsigned k = 0; k < c; ++k) spans.emplace_back(planes.data() + k * frames, frames);
  d::decode_frames(h->fmt, data, spans);

  std::vector<float> inter(frames * c);
  // With 2 channels of 3 frames, the first sample of channel 1 moves from index 3 to index 1.
  for (std::size_t f = 0; f < frames; ++f)
    for (unsigned k = 0; k < c; ++k) inter[f * c + k] = planes[k * frames + f];
  // Opened after all decoding, so a refused file leaves no OUT. A failed write exits 2, apart from
  // a refusal's 1.
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out || std::fwrite(inter.data(), sizeof(float), inter.size(), out) != inter.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "audio-cases: cannot write %s\n", argv[2]);
    return 2;
  }
  // Rates print as JSON numbers: integers without a fraction.
  char rate[64];
  const double r = h->fmt.sample_rate;
  // 44100 prints as 44100; a rate with a fraction takes 17 digits, enough to read back the same
  // double.
  if (r == static_cast<double>(static_cast<std::uint64_t>(r))) std::snprintf(rate, sizeof rate, "%llu", static_cast<unsigned long long>(r));
  else std::snprintf(rate, sizeof rate, "%.17g", r);
  std::printf("{\"channels\":%u,\"sampleRate\":%s,\"frames\":%zu}\n", c, rate, frames);
  return 0;
}
