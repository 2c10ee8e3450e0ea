#pragma once
// The mix snapshot the arrangement player reads from the project and hands
// to the planner: per-layer and per-bus mix values, and the scene levels.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_json/value.hpp"

namespace qor_compile::arrangement::plan::mix {

/// (key, value) pairs in first-insertion order; a key inserted again keeps
/// its place and takes the new value.
template <class T>
class InsertionMap {
 public:
  void insert(std::string key, T value) {
    for (auto& [k, v] : entries_)
      if (k == key) {
        v = std::move(value);
        return;
      }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  const T* find(std::string_view key) const {
    for (const auto& [k, v] : entries_)
      if (k == key) return &v;
    return nullptr;
  }
  const std::vector<std::pair<std::string, T>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, T>> entries_;
};

struct BusMix {
  std::string bus_key;
  std::string scene_id;
  std::string plugin_id;
  double volume_db = 0;
  std::optional<double> scene_level_db;
  std::vector<qor_json::Value> fx;
};

struct LayerMix {
  std::string track_id;
  std::string scene_id;
  std::string track_key;
  std::optional<std::string> engine_track_id;
  std::optional<std::string> panel_id;
  std::optional<std::string> bus_key;
  double fader_db = 0;
  double pan = 0;
  std::optional<double> scene_level_db;
  std::optional<bool> arranger_silent;
  std::optional<std::string> companion_track_key;
};

struct MixSnapshot {
  InsertionMap<LayerMix> layers;
  InsertionMap<BusMix> buses;
  std::optional<InsertionMap<double>> scene_levels;
  bool within_limit = false;

  static MixSnapshot from_parts(std::vector<LayerMix> layers, std::vector<BusMix> buses,
                                std::optional<std::vector<std::pair<std::string, double>>> scene_levels,
                                bool within_limit);
};

/// Reads the JSON object form (by key) or the array form (by position).
std::expected<BusMix, std::string> read_bus_mix(const qor_json::Value& v);
std::expected<LayerMix, std::string> read_layer_mix(const qor_json::Value& v);

}  // namespace qor_compile::arrangement::plan::mix
