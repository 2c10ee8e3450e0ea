/*
 * Drives an input device without audio hardware: a fake HAL answers the device's queries from a
 * script, and the test calls the IO proc that the device registered with it. open() probes the
 * HAL, gives it and a recording publisher to the device, takes the ring consumer and starts the
 * device, so it has to run before any block. block() then builds samples and a time stamp and
 * sends them through io(), which also watches for allocations. The script and the recorded
 * statuses are held by shared pointers, so a test can still change or read them once the device
 * owns the HAL and the publisher.
 */
#pragma once
// An input device over a scripted in-process HAL whose IO proc the test
// calls itself, block by block, with chosen time stamps and samples.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/input.hpp"

namespace qor_graph::test {

namespace ca = qor_ffi::coreaudio;
namespace cap = qor_ffi::handoff::capture;

/// One device with scripted properties; keeps the input IO proc it is given.
class ScriptedInputHal final : public ca::InputHal {
 public:
  // The HAL reads this at every query and caches nothing, so an edit made after opening shows in
  // the next answer. The defaults describe one stereo stream.
  struct Script {
    std::vector<std::uint32_t> streams{2};
    double rate = 48000;
    std::uint32_t frames = 64;
    bool alive = true;
    // In Core Audio, -1 means that no process holds the device; another value is the owner's
    // process id.
    std::int32_t hog = -1;
    // When empty, the formats are derived from `streams` and `rate`; when filled, this list
    // replaces them whole.
    std::vector<ca::StreamFormat> formats;
  };
  explicit ScriptedInputHal(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  // Set when the device creates its proc and null again once it is destroyed. stop() leaves it in
  // place, so a test can still deliver a block to a stopped device.
  std::shared_ptr<ca::InputIoProc> proc;
  bool started = false;

  ca::HalResult<std::vector<ca::ObjectId>> devices() override { return std::vector<ca::ObjectId>{7}; }
  ca::HalResult<ca::ObjectId> default_input_device() override { return 7; }
  ca::HalResult<std::uint32_t> transport_type(ca::ObjectId) override { return 1; }
  ca::HalResult<std::string> name(ca::ObjectId) override { return std::string("Scripted In"); }
  ca::HalResult<std::string> uid(ca::ObjectId) override { return std::string("scripted-in"); }
  ca::HalResult<std::vector<std::uint32_t>> input_stream_channels(ca::ObjectId) override { return s_->streams; }
  ca::HalResult<std::vector<ca::StreamFormat>> input_formats(ca::ObjectId) override {
    if (!s_->formats.empty()) return s_->formats;
    std::vector<ca::StreamFormat> f;
    // One packed 32-bit float format per stream: a stereo stream gets 4 * 2 = 8 bytes per frame.
    for (auto c : s_->streams)
      f.push_back({s_->rate, ca::FORMAT_LINEAR_PCM, ca::FORMAT_FLAG_FLOAT | ca::FORMAT_FLAG_PACKED, 4 * c, c, 32});
    return f;
  }
  // Three different values, so that a probe which mixes up their order is noticed.
  ca::HalResult<ca::InputLatency> input_latency(ca::ObjectId) override { return ca::InputLatency{3, 4, 5}; }
  ca::HalResult<double> nominal_sample_rate(ca::ObjectId) override { return s_->rate; }
  ca::HalResult<std::uint32_t> buffer_frame_size(ca::ObjectId) override { return s_->frames; }
  ca::HalResult<std::int32_t> hog_mode_owner(ca::ObjectId) override { return s_->hog; }
  ca::HalResult<bool> is_alive(ca::ObjectId) override { return s_->alive; }
  ca::HalResult<bool> running_somewhere(ca::ObjectId) override { return false; }
  ca::HalResult<ca::IoProcId> create_input_io_proc(ca::ObjectId, std::shared_ptr<ca::InputIoProc> p) override {
    proc = std::move(p);
    return 1;
  }
  ca::HalResult<void> start(ca::ObjectId, ca::IoProcId) override {
    started = true;
    return {};
  }
  ca::HalResult<void> stop(ca::ObjectId, ca::IoProcId) override {
    started = false;
    return {};
  }
  // Hands the proc back to the caller and leaves `proc` null, which is how a test sees that it was
  // destroyed.
  ca::HalResult<std::shared_ptr<ca::InputIoProc>> destroy_input_io_proc(ca::ObjectId, ca::IoProcId) override {
    return std::exchange(proc, nullptr);
  }
  // The counter is dropped, so this HAL never reports an overload.
  ca::HalResult<ca::ListenerId> add_overload_listener(ca::ObjectId,
                                                      std::shared_ptr<std::atomic<std::uint64_t>>) override {
    return 2;
  }
  ca::HalResult<void> remove_overload_listener(ca::ObjectId, ca::ListenerId) override { return {}; }

 private:
  std::shared_ptr<Script> s_;
};

/// Keeps the last published record and counts the calls.
class RecordingPublish final : public input::InputPublish {
 public:
  // Running and stopped statuses are kept apart, so a stop does not overwrite the last status of a
  // running cycle.
  struct Seen {
    input::InputStatus last, stopped;
    std::uint64_t published = 0, stops = 0;
  };
  explicit RecordingPublish(std::shared_ptr<Seen> s) : s_(std::move(s)) {}
  // Runs inside the allocation-checked cycle, so it does no more than copy and count.
  void publish(const input::InputStatus& s) noexcept override {
    s_->last = s;
    ++s_->published;
  }
  void publish_stopped(const input::InputStatus& s) noexcept override {
    s_->stopped = s;
    ++s_->stops;
  }

 private:
  std::shared_ptr<Seen> s_;
};

class InputIoTest : public ::testing::Test {
 protected:
  // The blocks run on the test's own thread, so that is the thread to prepare for the allocation
  // counters.
  void SetUp() override { qor_ffi::alloc_guard::prime_thread(); }

  /// Opens and starts the device with `channels` captured and a ring of `ring_seconds`.
  void open(std::uint32_t channels = 2, double ring_seconds = 1.0, std::uint64_t stamps = 64) {
    auto h = std::make_unique<ScriptedInputHal>(script);
    // Borrowed before the move below; the pointer is good only while the device keeps the HAL, so
    // dev.reset() ends its use until the next open().
    hal = h.get();
    auto cfg = input::probe_input(*h, 7);
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto d = input::InputDevice::open_returning(std::move(h), *cfg, {channels, ring_seconds, stamps},
                                                std::make_unique<RecordingPublish>(seen));
    ASSERT_TRUE(d) << d.error().refusal.message();
    dev = std::move(*d);
    consumer = dev->take_consumer();
    ASSERT_TRUE(consumer);
    ASSERT_TRUE(dev->start());
  }

  /// One block at `sample_time` of `frames` frames: channel c of frame f is
  /// `value(f, c)` (interleaved over the first stream's channels).
  template <class F>
  void block(std::uint64_t sample_time, std::uint32_t frames, F value, std::uint32_t flags = 7) {
    // Only the first stream is filled. A test with several streams lays out `buf` itself and calls
    // io().
    const std::uint32_t ch = script->streams.empty() ? 0 : script->streams[0];
    buf.assign(std::size_t{frames} * ch, 0.0f);
    for (std::uint32_t f = 0; f < frames; ++f)
      for (std::uint32_t c = 0; c < ch; ++c) buf[f * ch + c] = value(f, c);
    // The host clock advances 1000 per frame from 1,000,000, so a block at sample 64 carries host
    // time 1,064,000.
    ca::TimeStamp t{static_cast<double>(sample_time), 1'000'000 + sample_time * 1000, 1.0, flags};
    io(t, ca::Input::synthetic(buf, script->streams, frames));
  }
  // Pass a float: this overload then wins over the template, whereas a double would match the
  // template better and be called as a function.
  void block(std::uint64_t sample_time, std::uint32_t frames, float v = 0.25f) {
    block(sample_time, frames, [v](std::uint32_t, std::uint32_t) { return v; });
  }
  /// The proc's cycle inside a realtime scope, checked for allocations.
  void io(const ca::TimeStamp& t, const ca::Input& in) {
    // The counters run on across blocks, so they are compared with their values from just before
    // the call. Filling `buf` has already happened by then and is not counted.
    const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
    const auto frees = qor_ffi::alloc_guard::thread_rt_frees();
    static_cast<ca::InputIoProc&>(*hal->proc).io(t, in);
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), before) << "the IO callback allocated";
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_frees(), frees) << "the IO callback freed";
  }
  // Pops until the queue is empty, so a second call returns only stamps pushed since the first.
  std::vector<input::Stamp> stamps() {
    std::vector<input::Stamp> out;
    while (auto s = consumer->pop_stamp()) out.push_back(input::Stamp::of(*s));
    return out;
  }
  // Looked up through the device each time, so after fresh_rings() it reads the new control word
  // and not the retired one.
  std::uint32_t word() const { return dev->capture()->control()->request_word().load(); }
  std::uint32_t ack() const { return dev->capture()->control()->ack_word().load(); }

  // Created with the fixture, so a test can edit the script before open() probes it.
  std::shared_ptr<ScriptedInputHal::Script> script = std::make_shared<ScriptedInputHal::Script>();
  std::shared_ptr<RecordingPublish::Seen> seen = std::make_shared<RecordingPublish::Seen>();
  ScriptedInputHal* hal = nullptr;
  std::unique_ptr<input::InputDevice> dev;
  std::optional<cap::CaptureConsumer> consumer;
  std::vector<float> buf;
};

}  // namespace qor_graph::test
