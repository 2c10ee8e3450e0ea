// The writer link, the errors every handler answers, and the small services
// the handlers share.
#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "qor_engine_core/session/ids.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_model/document/fresh.hpp"

namespace qor_engine_core::control {

// Answers nullopt when the project can be written, else the reason it can't. A recorded write
// failure is tested first, so it hides the mode's own reason even in ReadWrite mode.
std::optional<std::string> Proj::read_only() const {
  if (write_failure) return fmt::format("a write failed: {}", *write_failure);
  switch (mode.kind) {
    case writer::OpenedMode::Kind::ReadWrite: return std::nullopt;
    case writer::OpenedMode::Kind::Recovery: return fmt::format("recovery mode: {}", mode.why);
    case writer::OpenedMode::Kind::Reader: return fmt::format("reader mode: {}", mode.why);
    case writer::OpenedMode::Kind::ReadOnly: return mode.why;
  }
  return std::nullopt;
}

RpcError no_project() { return RpcError::typed("NO_PROJECT", "No project is open"); }

RpcError writer_busy() {
  return RpcError::typed("WRITER_BUSY", "The package writer's queue is full; retry",
                         Value(qor_json::Object{{"retryable", Value(true)}}));
}

RpcError engine_busy(std::string message) {
  return RpcError::typed("ENGINE_BUSY", std::move(message), Value(qor_json::Object{{"retryable", Value(true)}}));
}

RpcError not_a_package(std::string_view path) {
  return RpcError::typed("NOT_A_PACKAGE", "a project is a .qorproject folder",
                         Value(qor_json::Object{{"path", Value(path)}}));
}

RpcError seq_conflict(std::uint64_t base, std::uint64_t head) {
  return RpcError::typed("SEQ_CONFLICT", fmt::format("baseSeq {} is not the document's seq {}", base, head),
                         Value(qor_json::Object{{"seq", Value(head)}}));
}

// Details that are not a JSON object are replaced by an empty object, so a client can index the
// error's details without testing their type.
RpcError open_rpc(const writer::OpenError& e) {
  return RpcError::typed(e.code, e.message, e.details.is_object() ? e.details : Value::object());
}

RpcError held_busy() {
  return RpcError::typed("WRITER_BUSY", "An arrangement request is waiting for the package writer; retry",
                         Value(qor_json::Object{{"retryable", Value(true)}}));
}

// Hands one message to the writer without blocking. The flag `gone` latches: after a missing
// sender or any send error other than Full, later calls are refused here without trying the queue
// again.
std::expected<void, RpcError> offer(std::optional<writer::Sender>& tx, bool& gone, writer::ToWriter m) {
  if (!tx || gone) {
    gone = true;
    return std::unexpected(read_only("the writer thread is gone"));
  }
  auto r = tx->try_send(std::move(m));
  if (r) return {};
  // A full queue is a refusal the client retries; the link stays live.
  if (r.error().kind == writer::SendError::Kind::Full) return std::unexpected(writer_busy());
  gone = true;
  return std::unexpected(read_only("the writer thread is gone"));
}

std::expected<void, RpcError> send(Session& e, writer::ToWriter m) {
  return offer(e.writer_tx, e.writer_gone, std::move(m));
}

bool in_step(const arrangements::Arr& a) { return arrangements::history_in_step(a); }

// Once live history has a document, its name is final: a missing or non-string name there gives an
// empty string, not the stored document's name. The stored document is read when there is no such
// history.
std::string arr_name(const arrangements::Arr& a) {
  if (in_step(a) && a.live->history->doc()) {
    const auto* n = a.live->history->doc()->get("name");
    return n && n->is_string() ? n->as_string() : std::string();
  }
  if (a.doc && a.doc->first)
    if (const Value* n = a.doc->first->find("name"))
      if (auto s = n->get_string()) return std::string(*s);
  return {};
}

// A live history with no logged rows still answers with the stored document, shared and not
// copied. Otherwise each call renders a new Value. The result is null when the arrangement has no
// document.
arrangements::JsonPtr current_value(const arrangements::Arr& a) {
  if (in_step(a) && a.live->history->doc() && !a.live->history->log().rows.empty())
    return std::make_shared<const Value>(a.live->history->doc()->to_json());
  return a.doc ? a.doc->first : nullptr;
}

arrangements::SnapshotPtr arr_snapshot(const Proj& p) { return arrangements::snapshot(p.arrangements); }

writer::msg::Commit commit_message(const Proj& p, std::optional<writer::Ticket> ticket) {
  writer::msg::Commit c;
  c.ticket = ticket;
  // One read of the sequence serves both the horizon cut and the message, so the two describe the
  // same document state.
  const std::uint64_t seq = p.document.seq;
  c.horizon = p.document.history.horizon_cut(seq, 1000);
  c.epoch = p.epoch;
  c.document = p.document.project;
  c.arrangements = arr_snapshot(p);
  c.seq = seq;
  c.stale = p.stale_state;
  return c;
}

// Clears the flags that uncommitted() tests. It leaves committed_last_seq alone, so with that at 4
// and the document at seq 7 uncommitted() still answers true.
void mark_committed(Proj& p) {
  p.unsaved_since.reset();
  p.actions_pending = false;
  p.actions_compacting = false;
  // The commit just sent lists every arrangement's op log.
  p.restored.clear();
  p.commit_due = false;
}

bool uncommitted(const Proj& p) {
  return p.committed_last_seq < p.document.seq || p.unsaved_since || p.actions_pending || p.actions_compacting ||
         !p.restored.empty() || p.commit_due;
}

// The send comes first: if the writer refuses, every pending flag keeps its value and the project
// still counts as uncommitted.
std::expected<void, RpcError> commit_now(Session& e, Proj& p) {
  if (auto s = send(e, commit_message(p, std::nullopt)); !s) return s;
  p.commit_in_flight = true;
  mark_committed(p);
  return {};
}

void session_changed(Session& e) {
  if (e.proj) e.proj->session_changed = e.now();
}

// False covers a failed rendering, a missing or gone writer and a refused send alike. Unlike
// offer(), a failed send here does not set writer_gone.
bool send_session(Session& e, const Proj& p) {
  auto bytes = p.session.to_json_bytes(p.document.project->id);
  if (!bytes) return false;
  if (!e.writer_tx || e.writer_gone) return false;
  return e.writer_tx->try_send(writer::msg::SaveSession{std::make_shared<const std::string>(std::move(*bytes))})
      .has_value();
}

// The pointer is borrowed from the session and dies with its project, so don't keep it across a
// close or a replacement.
std::expected<Proj*, RpcError> proj(Session& e) {
  if (!e.proj) return std::unexpected(no_project());
  return e.proj.get();
}

namespace {

#if QOR_LAB_HOOKS
// Test builds: the reads fail while the file QOR_LAB_ENTROPY_FAULT_FILE names exists.
bool entropy_fault() {
  // The variable is read once per process, but the file is looked up at every call, so a test can
  // switch the fault on and off by creating and deleting it.
  static const char* const path = std::getenv("QOR_LAB_ENTROPY_FAULT_FILE");
  // Passing an error code picks the exists() overload that reports a failed lookup through it
  // instead of throwing.
  std::error_code ec;
  return path != nullptr && *path != '\0' && fs::exists(path, ec);
}
#endif

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> b{};
#if QOR_LAB_HOOKS
  if (entropy_fault()) throw EntropyFault{fmt::format("getentropy({}): errno {}", N, EIO)};
#endif
  // The request that needed the bytes fails; the engine goes on.
  if (auto r = qor_ffi::os::getentropy(b); !r)
    throw EntropyFault{fmt::format("getentropy({}): {}", N, r.error().text())};
  return b;
}

}  // namespace

// Builds a random version 4 UUID. It throws EntropyFault when the random bytes can't be read.
qor_model::uuid::Uuid mint() {
  auto b = random_bytes<16>();
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10. For example 0xAB turns into 0x4B, and 0xFF into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
  return qor_model::uuid::Uuid(hi, lo);
}

// Gives 16 lowercase hex digits; the zero padding keeps that length fixed, as byte 5 is written
// "05".
std::string new_epoch() {
  const auto b = random_bytes<8>();
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", b[i]);
  return out;
}

// A clock before 1970 gives 0 and a value too large for 64 bits gives UINT64_MAX. At 1.5 s, secs
// is 1 and nanos 500000000, which makes 1000 + 500 = 1500.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  if (s > (UINT64_MAX - 999) / 1000) return UINT64_MAX;
  return s * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
}

// Batches start from the current document seq, so set that first. The epoch is copied from the new
// batches to keep the two equal; replace them together.
void renew_batches(Proj& p) {
  p.batches = intent_batch::BatchState::with_epoch(new_epoch(), p.document.seq);
  p.epoch = p.batches.epoch();
}

// An existing openEpoch is overwritten. Without a project, or for a value that is not an object,
// the input comes back unchanged.
Value with_epoch(const Session& e, Value v) {
  if (e.proj && v.is_object()) v.as_object().insert_or_assign("openEpoch", Value(e.proj->epoch));
  return v;
}

qor_model::types::ProjectPtr new_project(std::string name) {
  return qor_model::types::fresh_project(std::move(name), mint());
}

std::unique_ptr<Proj> fresh(qor_model::types::ProjectPtr project) {
  auto p = std::make_unique<Proj>();
  // The id has to be read before the next line moves the project pointer away.
  p->identity = qor_package::identity::Identity::ok(project->id.str());
  p->document.project = std::move(project);
  renew_batches(*p);
  p->last_edit = Clock::now();
  return p;
}

bool is_package(const fs::path& p) {
  fs::path last = p.filename();
  // A trailing slash leaves the file name empty, so "x/a.qorproject/" is judged by its parent's
  // name. Only the spelling counts, not the disk; a folder named just ".qorproject" has no
  // extension and is refused.
  if (last.empty()) last = p.parent_path().filename();
  return last.extension() == ".qorproject";
}

// The order of `keys` is the priority. A key whose value is missing, empty or not a string is
// skipped and the next one is tried.
std::optional<std::string> path_param(const Value& params, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (const auto* v = params.find(k))
      if (auto s = v->get_string(); s && !s->empty()) return std::string(*s);
  return std::nullopt;
}

// `after` is exclusive and `cap` bounds the rows: walking seqs 4, 5, 6, 7, 8 with after 5 and cap
// 2 lists 6 and 7.
Value unsaved_list(const Proj& p, std::uint64_t after, std::size_t cap) {
  qor_json::Array out;
  for (const auto& [seq, entry] : p.document.history.entries()) {
    if (seq <= after) continue;
    if (out.size() >= cap) break;
    out.emplace_back(qor_json::Object{{"command", Value(entry->logged.command_name())}, {"seq", Value(seq)}});
  }
  return Value(std::move(out));
}

}  // namespace qor_engine_core::control

namespace qor_engine_core::ids {

qor_model::uuid::Uuid EntropyIds::mint() { return control::mint(); }

}  // namespace qor_engine_core::ids
