// Placed clips, gain points and the lane gain of arrangement playback.
// Building happens on the control thread; rendering allocates nothing.

#include "qor_graph/arrangement.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "qor_ffi/stream_defaults.hpp"
#include "qor_graph/desc.hpp"
#include "vmath.hpp"

namespace qor_graph::arrangement {

namespace {

// Upper bound for a lane point's gain: LanePoints::make refuses the whole list when one gain lies
// above it.
constexpr double kMaxLaneGain = 251.19;

/// Multiplies [from, to) by a gain stepping linearly from g0 to g1.
void arr_ramp(std::span<float> x, std::int64_t from, std::int64_t to, double g0, double g1) noexcept {
  // Clamping moves the ends but leaves g0 and g1 as they are, so a caller must pass the gains that
  // hold at the clamped edges.
  const auto n = static_cast<std::int64_t>(x.size());
  from = std::clamp<std::int64_t>(from, 0, n);
  to = std::clamp<std::int64_t>(to, 0, n);
  if (to <= from) return;
  // g1 belongs to the frame at `to`, which is outside the range, so the last multiplied sample is
  // one step short of it: four frames from 0 to 1 get 0, 0.25, 0.5 and 0.75.
  const double step = (g1 - g0) / static_cast<double>(to - from);
  for (std::int64_t i = from; i < to; ++i)
    x[static_cast<std::size_t>(i)] *= static_cast<float>(g0 + step * static_cast<double>(i - from));
}

void arr_zero(std::span<float> x, std::int64_t from, std::int64_t to) noexcept {
  const auto n = static_cast<std::int64_t>(x.size());
  from = std::clamp<std::int64_t>(from, 0, n);
  to = std::clamp<std::int64_t>(to, 0, n);
  if (to > from) std::fill(x.begin() + from, x.begin() + to, 0.0f);
}

/// m frames of both channels, times the table gain unless it is exactly 1.
[[gnu::always_inline]] inline void copy_gain(float* sl, float* sr, const float* cl, const float* cr, std::size_t m,
                                             float gain) noexcept {
  // The exact test is enough because 0 dB gives pow(10, 0), which is exactly 1; the samples then
  // pass through bit for bit.
  if (gain == 1.0f) {
    std::copy(cl, cl + m, sl);
    std::copy(cr, cr + m, sr);
    return;
  }
  for (std::size_t i = 0; i < m; ++i) sl[i] = cl[i] * gain;
  for (std::size_t i = 0; i < m; ++i) sr[i] = cr[i] * gain;
}

/// Sets m frames of both channels to +0 plus the source times the table gain
/// (the gain skipped when exactly 1): what adding them to zeroed frames gives.
[[gnu::always_inline]] inline void set_gain(float* l, float* r, const float* cl, const float* cr, std::size_t m,
                                            float gain) noexcept {
  if (gain == 1.0f) {
    // Adding to 0.0f is not redundant: it turns a source sample of −0 into +0, as summing into a
    // cleared output would, so both render paths give identical bits.
    for (std::size_t i = 0; i < m; ++i) l[i] = 0.0f + cl[i];
    for (std::size_t i = 0; i < m; ++i) r[i] = 0.0f + cr[i];
    return;
  }
  for (std::size_t i = 0; i < m; ++i) l[i] = 0.0f + cl[i] * gain;
  for (std::size_t i = 0; i < m; ++i) r[i] = 0.0f + cr[i] * gain;
}

/// Adds m frames of both channels, times the table gain unless it is exactly 1.
[[gnu::always_inline]] inline void add_gain(float* l, float* r, const float* cl, const float* cr, std::size_t m,
                                            float gain) noexcept {
  if (gain == 1.0f) {
    for (std::size_t i = 0; i < m; ++i) l[i] += cl[i];
    for (std::size_t i = 0; i < m; ++i) r[i] += cr[i];
    return;
  }
  for (std::size_t i = 0; i < m; ++i) l[i] += cl[i] * gain;
  for (std::size_t i = 0; i < m; ++i) r[i] += cr[i] * gain;
}

// Resolves a buffer to raw channel pointers once, so rendering need not ask for them again. A mono
// buffer feeds channel 0 to both sides, and the shorter channel sets the frame count. The pointers
// stay valid only as long as the buffer they came from. A null buffer or null data yields a Source
// whose other members keep their defaults.
PlacedTable::Source arr_source(const desc::SampleBuffer* buf) noexcept {
  if (buf == nullptr || buf->data == nullptr) return {buf};
  const std::span<const float> cl = buf->data->channel(0);
  const std::span<const float> cr = buf->data->channel(buf->data->channels() > 1 ? 1 : 0);
  return {buf, cl.data(), cr.data(), std::min<std::uint64_t>(cl.size(), cr.size()), true};
}

}  // namespace

// Applies one placement's fades to a block spanning the times A to B: the gain rises from c to e
// and falls from f to g, all in the same unit. The two fades multiply, so where they overlap the
// result is the product of both ramps.
void fade_block(std::span<float> x, double A, double B, double c, double e, double f, double g) noexcept {
  const double n = static_cast<double>(x.size());
  if (x.empty() || !(B > A)) return;
  // Maps a time to the nearest frame of the block: with A = 0, B = 1 and four frames, 0.5 becomes
  // frame 2. The result may fall outside the block, which the helpers clamp.
  const auto pos = [&](double v) { return static_cast<std::int64_t>(std::floor((v - A) / (B - A) * n + 0.5)); };
  const auto end = static_cast<std::int64_t>(x.size());
  if (e > c) {
    if (c < B && A < e) {
      const std::int64_t pc = pos(c);
      std::int64_t from = 0;
      double g0 = 0.0;
      // The fade began at or before the first frame, so the ramp resumes part way: with c = 0, e =
      // 4, A = 1 and B = 2 the block runs from 0.25 towards 0.5. Otherwise the frames before c are
      // silenced and the ramp starts from 0 there.
      if (pc < 1) {
        g0 = (A - c) / (e - c);
      } else {
        arr_zero(x, 0, pc);
        from = pc;
      }
      // When the fade-in finishes in this block the ramp stops at e with gain 1 and later samples
      // keep their value; otherwise it runs to the block's end with the gain reached at B.
      const bool ends = e <= B;
      arr_ramp(x, from, ends ? pos(e) : end, g0, ends ? 1.0 : std::max((B - c) / (e - c), 0.0));
    }
  } else if (c >= A) {
    // A fade-in of no length is a hard start: everything before c is silenced, with no ramp and no
    // division by e − c.
    arr_zero(x, 0, pos(c));
  }
  if (g > f) {
    if (f < B && A < g) {
      const std::int64_t from = std::max<std::int64_t>(pos(f), 0);
      // A fade-out already under way at A resumes at its current gain; one that starts inside the
      // block begins at 1 from frame pos(f), leaving the samples before it alone.
      const double g0 = f < A ? std::clamp(1.0 - (A - f) / (g - f), 0.0, 1.0) : 1.0;
      if (g <= B) {
        arr_zero(x, pos(g), end);
        arr_ramp(x, from, pos(g), g0, 0.0);
      } else {
        arr_ramp(x, from, end, g0, std::clamp(1.0 - (B - f) / (g - f), 0.0, 1.0));
      }
    }
  } else if (g <= B) {
    // A fade-out of no length is a hard stop at g.
    arr_zero(x, pos(g), end);
  }
}

// Sorts the placements and spreads them over the layers so that no two in one layer overlap, which
// render relies on. Placements that fit in no layer are left out and counted in `dropped`.
PlacedTable PlacedTable::build(std::vector<Placement> placements,
                               std::vector<std::shared_ptr<const desc::SampleBuffer>> buffers, double gain_db) {
  PlacedTable t;
  // This must run before the sort and the layering: render indexes `buffers` with p.buffer
  // unchecked, and a placement without length has nothing to play.
  std::erase_if(placements, [&](const Placement& p) { return p.length == 0 || p.buffer >= buffers.size(); });
  // Ties on start go by `order`, and full ties keep their input order. The layering below needs
  // ascending starts, since it compares only with the last placement of each layer.
  std::stable_sort(placements.begin(), placements.end(), [](const Placement& a, const Placement& b) {
    return a.start != b.start ? a.start < b.start : a.order < b.order;
  });
  for (const Placement& p : placements) {
    bool laid = false;
    // First fit: a placement goes to the first layer whose last one has ended by its start. Spans
    // 0–10, 5–8 and 7–9 take layers 0, 1 and 2; a further 7–12 is dropped, while one starting at
    // 10 goes back to layer 0.
    for (auto& layer : t.layers) {
      if (layer.empty() || p.start >= layer.back().start + layer.back().length) {
        layer.push_back(p);
        laid = true;
        break;
      }
    }
    if (!laid) ++t.dropped;
  }
  for (const auto& b : buffers)
    if (b) t.ids.push_back(b->id);
  // Ids end up sorted and without duplicates. They cover every non-null buffer handed in, even one
  // that no placement uses.
  std::sort(t.ids.begin(), t.ids.end());
  t.ids.erase(std::unique(t.ids.begin(), t.ids.end()), t.ids.end());
  // The decibel value is limited before conversion, so −20 gives 0.1 and the lowest setting still
  // gives 0.00001 rather than silence.
  const float db = std::clamp(static_cast<float>(gain_db), -100.0f, 24.0f);
  t.gain = static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0));
  t.buffers = std::move(buffers);
  // Sources are taken from the table's own buffers, index for index; the shared pointers held
  // there keep the raw channel pointers alive.
  t.sources.reserve(t.buffers.size());
  for (const auto& b : t.buffers) t.sources.push_back(arr_source(b.get()));
  return t;
}

void PlacedTable::render(std::uint64_t a, std::span<float> left, std::span<float> right, std::span<float> scratch,
                         double rate) const noexcept {
  // Scratch holds left and right in two halves, so a block can be no longer than half of it.
  // Output frames beyond n end up zero.
  const std::size_t n = std::min({left.size(), right.size(), scratch.size() / 2});
  // The outputs are zero before the first placement adds to them; the
  // first placement that plays straight from its source writes its frames
  // in place of that zero and the sum (the same values), and zeroes the rest.
  bool cleared = false;
  // Runs its fills once at most, so each path can call it right before adding without wiping an
  // earlier placement's sound.
  const auto clear = [&]() noexcept {
    if (cleared) return;
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    cleared = true;
  };
  if (n == 0) {
    clear();
    return;
  }
  float* sl = scratch.data();
  float* sr = scratch.data() + scratch.size() / 2;
  // One cursor per layer, found afresh for each block, so a jump in position needs no reset. The
  // binary search works because ends ascend within a layer: with ends at 10, 20 and 30 and a = 20,
  // it lands on the third, as the second has just finished.
  std::array<std::size_t, 3> next{};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& L = layers[k];
    next[k] = static_cast<std::size_t>(
        std::partition_point(L.begin(), L.end(), [&](const Placement& p) { return p.start + p.length <= a; }) -
        L.begin());
  }
  // The rate only turns frames into fade times; it does not change which source frames are read.
  const double r = rate > 0 ? rate : qor_ffi::stream::kDefaultRate;
  const std::uint64_t b = a + n;
  // The cached source is used only while it still refers to the same buffer; otherwise it is
  // resolved again on the spot.
  const auto source_of = [&](const Placement& p) noexcept {
    const desc::SampleBuffer* buf = buffers[p.buffer].get();
    return p.buffer < sources.size() && sources[p.buffer].of == buf ? sources[p.buffer] : arr_source(buf);
  };
  // Most blocks: the first layer's next placement sounds over the whole
  // block inside its unfaded frames and nothing else starts before the
  // block's end. What the walk below writes for it, without the walk: its
  // source straight into the outputs, zeroes past the source's end.
  if (next[0] < layers[0].size() && (next[1] >= layers[1].size() || layers[1][next[1]].start >= b) &&
      (next[2] >= layers[2].size() || layers[2][next[2]].start >= b)) {
    const Placement& p = layers[0][next[0]];
    // Limiting the fade-out to the length keeps the unsigned subtraction from wrapping: length 100
    // with a fade-out of 150 gives an unfaded end at the placement's start.
    const bool plain = a >= p.start + p.fade_in && b <= p.start + p.length - std::min(p.fade_out, p.length);
    const Source source = plain ? source_of(p) : Source{};
    // A looping placement on an empty source must not get in here, as the remainder below would
    // divide by zero; it falls through to the walk, which skips it.
    if (source.present && (!p.looping || source.frames > 0)) {
      const std::uint64_t src0 = p.offset + (a - p.start);
      std::size_t w = 0;
      if (p.looping) {
        // The loop covers the whole source and restarts at frame 0, not at the offset. With 100
        // source frames and src0 = 250, a block of 128 plays 50 frames from 50 and then 78 from 0.
        std::uint64_t src = src0 % source.frames;
        while (w < n) {
          const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(n - w, source.frames - src));
          set_gain(left.data() + w, right.data() + w, source.left + src, source.right + src, m, gain);
          w += m;
          src = 0;
        }
      } else if (src0 < source.frames) {
        w = static_cast<std::size_t>(std::min<std::uint64_t>(n, source.frames - src0));
        set_gain(left.data(), right.data(), source.left + src0, source.right + src0, w, gain);
      }
      std::fill(left.begin() + static_cast<std::ptrdiff_t>(w), left.end(), 0.0f);
      std::fill(right.begin() + static_cast<std::ptrdiff_t>(w), right.end(), 0.0f);
      return;
    }
  }
  // Merges the layers back into start-then-order sequence. Float addition depends on order, so
  // this keeps the mix independent of which layer a placement landed in.
  for (;;) {
    std::size_t pick = 3;
    for (std::size_t k = 0; k < 3; ++k) {
      if (next[k] >= layers[k].size()) continue;
      const Placement& p = layers[k][next[k]];
      // The cursor stays put here: later placements in this layer start later still, so the layer
      // has nothing more for this block.
      if (p.start >= b) continue;
      if (pick == 3) {
        pick = k;
        continue;
      }
      const Placement& q = layers[pick][next[pick]];
      if (p.start < q.start || (p.start == q.start && p.order < q.order)) pick = k;
    }
    if (pick == 3) break;
    // The cursor advances at the pick, so the `continue` statements further down cannot make the
    // loop revisit the same placement.
    const Placement& p = layers[pick][next[pick]++];
    const Source source = source_of(p);
    if (!source.present) continue;
    const float* const cl = source.left;
    const float* const cr = source.right;
    const std::uint64_t frames = source.frames;
    // The range is never empty: the cursor search skipped placements ending by a, and the pick
    // skipped those starting at b or later.
    const std::uint64_t from = std::max(p.start, a), to = std::min(b, p.start + p.length);
    // A block inside the placement's unfaded frames: its fades leave every
    // sample as it is (the block's times are past the fade-in's end and
    // before the fade-out's start), so the source is added straight to the
    // outputs, as the scratch would have been.
    const bool plain = a >= p.start + p.fade_in && b <= p.start + p.length - std::min(p.fade_out, p.length);
    // The frames [w0, w1) of the block that this placement sounds on; the
    // rest of the scratch is zero, and adding zero leaves the outputs as they
    // are (they start at +0 and never become −0), so only the sounding run is added.
    const auto w0 = static_cast<std::size_t>(from - a);
    std::size_t w1 = w0;
    // Overwriting is allowed only while nothing has been written to the outputs; once `cleared` is
    // set, a plain placement must add instead.
    const bool first_plain = plain && !cleared;
    if (first_plain) {
      std::fill(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(w0), 0.0f);
      std::fill(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(w0), 0.0f);
    }
    // Sends one contiguous source run to its destination and moves w1 past it. Runs must therefore
    // come in playing order, and w1 afterwards marks the end of the sounding frames.
    const auto run = [&](const float* l, const float* rr, std::size_t m) noexcept {
      if (first_plain) set_gain(left.data() + w1, right.data() + w1, l, rr, m, gain);
      else if (plain) add_gain(left.data() + w1, right.data() + w1, l, rr, m, gain);
      else copy_gain(sl + w1, sr + w1, l, rr, m, gain);
      w1 += m;
    };
    const std::uint64_t src0 = p.offset + (from - p.start);
    // Looping wraps at the source's end until the span is filled; without looping, a source
    // shorter than the placement leaves w1 early and the remainder silent.
    if (p.looping) {
      if (frames == 0) continue;
      std::uint64_t src = src0 % frames;
      std::size_t left_over = static_cast<std::size_t>(to - from);
      while (left_over > 0) {
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(left_over, frames - src));
        run(cl + src, cr + src, m);
        left_over -= m;
        src = 0;
      }
    } else if (src0 < frames) {
      run(cl + src0, cr + src0, static_cast<std::size_t>(std::min<std::uint64_t>(to - from, frames - src0)));
    }
    // Zeroing the tail completes the outputs, so they count as cleared even if the source had
    // already ended and nothing was written.
    if (first_plain) {
      std::fill(left.begin() + static_cast<std::ptrdiff_t>(w1), left.end(), 0.0f);
      std::fill(right.begin() + static_cast<std::ptrdiff_t>(w1), right.end(), 0.0f);
      cleared = true;
    }
    if (plain || w1 == w0) continue;
    // The outputs must be zeroed before the sum at the end of this pass, since a faded placement
    // may be the first to sound.
    clear();
    // Scratch still holds whatever was there before, while fade_block works on all n frames
    // because its positions are relative to the whole block.
    std::fill(sl, sl + w0, 0.0f);
    std::fill(sr, sr + w0, 0.0f);
    std::fill(sl + w1, sl + n, 0.0f);
    std::fill(sr + w1, sr + n, 0.0f);
    if (p.fade_in > 0 || p.fade_out > 0) {
      // Frames become seconds: at a rate of 48000, a start at 48000 with a fade-in of 24000 gives
      // c = 1.0 and e = 1.5.
      const double A = static_cast<double>(a) / r, Bt = static_cast<double>(b) / r;
      const double c = static_cast<double>(p.start) / r;
      const double e = static_cast<double>(p.start + p.fade_in) / r;
      const double f = static_cast<double>(p.start + p.length - std::min(p.fade_out, p.length)) / r;
      const double g = static_cast<double>(p.start + p.length) / r;
      fade_block({sl, n}, A, Bt, c, e, f, g);
      fade_block({sr, n}, A, Bt, c, e, f, g);
    }
    for (std::size_t i = w0; i < w1; ++i) {
      left[i] += sl[i];
      right[i] += sr[i];
    }
  }
  // Covers a block in which no placement sounded, so the outputs never keep their former contents.
  clear();
}

// Validates and copies the points; one bad entry rejects the whole list. An empty list is valid
// and later acts as a gain of 1.
std::optional<LanePoints> LanePoints::make(const std::vector<std::pair<std::uint64_t, double>>& points) {
  LanePoints lp;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto [frame, gain] = points[i];
    // Frames must strictly rise, so a duplicate is refused too. The binary search and the division
    // by the segment length in gain_at depend on this.
    if (i > 0 && frame <= points[i - 1].first) return std::nullopt;
    if (!std::isfinite(gain) || gain < 0.0 || gain > kMaxLaneGain) return std::nullopt;
    lp.frames.push_back(frame);
    lp.gains.push_back(gain);
    lp.points.emplace_back(static_cast<double>(frame), gain);
  }
  return lp;
}

// Interpolates between the surrounding points and holds the end gains outside them. `cursor` is a
// hint owned by the caller: a stale one costs a search, not a wrong result, and it is updated for
// the next call.
double LanePoints::gain_at(double f, std::size_t& cursor) const noexcept {
  const std::size_t count = frames.size();
  if (count == 0) return 1.0;
  if (f <= static_cast<double>(frames[0])) {
    cursor = 0;
    return gains[0];
  }
  if (f >= static_cast<double>(frames[count - 1])) {
    cursor = count - 1;
    return gains[count - 1];
  }
  // True when segment i contains f, its end frame excluded. The bounds check comes first, so a
  // cursor left on the last point is handled.
  const auto holds = [&](std::size_t i) {
    return i + 1 < count && static_cast<double>(frames[i]) <= f && f < static_cast<double>(frames[i + 1]);
  };
  std::size_t i = cursor;
  if (!holds(i)) {
    // Forward playback usually crosses into the next segment, so that one is tried before
    // searching.
    if (holds(i + 1)) {
      i = i + 1;
    } else {
      // Finds the first point after f and steps back one: frames 0, 100, 200 with f = 150 give
      // index 2, hence segment 1. The early returns above guarantee a point on each side.
      const auto it = std::upper_bound(frames.begin(), frames.end(), f,
                                       [](double v, std::uint64_t fr) { return v < static_cast<double>(fr); });
      i = static_cast<std::size_t>(it - frames.begin()) - 1;
    }
  }
  cursor = i;
  const double f0 = static_cast<double>(frames[i]), f1 = static_cast<double>(frames[i + 1]);
  // From gain 1 at frame 100 to 0.5 at frame 200, frame 150 gets 0.75. The segment functions below
  // repeat this order of operations so that their rounding matches.
  return gains[i] + (gains[i + 1] - gains[i]) * (f - f0) / (f1 - f0);
}

namespace {

using LaneF64 = double __attribute__((vector_size(16)));
using LaneF32 = float __attribute__((vector_size(16)));
using LaneF32Half = float __attribute__((vector_size(8)));

/// Multiplies m samples of both channels by the gain of one point segment,
/// g0 + (g1 − g0) × (f − f0) / (f1 − f0) at frames f, f + 1, … (whole
/// numbers below 2^53, so f + j is exact), four frames at a time in two
/// register pairs (a vector of four doubles would live in memory on the
/// two-lane baseline): each lane computes what the per-sample formula does,
/// in the same order.
void lane_segment(const float* sl, const float* sr, float* l, float* r, std::size_t m, double f, double f0, double f1,
                  double g0, double g1) noexcept {
  const double dg = g1 - g0, df = f1 - f0;
  std::size_t j = 0;
  if (m >= 4) {
    LaneF64 fa = {f, f + 1.0}, fb = {f + 2.0, f + 3.0};
    const LaneF64 g0v = {g0, g0}, dgv = {dg, dg}, dfv = {df, df}, f0v = {f0, f0};
    const LaneF64 four = {4.0, 4.0};
    for (; j + 4 <= m; j += 4) {
      // The gain is computed in double and narrowed to float only at the end, as in the per-sample
      // path.
      const LaneF32Half ga = __builtin_convertvector(g0v + dgv * (fa - f0v) / dfv, LaneF32Half);
      const LaneF32Half gb = __builtin_convertvector(g0v + dgv * (fb - f0v) / dfv, LaneF32Half);
      const LaneF32 g = __builtin_shufflevector(ga, gb, 0, 1, 2, 3);
      LaneF32 a, b;
      // memcpy loads and stores without needing alignment. Both inputs are read before either
      // output is written, which lets apply pass the same memory as source and destination.
      std::memcpy(&a, sl + j, sizeof a);
      std::memcpy(&b, sr + j, sizeof b);
      a *= g;
      b *= g;
      std::memcpy(l + j, &a, sizeof a);
      std::memcpy(r + j, &b, sizeof b);
      fa += four;
      fb += four;
    }
    // Moves f to the first frame not yet done: with m = 10 the vectors handle eight and the loop
    // below the last two.
    f += static_cast<double>(j);
  }
  for (; j < m; ++j, f += 1.0) {
    const auto g = static_cast<float>(g0 + dg * (f - f0) / df);
    l[j] = sl[j] * g;
    r[j] = sr[j] * g;
  }
}

#if defined(__x86_64__)
/// `lane_segment` four frames at a time in one AVX2 register: each lane as
/// two at a time.
__attribute__((target("avx2"))) void lane_segment_wide(const float* sl, const float* sr, float* l, float* r,
                                                       std::size_t m, double f, double f0, double f1, double g0,
                                                       double g1) noexcept {
  using Wide = rt::vmath::V4d;
  // Compiled for AVX2, so it may run only on a processor that has it; apply_from tests
  // rt::vmath::wide() before calling.
  const double dg = g1 - g0, df = f1 - f0;
  std::size_t j = 0;
  if (m >= 4) {
    Wide fv = {f, f + 1.0, f + 2.0, f + 3.0};
    const Wide g0v = {g0, g0, g0, g0}, dgv = {dg, dg, dg, dg}, dfv = {df, df, df, df}, f0v = {f0, f0, f0, f0};
    const Wide four = {4.0, 4.0, 4.0, 4.0};
    for (; j + 4 <= m; j += 4) {
      const LaneF32 g = __builtin_convertvector(g0v + dgv * (fv - f0v) / dfv, LaneF32);
      LaneF32 a, b;
      std::memcpy(&a, sl + j, sizeof a);
      std::memcpy(&b, sr + j, sizeof b);
      a *= g;
      b *= g;
      std::memcpy(l + j, &a, sizeof a);
      std::memcpy(r + j, &b, sizeof b);
      fv += four;
    }
    f += static_cast<double>(j);
  }
  for (; j < m; ++j, f += 1.0) {
    const auto g = static_cast<float>(g0 + dg * (f - f0) / df);
    l[j] = sl[j] * g;
    r[j] = sr[j] * g;
  }
}
#endif

void lane_constant(const float* sl, const float* sr, float* l, float* r, std::size_t m, float g) noexcept {
  for (std::size_t j = 0; j < m; ++j) {
    l[j] = sl[j] * g;
    r[j] = sr[j] * g;
  }
}

}  // namespace

void LanePoints::apply(std::int64_t p, std::span<float> left, std::span<float> right,
                       std::size_t& cursor) const noexcept {
  // Works in place by passing the outputs as their own source.
  apply_from(p, left.data(), right.data(), left, right, cursor);
}

void LanePoints::apply_from(std::int64_t p, const float* sl, const float* sr, std::span<float> left,
                            std::span<float> right, std::size_t& cursor) const noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  const std::size_t count = frames.size();
  constexpr std::int64_t kExact = std::int64_t{1} << 52;
  // The fast path needs frame numbers that convert to double without rounding and fit the signed
  // comparisons. The last point bounds the others because they are sorted. An empty list also
  // fails the test, which keeps frames[0] below from being read.
  const bool exact = count > 0 && frames[count - 1] < static_cast<std::uint64_t>(kExact) && p > -kExact &&
                     p < kExact - static_cast<std::int64_t>(n);
  if (!exact) {
    // Fallback for very large positions and for no points: each sample asks gain_at, which returns
    // 1 without points, so the source is simply copied.
    for (std::size_t k = 0; k < n; ++k) {
      const auto g = static_cast<float>(gain_at(static_cast<double>(p + static_cast<std::int64_t>(k)), cursor));
      left[k] = sl[k] * g;
      right[k] = sr[k] * g;
    }
    return;
  }
  // Frame by frame this is gain_at: constant before the first and after the
  // last point, interpolated inside a segment; here one run per segment.
  const auto first = static_cast<std::int64_t>(frames[0]), last = static_cast<std::int64_t>(frames[count - 1]);
  float* l = left.data();
  float* r = right.data();
  std::size_t k = 0;
  while (k < n) {
    const std::int64_t t = p + static_cast<std::int64_t>(k);
    std::size_t m;
    if (t <= first) {
      // The run includes the first point itself: with that point at 10 and t = 8 it covers frames
      // 8, 9 and 10. Every branch yields at least one frame, so the loop always advances.
      m = static_cast<std::size_t>(std::min<std::int64_t>(first - t + 1, static_cast<std::int64_t>(n - k)));
      cursor = 0;
      lane_constant(sl + k, sr + k, l + k, r + k, m, static_cast<float>(gains[0]));
    } else if (t >= last) {
      m = n - k;
      cursor = count - 1;
      lane_constant(sl + k, sr + k, l + k, r + k, m, static_cast<float>(gains[count - 1]));
    } else {
      // The cursor's segment holds t most blocks: the search only when it does not.
      if (cursor + 1 >= count || static_cast<std::int64_t>(frames[cursor]) > t ||
          t >= static_cast<std::int64_t>(frames[cursor + 1]))
        (void)gain_at(static_cast<double>(t), cursor);
      const std::size_t i = cursor;
      const auto end = static_cast<std::int64_t>(frames[i + 1]);
      // Stops before the next point's frame, which opens the following run with its own gain.
      m = static_cast<std::size_t>(std::min<std::int64_t>(end - t, static_cast<std::int64_t>(n - k)));
#if defined(__x86_64__)
      if (rt::vmath::wide())
        lane_segment_wide(sl + k, sr + k, l + k, r + k, m, static_cast<double>(t), static_cast<double>(frames[i]),
                          static_cast<double>(frames[i + 1]), gains[i], gains[i + 1]);
      else
#endif
        lane_segment(sl + k, sr + k, l + k, r + k, m, static_cast<double>(t), static_cast<double>(frames[i]),
                     static_cast<double>(frames[i + 1]), gains[i], gains[i + 1]);
    }
    k += m;
  }
}

// Gains are compared by bit pattern, so 0.0 and −0.0 count as different even though they compare
// equal as numbers.
bool LanePoints::same_as(const LanePoints& o) const noexcept {
  if (frames != o.frames || gains.size() != o.gains.size()) return false;
  for (std::size_t i = 0; i < gains.size(); ++i)
    if (std::bit_cast<std::uint64_t>(gains[i]) != std::bit_cast<std::uint64_t>(o.gains[i])) return false;
  return true;
}

// Takes the block's target gain before apply_gain runs. It returns false when there are no points,
// no ramp is pending and the gain is exactly 1, meaning that neither gain stage would change the
// signal.
bool LaneGainState::begin(const LanePoints* points, double g, double rate) noexcept {
  if (first) {
    // The very first gain is taken at once, with no ramp from an unrelated starting value.
    current = target = g;
    first = false;
  } else if (g != target) {
    // A change is spread over 20 ms, or 960 frames at 48000. The ramp starts from the current
    // gain, so a new target arriving mid-ramp continues without a jump over a fresh full length.
    // At one frame or less the gain simply switches.
    const double frames = std::round(rate * 0.02);
    if (frames > 1.0) {
      ramp_left = static_cast<std::uint64_t>(frames);
      step = (g - current) / frames;
    } else {
      current = g;
      ramp_left = 0;
    }
    target = g;
  }
  const bool has_points = points != nullptr && !points->frames.empty();
  // The exact comparison with 1.0 works because a finished ramp is set to its target rather than
  // left with accumulated rounding.
  return has_points || ramp_left > 0 || current != 1.0;
}

void LaneGainState::apply_gain(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  std::size_t i = 0;
  // The ramp carries on across blocks through ramp_left and `current`. The first sample already
  // has one step applied: from 1 to 0 over 960 frames it gets 959/960, and the last gets exactly
  // 0.
  for (; i < n && ramp_left > 0; ++i) {
    --ramp_left;
    current = ramp_left == 0 ? target : current + step;
    const auto k = static_cast<float>(current);
    left[i] *= k;
    right[i] *= k;
  }
  // This must follow the ramp: `current` may equal 1 at the start of a block that is only
  // beginning to move away from it.
  if (current == 1.0) return;
  const auto k = static_cast<float>(current);
  for (; i < n; ++i) {
    left[i] *= k;
    right[i] *= k;
  }
}

}  // namespace qor_graph::arrangement
