// The scene renders' record on its own: a cancel that found no render is
// remembered for its render, for a while and once.
#include <gtest/gtest.h>

#include <chrono>

#include "qor_engine_core/render/renders.hpp"
#include "qor_json/read.hpp"

namespace renders_test {

TEST(RenderCancel, ARememberedCancelLastsFiveSecondsAndIsTakenOnce) {
  qor_engine_core::render::Renders r;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  (void)r.cancel(*qor_json::parse(R"({"cancelToken":"a"})"), t0);
  (void)r.cancel(*qor_json::parse(R"({"cancelToken":"b"})"), t0);
  EXPECT_FALSE(r.take_pre_cancel("", t0));
  EXPECT_TRUE(r.take_pre_cancel("a", t0 + std::chrono::seconds(5)));
  EXPECT_FALSE(r.take_pre_cancel("a", t0 + std::chrono::seconds(5))) << "taken once";
  EXPECT_FALSE(r.take_pre_cancel("b", t0 + std::chrono::seconds(5) + std::chrono::nanoseconds(1)));
  EXPECT_TRUE(r.pre_cancel.empty());
}

}  // namespace renders_test
