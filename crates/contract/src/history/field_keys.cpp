/*
 * Maps an edit op to the keys of the document fields it writes. Keys are paths joined by colons,
 * from broad to narrow, so a key such as "var:v1" stands for everything below it. The history code
 * compares these keys to decide which undo steps to hold back and which redo rows to end. An op it
 * does not know yields an empty list, while a null op or a missing nested object yields an error
 * text.
 */
#include "qor_contract/field_keys.hpp"

#include <fmt/format.h>

namespace qor_contract::field_keys {

namespace {

using js::J;

std::string str_of(const J& op, std::string_view key) { return js::js_str(op.get(key)); }

// String(x.id) where reading it throws for a missing or null x.
std::expected<std::string, std::string> id_of_member(const J& op, std::string_view key) {
  const J* m = op.get(key);
  // The text names what was found in place of the object. A member that is present but lacks an id
  // is no error; its id is turned into text as it is.
  if (!m || m->is_null()) return std::unexpected(fmt::format("Cannot read properties of {} (reading 'id')", js::js_str(m)));
  return js::js_str(m->get("id"));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> op_field_keys(const J& op) {
  using V = std::vector<std::string>;
  if (op.is_null()) return std::unexpected(std::string("Cannot read properties of null (reading 'op')"));
  const J* name_v = op.get("op");
  // An op without a text name claims no fields, so it cannot collide with another op.
  if (!name_v || !name_v->is_string()) return V{};
  const std::string& n = name_v->as_string();
  // Read before the kind is known; an op that lacks one of these members simply has no branch that
  // needs it, or gets the text js_str gives for a missing value.
  const std::string v = str_of(op, "variantId"), i = str_of(op, "instanceId"), t = str_of(op, "trackId"),
                    sc = str_of(op, "sceneId");
  const std::string lane = fmt::format("var:{}:layer:{}", v, t);
  // KeySet::hits_any treats "*" as touching every field, so creating or deleting collides with any
  // op that has keys.
  if (n == "create_arrangement" || n == "delete_arrangement") return V{"*"};
  if (n == "rename_arrangement") return V{"arr:name"};
  if (n == "set_pickup_bars") return V{"arr:pickup"};
  if (n == "set_scene_order") return V{"layout:scenes"};
  if (n == "set_track_order") return V{"layout:tracks:" + sc};
  if (n == "set_scene_gain") return V{fmt::format("scene:{}:gain", sc)};
  if (n == "set_track_mute") return V{fmt::format("track:{}:mute", t)};
  if (n == "set_track_solo") return V{fmt::format("track:{}:solo", t)};
  if (n == "insert_instance") {
    // The bare instance key also covers its order, label, colour and other sub-keys. A supplied
    // new variant is claimed as well.
    V keys{"inst:" + i};
    const J* nv = op.get("newVariant");
    if (js::truthy(nv)) keys.push_back("var:" + js::js_str(nv->get("variantId")));
    return keys;
  }
  if (n == "move_instance") return V{fmt::format("inst:{}:order", i)};
  if (n == "delete_instance") return V{"inst:" + i};
  if (n == "duplicate_instance") {
    V keys{"inst:" + str_of(op, "newInstanceId")};
    if (js::truthy(op.get("newVariantId"))) keys.push_back("var:" + str_of(op, "newVariantId"));
    return keys;
  }
  if (n == "make_unique") return V{fmt::format("inst:{}:variant", i), "var:" + str_of(op, "newVariantId")};
  if (n == "set_instance_variant") return V{fmt::format("inst:{}:variant", i)};
  if (n == "set_instance_label") return V{fmt::format("inst:{}:label", i)};
  if (n == "set_instance_color") return V{fmt::format("inst:{}:color", i)};
  if (n == "set_instance_alt_pick") return V{fmt::format("inst:{}:alt:{}", i, str_of(op, "groupId"))};
  if (n == "set_variant_length") return V{fmt::format("var:{}:length", v)};
  if (n == "set_variant_new_layers") return V{fmt::format("var:{}:newLayers", v)};
  if (n == "save_variant_to_library") {
    V keys{fmt::format("var:{}:library", v)};
    // Presence is what counts here, not truth: an empty name still claims the name field, unlike
    // the truthy tests used for new variants.
    if (op.get("name")) keys.push_back(fmt::format("var:{}:name", v));
    return keys;
  }
  if (n == "remove_variant_from_library") return V{fmt::format("var:{}:library", v)};
  if (n == "rename_variant") return V{fmt::format("var:{}:name", v)};
  if (n == "put_variant") {
    auto id = id_of_member(op, "variant");
    if (!id) return std::unexpected(id.error());
    return V{"var:" + *id};
  }
  if (n == "delete_variant") return V{"var:" + v};
  // Replacing or clearing a layer claims the whole layer, so it collides with edits to its gain,
  // fade, clips or treatments.
  if (n == "put_layer" || n == "clear_layer") return V{lane};
  if (n == "set_layer_play") return V{lane + ":play"};
  if (n == "set_layer_fade") return V{lane + ":fade"};
  if (n == "set_layer_gain") return V{lane + ":gain"};
  if (n == "set_layer_gain_envelope") return V{lane + ":envelope"};
  if (n == "set_layer_splits") return V{lane + ":splits"};
  // Sits below ":play", so it collides with set_layer_play on the same layer but not with a fade
  // or gain change.
  if (n == "set_layer_sub_bar") return V{lane + ":play:sub"};
  if (n == "set_layer_phase") return V{lane + ":phase"};
  if (n == "set_clip_fade" || n == "set_clip_gain")
    return V{fmt::format("{}:clip:{}:{}:{}", lane, str_of(op, "bar"), str_of(op, "atBeats"),
                         n == "set_clip_fade" ? "fade" : "gain")};
  if (n == "set_treatment") {
    auto id = id_of_member(op, "treatment");
    if (!id) return std::unexpected(id.error());
    return V{fmt::format("{}:treat:{}", lane, *id)};
  }
  if (n == "clear_treatment") return V{fmt::format("{}:treat:{}", lane, str_of(op, "treatmentId"))};
  return V{};
}

}  // namespace qor_contract::field_keys
