// The input IO callback: one device IO cycle checked, metered, gained and
// (while a take runs) written into the capture rings with its stamp. Nothing
// here allocates, locks or waits: a busy cell skips the cycle, a block that
// does not fit the rings is counted as missing for the next stamp.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ctx.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "rt/denormals.hpp"

namespace qor_graph::input {

namespace {

// Frames handled per pass of iio_process, which sizes its stack scratch. The gain ramp is computed
// over the whole block, so this number does not change the sound.
constexpr std::uint32_t kChunkFrames = 128;
// The missing count saturates here because a stamp carries it in 32 bits; without the cap the cast
// in iio_block would wrap.
constexpr std::uint64_t kMissingMax = 0xffffffffu;

/// Per block, per channel: sums of squares and peaks before and after the gain.
struct BlockSums {
  double raw_sq[2] = {0, 0}, gained_sq[2] = {0, 0};
  float raw_peak[2] = {0, 0}, gained_peak[2] = {0, 0};
  bool all_zero = true;
};

// Accepts a stamp whose sample time is a whole number that converts exactly to 64 bits. The
// comparisons are negated so that NaN fails them as well; 480.5 and -1 are refused too. A block
// whose end reaches kSampleTimeLimit is counted apart, as implausible.
bool iio_time_usable(const ca::TimeStamp& t, std::uint32_t frames, InputShared& sh) noexcept {
  constexpr std::uint32_t need = QOR_CA_TIME_SAMPLE_VALID | QOR_CA_TIME_HOST_VALID;
  if ((t.flags & need) != need) return false;
  const double st = t.sample_time;
  if (!(st >= 0.0) || !(st < 9007199254740992.0) || st != std::floor(st)) return false;
  if (static_cast<std::uint64_t>(st) + frames >= kSampleTimeLimit) {
    sh.implausible_ends.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

/// Makes a sum or peak finite; true when it was not.
template <class T>
bool iio_finite(T& v) noexcept {
  // NaN becomes 0 and infinity becomes the largest float, for doubles too, so that a mean square
  // built from it still fits a float after the square root.
  if (std::isfinite(v)) return false;
  v = std::isnan(v) ? T(0) : std::numeric_limits<float>::max();
  return true;
}

// Advances one side's meters by one block. Needs frames != 0, which iio_layout ensures through its
// usable result.
void iio_meter(MeterSide& m, const InputCtx& cx, const float peak[2], const double sq[2],
               std::uint32_t frames) noexcept {
  for (int c = 0; c < 2; ++c) {
    m.peak[c] = std::max(peak[c], static_cast<float>(m.peak[c] * cx.decay));
    if (peak[c] >= m.held[c]) {
      m.held[c] = peak[c];
      m.hold_count[c] = 0;
    } else {
      // Frames since the held peak was last reached, saturating instead of wrapping. With
      // hold_frames at 1000 and blocks of 512, the count goes 512, 1024, and the second quieter
      // block lets held fall to the decaying peak.
      const std::uint64_t n = std::uint64_t{m.hold_count[c]} + frames;
      m.hold_count[c] = n > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(n);
      if (m.hold_count[c] >= cx.hold_frames) m.held[c] = m.peak[c];
    }
    // One-pole smoothing of the block's mean square. A NaN let in here would never leave, hence
    // the clean-up in iio_block before the meters run.
    m.mean_square[c] += cx.rms_coef * (sq[c] / frames - m.mean_square[c]);
  }
  // Counts blocks, not samples or channels: both channels clipping adds one.
  if (peak[0] >= 1.0f || peak[1] >= 1.0f) ++m.clips;
}

meters::Entry iio_entry(const MeterSide& m) noexcept {
  meters::Entry e;
  for (int c = 0; c < 2; ++c) {
    e.peak[c] = m.peak[c];
    e.held[c] = m.held[c];
    e.rms[c] = static_cast<float>(std::sqrt(std::max(m.mean_square[c], 0.0)));
  }
  e.clips = m.clips;
  return e;
}

/// Steps 5 and 6 of a block: the input buffers against the layout found at
/// open. Layout holds / buffers usable.
struct LayoutCheck {
  bool layout = true;
  bool usable = true;
};

// The first mismatch ends the scan. A buffer whose sample span is too short keeps the layout valid
// but makes the block unusable, as does a block of zero frames.
LayoutCheck iio_layout(const InputCtx& cx, const ca::Input& in, std::uint32_t frames) noexcept {
  LayoutCheck r;
  if (in.buffer_count() != cx.streams) r.layout = false;
  for (std::uint32_t c = 0; c < cx.channels && r.layout; ++c) {
    const ChannelRoute& ro = cx.route[c];
    const auto b = in.buffer(ro.stream);
    if (!b || b->channels != ro.stream_channels || ro.offset >= b->channels || b->frames < frames) {
      r.layout = false;
      break;
    }
    if (b->samples.size() < std::uint64_t{frames} * b->channels) r.usable = false;
  }
  r.usable = r.usable && r.layout && frames != 0;
  return r;
}

/// Steps 10 to 13: the gain, the sums and peaks, and the ring write.
BlockSums iio_process(InputCtx& cx, const ca::Input& in, std::uint32_t frames, float old_gain, float new_gain,
                      bool write) noexcept {
  BlockSums s;
  const bool unity = old_gain == 1.0f && new_gain == 1.0f;
  std::span<const float> src[2];
  std::uint32_t stride[2] = {1, 1};
  for (std::uint32_t c = 0; c < cx.channels; ++c) {
    const auto b = in.buffer(cx.route[c].stream);
    src[c] = b->samples;
    stride[c] = b->channels;
  }
  float scratch[2 * kChunkFrames];
  for (std::uint32_t done = 0; done < frames;) {
    const std::uint32_t m = std::min(kChunkFrames, frames - done);
    for (std::uint32_t f = 0; f < m; ++f) {
      const std::uint32_t i = done + f;
      float g = new_gain;
      // Linear ramp that lands on the new gain at the last frame, so the next block starts without
      // a step. From 0 to 1 over 4 frames the gains are 0.25, 0.5, 0.75 and 1.
      if (old_gain != new_gain)
        g = old_gain + (new_gain - old_gain) * static_cast<float>(i + 1) / static_cast<float>(frames);
      for (std::uint32_t c = 0; c < cx.channels; ++c) {
        // Position in an interleaved stream: frame 3 of a 4-channel stream at offset 1 is sample
        // 13.
        const std::uint64_t k = std::uint64_t{i} * stride[c] + cx.route[c].offset;
        const float x = k < src[c].size() ? src[c][k] : 0.0f;
        const float y = unity ? x : x * g;
        if (x != 0.0f) s.all_zero = false;
        s.raw_sq[c] += double{x} * x;
        s.gained_sq[c] += double{y} * y;
        const float ax = std::fabs(x), ay = std::fabs(y);
        // A NaN fails this comparison, so it shows up in the sums but not in the peaks.
        if (ax > s.raw_peak[c]) s.raw_peak[c] = ax;
        if (ay > s.gained_peak[c]) s.gained_peak[c] = ay;
        scratch[f * cx.channels + c] = y;
      }
    }
    if (write) cx.producer.write_interleaved(scratch, m);
    done += m;
  }
  return s;
}

/// Step 8: the take's head and end slots, or a break of the take.
void iio_take_slots(InputCtx& cx, InputShared& sh, std::uint32_t word, std::uint64_t start, std::uint32_t frames,
                    std::uint32_t flag) noexcept {
  if ((word & 1) == 0 || cx.broken) return;
  if ((flag & kDiscontinuity) != 0 && cx.stamp_written) {
    cx.broken = true;
    sh.broken_word.store(word, std::memory_order_relaxed);
    return;
  }
  if (!cx.head_written || (flag & kDiscontinuity) != 0) {
    cx.producer.mark_take_head(word, start);
    cx.head_written = true;
  }
  cx.producer.mark_take_end(word, std::min(start + frames, kSampleTimeLimit - 1));
}

// Outside a take there is nothing to account for. The flag is kept with the frames so that a gap
// seen on a lost block still reaches the next stamp.
void iio_note_missing(InputCtx& cx, std::uint32_t word, std::uint32_t frames, std::uint32_t flag) noexcept {
  if ((word & 1) == 0) return;
  cx.missing = std::min(cx.missing + frames, kMissingMax);
  cx.flags |= flag;
}

void iio_block(InputCtx& cx, InputShared& sh, const ca::TimeStamp& t, const ca::Input& in) noexcept {
  const std::uint32_t word = cx.producer.poll_request();
  // Comparing whole words, not just the odd bit, also catches a take that ended and was followed
  // by another between two cycles, as from 5 to 7.
  if (word != cx.last_word) {
    cx.last_word = word;
    cx.reset_take();
  }
  const std::uint32_t frames = in.frames();
  const LayoutCheck lay = iio_layout(cx, in, frames);
  if (!lay.layout) sh.layout_mismatches.fetch_add(1, std::memory_order_relaxed);
  // No level and no stamp for an unusable block: the take learns of its frames as missing.
  const auto unusable = [&](std::uint32_t flag) {
    sh.unusable.fetch_add(1, std::memory_order_relaxed);
    iio_note_missing(cx, word, frames, flag);
    // Acknowledged on this path too, since the device thread holds back a take's report until its
    // ending word is acknowledged.
    cx.producer.acknowledge(word);
  };
  // Returns before prev_end is touched, so continuity is measured from the last usable time. If a
  // 512-frame block is refused here, the next good one shows a forward jump of 512.
  if (!iio_time_usable(t, frames, sh)) return unusable(0);
  const auto start = static_cast<std::uint64_t>(t.sample_time);
  std::uint32_t flag = 0;
  if (cx.prev_end) {
    if (start > *cx.prev_end) {
      ++cx.record.forward_jumps;
      // A jump equal to the threshold is still a small gap; one frame more is a discontinuity.
      if (start - *cx.prev_end > cx.gap_threshold) {
        flag = kDiscontinuity;
        sh.large_gaps.fetch_add(1, std::memory_order_relaxed);
      } else {
        flag = kSmallGap;
      }
    } else if (start < *cx.prev_end) {
      flag = kDiscontinuity;
      sh.backwards.fetch_add(1, std::memory_order_relaxed);
    }
  }
  cx.prev_end = start + frames;
  iio_take_slots(cx, sh, word, start, frames, flag);
  // The time still counts for continuity and the take's slots.
  if (!lay.usable) return unusable(flag);

  const float new_gain = std::bit_cast<float>(sh.gain_bits.load(std::memory_order_relaxed));
  const float old_gain = cx.prev_gain;
  cx.prev_gain = new_gain;
  // Decided once for the whole block, so a block goes into the rings complete or not at all.
  const bool write = (word & 1) != 0 && cx.producer.has_room(frames);
  BlockSums s = iio_process(cx, in, frames, old_gain, new_gain, write);
  if (write) {
    // Samples are published before the stamp that describes them, so a reader does not meet a
    // stamp ahead of its audio.
    cx.producer.publish_written();
    Stamp st;
    st.request = word;
    st.flags = cx.flags | flag;
    st.sample_time = start;
    st.host_time = t.host_time;
    st.frames = frames;
    st.missing = static_cast<std::uint32_t>(cx.missing);
    (void)cx.producer.push_stamp(st.pack());  // has_room saw a free stamp slot
    // Cleared only once a stamp has carried them: after two lost blocks of 512 the next stamp says
    // 1024 missing.
    cx.missing = 0;
    cx.flags = 0;
    cx.stamp_written = true;
    cx.record.captured_frames += frames;
  } else if ((word & 1) != 0) {
    // Counts frames lost to full rings; unusable blocks go into the missing count but not here.
    cx.record.lost_frames += frames;
    iio_note_missing(cx, word, frames, flag);
  }
  // Comes after the slots and ring writes, so an acknowledged even word means this callback is
  // done with the take before it.
  cx.producer.acknowledge(word);

  // Mono fills both meter channels with the same values.
  if (cx.channels == 1) {
    s.raw_sq[1] = s.raw_sq[0];
    s.gained_sq[1] = s.gained_sq[0];
    s.raw_peak[1] = s.raw_peak[0];
    s.gained_peak[1] = s.gained_peak[0];
  }
  bool bad = false;
  for (int c = 0; c < 2; ++c) {
    bad |= iio_finite(s.raw_sq[c]);
    bad |= iio_finite(s.gained_sq[c]);
    bad |= iio_finite(s.raw_peak[c]);
    bad |= iio_finite(s.gained_peak[c]);
  }
  if (bad) sh.non_finite.fetch_add(1, std::memory_order_relaxed);

  if (frames != cx.coef_frames) cx.set_block(frames);
  iio_meter(cx.raw, cx, s.raw_peak, s.raw_sq, frames);
  iio_meter(cx.gained, cx, s.gained_peak, s.gained_sq, frames);
  InputStatus& r = cx.record;
  if (std::max(s.raw_peak[0], s.raw_peak[1]) >= kFullScale) ++r.raw_overs;
  const float gained_max = std::max(s.gained_peak[0], s.gained_peak[1]);
  if (gained_max >= kFullScale) ++r.gain_overs;
  r.zero_cycles = s.all_zero ? r.zero_cycles + 1 : 0;
  const std::uint64_t n = sh.history_count.load(std::memory_order_relaxed);
  // Frames in the low half and the peak's bits in the high half, one atomic word, so the pair
  // cannot be torn. The release store of the count below makes the entry visible to a reader that
  // acquires it.
  sh.history[n % InputShared::kHistory].store(std::uint64_t{frames} |
                                                  (std::uint64_t{std::bit_cast<std::uint32_t>(gained_max)} << 32),
                                              std::memory_order_relaxed);
  sh.history_count.store(n + 1, std::memory_order_release);

  r.host_time = t.host_time;
  r.sample_rate = cx.sample_rate;
  r.frames = frames;
  // Value 2 is set only while a take is requested; 1 and 4 are set either way.
  r.flags = (word & 1) != 0 ? 7u : 5u;
  r.gained = iio_entry(cx.gained);
  r.raw = iio_entry(cx.raw);
  sh.metered.fetch_add(1, std::memory_order_relaxed);
  sh.gaps.store(r.forward_jumps, std::memory_order_relaxed);
  sh.dropped_frames.store(r.lost_frames, std::memory_order_relaxed);
  sh.captured_frames.store(r.captured_frames, std::memory_order_relaxed);
  sh.raw_overs.store(r.raw_overs, std::memory_order_relaxed);
  sh.gain_overs.store(r.gain_overs, std::memory_order_relaxed);
  sh.silent_run.store(r.zero_cycles, std::memory_order_relaxed);
  sh.last_host_time.store(r.host_time, std::memory_order_relaxed);
  sh.last_frames.store(r.frames, std::memory_order_relaxed);
  if (cx.publisher) cx.publisher->publish(r);
}

}  // namespace

// Coefficients for one block length, kept until the length changes. The peak falls by
// kDecayDbPerSecond for each second of audio whatever the block size: 480 frames at 48000 take a
// hundredth of it. The rate is held at 1 or more to avoid dividing by zero.
void InputCtx::set_block(std::uint32_t frames) noexcept {
  const double rate = std::max(sample_rate, 1.0);
  decay = std::pow(10.0, frames * kDecayDbPerSecond / (rate * -20.0));
  rms_coef = 1.0 - std::exp(-static_cast<double>(frames) / (rate * kRmsSeconds));
  hold_frames = rate * kHoldSeconds;
  coef_frames = frames;
}

void InputIo::io(const ca::TimeStamp& time, const ca::Input& input) noexcept {
  if (!qor_ffi::alloc_guard::thread_primed()) {
    // The first cycle on a new IO thread only primes the allocation guard.
    qor_ffi::alloc_guard::prime_thread();
    shared_->unprimed_calls.fetch_add(1, std::memory_order_relaxed);
    shared_->unprimed_frames.fetch_add(input.frames(), std::memory_order_relaxed);
    return;
  }
  auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
  auto hold = cell_->try_realtime();
  // A skipped cycle leaves prev_end alone, so the next block sees its frames as a forward jump.
  if (!hold) return;
  hold->record.skipped_cycles = cell_->missed();
  // Decaying meter values drift towards denormals, which can be very slow to compute with.
  rt::detail::FlushToZero ftz;
  iio_block(*hold, *shared_, time, input);
}

}  // namespace qor_graph::input
