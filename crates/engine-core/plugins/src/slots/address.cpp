// Chain addressing, listing, the warm switch and the instrument rule of the
// slot requests.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/plugins/slots.hpp"

namespace qor_engine_core::slots {

namespace {

using facade::internal;
using facade::p_bool;
using facade::p_i64;
using facade::p_str;
using qor_json::Object;

// Names of the two fixed positions that follow a chain's last slot in listings.
constexpr std::string_view kVolumeName = "Volume & Pan Plugin";
constexpr std::string_view kMeterName = "Level Meter";

/// Display names of the six modelled effects, in their kind order.

Value u64(std::uint64_t n) { return Value(n); }

// An external plugin that `describe` does not find still gets a row: its stored identifier fills
// "identifier" and "manufacturer" is left out. "classId" carries the stored identifier in both
// cases.
Value slot_row(const types::Slot& s, std::size_t index) {
  const bool external = s.kind.index() == 0;
  Object row;
  if (external) {
    const auto& x = std::get<types::External>(s.kind);
    const auto found = describe(x);
    row.insert_or_assign("classId", Value(x.identifier));
    row.insert_or_assign("enabled", Value(s.enabled));
    row.insert_or_assign("hasState", Value(true));
    row.insert_or_assign("identifier", Value(found ? found->app_id : x.identifier));
    row.insert_or_assign("index", u64(index));
    if (found) row.insert_or_assign("manufacturer", Value(found->manufacturer));
    row.insert_or_assign("name", Value(name_in(s)));
    row.insert_or_assign("pluginId", Value(s.id.str()));
    // The word table is indexed by the enum's value, so both must keep the same order.
    row.insert_or_assign("type", Value(types::words::kPluginFormat[static_cast<int>(x.format)]));
    return Value(std::move(row));
  }
  return Value(Object{{"enabled", Value(s.enabled)},
                      {"hasState", Value(true)},
                      {"index", u64(index)},
                      {"name", Value(name_in(s))},
                      {"pluginId", Value(s.id.str())},
                      {"type", Value("internal")}});
}

// The fader and the meter are not slots and have no id of their own, so theirs is built from the
// owner's, as in "<owner>:volume". They are listed as enabled whatever the project holds.
Value position_row(std::size_t index, std::string_view name, const Uuid& owner, std::string_view what) {
  return Value(Object{{"enabled", Value(true)},
                      {"hasState", Value(true)},
                      {"index", u64(index)},
                      {"name", Value(name)},
                      {"pluginId", Value(fmt::format("{}:{}", owner.str(), what))},
                      {"type", Value("internal")}});
}

}  // namespace

// ---------------------------------------------------------- addressing ----

std::optional<Owned> chain_of(const types::Project& p, const Uuid& id) {
  // Tracks are looked up before buses. The chain pointer borrows from the project, so the project
  // must outlive the result.
  if (const auto t = p.track(id)) return Owned{&t->chain, true, id};
  if (const auto b = p.bus(id)) return Owned{&b->chain, false, id};
  return std::nullopt;
}

// Empty for the fader and the meter, so comparing it with a kind's word fails for them. The words
// are indexed by the variant's position and must follow its order.
std::string_view Position::slot_type() const {
  if (kind != Kind::Slot || !slot) return {};
  return types::words::kKinds[slot->kind.index()];
}

// Maps a listed index to what stands there. With three slots, 0 to 2 are slots, 3 is the fader, 4
// is the meter and 5 gives nothing. This numbering must match the rows `list_rows` builds.
std::optional<Position> row_at(const Session& s, std::string_view owner, std::int64_t index) {
  if (!s.proj || index < 0) return std::nullopt;
  const auto id = Uuid::parse(owner);
  if (!id) return std::nullopt;
  const auto& p = *s.proj->document.project;
  Position pos;
  pos.owner = *id;
  const types::Chain* chain = nullptr;
  if (const auto t = p.track(*id)) {
    chain = &t->chain;
    pos.track = true;
    pos.level_db = t->level_db;
    pos.pan = t->pan;
  } else if (const auto b = p.bus(*id)) {
    chain = &b->chain;
    // A bus sets no pan, so `pos.pan` keeps its default.
    pos.level_db = b->level_db;
  } else {
    return std::nullopt;
  }
  const auto n = static_cast<std::int64_t>(chain->size());
  if (index < n) {
    // `kind` is not set here: slots rely on Position starting out as Kind::Slot, which `slot_at`
    // tests.
    pos.slot = (*chain)[static_cast<std::size_t>(index)];
    return pos;
  }
  if (index == n) {
    pos.kind = Position::Kind::Volume;
    return pos;
  }
  if (index == n + 1) {
    pos.kind = Position::Kind::Meter;
    return pos;
  }
  return std::nullopt;
}

// Null for the fader and the meter as well as for a bad owner or index, so edits that go through
// here treat them all as having no slot.
types::SlotPtr slot_at(const Session& s, std::string_view owner, std::int64_t index) {
  const auto pos = row_at(s, owner, index);
  return pos && pos->kind == Position::Kind::Slot ? pos->slot : nullptr;
}

std::string name_of(const Position& p) {
  switch (p.kind) {
    case Position::Kind::Volume: return std::string(kVolumeName);
    case Position::Kind::Meter: return std::string(kMeterName);
    case Position::Kind::Slot: break;
  }
  // A position of kind Slot must carry a slot, as it is dereferenced untested.
  return name_in(*p.slot);
}

// Tells the model's own refusal of a command from other failures. Several edits replace such a
// refusal with their own "Failed to ..." text and pass other errors on unchanged. An error without
// data, or whose code is not a string, counts as another failure.
bool model_refusal(const RpcError& err) {
  if (!err.data) return false;
  const Value* code = err.data->find("errorCode");
  const auto word = code ? code->get_string() : std::nullopt;
  return word && (*word == "INVALID_PARAMS" || *word == "PROJECT_INVALID");
}

// Reads the values without judging them. The defaults "" and -1 stand for a missing param, and
// `required_ids` turns them into an error later.
Or<Ids> ids(const Value& params, bool with_param) {
  Ids out;
  auto owner = p_str(params, "trackId", "");
  if (!owner) return std::unexpected(owner.error());
  out.owner = std::move(*owner);
  auto plugin = p_i64(params, "pluginIndex", -1);
  if (!plugin) return std::unexpected(plugin.error());
  out.plugin = *plugin;
  if (with_param) {
    auto param = p_i64(params, "paramIndex", -1);
    if (!param) return std::unexpected(param.error());
    out.param = *param;
  }
  return out;
}

// Separate from `ids`, so a caller can read further params in between: `set_enabled` reports a bad
// "enabled" before a missing trackId. An explicit negative index is reported as missing too.
std::optional<RpcError> required_ids(const Ids& i, bool with_param) {
  if (i.owner.empty()) return internal("trackId is required");
  if (i.plugin < 0) return internal("pluginIndex is required");
  if (with_param && i.param < 0) return internal("paramIndex is required");
  return std::nullopt;
}

Value list_rows(const Session& s, std::string_view owner) {
  const auto id = s.proj ? Uuid::parse(owner) : std::nullopt;
  const auto owned = id ? chain_of(*s.proj->document.project, *id) : std::nullopt;
  // No project, a malformed id and an unknown owner all answer an empty array and not an error. A
  // known owner with an empty chain still gets two rows, the fader at 0 and the meter at 1.
  if (!owned) return Value::array();
  qor_json::Array rows;
  const auto& chain = *owned->chain;
  for (std::size_t i = 0; i < chain.size(); ++i) rows.push_back(slot_row(*chain[i], i));
  rows.push_back(position_row(chain.size(), kVolumeName, owned->id, "volume"));
  rows.push_back(position_row(chain.size() + 1, kMeterName, owned->id, "meter"));
  return Value(std::move(rows));
}

// ---------------------------------------------------- instrument rule ----

Role role_of(const types::Slot& s) {
  // An external plugin counts as an instrument just when `describe` finds it and says so; one that
  // is not found is treated as an effect.
  if (s.kind.index() == 1) return Role::Sampler;
  if (s.kind.index() == 0)
    if (const auto found = describe(std::get<types::External>(s.kind)); found && found->instrument)
      return Role::Instrument;
  return Role::Effect;
}

std::vector<Role> roles_of(const types::Chain& chain) {
  std::vector<Role> out;
  out.reserve(chain.size());
  for (const auto& s : chain) out.push_back(role_of(*s));
  return out;
}

// Counts the slots that break the rule. The first slot is exempt, so the loop starts at 1, and a
// later sampler counts only if the chain also holds an instrument. Instrument, Sampler gives 1;
// Sampler, Sampler gives 0; Sampler, Instrument, Sampler gives 2.
std::size_t violations(const std::vector<Role>& roles) {
  const bool any_instrument = std::find(roles.begin(), roles.end(), Role::Instrument) != roles.end();
  std::size_t n = 0;
  for (std::size_t i = 1; i < roles.size(); ++i)
    if (roles[i] == Role::Instrument || (any_instrument && roles[i] == Role::Sampler)) ++n;
  return n;
}

std::optional<RpcError> rule_in(const Uuid& track, const types::Chain& current, const std::vector<Role>& proposed) {
  // Compares before and after instead of demanding zero, so a chain that already breaks the rule
  // can still be edited as long as the count does not rise.
  if (violations(roles_of(current)) >= violations(proposed)) return std::nullopt;
  // Samplers and instruments both count here. Effect, Instrument holds one, so the reason is
  // "instrumentNotFirst"; Instrument, Instrument holds two and gives "secondInstrument".
  const auto count = static_cast<std::size_t>(
      std::count_if(proposed.begin(), proposed.end(), [](Role r) { return r != Role::Effect; }));
  const bool second = count >= 2;
  const std::string_view detail =
      second ? "the track already has an instrument" : "an instrument can only be a track's first plugin";
  // The plugin in the way is named only if the current first slot is an instrument or sampler;
  // otherwise "index" and "name" are null.
  const bool named = !current.empty() && role_of(*current.front()) != Role::Effect;
  return RpcError::typed("INSTRUMENT_CONFLICT",
                         fmt::format("A track holds one instrument, as its first plugin: {}", detail),
                         Value(Object{{"index", named ? Value(0) : Value()},
                                      {"name", named ? Value(name_in(*current.front())) : Value()},
                                      {"reason", Value(second ? "secondInstrument" : "instrumentNotFirst")},
                                      {"trackId", Value(track.str())}}));
}

namespace {

// A batch counts if any command inside it does, at any depth. Commands with other names skip the
// rule.
bool touches_chains(const qor_model::command::Command& c) {
  if (const auto* b = c.as<qor_model::command::Batch>())
    return std::any_of(b->intents.begin(), b->intents.end(), touches_chains);
  const auto n = c.name();
  return n == "track.insert" || n == "slot.insert" || n == "slot.move";
}

// Order matters, and chains of different lengths are unequal. A change to a slot's settings or
// enabled flag leaves the ids alone and so is no difference here.
bool same_ids(const types::Chain& a, const types::Chain& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x->id == y->id; });
}

}  // namespace

// Applies the instrument rule to a whole prepared command by comparing each track of `next` with
// its state in `base`. The first refusal in track order is returned.
std::optional<RpcError> prepared_rule(const types::Project& base, const types::Project& next,
                                      const qor_model::command::Command& command) {
  if (!touches_chains(command)) return std::nullopt;
  // Stands in for the old chain of a track that `base` lacks, so a new track starts from zero
  // violations. It is static so that `current` can refer to it.
  static const types::Chain kNone;
  for (const auto& t : next.tracks()) {
    const auto before = base.track(t->id);
    const types::Chain& current = before ? before->chain : kNone;
    if (before == t || same_ids(current, t->chain)) continue;
    if (auto r = rule_in(t->id, current, roles_of(t->chain))) return r;
  }
  return std::nullopt;
}

// ------------------------------------------------------------ handlers ----

Result list(Session& s, PluginDesk&, const Value& params) {
  auto owner = facade::required(params, "trackId");
  if (!owner) return std::unexpected(owner.error());
  // A trackId that names nothing still succeeds, with the empty array from `list_rows`.
  return list_rows(s, *owner);
}

Result set_warm(Session& s, PluginDesk&, const Value& params) {
  auto owner = p_str(params, "trackId", "");
  if (!owner) return std::unexpected(owner.error());
  auto index = p_i64(params, "pluginIndex", -1);
  if (!index) return std::unexpected(index.error());
  // Read for its type only: external slots stay dormant.
  if (auto warm = p_bool(params, "warm", true); !warm) return std::unexpected(warm.error());
  if (owner->empty() || *index < 0) return std::unexpected(internal("trackId and pluginIndex are required"));
  const auto pos = row_at(s, *owner, *index);
  // The missing position must be tested before `pos` is read. The fader and the meter have an
  // empty slot type and so answer "not external". All three reasons come with success true and
  // warm false.
  const std::string_view reason = !pos ? "not found" : pos->slot_type() == "external" ? "dormant" : "not external";
  return Value(Object{{"reason", Value(reason)}, {"success", Value(true)}, {"warm", Value(false)}});
}

}  // namespace qor_engine_core::slots
