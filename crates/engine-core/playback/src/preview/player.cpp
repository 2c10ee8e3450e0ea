// The preview player and the test tone: one player node of the graph, fed
// with a decoded file or a generated tone and steered by parameters.
#include "qor_engine_core/playback/preview.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/playback/play_glue.hpp"

namespace qor_engine_core::preview {

using control::Cx;
using control::Result;
using control::Session;
using playback::PlayDesk;
using qor_json::Object;
using qor_json::Value;

// Applies a transport verb by editing the shared preview state and then sending it with
// preview_send. The command count goes up with each change of playing state, and the reset count
// goes up as well when playback must return to the beginning.
Result verb(Session&, PlayDesk& d, Verb verb) {
  if (!d.owner) return std::unexpected(facade::internal("Preview player not available"));
  auto& play = *d.owner;
  auto& pv = play.preview();
  // Read before the state is edited, because Stop stores this position in paused_at.
  const auto [pos, now_playing] = play.preview_now();
  (void)now_playing;
  if (verb == Verb::Play) {
    // Without a loaded file Play changes no state and asks for no device, yet the current state is
    // still sent and the call succeeds.
    if (pv.file) {
      pv.playing = true;
      ++pv.command;
      pv.paused_at.reset();
    }
    play.preview_send();
    if (pv.file) play.want_device();
  } else if (verb == Verb::Stop) {
    pv.playing = false;
    ++pv.command;
    pv.paused_at = pos;
    play.preview_send();
  } else {
    // Unlike Stop, this forgets the paused position and raises reset.
    pv.playing = false;
    ++pv.command;
    ++pv.reset;
    pv.paused_at.reset();
    play.preview_send();
  }
  return facade::success(true);
}

Result get_state(Session&, PlayDesk& d) {
  if (!d.owner) return Value(Object{{"available", Value(false)}});
  const auto& pv = d.owner->preview();
  const auto [pos, playing] = d.owner->preview_now();
  const std::uint64_t frames = pv.file ? pv.file->len() : 0;
  // With no file loaded the rate falls back to 44100 while frames and position are 0, so the
  // seconds come out as 0.
  const double rate = pv.file ? pv.file->sample_rate : 44100.0;
  const std::uint64_t channels = pv.file ? pv.file->data->channels() : 0;
  // The reported position is held to the file's length: in a file of 88200 frames at 44100 Hz, a
  // position of 90000 is told as 88200, or 2.0 seconds.
  const std::uint64_t at = pv.file ? std::min(pos, frames) : 0;
  // The tempo, bar, beat and output channel fields are constants, not read from the file; 4 bars
  // of 4 beats give the 16 beats until the loop end.
  return Value(Object{
      {"available", Value(true)},
      {"isPlaying", Value(playing && pv.file != nullptr)},
      {"hasAudioLoaded", Value(pv.file != nullptr)},
      {"loadedFilePath", Value(pv.path)},
      {"playPositionSamples", Value(at)},
      {"playPositionSeconds", Value(rate > 0 ? static_cast<double>(at) / rate : 0.0)},
      {"durationSamples", Value(frames)},
      {"durationSeconds", Value(rate > 0 ? static_cast<double>(frames) / rate : 0.0)},
      {"sampleRate", Value(rate)},
      {"numChannels", Value(channels)},
      {"bpm", Value(120.0)},
      {"barCount", Value(std::uint64_t{4})},
      {"beatsPerBar", Value(std::uint64_t{4})},
      {"timeSigNumerator", Value(std::uint64_t{4})},
      {"timeSigDenominator", Value(std::uint64_t{4})},
      {"currentBar", Value(std::uint64_t{1})},
      {"currentBeat", Value(std::uint64_t{1})},
      {"beatsUntilLoopEnd", Value(16.0)},
      {"musicalLoopSamples", Value(std::uint64_t{0})},
      {"hasQueuedLoop", Value(false)},
      {"outputLeftChannel", Value(std::uint64_t{0})},
      {"outputRightChannel", Value(std::uint64_t{1})},
  });
}

// An FNV-1a style hash over the bit patterns of the three numbers, so the same tone at the same
// rate gets the same buffer id. Bytes are taken by shifting, lowest first, which makes the id
// independent of the machine's byte order.
std::uint64_t tone_id(double frequency, double level, double rate) {
  std::uint64_t h = 0xCBF29CE484222325ull ^ 0x7E577E57ull;
  for (double v : {frequency, level, rate}) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) {
      h ^= (bits >> (8 * i)) & 0xff;
      h *= 0x100000001B3ull;
    }
  }
  return h;
}

// Builds 30 seconds of sine as a sample buffer and puts it in the preview player in place of any
// loaded file. Parameters and the owner are checked before the hand-back is requested, so a bad
// call disturbs nothing that is playing.
Result test_tone(Session& s, PlayDesk& d, Cx& cx, std::string_view method, const Value& params) {
  auto frequency = facade::p_f64(params, "frequency", 440.0);
  if (!frequency) return std::unexpected(frequency.error());
  auto level = facade::p_f64(params, "level", 0.5);
  if (!level) return std::unexpected(level.error());
  if (!std::isfinite(*frequency) || !std::isfinite(*level))
    return std::unexpected(facade::internal("Failed to load ToneGenerator plugin"));
  if (!d.owner) return std::unexpected(facade::internal("Failed to start playback"));
  // The tone plays on the transport: playback comes back from the arrangement
  // once its params are known good, and a hand-back starts clock 0 itself
  // when it completes.
  bool owed = false;
  // owed is true when the hand-back will start clock 0 on completion; the play call further down
  // is then skipped.
  if (s.proj) {
    auto handed = d.hooks.begin_composition(cx, method, {0});
    if (!handed) return std::unexpected(handed.error());
    owed = handed->second;
  }
  auto& play = *d.owner;
  const double rate = play.rate_hz();
  // At 48000 Hz this is 1440000 frames, and 440 Hz advances the phase by about 0.00917 of a cycle
  // per frame.
  const auto frames = static_cast<std::uint64_t>(rate * 30.0);
  const double step = *frequency / rate;
  std::vector<float> samples(frames);
  double phase = 0.0;
  for (std::uint64_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<float>(*level * std::sin(2.0 * M_PI * phase));
    // Keeping the fraction of a cycle holds the phase between 0 and 1, so the sine's argument
    // stays small and does not lose precision as the tone goes on.
    phase = (phase + step) - std::floor(phase + step);
  }
  auto buf = qor_graph::desc::SampleBuffer::make(tone_id(*frequency, *level, rate), {samples, samples}, rate);
  auto& pv = play.preview();
  // The old path is cleared with the old file, reset makes the tone start from its beginning, and
  // the tone flag is what lets stop_tone act on it.
  pv.file = std::move(buf);
  pv.path.clear();
  ++pv.command;
  ++pv.reset;
  pv.playing = true;
  pv.tone = true;
  // The buffer itself has changed, so the graph is recompiled here, where the other verbs just
  // send parameters.
  control::play_recompile(s, d);
  play.want_device();
  if (s.proj) {
    if (!owed) play.play();
    control::arm_advancing(s, d, 0);
  }
  return Value(Object{{"success", Value(true)},
                      {"trackId", Value("preview")},
                      {"frequency", Value(*frequency)},
                      {"level", Value(*level)},
                      {"message", Value("ToneGenerator loaded and playing")}});
}

// Does nothing unless a test tone was loaded, so a previewed file keeps playing. The tone's buffer
// stays loaded, and get_state goes on reporting audio.
void stop_tone(Session&, PlayDesk& d) {
  if (!d.owner || !d.owner->preview().tone) return;
  auto& pv = d.owner->preview();
  pv.playing = false;
  ++pv.command;
  ++pv.reset;
  d.owner->preview_send();
}

}  // namespace qor_engine_core::preview

namespace qor_engine_core::control {

Result preview_state(Session& s, playback::PlayDesk& d, Cx&, Call&) { return preview::get_state(s, d); }

// Playback is handed back before the preview starts; if that fails, the error is returned and the
// preview state is untouched. The stop methods need no such step.
Result preview_play(Session& s, playback::PlayDesk& d, Cx& cx, Call& c) {
  if (auto handed = d.hooks.begin_composition(cx, c.method, {}); !handed) return std::unexpected(handed.error());
  return preview::verb(s, d, preview::Verb::Play);
}

Result preview_stop(Session& s, playback::PlayDesk& d, Cx&, Call&) { return preview::verb(s, d, preview::Verb::Stop); }
Result preview_stop_and_reset(Session& s, playback::PlayDesk& d, Cx&, Call&) {
  return preview::verb(s, d, preview::Verb::StopAndReset);
}
Result tone_method(Session& s, playback::PlayDesk& d, Cx& cx, Call& c) {
  return preview::test_tone(s, d, cx, c.method, c.params);
}

}  // namespace qor_engine_core::control
