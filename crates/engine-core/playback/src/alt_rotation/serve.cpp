// The two alternate-group requests, in the order of their refusals.
#include "qor_engine_core/playback/rotation_requests.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/params.hpp"

namespace qor_engine_core::alt_rotation {

namespace {

using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

RpcError no_scene(std::string message) { return RpcError::typed("SCENE_NOT_FOUND", std::move(message)); }

// Both requests refuse a missing scene, then a missing player, before either reads or pins.
control::Result request(const control::Session& s, playback::PlayDesk& d, control::Call& c, bool pin_request) {
  if (!s.proj) return std::unexpected(control::no_project());
  const auto& p = *s.proj->document.project;
  // An empty sceneId stands for deck A's active scene. One that names no scene is refused and
  // doesn't fall back to the active scene.
  auto text = facade::p_str(c.params, "sceneId", "");
  if (!text) return std::unexpected(text.error());
  const auto& active = s.proj->session.decks[0].active_scene;
  qor_model::types::ScenePtr scene;
  if (!text->empty()) {
    if (const auto id = facade::scene_of(p, *text)) scene = p.scene(*id);
    if (!scene) return std::unexpected(no_scene(fmt::format("No scene '{}'", *text)));
  } else {
    if (active) scene = p.scene(*active);
    if (!scene) return std::unexpected(no_scene("No scene is active on deck A"));
  }
  if (!d.owner) return std::unexpected(facade::internal("playback is not running"));
  play::Play& owner = *d.owner;

  if (!pin_request) {
    std::optional<std::string_view> hold;
    // A hold is reported only for the scene active on deck A; a held rotor without a solo hold is
    // put down to the loop range.
    if (active == scene->id && owner.rotor_held(scene->id))
      hold = qor_compile::alt::solo_holds(*scene) ? "solo" : "loopRange";
    // getState ends here, so groupId and pinned are neither read nor checked for it.
    return owner.rotation().state(*scene, hold);
  }

  auto group = facade::required(c.params, "groupId");
  if (!group) return std::unexpected(group.error());
  // A missing value and one that isn't a boolean get the same refusal; leaving it out never counts
  // as unpinning.
  const Value* pinned = facade::param(c.params, "pinned");
  if (pinned == nullptr || !pinned->get_bool())
    return std::unexpected(RpcError::typed("INVALID_PARAMS", "pinned is required (a boolean)"));
  const bool pin = *pinned->get_bool();
  // The check covers all pools of the scene, including those with a single eligible unit. Such a
  // group can be pinned although plan gives it no rotor; the pin is applied once it has two.
  const auto pools = qor_compile::alt::pools(*scene);
  if (std::none_of(pools.begin(), pools.end(), [&](const auto& pool) { return pool.name == *group; }))
    return std::unexpected(
        RpcError::typed("ALT_GROUP_NOT_FOUND", fmt::format("No alt group '{}' in scene {}", *group, scene->id.str())));
  // The answer echoes the request and says success even if the group already was in that state.
  owner.alt_set_pinned(scene->id, *group, pin);
  return Value(Object{{"success", Value(true)},
                      {"sceneId", Value(scene->id.str())},
                      {"groupId", Value(*group)},
                      {"pinned", Value(pin)}});
}

}  // namespace

control::Result get_state(control::Session& s, playback::PlayDesk& d, control::Cx&, control::Call& c) {
  return request(s, d, c, false);
}
control::Result set_pinned(control::Session& s, playback::PlayDesk& d, control::Cx&, control::Call& c) {
  return request(s, d, c, true);
}

}  // namespace qor_engine_core::alt_rotation
