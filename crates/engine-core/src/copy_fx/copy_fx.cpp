/*
 * Answers a request to copy effects between two tracks by reading the open document, without
 * changing it. Both ids are read first, then the project, the destination and the same-track case
 * are checked, and the first failure ends the request with its error. A request that passes walks
 * the source chain in order, and skipped_type sorts each slot into the skipped or the missing
 * list. Both lists end up in one success reply whose copied list is empty.
 */
#include "copy_fx/copy_fx.hpp"

#include <fmt/core.h>

namespace qor_engine_core::copy_fx {

namespace {

using control::RpcError;
using control::Value;
using qor_json::Array;
using qor_json::Object;
using qor_model::uuid::Uuid;
namespace types = qor_model::types;

/// A track id parameter: absent, null or empty is required, another type
/// must be a string; text that is no id is kept as no id.
struct IdParam {
  std::string text;
  std::optional<Uuid> id;
};

std::expected<IdParam, RpcError> id_param(const Value& params, std::string_view key) {
  const Value* v = params.is_object() ? params.find(key) : nullptr;
  if (v == nullptr || v->is_null() || (v->is_string() && v->as_string().empty()))
    return std::unexpected(RpcError::invalid_params(fmt::format("{} is required", key)));
  if (!v->is_string()) return std::unexpected(RpcError::invalid_params(fmt::format("{} must be a string", key)));
  IdParam p{std::string(v->as_string()), Uuid::parse(v->as_string())};
  return p;
}

RpcError not_found(std::string_view text) {
  return RpcError::typed("TRACK_NOT_FOUND", fmt::format("Track not found: {}", text),
                         Value(Object{{"trackId", Value(text)}}));
}

/// The destination must be a live track.
std::expected<void, RpcError> check_dest(const types::Project& p, const IdParam& dest) {
  // Dereferences the id unchecked, so the caller must have rejected a destination whose text did
  // not parse.
  const auto t = p.track(*dest.id);
  if (!t) return std::unexpected(not_found(dest.text));
  if (t->dormant || t->meta.contains("app.freeze"))
    return std::unexpected(RpcError::typed(
        "TRACK_FROZEN", fmt::format("Track {} is frozen: effects copied onto it would play over its stem", dest.text),
        Value(Object{{"trackId", Value(dest.text)}})));
  return {};
}

Value empty(Array missing, Array skipped) {
  return Value(Object{{"copied", Value::array()},
                      {"missing", Value(std::move(missing))},
                      {"skipped", Value(std::move(skipped))},
                      {"success", Value(true)}});
}

}  // namespace

std::optional<std::string_view> skipped_type(const types::Slot& s, std::size_t position) {
  // Relies on the order of the alternatives in the slot's kind: reordering them changes the
  // reported types. Index 4 and above fall through to the last return.
  switch (s.kind.index()) {
    case 0: return std::nullopt;
    // The same kind gets two names: at position 0 it is "instrument", at position 2 it is
    // "sampler".
    case 1: return position == 0 ? "instrument" : "sampler";
    case 2: return "ducker";
    case 3: return "motion";
    default: break;
  }
  return "tracktion";
}

control::Result request(control::Engine& e, control::Cx&, control::Call& c) {
  auto dest = id_param(c.params, "trackId");
  if (!dest) return std::unexpected(dest.error());
  auto source = id_param(c.params, "sourceTrackId");
  if (!source) return std::unexpected(source.error());
  if (!e.proj) return std::unexpected(control::no_project());
  const auto& p = *e.proj->document.project;
  if (!dest->id) return std::unexpected(not_found(dest->text));
  if (auto ok = check_dest(p, *dest); !ok) return std::unexpected(ok.error());
  if (source->text == dest->text)
    return std::unexpected(RpcError::typed("SAME_TRACK", "A track's effects cannot be copied onto the track itself",
                                           Value(Object{{"trackId", Value(dest->text)}})));
  const auto from = source->id ? p.track(*source->id) : nullptr;
  // An unknown source track is no error: the reply is a success with three empty lists.
  if (!from) return empty({}, {});
  // The machine's scan record is not read in this engine: no hosted plugin is
  // known, so each one is reported missing under its identifier.
  Array missing, skipped;
  for (std::size_t i = 0; i < from->chain.size(); ++i) {
    const auto& s = *from->chain[i];
    if (auto type = skipped_type(s, i)) {
      skipped.push_back(Value(Object{{"sourceSlotId", Value(s.id.str())}, {"type", Value(*type)}}));
    } else {
      // Reached only when skipped_type gives none, which is variant index 0. If External moved to
      // another index, std::get would throw here.
      missing.push_back(Value(std::get<types::External>(s.kind).identifier));
    }
  }
  return empty(std::move(missing), std::move(skipped));
}

}  // namespace qor_engine_core::copy_fx
