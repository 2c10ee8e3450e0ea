// Output routing requests.
#include "qor_engine_core/playback/output_routing.hpp"

#include <fmt/core.h>

#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/playback/outputs.hpp"

namespace qor_engine_core::output {

using qor_json::Object;
using qor_json::Value;

namespace {

// Only quotes and backslashes are escaped, so a"b becomes "a\"b" with its outer quotes; other
// characters pass through unchanged.
std::string route_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Without an owner or a hal the list is empty, so callers can loop over it without a check of
// their own.
std::vector<runtime::WaveOut> hal_outs(const playback::PlayDesk& d) {
  const auto* h = d.owner ? d.owner->hal() : nullptr;
  return h ? runtime::wave_outputs(h->config().channel_names) : std::vector<runtime::WaveOut>{};
}

}  // namespace

// Id and name of the pair being played, which the setters below compare requests against. On the
// dummy it is built from the first two dummy channels; otherwise it is the hal output covering
// channels 1 and 2, and nullopt if there is none.
std::optional<std::pair<std::string, std::string>> pair(const playback::PlayDesk& d) {
  if (!d.owner) return std::nullopt;
  if (d.owner->on_dummy()) {
    const std::string name = runtime::merge_two_names(runtime::kDummyChannels[0], runtime::kDummyChannels[1]);
    return std::pair{runtime::wave_out_device_id(name), name};
  }
  const auto* h = d.owner->hal();
  early::HalView v{h->config().name, hal_outs(d)};
  return v.pair();
}

// The id appears quoted in the message and unaltered in the error's deviceId value.
qor_wire::codes::RpcError unsupported(std::string_view subject, std::string_view device_id) {
  return qor_wire::codes::RpcError::typed(
      "UNSUPPORTED",
      fmt::format("The core plays on one output pair; routing to another output is not supported ({} to {})", subject,
                  route_quoted(device_id)),
      Value(Object{{"deviceId", Value(device_id)}}));
}

// Accepts only the pair already playing and changes no routing. A missing parameter or unknown
// device is answered with success false, while an id that p_str rejects or a different existing
// output gives an RPC error.
control::Result set_audio_output(control::Session&, playback::PlayDesk& d, control::Cx&, control::Call& c) {
  const Value& params = c.params;
  if (!facade::param(params, "deviceId"))
    return Value(Object{{"success", Value(false)}, {"error", Value("Missing deviceId parameter")}});
  auto id = facade::p_str(params, "deviceId", "");
  if (!id) return std::unexpected(id.error());
  const auto current = pair(d);
  // Another output of the real device is reported as unsupported, which must be decided before the
  // general "Device not found" answer below. On the dummy this search is skipped.
  if (d.owner && !d.owner->on_dummy() && (!current || current->first != *id)) {
    for (const auto& w : hal_outs(d))
      if (w.id == *id) return std::unexpected(unsupported("the output", *id));
  }
  if (!current || current->first != *id)
    return Value(Object{{"success", Value(false)}, {"error", Value("Device not found")}});
  return Value(Object{{"success", Value(true)},
                      {"device", Value(Object{{"id", Value(current->first)}, {"name", Value(current->second)}})}});
}

control::Result set_deck_output(control::Session&, playback::PlayDesk& d, control::Cx&, control::Call& c) {
  const Value& params = c.params;
  auto deck = facade::p_str(params, "deckId", "");
  if (!deck) return std::unexpected(deck.error());
  auto id = facade::p_str(params, "deviceId", "");
  if (!id) return std::unexpected(id.error());
  if (deck->empty()) return std::unexpected(facade::internal("deckId is required"));
  const auto current = pair(d);
  // An empty device id succeeds even when there is no current pair; another id must match the
  // current one.
  if (id->empty() || (current && current->first == *id)) return facade::success(true);
  return std::unexpected(unsupported("a deck", *id));
}

// Unlike the deck request, an empty device id is an error here.
control::Result set_track_output(control::Session& s, playback::PlayDesk& d, control::Cx&, control::Call& c) {
  const Value& params = c.params;
  auto track = facade::p_str(params, "trackId", "");
  if (!track) return std::unexpected(track.error());
  auto id = facade::p_str(params, "deviceId", "");
  if (!id) return std::unexpected(id.error());
  if (track->empty()) return std::unexpected(facade::internal("trackId is required"));
  if (id->empty()) return std::unexpected(facade::internal("deviceId is required"));
  const auto current = pair(d);
  const auto uuid = qor_model::uuid::Uuid::parse(*track);
  // The order matters: the project and the parsed id are tested before they are dereferenced. An
  // unknown track answers success false even if the device would also be refused.
  if (!s.proj || !uuid || !s.proj->document.project->track(*uuid)) return facade::success(false);
  // Naming the current pair succeeds without storing anything for the track.
  if (current && current->first == *id) return facade::success(true);
  return std::unexpected(unsupported("a track", *id));
}

}  // namespace qor_engine_core::output
