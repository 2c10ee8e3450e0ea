// "track.copyFxFrom": the checks, the plan, and the commit of the slot
// inserts with the fresh states. The waiting jobs are in jobs.cpp.
#include "qor_engine_core/plugins/copy_fx.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "copy_fx/internal.hpp"
#include "qor_engine_core/plugins/described.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::copy_fx {

namespace {

using control::RpcError;
using control::Value;
using qor_json::Array;
using qor_json::Object;
namespace types = qor_model::types;

/// A track id parameter: absent, null or empty is required, another type
/// must be a string; text that is no id is kept as no id.
struct IdParam {
  std::string text;
  std::optional<Uuid> id;
};

// Parameters that are not an object are treated as if the key were absent.
std::expected<IdParam, RpcError> id_param(const Value& params, std::string_view key) {
  const Value* v = params.is_object() ? params.find(key) : nullptr;
  if (v == nullptr || v->is_null() || (v->is_string() && v->as_string().empty()))
    return std::unexpected(RpcError::invalid_params(fmt::format("{} is required", key)));
  if (!v->is_string()) return std::unexpected(RpcError::invalid_params(fmt::format("{} must be a string", key)));
  IdParam p{std::string(v->as_string()), Uuid::parse(v->as_string())};
  return p;
}

RpcError not_found(std::string_view text) {
  return RpcError::typed("TRACK_NOT_FOUND", fmt::format("Track not found: {}", text),
                         Value(Object{{"trackId", Value(text)}}));
}

/// The destination must be a live track.
std::expected<void, RpcError> check_dest(const types::Project& p, const Uuid& dest, std::string_view text) {
  // Runs in request() and again in commit(), because a job may wait for plugin states in between
  // and the track can be removed or frozen meanwhile.
  const auto t = p.track(dest);
  if (!t) return std::unexpected(not_found(text));
  if (t->dormant || t->meta.contains("app.freeze"))
    return std::unexpected(
        RpcError::typed("TRACK_FROZEN",
                        fmt::format("Track {} is frozen: effects copied onto it would play over its stem", text),
                        Value(Object{{"trackId", Value(text)}})));
  return {};
}

// A success without copies, used for an unknown source track and for a plan without items. It has
// no seq, as no command ran.
Value empty(Array missing, Array skipped) {
  return Value(Object{{"copied", Value::array()},
                      {"missing", Value(std::move(missing))},
                      {"skipped", Value(std::move(skipped))},
                      {"success", Value(true)}});
}

// Each slot of the source chain ends up in exactly one of items, missing or skipped, and items
// keep the chain's order, which commit() relies on for the insert positions.
Plan plan_of(const types::Track& from, const Uuid& dest) {
  Plan plan;
  plan.dest = dest;
  plan.source = from.id;
  for (std::size_t i = 0; i < from.chain.size(); ++i) {
    const auto& s = *from.chain[i];
    if (auto type = skipped_type(s, i)) {
      plan.skipped.push_back(Value(Object{{"sourceSlotId", Value(s.id.str())}, {"type", Value(*type)}}));
      continue;
    }
    // Cannot throw, since skipped_type returns nullopt only for variant index 0, the External
    // kind.
    const auto& x = std::get<types::External>(s.kind);
    // A plugin is copied only when the scan of its format lists it.
    const auto described = plugins::describe(x);
    if (!described) {
      plan.missing.push_back(plugins::name_in(s));
      continue;
    }
    // The slot's kind alone does not show this; the plugin's description does, so the test has to
    // follow describe().
    if (described->instrument) {
      plan.skipped.push_back(Value(Object{{"sourceSlotId", Value(s.id.str())}, {"type", Value("instrument")}}));
      continue;
    }
    Item item;
    item.identifier = x.identifier;
    // The reference as it is at planning time. commit() uses it only when the source slot can no
    // longer be matched.
    if (x.state_ref) item.stored = x.state_ref->str();
    item.dry = x.dry;
    item.wet = x.wet;
    // 1 stands for Au and 0 for anything else; commit() writes them back as "au" and "vst3".
    item.format = x.format == types::PluginFormat::Au ? 1 : 0;
    item.source_slot = s.id;
    item.name = plugins::name_in(s);
    item.enabled = s.enabled;
    plan.items.push_back(std::move(item));
  }
  return plan;
}

/// The slot inserts that ran, nested batches included, in order.
void inserts_of(const qor_model::command::Command& c, std::vector<const qor_model::command::SlotInsert*>& out) {
  // Descends into batches depth first, so the inserts come out in the order of the intents and
  // commit() can pair them with the items by position.
  if (const auto* s = c.as<qor_model::command::SlotInsert>()) out.push_back(s);
  if (const auto* b = c.as<qor_model::command::Batch>())
    for (const auto& inner : b->intents) inserts_of(inner, out);
}

}  // namespace

// Answers nullopt for a slot that may be copied, else the word reported for the skipped one. Kind
// 1 is an instrument at the head of the chain and a sampler anywhere later.
std::optional<std::string_view> skipped_type(const types::Slot& s, std::size_t position) {
  switch (s.kind.index()) {
    case 0: return std::nullopt;
    case 1: return position == 0 ? "instrument" : "sampler";
    case 2: return "ducker";
    case 3: return "motion";
    default: break;
  }
  return "tracktion";
}

// The two levels of optional differ. An empty outer one means that the slot is gone or now holds
// another plugin or format, so the caller falls back on the planned reference. An empty inner one
// means that the slot is still there but has no stored state.
std::optional<std::optional<std::string>> source_ref_now(const control::Session& s, const Item& item) {
  if (!s.proj) return std::nullopt;
  const auto slot = s.proj->document.project->slot(item.source_slot);
  const auto* x = slot ? std::get_if<types::External>(&slot->kind) : nullptr;
  if (x == nullptr || x->identifier != item.identifier || (x->format == types::PluginFormat::Au ? 1 : 0) != item.format)
    return std::nullopt;
  // The conditional has type optional<string>, so a slot without a state returns a filled outer
  // optional around an empty one, not the plain nullopt returned above.
  return x->state_ref ? std::optional<std::string>(x->state_ref->str()) : std::nullopt;
}

// Chooses a state for each item, registers the fresh ones, then inserts all slots in one batch. It
// is handed the plan alone, so everything that may have changed since planning is looked up again
// here.
control::Result commit(control::Session& s, plugins::PluginDesk& d, control::Cx& cx, const Plan& plan,
                       request::Context& rq) {
  if (!s.proj) return std::unexpected(control::no_project());
  const std::string dest_text = plan.dest.str();
  if (auto ok = check_dest(*s.proj->document.project, plan.dest, dest_text); !ok) return std::unexpected(ok.error());
  // Read before the batch runs: with 3 slots on the destination, the copies are sent for positions
  // 3, 4, 5 and so on.
  const std::size_t base = s.proj->document.project->track(plan.dest)->chain.size();
  if (plan.items.empty()) {
    Array skipped(plan.skipped.begin(), plan.skipped.end());
    Array missing;
    for (const auto& m : plan.missing) missing.push_back(Value(m));
    return empty(std::move(missing), std::move(skipped));
  }
  // One entry per item at the same index: the reference to insert and the word that tells the
  // caller where it came from.
  struct Use {
    std::optional<std::string> ref;
    std::string_view state;
  };
  std::vector<Use> uses;
  std::map<std::string, const Captured*> fresh;
  std::uint64_t total = 0;
  for (const auto& item : plan.items) {
    const auto* got = std::get_if<Captured>(&item.read);
    const std::uint64_t size = got && got->bytes ? got->bytes->size() : 0;
    // A fresh state is used only if it is not empty and fits what is left of the budget. With a
    // budget of 100 and 60 taken, a state of 50 falls back to the stored one, but a later one of
    // 30 still fits.
    if (size >= 1 && size <= d.fx_copies.budget && total + size <= d.fx_copies.budget) {
      const std::string name = fmt::format("plugin-state/{}.bin", got->sha);
      if (types::BlobRef::parse(name, "plugin-state")) {
        // Items with the same bytes hash share one name, which is added to the total once.
        if (fresh.emplace(name, got).second) total += size;
        uses.push_back(Use{name, "live"});
        continue;
      }
    }
    // The reference the source slot has now wins over the planned one, even when it is empty.
    const auto now = source_ref_now(s, item);
    std::optional<std::string> ref = now ? *now : item.stored;
    uses.push_back(Use{ref, ref ? "stored" : "none"});
  }
  std::vector<std::string> added;
  for (const auto& [name, got] : fresh) {
    // Only names that were new are noted, so that a failed batch takes back exactly these and
    // leaves names the project already knew.
    if (!s.proj->known_blobs.contains(name)) {
      s.proj->known_blobs.insert(name);
      added.push_back(name);
    }
    d.host_hooks.put(got->sha);
    if (const auto ref = types::BlobRef::parse(name, "plugin-state")) d.live_process.seed(*ref, got->bytes);
    const auto& b = *got->bytes;
    rq.state_blobs.emplace_back(name,
                                std::make_shared<const std::string>(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  Array intents;
  for (std::size_t k = 0; k < plan.items.size(); ++k) {
    const auto& item = plan.items[k];
    Object slot{{"type", Value("external")},
                {"enabled", Value(item.enabled)},
                {"format", Value(item.format == 1 ? "au" : "vst3")},
                {"identifier", Value(item.identifier)},
                {"stateRef", uses[k].ref ? Value(*uses[k].ref) : Value()}};
    // Dry and wet are sent only when they differ from 0 and 1.
    if (item.dry != 0) slot.insert_or_assign("dry", Value(static_cast<double>(item.dry)));
    if (item.wet != 1) slot.insert_or_assign("wet", Value(static_cast<double>(item.wet)));
    intents.push_back(
        qor_model::create::member("slot.insert", Value(Object{{"owner", Value(dest_text)},
                                                              {"index", Value(static_cast<std::uint64_t>(base + k))},
                                                              {"slot", Value(std::move(slot))}})));
  }
  const std::uint64_t before = s.proj->document.seq;
  auto ran = facade::run(s, cx, rq, "intent.batch", Value(Object{{"intents", Value(std::move(intents))}}));
  // Cleared before the result is looked at, so the states do not stay on the caller's request
  // after success or failure.
  rq.state_blobs.clear();
  if (!ran) {
    if (s.proj)
      for (const auto& name : added) s.proj->known_blobs.erase(name);
    return std::unexpected(ran.error());
  }
  std::vector<const qor_model::command::SlotInsert*> inserts;
  for (const auto& c : *ran) inserts_of(c, inserts);
  Array copied;
  // Bounded by both lists, so an item without a matching insert is left out of the answer instead
  // of reading past the end.
  for (std::size_t k = 0; k < plan.items.size() && k < inserts.size(); ++k) {
    const auto& item = plan.items[k];
    copied.push_back(Value(Object{{"sourceSlotId", Value(item.source_slot.str())},
                                  {"slotId", Value(inserts[k]->slot->id.str())},
                                  {"index", Value(inserts[k]->index)},
                                  {"name", Value(item.name)},
                                  {"enabled", Value(item.enabled)},
                                  {"state", Value(uses[k].state)}}));
  }
  Array missing;
  for (const auto& m : plan.missing) missing.push_back(Value(m));
  Object out{{"copied", Value(std::move(copied))},
             {"missing", Value(std::move(missing))},
             {"skipped", Value(Array(plan.skipped.begin(), plan.skipped.end()))},
             {"success", Value(true)}};
  // The sequence number is reported only if the batch moved it forward.
  if (s.proj && s.proj->document.seq > before) out.insert_or_assign("seq", Value(s.proj->document.seq));
  return Value(std::move(out));
}

// Commits at once when no item waits for a state. Otherwise the plan becomes a job, and the reply
// moves into it to be answered later.
control::Result request(control::Session& s, plugins::PluginDesk& d, control::Cx& cx, control::Call& c) {
  auto dest = id_param(c.params, "trackId");
  if (!dest) return std::unexpected(dest.error());
  auto source = id_param(c.params, "sourceTrackId");
  if (!source) return std::unexpected(source.error());
  if (!s.proj) return std::unexpected(control::no_project());
  const auto& p = *s.proj->document.project;
  if (!dest->id) return std::unexpected(not_found(dest->text));
  if (auto ok = check_dest(p, *dest->id, dest->text); !ok) return std::unexpected(ok.error());
  if (source->text == dest->text)
    return std::unexpected(RpcError::typed("SAME_TRACK", "A track's effects cannot be copied onto the track itself",
                                           Value(Object{{"trackId", Value(dest->text)}})));
  const auto from = source->id ? p.track(*source->id) : nullptr;
  // A source that is unknown or no valid id is not an error but a success with nothing copied,
  // unlike the destination.
  if (!from) return empty({}, {});
  Plan plan = plan_of(*from, *dest->id);
  // An in-memory song has no package to hold a fresh state: its stored ones are copied.
  std::vector<Decision> wants(plan.items.size());
  if (s.proj->path)
    for (std::size_t i = 0; i < plan.items.size(); ++i)
      wants[i] = want(d, plan.items[i].source_slot, plan.items[i].stored);
  const bool reads = std::any_of(wants.begin(), wants.end(),
                                 [](const Decision& d) { return d.want == Want::Now || d.want == Want::Owed; });
  // Tested before any read is sent, so a refused request leaves no reads under way.
  if (reads && d.fx_copies.jobs.size() >= d.fx_copies.max_jobs)
    return std::unexpected(control::engine_busy("Too many effect copies are waiting for their plugin states; retry"));
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    if (wants[i].want == Want::Now) send_read(d, plan.items[i], wants[i].key, wants[i].slot);
    else if (wants[i].want == Want::Owed) plan.items[i].owed = true;
  }
  if (std::none_of(plan.items.begin(), plan.items.end(), [](const Item& i) { return i.pending(); }))
    return commit(s, d, cx, plan, c.rq);
  Job job;
  job.deadline = s.now() + d.fx_copies.wait;
  if (c.reply) {
    job.reply = std::make_unique<qor_wire::service::Reply>(std::move(*c.reply));
    // Moving out of the optional leaves it filled, so it is reset to show that this call no longer
    // holds a reply.
    c.reply.reset();
  }
  job.plan = std::move(plan);
  job.rq = c.rq.carried();
  job.epoch = s.proj->epoch;
  d.fx_copies.jobs.push_back(std::move(job));
  // The tracks are held from now on, not from the next tick.
  release(s, d, cx);
  return Value();
}

}  // namespace qor_engine_core::copy_fx
