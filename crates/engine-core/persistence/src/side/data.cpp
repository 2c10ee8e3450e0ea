/*
 * Turns stored entity data into replies and keeps the records around it: file names for cached
 * values, an in-memory byte cache, a table of sizes and the state a collection consults. A read
 * starts from items whose bytes are at hand or arrive in delivered; render_read writes them as
 * JSON text within a byte budget, and answer_read hands that text to the wire. For collection,
 * gc_live gathers paths and job ids still in use, while prune drops records that have aged out.
 * The functions near the end build RPC errors and tell which are worth a retry.
 */
#include "qor_engine_core/persistence/data.hpp"

#include <fmt/core.h>

#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/persistence/side_dir.hpp"
#include "qor_json/write.hpp"
#include "qor_package/hash.hpp"

namespace qor_engine_core::side {

// Makes one path component out of any text. Letters, digits, '_' and '-' stay, other bytes become
// '%' and two hex digits, so "a/b" turns into "a%2Fb". A dot stays except in first place, which
// turns ".." into "%2E." and keeps the result from naming a parent directory.
std::string side_dir(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (s.empty()) return "%";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // The hash covers the whole input, so long names with the same first 120 characters still
  // differ. '~' is escaped above, so a shortened name never equals an unshortened one.
  if (out.size() > 200) out = out.substr(0, 120) + "~" + qor_package::hash::sha256(s);
  return out;
}

}  // namespace qor_engine_core::side

namespace qor_engine_core::data {

using qor_json::Object;
using qor_json::Value;
using qor_model::entity_data::DataTarget;
using Kind = DataTarget::Kind;

namespace {

std::string_view kind_word(Kind k) {
  switch (k) {
    case Kind::Project: return "project";
    case Kind::Scene: return "scene";
    case Kind::Track: return "track";
  }
  return "project";
}

qor_model::uuid::Uuid target_id(const DataTarget& t, const qor_model::uuid::Uuid& project_id) {
  // A project target ignores its own id here; a scene or track without one gets a default Uuid
  // instead of an error.
  return t.kind == Kind::Project ? project_id : t.id.value_or(qor_model::uuid::Uuid());
}

}  // namespace

std::string target_key(const DataTarget& t, const qor_model::uuid::Uuid& project_id) {
  return fmt::format("{}:{}", kind_word(t.kind), target_id(t, project_id).str());
}

// Splits key at its last slash: "a/b/c" on a scene gives "a%2Fb/scene/ID/c.json", with ID the
// escaped target id. A key without a slash has an empty prefix, which side_dir turns into the
// directory "%".
std::string cache_rel(const DataTarget& t, const qor_model::uuid::Uuid& project_id, std::string_view key) {
  const auto slash = key.rfind('/');
  const std::string_view prefix = slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
  const std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  return fmt::format("{}/{}/{}/{}.json", side::side_dir(prefix), kind_word(t.kind),
                     side::side_dir(target_id(t, project_id).str()), side::side_dir(last));
}

std::expected<const qor_model::entity_data::DataEntry*, RpcError> doc_entry(const qor_model::types::Project& doc,
                                                                           const DataTarget& t, std::string_view key) {
  using qor_model::error::ModelError;
  switch (t.kind) {
    case Kind::Project:
      if (t.id && *t.id != doc.id) return std::unexpected(control::model_rpc(ModelError::not_found("project", *t.id)));
      return doc.data.get(key);
    case Kind::Scene: {
      auto s = t.id ? doc.scene(*t.id) : nullptr;
      if (!s) return std::unexpected(control::model_rpc(ModelError::not_found("scene", t.id.value_or(qor_model::uuid::Uuid()))));
      return s->data.get(key);
    }
    case Kind::Track: {
      auto tr = t.id ? doc.track(*t.id) : nullptr;
      if (!tr) return std::unexpected(control::model_rpc(ModelError::not_found("track", t.id.value_or(qor_model::uuid::Uuid()))));
      return tr->data.get(key);
    }
  }
  return nullptr;
}

RpcError params(std::string_view path, std::string_view why) { return control::invalid_at(path, why); }

// ---- the cache ----

void Lru::erase(std::map<std::string, std::pair<Bytes, std::uint64_t>>::iterator it) {
  // The tick and the size are read through it, so the entry itself has to go last.
  by_tick_.erase(it->second.second);
  bytes_ -= it->second.first ? it->second.first->size() : 0;
  entries_.erase(it);
}

Bytes Lru::get(const std::string& path) {
  ++tick_;
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  by_tick_.erase(it->second.second);
  it->second.second = tick_;
  by_tick_.emplace(tick_, path);
  return it->second.first;
}

void Lru::put(const std::string& path, Bytes bytes) {
  const std::uint64_t n = bytes ? bytes->size() : 0;
  // Without this test one value above the cap would push out everything else and still be stored.
  if (n > kCacheCap) return;
  // The old value goes first, so that its bytes do not count against the new one and its tick does
  // not linger in by_tick_. With a cap of 100 and 90 bytes held, replacing a 30-byte value by one
  // of 40 leaves 60 + 40 and evicts nothing.
  if (auto it = entries_.find(path); it != entries_.end()) erase(it);
  while (bytes_ + n > kCacheCap && !by_tick_.empty()) erase(entries_.find(by_tick_.begin()->second));
  ++tick_;
  entries_.insert_or_assign(path, std::pair(std::move(bytes), tick_));
  by_tick_.emplace(tick_, path);
  bytes_ += n;
}

// ---- sizes ----

Sizes::Sizes(Map map) : map_(std::move(map)) {
  for (const auto& [path, n] : map_) total_ += n;
}

void Sizes::set(const std::string& path, std::uint64_t size) {
  auto [it, fresh] = map_.try_emplace(path, size);
  if (!fresh) {
    total_ -= it->second;
    it->second = size;
  }
  total_ += size;
}

Sizes::Map::const_iterator Sizes::erase(Map::const_iterator it) {
  total_ -= it->second;
  return map_.erase(it);
}

// ---- collection bookkeeping ----

void DataState::prune(GcTime now, std::chrono::seconds keep, const std::set<std::string>& referenced) {
  for (auto it = known.begin(); it != known.end();) {
    // An entry stamped in the future (a clock step back) stays.
    if (it->second.at <= now && now - it->second.at >= keep) it = known.erase(it);
    else ++it;
  }
  // Runs after known is thinned, so a path dropped above loses its size in this same pass unless
  // referenced holds it.
  for (auto it = sizes.begin(); it != sizes.end();) {
    if (!referenced.contains(it->first) && !known.contains(it->first)) it = sizes.erase(it);
    else ++it;
  }
}

std::pair<std::set<std::string>, std::vector<std::uint64_t>> DataState::gc_live(GcTime now,
                                                                                std::chrono::seconds grace) const {
  std::pair<std::set<std::string>, std::vector<std::uint64_t>> out;
  for (const auto& [path, k] : known) {
    // The future test comes first and counts such an entry as live, in line with prune. A young
    // entry shields its own path and the paths in refs, even when nothing else names them.
    if (k.at > now || now - k.at < grace) {
      out.first.insert(path);
      out.first.insert(k.refs.begin(), k.refs.end());
    }
  }
  for (const auto& [id, list] : jobs) {
    for (const auto& j : list) {
      if (j.value) store_paths(*j.value, out.first);
    }
    out.second.push_back(id);
  }
  return out;
}

void DataState::collected(const std::string& path) { known.erase(path); }

// Walks the value with its own stack, so deep nesting does not use up the call stack. The pointers
// refer into v, which has to stay unchanged meanwhile.
void store_paths(const Value& v, std::set<std::string>& out) {
  std::vector<const Value*> todo{&v};
  while (!todo.empty()) {
    const Value* x = todo.back();
    todo.pop_back();
    if (x->is_string()) {
      if (auto ref = qor_model::entity_data::parse_store_path(x->as_string())) out.insert(ref->str());
    } else if (x->is_array()) {
      for (const auto& e : x->as_array()) todo.push_back(&e);
    } else if (x->is_object()) {
      for (const auto& m : x->as_object()) todo.push_back(&m.value);
    }
  }
}

// ---- reads ----

std::uint64_t budget(std::optional<std::uint64_t> fixed, std::size_t outbox_room) {
  if (fixed) return *fixed;
  // The test keeps the unsigned subtraction from wrapping when there is less room than headroom.
  const std::uint64_t room = outbox_room > kOutboxHeadroom ? outbox_room - kOutboxHeadroom : 0;
  return std::min(room, kReadMax);
}

namespace {

std::uint64_t size_of(const std::map<std::string, std::uint64_t>& sizes, const std::string& name, const Bytes& b) {
  if (auto it = sizes.find(name); it != sizes.end()) return it->second;
  return b ? b->size() : 0;
}

void append_names(std::string& out, const std::vector<std::string>& names) {
  out.push_back('[');
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    qor_json::append_string(out, names[i]);
  }
  out.push_back(']');
}

}  // namespace

// Writes the reply as text, pasting each value's bytes in as they are, so they have to be valid
// JSON already. The budget counts value sizes only, not names or punctuation.
std::string render_read(const Read& read, const std::vector<Bytes>& delivered,
                        const std::map<std::string, std::uint64_t>& sizes, std::uint64_t budget) {
  std::string out;
  std::uint64_t left = budget;
  std::vector<std::string> missing;
  auto member = [&out, first = true](const std::string& name, const Bytes& b) mutable {
    if (!first) out.push_back(',');
    first = false;
    qor_json::append_string(out, name);
    out.push_back(':');
    if (b) out.append(*b);
    else out.append("null");
  };
  if (const auto* items = std::get_if<std::vector<PathItem>>(&read)) {
    std::size_t reserve = 256;
    for (const auto& it : *items) reserve += it.path.size() + 8 + (it.bytes ? it.bytes->size() : 4);
    out.reserve(reserve);
    out.append("{\"values\":{");
    std::set<std::string_view> answered;
    for (const auto& it : *items) {
      if (!it.bytes) {
        missing.push_back(it.path);
        continue;
      }
      if (answered.contains(it.path)) continue;
      const std::uint64_t n = size_of(sizes, it.path, it.bytes);
      // A value that does not fit is skipped without ending the loop: with a budget of 100 and
      // sizes 60, 50 and 30, the first and third are sent, the second is missing and 10 is left.
      if (n > left) {
        missing.push_back(it.path);
        continue;
      }
      left -= n;
      answered.insert(it.path);
      member(it.path, it.bytes);
    }
    out.append("},\"missing\":");
    append_names(out, missing);
    out.push_back('}');
    return out;
  }
  const auto& items = std::get<std::vector<KeyItem>>(read);
  std::size_t reserve = 256;
  for (const auto& it : items) reserve += 2 * it.key.size() + 80 + (it.bytes ? it.bytes->size() : 4);
  out.reserve(reserve);
  out.append("{\"values\":{");
  std::map<std::string, const KeyItem*> refs;
  std::vector<std::string> pending;
  for (const auto& it : items) {
    Bytes b = it.bytes;
    // Bytes held by the item come first; otherwise index picks from delivered, and an index out of
    // range counts as no bytes.
    if (!b && it.index && *it.index < delivered.size()) b = delivered[*it.index];
    if (b) {
      const std::uint64_t n = size_of(sizes, it.key, b);
      if (n > left) b = nullptr;
      else left -= n;
    }
    // Covers both bytes that never came and bytes dropped by the budget, for keys with a store
    // path.
    if (it.path && !b) missing.push_back(it.key);
    // refs is sorted by key, and the last item for a repeated key wins; values keeps the order of
    // the items.
    refs.insert_or_assign(it.key, &it);
    if (it.pending) pending.push_back(it.key);
    member(it.key, b);
  }
  out.append("},\"refs\":{");
  bool first = true;
  for (const auto& [key, it] : refs) {
    if (!first) out.push_back(',');
    first = false;
    qor_json::append_string(out, key);
    out.push_back(':');
    if (it->path) qor_json::append_string(out, *it->path);
    else out.append("null");
  }
  out.append("},\"pending\":");
  append_names(out, pending);
  out.append(",\"missing\":");
  append_names(out, missing);
  out.push_back('}');
  return out;
}

void answer_read(qor_wire::service::Cx& cx, qor_wire::service::Reply reply, const Read& read,
                 const std::vector<Bytes>& delivered, const std::map<std::string, std::uint64_t>& sizes,
                 std::optional<std::uint64_t> fixed_budget) {
  // outbox_room() has to be read before reply is moved away below. The text is shared with the
  // deferred callback, so it lives as long as the callback does.
  auto text = std::make_shared<const std::string>(render_read(read, delivered, sizes, budget(fixed_budget, reply.outbox_room())));
  const std::size_t hint = text->size();
  cx.answer_deferred(std::move(reply), [text]() -> qor_wire::server::ResultText { return *text; }, hint);
}

// ---- errors ----

RpcError busy(std::string_view message) {
  return RpcError::typed("ENGINE_BUSY", std::string(message), Value(Object{{"retryable", true}}));
}

RpcError copy_timeout(std::chrono::steady_clock::time_point started) {
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return RpcError::typed("COPY_TIMEOUT", "the copy's data rewrite did not finish in time: nothing was copied",
                         Value(Object{{"retryable", true}, {"waitedMs", static_cast<std::uint64_t>(std::max<std::int64_t>(waited, 0))}}));
}

// Looks at details.retryable first, then at errorCode. A false flag does not settle it: an
// ENGINE_BUSY code still gives true.
bool retryable(const RpcError& e) {
  if (!e.data) return false;
  if (const Value* d = e.data->find("details")) {
    if (const Value* r = d->find("retryable"); r && r->get_bool() == true) return true;
  }
  if (const Value* c = e.data->find("errorCode"); c && c->is_string()) {
    return c->as_string() == "WRITER_BUSY" || c->as_string() == "ENGINE_BUSY";
  }
  return false;
}

RpcError fail_rpc(const writer::DataFail& f) {
  using writer::DataFail;
  return std::visit(
      [](const auto& v) -> RpcError {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DataFail::Model>) {
          return control::model_rpc(v.error);
        } else if constexpr (std::is_same_v<T, DataFail::MissingBlob>) {
          return control::model_rpc(qor_model::error::BlobMissing{v.path});
        } else if constexpr (std::is_same_v<T, DataFail::Unheld>) {
          return RpcError::typed("BLOB_MISSING", fmt::format("the value names {}, which this project does not hold", v.path),
                                 Value(Object{{"pointer", v.pointer}, {"ref", v.path}}));
        } else {
          // Takes in the alternatives not named above, so a new one has to carry why or get its
          // own branch.
          return control::read_only(v.why);
        }
      },
      f.v);
}

}  // namespace qor_engine_core::data
