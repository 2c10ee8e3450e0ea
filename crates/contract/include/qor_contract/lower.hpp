// Lowering an arrangement document into its literal form, and the small
// pure functions it stands on: bar masks, variant usage, audibility, loop
// windows, alternate takes and sub-bar timing.
//
// All of it is pure computation with JavaScript number semantics: no state,
// no I/O; nothing fails. Where an input is unusable the result is empty or
// absent. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_contract/lowered.hpp"
#include "qor_contract/ops.hpp"
#include "qor_contract/types.hpp"

namespace qor_contract::apply {

/// One flag per bar, bar 1 first.
using BarMask = std::vector<bool>;

/// The bars a play word or mask turns on over `length_bars` bars.
BarMask bars_on(const types::LayerPlay& play, double length_bars);

/// (variant id, instance ids in timeline order), in order of first use.
std::vector<std::pair<std::string, std::vector<std::string>>> variant_usage(const types::ArrangementDoc& doc);

/// Whether a track is heard under the mute and solo states; a solo counts
/// only on a track the catalogue lists (when a catalogue is given).
bool is_track_audible(const std::optional<types::Map<types::TrackState>>& states, std::string_view track_id,
                      const types::SceneCatalog* catalog);

}  // namespace qor_contract::apply

namespace qor_contract::loops {

/// (first bar, last bar) of a bar loop starting at `a`, at most `b`.
std::optional<std::pair<double, double>> loop_range(const std::optional<types::Map<types::Param>>& params, double a,
                                                    double b);
/// (window length in bars, first source bar) of a bar loop at bar `a` over a
/// loop of `loop_bars` bars; the source bar may be NaN.
std::pair<double, double> loop_window(const std::optional<types::Map<types::Param>>& params, double a,
                                      double loop_bars);

}  // namespace qor_contract::loops

namespace qor_contract::takes {

struct AltUnit {
  std::string group;
  std::vector<double> orders;  // distinct, ascending
};

enum class AltChoice : uint8_t { NotAlternate, Plays, Rests };

std::vector<AltUnit> alt_group_units(const types::SceneCatalog& catalog);

/// Whether an alternate track plays for an instance of `scene_id` with take
/// number `take` (its ordinal among the scene's instances, from 1).
AltChoice alt_choice(const std::vector<AltUnit>& units, const types::CatalogTrack& track,
                     const types::Instance& instance, std::string_view scene_id, double take);

}  // namespace qor_contract::takes

namespace qor_contract::sub_bar {

/// (start, end) in quarter notes from the variant's bar 1.
using Intervals = std::vector<std::pair<double, double>>;

struct PhaseAnchor {
  double qn = 0;
  double offset_beats = 0;
};

/// The played stretches of a lane: whole on bars, or the '1' steps of a
/// bar's sub-bar mask; touching stretches joined.
Intervals on_intervals(const apply::BarMask& mask, const types::Map<types::Text>* sub_play, double qn_per_bar);
std::vector<PhaseAnchor> phase_anchors(const types::LayerLane* lane, double qn_per_bar);
std::vector<double> clip_starts_qn(const types::LayerLane* lane, double qn_per_bar);

}  // namespace qor_contract::sub_bar

namespace qor_contract::lower {

/// The spreadsheet-column name of a zero-based index: 0 "A", 26 "AA".
std::string scene_letter(size_t n);

/// The literal form of a document under the project's catalogue.
types::LoweredArrangement lower_literal(const types::ArrangementDoc& doc, const types::SceneCatalog& catalog);

}  // namespace qor_contract::lower
