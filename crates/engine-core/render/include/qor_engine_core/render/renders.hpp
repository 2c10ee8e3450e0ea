#pragma once
// The scene renders' record: the queue of renders waiting to start, the one
// running on "qor-scene-render", the cancellations that arrive before their
// render, and the workers. Control thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor_engine_core/render/bounce.hpp"
#include "qor_engine_core/render/render_options.hpp"
#include "qor_model/document/media.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::render {

using Clock = std::chrono::steady_clock;

/// What a render asked to register as media carries from its admission.
struct RegJob {
  qor_json::Value options;
  std::string project_id;
  qor_model::media::MediaKey key;
  std::uint64_t law = 1;
  std::uint64_t rate = 0;
  std::string basis;
  std::filesystem::path package;
};

/// A registration sent to the writer, answered by its receipt.
struct PendingReg {
  std::optional<qor_wire::service::Reply> reply;
  qor_json::Value answer;
  qor_model::media::MediaKey key;
  qor_model::media::MediaEntry entry;
  std::optional<qor_model::media::MediaEntry> replaced;
};

/// A render waiting for the worker.
struct Queued {
  RenderOptions options;
  std::string scene_id;
  std::filesystem::path folder;
  std::optional<qor_wire::service::Reply> reply;
  qor_model::types::ProjectPtr project;
  std::optional<std::filesystem::path> package;
  RenderSamples samples;
  double rate = 48000;
  std::optional<Clock::time_point> loading_since;
  /// The render-cache record of the finished file (none when the scene was not found).
  std::optional<render_cache::RecordSpec> record;
  /// Asked for by the performance deck: the finished file is loaded onto it.
  bool deck_load = false;
  std::optional<RegJob> reg;
};

/// The one render on the worker.
struct Running {
  std::string token;
  std::string scene_id;
  bounce::Cancel cancel;
  std::optional<qor_wire::service::Reply> reply;
  std::uint64_t number = 0;
  std::vector<std::string> missing;
  ClipTally tally;
  bool deck_load = false;
  std::optional<RegJob> reg;
};

/// Why a performance-deck file load was asked for, with what its completion
/// needs: a finished scene render the deck's load puts on the deck, or the
/// preview's own loads of a file.
struct PerfLoad {
  enum class For : std::uint8_t { File, Queue, Render };
  For what = For::File;
  /// The finished render a "performanceDeck.loadScene" puts on the deck.
  std::optional<Outcome> outcome;
  std::string scene_id;
  double bpm = 120;
  std::int32_t bar_count = 4, num = 4, den = 4;
  /// Deck B's active scene and the player generation when it was asked for.
  std::optional<qor_model::uuid::Uuid> deck_b_scene;
  std::uint64_t generation = 0;
};

struct Renders {
  std::deque<Queued> queue;
  std::optional<Running> running;
  /// (token, instant) of cancels that found no running render; at most 64, oldest first.
  std::deque<std::pair<std::string, Clock::time_point>> pre_cancel;
  std::optional<bounce::Spawned> scene_worker;
  std::optional<bounce::Spawned> load_worker;
  /// File loads waiting for the load worker, the one on it, and the loads
  /// that ended on this side (reported with the next context).
  std::deque<bounce::LoadJob> load_queue;
  std::optional<std::uint64_t> load_in_flight;
  std::vector<bounce::LoadDone> load_ended;
  /// Registrations sent to the writer, by writer message number.
  std::map<std::uint64_t, PendingReg> regs;
  /// The number of the last job (renders and loads).
  std::uint64_t jobs = 0;
  /// How long a render waits for its samples, and how long it may run.
  std::chrono::nanoseconds samples_wait = std::chrono::seconds(20);
  std::chrono::nanoseconds time_limit = std::chrono::seconds(90);
  /// Set instead of measuring the file system's free space.
  std::optional<std::uint64_t> free_space;
  /// A sleep before every block of every pass (slows renders for tests).
  std::optional<std::chrono::nanoseconds> block_pause;

  /// Consumes a remembered cancel of the token, after forgetting those older than 5 s.
  bool take_pre_cancel(const std::string& token, Clock::time_point now);
  /// "scene.renderCancel": raises the running render's flag, or remembers the token.
  qor_json::Value cancel(const qor_json::Value& params, Clock::time_point now);
  /// Engine stop: the running render's flag raised, the queue dropped, both workers stopped.
  void stop();
};

}  // namespace qor_engine_core::render
