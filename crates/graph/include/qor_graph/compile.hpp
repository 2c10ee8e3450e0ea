#pragma once
// The compiler: a graph description becomes a `Structure` (an executable
// schedule, its parameter layout and per-part records for the next rebuild).
//
// Road of a compile: `build` checks the description, resolves edges, splits it
// into its declared parts (or one part when they cannot be used), orders the
// parts so that each comes after the parts it reads, builds each part
// (`part_build`: order, levels, latency compensation, buffers, slots) and joins
// them (`assemble`). `build_incremental_timed` does the same from a running
// structure, rebuilding only the parts that changed and sharing every other
// part's build; when any condition for reuse fails it gives nothing and the
// caller compiles in full, which also reports the errors.
//
// One edge rule serves both roads: an audio edge from a Hold into a Sum or
// SumUnaligned is refused (`HoldFeedsSum`) by the full compile and makes the
// incremental rebuild give up; edges from summing nodes into a Hold (as
// `owners::add_hold` makes them) are accepted by both.
//
// Everything here runs on the compiling thread (the control thread or a
// render worker), allocates freely and never touches the realtime side.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "qor_ffi/stream_defaults.hpp"
#include "qor_graph/desc.hpp"
#include "qor_graph/fxhash.hpp"
#include "qor_graph/schedule.hpp"

namespace qor_graph::schedule {
// The seeded hash is the std::hash of state keys inside the compiler's sets.
}

namespace qor_graph::compile {

using desc::GraphDesc;
using desc::NodeDesc;
using desc::NodeId;
using schedule::StateKey;

/// The settings every compile is given; a structure records them and the
/// incremental rebuild compares all four.
struct CompileOptions {
  SampleRate sample_rate = qor_ffi::stream::kDefaultRate;
  BlockFrames block_frames = qor_ffi::stream::kDefaultBlockFrames;
  /// Budget for delay lines grown in place by one plan, in bytes.
  ByteCount rt_memory = 1 << 20;
  /// round(rate × 0.003) frames.
  BlockFrames fade_frames = 144;
  /// A render's plan: its delay lines play the delayed signal from the first
  /// frame (nothing was heard before), like the paths they line up with.
  bool offline = false;
  bool operator==(const CompileOptions&) const = default;
  /// Options for a rate and block size: the memory size by the block period,
  /// the fade length from the rate.
  static CompileOptions for_render(SampleRate rate, BlockFrames block);
};

// ---- errors and signatures ---------------------------------------------------

namespace err {
struct DuplicateNode { NodeId id; };
struct UnknownNode { NodeId id; };
struct Cycle {};
struct BadControlEdge { desc::Edge edge; };
struct PoolFull {};
struct Panicked {};
struct BadMix { NodeId id; };
struct BadHandover { NodeId id; };
struct RangedLoopNode { NodeId id; };
struct ClockInTwoLanes { NodeId id; desc::ClockId clock; };
struct UnalignedFeedsAlign { NodeId id; };
struct HoldFeedsSum { desc::Edge edge; };
}  // namespace err

/// Why a compile or a diff failed.
struct CompileError {
  std::variant<err::DuplicateNode, err::UnknownNode, err::Cycle, err::BadControlEdge, err::PoolFull, err::Panicked,
               err::BadMix, err::BadHandover, err::RangedLoopNode, err::ClockInTwoLanes, err::UnalignedFeedsAlign,
               err::HoldFeedsSum>
      v;
  /// The variant name with its payload in parentheses, e.g.
  /// "DuplicateNode(NodeId { uuid: 5, role: Role(0) })".
  std::string message() const;
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
};

enum class SigKind : std::uint8_t {
  Sampler, Fader, Meter, Plain, Delay, Bridge, Clip, LaneGain, Mute, OneShot, Placed, Hold, Ducker, Motion,
  Compressor, Handover, RotorGate
};

/// The signature that decides whether an existing state cell fits an op.
/// Fields a kind does not carry stay 0, so equality is field-wise.
struct Sig {
  SigKind kind = SigKind::Plain;
  /// Delay: the line length in frames (a power of two).
  FrameCount cap = 0;
  std::uint64_t instance = 0;
  std::uint32_t params = 0;
  std::uint64_t audio = 0;
  bool streamed = false;
  std::uint32_t scratch = 0;
  std::uint64_t start = 0;
  std::uint64_t plan_start = 0;
  bool operator==(const Sig&) const = default;
  std::string text() const;
};

/// The state an op needs. For a Delay need, `sig.cap` is the delay asked
/// for; `sig_of` turns it into the line length.
/// The exchange a fresh Bridge cell makes its state from; it never makes two
/// needs differ (the signature's instance does).
struct NeedExchange {
  std::shared_ptr<const bridge::Exchange> x;
  bool operator==(const NeedExchange&) const { return true; }
};

struct Need {
  std::optional<Sig> sig;
  std::uint8_t bridge_depth = 0;
  /// A bridge: the frames a fresh exchange plays before its chain's first
  /// real results (the blocks it runs behind and the chain's own latency).
  std::uint32_t bridge_fill = 0;
  NeedExchange exchange;
  double ducker_amount = 0;
  /// The envelope level a fresh ducker state starts from.
  float ducker_level = 1.0f;
  bool none() const { return !sig; }
  bool operator==(const Need&) const = default;
};

/// The length of the line made for a delay of `c` frames: the smallest power
/// of two strictly above c (2 for c = 0).
FrameCount delay_line_frames(FrameCount c);
/// The signature a need records in the slot map.
Sig sig_of(const Need& n);

// ---- part build ----------------------------------------------------------------

/// Per node behind a SumUnaligned: which lanes it carries and their latencies.
struct LaneRec {
  bool set = false;
  NodeId sum;
  std::uint32_t base = 0;
  std::array<std::uint32_t, 3> clock{};
  bool operator==(const LaneRec&) const = default;
};

/// What a part exports to later parts about one of its outputs.
struct ExtInfo {
  std::uint32_t latency = 0;
  std::uint8_t mask = 0;
  LaneRec lane;
  bool operator==(const ExtInfo&) const = default;
};

struct InputEntry {
  /// 0: a node of this part; 1: an import.
  std::uint8_t place = 0;
  std::uint32_t index = 0;
  bool control = false;
};

/// One part's input to `part_build`.
struct PartIn {
  std::vector<const NodeDesc*> nodes;
  std::vector<std::uint8_t> fade;
  /// Offsets (nodes + 1) into `entries`.
  std::vector<std::uint32_t> in_off;
  std::vector<InputEntry> entries;
  std::vector<std::uint8_t> exported;
  std::vector<NodeId> import_ids;
  std::vector<ExtInfo> imports;
};

struct ParamRange {
  std::uint32_t op = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

struct BridgeMark {
  std::uint64_t op = 0;
  std::uint32_t level = 0;
  std::uint64_t bridge = 0;
};

struct Export {
  NodeId id;
  std::uint32_t out = kNone;
  ExtInfo info;
};

/// One built part, shared read-only once built.
struct PartBuild {
  std::vector<schedule::Node> ops;
  std::vector<std::uint32_t> inputs;
  std::vector<std::uint32_t> vcas;
  std::vector<Need> needs;
  std::vector<ParamRange> params;
  std::vector<schedule::Lane> lanes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;
  std::vector<BridgeMark> bridges;
  std::vector<Export> exports;
  /// The imports as built: what they were when this part read them.
  std::vector<NodeId> import_ids;
  std::vector<ExtInfo> imports;
  /// For each op, its node's index within the part; kNone for a delay step.
  std::vector<std::uint32_t> op_node;
  std::uint32_t buffers = 0;
  std::uint32_t slots = 0;
  std::uint32_t samplers = 0, vca_count = 0, bridge_count = 0, clip_count = 0;
  std::uint32_t latency = 0;
};

using DelayKeys = std::unordered_set<StateKey, fxhash::FxBuild>;

/// Builds one part; the result is written into `out`.
[[nodiscard]] std::expected<void, CompileError> part_build(PartBuild& out, const PartIn& in, const DelayKeys& kept,
                                                           const CompileOptions& opt);

// ---- assembly --------------------------------------------------------------------

using NodeList = std::shared_ptr<const std::vector<NodeDesc>>;

struct Piece {
  NodeList nodes;
  std::shared_ptr<const PartBuild> build;
  std::uint32_t part = 0;
};

struct ParamSpan {
  std::uint32_t part = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

/// Parameter key → schedule-wide slot.
struct ParamLayout {
  std::vector<std::uint32_t> bases;
  fxhash::NodeMap<ParamSpan> map;
  std::optional<std::uint32_t> get(const desc::ParamKey& k) const;
  /// The node's schedule-wide first slot and slot count.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> node(const NodeId& id) const;
};

/// The need of every op of a schedule, read through the parts' shared builds
/// (an unchanged part's needs are never copied).
class Needs {
 public:
  void add(std::shared_ptr<const PartBuild> build, std::uint32_t op_base);
  std::size_t size() const { return size_; }
  /// The need of schedule op `i` (below `size()`).
  const Need& operator[](std::size_t i) const;
  bool operator==(const Needs& o) const;

 private:
  std::vector<std::shared_ptr<const PartBuild>> builds_;
  std::vector<std::uint32_t> bases_;
  std::size_t size_ = 0;
  mutable std::size_t last_ = 0;
};

struct Assembled {
  std::shared_ptr<const schedule::Schedule> schedule;
  ParamLayout params;
  Needs needs;
  /// Per piece: its op range [first, second).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> op_ranges;
};

Assembled assemble(const std::vector<Piece>& pieces, const std::vector<desc::SampleRef>& keep, const GraphDesc& g,
                   const CompileOptions& opt);

// ---- structures ------------------------------------------------------------------

/// A node of the running graph that the new one has dropped, with its edges.
struct RetireEntry {
  NodeDesc node;
  std::vector<desc::Edge> edges;
};

using IndexMap = std::shared_ptr<const fxhash::NodeMap<std::uint32_t>>;
using EdgeList = std::shared_ptr<const std::vector<desc::Edge>>;

struct PartInfo {
  std::uint32_t part = 0;
  std::shared_ptr<const PartBuild> build;
  /// The part's own nodes, then the retirees placed in it.
  NodeList nodes;
  std::uint32_t own = 0;
  /// NodeId → index within the part (own nodes, then placed retirees).
  IndexMap map;
  /// Cross-part audio edges entering the part.
  std::vector<desc::Edge> incoming;
  /// Description edges of the part whose destination lies in another part.
  EdgeList leaving;
  /// Every description edge of the part, as listed.
  EdgeList edges;
  std::uint32_t op_start = 0, op_end = 0;
  /// The running part this one was taken from (reused).
  std::optional<std::uint32_t> from;
  /// Reuse forbidden next time: the part held retiring state / a delay state.
  bool retire_flag = false;
  bool delay_flag = false;
};

struct Structure {
  std::shared_ptr<const schedule::Schedule> schedule;
  std::shared_ptr<const ParamLayout> params;
  /// One per op of the schedule.
  Needs needs;
  /// Per part in part order; empty when compiled as one part.
  std::vector<PartInfo> parts;
  std::uint32_t part_count = 0;
  CompileOptions options;
  std::vector<RetireEntry> retired;
  /// The description compiled, when the caller keeps it for later compiles.
  std::shared_ptr<const GraphDesc> source;
};

using StateKeys = std::unordered_set<StateKey, fxhash::FxBuild>;

/// Compiles a whole description.
[[nodiscard]] std::expected<Structure, CompileError> build(const GraphDesc& g, const std::vector<RetireEntry>& retiring,
                                                          const std::vector<desc::SampleRef>& keep,
                                                          const StateKeys& running, const CompileOptions& opt);

struct Range {
  std::uint32_t begin = 0, end = 0;
  bool operator==(const Range&) const = default;
};
struct PartRanges {
  std::vector<Range> nodes;
  std::vector<Range> edges;
};

/// The node and edge ranges of the declared parts, or nothing when there are
/// none or the starts are out of order or out of range.
std::optional<PartRanges> desc_parts(const GraphDesc& g);
/// Parts in build order (Kahn with the lowest part first), nothing on a cycle.
std::optional<std::vector<std::uint32_t>> part_order(std::uint32_t parts,
                                                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs);
/// Kind shape equality: variant and settings, never parameter values.
bool same_kind(const desc::Kind& a, const desc::Kind& b);
schedule::ClipEntry clip_entry(const desc::kind::Clip& c, const CompileOptions& opt);
schedule::NodeChase node_chase(const GraphDesc& g, const std::shared_ptr<const chase::ChaseIndex>& index,
                               desc::ClockId clock, bool with_releases, SampleRate rate);
/// (node, lag on its clock) of every Fader, LaneGain, Ducker, Motion and
/// RotorGate op, in schedule order.
[[nodiscard]] std::expected<std::vector<std::pair<NodeId, std::uint32_t>>, CompileError> clock_lags(
    const GraphDesc& g, const CompileOptions& opt);

/// A phase timer: off, or the time of the previous mark.
struct Timer {
  bool on = false;
  std::chrono::steady_clock::time_point mark{};
};
std::uint64_t lap(Timer& t);

// ---- incremental rebuild -----------------------------------------------------------

/// Nanoseconds per phase: setup, gather and reuse checks, part builds,
/// assembly, finishing.
struct Timings {
  std::array<std::uint64_t, 5> ns{};
};

/// One flag per part, set when the part changed; nothing when the splits
/// fail or the part counts differ.
std::optional<std::vector<bool>> changed_parts(const GraphDesc& running, const GraphDesc& next);

/// The running structure with only the changed parts rebuilt, or nothing
/// (compile in full).
std::optional<Structure> build_incremental_timed(const Structure& running, const GraphDesc& next,
                                                 const std::vector<bool>& changed,
                                                 const std::vector<desc::SampleRef>& keep, const StateKeys& running_keys,
                                                 const CompileOptions& opt,
                                                 const std::vector<IndexMap>* node_maps, Timings* timings);

/// Per retiree, the part it is placed in: the first part found at the other
/// end of one of its edges, repeated over unplaced retirees until a pass
/// places none.
template <class Lookup>
std::vector<std::optional<std::uint32_t>> assign_retire(const std::vector<RetireEntry>& retirees, Lookup&& part_of,
                                                        std::uint32_t part_count);

struct ChainReuse {
  bool same = false;
  std::uint32_t old_index = 0;
};
/// For each new part: whether it shares its build with the old part of the
/// same number; nothing when no part is shared or the lists do not correspond.
std::optional<std::vector<ChainReuse>> chain_reuse(const Structure& old, const Structure& next);

/// The signature of an installed cell.
Sig install_sig(const schedule::Install& inst);
/// A signature as one word without spaces: its kind, then its fields in
/// declaration order in brackets ("Delay[4096,0,0,0,0,0,0,0]").
std::string to_text(const Sig& s);

// ---- state cells -------------------------------------------------------------------

/// A new cell for a need, or nothing for the need none.
std::unique_ptr<schedule::StateCell> fresh_cell(const Need& n, const CompileOptions& opt);

using Spares = std::vector<schedule::Install>;
using Streams = std::unordered_map<std::uint64_t, std::unique_ptr<desc::StreamRead>>;

/// Takes the first spare with the key, mode and a fitting cell (and the
/// slot, with `match_slot`); the last spare takes its place.
std::optional<schedule::Install> take_cached(Spares& spares, const StateKey& key, schedule::InstallMode mode,
                                             const Sig& sig, bool match_slot, std::uint32_t slot);

/// Binds a cell (a fitting spare, else a new cell in a popped slot) to the
/// key and appends the install; nothing when no slot is free.
std::optional<std::uint32_t> alloc_fresh(const StateKey& key, const Need& need, const Sig& sig, bool fade,
                                         std::uint32_t fade_start, const CompileOptions& opt,
                                         std::vector<std::uint32_t>& free_slots, Spares& spares,
                                         std::vector<schedule::Install>& installs, std::vector<std::uint32_t>& taken,
                                         Streams& streams);

// ---- implementation of the template ----------------------------------------------

template <class Lookup>
std::vector<std::optional<std::uint32_t>> assign_retire(const std::vector<RetireEntry>& retirees, Lookup&& part_of,
                                                        std::uint32_t part_count) {
  std::vector<std::optional<std::uint32_t>> placed(retirees.size());
  fxhash::NodeMap<std::size_t> index = fxhash::map_with_capacity<std::size_t>(retirees.size());
  for (std::size_t i = 0; i < retirees.size(); ++i) index.emplace(retirees[i].node.id, i);
  bool progress = true;
  while (progress) {
    progress = false;
    for (std::size_t i = 0; i < retirees.size(); ++i) {
      if (placed[i]) continue;
      const NodeId self = retirees[i].node.id;
      for (const auto& e : retirees[i].edges) {
        const NodeId other = e.from == self ? e.to : e.from;
        std::optional<std::uint32_t> p = part_of(other);
        if (!p) {
          auto it = index.find(other);
          if (it != index.end()) p = placed[it->second];
        }
        if (p && *p < part_count) {
          placed[i] = p;
          progress = true;
          break;
        }
      }
    }
  }
  return placed;
}

}  // namespace qor_graph::compile

template <>
struct std::hash<qor_graph::schedule::StateKey> : qor_graph::fxhash::FxBuild {};
