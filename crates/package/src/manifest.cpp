#include "qor_package/manifest.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "qor_json/number.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/ledger_steps.hpp"
#include "qor_package/package.hpp"

namespace qor_package::manifest {
namespace {

using qor_json::Object;
using qor_json::Value;

PackageError jerr(std::string t) { return PackageError{error::Json{std::move(t)}}; }

// Typed member readers for the strict parts of the manifest. An entry's
// reader names its member (" in files[<key>]") only in a fault's message:
// a manifest has thousands of entries and no fault.
struct Reader {
  const Object& o;
  std::string_view member;
  std::string_view key;
  std::optional<PackageError> fault;

  std::string where() const { return member.empty() ? std::string() : fmt::format(" in {}[{}]", member, key); }

  const Value* need(std::string_view k) {
    if (fault) return nullptr;
    const Value* v = o.find(k);
    if (v == nullptr) fault = jerr(fmt::format("missing field `{}`{}", k, where()));
    return v;
  }
  void bad(std::string_view k, std::string_view what) {
    if (!fault) fault = jerr(fmt::format("field `{}`{}: expected {}", k, where(), what));
  }
  std::string text(std::string_view k) {
    const Value* v = need(k);
    if (v == nullptr) return {};
    if (!v->is_string()) { bad(k, "a string"); return {}; }
    return std::string(v->as_string());
  }
  std::uint64_t u64(std::string_view k, std::uint64_t max = UINT64_MAX) {
    const Value* v = need(k);
    if (v == nullptr) return 0;
    auto u = v->get_u64();
    if (!u || *u > max) { bad(k, "an unsigned integer"); return 0; }
    return *u;
  }
  const Object* obj(std::string_view k, bool required = true) {
    if (fault) return nullptr;
    const Value* v = o.find(k);
    if (v == nullptr) {
      if (required) fault = jerr(fmt::format("missing field `{}`{}", k, where()));
      return nullptr;
    }
    if (!v->is_object()) { bad(k, "an object"); return nullptr; }
    return &v->as_object();
  }
};

// The manifest's pretty canonical bytes, appended to one buffer. A commit
// writes the manifest every time and it can list thousands of entries; the
// bytes are the ones canon::to_bytes gives for the manifest's tree (the tests
// hold them to it), written without allocating that tree.
class Out {
 public:
  Out(std::string& into, std::size_t estimate) : s_(into) {
    s_.clear();
    s_.reserve(estimate);
  }
  void raw(std::string_view t) { s_.append(t); }
  void text(std::string_view t) { qor_json::append_string(s_, t); }
  void u64(std::uint64_t v) { qor_json::append_u64(s_, v); }
  std::size_t size() const { return s_.size(); }

 private:
  std::string& s_;
};

// A top-level member's object: {} when empty, otherwise one member a line at
// depth 2, its value written by `value`. std::map iterates in std::string's
// order, which is the unsigned byte order qor_json::Object keeps.
template <class Map, class WriteValue>
void object_member(Out& o, const Map& m, WriteValue value) {
  if (m.empty()) {
    o.raw("{}");
    return;
  }
  std::string_view open = "{\n    ";
  for (const auto& [k, v] : m) {
    o.raw(open);
    o.text(k);
    o.raw(": ");
    value(v);
    open = ",\n    ";
  }
  o.raw("\n  }");
}

// Enough room for the usual manifest: the texts plus the fixed bytes around
// them, numbers at full width. Escapes may need more; the buffer then grows.
std::size_t estimate(const Manifest& m) {
  std::size_t n = 256 + m.schema.size() + m.saved_at.size() + m.app_version.size() + m.core_version.size() +
                  (m.copied_from ? m.copied_from->size() + 20 : 0);
  for (const auto& [k, f] : m.files) n += k.size() + f.sha256.size() + 72;
  for (const auto& [k, l] : m.logs) n += k.size() + l.sha256.size() + 150;
  for (const auto& [k, a] : m.audio) n += k.size() + a.ext.size() + 64;
  for (const auto* t : {&m.stale_state, &m.arrangements}) {
    if (!t->empty()) n += 24;
    for (const auto& [k, v] : *t) n += k.size() + v.size() + 12;
  }
  return n;
}

// Whether the entry text at `from` begins with its path of `size` bytes in
// quotes, unescaped: an escaped path has a backslash before its size ends.
bool plain_copy(std::string_view text, std::size_t from, std::size_t size) {
  const std::string_view key = text.substr(from + 1, size);
  return key.find('\\') == std::string_view::npos && text[from + 1 + size] == '"';
}

// The path of entry `i` of a text whose paths are plain: from the quote
// that opens the entry to the next one.
std::string_view key_at(const ManifestText& t, std::size_t i) {
  const std::size_t from = t.spans[i].first + 1;
  const std::size_t to = t.bytes.find('"', from);
  return std::string_view(t.bytes).substr(from, to - from);
}

// The rank of each of `paths` (sorted, each once) among the entries of `t`,
// found by bisection; false when one is not there.
bool entry_ranks(const ManifestText& t, const std::vector<std::string>& paths, std::vector<std::size_t>& ranks) {
  ranks.reserve(paths.size());
  std::size_t lo = 0;
  for (const auto& p : paths) {
    std::size_t hi = t.spans.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (key_at(t, mid) < std::string_view(p)) lo = mid + 1;
      else hi = mid;
    }
    if (lo == t.spans.size() || key_at(t, lo) != p) return false;
    ranks.push_back(lo++);
  }
  return true;
}

}  // namespace

Result<Manifest> Manifest::from_bytes(std::string_view bytes) {
  auto parsed = qor_json::parse(bytes);
  if (!parsed) return std::unexpected(jerr(parsed.error().message()));
  return from_value(*parsed);
}

Result<Manifest> Manifest::from_value(const qor_json::Value& value) {
  const auto* parsed = &value;
  if (!parsed->is_object()) return std::unexpected(jerr("the manifest is not an object"));
  Reader r{parsed->as_object(), {}, {}, std::nullopt};
  Manifest m;
  m.schema = r.text("schema");
  m.format_version = static_cast<std::uint32_t>(r.u64("formatVersion", UINT32_MAX));
  m.generation = r.u64("generation");
  m.saved_at = r.text("savedAt");
  m.app_version = r.text("appVersion");
  m.core_version = r.text("coreVersion");
  if (const Object* files = r.obj("files")) {
    for (const auto& mem : *files) {
      if (!mem.value.is_object()) { r.bad("files", "objects"); break; }
      Reader e{mem.value.as_object(), "files", mem.key, std::nullopt};
      FileEntry fe{e.text("sha256"), e.u64("size")};
      if (e.fault) { r.fault = e.fault; break; }
      m.files.emplace_hint(m.files.end(), mem.key, std::move(fe));  // the members come sorted
    }
  }
  if (const Object* logs = r.obj("logs")) {
    for (const auto& mem : *logs) {
      if (!mem.value.is_object()) { r.bad("logs", "objects"); break; }
      Reader e{mem.value.as_object(), "logs", mem.key, std::nullopt};
      LogEntry le{e.u64("firstSeq"), e.u64("lastSeq"), e.u64("size"), e.text("sha256")};
      if (e.fault) { r.fault = e.fault; break; }
      m.logs.emplace(mem.key, std::move(le));
    }
  }
  if (const Object* audio = r.obj("audio")) {
    for (const auto& mem : *audio) {
      if (!mem.value.is_object()) { r.bad("audio", "objects"); break; }
      Reader e{mem.value.as_object(), "audio", mem.key, std::nullopt};
      std::string mode = e.text("mode");
      std::string ext = e.text("ext");
      if (!e.fault && mode != "embedded" && mode != "external") e.bad("mode", "\"embedded\" or \"external\"");
      if (e.fault) { r.fault = e.fault; break; }
      m.audio.emplace(mem.key, AudioEntry{mode == "external" ? AudioMode::External : AudioMode::Embedded, ext});
    }
  }
  for (auto [key, target] : {std::pair{"staleState", &m.stale_state}, std::pair{"arrangements", &m.arrangements}}) {
    if (const Object* o = r.obj(key, false)) {
      for (const auto& mem : *o) {
        if (!mem.value.is_string()) { r.bad(key, "strings"); break; }
        target->emplace(mem.key, std::string(mem.value.as_string()));
      }
    }
  }
  if (!r.fault) {
    if (const Value* c = r.o.find("copiedFrom")) {
      if (c->is_string()) m.copied_from = std::string(c->as_string());
      else if (!c->is_null()) r.bad("copiedFrom", "a string");
    }
  }
  if (r.fault) return std::unexpected(*r.fault);
  if (m.schema != kSchema) return std::unexpected(jerr(fmt::format("schema {} is not {}", m.schema, kSchema)));
  return m;
}

Result<std::string> Manifest::to_bytes() const {
  ManifestText t;
  if (auto w = to_text(t, nullptr, nullptr); !w) return std::unexpected(w.error());
  return std::move(t.bytes);
}

Result<void> Manifest::to_text(ManifestText& out, const Manifest* like, const ManifestText* like_text,
                               const std::vector<std::string>* differs_at) const {
  // Each entry whose text is copied whole, when `differs_at` says where the
  // others are and `like_text` can be searched by path; none when it cannot.
  std::vector<std::size_t> ranks;
  const bool copy_runs =
      differs_at != nullptr && like != nullptr && like_text != nullptr && like_text->plain_keys && !files.empty() &&
      files.size() == like->files.size() && like_text->spans.size() == like->files.size() &&
      std::ranges::all_of(*differs_at,
                          [&](const std::string& k) { return files.contains(k) && like->files.contains(k); }) &&
      entry_ranks(*like_text, *differs_at, ranks);
  // Top-level members in key byte order; the optional ones only when present.
  Out o(out.bytes, copy_runs ? like_text->bytes.size() + 256 : estimate(*this));
  o.raw("{\n  \"appVersion\": ");
  o.text(app_version);
  if (!arrangements.empty()) {
    o.raw(",\n  \"arrangements\": ");
    object_member(o, arrangements, [&](const std::string& v) { o.text(v); });
  }
  o.raw(",\n  \"audio\": ");
  object_member(o, audio, [&](const AudioEntry& a) {
    o.raw("{\n      \"ext\": ");
    o.text(a.ext);
    o.raw(a.mode == AudioMode::External ? ",\n      \"mode\": \"external\"\n    }"
                                        : ",\n      \"mode\": \"embedded\"\n    }");
  });
  if (copied_from) {
    o.raw(",\n  \"copiedFrom\": ");
    o.text(*copied_from);
  }
  o.raw(",\n  \"coreVersion\": ");
  o.text(core_version);
  o.raw(",\n  \"files\": ");
  // An entry as the tree writes it; its path is plain when the text is the
  // path in quotes (an escape always lengthens it).
  auto entry = [&](const std::string& k, const FileEntry& f) {
    const std::size_t begin = o.size();
    o.text(k);
    out.plain_keys = out.plain_keys && o.size() - begin == k.size() + 2;
    o.raw(": {\n      \"sha256\": ");
    o.text(f.sha256);
    o.raw(",\n      \"size\": ");
    o.u64(f.size);
    o.raw("\n    }");
  };
  if (copy_runs) {
    // The runs of entries between those that may differ are copied whole,
    // with the separators between them; their spans move by what the text
    // before them grew or shrank.
    const auto& was = like_text->spans;
    const std::string_view old = like_text->bytes;
    out.spans.resize(was.size());
    out.plain_keys = true;
    o.raw("{\n    ");
    std::size_t from = was.front().first;  // the old text is copied up to here
    std::size_t placed = 0;                // the entries below this rank have their spans
    // The old text from `from` up to `to` (which ends the entries below
    // rank `end`) goes where the new text stands now.
    auto copy_run = [&](std::size_t to, std::size_t end) {
      const std::size_t base = o.size();
      o.raw(old.substr(from, to - from));
      for (; placed < end; ++placed)
        out.spans[placed] = {was[placed].first - from + base, was[placed].second - from + base};
    };
    for (std::size_t i = 0; i < ranks.size(); ++i) {
      const std::size_t r = ranks[i];
      const FileEntry& now = files.find((*differs_at)[i])->second;
      if (now == like->files.find((*differs_at)[i])->second) continue;
      copy_run(was[r].first, r);
      const std::size_t begin = o.size();
      entry((*differs_at)[i], now);
      out.spans[r] = {begin, o.size()};
      placed = r + 1;
      from = was[r].second;
    }
    copy_run(was.back().second, was.size());
    o.raw("\n  }");
  } else {
    out.spans.clear();
    out.spans.reserve(files.size());
    out.plain_keys = true;
    // As object_member, each entry's text either copied from the one `like`
    // has for the same path and entry, or written; `like`'s list is walked
    // alongside (both are sorted alike).
    if (files.empty()) o.raw("{}");
    const bool copies = like != nullptr && like_text != nullptr && like_text->spans.size() == like->files.size();
    auto old = copies ? like->files.begin() : files.end();
    const auto old_end = copies ? like->files.end() : files.end();
    std::size_t old_at = 0;
    std::string_view open = "{\n    ";
    for (const auto& [k, f] : files) {
      o.raw(open);
      open = ",\n    ";
      const std::size_t begin = o.size();
      int order = 1;  // one three-way compare a step: most keys are equal
      while (old != old_end && (order = old->first.compare(k)) < 0) ++old, ++old_at;
      if (old != old_end && order == 0 && old->second == f) {
        const auto [from, to] = like_text->spans[old_at];
        o.raw(std::string_view(like_text->bytes).substr(from, to - from));
        out.plain_keys = out.plain_keys && plain_copy(like_text->bytes, from, k.size());
      } else {
        entry(k, f);
      }
      out.spans.emplace_back(begin, o.size());
    }
    if (!files.empty()) o.raw("\n  }");
  }
  o.raw(",\n  \"formatVersion\": ");
  o.u64(format_version);
  o.raw(",\n  \"generation\": ");
  o.u64(generation);
  o.raw(",\n  \"logs\": ");
  object_member(o, logs, [&](const LogEntry& l) {
    o.raw("{\n      \"firstSeq\": ");
    o.u64(l.first_seq);
    o.raw(",\n      \"lastSeq\": ");
    o.u64(l.last_seq);
    o.raw(",\n      \"sha256\": ");
    o.text(l.sha256);
    o.raw(",\n      \"size\": ");
    o.u64(l.size);
    o.raw("\n    }");
  });
  o.raw(",\n  \"savedAt\": ");
  o.text(saved_at);
  o.raw(",\n  \"schema\": ");
  o.text(schema);
  if (!stale_state.empty()) {
    o.raw(",\n  \"staleState\": ");
    object_member(o, stale_state, [&](const std::string& v) { o.text(v); });
  }
  o.raw("\n}\n");
  return {};
}

std::string rfc3339_at(std::int64_t secs) {
  if (secs < 0) secs = 0;
  std::int64_t days = secs / 86400, rem = secs % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t mo = mp < 10 ? mp + 3 : mp - 9;
  if (mo <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, mo, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return rfc3339_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Manifest empty_manifest(const package::OpenOptions& opts) {
  Manifest m;
  m.saved_at = now_rfc3339();
  m.app_version = opts.app_version;
  m.core_version = opts.core_version;
  return m;
}

// ---- gate ----

std::optional<VersionGate> VersionGate::of_supported(std::string_view bytes, std::uint32_t supported) {
  auto v = qor_json::parse(bytes);
  if (!v) return std::nullopt;
  return of_supported_value(*v, supported);
}

std::optional<VersionGate> VersionGate::of_supported_value(const qor_json::Value& value, std::uint32_t supported) {
  const auto* v = &value;
  if (const Value* s = v->find("schema"); s != nullptr && s->is_string()) {
    std::string_view t = s->as_string();
    constexpr std::string_view kPrefix = "qor-project/";
    if (t.starts_with(kPrefix)) {
      std::string_view digits = t.substr(kPrefix.size());
      bool all = !digits.empty() && digits.size() < 20;
      std::uint64_t n = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') { all = false; break; }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (all && n > 1) return VersionGate{SchemaNewer{std::string(t), std::string(kSchema)}};
    }
  }
  if (const Value* f = v->find("formatVersion"); f != nullptr) {
    if (auto u = f->get_u64(); u && *u > supported) return VersionGate{FormatNewer{*u, supported}};
  }
  return std::nullopt;
}

std::optional<VersionGate> VersionGate::max(std::optional<VersionGate> a, std::optional<VersionGate> b) {
  if (!a) return b;
  if (!b) return a;
  auto rank = [](const VersionGate& g) {
    switch (g.v.index()) {
      case 1: return 4;  // SchemaNewer
      case 0: return 3;  // FormatNewer
      case 3: return 2;  // FormatStepMismatch
      default: return 1; // FormatUpgradeRefused
    }
  };
  int ra = rank(*a), rb = rank(*b);
  if (ra != rb) return ra > rb ? a : b;
  switch (ra) {
    case 4: return a;
    case 3: {
      const auto& fa = std::get<FormatNewer>(a->v);
      const auto& fb = std::get<FormatNewer>(b->v);
      return VersionGate{FormatNewer{std::max(fa.found, fb.found), fa.supported}};
    }
    case 2: return a;
    default: return b;
  }
}

std::string VersionGate::why() const {
  struct V {
    std::string operator()(const FormatNewer& g) const {
      return fmt::format(
          "the package's formatVersion {} is newer than this core's {}: opened as a reader, because a write would "
          "drop what this core does not know",
          g.found, g.supported);
    }
    std::string operator()(const SchemaNewer& g) const {
      return fmt::format("the package's schema {} is a newer major than this core's {}: opened as a reader", g.found,
                         g.supported);
    }
    std::string operator()(const FormatUpgradeRefused& g) const {
      return fmt::format("the package's formatVersion {} cannot be upgraded to {} ({}): opened as a reader, untouched",
                         g.from, kFormatFloor, g.why);
    }
    std::string operator()(const FormatStepMismatch& g) const {
      return fmt::format(
          "the package's ledger names step {} {}, this core's is {}: the same formatVersion means another change, so "
          "it opened as a reader, untouched",
          g.format, error::quoted(g.step), g.expected ? error::quoted(*g.expected) : std::string("none"));
    }
  };
  return std::visit(V{}, v);
}

Value VersionGate::notice() const {
  struct V {
    Value operator()(const FormatNewer& g) const {
      return Value(Object{{"kind", Value("formatNewer")}, {"found", Value(g.found)}, {"supported", Value(g.supported)}});
    }
    Value operator()(const SchemaNewer& g) const {
      return Value(Object{{"kind", Value("schemaNewer")}, {"found", Value(g.found)}, {"supported", Value(g.supported)}});
    }
    Value operator()(const FormatUpgradeRefused& g) const {
      return Value(Object{{"kind", Value("formatUpgradeRefused")}, {"from", Value(g.from)}, {"why", Value(g.why)}});
    }
    Value operator()(const FormatStepMismatch& g) const {
      return Value(Object{{"kind", Value("formatStepMismatch")},
                          {"found", Value(g.step)},
                          {"expected", g.expected ? Value(*g.expected) : Value()}});
    }
  };
  return std::visit(V{}, v);
}

// ---- ledger ----

// One step table for the package and the document model: ledger_steps.hpp.
using ledger::kSteps;

std::optional<std::uint32_t> step_format(std::string_view name) { return ledger::step_format(name); }

std::optional<std::string_view> step_name(std::uint64_t format) { return ledger::step_name(format); }

std::string ledger_at_format(const std::optional<std::string>& existing, std::uint32_t f) {
  Value doc;
  if (existing) {
    if (auto v = qor_json::parse(*existing); v && v->is_object()) doc = std::move(*v);
  }
  if (!doc.is_object()) doc = Value(Object{{"schema", Value(kSchema)}, {"steps", Value::array()}});
  Object& o = doc.as_object();
  Value& steps = o["steps"];
  if (!steps.is_array()) steps = Value::array();
  std::vector<std::uint64_t> have;
  for (const Value& s : steps.as_array())
    if (const Value* fv = s.find("formatVersion")) {
      if (auto u = fv->get_u64()) have.push_back(*u);
    }
  for (std::uint32_t n = 1; n <= std::size(kSteps) && n <= f; ++n) {
    if (std::find(have.begin(), have.end(), n) != have.end()) continue;
    steps.as_array().push_back(Value(Object{{"formatVersion", Value(n)}, {"step", Value(kSteps[n - 1])}}));
  }
  o.insert_or_assign("formatVersion", Value(f));
  // Only integers and texts: the canonical form cannot refuse it.
  return canon::to_bytes(doc).value_or(std::string());
}

std::uint32_t format_of_ledger(const std::optional<std::string>& bytes) {
  if (!bytes) return kFormatNewest;
  auto v = qor_json::parse(*bytes);
  if (!v) return kFormatNewest;
  const Value* f = v->find("formatVersion");
  const auto n = f ? f->get_u64() : std::nullopt;
  return n && *n >= 1 && *n <= kFormatNewest ? static_cast<std::uint32_t>(*n) : kFormatNewest;
}

std::optional<VersionGate> step_mismatch(const io::Root& root, std::uint32_t f) {
  auto st = io::lstat(root, "schema/ledger.json");
  if (!st || !*st || (*st)->is_symlink) return std::nullopt;
  auto bytes = io::read(root, "schema/ledger.json");
  if (!bytes) return std::nullopt;
  auto v = qor_json::parse(*bytes);
  if (!v) return std::nullopt;
  const Value* steps = v->find("steps");
  if (steps == nullptr || !steps->is_array()) return std::nullopt;
  for (const Value& s : steps->as_array()) {
    const Value* fv = s.find("formatVersion");
    const Value* sv = s.find("step");
    auto n = fv ? fv->get_u64() : std::nullopt;
    if (!n || *n > f || sv == nullptr || !sv->is_string()) continue;
    std::string name(sv->as_string());
    auto mine = step_name(*n);
    if (!mine) return VersionGate{FormatStepMismatch{name, std::nullopt, *n}};
    if (*mine != name) return VersionGate{FormatStepMismatch{name, std::string(*mine), *n}};
  }
  return std::nullopt;
}

}  // namespace qor_package::manifest
