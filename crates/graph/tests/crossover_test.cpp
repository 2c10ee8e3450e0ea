// Chains that take over from one another while the graph plays: the master
// monitor's chain changed through the graph control, heard block by block.

#include <cmath>

#include "rt_fixture.hpp"

namespace qor_graph::test {
namespace {

/// A hosted chain that scales what it is given by `k` at once.
struct ScalingChain final : bridge::ChainRt {
  float k;
  explicit ScalingChain(float f) : k(f) {}
  bool visit(const bridge::ChainLink&, const bridge::Piece&, std::span<float> left, std::span<float> right,
             std::span<const desc::NoteEvent>, std::span<const double>, const chase::ChaseIndex*,
             bridge::Tally&) noexcept override {
    for (auto& x : left) x *= k;
    for (auto& x : right) x *= k;
    return true;
  }
  void suspend() noexcept override {}
};
struct ScalingExchange final : bridge::Exchange {
  float k;
  explicit ScalingExchange(float f) : k(f) {}
  std::unique_ptr<bridge::ChainRt> state(std::uint32_t, std::uint8_t, std::uint32_t, std::uint32_t) const override {
    return std::make_unique<ScalingChain>(k);
  }
  void wake(std::uint64_t, bridge::Tally&) const noexcept override {}
};

constexpr std::uint64_t kMonitorKey = std::uint64_t{1} << 62;
constexpr std::uint32_t kLatency = 16, kBlock = 512, kFade = 144;

/// `g` with a master monitor chain of key `key` scaling by `k` (none when `k` is 0).
desc::GraphDesc with_monitor(desc::GraphDesc g, std::uint64_t key, float k) {
  if (k == 0.0f) return g;
  auto link = std::make_shared<bridge::ChainLink>();
  link->instance = kMonitorKey + key;
  link->latency = kLatency;
  link->exchange = std::make_shared<const ScalingExchange>(k);
  g.add(desc::Uuid{kMonitorKey + key, desc::kMasterMonitor.uuid.lo}, desc::kMasterMonitor.role,
        kind::Bridge{link, nullptr, false});
  return g;
}

float rise(std::uint64_t p) {
  return p >= kFade ? 1.0f : 0.5f - 0.5f * std::cos(3.14159265f * static_cast<float>(p) / kFade);
}

// A monitor chain loaded, swapped or removed while the block plays: the mix
// goes on as it was (the old chain's output, or the mix itself) until the
// new path has played out the latency of what it replaces and its own, then
// both cross once on the fade law, never both at full and never neither.
TEST(MasterCrossover, ANewChainTakesOverFromTheOldOneOrTheMixOnTheSameFrames) {
  struct Case {
    const char* what;
    float before, after;  // the chains' gains; 0: no chain
  };
  const Case cases[] = {
      {"a chain loaded on the bare mix", 0.0f, 3.0f},
      {"a chain swapped for another", 2.0f, 3.0f},
      {"the last chain removed", 2.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(control::EngineOptions::make(kBlock, 48000), with_monitor(strip_parts(), 1, c.before));
    g_probe.gain = 0.5f;
    for (int i = 0; i < 3; ++i) h.block(kBlock);
    ASSERT_TRUE(h.ctl->replace_model(with_monitor(strip_parts(), 2, c.after), control::kAtOnce));
    std::vector<float> heard;
    for (int i = 0; i < 3; ++i) {
      h.block(kBlock);
      for (std::size_t f = 0; f < kBlock; ++f) heard.push_back(h.left(f));
    }
    const float mix = static_cast<float>(h.rt().current_plan()) * 0.5f;
    const float from = c.before == 0.0f ? 1.0f : c.before, to = c.after == 0.0f ? 1.0f : c.after;
    constexpr std::size_t kAt = kLatency + kBlock;  // the chains' latency and the exchange's block
    for (std::size_t t = 0; t < heard.size(); ++t) {
      const float g = t < kAt ? 0.0f : rise(t - kAt);
      ASSERT_NEAR(heard[t], mix * ((1.0f - g) * from + g * to), 1e-5f) << t;
    }
  }
}

}  // namespace
}  // namespace qor_graph::test
