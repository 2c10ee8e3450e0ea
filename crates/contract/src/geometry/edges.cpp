// Exact edges: entries and exits of lane runs, the renders they need and the
// segments each run plays.
#include <cmath>
#include <map>

#include "lower/num.hpp"
#include "qor_contract/canonical.hpp"
#include "qor_contract/geometry.hpp"
#include "qor_contract/treatments.hpp"

namespace qor_contract::edges {

namespace {

using lower::detail::jmin;
using lower::detail::kNaN;
using treatments::round6;
using types::GeometryRun;

// Folds p into the range from 0 up to L and snaps anything within 1e-9 of either end to 0. With L
// = 16, 17 gives 1 and -1 gives 15; fmod keeps the sign of p, hence the added L.
double loop_pos(double p, double L) {
  double x = std::fmod(p, L);
  if (x < 0) x += L;
  if (std::min(x, L - x) < 1e-9) x = 0;
  return x;
}

double exit_pos(const GeometryRun& r) { return loop_pos(r.source_qn + r.length_qn, r.loop_qn); }

// Decides how a run ends from x, its folded loop position at the end. The seam test comes first,
// so a run ending on the seam becomes "tail" even if its envelope closes at 0. exit_at is cleared
// up front and stays set only for "exitTail".
void mark_exit(GeometryRun& r, double x) {
  r.exit_at.reset();
  if (x <= 1e-9 || r.loop_qn - x <= 1e-9) {
    r.exit = "tail";
    return;
  }
  if (r.envelope && !r.envelope->empty()) {
    const auto& last = r.envelope->back();
    // Only an envelope that reaches exactly 0 at the run's own end counts as a cut; a zero point
    // earlier than that does not.
    if (last.gain == 0 && std::fabs(last.qn - (r.start_qn + r.length_qn)) <= 1e-9) {
      r.exit = "cut";
      return;
    }
  }
  r.exit = "exitTail";
  r.exit_at = round6(x);
}

struct Point {
  std::optional<double> frame;
  double qn = 0;
};

// Collects render requests and merges equal ones, counting their uses. index_ maps a stem and key
// to a position in list_, so entries must not be reordered while requests still come in.
class Renders {
 public:
  Renders(double fpq, bool has_frames) : fpq_(fpq), has_frames_(has_frames) {}

  // A position that is not a number names no place in the loop: such an
  // edge gets no render (and so no key) rather than one key that every
  // undefined edge of the stem would share.
  std::optional<std::string> need(const EdgeLayer& layer, std::string_view kind, bool has_stop, double loop_qn,
                                  double pos, double stop) {
    // The beat is rounded before it enters the key, so positions that round alike share one
    // render.
    const double beat = round6(pos);
    if (!std::isfinite(beat) || (kind == "span" && !std::isfinite(round6(has_stop ? stop : 0)))) return std::nullopt;
    std::string key = edge_render_key(kind, has_stop, beat, stop);
    // The key holds no stem, so the stem key is put in front; the zero byte marks where it ends.
    std::string identity = layer.stem_key + std::string(1, '\0') + key;
    if (auto it = index_.find(identity); it != index_.end()) {
      list_[it->second].uses += 1;
      return key;
    }
    types::EdgeRender r;
    r.kind = std::string(kind);
    r.stem_key = layer.stem_key;
    r.track_id = layer.track_id;
    r.scene_id = layer.scene_id;
    r.key = key;
    r.loop_beat = beat;
    r.loop_qn = loop_qn;
    r.uses = 1;
    r.chain_mark = kind == "exit" ? 2 : 1;
    if (kind == "span") r.to_beat = round6(has_stop ? stop : 0);
    if (has_frames_) {
      const double lf = lower::detail::rnd0(loop_qn * fpq_);
      r.loop_frames = lf;
      double at = 0;
      if (lf > 0) {
        // A position that comes out equal to the loop length wraps to frame 0. to_frame below is
        // not folded this way.
        at = std::fmod(lower::detail::rnd0(fpq_ * beat), lf);
        if (at < 0) at += lf;
      }
      r.loop_frame = at;
      if (kind == "span") r.to_frame = lower::detail::rnd0(fpq_ * *r.to_beat);
    }
    index_[identity] = list_.size();
    list_.push_back(std::move(r));
    return key;
  }

  // Moves the list out and leaves index_ pointing at entries that are gone, so it has to be the
  // last call.
  std::vector<types::EdgeRender> take() { return std::move(list_); }

 private:
  double fpq_;
  bool has_frames_;
  std::vector<types::EdgeRender> list_;
  std::map<std::string, size_t> index_;
};

// Without an end the segment is open, and its end fields stay unset.
void push(std::vector<types::RunSegment>& out, std::string_view kind, const Point& start,
          const std::optional<Point>& end, const Point& source, std::optional<std::string> key) {
  types::RunSegment s;
  if (end) {
    s.end_qn = end->qn;
    s.end_frame = end->frame;
  }
  s.start_qn = start.qn;
  s.start_frame = start.frame;
  s.source_qn = source.qn;
  s.source_frame = source.frame;
  s.kind = std::string(kind);
  s.key = std::move(key);
  s.chain_mark = kind == "cyclic" ? 1 : 2;
  out.push_back(std::move(s));
}

// Turns the entry, exit, keys and passes of a run into its list of played segments, replacing the
// old list. The keys must already be settled, since a span key or tail key changes which segments
// are made.
void segments(GeometryRun& r, double fpq, bool has_frames) {
  std::vector<types::RunSegment> out;
  const Point start{r.start_frame, r.start_qn};
  const Point end{r.end_frame, r.start_qn + r.length_qn};
  const Point source{r.phase_frames, r.source_qn};
  const Point zero{r.start_frame ? std::optional<double>(0) : std::nullopt, 0};
  std::vector<Point> wraps;
  // The first pass starts with the run, so each later pass start is a loop seam.
  for (size_t i = 1; i < r.passes.size(); ++i) wraps.push_back({r.passes[i].start_frame, r.passes[i].start_qn});
  // The entry render starts at source_qn, so at the first seam it has already played the rest of
  // the loop. With a loop of 16 and a source of 5, it goes on from 11.
  auto tail_source = [&](const Point& at) {
    Point p{std::nullopt, r.loop_qn - r.source_qn};
    if (at.frame && r.loop_frames && r.phase_frames) p.frame = *r.loop_frames - *r.phase_frames;
    return p;
  };
  if (r.span_key) {
    push(out, "span", start, end, Point{r.start_frame ? std::optional<double>(0) : std::nullopt, 0}, r.span_key);
    Point src{std::nullopt, r.length_qn};
    // The render begins at the phase, so the phase is taken off the exit frame: exit 120000 with
    // phase 48000 resumes at 72000.
    if (has_frames && r.phase_frames && r.end_frame && r.exit_at)
      src.frame = std::floor(fpq * *r.exit_at + 0.5) - *r.phase_frames;
    push(out, "span", Point{r.end_frame, end.qn}, std::nullopt, src, r.span_key);
    r.segments = std::move(out);
    return;
  }
  const std::string entry = r.entry.value_or("");
  if (entry == "entry") {
    // With a start at 0, a length of 40 and later passes at 12 and 28, this gives entry 0 to 12,
    // cold 12 to 28 and cyclic 28 to 40. The entry render also carries on, open-ended, from 12 on
    // top of the cold pass.
    push(out, "entry", start, wraps.empty() ? end : wraps[0], zero, r.entry_key);
    if (!wraps.empty()) {
      push(out, "cold", wraps[0], wraps.size() > 1 ? wraps[1] : end, zero, std::nullopt);
      push(out, "entry", wraps[0], std::nullopt, tail_source(wraps[0]), r.entry_key);
      if (wraps.size() > 1) push(out, "cyclic", wraps[1], end, zero, std::nullopt);
    }
  } else if (entry == "cyclic") {
    push(out, "cyclic", start, end, source, std::nullopt);
  } else {
    // Reached for "cold" and equally for an unset or any other entry value.
    push(out, "cold", start, wraps.empty() ? end : wraps[0], source, std::nullopt);
    if (!wraps.empty()) push(out, "cyclic", wraps[0], end, zero, std::nullopt);
  }
  const std::string exit = r.exit.value_or("");
  if (exit == "tail" && !r.tail_key) {
    push(out, "tail", end, std::nullopt, zero, std::nullopt);
  } else if (exit == "tail") {
    // A tail key names an entry render, so the segment after the end keeps the kind "entry" and
    // resumes where the loop closed.
    push(out, "entry", end, std::nullopt, tail_source(end), r.tail_key);
  } else if (exit == "exitTail") {
    push(out, "exit", end, std::nullopt, zero, r.exit_key);
  }
  r.segments = std::move(out);
}

}  // namespace

// Canonical JSON gives the same text for the same values, so the key can be compared as a string.
// Non-finite numbers become null, and toBeat appears only for spans.
std::string edge_render_key(std::string_view kind, bool has_stop, double loop_pos, double stop_pos) {
  auto num = [](double x) { return std::isfinite(x) ? qor_json::Value::f64(x) : qor_json::Value(nullptr); };
  qor_json::Object o;
  o["v"] = qor_json::Value(2);
  o["kind"] = qor_json::Value(kind);
  o["loopBeat"] = num(round6(loop_pos));
  if (kind == "span") o["toBeat"] = num(round6(has_stop ? stop_pos : 0));
  return canonical::canonical_json(qor_json::Value(std::move(o)));
}

// Changes the runs in place through the indices held by the layers and returns the sorted renders.
// The passes cannot be merged: handling one run in the first pass can rewrite the exit of the run
// it continues, so requests must wait until all exits are final.
std::vector<types::EdgeRender> apply_exact_edges(double fpq, const std::vector<EdgeLayer>& layers,
                                                 std::vector<GeometryRun>& runs,
                                                 const std::map<size_t, size_t>& continuations, bool has_frames) {
  // Pass 1: entries and exits.
  for (const auto& layer : layers) {
    if (layer.edge_mode == 2) continue;
    for (size_t ri : layer.runs) {
      auto& r = runs[ri];
      if (r.kind != "lane") continue;
      bool cold = false;
      auto c = continuations.find(ri);
      if (r.chain_mark == 1 && c != continuations.end()) {
        auto& p = runs[c->second];
        const double x = exit_pos(p);
        // A continuation holds only if both loops have the same length and the earlier run stops
        // where this one starts. After source 0 and length 20 in a loop of 16 the position is 4,
        // so a source of 4 continues, while 0 gives the earlier run an exit and starts this one
        // cold.
        if (!(p.loop_qn == r.loop_qn && loop_pos(x - r.source_qn, r.loop_qn) == 0)) {
          mark_exit(p, x);
          r.chain_mark = 2;
          cold = true;
        }
      } else {
        cold = r.entry == std::optional<std::string>("cold");
      }
      if (cold) {
        // The wrap is capped at the run's end: start 32, source 6, loop 16 and length 8 give 32 +
        // min(8, 10) = 40.
        r.first_wrap_qn = r.start_qn + jmin(r.length_qn, r.loop_qn - r.source_qn);
        if (r.start_frame && r.loop_frames && r.end_frame && r.phase_frames)
          r.first_wrap_frame = std::min(*r.loop_frames - *r.phase_frames + *r.start_frame, *r.end_frame);
        r.entry_at.reset();
        // Only edge mode 0 with a start inside the loop gets an entry render; starting at the
        // loop's beginning stays "cold".
        if (layer.edge_mode != 0 || r.source_qn <= 1e-9) {
          r.entry = "cold";
        } else {
          r.entry = "entry";
          r.entry_at = round6(r.source_qn);
        }
      }
      // A "cut" is judged again here and survives only if the envelope really closes at 0 away
      // from the seam.
      if (r.exit == std::optional<std::string>("cut")) mark_exit(r, exit_pos(r));
    }
  }

  // Pass 2: render requests.
  Renders renders(fpq, has_frames);
  for (const auto& layer : layers) {
    if (layer.edge_mode == 2) continue;
    for (size_t ri : layer.runs) {
      auto& r = runs[ri];
      if (r.kind != "lane") continue;
      r.entry_key.reset();
      r.exit_key.reset();
      r.span_key.reset();
      r.tail_key.reset();
      const bool single = r.passes.size() == 1 && layer.edge_mode == 0;
      const std::string entry = r.entry.value_or(""), exit = r.exit.value_or("");
      const bool opens = entry == "entry" || entry == "cold";
      // A run that opens and ends within one pass needs a single render for both edges. The
      // continue keeps separate entry and exit renders from being requested as well.
      if (exit == "exitTail" && single && opens) {
        r.span_key = renders.need(layer, "span", r.exit_at.has_value(), r.loop_qn, r.source_qn, r.exit_at.value_or(0));
        continue;
      }
      if (entry == "entry") r.entry_key = renders.need(layer, "entry", false, r.loop_qn, r.source_qn, 0);
      // A missing exit_at becomes NaN, which need() turns down, so the run ends up without a key.
      if (exit == "exitTail") r.exit_key = renders.need(layer, "exit", false, r.loop_qn, r.exit_at.value_or(kNaN), 0);
      if (exit == "tail" && single && opens)
        r.tail_key = entry == "entry" ? r.entry_key : renders.need(layer, "entry", false, r.loop_qn, 0, 0);
    }
  }

  // Pass 3: segments, for every layer.
  for (const auto& layer : layers)
    for (size_t ri : layer.runs)
      if (runs[ri].kind == "lane") segments(runs[ri], fpq, has_frames);

  auto list = renders.take();
  std::map<std::string, double> layer_pos;
  for (size_t i = 0; i < layers.size(); ++i) layer_pos[layers[i].stem_key] = static_cast<double>(i);
  auto rank = [](const std::string& k) { return k == "entry" ? 0.0 : k == "exit" ? 1.0 : 2.0; };
  auto pos = [&](const std::string& k) {
    auto it = layer_pos.find(k);
    return it == layer_pos.end() ? 0.0 : it->second;
  };
  // Orders by layer, then entry, exit and span, then beat. A NaN difference counts as a tie and
  // falls through to the next criterion.
  treatments::js_sort(list, [&](const types::EdgeRender& a, const types::EdgeRender& b) {
    auto nz = [](double d) { return d != 0 && !std::isnan(d); };
    double d = pos(a.stem_key) - pos(b.stem_key);
    if (nz(d)) return d;
    d = rank(a.kind) - rank(b.kind);
    if (nz(d)) return d;
    d = a.loop_beat - b.loop_beat;
    if (nz(d)) return d;
    return a.to_beat.value_or(0) - b.to_beat.value_or(0);
  });
  return list;
}

}  // namespace qor_contract::edges
