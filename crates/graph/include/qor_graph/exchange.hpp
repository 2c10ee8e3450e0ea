#pragma once
// The graph's side of a hosted chain: what a Bridge op hands to the chain's
// exchange with the plugin host and what it gets back. The host's side
// implements these interfaces; a chain link carries its exchange, so the
// graph never sees the host's region, rings or wire.
//
// Threads:
// - Control side: `Exchange::state` (allocates the chain's realtime state
//   when a plan's state cells are made).
// - Realtime (the audio device thread): `ChainRt::visit`, `ChainRt::suspend`,
//   the priming (`prime`, `primed`, `end_priming`) and `Exchange::wake`.
//   None of them allocates, locks, waits or throws.
// - The render worker (an offline graph): the same calls and
//   `ChainRt::collect`, which waits for the plugin host's answer.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "qor_graph/desc.hpp"
#include "qor_graph/payloads.hpp"

namespace qor_graph::bridge {

/// The exchange's counters, in the host side's order ("bridgeLate" first,
/// then the ring statistics and the skipped chases). Every chain of a graph
/// adds into the one block its realtime side owns.
struct Tally {
  static constexpr std::size_t kCount = 16;
  static constexpr std::size_t kNamed = 11;
  std::array<std::atomic<std::uint64_t>, kCount> v{};
  std::uint64_t get(std::size_t i) const noexcept { return v[i].load(std::memory_order_relaxed); }
  /// Single writer (the realtime thread).
  void add(std::size_t i, std::uint64_t n) noexcept {
    v[i].store(v[i].load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  void set(std::size_t i, std::uint64_t n) noexcept { v[i].store(n, std::memory_order_relaxed); }
};

/// One run of a sub-block as a Bridge op hands it to its chain.
struct Piece {
  /// The cursor frame at the sub-block's end: one value per device block.
  std::uint64_t block_id = 0;
  std::uint32_t offset = 0, frames = 0, block_frames = 0;
  /// The op's clock at the run's start (the events' clock) and at the sub-block's start.
  std::uint64_t timeline = 0, sample_pos = 0;
  std::uint64_t loop_start = 0, loop_end = 0;
  double rate = 48000;
  Tempo tempo;
  bool playing = false, jumped = false;
  /// A chase of the notes already sounding is asked for at this run's start.
  bool chase = false;
};

/// One hosted chain's realtime state for one plan.
class ChainRt {
 public:
  virtual ~ChainRt() = default;
  /// Realtime: one run of a sub-block. `left` and `right` hold the run's
  /// input and receive the chain's output; `notes` are the op's events in
  /// frame order on its clock; `chase` answers the notes sounding at a
  /// position (may be null). True when this call posted the block (the
  /// walk then wakes the chain's ring).
  virtual bool visit(const ChainLink& link, const Piece& piece, std::span<float> left, std::span<float> right,
                     std::span<const desc::NoteEvent> notes, std::span<const double> params,
                     const chase::ChaseIndex* chase, Tally& tally) noexcept = 0;
  /// Realtime: stops exchanging until the child has caught up; the output
  /// fades from the last sample it played.
  virtual void suspend() noexcept = 0;
  /// Realtime: a device start warms the chain before the clocks run: until
  /// the child answers in time, a result missing when due is waited for and
  /// not late. A chain without an exchange to warm has nothing to do.
  virtual void prime() noexcept {}
  /// Realtime: whether the chain is warm again since `prime`.
  virtual bool primed() const noexcept { return true; }
  /// Realtime: the start goes on without the chain; a result it still waits
  /// for is late from now on (counted into `tally`).
  virtual void end_priming(Tally& tally) noexcept { (void)tally; }
  /// Realtime: true when the last `visit` posted its block and left the
  /// answer for `collect` (an offline chain: the walk posts the blocks of
  /// every chain it can before it waits for any); until then the visit's
  /// buffers are the chain's, not the walk's.
  virtual bool pending() const noexcept { return false; }
  /// Realtime: waits for the answer the last `visit` left and writes it (or
  /// silence) into that visit's buffers.
  virtual void collect() noexcept {}
};

/// A hosted chain's exchange with the plugin host, shared by its links.
class Exchange {
 public:
  virtual ~Exchange() = default;
  /// Control side: a fresh realtime state for a chain of `params`
  /// parameters, `depth` blocks behind, in blocks of `block_frames`, with
  /// output fades of `fade_frames`.
  virtual std::unique_ptr<ChainRt> state(std::uint32_t params, std::uint8_t depth, std::uint32_t block_frames,
                                         std::uint32_t fade_frames) const = 0;
  /// Realtime: wakes the child's thread for the chain's ring with a value
  /// that changes every device block.
  virtual void wake(std::uint64_t value, Tally& tally) const noexcept = 0;
};

}  // namespace qor_graph::bridge
