// The geometry plan: blocks end to end, stem loops, section runs per block,
// frames under the chosen law, layers and, on request, exact edges.
#include <cmath>
#include <set>

#include "geometry/internal.hpp"
#include "lower/num.hpp"
#include "qor_contract/time.hpp"
#include "qor_contract/treatments.hpp"

namespace qor_contract::geometry {

namespace {

using lower::detail::jmin;
using lower::detail::rnd;
using lower::detail::rnd0;
using types::GeometryRun;

// plan_geometry uses this to foretell which continuations apply_exact_edges will break. Both must
// fold and snap alike, or frames and edges would disagree about the same run.
double loop_pos(double x, double loop) {
  double r = std::fmod(x, loop);
  if (r < 0) r += loop;
  if (r < 1e-9 || loop - r < 1e-9) r = 0;
  return r;
}

struct Marks {
  std::set<size_t> restarted, not_continued;
};

// Rounds absolute start and end positions rather than lengths, so a run ending where the next
// begins rounds to the same frame. It reads the frames of p, so p must be done first. Passes,
// first wrap and envelope points are then fitted to those frames.
void assign_j15_frames(const Plan& plan, GeometryRun& r, const GeometryRun* p, const Marks& marks, size_t ri) {
  const double fpq = plan.fpq;
  const double S = rnd(fpq * r.start_qn);
  double E = rnd(fpq * (r.start_qn + r.length_qn));
  const double L = rnd(fpq * r.loop_qn);
  double phi;
  // p is set only for runs with a continuation, which is what lets at(ri) find its entry.
  const bool from_prev = p && !marks.not_continued.count(plan.continuations.at(ri)) && r.source_qn != 0 &&
                         p->start_frame && p->end_frame && p->loop_frames && p->phase_frames &&
                         *p->loop_frames == L;
  if (from_prev)
    phi = std::fmod(*p->end_frame - *p->start_frame + *p->phase_frames, L);
  else
    phi = L > 0 ? std::fmod(rnd(fpq * r.source_qn), L) : 0;
  if (phi < 0) phi += L;

  auto& passes = r.passes;
  const size_t n = passes.size();
  if (n > 0) {
    std::vector<double> starts(n);
    starts[0] = S;
    // Seams lie at S - phi + i * L, held between S and E. With S = 1000, phi = 300 and L = 800,
    // the second pass starts at 1500 and the third at 2300.
    for (size_t i = 1; i < n; ++i) starts[i] = jmin(E, lower::detail::jmax(S, S - phi + L * static_cast<double>(i)));
    for (size_t i = 0; i < n; ++i) {
      passes[i].start_frame = starts[i];
      passes[i].length_frames = (i + 1 < n ? starts[i + 1] : E) - starts[i];
    }
    if (L > 0) {
      // A lone pass starts at phi and has only L - phi left before the seam, while a last pass
      // after others starts on a seam and has the full loop.
      const double allowed = n == 1 ? L - phi : L;
      auto& last = passes[n - 1];
      const double over = *last.length_frames - allowed;
      if (over > 0) {
        last.length_frames = allowed;
        // If the next run goes on in phase, the surplus frames become a further pass from the
        // loop's start, and the same time is taken off the last pass. With L = 800, a last pass of
        // 801 frames splits into 800 and 1.
        if (r.exit == std::optional<std::string>("continue") && !marks.not_continued.count(ri)) {
          last.length_qn -= over / fpq;
          types::GeometryPass extra;
          extra.start_frame = starts[n - 1] + allowed;
          extra.length_frames = over;
          extra.start_qn = last.start_qn + last.length_qn;
          extra.length_qn = over / fpq;
          extra.source_qn = 0;
          // Adding a pass may move the vector's storage, so `last` must not be used after this.
          passes.push_back(extra);
        } else {
          // With nothing following in phase, the run is shortened instead of reading past the
          // loop's end.
          E = starts[n - 1] + allowed;
        }
      }
    }
  }
  r.start_frame = S;
  r.end_frame = E;
  r.loop_frames = L;
  r.phase_frames = phi;
  if (r.first_wrap_qn) r.first_wrap_frame = jmin(L + S - phi, E);
  if (r.envelope)
    for (auto& pt : *r.envelope) pt.frame = std::trunc(fpq * pt.qn + 0.5);
}

// Takes the run's bounds from passes that already have frames, and leaves the run untouched if the
// first or last pass lacks them. The phase comes from the run's own source, not from an earlier
// run as under "j15".
void frames_from_passes(const Plan& plan, GeometryRun& r) {
  if (r.passes.empty() || !r.passes.front().start_frame) return;
  const auto& last = r.passes.back();
  if (!last.start_frame || !last.length_frames) return;
  r.start_frame = r.passes.front().start_frame;
  r.end_frame = *last.start_frame + *last.length_frames;
  const double lf = rnd(plan.fpq * r.loop_qn);
  r.loop_frames = lf;
  double ph = 0;
  if (lf > 0) {
    ph = std::fmod(rnd(plan.fpq * r.source_qn), lf);
    if (ph < 0) ph += lf;
  }
  r.phase_frames = ph;
  if (r.first_wrap_qn)
    r.first_wrap_frame = r.passes.size() > 1 ? r.passes[1].start_frame : r.end_frame;
}

}  // namespace

// Works in a fixed order: collect the stem loops, place the blocks and their section runs, mark
// broken continuations, assign frames, apply exact edges, then copy the runs into the result. Each
// step reads what the earlier ones left in `plan`.
types::ArrangementGeometry plan_geometry(const types::LoweredArrangement& lowered,
                                         const types::SceneCatalog& catalog,
                                         const std::optional<GeometryTiming>& timing,
                                         const GeometryOptions& options) {
  Plan plan;
  // A missing, zero or NaN sample rate gives a plan in quarter notes only, without frames.
  plan.has_frames = timing && timing->sample_rate != 0 && !std::isnan(timing->sample_rate);
  if (timing) {
    plan.sample_rate = timing->sample_rate;
    plan.tempo = timing->tempo;
  }
  // Frames per quarter note: 48000 at a tempo of 120 gives 24000.
  if (plan.has_frames) plan.fpq = plan.sample_rate * 60 / plan.tempo;

  std::map<std::string, const types::CatalogScene*> scenes;
  for (const auto& s : catalog.scenes) scenes[s.id] = &s;
  for (const auto& t : catalog.tracks) {
    auto it = scenes.find(t.scene_id);
    if (it == scenes.end()) continue;
    const auto& key = types::stem_key_of(t);
    StemLoop loop{it->second->meter, t.track_id, t.scene_id, it->second->loop_bars, types::edge_mode_of(t)};
    if (auto at = plan.stem_index.find(key); at != plan.stem_index.end()) {
      // A repeated stem key takes the later track's loop but keeps its first place, which sets the
      // layer order.
      plan.stem_loops[at->second].second = std::move(loop);
    } else {
      plan.stem_index[key] = plan.stem_loops.size();
      plan.stem_loops.push_back({key, std::move(loop)});
    }
  }
  plan.all_treatments = options.treatments == std::optional<std::string>("all");
  if (options.law) plan.law = *options.law;
  const bool compiler = plan.law == "compiler";

  types::ArrangementGeometry g;
  double t = 0, f = 0;
  Handover kept;
  auto place = [&](const types::SectionBlock& b, int64_t index) {
    const double length_qn = time::qn_per_bar(b.meter) * b.bars;
    types::GeometryBlock gb;
    if (plan.has_frames) {
      // "compiler" rounds each block's length and adds them up; other laws round the absolute
      // boundaries. Three blocks of 100.4 frames total 300 the first way, but end at 100, 201 and
      // 301 the second.
      if (compiler) {
        gb.start_frame = f;
        gb.length_frames = rnd0(plan.fpq * length_qn);
      } else {
        gb.start_frame = rnd0(plan.fpq * t);
        gb.length_frames = rnd0(plan.fpq * (t + length_qn)) - *gb.start_frame;
      }
    }
    gb.id = b.id;
    gb.kind = b.kind;
    gb.meter = b.meter;
    gb.start_qn = t;
    gb.length_qn = length_qn;
    gb.bars = b.bars;
    if (index < 0)
      g.pickup = gb;
    else
      g.blocks.push_back(gb);
    if (b.kind == "section") {
      BlockCtx cx{plan.has_frames, f, plan.has_frames ? rnd0(plan.fpq * length_qn) : 0, b.id, index, t};
      kept = section_runs(plan, b, cx, std::move(kept));
    } else {
      // A block that is not a section drops the handover, so the next section starts with an empty
      // one.
      kept.clear();
    }
    t += length_qn;
    if (plan.has_frames) f += rnd0(plan.fpq * length_qn);
  };
  // The pickup comes only from the literal form's own pickup record: a
  // placed instance that happens to be named "pickup" stays a section.
  if (lowered.pickup) place(lowered.pickup->block, -1);
  for (size_t i = 0; i < lowered.blocks.size(); ++i) place(lowered.blocks[i], static_cast<int64_t>(i));

  g.total_qn = t;
  if (plan.has_frames) g.total_frames = compiler ? f : rnd0(plan.fpq * t);

  const bool exact = options.edges == std::optional<std::string>("exact");
  Marks marks;
  // The marks must be complete before frames are assigned, because a run's own surplus depends on
  // whether its successor stays in phase.
  if (plan.has_frames && exact && plan.law == "j15" && !plan.continuations.empty()) {
    for (const auto& [key, loop] : plan.stem_loops) {
      if (loop.edge_mode == 2) continue;
      auto it = plan.runs_by_stem.find(key);
      if (it == plan.runs_by_stem.end()) continue;
      auto order = it->second;
      treatments::js_sort(order, [&](size_t a, size_t b) { return plan.runs[a].start_qn - plan.runs[b].start_qn; });
      for (size_t ri : order) {
        auto c = plan.continuations.find(ri);
        if (c == plan.continuations.end()) continue;
        const auto& r = plan.runs[ri];
        const auto& p = plan.runs[c->second];
        const double L = r.loop_qn;
        bool in_phase = false;
        if (p.loop_qn == L) {
          double x = loop_pos(p.source_qn + p.length_qn, L);
          in_phase = loop_pos(x - r.source_qn, L) == 0;
        }
        if (!in_phase) {
          marks.restarted.insert(ri);
          marks.not_continued.insert(c->second);
        }
      }
    }
  }

  std::vector<edges::EdgeLayer> layers;
  for (const auto& [key, loop] : plan.stem_loops) {
    auto it = plan.runs_by_stem.find(key);
    if (it == plan.runs_by_stem.end() || it->second.empty()) continue;
    auto order = it->second;
    // Start order gives an earlier run of the stem its frames before a later one reads them.
    // `order` is a copy, so runs_by_stem stays as emitted.
    treatments::js_sort(order, [&](size_t a, size_t b) { return plan.runs[a].start_qn - plan.runs[b].start_qn; });
    if (plan.has_frames)
      for (size_t ri : order) {
        auto& r = plan.runs[ri];
        if (plan.law == "j15") {
          auto c = plan.continuations.find(ri);
          assign_j15_frames(plan, r, c == plan.continuations.end() ? nullptr : &plan.runs[c->second], marks, ri);
        } else {
          frames_from_passes(plan, r);
        }
      }
    layers.push_back({key, order, loop.track_id, loop.scene_id, loop.edge_mode});
  }

  // Exact edges are left out only when frames follow the "compiler" law; without frames they apply
  // under any law.
  if (exact && !(plan.has_frames && compiler))
    g.edge_renders = edges::apply_exact_edges(plan.fpq, layers, plan.runs, plan.continuations, plan.has_frames);

  // Runs are copied only now, so the layers include the entries, exits, keys and segments set by
  // the edge step.
  for (const auto& l : layers) {
    types::LayerGeometry lg;
    lg.stem_key = l.stem_key;
    for (size_t ri : l.runs) lg.runs.push_back(plan.runs[ri]);
    lg.track_id = l.track_id;
    lg.scene_id = l.scene_id;
    g.layers.push_back(std::move(lg));
  }
  if (plan.all_treatments) g.treatment_jobs = std::move(plan.jobs);
  g.rendered_only = std::move(plan.rendered_only);
  if (plan.has_frames) {
    g.sample_rate = plan.sample_rate;
    g.law = plan.law;
  }
  g.tempo = plan.tempo;
  return g;
}

}  // namespace qor_contract::geometry
