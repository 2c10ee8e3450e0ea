// The render-job router and the bridge's commands for render jobs: job and
// chain numbering, the hand-over of render chains' events, jobs let go when
// they fall behind or the host goes, and refused commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor_engine_core/plugins/bridge_router/live.hpp"

namespace bridge_router_test {

namespace br = qor_engine_core::bridge_router;
namespace sv = qor_bridge::supervisor;

// The cancel flag handed to open() along with a job. The pointer is shared, so a test that keeps
// its copy can see the router raise it; it starts false.
br::Cancel router_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The reason is fixed because the tests using this helper look only at where the key sends the
// event.
sv::Event router_down(std::uint64_t key) { return sv::ev::ChainDown{key, sv::DeathReason::of(sv::DeathReason::Crash)}; }

/// The failure text a job received, or "" when its next item is no failure.
std::string router_failure(br::JobReceiver& rx) {
  // try_recv() takes the item off the queue, so a call that meets an event instead of a failure
  // uses that event up and returns "". An empty queue gives "" as well.
  auto ev = rx.try_recv();
  const auto* s = ev ? std::get_if<std::string>(&*ev) : nullptr;
  return s ? *s : std::string();
}

TEST(RenderRouter, JobsAndChainsAreNumberedInOrderWithTheTopBitSet) {
  br::Router r;
  // A job without chains gets number 0 and uses up no number: the next job opened is still 1.
  auto none = r.open(0, router_flag());
  EXPECT_TRUE(none.keys.empty());
  EXPECT_EQ(none.job, 0u);
  EXPECT_TRUE(r.close(none.job).empty());
  auto a = r.open(2, router_flag());
  auto b = r.open(1, router_flag());
  EXPECT_EQ(a.job, 1u);
  EXPECT_EQ(b.job, 2u);
  // Chain numbers run on across jobs and are counted apart from job numbers: job 1 takes chains 0
  // and 1, so job 2 starts at chain 2.
  EXPECT_EQ(a.keys, (std::vector<std::uint64_t>{br::kRenderBit | 0, br::kRenderBit | 1}));
  EXPECT_EQ(b.keys, (std::vector<std::uint64_t>{br::kRenderBit | 2}));
  EXPECT_EQ(r.close(a.job), a.keys);
  // A job the router no longer holds gives nothing back.
  EXPECT_TRUE(r.close(a.job).empty());
  EXPECT_TRUE(a.rx.closed());
  EXPECT_FALSE(b.rx.closed());
}

TEST(RenderRouter, ChainKeysTellTheirOwner) {
  // The rows sit on both sides of each boundary. The highest set bit among 63, 62 and 61 decides:
  // kRenderBit - 1 has bits 62 and 61 set and is the monitor's, while a key with all bits set is a
  // render chain's.
  const struct {
    std::uint64_t key;
    br::Owner owner;
  } rows[] = {
      {0, br::Owner::Composition},
      {(std::uint64_t{1} << 61) - 1, br::Owner::Composition},
      {std::uint64_t{1} << 61, br::Owner::Arrangement},
      {(std::uint64_t{1} << 62) - 1, br::Owner::Arrangement},
      {std::uint64_t{1} << 62, br::Owner::Monitor},
      {br::kRenderBit - 1, br::Owner::Monitor},
      {br::kRenderBit, br::Owner::Render},
      {~std::uint64_t{0}, br::Owner::Render},
  };
  for (const auto& row : rows) EXPECT_EQ(br::owner_of(row.key), row.owner) << std::hex << row.key;
}

TEST(RenderRouter, EventsOfRenderChainsGoToTheirJobOthersComeBack) {
  br::Router r;
  auto job = r.open(1, router_flag());
  std::vector<std::uint64_t> closed;
  // route() returns false when the router has dealt with the event itself, and true when the
  // caller must still handle it. `closed` collects the chain keys of jobs let go on the way.
  EXPECT_FALSE(r.route(router_down(job.keys[0]), closed));
  auto got = job.rx.try_recv();
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<sv::Event>(*got));
  EXPECT_EQ(br::chain_key(std::get<sv::Event>(*got)), job.keys[0]);
  // Composition, arrangement and monitor chains, and events without a chain, are the control's.
  for (std::uint64_t key : {std::uint64_t{5}, std::uint64_t{1} << 61, std::uint64_t{1} << 62})
    EXPECT_TRUE(r.route(router_down(key), closed));
  EXPECT_TRUE(r.route(sv::ev::ChildUp{"h", 1, 2, false}, closed));
  EXPECT_TRUE(r.route(sv::ev::Moved{}, closed));
  EXPECT_TRUE(closed.empty());
  // Events handed back to the caller do not count as unowned.
  EXPECT_EQ(r.unowned(), 0u);
  // A closed job's chain is nobody's: counted and dropped.
  r.close(job.job);
  EXPECT_FALSE(r.route(router_down(job.keys[0]), closed));
  EXPECT_EQ(r.unowned(), 1u);
  EXPECT_TRUE(closed.empty());
}

TEST(RenderRouter, AJobThatStoppedTakingEventsIsLetGoOnThe65th) {
  br::Router r;
  auto flag = router_flag();
  auto job = r.open(2, flag);
  std::vector<std::uint64_t> closed;
  // Nothing is read in this loop, so the events pile up until the job's queue is exactly full.
  // That alone does not let the job go.
  for (std::size_t i = 0; i < br::Router::kJobEvents; ++i) EXPECT_FALSE(r.route(router_down(job.keys[1]), closed));
  EXPECT_TRUE(closed.empty());
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(r.route(router_down(job.keys[1]), closed));
  // The events named only the second chain, yet both keys come back: the job is let go as a whole,
  // and its caller needs every key to unload.
  EXPECT_EQ(closed, job.keys);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(r.overflows(), 1u);
  EXPECT_FALSE(r.holds(job.job));
  // What was queued is still there for the job's thread, then the channel ends.
  std::size_t n = 0;
  while (job.rx.try_recv()) ++n;
  // The event that found the queue full is not in it, and no failure text was added either.
  EXPECT_EQ(n, br::Router::kJobEvents);
  EXPECT_TRUE(job.rx.closed());
}

TEST(RenderRouter, AJobWhoseReceiverWentIsLetGoOnItsNextEvent) {
  br::Router r;
  auto opened = r.open(1, router_flag());
  const auto key = opened.keys[0];
  { br::JobReceiver gone = std::move(opened.rx); }
  std::vector<std::uint64_t> closed;
  EXPECT_FALSE(r.route(router_down(key), closed));
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{key}));
  // A receiver that is gone is counted together with full queues.
  EXPECT_EQ(r.overflows(), 1u);
}

TEST(RenderRouter, HostWideEventsFailEveryJobAndComeBack) {
  const struct {
    sv::Event ev;
    std::string text;
  } rows[] = {
      {sv::ev::HostRestarted{{}, sv::DeathReason::of(sv::DeathReason::Crash)}, "the plugin host restarted (crash)"},
      {sv::ev::HostRestarted{{}, sv::DeathReason::of(sv::DeathReason::Usage)}, "the plugin host restarted (usage)"},
      {sv::ev::Exhausted{}, "the plugin host is down"},
      {sv::ev::ChildExited{"Exited(0)", 4}, "the plugin host exited"},
  };
  // Only a restart carries its reason into the text. Each row needs a new router, because the
  // event leaves no job behind.
  for (const auto& row : rows) {
    br::Router r;
    auto fa = router_flag(), fb = router_flag();
    auto a = r.open(1, fa);
    auto b = r.open(2, fb);
    std::vector<std::uint64_t> closed;
    // True although the jobs were failed: the control has to handle the same event for its own
    // chains.
    EXPECT_TRUE(r.route(row.ev, closed)) << row.text;
    // Keys come in the order the jobs were opened, each job's own keys together.
    EXPECT_EQ(closed, (std::vector<std::uint64_t>{a.keys[0], b.keys[0], b.keys[1]}));
    EXPECT_EQ(router_failure(a.rx), row.text);
    EXPECT_EQ(router_failure(b.rx), row.text);
    // A failed job is told twice, by the text in its channel and by its raised flag.
    EXPECT_TRUE(fa->load() && fb->load());
    EXPECT_EQ(r.jobs(), 0u);
  }
}

TEST(RenderRouter, CloseAllTellsEveryJobTheCoreIsStopping) {
  br::Router r;
  auto a = r.open(1, router_flag());
  auto b = r.open(1, router_flag());
  // The keys are handed back once; the second call below finds no jobs.
  EXPECT_EQ(r.close_all(), (std::vector<std::uint64_t>{a.keys[0], b.keys[0]}));
  EXPECT_EQ(router_failure(a.rx), "the core is stopping");
  EXPECT_EQ(router_failure(b.rx), "the core is stopping");
  EXPECT_TRUE(r.close_all().empty());
}

/// A bridge whose supervisor is a list: it takes commands and refuses the
/// ones whose number is in `refuse`.
struct RouterBridge {
  br::PluginBridge pb;
  // Accepted commands only, in the order they were sent.
  std::vector<sv::Command> sent;
  // Numbers count from 0 over the commands offered since construction, not since `sent` was last
  // cleared.
  std::vector<std::size_t> refuse;
  // Commands offered so far, which is also the number of the next one. Tests add to it to refuse a
  // command still to come.
  std::size_t seen = 0;
  std::vector<std::string> err;
  br::ErrLine line = [this](const std::string& s) { err.push_back(s); };
  RouterBridge() {
    // A sender returns nothing when it takes a command and gives the command back when it refuses.
    // The lambda holds `this`, as `line` does, so a RouterBridge must stay where it was built.
    pb.sender = [this](sv::Command c) -> std::optional<sv::Command> {
      // Counted before the refusal is decided, so a refused command uses up a number too.
      const std::size_t n = seen++;
      if (std::find(refuse.begin(), refuse.end(), n) != refuse.end()) return c;
      sent.push_back(std::move(c));
      return std::nullopt;
    };
  }
  std::vector<std::uint64_t> unloaded() const {
    std::vector<std::uint64_t> out;
    for (const auto& c : sent)
      if (const auto* u = std::get_if<sv::cmd::UnloadChain>(&c)) out.push_back(u->key);
    return out;
  }
};

TEST(RenderBridge, ARefusedUnloadIsWrittenAndTheNextStillGoes) {
  RouterBridge b;
  // Number 1 is the second of the three unloads, the render chain's.
  b.refuse = {1};
  b.pb.unload({0x10, br::kRenderBit | 0x2a, 0x30}, b.line);
  EXPECT_EQ(b.unloaded(), (std::vector<std::uint64_t>{0x10, 0x30}));
  EXPECT_EQ(b.err,
            (std::vector<std::string>{"qor-core: render set 0x800000000000002a could not be unloaded (the "
                                      "plugin host is busy); it stays loaded, unused, until the host restarts"}));
}

TEST(RenderBridge, OpenNeedsARunningHost) {
  br::PluginBridge pb;
  // Without a sender the bridge counts as having no host, and open() gives an error instead of a
  // job.
  auto r = pb.open(1, router_flag());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the plugin host is not running");
  // Nothing is sent without a host.
  pb.unload({1, 2}, [](const std::string&) { ADD_FAILURE() << "no line without a host"; });
}

TEST(RenderBridge, LoadPairsChainsWithKeysAndARefusalFailsTheJob) {
  RouterBridge b;
  auto job = b.pb.open(2, router_flag());
  ASSERT_TRUE(job);
  // A third chain has no key and is dropped.
  b.pb.load(job->job, job->keys, std::vector<br::JobChain>(3), b.line);
  ASSERT_EQ(b.sent.size(), 2u);
  EXPECT_EQ(std::get<sv::cmd::LoadChain>(b.sent[0]).spec.key, job->keys[0]);
  EXPECT_EQ(std::get<sv::cmd::LoadChain>(b.sent[1]).spec.key, job->keys[1]);

  auto flag = router_flag();
  auto other = b.pb.open(2, flag);
  b.sent.clear();
  // The first of the two loads is accepted and the second refused, which leaves the job half
  // loaded.
  b.refuse = {b.seen + 1};
  b.pb.load(other->job, other->keys, std::vector<br::JobChain>(2), b.line);
  EXPECT_EQ(router_failure(other->rx), "the plugin host is busy");
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(b.pb.router.holds(other->job));
  // Both keys are unloaded, also the one whose load was refused.
  EXPECT_EQ(b.unloaded(), other->keys);
  // A job that is gone loads nothing.
  b.sent.clear();
  b.pb.load(other->job, other->keys, std::vector<br::JobChain>(1), b.line);
  b.pb.prepare_fresh(other->job, sv::cmd::PrepareFresh{other->keys[0]});
  EXPECT_TRUE(b.sent.empty());
}

TEST(RenderBridge, ARefusedFreshPreparationFailsTheJobButKeepsIt) {
  RouterBridge b;
  auto job = b.pb.open(1, router_flag());
  // The very next command, the preparation itself, is refused.
  b.refuse = {b.seen};
  b.pb.prepare_fresh(job->job, sv::cmd::PrepareFresh{job->keys[0]});
  EXPECT_EQ(router_failure(job->rx), "the plugin host is busy");
  // Unlike after a refused load, the router still holds the job, so it remains to be closed.
  EXPECT_TRUE(b.pb.router.holds(job->job));
}

TEST(RenderBridge, ThePumpRoutesBeforeItHandlesAndUnloadsTheJobsItLetGo) {
  br::Live live;
  live.bridge.emplace();
  live.bridge->events = std::make_shared<sv::EventChannel>(64);
  std::vector<sv::Command> sent;
  live.bridge->sender = [&](sv::Command c) -> std::optional<sv::Command> {
    sent.push_back(std::move(c));
    return std::nullopt;
  };
  auto job = live.bridge->open(1, router_flag());
  ASSERT_TRUE(live.bridge->events->send(router_down(job->keys[0])));
  ASSERT_TRUE(live.bridge->events->send(router_down(7)));
  // Queued last, so the render chain's event is routed while its job is still held.
  ASSERT_TRUE(live.bridge->events->send(sv::ev::HostRestarted{{}, sv::DeathReason::of(sv::DeathReason::Crash)}));
  std::vector<std::string> out, err;
  br::Lines lines{[&](const std::string& s) { out.push_back(s); }, [&](const std::string& s) { err.push_back(s); }};
  std::vector<std::optional<std::uint64_t>> handled;
  // The callback sees only what route() handed back; the keys of jobs let go are unloaded by
  // pump() itself.
  br::pump(live, lines, [&](const sv::Event& ev) { handled.push_back(br::chain_key(ev)); });
  // The render chain's event went to its job only; the restart failed the job and still reached the control.
  EXPECT_EQ(handled, (std::vector<std::optional<std::uint64_t>>{7, std::nullopt}));
  EXPECT_EQ(err, (std::vector<std::string>{"qor-core: plugin host restarted (crash)"}));
  // The job's channel keeps the order: first the chain's event, then the failure from the restart.
  EXPECT_TRUE(std::holds_alternative<sv::Event>(*job->rx.try_recv()));
  EXPECT_EQ(router_failure(job->rx), "the plugin host restarted (crash)");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<sv::cmd::UnloadChain>(sent[0]).key, job->keys[0]);
}

}  // namespace bridge_router_test
