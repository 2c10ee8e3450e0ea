#pragma once
// The supervisor's own state: everything here belongs to the thread
// "qor-bridge-super" except the inbound channel's items, which the reader and
// reaper threads of each child incarnation make.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qor_bridge/depth.hpp"
#include "qor_bridge/region.hpp"
#include "qor_bridge/supervisor.hpp"
#include "qor_ffi/fd.hpp"
#include "qor_ffi/mach.hpp"

namespace qor_bridge::supervisor {

/// Largest latency in frames the engine takes from the child.
inline constexpr std::uint32_t kMaxLatency = 1048576;

/// A normalised value from the child, clamped into 0..1.
inline float unit_clamp(float v) { return v < 0 ? 0.0f : (v > 1 ? 1.0f : v); }

/// Why a reader thread stopped.
struct ReaderEnd {
  enum class Kind { Eof, EofMidFrame, Io, Decoder, Descriptors };
  Kind kind = Kind::Eof;
  std::string io;                          ///< Io: the error's text
  std::optional<codec::ProtoError> error;  ///< Decoder
};

namespace in {
struct Request {
  std::optional<std::string> corr;
  Command command;
  bool counted = true;  ///< sent through Bridge::send (the stop's own request is not)
};
struct Frame {
  std::uint64_t incarnation = 0;
  codec::Frame frame;
  BlobTicket ticket;
};
struct End {
  std::uint64_t incarnation = 0;
  ReaderEnd end;
};
struct Exit {
  std::uint64_t incarnation = 0;
  qor_ffi::os::ChildExit exit;
};
}  // namespace in

using Inbound = std::variant<in::Request, in::Frame, in::End, in::Exit>;
using InboundChannel = Channel<Inbound>;

/// Shared between the handle and the supervisor thread.
struct Shared {
  std::shared_ptr<InboundChannel> inbound;
  std::shared_ptr<ControlCounters> counters;
  std::shared_ptr<BlobGate> gate;
  std::atomic<std::uint64_t> queued{0};
};

/// The inbound channel's receiving end: dropping it closes the channel and the gate.
class InboundRx {
 public:
  InboundRx(std::shared_ptr<InboundChannel> ch, std::shared_ptr<BlobGate> gate)
      : ch_(std::move(ch)), gate_(std::move(gate)) {}
  InboundRx(InboundRx&&) noexcept = default;
  ~InboundRx() {
    if (ch_) ch_->close();
    if (gate_) gate_->close();
  }
  std::optional<Inbound> recv_for(Duration d) { return ch_->recv_for(d); }

 private:
  std::shared_ptr<InboundChannel> ch_;
  std::shared_ptr<BlobGate> gate_;
};

/// What a reply must find.
struct Pending {
  enum class Kind { Read, Hello, Generations, Plain, ReloadRead, ParamList, ParamSet, SlotEnabled, LogSet, Shutdown };
  Kind kind = Kind::Plain;
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
  std::uint32_t first = 0, count = 0;  ///< param list
  std::uint32_t id = 0;                ///< param set
  bool burst = false;
  std::uint64_t token = 0;
  std::uint64_t levels = 0;         ///< log set
  std::chrono::nanoseconds sent{};  ///< when it was written (a param set's outcome is watched)
};

struct Outgoing {
  Pending pending;
  std::vector<std::byte> bytes;
  qor_ffi::Fd fd;  ///< passed with the frame, closed after the write
};

/// Supervisor clock times: nanoseconds since the configured clock's start.
using Time = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

struct ChildRec {
  std::uint64_t incarnation = 0;
  std::uint32_t pid = 0;
  std::shared_ptr<qor_ffi::os::Child> proc;
  qor_ffi::Fd sock;
  std::shared_ptr<region::ChildPage> page;
  bool verified = false;
  bool doomed = false;
  std::optional<DeathReason> reason;
  qor_ffi::bridge::MachReceive spawn_port, boot_port;
  qor_ffi::bridge::MachSend send_right;
  Instant spawn_started{}, hello_sent{};
  Time up_since{}, hello_deadline{};
  std::deque<Outgoing> out;
  std::map<std::uint64_t, Pending> inflight;
  std::set<std::pair<std::uint64_t, std::uint32_t>> awaiting_verify;
  std::uint64_t last_slow_stamp = 0;
  std::vector<std::string> own_args;  ///< `args` and the crash-log arguments it was started with
  bool reader_ended = false;
  /// A write that failed (why), and when: nothing is written after it.
  std::optional<std::string> torn;
  Instant torn_at{};
  /// An exit with status 2 before the hello was verified waits here for the
  /// reader's end: the hello reply may still be on its way behind it.
  std::optional<qor_ffi::os::ChildExit> early_exit;
};

struct SlotRec {
  std::string name;
  std::vector<std::string> notices;
  std::optional<StateBlob> state;  ///< the state the engine last gave or captured
  bool applied = false, loaded = false;
  bool editor_open = false, editor_touched = false, has_editor = true;
  std::uint32_t latency = 0, param_count = 0;
  std::uint32_t reactivations = 0, bypassed_total = 0, stalls = 0;
  std::uint64_t child_gen = 0, captured_gen = 0;
  /// Of this child, the generation up to which the plugin's own changes were
  /// told to the engine or read (a set's reply may carry `child_gen` past
  /// one unseen); 0 after a death.
  std::uint64_t own_seen = 0;
  bool set_since_capture = false, capture_mark = false;
  Time stamp{}, read_at{};
  /// Parameters the child confirmed setting since `state` was given or read
  /// (by parameter id, the value the plugin took): a reload sets them again
  /// over it, so a death before the next read loses none.
  std::map<std::uint32_t, float> held;
  /// Every set the child confirmed since the engine last gave a state, read
  /// or not, with its place in the order they were confirmed: a chain taking
  /// this slot over sets those over the state the engine gives it that the
  /// read it came from (if any) did not have.
  std::map<std::uint32_t, std::pair<float, std::uint64_t>> confirmed;
  std::uint64_t confirmations = 0;
  /// The digests of the latest reads, each with the confirmations before it.
  std::deque<std::pair<std::string, std::uint64_t>> reads_seen;
  /// A set the child confirmed (or one carried in from a replaced slot).
  void confirm(std::uint32_t id, float value) {
    held.insert_or_assign(id, value);
    confirmed.insert_or_assign(id, std::pair{value, ++confirmations});
  }
  /// A state the engine gave: what it holds is the engine's to know.
  void given() {
    held.clear();
    confirmed.clear();
    reads_seen.clear();
  }
  /// The sets confirmed after the read whose state has `digest`; all of
  /// them when no read of this slot gave that state.
  std::vector<std::pair<std::uint32_t, float>> confirmed_after(const std::optional<std::string>& digest) const {
    std::uint64_t since = 0;
    if (digest)
      for (auto r = reads_seen.rbegin(); r != reads_seen.rend(); ++r)
        if (r->first == *digest) {
          since = r->second;
          break;
        }
    std::vector<std::pair<std::uint32_t, float>> out;
    for (const auto& [id, v] : confirmed)
      if (v.second > since) out.emplace_back(id, v.first);
    return out;
  }
};

struct ChainRec {
  ChainSpec spec;
  std::vector<SlotRec> slots;
  std::vector<bool> enabled_sent;
  bool loaded = false, ready = false, down = false, parked = false;  ///< ready: ChainReady emitted for this load
  std::uint32_t latency = 0;
  std::uint32_t states_outstanding = 0;
  std::uint64_t wired = 0, unwired = 0;
  Time load_started{};
  std::shared_ptr<region::Region> region;
  // Wedge watch.
  std::uint64_t seen_completed = 0;
  Time progress_at{};
  std::optional<std::uint64_t> probe_token;
  Time probe_at{};
  Time set_probe_answered{};  ///< a set's outcome is late again only this long after the last answered probe
  std::optional<depth::DepthController> depth;  ///< made when the engine loads the chain
};

using SlotKey = std::pair<std::uint64_t, std::uint32_t>;

/// The capture burst that runs (at most one).
struct BurstRec {
  std::uint64_t token = 0;
  std::deque<SlotKey> queue;
  std::set<SlotKey> asked, answered;
  bool list_complete = false;
  Time deadline{};
  std::uint64_t budget = 0, bytes = 0;
  std::vector<ev::Burst::Read> reads;
  std::vector<ev::Burst::TooLarge> too_large;
};

/// A chain waiting to be reloaded after a quarantine.
struct Reload {
  std::uint64_t key = 0;
  std::set<std::uint32_t> slots;  ///< still being read back
  Time due{};
};

}  // namespace qor_bridge::supervisor
