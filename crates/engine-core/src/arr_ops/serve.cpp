// The arrangement edit methods: "arrangement.applyOps", "arrangement.undo",
// "arrangement.redo", "arrangement.undoRemoteBatch" and "arrangement.getDoc".
// A step runs on a working copy of the arrangement's history; its commit
// hands the op-log line to the writer, installs the new history and
// publishes "arrangementChanged". Answers are rendered on the client's
// write thread from values captured here.
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "control/state.hpp"
#include "qor_contract/canonical.hpp"
#include "qor_contract/cost.hpp"
#include "qor_engine_core/arr_worker.hpp"
#include "qor_engine_core/service.hpp"
#include "qor_json/write.hpp"
#include "qor_model/journal/entry.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/error.hpp"

namespace qor_engine_core::control {

namespace {

namespace hist = qor_contract::history;
namespace aw = arr_worker;
using qor_contract::js::J;
using qor_json::Object;

enum class Kind : std::uint8_t { ApplyOps, Undo, Redo, UndoRemoteBatch };

// Compared with the time since the reply was handed over; an older request is refused before any
// of its work starts.
constexpr auto kWaitLimit = std::chrono::milliseconds(7350);
// Most later ops tolerated when one remote batch is undone: 750000 still passes and 750001 is
// refused.
constexpr std::uint64_t kRemoteOpsLimit = 750000;

RpcError busy(std::string_view reason) {
  return RpcError::typed("ENGINE_BUSY_ARR_APPLY", fmt::format("The arrangement apply queue is full ({}); retry", reason),
                         Value(Object{{"retryable", Value(true)}}));
}

RpcError not_found(std::string_view id) { return model_rpc(qor_model::error::ModelError::not_found_arrangement(id)); }

// The current head goes into the details, so a client learns which seq to rebase on. The reason
// key is left out unless the caller gives one.
RpcError seq_mismatch(std::uint64_t head, std::string message, std::optional<std::string_view> reason = std::nullopt) {
  Object d{{"seq", Value(head)}};
  if (reason) d.insert_or_assign("reason", Value(*reason));
  return RpcError::typed("SEQ_MISMATCH", std::move(message), Value(std::move(d)));
}

// Marked not retryable, since sending the same id again can't be checked any better. The caller's
// details add the cause, either a reason or the first kept seq.
RpcError batch_expired(std::string_view id, Object details) {
  details.insert_or_assign("batchId", Value(id));
  details.insert_or_assign("retryable", Value(false));
  return RpcError::typed("BATCH_ID_EXPIRED",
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
  // The doubled brace is fmt's escape for a single one, so an unlabelled row at seq 7 gives
  // {"label":null,"seq":7}.
  out += fmt::format(",\"seq\":{}}}", row->seq);
  return out;
}

// Both members hold finished JSON text that the renderers splice in unquoted, hence the default
// word null.
struct Tops {
  std::string undo = "null";
  std::string redo = "null";
};

// Reads the history installed at the time of the call, so a step must install its result before
// asking for the tops.
Tops tops_of(const arrangements::Arr* a) {
  if (!a || !in_step(*a)) return {};
  const auto& h = *a->live->history;
  return {top_text(h.top_row(hist::Stack::Undo)), top_text(h.top_row(hist::Stack::Redo))};
}

/// The answer of a queued method, rendered later from what it shares.
struct Answer {
  // Set for undo, redo and undoRemoteBatch; it adds keptRemote and stepped to the answer.
  bool history_method = false;
  // Rendered as null when empty, for example when nothing was logged or when a replayed batch has
  // since been popped.
  std::optional<std::uint64_t> seq;
  std::uint64_t head = 0;
  std::vector<J> applied;
  std::vector<qor_contract::types::DroppedOp> dropped;
  std::optional<std::uint64_t> current_head;  // a replay
  bool stepped = false;
  std::uint64_t kept_remote = 0;
  Tops tops;

  // Works from the members alone, because it runs later on another thread while the control thread
  // may already have changed the arrangement. Keys are written in alphabetical order and the
  // optional ones keep their place in it, so put a new key where it sorts.
  qor_wire::server::ResultText render() const {
    std::string out = "{\"applied\":[";
    for (std::size_t i = 0; i < applied.size(); ++i) {
      if (i) out += ',';
      qor_contract::js::write_json(applied[i], out, false);
    }
    out += "]";
    if (current_head) out += fmt::format(",\"currentHeadSeq\":{}", *current_head);
    auto dropped_text = qor_json::compact(qor_contract::types::to_json(dropped));
    out += ",\"dropped\":" + dropped_text;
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
    // The size estimate must be taken before the lambda moves the vectors out of this object. Two
    // applied ops and one dropped give 3 * 96 + 128 = 416 bytes.
    const std::size_t hint = (applied.size() + dropped.size()) * 96 + 128;
    cx.answer_deferred(std::move(reply), [a = std::move(*this)]() { return a.render(); }, hint);
  }
};

std::optional<std::uint64_t> whole(const Value* v) { return v ? v->get_u64() : std::nullopt; }
// An explicit JSON null counts as a parameter that was not sent.
bool absent(const Value* v) { return !v || v->is_null(); }

/// The batch id rule is the journal's group rule.
bool valid_batch_id(std::string_view id) { return !qor_model::journal::check_group(id); }

// The id and digest together identify a request: same id and digest is a retry, same id with
// another digest is a reuse. first_base is the baseSeq of the first attempt, which a retry may
// have moved past.
struct BatchReq {
  std::string id;
  std::string digest;
  std::uint64_t first_base = 0;
};

/// The three numbers of "MAJOR.MINOR.PATCH".
std::optional<std::array<std::uint64_t, 3>> version_of(std::string_view text) {
  std::array<std::uint64_t, 3> out{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    if (part == 3) return std::nullopt;
    auto dot = text.find('.', pos);
    std::string_view p = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // One leading plus sign per part is accepted, so "+1.2.3" equals "1.2.3"; a plus sign alone
    // leaves an empty part and fails.
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char ch : p) {
      if (ch < '0' || ch > '9') return std::nullopt;
      // Tests for overflow before multiplying, so a part too large for 64 bits is refused instead
      // of wrapping to a small version.
      if (n > (UINT64_MAX - static_cast<std::uint64_t>(ch - '0')) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    out[part++] = n;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // Fewer than three parts, as in "1.2", end here.
  if (part != 3) return std::nullopt;
  return out;
}

/// The apply parameters; the ops are moved out of `params` on success.
std::expected<aw::Step::Apply, RpcError> parse_apply(Value& params, std::uint64_t& base_seq) {
  auto b = whole(params.find("baseSeq"));
  if (!b) return std::unexpected(aw::invalid_params("/baseSeq", "a non-negative integer is required"));
  base_seq = *b;
  aw::Step::Apply a;
  const Value* src = params.find("source");
  // A missing or non-string source stays nullopt, matches none of the three words and is refused;
  // there is no default source.
  auto s = src ? src->get_string() : std::nullopt;
  if (s == std::optional<std::string_view>("edit")) a.source = hist::Source::Edit;
  else if (s == std::optional<std::string_view>("seed")) a.source = hist::Source::Seed;
  else if (s == std::optional<std::string_view>("remote")) a.source = hist::Source::Remote;
  else return std::unexpected(aw::invalid_params("/source", "one of edit, seed, remote"));
  // Omitted optional parameters leave the field as Step::Apply initialises it.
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
    if (!version_of(v->as_string())) return std::unexpected(aw::invalid_params("/contractVersion", "MAJOR.MINOR.PATCH"));
    a.contract_version = std::string(v->as_string());
  }
  Value* ops = params.find("ops");
  if (!ops || !ops->is_array()) return std::unexpected(aw::invalid_params("/ops", "an array is required"));
  // Checked on the raw array, so an oversized batch is refused before its ops are moved or run.
  if (ops->as_array().size() > hist::kSetOpsLimit)
    return std::unexpected(aw::invalid_params("/ops", "too many ops in one batch",
                                              Value(Object{{"count", Value(static_cast<std::uint64_t>(ops->as_array().size()))},
                                                           {"limit", Value(hist::kSetOpsLimit)}})));
  // The client's version text was parsed successfully above, so it can be dereferenced here.
  // Arrays compare part by part as numbers: 1.10.0 is above 1.9.9, which a text comparison would
  // get wrong.
  if (a.contract_version && *version_of(*a.contract_version) > *version_of(hist::kPinnedContract))
    return std::unexpected(aw::update_required(std::nullopt, *a.contract_version));
  // The move comes after the last check, so a refused request leaves its ops in place.
  a.ops = std::move(ops->as_array());
  *ops = Value();
  return a;
}

std::expected<std::optional<std::vector<std::uint64_t>>, RpcError> seq_list(const Value* v, std::string_view at) {
  // An omitted list is a success holding nullopt, while [] is a success holding an empty vector.
  // The caller relies on the difference to choose between the forms of undoRemoteBatch.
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

// Takes its own copy because sorting would otherwise change the order of the caller's seqs.
bool distinct(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) == v.end();
}

/// The catalogue of the project's scenes and tracks the ops check against,
/// rebuilt only when the project value changes.
const qor_contract::ops::Env* catalog(Proj& p) {
  // Comparing the project pointer makes the common call cheap. The returned pointer is borrowed
  // from the project and may dangle after a later call rebuilds the catalogue.
  if (p.catalog && p.catalog_of == p.document.project) return p.catalog.get();
  auto env = std::make_shared<qor_contract::ops::Env>();
  for (const auto& deck : p.document.project->decks)
    for (const auto& scene : deck->scenes) {
      env->scenes.push_back({scene->id.str(), static_cast<double>(scene->length_bars)});
      for (const auto& t : scene->tracks) env->tracks.push_back(t->id.str());
    }
  // A new project value often has the same scenes and tracks. Then the old catalogue stays and
  // catalog_gen does not move. The comparison is by position, so a mere reordering counts as a
  // change.
  const bool same = p.catalog && p.catalog->tracks == env->tracks && [&] {
    if (p.catalog->scenes.size() != env->scenes.size()) return false;
    for (std::size_t i = 0; i < env->scenes.size(); ++i)
      if (p.catalog->scenes[i].id != env->scenes[i].id || p.catalog->scenes[i].loop_bars != env->scenes[i].loop_bars) return false;
    return true;
  }();
  if (!same) {
    p.catalog = std::move(env);
    ++p.catalog_gen;
  }
  // Recorded even when the contents were equal; without it every later call would rebuild and
  // compare again for the same project value.
  p.catalog_of = p.document.project;
  return p.catalog.get();
}

/// The start of a step: the live history when in step, else one built
/// over the stored document that continues after its head.
hist::History start_of(const arrangements::Arr& a) {
  // Returns a copy, which lets a failed or oversized run be thrown away without touching the
  // installed history.
  if (in_step(a)) return *a.live->history;
  std::optional<J> doc;
  if (a.doc && a.doc->first && !a.doc->first->is_null()) doc = J::from_json(*a.doc->first);
  auto h = hist::History::make(doc ? &*doc : nullptr);
  // A stored head of 12 makes the next logged seq 13, and an arrangement without a head starts at
  // 1. The commit in run() insists on that number.
  h.reserve_through(a.head.value_or(0));
  return h;
}

// Checks, runs and commits one edit step. Refusals come back as errors with the reply still in the
// call; on success the reply is moved out for the deferred answer and the returned empty Value is
// not that answer. A call without a reply still runs and commits. Nothing in the arrangement
// changes until the writer has accepted the line.
Result run(Engine& e, Cx& cx, Call& c, Kind kind) {
  if (!e.proj) return std::unexpected(no_project());
  Proj& p = *e.proj;
  // A working copy, since parse_apply() empties its ops; the call keeps its own parameters.
  Value params = c.params;
  const Value* idv = params.find("arrangementId");
  if (!idv || !idv->is_string()) return std::unexpected(aw::invalid_params("/arrangementId", "a string is required"));
  const std::string id(idv->as_string());
  if (c.reply && Clock::now() - c.reply->handed_at() > kWaitLimit)
    return std::unexpected(busy("the request waited past its deadline; it was not run"));
  // Writability.
  if (auto why = p.read_only()) return std::unexpected(read_only(*why));
  auto it = p.arrangements.find(id);
  if (it == p.arrangements.end()) return std::unexpected(not_found(id));
  arrangements::Arr& a = it->second;
  if (a.read_only)
    return std::unexpected(read_only(fmt::format("the arrangement {}: {}", qor_package::error::quoted(id), *a.read_only)));
  // This also guarantees that a.doc can be dereferenced when the new history is installed below.
  if (!a.doc) return std::unexpected(read_only(fmt::format("the arrangement {}: its doc.json was refused", qor_package::error::quoted(id))));
  // Another request involving this arrangement is still waiting for the writer; stepping now would
  // change what that request was built on.
  if (p.pending_arr && p.pending_arr->involved.contains(id)) return std::unexpected(held_busy());
  // mark_committed() empties this set after the commit that lists the log has been sent, so a
  // later retry gets through.
  if (p.restored.contains(id))
    return std::unexpected(RpcError::typed(
        "WRITER_BUSY",
        fmt::format("The arrangement {} was just restored or added and the commit that lists its log is not yet sent (ADR 0008 R2); retry",
                    qor_package::error::quoted(id)),
        Value(Object{{"retryable", Value(true)}})));
  const std::uint64_t head = a.head.value_or(0);
  // Sampled before the step. The commit replaces a.live, yet still needs to know whether a live
  // history existed beforehand.
  const bool step_ok = in_step(a);
  const bool history_method = kind != Kind::ApplyOps;
  // Batch id.
  std::optional<BatchReq> batch;
  const Value* bid = params.find("batchId");
  const Value* fbs = params.find("firstBaseSeq");
  const Value* bs = params.find("baseSeq");
  if (absent(bid)) {
    if (!absent(fbs)) return std::unexpected(aw::invalid_params("/firstBaseSeq", "only with batchId"));
  } else {
    if (!bid->is_string() || !valid_batch_id(bid->as_string()))
      return std::unexpected(aw::invalid_params("/batchId", "1-64 bytes of [A-Za-z0-9._:-]"));
    // Undo and redo normally work without baseSeq, but a batch id needs it to place the first
    // attempt in the log.
    if (history_method) {
      if (absent(bs)) return std::unexpected(aw::invalid_params("/baseSeq", "required with batchId"));
      if (!whole(bs)) return std::unexpected(aw::invalid_params("/baseSeq", "a non-negative integer"));
    } else if (!whole(bs)) {
      return std::unexpected(aw::invalid_params("/baseSeq", "a non-negative integer is required"));
    }
    if (!absent(fbs) && !whole(fbs)) return std::unexpected(aw::invalid_params("/firstBaseSeq", "a non-negative integer"));
    const std::uint64_t base = *whole(bs);
    // Without firstBaseSeq the request counts as its own first attempt.
    const std::uint64_t first = absent(fbs) ? base : *whole(fbs);
    // With head 10, a first attempt at 12 refers to a log this arrangement doesn't have, so the id
    // can't be checked. A first of 8 with baseSeq 6 passes here and fails the next test, as a
    // retry's base can't lie below its first.
    if (first > head) return std::unexpected(batch_expired(bid->as_string(), Object{{"head", Value(head)}, {"reason", Value("aheadOfHead")}}));
    if (first > base)
      return std::unexpected(aw::invalid_params("/firstBaseSeq", "above baseSeq: firstBaseSeq is the baseSeq of the request's first attempt"));
    // Without the request's digest a retry could not be told from a reused id, so the request
    // stops here.
    if (!c.digest) return std::unexpected(RpcError::internal());
    batch = BatchReq{std::string(bid->as_string()), *c.digest, first};
  }
  // A retry of a batch the history logged is answered as it was.
  if (batch && step_ok) {
    // Must come before the baseSeq checks. A batch sent at baseSeq 4 and logged as 5 is resent
    // with 4 when its answer was lost; checked against head 5 first, it would fail as a mismatch
    // instead of getting its answer.
    if (auto hit = a.live->history->batch_hit(batch->id)) {
      const hist::BatchRef* recorded = nullptr;
      std::optional<std::uint64_t> seq;
      std::uint64_t replay_head = head;
      std::vector<J> applied;
      if (const auto* l = std::get_if<hist::BatchHit::Logged>(&hit->v)) {
        recorded = &l->batch;
        seq = l->row.entry->seq;
        replay_head = *seq;
        applied = l->row.entry->applied;
      } else if (const auto* pp = std::get_if<hist::BatchHit::Popped>(&hit->v)) {
        // A popped batch has no row left to read, so seq stays null and applied empty; just the
        // seq it was logged at is known.
        recorded = &pp->batch;
        replay_head = pp->seq;
      }
      if (recorded && *recorded && (*recorded)->req == batch->digest) {
        // headSeq repeats the batch's own seq while currentHeadSeq tells the present one: logged
        // at 5 with the head now 9 gives 5 and 9. The tops are today's, not those of the first
        // answer.
        Answer ans{history_method, seq, replay_head, std::move(applied), (*recorded)->dropped, head, true, (*recorded)->kept_remote, tops_of(&a)};
        // Exchanging the reply for nullopt leaves none in the call, so the request can't be
        // answered twice.
        if (c.reply) std::move(ans).send(cx, std::move(*std::exchange(c.reply, std::nullopt)));
        return Value();
      }
      // The two kinds of hit keep their seq in different places; the lambda picks the one that
      // compiles for each alternative.
      const std::uint64_t logged = std::visit([](const auto& x) -> std::uint64_t {
        if constexpr (requires { x.row; }) return x.row.entry->seq; else return x.seq;
      }, hit->v);
      return std::unexpected(RpcError::typed(
          "BATCH_ID_REUSED",
          fmt::format("The batch id {} was logged at seq {} for another request", qor_package::error::quoted(batch->id), logged),
          Value(Object{{"batchId", Value(batch->id)}, {"retryable", Value(false)}, {"seq", Value(logged)}})));
    }
  }
  // The step.
  aw::Step step;
  if (kind == Kind::ApplyOps) {
    std::uint64_t base = 0;
    auto apply = parse_apply(params, base);
    if (!apply) return std::unexpected(apply.error());
    // The bases must be equal, not merely ordered: at head 7, both 6 and 8 are refused.
    if (base != head) return std::unexpected(seq_mismatch(head, fmt::format("baseSeq {} is not the arrangement's head seq {}", base, head)));
    step.v = std::move(*apply);
  } else {
    // A history method sent without baseSeq acts on whatever the head is now.
    if (!absent(bs)) {
      auto base = whole(bs);
      if (!base) return std::unexpected(aw::invalid_params("/baseSeq", "a non-negative integer"));
      if (*base != head)
        return std::unexpected(seq_mismatch(head, fmt::format("baseSeq {} is not the arrangement's head seq {}", *base, head), "arrangement"));
    }
    if (kind == Kind::Undo) step.v = aw::Step::Undo{};
    else if (kind == Kind::Redo) step.v = aw::Step::Redo{};
    else {
      const Value* sv = params.find("seq");
      std::optional<std::uint64_t> seq;
      if (!absent(sv)) {
        seq = whole(sv);
        if (!seq) return std::unexpected(aw::invalid_params("/seq", "a non-negative integer"));
      }
      auto seqs = seq_list(params.find("seqs"), "/seqs");
      if (!seqs) return std::unexpected(seqs.error());
      auto only = seq_list(params.find("only"), "/only");
      if (!only) return std::unexpected(only.error());
      // Two forms exist: a set named by seqs, optionally narrowed by only, or a single batch named
      // by seq. Neither seq nor seqs is also accepted and passes an empty seq on.
      if (*seqs) {
        if ((*seqs)->empty() || (*seqs)->size() > 256) return std::unexpected(aw::invalid_params("/seqs", "1 to 256 seqs"));
        if (!distinct(**seqs)) return std::unexpected(aw::invalid_params("/seqs", "the seqs are distinct"));
        if (*only) {
          for (auto x : **only)
            if (std::find((*seqs)->begin(), (*seqs)->end(), x) == (*seqs)->end() || (*only)->empty())
              return std::unexpected(aw::invalid_params("/only", "not a subset of seqs"));
          // An empty list never enters the loop above, so it needs its own refusal.
          if ((*only)->empty()) return std::unexpected(aw::invalid_params("/only", "not a subset of seqs"));
          if (!distinct(**only)) return std::unexpected(aw::invalid_params("/only", "the seqs are distinct"));
        }
        if (seq) return std::unexpected(aw::invalid_params("/seq", "seq with seqs: send one of them"));
        // Both lists are moved away here, so the checks that read them have to stay above this
        // line.
        step.v = aw::Step::UndoRemoteSet{std::move(**seqs), std::move(*only)};
      } else {
        if (*only) return std::unexpected(aw::invalid_params("/only", "only with seqs"));
        // Without a live history there is nothing to count, and the request is answered further
        // down as no step. A row that isn't found passes on to the step itself.
        if (step_ok)
          if (const auto* row = a.live->history->remote_row(seq)) {
            const auto later = a.live->history->later_ops(row->seq, false);
            if (later > kRemoteOpsLimit)
              return std::unexpected(aw::invalid_params("/seqs", "too much has changed since these edits arrived to undo them safely",
                                                        Value(Object{{"count", Value(later)}, {"limitScanOps", Value(kRemoteOpsLimit)}})));
          }
        step.v = aw::Step::UndoRemoteBatch{seq};
      }
    }
  }
  // Batch expiry.
  if (batch) {
    // The first attempt would have logged first_base + 1. If that seq lies before the kept log,
    // the batch may have been applied and forgotten, so running it could apply it twice. With
    // floor 20, a first base of 19 passes and 18 expires. Without a live history nothing is kept,
    // so at head 5 only a first base of 5 passes.
    const std::uint64_t first_kept = step_ok ? std::max<std::uint64_t>(a.live->history->floor(), 1) : head + 1;
    if (batch->first_base + 1 < first_kept)
      return std::unexpected(batch_expired(batch->id, Object{{"firstKeptSeq", Value(first_kept)}}));
  }
  // Nothing to do without a history for the history methods.
  if (!step_ok && history_method) {
    Answer ans{true, std::nullopt, head, {}, {}, std::nullopt, false, 0, {}};
    if (c.reply) std::move(ans).send(cx, std::move(*std::exchange(c.reply, std::nullopt)));
    return Value();
  }
  const hist::Tag tag = batch ? hist::Tag{batch->id, batch->digest} : hist::Tag{};
  const auto* env = catalog(p);
  const bool was_step = std::holds_alternative<aw::Step::Undo>(step.v) || std::holds_alternative<aw::Step::Redo>(step.v);
  const char* source_label = kind == Kind::Undo ? "undo" : kind == Kind::Redo ? "redo" : "edit";
  // The event names the source of an apply. It is read now because the second run below may move
  // the step away.
  if (auto* ap = std::get_if<aw::Step::Apply>(&step.v)) source_label = hist::word(ap->source).data();
  // Cheap steps run within the small cap; a larger one runs here with the
  // large limit (no apply worker runs them apart yet).
  auto bounded = aw::run_bounded_tagged(start_of(a), step, env, aw::kInlineBound, batch ? &tag : nullptr);
  // Starts as an internal error so that the variable has a value; each of the three branches below
  // replaces it.
  std::expected<aw::Outcome, RpcError> outcome = std::unexpected(RpcError::internal());
  // A result holding neither an outcome nor an error sends the step to the larger limit. That run
  // needs a new copy from start_of(), as the first one was given away, and can take the step
  // itself because the first run left it in place.
  if (auto* o = std::get_if<aw::Outcome>(&bounded)) outcome = std::move(*o);
  else if (auto* err = std::get_if<RpcError>(&bounded)) outcome = std::unexpected(std::move(*err));
  else outcome = aw::run_limited_tagged(start_of(a), std::move(step), env, aw::kJobByteLimit, batch ? &tag : nullptr);
  if (!outcome) return std::unexpected(outcome.error());
  (void)was_step;
  // Commit.
  Answer ans{history_method, std::nullopt, head, {}, {}, std::nullopt, false, 0, {}};
  if (outcome->step) {
    ans.dropped = outcome->step->dropped;
    ans.kept_remote = outcome->step->kept_remote;
  }
  // Without a line nothing was logged: the head stays, nothing is published and the answer says
  // stepped false.
  if (outcome->line) {
    const std::uint64_t seq = outcome->step ? outcome->step->head : 0;
    // The seq in the line, the head of the step and the old head plus one must agree, so at head 7
    // only 8 passes. The test precedes the send, which keeps a gap or a repeat out of the op log.
    const Value* line_seq = outcome->line->find("seq");
    if (!line_seq || line_seq->get_u64() != std::optional<std::uint64_t>(seq) || seq != head + 1)
      return std::unexpected(RpcError::internal());
    // A project with no path has no file to append to and skips the writer. Otherwise the send
    // precedes every change below: on a full queue the head is unchanged and the client can retry
    // with the same baseSeq.
    if (p.path) {
      if (auto s = send(e, writer::msg::AppendArrangement{a.folder, std::move(*outcome->line), seq}); !s)
        return std::unexpected(s.error());
      ++e.lines_sent;
    }
    // A continuing history keeps its tag; one built over the stored document takes the next number
    // from the project.
    const std::uint64_t tag_value = step_ok ? a.live->tag : ++p.arr_receipt_tag;
    arr_ops::Live live;
    // The refs are read from the new document before the next statement moves the history away.
    live.refs = std::make_shared<const qor_model::arrangement::ArrangementRefs>(
        aw::refs_of_j(outcome->history.doc() ? &*outcome->history.doc() : nullptr));
    // A new object is installed rather than the old one edited, so deferred answers that share the
    // old history still render what they captured.
    live.history = std::make_shared<const hist::History>(std::move(outcome->history));
    live.source = a.doc->first;
    live.tag = tag_value;
    a.live = std::move(live);
    a.head = seq;
    const auto now = e.now();
    // Keeps the time of the earliest uncommitted edit, while last_edit moves with each one.
    // mark_committed() resets the former.
    if (!p.unsaved_since) p.unsaved_since = now;
    p.last_edit = now;
    cx.publish("arrangementChanged",
               Value(Object{{"arrangementId", Value(id)}, {"seq", Value(seq)}, {"source", Value(source_label)}}));
    // An apply whose step logged no entry answers seq null, though headSeq still shows the new
    // head.
    ans.seq = outcome->step && outcome->step->logged ? std::optional<std::uint64_t>(seq) : std::nullopt;
    ans.head = seq;
    ans.stepped = true;
    if (outcome->step) ans.applied = outcome->step->applied;
    // A pop marker logs a seq, but no batch.
    if (!ans.seq && history_method) ans.seq = seq;
  }
  // Read after the install, so the tops describe the history as the step left it.
  ans.tops = tops_of(&a);
  if (c.reply) std::move(ans).send(cx, std::move(*std::exchange(c.reply, std::nullopt)));
  return Value();
}

// Reading skips the deadline and writability checks of run(), so a read-only arrangement still
// returns its document when it has one.
Result get_doc(Engine& e, Cx& cx, Call& c) {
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
    // Sharing the history keeps it alive for the write thread, and head and tops are captured at
    // the same moment, so the answer stays consistent even if a step commits before it is
    // rendered.
    auto history = a.live->history;
    Tops t = tops_of(&a);
    producer = [history, t, head]() -> qor_wire::server::ResultText {
      std::string out = "{\"doc\":";
      out += history->doc() ? qor_contract::js::canonical(*history->doc()) : std::string("null");
      return out + ",\"redoTop\":" + t.redo + fmt::format(",\"seq\":{}", head) + ",\"undoTop\":" + t.undo + "}";
    };
  } else if (a.doc && a.doc->first) {
    auto doc = a.doc->first;
    producer = [doc, head]() -> qor_wire::server::ResultText {
      auto text = qor_package::canon::contract_json(*doc);
      // The text is produced at render time, so a document that can't be written canonically turns
      // into an error there, after this method has already returned.
      if (!text) return RpcError::internal();
      // A stored document without live history has nothing to undo or redo, hence the fixed nulls.
      return "{\"doc\":" + *text + fmt::format(",\"redoTop\":null,\"seq\":{},\"undoTop\":null}}", head);
    };
  } else {
    return std::unexpected(read_only(fmt::format("the arrangement {}: {}", qor_package::error::quoted(id),
                                                 a.read_only ? *a.read_only : std::string("its doc.json was refused"))));
  }
  // The document's size isn't known before rendering, so a fixed hint is given.
  if (c.reply) cx.answer_deferred(std::move(*std::exchange(c.reply, std::nullopt)), std::move(producer), 4096);
  return Value();
}

}  // namespace

// Any name not compared here runs as undoRemoteBatch, so a new method routed to this function
// needs its own test first.
Result arrangement_method(Engine& e, Cx& cx, Call& c) {
  if (c.method == "arrangement.getDoc") return get_doc(e, cx, c);
  const Kind kind = c.method == "arrangement.applyOps" ? Kind::ApplyOps
                    : c.method == "arrangement.undo"   ? Kind::Undo
                    : c.method == "arrangement.redo"   ? Kind::Redo
                                                       : Kind::UndoRemoteBatch;
  return run(e, cx, c, kind);
}

}  // namespace qor_engine_core::control
