// Layer lane normalisation: the lane record, its fields, sub-bar play,
// splits, phase and clip entries.
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "ops/common.hpp"
#include "qor_contract/omap.hpp"
#include "qor_contract/time.hpp"

namespace qor_contract::sub_bar {

double round6(double x) {
  // Non-finite values and those from 1e21 up are returned as they are. The limit also bounds the
  // text below: at most 21 digits, a sign, a point and six decimals fit easily in the 64-byte
  // buffer.
  if (!std::isfinite(x) || std::fabs(x) >= 1e21) return x;
  double t = x * 128;  // exact: a power of two
  double r;
  // A binary fraction lies halfway between two six-decimal values exactly when it is an odd number
  // of 128ths. For 1/128 = 0.0078125, t is 1 and x * 1e6 is 7812.5; ceil gives 7813 and the result
  // is 0.007813, where printf-style rounding to even would give 0.007812.
  if (std::trunc(t) == t && std::fmod(t, 2.0) != 0) {
    // A true tie between two six-decimal neighbours: away from zero.
    double c = std::ceil(std::fabs(x) * 1e6);
    // Parsing the decimal text gives the double nearest to it. Multiplying c by 1e-6 could be off
    // in the last bit, as 1e-6 has no exact binary form.
    std::string text = fmt::format("{}{:.0f}e-6", x < 0 ? "-" : "", c);
    r = std::strtod(text.c_str(), nullptr);
  } else {
    // to_chars with a precision prints exactly what printf's "%.6f" does,
    // from the exact binary value; from_chars reads it back correctly
    // rounded. Both are several times quicker than the C library pair.
    char buf[64];
    auto w = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 6);
    std::from_chars(buf, w.ptr, r);
  }
  // Turns negative zero into plain zero: -1e-9 prints as "-0.000000" and would otherwise come back
  // as -0.
  return r == 0 ? 0.0 : r;
}

}  // namespace qor_contract::sub_bar

namespace qor_contract::apply {

// Masks reach this point checked to '0' and '1', so a byte is a code unit.
std::optional<std::string> fit_mask(std::string_view mask, double length_bars) {
  // Shortening cuts bars off the end, with a fractional length rounded down and a negative one
  // treated as 0: "1101" at 2.7 becomes "11". NaN fails the comparison and falls through to the
  // finite test below.
  double m = static_cast<double>(mask.size());
  if (length_bars <= m) {
    double keep = std::min(m, std::max(std::trunc(length_bars), 0.0));
    return std::string(mask.substr(0, static_cast<size_t>(keep)));
  }
  // There is no last bit to repeat, so an empty mask cannot grow.
  if (mask.empty()) return std::nullopt;
  double d = std::trunc(length_bars - m);
  if (!std::isfinite(d)) return std::nullopt;
  std::string out(mask);
  // New bars repeat the last one: "10" at length 4 becomes "1000" and "01" becomes "0111".
  out.append(static_cast<size_t>(d), mask.back());
  return out;
}

}  // namespace qor_contract::apply

namespace qor_contract::ops {

using sub_bar::round6;

namespace {

// Keys that lane_with writes by name. Whatever is not listed is appended as an extra, so a new
// lane field needs an entry here as well as a place in lane_with.
constexpr std::string_view kLaneKeys[] = {
    "play",        "fadeInBeats",  "fadeOutBeats", "gainDb", "phase",      "phaseOffsetBeats", "phaseSegments",
    "fadeInCurve", "fadeOutCurve", "gainEnvelope", "splits", "treatments", "subBar",           "clips"};

// True for an empty string as well, so callers test the length first.
bool bits_only(std::string_view t) {
  for (char c : t)
    if (c != '0' && c != '1') return false;
  return true;
}

bool non_empty_array(const J* v) { return is_arr(v) && !v->as_array().empty(); }

// Both limits are inclusive except for zero when above_zero is set. Missing and non-finite values
// fail, so a caller may read the number straight after a true result.
bool beats_in(const J* v, bool above_zero) {
  if (!finite_num(v)) return false;
  double x = v->as_number();
  return (above_zero ? x > 0 : x >= 0) && x <= kMaxBeats;
}

}  // namespace

// Brings play to its shortest form: "on", "off", or a mask that really mixes both and is as long
// as the variant. Of an object only mask is kept.
R<J> norm_play(const J* v, double length_bars) {
  if (is_str(v) && (v->as_string() == "on" || v->as_string() == "off")) return *v;
  if (is_obj(v)) {
    const J* mask = v->get("mask");
    if (is_str(mask) && !mask->as_string().empty() && bits_only(mask->as_string())) {
      // Tested before fit_mask, which would otherwise try to build a string of that length. These
      // two failures are fatal, unlike a badly formed play, which is merely invalid.
      if (length_bars > 536870888) return fatal("RangeError: Invalid string length");
      auto fitted = apply::fit_mask(mask->as_string(), length_bars);
      if (!fitted) return fatal("RangeError: Invalid count value");
      // Looks at the fitted mask, not the input, since a cut can remove the only differing bar:
      // "1100" at length 2 is "11" and becomes "on". A mask cut to nothing contains no '0' and so
      // also becomes "on".
      bool zero = fitted->find('0') != std::string::npos, one = fitted->find('1') != std::string::npos;
      if (zero && one) return lit({{"mask", J(std::move(*fitted))}});
      return s(zero ? "off" : "on");
    }
  }
  return invalid("play must be 'on', 'off' or { mask: '0'/'1' per bar }");
}

// Two objects are equal when their masks match, whatever else they hold. A missing a equals
// nothing, not even "on".
bool same_play(const J* a, const J& b) {
  if (!a) return false;
  if (a->is_object() && b.is_object()) return js::strict_eq(a->get("mask"), b.get("mask"));
  return js::strict_eq(a, &b);
}

// Copies only the mask, so other keys inside a play object do not reach the stored lane.
J clone_play(const J& v) {
  if (!v.is_object()) return v;
  return lit({{"mask", opt(v.get("mask"))}});
}

namespace {

// Zero means no fade and is stored as a missing field, so a lane with fade 0 and one without the
// field end up alike.
R<Opt> norm_fade(const J* v, std::string_view field) {
  if (is_nullish(v) || (is_num(v) && v->as_number() == 0)) return Opt();
  if (beats_in(v, true)) return Opt(*v);
  return invalid(fmt::format("{} must be a finite number of beats \u2265 0", field));
}

R<Opt> norm_gain(const J* v) {
  if (is_nullish(v)) return Opt();
  if (!finite_num(v)) return invalid("gainDb must be a finite number");
  // Clamping comes before the zero test, so the test sees the value that would be stored. A gain
  // of 0 is then left out.
  double g = clamp_db(v->as_number());
  if (g == 0) return Opt();
  return Opt(J(g));
}

// Returns the points in beat order with their db clamped. An empty list becomes a missing field,
// but a point at 0 db is kept, unlike a lane gain of 0.
R<Opt> norm_gain_envelope(const J* v) {
  if (is_nullish(v)) return Opt();
  if (!v->is_array()) return invalid("gain envelope points must be a list");
  const auto& a = v->as_array();
  if (a.size() > 256) return invalid(fmt::format("at most {} gain envelope points", 256));
  std::vector<std::pair<double, double>> pts;
  for (const J& p : a) {
    if (!p.is_object()) return invalid("a gain envelope point must be an object");
    if (!beats_in(p.get("beat"), false))
      return invalid("a gain envelope point beat must be a finite number of beats \u2265 0");
    if (!finite_num(p.get("db"))) return invalid("a gain envelope point db must be a finite number");
    pts.emplace_back(p.get("beat")->as_number(), clamp_db(p.get("db")->as_number()));
  }
  // Sorting puts equal beats side by side, so the loop below finds duplicates by comparing
  // neighbours only.
  js::js_sort(pts, [](const auto& x, const auto& y) { return x.first - y.first < 0; });
  for (size_t i = 1; i < pts.size(); ++i)
    if (pts[i].first == pts[i - 1].first)
      return invalid(fmt::format("two gain envelope points at beat {}", nstr(pts[i].first)));
  if (pts.empty()) return Opt();
  js::Array out;
  for (auto& [b, d] : pts) out.push_back(lit({{"beat", J(b)}, {"db", J(d)}}));
  return Opt(J(std::move(out)));
}

// Here "equalPower" is the default and is stored as a missing field. Any other name of 1 to 32
// UTF-16 units passes, known or not; lane_field_curve accepts a closed set instead.
R<Opt> lane_fade_curve(const J* v) {
  if (is_nullish(v) || (is_str(v) && v->as_string() == "equalPower")) return Opt();
  if (is_str(v)) {
    size_t n = utf16_len(v->as_string());
    if (n >= 1 && n <= 32) return Opt(*v);
  }
  return invalid("a fade curve must be a short name");
}

// Sorts the bars and refuses duplicates, but does not look at the variant's length, so splits
// beyond its end stay.
R<Opt> norm_splits(const J* v) {
  if (is_nullish(v)) return Opt();
  if (!v->is_array() || v->as_array().size() > 4096) return invalid("splits must be a list of bars");
  std::vector<double> bars;
  for (const J& e : v->as_array()) {
    if (!whole_in(&e, 1, kMaxBars)) return invalid("a split must be a whole bar \u2265 1");
    bars.push_back(e.as_number());
  }
  // Compares every pair before the sort, so equal bars are found wherever they stand. With the
  // 4096 limit that is at most 8,386,560 comparisons.
  for (size_t i = 0; i < bars.size(); ++i)
    for (size_t j = i + 1; j < bars.size(); ++j)
      if (bars[i] == bars[j]) return invalid("two splits at one bar");
  js::js_sort(bars, [](double a, double b) { return a - b < 0; });
  if (bars.empty()) return Opt();
  js::Array out;
  for (double b : bars) out.emplace_back(b);
  return Opt(J(std::move(out)));
}

R<Opt> norm_phase(const J* v) {
  if (is_nullish(v)) return Opt();
  if (is_str(v) && (v->as_string() == "host" || v->as_string() == "run")) return Opt(*v);
  return invalid("phase must be 'host', 'run' or null");
}

// Offset 0 is the same as no offset and is not stored, as with fades.
R<Opt> norm_phase_offset(const J* v) {
  if (is_nullish(v) || (is_num(v) && v->as_number() == 0)) return Opt();
  if (beats_in(v, true)) return Opt(*v);
  return invalid("phase offset must be a finite number of beats \u2265 0");
}

// Segments are sorted by bar, with one allowed per bar. An offset of 0 is kept here, since a
// segment may set the offset back to zero after an earlier one.
R<Opt> norm_phase_segments(const J* v) {
  if (is_nullish(v)) return Opt();
  if (!v->is_array() || v->as_array().size() > 4096) return invalid("phase segments must be a list");
  std::vector<std::pair<double, double>> segs;
  for (const J& e : v->as_array()) {
    if (!e.is_object()) return invalid("a phase segment must be an object");
    if (!whole_in(e.get("fromBar"), 1, kMaxBars)) return invalid("a phase segment fromBar must be a whole bar \u2265 1");
    if (!beats_in(e.get("offsetBeats"), false))
      return invalid("a phase segment offsetBeats must be a finite number of beats \u2265 0");
    segs.emplace_back(e.get("fromBar")->as_number(), e.get("offsetBeats")->as_number());
  }
  js::js_sort(segs, [](const auto& a, const auto& b) { return a.first - b.first < 0; });
  for (size_t i = 1; i < segs.size(); ++i)
    if (segs[i].first == segs[i - 1].first)
      return invalid(fmt::format("two phase segments at bar {}", nstr(segs[i].first)));
  if (segs.empty()) return Opt();
  js::Array out;
  for (auto& [b, o] : segs) out.push_back(lit({{"fromBar", J(b)}, {"offsetBeats", J(o)}}));
  return Opt(J(std::move(out)));
}

// Differs from lane_fade_curve in that "equalPower" is kept: on a clip it counts as a setting of
// its own.
R<Opt> clip_fade_curve(const J* v, std::string_view name) {
  if (is_nullish(v)) return Opt();
  if (is_str(v)) {
    size_t n = utf16_len(v->as_string());
    if (n >= 1 && n <= 32) return Opt(*v);
  }
  return invalid(fmt::format("{} must be a short name", name));
}

// Works in three passes: check and rebuild each entry, sort and refuse duplicates, then drop
// entries that lie outside the variant or set nothing. A faulty entry beyond the end is therefore
// still an error.
R<Opt> norm_clips(const J* v, double length_bars) {
  if (is_nullish(v)) return Opt();
  if (!v->is_array() || v->as_array().size() > 1024)
    return invalid(fmt::format("clips must be a list of at most {}", 1024));
  std::vector<J> entries;
  for (const J& e : v->as_array()) {
    if (!e.is_object()) return invalid("a clip entry must be an object");
    if (!whole_in(e.get("bar"), 1, kMaxBars)) return invalid("a clip bar must be a whole bar \u2265 1");
    const J* at = e.get("atBeats");
    if (!beats_in(at, false)) return invalid("a clip atBeats must be a finite number of beats \u2265 0 (inside its bar)");
    // Left unset when the entry has no gain. An explicit 0 is stored, so the clip still counts as
    // having a setting.
    Opt gain;
    if (const J* g = e.get("gainDb"); !is_nullish(g)) {
      if (!finite_num(g)) return invalid("a clip gainDb must be a finite number");
      gain = J(plus0(clamp_db(g->as_number())));
    }
    Opt fades[2];
    const char* fade_keys[2] = {"fadeInBeats", "fadeOutBeats"};
    for (int i = 0; i < 2; ++i) {
      const J* f = e.get(fade_keys[i]);
      // Null or missing leaves the fade unset, while a given 0 is kept, unlike the lane fades.
      if (is_nullish(f)) continue;
      if (!beats_in(f, false))
        return invalid(fmt::format("a clip {} must be a finite number of beats \u2265 0", fade_keys[i]));
      fades[i] = J(plus0(f->as_number()));
    }
    QOR_TRY(in_curve, clip_fade_curve(e.get("fadeInCurve"), "a clip fadeInCurve"));
    QOR_TRY(out_curve, clip_fade_curve(e.get("fadeOutCurve"), "a clip fadeOutCurve"));
    // The position is rounded before sorting and comparing, so two positions that round to the
    // same six decimals count as one point. Unset fields must leave their key out, because
    // clip_has_settings counts keys.
    J built = lit({{"bar", *e.get("bar")},
                   {"atBeats", J(round6(at->as_number()))},
                   {"gainDb", gain},
                   {"fadeInBeats", fades[0]},
                   {"fadeOutBeats", fades[1]},
                   {"fadeInCurve", in_curve},
                   {"fadeOutCurve", out_curve}});
    // Unknown keys survive, and they count as settings too, so an entry that holds only bar,
    // atBeats and an unknown key is kept.
    extend(built.as_object(), extras_of(e.as_object(), {"bar", "atBeats", "gainDb", "fadeInBeats", "fadeOutBeats",
                                                        "fadeInCurve", "fadeOutCurve"}));
    entries.push_back(std::move(built));
  }
  js::js_sort(entries, clip_less);
  // Relies on the order from clip_less, which places entries with the same bar and beat next to
  // each other.
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].get("bar")->as_number() == entries[i - 1].get("bar")->as_number() &&
        entries[i].get("atBeats")->as_number() == entries[i - 1].get("atBeats")->as_number())
      return invalid("two clip entries at one point");
  }
  js::Array kept;
  for (J& e : entries) {
    double bar = e.get("bar")->as_number(), at = e.get("atBeats")->as_number();
    // The exact end of the variant is still inside: at length 8, bar 9 at beat 0 is kept, while
    // bar 9 at beat 0.5 is dropped.
    bool inside = bar <= length_bars || (bar == length_bars + 1 && at == 0);
    if (inside && clip_has_settings(e)) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Opt();
  return Opt(J(std::move(kept)));
}

// A decimal bar key of sub-bar play: "1" to "4096", no leading zero.
std::optional<double> bar_key(std::string_view k) {
  // At most four digits are read, so n cannot pass 9999 before the limit test. With no leading
  // zeros each bar has one spelling, which is why sub-bar play needs no duplicate check.
  if (k.empty() || k[0] < '1' || k[0] > '9' || k.size() > 4) return std::nullopt;
  double n = 0;
  for (char c : k) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > kMaxBars) return std::nullopt;
  return n;
}

constexpr std::string_view kSubAt = "must be a finite number of beats > 0 (inside its bar)";

}  // namespace

R<double> norm_whole_bar(const J* v) {
  if (whole_in(v, 1, kMaxBars)) return v->as_number();
  return invalid("bar must be a whole bar \u2265 1");
}

// Handles play, splits and phaseSegments one by one and keeps only the parts that end up
// non-empty; with none left the whole subBar is absent. Entries past length_bars are checked first
// and then dropped silently, so malformed ones still fail.
R<std::optional<J>> norm_sub_bar(const J* v, double length_bars) {
  using OJ = std::optional<J>;
  if (is_nullish(v)) return OJ();
  if (!v->is_object()) return invalid("subBar must be an object");
  Pairs parts;
  if (const J* play = v->get("play"); !is_nullish(play)) {
    if (!play->is_object()) return invalid("subBar.play must map bars to beats");
    std::vector<std::pair<double, J>> kept;
    for (auto it = play->as_object().iter(); !it.done(); it.next()) {
      auto bar = bar_key(it.key());
      if (!bar) return invalid("subBar.play keys must be whole bars \u2265 1");
      const J& val = it.value();
      // The size test comes first, because bits_only would accept an empty string. Each character
      // stands for one beat.
      if (!val.is_string() || val.as_string().size() < 2 || val.as_string().size() > 64 || !bits_only(val.as_string()))
        return invalid(fmt::format("subBar.play must be '0'/'1' per beat (2 \u2026 {})", 64));
      const std::string& t = val.as_string();
      // A bar that is all on or all off belongs in the bar mask, so it is refused here and a given
      // play keeps one representation.
      if (t.find('0') == std::string::npos || t.find('1') == std::string::npos)
        return invalid("subBar.play must change inside its bar (all-0 / all-1 is the bar mask)");
      // NaN is tested by itself because every comparison with it is false; with a NaN length no
      // play entry is kept.
      if (std::isnan(length_bars) || *bar > length_bars) continue;
      kept.emplace_back(*bar, val);
    }
    // Sorts by number, not by text, so bar 2 comes before bar 10.
    js::js_sort(kept, [](const auto& a, const auto& b) { return a.first - b.first < 0; });
    if (!kept.empty()) {
      Obj o;
      for (auto& [b, t] : kept) o.insert(nstr(b), t);
      parts.emplace_back("play", Opt(std::in_place, std::move(o)));
    }
  }
  if (const J* sp = v->get("splits"); !is_nullish(sp)) {
    if (!sp->is_array() || sp->as_array().size() > 4096) return invalid("subBar.splits must be a list");
    std::vector<std::pair<double, double>> pts;
    for (const J& e : sp->as_array()) {
      if (!e.is_object()) return invalid("a sub-bar split must be { bar, atBeats }");
      if (!whole_in(e.get("bar"), 1, kMaxBars)) return invalid("a sub-bar split bar must be a whole bar \u2265 1");
      if (!beats_in(e.get("atBeats"), true)) return invalid(fmt::format("a sub-bar split atBeats {}", kSubAt));
      // Rounding before the duplicate test makes beats 1.0000001 and 1.0000002 the same point, and
      // so an error.
      pts.emplace_back(e.get("bar")->as_number(), round6(e.get("atBeats")->as_number()));
    }
    // Orders by bar first and by beat within a bar, so equal points become neighbours for the
    // check below.
    js::js_sort(pts, [](const auto& a, const auto& b) {
      double d = a.first - b.first;
      return (d != 0 && !std::isnan(d)) ? d < 0 : a.second - b.second < 0;
    });
    for (size_t i = 1; i < pts.size(); ++i)
      if (pts[i] == pts[i - 1]) return invalid("two sub-bar splits at one point");
    js::Array out;
    for (auto& [b, a] : pts)
      if (!(b > length_bars)) out.push_back(lit({{"bar", J(b)}, {"atBeats", J(a)}}));
    if (!out.empty()) parts.emplace_back("splits", Opt(std::in_place, std::move(out)));
  }
  if (const J* ps = v->get("phaseSegments"); !is_nullish(ps)) {
    if (!ps->is_array() || ps->as_array().size() > 4096) return invalid("subBar.phaseSegments must be a list");
    // One phase segment in plain numbers, so that sorting and comparing need no lookups in the
    // records.
    struct Seg {
      double from, at, offset;
    };
    std::vector<Seg> segs;
    for (const J& e : ps->as_array()) {
      if (!e.is_object()) return invalid("a sub-bar phase segment must be an object");
      if (!beats_in(e.get("offsetBeats"), false))
        return invalid("a sub-bar phase segment offsetBeats must be a finite number of beats \u2265 0");
      if (!whole_in(e.get("fromBar"), 1, kMaxBars))
        return invalid("a sub-bar phase segment fromBar must be a whole bar \u2265 1");
      if (!beats_in(e.get("atBeats"), true)) return invalid(fmt::format("a sub-bar phase segment atBeats {}", kSubAt));
      // Only the position is rounded; the offset is stored as given.
      segs.push_back({e.get("fromBar")->as_number(), round6(e.get("atBeats")->as_number()),
                      e.get("offsetBeats")->as_number()});
    }
    js::js_sort(segs, [](const Seg& a, const Seg& b) {
      double d = a.from - b.from;
      return (d != 0 && !std::isnan(d)) ? d < 0 : a.at - b.at < 0;
    });
    // Two segments clash when bar and beat agree, even if their offsets differ, since only one
    // offset can hold at a point.
    for (size_t i = 1; i < segs.size(); ++i)
      if (segs[i].from == segs[i - 1].from && segs[i].at == segs[i - 1].at)
        return invalid("two sub-bar phase segments at one point");
    js::Array out;
    for (const Seg& g : segs)
      if (!(g.from > length_bars))
        out.push_back(lit({{"fromBar", J(g.from)}, {"atBeats", J(g.at)}, {"offsetBeats", J(g.offset)}}));
    if (!out.empty()) parts.emplace_back("phaseSegments", Opt(std::in_place, std::move(out)));
  }
  if (parts.empty()) return OJ();
  return OJ(lit_v(parts));
}

// Trims an already normalised subBar to the lane's current play, so beat patterns do not outlive
// the bars they belong to. Keys other than the three parts are not carried over.
std::optional<J> fit_sub_bar(const J* sb, const J* play) {
  if (!js::truthy(sb) || !sb->is_object()) return std::nullopt;
  Pairs parts;
  if (const J* sp = sb->get("play"); is_obj(sp)) {
    Obj kept;
    for (auto it = sp->as_object().iter(); !it.done(); it.next()) {
      // Entries are kept when play is missing or "on", and all dropped when it is "off". With a
      // mask, only those in a '1' bar stay.
      bool keep = false;
      if (!play || (play->is_string() && play->as_string() == "on")) {
        keep = true;
      } else if (play->is_object() && is_str(play->get("mask"))) {
        double bar = time::js_number(it.key());
        const std::string& mask = play->get("mask")->as_string();
        double idx = bar - 1;
        // Bars count from 1 and the mask from 0. With mask "101", key "3" gives index 2, a '1',
        // and stays; key "2" gives index 1, a '0', and goes. The whole and range tests must come
        // before the index is used.
        keep = whole(idx) && idx >= 0 && idx < static_cast<double>(mask.size()) && mask[static_cast<size_t>(idx)] == '1';
      }
      if (keep) kept.insert(it.key(), it.value());
    }
    if (!kept.empty()) parts.emplace_back("play", J(std::move(kept)));
  }
  // Splits and phase segments do not depend on play, so they stay even when the lane is "off".
  if (const J* x = sb->get("splits"); non_empty_array(x)) parts.emplace_back("splits", *x);
  if (const J* x = sb->get("phaseSegments"); non_empty_array(x)) parts.emplace_back("phaseSegments", *x);
  if (parts.empty()) return std::nullopt;
  return lit_v(parts);
}

// A missing curve counts as known, because absence stands for the default.
bool known_curve(const J* v) {
  if (!v) return true;
  if (!v->is_string()) return false;
  const std::string& t = v->as_string();
  return t == "equalPower" || t == "linear" || t == "exponential" || t == "sCurve";
}

// An entry holding only its position says nothing about the clip, which is why norm_clips drops
// it.
bool clip_has_settings(const J& entry) {
  for (auto it = entry.as_object().iter(); !it.done(); it.next())
    if (it.key() != "bar" && it.key() != "atBeats") return true;
  return false;
}

// Orders by bar, then by beat. A missing bar gives NaN, which is treated as a tie and leaves the
// decision to atBeats; a NaN there makes neither entry less.
bool clip_less(const J& a, const J& b) {
  double d = num_or_nan(a.get("bar")) - num_or_nan(b.get("bar"));
  if (d != 0 && !std::isnan(d)) return d < 0;
  return num_or_nan(a.get("atBeats")) - num_or_nan(b.get("atBeats")) < 0;
}

// Builds the stored form of a lane from base and the overriding pairs, in a fixed key order with
// extras last. It expects normalised values and only drops empty lists, sorts treatments and trims
// subBar.
R<std::optional<J>> lane_with(const J* base, std::initializer_list<Pair> pairs) {
  Obj m = spread_with(base, pairs);
  Obj out;
  if (const J* p = m.get("play")) out.insert("play", clone_play(*p));
  for (std::string_view k : {"fadeInBeats", "fadeOutBeats", "gainDb", "phase", "phaseOffsetBeats"})
    if (const J* v = m.get(k)) out.insert(std::string(k), *v);
  if (const J* v = m.get("phaseSegments"); non_empty_array(v)) out.insert("phaseSegments", *v);
  for (std::string_view k : {"fadeInCurve", "fadeOutCurve"})
    if (const J* v = m.get(k)) out.insert(std::string(k), *v);
  for (std::string_view k : {"gainEnvelope", "splits"})
    if (const J* v = m.get(k); non_empty_array(v)) out.insert(std::string(k), *v);
  if (const J* v = m.get("treatments"); non_empty_array(v)) {
    // The list rules can fail, and this is why lane_with returns a result instead of a plain
    // value.
    QOR_TRY(sorted, treatment_list_rules(v->as_array()));
    out.insert("treatments", J(std::move(sorted)));
  }
  // Uses the merged play, so an op that changes only play also removes the beat patterns the new
  // play no longer allows.
  if (auto sb = fit_sub_bar(m.get("subBar"), m.get("play"))) out.insert("subBar", std::move(*sb));
  if (const J* v = m.get("clips"); non_empty_array(v)) out.insert("clips", *v);
  extend(out, extras_of(m, kLaneKeys));
  // A lane with nothing to say is returned as absent, and norm_layers then leaves the track out. A
  // lane with play "on" is not empty, because play is written whenever it is set.
  if (out.empty()) return std::optional<J>();
  return std::optional<J>(J(std::move(out)));
}

// Runs every known field through its own normaliser and passes them all to lane_with, with v as
// the base so that unknown keys survive. Fields whose result is unset are listed too: the pair has
// to override the raw value still present in v.
R<std::optional<J>> norm_lane(const J* v, double length_bars) {
  if (!is_obj(v)) return invalid("a layer lane must be an object");
  Opt treatments;
  if (const J* t = v->get("treatments"); !is_nullish(t)) {
    if (!t->is_array()) return invalid("treatments must be an array");
    js::Array list;
    for (const J& e : t->as_array()) {
      QOR_TRY(n, norm_treatment(&e));
      list.push_back(std::move(n));
    }
    treatments = J(std::move(list));
  }
  Opt play;
  if (const J* p = v->get("play"); !is_nullish(p)) {
    // The length goes to play, subBar and clips only; the other fields are checked without regard
    // to where the variant ends.
    QOR_TRY(np, norm_play(p, length_bars));
    play = np;
  }
  QOR_TRY(fade_in, norm_fade(v->get("fadeInBeats"), "fadeInBeats"));
  QOR_TRY(fade_out, norm_fade(v->get("fadeOutBeats"), "fadeOutBeats"));
  QOR_TRY(gain, norm_gain(v->get("gainDb")));
  QOR_TRY(phase, norm_phase(v->get("phase")));
  QOR_TRY(offset, norm_phase_offset(v->get("phaseOffsetBeats")));
  QOR_TRY(segments, norm_phase_segments(v->get("phaseSegments")));
  QOR_TRY(in_curve, lane_fade_curve(v->get("fadeInCurve")));
  QOR_TRY(out_curve, lane_fade_curve(v->get("fadeOutCurve")));
  QOR_TRY(envelope, norm_gain_envelope(v->get("gainEnvelope")));
  QOR_TRY(splits, norm_splits(v->get("splits")));
  QOR_TRY(sub, norm_sub_bar(v->get("subBar"), length_bars));
  QOR_TRY(clips, norm_clips(v->get("clips"), length_bars));
  return lane_with(v, {{"play", play},
                       {"fadeInBeats", fade_in},
                       {"fadeOutBeats", fade_out},
                       {"gainDb", gain},
                       {"phase", phase},
                       {"phaseOffsetBeats", offset},
                       {"phaseSegments", segments},
                       {"fadeInCurve", in_curve},
                       {"fadeOutCurve", out_curve},
                       {"gainEnvelope", envelope},
                       {"splits", splits},
                       {"treatments", treatments},
                       {"subBar", sub},
                       {"clips", clips}});
}

// One bad track id or lane rejects the whole set. Missing layers give an empty object, so callers
// always get an object back, sorted by track id.
R<J> norm_layers(const J* v, double length_bars) {
  if (is_nullish(v)) return J(Obj());
  if (!v->is_object()) return invalid("layers must be an object keyed by track id");
  std::vector<std::pair<std::string, J>> kept;
  for (auto it = v->as_object().iter(); !it.done(); it.next()) {
    J key = s(it.key());
    QOR_TRY(track, norm_id(&key, "layer track id"));
    QOR_TRY(lane, norm_lane(&it.value(), length_bars));
    // Tracks whose lane came out empty are skipped, so {"t1": {}} gives the same result as no
    // layers at all.
    if (lane) kept.emplace_back(std::move(track), std::move(*lane));
  }
  return sorted_record(std::move(kept));
}

// ---- Field normalisers the lane ops share (exported through lane_fields) ----

R<Opt> lane_field_fade(const J* v, std::string_view field) { return norm_fade(v, field); }
// The normalisers above sit in an unnamed namespace and cannot be called from other source files.
// These thin wrappers expose them, so a single-field op applies the same rules as a full lane.
R<Opt> lane_field_gain(const J* v) { return norm_gain(v); }
R<Opt> lane_field_envelope(const J* v) { return norm_gain_envelope(v); }
R<Opt> lane_field_splits(const J* v) { return norm_splits(v); }
R<Opt> lane_field_phase(const J* v) { return norm_phase(v); }
R<Opt> lane_field_phase_offset(const J* v) { return norm_phase_offset(v); }
R<Opt> lane_field_phase_segments(const J* v) { return norm_phase_segments(v); }

// Stricter than lane_fade_curve: an op may set only the listed curves, while a stored lane may
// carry other short names. "equalPower" again clears the field, being the default.
R<Opt> lane_field_curve(const J* v, std::string_view field) {
  if (is_nullish(v) || (is_str(v) && v->as_string() == "equalPower")) return Opt();
  if (is_str(v) && (v->as_string() == "linear" || v->as_string() == "exponential" || v->as_string() == "sCurve"))
    return Opt(*v);
  return invalid(fmt::format("{} must be one of {} or null", field, kKnownCurves));
}

}  // namespace qor_contract::ops
