// Questions asked of a command outside its application: the blobs it refers
// to, the package format it needs, and what kind of edit it is.
#include "qor_model/intent/command.hpp"
#include "qor_package/ledger_steps.hpp"

namespace qor_model::command {

namespace {

// Each slot kind can hold several blobs, so slot_refs gathers them in a list first. The set then
// keeps one copy of a blob that many slots share.
void add_slot(const types::Slot& s, std::set<std::string>& out) {
  std::vector<types::BlobRef> refs;
  types::slot_refs(s.kind, refs);
  for (auto& r : refs) out.insert(r.str());
}

void add_data(const entity_data::EntityData& d, std::set<std::string>& out) {
  for (auto& r : d.blob_refs()) out.insert(r.str());
}

// A track's blobs sit in three places: its slot chain, the sources of its audio clips and its
// entity data. Track and scene inserts both come through here, so a new field that holds a blob
// needs adding only once.
void add_track(const types::Track& t, std::set<std::string>& out) {
  for (const auto& s : t.chain) add_slot(*s, out);
  for (const auto& c : t.audio_clips) out.insert(c->source.str());
  add_data(t.data, out);
}

// Visitor over the command's alternatives. The exact overloads win over the template at the end,
// which accepts any other command and adds nothing. A new command that carries a blob therefore
// compiles without an overload here, but its blobs are not reported until one is written.
struct Refs {
  std::set<std::string>& out;

  void operator()(const TrackInsert& c) const { add_track(*c.track, out); }
  void operator()(const SceneInsert& c) const {
    add_data(c.scene->data, out);
    for (const auto& b : c.scene->buses)
      for (const auto& s : b->chain) add_slot(*s, out);
    for (const auto& t : c.scene->tracks) add_track(*t, out);
  }
  void operator()(const BusInsert& c) const {
    for (const auto& s : c.bus->chain) add_slot(*s, out);
  }
  void operator()(const SlotInsert& c) const { add_slot(*c.slot, out); }
  void operator()(const SamplerSetZones& c) const {
    for (const auto& z : c.zones) out.insert(z.sample.str());
  }
  void operator()(const PluginSetStateRef& c) const {
    if (c.state_ref) out.insert(c.state_ref->str());
  }
  void operator()(const PluginFoldStateRef& c) const {
    if (c.state_ref) out.insert(c.state_ref->str());
  }
  // Each member visits with the same set, so nested batches are followed to any depth and the
  // results merge.
  void operator()(const Batch& c) const {
    for (const auto& m : c.intents) m.blob_refs(out);
  }
  void operator()(const ArrangementInsert& c) const {
    out.insert(c.doc.str());
    if (c.log) out.insert(c.log->str());
  }
  void operator()(const AudioClipInsert& c) const { out.insert(c.clip->source.str()); }
  void operator()(const EntitySetData& c) const {
    // A set without an entry names no blob. With one, both the entry's own ref and its optional
    // blob list count.
    if (!c.set.entry) return;
    out.insert(c.set.entry->ref.str());
    if (c.set.entry->blobs)
      for (const auto& b : *c.set.entry->blobs) out.insert(b.str());
  }
  template <class Other>
  void operator()(const Other&) const {}
};

bool any_track(const types::Scene& s, bool (*pred)(const types::Track&)) {
  for (const auto& t : s.tracks)
    if (pred(*t)) return true;
  return false;
}

bool dormant(const types::Track& t) { return t.dormant; }
bool grouped(const types::Track& t) { return t.alt_group.has_value(); }

// Whether the command, or a member of a batch at any depth, is an insert
// whose records satisfy `track_pred`, or a command of kind `set_kind`.
bool uses(const Command& c, Kind set_kind, bool (*track_pred)(const types::Track&)) noexcept {
  // This catches the direct setter. A batch has its own kind and falls through to the loop below.
  if (c.kind() == set_kind) return true;
  if (const auto* t = c.as<TrackInsert>()) return track_pred(*t->track);
  if (const auto* s = c.as<SceneInsert>()) return any_track(*s->scene, track_pred);
  if (const auto* b = c.as<Batch>()) {
    for (const auto& m : b->intents)
      if (uses(m, set_kind, track_pred)) return true;
  }
  return false;
}

}  // namespace

// Adds to the set without clearing it, so a caller can gather the refs of many commands into one.
void Command::blob_refs(std::set<std::string>& out) const { std::visit(Refs{out}, alt_); }

bool uses_dormant(const Command& c) noexcept { return uses(c, Kind::TrackSetDormant, dormant); }

bool uses_alt_group(const Command& c) noexcept { return uses(c, Kind::TrackSetAltGroup, grouped); }

// The package format the command needs, or 0 when it uses neither feature. Both step formats are
// looked up at compile time.
std::uint32_t lazy_floor(const Command& c) noexcept {
  // An unknown step name would count as no requirement.
  constexpr std::uint32_t kGroup = qor_package::ledger::step_format("track-alt-group").value_or(0);
  constexpr std::uint32_t kDormant = qor_package::ledger::step_format("track-dormant").value_or(0);
  // The first match is returned, not the larger of the two. A batch that uses both features
  // reports kGroup, so this order relies on kGroup being no lower than kDormant.
  if (uses_alt_group(c)) return kGroup;
  if (uses_dormant(c)) return kDormant;
  return 0;
}

}  // namespace qor_model::command

namespace qor_model::journal {

using command::Batch;
using command::Command;
using command::Kind;
using command::PluginSetStateRef;

namespace {

// The last write to a slot wins: if one slot is set to X and later to Y, in the same batch or a
// later command, the map holds Y.
void priors_of(const Command& c, std::map<uuid::Uuid, StateRef>& out) {
  if (const auto* s = c.as<PluginSetStateRef>()) {
    out.insert_or_assign(s->slot_id, s->state_ref);
  } else if (const auto* b = c.as<Batch>()) {
    for (const auto& m : b->intents) priors_of(m, out);
  }
}

bool has_kind(const Command& c, Kind a, Kind b) noexcept {
  if (c.kind() == a || c.kind() == b) return true;
  if (const auto* batch = c.as<Batch>()) {
    for (const auto& m : batch->intents)
      if (has_kind(m, a, b)) return true;
  }
  return false;
}

}  // namespace

std::map<uuid::Uuid, StateRef> capture_priors(const std::vector<Command>& commands) {
  std::map<uuid::Uuid, StateRef> out;
  for (const auto& c : commands) priors_of(c, out);
  return out;
}

// Unlike capture_priors, this keeps order and repeated slots, and it is all or nothing. A lone
// PluginSetStateRef gives one pair. A batch gives one pair per member, but an empty batch, a
// nested batch or any other member kind gives nullopt.
std::optional<std::vector<std::pair<uuid::Uuid, StateRef>>> capture_members(const Command& c) {
  if (const auto* s = c.as<PluginSetStateRef>()) return std::vector<std::pair<uuid::Uuid, StateRef>>{{s->slot_id, s->state_ref}};
  const auto* b = c.as<Batch>();
  if (!b || b->intents.empty()) return std::nullopt;
  std::vector<std::pair<uuid::Uuid, StateRef>> out;
  out.reserve(b->intents.size());
  for (const auto& m : b->intents) {
    const auto* s = m.as<PluginSetStateRef>();
    if (!s) return std::nullopt;
    out.emplace_back(s->slot_id, s->state_ref);
  }
  return out;
}

bool has_entity_insert(const Command& c) noexcept { return has_kind(c, Kind::TrackInsert, Kind::SceneInsert); }

bool has_arrangement_insert(const Command& c) noexcept {
  // has_kind takes two kinds, so a single one is passed twice.
  return has_kind(c, Kind::ArrangementInsert, Kind::ArrangementInsert);
}

}  // namespace qor_model::journal

namespace qor_model::arrangement {

// Looks at top-level commands and does not open batches. An insert without a log adds no entry,
// and a later insert for the same arrangement replaces the earlier one.
JournalMap journals_in(const std::vector<command::Command>& commands) {
  JournalMap out;
  for (const auto& c : commands)
    if (const auto* a = c.as<command::ArrangementInsert>(); a && a->log)
      out.insert_or_assign(a->arrangement_id, Journal{a->doc, a->log});
  return out;
}

}  // namespace qor_model::arrangement
