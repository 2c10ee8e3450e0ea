// Freezing and unfreezing a track: the checks, the one batch each builds,
// their answers, and the slots a thawed copy keeps off.
#include "qor_engine_core/import/freeze.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_engine_core/session/ids.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::freeze {

namespace {

using qor_json::Array;
using qor_json::Object;
using qor_model::error::ModelError;
using qor_model::types::Track;

using facade::internal;

/// The strings of an array, or nothing when it holds anything else.
std::optional<std::vector<std::string_view>> strings_of(const Value* v) {
  // An empty array gives an empty list, which differs from nothing. The views point into the given
  // value, which must outlive them.
  const Array* a = v ? v->get_array() : nullptr;
  if (a == nullptr) return std::nullopt;
  std::vector<std::string_view> out;
  for (const auto& m : *a) {
    auto s = m.get_string();
    // A single entry that is not a string voids the whole list; there is no partial result.
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

// Compares parsed ids and not text. An entry that is no uuid parses to nothing and matches no
// slot.
bool names(const std::vector<std::string_view>& list, const Uuid& id) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view s) { return Uuid::parse(s) == id; });
}

// Searches depth first for the first inserted clip and goes into nested batches, because an insert
// may sit inside the batch that was submitted.
void find_inserted(const std::vector<qor_model::command::Command>& ran, std::string& out) {
  for (const auto& c : ran) {
    // A filled result means the clip was found, perhaps in a nested batch just searched, so later
    // inserts cannot overwrite it.
    if (!out.empty()) return;
    if (const auto* ins = c.as<qor_model::command::AudioClipInsert>()) out = ins->clip->id.str();
    else if (const auto* b = c.as<qor_model::command::Batch>()) find_inserted(b->intents, out);
  }
}

}  // namespace

// ------------------------------------------------------ building blocks ----

Value meta_params(const Uuid& track, const Value* set, const Value* remove) {
  // Both keys are written even if the caller gave only one: a missing "remove" becomes an empty
  // array and a missing "set" an empty object.
  return Value(Object{{"remove", remove ? *remove : Value(Array{})},
                      {"set", set ? *set : Value::object()},
                      {"target", Value(Object{{"id", Value(track.str())}, {"kind", Value("track")}})}});
}

// An absent or null "meta" gives an empty optional, so the batch carries no patch. A patch is
// returned as bare parameters, which the callers wrap as a batch member.
std::expected<std::optional<Value>, RpcError> meta_of(const Uuid& track, const Value& params) {
  const Value* meta = params.find("meta");
  if (meta == nullptr || meta->is_null()) return std::nullopt;
  const Object* o = meta->get_object();
  if (o == nullptr) return std::unexpected(control::model_rpc(ModelError::params("/meta", "expected an object")));
  for (const auto& m : *o)
    if (m.key != "set" && m.key != "remove")
      return std::unexpected(control::model_rpc(ModelError::params("/meta", "only set and remove")));
  Value patch = meta_params(track, meta->find("set"), meta->find("remove"));
  // A trial of the command the batch will carry: its refusal is the request's.
  ids::EntropyIds ids;
  // Only success or failure counts here: the command built and the ids drawn for it are dropped. A
  // bad patch is thus refused before any batch is put together.
  if (auto trial = qor_model::create::create("meta.patch", patch, ids); !trial)
    return std::unexpected(control::model_rpc(trial.error()));
  return patch;
}

Value set_dormant(const Uuid& track, bool dormant) {
  return qor_model::create::member("track.setDormant",
                                   Value(Object{{"dormant", Value(dormant)}, {"trackId", Value(track.str())}}));
}

Value set_enabled(const Uuid& slot, bool enabled) {
  return qor_model::create::member("slot.setEnabled",
                                   Value(Object{{"enabled", Value(enabled)}, {"slotId", Value(slot.str())}}));
}

// Last clip first, so positions of clips still to go do not shift. The callers also take the
// number of removals as the "deleted" count of their answers.
std::vector<Value> removals(const Track& track) {
  std::vector<Value> out;
  for (auto it = track.audio_clips.rbegin(); it != track.audio_clips.rend(); ++it)
    out.push_back(qor_model::create::member("audioClip.remove", Value(Object{{"clipId", Value((*it)->id.str())}})));
  return out;
}

// Gives an empty string when the commands contain no insert.
std::string inserted(const std::vector<qor_model::command::Command>& ran) {
  std::string out;
  find_inserted(ran, out);
  return out;
}

// Sends the members as one "intent.batch", in the order they were added.
std::expected<std::vector<qor_model::command::Command>, RpcError> submit(control::Session& e, qor_wire::service::Cx& cx,
                                                                         request::Context& rq,
                                                                         std::vector<Value> members) {
  // The members are moved out, so anything a caller needs from them, such as the number of
  // removals, has to be taken beforehand.
  Array list(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
  return facade::run(e, cx, rq, "intent.batch", Value(Object{{"intents", Value(std::move(list))}}));
}

// ------------------------------------------------------------- freeze ----

std::expected<FreezeRequest, RpcError> freeze_request(const control::Session& e, const Value& params) {
  // Without a project a null pointer is passed on, and the request ends in the "Track not found"
  // refusal once its other fields are in order.
  const auto* project = e.proj ? e.proj->document.project.get() : nullptr;
  auto add = aclip::add_clip_request(project, params);
  if (!add) return std::unexpected(add.error());
  // Needs the track id that the clip request has just resolved, so it comes second; clip errors
  // therefore win over meta errors.
  auto meta = meta_of(add->track, params);
  if (!meta) return std::unexpected(meta.error());
  return FreezeRequest{std::move(*add), std::move(*meta)};
}

// Second half of a freeze, run once the rendered file is stored. Clips and slots are read from the
// track as it is now, not as it was at the request, and everything is submitted as one batch.
Result swap_on_receipt(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq, const FreezeRequest& req,
                       const aclip::Outcome& out) {
  if (!e.proj) return std::unexpected(control::no_project());
  const auto track = e.proj->document.project->track(req.add.track);
  if (!track) return std::unexpected(internal(fmt::format("Track not found: {}", req.add.track.str())));
  std::vector<Value> members = removals(*track);
  // Taken while the list holds nothing but removals.
  const std::size_t deleted = members.size();
  // Every clip goes first, so the frozen clip is the track's only one.
  auto insert = aclip::insert_params(req.add, out, 0);
  // Nothing has been submitted yet, so a refusal here leaves the track unchanged.
  if (!insert) return std::unexpected(insert.error());
  members.push_back(qor_model::create::member("audioClip.insert", std::move(*insert)));
  Array disabled;
  // Slots that are already off get no member and are not reported. With A on, B off and C on, A
  // and C are switched off, "disabled" lists those two and "toggled" is 3.
  for (const auto& slot : track->chain)
    if (slot->enabled) {
      members.push_back(set_enabled(slot->id, false));
      disabled.push_back(Value(slot->id.str()));
    }
  if (!track->dormant) members.push_back(set_dormant(track->id, true));
  if (req.meta) members.push_back(qor_model::create::member("meta.patch", *req.meta));
  auto ran = submit(e, cx, rq, std::move(members));
  if (!ran) return std::unexpected(ran.error());
  // "toggled" is the length of the chain, not the number of slots changed. "disabled" means the
  // slots this freeze switched off, whereas the snapshot list of that name read by restore_on
  // holds the slots to keep off.
  return Value(Object{{"clipId", Value(inserted(*ran))},
                      {"deleted", Value(deleted)},
                      {"disabled", Value(std::move(disabled))},
                      {"sourceOffsetSamples", Value(req.add.offset)},
                      {"success", Value(true)},
                      {"toggled", Value(track->chain.size())}});
}

// ----------------------------------------------------------- unfreeze ----

Result unfreeze_swap(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq, const Value& params) {
  // All arguments are checked against the track before the batch is built, so a refused request
  // changes nothing.
  auto text = facade::p_str(params, "trackId", "");
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(internal("trackId is required"));
  if (!e.proj) return std::unexpected(control::no_project());
  const auto id = Uuid::parse(*text);
  const auto track = id ? e.proj->document.project->track(*id) : nullptr;
  if (!track) return std::unexpected(internal(fmt::format("Track not found: {}", *text)));
  std::vector<Uuid> keep;
  // Absent or null leaves the list empty, and then every slot of the chain ends up on.
  if (const Value* k = params.find("keepDisabled"); k && !k->is_null()) {
    const Array* list = k->get_array();
    if (list == nullptr) return std::unexpected(control::model_rpc(ModelError::params("/keepDisabled", "expected an array")));
    // An entry must be the id of a slot in this very chain; the first that is not refuses the
    // request, and the error path names its position. A repeated id does no harm, as the list is
    // only searched.
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto s = (*list)[i].get_string();
      const auto slot = s ? Uuid::parse(*s) : std::nullopt;
      const bool ours = slot && std::any_of(track->chain.begin(), track->chain.end(), [&](const auto& c) { return c->id == *slot; });
      if (!ours)
        return std::unexpected(control::model_rpc(
            ModelError::params(fmt::format("/keepDisabled/{}", i), "not a pluginId of the track's chain")));
      keep.push_back(*slot);
    }
  }
  auto meta = meta_of(*id, params);
  if (!meta) return std::unexpected(meta.error());
  // Takes every clip off the track, not just the frozen one.
  std::vector<Value> members = removals(*track);
  const std::size_t deleted = members.size();
  // Brings each slot to its final state and adds a member only where that differs. With A and B
  // off, C on, and B and C to be kept off, A is switched on, C is switched off and B needs
  // nothing.
  for (const auto& slot : track->chain) {
    const bool kept = std::find(keep.begin(), keep.end(), slot->id) != keep.end();
    if (kept && slot->enabled) members.push_back(set_enabled(slot->id, false));
    else if (!kept && !slot->enabled) members.push_back(set_enabled(slot->id, true));
  }
  if (track->dormant) members.push_back(set_dormant(track->id, false));
  if (*meta) members.push_back(qor_model::create::member("meta.patch", std::move(**meta)));
  // A track that is already in the wanted state gets a success answer without an edit.
  if (!members.empty())
    if (auto ran = submit(e, cx, rq, std::move(members)); !ran) return std::unexpected(ran.error());
  // "deferredUntilStop" and "materializing" are fixed values here; only the two counts depend on
  // the track.
  return Value(Object{{"deferredUntilStop", Value(false)},
                      {"deleted", Value(deleted)},
                      {"materializing", Value(0)},
                      {"success", Value(true)},
                      {"toggled", Value(track->chain.size())}});
}

// --------------------------------------------------------------- thaw ----

std::optional<std::vector<Uuid>> restore_on(const Track& track) {
  // Nothing is returned when the freeze record is missing or incomplete, while an empty list means
  // a valid record with no slot to keep off. Callers must tell the two apart.
  const Value* freeze = track.meta.get("app.freeze");
  if (freeze == nullptr || !freeze->is_object()) return std::nullopt;
  // These entries only have to be present as strings; their contents are not looked at.
  for (std::string_view key : {"freezeHash", "wavSha", "frozenAt"}) {
    const Value* v = freeze->find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
  }
  const Value* gain = freeze->find("clipGainDb");
  const auto n = gain ? gain->get_number() : std::nullopt;
  // The gain serves as a validity check alone: it must be a finite number, but it is not returned.
  if (!n || !std::isfinite(n->to_double())) return std::nullopt;
  const Value* snapshot = freeze->find("snapshot");
  if (snapshot == nullptr || !snapshot->is_object()) return std::nullopt;
  std::vector<Uuid> out;
  // This list takes precedence over the older one. Going through the chain gives the result in
  // chain order and drops listed ids that are no longer in it.
  if (auto off = strings_of(snapshot->find("disabled"))) {
    for (const auto& slot : track.chain)
      if (names(*off, slot->id)) out.push_back(slot->id);
    return out;
  }
  // The older form lists the slots the freeze switched off: the others were
  // off already.
  if (auto bypassed = strings_of(snapshot->find("bypassed"))) {
    // The inverse selection: for a chain A, B, C with A and C listed, only B is returned. A slot
    // added after the freeze is not listed either, so it counts as off.
    for (const auto& slot : track.chain)
      if (!names(*bypassed, slot->id)) out.push_back(slot->id);
    return out;
  }
  // The snapshot has neither list in usable form, so the record counts as incomplete.
  return std::nullopt;
}

}  // namespace qor_engine_core::freeze
