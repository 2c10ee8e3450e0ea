/*
 * Builds the error values a request can fail with and turns them into JSON. The factories fill in
 * a code, a message and optional data; typed and invalid_params attach an object with an errorCode
 * word, while the others leave data empty.
 */
#include "qor_wire/codes.hpp"

#include <fmt/core.h>

namespace qor_wire::codes {

using qor_json::Object;
using qor_json::Value;

RpcError RpcError::typed(std::string_view code_word, std::string message, std::optional<Value> details) {
  Object data;
  data.insert_or_assign("errorCode", Value(code_word));
  // Without details the key is absent rather than null, so data holds errorCode alone.
  if (details) data.insert_or_assign("details", std::move(*details));
  return RpcError{kInternalError, std::move(message), Value(std::move(data))};
}

RpcError RpcError::invalid_params(std::string_view text) {
  return RpcError{kInvalidParams, fmt::format("Invalid params: {}", text),
                  Value(Object{{"errorCode", Value("INVALID_PARAMS")}})};
}

RpcError RpcError::method_not_found(std::string_view method) {
  return RpcError{kMethodNotFound, fmt::format("Method not found: {}", method), std::nullopt};
}

RpcError RpcError::internal() { return RpcError{kInternalError, "Internal error", std::nullopt}; }

RpcError RpcError::plain(std::int64_t code, std::string message) {
  return RpcError{code, std::move(message), std::nullopt};
}

Value RpcError::to_json() const {
  Object o;
  o.insert_or_assign("code", Value(code));
  // An error without data gets no "data" key, so such a reply carries just code and message.
  if (data) o.insert_or_assign("data", *data);
  o.insert_or_assign("message", Value(message));
  return Value(std::move(o));
}

}  // namespace qor_wire::codes
