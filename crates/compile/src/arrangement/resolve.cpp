/*
 * Translates a finished plan from text keys into the ids and stem hashes that PlanKeys supplies,
 * and brings its numbers into the ranges of the result types. Scenes, buses, tracks and meters are
 * converted in turn, and the first key or value that cannot be converted ends the work with a
 * PlanKeyError, so no partial plan gets out. Effect settings are handled more leniently: missing
 * or mistyped entries take defaults.
 */
#include "qor_compile/arrangement/plan/resolve.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "qor_compile/arrangement/plan/js.hpp"

namespace qor_compile::arrangement::plan::resolve {

namespace {

// Escapes quotes and backslashes; other characters, control characters included, go through as
// they are.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

PlanKeyError err(auto e) { return PlanKeyError{std::move(e)}; }

/// The volume split: up to +6 dB on the fader, the rest as a linear lane gain.
std::pair<double, double> split_gain(double db) {
  // NaN is caught first because clamp would pass it on. 9 dB gives 6 dB on the fader and
  // 10^(3/20), about 1.41, on the lane; the 12 dB ceiling keeps the lane gain just under 2. At 6
  // dB or less the lane gain is 1.
  const double v = std::isnan(db) ? 0.0 : std::clamp(db, -60.0, 12.0);
  return {std::min(v, 6.0), v > 6.0 ? std::pow(10.0, (v - 6.0) / 20.0) : 1.0};
}

// A plain cast would turn -1 into a huge frame number, so negative values become 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// A value of the wrong type counts as missing and gives the default.
double number_or(const qor_json::Object& o, std::string_view key, double def) {
  const auto* v = o.find(key);
  return v != nullptr && v->is_number() ? v->as_number().to_double() : def;
}
std::string text_or(const qor_json::Object& o, std::string_view key, std::string_view def) {
  const auto* v = o.find(key);
  return std::string(v != nullptr && v->is_string() ? v->as_string() : def);
}
// Elements that are not numbers are skipped, so the result can be shorter than the array. The rest
// are rounded to six places.
std::vector<double> numbers(const qor_json::Object& o, std::string_view key) {
  std::vector<double> out;
  const auto* v = o.find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_number()) out.push_back(juce_places(6, e.as_number().to_double()));
  return out;
}

// Drops a value to float precision and widens it again: 0.1 becomes about 0.10000000149.
double single(double v) { return static_cast<double>(static_cast<float>(v)); }

}  // namespace

std::string PlanKeyError::debug() const {
  // One overload for each kind of error; a new kind without an overload here fails to compile in
  // the visit.
  struct V {
    std::string operator()(const key_error::UnknownScene& e) const { return "UnknownScene(" + quoted(e.text) + ")"; }
    std::string operator()(const key_error::UnknownTrack& e) const { return "UnknownTrack(" + quoted(e.text) + ")"; }
    std::string operator()(const key_error::UnknownBus& e) const { return "UnknownBus(" + quoted(e.text) + ")"; }
    std::string operator()(const key_error::UnknownStem& e) const { return "UnknownStem(" + quoted(e.text) + ")"; }
    std::string operator()(const key_error::BadKey& e) const { return "BadKey(" + quoted(e.text) + ")"; }
    std::string operator()(const key_error::NoFile& e) const {
      // The doubled braces print as single ones.
      return fmt::format("NoFile {{ track_key: {}, clip: {} }}", quoted(e.track_key), e.clip);
    }
    std::string operator()(const key_error::NoDeclick&) const { return "NoDeclick"; }
    std::string operator()(const key_error::BadSampleRate& e) const { return "BadSampleRate(" + debug_f64(e.rate) + ")"; }
    std::string operator()(const key_error::BadMeter& e) const { return fmt::format("BadMeter({})", e.index); }
  };
  return std::visit(V{}, v);
}

// Rounds by printing to the given number of decimals and reading the text back: 0.125 at two
// places gives 0.12.
double juce_places(unsigned places, double x) {
  // printf's fixed form rounds the exact binary value correctly, an exact tie
  // to the even digit (unlike toFixed, which takes the larger on a tie).
  const int p = static_cast<int>(std::min(places, 65535u));
  // The first call measures the text, so the buffer fits even very large values; the extra byte is
  // for the terminator, which is cut off afterwards.
  const int n = std::snprintf(nullptr, 0, "%.*f", p, x);
  if (n <= 0) return x;
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", p, x);
  text.resize(static_cast<std::size_t>(n));
  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  // If the text does not read back whole, the input is returned unrounded.
  return end == text.c_str() + text.size() ? back : x;
}

std::expected<MUuid, PlanKeyError> scene(const PlanKeys& keys, std::string_view key) {
  if (auto id = keys.scene(key)) return *id;
  return std::unexpected(err(key_error::UnknownScene{std::string(key)}));
}

// Splits at the first bar, so "intro|a|b" is the bus "a|b" in the scene "intro". The scene is
// looked up first; its error carries the scene part alone, while an unknown bus is reported with
// the full key.
std::expected<BusKey, PlanKeyError> bus(const PlanKeys& keys, std::string_view key) {
  const auto bar = key.find('|');
  if (bar == std::string_view::npos) return std::unexpected(err(key_error::BadKey{std::string(key)}));
  const auto scene_part = key.substr(0, bar), name = key.substr(bar + 1);
  const auto s = keys.scene(scene_part);
  if (!s) return std::unexpected(err(key_error::UnknownScene{std::string(scene_part)}));
  const auto b = keys.bus(scene_part, name);
  if (!b) return std::unexpected(err(key_error::UnknownBus{std::string(key)}));
  return BusKey{*s, *b};
}

fx::Ducker ducker_of(const ArrangementDuckPlan& d) {
  fx::Ducker out;
  for (double o : d.onsets) out.onsets.push_back(juce_places(6, o));
  // Velocities are used when there is one for every onset. On any mismatch they are left empty, so
  // no onset is paired with the wrong strength.
  if (!d.velocities.empty() && d.velocities.size() == d.onsets.size())
    for (double v : d.velocities) out.velocities.push_back(juce_places(3, std::clamp(v, 0.0, 1.0)));
  // "hard" is 2 and "subtle" is 0; any other text, an empty one included, is 1.
  out.mode = d.mode == "hard" ? 2 : d.mode == "subtle" ? 0 : 1;
  out.values = {std::clamp(single(d.amount), 0.0, 1.0), single(d.length), 0.0};
  return out;
}

// Gives nothing when the value is not an object. An empty object still yields a motion made of the
// defaults below, with an amount of 0.
std::optional<fx::Motion> motion_of(const qor_json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  fx::Motion m;
  auto& c = m.config;
  c.anchors = numbers(o, "anchorsQn");
  // strong_order ranks all doubles, NaN included, so the sort has the consistent order it
  // requires.
  std::sort(c.anchors.begin(), c.anchors.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  c.sweep = text_or(o, "mode", "lfo") == "sweep";
  const auto shape = text_or(o, "shape", "sine");
  // Unknown names fall to 0, the same as "sine"; the target and filter choices below work the same
  // way.
  c.shape = shape == "triangle" ? 1 : shape == "saw" ? 2 : shape == "square" ? 3 : shape == "random" ? 4 : 0;
  c.rate = number_or(o, "rateQn", 1.0);
  c.pattern = numbers(o, "patternQn");
  c.bar = number_or(o, "barQn", 4.0);
  c.phase = number_or(o, "phase01", 0.0);
  c.base_hz = number_or(o, "baseHz", 18000.0);
  c.depth_oct = number_or(o, "depthOct", 4.0);
  c.sweep_from_hz = number_or(o, "sweepFromHz", 200.0);
  c.sweep_to_hz = number_or(o, "sweepToHz", 16000.0);
  c.exponential = text_or(o, "sweepCurve", "lin") == "exp";
  c.loop_length = number_or(o, "loopLengthQn", 0.0);
  const auto target = text_or(o, "target", "filter");
  m.target = target == "amp" ? 1 : target == "pan" ? 2 : 0;
  const auto filter = text_or(o, "filter", "lp");
  m.filter = filter == "hp" ? 1 : filter == "bp" ? 2 : 0;
  m.resonance = number_or(o, "resonance01", 0.35);
  // Narrowed to float before the clamp, so the stored amount is a float value from 0 to 1.
  m.amount = std::clamp(single(number_or(o, "amount", 0.0)), 0.0, 1.0);
  return m;
}

// The order of the chain is fixed: the bus's own plugins, then at most one ducker, then the
// motion.
std::vector<ArrFx> bus_chain(const ArrangementBusPlan& b, std::span<const ArrangementDuckPlan> ducks) {
  std::vector<ArrFx> out;
  for (const auto& e : b.fx) {
    // An entry that is not an object still adds a default plugin, so later plugins keep their
    // positions.
    fx::Plugin p;
    if (e.is_object()) {
      const auto& o = e.as_object();
      if (const auto* s = o.find("slotId"); s != nullptr && s->is_string()) p.slot = MUuid::parse(s->as_string());
      p.plugin_id = text_or(o, "pluginId", "");
      p.name = text_or(o, "name", "");
      p.kind = text_or(o, "kind", "external");
      if (const auto* en = o.find("enabled"); en != nullptr && en->is_bool()) p.enabled = en->as_bool();
    }
    out.emplace_back(std::move(p));
  }
  for (const auto& d : ducks)
    if (d.bus == b.key) {
      out.emplace_back(ducker_of(d));
      // The first duck for this bus is used and later ones are ignored.
      break;
    }
  if (b.motion)
    if (auto m = motion_of(*b.motion)) out.emplace_back(std::move(*m));
  return out;
}

std::expected<ArrPlan, PlanKeyError> to_arr_plan(const planner::PlanOutcome& outcome, const PlanKeys& keys) {
  const auto& p = outcome.plan;
  if (!p.declick) return std::unexpected(err(key_error::NoDeclick{}));
  // The rate must be a whole number that fits 32 bits, because casting any other double would be
  // undefined or lose its fraction. 44100.5 is refused; 0 passes.
  if (std::isnan(p.rate) || p.rate < 0 || p.rate > 4294967295.0 || std::floor(p.rate) != p.rate)
    return std::unexpected(err(key_error::BadSampleRate{p.rate}));
  ArrPlan out;
  out.rate = static_cast<std::uint32_t>(p.rate);
  if (p.scenes)
    for (const auto& s : *p.scenes) {
      auto id = scene(keys, s.scene_key);
      if (!id) return std::unexpected(id.error());
      out.scenes.push_back({*id, s.volume_db.value_or(0.0)});
    }
  // Gives the reference below an empty list to bind to when the plan has no ducks, without copying
  // the list when it has some.
  static const std::vector<ArrangementDuckPlan> kNoDucks;
  const auto& ducks = p.ducks ? *p.ducks : kNoDucks;
  for (const auto& b : p.buses) {
    ArrBus ab;
    auto key = bus(keys, b.key);
    if (!key) return std::unexpected(key.error());
    ab.key = *key;
    if (b.folder) {
      auto s = scene(keys, *b.folder);
      if (!s) return std::unexpected(s.error());
      ab.scene_route = *s;
    }
    std::tie(ab.gain_db, ab.lane_gain) = split_gain(b.gain_db);
    ab.fx = bus_chain(b, ducks);
    out.buses.push_back(std::move(ab));
  }
  // Set before the tracks, since the clip fades are worked out from it.
  out.declick = non_negative(*p.declick);
  for (const auto& t : p.tracks) {
    ArrTrack at;
    std::string_view key = t.key;
    constexpr std::string_view kSuffix = "#treatments";
    // The suffix is cut off before the key is split, so "intro|drums#treatments" finds the same
    // scene and track as "intro|drums", with the flag set. Only the view is shortened; errors
    // still report the whole t.key.
    if (key.size() >= kSuffix.size() && key.ends_with(kSuffix)) {
      key.remove_suffix(kSuffix.size());
      at.treatments = true;
    }
    const auto bar = key.find('|');
    if (bar == std::string_view::npos) return std::unexpected(err(key_error::BadKey{t.key}));
    // All clips of the track are converted before any fade is resolved, because resolve_clip_fades
    // takes the whole list along with the index of the clip in question.
    std::vector<PlanClip> plan_clips;
    for (const auto& c : t.clips) {
      PlanClip pc;
      // A negative fade stays unset instead of becoming 0, so it is treated like one that was not
      // given.
      if (c.fade_in && *c.fade_in >= 0) pc.fade_in = static_cast<std::uint64_t>(*c.fade_in);
      if (c.fade_out && *c.fade_out >= 0) pc.fade_out = static_cast<std::uint64_t>(*c.fade_out);
      pc.start = non_negative(c.start);
      pc.length = non_negative(c.length);
      pc.offset = c.offset ? non_negative(*c.offset) : 0;
      pc.role = c.role;
      plan_clips.push_back(pc);
    }
    for (std::size_t i = 0; i < t.clips.size(); ++i) {
      const auto& c = t.clips[i];
      std::optional<std::string> file;
      // The clip's own stem comes first, then the track's stem for its role: 0 is cold, 1 is loop,
      // any other is tail. A role whose stem is not set ends in NoFile, even if the track has
      // stems for other roles.
      if (c.stem && !c.stem->empty()) {
        file = c.stem;
      } else if (t.stems) {
        file = c.role == 0 ? t.stems->cold : c.role == 1 ? t.stems->loop : t.stems->tail;
      }
      if (!file) return std::unexpected(err(key_error::NoFile{t.key, i}));
      const auto [fade_in, fade_out] = resolve_clip_fades(plan_clips, i, out.declick);
      const auto hash = keys.stem(*file);
      if (!hash) return std::unexpected(err(key_error::UnknownStem{*file}));
      const auto& pc = plan_clips[i];
      at.clips.push_back(ArrClip{pc.start, pc.length, pc.offset, *hash, fade_in, fade_out, pc.role});
    }
    // A bus takes precedence over a folder. With neither, both routes stay unset.
    if (t.bus) {
      auto b = bus(keys, *t.bus);
      if (!b) return std::unexpected(b.error());
      at.bus_route = *b;
    } else if (t.folder) {
      auto s = scene(keys, *t.folder);
      if (!s) return std::unexpected(s.error());
      at.scene_route = *s;
    }
    // The owning scene comes from the track's key, not its route, so it is found even for a track
    // with no bus or folder.
    auto s = scene(keys, key.substr(0, bar));
    if (!s) return std::unexpected(s.error());
    at.scene = *s;
    const auto track_part = key.substr(bar + 1);
    const auto tr = keys.track(track_part);
    if (!tr) return std::unexpected(err(key_error::UnknownTrack{std::string(track_part)}));
    at.track = *tr;
    std::tie(at.gain_db, at.lane_gain) = split_gain(t.gain_db);
    at.clip_gain_db = t.clip_gain_db;
    at.pan = t.pan;
    at.muted = t.muted;
    // An absent list of points stays absent, and an empty one stays present but empty.
    if (t.points) {
      at.points.emplace();
      for (const auto& pt : *t.points) at.points->emplace_back(non_negative(pt.frame), pt.gain);
    }
    out.tracks.push_back(std::move(at));
  }
  for (std::size_t j = 0; j < p.meters.size(); ++j) {
    const auto& m = p.meters[j];
    // Both numbers must fit 16 bits and be at least 1. The error gives the position in the meter
    // list, counted from 0.
    if (m.num < 1 || m.num > 65535 || m.den < 1 || m.den > 65535) return std::unexpected(err(key_error::BadMeter{j}));
    out.meters.push_back({non_negative(m.frame), m.bar, static_cast<std::uint16_t>(m.num), static_cast<std::uint16_t>(m.den)});
  }
  out.bpm = p.bpm;
  out.length = non_negative(p.length);
  return out;
}

}  // namespace qor_compile::arrangement::plan::resolve
