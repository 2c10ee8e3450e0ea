// The output device on the virtual HAL: a real IO thread plays the realtime
// block, stops on request, and counts the device's overloads.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.hpp"
#include "qor_graph/hal.hpp"

#ifdef QOR_VHAL_LIBRARY
#include "qor_vhal/vhal.h"

namespace qor_graph::test {
namespace vhal_device_test {

namespace ca = qor_ffi::coreaudio;

// Polls every 10 ms, at most 500 times, so a condition that never holds fails after about five
// seconds instead of hanging the test.
template <class F>
bool wait_for(F&& ready) {
  for (int i = 0; i < 500; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(VirtualDevice, PlaysTheGraphStopsAndCountsOverloads) {
  qor_vhal_reset();
  qor_vhal_device_config c;
  qor_vhal_default_config(&c);
  const std::uint32_t dev = qor_vhal_add_device(&c);
  ASSERT_NE(dev, 0u);
  ASSERT_EQ(qor_vhal_set_default_output(dev), 0);
  ASSERT_EQ(qor_vhal_set_tap(dev, 1 << 16), 0);
  auto h = ca::mac::CoreAudio::open({QOR_VHAL_LIBRARY, QOR_VHAL_LIBRARY});
  ASSERT_TRUE(h) << h.error().message();

  // Each channel holds one constant value, so a tap sample shows its channel whatever clip frame
  // it came from.
  auto s = SampleBuffer::make(1, {std::vector<float>(4800, 0.5f), std::vector<float>(4800, -0.25f)}, 48000);
  desc::GraphDesc g;
  g.add(U(1), R(), kind::Clip{source::Resident{s}, {0, 4800, true}, std::nullopt})
      .add(U(2), R(), kind::Output{})
      .connect(U(1), R(), U(2), R());
  auto made = control::Control::create(control::EngineOptions::make(512, 48000), g);
  ASSERT_TRUE(made);
  auto& [ctl, cell] = *made;

  auto id = hal::select(**h, "vhal-out");
  ASSERT_TRUE(id) << id.error().message();
  auto cfg = hal::probe(**h, *id, 2);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The device takes over the library handle here, so select and probe must run before this line
  // and h is not used after it.
  auto opened = hal::HalDevice::open(std::move(*h), *cfg, cell, 2, false);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& device = *opened;
  ASSERT_TRUE(device->start());
  ASSERT_TRUE(wait_for([&] { return device->io().stats().calls.load() >= 3; }));
  ASSERT_TRUE(device->stop());
  // Read after stop() has returned, as the fixed count that the check 30 ms later compares
  // against.
  const std::uint64_t calls = device->io().stats().calls.load();
  EXPECT_EQ(device->io().stats().primes.load(), 1u);  // the IO thread's first cycle
  std::vector<float> tap(1 << 16);
  const std::size_t got = qor_vhal_tap_read(dev, tap.data(), tap.size());
  ASSERT_GE(got, 4 * 512u);
  // The priming cycle is silent; the next ones carry the clip.
  EXPECT_EQ(tap[100], 0.0f);
  // Samples alternate between the two channels: index 2 * 512 + 100 = 1124 is frame 562 of the
  // first channel, past the first 512 frames, and 1125 is the same frame of the second.
  EXPECT_EQ(tap[2 * 512 + 100], 0.5f);
  EXPECT_EQ(tap[2 * 512 + 101], -0.25f);
  EXPECT_TRUE(device->check());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(device->io().stats().calls.load(), calls);  // stopped: no more cycles

  ASSERT_EQ(qor_vhal_fire_overload(dev), 0);
  qor_vhal_sync();
  EXPECT_EQ(device->hal_overloads(), 1u);
  // The device is destroyed before the virtual HAL is reset, so its teardown still finds the HAL
  // state it was opened on.
  device.reset();
  qor_vhal_reset();
}

}  // namespace vhal_device_test
}  // namespace qor_graph::test
#endif
