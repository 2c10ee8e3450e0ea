#pragma once
// The metas of every request, reply and event, as records with their keys
// in wire order (see fields.hpp for the reading and writing rules). The
// engine writes requests and reads replies and events; the child the
// other way round. Each record's `fields` is its one list of keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_bridge/codec/fields.hpp"
#include "qor_bridge/codec/frame.hpp"
#include "qor_json/value.hpp"

namespace qor_bridge::codec {

// ---- enumerations ----

/// A chain of the project played live, or one opened for an offline render.
enum class Role { Live, Render };
std::string_view wire_word(Role r) noexcept;
std::optional<Role> read_word(std::string_view s, Role*) noexcept;

/// How a state.set blob reads: a plugin-state container, or unknown (every
/// word other than "qorp" reads as unknown).
enum class StateMode { Qorp, Unknown };
std::string_view wire_word(StateMode m) noexcept;
std::optional<StateMode> read_word(std::string_view s, StateMode*) noexcept;

// ---- requests ----

/// The empty object: ping, state.generations, shutdown and the
/// acknowledging replies of the chain, state, editor and workgroup requests.
struct Empty {
  using IsRecord = void;
  template <class S, class V>
  static void fields(S&, V&) {}
  bool operator==(const Empty&) const = default;
};

struct Hello {
  using IsRecord = void;
  std::string childId;
  std::uint32_t fds = 0;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("childId", s.childId);
    v("fds", s.fds);
  }
  bool operator==(const Hello&) const = default;
};

/// The parts of a log.set that passed its checks.
struct LogSetChecked {
  std::uint64_t levels = 0;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> expiry;  ///< seconds, nanoseconds
  bool operator==(const LogSetChecked&) const = default;
};

struct LogSet {
  using IsRecord = void;
  std::uint64_t levels = 0;
  std::optional<std::uint64_t> expiresInMs;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("levels", s.levels, Key::Required);
    v("expiresInMs", s.expiresInMs, Key::OmitNone);
  }
  /// Every nibble a known level, the expiry within one day, and an expiry
  /// whenever any area is at debug or trace; else the refusal text.
  std::expected<LogSetChecked, std::string> check() const;
  bool operator==(const LogSet&) const = default;
};

/// One slot of a chain.load. The plugin reference stays a JSON value here;
/// the chain loader reads it with the reference checks.
struct SlotDesc {
  using IsRecord = void;
  std::optional<qor_json::Value> plugin;
  bool enabled = true;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("plugin", s.plugin, Key::OmitNone);
    v("enabled", s.enabled, Key::OmitTrue);
  }
  bool operator==(const SlotDesc&) const = default;
};

/// The tap slot value meaning "no tap".
inline constexpr std::uint32_t kNoTapSlot = 4294967295u;

struct ChainLoad {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint64_t instanceId = 0;
  Role role = Role::Live;
  std::uint32_t group = 0;
  double rate = 0;
  std::uint32_t maxFrames = 0;
  std::uint32_t chIn = 0;
  std::uint32_t chOut = 0;
  std::uint32_t maxMidi = 0;
  std::uint32_t maxParams = 0;
  std::uint32_t tapSlot = 0;
  std::vector<SlotDesc> slots;
  std::uint32_t fds = 0;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("instanceId", s.instanceId);
    v("role", s.role);
    v("group", s.group);
    v("rate", s.rate);
    v("maxFrames", s.maxFrames);
    v("chIn", s.chIn);
    v("chOut", s.chOut);
    v("maxMidi", s.maxMidi);
    v("maxParams", s.maxParams);
    v("tapSlot", s.tapSlot);
    v("slots", s.slots);
    v("fds", s.fds);
  }
  bool operator==(const ChainLoad&) const = default;
};

/// chain.unload, chain.prepare, chain.park, chain.prepareFresh; and the
/// events chain.unloaded and chain.parked.
struct ChainRef {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  bool ok = false;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("ok", s.ok);
  }
  bool operator==(const ChainRef&) const = default;
};

/// chain.unpark, and the event chain.unparked.
struct ChainUnpark {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t group = 0;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("group", s.group);
  }
  bool operator==(const ChainUnpark&) const = default;
};

struct StateSet {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  std::uint64_t gen = 0;
  StateMode mode = StateMode::Qorp;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot);
    v("gen", s.gen);
    v("mode", s.mode);
  }
  bool operator==(const StateSet&) const = default;
};

/// editor.open, editor.close; the engine also reads editor.availability so.
struct EditorRef {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::optional<std::uint32_t> slot;
  bool guardReset = false;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot, Key::NullNone);
    v("guardReset", s.guardReset, Key::OmitFalse);
  }
  bool operator==(const EditorRef&) const = default;
};

struct WorkgroupAttach {
  using IsRecord = void;
  std::uint64_t token = 0;
  std::optional<std::string> bootstrapName;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("token", s.token);
    v("bootstrapName", s.bootstrapName, Key::NullNone);
  }
  bool operator==(const WorkgroupAttach&) const = default;
};

struct StateGet {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  bool cached = false;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot);
    v("cached", s.cached);
  }
  bool operator==(const StateGet&) const = default;
};

struct ParamList {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot);
    v("offset", s.offset);
    v("count", s.count);
  }
  bool operator==(const ParamList&) const = default;
};

struct SlotEnabled {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  bool enabled = false;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey, Key::Required);
    v("slot", s.slot, Key::Required);
    v("enabled", s.enabled, Key::Required);
  }
  bool operator==(const SlotEnabled&) const = default;
};

struct ParamSet {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  std::uint32_t pluginId = 0;
  float value = 0;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey, Key::Required);
    v("slot", s.slot, Key::Required);
    v("pluginId", s.pluginId, Key::Required);
    v("value", s.value, Key::Required);
  }
  bool operator==(const ParamSet&) const = default;
};

/// Error codes of the error reply.
inline constexpr std::int32_t kCodeRepeated = -32600;
inline constexpr std::int32_t kCodeNotServed = -32601;
inline constexpr std::int32_t kCodeBadMeta = -32602;
inline constexpr std::int32_t kCodeInternal = -32603;

/// Sent with flags 5 in place of any reply.
struct ErrorReply {
  using IsRecord = void;
  std::int32_t code = 0;
  std::string message;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("code", s.code);
    v("message", s.message);
  }
  bool operator==(const ErrorReply&) const = default;
};

// ---- replies ----

struct HelloReply {
  using IsRecord = void;
  std::uint32_t pid = 0;
  std::uint32_t protocol = 0;
  std::string childId;
  std::string host;
  std::vector<std::string> formats;
  bool machSlot0 = false;
  std::uint64_t wiredBytes = 0;
  std::uint64_t unwiredBytes = 0;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("pid", s.pid);
    v("protocol", s.protocol);
    v("childId", s.childId);
    v("host", s.host);
    v("formats", s.formats);
    v("machSlot0", s.machSlot0);
    v("wiredBytes", s.wiredBytes, Key::OmitZero);
    v("unwiredBytes", s.unwiredBytes, Key::OmitZero);
  }
  bool operator==(const HelloReply&) const = default;
};

struct GenEntry {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  std::uint64_t childGen = 0;
  bool editorOpen = false;
  /// The child generation of the plugin's last change of its own, 0 when none.
  std::uint64_t ownGen = 0;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot);
    v("childGen", s.childGen);
    v("editorOpen", s.editorOpen);
    v("ownGen", s.ownGen, Key::OmitZero);
  }
  bool operator==(const GenEntry&) const = default;
};

struct Generations {
  using IsRecord = void;
  std::vector<GenEntry> slots;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("slots", s.slots);
  }
  bool operator==(const Generations&) const = default;
};

struct LogSetReply {
  using IsRecord = void;
  std::uint64_t levels = 0;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("levels", s.levels, Key::Required);
  }
  bool operator==(const LogSetReply&) const = default;
};

struct StateGetReply {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  std::uint64_t childGen = 0;
  bool ok = true;
  std::optional<std::string> reason;  ///< "tooLarge" when the state exceeds a blob
  std::optional<std::uint64_t> bytes;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot);
    v("childGen", s.childGen);
    v("ok", s.ok, Key::OmitTrue);
    v("reason", s.reason, Key::OmitNone);
    v("bytes", s.bytes, Key::OmitNone);
  }
  bool operator==(const StateGetReply&) const = default;
};

struct ParamEntry {
  using IsRecord = void;
  std::uint32_t id = 0;  ///< slot in bits 24..31, parameter index in bits 0..23
  std::string name;
  std::uint32_t pluginId = 0;
  bool automatable = false;
  float defaultValue = 0;
  float value = 0;
  std::uint32_t stepCount = 0;
  std::string label;
  std::uint32_t order = 0;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("id", s.id);
    v("name", s.name);
    v("pluginId", s.pluginId);
    v("automatable", s.automatable);
    v("default", s.defaultValue);
    v("value", s.value);
    v("stepCount", s.stepCount);
    v("label", s.label);
    v("order", s.order);
  }
  bool operator==(const ParamEntry&) const = default;
};

struct ParamListReply {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  std::uint32_t total = 0;
  std::vector<ParamEntry> params;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot);
    v("total", s.total);
    v("params", s.params);
  }
  bool operator==(const ParamListReply&) const = default;
};

struct SlotEnabledReply {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  bool enabled = false;
  bool ok = false;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot);
    v("enabled", s.enabled);
    v("ok", s.ok);
  }
  bool operator==(const SlotEnabledReply&) const = default;
};

struct ParamSetReply {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  std::uint32_t pluginId = 0;
  float value = 0;
  /// The slot's state generation with the set: a read holds it from there on.
  std::optional<std::uint64_t> childGen;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot);
    v("pluginId", s.pluginId);
    v("value", s.value);
    v("childGen", s.childGen, Key::OmitNone);
  }
  bool operator==(const ParamSetReply&) const = default;
};

// ---- events ----

struct SlotInfo {
  using IsRecord = void;
  bool ok = false;
  std::string name;
  std::uint32_t channels = 0;
  std::uint32_t latency = 0;
  std::uint32_t paramCount = 0;
  bool hasEditor = true;
  std::vector<std::string> notices;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("ok", s.ok);
    v("name", s.name);
    v("channels", s.channels);
    v("latency", s.latency);
    v("paramCount", s.paramCount);
    v("hasEditor", s.hasEditor, Key::OmitTrue);
    v("notices", s.notices, Key::OmitEmpty);
  }
  bool operator==(const SlotInfo&) const = default;
};

struct ChainLoaded {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  bool ok = false;
  std::vector<SlotInfo> slots;
  std::uint32_t latency = 0;
  std::uint32_t paramCount = 0;
  std::uint64_t wiredBytes = 0;
  std::uint64_t unwiredBytes = 0;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("ok", s.ok);
    v("slots", s.slots);
    v("latency", s.latency);
    v("paramCount", s.paramCount);
    v("wiredBytes", s.wiredBytes);
    v("unwiredBytes", s.unwiredBytes);
  }
  bool operator==(const ChainLoaded&) const = default;
};

struct ChainPrepared {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  bool ok = false;
  std::optional<std::uint64_t> wiredBytes;
  std::optional<std::uint64_t> unwiredBytes;
  std::vector<std::vector<std::string>> slotNotices;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("ok", s.ok);
    v("wiredBytes", s.wiredBytes, Key::OmitNone);
    v("unwiredBytes", s.unwiredBytes, Key::OmitNone);
    v("slotNotices", s.slotNotices, Key::OmitEmpty);
  }
  bool operator==(const ChainPrepared&) const = default;
};

struct Applied {
  using IsRecord = void;
  bool component = false;
  bool controller = false;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("component", s.component);
    v("controller", s.controller);
  }
  bool operator==(const Applied&) const = default;
};

/// state.applied and state.verified.
struct StateApplied {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  std::uint64_t gen = 0;
  bool ok = false;
  std::optional<Applied> applied;
  std::optional<std::uint64_t> childGeneration;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot);
    v("gen", s.gen);
    v("ok", s.ok);
    v("applied", s.applied, Key::OmitNone);
    v("childGeneration", s.childGeneration, Key::OmitNone);
  }
  bool operator==(const StateApplied&) const = default;
};

struct LatencyChanged {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t latency = 0;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("latency", s.latency);
  }
  bool operator==(const LatencyChanged&) const = default;
};

struct EditorClosed {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  std::uint64_t childGen = 0;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot);
    v("childGen", s.childGen);
  }
  bool operator==(const EditorClosed&) const = default;
};

/// editor.availability as the child writes it.
struct Availability {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  bool available = false;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot);
    v("available", s.available);
  }
  bool operator==(const Availability&) const = default;
};

struct Log {
  using IsRecord = void;
  std::string level;
  std::string message;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("level", s.level);
    v("message", s.message);
  }
  bool operator==(const Log&) const = default;
};

struct WorkgroupAttached {
  using IsRecord = void;
  std::uint64_t token = 0;
  bool ok = false;
  bool joined = false;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("token", s.token);
    v("ok", s.ok);
    v("joined", s.joined);
  }
  bool operator==(const WorkgroupAttached&) const = default;
};

struct SlotReactivated {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  std::uint32_t slot = 0;
  std::uint32_t flags = 0;
  std::uint32_t bypassedBlocks = 0;
  std::uint64_t cycleNs = 0;
  std::uint32_t latency = 0;
  bool forcedTake = false;
  std::uint32_t misaligned = 0;
  bool takeGivenUp = false;
  bool abandoned = false;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("slot", s.slot);
    v("flags", s.flags);
    v("bypassedBlocks", s.bypassedBlocks);
    v("cycleNs", s.cycleNs);
    v("latency", s.latency);
    v("forcedTake", s.forcedTake);
    v("misaligned", s.misaligned);
    v("takeGivenUp", s.takeGivenUp);
    v("abandoned", s.abandoned);
  }
  bool operator==(const SlotReactivated&) const = default;
};

struct ChainPreparedFresh {
  using IsRecord = void;
  std::uint64_t chainKey = 0;
  bool ok = false;
  double ms = 0;
  std::uint32_t latency = 0;
  std::optional<std::vector<std::vector<std::string>>> slotNotices;
  std::optional<std::string> error;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("chainKey", s.chainKey);
    v("ok", s.ok);
    v("ms", s.ms);
    v("latency", s.latency);
    v("slotNotices", s.slotNotices, Key::OmitNone);
    v("error", s.error, Key::OmitNone);
  }
  bool operator==(const ChainPreparedFresh&) const = default;
};

// ---- checks ----

/// Engine reader thread: checks the meta of one frame from the child
/// against the record of its kind (every frame with the error bit as an
/// ErrorReply). A refusal is a BadMeta: a protocol fault of the child.
std::expected<void, ProtoError> check_to_core(const Frame& frame);

/// "a {kind name} {reply|event|error reply} (id {id}) the core refuses: {error}".
std::string refusal_text(const Frame& frame, const ProtoError& error);

/// The byte budget of one param.list page.
inline constexpr std::size_t kParamPageBudget = 49152;
/// The leading rows whose compact JSON fits the budget (the first always).
std::vector<ParamEntry> page_within(std::vector<ParamEntry> rows, std::size_t budget);

/// At most 8 distinct notices of 1..64 ASCII letters and digits, in order.
std::vector<std::string> slot_notices_clamped(const std::vector<std::string>& notices);

}  // namespace qor_bridge::codec
