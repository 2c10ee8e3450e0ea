// The output device's IO proc: one realtime block per device IO cycle,
// rendered into a scratch and copied into the device's buffers. Nothing
// here allocates, locks or waits: a busy cell or scratch plays silence.

#include <algorithm>
#include <cmath>

#include "denormals.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/hal.hpp"

namespace qor_graph::hal {

namespace {

// Keeps four independent maxima and merges them, then handles the up to three samples left over. A
// NaN fails the comparison and leaves the maximum unchanged.
float dio_abs_max(const float* p, std::size_t n) noexcept {
  float m[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (std::size_t j = 0; j < 4; ++j) {
      const float a = std::fabs(p[i + j]);
      m[j] = a > m[j] ? a : m[j];
    }
  float out = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
  for (; i < n; ++i) {
    const float a = std::fabs(p[i]);
    out = a > out ? a : out;
  }
  return out;
}

void dio_raise(std::atomic<float>& peak, float v) noexcept {
  if (v > peak.load(std::memory_order_relaxed)) peak.store(v, std::memory_order_relaxed);
}

}  // namespace

void DeviceIo::io(const ca::Output& output) noexcept {
  if (!qor_ffi::alloc_guard::thread_primed()) {
    // The first cycle on a new IO thread only primes the allocation guard.
    qor_ffi::alloc_guard::prime_thread();
    output.fill_zero();
    stats_.primes.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
  auto hold = cell_->try_realtime();
  if (!hold) {
    output.fill_zero();
    return;
  }
  std::uint8_t free = 0;
  // Acquire pairs with the release store after rendering, so the next holder sees the scratch as
  // the last one left it. A failed attempt is counted and plays silence without waiting.
  if (!scratch_lock_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    busy_.fetch_add(1, std::memory_order_relaxed);
    output.fill_zero();
    return;
  }
  const std::uint32_t frames = output.frames();
  float rendered = 0.0f;
  {
    rt::detail::FlushToZero ftz;
    // Counted in whole frames, so a device cycle longer than the scratch is rendered in several
    // chunks.
    const std::size_t chunk_max = scratch_.size() / channels_;
    for (std::uint64_t done = 0; chunk_max > 0 && done < frames;) {
      const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_max, frames - done));
      const std::span<float> chunk(scratch_.data(), m * channels_);
      // Runs even when muted, so the graph's time keeps moving and unmuting resumes at the current
      // place.
      hold->process_guarded(chunk);
      rendered = std::max(rendered, dio_abs_max(chunk.data(), chunk.size()));
      if (!muted_) {
        std::uint64_t first = 0;  // the device channel number of the buffer's first channel
        for (std::size_t b = 0; b < output.buffer_count(); ++b) {
          const auto buf = output.buffer(b);
          if (!buf || buf->channels == 0) continue;
          const std::size_t c = buf->channels;
          // A buffer too short for this chunk is skipped, but its channels still count towards the
          // numbering of the next buffer.
          if (buf->samples.size() >= (done + m) * c) {
            for (std::size_t f = 0; f < m; ++f)
              for (std::size_t j = 0; j < c; ++j) {
                const std::uint64_t k = first + j;
                // Device channels beyond the rendered ones get silence. With 2 rendered channels
                // and two stereo buffers, the second buffer has channels 2 and 3 and stays silent.
                buf->samples[(done + f) * c + j] = k < channels_ ? chunk[f * channels_ + k] : 0.0f;
              }
          }
          first += c;
        }
      }
      done += m;
    }
  }
  scratch_lock_.store(0, std::memory_order_release);
  if (muted_) output.fill_zero();
  // Measured from the device's buffers after muting, so it can differ from the rendered peak and
  // shows what was really handed over.
  float written = 0.0f;
  for (std::size_t b = 0; b < output.buffer_count(); ++b)
    if (const auto buf = output.buffer(b)) written = std::max(written, dio_abs_max(buf->samples.data(), buf->samples.size()));
  stats_.calls.fetch_add(1, std::memory_order_relaxed);
  stats_.frames.fetch_add(frames, std::memory_order_relaxed);
  dio_raise(stats_.rendered_peak, rendered);
  dio_raise(stats_.written_peak, written);
}

}  // namespace qor_graph::hal
