// The schedule interpreter: one pass over the ops of the plan in force for
// one run, moving audio between the plan's buffers and into the device
// output. Realtime: nothing allocates; a foreign or missing state cell makes
// an op do only its summing or zeroing.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ops.hpp"

namespace qor_graph::rt {

namespace ops {

void sum_inputs(const Buffers& B, std::span<const std::uint32_t> in, std::uint32_t out, std::size_t n) noexcept {
  float* l = B.left(out);
  float* r = B.right(out);
  // Each input into both channels in one pass: every channel still takes
  // its inputs in their order (the channels' sums do not touch each other).
  bool first = true;
  for (std::uint32_t b : in) {
    if (!B.has(b) || b == out) continue;
    const float* il = B.left(b);
    const float* ir = B.right(b);
    if (first) {
      std::copy(il, il + n, l);
      std::copy(ir, ir + n, r);
    } else {
      for (std::size_t i = 0; i < n; ++i) l[i] += il[i];
      for (std::size_t i = 0; i < n; ++i) r[i] += ir[i];
    }
    first = false;
  }
  if (first) {
    std::fill(l, l + n, 0.0f);
    std::fill(r, r + n, 0.0f);
  }
}

}  // namespace ops

namespace {

using ops::Buffers;
using ops::kPi;
using ops::kSilenceFloor;
using ops::sum_inputs;

double ip_param(const RunContext& cx, std::uint32_t s, double dflt = 0.0) noexcept { return ops::param(cx, s, dflt); }

/// The block peak (NaN ignored) and the sum of squares of one channel, in
/// eight lanes so that the loop vectorises; a maximum does not depend on the
/// order, and the sum's order is free.
void ip_peak_and_squares(const float* x, std::size_t n, float& peak, float& squares) noexcept {
  constexpr std::size_t kLanes = 8;
  // Lanes 0-3 and 4-7 in two registers each, so that the running maxima and
  // sums stay out of memory.
  using Lanes = float __attribute__((vector_size(16)));
  using Bits = std::uint32_t __attribute__((vector_size(16)));
  const Bits magnitude = {0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu};
  Lanes m0{}, m1{}, q0{}, q1{};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes v0, v1;
    std::memcpy(&v0, x + i, sizeof v0);
    std::memcpy(&v1, x + i + 4, sizeof v1);
    const Lanes a0 = (Lanes)((Bits)v0 & magnitude), a1 = (Lanes)((Bits)v1 & magnitude);
    m0 = a0 > m0 ? a0 : m0;
    m1 = a1 > m1 ? a1 : m1;
    q0 += v0 * v0;
    q1 += v1 * v1;
  }
  float m[kLanes], q[kLanes];
  std::memcpy(m, &m0, sizeof m0);
  std::memcpy(m + 4, &m1, sizeof m1);
  std::memcpy(q, &q0, sizeof q0);
  std::memcpy(q + 4, &q1, sizeof q1);
  float pm = 0.0f, qs = 0.0f;
  for (std::size_t j = 0; j < kLanes; ++j) {
    pm = m[j] > pm ? m[j] : pm;
    qs += q[j];
  }
  for (; i < n; ++i) {
    const float a = std::fabs(x[i]);
    pm = a > pm ? a : pm;
    qs += x[i] * x[i];
  }
  peak = pm;
  squares = qs;
}

/// `ip_peak_and_squares` of both channels in one pass, each channel's
/// maxima and sums as that function takes them (the same order, the same
/// results), the two channels side by side.
void ip_peaks_and_squares2(const float* l, const float* r, std::size_t n, float (&peak)[2],
                           float (&squares)[2]) noexcept {
  constexpr std::size_t kLanes = 8;
  using Lanes = float __attribute__((vector_size(16)));
  using Bits = std::uint32_t __attribute__((vector_size(16)));
  using PairBits = std::uint32_t __attribute__((vector_size(8)));
  const Bits magnitude = {0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu};
  // Each channel's four registers by name, so that none lives in memory.
  Lanes lm0{}, lm1{}, lq0{}, lq1{}, rm0{}, rm1{}, rq0{}, rq1{};
  const auto step = [&](const float* x, Lanes& m0, Lanes& m1, Lanes& q0, Lanes& q1) noexcept {
    Lanes v0, v1;
    std::memcpy(&v0, x, sizeof v0);
    std::memcpy(&v1, x + 4, sizeof v1);
    const Lanes a0 = (Lanes)((Bits)v0 & magnitude), a1 = (Lanes)((Bits)v1 & magnitude);
    m0 = a0 > m0 ? a0 : m0;
    m1 = a1 > m1 ? a1 : m1;
    q0 += v0 * v0;
    q1 += v1 * v1;
  };
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    step(l + i, lm0, lm1, lq0, lq1);
    step(r + i, rm0, rm1, rq0, rq1);
  }
  // Both channels side by side in one register. The maxima in a tree (a
  // maximum does not depend on the order, and no lane holds a NaN); the
  // sums lane by lane in their order, 0 to 7 (0 + q0 is q0: a sum of
  // squares is never −0), each lane doing what one channel's fold does.
  using Pair = float __attribute__((vector_size(8)));
  const Lanes lm = lm0 > lm1 ? lm0 : lm1, rm = rm0 > rm1 ? rm0 : rm1;
  const Pair m0 = __builtin_shufflevector(lm, rm, 0, 4), m1 = __builtin_shufflevector(lm, rm, 1, 5);
  const Pair m2 = __builtin_shufflevector(lm, rm, 2, 6), m3 = __builtin_shufflevector(lm, rm, 3, 7);
  const Pair m01 = m0 > m1 ? m0 : m1, m23 = m2 > m3 ? m2 : m3;
  Pair pm = m01 > m23 ? m01 : m23;
  Pair qs = __builtin_shufflevector(lq0, rq0, 0, 4);
  qs += __builtin_shufflevector(lq0, rq0, 1, 5);
  qs += __builtin_shufflevector(lq0, rq0, 2, 6);
  qs += __builtin_shufflevector(lq0, rq0, 3, 7);
  qs += __builtin_shufflevector(lq1, rq1, 0, 4);
  qs += __builtin_shufflevector(lq1, rq1, 1, 5);
  qs += __builtin_shufflevector(lq1, rq1, 2, 6);
  qs += __builtin_shufflevector(lq1, rq1, 3, 7);
  for (std::size_t k = i; k < n; ++k) {
    const Pair x = {l[k], r[k]};
    const Pair a = (Pair)((PairBits)x & (PairBits){0x7fffffffu, 0x7fffffffu});
    pm = a > pm ? a : pm;
    qs += x * x;
  }
  peak[0] = pm[0];
  peak[1] = pm[1];
  squares[0] = qs[0];
  squares[1] = qs[1];
}

void ip_meter(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
              std::span<const std::uint32_t> in, std::size_t n) noexcept {
  std::uint32_t src = op.out;
  if (in.size() == 1 && B.has(in[0])) {
    src = in[0];
  } else {
    if (!B.has(op.out)) return;
    sum_inputs(B, in, op.out, n);
  }
  if (!B.has(src) || cell == nullptr) return;
  auto* m = std::get_if<schedule::state::Meter>(&cell->kind);
  if (m == nullptr) return;
  const float* ch[2] = {B.left(src), B.right(src)};
  float* peak[2] = {&m->peak_l, &m->peak_r};
  float* hold[2] = {&m->hold_l, &m->hold_r};
  std::uint32_t* count[2] = {&m->hold_count_l, &m->hold_count_r};
  float* ms[2] = {&m->ms_l, &m->ms_r};
  float p[2], sq[2];
  ip_peaks_and_squares2(ch[0], ch[1], n, p, sq);
  for (std::size_t c = 0; c < 2; ++c) {
    const float q = sq[c];
    *peak[c] = std::max(p[c], *peak[c] * cx.decay);
    if (*hold[c] > p[c]) {
      const std::uint64_t next = std::min<std::uint64_t>(std::uint64_t{*count[c]} + n, 0xffffffffu);
      *count[c] = static_cast<std::uint32_t>(next);
      if (*count[c] >= cx.hold_frames) *hold[c] = *peak[c];
    } else {
      *hold[c] = p[c];
      *count[c] = 0;
    }
    if (n > 0) *ms[c] += (q / static_cast<float>(n) - *ms[c]) * cx.smoothing;
  }
  if (p[0] >= 1.0f || p[1] >= 1.0f) ++m->clips;
  const double v = ip_param(cx, op.arg_a);
  if (cx.peaks != nullptr)
    if (const auto slot = meters::peak_slot(v)) cx.peaks->raise(*slot, p[0], p[1]);
  if (!(v >= 0.0) || v >= 4294967295.0 || cx.meters == nullptr) return;
  const auto id = static_cast<std::uint32_t>(v);
  const std::uint32_t kind = id >> 16, index = id & 0xffff;
  meters::Entry* e = nullptr;
  auto& t = *cx.meters;
  switch (kind) {
    case 1: e = index < std::min<std::size_t>(t.live_tracks, meters::kTracks) ? &t.tracks[index] : nullptr; break;
    case 2: e = index < std::min<std::size_t>(t.live_buses, meters::kBuses) ? &t.buses[index] : nullptr; break;
    case 3: e = index < std::min<std::size_t>(t.live_scenes, meters::kScenes) ? &t.scenes[index] : nullptr; break;
    case 4: e = index < meters::kFixed ? &t.fixed[index] : nullptr; break;
    default: break;
  }
  if (e == nullptr) return;
  *e = meters::Entry{{m->peak_l, m->peak_r},
                     {m->hold_l, m->hold_r},
                     {std::sqrt(std::max(m->ms_l, 0.0f)), std::sqrt(std::max(m->ms_r, 0.0f))},
                     m->clips};
}

/// The install fade over the op's output, after the op ran.
void ip_install_fade(schedule::StateCell& c, const Buffers& B, std::uint32_t out, std::size_t n) noexcept {
  if (c.fresh == 1 && c.fade_start == 0 && c.fade_pos >= c.fade_len) return;
  // A bridge crossing over from its dry input has applied its own gains.
  if (c.fresh == 1 && c.from_dry) return;
  float* l = B.left(out);
  float* r = B.right(out);
  for (std::size_t i = 0; i < n; ++i) {
    float g;
    if (c.fresh == 1) {
      if (c.fade_start > 0) {
        g = 0.0f;
        --c.fade_start;
      } else if (c.fade_pos < c.fade_len) {
        g = 0.5f - 0.5f * std::cos(kPi * static_cast<float>(c.fade_pos) / static_cast<float>(c.fade_len));
        ++c.fade_pos;
      } else {
        g = 1.0f;
      }
    } else if (c.fade_pos < c.fade_len) {
      g = 0.5f + 0.5f * std::cos(kPi * static_cast<float>(c.fade_pos) / static_cast<float>(c.fade_len));
      if (c.fade_start > 0) --c.fade_start;  // a retiring op playing out its latency holds its gain
      else ++c.fade_pos;
    } else {
      g = 0.0f;
    }
    l[i] *= g;
    r[i] *= g;
  }
}

/// Turns a retiring op's fade into a fade-out from its present gain, after
/// `lag` frames in which it plays out what it already took in; true when the
/// op is finished and must not run.
bool ip_retire(schedule::StateCell& c, std::uint32_t fade, std::uint32_t lag) noexcept {
  if (c.fresh == 0 && c.fade_len > 0) return c.fade_pos >= c.fade_len;
  float g;
  if (c.fresh == 1) {
    if (c.fade_start > 0) g = 0.0f;
    else if (c.fade_pos >= c.fade_len) g = 1.0f;
    else g = 0.5f - 0.5f * std::cos(kPi * static_cast<float>(c.fade_pos) / static_cast<float>(c.fade_len));
  } else {
    g = c.fade_len == 0 ? 1.0f : 0.0f;
  }
  c.fade_start = 0;
  c.fade_len = fade;
  c.fresh = 0;
  c.from_dry = 0;
  if (fade == 0) return true;
  std::uint32_t p = 0;
  while (p < fade && 0.5f + 0.5f * std::cos(kPi * static_cast<float>(p) / static_cast<float>(fade)) > g) ++p;
  c.fade_pos = p;
  if (p < fade) c.fade_start = lag;
  return p >= fade;
}

void ip_vca(RunContext& cx, const schedule::Node& op) noexcept {
  if (cx.payload == nullptr) return;
  const double v = ip_param(cx, op.arg_a);
  float out = -100.0f;
  if (v > -99.99999618530273) {
    const double p = std::exp((v - 6.0) / 20.0);
    out = static_cast<float>(20.0 * std::log(std::min(p, 1.0)) + 6.0);
  }
  const auto& vca = cx.payload->vca;
  if (op.arg_b < vca.size() && op.arg_b < (cx.schedule ? cx.schedule->vcas.size() : 0)) vca.data()[op.arg_b] = out;
}

void ip_output(RunContext& cx, const Buffers& B, const schedule::Node& op, std::span<const std::uint32_t> in,
               std::size_t n) noexcept {
  const std::uint64_t pairs = cx.channels / 2;
  if (op.small >= pairs) return;
  for (std::uint32_t b : in) {
    if (!B.has(b)) continue;
    const float* l = B.left(b);
    const float* r = B.right(b);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = ((cx.offset + i) * pairs + op.small) * 2;
      cx.out[at] += l[i];
      cx.out[at + 1] += r[i];
    }
  }
}

void ip_mix(RunContext& cx, const Buffers& B, const schedule::Node& op, std::span<const std::uint32_t> in,
            std::size_t n) noexcept {
  float* l = B.left(op.out);
  float* r = B.right(op.out);
  const bool has_a = !in.empty() && B.has(in[0]);
  const bool has_b = in.size() >= 2 && B.has(in[1]);
  if (has_a) {
    std::copy(B.left(in[0]), B.left(in[0]) + n, l);
    std::copy(B.right(in[0]), B.right(in[0]) + n, r);
  } else {
    std::fill(l, l + n, 0.0f);
    std::fill(r, r + n, 0.0f);
  }
  const auto level_b = static_cast<float>(ip_param(cx, op.arg_a, 0.0));
  const auto level_a = static_cast<float>(op.arg_a + 1u < cx.values.size() ? cx.values[op.arg_a + 1u] : 1.0);
  if (level_a < 0.999f)
    for (std::size_t i = 0; i < n; ++i) {
      l[i] *= level_a;
      r[i] *= level_a;
    }
  if (has_b && level_b > 0.00004f) {
    const float* bl = B.left(in[1]);
    const float* br = B.right(in[1]);
    for (std::size_t i = 0; i < n; ++i) {
      l[i] += bl[i] * level_b;
      r[i] += br[i] * level_b;
    }
  }
}

schedule::state::Delay* ip_delay(const RunContext& cx, std::uint32_t slot) noexcept {
  if (slot >= cx.states.size() || !cx.states[slot]) return nullptr;
  return std::get_if<schedule::state::Delay>(&cx.states[slot]->kind);
}

void ip_delay_run(schedule::state::Delay& d, std::uint32_t delay, std::uint32_t fade, bool hold, float* l, float* r,
                  std::size_t n) noexcept {
  // A line that fades in is not held dry: it plays its delayed signal from the start.
  if (d.core.written == 0 && d.mode == 0) d.core.held = false;
  const std::size_t ring = std::min<std::size_t>(d.line.size(), 2 * std::size_t{d.frames});
  dsp::delay_process({d.line.data(), ring}, d.core, delay, fade, hold, {l, n}, {r, n});
}

/// Latency: the summed input delayed by operand a frames; held at its delay
/// while the hand-over probe waits; with a previous line, a crossfade from
/// the old line to the new once the new one has the history. False when the
/// op must skip its install fade.
bool ip_latency(RunContext& cx, const Buffers& B, const schedule::Node& op, std::uint32_t index,
                std::span<const std::uint32_t> in, std::size_t n) noexcept {
  if (!B.has(op.out)) return true;
  sum_inputs(B, in, op.out, n);
  const schedule::Schedule& s = *cx.schedule;
  const std::uint32_t fade = s.fade_frames;
  bool held = cx.probe_due != 0 && cx.base + cx.offset < cx.probe_due;
  if (held && s.handover_delays)
    held = !std::binary_search(s.handover_delays->begin(), s.handover_delays->end(), index);
  float* l = B.left(op.out);
  float* r = B.right(op.out);
  auto* line = ip_delay(cx, op.state);
  if (op.arg_b == kNone || op.arg_b == op.state) {
    if (line == nullptr) return true;
    ip_delay_run(*line, held ? line->core.delay : op.arg_a, fade, held, l, r, n);
    return true;
  }
  auto* prev = ip_delay(cx, op.arg_b);
  const bool fits = cx.payload->work.size() >= 2 * cx.block_frames && n <= cx.block_frames;
  if (line == nullptr || prev == nullptr || !fits) return false;
  float* pl = cx.payload->work.data();
  float* pr = pl + cx.block_frames;
  std::copy(l, l + n, pl);
  std::copy(r, r + n, pr);
  const std::uint64_t before = line->core.written;
  ip_delay_run(*prev, prev->core.delay, fade, false, pl, pr, n);
  ip_delay_run(*line, op.arg_a, fade, false, l, r, n);
  const std::uint64_t from = std::max<std::uint64_t>(line->core.mark, line->core.delay);
  if (held && before <= from) {
    line->core.mark = line->core.written;
    std::copy(pl, pl + n, l);
    std::copy(pr, pr + n, r);
    return true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t t = before + i + 1;
    float g = 0.0f;
    if (t > from) {
      const std::uint64_t k = std::min<std::uint64_t>(before - from + i, 0xffffffffu);
      g = k >= fade ? 1.0f : ops::rise(k, fade);
    }
    l[i] = g * l[i] + (1.0f - g) * pl[i];
    r[i] = g * r[i] + (1.0f - g) * pr[i];
  }
  return true;
}

/// Mute: a closing track fades out over a sub-block's frames, an opening one
/// fades in, from the run in which the change shows; a change back while a
/// fade runs turns it round where it stands.
void ip_mute(const RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
             std::span<const std::uint32_t> in, std::size_t n) noexcept {
  sum_inputs(B, in, op.out, n);
  auto* m = cell ? std::get_if<schedule::state::Mute>(&cell->kind) : nullptr;
  if (m == nullptr) return;
  const bool open = ip_param(cx, op.arg_a) > 0.5;
  if (m->open == 2) {
    // The first run has nothing to fade from.
    m->length = m->level = 0;
  } else if (open != (m->open == 1) && (m->level == 0 || m->level >= m->length)) {
    m->length =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(cx.sub_frames != 0 ? cx.sub_frames : n, 1, 0xffffffffu));
    m->level = open ? 0 : m->length;
  }
  m->open = open ? 1 : 0;
  const std::uint32_t target = open ? m->length : 0;
  float* l = B.left(op.out);
  float* r = B.right(op.out);
  std::size_t i = 0;
  if (m->level != target) {
    const float fl = static_cast<float>(m->length);
    for (; i < n && m->level != target; ++i) {
      const float g = static_cast<float>(m->level) / fl;
      l[i] *= g;
      r[i] *= g;
      m->level = open ? m->level + 1 : m->level - 1;
    }
  }
  if (!open) {
    std::fill(l + i, l + n, 0.0f);
    std::fill(r + i, r + n, 0.0f);
  }
}

/// Hold: counts the frames its inputs stay below 2^-16 while armed; after
/// five seconds it engages, and the pre-pass skips its range from then on.
void ip_hold(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
             std::span<const std::uint32_t> in, std::size_t n) noexcept {
  auto* h = cell ? std::get_if<schedule::state::Hold>(&cell->kind) : nullptr;
  if (h == nullptr) return;
  const bool armed = ip_param(cx, op.arg_b) >= 0.5;
  const std::uint64_t seq = ops::param_unsigned(cx, op.arg_b + 1);
  if (!armed || seq != h->sequence) {
    h->silent_frames = 0;
    h->sequence = seq;
    return;
  }
  bool loud = false;
  for (std::uint32_t b : in) {
    if (!B.has(b) || loud) continue;
    float pl = 0.0f, pr = 0.0f, q = 0.0f;
    ip_peak_and_squares(B.left(b), n, pl, q);
    ip_peak_and_squares(B.right(b), n, pr, q);
    loud = pl >= kSilenceFloor || pr >= kSilenceFloor;
  }
  if (loud) {
    h->silent_frames = 0;
    return;
  }
  h->silent_frames += n;
  const double rate = cx.schedule->sample_rate > 0 ? cx.schedule->sample_rate : cx.sample_rate;
  if (op.arg_a != kNone && static_cast<double>(h->silent_frames) >= std::floor(rate * 5.0) && !h->active) {
    // The hosted chains in the range stop exchanging while it is skipped.
    if (op.arg_a < cx.schedule->holds.size()) {
      const auto& e = cx.schedule->holds[op.arg_a];
      for (std::uint32_t i = e.op_start; i < e.op_end && i < cx.schedule->ops.size(); ++i) {
        const schedule::Node& o = cx.schedule->ops[i];
        if (o.tag != schedule::tag::kBridge || o.state >= cx.states.size() || !cx.states[o.state]) continue;
        if (auto* b = std::get_if<schedule::state::Bridge>(&cx.states[o.state]->kind); b && b->rt) b->rt->suspend();
      }
    }
    h->active = true;
    ++h->engagements;
    if (cx.counters) cx.counters->hold_engagements.bump();
  }
}

/// Bridge: the op's buffer holds its dry input (an effect) or silence (an
/// instrument); a chain with an exchange replaces it with the chain's
/// result. True when the chain posted its block (its ring is then woken).
bool ip_bridge_visit(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
                     std::size_t n) noexcept {
  const schedule::Schedule& s = *cx.schedule;
  auto* b = cell ? std::get_if<schedule::state::Bridge>(&cell->kind) : nullptr;
  if (b == nullptr || !b->rt || op.arg_a >= s.links.size() || !s.links[op.arg_a] || cx.counters == nullptr)
    return false;
  const bridge::ChainLink& link = *s.links[op.arg_a];
  const RunClock& k = cx.clocks[clock_select(op.clock)];
  bool changed = false;
  if (op.clock != b->clock_select) {
    changed = b->clock_select != 255;
    b->clock_select = op.clock;
  }
  std::span<const desc::NoteEvent> notes;
  if (op.arg_b < s.notes.size() && s.notes[op.arg_b]) notes = *s.notes[op.arg_b];
  const chase::ChaseIndex* index =
      op.arg_b < s.chases.size() && s.chases[op.arg_b].index ? s.chases[op.arg_b].index.get() : nullptr;
  bridge::Piece p;
  p.block_id = cx.base + cx.sub_frames;
  p.offset = static_cast<std::uint32_t>(cx.offset);
  p.frames = static_cast<std::uint32_t>(n);
  p.block_frames = static_cast<std::uint32_t>(cx.sub_frames);
  p.timeline = k.position;
  p.sample_pos = k.gated;
  p.loop_start = k.loop_start;
  p.loop_end = k.loop_end;
  p.rate = s.sample_rate > 0 ? s.sample_rate : cx.sample_rate;
  p.tempo = k.tempo;
  p.playing = k.running;
  p.jumped = k.jumped || changed;
  p.chase = index != nullptr && k.running && (changed || k.started || k.jumped);
  std::span<const double> params;
  {
    const std::size_t first = std::min<std::size_t>(op.arg_c, cx.values.size());
    const std::size_t last = std::min<std::size_t>(std::size_t{op.arg_c} + op.arg_d, cx.values.size());
    params = std::span<const double>(cx.values.data() + first, last - first);
  }
  // A device start primes the chains it visits before the clocks run.
  if (cx.prime_epoch != 0 && b->primed_for != cx.prime_epoch) {
    b->rt->prime();
    b->primed_for = cx.prime_epoch;
  }
  const bool posted =
      b->rt->visit(link, p, {B.left(op.out), n}, {B.right(op.out), n}, notes, params, index, cx.counters->bridge);
  if (cx.prime_epoch != 0 && cx.unprimed != nullptr && !b->rt->primed()) ++*cx.unprimed;
  return posted;
}

/// Bridge: the op's buffer holds its dry input (an effect) or silence (an
/// instrument); a chain with an exchange replaces it with the chain's
/// result. A chain coming in on a path that played its input crosses over
/// from that input; a removed one whose input now goes on around it plays
/// only what it changes of that input, so its fade-out crosses back. True
/// when the chain posted its block (its ring is then woken).
bool ip_bridge(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
               std::span<const std::uint32_t> in, std::size_t n) noexcept {
  if (!B.has(op.out)) return false;
  if (op.small & 1) {
    sum_inputs(B, in, op.out, n);
  } else {
    ops::silence(B, op.out, n);
  }
  const bool entering = cell != nullptr && cell->fresh == 1 && cell->from_dry != 0;
  const bool handing_back = (op.fade & 3) == 3;
  const bool fits = cx.payload->work.size() >= 2 * cx.block_frames && n <= cx.block_frames;
  float* l = B.left(op.out);
  float* r = B.right(op.out);
  float* dl = cx.payload->work.data();
  float* dr = dl + cx.block_frames;
  if ((entering || handing_back) && fits) {
    std::copy(l, l + n, dl);
    std::copy(r, r + n, dr);
  }
  const bool posted = ip_bridge_visit(cx, B, op, cell, n);
  if (entering) {
    schedule::StateCell& c = *cell;
    for (std::size_t i = 0; i < n; ++i) {
      float g = 1.0f;
      if (c.fade_start > 0) {
        g = 0.0f;
        --c.fade_start;
      } else if (c.fade_pos < c.fade_len) {
        g = ops::rise(c.fade_pos, c.fade_len);
        ++c.fade_pos;
      }
      if (!fits) {
        l[i] *= g;
        r[i] *= g;
      } else if (g < 1.0f) {
        l[i] = g * l[i] + (1.0f - g) * dl[i];
        r[i] = g * r[i] + (1.0f - g) * dr[i];
      }
    }
    if (c.fade_start == 0 && c.fade_pos >= c.fade_len) c.from_dry = 0;
  } else if (handing_back && fits) {
    for (std::size_t i = 0; i < n; ++i) {
      l[i] -= dl[i];
      r[i] -= dr[i];
    }
  }
  return posted;
}

/// Hand-over: the old path (second input) until the probe's frame, then one
/// crossfade to the new path (first input) over the fade length.
void ip_handover(const RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
                 std::span<const std::uint32_t> in, std::size_t n) noexcept {
  float* l = B.left(op.out);
  float* r = B.right(op.out);
  auto* h = cell ? std::get_if<schedule::state::Handover>(&cell->kind) : nullptr;
  const bool has_a = !in.empty() && B.has(in[0]);
  const bool has_b = in.size() >= 2 && B.has(in[1]);
  if (h != nullptr && !h->switched && cx.probe_due != 0 && cx.base + cx.offset >= cx.probe_due) h->switched = true;
  const bool switched = h != nullptr && h->switched;
  const bool from_a = switched ? has_a : false;
  const bool from_b = !switched && has_b;
  if (from_a || from_b) {
    const std::uint32_t src = from_a ? in[0] : in[1];
    std::copy(B.left(src), B.left(src) + n, l);
    std::copy(B.right(src), B.right(src) + n, r);
  } else {
    std::fill(l, l + n, 0.0f);
    std::fill(r, r + n, 0.0f);
  }
  if (!switched) return;
  const std::uint32_t F = cx.schedule->fade_frames;
  if (has_a && has_b && h->position < F) {
    const std::size_t m = std::min<std::size_t>(F - h->position, n);
    const float *al = B.left(in[0]), *ar = B.right(in[0]), *bl = B.left(in[1]), *br = B.right(in[1]);
    for (std::size_t i = 0; i < m; ++i) {
      const float g = ops::rise(h->position + i, F);
      l[i] = g * al[i] + (1.0f - g) * bl[i];
      r[i] = g * ar[i] + (1.0f - g) * br[i];
    }
  }
  h->position = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{h->position} + n, std::max<std::uint32_t>(F, h->position)));
}

/// Compressor: a peak detector on the sum of both channels drives an
/// envelope with attack and release; above the threshold the gain follows the slope.
void ip_compressor(const RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
                   std::span<const std::uint32_t> in, std::size_t n) noexcept {
  sum_inputs(B, in, op.out, n);
  auto* c = cell ? std::get_if<schedule::state::Compressor>(&cell->kind) : nullptr;
  if (c == nullptr) return;
  float v[6];
  for (std::uint32_t k = 0; k < 6; ++k)
    v[k] = static_cast<float>(op.arg_a > ~0u - k ? 0.0 : ip_param(cx, op.arg_a + k));
  const float threshold = v[0], slope = v[1];
  const double rate = cx.schedule->sample_rate > 0 ? cx.schedule->sample_rate : cx.sample_rate;
  const auto a = static_cast<float>(std::pow(10.0, -2.0 / (rate * static_cast<double>(v[2]) / 1000.0)));
  const auto r = static_cast<float>(std::pow(10.0, -2.0 / (rate * static_cast<double>(v[3]) / 1000.0)));
  const auto G = static_cast<float>(std::pow(10.0, static_cast<double>(v[4]) * 0.05));
  float* L = B.left(op.out);
  float* R = B.right(op.out);
  float d = c->detector, e = c->envelope;
  for (std::size_t i = 0; i < n; ++i) {
    const float l = (L[i] + 1.0f) - 1.0f;
    const float rr = (R[i] + 1.0f) - 1.0f;
    d = std::fmaf(0.050000012f, std::fabs(l + rr), 0.9f * d);
    e = d + (e - d) * (d > threshold ? a : r);
    const float g = e > threshold ? G * (threshold + (e - threshold) * slope) / e : G;
    L[i] = l * g;
    R[i] = rr * g;
  }
  c->detector = d;
  c->envelope = e;
}

/// The hold pre-pass: engaged holds zero their buffers for the run; the
/// returned mask marks them for the walk to skip their ranges.
std::uint64_t ip_hold_prepass(RunContext& cx, const Buffers& B, std::size_t n) noexcept {
  const schedule::Schedule& s = *cx.schedule;
  const std::size_t count = std::min<std::size_t>(s.holds.size(), 64);
  std::uint64_t engaged = 0;
  for (std::size_t e = 0; e < count; ++e) {
    const schedule::HoldEntry& he = s.holds[e];
    if (he.op >= s.ops.size() || s.ops[he.op].tag != schedule::tag::kHold) continue;
    const schedule::Node& op = s.ops[he.op];
    schedule::StateCell* cell = op.state < cx.states.size() ? cx.states[op.state].get() : nullptr;
    auto* h = cell ? std::get_if<schedule::state::Hold>(&cell->kind) : nullptr;
    if (h == nullptr || !h->active) continue;
    const bool armed = ip_param(cx, op.arg_b) >= 0.5;
    const std::uint64_t seq = ops::param_unsigned(cx, op.arg_b + 1);
    if (armed && seq == h->sequence) {
      ++h->held_runs;
      for (std::uint32_t b = he.buf_start; b < he.buf_end && b < B.count; ++b) {
        ops::silence(B, b, n);
      }
      engaged |= std::uint64_t{1} << e;
    } else {
      h->active = false;
      h->silent_frames = 0;
      h->sequence = seq;
    }
  }
  if (count > 0 && cx.counters != nullptr) {
    cx.counters->engaged_holds.set(engaged);
    cx.counters->idle_holds.bump(count - static_cast<std::size_t>(std::popcount(engaged)));
  }
  return engaged;
}

}  // namespace

void ballistics(RunContext& cx, std::uint64_t frames, double rate) noexcept {
  const double r = std::max(rate, 1.0);
  const double m = static_cast<double>(frames);
  cx.decay = static_cast<float>(std::pow(10.0, m * 20.0 / (r * -20.0)));
  cx.smoothing = static_cast<float>(1.0 - std::exp(-m / (r * 0.3)));
  cx.hold_frames = static_cast<std::uint64_t>(std::floor(r * 1.5));
}

void interpret(RunContext& cx) {
  if (cx.schedule == nullptr || cx.payload == nullptr || cx.count == 0) return;
  const schedule::Schedule& s = *cx.schedule;
  Buffers B;
  B.base = cx.payload->buffers.data();
  B.size = cx.payload->buffers.size();
  B.stride = cx.block_frames;
  B.count =
      B.stride == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(s.buffer_count, B.size / (2 * B.stride)));
  const std::size_t n = std::min<std::uint64_t>(cx.count, B.stride);
  const std::uint32_t fade = s.fade_frames;
  const std::uint64_t engaged = s.holds.empty() ? 0 : ip_hold_prepass(cx, B, n);
  // Rings marked by a Bridge op of this run are woken once every op of
  // their level group has run, and only by the run that ends the sub-block.
  std::uint64_t marked = 0;
  std::size_t passed = 0;
  const bool ends_block = cx.offset + n >= cx.sub_frames;
  auto pass_rings = [&](std::uint64_t upto) noexcept {
    for (; passed < s.rings.size() && s.rings[passed].until <= upto; ++passed)
      if (passed < 64 && ends_block && ((marked >> passed) & 1) && s.rings[passed].wake && cx.counters != nullptr)
        s.rings[passed].wake->wake(cx.base + cx.sub_frames, cx.counters->bridge);
  };
  // Offline chains whose blocks are posted and not yet collected: the child
  // runs them side by side while the walk goes on, until an op touches one
  // of their buffers (or the run ends). Their install fades follow the
  // answer.
  struct Pending {
    bridge::ChainRt* rt;
    schedule::StateCell* cell;
    std::uint32_t out;
  };
  std::array<Pending, 64> pending;
  std::size_t waiting = 0;
  auto collect = [&]() noexcept {
    for (std::size_t i = 0; i < waiting; ++i) {
      pending[i].rt->collect();
      if (pending[i].cell != nullptr) ip_install_fade(*pending[i].cell, B, pending[i].out, n);
    }
    waiting = 0;
  };
  auto touches = [&](const schedule::Node& op) noexcept {
    const auto in = ops::inputs(s, op);
    for (std::size_t i = 0; i < waiting; ++i) {
      if (op.out == pending[i].out) return true;
      for (std::uint32_t b : in)
        if (b == pending[i].out) return true;
    }
    return false;
  };
  for (std::uint32_t index = 0; index < s.ops.size(); ++index) {
    if (passed < s.rings.size()) pass_rings(index);
    if (engaged != 0) {
      // An engaged hold's range does not run (its buffers were zeroed).
      bool skipped = false;
      for (std::size_t e = 0; e < std::min<std::size_t>(s.holds.size(), 64); ++e)
        if ((engaged >> e) & 1 && s.holds[e].op_start == index && s.holds[e].op_end > index) {
          index = s.holds[e].op_end - 1;
          skipped = true;
          break;
        }
      if (skipped) continue;
    }
    // The master monitor's chains take the finished mix after the walk,
    // with their own fades.
    if (index == s.master_retiring || index == s.master_chain) continue;
    const schedule::Node& op = s.ops[index];
    if (waiting != 0 && touches(op)) collect();
    schedule::StateCell* cell =
        op.state < cx.states.size() && cx.states[op.state] ? cx.states[op.state].get() : nullptr;
    const bool has_out = B.has(op.out);
    // A switched hand-over plays its first input, which the plan that
    // removes it feeds on directly: faded out beside it, that path would
    // sound twice.
    const bool handed = op.tag == schedule::tag::kHandover && cell != nullptr &&
                        std::holds_alternative<schedule::state::Handover>(cell->kind) &&
                        std::get<schedule::state::Handover>(cell->kind).switched;
    // A removed sum whose input now goes on around it would only sound twice.
    const bool passed_on = (op.fade & 3) == 3 && op.tag == schedule::tag::kSum;
    if ((op.fade & 1) && cell != nullptr && (handed || passed_on || ip_retire(*cell, fade, op.lag))) {
      if (has_out && op.tag != schedule::tag::kMeter) {
        ops::silence(B, op.out, n);
      }
      continue;
    }
    const auto in = ops::inputs(s, op);
    switch (op.tag) {
      case schedule::tag::kMeter: ip_meter(cx, B, op, cell, in, n); break;
      case schedule::tag::kVca: ip_vca(cx, op); break;
      case schedule::tag::kOutput: ip_output(cx, B, op, in, n); break;
      case schedule::tag::kSilent:
        if (has_out) {
          ops::silence(B, op.out, n);
        }
        break;
      case schedule::tag::kMix:
        if (has_out) ip_mix(cx, B, op, in, n);
        break;
      case schedule::tag::kSum:
        if (has_out) sum_inputs(B, in, op.out, n);
        break;
      case schedule::tag::kFader: ops::fader(cx, B, op, cell, in, n); break;
      case schedule::tag::kSampler: ops::sampler(cx, B, op, cell, in, n); break;
      case schedule::tag::kLoopPlayer: ops::loop_player(cx, B, op, n); break;
      case schedule::tag::kOneShot: ops::one_shot(cx, B, op, cell, n); break;
      case schedule::tag::kRotorGate:
        if (!ops::rotor_gate(cx, B, op, cell, in, n)) continue;
        break;
      case schedule::tag::kMute:
        if (has_out) ip_mute(cx, B, op, cell, in, n);
        break;
      case schedule::tag::kHold: ip_hold(cx, B, op, cell, in, n); break;
      case schedule::tag::kCompressor:
        if (has_out) ip_compressor(cx, B, op, cell, in, n);
        break;
      case schedule::tag::kHandover:
        if (has_out) ip_handover(cx, B, op, cell, in, n);
        break;
      case schedule::tag::kBridge:
        if (ip_bridge(cx, B, op, cell, in, n) && op.arg_e < 64) marked |= std::uint64_t{1} << op.arg_e;
        if (auto* br = cell ? std::get_if<schedule::state::Bridge>(&cell->kind) : nullptr;
            br != nullptr && br->rt && br->rt->pending()) {
          if (waiting == pending.size()) collect();
          pending[waiting++] = {br->rt.get(), has_out ? cell : nullptr, op.out};
          continue;
        }
        break;
      case schedule::tag::kDelay:
        if (!ip_latency(cx, B, op, index, in, n)) continue;
        break;
      case schedule::tag::kClip: ops::clip(cx, B, op, cell, n); break;
      case schedule::tag::kDucker: ops::ducker(cx, B, op, cell, in, n); break;
      case schedule::tag::kMotion: ops::motion(cx, B, op, cell, in, n); break;
      case schedule::tag::kLaneGain: ops::lane_gain(cx, B, op, cell, in, n); break;
      case schedule::tag::kPlaced: ops::placed(cx, B, op, cell, n); break;
      case schedule::tag::kClock:
      case schedule::tag::kRotor: break;
      default:
        // Ops whose processors are not in this walk yet pass their summed input on.
        if (has_out) sum_inputs(B, in, op.out, n);
        break;
    }
    if (has_out && cell != nullptr) ip_install_fade(*cell, B, op.out, n);
  }
  collect();
  pass_rings(~std::uint64_t{0});
}

}  // namespace qor_graph::rt
