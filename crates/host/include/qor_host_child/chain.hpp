#pragma once
// One hosted chain of the live child: its slots, its processor set and its
// realtime thread "hc-chain-{key}".
//
// Threads: the message thread creates the chain, replaces its processor set
// under the wired lock (`Procs`) and stops the thread; the chain thread
// serves the region's blocks. The chain thread never waits for the lock: a
// block that finds it busy plays silence (result 2). Slot words are
// sequentially consistent atomics that the message, reader and chain
// threads share.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor_bridge/handover.hpp"
#include "qor_bridge/region.hpp"
#include "qor_ffi/arena.hpp"
#include "qor_hc_proc/plugin.hpp"
#include "qor_log/rt.hpp"

namespace qor_host_child::chain {

using DspPtr = std::unique_ptr<qor_hc_proc::Dsp>;
using DspCell = qor_bridge::handover::Cell<DspPtr>;

/// The cells of one processor set, shared by the set and the message thread's polls.
struct CellBlock {
  explicit CellBlock(std::size_t n) : cells(std::make_unique<DspCell[]>(n)), count(n) {}
  std::unique_ptr<DspCell[]> cells;
  std::size_t count;
};

/// A 32-bit lock word (0 free, 1 held) shared by the message thread and a chain thread.
class WiredLock {
 public:
  /// Message thread: spins 64 tries with a pause, then yields, until taken.
  void lock() noexcept;
  /// Chain thread: one try.
  bool try_lock() noexcept;
  void unlock() noexcept { word_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint32_t> word_{0};
};

/// The slot's take in progress, kept between polling passes.
struct PendingTake {
  std::uint64_t startNs = 0;
  bool forced = false;
};

struct SlotEntry {
  std::string name;
  /// "chain {key} slot {index} {name}": what a crash during its block names.
  std::string crumb;
  qor_hc_proc::PluginPtr plugin;
  std::uint32_t latency = 0;
  std::uint32_t paramCount = 0;
  std::atomic<std::uint64_t> childGen{1};
  /// The child generation of the last change the plugin made itself (an
  /// edit of its own, its editor opened), 0 when none: sets and states the
  /// engine sent are not its own.
  std::atomic<std::uint64_t> ownGen{0};
  std::atomic<std::uint64_t> lastEdits{0};
  std::atomic<std::uint64_t> reactivations{0};
  std::atomic<std::uint64_t> bypassed{0};       ///< read and zeroed by a re-activation
  std::atomic<std::uint64_t> bypassedTotal{0};  ///< the counters file's
  std::atomic<std::uint64_t> stalls{0};
  std::atomic<std::uint64_t> misaligned{0};
  std::atomic<std::uint64_t> misalignedTotal{0};
  std::atomic<std::uint64_t> hostChanges{0};
  std::atomic<std::uint64_t> rtParamWrites{0};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> editorOpen{false};
  std::atomic<bool> restartRequested{false};
  std::atomic<bool> hostSetPending{false};
  std::atomic<bool> enabled{true};
  std::mutex takeMu;
  std::optional<PendingTake> pendingTake;  ///< guarded by takeMu
};

/// The processor set, replaced only under the chain's wired lock.
struct Procs {
  bool prepared = false;
  std::shared_ptr<CellBlock> cells;
  std::vector<qor_bridge::handover::SideEntry> side;
  std::vector<std::optional<qor_bridge::handover::DelayLine>> delays;
  std::vector<qor_hc_proc::Io> io;
};

/// The chain thread's settings from the command line.
struct ThreadSettings {
  bool timeConstraint = true;
  std::uint64_t periodUs = 0;
  bool keepSamples = false;
};

class Chain;
using ChainArc = std::shared_ptr<Chain>;

/// What `stop_and_join` gives back.
struct Stopped {
  bool stopped = false;
  std::vector<std::uint64_t> samples;
};

class Chain {
 public:
  /// Message thread: the chain record, no thread yet.
  Chain(std::uint64_t key, double rate, bool render, qor_bridge::region::Region region,
        std::shared_ptr<const qor_bridge::region::ChildPage> page, std::vector<std::unique_ptr<SlotEntry>> slots,
        ThreadSettings settings);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  /// Message thread: allocates the scratch and starts "hc-chain-{key}".
  void start(const ChainArc& self);
  /// Message thread: stops the thread within `wait_ms`; a thread still
  /// running is left running and the result says not stopped.
  Stopped stop_and_join(std::uint32_t wait_ms);

  /// Chain thread (tests call it directly, with no thread running): serves block n.
  void process_block(std::uint64_t n) noexcept;

  std::uint64_t key() const noexcept { return key_; }
  double rate() const noexcept { return rate_; }
  bool render() const noexcept { return render_; }
  const qor_bridge::layout::Geometry& geometry() const noexcept { return region_.geometry(); }
  const qor_bridge::region::Region& region() const noexcept { return region_; }
  std::size_t slot_count() const noexcept { return slots_.size(); }
  SlotEntry& slot(std::size_t i) const noexcept { return *slots_[i]; }

  /// The processor set and its lock (message thread: `lock`; chain thread: `try_lock`).
  WiredLock procsLock;
  Procs procs;
  /// The message thread's own reference to the current cells.
  std::mutex cellMu;
  std::shared_ptr<CellBlock> cells;  ///< guarded by cellMu

  std::atomic<std::uint32_t> latency{0};
  std::atomic<bool> parked{false};
  std::uint64_t wiredBytes = 0;
  std::uint64_t unwiredBytes = 0;
  std::uint64_t regionWired = 0;
  std::uint64_t stackWired = 0;
  std::uint64_t stackUnwired = 0;

  /// Allocates the scratch without starting a thread (tests drive process_block).
  void make_scratch();

 private:
  void run() noexcept;
  void run_slots(std::uint32_t frames, std::uint32_t transport, const qor_hc_proc::TimeInfo& time,
                 std::uint32_t& result) noexcept;
  void probe_echo() noexcept;

  std::uint64_t key_;
  double rate_;
  bool render_;
  qor_bridge::region::Region region_;
  std::shared_ptr<const qor_bridge::region::ChildPage> page_;
  std::vector<std::unique_ptr<SlotEntry>> slots_;
  ThreadSettings settings_;
  qor_bridge::handover::Fade fade_;

  // Scratch in the wired realtime arena: two banks of channels × maxFrames
  // floats, bank A's lines, the MIDI list (room for maxMidi + 16), the faders.
  std::uint32_t channels_ = 2;
  qor_ffi::arena::ArenaSlice<float> bankA_, bankB_;
  qor_ffi::arena::ArenaSlice<std::span<float>> linesA_;
  qor_ffi::arena::ArenaSlice<qor_hc_proc::MidiEvent> midi_;
  std::size_t midiCount_ = 0;
  qor_ffi::arena::ArenaSlice<std::uint32_t> faders_;
  std::vector<std::uint64_t> samples_;       ///< timing pairs, reserved at start
  std::optional<qor_log::rt::RtLog> rtLog_;  ///< the chain thread's records; none without a log
  bool lastWaitWoke_ = false;

  std::mutex threadMu_;
  std::thread thread_;  ///< guarded by threadMu_
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace qor_host_child::chain
