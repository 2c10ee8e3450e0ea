// The arrangement apply worker as its control thread meets it: jobs, derives
// and graveyards in, typed results out through the waker, stale epochs,
// a full queue and the stop. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "qor_engine_core/arrangement/worker.hpp"
#include "qor_json/read.hpp"
#include "qor_wire/server.hpp"

namespace arr_worker_test {

namespace aw = qor_engine_core::arr_worker;
using namespace std::chrono_literals;
using qor_json::Value;

const char* const kDoc = R"({"schema":"qor-arrangement/1","id":"a1","projectId":"p1","name":"Song","instances":{},)"
                         R"("variants":{"v1":{"sceneId":"11111111-2222-4333-8444-555555555555","layers":{}}}})";

/// Counts the jobs the worker took off its queue; a test waits for a count.
/// The count is shared with the hook: a worker left running past a stop's
/// bound may outlive the test.
struct Taken {
  struct Count {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t n = 0;
  };
  std::shared_ptr<Count> count = std::make_shared<Count>();

  std::function<void()> hook() const {
    return [c = count] {
      std::lock_guard lock(c->m);
      ++c->n;
      c->cv.notify_all();
    };
  }
  bool wait_for(std::uint64_t n, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(count->m);
    return count->cv.wait_for(lock, limit, [&] { return count->n >= n; });
  }
};

struct Rig {
  std::shared_ptr<qor_wire::server::Channel> channel = std::make_shared<qor_wire::server::Channel>(16);
  aw::Worker worker;

  explicit Rig(std::chrono::milliseconds delay = 0ms, std::function<void()> job_taken = {}) {
    channel->add_sender();
    auto w = aw::Worker::start(qor_wire::service::Waker(channel), delay, std::move(job_taken));
    EXPECT_TRUE(w.has_value());
    if (w) worker = std::move(*w);
  }
  /// The next posted value, or an empty one after the budget.
  std::any next(std::chrono::milliseconds budget = 10s) {
    qor_wire::server::Msg m;
    if (channel->recv(m, budget) != qor_wire::server::Channel::Recv::Got) return {};
    auto* wake = std::get_if<qor_wire::server::WakeMsg>(&m);
    return wake ? std::move(wake->value) : std::any();
  }
};

aw::Job rename_job(std::uint64_t tag, std::uint64_t epoch) {
  aw::Job j;
  j.arrangement = "a1";
  aw::Step::Apply a;
  a.ops.push_back(*qor_json::parse(R"({"op":"rename_arrangement","arrangementId":"a1","name":"New"})"));
  a.ops.push_back(
      *qor_json::parse(R"({"op":"set_variant_length","arrangementId":"a1","variantId":"v1","lengthBars":2})"));
  j.step.v = std::move(a);
  j.catalog = std::make_shared<const qor_contract::ops::Env>();
  j.job_tag = tag;
  j.epoch = epoch;
  j.start.v = aw::Start::Doc{std::make_shared<const Value>(*qor_json::parse(kDoc)), 4};
  return j;
}

TEST(ArrWorker, AJobPostsItsReferencesThenItsReceiptWithTagAndEpoch) {
  Rig rig;
  ASSERT_FALSE(rig.worker.try_send(rename_job(7, 0)).has_value());
  std::any first = rig.next();
  auto* refs = std::any_cast<aw::JobRefs>(&first);
  ASSERT_NE(refs, nullptr);
  EXPECT_EQ(refs->job_tag, 7u);
  // The variant's scene is held under the pending key while the job runs.
  ASSERT_EQ(refs->refs.scenes.size(), 1u);
  EXPECT_EQ(refs->refs.scenes.begin()->second.instances, std::vector<std::string>{"a1@pending"});
  std::any second = rig.next();
  auto* r = std::any_cast<aw::Receipt>(&second);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->job_tag, 7u);
  EXPECT_EQ(r->epoch, 0u);
  ASSERT_TRUE(r->result.has_value()) << r->result.error().message;
  ASSERT_TRUE(r->result->step.has_value());
  // The new row continues the arrangement's numbering.
  EXPECT_EQ(r->result->step->head, 5u);
  EXPECT_TRUE(r->result->line.has_value());
}

TEST(ArrWorker, AJobOfAReplacedDocumentIsRefusedWithoutReferences) {
  Rig rig;
  rig.worker.set_epoch(2);
  ASSERT_FALSE(rig.worker.try_send(rename_job(1, 1)).has_value());
  std::any got = rig.next();
  auto* r = std::any_cast<aw::Receipt>(&got);
  ASSERT_NE(r, nullptr) << "a JobRefs came first";
  ASSERT_FALSE(r->result.has_value());
  EXPECT_EQ(r->result.error().message, "No project is open");
  EXPECT_EQ(r->epoch, 1u);
}

TEST(ArrWorker, DerivesAnswerInItemOrderAndAGraveyardClearsItsFlag) {
  Rig rig;
  ASSERT_FALSE(rig.worker.try_send(aw::Derive{{}, 3}).has_value());
  std::any empty = rig.next();
  auto* d0 = std::any_cast<aw::Derived>(&empty);
  ASSERT_NE(d0, nullptr);
  EXPECT_TRUE(d0->refs.empty());
  EXPECT_FALSE(d0->failed);
  EXPECT_EQ(d0->epoch, 3u);
  aw::Derive d;
  d.epoch = 4;
  d.items.push_back({"a1", std::make_shared<const Value>(*qor_json::parse(kDoc)), {9, 12}});
  d.items.push_back({"a2", qor_contract::js::J(), {1, 0}});
  ASSERT_FALSE(rig.worker.try_send(std::move(d)).has_value());
  std::any got = rig.next();
  auto* d1 = std::any_cast<aw::Derived>(&got);
  ASSERT_NE(d1, nullptr);
  ASSERT_EQ(d1->refs.size(), 2u);
  EXPECT_EQ(d1->refs[0].name, "a1");
  EXPECT_EQ(d1->refs[0].pair, (std::pair<std::uint64_t, std::uint64_t>{9, 12}));
  ASSERT_EQ(d1->refs[0].refs->scenes.size(), 1u);
  EXPECT_EQ(d1->refs[0].refs->scenes.begin()->second.variants, std::vector<std::string>{"v1"});
  EXPECT_TRUE(d1->refs[1].refs->scenes.empty());

  auto big = std::make_shared<const std::vector<int>>(1000, 1);
  std::weak_ptr<const std::vector<int>> watch = big;
  rig.worker.graveyard_busy()->store(true);
  ASSERT_FALSE(rig.worker.try_send(aw::Graveyard{{std::move(big)}}).has_value());
  for (int i = 0; i < 1000 && (rig.worker.graveyard_busy()->load() || !watch.expired()); ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(rig.worker.graveyard_busy()->load());
  EXPECT_TRUE(watch.expired());
}

TEST(ArrWorker, AFullQueueAndAStoppedWorkerGiveTheMessageBack) {
  Taken taken;
  // The first job is held where it was taken until the test opens the gate,
  // so the queue stays full however slowly the sends below run.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  Rig rig(0ms, [count = taken.hook(), opened] {
    count();
    opened.wait();
  });
  // One job taken, five waiting: the seventh comes back untouched.
  ASSERT_FALSE(rig.worker.try_send(rename_job(1, 0)).has_value());
  ASSERT_TRUE(taken.wait_for(1));
  for (std::uint64_t t = 2; t <= 6; ++t) ASSERT_FALSE(rig.worker.try_send(rename_job(t, 0)).has_value()) << t;
  auto back = rig.worker.try_send(rename_job(7, 0));
  if (!back.has_value()) gate->set_value();
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(std::holds_alternative<aw::Job>(*back));
  EXPECT_EQ(std::get<aw::Job>(*back).job_tag, 7u);
  // Stop drops the queued jobs unanswered; the held job outlives its bound.
  rig.worker.stop(200ms);
  gate->set_value();
  EXPECT_TRUE(rig.worker.try_send(aw::Derive{{}, 0}).has_value());
  rig.worker.stop();  // a second stop does nothing
  int receipts = 0;
  for (std::any v = rig.next(50ms); v.has_value(); v = rig.next(50ms))
    receipts += std::any_cast<aw::Receipt>(&v) ? 1 : 0;
  EXPECT_LE(receipts, 1);
}

TEST(ArrWorker, AStopDoesNotWaitPastItsBoundForARunningStep) {
  Taken taken;
  Rig rig(5s, taken.hook());
  ASSERT_FALSE(rig.worker.try_send(rename_job(1, 0)).has_value());
  ASSERT_TRUE(taken.wait_for(1));
  const auto t0 = std::chrono::steady_clock::now();
  rig.worker.stop(200ms);
  // A stop that waited for the step would end with it, 5 s after it was
  // taken: a second short of that still tells the two apart on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_FALSE(rig.next(100ms).has_value());
}

}  // namespace arr_worker_test
