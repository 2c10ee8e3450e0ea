// Shared checks and JSON helpers of the op handlers.
#pragma once

#include <cmath>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qor_contract/js.hpp"
#include "qor_contract/ops.hpp"

namespace qor_contract::ops {

using Obj = js::Object;
using Opt = std::optional<J>;
using Pair = std::pair<std::string_view, Opt>;
using Pairs = std::vector<Pair>;

inline constexpr std::string_view kProtoPhrase = "is an Object.prototype member name";
inline constexpr double kMaxBars = 4096;
inline constexpr double kMaxBeats = 65536;

inline std::unexpected<Fail> drop(DropReason r, std::optional<J> detail = std::nullopt) {
  return std::unexpected(Fail::drop(r, std::move(detail)));
}
inline std::unexpected<Fail> invalid(std::string detail) { return std::unexpected(Fail::invalid(std::move(detail))); }
inline std::unexpected<Fail> fatal(std::string text) { return std::unexpected(Fail::fatal(std::move(text))); }
inline std::unexpected<Fail> not_object(std::string_view key) {
  return fatal(fmt::format("TypeError: {} is not an object", key));
}

#define QOR_TRY(var, expr)                                  \
  auto var##_r = (expr);                                    \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

#define QOR_CHECK(expr)                                    \
  do {                                                     \
    auto qor_check_r = (expr);                             \
    if (!qor_check_r) return std::unexpected(std::move(qor_check_r.error())); \
  } while (0)

// ---- Kinds and numbers ----

inline bool is_num(const J* v) noexcept { return v && v->is_number(); }
inline bool is_str(const J* v) noexcept { return v && v->is_string(); }
inline bool is_obj(const J* v) noexcept { return v && v->is_object(); }
inline bool is_arr(const J* v) noexcept { return v && v->is_array(); }
inline bool is_nullish(const J* v) noexcept { return !v || v->is_null(); }
inline bool finite_num(const J* v) noexcept { return is_num(v) && std::isfinite(v->as_number()); }
inline bool whole(double x) noexcept { return std::isfinite(x) && std::trunc(x) == x; }
inline bool whole_num(const J* v) noexcept { return is_num(v) && whole(v->as_number()); }
inline bool whole_in(const J* v, double lo, double hi) noexcept {
  return whole_num(v) && v->as_number() >= lo && v->as_number() <= hi;
}
inline double num_or_nan(const J* v) noexcept { return is_num(v) ? v->as_number() : std::nan(""); }
/// x + 0: negative zero becomes zero.
inline double plus0(double x) noexcept { return x + 0.0; }
inline double clamp_db(double x) noexcept { return x < -24 ? -24 : (x > 24 ? 24 : x); }

inline std::string nstr(double x) { return js::num_str(x); }
inline std::string json_text(const J* v) { return v ? js::stringify(*v) : std::string("undefined"); }

// ---- Builders ----

inline J s(std::string_view t) { return J::str(t); }
inline Opt opt(const J* v) { return v ? Opt(*v) : std::nullopt; }
inline Opt opt_str(const std::optional<std::string>& t) { return t ? Opt(J(*t)) : std::nullopt; }
inline J null_or(const Opt& v) { return v ? *v : J(); }
inline J null_or(const J* v) { return v ? *v : J(); }

/// Sets a present value (existing key keeps its place) or removes the key.
inline void set(Obj& o, std::string_view k, const Opt& v) {
  if (v)
    o.insert(std::string(k), *v);
  else
    o.remove(k);
}

/// A new object of the present pairs, in order.
J lit(std::initializer_list<Pair> pairs);
J lit_v(const Pairs& pairs);

/// The entries of an object (empty for every other value).
inline Obj spread(const J* v) { return is_obj(v) ? v->as_object() : Obj(); }
Obj spread_with(const J* base, std::initializer_list<Pair> pairs);

/// Appends every entry of `other` in its property order.
void extend(Obj& into, const Obj& other);
/// The entries whose keys are neither known nor "__proto__".
Obj extras_of(const Obj& o, std::span<const std::string_view> known);
inline Obj extras_of(const Obj& o, std::initializer_list<std::string_view> known) {
  return extras_of(o, std::span<const std::string_view>(known.begin(), known.size()));
}
/// The pairs sorted by key in UTF-16 order (stable) as an object.
J sorted_record(std::vector<std::pair<std::string, J>> pairs);
/// A copy in sorted key order with the key set at its sorted place or removed.
Obj with_entry(const Obj& o, std::string_view key, const Opt& v);
/// Truthy values copied, everything else null.
inline J copy_or_null(const J* v) { return js::truthy(v) ? *v : J(); }
/// Object.keys(v).length > 0 for the values JSON can hold.
bool has_own_keys(const J& v);
/// A string itself, any other value by String().
std::string text_of(const J* v);

// ---- Shared checks ----

R<Obj> require_doc(const J* doc);
R<std::string> norm_id(const J* v, std::string_view field);
R<std::optional<std::string>> norm_text(const J* v, std::string_view field);
R<std::string> name_of(const J& op);
/// A truthy entry of a collection of the document, or none.
R<std::optional<J>> lookup(const Obj& doc, std::string_view coll, std::string_view key);
R<Obj> rec(const Obj& o, std::string_view key);
R<Obj> put_record(const Obj& doc, std::string_view coll, const J& record);
/// The document with a collection object set under its key.
inline J with_member(const Obj& doc, std::string_view key, Obj value) {
  Obj d = doc;
  d.insert(std::string(key), J(std::move(value)));
  return J(std::move(d));
}

// ---- Cross-module helpers ----

R<J> instance_with(const J* base, std::initializer_list<Pair> pairs);
R<J> get_variant(const Obj& doc, const J* variant_id);
J variant_with(const J* base, std::initializer_list<Pair> pairs);
R<J> variant_init_of(const J& variant);
R<std::string> norm_order_key(const J* v);
R<std::optional<J>> norm_alt_picks(const J* v);
R<double> norm_length(const J* v);
R<std::string> norm_new_layers(const J* v);
R<bool> is_referenced(const Obj& doc, const J* variant_id);
struct Collected {
  Obj doc;
  std::optional<J> variant;
};
R<Collected> collect(const Obj& doc, const J* variant_id);

// Lanes.
R<std::optional<J>> lane_with(const J* base, std::initializer_list<Pair> pairs);
R<J> put_lane(const Obj& doc, const J& variant, std::string_view track, const Opt& lane);
J lane_op(std::string_view name, const J* variant_id, std::string_view track, std::initializer_list<Pair> pairs);
R<J> norm_play(const J* v, double length_bars);
bool same_play(const J* a, const J& b);
J clone_play(const J& v);
R<std::optional<J>> norm_sub_bar(const J* v, double length_bars);
std::optional<J> fit_sub_bar(const J* s, const J* play);
R<double> norm_whole_bar(const J* v);
bool known_curve(const J* v);
bool clip_has_settings(const J& entry);
bool clip_less(const J& a, const J& b);
inline constexpr std::string_view kKnownCurves = "equalPower, linear, exponential, sCurve";
/// The variant's lengthBars, NaN when it is not a number.
inline double length_of(const J& variant) { return num_or_nan(variant.get("lengthBars")); }

// Lane field normalisers the lane ops share.
R<Opt> lane_field_fade(const J* v, std::string_view field);
R<Opt> lane_field_gain(const J* v);
R<Opt> lane_field_envelope(const J* v);
R<Opt> lane_field_splits(const J* v);
R<Opt> lane_field_phase(const J* v);
R<Opt> lane_field_phase_offset(const J* v);
R<Opt> lane_field_phase_segments(const J* v);
/// The fade-curve rule of the ops: one of the three named curves, or none.
R<Opt> lane_field_curve(const J* v, std::string_view field);

// Treatments: the list rules of a rebuilt lane (count, ids, overlaps), then
// the sorted list.
R<js::Array> treatment_list_rules(const js::Array& list);

// Handlers by Part.
R<Outcome> op_create_arrangement(const J* doc, const J& op, const Env* env);
R<Outcome> op_rename_arrangement(const J* doc, const J& op);
R<Outcome> op_delete_arrangement(const J* doc, const J& op);
R<Outcome> op_instance(std::string_view name, const J* doc, const J& op, const Env* env);
R<Outcome> op_variant(std::string_view name, const J* doc, const J& op);
R<Outcome> op_set_variant_length(const J* doc, const J& op);
R<Outcome> op_lane(std::string_view name, const J* doc, const J& op, const Env* env);
R<Outcome> op_clip(std::string_view name, const J* doc, const J& op, const Env* env);
R<Outcome> op_treatment(std::string_view name, const J* doc, const J& op, const Env* env);
R<Outcome> op_document_part(std::string_view name, const J* doc, const J& op, const Env* env);

}  // namespace qor_contract::ops
