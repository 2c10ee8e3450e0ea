#pragma once
// Arrangement playback's shaping of placed clips: the linear fades of a
// placement over one block, and the lane-gain state that applies gain
// points on the timeline with a smoothed lane gain.

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>

#include "qor_graph/payloads.hpp"

namespace qor_graph::arrangement {

/// Realtime: multiplies one channel's block (from time `a` to `b`, seconds)
/// by a placement's linear fade-in from `start` to `in_end` and fade-out
/// from `out_start` to `end`, zeroing what lies outside the placement.
void fade_block(std::span<float> x, double a, double b, double start, double in_end, double out_start,
                double end) noexcept;

struct LaneGainState {
  /// The point segment last used.
  std::size_t cursor = 0;
  double current = 1.0, target = 1.0, step = 0.0;
  std::uint64_t ramp_left = 0;
  bool first = true;

  /// Realtime: takes lane gain `g` (a change ramps over 20 ms at `rate`);
  /// false when nothing is left to do (no points, no ramp, a gain of 1).
  bool begin(const LanePoints* points, double g, double rate) noexcept;
  /// Realtime: the smoothed lane gain over the block, after the points.
  void apply_gain(std::span<float> left, std::span<float> right) noexcept;

  /// Realtime: the points over the block's pieces of timeline frames (while
  /// the clock stands still every piece uses its current frame), then the
  /// lane gain. `Pieces` yields pieces with a frame, an offset and a count.
  template <class Pieces>
  void process_pieces(const LanePoints* points, Pieces pieces, std::span<float> left, std::span<float> right,
                      double g, double rate) noexcept {
    process_pieces_from(points, pieces, left.data(), right.data(), left, right, g, rate);
  }
  /// Realtime: `process_pieces` with the block read from `src_left` and
  /// `src_right` (as many samples as the outputs hold; they may be the
  /// outputs): each sample is multiplied once on its way into the outputs.
  /// The pieces are taken by reference: a copy through memory costs a
  /// block's op more than walking them.
  template <class Pieces>
  void process_pieces_from(const LanePoints* points, Pieces&& pieces, const float* src_left, const float* src_right,
                           std::span<float> left, std::span<float> right, double g, double rate) noexcept {
    const std::size_t n = std::min(left.size(), right.size());
    // The frames below `done` are in the outputs.
    std::size_t done = src_left == left.data() && src_right == right.data() ? n : 0;
    const auto copy_to = [&](std::size_t to) noexcept {
      if (to <= done) return;
      std::copy(src_left + done, src_left + to, left.data() + done);
      std::copy(src_right + done, src_right + to, right.data() + done);
      done = to;
    };
    if (!begin(points, g, rate)) {
      copy_to(n);
      return;
    }
    if (points != nullptr && !points->frames.empty()) {
      typename std::remove_cvref_t<Pieces>::Piece p;
      while (pieces.next(p)) {
        if (p.offset >= left.size() || p.offset >= right.size()) break;
        const std::span<float> l = left.subspan(p.offset, std::min(p.count, left.size() - p.offset));
        const std::span<float> r = right.subspan(p.offset, std::min(p.count, right.size() - p.offset));
        copy_to(p.offset);
        const bool fresh = done <= p.offset;
        const float* sl = fresh ? src_left + p.offset : l.data();
        const float* sr = fresh ? src_right + p.offset : r.data();
        if (pieces.moving()) {
          points->apply_from(p.frame, sl, sr, l, r, cursor);
        } else {
          const auto k = static_cast<float>(points->gain_at(static_cast<double>(p.frame), cursor));
          for (std::size_t i = 0; i < l.size(); ++i) l[i] = sl[i] * k;
          for (std::size_t i = 0; i < r.size(); ++i) r[i] = sr[i] * k;
        }
        if (fresh) done = std::max(done, p.offset + std::min(l.size(), r.size()));
      }
    }
    copy_to(n);
    apply_gain(left, right);
  }
};

}  // namespace qor_graph::arrangement
