// The input side of the device interface over the virtual HAL: the input
// reads, and an input IO proc that gets the device's input with its time.

#include "coreaudio_fixture.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace coreaudio_test;

namespace {

using InputSideTest = VhalTest;

// Keeps the first input sample and the sample time of the last cycle.
struct FirstSamples final : ca::InputIoProc {
  std::atomic<int> calls{0};
  std::atomic<std::uint32_t> buffers{0}, frames{0};
  std::atomic<double> time{-1};
  std::atomic<float> second_channel{-1};
  void io(const ca::TimeStamp& t, const ca::Input& in) noexcept override {
    buffers.store(std::uint32_t(in.buffer_count()));
    frames.store(in.frames());
    if (auto b = in.buffer(0); b && b->samples.size() >= 2) second_channel.store(b->samples[1]);
    time.store(t.sample_time);
    calls.fetch_add(1);
  }
};

TEST_F(InputSideTest, ReadsTheInputScopeAndRunsAnInputProc) {
  auto c = config("Mic", "vhal-mic");
  c.output_stream_count = 0;
  c.input_stream_count = 2;
  c.input_channels[0] = 2;
  c.input_channels[1] = 1;
  c.latency = 12;
  c.safety_offset = 3;
  c.stream_latency = 5;
  c.buffer_frames = 128;
  std::uint32_t d = add(c);
  ca::InputHal& in = *hal;
  EXPECT_EQ(in.default_input_device().value(), d);
  EXPECT_EQ(in.input_stream_channels(d).value(), (std::vector<std::uint32_t>{2, 1}));
  auto formats = in.input_formats(d).value();
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[1].channels_per_frame, 1u);
  EXPECT_EQ(formats[0].format_id, ca::FORMAT_LINEAR_PCM);
  EXPECT_EQ(in.input_latency(d).value(), (ca::InputLatency{12, 3, 5}));

  qor_vhal_set_input_signal(d, QOR_VHAL_SIGNAL_RAMP, 1.0f, 0);
  auto proc = std::make_shared<FirstSamples>();
  // The virtual HAL has no stream usage: every proc gets every stream.
  auto id = in.create_input_io_proc(d, proc);
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(in.start(d, *id));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (proc->calls.load() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(in.stop(d, *id));
  ASSERT_GE(proc->calls.load(), 3);
  EXPECT_EQ(proc->buffers.load(), 2u);
  EXPECT_EQ(proc->frames.load(), 128u);
  EXPECT_EQ(std::fmod(proc->time.load(), 128.0), 0.0);
  // The ramp at the cycle's first frame, with its step for the second channel.
  EXPECT_FLOAT_EQ(proc->second_channel.load(), float(std::fmod(proc->time.load(), 1000.0)) / 1000.0f + 0.001f);

  // An output key is not an input proc, and a destroyed one is gone.
  EXPECT_EQ(hal->destroy_io_proc(d, *id).error().kind, ca::HalErrorKind::NoSuchIoProc);
  auto back = in.destroy_input_io_proc(d, *id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get(), proc.get());
  EXPECT_EQ(in.start(d, *id).error().kind, ca::HalErrorKind::NoSuchIoProc);
}

TEST_F(InputSideTest, AProcLeftRegisteredIsStoppedAndDestroyedWithTheInterface) {
  auto c = config("Mic", "vhal-mic");
  c.input_stream_count = 1;
  c.input_channels[0] = 1;
  std::uint32_t d = add(c);
  auto proc = std::make_shared<FirstSamples>();
  ASSERT_TRUE(hal->create_input_io_proc(d, proc));
  EXPECT_EQ(proc.use_count(), 2);
  hal.reset();
  EXPECT_EQ(proc.use_count(), 1);
  EXPECT_EQ(qor_vhal_calls("AudioDeviceDestroyIOProcID"), 1u);
}

}  // namespace
