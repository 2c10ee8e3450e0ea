#pragma once
// The render desk: what the control keeps for rendering. The scene renders
// waiting for the render worker, the render cache's record, the render
// jobs' mailbox to the control thread and the arrangement render, with the
// settings it takes from the control's configuration and the hooks through
// which it reaches the arrangement's playback and the preview's file loads
// above it. The control composes one beside the session. Control thread only.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qor_engine_core/arrangement/desk.hpp"
#include "qor_engine_core/playback/arr_play.hpp"
#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/render/arr_render.hpp"
#include "qor_engine_core/render/bounce.hpp"
#include "qor_engine_core/render/render_cache_state.hpp"
#include "qor_engine_core/render/render_chains.hpp"
#include "qor_engine_core/render/renders.hpp"
#include "qor_graph/desc.hpp"
#include "qor_json/value.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::render {

/// What the desk reads of the control's configuration, set once at the start.
struct Settings {
  /// The render cache's folder; absent, scene renders are not set up.
  std::optional<std::filesystem::path> cache;
  /// A plugin host is configured, and the real home its scan record's paths name.
  bool host = false;
  std::optional<std::string> real_home;
  /// Lab: the free memory a render set's admission reads, in place of the machine's.
  std::optional<std::uint64_t> set_free_bytes;
  /// Lab builds only: the step of a render-cache records job made to fail.
  std::optional<std::uint8_t> cache_fault;
};

/// What a render needs from above the library, installed by the control.
struct Hooks {
  /// Cues the arrangement a render's params name, as the playback does.
  std::function<std::expected<void, qor_wire::codes::RpcError>(const qor_json::Value& params)> cue;
  /// The cued arrangement's plan as a render takes it (none when nothing is cued).
  std::function<std::expected<std::optional<arr_play::RenderPlan>, qor_wire::codes::RpcError>()> cued_plan;
  /// Whether the arrangement plays.
  std::function<bool()> arrangement_playing;
  /// Cancels a held arrangement play with the reason and stops the
  /// arrangement's playback; true when it played.
  std::function<bool(qor_wire::service::Cx&, std::string_view reason)> stop_arrangement;
  /// Starts the preview's load of a finished render for the performance
  /// deck; the load answers the reply.
  std::function<void(std::string path, qor_wire::service::Reply reply, PerfLoad load)> load_onto_deck;
  /// Hands the preview the result of the file load with that number.
  std::function<void(qor_wire::service::Cx&, std::uint64_t number,
                     std::expected<bounce::Loaded, bounce::LoadFail> result)>
      load_done;
};

struct RenderDesk {
  Settings settings;
  Hooks hooks;
  /// The scene renders waiting for the render worker, and the cancels that
  /// named none of them yet.
  Renders renders;
  /// The render cache's index, basis asks and records jobs (render_cache_serve.hpp).
  render_cache::RcState rc;
  /// What render workers ask of the live host, drained by the pump.
  std::shared_ptr<render_chains::Mailbox> render_mail = std::make_shared<render_chains::Mailbox>();
  /// The arrangement render job, its remembered completions and the render lock.
  arr_render::ArrRender arr_render;
  /// The desks beside it (set by the control): the playback a render may
  /// stop or read, the hosting its chains open in, the arrangements it renders.
  playback::PlayDesk* play = nullptr;
  plugins::PluginDesk* plugins = nullptr;
  arrangement::ArrDesk* arr = nullptr;
};

}  // namespace qor_engine_core::render
