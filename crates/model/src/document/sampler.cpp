/*
 * Converts sampler zones, volume lanes and alternate-group fields between JSON and typed values.
 * The readers check as they go and return the first failure, with a path for shape errors, so a
 * caller gets either a complete result or an error. Zone order is checked while the list is being
 * built, but a volume lane is first collected and then passed as a whole to
 * VolumePoint::check_lane. The two writers do no checking and rely on the values already being
 * valid.
 */
#include "qor_model/document/sampler.hpp"

#include <cmath>

#include <fmt/format.h>

#include "qor_json/number.hpp"

namespace qor_model::types {

de::Decoded<std::vector<Zone>> de_zones_of(const qor_json::Value& v, std::string_view path, bool empty_allowed) {
  const auto* a = v.get_array();
  if (!a) return de::fail(de::DeErr::at(path, "expected an array"));
  // The size is checked before anything is reserved or decoded, and it is reported as a limit
  // excess, not as a malformed document.
  if (a->size() > kMaxZones) return de::fail(de::LimitExcess{de::ModelLimit::Zones, kMaxZones, a->size()});
  if (a->empty() && !empty_allowed) return de::fail(de::DeErr::at(path, "a sampler has 1-128 zones"));
  std::vector<Zone> zones;
  zones.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto o = de::Obj::open((*a)[i], de::index(path, i));
    if (!o) return de::fail(std::move(o.error()));
    auto sample = o->str("sample");
    if (!sample) return de::fail(std::move(sample.error()));
    auto ref = BlobRef::parse(*sample, "audio");
    if (!ref) return de::fail(o->err("sample", "expected audio/<sha>.<ext>"));
    auto root = o->uint("rootKey", 0, 127);
    if (!root) return de::fail(std::move(root.error()));
    auto lo = o->uint("minKey", 0, 127);
    if (!lo) return de::fail(std::move(lo.error()));
    auto hi = o->uint("maxKey", 0, 127);
    if (!hi) return de::fail(std::move(hi.error()));
    auto open = o->boolean("openEnded");
    if (!open) return de::fail(std::move(open.error()));
    // The object is closed after its five fields are read and before the fields are compared with
    // each other.
    if (auto f = o->finish(); !f) return de::fail(std::move(f.error()));
    if (*hi < *lo) return de::fail(de::DeErr{o->path(), "minKey <= maxKey"});
    // Comparing with the last zone alone is enough, because the earlier ones already ascend. After
    // a zone ending at key 59 the next may start at 60, but 59 is refused; gaps are allowed.
    if (!zones.empty() && *lo <= zones.back().max_key)
      return de::fail(de::DeErr{o->path(), "zones are disjoint and ascending"});
    // The casts lose nothing, since the three keys were read with a range of 0 to 127. The root
    // key need not lie between minKey and maxKey.
    zones.push_back(Zone{*std::move(ref), static_cast<std::uint8_t>(*root), static_cast<std::uint8_t>(*lo),
                         static_cast<std::uint8_t>(*hi), *open});
  }
  return zones;
}

// Writes the same five field names that de_zones_of reads, so the two must change together.
qor_json::Value zone_value(const Zone& z) {
  return qor_json::Value(qor_json::Object{{"maxKey", qor_json::Value::u64(z.max_key)},
                                          {"minKey", qor_json::Value::u64(z.min_key)},
                                          {"openEnded", z.open_ended},
                                          {"rootKey", qor_json::Value::u64(z.root_key)},
                                          {"sample", z.sample.str()}});
}

std::optional<std::string> VolumePoint::check_lane(const std::vector<VolumePoint>& points) {
  if (points.size() > kMaxLanePoints) return fmt::format("{} points (at most {})", points.size(), kMaxLanePoints);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    if (!std::isfinite(p.time)) return fmt::format("point {}: the time is not finite", i);
    // The range test is written as a negation so that NaN, which fails both comparisons, is
    // rejected too. A level such as -6.5 has an exact f32 form; 0.1 does not.
    if (!(p.db >= -80 && p.db <= 6) || !qor_json::exact_f32(p.db))
      return fmt::format("point {}: {} dB is not an f32 value in [-80, 6]", i, qor_json::plain_text(p.db));
    // Equal times pass, so two points at the same time can form a jump in level.
    if (i > 0 && p.time < points[i - 1].time) return fmt::format("point {}: the times decrease", i);
  }
  return std::nullopt;
}

de::Decoded<std::vector<VolumePoint>> de_volume_automation(de::Obj& track) {
  auto a = track.arr("volumeAutomation");
  if (!a) return de::fail(std::move(a.error()));
  const std::string path = track.at("volumeAutomation");
  // Refusing an empty array leaves one way to write a track without automation: no field at all.
  if ((*a)->empty()) return de::fail(de::DeErr{path, "an empty lane is written as no field"});
  std::vector<VolumePoint> points;
  // One point past the limit is decoded at most. That is enough for check_lane to refuse the lane,
  // without working through the rest of a huge array.
  const std::size_t n = std::min((*a)->size(), kMaxLanePoints + 1);
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto o = de::Obj::open((**a)[i], de::index(path, i));
    if (!o) return de::fail(std::move(o.error()));
    // Infinite bounds put no limit on the time here; check_lane tests that it is finite and does
    // not decrease.
    auto time = o->f64("time", -HUGE_VAL, HUGE_VAL);
    if (!time) return de::fail(std::move(time.error()));
    auto db = o->f64("db", -80, 6);
    if (!db) return de::fail(std::move(db.error()));
    if (auto f = o->finish(); !f) return de::fail(std::move(f.error()));
    points.push_back(VolumePoint{*time, *db});
  }
  if (auto why = VolumePoint::check_lane(points)) return de::fail(de::DeErr{path, std::move(*why)});
  return points;
}

// An empty lane would come out as [], which de_volume_automation refuses, so the caller has to
// leave the field out in that case.
qor_json::Value lane_value(const std::vector<VolumePoint>& points) {
  qor_json::Array a;
  a.reserve(points.size());
  for (const auto& p : points)
    a.emplace_back(qor_json::Object{{"db", qor_json::Value::f64(p.db)}, {"time", qor_json::Value::f64(p.time)}});
  return qor_json::Value(std::move(a));
}

namespace alt_group {
std::optional<std::string> check_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return fmt::format("a group id is 1-{} bytes", 64);
  // The test goes byte by byte over ASCII ranges, so a non-ASCII letter fails on its first byte.
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return std::string("a group id is made of A-Z, a-z, 0-9, _ and -");
  return std::nullopt;
}
}  // namespace alt_group

de::Decoded<std::optional<AltGroup>> de_alt_group(de::Obj& track, bool allowed) {
  // When groups are not allowed, the result is empty and both fields stay unread on the track,
  // even if they are present.
  if (!allowed) return std::optional<AltGroup>();
  const bool has_id = track.has("altGroupId"), has_order = track.has("altOrder");
  if (!has_id && !has_order) return std::optional<AltGroup>();
  // The error is placed on the absent field: a track with only altGroupId gets it at altOrder.
  if (has_id != has_order)
    return de::fail(track.err(has_id ? "altOrder" : "altGroupId", "altGroupId and altOrder are both present or both absent"));
  auto id = track.str("altGroupId");
  if (!id) return de::fail(std::move(id.error()));
  if (auto why = alt_group::check_id(*id)) return de::fail(track.err("altGroupId", std::move(*why)));
  auto order = track.uint("altOrder", 0, 1023);
  if (!order) return de::fail(std::move(order.error()));
  return std::optional<AltGroup>(AltGroup{std::string(*id), static_cast<std::uint16_t>(*order)});
}

}  // namespace qor_model::types
