// One section block's lane runs, bar-loop runs, treatment jobs and
// rendered-only entries.
#include <cmath>
#include <set>

#include "geometry/internal.hpp"
#include "lower/num.hpp"
#include "qor_contract/lower.hpp"
#include "qor_contract/time.hpp"
#include "qor_contract/treatments.hpp"

namespace qor_contract::geometry {

namespace {

using lower::detail::jmax;
using lower::detail::jmin;
using lower::detail::kNaN;
using lower::detail::rnd;
using lower::detail::rnd0;
using types::Param;

// Gain points over a lane's whole span, with the first and last bar it covers. lane_gain stores
// one per lane it builds an envelope for, and window_envelope searches them by bar.
struct LaneEnvelope {
  Envelope points;
  double first = 0, last = 0;
};

// One stretch that reads the source loop without wrapping. All three values are quarter notes:
// `start` counts from the block's start and `source` from the loop's start.
struct Segment {
  double start = 0, source = 0, length = 0;
};

// Where a lane plays in its block: bars `from`..`to`, less the lead cut
// from its first bar and the trim from its last (beats), its loop and its
// edge fades.
struct LaneSpan {
  double loop_bars = 0, src_qn_per_bar = 0;
  double from = 0, to = 0;
  double lead = 0, trim = 0;
  // Quarter notes from the block's start, with lead and trim already taken off.
  double start = 0, end = 0;
  std::string fade_in_shape, fade_out_shape;
  double fade_in = 0, fade_out = 0;
  double loop_qn() const { return loop_bars * src_qn_per_bar; }
};

// A param as a whole number: its number (a text read as one) truncated;
// none when the param is missing.
std::optional<double> whole(const std::optional<types::Map<Param>>& params, std::string_view key) {
  if (!params) return std::nullopt;
  const Param* p = params->get(key);
  if (!p) return std::nullopt;
  // A NaN stays NaN through the truncation, so callers get a value that they must still test.
  return std::trunc(treatments::param_number(*p));
}

// "bars", else "window_bars", as a whole number of at least 1.
double loop_count(const std::optional<types::Map<Param>>& params) {
  auto v = whole(params, "bars");
  // The fallback applies just when "bars" is absent. A "bars" that reads as NaN, or as 0.5 and so
  // truncates to 0, ends as 1 without a look at "window_bars".
  if (!v) v = whole(params, "window_bars");
  if (!v || !std::isfinite(*v) || *v < 1) return 1;
  return *v;
}

std::string shape_or_default(const std::optional<std::string>& c) {
  return c && !c->empty() ? *c : std::string("equalPower");
}

// Holds the working state for one block. treated_bars fills `treated_`, lanes read it and fill
// `lane_envs_`, and treatments read that, so the three stages depend on their order in run.
class Block {
 public:
  Block(Plan& plan, const types::SectionBlock& block, const BlockCtx& cx)
      : plan_(plan), block_(block), cx_(cx), q_(time::qn_per_bar(block.meter)), B_(std::trunc(block.bars)),
        frame_mode_(plan.law == "compiler" && plan.has_frames && cx.has_frames) {}

  Handover run(Handover previous);

 private:
  Plan& plan_;
  const types::SectionBlock& block_;
  const BlockCtx& cx_;
  const double q_, B_;
  // Decides the unit of every envelope x in this class: frames from the block's start when true,
  // quarter notes from the block's start when false.
  const bool frame_mode_;
  // Stem key to the 1-based bars taken by treatments. The set is ordered, and joined_bars relies
  // on walking it upwards.
  std::map<std::string, std::set<double>> treated_;
  std::map<std::string, std::vector<LaneEnvelope>> lane_envs_;

  // Quarter notes to the nearest whole frame, halves going up: at 3 frames per quarter note, 1.5
  // gives 4.5 and then 5.
  double fr(double x) const { return std::floor(x * plan_.fpq + 0.5); }
  const StemLoop* loop_of(const std::string& key) const {
    auto it = plan_.stem_index.find(key);
    // The pointer leads into the plan's own list, so it holds only while that list is left
    // unchanged.
    return it == plan_.stem_index.end() ? nullptr : &plan_.stem_loops[it->second].second;
  }
  std::vector<types::EnvelopePoint> placed(const Envelope& env) const {
    std::vector<types::EnvelopePoint> out;
    for (const auto& p : env) {
      types::EnvelopePoint e;
      if (frame_mode_) {
        e.frame = cx_.start_frame + p.x;
        // The beat position is derived from the frame offset, so both fields of a point name the
        // same moment.
        e.qn = cx_.start_qn + p.x / plan_.fpq;
      } else {
        e.qn = cx_.start_qn + p.x;
      }
      e.gain = p.g;
      out.push_back(e);
    }
    return out;
  }

  void treated_bars();
  void lane(const types::SectionLane& lane, Handover& previous, Handover& next);
  // The steps of one lane: where it plays, its gain envelope over the whole
  // span, the runs of bars no treatment takes, each run's loop segments,
  // passes and envelope, and how the run joins the one before it.
  std::optional<LaneSpan> lane_span(const types::SectionLane& ln) const;
  std::optional<Envelope> lane_gain(const types::SectionLane& ln, const LaneSpan& sp);
  std::vector<std::pair<double, double>> joined_bars(const std::string& stem_key, const LaneSpan& sp) const;
  std::vector<Segment> segments(const types::SectionLane& ln, const LaneSpan& sp, double a, double b, double lead,
                                double trim) const;
  void add_passes(types::GeometryRun& run, const std::vector<Segment>& segs) const;
  std::vector<types::EnvelopePoint> gain_over(const Envelope& lane_env, const std::vector<Segment>& segs) const;
  std::vector<types::EnvelopePoint> edge_fades(const std::vector<Segment>& segs, const LaneSpan& sp, double fade_in,
                                               double fade_out) const;
  // Entry and exit of a run; the run it continues, taken from `previous`.
  std::optional<size_t> chain(types::GeometryRun& run, const std::string& stem_key, bool cold, Handover& previous);
  void treatment(const types::ContractTreatment& t);
  std::optional<Envelope> window_envelope(const types::ContractTreatment& t) const;
};

// Marks the bars that lanes must leave free. Loops take their bars in every plan, the other listed
// types only when the plan has all_treatments set.
void Block::treated_bars() {
  if (!block_.treatments) return;
  for (const auto& t : *block_.treatments) {
    double s;
    const bool loop = t.type == "loop";
    if (loop) {
      s = loop_count(t.params);
    } else if (!plan_.all_treatments) {
      continue;
    } else if (t.type == "stutter" || t.type == "gap" || t.type == "tape_stop" || t.type == "fill_roll8" ||
               t.type == "fill_roll16" || t.type == "fill_accel" || t.type == "reverse_bar") {
      s = 1;
    } else if (t.type == "hp_sweep" || t.type == "lp_sweep") {
      auto v = whole(t.params, "bars");
      // A sweep whose length is not a number takes no bar at all, while one with no length takes a
      // single bar.
      if (v && std::isnan(*v)) continue;
      s = jmax(1, v.value_or(1));
    } else {
      continue;
    }
    double b = std::trunc(t.bar);
    // Cut at the block's end: in an 8-bar block, a loop at bar 7 with 4 bars would reach bar 10
    // and takes bars 7 and 8.
    double last = jmin(b + s - 1, B_);
    double first;
    if (loop) {
      // A loop that starts before bar 1 or past the block's end takes nothing. This is the same
      // test that treatment makes before it emits loop runs, so emptied bars and loop runs agree.
      if (!(1 <= b && std::isfinite(b) && b <= last)) continue;
      first = b;
    } else {
      // Other types are clipped instead of refused: a 3-bar sweep at bar 0 ends at bar 2 and takes
      // bars 1 and 2.
      first = jmax(b, 1);
    }
    auto& set = treated_[t.stem_key];
    for (double x = first; x <= last; x += 1) set.insert(x);
  }
}

// Resolves the lane's bars, cuts and fades against the block. Gives none when the stem has no loop
// of positive length or when nothing is left to play, and lane then emits no run.
std::optional<LaneSpan> Block::lane_span(const types::SectionLane& ln) const {
  const StemLoop* sl = loop_of(ln.stem_key);
  if (!sl || !(sl->loop_bars > 0)) return std::nullopt;
  LaneSpan sp;
  sp.loop_bars = sl->loop_bars;
  // The source loop is measured in the stem's own meter when it has one, else in the block's. A
  // difference between the two sends segments down its general path.
  sp.src_qn_per_bar = sl->meter && !sl->meter->empty() ? time::qn_per_bar(*sl->meter) : q_;
  sp.from = jmax(1, std::trunc(ln.from_bar));
  double to = B_;
  // The end bar is exclusive: 5 makes bar 4 the last one. Missing, zero or NaN means the lane
  // plays to the block's end.
  if (ln.end_bar && *ln.end_bar != 0 && !std::isnan(*ln.end_bar)) to = std::trunc(*ln.end_bar) - 1;
  sp.to = jmin(to, B_);
  if (sp.to < sp.from) return std::nullopt;
  sp.lead = ln.start_offset_beats && *ln.start_offset_beats > 0 ? *ln.start_offset_beats : 0;
  // The trim belongs to the lane's own last bar. With an end bar of 7 in a 4-bar block, that bar
  // is 6 and lies outside, so no trim is taken from bar 4.
  sp.trim = ln.end_trim_beats && *ln.end_trim_beats > 0 && to <= B_ ? *ln.end_trim_beats : 0;
  // Bars are 1-based: from bar 3 with 4 quarter notes a bar and a lead of 1, the start is 1 + 2 *
  // 4 = 9.
  sp.start = sp.lead + (sp.from - 1) * q_;
  sp.end = sp.to * q_ - sp.trim;
  if (sp.end - sp.start <= 1e-9) return std::nullopt;
  sp.fade_in_shape = shape_or_default(ln.fade_in_curve);
  sp.fade_out_shape = shape_or_default(ln.fade_out_curve);
  sp.fade_in = ln.fade_in_beats;
  sp.fade_out = ln.fade_out_beats.value_or(0);
  return sp;
}

// Splits the span into inclusive bar ranges around the treated bars. For bars 1 to 8 with 3 and 4
// treated, `c` goes from 1 to 4 to 5 and the result is 1-2 and 5-8.
std::vector<std::pair<double, double>> Block::joined_bars(const std::string& stem_key, const LaneSpan& sp) const {
  std::vector<double> treated;
  if (auto it = treated_.find(stem_key); it != treated_.end())
    for (double x : it->second)
      if (sp.from <= x && x <= sp.to) treated.push_back(x);
  std::vector<std::pair<double, double>> runs;
  double c = sp.from;
  for (double t : treated) {
    if (c < t) runs.push_back({c, t - 1});
    c = t + 1;
  }
  if (c <= sp.to) runs.push_back({c, sp.to});
  return runs;
}

// Builds one envelope over the untouched span, before treatments split it, so that runs and
// treatments cut their parts from the same curve. None means that edge_fades can shape the runs
// alone.
std::optional<Envelope> Block::lane_gain(const types::SectionLane& ln, const LaneSpan& sp) {
  bool targeted = false;
  if (block_.treatments)
    for (const auto& t : *block_.treatments) {
      double b = std::trunc(t.bar);
      // Here a treatment counts by its start bar alone, whether or not treated_bars took any bars
      // for it.
      if (t.stem_key == ln.stem_key && sp.from <= b && b <= sp.to) targeted = true;
    }
  const bool has_points = ln.gain_envelope && !ln.gain_envelope->empty();
  // Fades without gain points need a full envelope only when a treatment starts within the lane,
  // because its window may fall inside a fade.
  if (!has_points && !(targeted && (sp.fade_in > 0 || sp.fade_out > 0))) return std::nullopt;
  double s = sp.start, en = sp.end, fin = sp.fade_in, fout = sp.fade_out;
  std::vector<AxisPoint> gp;
  if (ln.gain_envelope)
    for (const auto& p : *ln.gain_envelope) gp.push_back({frame_mode_ ? fr(p.qn) : p.qn, p.db});
  if (frame_mode_) {
    s = fr(sp.start);
    en = fr(sp.end);
    fin = fr(sp.fade_in);
    fout = fr(sp.fade_out);
  }
  // Each fade is capped at the length of the span, so neither reaches past the other end.
  Envelope env = run_envelope(s, en, jmin(fin, en - s), sp.fade_in_shape, jmin(fout, en - s), sp.fade_out_shape, gp,
                              frame_mode_);
  // Recorded with the lane's whole bar range; window_envelope picks from these by a treatment's
  // start bar.
  lane_envs_[ln.stem_key].push_back({env, sp.from, sp.to});
  return env;
}

// Cuts bars a to b wherever the source loop wraps. The result is in play order, and it is empty
// when the phase is not finite, which makes lane skip the run.
std::vector<Segment> Block::segments(const types::SectionLane& ln, const LaneSpan& sp, double a, double b,
                                     double lead, double trim) const {
  const double q = q_, q_src = sp.src_qn_per_bar, L = sp.loop_bars, loop_qn = sp.loop_qn();
  std::vector<Segment> segs;
  // With no phase, equal meters and uncut edges, the loop follows the block's bar grid, so the
  // wraps can be found in whole bars without any tolerance.
  if (!ln.phase_beats && q_src == q && lead == 0 && trim == 0) {
    // With a 4-bar loop and bars 3 to 6, k runs from 0 to 1: bars 3-4 read from two bars into the
    // loop, then bars 5-6 read from its start.
    double k0 = std::trunc((a - 1) / L), k1 = std::trunc((b - 1) / L);
    for (double k = k0; k <= k1; k += 1) {
      double first = jmax(a, L * k + 1), last = jmin(b, L * (k + 1));
      segs.push_back({q * (first - 1), q * (first - (L * k + 1)), q * (last - first + 1)});
    }
    return segs;
  }
  // Without a phase, the lane's own offset from bar 1 is used, so the loop still lines up with the
  // block's start.
  double p = ln.phase_beats ? *ln.phase_beats : (sp.from - 1) * q;
  if (!std::isfinite(p)) return segs;
  double s0 = lead + (a - 1) * q, s1 = b * q - trim;
  // Lead counts towards the source position too, so cutting the start skips that much of the loop
  // instead of playing it late. From bar 1 with no phase, bar 5 of a 4-beat meter over a 12-beat
  // loop gives 16 mod 12 = 4.
  double r = std::fmod(lead + (a - sp.from) * q + p, loop_qn);
  // fmod keeps the sign of its left operand: a phase of -1 in a 16-beat loop gives -1, which
  // becomes 15.
  if (r < 0) r += loop_qn;
  // A position within rounding error of the wrap counts as the loop's start; otherwise a sliver of
  // a segment would come first.
  if (r < 1e-9 || loop_qn - r < 1e-9) r = 0;
  double pos = s0;
  for (double n = 0; s1 - pos > 1e-9;) {
    double source = n == 0 ? r : 0;
    segs.push_back({pos, source, jmin(loop_qn - source, s1 - pos)});
    n += 1;
    // Worked out afresh from s0 for each piece, so rounding errors do not add up over many wraps.
    pos = s0 + (loop_qn - r) + loop_qn * (n - 1);
  }
  return segs;
}

// Turns each segment into a pass placed on the timeline by adding the block's start. The source
// position is given in quarter notes in both modes; frame fields are set in frame mode alone.
void Block::add_passes(types::GeometryRun& run, const std::vector<Segment>& segs) const {
  for (const auto& s : segs) {
    types::GeometryPass pass;
    pass.start_qn = cx_.start_qn + s.start;
    pass.length_qn = s.length;
    pass.source_qn = s.source;
    if (frame_mode_) {
      pass.start_frame = cx_.start_frame + rnd0(s.start * plan_.fpq);
      pass.length_frames = rnd0(s.length * plan_.fpq);
    }
    run.passes.push_back(pass);
  }
}

// Clips the lane's envelope to each segment and merges the parts into one sorted list, placed on
// the timeline.
std::vector<types::EnvelopePoint> Block::gain_over(const Envelope& lane_env, const std::vector<Segment>& segs) const {
  Envelope pts;
  for (const auto& s : segs) {
    double x0 = s.start, x1 = s.start + s.length;
    if (frame_mode_) {
      x0 = fr(s.start);
      // The end is the rounded start plus the rounded length, not the rounded end, which can
      // differ by a frame.
      x1 = x0 + fr(s.length);
    }
    for (const auto& p : clip_env(lane_env, x0, x1))
      if (std::none_of(pts.begin(), pts.end(), [&](const AxisPoint& y) { return y.x == p.x; })) pts.push_back(p);
  }
  treatments::js_sort(pts, [](const AxisPoint& x, const AxisPoint& y) { return x.x - y.x; });
  return placed(pts);
}

// Shapes a run that has no lane envelope. `segs` must not be empty, since the run's edges come
// from its first and last segment.
std::vector<types::EnvelopePoint> Block::edge_fades(const std::vector<Segment>& segs, const LaneSpan& sp,
                                                    double fade_in, double fade_out) const {
  const std::string &in_shape = sp.fade_in_shape, &out_shape = sp.fade_out_shape;
  const double s = segs.front().start, en = segs.back().start + segs.back().length;
  Envelope fin, fout;
  if (fade_in > 0) fin = curve(s, s + jmin(fade_in, en - s), true, in_shape);
  if (fade_out > 0) fout = curve(en - jmin(fade_out, en - s), en, false, out_shape);
  std::vector<types::EnvelopePoint> pts;
  if (frame_mode_) {
    // In frame mode each fade is drawn twice, in quarter notes and in frames, and points are
    // paired by index. That needs `curve` to give equally many points for both.
    const double sf = fr(s), ef = fr(segs.back().start) + fr(segs.back().length);
    Envelope ffin, ffout;
    if (fade_in > 0) ffin = curve(sf, sf + jmin(fr(fade_in), ef - sf), true, in_shape);
    if (fade_out > 0) ffout = curve(ef - jmin(fr(fade_out), ef - sf), ef, false, out_shape);
    auto frame_at = [&](double x) { return std::trunc(x + 0.5) + cx_.start_frame; };
    for (size_t i = 0; i < fin.size(); ++i)
      if (ffout.empty() || std::trunc(ffin[i].x + 0.5) < std::trunc(ffout.front().x + 0.5))
        pts.push_back({frame_at(ffin[i].x), cx_.start_qn + fin[i].x, fin[i].g});
    for (size_t i = 0; i < fout.size(); ++i) pts.push_back({frame_at(ffout[i].x), cx_.start_qn + fout[i].x, fout[i].g});
  } else {
    for (const auto& p : fade_pair(fin, fout)) pts.push_back({std::nullopt, cx_.start_qn + p.x, p.g});
  }
  return pts;
}

// Sets how the run starts and ends, and returns the index of the earlier run it follows on from,
// if any. The run's start, length, source and loop length must be set before the call.
std::optional<size_t> Block::chain(types::GeometryRun& run, const std::string& stem_key, bool cold,
                                   Handover& previous) {
  std::optional<size_t> continues;
  if (!cold) {
    auto it = previous.find(stem_key);
    if (it != previous.end()) {
      continues = it->second;
      // A handover is used once: erasing it keeps a second run of the same stem from continuing
      // the same earlier run.
      previous.erase(it);
      // The earlier run was given its exit before it was known that something would follow, so
      // that exit is replaced now.
      plan_.runs[*continues].exit = "continue";
    } else {
      cold = true;
    }
  }
  if (cold) {
    run.entry = "cold";
    run.chain_mark = 2;
    // The first wrap comes when the rest of the loop has played, or at the run's end if that is
    // sooner: a 16-beat loop entered at 4 wraps after 12.
    run.first_wrap_qn = run.start_qn + jmin(run.length_qn, run.loop_qn - run.source_qn);
  } else {
    run.entry = "cyclic";
    run.chain_mark = 1;
  }
  double x = std::fmod(run.source_qn + run.length_qn, run.loop_qn);
  if (x < 0) x += run.loop_qn;
  // Measures how far the end lies from a loop boundary on either side. In a 16-beat loop, source 8
  // plus length 8 lands on 0 and gives "tail"; length 6 lands on 14, 2 away, and gives "cut".
  run.exit = std::min(x, run.loop_qn - x) >= 1e-9 ? "cut" : "tail";
  return continues;
}

// Emits one run for each stretch of untreated bars, taking over from `previous` and recording in
// `next` what the following block may continue.
void Block::lane(const types::SectionLane& ln, Handover& previous, Handover& next) {
  const auto sp = lane_span(ln);
  if (!sp) return;
  const auto lane_env = lane_gain(ln, *sp);
  for (const auto& [a, b] : joined_bars(ln.stem_key, *sp)) {
    // Lead and trim belong to the lane's outer edges, so runs that start or end at a treated bar
    // get zero.
    const double lead = a == sp->from ? sp->lead : 0, trim = b == sp->to ? sp->trim : 0;
    const double len = (b - a + 1) * q_ - lead - trim;
    if (len <= 1e-9) continue;
    const auto segs = segments(ln, *sp, a, b, lead, trim);
    if (segs.empty()) continue;

    const double fade_in_here = a == sp->from ? sp->fade_in : 0, fade_out_here = b == sp->to ? sp->fade_out : 0;
    types::GeometryRun run;
    run.kind = "lane";
    run.block_id = cx_.id;
    add_passes(run, segs);
    // The lane envelope was built with the fades in it, so edge_fades must not be applied on top.
    if (lane_env) run.envelope = gain_over(*lane_env, segs);
    else if (fade_in_here > 0 || fade_out_here > 0) run.envelope = edge_fades(segs, *sp, fade_in_here, fade_out_here);
    run.block_index = cx_.index;
    run.start_qn = cx_.start_qn + segs.front().start;
    run.length_qn = len;
    run.source_qn = segs.front().source;
    run.loop_qn = sp->loop_qn();
    run.gain_db = ln.gain_db.value_or(0);

    // A run can continue the block before it only if it starts exactly at the block's start at
    // full level: bar 1, no lead, no fade-in. This must come before emit, which takes the run
    // away.
    const auto continues = chain(run, ln.stem_key, fade_in_here > 0 || a != 1 || lead != 0, previous);
    const size_t index = plan_.emit(ln.stem_key, std::move(run));
    if (continues) plan_.continuations[index] = *continues;
    // Offered to the next block only when it sounds right up to the block's end, without fade-out
    // or trim.
    if (fade_out_here <= 0 && b == std::trunc(B_) && trim == 0) next[ln.stem_key] = index;
  }
}

// Cuts out the part of a lane's envelope that lies under a treatment. None means no recorded lane
// envelope covers the treatment's first bar, or a loop has no valid range.
std::optional<Envelope> Block::window_envelope(const types::ContractTreatment& t) const {
  double c = std::trunc(t.bar), w = c;
  if ((t.type == "hp_sweep" || t.type == "lp_sweep") && t.params) {
    if (auto bars = whole(t.params, "bars")) {
      if (std::isnan(*bars)) w = kNaN;
      else if (*bars >= 1) w = c + *bars - 1;
    }
  } else if (t.type == "loop" && t.params) {
    auto range = loops::loop_range(t.params, t.bar, B_);
    if (!range) return std::nullopt;
    c = range->first;
    w = range->second;
  }
  auto it = lane_envs_.find(t.stem_key);
  if (it == lane_envs_.end()) return std::nullopt;
  for (const auto& le : it->second) {
    // The first recorded lane whose bars hold the treatment's start is used, even when the window
    // runs past that lane's last bar.
    if (!(le.first <= c && c <= le.last)) continue;
    double a = (c - 1) * q_, b = w * q_;
    if (frame_mode_) {
      a = fr(a);
      b = fr(b);
    }
    return clip_env(le.points, a, b);
  }
  return std::nullopt;
}

// A treatment ends in one of three ways: a job, a series of loop runs, or a rendered-only entry.
// The first two need a stem with a loop of positive length.
void Block::treatment(const types::ContractTreatment& t) {
  const StemLoop* sl = loop_of(t.stem_key);
  if (sl && !(sl->loop_bars > 0)) sl = nullptr;
  const double L = sl ? sl->loop_bars : 0;
  auto window = window_envelope(t);
  const auto* spec = treatments::treatment_spec(t.type);
  const bool loop = t.type == "loop";

  if (sl && plan_.all_treatments && spec && !loop) {
    treatments::TreatmentJobContext jc;
    using Timing = treatments::TreatmentJobContext::Timing;
    if (frame_mode_) {
      jc.timing = Timing::Frames;
      jc.origin = cx_.start_frame;
      jc.end_frame = cx_.start_frame + cx_.length_frames;
    } else if (plan_.has_frames) {
      jc.timing = Timing::Beats;
      jc.origin = cx_.start_qn;
      jc.end_frame = rnd0((cx_.start_qn + B_ * q_) * plan_.fpq);
    }
    jc.frames_per_qn = plan_.fpq;
    jc.sample_rate = plan_.sample_rate;
    jc.block_id = cx_.id;
    jc.track_id = sl->track_id;
    jc.scene_id = sl->scene_id;
    jc.block_index = cx_.index;
    jc.start_qn = cx_.start_qn;
    jc.bars = B_;
    jc.qn_per_bar = q_;
    jc.loop_bars = L;
    jc.tempo = plan_.tempo;
    auto job = treatments::build_treatment_job(t, jc);
    // A treatment that yields no job leaves no trace; it does not fall through to the
    // rendered-only list.
    if (!job) return;
    if (window && plan_.has_frames && job->start_frame) {
      Envelope abs = *window;
      // Moves the window from block-relative positions to absolute timeline frames, the scale on
      // which it can be combined with the clips.
      for (auto& p : abs) p.x = frame_mode_ ? cx_.start_frame + p.x : rnd(plan_.fpq * (cx_.start_qn + p.x));
      for (auto& clip : job->clips) {
        if (!clip.offset_frames) continue;
        const double c = *job->start_frame + *clip.offset_frames;
        Envelope env = abs;
        if (clip.envelope) {
          Envelope own;
          // A clip's own points count from the clip's start, so they are shifted by `c` before
          // being multiplied with the lane's gain, and shifted back below.
          for (const auto& p : *clip.envelope) own.push_back({c + std::trunc(p.frame), p.gain});
          env = mul_env(own, abs);
        }
        std::vector<types::TreatmentClipPoint> pts;
        for (const auto& p : env) pts.push_back({std::trunc(p.x - c), p.g});
        clip.envelope = std::move(pts);
        clip.fade_in_frames.reset();
        clip.fade_out_frames.reset();
      }
    }
    plan_.jobs.push_back(std::move(*job));
    return;
  }

  if (loop && sl) {
    const double count = loop_count(t.params);
    const double start = std::trunc(t.bar);
    const double last = jmin(start + count - 1, B_);
    if (!(1 <= start && std::isfinite(start) && start <= last)) return;
    auto [w, src_bar] = loops::loop_window(t.params, t.bar, L);
    // Each repeat is a run of its own that reads the same source window. From bar 3 to 6 with a
    // 2-bar window, runs start at bars 3 and 5.
    for (double b = start; b <= last; b += w) {
      // The last repeat is shortened when the window does not divide the range: a 2-bar window at
      // bar 5 of a range ending there plays one bar.
      const double len = jmin(w, last - b + 1) * q_;
      types::GeometryRun run;
      run.kind = "loop";
      run.block_id = cx_.id;
      types::GeometryPass pass;
      pass.start_qn = cx_.start_qn + (b - 1) * q_;
      pass.length_qn = len;
      pass.source_qn = (src_bar - 1) * q_;
      if (frame_mode_) {
        pass.start_frame = cx_.start_frame + fr((b - 1) * q_);
        pass.length_frames = fr(len);
      }
      run.passes.push_back(pass);
      if (window) run.envelope = placed(*window);
      run.block_index = cx_.index;
      run.start_qn = pass.start_qn;
      run.length_qn = len;
      run.source_qn = pass.source_qn;
      run.loop_qn = L * q_;
      run.gain_db = 0;
      run.chain_mark = 2;
      plan_.emit(t.stem_key, std::move(run));
    }
    return;
  }

  // Reached when the stem has no usable loop, or when a type other than "loop" has no spec or the
  // plan does not take all treatments.
  types::RenderedOnly r;
  r.block_id = cx_.id;
  r.stem_key = t.stem_key;
  r.type = t.type;
  r.bar = std::trunc(t.bar);
  double n = 1;
  if (t.params)
    if (const Param* p = t.params->get("bars")) n = treatments::param_number(*p);
  if (n == 0 || std::isnan(n)) n = 1;
  n = jmax(n, 1);
  const double left = B_ - r.bar + 1;
  // Limited to the bars left in the block, but at least 1: 4 bars asked for at bar 7 of 8 leave 2.
  r.bars = left <= n ? jmax(1, left) : n;
  if (std::isnan(left)) r.bars = kNaN;
  plan_.rendered_only.push_back(std::move(r));
}

Handover Block::run(Handover previous) {
  // Must come first, because lanes split their runs around the bars collected here.
  treated_bars();
  Handover next;
  for (const auto& ln : block_.lanes) lane(ln, previous, next);
  if (block_.treatments)
    for (const auto& t : *block_.treatments) treatment(t);
  return next;
}

}  // namespace

// The block's working state lasts for one call. What passes between blocks is the handover, from
// stem key to run index, and whatever was written to the plan.
Handover section_runs(Plan& plan, const types::SectionBlock& block, const BlockCtx& cx, Handover previous) {
  return Block(plan, block, cx).run(std::move(previous));
}

}  // namespace qor_contract::geometry
