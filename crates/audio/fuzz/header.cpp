// Fuzz target over the WAV and AIFF header walks and the frame decoder: any
// input either parses to a header whose data lies inside the input, or is
// refused; the data region then decodes in one piece and in small pieces to
// the same planes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qor_audio/decode/frames.hpp"
#include "qor_audio/decode/header.hpp"

namespace d = qor_audio::decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  d::MemorySource src(bytes);
  auto h = d::parse_header(src);
  // A prefix of the same bytes, as an import's first buffer, never reads past what it holds.
  d::MemorySource partial(bytes.first(size / 2), size);
  (void)d::parse_header(partial);
  if (!h) {
    (void)h.error().debug();
    return 0;
  }
  const auto fb = h->fmt.frame_bytes();
  if (fb == 0 || h->data_bytes != h->frames * fb) std::abort();
  if (h->frames == 0) return 0;
  if (h->data_offset > size || h->data_bytes > size - h->data_offset) std::abort();
  const auto region = bytes.subspan(h->data_offset, h->data_bytes);
  const std::size_t frames = h->frames;
  const std::size_t planes = h->kept_channels(2).first;
  std::vector<float> whole(planes * frames), pieces(planes * frames);
  std::vector<std::span<float>> spans;
  for (std::size_t k = 0; k < planes; ++k) spans.emplace_back(whole.data() + k * frames, frames);
  d::decode_frames(h->fmt, region, spans);
  d::DataDecoder dec(h->fmt, planes, frames, pieces.size());
  for (std::size_t at = 0; at < region.size(); at += 7)
    if (!dec.push(region.subspan(at, std::min<std::size_t>(7, region.size() - at)), pieces)) std::abort();
  if (dec.written() != frames) std::abort();
  for (std::size_t i = 0; i < whole.size(); ++i)
    if (std::memcmp(&whole[i], &pieces[i], 4) != 0) std::abort();
  return 0;
}
