/*
 * Gives journal entries their stored form and decides which of them count for undo. Entry::draft
 * splits an entry into fixed fields and two payloads, params and inverse, each kept inline or
 * turned into blob text by its size. The caller passes a reference for each blob to
 * LineDraft::finish, which joins all parts into one JSON object. is_capture and takes_stack steer
 * how the history files an entry, and the free functions check group and digest text, shape errors
 * and step the seq.
 */
#include <algorithm>

#include <fmt/format.h>

#include "qor_model/journal/entry.hpp"
#include "qor_package/canon.hpp"

namespace qor_model::journal {

namespace {

using qor_json::Value;

Value seq_list(const std::vector<std::uint64_t>& seqs) {
  qor_json::Array a;
  a.reserve(seqs.size());
  for (auto s : seqs) a.emplace_back(s);
  return Value(std::move(a));
}

bool group_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

}  // namespace

// ---- the logged operation ----

std::vector<std::uint64_t> Logged::targets() const {
  if (const auto* u = std::get_if<Undo>(&op)) return {u->seq};
  if (const auto* r = std::get_if<Redo>(&op)) return {r->seq};
  if (const auto* s = std::get_if<UndoStep>(&op)) return s->seqs;
  if (const auto* s = std::get_if<RedoStep>(&op)) return s->seqs;
  // A command names no earlier seq, so its list is empty. The step forms return their seqs in the
  // order they were logged.
  return {};
}

std::string_view Logged::command_name() const noexcept {
  // The cases follow the order of the alternatives in op, so a change to that order has to be made
  // here too.
  switch (op.index()) {
    case 0: return std::get<command::Command>(op).name();
    case 1: return "intent.undo";
    case 2: return "intent.redo";
    case 3: return "intent.undoStep";
    default: return "intent.redoStep";
  }
}

Value Logged::params() const {
  if (const auto* c = command()) return c->params();
  if (const auto* u = std::get_if<Undo>(&op)) return Value(qor_json::Object{{"seq", Value(u->seq)}});
  if (const auto* r = std::get_if<Redo>(&op)) return Value(qor_json::Object{{"seq", Value(r->seq)}});
  // The step forms differ from the single ones in key and shape: an undo of 7 gives seq with 7, an
  // undoStep gives seqs with [7, 6, 5].
  return Value(qor_json::Object{{"seqs", seq_list(targets())}});
}

// ---- entry predicates ----

bool Entry::is_capture() const {
  if (actor != kAutosave && actor != kAutosaveSelf) return false;
  const auto* c = logged.command();
  // The actor alone is not enough: a command by an autosave actor that has no capture members is
  // treated like any other command.
  return c && capture_members(*c).has_value();
}

bool Entry::takes_stack() const {
  if (const auto* c = logged.command()) {
    // Only a bare setData is tested here; one inside a batch does not keep the batch off the
    // stack.
    if (const auto* d = c->as<command::EntitySetData>(); d && !d->set.undo) return false;
    // The actor matters for commands only. An undo or redo by the same actors still moves the
    // stacks.
    if (actor == kDerived || actor == kDeck) return false;
  }
  return !is_capture();
}

std::uint32_t Entry::lazy_floor() const noexcept {
  std::uint32_t floor = 0;
  if (const auto* c = logged.command()) floor = command::lazy_floor(*c);
  // The inverse counts as well as the command, so the floor covers both what a redo and what an
  // undo would run. An undo or redo entry has just its inverse to offer.
  for (const auto& i : inverse) floor = std::max(floor, command::lazy_floor(i));
  return floor;
}

// ---- drafting and finishing ----

std::expected<Payload, error::ModelError> payload(const Value& v) {
  auto text = qor_package::canon::compact(v);
  if (!text) return std::unexpected(error::ModelError::internal(text.error().message()));
  // The size is that of the compact text before the newline is added. A text of exactly kInlineMax
  // bytes stays inline; one byte more makes a blob of kInlineMax + 2 bytes.
  if (text->size() <= kInlineMax) return Payload{v};
  text->push_back('\n');
  return Payload{Payload::Blob{std::move(*text)}};
}

std::expected<LineDraft, error::ModelError> Entry::draft() const {
  LineDraft d;
  d.seq = seq;
  d.fixed.insert_or_assign("seq", Value(seq));
  d.fixed.insert_or_assign("actor", Value(actor));
  d.fixed.insert_or_assign("at", Value(at));
  d.fixed.insert_or_assign("command", Value(logged.command_name()));
  {
    qor_json::Array s;
    s.reserve(scope.size());
    for (const auto& e : scope) s.emplace_back(e);
    d.fixed.insert_or_assign("scope", Value(std::move(s)));
  }
  // group, step and batch are left out when unset, not written as null.
  if (group) d.fixed.insert_or_assign("group", Value(*group));
  if (step) d.fixed.insert_or_assign("step", Value(*step));
  if (batch) {
    d.fixed.insert_or_assign("batch", Value(qor_json::Object{{"id", Value(batch->id)}, {"req", Value(batch->req)}}));
  }

  auto params = payload(logged.params());
  if (!params) return std::unexpected(params.error());
  d.params = std::move(*params);

  qor_json::Array inv;
  inv.reserve(inverse.size());
  for (const auto& c : inverse) inv.push_back(c.to_value());
  auto inv_payload = payload(Value(std::move(inv)));
  if (!inv_payload) return std::unexpected(inv_payload.error());
  d.inverse = std::move(*inv_payload);

  // References are collected only from a payload that becomes a blob, as the line itself would no
  // longer show them. An inline payload adds none.
  if (d.params.is_blob()) {
    if (const auto* c = logged.command()) c->blob_refs(d.refs);
  }
  if (!inverse.empty() && d.inverse.is_blob()) {
    for (const auto& c : inverse) c.blob_refs(d.refs);
  }
  return d;
}

std::expected<Value, error::ModelError> LineDraft::finish(std::optional<std::string> params_ref,
                                                          std::optional<std::string> inverse_ref) const {
  // A reference too many is refused just like a missing one. Past both checks, a part without a
  // reference is known to be inline, so its value can be dereferenced below.
  if (params.is_blob() != params_ref.has_value()) {
    return std::unexpected(error::ModelError::internal("paramsRef is given exactly when params is a blob"));
  }
  if (inverse.is_blob() != inverse_ref.has_value()) {
    return std::unexpected(error::ModelError::internal("inverseRef is given exactly when inverse is a blob"));
  }
  // Works on a copy, so the draft stays as it was and can be finished again.
  qor_json::Object out = fixed;
  if (params_ref) {
    out.insert_or_assign("paramsRef", Value(*params_ref));
  } else {
    out.insert_or_assign("params", *params.value());
  }
  if (inverse_ref) {
    out.insert_or_assign("inverseRef", Value(*inverse_ref));
  } else {
    out.insert_or_assign("inverse", *inverse.value());
  }
  // refs is written as soon as one part is a blob, even if the list is empty; a fully inline line
  // has no such key.
  if (params_ref || inverse_ref) {
    qor_json::Array r;
    r.reserve(refs.size());
    for (const auto& p : refs) r.emplace_back(p);
    out.insert_or_assign("refs", Value(std::move(r)));
  }
  return Value(std::move(out));
}

// ---- shared checks and error shapes ----

std::optional<std::string> check_group(std::string_view text) {
  // An empty text is refused and not taken as no group; a caller without a group leaves the check
  // out.
  if (text.empty() || text.size() > 64 || !std::all_of(text.begin(), text.end(), group_byte)) {
    return std::string("a group is 1-64 bytes of [A-Za-z0-9._:-]");
  }
  return std::nullopt;
}

std::optional<std::string> check_req(std::string_view text) {
  static const std::string kWhy = "a request digest is c<n>: and 64 lowercase hex digits";
  const auto colon = text.find(':');
  // The colon must be at index 2 or later, which leaves room for c and at least one digit: c1:
  // passes, c: does not. It also makes the read of text[0] valid.
  if (colon == std::string_view::npos || colon < 2 || text[0] != 'c') return kWhy;
  for (std::size_t i = 1; i < colon; ++i) {
    if (text[i] < '0' || text[i] > '9') return kWhy;
  }
  const auto hex = text.substr(colon + 1);
  // Everything after the first colon is counted, so a second colon or a trailing byte fails here
  // or in the digit test.
  if (hex.size() != 64) return kWhy;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return kWhy;
  }
  return std::nullopt;
}

error::ModelError line_err(std::uint64_t seq, const de::DeErr& e) {
  return error::ModelError::params(e.path, fmt::format("intents.jsonl seq {}: {}", seq, e.message));
}

error::ModelError line_err(std::uint64_t seq, const de::DecodeFailure& f) {
  // A malformed value is reported with the seq of its line, while an exceeded limit keeps its own
  // error kind and carries no seq.
  if (const auto* e = std::get_if<de::DeErr>(&f)) return line_err(seq, *e);
  const auto& l = std::get<de::LimitExcess>(f);
  return error::ModelError::limit(l.kind, l.max, l.count);
}

error::ModelError prefix(error::ModelError e, std::string_view path) {
  if (const auto* p = e.as<error::InvalidParams>()) {
    // The path goes in front of the pointer, so /params and /id become /params/id. Errors of other
    // kinds have no pointer and pass unchanged.
    return error::ModelError::params(std::string(path) + p->pointer, p->why);
  }
  return e;
}

std::expected<std::uint64_t, error::ModelError> next_seq(std::uint64_t seq) {
  // Refused here because the unsigned sum would wrap to 0 and break the rising order of seqs.
  if (seq == UINT64_MAX) return std::unexpected(error::ModelError::internal("the seq is at u64::MAX"));
  return seq + 1;
}

}  // namespace qor_model::journal
