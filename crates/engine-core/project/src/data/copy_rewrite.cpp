// Copies of tracks and scenes whose entity data names the ids they copy: the
// writer first stores the values again with the old ids replaced by the new
// ones, and only then is the copy applied, pointing at the new values. Also
// the check of the entity data an inserted track or scene brings along.
#include <fmt/core.h>

#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/edit.hpp"

namespace qor_engine_core::control::stored {

namespace {

using qor_json::Array;
using qor_json::Object;
using qor_model::uuid::Uuid;

/// The copy's source entities: the track, or the scene and its tracks.
std::vector<const qor_model::entity_data::EntityData*> source_data(const qor_model::types::Project& doc, bool track,
                                                                   const Value& params, std::set<Uuid>& ids) {
  // Fills `ids` with the copied entities' own ids as it collects their data. A missing or
  // non-string parameter, or a source the document does not hold, gives an empty list, so
  // copy_needs_rewrite then says no.
  std::vector<const qor_model::entity_data::EntityData*> out;
  const Value* v = params.find(track ? "sourceTrackId" : "sourceSceneId");
  if (v == nullptr || !v->is_string()) return out;
  if (track) {
    const auto id = facade::track_of(doc, v->as_string());
    const auto t = id ? doc.track(*id) : nullptr;
    if (!t) return out;
    ids.insert(t->id);
    out.push_back(&t->data);
    return out;
  }
  const auto id = facade::scene_of(doc, v->as_string());
  const auto s = id ? doc.scene(*id) : nullptr;
  if (!s) return out;
  ids.insert(s->id);
  out.push_back(&s->data);
  // The ids of the scene's tracks join the same set, so a value in one track that names a sibling
  // track, or the scene itself, counts as naming a copied id.
  for (const auto& t : s->tracks) {
    ids.insert(t->id);
    out.push_back(&t->data);
  }
  return out;
}

// Asked again when the rewritten values come back, because the source may have been deleted
// meanwhile. A command other than "track.insert" is taken as a scene copy.
bool source_exists(const qor_model::types::Project& doc, const facade::Copy& copy) {
  if (copy.command == "track.insert") return facade::track_of(doc, copy.source_track).has_value();
  return facade::scene_of(doc, copy.source_scene).has_value();
}

/// The entity values of the copy's command: the track, or the scene (no
/// index) and its tracks.
std::vector<std::pair<std::optional<std::size_t>, Value*>> copied(facade::Copy& copy) {
  // The pointers lead into copy.params and last only while its members stay where they are. That
  // is why a pending place keeps an index and looks its entity up again through entity_at.
  std::vector<std::pair<std::optional<std::size_t>, Value*>> out;
  if (copy.command == "track.insert") {
    if (Value* t = copy.params.find("track")) out.emplace_back(std::nullopt, t);
    return out;
  }
  Value* scene = copy.params.find("scene");
  if (scene == nullptr) return out;
  out.emplace_back(std::nullopt, scene);
  if (Value* tracks = scene->find("tracks"); tracks && tracks->is_array())
    for (std::size_t i = 0; i < tracks->as_array().size(); ++i) out.emplace_back(i, &tracks->as_array()[i]);
  return out;
}

// An empty index compares equal to the first entry, the inserted track or the scene itself; index
// 2 finds the scene's third track.
Value* entity_at(facade::Copy& copy, const std::optional<std::size_t>& track) {
  for (auto& [index, v] : copied(copy))
    if (index == track) return v;
  return nullptr;
}

std::chrono::nanoseconds copy_timeout_of(const ProjectDesk& d) {
  return d.settings.copy_timeout.value_or(kCopyTimeout);
}

}  // namespace

// True when at least one value of the source names an id that the copy will replace. A copy whose
// values name none of them needs no trip to the writer.
bool copy_needs_rewrite(const Session& e, bool track, const Value& params) {
  if (!e.proj) return false;
  std::set<Uuid> ids;
  const auto maps = source_data(*e.proj->document.project, track, params, ids);
  return std::any_of(maps.begin(), maps.end(), [&](const auto* d) { return d->names_any(ids); });
}

// Plans the copy, asks the writer for the rewritten values and parks everything under a job
// ticket. The document is not touched here: copy_remapped applies the copy when the receipt
// arrives, or copy_tick gives it up.
Result copy_with_rewrite(Session& e, ProjectDesk& d, Cx&, Call& c, bool track) {
  if (auto ok = data_writable(e, d); !ok) return std::unexpected(ok.error());
  auto built = e.copies.build(track, c.params);
  if (!built) return std::unexpected(built.error());
  auto copy = std::make_shared<facade::Copy>(std::move(*built));
  std::map<std::string, std::string> back;
  // copy->ids maps old id to new. The built command carries the new ids, so the map is turned
  // round to find which source entity each copied one came from.
  for (const auto& [old, now] : copy->ids) back.insert_or_assign(now, old);
  PendingCopy pending;
  for (auto& [index, entity] : copied(*copy)) {
    const Value* data = entity->find("data");
    if (data == nullptr || !data->is_object()) continue;
    const Value* id = entity->find("id");
    std::optional<Uuid> source;
    if (id && id->is_string())
      if (auto b = back.find(std::string(id->as_string())); b != back.end()) source = Uuid::parse(b->second);
    for (const auto& m : data->as_object()) {
      const Value* ref = m.value.find("ref");
      const Value* names = m.value.find("ids");
      if (ref == nullptr || !ref->is_string() || names == nullptr || !names->is_array()) continue;
      // Values that name none of the copied ids are left out: the copy goes on pointing at the
      // same stored value as its source.
      const bool rewrite = std::any_of(names->as_array().begin(), names->as_array().end(), [&](const Value& n) {
        return n.is_string() && copy->ids.contains(std::string(n.as_string()));
      });
      if (!rewrite) continue;
      pending.places.push_back({index, m.key, std::string(ref->as_string())});
      // Remembers what the source held under this key at planning time. copy_remapped compares it
      // with the document, since an edit can land while the writer works.
      if (source) pending.held.push_back({*source, m.key, std::string(ref->as_string())});
    }
  }
  if (!e.proj) return std::unexpected(no_project());
  Proj& p = *e.proj;
  // A set, so a value shared by several places is rewritten and counted once: two tracks holding
  // the same 1000-byte value add 1000 bytes, not 2000.
  std::set<std::string> refs;
  for (const auto& place : pending.places) refs.insert(place.ref);
  std::uint64_t bytes = 0;
  for (const auto& r : refs) {
    auto it = p.data.sizes.find(r);
    // A value with no recorded size is charged kUnrecordedCopyBytes, so that it still weighs on
    // the limit.
    bytes += it == p.data.sizes.end() ? kUnrecordedCopyBytes : it->second;
  }
  const std::uint64_t limit = d.settings.copy_limit.value_or(kCopyLimit);
  if (bytes > limit)
    return std::unexpected(
        RpcError::typed("COPY_TOO_LARGE",
                        fmt::format("the copy would rewrite {} bytes of data (at most {}): nothing was copied", bytes,
                                    limit),
                        Value(Object{{"bytes", Value(bytes)}, {"limit", Value(limit)}, {"retryable", Value(false)}})));
  auto ids = std::make_shared<const std::map<std::string, std::string>>(copy->ids);
  writer::msg::RemapData m;
  for (const auto& r : refs) m.refs.emplace_back(r, ids);
  const std::uint64_t job = next_job(e);
  m.ticket = job;
  // Nothing is parked yet and the call still owns its reply, so a failed send is simply returned
  // as the error.
  if (auto s = writer_send(e, std::move(m)); !s) return std::unexpected(s.error());
  // Keeps the set's order, which is also the order of m.refs: copy_remapped matches results to old
  // references by position.
  pending.refs.assign(refs.begin(), refs.end());
  pending.copy = std::move(copy);
  pending.actor = c.rq.actor;
  pending.batch = std::exchange(c.rq.batch, std::nullopt);
  // The token marks the batch as in flight. Every way out of the pending copy has to land it
  // again: the receipt, the timeout in copy_tick and fail_all.
  if (pending.batch) pending.token = p.batches.fly(*pending.batch);
  pending.reply.emplace(take_reply(c));
  pending.started = std::chrono::steady_clock::now();
  d.data.jobs.emplace(job, std::move(pending));
  // The subscript alone creates an empty entry, which shows the collection that this job is
  // pending. take_job and copy_tick remove it.
  p.data.jobs[job];
  return Value();
}

void copy_remapped(Session& e, ProjectDesk& d, Cx& cx, writer::rc::DataRemapped& r) {
  // Empty when copy_tick has already timed the copy out or the project has closed; the late
  // receipt is then dropped. A job that is returned also means e.proj is set, which the lines
  // below rely on.
  auto job = take_job(e, d, r.ticket);
  if (!job || !std::holds_alternative<PendingCopy>(*job)) return;
  PendingCopy pc = std::move(std::get<PendingCopy>(*job));
  if (pc.batch) e.proj->batches.land(pc.batch->batch_id, pc.token);
  // The receipt can arrive after the deadline but before the next tick, so the same limit is
  // tested here. A wait of exactly the timeout counts as expired in both places.
  if (std::chrono::steady_clock::now() - pc.started >= copy_timeout_of(d))
    return cx.answer(std::move(*pc.reply), std::unexpected(data::copy_timeout(pc.started)));
  if (!r.result) return cx.answer(std::move(*pc.reply), std::unexpected(data::fail_rpc(r.result.error())));
  std::map<std::string, const writer::DataDone*> by_old;
  for (std::size_t i = 0; i < std::min(pc.refs.size(), r.result->size()); ++i) {
    // The new values are recorded even if the copy is refused further down, since the writer has
    // stored them. by_old points into r.result, which outlives this function.
    learn(e, (*r.result)[i]);
    by_old.insert_or_assign(pc.refs[i], &(*r.result)[i]);
  }
  const auto& doc = *e.proj->document.project;
  bool same = source_exists(doc, *pc.copy);
  for (const auto& h : pc.held) {
    if (!same) break;
    // Inside this loop `d` is the entity's data and hides the desk parameter. An entity that is
    // gone leaves it null, which counts as changed.
    const qor_model::entity_data::EntityData* d = nullptr;
    if (auto t = doc.track(h.id)) d = &t->data;
    else if (auto s = doc.scene(h.id)) d = &s->data;
    const auto* entry = d ? d->get(h.key) : nullptr;
    // If the key held value A when the copy was planned and holds B now, or nothing, the copy is
    // refused with SEQ_CONFLICT: it would otherwise bring in data its source no longer has.
    same = entry != nullptr && entry->ref.str() == h.ref;
  }
  if (!same)
    return cx.answer(std::move(*pc.reply),
                     std::unexpected(RpcError::typed("SEQ_CONFLICT",
                                                     "the copy's source changed while its data was rewritten; retry",
                                                     Value(Object{{"seq", Value(e.proj->document.seq)}}))));
  for (const auto& place : pc.places) {
    auto done = by_old.find(place.ref);
    Value* entity = entity_at(*pc.copy, place.track);
    if (done == by_old.end() || entity == nullptr || !entity->is_object()) continue;
    Value* data = entity->find("data");
    if (data == nullptr || !data->is_object()) continue;
    Value* member = data->find(place.key);
    if (member == nullptr || !member->is_object()) continue;
    Array blobs, ids;
    for (const auto& b : done->second->blobs) blobs.emplace_back(b);
    for (const auto& id : done->second->ids) ids.emplace_back(id.str());
    // The three members describe one value and change together: blobs and ids must be those of the
    // value that the new ref names.
    auto& o = member->as_object();
    o.insert_or_assign("ref", Value(done->second->path));
    o.insert_or_assign("blobs", Value(std::move(blobs)));
    o.insert_or_assign("ids", Value(std::move(ids)));
  }
  request::Context rq;
  rq.actor = pc.actor;
  rq.batch = pc.batch;
  Result answer = e.copies.run(cx, rq, std::move(*pc.copy));
  // A successful answer is kept under the batch id, while a refused copy leaves no record. The
  // project is tested again because running the copy goes through code outside this function.
  if (pc.batch && answer && e.proj)
    e.proj->batches.record(*pc.batch, false, e.proj->document.seq, *answer, Clock::now());
  cx.answer(std::move(*pc.reply), std::move(answer));
  // A pending copy counts as a write, so a document switch may have been waiting for this one.
  switch_drained(e, d, cx);
}

void copy_tick(Session& e, ProjectDesk& d, Cx& cx) {
  const auto now = std::chrono::steady_clock::now();
  // The iterator moves on in just one of two ways: by increment for a job that stays, or through
  // erase for an expired one. The erase comes last because the lines before it still use the
  // entry.
  for (auto it = d.data.jobs.begin(); it != d.data.jobs.end();) {
    auto* pc = std::get_if<PendingCopy>(&it->second);
    if (!pc || now - pc->started < copy_timeout_of(d)) {
      ++it;
      continue;
    }
    if (pc->batch && e.proj) e.proj->batches.land(pc->batch->batch_id, pc->token);
    cx.answer(std::move(*pc->reply), std::unexpected(data::copy_timeout(pc->started)));
    if (e.proj) e.proj->data.jobs.erase(it->first);
    it = d.data.jobs.erase(it);
  }
}

// Returns the first mismatch found, or nothing when the command may go on. Commands other than the
// two inserts and a batch pass unchecked.
std::optional<RpcError> check_native_data(const Session& e, const qor_model::command::Command& c) {
  if (!e.proj) return std::nullopt;
  auto check = [&](const qor_model::entity_data::EntityData& d) -> std::optional<RpcError> {
    for (const auto& [key, entry] : d.map()) {
      const std::string ref = entry.ref.str();
      const std::string pointer = fmt::format("/data/{}", key);
      if (!confirmed_lately(e, ref))
        return RpcError::typed("BLOB_MISSING",
                               fmt::format("{} is not a value this core put lately: data.put it first", ref),
                               Value(Object{{"pointer", Value(pointer)}, {"ref", Value(ref)}}));
      // confirmed_lately has just found this ref in the same map, so at() cannot throw.
      const auto& known = e.proj->data.known.at(ref);
      std::vector<std::string> blobs;
      if (entry.blobs)
        for (const auto& b : *entry.blobs) blobs.push_back(b.str());
      const std::vector<Uuid> ids = entry.ids ? *entry.ids : std::vector<Uuid>{};
      // The comparison is by order as well as content: a value known with blobs [x, y] does not
      // match [y, x]. A missing list reads as empty and matches only a value that has none.
      if (blobs != known.refs || ids != known.ids)
        return data::params(pointer, "blobs and ids are not the value's (data.put's reply)");
    }
    return std::nullopt;
  };
  if (const auto* t = c.as<qor_model::command::TrackInsert>()) return t->track ? check(t->track->data) : std::nullopt;
  if (const auto* s = c.as<qor_model::command::SceneInsert>()) {
    if (!s->scene) return std::nullopt;
    if (auto bad = check(s->scene->data)) return bad;
    for (const auto& t : s->scene->tracks)
      if (auto bad = check(t->data)) return bad;
    return std::nullopt;
  }
  // Batches are searched recursively, so an insert nested inside another batch is checked too.
  if (const auto* b = c.as<qor_model::command::Batch>())
    for (const auto& m : b->intents)
      if (auto bad = check_native_data(e, m)) return bad;
  return std::nullopt;
}

}  // namespace qor_engine_core::control::stored
