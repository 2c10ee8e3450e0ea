#pragma once
// The plan records that pass from the arrangement planner to the resolution
// into a planned arrangement. Records refer to one another by text key: a
// scene key is a scene id as text, a track key a scene key, "|" and a track
// id, a bus key a scene key, "|" and a bus name. Plain owned values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor_ffi/stream_defaults.hpp"
#include "qor_json/value.hpp"

namespace qor_compile::arrangement::plan {

/// One registered stem rendering of an engine track.
struct ResolvedStem {
  std::string key;
  std::optional<double> rate;
  std::optional<std::string> file;
  std::optional<std::string> cold;
  std::optional<std::string> tail;
  std::uint64_t tail_length = 0;
  double trim_db = 0;
  std::string track_name;
};

struct TrackStems {
  std::optional<std::string> loop, cold, tail;
};

struct ArrangementClipPlan {
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> fade_in, fade_out;
  std::optional<std::string> stem;
  std::int64_t start = 0, length = 0;
  std::uint8_t role = 1;
};

struct ArrangementCurvePoint {
  std::int64_t frame = 0;
  double db = 0;
};

struct ArrangementGainPoint {
  std::int64_t frame = 0;
  double gain = 0;
};

struct ArrangementTrackPlan {
  std::string key;
  std::vector<ArrangementClipPlan> clips;
  std::optional<std::string> folder;
  std::optional<std::string> name;
  std::vector<ArrangementCurvePoint> curve;
  std::optional<std::vector<ArrangementGainPoint>> points;
  std::optional<std::string> bus;
  std::optional<TrackStems> stems;
  double clip_gain_db = 0;
  double gain_db = 0;
  double pan = 0;
  bool muted = false;
};

struct ArrangementBusPlan {
  std::string key;
  std::vector<qor_json::Value> fx;
  std::optional<std::string> folder;
  std::optional<qor_json::Value> motion;
  double gain_db = 0;
};

struct ArrangementScenePlan {
  std::string scene_key;
  std::optional<std::string> name;
  std::optional<double> volume_db;
  std::optional<bool> muted;
  /// The JSON object of the state report: keys in ascending byte order, a
  /// volume that is not finite written as null.
  qor_json::Value to_value() const;
};

struct ArrangementDuckPlan {
  std::string bus;
  std::string mode;
  std::vector<double> onsets;
  std::vector<double> velocities;
  double amount = 0;
  double length = 0;
};

struct ArrangementMeter {
  std::int64_t frame = 0;
  double bar = 1.0;
  std::uint64_t num = 4, den = 4;
};

struct ArrangementInstanceMarker {
  std::string id;
  std::string scene;
  std::string label;
  std::int64_t start = 0, end = 0;
};

struct PlannedPlan {
  std::optional<std::int64_t> declick;
  std::vector<ArrangementMeter> meters;
  double bpm = 120;
  std::vector<ArrangementInstanceMarker> markers;
  std::vector<ArrangementBusPlan> buses;
  std::vector<ArrangementTrackPlan> tracks;
  std::optional<std::vector<ArrangementScenePlan>> scenes;
  std::optional<std::vector<ArrangementDuckPlan>> ducks;
  double rate = qor_ffi::stream::kDefaultRate;
  std::int64_t length = 1;
};

}  // namespace qor_compile::arrangement::plan
