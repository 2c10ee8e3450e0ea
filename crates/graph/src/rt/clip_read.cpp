// The clip readers: a 5-point Lagrange resampler per channel reading a
// region of resident data. Realtime: nothing allocates; float operations in
// the written order.

#include <algorithm>
#include <cmath>

#include "qor_graph/dsp.hpp"

namespace qor_graph::dsp {

namespace {

/// One step of a channel: pushes the source frames the phase has passed,
/// then adds the interpolated value (when `out` is given).
template <class Next>
inline void clr_step(ChannelResampler& r, Next&& next, float* out, float gain, double ratio) noexcept {
  // The loop may push several frames or none. At a ratio of 2.5 from phase 1, the first step
  // pushes one frame and leaves the phase at 2.5; the next pushes two and interpolates at 0.5.
  while (r.phase >= 1.0) {
    r.ring[r.oldest] = next();
    // The slot just written holds the newest frame, so the one after it becomes the oldest.
    r.oldest = r.oldest == 4 ? 0 : r.oldest + 1;
    r.phase -= 1.0;
  }
  if (out != nullptr) {
    const float f = static_cast<float>(r.phase);
    const auto at = [&](std::uint32_t k) {
      const std::uint32_t i = r.oldest + k;
      return r.ring[i >= 5 ? i - 5 : i];
    };
    // The five points lie at -2 to 2 around x0, and the fraction runs from x0 towards x1. At a
    // fraction of 0 each weight but that of x0 vanishes, and x0's is 2 * 1 * -1 * -2 / 4 = 1.
    const float xm2 = at(0), xm1 = at(1), x0 = at(2), x1 = at(3), x2 = at(4);
    const float fp2 = f + 2.0f, fp1 = f + 1.0f, fm1 = f - 1.0f, fm2 = f - 2.0f;
    const float v = xm2 * (fp1 * f * fm1 * fm2) / 24.0f - xm1 * (fp2 * f * fm1 * fm2) / 6.0f +
                    x0 * (fp2 * fp1 * fm1 * fm2) / 4.0f - x1 * (fp2 * fp1 * f * fm2) / 6.0f +
                    x2 * (fp2 * fp1 * f * fm1) / 24.0f;
    *out = gain == 1.0f ? *out + v : std::fmaf(gain, v, *out);
  }
  r.phase += ratio;
}

}  // namespace

// Counts the silent steps that bring about two source frames into the ring before the first
// output: 4 steps at a ratio of 0.5, 2 at 1, 1 at 4. The negated test also catches NaN.
std::uint32_t prime_steps(double ratio) noexcept {
  if (!(ratio > 0.0) || !std::isfinite(ratio)) return 2;
  const double p = std::round(2.0 / ratio);
  return p >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(p);
}

// Replays the phase arithmetic of clr_step without audio, in the same order, so that rounding
// falls the same way and the count matches what a render fetches. Phase 1, ratio 1.5 and 3 steps
// push 1, 1 and 2 frames, so 4. The phase left after the last step is not counted, as its frames
// belong to the next call.
std::uint64_t frames_needed(double phase, double ratio, std::uint64_t steps) noexcept {
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < steps; ++i) {
    while (phase >= 1.0) {
      ++n;
      phase -= 1.0;
    }
    phase += ratio;
  }
  return n;
}

// Must be asked before the render it is meant for, since run moves the phase and clears prime.
// Channel 0 stands for both channels, which run steps by the same ratio.
std::uint64_t ClipRead::count_ahead(double ratio, std::uint64_t frames) const noexcept {
  return frames_needed(ch[0].phase, ratio, frames + (prime ? prime_steps(ratio) : 0));
}

/// At a ratio of exactly 1 the phase is 1 at every step: each step pushes
/// one frame and the interpolation point falls on x0 (fraction 0), so the
/// output is the frame pushed two steps earlier, times the gain. This walks
/// that sequence directly and leaves the ring as the steps would.
template <class Fetch>
void clr_unit_ratio(ChannelResampler& r, Fetch&& fetch, std::size_t c, std::uint64_t primes, float* out,
                    std::size_t n, float gain) noexcept {
  // A copy, because the ring is overwritten at the end while these values may still be needed.
  float old[5];
  for (std::uint32_t k = 0; k < 5; ++k) {
    const std::uint32_t i = r.oldest + k;
    old[k] = r.ring[i >= 5 ? i - 5 : i];
  }
  // seq = the ring, oldest first, then the frames fetched; output i is seq[3 + primes + i].
  const auto seq = [&](std::uint64_t idx) noexcept { return idx < 5 ? old[idx] : fetch(c, idx - 5); };
  // The first step pushes seq[5], which moves x0 from seq[2] to seq[3]; each priming step moves it
  // one further. With 2 priming steps the first output is seq[5], the first fetched frame.
  std::uint64_t idx = 3 + primes;
  std::size_t i = 0;
  // With fewer than 2 priming steps, the first outputs still come from the old ring: without
  // priming, old[3] and then old[4].
  for (; i < n && idx < 5; ++i, ++idx) out[i] = std::fmaf(gain, old[idx], out[i]);
  constexpr std::size_t kChunk = 64;
  float tmp[kChunk];
  while (i < n) {
    const std::size_t m = std::min(kChunk, n - i);
    fetch.block(c, idx - 5, tmp, m);
    if (gain == 1.0f) {
      // The product is exact: the fused add is a plain add.
      for (std::size_t j = 0; j < m; ++j) out[i + j] += tmp[j];
    } else {
      for (std::size_t j = 0; j < m; ++j) out[i + j] = std::fmaf(gain, tmp[j], out[i + j]);
    }
    i += m;
    idx += m;
  }
  const std::uint64_t total = primes + n;
  // After total steps the ring holds the five entries from seq[total] on. Frames already output
  // are fetched again here, so a fetcher must answer by index and give the same frame twice.
  for (std::uint32_t k = 0; k < 5; ++k) r.ring[k] = seq(total + k);
  r.oldest = 0;
}

template <class Fetch>
void ClipRead::run(Fetch&& fetch, std::span<float> left, std::span<float> right, double ratio, float gain) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  const std::uint32_t primes = prime ? prime_steps(ratio) : 0;
  std::uint64_t used = 0;
  float* outs[2] = {left.data(), right.data()};
  // The shortcut needs exact equality on both channels; with any other phase the steps would
  // interpolate between frames.
  if (ratio == 1.0 && ch[0].phase == 1.0 && ch[1].phase == 1.0) {
    for (std::size_t c = 0; c < 2; ++c) clr_unit_ratio(ch[c], fetch, c, primes, outs[c], n, gain);
    position += primes + n;
    prime = false;
    return;
  }
  for (std::size_t c = 0; c < 2; ++c) {
    ChannelResampler& r = ch[c];
    std::uint64_t k = 0;
    // The count restarts for each channel, so both read the same source frames. For the same
    // reason position moves once, after both channels are done.
    auto next = [&]() noexcept { return fetch(c, k++); };
    for (std::uint32_t i = 0; i < primes; ++i) clr_step(r, next, nullptr, gain, ratio);
    for (std::size_t i = 0; i < n; ++i) clr_step(r, next, outs[c] + i, gain, ratio);
    used = k;
  }
  position += used;
  // Priming happens once; later calls continue from the ring and phase left here.
  prime = false;
}

namespace {

/// The k-th frame from read position p of a region of resident data.
struct ResidentFetch {
  const std::span<const float>* src;
  const Region* region;
  // Relative to the region's start, not to the data. In a looping region it may exceed len, and
  // the modulo folds it back.
  std::uint64_t p;
  std::uint64_t len;

  float operator()(std::size_t c, std::uint64_t k) const noexcept {
    // Also keeps the modulo below from dividing by zero.
    if (len == 0) return 0.0f;
    std::uint64_t at;
    if (region->looping) {
      // With a start of 100, a length of 50, p of 45 and k of 10, this reads frame 100 + 55 % 50 =
      // 105.
      at = region->start + (p + k) % len;
    } else {
      if (p + k >= len) return 0.0f;
      at = region->start + p + k;
    }
    return at < src[c].size() ? src[c][at] : 0.0f;
  }
  /// Frames k0 .. k0 + m in contiguous stretches.
  void block(std::size_t c, std::uint64_t k0, float* dst, std::size_t m) const noexcept {
    std::size_t done = 0;
    while (done < m) {
      const std::uint64_t k = k0 + done;
      if (len == 0 || (!region->looping && p + k >= len)) {
        std::fill(dst + done, dst + m, 0.0f);
        return;
      }
      const std::uint64_t in_region = region->looping ? (p + k) % len : p + k;
      const std::uint64_t at = region->start + in_region;
      // Cut at the region's end so that the next pass can wrap. At 45 in a looping region of 50, a
      // request for 64 frames is served as 5, 50 and 9.
      std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(m - done, len - in_region));
      if (at >= src[c].size()) {
        std::fill(dst + done, dst + done + run, 0.0f);
      } else {
        // A region may reach past the data: what exists is copied and the rest of the stretch is
        // zeroed.
        const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(run, src[c].size() - at));
        std::copy(src[c].data() + at, src[c].data() + at + have, dst + done);
        std::fill(dst + done + have, dst + done + run, 0.0f);
      }
      done += run;
    }
  }
};

/// The k-th of given frames (zero past their end).
struct GivenFetch {
  const std::span<const float>* src;
  float operator()(std::size_t c, std::uint64_t k) const noexcept { return k < src[c].size() ? src[c][k] : 0.0f; }
  void block(std::size_t c, std::uint64_t k0, float* dst, std::size_t m) const noexcept {
    for (std::size_t j = 0; j < m; ++j) dst[j] = (*this)(c, k0 + j);
  }
};

}  // namespace

void ClipRead::render(const desc::SampleData& data, const Region& region, std::span<float> left,
                      std::span<float> right, double ratio, float gain) noexcept {
  const std::span<const float> src[2] = {data.channel(0), data.channel(1)};
  run(ResidentFetch{src, &region, position, region.length()}, left, right, ratio, gain);
}

// Reads the given frames from index 0 whatever position says, yet still advances position by the
// frames consumed. The caller has to pass spans that begin at the current read position.
void ClipRead::resample(std::span<const float> left_src, std::span<const float> right_src, std::span<float> left,
                        std::span<float> right, double ratio, float gain) noexcept {
  const std::span<const float> src[2] = {left_src, right_src};
  run(GivenFetch{src}, left, right, ratio, gain);
}

// Fills the output in order from the resident head, then the stream, then zeros. The head is
// indexed from the region's start, while the stream is addressed in absolute frames. With a head
// of 512, a region of 1000 and a position of 980, a request for 64 frames takes 20 from the stream
// and 44 zeros.
void gather_headed(const desc::SampleData* head, desc::StreamRead* stream, const Region& region,
                   std::uint64_t position, std::span<float> left, std::span<float> right,
                   desc::StreamMisses& misses) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  const std::uint64_t len = region.length();
  const std::uint64_t head_frames = head ? std::min<std::uint64_t>(len, head->frames()) : 0;
  std::size_t done = 0;
  if (position < head_frames) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, head_frames - position));
    const auto hl = head->channel(0), hr = head->channel(1);
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint64_t at = position + i;
      left[i] = at < hl.size() ? hl[at] : 0.0f;
      right[i] = at < hr.size() ? hr[at] : 0.0f;
    }
    done = k;
  }
  const std::uint64_t from = position + done;
  const std::size_t streamed =
      from < len ? static_cast<std::size_t>(std::min<std::uint64_t>(n - done, len - from)) : 0;
  if (streamed > 0) {
    if (stream != nullptr) {
      // Consecutive reads continue where the stream stands; a seek is made only when it stands
      // elsewhere.
      if (stream->position() != region.start + from) stream->seek(region.start + from);
      stream->render(left.subspan(done, streamed), right.subspan(done, streamed), misses);
    } else {
      std::fill(left.begin() + static_cast<std::ptrdiff_t>(done),
                left.begin() + static_cast<std::ptrdiff_t>(done + streamed), 0.0f);
      std::fill(right.begin() + static_cast<std::ptrdiff_t>(done),
                right.begin() + static_cast<std::ptrdiff_t>(done + streamed), 0.0f);
    }
    done += streamed;
  }
  std::fill(left.begin() + static_cast<std::ptrdiff_t>(done), left.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
  std::fill(right.begin() + static_cast<std::ptrdiff_t>(done), right.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
}

void ClipRead::render_headed(const desc::SampleData* head, desc::StreamRead* stream, std::span<float> gather,
                             const Region& region, std::span<float> left, std::span<float> right, double ratio,
                             float gain, desc::StreamMisses& misses) noexcept {
  const std::size_t half = gather.size() / 2;
  const std::size_t n = std::min(left.size(), right.size());
  // Each half of the gather buffer serves one channel and caps the count. If the cap bites, the
  // resampler reads zeros past the gathered frames.
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(count_ahead(ratio, n), half));
  const std::span<float> gl = gather.first(half).first(count), gr = gather.subspan(half, count);
  // Has to come before the resample, which advances the position this reads from.
  gather_headed(head, stream, region, position, gl, gr, misses);
  resample(gl, gr, left.first(n), right.first(n), ratio, gain);
}

void ClipRead::render_buffered(std::span<const float> left_src, std::span<const float> right_src,
                               std::uint64_t& cursor, std::span<float> left, std::span<float> right, double ratio,
                               float gain) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  const std::size_t have = std::min(left_src.size(), right_src.size());
  // The cursor may lie beyond the buffer after a short read; the clamp then leaves an empty
  // source, which reads as zeros.
  const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(cursor, have));
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(count_ahead(ratio, n), have - from));
  const std::uint64_t before = position;
  resample(left_src.subspan(from, count), right_src.subspan(from, count), left.first(n), right.first(n), ratio, gain);
  // Moves by the frames the resampler consumed, including zeros read past the end of the buffer.
  cursor = from + (position - before);
}

}  // namespace qor_graph::dsp
