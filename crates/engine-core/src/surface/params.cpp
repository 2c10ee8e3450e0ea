// The facade's document access and the run of one command (the readers and
// lookups it shares with the other method families are in the base library).
#include <fmt/core.h>

#include "qor_engine_core/service.hpp"
#include "qor_model/intent/create.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::facade {

// An error, not null, when no project is open, so a handler can hand it straight on as its answer;
// doc_of gives null for the same case.
Or<ProjectPtr> model(const Engine& e) {
  if (!e.proj) return std::unexpected(control::no_project());
  return e.proj->document.project;
}

ProjectPtr doc_of(const Engine& e) { return e.proj ? e.proj->document.project : nullptr; }

Uuid mint() { return control::mint(); }

namespace {

namespace cmd = qor_model::command;

// The id goes under the caller's key, so one builder serves tracks and scenes: a track at -6 dB
// gives trackId, property "volume" and value -6.
Value state_event(std::string_view id_key, const Uuid& id, std::string_view property, Value value) {
  return Value(Object{{std::string(id_key), Value(id.str())}, {"property", Value(property)}, {"value", std::move(value)}});
}

// Publishes the event that matches one command; a command without a branch here publishes nothing.
// Strips are looked up in p to tell a track from a scene, and an id that is neither gives no
// event.
void publish_one(Cx& cx, const Project& p, const Command& c) {
  if (const auto* x = c.as<cmd::MixSetLevel>()) {
    // The strip is a variant; a level set on anything but a Uuid strip ends here without an event.
    const auto* id = std::get_if<Uuid>(&x->strip);
    if (id == nullptr) return;
    if (p.track(*id)) cx.publish("trackStateChanged", state_event("trackId", *id, "volume", Value(x->level_db)));
    else if (p.scene(*id)) cx.publish("sceneStateChanged", state_event("sceneId", *id, "volume", Value(x->level_db)));
  } else if (const auto* pan = c.as<cmd::MixSetPan>()) {
    cx.publish("trackStateChanged", state_event("trackId", pan->strip, "pan", Value(pan->pan)));
  } else if (const auto* m = c.as<cmd::MixSetMute>()) {
    if (p.track(m->strip)) cx.publish("trackStateChanged", state_event("trackId", m->strip, "muted", Value(m->muted)));
    else if (p.scene(m->strip)) cx.publish("sceneStateChanged", state_event("sceneId", m->strip, "muted", Value(m->muted)));
  } else if (const auto* s = c.as<cmd::MixSetSolo>()) {
    if (p.track(s->strip)) cx.publish("trackStateChanged", state_event("trackId", s->strip, "solo", Value(s->soloed)));
  } else if (const auto* t = c.as<cmd::ProjectSetTempo>()) {
    // Tempo and meter share one event and are told apart by "property"; the meter sends its two
    // numbers in place of "value".
    cx.publish("transportStateChanged", Value(Object{{"property", Value("bpm")}, {"value", Value(t->bpm)}}));
  } else if (const auto* mt = c.as<cmd::ProjectSetMeter>()) {
    cx.publish("transportStateChanged", Value(Object{{"property", Value("timeSignature")},
                                                      {"timeSigDenominator", Value(mt->meter.den)},
                                                      {"timeSigNumerator", Value(mt->meter.num)}}));
  } else if (const auto* si = c.as<cmd::SceneInsert>()) {
    // Name and id come from the command itself, so no lookup in p is needed.
    cx.publish("sceneCreated", Value(Object{{"name", Value(si->scene->name)}, {"sceneId", Value(si->scene->id.str())}}));
  } else if (const auto* sr = c.as<cmd::SceneRemove>()) {
    cx.publish("sceneDeleted", Value(Object{{"sceneId", Value(sr->scene_id.str())}}));
  } else if (const auto* b = c.as<cmd::Batch>()) {
    // Members are published in their order, nested batches included, and all are looked up in the
    // same p.
    for (const auto& member : b->intents) publish_one(cx, p, member);
  }
}

}  // namespace

void publish_generic(Cx& cx, const Project& p, const Ran& commands) {
  for (const auto& c : commands) publish_one(cx, p, c);
}

// Does nothing without an open project, and looks strips up in the document as it stands at this
// call.
void publish_if_open(Engine& e, Cx& cx, const Ran& commands) {
  if (e.proj) publish_generic(cx, *e.proj->document.project, commands);
}

}  // namespace qor_engine_core::facade
