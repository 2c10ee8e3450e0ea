// Third-party plug-ins hosted as a user hosts them: Debian's zam-plugins
// bundles in /usr/lib/vst3, found by the engine's walk of the machine's own
// plugin folders (no lab scan root), scanned and hosted by the real child.
// Only the ZaM bundles are asserted on; whatever else is installed is left
// alone. Skipped where zam-plugins is not installed, unless the test
// command installed it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <random>

#include "control_fixture.hpp"
#include "qor_bridge/layout.hpp"
#include "qor_engine_core/plugins/scan_record/record.hpp"

namespace zam_plugins_test {

using namespace control_fixture;
using namespace std::chrono_literals;
namespace sr = qor_engine_core::scan_record;

#if defined(QOR_HOST_CHILD_BIN)

const fs::path& kRoot = kZamRoot;
// The package's bundles; ZamAutoSat refuses its own state.
const std::vector<std::string> kZam = {"ZaMaximX2", "ZaMultiComp", "ZaMultiCompX2", "ZamAutoSat", "ZamComp",
                                       "ZamCompX2", "ZamDelay",    "ZamDynamicEQ",  "ZamEQ2",     "ZamGEQ31",
                                       "ZamGate",   "ZamGateX2",   "ZamGrains",     "ZamHeadX2",  "ZamPhono",
                                       "ZamTube",   "ZamVerb"};

/// Whether every bundle is there (the shared rule: a failure where the test
/// command installed them).
bool installed() { return zam_installed(kZam); }

/// The chain keys of the regions the child holds (tagged "QORC"; its status
/// page is not one).
std::set<std::uint64_t> chain_regions(pid_t child) {
  std::set<std::uint64_t> keys;
  for (const auto& head : chain_region_heads(child)) keys.insert(head_word(head, qor_bridge::layout::hdr::kChainKey));
  return keys;
}

class Zam : public ::testing::Test, public HostedCore {
 protected:
  /// `frames`: the walk covers only a folder of the test's, holding ZamComp,
  /// ZamEQ2, ZamGEQ31 and our plug-in that takes parameter changes only in
  /// blocks that carry frames, as the ZaM ones do.
  explicit Zam(bool frames = false) : HostedCore(frames), frames_(frames) {}
  void SetUp() override {
    if (!installed()) GTEST_SKIP() << "zam-plugins is not installed in /usr/lib/vst3 (scripts/setup.sh installs it)";
    fs::create_directories(record_dir());
#if defined(QOR_VST3_BUNDLES)
    if (frames_)
      for (const fs::path& b : {kRoot / "ZamComp.vst3", kRoot / "ZamEQ2.vst3", kRoot / "ZamGEQ31.vst3",
                                fs::path(QOR_VST3_BUNDLES) / "QorFrames.vst3"})
        fs::copy(b, dir.path / "plugins/VST3" / b.filename(), fs::copy_options::recursive);
#endif
    auto env = scan_env();
    if (restart_ms) env.emplace_back("QOR_LAB_HOST_RESTART_MS", std::to_string(restart_ms));
    if (load_hold_ms) env.emplace_back("QOR_LAB_CHAIN_LOAD_HOLD_MS", std::to_string(load_hold_ms));
    if (host_log) {
      fs::create_directories(host_logs());
      env.emplace_back("QOR_LOG", "host=info");
      ASSERT_NE(start(QOR_HOST_CHILD_BIN, env, {}, {"--host-log-dir", fs::canonical(host_logs()).string()}), 0);
    } else {
      ASSERT_NE(start(QOR_HOST_CHILD_BIN, env), 0);
    }
    client_.emplace(port());
    ASSERT_TRUE(child_up(engine(), seen));
    end = scan_plugins(c(), "{}", &listed);
    ASSERT_EQ(at(end, "phase").get_string(), "done") << text_of(end);
  }
  void TearDown() override {
    client_.reset();
    stop();
  }
  Client& c() { return *client_; }
  /// The scan's step and budget a loaded machine allows (the product's own
  /// 25 s step can strike a slow plug-in's probe there, and a test that
  /// needs every class listed would then miss one).
  static std::vector<std::pair<std::string, std::string>> scan_env() {
    return {{"QOR_LAB_SCAN_STEP_MS", "120000"}, {"QOR_LAB_SCAN_BUDGET_MS", "150000"}};
  }
  fs::path record_dir() const { return dir.path / "home/Library/Application Support/qor-core"; }
  fs::path host_logs() const { return dir.path / "home/host-logs"; }
  /// The log files in `dir`, oldest first (their names begin with their start time).
  static std::vector<fs::path> logs_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& f : fs::directory_iterator(dir))
      if (f.is_regular_file() && f.path().extension() == ".log") out.push_back(f.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  /// Every line of the engine's own log, in order.
  std::vector<Value> engine_logged() const {
    std::vector<Value> out;
    for (const auto& f : logs_in(dir.path / "logs")) {
      std::istringstream in(slurp(f));
      for (std::string l; std::getline(in, l);)
        if (auto v = qor_json::parse(l)) out.push_back(std::move(*v));
    }
    return out;
  }
  /// The "fields" of every line the live child logged as `msg`, in order
  /// (the scan's children log elsewhere).
  std::vector<Value> host_logged(std::string_view msg) const {
    std::vector<Value> out;
    for (const auto& f : logs_in(host_logs())) {
      std::istringstream in(slurp(f));
      for (std::string l; std::getline(in, l);) {
        auto v = qor_json::parse(l);
        if (v && at(*v, "msg") == Value(msg)) out.push_back(at(*v, "fields"));
      }
    }
    return out;
  }
  /// A new song with scene "A" and a track "T" playing a 440 Hz tone for 8 s.
  void song(int tracks = 1) {
    c().ok("project.new", fmt::format(R"({{"path":"{}","name":"Zam"}})", pkg.string()));
    scene = std::string(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    const fs::path clip = dir.path / "tone.wav";
    std::ofstream(clip, std::ios::binary) << sine_wav(8.0, 0.5, 440.0);
    for (int i = 0; i < tracks; ++i) {
      ids.push_back(std::string(c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene, i))
                                    .get_string()
                                    .value_or("")));
      const Value added = c().ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})",
                                                              ids.back(), text_of(Value(clip.string()))));
      ASSERT_EQ(at(added, "success"), Value(true)) << text_of(added);
    }
  }
  /// A new song `name` of two tracks: ZamEQ2 on T1 and ZamComp on T0,
  /// whose row 7 is stored at 0.33 when `stored`.
  void comp_song(const std::string& name, bool stored = true) {
    ids.clear();
    pkg = dir.path / (name + ".qorproject");
    song(2);
    load(1, "ZamEQ2");
    load(0, "ZamComp");
    if (!stored) return;
    set(0, 7, 0.33);
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  }
  /// The engine's lines that name the slot's sets lost, once one came (the
  /// lines are read apart from the answers).
  int lines_naming(const std::string& slot_id) {
    const auto names = [&](const std::string& l) {
      return l.find(slot_id) != std::string::npos && l.find("sets are lost") != std::string::npos;
    };
    (void)engine().wait_err(names, std::chrono::seconds(10));
    const auto all = engine().err_lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), names));
  }
  std::string slot(std::size_t track, std::string_view more = "") const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0{}}})", ids[track], more);
  }
  void load(std::size_t track, std::string_view name) {
    const Value r =
        c().call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"{}","index":0}})", ids[track], name));
    ASSERT_NE(r.find("result"), nullptr) << name << ": " << text_of(r);
  }
  /// One bar of scene "A" rendered as 32-bit floats, interleaved; empty when the render failed.
  std::vector<float> render_bar() {
    const Value out =
        at(c().call_text("scene.renderOnly", R"({"sceneId":"A","options":{"loopBars":1,"bitDepth":32,)"
                                             R"("normaliseByRMS":false,"peakLimitEnabled":false,"blockSize":512}})"),
           "result");
    EXPECT_EQ(at(out, "success"), Value(true)) << text_of(out);
    const std::string wav = slurp(std::string(at(out, "outputPath").get_string().value_or("")));
    std::vector<float> s(wav.size() > 104 ? (wav.size() - 104) / 4 : 0);
    if (!s.empty()) std::memcpy(s.data(), wav.data() + 104, s.size() * 4);
    return s;
  }
  /// A parameter as the child reads it from the plug-in.
  double value(std::size_t track, int index) {
    return at(c().ok("plugin.getParameter", slot(track, fmt::format(R"(,"paramIndex":{})", index))), "currentValue")
        .get_double()
        .value_or(-1);
  }
  void set(std::size_t track, int index, double v) {
    ASSERT_EQ(text_of(
                  c().ok("plugin.setParameter", slot(track, fmt::format(R"(,"paramIndex":{},"value":{})", index, v)))),
              R"({"success":true})");
  }
  std::string param(std::size_t track, int index) {
    return text_of(
        at(c().ok("plugin.getParameter", slot(track, fmt::format(R"(,"paramIndex":{})", index))), "currentValue"));
  }

  /// The live child logs its chains' loads and prepares, the engine its
  /// host's events (down to each chain's ready).
  bool host_log = false;
  /// The first delay of a dead child's respawn (doubling for the next two),
  /// where the lab hooks are built; 0: the product's own.
  int restart_ms = 0;
  /// How long each new chain's load is held back, where the lab hooks are
  /// built; 0: not at all.
  int load_hold_ms = 0;
  /// A SIGKILL of the engine, then a new engine on the same machine, its
  /// child up and its scan done.
  void reborn() {
    client_.reset();
    engine().signal(SIGKILL);
    engine().wait();
    ASSERT_NE(start(QOR_HOST_CHILD_BIN, scan_env()), 0);
    client_.emplace(port());
    ASSERT_TRUE(child_up(engine(), {}));
    ASSERT_EQ(at(scan_plugins(c()), "phase").get_string(), "done");
  }

  std::set<pid_t> seen;
  Value end, listed;
  fs::path pkg = dir.path / "zam.qorproject";
  std::string scene;
  std::vector<std::string> ids;

 private:
  bool frames_;
  std::optional<Client> client_;
};

// The walk of the machine's folders finds every ZaM bundle; each class is
// listed but ZamAutoSat, whose setState refuses the state its own getState
// gave: its bundle is recorded failed for its state.
TEST_F(Zam, TheScanListsSixteenClassesAndRecordsAutoSatFailedForItsState) {
  std::set<std::string> names;
  ASSERT_NE(at(listed, "result").get_array(), nullptr) << text_of(listed);
  for (const auto& row : *at(listed, "result").get_array())
    names.insert(std::string(at(row, "name").get_string().value_or("")));
  for (const auto& z : kZam) EXPECT_EQ(names.count(z), z == "ZamAutoSat" ? 0u : 1u) << z;

  auto d = sr::record::decode_family(sr::record::Family::Vst3,
                                     slurp(record_dir() / sr::record::file_name(sr::record::Family::Vst3)), 1);
  ASSERT_TRUE(std::holds_alternative<sr::record::Decoded>(d));
  const auto& entries = std::get<sr::record::Decoded>(d).entries;
  for (const auto& z : kZam) {
    SCOPED_TRACE(z);
    const auto e = entries.find((kRoot / (z + ".vst3")).string());
    ASSERT_NE(e, entries.end());
    ASSERT_TRUE(e->second.result);
    EXPECT_EQ(e->second.strikes, 0u);
    const auto* failed = std::get_if<qor_bridge::codec::VerdictFailed>(&e->second.result->v);
    if (z == "ZamAutoSat") {
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->reason.word(), "state");
      EXPECT_TRUE(failed->detail.find("its own state was refused") != std::string::npos) << failed->detail;
    } else {
      EXPECT_EQ(failed, nullptr) << failed->detail;
    }
  }
}

// Each listed ZaM class on the track: it plays (the track's meter moves), a
// bar of it renders finite and not silent, and it changes the tone, so the
// chain was not passed by: at its defaults, or, for the classes that leave
// this tone as it is there, once one of its own parameters is turned.
TEST_F(Zam, EachClassPlaysOnATrackAndRendersABar) {
  struct Turn {
    std::string name;
    double value;
  };
  const std::map<std::string, Turn> turned = {
      {"ZaMaximX2", {"Threshold", 0.0}}, {"ZaMultiComp", {"Master Trim", 1.0}}, {"ZaMultiCompX2", {"Master Trim", 1.0}},
      {"ZamComp", {"Makeup", 1.0}},      {"ZamCompX2", {"Makeup", 1.0}},        {"ZamDynamicEQ", {"Threshold", 0.0}},
      {"ZamEQ2", {"Boost/Cut 2", 1.0}},  {"ZamGEQ31", {"Master Gain", 1.0}},
  };
  song();
  const std::vector<float> dry = render_bar();
  ASSERT_FALSE(dry.empty());
  for (const auto& z : kZam) {
    if (z == "ZamAutoSat") continue;
    SCOPED_TRACE(z);
    load(0, z);
    c().ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
    ASSERT_TRUE(
        eventually([&] { return text_of(c().ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
    c().ok("transport.play");
    EXPECT_TRUE(eventually([&] { return track0_peak(port()) > 0.0f; }, std::chrono::seconds(20))) << "no meter";
    c().ok("transport.stop");
    const std::vector<float> wet = render_bar();
    ASSERT_EQ(wet.size(), dry.size());
    EXPECT_TRUE(std::all_of(wet.begin(), wet.end(), [](float x) { return std::isfinite(x); }));
    EXPECT_TRUE(std::any_of(wet.begin(), wet.end(), [](float x) { return x != 0.0f; })) << "silent";
    if (const auto t = turned.find(z); t == turned.end()) {
      EXPECT_NE(wet, dry) << "the tone came out as it went in";
    } else {
      const Value params = c().ok("plugin.listParameters", slot(0));
      std::optional<std::uint64_t> index;
      for (const auto& p : params.get_array() ? *params.get_array() : std::vector<Value>{})
        if (at(p, "name").get_string() == std::optional<std::string_view>(t->second.name))
          index = at(p, "index").get_u64();
      ASSERT_TRUE(index) << t->second.name << " in " << text_of(params);
      EXPECT_EQ(text_of(c().ok("plugin.setParameter",
                               slot(0, fmt::format(R"(,"paramIndex":{},"value":{})", *index, t->second.value)))),
                R"({"success":true})");
      EXPECT_NE(render_bar(), dry) << "the tone came out as it went in, " << t->second.name << " turned";
    }
    EXPECT_NE(c().call_text("plugin.remove", slot(0)).find("result"), nullptr);
  }
}

// A parameter of a ZaM plug-in's own (ZamComp's threshold, not a row of the
// host's), set with the transport stopped, is kept across a save, a close
// and a reopen; a state read and given back reads the same; a kill of the
// child with several hosted brings every one back, with the value.
TEST_F(Zam, AParameterAndTheStateSurviveAReopenAndAChildKill) {
  song(3);
  const std::vector<std::string> hosted = {"ZamComp", "ZamDelay", "ZamVerb"};
  for (std::size_t i = 0; i < hosted.size(); ++i) load(i, hosted[i]);
  constexpr int kThreshold = 7;
  EXPECT_EQ(at(c().ok("plugin.getParameter", slot(0, R"(,"paramIndex":7)")), "name"), Value("Threshold"));
  const std::string before = param(0, kThreshold);
  EXPECT_EQ(text_of(c().ok("plugin.setParameter", slot(0, R"(,"paramIndex":7,"value":0.25)"))), R"({"success":true})");
  const std::string set = param(0, kThreshold);
  EXPECT_NE(set, before);

  const std::string state = text_of(at(c().ok("plugin.getRawState", slot(1)), "state"));
  EXPECT_NE(c().call_text("plugin.setRawState", slot(1, ",\"state\":" + state)).find("result"), nullptr);
  EXPECT_EQ(text_of(at(c().ok("plugin.getRawState", slot(1)), "state")), state);

  EXPECT_EQ(at(c().ok("project.save"), "success"), Value(true));
  EXPECT_EQ(at(c().ok("project.close"), "success"), Value(true));
  const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
  EXPECT_EQ(param(0, kThreshold), set) << "after the reopen";

  const auto child = child_up(engine(), {});
  ASSERT_TRUE(child);
  seen.insert(*child);
  ASSERT_TRUE(engine().signal_child(*child, SIGKILL));
  ASSERT_TRUE(engine().wait_err([](const std::string& l) { return l == "qor-core: plugin host restarted (crash)"; },
                                std::chrono::seconds(30)));
  ASSERT_TRUE(child_up(engine(), seen));
  for (std::size_t i = 0; i < hosted.size(); ++i) {
    SCOPED_TRACE(hosted[i]);
    const Value rows = c().ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", ids[i]));
    ASSERT_NE(rows.get_array(), nullptr);
    ASSERT_FALSE(rows.get_array()->empty());
    EXPECT_EQ(at(item(rows, 0), "name"), Value(hosted[i])) << text_of(rows);
    EXPECT_EQ(at(item(rows, 0), "type"), Value("vst3")) << text_of(rows);
    EXPECT_NE(c().call_text("plugin.getParameter", slot(i, R"(,"paramIndex":0)")).find("result"), nullptr);
  }
  EXPECT_EQ(param(0, kThreshold), set) << "after the respawn";
}

// ZaM plug-ins with editors say so at once after their load and after a
// reopen: the question waits for the loading chains.
TEST_F(Zam, TheEditorsAreToldRightAfterTheLoadAndRightAfterTheOpen) {
  const std::vector<std::string> hosted = {"ZamComp", "ZamGEQ31"};
  song(static_cast<int>(hosted.size()));
  const auto told = [&] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < hosted.size(); ++i) out.push_back(text_of(c().ok("plugin.hasEditor", slot(i))));
    return out;
  };
  const std::vector<std::string> all(hosted.size(), R"({"hasEditor":true})");
  for (std::size_t i = 0; i < hosted.size(); ++i) load(i, hosted[i]);
  EXPECT_EQ(told(), all) << "after the load";
  EXPECT_EQ(at(c().ok("project.save"), "success"), Value(true));
  EXPECT_EQ(at(c().ok("project.close"), "success"), Value(true));
  const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
  EXPECT_EQ(told(), all) << "after the open";
}

// A bar of a tone rendered through a ZaM compressor at its defaults (a
// threshold of 0 dB: the tone passes unchanged) comes back at the tone's
// level, read from the WAV. The mono ZamComp takes the mean of both
// channels and writes it to both: a tone in one channel comes back at half
// on each, and a clip whose right channel is its left negated comes back
// digitally silent with the "renderSilent" notice; the stereo ZamCompX2
// passes each channel as it is.
TEST_F(Zam, ASceneRenderThroughACompressorAtItsDefaultsKeepsTheLevel) {
  c().ok("project.new", fmt::format(R"({{"path":"{}","name":"Zam"}})", pkg.string()));
  struct Row {
    const char* name;
    const char* plugin;
    float left, right;            ///< the tone's amplitude in each channel
    float peak_left, peak_right;  ///< the rendered peaks; 0 is digital silence
  };
  const std::vector<Row> rows = {
      {"both", "ZamComp", 0.5f, 0.5f, 0.5f, 0.5f},
      {"left only", "ZamComp", 0.5f, 0.0f, 0.25f, 0.25f},
      {"opposite", "ZamComp", 0.5f, -0.5f, 0.0f, 0.0f},
      {"opposite, stereo", "ZamCompX2", 0.5f, -0.5f, 0.5f, 0.5f},
  };
  constexpr std::size_t kFrames = 8 * 48000;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string id = std::string(
        c().ok("scene.create", fmt::format(R"({{"name":"{}","deckId":"loop-a"}})", r.name)).get_string().value_or(""));
    std::vector<float> tone(2 * kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
      const auto v = static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
      tone[2 * i] = r.left * v;
      tone[2 * i + 1] = r.right * v;
    }
    const fs::path clip = dir.path / fmt::format("{}.wav", ids.size());
    std::ofstream(clip, std::ios::binary) << float_wav(tone, 2, 48000);
    ids.push_back(std::string(
        c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", id)).get_string().value_or("")));
    const Value added = c().ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})",
                                                            ids.back(), text_of(Value(clip.string()))));
    ASSERT_EQ(at(added, "success"), Value(true)) << text_of(added);
    load(ids.size() - 1, r.plugin);

    const Value out = at(c().call_text("scene.renderOnly", fmt::format(R"({{"sceneId":"{}","options":{{"loopBars":1,)"
                                                                       R"("bitDepth":32,"normaliseByRMS":false,)"
                                                                       R"("peakLimitEnabled":false}}}})",
                                                                       id)),
                         "result");
    ASSERT_EQ(at(out, "success"), Value(true)) << text_of(out);
    const std::string wav = slurp(std::string(at(out, "outputPath").get_string().value_or("")));
    const auto data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    std::vector<float> s((wav.size() - data - 8) / 4);
    ASSERT_EQ(s.size(), 2u * 96000u);
    std::memcpy(s.data(), wav.data() + data + 8, s.size() * 4);
    float peak[2] = {0, 0};
    for (std::size_t i = 0; i < s.size(); ++i) {
      ASSERT_TRUE(std::isfinite(s[i])) << i;
      peak[i % 2] = std::max(peak[i % 2], std::fabs(s[i]));
    }
    const bool silent = r.peak_left == 0.0f;
    const Value* notices = out.find("notices");
    const bool noticed = notices != nullptr && notices->get_array() != nullptr &&
                         std::any_of(notices->get_array()->begin(), notices->get_array()->end(),
                                     [](const Value& n) { return at(n, "kind") == Value("renderSilent"); });
    EXPECT_EQ(noticed, silent) << text_of(out);
    if (silent) {
      EXPECT_EQ(peak[0], 0.0f);
      EXPECT_EQ(peak[1], 0.0f);
      continue;
    }
    // Below the threshold the compressor's gain is 1: the peaks within 10 %.
    EXPECT_NEAR(peak[0], r.peak_left, 0.1f * r.peak_left);
    EXPECT_NEAR(peak[1], r.peak_right, 0.1f * r.peak_right);
  }
}

class ZamLogged : public Zam {
 protected:
  // A test here that kills the child waits on what the kill brings about,
  // not on the product's respawn delays.
  ZamLogged() {
    host_log = true;
    restart_ms = 200;
  }
};

// A chain is prepared at the engine's rate (48 kHz) before any device runs,
// and at the device's rate once it plays: ZamVerb's print of a 44.1 kHz
// host comes from the setup at its load, before any prepare.
TEST_F(ZamLogged, AChainIsPreparedAtTheEngineRateBeforeTheDeviceRunsThenAtTheDevices) {
  song();
  load(0, "ZamVerb");
  const auto rates = [&] {
    std::vector<double> out;
    for (const auto& f : host_logged("chain.prepare")) out.push_back(at(f, "rate").get_double().value_or(0));
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !rates().empty(); }, std::chrono::seconds(30))) << "no chain was prepared";
  for (const double r : rates()) EXPECT_EQ(r, 48000.0) << "before the device runs";
  for (const auto& f : host_logged("chain.load")) EXPECT_EQ(at(f, "rate").get_double(), 48000.0);

  c().ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  ASSERT_TRUE(
      eventually([&] { return text_of(c().ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  c().ok("transport.play");
  EXPECT_TRUE(eventually([&] { return track0_peak(port()) > 0.0f; }, std::chrono::seconds(20))) << "no meter";
  const double device = at(c().ok("arrangement.getState"), "deviceSampleRate").get_double().value_or(0);
  c().ok("transport.stop");
  EXPECT_EQ(device, 48000.0);
  for (const double r : rates()) EXPECT_EQ(r, device) << "while the device runs";
}

// Four deaths in a row of a child with four ZaM chains, the restarted ones
// killed at points of their chains' loading: once one chain is ready, once
// every chain is and the restart was told, and at the hello. The one
// EXHAUSTED line comes with the fourth death and no restarted line after
// it, and every restart told (the engine's line and its host's event
// alike) is of a child that came up and made every chain ready first.
TEST_F(ZamLogged, FourDeathsGiveTheHostUpAtTheFourthAndTellARestartOnlyOfAReadyChild) {
  c().ok("system.setLog", R"({"levels":{"bridge":"debug"},"expiresInSec":3600})");
  song(4);
  const std::vector<std::string> hosted = {"ZamComp", "ZamGEQ31", "ZamVerb", "ZamDelay"};
  for (std::size_t i = 0; i < hosted.size(); ++i) load(i, hosted[i]);
  EXPECT_NE(param(3, 0), "");
  // Whether the engine logged `msg` of `child` since its up (a chain's ready
  // of its own incarnation); the log is written behind the events.
  const auto logged_since_up = [&](pid_t child, std::string_view msg) {
    std::optional<std::uint64_t> incarnation;
    for (const auto& v : engine_logged()) {
      const Value& f = at(v, "fields");
      if (at(v, "msg") == Value("bridge.childUp")) {
        incarnation =
            at(f, "pid").get_u64() == static_cast<std::uint64_t>(child) ? at(f, "incarnation").get_u64() : std::nullopt;
      } else if (incarnation && at(v, "msg") == Value(msg) &&
                 (msg != "bridge.chainReady" || at(f, "incarnation").get_u64() == incarnation)) {
        return true;
      }
    }
    return false;
  };
  // What each death waits for after its child's up: the first child's
  // chains are all ready already.
  const std::string_view kill_after[] = {"", "bridge.chainReady", "bridge.hostRestarted", ""};
  std::set<pid_t> gone;
  std::vector<pid_t> killed;
  for (int death = 1; death <= 4; ++death) {
    SCOPED_TRACE(fmt::format("death {}", death));
    const auto child = child_up(engine(), gone);
    ASSERT_TRUE(child);
    if (const auto after = kill_after[death - 1]; !after.empty()) {
      ASSERT_TRUE(eventually([&] { return logged_since_up(*child, after); }, std::chrono::seconds(60))) << after;
    }
    ASSERT_TRUE(engine().signal_child(*child, SIGKILL));
    gone.insert(*child);
    killed.push_back(*child);
  }
  const std::string last_exit = fmt::format("qor-core: plugin host pid {} exited (Signaled(9))", killed.back());
  ASSERT_TRUE(engine().wait_err([&](const std::string& l) { return l == last_exit; }, std::chrono::seconds(30)));
  // The engine's log is written behind its lines: the last death's exit is in it once it is read.
  ASSERT_TRUE(eventually(
      [&] {
        const auto logged = engine_logged();
        return std::any_of(logged.begin(), logged.end(), [&](const Value& v) {
          return at(v, "msg") == Value("bridge.childExited") &&
                 at(at(v, "fields"), "pid").get_u64() == static_cast<std::uint64_t>(killed.back());
        });
      },
      std::chrono::seconds(30)));

  // The engine's lines: the deaths' exits, the restarts and the give-up, in order.
  std::vector<std::string> told;
  for (const auto& l : engine().err_lines())
    if (l.starts_with("qor-core: plugin host ") && !l.starts_with("qor-core: plugin host started")) told.push_back(l);
  const auto is_exhausted = [](const std::string& l) { return l.starts_with("qor-core: plugin host EXHAUSTED"); };
  ASSERT_EQ(std::count_if(told.begin(), told.end(), is_exhausted), 1) << fmt::format("{}", fmt::join(told, "\n"));
  const auto exhausted = std::find_if(told.begin(), told.end(), is_exhausted);
  EXPECT_EQ(std::count_if(told.begin(), exhausted, [](const std::string& l) { return l.ends_with("(Signaled(9))"); }),
            3)
      << "the give-up is not at the fourth death\n"
      << fmt::format("{}", fmt::join(told, "\n"));
  EXPECT_EQ(std::count_if(exhausted, told.end(),
                          [](const std::string& l) { return l.starts_with("qor-core: plugin host restarted"); }),
            0)
      << fmt::format("{}", fmt::join(told, "\n"));
  const auto restarted_lines = std::count_if(told.begin(), told.end(), [](const std::string& l) {
    return l == "qor-core: plugin host restarted (crash)";
  });

  // The host's events: each restart follows its child's up and every chain's ready of that child.
  // The incarnation of the child that is up, if one is.
  bool child_up = false;
  std::uint64_t up = 0;
  std::set<std::uint64_t> ready;
  std::size_t restarts = 0;
  for (const auto& v : engine_logged()) {
    const Value& f = at(v, "fields");
    if (at(v, "msg") == Value("bridge.childUp")) {
      child_up = at(f, "incarnation").get_u64().has_value();
      up = at(f, "incarnation").get_u64().value_or(0);
      ready.clear();
    } else if (at(v, "msg") == Value("bridge.chainReady") && child_up &&
               at(f, "incarnation").get_u64() == std::optional<std::uint64_t>(up)) {
      ready.insert(at(f, "chain").get_u64().value_or(0));
    } else if (at(v, "msg") == Value("bridge.hostRestarted")) {
      ++restarts;
      EXPECT_TRUE(child_up) << "a restart told before any child came up";
      EXPECT_EQ(ready.size(), hosted.size()) << "a restart told before the child made every chain ready";
    } else if (at(v, "msg") == Value("bridge.chainDown")) {
      child_up = false;
    }
  }
  EXPECT_EQ(static_cast<std::size_t>(restarted_lines), restarts);
}

// Ten closes and opens of a song with four ZaM chains while the child is
// held stopped, as a busy machine may hold it: once it runs again it builds
// the last opening's chains, not every closed opening's in turn first (each
// close's unloads drop the loads it had queued), and the four slots are live.
TEST_F(ZamLogged, ReopensBackToBackBuildOnlyTheLastOpeningsChains) {
  song(4);
  const std::vector<std::string> hosted = {"ZamComp", "ZamGEQ31", "ZamVerb", "ZamDelay"};
  for (std::size_t i = 0; i < hosted.size(); ++i) load(i, hosted[i]);
  for (std::size_t i = 0; i < hosted.size(); ++i) EXPECT_NE(param(i, 0), "");
  EXPECT_EQ(at(c().ok("project.save"), "success"), Value(true));
  const auto keys = [&](std::string_view msg) {
    std::vector<std::uint64_t> out;
    for (const auto& f : host_logged(msg)) out.push_back(at(f, "chain").get_u64().value_or(0));
    return out;
  };
  // The first chains, logged as prepared.
  ASSERT_TRUE(eventually(
      [&] {
        const auto prepared = keys("chain.prepare");
        return std::set<std::uint64_t>(prepared.begin(), prepared.end()).size() >= hosted.size();
      },
      std::chrono::seconds(30)));
  const std::vector<std::uint64_t> loaded_first = keys("chain.load");
  const std::set<std::uint64_t> first(loaded_first.begin(), loaded_first.end());

  constexpr int kReopens = 10;
  const auto child = child_up(engine(), {});
  ASSERT_TRUE(child);
  ASSERT_TRUE(engine().signal_child(*child, SIGSTOP));
  for (int i = 0; i < kReopens; ++i) {
    EXPECT_EQ(at(c().ok("project.close"), "success"), Value(true));
    const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
  }
  ASSERT_TRUE(engine().signal_child(*child, SIGCONT));
  for (std::size_t i = 0; i < hosted.size(); ++i) {
    SCOPED_TRACE(hosted[i]);
    EXPECT_TRUE(eventually(
        [&] { return c().call_text("plugin.getParameter", slot(i, R"(,"paramIndex":2)")).find("result") != nullptr; },
        std::chrono::seconds(60)));
  }

  // Every close's unloads and the last opening's loads logged: all the child did before them is too.
  std::set<std::uint64_t> unloaded, live;
  ASSERT_TRUE(eventually(
      [&] {
        const auto u = keys("chain.unload");
        unloaded = std::set<std::uint64_t>(u.begin(), u.end());
        live.clear();
        for (auto k : keys("chain.load"))
          if (!first.contains(k) && !unloaded.contains(k)) live.insert(k);
        return unloaded.size() >= kReopens * hosted.size() && live.size() >= hosted.size();
      },
      std::chrono::seconds(60)))
      << unloaded.size() << " unloaded, " << live.size() << " live";
  std::size_t closed_built = 0;
  for (auto k : keys("chain.load")) closed_built += !first.contains(k) && unloaded.contains(k);
  // Only a load the child had begun before its close reached it is built: at
  // most one opening's, against the nine closed openings' 36.
  EXPECT_LE(closed_built, hosted.size());
  EXPECT_EQ(live.size(), hosted.size());
}

/// Resident memory of `pid` in KiB, from /proc.
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("VmRSS:")) return std::strtoull(l.c_str() + 6, nullptr, 10);
  return 0;
}

/// The start address of the first mapping of `file` in `pid`, 0 when none.
std::uint64_t mapped_at(pid_t pid, std::string_view file) {
  std::ifstream in(fmt::format("/proc/{}/maps", pid));
  for (std::string l; std::getline(in, l);)
    if (l.find(file) != std::string::npos) return std::strtoull(l.c_str(), nullptr, 16);
  return 0;
}

// ZamVerb's module keeps memory at every load and unload of it, so the
// child keeps a bundle's module once opened: 50 opens and closes of a song
// holding a ZamVerb, after 10 to warm up, leave the module mapped while no
// instance of it is left and the child's resident memory within 4 MiB (a reload of the module
// at each open grew it by about 224 KiB each time, 11 MiB in all).
TEST_F(Zam, OpeningAndClosingASongWithAVerbKeepsItsModuleAndTheChildFlat) {
  song();
  load(0, "ZamVerb");
  ASSERT_NE(param(0, 0), "");
  ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  const auto child = child_up(engine(), {});
  ASSERT_TRUE(child);
  std::uint64_t module = 0;
  const auto regions = [&] { return chain_regions(*child).size(); };
  const auto cycle = [&] {
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
    // The child let the chain go: the verb's last instance is gone.
    ASSERT_TRUE(eventually([&] { return regions() == 0; })) << "the child kept the closed song's chain";
    if (module != 0) {
      ASSERT_EQ(mapped_at(*child, "ZamVerb.so"), module) << "the module was closed with its instance";
    }
    const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    ASSERT_TRUE(eventually(
        [&] { return c().call_text("plugin.getParameter", slot(0, R"(,"paramIndex":0)")).find("result") != nullptr; },
        std::chrono::seconds(30)))
        << "the verb never came live";
  };
#ifdef QOR_SANITIZED
  // A sanitizer's allocator holds freed memory back, so only a plain build's
  // figure says anything: here the cycles check only that the chain goes and
  // the module stays, which a few show as well as fifty.
  constexpr int kWarm = 2, kMeasured = 3;
#else
  constexpr int kWarm = 10, kMeasured = 50;
#endif
  for (int i = 0; i < kWarm; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  module = mapped_at(*child, "ZamVerb.so");
  ASSERT_NE(module, 0u);
  const std::uint64_t warm = rss_kib(*child);
  for (int i = 0; i < kMeasured; ++i) {
    SCOPED_TRACE(fmt::format("cycle {}", i));
    ASSERT_NO_FATAL_FAILURE(cycle());
  }
  const std::uint64_t end = rss_kib(*child);
  std::cerr << fmt::format("child with a ZamVerb over {} opens: {} -> {} KiB\n", kMeasured, warm, end);
#ifndef QOR_SANITIZED
  EXPECT_LE(end, warm + 4096);
#endif
}
#if defined(QOR_VST3_BUNDLES)

class ZamAndFrames : public Zam {
 protected:
  ZamAndFrames() : Zam(true) {}
};

/// Two parameters of a plug-in's own (not the host's rows), their wire
/// indexes and the values set.
struct Own {
  const char* plugin;
  int first, later;
  double first_value, later_value;
};
const Own kOwn[] = {
    {"ZamComp", 7, 8, 0.3, 0.6},     // Threshold, Makeup
    {"Qor Frames", 2, 3, 0.3, 0.6},  // Level, Tone
};

// An untitled song playing: a set before its first save and one after it,
// each answered, then a save; the engine killed at once or 3 s later, a new
// engine opens the package with both sets. The song played on through the
// first save, and its live plug-ins with both sets.
TEST_F(ZamAndFrames, AnUntitledSongsFirstSaveWhilePlayingKeepsTheSetsAroundIt) {
  int n = 0;
  for (const Own& own : kOwn)
    for (const int kill_after_ms : {0, 3000}) {
      SCOPED_TRACE(fmt::format("{}, killed {} ms after the save", own.plugin, kill_after_ms));
      ids.clear();
      c().ok("project.new", R"({"name":"Untitled"})");
      scene = std::string(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
      for (int i = 0; i < 2; ++i)
        ids.push_back(std::string(c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene, i))
                                      .get_string()
                                      .value_or("")));
      c().ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
      c().ok("transport.play");
      for (std::size_t i = 0; i < ids.size(); ++i) load(i, own.plugin);
      for (std::size_t i = 0; i < ids.size(); ++i) set(i, own.first, own.first_value);
      // Whether the transport's clock runs.
      const auto running = [&] {
        const Value k = item(at(at(c().ok("project.snapshot"), "schedule"), "clocks"), 0);
        return at(k, "running") == Value(true);
      };
      ASSERT_TRUE(eventually(running)) << "the transport never ran";
      const fs::path first = dir.path / fmt::format("first-{}.qorproject", n++);
      const Value saved = c().ok("project.save", fmt::format(R"({{"path":"{}"}})", first.string()));
      ASSERT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
      // The song plays on through its first save, not stopped to start over.
      EXPECT_TRUE(running()) << "the first save stopped the transport";
      for (std::size_t i = 0; i < ids.size(); ++i) set(i, own.later, own.later_value);
      ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
      for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_NEAR(value(i, own.first), own.first_value, 1e-6) << "live, track " << i;
        EXPECT_NEAR(value(i, own.later), own.later_value, 1e-6) << "live, track " << i;
      }
      // The moment of the kill, not an order: the package must hold both at any.
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
      reborn();
      const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", first.string()));
      ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_NEAR(value(i, own.first), own.first_value, 1e-6) << "reopened, track " << i;
        EXPECT_NEAR(value(i, own.later), own.later_value, 1e-6) << "reopened, track " << i;
      }
      c().ok("project.close");
    }
}

// A set answered, then a kill of the child from outside blamed on the slot
// (it landed in the slot's process call): the respawned child hosts the
// plug-in with the set, which the next save stores.
TEST_F(ZamAndFrames, ASlotAKillIsBlamedOnOnceKeepsItsSets) {
  for (const Own& own : kOwn) {
    SCOPED_TRACE(own.plugin);
    // A new engine for each: its child hosts the one chain.
    if (&own != kOwn) reborn();
    ids.clear();
    pkg = dir.path / fmt::format("{}.qorproject", &own - kOwn);
    song();
    c().ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
    c().ok("transport.play");
    load(0, own.plugin);
    set(0, own.first, own.first_value);
    seen.clear();
    const auto child = child_up(engine(), seen);
    ASSERT_TRUE(child);
    seen.insert(*child);
    ASSERT_TRUE(kill_in_process(engine(), *child, 0));
    ASSERT_TRUE(child_up(engine(), seen));
    EXPECT_NEAR(value(0, own.first), own.first_value, 1e-6) << "after the respawn";
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
    const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    EXPECT_NEAR(value(0, own.first), own.first_value, 1e-6) << "after the reopen";
  }
}

/// A plug-in set right after a chain edit, on a track that holds it and
/// ZamComp behind it: its own parameter (a wire index) and the values set
/// before and after the edit.
struct EditedPlugin {
  const char* plugin;
  int param;
  const char* name;
  double before, after;
};
const EditedPlugin kEditedPlugins[] = {
    {"ZamEQ2", 5, "Frequency 1", 0.352, 0.941},
    {"Qor Frames", 2, "Level", 0.352, 0.941},
};

/// The edits of one track's chain (ZamGEQ31 is the plug-in loaded) and
/// where the plug-in set sits after them.
struct ChainEdit {
  const char* label;
  std::vector<std::pair<const char*, const char*>> edits;  // method, params after the track id
  int set_at;
};
const ChainEdit kChainEdits[] = {
    {"move 0 to 1", {{"plugin.move", R"("fromIndex":0,"toIndex":1)"}}, 1},
    {"load at 0", {{"plugin.load", R"("pluginId":"ZamGEQ31","index":0)"}}, 1},
    {"load at the end", {{"plugin.load", R"("pluginId":"ZamGEQ31","index":2)"}}, 0},
    {"remove, load, remove",
     {{"plugin.remove", R"("pluginIndex":1)"},
      {"plugin.load", R"("pluginId":"ZamGEQ31","index":0)"},
      {"plugin.remove", R"("pluginIndex":0)"}},
     0},
};

// A set sent at once after a load, a remove or a move on the same track is
// answered success: the chain that replaces the edited one plays it (read
// at once and once the engine stored the state it read after the set), the
// save stores it, and a new engine opens the package with it.
TEST_F(ZamAndFrames, ASetRightAfterAChainEditIsKept) {
  int n = 0;
  for (const EditedPlugin& p : kEditedPlugins)
    for (const ChainEdit& e : kChainEdits) {
      SCOPED_TRACE(fmt::format("{}, {}", p.plugin, e.label));
      ids.clear();
      pkg = dir.path / fmt::format("edit-{}.qorproject", n++);
      song();
      load(0, "ZamComp");
      load(0, p.plugin);
      const auto at_ = [&](int index, std::string_view more) {
        return fmt::format(R"({{"trackId":"{}","pluginIndex":{}{}}})", ids[0], index, more);
      };
      const auto row_at = [&](int index) {
        return c().ok("plugin.getParameter", at_(index, fmt::format(R"(,"paramIndex":{})", p.param)));
      };
      const auto value_at = [&](int index) { return at(row_at(index), "currentValue").get_double().value_or(-1); };
      const auto set_at = [&](int index, double v) {
        ASSERT_EQ(text_of(c().ok("plugin.setParameter",
                                 at_(index, fmt::format(R"(,"paramIndex":{},"value":{})", p.param, v)))),
                  R"({"success":true})");
      };
      // Hosted before the first set, which the save stores.
      ASSERT_EQ(at(row_at(0), "name"), Value(p.name));
      set_at(0, p.before);
      ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
      for (const auto& [method, params] : e.edits) {
        const Value edited = c().call_text(method, fmt::format(R"({{"trackId":"{}",{}}})", ids[0], params));
        ASSERT_NE(edited.find("result"), nullptr) << method << ": " << text_of(edited);
      }
      // The slot set, by the id the document gives it.
      const Value project = at(c().ok("project.snapshot"), "project");
      const Value* track = with_id(project, ids[0]);
      ASSERT_NE(track, nullptr);
      const std::string stored_scope =
          fmt::format("slot:{}:stateRef", at(item(at(*track, "chain"), e.set_at), "id").get_string().value_or("?"));
      c().events.clear();
      set_at(e.set_at, p.after);
      EXPECT_NEAR(value_at(e.set_at), p.after, 1e-6) << "at once";
      // The last state read the edit makes is the capture's read of the slot
      // after the set (the save point its moves make), which the engine
      // stores as the slot's state: past it, nothing read can overwrite the set.
      std::optional<Value> stored;
      while ((stored = c().event("intentApplied", 30s)) &&
             (at(*stored, "command") != Value("plugin.setStateRef") ||
              text_of(at(*stored, "scope")).find(stored_scope) == std::string::npos)) {}
      EXPECT_TRUE(stored) << "the slot's state was never stored after the set";
      EXPECT_NEAR(value_at(e.set_at), p.after, 1e-6) << "once the state read after the set is stored";
      ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
      EXPECT_NEAR(value_at(e.set_at), p.after, 1e-6) << "after the save";
      // Nothing was lost, so nothing says so.
      for (const auto& l : engine().err_lines()) EXPECT_EQ(l.find("lost at a chain swap"), std::string::npos) << l;
      reborn();
      const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
      ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
      EXPECT_NEAR(value_at(e.set_at), p.after, 1e-6) << "reopened";
      c().ok("project.close");
    }
}

/// Two edits of the track's chain (the plug-in set first, ZamComp behind
/// it), each replacing the chain the one before made, where the plug-in sits
/// after them, and whether a new chain hosts it then (a remove of what the
/// first edit loaded plays the first chain on).
struct TwoEdits {
  const char* label;
  std::pair<const char*, const char*> first, second;  // method, params after the track id
  int set_at;
  bool new_chain;
};
const TwoEdits kTwoEdits[] = {
    {"a load, then a move",
     {"plugin.load", R"("pluginId":"ZamGEQ31","index":0)"},
     {"plugin.move", R"("fromIndex":0,"toIndex":2)"},
     0,
     true},
    {"a move, then a load",
     {"plugin.move", R"("fromIndex":0,"toIndex":1)"},
     {"plugin.load", R"("pluginId":"ZamGEQ31","index":0)"},
     2,
     true},
    {"a load, then its remove",
     {"plugin.load", R"("pluginId":"ZamGEQ31","index":0)"},
     {"plugin.remove", R"("pluginIndex":0)"},
     0,
     false},
};

// A set whose confirmation the host holds back (the child stopped) across
// two chain edits, both answered meanwhile; the child let run at once, or
// after the new chains gave up waiting for the old one's state. Once the
// host runs again the set is answered success, the chain the last edit
// made plays it (every older chain let go), the save stores it, and a new
// engine opens the package with it.
TEST_F(ZamAndFrames, ASetConfirmedAfterTwoChainEditsReachesTheLastChain) {
  int n = 0;
  for (const EditedPlugin& p : kEditedPlugins)
    for (const TwoEdits& e : kTwoEdits)
      for (const int held_ms : {0, 400}) {
        SCOPED_TRACE(fmt::format("{}, {}, the child held {} ms more", p.plugin, e.label, held_ms));
        ids.clear();
        pkg = dir.path / fmt::format("two-edits-{}.qorproject", n++);
        song();
        load(0, "ZamComp");
        load(0, p.plugin);
        const auto at_ = [&](int index, std::string_view more) {
          return fmt::format(R"({{"trackId":"{}","pluginIndex":{}{}}})", ids[0], index, more);
        };
        const auto value_at = [&](int index) {
          return at(c().ok("plugin.getParameter", at_(index, fmt::format(R"(,"paramIndex":{})", p.param))),
                    "currentValue")
              .get_double()
              .value_or(-1);
        };
        const auto set_params = [&](double v) {
          auto params = qor_json::parse(at_(0, fmt::format(R"(,"paramIndex":{},"value":{})", p.param, v)));
          return params ? *params : Value();
        };
        // Hosted and set once: the set goes to the chain at once, without a listing.
        ASSERT_EQ(at(c().ok("plugin.getParameter", at_(0, fmt::format(R"(,"paramIndex":{})", p.param))), "name"),
                  Value(p.name));
        ASSERT_EQ(text_of(c().ok("plugin.setParameter", text_of(set_params(p.before)))), R"({"success":true})");
        ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
        const auto child = child_up(engine(), {});
        ASSERT_TRUE(child);
        // The chain the plug-in's load made, the one before it let go.
        std::set<std::uint64_t> first;
        ASSERT_TRUE(eventually([&] {
          first = chain_regions(*child);
          return first.size() == 1;
        }));
        ASSERT_TRUE(engine().signal_child(*child, SIGSTOP));
        ASSERT_TRUE(eventually([&] { return stopped(*child); }));
        const std::uint64_t asked = c().post("plugin.setParameter", set_params(p.after));
        bool edited = true;
        for (const auto& [method, params] : {e.first, e.second}) {
          const Value r = c().call_text(method, fmt::format(R"({{"trackId":"{}",{}}})", ids[0], params));
          edited = edited && r.find("result") != nullptr;
          EXPECT_NE(r.find("result"), nullptr) << method << ": " << text_of(r);
        }
        // Held past the new chains' wait for the old one's state (175 ms), they
        // load without it, before the set is confirmed.
        std::this_thread::sleep_for(std::chrono::milliseconds(held_ms));
        const bool held = stopped(*child);
        EXPECT_TRUE(engine().signal_child(*child, SIGCONT));
        ASSERT_TRUE(edited);
        ASSERT_TRUE(held) << "the child ran before both edits were answered";
        const Value answered = c().answer(asked);
        ASSERT_EQ(text_of(at(answered, "result")), R"({"success":true})") << text_of(answered);
        // Only the last edit's chain is left in the child.
        ASSERT_TRUE(eventually([&] {
          const auto now = chain_regions(*child);
          return now.size() == 1 && (now == first) != e.new_chain;
        })) << chain_regions(*child).size()
            << " chains hosted";
        EXPECT_NEAR(value_at(e.set_at), p.after, 1e-6) << "on the last chain";
        ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
        for (const auto& l : engine().err_lines()) EXPECT_EQ(l.find("lost at a chain swap"), std::string::npos) << l;
        reborn();
        const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
        ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
        EXPECT_NEAR(value_at(e.set_at), p.after, 1e-6) << "reopened";
        c().ok("project.close");
      }
}

// Kill rounds: in each of four ways a song's plug-ins get sets, each
// answered, then a save; the engine is killed at a moment after the save's
// answer drawn from a fixed seed, and a new engine opens the package with
// every one of those sets. The ways: set while stopped; set while the slot
// is bypassed; an untitled song's first save while playing, with sets
// before and after it; set while stopped, a little play and a kill of the
// plug-in host before the save.
TEST_F(ZamAndFrames, NoSetAnsweredBeforeASaveIsLostToAnEngineKillAfterIt) {
  constexpr std::uint64_t kSeed = 88;
  std::mt19937_64 rng(kSeed);
  const auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  constexpr const char* kWays[] = {"stopped", "bypassed", "first save while playing", "set then host kill"};
  std::map<std::pair<std::size_t, int>, double> answered;  // (track, index) -> value
  const auto set_some = [&](int index) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const double v = draw(5, 95) / 100.0;
      set(i, index, v);
      answered[{i, index}] = v;
    }
  };
  int n = 0;
  for (int way = 0; way < 4; ++way)
    for (int round = 0; round < 5; ++round, ++n) {
      const Own& own = kOwn[n % 2];
      const int kill_ms = draw(0, 1500);
      SCOPED_TRACE(fmt::format("{}, round {}, {}: the engine killed {} ms after the save (seed {})", kWays[way], round,
                               own.plugin, kill_ms, kSeed));
      answered.clear();
      ids.clear();
      pkg = dir.path / fmt::format("round-{}.qorproject", n);
      const bool untitled = way == 2;
      c().ok("project.new", untitled ? std::string(R"({"name":"Round"})")
                                     : fmt::format(R"({{"path":"{}","name":"Round"}})", pkg.string()));
      scene = std::string(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
      for (int i = 0; i < 2; ++i)
        ids.push_back(std::string(c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene, i))
                                      .get_string()
                                      .value_or("")));
      c().ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
      for (std::size_t i = 0; i < ids.size(); ++i) load(i, own.plugin);
      Value saved;
      if (way == 0) {
        set_some(own.first);
        set_some(own.later);
        saved = c().ok("project.save");
      } else if (way == 1) {
        for (std::size_t i = 0; i < ids.size(); ++i) c().ok("plugin.setEnabled", slot(i, R"(,"enabled":false)"));
        c().ok("transport.play");
        set_some(own.first);
        set_some(own.later);
        saved = c().ok("project.save");
      } else if (way == 2) {
        c().ok("transport.play");
        set_some(own.first);
        const Value first = c().ok("project.save", fmt::format(R"({{"path":"{}"}})", pkg.string()));
        ASSERT_EQ(at(first, "success"), Value(true)) << text_of(first);
        set_some(own.later);
        saved = c().ok("project.save");
      } else {
        set_some(own.first);
        set_some(own.later);
        c().ok("transport.play");
        // A little play: a few blocks, which carry frames, take the sets into the plug-ins.
        const std::uint64_t block =
            at(c().ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
        ASSERT_GT(block, 0u);
        ASSERT_TRUE(eventually([&] {
          const Value k = item(at(at(c().ok("project.snapshot"), "schedule"), "clocks"), 0);
          return at(k, "pos").get_u64().value_or(0) >= 4 * block;
        })) << "the song never played";
        const auto child = child_up(engine(), {});
        ASSERT_TRUE(child);
        ASSERT_TRUE(engine().signal_child(*child, SIGKILL));
        ASSERT_TRUE(child_up(engine(), {*child}));
        saved = c().ok("project.save");
      }
      ASSERT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
      // The moment of the kill, not an order: the package must hold every set at any.
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
      reborn();
      const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
      ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
      int lost = 0;
      for (const auto& [at_, v] : answered)
        if (std::fabs(value(at_.first, at_.second) - v) > 1e-6) {
          ++lost;
          ADD_FAILURE() << "track " << at_.first << ", parameter " << at_.second << ": set " << v << ", reads "
                        << value(at_.first, at_.second);
        }
      EXPECT_EQ(lost, 0);
      c().ok("project.close");
    }
}

/// The song's slot ids, one per track (its first slot).
std::set<std::string> first_slots(Client& c, const std::vector<std::string>& tracks) {
  std::set<std::string> out;
  const Value snap = c.ok("project.snapshot");
  for (const auto& t : tracks)
    if (const Value* track = with_id(at(snap, "project"), t))
      out.insert(std::string(at(item(at(*track, "chain"), 0), "id").get_string().value_or("?")));
  return out;
}

/// The ids an answer names under "slots".
std::set<std::string> named_slots(const Value& answer) {
  std::set<std::string> out;
  if (const auto* a = at(answer, "slots").get_array())
    for (const auto& v : *a) out.insert(std::string(v.get_string().value_or("?")));
  return out;
}

/// A save refused because sets answered before it could not be read:
/// retryable, the slots named.
bool refused_unread(const Value& answer) {
  return at(answer, "success") == Value(false) && at(answer, "errorCode") == Value("SAVE_PLUGIN_STATES_UNREAD") &&
         at(answer, "retryable") == Value(true);
}

// A save while the plug-in host restarts after a crash, with sets answered
// since the stored states: refused at once, for the restart, the slots
// named, and nothing lost. Once the host is back with the sets, the engine
// stores them by itself: killed once a commit holds the states it read, the
// reopened song has them.
TEST_F(ZamAndFrames, ASaveWhileTheHostRestartsIsRefusedAndTheSetsAreStoredOnceItIsBack) {
  for (const Own& own : kOwn) {
    SCOPED_TRACE(own.plugin);
    // Each row ends on a new engine, which the next row plays on.
    ids.clear();
    pkg = dir.path / fmt::format("restart-{}.qorproject", &own - kOwn);
    song(3);
    for (std::size_t i = 0; i < ids.size(); ++i) load(i, own.plugin);
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    // The first slots' stored states as the document names them.
    const auto refs = [&] {
      std::vector<std::string> out;
      const Value project = at(c().ok("project.snapshot"), "project");
      for (const auto& t : ids) {
        const Value* track = with_id(project, t);
        out.emplace_back(track ? at(item(at(*track, "chain"), 0), "stateRef").get_string().value_or("") : "");
      }
      return out;
    };
    const auto stored = refs();
    const auto v = [&](std::size_t i) { return own.first_value + 0.1 * static_cast<double>(i); };
    for (std::size_t i = 0; i < ids.size(); ++i) set(i, own.first, v(i));
    const auto child = child_up(engine(), {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(engine().signal_child(*child, SIGKILL));
    const Value saved = c().ok("project.save");
    EXPECT_TRUE(refused_unread(saved)) << text_of(saved);
    EXPECT_EQ(named_slots(saved), first_slots(c(), ids)) << text_of(saved);
    // Refused for the restart, which a retry outlasts, not for a host that refused to read.
    EXPECT_TRUE(std::string(at(saved, "why").get_string().value_or("")).starts_with("the plugin host is restarting: "))
        << text_of(saved);
    ASSERT_TRUE(child_up(engine(), {*child}));
    for (std::size_t i = 0; i < ids.size(); ++i)
      ASSERT_TRUE(eventually([&] { return std::fabs(value(i, own.first) - v(i)) < 1e-6; })) << "track " << i;
    // The engine reads the states by itself (each slot names a new one),
    // then a commit covers the document that names them.
    ASSERT_TRUE(eventually(
        [&] {
          const auto now = refs();
          for (std::size_t i = 0; i < ids.size(); ++i)
            if (now[i].empty() || now[i] == stored[i]) return false;
          return true;
        },
        60s))
        << "the engine never read the states the sets moved";
    const std::uint64_t seq = at(c().ok("intent.log", R"({"limit":1})"), "lastSeq").get_u64().value_or(~0ull);
    ASSERT_TRUE(eventually(
        [&] {
          c().ok("system.ping");
          return std::any_of(c().events.begin(), c().events.end(), [&](const Value& e) {
            return at(e, "method") == Value("event.projectCommitted") &&
                   at(at(e, "params"), "lastSeq").get_u64().value_or(0) >= seq;
          });
        },
        60s))
        << "no commit covers the states the engine read";
    reborn();
    const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_NEAR(value(i, own.first), v(i), 1e-6) << "track " << i;
    c().ok("project.close");
  }
}

// A save while the host cannot answer its burst: the child stopped
// (SIGSTOP) as a busy or stalled host is. Back within the save's wait, the
// save stores every set answered before it; stopped past the wait, the
// save is refused, answered while the child is still stopped, and a save
// once it runs again stores them.
TEST_F(ZamAndFrames, ASaveWaitsForTheStatesOfTheSetsAnsweredBeforeIt) {
  for (const Own& own : kOwn) {
    SCOPED_TRACE(own.plugin);
    if (&own != kOwn) reborn();
    ids.clear();
    pkg = dir.path / fmt::format("stalled-{}.qorproject", &own - kOwn);
    song(2);
    for (std::size_t i = 0; i < ids.size(); ++i) load(i, own.plugin);
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    for (std::size_t i = 0; i < ids.size(); ++i) set(i, own.first, own.first_value);
    auto child = child_up(engine(), {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(engine().signal_child(*child, SIGSTOP));
    ASSERT_TRUE(eventually([&] { return stopped(*child); }));
    // The control thread takes requests in their order, and a ping is never
    // held: its answer comes once the save holds for the states, its burst
    // sent to the stopped child. The child goes on then, within the wait.
    const std::uint64_t asked = c().post("project.save");
    EXPECT_EQ(at(at(c().call("system.ping"), "result"), "pong"), Value(true));
    EXPECT_TRUE(engine().signal_child(*child, SIGCONT));
    const Value saved = at(c().answer(asked), "result");
    ASSERT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
    reborn();
    Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    for (std::size_t i = 0; i < ids.size(); ++i)
      EXPECT_NEAR(value(i, own.first), own.first_value, 1e-6) << "back within the wait, track " << i;

    for (std::size_t i = 0; i < ids.size(); ++i) set(i, own.later, own.later_value);
    child = child_up(engine(), {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(engine().signal_child(*child, SIGSTOP));
    ASSERT_TRUE(eventually([&] { return stopped(*child); }));
    const Value refused = c().ok("project.save");
    const bool still_stopped = stopped(*child);
    EXPECT_TRUE(engine().signal_child(*child, SIGCONT));
    EXPECT_TRUE(refused_unread(refused)) << text_of(refused);
    EXPECT_EQ(named_slots(refused), first_slots(c(), ids)) << text_of(refused);
    EXPECT_TRUE(still_stopped) << "the save waited for the child";
    const Value again = c().ok("project.save");
    ASSERT_EQ(at(again, "success"), Value(true)) << text_of(again);
    reborn();
    opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_NEAR(value(i, own.first), own.first_value, 1e-6) << "track " << i;
      EXPECT_NEAR(value(i, own.later), own.later_value, 1e-6) << "track " << i;
    }
    c().ok("project.close");
  }
}

/// Kill rounds of saves: each round a new song, sets answered, a save
/// asked until it answers success (one refused for unread sets is asked
/// again), the engine killed at a moment drawn from the seed, and a new
/// engine opens the package: every set answered before the save that
/// answered success is there.
class SaveRounds : public ZamAndFrames {
 protected:
  static constexpr std::uint64_t kSeed = 97;
  std::mt19937_64 rng{kSeed};
  int draw(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  std::map<std::pair<std::size_t, int>, double> answered;  // (track, index) -> value

  void new_song(int round, int tracks) {
    answered.clear();
    ids.clear();
    pkg = dir.path / fmt::format("save-round-{}.qorproject", round);
    c().ok("project.new", fmt::format(R"({{"path":"{}","name":"Round"}})", pkg.string()));
    scene = std::string(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    for (int i = 0; i < tracks; ++i)
      ids.push_back(std::string(c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene, i))
                                    .get_string()
                                    .value_or("")));
    c().ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  }
  void set_one(std::size_t track, int index) {
    const double v = draw(5, 95) / 100.0;
    set(track, index, v);
    answered[{track, index}] = v;
  }
  /// Saves until a save answers success (at most 40 asks, 250 ms apart).
  void saved() {
    for (int ask = 0; ask < 40; ++ask) {
      const Value r = c().ok("project.save");
      if (at(r, "success") == Value(true)) return;
      ASSERT_TRUE(refused_unread(r)) << text_of(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    FAIL() << "no save answered success";
  }
  void killed_and_checked(int kill_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
    reborn();
    const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    int lost = 0;
    for (const auto& [at_, v] : answered)
      if (std::fabs(value(at_.first, at_.second) - v) > 1e-6) {
        ++lost;
        ADD_FAILURE() << "track " << at_.first << ", parameter " << at_.second << ": set " << v << ", reads "
                      << value(at_.first, at_.second);
      }
    EXPECT_EQ(lost, 0);
    c().ok("project.close");
  }
};

// Saves while other tracks' chains change: a song playing, two tracks
// whose plug-ins are loaded and removed over and over, two quiet tracks
// whose plug-ins get sets, 0-50 ms apart, then a save.
TEST_F(SaveRounds, NoSetAnsweredBeforeASaveWhileOtherChainsChangeIsLost) {
  for (int round = 0; round < 5; ++round) {
    const Own& own = kOwn[round % 2];
    const Own& busy = kOwn[(round + 1) % 2];
    const int kill_ms = draw(0, 1500);
    SCOPED_TRACE(fmt::format("round {}, {} beside {}: the engine killed {} ms after the save (seed {})", round,
                             own.plugin, busy.plugin, kill_ms, kSeed));
    new_song(round, 4);
    for (std::size_t i = 2; i < 4; ++i) load(i, own.plugin);
    c().ok("transport.play");
    std::vector<int> hosted(2, 0);
    for (int step = 0; step < 24; ++step) {
      const auto t = static_cast<std::size_t>(draw(0, 3));
      if (t < 2) {
        if (hosted[t] > 0 && draw(0, 1) == 1) {
          c().ok("plugin.remove", fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", ids[t]));
          --hosted[t];
        } else {
          load(t, busy.plugin);
          ++hosted[t];
        }
      } else {
        set_one(t, draw(0, 1) == 0 ? own.first : own.later);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(draw(0, 50)));
    }
    saved();
    killed_and_checked(kill_ms);
  }
}

// The plug-in host killed before a save: sets answered, the child killed,
// a save after a drawn wait (in the host's restart or after it).
TEST_F(SaveRounds, NoSetAnsweredBeforeAHostKillAndASaveIsLost) {
  for (int round = 0; round < 5; ++round) {
    const Own& own = kOwn[round % 2];
    const int kill_ms = draw(0, 1500);
    const int save_ms = draw(0, 3000);
    SCOPED_TRACE(
        fmt::format("round {}, {}: saved {} ms after the host kill, the engine killed {} ms after the "
                    "save (seed {})",
                    round, own.plugin, save_ms, kill_ms, kSeed));
    new_song(round, 2);
    for (std::size_t i = 0; i < ids.size(); ++i) load(i, own.plugin);
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      set_one(i, own.first);
      set_one(i, own.later);
    }
    const auto child = child_up(engine(), {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(engine().signal_child(*child, SIGKILL));
    std::this_thread::sleep_for(std::chrono::milliseconds(save_ms));
    saved();
    killed_and_checked(kill_ms);
  }
}

// Kill rounds of chain edits, on two tracks whose plug-ins were set and
// saved first: on each track a load, a remove or a move and 0-250 ms after
// it a set of a plug-in the edit shifted or left in place, read back at
// once, then a save up to 2.5 s later; or a set on each track and a save
// 0-250 ms after a load began on the second (the save runs while that
// track's chain is replaced). The engine is
// killed at a moment after the save's answer, all drawn from a fixed seed,
// and a new engine opens the package with every set answered success.
TEST_F(ZamAndFrames, NoSetAnsweredAroundAChainEditIsLostToAnEngineKillAfterTheSave) {
  constexpr std::uint64_t kSeed = 97;
  std::mt19937_64 rng(kSeed);
  const auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The edit, the slots before it, where the plug-in set sits before and
  // after it; `during`: the sets go before the edit of the second track,
  // which the save follows.
  struct Way {
    const char* label;
    int before;
    std::string_view method, params;
    int first_at, set_at;
    bool during = false;
  };
  const Way kWays[] = {{"a set after a load", 1, "plugin.load", R"("pluginId":"{}","index":0)", 0, 1},
                       {"a set after a remove", 2, "plugin.remove", R"("pluginIndex":0)", 1, 0},
                       {"a set after a move", 2, "plugin.move", R"("fromIndex":0,"toIndex":1)", 0, 1},
                       {"a save while a chain is replaced", 1, "plugin.load", R"("pluginId":"{}","index":0)", 0, 1,
                        true}};
  int n = 0, later = 0, later_ok = 0;
  for (const Way& way : kWays)
    for (int round = 0; round < 5; ++round, ++n) {
      const Own& own = kOwn[n % 2];
      const int kill_ms = draw(0, 1500);
      std::vector<int> gaps;
      for (int i = 0; i < 2; ++i) gaps.push_back(draw(0, 250));
      // Past the new chains' loads, mostly: they play the sets, or nothing.
      const int save_ms = way.during ? 0 : draw(0, 2500);
      SCOPED_TRACE(
          fmt::format("{}, round {}, {}: gaps of {} and {} ms after the edits, the save {} ms after the last "
                      "set, the engine killed {} ms after the save (seed {})",
                      way.label, round, own.plugin, gaps[0], gaps[1], save_ms, kill_ms, kSeed));
      ids.clear();
      pkg = dir.path / fmt::format("edit-round-{}.qorproject", n);
      song(2);
      for (std::size_t t = 0; t < ids.size(); ++t)
        for (int i = 0; i < way.before; ++i) load(t, own.plugin);
      const auto at_ = [&](std::size_t t, int index, std::string_view more) {
        return fmt::format(R"({{"trackId":"{}","pluginIndex":{}{}}})", ids[t], index, more);
      };
      std::map<std::size_t, double> answered;  // track -> the value its set plug-in must have
      bool saved_once = false;
      const auto set_at = [&](std::size_t t, int index) {
        const double v = draw(5, 95) / 100.0;
        const Value r = c().call_text("plugin.setParameter",
                                      at_(t, index, fmt::format(R"(,"paramIndex":{},"value":{})", own.first, v)));
        // Only what was answered success must be kept.
        const bool ok = text_of(at(r, "result")) == R"({"success":true})";
        if (ok) answered[t] = v;
        // Read back at once, as a user sees it.
        (void)c().ok("plugin.getParameter", at_(t, index, fmt::format(R"(,"paramIndex":{})", own.first)));
        later += saved_once;
        later_ok += saved_once && ok;
      };
      const auto edit = [&](std::size_t t) {
        const Value edited = c().call_text(way.method, fmt::format(R"({{"trackId":"{}",{}}})", ids[t],
                                                                   fmt::format(fmt::runtime(way.params), own.plugin)));
        ASSERT_NE(edited.find("result"), nullptr) << text_of(edited);
      };
      // Set and stored before the edits: the chains that replace them load
      // these states.
      const int first_at = way.first_at;
      for (std::size_t t = 0; t < ids.size(); ++t) {
        ASSERT_EQ(at(c().ok("plugin.getParameter", at_(t, first_at, fmt::format(R"(,"paramIndex":{})", own.first))),
                     "name")
                      .is_string(),
                  true);
        set_at(t, first_at);
      }
      ASSERT_EQ(answered.size(), ids.size());
      ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
      saved_once = true;
      if (way.during) {
        for (std::size_t t = 0; t < ids.size(); ++t) set_at(t, 0);
        edit(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(gaps[1]));
      } else {
        for (std::size_t t = 0; t < ids.size(); ++t) {
          edit(t);
          std::this_thread::sleep_for(std::chrono::milliseconds(gaps[t]));
          set_at(t, way.set_at);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(save_ms));
      }
      const Value saved = c().ok("project.save");
      ASSERT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
      reborn();
      const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
      ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
      int lost = 0;
      for (const auto& [t, v] : answered) {
        const int index = way.during ? (t == 1 ? way.set_at : 0) : way.set_at;
        const double got =
            at(c().ok("plugin.getParameter", at_(t, index, fmt::format(R"(,"paramIndex":{})", own.first))),
               "currentValue")
                .get_double()
                .value_or(-1);
        if (std::fabs(got - v) > 1e-6) {
          ++lost;
          ADD_FAILURE() << "track " << t << ": set " << v << ", reads " << got;
        }
      }
      EXPECT_EQ(lost, 0);
      c().ok("project.close");
    }
  // Sets refused all along would show nothing.
  EXPECT_GT(2 * later_ok, later) << later_ok << " of " << later << " sets around the edits answered success";
}

/// Chains in scenes of their own, each with a track playing the tone, its
/// chain on the track or on a bus the track feeds; ZamGEQ31 turned 6 dB down
/// where a slot is to be switched off, so that a render through it is heard.
class ZamBypass : public ZamAndFrames {
 protected:
  struct Owner {
    std::string scene, track, bus;
    /// The chain's owner as the plug-in requests name it.
    const std::string& chain() const { return bus.empty() ? track : bus; }
  };
  /// Scene `name`, its track on the tone, routed to a bus of its own when `bus`.
  Owner owner(std::string_view name, bool bus) {
    Owner o;
    o.scene = std::string(
        c().ok("scene.create", fmt::format(R"({{"name":"{}","deckId":"loop-a"}})", name)).get_string().value_or(""));
    o.track = std::string(
        c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", o.scene)).get_string().value_or(""));
    const Value added = c().ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", o.track,
                                                            text_of(Value((dir.path / "tone.wav").string()))));
    EXPECT_EQ(at(added, "success"), Value(true)) << text_of(added);
    if (bus) {
      o.bus = fmt::format("00000000-0000-4000-8000-{:012x}", 0xb00 + ++buses_);
      c().ok("panelBus.create", fmt::format(R"({{"sceneId":"{}","panelBusId":"{}"}})", o.scene, o.bus));
      c().ok("panelBus.routeTrack", fmt::format(R"({{"panelBusId":"{}","trackId":"{}"}})", o.bus, o.track));
    }
    return o;
  }
  void load_at(const Owner& o, std::string_view plugin, std::size_t index) {
    const Value r =
        o.bus.empty()
            ? c().call_text("plugin.load",
                            fmt::format(R"({{"trackId":"{}","pluginId":"{}","index":{}}})", o.track, plugin, index))
            : c().call_text("panelBus.loadFx",
                            fmt::format(R"({{"panelBusId":"{}","pluginId":"{}","index":{}}})", o.bus, plugin, index));
    ASSERT_NE(r.find("result"), nullptr) << plugin << ": " << text_of(r);
  }
  std::string at_slot(const Owner& o, std::size_t index, std::string_view more = "") const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":{}{}}})", o.chain(), index, more);
  }
  /// The wire index of ZamGEQ31's master gain at slot `index`, none when not listed.
  std::optional<std::uint64_t> gain_row(const Owner& o, std::size_t index) {
    const Value params = c().ok("plugin.listParameters", at_slot(o, index));
    std::optional<std::uint64_t> gain;
    for (const auto& p : params.get_array() ? *params.get_array() : std::vector<Value>{})
      if (at(p, "name").get_string() == std::optional<std::string_view>("Master Gain")) gain = at(p, "index").get_u64();
    EXPECT_TRUE(gain) << text_of(params);
    return gain;
  }
  /// That master gain set to 0.4 (-6 dB), the set answered.
  void set_gain(const Owner& o, std::size_t index, std::uint64_t gain) {
    ASSERT_EQ(text_of(c().ok("plugin.setParameter",
                             at_slot(o, index, fmt::format(R"(,"paramIndex":{},"value":0.4)", gain)))),
              R"({"success":true})");
  }
  /// ZamGEQ31's master gain at -6 dB, stored: a save waits for the states
  /// of the sets answered before it, so every render after it hears the set.
  void turn_down(const Owner& o, std::size_t index) {
    const auto gain = gain_row(o, index);
    ASSERT_TRUE(gain);
    ASSERT_NO_FATAL_FAILURE(set_gain(o, index, *gain));
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  }
  void switch_off(const Owner& o, std::size_t index) {
    const Value r =
        o.bus.empty() ? c().ok("plugin.setEnabled", at_slot(o, index, R"(,"enabled":false)"))
                      : c().ok("panelBus.setFxEnabled",
                               fmt::format(R"({{"panelBusId":"{}","pluginIndex":{},"enabled":false}})", o.bus, index));
    ASSERT_EQ(at(r, "success"), Value(true)) << text_of(r);
  }
  void remove(const Owner& o, std::size_t index) {
    const Value r = o.bus.empty()
                        ? c().call_text("plugin.remove", at_slot(o, index))
                        : c().call_text("panelBus.removeFx",
                                        fmt::format(R"({{"panelBusId":"{}","pluginIndex":{}}})", o.bus, index));
    ASSERT_NE(r.find("result"), nullptr) << text_of(r);
  }
  /// One bar of the owner's scene as it is, or only its track registered as
  /// its stem; the samples, none when the render was refused.
  std::vector<float> render(const Owner& o, bool stem = false) {
    // A registered render takes the scene's own length.
    const std::string options = fmt::format(R"({}"bitDepth":32,"normaliseByRMS":false,"peakLimitEnabled":false)",
                                            stem ? "" : R"("loopBars":1,)");
    const Value env = c().call_text(
        "scene.renderOnly",
        stem ? fmt::format(R"({{"sceneId":"{}","options":{{{},"trackIds":["{}"]}},)"
                           R"("register":{{"kind":"stem","sceneId":"{}","trackId":"{}","recipe":"mix"}}}})",
                           o.scene, options, o.track, o.scene, o.track)
             : fmt::format(R"({{"sceneId":"{}","options":{{{}}}}})", o.scene, options));
    const Value& out = at(env, "result");
    EXPECT_EQ(at(out, "success"), Value(true)) << text_of(env);
    if (stem) {
      EXPECT_TRUE(at(out, "registered").is_object()) << text_of(out);
    }
    if (at(out, "success") != Value(true)) return {};
    return render_samples(std::string(at(out, "outputPath").get_string().value_or("")));
  }
  static float peak(const std::vector<float>& s) {
    float m = 0;
    for (const float x : s) m = std::max(m, std::fabs(x));
    return m;
  }
  static float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
    float m = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
  }
  /// Two renders through the same plug-ins fresh from the same states differ
  /// by rounding only: far below the tone's 0.5 and the 6 dB a slot left on makes.
  static constexpr float kTolerance = 1e-4f;

 private:
  int buses_ = 0;
};

// A slot switched off at each place of a track's chain (one or two of them)
// or a bus's: the scene renders as through the chain without those slots,
// and the same chain with them on is 6 dB down for each.
TEST_F(ZamBypass, ASceneRendersThroughAChainPassingItsSwitchedOffPlugIns) {
  struct Row {
    const char* what;
    bool bus;
    std::vector<std::string> chain;
    std::vector<std::size_t> off;
  };
  const std::vector<Row> rows = {
      {"track, first", false, {"ZamGEQ31", "ZamComp", "ZamEQ2"}, {0}},
      {"track, second", false, {"ZamComp", "ZamGEQ31"}, {1}},
      {"track, last of three", false, {"ZamComp", "ZamEQ2", "ZamGEQ31"}, {2}},
      {"track, two of four", false, {"ZamComp", "ZamGEQ31", "ZamEQ2", "ZamGEQ31"}, {1, 3}},
      {"bus, first", true, {"ZamGEQ31", "ZamComp"}, {0}},
      {"bus, second", true, {"ZamComp", "ZamGEQ31"}, {1}},
  };
  song();
  // Each row judged on its own: one that fails leaves the others to be judged.
  const auto judge = [&](std::size_t r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.what);
    const Owner o = owner(fmt::format("S{}", r), row.bus);
    for (std::size_t i = 0; i < row.chain.size(); ++i) ASSERT_NO_FATAL_FAILURE(load_at(o, row.chain[i], i));
    for (const auto i : row.off) ASSERT_NO_FATAL_FAILURE(turn_down(o, i));
    const auto on = render(o);
    for (const auto i : row.off) ASSERT_NO_FATAL_FAILURE(switch_off(o, i));
    const auto bypassed = render(o);
    for (auto i = row.off.rbegin(); i != row.off.rend(); ++i) ASSERT_NO_FATAL_FAILURE(remove(o, *i));
    const auto without = render(o);
    ASSERT_GE(without.size(), 2u * 96000);
    ASSERT_EQ(bypassed.size(), without.size());
    ASSERT_EQ(on.size(), without.size());
    EXPECT_GT(peak(without), 0.4f);
    EXPECT_LE(largest_difference(bypassed, without), kTolerance);
    EXPECT_LT(peak(on), 0.6f * peak(without)) << "the slot turned down is not heard when on";
  };
  for (std::size_t r = 0; r < rows.size(); ++r) judge(r);
}

// ZamGEQ31 at slot 0 turned down at once after the answer of ZamComp's load
// at slot 1 (the chain being replaced), and the scene rendered at once after
// the set's answer: the render gives what a render after a save gives.
// Rows: the gain's row looked up before the second load (the set follows
// the load's answer at once) or after it, as a client that lists first.
// The level is judged where the set is looked up first; after a listing
// the set can be lost outright (the disabled test below shows it).
TEST_F(ZamBypass, ARenderRightAfterASetOnAChainJustGrownHearsTheSet) {
  song();
  for (const bool bus : {true, false})
    for (const bool listed_after : {false, true})
      for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(fmt::format("{}, {}, round {}", bus ? "bus" : "track",
                                 listed_after ? "listed after the load" : "set at once", round));
        const Owner o = owner(fmt::format("{}{}{}", bus ? "B" : "T", listed_after ? "L" : "S", round), bus);
        ASSERT_NO_FATAL_FAILURE(load_at(o, "ZamGEQ31", 0));
        std::optional<std::uint64_t> gain;
        if (!listed_after) gain = gain_row(o, 0);
        ASSERT_NO_FATAL_FAILURE(load_at(o, "ZamComp", 1));
        if (listed_after) gain = gain_row(o, 0);
        ASSERT_TRUE(gain);
        ASSERT_NO_FATAL_FAILURE(set_gain(o, 0, *gain));
        const auto quick = render(o);
        ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
        const auto settled = render(o);
        ASSERT_GE(settled.size(), 2u * 96000);
        ASSERT_EQ(quick.size(), settled.size());
        // The 0.5 tone 6 dB down, which ZamComp's defaults barely touch.
        EXPECT_LT(peak(settled), 0.6f * 0.5f) << "the set is not heard even after a save";
        EXPECT_LE(largest_difference(quick, settled), kTolerance)
            << "rendered at " << peak(quick) << " where the saved song gives " << peak(settled);
      }
}

// The same chain, its slot 0 listed at once after slot 1's load, turned
// down (answered success) and the scene rendered: the set is there live and
// heard after a save (a set taken by the chain being replaced while its
// replacement loads is not carried, so the set waits for the replacement).
TEST_F(ZamBypass, ASetAnsweredAfterAListingOnAChainJustGrownIsKept) {
  song();
  for (const bool bus : {true, false})
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", bus ? "bus" : "track", round));
      const Owner o = owner(fmt::format("{}{}", bus ? "B" : "T", round), bus);
      ASSERT_NO_FATAL_FAILURE(load_at(o, "ZamGEQ31", 0));
      ASSERT_NO_FATAL_FAILURE(load_at(o, "ZamComp", 1));
      const auto gain = gain_row(o, 0);
      ASSERT_TRUE(gain);
      ASSERT_NO_FATAL_FAILURE(set_gain(o, 0, *gain));
      (void)render(o);
      ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
      EXPECT_NEAR(at(c().ok("plugin.getParameter", at_slot(o, 0, fmt::format(R"(,"paramIndex":{})", *gain))),
                     "currentValue")
                      .get_double()
                      .value_or(-1),
                  0.4, 1e-6)
          << "live, after a save";
      EXPECT_LT(peak(render(o)), 0.6f * 0.5f) << "the set is not heard after a save";
    }
}

// The stem of a track whose chain holds a switched-off plug-in registers,
// and the arrangement plays it as the stem of the chain without that slot.
TEST_F(ZamBypass, AnArrangementPlaysTheStemOfAChainWithASwitchedOffPlugIn) {
  song();
  c().ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":120}})");
  const std::string project(at(at(c().ok("project.snapshot"), "project"), "id").get_string().value_or(""));
  const Owner o = owner("S", false);
  ASSERT_NO_FATAL_FAILURE(load_at(o, "ZamComp", 0));
  ASSERT_NO_FATAL_FAILURE(load_at(o, "ZamGEQ31", 1));
  ASSERT_NO_FATAL_FAILURE(turn_down(o, 1));
  c().ok("intent.submit", fmt::format(R"({{"command":"arrangement.insert","params":{{"arrangementId":"arr","doc":{{)"
                                      R"("schema":"qor-arrangement/1","id":"arr","projectId":"{}","name":"Song",)"
                                      R"("instances":{{"i1":{{"id":"i1","orderKey":"a0","variantId":"v1"}}}},)"
                                      R"("variants":{{"v1":{{"id":"v1","sceneId":"{}","lengthBars":1,"newLayers":"on",)"
                                      R"("layers":{{}}}}}}}}}}}})",
                                      project, o.scene));
  const std::string key = o.scene + "|" + o.track;
  int n = 0;
  // The stem registered, the arrangement cued on it (its stem resident), and the track's layer rendered.
  const auto played = [&] {
    if (render(o, true).empty()) return std::vector<float>{};
    const Value cued = c().ok("arrangement.play", R"({"arrangementId":"arr"})");
    EXPECT_EQ(at(cued, "playing"), Value(true)) << text_of(cued);
    c().ok("arrangement.stop");
    const fs::path wav = dir.path / fmt::format("arr{}.wav", ++n);
    const Value started =
        c().call_text("arrangement.renderStart",
                      fmt::format(R"({{"arrangementId":"arr","outputs":[{{"path":{},"trackKeys":["{}"]}}]}})",
                                  text_of(Value(wav.string())), key));
    EXPECT_NE(started.find("result"), nullptr) << text_of(started);
    const auto done = c().event("arrangementRenderComplete", 60s);
    EXPECT_TRUE(done && at(*done, "status") == Value("done")) << (done ? text_of(*done) : "no completion");
    return render_samples(wav);
  };
  const auto on = played();
  ASSERT_NO_FATAL_FAILURE(switch_off(o, 1));
  const auto bypassed = played();
  ASSERT_NO_FATAL_FAILURE(remove(o, 1));
  const auto without = played();
  ASSERT_GT(without.size(), 2u * 48000);
  ASSERT_EQ(bypassed.size(), without.size());
  ASSERT_EQ(on.size(), without.size());
  EXPECT_GT(peak(without), 0.4f);
  EXPECT_LE(largest_difference(bypassed, without), kTolerance);
  EXPECT_LT(peak(on), 0.6f * peak(without)) << "the slot turned down is not heard when on";
}

#endif

#endif

/// The ZaM fixture with the check that a value of the first track's first
/// slot is kept: read live, after a save, and after an engine kill and a
/// reopen of the package.
class ZamKept : public Zam {
 protected:
  void kept(int index, double v) {
    EXPECT_NEAR(value(0, index), v, 1e-6) << "live";
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    EXPECT_NEAR(value(0, index), v, 1e-6) << "after the save";
    reborn();
    const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    EXPECT_NEAR(value(0, index), v, 1e-6) << "after an engine kill and a reopen";
  }
  /// Rounds of two awaited loads on one track (ZamGEQ31, then ZamCompX2 after
  /// it, whose chain replaces the first one's), then a set of ZamGEQ31's row
  /// 3 at once: answered success and kept. `gap`: a pause before the second
  /// load.
  void set_after_second_load(std::chrono::milliseconds gap = {}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      ids.clear();
      pkg = dir.path / fmt::format("second-load-{}.qorproject", round);
      song();
      for (const auto& [name, index] : {std::pair{"ZamGEQ31", 0}, std::pair{"ZamCompX2", 1}}) {
        if (index == 1) std::this_thread::sleep_for(gap);
        const Value r = c().call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"{}","index":{}}})",
                                                                 ids[0], name, index));
        ASSERT_NE(r.find("result"), nullptr) << name << ": " << text_of(r);
      }
      const Value answered = c().call_text("plugin.setParameter", slot(0, R"(,"paramIndex":3,"value":0.4)"));
      EXPECT_EQ(text_of(at(answered, "result")), R"({"success":true})") << text_of(answered);
      kept(3, 0.4);
      ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
    }
  }
};

class ZamKeptLoadsHeld : public ZamKept {
 protected:
  /// Each new chain loads late; with a pause of half that between the two
  /// loads, the first chain (replaced before it was hosted, so the second
  /// carries nothing from it) is hosted while the second is still held.
  ZamKeptLoadsHeld() {
    lab_hook("QOR_LAB_CHAIN_LOAD_HOLD_MS");
    load_hold_ms = 150;
  }
};

// A set sent at once after a second load on the track (the first plug-in's
// chain replaced by one holding both, still loading) is answered by the
// instance that plays on: success, and the value is there live, after a
// save and after an engine kill and a reopen.
TEST_F(ZamKept, ASetRightAfterASecondLoadIsAnsweredByTheChainThatPlaysOn) { set_after_second_load(); }

// The same with both chains' loads held back: the set finds the first
// chain hosted and the one replacing it still loading. That chain goes with
// what it took, so the set waits for the one that plays on.
TEST_F(ZamKeptLoadsHeld, ASetWhileTheReplacingChainLoadsIsKeptByIt) {
  set_after_second_load(std::chrono::milliseconds(load_hold_ms / 2));
}

// A song never saved: a set on ZamComp's row 7, then an edit that takes a
// history step (the slot's bypass, a track's rename, the tempo), the first
// save, and an undo of that edit: the undo takes back the edit only, so the
// set plays on, the save stores it and a new engine opens the package with it.
TEST_F(ZamKept, AnUndoAfterAnUntitledSongsFirstSaveKeepsASetAnsweredBeforeTheEdit) {
  struct Case {
    const char* label;
    const char* method;
    const char* params;  // a format taking the track id
  };
  const Case cases[] = {
      {"the slot's bypass", "plugin.setEnabled", R"({{"trackId":"{}","pluginIndex":0,"enabled":false}})"},
      {"a rename of the track", "track.setName", R"({{"trackId":"{}","name":"Renamed"}})"},
      {"a tempo edit", "intent.submit", R"({{"command":"project.setTempo","params":{{"bpm":97}}}})"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    ids.clear();
    pkg = dir.path / fmt::format("untitled-{}.qorproject", n++);
    c().ok("project.new", R"({"name":"Untitled"})");
    scene = std::string(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    ids.push_back(std::string(
        c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or("")));
    load(0, "ZamComp");
    set(0, 7, 0.66);
    const Value edited = c().call_text(k.method, fmt::format(fmt::runtime(k.params), ids[0]));
    ASSERT_NE(edited.find("result"), nullptr) << text_of(edited);
    const Value saved = c().ok("project.save", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
    const Value undone = c().call_text("intent.undo", "{}");
    ASSERT_NE(undone.find("result"), nullptr) << text_of(undone);
    kept(7, 0.66);
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
  }
}

// A saved song with ZamGEQ31's row 20 stored; ZamEQ2 loaded after it, a set
// of row 20 (whose capture joins the load's step), then an undo and a redo:
// the undo takes back the load and the set, although it rebuilds the
// slot's chain, and the redo gives both back; each checked live, after a
// save and after an engine kill and a reopen. The set is sent once the
// load's chain is the only one in the child: one the first chain took would
// be captured by that chain's last read, and the chain playing on be given
// the captured state, which leaves it no set for the undo's chain to carry.
TEST_F(ZamKept, AnUndoThatRebuildsAChainTakesBackALaterSetAndTheRedoGivesItBack) {
  song();
  load(0, "ZamGEQ31");
  set(0, 20, 0.3);
  ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  const auto child = child_up(engine(), {});
  ASSERT_TRUE(child);
  const auto first = chain_regions(*child);
  ASSERT_EQ(first.size(), 1u);
  const Value loaded =
      c().call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"ZamEQ2","index":1}})", ids[0]));
  ASSERT_NE(loaded.find("result"), nullptr) << text_of(loaded);
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = chain_regions(*child);
        return now.size() == 1 && now != first;
      },
      std::chrono::seconds(30)))
      << chain_regions(*child).size() << " chains hosted";
  set(0, 20, 0.77);
  const auto plugins = [&] {
    const Value rows = c().ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", ids[0]));
    std::vector<std::string> out;
    for (const auto& r : rows.get_array() ? *rows.get_array() : std::vector<Value>{})
      if (at(r, "type") == Value("vst3")) out.emplace_back(at(r, "name").get_string().value_or("?"));
    return out;
  };
  const std::vector<std::string> one = {"ZamGEQ31"}, both = {"ZamGEQ31", "ZamEQ2"};
  // The chain the step rebuilds plays once the one before it is let go.
  const auto plays = [&](double v) {
    return eventually([&] { return std::abs(value(0, 20) - v) < 1e-6; }, std::chrono::seconds(10));
  };
  struct Step {
    const char* method;
    const std::vector<std::string>& chain;
    double value;
  };
  for (const Step& step : {Step{"intent.undo", one, 0.3}, Step{"intent.redo", both, 0.77}}) {
    SCOPED_TRACE(step.method);
    const Value r = c().call_text(step.method, "{}");
    ASSERT_NE(r.find("result"), nullptr) << text_of(r);
    EXPECT_EQ(plugins(), step.chain);
    EXPECT_TRUE(plays(step.value)) << "live: " << value(0, 20);
    kept(20, step.value);
    EXPECT_EQ(plugins(), step.chain) << "reopened";
  }
}

// An undo that puts a slot's stored state back to none, after a set on
// ZamComp's row 7 was captured into the undone step (the toggle of the other
// track's ZamEQ2 made just after the set, or just before it): the plug-in
// plays what the document names, so the value read after the undo is the one
// a save stores, an engine kill keeps and a close and open reads.
TEST_F(Zam, AnUndoOfACapturedSetGivesThePlugInTheStateTheDocumentNames) {
  struct Case {
    const char* label;
    bool toggle_first;
  };
  for (const Case& k : {Case{"toggle after the set", false}, Case{"toggle before the set", true}}) {
    SCOPED_TRACE(k.label);
    ids.clear();
    pkg = dir.path / fmt::format("undo-{}.qorproject", k.toggle_first);
    song(2);
    load(1, "ZamEQ2");
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    load(0, "ZamComp");
    const auto toggle = [&] {
      ASSERT_EQ(at(c().ok("plugin.setEnabled", slot(1, R"(,"enabled":false)")), "success"), Value(true));
    };
    if (k.toggle_first) toggle();
    set(0, 7, 0.66);
    if (!k.toggle_first) toggle();
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    ASSERT_NEAR(value(0, 7), 0.66, 1e-6);
    const Value undone = c().call_text("intent.undo", "{}");
    ASSERT_NE(undone.find("result"), nullptr) << text_of(undone);
    const double live = value(0, 7);
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    EXPECT_NEAR(value(0, 7), live, 1e-6) << "after the save";
    reborn();
    const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    EXPECT_NEAR(value(0, 7), live, 1e-6) << "after an engine kill and a reopen";
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
    ASSERT_EQ(at(c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string())), "success"), Value(true));
    EXPECT_NEAR(value(0, 7), live, 1e-6) << "after a close and an open";
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
  }
}

// A set on ZamComp's row 7 over a stored state, then at once (or within a
// second) an edit that takes a history step, then an undo of that edit: the
// set was answered before the edit, so the undo keeps it: live, after a
// save, after an engine kill and a reopen, and after a close and an open.
// The edits: a toggle of the other track's ZamEQ2, a load before the slot on
// its own track, and the slot's own removal (whose undo brings it back).
TEST_F(Zam, AnUndoOfAnEditKeepsASetAnsweredBeforeTheEdit) {
  struct Case {
    const char* label;
    const char* method;
    int track;
    const char* more;
    int gap_ms;
  };
  const Case cases[] = {
      {"a toggle on another track", "plugin.setEnabled", 1, R"(,"pluginIndex":0,"enabled":false)", 0},
      {"a load before the slot on its own track", "plugin.load", 0, R"(,"pluginId":"ZamEQ2","index":0)", 0},
      {"the slot's removal at once", "plugin.remove", 0, R"(,"pluginIndex":0)", 0},
      {"the slot's removal 0.3 s after the set", "plugin.remove", 0, R"(,"pluginIndex":0)", 300},
      {"the slot's removal 1 s after the set", "plugin.remove", 0, R"(,"pluginIndex":0)", 1000},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    comp_song(fmt::format("undo-edit-{}", n++));
    set(0, 7, 0.66);
    if (k.gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(k.gap_ms));
    const Value edited = c().call_text(k.method, fmt::format(R"({{"trackId":"{}"{}}})", ids[k.track], k.more));
    ASSERT_NE(edited.find("result"), nullptr) << text_of(edited);
    const Value undone = c().call_text("intent.undo", "{}");
    ASSERT_NE(undone.find("result"), nullptr) << text_of(undone);
    ASSERT_TRUE(eventually([&] { return value(0, 7) >= 0; })) << "the slot never came back";
    EXPECT_NEAR(value(0, 7), 0.66, 1e-6) << "live after the undo";
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    EXPECT_NEAR(value(0, 7), 0.66, 1e-6) << "after the save";
    reborn();
    const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    EXPECT_NEAR(value(0, 7), 0.66, 1e-6) << "after an engine kill and a reopen";
    // The journal replays to the same history: the edit redone and undone
    // again still keeps the set.
    for (const char* step : {"intent.redo", "intent.undo"}) {
      const Value r = c().call_text(step, "{}");
      ASSERT_NE(r.find("result"), nullptr) << step << ": " << text_of(r);
    }
    ASSERT_TRUE(eventually([&] { return value(0, 7) >= 0; })) << "the slot never came back";
    EXPECT_NEAR(value(0, 7), 0.66, 1e-6) << "after a redo and an undo of the reopened song";
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
    ASSERT_EQ(at(c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string())), "success"), Value(true));
    EXPECT_NEAR(value(0, 7), 0.66, 1e-6) << "after a close and an open";
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
  }
}

// Kill rounds with undo and redo in the stream: sets on ZamComp's row 7,
// toggles of the other track's ZamEQ2, chain edits, undos, redos, saves and
// kills of the plug-in host, drawn from a fixed seed with gaps of up to 300
// ms. A chain edit is a set, at once the ZamComp's removal and its undo:
// the set was answered before the edit, so the undo gives it back. The last
// save of a round answered success stores what plays then: after an engine
// kill the reopened song reads what was read at that save.
TEST_F(Zam, KillRoundsWithUndoAndRedoReopenWhatPlayedAtTheLastSave) {
  constexpr std::uint64_t kSeed = 106;
  std::mt19937_64 rng(kSeed);
  const auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {} (seed {})", round, kSeed));
    comp_song(fmt::format("undo-round-{}", round), false);
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    bool enabled = true, killed = false;
    // Undos and redos stay among the round's own toggles: the loads stay.
    int undos = 0, redos = 0;
    std::string steps;
    for (int step = 0; step < 12; ++step) {
      switch (draw(0, 6)) {
        case 0:
        case 1: {
          const double v = draw(5, 95) / 100.0;
          const Value r =
              c().call_text("plugin.setParameter", slot(0, fmt::format(R"(,"paramIndex":7,"value":{})", v)));
          steps += fmt::format(" set {}:{}", v, r.find("result") ? "ok" : "refused");
          break;
        }
        case 2:
          enabled = !enabled;
          if (c().call_text("plugin.setEnabled", slot(1, fmt::format(R"(,"enabled":{})", enabled))).find("result")) {
            ++undos;
            redos = 0;
          }
          steps += " toggle";
          break;
        case 3: {
          const bool undo = draw(0, 1) == 1;
          if ((undo ? undos : redos) == 0) break;
          if (c().call_text(undo ? "intent.undo" : "intent.redo", "{}").find("result")) {
            (undo ? undos : redos) -= 1;
            (undo ? redos : undos) += 1;
            enabled = !enabled;
          }
          steps += undo ? " undo" : " redo";
          break;
        }
        case 4:
          (void)c().call_text("project.save", "{}");
          steps += " save";
          break;
        case 5: {
          const double v = draw(5, 95) / 100.0;
          const Value r =
              c().call_text("plugin.setParameter", slot(0, fmt::format(R"(,"paramIndex":7,"value":{})", v)));
          if (at(at(r, "result"), "success") != Value(true)) {
            steps += fmt::format(" set {}:refused", v);
            break;
          }
          if (!c().call_text("plugin.remove", slot(0)).find("result")) {
            steps += fmt::format(" set {}:ok, removal refused", v);
            break;
          }
          // The undo leaves the removal to redo, not a toggle.
          ASSERT_NE(c().call_text("intent.undo", "{}").find("result"), nullptr) << steps << " edit";
          redos = 0;
          double back = -1;
          const auto read = [&] {
            const Value got = c().call_text("plugin.getParameter", slot(0, R"(,"paramIndex":7)"));
            return at(at(got, "result"), "currentValue").get_double().value_or(-1);
          };
          EXPECT_TRUE(eventually([&] { return (back = read()) >= 0; })) << "the slot never came back";
          EXPECT_NEAR(back, v, 1e-6) << steps << " set " << v << " edit undo: the set answered before the edit";
          steps += fmt::format(" set {}:ok edit undo", v);
          break;
        }
        default:
          if (killed) break;
          if (const auto child = child_up(engine(), {})) {
            killed = engine().signal_child(*child, SIGKILL);
            steps += " host kill";
          }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(draw(0, 300)));
    }
    SCOPED_TRACE(steps);
    // Refused while the host comes back, as a retry is asked for.
    Value saved;
    ASSERT_TRUE(eventually(
        [&] {
          saved = c().call_text("project.save", "{}");
          return at(at(saved, "result"), "success") == Value(true);
        },
        std::chrono::seconds(30)))
        << text_of(saved);
    double played = -1;
    ASSERT_TRUE(eventually([&] { return (played = value(0, 7)) >= 0; }));
    reborn();
    const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    EXPECT_NEAR(value(0, 7), played, 1e-6) << "what played at the last save";
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
  }
}

/// The render options of one bar of a scene, as 32-bit floats.
constexpr std::string_view kBarOptions =
    R"("options":{"loopBars":1,"bitDepth":32,"normaliseByRMS":false,"peakLimitEnabled":false,"blockSize":512})";

/// The "pluginStateLost" notices among the events the client kept.
std::vector<Value> lost_notices(const std::vector<Value>& events) {
  std::vector<Value> out;
  for (const auto& e : events)
    if (at(e, "method") == Value("event.projectNotice") && at(at(e, "params"), "kind") == Value("pluginStateLost"))
      out.push_back(at(e, "params"));
  return out;
}

/// The RMS of the second half of a render (past the plug-ins' settling).
double rms_of(const std::vector<float>& s) {
  if (s.size() < 4) return -1;
  double sum = 0;
  for (std::size_t i = s.size() / 2; i < s.size(); ++i) sum += double{s[i]} * s[i];
  return std::sqrt(sum / static_cast<double>(s.size() - s.size() / 2));
}

/// The samples of a render's answer (empty when it failed).
std::vector<float> samples_of(const Value& answer) {
  const Value& out = at(answer, "result");
  if (at(out, "success") != Value(true)) return {};
  const std::string wav = slurp(std::string(at(out, "outputPath").get_string().value_or("")));
  std::vector<float> s(wav.size() > 104 ? (wav.size() - 104) / 4 : 0);
  if (!s.empty()) std::memcpy(s.data(), wav.data() + 104, s.size() * 4);
  return s;
}

// ZamComp's row 7 stored at 0.33, then in ONE write a set to 0.66 and the
// request after it: the set is on its way to the host while that request
// arrives, and is answered success; what follows keeps it: live, after a
// save and after an engine kill and a reopen, and nothing names it lost.
// The save and the toggle on the other track are rows that kept it before.
TEST_F(Zam, ASetAndTheNextRequestInOneWriteKeepTheSet) {
  struct Case {
    const char* label;
    // After the set, in its write; "{0}" and "{1}" are the tracks' ids.
    std::vector<std::pair<const char*, const char*>> next;
    // Asked after the write's answers: an undo, or the song opened again.
    bool undo, reopen;
  };
  const Case cases[] = {
      {"the slot's removal, undone after", {{"plugin.remove", R"({{"trackId":"{0}","pluginIndex":0}})"}}, true, false},
      {"the slot's removal and its undo",
       {{"plugin.remove", R"({{"trackId":"{0}","pluginIndex":0}})"}, {"intent.undo", "{{}}"}},
       false,
       false},
      {"the close", {{"project.close", "{{}}"}}, false, true},
      {"a new song", {{"project.new", R"({{"name":"Other"}})"}}, false, true},
      {"a toggle on the other track and its undo",
       {{"plugin.setEnabled", R"({{"trackId":"{1}","pluginIndex":0,"enabled":false}})"}, {"intent.undo", "{{}}"}},
       false,
       false},
      {"a save", {{"project.save", "{{}}"}}, false, false},
      {"a toggle on the other track",
       {{"plugin.setEnabled", R"({{"trackId":"{1}","pluginIndex":0,"enabled":false}})"}},
       false,
       false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    comp_song(fmt::format("one-write-{}", n++));
    c().events.clear();
    std::vector<std::pair<std::string, std::string>> calls{
        {"plugin.setParameter", slot(0, R"(,"paramIndex":7,"value":0.66)")}};
    for (const auto& [method, params] : k.next)
      calls.emplace_back(method, fmt::format(fmt::runtime(params), ids[0], ids[1]));
    const auto answers = c().pipeline(calls);
    ASSERT_EQ(text_of(at(answers[0], "result")), R"({"success":true})") << text_of(answers[0]);
    for (std::size_t i = 1; i < answers.size(); ++i)
      ASSERT_NE(answers[i].find("result"), nullptr) << calls[i].first << ": " << text_of(answers[i]);
    if (calls[1].first == "project.close") {
      const Value& closed = at(answers[1], "result");
      EXPECT_NE(closed.find("saved"), nullptr) << text_of(closed);
      EXPECT_NE(closed.find("unsavedCount"), nullptr) << text_of(closed);
    }
    if (k.reopen) {
      ASSERT_EQ(at(c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string())), "success"), Value(true));
    }
    if (k.undo) {
      const Value undone = c().call_text("intent.undo", "{}");
      ASSERT_NE(undone.find("result"), nullptr) << text_of(undone);
    }
    ASSERT_TRUE(eventually([&] { return value(0, 7) >= 0; })) << "the slot never came back";
    EXPECT_NEAR(value(0, 7), 0.66, 1e-6) << "live";
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    EXPECT_NEAR(value(0, 7), 0.66, 1e-6) << "after the save";
    for (const auto& l : lost_notices(c().events)) ADD_FAILURE() << "named lost: " << text_of(l);
    reborn();
    ASSERT_EQ(at(c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string())), "success"), Value(true));
    EXPECT_NEAR(value(0, 7), 0.66, 1e-6) << "after an engine kill and a reopen";
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
  }
}

// ZamComp's row 7 stored at 0.33, the plug-in host stopped, then in ONE
// write a set to 0.66 and a removal of the slot or the song's close: the
// set cannot be answered, so the request goes on past its wait, and the
// slot is named lost once (a notice, before the request's answer, and a
// line); the close answers as a close does. The host goes on after.
TEST_F(Zam, ASetNotAnsweredWithinTheWaitIsNamedLostBeforeTheAnswer) {
  struct Case {
    const char* label;
    const char* method;
    bool close;
  };
  int n = 0;
  for (const Case& k : {Case{"the slot's removal", "plugin.remove", false}, Case{"the close", "project.close", true}}) {
    SCOPED_TRACE(k.label);
    comp_song(fmt::format("unanswered-{}", n++));
    const Value snapshot = c().ok("project.snapshot");
    const Value* track = with_id(at(snapshot, "project"), ids[0]);
    ASSERT_NE(track, nullptr);
    const std::string id = std::string(at(item(at(*track, "chain"), 0), "id").get_string().value_or("?"));
    const auto child = child_up(engine(), {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(engine().signal_child(*child, SIGSTOP));
    c().events.clear();
    auto [sent, asked] = c().lines_of(
        {{"plugin.setParameter", slot(0, R"(,"paramIndex":7,"value":0.66)")}, {k.method, k.close ? "{}" : slot(0)}});
    c().send_text(sent);
    std::vector<Value> answers(2);
    answers[1] = c().answer(asked[1]);
    // Read before the host goes on: only what came before the answer.
    const auto notices = lost_notices(c().events);
    ASSERT_TRUE(engine().signal_child(*child, SIGCONT));
    // The set, answered once the host goes on (its outcome or its chain's end).
    answers[0] = c().answer(asked[0]);
    EXPECT_NE(answers[0], Value("<no answer>"));
    ASSERT_NE(answers[1].find("result"), nullptr) << text_of(answers[1]);
    if (k.close) {
      const Value& closed = at(answers[1], "result");
      EXPECT_NE(closed.find("saved"), nullptr) << text_of(closed);
      EXPECT_NE(closed.find("unsavedCount"), nullptr) << text_of(closed);
    }
    ASSERT_EQ(notices.size(), 1u) << "the slot named lost, once, before the answer";
    EXPECT_EQ(at(notices[0], "slotId"), Value(id)) << text_of(notices[0]);
    EXPECT_EQ(lines_naming(id), 1) << "one line names the slot";
    if (!k.close) {
      ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
    }
  }
}

/// How a save, a save as or an export that could not store the sets is
/// refused: retryable, naming the slots; empty when it is not so refused.
std::set<std::string> refused_slots(std::string_view method, const Value& answer) {
  if (method == "project.save") {
    const Value& r = at(answer, "result");
    if (!refused_unread(r)) return {};
    return named_slots(r);
  }
  const Value& data = at(at(answer, "error"), "data");
  const Value& details = at(data, "details");
  const bool ok = method == "project.saveAs" ? at(data, "errorCode") == Value("SAVE_PLUGIN_STATES_UNREAD")
                                             : at(data, "errorCode") == Value("EXPORT_UNCOMMITTED") &&
                                                   at(details, "why") == Value("pluginStatesUnread");
  if (!ok || at(details, "retryable") != Value(true)) return {};
  return named_slots(details);
}

// ZamComp's row 7 stored at 0.33, then a save, a save as or an export while
// the plug-in host does not answer: stopped (SIGSTOP, SIGCONT once the
// request is answered) or killed. The set to 0.66 is sent in the request's
// write (the host killed right after the write), or answered before it (the
// host killed right before the write). The request never answers success
// without the set: it is refused, retryable, naming the slot, no copy is
// made and nothing names the slot lost; asked again once the host is back
// it stores the set, which the song (or its copy) reads live and after an
// engine kill and a reopen.
TEST_F(Zam, ASaveWhileTheHostDoesNotAnswerASetIsRefusedNamingItsSlot) {
  struct Case {
    const char* method;
    bool stop;      // else the host is killed
    bool in_write;  // else the set is answered before the request
  };
  const Case cases[] = {
      {"project.save", true, true},     {"project.saveAs", true, true},  {"project.export", true, true},
      {"project.save", false, true},    {"project.saveAs", false, true}, {"project.export", false, true},
      {"project.saveAs", true, false},  {"project.export", true, false}, {"project.saveAs", false, false},
      {"project.export", false, false},
  };
  int n = 0;
  for (const Case& k : cases) {
    const std::string label = fmt::format("{}, host {}, set {}", k.method, k.stop ? "stopped" : "killed",
                                          k.in_write ? "in the write" : "before");
    SCOPED_TRACE(label);
    comp_song(fmt::format("unanswered-save-{}", n));
    const fs::path copy = dir.path / fmt::format("unanswered-copy-{}.qorproject", n++);
    const std::string id = *first_slots(c(), {ids[0]}).begin();
    if (!k.in_write) set(0, 7, 0.66);
    const auto child = child_up(engine(), {});
    ASSERT_TRUE(child);
    if (k.stop) {
      ASSERT_TRUE(engine().signal_child(*child, SIGSTOP));
      ASSERT_TRUE(eventually([&] { return stopped(*child); }));
    }
    const bool kill_first = !k.stop && !k.in_write;
    if (kill_first) {
      ASSERT_TRUE(engine().signal_child(*child, SIGKILL));
    }
    c().events.clear();
    const std::string method = k.method;
    const std::string params = method == "project.save"
                                   ? "{}"
                                   : fmt::format(R"({{"{}":{}}})", method == "project.export" ? "dest" : "path",
                                                 text_of(Value(copy.string())));
    std::vector<std::pair<std::string, std::string>> calls;
    if (k.in_write) calls.emplace_back("plugin.setParameter", slot(0, R"(,"paramIndex":7,"value":0.66)"));
    calls.emplace_back(method, params);
    auto [sent, asked] = c().lines_of(calls);
    c().send_text(sent);
    if (!k.stop && !kill_first) {
      ASSERT_TRUE(engine().signal_child(*child, SIGKILL));
    }
    const Value answer = c().answer(asked.back());
    const bool still_stopped = k.stop && stopped(*child);
    const auto notices = lost_notices(c().events);
    if (k.stop) {
      ASSERT_TRUE(engine().signal_child(*child, SIGCONT));
    }
    // A host killed after the write may have answered all of it first:
    // that success is judged by what it stored.
    const bool raced = !k.stop && !kill_first && at(at(answer, "result"), "success") == Value(true);
    if (!raced) {
      EXPECT_EQ(refused_slots(method, answer), std::set<std::string>{id}) << text_of(answer);
      EXPECT_FALSE(fs::exists(copy)) << "a copy of a refused request";
    }
    if (k.stop) {
      EXPECT_TRUE(still_stopped) << "answered once the host went on";
    }
    for (const auto& l : notices) ADD_FAILURE() << "named lost: " << text_of(l);
    double v = 0.66;
    if (k.in_write) {
      const Value set = c().answer(asked[0]);
      ASSERT_NE(set, Value("<no answer>"));
      // A set the restarted host could not take in time is refused: the
      // song then keeps its stored value.
      if (text_of(at(set, "result")) != R"({"success":true})") {
        ASSERT_FALSE(k.stop) << text_of(set);
        v = 0.33;
      }
    }
    // Asked again once the host is back (a request answered success is
    // judged by what it stored).
    Value again = answer;
    ASSERT_TRUE(eventually(
        [&] {
          if (at(at(again, "result"), "success") == Value(true)) return true;
          again = c().call_text(method, params);
          return false;
        },
        std::chrono::seconds(30)))
        << text_of(again);
    ASSERT_TRUE(eventually([&] { return value(0, 7) >= 0; }));
    EXPECT_NEAR(value(0, 7), v, 1e-6) << "live";
    for (const auto& l : lost_notices(c().events)) ADD_FAILURE() << "named lost: " << text_of(l);
    reborn();
    // An export commits what it copies first.
    const auto kept = method == "project.save"     ? std::vector{pkg}
                      : method == "project.saveAs" ? std::vector{copy}
                                                   : std::vector{pkg, copy};
    for (const fs::path& p : kept) {
      const Value opened = c().ok("project.open", fmt::format(R"({{"path":{}}})", text_of(Value(p.string()))));
      ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
      EXPECT_NEAR(value(0, 7), v, 1e-6) << "after an engine kill, reopened: " << p;
      ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
    }
  }
}

// ZamComp's row 7 stored at 0.33, the plug-in host stopped, then in ONE
// write a set to 0.66 and a request that closes or replaces the song: past
// the wait the request names the slot lost, and the set, which the song it
// was sent in no longer has, fails, answered before the request is.
TEST_F(Zam, ASetTheHostDidNotAnswerBeforeItsSongWasReplacedFails) {
  comp_song("replaced-other");
  const fs::path other = pkg;
  ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
  const std::string path = text_of(Value(other.string()));
  const std::pair<const char*, std::string> cases[] = {
      {"project.close", "{}"},
      {"project.new", R"({"name":"Other"})"},
      {"project.open", fmt::format(R"({{"path":{}}})", path)},
      {"project.load", fmt::format(R"({{"filePath":{}}})", path)},
  };
  int n = 0;
  for (const auto& [method, params] : cases) {
    SCOPED_TRACE(method);
    comp_song(fmt::format("replaced-{}", n++));
    const std::string id = *first_slots(c(), {ids[0]}).begin();
    const auto child = child_up(engine(), {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(engine().signal_child(*child, SIGSTOP));
    ASSERT_TRUE(eventually([&] { return stopped(*child); }));
    c().events.clear();
    auto [sent, asked] =
        c().lines_of({{"plugin.setParameter", slot(0, R"(,"paramIndex":7,"value":0.66)")}, {method, params}});
    c().send_text(sent);
    const Value replaced = c().answer(asked[1]);
    // Kept by the client while it waited for the request's answer.
    const bool set_first = c().answers.contains(asked[0]);
    ASSERT_TRUE(engine().signal_child(*child, SIGCONT));
    const Value set = c().answer(asked[0]);
    ASSERT_NE(replaced.find("result"), nullptr) << text_of(replaced);
    EXPECT_EQ(code_word(set), "INTERNAL_ERROR") << text_of(set);
    EXPECT_EQ(at(at(set, "error"), "message"), Value("Failed to set parameter")) << text_of(set);
    EXPECT_TRUE(set_first) << "the set answered after the request that replaced its song";
    const auto notices = lost_notices(c().events);
    ASSERT_EQ(notices.size(), 1u) << "the slot named lost, once";
    EXPECT_EQ(at(notices[0], "slotId"), Value(id)) << text_of(notices[0]);
    // What the package holds: the stored value.
    if (std::string_view(method) != "project.close") {
      ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
    }
    reborn();
    ASSERT_EQ(at(c().ok("project.open", fmt::format(R"({{"path":{}}})", text_of(Value(pkg.string())))), "success"),
              Value(true));
    EXPECT_NEAR(value(0, 7), 0.33, 1e-6) << "after an engine kill and a reopen";
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
  }
}

// A bar of a scene through ZamGEQ31 rendered once (so the render has it
// ready), then in ONE write a set of ZamGEQ31's row 3 and the scene's render:
// the render plays the set, as a render asked after the set's answer does.
TEST_F(Zam, ARenderInTheWriteOfASetRendersWithTheSet) {
  song(1);
  load(0, "ZamGEQ31");
  const Value row = c().ok("plugin.getParameter", slot(0, R"(,"paramIndex":3)"));
  SCOPED_TRACE(text_of(row));
  const double before = rms_of(render_bar());
  ASSERT_GT(before, 0.05) << "the first render is silent";
  const auto render = fmt::format(R"({{"sceneId":"A",{}}})", kBarOptions);
  const auto answers =
      c().pipeline({{"plugin.setParameter", slot(0, R"(,"paramIndex":3,"value":0.4)")}, {"scene.renderOnly", render}});
  ASSERT_EQ(text_of(at(answers[0], "result")), R"({"success":true})") << text_of(answers[0]);
  const double with_write = rms_of(samples_of(answers[1]));
  const double after = rms_of(render_bar());
  ASSERT_GT(std::fabs(after - before), 0.1 * before) << "the set is not heard: " << before << " and " << after;
  EXPECT_NEAR(with_write, after, 0.02 * after) << "rendered in the set's write (before the set: " << before << ")";
  EXPECT_NEAR(value(0, 3), 0.4, 1e-6) << "live";
  ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  EXPECT_NEAR(value(0, 3), 0.4, 1e-6) << "after the save";
  reborn();
  ASSERT_EQ(at(c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string())), "success"), Value(true));
  EXPECT_NEAR(value(0, 3), 0.4, 1e-6) << "after an engine kill and a reopen";
  EXPECT_NEAR(rms_of(render_bar()), after, 0.02 * after) << "rendered after the reopen";
}

// ZamComp's row 7 stored at 0.33, set to 0.66 (answered), the plug-in host
// stopped, then an edit that waits for the slot's capture past the hold's
// bound and goes on without it; the host goes on, the capture joins the
// edit's step, and the edit's undo takes the set back, as the fold rule
// says: the undo names the slot once (a notice and a line). The slot reads
// what the undo left, live, after a save and after an engine kill and a reopen.
TEST_F(Zam, AnUndoPastTheHoldsBoundNamesTheSetItTakesBack) {
  struct Case {
    const char* label;
    const char* method;
    int track;
    const char* more;
    // The undo rebuilds the slot's chain (what it plays then is another
    // matter): only the naming is judged.
    bool rebuilds;
  };
  const Case cases[] = {
      {"a toggle on another track", "plugin.setEnabled", 1, R"(,"pluginIndex":0,"enabled":false)", false},
      {"a rename of another track", "track.setName", 1, R"(,"name":"Renamed")", false},
      {"a load before the slot on its own track", "plugin.load", 0, R"(,"pluginId":"ZamEQ2","index":0)", true},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    comp_song(fmt::format("past-bound-{}", n++));
    const Value snapshot = c().ok("project.snapshot");
    const Value* track = with_id(at(snapshot, "project"), ids[0]);
    ASSERT_NE(track, nullptr);
    const std::string id = std::string(at(item(at(*track, "chain"), 0), "id").get_string().value_or("?"));
    set(0, 7, 0.66);
    const auto child = child_up(engine(), {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(engine().signal_child(*child, SIGSTOP));
    const auto sent = std::chrono::steady_clock::now();
    const Value edited = c().call_text(k.method, fmt::format(R"({{"trackId":"{}"{}}})", ids[k.track], k.more));
    const auto waited = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(engine().signal_child(*child, SIGCONT));
    ASSERT_NE(edited.find("result"), nullptr) << text_of(edited);
    ASSERT_GE(waited, 150ms) << "the edit did not wait for the slot's capture";
    // The capture of the set, stored once the host goes on.
    const std::string scope = fmt::format("slot:{}:stateRef", id);
    std::optional<Value> stored;
    while ((stored = c().event("intentApplied", 30s)) &&
           (at(*stored, "command") != Value("plugin.setStateRef") ||
            text_of(at(*stored, "scope")).find(scope) == std::string::npos)) {}
    ASSERT_TRUE(stored) << "the set was never captured";
    c().events.clear();
    const Value undone = c().call_text("intent.undo", "{}");
    ASSERT_NE(undone.find("result"), nullptr) << text_of(undone);
    const auto notices = lost_notices(c().events);
    ASSERT_EQ(notices.size(), 1u) << "the undo must name the set it takes back, once";
    EXPECT_EQ(at(notices[0], "slotId"), Value(id)) << text_of(notices[0]);
    EXPECT_EQ(lines_naming(id), 1) << "one line names the slot";
    if (!k.rebuilds) {
      ASSERT_TRUE(eventually([&] { return value(0, 7) >= 0; }));
      EXPECT_NEAR(value(0, 7), 0.33, 1e-6) << "live: the undo takes the capture back";
    }
    const double live = value(0, k.rebuilds ? 0 : 7);
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    EXPECT_NEAR(value(0, k.rebuilds ? 0 : 7), live, 1e-6) << "after the save";
    reborn();
    ASSERT_EQ(at(c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string())), "success"), Value(true));
    if (!k.rebuilds) {
      EXPECT_NEAR(value(0, 7), live, 1e-6) << "after an engine kill and a reopen";
    }
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
  }
}

// ZamComp hosted and read once, then reads in the write of a set of row 4:
// a get and a listing sent after the set read the set, one sent before it
// the value from before; and a client that sends a set and a get in one
// write while another client polls the same row reads its own set.
TEST_F(Zam, AReadSentAfterASetReadsTheSet) {
  song(1);
  load(0, "ZamComp");
  const double first = value(0, 4);
  ASSERT_GE(first, 0) << "ZamComp's row 4 was never read";
  const auto value_of = [](const Value& answer, bool listing) {
    const Value& r = at(answer, "result");
    return (listing ? at(item(r, 4), "currentValue") : at(r, "currentValue")).get_double().value_or(-1);
  };
  double before = first;
  for (const bool listing : {false, true}) {
    const char* read = listing ? "plugin.listParameters" : "plugin.getParameter";
    const std::string read_params = listing ? slot(0) : slot(0, R"(,"paramIndex":4)");
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(fmt::format("{} round {}", read, i));
      const double v = (i % 2 == 0 ? 0.2 : 0.7) + 0.01 * i;
      const auto answers =
          c().pipeline({{read, read_params},
                        {"plugin.setParameter", slot(0, fmt::format(R"(,"paramIndex":4,"value":{})", v))},
                        {read, read_params}});
      ASSERT_EQ(text_of(at(answers[1], "result")), R"({"success":true})") << text_of(answers[1]);
      EXPECT_NEAR(value_of(answers[0], listing), before, 1e-6) << "the read sent before the set";
      EXPECT_NEAR(value_of(answers[2], listing), v, 1e-6) << "the read sent after the set";
      before = v;
    }
  }
  // Another client polls row 4 while this one sets it and reads it back.
  std::atomic<bool> polling{true};
  std::atomic<int> polls{0};
  std::thread poller([&, port = port()] {
    Client other(port);
    while (polling) {
      (void)other.call_text("plugin.getParameter", slot(0, R"(,"paramIndex":4)"));
      ++polls;
    }
  });
  int wrong = 0;
  for (int i = 0; i < 30; ++i) {
    const double v = (i % 2 == 0 ? 0.25 : 0.75) + 0.005 * i;
    const auto answers =
        c().pipeline({{"plugin.setParameter", slot(0, fmt::format(R"(,"paramIndex":4,"value":{})", v))},
                      {"plugin.getParameter", slot(0, R"(,"paramIndex":4)")}});
    ASSERT_EQ(text_of(at(answers[0], "result")), R"({"success":true})") << text_of(answers[0]);
    if (std::fabs(value_of(answers[1], false) - v) > 1e-6) ++wrong;
  }
  polling = false;
  poller.join();
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(wrong, 0) << "of 30 gets sent after their own set while another client polled";
  // A load after the slot: the chain that takes it over has listed nothing
  // yet, so the set lists first too.
  const auto answers =
      c().pipeline({{"plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"ZamEQ2","index":1}})", ids[0])},
                    {"plugin.getParameter", slot(0, R"(,"paramIndex":4)")},
                    {"plugin.setParameter", slot(0, R"(,"paramIndex":4,"value":0.45)")},
                    {"plugin.getParameter", slot(0, R"(,"paramIndex":4)")}});
  ASSERT_NE(answers[0].find("result"), nullptr) << text_of(answers[0]);
  ASSERT_EQ(text_of(at(answers[2], "result")), R"({"success":true})") << text_of(answers[2]);
  EXPECT_NEAR(value_of(answers[3], false), 0.45, 1e-6) << "the read sent after the set, on a chain just loaded";
}

// ZamComp playing on one track; each round sets its row 4, loads ZamEQ2
// after it and sets its row 5, in one write or each awaited. The chain that
// takes the slot over carries the replaced one's sets, so nothing is lost
// and none is named: the values read back, live and after an engine kill
// and a reopen, and no "pluginStateLost" says the replaced instance answered
// after the new one was edited (judged by the song's close at the latest).
TEST_F(Zam, SetsAroundALoadAfterTheSlotAreNotNamedLost) {
  song(1);
  load(0, "ZamComp");
  ASSERT_TRUE(
      eventually([&] { return text_of(c().ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  c().ok("transport.play");
  ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  const auto child = child_up(engine(), {});
  ASSERT_TRUE(child);
  c().events.clear();
  double v4 = 0, v5 = 0;
  for (int round = 0; round < 20; ++round) {
    const bool one_write = round % 2 == 0;
    SCOPED_TRACE(fmt::format("round {}, {}", round, one_write ? "one write" : "each awaited"));
    v4 = 0.2 + 0.02 * round;
    v5 = 0.8 - 0.02 * round;
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"plugin.setParameter", slot(0, fmt::format(R"(,"paramIndex":4,"value":{})", v4))},
        {"plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"ZamEQ2","index":1}})", ids[0])},
        {"plugin.setParameter", slot(0, fmt::format(R"(,"paramIndex":5,"value":{})", v5))}};
    std::vector<Value> answers;
    if (one_write) answers = c().pipeline(calls);
    else
      for (const auto& [method, params] : calls) answers.push_back(c().call_text(method, params));
    for (const auto& a : answers) ASSERT_NE(a.find("result"), nullptr) << text_of(a);
    EXPECT_NEAR(value(0, 4), v4, 1e-6);
    EXPECT_NEAR(value(0, 5), v5, 1e-6);
  }
  // The replaced chains leave the host; a save stores the slot.
  ASSERT_TRUE(eventually([&] { return chain_regions(*child).size() == 1; }, 30s)) << chain_regions(*child).size();
  ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  // The close judges every replaced instance still owed.
  ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
  c().ok("system.ping");
  const std::string reason = "the replaced instance answered after the new one was edited; the new edits are kept";
  int named = 0;
  for (const auto& n : lost_notices(c().events)) {
    if (at(n, "reason") == Value(reason)) ++named;
    else ADD_FAILURE() << "named lost: " << text_of(n);
  }
  EXPECT_EQ(named, 0) << "of 20 rounds named a loss that did not happen";
  reborn();
  ASSERT_EQ(at(c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string())), "success"), Value(true));
  EXPECT_NEAR(value(0, 4), v4, 1e-6) << "after an engine kill and a reopen";
  EXPECT_NEAR(value(0, 5), v5, 1e-6) << "after an engine kill and a reopen";
}

// Kill rounds whose clients pipeline: writes of two or three requests drawn
// from sets on ZamComp's row 7, toggles and renames of the other track,
// undos, redos, saves and the slot's removal with its undo, some of them
// from a second connection at once, and a kill of the plug-in host. Each
// round ends with a set and the next request in one write; the value that
// set answered is then saved, and the song opened after an engine kill
// reads it, unless a "pluginStateLost" notice named the slot.
// A longer soak: QOR_TEST_KILL_ROUNDS rounds from seed QOR_TEST_KILL_SEED.
TEST_F(Zam, KillRoundsOfPipelinedWritesKeepEveryAnsweredSetOrNameItsLoss) {
  const auto from_env = [](const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 10) : fallback;
  };
  const std::uint64_t kSeed = from_env("QOR_TEST_KILL_SEED", 115);
  const auto rounds = static_cast<int>(from_env("QOR_TEST_KILL_ROUNDS", 5));
  // The soak also draws loads on the other track and writes of two sets, an
  // undo and a save.
  const bool soak = std::getenv("QOR_TEST_KILL_ROUNDS") != nullptr;
  std::mt19937_64 rng(kSeed);
  const auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Client other(port());
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {} (seed {})", round, kSeed));
    comp_song(fmt::format("pipelined-round-{}", round), false);
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    bool killed = false, enabled = true;
    std::string steps;
    // The round's own steps on the undo and the redo stack ('t' a toggle,
    // 'n' a rename, 'r' the removal), so that undos and redos stay among
    // them (the loads stay) and no redo removes the slot.
    std::string undo, redo;
    int names = 0;
    const auto a_set = [&] {
      return std::pair<std::string, std::string>{"plugin.setParameter",
                                                 slot(0, fmt::format(R"(,"paramIndex":7,"value":{})",
                                                                     draw(5, 95) / 100.0))};
    };
    const auto rename = [&](std::size_t t) {
      return std::pair<std::string, std::string>{"track.setName",
                                                 fmt::format(R"({{"trackId":"{}","name":"N{}"}})", ids[t], ++names)};
    };
    const auto a_request = [&]() -> std::vector<std::pair<std::string, std::string>> {
      switch (draw(0, soak ? 8 : 6)) {
        case 0: return {{"plugin.setEnabled", slot(1, fmt::format(R"(,"enabled":{})", !enabled))}};
        case 1: return {rename(1)};
        case 2:
          if (!undo.empty()) return {{"intent.undo", "{}"}};
          return {rename(0)};
        case 3:
          if (!redo.empty() && redo.back() != 'r') return {{"intent.redo", "{}"}};
          return {a_set()};
        case 4: return {{"project.save", "{}"}};
        case 5: return {{"plugin.remove", slot(0)}, {"intent.undo", "{}"}};
        case 7:
          if (!undo.empty()) return {a_set(), {"intent.undo", "{}"}, {"project.save", "{}"}};
          [[fallthrough]];
        case 8: return {{"plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"ZamEQ2","index":1}})", ids[1])}};
        default: return {a_set()};
      }
    };
    // What an answered request did to the stacks.
    const auto took = [&](const std::string& method) {
      if (method == "intent.undo" || method == "intent.redo") {
        auto& from = method == "intent.undo" ? undo : redo;
        auto& to = method == "intent.undo" ? redo : undo;
        if (from.empty()) return;
        if (from.back() == 't') enabled = !enabled;
        to.push_back(from.back());
        from.pop_back();
        return;
      }
      const char kind = method == "plugin.setEnabled" ? 't'
                        : method == "track.setName"   ? 'n'
                        : method == "plugin.remove"   ? 'r'
                        : method == "plugin.load"     ? 'l'
                                                      : 0;
      if (kind == 0) return;
      if (kind == 't') enabled = !enabled;
      undo.push_back(kind);
      redo.clear();
    };
    // The requests of one write: a set first, then the others; when they
    // touch no stack, some of them sent at once by the second connection.
    const auto write = [&](std::vector<std::pair<std::string, std::string>> next) {
      std::vector<std::pair<std::string, std::string>> mine{a_set()};
      std::vector<std::pair<std::string, std::string>> theirs;
      const bool stacks = std::any_of(next.begin(), next.end(), [](const auto& r) {
        return r.first == "intent.undo" || r.first == "intent.redo" || r.first == "plugin.remove" ||
               r.first == "plugin.load";
      });
      for (auto& r : next) (!stacks && draw(0, 2) == 0 ? theirs : mine).push_back(std::move(r));
      auto [lines, my_ids] = c().lines_of(mine);
      auto [their_lines, their_ids] = other.lines_of(theirs);
      c().send_text(lines);
      if (!theirs.empty()) other.send_text(their_lines);
      std::vector<Value> answers;
      for (const auto id : my_ids) answers.push_back(c().answer(id));
      for (const auto id : their_ids) answers.push_back(other.answer(id));
      for (auto& r : theirs) mine.push_back(std::move(r));
      for (std::size_t i = 0; i < mine.size(); ++i) {
        const bool ok = answers[i].find("result") != nullptr;
        steps += fmt::format(" {}{}{}", i >= my_ids.size() ? "(other) " : "",
                             mine[i].first.substr(mine[i].first.find('.') + 1), ok ? "" : " refused");
        if (ok) took(mine[i].first);
      }
      steps += ";";
      const auto params = qor_json::parse(mine[0].second).value_or(Value());
      return std::pair{at(at(answers[0], "result"), "success") == Value(true),
                       at(params, "value").get_double().value_or(-1)};
    };
    for (int step = 0; step < 10; ++step) {
      if (!killed && draw(0, 9) == 0)
        if (const auto child = child_up(engine(), {})) {
          killed = engine().signal_child(*child, SIGKILL);
          steps += " host kill;";
        }
      (void)write(a_request());
      std::this_thread::sleep_for(std::chrono::milliseconds(draw(0, 100)));
    }
    // The round's last write: a set and a request that must keep it.
    // Then, once answered: the song opened again, or the removal undone.
    // Each round ends with another.
    std::vector<std::pair<std::string, std::string>> last;
    std::optional<std::pair<std::string, std::string>> then;
    switch (round % 5) {
      case 0: last = {{"project.save", "{}"}}; break;
      case 1: last = {{"plugin.setEnabled", slot(1, fmt::format(R"(,"enabled":{})", !enabled))}}; break;
      case 2: last = {rename(0)}; break;
      case 3:
        last = {{"project.close", "{}"}};
        then = {"project.open", fmt::format(R"({{"path":"{}"}})", pkg.string())};
        break;
      default: last = {{"plugin.remove", slot(0)}}; then = {"intent.undo", "{}"};
    }
    c().events.clear();
    const auto [answered, v] = write(last);
    if (then) steps += " then " + then->first;
    SCOPED_TRACE(steps);
    if (soak) fmt::print(stderr, "round {}:{}\n", round, steps);
    if (then) {
      const Value r = c().call_text(then->first, then->second);
      ASSERT_NE(r.find("result"), nullptr) << then->first << ": " << text_of(r);
    }
    // Refused while the host comes back, as a retry is asked for.
    Value saved;
    ASSERT_TRUE(eventually(
        [&] {
          saved = c().call_text("project.save", "{}");
          return at(at(saved, "result"), "success") == Value(true);
        },
        std::chrono::seconds(30)))
        << text_of(saved);
    double played = -1;
    ASSERT_TRUE(eventually([&] { return (played = value(0, 7)) >= 0; }));
    const bool named = !lost_notices(c().events).empty();
    if (answered && !named) {
      EXPECT_NEAR(played, v, 1e-6) << "the last set answered, live after the save";
    }
    reborn();
    ASSERT_EQ(at(c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string())), "success"), Value(true));
    EXPECT_NEAR(value(0, 7), played, 1e-6) << "what played at the last save";
    if (answered && !named) {
      EXPECT_NEAR(value(0, 7), v, 1e-6) << "the last set answered, after an engine kill";
    }
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
    other = Client(port());
  }
}

}  // namespace zam_plugins_test
