/*
 * Turns one line of text into a JSON-RPC request or a finished error envelope, and renders the
 * replies and events that go back. parse_line trims and bounds the line, parses it, then checks
 * its members in a fixed order and stops at the first fault, so a bad line yields one error.
 * Faults found before the id is accepted are answered with a null id, later ones with the
 * request's own. The rendering half builds the envelopes and writes each as compact JSON ended by
 * a newline, which is what separates messages on the connection.
 */
#include "qor_wire/protocol.hpp"

#include <fmt/core.h>

#include "qor_json/scan.hpp"
#include "qor_json/write.hpp"
#include "qor_json/read.hpp"
#include "qor_log/corr.hpp"
#include "qor_wire/digest.hpp"
#include "qor_wire/framer.hpp"

namespace qor_wire::protocol {

using codes::RpcError;
using qor_json::Object;
using qor_json::Value;

namespace {

ErrorEnvelope fail(Value id, std::int64_t code, std::string message) {
  return ErrorEnvelope{error_response(std::move(id), RpcError::plain(code, std::move(message)))};
}

// Decodes one UTF-8 code point at `i`; returns its length, or 0 when invalid.
std::size_t utf8_len(std::string_view s, std::size_t i, char32_t* cp) {
  // The caller must keep i below s.size(); only the bytes after the first are checked against the
  // end.
  const auto b = static_cast<unsigned char>(s[i]);
  // Tests the bound as well as the bit pattern, so at(k) may be read only after cont(k) has held.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  // C0 and C1 could only start overlong forms, so they are left out. C2 A0 gives 2 << 6 | 0x20 =
  // 0xA0, the no-break space.
  if (b >= 0xC2 && b <= 0xDF && cont(1)) {
    *cp = (b & 0x1Fu) << 6 | (at(1) & 0x3Fu);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    const char32_t c = (b & 0x0Fu) << 12 | (at(1) & 0x3Fu) << 6 | (at(2) & 0x3Fu);
    // Refuses overlong forms and surrogates: E0 80 80 would decode to 0.
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t c = (b & 0x07u) << 18 | (at(1) & 0x3Fu) << 12 | (at(2) & 0x3Fu) << 6 | (at(3) & 0x3Fu);
    // F4 90 80 80 would decode to 0x110000, just past the last code point.
    if (c < 0x10000 || c > 0x10FFFF) return 0;
    *cp = c;
    return 4;
  }
  // An invalid sequence leaves *cp as the caller set it. trim sets it to 0, which is not white
  // space, so its forward loop stops there instead of advancing by 0 for ever.
  return 0;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space; `s` is valid UTF-8.
std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t cp = 0;
    const auto n = utf8_len(s, b, &cp);
    if (!unicode_space(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Steps back over continuation bytes to the character's first byte, never before b. For a
    // trailing E3 80 80 (U+3000) start moves back two bytes and e drops by three.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    utf8_len(s, start, &cp);
    if (!unicode_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::optional<std::string> utf8_fault(std::string_view s) {
  if (auto ok = qor_json::check_utf8(s); !ok) return ok.error().message();
  return std::nullopt;
}

// A missing corr is normal and not counted. One that is not a string, or that corr_ok turns down,
// is counted and dropped, and the request goes on without it.
std::optional<std::string> corr_of(const Value* corr) {
  if (corr == nullptr) return std::nullopt;
  if (auto s = corr->get_string(); s && qor_log::corr_ok(*s)) return std::string(*s);
  g_corr_ignored.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

// Counts the values itself; a caller that already has the count, as read_loop does, passes it to
// the other overload and saves a second scan.
Parsed parse_line(std::string_view line) { return parse_line(line, framer::value_count(line)); }

namespace {

// The request's own members, taken from the line's object as the reader
// hands them over in text order (a repeated key's last value stays, as in
// the tree); every other member is dropped as it comes.
struct RequestMembers final : qor_json::MemberSink {
  std::optional<Value> corr, id, jsonrpc, method, params;
  void member(std::string_view key, Value&& value) override {
    std::optional<Value>* slot = key == "id"        ? &id
                                 : key == "method"  ? &method
                                 : key == "params"  ? &params
                                 : key == "jsonrpc" ? &jsonrpc
                                 : key == "corr"    ? &corr
                                                    : nullptr;
    if (slot != nullptr) slot->emplace(std::move(value));
  }
};

ErrorEnvelope utf8_failure(const std::string& fault) {
  return fail(nullptr, codes::kParseError, "JSON parse error: " + fault);
}

}  // namespace

Parsed parse_line(std::string_view line, std::size_t values) {
  // The reader takes only valid UTF-8 (its strings are checked, and every
  // other token is ASCII), so the line's own UTF-8 check runs only where the
  // parse does not vouch for it: before a refusal that comes first, after a
  // parse that failed (a UTF-8 fault is the answer then), and over the white
  // space the trim took off.
  const auto text = trim(line);
  // The count is tested before parsing, so a line with too many values is refused without building
  // them.
  if (text.empty() || values > framer::kMaxValues) {
    if (auto fault = utf8_fault(line)) return utf8_failure(*fault);
    if (text.empty()) return Blank{};
    return fail(nullptr, codes::kInvalidRequest,
                fmt::format("Invalid request: more than {} JSON values in one line", framer::kMaxValues));
  }
  qor_json::ReadOptions opts;
  opts.max_bytes = framer::kMaxLine;
  RequestMembers got;
  auto parsed = qor_json::parse_members(text, got, opts);
  // Trimming can take off bad bytes too: after a trailing space, a stray 80 is skipped as a
  // continuation byte and goes with the space. The parser never sees it, so the whole line is
  // checked whenever the trim shortened it.
  if (!parsed || text.size() != line.size()) {
    if (auto fault = utf8_fault(line)) return utf8_failure(*fault);
  }
  if (!parsed) return fail(nullptr, codes::kParseError, "JSON parse error: " + parsed.error().message());
  // Not an object: no version either.
  const bool object = !parsed->has_value();
  // The id has not been looked at yet, so a version error carries a null id even when the line had
  // one.
  if (!object || !got.jsonrpc || got.jsonrpc->get_string() != std::optional<std::string_view>("2.0"))
    return fail(nullptr, codes::kInvalidRequest, "Invalid JSON-RPC version");
  ParsedRequest req;
  if (got.id) {
    if (!(got.id->is_null() || got.id->is_number() || got.id->is_string()))
      return fail(nullptr, codes::kInvalidRequest, "Invalid request: id must be a string, a number or null");
    // From here on, errors carry this id.
    req.id = std::move(*got.id);
  } else {
    // A request without an id gets the number 0 and its reply carries that; an explicit null stays
    // null.
    req.id = Value(0);
  }
  if (!got.method) return fail(std::move(req.id), codes::kInvalidRequest, "Missing method");
  auto name = got.method->get_string();
  if (!name) return fail(std::move(req.id), codes::kInvalidRequest, "Invalid request: method must be a string");
  if (name->empty()) return fail(std::move(req.id), codes::kInvalidRequest, "Missing method");
  // name only views the string inside got.method, so the request takes its own copy.
  req.method = std::string(*name);
  auto& params = got.params;
  // Missing, null and [] all mean no parameters and become {}. A non-empty array such as [1] is
  // refused below.
  if (!params || params->is_null() || (params->is_array() && params->as_array().empty())) {
    req.params = Value::object();
  } else if (params->is_object()) {
    req.params = std::move(*params);
  } else {
    return fail(std::move(req.id), codes::kInvalidParams, "Invalid params: params must be an object");
  }
  // Taken after the parameters are normalised, so a missing params and {} give the same digest for
  // one method.
  req.digest = digest::req_digest(req.method, req.params);
  // The line's text is copied only for requests with an "ops" parameter; the copy is needed
  // because text points into the caller's buffer.
  if (req.params.find("ops") != nullptr) req.text = std::make_shared<const std::string>(text);
  req.corr = corr_of(got.corr ? &*got.corr : nullptr);
  return req;
}

Value success_response(Value id, Value result) {
  return Value(Object{{"id", std::move(id)}, {"jsonrpc", Value("2.0")}, {"result", std::move(result)}});
}

Value error_response(Value id, const RpcError& error) {
  return Value(Object{{"error", error.to_json()}, {"id", std::move(id)}, {"jsonrpc", Value("2.0")}});
}

Value notification(std::string_view event, Value params) {
  // There is no id, since a notification expects no answer; an event "x" goes out with the method
  // "event.x".
  return Value(Object{{"jsonrpc", Value("2.0")},
                      {"method", Value(fmt::format("event.{}", event))},
                      {"params", std::move(params)}});
}

}  // namespace qor_wire::protocol

namespace qor_wire::server {

using qor_json::Value;

std::string line_of(const Value& v) {
  std::string out = qor_json::compact(v);
  out.push_back('\n');
  return out;
}

std::string result_line(const Value& id, const Value& result) {
  std::string out;
  out.reserve(64);
  append_result_line(out, id, result);
  return out;
}

// Appends without clearing out, so several reply lines can be gathered in one buffer.
void append_result_line(std::string& out, const Value& id, const Value& result) {
  // The envelope's keys in their written order: "id" < "jsonrpc" < "result".
  out += "{\"id\":";
  qor_json::write_compact(out, id);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  qor_json::write_compact(out, result);
  out += "}\n";
}

// A successful result arrives as finished JSON text and is pasted in unchanged, so it must already
// be one valid value without a raw newline.
std::string render_reply(const Value& id, ResultText result) {
  if (auto* err = std::get_if<codes::RpcError>(&result)) return line_of(protocol::error_response(id, *err));
  const auto& text = std::get<std::string>(result);
  const std::string id_text = qor_json::compact(id);
  const std::size_t size = text.size() + id_text.size() + 32;
  // Tested before the reply is joined, so an oversized result is not copied. The client still gets
  // an answer under its own id, with the size and the limit in the details.
  if (size > kMaxReply) {
    auto details = Value(qor_json::Object{{"bytes", Value(static_cast<std::uint64_t>(size))},
                                          {"limit", Value(static_cast<std::uint64_t>(kMaxReply))}});
    return line_of(protocol::error_response(
        id, codes::RpcError::typed("REPLY_TOO_LARGE",
                                   fmt::format("The reply is {} bytes, over the {}-byte limit", size, kMaxReply),
                                   std::move(details))));
  }
  std::string out;
  out.reserve(size);
  out += "{\"id\":";
  out += id_text;
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  out += text;
  out += "}\n";
  return out;
}

// For errors that answer no particular request, such as a connection turned away over the client
// cap, hence the null id.
std::string typed_error_line(std::string_view code_word, std::string message) {
  return line_of(protocol::error_response(nullptr, codes::RpcError::typed(code_word, std::move(message))));
}

}  // namespace qor_wire::server
