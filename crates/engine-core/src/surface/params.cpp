// The facade's parameter readers, lookups and the run of one command.
#include <fmt/core.h>

#include <cmath>
#include <limits>

#include "qor_engine_core/service.hpp"
#include "qor_model/intent/create.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::facade {

using qor_model::types::DeckId;
using qor_model::types::ScenePtr;

const Value* param(const Value& params, std::string_view key) {
  return params.is_object() ? params.find(key) : nullptr;
}

std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case qor_json::Type::Null: return "null";
    case qor_json::Type::Boolean: return "boolean";
    case qor_json::Type::Number: return "number";
    case qor_json::Type::String: return "string";
    case qor_json::Type::Array: return "array";
    case qor_json::Type::Object: break;
  }
  return "object";
}

RpcError type_mismatch(std::string_view expected, const Value& found) {
  return RpcError::invalid_params(
      fmt::format("[json.exception.type_error.302] type must be {}, but is {}", expected, type_name(found)));
}

RpcError type_err(const Value& found) { return type_mismatch("array", found); }

RpcError not_object(const Value& found) {
  return RpcError::invalid_params(fmt::format("[json.exception.type_error.306] cannot use value() with {}", type_name(found)));
}

RpcError internal(std::string message) { return RpcError::typed("INTERNAL_ERROR", std::move(message)); }

Or<double> p_f64(const Value& params, std::string_view key, double def) {
  const Value* v = param(params, key);
  if (v == nullptr) return def;
  if (!v->is_number()) return std::unexpected(type_mismatch("number", *v));
  return v->as_number().to_double();
}

Or<std::int64_t> p_i64(const Value& params, std::string_view key, std::int64_t def) {
  const Value* v = param(params, key);
  if (v == nullptr) return def;
  if (!v->is_number()) return std::unexpected(type_mismatch("number", *v));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const auto n = v->as_number();
  switch (n.rep) {
    case qor_json::NumberRep::U64: return n.u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(n.u);
    case qor_json::NumberRep::I64: return n.i;
    case qor_json::NumberRep::F64: break;
  }
  const double d = std::trunc(n.d);
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

Or<std::string> p_str(const Value& params, std::string_view key, std::string_view def) {
  const Value* v = param(params, key);
  if (v == nullptr) return std::string(def);
  if (!v->is_string()) return std::unexpected(type_mismatch("string", *v));
  return std::string(v->as_string());
}

std::optional<RpcError> not_absolute(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  return RpcError::typed("PATH_REFUSED", fmt::format("PATH_REFUSED: {} is not an absolute path", path),
                         Value(qor_json::Object{{"path", Value(path)}}));
}

Or<bool> p_bool(const Value& params, std::string_view key, bool def) {
  const Value* v = param(params, key);
  if (v == nullptr) return def;
  if (!v->is_bool()) return std::unexpected(type_mismatch("boolean", *v));
  return v->as_bool();
}

Or<std::string> required(const Value& params, std::string_view key) {
  auto s = p_str(params, key, "");
  if (!s) return s;
  if (s->empty()) return std::unexpected(internal(fmt::format("{} is required", key)));
  return s;
}

Value success(bool b) { return Value(Object{{"success", Value(b)}}); }

Or<ProjectPtr> model(const Engine& e) {
  if (!e.proj) return std::unexpected(control::no_project());
  return e.proj->document.project;
}

ProjectPtr doc_of(const Engine& e) { return e.proj ? e.proj->document.project : nullptr; }

std::optional<Uuid> scene_of(const Project& p, std::string_view text) {
  if (auto id = Uuid::parse(text); id && p.scene(*id)) return id;
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes)
      if (s->name == text) return s->id;
  return std::nullopt;
}

std::optional<Uuid> track_of(const Project& p, std::string_view text) {
  if (auto id = Uuid::parse(text); id && p.track(*id)) return id;
  return std::nullopt;
}

std::optional<Uuid> bus_id_of(const Project& p, std::string_view text) {
  if (auto id = Uuid::parse(text); id && p.bus(*id)) return id;
  return std::nullopt;
}

std::optional<std::pair<DeckId, ScenePtr>> track_home(const Project& p, const Uuid& track) {
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes)
      for (const auto& t : s->tracks)
        if (t->id == track) return std::pair{deck->id, s};
  return std::nullopt;
}

ScenePtr bus_home(const Project& p, const Uuid& bus) {
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes)
      for (const auto& b : s->buses)
        if (b->id == bus) return s;
  return nullptr;
}

std::optional<DeckId> deck_of_scene(const Project& p, const Uuid& scene) {
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes)
      if (s->id == scene) return deck->id;
  return std::nullopt;
}

std::uint64_t first_position(const qor_model::types::Scene& scene, const Uuid& moved, const std::optional<Uuid>& bus) {
  if (!bus) return 0;
  std::vector<const qor_model::types::Track*> others;
  for (const auto& t : scene.tracks)
    if (t->id != moved) others.push_back(t.get());
  for (std::size_t i = 0; i < others.size(); ++i)
    if (others[i]->bus_id == bus) return i;
  // The buses listed before this one; every bus when it is not listed.
  std::vector<Uuid> preceding;
  for (const auto& b : scene.buses) {
    if (b->id == *bus) break;
    preceding.push_back(b->id);
  }
  for (std::size_t i = others.size(); i-- > 0;) {
    const auto& ob = others[i]->bus_id;
    if (ob && std::find(preceding.begin(), preceding.end(), *ob) != preceding.end()) return i + 1;
  }
  return 0;
}

bool is_unchanged(const RpcError& err) {
  if (!err.data) return false;
  const Value* code = err.data->find("errorCode");
  return code && code->get_string() == std::optional<std::string_view>("UNCHANGED");
}

Uuid mint() { return control::mint(); }

namespace {

class MintedIds final : public qor_model::create::IdSource {
 public:
  Uuid mint() override { return control::mint(); }
};

}  // namespace

Or<Ran> run(Engine& e, Cx& cx, std::string_view command, const Value& params) {
  const std::string actor = e.actor;
  return run_as(e, cx, command, params, actor);
}

Or<Ran> run_as(Engine& e, Cx& cx, std::string_view command, const Value& params, std::string_view actor) {
  MintedIds ids;
  auto cmd = qor_model::create::create(command, params, ids);
  if (!cmd) return std::unexpected(control::model_rpc(cmd.error()));
  // A track a request inserts names who asked for it, whichever method it
  // came through; the engine's own inserts (a deck's clones) stay unstamped.
  if (!actor.starts_with("core:")) {
    auto stamped = actor::stamp_owner(std::move(*cmd), actor);
    if (!stamped) return std::unexpected(control::model_rpc(stamped.error()));
    cmd = std::move(*stamped);
  }
  auto entry = control::submit_command(e, cx, std::move(*cmd), actor);
  if (!entry) return std::unexpected(entry.error());
  return ran_of(e, **entry);
}

Ran ran_of(const Engine& e, const qor_model::journal::Entry& entry) {
  Ran out;
  if (const Command* c = entry.logged.command()) {
    if (const auto* b = c->as<qor_model::command::Batch>()) return b->intents;
    out.push_back(*c);
    return out;
  }
  if (!e.proj) return out;
  const auto& history = e.proj->document.history;
  // An undo ran the inverses of its entries, newest first; a redo their commands, oldest first.
  for (const std::uint64_t seq : entry.logged.targets()) {
    const auto target = history.entry(seq);
    if (!target) continue;
    if (entry.logged.is_undo()) {
      out.insert(out.end(), target->inverse.begin(), target->inverse.end());
    } else if (const Command* c = target->logged.command()) {
      out.push_back(*c);
    }
  }
  return out;
}

namespace {

namespace cmd = qor_model::command;

Value state_event(std::string_view id_key, const Uuid& id, std::string_view property, Value value) {
  return Value(Object{{std::string(id_key), Value(id.str())}, {"property", Value(property)}, {"value", std::move(value)}});
}

void publish_one(Cx& cx, const Project& p, const Command& c) {
  if (const auto* x = c.as<cmd::MixSetLevel>()) {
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
    cx.publish("transportStateChanged", Value(Object{{"property", Value("bpm")}, {"value", Value(t->bpm)}}));
  } else if (const auto* mt = c.as<cmd::ProjectSetMeter>()) {
    cx.publish("transportStateChanged", Value(Object{{"property", Value("timeSignature")},
                                                      {"timeSigDenominator", Value(mt->meter.den)},
                                                      {"timeSigNumerator", Value(mt->meter.num)}}));
  } else if (const auto* si = c.as<cmd::SceneInsert>()) {
    cx.publish("sceneCreated", Value(Object{{"name", Value(si->scene->name)}, {"sceneId", Value(si->scene->id.str())}}));
  } else if (const auto* sr = c.as<cmd::SceneRemove>()) {
    cx.publish("sceneDeleted", Value(Object{{"sceneId", Value(sr->scene_id.str())}}));
  } else if (const auto* b = c.as<cmd::Batch>()) {
    for (const auto& member : b->intents) publish_one(cx, p, member);
  }
}

}  // namespace

void publish_generic(Cx& cx, const Project& p, const Ran& commands) {
  for (const auto& c : commands) publish_one(cx, p, c);
}

void publish_if_open(Engine& e, Cx& cx, const Ran& commands) {
  if (e.proj) publish_generic(cx, *e.proj->document.project, commands);
}

}  // namespace qor_engine_core::facade
