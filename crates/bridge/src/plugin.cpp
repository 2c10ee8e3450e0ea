/*
 * Reads, checks and writes plugin references. read_ref first calls read_unchecked, which settles
 * JSON types and known keys, then check_ref, which applies the rules of each format and builds the
 * PluginRef. write_ref turns a reference back into JSON text, and json_len measures that text, so
 * the size limits in check_ref depend on what write_ref produces. Failures are returned as
 * strings, and the first one found ends the check.
 */
#include "qor_bridge/plugin.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "qor_json/write.hpp"

namespace qor_bridge::codec {

namespace {
bool hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// Expects lowercase hex digits that were already checked; other characters would give a
// meaningless number. Eight digits fill the result, and more would push the first ones out.
std::uint32_t hex_value(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) v = v << 4 | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}
}  // namespace

std::expected<void, std::string> check_class_id(std::string_view id) {
  if (id.size() != 32)
    return std::unexpected(fmt::format("classId: {} bytes, not {} lowercase hex digits (ADR 0006 D15)", id.size(), 32));
  for (std::size_t i = 0; i < id.size(); ++i)
    if (!hex_lower(id[i]))
      return std::unexpected(fmt::format("classId: byte {} is not a lowercase hex digit (ADR 0006 D15)", i));
  return {};
}

// Accepts three groups of eight hex digits, so the dashes sit at 8 and 17 and the groups start at
// 0, 9 and 18. The length is tested first, which keeps the substr calls in range.
std::expected<AuCodes, std::string> check_au_codes(std::string_view t) {
  const auto wrap = [](std::string inner) {
    return std::unexpected(fmt::format("auCodes: {} (ADR 0006 D15, S-569 AU1)", inner));
  };
  if (t.size() != 26)
    return wrap(fmt::format("{} bytes, not {} (three groups of 8 lowercase hex digits joined by '-')", t.size(), 26));
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 17;
    if (dash ? t[i] != '-' : !hex_lower(t[i]))
      return wrap(fmt::format("byte {} is not {}", i, dash ? "'-'" : "a lowercase hex digit"));
  }
  return AuCodes{hex_value(t.substr(0, 8)), hex_value(t.substr(9, 8)), hex_value(t.substr(18, 8))};
}

// The upper 16 bits are the first number and the two low bytes the others: 0x00010203 gives
// "1.2.3".
std::string au_version_string(std::uint32_t v) {
  return fmt::format("{}.{}.{}", v >> 16, (v >> 8) & 0xff, v & 0xff);
}

}  // namespace qor_bridge::codec

namespace qor_bridge::plugin {

std::string bad(std::string_view message) { return fmt::format("plugin: {}", message); }

std::expected<void, std::string> check_path(std::string_view path, std::string_view ext) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::unexpected(bad("path is not absolute"));
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.size() < ext.size() || p.substr(p.size() - ext.size()) != ext)
    return std::unexpected(bad(fmt::format("path is not a {} bundle", ext)));
  return {};
}

std::expected<void, std::string> check_au_code_values(const codec::AuCodes& codes) {
  const std::array<std::pair<const char*, std::uint32_t>, 3> named{
      {{"type", codes.type}, {"subtype", codes.subtype}, {"manufacturer", codes.manufacturer}}};
  for (const auto& [name, code] : named) {
    // Tested apart so that an all-zero code gets its own message instead of a complaint about byte
    // 0.
    if (code == 0) return std::unexpected(fmt::format("auCodes: the {} code is zero", name));
    for (int byte = 0; byte < 4; ++byte) {
      // Goes from the most significant byte down, so byte 0 in the message is the first character:
      // 0x61756d75 is read as a, u, m, u.
      const auto c = static_cast<std::uint8_t>(code >> (8 * (3 - byte)));
      if (c < 0x20 || c > 0x7e || c == ',' || c == ':' || c == '/')
        return std::unexpected(fmt::format(
            "auCodes: the {} code's byte {} is outside printable ASCII or is one of ',' ':' '/'", name, byte));
    }
  }
  return {};
}

namespace {

// The complete set of accepted keys; read_unchecked refuses an object with any other. A new field
// must be added here as well as to Unchecked.
constexpr std::array<std::string_view, 6> kRefKeys{"format", "path", "classId", "auCodes", "name", "fake"};

// Holds fields whose JSON types are right but whose combination is untested. The optionals
// separate a missing field from an empty one: an empty path counts as given and then fails in
// check_path.
struct Unchecked {
  std::string format;
  std::optional<std::string> path, classId, auCodes, name;
  std::optional<qor_json::Value> fake;
};

std::expected<Unchecked, std::string> read_unchecked(const qor_json::Value& v) {
  const auto* obj = v.get_object();
  if (obj == nullptr) return std::unexpected(std::string("invalid type: a plugin reference is an object"));
  for (const auto& m : *obj) {
    bool known = false;
    for (auto k : kRefKeys) known = known || m.key == k;
    if (!known) return std::unexpected(fmt::format("unknown field `{}`", m.key));
  }
  Unchecked u;
  const auto* f = v.find("format");
  if (f == nullptr) return std::unexpected(std::string("missing field `format`"));
  auto fs = f->get_string();
  if (!fs || (*fs != "vst3" && *fs != "au" && *fs != "fake"))
    return std::unexpected(std::string("format: expected one of \"vst3\", \"au\", \"fake\""));
  u.format = *fs;
  // Returns an error text, or nullopt when there is none. A missing or null field is no error here
  // and leaves out empty; check_ref decides which fields are required.
  const auto text = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
    const auto* x = v.find(key);
    if (x == nullptr || x->is_null()) return std::nullopt;
    auto s = x->get_string();
    if (!s) return fmt::format("invalid type: `{}` is a string", key);
    out = std::string(*s);
    return std::nullopt;
  };
  for (auto [key, out] : {std::pair{"path", &u.path}, std::pair{"classId", &u.classId},
                          std::pair{"auCodes", &u.auCodes}, std::pair{"name", &u.name}})
    if (auto e = text(key, *out)) return std::unexpected(*e);
  if (const auto* x = v.find("fake"); x != nullptr && !x->is_null()) {
    if (!x->is_object()) return std::unexpected(std::string("invalid type: `fake` is an object"));
    u.fake = *x;
  }
  return u;
}

std::expected<PluginRef, std::string> check_ref(Unchecked u) {
  PluginRef out;
  // read_unchecked lets only three format words through, so the last branch below can take the
  // format to be au without testing it.
  if (u.format == "fake") {
    if (u.path || u.name || u.classId || u.auCodes) return std::unexpected(bad("a fake ref carries only fake"));
    if (!u.fake) return std::unexpected(bad("fake is required"));
    // as_object relies on read_unchecked having refused a fake value that is not an object.
    const auto& knobs = u.fake->as_object();
    if (knobs.size() > kMaxFakeKnobs) return std::unexpected(bad(fmt::format("over {} fake knobs", kMaxFakeKnobs)));
    FakeRef fake;
    for (const auto& m : knobs) {  // in key byte order
      if (m.value.is_null() || m.value.is_array() || m.value.is_object())
        return std::unexpected(bad("a fake knob is not a string, number or boolean"));
      fake.knobs.emplace(m.key, m.value);
    }
    out.v = std::move(fake);
  } else {
    if (u.fake) return std::unexpected(bad("fake on a vst3 or au ref"));
    if (!u.path || !u.name) return std::unexpected(bad("path and name are required"));
    if (u.format == "vst3") {
      if (u.auCodes) return std::unexpected(bad("auCodes on a vst3 ref"));
      if (!u.classId) return std::unexpected(bad("classId is required"));
      // check_path adds the "plugin: " prefix itself, so its error is passed on as it is. The
      // codec checks do not, so theirs goes through bad.
      if (auto p = check_path(*u.path, ".vst3"); !p) return std::unexpected(p.error());
      if (auto c = codec::check_class_id(*u.classId); !c) return std::unexpected(bad(c.error()));
      out.v = Vst3Ref{std::move(*u.path), std::move(*u.classId), std::move(*u.name)};
    } else {
      if (u.classId) return std::unexpected(bad("classId on an au ref"));
      if (!u.auCodes) return std::unexpected(bad("auCodes is required"));
      if (auto p = check_path(*u.path, ".component"); !p) return std::unexpected(p.error());
      // The numeric codes serve only for the value check; AuRef keeps the text form, which
      // write_ref later prints unchanged.
      auto codes = codec::check_au_codes(*u.auCodes);
      if (!codes) return std::unexpected(bad(codes.error()));
      if (auto c = check_au_code_values(*codes); !c) return std::unexpected(bad(c.error()));
      out.v = AuRef{std::move(*u.path), std::move(*u.auCodes), std::move(*u.name)};
    }
  }
  // Measures the reference as write_ref prints it, so spacing in the input does not count. This
  // has to follow the branches above, since both the length and the choice of limit need the
  // finished value.
  const auto len = json_len(out);
  const auto limit = out.format() == RefFormat::Fake ? kMaxFakeRefJson : kMaxRefJson;
  if (len > limit) return std::unexpected(bad(fmt::format("{} bytes, over {}", len, limit)));
  return out;
}

}  // namespace

std::expected<PluginRef, std::string> read_ref(const qor_json::Value& v) {
  auto u = read_unchecked(v);
  if (!u) return std::unexpected(u.error());
  return check_ref(std::move(*u));
}

std::string write_ref(const PluginRef& r) {
  std::string out = "{\"format\":";
  // Writes a leading comma, so the format value must already be in place when it is called. Keys
  // and values are escaped by append_string.
  const auto key = [&](std::string_view k, std::string_view s) {
    out += ',';
    qor_json::append_string(out, k);
    out += ':';
    qor_json::append_string(out, s);
  };
  if (const auto* v = std::get_if<Vst3Ref>(&r.v)) {
    out += "\"vst3\"";
    key("path", v->path);
    key("classId", v->classId);
    key("name", v->name);
  } else if (const auto* a = std::get_if<AuRef>(&r.v)) {
    out += "\"au\"";
    key("path", a->path);
    key("auCodes", a->auCodes);
    key("name", a->name);
  } else {
    out += "\"fake\",\"fake\":{";
    bool first = true;
    for (const auto& [k, val] : std::get<FakeRef>(r.v).knobs) {
      if (!first) out += ',';
      first = false;
      qor_json::append_string(out, k);
      out += ':';
      qor_json::write_compact(out, val);
    }
    out += '}';
  }
  out += '}';
  return out;
}

// Gives the same members as write_ref, as a JSON value instead of text. A field added to one has
// to be added to the other, or the two forms will differ.
qor_json::Value ref_value(const PluginRef& r) {
  qor_json::Object o;
  if (const auto* v = std::get_if<Vst3Ref>(&r.v)) {
    o = {{"format", "vst3"}, {"path", v->path}, {"classId", v->classId}, {"name", v->name}};
  } else if (const auto* a = std::get_if<AuRef>(&r.v)) {
    o = {{"format", "au"}, {"path", a->path}, {"auCodes", a->auCodes}, {"name", a->name}};
  } else {
    qor_json::Object knobs;
    for (const auto& [k, val] : std::get<FakeRef>(r.v).knobs) knobs.insert_or_assign(k, val);
    o = {{"format", "fake"}, {"fake", qor_json::Value(std::move(knobs))}};
  }
  return qor_json::Value(std::move(o));
}

// Serialises the whole reference to count its bytes, so keep the result if it is needed more than
// once.
std::uint64_t json_len(const PluginRef& r) { return write_ref(r).size(); }

}  // namespace qor_bridge::plugin
