// The sampler's sound requests: their checks, the zone list they write and
// their answer once every zone's file is in the package.
#include <fmt/core.h>

#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/import/sampler.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::plugins {

namespace {

using qor_json::Array;
using qor_json::Object;

// These two texts serve both as the answer when the sampler cannot be found and, through
// failure(), as the answer when a parked request fails later.
constexpr std::string_view kSoundFailure = "Failed to set sampler sound";
constexpr std::string_view kZonesFailure = "Failed to set sampler multi-zone";

RpcError internal(std::string_view m) { return RpcError::typed("INTERNAL_ERROR", std::string(m)); }

bool is_sampler(const qor_model::types::Slot& s) { return std::holds_alternative<qor_model::types::Sampler>(s.kind); }

/// The track id text and plugin index every sound request starts with, read
/// and then checked.
struct Head {
  std::string track;
  // The same -1 is the default in read_head, so an absent index and a negative one are both
  // refused by check_head.
  std::int64_t index = -1;
};

// Reads the two members and reports only read errors. Empty or negative values pass here and are
// left to check_head, so a caller can read its other parameters in between and report their errors
// first.
std::expected<Head, RpcError> read_head(const Value& params) {
  auto track = facade::p_str(params, "trackId", "");
  if (!track) return std::unexpected(track.error());
  auto index = facade::p_i64(params, "pluginIndex", -1);
  if (!index) return std::unexpected(index.error());
  return Head{std::move(*track), *index};
}

std::optional<RpcError> check_head(const Head& h) {
  if (h.track.empty()) return internal("trackId is required");
  if (h.index < 0) return internal("pluginIndex is required");
  return std::nullopt;
}

/// One element of "zones", checked against the previous zone's highest key.
std::expected<ZoneFile, RpcError> read_zone(const Value& z, std::int64_t previous_high) {
  if (!z.is_object()) return std::unexpected(facade::not_object(z));
  auto path = facade::p_str(z, "samplePath", "");
  if (!path) return std::unexpected(path.error());
  auto root = facade::p_i64(z, "rootKey", -1);
  if (!root) return std::unexpected(root.error());
  auto low = facade::p_i64(z, "minKey", -1);
  if (!low) return std::unexpected(low.error());
  auto high = facade::p_i64(z, "maxKey", -1);
  if (!high) return std::unexpected(high.error());
  // Zones default to a closed end, while single_sound_request defaults openEnded to true.
  auto open = facade::p_bool(z, "openEnded", false);
  if (!open) return std::unexpected(open.error());
  // Values are checked only after all five members have been read, so a read error in any of them
  // is reported before a missing path or a key out of range.
  if (path->empty()) return std::unexpected(internal("zone.samplePath is required"));
  if (*root < 0 || *root > 127) return std::unexpected(internal("zone.rootKey must be in [0,127]"));
  // The -1 defaults fail here as well: an absent minKey is below 0, and an absent maxKey is below
  // any valid minKey.
  if (*low < 0 || *high > 127 || *low > *high)
    return std::unexpected(internal("zone.minKey/maxKey must be in [0,127] and minKey<=maxKey"));
  // Ranges may leave gaps but not touch the same key. After a zone ending at 59, a minKey of 60
  // passes and 59 is refused. The first zone is compared with -1, so it may start at key 0.
  if (*low <= previous_high) return std::unexpected(internal("zones must be disjoint and ordered low to high"));
  // The checks above hold all three keys within 0 to 127, so the casts to eight bits lose nothing.
  return ZoneFile{std::move(*path), *open, static_cast<std::uint8_t>(*root), static_cast<std::uint8_t>(*low),
                  static_cast<std::uint8_t>(*high)};
}

/// The "params" of a batch member.
Value at_params(const Value& member) {
  const Value* p = member.find("params");
  return p ? *p : Value::object();
}

}  // namespace

std::string SoundRequest::failure() const { return std::string(multi ? kZonesFailure : kSoundFailure); }

// Turns the track text and plugin index into stable ids. Every way to fail gives the caller's one
// message: no project, text that is not an id, an unknown track, an index out of range or a slot
// that is not a sampler.
std::expected<SamplerAt, RpcError> sampler_at(const qor_model::types::Project* project, std::string_view track_text,
                                              std::int64_t plugin_index, std::string_view message) {
  if (project == nullptr) return std::unexpected(internal(message));
  const auto id = Uuid::parse(track_text);
  const auto track = id ? project->track(*id) : nullptr;
  // The sign is tested before the cast to unsigned. With two plugins in the chain, indices 0 and 1
  // pass and 2 is refused.
  if (!track || plugin_index < 0 || static_cast<std::uint64_t>(plugin_index) >= track->chain.size())
    return std::unexpected(internal(message));
  const auto& slot = *track->chain[static_cast<std::size_t>(plugin_index)];
  if (!is_sampler(slot)) return std::unexpected(internal(message));
  // The slot's id is kept rather than its position, so sound_on_receipt can find the same slot
  // even if the chain was reordered meanwhile.
  return SamplerAt{*id, slot.id};
}

std::expected<SoundRequest, RpcError> single_sound_request(const qor_model::types::Project* project, const Value& params) {
  auto head = read_head(params);
  if (!head) return std::unexpected(head.error());
  auto path = facade::p_str(params, "samplePath", "");
  if (!path) return std::unexpected(path.error());
  auto open = facade::p_bool(params, "openEnded", true);
  if (!open) return std::unexpected(open.error());
  // Runs after samplePath and openEnded have been read, so a read error in either is reported
  // before a missing trackId or pluginIndex.
  if (auto bad = check_head(*head)) return std::unexpected(*bad);
  if (path->empty()) return std::unexpected(internal("samplePath is required"));
  auto at = sampler_at(project, head->track, head->index, kSoundFailure);
  if (!at) return std::unexpected(at.error());
  SoundRequest rq;
  rq.track_text = std::move(head->track);
  rq.plugin_index = head->index;
  rq.track = at->track;
  rq.slot = at->slot;
  // The single sound becomes one zone over all keys 0 to 127 with root key 60, so both kinds of
  // request share the same path from here on.
  rq.zones.push_back(ZoneFile{std::move(*path), *open, 60, 0, 127});
  return rq;
}

// Unlike the single request, this one checks the head before reading anything else. The zones are
// read in order and the first bad one ends the request, so nothing partial is returned.
std::expected<SoundRequest, RpcError> multi_zone_request(const qor_model::types::Project* project, const Value& params) {
  auto head = read_head(params);
  if (!head) return std::unexpected(head.error());
  if (auto bad = check_head(*head)) return std::unexpected(*bad);
  const Value* zones = facade::param(params, "zones");
  const Array* list = zones ? zones->get_array() : nullptr;
  // Covers both an absent zones member and one that is not an array.
  if (list == nullptr) return std::unexpected(internal("zones array is required"));
  SoundRequest rq;
  rq.multi = true;
  std::int64_t previous_high = -1;
  for (const auto& z : *list) {
    auto zone = read_zone(z, previous_high);
    if (!zone) return std::unexpected(zone.error());
    // Carries this zone's top key to the next read_zone call, which is what enforces the ascending
    // order.
    previous_high = zone->high;
    rq.zones.push_back(std::move(*zone));
  }
  if (rq.zones.empty()) return std::unexpected(internal("zones array must not be empty"));
  auto at = sampler_at(project, head->track, head->index, kZonesFailure);
  if (!at) return std::unexpected(at.error());
  // The limit on the number of zones is tested after the sampler lookup and gives the general
  // failure text rather than a message of its own.
  if (rq.zones.size() > kMaxRequestZones) return std::unexpected(internal(kZonesFailure));
  rq.track_text = std::move(head->track);
  rq.plugin_index = head->index;
  rq.track = at->track;
  rq.slot = at->slot;
  return rq;
}

// Pairs zone i with stored file i by position. The loop ends at the shorter list, so a zone
// without a reference yet would be left out; sound_on_receipt calls this only once the counts
// match.
Value sound_intent(const SoundRequest& rq) {
  Array out;
  for (std::size_t i = 0; i < rq.zones.size() && i < rq.refs.size(); ++i) {
    const auto& z = rq.zones[i];
    out.push_back(Value(Object{{"maxKey", Value(z.high)},
                               {"minKey", Value(z.low)},
                               {"openEnded", Value(z.open_ended)},
                               {"rootKey", Value(z.root)},
                               {"sample", Value(rq.refs[i])}}));
  }
  return Value(std::move(out));
}

// Called once per stored file, and the references must arrive in zone order because sound_intent
// pairs them by position. Nullopt means that more files are awaited: with three zones, the first
// two calls return nullopt and the third writes the zones and gives the answer.
std::optional<Result> sound_on_receipt(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq,
                                       SoundRequest& req, std::string blob_ref) {
  req.refs.push_back(std::move(blob_ref));
  if (req.refs.size() < req.zones.size()) return std::nullopt;
  if (!e.proj) return std::unexpected(control::no_project());
  // The slot may have gone, or stopped being a sampler, while the files were copied.
  const auto track = e.proj->document.project->track(req.track);
  bool found = false;
  if (track)
    for (const auto& s : track->chain) found = found || (s->id == req.slot && is_sampler(*s));
  // The slot is looked up by id in the track as it is now, and the request fails with its own text
  // if the search finds no sampler there.
  if (!found) return std::unexpected(internal(req.failure()));
  auto ran = facade::run(e, cx, rq, "sampler.setZones",
                         Value(Object{{"slotId", Value(req.slot.str())}, {"zones", sound_intent(req)}}));
  if (!ran) return std::unexpected(ran.error());
  // The answer repeats the track text and plugin index as the caller sent them, even if the slot
  // has since moved within its chain.
  Object answer{{"pluginIndex", Value(req.plugin_index)}, {"success", Value(true)}, {"trackId", Value(req.track_text)}};
  if (req.multi) {
    answer.insert_or_assign("zoneCount", Value(req.zones.size()));
  } else {
    // A single request always has exactly one zone, so front() is the sound that was asked for.
    answer.insert_or_assign("samplePath", Value(req.zones.front().path));
    answer.insert_or_assign("openEnded", Value(req.zones.front().open_ended));
  }
  return Value(std::move(answer));
}

// Switches every plugin of one track or bus on or off. Slots already in the wanted state get no
// intent, and when none differs the call succeeds without running an edit.
Result set_sound_chain_enabled(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq,
                               const Value& params) {
  auto text = facade::p_str(params, "trackId", "");
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(internal("trackId is required"));
  auto enabled = facade::p_bool(params, "enabled", true);
  if (!enabled) return std::unexpected(enabled.error());
  const auto* project = e.proj ? e.proj->document.project.get() : nullptr;
  const auto id = Uuid::parse(*text);
  // The id is tried as a track first and then as a bus. The pointer stays null when there is no
  // project, the text is not an id or neither lookup matches, and all of these give the same
  // error.
  const qor_model::types::Chain* chain = nullptr;
  if (project && id) {
    if (const auto t = project->track(*id))
      chain = &t->chain;
    else if (const auto b = project->bus(*id))
      chain = &b->chain;
  }
  if (chain == nullptr) return std::unexpected(internal(fmt::format("Track not found: {}", *text)));
  Array members;
  for (const auto& s : *chain)
    if (s->enabled != *enabled)
      members.push_back(qor_model::create::member(
          "slot.setEnabled", Value(Object{{"enabled", Value(*enabled)}, {"slotId", Value(s->id.str())}})));
  // Counts the whole chain, including slots that needed no change: 4 slots of which 1 differs
  // gives 4. It is taken before the edit because chain points into the project as it was before
  // the run.
  const std::size_t count = chain->size();
  // One member runs alone; several run as one batch, so the switch is one undo step.
  if (members.size() == 1) {
    // The member was built in batch form, so only its params are passed when the intent runs by
    // itself.
    auto ran = facade::run(e, cx, rq, "slot.setEnabled", at_params(members.front()));
    if (!ran) return std::unexpected(ran.error());
  } else if (!members.empty()) {
    auto ran = facade::run(e, cx, rq, "intent.batch", Value(Object{{"intents", Value(std::move(members))}}));
    if (!ran) return std::unexpected(ran.error());
  }
  return Value(Object{{"deferredUntilStop", Value(false)},
                      {"materializing", Value(0)},
                      {"success", Value(true)},
                      {"toggled", Value(count)}});
}

}  // namespace qor_engine_core::plugins
