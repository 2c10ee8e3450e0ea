// trim-range: cut a range in beats or frames, then reverse, stutter, fade and scale it.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "common.hpp"
#include "qor_audio_tool/commands.hpp"

namespace qor::cmd {
namespace {

// Shared by the beat conversion, the size check and the allocation handler, so each of them
// reports the same error code.
[[noreturn]] void too_large() { fail("RANGE_TOO_LARGE", "The requested range is too large to hold in memory"); }

// Beats to frames: exact halves (within 1e-12) go to the even neighbour.
std::int64_t beats_to_frames(double samples_per_beat, double beats) {
  // Callers pass beats already checked as not negative, so the halves rule only has to work
  // upwards from zero.
  const double x = samples_per_beat * beats;
  // Converting a double outside the 64-bit range to an integer is undefined, so infinities, NaN
  // and values near the limit (about 9.22e18) stop here.
  if (!std::isfinite(x) || std::fabs(x) >= 9.0e18) too_large();
  const double fl = std::floor(x);
  // llround would send halves away from zero, so they are handled apart: 2.5 has floor 2, which is
  // even, and gives 2, while 3.5 has floor 3 and gives 4.
  if (std::fabs(x - fl - 0.5) < 1e-12) {
    const auto f = static_cast<std::int64_t>(fl);
    return f % 2 == 0 ? f : f + 1;
  }
  return static_cast<std::int64_t>(std::llround(x));
}

std::string fixed6(double v) {
  // The largest double needs 309 digits before the point, so 512 bytes hold any value with its six
  // decimals.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace

int trim_range(int argc, char** argv) {
  std::string input, output;
  double bpm = 0, start_beat = 0, duration_beats = 0, fade_in_beats = 0, fade_out_beats = 0, volume = 1.0;
  std::int32_t meter = 4, repeats = 1;
  std::int64_t start_sample = 0, duration_samples = 0;
  bool have_start_sample = false, have_duration_samples = false, reverse = false;
  // A flag given twice keeps its last value, and the later of --reverse and --no-reverse wins.
  // --json is accepted and changes nothing.
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return std::string(take_value(i, argc, argv, "Missing value for " + a)); };
    if (a == "-i" || a == "--input") {
      input = take_value(i, argc, argv, "Missing value for --input");
    } else if (a == "-o" || a == "--output") {
      output = take_value(i, argc, argv, "Missing value for --output");
    } else if (a == "--json") {
    } else if (a == "--bpm") {
      bpm = json_out::parse_double_arg(value(), a);
    } else if (a == "--meter") {
      meter = json_out::parse_int_arg(value(), a);
    } else if (a == "--start-beat") {
      start_beat = json_out::parse_double_arg(value(), a);
    } else if (a == "--duration-beats") {
      duration_beats = json_out::parse_double_arg(value(), a);
    } else if (a == "--start-sample") {
      start_sample = json_out::parse_ll_arg(value(), a);
      // The have_ flags tell an explicit 0 or negative count, which must be rejected below, from a
      // flag that was not given.
      have_start_sample = true;
    } else if (a == "--duration-samples") {
      duration_samples = json_out::parse_ll_arg(value(), a);
      have_duration_samples = true;
    } else if (a == "--fade-in-beats") {
      fade_in_beats = json_out::parse_double_arg(value(), a);
    } else if (a == "--fade-out-beats") {
      fade_out_beats = json_out::parse_double_arg(value(), a);
    } else if (a == "--stutter-repeats") {
      repeats = json_out::parse_int_arg(value(), a);
    } else if (a == "--volume") {
      volume = json_out::parse_double_arg(value(), a);
    } else if (a == "--reverse") {
      reverse = true;
    } else if (a == "--no-reverse") {
      reverse = false;
    } else {
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (input.empty()) fail("MISSING_INPUT", "--input is required");
  if (output.empty()) fail("MISSING_OUTPUT", "--output is required");
  if (bpm <= 0) fail("INVALID_BPM", "bpm must be > 0, got " + fixed6(bpm));
  if (meter < 1) fail("INVALID_METER", "meter must be > 0, got " + std::to_string(meter));
  // duration_beats starts at 0, so leaving it out and passing 0 fail in the same way.
  if (!have_duration_samples && duration_beats <= 0)
    fail("INVALID_DURATION", "Either --duration-beats or --duration-samples must be provided");
  if (start_beat < 0) fail("INVALID_START_BEAT", "start_beat must be >= 0");
  if (fade_in_beats < 0 || fade_out_beats < 0) fail("INVALID_FADE", "fade beats must be >= 0");
  // The fades are compared with the length only when both are in beats. With --duration-samples
  // they are clipped to the buffer in the fade loops instead.
  if (!have_duration_samples && fade_in_beats + fade_out_beats > duration_beats)
    fail("INVALID_FADE", "fade_in_beats + fade_out_beats must not exceed duration_beats");
  if (repeats < 1 || repeats > 1000) fail("INVALID_STUTTER", "stutter_repeats must be in [1, 1000]");
  if (meter > 64) fail("INVALID_METER", "meter must be in [1, 64]");
  if (volume < 0 || volume > 1) fail("INVALID_VOLUME", "volume must be in [0, 1]");
  if (have_start_sample && start_sample < 0) fail("INVALID_START_SAMPLE", "start_sample must be >= 0");
  if (have_duration_samples && duration_samples < 1)
    fail("INVALID_DURATION_SAMPLES", "duration_samples must be > 0");

  wav::WavData w = load_or_error(input, "AUDIO_FILE_ERROR");
  // Frames per beat: 120 bpm at 48000 Hz gives 0.5 * 48000 = 24000.
  const double spb = (60.0 / bpm) * w.sample_rate;
  // A frame position or count takes precedence over the matching beat value when both are given.
  const std::int64_t start = have_start_sample ? start_sample : beats_to_frames(spb, start_beat);
  const std::int64_t length = have_duration_samples ? duration_samples : beats_to_frames(spb, duration_beats);
  const std::int64_t fade_in = beats_to_frames(spb, fade_in_beats);
  const std::int64_t fade_out = beats_to_frames(spb, fade_out_beats);
  const std::size_t ch = w.channels;
  // A very short beat length can round to 0 frames, which is why the later steps test for an empty
  // range.
  const auto ulen = static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0));
  // Dividing the limit, rather than multiplying the request, keeps the test itself from
  // overflowing.
  if (ulen > std::numeric_limits<std::size_t>::max() / sizeof(float) / ch) too_large();

  std::vector<float> out;
  try {
    // The zero fill matters: whatever the input cannot supply stays silent, and the output keeps
    // the requested length.
    out.assign(static_cast<std::size_t>(ulen) * ch, 0.0f);
  } catch (const std::bad_alloc&) {
    too_large();
  }
  const auto in_frames = static_cast<std::int64_t>(w.samples.size() / ch);
  // A start at or past the end of the input copies nothing. With 1000 input frames, start 900 and
  // length 300, 100 frames are copied and 200 stay silent.
  if (length >= 1 && start < in_frames) {
    const std::int64_t n = std::min(in_frames - start, length);
    std::copy_n(w.samples.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(start) * ch),
                static_cast<std::size_t>(n) * ch, out.begin());
  }
  // Swaps whole frames from both ends, so channels keep their order and an odd middle frame stays
  // put. Silent padding at the tail moves to the front.
  if (reverse) {
    for (std::size_t j = 0; j < ulen / 2; ++j)
      std::swap_ranges(out.begin() + static_cast<std::ptrdiff_t>(j * ch),
                       out.begin() + static_cast<std::ptrdiff_t>((j + 1) * ch),
                       out.begin() + static_cast<std::ptrdiff_t>((ulen - 1 - j) * ch));
  }
  if (repeats > 1 && length > 0) {
    // The first slice is repeated, taken after any reversal. Ten frames with 3 repeats give a
    // slice of 3, so 9 frames are filled and the last stays silent.
    const std::size_t slice = ulen / static_cast<std::size_t>(repeats);
    // With more repeats than frames the slice would be 0, and the buffer is left as it is.
    if (slice >= 1) {
      std::vector<float> st(out.size(), 0.0f);
      for (std::int32_t r = 0; r < repeats; ++r)
        std::copy_n(out.begin(), slice * ch, st.begin() + static_cast<std::ptrdiff_t>(r * slice * ch));
      out.swap(st);
    }
  }
  if (fade_in != 0 || fade_out != 0) {
    const auto n = static_cast<std::int64_t>(ulen);
    // Dividing by the clipped length keeps the ramp complete on short ranges. Four frames get
    // gains 0, 0.25, 0.5 and 0.75, with full level on the next frame.
    const std::int64_t mi = std::min(n, fade_in);
    for (std::int64_t i = 0; i < mi; ++i) {
      const double g = static_cast<double>(i) / static_cast<double>(mi);
      for (std::size_t c = 0; c < ch; ++c) {
        float& s = out[static_cast<std::size_t>(i) * ch + c];
        s = static_cast<float>(s * g);
      }
    }
    // Counts from the end of the buffer: four frames get 1, 0.75, 0.5 and 0.25. Where both fades
    // cover a frame, their gains multiply.
    const std::int64_t mo = std::min(n, fade_out);
    for (std::int64_t i = 0; i < mo; ++i) {
      const double g = 1.0 - static_cast<double>(i) / static_cast<double>(mo);
      for (std::size_t c = 0; c < ch; ++c) {
        float& s = out[static_cast<std::size_t>(n - mo + i) * ch + c];
        s = static_cast<float>(s * g);
      }
    }
  }
  if (volume != 1.0)
    for (float& s : out) s = static_cast<float>(s * volume);
  // The output keeps the rate, channel count and sample format of the input.
  save_or_error(output, out, w.sample_rate, w.channels, w.bits_per_sample, w.is_float, "WRITE_ERROR");
  // The fade lengths reported are the converted requests, before clipping to the range.
  json_out::emit({{"type", "trim-range"},
                  {"success", true},
                  {"channels", w.channels},
                  {"duration_s", json_out::round_to(static_cast<double>(length) / w.sample_rate, 4)},
                  {"fade_in_samples", fade_in},
                  {"fade_out_samples", fade_out},
                  {"output", output},
                  {"reverse", reverse},
                  {"sample_rate", w.sample_rate},
                  {"samples", length},
                  {"start_sample", start},
                  {"stutter_repeats", repeats},
                  {"volume", volume}});
  return 0;
}

}  // namespace qor::cmd
