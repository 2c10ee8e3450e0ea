// The rotation's planning, its publication history and the readback of the
// rotor counters.
#include "qor_engine_core/playback/alt_rotation.hpp"

#include <algorithm>

namespace qor_engine_core::alt_rotation {

namespace {

namespace alt = qor_compile::alt;
using qor_json::Array;
using qor_json::Object;
using qor_json::Value;

// Reads only the first rotor because plan keeps a plan's rotors within one bank; a plan without
// rotors counts as bank 0.
std::uint8_t bank_of(const alt::RotorPlan& p) {
  return p.rotors.empty() ? 0 : static_cast<std::uint8_t>(p.rotors.front().slot / kBankSize);
}

bool uses(const alt::RotorPlan& p, std::uint8_t slot) {
  return std::any_of(p.rotors.begin(), p.rotors.end(), [&](const alt::PlannedRotor& r) { return r.slot == slot; });
}

}  // namespace

// Builds the rotors for deck A's scene and returns none when there is no such scene or no group
// that rotates. The result is only planned: it comes into force once published has recorded it
// under an id and readback sees that id adopted.
PlanPtr AltRotation::plan(const qor_model::types::Project& project, const std::optional<Uuid>& deck_a_scene) {
  // Pointers, pins, plans and counter memos belong to one project, so another project id drops
  // them all. The generation count runs on, so a counter left over from the old project can't
  // match a new rotor.
  if (project_ != project.id) {
    pointers_.clear();
    pins_.clear();
    history_.clear();
    planned_.reset();
    in_force_.reset();
    previous_.reset();
    memo_.fill(CounterMemo{});
    project_ = project.id;
  }
  if (!deck_a_scene) return nullptr;
  const auto scene = project.scene(*deck_a_scene);
  if (!scene) return nullptr;
  std::vector<alt::GroupPool> kept;
  // A group with fewer than two eligible units has nothing to alternate between and gets no rotor.
  for (auto& pool : alt::pools(*scene))
    if (pool.eligible.size() >= 2) kept.push_back(std::move(pool));
  if (kept.empty()) {
    planned_.reset();
    return nullptr;
  }

  const Uuid& id = scene->id;
  std::uint8_t bank = 0;
  // While a plan is in force, another scene's plan goes to the other bank, so its rotors don't
  // take slots that are still being counted. With scene A in force in bank 0, a plan for scene B
  // uses bank 1, while a new plan for A stays in bank 0.
  if (in_force_) {
    bank = bank_of(*in_force_);
    if (in_force_->scene != id && !in_force_->rotors.empty()) bank = bank == 0 ? 1 : 0;
  } else if (planned_ && planned_->scene == id && !planned_->rotors.empty()) {
    bank = bank_of(*planned_);
  }
  const auto continues = [&](const PlanPtr& p) {
    return p && p->scene == id && !p->rotors.empty() && bank_of(*p) == bank;
  };
  // The planned one comes first because it can hold newer generations than the one in force. If
  // scene B was planned but A is still in force, going back to A continues from the plan in force.
  const alt::RotorPlan* prior = continues(planned_) ? planned_.get() : continues(in_force_) ? in_force_.get() : nullptr;

  // All carried-over slots are reserved before any rotor is built; otherwise a new group early in
  // the list could take the slot a later group still holds.
  std::array<bool, qor_graph::rotor::kRotors> reserved{};
  for (const auto& pool : kept)
    if (const auto* r = prior ? prior->rotor(pool.name) : nullptr; r != nullptr && r->slot < reserved.size())
      reserved[r->slot] = true;

  auto next = std::make_shared<alt::RotorPlan>();
  next->scene = id;
  for (const auto& pool : kept) {
    // Pointers store the unit, not its index, so they survive edits of the list. With eligible
    // units 1, 3, 5 and pointer 3 the start is 1; if unit 3 is no longer eligible, it is 0.
    std::uint16_t start = 0;
    if (auto at = pointers_.find(Key{id, pool.name}); at != pointers_.end())
      if (auto index = pool.index_of(at->second)) start = static_cast<std::uint16_t>(*index);
    alt::PlannedRotor r;
    const auto* before = prior ? prior->rotor(pool.name) : nullptr;
    // With the same units the rotor is copied with its generation, so its running counter still
    // matches in readback and the rotation isn't disturbed.
    if (before != nullptr && before->eligible == pool.eligible) {
      r = *before;
    } else if (before != nullptr) {
      // The units changed: the rotor keeps its counter and picks up the
      // passes it has made, under a new generation the realtime side installs.
      r.slot = before->slot;
      r.count_b = ++next_generation_;
      // The memo counts only if it was read under the old rotor's generation; it then gives the
      // passes made so far. Without such a reading, the old rotor's own starting values are handed
      // on.
      const CounterMemo& m = memo_[before->slot % memo_.size()];
      if (m.valid && m.generation == before->count_b) {
        r.count_a = m.value;
        r.flag_b = 0;
      } else {
        r.count_a = before->count_a;
        r.flag_b = before->flag_b;
      }
      r.number = start;
    } else {
      std::optional<std::uint8_t> free;
      for (unsigned c = bank * kBankSize; c < (bank + 1u) * kBankSize; ++c)
        if (!reserved[c]) {
          free = static_cast<std::uint8_t>(c);
          break;
        }
      // A full bank leaves the group where it is: it does not rotate.
      if (!free) continue;
      reserved[*free] = true;
      r.slot = *free;
      // A group new to this bank starts at zero passes with flag_b set, whereas a rotor that takes
      // over a known count has it cleared.
      r.count_b = ++next_generation_;
      r.count_a = 0;
      r.flag_b = 1;
      r.number = start;
    }
    r.group = pool.name;
    r.eligible = pool.eligible;
    // Set on copied rotors too, so a changed pin shows in the next plan without a new generation.
    r.flag_a = pins_.contains(Key{id, pool.name}) ? 1 : 0;
    next->rotors.push_back(std::move(r));
  }
  planned_ = std::move(next);
  return planned_;
}

// Publishing again under the latest id replaces its plan. Ids must be recorded in ascending order,
// because readback takes the last entry not above the adopted id. A null plan is recorded as well,
// so that adopting it ends the rotation in force.
void AltRotation::published(std::uint64_t id, PlanPtr plan) {
  if (!history_.empty() && history_.back().first == id)
    history_.back().second = std::move(plan);
  else
    history_.emplace_back(id, std::move(plan));
  if (history_.size() > kHistory) history_.erase(history_.begin());
}

void AltRotation::readback(const qor_graph::rotor::RotorCounterTable& table, std::uint64_t adopted) {
  std::optional<std::size_t> newest;
  for (std::size_t i = 0; i < history_.size(); ++i)
    if (history_[i].first <= adopted) newest = i;
  if (!newest) return;
  // Entries older than the adopted one go, newer ones wait. With ids 4, 5 and 7 and 6 adopted, 4
  // is dropped, 5 is in force and 7 stays.
  history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(*newest));
  // Compares the plan objects, so one plan published under several ids is no change and previous_
  // keeps the plan before it.
  if (history_.front().second != in_force_) {
    previous_ = std::exchange(in_force_, history_.front().second);
  }
  const auto read = [&](const alt::RotorPlan& p, const alt::PlannedRotor& r) {
    const auto c = table.read(r.slot);
    // A counter a newer plan reuses carries another generation until the
    // realtime side installs that plan's rotor: it is not this rotor's.
    if (!c || c->applied == 0 || c->applied != r.count_b) return;
    // A step beyond the unit list leaves the pointer alone, but the wraps are still remembered for
    // the next plan.
    if (c->step < r.eligible.size()) pointers_[Key{p.scene, r.group}] = r.eligible[c->step];
    memo_[r.slot % memo_.size()] = CounterMemo{true, r.count_b, c->wraps};
  };
  // The replaced plan is read first, and only in slots the new one doesn't use. Where both hold
  // the same scene and group, the plan in force writes last and its pointer stands.
  if (previous_)
    for (const auto& r : previous_->rotors)
      if (!in_force_ || !uses(*in_force_, r.slot)) read(*previous_, r);
  if (in_force_)
    for (const auto& r : in_force_->rotors) read(*in_force_, r);
}

bool AltRotation::pinned(const Uuid& scene, std::string_view group) const {
  return pins_.contains(Key{scene, std::string(group)});
}

std::optional<std::uint16_t> AltRotation::pointer(const Uuid& scene, std::string_view group) const {
  const auto it = pointers_.find(Key{scene, std::string(group)});
  if (it == pointers_.end()) return std::nullopt;
  return it->second;
}

// True only when the pin changed: pinning a pinned group or unpinning a free one gives false.
bool AltRotation::set_pin(const Uuid& scene, std::string_view group, bool pinned) {
  Key key{scene, std::string(group)};
  if (pinned) return pins_.insert(std::move(key)).second;
  return pins_.erase(key) != 0;
}

// A group can hold one slot in the planned rotors and another in those in force, so both are
// collected; a shared slot is listed once.
std::vector<std::uint8_t> AltRotation::slots_of(const Uuid& scene, std::string_view group) const {
  std::vector<std::uint8_t> out;
  for (const auto* p : {planned_.get(), in_force_.get()})
    if (p != nullptr && p->scene == scene)
      if (const auto* r = p->rotor(group)) out.push_back(r->slot);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Value AltRotation::state(const qor_model::types::Scene& scene, std::optional<std::string_view> hold) const {
  const auto bakes = alt::bakes(scene);
  Array groups;
  for (const auto& pool : alt::pools(scene)) {
    const bool rotates = pool.eligible.size() >= 2;
    const bool pin = pinned(scene.id, pool.name);
    Value current;
    Value held;
    if (rotates) {
      const auto at = pointer(scene.id, pool.name);
      // A pointer to a unit that is no longer eligible falls back to the first: with units 2 and 4
      // and pointer 3, current is 2. Groups that don't rotate keep a null current and held.
      current = Value(at && pool.index_of(*at) ? *at : pool.eligible.front());
      // The caller's hold takes precedence over a pin in "held"; "pinned" still reports the pin
      // itself.
      if (hold)
        held = Value(*hold);
      else if (pin)
        held = Value("pin");
    }
    Array units;
    for (const auto u : pool.eligible) units.push_back(Value(u));
    Array members;
    for (const auto& m : pool.members)
      members.push_back(Value(
          Object{{"trackId", Value(m.track.str())}, {"order", Value(m.number)}, {"eligible", Value(m.eligible)}}));
    Value bake_order;
    Array excluded;
    const auto bake = std::find_if(bakes.begin(), bakes.end(), [&](const alt::Bake& b) { return b.group == pool.name; });
    if (bake != bakes.end()) {
      // A bake keeps one member only where the group has a choice.
      if (pool.members.size() >= 2) bake_order = Value(bake->kept);
      for (const auto& t : bake->excluded) excluded.push_back(Value(t.str()));
    }
    groups.push_back(Value(Object{{"groupId", Value(pool.name)},
                                  {"units", Value(std::move(units))},
                                  {"current", std::move(current)},
                                  {"pinned", Value(pin)},
                                  {"held", std::move(held)},
                                  {"members", Value(std::move(members))},
                                  {"bakeOrder", std::move(bake_order)},
                                  {"bakeExcluded", Value(std::move(excluded))}}));
  }
  return Value(Object{{"sceneId", Value(scene.id.str())}, {"groups", Value(std::move(groups))}});
}

// Lists only rotors in force whose pointer is known, so the array is empty until a plan is
// adopted.
Value AltRotation::alts() const {
  Array out;
  if (!in_force_) return Value(std::move(out));
  for (const auto& r : in_force_->rotors)
    if (const auto at = pointer(in_force_->scene, r.group))
      out.push_back(Value(Object{{"groupId", Value(r.group)}, {"order", Value(*at)}}));
  return Value(std::move(out));
}

}  // namespace qor_engine_core::alt_rotation
