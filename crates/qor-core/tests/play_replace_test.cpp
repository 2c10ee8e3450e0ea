// A document replaced while the song plays: the old one fades out, the
// device stops with every clock at 0, and a later play request starts the
// new document from its start.
#include <thread>

#include "control_fixture.hpp"

namespace play_replace {
namespace {

using namespace control_fixture;
using namespace std::chrono_literals;

class PlayReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    open_song("one");
  }
  void open_song(const std::string& name) {
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"{}"}})", (core.dir.path / (name + ".qorproject")).string(), name));
    const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene));
    c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  }
  Value schedule() { return at(c.ok("project.snapshot"), "schedule"); }
  const Value& clock0(const Value& s) { return item(at(s, "clocks"), 0); }
  bool playing_past(std::uint64_t frame) {
    const auto s = schedule();
    return at(s, "deviceRunning") == Value(true) && at(clock0(s), "pos").get_u64().value_or(0) > frame;
  }

  Core core;
  Client c{core.port()};
};

TEST_F(PlayReplace, TheDeviceStopsAfterTheFadeWithEveryClockAtZero) {
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return playing_past(9600); }, 20s));
  open_song("two");
  // The fade ends at its mark, or after 100 ms at the latest.
  ASSERT_TRUE(eventually([&] { return at(schedule(), "deviceRunning") == Value(false); }, 1s));
  const auto s = schedule();
  for (const auto& clock : *at(s, "clocks").get_array()) {
    EXPECT_EQ(at(clock, "pos"), Value(std::uint64_t{0})) << text_of(s);
    EXPECT_EQ(at(clock, "running"), Value(false));
  }
}

TEST_F(PlayReplace, APlayRequestAfterTheReplacementPlaysTheNewDocumentFromItsStart) {
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return playing_past(9600); }, 20s));
  c.ok("project.close");
  c.ok("project.new", fmt::format(R"({{"path":"{}","name":"two"}})", (core.dir.path / "two.qorproject").string()));
  // The replacement has reached playback once the clocks stand at 0.
  ASSERT_TRUE(eventually([&] { return at(clock0(schedule()), "running") == Value(false); }, 20s));
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return playing_past(0); }, 20s)) << text_of(schedule());
  EXPECT_LT(at(clock0(schedule()), "pos").get_u64().value_or(~0ull), 48000u * 2) << "not from where the old one was";
}

}  // namespace
}  // namespace play_replace
