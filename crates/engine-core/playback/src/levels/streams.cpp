// The level forms and the level streams' sends.
#include <algorithm>
#include <cmath>

#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/playback/level_streams.hpp"

namespace qor_engine_core::levels {

using qor_json::Object;
using qor_json::Value;
using SteadyClock = std::chrono::steady_clock;
using Answer = std::expected<Value, qor_wire::codes::RpcError>;

// The negated test sends NaN to the floor along with zero and negative peaks, so log10 sees only
// positive input. A peak of 0.5 gives about -6.02 dB, and 1.0 gives 0 dB.
float db(float peak, float floor) {
  if (!(peak > 0.0f)) return floor;
  const float v = 20.0f * std::log10(peak);
  return v <= floor ? floor : v;
}

bool clipped(float l, float r) {
  // std::max gives an order-dependent result with NaN, so a NaN side yields to the other. If both
  // are NaN, the comparison with 1.0 is false.
  const float m = std::isnan(l) ? r : std::isnan(r) ? l : std::max(l, r);
  return m >= 1.0f;
}

Answer LevelStream::set(const Value& params) {
  auto on = facade::p_bool(params, "enabled", false);
  if (!on) return std::unexpected(on.error());
  enabled = *on;
  // A value that get_i64 cannot read leaves the previous interval in place; one it can read is
  // clamped to 16..1000 ms, so 5 becomes 16.
  if (const Value* v = facade::param(params, "intervalMs"))
    if (auto i = v->get_i64()) interval_ms = static_cast<std::uint64_t>(std::clamp<std::int64_t>(*i, 16, 1000));
  if (enabled) {
    pending.clear();
    restart = true;
  }
  return Value(Object{{"enabled", Value(enabled)}, {"intervalMs", Value(interval_ms)}});
}

// Stricter than set: both parameters are checked before any member is written, so a rejected
// request leaves the stream as it was.
Answer LevelStream::set_required(const Value& params) {
  const Value* on = facade::param(params, "enabled");
  if (!on || on->is_null())
    return std::unexpected(qor_wire::codes::RpcError::typed("INVALID_PARAMS", "enabled (boolean) is required"));
  if (!on->get_bool())
    return std::unexpected(qor_wire::codes::RpcError::typed("INVALID_PARAMS", "enabled has the wrong type"));
  std::optional<std::uint64_t> interval;
  if (const Value* v = facade::param(params, "intervalMs"); v && !v->is_null()) {
    std::int64_t n = 0;
    if (auto b = v->get_bool()) n = *b ? 1 : 0;
    else if (auto i = v->get_i64()) n = *i;
    else if (auto d = v->get_double())
      n = !std::isfinite(*d) ? (*d > 0 ? INT64_MAX : INT64_MIN)
          : *d >= 9.2e18     ? INT64_MAX
          : *d <= -9.2e18    ? INT64_MIN
                             : static_cast<std::int64_t>(*d);
    else return std::unexpected(qor_wire::codes::RpcError::typed("INVALID_PARAMS", "intervalMs has the wrong type"));
    interval = static_cast<std::uint64_t>(std::clamp<std::int64_t>(n, 16, 1000));
  }
  if (interval) interval_ms = *interval;
  enabled = *on->get_bool();
  if (enabled) {
    pending.clear();
    restart = true;
  }
  return Value(Object{{"enabled", Value(enabled)}, {"intervalMs", Value(interval_ms)}});
}

namespace {

std::int64_t tenths(float v) { return static_cast<std::int64_t>(std::round(v * 10.0f)); }

float larger(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

}  // namespace

// Merges frames by name, keeping the louder level per side and any clip flag until the interval
// has passed. With an interval of 50 evaluated at 100, a call at 130 only accumulates and one at
// 150 evaluates.
std::optional<std::vector<Frame>> LevelStream::tick(std::uint64_t now_ms, std::vector<Frame> frames) {
  for (auto& f : frames) {
    auto it = std::find_if(pending.begin(), pending.end(), [&](const Frame& p) { return p.name == f.name; });
    if (it == pending.end()) {
      pending.push_back(std::move(f));
    } else {
      it->left_db = larger(it->left_db, f.left_db);
      it->right_db = larger(it->right_db, f.right_db);
      it->clipped = it->clipped || f.clipped;
    }
  }
  if (!restart && evaluated_at && now_ms - *evaluated_at < interval_ms) return std::nullopt;
  if (restart) force = true;
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, bool>> q;
  // Comparing in tenths of a dB keeps tiny changes from causing a send: -6.02 and -6.04 both
  // become -60. The frames sent keep their unrounded levels.
  for (const auto& f : pending) q.emplace_back(f.name, tenths(f.left_db), tenths(f.right_db), f.clipped);
  std::optional<std::vector<Frame>> out;
  if (force || q != sent) {
    force = false;
    sent_at = now_ms;
    sent = std::move(q);
    out = pending;
  }
  restart = false;
  // The interval restarts even when nothing was sent, so an unchanged level is compared again only
  // one interval later.
  evaluated_at = now_ms;
  pending.clear();
  return out;
}

std::optional<std::vector<Frame>> LevelStream::idle(std::uint64_t now_ms) {
  if (!pending.empty()) return tick(now_ms, {});
  // Moving the time forward without frames keeps deadline from returning the same elapsed moment
  // again.
  if (!evaluated_at || now_ms - *evaluated_at >= interval_ms) evaluated_at = now_ms;
  return std::nullopt;
}

// Earliest due time of the enabled streams, or nullopt without an origin or an enabled stream.
// Streams due at 150 and 136 give origin plus 136 ms.
std::optional<SteadyClock::time_point> Streams::deadline(SteadyClock::time_point now) const {
  if (!origin) return std::nullopt;
  std::optional<std::uint64_t> due;
  for (const LevelStream* s : {&bus, &scene, &arrangement}) {
    if (!s->enabled) continue;
    if (s->restart || !s->evaluated_at) return now;
    const std::uint64_t at = *s->evaluated_at + s->interval_ms;
    due = due ? std::min(*due, at) : at;
  }
  if (!due) return std::nullopt;
  return *origin + std::chrono::milliseconds(*due);
}

}  // namespace qor_engine_core::levels
