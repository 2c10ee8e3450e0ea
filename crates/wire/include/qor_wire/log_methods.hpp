#pragma once
// "system.logInfo" and "system.setLog": asked first for every request, so
// they answer whatever state the engine is in.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "qor_json/value.hpp"
#include "qor_wire/codes.hpp"

namespace qor_wire::log_methods {

/// Nothing when the method is neither log method; else its result or error.
std::optional<std::expected<qor_json::Value, codes::RpcError>> answer(std::string_view method,
                                                                      const qor_json::Value& params);

/// Params must be an object whose member names are all in `allowed`; else
/// invalid params naming the first offending member (in name order), quoted.
std::expected<void, codes::RpcError> strict(const qor_json::Value& params, std::initializer_list<std::string_view> allowed);

/// {"<area>": "<level>"} for all 16 areas, in name order.
qor_json::Value levels_json(std::uint64_t word);

}  // namespace qor_wire::log_methods
