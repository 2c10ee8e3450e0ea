#pragma once
// Building blocks of the fader and latency ops: the per-channel gain
// smoother and the stereo delay line that compensates latency. Both run in
// the block and allocate nothing after they are made.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "qor_graph/desc.hpp"

namespace qor_graph::dsp {

/// Ramps each channel's gain to its target over a fixed length.
class FaderState {
 public:
  struct Channel {
    float gain = 0, target = 0, step = 0;
    std::uint32_t ramp = 0, left = 0;
  };
  /// A smoother whose ramps last `ramp_frames` (floor(rate × 0.05) for a fader).
  explicit FaderState(std::uint32_t ramp_frames = 0) noexcept {
    for (auto& c : ch_) c.ramp = ramp_frames;
  }
  /// Ramp length of floor(rate × 0.05) frames.
  static FaderState for_rate(double rate) noexcept;
  /// Realtime: multiplies both channels in place, ramping to the targets.
  /// The first call takes the targets at once.
  void process(std::span<float> left, std::span<float> right, float left_target, float right_target) noexcept;
  /// Realtime: `process` with the samples read from `src_left` and
  /// `src_right` (as many as the outputs hold; they may be the outputs).
  void process_from(const float* src_left, const float* src_right, std::span<float> left, std::span<float> right,
                    float left_target, float right_target) noexcept;
  const Channel& channel(std::size_t i) const noexcept { return ch_[i]; }
  bool initialised() const noexcept { return init_; }

 private:
  std::array<Channel, 2> ch_{};
  bool init_ = false;
};

/// The position words of a delay line, kept beside its ring.
struct DelayCore {
  std::uint32_t write = 0;
  std::uint64_t written = 0;
  std::uint64_t hold_end = 0;
  std::uint32_t delay = 0, prev = 0;
  std::uint32_t xpos = 0, xlen = 0;
  bool held = true;
  /// The hand-over mark, for the latency op's change between two lines.
  std::uint64_t mark = 0;
};

/// Realtime: delays both channels in place through `ring` (interleaved
/// stereo frames, a power of two of them) by `delay` frames; a change of
/// delay crossfades over `xfade` frames; `hold` keeps the line dry until it
/// has written more frames than its delay.
void delay_process(std::span<float> ring, DelayCore& core, std::uint32_t delay, std::uint32_t xfade, bool hold,
                   std::span<float> left, std::span<float> right) noexcept;

/// A ring of interleaved stereo frames whose delay changes crossfade, and
/// which plays dry while held until it has history for its delay.
class DelayLine {
 public:
  /// Control thread: a ring of the smallest power of two above `max_delay`
  /// frames (2 for none), touched in advance.
  explicit DelayLine(std::uint32_t max_delay);
  /// Realtime: delays both channels in place by `delay` frames; a change of
  /// delay crossfades over `xfade` frames; `hold` keeps the line dry until it
  /// has written more frames than its delay.
  void process_held(std::uint32_t delay, std::uint32_t xfade, bool hold, std::span<float> left,
                    std::span<float> right) noexcept {
    delay_process(ring_, core_, delay, xfade, hold, left, right);
  }
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(ring_.size() / 2); }
  std::uint32_t delay() const noexcept { return core_.delay; }
  std::uint64_t written() const noexcept { return core_.written; }
  bool held() const noexcept { return core_.held; }

 private:
  std::vector<float> ring_;
  DelayCore core_;
};

// ---- clip readers --------------------------------------------------------------

/// One channel's 5-point Lagrange resampler: a fractional phase and the last
/// five source samples.
struct ChannelResampler {
  double phase = 1.0;
  std::uint32_t oldest = 0;
  std::array<float, 5> ring{};
  void reset() noexcept {
    phase = 1.0;
    oldest = 0;
    ring = {};
  }
};

/// The steps a reader runs without output after a reset, so that its first
/// output frame is its first source frame: 2 ÷ ratio rounded half away from
/// zero (2 for a ratio that is not a positive finite number).
std::uint32_t prime_steps(double ratio) noexcept;

/// The source frames `steps` resampler steps consume from `phase`.
std::uint64_t frames_needed(double phase, double ratio, std::uint64_t steps) noexcept;

/// The frames of a source a clip reads: [start, end), looping or not; a start
/// not below the end plays silence.
struct Region {
  std::uint64_t start = 0, end = 0;
  bool looping = false;
  std::uint64_t length() const noexcept { return end > start ? end - start : 0; }
};

/// One reading voice of a clip: two channel resamplers, the source frames
/// consumed since the region's start, and whether it still has to prime.
struct ClipRead {
  std::array<ChannelResampler, 2> ch{};
  std::uint64_t position = 0;
  bool prime = true;

  /// Realtime: restarts at a read position.
  void reset(std::uint64_t at) noexcept {
    ch[0].reset();
    ch[1].reset();
    position = at;
    prime = true;
  }
  /// The source frames the next render of `frames` output frames consumes.
  std::uint64_t count_ahead(double ratio, std::uint64_t frames) const noexcept;
  /// Realtime: adds min(left, right) frames of resident data read from the
  /// region (the right output reads channel 1); non-looping regions end in zeros.
  void render(const desc::SampleData& data, const Region& region, std::span<float> left, std::span<float> right,
              double ratio, float gain) noexcept;
  /// Realtime: adds min(left, right) frames of a streamed region: its first
  /// frames from the resident head, the rest from the stream reader (zeros
  /// without one), gathered into `gather` (two halves) first.
  void render_headed(const desc::SampleData* head, desc::StreamRead* stream, std::span<float> gather,
                     const Region& region, std::span<float> left, std::span<float> right, double ratio, float gain,
                     desc::StreamMisses& misses) noexcept;
  /// Realtime: adds frames taken from frames gathered in advance, from `cursor` on.
  void render_buffered(std::span<const float> left_src, std::span<const float> right_src, std::uint64_t& cursor,
                       std::span<float> left, std::span<float> right, double ratio, float gain) noexcept;
  /// Realtime: adds frames resampled from given source frames (index k is the
  /// k-th frame consumed); the caller counted them ahead.
  void resample(std::span<const float> left_src, std::span<const float> right_src, std::span<float> left,
                std::span<float> right, double ratio, float gain) noexcept;

 private:
  template <class Fetch>
  void run(Fetch&& fetch, std::span<float> left, std::span<float> right, double ratio, float gain) noexcept;
};

// ---- sampler voices ---------------------------------------------------------------

/// One sampled note: two resamplers, its ratio and gains, a start delay, a
/// sustain length and a fixed-length release.
struct Voice {
  std::array<ChannelResampler, 2> ch{};
  double ratio = 1.0;
  float gain_l = 0, gain_r = 0;
  /// The next source frame; negative while the voice waits to start.
  std::int32_t position = 0;
  /// Output frames of sustain before the release.
  std::int32_t frames_left = 0;
  /// 1 at the start of the release, falling to 0.
  float release = 1.0f;
  /// Not cut short by note-offs or a release of all voices.
  bool plays_out = false;
  bool finished = false;
  std::uint32_t note = 0;
  std::uint64_t sample = 0;

  /// Realtime: adds the voice's next `n` frames into both outputs from index `i`.
  void add_next_block(const desc::SampleBuffer& s, float* left, float* right, std::size_t i, std::size_t n) noexcept;
  /// Realtime: the voice enters its release at frame `e` of the run (at
  /// least 8 frames after its start), unless it releases sooner already.
  void release_at(std::uint32_t e) noexcept;
};

inline constexpr std::size_t kVoices = 32;

/// A sampler node's voices.
struct SamplerState {
  std::array<Voice, kVoices> voices{};
  std::uint32_t count = 0;
  /// Realtime: every voice in use that does not play out releases within max(a, 8) frames.
  void release_all(std::uint32_t a) noexcept;
  /// Realtime: a note event at frame `e` of the run: a note-on (velocity
  /// above 0) shortens the note's sounding voices and starts one voice per
  /// zone that holds the note; a note-off releases the note's voices.
  void note(std::span<const desc::Sound> zones, std::uint8_t note, std::uint8_t velocity, std::uint32_t e,
            double rate) noexcept;
};

/// Realtime: frames [position, position + n) of a streamed region into the
/// destinations (n = the shorter one): those inside the head from the head,
/// the rest up to the region's end from the stream reader, which is first
/// sought to the region frame it must give next; zeros past the end or
/// without a reader.
void gather_headed(const desc::SampleData* head, desc::StreamRead* stream, const Region& region,
                   std::uint64_t position, std::span<float> left, std::span<float> right,
                   desc::StreamMisses& misses) noexcept;

}  // namespace qor_graph::dsp
