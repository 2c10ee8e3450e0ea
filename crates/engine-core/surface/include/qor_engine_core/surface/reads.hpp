#pragma once
// The read methods: answers about the open project, its session and the
// playback state, in the legacy front-end's vocabulary. The control thread
// takes a `View` (copies of the small state and one shared reference to the
// immutable document); the answer is built from the view later, on the
// client's write thread, so a large project never holds up the control.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/document/session.hpp"
#include "qor_model/document/types.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::control {
struct Session;
}
namespace qor_engine_core::surface {
struct SurfaceDesk;
}

namespace qor_engine_core::reads {

/// One deck clock as the playback owner counts it.
struct ClockView {
  std::uint64_t frame = 0;
  double sample_rate = 0;
  bool playing = false;
};

/// What a deck is heard playing.
struct DeckHeard {
  double phase = 0;
  std::uint32_t bar = 1;
  std::uint32_t beat = 1;
  std::uint64_t frame = 0;
  std::uint64_t loop_count = 0;
};

/// A loop loaded onto the performance player.
struct LoadedLoop {
  std::string file_path;
  std::string scene_id;
  std::uint64_t frames = 0;
  double sample_rate = 0;
  double bpm = 120;
  std::int32_t bars = 4;
  std::int32_t num = 4;
  std::int32_t den = 4;
};

/// A self-contained snapshot for one read; the document is shared, the rest copied.
struct View {
  qor_model::session::Session session;
  std::optional<qor_model::uuid::Uuid> next_scene;
  std::optional<qor_model::uuid::Uuid> current_scene;
  std::array<ClockView, 2> clocks{};
  std::array<DeckHeard, 2> heard{};
  std::string output_device_id;
  std::string perf_scene_id;
  std::optional<std::filesystem::path> file_path;
  std::optional<LoadedLoop> perf_loop;
  std::optional<LoadedLoop> perf_queued;
  double perf_bpm = 120;
  std::int32_t perf_bars = 4, perf_num = 4, perf_den = 4;
  qor_model::types::ProjectPtr project;
  double position_s = 0;
  bool modified = false;
  bool playing = false;

  /// Control thread: the view of the open project, or nothing when none is open.
  static std::optional<View> of(const control::Session& s, const surface::SurfaceDesk& d);
  /// A view of a document with no playback owner (every clock still).
  static View still(qor_model::types::ProjectPtr project, qor_model::session::Session session);
};

/// One read's answer.
using Read = std::expected<qor_json::Value, qor_wire::codes::RpcError>;
/// Any thread: one read, from the view (null when no project is open) and the request's params.
using Reader = Read (*)(const View* view, const qor_json::Value& params);

using Answer = std::expected<std::optional<qor_json::Value>, qor_wire::codes::RpcError>;

/// Any thread: the answer of the read a method surface's row names (nothing
/// inside: the name is not a read), for callers that hold only a name.
Answer read(const View* view, std::string_view method, const qor_json::Value& params);

/// The readers the method surface's read rows carry, one each; the
/// transport's state is read alike live and not.
namespace readers {
Read deck_list(const View* view, const qor_json::Value& params);
Read deck_phase(const View* view, const qor_json::Value& params);
Read deck_state(const View* view, const qor_json::Value& params);
Read jobs_list(const View* view, const qor_json::Value& params);
Read midi_track_notes(const View* view, const qor_json::Value& params);
Read bus_list(const View* view, const qor_json::Value& params);
Read performance_current_scene(const View* view, const qor_json::Value& params);
Read performance_position(const View* view, const qor_json::Value& params);
Read performance_queued_loop(const View* view, const qor_json::Value& params);
Read performance_state(const View* view, const qor_json::Value& params);
Read project_info(const View* view, const qor_json::Value& params);
Read scene_info(const View* view, const qor_json::Value& params);
Read scene_list(const View* view, const qor_json::Value& params);
Read scene_volume(const View* view, const qor_json::Value& params);
Read track_info(const View* view, const qor_json::Value& params);
Read track_list(const View* view, const qor_json::Value& params);
Read transport_bpm(const View* view, const qor_json::Value& params);
Read transport_position(const View* view, const qor_json::Value& params);
Read transport_state(const View* view, const qor_json::Value& params);
}  // namespace readers

/// Any thread: the "projectLoaded" payload.
qor_json::Value project_loaded(const View& view);
qor_json::Value project_info(const View* view);
qor_json::Value deck_list(const View* view);
/// Any thread: a track row at a playback position in seconds.
qor_json::Value track_row(const qor_model::types::Track& t, const qor_model::uuid::Uuid& scene, std::uint64_t index,
                          double position_s);
/// Any thread: the fader position (0 to 1) of a track at a playback position.
double track_volume(const qor_model::types::Track& t, double position_s);

/// Any thread: "performanceDeck.getState" (full) or "performanceDeck.getMusicalPosition".
qor_json::Value performance_deck(const View* view, bool full);
qor_json::Value current_scene_id(const View* view);
qor_json::Value queued_loop_info(const View* view);

}  // namespace qor_engine_core::reads
