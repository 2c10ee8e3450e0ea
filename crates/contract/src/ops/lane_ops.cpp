// The ops that edit one layer lane, the variant length change and the clip
// ops.
#include "ops/common.hpp"
#include "qor_contract/omap.hpp"

namespace qor_contract::ops {

using sub_bar::round6;

// Works on a copy of the lanes, and a variant whose layers is missing or not an object starts from
// an empty set, so the first lane on a variant needs no special case. clear_layer passes an empty
// optional as the lane.
R<J> put_lane(const Obj& doc, const J& variant, std::string_view track, const Opt& lane) {
  const J* layers = variant.get("layers");
  Obj lanes = is_obj(layers) ? layers->as_object() : Obj();
  J changed(spread_with(&variant, {{"layers", J(with_entry(lanes, track, lane))}}));
  QOR_TRY(d, put_record(doc, "variants", changed));
  return J(std::move(d));
}

// Builds the op objects used both as applied records and as inverses. A pair whose optional is
// empty is left out, while a pair that holds a JSON null is written as an explicit null. The
// difference matters because set_layer_fade and the clip ops read an absent key as "leave alone"
// and a null as "clear".
J lane_op(std::string_view name, const J* variant_id, std::string_view track, std::initializer_list<Pair> pairs) {
  Obj o;
  o.insert("op", s(name));
  if (variant_id) o.insert("variantId", *variant_id);
  o.insert("trackId", s(track));
  for (const auto& [k, v] : pairs)
    if (v) o.insert(std::string(k), *v);
  return J(std::move(o));
}

namespace {

// Everything a lane op reads, held by value. vid and old_field return pointers into this object,
// so they are valid only as long as the context lives and is not changed; the ops take it by const
// reference for that reason.
struct LaneCtx {
  Obj doc;
  J variant;
  std::string track;
  Opt old;  // the stored lane
  const J* vid() const { return variant.get("id"); }
  const J* old_field(std::string_view k) const { return old ? old->get(k) : nullptr; }
};

// Fails on the first bad input, in the order document, variant, track id, so the ops that take a
// LaneCtx can rely on all three. A track without a lane is not an error here: old just stays
// empty.
R<LaneCtx> lane_ctx(const J* doc_in, const J& op) {
  QOR_TRY(doc, require_doc(doc_in));
  QOR_TRY(variant, get_variant(doc, op.get("variantId")));
  QOR_TRY(track, norm_id(op.get("trackId"), "trackId"));
  LaneCtx c{std::move(doc), std::move(variant), std::move(track), std::nullopt};
  // Reads c.variant and c.track because the locals were moved from on the line before.
  if (const J* layers = c.variant.get("layers"); is_obj(layers))
    if (const J* l = layers->get(c.track)) c.old = *l;
  return c;
}

const J* ptr(const Opt& v) { return v ? &*v : nullptr; }

// Common last step of the lane ops: stores the new lane and packs the outcome. The inverse is
// built by the caller beforehand from c.old, which still holds the lane as it was.
R<Outcome> finish(const LaneCtx& c, const Opt& lane, J applied, std::vector<J> inverse) {
  QOR_TRY(d, put_lane(c.doc, c.variant, c.track, lane));
  return Outcome{std::move(inverse), std::move(applied), std::move(d)};
}

R<Outcome> set_layer_play(const LaneCtx& c, const J& op, const Env* env) {
  Opt play;
  // A missing or null play leaves the optional empty, which clears the stored play. The track
  // check runs only when there is a play to set, so a play can still be removed from a lane whose
  // track would fail it.
  if (const J* p = op.get("play"); !is_nullish(p)) {
    QOR_CHECK(Env::require_track(env, c.track));
    QOR_TRY(np, norm_play(p, length_of(c.variant)));
    play = np;
  }
  QOR_TRY(lane, lane_with(ptr(c.old), {{"play", play}}));
  const J* old_play = c.old_field("play");
  std::vector<J> inv;
  inv.push_back(lane_op("set_layer_play", c.vid(), c.track,
                        {{"play", js::truthy(old_play) ? clone_play(*old_play) : J()}}));
  // The lane that lane_with returns can carry a different subBar from the stored one, although the
  // op named only play. The canonical texts are compared, and a lost or changed subBar gets its
  // own inverse op. It goes after the play inverse, so that the old play is back before the old
  // subBar is set.
  const J* old_sub = c.old_field("subBar");
  if (js::truthy(old_sub)) {
    const J* new_sub = lane ? lane->get("subBar") : nullptr;
    if (!new_sub || js::canonical(*new_sub) != js::canonical(*old_sub))
      inv.push_back(lane_op("set_layer_sub_bar", c.vid(), c.track, {{"subBar", *old_sub}}));
  }
  return finish(c, lane, lane_op("set_layer_play", c.vid(), c.track, {{"play", null_or(play)}}), std::move(inv));
}

R<Outcome> set_layer_fade(const LaneCtx& c, const J& op, const Env* env) {
  static constexpr std::string_view keys[4] = {"fadeInBeats", "fadeOutBeats", "fadeInCurve", "fadeOutCurve"};
  bool any = false;
  for (auto k : keys) any = any || op.get(k);
  // An op that names none of the four keys is refused. A key that is present with a null counts as
  // named, since op.get then returns a pointer to that null.
  if (!any) return invalid("set_layer_fade needs a fade length or shape");
  Opt vals[4];
  bool sets_value = false;
  for (int i = 0; i < 4; ++i) {
    const J* v = op.get(keys[i]);
    // A key the op does not name keeps its stored value. It must be copied into vals, because all
    // four values are handed to lane_with below.
    if (!v) {
      vals[i] = opt(c.old_field(keys[i]));
      continue;
    }
    auto r = i < 2 ? lane_field_fade(v, keys[i]) : lane_field_curve(v, keys[i]);
    if (!r) return std::unexpected(std::move(r.error()));
    vals[i] = std::move(*r);
    // Counts only values that come from the op. Kept values do not ask for the track check, so an
    // op that just clears a fade passes without it.
    sets_value = sets_value || vals[i].has_value();
  }
  if (sets_value) QOR_CHECK(Env::require_track(env, c.track));
  QOR_TRY(lane, lane_with(ptr(c.old), {{keys[0], vals[0]}, {keys[1], vals[1]}, {keys[2], vals[2]}, {keys[3], vals[3]}}));
  // The applied op lists the keys the request named, with their normalised values. Kept fields are
  // left out, so replaying it touches the same fields as the request did.
  J applied = lane_op("set_layer_fade", c.vid(), c.track, {});
  for (int i = 0; i < 4; ++i)
    if (op.get(keys[i])) applied.as_object().insert(std::string(keys[i]), null_or(vals[i]));
  std::vector<J> inv;
  // Looks only at curves this op touches. If the stored one fails known_curve, a set_layer_fade
  // inverse would have to carry a curve outside the known set, so the inverse puts back the whole
  // old lane instead.
  bool odd = (op.get("fadeInCurve") && !known_curve(c.old_field("fadeInCurve"))) ||
             (op.get("fadeOutCurve") && !known_curve(c.old_field("fadeOutCurve")));
  if (odd) {
    inv.push_back(lane_op("put_layer", c.vid(), c.track, {{"lane", null_or(c.old)}}));
  } else {
    J back = lane_op("set_layer_fade", c.vid(), c.track, {});
    for (auto k : keys)
      if (op.get(k)) back.as_object().insert(std::string(k), null_or(c.old_field(k)));
    inv.push_back(std::move(back));
  }
  return finish(c, lane, std::move(applied), std::move(inv));
}

R<Outcome> set_layer_gain(const LaneCtx& c, const J& op, const Env* env) {
  QOR_TRY(gain, lane_field_gain(op.get("gainDb")));
  // Clearing the gain leaves the optional empty and skips the track check, as in the other
  // setters.
  if (gain) QOR_CHECK(Env::require_track(env, c.track));
  QOR_TRY(lane, lane_with(ptr(c.old), {{"gainDb", gain}}));
  std::vector<J> inv;
  inv.push_back(lane_op("set_layer_gain", c.vid(), c.track, {{"gainDb", null_or(c.old_field("gainDb"))}}));
  return finish(c, lane, lane_op("set_layer_gain", c.vid(), c.track, {{"gainDb", null_or(gain)}}), std::move(inv));
}

// Shared body for three ops that differ in parameter name, stored key and normaliser. The last
// branch does not test the name, and op_lane sends here whatever it did not match, so a new op
// needs its own branch before it or it will be handled as a subBar change.
R<Outcome> set_lane_field(std::string_view name, const LaneCtx& c, const J& op, const Env* env) {
  std::string_view param, key;
  Opt value;
  if (name == "set_layer_gain_envelope") {
    // The op calls the value points while the lane stores it as gainEnvelope. Reads and writes of
    // the lane use key; the applied and inverse ops use param.
    param = "points", key = "gainEnvelope";
    QOR_TRY(v, lane_field_envelope(op.get(param)));
    value = v;
  } else if (name == "set_layer_splits") {
    param = "splits", key = "splits";
    QOR_TRY(v, lane_field_splits(op.get(param)));
    value = v;
  } else {
    param = "subBar", key = "subBar";
    QOR_TRY(v, norm_sub_bar(op.get(param), length_of(c.variant)));
    value = v;
  }
  if (value) QOR_CHECK(Env::require_track(env, c.track));
  QOR_TRY(lane, lane_with(ptr(c.old), {{key, value}}));
  const J* old = c.old_field(key);
  // A falsy stored subBar is undone as null, not as its raw value. The other two fields go back
  // exactly as stored, with null for an absent one.
  J back = (key == "subBar" && !js::truthy(old)) ? J() : null_or(old);
  std::vector<J> inv;
  inv.push_back(lane_op(name, c.vid(), c.track, {{param, back}}));
  return finish(c, lane, lane_op(name, c.vid(), c.track, {{param, null_or(value)}}), std::move(inv));
}

R<Outcome> set_layer_phase(const LaneCtx& c, const J& op, const Env* env) {
  // phase has no presence test, unlike offsetBeats and segments: it is always normalised and
  // written, and both the applied op and the inverse always carry it. The other two keep their
  // stored values when the op does not name them.
  QOR_TRY(phase, lane_field_phase(op.get("phase")));
  Opt offset = opt(c.old_field("phaseOffsetBeats"));
  bool has_offset = op.get("offsetBeats") != nullptr, has_segments = op.get("segments") != nullptr;
  if (has_offset) {
    QOR_TRY(v, lane_field_phase_offset(op.get("offsetBeats")));
    offset = v;
  }
  Opt segments = opt(c.old_field("phaseSegments"));
  if (has_segments) {
    QOR_TRY(v, lane_field_phase_segments(op.get("segments")));
    segments = v;
  }
  // Kept segments count as something only when they would be stored.
  bool segs_hold = segments && (!segments->is_array() || !segments->as_array().empty());
  // Kept values count here, unlike in set_layer_fade. Clearing phase on a lane that still has a
  // stored phaseOffsetBeats needs the track, while clearing everything that is left does not.
  if (phase || offset || segs_hold) QOR_CHECK(Env::require_track(env, c.track));
  QOR_TRY(lane, lane_with(ptr(c.old), {{"phase", phase}, {"phaseOffsetBeats", offset}, {"phaseSegments", segments}}));
  J applied = lane_op("set_layer_phase", c.vid(), c.track, {{"phase", null_or(phase)}});
  J back = lane_op("set_layer_phase", c.vid(), c.track, {{"phase", null_or(c.old_field("phase"))}});
  // The inverse names offsetBeats only if the op did, so undoing a plain phase change does not
  // touch the offset. The same goes for segments below.
  if (has_offset) {
    applied.as_object().insert("offsetBeats", null_or(offset));
    back.as_object().insert("offsetBeats", null_or(c.old_field("phaseOffsetBeats")));
  }
  if (has_segments) {
    applied.as_object().insert("segments", null_or(segments));
    back.as_object().insert("segments", null_or(c.old_field("phaseSegments")));
  }
  std::vector<J> inv;
  inv.push_back(std::move(back));
  return finish(c, lane, std::move(applied), std::move(inv));
}

R<Outcome> clear_layer(const LaneCtx& c) {
  J applied = lane_op("clear_layer", c.vid(), c.track, {});
  // With no lane to clear, the result is an unchanged copy of the document and an empty inverse
  // list, so there is nothing to undo.
  if (!js::truthy(ptr(c.old))) return Outcome{{}, std::move(applied), J(c.doc)};
  std::vector<J> inv;
  inv.push_back(lane_op("put_layer", c.vid(), c.track, {{"lane", *c.old}}));
  return finish(c, std::nullopt, std::move(applied), std::move(inv));
}

R<Outcome> put_layer(const LaneCtx& c, const J& op, const Env* env) {
  Opt lane;
  if (const J* l = op.get("lane"); !is_nullish(l)) {
    QOR_TRY(n, norm_lane(l, length_of(c.variant)));
    lane = n;
    // norm_lane may itself return an empty optional. That case is treated like a null lane: no
    // track check, and null in the applied op.
    if (lane) QOR_CHECK(Env::require_track(env, c.track));
  }
  std::vector<J> inv;
  inv.push_back(lane_op("put_layer", c.vid(), c.track, {{"lane", null_or(c.old)}}));
  return finish(c, lane, lane_op("put_layer", c.vid(), c.track, {{"lane", null_or(lane)}}), std::move(inv));
}

}  // namespace

// The context is built before the name is looked at, so a bad document, variant or track id gives
// the same error for every lane op. clear_layer gets no env because removing a lane never checks
// the track.
R<Outcome> op_lane(std::string_view name, const J* doc, const J& op, const Env* env) {
  QOR_TRY(c, lane_ctx(doc, op));
  if (name == "set_layer_play") return set_layer_play(c, op, env);
  if (name == "set_layer_fade") return set_layer_fade(c, op, env);
  if (name == "set_layer_gain") return set_layer_gain(c, op, env);
  if (name == "set_layer_phase") return set_layer_phase(c, op, env);
  if (name == "clear_layer") return clear_layer(c);
  if (name == "put_layer") return put_layer(c, op, env);
  return set_lane_field(name, c, op, env);
}

// ---- set_variant_length ----

R<Outcome> op_set_variant_length(const J* doc_in, const J& op) {
  QOR_TRY(doc, require_doc(doc_in));
  QOR_TRY(variant, get_variant(doc, op.get("variantId")));
  QOR_TRY(length, norm_length(op.get("lengthBars")));
  const J* vid = variant.get("id");
  // Two lists because the order of the inverse ops matters; they are joined after the length op at
  // the end.
  std::vector<J> play_inv, other_inv;
  std::vector<std::pair<std::string, J>> lanes;
  Obj layers = spread(variant.get("layers"));
  for (auto it = layers.iter(); !it.done(); it.next()) {
    const std::string& t = it.key();
    const J& x = it.value();
    // A lane that is not an object is carried over as it is, since there are no fields in it to
    // refit.
    if (!x.is_object()) {
      lanes.emplace_back(t, x);
      continue;
    }
    // lane is the copy being edited, while x stays as stored. The comparisons and inverse ops
    // below read x, so they see the old values.
    Obj lane = x.as_object();
    bool sub_ran = false;
    std::optional<J> sub;
    if (js::truthy(x.get("subBar"))) {
      QOR_TRY(n, norm_sub_bar(x.get("subBar"), length));
      sub = n;
      sub_ran = true;
    }
    const J* play = x.get("play");
    bool play_ran = false;
    J new_play;
    // A string play is kept untouched. Other kinds are normalised again for the new length, and
    // the result is compared with the stored play at the end of the loop.
    if (play && !play->is_string()) {
      QOR_TRY(np, norm_play(play, length));
      new_play = np;
      play_ran = true;
      lane.insert("play", new_play);
    }
    if (sub_ran) {
      // The fit must come after the play step, because it reads the play already adjusted to the
      // new length. An inverse is recorded only if the fitted subBar is gone or its canonical text
      // differs.
      J lane_j(lane);
      auto fitted = fit_sub_bar(sub ? &*sub : nullptr, lane_j.get("play"));
      std::string now = fitted ? js::canonical(*fitted) : std::string();
      const J* stored = x.get("subBar");
      if (!fitted || now != js::canonical(*stored)) {
        set(lane, "subBar", fitted);
        other_inv.push_back(lane_op("set_layer_sub_bar", vid, t, {{"subBar", *stored}}));
      }
    }
    if (js::truthy(x.get("clips"))) {
      const J* clips = x.get("clips");
      static const js::Array kNone;
      const js::Array& list = clips->is_array() ? clips->as_array() : kNone;
      js::Array kept;
      std::vector<const J*> gone;
      for (const J& e : list) {
        bool inside = false;
        if (e.is_object()) {
          const J* bar = e.get("bar");
          const J* at = e.get("atBeats");
          // A clip stays if it starts within the new length or exactly on the end boundary. With
          // length 8, bar 8 stays at any beat, bar 9 stays at atBeats 0, and bar 9 at atBeats 1
          // goes. op_clip accepts positions by the same rule.
          inside = is_num(bar) && (bar->as_number() <= length ||
                                   (bar->as_number() == length + 1 && is_num(at) && at->as_number() == 0));
        }
        if (inside)
          kept.push_back(e);
        else
          gone.push_back(&e);
      }
      if (kept.size() < list.size()) {
        set(lane, "clips", kept.empty() ? Opt() : Opt(J(kept)));
        for (const J* e : gone) {
          if (!e->is_object()) continue;
          bool fades = false;
          for (auto k : {"fadeInBeats", "fadeOutBeats", "fadeInCurve", "fadeOutCurve"}) fades = fades || e->get(k);
          // set_clip_fade refuses an op without a fade key, so the fade inverse is made only if
          // the dropped clip has one. A clip with fades and a gain yields two inverse ops, which
          // rebuild a single entry because they share bar and atBeats.
          if (fades) {
            J f = lane_op("set_clip_fade", vid, t, {{"bar", opt(e->get("bar"))}, {"atBeats", opt(e->get("atBeats"))}});
            for (auto k : {"fadeInBeats", "fadeOutBeats", "fadeInCurve", "fadeOutCurve"})
              if (const J* v = e->get(k)) f.as_object().insert(k, *v);
            other_inv.push_back(std::move(f));
          }
          if (const J* g = e->get("gainDb"))
            other_inv.push_back(lane_op("set_clip_gain", vid, t,
                                        {{"bar", opt(e->get("bar"))}, {"atBeats", opt(e->get("atBeats"))}, {"gainDb", *g}}));
        }
      }
    }
    // A lane this op emptied is not stored: an empty lane says nothing, and
    // the inverse ops re-create it from what they put back.
    if (!lane.empty() || x.as_object().empty()) lanes.emplace_back(t, J(std::move(lane)));
    // Recorded only when normalising really changed the play, so a length change that leaves it
    // the same adds no extra op.
    if (play_ran && !same_play(play, new_play))
      play_inv.push_back(lane_op("set_layer_play", vid, t, {{"play", clone_play(*play)}}));
  }
  J changed(spread_with(&variant, {{"lengthBars", J(length)}, {"layers", sorted_record(std::move(lanes))}}));
  QOR_TRY(d, put_record(doc, "variants", changed));
  Outcome out;
  out.applied = lit({{"op", s("set_variant_length")}, {"variantId", opt(vid)}, {"lengthBars", J(length)}});
  // The old length has to be restored first. After shortening from 8 to 4 bars, an inverse for a
  // clip at bar 7 would be refused by op_clip while the length is still 4. Plays follow, then
  // subBars and clips, so that a subBar is set against the restored play.
  out.inverse.push_back(
      lit({{"op", s("set_variant_length")}, {"variantId", opt(vid)}, {"lengthBars", opt(variant.get("lengthBars"))}}));
  for (auto& x : play_inv) out.inverse.push_back(std::move(x));
  for (auto& x : other_inv) out.inverse.push_back(std::move(x));
  out.doc = J(std::move(d));
  return out;
}

// ---- Clip ops ----

namespace {

// Null has a meaning of its own in the clip ops, clearing the curve, and op_clip handles it before
// calling this.
R<J> norm_clip_curve(const J& v, std::string_view field) {
  if (known_curve(&v)) return v;
  return invalid(fmt::format("{} must be one of {} or null", field, kKnownCurves));
}

}  // namespace

R<Outcome> op_clip(std::string_view name, const J* doc_in, const J& op, const Env* env) {
  QOR_TRY(c, lane_ctx(doc_in, op));
  QOR_TRY(bar, norm_whole_bar(op.get("bar")));
  const J* at_in = op.get("atBeats");
  if (!finite_num(at_in) || at_in->as_number() < 0 || at_in->as_number() > kMaxBeats)
    return invalid("atBeats must be a finite number of beats \u2265 0 (inside its bar)");
  // Rounding comes before the end test and the lookup, because the lookup compares atBeats by
  // exact equality and the rounded value is what a new entry stores.
  double at = round6(at_in->as_number());
  const J* lb = c.variant.get("lengthBars");
  double len = num_or_nan(lb);
  // Written as negated comparisons so that a missing length, which becomes NaN, is refused too. In
  // a variant of 8 bars, 8+3 and 9+0 pass and 9+0.5 does not.
  if (!(bar <= len) && !(at == 0 && bar == len + 1))
    return invalid(fmt::format("{}+{} is past the variant's end ({} bars)", nstr(bar), nstr(at), js::js_str(lb)));
  static constexpr std::string_view fade_keys[4] = {"fadeInBeats", "fadeOutBeats", "fadeInCurve", "fadeOutCurve"};
  bool gain_op = name == "set_clip_gain";
  if (gain_op) {
    if (!op.get("gainDb")) return invalid("set_clip_gain needs gainDb (null clears it)");
  } else {
    bool any = false;
    for (auto k : fade_keys) any = any || op.get(k);
    if (!any) return invalid("set_clip_fade needs a fade length or shape");
  }
  const J* lane_clips = c.old_field("clips");
  static const js::Array kNone;
  // Refers to the clips inside c.old, or to a shared empty array if there are none. old_entry
  // points into the same storage, so c must stay unchanged until the op ends.
  const js::Array& list = (c.old && c.old->is_object() && is_arr(lane_clips)) ? lane_clips->as_array() : kNone;
  const J* old_entry = nullptr;
  size_t old_index = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const J* b = list[i].get("bar");
    const J* a = list[i].get("atBeats");
    if (is_num(b) && is_num(a) && b->as_number() == bar && a->as_number() == at) {
      old_entry = &list[i];
      old_index = i;
      break;
    }
  }
  // Starts from the whole existing entry, so a gain op keeps the clip's fades and a fade op keeps
  // its gain. Without an entry, a new one holds just its position.
  Obj work = old_entry ? old_entry->as_object() : lit({{"bar", J(bar)}, {"atBeats", J(at)}}).as_object();
  Pairs applied = {{"bar", J(bar)}, {"atBeats", J(at)}}, restoring = {{"bar", J(bar)}, {"atBeats", J(at)}};
  // Gives null for a setting that was not there, so that the inverse clears it again.
  auto old_of = [&](std::string_view k) { return old_entry ? null_or(old_entry->get(k)) : J(); };
  if (gain_op) {
    const J* g = op.get("gainDb");
    Opt v;
    if (!g->is_null()) {
      if (!finite_num(g)) return invalid("gainDb must be a finite number");
      v = J(plus0(clamp_db(g->as_number())));
    }
    set(work, "gainDb", v);
    applied.emplace_back("gainDb", null_or(v));
    restoring.emplace_back("gainDb", old_of("gainDb"));
  } else {
    for (int i = 0; i < 4; ++i) {
      const J* v = op.get(fade_keys[i]);
      // An absent key is skipped in work, applied and restoring alike; a null goes on with an
      // empty nv and clears the field.
      if (!v) continue;
      Opt nv;
      if (!v->is_null()) {
        if (i < 2) {
          if (!finite_num(v) || v->as_number() < 0 || v->as_number() > kMaxBeats)
            return invalid(fmt::format("{} must be a finite number of beats \u2265 0", fade_keys[i]));
          nv = J(plus0(v->as_number()));
        } else {
          QOR_TRY(cv, norm_clip_curve(*v, fade_keys[i]));
          nv = cv;
        }
      }
      set(work, fade_keys[i], nv);
      applied.emplace_back(fade_keys[i], null_or(nv));
      restoring.emplace_back(fade_keys[i], old_of(fade_keys[i]));
    }
  }
  J work_j(work);
  // An entry without settings is not stored. Clearing the last setting of a clip therefore removes
  // its entry, and that also needs no track check.
  bool settings = clip_has_settings(work_j);
  if (settings) QOR_CHECK(Env::require_track(env, c.track));
  std::vector<J> clips;
  for (size_t i = 0; i < list.size(); ++i)
    if (!old_entry || i != old_index) clips.push_back(list[i]);
  if (settings) clips.push_back(work_j);
  js::js_sort(clips, clip_less);
  // Checked after the old entry is taken out and the new one added, so editing a clip on a full
  // lane still works: 1024 - 1 + 1 = 1024.
  if (clips.size() > 1024) return invalid(fmt::format("at most {} clip entries on one lane", 1024));
  // Does for a list built at run time what lane_op does for a fixed one, since lane_op takes an
  // initializer list.
  auto build = [&](std::string_view n, const Pairs& fields) {
    J o = lane_op(n, c.vid(), c.track, {});
    for (const auto& [k, v] : fields)
      if (v) o.as_object().insert(std::string(k), *v);
    return o;
  };
  J applied_j = build(name, applied);
  std::string before = old_entry ? js::canonical(*old_entry) : "null";
  std::string after = settings ? js::canonical(work_j) : "null";
  // Nothing changed, for example when clearing the gain of a clip that has no entry: both texts
  // are "null". The document is returned as it was, with no inverse.
  if (before == after) return Outcome{{}, std::move(applied_j), J(c.doc)};
  std::vector<J> inv;
  // An entry with a curve outside the known set cannot be rebuilt through set_clip_fade, since
  // norm_clip_curve would refuse it. A fade op then restores the whole lane. A gain op does not
  // touch curves and keeps its small inverse.
  bool odd = old_entry && (!known_curve(old_entry->get("fadeInCurve")) || !known_curve(old_entry->get("fadeOutCurve")));
  if (!gain_op && odd)
    inv.push_back(lane_op("put_layer", c.vid(), c.track, {{"lane", null_or(c.old)}}));
  else
    inv.push_back(build(name, restoring));
  QOR_TRY(lane, lane_with(ptr(c.old), {{"clips", clips.empty() ? Opt() : Opt(J(std::move(clips)))}}));
  return finish(c, lane, std::move(applied_j), std::move(inv));
}

}  // namespace qor_contract::ops
