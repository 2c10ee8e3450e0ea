/*
 * Serves the journal and the plugin data kept beside the project document, and follows each write
 * from request to commit. Reads answer from the heads held in the open project. A write goes to
 * the writer under a new job number and waits in `pending`; `written` answers it and moves it to
 * `staged`, and `committed` or `failed` later turns staged changes into "sideFileChanged" events.
 * Requests that `holds` takes while writes are pending are queued, and `release` dispatches them
 * again once the writes they wait for are settled. When the writer is gone or another document has
 * been opened, `orphans` answers the pending writes with an error.
 */
#include "qor_engine_core/project/side_files.hpp"

#include <fmt/core.h>

#include "qor_ffi/utf8.hpp"
#include "qor_json/write.hpp"

namespace qor_engine_core::side_files {

using control::Call;
using control::Result;
using control::RpcError;
using control::Session;
using project::ProjectDesk;
using qor_json::Array;
using qor_json::Object;
using qor_json::Value;
using qor_wire::service::Cx;
using qor_wire::service::Request;

namespace {

constexpr std::size_t kMaxKeys = 256;
// Both the largest "limit" a list request may give and the one used when it gives none.
constexpr std::uint64_t kMaxList = 256;
// A listing with values stops before its files pass this many bytes.
constexpr std::uint64_t kListBudget = 6291456;

// A request that switches the document waits for the writer.
bool switch_waiting(const Session& e) {
  using K = control::Busy::Kind;
  return e.busy && (e.busy->kind == K::Opening || e.busy->kind == K::Creating || e.busy->kind == K::Closing);
}

// No sha stands for a file that does not exist, and is sent as null.
Value sha_value(const std::optional<std::string>& sha) { return sha ? Value(*sha) : Value(); }

using WriteOf = std::expected<side::Write, RpcError> (*)(const Value&);

// The params are read only once the document takes side writes.
Result put(Session& e, ProjectDesk& d, Call& c, WriteOf write_of) {
  if (auto no = writable(e)) return std::unexpected(*no);
  auto w = write_of(c.params);
  if (!w) return std::unexpected(w.error());
  writer::SidePre pre{writer::SidePre::Any{}};
  // `if_sha` is optional on two levels. Not given, the write has no precondition; given but empty,
  // it asks for `Absent`; given with a text, it asks for that sha. Testing only the inner level
  // would lose the difference between the first two.
  if (w->if_sha) {
    if (*w->if_sha) pre.v = writer::SidePre::Sha{**w->if_sha};
    else pre.v = writer::SidePre::Absent{};
  }
  // The number is taken before the send, so a failed send leaves a gap. Later numbers are higher,
  // and `holds` and `release` rely on that order.
  const std::uint64_t job = ++e.job_seq;
  if (auto s = control::send(e, writer::msg::SideWrite{std::move(w->path), std::move(pre), std::move(w->op), job}); !s)
    return std::unexpected(s.error());
  // No scene render runs in this build, so no write is answered as staged behind one.
  d.sides.pending.emplace(job, Pending{std::move(*c.reply), false});
  // The reply leaves the call only after the send worked; on the error paths above it is still in
  // `c`.
  c.reply.reset();
  return Value();
}

Result read_journal(Session& e) {
  auto p = control::proj(e);
  if (!p) return std::unexpected(p.error());
  const side::Head* h = (*p)->side.head(std::string(side::kNotes));
  // A journal that was never written reads as an empty body with a null sha, not as an error.
  if (h == nullptr) return Value(Object{{"body", ""}, {"sha", Value()}});
  // Bytes that are not valid UTF-8 are replaced in the body, so the text can differ from the
  // stored bytes; the sha is the head's own and is not computed from this text.
  return Value(Object{{"body", qor_ffi::os::detail::utf8_lossy(*h->bytes)}, {"sha", h->sha}});
}

using Captured = std::vector<std::pair<std::string, std::optional<side::Head>>>;

// Checks all the params and looks up the heads on the control thread, then parses the files in a
// deferred job. The job works on copies of the heads, so it needs nothing of the session when it
// runs.
Result read_plugin_data(Session& e, Cx& cx, Call& c) {
  auto p = control::proj(e);
  if (!p) return std::unexpected(p.error());
  const Value* scope = c.params.find("scope");
  if (scope == nullptr || scope->get_string() != std::optional<std::string_view>("arrangement"))
    return std::unexpected(side::params("/scope", "scope is \"arrangement\""));
  auto plugin = side::name(c.params, "pluginId", 121);
  if (!plugin) return std::unexpected(plugin.error());
  auto scope_id = side::name(c.params, "scopeId", 128);
  if (!scope_id) return std::unexpected(scope_id.error());
  const Value* keys = c.params.find("keys");
  if (keys == nullptr || !keys->is_array())
    return std::unexpected(side::params("/keys", "keys (an array) is required"));
  if (keys->as_array().size() > kMaxKeys)
    return std::unexpected(side::params("/keys", fmt::format("at most {} keys", kMaxKeys)));
  Captured got;
  std::size_t i = 0;
  for (const auto& k : keys->as_array()) {
    auto s = k.get_string();
    // The length is counted in bytes, not characters; the error names the position of the bad key,
    // as "/keys/2" for the third.
    if (!s || s->empty() || s->size() > 256)
      return std::unexpected(side::params(fmt::format("/keys/{}", i), "a key is 1-256 bytes"));
    const side::Head* h = (*p)->side.head(side::plugin_data_path(*plugin, *scope_id, *s));
    got.emplace_back(std::string(*s), h ? std::optional<side::Head>(*h) : std::nullopt);
    ++i;
  }
  std::size_t hint = 64;
  // A one-byte key with a 100-byte file gives 64 + 1 + 100 + 80 = 245; without a file it gives 64
  // + 1 + 8 = 73.
  for (const auto& [k, h] : got) hint += k.size() + (h ? h->bytes->size() + 80 : 8);
  cx.answer_deferred(
      std::move(*c.reply),
      [got = std::move(got)]() -> qor_wire::server::ResultText {
        Object values;
        for (const auto& [k, h] : got) {
          auto file = h ? side::parse_file(*h->bytes) : std::nullopt;
          // A file that does not parse reads as null, just like a key with no file. A key asked
          // for twice gives one entry.
          values.insert_or_assign(k,
                                  file ? Value(Object{{"sha", h->sha}, {"value", std::move(file->value)}}) : Value());
        }
        return qor_json::compact(Value(Object{{"values", Value(std::move(values))}}));
      },
      hint);
  c.reply.reset();
  return Value();
}

// A missing value and one that is not a string both give none, so a filter of the wrong type is
// ignored, not refused.
std::optional<std::string> text_param(const Value& p, std::string_view key) {
  const Value* v = p.find(key);
  auto s = v ? v->get_string() : std::nullopt;
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

// Lists plugin data page by page in path order. The control thread copies the heads from the
// starting point on; the job parses them, applies the filters and cuts the page, because the
// plugin and scope ids are read from the parsed file.
Result list_plugin_data(Session& e, Cx& cx, Call& c) {
  auto p = control::proj(e);
  if (!p) return std::unexpected(p.error());
  std::uint64_t limit = kMaxList;
  if (const Value* l = c.params.find("limit")) {
    std::optional<std::uint64_t> n = l->get_u64();
    if (!n)
      if (auto i = l->get_i64(); i && *i >= 0) n = static_cast<std::uint64_t>(*i);
    // A "limit" that does not read as a whole number of 0 or more is ignored and 256 stands; 0 and
    // 257 are read and refused.
    if (n) {
      if (*n < 1 || *n > kMaxList)
        return std::unexpected(side::params("/limit", fmt::format("limit is 1-{}", kMaxList)));
      limit = *n;
    }
  }
  const auto after = text_param(c.params, "after");
  auto plugin = text_param(c.params, "pluginId");
  auto scope_id = text_param(c.params, "scopeId");
  const Value* wv = c.params.find("withValues");
  const bool with_values = wv && wv->get_bool() == std::optional<bool>(true);
  const auto& heads = (*p)->side.heads;
  // `after` is the last path a client has seen, so the search starts strictly behind it; without
  // it the search starts at the first path that can carry the prefix.
  auto it = after ? heads.upper_bound(*after) : heads.lower_bound(std::string(side::kDataPrefix));
  std::vector<std::pair<std::string, side::Head>> got;
  std::size_t hint = 64;
  for (; it != heads.end(); ++it) {
    if (!it->first.starts_with(side::kDataPrefix)) {
      // The paths are sorted: one without the prefix that sorts behind it ends the range, while
      // one before it, reachable through a low `after`, is skipped.
      if (it->first > side::kDataPrefix) break;
      continue;
    }
    got.emplace_back(it->first, it->second);
    hint += it->first.size() + 200 + (with_values ? it->second.bytes->size() : 0);
  }
  cx.answer_deferred(
      std::move(*c.reply),
      [got = std::move(got), limit, with_values, plugin = std::move(plugin),
       scope_id = std::move(scope_id)]() -> qor_wire::server::ResultText {
        Array entries;
        std::uint64_t taken = 0;
        std::optional<std::string> next;
        const std::string* last = nullptr;
        for (const auto& [path, h] : got) {
          auto file = side::parse_file(*h.bytes);
          if (!file || (plugin && file->plugin_id != *plugin) || (scope_id && file->scope_id != *scope_id)) continue;
          // This test comes after the filters, so `next` is set only when one more matching file
          // exists. With a limit of 2 and exactly 2 matches the loop runs out and `next` is null.
          // The byte budget counts whole files and only applies when values are asked for.
          if (entries.size() >= limit || (with_values && taken + h.bytes->size() > kListBudget)) {
            // Resuming from `next` moves past a file too large for any page.
            next = last ? *last : path;
            break;
          }
          Object o{{"key", file->key},
                   {"path", path},
                   {"pluginId", file->plugin_id},
                   {"scopeId", file->scope_id},
                   {"sha", h.sha}};
          if (with_values) o.insert_or_assign("value", std::move(file->value));
          taken += h.bytes->size();
          entries.emplace_back(std::move(o));
          last = &path;
        }
        return qor_json::compact(
            Value(Object{{"entries", Value(std::move(entries))}, {"next", next ? Value(*next) : Value()}}));
      },
      hint);
  c.reply.reset();
  return Value();
}

}  // namespace

// Gives the reason why side writes are refused now, or none. The project test comes first because
// the later ones read `e.proj`; the switch test comes before the read-only one, so a client is
// told to retry while a switch is under way.
std::optional<RpcError> writable(const Session& e) {
  if (!e.proj) return control::no_project();
  if (switch_waiting(e))
    return RpcError::typed("ENGINE_BUSY", "The project is closing; retry the side write after the switch",
                           Value(Object{{"retryable", true}, {"why", "closing"}}));
  if (auto why = e.proj->read_only()) return control::read_only(*why);
  if (!e.proj->path) return control::read_only("side files need a package (an in-memory document has none)");
  return std::nullopt;
}

Result journal_get(Session& e, ProjectDesk&, Cx&, Call&) { return read_journal(e); }
Result journal_put(Session& e, ProjectDesk& d, Cx&, Call& c) { return put(e, d, c, &side::journal_write); }
Result plugin_data_get(Session& e, ProjectDesk&, Cx& cx, Call& c) { return read_plugin_data(e, cx, c); }
Result plugin_data_list(Session& e, ProjectDesk&, Cx& cx, Call& c) { return list_plugin_data(e, cx, c); }
Result plugin_data_put(Session& e, ProjectDesk& d, Cx&, Call& c) { return put(e, d, c, &side::plugin_data_write); }

// True means the request was moved into the queue and the caller no longer has it; false leaves
// `rq` untouched, to be served now.
bool holds(Session& e, ProjectDesk& d, Cx& cx, Request& rq) {
  // Requests that `release` sends again pass through here; without this test they could be queued
  // again instead of served.
  if (d.sides.redispatch) return false;
  if (e.writer_gone && (!d.sides.pending.empty() || !d.sides.held.empty()))
    orphans(e, d, cx, std::nullopt, control::read_only("the writer thread is gone"));
  if (d.sides.pending.empty()) return false;
  // The request waits for the newest write pending now; writes that come later do not hold it
  // back.
  d.sides.held.push_back(Held{d.sides.pending.rbegin()->first, std::move(rq)});
  return true;
}

void release(Session& e, ProjectDesk& d, Cx& cx) {
  while (!d.sides.held.empty()) {
    // A request held behind job 6 stays while the oldest pending job is 5 or 6, and goes once it
    // is 7 or none is left. The queue is looked at only from the front, so requests leave in the
    // order they came.
    if (!d.sides.pending.empty() && d.sides.held.front().job >= d.sides.pending.begin()->first) return;
    Request rq = std::move(d.sides.held.front().request);
    // Taken off the queue before it is dispatched, so that a nested call of `release` does not
    // meet it again. The old flag is put back afterwards, which keeps it set for an outer call.
    d.sides.held.pop_front();
    const bool was = std::exchange(d.sides.redispatch, true);
    e.redispatch(cx, std::move(rq));
    d.sides.redispatch = was;
  }
}

// Answers pending writes with `error`: all of them without a bound, else those below it. With jobs
// 5, 6 and 7 pending and a bound of 7, jobs 5 and 6 are answered and 7 stays. The requests held
// behind them are then released.
void orphans(Session& e, ProjectDesk& d, Cx& cx, std::optional<std::uint64_t> bound, const RpcError& error) {
  auto& pending = d.sides.pending;
  for (auto it = pending.begin(); it != pending.end() && (!bound || it->first < *bound);) {
    cx.answer(std::move(it->second.reply), std::unexpected(error));
    it = pending.erase(it);
  }
  release(e, d, cx);
}

void failed(ProjectDesk& d, Cx& cx) {
  std::map<std::string, std::optional<std::string>> lost;
  // Several staged changes to one path become one event.
  for (auto& [job, s] : d.sides.staged) lost.insert_or_assign(std::move(s.path), std::move(s.sha));
  d.sides.staged.clear();
  for (auto& [path, sha] : lost)
    cx.publish("sideFileChanged",
               Value(Object{{"committed", false}, {"failed", true}, {"path", path}, {"sha", sha_value(sha)}}));
}

void written(Session& e, ProjectDesk& d, Cx& cx, writer::rc::SideWritten r) {
  auto it = d.sides.pending.find(r.staged);
  // A job that is no longer pending has had its answer, for example from `orphans`; its late
  // result changes nothing.
  if (it == d.sides.pending.end()) return;
  Pending w = std::move(it->second);
  d.sides.pending.erase(it);
  if (!r.result) {
    cx.answer(std::move(w.reply), std::unexpected(std::move(r.result.error())));
    // The heads stay as they were after a failed write, but requests held behind it must still go
    // on.
    return release(e, d, cx);
  }
  const std::optional<std::string>& sha = *r.result;
  if (e.proj) {
    control::Proj& p = *e.proj;
    // A result without a sha means the file was removed, so its head goes too; otherwise the new
    // head makes the next read see this write before any commit.
    if (!sha) {
      p.side.heads.erase(r.name);
    } else if (r.bytes) {
      p.side.heads.insert_or_assign(r.name, side::Head{*sha, r.bytes});
    }
    const auto now = e.now();
    // Marks the start of the unsaved time, so a later write leaves it alone; `last_edit` moves
    // with each write.
    if (!p.unsaved_since) p.unsaved_since = now;
    p.last_edit = now;
  }
  Object answer{{"committed", false}, {"sha", sha_value(sha)}};
  if (w.staged) answer.insert_or_assign("staged", true);
  cx.answer(std::move(w.reply), Value(std::move(answer)));
  // Kept under its job number until a commit names it. `r.name` is moved only here because the
  // heads above still needed it.
  d.sides.staged.insert_or_assign(r.staged, Staged{std::move(r.name), sha});
  release(e, d, cx);
}

void committed(ProjectDesk& d, Cx& cx, const writer::rc::SidesCommitted& r) {
  std::map<std::string, std::optional<std::string>> landed;
  for (auto job : r.staged) {
    auto it = d.sides.staged.find(job);
    // Jobs not staged here are skipped, so a commit gives no event for changes that `failed` has
    // already reported.
    if (it == d.sides.staged.end()) continue;
    landed.insert_or_assign(std::move(it->second.path), std::move(it->second.sha));
    d.sides.staged.erase(it);
  }
  for (auto& [path, sha] : landed)
    cx.publish("sideFileChanged",
               Value(
                   Object{{"committed", true}, {"generation", r.generation}, {"path", path}, {"sha", sha_value(sha)}}));
}

void opened(Session& e, ProjectDesk& d, Cx& cx) {
  // Changes staged for the old package that no commit carried are gone with it.
  failed(d, cx);
  orphans(e, d, cx, std::nullopt, side::side_abandoned());
}

// Makes the same check as `holds`, so waiting clients get their error even when no further request
// arrives.
void tick(Session& e, ProjectDesk& d, Cx& cx) {
  if (e.writer_gone && (!d.sides.pending.empty() || !d.sides.held.empty()))
    orphans(e, d, cx, std::nullopt, control::read_only("the writer thread is gone"));
}

}  // namespace qor_engine_core::side_files
