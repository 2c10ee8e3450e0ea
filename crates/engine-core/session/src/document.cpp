// The document every method family reads, the legacy change events of an
// edit and the small rules the families share.
#include "qor_engine_core/session/document.hpp"

#include <fmt/core.h>

#include <cmath>

#include "qor_model/intent/create.hpp"

namespace qor_engine_core::facade {

using qor_json::Object;
using qor_json::Value;
using qor_model::command::Command;
using qor_model::types::Project;
using qor_model::types::ProjectPtr;
using qor_model::uuid::Uuid;
using qor_wire::service::Cx;

// The limit counts bytes, not characters, so 128 two-byte characters already reach 256.
bool plain_name(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and fail
    // the test against 0x20, refusing every non-ASCII name.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      // Only the second byte tells a control character from a printable one: C2 85 is refused,
      // while C2 A9 passes.
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

// Rounds to four decimals, halves away from zero: 0.123456 becomes 1235 / 10000 = 0.1235. Adding
// 0.0 turns a negative zero into plain zero, so -0.00001 does not come out as -0.
double round4(double x) { return std::round(x * 10000.0) / 10000.0 + 0.0; }

void bus_event(Cx& cx, std::string_view panel_bus_id, std::string_view op) {
  cx.publish("panelBusChanged", Value(Object{{"op", Value(op)}, {"panelBusId", Value(panel_bus_id)}}));
}

// A missing panelBusId defaults to the empty string and so gets the same error as an empty one.
// The params are checked before the project, so a bad id is reported even with none open.
Or<Uuid> resolve_bus(const control::Session& e, const Value& params) {
  auto text = p_str(params, "panelBusId", "");
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(internal("panelBusId is required"));
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  if (auto id = bus_id_of(**p, *text)) return *id;
  return std::unexpected(internal(fmt::format("PANEL_BUS_NOT_FOUND: no bus with marker {}", *text)));
}

Or<ProjectPtr> model(const control::Session& e) {
  if (!e.proj) return std::unexpected(control::no_project());
  return e.proj->document.project;
}

// Gives null where model gives an error, so callers must test the result.
ProjectPtr doc_of(const control::Session& e) { return e.proj ? e.proj->document.project : nullptr; }

Uuid mint() { return control::mint(); }

namespace {

namespace cmd = qor_model::command;

Value state_event(std::string_view id_key, const Uuid& id, std::string_view property, Value value) {
  return Value(
      Object{{std::string(id_key), Value(id.str())}, {"property", Value(property)}, {"value", std::move(value)}});
}

// The project serves only to tell whether a strip is a track or a scene; an id found as neither
// publishes no volume, mute or solo event. Commands without a branch here publish nothing.
void publish_one(Cx& cx, const Project& p, const Command& c) {
  if (const auto* x = c.as<cmd::MixSetLevel>()) {
    // The strip of a level command can be something other than an id, and then there is no event.
    const auto* id = std::get_if<Uuid>(&x->strip);
    if (id == nullptr) return;
    if (p.track(*id)) cx.publish("trackStateChanged", state_event("trackId", *id, "volume", Value(x->level_db)));
    else if (p.scene(*id)) cx.publish("sceneStateChanged", state_event("sceneId", *id, "volume", Value(x->level_db)));
  } else if (const auto* pan = c.as<cmd::MixSetPan>()) {
    cx.publish("trackStateChanged", state_event("trackId", pan->strip, "pan", Value(pan->pan)));
  } else if (const auto* m = c.as<cmd::MixSetMute>()) {
    if (p.track(m->strip)) cx.publish("trackStateChanged", state_event("trackId", m->strip, "muted", Value(m->muted)));
    else if (p.scene(m->strip))
      cx.publish("sceneStateChanged", state_event("sceneId", m->strip, "muted", Value(m->muted)));
  } else if (const auto* s = c.as<cmd::MixSetSolo>()) {
    if (p.track(s->strip)) cx.publish("trackStateChanged", state_event("trackId", s->strip, "solo", Value(s->soloed)));
  } else if (const auto* t = c.as<cmd::ProjectSetTempo>()) {
    cx.publish("transportStateChanged", Value(Object{{"property", Value("bpm")}, {"value", Value(t->bpm)}}));
  } else if (const auto* mt = c.as<cmd::ProjectSetMeter>()) {
    cx.publish("transportStateChanged", Value(Object{{"property", Value("timeSignature")},
                                                     {"timeSigDenominator", Value(mt->meter.den)},
                                                     {"timeSigNumerator", Value(mt->meter.num)}}));
  } else if (const auto* si = c.as<cmd::SceneInsert>()) {
    cx.publish("sceneCreated",
               Value(Object{{"name", Value(si->scene->name)}, {"sceneId", Value(si->scene->id.str())}}));
  } else if (const auto* sr = c.as<cmd::SceneRemove>()) {
    cx.publish("sceneDeleted", Value(Object{{"sceneId", Value(sr->scene_id.str())}}));
  } else if (const auto* b = c.as<cmd::Batch>()) {
    // Members publish one by one in batch order, and a batch inside a batch is unfolded the same
    // way.
    for (const auto& member : b->intents) publish_one(cx, p, member);
  }
}

}  // namespace

void publish_generic(Cx& cx, const Project& p, const Ran& commands) {
  for (const auto& c : commands) publish_one(cx, p, c);
}

// Looks strips up in the project as it is at the time of the call, so after a commit a track that
// the edit removed is no longer found. For an undo, ran_of lists the inverse commands, and the
// events then carry the restored values.
void publish_if_open(control::Session& e, Cx& cx, const Ran& commands) {
  if (e.proj) publish_generic(cx, *e.proj->document.project, commands);
}

}  // namespace qor_engine_core::facade
