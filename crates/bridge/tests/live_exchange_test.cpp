// Hosted chains of the real plugin-host child driven as the graph and the
// render worker drive them: blocks on a simulated audio clock, a child that
// stops answering, depth raises, restarts with held notes, capture bursts
// and offline renders.

#include <signal.h>

#include "../../ffi/tests/own_process.hpp"
#include "qor_bridge/region.hpp"
#include "qor_bridge/render.hpp"
#include "qor_bridge/rt/exchange.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "supervisor_fixture.hpp"

namespace qor_bridge::supervisor::test {
namespace {

constexpr std::uint32_t kFrames = 128;

Config live_child(Host& h) {
  Config c = h.config("unused");
  c.program = QOR_HOST_CHILD_BIN;
  c.args = {"--no-tc"};
  return c;
}

/// Stops the child and waits until the kernel says it is stopped.
void stop_child(pid_t pid) {
  ASSERT_TRUE(own_process::signal_child_of(::getpid(), pid, SIGSTOP));
  ASSERT_TRUE(eventually([&] {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
  }));
}

/// A chain of fake slots whose gain knob is the graph's parameter 0.
ChainSpec gain_chain(std::uint64_t key, std::size_t slots = 1, codec::Role role = codec::Role::Live) {
  ChainSpec c;
  c.key = key;
  for (std::size_t i = 0; i < slots; ++i) c.slots.push_back(SlotSpec{plugin::PluginRef{plugin::FakeRef{}}, true});
  c.geometry = layout::Geometry{kFrames, 2, 2, 16, 4, layout::kNoTap};
  c.role = role;
  c.targets = std::make_shared<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0});
  return c;
}

/// The graph's side of one chain: device blocks paced by a simulated clock.
struct Audio {
  std::shared_ptr<rt::ChainLink> link;
  std::unique_ptr<rt::ChainState> state;
  rt::AudioCounters ctr;
  std::vector<float> left = std::vector<float>(kFrames), right = std::vector<float>(kFrames);
  std::uint64_t block = 0;
  double gain_param = 0.25;  // the fake's gain is 2 × this

  explicit Audio(std::shared_ptr<rt::ChainLink> l) : link(std::move(l)) {
    state = rt::ChainState::create(1, link->depth, 1, kFrames, 32);
  }

  /// One device block of input 1.0; the output's first and last samples.
  std::pair<float, float> step(std::span<const rt::MidiEvent> ev = {}, std::span<const rt::ChaseSource> chase = {}) {
    std::fill(left.begin(), left.end(), 1.0f);
    std::fill(right.begin(), right.end(), 1.0f);
    rt::BlockContext cx;
    cx.block_id = block;
    cx.frames = cx.block_frames = kFrames;
    cx.timeline = cx.sample_pos = block * kFrames;
    cx.playing = true;
    const double params[] = {gain_param};
    bool posted = false;
    {
      const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      posted = state->visit_chased(*link, cx, left, right, ev, params, ctr, chase);
      if (posted) rt::ring_group(*link->page, link->ring_group, block + 1, ctr);
    }
    ++block;
    std::this_thread::sleep_for(3ms);  // a little over a block at 48 kHz
    return {left[0], left[kFrames - 1]};
  }

  /// Runs blocks until a whole block plays `want`, at most `limit` blocks.
  bool until(float want, int limit = 2000) {
    for (int i = 0; i < limit; ++i) {
      const auto [first, last] = step();
      if (first == want && last == want && left[kFrames / 2] == want) return true;
    }
    return false;
  }
};

TEST(LiveExchange, BlocksComeBackThroughTheFakeGainAndTheBreakerFollowsAStoppedChild) {
  Host h;
  h.start(live_child(h));
  h.send(cmd::LoadChain{gain_chain(5)});
  const auto* ready = h.wait<ev::ChainReady>();
  ASSERT_NE(ready, nullptr);
  ASSERT_TRUE(ready->link && ready->link->region && ready->link->page);
  Audio a(ready->link);
  const auto allocations = qor_ffi::alloc_guard::thread_rt_allocations();

  // Depth 1: the first block is silence, then the processed input.
  EXPECT_EQ(a.step().first, 0.0f);
  EXPECT_TRUE(a.until(0.5f));
  a.gain_param = 0.5;
  EXPECT_TRUE(a.until(1.0f));

  const auto pid = static_cast<pid_t>(h.find<ev::ChildUp>()->pid);
  stop_child(pid);
  for (int i = 0; i < 40; ++i) a.step();
  EXPECT_TRUE(a.state->breaker_open());
  EXPECT_GE(a.ctr.get(rt::AudioCounters::BreakerOpens), 1u);
  EXPECT_GE(a.ctr.get(rt::AudioCounters::Silenced), 30u);
  EXPECT_EQ(a.step().first, 0.0f);  // no dry pass: silence
  ASSERT_TRUE(own_process::signal_child_of(::getpid(), pid, SIGCONT));
  EXPECT_TRUE(a.until(1.0f));
  EXPECT_FALSE(a.state->breaker_open());
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), allocations);
  EXPECT_EQ(a.ctr.get(rt::AudioCounters::DoorbellErrors), 0u);
}

TEST(LiveExchange, NotesHeldAcrossARestartAreChasedOnTheNewChain) {
  Host h;
  h.start(live_child(h));
  h.send(cmd::LoadChain{gain_chain(6)});
  const auto* ready = h.wait<ev::ChainReady>();
  ASSERT_NE(ready, nullptr);
  Audio a(ready->link);
  const rt::MidiEvent on{a.block * kFrames + 10, {0x90, 62, 99}};
  a.step(std::span(&on, 1));
  ASSERT_TRUE(a.until(0.5f));

  EXPECT_TRUE(own_process::signal_child_of(::getpid(), static_cast<pid_t>(h.find<ev::ChildUp>()->pid), SIGKILL));
  const auto* again = h.wait<ev::ChainReady>([](const auto& e) { return e.incarnation == 2; });
  ASSERT_NE(again, nullptr);
  ASSERT_NE(again->link->region, ready->link->region);
  // The graph makes a new state for the new link and chases what sounds.
  Audio b(again->link);
  const rt::ChaseNote held[] = {{62, 99}};
  const rt::ChaseSource chase[] = {{nullptr, held}};
  b.step({}, chase);
  const auto& region = *again->link->region;
  ASSERT_EQ(region.posted().load(), 1u);
  const auto half = region.half(1);
  ASSERT_EQ(half.read_head().midiCount, 1u);
  const auto& rec = half.midi()[0];
  EXPECT_EQ((std::vector<int>{int(rec.frame), rec.bytes[0], rec.bytes[1], rec.bytes[2]}),
            (std::vector<int>{5, 0x90, 62, 99}));
  EXPECT_TRUE(b.until(0.5f));
  EXPECT_EQ(b.state->chased_notes(), 1u);
}

TEST(LiveExchange, SlowBlocksRaiseTheDepthToTwo) {
  Host h;
  Config c = live_child(h);
  c.clock = h.clock;
  c.restart_delays = {2s, 4s, 8s};
  h.start(std::move(c));
  h.send(cmd::LoadChain{gain_chain(8)});
  const auto* ready = h.wait<ev::ChainReady>();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->link->depth, 1);
  const auto& region = *ready->link->region;
  // One block in 50 at 60 % or more of the period, as the child counts them.
  const ev::DepthChange* change = nullptr;
  for (int i = 0; i < 40 && change == nullptr; ++i) {
    region.load_bucket(12).fetch_add(2);
    region.load_bucket(1).fetch_add(98);
    h.clock->advance(1s);
    change = h.wait<ev::DepthChange>(nullptr, 100ms);
  }
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->key, 8u);
  EXPECT_EQ(change->link->depth, 2);
  EXPECT_EQ(change->link->region, ready->link->region);
  EXPECT_TRUE(eventually([&] { return h.ctr().chains_depth2.load() == 1; }));

  // The exchange takes the new depth at once while fresh: two blocks behind.
  Audio a(change->link);
  EXPECT_EQ(a.state->depth(), 2);
  EXPECT_EQ(a.step().first, 0.0f);
  EXPECT_EQ(a.step().first, 0.0f);
  EXPECT_TRUE(a.until(0.5f));
  EXPECT_EQ(a.state->depth(), 2);
  // A raised chain stays raised.
  for (int i = 0; i < 5; ++i) {
    region.load_bucket(0).fetch_add(1000);
    h.clock->advance(1s);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.count<ev::DepthChange>(), 1u);
}

TEST(LiveExchange, ACaptureBurstReadsManyChainsWithinItsBudgetAndDeadline) {
  Host h;
  h.start(live_child(h));
  for (std::uint64_t k = 1; k <= 4; ++k) h.send(cmd::LoadChain{gain_chain(k, 2)});
  ASSERT_TRUE(eventually([&] { return h.count<ev::ChainReady>() == 4; }));

  const auto t0 = std::chrono::steady_clock::now();
  h.send(cmd::StartBurst{5, 5s, 1 << 20, {}});
  const auto* burst = h.wait<ev::Burst>([](const auto& e) { return e.token == 5; });
  ASSERT_NE(burst, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The loads moved every slot's child generation: all eight are read.
  ASSERT_EQ(burst->reads.size(), 8u);
  for (const auto& r : burst->reads) {
    EXPECT_EQ(r.digest, state_sha(*r.bytes));
    EXPECT_EQ(r.generation, 1u);
  }
  EXPECT_TRUE(burst->unfinished.empty());
  EXPECT_FALSE(burst->superseded);
  EXPECT_NE(h.find<ev::Moved>(), nullptr);
  EXPECT_EQ(h.count<ev::StateRead>(), 0u);  // burst reads come only in the Burst

  // Nothing changed since: only the marked slot is due, and a budget of 0 reads nothing.
  h.send(cmd::StartBurst{6, 5s, 0, {{3, 1}}});
  const auto* empty = h.wait<ev::Burst>([](const auto& e) { return e.token == 6; });
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->reads.empty());
  EXPECT_EQ(empty->unfinished, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{3, 1}}));
  EXPECT_EQ(h.ctr().burst_last_unfinished.load(), 1u);

  // A budget smaller than one state stops after the first reads in flight.
  h.send(cmd::StartBurst{7, 5s, 1, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}});
  const auto* small = h.wait<ev::Burst>([](const auto& e) { return e.token == 7; });
  ASSERT_NE(small, nullptr);
  EXPECT_GE(small->reads.size(), 1u);
  EXPECT_LE(small->reads.size(), 2u);
  EXPECT_EQ(small->reads.size() + small->unfinished.size(), 5u);  // (3, 1) is still marked
}

TEST(LiveExchange, ABurstCutShortByADeathListsWhatWasNotRead) {
  Host h;
  h.start(live_child(h));
  h.send(cmd::LoadChain{gain_chain(1, 3)});
  ASSERT_NE(h.wait<ev::ChainReady>(), nullptr);
  const auto pid = static_cast<pid_t>(h.find<ev::ChildUp>()->pid);
  stop_child(pid);
  h.send(cmd::StartBurst{9, 30s, 1 << 20, {{1, 0}, {1, 2}}});
  // The supervisor takes its commands in order: once it refuses an editor of
  // no chain, the burst sent before is running against the stopped child.
  h.send(cmd::OpenEditor{999, 0});
  ASSERT_NE(h.wait<ev::EditorUnavailable>([](const auto& e) { return e.key == 999; }), nullptr);
  EXPECT_TRUE(own_process::signal_child_of(::getpid(), pid, SIGKILL));
  const auto* burst = h.wait<ev::Burst>();
  ASSERT_NE(burst, nullptr);
  EXPECT_TRUE(burst->reads.empty());
  EXPECT_EQ(burst->unfinished, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 0}, {1, 2}}));
  EXPECT_EQ(burst->incarnation, 1u);
}

TEST(LiveExchange, ANewBurstSupersedesTheRunningOneAndTakesOverItsSlots) {
  Host h;
  h.start(live_child(h));
  h.send(cmd::LoadChain{gain_chain(1, 3)});
  ASSERT_NE(h.wait<ev::ChainReady>(), nullptr);
  const auto pid = static_cast<pid_t>(h.find<ev::ChildUp>()->pid);
  stop_child(pid);
  h.send(cmd::StartBurst{1, 30s, 1 << 20, {{1, 0}, {1, 2}, {1, 1}}});
  h.send(cmd::StartBurst{2, 30s, 1 << 20, {}});
  const auto* old = h.wait<ev::Burst>();
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->token, 1u);
  EXPECT_TRUE(old->superseded);
  // Two reads were in flight; the third was still queued.
  EXPECT_EQ(old->unfinished, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 0}, {1, 1}, {1, 2}}));
  EXPECT_TRUE(own_process::signal_child_of(::getpid(), pid, SIGCONT));
  const auto* next = h.wait<ev::Burst>([](const auto& e) { return e.token == 2; });
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(next->superseded);
  EXPECT_EQ(next->reads.size(), 3u);
  EXPECT_TRUE(next->unfinished.empty());
  // The first burst's replies came after it ended: they reach the engine as reads.
  EXPECT_TRUE(eventually([&] { return h.count<ev::StateRead>() == 2; }));
}

TEST(LiveExchange, AnOfflineRenderRunsTheChainBlockByBlockWithinItsBudget) {
  Host h;
  h.start(live_child(h));
  h.send(cmd::LoadChain{gain_chain(12, 1, codec::Role::Render)});
  const auto* ready = h.wait<ev::ChainReady>();
  ASSERT_NE(ready, nullptr);
  ASSERT_EQ(ready->link->region->flags(), layout::kRegionFlagsRender);
  const auto pid = h.find<ev::ChildUp>()->pid;

  auto admitted = render::admit_render_set_now(pid, 1, 1);
  EXPECT_TRUE(admitted.has_value() || admitted.error().starts_with("not enough memory")) << admitted.error();
  const auto refused = render::admit_render_set_now(pid, 1, 4000000000u);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(
      refused.error().starts_with("not enough memory for a separate render of the plugins: 4000000000 "
                                  "render chain(s) need about "))
      << refused.error();

  auto job = render::RenderJob::create(render::RenderConfig{2s, 250ms}, nullptr, 1);
  std::vector<float> l(kFrames), r(kFrames);
  rt::BlockContext cx;
  cx.frames = cx.block_frames = kFrames;
  cx.playing = true;
  const double params[] = {0.25};
  for (int i = 0; i < 50; ++i) {
    std::fill(l.begin(), l.end(), 2.0f);
    std::fill(r.begin(), r.end(), 4.0f);
    cx.sample_pos = std::uint64_t(i) * kFrames;
    ASSERT_TRUE(render::render_visit(*job, *ready->link, cx, l, r, {}, params)) << job->fault()->message();
    ASSERT_EQ(l[7], 1.0f);
    ASSERT_EQ(r[7], 2.0f);
  }
  EXPECT_EQ(job->stats().blocks, 50u);

  // A child that stops answering fails the block at the budget.
  stop_child(static_cast<pid_t>(pid));
  auto slow = render::RenderJob::create(render::RenderConfig{300ms, 250ms}, nullptr, 1);
  EXPECT_FALSE(render::render_visit(*slow, *ready->link, cx, l, r, {}, params));
  EXPECT_TRUE(own_process::signal_child_of(::getpid(), static_cast<pid_t>(pid), SIGCONT));
  ASSERT_TRUE(slow->fault().has_value());
  EXPECT_EQ(slow->fault()->message(),
            "the plugin host did not finish render block 51 within the offline block budget (300 ms); the render "
            "failed and can be retried");
  EXPECT_EQ(l[0], 0.0f);
}

}  // namespace
}  // namespace qor_bridge::supervisor::test
