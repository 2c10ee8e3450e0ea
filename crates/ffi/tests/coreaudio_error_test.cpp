// Texts of the device interface's errors.

#include "qor_ffi/coreaudio.hpp"

#include <gtest/gtest.h>

namespace ca = qor_ffi::coreaudio;

namespace {

TEST(HalErrorText, StatusShowsFourCharactersOnlyWhenAllPrintable) {
  struct Case {
    std::int32_t status;
    const char* text;
  };
  const Case cases[] = {
      {std::int32_t(ca::fourcc("!dev")), "AudioDeviceStart failed: OSStatus 560227702 ('!dev')"},
      {std::int32_t(ca::fourcc("who?")), "AudioDeviceStart failed: OSStatus 2003332927 ('who?')"},
      {-50, "AudioDeviceStart failed: OSStatus -50"},
      {0, "AudioDeviceStart failed: OSStatus 0"},
      // A space (32) is not printable here, nor is DEL (127).
      {std::int32_t(ca::fourcc("uid ")), "AudioDeviceStart failed: OSStatus 1969841184"},
      {0x217F6465, "AudioDeviceStart failed: OSStatus 561996901"},
      // '~' (126) and '!' (33) are the edges that still count.
      {0x7E212121, "AudioDeviceStart failed: OSStatus 2116100385 ('~!!!')"},
      // A negative status whose top byte is above 126 prints as a number.
      {std::int32_t(0x80646576u), "AudioDeviceStart failed: OSStatus -2140904074"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ca::HalError::status_of("AudioDeviceStart", c.status).message(), c.text) << c.status;
}

TEST(HalErrorText, EveryKindHasItsLine) {
  EXPECT_EQ(ca::HalError::unavailable("dlopen /x/lib.so").message(),
            "CoreAudio is unavailable: dlopen /x/lib.so");
  EXPECT_EQ(ca::HalError::malformed("a fixed-size property").message(),
            "the HAL's reply for a fixed-size property is malformed");
  EXPECT_EQ(ca::HalError::write_refused().message(),
            "the core never writes a device property (buffer size, hog mode, default output; the "
            "nominal rate only in an output switch)");
  EXPECT_EQ(ca::HalError::no_such_io_proc().message(), "no such IOProc");
  EXPECT_EQ(ca::HalError::no_such_listener().message(), "no such property listener");
}

}  // namespace
