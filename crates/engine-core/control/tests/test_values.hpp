#pragma once
// Small value helpers the core suites share: JSON from text, the parts of a
// wire error, shared byte buffers.

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qor_json/read.hpp"
#include "qor_json/value.hpp"
#include "qor_json/write.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core_testing {

/// The value of a JSON text; a text that does not parse fails the test.
inline qor_json::Value js(std::string_view text) {
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : qor_json::Value();
}

/// The error as its wire text.
inline std::string envelope(const qor_wire::codes::RpcError& e) { return qor_json::compact(e.to_json()); }

/// The error's "details", or null when it has none.
inline const qor_json::Value& details(const qor_wire::codes::RpcError& e) {
  static const qor_json::Value none;
  const qor_json::Value* d = e.data ? e.data->find("details") : nullptr;
  return d ? *d : none;
}

/// The error's "errorCode", or "" when it has none.
inline std::string code_of(const qor_wire::codes::RpcError& e) {
  if (!e.data) return "";
  const qor_json::Value* c = e.data->find("errorCode");
  return c ? std::string(c->as_string()) : "";
}

inline std::shared_ptr<const std::string> bytes(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

}  // namespace qor_engine_core_testing
