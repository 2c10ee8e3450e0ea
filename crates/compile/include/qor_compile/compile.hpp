#pragma once
// The project compile: the song document, the decks' run state and the
// sample source in, one audio-graph description and a report out. It lays a
// master section, one part per playing scene (deck A, then deck B), an
// optional performance-loop part and an optional one-shot part; the tracks
// and buses of a scene are laid by the strip builder.
//
// Control thread (live compiles) or a render worker (scene renders); the
// compile allocates freely and keeps no state but the note memo it updates.
// The description shares sample data, note events and lanes by reference
// count.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qor_compile/alt.hpp"
#include "qor_compile/error.hpp"
#include "qor_compile/ids.hpp"
#include "qor_compile/memo.hpp"
#include "qor_compile/samples.hpp"
#include "qor_ffi/stream_defaults.hpp"
#include "qor_graph/desc.hpp"
#include "qor_model/document/types.hpp"

namespace qor_compile {

using qor_graph::desc::GraphDesc;
using qor_model::types::BlobRef;
using qor_model::types::DeckId;
using qor_model::types::Project;
using ChainLinkRef = std::shared_ptr<const qor_graph::bridge::ChainLink>;

/// One hosted slot of the live plugin host.
struct BridgeSlot {
  /// 0 hosted and running; 1 adds nothing to the graph; 2 a silent node with the latency.
  std::uint8_t state = 0;
  std::uint32_t latency = 0;
  ChainLinkRef link;
  /// State 2 for a chain whose host went down: a chain at the head of a
  /// track is silent too, never the track's clips unprocessed.
  bool down = false;
  /// State 1 for the first slot still in the chain of a chain whose first
  /// slots were removed: that chain is laid here, under its own first
  /// slot's node, so that it plays on until its replacement takes over.
  std::optional<MUuid> head;
  /// Which of its nodes an arrangement bus slot's chain plays under: another
  /// one each time another chain takes the slot over, so that the old one
  /// fades out beside the new one instead of the new one starting silent.
  std::uint8_t phase = 0;
};

/// The slots of a hand-over in progress.
struct OldLayout {
  /// The slots being handed over, as they were.
  std::map<MUuid, BridgeSlot> slots;
  /// Slot id → whether its chain changed; doubles as the old mix set.
  std::map<MUuid, bool> changed;
  bool empty() const { return slots.empty(); }
};

/// The hosted chains of the live plugin host; the compile only reads them.
struct Bridges {
  std::map<MUuid, BridgeSlot> slots;
  std::set<MUuid> mix;
  std::set<MUuid> plain_mix;
  std::optional<OldLayout> old;
  bool handover() const { return old && !old->empty(); }
  /// The tables the old chain of a hand-over is laid from: the old slot
  /// table, the old mix set, the same plain-mix set and no old layout.
  Bridges old_tables() const;
};

namespace target {
struct Live {};
struct Scene { MUuid id; };
struct Arrangement {};
}  // namespace target
using Target = std::variant<target::Live, target::Scene, target::Arrangement>;

struct OneShot {
  qor_graph::desc::SampleRef sample;
  bool flag = false;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  double number = 0;
};

struct PerfLoop {
  qor_graph::desc::SampleRef sample;
  std::uint64_t loop_frames = 0;
  float gain = 1.0f;
  std::uint8_t num = 4, den = 4;
};

struct SceneLoop {
  MUuid scene;
  std::uint16_t start_bar = 0, end_bar = 0;
  friend bool operator==(const SceneLoop&, const SceneLoop&) = default;
};

struct CompileOptions {
  std::optional<std::pair<MUuid, float>> perf_gain;
  std::optional<SceneLoop> scene_loop;
  Target target = target::Live{};
  const Bridges* bridges = nullptr;
  std::optional<OneShot> one_shot;
  double sample_rate = qor_ffi::stream::kDefaultRate;
  std::uint64_t generation = 0;
  std::optional<PerfLoop> perf_loop;
  ChainLinkRef monitor;
  std::shared_ptr<const alt::RotorPlan> rotors;
  bool allow_pending = false;
  std::uint8_t output_pairs = 1;
};

struct DeckRun {
  std::optional<MUuid> scene;
  bool muted = false;
};

/// The playback driver's run state of the two decks.
struct DeckState {
  std::array<DeckRun, 2> decks{};
  /// Deck A's play window in seconds.
  std::optional<std::pair<double, double>> window;
};

namespace silent {
struct External { MUuid slot, owner; bool instrument = false; };
struct DisabledInstrument { MUuid slot, track; };
struct NoInstrument { MUuid track; };
struct Streamed { BlobRef sample; MUuid slot, track; };
struct TracktionFx { MUuid slot, owner; std::uint8_t builtin = 0; };
struct StreamedClip { MUuid clip, track; };
struct ClipUnwired { MUuid clip, track; std::uint64_t bytes = 0; };
struct ZoneUnwired { BlobRef sample; MUuid slot, track; std::uint64_t bytes = 0; };
struct ClipHeaderMismatch { MUuid clip, track; std::string field; std::uint64_t stored = 0, found = 0; };
/// A scene whose tempo or meter gives no loop: it plays silent. `what` is
/// "tempo" or "meter".
struct BadTiming { MUuid scene; std::string what; };
}  // namespace silent
using NotCompiled = std::variant<silent::External, silent::DisabledInstrument, silent::NoInstrument, silent::Streamed,
                                 silent::TracktionFx, silent::StreamedClip, silent::ClipUnwired, silent::ZoneUnwired,
                                 silent::ClipHeaderMismatch, silent::BadTiming>;

struct Report {
  std::vector<std::pair<DeckId, MUuid>> scenes;
  std::vector<NotCompiled> not_compiled;
  std::vector<BlobRef> unavailable;
  std::vector<BlobRef> pending;
  bool window_dropped = false;
};

struct Compiled {
  GraphDesc desc;
  Report report;
};

/// Per scene of both decks: where its meters begin.
struct MeterSlot {
  MUuid scene;
  std::uint16_t scene_index = 0, bus_offset = 0, track_offset = 0;
};
struct MeterSlots {
  std::vector<MeterSlot> scenes;
  std::uint16_t tracks = 0, buses = 0, count = 0;
  static MeterSlots of(const Project& p);
  const MeterSlot* find(const MUuid& scene) const;
};

[[nodiscard]] std::expected<Compiled, CompileError> compile(const Project& p, const DeckState& decks,
                                                            const samples::SampleSource& source,
                                                            const CompileOptions& opt);
[[nodiscard]] std::expected<Compiled, CompileError> compile_memo(const Project& p, const DeckState& decks,
                                                                 const samples::SampleSource& source,
                                                                 const CompileOptions& opt, NoteMemo& memo);

using ChosenScenes = std::vector<std::pair<DeckId, qor_model::types::ScenePtr>>;
[[nodiscard]] std::expected<ChosenScenes, CompileError> scenes_of(const Project& p, const DeckState& decks,
                                                                  const Target& t);
/// Deck A's window in frames.
std::pair<std::uint64_t, std::uint64_t> deck_a_window(std::uint64_t loop_frames,
                                                      std::optional<std::pair<std::uint64_t, std::uint64_t>> range,
                                                      std::optional<std::pair<double, double>> window, double rate);
/// A scene's loop in frames; 0 when the tempo, meter or rate gives none.
std::uint64_t loop_frames(double rate, double bpm, std::uint8_t num, std::uint8_t den, std::uint64_t bars);
/// The frame at which a bar starts, as a scene loop range's window lays it:
/// (rate × 60 / bpm) × (beats per bar × bar), to the nearest frame; 0 when
/// the tempo, meter or rate gives none.
std::uint64_t bar_frames(double rate, double bpm, std::uint8_t num, std::uint8_t den, std::uint64_t bar);
void add_monitor(GraphDesc& g, const ChainLinkRef& link);
std::vector<double> slot_params();
[[nodiscard]] std::expected<std::vector<BlobRef>, CompileError> sample_refs(const Project& p, const DeckState& decks,
                                                                            const Target& t);
bool head_hosted(const qor_model::types::Slot& slot, const Bridges* bridges);
bool head_dry_heard(const qor_model::types::Slot& slot, const Bridges* bridges);

/// The text of a report entry, for logs and tests.
std::string describe(const NotCompiled& n);

}  // namespace qor_compile
