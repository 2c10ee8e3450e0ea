// The side files' rules: requests to operations, names to paths, the
// plugin-data record, the limits and the name-collision check.
#include <fmt/core.h>

#include <array>

#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/persistence/side.hpp"
#include "qor_json/read.hpp"
#include "qor_model/document/entity_data.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"

namespace qor_engine_core::side {

using qor_json::Object;
using qor_json::Value;

namespace {

// U+0000 to U+001F and U+007F to U+009F (the C1 range is 0xC2 0x80..0x9F in UTF-8).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Looks at the byte pair, because 0xC2 also begins printable characters: C2 85 is a control,
    // C2 A9 is not. A 0xC2 at the very end is not flagged.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

// Names a folder may not take on every platform the package travels to.
bool is_device_name(std::string_view s) {
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (auto n : kPlain)
    if (s == n) return true;
  // Matches com1 to com9 and lpt1 to lpt9 in lower case only; com0 and com10 are let through.
  return s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '1' && s[3] <= '9';
}

// The two layers of optional tell three requests apart: an empty outer one means ifSha was absent,
// an empty inner one means it was null, and a text is the expected hash. Callers must not flatten
// them.
std::expected<std::optional<std::optional<std::string>>, RpcError> if_sha_of(const Value& p) {
  const Value* v = p.find("ifSha");
  if (v == nullptr) return std::nullopt;
  if (v->is_null()) return std::optional<std::optional<std::string>>(std::optional<std::string>());
  auto s = v->get_string();
  bool ok = s && s->size() == 64;
  // Only lower case hex digits pass, so a hash written in upper case is refused and not converted.
  if (ok)
    for (char c : *s) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return std::unexpected(params("/ifSha", "ifSha is a sha256 or null"));
  return std::optional<std::optional<std::string>>(std::string(*s));
}

RpcError limit(std::uint64_t max, std::uint64_t count) {
  return control::model_rpc(qor_model::error::ModelError::limit(qor_model::error::LimitKind::Data, max, count));
}

}  // namespace

RpcError params(std::string_view path, std::string_view why) { return control::invalid_at(path, why); }

// Fetches a required text member. The length limit counts bytes, so a name with characters outside
// ASCII reaches it sooner than its character count suggests.
std::expected<std::string, RpcError> name(const Value& p, std::string_view n, std::size_t max) {
  const Value* v = p.find(n);
  auto s = v ? v->get_string() : std::nullopt;
  const std::string path = fmt::format("/{}", n);
  if (!s) return std::unexpected(params(path, fmt::format("{} (a string) is required", n)));
  if (s->empty() || s->size() > max || has_control(*s))
    return std::unexpected(params(path, fmt::format("{} is 1-{} bytes with no control character", n, max)));
  return std::string(*s);
}

std::string folder_of(std::string_view name) {
  std::string f = qor_package::package::dir_of(name);
  // The hash is taken over the original name, not over the folder name, and the first 32 hex
  // digits are kept. The result is the same on each call, so the same name finds its folder again.
  if (is_device_name(f)) return "h." + qor_package::hash::sha256(name).substr(0, 32);
  return f;
}

// Each part goes through folder_of separately, so a slash within a name is dealt with there and
// not here. Different names may still share a path, which is why file_bytes compares the names
// kept in the file.
std::string plugin_data_path(std::string_view plugin_id, std::string_view scope_id, std::string_view key) {
  return fmt::format("{}{}/arrangement/{}/{}.json", kDataPrefix, folder_of(plugin_id), folder_of(scope_id),
                     folder_of(key));
}

// Targets the fixed kNotes path. The size of the body is not tested here but in file_bytes, when
// the content is made.
std::expected<Write, RpcError> journal_write(const Value& p) {
  auto cond = if_sha_of(p);
  if (!cond) return std::unexpected(cond.error());
  const Value* body = p.find("body");
  auto text = body ? body->get_string() : std::nullopt;
  if (!text) return std::unexpected(params("/body", "body (a string) is required"));
  return Write{std::string(kNotes), *cond, SideOp{SideOp::Put{std::make_shared<const std::string>(*text)}}};
}

std::expected<Write, RpcError> plugin_data_write(const Value& p) {
  const Value* scope = p.find("scope");
  if (scope == nullptr || scope->get_string() != std::optional<std::string_view>("arrangement"))
    return std::unexpected(
        params("/scope", "scope is \"arrangement\" (scene and project panel data is entity data: entity.putData)"));
  auto plugin = name(p, "pluginId", 121);
  if (!plugin) return std::unexpected(plugin.error());
  auto scope_id = name(p, "scopeId", 128);
  if (!scope_id) return std::unexpected(scope_id.error());
  auto key = name(p, "key", 256);
  if (!key) return std::unexpected(key.error());
  // The path is built before the names are moved into the operation below, and a delete needs it
  // as well.
  std::string path = plugin_data_path(*plugin, *scope_id, *key);
  auto cond = if_sha_of(p);
  if (!cond) return std::unexpected(cond.error());
  const Value* del = p.find("delete");
  const Value* value = p.find("value");
  // Only a literal true deletes. With delete: false the request counts as a write and must carry a
  // value.
  if (del != nullptr && del->get_bool() == std::optional<bool>(true)) {
    if (value != nullptr) return std::unexpected(params("/value", "a delete carries no value"));
    return Write{std::move(path), *cond, SideOp{SideOp::Delete{}}};
  }
  if (value == nullptr || value->is_null())
    return std::unexpected(params("/value", "null is not a value: use delete: true"));
  return Write{std::move(path), *cond,
               SideOp{SideOp::Data{std::move(*plugin), std::move(*scope_id), std::move(*key),
                                   std::make_shared<const Value>(*value)}}};
}

// Gives a record only when the three names are texts and a value is present. Other members are
// ignored, and any failure gives nullopt without a reason.
std::optional<DataFile> parse_file(std::string_view bytes) {
  auto v = qor_json::parse(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const Value* plugin = v->find("pluginId");
  const Value* scope = v->find("scopeId");
  const Value* key = v->find("key");
  const Value* value = v->find("value");
  if (!plugin || !plugin->is_string() || !scope || !scope->is_string() || !key || !key->is_string() || !value)
    return std::nullopt;
  return DataFile{std::string(plugin->as_string()), std::string(scope->as_string()), std::string(key->as_string()),
                  *value};
}

// Works out what the file at path will hold after the operation, without changing files. The
// caller passes the current side files, against which the collision and the total limits are
// measured.
std::expected<NewContent, RpcError> file_bytes(const SideOp& op, const std::string& path,
                                               const std::map<std::string, std::string>& files) {
  if (const auto* put = std::get_if<SideOp::Put>(&op.v)) {
    if (!put->bytes) return std::unexpected(RpcError::invalid_params("a side write without bytes"));
    if (put->bytes->size() > kMaxFileBytes) return std::unexpected(limit(kMaxFileBytes, put->bytes->size()));
    return NewContent(*put->bytes);
  }
  const auto* data = std::get_if<SideOp::Data>(&op.v);
  // An operation that is neither Put nor Data, such as Delete, has no new content, and the limits
  // below do not apply to it.
  if (data == nullptr) return NewContent(std::nullopt);
  if (!data->value) return std::unexpected(RpcError::invalid_params("a side write without a value"));
  if (auto checked = qor_model::entity_data::check_value(*data->value); !checked)
    return std::unexpected(control::model_rpc(checked.error()));
  // The names are stored beside the value, so the owner of a file can be read from its content
  // even where the path holds only a hash.
  auto bytes = qor_package::canon::compact(Value(
      Object{{"key", data->key}, {"pluginId", data->plugin_id}, {"scopeId", data->scope_id}, {"value", *data->value}}));
  if (!bytes) return std::unexpected(RpcError::plain(-32603, bytes.error().message()));
  if (bytes->size() > kMaxFileBytes) return std::unexpected(limit(kMaxFileBytes, bytes->size()));
  // Refuses to overwrite another owner's record whose names lead to the same path. A held file
  // that does not parse as a record is no collision and may be replaced.
  if (auto it = files.find(path); it != files.end())
    if (auto held = parse_file(it->second);
        held && (held->plugin_id != data->plugin_id || held->scope_id != data->scope_id || held->key != data->key))
      return std::unexpected(
          RpcError::typed("SIDE_NAME_COLLISION",
                          fmt::format("{} holds ({}, {}, {})", path, held->plugin_id, held->scope_id, held->key),
                          Value(Object{{"path", path}})));
  // The total starts with the new bytes, and the file being replaced is skipped. With files of 10,
  // 20 and 30 bytes, rewriting the second to 25 gives others = 2 and total = 65, so three files
  // are counted.
  std::uint64_t others = 0, total = bytes->size();
  // The map is sorted, so the paths with this prefix lie next to each other and the walk can stop
  // at the first one without it.
  for (auto it = files.lower_bound(std::string(kDataPrefix)); it != files.end() && it->first.starts_with(kDataPrefix);
       ++it) {
    if (it->first == path) continue;
    ++others;
    total += it->second.size();
  }
  if (others + 1 > kMaxDataFiles) return std::unexpected(limit(kMaxDataFiles, others + 1));
  if (total > kMaxDataBytes) return std::unexpected(limit(kMaxDataBytes, total));
  return NewContent(std::move(*bytes));
}

// Marked retryable, since the write was dropped because the document closed and not because of its
// content.
RpcError side_abandoned() {
  return RpcError::typed("WRITE_ABANDONED", "The document closed before this side write reached it",
                         Value(Object{{"retryable", true}}));
}

SideState SideState::opened(const std::map<std::string, std::shared_ptr<const std::string>>& files) {
  SideState s;
  // Entries with null bytes get no head, so head() answers null for them just as for an unknown
  // path.
  for (const auto& [path, bytes] : files)
    if (bytes) s.heads.insert_or_assign(path, Head{qor_package::hash::sha256(*bytes), bytes});
  return s;
}

// The pointer refers into heads and must not be kept after its entry is removed.
const Head* SideState::head(const std::string& path) const {
  auto it = heads.find(path);
  return it == heads.end() ? nullptr : &it->second;
}

}  // namespace qor_engine_core::side
