#pragma once
// The frame layer between the engine and the plugin-host child.
//
// One unix stream socket carries frames: a 24-byte little-endian header
// (length, kind, flags, id, meta length, blob length), a JSON meta and an
// opaque blob. The engine sends requests; the child answers with replies
// (same kind and id) and sends events of its own (id 0). Both programs
// compile this file: the child decodes requests, the engine replies and
// events.
//
// A decoder belongs to the one reader thread of its socket. Every other
// operation here is a pure function, callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"

namespace qor_bridge::codec {

inline constexpr std::size_t kHeaderBytes = 24;
/// Largest meta of a frame, inclusive.
inline constexpr std::uint32_t kMaxMeta = 65536;
/// Largest blob of a frame, inclusive (64 MiB).
inline constexpr std::uint32_t kMaxBlob = 67108864;
/// Protocol 4.0: major in the high 16 bits, minor in the low 16.
inline constexpr std::uint32_t kProtocolVersion = 0x40000;

/// Flag bits of the header.
inline constexpr std::uint16_t kFlagReply = 1;
inline constexpr std::uint16_t kFlagEvent = 2;
inline constexpr std::uint16_t kFlagError = 4;
inline constexpr std::uint16_t kFlagFds = 8;
/// Reply with the error bit: the error-reply meta follows.
inline constexpr std::uint16_t kFlagsErrorReply = kFlagReply | kFlagError;

/// The message kinds.
namespace kind {
inline constexpr std::uint16_t kHello = 0x01;
inline constexpr std::uint16_t kPing = 0x02;
inline constexpr std::uint16_t kStateGenerations = 0x03;
inline constexpr std::uint16_t kShutdown = 0x04;
inline constexpr std::uint16_t kLogSet = 0x05;
inline constexpr std::uint16_t kChainLoad = 0x10;
inline constexpr std::uint16_t kChainUnload = 0x11;
inline constexpr std::uint16_t kChainPrepare = 0x12;
inline constexpr std::uint16_t kChainPark = 0x13;
inline constexpr std::uint16_t kChainUnpark = 0x14;
inline constexpr std::uint16_t kStateSet = 0x15;
inline constexpr std::uint16_t kEditorOpen = 0x16;
inline constexpr std::uint16_t kEditorClose = 0x17;
inline constexpr std::uint16_t kWorkgroupAttach = 0x18;
inline constexpr std::uint16_t kChainPrepareFresh = 0x19;
inline constexpr std::uint16_t kStateGet = 0x20;
inline constexpr std::uint16_t kParamList = 0x21;
inline constexpr std::uint16_t kSlotSetEnabled = 0x22;
inline constexpr std::uint16_t kParamSet = 0x23;
inline constexpr std::uint16_t kScan = 0x40;
inline constexpr std::uint16_t kChainLoaded = 0x30;
inline constexpr std::uint16_t kChainUnloaded = 0x31;
inline constexpr std::uint16_t kChainPrepared = 0x32;
inline constexpr std::uint16_t kChainParked = 0x33;
inline constexpr std::uint16_t kChainUnparked = 0x34;
inline constexpr std::uint16_t kStateApplied = 0x35;
inline constexpr std::uint16_t kStateVerified = 0x36;
inline constexpr std::uint16_t kLatencyChanged = 0x37;
inline constexpr std::uint16_t kEditorClosed = 0x38;
inline constexpr std::uint16_t kEditorAvailability = 0x39;
inline constexpr std::uint16_t kLog = 0x3a;
inline constexpr std::uint16_t kWorkgroupAttached = 0x3b;
inline constexpr std::uint16_t kSlotReactivated = 0x3c;
inline constexpr std::uint16_t kChainPreparedFresh = 0x3d;
inline constexpr std::uint16_t kScanned = 0x41;
}  // namespace kind

struct KindName {
  std::string_view name;
  std::uint16_t kind;
};
/// The 35 kinds with their names: the 20 requests, then the 15 events.
extern const std::array<KindName, 35> kKinds;

/// The name of a kind, or none for an unknown one.
std::optional<std::string_view> kind_name(std::uint16_t kind) noexcept;
/// Whether the kind is a request kind (replies carry these too).
bool is_request_kind(std::uint16_t kind) noexcept;
/// Whether the kind is an event kind.
bool is_event_kind(std::uint16_t kind) noexcept;

/// "major.minor (0xraw)", e.g. "4.0 (0x40000)".
std::string version_text(std::uint32_t version);

/// Why a stream or a meta was refused. `text()` is the form the refusal
/// messages of both programs quote.
struct ProtoError {
  struct FrameLen { std::uint32_t frame_len, meta, blob; };       ///< "FrameLen { frame_len: {}, meta: {}, blob: {} }"
  struct MetaTooLong { std::uint32_t meta; };                      ///< "MetaTooLong({})"
  struct BlobTooLong { std::uint32_t blob; };                      ///< "BlobTooLong({})"
  struct UnknownKind { std::uint16_t kind; };                      ///< "UnknownKind({})"
  struct BadFlags { std::uint16_t kind, flags; };                  ///< "BadFlags { kind: {}, flags: {} }"
  struct BadId { std::uint16_t kind; std::uint64_t id; };          ///< "BadId { kind: {}, id: {} }"
  struct BadMeta { std::string text; };                            ///< "BadMeta(\"{}\")"
  struct NotAdmitted { std::uint16_t kind; std::uint32_t blob_len; };  ///< "NotAdmitted { kind: {}, blob_len: {} }"

  std::variant<FrameLen, MetaTooLong, BlobTooLong, UnknownKind, BadFlags, BadId, BadMeta, NotAdmitted> v;

  std::string text() const;
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
  static ProtoError bad_meta(std::string text) { return ProtoError{BadMeta{std::move(text)}}; }
};
bool operator==(const ProtoError& a, const ProtoError& b);

/// A header that passed the check.
struct FrameHeader {
  std::uint16_t kind = 0;
  std::uint16_t flags = 0;
  std::uint64_t id = 0;
  std::uint32_t meta_len = 0;
  std::uint32_t blob_len = 0;
  bool operator==(const FrameHeader&) const = default;
};

/// One decoded frame; it owns both buffers. The meta is valid UTF-8 (or empty).
struct Frame {
  std::uint16_t kind = 0;
  std::uint16_t flags = 0;
  std::uint64_t id = 0;
  std::string meta;
  std::vector<std::byte> blob;
};

/// Which frames a decoder takes.
enum class Direction {
  Requests,          ///< the child's decoder
  RepliesAndEvents,  ///< the engine's decoders
};

/// One whole frame in a new buffer of 24 + meta + blob bytes. A meta over
/// 65536 or a blob over 64 MiB is a programming fault: senders measure first.
std::vector<std::byte> encode(std::uint16_t kind, std::uint16_t flags, std::uint64_t id,
                              std::span<const std::byte> meta, std::span<const std::byte> blob);
std::vector<std::byte> encode(std::uint16_t kind, std::uint16_t flags, std::uint64_t id, std::string_view meta,
                              std::span<const std::byte> blob = {});

/// Checks 24 header bytes for the direction with the given caps; the first
/// failing step decides (caps, length, kind, flags, direction, id).
std::expected<FrameHeader, ProtoError> decode_header_capped(std::span<const std::byte, kHeaderBytes> header,
                                                            Direction direction, std::uint64_t meta_cap,
                                                            std::uint64_t blob_cap);
/// decode_header_capped with the caps kMaxMeta and kMaxBlob.
std::expected<FrameHeader, ProtoError> decode_header(std::span<const std::byte, kHeaderBytes> header,
                                                     Direction direction);

/// Cuts a byte stream into frames. A decoder that failed once stays failed:
/// after a bad header the frame boundaries are unknown.
class Decoder {
 public:
  using Admit = std::function<bool(const FrameHeader&)>;
  using Deliver = std::function<void(Frame&&)>;

  explicit Decoder(Direction direction) : direction_(direction) {}

  /// Reader thread: consumes every byte. `admit` sees each checked header
  /// before any body byte is buffered; a refusal is NotAdmitted. Each
  /// complete frame goes to `deliver` in stream order.
  std::expected<void, ProtoError> feed_admitting(std::span<const std::byte> bytes, const Admit& admit,
                                                 const Deliver& deliver);
  /// Reader thread: feed_admitting with every frame admitted.
  std::expected<void, ProtoError> feed(std::span<const std::byte> bytes, const Deliver& deliver);

  /// True when a frame is partly received (anything but "between frames").
  bool mid_frame() const noexcept { return in_body_ || held_ != 0; }
  /// After MetaTooLong or BlobTooLong with the whole header still held: that
  /// header checked with no caps, so a refusal can name the frame. Else none.
  std::optional<FrameHeader> oversized_header() const;
  const std::optional<ProtoError>& error() const noexcept { return error_; }

 private:
  std::expected<void, ProtoError> fail(ProtoError e);
  std::expected<void, ProtoError> finish(const Deliver& deliver);

  Direction direction_;
  std::array<std::byte, kHeaderBytes> header_{};
  std::size_t held_ = 0;  ///< header bytes, or body bytes when in_body_
  bool in_body_ = false;
  FrameHeader current_{};
  std::vector<std::byte> body_;
  std::optional<ProtoError> error_;
};

/// Reads a meta as a JSON object (an empty meta is the empty object). A key
/// given twice, a syntax error or another value is a BadMeta.
std::expected<qor_json::Value, ProtoError> parse_meta_object(std::string_view meta);

/// What `with_corr` did.
enum class CorrOutcome { Inserted, RefusedId, EmptyMeta, NotAnObject, TooLong };

/// Inserts "corr" into a meta that is about to be framed, without parsing it.
CorrOutcome with_corr(std::string& meta, std::string_view corr);

/// The correlation id of an incoming meta.
struct CorrAbsent { bool operator==(const CorrAbsent&) const = default; };
struct CorrInvalid { bool operator==(const CorrInvalid&) const = default; };
struct CorrValid {
  std::string id;
  bool operator==(const CorrValid&) const = default;
};
using CorrOfMeta = std::variant<CorrAbsent, CorrValid, CorrInvalid>;
CorrOfMeta corr_of_meta(std::string_view meta);

/// Where the first bad UTF-8 sequence starts, and its length (none: the
/// bytes end inside it).
struct Utf8Fault {
  std::size_t index = 0;
  std::optional<std::size_t> len;
};
std::optional<Utf8Fault> utf8_check(std::string_view bytes) noexcept;

/// The fault of the first bad UTF-8 sequence in `bytes`, in the words of a
/// BadMeta; none when the bytes are valid UTF-8.
std::optional<std::string> utf8_fault(std::string_view bytes);

}  // namespace qor_bridge::codec
