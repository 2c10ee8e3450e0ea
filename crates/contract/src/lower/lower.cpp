// The literal form: slots and markers in timeline order, then per catalogue
// track its pieces, runs, section lanes, phase jumps and placed treatments,
// then the blocks, the pickup and the stems.
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "lower/num.hpp"
#include "qor_contract/canonical.hpp"
#include "qor_contract/lower.hpp"
#include "qor_contract/omap.hpp"
#include "qor_contract/order.hpp"
#include "qor_contract/time.hpp"
#include "qor_contract/treatments.hpp"

namespace qor_contract::lower {

namespace {

using detail::js_round;
using detail::norm;
using sub_bar::round6;
using types::ClipSettings;
using types::LayerLane;
using types::SectionLane;
using types::Text;

// One played instance whose variant exists. The pointers are borrowed, so the document must
// outlive the slot. Positions inside a slot are counted in quarter notes from the slot's own
// start, with q quarter notes to the bar.
struct Slot {
  const types::Instance* inst = nullptr;
  const types::Variant* var = nullptr;
  double take = 1;
  // Empty when the catalogue does not hold the variant's scene. Such a slot still takes up its
  // bars, in 4/4, but gets no lanes and defers its treatments.
  std::optional<size_t> scene;  // catalogue index
  double q = 4;
  double length_bars = 0;
  double start_qn = 0;  // before the pickup shift
};

// A treatment that could not be placed, with the reason in d. The slot and index serve only to
// sort the list before d is moved to the output.
struct Deferred {
  types::DeferredTreatment d;
  size_t slot = 0, index = 0;
};

// A lowered treatment waiting for its block. The catalogue index of its track and its own id break
// ties between treatments on the same bar.
struct Placed {
  types::ContractTreatment t;
  size_t track = 0;
  Text id;
};

// A stretch of one slot that a track plays without a split. clip_starts belongs to the whole
// interval the piece was cut from, so its first entry is the interval's start and may lie before
// the piece.
struct Piece {
  std::vector<double> clip_starts;
  size_t slot = 0;
  double start = 0, end = 0;
  // True when the piece follows another piece of the same interval, so nothing rests between the
  // two.
  bool continues = false;
};

// A len of 0 means no fade, and a curve may still be set then; stored_curve drops it.
struct Fade {
  double len = 0;
  std::optional<Text> curve;
};

std::optional<Text> curve_text(const std::optional<Text>& c) {
  if (!c || c->empty()) return std::nullopt;
  return c;
}

// The clip entry of a lane at a position (its bar and offset in the variant).
const ClipSettings* clip_at(const LayerLane* lane, double pos, double q) {
  // Bars count from 1, so with q = 4 an entry at bar 3 with at_beats 2 sits at 4 * 2 + 2 = 10. The
  // first entry within 1e-6 of the position wins.
  if (!lane || !lane->clips) return nullptr;
  for (const auto& c : *lane->clips)
    if (std::fabs(round6(c.at_beats + q * (c.bar - 1)) - pos) <= 1e-6) return &c;
  return nullptr;
}

bool has_clips(const LayerLane* lane) { return lane && lane->clips && !lane->clips->empty(); }

// The lane gain in force at x: the lane's own, overridden by the gain of
// every clip entry at a clip start up to the last start at or before x.
std::optional<double> effective_gain(const LayerLane* lane, const std::vector<double>& starts, double x, double q) {
  // An entry without a gain leaves the earlier one in force. With a lane gain of -3, starts 0, 8
  // and 16, and a gain of -6 only on the entry at 8, x = 20 gives -6 and x = 4 gives -3.
  std::optional<double> g = lane ? lane->gain_db : std::nullopt;
  std::optional<double> y;
  for (double s : starts)
    if (s <= x + 1e-6) y = s;
  // No start lies at or before x, so no entry can override the lane's gain.
  if (!y) return g;
  for (double s : starts) {
    // Stopping at the first later start relies on the starts being in ascending order.
    if (!(s <= *y + 1e-6)) break;
    if (const auto* c = clip_at(lane, s, q); c && c->gain_db) g = c->gain_db;
  }
  return g;
}

double or0(const std::optional<double>& v) { return v.value_or(0); }

// Holds the working state of one lowering. It keeps references to the document and the catalogue,
// and run() moves the result out, so an object serves a single run.
class Lowering {
 public:
  Lowering(const types::ArrangementDoc& doc, const types::SceneCatalog& cat) : doc_(doc), cat_(cat) {}

  types::LoweredArrangement run();

 private:
  const types::ArrangementDoc& doc_;
  const types::SceneCatalog& cat_;
  std::map<Text, size_t> scene_index_;
  std::vector<takes::AltUnit> units_;
  std::vector<Slot> slots_;
  // lanes_ and placed_ are indexed like slots_. run() sizes them once the slots are known and
  // before any track is lowered.
  std::vector<std::vector<SectionLane>> lanes_;  // per slot
  std::vector<std::vector<Placed>> placed_;      // per slot
  std::vector<Deferred> deferred_;
  types::LoweredArrangement out_;

  const types::CatalogScene* scene_of(std::string_view id) const {
    auto it = scene_index_.find(Text(id));
    return it == scene_index_.end() ? nullptr : &cat_.scenes[it->second];
  }
  const LayerLane* lane_of(const Slot& s, const Text& track) const { return s.var->layers.get(track); }
  takes::AltChoice alt(const Slot& s, const types::CatalogTrack& t) const {
    return takes::alt_choice(units_, t, *s.inst, s.var->scene_id, s.take);
  }
  // "on", "off" or the lane's own play for a track in a slot.
  types::LayerPlay play_in(const Slot& s, const types::CatalogTrack& t) const;
  sub_bar::Intervals intervals_in(const Slot& s, const types::CatalogTrack& t) const;
  std::vector<double> starts_in(const LayerLane* lane, double a, double b, double q) const;

  void slots_and_markers();
  void track(size_t ti);
  void lanes_of_track(size_t ti, double loop_qn, double scene_gain, std::vector<Piece>& pieces);
  /// A lane made for a track: its slot and its index in the slot's lanes.
  struct Made {
    // Indices are kept because adding a later lane to the same slot can reallocate the vector and
    // would leave a pointer dangling.
    size_t slot, index;
  };
  void pieces_of_track(const types::CatalogTrack& t, std::vector<Piece>& pieces) const;
  std::vector<std::vector<size_t>> runs_of(const std::vector<Piece>& pieces) const;
  Fade end_fade(const types::CatalogTrack& t, const Piece& p) const;
  Fade start_fade(const types::CatalogTrack& t, const Piece& p) const;
  void edge_fades(const types::CatalogTrack& t, const std::vector<Piece>& pieces, const std::vector<size_t>& run,
                  std::vector<Fade>& out_side, std::vector<Fade>& in_side) const;
  void lanes_of_run(const types::CatalogTrack& t, double loop_qn, double scene_gain, const std::vector<Piece>& pieces,
                    const std::vector<size_t>& run, std::vector<Made>& made);
  void cut_gain_envelopes(const types::CatalogTrack& t, const std::vector<Made>& made);
  void pickup();
};

types::LayerPlay Lowering::play_in(const Slot& s, const types::CatalogTrack& t) const {
  // The order of the tests is the precedence: a resting alternate silences the track even if its
  // lane has a play of its own. Without a lane play, a track of the slot's own scene follows the
  // variant's new_layers, and a track of another scene stays off.
  if (alt(s, t) == takes::AltChoice::Rests) return {Text("off")};
  if (const auto* lane = lane_of(s, t.track_id); lane && lane->play) return *lane->play;
  if (t.scene_id == s.var->scene_id) return {s.var->new_layers};
  return {Text("off")};
}

sub_bar::Intervals Lowering::intervals_in(const Slot& s, const types::CatalogTrack& t) const {
  auto play = play_in(s, t);
  auto mask = apply::bars_on(play, s.length_bars);
  const types::Map<Text>* sub = nullptr;
  // The word "off" drops the lane's sub-bar play too, so a leftover sub-bar entry cannot make a
  // silent track sound.
  const auto* word = std::get_if<Text>(&play.v);
  if (!(word && *word == "off"))
    if (const auto* lane = lane_of(s, t.track_id); lane && lane->sub_bar && lane->sub_bar->play)
      sub = &*lane->sub_bar->play;
  return sub_bar::on_intervals(mask, sub, s.q);
}

std::vector<double> Lowering::starts_in(const LayerLane* lane, double a, double b, double q) const {
  // The interval's start always comes first, whether or not a clip entry lies there. Clip starts
  // within 1e-6 of either end are left out, so the start is not listed twice and no empty stretch
  // arises at the end.
  std::vector<double> out{a};
  for (double s : sub_bar::clip_starts_qn(lane, q))
    if (a + 1e-6 < s && s < b - 1e-6) out.push_back(s);
  return out;
}

void Lowering::slots_and_markers() {
  auto usage = apply::variant_usage(doc_);
  std::map<Text, double> takes_by_scene;
  double bars = 0, qn = 0;
  for (const auto* inst : order::ordered_instances(doc_)) {
    const auto* var = doc_.variants.get(inst->variant_id);
    // An instance without a variant takes no bars and gets neither slot nor marker, which keeps
    // markers and slots at matching indices. run() and pickup() read markers by slot index.
    if (!var) continue;
    Slot s;
    s.inst = inst;
    s.var = var;
    auto sit = scene_index_.find(var->scene_id);
    if (sit != scene_index_.end()) s.scene = sit->second;
    const types::CatalogScene* scene = s.scene ? &cat_.scenes[*s.scene] : nullptr;
    Text meter = scene ? scene->meter : Text("4/4");
    s.q = time::qn_per_bar(meter);
    // Takes count from 1 per scene id, not per variant, so two variants of one scene share a
    // count. Scenes absent from the catalogue are counted as well.
    s.take = ++takes_by_scene[var->scene_id];
    s.length_bars = var->length_bars;
    s.start_qn = qn;

    types::InstanceMarker m;
    m.id = inst->id;
    m.variant_id = inst->variant_id;
    m.instance_id = inst->id;
    m.scene_id = var->scene_id;
    const Text take = canonical::js_number(s.take);
    m.label = inst->label ? *inst->label : fmt::format("{} {}", scene ? scene->name : Text("Missing scene"), take);
    // The second take of a scene the catalogue lacks is tagged "?2".
    m.tag = (s.scene ? scene_letter(*s.scene) : Text("?")) + take;
    m.meter = meter;
    m.color = inst->color;
    m.slot = slots_.size();
    // Bars count from 1 while quarter notes count from 0: after slots of 4 and 8 bars, the third
    // slot starts at bar 13.
    m.start_bar = 1 + bars;
    m.length_bars = var->length_bars;
    m.start_qn = qn;
    m.length_qn = s.q * var->length_bars;
    // A variant is shared when more than one instance uses it.
    for (const auto& [vid, insts] : usage)
      if (vid == inst->variant_id) m.shared = insts.size() > 1;
    m.missing_scene = !scene;
    bars += var->length_bars;
    // Each slot adds its own q, so the quarter-note position stays right when the meter changes
    // between slots.
    qn += s.q * var->length_bars;
    out_.markers.push_back(std::move(m));
    slots_.push_back(s);
  }
  out_.total_bars = bars;
  out_.total_qn = qn;
}

void Lowering::track(size_t ti) {
  const auto& t = cat_.tracks[ti];
  const Text& key = types::stem_key_of(t);
  const auto* scene = scene_of(t.scene_id);
  // The loop length comes from the track's own scene, which may differ from the scene of the slot
  // it plays in. It stays 0 when that scene is not in the catalogue.
  const double loop_qn = scene ? scene->loop_bars * time::qn_per_bar(scene->meter) : 0;
  double g = 0;
  if (doc_.scene_gains)
    if (const auto* sg = doc_.scene_gains->get(t.scene_id)) g = sg->gain_db;

  bool placed_any = false;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    const auto* lane = lane_of(s, t.track_id);
    if (!lane || !lane->treatments) continue;
    for (size_t j = 0; j < lane->treatments->size(); ++j) {
      const auto& tr = (*lane->treatments)[j];
      auto defer = [&](const char* reason) {
        deferred_.push_back({{s.inst->id, t.track_id, tr.id, tr.type, reason}, i, j});
      };
      // Written as a negated comparison so that a NaN loop length is deferred as well.
      if (!(loop_qn > 0) || !s.scene) {
        defer("missing_scene");
        continue;
      }
      if (alt(s, t) == takes::AltChoice::Rests) {
        defer("alt_resting");
        continue;
      }
      // The lane's gain applies unless the treatment's bar starts inside an interval the track
      // plays. There the clip gain in force at that point replaces it.
      std::optional<double> gain = lane->gain_db;
      if (has_clips(lane)) {
        const double p = (tr.bar - 1) * s.q;
        for (const auto& [a, b] : intervals_in(s, t)) {
          if (!(a - 1e-9 <= p && p < b - 1e-9)) continue;
          gain = effective_gain(lane, starts_in(lane, a, b, s.q), p, s.q);
          break;
        }
      }
      // The scene's gain is added and the sum rounded to four decimals: -1.5 and -2.25 give -3.75.
      // A scene gain makes the result set even when the lane has none, and lower_treatment is told
      // whether a gain is set.
      if (g != 0 && !std::isnan(g)) gain = js_round((g + or0(gain)) * 10000) / 10000;
      auto ct = treatments::lower_treatment(tr, key, gain.has_value(), s.length_bars, or0(gain));
      if (!ct) {
        defer("past_end");
        continue;
      }
      placed_[i].push_back({std::move(*ct), ti, tr.id});
      placed_any = true;
    }
  }
  // Treatments come before this return so that a track without a usable loop still reports them as
  // deferred.
  if (!scene || !(loop_qn > 0)) return;
  std::vector<Piece> pieces;
  size_t lanes_before = 0;
  // Lanes are counted before and after because lanes_of_track reports nothing back. A stem is
  // listed only if its track made a lane or placed a treatment.
  for (const auto& l : lanes_) lanes_before += l.size();
  lanes_of_track(ti, loop_qn, g, pieces);
  size_t lanes_after = 0;
  for (const auto& l : lanes_) lanes_after += l.size();
  if (lanes_after > lanes_before || placed_any)
    out_.stems.insert(key, types::LoweredStem{t.track_id, scene->id, scene->meter, scene->loop_bars});
}

// A track's lanes as named steps: its pieces (the intervals it plays in each
// slot, split at phase anchors and at clip starts with a fade or a new gain),
// the runs of pieces that join, the lanes of each run, then the gain
// envelopes cut to the span of each lane made.
void Lowering::lanes_of_track(size_t ti, double loop_qn, double scene_gain, std::vector<Piece>& pieces) {
  const auto& t = cat_.tracks[ti];
  pieces_of_track(t, pieces);
  std::vector<Made> made;
  for (const auto& run : runs_of(pieces)) lanes_of_run(t, loop_qn, scene_gain, pieces, run, made);
  // The envelopes come last because a later piece can still extend a lane, and the cut needs its
  // final end.
  cut_gain_envelopes(t, made);
}

void Lowering::pieces_of_track(const types::CatalogTrack& t, std::vector<Piece>& pieces) const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (!s.scene) continue;
    const auto* lane = lane_of(s, t.track_id);
    for (const auto& [a, b] : intervals_in(s, t)) {
      auto starts = starts_in(lane, a, b, s.q);
      std::vector<double> splits;
      // All of the lane's anchors are added here, including those outside this interval; the
      // cutting loop below skips them.
      for (const auto& an : sub_bar::phase_anchors(lane, s.q)) splits.push_back(an.qn);
      if (has_clips(lane))
        for (size_t k = 1; k < starts.size(); ++k) {
          const auto* c = clip_at(lane, starts[k], s.q);
          bool fades = c && (or0(c->fade_in_beats) > 0 || or0(c->fade_out_beats) > 0);
          if (fades || or0(effective_gain(lane, starts, starts[k], s.q)) !=
                           or0(effective_gain(lane, starts, starts[k - 1], s.q)))
            splits.push_back(starts[k]);
        }
      // Anchors and clip starts were added one group after the other, and the cutting loop needs
      // them in ascending order.
      treatments::js_sort(splits, [](double x, double y) { return x - y; });
      double cur = a;
      for (double p : splits)
        if (cur + 1e-9 < p && p < b - 1e-9) {
          pieces.push_back({starts, i, cur, p, cur != a});
          cur = p;
        }
      pieces.push_back({starts, i, cur, b, cur != a});
    }
  }
}

std::vector<std::vector<size_t>> Lowering::runs_of(const std::vector<Piece>& pieces) const {
  std::vector<std::vector<size_t>> runs;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    bool join = false;
    if (!runs.empty()) {
      const Piece& last = pieces[runs.back().back()];
      const Slot& ls = slots_[last.slot];
      // Pieces join across slots only when the slots are neighbours, the earlier piece reaches its
      // slot's very end and the later one starts at 0. Within a slot only a continuing piece
      // joins, so a rest always ends the run.
      join = (p.slot == last.slot + 1 && std::fabs(last.end - ls.q * ls.length_bars) <= 1e-9 &&
              std::fabs(p.start) <= 1e-9) ||
             (p.slot == last.slot && p.continues && std::fabs(p.start - last.end) <= 1e-9);
    }
    if (join)
      runs.back().push_back(k);
    else
      runs.push_back({k});
  }
  return runs;
}

std::optional<Text> stored_curve(const Fade& f) {
  // A curve is kept only with a fade of positive length and under one of the three names below;
  // otherwise the field stays empty.
  if (!(f.len > 0) || !f.curve) return std::nullopt;
  if (*f.curve == "linear" || *f.curve == "sCurve" || *f.curve == "exponential") return f.curve;
  return std::nullopt;
}

void set_end(SectionLane& sl, double end, double q, double length_bars) {
  // The end is stored as the bar after the last one touched, plus a trim back from it. With q = 4
  // and 8 bars, an end at 14 gives e = 4, end_bar 5 and a trim of 2. The 1e-9 keeps rounding noise
  // from claiming another bar.
  double e = std::ceil(end / q - 1e-9);
  // Both fields are cleared first because this also runs on an existing lane when it is extended,
  // and an old end or trim must not remain.
  sl.end_bar.reset();
  sl.end_trim_beats.reset();
  // A lane that reaches the slot's last bar carries no end_bar, though it may still carry a trim.
  if (e < length_bars) sl.end_bar = e + 1;
  double trim = round6(q * e - end);
  if (trim > 0) sl.end_trim_beats = trim;
}

void set_fade_out(SectionLane& sl, const Fade& f) {
  // An extended lane drops the fade of its former end and takes the fade of the new one.
  sl.fade_out_beats.reset();
  if (f.len > 0) sl.fade_out_beats = f.len;
  sl.fade_out_curve = stored_curve(f);
}

// The fade out at the end of a run's last piece: its clip's, else its lane's.
Fade Lowering::end_fade(const types::CatalogTrack& t, const Piece& p) const {
  const Slot& s = slots_[p.slot];
  const auto* lane = lane_of(s, t.track_id);
  // The entry is looked up at the position where the piece ends, not where it starts.
  const auto* c = clip_at(lane, p.end, s.q);
  Fade f;
  // Length and curve fall back separately. A clip length of 0 counts as set and overrides the
  // lane's fade, while an empty clip curve lets the lane's curve through.
  if (c && c->fade_out_beats) f.len = *c->fade_out_beats;
  else if (lane && lane->fade_out_beats) f.len = *lane->fade_out_beats;
  f.curve = curve_text(c && curve_text(c->fade_out_curve) ? c->fade_out_curve
                                                          : (lane ? lane->fade_out_curve : std::nullopt));
  return f;
}

// The fade in at the start of a run's first piece: its clip's, else its lane's.
Fade Lowering::start_fade(const types::CatalogTrack& t, const Piece& p) const {
  const Slot& s = slots_[p.slot];
  const auto* lane = lane_of(s, t.track_id);
  const auto* c = clip_at(lane, p.start, s.q);
  Fade f;
  if (c && c->fade_in_beats) f.len = *c->fade_in_beats;
  else if (lane && lane->fade_in_beats) f.len = *lane->fade_in_beats;
  f.curve = curve_text(c && curve_text(c->fade_in_curve) ? c->fade_in_curve
                                                         : (lane ? lane->fade_in_curve : std::nullopt));
  return f;
}

// The fades on each side of each edge inside a run (edge j lies before piece
// j), where the piece after the edge starts at a clip start.
void Lowering::edge_fades(const types::CatalogTrack& t, const std::vector<Piece>& pieces, const std::vector<size_t>& run,
                          std::vector<Fade>& out_side, std::vector<Fade>& in_side) const {
  // Entry 0 of both vectors stays untouched, since the run's outer fades come from start_fade and
  // end_fade.
  const size_t n = run.size();
  for (size_t j = 1; j < n; ++j) {
    const Piece& p = pieces[run[j]];
    const Piece& prev = pieces[run[j - 1]];
    // A piece that opens an interval starts at its first clip start, so edges between slots pass
    // this test. An edge made by a phase anchor alone does not and gets no fade.
    bool at_start = std::any_of(p.clip_starts.begin(), p.clip_starts.end(),
                                [&](double s) { return std::fabs(p.start - s) <= 1e-9; });
    if (!at_start) continue;
    const Slot& ps = slots_[prev.slot];
    const Slot& cs = slots_[p.slot];
    const auto* plane = lane_of(ps, t.track_id);
    const auto* clane = lane_of(cs, t.track_id);
    // Positions restart in every slot, so the outgoing side is looked up with the previous slot's
    // lane and q.
    const auto* oc = clip_at(plane, prev.end, ps.q);
    // Inside a run the length comes from the clip entry alone. The lane's own fade length belongs
    // to the run's outer ends, and only its curve is used as a fallback here.
    out_side[j].len = oc ? or0(oc->fade_out_beats) : 0;
    out_side[j].curve = curve_text(oc && curve_text(oc->fade_out_curve) ? oc->fade_out_curve
                                                                        : (plane ? plane->fade_out_curve : std::nullopt));
    const auto* ic = clip_at(clane, p.start, cs.q);
    in_side[j].len = ic ? or0(ic->fade_in_beats) : 0;
    in_side[j].curve = curve_text(ic && curve_text(ic->fade_in_curve) ? ic->fade_in_curve
                                                                      : (clane ? clane->fade_in_curve : std::nullopt));
  }
}

// The lanes of one run: a piece continues the current lane when it joins it
// without a fade, a gain change or a phase disagreement; otherwise it starts
// a lane of its own (noting a phase jump where the phases disagree).
void Lowering::lanes_of_run(const types::CatalogTrack& t, double loop_qn, double scene_gain,
                            const std::vector<Piece>& pieces, const std::vector<size_t>& run, std::vector<Made>& made) {
  const Text& key = types::stem_key_of(t);
  const double L = loop_qn;
  const size_t n = run.size();
  std::vector<Fade> out_side(n), in_side(n);
  edge_fades(t, pieces, run, out_side, in_side);
  // The loop phase reached so far is base + elapsed: base is the phase where the current lane
  // starts and elapsed the quarter notes played since.
  double base = 0, elapsed = 0;
  std::optional<Made> current;
  for (size_t j = 0; j < n; ++j) {
    const Piece& p = pieces[run[j]];
    const Slot& s = slots_[p.slot];
    const auto* lane = lane_of(s, t.track_id);
    const bool own_scene = t.scene_id == s.var->scene_id;
    const bool host = lane && lane->phase ? *lane->phase == "host" : own_scene;
    const double offset = lane ? or0(lane->phase_offset_beats) : 0;
    // Keeps the last listed anchor at or before the piece's start.
    std::optional<sub_bar::PhaseAnchor> anchor;
    for (const auto& an : sub_bar::phase_anchors(lane, s.q))
      if (an.qn <= p.start + 1e-9) anchor = an;
    // c is the phase the loop reaches by simply playing on, own the phase this piece asks for.
    // With a loop of 16, 24 quarter notes played from phase 0 give c = 8; a host piece at the
    // start of the next slot, with no offset, wants 0, so a jump is noted.
    double c = 0;
    if (j > 0) c = norm(base + elapsed, L);
    // An anchor outranks the rest. A host piece takes its phase from its position in the slot. Any
    // other piece starts the run at the offset and afterwards takes over c, so it never asks for a
    // jump.
    double own = anchor ? norm(anchor->offset_beats + p.start - anchor->qn, L)
                 : host ? norm(offset + p.start, L)
                 : j == 0 ? norm(offset, L)
                          : c;
    Fade fin = j == 0 ? start_fade(t, pieces[run[0]]) : in_side[j];
    bool new_lane = true;
    if (j > 0) {
      const Piece& prev = pieces[run[j - 1]];
      const bool has_fade = out_side[j].len > 0 || in_side[j].len > 0;
      bool breaks = has_fade;
      // Gains are compared only at a clip start within one slot; across slots a new lane begins
      // anyway.
      if (!has_fade && prev.slot == p.slot &&
          std::any_of(p.clip_starts.begin(), p.clip_starts.end(),
                      [&](double x) { return std::fabs(p.start - x) <= 1e-9; })) {
        const auto* plane = lane_of(slots_[prev.slot], t.track_id);
        breaks = or0(effective_gain(plane, prev.clip_starts, prev.start, slots_[prev.slot].q)) !=
                 or0(effective_gain(lane, p.clip_starts, p.start, s.q));
      }
      // Phases lie on a circle, so a difference close to 0 or close to L both count as agreement.
      const double d = norm(c - own, L);
      const bool agree = !(d > 1e-9) || std::fabs(d - L) <= 1e-9;
      // A lane belongs to one slot's block, so only a piece that continues in the same slot may
      // extend it.
      if (p.continues && !breaks && agree && current) {
        auto& sl = lanes_[current->slot][current->index];
        set_end(sl, p.end, s.q, s.length_bars);
        set_fade_out(sl, j + 1 < n ? out_side[j + 1] : end_fade(t, pieces[run[j]]));
        elapsed += p.end - p.start;
        new_lane = false;
      } else {
        bool disagree;
        if (anchor || (p.continues && breaks))
          disagree = d > 1e-9 && d < L - 1e-9;
        else
          disagree = host && c != own;
        // The jump records the phase carried up to this point. Its position does not include the
        // pickup yet; pickup() shifts it later.
        if (disagree)
          out_.phase_jumps.push_back({t.track_id, s.inst->id, s.start_qn + p.start, c});
        base = own;
      }
    } else {
      base = own;
    }
    if (!new_lane) continue;
    SectionLane sl;
    sl.stem_key = key;
    // With q = 4, a start at 10 gives from_bar 3 and an offset of 2. The 1e-9 keeps a start just
    // short of a bar line, through rounding, in the bar it belongs to.
    sl.from_bar = std::floor(p.start / s.q + 1e-9) + 1;
    double so = round6(p.start - s.q * (sl.from_bar - 1));
    if (so > 0) sl.start_offset_beats = so;
    set_end(sl, p.end, s.q, s.length_bars);
    sl.fade_in_beats = fin.len;
    sl.fade_in_curve = stored_curve(fin);
    set_fade_out(sl, j + 1 < n ? out_side[j + 1] : end_fade(t, pieces[run[j]]));
    std::optional<double> gain = effective_gain(lane, p.clip_starts, p.start, s.q);
    if (scene_gain != 0) gain = js_round((scene_gain + or0(gain)) * 10000) / 10000;
    // A total of 0 is left unset, as when a scene gain of 2 meets a lane gain of -2.
    if (gain && *gain != 0) sl.gain_db = gain;
    // The stored phase refers to the start of from_bar, not to the offset start. With L = 16, a
    // lane that starts 2 beats into its bar at phase 0 stores 14.
    sl.phase_beats = sl.start_offset_beats ? norm(base - *sl.start_offset_beats, L) : base;
    elapsed = p.end - p.start;
    lanes_[p.slot].push_back(std::move(sl));
    current = Made{p.slot, lanes_[p.slot].size() - 1};
    made.push_back(*current);
  }
}

// Gain envelopes, cut to each lane's span.
void Lowering::cut_gain_envelopes(const types::CatalogTrack& t, const std::vector<Made>& made) {
  for (const auto& m : made) {
    const Slot& s = slots_[m.slot];
    const auto* lane = lane_of(s, t.track_id);
    if (!lane || !lane->gain_envelope || lane->gain_envelope->empty()) continue;
    auto& sl = lanes_[m.slot][m.index];
    const auto& pts = *lane->gain_envelope;
    const double q = s.q;
    // Rebuilds the lane's span in the slot's quarter notes from the stored bars, offset and trim.
    // With q = 4, from_bar 3, offset 2, end_bar 5 and trim 2, it runs from 10 to 14.
    double st = round6(q * (detail::jmax(std::trunc(sl.from_bar), 1) - 1) + or0(sl.start_offset_beats));
    double f = sl.end_bar && *sl.end_bar != 0 ? std::trunc(*sl.end_bar) : s.length_bars + 1;
    double e = q * (f - 1) - or0(sl.end_trim_beats);
    // Holds the first and last values outside the points and interpolates linearly between them.
    // Reaching k means x lies past point k - 1, so the divisor is positive even where two points
    // share a beat.
    auto env = [&](double x) {
      if (x <= pts.front().beat) return pts.front().db;
      for (size_t k = 1; k < pts.size(); ++k)
        if (x <= pts[k].beat)
          return pts[k - 1].db + (x - pts[k - 1].beat) * (pts[k].db - pts[k - 1].db) / (pts[k].beat - pts[k - 1].beat);
      return pts.back().db;
    };
    // The span 10 to 14 over points (8, -6) and (12, 0) gives (10, -3), (12, 0) and (14, 0).
    // Points exactly on an edge are skipped below, as the edges are added on their own.
    std::vector<types::LanePoint> out{{st, round6(env(st))}};
    for (const auto& gp : pts)
      if (st < gp.beat && gp.beat < e) out.push_back({gp.beat, gp.db});
    if (st < e) out.push_back({round6(e), round6(env(e))});
    sl.gain_envelope = std::move(out);
  }
}

void Lowering::pickup() {
  const double pb = doc_.pickup_bars.value_or(0);
  // The check for slots also guards the reads of the first block and marker below. run() must have
  // built the blocks before this call.
  if (slots_.empty() || !(pb > 0)) return;
  const Slot& first = slots_[0];
  const double pqn = pb * first.q;
  const auto& fb = out_.blocks[0];
  types::LoweredPickup pk;
  pk.instance_id = first.inst->id;
  pk.bars = pb;
  pk.qn = pqn;
  auto& blk = pk.block;
  // The pickup block never shares its id with a placed instance: an
  // instance may itself be named "pickup".
  blk.id = "pickup";
  // With instances named "pickup" and "pickup#1", the block becomes "pickup#2".
  for (int n = 1; std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.inst->id == blk.id; }); ++n)
    blk.id = fmt::format("pickup#{}", n);
  blk.scene_id = fb.scene_id;
  blk.scene_name = fb.scene_name;
  blk.meter = out_.markers[0].meter;
  blk.bars = pb;
  for (auto& lane : out_.blocks[0].lanes) {
    // Only lanes that sound from the very start of the first slot are led into.
    if (lane.from_bar != 1 || or0(lane.start_offset_beats) > 0) continue;
    const auto* stem = out_.stems.get(lane.stem_key);
    if (!stem) continue;
    const double L = stem->loop_bars * time::qn_per_bar(stem->meter);
    if (!(L > 0)) continue;
    types::SectionLane pl;
    pl.stem_key = lane.stem_key;
    pl.from_bar = 1;
    // The phase is wound back by the pickup's length so the loop arrives in step: with a pickup of
    // 4, a loop of 16 and a lane phase of 0, the pickup starts at 12.
    pl.phase_beats = norm(or0(lane.phase_beats) - pqn, L);
    if (lane.gain_db && *lane.gain_db != 0) pl.gain_db = lane.gain_db;
    if (lane.gain_envelope && !lane.gain_envelope->empty()) {
      // The envelope's first value is held flat, so the level does not jump where the first block
      // begins.
      double v = lane.gain_envelope->front().db;
      pl.gain_envelope = std::vector<types::LanePoint>{{0, v}, {round6(pqn), v}};
    }
    if (lane.fade_in_beats > 0) {
      // The fade in moves to the pickup, cut to its length, and is cleared on the block's lane.
      // Otherwise the stem would fade in a second time at bar 1.
      pl.fade_in_beats = detail::jmin(lane.fade_in_beats, pqn);
      pl.fade_in_curve = lane.fade_in_curve;
      lane.fade_in_beats = 0;
      lane.fade_in_curve.reset();
    }
    blk.lanes.push_back(std::move(pl));
  }
  // Quarter-note positions move by the pickup's length, while start_bar and total_bars stay as
  // they were, so bar 1 remains the first slot's first bar.
  for (auto& m : out_.markers) m.start_qn += pqn;
  for (auto& j : out_.phase_jumps) j.at_qn += pqn;
  out_.total_qn += pqn;
  out_.pickup = std::move(pk);
}

types::LoweredArrangement Lowering::run() {
  // If two scenes share an id, the later one is found.
  for (size_t i = 0; i < cat_.scenes.size(); ++i) scene_index_[cat_.scenes[i].id] = i;
  units_ = takes::alt_group_units(cat_);
  slots_and_markers();
  lanes_.resize(slots_.size());
  placed_.resize(slots_.size());
  for (size_t ti = 0; ti < cat_.tracks.size(); ++ti) track(ti);

  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    types::SectionBlock b;
    b.id = s.inst->id;
    b.scene_id = s.var->scene_id;
    b.meter = out_.markers[i].meter;
    // The lanes are moved out, so from here on they must be read through out_.blocks, as pickup()
    // does.
    b.lanes = std::move(lanes_[i]);
    if (s.scene) b.scene_name = cat_.scenes[*s.scene].name;
    b.tag = out_.markers[i].tag;
    b.bars = s.length_bars;
    auto& placed = placed_[i];
    if (!placed.empty()) {
      // Order is by bar, then catalogue track, then id in UTF-16 code-unit order, so it does not
      // hang on the order of placing.
      treatments::js_sort(placed, [](const Placed& a, const Placed& b) -> double {
        if (a.t.bar != b.t.bar) return a.t.bar < b.t.bar ? -1 : 1;
        if (a.track != b.track) return a.track < b.track ? -1 : 1;
        auto o = omap::utf16_cmp(a.id, b.id);
        return o < 0 ? -1 : o > 0 ? 1 : 0;
      });
      std::vector<types::ContractTreatment> list;
      for (auto& p : placed) list.push_back(std::move(p.t));
      b.treatments = std::move(list);
    }
    out_.blocks.push_back(std::move(b));
  }
  pickup();

  // Treatments were deferred track by track; this puts them in timeline order, then by track id
  // and by position in the lane.
  treatments::js_sort(deferred_, [](const Deferred& a, const Deferred& b) -> double {
    if (a.slot != b.slot) return a.slot < b.slot ? -1 : 1;
    auto o = omap::utf16_cmp(a.d.track_id, b.d.track_id);
    if (o != 0) return o < 0 ? -1 : 1;
    if (a.index != b.index) return a.index < b.index ? -1 : 1;
    return 0;
  });
  for (auto& d : deferred_) out_.deferred.push_back(std::move(d.d));

  std::vector<Text> muted;
  // Only listed stems are checked, so a silenced track that contributes nothing does not appear
  // among the muted ones.
  for (const auto& [k, stem] : out_.stems)
    if (!apply::is_track_audible(doc_.track_states, stem.track_id, &cat_)) muted.push_back(Text(k));
  treatments::js_sort(muted, [](const Text& a, const Text& b) -> double {
    auto o = omap::utf16_cmp(a, b);
    return o < 0 ? -1 : o > 0 ? 1 : 0;
  });
  if (!muted.empty()) out_.muted_stems = std::move(muted);
  return std::move(out_);
}

}  // namespace

types::LoweredArrangement lower_literal(const types::ArrangementDoc& doc, const types::SceneCatalog& catalog) {
  return Lowering(doc, catalog).run();
}

}  // namespace qor_contract::lower
