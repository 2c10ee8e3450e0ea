// What a user does, end to end, over the socket: a song built from scenes,
// tracks and a WAV made by sox, mixed, undone and redone across save and
// reopen, saved as a copy, played and sought, and reopened after the engine
// is killed. What the engine answers and what lies on disk must agree.
#include "control_fixture.hpp"
#include "file_device.hpp"

using namespace control_fixture;

namespace {

// sox's own reading of a file: its frames, rate and channels.
std::string soxi(const fs::path& wav, const char* what) {
  std::string out = shell_output(fmt::format("soxi {} '{}' 2>/dev/null", what, wav.string()));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

Value track_in(Client& c, std::string_view id) { return find_by_id(at(c.ok("project.snapshot"), "project"), id); }

}  // namespace

TEST(UserScenario, ASongSurvivesUndoSaveAsPlayAndAKill) {
  if (!file_device::have_sox()) GTEST_SKIP() << "sox is not installed";
  TempDir songs;
  const fs::path wav = songs.path / "tone.wav";
  ASSERT_EQ(
      std::system(
          fmt::format("sox -n -r 48000 -c 2 -b 16 '{}' synth 2 sine 440 gain -3 2>/dev/null", wav.string()).c_str()),
      0);
  const fs::path a = songs.path / "a.qorproject";
  const fs::path b = songs.path / "b.qorproject";
  std::string track_id;
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    ASSERT_EQ(at(c.ok("project.new",
                      text_of(Value(qor_json::Object{{"name", Value("Song")}, {"path", Value(a.string())}}))),
                 "success"),
              Value(true));
    const std::string scene(c.ok("scene.create", R"({"name":"Verse"})").get_string().value_or(""));
    ASSERT_FALSE(scene.empty());
    track_id = std::string(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Drums"}})", scene)).get_string().value_or(""));
    ASSERT_FALSE(track_id.empty());

    // The import agrees with sox on the file and keeps its bytes under their hash.
    const Value imported = c.ok("audio.import", fmt::format(R"({{"filePath":"{}"}})", wav.string()));
    const std::string bytes = slurp(wav);
    EXPECT_EQ(at(imported, "source"), Value("audio/" + qor_package::hash::sha256(bytes) + ".wav"));
    EXPECT_EQ(std::to_string(at(imported, "frames").get_u64().value_or(0)), soxi(wav, "-s"));
    EXPECT_EQ(std::to_string(at(imported, "rate").get_u64().value_or(0)), soxi(wav, "-r"));
    EXPECT_EQ(std::to_string(at(imported, "channels").get_u64().value_or(0)), soxi(wav, "-c"));
    const Value added = c.ok("audio.addClip",
                             fmt::format(R"({{"trackId":"{}","filePath":"{}","position":1}})", track_id, wav.string()));
    const std::string clip(at(added, "clipId").get_string().value_or(""));
    const Value placed = find_by_id(at(c.ok("project.snapshot"), "project"), clip);
    EXPECT_EQ(num(at(placed, "startFrames")), 48000);
    EXPECT_EQ(num(at(placed, "lengthFrames")), 96000);

    c.ok("track.setVolume", fmt::format(R"({{"trackId":"{}","volumeDb":-6}})", track_id));
    c.ok("track.setPan", fmt::format(R"({{"trackId":"{}","pan":0.25}})", track_id));
    c.ok("scene.setVolume", fmt::format(R"({{"sceneId":"{}","volumeDb":-3}})", scene));
    EXPECT_EQ(at(c.ok("project.save"), "success"), Value(true));
    c.ok("track.setVolume", fmt::format(R"({{"trackId":"{}","volumeDb":-12}})", track_id));
    c.ok("intent.undo");
    EXPECT_EQ(num(at(track_in(c, track_id), "levelDb")), -6);
    c.ok("intent.redo");
    EXPECT_EQ(num(at(track_in(c, track_id), "levelDb")), -12);
    c.ok("intent.undo");
    EXPECT_EQ(at(c.ok("project.save"), "success"), Value(true));

    // On disk: the mix values in project.json and the imported bytes unchanged.
    const auto on_disk = qor_json::parse(slurp(a / "project.json"));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(num(at(find_by_id(*on_disk, track_id), "levelDb")), -6);
    EXPECT_EQ(num(at(find_by_id(*on_disk, track_id), "pan")), 0.25);
    EXPECT_EQ(num(at(find_by_id(*on_disk, scene), "levelDb")), -3);
    EXPECT_EQ(slurp(a / std::string(at(imported, "source").get_string().value_or(""))), bytes);

    // The undone step is still there to redo after a reopen.
    EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
    EXPECT_EQ(at(c.ok("project.open", fmt::format(R"({{"path":"{}"}})", a.string())), "mode"), Value("readWrite"));
    EXPECT_EQ(num(at(track_in(c, track_id), "levelDb")), -6);
    c.ok("intent.redo");
    EXPECT_EQ(num(at(track_in(c, track_id), "levelDb")), -12);
    c.ok("intent.undo");

    // Save as moves the open project to the copy.
    EXPECT_EQ(at(c.ok("project.saveAs", fmt::format(R"({{"path":"{}"}})", b.string())), "success"), Value(true));
    EXPECT_EQ(at(c.ok("project.info"), "filePath"), Value(b.string()));
    const Value kept = at(c.ok("project.snapshot"), "project");

    // Play, seek while playing, stop.
    EXPECT_EQ(at(c.ok("transport.play"), "success"), Value(true));
    EXPECT_EQ(at(c.ok("transport.setPosition", R"({"seconds":2})"), "success"), Value(true));
    const Value playing = c.ok("transport.getState");
    EXPECT_EQ(at(playing, "isPlaying"), Value(true));
    EXPECT_GE(num(at(playing, "position")), 2.0);
    EXPECT_EQ(at(c.ok("transport.stop"), "success"), Value(true));
    EXPECT_EQ(at(c.ok("transport.getState"), "isPlaying"), Value(false));

    EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
    EXPECT_EQ(at(c.ok("project.open", fmt::format(R"({{"path":"{}"}})", b.string())), "mode"), Value("readWrite"));
    EXPECT_EQ(at(c.ok("project.snapshot"), "project"), kept);

    // An edit the engine has committed outlives a kill.
    c.ok("track.setVolume", fmt::format(R"({{"trackId":"{}","volumeDb":-9}})", track_id));
    EXPECT_EQ(at(c.ok("project.save"), "success"), Value(true));
    c.ok("track.setVolume", fmt::format(R"({{"trackId":"{}","volumeDb":-10}})", track_id));
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", b.string()));
  EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
  const double level = num(at(track_in(c, track_id), "levelDb"));
  EXPECT_TRUE(level == -9 || level == -10) << level;
}
