#pragma once
// The JSON-RPC 2.0 line protocol: parse one line into a request or a ready
// error envelope, and build the three outgoing envelopes. Every object is
// written with its keys in ascending byte order, compact, one per line.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qor_json/value.hpp"
#include "qor_wire/codes.hpp"

namespace qor_wire::protocol {

/// Requests whose "corr" was present but not a valid correlation id.
inline std::atomic<std::uint64_t> g_corr_ignored{0};

/// One parsed request line (the reply is attached by the server).
struct ParsedRequest {
  qor_json::Value id;      ///< null, a number or a string; 0 when absent
  std::string method;      ///< non-empty
  qor_json::Value params;  ///< always an object
  std::optional<std::string> digest;
  std::optional<std::string> corr;
  /// The line as read, kept when params hold "ops": `params` sorts the keys
  /// of its objects, and ops are echoed in their own order.
  std::shared_ptr<const std::string> text;
};

/// A blank line: no answer.
struct Blank {};
/// An error envelope to render and send as the line's answer.
struct ErrorEnvelope {
  qor_json::Value envelope;
};
using Parsed = std::variant<Blank, ParsedRequest, ErrorEnvelope>;

/// Parses the bytes of one line (without its newline).
Parsed parse_line(std::string_view line);
/// The same, with the line's value count (framer::value_count) already
/// taken for its weight: white space holds no value, so the count of the
/// whole line is that of its trimmed text.
Parsed parse_line(std::string_view line, std::size_t values);

/// {"id":..,"jsonrpc":"2.0","result":..}
qor_json::Value success_response(qor_json::Value id, qor_json::Value result);
/// {"error":..,"id":..,"jsonrpc":"2.0"}
qor_json::Value error_response(qor_json::Value id, const codes::RpcError& error);
/// {"jsonrpc":"2.0","method":"event.<name>","params":..}
qor_json::Value notification(std::string_view event, qor_json::Value params);

/// The request's correlation id, or nothing; a present but invalid one is
/// counted in g_corr_ignored.
std::optional<std::string> corr_of(const qor_json::Value* corr);

/// The first UTF-8 fault of `bytes` (the UTF-8 fault), if any.
std::optional<std::string> utf8_fault(std::string_view bytes);

}  // namespace qor_wire::protocol

namespace qor_wire::server {

/// The compact text of a value followed by "\n".
std::string line_of(const qor_json::Value& v);

/// The line of `success_response(id, result)`, written without building the envelope.
std::string result_line(const qor_json::Value& id, const qor_json::Value& result);
/// As `result_line`, appended to `out`.
void append_result_line(std::string& out, const qor_json::Value& id, const qor_json::Value& result);

/// The late-rendered result of a deferred answer: JSON text put into the line unchanged, or an error.
using ResultText = std::variant<std::string, codes::RpcError>;

/// Renders a deferred reply on the write thread (the 16 MiB reply limit applies).
std::string render_reply(const qor_json::Value& id, ResultText result);

/// The line of an error envelope with id null carrying a typed error without details.
std::string typed_error_line(std::string_view code_word, std::string message);

/// Maximum reply size for late-rendered replies.
inline constexpr std::size_t kMaxReply = 16777216;

}  // namespace qor_wire::server
