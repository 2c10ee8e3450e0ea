// The render and file-load worker meets the control thread over its queue
// of 2 and the waker: jobs run one at a time in order, a third waiting job is
// refused, and a stop gives a stuck worker 5 s before leaving it. Its suite
// also runs under TSan.
#include <gtest/gtest.h>

#include <fstream>

#include "qor_engine_core/render/bounce.hpp"
#include "qor_wire/server.hpp"

namespace render_worker_test {

namespace b = qor_engine_core::bounce;
using namespace std::chrono_literals;

struct Rig {
  /// Room for one posted result: a second one waits until the first is taken.
  std::shared_ptr<qor_wire::server::Channel> channel = std::make_shared<qor_wire::server::Channel>(1);
  std::optional<b::Spawned> worker;

  Rig() {
    channel->add_sender();
    auto w = b::spawn_named(qor_wire::service::Waker(channel), "qor-file-load");
    EXPECT_TRUE(w.has_value());
    if (w) worker.emplace(std::move(*w));
  }
  std::optional<b::LoadDone> next(std::chrono::milliseconds budget = 10s) {
    qor_wire::server::Msg m;
    if (channel->recv(m, budget) != qor_wire::server::Channel::Recv::Got) return std::nullopt;
    auto* wake = std::get_if<qor_wire::server::WakeMsg>(&m);
    auto* done = wake ? std::any_cast<b::LoadDone>(&wake->value) : nullptr;
    return done ? std::optional(std::move(*done)) : std::nullopt;
  }
  static b::Work load(std::uint64_t n) { return b::Work{b::LoadJob{"/nonexistent/x.wav", n}}; }
  /// Whether the worker came to wait in its post (the channel full), within an upper bound.
  bool stuck_in_post() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (channel->blocked_senders() == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST(RenderWorker, RunsJobsInOrderAndRefusesAThirdWaitingJob) {
  Rig r;
  // The first result fills the channel, the second blocks the worker in its post.
  ASSERT_TRUE(r.worker->send(Rig::load(1)));
  ASSERT_TRUE(r.worker->send(Rig::load(2)));
  ASSERT_TRUE(r.stuck_in_post());
  ASSERT_TRUE(r.worker->send(Rig::load(3)));
  ASSERT_TRUE(r.worker->send(Rig::load(4)));
  EXPECT_FALSE(r.worker->send(Rig::load(5))) << "two wait while one runs";
  for (std::uint64_t n = 1; n <= 4; ++n) {
    auto d = r.next();
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(d->number, n);
    EXPECT_FALSE(d->result.has_value());
  }
  EXPECT_TRUE(r.worker->send(Rig::load(6)));
  ASSERT_TRUE(r.next());
  r.worker->stop();
  EXPECT_FALSE(r.worker->send(Rig::load(7))) << "a stopped worker takes nothing";
}

TEST(RenderWorker, AStopGivesAStuckWorkerFiveSecondsAndLeavesIt) {
  Rig r;
  ASSERT_TRUE(r.worker->send(Rig::load(1)));
  ASSERT_TRUE(r.worker->send(Rig::load(2)));
  ASSERT_TRUE(r.stuck_in_post());
  const auto t0 = std::chrono::steady_clock::now();
  r.worker->stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  // The channel drained, the post the worker was stuck in goes out, and it
  // leaves on its own without running anything more.
  ASSERT_EQ(r.next()->number, 1u);
  ASSERT_EQ(r.next()->number, 2u);
  EXPECT_FALSE(r.worker->send(Rig::load(3)));
  EXPECT_FALSE(r.next(300ms));
}

}  // namespace render_worker_test
