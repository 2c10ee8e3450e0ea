/*
 * Turns geometry runs into clips with a start, length, offset and role. `layer_clips` walks the
 * lane runs by start time and carries the last body clip and its loop phase from run to run, so
 * that a continuing run lengthens that clip instead of starting another. `loop_run_clips` maps
 * each usable loop run to one clip, with no joining.
 */
#include "order.hpp"
#include "qor_compile/arrangement/plan/clips.hpp"

#include <algorithm>

namespace qor_compile::arrangement::plan::clips {

namespace {

constexpr std::uint8_t kCold = 0, kLoop = 1, kTail = 2;

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

ArrangementClipPlan clip(std::int64_t offset, std::int64_t start, std::int64_t length, std::uint8_t role) {
  ArrangementClipPlan c;
  c.offset = offset;
  c.start = start;
  c.length = length;
  c.role = role;
  return c;
}

}  // namespace

std::vector<ArrangementClipPlan> layer_clips(std::span<const stages::GeometryRun> runs, const StemContext& stems,
                                             std::int64_t joint_fade) {
  std::vector<const stages::GeometryRun*> order;
  for (const auto& r : runs) order.push_back(&r);
  stable_order(order,
                   [](const auto* a, const auto* b) { return a->start.value_or(0) < b->start.value_or(0); });

  std::vector<ArrangementClipPlan> out;
  bool chained = false;
  std::size_t last = 0;
  std::int64_t phase = 0;
  // Skipped runs leave `chained`, `last` and `phase` as they were, so a chain can pass over them.
  for (const auto* r : order) {
    if (r->kind != "lane") continue;
    const std::int64_t s = r->start.value_or(0), e = r->end.value_or(0), L = r->loop_length.value_or(0),
                       o = r->phase.value_or(0);
    if (L < 1 || e <= s) continue;
    bool fade_in_needed = false;
    bool own = true;
    if (chained && last < out.size()) {
      auto& P = out[last];
      if (P.start + P.length == s && r->continues) {
        // Material that meets at a different loop position cannot be merged: the earlier clip
        // fades out and the run gets its own clip that fades in.
        if (phase % L != o % L) {
          P.fade_out = joint_fade;
          fade_in_needed = true;
        } else if (P.role == kLoop) {
          P.length += e - s;
          phase = (phase + e - s) % L;
          own = false;
        } else {
          // A cold clip may grow only to the end of the loop length; the rest becomes a loop clip
          // from offset 0. With L = 100, phase 60 and a span of 90, the cold clip gains 40, a loop
          // clip of 50 follows and the phase is 50.
          const std::int64_t room = L - phase, span = e - s;
          P.length += std::min(room, span);
          if (room < span) {
            out.push_back(clip(0, s + room, span - room, kLoop));
            phase = (span - room) % L;
            last = out.size() - 1;
          } else {
            // An exact fit leaves the phase at L, which the next joint reads as 0, with no room
            // left in the cold clip.
            phase += span;
          }
          own = false;
        }
      }
    }
    if (own) {
      if (r->entry == "cold" && present(stems.cold)) {
        // A cold end past the run, or none, makes the whole run cold.
        const std::int64_t c = r->cold_end && *r->cold_end <= e ? *r->cold_end : e;
        auto cold = clip(o, s, c - s, kCold);
        if (fade_in_needed) cold.fade_in = joint_fade;
        out.push_back(cold);
        if (c < e) {
          out.push_back(clip(0, c, e - c, kLoop));
          phase = (e - c) % L;
        } else {
          // Not wrapped by L, because the cold clip's offset is not wrapped either.
          phase = o + (c - s);
        }
        last = out.size() - 1;
      } else {
        auto body = clip(o % L, s, e - s, kLoop);
        if (fade_in_needed) body.fade_in = joint_fade;
        out.push_back(body);
        phase = (o + e - s) % L;
        last = out.size() - 1;
      }
    }
    // Also reached by runs merged into an earlier clip. `last` keeps pointing at the body, not the
    // tail.
    if (r->exit == "tail" && stems.tail_length > 0 && present(stems.tail))
      out.push_back(clip(0, e, stems.tail_length, kTail));
    chained = r->exit == "continue";
  }
  return out;
}

std::vector<ArrangementClipPlan> loop_run_clips(std::span<const stages::GeometryRun> runs,
                                                const std::optional<std::string>& loop_stem) {
  std::vector<ArrangementClipPlan> out;
  for (const auto& r : runs) {
    if (r.kind != "loop") continue;
    const std::int64_t L = r.loop_length.value_or(0), s = r.start.value_or(0), e = r.end.value_or(0);
    if (L <= 0 || s >= e) continue;
    auto c = clip(r.phase.value_or(0) % L, s, e - s, kLoop);
    c.stem = loop_stem;
    out.push_back(c);
  }
  return out;
}

}  // namespace qor_compile::arrangement::plan::clips
