// The arrangement edit methods: "arrangement.applyOps", "arrangement.undo",
// "arrangement.redo", "arrangement.undoRemoteBatch" and "arrangement.getDoc".
// One request per arrangement runs at a time; later ones wait in the
// arrangement's queue (8 at most). A step runs on a working copy of the
// arrangement's history, at once when the cost model calls it cheap, else on
// the "qor-arr-apply" worker; its commit hands the op-log line to the
// writer, installs the new history and publishes "arrangementChanged".
// Answers are rendered on the client's write thread from values captured here.
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "qor_contract/canonical.hpp"
#include "qor_contract/cost.hpp"
#include "qor_engine_core/arrangement/arrangement.hpp"
#include "qor_engine_core/arrangement/catalog.hpp"
#include "qor_engine_core/arrangement/worker.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/journal/entry.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/error.hpp"

namespace qor_engine_core::arrangement {

using namespace control;

namespace {

namespace hist = qor_contract::history;
namespace aw = arr_worker;
using qor_contract::js::J;
using qor_json::Object;

using arr_ops::BatchReq;
using arr_ops::Held;
using arr_ops::InFlight;
using arr_ops::Kind;

// Marked retryable because the request changed nothing: callers return this before a job is taken
// or a result is committed.
RpcError busy(std::string_view reason) {
  return RpcError::typed("ENGINE_BUSY_ARR_APPLY",
                         fmt::format("The arrangement apply queue is full ({}); retry", reason),
                         Value(Object{{"retryable", Value(true)}}));
}

RpcError not_found(std::string_view id) { return model_rpc(qor_model::error::ModelError::not_found_arrangement(id)); }

// The details carry the current head, so a client can see which seq its next request has to build
// on.
RpcError seq_mismatch(std::uint64_t head, std::string message, std::optional<std::string_view> reason = std::nullopt) {
  Object d{{"seq", Value(head)}};
  if (reason) d.insert_or_assign("reason", Value(*reason));
  return RpcError::typed("SEQ_MISMATCH", std::move(message), Value(std::move(d)));
}

// Adds to the caller's details, which say why the id cannot be checked: "aheadOfHead" with the
// head, or the first seq still kept.
RpcError batch_expired(std::string_view id, Object details) {
  details.insert_or_assign("batchId", Value(id));
  details.insert_or_assign("retryable", Value(false));
  return RpcError::typed(
      "BATCH_ID_EXPIRED",
      fmt::format("The batch id {} cannot be checked against this arrangement's kept log; re-read and resynchronise",
                  qor_package::error::quoted(id)),
      Value(std::move(details)));
}

/// The top value of a stack: null, or {"label", "seq"}.
std::string top_text(const hist::LogEntry* row) {
  if (!row) return "null";
  std::string out = "{\"label\":";
  if (row->label) qor_contract::canonical::js_string(*row->label, out);
  else out += "null";
  out += fmt::format(",\"seq\":{}}}", row->seq);
  return out;
}

struct Tops {
  std::string undo = "null";
  std::string redo = "null";
};

// Stack tops are read from a live history that is in step. Without one both stay "null", even when
// the stored op log holds earlier edits.
Tops tops_of(const arrangements::Arr* a) {
  if (!a || !in_step(*a)) return {};
  const auto& h = *a->live->history;
  return {top_text(h.top_row(hist::Stack::Undo)), top_text(h.top_row(hist::Stack::Redo))};
}

/// The answer of a queued method, rendered later from what it shares.
struct Answer {
  bool history_method = false;
  std::optional<std::uint64_t> seq;
  std::uint64_t head = 0;
  std::vector<J> applied;
  std::vector<qor_contract::types::DroppedOp> dropped;
  std::optional<std::uint64_t> current_head;  // a replay
  bool stepped = false;
  std::uint64_t kept_remote = 0;
  Tops tops;

  // Written by hand with the keys in alphabetical order, so a new key belongs at its sorted place.
  // The optional keys depend on two things: `current_head` marks a replay, and `history_method`
  // adds "keptRemote" and "stepped".
  qor_wire::server::ResultText render() const {
    std::string out = "{\"applied\":[";
    for (std::size_t i = 0; i < applied.size(); ++i) {
      if (i) out += ',';
      qor_contract::js::write_json(applied[i], out, false);
    }
    out += "]";
    if (current_head) out += fmt::format(",\"currentHeadSeq\":{}", *current_head);
    out += ",\"dropped\":";
    qor_contract::types::write_json(dropped, out);
    out += fmt::format(",\"headSeq\":{}", head);
    if (history_method) out += fmt::format(",\"keptRemote\":{}", kept_remote);
    out += ",\"redoTop\":" + tops.redo;
    if (current_head) out += ",\"replayed\":true";
    out += ",\"seq\":" + (seq ? std::to_string(*seq) : std::string("null"));
    if (history_method) out += stepped ? ",\"stepped\":true" : ",\"stepped\":false";
    out += ",\"undoTop\":" + tops.undo + "}";
    return out;
  }

  void send(Cx& cx, Reply reply) && {
    // The size hint is taken before the lambda moves this object away. Three applied ops and one
    // dropped give 4 * 96 + 128 = 512.
    const std::size_t hint = (applied.size() + dropped.size()) * 96 + 128;
    cx.answer_deferred(std::move(reply), [a = std::move(*this)]() { return a.render(); }, hint);
  }
};

// None covers both a missing value and one that is not a whole non-negative number. Callers that
// must tell the two apart ask `absent` first.
std::optional<std::uint64_t> whole(const Value* v) { return v ? v->get_u64() : std::nullopt; }
bool absent(const Value* v) { return !v || v->is_null(); }

/// The batch id rule is the journal's group rule.
bool valid_batch_id(std::string_view id) { return !qor_model::journal::check_group(id); }

/// The three numbers of "MAJOR.MINOR.PATCH".
std::optional<std::array<std::uint64_t, 3>> version_of(std::string_view text) {
  std::array<std::uint64_t, 3> out{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    if (part == 3) return std::nullopt;
    auto dot = text.find('.', pos);
    std::string_view p = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // One leading plus sign per part is accepted, so "+1.2.3" reads as 1.2.3, while a lone "+" is
    // left empty and refused.
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char ch : p) {
      if (ch < '0' || ch > '9') return std::nullopt;
      // Tested before the multiplication, which would wrap around. With n = 1844674407370955161 a
      // digit 5 still fits and gives the largest 64-bit value, while a digit 6 is refused.
      if (n > (UINT64_MAX - static_cast<std::uint64_t>(ch - '0')) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    out[part++] = n;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return out;
}

/// Each op of a request line's "params"."ops" as compact text in its own key
/// order, numbers as written: the echo of a dropped op. `params` sorts the
/// keys of its objects. A repeated key takes its last value, as the tree does.
class OpTexts final : public qor_json::Handler {
 public:
  std::vector<std::string> ops;

  void null() override { scalar("null"); }
  void boolean(bool b) override { scalar(b ? "true" : "false"); }
  void number(const qor_json::Number&, std::string_view token) override { scalar(token); }
  void string(std::string_view s) override {
    if (!inside()) return;
    start_value();
    qor_json::append_string(ops.back(), s);
  }
  // Depth counts the open containers: the request object is 1, "params" 2, the "ops" array 3, so a
  // value that starts at depth 3 is a whole op. The texts are cleared here so that a repeated
  // "ops" array replaces the earlier one.
  void begin_array() override {
    if (depth_ == 2 && params_ && key2_ == "ops") {
      ops_ = true;
      ops.clear();
    } else if (inside()) {
      open('[');
    }
    ++depth_;
  }
  void begin_object() override {
    if (depth_ == 1) params_ = key1_ == "params";
    if (depth_ == 1) key2_.clear();
    // `open` has to run before the depth goes up: an op's own brace is seen at depth 3 and starts
    // a new text, where a nested one continues the text.
    if (inside()) open('{');
    ++depth_;
  }
  void key(std::string_view k) override {
    // Inside an op the key writes its own comma and sets `keyed_`, so that the value after it
    // writes none. Outside the ops, keys at depth 1 and 2 are only remembered, to recognise
    // "params" and "ops".
    if (inside() && depth_ > 3) {
      separate();
      qor_json::append_string(ops.back(), k);
      ops.back() += ':';
      keyed_ = true;
    } else if (depth_ == 1) {
      key1_ = k;
    } else if (depth_ == 2 && params_) {
      key2_ = k;
    }
  }
  void end_array() override { close(']'); }
  void end_object() override { close('}'); }

 private:
  // Inside the ops array: a value there is an op or a part of one.
  bool inside() const { return ops_ && depth_ >= 3; }
  void scalar(std::string_view text) {
    if (!inside()) return;
    start_value();
    ops.back() += text;
  }
  void open(char c) {
    start_value();
    ops.back() += c;
    first_.push_back(true);
  }
  // The depth is lowered first, so it now tells what surrounds the closed container. At 3 or more
  // that is the ops array or an op, and the bracket belongs to a text; at 2 the ops array itself
  // has ended.
  void close(char c) {
    --depth_;
    if (ops_ && depth_ >= 3) {
      ops.back() += c;
      first_.pop_back();
    } else if (ops_ && depth_ == 2) {
      ops_ = false;
    } else if (depth_ == 1) {
      params_ = false;
    }
  }
  // Three cases: a new op, a value after its key, or an array element. For {"a":[1,2]} the brace
  // starts the text, the bracket follows a key and gets no comma, 1 is first in its array, and 2
  // gets the comma.
  void start_value() {
    if (depth_ == 3) ops.emplace_back();
    else if (keyed_) keyed_ = false;
    else separate();
  }
  void separate() {
    if (!first_.back()) ops.back() += ',';
    first_.back() = false;
  }

  std::size_t depth_ = 0;
  std::string key1_, key2_;
  bool params_ = false;
  bool ops_ = false;
  bool keyed_ = false;
  // One flag per open container of the current op, true until its first key or element is written.
  // `open` pushes and `close` pops, so the two must stay paired.
  std::vector<bool> first_;
};

/// The ops of a request line as given; empty when the line does not hold
/// `count` of them.
std::vector<std::string> ops_as_given(const std::string& line, std::size_t count) {
  // The texts are matched to the parsed ops by position, so a failed read or a different count
  // gives no texts at all rather than misplaced ones.
  OpTexts t;
  qor_json::ReadOptions opts;
  opts.max_bytes = line.size();
  if (!qor_json::parse_events(line, t, opts) || t.ops.size() != count) return {};
  return std::move(t.ops);
}

/// The apply parameters; the ops are moved out of `params` on success.
std::expected<aw::Step::Apply, RpcError> parse_apply(Value& params, std::uint64_t& base_seq, const std::string* line) {
  // The checks all come before the ops are moved, so a refusal leaves `params` as it was.
  // "baseSeq" and "source" are required; label, undoable and contractVersion may be missing or
  // null.
  auto b = whole(params.find("baseSeq"));
  if (!b) return std::unexpected(aw::invalid_params("/baseSeq", "a non-negative integer is required"));
  base_seq = *b;
  aw::Step::Apply a;
  const Value* src = params.find("source");
  // A missing or non-string source gives none, which equals no word below and is refused like an
  // unknown word.
  auto s = src ? src->get_string() : std::nullopt;
  if (s == std::optional<std::string_view>("edit")) a.source = hist::Source::Edit;
  else if (s == std::optional<std::string_view>("seed")) a.source = hist::Source::Seed;
  else if (s == std::optional<std::string_view>("remote")) a.source = hist::Source::Remote;
  else return std::unexpected(aw::invalid_params("/source", "one of edit, seed, remote"));
  if (const Value* l = params.find("label"); !absent(l)) {
    if (!l->is_string()) return std::unexpected(aw::invalid_params("/label", "a string"));
    a.label = std::string(l->as_string());
  }
  if (const Value* u = params.find("undoable"); !absent(u)) {
    if (!u->is_bool()) return std::unexpected(aw::invalid_params("/undoable", "a boolean"));
    a.undoable = u->as_bool();
  }
  if (const Value* v = params.find("contractVersion"); !absent(v)) {
    if (!v->is_string()) return std::unexpected(aw::invalid_params("/contractVersion", "a string"));
    if (!version_of(v->as_string()))
      return std::unexpected(aw::invalid_params("/contractVersion", "MAJOR.MINOR.PATCH"));
    a.contract_version = std::string(v->as_string());
  }
  Value* ops = params.find("ops");
  if (!ops || !ops->is_array()) return std::unexpected(aw::invalid_params("/ops", "an array is required"));
  if (ops->as_array().size() > hist::kSetOpsLimit)
    return std::unexpected(
        aw::invalid_params("/ops", "too many ops in one batch",
                           Value(Object{{"count", Value(static_cast<std::uint64_t>(ops->as_array().size()))},
                                        {"limit", Value(hist::kSetOpsLimit)}})));
  // Both sides compare as three numbers, so 1.10.0 is above 1.9.0. The text was checked when it
  // was read, which is why the result is used without a test. Equal or older versions pass.
  if (a.contract_version && *version_of(*a.contract_version) > *version_of(hist::kPinnedContract))
    return std::unexpected(aw::update_required(std::nullopt, *a.contract_version));
  // From here the ops live in the step and "ops" in `params` is null. `begin` has to put them back
  // before the request can be queued again.
  a.ops = std::move(ops->as_array());
  *ops = Value();
  if (line) a.given = ops_as_given(*line, a.ops.size());
  return a;
}

// Two layers of result: the outer one is a refusal, the inner one tells a missing list (none) from
// a given one, which may be empty. Callers decide whether an empty list is allowed.
std::expected<std::optional<std::vector<std::uint64_t>>, RpcError> seq_list(const Value* v, std::string_view at) {
  if (absent(v)) return std::nullopt;
  if (!v->is_array()) return std::unexpected(aw::invalid_params(at, "an array of seqs"));
  std::vector<std::uint64_t> out;
  for (const auto& x : v->as_array()) {
    auto n = x.get_u64();
    if (!n) return std::unexpected(aw::invalid_params(at, "seqs are non-negative integers"));
    out.push_back(*n);
  }
  return out;
}

// Takes the list by value, since it sorts its copy and the caller's order has to stay.
bool distinct(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) == v.end();
}

// Rows are compared in order, so moving a scene counts as a change, and so does a new name,
// although the env built from the rows carries just ids and lengths.
bool same_rows(const qor_contract::types::SceneCatalog& a, const qor_contract::types::SceneCatalog& b) {
  if (a.tracks != b.tracks || a.scenes.size() != b.scenes.size()) return false;
  for (std::size_t i = 0; i < a.scenes.size(); ++i) {
    const auto &x = a.scenes[i], &y = b.scenes[i];
    if (x.id != y.id || x.name != y.name || x.meter != y.meter || x.loop_bars != y.loop_bars) return false;
  }
  return true;
}

/// The catalogue of the project's scenes and tracks the ops check against,
/// rebuilt only when the project value changes; a rebuild whose rows are
/// unchanged keeps its generation.
const std::shared_ptr<const qor_contract::ops::Env>& catalog(ArrDesk& d, const Proj& p) {
  auto& c = d.catalog;
  // The quick path for an unchanged project value. The value is stored below even when the rows
  // came out the same, so the next call does not compare them again.
  if (c.env && c.of == p.document.project) return c.env;
  auto rows = std::make_shared<const qor_contract::types::SceneCatalog>(arr_ops::catalog_of(*p.document.project));
  if (!c.env || !c.rows || !same_rows(*c.rows, *rows)) {
    auto env = std::make_shared<qor_contract::ops::Env>();
    for (const auto& s : rows->scenes) env->scenes.push_back({s.id, s.loop_bars});
    for (const auto& t : rows->tracks) env->tracks.push_back(t.track_id);
    c.env = std::move(env);
    c.rows = std::move(rows);
    // `finish` compares this number with the one noted at submit, so a step checked against the
    // old rows is refused instead of committed.
    ++c.gen;
  }
  c.of = p.document.project;
  return c.env;
}

/// The start of a step: the live history when in step, else the stored
/// document with the seq its op log last used.
aw::Start start_of(const arrangements::Arr& a) {
  // The live history is shared, not copied, at this point. A missing head counts as 0, so the
  // first line of an empty log gets seq 1.
  if (in_step(a)) return aw::Start{a.live->history};
  return aw::Start{aw::Start::Doc{a.doc ? a.doc->first : nullptr, a.head.value_or(0)}};
}

const char* source_label(Kind kind, const aw::Step& step) {
  if (const auto* ap = std::get_if<aw::Step::Apply>(&step.v)) return hist::word(ap->source).data();
  return kind == Kind::Undo ? "undo" : kind == Kind::Redo ? "redo" : "edit";
}

/// A refusal of a step; `no_room` ones hand a queued request back.
struct Refusal {
  RpcError err;
  bool no_room = false;
  Refusal(RpcError e, bool room = false) : err(std::move(e)), no_room(room) {}  // NOLINT(google-explicit-constructor)
};
Refusal no_room(RpcError e) { return Refusal(std::move(e), true); }

// The working form of a request. `reply` becomes empty once it is answered or handed to a job;
// `requeue` is set for requests that `drain` took from a queue, which may go back there instead of
// being refused.
struct Req {
  std::string id;
  std::optional<std::string> digest;
  std::optional<Reply> reply;
  Value params;
  Kind method = Kind::ApplyOps;
  bool requeue = false;
  std::shared_ptr<const std::string> text = nullptr;
};

void answer_err(Cx& cx, std::optional<Reply>& reply, RpcError err) {
  // The exchange empties the reply, so a request cannot be answered twice. Without a reply the
  // error is dropped.
  if (reply) cx.answer(std::move(*std::exchange(reply, std::nullopt)), std::unexpected(std::move(err)));
}

// Replies collected by `session_replaced`, which has no way to answer. The entry points that do
// have one call this first.
void flush_orphans(ArrDesk& d, Cx& cx) {
  auto orphans = std::move(d.orphans);
  d.orphans.clear();
  for (auto& r : orphans) cx.answer(std::move(r), std::unexpected(no_project()));
}

// Collects values whose release could be costly, so that the worker thread lets go of them later.
void to_graveyard(ArrDesk& d, std::shared_ptr<const void> v) {
  if (v) d.graveyard.push_back(std::move(v));
}

// Starts the arrangement's state afresh: a new generation, no pending references, and an index
// that matches the current head. The new generation makes steps and derives that left under the
// old state fail their check when they come back.
arr_ops::ArrState& install(ArrDesk& d, const std::string& id, const arrangements::Arr& a) {
  std::shared_ptr<const qor_model::arrangement::ArrangementRefs> refs;
  if (in_step(a)) {
    // Uses the index the live state already carries, and otherwise derives one here, on the
    // calling thread.
    refs = a.live->refs ? a.live->refs
                        : std::make_shared<const qor_model::arrangement::ArrangementRefs>(
                              aw::refs_of_j(a.live->history->doc() ? &*a.live->history->doc() : nullptr));
  } else if (a.doc && a.doc->first) {
    refs = std::make_shared<const qor_model::arrangement::ArrangementRefs>(aw::refs_of_doc(a.doc->first.get()));
  }
  const std::uint64_t gen = ++d.install_count;
  d.first_kept.erase(id);
  arr_ops::ArrState st;
  st.gen = gen;
  st.refs = std::move(refs);
  // `derived` ignores an index made at a lower seq than this one.
  st.refs_seq = a.head.value_or(0);
  auto [it, fresh] = d.states.insert_or_assign(id, std::move(st));
  return it->second;
}

/// What a commit gives: nothing to log (the head), or logged.
struct Committed {
  bool logged = false;
  std::uint64_t head = 0;
};

/// Commits a finished step: the line to the writer, the new live state, the
/// references it holds, the event. A full writer queue leaves `o` as it was.
std::expected<Committed, Refusal> commit(Session& e, ArrDesk& d, Cx& cx, const std::string& id,
                                         const InFlight::StartTag& start_tag, aw::Outcome& o, std::string_view source) {
  // A step without a log line changed nothing, so no state is touched. The head comes from the
  // project when the arrangement is still there, else from the step itself.
  if (!o.line) {
    std::uint64_t head = o.step ? o.step->head : 0;
    if (e.proj)
      if (auto it = e.proj->arrangements.find(id); it != e.proj->arrangements.end()) head = it->second.head.value_or(0);
    return Committed{false, head};
  }
  if (!e.proj) return std::unexpected(Refusal(no_project()));
  Proj& p = *e.proj;
  auto it = p.arrangements.find(id);
  if (it == p.arrangements.end()) return std::unexpected(Refusal(not_found(id)));
  arrangements::Arr& a = it->second;
  const std::uint64_t seq = o.step ? o.step->head : 0;
  const Value* line_seq = o.line->find("seq");
  // The line, the step and the arrangement have to agree on the next seq: at head 41 only a line
  // with seq 42 goes through. This keeps the op log free of gaps and repeats.
  if (!line_seq || line_seq->get_u64() != std::optional<std::uint64_t>(seq) || seq != a.head.value_or(0) + 1)
    return std::unexpected(Refusal(RpcError::internal()));
  // A project without a path has no log to append to. Its step skips the writer and changes the
  // live state alone.
  if (p.path) {
    if (!e.writer_tx || e.writer_gone) {
      e.writer_gone = true;
      return std::unexpected(Refusal(read_only("the writer thread is gone")));
    }
    // The line is handed over before anything in memory changes, so a refusal by the writer leaves
    // the arrangement at its old head.
    auto sent = e.writer_tx->try_send(writer::msg::AppendArrangement{a.folder, std::move(*o.line), seq});
    if (!sent) {
      // The queue gives the message back: the line stays with the step.
      if (auto* back = std::get_if<writer::msg::AppendArrangement>(&sent.error().message))
        o.line = std::move(back->line);
      // Just a full queue counts as lack of room and can be tried again. Any other send error
      // marks the writer as gone, and later commits then fail as read-only.
      if (sent.error().kind == writer::SendError::Kind::Full) return std::unexpected(no_room(writer_busy()));
      e.writer_gone = true;
      return std::unexpected(Refusal(read_only("the writer thread is gone")));
    }
    ++e.lines_sent;
  }
  arr_ops::Live live;
  // A step that grew out of the live history keeps that history's tag; one built from the stored
  // document gets a fresh tag.
  live.tag = start_tag.from_history ? start_tag.tag : ++p.arr_receipt_tag;
  hist::History h = std::move(o.history);
  // Log compaction may have raised the first kept seq since the step started, and the history has
  // to forget the same rows. The copy taken before trimming shares the dropped parts, so they are
  // released with the graveyard and not on this thread.
  if (auto fk = d.first_kept.find(id); fk != d.first_kept.end() && h.floor() < fk->second) {
    auto before = std::make_shared<const hist::History>(h);
    if (h.trim_to(fk->second) != 0) to_graveyard(d, std::move(before));
  }
  live.history = std::make_shared<const hist::History>(std::move(h));
  live.source = a.doc->first;
  // The old history is taken out before the live state is overwritten, as the assignment could
  // otherwise drop its last reference here.
  if (a.live) to_graveyard(d, std::exchange(a.live->history, nullptr));
  a.live = std::move(live);
  a.head = seq;
  send_graveyard(d);
  const auto now = e.now();
  // Keeps the time of the first unsaved edit, while `last_edit` moves on with every commit.
  if (!p.unsaved_since) p.unsaved_since = now;
  p.last_edit = now;
  // A step that applied ops is pending even when its own references are
  // empty: it may have dropped what the derived index still names (a deleted
  // instance, an undone variant), and only a pending step asks for the index
  // to be derived again.
  if (auto st = d.states.find(id); st != d.states.end() && (!o.refs.scenes.empty() || !o.refs.tracks.empty() ||
                                                            (o.step && !o.step->applied.empty())))
    st->second.pending.emplace_back(seq, std::move(o.refs));
  d.derive_wanted = true;
  // Published after the new head and history are in place, and before the caller answers the
  // request, so the event goes out ahead of the answer.
  cx.publish("arrangementChanged",
             Value(Object{{"arrangementId", Value(id)}, {"seq", Value(seq)}, {"source", Value(source)}}));
  return Committed{true, seq};
}

/// The answer of a committed (or empty) step.
void answer_step(const Session& e, Cx& cx, std::optional<Reply>& reply, const std::string& id, bool history_method,
                 const aw::Outcome& o, const Committed& c) {
  // Starts as the answer of a step that logged nothing: "seq" null and "stepped" false. An apply
  // that dropped all its ops still reports them; a logged step also fills in the applied ops and
  // the kept remote count.
  Answer ans{history_method, std::nullopt, c.head, {}, {}, std::nullopt, false, 0, {}};
  if (c.logged) {
    ans.seq = c.head;
    ans.stepped = true;
    if (o.step) {
      ans.applied = o.step->applied;
      ans.dropped = o.step->dropped;
      ans.kept_remote = o.step->kept_remote;
    }
  } else if (o.step && !history_method) {
    ans.dropped = o.step->dropped;
  }
  const arrangements::Arr* a = nullptr;
  if (e.proj)
    if (auto it = e.proj->arrangements.find(id); it != e.proj->arrangements.end()) a = &it->second;
  // Read after the commit, so the tops show the stacks with this step already on them.
  ans.tops = tops_of(a);
  if (reply) std::move(ans).send(cx, std::move(*std::exchange(reply, std::nullopt)));
}

/// Sends the request to the worker.
std::expected<void, Refusal> submit(Session& e, ArrDesk& d, Cx& cx, Req& r, aw::Step& step,
                                    const std::optional<BatchReq>& batch) {
  (void)cx;
  // Three jobs, one derive and one graveyard batch add up to the worker queue's five places. The
  // send below can still find it full, because `session_replaced` empties the job table while
  // older messages may be waiting.
  if (d.jobs.size() >= ArrDesk::kJobsRoom) return std::unexpected(no_room(busy("the worker's queue is full")));
  if (!e.proj) return std::unexpected(Refusal(no_project()));
  Proj& p = *e.proj;
  auto it = p.arrangements.find(r.id);
  if (it == p.arrangements.end() || !it->second.doc) return std::unexpected(Refusal(not_found(r.id)));
  const arrangements::Arr& a = it->second;
  // Notes what the step starts from: head, state generation, catalogue generation and live tag.
  // `finish` compares the first three again and refuses the result if one has changed.
  InFlight f;
  f.id = r.id;
  f.method = r.method;
  f.batch = batch;
  f.source = source_label(r.method, step);
  if (in_step(a)) f.start_tag = {true, a.live->tag};
  f.head = a.head.value_or(0);
  // Has to come before the generation is read, since this call may rebuild the catalogue and raise
  // it.
  const auto& env = catalog(d, p);
  f.catalog_gen = d.catalog.gen;
  auto st = d.states.find(r.id);
  f.gen = st == d.states.end() ? 0 : st->second.gen;
  aw::Job job;
  job.arrangement = r.id;
  if (batch) job.batch_tag = hist::Tag{batch->id, batch->digest};
  // A copy: if the send fails, `begin` still needs the ops in `step` to give a queued request its
  // params back.
  job.step = step;
  job.catalog = env;
  // The next tag is used in advance, but the counter moves only once the worker has taken the job.
  job.job_tag = d.job_tag + 1;
  job.epoch = d.epoch;
  job.start = start_of(a);
  job.limit = d.job_byte_limit;
  // A returned message means it was not accepted. Nothing has been recorded yet and the reply is
  // still with the request, so it can be refused or queued again.
  if (d.worker.try_send(std::move(job))) return std::unexpected(no_room(busy("the worker's queue is full")));
  const std::uint64_t tag = ++d.job_tag;
  if (r.reply) f.reply.emplace(std::move(*std::exchange(r.reply, std::nullopt)));
  // Marks the arrangement as occupied. Until the mark is erased, `serve` queues its later requests
  // and `drain` leaves them waiting.
  d.in_flight.insert_or_assign(r.id, tag);
  d.jobs.emplace(tag, std::move(f));
  return {};
}

/// The arrangement a request may change, installed for serving; refused when
/// the project, the arrangement or a pending commit holds it read-only or busy.
std::expected<arrangements::Arr*, Refusal> writable_arrangement(ArrDesk& d, Proj& p, const std::string& id) {
  if (auto why = p.read_only()) return std::unexpected(read_only(*why));
  auto it = p.arrangements.find(id);
  if (it == p.arrangements.end()) return std::unexpected(not_found(id));
  arrangements::Arr& a = it->second;
  if (a.read_only)
    return std::unexpected(
        read_only(fmt::format("the arrangement {}: {}", qor_package::error::quoted(id), *a.read_only)));
  if (!a.doc)
    return std::unexpected(
        read_only(fmt::format("the arrangement {} has no document", qor_package::error::quoted(id))));
  // This case and the next one pass with time, so they count as lack of room: a request from the
  // queue goes back to wait, while a new one is refused with a retryable error.
  if (d.pending && d.pending->involved.contains(id)) return std::unexpected(no_room(held_busy()));
  if (p.restored.contains(id))
    return std::unexpected(
        no_room(RpcError::typed("WRITER_BUSY",
                                fmt::format("The arrangement {} was just restored or added and the commit that lists "
                                            "its log is not yet sent (ADR 0008 R2); retry",
                                            qor_package::error::quoted(id)),
                                Value(Object{{"retryable", Value(true)}}))));
  // Makes sure a state with a generation exists, since `finish` refuses a step whose arrangement
  // has none.
  if (!d.states.contains(id)) install(d, id, a);
  return &a;
}

/// The request's batch id and the base seq of its first attempt, if it names one.
std::expected<std::optional<BatchReq>, Refusal> parse_batch(const Req& r, std::uint64_t head, bool history_method) {
  const Value* bid = r.params.find("batchId");
  const Value* fbs = r.params.find("firstBaseSeq");
  const Value* bs = r.params.find("baseSeq");
  if (absent(bid)) {
    if (!absent(fbs)) return std::unexpected(aw::invalid_params("/firstBaseSeq", "only with batchId"));
    return std::nullopt;
  }
  if (!bid->is_string() || !valid_batch_id(bid->as_string()))
    return std::unexpected(aw::invalid_params("/batchId", "1-64 bytes of [A-Za-z0-9._:-]"));
  if (history_method) {
    if (absent(bs)) return std::unexpected(aw::invalid_params("/baseSeq", "required with batchId"));
    if (!whole(bs)) return std::unexpected(aw::invalid_params("/baseSeq", "a non-negative integer"));
  } else if (!whole(bs)) {
    return std::unexpected(aw::invalid_params("/baseSeq", "a non-negative integer is required"));
  }
  if (!absent(fbs) && !whole(fbs))
    return std::unexpected(aw::invalid_params("/firstBaseSeq", "a non-negative integer"));
  const std::uint64_t base = *whole(bs);
  // Without "firstBaseSeq" this is taken as the first attempt. A request first sent at base 10 and
  // sent again at base 12 names 10 here, so the check for expiry looks back to where it may first
  // have been logged.
  const std::uint64_t first = absent(fbs) ? base : *whole(fbs);
  // Tested before the comparison with "baseSeq": a first base above the head points to a log this
  // arrangement does not hold, which is answered as an expired batch and not as a bad parameter.
  if (first > head)
    return std::unexpected(
        batch_expired(bid->as_string(), Object{{"head", Value(head)}, {"reason", Value("aheadOfHead")}}));
  if (first > base)
    return std::unexpected(
        aw::invalid_params("/firstBaseSeq",
                           "above baseSeq: firstBaseSeq is the baseSeq of the request's first attempt"));
  // Without a digest a later retry could not be told from another request with the same id.
  if (!r.digest) return std::unexpected(RpcError::internal());
  return BatchReq{std::string(bid->as_string()), *r.digest, first};
}

/// A retry of a batch the history logged is answered as it was: true once
/// answered; refused when the id was logged for another request.
std::expected<bool, Refusal> replay_logged_batch(Cx& cx, Req& r, const arrangements::Arr& a, const BatchReq& batch,
                                                 std::uint64_t head, bool history_method) {
  auto hit = a.live->history->batch_hit(batch.id);
  if (!hit) return false;
  const hist::BatchRef* recorded = nullptr;
  std::optional<std::uint64_t> seq;
  std::uint64_t replay_head = head;
  std::vector<J> applied;
  // A batch still in the log gives back its seq and applied ops. A popped one has just its seq
  // left, so the answer shows that as "headSeq", with "seq" null and no applied ops.
  if (const auto* l = std::get_if<hist::BatchHit::Logged>(&hit->v)) {
    recorded = &l->batch;
    seq = l->row.entry->seq;
    replay_head = *seq;
    applied = l->row.entry->applied;
  } else if (const auto* pp = std::get_if<hist::BatchHit::Popped>(&hit->v)) {
    recorded = &pp->batch;
    replay_head = pp->seq;
  }
  // The same id counts as a retry only when the request digest matches as well. The answer's
  // "headSeq" is the head as of the batch, and "currentHeadSeq" is today's.
  if (recorded && *recorded && (*recorded)->req == batch.digest) {
    Answer ans{history_method,           seq,        replay_head, std::move(applied), (*recorded)->dropped, head, true,
               (*recorded)->kept_remote, tops_of(&a)};
    if (r.reply) std::move(ans).send(cx, std::move(*std::exchange(r.reply, std::nullopt)));
    return true;
  }
  // Both kinds of hit know the seq they were logged at, one through its row and the other
  // directly.
  const std::uint64_t logged = std::visit(
      [](const auto& x) -> std::uint64_t {
        if constexpr (requires { x.row; }) return x.row.entry->seq;
        else return x.seq;
      },
      hit->v);
  return std::unexpected(RpcError::typed(
      "BATCH_ID_REUSED",
      fmt::format("The batch id {} was logged at seq {} for another request", qor_package::error::quoted(batch.id),
                  logged),
      Value(Object{{"batchId", Value(batch.id)}, {"retryable", Value(false)}, {"seq", Value(logged)}})));
}

/// The undo of remote edits a request names: one batch by seq, or a set of
/// seqs with an optional subset to keep.
std::expected<void, Refusal> parse_undo_remote(const ArrDesk& d, const arrangements::Arr& a, const Value& params,
                                               bool step_ok, aw::Step& step) {
  const Value* sv = params.find("seq");
  std::optional<std::uint64_t> seq;
  if (!absent(sv)) {
    seq = whole(sv);
    if (!seq) return std::unexpected(aw::invalid_params("/seq", "a non-negative integer"));
  }
  auto seqs = seq_list(params.find("seqs"), "/seqs");
  if (!seqs) return std::unexpected(seqs.error());
  // With "seqs" the request becomes a set undo: 1 to 256 distinct seqs, and "only", if given, a
  // non-empty distinct part of them.
  if (*seqs) {
    if ((*seqs)->empty() || (*seqs)->size() > 256) return std::unexpected(aw::invalid_params("/seqs", "1 to 256 seqs"));
    if (!distinct(**seqs)) return std::unexpected(aw::invalid_params("/seqs", "the seqs are distinct"));
  }
  // Without seqs an "only" of any shape is refused as out of place.
  if (!*seqs && !absent(params.find("only"))) return std::unexpected(aw::invalid_params("/only", "only with seqs"));
  auto only = seq_list(params.find("only"), "/only");
  if (!only) return std::unexpected(only.error());
  if (*seqs) {
    if (*only) {
      if ((*only)->empty()) return std::unexpected(aw::invalid_params("/only", "not a subset of seqs"));
      for (auto x : **only)
        if (std::find((*seqs)->begin(), (*seqs)->end(), x) == (*seqs)->end())
          return std::unexpected(aw::invalid_params("/only", "not a subset of seqs"));
      if (!distinct(**only)) return std::unexpected(aw::invalid_params("/only", "the seqs are distinct"));
    }
    if (seq) return std::unexpected(aw::invalid_params("/seq", "seq with seqs: send one of them"));
    step.v = aw::Step::UndoRemoteSet{std::move(**seqs), std::move(*only)};
    return {};
  }
  // Refuses early when the ops logged after the batch exceed the limit, before a step is built.
  // This needs a live history in step; `remote_row` gets the seq as the request gave it, possibly
  // none.
  if (step_ok)
    if (const auto* row = a.live->history->remote_row(seq)) {
      const auto later = a.live->history->later_ops(row->seq, false);
      if (later > d.remote_ops_limit)
        return std::unexpected(
            aw::invalid_params("/seqs", "too much has changed since these edits arrived to undo them safely",
                               Value(Object{{"count", Value(later)}, {"limitScanOps", Value(d.remote_ops_limit)}})));
    }
  step.v = aw::Step::UndoRemoteBatch{seq};
  return {};
}

/// The step a request asks for, checked against the arrangement's head seq.
std::expected<void, Refusal> parse_step(const ArrDesk& d, const arrangements::Arr& a, Req& r, std::uint64_t head,
                                        bool step_ok, aw::Step& step) {
  Value& params = r.params;
  if (r.method == Kind::ApplyOps) {
    std::uint64_t base = 0;
    // The parameters are checked in full before the base seq is compared, so a malformed request
    // is told so even when it is out of date as well.
    auto apply = parse_apply(params, base, r.text.get());
    if (!apply) return std::unexpected(apply.error());
    step.v = std::move(*apply);
    if (base != head)
      return std::unexpected(
          seq_mismatch(head, fmt::format("baseSeq {} is not the arrangement's head seq {}", base, head)));
    return {};
  }
  const Value* bs = params.find("baseSeq");
  // Here the base seq is optional. Without it the step applies to whatever the head is when the
  // request runs, which may be later than when it was sent if it waited in the queue.
  if (!absent(bs)) {
    auto base = whole(bs);
    if (!base) return std::unexpected(aw::invalid_params("/baseSeq", "a non-negative integer"));
    if (*base != head)
      return std::unexpected(seq_mismatch(head,
                                          fmt::format("baseSeq {} is not the arrangement's head seq {}", *base, head),
                                          "arrangement"));
  }
  if (r.method == Kind::Undo) step.v = aw::Step::Undo{};
  else if (r.method == Kind::Redo) step.v = aw::Step::Redo{};
  else return parse_undo_remote(d, a, params, step_ok, step);
  return {};
}

/// A batch whose first attempt is older than the history keeps has expired.
std::expected<void, Refusal> check_batch_kept(const arrangements::Arr& a, const BatchReq& batch, std::uint64_t head,
                                              bool step_ok) {
  // The earliest seq the batch can have been logged at is its first base plus one. With floor 20,
  // a first base of 19 passes and 18 has expired. Without a live history nothing can be looked up,
  // so only a first base equal to the head passes.
  const std::uint64_t first_kept = step_ok ? std::max<std::uint64_t>(a.live->history->floor(), 1) : head + 1;
  if (batch.first_base + 1 < first_kept)
    return std::unexpected(batch_expired(batch.id, Object{{"firstKeptSeq", Value(first_kept)}}));
  return {};
}

/// How a checked step runs: not at all, at once on this thread, or on the worker.
enum class RunChoice { Nothing, Inline, Worker };

/// The choice by the step's cost: nothing when it would change nothing,
/// inline when it is small.
RunChoice choose_run(const arrangements::Arr& a, const aw::Step& step, bool step_ok, bool history_method) {
  namespace cost = qor_contract::cost;
  // Without a live history in step there are no stacks to undo or redo from, so those methods have
  // nothing to do. An apply still works, but its history must first be built from the stored
  // document, which is left to the worker.
  if (!step_ok) return history_method ? RunChoice::Nothing : RunChoice::Worker;
  const hist::History& h = *a.live->history;
  std::optional<cost::Cost> c;
  if (const auto* ap = std::get_if<aw::Step::Apply>(&step.v)) c = cost::apply_cost(h, ap->ops, cost::kControlCap);
  else if (std::holds_alternative<aw::Step::Undo>(step.v)) c = cost::step_cost(h, false, cost::kControlCap);
  else if (std::holds_alternative<aw::Step::Redo>(step.v)) c = cost::step_cost(h, true, cost::kControlCap);
  else if (const auto* ur = std::get_if<aw::Step::UndoRemoteBatch>(&step.v))
    c = cost::undo_remote_cost(h, ur->seq, cost::kControlCap);
  else c = cost::undo_remote_set_cost(h, std::get<aw::Step::UndoRemoteSet>(step.v).seqs, cost::kControlCap);
  // No cost means that the step finds nothing to act on.
  if (!c) return RunChoice::Nothing;
  return c->runs_inline() ? RunChoice::Inline : RunChoice::Worker;
}

/// Runs a small step at once, within the inline bound; past it, on the worker.
std::expected<void, Refusal> run_inline(Session& e, ArrDesk& d, Cx& cx, Req& r, Proj& p, const arrangements::Arr& a,
                                        aw::Step& step, const std::optional<BatchReq>& batch, bool step_ok,
                                        bool history_method) {
  const hist::Tag tag = batch ? hist::Tag{batch->id, batch->digest} : hist::Tag{};
  // Holds its own reference to the env, so the raw pointer passed below stays valid during the
  // run.
  const auto env = catalog(d, p);
  const auto start = start_of(a);
  InFlight::StartTag start_tag;
  if (step_ok) start_tag = {true, a.live->tag};
  // Runs on a working history and on a copy of the step; the live state stays untouched until
  // `commit`. The step itself is needed again if the run passes the cap or the writer has no room.
  auto bounded = aw::run_bounded_tagged(start.history(), step, env.get(), d.inline_bound, batch ? &tag : nullptr);
  if (auto* err = std::get_if<RpcError>(&bounded)) return std::unexpected(std::move(*err));
  // Past 28672 bytes by default, the partial run is thrown away and the same step starts again on
  // the worker, whose default limit is 67108864 bytes.
  if (std::holds_alternative<aw::OverCap>(bounded)) return submit(e, d, cx, r, step, batch);
  auto& outcome = std::get<aw::Outcome>(bounded);
  auto committed = commit(e, d, cx, r.id, start_tag, outcome, source_label(r.method, step));
  if (!committed) return std::unexpected(committed.error());
  answer_step(e, cx, r.reply, r.id, history_method, outcome, *committed);
  return {};
}

/// Starts one request: its checks, then nothing to do, a replay, a run at
/// once or a job for the worker. Answers through `r.reply` unless refused.
std::expected<void, Refusal> begin_checked(Session& e, ArrDesk& d, Cx& cx, Req& r, aw::Step& step) {
  if (!e.proj) return std::unexpected(no_project());
  Proj& p = *e.proj;
  auto writable = writable_arrangement(d, p, r.id);
  if (!writable) return std::unexpected(writable.error());
  arrangements::Arr& a = **writable;
  const std::uint64_t head = a.head.value_or(0);
  const bool step_ok = in_step(a);
  const bool history_method = r.method != Kind::ApplyOps;
  auto batch = parse_batch(r, head, history_method);
  if (!batch) return std::unexpected(batch.error());
  // Has to come before `parse_step`, as a retry carries its old base seq. A batch sent at base 10
  // and logged as 11 gets its first answer again even if the head is now 12, where the base check
  // would refuse it.
  if (*batch && step_ok) {
    auto replayed = replay_logged_batch(cx, r, a, **batch, head, history_method);
    if (!replayed) return std::unexpected(replayed.error());
    if (*replayed) return {};
  }
  if (auto parsed = parse_step(d, a, r, head, step_ok, step); !parsed) return std::unexpected(parsed.error());
  // Reached when the history did not know the id. The batch then either never ran or is too old to
  // tell, and the second case is refused so that it cannot be applied twice.
  if (*batch)
    if (auto kept = check_batch_kept(a, **batch, head, step_ok); !kept) return std::unexpected(kept.error());
  switch (choose_run(a, step, step_ok, history_method)) {
    case RunChoice::Nothing: {
      Answer ans{history_method, std::nullopt, head, {}, {}, std::nullopt, false, 0, tops_of(&a)};
      if (r.reply) std::move(ans).send(cx, std::move(*std::exchange(r.reply, std::nullopt)));
      return {};
    }
    case RunChoice::Worker: return submit(e, d, cx, r, step, *batch);
    case RunChoice::Inline: break;
  }
  return run_inline(e, d, cx, r, p, a, step, *batch, step_ok, history_method);
}

/// Starts a request; a queued one refused for lack of room is handed back.
std::optional<Held> begin(Session& e, ArrDesk& d, Cx& cx, Req r) {
  // Kept outside `begin_checked` so that the ops moved into it are still at hand after a refusal.
  aw::Step step;
  auto res = begin_checked(e, d, cx, r, step);
  if (res) return std::nullopt;
  if (res.error().no_room && r.requeue) {
    // Undoes the move made by `parse_apply`; otherwise the next try would find "ops" null and
    // refuse the request. If the refusal came before parsing, the step holds no apply and the
    // params are still whole.
    if (auto* ap = std::get_if<aw::Step::Apply>(&step.v); ap && r.params.is_object())
      if (Value* ops = r.params.find("ops")) *ops = Value(qor_json::Array(std::move(ap->ops)));
    return Held{std::move(r.digest), std::move(r.reply), std::move(r.params), r.method, std::move(r.text)};
  }
  // A new request refused for lack of room ends here too, with its error, because `requeue` is
  // false for it.
  answer_err(cx, r.reply, std::move(res.error().err));
  return std::nullopt;
}

RpcError too_late() { return busy("the request waited past its deadline; it was not run"); }

bool expired(const ArrDesk& d, const std::optional<Reply>& reply) {
  // Measured from the moment the reply was handed over, so time spent in the queue counts. A
  // request without a reply does not expire.
  return reply && Clock::now() - reply->handed_at() > d.wait_limit;
}

// Runs the waiting requests in order until one goes to the worker, one is handed back or the queue
// is empty. Requests that finish at once let the loop go on to the next.
void drain(Session& e, ArrDesk& d, Cx& cx, const std::string& id) {
  for (;;) {
    if (d.in_flight.contains(id)) break;
    auto it = d.held.find(id);
    if (it == d.held.end() || it->second.empty()) break;
    // Taken out of the queue before it runs, because `begin` may change the map and leave the
    // iterator useless.
    Held h = std::move(it->second.front());
    it->second.pop_front();
    if (expired(d, h.reply)) {
      answer_err(cx, h.reply, too_late());
      continue;
    }
    auto back =
        begin(e, d, cx,
              Req{id, std::move(h.digest), std::move(h.reply), std::move(h.params), h.method, true, std::move(h.text)});
    if (back) {
      // `begin` may have reached code that changed the map; look the queue up again.
      d.held[id].push_front(std::move(*back));
      break;
    }
  }
  if (auto it = d.held.find(id); it != d.held.end() && it->second.empty()) d.held.erase(it);
}

void drain_all(Session& e, ArrDesk& d, Cx& cx) {
  // The ids are collected first, as `drain` erases emptied queues from the map this loop walks.
  std::vector<std::string> ids;
  for (const auto& [id, fifo] : d.held)
    if (!d.in_flight.contains(id)) ids.push_back(id);
  for (const auto& id : ids) drain(e, d, cx, id);
}

void send_derive(Session& e, ArrDesk& s) {
  // One derive at a time. A commit made meanwhile sets `derive_wanted` again, and `derived` calls
  // back here when the running one ends.
  if (!s.derive_wanted || s.derive_in_flight || !e.proj) return;
  s.derive_wanted = false;
  aw::Derive d;
  d.epoch = s.epoch;
  for (const auto& [id, st] : s.states) {
    if (st.pending.empty()) continue;
    auto it = e.proj->arrangements.find(id);
    if (it == e.proj->arrangements.end()) continue;
    const auto& a = it->second;
    aw::DeriveItem item;
    item.name = id;
    // Comes back with the index: the generation shows whether the arrangement was reinstalled
    // meanwhile, the head up to which seq the index holds.
    item.pair = {st.gen, a.head.value_or(0)};
    if (in_step(a)) item.doc = a.live->history->doc() ? *a.live->history->doc() : J();
    else if (a.doc && a.doc->first) item.doc = a.doc->first;
    else continue;
    d.items.push_back(std::move(item));
  }
  if (d.items.empty()) return;
  // A returned message means that the worker did not take it, so the wish is kept for a later
  // call.
  if (s.worker.try_send(std::move(d))) s.derive_wanted = true;
  else s.derive_in_flight = true;
}

void derived(Session& e, ArrDesk& d, aw::Derived got) {
  auto& s = d;
  // A result from an earlier project. The in-flight flag was already reset by `session_replaced`
  // and may by now stand for a newer derive, so it is left alone.
  if (got.epoch != s.epoch) return;
  s.derive_in_flight = false;
  for (auto& entry : got.refs) {
    auto it = s.states.find(entry.name);
    // Skips an arrangement that is gone or was reinstalled, and an index older than the one in
    // use.
    if (it == s.states.end() || it->second.gen != entry.pair.first || entry.pair.second < it->second.refs_seq) continue;
    auto& st = it->second;
    to_graveyard(d, std::exchange(st.refs, entry.refs));
    st.refs_seq = entry.pair.second;
    // The new index already covers these commits. An index made at seq 15 clears the pending rows
    // 14 and 15 and keeps 16. A failed derive brings no entries, so its pending references stay
    // and still count as in use.
    std::erase_if(st.pending, [&](const auto& pr) { return pr.first <= entry.pair.second; });
  }
  send_derive(e, d);
}

/// Completes a step the worker finished.
void finish(Session& e, ArrDesk& d, Cx& cx, InFlight f, aw::Outcome o) {
  // Frees the arrangement before answering, so that the `drain` its callers run next can start the
  // following request.
  auto refuse = [&](RpcError err) {
    d.in_flight.erase(f.id);
    answer_err(cx, f.reply, std::move(err));
  };
  // Later than the limit for waiting (8600 ms against 7350 by default), as the step has already
  // been worked out. Nothing is installed yet, so refusing here leaves the arrangement as it was.
  if (f.reply && Clock::now() - f.reply->handed_at() > d.commit_limit)
    return refuse(busy("the step finished past its commit deadline; nothing was applied"));
  if (!e.proj) return refuse(no_project());
  Proj& p = *e.proj;
  auto it = p.arrangements.find(f.id);
  const std::string replaced = fmt::format("the arrangement {} was replaced, removed or restored while the step ran",
                                           qor_package::error::quoted(f.id));
  if (it == p.arrangements.end()) return refuse(seq_mismatch(0, replaced, "arrangement"));
  const std::uint64_t head = it->second.head.value_or(0);
  auto st = d.states.find(f.id);
  // A new generation means that the arrangement was installed again, perhaps with the same head,
  // which the head check further down would not notice.
  if (st == d.states.end() || st->second.gen != f.gen) return refuse(seq_mismatch(head, replaced, "arrangement"));
  if (d.pending && d.pending->involved.contains(f.id)) return refuse(seq_mismatch(head, replaced, "arrangement"));
  if (head != f.head)
    return refuse(
        seq_mismatch(head, fmt::format("the arrangement's head moved from {} to {} while the step ran", f.head, head)));
  if (auto why = p.read_only()) return refuse(read_only(*why));
  (void)catalog(d, p);
  // The call before this refreshes the catalogue, so a project edit made while the step ran shows
  // up in the generation now.
  if (d.catalog.gen != f.catalog_gen)
    return refuse(seq_mismatch(head, "the scene catalog changed while the step ran", "catalog"));
  auto committed = commit(e, d, cx, f.id, f.start_tag, o, f.source);
  // The writer had no room, and `commit` left the outcome whole, so it is parked for `tick` to try
  // again. The in-flight mark stays, which keeps later requests queued behind it. The next try
  // repeats all the checks above.
  if (!committed && committed.error().no_room) {
    const std::string id = f.id;
    d.parked.erase(id);
    d.parked.emplace(id, std::make_pair(std::move(f), std::move(o)));
    return;
  }
  if (!committed) return refuse(std::move(committed.error().err));
  d.in_flight.erase(f.id);
  answer_step(e, cx, f.reply, f.id, f.method != Kind::ApplyOps, o, *committed);
}

void receipt(Session& e, ArrDesk& d, Cx& cx, aw::Receipt r) {
  flush_orphans(d, cx);
  // The job belongs to a replaced project; its reply was moved to the orphans then and has been
  // answered.
  if (r.epoch != d.epoch) return;
  auto it = d.jobs.find(r.job_tag);
  if (it == d.jobs.end()) return;
  InFlight f = std::move(it->second);
  d.jobs.erase(it);
  // Copied because `finish` takes the record, while the queue is still to be drained by this id.
  const std::string id = f.id;
  if (!r.result) {
    d.in_flight.erase(id);
    answer_err(cx, f.reply, std::move(r.result.error()));
  } else {
    finish(e, d, cx, std::move(f), std::move(*r.result));
  }
  drain(e, d, cx, id);
  // The finished job also freed a place in the job table, which requests of other arrangements may
  // be waiting for.
  drain_all(e, d, cx);
  send_derive(e, d);
}

// Errors found before the reply is taken are returned as the result. Once it is taken, the answer
// goes out through the reply itself, and the empty value returned here carries nothing.
Result serve(Session& e, ArrDesk& d, Cx& cx, Call& c, Kind kind) {
  flush_orphans(d, cx);
  if (!e.proj) return std::unexpected(no_project());
  const Value* idv = c.params.find("arrangementId");
  if (!idv || !idv->is_string()) return std::unexpected(aw::invalid_params("/arrangementId", "a string is required"));
  const std::string id(idv->as_string());
  if (expired(d, c.reply)) return std::unexpected(too_late());
  // A non-empty queue is enough to make a new request wait, even with no step in flight; otherwise
  // it would overtake the ones handed back for lack of room.
  if (d.in_flight.contains(id) || (d.held.contains(id) && !d.held.at(id).empty())) {
    auto& fifo = d.held[id];
    // Eight may wait, so the ninth is refused while one runs.
    if (fifo.size() >= ArrDesk::kFifoRoom) return std::unexpected(busy("the arrangement's FIFO is full"));
    fifo.push_back(Held{c.digest, std::exchange(c.reply, std::nullopt), c.params, kind, c.text});
    return Value();
  }
  (void)begin(e, d, cx, Req{id, c.digest, std::exchange(c.reply, std::nullopt), c.params, kind, false, c.text});
  send_derive(e, d);
  return Value();
}

}  // namespace

Result apply_ops(Session& e, ArrDesk& d, Cx& cx, Call& c) { return serve(e, d, cx, c, Kind::ApplyOps); }
Result undo(Session& e, ArrDesk& d, Cx& cx, Call& c) { return serve(e, d, cx, c, Kind::Undo); }
Result redo(Session& e, ArrDesk& d, Cx& cx, Call& c) { return serve(e, d, cx, c, Kind::Redo); }
Result undo_remote_batch(Session& e, ArrDesk& d, Cx& cx, Call& c) { return serve(e, d, cx, c, Kind::UndoRemoteBatch); }

// Reads without queueing: it answers from the last committed state even while a step is in flight,
// and works for an arrangement that cannot be edited.
Result get_doc(Session& e, ArrDesk& d, Cx& cx, Call& c) {
  flush_orphans(d, cx);
  if (!e.proj) return std::unexpected(no_project());
  Proj& p = *e.proj;
  const Value* idv = c.params.find("arrangementId");
  if (!idv || !idv->is_string()) return std::unexpected(aw::invalid_params("/arrangementId", "a string is required"));
  const std::string id(idv->as_string());
  auto it = p.arrangements.find(id);
  if (it == p.arrangements.end()) return std::unexpected(not_found(id));
  const auto& a = it->second;
  std::function<qor_wire::server::ResultText()> producer;
  const std::uint64_t head = a.head.value_or(0);
  if (in_step(a)) {
    // The history is shared as it is now and the tops and head are read now, so the three agree
    // even if a commit lands before the text is rendered.
    auto history = a.live->history;
    Tops t = tops_of(&a);
    producer = [history, t, head]() -> qor_wire::server::ResultText {
      std::string out = "{\"doc\":";
      out += history->doc() ? qor_contract::js::canonical(*history->doc()) : std::string("null");
      return out + ",\"redoTop\":" + t.redo + fmt::format(",\"seq\":{}", head) + ",\"undoTop\":" + t.undo + "}";
    };
  } else if (a.doc && a.doc->first) {
    auto doc = a.doc->first;
    // The stored document has no live history behind it, so both tops are null. If it cannot be
    // written as contract JSON, the answer is an internal error.
    producer = [doc, head]() -> qor_wire::server::ResultText {
      auto text = qor_package::canon::contract_json(*doc);
      if (!text) return RpcError::internal();
      return "{\"doc\":" + *text + fmt::format(",\"redoTop\":null,\"seq\":{},\"undoTop\":null}}", head);
    };
  } else {
    return std::unexpected(
        read_only(fmt::format("the arrangement {}: {}", qor_package::error::quoted(id),
                              a.read_only ? *a.read_only : std::string("its doc.json was refused"))));
  }
  if (c.reply) cx.answer_deferred(std::move(*std::exchange(c.reply, std::nullopt)), std::move(producer), 4096);
  return Value();
}

void session_replaced(ArrDesk& d) {
  auto& s = d;
  // Raising the epoch makes receipts, references and derives from the old project be ignored when
  // they arrive, since the jobs already sent are not taken back.
  ++s.epoch;
  s.worker.set_epoch(s.epoch);
  // Replies are moved out before the tables are cleared below. This function cannot answer them
  // itself, so `flush_orphans` does so at the next chance.
  for (auto& [tag, f] : s.jobs)
    if (f.reply) s.orphans.push_back(std::move(*f.reply));
  for (auto& [id, pk] : s.parked)
    if (pk.first.reply) s.orphans.push_back(std::move(*pk.first.reply));
  for (auto& [id, fifo] : s.held)
    for (auto& h : fifo)
      if (h.reply) s.orphans.push_back(std::move(*h.reply));
  // Parked histories can be large, so they are handed on for release elsewhere and not freed by
  // the clear below.
  for (auto& [id, pk] : s.parked)
    s.graveyard.push_back(std::make_shared<const hist::History>(std::move(pk.second.history)));
  // The insert or removal waiting for the writer went with its document; its
  // reply answers "Internal error" as it goes, as the document's record did.
  s.pending.reset();
  s.jobs.clear();
  s.parked.clear();
  s.held.clear();
  s.in_flight.clear();
  s.states.clear();
  s.first_kept.clear();
  s.derive_wanted = false;
  s.derive_in_flight = false;
  // The old document's catalogue goes with it; its generation goes on, so a
  // step that left under the old document never matches the new one's.
  const auto gen = s.catalog.gen;
  s.catalog = {};
  s.catalog.gen = gen;
}

void opened(Session& e, ArrDesk& d) {
  d.states.clear();
  if (!e.proj) return;
  for (const auto& [id, a] : e.proj->arrangements) {
    install(d, id, a);
    // One the open brought back from the journal is not listed by the package yet: its edits wait
    // for the commit that lists its log.
    if (a.origin_seq.value_or(0) != 0) e.proj->restored.insert(id);
  }
  // The installs above gave each arrangement an index for its current head, so nothing is pending.
  d.derive_wanted = false;
}

void changed(Session& e, ArrDesk& d, const std::vector<qor_model::arrangement::ArrEffect>& effects) {
  for (const auto& eff : effects) {
    if (eff.op == qor_model::arrangement::ArrEffect::Op::Remove) {
      // A step still running for a removed arrangement finds no state in `finish` and is refused.
      d.states.erase(eff.id);
      continue;
    }
    // Installing again gives a new generation, so a step started from the earlier content is
    // refused too.
    if (e.proj)
      if (auto it = e.proj->arrangements.find(eff.id); it != e.proj->arrangements.end()) install(d, eff.id, it->second);
  }
}

void compacted(ArrDesk& d, const std::map<std::string, std::uint64_t>& compacted) {
  for (const auto& [id, seq] : compacted) {
    auto [it, fresh] = d.first_kept.try_emplace(id, seq);
    // The first kept seq moves only upward, even if results arrive out of order. It takes effect
    // at the arrangement's next commit, which trims the history to it.
    if (!fresh) it->second = std::max(it->second, seq);
  }
}

void send_graveyard(ArrDesk& d) {
  auto& s = d;
  std::atomic<bool>* flag = s.worker.graveyard_busy();
  // One batch at a time: while the thread is busy with the last one, values keep collecting here.
  // Without a worker there is no flag, and they stay as well.
  if (s.graveyard.empty() || !flag || flag->load(std::memory_order_acquire)) return;
  // Raised before the send. Raised after it, it could overwrite the thread's own clearing and
  // block later batches.
  flag->store(true);
  auto back = s.worker.try_send(aw::Graveyard{std::move(s.graveyard)});
  s.graveyard.clear();
  if (back) {
    // The worker did not take the batch, so the flag is lowered and the values are kept for the
    // next call.
    flag->store(false);
    s.graveyard = std::move(std::get<aw::Graveyard>(*back).values);
  }
}

// Handles the messages the worker posts, on the control thread. False tells the caller that the
// value is none of the desk's.
bool wake(Session& e, ArrDesk& d, Cx& cx, std::any& value) {
  if (auto* r = std::any_cast<aw::Receipt>(&value)) {
    receipt(e, d, cx, std::move(*r));
    return true;
  }
  if (auto* jr = std::any_cast<aw::JobRefs>(&value)) {
    // Lets `in_use` count the references of a step that is still running. The job may have ended
    // or belong to an earlier project, and then they are dropped.
    if (jr->epoch == d.epoch)
      if (auto it = d.jobs.find(jr->job_tag); it != d.jobs.end()) it->second.refs = std::move(jr->refs);
    return true;
  }
  if (auto* dv = std::any_cast<aw::Derived>(&value)) {
    derived(e, d, std::move(*dv));
    return true;
  }
  return false;
}

void tick(Session& e, ArrDesk& d, Cx& cx) {
  flush_orphans(d, cx);
  // Moved out first, because `finish` may park a step again in the same map while this loop runs.
  auto parked = std::move(d.parked);
  d.parked.clear();
  for (auto& [id, pk] : parked) {
    finish(e, d, cx, std::move(pk.first), std::move(pk.second));
    drain(e, d, cx, id);
  }
  // Also covers arrangements with a step in flight, which `drain` does not touch, so their waiting
  // requests are told in time that they were too late.
  for (auto& [id, fifo] : d.held) {
    std::deque<Held> kept;
    for (auto& h : fifo) {
      if (expired(d, h.reply)) answer_err(cx, h.reply, too_late());
      else kept.push_back(std::move(h));
    }
    fifo.swap(kept);
  }
  std::erase_if(d.held, [](const auto& kv) { return kv.second.empty(); });
  // Gives requests handed back for lack of room another try, as no receipt may be due that would
  // start them.
  drain_all(e, d, cx);
  send_derive(e, d);
  send_graveyard(d);
}

}  // namespace qor_engine_core::arrangement
