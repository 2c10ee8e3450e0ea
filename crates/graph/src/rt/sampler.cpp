// Sampler voices and the sampler op: note events on the op's clock start
// voices on the zones that hold the note; voices sustain, then release over
// at most 100 frames. Realtime: nothing allocates; voices are fixed slots.

#include <algorithm>
#include <cmath>

#include "ops.hpp"

namespace qor_graph::dsp {

namespace {

/// One resampler step of a voice (the clip reader's step without priming).
template <class Next>
inline float smp_step(ChannelResampler& r, Next&& next, double ratio) noexcept {
  while (r.phase >= 1.0) {
    r.ring[r.oldest] = next();
    r.oldest = r.oldest == 4 ? 0 : r.oldest + 1;
    r.phase -= 1.0;
  }
  const float f = static_cast<float>(r.phase);
  const auto at = [&](std::uint32_t k) {
    const std::uint32_t i = r.oldest + k;
    return r.ring[i >= 5 ? i - 5 : i];
  };
  const float fp2 = f + 2.0f, fp1 = f + 1.0f, fm1 = f - 1.0f, fm2 = f - 2.0f;
  const float v = at(0) * (fp1 * f * fm1 * fm2) / 24.0f - at(1) * (fp2 * f * fm1 * fm2) / 6.0f +
                  at(2) * (fp2 * fp1 * fm1 * fm2) / 4.0f - at(3) * (fp2 * fp1 * f * fm2) / 6.0f +
                  at(4) * (fp2 * fp1 * f * fm1) / 24.0f;
  r.phase += ratio;
  return v;
}

}  // namespace

void Voice::add_next_block(const desc::SampleBuffer& s, float* left, float* right, std::size_t i,
                           std::size_t n) noexcept {
  if (finished || s.data == nullptr) return;
  if (position < 0) {
    const std::size_t w = std::min<std::size_t>(n, static_cast<std::size_t>(-static_cast<std::int64_t>(position)));
    i += w;
    n -= w;
    position += static_cast<std::int32_t>(w);
  }
  if (n == 0) return;
  const std::uint64_t frames = s.len();
  const std::span<const float> src[2] = {s.data->channel(0), s.data->channel(1)};
  float* outs[2] = {left, right};
  const float gains[2] = {gain_l, gain_r};
  // The k-th frame pushed from `from`: silence outside the sample, the
  // de-click window over an abrupt start.
  const auto frame = [&](std::size_t c, std::int64_t at) noexcept -> float {
    if (at < 0 || static_cast<std::uint64_t>(at) >= frames || static_cast<std::uint64_t>(at) >= src[c].size())
      return 0.0f;
    float v = src[c][static_cast<std::size_t>(at)];
    if (s.hot_start && at < static_cast<std::int64_t>(desc::kFadeInFrames)) v *= s.fade_in[static_cast<std::size_t>(at)];
    return v;
  };
  const std::size_t sustain = std::min<std::size_t>(frames_left > 0 ? static_cast<std::size_t>(frames_left) : 0, n);
  std::int64_t pushed = 0;
  for (std::size_t c = 0; c < 2; ++c) {
    std::int64_t k = 0;
    auto next = [&]() noexcept { return frame(c, position + k++); };
    for (std::size_t j = 0; j < sustain; ++j) outs[c][i + j] += gains[c] * smp_step(ch[c], next, ratio);
    pushed = k;
  }
  position += static_cast<std::int32_t>(pushed);
  const bool all_sustain = frames_left >= 0 && static_cast<std::size_t>(frames_left) >= n;
  frames_left -= static_cast<std::int32_t>(sustain);
  if (all_sustain || release <= 0.0f) return;
  const std::size_t r = n - sustain;
  // The level falls by 0.01 a frame however the blocks cut the release, so a
  // release from full level lasts 100 frames even across a block's end.
  const auto to_silence = static_cast<std::size_t>(std::max(std::ceil(release * 100.0f - 1e-3f), 1.0f));
  const std::size_t m = std::min({r, std::size_t{100}, to_silence});
  const double c_exact = ratio * static_cast<double>(m + 2);
  const std::int64_t c = std::isfinite(c_exact) ? static_cast<std::int64_t>(std::nearbyint(c_exact)) : 0;
  const float target = m < to_silence ? std::max(release - 0.01f * static_cast<float>(m), 0.0f) : 0.0f;
  const float step = (target - release) / static_cast<float>(std::max<std::int64_t>(c, 1));
  const bool past_end = static_cast<std::int64_t>(position) + c + 2 >= static_cast<std::int64_t>(frames) + 32;
  for (std::size_t ci = 0; ci < 2; ++ci) {
    std::int64_t k = 0;
    auto next = [&]() noexcept {
      const std::int64_t at = k++;
      if (past_end) return 0.0f;
      const float level = at < c ? release + step * static_cast<float>(at) : target;
      return frame(ci, position + at) * level;
    };
    for (std::size_t j = 0; j < m; ++j) outs[ci][i + sustain + j] += gains[ci] * smp_step(ch[ci], next, ratio);
    pushed = k;
  }
  position += static_cast<std::int32_t>(pushed);
  release = target;
  if (release <= 0.0f) finished = true;
}

void Voice::release_at(std::uint32_t e) noexcept {
  // A voice started earlier in this run still waits its start delay; its
  // sustain counts from its start, not from the run's first frame.
  const std::int64_t wait = position < 0 ? -static_cast<std::int64_t>(position) : 0;
  const std::int64_t at = std::max<std::int64_t>(std::min<std::int64_t>(e, 1 << 30) - wait, 8);
  frames_left = static_cast<std::int32_t>(std::min<std::int64_t>(frames_left, at));
}

void SamplerState::release_all(std::uint32_t a) noexcept {
  for (std::uint32_t v = 0; v < count; ++v)
    if (!voices[v].plays_out) voices[v].release_at(a);
}

void SamplerState::note(std::span<const desc::Sound> zones, std::uint8_t note, std::uint8_t vel, std::uint32_t e,
                        double rate) noexcept {
  for (std::uint32_t v = 0; v < count; ++v) {
    Voice& x = voices[v];
    if (x.note != note) continue;
    // A new note-on shortens every voice of the note; a note-off spares those that play out.
    if (vel > 0 || !x.plays_out) x.release_at(e);
  }
  if (vel == 0) return;
  for (const desc::Sound& z : zones) {
    if (note < z.min_key || note > z.max_key) continue;
    if (count >= kVoices) return;
    if (!z.sample || !z.sample->data) continue;
    Voice& x = voices[count];
    const double ratio = (static_cast<double>(z.sample->sample_rate) / rate) * std::pow(2.0, (note - 69) / 12.0) /
                         std::pow(2.0, (static_cast<int>(z.root_key) - 69) / 12.0);
    const double db = static_cast<double>(z.gain_db) - 20.0 * (1.0 - static_cast<double>(vel) / 127.0);
    const double g = db > -100.0 ? std::pow(10.0, (20.0 * std::log(std::exp((db - 6.0) / 20.0)) + 6.0) / 20.0) : 0.0;
    x = Voice{};
    x.ratio = ratio;
    x.gain_l = static_cast<float>(g * (1.0 - static_cast<double>(z.pan)));
    x.gain_r = static_cast<float>(g * (1.0 + static_cast<double>(z.pan)));
    x.position = -static_cast<std::int32_t>(std::min<std::uint32_t>(e, 1u << 30));
    const double len = ratio > 0.0 ? std::floor(static_cast<double>(z.sample->len()) / ratio) + 1.0 : 0.0;
    x.frames_left = static_cast<std::int32_t>(std::min(len, 2147483647.0));
    x.plays_out = z.open_ended;
    x.note = note;
    x.sample = z.sample->id;
    ++count;
  }
}

}  // namespace qor_graph::dsp

namespace qor_graph::rt::ops {

namespace st = schedule::state;

void sampler(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
             std::span<const std::uint32_t> in, std::size_t n) noexcept {
  if (!B.has(op.out)) return;
  sum_inputs(B, in, op.out, n);
  auto* sm = cell ? std::get_if<st::Sampler>(&cell->kind) : nullptr;
  if (sm == nullptr) return;
  const schedule::Schedule& s = *cx.schedule;
  dsp::SamplerState& play = sm->play;
  const RunClock& k = cx.clocks[clock_select(op.clock)];
  const double rate = s.sample_rate > 0 ? s.sample_rate : cx.sample_rate;

  // 1. A change of clock, a stop or a jump releases the voices.
  bool released = false;
  bool changed_select = false;
  if (op.clock != sm->clock_select) {
    if (sm->clock_select != 255) {
      play.release_all(0);
      released = true;
      changed_select = true;
    }
    sm->clock_select = op.clock;
  } else if (k.just_stopped || (k.jumped && k.running)) {
    play.release_all(0);
    released = true;
  }
  // 2. The loop the last run saw.
  const bool has_loop = k.loop_start != 0 && k.loop_start < k.loop_end;
  if (released || !k.running || has_loop != sm->has_loop || k.loop_start != sm->loop_start ||
      k.loop_end != sm->loop_end)
    sm->wrap_pending = false;
  sm->has_loop = has_loop;
  sm->loop_start = k.loop_start;
  sm->loop_end = k.loop_end;

  // 3. Events: a stopped clock takes none.
  std::span<const desc::NoteEvent> events;
  if (op.arg_b < s.notes.size() && s.notes[op.arg_b]) events = *s.notes[op.arg_b];
  const schedule::NodeChase* chase = op.arg_b < s.chases.size() ? &s.chases[op.arg_b] : nullptr;
  std::span<const desc::Sound> zones;
  if (op.arg_a < s.sounds.size() && s.sounds[op.arg_a]) zones = *s.sounds[op.arg_a];
  auto apply = [&](const desc::NoteEvent& ev, std::size_t at) noexcept {
    const bool on = ev.velocity > 0 && ev.on;
    play.note(zones, ev.note, on ? ev.velocity : 0, static_cast<std::uint32_t>(at), rate);
  };
  // A start, a jump or a change of clock chases the notes already held, by query.
  const bool query_wanted = chase != nullptr && chase->index && (k.started || k.jumped || changed_select);
  struct Chased {
    dsp::SamplerState* play;
    std::span<const desc::Sound> zones;
    std::uint32_t at;
    double rate;
  };
  const auto query_window = static_cast<FrameCount>(std::isfinite(rate) && rate > 0 ? std::floor(rate * 0.0001) : 4.0);
  auto apply_range = [&](std::uint64_t from, std::uint64_t to, std::uint64_t x, std::size_t o) noexcept {
    auto it = std::lower_bound(events.begin(), events.end(), from,
                               [](const desc::NoteEvent& e, std::uint64_t f) { return e.frame < f; });
    for (; it != events.end() && it->frame < to; ++it) apply(*it, o + static_cast<std::size_t>(it->frame - x));
  };

  // New events under a sounding voice (a note removed, shortened or moved
  // while it plays) would leave it without its note-off: a voice whose note
  // the new events do not hold at this position is released.
  const void* list = op.arg_b < s.notes.size() ? s.notes[op.arg_b].get() : nullptr;
  if (list != sm->events && sm->events != nullptr && k.running) {
    struct Held {
      std::array<bool, 128> note{};
    } held;
    if (chase != nullptr && chase->index)
      chase->index->sounding(k.position, 0, &held, [](void* p, std::uint8_t note, std::uint8_t) noexcept {
        static_cast<Held*>(p)->note[note & 0x7f] = true;
      });
    for (std::uint32_t v = 0; v < play.count; ++v) {
      dsp::Voice& vc = play.voices[v];
      if (!vc.plays_out && !held.note[vc.note & 0x7f]) vc.release_at(0);
    }
  }
  sm->events = list;

  // 4. The run in pieces of the clock's timeline, split at the loop end.
  if (k.running) {
    const Loop& loop = k.loop;
    std::uint64_t x = k.position;
    std::size_t o = 0;
    int chased = 0;
    const auto window_frames = static_cast<std::uint64_t>(
        std::isfinite(rate) && rate > 0 ? std::nearbyint(rate * 0.0001) : std::nearbyint(4.8));
    while (o < n) {
      std::size_t kf = n - o;
      if (loop.active() && x < loop.end) kf = static_cast<std::size_t>(std::min<std::uint64_t>(kf, loop.end - x));
      const bool wrap = loop.active() && (o > 0 || sm->wrap_pending);
      sm->wrap_pending = false;
      if (wrap && chase != nullptr)
        for (std::uint8_t note : chase->releases)
          for (std::uint32_t v = 0; v < play.count; ++v) {
            dsp::Voice& vc = play.voices[v];
            if (vc.note == note && !vc.plays_out) vc.release_at(static_cast<std::uint32_t>(o));
          }
      // The run's first piece chases by query after a start or a jump; a
      // wrap replays the notes that sound at the loop start.
      bool query = o == 0 && query_wanted;
      bool replay = !query && wrap && chase != nullptr && !chase->at_start.empty();
      if ((query || replay) && ++chased > 2) {
        query = replay = false;
        ++sm->late_chases;
        if (cx.counters) cx.counters->late_chases.bump();
      }
      const std::uint64_t w = query || replay ? std::min<std::uint64_t>(kf - 1, window_frames) : kf;
      apply_range(x, x + w, x, o);
      if (replay)
        for (const auto& [note, vel] : chase->at_start) apply({x + w, note, vel, true}, o + static_cast<std::size_t>(w));
      if (query) {
        Chased c{&play, zones, static_cast<std::uint32_t>(o + w), rate};
        chase->index->sounding(x, query_window, &c, [](void* p, std::uint8_t note, std::uint8_t vel) noexcept {
          auto* q = static_cast<Chased*>(p);
          q->play->note(q->zones, note, vel, q->at, q->rate);
        });
      }
      apply_range(x + w, x + kf, x, o);
      sm->wrap_pending = loop.active() && x + kf == loop.end;
      o += kf;
      x = loop.active() && x + kf == loop.end ? loop.start : x + kf;
    }
  }

  // 5. Render, last voice first; finished voices and voices whose sample left the plan go.
  float* l = B.left(op.out);
  float* r = B.right(op.out);
  for (std::uint32_t v = play.count; v-- > 0;) {
    dsp::Voice& vc = play.voices[v];
    auto it = std::lower_bound(s.samples.begin(), s.samples.end(), vc.sample,
                               [](const desc::SampleRef& a, std::uint64_t id) { return a->id < id; });
    const bool listed = it != s.samples.end() && (*it)->id == vc.sample;
    if (listed) vc.add_next_block(**it, l, r, 0, n);
    if (!listed || vc.finished) {
      for (std::uint32_t j = v; j + 1 < play.count; ++j) play.voices[j] = play.voices[j + 1];
      --play.count;
    }
  }
}

}  // namespace qor_graph::rt::ops
