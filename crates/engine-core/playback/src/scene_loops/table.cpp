/*
 * Stores scene loop ranges in an ordered map under document key and scene id, and checks the
 * numbers that go into it. A request's bounds pass through bound and normalize before put stores
 * them, together with the scene's length at that time. reconcile uses that length to refit ranges
 * after the project has changed. Because the document key sorts first, one document's ranges lie
 * next to each other and can be read, copied or moved as a group.
 */
#include "qor_engine_core/playback/scene_loops_table.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "qor_json/write.hpp"

namespace qor_engine_core::scene_loops {

namespace fs = std::filesystem;
using qor_model::uuid::Uuid;
using qor_wire::codes::RpcError;

DocKey DocKey::of_path(const fs::path& path, KeyMemo& memo) {
  // Asking again for the same path skips the file system lookup.
  if (memo.set && memo.given == path) return DocKey{memo.key};
  std::error_code ec;
  fs::path key = fs::canonical(path, ec);
  if (ec) {
    // The package folder may be gone: the key is the path as written.
    key.clear();
    for (const auto& part : path) key /= part;
  }
  // The key is remembered after a failed lookup too, so it stays the same for this path until
  // another path is asked for.
  memo = KeyMemo{path, key, true};
  return DocKey{std::move(key)};
}

std::optional<Range> SceneLoops::get(const DocKey& key, const Uuid& scene) const {
  auto it = ranges_.find({key, scene});
  if (it == ranges_.end()) return std::nullopt;
  return Range{it->second.start, it->second.end};
}

void SceneLoops::put(const DocKey& key, const Uuid& scene, std::optional<SceneLoop> loop) {
  if (loop)
    ranges_.insert_or_assign({key, scene}, *loop);
  else
    ranges_.erase({key, scene});
}

// Starts at the default Uuid, which must sort before the others for none to be missed. The result
// is a copy, so callers can change the table while walking it.
std::vector<std::pair<Uuid, SceneLoop>> SceneLoops::of(const DocKey& key) const {
  std::vector<std::pair<Uuid, SceneLoop>> out;
  for (auto it = ranges_.lower_bound({key, Uuid{}}); it != ranges_.end() && it->first.first == key; ++it)
    out.emplace_back(it->first.second, it->second);
  return out;
}

void SceneLoops::copy(const DocKey& from, const DocKey& to) {
  // Without this check, the erase below would delete the ranges about to be copied.
  if (from == to) return;
  std::erase_if(ranges_, [&](const auto& kv) { return kv.first.first == to; });
  for (auto& [scene, loop] : of(from)) ranges_.insert_or_assign({to, scene}, loop);
}

void SceneLoops::rekey(const DocKey& from, const DocKey& to) {
  copy(from, to);
  if (from == to) return;
  std::erase_if(ranges_, [&](const auto& kv) { return kv.first.first == from; });
}

void SceneLoops::drop_unsaved() {
  std::erase_if(ranges_, [](const auto& kv) { return kv.first.first.is_unsaved(); });
}

std::vector<Change> SceneLoops::reconcile(const DocKey& key, const qor_model::types::Project& project) {
  std::vector<Change> changes;
  for (auto& [scene, loop] : of(key)) {
    const auto s = project.scene(scene);
    if (!s) {
      put(key, scene, std::nullopt);
      changes.push_back({scene, std::nullopt});
      continue;
    }
    const std::uint16_t bars = s->length_bars;
    if (bars == loop.bars) continue;
    // A range of 4 to 8 becomes 4 to 6 when the scene shrinks to 6 bars, and 2 to 3, its last bar,
    // when it shrinks to 3.
    const std::int64_t start = bars == 0 ? 0 : std::min<std::int64_t>(loop.start, bars - 1);
    const std::int64_t end = std::min<std::int64_t>(loop.end, bars);
    auto fitted = normalize(start, end, bars);
    // Dropped when the scene has no bars, or when the fitted range now covers all of it, as 0 to 4
    // does after a cut to 4 bars.
    if (!fitted || !*fitted) {
      put(key, scene, std::nullopt);
      changes.push_back({scene, std::nullopt});
      continue;
    }
    const Range r = **fitted;
    // Stored even if the bounds are unchanged, so the new length is on record; a change is
    // reported only when a bound moved.
    put(key, scene, SceneLoop{r.first, r.second, bars});
    if (r.first != loop.start || r.second != loop.end) changes.push_back({scene, r});
  }
  return changes;
}

// Has three outcomes: an error, an empty optional for the whole scene, or a range with 0 <= start
// < end <= bars, which always fits 16 bits.
Normalized normalize(std::int64_t start, std::int64_t end, std::uint16_t bars) {
  if (end > bars || start < 0)
    return std::unexpected(fmt::format("loop range [{}, {}) is outside the scene's 0..{} bars", start, end, bars));
  if (end - start < 1) return std::unexpected(fmt::format("loop range must span at least one bar (got [{}, {}))", start, end));
  if (start == 0 && end == bars) return std::optional<Range>{};
  return std::optional<Range>{Range{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end)}};
}

std::expected<std::int64_t, RpcError> bound(const qor_json::Value& params, std::string_view name) {
  const qor_json::Value* v = params.find(name);
  if (v == nullptr)
    return std::unexpected(RpcError::invalid_params("Pass integer startBar AND endBar, or clear=true to remove the loop range"));
  if (auto n = v->get_number()) {
    switch (n->rep) {
      case qor_json::NumberRep::I64: return n->i;
      case qor_json::NumberRep::U64:
        if (n->u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n->u);
        break;
      case qor_json::NumberRep::F64:
        // Accepts 4.0 but not 4.5; below 2^53 a double holds whole numbers exactly.
        if (std::isfinite(n->d) && std::trunc(n->d) == n->d && std::fabs(n->d) < 9007199254740992.0)
          return static_cast<std::int64_t>(n->d);
        break;
    }
  }
  return std::unexpected(RpcError::invalid_params(fmt::format("{} must be an integer (got {})", name, qor_json::compact(*v))));
}

}  // namespace qor_engine_core::scene_loops
