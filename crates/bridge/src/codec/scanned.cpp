/*
 * Encodes and decodes the message that reports a scan result, in two layouts. Form A keeps the
 * class list inside the JSON metadata; form B sends one JSON class per line in a blob behind it.
 * Reading starts in parse_scanned_meta, which picks the form, continues in with_blob, which joins
 * metadata and blob into a ScannedLine, and ends in into_verdict. Writing starts in encode_scanned
 * and yields a frame, a frame that reports an exceeded limit, or TooLarge. The line checks in
 * decode_descriptions_blob and the writer in encode_scanned_form_b must agree on limits and line
 * format.
 */
#include "qor_bridge/codec/scanned.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"

namespace qor_bridge::codec::form_b {

namespace {

// Inherits the call operator of each lambda, so std::visit picks one by alternative. The visitors
// below have no catch-all, so a new alternative without its own lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr std::string_view kChildForbidden = "protocolAfterScan is the supervisor's reason; a child cannot send it";

std::string_view as_text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The outcome keys shared by both metas: "outcome", then "reason" and
// "detail" for a failure.
std::expected<ScannedOutcome, std::string> read_outcome(const qor_json::Value& obj) {
  const auto* o = obj.find("outcome");
  if (o == nullptr) return std::unexpected(std::string("missing field `outcome`"));
  const auto w = o->get_string();
  if (!w || (*w != "ok" && *w != "failed")) return std::unexpected(std::string("outcome: expected \"ok\" or \"failed\""));
  ScannedOutcome out;
  // An ok outcome returns here, so reason and detail are ignored even when present.
  if (*w == "ok") return out;
  out.ok = false;
  const auto* r = obj.find("reason");
  if (r == nullptr) return std::unexpected(std::string("missing field `reason`"));
  const auto rs = r->get_string();
  if (!rs) return std::unexpected(std::string("invalid type: expected a string at key `reason`"));
  out.reason = ScanFailure::from_word(*rs);
  if (const auto* d = obj.find("detail")) {
    const auto ds = d->get_string();
    if (!ds) return std::unexpected(std::string("invalid type: expected a string at key `detail`"));
    out.detail = std::string(*ds);
  }
  // Tested after detail, so a detail of the wrong type is reported first. Reason words outside the
  // table pass, as from_word stores them under Other.
  if (out.reason.named == ScanFailure::Named::ProtocolAfterScan) return std::unexpected(std::string(kChildForbidden));
  return out;
}

std::expected<std::pair<std::string, ScanFormat>, std::string> read_path_format(const qor_json::Value& obj) {
  const auto* f = obj.find("format");
  if (f == nullptr) return std::unexpected(std::string("missing field `format`"));
  std::optional<ScanFormat> fmt_word;
  // A format that is not a string leaves fmt_word empty and gets the same error as an unknown
  // word.
  if (auto s = f->get_string()) fmt_word = read_word(*s, static_cast<ScanFormat*>(nullptr));
  if (!fmt_word) return std::unexpected(std::string("format: expected \"vst3\" or \"au\""));
  const auto* p = obj.find("path");
  if (p == nullptr) return std::unexpected(std::string("missing field `path`"));
  const auto ps = p->get_string();
  if (!ps) return std::unexpected(std::string("invalid type: expected a string at key `path`"));
  return std::pair{std::string(*ps), *fmt_word};
}

// Starts with a comma, so the caller must already have written a member. An empty detail is left
// out, and read_outcome gives an empty detail for a missing key, so the round trip holds.
void append_outcome(std::string& out, const ScannedOutcome& o) {
  out += ",\"outcome\":";
  out += o.ok ? "\"ok\"" : "\"failed\"";
  if (!o.ok) {
    out += ",\"reason\":";
    qor_json::append_string(out, o.reason.word());
    if (!o.detail.empty()) {
      out += ",\"detail\":";
      qor_json::append_string(out, o.detail);
    }
  }
}

// Builds the header with each field in little-endian order. The fields end at offset 24, so the 20
// in the first one counts the header bytes that follow that 4-byte length. With 100 bytes of
// metadata and no blob it holds 120, stored as 78 00 00 00. put keeps only the low w bytes of a
// value.
std::array<std::byte, kHeaderBytes> header_of(std::uint64_t meta_len, std::uint64_t blob_len) {
  std::array<std::byte, kHeaderBytes> h{};
  const auto put = [&](std::size_t at, std::uint64_t v, int w) {
    for (int i = 0; i < w; ++i) h[at + static_cast<std::size_t>(i)] = static_cast<std::byte>(v >> (8 * i));
  };
  put(0, 20 + meta_len + blob_len, 4);
  put(4, kind::kScanned, 2);
  put(6, kFlagEvent, 2);
  put(8, 0, 8);
  put(16, meta_len, 4);
  put(20, blob_len, 4);
  return h;
}

TooLarge too_large(std::uint64_t meta_len) {
  // Adding the 20 header bytes to this cap gives 4294967295, the largest 32-bit value, so the
  // length field cannot wrap. The true length is still returned beside the header.
  const std::uint64_t capped = std::min<std::uint64_t>(meta_len, 4294967275u);
  return TooLarge{header_of(capped, 0), meta_len, 0};
}

}  // namespace

// Limits quoted text to 256 bytes plus the ellipsis. The cut moves back over UTF-8 continuation
// bytes so no character is split: if a three-byte character starts at 255, text[256] is a
// continuation byte and the cut becomes 255.
std::string bounded(std::string_view text) {
  if (text.size() <= 256) return std::string(text);
  std::size_t cut = 256;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return fmt::format("{}…", text.substr(0, cut));
}

// Keys are written by hand in byte order, which places detail and reason apart. That is why
// append_outcome, which writes them side by side, is not used here. A new key must go in at its
// sorted place.
std::string FormBMeta::to_bytes() const {
  std::string out = "{\"descriptionCount\":";
  qor_json::append_u64(out, descriptionCount);
  out += ",\"descriptionsBlob\":1";
  if (!outcome.ok && !outcome.detail.empty()) {
    out += ",\"detail\":";
    qor_json::append_string(out, outcome.detail);
  }
  out += ",\"format\":";
  qor_json::append_string(out, wire_word(format));
  out += ",\"outcome\":";
  out += outcome.ok ? "\"ok\"" : "\"failed\"";
  if (overLimit) {
    out += ",\"overLimit\":";
    qor_json::append_string(out, *overLimit);
  }
  out += ",\"path\":";
  qor_json::append_string(out, path);
  if (!outcome.ok) {
    out += ",\"reason\":";
    qor_json::append_string(out, outcome.reason.word());
  }
  out += '}';
  return out;
}

std::string LineFault::debug() const {
  return std::visit(Overload{
                        [](const NotAnObject&) { return std::string("NotAnObject"); },
                        [](const NotUtf8& f) { return fmt::format("NotUtf8 {{ at: {} }}", f.at); },
                        [](const Description& f) { return fmt::format("Description({})", debug_text(f.text)); },
                        [](const NonCanonical& f) { return fmt::format("NonCanonical {{ at: {} }}", f.at); },
                    },
                    v);
}

// Strings carried by a fault go through debug_text, so quotes and control bytes show up escaped in
// the message.
std::string ScannedMalformed::debug() const {
  return std::visit(
      Overload{
          [](const Meta& m) { return fmt::format("Meta({})", debug_text(m.text)); },
          [](const Version& m) { return fmt::format("Version({})", debug_text(m.text)); },
          [](const ForbiddenKey& m) { return fmt::format("ForbiddenKey({})", debug_text(m.key)); },
          [](const FormABlob& m) { return fmt::format("FormABlob {{ blob_len: {} }}", m.blob_len); },
          [](const NotOffered&) { return std::string("NotOffered"); },
          [](const OverLimitBlob& m) { return fmt::format("OverLimitBlob {{ blob_len: {} }}", m.blob_len); },
          [](const CountWithoutBlob& m) {
            return fmt::format("CountWithoutBlob {{ description_count: {} }}", m.description_count);
          },
          [](const BlobWithoutCount& m) { return fmt::format("BlobWithoutCount {{ blob_len: {} }}", m.blob_len); },
          [](const NoFinalNewline&) { return std::string("NoFinalNewline"); },
          [](const CountMismatch& m) {
            return fmt::format("CountMismatch {{ description_count: {}, newlines: {} }}", m.description_count,
                               m.newlines);
          },
          [](const Line& m) { return fmt::format("Line {{ index: {}, why: {} }}", m.index, m.why.debug()); },
      },
      v);
}

std::string ScannedFault::text() const {
  return std::visit(
      Overload{
          [](const OverLimit& f) {
            return fmt::format("L2: the child reports overLimit {} ({} descriptions)", debug_text(f.bound),
                               f.description_count);
          },
          [](const CountOver& f) {
            return fmt::format("L3: descriptionCount {} is over MAX_SCAN_DESCRIPTIONS {}", f.description_count,
                               kMaxScanDescriptions);
          },
          [](const LineOver& f) {
            return fmt::format("L4: blob line {} is {} bytes, over MAX_DESCRIPTION_LINE {}", f.index, f.len,
                               kMaxDescriptionLine);
          },
          [](const ScannedMalformed& m) { return fmt::format("malformed scanned: {}", m.debug()); },
      },
      v);
}

std::expected<ScannedMeta, ScannedMalformed> parse_scanned_meta(std::string_view meta) {
  using M = ScannedMalformed;
  const auto malformed_meta = [](std::string t) { return std::unexpected(M{M::Meta{bounded(t)}}); };
  auto obj = parse_meta_object(meta);
  if (!obj) return malformed_meta(obj.error().text());
  // The presence of this key alone selects form B. Its value must be the unsigned integer 1; a
  // number held in another representation is refused even when it is equal.
  if (const auto* version = obj->find("descriptionsBlob")) {
    const auto n = version->get_number();
    if (!n || n->rep != qor_json::NumberRep::U64 || n->u != 1)
      return std::unexpected(M{M::Version{bounded(qor_json::compact(*version))}});
    // These keys are refused on presence, whatever their value, and only in form B.
    for (const char* k : {"descriptions", "discovered"})
      if (obj->find(k) != nullptr) return std::unexpected(M{M::ForbiddenKey{k}});
    FormBMeta b;
    auto pf = read_path_format(*obj);
    if (!pf) return malformed_meta(pf.error());
    std::tie(b.path, b.format) = std::move(*pf);
    const auto* count = obj->find("descriptionCount");
    if (count == nullptr) return malformed_meta("missing field `descriptionCount`");
    const auto c = count->get_u64();
    if (!c) return malformed_meta("invalid type: expected u64 at key `descriptionCount`");
    b.descriptionCount = *c;
    // A null overLimit counts as absent, so the message goes on to normal blob decoding.
    if (const auto* over = obj->find("overLimit"); over != nullptr && !over->is_null()) {
      const auto s = over->get_string();
      if (!s) return malformed_meta("invalid type: expected a string at key `overLimit`");
      b.overLimit = std::string(*s);
    }
    auto outcome = read_outcome(*obj);
    if (!outcome) return malformed_meta(outcome.error());
    b.outcome = std::move(*outcome);
    return b;
  }
  Scanned a;
  auto pf = read_path_format(*obj);
  if (!pf) return malformed_meta(pf.error());
  std::tie(a.path, a.format) = std::move(*pf);
  auto outcome = read_outcome(*obj);
  if (!outcome) return malformed_meta(outcome.error());
  a.outcome = std::move(*outcome);
  // Without classes the list stays empty and parsing still succeeds.
  if (const auto* classes = obj->find("classes")) {
    const auto* arr = classes->get_array();
    if (arr == nullptr) return malformed_meta("invalid type: expected an array at key `classes`");
    a.classes.reserve(arr->size());
    for (const auto& item : *arr) {
      // Only the class is kept. The had_unknown flag is ignored here, so form A has no
      // canonical-text check, unlike the lines of a form B blob.
      auto c = plugin::read_scan_class(item);
      if (!c) return malformed_meta(c.error());
      a.classes.push_back(std::move(c->cls));
    }
  }
  return a;
}

std::expected<std::vector<plugin::ScanClass>, ScannedFault> decode_descriptions_blob(std::span<const std::byte> blob,
                                                                                     std::uint64_t count) {
  using M = ScannedMalformed;
  const auto malformed = [](M m) { return std::unexpected(ScannedFault{std::move(m)}); };
  // Comes first because count is taken from the message and sizes both reserve calls below.
  if (count > kMaxScanDescriptions) return std::unexpected(ScannedFault{ScannedFault::CountOver{count}});
  // A count of zero needs an empty blob, and any other count needs a non-empty one. After these
  // two checks text.back() has a byte to read.
  if (count == 0) {
    if (blob.empty()) return std::vector<plugin::ScanClass>{};
    return malformed(M{M::BlobWithoutCount{blob.size()}});
  }
  if (blob.empty()) return malformed(M{M::CountWithoutBlob{count}});
  const std::string_view text = as_text(blob);
  // The final newline makes the number of newlines equal the number of lines: "{}\n{}\n" has two
  // of each, while "{}\n{}" has two lines but one newline. It also means the find in the loop
  // below cannot return npos.
  if (text.back() != '\n') return malformed(M{M::NoFinalNewline{}});
  const auto newlines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (newlines != count) return malformed(M{M::CountMismatch{count, newlines}});
  // Every line is measured before any is parsed.
  std::vector<std::string_view> lines;
  lines.reserve(count);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const auto line = text.substr(start, end - start);
    if (line.size() > kMaxDescriptionLine)
      return std::unexpected(ScannedFault{ScannedFault::LineOver{lines.size(), line.size()}});
    lines.push_back(line);
    start = end + 1;
  }
  std::vector<plugin::ScanClass> classes;
  classes.reserve(count);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    // Adds the zero-based line number to a fault. One bad line rejects the whole blob, and classes
    // already read are dropped.
    const auto bad = [&](LineFault f) { return malformed(M{M::Line{i, std::move(f)}}); };
    if (line.empty() || line.front() != '{') return bad({LineFault::NotAnObject{}});
    if (const auto f = utf8_check(line)) return bad({LineFault::NotUtf8{f->index}});
    auto c = plugin::read_scan_class_text(line);
    if (!c) return bad({LineFault::Description{bounded(c.error())}});
    // A line must match byte for byte what write_scan_class produces. Lines with unknown fields
    // are exempt, because the parsed class is not compared when it may lack something the line
    // had.
    if (!c->had_unknown) {
      const auto again = plugin::write_scan_class(c->cls);
      if (again != line) {
        // Finds the first differing byte. If the rewritten text were {"a":1} and the line {"a":1
        // }, at would be 6. When one text is a prefix of the other, at is the shorter length.
        std::size_t at = 0;
        while (at < again.size() && at < line.size() && again[at] == line[at]) ++at;
        return bad({LineFault::NonCanonical{at}});
      }
    }
    classes.push_back(std::move(c->cls));
  }
  return classes;
}

// Joins metadata with its blob. Form A takes no blob and ignores offered; form B is refused unless
// it was offered, before its blob is looked at.
std::expected<ScannedLine, ScannedFault> with_blob(ScannedMeta meta, std::span<const std::byte> blob, bool offered) {
  using M = ScannedMalformed;
  if (auto* a = std::get_if<Scanned>(&meta)) {
    if (!blob.empty()) return std::unexpected(ScannedFault{M{M::FormABlob{blob.size()}}});
    return ScannedLine{true, std::move(a->path), a->format, std::move(a->outcome), std::move(a->classes)};
  }
  auto& b = std::get<FormBMeta>(meta);
  if (!offered) return std::unexpected(ScannedFault{M{M::NotOffered{}}});
  // A reported limit always ends in an error, with or without a blob. The count is passed on
  // unchecked, since it may itself be what went over the limit.
  if (b.overLimit) {
    if (!blob.empty()) return std::unexpected(ScannedFault{M{M::OverLimitBlob{blob.size()}}});
    return std::unexpected(ScannedFault{ScannedFault::OverLimit{*b.overLimit, b.descriptionCount}});
  }
  auto classes = decode_descriptions_blob(blob, b.descriptionCount);
  if (!classes) return std::unexpected(std::move(classes.error()));
  return ScannedLine{false, std::move(b.path), b.format, std::move(b.outcome), std::move(*classes)};
}

// The second value holds classes that arrived with a failed form B scan, so they are kept without
// counting as a success. For an ok outcome the classes are inside the verdict, and for a failed
// form A they are dropped.
std::pair<ScanVerdict<plugin::ScanClass>, std::vector<plugin::ScanClass>> into_verdict(ScannedLine line) {
  using V = ScanVerdict<plugin::ScanClass>;
  if (line.outcome.ok) return {V{VerdictOk<plugin::ScanClass>{std::move(line.classes)}}, {}};
  V failed{VerdictFailed{std::move(line.outcome.reason), std::move(line.outcome.detail)}};
  if (line.form_a) return {std::move(failed), {}};
  return {std::move(failed), std::move(line.classes)};
}

EncodeResult encode_scanned_form_a(const Scanned& s) {
  std::string meta = "{\"format\":";
  qor_json::append_string(meta, wire_word(s.format));
  meta += ",\"path\":";
  qor_json::append_string(meta, s.path);
  append_outcome(meta, s.outcome);
  meta += ",\"classes\":[";
  if (s.outcome.ok) {  // a failed form A message never carries classes
    for (std::size_t i = 0; i < s.classes.size(); ++i) {
      if (i) meta += ',';
      meta += plugin::write_scan_class(s.classes[i]);
    }
  }
  meta += "]}";
  // Form A has no blob, so the class list counts towards the metadata limit.
  if (meta.size() > kMaxMeta) return too_large(meta.size());
  return Encoded{encode(kind::kScanned, kFlagEvent, 0, meta)};
}

EncodeResult encode_scanned_form_b(const Scanned& s) {
  FormBMeta m{s.path, s.format, s.outcome, s.classes.size(), std::nullopt};
  // Builds the replacement frame: same metadata plus the name of the bound, and no blob. The
  // metadata is measured again because overLimit makes it longer.
  const auto over_limit = [&](const char* bound, int code) -> EncodeResult {
    FormBMeta o = m;
    o.overLimit = bound;
    const auto meta = o.to_bytes();
    if (meta.size() > kMaxMeta) return too_large(meta.size());
    return OverLimitFrame{encode(kind::kScanned, kFlagEvent, 0, meta), code};
  };
  if (s.classes.size() > kMaxScanDescriptions) return over_limit("count", 0);
  const auto meta = m.to_bytes();
  if (meta.size() > kMaxMeta) return too_large(meta.size());
  // One buffer for the whole frame; the header goes in front at the end.
  std::vector<std::byte> frame(kHeaderBytes);
  frame.reserve(kHeaderBytes + meta.size() + 512 * s.classes.size());
  const auto append = [&](std::string_view t) {
    const auto b = std::as_bytes(std::span(t.data(), t.size()));
    frame.insert(frame.end(), b.begin(), b.end());
  };
  append(meta);
  for (const auto& c : s.classes) {
    const auto line = plugin::write_scan_class(c);
    // Measured without the newline, as the decoder does. Returning here discards the partly built
    // frame, so no cut-off list is sent.
    if (line.size() > kMaxDescriptionLine) return over_limit("line", 1);
    append(line);
    append("\n");
    // The difference is the blob so far, newlines included. A blob of exactly kMaxBlob bytes still
    // passes.
    if (frame.size() - kHeaderBytes - meta.size() > kMaxBlob) return over_limit("blob", 2);
  }
  const auto h = header_of(meta.size(), frame.size() - kHeaderBytes - meta.size());
  std::copy(h.begin(), h.end(), frame.begin());
  return Encoded{std::move(frame)};
}

EncodeResult encode_scanned(const Scanned& s, bool form_b) {
  return form_b ? encode_scanned_form_b(s) : encode_scanned_form_a(s);
}

}  // namespace qor_bridge::codec::form_b
