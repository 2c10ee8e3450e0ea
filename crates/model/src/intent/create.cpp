/*
 * Turns a command name and its JSON params into a decoded Command. A refusal check runs first;
 * then a copy of the params gets its missing ids, has near-centre pans snapped to zero and has its
 * numbers rounded, before Command::decode reads the result. Audio clips and metadata are lifted
 * out of the tree while the numbers are rounded, because they follow other rules, and are put back
 * afterwards. Most steps treat a batch by applying themselves to each direct member's own params.
 */
#include "qor_model/intent/create.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qor_model::create {

namespace {

using error::ModelError;
using qor_json::Value;

constexpr std::string_view kCoreOwn =
    "project.stripBuiltInFx and plugin.foldStateRef are the core's own (the open's strip of the retired built-in "
    "effects, a capture's fold)";

bool is_core_own(std::string_view c) { return c == "plugin.foldStateRef" || c == "project.stripBuiltInFx"; }
bool is_arrangement(std::string_view c) { return c == "arrangement.insert" || c == "arrangement.remove"; }

// The members of a batch that are objects with a string "command": (index, command, member).
template <class V, class F>
void for_members(V& params, F&& f) {
  auto* intents = params.find("intents");
  if (!intents || !intents->is_array()) return;
  auto& items = intents->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* cmd = items[i].find("command");
    auto name = cmd ? cmd->get_string() : std::nullopt;
    // Skipped members still count in the index, so an error path such as /intents/2/command points
    // at the member's place in the caller's list.
    if (!name) continue;
    // The name is copied because the callback may change the member it was read from.
    f(i, std::string(*name), items[i]);
  }
}

// Returns the error for a command that may not be created here, or nullopt to go on.
std::optional<ModelError> refusal(std::string_view command, const Value& params) {
  if (command == "intent.batch") {
    // The first offender of each sort is kept and the choice is made after the loop, so the sort
    // decides before the position does. With entity.setData at 0 and plugin.foldStateRef at 1, the
    // core error is the one returned.
    std::optional<ModelError> core, data, arr;
    for_members(params, [&](std::size_t i, const std::string& name, const Value&) {
      if (is_core_own(name) && !core) core = ModelError::params("/command", kCoreOwn);
      if (name == "entity.setData" && !data)
        data = ModelError::params(fmt::format("/intents/{}/command", i),
                                  "entity.setData is never a batch member: submit it alone");
      if (is_arrangement(name) && !arr)
        arr = ModelError::params(
            fmt::format("/intents/{}/command", i),
            fmt::format("{} is never a batch member: submit it alone (its line waits for the writer's journal)", name));
    });
    if (core) return core;
    if (data) return data;
    if (arr) return arr;
    return std::nullopt;
  }
  if (command == "entity.setData")
    return ModelError::params(
        "/command", "entity.setData is served by the core's data path (intent.submit or entity.putData), never created here");
  if (is_arrangement(command))
    return ModelError::params(
        "/command",
        fmt::format("{} is served by control's add and removal path (a lone intent.submit), never by the plain submit",
                    command));
  if (is_core_own(command)) return ModelError::params("/command", kCoreOwn);
  return std::nullopt;
}

// ---- id minting ----

void ensure(Value* v, std::string_view key, IdSource& ids) {
  // Fills an absent or null key with a new id and leaves any other value alone. A missing or
  // non-object owner is passed over, so callers can hand in the result of find directly.
  if (!v || !v->is_object()) return;
  Value* m = v->find(key);
  if (m && !m->is_null()) return;  // a string stays; another type is the decoder's to refuse
  v->as_object().insert_or_assign(key, Value(ids.mint().str()));
}

void ensure_each(Value* v, std::string_view list, IdSource& ids) {
  Value* a = v ? v->find(list) : nullptr;
  if (!a || !a->is_array()) return;
  for (auto& e : a->as_array()) ensure(&e, "id", ids);
}

// Gives the track, its slots and its audio clips their ids, then ties the track's clipId to the
// clip that comes with it.
void track_rule(Value* t, Value* clip, IdSource& ids) {
  ensure(t, "id", ids);
  ensure_each(t, "chain", ids);
  ensure_each(t, "audioClips", ids);
  // With no clip alongside, the track still needs a clipId, so a new one is minted unless one was
  // given.
  if (!clip) {
    ensure(t, "clipId", ids);
    return;
  }
  Value* named = t && t->is_object() ? t->find("clipId") : nullptr;
  if (named && named->is_string()) {
    // When both ids are given they stay as they are, even if they differ. When the clip has no id
    // it takes the track's: clipId "c1" with clip {} gives the clip id "c1".
    if (clip->is_object() && clip->find("id")) {
      ensure(clip, "id", ids);
      return;
    }
    if (clip->is_object()) clip->as_object().insert_or_assign("id", *named);
    return;
  }
  // The track named no clip, so the clip's id leads, given or newly minted, and is copied to
  // clipId. A clip with id "c2" gives clipId "c2".
  ensure(clip, "id", ids);
  Value* given = clip->is_object() ? clip->find("id") : nullptr;
  if (given && given->is_string() && t && t->is_object()) t->as_object().insert_or_assign("clipId", *given);
}

void mint(std::string_view command, Value& p, IdSource& ids) {
  if (command == "track.insert") {
    if (Value* t = p.find("track")) track_rule(t, p.find("clip"), ids);
  } else if (command == "scene.insert") {
    Value* clips = p.find("clips");
    Value* scene = p.find("scene");
    if (!scene) return;
    ensure(scene, "id", ids);
    if (Value* buses = scene->find("buses"); buses && buses->is_array()) {
      for (auto& bus : buses->as_array()) {
        ensure(&bus, "id", ids);
        ensure_each(&bus, "chain", ids);
      }
    }
    if (Value* tracks = scene->find("tracks"); tracks && tracks->is_array()) {
      auto& items = tracks->as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Clips pair with tracks by position. With three tracks and two clips, the third track
        // gets a null clip and so a clipId of its own.
        Value* clip = clips && clips->is_array() && clips->as_array().size() > i ? &clips->as_array()[i] : nullptr;
        track_rule(&items[i], clip, ids);
      }
    }
  } else if (command == "bus.insert") {
    if (Value* bus = p.find("bus")) {
      ensure(bus, "id", ids);
      ensure_each(bus, "chain", ids);
    }
  } else if (command == "slot.insert") {
    ensure(p.find("slot"), "id", ids);
  } else if (command == "audioClip.insert") {
    ensure(p.find("clip"), "id", ids);
  } else if (command == "intent.batch") {
    for_members(p, [&](std::size_t, const std::string& name, Value& m) {
      // A batch within a batch is left as it came; the snap and set-aside steps do the same.
      if (name == "intent.batch") return;
      if (Value* params = m.find("params")) mint(name, *params, ids);
    });
  }
}

// ---- pan snap ----

void snap(std::string_view command, Value& p) {
  if (command == "mix.setPan") {
    Value* pan = p.find("pan");
    if (!pan || !pan->is_number()) return;
    const double d = pan->as_number().to_double();
    // An exact zero is left untouched in whatever form it was written. A pan of 0.004 becomes 0.0,
    // and 0.3 stays.
    if (d != 0 && snap_pan(d) == 0) *pan = Value::f64(0.0);
  } else if (command == "intent.batch") {
    for_members(p, [&](std::size_t, const std::string& name, Value& m) {
      if (name == "intent.batch") return;
      if (Value* params = m.find("params")) snap(name, *params);
    });
  }
}

// ---- set-aside values ----

// Values taken out of the tree while the number walk runs, each with its place.
struct Aside {
  // Points into the params tree. Between take and the restore in prepare, no object or array that
  // holds a place may grow, shrink or move; the number walk keeps to this by assigning values
  // where they stand.
  Value* place;
  Value value;
};

void take(Value* owner, std::string_view key, std::vector<Aside>& out) {
  if (!owner || !owner->is_object()) return;
  Value* v = owner->find(key);
  if (!v) return;
  // A default Value stays behind under the same key, so the walk finds no numbers there and the
  // key keeps its position.
  out.push_back({v, std::exchange(*v, Value())});
}

void each_track(Value* scene, std::string_view key, std::vector<Aside>& out) {
  Value* tracks = scene && scene->is_object() ? scene->find("tracks") : nullptr;
  if (!tracks || !tracks->is_array()) return;
  for (auto& t : tracks->as_array()) take(&t, key, out);
}

// Clips are set aside apart from metadata because prepare normalises their gain before putting
// them back. Their other numbers keep full precision.
void set_aside_clips(std::string_view command, Value& p, std::vector<Aside>& out) {
  if (command == "track.insert") take(p.find("track"), "audioClips", out);
  else if (command == "scene.insert") each_track(p.find("scene"), "audioClips", out);
  else if (command == "audioClip.insert") take(&p, "clip", out);
  else if (command == "intent.batch")
    for_members(p, [&](std::size_t, const std::string& name, Value& m) {
      if (name == "intent.batch") return;
      if (Value* params = m.find("params")) set_aside_clips(name, *params, out);
    });
}

// Metadata goes back exactly as it came, without rounding. For meta.patch that covers the whole
// set object.
void set_aside_meta(std::string_view command, Value& p, std::vector<Aside>& out) {
  if (command == "track.insert") {
    take(p.find("track"), "meta", out);
  } else if (command == "scene.insert") {
    Value* scene = p.find("scene");
    take(scene, "meta", out);
    each_track(scene, "meta", out);
  } else if (command == "meta.patch") {
    take(&p, "set", out);
  } else if (command == "intent.batch") {
    for_members(p, [&](std::size_t, const std::string& name, Value& m) {
      if (name == "intent.batch") return;
      if (Value* params = m.find("params")) set_aside_meta(name, *params, out);
    });
  }
}

// ---- number walk ----

enum class Mode { Ordinary, SetParams, ParamSet, VolumeAutomation };

// True for numbers held as F64. Integers are excluded, so rounding does not turn them into
// fractions.
bool is_fraction(const Value& v) { return v.is_number() && v.as_number().rep == qor_json::NumberRep::F64; }

// The f32 rounding of a number, kept when finite.
void single(Value& v) {
  if (!v.is_number()) return;
  // 0.1 becomes 0.10000000149011612, the nearest float widened again. A value such as 1e39 is too
  // large for a float and turns infinite, so the original is kept.
  const double d = static_cast<double>(static_cast<float>(v.as_number().to_double()));
  if (std::isfinite(d)) v = Value::f64(d);
}

void round6(Value& v) {
  if (!is_fraction(v)) return;
  const double x = v.as_number().d;
  // Below 1e9 the scaled value stays under 1e15, which a double still holds to the unit. Larger
  // values are left as they are.
  if (!std::isfinite(x) || std::fabs(x) >= 1e9) return;
  double r = std::round(x * 1000000.0) / 1000000.0;  // halves away from zero
  // Turns negative zero into plain zero: -0.0000001 rounds to -0.0, which compares equal to 0.
  if (r == 0) r = 0.0;
  v = Value::f64(r);
}

// Narrows only fractional db values. The other fields of a point are not visited, so they are not
// rounded to six places either.
void single_db_of_points(Value& x) {
  if (!x.is_array()) return;
  for (auto& pt : x.as_array())
    if (Value* db = pt.find("db"); db && is_fraction(*db)) single(*db);
}

void single_numbers(Value& x) {
  if (!x.is_array()) return;
  for (auto& e : x.as_array())
    if (e.is_number()) single(e);
}

// Rounds fractions to six decimals, except where the key and its surroundings call for f32
// precision or no change. The mode describes the object being entered and does not carry down by
// itself: each child gets the mode chosen for its key, and array elements start again as Ordinary.
void walk(Value& v, Mode m) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) walk(e, Mode::Ordinary);
    return;
  }
  if (!v.is_object()) {
    round6(v);
    return;
  }
  auto word = [&](std::string_view key) {
    const Value* w = v.find(key);
    return w ? w->get_string().value_or("") : std::string_view();
  };
  const bool external = word("type") == "external";
  const bool tracktion = word("type") == "tracktion";
  // Copied, since the members are rewritten while the loop still compares against it.
  const std::string cmd(word("command"));
  const bool t = m == Mode::ParamSet || external;
  for (auto& mem : v.as_object()) {
    Value& x = mem.value;
    const std::string_view key = mem.key;
    if (key == "dry" || key == "wet") {
      // In an external slot or a parameter set, a fraction from 0 to 1 is narrowed to f32 and
      // anything else stays as given. Elsewhere dry and wet are rounded like other numbers.
      if (!t) walk(x, Mode::Ordinary);
      else if (is_fraction(x) && x.as_number().d >= 0 && x.as_number().d <= 1) single(x);
    } else if (key == "points") {
      if (m == Mode::VolumeAutomation) single_db_of_points(x);
      else walk(x, Mode::Ordinary);
    } else if (key == "params") {
      // Moves the mode along by command. For a batch member with slot.setParams, the outer params
      // is walked as SetParams and the params inside it as ParamSet, where values and settings are
      // narrowed. Tracktion parameters are a plain number list, narrowed at once.
      if (cmd == "mix.setVolumeAutomation") walk(x, Mode::VolumeAutomation);
      else if (tracktion) single_numbers(x);
      else if (m == Mode::SetParams) walk(x, Mode::ParamSet);
      else if (cmd == "slot.setParams") walk(x, Mode::SetParams);
      else walk(x, Mode::Ordinary);
    } else if (key == "values") {
      if (m == Mode::ParamSet) single_numbers(x);
      else walk(x, Mode::Ordinary);
    } else if (key == "settings") {
      // Only fractions directly inside settings are narrowed. Integers, nested objects and other
      // values are not touched.
      if (tracktion || m == Mode::ParamSet) {
        if (x.is_object())
          for (auto& s : x.as_object())
            if (is_fraction(s.value)) single(s.value);
      } else {
        walk(x, Mode::Ordinary);
      }
    } else if (key == "volumeAutomation") {
      single_db_of_points(x);
    } else {
      walk(x, Mode::Ordinary);
    }
  }
}

// Takes either a single clip or a list of them. The gain is narrowed to f32 and then clamped to
// -100..24, so 30 becomes 24.0 and -120 becomes -100.0. An integer gain also ends up as F64.
void normalise_gain(Value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) normalise_gain(e);
    return;
  }
  Value* gain = v.find("gainDb");
  if (!gain || !gain->is_number()) return;
  double g = static_cast<double>(static_cast<float>(gain->as_number().to_double()));
  if (g < -100) g = -100;
  if (g > 24) g = 24;
  *gain = Value::f64(g);
}

}  // namespace

// Both sides are compared as floats so that the edge itself snaps. The float 0.005 is slightly
// below the double 0.005, so a comparison in doubles would leave a pan of exactly 0.005 unsnapped.
// Outside the edge, the pan is returned with its full precision.
double snap_pan(double pan) noexcept {
  static const float kEdge = 0.005f;
  return std::fabs(static_cast<float>(pan)) <= kEdge ? 0.0 : pan;
}

// Builds the shape that for_members reads, for use as an entry in a batch's intents.
Value member(std::string_view command, Value params) {
  return Value(qor_json::Object{{"command", Value(command)}, {"params", std::move(params)}});
}

std::expected<Value, ModelError> prepare(std::string_view command, const Value& params, IdSource& ids) {
  // Comes before minting, so a refused command uses up no ids.
  if (auto refused = refusal(command, params)) return std::unexpected(std::move(*refused));
  // All later steps edit this copy; the caller's params stay unchanged.
  Value p = params;
  mint(command, p, ids);
  snap(command, p);
  std::vector<Aside> clips, meta;
  set_aside_clips(command, p, clips);
  set_aside_meta(command, p, meta);
  // The params arrive here without the object that names their command, so the walk cannot read it
  // as it does for batch members. The starting mode supplies it instead.
  walk(p, command == "mix.setVolumeAutomation" ? Mode::VolumeAutomation
          : command == "slot.setParams"        ? Mode::SetParams
                                               : Mode::Ordinary);
  // The two groups never lie inside one another, so every place is still valid whichever group is
  // restored first.
  for (auto& a : meta) *a.place = std::move(a.value);
  for (auto& a : clips) {
    normalise_gain(a.value);
    *a.place = std::move(a.value);
  }
  return p;
}

// Decoding sees the prepared params, so wrong types that the earlier steps passed over reach the
// decoder unchanged.
std::expected<command::Command, ModelError> create(std::string_view command, const Value& params, IdSource& ids) {
  auto prepared = prepare(command, params, ids);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return command::Command::decode(command, *prepared);
}

}  // namespace qor_model::create
