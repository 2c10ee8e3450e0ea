/*
 * Turns a pending scan mark into canonical JSON bytes and back, and mints the random id that such
 * a mark carries. A mark starts in make, which adds the current process id to a scan, and encode
 * gives it its stored form. The way back is strict: decode refuses bytes that encode would not
 * reproduce exactly. No state is kept between calls, so they need no set order.
 */
#include "qor_engine_core/plugins/scan_record/mark.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include <array>

#include "qor_engine_core/plugins/scan_record/record.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_ffi/programming_fault.hpp"
#include "qor_json/read.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_package/canon.hpp"

namespace qor_engine_core::scan_record::mark {

namespace {
constexpr std::string_view kSchema = "qor-plugin-scan-pending/1";
}

Mark Mark::make(const qor_bridge::codec::Scan& scan, std::string id, std::uint64_t at) {
  return Mark{std::move(id), scan.path, at, static_cast<std::uint32_t>(::getpid()), scan.format};
}

std::expected<qor_bridge::codec::Scan, std::string> Mark::scan() const {
  return qor_bridge::codec::Scan::make(format, path);
}

std::string Mark::encode() const {
  qor_json::Object o;
  o.insert_or_assign("at", qor_json::Value::u64(at));
  o.insert_or_assign("format", format_word(format));
  o.insert_or_assign("id", id);
  o.insert_or_assign("path", path);
  o.insert_or_assign("pid", qor_json::Value::u64(pid));
  o.insert_or_assign("schema", kSchema);
  auto bytes = qor_package::canon::to_bytes(qor_json::Value(std::move(o)));
  // A mark holds no floating-point number, so the writer cannot refuse it.
  if (!bytes)
    qor_ffi::programming_fault(fmt::format("a pending mark could not be encoded: {}", bytes.error().message()));
  return std::move(*bytes);
}

std::expected<Mark, std::string> Mark::decode(std::string_view bytes) {
  using namespace record;
  // The size is checked before parsing, so an oversized input costs no parse.
  if (bytes.size() > kMaxMarkBytes) return std::unexpected(fmt::format("{} bytes, over 65536", bytes.size()));
  auto parsed = qor_json::parse(bytes);
  if (!parsed) return std::unexpected(fmt::format("not JSON: {}", parsed.error().message()));
  auto o = exact(*parsed, "the mark", {"at", "format", "id", "path", "pid", "schema"});
  if (!o) return std::unexpected(o.error());
  // find is dereferenced without a test, which relies on exact having accepted the set of six keys
  // above.
  auto field = [&](std::string_view k) -> const qor_json::Value& { return *(*o)->find(k); };
  const auto schema = field("schema").get_string();
  if (!schema) return std::unexpected(std::string("schema: not a string"));
  if (*schema != kSchema) return std::unexpected(std::string("schema is not qor-plugin-scan-pending/1"));
  Mark m;
  auto id = str_of(field("id"), "id");
  if (!id) return std::unexpected(id.error());
  if (!qor_model::uuid::Uuid::parse(*id)) return std::unexpected(std::string("id: not a uuid"));
  m.id = std::move(*id);
  auto pid = u64_of(field("pid"), "pid");
  if (!pid) return std::unexpected(pid.error());
  auto at = u64_of(field("at"), "at");
  if (!at) return std::unexpected(at.error());
  auto format = format_of(field("format"), "format");
  if (!format) return std::unexpected(format.error());
  auto path = str_of(field("path"), "path");
  if (!path) return std::unexpected(path.error());
  // The pid arrives as 64 bits, so the bound must come before the cast: 4294967296 would otherwise
  // be stored as 0.
  if (*pid > 0xFFFFFFFFull) return std::unexpected(std::string("pid: over u32"));
  m.pid = static_cast<std::uint32_t>(*pid);
  m.at = *at;
  m.format = *format;
  m.path = std::move(*path);
  // Rebuilding the scan tests the path against its format, so both fields must be set by now.
  if (!m.scan()) return std::unexpected(std::string("path: not a valid scan path for its format"));
  // Bytes that parse to the same values but are laid out differently, say with one extra space,
  // are refused here.
  if (m.encode() != bytes) return std::unexpected(std::string("not canonical"));
  return m;
}

std::string mint_id() {
  std::array<std::uint8_t, 16> b{};
  if (auto ok = qor_ffi::os::getentropy(b); !ok)
    qor_ffi::programming_fault(fmt::format("getentropy failed: {}", ok.error().text()));
  // These two lines set the version 4 and variant bits of a UUID and keep the other bits random:
  // 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give hex groups of 8-4-4-4-12, 36 characters in total.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace qor_engine_core::scan_record::mark
