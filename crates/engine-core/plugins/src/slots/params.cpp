// Slot parameters. A built-in position shows a few named values with a
// range (the fader's volume and pan, an amount, a modelled effect's table);
// an external slot shows its host mix, and its plugin's own parameters need
// the live host. A change becomes the intent that stores it: clamped into
// the view's range and rounded as the document keeps it.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "qor_engine_core/plugins/builtins.hpp"
#include "qor_engine_core/plugins/param_requests.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::slots {

namespace {

using facade::internal;
using facade::p_f64;
using qor_json::Array;
using qor_json::Object;

// A view's place in its vector is the parameter index that listing, reading and setting share, so
// reordering the views changes what a client's index points to.
struct View {
  std::string name;
  float value, min, max;
};

/// The views of a built-in position, in order.
std::vector<View> views_of(const Position& p) {
  std::vector<View> out;
  if (p.kind == Position::Kind::Volume) {
    out.push_back({"Volume", fader_of(p.level_db), 0, 1});
    // A position that is not a track still lists Pan, fixed at 0, which keeps both indexes
    // present; set_parameter refuses to move it.
    out.push_back({"Pan", static_cast<float>(p.track ? p.pan : 0.0), -1, 1});
    return out;
  }
  // Has to return before the next line, which reads p.slot.
  if (p.kind == Position::Kind::Meter) return out;
  const auto& kind = p.slot->kind;
  if (const auto* d = std::get_if<types::Ducker>(&kind)) out.push_back({"Amount", static_cast<float>(d->amount), 0, 1});
  if (const auto* m = std::get_if<types::Motion>(&kind)) out.push_back({"Amount", static_cast<float>(m->amount), 0, 1});
  if (const auto* t = std::get_if<types::Tracktion>(&kind)) {
    const auto rows = t->fx.params();
    // Stops at the shorter of the two lists, so a slot that stores fewer values than its effect
    // has rows shows only the stored ones.
    for (std::size_t i = 0; i < rows.size() && i < t->params.size(); ++i)
      out.push_back({std::string(rows[i].name), t->params[i], rows[i].min, rows[i].max});
  }
  return out;
}

Value row_of(const View& v, std::size_t index) {
  return Value(Object{{"automated", Value(false)},
                      {"currentValue", Value(v.value)},
                      {"index", Value(index)},
                      {"name", Value(v.name)},
                      {"rangeMax", Value(v.max)},
                      {"rangeMin", Value(v.min)}});
}

Value rows_of(const std::vector<View>& views) {
  Array rows;
  for (std::size_t i = 0; i < views.size(); ++i) rows.push_back(row_of(views[i], i));
  return Value(std::move(rows));
}

// Only the upper bound is tested, so the index must already be non-negative. An index past the end
// is answered as a normal result with an error field, not as an RpcError.
Value one_of(const std::vector<View>& views, std::int64_t index) {
  if (index >= static_cast<std::int64_t>(views.size()))
    return Value(Object{{"error", Value("Parameter index out of range")}});
  const View& v = views[static_cast<std::size_t>(index)];
  return Value(Object{{"currentValue", Value(v.value)},
                      {"name", Value(v.name)},
                      {"rangeMax", Value(v.max)},
                      {"rangeMin", Value(v.min)}});
}

/// The external slot a request names, when it names one.
std::optional<Position> external_at(const Session& s, const Ids& i) {
  // Incomplete ids give no slot instead of an error. The callers then go on to required_ids, which
  // words the refusal.
  if (i.owner.empty() || i.plugin < 0 || i.param < 0) return std::nullopt;
  auto pos = row_at(s, i.owner, i.plugin);
  if (!pos || pos->slot_type() != "external") return std::nullopt;
  return pos;
}

RpcError set_failed() { return internal("Failed to set parameter"); }

// A refusal by the model is flattened into the general "Failed to set parameter"; other errors
// reach the client unchanged.
Result submit_set(Session& s, Cx& cx, request::Context& rq, std::string_view command, Value params) {
  auto r = facade::run(s, cx, rq, command, params);
  if (!r) return model_refusal(r.error()) ? std::unexpected(set_failed()) : std::unexpected(r.error());
  return facade::success(true);
}

}  // namespace

// Infinite and NaN inputs, and magnitudes from 1e9 up, skip the rounding and come back as they
// are.
double exact(double x) {
  if (!std::isfinite(x) || std::fabs(x) >= 1e9) return x;
  return builtins::round6(x);
}

// The curve is e^((dB - 6) / 20): 6 dB gives 1, 0 dB about 0.741 and -60 dB about 0.037.
float fader_of(double db) {
  // Written as a negated comparison so that NaN also gives 0. The -100 that db_of returns for a
  // closed fader lands here too, and so reads back as 0.
  if (!(db > -99.99999618530273)) return 0.0f;
  return std::exp((static_cast<float>(db) - 6.0f) * 0.05f);
}

// The inverse of fader_of, 20 * ln(fader) + 6: a fader of 1 gives 6 dB and 0.5 about -7.86 dB.
// Zero, negative and NaN faders give -100, where the logarithm would have no finite value.
double db_of(float fader) {
  if (!(fader > 0)) return -100.0;
  return static_cast<double>(20.0f * std::log(fader) + 6.0f);
}

Result list_parameters(Session& s, PluginDesk& d, Cx& cx, Call& c) {
  const Value& params = c.params;
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  // External slots leave for the host before the required-id check; built-in positions and
  // incomplete requests continue below.
  if (auto external = external_at(s, *i)) return ext_params::list(s, d, cx, c, external->slot->id, external->owner);
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  const auto pos = row_at(s, i->owner, i->plugin);
  // An empty position lists no parameters, where get_parameter answers an error field and
  // set_parameter fails.
  if (!pos) return Value::array();
  return rows_of(views_of(*pos));
}

Result get_parameter(Session& s, PluginDesk& d, Cx& cx, Call& c) {
  const Value& params = c.params;
  auto i = ids(params, true);
  if (!i) return std::unexpected(i.error());
  // A mistyped value keeps the request off the host's road.
  if (p_f64(params, "value", 0))
    if (auto external = external_at(s, *i))
      return ext_params::get(s, d, cx, c, external->slot->id, external->owner, static_cast<std::uint64_t>(i->param));
  if (auto bad = required_ids(*i, true)) return std::unexpected(std::move(*bad));
  const auto pos = row_at(s, i->owner, i->plugin);
  if (!pos) return Value(Object{{"error", Value("Plugin not found")}});
  return one_of(views_of(*pos), i->param);
}

Result set_parameter(Session& s, PluginDesk& d, Cx& cx, Call& c) {
  const Value& params = c.params;
  request::Context& rq = c.rq;
  auto i = ids(params, true);
  if (!i) return std::unexpected(i.error());
  auto value = p_f64(params, "value", 0);
  if (!value) return std::unexpected(value.error());
  // The host path receives the number as sent, without the clamping below. external_at has turned
  // away a negative param, so the cast to unsigned keeps its value.
  if (auto external = external_at(s, *i))
    return ext_params::set(s, d, cx, c, external->slot->id, external->owner, static_cast<std::uint64_t>(i->param),
                           *value);
  if (auto bad = required_ids(*i, true)) return std::unexpected(std::move(*bad));
  const auto pos = row_at(s, i->owner, i->plugin);
  if (!pos) return std::unexpected(set_failed());
  const auto views = views_of(*pos);
  if (i->param >= static_cast<std::int64_t>(views.size())) return std::unexpected(set_failed());
  const View& view = views[static_cast<std::size_t>(i->param)];
  // Only a value with no number in 32 bits is refused; any other is clamped.
  const float narrowed = static_cast<float>(*value);
  // 1e39 becomes infinite as a float and is refused here, while 5 on a 0 to 1 range goes on and is
  // clamped to 1.
  if (!std::isfinite(narrowed)) return std::unexpected(set_failed());
  const float v = std::clamp(narrowed, view.min, view.max);
  // Compared as floats, the form in which the view was reported. Sending back the current value
  // therefore succeeds without submitting a command.
  if (v == view.value) return facade::success(true);
  if (pos->kind == Position::Kind::Volume && i->param == 0) {
    // The level is held to -60 to 6 dB after conversion. A fader of 0 becomes -100 dB, is stored
    // as -60 and then reads back as about 0.037.
    const double db = exact(std::clamp(db_of(v), -60.0, 6.0));
    // The second comparison is needed because clamping and rounding can lead back to the stored
    // level: a fader of 0 on a strip already at -60 dB changes nothing.
    if (fader_of(db) == view.value) return facade::success(true);
    return submit_set(s, cx, rq, "mix.setLevel",
                      Value(Object{{"levelDb", Value(db)}, {"strip", Value(pos->owner.str())}}));
  }
  if (pos->kind == Position::Kind::Volume) {
    // Pan 0 on a position that is not a track has already succeeded as unchanged, so this refuses
    // only a real move.
    if (!pos->track) return std::unexpected(set_failed());
    // Snapping comes before the comparison, so a small move that snaps back to the current pan
    // submits nothing.
    const double pan = exact(qor_model::create::snap_pan(v));
    if (static_cast<float>(pan) == view.value) return facade::success(true);
    return submit_set(s, cx, rq, "mix.setPan", Value(Object{{"pan", Value(pan)}, {"strip", Value(pos->owner.str())}}));
  }
  const Value slot_id(pos->slot->id.str());
  if (const auto* t = std::get_if<types::Tracktion>(&pos->slot->kind)) {
    // The command carries the whole list with one value replaced. The index fits because views_of
    // never lists more rows than there are stored values.
    std::vector<float> values = t->params;
    values[static_cast<std::size_t>(i->param)] = v;
    return submit_set(s, cx, rq, "slot.setParams",
                      Value(Object{{"params", Value(Object{{"values", types::fx_values(values)}})},
                                   {"slotId", slot_id}}));
  }
  // Ducker and Motion are the kinds left here, each with the single view "Amount"; a slot without
  // views was refused by the range check.
  const double amount = exact(static_cast<double>(v));
  if (static_cast<float>(amount) == view.value) return facade::success(true);
  return submit_set(s, cx, rq, "slot.setParams",
                    Value(Object{{"params", Value(Object{{"amount", Value(amount)}})}, {"slotId", slot_id}}));
}

}  // namespace qor_engine_core::slots
