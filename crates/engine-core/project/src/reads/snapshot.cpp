// "project.snapshot": the open project as a whole; "project.clips": the
// notes of its clips, rendered off the control thread.
#include "qor_engine_core/project/reads.hpp"
#include "qor_json/write.hpp"
#include "qor_model/document/clip.hpp"

namespace qor_engine_core::project {

using control::Call;
using control::Proj;
using control::Result;
using control::Session;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;

namespace {

using qor_json::Object;

// The name comes from the "name" entry of the first part of the arrangement's document; with no
// document, no such entry or a value that is not a string, it stays empty instead of failing the
// snapshot.
Value arrangement_json(const arrangements::Arr& a) {
  std::string name;
  if (a.doc && a.doc->first)
    if (const Value* n = a.doc->first->find("name"))
      if (auto s = n->get_string()) name = std::string(*s);
  // A missing origin or head sequence is written as 0, so a reader cannot tell it from a real 0; a
  // missing read-only reason is written as null.
  return Value(Object{{"addedSeq", Value(a.origin_seq.value_or(0))},
                      {"headSeq", Value(a.head.value_or(0))},
                      {"id", Value(a.id)},
                      {"name", Value(name)},
                      {"readOnly", a.read_only ? Value(*a.read_only) : Value()}});
}

}  // namespace

// Gathers the small state on the control thread into one object and leaves the project model to a
// deferred job, which adds it under "project" and writes the text. With no project open it returns
// the error of `control::proj`.
Result project_snapshot(Session& e, ProjectDesk&, Cx& cx, Call& c) {
  auto got = control::proj(e);
  if (!got) return std::unexpected(got.error());
  const Proj& p = **got;
  const auto& h = p.document.history;
  Object stale;
  for (const auto& [k, v] : p.stale_state) stale.insert_or_assign(k, Value(v));
  qor_json::Array arrs;
  for (const auto& [id, a] : p.arrangements) arrs.push_back(arrangement_json(a));
  const auto why = p.read_only();
  Object o{
      {"arrangements", Value(std::move(arrs))},
      {"committed",
       Value(Object{{"generation", Value(p.committed_generation)}, {"lastSeq", Value(p.committed_last_seq)}})},
      {"identity", writer::identity_json(p.identity)},
      {"mode", Value(p.mode.word())},
      {"openEpoch", Value(p.epoch)},
      {"readOnly", why ? Value(*why) : Value()},
      {"schedule", e.schedule()},
      {"seq", Value(p.document.seq)},
      {"session", p.session.snapshot_value()},
      {"stale", Value(std::move(stale))},
      {"undo", Value(Object{{"depth", Value(static_cast<std::uint64_t>(h.undo().size()))},
                            {"redoDepth", Value(static_cast<std::uint64_t>(h.redo().size()))},
                            {"stackSeq", Value(h.stack_seq())}})},
  };
  // The "refused" key is present only when a refusal is recorded, unlike "readOnly", which is
  // there as null when the project is writable.
  if (p.refused)
    o.insert_or_assign("refused", Value(Object{{"code", Value(p.refused->refused.code)},
                                               {"generation", Value(p.refused->generation)},
                                               {"path", Value(p.refused->refused.path)},
                                               {"why", Value(p.refused->refused.message)}}));
  // The project model, the costly part, is rendered later from the shared,
  // immutable project as it is now.
  const auto counts = p.document.project->counts();
  // A size estimate for the answer's text, not a limit: 10 tracks and 2 buses give 4096 + 6000 +
  // 800 = 10896.
  const std::size_t hint = 4096 + 600 * counts.tracks + 400 * counts.buses;
  // Without a reply to answer there is nobody to render for, so the job is not queued.
  if (!c.reply) return Value();
  cx.answer_deferred(
      std::move(*std::exchange(c.reply, std::nullopt)),
      [o = std::move(o), project = p.document.project]() mutable -> qor_wire::server::ResultText {
        // The job owns `o` and is mutable so that it can add this last key and then move the whole
        // object into the text.
        o.insert_or_assign("project", project->to_value());
        return qor_json::compact(Value(std::move(o)));
      },
      hint);
  return Value();
}

// Chooses the clips on the control thread, where a bad id can still be refused, and renders them
// in a deferred job. A missing or null "clipIds" means every clip of the project; an empty array
// gives an empty list.
Result project_clips(Session& e, ProjectDesk&, Cx& cx, Call& c) {
  auto got = control::proj(e);
  if (!got) return std::unexpected(got.error());
  const auto& project = *(*got)->document.project;
  std::vector<std::shared_ptr<const qor_model::types::Clip>> clips;
  const Value* ids = c.params.find("clipIds");
  if (ids == nullptr || ids->is_null()) {
    clips = project.clips();
  } else if (const auto* list = ids->get_array()) {
    for (const auto& v : *list) {
      auto s = v.get_string();
      auto id = s ? qor_model::uuid::Uuid::parse(*s) : std::nullopt;
      // One bad or unknown id refuses the whole request; no partial list is sent.
      if (!id) return std::unexpected(RpcError::invalid_params("clipIds: uuids"));
      auto clip = project.clip(*id);
      if (!clip) return std::unexpected(control::model_rpc(qor_model::error::ModelError::not_found("clip", *id)));
      // Clips keep the order of the request, and an id given twice is rendered twice.
      clips.push_back(std::move(clip));
    }
  } else {
    return std::unexpected(RpcError::invalid_params("clipIds: an array"));
  }
  std::size_t hint = 64;
  // Two clips of sizes 10 and 5 give 64 + (64 + 480) + (64 + 240) = 912.
  for (const auto& clip : clips) hint += 64 + 48 * clip->size();
  if (!c.reply) return Value();
  // The clips are immutable and shared: the job reads them as they were now.
  cx.answer_deferred(
      std::move(*std::exchange(c.reply, std::nullopt)),
      [clips = std::move(clips)]() -> qor_wire::server::ResultText {
        qor_json::Array out;
        out.reserve(clips.size());
        for (const auto& clip : clips) out.push_back(clip->to_value());
        return qor_json::compact(Value(qor_json::Object{{"clips", Value(std::move(out))}}));
      },
      hint);
  return Value();
}

}  // namespace qor_engine_core::project
