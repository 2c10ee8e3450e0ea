// The ops that follow a clock's timeline: the fader with its timed commands
// and lanes, and the clip player with its drains. Realtime: nothing
// allocates; a missing or foreign state leaves the op's sum or silence.

#include <algorithm>
#include <bit>
#include <cmath>

#include "ops.hpp"
#include "qor_ffi/stream_defaults.hpp"

namespace qor_graph::rt::ops {

namespace st = schedule::state;

float rise(std::uint64_t p, std::uint32_t len) noexcept {
  if (len == 0 || p >= len) return 1.0f;
  return 0.5f - 0.5f * std::cos(kPi * static_cast<float>(p) / static_cast<float>(len));
}

// ---- fader -------------------------------------------------------------------------

std::array<float, 2> fader_gains(double v, double offset, double pan, std::uint8_t law) noexcept {
  const double p = v > -99.99999618530273 ? std::exp((v - 6.0) / 20.0) : 0.0;
  const double x = std::min(p, 1.0) + offset;
  const double a = x > 0.0 ? std::pow(10.0, (20.0 * std::log(x) + 6.0) / 20.0) : 0.0;
  const float amp = static_cast<float>(a);
  float q = static_cast<float>(pan);
  q = std::isnan(q) ? 0.0f : std::clamp(q, -1.0f, 1.0f);
  if (law == 0 || law > 4) return {amp * (1.0f - q), amp * (1.0f + q)};
  static constexpr float kExp[5] = {1.0f, 0.8333333f, 1.0f, 1.5f, 2.0f};
  const float y = (1.0f + q) / 2.0f;
  const float half_pi = kPi / 2.0f;
  return {amp * std::pow(std::sin((1.0f - y) * half_pi), kExp[law]), amp * std::pow(std::sin(y * half_pi), kExp[law])};
}

namespace {

/// The VCA offset of a fader: the sum of each VCA's position above 0 dB's; a
/// VCA below −96 dB mutes the fader.
double tl_vca_offset(const RunContext& cx, const schedule::Node& op) noexcept {
  const auto& s = *cx.schedule;
  if (op.arg_c == kNone || op.arg_c >= op.arg_d || cx.payload == nullptr) return 0.0;
  const std::uint32_t end = std::min<std::uint32_t>(op.arg_d, static_cast<std::uint32_t>(s.vcas.size()));
  const float* table = cx.payload->vca.data();
  const std::size_t size = cx.payload->vca.size();
  double sum = 0.0;
  for (std::uint32_t i = op.arg_c; i < end; ++i) {
    const std::uint32_t k = s.vcas[i];
    if (k >= size) continue;
    const double w = table[k];
    if (w < -96.0) return -0.7408182206817179;
    sum += std::exp((w - 6.0) / 20.0) - 0.7408182206817179;
  }
  return sum;
}

/// The fader's lane control step: 128 frames per 44.1 kHz multiple, at least 128.
std::uint64_t tl_control_step(double rate) noexcept {
  const double m = std::nearbyint(rate / 44100.0);
  if (!(m > 1.0) || !std::isfinite(m)) return 128;
  return static_cast<std::uint64_t>(128.0 * m);
}

}  // namespace

void fader(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
           std::span<const std::uint32_t> in, std::size_t n) noexcept {
  if (!B.has(op.out)) return;
  auto* f = cell ? std::get_if<st::Fader>(&cell->kind) : nullptr;
  float* l = B.left(op.out);
  float* r = B.right(op.out);
  // One input is read where it lies: the pieces below cover every frame and
  // write the op's buffer as they go.
  const float* src_l = f != nullptr ? single_source(B, in, op.out, false) : nullptr;
  const float* src_r = f != nullptr ? single_source(B, in, op.out, true) : nullptr;
  if (src_l == nullptr) {
    sum_inputs(B, in, op.out, n);
    src_l = l;
    src_r = r;
  }
  if (f == nullptr) return;
  const schedule::Schedule& s = *cx.schedule;
  const double offset = tl_vca_offset(cx, op);
  const lane::FaderLanes* lanes =
      op.arg_e != kNone && op.arg_e < s.fader_lanes.size() ? s.fader_lanes[op.arg_e].get() : nullptr;
  auto piece = [&](std::size_t from, std::size_t to, double vol, double pan) noexcept {
    if (to <= from) return;
    // The law is a function of its inputs alone: the same bits, the same gains.
    st::Fader::Law& w = f->law;
    const std::uint64_t v = std::bit_cast<std::uint64_t>(vol), o = std::bit_cast<std::uint64_t>(offset),
                        q = std::bit_cast<std::uint64_t>(pan);
    if (!w.valid || w.volume != v || w.offset != o || w.pan != q || w.law != op.small)
      w = {true, op.small, v, o, q, fader_gains(vol, offset, pan, op.small)};
    const auto g = w.gains;
    f->gains.process_from(src_l + from, src_r + from, {l + from, to - from}, {r + from, to - from}, g[0], g[1]);
  };
  double vol = param(cx, op.arg_a), pan = param(cx, op.arg_b);
  if (lanes == nullptr) {
    // Timed commands cut the run; at a command's frame its value holds for the rest.
    const std::uint64_t plan = cx.payload->plan;
    std::size_t from = 0;
    for (const ParamCommand& c : cx.timed) {
      if (c.plan != plan || (c.slot != op.arg_a && c.slot != op.arg_b)) continue;
      if (c.at >= cx.offset + n) break;
      const std::size_t at = c.at > cx.offset ? static_cast<std::size_t>(c.at - cx.offset) : 0;
      piece(from, at, vol, pan);
      from = std::max(from, at);
      (c.slot == op.arg_a ? vol : pan) = c.value;
    }
    piece(from, n, vol, pan);
    return;
  }
  const double rate = cx.sample_rate > 0 ? cx.sample_rate : qor_ffi::stream::kDefaultRate;
  const RunClock& k = cx.clocks[clock_select(op.clock)];
  const std::uint32_t lag = op.arg_f;
  double t0;
  bool moving = true;
  if (lanes->time == lane::LaneTime::Clock) {
    t0 = static_cast<double>(
        lagged(static_cast<std::int64_t>(k.position), lag, k.loops > 0, k.loop_start, k.loop_end));
    moving = k.running;
  } else {
    t0 = static_cast<double>(static_cast<std::int64_t>(cx.base + cx.offset) - static_cast<std::int64_t>(lag));
  }
  const std::uint64_t step = tl_control_step(rate);
  for (std::size_t j = 0; j < n; j += step) {
    const double t = (t0 + (moving ? static_cast<double>(j) : 0.0)) / rate;
    const double v = lanes->volume ? lanes->volume->model_at(t) : vol;
    const double p = lanes->pan ? lanes->pan->model_at(t) : pan;
    piece(j, std::min<std::size_t>(j + step, n), v, p);
  }
}

// ---- clip ----------------------------------------------------------------------------

}  // namespace qor_graph::rt::ops

namespace qor_graph::schedule::state {

std::size_t Clip::start_drain() noexcept {
  std::size_t slot = 0;
  if (drains[0].active && (!drains[1].active || drains[1].left < drains[0].left)) slot = 1;
  ClipDrain& d = drains[slot];
  d.read = main;
  d.frame = next_frame;
  d.left = fade > 0 ? static_cast<std::uint32_t>(fade) : 0;
  d.active = d.left > 0;
  fade = 0;
  active = false;
  return slot;
}

std::uint64_t Clip::sync(std::uint64_t epoch, std::uint64_t position) noexcept {
  if (sync_epoch && *sync_epoch >= epoch) return 0;
  const std::uint64_t advance = sync_epoch ? epoch - *sync_epoch : 0;
  sync_epoch = epoch;
  synced.reset(position);
  owed = 0;
  // The reader follows the epoch: frames of an older one are not played.
  if (reader && (reader->tag() & 0xffffu) != (epoch & 0xffffu))
    reader->relocate(static_cast<std::uint16_t>(epoch & 0xffffu));
  return advance;
}

}  // namespace qor_graph::schedule::state

namespace qor_graph::rt::ops {

namespace {

/// The clip's time base for one run.
struct TimeBase {
  std::uint64_t position = 0;
  Loop loop;
  bool running = true;
  std::uint64_t key = 0;
};

/// One run of a clip: what its voices read, fixed before they render.
struct ClipRun {
  RunContext& cx;
  st::Clip& c;
  const desc::SampleData* resident = nullptr;
  const desc::SampleData* head = nullptr;
  bool streamed = false;
  desc::StreamRead* stream = nullptr;
  desc::StreamMisses misses;
  TimeBase tb;
  std::uint64_t span_start = 0;
  /// The span's end, and the effective end: the span's, cut at the loop end.
  std::uint64_t span_end = 0;
  std::uint64_t end = 0;
  float gain = 1.0f;
  dsp::Region region;
  double ratio = 1.0;
  std::uint32_t fade_frames = 0;
  std::size_t quarter = 0;
  float* out_l = nullptr;
  float* out_r = nullptr;
  float* wl = nullptr;
  float* wr = nullptr;

  void render_main(dsp::ClipRead& rd, float* l, float* r, std::size_t m) noexcept {
    if (resident != nullptr) {
      rd.render(*resident, region, {l, m}, {r, m}, ratio, gain);
      return;
    }
    rd.render_headed(head, stream, c.gather, region, {l, m}, {r, m}, ratio, gain, misses);
    // While the head plays, the stream waits at the head's end: its ring
    // fills while the head lasts, instead of the stream seeking there only
    // when the head has run out and playing silence until it has followed.
    const std::uint64_t head_frames = head ? std::min<std::uint64_t>(region.length(), head->frames()) : 0;
    if (stream != nullptr && rd.position < head_frames && head_frames < region.length() &&
        stream->position() != region.start + head_frames)
      stream->seek(region.start + head_frames);
  }

  /// `past_loop`: the drain may play on past the loop end, to the span's end.
  void drain(bool past_loop = false) noexcept {
    const std::size_t at = c.start_drain();
    schedule::state::ClipDrain& d = c.drains[at];
    d.past_loop = past_loop;
    if (!streamed || !d.active) return;
    // A streamed drain gathers the frames of its fade now: the stream moves on with the main voice.
    const std::uint64_t need = std::min<std::uint64_t>(d.read.count_ahead(ratio, d.left), quarter);
    float* gl = c.drain_frames.data() + 2 * at * quarter;
    dsp::gather_headed(head, stream, region, d.read.position, {gl, need}, {gl + quarter, need}, misses);
    d.cursor = 0;
    d.gathered = need;
  }

  /// Position key: a reposition hands a voice that would not continue to a drain.
  void follow_position() noexcept {
    if (c.fade < 0) {
      c.fade = 0;
      c.key = tb.key;
      c.active = false;
    } else if (tb.key != c.key) {
      c.key = tb.key;
      if (c.active && c.next_frame != tb.position) drain();
    } else if (tb.running && c.active && c.next_frame != tb.position && c.next_frame < span_end &&
               !(tb.loop.active() && tb.position == tb.loop.start && c.next_frame == tb.loop.end)) {
      // The clock jumped without a seek: a plan whose loop ends before the
      // playhead wrapped it back into the loop. The voice that was sounding
      // drains as at a seek, on to its own end: the new loop's end may lie
      // behind it. A voice that reached its end, or the loop end of a plain
      // wrap, has nothing left to drain.
      drain(true);
    }
    if (!tb.running && c.fade != 0) {
      if (c.active && c.next_frame >= span_start && c.next_frame < end) {
        drain();
      } else {
        c.active = false;
        c.fade = 0;
      }
    }
  }

  /// Drains fade out over the frames they had faded in; answers the frames the longest wrote.
  std::size_t run_drains(std::size_t n, bool work_fits) noexcept {
    std::size_t drained = 0;
    for (std::size_t slot = 0; slot < 2; ++slot) {
      schedule::state::ClipDrain& d = c.drains[slot];
      if (!d.active) continue;
      const std::uint64_t bound = d.past_loop ? span_end : end;
      const std::uint64_t to_end = d.frame < bound ? bound - d.frame : 0;
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>({to_end, d.left, n}));
      if (k > 0 && work_fits) {
        std::fill(wl, wl + k, 0.0f);
        std::fill(wr, wr + k, 0.0f);
        if (resident != nullptr) {
          d.read.render(*resident, region, {wl, k}, {wr, k}, ratio, gain);
        } else {
          const float* gl = c.drain_frames.data() + 2 * slot * quarter;
          const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(d.gathered, quarter));
          d.read.render_buffered({gl, have}, {gl + quarter, have}, d.cursor, {wl, k}, {wr, k}, ratio, gain);
        }
        for (std::size_t i = 0; i < k; ++i) {
          const std::uint32_t left = d.left - static_cast<std::uint32_t>(i);
          const float g = left - 1 < fade_frames ? rise(left - 1, fade_frames) : 1.0f;
          out_l[i] += wl[i] * g;
          out_r[i] += wr[i] * g;
        }
      }
      d.left -= static_cast<std::uint32_t>(k);
      d.frame += k;
      drained = std::max(drained, k);
      if (d.left == 0 || d.frame >= bound || k == 0) d.active = false;
    }
    return drained;
  }

  /// The main voice, over the run's pieces split at the loop end.
  void run_main(std::size_t n, std::size_t drained) noexcept {
    std::uint64_t x = tb.position;
    std::size_t o = 0;
    while (o < n) {
      std::size_t k = n - o;
      if (tb.loop.active() && x < tb.loop.end) k = static_cast<std::size_t>(std::min<std::uint64_t>(k, tb.loop.end - x));
      // A piece at the loop start follows a wrap when the voice played up to
      // the loop end: inside this run, or in the run before when the wrap
      // falls on the run's first frame.
      const bool wrapped = tb.loop.active() && x == tb.loop.start;
      if (x >= end) {
        c.active = false;
      } else if (x + k > span_start) {
        std::uint64_t a = std::max(x, span_start);
        const std::uint64_t b = std::min<std::uint64_t>(x + k, end);
        const bool into_wrap = wrapped && c.active && c.next_frame == tb.loop.end;
        const bool continues = c.active && c.next_frame == a;
        bool play = true;
        if (a == span_start && !continues) {
          c.main.reset(0);
          c.fade = static_cast<std::int32_t>(fade_frames);
        } else if (into_wrap) {
          c.main.reset(static_cast<std::uint64_t>(std::floor(ratio * static_cast<double>(tb.loop.start - span_start))));
          c.fade = static_cast<std::int32_t>(fade_frames);
        } else if (!continues) {
          // A voice entering mid-span waits for the drains to finish.
          const std::uint64_t first_free = x + (drained > o ? drained - o : 0);
          a = std::max(a, first_free);
          play = a < b;
          if (play) {
            c.main.reset(static_cast<std::uint64_t>(std::floor(ratio * static_cast<double>(a - span_start))));
            c.fade = 0;
          }
        }
        if (play) play_piece(o + static_cast<std::size_t>(a - x), static_cast<std::size_t>(b - a), b, drained);
      }
      o += k;
      x = tb.loop.active() && x + k == tb.loop.end ? tb.loop.start : x + k;
    }
  }

  /// The main voice over `m` frames at `at`, up to clip frame `b`.
  void play_piece(std::size_t at, std::size_t m, std::uint64_t b, std::size_t drained) noexcept {
    if (c.fade >= static_cast<std::int32_t>(fade_frames) && drained <= at) {
      // At full level over frames no drain wrote: straight into the zeroed output.
      render_main(c.main, out_l + at, out_r + at, m);
      c.active = true;
      c.next_frame = b;
      return;
    }
    std::fill(wl, wl + m, 0.0f);
    std::fill(wr, wr + m, 0.0f);
    render_main(c.main, wl, wr, m);
    for (std::size_t i = 0; i < m; ++i) {
      float g = 1.0f;
      if (c.fade < static_cast<std::int32_t>(fade_frames)) g = rise(static_cast<std::uint64_t>(c.fade++), fade_frames);
      out_l[at + i] += wl[i] * g;
      out_r[at + i] += wr[i] * g;
    }
    c.active = true;
    c.next_frame = b;
  }

  /// The stream-synced voice over `m` frames into `l` and `r` (zeroed):
  /// resident data from its region, or the stream reader's next frames.
  void render_synced(float* l, float* r, std::size_t m) noexcept {
    dsp::ClipRead& rd = c.synced;
    if (resident != nullptr) {
      rd.render(*resident, region, {l, m}, {r, m}, ratio, gain);
      return;
    }
    const std::size_t half = c.gather.size() / 2;
    std::size_t done = 0;
    while (done < m) {
      // At most half the gather scratch of source frames a pass.
      std::size_t k = m - done;
      while (k > 1 && rd.count_ahead(ratio, k) > half) k /= 2;
      const auto need = static_cast<std::size_t>(std::min<std::uint64_t>(rd.count_ahead(ratio, k), half));
      float* gl = c.gather.data();
      float* gr = gl + half;
      std::fill(gl, gl + need, 0.0f);
      std::fill(gr, gr + need, 0.0f);
      if (stream != nullptr) stream->render({gl, need}, {gr, need}, misses);
      rd.resample({gl, need}, {gr, need}, {l + done, k}, {r + done, k}, ratio, gain);
      done += k;
    }
  }

  /// A stream-synced clip's run: it plays from its sync position while the
  /// gate is open; a stopped clock closes the gate and counts the frames it
  /// stood still, which the running clock then works off in silence before
  /// the gate opens again (a reposition forgives them).
  void run_synced(std::size_t n) noexcept {
    const std::uint32_t F = fade_frames;
    if (!tb.running)
      c.owed = static_cast<std::uint32_t>(std::min<std::uint64_t>(0xffffffffu, std::uint64_t{c.owed} + n));
    std::size_t o = 0;
    while (o < n) {
      const bool open = tb.running && c.owed == 0;
      const std::uint32_t target = open ? F : 0;
      if (!open && c.gate == 0) {
        std::size_t k = n - o;
        if (tb.running) {
          k = std::min<std::size_t>(k, c.owed);
          c.owed -= static_cast<std::uint32_t>(k);
        }
        o += k;
        continue;
      }
      // Open (or opening) for the rest of the run, or closing over `gate` frames.
      std::size_t k = n - o;
      if (!open) k = std::min<std::size_t>(k, c.gate);
      std::fill(wl, wl + k, 0.0f);
      std::fill(wr, wr + k, 0.0f);
      render_synced(wl, wr, k);
      for (std::size_t i = 0; i < k; ++i) {
        if (c.gate < target) ++c.gate;
        else if (c.gate > target) --c.gate;
        const float g = rise(c.gate, F);
        out_l[o + i] += wl[i] * g;
        out_r[o + i] += wr[i] * g;
      }
      o += k;
    }
  }

  void count_misses() noexcept {
    if (cx.counters == nullptr) return;
    cx.counters->stream_starved_frames.bump(misses.frames);
    cx.counters->stream_late_blocks.bump(misses.blocks);
    cx.counters->stream_cuts.bump(misses.cuts);
  }
};

}  // namespace

void clip(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
          std::size_t n) noexcept {
  if (!B.has(op.out)) return;
  silence(B, op.out, n);
  float* out_l = B.left(op.out);
  float* out_r = B.right(op.out);
  auto* c = cell ? std::get_if<st::Clip>(&cell->kind) : nullptr;
  const schedule::Schedule& s = *cx.schedule;
  if (c == nullptr || op.arg_a >= s.clips.size()) return;
  const schedule::ClipEntry& e = s.clips[op.arg_a];
  ClipRun run{cx, *c};
  // The source: resident data, or a stream with an optional resident head.
  run.streamed = !std::holds_alternative<desc::source::Resident>(e.source);
  if (const auto* res = std::get_if<desc::source::Resident>(&e.source)) {
    if (!res->sample || !res->sample->data) return;
    run.resident = res->sample->data.get();
  } else if (const auto* h = std::get_if<desc::source::StreamedHead>(&e.source)) {
    run.head = h->head && h->head->data ? h->head->data.get() : nullptr;
  }
  if (run.streamed && (c->gather.size() < 2 || c->drain_frames.size() < 4)) return;
  run.stream = c->reader.get();

  if (e.place && e.place->time == desc::ClipTime::Engine) {
    run.tb.position = cx.base + cx.offset;
  } else {
    const RunClock& k = cx.clocks[clock_select(op.clock)];
    run.tb = {k.position, k.loop, k.running, k.seek_sequence};
  }
  run.span_start = e.place ? e.place->start : 0;
  run.span_end = e.place ? e.place->end : ~0ull;
  const std::uint64_t span_end = run.span_end;
  run.gain = e.place ? std::bit_cast<float>(e.place->gain_bits) : 1.0f;
  run.end = run.tb.loop.active() ? std::min(span_end, run.tb.loop.end) : span_end;
  run.region = dsp::Region{e.start, e.end, e.looping};
  run.ratio = std::isfinite(e.ratio) && e.ratio > 0 ? e.ratio : 1.0;
  run.fade_frames = s.fade_frames;
  run.quarter = c->drain_frames.size() / 4;
  run.out_l = out_l;
  run.out_r = out_r;

  if (e.place && e.place->time == desc::ClipTime::StreamSynced) {
    // The reposition its two slots carry (sequence, read position).
    if (c->sync(param_unsigned(cx, op.arg_b), param_unsigned(cx, op.arg_b + 1)) > 32768 && cx.counters != nullptr)
      cx.counters->clip_sequence_jumps.bump(1);
    run.wl = cx.payload->work.data();
    run.wr = run.wl + cx.block_frames;
    if (cx.payload->work.size() >= 2 * cx.block_frames && n <= cx.block_frames) run.run_synced(n);
    run.count_misses();
    return;
  }
  run.follow_position();
  run.wl = cx.payload->work.data();
  run.wr = run.wl + cx.block_frames;
  const bool work_fits = cx.payload->work.size() >= 2 * cx.block_frames && n <= cx.block_frames;
  const std::size_t drained = run.run_drains(n, work_fits);
  if (run.tb.running && work_fits) run.run_main(n, drained);
  run.count_misses();
}

// ---- rotor gate --------------------------------------------------------------------

bool rotor_gate(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
                std::span<const std::uint32_t> in, std::size_t n) noexcept {
  if (!B.has(op.out)) return true;
  sum_inputs(B, in, op.out, n);
  auto* st = cell ? std::get_if<st::RotorGate>(&cell->kind) : nullptr;
  if (st == nullptr) return true;
  if (op.small >= rotor::kRotors) return false;
  rotor::RotorGateState& gate = st->gate;
  if (gate.open == 2 && param(cx, op.arg_b) > 0.5) {
    gate.start = gate.target = 1.0f;
    gate.done = gate.length = 0;
    gate.open = 1;
  }
  const std::uint32_t F = cx.schedule->fade_frames;
  float* l = B.left(op.out);
  float* r = B.right(op.out);
  const bool described = cx.rotors != nullptr && ((cx.rotor_active >> op.small) & 1) != 0;
  const rotor::RotorState* rs = described ? &(*cx.rotors)[op.small] : nullptr;
  if (rs == nullptr || rs->steps < 2) {
    gate.process(true, F, {l, n}, {r, n});
    return true;
  }
  const std::uint16_t member = op.wide;
  const std::uint64_t lag = op.arg_a;
  const std::uint64_t run_start = cx.base + cx.offset;
  // The last step change is heard `lag` frames after its frame.
  const bool change_ahead = rs->step_frame != ~0ull && rs->step_frame + lag > run_start;
  std::uint16_t step = change_ahead ? rs->prev_step : rs->step;
  std::uint64_t change_at = change_ahead ? rs->step_frame + lag - run_start : ~0ull;
  // Wraps of the rotor's clock inside the run step it on (unless it is held).
  const RunClock& k = cx.clocks[rs->clock < 3 ? rs->clock : 0];
  std::uint64_t wrap_at = ~0ull;
  const std::uint64_t span = std::max<std::uint64_t>(k.loop.span(), 1);
  if (k.loop.active() && k.running && !rs->held && k.position < k.loop.end) wrap_at = k.loop.end - k.position + lag;
  std::size_t j = 0;
  while (j < n) {
    std::uint64_t next = n;
    if (change_at > j && change_at < next) next = change_at;
    if (wrap_at > j && wrap_at < next) next = wrap_at;
    const auto m = static_cast<std::size_t>(next - j);
    gate.process(step == member, F, {l + j, m}, {r + j, m});
    j = static_cast<std::size_t>(next);
    if (j == change_at) {
      step = rs->step;
      change_at = ~0ull;
    }
    if (j == wrap_at) {
      step = static_cast<std::uint16_t>((step + 1u) % rs->steps);
      wrap_at += span;
    }
  }
  return true;
}

}  // namespace qor_graph::rt::ops
