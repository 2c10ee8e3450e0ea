#pragma once
// The playback desk: the playback owner and the verbs' view of it, what the
// owner last compiled, the level streams, the arrangement playback, the
// scene loop ranges and the watches the transport keeps. The control
// composes one beside the session. Control thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "qor_engine_core/playback/arr_play.hpp"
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

struct PlayDesk {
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
  /// The preview's file-load threads, and the number of the last load asked for.
  std::vector<std::thread> preview_threads;
  std::uint64_t preview_tokens = 0;
  /// The cued arrangement and its playback.
  arr_play::ArrPlay arr_play;
  /// The scene loop ranges of every document seen this run, and whether the
  /// transport still owes a snap into deck A's changed window.
  scene_loops::SceneLoops scene_loops;
  bool snap_pending = false;
  /// The xrun count the last performance-metrics read saw.
  std::uint64_t metrics_xruns = 0;
};

}  // namespace qor_engine_core::playback
