/*
 * Manages the data entries attached to a project, scene or track, and checks the JSON values they
 * refer to. An `EntityData` is an immutable shared map from key to entry, and `with` makes a
 * changed copy. A new value goes through `check_value`, which normalises it, and
 * `check_normalised`, which measures and scans it for store paths, uuids and absolute paths.
 * Stored entries are read back by `take_data` and requests to set or delete by `de_set_entry`;
 * both use the same decoders for the blob and id lists.
 */
#include "qor_model/document/entity_data.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/document/app_data.hpp"
#include "qor_package/canon.hpp"

#include "document/json_build.hpp"

namespace qor_model::entity_data {

namespace {

using qor_json::Value;

// All empty instances share this one map, which saves an allocation and lets `map_` be
// dereferenced without a null test.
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

// A null list and an empty one mean the same and compare equal. The decoders produce empty lists
// while entries built elsewhere may hold null, so comparing the pointers or contents alone would
// not do.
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

const DataEntry* EntityData::get(std::string_view key) const noexcept {
  auto it = map_->find(key);
  return it == map_->end() ? nullptr : &it->second;
}

// An entry is inserted or replaces the old one; no entry means erase, and erasing an absent key
// changes nothing. This instance is left as it was.
EntityData EntityData::with(std::string_view key, std::optional<DataEntry> entry) const {
  Map copy = *map_;
  if (entry) copy.insert_or_assign(std::string(key), std::move(*entry));
  else if (auto it = copy.find(key); it != copy.end()) copy.erase(it);
  // Returns to the shared empty map once the last key is gone.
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

// Lists each entry's own ref followed by its blobs. A path used by several entries appears several
// times.
std::vector<types::BlobRef> EntityData::blob_refs() const {
  std::vector<types::BlobRef> out;
  for (const auto& [key, entry] : *map_) {
    out.push_back(entry.ref);
    if (entry.blobs) out.insert(out.end(), entry.blobs->begin(), entry.blobs->end());
  }
  return out;
}

Value DataTarget::to_value() const {
  // Indexed by the numeric value of `kind`, so the words must follow the order of the enum.
  // `de_target` depends on the same order when it casts back.
  static constexpr std::string_view kWords[] = {"project", "scene", "track"};
  qor_json::Object o{{"kind", Value(kWords[static_cast<int>(kind)])}};
  if (id) o.insert_or_assign("id", Value(id->str()));
  return Value(std::move(o));
}

std::optional<std::string> check_key(std::string_view key) {
  if (key.size() > kMaxKeyBytes) return fmt::format("a data key is at most {} bytes", kMaxKeyBytes);
  // The last slash separates the parts, since a plugin id may contain slashes and a name may not:
  // "@a/b/state" gives the plugin "@a/b" and the name "state".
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

// Null lists are written as empty arrays, because `de_stored_entry` reads both members as arrays.
Value entry_value(const DataEntry& entry) {
  qor_json::Array blobs, ids;
  if (entry.blobs)
    for (const auto& b : *entry.blobs) blobs.emplace_back(b.str());
  if (entry.ids)
    for (const auto& id : *entry.ids) ids.emplace_back(id.str());
  return Value(json_build::object_of(
      json_build::member("blobs", Value(std::move(blobs))),
      json_build::member("ids", Value(std::move(ids))),
      json_build::member("ref", Value(entry.ref.str())),
      json_build::member("undo", Value(entry.undo))));
}

// Converts the ids to text first, since the replacement works on substrings of keys and strings.
Value remap_value(const Value& v, const std::map<uuid::Uuid, uuid::Uuid>& ids) {
  std::map<std::string, std::string> texts;
  for (const auto& [from, to] : ids) texts.emplace(from.str(), to.str());
  return app_data::remap_uuids(v, texts);
}

std::optional<types::BlobRef> parse_data_ref(std::string_view text) {
  return types::BlobRef::parse_ext(text, "data", "json");
}

std::optional<types::BlobRef> parse_store_path(std::string_view text) {
  // At most one folder can match, as `parse` requires the slash right after the folder name. The
  // order of this list therefore has no effect.
  for (std::string_view folder : {"plugin-state", "audio", "freezes", "intent-data", "data"})
    if (auto r = types::BlobRef::parse(text, folder)) return r;
  return std::nullopt;
}

// Collects every uuid found anywhere in the text by trying each 36-byte window. A text of 40 bytes
// has five of them, starting at 0 to 4.
void uuids_in(std::string_view text, std::set<uuid::Uuid>& out) {
  if (text.size() < 36) return;
  // A window that parses is all ASCII, so it starts and ends on character boundaries.
  for (std::size_t i = 0; i + 36 <= text.size(); ++i) {
    // A cheap test of two dash positions that skips most windows before the full parse.
    if (text[i + 8] != '-' || text[i + 23] != '-') continue;
    if (auto id = uuid::Uuid::parse(text.substr(i, 36))) out.insert(*id);
  }
}

// Walks the value depth first and adds its findings to `state`. `pointer` is a shared buffer that
// is cut back to its old length after each child, so on return it is what the caller passed in.
void scan(const Value& value, std::string& pointer, ScanState& state) {
  switch (value.type()) {
    case qor_json::Type::String: {
      std::string_view s = value.as_string();
      // `try_emplace` keeps the pointer of the first occurrence when the same path turns up again.
      if (parse_store_path(s)) state.blobs.try_emplace(std::string(s), pointer);
      uuids_in(s, state.ids);
      if (s.starts_with('/') || (s.size() >= 3 && is_ascii_letter(s[0]) && s[1] == ':' && s[2] == '\\'))
        state.notices.push_back(
            Value(qor_json::Object{{"kind", Value("absolutePath")}, {"pointer", Value(pointer)}}));
      return;
    }
    case qor_json::Type::Array: {
      const auto& items = value.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t len = pointer.size();
        fmt::format_to(std::back_inserter(pointer), "/{}", i);
        scan(items[i], pointer, state);
        pointer.resize(len);
      }
      return;
    }
    case qor_json::Type::Object: {
      for (const auto& m : value.as_object()) {
        // Keys are searched for uuids too, but not for store paths or absolute paths.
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

// Expects a value that has already been through `normalise::walk`. The size limit is applied
// before the scan, which bounds the work done there.
std::expected<Scanned, error::ModelError> check_normalised(Value normalised) {
  using error::ModelError;
  if (normalised.is_null())
    return std::unexpected(ModelError::params("/value", "null is not a data value: delete the key instead"));
  Scanned out;
  auto written = qor_package::canon::compact(normalised);
  if (!written) return std::unexpected(ModelError::params("/value", written.error().message()));
  out.bytes = std::move(*written);
  if (out.bytes.size() > kMaxValueBytes)
    return std::unexpected(ModelError::limit(error::LimitKind::Data, kMaxValueBytes, out.bytes.size()));
  ScanState state;
  std::string pointer = "/value";
  scan(normalised, pointer, state);
  // Counts distinct paths, since repeats share one entry in `state.blobs`.
  if (state.blobs.size() > kMaxBlobs)
    return std::unexpected(ModelError::params("/value", fmt::format("a data value names at most {} store paths", kMaxBlobs)));
  if (state.ids.size() > kMaxIds)
    return std::unexpected(ModelError::params("/value", fmt::format("a data value holds at most {} distinct uuids", kMaxIds)));
  // Moved only now, because writing and scanning both needed the value.
  out.value = std::move(normalised);
  // The two lists are filled in step: the pointer at an index tells where the path at that index
  // was first seen.
  for (auto& [path, first] : state.blobs) {
    out.blobs.push_back(path);
    out.first_pointers.push_back(std::move(first));
  }
  out.ids.assign(state.ids.begin(), state.ids.end());
  out.notices = std::move(state.notices);
  return out;
}

std::expected<Scanned, error::ModelError> check_value(const Value& value) {
  using error::ModelError;
  // Tested before normalising because `walk` accepts null.
  if (value.is_null())
    return std::unexpected(ModelError::params("/value", "null is not a data value: delete the key instead"));
  std::string pointer = "/value";
  auto normalised = app_data::normalise::walk(value, pointer, 0, kMaxNesting);
  if (!normalised) return std::unexpected(de::params_err(normalised.error()));
  return check_normalised(*std::move(normalised));
}

}  // namespace qor_model::entity_data

namespace qor_model::entity_data {

namespace {

constexpr std::string_view kNoDataRef = "expected data/<sha256>.json";

de::De<DataEntry> de_stored_entry(const qor_json::Value& v, const std::string& at) {
  auto o = de::Obj::open(v, at);
  if (!o) return std::unexpected(o.error());
  auto ref_text = o->str("ref");
  if (!ref_text) return std::unexpected(ref_text.error());
  auto ref = parse_data_ref(*ref_text);
  if (!ref) return std::unexpected(o->err("ref", std::string(kNoDataRef)));
  auto blobs = o->arr("blobs");
  if (!blobs) return std::unexpected(blobs.error());
  auto blob_list = de_blobs(**blobs, o->at("blobs"));
  if (!blob_list) return std::unexpected(blob_list.error());
  auto ids = o->arr("ids");
  if (!ids) return std::unexpected(ids.error());
  auto id_list = de_ids(**ids, o->at("ids"));
  if (!id_list) return std::unexpected(id_list.error());
  auto undo = o->boolean("undo");
  if (!undo) return std::unexpected(undo.error());
  if (auto done = o->finish(); !done) return std::unexpected(done.error());
  return DataEntry{std::move(*ref), std::move(*blob_list), std::move(*id_list), *undo};
}

}  // namespace

de::De<DataTarget> de_target(const qor_json::Value& v, std::string_view pointer) {
  auto o = de::Obj::open(v, std::string(pointer));
  if (!o) return std::unexpected(o.error());
  auto kind = o->one_of("kind", {"project", "scene", "track"});
  if (!kind) return std::unexpected(kind.error());
  DataTarget t{static_cast<DataTarget::Kind>(*kind), std::nullopt};
  // Scenes and tracks need an id. A project may omit it, but one that is present is still read and
  // must be a uuid.
  if (t.kind != DataTarget::Kind::Project || o->has("id")) {
    auto id = o->uuid("id");
    if (!id) return std::unexpected(id.error());
    t.id = *id;
  }
  if (auto done = o->finish(); !done) return std::unexpected(done.error());
  return t;
}

std::expected<DataTarget, error::ModelError> de_target_params(const qor_json::Value& v) {
  auto t = de_target(v, "");
  if (!t) return std::unexpected(de::params_err(de::DecodeFailure(t.error())));
  return *t;
}

// Reads one set or delete request from an object the caller has opened. It does not call `finish`,
// so the caller can take further members and has to close the object itself.
de::De<SetRequest> de_set_entry(de::Obj& o) {
  auto ref_value = o.get("ref");
  if (!ref_value) return std::unexpected(ref_value.error());
  std::optional<types::BlobRef> ref;
  if (!(*ref_value)->is_null()) {
    auto text = (*ref_value)->get_string();
    if (text) ref = parse_data_ref(*text);
    // Covers both a value that is not a string and a string that is no data path, as `ref` stays
    // unset in either case.
    if (!ref) return std::unexpected(o.err("ref", "expected data/<sha256>.json or null"));
  }
  auto blobs = o.arr("blobs");
  if (!blobs) return std::unexpected(blobs.error());
  auto blob_list = de_blobs(**blobs, o.at("blobs"));
  if (!blob_list) return std::unexpected(blob_list.error());
  auto ids = o.arr("ids");
  if (!ids) return std::unexpected(ids.error());
  auto id_list = de_ids(**ids, o.at("ids"));
  if (!id_list) return std::unexpected(id_list.error());
  auto undo = o.boolean("undo");
  if (!undo) return std::unexpected(undo.error());
  // A null ref means delete. The two lists must still be present then, but empty, since there is
  // no entry they could belong to.
  if (!ref) {
    if (!(*blob_list)->empty() || !(*id_list)->empty())
      return std::unexpected(o.err("ref", "a delete (ref null) lists no blobs and no ids"));
    return SetRequest{std::nullopt, *undo};
  }
  return SetRequest{DataEntry{std::move(*ref), std::move(*blob_list), std::move(*id_list), *undo}, *undo};
}

de::De<std::shared_ptr<const std::vector<types::BlobRef>>> de_blobs(std::span<const qor_json::Value> items,
                                                                     std::string_view at) {
  if (items.size() > kMaxBlobs) return std::unexpected(de::DeErr::at(at, fmt::format("at most {} blobs", kMaxBlobs)));
  std::vector<types::BlobRef> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto text = items[i].get_string();
    auto ref = text ? parse_store_path(*text) : std::nullopt;
    if (!ref) return std::unexpected(de::DeErr::at(de::index(at, i), "expected a store path"));
    // Not being greater than the previous one refuses duplicates as well as wrong order: a, b
    // passes, while b, a and a, a fail. This gives each set of blobs a single written form.
    if (!out.empty() && !(out.back() < *ref))
      return std::unexpected(de::DeErr::at(de::index(at, i), "blobs are sorted and distinct"));
    out.push_back(std::move(*ref));
  }
  // The result is a valid pointer even for an empty list.
  return std::make_shared<const std::vector<types::BlobRef>>(std::move(out));
}

// Follows the same strict ascending rule as `de_blobs`, here on uuids.
de::De<std::shared_ptr<const std::vector<uuid::Uuid>>> de_ids(std::span<const qor_json::Value> items,
                                                              std::string_view at) {
  if (items.size() > kMaxIds) return std::unexpected(de::DeErr::at(at, fmt::format("at most {} ids", kMaxIds)));
  std::vector<uuid::Uuid> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto text = items[i].get_string();
    auto id = text ? uuid::Uuid::parse(*text) : std::nullopt;
    if (!id) return std::unexpected(de::DeErr::at(de::index(at, i), "expected a uuid"));
    if (!out.empty() && !(out.back() < *id))
      return std::unexpected(de::DeErr::at(de::index(at, i), "ids are sorted and distinct"));
    out.push_back(*id);
  }
  return std::make_shared<const std::vector<uuid::Uuid>>(std::move(out));
}

// Absent mode reads nothing and Optional accepts a missing member; both then give an empty map.
// One bad key or entry fails the whole record.
de::Decoded<EntityData> take_data(de::Obj& record, types::Mode mode) {
  if (mode == types::Mode::Absent) return EntityData();
  if (mode == types::Mode::Optional && !record.has("data")) {
    record.skip("data");
    return EntityData();
  }
  auto data = record.get("data");
  if (!data) return de::fail(data.error());
  const std::string at = record.at("data");
  const qor_json::Object* members = (*data)->get_object();
  if (!members) return de::fail(de::DeErr::at(at, "expected an object"));
  if (members->size() > kMaxKeys) return de::fail(de::LimitExcess{error::LimitKind::Data, kMaxKeys, members->size()});
  EntityData::Map map;
  for (const auto& m : *members) {
    const std::string d = de::child(at, m.key);
    if (auto why = check_key(m.key)) return de::fail(de::DeErr::at(d, std::move(*why)));
    auto entry = de_stored_entry(m.value, d);
    if (!entry) return de::fail(entry.error());
    // The end hint makes insertion cheap when members arrive in key order. With another order the
    // result is the same, only slower to build.
    map.emplace_hint(map.end(), m.key, std::move(*entry));
  }
  if (map.empty()) return EntityData();
  return EntityData(std::move(map));
}

}  // namespace qor_model::entity_data
