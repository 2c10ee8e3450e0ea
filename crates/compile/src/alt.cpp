/*
 * Groups a scene's tracks by their alt group id and picks which may sound, in two independent
 * ways. For live play, `lower` builds the pools afresh and matches them against a rotor plan,
 * giving gates per track and a record per rotor. For a fixed result, `bakes` keeps one number per
 * group and `bake_exclusions` merges the tracks left out. The functions share no state and only
 * read the scene.
 */
#include "qor_compile/alt.hpp"

#include <algorithm>

namespace qor_compile::alt {

namespace {

using qor_model::types::Scene;
using qor_model::types::Track;

const qor_model::types::Bus* bus_of(const Scene& s, const Track& t) {
  if (!t.bus_id) return nullptr;
  for (const auto& b : s.buses)
    if (b->id == *t.bus_id) return b.get();
  return nullptr;
}

// A bus id that matches no bus in the scene counts as no bus, so such a track depends on its own
// mute alone.
bool eligible(const Scene& s, const Track& t) {
  if (t.muted) return false;
  const auto* b = bus_of(s, t);
  return b == nullptr || !b->muted;
}

void add_unique(std::vector<std::uint16_t>& list, std::uint16_t n) {
  if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
}

}  // namespace

std::optional<std::size_t> GroupPool::index_of(std::uint16_t number) const {
  const auto it = std::find(eligible.begin(), eligible.end(), number);
  if (it == eligible.end()) return std::nullopt;
  return static_cast<std::size_t>(it - eligible.begin());
}

const PlannedRotor* RotorPlan::rotor(std::string_view group) const {
  for (const auto& r : rotors)
    if (r.group == group) return &r;
  return nullptr;
}

std::vector<GroupPool> pools(const Scene& scene) {
  std::vector<GroupPool> out;
  for (const auto& t : scene.tracks) {
    if (!t->alt_group) continue;
    const auto& g = *t->alt_group;
    auto it = std::find_if(out.begin(), out.end(), [&](const GroupPool& p) { return p.name == g.id; });
    if (it == out.end()) {
      out.push_back(GroupPool{g.id, {}, {}, {}});
      // The push may move the vector's storage, so the iterator is taken again.
      it = out.end() - 1;
    }
    const bool ok = eligible(scene, *t);
    it->members.push_back({t->id, g.order, ok});
    add_unique(it->numbers, g.order);
    if (ok) add_unique(it->eligible, g.order);
  }
  for (auto& p : out) {
    std::sort(p.numbers.begin(), p.numbers.end());
    // Sorted order matters twice: `lower` compares this list element by element with the plan's,
    // and a gate's index is a position in it.
    std::sort(p.eligible.begin(), p.eligible.end());
  }
  std::sort(out.begin(), out.end(), [](const GroupPool& a, const GroupPool& b) { return a.name < b.name; });
  return out;
}

Lowered lower(const Scene& scene, const RotorPlan& plan, bool hold) {
  Lowered out;
  if (plan.scene != scene.id) return out;
  for (const auto& pool : pools(scene)) {
    // With one eligible number or none there is nothing to alternate, so the group's tracks get no
    // gate.
    if (pool.eligible.size() <= 1) continue;
    const auto* r = plan.rotor(pool.name);
    // A rotor planned for a different set of eligible numbers is passed over, since its positions
    // would not match this pool.
    if (r == nullptr || r->eligible != pool.eligible || r->slot > 63) continue;
    for (const auto& m : pool.members) {
      if (!m.eligible) continue;
      // The lookup cannot come back empty, as `pools` lists the number of each eligible member.
      // With eligible numbers {1, 3}, a track numbered 3 gets index 1.
      out.gates[m.track] = {r->slot, static_cast<std::uint16_t>(*pool.index_of(m.number))};
    }
    out.rotors.push_back(RotorRecord{static_cast<std::uint16_t>(pool.eligible.size()), r->slot, hold,
                                     {static_cast<double>(r->number), static_cast<double>(r->count_a),
                                      static_cast<double>(r->count_b), r->flag_a ? 1.0 : 0.0, r->flag_b ? 1.0 : 0.0}});
  }
  return out;
}

// A soloed bus counts only when some track is routed to it.
bool solo_holds(const Scene& scene) {
  for (const auto& t : scene.tracks) {
    if (t->soloed) return true;
    if (const auto* b = bus_of(scene, *t); b != nullptr && b->soloed) return true;
  }
  return false;
}

// Reads only the track's own mute, not its bus's as `pools` does. A group with a single track
// excludes nothing and reports 0 as kept.
std::vector<Bake> bakes(const Scene& scene) {
  struct Entry {
    qor_model::uuid::Uuid track;
    std::uint16_t number;
    bool muted;
  };
  std::vector<std::pair<std::string, std::vector<Entry>>> groups;
  for (const auto& t : scene.tracks) {
    if (!t->alt_group) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == t->alt_group->id; });
    if (it == groups.end()) {
      groups.emplace_back(t->alt_group->id, std::vector<Entry>{});
      it = groups.end() - 1;
    }
    it->second.push_back({t->id, t->alt_group->order, t->muted});
  }
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Bake> out;
  for (const auto& [name, members] : groups) {
    Bake b{name, 0, false, {}};
    if (members.size() >= 2) {
      const bool all_muted = std::all_of(members.begin(), members.end(), [](const Entry& e) { return e.muted; });
      std::uint16_t kept = 0xFFFF;
      for (const auto& e : members)
        if (all_muted || !e.muted) kept = std::min(kept, e.number);
      b.kept = kept;
      b.all_muted = all_muted;
      // Tracks numbered 1 (muted), 2, 2 (muted) and 3 keep 2 and exclude the other three; if all
      // were muted, 1 would be kept and its mute ignored.
      for (const auto& e : members)
        if (e.number != kept || (!all_muted && e.muted)) b.excluded.push_back(e.track);
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::set<qor_model::uuid::Uuid> bake_exclusions(const Scene& scene) {
  std::set<qor_model::uuid::Uuid> out;
  for (const auto& b : bakes(scene)) out.insert(b.excluded.begin(), b.excluded.end());
  return out;
}

}  // namespace qor_compile::alt
