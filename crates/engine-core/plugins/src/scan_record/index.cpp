/*
 * Turns the scan records into a lookup from format and identifier to the bundles that provide it.
 * build_pair visits the record entries, picks which descriptions to believe, and has check
 * validate them and supply the key; what can't be indexed goes to side lists with an explanation.
 * app_id_hits searches the flat list that all produces, whose hits point into the index and so
 * must not outlive it. MachineView holds the current state and lets itself be replaced only by a
 * later generation.
 */
#include "qor_engine_core/plugins/scan_record/index.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "qor_bridge/plugin.hpp"
#include "qor_ffi/utf8.hpp"
#include "qor_plugin_compat/identity.hpp"

namespace qor_engine_core::scan_record::index {

namespace {

using qor_bridge::codec::VerdictCrashed;
using qor_bridge::codec::VerdictFailed;
using qor_bridge::codec::VerdictOk;
using qor_bridge::codec::VerdictTimeout;
using qor_plugin_compat::au::code;

std::string hex(std::uint32_t v) { return fmt::format("{:x}", v); }

// Goes character by character and not byte by byte, because the same byte can mean different
// things: C2 85 is the control character U+0085, while C3 85 is a letter. Malformed bytes are
// stepped over and don't count as control characters.
bool has_control(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    const std::size_t n = qor_ffi::os::detail::utf8_seq(s, i, &bad);
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (n == 1 && (b0 < 32 || b0 == 127)) return true;
    // U+0080..U+009F are C2 80..C2 9F.
    if (n == 2 && b0 == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    i += n == 0 ? bad : n;
  }
  return false;
}

// The limits are in bytes, so a name in a non-Latin script reaches 256 with fewer characters.
// Nothing returned means the text is fine.
std::optional<std::string> check_text(std::string_view field, std::string_view s, std::size_t min) {
  if (s.size() < min || s.size() > 256) return fmt::format("{}: {} bytes, not {}-256 (D15)", field, s.size(), min);
  if (has_control(s)) return fmt::format("{}: a control character (D15)", field);
  return std::nullopt;
}

std::string trimmed_ws(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string_view outcome_word(const Verdict& v) {
  if (std::holds_alternative<VerdictFailed>(v.v)) return "failed";
  if (std::holds_alternative<VerdictCrashed>(v.v)) return "crashed";
  if (std::holds_alternative<VerdictTimeout>(v.v)) return "timeout";
  return "ok";
}

}  // namespace

// Returns the identifier to index under and a mark about the name. Several fields can be computed
// from one another, and they are all recomputed and compared here, so a description that
// contradicts itself is refused before it reaches the index.
std::expected<std::pair<std::string, bool>, std::string> check(Format format, const Description& d) {
  if (auto e = check_text("name", d.name, 1)) return std::unexpected(*e);
  if (auto e = check_text("manufacturer", d.manufacturer, 0)) return std::unexpected(*e);
  if (format == Format::Au) {
    if (!d.auCodes)
      return std::unexpected(
          std::string("an AU description carries no component triple (a child from before protocol 3.5; S-569 AU1)"));
    auto codes = qor_bridge::codec::check_au_codes(*d.auCodes);
    if (!codes) return std::unexpected(codes.error());
    const std::pair<const char*, std::uint32_t> parts[] = {{"type", codes->type},
                                                           {"subtype", codes->subtype},
                                                           {"manufacturer", codes->manufacturer}};
    for (const auto& [name, c] : parts) {
      if (c == 0)
        return std::unexpected(
            fmt::format("auCodes: the {} code is zero (a wildcard is never an identity; S-569 F4)", name));
      for (int i = 0; i < 4; ++i) {
        // Takes the bytes from the most significant down, which is reading order: for aumu, i = 0
        // shifts by 24 and gives 'a'.
        const auto b = static_cast<unsigned char>((c >> (24 - 8 * i)) & 0xFF);
        // The comma, colon and slash are separators in JUCE's AudioUnit identifier text, so a code
        // containing one would make that text ambiguous.
        if (b < 0x20 || b > 0x7E || b == ',' || b == ':' || b == '/')
          return std::unexpected(fmt::format(
              "auCodes: the {} code's byte {} is outside printable ASCII or is one of ',' ':' '/' (S-569 F4)", name,
              i));
      }
    }
    const std::uint32_t t = codes->type;
    if (t != code("aumu") && t != code("aumf") && t != code("aufx") && t != code("augn") && t != code("aupn") &&
        t != code("aumx") && t != code("aumi"))
      return std::unexpected(
          std::string("auCodes: the type is not one JUCE hosts (aumu aumf aufx augn aupn aumx aumi; S-569 AU3)"));
    if (d.fileOrIdentifier != qor_plugin_compat::au::identifier(codes->type, codes->subtype, codes->manufacturer))
      return std::unexpected(
          std::string("fileOrIdentifier is not JUCE's identifier for the description's auCodes (S-569 AU3)"));
    // XOR ignores order, so swapping subtype and manufacturer gives the same value. It serves as a
    // cross-check here, and the full triple is the key.
    const std::uint32_t x = codes->type ^ codes->subtype ^ codes->manufacturer;
    const auto u = static_cast<std::uint32_t>(d.uniqueId), o = static_cast<std::uint32_t>(d.deprecatedUid);
    if (u != x || o != x)
      return std::unexpected(fmt::format("uniqueId {} / deprecatedUid {} are not the triple's XOR {} (S-569 AU3)",
                                         hex(u), hex(o), hex(x)));
    if (d.isInstrument != (t == code("aumu")))
      return std::unexpected(std::string("isInstrument is not (type == aumu) (S-569 AU3)"));
    if (!d.auVersion) return std::unexpected(std::string("an AU description without auVersion (S-569 AU1)"));
    return std::pair{*d.auCodes, false};
  }
  if (!d.classId) return std::unexpected(std::string("no classId (a child or record from before R1)"));
  // Has to precede the two derivations below, which dereference their results without checking
  // them.
  if (auto ok = qor_bridge::codec::check_class_id(*d.classId); !ok) return std::unexpected(ok.error());
  const auto uid = static_cast<std::uint32_t>(*qor_plugin_compat::vst3::unique_id(*d.classId));
  if (static_cast<std::uint32_t>(d.uniqueId) != uid)
    return std::unexpected(fmt::format("uniqueId {} is not the {} derived from classId {} (D15)",
                                       hex(static_cast<std::uint32_t>(d.uniqueId)), hex(uid), *d.classId));
  const auto old = static_cast<std::uint32_t>(*qor_plugin_compat::vst3::deprecated_uid(*d.classId));
  if (static_cast<std::uint32_t>(d.deprecatedUid) != old)
    return std::unexpected(fmt::format("deprecatedUid {} is not the {} derived from classId {} for this platform (D15)",
                                       hex(static_cast<std::uint32_t>(d.deprecatedUid)), hex(old), *d.classId));
  // A marked description is still indexed. A name of 63 bytes isn't marked by length and one of 64
  // is; leading or trailing whitespace marks it at any length.
  const bool mark = d.name.size() > 63 || trimmed_ws(d.name) != d.name;
  return std::pair{*d.classId, mark};
}

// Either record may be null and is then skipped. Entries are independent of one another until the
// final sorting.
ScanIndex ScanIndex::build_pair(const record::Entries* vst3, const record::Entries* au, std::uint64_t generation) {
  ScanIndex ix;
  ix.generation_ = generation;
  auto visit = [&](const record::Entry& e) {
    // Independent of the choice below: a blacklisted path can still have its descriptions indexed.
    // A single unsettled scan isn't enough.
    if (e.strikes != 0 || e.unsettled >= 2) ix.blacklist_.push_back(e.path);
    const auto* failed = e.result ? std::get_if<VerdictFailed>(&e.result->v) : nullptr;
    if (failed && failed->reason.named == qor_bridge::codec::ScanFailure::Named::Arch)
      ix.unsupported_.push_back(Unsupported{e.path, failed->detail, e.format});
    // The branches run from most to least trusted: a good verdict, the accepted part of an AU
    // bundle whose codes were refused, the last good result, then what a failed scan discovered. A
    // good verdict with no descriptions stops at the first branch and adds nothing, not even an
    // unkeyed entry.
    const std::vector<Description>* chosen = nullptr;
    IndexStatus status;
    if (e.result && std::holds_alternative<VerdictOk<Description>>(e.result->v)) {
      chosen = &std::get<VerdictOk<Description>>(e.result->v).descriptions;
    } else if (failed && failed->reason.word() == "auCodes" && e.format == Format::Au && !e.discovered.empty()) {
      // Tested before lastOk, so what this scan found beats an older complete list. The status
      // stays at its default, and the note in left_out_ tells of the refused entries.
      chosen = &e.discovered;
      ix.left_out_.emplace_back(
          e.path,
          fmt::format(
              "the scan child refused AudioComponents entries of this bundle for their codes (auCodes, S-569 F4; "
              "the first: {}); its {} other entries are indexed",
              failed->detail, e.discovered.size()));
    } else if (e.result && e.lastOk && !e.lastOk->descriptions.empty()) {
      // The descriptions are from an earlier scan, so the status carries the word for how the
      // latest one ended.
      chosen = &e.lastOk->descriptions;
      status = IndexStatus{IndexStatus::Kind::KeptLastOk, std::string(outcome_word(*e.result))};
    } else if (failed && !e.discovered.empty()) {
      chosen = &e.discovered;
      status = IndexStatus{IndexStatus::Kind::FailureReason, failed->reason.word()};
    } else {
      // An entry with no result lands here as pending even if it has a lastOk, because that branch
      // requires a result.
      ix.unkeyed_.push_back(Unkeyed{e.path, e.result ? std::string(outcome_word(*e.result)) : "pending"});
      return;
    }
    // Collected per bundle first, so that a clash inside one bundle is seen before anything
    // reaches the shared map.
    std::map<std::string, std::vector<IndexEntry>> mine;
    for (const auto& d : *chosen) {
      auto ok = check(e.format, d);
      if (!ok) {
        ix.left_out_.emplace_back(e.path, ok.error());
        continue;
      }
      mine[ok->first].push_back(IndexEntry{e.path, d, e.digest, status, ok->second});
    }
    for (auto& [id, list] : mine) {
      // When two classes of a bundle share a key, nothing tells which one is meant, so both are
      // left out and reported in one note. The same key in different bundles is fine and gives a
      // longer list.
      if (list.size() == 1) {
        ix.map_[Key{std::string(format_word(e.format)), id}].push_back(std::move(list.front()));
      } else {
        ix.left_out_.emplace_back(e.path, fmt::format("{} classes of one bundle under one key {}", list.size(), id));
      }
    }
  };
  if (vst3)
    for (const auto& [path, e] : *vst3) {
      // The same AU path in both records is taken from the AU record, or it would be indexed
      // twice. An AU entry found in the first record alone is still visited.
      if (e.format == Format::Au && au && au->contains(path)) continue;
      visit(e);
    }
  if (au)
    for (const auto& [_, e] : *au) visit(e);
  for (auto& [_, list] : ix.map_)
    std::stable_sort(list.begin(), list.end(),
                     [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });
  // unique removes adjacent equals only, so the sort has to come first. A path can be listed twice
  // when both records hold it.
  std::sort(ix.blacklist_.begin(), ix.blacklist_.end());
  ix.blacklist_.erase(std::unique(ix.blacklist_.begin(), ix.blacklist_.end()), ix.blacklist_.end());
  std::stable_sort(ix.unsupported_.begin(), ix.unsupported_.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  std::stable_sort(ix.unkeyed_.begin(), ix.unkeyed_.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  return ix;
}

// The returned reference points into this index, or to a static empty list when the key is
// unknown, so a caller can loop over it without a separate check.
const std::vector<IndexEntry>& ScanIndex::entries(Format format, std::string_view identifier) const {
  static const std::vector<IndexEntry> kNone;
  auto it = map_.find(Key{std::string(format_word(format)), std::string(identifier)});
  return it == map_.end() ? kNone : it->second;
}

std::vector<ScanIndex::Hit> ScanIndex::all() const {
  std::vector<Hit> out;
  for (const auto& [key, list] : map_) {
    const Format f = key.first == "au" ? Format::Au : Format::Vst3;
    // The hit stores the address of the list element, so it is valid only while this index lives
    // and its lists stay unchanged.
    for (const auto& e : list) out.push_back(Hit{f, key.second, &e});
  }
  return out;
}

// Tries two kinds of match in order and reports which was used in how. Names are compared only
// when no hash and uid matched, so a weak match is never mixed with a strong one. how is filled in
// even if the name search finds nothing.
AppIdHits app_id_hits(const std::vector<ScanIndex::Hit>& inputs, std::string_view app_id) {
  const qor_plugin_compat::AppIdQuery q{std::string(app_id)};
  AppIdHits out;
  for (const auto& h : inputs)
    if (q.suffix_matches(h.entry->description)) out.hits.push_back(h);
  if (!out.hits.empty()) {
    out.how = "the app id's path hash and uid";
    return out;
  }
  bool vst3 = false;
  for (const auto& h : inputs)
    if (h.entry->description.name == app_id || h.entry->description.descriptiveName == app_id) {
      out.hits.push_back(h);
      vst3 = vst3 || h.format == Format::Vst3;
    }
  // Applies to name matches alone: one VST3 and two AU plugins of the same name leave just the
  // VST3, while hash and uid matches keep both formats.
  if (vst3) std::erase_if(out.hits, [](const ScanIndex::Hit& h) { return h.format == Format::Au; });
  out.how = "the app id as a bare name";
  return out;
}

// At generation 4, a view of generation 4 is dropped and nothing is returned, so a late or
// repeated result can't undo a newer one. A view of generation 5 is installed, and the old view is
// handed back for the caller to dispose of.
std::optional<MachineView> MachineView::swap(MachineView newer) {
  if (newer.generation <= generation) return std::nullopt;
  std::swap(*this, newer);
  return newer;
}

// The VST3 side is asked first, then the AU side; null means neither is ready. The pointer is
// borrowed from the view, so it must not be kept across a swap that releases the old view.
const ScanIndex* MachineView::current() const {
  if (const auto* r = std::get_if<Ready>(&vst3)) return r->index.get();
  if (const auto* r = std::get_if<Ready>(&au)) return r->index.get();
  return nullptr;
}

// The name comes from the path, by cutting after the last slash and then at the last dot:
// /x/Foo.2.vst3 gives Foo.2. Fields that an Unsupported has no value for are written as empty
// strings, so the object has the same keys each time.
qor_json::Value unsupported_value(const Unsupported& u) {
  std::string_view name = u.path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  qor_json::Object o;
  o.insert_or_assign("archesFound", "");
  o.insert_or_assign("format", u.format == Format::Vst3 ? "VST3" : "AudioUnit");
  o.insert_or_assign("manufacturer", "");
  o.insert_or_assign("name", name);
  o.insert_or_assign("path", u.path);
  o.insert_or_assign("pluginId", "");
  o.insert_or_assign("reason",
                     u.detail.empty()
                         ? std::string("The plugin has no build for this Mac's processor; install a native build")
                         : u.detail);
  return qor_json::Value(std::move(o));
}

}  // namespace qor_engine_core::scan_record::index
