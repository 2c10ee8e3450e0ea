#include "qor_bridge/codec/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "qor_ffi/programming_fault.hpp"
#include "qor_json/read.hpp"
#include "qor_log/corr.hpp"

namespace qor_bridge::codec {

const std::array<KindName, 35> kKinds = {{
    {"hello", kind::kHello},
    {"ping", kind::kPing},
    {"state.generations", kind::kStateGenerations},
    {"shutdown", kind::kShutdown},
    {"log.set", kind::kLogSet},
    {"chain.load", kind::kChainLoad},
    {"chain.unload", kind::kChainUnload},
    {"chain.prepare", kind::kChainPrepare},
    {"chain.park", kind::kChainPark},
    {"chain.unpark", kind::kChainUnpark},
    {"state.set", kind::kStateSet},
    {"editor.open", kind::kEditorOpen},
    {"editor.close", kind::kEditorClose},
    {"workgroup.attach", kind::kWorkgroupAttach},
    {"chain.prepareFresh", kind::kChainPrepareFresh},
    {"state.get", kind::kStateGet},
    {"param.list", kind::kParamList},
    {"slot.setEnabled", kind::kSlotSetEnabled},
    {"param.set", kind::kParamSet},
    {"scan", kind::kScan},
    {"chain.loaded", kind::kChainLoaded},
    {"chain.unloaded", kind::kChainUnloaded},
    {"chain.prepared", kind::kChainPrepared},
    {"chain.parked", kind::kChainParked},
    {"chain.unparked", kind::kChainUnparked},
    {"state.applied", kind::kStateApplied},
    {"state.verified", kind::kStateVerified},
    {"latency.changed", kind::kLatencyChanged},
    {"editor.closed", kind::kEditorClosed},
    {"editor.availability", kind::kEditorAvailability},
    {"log", kind::kLog},
    {"workgroup.attached", kind::kWorkgroupAttached},
    {"slot.reactivated", kind::kSlotReactivated},
    {"chain.preparedFresh", kind::kChainPreparedFresh},
    {"scanned", kind::kScanned},
}};

bool is_request_kind(std::uint16_t k) noexcept {
  return (k >= 1 && k <= 5) || (k >= 16 && k <= 25) || (k >= 32 && k <= 35) || k == 64;
}

bool is_event_kind(std::uint16_t k) noexcept { return (k >= 48 && k <= 61) || k == 65; }

std::optional<std::string_view> kind_name(std::uint16_t k) noexcept {
  for (const auto& e : kKinds)
    if (e.kind == k) return e.name;
  return std::nullopt;
}

std::string version_text(std::uint32_t version) {
  return fmt::format("{}.{} ({:#x})", version >> 16, version & 0xffff, version);
}

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::uint16_t le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | std::to_integer<unsigned>(p[1]) << 8);
}
std::uint32_t le32(const std::byte* p) {
  return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
std::uint64_t le64(const std::byte* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}
void put_le(std::byte* p, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string ProtoError::text() const {
  return std::visit(
      Overload{
          [](const FrameLen& e) {
            return fmt::format("FrameLen {{ frame_len: {}, meta: {}, blob: {} }}", e.frame_len, e.meta, e.blob);
          },
          [](const MetaTooLong& e) { return fmt::format("MetaTooLong({})", e.meta); },
          [](const BlobTooLong& e) { return fmt::format("BlobTooLong({})", e.blob); },
          [](const UnknownKind& e) { return fmt::format("UnknownKind({})", e.kind); },
          [](const BadFlags& e) { return fmt::format("BadFlags {{ kind: {}, flags: {} }}", e.kind, e.flags); },
          [](const BadId& e) { return fmt::format("BadId {{ kind: {}, id: {} }}", e.kind, e.id); },
          [](const BadMeta& e) { return fmt::format("BadMeta({})", quoted(e.text)); },
          [](const NotAdmitted& e) {
            return fmt::format("NotAdmitted {{ kind: {}, blob_len: {} }}", e.kind, e.blob_len);
          },
      },
      v);
}

bool operator==(const ProtoError& a, const ProtoError& b) { return a.text() == b.text(); }

std::vector<std::byte> encode(std::uint16_t k, std::uint16_t flags, std::uint64_t id,
                              std::span<const std::byte> meta, std::span<const std::byte> blob) {
  if (!(meta.size() <= kMaxMeta && blob.size() <= kMaxBlob))
    qor_ffi::programming_fault("assertion failed: meta.len() <= MAX_META && blob.len() <= MAX_BLOB");
  std::vector<std::byte> out(kHeaderBytes + meta.size() + blob.size());
  put_le(out.data(), 20 + meta.size() + blob.size(), 4);
  put_le(out.data() + 4, k, 2);
  put_le(out.data() + 6, flags, 2);
  put_le(out.data() + 8, id, 8);
  put_le(out.data() + 16, meta.size(), 4);
  put_le(out.data() + 20, blob.size(), 4);
  if (!meta.empty()) std::memcpy(out.data() + kHeaderBytes, meta.data(), meta.size());
  if (!blob.empty()) std::memcpy(out.data() + kHeaderBytes + meta.size(), blob.data(), blob.size());
  return out;
}

std::vector<std::byte> encode(std::uint16_t k, std::uint16_t flags, std::uint64_t id, std::string_view meta,
                              std::span<const std::byte> blob) {
  return encode(k, flags, id, std::as_bytes(std::span(meta.data(), meta.size())), blob);
}

std::expected<FrameHeader, ProtoError> decode_header_capped(std::span<const std::byte, kHeaderBytes> h,
                                                            Direction direction, std::uint64_t meta_cap,
                                                            std::uint64_t blob_cap) {
  const std::uint32_t len = le32(h.data());
  FrameHeader out{le16(h.data() + 4), le16(h.data() + 6), le64(h.data() + 8), le32(h.data() + 16),
                  le32(h.data() + 20)};
  if (out.meta_len > meta_cap) return std::unexpected(ProtoError{ProtoError::MetaTooLong{out.meta_len}});
  if (out.blob_len > blob_cap) return std::unexpected(ProtoError{ProtoError::BlobTooLong{out.blob_len}});
  if (std::uint64_t{len} != 20 + std::uint64_t{out.meta_len} + out.blob_len)
    return std::unexpected(ProtoError{ProtoError::FrameLen{len, out.meta_len, out.blob_len}});
  if (!kind_name(out.kind)) return std::unexpected(ProtoError{ProtoError::UnknownKind{out.kind}});
  const auto bad_flags = [&] { return std::unexpected(ProtoError{ProtoError::BadFlags{out.kind, out.flags}}); };
  if (out.flags >= 16) return bad_flags();
  bool event = false;
  if (direction == Direction::Requests) {
    if ((out.flags & 7) != 0 || !is_request_kind(out.kind)) return bad_flags();
  } else {
    if (out.flags > 7) return bad_flags();
    if (out.flags & kFlagReply) {
      if ((out.flags & kFlagEvent) || !is_request_kind(out.kind)) return bad_flags();
    } else {
      if (out.flags != kFlagEvent || !is_event_kind(out.kind)) return bad_flags();
      event = true;
    }
  }
  if (event ? out.id != 0 : out.id == 0) return std::unexpected(ProtoError{ProtoError::BadId{out.kind, out.id}});
  return out;
}

std::expected<FrameHeader, ProtoError> decode_header(std::span<const std::byte, kHeaderBytes> header,
                                                     Direction direction) {
  return decode_header_capped(header, direction, kMaxMeta, kMaxBlob);
}

std::optional<std::string> utf8_fault(std::string_view s) {
  const auto f = utf8_check(s);
  if (!f) return std::nullopt;
  if (f->len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *f->len, f->index);
  return fmt::format("incomplete utf-8 byte sequence from index {}", f->index);
}

std::optional<Utf8Fault> utf8_check(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned first = p[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const auto invalid = [&](std::size_t len) { return Utf8Fault{start, len}; };
    const auto incomplete = [&] { return Utf8Fault{start, std::nullopt}; };
    const auto cont = [&](std::size_t at) { return (p[at] & 0xc0) == 0x80; };
    int width = 0;
    if (first >= 0xc2 && first <= 0xdf) width = 2;
    else if (first >= 0xe0 && first <= 0xef) width = 3;
    else if (first >= 0xf0 && first <= 0xf4) width = 4;
    else return invalid(1);
    if (i + 1 >= n) return incomplete();
    const unsigned second = p[i + 1];
    bool second_ok = (second & 0xc0) == 0x80;
    if (width == 3) {
      if (first == 0xe0) second_ok = second >= 0xa0 && second <= 0xbf;
      else if (first == 0xed) second_ok = second >= 0x80 && second <= 0x9f;
    } else if (width == 4) {
      if (first == 0xf0) second_ok = second >= 0x90 && second <= 0xbf;
      else if (first == 0xf4) second_ok = second >= 0x80 && second <= 0x8f;
    }
    if (!second_ok) return invalid(1);
    for (int k = 2; k < width; ++k) {
      if (i + static_cast<std::size_t>(k) >= n) return incomplete();
      if (!cont(i + static_cast<std::size_t>(k))) return invalid(static_cast<std::size_t>(k));
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

std::expected<void, ProtoError> Decoder::fail(ProtoError e) {
  error_ = e;
  return std::unexpected(std::move(e));
}

std::expected<void, ProtoError> Decoder::finish(const Deliver& deliver) {
  in_body_ = false;
  held_ = 0;
  Frame f;
  f.kind = current_.kind;
  f.flags = current_.flags;
  f.id = current_.id;
  const std::size_t meta_len = current_.meta_len;
  f.blob.assign(body_.begin() + static_cast<std::ptrdiff_t>(meta_len), body_.end());
  f.meta.assign(reinterpret_cast<const char*>(body_.data()), meta_len);
  body_ = {};
  if (!f.meta.empty())
    if (auto fault = utf8_fault(f.meta)) return fail(ProtoError::bad_meta(std::move(*fault)));
  deliver(std::move(f));
  return {};
}

std::expected<void, ProtoError> Decoder::feed_admitting(std::span<const std::byte> bytes, const Admit& admit,
                                                        const Deliver& deliver) {
  if (error_) return std::unexpected(*error_);
  while (!bytes.empty()) {
    if (!in_body_) {
      const std::size_t take = std::min(bytes.size(), kHeaderBytes - held_);
      std::memcpy(header_.data() + held_, bytes.data(), take);
      held_ += take;
      bytes = bytes.subspan(take);
      if (held_ < kHeaderBytes) break;
      auto h = decode_header(std::span<const std::byte, kHeaderBytes>(header_), direction_);
      if (!h) return fail(std::move(h.error()));
      if (!admit(*h)) return fail(ProtoError{ProtoError::NotAdmitted{h->kind, h->blob_len}});
      current_ = *h;
      in_body_ = true;
      held_ = 0;
      body_.clear();
      body_.resize(std::size_t{h->meta_len} + h->blob_len);
      if (body_.empty())
        if (auto r = finish(deliver); !r) return r;
    } else {
      const std::size_t take = std::min(bytes.size(), body_.size() - held_);
      std::memcpy(body_.data() + held_, bytes.data(), take);
      held_ += take;
      bytes = bytes.subspan(take);
      if (held_ == body_.size())
        if (auto r = finish(deliver); !r) return r;
    }
  }
  return {};
}

std::expected<void, ProtoError> Decoder::feed(std::span<const std::byte> bytes, const Deliver& deliver) {
  static const Admit kAll = [](const FrameHeader&) { return true; };
  return feed_admitting(bytes, kAll, deliver);
}

std::optional<FrameHeader> Decoder::oversized_header() const {
  if (!error_ || in_body_ || held_ != kHeaderBytes) return std::nullopt;
  if (!error_->get<ProtoError::MetaTooLong>() && !error_->get<ProtoError::BlobTooLong>()) return std::nullopt;
  auto h = decode_header_capped(std::span<const std::byte, kHeaderBytes>(header_), direction_, UINT64_MAX,
                                UINT64_MAX);
  if (!h) return std::nullopt;
  return *h;
}

std::expected<qor_json::Value, ProtoError> parse_meta_object(std::string_view meta) {
  if (meta.empty()) return qor_json::Value::object();
  qor_json::ReadOptions opts;
  opts.refuse_repeated_keys = true;
  auto v = qor_json::parse(meta, opts);
  if (!v) return std::unexpected(ProtoError::bad_meta(v.error().message()));
  if (!v->is_object()) return std::unexpected(ProtoError::bad_meta("meta is not a JSON object"));
  return std::move(*v);
}

CorrOutcome with_corr(std::string& meta, std::string_view corr) {
  if (!qor_log::corr_ok(corr)) return CorrOutcome::RefusedId;
  if (meta.empty()) return CorrOutcome::EmptyMeta;
  std::size_t first = 0;
  while (first < meta.size() && is_blank(meta[first])) ++first;
  std::size_t last = meta.size();
  while (last > 0 && is_blank(meta[last - 1])) --last;
  if (first >= last) return CorrOutcome::NotAnObject;
  --last;  // index of the last non-blank byte
  if (meta[first] != '{' || meta[last] != '}' || first == last) return CorrOutcome::NotAnObject;
  bool inner = false;
  for (std::size_t i = first + 1; i < last; ++i)
    if (!is_blank(meta[i])) inner = true;
  const std::size_t added = inner ? 10 : 9;
  if (meta.size() + corr.size() + added > kMaxMeta) return CorrOutcome::TooLong;
  std::string piece = "\"corr\":\"";
  piece.append(corr);
  piece += '"';
  if (inner) {
    meta.insert(last, "," + piece);
  } else {
    meta.resize(first + 1);
    meta += piece;
    meta += '}';
  }
  return CorrOutcome::Inserted;
}

CorrOfMeta corr_of_meta(std::string_view meta) {
  if (meta.size() <= 5 || meta.find("\"corr\"") == std::string_view::npos) return CorrAbsent{};
  auto v = qor_json::parse(meta);
  if (!v || !v->is_object()) return CorrAbsent{};
  const auto* c = v->find("corr");
  if (c == nullptr) return CorrAbsent{};
  auto s = c->get_string();
  if (!s || !qor_log::corr_ok(*s)) return CorrInvalid{};
  return CorrValid{std::string(*s)};
}

}  // namespace qor_bridge::codec
