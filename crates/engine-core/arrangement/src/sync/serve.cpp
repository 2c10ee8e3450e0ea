// "arrangement.syncPending" and "arrangement.syncAck": the local batches
// logged after a cursor, and the record of how far the other side took them.
#include <fmt/core.h>

#include "qor_engine_core/arrangement/arrangement.hpp"
#include "qor_engine_core/arrangement/worker.hpp"
#include "qor_ffi/console.hpp"
#include "qor_json/write.hpp"
#include "qor_package/error.hpp"

namespace qor_engine_core::arrangement {

using namespace control;

namespace {

namespace hist = qor_contract::history;
namespace aw = arr_worker;
using qor_json::Object;

// The link fields kept per arrangement. ack uses the list twice, to check the values and to store
// them, so a name added here gets both.
constexpr std::string_view kLinks[] = {"remoteArrangementId", "bundleId", "masterDraftId", "contractVersion", "state"};

// Treats an absent field and an explicit null alike.
bool unset(const Value* v) { return !v || v->is_null(); }

std::expected<std::string, RpcError> arrangement_id(const Value& params) {
  const Value* v = params.find("arrangementId");
  if (!v || !v->is_string() || v->as_string().empty())
    return std::unexpected(aw::invalid_params("/arrangementId", "a non-empty string is required"));
  return std::string(v->as_string());
}

/// Absent keeps, null removes, a string sets.
void apply_link(Object& into, std::string_view key, const Value* v) {
  if (!v) return;
  if (v->is_null()) into.erase(key);
  else into.insert_or_assign(key, *v);
}

// Answers with the batches after a cursor. The head of the reply is written here, while the
// batches are only gathered, and their text is produced later by the deferred function.
Result pending(Session& e, Cx& cx, Call& c) {
  if (!e.proj) return std::unexpected(no_project());
  Proj& p = *e.proj;
  auto id = arrangement_id(c.params);
  if (!id) return std::unexpected(id.error());
  std::optional<std::uint64_t> given;
  if (const Value* cv = c.params.find("cursor"); !unset(cv)) {
    given = cv->get_u64();
    if (!given) return std::unexpected(aw::invalid_params("/cursor", "a non-negative integer is required"));
  }
  auto it = p.arrangements.find(*id);
  if (it == p.arrangements.end())
    return std::unexpected(model_rpc(qor_model::error::ModelError::not_found_arrangement(*id)));
  const auto& a = it->second;
  const sync::Row* row = nullptr;
  if (auto r = p.sync.rows.find(*id); r != p.sync.rows.end()) row = &r->second;
  // The client's cursor wins, then the one last acknowledged, then 0, which asks for everything.
  const std::uint64_t cursor = given ? *given : row ? row->cursor : 0;
  const std::uint64_t head = a.head.value_or(0);
  std::vector<hist::EntryRef> batches;
  bool complete = true;
  if (in_step(a)) {
    const auto& log = a.live->history->log();
    // The oldest sequence number still in the log; for an empty log, the next one to be given out.
    const std::uint64_t first_held = log.rows.size() ? log.rows.at(0)->entry->seq : a.live->history->next_seq();
    for (std::size_t i = 0; i < log.rows.size(); ++i) {
      const auto& entry = log.rows.at(i)->entry;
      // Remote batches came from the other side, so they are not offered back to it.
      if (entry->seq > cursor && entry->source != hist::Source::Remote) batches.push_back(entry);
    }
    // False when entries after the cursor are no longer held, or the cursor lies past the head. If
    // the oldest held entry is 5, cursor 4 is complete (5 >= 5), but cursor 3 is not, because
    // entry 4 is gone.
    complete = cursor + 1 >= first_held && head >= cursor;
  } else if (head != 0 || a.read_only) {
    return std::unexpected(read_only(fmt::format("the arrangement {}: {}", qor_package::error::quoted(*id),
                                                 a.read_only ? *a.read_only : std::string("its log was not read"))));
  }
  std::string prefix = "{\"arrangementId\":" + qor_json::compact(Value(*id));
  // The two cursors may differ: the first is the one this answer starts from, the second the one
  // on record.
  prefix += fmt::format(",\"cursor\":{},\"ackedCursor\":{}", cursor, row ? row->cursor : 0);
  prefix += ",\"syncedDraftId\":" +
            (row && row->synced_draft_id ? qor_json::compact(Value(*row->synced_draft_id)) : std::string("null"));
  prefix += ",\"link\":" + qor_json::compact(sync::link(row));
  prefix += ",\"projectEtag\":" + qor_json::compact(p.sync.project_etag());
  prefix += fmt::format(",\"headSeq\":{},\"complete\":{},\"batches\":[", head, complete ? "true" : "false");
  // A size estimate for the deferred text: three batches give 1024 bytes.
  const std::size_t hint = 256 * batches.size() + 256;
  if (c.reply)
    cx.answer_deferred(
        std::move(*std::exchange(c.reply, std::nullopt)),
        [prefix = std::move(prefix), batches = std::move(batches)]() -> qor_wire::server::ResultText {
          std::string out = prefix;
          for (std::size_t i = 0; i < batches.size(); ++i) {
            const auto& b = *batches[i];
            out += fmt::format("{}{{\"seq\":{},\"source\":\"{}\",\"ops\":[", i ? "," : "", b.seq, hist::word(b.source));
            for (std::size_t k = 0; k < b.applied.size(); ++k) {
              if (k) out += ',';
              out += qor_contract::js::canonical(b.applied[k]);
            }
            out += "]}";
          }
          // Closes the list of batches and the object that the prefix opened.
          return out + "]}";
        },
        hint);
  return Value();
}

// Every check comes before the first change, so a refused acknowledgement leaves the sync state as
// it was. The cursor is required here, whereas pending has a default for it.
Result ack(Session& e, Call& c) {
  if (!e.proj) return std::unexpected(no_project());
  Proj& p = *e.proj;
  auto id = arrangement_id(c.params);
  if (!id) return std::unexpected(id.error());
  auto cursor = [&]() -> std::optional<std::uint64_t> {
    const Value* v = c.params.find("cursor");
    return v ? v->get_u64() : std::nullopt;
  }();
  if (!cursor) return std::unexpected(aw::invalid_params("/cursor", "a non-negative integer is required"));
  const Value* draft = c.params.find("draftId");
  if (!draft || !draft->is_string() || draft->as_string().empty() || draft->as_string().size() > 256)
    return std::unexpected(aw::invalid_params("/draftId", "a non-empty string of at most 256 bytes is required"));
  std::vector<std::string_view> keys(std::begin(kLinks), std::end(kLinks));
  // Checked like the link fields but kept out of kLinks, because it is stored once for the project
  // and not in an arrangement's row.
  keys.push_back("projectEtag");
  for (auto k : keys) {
    const Value* v = c.params.find(k);
    if (!unset(v) && (!v->is_string() || v->as_string().size() > 256))
      return std::unexpected(
          aw::invalid_params(fmt::format("/{}", k), "a string of at most 256 bytes, or null, is required"));
  }
  if (auto why = p.read_only()) return std::unexpected(read_only(*why));
  auto it = p.arrangements.find(*id);
  if (it == p.arrangements.end())
    return std::unexpected(model_rpc(qor_model::error::ModelError::not_found_arrangement(*id)));
  const std::uint64_t head = it->second.head.value_or(0);
  // Nothing past the head exists to be acknowledged; accepting such a cursor would make later
  // batches look already taken. The error carries the head.
  if (*cursor > head)
    return std::unexpected(
        aw::invalid_params("/cursor", "past the arrangement's head", Value(Object{{"headSeq", Value(head)}})));
  // Kept for the comparison below, so that repeating the same acknowledgement causes no new save.
  const sync::SyncState before = p.sync;
  sync::Row& row = p.sync.rows[*id];
  // The cursor never moves back here. With 9 on record, an acknowledgement of 7 changes nothing
  // and is answered with 9. An equal cursor is let through, so links and the draft id can change
  // without new batches.
  if (*cursor >= row.cursor) {
    row.cursor = *cursor;
    row.synced_draft_id = std::string(draft->as_string());
    for (auto k : kLinks) apply_link(row.other, k, c.params.find(k));
    apply_link(p.sync.other, "projectEtag", c.params.find("projectEtag"));
  }
  if (!(p.sync == before)) p.sync_dirty = true;
  return Value(Object{{"ackedCursor", Value(row.cursor)},
                      {"arrangementId", Value(*id)},
                      {"link", sync::link(&row)},
                      {"projectEtag", p.sync.project_etag()},
                      {"syncedDraftId", row.synced_draft_id ? Value(*row.synced_draft_id) : Value()}});
}

}  // namespace

// Hands the sync state to the writer if it has changed. When the package is read-only, the writer
// is gone or the send does not succeed, sync_dirty stays set and a later call tries again.
void sync_flush(Session& e) {
  if (!e.proj || !e.proj->sync_dirty || !e.proj->path) return;
  Proj& p = *e.proj;
  if (p.read_only()) return;
  auto bytes = p.sync.to_bytes(p.document.project->id.str());
  if (!bytes) {
    qor_ffi::console::err("qor-core: sync.json: {}", bytes.error());
    // Cleared although nothing was saved: the same state would fail again and print the error at
    // each flush. The next change sets it again.
    p.sync_dirty = false;
    return;
  }
  if (!e.writer_tx || e.writer_gone) return;
  if (e.writer_tx->try_send(writer::msg::SaveSync{std::make_shared<const std::string>(std::move(*bytes))}))
    p.sync_dirty = false;
}

// Reading changes no sync state, but it gives a change still waiting, such as a row forgotten by
// job_done, another chance to be saved.
Result sync_pending(Session& e, ArrDesk&, Cx& cx, Call& c) {
  Result r = pending(e, cx, c);
  sync_flush(e);
  return r;
}

// The answer does not depend on the flush: an acknowledgement is in memory even if its save has to
// wait.
Result sync_ack(Session& e, ArrDesk&, Cx&, Call& c) {
  Result r = ack(e, c);
  sync_flush(e);
  return r;
}

}  // namespace qor_engine_core::arrangement
