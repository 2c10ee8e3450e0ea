/*
 * Checks, stores and pages the entries of app logs held in a package. check_entries vets incoming
 * entries, line wraps one with its actor and time, and append, compact and read work on the
 * package and give back a ledger result, or for the first two possibly a failure. Pages are built
 * as JSON text straight from stored lines: render_entries leaves the array open so that two
 * different tails can close it. An absent package refuses append and compact, but reads as an
 * empty page.
 */
#include "qor_engine_core/persistence/goals.hpp"

#include <fmt/core.h>

#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/persistence/app_log.hpp"
#include "qor_engine_core/persistence/app_logs.hpp"
#include "qor_json/read.hpp"
#include "qor_package/canon.hpp"

namespace qor_engine_core::app_logs {

std::vector<qor_package::package::AppLogSpec> specs() {
  using qor_package::package::AppLogSpec;
  return {AppLogSpec::opaque(std::string(kGoals)), AppLogSpec::opaque(std::string(kActions))};
}

}  // namespace qor_engine_core::app_logs

namespace qor_engine_core::goals {

using qor_json::Object;
using qor_json::Value;

namespace {

// Length of v in decimal: the count starts at 1, so 0 gives 1 and 10 gives 2. line_bytes depends
// on this.
std::uint64_t digits(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

const std::string kNoWrites = "the package takes no writes";

}  // namespace

std::expected<std::optional<std::uint64_t>, RpcError> opt_u64(const Value& p, std::string_view key) {
  const Value* v = p.find(key);
  // Absent and null both mean not given, which is no error.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (auto u = v->get_u64()) return *u;
  if (auto i = v->get_i64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::unexpected(params(fmt::format("/{}", key), "a non-negative integer"));
}

RpcError params(std::string_view path, std::string_view why) { return control::invalid_at(path, why); }

bool has_float(const Value& v) {
  switch (v.type()) {
    // One float at any depth is enough; check_entries uses this to decide whether an entry has to
    // be read back.
    case qor_json::Type::Number: return v.as_number().rep == qor_json::NumberRep::F64;
    case qor_json::Type::Array:
      for (const auto& e : v.as_array()) {
        if (has_float(e)) return true;
      }
      return false;
    case qor_json::Type::Object:
      for (const auto& m : v.as_object()) {
        if (has_float(m.value)) return true;
      }
      return false;
    default: return false;
  }
}

// Stops at the first bad entry and returns no partial list, so a batch is accepted whole or not at
// all. The path in the error names the entry by its zero-based index.
std::expected<std::vector<Checked>, RpcError> check_entries(const Value& p) {
  const Value* entries = p.find("entries");
  if (entries == nullptr || !entries->is_array()) return std::unexpected(params("/entries", "an array of entry objects"));
  const auto& a = entries->as_array();
  if (a.empty() || a.size() > kMaxEntries) {
    return std::unexpected(params("/entries", fmt::format("1 to {} entries, not {}", kMaxEntries, a.size())));
  }
  std::vector<Checked> out;
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string path = fmt::format("/entries/{}", i);
    const Value& e = a[i];
    if (!e.is_object()) return std::unexpected(params(path, "an object"));
    const Value* kind = e.find("kind");
    if (kind == nullptr || !kind->is_string() || kind->as_string().empty() || kind->as_string().size() > kMaxKindBytes) {
      return std::unexpected(params(path + "/kind", fmt::format("a string of 1 to {} bytes", kMaxKindBytes)));
    }
    auto text = qor_package::canon::compact(e);
    if (!text) return std::unexpected(params(path, text.error().message()));
    if (text->size() > kMaxEntryBytes) {
      return std::unexpected(params(path, fmt::format("at most {} bytes canonical, not {}", kMaxEntryBytes, text->size())));
    }
    Checked c{Value(), text->size()};
    // With a float inside, the value kept is parsed from the canonical text, so that it agrees
    // with the text whose length was measured. Without one the entry is copied as it came.
    if (has_float(e)) {
      auto back = qor_json::parse(*text);
      if (!back) return std::unexpected(params(path, back.error().message()));
      c.value = std::move(*back);
    } else {
      c.value = e;
    }
    out.push_back(std::move(c));
  }
  return out;
}

Value line(std::string_view actor, std::uint64_t at, std::optional<Batch> batch, Value entry) {
  Object o{{"actor", actor}, {"at", at}, {"entry", std::move(entry)}};
  if (batch) o.insert_or_assign("batch", Value(Object{{"first", batch->first}, {"n", batch->n}}));
  return Value(std::move(o));
}

// Adds up the length of a stored line without building it; the constants are the fixed pieces of
// the layout below. Actor "ui", at 1000, a 12-byte entry and seq 7 make 9 + 4 + 6 + 4 + 9 + 12 + 7
// + 1 + 2 = 54 bytes; a batch with first 7 and n 2 adds 26.
std::uint64_t line_bytes(std::string_view actor, std::uint64_t at, std::optional<Batch> batch, std::uint64_t entry_len,
                         std::uint64_t seq) {
  // {"actor":A,"at":T[,"batch":{"first":F,"n":N}],"entry":E,"seq":S}\n
  std::uint64_t n = 9 + qor_package::canon::string(actor).size() + 6 + digits(at);
  if (batch) n += 18 + digits(batch->first) + 5 + digits(batch->n) + 1;
  n += 9 + entry_len + 7 + digits(seq) + 2;
  return n;
}

GoalsHead head_of(const qor_package::package::Package& pkg, std::string_view path) {
  const auto* l = pkg.log(path);
  if (l == nullptr) return {};
  return GoalsHead{l->first_seq().value_or(0), l->last_seq().value_or(0), l->size()};
}

Value info(const GoalsHead& h) {
  return Value(Object{{"bytes", h.bytes}, {"firstSeq", h.first_seq}, {"lastSeq", h.last_seq}});
}

// Returns text with the entries array still open, together with the numbers the caller needs to
// close it. For a log holding 5 to 9, from 1 and limit 2 give entries 5 and 6, next_seq 7 and
// last_seq 9.
Page render_entries(const qor_package::log::Log* log, std::uint64_t from, std::uint64_t limit,
                    std::optional<std::uint64_t> upto) {
  Page p;
  p.buf.reserve(256);
  p.buf.append("{\"entries\":[");
  const std::uint64_t first = log ? log->first_seq().value_or(0) : 0;
  const std::uint64_t last = log ? log->last_seq().value_or(0) : 0;
  p.first_seq = first;
  // No line is held below first, so the page starts at the oldest one left.
  if (from < first) from = first;
  p.next_seq = std::max<std::uint64_t>(from, 1);
  // upto can only lower the reported end, never raise it past what the log holds.
  p.last_seq = (upto && last >= *upto) ? *upto : last;
  if (log == nullptr || log->line_count() == 0 || p.last_seq < from) return p;
  std::uint64_t taken = 0;
  for (std::uint64_t seq = std::max<std::uint64_t>(from, 1); seq <= p.last_seq && taken < limit; ++seq) {
    auto text = log->line_at(seq);
    if (!text) continue;
    // The cap applies from the second entry on, so one entry above kPageCap still goes out and the
    // reader moves forward.
    if (taken > 0 && p.buf.size() + text->size() > kPageCap) break;
    if (taken > 0) p.buf.push_back(',');
    p.buf.append(*text);
    ++taken;
    p.next_seq = seq + 1;
  }
  return p;
}

std::string render_page(const qor_package::log::Log* log, std::uint64_t from, std::uint64_t limit,
                        std::optional<std::uint64_t> upto) {
  Page p = render_entries(log, from, limit, upto);
  p.buf.append(fmt::format("],\"lastSeq\":{},\"nextSeq\":{}}}", p.last_seq, p.next_seq));
  return std::move(p.buf);
}

LedgerDone append(qor_package::package::Package* pkg, bool takes_writes, std::string_view path,
                  std::vector<Value> lines, std::uint64_t first_seq) {
  if (pkg == nullptr || !takes_writes) return std::unexpected(LedgerFail{control::read_only(kNoWrites), std::nullopt});
  // Counted now, as lines is moved away in the call below.
  const std::uint64_t n = lines.size();
  // One write for the whole append, so a refused one leaves no line behind.
  if (auto r = pkg->append_app_lines(path, std::move(lines), first_seq); !r) {
    const std::string cause = r.error().message();
    return std::unexpected(LedgerFail{control::read_only(fmt::format("a write failed: {}", cause)), cause});
  }
  // The range is inclusive: first_seq 10 with 3 lines ends at 12. An empty append reports
  // first_seq as its last.
  const std::uint64_t last = n > 0 ? first_seq + n - 1 : first_seq;
  return writer::LedgerResult{writer::LedgerResult::Appended{first_seq, last, head_of(*pkg, path)}};
}

writer::LedgerResult read(const qor_package::package::Package* pkg, writer::Ledger ledger, const writer::PageRequest& r) {
  const std::string_view path = ledger == writer::Ledger::Goals ? app_logs::kGoals : app_logs::kActions;
  // A null package gives a null log, which both renderers turn into a page with no entries.
  const qor_package::log::Log* log = pkg ? pkg->log(path) : nullptr;
  std::string page = ledger == writer::Ledger::Goals ? render_page(log, r.from, r.limit, r.upto)
                                                     : app_log::render_page_with_head(log, r.from, r.limit, r.upto, r.epoch);
  return writer::LedgerResult{writer::LedgerResult::Page{std::make_shared<const std::string>(std::move(page))}};
}

LedgerDone compact(qor_package::package::Package* pkg, bool takes_writes, std::string_view path, std::uint64_t from) {
  if (pkg == nullptr || !takes_writes) return std::unexpected(LedgerFail{control::read_only(kNoWrites), std::nullopt});
  // The log is looked up again after the compaction instead of keeping the pointer, and the
  // difference in line counts is the number removed.
  const std::uint64_t before = pkg->log(path) ? pkg->log(path)->line_count() : 0;
  auto r = pkg->compact_app_log(path, from);
  if (!r) return std::unexpected(LedgerFail{params("/fromSeq", r.error().message()), std::nullopt});
  const std::uint64_t after = pkg->log(path) ? pkg->log(path)->line_count() : 0;
  return writer::LedgerResult{writer::LedgerResult::Compacted{before - after, head_of(*pkg, path)}};
}

qor_wire::service::Reply reply(Wait&& w) { return std::move(w.reply); }
qor_wire::service::Reply reply_of(Wait&& w) { return std::move(w.reply); }

void answer_page(qor_wire::service::Cx& cx, qor_wire::service::Reply reply, std::shared_ptr<const std::string> page) {
  // Read before the capture below moves page away.
  const std::size_t hint = page ? page->size() : 0;
  cx.answer_deferred(
      std::move(reply),
      [page = std::move(page)]() -> qor_wire::server::ResultText { return page ? *page : std::string("null"); }, hint);
}

}  // namespace qor_engine_core::goals

namespace qor_engine_core::app_log {

std::string render_page_with_head(const qor_package::log::Log* log, std::uint64_t from, std::uint64_t limit,
                                  std::optional<std::uint64_t> upto, std::string_view open_epoch) {
  goals::Page p = goals::render_entries(log, from, limit, upto);
  p.buf.append(fmt::format("],\"firstSeq\":{},\"lastSeq\":{},\"nextSeq\":{},\"openEpoch\":", p.first_seq, p.last_seq,
                           p.next_seq));
  // Goes through canon::string for its quotes and escapes, since the tail is put together by hand.
  p.buf.append(qor_package::canon::string(open_epoch));
  p.buf.push_back('}');
  return std::move(p.buf);
}

}  // namespace qor_engine_core::app_log
