/*
 * Turns scan records into canonical JSON and back, and works out the entry that follows from a
 * settled probe. decode_family passes bytes through the size limit, the parser, the schema gate
 * and a strict reading of each entry, then encodes the result again and demands the same bytes.
 * encode_family is therefore both the writer and the last check of the reader, and a change to its
 * layout makes existing files corrupt. The rules read_entry enforces between fields are the ones
 * apply_settle keeps when it builds an entry, so the two must change together.
 */
#include "qor_engine_core/plugins/scan_record/record.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "qor_json/read.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/hash.hpp"

namespace qor_engine_core::scan_record {

std::string_view format_word(Format f) { return f == Format::Vst3 ? "vst3" : "au"; }

}  // namespace qor_engine_core::scan_record

namespace qor_engine_core::scan_record::record {

namespace {

using qor_bridge::codec::debug_text;
using qor_json::Object;
using qor_json::Value;

// The part before the slash names the family and the part after it is the major number; gate
// splits the text there.
constexpr std::string_view kVst3Schema = "qor-plugin-scan/1";
constexpr std::string_view kAuSchema = "qor-plugin-scan-au/1";

std::string_view schema_of(Family f) { return f == Family::Vst3 ? kVst3Schema : kAuSchema; }

Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

Value verdict_value(const Verdict& v) {
  return qor_bridge::codec::verdict_to_json(v, qor_plugin_compat::description::to_json);
}

// Null means no result or a result other than ok, while an ok result with no descriptions gives a
// pointer to an empty list. The pointer reaches into r and lives no longer than it.
const std::vector<Description>* ok_descriptions(const std::optional<Verdict>& r) {
  if (!r) return nullptr;
  const auto* ok = std::get_if<qor_bridge::codec::VerdictOk<Description>>(&r->v);
  return ok ? &ok->descriptions : nullptr;
}

const qor_bridge::codec::VerdictFailed* failed_of(const std::optional<Verdict>& r) {
  return r ? std::get_if<qor_bridge::codec::VerdictFailed>(&r->v) : nullptr;
}

bool carries_au(const std::vector<Description>& list) {
  return std::any_of(list.begin(), list.end(), [](const Description& d) { return d.auCodes || d.auVersion; });
}

// Accepts one leading plus sign and then only digits, so "+1" gives 1, while "", "+", "-1" and
// "1.0" give nothing. More than 20 digits are refused even if they are leading zeros.
std::optional<std::uint64_t> parse_major(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 just fits the 64-bit maximum and a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One element of "entries"; the text of the first defect.
std::expected<Entry, std::string> read_entry(Family family, const Value& el, const std::string& p) {
  // exact proves that all twelve keys are present, which is why the find results below are
  // dereferenced without a null check. A key read here but missing from this list would lose that
  // guarantee.
  auto obj = exact(el, p,
                   {"digest", "discovered", "format", "lastOk", "lastPendingId", "path", "probe", "result", "scannedAt",
                    "stamp", "strikes", "unsettled"});
  if (!obj) return std::unexpected(obj.error());
  const Object& o = **obj;
  Entry e;
  auto fmt_v = format_of(*o.find("format"), p + ".format");
  if (!fmt_v) return std::unexpected(fmt_v.error());
  e.format = *fmt_v;
  // The check goes one way: a VST3 entry is refused in the AU record, but an AU entry in the VST3
  // record passes and is only held to the rule on AU codes further down.
  if (family == Family::Au && e.format == Format::Vst3)
    return std::unexpected(fmt::format("{}.format: a VST3 entry in plugin-scan-au.json (S-569 AU2)", p));
  auto path = o.find("path")->get_string();
  if (!path) return std::unexpected(fmt::format("{}.path: not a string", p));
  // The Scan is built only for its validation of format and path, and is then discarded.
  if (auto made = qor_bridge::codec::Scan::make(e.format, std::string(*path)); !made)
    return std::unexpected(fmt::format("{}.path: {}", p, made.error()));
  e.path = std::string(*path);
  if (const Value& r = *o.find("result"); !r.is_null()) {
    auto v = qor_bridge::codec::verdict_from_json<Description>(r, qor_plugin_compat::description::read);
    if (!v) return std::unexpected(fmt::format("{}.result: {}", p, v.error()));
    // The same bound that apply_settle cuts to, so an entry it produced reads back.
    if (const auto* f = std::get_if<qor_bridge::codec::VerdictFailed>(&v->v); f && f->detail.size() > kMaxDetail)
      return std::unexpected(fmt::format("{}.result.detail: {} bytes, over 1024", p, f->detail.size()));
    e.result = std::move(*v);
  }
  if (const Value& l = *o.find("lastOk"); !l.is_null()) {
    const std::string lp = p + ".lastOk";
    auto lo = exact(l, lp, {"descriptions", "digest", "scannedAt"});
    if (!lo) return std::unexpected(lo.error());
    LastOk last;
    auto ds = descriptions_of(*(*lo)->find("descriptions"), lp + ".descriptions");
    if (!ds) return std::unexpected(ds.error());
    last.descriptions = std::move(*ds);
    auto dg = digest_of(*(*lo)->find("digest"), lp + ".digest");
    if (!dg) return std::unexpected(dg.error());
    last.digest = std::move(*dg);
    auto at = u64_of(*(*lo)->find("scannedAt"), lp + ".scannedAt");
    if (!at) return std::unexpected(at.error());
    last.scannedAt = *at;
    // lastOk keeps the last good result while the current one is something else. Beside an ok
    // result it would be a second, competing answer, so the record is refused.
    if (ok_descriptions(e.result)) return std::unexpected(fmt::format("{}.lastOk: not null while result is ok", p));
    e.lastOk = std::move(last);
  }
  auto disc = descriptions_of(*o.find("discovered"), p + ".discovered");
  if (!disc) return std::unexpected(disc.error());
  e.discovered = std::move(*disc);
  // A null result counts as not failed here, so descriptions with no result are refused too.
  if (!e.discovered.empty() && !failed_of(e.result))
    return std::unexpected(fmt::format("{}.discovered: descriptions beside a result that is not failed", p));
  if (family == Family::Vst3) {
    const auto* okd = ok_descriptions(e.result);
    // All three places that can hold descriptions are checked: the current result, the last good
    // one and the discovered list.
    if ((okd && carries_au(*okd)) || (e.lastOk && carries_au(e.lastOk->descriptions)) || carries_au(e.discovered))
      return std::unexpected(
          fmt::format("{}: auCodes/auVersion in plugin-scan.json (formatVersion 1 holds no AU codes; S-569 R1)", p));
  }
  auto at = opt_u64(*o.find("scannedAt"), p + ".scannedAt");
  if (!at) return std::unexpected(at.error());
  e.scannedAt = *at;
  // Both are set or both are null; comparing the two has_value results catches either half on its
  // own.
  if (e.scannedAt.has_value() != e.result.has_value())
    return std::unexpected(fmt::format("{}.scannedAt: set without a result, or a result without it", p));
  if (const Value& id = *o.find("lastPendingId"); !id.is_null()) {
    auto s = str_of(id, p + ".lastPendingId");
    if (!s) return std::unexpected(s.error());
    if (!qor_model::uuid::Uuid::parse(*s)) return std::unexpected(fmt::format("{}.lastPendingId: not a uuid", p));
    e.lastPendingId = std::move(*s);
  }
  const std::string pp = p + ".probe";
  auto probe = exact(*o.find("probe"), pp, {"child", "level"});
  if (!probe) return std::unexpected(probe.error());
  auto level = u64_of(*(*probe)->find("level"), pp + ".level");
  if (!level) return std::unexpected(level.error());
  // Zero is refused outright, whereas a low but positive level is read normally and left for
  // is_stale to judge.
  if (*level == 0) return std::unexpected(fmt::format("{}.level: below 1", pp));
  e.probe.level = *level;
  auto child = digest_of(*(*probe)->find("child"), pp + ".child");
  if (!child) return std::unexpected(child.error());
  e.probe.child = std::move(*child);
  auto dg = digest_of(*o.find("digest"), p + ".digest");
  if (!dg) return std::unexpected(dg.error());
  e.digest = std::move(*dg);
  auto st = stamp_of(*o.find("stamp"), p + ".stamp");
  if (!st) return std::unexpected(st.error());
  e.stamp = *st;
  auto strikes = u64_of(*o.find("strikes"), p + ".strikes");
  if (!strikes) return std::unexpected(strikes.error());
  e.strikes = *strikes;
  auto unsettled = u64_of(*o.find("unsettled"), p + ".unsettled");
  if (!unsettled) return std::unexpected(unsettled.error());
  e.unsettled = *unsettled;
  return e;
}

}  // namespace

std::string_view file_name(Family f) { return f == Family::Vst3 ? "plugin-scan.json" : "plugin-scan-au.json"; }
std::string_view pending_name(Family f) {
  return f == Family::Vst3 ? "plugin-scan.pending.json" : "plugin-scan-au.pending.json";
}
std::string_view corrupt_name(Family f) {
  return f == Family::Vst3 ? "plugin-scan.corrupt.json" : "plugin-scan-au.corrupt.json";
}
std::string_view label(Family f) { return f == Family::Vst3 ? "VST3" : "AU"; }
Family family_of(Format f) { return f == Format::Vst3 ? Family::Vst3 : Family::Au; }

std::string EncodeRefusal::message() const {
  switch (kind) {
    case Kind::TooManyEntries: return fmt::format("{} entries, over 16384", n);
    case Kind::TooManyBytes: return fmt::format("{} bytes, over 67108864", n);
    case Kind::EntryTooLong:
      return fmt::format("the entry for {} is {} bytes, over the per-entry bound 8388608 (OQ-W3)", path, n);
    case Kind::Canon: break;
  }
  return fmt::format("canon: {}", text);
}

// One description without a classId is enough. An ok result with no descriptions lacks nothing and
// returns false.
bool Entry::lacks_class_id() const {
  if (format != Format::Vst3) return false;
  const auto* d = ok_descriptions(result);
  return d && !d->empty() && std::any_of(d->begin(), d->end(), [](const Description& x) { return !x.classId; });
}

// Both auCodes and auVersion must be there on each description, unlike carries_au, where either
// one counts.
bool Entry::lacks_au_codes() const {
  if (format != Format::Au) return false;
  const auto* d = ok_descriptions(result);
  return d && !d->empty() &&
         std::any_of(d->begin(), d->end(), [](const Description& x) { return !x.auCodes || !x.auVersion; });
}

// True when the plugin has to be probed again. The tests only read the entry; now is the bundle's
// current stamp and child is the build id of the scan child, empty if it could not be read.
bool Entry::is_stale(const Stamp& now, const std::optional<std::string>& child) const {
  if (!(stamp == now)) return true;
  if (probe.level < (format == Format::Vst3 ? 1u : 2u)) return true;
  // An entry without a digest stays stale even when its stamp matches, which is how
  // settle_described forces a new probe of a bundle that changed.
  if (!result || !digest) return true;
  // A missing classId is tolerated only if this same child build made the entry. If either build
  // id is missing, equality can't be shown and the entry is stale.
  if (lacks_class_id() && !(probe.child && child && *probe.child == *child)) return true;
  // Missing AU codes have no such exception, so the child's build id makes no difference to them.
  return lacks_au_codes();
}

Value descriptions_value(const std::vector<Description>& list) {
  qor_json::Array a;
  a.reserve(list.size());
  for (const auto& d : list) a.push_back(qor_plugin_compat::description::to_json(d));
  return Value(std::move(a));
}

// Each key is written even when its value is null, because exact refuses an entry with a missing
// field. A new field has to be added here and to the key list in read_entry.
Value entry_value(const Entry& e) {
  Object o;
  o.insert_or_assign("digest", opt_text(e.digest));
  o.insert_or_assign("discovered", descriptions_value(e.discovered));
  o.insert_or_assign("format", format_word(e.format));
  if (e.lastOk) {
    Object l;
    l.insert_or_assign("descriptions", descriptions_value(e.lastOk->descriptions));
    l.insert_or_assign("digest", opt_text(e.lastOk->digest));
    l.insert_or_assign("scannedAt", Value::u64(e.lastOk->scannedAt));
    o.insert_or_assign("lastOk", Value(std::move(l)));
  } else {
    o.insert_or_assign("lastOk", nullptr);
  }
  o.insert_or_assign("lastPendingId", opt_text(e.lastPendingId));
  o.insert_or_assign("path", e.path);
  Object probe;
  probe.insert_or_assign("child", opt_text(e.probe.child));
  probe.insert_or_assign("level", Value::u64(e.probe.level));
  o.insert_or_assign("probe", Value(std::move(probe)));
  o.insert_or_assign("result", e.result ? verdict_value(*e.result) : Value(nullptr));
  o.insert_or_assign("scannedAt", e.scannedAt ? Value::u64(*e.scannedAt) : Value(nullptr));
  Object st;
  st.insert_or_assign("bytes", Value::u64(e.stamp.bytes));
  st.insert_or_assign("files", Value::u64(e.stamp.files));
  st.insert_or_assign("maxCtimeNs", Value::u64(e.stamp.maxCtimeNs));
  st.insert_or_assign("maxMtimeNs", Value::u64(e.stamp.maxMtimeNs));
  o.insert_or_assign("stamp", Value(std::move(st)));
  o.insert_or_assign("strikes", Value::u64(e.strikes));
  o.insert_or_assign("unsettled", Value::u64(e.unsettled));
  return Value(std::move(o));
}

// An entry that can't be encoded reports the largest possible length, so a comparison with an
// upper limit rejects it without a separate error path.
std::uint64_t entry_line_len(const Entry& e) {
  auto text = qor_package::canon::compact(entry_value(e));
  return text ? text->size() : std::numeric_limits<std::uint64_t>::max();
}

// Builds the file text by hand around the compact entries, one entry to a line. Entries are
// written in the container's order, and decode_family demands strictly rising paths, so that order
// must be ascending.
std::expected<std::string, EncodeRefusal> encode_family(Family family, const Entries& entries, std::uint64_t version) {
  using K = EncodeRefusal::Kind;
  if (entries.size() > kMaxEntries) return std::unexpected(EncodeRefusal{K::TooManyEntries, entries.size(), {}, {}});
  std::string out = "{\n";
  if (entries.empty()) {
    out += "  \"entries\": [],\n";
  } else {
    out += "  \"entries\": [\n";
    std::size_t i = 0;
    for (const auto& [path, e] : entries) {
      out += "    ";
      // Taken after the indent, so the limit covers the entry's JSON alone, without the four
      // spaces, the comma or the newline.
      const std::size_t start = out.size();
      if (auto ok = qor_package::canon::compact_into(entry_value(e), out); !ok)
        return std::unexpected(EncodeRefusal{K::Canon, 0, {}, ok.error().message()});
      const std::uint64_t len = out.size() - start;
      if (len > kMaxEntryLine) return std::unexpected(EncodeRefusal{K::EntryTooLong, len, path, {}});
      // The counter is raised before the test, so with two entries the first sees 1 < 2 and gets a
      // comma, and the second sees 2 < 2 and gets none.
      out += ++i < entries.size() ? ",\n" : "\n";
    }
    out += "  ],\n";
  }
  // The version comes from the caller, which lets decode_family re-encode an older file with its
  // own number instead of the supported one.
  out += fmt::format("  \"formatVersion\": {},\n", version);
  out += fmt::format("  \"schema\": {}\n", qor_package::canon::string(schema_of(family)));
  out += "}\n";
  if (out.size() > kMaxRecordBytes) return std::unexpected(EncodeRefusal{K::TooManyBytes, out.size(), {}, {}});
  return out;
}

// Decides whether this code can read a record at all: the format version if it can, Newer if the
// major or the version is too high, and Corrupt for the rest. Only schema and formatVersion are
// looked at.
std::variant<std::uint64_t, Corrupt, Newer> gate(const Value& v, std::string_view expected, std::uint64_t supported) {
  const auto slash = expected.find('/');
  const std::string_view family = expected.substr(0, slash);
  const std::uint64_t expected_major = parse_major(expected.substr(slash + 1)).value_or(0);
  const Value* s = v.find("schema");
  const auto found = s ? s->get_string() : std::nullopt;
  if (!found) return Corrupt{"no schema string"};
  std::optional<std::uint64_t> major;
  // The slash is tested explicitly because one family name begins with the other:
  // "qor-plugin-scan-au/1" starts with "qor-plugin-scan" but has a dash in that position, so it is
  // Corrupt for the VST3 record.
  if (found->size() > family.size() + 1 && found->starts_with(family) && (*found)[family.size()] == '/')
    major = parse_major(found->substr(family.size() + 1));
  if (!major) return Corrupt{fmt::format("schema {} is not {}/<major>", debug_text(*found), family)};
  // Settled before formatVersion is read, since a later major may have changed or dropped that
  // field. "qor-plugin-scan/2" is Newer even with no formatVersion.
  if (*major > expected_major) return Newer{std::string(*found), std::string(expected)};
  const Value* fv = v.find("formatVersion");
  const auto version = fv ? fv->get_u64() : std::nullopt;
  if (!version) return Corrupt{"no integer formatVersion"};
  if (*version > supported)
    return Newer{fmt::format("formatVersion {}", *version), fmt::format("formatVersion {}", supported)};
  // What is left is too low: version 0, or an older major such as "qor-plugin-scan/0".
  if (*version == 0 || *major < expected_major)
    return Corrupt{fmt::format("schema {} formatVersion {}", debug_text(*found), *version)};
  return *version;
}

// Requires the object's keys to be exactly the given set, in any order. The returned pointer is
// never null on success and points into v, so v must outlive it.
std::expected<const Object*, std::string> exact(const Value& v, std::string_view p,
                                                std::initializer_list<std::string_view> keys) {
  const Object* o = v.get_object();
  if (o == nullptr) return std::unexpected(fmt::format("{}: not an object", p));
  for (const auto& m : *o)
    if (std::find(keys.begin(), keys.end(), std::string_view(m.key)) == keys.end())
      return std::unexpected(fmt::format("{}: unknown field {}", p, debug_text(m.key)));
  for (const auto k : keys)
    if (!o->contains(k)) return std::unexpected(fmt::format("{}: missing field {}", p, debug_text(k)));
  return o;
}

std::expected<std::string, std::string> str_of(const Value& v, std::string_view p) {
  auto s = v.get_string();
  if (!s) return std::unexpected(fmt::format("{}: not a string", p));
  return std::string(*s);
}

std::expected<std::uint64_t, std::string> u64_of(const Value& v, std::string_view p) {
  auto n = v.get_u64();
  if (!n) return std::unexpected(fmt::format("{}: not a non-negative integer", p));
  return *n;
}

// Null is a valid empty answer; any other value that is not a non-negative integer is an error and
// does not become empty.
std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const Value& v, std::string_view p) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  auto n = u64_of(v, p);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>(*n);
}

std::expected<Format, std::string> format_of(const Value& v, std::string_view p) {
  auto s = v.get_string();
  if (s && *s == "vst3") return Format::Vst3;
  if (s && *s == "au") return Format::Au;
  return std::unexpected(fmt::format("{}: not \"vst3\" or \"au\"", p));
}

std::expected<std::optional<std::string>, std::string> digest_of(const Value& v, std::string_view p) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = v.get_string();
  if (!s) return std::unexpected(fmt::format("{}: not a string", p));
  if (!qor_package::hash::is_sha256(*s)) return std::unexpected(fmt::format("{}: not 64 lowercase hex digits", p));
  return std::optional<std::string>(std::string(*s));
}

std::expected<Stamp, std::string> stamp_of(const Value& v, std::string_view p) {
  auto o = exact(v, p, {"bytes", "files", "maxCtimeNs", "maxMtimeNs"});
  if (!o) return std::unexpected(o.error());
  Stamp s;
  // Pairs each key with the member it fills, so one loop can read and check all four numbers.
  const std::pair<std::string_view, std::uint64_t*> fields[] = {{"bytes", &s.bytes},
                                                                {"files", &s.files},
                                                                {"maxCtimeNs", &s.maxCtimeNs},
                                                                {"maxMtimeNs", &s.maxMtimeNs}};
  for (const auto& [k, out] : fields) {
    auto n = u64_of(*(*o)->find(k), fmt::format("stamp.{}", k));
    if (!n) return std::unexpected(n.error());
    *out = *n;
  }
  return s;
}

std::expected<std::vector<Description>, std::string> descriptions_of(const Value& v, std::string_view p) {
  const auto* a = v.get_array();
  if (a == nullptr) return std::unexpected(fmt::format("{}: not an array", p));
  std::vector<Description> out;
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto d = qor_plugin_compat::description::read((*a)[i]);
    if (!d) return std::unexpected(fmt::format("{}[{}]: {}", p, i, d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

Corrupt corrupt() {
  return Corrupt{
      "not canonical: the re-encoded record differs from the file (a field missing, unknown or written another way)"};
}

// Reads a whole record or none of it: the first defect ends the read, and no partly filled Decoded
// is returned.
Outcome<Decoded> decode_family(Family family, std::string_view bytes, std::uint64_t supported) {
  if (bytes.size() > kMaxRecordBytes) return Corrupt{fmt::format("{} bytes, over 67108864", bytes.size())};
  qor_json::ReadOptions opts;
  opts.max_bytes = kMaxRecordBytes;
  auto parsed = qor_json::parse(bytes, opts);
  if (!parsed) return Corrupt{fmt::format("not JSON: {}", parsed.error().message())};
  const Value& v = *parsed;
  // Has to run before the strict key check, or a later format with an additional top-level field
  // would be called Corrupt and not Newer.
  auto g = gate(v, schema_of(family), supported);
  if (auto* c = std::get_if<Corrupt>(&g)) return *c;
  if (auto* n = std::get_if<Newer>(&g)) return *n;
  const std::uint64_t version = std::get<std::uint64_t>(g);
  if (auto o = exact(v, "the record", {"entries", "formatVersion", "schema"}); !o) return Corrupt{o.error()};
  const auto* list = v.find("entries")->get_array();
  if (list == nullptr) return Corrupt{"entries: not an array"};
  if (list->size() > kMaxEntries) return Corrupt{fmt::format("{} entries, over 16384", list->size())};
  Decoded d;
  const std::string* previous = nullptr;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string p = fmt::format("entries[{}]", i);
    auto e = read_entry(family, (*list)[i], p);
    if (!e) return Corrupt{e.error()};
    // Strict order also rules out duplicates, so the emplace below can't meet an existing path and
    // drop an entry silently.
    if (previous && !(*previous < e->path))
      return Corrupt{
          fmt::format("{}.path: not strictly greater than the one before (a duplicate or misordered path)", p)};
    auto [it, _] = d.entries.emplace(e->path, std::move(*e));
    // Points at the key stored in the container, because e was moved from and ends with this pass
    // of the loop.
    previous = &it->first;
  }
  auto again = encode_family(family, d.entries, version);
  if (!again) return Corrupt{fmt::format("re-encode: {}", again.error().message())};
  // Catches what the field checks can't see, such as extra spaces, another key order or a missing
  // final newline. The file must match byte for byte.
  if (*again != bytes) return corrupt();
  d.format_version = version;
  // The entries of an older version are returned as they were read; the flag only tells the caller
  // that the file is behind.
  d.older = version < supported;
  return d;
}

// Computes the new entry from the previous one, if there is one, and writes nothing itself. An
// outcome on the engine's side says nothing about the plugin, so it gives no entry and leaves the
// strikes as they were.
std::optional<Settled> apply_settle(const Entry* previous, const Settlement& s,
                                    const std::optional<std::string>& child) {
  const auto* verdict = std::get_if<Verdict>(&s.outcome);
  if (verdict == nullptr) return std::nullopt;
  Settled out;
  Entry& e = out.entry;
  e.path = s.path;
  e.format = s.format;
  e.stamp = s.stamp;
  e.probe.level = s.level;
  e.probe.child = child;
  e.lastPendingId = s.pending_id;
  e.digest = s.digest;
  e.scannedAt = s.at;
  e.unsettled = 0;
  e.result = *verdict;
  // Points into the entry's own copy of the verdict, so cutting the detail below leaves the
  // settlement unchanged.
  auto* failed = std::get_if<qor_bridge::codec::VerdictFailed>(&e.result->v);
  if (failed && failed->detail.size() > kMaxDetail) {
    // The added note is 42 bytes long, and 982 + 42 = 1024. The loop steps back while the cut
    // would land inside a UTF-8 character: if a three-byte one starts at 981, byte 982 is a
    // continuation, so n becomes 981 and the whole character goes.
    std::size_t n = 982;
    while (n > 0 && (static_cast<unsigned char>(failed->detail[n]) & 0xC0) == 0x80) --n;
    failed->detail = failed->detail.substr(0, n) + " [cut; the full text is in the engine log]";
    out.detail_cut = true;
  }
  // Copied for a failed verdict alone, since read_entry refuses discovered descriptions beside any
  // other result.
  if (failed) e.discovered = s.discovered;
  const bool ok = std::holds_alternative<qor_bridge::codec::VerdictOk<Description>>(verdict->v);
  // Carries the last good result across bad ones. After an ok at time 100 and crashes at 200 and
  // 300, the first crash builds lastOk from the ok and the second copies it, so it still says 100.
  // A new ok leaves lastOk empty, as read_entry requires.
  if (!ok && previous) {
    if (const auto* prev_ok = ok_descriptions(previous->result))
      e.lastOk = LastOk{*prev_ok, previous->digest, previous->scannedAt.value_or(0)};
    else e.lastOk = previous->lastOk;
  }
  const std::uint64_t before = previous ? previous->strikes : 0;
  // A crash, a timeout or a protocol failure after the scan adds a strike, and any other verdict
  // clears the count. Two strikes followed by a timeout give 3, while an ordinary failure gives 0.
  const bool strike = std::holds_alternative<qor_bridge::codec::VerdictCrashed>(verdict->v) ||
                      std::holds_alternative<qor_bridge::codec::VerdictTimeout>(verdict->v) ||
                      (failed && failed->reason.named == qor_bridge::codec::ScanFailure::Named::ProtocolAfterScan);
  e.strikes = strike ? before + 1 : 0;
  return out;
}

}  // namespace qor_engine_core::scan_record::record
