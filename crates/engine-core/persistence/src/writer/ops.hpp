#pragma once
// The writer's operations, one function per message kind, and the helpers
// they share; all run on the writer thread, post their own receipts through
// `Writer::post` and report a failed write through `Writer::fail`.
//   ops       the document's own writes and the open, creation, save as and
//             export helpers
//   side_ops  the side messages: blob adoption, media registration, stored
//             data, collection runs, plugin-state blobs, cache files, ledgers
//             and machine settings, each handed to its module
#include <expected>
#include <string>

#include "qor_engine_core/persistence/writer/writer_state.hpp"

namespace qor_engine_core::writer::ops {

void resolve_identity(Writer& w, msg::ResolveIdentity& m);
void empty_trash(Writer& w, msg::EmptyTrash& m);
void put_state_blobs(Writer& w, msg::PutStateBlobs& m);
void commit(Writer& w, msg::Commit& m);
void append_arrangement(Writer& w, msg::AppendArrangement& m);
void arrangement(Writer& w, msg::Arrangement& m);
void save_session(Writer& w, msg::SaveSession& m);
void save_sync(Writer& w, msg::SaveSync& m);
void side_write(Writer& w, msg::SideWrite& m);
void cache_put(Writer& w, msg::CachePut& m);
void save_as(Writer& w, msg::SaveAs& m);
void export_(Writer& w, msg::Export& m);

/// The identity step of an open: resolves, re-identifies when the registry
/// reserves a new id (a commit carrying `arrs`), and adds the identity notice.
qor_package::identity::Identity open_identity(Writer& w, const fs::path& path, qor_model::journal::Document& document,
                                              OpenedMode& mode, std::vector<qor_json::Value>& notices,
                                              const arrangements::SnapshotPtr& arrs);

/// The open error of a package failure.
OpenError package_error(const qor_package::PackageError& e);

/// A file of the song that the package does not hold as listed (a clip
/// document or an audio file), and the clips read without it: an audio
/// file's clips are left out of their tracks, a clip document's notes are
/// left out of its clip.
struct SetAside {
  std::string ref;
  std::vector<std::string> clip_ids;
  std::vector<std::string> track_ids;
};

/// The documents of a package: project.json's bytes, the project, and the
/// clip documents read while decoding. With files set aside, the bytes are
/// those of the project read without them, and `rescue` holds every
/// document that a copy of the package needs in place of the listed one.
struct Documents {
  std::string project_bytes;
  std::shared_ptr<const qor_model::types::Project> project;
  std::map<std::string, std::string> clips;
  std::vector<SetAside> set_aside;
  std::map<std::string, std::string> rescue;
};
/// A fresh random version-4 project id, as text.
std::string mint_id();

/// A package whose project.json no copy verifies gives documents without a
/// project: the open rebuilds the song from the journal once it holds its
/// lines.
std::expected<Documents, OpenError> decode_documents(const qor_package::package::Package& p);
/// The documents of a package whose manifests both failed to parse, read
/// from its folder as they lie, at the format its ledger names: nothing lists
/// them, but they are the song as last saved. A clip document or audio file
/// not in the folder costs its clips alone, as in decode_documents.
/// `unlisted` is the answer when the folder holds no project.json.
std::expected<Documents, OpenError> documents_from_folder(const qor_package::package::Package& p, OpenError unlisted);
/// decode_documents, and for want of a parsed manifest documents_from_folder.
std::expected<Documents, OpenError> decode_or_read_folder(const qor_package::package::Package& p);

/// Writes `bytes` to ".cache/<name>" through ".cache/<tmp>" and a rename,
/// beneath the package folder without following a link and without a sync.
std::expected<void, std::string> write_cache_file(const qor_package::package::Package& p, std::string_view name,
                                                  std::string_view tmp, std::string_view bytes);

/// The path a failed read names: the listed-but-missing or damaged file's
/// own path when the package error names one, else `fallback`.
std::string named_path(const qor_package::PackageError& e, const std::string& fallback);

/// Decodes an arrangement document carried in the journal, read from
/// `read_from`, against its place in the package (the document of `id`'s
/// folder). On failure: a copy of `read_from` and the sentence that says why.
std::expected<qor_json::Value, std::pair<std::string, std::string>> journal_document(std::string_view id,
                                                                                     const std::string& read_from,
                                                                                     std::string_view bytes);

/// Rebuilds a journaled op log over its document: every line that ends in a
/// line feed restores its history row (none is applied again). On a refusal:
/// the refusal's text.
std::expected<std::pair<JsonPtr, arr_ops::Live>, std::string> journal_live(const JsonPtr& doc, std::string_view bytes);

/// The "seq" of an op log's last non-empty line; 0 when that line does not
/// parse or carries no numeric "seq".
std::uint64_t last_line_seq(std::string_view bytes);

}  // namespace qor_engine_core::writer::ops

namespace qor_engine_core::writer::side_ops {

void set_recording_latency(Writer& w, msg::SetRecordingLatency& m);
void adopt_blob(Writer& w, msg::AdoptBlob& m);
void register_media(Writer& w, msg::RegisterMedia& m);
void gc(Writer& w, msg::Gc& m);
void put_data(Writer& w, msg::PutData& m);
/// Data puts (each with a value, each met a package taking writes) stored
/// with one sync round and answered in order, each once its value is durable.
void put_data_all(Writer& w, std::vector<msg::PutData>& batch);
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
