/*
 * Answers the two log methods, one that reports the log drainer's state and one that changes its
 * levels. answer picks the handler by name; each handler first runs strict on the params, then
 * talks to the drainer, whose state is process-wide. Levels travel as one packed word with a
 * nibble per area, which levels_json unpacks for both replies.
 */
#include "qor_wire/log_methods.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <string>

#include "qor_json/write.hpp"
#include "qor_log/drainer.hpp"
#include "qor_log/level.hpp"
#include "qor_wire/protocol.hpp"

namespace qor_wire::log_methods {

using codes::RpcError;
using qor_json::Object;
using qor_json::Value;

namespace {
constexpr std::uint64_t kMaxExpiry = 86400;

Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Takes no params, so any member is refused. Unset optional values are reported as null, which
// keeps the reply's set of keys constant.
std::expected<Value, RpcError> log_info(const Value& params) {
  if (auto ok = strict(params, {}); !ok) return std::unexpected(ok.error());
  const auto info = qor_log::drainer::info();
  const auto set = qor_log::drainer::child_log_set();
  Object o;
  o.insert_or_assign("childLogSet", Value(Object{{"applied", Value(set.applied)},
                                                 {"mismatch", Value(set.mismatch)},
                                                 {"refused", Value(set.refused)},
                                                 {"sent", Value(set.sent)}}));
  o.insert_or_assign("corrIgnored", Value(protocol::g_corr_ignored.load(std::memory_order_relaxed)));
  o.insert_or_assign("dir", opt_text(info.dir));
  o.insert_or_assign("drops", Value(info.drops));
  o.insert_or_assign("expiresInMs", info.expires_in_ms ? Value(*info.expires_in_ms) : Value());
  o.insert_or_assign("file", opt_text(info.file));
  o.insert_or_assign("installed", Value(qor_log::drainer::installed()));
  o.insert_or_assign("launchLevels", levels_json(info.launch));
  o.insert_or_assign("levels", levels_json(info.word));
  o.insert_or_assign("stopped", Value(info.stopped));
  return Value(std::move(o));
}

// Checks everything before touching the drainer, so a refused request leaves the levels as they
// were. An object of levels is first rewritten as the string form, so both forms go through the
// same parser.
std::expected<Value, RpcError> set_log(const Value& params) {
  if (auto ok = strict(params, {"levels", "expiresInSec"}); !ok) return std::unexpected(ok.error());
  const auto launch = qor_log::drainer::info().launch;
  const Value* levels = params.find("levels");
  std::string spec;
  if (levels != nullptr && levels->is_string()) {
    spec = std::string(levels->as_string());
  } else if (levels != nullptr && levels->is_object()) {
    const auto& obj = levels->as_object();
    if (obj.size() > 17) return std::unexpected(RpcError::invalid_params("too many areas"));
    for (const auto& m : obj) {
      auto v = m.value.get_string();
      if (!v) return std::unexpected(RpcError::invalid_params(fmt::format("levels.{} must be a string", m.key)));
      // ',' and '=' are the separators of the joined text; inside a key or value they could
      // smuggle in a further area=level pair.
      auto bad = [](std::string_view s) { return s.find_first_of(",=") != std::string_view::npos; };
      if (bad(m.key) || bad(*v)) return std::unexpected(RpcError::invalid_params(fmt::format("levels.{} is malformed", m.key)));
      // Joins the members into one spec: {"a":"x","b":"y"} becomes "a=x,b=y".
      if (!spec.empty()) spec += ',';
      spec += m.key;
      spec += '=';
      spec += *v;
    }
  } else {
    return std::unexpected(RpcError::invalid_params("levels must be a QOR_LOG string or an {area: level} object"));
  }
  // The launch levels, not the ones now in force, are passed in as the parser's second argument.
  auto word = qor_log::parse_levels(spec, launch);
  if (!word) return std::unexpected(RpcError::invalid_params(word.error().message));
  std::optional<std::uint64_t> expiry;
  // An explicit null counts as absent, i.e. no expiry.
  if (const Value* e = params.find("expiresInSec"); e != nullptr && !e->is_null()) {
    // Only an integer token: the reader keeps 60.0 and 6e1 as doubles.
    auto n = e->get_number();
    bool ok = n && n->rep != qor_json::NumberRep::F64;
    std::uint64_t secs = 0;
    // Any other representation clears ok, so only an unsigned value reaches the range check; 0 and
    // 86401 fail there, 1 and 86400 pass.
    if (ok && n->rep == qor_json::NumberRep::U64) secs = n->u;
    else ok = false;
    if (!ok || secs < 1 || secs > kMaxExpiry)
      return std::unexpected(RpcError::invalid_params(fmt::format("expiresInSec must be an integer in 1..={}", kMaxExpiry)));
    expiry = secs;
  }
  // Tests the whole resulting word, not just the areas the request named. Without an expiry a
  // nibble of 3 is accepted in every area, while a single 4 refuses the request.
  if (!expiry) {
    for (unsigned a = 0; a < qor_log::kAreaCount; ++a)
      if (qor_log::nibble(*word, static_cast<qor_log::Area>(a)) >= 4)
        return std::unexpected(RpcError::invalid_params("debug or trace levels need expiresInSec (1..=86400)"));
  }
  // The expiry widens from seconds to nanoseconds; the 86400 limit keeps the product far inside 64
  // bits.
  qor_log::drainer::set_levels(*word, expiry ? std::optional<std::chrono::nanoseconds>(std::chrono::seconds(*expiry)) : std::nullopt);
  return Value(Object{{"expiresInSec", expiry ? Value(*expiry) : Value()}, {"levels", levels_json(*word)}});
}

}  // namespace

// Refuses params that are not an object, then any key outside the allowed list. It checks names
// only: value types and missing keys are left to the caller.
std::expected<void, RpcError> strict(const Value& params, std::initializer_list<std::string_view> allowed) {
  const auto* obj = params.get_object();
  if (obj == nullptr) return std::unexpected(RpcError::invalid_params("params must be an object"));
  for (const auto& m : *obj) {
    // The key is echoed as JSON text, so quotes and control characters in it arrive escaped in the
    // message.
    if (std::find(allowed.begin(), allowed.end(), std::string_view(m.key)) == allowed.end())
      return std::unexpected(RpcError::invalid_params(fmt::format("unknown param {}", qor_json::compact(Value(m.key)))));
  }
  return {};
}

Value levels_json(std::uint64_t word) {
  Object o;
  for (unsigned a = 0; a < qor_log::kAreaCount; ++a) {
    const auto area = static_cast<qor_log::Area>(a);
    const auto n = qor_log::nibble(word, area);
    // A nibble can hold more than the highest level, so values above 5 are named as level 5, e.g.
    // 9 reads as 5.
    o.insert_or_assign(qor_log::area_name(area), Value(qor_log::level_name(static_cast<qor_log::Level>(n > 5 ? 5 : n))));
  }
  return Value(std::move(o));
}

// An empty result means the method is not one of these, which differs from a handler's error; the
// caller can then look elsewhere.
std::optional<std::expected<Value, RpcError>> answer(std::string_view method, const Value& params) {
  if (method == "system.logInfo") return log_info(params);
  if (method == "system.setLog") return set_log(params);
  return std::nullopt;
}

}  // namespace qor_wire::log_methods
