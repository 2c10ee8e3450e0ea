/*
 * Turns a plugin scan class from JSON into a ScanClass and back. Reading goes in stages: the text
 * is parsed, each present key is decoded by type, and then rules that depend on the format decide
 * which fields must or must not be there. The first failure ends the read as an error string, so a
 * caller gets a fully checked class or none. Unknown keys do not fail a read; they are flagged on
 * the result and added to a process-wide counter. The writer does no checking and emits the fields
 * that belong to the class's format.
 */
#include "qor_bridge/scan_class.hpp"

#include <fmt/format.h>

#include <array>

#include "qor_bridge/codec/fields.hpp"
#include "qor_bridge/plugin.hpp"
#include "qor_ffi/console.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"

namespace qor_bridge::plugin {

// Total of unknown keys over all reads in the process. Its step away from zero also decides who
// prints the single console notice, so resetting it would allow the notice again.
std::atomic<std::uint64_t> g_unknown_fields{0};

namespace {

// Must match the keys read in read_scan_class. A key read there but absent here would still be
// decoded, yet be counted as unknown.
constexpr std::array<std::string_view, 20> kKeys{
    "format",  "path",        "bundleMtimeMs", "source",     "classId",      "category", "name",
    "categories", "vendor",   "classVendor",   "version",    "sdkVersion",   "instantiated", "entry",
    "auCodes", "componentName", "auVersion",   "inputs",     "outputs",      "refused"};

std::string scan_bad(std::string_view m) { return fmt::format("scan class: {}", m); }

// Returns the error text, or nullopt both on success and when the key is absent. The value is
// decoded into a local first, so `out` stays as it was unless decoding worked.
template <class T>
std::optional<std::string> take(const qor_json::Value& obj, std::string_view key, std::optional<T>& out) {
  const auto* x = obj.find(key);
  if (x == nullptr) return std::nullopt;
  T v{};
  if (auto e = codec::detail::read_value(*x, v)) return fmt::format("{} at key `{}`", *e, key);
  out = std::move(v);
  return std::nullopt;
}

// For a field that is not optional: an absent key leaves the caller's default in place, so the
// caller cannot tell absent from default.
std::optional<std::string> take_i64(const qor_json::Value& obj, std::string_view key, std::int64_t& out) {
  const auto* x = obj.find(key);
  if (x == nullptr) return std::nullopt;
  auto v = x->get_i64();
  if (!v) return fmt::format("invalid value: expected i64 at key `{}`", key);
  out = *v;
  return std::nullopt;
}

}  // namespace

std::expected<ReadClass, std::string> read_scan_class_text(std::string_view json) {
  qor_json::ReadOptions opts;
  // A key given twice is a parse error, so find() has one answer per key. Callers that pass an
  // already parsed Value do not get this check here.
  opts.refuse_repeated_keys = true;
  auto v = qor_json::parse(json, opts);
  if (!v) return std::unexpected(v.error().message());
  return read_scan_class(*v);
}

std::expected<ReadClass, std::string> read_scan_class(const qor_json::Value& v) {
  const auto* obj = v.get_object();
  if (obj == nullptr) return std::unexpected(std::string("invalid type: a scan class is an object"));
  ReadClass out;
  ScanClass& c = out.cls;
  // Only counted here. The count is acted on after every field has decoded, so input with a type
  // error neither raises the global counter nor prints.
  std::uint64_t unknown = 0;
  for (const auto& m : *obj) {
    bool known = false;
    for (auto k : kKeys) known = known || m.key == k;
    unknown += !known;
  }
  // Reading first: the JSON reader's own refusals.
  const auto* f = v.find("format");
  if (f == nullptr) return std::unexpected(std::string("missing field `format`"));
  const auto fw = f->get_string();
  if (!fw || (*fw != "vst3" && *fw != "au"))
    return std::unexpected(std::string("format: expected one of \"vst3\", \"au\""));
  c.format = *fw == "vst3" ? PluginFormat::Vst3 : PluginFormat::Au;
  const auto* p = v.find("path");
  if (p == nullptr) return std::unexpected(std::string("missing field `path`"));
  const auto ps = p->get_string();
  if (!ps) return std::unexpected(std::string("invalid type: expected a string at key `path`"));
  c.path = std::string(*ps);
  std::optional<std::string> source_word;
  std::optional<std::string> err;
  // Keeps the first error and drops later ones. Every take below still runs, because its result is
  // an argument, so the error reported follows the order of these calls and not the order of keys
  // in the JSON.
  const auto step = [&](std::optional<std::string> e) {
    if (!err && e) err = std::move(e);
  };
  step(take_i64(v, "bundleMtimeMs", c.bundleMtimeMs));
  // Read as plain text and matched to the enum further down, so a type error in another field is
  // reported before an unknown source word.
  step(take(v, "source", source_word));
  step(take(v, "classId", c.classId));
  step(take(v, "category", c.category));
  step(take(v, "name", c.name));
  step(take(v, "categories", c.categories));
  step(take(v, "vendor", c.vendor));
  step(take(v, "classVendor", c.classVendor));
  step(take(v, "version", c.version));
  step(take(v, "sdkVersion", c.sdkVersion));
  step(take(v, "instantiated", c.instantiated));
  step(take(v, "entry", c.entry));
  step(take(v, "auCodes", c.auCodes));
  step(take(v, "componentName", c.componentName));
  step(take(v, "auVersion", c.auVersion));
  step(take(v, "inputs", c.inputs));
  step(take(v, "outputs", c.outputs));
  step(take(v, "refused", c.refused));
  if (err) return std::unexpected(std::move(*err));
  if (source_word) {
    if (*source_word == "moduleinfo") c.source = ScanSource::ModuleInfo;
    else if (*source_word == "factory") c.source = ScanSource::Factory;
    else return std::unexpected(fmt::format("unknown variant \"{}\" at key `source`", *source_word));
  }

  // The class checks.
  if (unknown > 0) {
    // This comes before the path and format rules, so a class refused below is still counted.
    // fetch_add returns the old total: a first class with 3 unknown keys gets 0 and prints, the
    // next one gets 3 and stays silent.
    out.had_unknown = true;
    if (g_unknown_fields.fetch_add(unknown) == 0)
      qor_ffi::console::err(
          "qor-bridge: a scan class carried fields this core does not know (a newer plugin host): ignored; "
          "counted, said once");
  }
  // The empty test must come first, since front() on an empty string is undefined.
  if (c.path.empty() || c.path.front() != '/') return std::unexpected(scan_bad("path is not absolute"));
  if (c.format == PluginFormat::Au) {
    // These test presence, not value: `instantiated` set to false on an au class is refused just
    // like true.
    if (c.source || c.classId || c.category || c.name || c.categories || c.vendor || c.classVendor || c.version ||
        c.sdkVersion || c.instantiated)
      return std::unexpected(scan_bad("a vst3 field on an au class"));
    if (!c.auCodes || !c.componentName) return std::unexpected(scan_bad("auCodes and componentName are required"));
    if (auto a = codec::check_au_codes(*c.auCodes); !a) return std::unexpected(a.error());
    // A refused component may lack a version, but auCodes and componentName are required even
    // then.
    if (!c.auVersion && !c.refused) return std::unexpected(scan_bad("auVersion is required unless refused"));
  } else {
    if (c.entry || c.auCodes || c.componentName || c.auVersion || c.refused)
      return std::unexpected(scan_bad("an Audio Unit field on a vst3 class"));
    // source, classVendor and instantiated are left out of this list because a vst3 class may omit
    // them.
    if (!c.classId || !c.category || !c.name || !c.categories || !c.vendor || !c.version || !c.sdkVersion)
      return std::unexpected(
          scan_bad("classId, category, name, categories, vendor, version and sdkVersion are required"));
    if (auto id = codec::check_class_id(*c.classId); !id) return std::unexpected(id.error());
  }
  return out;
}

// Fields of the other format are skipped even when set, so they cannot trip the reader's
// cross-format check. Required fields are not enforced: a class lacking one is written without it,
// and read_scan_class would refuse that text.
std::string write_scan_class(const ScanClass& c) {
  std::string out = "{";
  bool first = true;
  // Writes the comma before each key but the first, so skipped optional fields leave no stray
  // comma. Every value must be appended right after its key.
  const auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    qor_json::append_string(out, k);
    out += ':';
  };
  // An absent value drops the whole key and is not written as null.
  const auto text = [&](std::string_view k, const std::optional<std::string>& v) {
    if (!v) return;
    key(k);
    qor_json::append_string(out, *v);
  };
  const auto u32 = [&](std::string_view k, const std::optional<std::uint32_t>& v) {
    if (!v) return;
    key(k);
    qor_json::append_u64(out, *v);
  };
  const bool vst3 = c.format == PluginFormat::Vst3;
  key("format");
  out += vst3 ? "\"vst3\"" : "\"au\"";
  key("path");
  qor_json::append_string(out, c.path);
  key("bundleMtimeMs");
  qor_json::append_i64(out, c.bundleMtimeMs);
  if (vst3) {
    if (c.source) {
      key("source");
      out += *c.source == ScanSource::ModuleInfo ? "\"moduleinfo\"" : "\"factory\"";
    }
    text("classId", c.classId);
    text("category", c.category);
    text("name", c.name);
    // An empty list is written as [] and not dropped, because the reader requires the key on a
    // vst3 class.
    if (c.categories) {
      key("categories");
      out += '[';
      for (std::size_t i = 0; i < c.categories->size(); ++i) {
        if (i) out += ',';
        qor_json::append_string(out, (*c.categories)[i]);
      }
      out += ']';
    }
    text("vendor", c.vendor);
    text("classVendor", c.classVendor);
    text("version", c.version);
    text("sdkVersion", c.sdkVersion);
    if (c.instantiated) {
      key("instantiated");
      out += *c.instantiated ? "true" : "false";
    }
  } else {
    u32("entry", c.entry);
    text("auCodes", c.auCodes);
    text("componentName", c.componentName);
    u32("auVersion", c.auVersion);
  }
  u32("inputs", c.inputs);
  u32("outputs", c.outputs);
  if (!vst3) text("refused", c.refused);
  out += '}';
  return out;
}

}  // namespace qor_bridge::plugin
