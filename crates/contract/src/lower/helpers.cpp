// Bar masks, variant usage, audibility, loop windows, alternate takes and
// sub-bar timing.
#include <cmath>
#include <limits>

#include "lower/num.hpp"
#include "qor_contract/lower.hpp"
#include "qor_contract/order.hpp"
#include "qor_contract/treatments.hpp"

namespace qor_contract::apply {

namespace {

// A fitted mask's characters, decoded from UTF-8: one bar each (a byte that
// starts no valid sequence counts as one replacement character).
BarMask mask_bars(std::string_view text) {
  BarMask out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte alone sets the width: one to four bytes, with one for a stray continuation
    // byte. Continuation bytes are skipped without being checked.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the text is read as single bytes, so the index never runs
    // past the end.
    if (i + n > text.size()) n = 1;
    // Only a plain '1' switches a bar on. Any other character, wide ones included, still takes up
    // one bar, which is off.
    out.push_back(n == 1 && c == '1');
    i += n;
  }
  return out;
}

}  // namespace

// Resolves either form of play into one flag per bar. A mask that cannot be fitted, an unknown
// word or an unusable length gives an empty mask, while "off" gives a full-length mask of false:
// four bars of "off" are four false entries.
BarMask bars_on(const types::LayerPlay& play, double length_bars) {
  if (const auto* m = std::get_if<types::LayerPlay::Mask>(&play.v)) {
    auto fitted = fit_mask(m->mask, length_bars);
    if (!fitted) return {};
    return mask_bars(*fitted);
  }
  const auto& word = std::get<types::Text>(play.v);
  if (word != "on" && word != "off") return {};
  // The test is negated so that NaN fails it too. The length must be whole and fit in 32 unsigned
  // bits before it becomes a vector size.
  if (!(length_bars >= 0 && length_bars <= 4294967295.0 && std::trunc(length_bars) == length_bars)) return {};
  return BarMask(static_cast<size_t>(length_bars), word == "on");
}

// Groups instance ids by variant. Variants stand in order of first appearance and ids in instance
// order; the linear search over a vector keeps that order, which a hashed map would lose.
std::vector<std::pair<std::string, std::vector<std::string>>> variant_usage(const types::ArrangementDoc& doc) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto* inst : order::ordered_instances(doc)) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == inst->variant_id; });
    if (it == out.end()) {
      out.push_back({inst->variant_id, {}});
      // The iterator is taken again after the push, because growing the vector may have moved its
      // elements.
      it = out.end() - 1;
    }
    it->second.push_back(inst->id);
  }
  return out;
}

// Mute is tested before solo, so a track that is both muted and soloed stays silent. Without any
// states every track is audible.
bool is_track_audible(const std::optional<types::Map<types::TrackState>>& states, std::string_view track_id,
                      const types::SceneCatalog* catalog) {
  if (!states) return true;
  const auto* own = states->get(track_id);
  if (own && own->muted.value_or(false)) return false;
  bool solo = false;
  for (const auto& [key, st] : *states) {
    if (!st.soloed.value_or(false)) continue;
    // With a catalogue, a solo on a track it does not list is ignored; otherwise a leftover state
    // could silence every listed track.
    if (catalog) {
      bool listed = std::any_of(catalog->tracks.begin(), catalog->tracks.end(),
                                [&](const types::CatalogTrack& t) { return t.track_id == key; });
      if (!listed) continue;
    }
    solo = true;
    break;
  }
  // Once a solo counts, a track with no state of its own is silent, just like one that is not
  // soloed.
  if (solo) return own && own->soloed.value_or(false);
  return true;
}

}  // namespace qor_contract::apply

namespace qor_contract::loops {

using lower::detail::jmax;
using lower::detail::jmin;
using lower::detail::kNaN;

// Gives the first and last bar, 1-based and inclusive. "bars" wins over "window_bars", and a
// missing or unusable count means one bar. With a = 3.7, a count of 4 and b = 5, the start is 3
// and the end is cut from 6 to 5.
std::optional<std::pair<double, double>> loop_range(const std::optional<types::Map<types::Param>>& params, double a,
                                                    double b) {
  double c = 1;
  if (params) {
    const types::Param* p = params->get("bars");
    if (!p) p = params->get("window_bars");
    if (p) {
      c = std::trunc(treatments::param_number(*p));
      if (!std::isfinite(c) || c < 1) c = 1;
    }
  }
  double start = std::trunc(a);
  double end = jmin(start + c - 1, b);
  // A NaN start fails these comparisons and yields no range, as does a start beyond b.
  if (start >= 1 && std::isfinite(start) && start <= end) return std::pair{start, end};
  return std::nullopt;
}

// Returns the width first and the 1-based start second, unlike loop_range. For bar 8 of a 4-bar
// loop with a 2-bar window, the position is fmod(7, 4) + 1 = 4, and the start is pulled back to 3
// so the window ends with the loop.
std::pair<double, double> loop_window(const std::optional<types::Map<types::Param>>& params, double a,
                                      double loop_bars) {
  double w = 1;
  if (params)
    if (const auto* p = params->get("window_bars")) {
      w = std::trunc(treatments::param_number(*p));
      if (!std::isfinite(w)) w = 1;
    }
  double pos = std::fmod(std::trunc(a) - 1, loop_bars) + 1;
  w = jmax(1, jmin(w, loop_bars));
  if (params)
    if (const auto* p = params->get("src_bar")) {
      // A finite "src_bar" replaces the position derived from the arrangement bar; it is still
      // held inside the loop by the steps below.
      double s = std::trunc(treatments::param_number(*p));
      if (std::isfinite(s)) pos = s;
    }
  double start = jmin(pos, loop_bars - w + 1);
  // A NaN start, such as fmod gives for a zero-length loop, is returned as NaN and does not pass
  // through the clamp to bar 1.
  if (std::isnan(start)) return {w, kNaN};
  return {w, jmax(start, 1)};
}

}  // namespace qor_contract::loops

namespace qor_contract::takes {

using lower::detail::kNaN;

// Collects the distinct orders of each group over the whole catalogue, whatever the scene. Tracks
// without a group, or with an empty one, are left out.
std::vector<AltUnit> alt_group_units(const types::SceneCatalog& catalog) {
  std::vector<AltUnit> units;
  for (const auto& t : catalog.tracks) {
    const auto* g = types::alt_group_of(t);
    if (!g || g->empty()) continue;
    auto it = std::find_if(units.begin(), units.end(), [&](const AltUnit& u) { return u.group == *g; });
    if (it == units.end()) {
      units.push_back({*g, {}});
      it = units.end() - 1;
    }
    double order = types::alt_order_of(t);
    // Tracks that share an order fill one slot, so a duplicate does not lengthen the rotation of
    // takes.
    if (std::find(it->orders.begin(), it->orders.end(), order) == it->orders.end()) it->orders.push_back(order);
  }
  // alt_choice indexes this list by take number, so it has to be in ascending order.
  for (auto& u : units) treatments::js_sort(u.orders, [](double a, double b) { return a - b; });
  return units;
}

// An explicit pick on the instance wins if its order exists in the group; otherwise the take
// number rotates through the orders. NotAlternate means the track is outside this choice, not that
// it is silent.
AltChoice alt_choice(const std::vector<AltUnit>& units, const types::CatalogTrack& track,
                     const types::Instance& instance, std::string_view scene_id, double take) {
  if (track.scene_id != scene_id) return AltChoice::NotAlternate;
  const auto* g = types::alt_group_of(track);
  if (!g || g->empty()) return AltChoice::NotAlternate;
  auto it = std::find_if(units.begin(), units.end(), [&](const AltUnit& u) { return u.group == *g; });
  if (it == units.end() || it->orders.empty()) return AltChoice::NotAlternate;
  const auto& orders = it->orders;
  double chosen = kNaN;
  bool picked = false;
  if (instance.alt_picks)
    if (const double* p = instance.alt_picks->get(*g))
      if (std::find(orders.begin(), orders.end(), *p) != orders.end()) {
        chosen = *p;
        picked = true;
      }
  if (!picked) {
    double n = static_cast<double>(orders.size());
    // The second fmod brings negative remainders back into range: with three orders, take 4 gives
    // index 0 and take 0 gives index 2.
    double i = std::fmod(std::fmod(take - 1, n) + n, n);
    // A fractional or NaN take leaves the choice at NaN, which equals no order, so the track
    // rests.
    if (i >= 0 && i < n && std::trunc(i) == i) chosen = orders[static_cast<size_t>(i)];
  }
  return chosen == types::alt_order_of(track) ? AltChoice::Plays : AltChoice::Rests;
}

}  // namespace qor_contract::takes

namespace qor_contract::sub_bar {

// Turns bars into spans measured from the mask's start, q being one bar's length. With q = 4, a
// second bar split as "1010" gives 4 to 5 and 6 to 7. A bar that is off in the mask ignores its
// sub-bar entry.
Intervals on_intervals(const apply::BarMask& mask, const types::Map<types::Text>* sub_play, double q) {
  Intervals out;
  auto add = [&out](double a, double b) {
    // Spans that touch within the tolerance are joined, so two full bars in a row become one
    // interval.
    if (!out.empty() && std::fabs(out.back().second - a) <= 1e-9)
      out.back().second = b;
    else
      out.push_back({a, b});
  };
  for (size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    double di = static_cast<double>(i);
    // Sub-bar entries are keyed by the 1-based bar number written as text.
    const types::Text* entry = sub_play ? sub_play->get(std::to_string(i + 1)) : nullptr;
    if (!entry || entry->empty()) {
      add(q * di, q * (di + 1));
      continue;
    }
    // Cells are counted in UTF-16 units, so a character beyond U+FFFF takes two cells of the bar's
    // grid.
    auto units = lower::detail::utf16_units(*entry);
    double g = static_cast<double>(units.size());
    for (size_t k = 0; k < units.size(); ++k) {
      if (units[k] != u'1') continue;
      double dk = static_cast<double>(k);
      add(round6(q * di + (q / g) * dk), round6(q * di + (q / g) * (dk + 1)));
    }
  }
  return out;
}

// Merges whole-bar and sub-bar phase changes into one list sorted by position. Bars are 1-based:
// with q = 4, bar 3 at beat 1.5 lands at 9.5.
std::vector<PhaseAnchor> phase_anchors(const types::LayerLane* lane, double q) {
  std::vector<PhaseAnchor> out;
  if (!lane) return out;
  if (lane->phase_segments)
    for (const auto& s : *lane->phase_segments) out.push_back({(s.from_bar - 1) * q, s.offset_beats});
  // A sub-bar anchor at or beyond the bar's end is dropped, since it would fall on or after the
  // next bar line.
  if (lane->sub_bar && lane->sub_bar->phase_segments)
    for (const auto& s : *lane->sub_bar->phase_segments)
      if (s.at_beats < q - 1e-9) out.push_back({round6(s.at_beats + q * (s.from_bar - 1)), s.offset_beats});
  treatments::js_sort(out, [](const PhaseAnchor& a, const PhaseAnchor& b) { return a.qn - b.qn; });
  return out;
}

// Follows the scheme of phase_anchors for split points, dropping those past the bar's end. Equal
// positions are kept, not merged.
std::vector<double> clip_starts_qn(const types::LayerLane* lane, double q) {
  std::vector<double> out;
  if (!lane) return out;
  if (lane->splits)
    for (double s : *lane->splits) out.push_back(q * (s - 1));
  if (lane->sub_bar && lane->sub_bar->splits)
    for (const auto& p : *lane->sub_bar->splits)
      if (p.at_beats < q - 1e-9) out.push_back(round6(p.at_beats + q * (p.bar - 1)));
  treatments::js_sort(out, [](double a, double b) { return a - b; });
  return out;
}

}  // namespace qor_contract::sub_bar

namespace qor_contract::lower {

// Counts like spreadsheet columns: 0 is A, 25 is Z, 26 is AA and 27 is AB. The minus one in the
// loop is needed because no letter stands for zero.
std::string scene_letter(size_t n) {
  std::string out;
  // The counter is signed because the loop ends when it drops to -1.
  long long k = static_cast<long long>(n);
  while (k >= 0) {
    out.insert(out.begin(), static_cast<char>('A' + k % 26));
    k = k / 26 - 1;
  }
  return out;
}

}  // namespace qor_contract::lower

namespace qor_contract::types {

// The result refers into the track, or into its id when field6 is absent, so it must not outlive
// the track.
const Text& stem_key_of(const CatalogTrack& t) noexcept { return t.field6 ? *t.field6 : t.track_id; }

const Text* alt_group_of(const CatalogTrack& t) noexcept {
  return t.alt_group.state == TriText::State::Text ? &t.alt_group.text : nullptr;
}

// Without a stored value the order is 0, so such tracks share a slot with those numbered 0.
double alt_order_of(const CatalogTrack& t) noexcept {
  return t.alt_order.state == TriNumber::State::Value ? t.alt_order.value : 0;
}

// A flag of 1 gives 0 and a flag of 0 gives 2. The text "exit-only" gives 1; other text, or
// neither form, gives 0.
uint8_t edge_mode_of(const CatalogTrack& t) noexcept {
  if (const auto* flag = std::get_if<uint8_t>(&t.field9)) return *flag ? 0 : 2;
  if (const auto* text = std::get_if<Text>(&t.field9)) return *text == "exit-only" ? 1 : 0;
  return 0;
}

}  // namespace qor_contract::types
