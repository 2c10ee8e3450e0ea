// Offline renders of an arrangement: two scenes of one track each, each
// track rendered and registered as its stem, one bar of A then one bar of
// B. A render writes the layer it is asked for where the instance sits, as
// many frames as its range asks, and answers with its records; its
// refusals; a cancel or a kill mid-render leaves no file behind, once the
// engine has started again.
#include <fmt/ranges.h>

#include "control_fixture.hpp"

namespace arr_render_test {

using namespace control_fixture;
using namespace std::chrono_literals;

std::string render_typed(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"code":-32603,"data":{{"errorCode":"{}"}},"message":{}}})", code, text_of(Value(message)));
}

/// The names in a folder that are neither the given file nor a listed one.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ArrRenderJob : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(const std::vector<std::pair<std::string, std::string>>& env, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--render-cache", (files.path / "cache").string()});
    core.emplace(args, env);
    ASSERT_TRUE(core->started);
    c.emplace(core->port());
  }

  /// The song: stems of a level of 0.5 (A) and 0.25 (B), the arrangement "arr".
  void song() {
    c->ok("project.new", fmt::format(R"({{"path":{}}})", quoted(files.path / (song_name + ".qorproject"))));
    project = std::string(at(at(c->ok("project.snapshot"), "project"), "id").get_string().value_or(""));
    c->ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":120}})");
    ASSERT_NO_FATAL_FAILURE(add_stem_scenes(*c, files.path, scenes, keys));
    c->ok("intent.submit", two_scene_arrangement("arr", project, scenes, 1));
    resident();
  }

  /// A play is answered once the stems are resident; a render then needs no retry.
  /// The key of the arrangement's one bus; "", with a failure, when it has
  /// not just one.
  std::string only_bus_key() {
    const Value planned = c->ok("arrangement.getState");
    const auto* buses = at(planned, "buses").get_array();
    if (buses == nullptr || buses->size() != 1) {
      ADD_FAILURE() << "not one bus: " << text_of(planned);
      return {};
    }
    return std::string(at(buses->front(), "busKey").get_string().value_or(""));
  }
  void resident() {
    const Value played = c->ok("arrangement.play", R"({"arrangementId":"arr"})");
    ASSERT_EQ(at(played, "playing"), Value(true)) << text_of(played);
    c->ok("arrangement.stop");
    c->take_names();
  }

  static std::string quoted(const fs::path& p) { return text_of(Value(p.string())); }

  /// Starts a render of the params (with the arrangement); its answer envelope.
  Value render(const std::string& extra) {
    return c->call_text("arrangement.renderStart", fmt::format(R"({{"arrangementId":"arr",{}}})", extra));
  }
  /// The completion of the job the render answered.
  Value completed() {
    auto done = c->event("arrangementRenderComplete", 60s);
    return done ? *done : Value("<none>");
  }

  TempDir files;
  std::string song_name = "song";
  fs::path out = files.path / "out";
  std::optional<Core> core;
  std::optional<Client> c;
  std::string project;
  std::vector<std::string> scenes, keys;
};

TEST_F(ArrRenderJob, ALayerIsWrittenWhereItsInstanceSitsForTheRangeAsked) {
  song();
  fs::create_directories(out);
  const fs::path wav = out / "b.wav";
  // From 0.5 s to 3 s with a quarter-second tail: B's instance starts 1.5 s in.
  const Value started = render(fmt::format(R"("startSeconds":0.5,"endSeconds":3.0,"tailSeconds":0.25,)"
                                           R"("outputs":[{{"path":{},"trackKeys":["{}"]}}])",
                                           quoted(wav), keys[1]));
  ASSERT_EQ(text_of(at(started, "result")), R"({"jobId":"arr-render-1","outputs":1})") << text_of(started);
  auto first = c->event("arrangementRenderProgress", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), R"({"jobId":"arr-render-1","output":0,"outputs":1,"progress":0.0})");

  const Value done = completed();
  EXPECT_EQ(at(done, "status"), Value("done")) << text_of(done);
  EXPECT_EQ(at(done, "errorCode"), Value());
  EXPECT_EQ(done.find("skippedFx"), nullptr);
  EXPECT_EQ(done.find("pluginNotices"), nullptr);
  EXPECT_EQ(done.find("sandboxSilenced"), nullptr);
  const auto* results = at(done, "results").get_array();
  ASSERT_TRUE(results && results->size() == 1) << text_of(done);
  const Value& rec = results->front();
  std::vector<std::string> names;
  for (const auto& [k, v] : rec.as_object()) names.emplace_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"bitDepth", "durationSeconds", "frames", "missingSourceFiles", "outputPath",
                                      "peakDb", "realtimeFactor", "renderMs", "rmsDb", "sampleRate"}));
  EXPECT_EQ(at(rec, "frames"), Value(132000));
  EXPECT_EQ(at(rec, "bitDepth"), Value(32));
  EXPECT_EQ(at(rec, "outputPath"), Value(wav.string()));
  EXPECT_EQ(at(rec, "durationSeconds"), Value(2.75));
  EXPECT_EQ(at(rec, "missingSourceFiles"), Value(qor_json::Array{}));
  EXPECT_GT(at(rec, "realtimeFactor").get_double().value_or(0), 0.0);

  // round(48000 × (3 + 0.25 − 0.5)) frames after the latency skip; B's
  // level from its instance's start (frame 72000 of the file) and silence
  // before. Its fade-in starts there from 0, so the first sound is a frame on.
  const auto s = render_samples(wav);
  ASSERT_EQ(s.size(), 2u * 132000);
  std::size_t onset = s.size();
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::fabs(s[i]) > 1e-6f) {
      onset = i / 2;
      break;
    }
  EXPECT_EQ(onset, 72001u);
  EXPECT_NEAR(s[2 * 72002], 2 * s[2 * 72001], 1e-6f) << "the fade-in is not linear from frame 72000";
  const float level = s[2 * 96000];
  EXPECT_GT(level, 0.1f);
  for (std::size_t f = 74000; f < 120000; ++f) ASSERT_NEAR(s[2 * f], level, 1e-4f) << "frame " << f;
  EXPECT_NEAR(at(rec, "peakDb").get_double().value_or(0), 20 * std::log10(level), 0.05);

  // Remembered, and the folder holds the file alone.
  EXPECT_EQ(text_of(at(c->ok("arrangement.renderStatus", R"({"jobId":"arr-render-1"})"), "status")), R"("done")");
  EXPECT_EQ(leftovers(out), std::vector<std::string>{"b.wav"});
  EXPECT_EQ(at(c->ok("arrangement.getState"), "render"), Value());
}

// A's clip replaced by a lower one, the arrangement cued again, then A's
// stem registered again: neither the document nor the op log moved since
// that cue, yet the next render plays the new stem and calls it fresh.
TEST_F(ArrRenderJob, AStemRegisteredAgainAfterACueIsTheOneTheNextRenderPlays) {
  song();
  fs::create_directories(out);
  int n = 0;
  // A's layer: its level inside A's instance (frames 0 to 96000), the same at every frame.
  const auto a_level = [&]() -> float {
    const fs::path wav = out / fmt::format("a{}.wav", ++n);
    // A stem just registered may still be loading: a render asked then says so, to be retried.
    Value started;
    EXPECT_TRUE(eventually([&] {
      started = render(fmt::format(R"("outputs":[{{"path":{},"trackKeys":["{}"]}}])", quoted(wav), keys[0]));
      return at(at(at(started, "error"), "data"), "errorCode") != Value("SAMPLES_PENDING");
    }));
    EXPECT_NE(started.find("result"), nullptr) << text_of(started);
    const Value done = completed();
    EXPECT_EQ(at(done, "status"), Value("done")) << text_of(done);
    const auto s = render_samples(wav);
    if (s.size() < 2 * 96000) return 0;
    for (std::size_t f = 4000; f < 90000; f += 97) EXPECT_NEAR(s[2 * f], s[2 * 48000], 1e-5f) << "frame " << f;
    return s[2 * 48000];
  };
  const float before = a_level();
  ASSERT_GT(before, 0.1f);
  // A's clip replaced by one of a lower level, which only a new stem holds.
  const std::string track = keys[0].substr(keys[0].find('|') + 1);
  c->ok("audio.clearClips", fmt::format(R"({{"trackId":"{}"}})", track));
  const fs::path lower = files.path / "lower.wav";
  std::ofstream(lower, std::ios::binary) << float_wav(std::vector<float>(2 * 192000, 0.2f), 2, 48000);
  const Value added =
      c->ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", track, quoted(lower)));
  ASSERT_EQ(at(added, "success"), Value(true)) << text_of(added);
  resident();
  const Value registered = c->ok(
      "scene.renderOnly",
      fmt::format(R"({{"sceneId":"{}","options":{{"trackIds":["{}"],"normaliseByRMS":false,"peakLimitEnabled":false}},)"
                  R"("register":{{"kind":"stem","sceneId":"{}","trackId":"{}","recipe":"mix"}}}})",
                  scenes[0], track, scenes[0], track));
  ASSERT_TRUE(at(registered, "registered").is_object()) << text_of(registered);
  // The new clip's own level: this stem is rendered without the first one's normalising.
  EXPECT_NEAR(a_level(), 0.2f, 1e-4f) << "A's stem from before the edit";
  const Value state = c->ok("arrangement.getState");
  std::map<std::string, bool> fresh;
  for (const auto& t : at(state, "tracks").as_array())
    fresh[std::string(at(t, "trackKey").get_string().value_or(""))] = at(t, "stemFresh") == Value(true);
  EXPECT_EQ(fresh, (std::map<std::string, bool>{{keys[0], true}, {keys[1], true}}));
}

TEST_F(ArrRenderJob, EachRefusalAnswersItsOwnWords) {
  // Nothing cued yet: nothing to render.
  c->ok("project.new", fmt::format(R"({{"path":{}}})", quoted(files.path / "empty.qorproject")));
  EXPECT_EQ(error_of(c->call_text("arrangement.renderStart", R"({"path":"/tmp/x.wav"})")),
            render_typed("ARRANGEMENT_EMPTY", "Nothing is built; build a plan first"));
  song();
  fs::create_directories(out);
  const std::string mix = quoted(out / "mix.wav");
  const fs::path resolved = fs::canonical(out);
  struct Row {
    std::string params, error;
  };
  const std::string guard_path = (out / "index.sqlite.wav").string();
  const std::vector<Row> rows = {
      {R"("outputs":[])", render_typed("INVALID_PARAMS", "outputs must be a non-empty array")},
      {fmt::format(R"("path":{},"bitDepth":8)", mix), render_typed("INVALID_PARAMS", "bitDepth must be 16, 24 or 32")},
      {fmt::format(R"("path":{},"blockFrames":32)", mix),
       render_typed("INVALID_PARAMS", "blockFrames must be within [64, 8192]")},
      {fmt::format(R"("path":{},"sampleRate":44100.7)", mix),
       render_typed("SAMPLE_RATE_MISMATCH", "Render rate 44100 Hz != plan rate; stems are never resampled")},
      {R"("path":"rel/mix.wav")",
       render_typed("INVALID_PARAMS", "outputs[0].path must be absolute and its directory must exist")},
      {fmt::format(R"("outputs":[{{"path":{}}},{{"path":{}}}])", mix, quoted(files.path / "none" / "x.wav")),
       render_typed("INVALID_PARAMS", "outputs[1].path must be absolute and its directory must exist")},
      // One file by two spellings.
      {fmt::format(R"("outputs":[{{"path":{}}},{{"path":{}}}])", quoted(out.string() + "//mix.wav"), mix),
       render_typed("INVALID_PARAMS", "outputs[1].path is used twice")},
      {fmt::format(R"("path":{})", quoted(guard_path)),
       render_typed("RENDER_PATH_REFUSED",
                    fmt::format("live path: {} (resolves to {}) is named index.sqlite.wav, a live database file name "
                                "(refused anywhere); the lab never reads or writes Orlan's live QV data",
                                guard_path, (resolved / "index.sqlite.wav").string()))},
      {fmt::format(R"("outputs":[{{"path":{},"busKeys":["{}|nope"]}}])", mix, scenes[0]),
       render_typed("ARRANGEMENT_BUS_NOT_FOUND", fmt::format("No arrangement bus '{}|nope'", scenes[0]))},
      {fmt::format(R"("outputs":[{{"path":{},"preBus":true}}])", mix),
       render_typed("INVALID_PARAMS", "outputs[0]: preBus renders trackKeys only")},
      {fmt::format(R"("outputs":[{{"path":{},"preBus":true,"trackKeys":["{}"],"busKeys":["x|y"]}}])", mix, keys[0]),
       render_typed("INVALID_PARAMS", "outputs[0]: preBus renders trackKeys only")},
      {fmt::format(R"("outputs":[{{"path":{},"trackKeys":["{}|{}"]}}])", mix, scenes[0], scenes[1]),
       render_typed("ARRANGEMENT_TRACK_NOT_FOUND", fmt::format("No arrangement track '{}|{}'", scenes[0], scenes[1]))},
      {fmt::format(R"("path":{},"startSeconds":4.0)", mix), render_typed("INVALID_PARAMS", "empty render range")},
      {fmt::format(R"("path":{},"tailSeconds":1000000)", mix),
       render_typed("INVALID_PARAMS", "the render would pass the 4 GiB WAV size limit (384001536104 bytes)")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.params);
    EXPECT_EQ(error_of(render(r.params)), r.error);
  }
  EXPECT_TRUE(leftovers(out).empty());
  EXPECT_FALSE(c->event("arrangementRenderProgress", 200ms)) << "a refused render tells nothing";

  // A playing arrangement is stopped before it is rendered.
  ASSERT_EQ(at(c->ok("arrangement.play", R"({"arrangementId":"arr"})"), "playing"), Value(true));
  EXPECT_EQ(error_of(render(fmt::format(R"("path":{})", mix))),
            render_typed("ARRANGEMENT_PLAYING", "Stop the arrangement before rendering it"));
  c->ok("arrangement.stop");
}

// B's scene sits at -6 dB in the arrangement. Playback may be heard without
// the scene gains; a render always includes them.
TEST_F(ArrRenderJob, ARenderIncludesTheSceneGainsPlaybackIsHeardWithout) {
  song();
  fs::create_directories(out);
  int n = 0;
  const auto level = [&] {
    resident();
    const fs::path wav = out / fmt::format("b{}.wav", n++);
    const Value started = render(fmt::format(R"("outputs":[{{"path":{},"trackKeys":["{}"]}}])", quoted(wav), keys[1]));
    EXPECT_NE(started.find("result"), nullptr) << text_of(started);
    const Value done = completed();
    EXPECT_EQ(at(done, "status"), Value("done")) << text_of(done);
    const auto s = render_samples(wav);
    if (s.size() != 2u * 192000) return -1.0f;
    // B's level, once its fade-in is over.
    for (std::size_t f = 98000; f < 190000; f += 97)
      if (std::fabs(s[2 * f] - s[2 * 98000]) > 1e-6f) return -1.0f;
    return s[2 * 98000];
  };
  const float plain = level();
  ASSERT_GT(plain, 0.1f);
  const Value applied =
      c->ok("arrangement.applyOps",
            fmt::format(R"({{"arrangementId":"arr","baseSeq":0,"source":"edit","label":"Edit","ops":[)"
                        R"({{"op":"set_scene_gain","sceneId":"{}","gain":{{"gainDb":-6,"source":"user"}}}}]}})",
                        scenes[1]));
  ASSERT_EQ(text_of(at(applied, "dropped")), "[]") << text_of(applied);
  for (const bool without : {false, true}) {
    SCOPED_TRACE(without ? "heard without the scene gains" : "heard with them");
    c->ok("arrangement.setHearWithout", fmt::format(R"({{"sceneGains":{}}})", without));
    EXPECT_NEAR(level(), plain * std::pow(10.0f, -6.0f / 20), 1e-4f);
  }
}

// A rate less than half a hertz from the plan's is rendered at that rate:
// its frames count at it, and the file's header holds it rounded.
TEST_F(ArrRenderJob, ARateWithinHalfAHertzOfThePlansIsRenderedAsGiven) {
  song();
  fs::create_directories(out);
  const fs::path wav = out / "mix.wav";
  const Value started = render(fmt::format(R"("sampleRate":48000.4,"path":{})", quoted(wav)));
  ASSERT_NE(started.find("result"), nullptr) << text_of(started);
  const Value done = completed();
  ASSERT_EQ(at(done, "status"), Value("done")) << text_of(done);
  const Value& rec = at(done, "results").as_array().at(0);
  // round(48000.4 x 4 s)
  EXPECT_EQ(at(rec, "frames"), Value(192002)) << text_of(rec);
  EXPECT_EQ(at(rec, "sampleRate"), Value(48000.4)) << text_of(rec);
  EXPECT_EQ(render_samples(wav).size(), 2u * 192002);
  const std::string bytes = slurp(wav);
  const auto fmt_at = bytes.find("fmt ");
  ASSERT_NE(fmt_at, std::string::npos);
  std::uint32_t header_rate = 0;
  std::memcpy(&header_rate, bytes.data() + fmt_at + 12, 4);
  EXPECT_EQ(header_rate, 48000u);
}

TEST_F(ArrRenderJob, AnOutputThatIsALinkIsReplacedAndWhatItNamedIsLeftAlone) {
  song();
  fs::create_directories(out);
  const fs::path elsewhere = files.path / "elsewhere.wav";
  std::ofstream(elsewhere) << "kept";
  fs::create_symlink(elsewhere, out / "mix.wav");
  const Value started = render(fmt::format(R"("path":{})", quoted(out / "mix.wav")));
  ASSERT_EQ(at(at(started, "result"), "jobId"), Value("arr-render-1")) << text_of(started);
  EXPECT_EQ(at(completed(), "status"), Value("done"));
  EXPECT_FALSE(fs::is_symlink(out / "mix.wav"));
  EXPECT_EQ(render_samples(out / "mix.wav").size(), 2u * 192000);
  EXPECT_EQ(slurp(elsewhere), "kept");
}

TEST_F(ArrRenderJob, ABusEffectWithoutAPluginHostIsRefusedUnlessAnIncompleteRenderIsAllowed) {
  song();
  // B's track plays through a bus holding one hosted effect; no plugin host runs.
  const std::string bus = "00000000-0000-4000-8000-0000000000b1";
  const std::string slot = "00000000-0000-4000-8000-0000000000e1";
  const std::string track = keys[1].substr(keys[1].find('|') + 1);
  c->ok("panelBus.create", fmt::format(R"({{"sceneId":"{}","panelBusId":"{}"}})", scenes[1], bus));
  c->ok("panelBus.routeTrack", fmt::format(R"({{"panelBusId":"{}","trackId":"{}"}})", bus, track));
  c->ok("intent.submit",
        fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"external",)"
                    R"("id":"{}","enabled":true,"format":"vst3","identifier":"FX1","stateRef":null}}}}}})",
                    bus, slot));
  resident();
  fs::create_directories(out);
  // The bus is keyed by its panel id, which its track's owner names.
  const std::string key = only_bus_key();
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(key.starts_with(scenes[1] + "|")) << key;
  const std::string wav = quoted(out / "bus.wav");
  EXPECT_EQ(
      error_of(render(fmt::format(R"("outputs":[{{"path":{},"trackKeys":["{}"]}}])", wav, keys[1]))),
      render_typed("INVALID_PARAMS",
                   fmt::format("track '{}' is on bus '{}': render the bus (busKeys), or preBus for the layer alone",
                               keys[1], key)));
  const Value refused = render(fmt::format(R"("outputs":[{{"path":{},"busKeys":["{}"]}}])", wav, key));
  EXPECT_EQ(text_of(at(at(refused, "error"), "message")),
            R"x("1 bus FX failed to load (allowIncomplete to render anyway)")x")
      << text_of(refused);
  const Value& details = at(at(at(refused, "error"), "data"), "details");
  ASSERT_TRUE(details.get_array() && details.get_array()->size() == 1) << text_of(refused);
  const std::string skipped = text_of(details);
  EXPECT_EQ(skipped, fmt::format(R"([{{"busKey":"{}","code":"pluginHostDown","fxIndex":0,"pluginId":{},)"
                                 R"("reason":"the plugin host is not running","slot":"{}"}}])",
                                 key, text_of(at(details.get_array()->front(), "pluginId")), slot));
  EXPECT_TRUE(leftovers(out).empty());

  // Allowed, the bus renders without its effect and the completion lists it.
  const Value started =
      render(fmt::format(R"("allowIncomplete":true,"outputs":[{{"path":{},"busKeys":["{}"]}}])", wav, key));
  ASSERT_EQ(at(at(started, "result"), "jobId"), Value("arr-render-1")) << text_of(started);
  const Value done = completed();
  EXPECT_EQ(at(done, "status"), Value("done")) << text_of(done);
  EXPECT_EQ(text_of(at(done, "skippedFx")), skipped);
  EXPECT_EQ(leftovers(out), std::vector<std::string>{"bus.wav"});
}

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)
class ArrRenderHosted : public ArrRenderJob {
 protected:
  void SetUp() override { QOR_NEEDS_LAB_HOOK("QOR_LAB_SCAN_ROOT"); }
  /// An engine with its plugin host over the gain plugin, the render's warm-up as `warmup` sets it.
  void host(std::string_view warmup, std::vector<std::pair<std::string, std::string>> more = {}) {
    const fs::path root = files.path / "plugins";
    if (!fs::exists(root)) {
      fs::create_directories(root / "Components");
      fs::create_directories(root / "VST3");
      fs::copy(fs::path(QOR_VST3_BUNDLES) / "QorGain.vst3", root / "VST3" / "QorGain.vst3",
               fs::copy_options::recursive);
    }
    c.reset();
    core.reset();
    more.insert(more.end(), {{"QOR_LAB_SCAN_ROOT", root.string()}, {"QOR_RENDER_WARMUP", std::string(warmup)}});
    start(more, {"--plugin-host", QOR_HOST_CHILD_BIN});
    ASSERT_EQ(at(scan_plugins(*c), "phase").get_string(), "done");
  }
  /// A panel bus on the second scene, fed by its track, through the hosted gain plugin.
  static constexpr std::string_view kBus = "00000000-0000-4000-8000-0000000000b2";
  void hosted_bus() {
    const std::string track = keys[1].substr(keys[1].find('|') + 1);
    c->ok("panelBus.create", fmt::format(R"({{"sceneId":"{}","panelBusId":"{}"}})", scenes[1], kBus));
    c->ok("panelBus.routeTrack", fmt::format(R"({{"panelBusId":"{}","trackId":"{}"}})", kBus, track));
    const Value loaded =
        c->call_text("panelBus.loadFx", fmt::format(R"({{"panelBusId":"{}","pluginId":"Qor Gain"}})", kBus));
    ASSERT_NE(loaded.find("result"), nullptr) << text_of(loaded);
  }
};

// The plugin host dies while a bus renders through its hosted effect: the
// render fails as silenced by the sandbox, the child named gone, and leaves
// no file; it is not taken for a cancel.
TEST_F(ArrRenderHosted, AHostThatDiesMidRenderSilencesTheBusAndIsNoCancel) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_BLOCK_PAUSE_MS");
  host("1", {{"QOR_LAB_RENDER_BLOCK_PAUSE_MS", "2"}});
  const auto child = child_up(core->engine(), {});
  ASSERT_TRUE(child);
  song();
  ASSERT_NO_FATAL_FAILURE(hosted_bus());
  resident();
  const std::string key = only_bus_key();
  ASSERT_FALSE(key.empty());
  fs::create_directories(out);
  const Value started = render(
      fmt::format(R"("blockFrames":64,"outputs":[{{"path":{},"busKeys":["{}"]}}])", quoted(out / "bus.wav"), key));
  ASSERT_EQ(at(at(started, "result"), "jobId"), Value("arr-render-1")) << text_of(started);
  for (;;) {
    auto p = c->event("arrangementRenderProgress", 20s);
    ASSERT_TRUE(p) << "no progress";
    if (at(*p, "progress").get_double().value_or(0) > 0) break;
  }
  ASSERT_TRUE(core->engine().signal_child(*child, SIGKILL));
  const Value done = completed();
  EXPECT_EQ(at(done, "status"), Value("failed")) << text_of(done);
  EXPECT_EQ(at(done, "errorCode"), Value("RENDER_SANDBOX_SILENCED")) << text_of(done);
  const std::string error(at(done, "error").get_string().value_or(""));
  EXPECT_TRUE(error.starts_with(fmt::format("The plugin sandbox silenced bus {} (", key)) &&
              error.ends_with(" blocks - retry the render"))
      << error;
  const Value* silenced = done.find("sandboxSilenced");
  ASSERT_TRUE(silenced && silenced->is_array() && silenced->as_array().size() == 1) << text_of(done);
  EXPECT_EQ(at(at(silenced->as_array().front(), "reasons"), "childGone"), Value(1)) << text_of(done);
  EXPECT_TRUE(leftovers(out).empty()) << fmt::format("{}", fmt::join(leftovers(out), ", "));
}

TEST_F(ArrRenderHosted, ABusRendersThroughItsHostedEffect) {
  // Each row: the warm-up setting and the notices the completion carries.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"1", {}},
      // Only a render whose chains were opened and readied tells that it had no warm-up.
      {"0", {"render-no-warmup"}},
  };
  for (const auto& [warmup, notices] : rows) {
    SCOPED_TRACE("QOR_RENDER_WARMUP=" + warmup);
    host(warmup);
    scenes.clear();
    keys.clear();
    song_name = "song" + warmup;
    song();
    ASSERT_NO_FATAL_FAILURE(hosted_bus());
    const std::string bus(kBus);
    // A gain of 0.5: a render that left the effect out would keep B's level.
    const Value set =
        c->call_text("plugin.setParameter",
                     fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":2,"value":0.25}})", bus));
    ASSERT_NE(set.find("result"), nullptr) << text_of(set);
    resident();
    const std::string key = only_bus_key();
    ASSERT_FALSE(key.empty());

    fs::create_directories(out);
    const fs::path wav = out / fmt::format("bus{}.wav", warmup), again = out / fmt::format("again{}.wav", warmup);
    // Blocks of 2048 asked; the render chains take 512 at most. The second
    // output starts on a chain prepared fresh (with the warm-up) or where the first left it.
    const Value started = render(
        fmt::format(R"("blockFrames":2048,"outputs":[{{"path":{},"busKeys":["{}"]}},{{"path":{},"busKeys":["{}"]}}])",
                    quoted(wav), key, quoted(again), key));
    ASSERT_EQ(text_of(at(started, "result")), R"({"jobId":"arr-render-1","outputs":2})") << text_of(started);
    const Value done = completed();
    EXPECT_EQ(at(done, "status"), Value("done")) << text_of(done);
    EXPECT_EQ(done.find("skippedFx"), nullptr) << text_of(done);
    EXPECT_EQ(done.find("sandboxSilenced"), nullptr) << text_of(done);
    std::vector<std::string> codes;
    if (const Value* n = done.find("pluginNotices"))
      for (const auto& x : n->as_array()) codes.emplace_back(at(x, "code").get_string().value_or(""));
    EXPECT_EQ(codes, notices) << text_of(done);
    EXPECT_EQ(at(done, "results").as_array().size(), 2u) << text_of(done);
    // B's layer alone, as it enters the bus.
    const fs::path layer = out / fmt::format("layer{}.wav", warmup);
    const Value layered =
        render(fmt::format(R"("outputs":[{{"path":{},"preBus":true,"trackKeys":["{}"]}}])", quoted(layer), keys[1]));
    ASSERT_NE(layered.find("result"), nullptr) << text_of(layered);
    EXPECT_EQ(at(completed(), "status"), Value("done"));
    // The bus is the layer halved from B's instance on, silence before it.
    const auto s = render_samples(wav), in = render_samples(layer);
    ASSERT_EQ(s.size(), 2u * 192000);
    ASSERT_EQ(in.size(), s.size());
    ASSERT_GT(in[2 * 144000], 0.1f);
    for (std::size_t f = 0; f < 94000; f += 97) ASSERT_EQ(s[2 * f], 0.0f) << "frame " << f;
    for (std::size_t f = 98000; f < 190000; f += 97) ASSERT_NEAR(s[2 * f], 0.5f * in[2 * f], 1e-5f) << "frame " << f;
    EXPECT_EQ(render_samples(again), s);
  }
}

// The fresh prepare before a render's second output fails (the child
// refuses its second one: the first followed the warm-up): the render fails
// as unconfirmed and retryable, its text naming output 0 as written, whose
// file is on disk and in the results, and output 1 as not written.
TEST_F(ArrRenderHosted, AFailedRefreshBeforeTheSecondOutputNamesTheOutputsWrittenAndNot) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_HOST_REFUSE_FRESH");
  host("1", {{"QOR_LAB_HOST_REFUSE_FRESH", "2"}});
  song();
  ASSERT_NO_FATAL_FAILURE(hosted_bus());
  resident();
  const std::string key = only_bus_key();
  ASSERT_FALSE(key.empty());
  fs::create_directories(out);
  const fs::path first = out / "first.wav", second = out / "second.wav";
  const Value started =
      render(fmt::format(R"("outputs":[{{"path":{},"busKeys":["{}"]}},{{"path":{},"busKeys":["{}"]}}])", quoted(first),
                         key, quoted(second), key));
  ASSERT_EQ(text_of(at(started, "result")), R"({"jobId":"arr-render-1","outputs":2})") << text_of(started);
  const Value done = completed();
  EXPECT_EQ(at(done, "status"), Value("failed")) << text_of(done);
  EXPECT_EQ(at(done, "errorCode"), Value("RENDER_PREPARE_UNCONFIRMED")) << text_of(done);
  const std::string error(at(done, "error").get_string().value_or(""));
  EXPECT_TRUE(error.starts_with("The plugin host did not confirm a fresh prepare of render chain ") &&
              error.ends_with(" (refused by the lab) within 10000 ms; output 0 was written and kept, output 1 was "
                              "not written (retryable)"))
      << error;
  const Value* results = done.find("results");
  ASSERT_TRUE(results && results->is_array() && results->as_array().size() == 1) << text_of(done);
  EXPECT_EQ(at(results->as_array().front(), "outputPath"), Value(first.string()));
  EXPECT_EQ(leftovers(out), std::vector<std::string>{"first.wav"});
  EXPECT_EQ(render_samples(first).size(), 2u * 192000);
}
#endif

class ArrRenderSlow : public ArrRenderJob {
 protected:
  void SetUp() override {
    QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_BLOCK_PAUSE_MS");
    start({{"QOR_LAB_RENDER_BLOCK_PAUSE_MS", "2"}});
  }

  /// Starts a render of the whole mix in small blocks and waits until it is under way.
  void start_mix() {
    fs::create_directories(out);
    const Value started = render(fmt::format(R"("blockFrames":64,"path":{})", quoted(out / "mix.wav")));
    ASSERT_EQ(at(at(started, "result"), "jobId"), Value("arr-render-1")) << text_of(started);
    for (;;) {
      auto p = c->event("arrangementRenderProgress", 20s);
      ASSERT_TRUE(p) << "no progress";
      if (at(*p, "progress").get_double().value_or(0) > 0) break;
    }
  }
};

TEST_F(ArrRenderSlow, ACancelledRenderLeavesNothingAndHoldsOffOtherRenders) {
  song();
  start_mix();
  // Another render waits for this one; a play is refused as the lock refuses it, ownership unchanged.
  EXPECT_EQ(error_of(render(fmt::format(R"("path":{})", quoted(out / "other.wav")))),
            render_typed("RENDER_IN_PROGRESS", "Another render is in progress"));
  const Value status = c->ok("arrangement.renderStatus", R"({"jobId":"arr-render-1"})");
  EXPECT_EQ(at(status, "status"), Value("running")) << text_of(status);
  EXPECT_EQ(at(at(c->ok("arrangement.getState"), "render"), "jobId"), Value("arr-render-1"));
  const std::string owner = text_of(at(c->ok("arrangement.getState"), "owner"));
  EXPECT_EQ(error_of(c->call_text("arrangement.play", R"({"arrangementId":"arr"})")),
            render_typed("RENDER_IN_PROGRESS", "The engine is rendering; arrangement play is refused"));
  EXPECT_EQ(text_of(at(c->ok("arrangement.getState"), "owner")), owner);

  EXPECT_EQ(text_of(c->ok("arrangement.renderCancel", R"({"jobId":"arr-render-1"})")),
            R"({"cancelling":true,"jobId":"arr-render-1"})");
  const Value done = completed();
  EXPECT_EQ(at(done, "status"), Value("cancelled")) << text_of(done);
  EXPECT_EQ(at(done, "errorCode"), Value("JOB_CANCELLED"));
  EXPECT_EQ(at(done, "error"), Value("cancelled"));
  EXPECT_EQ(at(done, "results"), Value(qor_json::Array{}));
  EXPECT_TRUE(leftovers(out).empty()) << fmt::format("{}", fmt::join(leftovers(out), ", "));
  EXPECT_EQ(text_of(c->ok("arrangement.renderCancel", R"({"jobId":"arr-render-1"})")),
            R"({"cancelling":false,"jobId":"arr-render-1","status":"cancelled"})");
}

TEST_F(ArrRenderSlow, AStopOrAKillMidRenderLeavesNoTemporaryOnceTheEngineIsBack) {
  // Each row: the signal, and whether the temporary outlives the engine until its next start.
  const std::pair<int, bool> rows[] = {{SIGTERM, false}, {SIGKILL, true}};
  for (const auto& [sig, outlives] : rows) {
    SCOPED_TRACE(sig);
    scenes.clear();
    keys.clear();
    song_name = fmt::format("song{}", sig);
    song();
    start_mix();
    const auto temps = leftovers(out);
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_TRUE(temps.front().starts_with("mix.wav.tmp.")) << temps.front();
    core->engine().signal(sig);
    core->engine().wait();
    EXPECT_EQ(leftovers(out).size(), outlives ? 1u : 0u);
    c.reset();
    core.reset();
    start({{"QOR_LAB_RENDER_BLOCK_PAUSE_MS", "2"}});
    EXPECT_TRUE(leftovers(out).empty()) << fmt::format("{}", fmt::join(leftovers(out), ", "));
  }
}

}  // namespace arr_render_test
