// Strict decoding of one journal line.
#include <fmt/format.h>

#include "qor_model/document/blob_ref.hpp"
#include "qor_model/journal/entry.hpp"

namespace qor_model::journal {

namespace {

using qor_json::Value;
using error::ModelError;

template <class T>
using R = std::expected<T, ModelError>;

/// Reads one payload: exactly one of the inline key and the reference key. A
/// reference must be an "intent-data/<sha256>.json" store path before the
/// blob reader sees it: anything else could name a file outside the store.
/// The inline payload is given as a view into the line (no copy of its
/// tree); a stored one is put into `held`.
R<const Value*> read_payload(de::Obj& o, std::uint64_t seq, std::string_view key, std::string_view ref_key,
                             const BlobReader& blobs, std::optional<Value>& held) {
  const bool has_inline = o.has(key);
  const bool has_ref = o.has(ref_key);
  // Equal flags mean both keys are present or neither is; one test refuses both cases.
  if (has_inline == has_ref) {
    return std::unexpected(
        line_err(seq, o.err(key, fmt::format("exactly one of {} and {}", key, ref_key))));
  }
  if (has_inline) {
    auto v = o.get(key);
    if (!v) return std::unexpected(line_err(seq, v.error()));
    return *v;
  }
  auto ref = o.str(ref_key);
  if (!ref) return std::unexpected(line_err(seq, ref.error()));
  if (!types::BlobRef::parse_ext(*ref, kPayloadFolder, kPayloadExt)) {
    return std::unexpected(line_err(seq, o.err(ref_key, "expected intent-data/<sha256>.json")));
  }
  // Without a reader, a reference fails just as an absent blob does. The error is BlobMissing
  // rather than a line error, so a caller can tell a lost file from a malformed line.
  auto stored = blobs ? blobs(*ref) : std::nullopt;
  if (!stored) return std::unexpected(ModelError(error::BlobMissing{std::string(*ref)}));
  held = std::move(*stored);
  // The pointer aims into the caller's `held`, which must stay alive and unchanged for as long as
  // the payload is used.
  return &*held;
}

/// The seqs of a step line: two or more, each at least 1, below the line's
/// seq, strictly descending (undo) or ascending (redo).
R<std::vector<std::uint64_t>> read_step_seqs(const Value& params, std::uint64_t seq, bool undo) {
  auto po = de::Obj::open(params, "/params");
  if (!po) return std::unexpected(line_err(seq, po.error()));
  auto arr = po->arr("seqs");
  if (!arr) return std::unexpected(line_err(seq, arr.error()));
  const std::string path = po->at("seqs");
  // One seq is refused here because a single entry is undone or redone by intent.undo or
  // intent.redo, which carry `seq` instead of a list.
  if ((*arr)->size() < 2) {
    return std::unexpected(line_err(seq, de::DeErr::at(path, "a step's line names two or more seqs")));
  }
  std::vector<std::uint64_t> seqs;
  seqs.reserve((*arr)->size());
  for (std::size_t i = 0; i < (*arr)->size(); ++i) {
    auto s = de::uint((**arr)[i], de::index(path, i), 1, UINT64_MAX);
    if (!s) return std::unexpected(line_err(seq, s.error()));
    seqs.push_back(*s);
  }
  if (auto f = po->finish(); !f) return std::unexpected(line_err(seq, f.error()));
  bool ordered = true;
  // For a line with seq 9, an undo list of 7, 4 passes. 4, 7 fails on order, 9, 4 fails because 9
  // is not below the line, and 7, 7 fails because equal neighbours break the strict order.
  for (std::size_t i = 0; i < seqs.size() && ordered; ++i) {
    if (seqs[i] >= seq) ordered = false;
    if (i > 0 && (undo ? seqs[i] >= seqs[i - 1] : seqs[i] <= seqs[i - 1])) ordered = false;
  }
  if (!ordered) {
    return std::unexpected(line_err(
        seq, de::DeErr::at(path, "distinct seqs below the line's, newest first (undoStep) or oldest first (redoStep)")));
  }
  return seqs;
}

// Reads the params of a single undo or redo. Only the shape is settled here; whether the seq fits
// the top of its stack is decided at replay, which has the history to compare with.
R<std::uint64_t> read_one_seq(const Value& params, std::uint64_t seq) {
  auto po = de::Obj::open(params, "/params");
  if (!po) return std::unexpected(line_err(seq, po.error()));
  auto s = po->uint("seq", 1, UINT64_MAX);
  if (!s) return std::unexpected(line_err(seq, s.error()));
  if (auto f = po->finish(); !f) return std::unexpected(line_err(seq, f.error()));
  return *s;
}

// Sorts a line by its command name. The four undo and redo names are taken first, since their
// params hold seqs and not a command's arguments; any other name goes to the command decoder,
// whose error paths are put under /params.
R<Logged> read_logged(std::string_view name, const Value& params, std::uint64_t seq) {
  if (name == "intent.undoStep" || name == "intent.redoStep") {
    const bool undo = name == "intent.undoStep";
    auto seqs = read_step_seqs(params, seq, undo);
    if (!seqs) return std::unexpected(seqs.error());
    if (undo) return Logged(Logged::UndoStep{std::move(*seqs)});
    return Logged(Logged::RedoStep{std::move(*seqs)});
  }
  if (name == "intent.undo" || name == "intent.redo") {
    auto s = read_one_seq(params, seq);
    if (!s) return std::unexpected(s.error());
    if (name == "intent.undo") return Logged(Logged::Undo{*s});
    return Logged(Logged::Redo{*s});
  }
  auto c = command::Command::decode_logged(name, params);
  if (!c) return std::unexpected(prefix(c.error(), "/params"));
  return Logged(std::move(*c));
}

}  // namespace

// Builds an Entry from one parsed line, or returns the first error met, so the order of the checks
// decides which error a bad line reports. The fields before the payloads are checked first, so a
// fault in one of them is reported without any blob being read. Nothing is handed out until the
// inverse has been decoded too.
std::expected<Entry, ModelError> decode_line(const Value& line, const BlobReader& blobs) {
  auto o = de::Obj::open(line, "");
  if (!o) return std::unexpected(ModelError::params("", "expected an object"));

  // Read before the other fields because their errors are tied to the line's seq; a failure here
  // has no seq to give and reports only path and message.
  auto seq = o->uint("seq", 1, UINT64_MAX);
  if (!seq) return std::unexpected(ModelError::params(seq.error().path, seq.error().message));
  const std::uint64_t s = *seq;
  auto fail = [s](const de::DeErr& e) { return std::unexpected(line_err(s, e)); };

  auto actor = o->short_str("actor", kActorMax);
  if (!actor) return fail(actor.error());
  auto at = o->uint("at", 0, UINT64_MAX);
  if (!at) return fail(at.error());
  auto name = o->str("command");
  if (!name) return fail(name.error());

  auto scope_arr = o->arr("scope");
  if (!scope_arr) return fail(scope_arr.error());
  // Kept in the line's order with any duplicates, since replay compares the whole list with the
  // recomputed scope. An empty array is accepted.
  std::vector<std::string> scope;
  scope.reserve((*scope_arr)->size());
  for (std::size_t i = 0; i < (*scope_arr)->size(); ++i) {
    const auto t = (**scope_arr)[i].get_string();
    if (!t) return fail(de::DeErr::at(de::index(o->at("scope"), i), "expected a string"));
    scope.emplace_back(*t);
  }

  std::optional<std::string> group;
  if (o->has("group")) {
    auto g = o->str("group");
    if (!g) return fail(g.error());
    if (auto why = check_group(*g)) return fail(o->err("group", *why));
    group = std::string(*g);
  }

  std::optional<std::uint64_t> step;
  if (o->has("step")) {
    // Handled apart because the range below would be 1 to 0 for the first line. For a line with
    // seq 5 the step may be 1 to 4, so a line can only join a step named by an earlier seq.
    if (s == 1) {
      o->skip("step");
      return fail(o->err("step", "the first line joins no step"));
    }
    auto st = o->uint("step", 1, s - 1);
    if (!st) return fail(st.error());
    step = *st;
  }

  std::optional<BatchKey> batch;
  if (o->has("batch")) {
    auto bv = o->get("batch");
    if (!bv) return fail(bv.error());
    auto bo = de::Obj::open(**bv, o->at("batch"));
    if (!bo) return fail(bo.error());
    auto id = bo->str("id");
    if (!id) return fail(id.error());
    // The batch id obeys the same rule as `group`, while `req` has its own check.
    if (auto why = check_group(*id)) return fail(bo->err("id", *why));
    auto req = bo->str("req");
    if (!req) return fail(req.error());
    if (auto why = check_req(*req)) return fail(bo->err("req", *why));
    if (auto f = bo->finish(); !f) return fail(f.error());
    batch = BatchKey{std::string(*id), std::string(*req)};
  }

  // These own payloads loaded from blobs. They are declared at this level because `params` and
  // `inverse` are pointers that may aim into them and are read until the end of the function.
  std::optional<Value> params_held, inverse_held;
  auto params = read_payload(*o, s, "params", "paramsRef", blobs, params_held);
  if (!params) return std::unexpected(params.error());
  auto inverse = read_payload(*o, s, "inverse", "inverseRef", blobs, inverse_held);
  if (!inverse) return std::unexpected(inverse.error());

  // Only the type is checked; the contents are not carried into the Entry.
  if (o->has("refs")) {
    auto refs = o->arr("refs");
    if (!refs) return fail(refs.error());
  }
  if (auto f = o->finish(); !f) return fail(f.error());

  auto logged = read_logged(*name, **params, s);
  if (!logged) return std::unexpected(logged.error());

  // These checks wait until here because they need the decoded command. An undo or redo line has
  // no command and so passes over them.
  if (step) {
    if (const auto* c = logged->command()) {
      if (const auto* d = c->as<command::EntitySetData>(); d && !d->set.undo) {
        return fail(de::DeErr::at("/step", "an undo: false entry joins no step"));
      }
      if (*actor == kDerived) return fail(de::DeErr::at("/step", "a core:derived entry joins no step"));
      if (*actor == kDeck) return fail(de::DeErr::at("/step", "a core:deck entry joins no step"));
    }
  }

  // The inverse is a flat list of commands, kept in the line's order because replay compares it
  // position by position. An empty array is valid; a batch inside it is refused, and the error
  // path names its index, such as /inverse/2 for the third command.
  const auto* inv = (*inverse)->get_array();
  if (!inv) return fail(de::DeErr::at("/inverse", "expected an array"));
  std::vector<command::Command> inv_cmds;
  inv_cmds.reserve(inv->size());
  for (std::size_t i = 0; i < inv->size(); ++i) {
    auto c = command::Command::decode_value_logged((*inv)[i]);
    if (!c) return std::unexpected(prefix(c.error(), fmt::format("/inverse/{}", i)));
    if (c->is<command::Batch>())
      return std::unexpected(ModelError::params(fmt::format("/inverse/{}", i), "an inverse holds no intent.batch"));
    inv_cmds.push_back(std::move(*c));
  }

  // Built in the result's place: an entry is large, and every line makes one.
  std::expected<Entry, ModelError> out(std::in_place, std::move(*logged));
  Entry& e = *out;
  e.seq = s;
  e.actor = std::move(*actor);
  e.at = *at;
  e.scope = std::move(scope);
  e.group = std::move(group);
  e.step = step;
  e.batch = std::move(batch);
  e.inverse = std::move(inv_cmds);
  return out;
}

}  // namespace qor_model::journal
