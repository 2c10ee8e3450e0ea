// tape-stop and echo.

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "common.hpp"
#include "qor_audio_tool/big_buffer.hpp"
#include "qor_audio_tool/commands.hpp"

namespace qor::cmd {
namespace {

// Distance travelled through the ramp as a fraction of its length.
double ramp_distance(double t, bool exp_curve) {
  // The integral of the playback speed, which falls from 1 to 0 as 1 - t, or as (1 - t) squared
  // for the exp curve. At t = 1 it reaches 1/2 or 1/3, the values tape_stop keeps in g.
  return exp_curve ? (t - t * t) + t * t * t / 3.0 : t - t * t / 2.0;
}

// Reads all channels of frame position `p` with linear interpolation.
void read_at(const wav::WavData& w, std::uint64_t n, double p, float* out) {
  if (p < 0) p = 0;
  // Needs n >= 1. Past the end both indices are the last frame, so the difference is zero and that
  // frame is held. Position 2.25 mixes three quarters of frame 2 with one quarter of frame 3.
  const std::uint64_t i0 = std::min(static_cast<std::uint64_t>(p), n - 1);
  const std::uint64_t i1 = std::min(i0 + 1, n - 1);
  const double f = p - static_cast<double>(i0);
  const float* a = w.samples.data() + i0 * w.channels;
  const float* b = w.samples.data() + i1 * w.channels;
  for (std::uint16_t c = 0; c < w.channels; ++c) out[c] = static_cast<float>(a[c] + f * (b[c] - a[c]));
}

}  // namespace

// The output has as many frames as the input. Only the position read for each output frame
// changes: slowing at the end for stop, speeding up at the beginning for start.
int tape_stop(int argc, char** argv) {
  std::string direction = "stop", curve = "lin";
  double span = 2.0;
  InOut io = parse_io(argc, argv, [&](int& i, int n, char** v, const std::string& a) {
    if (a == "--direction") {
      direction = take_value(i, n, v, "Missing value for " + a);
    } else if (a == "--curve") {
      curve = take_value(i, n, v, "Missing value for " + a);
    } else if (a == "--span-seconds") {
      span = json_out::parse_double_arg(take_value(i, n, v, "Missing value for " + a), a);
    } else {
      return false;
    }
    return true;
  });
  if (direction != "stop" && direction != "start")
    fail("INVALID_DIRECTION", "--direction must be 'stop' or 'start'");
  if (curve != "lin" && curve != "exp") fail("INVALID_CURVE", "--curve must be 'lin' or 'exp'");
  if (span <= 0) fail("INVALID_SPAN", "--span-seconds must be > 0");
  wav::WavData w = load_or_error(io.input, "TAPE_STOP_ERROR");
  const std::uint64_t n = w.samples.size() / w.channels;
  if (n < 2) fail("TAPE_STOP_ERROR", "input too short");
  const double r = w.sample_rate;
  // The ramp cannot be longer than the file, which keeps n - m below from wrapping around. l may
  // have a fraction; m is its whole number of output frames.
  const double l = std::min(span * r, static_cast<double>(n));
  const auto m = static_cast<std::uint64_t>(l);
  const bool exp_curve = curve == "exp";
  const double g = exp_curve ? 1.0 / 3.0 : 0.5;
  std::vector<float> out;
  wav::reserve_big(out, w.samples.size());
  out.assign(w.samples.size(), 0.0f);
  // Runs from 0 to 1 with both ends included; a ramp of a single frame would otherwise divide 0 by
  // 0.
  auto ramp_t = [&](std::uint64_t i) { return m == 1 ? 1.0 : static_cast<double>(i) / static_cast<double>(m - 1); };
  if (direction == "stop") {
    // Everything before the ramp is copied as it is. The ramp then covers only part of the
    // remaining source: with l = 96000 and the linear curve, the last position read is 48000
    // frames before the end.
    std::copy_n(w.samples.begin(), (n - m) * w.channels, out.begin());
    for (std::uint64_t i = 0; i < m; ++i)
      read_at(w, n, static_cast<double>(n - m) + l * ramp_distance(ramp_t(i), exp_curve),
              out.data() + (n - m + i) * w.channels);
  } else {
    // The stop ramp mirrored in time: it begins at position 0 with speed 0 and arrives at l * g
    // with full speed.
    for (std::uint64_t i = 0; i < m; ++i)
      read_at(w, n, l * (g - ramp_distance(1.0 - ramp_t(i), exp_curve)), out.data() + i * w.channels);
    // Full speed from where the ramp ended: for l = 96000 and the linear curve, output frame 96000
    // reads position 48000. The source's last l * (1 - g) frames are not reached.
    for (std::uint64_t k = m; k < n; ++k)
      read_at(w, n, static_cast<double>(k) - l * (1 - g), out.data() + k * w.channels);
  }
  save_or_error(io.output, out, w.sample_rate, w.channels, w.bits_per_sample, w.is_float, "TAPE_STOP_ERROR");
  json_out::emit({{"type", "tape-stop"},
                  {"success", true},
                  {"curve", curve},
                  {"direction", direction},
                  {"output", io.output},
                  {"span_seconds", l / r}});
  return 0;
}

int echo(int argc, char** argv) {
  double delay = 0, feedback = 0.45, mix = 0.5, tail = -1;
  InOut io = parse_io(argc, argv, [&](int& i, int n, char** v, const std::string& a) {
    // Picks the variable for a numeric flag; a null slot hands the flag back to parse_io.
    double* slot = a == "--delay-seconds" ? &delay
                   : a == "--feedback"    ? &feedback
                   : a == "--mix"         ? &mix
                   : a == "--tail-seconds" ? &tail
                                           : nullptr;
    if (slot == nullptr) return false;
    *slot = json_out::parse_double_arg(take_value(i, n, v, "Missing value for " + a), a);
    return true;
  });
  if (delay <= 0) fail("INVALID_DELAY", "--delay-seconds must be > 0");
  if (feedback < 0 || feedback > 0.95) fail("INVALID_FEEDBACK", "--feedback must be in [0, 0.95]");
  if (mix < 0 || mix > 1) fail("INVALID_MIX", "--mix must be in [0, 1]");
  wav::WavData w = load_or_error(io.input, "ECHO_ERROR");
  const std::uint64_t n = w.samples.size() / w.channels;
  if (n <= 1) fail("ECHO_ERROR", "input too short");
  const double r = w.sample_rate;
  const double d_frames = std::trunc(delay * r);
  // Negated so that NaN and infinity fail as well, and the cast to an integer below stays in
  // range.
  if (!(d_frames < 9.0e15)) fail("ECHO_ERROR", "--delay-seconds is too long");
  // A delay of 0 frames would make wet[j] depend on itself.
  const std::uint64_t d = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(d_frames));
  if (tail < 0) {
    // Higher feedback needs more repeats to fade: 0.5 gives 9.97, rounded up to 10, so a 0.25 s
    // delay gets a 2.5 s tail. Feedback 0 gets one repeat, where the formula would yield none. Any
    // negative tail, given or default, takes this path, and the result is capped at 8 seconds.
    const double k = feedback > 0 ? std::ceil(-6.907755278982137 / std::log(feedback)) : 1.0;
    tail = std::min(delay * k, 8.0);
  }
  const double t_frames = std::trunc(tail * r);
  const std::uint64_t ch = w.channels;
  // The tail is unbounded when given: the output size is checked before it is allocated.
  if (!(t_frames < 9.0e15) ||
      static_cast<std::uint64_t>(t_frames) + n > std::numeric_limits<std::size_t>::max() / sizeof(double) / ch)
    fail("ECHO_ERROR", "echo tail is too long to hold in memory");
  const std::uint64_t total = n + static_cast<std::uint64_t>(t_frames);
  std::vector<float> out;
  // Holds one channel at a time and is reused without clearing, since each entry is rewritten
  // before a later frame reads it.
  std::vector<double> wet;
  try {
    wav::reserve_big(out, total * ch);
    out.assign(total * ch, 0.0f);
    wav::reserve_big(wet, total);
    wet.assign(total, 0.0);
  } catch (const std::bad_alloc&) {
    fail("ECHO_ERROR", "echo tail is too long to hold in memory");
  }
  for (std::uint64_t c = 0; c < ch; ++c) {
    for (std::uint64_t j = 0; j < total; ++j) {
      const double x = j < n ? w.samples[j * ch + c] : 0.0;
      double wj = 0.0;
      if (j >= d) {
        const std::uint64_t s = j - d;
        // Each echo is the delayed input plus the faded earlier echo. A single 1.0 at frame 0 with
        // d = 100 and feedback 0.5 gives 1 at frame 100, 0.5 at 200 and 0.25 at 300.
        wj = (s < n ? static_cast<double>(w.samples[s * ch + c]) : 0.0) + feedback * wet[s];
      }
      wet[j] = wj;
      // The dry signal stays at full level; mix scales only the echoes.
      out[j * ch + c] = static_cast<float>(x + mix * wj);
    }
  }
  save_or_error(io.output, out, w.sample_rate, w.channels, w.bits_per_sample, w.is_float, "ECHO_ERROR");
  // Delay and tail are reported from the whole frames used, so they can differ a little from the
  // values given.
  json_out::emit({{"type", "echo"},
                  {"success", true},
                  {"delay_seconds", json_out::round_to(static_cast<double>(d) / r, 2)},
                  {"feedback", feedback},
                  {"mix", mix},
                  {"output", io.output},
                  {"tail_seconds", json_out::round_to(static_cast<double>(total - n) / r, 2)}});
  return 0;
}

}  // namespace qor::cmd
