// The input device thread on the virtual HAL: devices listed and opened,
// takes started and reported with their head and end, the rings replaced,
// device loss and changes, and the answers it gives while shutting down.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/input_thread.hpp"

#ifdef QOR_VHAL_LIBRARY
#include "qor_vhal/vhal.h"

namespace qor_graph::test {
namespace input_thread_test {

namespace ca = qor_ffi::coreaudio;
namespace cap = qor_ffi::handoff::capture;
namespace it = qor_graph::input_thread;
using namespace std::chrono_literals;

// Each test sends commands to a running device thread and polls its typed replies, while the
// virtual HAL plays the hardware and can be made to fail on cue. Replies are consumed in arrival
// order, and those passed over while waiting for a wanted kind are set aside, where a test can
// search them later. Take epochs run 1, 3, 5: a start uses the odd number and its stop or forced
// end moves the count to the even one after it, so most tests start epoch 3 after epoch 1. Setup
// creates the devices before the thread, and teardown joins the thread before the devices go.
class InputThreadTest : public ::testing::Test {
 protected:
  // One config struct is edited and reused, so a field set for the first input also holds for the
  // second: both have no output stream and one input stream. The first input added is the one the
  // tests expect as the system default.
  void SetUp() override {
    qor_vhal_reset();
    qor_vhal_device_config c;
    qor_vhal_default_config(&c);
    out_only = qor_vhal_add_device(&c);
    c.name = "Virtual Input";
    c.uid = "vhal-in";
    c.output_stream_count = 0;
    c.input_stream_count = 1;
    c.input_channels[0] = 2;
    mic = qor_vhal_add_device(&c);
    c.name = "Second Input";
    c.uid = "vhal-in-2";
    c.input_channels[0] = 1;
    second = qor_vhal_add_device(&c);
    ASSERT_NE(mic, 0u);
    ASSERT_NE(second, 0u);
    // With amplitude 0.5 the left sample at device position p is 0.5 * (p % 1000) / 1000, which
    // lets the capture test recognise a lost or repeated frame.
    ASSERT_EQ(qor_vhal_set_input_signal(mic, QOR_VHAL_SIGNAL_RAMP, 0.5f, 0), 0);
    auto t = it::spawn([]() -> ca::HalResult<std::unique_ptr<ca::InputHal>> {
      auto h = ca::mac::CoreAudio::open({QOR_VHAL_LIBRARY, QOR_VHAL_LIBRARY});
      if (!h) return std::unexpected(h.error());
      return std::unique_ptr<ca::InputHal>(std::move(*h));
    });
    ASSERT_TRUE(t) << t.error();
    thread.emplace(std::move(*t));
  }
  // A test that has joined the thread itself must reset the optional, or it is joined again here.
  // The join comes before the HAL reset because the thread may still be using the devices.
  void TearDown() override {
    if (thread) {
      auto j = thread->join(5s);
      EXPECT_TRUE(j.done);
      thread.reset();
    }
    qor_vhal_reset();
  }

  /// The next reply of type R; the replies before it are kept in `others`.
  template <class R>
  R next(std::chrono::milliseconds limit = 3000ms) {
    // Polls every millisecond until the limit. It never looks in `others`, so calls must follow
    // the order in which replies arrive: waiting for a kind that was already passed over runs into
    // the limit. A timeout fails the test without ending it, and the caller goes on with a default
    // R.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto r = thread->try_recv()) {
        if (auto* want = std::get_if<R>(&*r)) return std::move(*want);
        others.push_back(std::move(*r));
        continue;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no reply of the wanted kind in time";
    return R{};
  }
  // No uid asks for the system default input. A refused open arrives as OpenFailed, which this
  // wait only sets aside before timing out, so tests that expect a refusal send the command
  // themselves.
  it::reply::DeviceOpened open(std::optional<std::string> uid = "vhal-in",
                               std::unique_ptr<hal::DeviceConfig> output = nullptr) {
    it::command::Open o;
    o.uid = uid;
    o.output = std::move(output);
    EXPECT_EQ(thread->send(std::move(o)), it::DeviceThread::SendResult::Sent);
    return next<it::reply::DeviceOpened>();
  }
  // A refusal is also a TakeStarted reply carrying the asked epoch, so one wait covers both
  // outcomes.
  std::expected<void, it::DevError> start_take(std::uint32_t epoch) {
    EXPECT_EQ(thread->send(it::command::StartTake{epoch}), it::DeviceThread::SendResult::Sent);
    auto r = next<it::reply::TakeStarted>();
    EXPECT_EQ(r.epoch, epoch);
    return r.result;
  }
  // Comparing text instead of a bool makes a failed check print the actual error.
  static std::string error_of(const std::expected<void, it::DevError>& r) { return r ? "ok" : r.error().message(); }

  std::uint32_t out_only = 0, mic = 0, second = 0;
  std::optional<it::DeviceThread> thread;
  // Nothing clears this during a test, so a search from the start finds the earliest reply of its
  // kind.
  std::vector<it::Reply> others;
};

TEST_F(InputThreadTest, ListsTheInputDevicesOnly) {
  ASSERT_EQ(thread->send(it::command::List{}), it::DeviceThread::SendResult::Sent);
  auto d = next<it::reply::Devices>();
  ASSERT_TRUE(d.devices) << d.devices.error().message();
  ASSERT_EQ(d.devices->size(), 2u);
  EXPECT_EQ((*d.devices)[0].uid, "vhal-in");
  EXPECT_EQ((*d.devices)[0].name, "Virtual Input");
  EXPECT_EQ((*d.devices)[0].channels, 2u);
  EXPECT_TRUE((*d.devices)[0].is_default);
  EXPECT_EQ((*d.devices)[1].channels, 1u);
  EXPECT_FALSE((*d.devices)[1].is_default);
}

TEST_F(InputThreadTest, ATakeIsCapturedContinuouslyAndReportedWithItsHeadAndEnd) {
  // The count covers the whole process, so only its change over the test means something; it is
  // compared again after the last drain.
  const auto rt_allocations = qor_ffi::alloc_guard::process_rt_allocations();
  // Woken late on a loaded machine, the device runs the missed periods
  // instead of skipping its clock ahead: the take has no gaps to report.
  ASSERT_EQ(qor_vhal_set_catch_up(mic, 1), 0);
  auto o = open(std::nullopt);  // the system default input
  EXPECT_EQ(o.config.uid, "vhal-in");
  ASSERT_TRUE(o.consumer);
  ASSERT_EQ(o.request, 0u);
  ASSERT_EQ(error_of(start_take(1)), "ok");
  EXPECT_EQ(thread->published_request(), 1u);

  input::TakeAssembler a(1, 2);
  std::vector<float> got;
  auto collect = [&](const input::Piece& p) {
    // A fatal assertion in a lambda leaves only the lambda. The test itself goes on, with the gap
    // missing from `got`.
    ASSERT_EQ(p.kind, input::Piece::Kind::Samples) << "the virtual device's clock has no gaps";
    got.insert(got.end(), p.samples.begin(), p.samples.end());
  };
  // Samples are interleaved, so this waits for 4096 stereo frames, for at most 300 * 5 ms = 1.5 s.
  for (int i = 0; i < 300 && got.size() < 2 * 4096; ++i) {
    a.drain(*o.consumer, collect);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(got.size(), 2u * 4096);
  // The ramp of the device's sample position shows the take is continuous.
  for (std::size_t f = 0; f < 4096; ++f) {
    // The take's head is a device sample position, so the ramp can be computed without knowing
    // when the take began. At p = 1500 the left sample is 0.5 * 500 / 1000 = 0.25 and the right
    // one 0.251.
    const std::uint64_t p = a.head() + f;
    ASSERT_FLOAT_EQ(got[2 * f], 0.5f * float(p % 1000) / 1000.0f) << f;
    ASSERT_FLOAT_EQ(got[2 * f + 1], 0.5f * float(p % 1000) / 1000.0f + 0.001f) << f;
  }
  EXPECT_GT(o.view.level().peak, 0.0f);

  // The stop goes through the shared take word, not through a command; the thread notices it and
  // reports the end on its own. No reason is given for an end that was asked for.
  input::TakeStopper stopper(o.take_word);
  ASSERT_EQ(stopper.stop(1), cap::StopResult::Stopped);
  auto e = next<it::reply::TakeEnded>();
  EXPECT_EQ(e.epoch, 1u);
  EXPECT_TRUE(e.known);
  EXPECT_EQ(e.head, a.head());
  EXPECT_GT(e.end, e.head);
  EXPECT_FALSE(e.reason);
  // Blocks may have arrived between the last drain and the stop. Without this second drain the
  // position could fall short of the reported end.
  a.drain(*o.consumer, collect);
  EXPECT_EQ(a.head() + a.position(), e.end) << "every block up to the end was captured";
  EXPECT_EQ(qor_ffi::alloc_guard::process_rt_allocations(), rt_allocations) << "the IO callback allocated";
}

TEST_F(InputThreadTest, TheViewCountsTheDevicesOverloads) {
  auto o = open();
  ASSERT_EQ(qor_vhal_fire_overload(mic), 0);
  qor_vhal_sync();
  EXPECT_EQ(o.view.hal_overloads(), 1u);
}

TEST_F(InputThreadTest, StartTakeRefusals) {
  EXPECT_EQ(error_of(start_take(1)), "no input device is open");
  auto o = open();
  EXPECT_EQ(error_of(start_take(5)), "take epoch 5 is not the next one (1)");
  input::TakeStopper stopper(o.take_word);
  // Stopping epoch 1 before it starts uses it up. A late start of 1 is then told it was stopped,
  // and the next epoch that can start is 3.
  ASSERT_EQ(stopper.stop(1), cap::StopResult::StoppedBeforeStart);
  EXPECT_EQ(error_of(start_take(1)), "the take was stopped before it started");
  EXPECT_EQ(error_of(start_take(5)), "take epoch 5 is not the next one (3)");
  ASSERT_EQ(error_of(start_take(3)), "ok");
  EXPECT_EQ(error_of(start_take(5)), "Cannot switch input device during a recording session");

  // Closing is refused while take 3 runs, and the refusal comes as a general Failed reply that
  // names the operation.
  ASSERT_EQ(thread->send(it::command::Close{}), it::DeviceThread::SendResult::Sent);
  auto f = next<it::reply::Failed>();
  EXPECT_EQ(f.operation, "close");
  EXPECT_EQ(f.error.message(), "Cannot switch input device during a recording session");
  EXPECT_TRUE(o.view.level().running) << "the device stays open";
}

TEST_F(InputThreadTest, FreshRingsDuringATakeEndItFirst) {
  auto o = open();
  ASSERT_EQ(error_of(start_take(1)), "ok");
  ASSERT_EQ(thread->send(it::command::FreshRings{}), it::DeviceThread::SendResult::Sent);
  // The end of the take must be read before the rings, since the thread sends them in that order
  // and a wait for Rings would set TakeEnded aside.
  auto e = next<it::reply::TakeEnded>();
  EXPECT_EQ(e.epoch, 1u);
  EXPECT_EQ(e.reason, "captureRestart");
  auto r = next<it::reply::Rings>();
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_NE(r.result->take_word, o.take_word);
  EXPECT_NE(o.take_word->request_word().load() & cap::kRetired, 0u) << "the old word is closed";
  EXPECT_EQ(error_of(start_take(3)), "ok") << "epochs carry over to the new rings";
  // Waits up to 1.5 s for samples to show that the device now writes into the new rings, beyond
  // merely accepting the epoch.
  for (int i = 0; i < 300 && r.result->consumer.available() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(r.result->consumer.available(), 0u);
}

TEST_F(InputThreadTest, ARestartEndsTheTakeAndRunsTheDeviceAgain) {
  // Even with nothing open, a restart gets its own Restarted reply with an error, not a Failed
  // one.
  ASSERT_EQ(thread->send(it::command::Restart{}), it::DeviceThread::SendResult::Sent);
  auto none = next<it::reply::Restarted>();
  EXPECT_EQ(error_of(none.result), "no input device is open");
  auto o = open();
  ASSERT_EQ(error_of(start_take(1)), "ok");
  ASSERT_EQ(thread->send(it::command::Restart{}), it::DeviceThread::SendResult::Sent);
  auto e = next<it::reply::TakeEnded>();
  EXPECT_EQ(e.reason, "clockReset");
  auto r = next<it::reply::Restarted>();
  EXPECT_EQ(error_of(r.result), "ok");
  // The view handed out at the open stays in use across the restart; no second DeviceOpened is
  // needed.
  EXPECT_TRUE(o.view.level().running);
  EXPECT_EQ(error_of(start_take(3)), "ok");
}

TEST_F(InputThreadTest, ALostDeviceEndsTheTakeAndIsStopped) {
  auto o = open();
  ASSERT_EQ(error_of(start_take(1)), "ok");
  ASSERT_EQ(qor_vhal_set_alive(mic, 0), 0);
  auto e = next<it::reply::TakeEnded>();
  EXPECT_EQ(e.reason, "deviceLost");
  auto l = next<it::reply::DeviceLost>();
  EXPECT_EQ(l.uid, "vhal-in");
  EXPECT_EQ(l.refusal.message(), "the device is not alive");
  EXPECT_EQ(l.reason, "deviceLost");
  EXPECT_FALSE(o.view.level().running);
  // Epoch 3 is the correct next one, so the refusal comes from the device's state. A lost device
  // is stopped but still counts as open, hence a different message from the one for no device.
  EXPECT_EQ(error_of(start_take(3)), "the input device is not running");
}

TEST_F(InputThreadTest, ARateChangeIsReportedAsSuch) {
  auto o = open();
  ASSERT_EQ(error_of(start_take(1)), "ok");
  ASSERT_EQ(qor_vhal_set_nominal_rate(mic, 44100), 0);
  // The take ends here too; its TakeEnded reply is set aside by this wait.
  auto l = next<it::reply::DeviceLost>();
  EXPECT_EQ(l.refusal.message(), "another client changed the device's nominal sample rate from 48000 to 44100");
  EXPECT_EQ(l.reason, "rateChanged");
  // A restart at the new rate is refused by the next check again; closing and opening takes the new rate.
  ASSERT_EQ(thread->send(it::command::Close{}), it::DeviceThread::SendResult::Sent);
  auto c = next<it::reply::Closed>();
  EXPECT_EQ(c.uid, "vhal-in");
  // The open brought no publisher, so there is none to hand back.
  EXPECT_TRUE(c.publisher == nullptr);
  auto again = open();
  EXPECT_EQ(again.config.sample_rate, 44100);
  EXPECT_EQ(again.request, 2u) << "the request numbering carries over to the next device";
}

// The output config names the same device as the input, which is what makes its rate binding. The
// device runs at 48000, so an output at 44100 is refused, with the output's rate quoted as the old
// one; the matching config opens and is marked as the output device.
TEST_F(InputThreadTest, TheOutputDeviceMustKeepTheOutputsRateAndBufferSize) {
  auto out = std::make_unique<hal::DeviceConfig>();
  out->uid = "vhal-in";
  out->sample_rate = 44100;
  out->buffer_frames = 512;
  it::command::Open o;
  o.uid = "vhal-in";
  o.output = std::move(out);
  ASSERT_EQ(thread->send(std::move(o)), it::DeviceThread::SendResult::Sent);
  auto f = next<it::reply::OpenFailed>();
  EXPECT_EQ(f.error.message(), "another client changed the device's nominal sample rate from 44100 to 48000");

  auto same = std::make_unique<hal::DeviceConfig>();
  same->uid = "vhal-in";
  same->sample_rate = 48000;
  same->buffer_frames = 512;
  auto ok = open("vhal-in", std::move(same));
  EXPECT_TRUE(ok.is_output);
}

TEST_F(InputThreadTest, SwitchingDevicesClosesTheFirst) {
  auto first = open();
  auto o = open("vhal-in-2");
  EXPECT_EQ(o.config.uid, "vhal-in-2");
  // The first device's Closed reply comes before the second's DeviceOpened, so open() has already
  // set it aside.
  auto c = std::find_if(others.begin(), others.end(),
                        [](const it::Reply& r) { return std::holds_alternative<it::reply::Closed>(r); });
  ASSERT_NE(c, others.end());
  EXPECT_TRUE(std::get<it::reply::Closed>(*c).part_of_open);
  EXPECT_FALSE(first.view.level().running);
  auto kept = open("vhal-in-2");
  EXPECT_FALSE(kept.consumer) << "the running device is kept; its consumer was handed over already";
}

/// Counts what it is shown.
class CountingPublish final : public input::InputPublish {
 public:
  explicit CountingPublish(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {}
  void publish(const input::InputStatus&) noexcept override {}
  void publish_stopped(const input::InputStatus&) noexcept override { stops_->fetch_add(1); }

 private:
  // Shared because the publisher is moved into the thread and may be destroyed there while the
  // test still reads the count; atomic because the two run on different threads.
  std::shared_ptr<std::atomic<int>> stops_;
};

TEST_F(InputThreadTest, APublisherFollowsASwitchAndComesBackAtTheClose) {
  auto stops = std::make_shared<std::atomic<int>>(0);
  it::command::Open o;
  o.uid = "vhal-in";
  o.publisher = std::make_unique<CountingPublish>(stops);
  ASSERT_EQ(thread->send(std::move(o)), it::DeviceThread::SendResult::Sent);
  (void)next<it::reply::DeviceOpened>();
  EXPECT_EQ(stops->load(), 1) << "shown stopped at the open";
  auto second_open = open("vhal-in-2");
  EXPECT_FALSE(second_open.replaced_publisher) << "the command brought none: the first device's goes on";
  auto c = std::find_if(others.begin(), others.end(),
                        [](const it::Reply& r) { return std::holds_alternative<it::reply::Closed>(r); });
  ASSERT_NE(c, others.end());
  const auto& closed = std::get<it::reply::Closed>(*c);
  EXPECT_TRUE(closed.part_of_open);
  EXPECT_FALSE(closed.publisher);
  // One stop was shown at the first open, one at its close and one at the second open, which makes
  // 3. The check allows for more.
  EXPECT_GE(stops->load(), 3) << "the first device's close and the second's open";

  // A switch that fails hands both publishers back.
  auto out = std::make_unique<hal::DeviceConfig>();
  out->uid = "vhal-in";
  // The device runs at 48000, so an output at 96000 makes the open fail. By then the running
  // device is already closed, and the failed switch does not bring it back: the Close below finds
  // nothing open.
  out->sample_rate = 96000;
  it::command::Open bad;
  bad.uid = "vhal-in";
  bad.output = std::move(out);
  bad.publisher = std::make_unique<CountingPublish>(stops);
  ASSERT_EQ(thread->send(std::move(bad)), it::DeviceThread::SendResult::Sent);
  auto f = next<it::reply::OpenFailed>();
  EXPECT_TRUE(f.publisher);
  EXPECT_TRUE(f.replaced_publisher);
  ASSERT_EQ(thread->send(it::command::Close{}), it::DeviceThread::SendResult::Sent);
  auto f2 = next<it::reply::Failed>();
  EXPECT_EQ(f2.error.message(), "no input device is open");
}

TEST_F(InputThreadTest, SilenceIsReportedOncePerDevice) {
  ASSERT_EQ(qor_vhal_set_input_signal(second, QOR_VHAL_SIGNAL_SILENCE, 0, 0), 0);
  (void)open("vhal-in-2");
  // The signal was made silent before the open. The wait is longer than the usual 3000 ms because
  // silence has to last a while before it is reported.
  auto s = next<it::reply::InputSilent>(4000ms);
  EXPECT_EQ(s.uid, "vhal-in-2");
}

TEST_F(InputThreadTest, CommandsQueuedBehindAShutdownAreAnswered) {
  ASSERT_EQ(thread->send(it::command::Shutdown{}), it::DeviceThread::SendResult::Sent);
  // The thread may end before a later send reaches its queue: such a send
  // says Gone, and every one after it too; what was queued is answered.
  const auto opened = thread->send(it::command::Open{});
  const auto started = thread->send(it::command::StartTake{1});
  using Sent = it::DeviceThread::SendResult;
  if (opened == Sent::Gone) {
    EXPECT_EQ(started, Sent::Gone);
  }
  auto j = thread->join(5s);
  EXPECT_TRUE(j.done);
  // Each accepted command owes exactly one reply, which join() hands over: none, one or two,
  // depending on how quickly the thread ended.
  ASSERT_EQ(j.replies.size(), (opened == Sent::Sent ? 1u : 0u) + (started == Sent::Sent ? 1u : 0u));
  // Replies keep the order of the sends, so the index moves on only if the open was accepted.
  std::size_t at = 0;
  if (opened == Sent::Sent) {
    EXPECT_EQ(std::get<it::reply::OpenFailed>(j.replies[at++]).error.message(),
              "the input device thread is shutting down");
  }
  if (started == Sent::Sent) {
    EXPECT_EQ(error_of(std::get<it::reply::TakeStarted>(j.replies[at]).result),
              "the input device thread is shutting down");
  }
  EXPECT_TRUE(thread->finished());
  EXPECT_EQ(thread->send(it::command::List{}), it::DeviceThread::SendResult::Gone);
  // Already joined above, so teardown must find no thread.
  thread.reset();
}

}  // namespace input_thread_test
}  // namespace qor_graph::test
#endif
