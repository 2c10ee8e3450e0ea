// The writer's side operations, each message kind handed to the module that
// carries it out (package_ops, goals, machine_settings), with the receipts
// and the switch to read-only the writer owns.
#include "writer/ops.hpp"

#include <fmt/core.h>

#include "qor_engine_core/persistence/app_logs.hpp"
#include "qor_engine_core/persistence/goals.hpp"
#include "qor_engine_core/persistence/machine_settings.hpp"
#include "qor_engine_core/persistence/package_ops.hpp"

namespace qor_engine_core::writer::side_ops {

namespace po = qor_engine_core::package_ops;

namespace {

// Built anew for each operation, so it carries the writer's current package, which may be null,
// and its current answer on taking writes.
po::Target target(Writer& w) { return po::Target{w.package(), w.takes_writes()}; }

std::vector<po::StateBlob> state_blobs(const std::vector<StateBlob>& blobs) {
  std::vector<po::StateBlob> out;
  out.reserve(blobs.size());
  for (const auto& b : blobs) out.push_back(po::StateBlob{b.bytes, b.path});
  return out;
}

// Turns a ledger result into exactly one receipt, after telling the writer of a write failure. The
// failure is read before the error is moved into the receipt.
void ledger_done(Writer& w, Ledger ledger, Ticket ticket, std::string_view op, goals::LedgerDone r) {
  if (!r && r.error().write_failure) w.fail(op, *r.error().write_failure);
  if (r) w.post(rc::LedgerDone{ledger, std::move(*r), ticket});
  else w.post(rc::LedgerDone{ledger, std::unexpected(std::move(r.error().error)), ticket});
}

}  // namespace

void set_recording_latency(Writer& w, msg::SetRecordingLatency& m) {
  auto& owner = w.config().settings;
  if (!owner) {
    w.post(rc::SettingsSet{std::unexpected(machine_settings::SettingsError{"SETTINGS_UNAVAILABLE", "no loaded settings owner"}),
                           m.ticket});
    return;
  }
  std::optional<machine_settings::Phase> fault;
  // A lab fault is used once: it is read and then cleared, so only the next settings change meets
  // it.
  if (kLabHooks && w.faults().settings_phase_fault) {
    fault = qor_capture::journal::phase_of(*w.faults().settings_phase_fault);
    w.faults().settings_phase_fault.reset();
  }
  w.post(rc::SettingsSet{owner->set(m.samples, fault), m.ticket});
}

void adopt_blob(Writer& w, msg::AdoptBlob& m) {
  // With no part to adopt and nobody waiting for an answer, there is nothing to do. Either one
  // alone is enough to go on.
  if (!m.part && !m.reply) return;
  auto done = po::adopt_blob(target(w), m.sha, m.ext, m.part);
  // Told to the writer even when no reply was asked for; otherwise a failed write would pass
  // unnoticed.
  if (done.write_failure) w.fail("adoptBlob", *done.write_failure);
  if (m.reply) w.post(rc::BlobAdopted{std::move(done.result), m.ticket});
}

void register_media(Writer& w, msg::RegisterMedia& m) {
  auto done = po::register_media(target(w), m.part, m.paths);
  if (done.write_failure) w.fail("registerMedia", *done.write_failure);
  // Remembered only after a successful registration that brought an index. gc later passes these
  // paths to the collection, so a failed registration leaves the earlier ones in force.
  if (done.result && m.index) w.pkg().media = PerPackage::Media{*m.index, m.paths};
  w.post(rc::MediaRegistered{std::move(done.result), m.ticket});
}

void gc(Writer& w, msg::Gc& m) {
  // In a lab run the collection blocks here until the gate gives a unit. A false answer means the
  // gate was dropped with none left, so it is removed and later collections run without waiting.
  if (kLabHooks && w.faults().collection_gate && !w.faults().collection_gate->take()) w.faults().collection_gate.reset();
  po::GcRequest req{m.holds, m.budget, m.keep, m.cancel, m.journal_floor};
  // Null when no media has been registered for this package. Otherwise it points into the writer's
  // own state, which has to stay in place until the call returns.
  const auto* media = w.pkg().media ? &w.pkg().media->paths : nullptr;
  auto done = po::gc(target(w), w.pkg().holds, media, req, m.wall.value_or(std::chrono::system_clock::now()));
  w.post(rc::Collected{std::move(done.result), done.ms, m.ticket});
}

void put_data(Writer& w, msg::PutData& m) {
  // Answered at once, because the value is dereferenced below. The message still gets its receipt.
  if (!m.value) return w.post(rc::DataDone{DataFail{DataFail::ReadOnly{"no value"}}, m.ticket});
  auto done = po::put_data(target(w), w.pkg().holds, m.ticket, *m.value);
  if (done.write_failure) w.fail("putData", *done.write_failure);
  w.post(rc::DataDone{std::move(done.result), m.ticket});
}

void put_data_all(Writer& w, std::vector<msg::PutData>& batch) {
  std::vector<po::PutValue> values;
  values.reserve(batch.size());
  // These are raw pointers into the batch's values, null where a message has none, so the batch
  // must stay alive and unchanged until put_data_all returns.
  for (const auto& m : batch) values.push_back(po::PutValue{m.ticket, m.value.get()});
  // Each of them met a package that took writes, even if a journal line
  // queued between them has failed since: they are carried out as they
  // would have been one by one.
  auto done = po::put_data_all(po::Target{w.package(), w.package() != nullptr}, w.pkg().holds, values);
  // Results are matched by position: done[k] answers batch[k]. Each message gets its own receipt,
  // in the order of the batch, and a write failure is told to the writer before its receipt goes
  // out.
  for (std::size_t k = 0; k < batch.size(); ++k) {
    if (done[k].write_failure) w.fail("putData", *done[k].write_failure);
    w.post(rc::DataDone{std::move(done[k].result), batch[k].ticket});
  }
}

void confirm_data(Writer& w, msg::ConfirmData& m) {
  w.post(rc::DataDone{po::confirm_data(target(w), w.pkg().holds, m.ticket, m.ref), m.ticket});
}

void read_data(Writer& w, msg::ReadData& m) { w.post(rc::DataRead{po::read_data(w.package(), m.refs), m.ticket}); }

void ledger_append(Writer& w, msg::LedgerAppend& m) {
  const std::string_view path = ledger_path(m.ledger);
  std::vector<qor_json::Value> lines;
  lines.reserve(m.lines.size());
  // The lines are moved out of the message; afterwards only its ledger and ticket are used.
  for (auto& l : m.lines) lines.push_back(std::move(l.line));
  // The first sequence number comes from the existing log: if next_seq() gives 8, first is 8.
  // Without a package, or without a log at this path, it stays 1.
  std::uint64_t first = 1;
  if (const auto* p = w.package())
    if (const auto* log = p->log(path)) first = log->next_seq();
  ledger_done(w, m.ledger, m.ticket, m.ledger == Ledger::Goals ? "goalsAppend" : "actionsAppend",
              goals::append(w.package(), w.takes_writes(), path, std::move(lines), first));
}

void ledger_read(Writer& w, msg::LedgerRead& m) {
  w.post(rc::LedgerDone{m.ledger, goals::read(w.package(), m.ledger, m.page), m.ticket});
}

void ledger_compact(Writer& w, msg::LedgerCompact& m) {
  ledger_done(w, m.ledger, m.ticket, m.ledger == Ledger::Goals ? "goalsCompact" : "actionsCompact",
              goals::compact(w.package(), w.takes_writes(), ledger_path(m.ledger), m.compact.from));
}

void cache_write(Writer& w, msg::CacheWrite& m) { write_cache(w, m.key, m.bytes); }

void cache_read(Writer& w, msg::CacheRead& m) {
  rc::CacheRead r{{}, m.ticket};
  r.values.reserve(m.keys.size());
  // One entry is added for each key, in the order asked, so the reader can match values to keys by
  // position.
  for (const auto& k : m.keys) r.values.push_back(po::cache_read(w.package(), k));
  w.post(std::move(r));
}

void remap_data(Writer& w, msg::RemapData& m) {
  auto done = po::remap_data(target(w), w.pkg().holds, m.ticket, m.refs);
  if (done.write_failure) w.fail("putData", *done.write_failure);
  w.post(rc::DataRemapped{std::move(done.result), m.ticket});
}

void plugin_states(Writer& w, msg::PluginStates& m) {
  ext_plugins::StatesRead r;
  r.ticket = m.ticket;
  r.items = po::plugin_states(w.package(), m.paths, m.read);
  w.post_any(std::move(r));
}

// Neither posts a receipt nor calls fail: the error goes back to the caller, who has to deal with
// it. The fault is passed as a pointer to the live flag, or as null when lab hooks are off.
std::expected<void, std::string> put_state_blobs(Writer& w, const std::vector<StateBlob>& blobs, bool barrier) {
  bool* fault = kLabHooks ? &w.faults().state_put_fault : nullptr;
  return po::put_state_blobs(target(w), state_blobs(blobs), barrier, fault);
}

// Sends no receipt and tells the writer of no failure, so a caller cannot learn from here whether
// the bytes were kept.
void write_cache(Writer& w, const std::string& key, const Bytes& bytes) { po::cache_write(target(w), key, bytes); }

std::vector<qor_package::package::AppLogSpec> app_log_specs() { return app_logs::specs(); }

std::expected<qor_model::types::BlobRef, ArrFail> put_add(Writer& w, const std::string& id, const qor_json::Value& doc) {
  // The package is dereferenced below, so its absence is turned into a ReadOnly failure first.
  if (!w.package()) return std::unexpected(ArrFail{ArrFail::Kind::ReadOnly, std::string(kNoWrites), {}});
  auto r = po::put_add(*w.package(), id, doc);
  if (r) return *r;
  using K = po::AddFail::Kind;
  // Invalid and FolderExists keep their meaning; every other kind becomes WriteFailure. The text
  // is moved only after the kind has been read.
  const auto kind = r.error().kind == K::Invalid        ? ArrFail::Kind::Invalid
                    : r.error().kind == K::FolderExists ? ArrFail::Kind::FolderExists
                                                        : ArrFail::Kind::WriteFailure;
  return std::unexpected(ArrFail{kind, std::move(r.error().text), {}});
}

}  // namespace qor_engine_core::writer::side_ops
