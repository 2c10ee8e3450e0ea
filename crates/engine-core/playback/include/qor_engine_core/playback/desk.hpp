#pragma once
// The playback desk: the playback owner and the verbs' view of it, what the
// owner last compiled, the level streams, the arrangement playback, the
// scene loop ranges, the graph-ready waiters and the watches the transport
// keeps, with the hooks through which it reaches the desks above. The
// control composes one beside the session. Control thread only.

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_engine_core/playback/arr_play.hpp"
#include "qor_engine_core/playback/handoff.hpp"
#include "qor_engine_core/playback/level_streams.hpp"
#include "qor_engine_core/playback/play.hpp"
#include "qor_engine_core/playback/scene_loops_table.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_model/document/session.hpp"
#include "qor_model/document/types.hpp"

namespace qor_engine_core::playback {

/// What the deck verbs and the transport ask of the playback owner. No
/// playback owner exists yet: the control holds none, and every verb then
/// answers {"success": false}.
class Playback {
 public:
  virtual ~Playback() = default;
  /// Deck 0 is "loop-a" (its clock is the transport clock), 1 "loop-b".
  virtual void deck_play(int deck) = 0;
  virtual void deck_stop(int deck) = 0;
  virtual void deck_stop_and_reset(int deck) = 0;
  virtual void set_position(double seconds) = 0;
  virtual bool clock_running(int clock) const = 0;
  /// Sets or clears the clock's run flag and flushes the graph control.
  virtual void clock_run(int clock, bool run) = 0;
  /// Drops the start an open handoff still owes the clock.
  virtual void drop_start(int clock) = 0;
  /// Starts the output device unless it runs or its start is pending.
  virtual void ensure_device() = 0;
  /// The heard position of the transport clock, in seconds.
  virtual double heard_seconds() const = 0;
  /// Reads and clears the recompile request the verbs left.
  virtual bool take_recompile() = 0;
};

/// What the playback glue needs of the desks above it (the live host and
/// its chains, the master monitor, the surface's settings, the renders, the
/// preview, the arrangement's hand-back and the control's deadline), set by
/// the control when it builds its record; alone, the desk compiles the bare
/// document and nothing above it answers.
struct PlayHooks {
  /// The live chains' bridges a compile binds its bridge nodes to.
  struct Chains {
    std::shared_ptr<const qor_compile::Bridges> bridges;
    std::shared_ptr<const std::map<qor_model::uuid::Uuid, qor_compile::BridgeSlot>> arr_bridges;
  };
  /// Before every compile, with or without an owner: the live chains are
  /// reconciled (none without a plugin host).
  std::function<std::optional<Chains>()> reconcile = [] { return std::optional<Chains>(); };
  /// What the desks above add to a compile: the performance gain, the master
  /// monitor's chain and the scan's audio inputs of an external plugin.
  std::function<void(play::Doc&)> dress = [](play::Doc&) {};
  /// The owner took a compile: the live chains and the master monitor follow it.
  std::function<void()> published = [] {};
  /// A plan was refused: the live chains let their open handovers go, so
  /// that the next compile lays the document's chains as they stand.
  std::function<void()> let_go = [] {};
  /// Announces the open project's meter layout under the desk's meter generation.
  std::function<void(control::Cx&)> announce_layout = [](control::Cx&) {};
  /// Publishes what the desks above left for the turn's end (the live
  /// chains' events, the capture's notices).
  std::function<void(control::Cx&)> publish = [](control::Cx&) {};
  /// Whether an arrangement renders (its level stream then stands still).
  std::function<bool()> arr_rendering = [] { return false; };
  /// Answers the preview loads whose files the audio store now has.
  std::function<void(control::Cx&)> preview_pump = [](control::Cx&) {};
  /// A wake message of the desks above (a preview file's read); false when it is none.
  std::function<bool(control::Cx&, std::any&)> wake = [](control::Cx&, std::any&) { return false; };
  /// The instant of the control's look every `period`.
  std::function<control::Clock::time_point(control::Clock::duration)> poll_every = [](control::Clock::duration p) {
    return control::Clock::now() + p;
  };
  /// The master monitor chain's latency at the owner's block (none without
  /// an owner); none while no chain is hosted or it is down.
  std::function<std::optional<std::uint32_t>(std::optional<std::uint32_t> block)> monitor_latency =
      [](std::optional<std::uint32_t>) { return std::optional<std::uint32_t>(); };
  /// The live child's memory as its last hello gave it (0 without a
  /// child), the chain handovers that stuck and the slots the composition
  /// hosts in chains of their own, for the performance figures.
  struct HostFigures {
    std::uint64_t child_wired = 0, child_unwired = 0, handovers_stuck = 0, chains_split = 0;
  };
  std::function<HostFigures()> host_figures = [] { return HostFigures{}; };
  /// Before a composition start (a deck, the transport): playback comes back
  /// from the arrangement, `method` naming the start in a refusal's text;
  /// whether an arrangement stopped and whether the owed clocks start when
  /// the handoff ends, or the refusal.
  std::function<std::expected<std::pair<bool, bool>, control::RpcError>(control::Cx&, std::string_view method,
                                                                        const std::vector<std::uint32_t>& owed)>
      begin_composition = [](control::Cx&, std::string_view, const std::vector<std::uint32_t>&) {
        return std::expected<std::pair<bool, bool>, control::RpcError>(std::pair(false, false));
      };
};

struct PlayDesk {
  /// The owner's start settings (the control's configuration) and the
  /// longest a "transport.prepare" waits for the graph (2 s when unset).
  play::AudioConfig audio;
  std::optional<std::chrono::milliseconds> prepare_wait;
  PlayHooks hooks;
  /// The playback owner (absent when it could not start), and the verbs' view of it.
  std::unique_ptr<play::Play> owner;
  std::unique_ptr<Playback> play;
  /// What the owner last compiled: the project record, its document and session.
  const control::Proj* play_proj = nullptr;
  qor_model::types::ProjectPtr play_doc;
  qor_model::session::Session play_session;
  /// The meter layout's generation, raised when the layout changes.
  std::uint64_t meter_generation = 1;
  levels::Streams streams;
  /// The one-shot "transportAdvancing" watches: slot 0 the transport, slot 1 the arrangement.
  struct Advancing {
    std::uint64_t armed_frame = 0, armed_wraps = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  std::array<Advancing, 2> advancing{};
  /// "transport.prepare" requests waiting for the play graph, with their arrival (at most 32).
  std::deque<std::pair<control::Reply, control::Clock::time_point>> prepares;
  /// The cued arrangement and its playback.
  arr_play::ArrPlay arr_play;
  /// The scene loop ranges of every document seen this run, and whether the
  /// transport still owes a snap into deck A's changed window.
  scene_loops::SceneLoops scene_loops;
  bool snap_pending = false;
  /// The xrun count the last performance-metrics read saw.
  std::uint64_t metrics_xruns = 0;
  /// Set (on the control's clock) when a playback handoff starts holding
  /// requests or play answers; nothing parked is released while it is.
  std::optional<control::Clock::time_point> handoff_hold;
  /// Play answers waiting for the playback gate, in arrival order.
  std::deque<control::HeldPlay> held_plays;
};

}  // namespace qor_engine_core::playback
