// The live plugin chains between their two owners, the decks (clocks 0 and
// 1) and the arrangement (clock 2): the handoff's begin, its completion on
// the playback tick, the plugin states a hand-back owes and their receipts.
#include <algorithm>

#include "qor_compile/ids.hpp"
#include "qor_engine_core/playback/play.hpp"

namespace qor_engine_core::play {

namespace owners = qor_graph::owners;
using qor_json::Object;
using qor_json::Value;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr qor_graph::desc::Role kGate{38}, kHold{45};
constexpr auto kReceiptTimeout = std::chrono::milliseconds(200);

/// The graph control as the handoff drives it. The realtime side counts
/// frames, not blocks: a block is `block_frames` of its cursor. Its clocks
/// run and stop as the decks' do, so that a completion right after a
/// publication starts on the new plan and a begin stops an owed run too.
class HandoffControl final : public owners::GraphControl {
 public:
  HandoffControl(Play& p, qor_graph::control::Control& g, std::uint64_t block_frames)
      : p_(p), g_(g), block_(block_frames) {}
  bool set_param_at(const qor_graph::desc::ParamKey& key, double value) override { return g_.set_param(key, value); }
  void flush() override { g_.flush(); }
  bool clock_running(std::uint32_t clock) const override { return p_.clock_running(clock); }
  void clock_run(std::uint32_t clock, bool run) override { p_.run_clock(clock, run); }
  std::uint64_t processed_blocks() const override { return g_.counters()->cursor.get() / std::max<std::uint64_t>(block_, 1); }
  bool device_stopped() const override { return g_.device_is_stopped(); }

 private:
  Play& p_;
  qor_graph::control::Control& g_;
  std::uint64_t block_;
};

}  // namespace

Value WriteBack::json() const {
  return Value(Object{{"chainKey", Value(chain_key)}, {"gen", Value(gen)}, {"slot", Value(static_cast<std::uint64_t>(slot))}});
}

std::uint8_t handoff_code(const std::optional<owners::Refused>& r) {
  if (!r) return kHandoffBegun;
  switch (*r) {
    case owners::Refused::AlreadyOwner: return 0;
    case owners::Refused::Busy: return 1;
    case owners::Refused::NoGate: return 2;
  }
  return 2;
}

owners::OwnerKeys Play::owner_keys() const {
  namespace ids = qor_compile::ids;
  const auto& g = graph_->model();
  owners::OwnerKeys k;
  if (g.node(ids::kLiveMute, kGate)) k.gate0 = qor_graph::desc::ParamKey{{ids::kLiveMute, kGate}, 0};
  if (g.node(ids::kArrangement, kGate)) k.gate1 = qor_graph::desc::ParamKey{{ids::kArrangement, kGate}, 0};
  // The holds of the party that gives the chains away: the decks' when the
  // arrangement takes them, the arrangement's on a hand-back.
  for (const auto& deck : {ids::kDeckA, ids::kDeckB})
    if (g.node(deck, kHold)) k.keys1.push_back(qor_graph::desc::ParamKey{{deck, kHold}, 0});
  if (g.node(ids::kArrangement, kHold)) k.keys0.push_back(qor_graph::desc::ParamKey{{ids::kArrangement, kHold}, 0});
  k.clocks0 = {0, 1};
  k.clock1 = 2;
  return k;
}

void Play::reset_handoff() {
  handoff_ = owners::Handoff{};
  handoff_.limit = kReceiptTimeout;
  handoff_awaits_ = false;
  owed_.clear();
}

std::uint8_t Play::arrangement_play() {
  HandoffControl gc(*this, *graph_, block_frames_);
  const auto now = SteadyClock::now();
  const std::uint8_t code = handoff_code(handoff_.begin(gc, owner_keys(), 1, {2}, false, now));
  if (code == kHandoffBegun) {
    handoff_began_ = now;
    handoff_awaits_ = false;
  }
  return code;
}

std::uint8_t Play::hand_back_owing(std::vector<std::uint32_t> starts, std::vector<WriteBack> owed) {
  if (owed.size() > kOwedMax) owed.resize(kOwedMax);
  HandoffControl gc(*this, *graph_, block_frames_);
  const auto now = SteadyClock::now();
  const std::uint8_t code = handoff_code(handoff_.begin(gc, owner_keys(), 0, std::move(starts), !owed.empty(), now));
  if (code == kHandoffBegun) {
    handoff_began_ = now;
    handoff_awaits_ = !owed.empty();
    owed_ = std::move(owed);
  }
  return code;
}

void Play::state_receipt(std::uint64_t chain_key, std::uint32_t slot, std::uint64_t gen) {
  if (owed_.empty()) return;
  std::erase_if(owed_, [&](const WriteBack& w) { return w.chain_key == chain_key && w.slot == slot && w.gen <= gen; });
  if (owed_.empty()) {
    handoff_.receipt(SteadyClock::now());
    handoff_awaits_ = false;
  }
}

void Play::drop_owed(std::uint64_t chain_key, std::uint32_t slot) {
  if (owed_.empty()) return;
  std::erase_if(owed_, [&](const WriteBack& w) { return w.chain_key == chain_key && w.slot == slot; });
  if (owed_.empty()) {
    handoff_.receipt(SteadyClock::now());
    handoff_awaits_ = false;
  }
}

void Play::handoff_tick() {
  if (!handoff_.open()) return;
  HandoffControl gc(*this, *graph_, block_frames_);
  const auto done = handoff_.tick(gc, owner_keys(), SteadyClock::now());
  if (!done) return;
  handoff_awaits_ = false;
  if (done->timed_out && !owed_.empty()) {
    qor_json::Array all;
    for (const auto& w : owed_) all.push_back(w.json());
    const WriteBack& first = owed_.front();
    notices_.push_back(Value(Object{{"kind", Value("handbackStateLate")}, {"chainKey", Value(first.chain_key)},
                                    {"slot", Value(static_cast<std::uint64_t>(first.slot))}, {"gen", Value(first.gen)},
                                    {"owed", Value(std::move(all))}, {"flagged", Value(true)}}));
  }
  owed_.clear();
  // A clock the completion started on a stopped device brings the device up.
  if (!device_started_ && (clock_running(0) || clock_running(1) || clock_running(2))) want_device();
}

std::optional<SteadyClock::time_point> Play::gate_wait_deadline() const {
  if (!handoff_.open()) return std::nullopt;
  const auto base = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(3.5 * static_cast<double>(block_frames_) / rate_hz_));
  SteadyClock::duration wait = std::max<SteadyClock::duration>(base, std::chrono::milliseconds(100));
  if (handoff_awaits_) wait = std::max(wait, base + handoff_.limit);
  return handoff_began_ + wait;
}

}  // namespace qor_engine_core::play
