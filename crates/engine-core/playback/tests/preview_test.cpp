// The preview tone's buffer id.
#include <gtest/gtest.h>

#include "qor_engine_core/playback/preview.hpp"

namespace preview_test {

TEST(PlayForms, TheToneIdDependsOnlyOnItsSettings) {
  using qor_engine_core::preview::tone_id;
  // Two separate calls must agree, so no per-call counter may enter the id.
  EXPECT_EQ(tone_id(440, 0.5, 48000), tone_id(440, 0.5, 48000));
  // A step of one, 440 to 441, must already change it.
  EXPECT_NE(tone_id(440, 0.5, 48000), tone_id(441, 0.5, 48000));
  EXPECT_NE(tone_id(440, 0.5, 48000), tone_id(440, 0.5, 44100));
}

}  // namespace preview_test
