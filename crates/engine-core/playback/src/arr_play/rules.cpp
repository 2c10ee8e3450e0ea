// The pure rules of arrangement playback: what a re-cue keeps, the beat and
// frame conversions, bar and beat, the instance under the playhead, stem paths.
#include <algorithm>
#include <cmath>
#include <limits>

#include "qor_engine_core/playback/arr_play.hpp"

namespace qor_engine_core::arr_play {

namespace {

// Floor for the tempo in divisions, so zero or a negative tempo gives a huge finite value and no
// division by zero.
constexpr double kMinTempo = 1e-9;

// Converting a double outside the integer's range is undefined, so the limits are tested first.
// The literal rounds to 2^64 as a double, hence >= and not >.
std::uint64_t saturated_frames(double f) {
  if (std::isnan(f) || f <= 0) return 0;
  if (f >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

// Only lower-case digits count, so stem_sha refuses a name with upper-case ones.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void carry_over(const Cued* previous, Cued& next) {
  const bool same = previous && previous->arrangement_id == next.arrangement_id;
  // Set before the early return, so another arrangement starts with its loop armed. A disarmed
  // loop stays so only for the same arrangement and while the new cue has a valid loop.
  next.loop_disarmed = next.loop_valid && same && previous->loop_disarmed;
  if (!same) return;
  next.playing = previous->playing;
  next.seek_pending = previous->seek_pending;
  next.seek_frame = previous->seek_frame;
}

// Rounds to the nearest frame: 4 beats at tempo 120 and rate 48000 give 96000.
std::uint64_t beats_to_frames(double beats, double tempo, double rate) {
  return saturated_frames(std::floor(beats * 60.0 * rate / std::max(tempo, kMinTempo) + 0.5));
}

double frames_to_beats(std::uint64_t frames, double tempo, double rate) {
  return static_cast<double>(frames) * tempo / (rate * 60.0);
}

double clamp_seconds(double seconds, std::uint64_t length, double rate) {
  const double end = static_cast<double>(length) / rate;
  // Tested first because a clamp would let NaN through.
  if (std::isnan(seconds)) return 0.0;
  return std::clamp(seconds, 0.0, end);
}

std::uint64_t frame_at(double seconds, std::uint64_t length, double rate) {
  return saturated_frames(std::round(clamp_seconds(seconds, length, rate) * rate));
}

BarBeat bar_beat(std::span<const qor_compile::arrangement::ArrMeter> meters, double tempo, double rate,
                 std::uint64_t frame) {
  if (meters.empty()) return {};
  const auto* m = &meters.front();
  // The last meter at or before the frame applies, which relies on meters sorted by frame. A frame
  // before the first meter reads as the start of that meter's bar.
  for (const auto& e : meters)
    if (e.frame <= frame) m = &e;
  const double den = m->den < 2 ? 1.0 : m->den;
  const double num = m->num < 2 ? 1.0 : m->num;
  // The tempo counts quarter notes. At tempo 120, rate 48000 and 6/8 from bar 1, a beat is 12000
  // frames; frame 90000 is 7.5 beats in, so bar 2, beat 2.
  const double per_beat = rate * 60.0 / std::max(tempo, kMinTempo) * 4.0 / den;
  const double beats = frame > m->frame ? static_cast<double>(frame - m->frame) / per_beat : 0.0;
  return BarBeat{m->bar + std::floor(beats / num), std::floor(std::fmod(beats, num)) + 1.0};
}

std::optional<std::string> instance_at(const qor_compile::arrangement::plan::PlannedPlan& plan, std::uint64_t frame) {
  // Markers are signed, so the frame is capped before the comparison. A marker's end is exclusive,
  // and the first match in plan order wins.
  const auto f = static_cast<std::int64_t>(std::min<std::uint64_t>(frame, std::numeric_limits<std::int64_t>::max()));
  for (const auto& m : plan.markers)
    if (m.start <= f && f < m.end) return m.id;
  return std::nullopt;
}

// The loop end is exclusive: for a loop from 1000 to 2000, frame 2000 is "through", 1000 "in-loop"
// and 999 a roll-in.
std::string_view roll_word(std::uint64_t frame, std::uint64_t loop_start, std::uint64_t loop_end, bool running) {
  if (frame >= loop_end) return "through";
  if (frame >= loop_start) return "in-loop";
  return running ? "roll-in" : "roll-in-on-play";
}

std::optional<Hash> stem_sha(std::string_view path) {
  constexpr std::string_view kPrefix = "stems/", kSuffix = ".wav";
  // The exact length is checked before the digits are indexed. Each pair of digits makes one byte,
  // so "a3" becomes 163.
  if (path.size() != kPrefix.size() + 64 + kSuffix.size() || !path.starts_with(kPrefix) || !path.ends_with(kSuffix))
    return std::nullopt;
  Hash h{};
  for (std::size_t i = 0; i < h.size(); ++i) {
    const int hi = hex_digit(path[kPrefix.size() + 2 * i]), lo = hex_digit(path[kPrefix.size() + 2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return h;
}

// Names each file once, in order of first use: the loop, cold and tail stems, then the clips.
std::vector<std::string> track_files(const qor_compile::arrangement::plan::ArrangementTrackPlan& track) {
  std::vector<std::string> out;
  auto add = [&](const std::optional<std::string>& f) {
    if (f && std::find(out.begin(), out.end(), *f) == out.end()) out.push_back(*f);
  };
  if (track.stems) {
    add(track.stems->loop);
    add(track.stems->cold);
    add(track.stems->tail);
  }
  for (const auto& c : track.clips) add(c.stem);
  return out;
}

}  // namespace qor_engine_core::arr_play

namespace qor_engine_core::arr_play {

// Missing stems hold the start for up to 20 seconds and then turn it into Pending; loading chains
// hold it only up to 8 seconds, after which it plays without them. If the stems arrive at 10
// seconds with chains still loading, it plays at once.
HeldVerdict held_verdict(std::chrono::steady_clock::duration elapsed, bool stems_loading, bool chains_loading,
                         bool skip_chains) {
  using std::chrono::seconds;
  if (stems_loading) return elapsed < seconds(20) ? HeldVerdict::Hold : HeldVerdict::Pending;
  if (!skip_chains && chains_loading && elapsed < seconds(8)) return HeldVerdict::Hold;
  return HeldVerdict::Play;
}

}  // namespace qor_engine_core::arr_play
