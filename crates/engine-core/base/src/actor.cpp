// Who is acting: the actor grammar, its refusal and the owner stamp of new tracks.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/base/actor.hpp"

namespace qor_engine_core::actor {

namespace {

using qor_json::Object;
using qor_json::Value;
namespace cmd = qor_model::command;

// The ranges are compared by hand, so the answer does not depend on the locale, and the bytes of a
// multi-byte UTF-8 character fail.
bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '@' || c == '/' || c == '+' || c == '-';
}

}  // namespace

// The sense is inverted: none means the actor is acceptable, a string is the reason against it.
// The length is counted in bytes and checked before the form.
std::optional<std::string> why_not(std::string_view a) {
  if (a.size() > kMaxBytes) return fmt::format("at most {} bytes, not {}", kMaxBytes, a.size());
  if (a == "user" || a == "app" || a == "cli" || a == "mcp") return std::nullopt;
  for (std::string_view prefix : {std::string_view("agent:"), std::string_view("plugin:")}) {
    // The first matching prefix settles the answer. "agent:" alone needs an id, "agent:a b" fails
    // on the space, and "plugin:x/1" passes.
    if (!a.starts_with(prefix)) continue;
    const auto id = a.substr(prefix.size());
    if (id.empty()) return fmt::format("{} needs an id", prefix);
    if (!std::all_of(id.begin(), id.end(), id_char))
      return fmt::format("{}<id>: the id takes [A-Za-z0-9._:@/+-] only", prefix);
    return std::nullopt;
  }
  return std::string("one of app, user, cli, mcp, agent:<id>, plugin:<id>");
}

qor_wire::codes::RpcError refused(std::string_view why) {
  auto e = qor_wire::codes::RpcError::invalid_params(fmt::format("/actor: {}", why));
  // Replaces whatever data `invalid_params` set, so the reason is in the message and the details
  // hold the pointer only.
  e.data =
      Value(Object{{"details", Value(Object{{"pointer", Value("/actor")}})}, {"errorCode", Value("INVALID_PARAMS")}});
  return e;
}

std::expected<std::string, qor_wire::codes::RpcError> of(const Value& params) {
  const Value* v = params.find("actor");
  // Absent and null both mean the default actor; a present value of another type is refused, not
  // defaulted.
  if (v == nullptr || v->is_null()) return std::string(kDefault);
  const auto s = v->get_string();
  if (!s) return std::unexpected(refused("a string"));
  if (auto why = why_not(*s)) return std::unexpected(refused(*why));
  return std::string(*s);
}

namespace {

/// The track with the owner stamped, the same track when it names one.
std::expected<qor_model::types::TrackPtr, qor_model::error::ModelError> stamped_track(qor_model::types::TrackPtr t,
                                                                                      std::string_view actor) {
  // Presence of the key is enough; its value is not looked at or overwritten.
  if (t->meta.contains("app.owner")) return t;
  auto meta = t->meta.patched(Object{{"app.owner", Value(actor)}}, {});
  // The size is measured after the patch, so a meta that fitted before can go over the limit
  // through the stamp alone.
  if (meta.size_bytes() > kMetaMax)
    return std::unexpected(
        qor_model::error::ModelError::limit(qor_model::error::LimitKind::Meta, kMetaMax, meta.size_bytes()));
  // The stamp goes on a copy, because other holders may share the track behind this pointer.
  auto track = std::make_shared<qor_model::types::Track>(*t);
  track->meta = std::move(meta);
  return track;
}

}  // namespace

// Commands that insert no track come back as they were. One failed stamp fails the whole command,
// so nothing is returned half stamped.
std::expected<cmd::Command, qor_model::error::ModelError> stamp_owner(cmd::Command c, std::string_view actor) {
  if (const auto* ins = c.as<cmd::TrackInsert>()) {
    if (ins->track->meta.contains("app.owner")) return c;
    auto track = stamped_track(ins->track, actor);
    if (!track) return std::unexpected(std::move(track.error()));
    cmd::TrackInsert stamped = *ins;
    stamped.track = std::move(*track);
    return cmd::Command(std::move(stamped));
  }
  // A scene inserted with its tracks (a duplicate) inserts each of them.
  if (const auto* ins = c.as<cmd::SceneInsert>()) {
    const auto& tracks = ins->scene->tracks;
    // Also true for a scene without tracks, which therefore passes through uncopied.
    if (std::all_of(tracks.begin(), tracks.end(), [](const auto& t) { return t->meta.contains("app.owner"); }))
      return c;
    auto scene = std::make_shared<qor_model::types::Scene>(*ins->scene);
    for (auto& t : scene->tracks) {
      // Tracks that already have an owner come back as the same pointer; the others are replaced
      // in the copied scene.
      auto track = stamped_track(t, actor);
      if (!track) return std::unexpected(std::move(track.error()));
      t = std::move(*track);
    }
    cmd::SceneInsert stamped = *ins;
    stamped.scene = std::move(scene);
    return cmd::Command(std::move(stamped));
  }
  if (const auto* batch = c.as<cmd::Batch>()) {
    cmd::Batch out;
    out.intents.reserve(batch->intents.size());
    for (const auto& inner : batch->intents) {
      // The recursion covers nested batches and keeps the order of the intents.
      auto s = stamp_owner(inner, actor);
      if (!s) return std::unexpected(std::move(s.error()));
      out.intents.push_back(std::move(*s));
    }
    return cmd::Command(std::move(out));
  }
  return c;
}

}  // namespace qor_engine_core::actor
