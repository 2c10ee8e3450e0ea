// The output device over a scripted device interface: selection, the probe's
// refusals and their messages, and the IO proc rendering the realtime block
// into the device's buffers.

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/hal.hpp"

namespace qor_graph::test {
namespace hal_test {

namespace ca = qor_ffi::coreaudio;
using hal::Refusal;

/// One scripted device (id 7) and a log of the calls that start, stop and tear down.
struct ScriptedHal final : ca::Hal {
  // The tests ask for device 7 by default, and zero stands for no default at all, which select
  // answers with its own refusal.
  ca::ObjectId default_out = 7;
  std::string device_uid = "dev-uid";
  // One entry for each output buffer, holding that buffer's channel count: {2} is one interleaved
  // stereo buffer, {2, 2} is two of them and four channels in all.
  std::vector<std::uint32_t> layout{2};
  std::vector<std::string> names{"Left", "Right"};
  // A single stream that probe accepts: two channels of 32 bits make the 8 bytes per frame. A case
  // that wants a refusal appends a second stream and leaves this one as it is.
  std::vector<ca::StreamFormat> formats{{48000, ca::FORMAT_LINEAR_PCM, 9, 8, 2, 32}};
  double rate = 48000;
  std::uint32_t frames = 512;
  bool alive = true;
  // With -1 nobody holds the device and probe passes; another process number makes it refuse.
  std::int32_t hog = -1;
  // Filled by create_io_proc and emptied by destroy_io_proc, so in between a test can play the
  // device's part and call io itself.
  std::shared_ptr<ca::IoProc> proc;
  std::vector<std::string>* log = nullptr;

  // The probe and selection tests leave the log null, so a call is recorded only where a test has
  // set one.
  void note(const char* s) {
    if (log) log->push_back(s);
  }
  // Device 3 comes before 7 and its uid fails, so a search in list order has to get past an
  // unreadable device to find the match.
  ca::HalResult<std::vector<ca::ObjectId>> devices() override { return std::vector<ca::ObjectId>{3, 7}; }
  ca::HalResult<ca::ObjectId> default_output_device() override { return default_out; }
  ca::HalResult<std::uint32_t> transport_type(ca::ObjectId) override { return 0; }
  ca::HalResult<std::string> name(ca::ObjectId) override { return std::string("Scripted"); }
  ca::HalResult<std::string> uid(ca::ObjectId d) override {
    if (d == 3) return std::unexpected(ca::HalError::status_of("uid", -1));
    return device_uid;
  }
  ca::HalResult<std::optional<std::uint32_t>> output_data_source(ca::ObjectId) override { return std::nullopt; }
  ca::HalResult<std::vector<std::uint32_t>> output_layout(ca::ObjectId) override { return layout; }
  // Channels count from 1 across the buffers. With two names, channel 2 gives names[1] and channel
  // 3 an empty string, which leaves the naming to probe.
  ca::HalResult<std::string> output_channel_name(ca::ObjectId, std::uint32_t c) override {
    return c <= names.size() ? names[c - 1] : std::string();
  }
  ca::HalResult<std::vector<ca::StreamFormat>> output_formats(ca::ObjectId) override { return formats; }
  ca::HalResult<double> nominal_sample_rate(ca::ObjectId) override { return rate; }
  ca::HalResult<std::vector<ca::RateRange>> available_nominal_sample_rates(ca::ObjectId) override {
    return std::vector<ca::RateRange>{};
  }
  ca::HalResult<std::uint32_t> buffer_frame_size(ca::ObjectId) override { return frames; }
  ca::HalResult<ca::OutputLatency> output_latency(ca::ObjectId) override { return ca::OutputLatency{10, 20, 30}; }
  ca::HalResult<std::int32_t> hog_mode_owner(ca::ObjectId) override { return hog; }
  ca::HalResult<bool> is_alive(ca::ObjectId) override { return alive; }
  ca::HalResult<bool> running_somewhere(ca::ObjectId) override { return false; }
  ca::HalResult<void> set_property(ca::ObjectId, const ca::PropertyWrite&) override { return {}; }
  ca::HalResult<ca::IoProcId> create_io_proc(ca::ObjectId, std::shared_ptr<ca::IoProc> p) override {
    proc = std::move(p);
    note("create");
    return 1;
  }
  ca::HalResult<void> start(ca::ObjectId, ca::IoProcId) override {
    note("start");
    return {};
  }
  ca::HalResult<void> stop(ca::ObjectId, ca::IoProcId) override {
    note("stop");
    return {};
  }
  // The move leaves proc null here and hands the reference back to the caller, so the script no
  // longer keeps the IO proc alive.
  ca::HalResult<std::shared_ptr<ca::IoProc>> destroy_io_proc(ca::ObjectId, ca::IoProcId) override {
    note("destroy");
    return std::move(proc);
  }
  // Keeps the counter the device registered, so that a test can raise it as the system would.
  // Nothing is noted here, although the removal is.
  ca::HalResult<ca::ListenerId> add_overload_listener(ca::ObjectId,
                                                      std::shared_ptr<std::atomic<std::uint64_t>> c) override {
    overloads = std::move(c);
    return 1;
  }
  ca::HalResult<void> remove_overload_listener(ca::ObjectId, ca::ListenerId) override {
    note("unlisten");
    return {};
  }
  std::shared_ptr<std::atomic<std::uint64_t>> overloads;
};

TEST(HalSelect, ByUidOrTheDefaultOutput) {
  ScriptedHal h;
  EXPECT_EQ(hal::select(h, std::nullopt).value(), 7u);
  EXPECT_EQ(hal::select(h, "dev-uid").value(), 7u);  // device 3's UID cannot be read: skipped
  EXPECT_EQ(hal::select(h, "other").error().message(), "no audio device has the UID \"other\"");
  h.default_out = 0;
  EXPECT_EQ(hal::select(h, std::nullopt).error().message(), "the system has no default output device");
}

TEST(HalProbe, RefusesWhatTheEngineCannotPlayWithFixedMessages) {
  struct Case {
    const char* what;
    void (*script)(ScriptedHal&);
    const char* message;
  };
  // Each script spoils one property of a device that otherwise passes. For 31 frames the period is
  // 31 / 48000 s = 645833 ns, just under 32 / 48000 s = 666666 ns, both cut to whole nanoseconds.
  // The bad format is the second in its list, and the message calls it stream 1, so streams count
  // from 0.
  const Case cases[] = {
      {"31 frames", [](ScriptedHal& h) { h.frames = 31; },
       "device block period 645833 ns is below the supported floor of 666666 ns (32 frames @ 48 kHz, 64 @ 96 kHz)"},
      {"24-bit integer", [](ScriptedHal& h) { h.formats.push_back({48000, ca::FORMAT_LINEAR_PCM, 8, 6, 2, 24}); },
       "output stream 1 is not native 32-bit float linear PCM (StreamFormat { sample_rate: 48000, format_id: "
       "1819304813, flags: 8, bytes_per_frame: 6, channels_per_frame: 2, bits_per_channel: 24 })"},
      {"mono", [](ScriptedHal& h) { h.layout = {1}; }, "the device has 1 output channels; the graph needs 2"},
      {"hogged", [](ScriptedHal& h) { h.hog = 4242; }, "process 4242 holds the device in hog mode"},
      {"dead", [](ScriptedHal& h) { h.alive = false; }, "the device is not alive"},
  };
  for (const Case& c : cases) {
    // A new script for each case keeps one case's fault from causing the next one's refusal.
    ScriptedHal h;
    c.script(h);
    auto r = hal::probe(h, 7, 2);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(HalProbe, FindsTheDevicesFiguresAndNamesUnnamedChannels) {
  ScriptedHal h;
  h.frames = 32;
  // Four channels but two names, so the last two have to be made up from their numbers.
  h.layout = {2, 2};
  auto r = hal::probe(h, 7, 2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->uid, "dev-uid");
  EXPECT_EQ(r->channel_names, (std::vector<std::string>{"Left", "Right", "Output 3", "Output 4"}));
  // The scripted latencies 10, 20 and 30 plus the 32-frame buffer make 92. The figure 40 is the 10
  // and the 30 alone, without the 20 and the buffer.
  EXPECT_EQ(r->latency_frames, 10u + 20 + 30 + 32);
  EXPECT_EQ(r->stream_latency, 40u);
}

// Each channel is constant, so any frame can be checked, and the two differ, so swapped channels
// would show. Both values are exact in binary, which lets the tests compare with plain equality.
desc::GraphDesc steady_clip() {
  auto s = SampleBuffer::make(1, {std::vector<float>(4800, 0.5f), std::vector<float>(4800, -0.25f)}, 48000);
  desc::GraphDesc g;
  g.add(U(1), R(), kind::Clip{source::Resident{s}, {0, 4800, true}, std::nullopt})
      .add(U(2), R(), kind::Output{})
      .connect(U(1), R(), U(2), R());
  return g;
}

struct Opened {
  std::vector<std::string> log;  // outlives the device, which logs its teardown
  std::unique_ptr<control::Control> ctl;
  std::shared_ptr<control::RealtimeCell> cell;
  // Borrowed from the object that moves into the device, so it must not be used after the device
  // is reset.
  ScriptedHal* script = nullptr;
  std::unique_ptr<hal::HalDevice> device;

  explicit Opened(std::vector<std::uint32_t> layout, bool muted = false) {
    auto made = control::Control::create(control::EngineOptions::make(512, 48000), steady_clip());
    EXPECT_TRUE(made);
    ctl = std::move(made->first);
    cell = std::move(made->second);
    auto h = std::make_unique<ScriptedHal>();
    h->layout = layout;
    // Set before open, because open already creates the IO proc and the log has to show it.
    h->log = &log;
    script = h.get();
    // Probing has to come before the move below, which leaves h empty.
    auto cfg = hal::probe(*h, 7, 2);
    EXPECT_TRUE(cfg);
    auto d = hal::HalDevice::open(std::move(h), *cfg, cell, 2, muted);
    EXPECT_TRUE(d);
    device = std::move(*d);
  }
  /// One IO cycle of `frames` over buffers of `layout`, on this (primed) thread.
  std::vector<float> cycle(const std::vector<std::uint32_t>& layout, std::uint32_t frames) {
    std::uint32_t total = 0;
    for (auto c : layout) total += c;
    // The fill of 9 is neither signal nor silence, so a sample the IO proc leaves unwritten fails
    // the checks.
    std::vector<float> samples(std::size_t{total} * frames, 9.0f);
    const auto out = ca::Output::synthetic(samples, layout, frames);
    // An unprimed thread would spend this call on priming and get silence, so the priming is done
    // before the allocation count is read.
    qor_ffi::alloc_guard::prime_thread();
    const auto a = qor_ffi::alloc_guard::thread_rt_allocations();
    script->proc->io(out);
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), a) << "the IO cycle allocated";
    return samples;
  }
};

TEST(HalIo, EngineChannelsGoToTheFirstDeviceChannelsAndTheRestIsSilent) {
  struct Case {
    std::vector<std::uint32_t> layout;
    std::vector<float> frame;  // one frame over every device channel
  };
  const Case cases[] = {
      {{4}, {0.5f, -0.25f, 0.0f, 0.0f}},
      {{2, 2}, {0.5f, -0.25f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    Opened o(c.layout);
    const auto s = o.cycle(c.layout, 512);
    // Buffer 0 then buffer 1, each interleaved: check frame 100 of each.
    std::size_t base = 0, k = 0;
    // base is where a buffer starts and k its first device channel. For {2, 2}, frame 100 is at
    // s[200] and s[201] in buffer 0 and at s[1224] and s[1225] in buffer 1, which is compared with
    // frame[2] and frame[3].
    for (std::uint32_t ch : c.layout) {
      for (std::uint32_t j = 0; j < ch; ++j) EXPECT_EQ(s[base + 100 * ch + j], c.frame[k + j]) << k + j;
      base += std::size_t{ch} * 512;
      k += ch;
    }
    EXPECT_EQ(o.device->io().stats().written_peak.load(), 0.5f);
  }
}

TEST(HalIo, ALongCycleRendersInChunksAndMutingStillRenders) {
  Opened o({2});
  o.cycle({2}, 1024);  // twice the probed buffer: two chunks of the scratch
  EXPECT_EQ(o.cell->value().cursor(), 1024u);
  EXPECT_EQ(o.device->io().stats().frames.load(), 1024u);
  EXPECT_EQ(o.device->io().stats().calls.load(), 1u);

  Opened m({2}, true);
  const auto s = m.cycle({2}, 512);
  // Sample 201 is the right channel of frame 100, which would be -0.25 unmuted. The two peaks
  // below tell muting the output from not rendering at all.
  EXPECT_EQ(s[201], 0.0f);
  EXPECT_EQ(m.device->io().stats().written_peak.load(), 0.0f);
  EXPECT_EQ(m.device->io().stats().rendered_peak.load(), 0.5f);
}

TEST(HalIo, AFreshThreadPrimesAndAHeldCellPlaysSilence) {
  Opened o({2});
  std::vector<float> samples(1024, 9.0f);
  const std::uint32_t layout[] = {2};
  // The join makes the other thread's writes visible before they are read. That thread's first
  // call only primes: it plays silence and leaves the cursor at 0, so no audio is skipped.
  std::thread([&] { o.script->proc->io(ca::Output::synthetic(samples, layout, 512)); }).join();
  EXPECT_EQ(o.device->io().stats().primes.load(), 1u);
  EXPECT_EQ(samples[10], 0.0f);
  EXPECT_EQ(o.cell->value().cursor(), 0u);

  // The control side holds the realtime object: a late call, silence.
  ASSERT_TRUE(o.cell->try_lock(qor_ffi::handoff::Side::Control));
  const auto s = o.cycle({2}, 512);
  o.cell->unlock();
  EXPECT_EQ(s[10], 0.0f);
  EXPECT_EQ(o.device->io().late_calls(), 1u);
}

TEST(HalDevice, CheckSeesAChangedRateAndDroppingARunningDeviceStopsItFirst) {
  auto o = std::make_unique<Opened>(std::vector<std::uint32_t>{2});
  EXPECT_TRUE(o->device->check());
  ASSERT_TRUE(o->device->start());
  ASSERT_TRUE(o->device->start());  // already running: nothing
  o->script->rate = 44100;
  EXPECT_EQ(o->device->check().error().message(),
            "another client changed the device's nominal sample rate from 48000 to 44100");
  // The rate goes back first, so that the next refusal can only come from the buffer size.
  o->script->rate = 48000;
  o->script->frames = 256;
  EXPECT_EQ(o->device->check().error().message(),
            "another client changed the device's buffer frame size from 512 to 256");
  o->script->overloads->fetch_add(3);
  EXPECT_EQ(o->device->hal_overloads(), 3u);
  // The log is read after this and belongs to Opened, not to the device. It holds one start,
  // although start was called twice.
  o->device.reset();
  EXPECT_EQ(o->log, (std::vector<std::string>{"create", "start", "stop", "destroy", "unlisten"}));
}

}  // namespace hal_test
}  // namespace qor_graph::test
