// Offline render jobs: the budget, the admission rule, the fault texts and
// the exchange against a render region served by a thread of the test.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "qor_bridge/region.hpp"
#include "qor_bridge/render.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/sync_cell.hpp"

namespace qor_bridge::render {
namespace {

using namespace std::chrono_literals;

TEST(Render, TheBlockBudgetFromTheEnvironment) {
  // Plain digits are clamped to 250..30000 ms. Zero, an empty or unset value, a sign, a space or a
  // suffix gives the 30 s default instead, so "0" does not become 250 ms.
  const std::pair<const char*, Duration> cases[] = {{"250", 250ms},  {"249", 250ms},       {"1", 250ms}, {"30000", 30s},
                                                    {"30001", 30s},  {"99999999999", 30s}, {"0", 30s},   {"", 30s},
                                                    {"+5", 30s},     {" 5", 30s},          {"5ms", 30s}, {nullptr, 30s},
                                                    {"1234", 1234ms}};
  for (const auto& [text, want] : cases) EXPECT_EQ(block_budget_from(text), want) << (text ? text : "unset");
  ::setenv("QOR_SANDBOX_OFFLINE_BLOCK_BUDGET_MS", "700", 1);
  EXPECT_EQ(RenderConfig::from_env().block_budget, 700ms);
  // The slice does not follow the variable. It equals the smallest budget, so even that budget has
  // room for one full slice.
  EXPECT_EQ(RenderConfig::from_env().wait_slice, 250ms);
  ::unsetenv("QOR_SANDBOX_OFFLINE_BLOCK_BUDGET_MS");
}

TEST(Render, AdmissionScalesTheHostsMemoryByTheRenderChains) {
  // The need is the host's memory divided by its live chains, times the render chains, plus 512
  // MiB. What is free is the available memory less a 2 GiB reserve.
  constexpr std::uint64_t kMiB = 1 << 20, kGiB = 1 << 30;
  // 0 live chains divide by 1: 1000 MiB for 2 render chains, plus 512.
  auto a = admit_render_set_at({1000 * kMiB, 2 * kGiB + 2512 * kMiB, 0, 2}, 1);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(*a, (Admission{1000 * kMiB, 2 * kGiB + 2512 * kMiB, 0, 2}));
  // One MiB less than the need of 1000 × 2 + 512 = 2512 MiB refuses the set. Without a pressure
  // reading the arithmetic decides alone.
  EXPECT_EQ(admit_render_set_at({1000 * kMiB, 2 * kGiB + 2511 * kMiB, 0, 2}, std::nullopt).error(),
            "not enough memory for a separate render of the plugins: 2 render chain(s) need about 2512 MiB (the "
            "plugin host's 1000 MiB for 0 live chain(s), scaled, plus 512 MiB), and 2511 MiB is free after the 2048 "
            "MiB reserve; free some memory, then render again");
  // Below the reserve nothing is free.
  EXPECT_FALSE(admit_render_set_at({0, 2 * kGiB - 1, 4, 1}, std::nullopt).has_value());
  // A share of the host per live chain, rounded up.
  EXPECT_TRUE(admit_render_set_at({3 * kMiB, 2 * kGiB + 513 * kMiB, 3, 1}, std::nullopt).has_value());
  // One extra byte over three chains rounds the share up to 1 MiB + 1 byte, which exceeds the 513
  // MiB free by that byte.
  EXPECT_FALSE(admit_render_set_at({3 * kMiB + 1, 2 * kGiB + 513 * kMiB, 3, 1}, std::nullopt).has_value());
  // Pressure level 4 refuses even with 64 GiB available and a host that uses nothing.
  EXPECT_EQ(admit_render_set_at({0, 64 * kGiB, 1, 1}, 4).error(),
            "the system is under critical memory pressure, so the plugins cannot be rendered now; free some memory, "
            "then render again");
  // With wrapping arithmetic the need would shrink to 2 bytes under 512 MiB and the set would be
  // admitted.
  EXPECT_TRUE(admit_render_set_at({~0ull, ~0ull, 1, 2}, 2).has_value() == false);  // saturates, never wraps
  // An unreadable host size is a refusal, not a size of zero, which would admit too easily.
  EXPECT_EQ(admit_render_set_now(0, 1, 1).error(), "the plugin host's memory (pid 0) could not be read: no render set");
}

TEST(Render, FaultTexts) {
  // The detail word is packed by fault. Count faults hold the count in the upper 32 bits and the
  // limit in the lower; Skipped and PluginFailed hold the block number above an 8-bit status, so
  // (4 << 8) | 2 reads as block 4, status 0x2. The others use the plain number. The duration shows
  // up only in the Timeout text.
  const std::pair<RenderError, std::string> cases[] = {
      {worded(Fault::NotRenderSet, 0, 30s), "not a render set: the region's flags are 0x0, a render set's are 0x3"},
      {worded(Fault::Frames, (513ull << 32) | 512, 30s),
       "the render block was refused: 513 frames (the region carries 1..=512)"},
      {worded(Fault::Midi, (20ull << 32) | 16, 30s),
       "the render block was refused: 20 MIDI events (the region carries 16 per block)"},
      {worded(Fault::Params, (9ull << 32) | 8, 30s),
       "the render block was refused: 9 parameter changes (the region carries 8 per block)"},
      {worded(Fault::Inputs, 3, 30s),
       "the render block was refused: a render set with 3 inputs (the worker stages at most 2)"},
      {worded(Fault::Cancelled, 17, 30s), "the render was cancelled at block 17"},
      {worded(Fault::Timeout, 9, 1500ms),
       "the plugin host did not finish render block 9 within the offline block budget (1500 ms); the render failed "
       "and can be retried"},
      {worded(Fault::Skipped, (4ull << 8) | 2, 30s),
       "the plugin host skipped render block 4 (status 0x2: the chain was not ready); the render failed and can be "
       "retried"},
      {worded(Fault::PluginFailed, (5ull << 8) | 5, 30s),
       "a plugin failed inside render block 5 (status 0x5); the render failed"},
      {worded(Fault::Abandoned, 0, 30s), "the render set's exchange was abandoned by an earlier cancel or timeout"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

/// A render region and a thread that serves it as the child's chain thread
/// would: output = input × 0.5 with a NaN at frame 1 when asked.
struct RenderRig {
  std::shared_ptr<region::Region> region;
  rt::ChainLink link;
  std::atomic<bool> stop{false}, poison{false};
  std::atomic<std::uint32_t> params_seen{0};
  std::thread server;

  // Fills the link with one target per parameter, numbered from 0, so `params` has to match the
  // number of values a test passes to render_visit.
  explicit RenderRig(layout::Geometry g, std::uint32_t flags = layout::kRegionFlagsRender, std::uint32_t params = 0) {
    auto r = region::Region::create(g, 3, flags, 48000);
    EXPECT_TRUE(r.has_value());
    region = std::make_shared<region::Region>(std::move(*r));
    link.region = region;
    auto t = std::make_shared<std::vector<std::uint32_t>>();
    for (std::uint32_t i = 0; i < params; ++i) t->push_back(i);
    link.targets = t;
  }
  // Kept apart from the constructor so that a test can leave blocks unanswered, or prove that
  // nothing was posted.
  void serve() {
    server = std::thread([this] {
      while (!stop.load()) {
        const std::uint64_t p = region->posted().load(std::memory_order_acquire);
        const std::uint64_t c = region->completed().load(std::memory_order_acquire);
        // Nothing new to serve. The wait on posted ends after 5 ms at the latest, which is how the
        // loop notices `stop` when no block arrives.
        if (c >= p) {
          (void)qor_ffi::bridge::sync::wait_timeout(region->posted(), p, timespec{0, 5000000});
          continue;
        }
        const auto h = region->half(p);
        const auto head = h.read_head();
        params_seen.store(head.paramCount);
        for (std::uint32_t i = 0; i < head.frames; ++i) h.output(0)[i] = h.input(0)[i] * 0.5f;
        // Overwrites frame 1 with an infinity, so a block to be poisoned needs at least two
        // frames.
        if (poison.load()) h.output(0)[1] = std::numeric_limits<float>::infinity();
        // The result and samples go in before completed is stored, since the collector reads them
        // as soon as it sees the new number. The wake comes last, for a collector already asleep.
        h.write_result({p, layout::kResultProcessed, 0});
        region->completed().store(p);
        (void)qor_ffi::bridge::sync::wake_one(region->completed());
      }
    });
  }
  ~RenderRig() {
    // Must be set before the join, or the server loop would not end. A rig that was never served
    // has no thread to join.
    stop.store(true);
    if (server.joinable()) server.join();
  }
};

rt::BlockContext block(std::uint32_t frames) {
  rt::BlockContext c;
  // Equal counts mean that the visit covers the whole block; a smaller `frames` would describe a
  // split one.
  c.frames = c.block_frames = frames;
  c.playing = true;
  return c;
}

TEST(Render, AMonoChainFillsBothChannelsAndNonFiniteSamplesBecomeZero) {
  RenderRig rig({64, 1, 1, 16, 8, layout::kNoTap}, layout::kRegionFlagsRender, 3);
  rig.serve();
  auto job = RenderJob::create(RenderConfig{5s, 250ms}, nullptr, 3);
  // The two sides differ on purpose. Both come back as 0.5, so the mono input is the left side
  // alone: 1.0 × 0.5. A mix with the 7.0 on the right would give more.
  std::vector<float> l(64, 1.0f), r(64, 7.0f);
  const std::vector<double> params{0.1, 0.2, 0.3};
  // The job and buffers are built beforehand, so the count covers the visit alone. It is kept per
  // thread, which leaves the server thread out.
  const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
  {
    const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    ASSERT_TRUE(render_visit(*job, rig.link, block(64), l, r, {}, params));
  }
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), before);
  EXPECT_EQ(l[10], 0.5f);
  EXPECT_EQ(r[10], 0.5f);
  EXPECT_EQ(rig.params_seen.load(), 3u);  // the first block sends every parameter
  rig.poison.store(true);
  ASSERT_TRUE(render_visit(*job, rig.link, block(64), l, r, {}, params));
  EXPECT_EQ(rig.params_seen.load(), 0u);  // unchanged values send none
  EXPECT_EQ(l[1], 0.0f);
  EXPECT_EQ(job->stats(), (Stats{2, 0, 2}));
  // A non-finite sample is replaced and the render goes on; it does not fail the job.
  EXPECT_FALSE(job->fault().has_value());
}

TEST(Render, BlocksOfSeveralChainsArePostedBeforeAnyIsCollected) {
  RenderRig a({64, 2, 2, 16, 8, layout::kNoTap}), b({64, 2, 2, 16, 8, layout::kNoTap});
  a.serve();
  b.serve();
  auto ja = RenderJob::create(RenderConfig{5s, 250ms}, nullptr, 0);
  auto jb = RenderJob::create(RenderConfig{5s, 250ms}, nullptr, 0);
  std::vector<float> al(64, 1.0f), ar(64, 1.0f), bl(64, 4.0f), br(64, 4.0f);
  const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
  // Each round feeds the previous output back in, so three rounds scale by 0.5³: 1.0 ends at 0.125
  // and 4.0 at 0.5.
  for (int n = 0; n < 3; ++n) {
    const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    ASSERT_TRUE(render_post(*ja, a.link, block(64), al, ar, {}, {}));
    ASSERT_TRUE(render_post(*jb, b.link, block(64), bl, br, {}, {}));
    EXPECT_TRUE(ja->posted());
    // Collected in the other order: each answer lands in its own buffers.
    ASSERT_TRUE(jb->collect(b.link, bl, br));
    ASSERT_TRUE(ja->collect(a.link, al, ar));
    EXPECT_FALSE(ja->posted());
  }
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), before);
  EXPECT_EQ(al[63], 0.125f);
  EXPECT_EQ(bl[0], 0.5f);
  EXPECT_EQ(ja->stats(), (Stats{3, 0, 0}));
  // Block numbers come from the region's own counter, one per post, and each chain counts
  // separately.
  EXPECT_EQ(a.region->posted().load(), 3u);

  // A collect with nothing posted, and a second post before the first was
  // collected, abandon the job.
  EXPECT_FALSE(ja->collect(a.link, al, ar));
  EXPECT_EQ(ja->fault()->message(), "the render set's exchange was abandoned by an earlier cancel or timeout");
  // The other job is still healthy, so its first post succeeds and the second is the one refused.
  ASSERT_TRUE(render_post(*jb, b.link, block(64), bl, br, {}, {}));
  EXPECT_FALSE(render_post(*jb, b.link, block(64), bl, br, {}, {}));
  // The buffers are silent after the refusal; the earlier 0.5 does not leak into the mix.
  EXPECT_EQ(bl[0], 0.0f);
  EXPECT_EQ(jb->fault()->message(), "the render set's exchange was abandoned by an earlier cancel or timeout");
}

TEST(Render, RefusalsLeaveSilenceAndTheFirstFaultStays) {
  struct Case {
    layout::Geometry g;
    std::uint32_t flags, frames;
    std::string text;
  };
  // The first two geometries are valid for a region but exceed what a render accepts: 3 inputs
  // against 2, and a 513-frame block against 512 although the region has room for 1024. The third
  // has a fitting shape but the wrong flags.
  const Case cases[] = {
      {{64, 3, 2, 16, 8, layout::kNoTap},
       3,
       64,
       "the render block was refused: a render set with 3 inputs (the worker stages at most 2)"},
      {{1024, 2, 2, 16, 8, layout::kNoTap},
       3,
       513,
       "the render block was refused: 513 frames (the region carries 1..=512)"},
      {{64, 2, 2, 16, 8, layout::kNoTap},
       0,
       64,
       "not a render set: the region's flags are 0x0, a render set's are 0x3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No server runs here: a refusal has to come before anything is posted, and the posted count
    // of 0 below confirms it.
    RenderRig rig(c.g, c.flags);
    auto job = RenderJob::create(RenderConfig{}, nullptr, 0);
    std::vector<float> l(c.frames, 1.0f), r(c.frames, 1.0f);
    EXPECT_FALSE(render_visit(*job, rig.link, block(c.frames), l, r, {}, {}));
    EXPECT_EQ(l[0], 0.0f);
    EXPECT_EQ(rig.region->posted().load(), 0u);
    ASSERT_TRUE(job->fault().has_value());
    EXPECT_EQ(job->fault()->message(), c.text);
    // A further visit fails as well and keeps the original text, so the user sees the cause and
    // not a later "abandoned" message.
    EXPECT_FALSE(render_visit(*job, rig.link, block(c.frames), l, r, {}, {}));
    EXPECT_EQ(job->fault()->message(), c.text);
  }
}

TEST(Render, ABlockSplitByAScheduleSwitchIsRefused) {
  RenderRig rig({64, 2, 2, 16, 8, layout::kNoTap});
  auto job = RenderJob::create(RenderConfig{}, nullptr, 0);
  std::vector<float> l(32, 1.0f), r(32, 1.0f);
  rt::BlockContext c = block(64);
  // This visit covers 32 of the block's 64 frames. It is refused, not waited for, so no server is
  // needed.
  c.frames = 32;
  EXPECT_FALSE(render_visit(*job, rig.link, c, l, r, {}, {}));
  EXPECT_EQ(job->fault()->message(),
            "the render block was refused: the block was split across two visits (a schedule switch inside a render)");
}

TEST(Render, TooManyMidiEventsThroughALoopAreRefused) {
  RenderRig rig({64, 2, 2, 4, 8, layout::kNoTap});
  rig.serve();
  auto job = RenderJob::create(RenderConfig{5s, 250ms}, nullptr, 0);
  std::vector<float> l(64, 1.0f), r(64, 1.0f);
  rt::BlockContext c = block(64);
  c.sample_pos = 90;  // the window runs 90..100, then 0..54 of the loop 0..100
  c.loop_end = 100;
  std::vector<rt::MidiEvent> ev;
  // Sorted by position, not by time of play. From 90, ten frames pass before the wrap, so 95 falls
  // at frame 5, then 5 at 15, 20 at 30 and 30 at 40: four events, exactly the region's limit.
  for (std::uint64_t p : {5, 20, 30, 95}) ev.push_back({p, {0x90, 60, 1}});
  EXPECT_TRUE(render_visit(*job, rig.link, c, l, r, ev, {}));  // 95, then 5, 20 and 30 after the wrap
  // Inserted before 95 to keep the list sorted. Position 40 lies inside 0..54, so the same window
  // now holds five events.
  ev.insert(ev.begin() + 3, rt::MidiEvent{40, {0x90, 61, 1}});
  EXPECT_FALSE(render_visit(*job, rig.link, c, l, r, ev, {}));
  EXPECT_EQ(job->fault()->message(), "the render block was refused: 5 MIDI events (the region carries 4 per block)");
}

TEST(Render, AnUnansweredBlockTimesOutAndAbandonsTheJob) {
  RenderRig rig({64, 2, 2, 16, 8, layout::kNoTap});
  // Equal counters mean that no block is outstanding. Starting at 40 shows that the job continues
  // the region's numbering: its first block is 41, as the fault text says.
  rig.region->posted().store(40);
  rig.region->completed().store(40);
  // A budget of ten slices: at least one slice runs out before the budget
  // does unless the thread is held off for the whole second; how many do is
  // the scheduler's.
  auto job = RenderJob::create(RenderConfig{1000ms, 100ms}, nullptr, 0);
  std::vector<float> l(64, 1.0f), r(64, 1.0f);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(render_visit(*job, rig.link, block(64), l, r, {}, {}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
  const std::string text =
      "the plugin host did not finish render block 41 within the offline block budget (1000 ms); the render failed "
      "and can be retried";
  EXPECT_EQ(job->fault()->message(), text);
  EXPECT_GE(job->stats().slow_waits, 1u);
  // The abandoned job posts no further block, so nothing is waited for
  // (how long the call takes is the scheduler's).
  const auto posted = rig.region->posted().load();
  const auto waits = job->stats().slow_waits;
  EXPECT_FALSE(render_visit(*job, rig.link, block(64), l, r, {}, {}));
  EXPECT_EQ(rig.region->posted().load(), posted);
  EXPECT_EQ(job->stats().slow_waits, waits);
  EXPECT_EQ(job->fault()->message(), text);
}

TEST(Render, ACancelEndsTheWait) {
  // Without a server the block cannot complete, so the cancel has to end the wait long before the
  // 30 s budget.
  RenderRig rig({64, 2, 2, 16, 8, layout::kNoTap});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto job = RenderJob::create(RenderConfig{30s, 250ms}, cancel, 0);
  std::thread canceller([&] {
    // Gives the visit time to post its block and start waiting, so that the cancel arrives during
    // the wait.
    std::this_thread::sleep_for(50ms);
    // Setting the flag wakes nobody; the waiting job can notice it when its current slice of at
    // most 250 ms ends.
    cancel->store(true);
  });
  std::vector<float> l(64, 1.0f), r(64, 1.0f);
  EXPECT_FALSE(render_visit(*job, rig.link, block(64), l, r, {}, {}));
  canceller.join();
  EXPECT_EQ(job->fault()->message(), "the render was cancelled at block 1");
}

}  // namespace
}  // namespace qor_bridge::render
