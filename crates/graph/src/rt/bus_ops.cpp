// The tempo-aware bus ops: the ducker and the motion filter, each placed on
// its clock's timeline behind the clock by its lag. Realtime: nothing
// allocates; a missing or foreign state or description leaves the sum.

#include "ops.hpp"
#include "qor_ffi/stream_defaults.hpp"

namespace qor_graph::rt::ops {

namespace {

// A zero or negative rate falls back to the stream default, because the ops below divide by the
// result.
double bus_rate(const RunContext& cx) noexcept {
  return cx.sample_rate > 0 ? cx.sample_rate : qor_ffi::stream::kDefaultRate;
}

}  // namespace

// The inputs are summed into the op's own buffer before the state and description are checked, so
// the early return after the sum still passes audio on. The ducking then works in place on that
// buffer, piece by piece as the lagged timeline is cut.
void ducker(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
            std::span<const std::uint32_t> in, std::size_t n) noexcept {
  if (!B.has(op.out)) return;
  sum_inputs(B, in, op.out, n);
  auto* st = cell ? std::get_if<schedule::state::Ducker>(&cell->kind) : nullptr;
  const schedule::Schedule& s = *cx.schedule;
  if (st == nullptr || op.arg_a >= s.duckers.size() || !s.duckers[op.arg_a]) return;
  const ducker::DuckerDesc& d = *s.duckers[op.arg_a];
  // The three controls sit in consecutive parameter slots, the first at arg_b.
  const ducker::Controls c{static_cast<float>(param(cx, op.arg_b)), static_cast<float>(param(cx, slot_at(op.arg_b, 1))),
                           static_cast<float>(param(cx, slot_at(op.arg_b, 2)))};
  const std::size_t ci = clock_select(op.clock);
  const RunClock& k = cx.clocks[ci];
  const double rate = bus_rate(cx);
  const double tempo = lag_tempo(k, s.clocks[ci], op.arg_c).bpm;
  float* l = B.left(op.out);
  float* r = B.right(op.out);
  auto pieces = lag_pieces(k, c.loop_length > 0.0f, cx.offset, n, op.arg_c).first;
  LagPiece p;
  bool first = true;
  while (pieces.next(p)) {
    const std::span<float> pl(l + p.offset, p.count), pr(r + p.offset, p.count);
    // The first piece goes through process, which also takes the running flag and a frame
    // position. Later pieces of the same block go straight to run, which takes beats instead:
    // frame 48000 at a rate of 48000 and 120 bpm gives 1 * 120 / 60 = 2 beats.
    if (first) st->duck.process(d, tempo, k.running, p.frame, 0, pl, c, rate, pr);
    else st->duck.run(d, tempo, static_cast<double>(p.frame) / rate * tempo / 60.0, 0, pl, pr, p.count, c, rate);
    first = false;
  }
}

// Follows the same path as ducker: sum, check, then process in place over the lagged pieces. Here
// the loop length comes from the description and not from a live parameter, and mix is the one
// control read from the table.
void motion(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
            std::span<const std::uint32_t> in, std::size_t n) noexcept {
  if (!B.has(op.out)) return;
  sum_inputs(B, in, op.out, n);
  auto* st = cell ? std::get_if<schedule::state::Motion>(&cell->kind) : nullptr;
  const schedule::Schedule& s = *cx.schedule;
  if (st == nullptr || op.arg_a >= s.motions.size() || !s.motions[op.arg_a]) return;
  const motion::MotionDesc& d = *s.motions[op.arg_a];
  const auto mix = static_cast<float>(param(cx, op.arg_b));
  const std::size_t ci = clock_select(op.clock);
  const RunClock& k = cx.clocks[ci];
  const double rate = bus_rate(cx);
  const double tempo = lag_tempo(k, s.clocks[ci], op.arg_c).bpm;
  float* l = B.left(op.out);
  float* r = B.right(op.out);
  auto pieces = lag_pieces(k, d.config.loop_length > 0.001, cx.offset, n, op.arg_c).first;
  LagPiece p;
  bool first = true;
  while (pieces.next(p)) {
    const std::span<float> pl(l + p.offset, p.count), pr(r + p.offset, p.count);
    if (first) st->process(d, tempo, k.running, p.frame, 0, pl, mix, rate, pr);
    else st->run(d, tempo, static_cast<double>(p.frame) / rate * tempo / 60.0, 0, pl, pr, mix, rate);
    first = false;
  }
}

}  // namespace qor_graph::rt::ops

namespace qor_graph::rt::ops {

void lane_gain(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
               std::span<const std::uint32_t> in, std::size_t n) noexcept {
  if (!B.has(op.out)) return;
  auto* st = cell ? std::get_if<schedule::state::LaneGain>(&cell->kind) : nullptr;
  // One input is read where it lies: the gains write the op's buffer as they go.
  const float* src_l = st != nullptr ? single_source(B, in, op.out, false) : nullptr;
  const float* src_r = st != nullptr ? single_source(B, in, op.out, true) : nullptr;
  // A null source means there is no usable state or no single input to read in place. The sum then
  // lands in the op's buffer and the gains read and write that same memory.
  if (src_l == nullptr) {
    sum_inputs(B, in, op.out, n);
    src_l = B.left(op.out);
    src_r = B.right(op.out);
  }
  // Tested after the sum, so an op without state still passes its inputs at their plain level.
  if (st == nullptr) return;
  const schedule::Schedule& s = *cx.schedule;
  const arrangement::LanePoints* points = op.arg_a < s.lane_points.size() ? s.lane_points[op.arg_a].get() : nullptr;
  const RunClock& k = cx.clocks[clock_select(op.clock)];
  auto pieces = lag_pieces(k, false, cx.offset, n, op.arg_c).first;
  st->process_pieces_from(points, pieces, src_l, src_r, {B.left(op.out), n}, {B.right(op.out), n}, param(cx, op.arg_b),
                          bus_rate(cx));
}

// Renders the table at the clock's position and hides starts, stops and jumps behind fades. The
// state's faded counts from 0 (silent) to F (full gain) and carries over between blocks, so a fade
// may span several of them.
void placed(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
            std::size_t n) noexcept {
  if (!B.has(op.out)) return;
  float* out_l = B.left(op.out);
  float* out_r = B.right(op.out);
  const schedule::Schedule& s = *cx.schedule;
  auto* st = cell ? std::get_if<schedule::state::Placed>(&cell->kind) : nullptr;
  // Past these checks every frame is rendered (a render zeroes its frames
  // first) or zeroed below.
  if (st == nullptr || op.arg_a >= s.placed.size() || !s.placed[op.arg_a] || cx.payload == nullptr ||
      n > cx.block_frames || cx.payload->work.size() < 2 * cx.block_frames) {
    silence(B, op.out, n);
    return;
  }
  const arrangement::PlacedTable& table = *s.placed[op.arg_a];
  const std::span<float> scratch(cx.payload->work.data(), 2 * cx.block_frames);
  const RunClock& k = cx.clocks[clock_select(op.clock)];
  const auto F = static_cast<std::int32_t>(s.fade_frames);
  const double rate = bus_rate(cx);
  const auto render = [&](std::uint64_t from, std::size_t at, std::size_t m) noexcept {
    if (m > 0) table.render(from, {out_l + at, m}, {out_r + at, m}, scratch, rate);
  };
  // A negative count marks a state that has not run yet. It adopts the current seek sequence and
  // starts at full gain if the clock runs, so the first block neither fades in nor sees a jump.
  if (st->faded < 0) {
    st->seek = k.seek_sequence;
    st->faded = k.running ? F : 0;
  } else {
    // The current schedule may have a shorter fade than the one the count was made with; the clamp
    // keeps it within 0 to F.
    st->faded = std::min(st->faded, F);
  }
  std::uint64_t x = k.position;
  std::size_t o = 0;
  // Each pass handles a stretch without a loop wrap. At position 900 with a loop end of 1000 and n
  // of 256, the passes are 100 frames and then 156 from the loop start.
  while (o < n) {
    std::size_t len = n - o;
    if (k.running && k.loop.active() && x < k.loop.end)
      len = static_cast<std::size_t>(std::min<std::uint64_t>(len, k.loop.end - x));
    if (k.seek_sequence != st->seek) {
      // A jump: the old timeline fades out from where it was.
      st->seek = k.seek_sequence;
      // A seek to the frame that was due next anyway is no jump and needs no fade.
      if (st->faded > 0 && !st->fading_out && x != st->last) {
        st->fading_out = true;
        st->anchor = st->last;
      }
    }
    // Remembers the frame due next, which is where a fade-out after a later jump has to carry on.
    st->last = k.running ? x + len : x;
    if (k.running && st->faded >= F && !st->fading_out) {
      render(x, o, len);
    } else {
      std::size_t used = 0;
      if (st->faded > 0 && (st->fading_out || !k.running)) {
        if (!st->fading_out) {
          st->fading_out = true;
          st->anchor = x;
        }
        // Bounded by the frames left in the fade, which also keeps the gain index below from
        // dropping under zero. With faded at 100 and len at 64, this pass fades 64 frames and
        // leaves 36 for the next.
        const auto m = static_cast<std::size_t>(std::min<std::int64_t>(st->faded, static_cast<std::int64_t>(len)));
        render(st->anchor, o, m);
        for (std::size_t j = 0; j < m; ++j) {
          const float g = rise(static_cast<std::uint64_t>(st->faded - 1) - j, static_cast<std::uint32_t>(F));
          out_l[o + j] *= g;
          out_r[o + j] *= g;
        }
        st->anchor += m;
        st->faded -= static_cast<std::int32_t>(m);
        used = m;
        if (st->faded == 0) st->fading_out = false;
      }
      if (used < len) {
        if (k.running) {
          if (!st->fading_out) {
            // The new timeline enters at x + used, not x: the clock kept moving during the
            // fade-out, so the audio stays aligned with it.
            render(x + used, o + used, len - used);
            // Stops once the count reaches F; the rest of the stretch keeps the full gain it was
            // rendered with.
            for (std::size_t j = used; j < len && st->faded < F; ++j) {
              ++st->faded;
              const float g = rise(static_cast<std::uint64_t>(st->faded), static_cast<std::uint32_t>(F));
              out_l[o + j] *= g;
              out_r[o + j] *= g;
            }
          }
        } else {
          // Nothing has been summed into this buffer, so the stopped remainder must be cleared by
          // hand.
          std::fill(out_l + o + used, out_l + o + len, 0.0f);
          std::fill(out_r + o + used, out_r + o + len, 0.0f);
        }
      }
    }
    o += len;
    if (k.running) x = k.loop.active() && x + len == k.loop.end ? k.loop.start : x + len;
  }
}

}  // namespace qor_graph::rt::ops
