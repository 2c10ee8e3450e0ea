#pragma once
// The writer's side operations, one function per message kind: blob
// adoption, media registration, stored data, collection runs, plugin-state
// blobs, cache files, ledgers and machine settings. Each runs on the writer
// thread, posts its own receipts through `Writer::post` and reports a failed
// write through `Writer::fail`.

#include "qor_engine_core/writer/writer_state.hpp"

namespace qor_engine_core::writer::side_ops {

void set_recording_latency(Writer& w, msg::SetRecordingLatency& m);
void adopt_blob(Writer& w, msg::AdoptBlob& m);
void register_media(Writer& w, msg::RegisterMedia& m);
void gc(Writer& w, msg::Gc& m);
void put_data(Writer& w, msg::PutData& m);
void confirm_data(Writer& w, msg::ConfirmData& m);
void read_data(Writer& w, msg::ReadData& m);
void ledger_append(Writer& w, msg::LedgerAppend& m);
void ledger_read(Writer& w, msg::LedgerRead& m);
void ledger_compact(Writer& w, msg::LedgerCompact& m);
void cache_write(Writer& w, msg::CacheWrite& m);
void cache_read(Writer& w, msg::CacheRead& m);
void remap_data(Writer& w, msg::RemapData& m);
void plugin_states(Writer& w, msg::PluginStates& m);
/// Stores a message's plugin-state blobs; a failure text when one fails.
std::expected<void, std::string> put_state_blobs(Writer& w, const std::vector<StateBlob>& blobs, bool barrier);
/// Writes (or, without bytes, removes) one cache file; nothing when the package takes no writes.
void write_cache(Writer& w, const std::string& key, const Bytes& bytes);
/// The application logs every package registers.
std::vector<qor_package::package::AppLogSpec> app_log_specs();
/// Stores an arrangement an arrangement job adds.
std::expected<qor_model::types::BlobRef, ArrFail> put_add(Writer& w, const std::string& id, const qor_json::Value& doc);

}  // namespace qor_engine_core::writer::side_ops
