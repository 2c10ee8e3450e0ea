// time-stretch and pitch-shift: one pass of the stretcher over the whole file.

#include <cmath>
#include <string>
#include <vector>

#include "common.hpp"
#include "qor_audio_tool/commands.hpp"
#include "qor_audio_tool/stretch.hpp"

namespace qor::cmd {
namespace {

// The pointer lists refer to the buffers of in and out. Moving a Planar keeps them valid, but a
// copy would still point into the source, and resizing a channel would leave its pointer dangling.
struct Planar {
  std::vector<std::vector<float>> in, out;
  std::vector<const float*> in_ptr;
  std::vector<float*> out_ptr;
};

Planar split_planar(const wav::WavData& w, std::size_t frames, std::size_t out_frames) {
  Planar p;
  const std::size_t ch = w.channels;
  p.in.assign(ch, std::vector<float>(frames));
  p.out.assign(ch, std::vector<float>(out_frames, 0.0f));
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < ch; ++c) p.in[c][f] = w.samples[f * ch + c];
  for (std::size_t c = 0; c < ch; ++c) {
    // Taken only after both sets of channels have their final size.
    p.in_ptr.push_back(p.in[c].data());
    p.out_ptr.push_back(p.out[c].data());
  }
  return p;
}

// Reads the out side; frames must not exceed the length its channels were given in split_planar.
std::vector<float> interleave(const Planar& p, std::size_t frames) {
  const std::size_t ch = p.out.size();
  std::vector<float> v(frames * ch);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < ch; ++c) v[f * ch + c] = p.out[c][f];
  return v;
}

// Blocks of 120 ms every 30 ms; a header whose rate gives no block (below
// 34 Hz, or 0) is refused as an unusable file.
void configure_for(stretch::Stretcher& s, const wav::WavData& w) {
  // At 48000 Hz this gives a block of 5760 and an interval of 1440 samples. At 33 Hz the products
  // 3.96 and 0.99 truncate to 3 and 0, which the check refuses; 34 Hz just passes with 4 and 1.
  const double rate = static_cast<double>(static_cast<float>(w.sample_rate));
  const auto block = static_cast<int>(rate * 0.12);
  const auto interval = static_cast<int>(rate * 0.03);
  if (block < 4 || interval < 1) {
    fail("AUDIO_FILE_ERROR", "Sample rate " + std::to_string(w.sample_rate) + " Hz is too low to stretch");
  }
  s.configure(w.channels, block, interval, false);
}

}  // namespace

// The stretched length is fixed by the tempo ratio before the stretcher runs, and exact() is asked
// to fill just that many frames.
int time_stretch(int argc, char** argv) {
  std::string input, output;
  double source_bpm = 0, target_bpm = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-i" || a == "--input") {
      input = take_value(i, argc, argv, "Missing value for " + a);
    } else if (a == "-o" || a == "--output") {
      output = take_value(i, argc, argv, "Missing value for " + a);
    } else if (a == "--source-bpm" || a == "--target-bpm") {
      const double v = json_out::parse_double_arg(take_value(i, argc, argv, "Missing value for " + a), a);
      (a == "--source-bpm" ? source_bpm : target_bpm) = v;
    } else if (a != "--json") {
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (input.empty()) fail("MISSING_INPUT", "--input is required");
  if (output.empty()) fail("MISSING_OUTPUT", "--output is required");
  // The negated form also refuses NaN, for which each comparison is false. A missing flag leaves
  // the value at 0 and ends up here too, so the division below has a positive divisor.
  if (!(source_bpm > 0 && source_bpm <= 999)) fail("INVALID_SOURCE_BPM", "Invalid source BPM: " + fixed6_text(source_bpm));
  if (!(target_bpm > 0 && target_bpm <= 999)) fail("INVALID_TARGET_BPM", "Invalid target BPM: " + fixed6_text(target_bpm));
  const double rate = target_bpm / source_bpm;
  if (!(rate >= 0.5 && rate <= 2.0)) {
    fail("EXTREME_STRETCH", "Stretch rate " + fixed6_text(rate) + " is too extreme (must be 0.5-2.0)");
  }
  wav::WavData w = load_or_error(input, "AUDIO_FILE_ERROR");
  if (w.samples.empty()) fail("AUDIO_FILE_ERROR", "Input is empty");
  const std::size_t frames = w.samples.size() / w.channels;
  // A faster target shortens the audio: from 120 to 150 BPM the rate is 1.25, and 1000 frames
  // become 800.
  const auto out_frames = static_cast<std::size_t>(std::round(static_cast<double>(frames) / rate));

  Planar p = split_planar(w, frames, out_frames);
  stretch::Stretcher s;
  configure_for(s, w);
  if (!s.exact(p.in_ptr.data(), static_cast<std::int64_t>(frames), p.out_ptr.data(),
               static_cast<std::int64_t>(out_frames))) {
    // The ratio of the real frame counts, which can differ slightly from rate because out_frames
    // was rounded. It serves only to work out the minimum length for the message.
    const float play = static_cast<float>(frames) / static_cast<float>(out_frames);
    const std::int64_t need = s.output_seek_length(play);
    // Frames to milliseconds: 4800 frames at 48000 Hz are 100 ms.
    const auto ms = static_cast<long long>(std::round(static_cast<double>(need) * 1000.0 / w.sample_rate));
    fail("INPUT_TOO_SHORT", "Input is too short to time-stretch: " + std::to_string(frames) +
                                " frames, the stretcher needs at least " + std::to_string(need) + " frames (~" +
                                std::to_string(ms) + " ms) at this rate");
  }
  save_or_error(output, interleave(p, out_frames), w.sample_rate, w.channels, w.bits_per_sample, w.is_float,
                "STRETCH_ERROR");
  using json_out::round_to;
  json_out::emit({{"type", "time-stretch"},
                  {"success", true},
                  {"duration_seconds", round_to(static_cast<double>(out_frames) / w.sample_rate, 4)},
                  {"output", output},
                  {"rate", round_to(rate, 6)},
                  {"source_bpm", source_bpm},
                  {"target_bpm", target_bpm}});
  return 0;
}

// Input and output have the same number of frames, so the duration stays and only the pitch moves.
int pitch_shift(int argc, char** argv) {
  // Kept apart from the value, because 0 semitones is a valid request and cannot stand for a
  // missing flag.
  bool have_semitones = false;
  double semitones = 0;
  const InOut io = parse_io(argc, argv, [&](int& i, int n, char** v, const std::string& a) {
    // Returning false leaves the flag to parse_io. The index comes by reference so that taking the
    // value can move it on.
    if (a != "--semitones") return false;
    semitones = json_out::parse_double_arg(take_value(i, n, v, "--semitones requires a value"), "--semitones");
    have_semitones = true;
    return true;
  });
  if (!have_semitones) fail("MISSING_SEMITONES", "--semitones is required");
  wav::WavData w = load_or_error(io.input, "AUDIO_FILE_ERROR");
  const std::size_t frames = w.samples.size() / w.channels;
  Planar p = split_planar(w, frames, frames);
  stretch::Stretcher s;
  configure_for(s, w);
  // Twelve semitones make an octave, and an octave doubles the frequency: 12 gives factor 2, -12
  // gives 0.5 and 7 about 1.498.
  const float st = static_cast<float>(semitones) / 12.0f;
  s.set_transpose_factor(static_cast<float>(std::pow(2.0, static_cast<double>(st))));
  const auto n = static_cast<std::int64_t>(frames);
  // The same input pointers go to both calls, and the seek has to come first to set the position
  // that process() starts from.
  s.seek(p.in_ptr.data(), n, 1.0);
  s.process(p.in_ptr.data(), n, p.out_ptr.data(), n);
  save_or_error(io.output, interleave(p, frames), w.sample_rate, w.channels, w.bits_per_sample, w.is_float,
                "PITCH_SHIFT_ERROR");
  json_out::emit({{"type", "pitch-shift"}, {"success", true}, {"output", io.output}, {"semitones", semitones}});
  return 0;
}

}  // namespace qor::cmd
