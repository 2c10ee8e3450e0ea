// Sampler zones, a track's volume lane and its alternate-group membership.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/document/blob_ref.hpp"
#include "qor_model/base/de.hpp"

namespace qor_model::types {

inline constexpr std::size_t kMaxZones = 128;
inline constexpr std::size_t kMaxLanePoints = 1024;

/// One key range of a sampler; zones are disjoint and ascending by key.
struct Zone {
  BlobRef sample;
  std::uint8_t root_key = 0, min_key = 0, max_key = 0;
  bool open_ended = false;
  friend bool operator==(const Zone&, const Zone&) = default;
};

de::Decoded<std::vector<Zone>> de_zones_of(const qor_json::Value& v, std::string_view path, bool empty_allowed);
qor_json::Value zone_value(const Zone& z);

/// One point of a volume lane; times never decrease, db is an exact f32 in [-80, 6].
struct VolumePoint {
  double time = 0;
  double db = 0;
  friend bool operator==(const VolumePoint&, const VolumePoint&) = default;
  /// None, or why the lane is refused.
  static std::optional<std::string> check_lane(const std::vector<VolumePoint>& points);
};

/// Reads a track's "volumeAutomation" (an empty lane is refused: it is written
/// as no member).
de::Decoded<std::vector<VolumePoint>> de_volume_automation(de::Obj& track);
qor_json::Value lane_value(const std::vector<VolumePoint>& points);

/// A track's place in an alternate group.
struct AltGroup {
  std::string id;
  std::uint16_t order = 0;
  friend bool operator==(const AltGroup&, const AltGroup&) = default;
};

/// "altGroupId" and "altOrder", both or neither; not read unless `allowed`.
de::Decoded<std::optional<AltGroup>> de_alt_group(de::Obj& track, bool allowed);

namespace alt_group {
inline constexpr std::size_t kMaxGroupsPerScene = 32;
/// None, or why the text is not a group id.
std::optional<std::string> check_id(std::string_view id);
}  // namespace alt_group

}  // namespace qor_model::types
