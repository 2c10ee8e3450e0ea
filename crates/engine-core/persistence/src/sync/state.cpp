// The sync state's file form: read leniently, written canonically.

#include "qor_engine_core/persistence/sync.hpp"
#include "qor_json/read.hpp"
#include "qor_package/canon.hpp"

namespace qor_engine_core::sync {

namespace {

using qor_json::Object;
using qor_json::Value;

constexpr std::string_view kSchema = "qor-sync/1";
constexpr std::string_view kLinks[] = {"remoteArrangementId", "bundleId", "masterDraftId", "contractVersion", "state"};

}  // namespace

// Always gives the same members: one that the row lacks, or a null row, shows up as null and not
// as a gap.
Value link(const Row* row) {
  Object out;
  for (auto k : kLinks) {
    const Value* v = row ? row->other.find(k) : nullptr;
    out.insert_or_assign(k, v ? *v : Value());
  }
  return Value(std::move(out));
}

// Does not report errors: absent bytes, broken JSON, another schema or another project each give
// an empty state. A file of a different project is therefore not mixed into this one.
SyncState SyncState::decode_lenient(const std::optional<std::string>& bytes, std::string_view project_id) {
  SyncState out;
  if (!bytes) return out;
  auto parsed = qor_json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return out;
  Object top = std::move(parsed->as_object());
  const Value* schema = top.find("schema");
  if (!schema || schema->get_string() != std::optional<std::string_view>(kSchema)) return out;
  const Value* pid = top.find("projectId");
  if (!pid || pid->get_string() != std::optional<std::string_view>(project_id)) return out;
  // Taken out here because to_bytes writes both again. What is left at the end goes into other, so
  // members this code does not know survive a read and a write.
  top.erase("schema");
  top.erase("projectId");
  if (auto arrs = top.take("arrangements"); arrs && arrs->is_object()) {
    for (auto& m : arrs->as_object()) {
      if (!m.value.is_object()) continue;
      Object row = std::move(m.value.as_object());
      auto cursor = row.take("cursor");
      auto n = cursor ? cursor->get_u64() : std::nullopt;
      // The cursor is the one member a row needs; without a whole number there, the row is dropped
      // and the others are still read.
      if (!n) continue;
      Row r;
      r.cursor = *n;
      // take removes the member even when its value is unusable, so a non-text or a text over 256
      // bytes does not linger in r.other.
      if (auto d = row.take("syncedDraftId"); d && d->is_string() && d->as_string().size() <= 256)
        r.synced_draft_id = std::string(d->as_string());
      r.other = std::move(row);
      out.rows.insert_or_assign(m.key, std::move(r));
    }
  }
  out.other = std::move(top);
  return out;
}

std::expected<std::string, std::string> SyncState::to_bytes(std::string_view project_id) const {
  Object arrs;
  for (const auto& [id, r] : rows) {
    // Starts from the unknown members and then sets the known ones, so the typed fields win over a
    // member of the same name. An absent draft id is written as null.
    Object row = r.other;
    row.insert_or_assign("cursor", Value(r.cursor));
    row.insert_or_assign("syncedDraftId", r.synced_draft_id ? Value(*r.synced_draft_id) : Value());
    arrs.insert_or_assign(id, Value(std::move(row)));
  }
  Object top = other;
  top.insert_or_assign("schema", Value(kSchema));
  top.insert_or_assign("projectId", Value(project_id));
  top.insert_or_assign("arrangements", Value(std::move(arrs)));
  auto b = qor_package::canon::to_bytes(Value(std::move(top)));
  if (!b) return std::unexpected(b.error().message());
  return std::move(*b);
}

bool SyncState::forget(const std::string& id) { return rows.erase(id) != 0; }

Value SyncState::project_etag() const {
  const Value* v = other.find("projectEtag");
  return v ? *v : Value();
}

}  // namespace qor_engine_core::sync
