#pragma once
// Arrangement playback: the one arrangement of the open project that is
// cued, its plan, its place on the arrangement clock (clock 2) and the reads
// of its position and state. This header holds the state and the pure rules
// (when a cue plans again, the position arithmetic); the requests, the
// transport and the state read are the engine control's (src/arr_play/).
//
// Control thread only: nothing here is shared with another thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_compile/arrangement/arrangement.hpp"
#include "qor_compile/arrangement/plan/types.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/types.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::arr_play {

using Hash = std::array<std::uint8_t, 32>;
using Window = std::pair<std::uint64_t, std::uint64_t>;

/// The arrangement clock's index.
inline constexpr std::uint32_t kClock = 2;
/// The rate an arrangement is planned at without an output.
inline constexpr double kPlanRate = 48000.0;

/// What a cue was planned from. A later cue whose basis is equal is the same
/// plan: it is not planned again.
struct CueBasis {
  std::string arrangement_id;
  std::uint64_t head_seq = 0;
  /// The open project's change counter.
  std::uint64_t generation = 0;
  /// The project document's identity (compared as an instance, not by content).
  const qor_model::types::Project* project = nullptr;
  bool without_gains = false;
  /// The open project's count of media registrations: a stem registered
  /// since is planned in, though neither the document nor its op log moved.
  std::uint64_t media_generation = 0;
  friend bool operator==(const CueBasis&, const CueBasis&) = default;
};

/// The cued arrangement.
struct Cued {
  qor_compile::arrangement::plan::PlannedPlan plan;
  std::string arrangement_id;
  qor_compile::arrangement::ArrPlan arr_plan;
  /// {"trackKey", "stemPath", "role"} entries.
  std::vector<qor_json::Value> missing_stems;
  /// {"trackKey", "stemPath", "stemRate", "deviceRate"} entries.
  std::vector<qor_json::Value> rate_mismatches;
  /// What the planner said of this plan (clamps, repairs, skipped ducks),
  /// told once per cue; `plan_notices_told` once it went out.
  std::vector<std::string> plan_notices;
  bool plan_notices_told = false;
  qor_model::types::ProjectPtr project;
  std::uint64_t head_seq = 0;
  std::uint64_t length_frames = 0;
  double device_rate = kPlanRate;
  std::uint64_t project_generation = 0;
  std::uint64_t media_generation = 0;
  /// The file of every clip of the plan, by content hash.
  std::map<Hash, std::filesystem::path> stem_files;
  /// The stem files not resident at the last install.
  std::set<Hash> stems_missing;
  /// Track key to whether the stem it plays is current.
  std::map<std::string, bool> stem_fresh;
  bool loop_valid = false;
  std::uint64_t loop_start = 0, loop_end = 0;
  /// A position set while the clock did not run.
  bool seek_pending = false;
  std::uint64_t seek_frame = 0;
  /// The loop is set but playback runs through it.
  bool loop_disarmed = false;
  /// Started and not stopped or ended since.
  bool playing = false;
  bool stems_loading = false;
  bool without_gains = false;

  CueBasis basis() const {
    return CueBasis{arrangement_id, head_seq, project_generation, project.get(), without_gains, media_generation};
  }
  /// The loop window the clock should play: the range when it is valid and armed.
  std::optional<Window> window() const {
    if (loop_valid && !loop_disarmed) return Window{loop_start, loop_end};
    return std::nullopt;
  }
  /// "arr:" and the head seq.
  std::string plan_id() const { return "arr:" + std::to_string(head_seq); }
};

/// What a render takes of the cued arrangement: its plan with the scene
/// gains, the files it reads and whether the cue's stems were still loading.
struct RenderPlan {
  qor_compile::arrangement::ArrPlan arr_plan;
  std::map<Hash, std::filesystem::path> stem_files;
  bool stems_loading = false;
};

/// The one "arrangement.play" waiting for its stems (or live chains): its
/// reply, a copy of its params and the instant it was held.
struct HeldPlay {
  qor_wire::service::Reply reply;
  qor_json::Value params;
  std::chrono::steady_clock::time_point at;
};

/// The arrangement playback state of the engine control.
struct ArrPlay {
  std::optional<Cued> cued;
  /// The arrangement the held play waits for (none when nothing was cued).
  std::optional<std::string> held_id;
  std::optional<HeldPlay> held;
  /// The bus-effect notices already reported as not compiled.
  std::set<std::string> notice_keys;
  /// Plan live playback without the document's scene gains.
  bool hear_without = false;
};

/// What a new cue keeps of the one it replaces: the transport's state when
/// both are of the same arrangement, and a disarmed loop only while the new
/// range is still valid.
void carry_over(const Cued* previous, Cued& next);

/// Beats to frames at a tempo: floor(beats × 60 × rate ÷ max(tempo, 1e-9) + 0.5),
/// at least 0, saturating at the largest frame.
std::uint64_t beats_to_frames(double beats, double tempo, double rate);
/// Frames to beats at a tempo (the session keeps loop ranges in beats).
double frames_to_beats(std::uint64_t frames, double tempo, double rate);
/// The frame a time in seconds names, clamped to [0, length ÷ rate] and
/// rounded to the nearest frame (NaN counts as 0).
std::uint64_t frame_at(double seconds, std::uint64_t length, double rate);
/// The seconds a time names, clamped to [0, length ÷ rate] (NaN counts as 0).
double clamp_seconds(double seconds, std::uint64_t length, double rate);

/// Bar and beat (both counted from 1) of a frame over the plan's meter list.
struct BarBeat {
  double bar = 1.0, beat = 1.0;
};
BarBeat bar_beat(std::span<const qor_compile::arrangement::ArrMeter> meters, double tempo, double rate,
                 std::uint64_t frame);
/// The id of the first instance marker holding the frame.
std::optional<std::string> instance_at(const qor_compile::arrangement::plan::PlannedPlan& plan, std::uint64_t frame);
/// The word of a rolled-in position against a loop: "through" at or past its
/// end, "in-loop" inside it, "roll-in" before it while the clock runs,
/// "roll-in-on-play" while it does not.
std::string_view roll_word(std::uint64_t frame, std::uint64_t loop_start, std::uint64_t loop_end, bool running);

/// What the stems poll does with a held play.
enum class HeldVerdict : std::uint8_t { Hold, Pending, Play };
/// The poll's rule for a play held for `elapsed`: while stems load it waits
/// up to 20 s (then SAMPLES_PENDING); while live chains load (and the wait
/// for them is not skipped) up to 8 s; otherwise it plays.
HeldVerdict held_verdict(std::chrono::steady_clock::duration elapsed, bool stems_loading, bool chains_loading,
                         bool skip_chains);

/// The content hash a stem path ("stems/", 64 lower-case hex digits, ".wav") names.
std::optional<Hash> stem_sha(std::string_view path);
/// The files one planned track plays: its loop, cold and tail stems, then its
/// clips' files, each listed once (the first place counts).
std::vector<std::string> track_files(const qor_compile::arrangement::plan::ArrangementTrackPlan& track);

}  // namespace qor_engine_core::arr_play
