#pragma once
// Sample-rate conversion through libsamplerate's sinc converters. Long inputs
// are cut into spans of output frames converted on their own threads; every
// output sample is the one a single converter run over the whole input gives.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qor::resample {

/// Leaves new elements uninitialised: an output of hundreds of megabytes is
/// first touched by the threads that fill it, not zeroed beforehand.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

/// Interleaved output samples.
using Samples = std::vector<float, UninitAllocator<float>>;

/// How a conversion may be split: at most `threads` workers (0: one per CPU
/// this process may run on) and no span shorter than `min_span_frames`
/// output frames. The defaults keep short inputs on one converter.
struct Split {
  unsigned threads = 0;
  std::uint64_t min_span_frames = std::uint64_t{1} << 18;
};

/// One-shot conversion with the medium-quality converter: all input frames
/// with the end of input set, into room for ceil(ratio × frames) + 8 frames;
/// the output keeps the frames the converter generates.
/// Throws std::runtime_error("libsamplerate error: " + the library's text).
Samples medium(const std::vector<float>& in, int channels, double ratio, const Split& split = {});

/// Streaming conversion with the best-quality converter to exactly
/// round(frames × dst_rate / src_rate) frames (halves up), in calls of at
/// most 65,536 input and 262,144 output frames, the input followed by a
/// zero tail. Throws std::runtime_error with the refusal's text.
Samples best(const std::vector<float>& in, int channels, std::uint32_t src_rate, std::uint32_t dst_rate,
                        const Split& split = {});

}  // namespace qor::resample
