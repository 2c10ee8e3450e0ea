// Slot edits made while a song plays, caught where the sound leaves the
// engine: a constant clip plays on an ALSA default device that writes to a
// file, and each chain edit of its track is heard in the level that follows.
#include "control_fixture.hpp"
#include "file_device.hpp"

namespace heard_slots {

using namespace control_fixture;

#if defined(QOR_ALSA_HAL_LIBRARY)

class HeardSlots : public file_device::Song {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    open("HeardSlots");
  }
};

TEST_F(HeardSlots, ABuiltInCompressorInsertedWhilePlayingIsHeardAsItsSettingsAndSwitchSay) {
  const std::string t = track("Level");
  add_clip(t, file("level.wav", float_wav(std::vector<float>(2 * 480000, 0.25f), 2, 48000)), 0.0);
  activate();
  c.ok("transport.play");
  hear(24000);
  const auto at0 = [&](std::string_view more) {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0,{}}})", t, more);
  };
  const float up = static_cast<float>(0.25 * std::pow(10.0, 6.0 / 20.0));
  struct Row {
    const char* method;
    std::string params;
    float level;  // what is heard once the edit has settled
  };
  const Row rows[] = {
      // Below its threshold and at unity gain: nothing changes yet.
      {"plugin.loadBuiltIn", fmt::format(R"({{"trackId":"{}","builtInName":"compressor"}})", t), 0.25f},
      {"plugin.setParameter", at0(R"("paramIndex":4,"value":6)"), up},
      {"plugin.setEnabled", at0(R"("enabled":false)"), 0.25f},
      {"plugin.setEnabled", at0(R"("enabled":true)"), up},
      {"intent.undo", "{}", 0.25f},
      {"intent.redo", "{}", up},
      {"plugin.remove", at0(R"("x":0)"), 0.25f},
  };
  std::vector<std::uint64_t> ends;
  for (const Row& r : rows) {
    const Value env = c.call_text(r.method, r.params);
    EXPECT_NE(env.find("result"), nullptr) << r.method << " " << text_of(env);
    hear(48000);
    ends.push_back(written());
  }
  c.ok("transport.stop");
  const std::vector<float> s = file_device::samples(played);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    ASSERT_LE(2 * ends[i], s.size());
    // The last 100 ms before the next edit.
    for (std::size_t f = ends[i] - 4800; f < ends[i]; ++f) {
      ASSERT_NEAR(s[2 * f], rows[i].level, 2e-3) << rows[i].method << " " << rows[i].params << " frame " << f;
      ASSERT_NEAR(s[2 * f + 1], rows[i].level, 2e-3) << rows[i].method << " " << rows[i].params << " frame " << f;
    }
  }
}

#endif

}  // namespace heard_slots
