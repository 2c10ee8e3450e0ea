// Seams of the writer's side operations. Each answers so that no request
// waits forever; the full operations replace these one by one.
#include "qor_engine_core/writer/side_ops.hpp"

#include <fmt/core.h>

#include "qor_package/blob.hpp"

namespace qor_engine_core::writer::side_ops {

namespace {
constexpr std::string_view kNotBuilt = "this writer operation is not built yet";
// The typed form of the same text, for receipts that carry an RpcError instead of a plain string.
qor_wire::codes::RpcError not_built() { return qor_wire::codes::RpcError::typed("INTERNAL_ERROR", std::string(kNotBuilt)); }
}  // namespace

// Nothing is stored. The ticket goes back with the error, as in the other receipts here, so the
// sender can match it to its request.
void set_recording_latency(Writer& w, msg::SetRecordingLatency& m) {
  w.post(rc::SettingsSet{std::unexpected(machine_settings::SettingsError{"SETTINGS_UNAVAILABLE", "no loaded settings owner"}),
                         m.ticket});
}

void adopt_blob(Writer& w, msg::AdoptBlob& m) {
  // A receipt goes out only when the message asked for one; otherwise the request ends silently.
  if (m.reply) w.post(rc::BlobAdopted{std::string(kNotBuilt), m.ticket});
}

void register_media(Writer& w, msg::RegisterMedia& m) {
  w.post(rc::MediaRegistered{std::unexpected(std::string(kNotBuilt)), m.ticket});
}

void gc(Writer& w, msg::Gc& m) { w.post(rc::Collected{std::unexpected(std::string(kNotBuilt)), 0.0, m.ticket}); }

void put_data(Writer& w, msg::PutData& m) {
  // The refusal is expressed as the ReadOnly failure with the shared text as its reason.
  w.post(rc::DataDone{DataFail{DataFail::ReadOnly{std::string(kNotBuilt)}}, m.ticket});
}

void confirm_data(Writer& w, msg::ConfirmData& m) {
  w.post(rc::DataDone{DataFail{DataFail::ReadOnly{std::string(kNotBuilt)}}, m.ticket});
}

void read_data(Writer& w, msg::ReadData& m) {
  rc::DataRead r{{}, m.ticket};
  // Each ref is answered with a null value in the order asked, so the receipt has as many entries
  // as the request.
  for (auto& ref : m.refs) r.values.emplace_back(ref, nullptr);
  w.post(std::move(r));
}

void ledger_append(Writer& w, msg::LedgerAppend& m) { w.post(rc::LedgerDone{m.ledger, std::unexpected(not_built()), m.ticket}); }
void ledger_read(Writer& w, msg::LedgerRead& m) { w.post(rc::LedgerDone{m.ledger, std::unexpected(not_built()), m.ticket}); }
void ledger_compact(Writer& w, msg::LedgerCompact& m) { w.post(rc::LedgerDone{m.ledger, std::unexpected(not_built()), m.ticket}); }

// Posts no receipt. The call ends in write_cache, which does nothing, so the bytes are not kept.
void cache_write(Writer& w, msg::CacheWrite& m) { write_cache(w, m.key, m.bytes); }

// One default Bytes per key, so three keys give three entries and positions still match the
// request.
void cache_read(Writer& w, msg::CacheRead& m) { w.post(rc::CacheRead{std::vector<Bytes>(m.keys.size()), m.ticket}); }

void remap_data(Writer& w, msg::RemapData& m) {
  w.post(rc::DataRemapped{std::unexpected(DataFail{DataFail::ReadOnly{std::string(kNotBuilt)}}), m.ticket});
}

void plugin_states(Writer& w, msg::PluginStates& m) {
  ext_plugins::StatesRead r;
  r.ticket = m.ticket;
  // Each path gets its own item holding the reason, which keeps the items lined up with the paths.
  for (std::size_t i = 0; i < m.paths.size(); ++i) r.items.emplace_back(std::string(kNotBuilt));
  w.post_any(std::move(r));
}

// Unlike the operations around it, this one does write to the package. It stops at the first
// failure, and blobs stored before that stay in the package.
std::expected<void, std::string> put_state_blobs(Writer& w, const std::vector<StateBlob>& blobs, bool barrier) {
  // With no blobs, or when the writer takes no writes, this returns success without touching the
  // package, and the barrier is skipped too.
  if (!w.takes_writes() || blobs.empty()) return {};
  auto* p = w.package();
  for (const auto& b : blobs) {
    // A blob without bytes is stored as empty content.
    auto path = p->put_blob(qor_package::package::BlobDir::PluginState, b.bytes ? *b.bytes : std::string(), "bin");
    if (!path) return std::unexpected(path.error().message());
    // The store derives the path from the content, so a different path means that the bytes are
    // not those the caller's path names. Going on would leave that path without its blob.
    if (*path != b.path) return std::unexpected(fmt::format("a plugin state hashed to {}, not {}", *path, b.path));
  }
  // One barrier after the loop covers all the blobs. A caller that passes false gets none from
  // this call.
  if (barrier) {
    if (auto ok = p->barrier(); !ok) return std::unexpected(ok.error().message());
  }
  return {};
}

// Accepts and discards the entry, so callers need no special case while nothing is cached.
void write_cache(Writer&, const std::string&, const Bytes&) {}

// Both logs are declared opaque, so no structure for their lines is given here.
std::vector<qor_package::package::AppLogSpec> app_log_specs() {
  return {qor_package::package::AppLogSpec::opaque("goals/ledger.jsonl"),
          qor_package::package::AppLogSpec::opaque("actions/log.jsonl")};
}

// Fails with WriteFailure whatever it is given, so no caller receives a blob reference from it.
std::expected<qor_model::types::BlobRef, ArrFail> put_add(Writer&, const std::string&, const qor_json::Value&) {
  return std::unexpected(ArrFail{ArrFail::Kind::WriteFailure, std::string(kNotBuilt), {}});
}

}  // namespace qor_engine_core::writer::side_ops
