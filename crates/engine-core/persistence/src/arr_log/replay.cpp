// Rebuilding an arrangement's history from its stored document and its op
// log. Committed lines only restore history rows (the stored document holds
// them already); lines past the committed head are applied again and must
// reproduce exactly what they record.

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "qor_contract/ops.hpp"
#include "qor_engine_core/persistence/arr_log.hpp"
#include "qor_engine_core/persistence/arr_worker.hpp"

namespace qor_engine_core::arr_log {

namespace {

using qor_contract::js::J;

// Two op lists count as equal when their canonical texts match, so the comparisons in apply_again
// need no field by field walk.
std::string ops_text(const std::vector<J>& ops) { return qor_contract::js::canonical(J(qor_contract::js::Array(ops))); }

/// Applies an uncommitted line to `doc` again; the new document on success.
std::expected<std::optional<J>, Refused> apply_again(const std::optional<J>& doc, const Parsed& line,
                                                     const std::pair<std::string, std::string>& base_slot) {
  // An absent document is passed as null, so the same call serves an arrangement that does not
  // exist yet.
  auto r = qor_contract::ops::apply_ops(doc ? &*doc : nullptr, line.entry.applied, nullptr);
  if (!r) return std::unexpected(Refused::make("/applied", fmt::format("the uncommitted line does not apply: {}", r.error())));
  // Applying can succeed and still leave ops out. For a replay that is a refusal, and the first
  // dropped op is the one named.
  if (!r->dropped.empty()) {
    const auto& d = r->dropped.front();
    return std::unexpected(Refused::make(fmt::format("/applied/{}", d.index),
                                         fmt::format("the uncommitted line does not apply again: op {} dropped ({})", d.index,
                                                     qor_contract::types::display_name(d.reason))));
  }
  if (ops_text(r->applied) != ops_text(line.entry.applied))
    return std::unexpected(Refused::make("/applied", "the uncommitted line applies differently now"));
  // The history row is restored from the inverse the line records, not from this one, so a
  // difference would leave an undo step that does not fit the document.
  if (ops_text(r->inverse) != ops_text(line.entry.inverse))
    return std::unexpected(Refused::make("/inverse", "the uncommitted line's inverse is not the one it records"));
  // The comparison is with the slot of the stored document, not of the line before, so the
  // identity cannot drift over several lines.
  if (slot(r->doc ? &*r->doc : nullptr) != base_slot)
    return std::unexpected(Refused::make("/applied", "the uncommitted line changes the arrangement's id or projectId"));
  return std::move(r->doc);
}

}  // namespace

// A missing document and a missing field give the same text, so a document without either field
// compares equal to no document at all.
std::pair<std::string, std::string> slot(const J* doc) {
  if (!doc) return {qor_contract::js::js_str(nullptr), qor_contract::js::js_str(nullptr)};
  return {qor_contract::js::js_str(doc->get("id")), qor_contract::js::js_str(doc->get("projectId"))};
}

std::expected<Rebuilt, Refused> rebuild_at(const arrangements::JsonPtr& base, const std::vector<std::string_view>& lines,
                                           std::uint64_t committed, bool batch_fields) {
  std::optional<J> doc;
  // A stored JSON null counts as no document, just like a null pointer.
  if (base && !base->is_null()) doc = J::from_json(*base);
  auto history = qor_contract::history::History::make(doc ? &*doc : nullptr);
  const auto base_slot = slot(doc ? &*doc : nullptr);
  std::uint64_t applied = 0;
  bool first = true;
  for (const auto line : lines) {
    auto parsed = parse_line_in(line, committed, batch_fields);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const std::uint64_t seq = parsed->entry.seq;
    auto refuse = [seq](std::string at, std::string message) {
      Refused r = Refused::make(std::move(at), std::move(message));
      r.seq = seq;
      return std::unexpected(std::move(r));
    };
    // A log need not begin at seq 1. One that starts at 12 reserves through 11, so its first line
    // passes the check below and sets the numbering for the rest.
    if (first) {
      history.reserve_through(seq - 1);
      first = false;
    }
    // Gaps and repeats are both refused: after seq 12 only 13 is accepted.
    if (seq != history.next_seq()) return refuse("/seq", fmt::format("seq {} does not follow seq {}", seq, history.next_seq() - 1));
    if (seq > committed && !parsed->pop) {
      auto next = apply_again(doc, *parsed, base_slot);
      if (!next) {
        next.error().seq = seq;
        return std::unexpected(std::move(next.error()));
      }
      doc = std::move(*next);
      // The history must hold the new document before the row is restored, and the refs further
      // down are read from what it holds.
      history.hold(doc ? &*doc : nullptr);
      ++applied;
    }
    const bool infer = seq <= committed && !batch_fields;
    std::shared_ptr<const qor_contract::history::Batch> batch;
    if (parsed->batch) batch = std::make_shared<const qor_contract::history::Batch>(std::move(*parsed->batch));
    auto restored = history.restore_line(parsed->entry, batch, parsed->reverts ? &*parsed->reverts : nullptr, infer);
    if (!restored) return refuse("", restored.error().text());
  }
  Rebuilt out;
  // If nothing was applied, the caller gets its own base pointer back, with no copy and no second
  // serialisation.
  if (applied == 0) {
    out.doc = base;
  } else {
    out.doc = std::make_shared<const qor_json::Value>(doc ? doc->to_json() : qor_json::Value());
  }
  // The refs have to be computed before the history is moved from just below.
  out.live.refs = std::make_shared<const qor_model::arrangement::ArrangementRefs>(
      arr_worker::refs_of_j(history.doc() ? &*history.doc() : nullptr));
  out.live.history = std::make_shared<const qor_contract::history::History>(std::move(history));
  out.live.source = out.doc;
  out.applied = applied;
  return out;
}

std::expected<std::pair<arrangements::JsonPtr, arr_ops::Live>, qor_model::error::ModelError> at_open(
    const std::optional<std::filesystem::path>& file, std::string_view log_path, std::size_t line_count,
    const arrangements::JsonPtr& base, std::uint64_t committed, std::uint32_t format) {
  std::string bytes;
  // With no file or a line count of zero nothing is read, and the rebuild yields the base with no
  // rows.
  if (file && line_count != 0) {
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream all;
    if (in) all << in.rdbuf();
    if (!in || in.bad()) {
      std::error_code ec(errno, std::generic_category());
      return std::unexpected(
          Refused::make("", fmt::format("the log could not be read: {}", ec.message())).to_model(log_path));
    }
    bytes = std::move(all).str();
  }
  // The lines are views, so `bytes` has to stay alive and unchanged until rebuild_at has returned.
  auto lines = lines_of(bytes);
  // Lines past the expected count are ignored.
  if (lines.size() > line_count) lines.resize(line_count);
  auto r = rebuild_at(base, lines, committed, batch_fields_allowed(format));
  if (!r) return std::unexpected(r.error().to_model(log_path));
  // With no line to continue from, the next edit still follows what the
  // stored document was committed at, or its seqs would be taken again.
  if (lines.empty() && committed != 0) {
    // The history sits behind a pointer to const, so it is copied, changed and put back. With
    // committed at 9 the next edit gets seq 10.
    auto history = *r->live.history;
    history.reserve_through(committed);
    r->live.history = std::make_shared<const qor_contract::history::History>(std::move(history));
  }
  return std::make_pair(std::move(r->doc), std::move(r->live));
}

}  // namespace qor_engine_core::arr_log
