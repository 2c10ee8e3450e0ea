#pragma once
// The master monitor chain: at most 32 effects that the engine hosts in the
// live plugin-host child after the master output pair, as one chain under
// keys of its own (bit 62 set). It belongs to the engine, not to the song:
// never stored, never undone, untouched by opens and closes. Every change of
// the list loads a whole new chain beside the old one, which keeps sounding
// until the host reports the new one ready; a failed rebuild leaves the list
// and the old chain as they were.
//
// Control thread only. What the model needs of the engine comes through
// `Env`, so that the model runs without a child behind it; the engine's
// side is the control's (src/monitor/).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_bridge/plugin.hpp"
#include "qor_bridge/rt/link.hpp"
#include "qor_bridge/supervisor.hpp"
#include "qor_compile/compile.hpp"
#include "qor_json/value.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::monitor {

namespace sv = qor_bridge::supervisor;
using Clock = std::chrono::steady_clock;
using qor_json::Value;
using qor_wire::codes::RpcError;
using Result = std::expected<Value, RpcError>;
using Bytes = std::shared_ptr<const std::vector<std::byte>>;
/// Names a waiting reply to `Env::answer`; none for a notification.
using Ticket = std::optional<std::uint64_t>;

inline constexpr std::size_t kMaxSlots = 32;
inline constexpr std::uint64_t kKeyBit = std::uint64_t{1} << 62;
/// The bits of a chain's graph instance that count its returns from going
/// down (bits 40 to 61, above every chain counter): each return is an
/// instance of its own, but all of them are the one chain the host holds.
inline constexpr unsigned kReturnsShift = 40;
inline constexpr std::uint64_t kReturnsBits = (kKeyBit - 1) & ~((std::uint64_t{1} << kReturnsShift) - 1);
/// The graph's instance of the chain after `returns` returns.
constexpr std::uint64_t instance_of(std::uint64_t key, std::uint64_t returns) {
  return key ^ ((returns << kReturnsShift) & kReturnsBits);
}
/// Blocks past a swap's plan, beside the chains' latency, until its
/// crossover has surely ended: the plan may wait blocks for its adoption and
/// the old chain's going (a loaded output adopts late; three blocks were seen
/// to cut a crossover short), and the fade takes one.
inline constexpr std::uint64_t kCrossoverBlocks = 12;
/// The old chain's states are waited for this long before the load goes out.
inline constexpr auto kReadsWait = std::chrono::seconds(2);
/// A new chain that is not ready this long after its load fails its rebuild.
inline constexpr std::uint64_t kLoadWaitSeconds = 30;
/// A state read or write of a request waits this long for the host.
inline constexpr auto kHostWait = std::chrono::seconds(5);
/// The block the chain is laid for while no playback owner runs.
inline constexpr std::uint32_t kNoOwnerFrames = 512;

/// One plugin of the chain.
struct MSlot {
  std::optional<qor_bridge::plugin::PluginRef> plugin;
  std::string plugin_id;
  std::string name;
  std::uint64_t serial = 0;
  /// The slot's last known state, a plugin-state container.
  Bytes state;
  std::uint32_t latency = 0;
  /// 0 VST3, 1 Audio Unit.
  std::uint8_t format = 0;
  bool enabled = true;
  bool has_editor = false;
};

/// The chain the host runs: position k holds the slot whose serial is `serials[k]`.
struct Playing {
  std::vector<std::uint64_t> serials;
  std::shared_ptr<qor_bridge::rt::ChainLink> link;
  std::uint64_t key = 0;
  /// The chain's latency when the host last reported its slots' latencies;
  /// a later announcement of the chain's latency moves the figure by the
  /// difference (the host names no slot then).
  std::uint32_t reported = 0;
  /// The graph's view of `link`, made when the link arrives.
  std::shared_ptr<const qor_graph::bridge::ChainLink> graph_link;
  /// The times the chain came back after going down: each return is an
  /// instance of its own in the graph, which crosses over to it from the
  /// silent one its host left.
  std::uint64_t returns = 0;
};

/// One rebuild: first the old chain's states are read (`loading` false),
/// then the new chain's load is sent.
struct Build {
  std::optional<std::uint64_t> new_serial;
  bool loading = false;
  std::uint64_t key = 0;
  std::set<std::uint32_t> outstanding;
  std::vector<MSlot> slots;
  Clock::time_point deadline;
  Ticket reply;
  Value answer;
  std::string op;
};

/// A state read of "masterMonitor.getFxState" waiting for the host.
struct Read {
  Ticket reply;
  Clock::time_point deadline;
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
  std::uint8_t format = 0;
};

/// A state write of "masterMonitor.setFxState" waiting for the host.
struct Apply {
  Ticket reply;
  Clock::time_point deadline;
  std::uint64_t key = 0, generation = 0;
  std::uint32_t slot = 0;
};

/// The graph's crossover from the chain a swap replaced (or to the mix, or
/// from it) to the one that took its place.
struct Crossing {
  /// When the swap was made.
  Clock::time_point made;
  /// The frame from which the plan that carries it plays; none until it is published.
  std::optional<std::uint64_t> from;
  /// Frames past `from` by which the crossover has ended: both chains'
  /// latency, the block the plan may wait for, the fade.
  std::uint64_t frames = 0;
};

struct Monitor {
  std::vector<MSlot> slots;
  std::optional<Build> build;
  std::optional<Playing> playing;
  /// The last swap's crossover while it may still run: the graph fades one
  /// chain out beside the one coming in, so a chain replaced again before
  /// that ends would cut the first one off and the mix, not yet delayed
  /// as the chains delay it, would be heard out of time.
  std::optional<Crossing> crossing;
  bool down = false;
  /// The chain is down and the host given up: no respawn will bring it
  /// back, so it leaves the path and the mix passes by until a project
  /// opened revives the host.
  bool given_up = false;
  std::vector<Read> reads;
  std::vector<Apply> applies;
  std::vector<std::pair<std::string, Value>> events;
  std::vector<std::pair<Ticket, Result>> answers;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> retired;
  std::uint64_t chain_counter = 0;
  std::uint64_t serial_counter = 0;
  std::uint64_t state_generation = 0;

  /// The engine's side: the replies the tickets name.
  std::map<std::uint64_t, qor_wire::service::Reply> waiting;
  std::uint64_t tickets = 0;
};

/// A plugin the machine's scan lists, as the front-end's id names it.
struct Found {
  std::string name;
  std::uint8_t format = 0;
  bool instrument = false;
  /// The reference to load, or why the description gives none.
  std::expected<qor_bridge::plugin::PluginRef, std::string> ref;
};

/// What the model asks of the engine.
class Env {
 public:
  virtual ~Env() = default;
  virtual Clock::time_point now() const = 0;
  /// Hands the command to the live bridge; false when refused or without one.
  virtual bool send(sv::Command c) = 0;
  /// The playback owner's block frames; 512 without an owner.
  virtual std::uint32_t block_frames() const = 0;
  virtual void recompile() = 0;
  virtual void publish(std::string_view event, Value data) = 0;
  virtual void answer(const Ticket& reply, Result r) = 0;
  /// A playback owner exists.
  virtual bool playback() const = 0;
  /// The output device runs or is being started.
  virtual bool output_running() const = 0;
  /// The frame the graph plays now; 0 without playback.
  virtual std::uint64_t frame() const = 0;
  /// The running or a pending plan still holds the chain: an instance equal
  /// to `key` but for the `ignored` bits.
  virtual bool plan_holds(std::uint64_t key, std::uint64_t ignored) const = 0;
  /// The scanned plugin the front-end's id names; none when the scan lists none.
  virtual std::optional<Found> find(std::string_view plugin_id) const = 0;
  /// The supervisor gave the host up: it is not respawned until a project is opened.
  virtual bool given_up() const = 0;
};

// ---- the model ----

/// {"op": op}, the data of "masterMonitorChanged".
Value changed(std::string_view op);
/// The hosted position of the slot's serial, while a chain is hosted.
std::optional<std::uint32_t> hosted_at(const Monitor& m, std::uint64_t serial);
/// MONITOR_BUSY while a rebuild exists, and while the output plays the
/// last swap's crossover.
std::optional<RpcError> busy(const Monitor& m, const Env& env);
void rebuild(Monitor& m, Env& env, std::vector<MSlot> slots, std::string op, Ticket reply, Value answer,
             std::optional<std::uint64_t> new_serial);
/// An empty list needs no new chain: the playing one is retired at once.
void empty_chain(Monitor& m, Env& env, std::string_view op);
void start_load(Monitor& m, Env& env);
void fail_build(Monitor& m, Env& env, std::string_view reason);
/// Closes the chain's editors and queues its unload.
void retire(Monitor& m, Env& env, std::uint64_t key);
/// One host event of a monitor chain; true asks for a recompile.
bool on_event(Monitor& m, Env& env, const sv::Event& event);
/// Deadlines, expiries, the queued events and answers, the retired chains;
/// a chain down while the host is given up leaves the path.
void tick(Monitor& m, Env& env);
/// After a publish: every retired chain without a stamp gets the frame the
/// plan takes effect at, and so does a crossover waiting for its plan,
/// which ends `settle` frames later than its own frames say.
void stamp(Monitor& m, std::uint64_t frame, std::uint64_t settle = 0);
/// A build, a state read or a state write waits.
bool pending(const Monitor& m);
/// The JUCE-style state text of a stored state of that format; none when
/// the bytes are no container of it or give nothing.
std::optional<std::string> legacy_b64(const Bytes& bytes, std::uint8_t format);
/// The chain's latency: the enabled slots' latencies plus the block times
/// the link's depth (unsigned 32-bit, wrapping); none while no chain is
/// hosted or it is down.
std::optional<std::uint32_t> latency(const Monitor& m, std::uint32_t block);
/// The graph's view of the hosted chain's link; none while none is hosted.
/// A chain that went down keeps its link, which plays silence until the host
/// loads the chain again; none while it is down with the host given up.
std::shared_ptr<const qor_graph::bridge::ChainLink> link(const Monitor& m);
/// The master monitor's requests, one a row of the method table.
enum class Request : std::uint8_t {
  GetStatus,
  ListFx,
  LoadFx,
  RemoveFx,
  MoveFx,
  SetFxEnabled,
  GetFxState,
  SetFxState,
  ShowFxEditor,
  SetMonitorChannels,
  Clear,
};
/// One master monitor request; none when the answer comes later.
std::optional<Result> serve(Monitor& m, Env& env, Request r, const Value& params, Ticket reply);
/// The same, found by its method's name (METHOD_NOT_FOUND for another name),
/// for a caller that holds only the name.
std::optional<Result> serve(Monitor& m, Env& env, std::string_view method, const Value& params, Ticket reply);

}  // namespace qor_engine_core::monitor
