// The "register" object of a scene render and the check that the render
// renders the registered layer alone. Ids are re-written in their one text
// form so that two spellings of one id can never make two media keys.
#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "qor_engine_core/render/media.hpp"
#include "qor_json/write.hpp"

namespace qor_engine_core::media {

using qor_json::Value;
using qor_wire::codes::RpcError;
namespace types = qor_model::types;

namespace {

// Counted in bytes. The refusal texts below spell out 256 themselves, so they must change along
// with this number.
constexpr std::size_t kRegMaxText = 256;
constexpr std::string_view kRegStems = "stems/";

// Writes caller text as a JSON string, so quotes and control characters in it arrive escaped in
// the message.
std::string reg_quoted(std::string_view text) { return qor_json::compact(Value(text)); }

std::unexpected<RpcError> reg_refuse(std::string text) { return std::unexpected(RpcError::invalid_params(text)); }

// A missing member and one of another type both give null, so they get the same refusal.
const Value* reg_string_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? m : nullptr;
}

}  // namespace

// The order of the checks decides which error a caller sees: unknown fields, kind, presence of
// both ids, their uuid form, recipe, then key. Nothing is returned until all have passed.
std::expected<Register, RpcError> parse_register(const Value& v) {
  if (!v.is_object()) return reg_refuse("register must be an object");
  constexpr std::array<std::string_view, 5> known = {"key", "kind", "recipe", "sceneId", "trackId"};
  for (const auto& m : v.as_object())  // members come in key order
    if (std::find(known.begin(), known.end(), m.key) == known.end())
      return reg_refuse(fmt::format("register: unknown field {}", reg_quoted(m.key)));
  // The returned view points into v, so it is copied into strings when the MediaKey is built.
  const auto required = [&](std::string_view key) -> std::expected<std::string_view, RpcError> {
    const Value* m = reg_string_member(v, key);
    if (!m) return reg_refuse(fmt::format("register.{} (a string) is required", key));
    return m->as_string();
  };
  auto kind = required("kind");
  if (!kind) return std::unexpected(kind.error());
  // Must come before the general kind test, which would otherwise answer with its own message.
  if (*kind == "treatment") return reg_refuse("register.kind \"treatment\" is not registered in formatVersion 12 (G3)");
  if (*kind != "stem" && *kind != "edge")
    return reg_refuse(fmt::format("register.kind {} is not stem or edge", reg_quoted(*kind)));
  auto scene = required("sceneId");
  if (!scene) return std::unexpected(scene.error());
  auto track = required("trackId");
  if (!track) return std::unexpected(track.error());
  Register out;
  out.edge = *kind == "edge";
  const auto scene_id = qor_model::uuid::Uuid::parse(*scene);
  if (!scene_id) return reg_refuse("register.sceneId must be a scene's uuid");
  const auto track_id = qor_model::uuid::Uuid::parse(*track);
  if (!track_id) return reg_refuse("register.trackId must be a track's uuid");
  auto recipe = required("recipe");
  if (!recipe) return std::unexpected(recipe.error());
  if (recipe->empty() || recipe->size() > kRegMaxText) return reg_refuse("register.recipe must be 1-256 bytes");
  if (recipe->starts_with(kRegStems)) return reg_refuse("register.recipe must not start with \"stems/\"");
  std::string key;
  if (out.edge) {
    // The prefix is tested before the length, so an overlong key that starts with "stems/" gets
    // the prefix message. A key that is missing or not a string reaches the refusal below it.
    const Value* k = reg_string_member(v, "key");
    if (k && k->as_string().starts_with(kRegStems)) return reg_refuse("register.key must not start with \"stems/\"");
    if (!k || k->as_string().empty() || k->as_string().size() > kRegMaxText)
      return reg_refuse("register.key (the edge key, 1-256 bytes) is required for an edge");
    key = std::string(k->as_string());
  } else if (v.find("key") != nullptr) {
    // Presence alone is refused: a stem sent with a null key fails too.
    return reg_refuse("register.key is absent for a stem");
  }
  out.scene = *scene_id;
  out.track = *track_id;
  // The ids are written from the parsed uuids, which is the text that basis_now compares track ids
  // with.
  out.key = qor_model::media::MediaKey{std::string(*kind), scene_id->str(), track_id->str(), std::string(*recipe),
                                       std::move(key)};
  return out;
}

// On success the caller gets the scene's own track pointer, not a copy.
std::expected<types::TrackPtr, RpcError> check_target(const Register& reg, const types::Scene& scene,
                                                      const render::RenderOptions& options) {
  if (scene.id != reg.scene)
    return reg_refuse(fmt::format("register.sceneId {} is not the rendered scene {}", reg.scene.str(), scene.id.str()));
  const auto it =
      std::find_if(scene.tracks.begin(), scene.tracks.end(), [&](const auto& t) { return t->id == reg.track; });
  if (it == scene.tracks.end())
    return reg_refuse(fmt::format("register.trackId {} is not a track of the scene", reg.track.str()));
  // Compared as text with the str() form, so another spelling of the same uuid is refused here.
  // The same id listed twice is refused as well, as the size is then 2.
  if (options.track_ids.size() != 1 || options.track_ids.front() != reg.track.str())
    return reg_refuse("a registered render renders its one layer: options.trackIds must be exactly [register.trackId]");
  return *it;
}

}  // namespace qor_engine_core::media
