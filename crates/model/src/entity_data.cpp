/*
 * Keeps data entries by key in an immutable map held through a shared pointer, and checks the
 * keys, store paths and JSON values that go with them. An edit copies the map and returns a new
 * object, so holders of the old one see no change. On the value side, check_normalised writes the
 * JSON out, limits its size, then walks it with scan, which gathers store paths, uuids and path
 * notices into one ScanState. Those findings are bounded by count and handed back in a Scanned.
 */
#include "qor_model/entity_data.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"

namespace qor_model::entity_data {

namespace {

using qor_json::Value;

// The map is built on first use and then shared, so default-constructed objects allocate nothing
// of their own and still have a non-null map_ to read.
std::shared_ptr<const EntityData::Map> empty_map() {
  static const auto empty = std::make_shared<const EntityData::Map>();
  return empty;
}

bool in_set(char c, std::string_view extra) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         extra.find(c) != std::string_view::npos;
}

bool all_in(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return in_set(c, extra); });
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// A null list and an empty list count as equal: an entry whose ids are null matches one whose ids
// point to an empty vector. Two non-null lists are compared by content, in order.
bool operator==(const DataEntry& a, const DataEntry& b) noexcept {
  auto same_list = [](const auto& x, const auto& y) {
    if (x == y) return true;
    if (!x || !y) return (!x || x->empty()) && (!y || y->empty());
    return *x == *y;
  };
  return a.ref == b.ref && a.undo == b.undo && same_list(a.blobs, b.blobs) && same_list(a.ids, b.ids);
}

EntityData::EntityData() : map_(empty_map()) {}
EntityData::EntityData(Map map) : map_(std::make_shared<const Map>(std::move(map))) {}

// The pointer leads into the shared map, so it stays valid while some EntityData still holds that
// map. Null means the key is absent.
const DataEntry* EntityData::get(std::string_view key) const noexcept {
  auto it = map_->find(key);
  return it == map_->end() ? nullptr : &it->second;
}

// An entry replaces or adds the key, nullopt removes it, and removing an absent key gives an equal
// copy. The receiver is left as it was.
EntityData EntityData::with(std::string_view key, std::optional<DataEntry> entry) const {
  Map copy = *map_;
  if (entry) copy.insert_or_assign(std::string(key), std::move(*entry));
  else if (auto it = copy.find(key); it != copy.end()) copy.erase(it);
  // Removing the last key goes back to the shared empty map instead of keeping a separate empty
  // one.
  if (copy.empty()) return EntityData();
  return EntityData(std::move(copy));
}

Value EntityData::to_value() const {
  qor_json::Object o;
  o.reserve(map_->size());
  for (const auto& [key, entry] : *map_) o.insert_or_assign(key, entry_value(entry));
  return Value(std::move(o));
}

bool EntityData::names_any(const std::set<uuid::Uuid>& ids) const {
  if (ids.empty()) return false;
  for (const auto& [key, entry] : *map_)
    if (entry.ids)
      for (const auto& id : *entry.ids)
        if (ids.contains(id)) return true;
  return false;
}

// Lists each entry's own ref followed by its blobs. Nothing is deduplicated: a blob named by two
// entries appears twice.
std::vector<types::BlobRef> EntityData::blob_refs() const {
  std::vector<types::BlobRef> out;
  for (const auto& [key, entry] : *map_) {
    out.push_back(entry.ref);
    if (entry.blobs) out.insert(out.end(), entry.blobs->begin(), entry.blobs->end());
  }
  return out;
}

Value DataTarget::to_value() const {
  // Indexed by the numeric value of kind, so the order of these words must follow the enum.
  static constexpr std::string_view kWords[] = {"project", "scene", "track"};
  qor_json::Object o{{"kind", Value(kWords[static_cast<int>(kind)])}};
  if (id) o.insert_or_assign("id", Value(id->str()));
  return Value(std::move(o));
}

std::optional<std::string> check_key(std::string_view key) {
  if (key.size() > kMaxKeyBytes) return fmt::format("a data key is at most {} bytes", kMaxKeyBytes);
  // Splitting at the last slash lets the plugin id hold slashes while the name cannot:
  // "@org/tool/preset" gives the plugin "@org/tool" and the name "preset".
  auto slash = key.rfind('/');
  if (slash == std::string_view::npos) return std::string("a data key is <pluginId>/<name>");
  std::string_view plugin = key.substr(0, slash);
  std::string_view name = key.substr(slash + 1);
  if (plugin.empty() || plugin.size() > 121 || !all_in(plugin, "@/._:+-"))
    return std::string("a data key's plugin id matches [A-Za-z0-9@/._:+-]{1,121}");
  if (name.empty() || name.size() > 128 || !all_in(name, "_:.-"))
    return std::string("a data key's name matches [A-Za-z0-9_:.-]{1,128}");
  return std::nullopt;
}

Value entry_value(const DataEntry& entry) {
  qor_json::Array blobs, ids;
  if (entry.blobs)
    for (const auto& b : *entry.blobs) blobs.emplace_back(b.str());
  if (entry.ids)
    for (const auto& id : *entry.ids) ids.emplace_back(id.str());
  return Value(qor_json::Object{{"blobs", Value(std::move(blobs))},
                                {"ids", Value(std::move(ids))},
                                {"ref", Value(entry.ref.str())},
                                {"undo", Value(entry.undo)}});
}

std::optional<types::BlobRef> parse_data_ref(std::string_view text) {
  return types::BlobRef::parse_ext(text, "data", "json");
}

std::optional<types::BlobRef> parse_store_path(std::string_view text) {
  for (std::string_view folder : {"plugin-state", "audio", "freezes", "intent-data", "data"})
    if (auto r = types::BlobRef::parse(text, folder)) return r;
  return std::nullopt;
}

// Tries each 36-byte window, so uuids embedded in longer text are found too; a 38-byte text is
// tried at offsets 0, 1 and 2. The set absorbs repeats.
void uuids_in(std::string_view text, std::set<uuid::Uuid>& out) {
  if (text.size() < 36) return;
  // A window that parses is all ASCII, so it starts and ends on character boundaries.
  for (std::size_t i = 0; i + 36 <= text.size(); ++i) {
    // Two of the hyphen positions are tested first, which spares most windows of ordinary text the
    // full parse.
    if (text[i + 8] != '-' || text[i + 23] != '-') continue;
    if (auto id = uuid::Uuid::parse(text.substr(i, 36))) out.insert(*id);
  }
}

// pointer is one buffer shared by the whole recursion: each level appends its step and cuts it off
// again, so it is unchanged on return. Object keys are searched for uuids but not for store paths
// or absolute paths.
void scan(const Value& value, std::string& pointer, ScanState& state) {
  switch (value.type()) {
    case qor_json::Type::string: {
      std::string_view s = value.as_string();
      // try_emplace keeps the pointer of the first occurrence when the same path turns up again
      // later in the walk.
      if (parse_store_path(s)) state.blobs.try_emplace(std::string(s), pointer);
      uuids_in(s, state.ids);
      // Matches a leading slash or a drive prefix such as "C:\"; "C:/x" does not match. A match
      // adds a notice and does not refuse the value.
      if (s.starts_with('/') || (s.size() >= 3 && is_ascii_letter(s[0]) && s[1] == ':' && s[2] == '\\'))
        state.notices.push_back(
            Value(qor_json::Object{{"kind", Value("absolutePath")}, {"pointer", Value(pointer)}}));
      return;
    }
    case qor_json::Type::array: {
      const auto& items = value.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t len = pointer.size();
        fmt::format_to(std::back_inserter(pointer), "/{}", i);
        scan(items[i], pointer, state);
        pointer.resize(len);
      }
      return;
    }
    case qor_json::Type::object: {
      for (const auto& m : value.as_object()) {
        uuids_in(m.key, state.ids);
        const std::size_t len = pointer.size();
        qor_json::append_pointer(pointer, m.key);
        scan(m.value, pointer, state);
        pointer.resize(len);
      }
      return;
    }
    default: return;
  }
}

std::expected<Scanned, error::ModelError> check_normalised(Value normalised) {
  using error::ModelError;
  if (normalised.is_null())
    return std::unexpected(ModelError::params("/value", "null is not a data value: delete the key instead"));
  Scanned out;
  auto written = qor_json::write_compact(out.bytes, normalised, qor_json::FloatForm::canon);
  if (!written) return std::unexpected(ModelError::params("/value", written.error().message()));
  // The size is judged on the canonical compact text, before the walk, so an oversized value is
  // refused without being scanned.
  if (out.bytes.size() > kMaxValueBytes)
    return std::unexpected(ModelError::limit(error::LimitKind::data, kMaxValueBytes, out.bytes.size()));
  ScanState state;
  std::string pointer = "/value";
  scan(normalised, pointer, state);
  if (state.blobs.size() > kMaxBlobs)
    return std::unexpected(ModelError::params("/value", fmt::format("a data value names at most {} store paths", kMaxBlobs)));
  if (state.ids.size() > kMaxIds)
    return std::unexpected(ModelError::params("/value", fmt::format("a data value holds at most {} distinct uuids", kMaxIds)));
  // Moved only after scan has finished reading the value.
  out.value = std::move(normalised);
  // blobs and first_pointers are parallel: index i in one belongs to index i in the other. The
  // path is a map key and therefore const, so it is copied while the pointer is moved.
  for (auto& [path, first] : state.blobs) {
    out.blobs.push_back(path);
    out.first_pointers.push_back(std::move(first));
  }
  out.ids.assign(state.ids.begin(), state.ids.end());
  out.notices = std::move(state.notices);
  return out;
}

}  // namespace qor_model::entity_data
