/*
 * Keeps a JSON record that maps a plugin's format and identifier to the path it last resolved to
 * and a number saying how recent that is. decode accepts nothing but the exact bytes encode would
 * write, so one set of choices has one spelling on disk. In memory, set changes the map and trims
 * it to the size decode tolerates, and last_resolved reads it back.
 */
#include "qor_engine_core/plugins/scan_record/choices.hpp"

#include <fmt/core.h>

#include "qor_bridge/plugin.hpp"
#include "qor_json/read.hpp"
#include "qor_package/canon.hpp"

namespace qor_engine_core::scan_record::choices {

namespace {
constexpr std::string_view kSchema = "qor-plugin-choices/1";
}

// The form for formats other than VST3 is three groups of eight hex digits: 8 + 1 + 8 + 1 + 8 = 26
// bytes, with the dashes at offsets 8 and 17. Uppercase digits are refused, so one identifier
// can't appear under two keys.
std::expected<void, std::string> check_identifier(Format format, std::string_view id) {
  if (format == Format::Vst3) return qor_bridge::codec::check_class_id(id);
  bool ok = id.size() == 26;
  for (std::size_t i = 0; ok && i < id.size(); ++i) {
    const char c = id[i];
    ok = (i == 8 || i == 17) ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (!ok) return std::unexpected(std::string("not <8 hex>-<8 hex>-<8 hex>, lowercase (D15)"));
  return {};
}

record::Outcome<MachineChoices> MachineChoices::decode(std::string_view bytes) {
  using namespace record;
  if (bytes.size() > kMaxRecordBytes) return Corrupt{fmt::format("{} bytes, over 67108864", bytes.size())};
  auto parsed = qor_json::parse(bytes);
  if (!parsed) return Corrupt{fmt::format("not JSON: {}", parsed.error().message())};
  auto g = gate(*parsed, kSchema, 1);
  if (auto* c = std::get_if<Corrupt>(&g)) return *c;
  if (auto* n = std::get_if<Newer>(&g)) return *n;
  // This has to come before the find below, whose result is dereferenced without a null check.
  if (auto o = exact(*parsed, "the choices", {"formatVersion", "lastResolved", "schema"}); !o)
    return Corrupt{o.error()};
  const auto* list = parsed->find("lastResolved")->get_array();
  if (list == nullptr) return Corrupt{"lastResolved: not an array"};
  if (list->size() > kMaxChoices) return Corrupt{fmt::format("{} choices, over 16384", list->size())};
  MachineChoices out;
  // Points at the key stored in out.map_, because the local key is moved from at the end of each
  // round.
  const Key* previous = nullptr;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string p = fmt::format("lastResolved[{}]", i);
    auto o = exact((*list)[i], p, {"at", "format", "identifier", "path"});
    if (!o) return Corrupt{o.error()};
    auto field = [&](std::string_view k) -> const qor_json::Value& { return *(*o)->find(k); };
    auto format = format_of(field("format"), p);
    if (!format) return Corrupt{format.error()};
    auto id = field("identifier").get_string();
    if (!id) return Corrupt{fmt::format("{}: not a string", p)};
    if (auto ok = check_identifier(*format, *id); !ok) return Corrupt{fmt::format("{}.identifier: {}", p, ok.error())};
    auto path = field("path").get_string();
    if (!path) return Corrupt{fmt::format("{}: not a string", p)};
    // The Scan is built for its validation of the path alone; the value itself is dropped.
    if (auto made = qor_bridge::codec::Scan::make(*format, std::string(*path)); !made)
      return Corrupt{fmt::format("{}.path: {}", p, made.error())};
    Key key{std::string(format_word(*format)), std::string(*id)};
    // Equal keys fail this test too, so the emplace below never meets a key it already holds and
    // can't silently drop an entry.
    if (previous && !(*previous < key))
      return Corrupt{fmt::format("{}: not strictly after the one before (unsorted or a duplicate)", p)};
    auto at = field("at").get_u64();
    if (!at) return Corrupt{fmt::format("{}: not a non-negative integer", p)};
    auto [it, _] = out.map_.emplace(std::move(key), Choice{std::string(*path), *at});
    previous = &it->first;
  }
  // Catches spellings that parse to the same values, such as a space after a colon inside an
  // entry.
  if (out.encode() != bytes) return Corrupt{"not canonical"};
  return out;
}

std::string MachineChoices::encode() const {
  std::string out = "{\n  \"formatVersion\": 1,\n";
  if (map_.empty()) {
    out += "  \"lastResolved\": [],\n";
  } else {
    out += "  \"lastResolved\": [\n";
    std::size_t i = 0;
    for (const auto& [key, c] : map_) {
      out += fmt::format("    {{\"at\":{},\"format\":{},\"identifier\":{},\"path\":{}}}", c.at,
                         qor_package::canon::string(key.first), qor_package::canon::string(key.second),
                         qor_package::canon::string(c.path));
      // With two entries the first ends in a comma (1 < 2) and the second doesn't (2 < 2 is
      // false).
      out += ++i < map_.size() ? ",\n" : "\n";
    }
    out += "  ],\n";
  }
  out += fmt::format("  \"schema\": {}\n}}\n", qor_package::canon::string(kSchema));
  return out;
}

bool MachineChoices::set(Format format, std::string_view identifier, std::string_view path, std::uint64_t at) {
  Key key{std::string(format_word(format)), std::string(identifier)};
  // An unchanged path leaves the stored at as it was, so at tells when the path last changed, not
  // when it was last used.
  if (auto it = map_.find(key); it != map_.end() && it->second.path == path) return false;
  map_.insert_or_assign(std::move(key), Choice{std::string(path), at});
  // Drops the entry with the smallest at, the new one included. The strict comparison leaves the
  // earlier key as candidate on a tie: with at values 5, 3, 3 the second entry is erased.
  while (map_.size() > kMaxChoices) {
    auto oldest = map_.begin();
    for (auto it = map_.begin(); it != map_.end(); ++it)
      if (it->second.at < oldest->second.at) oldest = it;  // ties keep the smaller key
    map_.erase(oldest);
  }
  return true;
}

std::optional<std::string> MachineChoices::last_resolved(Format format, std::string_view identifier) const {
  auto it = map_.find(Key{std::string(format_word(format)), std::string(identifier)});
  if (it == map_.end()) return std::nullopt;
  return it->second.path;
}

}  // namespace qor_engine_core::scan_record::choices
