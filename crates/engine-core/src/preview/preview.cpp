// File preview and the test tone.
#include "preview/preview.hpp"

#include <cmath>
#include <cstring>
#include <fstream>

#include "arr_play/arr_play.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_package/hash.hpp"
#include "scene_render/renders.hpp"
#include "surface/perf_deck.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::preview {

using control::Engine;
using control::Result;
using qor_json::Object;
using qor_json::Value;

namespace {

/// The completion of one load: the preview's own answer, or the performance deck's.
void finish(Engine& e, control::Cx& cx, control::PreviewWait& w, std::expected<qor_graph::desc::SampleRef, Value> got) {
  if (w.perf) return perf_deck::loaded(e, cx, std::move(w), std::move(got));
  if (!got) return cx.answer(std::move(w.reply), std::move(got.error()));
  auto& pv = e.playback.owner->preview();
  const bool playing = e.playback.owner->preview_now().second;
  const auto buf = *got;
  pv.file = buf;
  pv.path = w.path;
  pv.tone = false;
  ++pv.command;
  ++pv.reset;
  pv.playing = playing;
  control::play_recompile(e, e.playback);
  const double rate = buf->sample_rate > 0 ? buf->sample_rate : 1.0;
  cx.answer(std::move(w.reply), Value(Object{{"success", Value(true)},
                                             {"durationSeconds", Value(static_cast<double>(buf->len()) / rate)},
                                             {"filePath", Value(w.path)}}));
}

}  // namespace

Value load_failure(std::string code, std::string message) {
  return Value(Object{{"success", Value(false)}, {"errorCode", Value(std::move(code))}, {"errorMessage", Value(std::move(message))}});
}

void start_load(Engine& e, std::string path, control::Reply reply, std::optional<control::PerfLoad> perf) {
  // Loads and scene renders share one job counter.
  const std::uint64_t token = ++e.render.renders.jobs;
  e.preview_waits.push_back(control::PreviewWait{token, path, std::nullopt, std::move(reply), std::move(perf)});
  render::send_load(e, bounce::LoadJob{std::move(path), token});
}

void load_result(Engine& e, control::Cx& cx, std::uint64_t number,
                 std::expected<bounce::Loaded, bounce::LoadFail> result) {
  if (result) return read_done(e, cx, Read{number, std::move(result->path), result->digest});
  auto it =
      std::find_if(e.preview_waits.begin(), e.preview_waits.end(), [&](const auto& w) { return w.token == number; });
  if (it == e.preview_waits.end()) return;
  auto w = std::move(*it);
  e.preview_waits.erase(it);
  finish(e, cx, w, std::unexpected(result.error().reply()));
}

Result load_file(Engine& e, control::Cx&, control::Call& c) {
  auto path = facade::p_str(c.params, "filePath", "");
  if (!path) return std::unexpected(path.error());
  if (path->empty()) return std::unexpected(qor_wire::codes::RpcError::typed("INVALID_PARAMS", "filePath is required"));
  if (auto refused = facade::not_absolute(*path)) return std::unexpected(std::move(*refused));
  if (!e.playback.owner)
    return Value(Object{{"success", Value(false)}, {"errorMessage", Value("Preview player not available")}});
  if (!c.reply) return Value();
  start_load(e, *path, std::move(*c.reply), std::nullopt);
  c.reply.reset();
  return Value();
}

void read_done(Engine& e, control::Cx& cx, Read r) {
  auto it = std::find_if(e.preview_waits.begin(), e.preview_waits.end(), [&](const auto& w) { return w.token == r.token; });
  if (it == e.preview_waits.end()) return;
  if (!r.hash) {
    auto w = std::move(*it);
    e.preview_waits.erase(it);
    finish(e, cx, w, std::unexpected(load_failure("FILE_UNREADABLE", r.hash.error())));
    return;
  }
  if (!e.playback.owner || !e.playback.owner->player_acquire(*r.hash, r.path)) {
    auto w = std::move(*it);
    e.preview_waits.erase(it);
    finish(e, cx, w, std::unexpected(load_failure("LOAD_FAILED", "no audio store")));
    return;
  }
  it->hash = *r.hash;
  pump(e, cx);
}

void pump(Engine& e, control::Cx& cx) {
  if (!e.playback.owner) return;
  std::vector<qor_audio::store::Hash> pending;
  for (auto it = e.preview_waits.begin(); it != e.preview_waits.end();) {
    if (!it->hash) {
      ++it;
      continue;
    }
    auto got = e.playback.owner->player_buffer(*it->hash);
    if (!got) {
      pending.push_back(*it->hash);
      ++it;
      continue;
    }
    auto w = std::move(*it);
    it = e.preview_waits.erase(it);
    if (!*got) finish(e, cx, w, std::unexpected(load_failure("LOAD_FAILED", got->error())));
    else finish(e, cx, w, **got);
    if (!e.playback.owner) return;
  }
  e.playback.owner->reconcile_player_files(pending);
}

Result verb(Engine& e, Verb verb) {
  if (!e.playback.owner) return std::unexpected(facade::internal("Preview player not available"));
  auto& play = *e.playback.owner;
  auto& pv = play.preview();
  const auto [pos, now_playing] = play.preview_now();
  (void)now_playing;
  if (verb == Verb::Play) {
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
    pv.playing = false;
    ++pv.command;
    ++pv.reset;
    pv.paused_at.reset();
    play.preview_send();
  }
  return facade::success(true);
}

Result get_state(Engine& e) {
  if (!e.playback.owner) return Value(Object{{"available", Value(false)}});
  const auto& pv = e.playback.owner->preview();
  const auto [pos, playing] = e.playback.owner->preview_now();
  const std::uint64_t frames = pv.file ? pv.file->len() : 0;
  const double rate = pv.file ? pv.file->sample_rate : 44100.0;
  const std::uint64_t channels = pv.file ? pv.file->data->channels() : 0;
  const std::uint64_t at = pv.file ? std::min(pos, frames) : 0;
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

Result test_tone(Engine& e, control::Cx& cx, std::string_view method, const Value& params) {
  auto frequency = facade::p_f64(params, "frequency", 440.0);
  if (!frequency) return std::unexpected(frequency.error());
  auto level = facade::p_f64(params, "level", 0.5);
  if (!level) return std::unexpected(level.error());
  if (!std::isfinite(*frequency) || !std::isfinite(*level))
    return std::unexpected(facade::internal("Failed to load ToneGenerator plugin"));
  if (!e.playback.owner) return std::unexpected(facade::internal("Failed to start playback"));
  // The tone plays on the transport: playback comes back from the arrangement
  // once its params are known good, and a hand-back starts clock 0 itself
  // when it completes.
  bool owed = false;
  if (e.proj) {
    auto handed = arr_play::begin_composition(e, cx, method, {0});
    if (!handed) return std::unexpected(handed.error());
    owed = handed->second;
  }
  auto& play = *e.playback.owner;
  const double rate = play.rate_hz();
  const auto frames = static_cast<std::uint64_t>(rate * 30.0);
  const double step = *frequency / rate;
  std::vector<float> samples(frames);
  double phase = 0.0;
  for (std::uint64_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<float>(*level * std::sin(2.0 * M_PI * phase));
    phase = (phase + step) - std::floor(phase + step);
  }
  auto buf = qor_graph::desc::SampleBuffer::make(tone_id(*frequency, *level, rate), {samples, samples}, rate);
  auto& pv = play.preview();
  pv.file = std::move(buf);
  pv.path.clear();
  ++pv.command;
  ++pv.reset;
  pv.playing = true;
  pv.tone = true;
  control::play_recompile(e, e.playback);
  play.want_device();
  if (e.proj) {
    if (!owed) play.play();
    control::arm_advancing(e, e.playback, 0);
  }
  return Value(Object{{"success", Value(true)}, {"trackId", Value("preview")}, {"frequency", Value(*frequency)},
                      {"level", Value(*level)}, {"message", Value("ToneGenerator loaded and playing")}});
}

void stop_tone(Engine& e) {
  if (!e.playback.owner || !e.playback.owner->preview().tone) return;
  auto& pv = e.playback.owner->preview();
  pv.playing = false;
  ++pv.command;
  ++pv.reset;
  e.playback.owner->preview_send();
}

}  // namespace qor_engine_core::preview

namespace qor_engine_core::control {

Result preview_load(Engine& e, Cx& cx, Call& c) { return preview::load_file(e, cx, c); }
Result preview_state(Engine& e, Cx&, Call&) { return preview::get_state(e); }

Result preview_play(Engine& e, Cx& cx, Call& c) {
  if (auto handed = arr_play::begin_composition(e, cx, c.method, {}); !handed) return std::unexpected(handed.error());
  return preview::verb(e, preview::Verb::Play);
}

Result preview_stop(Engine& e, Cx&, Call&) { return preview::verb(e, preview::Verb::Stop); }
Result preview_stop_and_reset(Engine& e, Cx&, Call&) { return preview::verb(e, preview::Verb::StopAndReset); }
Result tone_method(Engine& e, Cx& cx, Call& c) { return preview::test_tone(e, cx, c.method, c.params); }

}  // namespace qor_engine_core::control
