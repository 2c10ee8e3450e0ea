/*
 * Gives each test an empty virtual HAL and a device interface opened on it. The order in TearDown
 * matters: the interface goes first, then the HAL is reset, and only then are live strings
 * counted, so a leaked reference fails the test that caused it.
 */
#pragma once
// A fresh virtual HAL and a device interface bound to it, for each test.

#include "qor_ffi/coreaudio.hpp"
#include "qor_vhal/vhal.h"

#include <gtest/gtest.h>

#include <memory>

namespace coreaudio_test {

namespace ca = qor_ffi::coreaudio;

// Both library paths name the virtual HAL, so neither reaches the real system.
inline ca::LibraryPaths vhal_paths() { return {QOR_VHAL_LIBRARY, QOR_VHAL_LIBRARY}; }

class VhalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qor_vhal_reset();
    auto h = ca::mac::CoreAudio::open(vhal_paths());
    ASSERT_TRUE(h) << h.error().message();
    hal = std::move(*h);
  }
  void TearDown() override {
    hal.reset();
    qor_vhal_reset();
    EXPECT_EQ(qor_vhal_live_strings(), 0u) << "a string reference was not released";
  }

  // Starts from the default device; a test changes only the fields it needs before calling add.
  static qor_vhal_device_config config(const char* name, const char* uid) {
    qor_vhal_device_config c;
    qor_vhal_default_config(&c);
    c.name = name;
    c.uid = uid;
    return c;
  }
  static std::uint32_t add(const qor_vhal_device_config& c) {
    std::uint32_t id = qor_vhal_add_device(&c);
    EXPECT_NE(id, 0u);
    return id;
  }

  std::unique_ptr<ca::mac::CoreAudio> hal;
};

}  // namespace coreaudio_test
