#pragma once
// The one error value that crosses the wire: {code, message, data}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor_json/value.hpp"

namespace qor_wire::codes {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

/// A JSON-RPC error. Typed engine errors are code -32603 with data
/// {"errorCode": word} and, when given, "details".
struct RpcError {
  std::int64_t code = kInternalError;
  std::string message;
  std::optional<qor_json::Value> data;

  /// A typed engine error: code -32603, data {"details"?, "errorCode"}.
  static RpcError typed(std::string_view code_word, std::string message,
                        std::optional<qor_json::Value> details = std::nullopt);
  /// -32602 "Invalid params: {text}" with data {"errorCode":"INVALID_PARAMS"}.
  static RpcError invalid_params(std::string_view text);
  /// -32601 "Method not found: {method}", no data.
  static RpcError method_not_found(std::string_view method);
  /// -32603 "Internal error", no data: the answer of a request nobody answered.
  static RpcError internal();
  /// A protocol error of the line parser: a code and message, no data.
  static RpcError plain(std::int64_t code, std::string message);

  /// {"code":..,"data":..,"message":..}; "data" left out when absent.
  qor_json::Value to_json() const;
};

}  // namespace qor_wire::codes
