// The reads of stored data: values by reference, the values an entity's keys
// hold (queued writes first) and the entity's cache. What the value cache
// holds is answered at once; the rest goes through one writer read.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_json/write.hpp"

namespace qor_engine_core::control::stored {

namespace {

/// The keys of a key read: `shape` is the refusal of a missing, mistyped or
/// too long list, `not_text` of an entry that is not text.
std::expected<std::vector<std::string>, RpcError> read_keys(const Value& params, std::string_view missing,
                                                            std::string_view too_many, std::string_view not_text) {
  const Value* k = params.find("keys");
  if (k == nullptr || !k->is_array()) return std::unexpected(data::params("/keys", missing));
  if (k->as_array().size() > kKeysMax) return std::unexpected(data::params("/keys", too_many));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < k->as_array().size(); ++i) {
    const Value& x = k->as_array()[i];
    // Indexes count from zero, so a bad third key is reported at /keys/2.
    const std::string at = fmt::format("/keys/{}", i);
    if (!x.is_string()) return std::unexpected(data::params(at, not_text));
    if (auto why = qor_model::entity_data::check_key(x.as_string())) return std::unexpected(data::params(at, *why));
    out.emplace_back(x.as_string());
  }
  // Order and duplicates are kept, and an empty array gives an empty list rather than a refusal.
  return out;
}

/// The read path shared by "data.get" and "entity.getData".
void read_values(Session& e, ProjectDesk& d, Cx& cx, Reply reply, data::Read read) {
  // Both callers have already taken the reply out of the call, so refusals here go through cx
  // instead of a return value. data_get makes no project check of its own and relies on this one.
  if (!e.proj) return cx.answer(std::move(reply), std::unexpected(no_project()));
  Proj& p = *e.proj;
  std::vector<std::string> missing;
  // An item that already has bytes, or has no path to read, is left as it is. The others are
  // filled from the value cache or noted as missing.
  auto look = [&](const std::optional<std::string>& path, data::Bytes& bytes) {
    if (bytes || !path) return;
    bytes = p.data.lru.get(*path);
    if (!bytes) missing.push_back(*path);
  };
  if (auto* items = std::get_if<std::vector<data::PathItem>>(&read))
    for (auto& item : *items) look(item.path, item.bytes);
  else
    for (auto& item : std::get<std::vector<data::KeyItem>>(read)) look(item.path, item.bytes);
  // unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a, b
  // and the writer is asked for each path once.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  // An in-memory document (no path) is answered here too, with its missing items still lacking
  // bytes.
  if (missing.empty() || !p.path)
    return data::answer_read(cx, std::move(reply), read, {}, p.data.sizes, d.settings.read_budget);
  // Checked after the value cache, so a read that needs nothing from the writer is still answered
  // during a save-as.
  if (e.busy && e.busy->kind == Busy::Kind::SavingAs)
    return cx.answer(std::move(reply), std::unexpected(data::busy("A save-as is copying the project; retry the read")));
  const std::uint64_t job = next_job(e);
  if (auto s = writer_send(e, writer::msg::ReadData{std::move(missing), job}); !s)
    return cx.answer(std::move(reply), std::unexpected(s.error()));
  // Registered once the send has succeeded, so a failed send leaves no job behind and still has
  // the reply to answer with. Bytes found above travel along in the read.
  d.data.jobs.emplace(job, ReadJob{std::move(reply), std::move(read)});
}

}  // namespace

// One malformed ref refuses the whole request. All refs are checked before take_reply empties the
// call's reply, because these refusals are returned, not sent through it.
Result data_get(Session& e, ProjectDesk& d, Cx& cx, Call& c) {
  const Value* refs = c.params.find("refs");
  if (refs == nullptr || !refs->is_array())
    return std::unexpected(data::params("/refs", "refs (an array) is required"));
  if (refs->as_array().size() > kRefsMax)
    return std::unexpected(data::params("/refs", fmt::format("at most {} refs", kRefsMax)));
  std::vector<data::PathItem> items;
  for (std::size_t i = 0; i < refs->as_array().size(); ++i) {
    const Value& r = refs->as_array()[i];
    if (!r.is_string() || !qor_model::entity_data::parse_data_ref(r.as_string()))
      return std::unexpected(data::params(fmt::format("/refs/{}", i), "expected data/<sha256>.json"));
    items.push_back(data::PathItem{std::string(r.as_string()), nullptr});
  }
  read_values(e, d, cx, take_reply(c), data::Read(std::move(items)));
  return Value();
}

Result entity_get_data(Session& e, ProjectDesk& d, Cx& cx, Call& c) {
  if (!e.proj) return std::unexpected(no_project());
  auto target = target_of(c.params);
  if (!target) return std::unexpected(target.error());
  auto keys =
      read_keys(c.params, "keys (an array) is required", fmt::format("at most {} keys", kKeysMax), "expected a string");
  if (!keys) return std::unexpected(keys.error());
  const Proj& p = *e.proj;
  const std::string tk = data::target_key(*target, p.document.project->id);
  std::vector<data::KeyItem> items;
  for (auto& key : *keys) {
    data::KeyItem item;
    item.key = key;
    // A key with queued writes reads what its latest write says.
    if (auto q = d.data.queues.find(QueueKey{tk, key}); q != d.data.queues.end() && !q->second.empty()) {
      // Set for a queued delete as well, which leaves both bytes and path empty: a Store followed
      // by a Remove reads as removed, marked pending.
      item.pending = true;
      const Op& last = q->second.back();
      // A Store carries the value itself, so it is written out as JSON text here and read_values
      // has nothing to look up for it.
      if (const auto* s = std::get_if<Store>(&last.what))
        item.bytes = std::make_shared<const std::string>(qor_json::compact(*s->value));
      else if (const auto* set = std::get_if<SetRef>(&last.what)) item.path = set->ref;
    } else {
      auto held = data::doc_entry(*p.document.project, *target, key);
      if (!held) return std::unexpected(held.error());
      // A null entry is not an error: the key holds nothing, and its item goes on without a path.
      if (*held) item.path = (*held)->ref.str();
    }
    items.push_back(std::move(item));
  }
  read_values(e, d, cx, take_reply(c), data::Read(std::move(items)));
  return Value();
}

Result entity_get_cache(Session& e, ProjectDesk& d, Cx&, Call& c) {
  if (!e.proj) return std::unexpected(no_project());
  auto target = target_of(c.params);
  if (!target) return std::unexpected(target.error());
  Proj& p = *e.proj;
  // The entry itself is not used. The lookup with an empty key is made for its error, so a target
  // that doc_entry refuses is reported before any fault in the keys.
  if (auto held = data::doc_entry(*p.document.project, *target, ""); !held) return std::unexpected(held.error());
  const std::string shape = fmt::format("keys: at most {}", kKeysMax);
  auto keys = read_keys(c.params, shape, shape, "a string");
  if (!keys) return std::unexpected(keys.error());
  if (!p.path) return std::unexpected(read_only("an in-memory document has no cache"));
  std::vector<std::string> paths;
  // One path per key in the same order, duplicates included, so the paths line up with the keys
  // kept in the job.
  for (const auto& k : *keys) paths.push_back(data::cache_rel(*target, p.document.project->id, k));
  const std::uint64_t job = next_job(e);
  if (auto s = writer_send(e, writer::msg::CacheRead{std::move(paths), job}); !s) return std::unexpected(s.error());
  d.data.jobs.emplace(job, CacheReadJob{take_reply(c), std::move(*keys)});
  return Value();
}

}  // namespace qor_engine_core::control::stored
