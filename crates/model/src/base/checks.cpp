/*
 * Bounds and ordering checks for lists of ticks: both stop at the first bad entry, de_ticks_list
 * with an error that carries its path and onsets_rule with a verdict that carries its index.
 */
#include "qor_model/base/checks.hpp"

#include <fmt/format.h>

#include "qor_json/number.hpp"

namespace qor_model::types {

de::De<std::vector<std::uint32_t>> de_ticks_list(std::span<const qor_json::Value> items, std::string_view path,
                                                 std::uint64_t min) {
  if (items.size() > 65536)
    return std::unexpected(de::DeErr::at(path, fmt::format("at most {} entries, this has {}", 65536, items.size())));
  std::vector<std::uint32_t> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The upper bound is the largest 32-bit value, so the cast below loses nothing.
    auto u = de::uint(items[i], de::index(path, i), min, 4294967295u);
    if (!u) return std::unexpected(std::move(u.error()));
    out.push_back(static_cast<std::uint32_t>(*u));
  }
  return out;
}

bool exact_f32(const qor_json::Value& v) noexcept {
  const auto d = v.get_double();
  return d && qor_json::exact_f32(*d);
}

OnsetsVerdict onsets_rule(std::span<const std::uint32_t> ticks, std::span<const double> velocities) noexcept {
  using K = OnsetsVerdict::Kind;
  const bool with_vel = !velocities.empty();
  if (with_vel && velocities.size() != ticks.size()) return {K::CountMismatch, 0};
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    if (ticks[i] < ticks[i - 1]) return {K::OutOfOrder, i};
    // Equal ticks are legal, but velocities must not fall within a tie: ticks 0, 480, 480 with
    // velocities 0.9, 0.7, 0.5 give OutOfOrder at 2.
    if (with_vel && ticks[i] == ticks[i - 1] && velocities[i - 1] > velocities[i]) return {K::OutOfOrder, i};
  }
  return {};
}

}  // namespace qor_model::types
