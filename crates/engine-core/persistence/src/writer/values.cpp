// Plain values of the writer's vocabulary: refusal fields, identity forms,
// operation names, and the poster that reaches the control thread.
#include <fmt/core.h>

#include "qor_engine_core/persistence/writer.hpp"

namespace qor_engine_core::writer {

using qor_json::Value;

std::string fail_text(const CommitFail& f) {
  if (auto* r = std::get_if<Refused>(&f)) return r->message;
  return std::get<std::string>(f);
}

// Marks a reply object as refused, overwriting any refused, code or path it already holds. Without
// a refusal, or when the value is not an object, it comes back unchanged.
Value refusal_fields(Value obj, const std::optional<Refused>& refused) {
  if (!refused || !obj.is_object()) return obj;
  auto& o = obj.as_object();
  o.insert_or_assign("refused", Value(true));
  o.insert_or_assign("code", Value(refused->code));
  o.insert_or_assign("path", Value(refused->path));
  return obj;
}

// The guard arrives either built or as the text saying why it could not be. The text becomes the
// error, so a config cannot be made here without a guard.
std::expected<IdentityConfig, std::string> IdentityConfig::build(
    const fs::path& dir, std::variant<qor_guard::path::LivePathGuard, std::string> guard) {
  if (auto* why = std::get_if<std::string>(&guard))
    return std::unexpected(fmt::format("the live-path guard cannot be built: {}", *why));
  return IdentityConfig{dir, std::get<qor_guard::path::LivePathGuard>(std::move(guard)), std::nullopt};
}

Value identity_json(const qor_package::identity::Identity& id) {
  qor_json::Object o;
  o.insert_or_assign("state", Value(qor_package::identity::state_name(id.state)));
  // copiedFrom is present in every result, as null when there is none. The fields below are left
  // out when unset, and retryable appears only as true.
  o.insert_or_assign("copiedFrom", id.copied_from ? Value(*id.copied_from) : Value());
  if (id.why) o.insert_or_assign("why", Value(id.why->name()));
  if (id.retryable) o.insert_or_assign("retryable", Value(true));
  if (id.other_path) o.insert_or_assign("otherPath", Value(id.other_path->string()));
  if (id.errno_word) o.insert_or_assign("errno", Value(*id.errno_word));
  return Value(std::move(o));
}

// Gives at most one notice, and the order of the tests decides which. A reidentified project is
// reported first, whatever its state.
std::optional<Value> identity_notice(const qor_package::identity::Identity& id) {
  using qor_package::identity::IdentityState;
  using qor_package::identity::Why;
  if (id.reidentified) {
    return Value(qor_json::Object{{"kind", Value("reidentified")},
                                  {"projectId", Value(id.id)},
                                  {"copiedFrom", id.copied_from ? Value(*id.copied_from) : Value()},
                                  {"why", Value(id.reidentified->name())}});
  }
  // A duplicate is worth a notice only when its reason is a failed commit; with another reason, or
  // none, the function ends in nullopt.
  if (id.state == IdentityState::Duplicate && id.why && *id.why == Why(Why::CommitFailed)) {
    return Value(qor_json::Object{{"kind", Value("reidentifyFailed")},
                                  {"why", Value("commitFailed")},
                                  {"errno", id.errno_word ? Value(*id.errno_word) : Value()}});
  }
  // Unverified for lack of a registry stays silent. Unverified with no reason at all still gives a
  // notice, with why set to null.
  if (id.state == IdentityState::Unverified && !(id.why && *id.why == Why(Why::NoRegistry))) {
    return Value(qor_json::Object{{"kind", Value("identityUnverified")},
                                  {"why", id.why ? Value(id.why->name()) : Value()}});
  }
  if (id.state == IdentityState::Conflict) return Value(qor_json::Object{{"kind", Value("identityConflict")}});
  return std::nullopt;
}

Value identity_unavailable_notice(const std::string& why) {
  return Value(qor_json::Object{{"kind", Value("identityUnavailable")}, {"why", Value(why)}});
}

std::string_view OpenedMode::word() const {
  switch (kind) {
    case Kind::ReadWrite: return "readWrite";
    case Kind::Recovery: return "recovery";
    case Kind::Reader: return "reader";
    case Kind::ReadOnly: return "readOnly";
  }
  // Reached only if kind holds a value outside the four cases.
  return "readOnly";
}

std::string_view ledger_path(Ledger l) { return l == Ledger::Goals ? "goals/ledger.jsonl" : "actions/log.jsonl"; }

std::string_view op_name(const ToWriter& m) {
  // Indexed by the variant's index, so the entries must stand in the order of ToWriter's
  // alternatives: index 0 gives recordingLatency and index 30 gives pluginStates.
  static constexpr std::string_view kNames[] = {
      "recordingLatency", "resolveIdentity", "open",      "emptyTrash",   "create",       "append",
      "putStateBlobs",    "commit",          "appendArrangement", "arrangement", "saveSession", "saveSync",
      "adoptBlob",        "registerMedia",   "gc",        "putData",      "confirmData",  "readData",
      "sideWrite",        "",                "",          "",             "cachePut",     "cacheWrite",
      "cacheRead",        "remapData",       "close",     "syncLogs",     "saveAs",       "export",
      "pluginStates"};
  // Checks the count only. Two swapped names would still compile, so a new message kind needs its
  // name at the matching place.
  static_assert(std::size(kNames) == std::variant_size_v<ToWriter>);
  // The three ledger messages are answered before the table is used, because their names depend on
  // which ledger they carry.
  if (auto* a = std::get_if<msg::LedgerAppend>(&m)) return a->ledger == Ledger::Goals ? "goalsAppend" : "actionsAppend";
  if (auto* r = std::get_if<msg::LedgerRead>(&m)) return r->ledger == Ledger::Goals ? "goalsRead" : "actionsRead";
  if (auto* c = std::get_if<msg::LedgerCompact>(&m)) return c->ledger == Ledger::Goals ? "goalsCompact" : "actionsCompact";
  return kNames[m.index()];
}

// The waker is moved into the returned function and lives as long as it does. The result of wake
// is discarded, so whoever posts does not learn whether the value arrived.
Post post_through(qor_wire::service::Waker waker) {
  return [w = std::move(waker)](std::any v) { (void)w.wake(std::move(v)); };
}

}  // namespace qor_engine_core::writer

namespace qor_engine_core::arrangements {

SnapshotPtr empty_snapshot() {
  // Built once, on first use, and shared by every caller after that; the initialisation is
  // thread-safe and the snapshot is const.
  static const SnapshotPtr empty = std::make_shared<const Snapshot>();
  return empty;
}

// True only when a live history exists and its source equals the document's current first. Each
// link is tested before it is followed, so the order of the conditions matters.
bool history_in_step(const Arr& a) {
  return a.live && a.live->history && a.doc && a.doc->first && a.live->source == a.doc->first;
}

// Every arrangement gets an entry. One with a loaded document that is not read-only is Open; the
// others are Carried, with only their folder.
SnapshotPtr snapshot(const std::map<std::string, Arr>& arrs) {
  if (arrs.empty()) return empty_snapshot();
  auto snap = std::make_shared<Snapshot>();
  for (const auto& [id, arr] : arrs) {
    if (arr.doc && arr.doc->first && !arr.read_only) {
      // A missing head is recorded as 0, and the contract stays null unless the history is in step
      // below.
      ArrSnap::Open o{arr.folder, arr.head.value_or(0), arr.doc->first, nullptr};
      if (history_in_step(arr) && arr.live->history->doc())
        o.contract = std::make_shared<const qor_contract::js::J>(*arr.live->history->doc());
      snap->emplace(id, ArrSnap{std::move(o)});
    } else {
      snap->emplace(id, ArrSnap{ArrSnap::Carried{arr.folder}});
    }
  }
  return snap;
}

}  // namespace qor_engine_core::arrangements
