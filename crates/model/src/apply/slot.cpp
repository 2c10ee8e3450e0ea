// Application of the chain commands: slots inserted, removed, moved, enabled
// and given parameters; sampler zones; plugin state references set by a
// client or folded in from a capture; and the strip of built-in effects.
#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "apply/exec.hpp"

namespace qor_model::apply {

using command::Command;
using error::LimitKind;
using error::ModelError;

namespace {

// slot_insert and slot_move both refuse with this text. check_chain in work.cpp spells out the
// same sentence itself, so a change of wording has to be made in both places.
constexpr std::string_view kSamplerRule = "a sampler is an instrument: only chain[0] of a track";

bool is_track(const OwnerLoc& o) noexcept { return std::holds_alternative<TrackLoc>(o); }

ModelError no_slot(const uuid::Uuid& id) { return ModelError::not_found("slot", id); }

// The chain's slots in the order a change would leave them.
std::vector<const types::Slot*> order_of(const types::Chain& c) {
  std::vector<const types::Slot*> order;
  // One entry more than the chain holds, because slot_insert adds its candidate to this list
  // before testing it.
  order.reserve(c.size() + 1);
  // The pointers are borrowed from the chain, so the list is good only while those slot records
  // stay alive.
  for (const auto& s : c) order.push_back(s.get());
  return order;
}

// The placement rule over the slots in that order.
bool placement_holds(const std::vector<const types::Slot*>& order, bool first_allowed) {
  // sampler_rule takes a span of plain bools, which std::vector<bool> cannot supply because it
  // packs its bits. The extra element keeps the array from having zero length when the chain is
  // empty.
  auto flags = std::make_unique<bool[]>(order.size() + 1);
  for (std::size_t i = 0; i < order.size(); ++i) flags[i] = is_sampler(*order[i]);
  return sampler_rule(std::span<const bool>(flags.get(), order.size()), first_allowed);
}

// Checks run from cheap to dear: owner, index, chain length, placement, ids, blobs, node total.
// The chain itself is written after the last of them. An index equal to the slot count is valid
// and appends.
Done slot_insert(Work& w, const command::SlotInsert& p) {
  const auto owner = w.find_owner(p.owner);
  if (!owner) return refuse(ModelError::not_found("owner", p.owner));
  const types::Chain& chain = w.chain(*owner);
  const std::size_t count = chain.size();
  if (p.index > count) return refuse(ModelError::params("/index", fmt::format("{} > {} slots", p.index, count)));
  if (count + 1 > types::kMaxChain) return refuse(ModelError::limit(LimitKind::Slots, types::kMaxChain, count + 1));

  // The placement rule is tried on a list of pointers, so a refused insert copies no deck, scene
  // or track record. On a track holding [sampler, eq], another slot at index 0 would push the
  // sampler to 1 and is refused.
  auto order = order_of(chain);
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(p.index), p.slot.get());
  if (!placement_holds(order, is_track(*owner))) return refuse(ModelError::params("/slot", kSamplerRule));

  // The entry names the owner by id and not by position, so it stays right when tracks or buses
  // are reordered.
  const IndexEntry entry{p.slot->id, Kind::Slot, Parent::of_owner(p.owner)};
  if (auto ok = w.claim(std::span<const IndexEntry>(&entry, 1)); !ok) return refuse(ok.error());
  if (auto ok = w.chain_blobs(types::Chain{p.slot}); !ok) return refuse(ok.error());

  // The totals are taken before the chain changes; the new slot is then added by hand below, so it
  // is counted once.
  auto& counts = w.counts();
  if (counts.nodes + 1 > types::limits::kNodes)
    return refuse(ModelError::limit(LimitKind::Nodes, types::limits::kNodes, counts.nodes + 1));

  auto& target = w.chain_mut(*owner);
  target.insert(target.begin() + static_cast<std::ptrdiff_t>(p.index), p.slot);
  counts.nodes += 1;
  w.key("slot", p.slot->id);
  return one(command::SlotRemove{p.slot->id});
}

// No placement test is needed here: taking a slot out can only shift others towards the front, and
// it cannot put a sampler behind another slot.
Done slot_remove(Work& w, const command::SlotRemove& p) {
  const auto at = w.find_slot(p.slot_id);
  if (!at) return refuse(no_slot(p.slot_id));
  const uuid::Uuid owner = w.owner_id(at->owner);
  auto& chain = w.chain_mut(at->owner);
  // This shared pointer keeps the record alive after the erase, both for the calls below and for
  // the inverse command that carries it.
  types::SlotPtr removed = chain.at(at->slot);
  chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(at->slot));
  w.release(*removed);
  w.unindex(removed->id);
  // A removal has no limit to test, so the totals are corrected only if they are already held.
  if (w.cached_counts) w.cached_counts->nodes -= 1;
  w.key("slot", removed->id);
  return one(command::SlotInsert{owner, at->slot, std::move(removed)});
}

// The index is the position the slot has once it has been taken out. With [A, B, C], moving A to 2
// gives [B, C] and then [B, C, A], and the inverse moves A back to 0.
Done slot_move(Work& w, const command::SlotMove& p) {
  const auto at = w.find_slot(p.slot_id);
  if (!at) return refuse(no_slot(p.slot_id));
  const types::Chain& chain = w.chain(at->owner);
  const std::size_t n = chain.size();
  // Unlike an insert, the length itself is out of range: after the erase the last possible
  // position is n - 1.
  if (p.index >= n) return refuse(ModelError::params("/index", fmt::format("{} >= {} slots", p.index, n)));

  auto order = order_of(chain);
  const types::Slot* moving = order[at->slot];
  order.erase(order.begin() + static_cast<std::ptrdiff_t>(at->slot));
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(p.index), moving);
  // The rule covers the whole order, so moving an effect to index 0 in front of a sampler is
  // refused although the moved slot is not a sampler.
  if (!placement_holds(order, is_track(at->owner))) return refuse(ModelError::params("/index", kSamplerRule));

  auto& target = w.chain_mut(at->owner);
  types::SlotPtr slot = target.at(at->slot);
  target.erase(target.begin() + static_cast<std::ptrdiff_t>(at->slot));
  target.insert(target.begin() + static_cast<std::ptrdiff_t>(p.index), std::move(slot));
  w.key("slot", p.slot_id, "position");
  return one(command::SlotMove{p.slot_id, at->slot});
}

Done slot_set_enabled(Work& w, const command::SlotSetEnabled& p) {
  const auto at = w.find_slot(p.slot_id);
  if (!at) return refuse(no_slot(p.slot_id));
  // The old value is read before the write, and setting the value the slot already has is accepted
  // and still records its key.
  const bool old = w.slot(*at).enabled;
  w.slot_mut(*at).enabled = p.enabled;
  w.key("slot", p.slot_id, "enabled");
  return one(command::SlotSetEnabled{p.slot_id, old});
}

Done slot_set_params(Work& w, const command::SlotSetParams& p) {
  const auto at = w.find_slot(p.slot_id);
  if (!at) return refuse(no_slot(p.slot_id));
  // The parameters are validated against the slot's present kind before slot_mut, so a mismatch is
  // refused with nothing written.
  if (auto ok = p.params.validate_for(w.slot(*at).kind); !ok) return refuse(ok.error());
  // swap_into writes the new values and hands back the earlier ones, which become the inverse.
  slot_params::SlotParams prev = p.params.swap_into(w.slot_mut(*at).kind);
  for (const std::string_view field : p.params.fields()) w.key("slot", p.slot_id, field);
  return one(command::SlotSetParams{p.slot_id, std::move(prev)});
}

Done sampler_set_zones(Work& w, const command::SamplerSetZones& p) {
  if (p.zones.size() > types::kMaxZones)
    return refuse(ModelError::limit(LimitKind::Zones, types::kMaxZones, p.zones.size()));
  // Only an undo or a redo (a list) may restore an empty zone list.
  if (p.zones.empty() && !w.listed) return refuse(ModelError::params("/zones", "a sampler has 1-128 zones"));
  const auto at = w.find_slot(p.slot_id);
  if (!at) return refuse(no_slot(p.slot_id));
  const auto* sampler = std::get_if<types::Sampler>(&w.slot(*at).kind);
  if (!sampler) return refuse(ModelError::params("/slotId", "not a sampler"));
  std::vector<types::BlobRef> samples;
  samples.reserve(p.zones.size());
  // Every zone's sample has to be a known blob, so one missing sample refuses the whole list.
  for (const auto& z : p.zones) samples.push_back(z.sample);
  if (auto ok = w.check_blobs(samples); !ok) return refuse(ok.error());

  // Copied before slot_mut, since the copy-on-write step may put another record in the slot's
  // place while sampler still points into the one that was read.
  std::vector<types::Zone> old = sampler->zones;
  std::get<types::Sampler>(w.slot_mut(*at).kind).zones = p.zones;
  w.key("slot", p.slot_id, "zones");
  return one(command::SamplerSetZones{p.slot_id, std::move(old)});
}

Done plugin_set_state(Work& w, const command::PluginSetStateRef& p) {
  const auto at = w.find_slot(p.slot_id);
  if (!at) return refuse(no_slot(p.slot_id));
  const auto* ext = std::get_if<types::External>(&w.slot(*at).kind);
  if (!ext) return refuse(ModelError::params("/slotId", "not an external plugin"));
  // Without a reference the command clears the state, and there is no blob to look for.
  if (p.state_ref)
    if (auto ok = w.check_blobs(std::span<const types::BlobRef>(&*p.state_ref, 1)); !ok) return refuse(ok.error());
  auto old = ext->state_ref;
  std::get<types::External>(w.slot_mut(*at).kind).state_ref = p.state_ref;
  w.key("slot", p.slot_id, "stateRef");
  return one(command::PluginSetStateRef{p.slot_id, std::move(old)});
}

// A capture's state folded into the document: never refused; whatever cannot
// be folded is passed over with nothing written.
Done plugin_fold_state(Work& w, const command::PluginFoldStateRef& p) {
  const auto at = w.find_slot(p.slot_id);
  if (!at) return Inv{};
  const auto* ext = std::get_if<types::External>(&w.slot(*at).kind);
  // An equal state returns an empty inverse and records no key, so the fold leaves no trace.
  if (!ext || ext->state_ref == p.state_ref) return Inv{};
  // plugin_set_state refuses an unknown blob; here the slot id is noted in skipped_folds and the
  // command still succeeds.
  if (p.state_ref && !w.known.contains(p.state_ref->str())) {
    w.skipped_folds.insert(p.slot_id);
    return Inv{};
  }
  auto old = ext->state_ref;
  std::get<types::External>(w.slot_mut(*at).kind).state_ref = p.state_ref;
  w.key("slot", p.slot_id, "stateRef");
  // The inverse is a fold too, so undoing it passes over a slot that has since gone instead of
  // failing.
  return one(command::PluginFoldStateRef{p.slot_id, std::move(old)});
}

Done strip_builtin(Work& w, const command::ProjectStripBuiltInFx& p) {
  if (p.slot_ids.empty()) return refuse(ModelError::params("/slotIds", "names at least one slot"));
  Inv removals;
  removals.reserve(p.slot_ids.size());
  for (std::size_t i = 0; i < p.slot_ids.size(); ++i) {
    const uuid::Uuid& id = p.slot_ids[i];
    // Looked up anew for each id, because earlier removals shift positions. An id listed twice is
    // therefore refused as not found the second time.
    const auto at = w.find_slot(id);
    if (!at) return refuse(no_slot(id));
    if (!std::holds_alternative<types::Tracktion>(w.slot(*at).kind))
      return refuse(ModelError::params(de::index("/slotIds", i),
                                       "not a tracktion slot: the strip removes the built-in effects alone"));
    // Going through exec gives each removal the full work of slot_remove: ids, index, totals and
    // key.
    auto inv = w.exec(command::SlotRemove{id});
    if (!inv) return inv;
    for (auto& c : *inv) removals.push_back(std::move(c));
  }
  // Undo re-inserts the last removed slot first, so every slot returns to
  // the position it had.
  std::reverse(removals.begin(), removals.end());
  return removals;
}

}  // namespace

// Picks the handler by the command's type. A command of another family ends in an internal error,
// which points to wrong routing and not to bad input.
Done exec_slot(Work& w, const Command& c) {
  using namespace command;
  if (const auto* p = c.as<SlotInsert>()) return slot_insert(w, *p);
  if (const auto* p = c.as<SlotRemove>()) return slot_remove(w, *p);
  if (const auto* p = c.as<SlotMove>()) return slot_move(w, *p);
  if (const auto* p = c.as<SlotSetEnabled>()) return slot_set_enabled(w, *p);
  if (const auto* p = c.as<SlotSetParams>()) return slot_set_params(w, *p);
  return refuse(ModelError::internal("exec_slot given another command"));
}

Done exec_sampler(Work& w, const Command& c) {
  if (const auto* p = c.as<command::SamplerSetZones>()) return sampler_set_zones(w, *p);
  return refuse(ModelError::internal("exec_sampler given another command"));
}

Done exec_plugin(Work& w, const Command& c) {
  if (const auto* p = c.as<command::PluginSetStateRef>()) return plugin_set_state(w, *p);
  if (const auto* p = c.as<command::PluginFoldStateRef>()) return plugin_fold_state(w, *p);
  return refuse(ModelError::internal("exec_plugin given another command"));
}

Done exec_strip(Work& w, const Command& c) {
  if (const auto* p = c.as<command::ProjectStripBuiltInFx>()) return strip_builtin(w, *p);
  return refuse(ModelError::internal("exec_strip given another command"));
}

}  // namespace qor_model::apply
