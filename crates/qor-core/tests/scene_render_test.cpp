// Scene renders over JSON-RPC: a scene with audio clips rendered offline into
// a WAV file in the render cache, read back byte by byte, through libsndfile
// and through sox, against what the clips and the final stages (normalise,
// limit, trim, encode) should give; the option refusals, the queue and its
// cancellations, and what a stop or a kill leaves in the cache folder.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include "control_fixture.hpp"
#include "file_device.hpp"

#if defined(QOR_HAVE_SNDFILE)
#include <sndfile.h>
#endif

namespace scene_render_test {

using namespace control_fixture;

constexpr double kScale = 1 << 20;

/// Frame i of the ramp: left (i + 1) / 2^20, right -0.25: the left names the frame.
std::string ramp_wav(std::size_t frames) {
  std::vector<float> s(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = static_cast<float>(static_cast<double>(i + 1) / kScale);
    s[2 * i + 1] = -0.25f;
  }
  return float_wav(s, 2, 48000);
}

std::string constant_wav(std::size_t frames, float level) {
  return float_wav(std::vector<float>(2 * frames, level), 2, 48000);
}

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint16_t u16_at(const std::string& b, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

/// The floats of a 32-bit render file's data.
std::vector<float> floats_of(const std::string& wav) {
  std::vector<float> s((wav.size() - 104) / 4);
  if (!s.empty()) std::memcpy(s.data(), wav.data() + 104, s.size() * 4);
  return s;
}

/// One engine with a render cache, a package and scene "A" with one track.
struct Rig {
  using Env = std::vector<std::pair<std::string, std::string>>;
  TempDir files;
  fs::path cache;
  Core core;
  Client c{core.port()};
  std::string scene, track;

  /// `cache`: the render cache folder (one of its own when empty).
  explicit Rig(const Env& env = {}, const fs::path& cache_dir = {})
      : cache(cache_dir.empty() ? files.path / "cache" : cache_dir), core({"--render-cache", cache.string()}, env) {
    c.ok("project.new", fmt::format(R"({{"path":{}}})", quoted(files.path / "song.qorproject")));
    scene = std::string(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    track = add_track("T");
  }
  static std::string quoted(const fs::path& p) { return text_of(Value(p.string())); }
  std::string add_track(std::string_view name) {
    return std::string(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"{}"}})", scene, name)).get_string().value_or(""));
  }
  void add_clip(const std::string& on, std::string_view name, const std::string& bytes, double seconds = 0) {
    const fs::path p = files.path / name;
    std::ofstream(p, std::ios::binary) << bytes;
    const Value added =
        c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":{}}})", on, quoted(p), seconds));
    ASSERT_EQ(at(added, "success"), Value(true)) << text_of(added);
  }
  /// The answer envelope of a render of scene A with these options.
  Value render_env(std::string_view options, std::string_view scene_id = "A") {
    return c.call_text("scene.renderOnly", fmt::format(R"({{"sceneId":"{}","options":{}}})", scene_id, options));
  }
  Value render(std::string_view options, std::string_view scene_id = "A") {
    Value env = render_env(options, scene_id);
    EXPECT_NE(env.find("result"), nullptr) << text_of(env);
    return at(env, "result");
  }
  std::vector<std::string> cache_files() const { return files_under(cache); }
  /// The cache folder's files beside the records.
  std::vector<std::string> renders() const {
    std::vector<std::string> out;
    for (auto& f : cache_files())
      if (!f.starts_with("records/")) out.push_back(f);
    return out;
  }
};

// One bar at 120 bpm in 4/4 is 2 s: 96,000 frames at the dummy device's 48 kHz.
constexpr std::string_view kRaw =
    R"({"loopBars":1,"bitDepth":32,"normaliseByRMS":false,"peakLimitEnabled":false,"blockSize":512})";
constexpr std::size_t kFrames = 96000;

TEST(SceneRender, AScenesClipsComeOutFrameForFrameInA32BitFloatFileThatIsTheSameOnEveryRun) {
  Rig r;
  r.add_clip(r.track, "ramp.wav", ramp_wav(48000));
  const Value out = r.render(kRaw);
  ASSERT_EQ(at(out, "success"), Value(true)) << text_of(out);
  const fs::path path(std::string(at(out, "outputPath").get_string().value_or("")));
  EXPECT_EQ(path.parent_path(), r.cache);
  EXPECT_EQ(path.filename().string(), "A_48000_32_1_120_bs512_nonorm_nolimit.wav");
  EXPECT_EQ(at(out, "durationSeconds"), Value(2.0));
  EXPECT_EQ(at(out, "fileSizeBytes"), Value(104 + kFrames * 8));
  EXPECT_EQ(at(out, "errorCode"), Value(""));
  EXPECT_EQ(at(out, "cut"), Value());
  EXPECT_EQ(at(out, "missingSourceFiles"), Value(qor_json::Array{}));
  EXPECT_EQ(at(out, "peakLimitApplied"), Value(false));

  const std::string wav = slurp(path);
  ASSERT_EQ(wav.size(), 104 + kFrames * 8);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), kFrames * 8 + 96);
  EXPECT_EQ(wav.substr(8, 8), "WAVEJUNK");
  EXPECT_EQ(u32_at(wav, 16), 52u);
  EXPECT_EQ(wav.substr(20, 52), std::string(52, '\0'));
  EXPECT_EQ(wav.substr(72, 4), "fmt ");
  EXPECT_EQ(u32_at(wav, 76), 16u);
  EXPECT_EQ(u16_at(wav, 80), 3) << "IEEE float";
  EXPECT_EQ(u16_at(wav, 82), 2);
  EXPECT_EQ(u32_at(wav, 84), 48000u);
  EXPECT_EQ(u32_at(wav, 88), 48000u * 8);
  EXPECT_EQ(u16_at(wav, 92), 8);
  EXPECT_EQ(u16_at(wav, 94), 32);
  EXPECT_EQ(wav.substr(96, 4), "data");
  EXPECT_EQ(u32_at(wav, 100), kFrames * 8);

  // The ramp from the file's first frame, at unity gain, then silence.
  const auto s = floats_of(wav);
  for (std::size_t k = 0; k < 48000; ++k) {
    ASSERT_NEAR(static_cast<double>(s[2 * k]) * kScale - 1.0, static_cast<double>(k), 1e-3) << k;
    ASSERT_EQ(s[2 * k + 1], -0.25f) << k;
  }
  for (std::size_t k = 48000; k < kFrames; ++k) ASSERT_TRUE(s[2 * k] == 0.0f && s[2 * k + 1] == 0.0f) << k;
  EXPECT_NEAR(num(at(out, "peakDb")), 20 * std::log10(0.25), 1e-4);

#if defined(QOR_HAVE_SNDFILE)
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.frames, static_cast<sf_count_t>(kFrames));
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  std::vector<float> back(2 * kFrames);
  EXPECT_EQ(sf_readf_float(f, back.data(), static_cast<sf_count_t>(kFrames)), static_cast<sf_count_t>(kFrames));
  sf_close(f);
  EXPECT_EQ(back, s);
#endif

  // The render is published in the render cache: its record and basis in the answer, its entry in the listing.
  EXPECT_EQ(at(at(out, "record"), "name"), Value("A_48000_32_1_120_bs512_nonorm_nolimit.wav")) << text_of(out);
  EXPECT_EQ(at(out, "basis").get_string().value_or("").size(), 64u) << text_of(out);
  const Value listed = r.c.ok("render.list");
  ASSERT_NE(at(listed, "entries").get_array(), nullptr) << text_of(listed);
  ASSERT_EQ(at(listed, "entries").get_array()->size(), 1u) << text_of(listed);
  EXPECT_EQ(at(item(at(listed, "entries"), 0), "outputPath"), Value(path.string()));

  // A second render replaces the file with the same bytes, and leaves no temporaries.
  const Value again = r.render(kRaw);
  ASSERT_EQ(at(again, "success"), Value(true)) << text_of(again);
  EXPECT_EQ(slurp(path), wav);
  EXPECT_EQ(r.renders(), std::vector<std::string>{"A_48000_32_1_120_bs512_nonorm_nolimit.wav"});
}

/// What sox's "stat" reads in a file, by line name.
std::map<std::string, double> sox_stat(const std::string& path) {
  std::map<std::string, double> out;
  std::istringstream in(file_device::sox(fmt::format("'{}' -n stat", path)));
  for (std::string l; std::getline(in, l);) {
    const auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string key = l.substr(0, colon);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    out[key] = std::strtod(l.c_str() + colon + 1, nullptr);
  }
  return out;
}

// A constant 0.5 over the whole bar, in each integer format: the codes the
// encoder gives (ties to even on 0.5 × 2^31 − 1), read back by sox too.
TEST(SceneRender, IntegerFormatsEncodeTheLevelAsTheirCodesSay) {
  if (!file_device::have_sox()) GTEST_SKIP() << "no sox";
  Rig r;
  r.add_clip(r.track, "half.wav", constant_wav(kFrames, 0.5f));
  struct Case {
    int bits;
    std::uint16_t align;
    std::string first_frame;  // the bytes of one frame
  };
  const std::vector<Case> cases = {
      {16, 4, std::string("\x00\x40\x00\x40", 4)},
      {24, 6, std::string("\x00\x00\x40\x00\x00\x40", 6)},
      {8, 2, std::string("\xC0\xC0", 2)},
  };
  for (const auto& k : cases) {
    const Value out = r.render(
        fmt::format(R"({{"loopBars":1,"bitDepth":{},"normaliseByRMS":false,"peakLimitEnabled":false}})", k.bits));
    ASSERT_EQ(at(out, "success"), Value(true)) << k.bits << text_of(out);
    const std::string path(at(out, "outputPath").get_string().value_or(""));
    const std::string wav = slurp(path);
    ASSERT_EQ(wav.size(), 104 + kFrames * k.align) << k.bits;
    EXPECT_EQ(u16_at(wav, 80), 1) << k.bits;
    EXPECT_EQ(u16_at(wav, 92), k.align) << k.bits;
    EXPECT_EQ(u16_at(wav, 94), k.bits) << k.bits;
    EXPECT_EQ(u32_at(wav, 100), kFrames * k.align) << k.bits;
    for (std::size_t f : {std::size_t{0}, kFrames / 2, kFrames - 1})
      EXPECT_EQ(wav.substr(104 + f * k.align, k.align), k.first_frame) << k.bits << " frame " << f;
    const auto stat = sox_stat(path);
    EXPECT_EQ(stat.at("Samples read"), 192000) << k.bits;
    EXPECT_EQ(stat.at("Maximum amplitude"), 0.5) << k.bits;
    EXPECT_EQ(stat.at("Minimum amplitude"), 0.5) << k.bits;
  }
}

// The final stages as their rules predict them, on a constant 0.5 whose
// per-block RMS is 0.5: the normalising gain, the limiter's ceiling and its
// count of clipped samples, and the trim to the ceiling.
TEST(SceneRender, NormaliseLimitAndTrimFollowTheirRules) {
  Rig r;
  r.add_clip(r.track, "half.wav", constant_wav(kFrames, 0.5f));
  const auto db = [](double a) { return 20 * std::log10(a); };
  const double gain = std::pow(10.0, -14 * 0.05) / static_cast<double>(0.5f + 6.1035156e-05f);
  struct Case {
    std::string options;
    double level;  // every sample of the file
    double peak_db, rms_db, trim_db;
    std::int64_t clipped;
    bool limited;
  };
  const double ceiling = std::pow(10.0, -7 * 0.05);
  const std::vector<Case> cases = {
      // The defaults: normalised to -14 dB, under the -0.3 dB ceiling.
      {R"({"loopBars":1,"bitDepth":32})", 0.5 * gain, db(0.5 * gain), db(0.5 * gain), 0, 0, true},
      // A -7 dB ceiling below the signal: every sample clips to it.
      {R"({"loopBars":1,"bitDepth":32,"normaliseByRMS":false,"peakLimitCeilingDb":-7})", ceiling, -7, -7, 0,
       2 * static_cast<std::int64_t>(kFrames), true},
      // The trim takes the peak to the ceiling before the limiter sees it.
      {R"({"loopBars":1,"bitDepth":32,"normaliseByRMS":false,"peakLimitCeilingDb":-12,"trimToCeiling":true})",
       std::pow(10.0, -12 * 0.05), db(0.5), -12, -12 - db(0.5), 0, true},
  };
  for (const auto& k : cases) {
    const Value out = r.render(k.options);
    ASSERT_EQ(at(out, "success"), Value(true)) << k.options << text_of(out);
    EXPECT_NEAR(num(at(out, "peakDb")), k.peak_db, 1e-3) << k.options;
    EXPECT_NEAR(num(at(out, "rmsDb")), k.rms_db, 1e-3) << k.options;
    EXPECT_NEAR(num(at(out, "appliedTrimDb")), k.trim_db, 1e-3) << k.options;
    EXPECT_EQ(num(at(out, "clippedSamplesBefore")), static_cast<double>(k.clipped)) << k.options;
    EXPECT_EQ(at(out, "peakLimitApplied"), Value(k.limited)) << k.options;
    const auto s = floats_of(slurp(std::string(at(out, "outputPath").get_string().value_or(""))));
    ASSERT_EQ(s.size(), 2 * kFrames);
    for (std::size_t i = 0; i < s.size(); i += 997) ASSERT_NEAR(s[i], k.level, 1e-6) << k.options << " " << i;
  }
}

// A render of a scene whose clip ends early stops at the first block past
// the loop; the end allowance may lengthen it only while it still sounds.
TEST(SceneRender, ASilentRenderCarriesTheNoticeOfItsClips) {
  Rig r;
  // The clip starts after the render's one bar: nothing is heard.
  r.add_clip(r.track, "late.wav", constant_wav(4800, 0.5f), 3.0);
  const Value out = r.render(R"({"loopBars":1,"bitDepth":16})");
  ASSERT_EQ(at(out, "success"), Value(true)) << text_of(out);
  EXPECT_EQ(at(out, "peakDb"), Value(-100.0));
  EXPECT_EQ(at(out, "rmsDb"), Value(-100.0));
  const Value notices = at(out, "notices");
  ASSERT_EQ(notices.get_array() ? notices.get_array()->size() : 0u, 1u) << text_of(out);
  const Value& n = item(notices, 0);
  EXPECT_EQ(at(n, "kind"), Value("renderSilent"));
  EXPECT_EQ(at(n, "reason"), Value("outsideRenderWindow"));
  EXPECT_EQ(at(n, "why"), Value("the render is digitally silent with 1 audio clip(s): 0 left out by the alt-group "
                                "bake, 0 whose file never loaded, 1 outside the render window, 0 played"));
}

TEST(SceneRender, OptionsOfAnotherTypeAreRefusedWithTheReadersText) {
  Rig r;
  struct Case {
    std::string options, message;
  };
  const std::vector<Case> cases = {
      {R"({"bpm":"x"})", "Invalid params: [json.exception.type_error.302] type must be number, but is string"},
      {R"({"bpm":null})", "Invalid params: [json.exception.type_error.302] type must be number, but is null"},
      {R"({"bitDepth":true})", "Invalid params: [json.exception.type_error.302] type must be number, but is boolean"},
      {R"({"usePlugins":1})", "Invalid params: [json.exception.type_error.302] type must be boolean, but is number"},
      {R"({"normaliseToLevelDb":[]})",
       "Invalid params: [json.exception.type_error.302] type must be number, but is array"},
      {R"({"contentWindow":{"fromBeat":"0"}})",
       "Invalid params: [json.exception.type_error.302] type must be number, but is string"},
      {R"({"layerCut":{"kind":3}})",
       "Invalid params: [json.exception.type_error.302] type must be string, but is number"},
      {R"({"layerCut":{"withTail":"yes"}})",
       "Invalid params: [json.exception.type_error.302] type must be boolean, but is string"},
      {R"([])", "Invalid params: [json.exception.type_error.306] cannot use value() with array"},
      {R"(null)", "Invalid params: [json.exception.type_error.306] cannot use value() with null"},
  };
  for (const auto& k : cases) {
    const Value env = r.render_env(k.options);
    EXPECT_EQ(at(at(env, "error"), "code"), Value(-32602)) << k.options;
    EXPECT_EQ(at(at(env, "error"), "message"), Value(k.message)) << k.options;
  }
}

TEST(SceneRender, RefusalsBeforeAnythingIsRenderedNameWhatWasWrong) {
  Rig r;
  r.add_clip(r.track, "half.wav", constant_wav(4800, 0.5f));
  // The temporary path each refusal names begins with the render's file name.
  const std::string tmp = (r.cache / "A_48000_24_4_120").string();
  struct Case {
    std::string scene, options, code, message, output;
  };
  const std::vector<Case> cases = {
      {"nope", "{}", "", "No tracks found for scene: nope", (r.cache / "nope_48000_24_4_120").string()},
      {"A", R"({"trackIds":["x"]})", "", "No tracks matched the trackIds filter in scene: A", tmp},
      {"A", R"({"usePlugins":false})", "RENDER_OPTION_UNSUPPORTED",
       "scene.renderOnly option not supported by the core: usePlugins", tmp},
      {"A", R"({"peakLimitEnabled":false})", "RENDER_OPTION_UNSUPPORTED",
       "scene.renderOnly option not supported by the core: normaliseByRMS without peakLimitEnabled", tmp},
      {"A", R"({"passes":2})", "RENDER_OPTION_UNSUPPORTED", "scene.renderOnly option not supported by the core: passes",
       tmp},
      {"A", R"({"passes":65})", "", "passes must be \"auto\" or an integer 1..64", tmp},
      {"A", R"({"layerCut":{"kind":"exit"}})", "RENDER_OPTION_UNSUPPORTED",
       "scene.renderOnly option not supported by the core: layerCut", ""},
      {"A", R"({"blockSize":0})", "", "Render failed - output file not created", tmp},
      {"A", R"({"bpm":0})", "", "Render failed - output file not created", tmp},
  };
  for (const auto& k : cases) {
    const Value out = r.render(k.options, k.scene);
    EXPECT_EQ(at(out, "success"), Value(false)) << k.options;
    EXPECT_EQ(at(out, "errorCode"), Value(k.code)) << k.options;
    EXPECT_EQ(at(out, "errorMessage"), Value(k.message)) << k.options;
    const std::string path(at(out, "outputPath").get_string().value_or("?"));
    if (k.output.empty()) {
      EXPECT_EQ(path, "") << k.options;
    } else if (k.options != R"({"bpm":0})") {
      EXPECT_TRUE(path.starts_with(k.output) && path.ends_with(".wav.tmp")) << k.options << " " << path;
    }
  }
  EXPECT_EQ(error_of(r.c.call_text("scene.renderOnly", "{}")),
            R"({"code":-32603,"data":{"errorCode":"INVALID_PARAMS"},"message":"sceneId is required"})");
  EXPECT_TRUE(r.cache_files().empty());
}

// A scene with an external plugin and no plugin host is refused before
// anything is written, naming the slot.
TEST(SceneRender, AnExternalPluginWithoutAPluginHostIsNotCompiled) {
  Rig r;
  r.add_clip(r.track, "half.wav", constant_wav(4800, 0.5f));
  r.c.ok("intent.submit", fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"id":)"
                                      R"("00000000-0000-4000-8000-0000000007a1","type":"external","enabled":true,)"
                                      R"("format":"vst3","identifier":"x","stateRef":null}}}}}})",
                                      r.track));
  const Value out = r.render(R"({"loopBars":1})");
  EXPECT_EQ(at(out, "errorCode"), Value("RENDER_NOT_COMPILED")) << text_of(out);
  EXPECT_EQ(text_of(at(out, "notCompiled")),
            fmt::format(R"([{{"kind":"external","owner":"{}","reason":"external: the plugin bridge is not hosted yet",)"
                        R"("slot":"00000000-0000-4000-8000-0000000007a1"}}])",
                        r.track));
  EXPECT_TRUE(r.cache_files().empty());
}

// Slow renders (a pause before every block) open the windows of the queue.
struct Slow : Rig {
  Slow() : Rig(Env{{"QOR_LAB_RENDER_BLOCK_PAUSE_MS", "20"}}) {}
  std::uint64_t post(std::string_view token) {
    return c.post("scene.renderOnly",
                  *qor_json::parse(
                      fmt::format(R"({{"sceneId":"A","options":{{"loopBars":1,"cancelToken":"{}"}}}})", token)));
  }
  /// Waits until a render runs on the worker (its samples loaded).
  bool running() {
    return eventually([&] { return at(c.ok("scene.renderCancel", "{}"), "running") == Value(true); });
  }
  Value cancel(std::string_view token) {
    return c.ok("scene.renderCancel", fmt::format(R"({{"cancelToken":"{}"}})", token));
  }
};

TEST(SceneRender, CancelsEndQueuedAndRunningRendersAndTheQueueHoldsEight) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_BLOCK_PAUSE_MS");
  Slow r;
  r.add_clip(r.track, "half.wav", constant_wav(kFrames, 0.5f));
  const auto running = r.post("run");
  ASSERT_TRUE(r.running());
  std::vector<std::uint64_t> queued;
  for (int i = 0; i < 8; ++i) queued.push_back(r.post(i == 3 ? "q3" : "q"));
  // A ninth waits behind eight: refused, and retryable.
  const Value busy = r.c.answer(r.post("x"));
  EXPECT_EQ(error_of(busy), R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"ENGINE_BUSY"},)"
                            R"("message":"Engine busy: the render queue is full; retry"})");
  // A queued render's token: it leaves the queue, cancelled, after the answer.
  EXPECT_EQ(text_of(r.cancel("q3")), R"({"matched":false,"requested":true,"running":true})");
  const Value q3 = at(r.c.answer(queued[3]), "result");
  EXPECT_EQ(at(q3, "errorCode"), Value("RENDER_CANCELLED"));
  EXPECT_EQ(at(q3, "cancelled"), Value(true));
  EXPECT_EQ(at(q3, "outputPath"), Value((r.cache / "A_48000_24_1_120.wav").string() + ".tmp"));
  // A token twice in the queue ends both, in order; then the running one.
  EXPECT_EQ(text_of(r.cancel("q")), R"({"matched":false,"requested":true,"running":true})");
  for (std::size_t i = 0; i < queued.size(); ++i)
    if (i != 3) {
      EXPECT_EQ(at(at(r.c.answer(queued[i]), "result"), "errorCode"), Value("RENDER_CANCELLED")) << i;
    }
  EXPECT_EQ(text_of(r.cancel("run")), R"({"matched":true,"requested":true,"running":true})");
  const Value ran = at(r.c.answer(running), "result");
  EXPECT_EQ(at(ran, "cancelled"), Value(true)) << text_of(ran);
  EXPECT_EQ(at(ran, "errorMessage"), Value("Render cancelled"));
  EXPECT_TRUE(r.cache_files().empty()) << "a cancelled render leaves nothing";
  EXPECT_EQ(text_of(r.c.ok("scene.renderCancel", "{}")), R"({"matched":false,"requested":false,"running":false})");
}

// A cancel that arrives before its render ends that render when it starts.
TEST(SceneRender, ACancelAheadOfItsRenderEndsItAtTheStart) {
  Rig r;
  r.add_clip(r.track, "half.wav", constant_wav(4800, 0.5f));
  EXPECT_EQ(text_of(r.c.ok("scene.renderCancel", R"({"cancelToken":"early"})")),
            R"({"matched":false,"requested":true,"running":false})");
  const Value out = r.render(R"({"loopBars":1,"cancelToken":"early"})");
  EXPECT_EQ(at(out, "errorCode"), Value("RENDER_CANCELLED")) << text_of(out);
  // Taken once: the next render with the token runs.
  EXPECT_EQ(at(r.render(R"({"loopBars":1,"cancelToken":"early"})"), "success"), Value(true));
}

// The engine stopped while a render runs: the stop does not wait for the
// render's end, and the temporaries are gone with it.
TEST(SceneRender, AStopWhileARenderRunsLeavesNoTemporaries) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_BLOCK_PAUSE_MS");
  Slow r;
  r.add_clip(r.track, "half.wav", constant_wav(kFrames, 0.5f));
  (void)r.post("run");
  ASSERT_TRUE(eventually([&] { return !r.cache_files().empty(); })) << "the render never began";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r.core.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_TRUE(r.cache_files().empty()) << r.cache_files().size();
}

// The engine stopped while a render runs and an edit waits for its commit:
// the writer commits the edit before the render is ended, and the render's
// temporaries go with it.
TEST(SceneRender, AStopWhileARenderRunsCommitsTheLastEditFirst) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_BLOCK_PAUSE_MS");
  Slow r;
  r.add_clip(r.track, "half.wav", constant_wav(kFrames, 0.5f));
  (void)r.post("run");
  ASSERT_TRUE(r.running());
  ASSERT_NE(r.c.call_text("intent.submit", R"({"command":"project.setTempo","params":{"bpm":97}})").find("result"),
            nullptr);
  EXPECT_EQ(r.core.stop(), 0);
  EXPECT_TRUE(r.cache_files().empty()) << r.cache_files().size();
  for (const auto& l : r.core.engine().err_lines()) EXPECT_EQ(l.find("not joined"), std::string::npos) << l;
  Core again;
  ASSERT_TRUE(again.started);
  Client c(again.port());
  c.ok("project.open", fmt::format(R"({{"path":{}}})", Rig::quoted(r.files.path / "song.qorproject")));
  EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo").get_double(), 97.0);
}

// Killed mid-render: only temporaries are left, never a file under the final name.
TEST(SceneRender, AKillMidRenderLeavesNoFileUnderTheFinalName) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_BLOCK_PAUSE_MS");
  Slow r;
  r.add_clip(r.track, "half.wav", constant_wav(kFrames, 0.5f));
  (void)r.post("run");
  ASSERT_TRUE(eventually([&] { return !r.cache_files().empty(); })) << "the render never began";
  r.core.engine().signal(SIGKILL);
  (void)r.core.engine().wait();
  const auto left = r.cache_files();
  EXPECT_FALSE(left.empty());
  for (const auto& f : left) EXPECT_NE(f.find(".tmp."), std::string::npos) << f;
  EXPECT_FALSE(fs::exists(r.cache / "A_48000_24_1_120.wav"));
  // The next engine's first render into the folder sweeps the dead engine's temporaries.
  Rig next({}, r.cache);
  next.add_clip(next.track, "half.wav", constant_wav(4800, 0.5f));
  ASSERT_EQ(at(next.render(R"({"loopBars":1})"), "success"), Value(true));
  EXPECT_EQ(next.renders(), std::vector<std::string>{"A_48000_24_1_120.wav"});
}

// Engines killed at every stage of a render leave only temporaries and whole
// files in the cache: the next engine's first render sweeps the temporaries,
// and a clean-up takes the WAVs that no record names.
TEST(SceneRender, KillsDuringRendersLeaveNothingTheNextEngineKeeps) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_BLOCK_PAUSE_MS");
  TempDir shared;
  const fs::path cache = shared.path / "cache";
  const std::string clip = constant_wav(kFrames, 0.5f);
  for (int round = 0; round < 50; ++round) {
    Rig r(Rig::Env{{"QOR_LAB_RENDER_BLOCK_PAUSE_MS", "1"}}, cache);
    r.add_clip(r.track, "half.wav", clip);
    const std::uint64_t id =
        r.c.post("scene.renderOnly", *qor_json::parse(R"({"sceneId":"A","options":{"loopBars":1}})"));
    // Killed as soon as asked, once the render writes, or once it has answered.
    if (round % 3 == 1) {
      ASSERT_TRUE(eventually([&] { return !r.cache_files().empty(); })) << round;
    }
    if (round % 3 == 2) (void)r.c.answer(id);
    r.core.engine().signal(SIGKILL);
    (void)r.core.engine().wait();
    for (const auto& f : r.cache_files())
      EXPECT_TRUE(f.starts_with("records/") || f.ends_with(".wav") || f.find(".wav.tmp.") != std::string::npos)
          << round << " " << f;
  }
  Rig next({}, cache);
  next.add_clip(next.track, "half.wav", clip);
  const Value out = next.render(R"({"loopBars":1})");
  ASSERT_EQ(at(out, "success"), Value(true)) << text_of(out);
  for (const auto& f : next.cache_files()) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  // A WAV whose record never came (its writer died between the two) is gone after a clean-up.
  std::ofstream(cache / "loose_48000_24_1_120.wav", std::ios::binary) << clip;
  next.c.ok("render.list");
  const Value cleaned = next.c.ok("render.cleanupStale");
  EXPECT_GE(at(cleaned, "deletedCount").as_number().to_double(), 1.0) << text_of(cleaned);
  EXPECT_FALSE(fs::exists(cache / "loose_48000_24_1_120.wav"));
  const auto left = next.cache_files();
  for (const auto& f : left) {
    if (f.starts_with("records/")) continue;
    const bool recorded = std::any_of(left.begin(), left.end(), [&](const std::string& g) {
      return g.starts_with("records/") && g.ends_with("/" + f + ".json");
    });
    EXPECT_TRUE(recorded) << f;
  }
}

// A short deadline abandons a slow render with the deadline's words.
TEST(SceneRender, ARenderPastItsDeadlineIsAbandoned) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_BLOCK_PAUSE_MS and QOR_LAB_RENDER_DEADLINE_MS");
  Rig r(Rig::Env{{"QOR_LAB_RENDER_BLOCK_PAUSE_MS", "20"}, {"QOR_LAB_RENDER_DEADLINE_MS", "300"}});
  r.add_clip(r.track, "half.wav", constant_wav(kFrames, 0.5f));
  const Value out = r.render(R"({"loopBars":1})");
  EXPECT_EQ(at(out, "errorMessage"), Value("Render exceeded the 90s deadline and was abandoned")) << text_of(out);
  EXPECT_TRUE(r.cache_files().empty());
}

TEST(SceneRender, ARenderThatWouldNotFitTheDiskIsRefused) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_FREE_BYTES");
  Rig r(Rig::Env{{"QOR_LAB_RENDER_FREE_BYTES", "1000"}});
  r.add_clip(r.track, "half.wav", constant_wav(4800, 0.5f));
  const Value out = r.render(R"({"loopBars":1,"bitDepth":16})");
  EXPECT_EQ(at(out, "errorCode"), Value("RENDER_DISK_SPACE"));
  // 96,000 frames of 2 × 2 + 8 bytes, and 256 MiB to spare.
  EXPECT_EQ(at(out, "errorMessage"),
            Value(fmt::format("Not enough disk space to render: {} bytes needed, 1000 free", 96000 * 12 + 268435456)));
}

// A clip past the 32 MiB resident limit plays from its stream: the render
// reads the file directly and comes out frame for frame as the clip.
TEST(SceneRender, AStreamedClipRendersFrameForFrame) {
  Rig r;
  constexpr std::size_t kLong = 90 * 48000;
  std::vector<float> s(2 * kLong);
  for (std::size_t i = 0; i < kLong; ++i) {
    s[2 * i] = static_cast<float>(static_cast<double>((i % (1 << 20)) + 1) / kScale);
    s[2 * i + 1] = -0.25f;
  }
  const std::string bytes = float_wav(s, 2, 48000);
  ASSERT_GT(bytes.size(), std::size_t{32} << 20);
  r.add_clip(r.track, "long.wav", bytes);
  // The scene lasts the whole clip, so nothing loops back.
  r.c.ok("intent.submit",
         fmt::format(R"({{"command":"scene.setLength","params":{{"sceneId":"{}","bars":45}}}})", r.scene));
  const Value out =
      r.render(R"({"loopBars":45,"bitDepth":32,"normaliseByRMS":false,"peakLimitEnabled":false,"blockSize":512})");
  ASSERT_EQ(at(out, "success"), Value(true)) << text_of(out);
  EXPECT_EQ(at(out, "durationSeconds"), Value(90.0));
  const std::vector<float> got = floats_of(slurp(std::string(at(out, "outputPath").get_string().value_or(""))));
  ASSERT_EQ(got.size(), s.size());
  std::size_t mismatched = 0, first = got.size();
  for (std::size_t k = 0; k < got.size(); ++k)
    if (got[k] != s[k]) {
      ++mismatched;
      first = std::min(first, k);
    }
  EXPECT_EQ(mismatched, 0U) << "first at sample " << first << ": "
                            << (first < got.size() ? fmt::format("{} for {}", got[first], s[first]) : "");
}

// Renders that differ in a fractional bar count or tempo are four files with
// four records, and the listing reports what each one was rendered with.
TEST(SceneRender, FractionalBarsAndTempiNameTheirOwnFilesAndRecords) {
  Rig r;
  r.add_clip(r.track, "half.wav", constant_wav(4800, 0.5f));
  const std::pair<const char*, const char*> asked[] = {
      {R"({"loopBars":1,"bpm":127,"bitDepth":8})", "A_48000_8_1_127.wav"},
      {R"({"loopBars":1,"bpm":127.5,"bitDepth":8})", "A_48000_8_1_127.5.wav"},
      {R"({"loopBars":1.5,"bpm":127,"bitDepth":8})", "A_48000_8_1.5_127.wav"},
      {R"({"loopBars":1.5,"bpm":127.5,"bitDepth":8})", "A_48000_8_1.5_127.5.wav"},
  };
  for (const auto& [options, file] : asked) {
    const Value out = r.render(options);
    ASSERT_EQ(at(out, "success"), Value(true)) << text_of(out);
    EXPECT_EQ(fs::path(std::string(at(out, "outputPath").get_string().value_or(""))).filename(), file);
  }
  EXPECT_EQ(r.renders().size(), 4U);
  const Value listed = r.c.ok("render.list");
  const auto* entries = at(listed, "entries").get_array();
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->size(), 4U) << text_of(listed);
  std::map<std::string, std::string> seen;
  for (const auto& e : *entries)
    seen[std::string(at(e, "name").get_string().value_or(""))] =
        text_of(at(e, "bars")) + " " + text_of(at(e, "bpm")) + " " + text_of(at(e, "bitDepth"));
  const std::map<std::string, std::string> want = {{"A_48000_8_1_127.wav", "1.0 127.0 8"},
                                                   {"A_48000_8_1_127.5.wav", "1.0 127.5 8"},
                                                   {"A_48000_8_1.5_127.wav", "1.5 127.0 8"},
                                                   {"A_48000_8_1.5_127.5.wav", "1.5 127.5 8"}};
  EXPECT_EQ(seen, want);
}

TEST(SceneRender, ARenderPastTheWavSizesIsRefusedBeforeAnyWork) {
  Rig r;
  r.add_clip(r.track, "half.wav", constant_wav(4800, 0.5f));
  // 100,000 bars of 2 s at 48 kHz in 24 bits: 9.6e9 frames of 6 bytes, and the header.
  const Value env = r.render_env(R"({"loopBars":100000})");
  EXPECT_EQ(message_of(env), fmt::format("Invalid params: the render would pass the 4 GiB WAV size limit ({} bytes)",
                                         std::uint64_t{9600000000} * 6 + 104));
  // A length past every frame count saturates rather than wrapping under the limit.
  const Value huge = r.render_env(R"({"loopBars":1e300})");
  EXPECT_EQ(message_of(huge), fmt::format("Invalid params: the render would pass the 4 GiB WAV size limit ({} bytes)",
                                          std::numeric_limits<std::uint64_t>::max()));
  EXPECT_TRUE(r.cache_files().empty());
}

/// The error code of an answer envelope.
std::string code_of(const Value& env) {
  return std::string(at(at(at(env, "error"), "data"), "errorCode").get_string().value_or(""));
}

// A render asked to register as media becomes a stem blob of the package and
// an entry of its media index under the key it names; the entry is found by
// its key (an edge's admission reads its stem's basis) after a reopen too.
TEST(SceneRender, ARegisteredRenderIsStoredInThePackageAndFoundByItsKeyAfterAReopen) {
  Rig r;
  r.add_clip(r.track, "half.wav", constant_wav(4800, 0.5f));
  const auto ask = [&](std::string_view options, std::string_view reg) {
    return r.c.call_text("scene.renderOnly",
                         fmt::format(R"({{"sceneId":"{}","options":{},"register":{}}})", r.scene, options, reg));
  };
  const std::string stem =
      fmt::format(R"({{"kind":"stem","sceneId":"{}","trackId":"{}","recipe":"mix"}})", r.scene, r.track);
  const std::string edge =
      fmt::format(R"({{"kind":"edge","sceneId":"{}","trackId":"{}","recipe":"mix","key":"exit@3"}})", r.scene, r.track);
  // The scene's own 4 bars: a registered render's timing is the model's.
  const std::string one = fmt::format(R"({{"trackIds":["{}"]}})", r.track);
  const Value stale = ask(R"({"bpm":121})", stem);
  EXPECT_EQ(code_of(stale), "RENDER_OPTIONS_STALE") << text_of(stale);
  EXPECT_EQ(message_of(ask(one, R"({"kind":"stem","note":1})")), "Invalid params: register: unknown field \"note\"");
  EXPECT_EQ(message_of(ask("{}", stem)),
            "Invalid params: a registered render renders its one layer: options.trackIds must be exactly "
            "[register.trackId]");
  const Value early = ask(one, edge);
  EXPECT_EQ(message_of(early),
            "Invalid params: an edge is registered after its layer's stem (same sceneId, trackId, recipe)")
      << text_of(early);

  const Value done = at(ask(one, stem), "result");
  ASSERT_EQ(at(done, "success"), Value(true)) << text_of(done);
  const Value reg = at(done, "registered");
  ASSERT_TRUE(reg.is_object()) << text_of(done);
  EXPECT_EQ(done.find("registerError"), nullptr);
  const std::string path(at(reg, "path").get_string().value_or(""));
  const std::string basis(at(reg, "basis").get_string().value_or(""));
  EXPECT_EQ(at(reg, "kind"), Value("stem"));
  EXPECT_EQ(at(reg, "key"), Value(""));
  EXPECT_EQ(at(reg, "recipe"), Value("mix"));
  EXPECT_EQ(at(reg, "sceneId"), Value(r.scene));
  EXPECT_EQ(at(reg, "trackId"), Value(r.track));
  EXPECT_EQ(basis.size(), 64U);
  const fs::path pkg = r.files.path / "song.qorproject";
  const std::string rendered = slurp(std::string(at(done, "outputPath").get_string().value_or("")));
  ASSERT_TRUE(path.starts_with("stems/")) << path;
  EXPECT_EQ(slurp(pkg / path), rendered);

  // The stem is in the index at once: its edge is admitted.
  const Value edged = at(ask(one, edge), "result");
  ASSERT_TRUE(at(edged, "registered").is_object()) << text_of(edged);
  const std::string edge_basis(at(at(edged, "registered"), "basis").get_string().value_or(""));
  EXPECT_NE(edge_basis, basis);

  ASSERT_EQ(at(r.c.ok("project.save"), "success"), Value(true));
  const std::string index = slurp(pkg / "arrangement" / "media.json");
  EXPECT_NE(index.find(basis), std::string::npos) << index;
  EXPECT_NE(index.find(edge_basis), std::string::npos) << index;
  ASSERT_EQ(at(r.c.ok("project.close"), "success"), Value(true));
  r.c.ok("project.open", fmt::format(R"({{"path":{}}})", Rig::quoted(pkg)));
  const Value again = at(ask(one, edge), "result");
  ASSERT_TRUE(at(again, "registered").is_object()) << text_of(again);
  EXPECT_EQ(at(at(again, "registered"), "basis"), Value(edge_basis));
  // "register": null is an ordinary render.
  const Value plain = r.c.ok("scene.renderOnly", fmt::format(R"({{"sceneId":"A","options":{},"register":null}})", one));
  EXPECT_EQ(at(plain, "success"), Value(true)) << text_of(plain);
  EXPECT_EQ(plain.find("registered"), nullptr);
}

// A registered render whose project closes under it registers nothing and
// leaves no staged part in the package.
TEST(SceneRender, ARegisteredRenderWhoseProjectClosesRegistersNothing) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_BLOCK_PAUSE_MS");
  Slow r;
  r.add_clip(r.track, "half.wav", constant_wav(4800, 0.5f));
  const auto asked =
      r.c.post("scene.renderOnly",
               *qor_json::parse(fmt::format(
                   R"({{"sceneId":"{}","options":{{"trackIds":["{}"]}},"register":{{"kind":"stem","sceneId":"{}",)"
                   R"("trackId":"{}","recipe":"mix"}}}})",
                   r.scene, r.track, r.scene, r.track)));
  ASSERT_TRUE(r.running());
  ASSERT_EQ(at(r.c.ok("project.close"), "success"), Value(true));
  const Value out = at(r.c.answer(asked), "result");
  EXPECT_EQ(at(out, "success"), Value(true)) << text_of(out);
  EXPECT_EQ(at(out, "registered"), Value()) << text_of(out);
  EXPECT_EQ(at(out, "registerError"),
            Value("the project was closed, replaced or made read-only during the render; nothing was registered"));
  const fs::path pkg = r.files.path / "song.qorproject";
  EXPECT_TRUE(files_under(pkg / ".cache" / "tmp").empty());
  EXPECT_FALSE(fs::exists(pkg / "stems"));
}

// A package whose media index did not decode carries it unchanged and
// takes no registration; nor does a document without a package.
TEST(SceneRender, ARefusedMediaIndexOrAnInMemoryDocumentTakesNoRegistration) {
  Rig r;
  r.add_clip(r.track, "half.wav", constant_wav(4800, 0.5f));
  ASSERT_EQ(at(r.c.ok("project.save"), "success"), Value(true));
  ASSERT_EQ(at(r.c.ok("project.close"), "success"), Value(true));
  const fs::path pkg = r.files.path / "song.qorproject";
  // A well-formed file of another schema, listed in the manifest.
  const std::string bad = R"({"entries":[],"schema":"other"})";
  fs::create_directories(pkg / "arrangement");
  { std::ofstream(pkg / "arrangement" / "media.json", std::ios::binary) << bad; }
  auto manifest = qor_json::parse(slurp(pkg / "manifest.json"));
  ASSERT_TRUE(manifest && manifest->find("files"));
  manifest->find("files")->get_object()->insert_or_assign(
      "arrangement/media.json", Value(qor_json::Object{{"sha256", Value(qor_package::hash::sha256(bad))},
                                                       {"size", Value(static_cast<std::uint64_t>(bad.size()))}}));
  std::string text;
  ASSERT_TRUE(qor_json::write_pretty(text, *manifest, qor_json::FloatForm::Canon));
  { std::ofstream(pkg / "manifest.json", std::ios::binary | std::ios::trunc) << text; }
  r.c.ok("project.open", fmt::format(R"({{"path":{}}})", Rig::quoted(pkg)));
  const Value refused = r.c.call_text(
      "scene.renderOnly",
      fmt::format(R"({{"sceneId":"{}","options":{{"trackIds":["{}"]}},"register":{{"kind":"stem","sceneId":"{}",)"
                  R"("trackId":"{}","recipe":"mix"}}}})",
                  r.scene, r.track, r.scene, r.track));
  EXPECT_EQ(code_of(refused), "MEDIA_INDEX_REFUSED") << text_of(refused);
  EXPECT_TRUE(message_of(refused).starts_with("the package's arrangement/media.json was refused at its open ("))
      << message_of(refused);
  EXPECT_TRUE(message_of(refused).ends_with("); it is carried unchanged and takes no registration"))
      << message_of(refused);
  // A document without a package has nowhere to put one.
  ASSERT_EQ(at(r.c.ok("project.close"), "success"), Value(true));
  r.c.ok("project.new", "{}");
  const Value in_memory = r.c.call_text(
      "scene.renderOnly",
      fmt::format(R"({{"sceneId":"{}","options":{{"trackIds":["{}"]}},"register":{{"kind":"stem","sceneId":"{}",)"
                  R"("trackId":"{}","recipe":"mix"}}}})",
                  r.scene, r.track, r.scene, r.track));
  EXPECT_EQ(code_of(in_memory), "READ_ONLY") << text_of(in_memory);
  EXPECT_EQ(message_of(in_memory),
            "The project is read-only: an in-memory document has no package to register a render into");
}

}  // namespace scene_render_test

namespace scene_render_test {

// Player loads ride the file-load worker one at a time: each is checked and
// hashed there before the audio store decodes it, and a refusal answers
// with the load's own words.
TEST(FileLoads, PreviewLoadsAreCheckedOnTheLoadWorkerAndAnsweredInTurn) {
  Rig r;
  const fs::path wav = r.files.path / "tone.wav", db = r.files.path / "db.wav", fifo = r.files.path / "fifo.wav";
  std::ofstream(wav, std::ios::binary) << constant_wav(24000, 0.25f);
  std::ofstream(db, std::ios::binary) << std::string("SQLite format 3\0", 16) << std::string(200, '\0');
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto params = [](const fs::path& p) {
    return *qor_json::parse(fmt::format(R"({{"filePath":{}}})", Rig::quoted(p)));
  };
  const auto a = r.c.post("preview.loadFile", params(db));
  const auto b = r.c.post("preview.loadFile", params(fifo));
  const auto c = r.c.post("preview.loadFile", params(wav));
  EXPECT_EQ(text_of(at(r.c.answer(a), "result")),
            R"x({"errorCode":"DATABASE_FILE_REFUSED","errorMessage":"Failed to load file: it is a database file )x"
            R"x((SQLite), never loaded as audio","success":false})x");
  EXPECT_EQ(text_of(at(r.c.answer(b), "result")), R"({"errorMessage":"Failed to load file","success":false})");
  const Value loaded = at(r.c.answer(c), "result");
  EXPECT_EQ(at(loaded, "success"), Value(true)) << text_of(loaded);
  EXPECT_EQ(at(loaded, "durationSeconds"), Value(0.5));
}

}  // namespace scene_render_test
