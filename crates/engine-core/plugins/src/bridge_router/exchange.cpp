// The plugin host's side of the graph's hosted-chain exchange.
#include "qor_engine_core/plugins/bridge_router/exchange.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace qor_engine_core::bridge_router {

namespace gb = qor_graph::bridge;
namespace rt = qor_bridge::rt;

namespace {

using Counter = rt::AudioCounters::Counter;

/// The graph's chase index answering the exchange's chase queries.
class IndexChase final : public rt::ChaseQuery {
 public:
  const qor_graph::chase::ChaseIndex* index = nullptr;

  // The note callback is a plain function without captures, so the sink travels through its void
  // pointer and is cast back inside. Without an index no note is reported.
  void sounding(std::uint64_t position, std::uint64_t span, rt::ChaseSink& sink) const noexcept override {
    if (index == nullptr) return;
    index->sounding(position, span, &sink, [](void* cx, std::uint8_t note, std::uint8_t velocity) noexcept {
      static_cast<rt::ChaseSink*>(cx)->note({note, velocity});
    });
  }
};

// One chain's working state on the graph's side: it turns each piece of a block into a host block
// context, passes it to the bridge's chain state and carries the counters back as differences.
class HostChainRt final : public gb::ChainRt {
 public:
  // The most events one run hands on; the region's own MIDI records are
  // fewer, and what they cannot take the exchange carries or drops.
  static constexpr std::size_t kMaxEvents = 4096;

  // The event buffer gets its full size here, so gathering notes during a visit writes into
  // existing elements and never grows the vector.
  explicit HostChainRt(std::unique_ptr<rt::ChainState> st) : st_(std::move(st)), midi_(kMaxEvents) {}

  bool visit(const gb::ChainLink& link, const gb::Piece& p, std::span<float> left, std::span<float> right,
             std::span<const qor_graph::desc::NoteEvent> notes, std::span<const double> params,
             const qor_graph::chase::ChaseIndex* chase, gb::Tally& tally) noexcept override {
    // Only a link whose exchange is a HostExchange, as graph_link builds it, can be served; any
    // other returns false before the chain state or the tally is touched.
    const auto* x = dynamic_cast<const HostExchange*>(link.exchange.get());
    if (x == nullptr) return false;
    rt::BlockContext cx;
    cx.block_id = p.block_id;
    cx.offset = p.offset;
    cx.frames = p.frames;
    cx.block_frames = p.block_frames;
    cx.timeline = p.timeline;
    cx.sample_pos = p.sample_pos;
    cx.loop_start = p.loop_start;
    cx.loop_end = p.loop_end;
    cx.rate = p.rate;
    cx.tempo = {p.tempo.bpm, p.tempo.numerator, p.tempo.denominator, p.tempo.bar_origin_ppq};
    cx.playing = p.playing;
    cx.jumped = p.jumped;
    // A stopped transport hands on no notes, but the visit still goes ahead with audio and
    // parameters.
    const std::size_t count = p.playing ? gather(p, notes) : 0;
    chase_.index = chase;
    // The source and the span over it live on this stack frame, so they hold only for the
    // visit_chased call below. The span stays empty unless the piece asks for a chase and an index
    // was given.
    const rt::ChaseSource source{&chase_, {}};
    const std::span<const rt::ChaseSource> sources =
        p.chase && chase != nullptr ? std::span<const rt::ChaseSource>(&source, 1) : std::span<const rt::ChaseSource>();
    const bool posted =
        st_->visit_chased(x->link(), cx, left, right, {midi_.data(), count}, params, counters_, sources);
    report(tally);
    return posted;
  }

  void suspend() noexcept override { st_->suspend(); }
  void prime() noexcept override { st_->prime(); }
  bool primed() const noexcept override { return st_->primed(); }
  // Ending the priming can count events of its own, so they are reported here instead of waiting
  // for the next visit.
  void end_priming(gb::Tally& tally) noexcept override {
    st_->end_priming(counters_);
    report(tally);
  }

 private:
  /// The run's events in timeline order, each run of the loop once.
  std::size_t gather(const gb::Piece& p, std::span<const qor_graph::desc::NoteEvent> notes) noexcept {
    std::uint64_t dropped = 0;
    const std::size_t count = rt::piece_events(p.timeline, p.frames, p.loop_start, p.loop_end, notes,
                                               std::span<rt::MidiEvent>(midi_), dropped);
    if (dropped != 0) counters_.add(Counter::MidiDropped, dropped);
    return count;
  }

  /// Adds what this chain counted since its last report to the graph's block.
  void report(gb::Tally& tally) noexcept {
    // The chain's counters are running totals while the tally takes increments. With 4 reported
    // and 7 counted, 3 is added and 7 remembered, so an unchanged counter adds nothing next time.
    // The tally must number its counters as AudioCounters does, since the index is passed straight
    // through.
    for (std::size_t i = 0; i < rt::AudioCounters::Count; ++i) {
      const std::uint64_t now = counters_.get(static_cast<Counter>(i));
      if (now != reported_[i]) tally.add(i, now - reported_[i]);
      reported_[i] = now;
    }
  }

  std::unique_ptr<rt::ChainState> st_;
  rt::AudioCounters counters_;
  std::array<std::uint64_t, rt::AudioCounters::Count> reported_{};
  std::vector<rt::MidiEvent> midi_;
  IndexChase chase_;
};

}  // namespace

HostExchange::HostExchange(std::shared_ptr<const rt::ChainLink> link, std::uint64_t identity)
    : link_(std::move(link)), identity_(identity) {}

std::unique_ptr<gb::ChainRt> HostExchange::state(std::uint32_t params, std::uint8_t depth, std::uint32_t block_frames,
                                                 std::uint32_t fade_frames) const {
  // The create call takes the depth before the parameter count, the reverse of this method's own
  // order.
  return std::make_unique<HostChainRt>(rt::ChainState::create(identity_, depth, params, block_frames, fade_frames));
}

// Rings the link's group and moves the doorbell's counts into the tally. These counters belong to
// the exchange, apart from those each HostChainRt keeps. A link without a page has nothing to
// ring.
void HostExchange::wake(std::uint64_t value, gb::Tally& tally) const noexcept {
  if (!link_->page) return;
  rt::ring_group(*link_->page, link_->ring_group, value, rings_);
  const std::uint64_t rings = rings_.get(Counter::Rings), ticks = rings_.get(Counter::RingTicksTotal);
  tally.add(Counter::Rings, rings - rings_reported_);
  tally.add(Counter::RingTicksTotal, ticks - ticks_reported_);
  rings_reported_ = rings;
  ticks_reported_ = ticks;
  // The last ring's duration is a level, not a total, so it is set rather than added. The longest
  // only rises: at 90, a ring of 120 replaces it and one of 70 does not.
  const std::uint64_t last = rings_.get(Counter::RingTicksLast);
  tally.set(Counter::RingTicksLast, last);
  if (last > tally.get(Counter::RingTicksLongest)) tally.set(Counter::RingTicksLongest, last);
  // Errors are moved instead of compared with a remembered value: once added, the count returns to
  // zero, so the next call adds only new ones.
  if (const std::uint64_t errors = rings_.get(Counter::DoorbellErrors); errors != 0) {
    tally.add(Counter::DoorbellErrors, errors);
    rings_.set(Counter::DoorbellErrors, 0);
  }
}

// Wraps a bridge link for the graph; a null link gives a null result.
std::shared_ptr<const gb::ChainLink> graph_link(std::shared_ptr<const rt::ChainLink> link, std::uint64_t identity) {
  if (!link) return nullptr;
  auto g = std::make_shared<gb::ChainLink>();
  // The page is named by the chain's doorbell, so chains ringing different
  // groups of one child get rings of their own; it keeps the whole link
  // alive for as long as the graph holds it.
  const void* bell = link->page ? static_cast<const void*>(&link->page->doorbell(link->ring_group))
                                : static_cast<const void*>(link.get());
  g->page = std::shared_ptr<const void>(link, bell);
  g->instance = identity;
  // A link without targets takes no parameters.
  g->param_count = link->targets ? static_cast<std::uint32_t>(link->targets->size()) : 0;
  // A depth of 0 is raised to 1, so the graph always sees at least one block.
  g->block_depth = link->depth == 0 ? 1 : link->depth;
  g->latency = link->latency;
  g->exchange = std::make_shared<const HostExchange>(link, identity);
  return g;
}

}  // namespace qor_engine_core::bridge_router
