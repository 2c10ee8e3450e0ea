// The plugin scan over the wire: "plugin.scan" with its progress and end,
// "plugin.cancelScan", the blacklist and unsupported lists, the scan record
// across restarts, and the refusals. Each engine runs with HOME in a folder
// of its own and its walk over plugin folders the test fills. The first
// engines' plugin host is a program that exits at once, so every probe ends
// on the engine's side: the record keeps what it held and no bundle is
// struck for it. The last ones run the real scan child over copies of our
// VST3 test bundles, fault bundles among them, and load what they found.
#include <gtest/gtest.h>
#include <poll.h>

#include <fmt/ranges.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <span>
#include <thread>

#include "control_fixture.hpp"
#include "file_device.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_engine_core/persistence/fx_state.hpp"
#include "qor_engine_core/plugins/scan_record/choices.hpp"
#include "qor_engine_core/plugins/scan_record/mark.hpp"
#include "qor_engine_core/plugins/scan_record/record.hpp"
#include "qor_legacy_state/state.hpp"
#ifdef QOR_EDITOR_TESTS
#include "library.hpp"
#endif

namespace plugin_scan_test {

using namespace control_fixture;
namespace sr = qor_engine_core::scan_record;
using sr::record::Family;

constexpr const char* kClassId = "000102030405060708090a0b0c0d0e0f";

/// One machine: a home with its scan record folder, plugin folders, and an
/// engine that can be started and stopped over them.
class ScanMachine : public OwnMachine {
 public:
  ScanMachine() {
    for (auto d : {"home", "crash", "logs", "t", "plugins/VST3", "plugins/Components"})
      fs::create_directories(dir.path / d);
    fs::create_directories(record_dir());
  }
  ~ScanMachine() { stop(); }
  fs::path record_dir() const { return dir.path / "home/Library/Application Support/qor-core"; }
  fs::path vst3(std::string_view name) const { return dir.path / "plugins/VST3" / name; }
  void bundle(std::string_view name) {
    fs::create_directories(vst3(name) / "Contents");
    std::ofstream(vst3(name) / "Contents" / "moduleinfo.json") << "{}";
  }
  void write(Family f, const sr::record::Entries& entries) {
    std::ofstream(record_dir() / sr::record::file_name(f), std::ios::binary)
        << *sr::record::encode_family(f, entries, 1);
  }
  sr::record::Entries read(Family f) const {
    auto d = sr::record::decode_family(f, slurp(record_dir() / sr::record::file_name(f)), 1);
    EXPECT_TRUE(std::holds_alternative<sr::record::Decoded>(d));
    return std::holds_alternative<sr::record::Decoded>(d) ? std::get<sr::record::Decoded>(d).entries
                                                          : sr::record::Entries{};
  }
  bool start(bool host = true) {
    Options o;
    o.env = {{"QOR_LAB_SCAN_ROOT", (dir.path / "plugins").string()}};
    return start_engine({"--use-dummy-device"},
                        host ? std::vector<std::string>{"--plugin-host", "/usr/bin/true"} : std::vector<std::string>{},
                        std::move(o)) != 0;
  }
};

sr::Description echo(const std::string& path) {
  sr::Description d;
  d.name = d.descriptiveName = "Echo";
  d.pluginFormatName = "VST3";
  d.category = "Fx";
  d.manufacturer = "Acme";
  d.version = "1.0";
  d.fileOrIdentifier = path;
  d.classId = kClassId;
  d.uniqueId = -1857421112;
  d.deprecatedUid = -456626168;
  return d;
}

sr::record::Entry entry(const std::string& path, std::optional<sr::Verdict> v) {
  sr::record::Entry e;
  e.path = path;
  e.result = std::move(v);
  if (e.result) e.scannedAt = 1;
  e.digest = std::string(64, 'a');
  e.stamp = sr::Stamp{1, 1, 1, 1};
  return e;
}

sr::Verdict ok(std::vector<sr::Description> d) {
  return sr::Verdict{qor_bridge::codec::VerdictOk<sr::Description>{std::move(d)}};
}

sr::record::Entries entries_of(std::initializer_list<sr::record::Entry> list) {
  sr::record::Entries out;
  for (const auto& e : list) out.emplace(e.path, e);
  return out;
}

// The record owner publishes what it read shortly after the engine serves:
// the blacklist is asked until it reads as expected (or 10 s have passed).
std::string blacklist_once_published(Client& c, const std::string& expected) {
  std::string got;
  for (int i = 0; i < 200; ++i) {
    got = text_of(c.ok("plugin.getBlacklist"));
    if (got == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

std::string code_of(const Value& env) {
  const Value* e = env.find("error");
  if (e == nullptr) return "<no error>";
  if (const Value* d = e->find("data"))
    if (const Value* c = d->find("errorCode")) return std::string(c->get_string().value_or(""));
  return std::to_string(e->find("code")->get_i64().value_or(0));
}

TEST(PluginScan, WithoutAPluginHost) {
  ScanMachine m;
  ASSERT_TRUE(m.start(false));
  Client c(m.port());
  const Value scan = c.call("plugin.scan");
  EXPECT_EQ(code_of(scan), "NOT_AVAILABLE");
  EXPECT_EQ(at(at(scan, "error"), "message").get_string(),
            "Plugin scanning is not available: this engine hosts no plugins");
  EXPECT_EQ(text_of(c.ok("plugin.cancelScan")), R"({"cancelled":false})");
  EXPECT_EQ(text_of(c.ok("plugin.getBlacklist")), "[]");
  EXPECT_EQ(text_of(c.ok("plugin.getUnsupported")), "[]");
  // The parameters are read before anything else.
  for (const char* params : {R"({"rescan":"yes"})", R"({"clearBlacklist":null})"}) {
    const Value bad = c.call_text("plugin.scan", params);
    EXPECT_EQ(at(at(bad, "error"), "code").get_i64(), -32602) << text_of(bad);
  }
}

TEST(PluginScan, ScanWithProgressListsAndPrunes) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_SCAN_ROOT");
  ScanMachine m;
  for (auto n : {"Echo.vst3", "Bad.vst3", "Arm.vst3", "New.vst3"}) m.bundle(n);
  const std::string echo_path = m.vst3("Echo.vst3").string(), bad = m.vst3("Bad.vst3").string(),
                    arm = m.vst3("Arm.vst3").string(), gone = m.vst3("Gone.vst3").string();
  auto struck = entry(bad, sr::Verdict{qor_bridge::codec::VerdictCrashed{11, std::nullopt}});
  struck.strikes = 1;
  auto no_build =
      entry(arm, sr::Verdict{qor_bridge::codec::VerdictFailed{qor_bridge::codec::ScanFailure::from_word("arch"), ""}});
  m.write(Family::Vst3, entries_of({entry(echo_path, ok({echo(echo_path)})), struck, no_build, entry(gone, ok({}))}));
  ASSERT_TRUE(m.start());
  Client c(m.port());
  // The record read at start is served before any scan.
  const std::string struck_list = "[" + qor_json::compact(Value(bad)) + "]";
  EXPECT_EQ(blacklist_once_published(c, struck_list), struck_list);

  const std::uint64_t id = c.post("plugin.scan");
  auto walking = c.event("pluginScanProgress");
  ASSERT_TRUE(walking);
  EXPECT_EQ(at(*walking, "phase").get_string(), "walking");
  auto probing = c.event("pluginScanProgress");
  ASSERT_TRUE(probing);
  EXPECT_EQ(at(*probing, "phase").get_string(), "probing");
  EXPECT_EQ(at(*probing, "total").get_u64(), 4u);
  EXPECT_TRUE(at(*probing, "path").is_string());
  std::optional<Value> done;
  while ((done = c.event("pluginScanProgress")) && at(*done, "phase").get_string() == "probing") {}
  ASSERT_TRUE(done);
  EXPECT_EQ(at(*done, "phase").get_string(), "done");
  EXPECT_EQ(at(*done, "total").get_u64(), 4u);
  EXPECT_EQ(at(*done, "done").get_u64(), 4u);
  EXPECT_EQ(at(*done, "probed").get_u64(), 3u);  // the struck bundle is skipped
  EXPECT_EQ(at(*done, "pruned").get_u64(), 1u);
  EXPECT_TRUE(at(*done, "elapsedMs").get_u64());

  const Value answer = c.answer(id);
  const Value list = at(answer, "result");
  ASSERT_TRUE(list.is_array()) << text_of(answer);
  ASSERT_EQ(list.get_array()->size(), 1u);
  const Value& plugin = item(list, 0);
  EXPECT_EQ(at(plugin, "name").get_string(), "Echo");
  EXPECT_EQ(at(plugin, "classId").get_string(), kClassId);
  EXPECT_EQ(at(plugin, "type").get_string(), "vst3");
  EXPECT_EQ(at(plugin, "isSynth").get_bool(), false);
  EXPECT_TRUE(at(plugin, "pluginId").get_string()->starts_with("VST3-Echo-"));

  const Value unsupported = c.ok("plugin.getUnsupported");
  ASSERT_EQ(unsupported.get_array()->size(), 1u);
  EXPECT_EQ(at(item(unsupported, 0), "name").get_string(), "Arm");
  EXPECT_EQ(at(item(unsupported, 0), "reason").get_string(),
            "The plugin has no build for this Mac's processor; install a native build");

  // An end on the engine's side records nothing: no strike, no new entry, no mark left.
  auto after = m.read(Family::Vst3);
  EXPECT_FALSE(after.contains(gone));
  EXPECT_FALSE(after.contains(m.vst3("New.vst3").string()));
  EXPECT_EQ(after.at(echo_path).strikes, 0u);
  EXPECT_EQ(after.at(echo_path).unsettled, 0u);
  EXPECT_FALSE(fs::exists(m.record_dir() / "plugin-scan.pending.json"));
  EXPECT_TRUE(fs::exists(m.record_dir() / "plugin-scan-au.json"));  // every root was walked whole

  // A finished scan with entries: a plain request is answered at once.
  EXPECT_EQ(text_of(c.ok("plugin.scan")), text_of(list));
}

TEST(PluginScan, RecordSurvivesRestartsAndCountsUnsettledProbes) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_SCAN_ROOT");
  ScanMachine m;
  m.bundle("Echo.vst3");
  const std::string path = m.vst3("Echo.vst3").string();
  m.write(Family::Vst3, entries_of({entry(path, ok({echo(path)}))}));
  auto leave_mark = [&] {
    auto scan = qor_bridge::codec::Scan::make(qor_bridge::codec::ScanFormat::Vst3, path);
    std::ofstream(m.record_dir() / "plugin-scan.pending.json", std::ios::binary)
        << sr::mark::Mark::make(*scan, sr::mark::mint_id(), 1).encode();
  };
  leave_mark();
  ASSERT_TRUE(m.start());
  {
    Client c(m.port());
    EXPECT_EQ(text_of(c.ok("plugin.getBlacklist")), "[]");
  }
  m.stop();
  EXPECT_EQ(m.read(Family::Vst3).at(path).unsettled, 1u);
  EXPECT_FALSE(fs::exists(m.record_dir() / "plugin-scan.pending.json"));
  leave_mark();
  ASSERT_TRUE(m.start());
  Client c(m.port());
  const std::string listed = "[" + qor_json::compact(Value(path)) + "]";
  EXPECT_EQ(blacklist_once_published(c, listed), listed);
  // Two unsettled probes: the walk skips the bundle.
  const Value list = c.ok("plugin.scan");
  EXPECT_EQ(list.get_array()->size(), 1u);
  auto done = c.event("pluginScanProgress");
  while (done && at(*done, "phase").get_string() != "done") done = c.event("pluginScanProgress");
  ASSERT_TRUE(done);
  EXPECT_EQ(at(*done, "probed").get_u64(), 0u);
  // "clearBlacklist" clears the count and probes the bundle again.
  const Value cleared = c.ok("plugin.scan", R"({"clearBlacklist":true})");
  EXPECT_EQ(text_of(c.ok("plugin.getBlacklist")), "[]");
  EXPECT_EQ(m.read(Family::Vst3).at(path).unsettled, 0u);
  (void)cleared;
}

// A lab root without its "Components" folder is walked as a machine
// without a user folder is: the missing root counts as walked. A root that
// is there but resolves outside the lab root still fails the scan.
TEST(PluginScan, AMissingLabRootIsSkippedAndOneThatResolvesOutsideFailsTheScan) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_SCAN_ROOT");
  const struct {
    const char* what;
    bool outside;
    const char* phase;
  } rows[] = {{"no Components folder", false, "done"}, {"Components links outside", true, "failed"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ScanMachine m;
    m.bundle("Echo.vst3");
    const fs::path components = m.dir.path / "plugins/Components";
    fs::remove(components);
    if (row.outside) fs::create_directory_symlink(m.dir.path / "t", components);
    ASSERT_TRUE(m.start());
    Client c(m.port());
    const Value end = scan_plugins(c);
    EXPECT_EQ(at(end, "phase").get_string(), row.phase) << text_of(end);
    if (row.outside)
      EXPECT_EQ(at(end, "reason").get_string(),
                fmt::format("the walk root {} is outside {} (D-265)", components.string(),
                            fs::canonical(m.dir.path / "plugins").string()));
    else EXPECT_EQ(at(end, "total").get_u64(), 1u) << text_of(end);
  }
}

TEST(PluginScan, CancelEndsTheJobBeforeItsNextProbe) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_SCAN_ROOT");
  ScanMachine m;
  for (int i = 0; i < 40; ++i) m.bundle(fmt::format("B{:02}.vst3", i));
  ASSERT_TRUE(m.start());
  Client c(m.port());
  const auto answers = c.pipeline({{"plugin.scan", "{}"}, {"plugin.cancelScan", "{}"}});
  EXPECT_EQ(text_of(at(answers[1], "result")), R"({"cancelled":true})");
  EXPECT_EQ(text_of(at(answers[0], "result")), "[]");
  std::optional<Value> end;
  while ((end = c.event("pluginScanProgress")) &&
         (at(*end, "phase").get_string() == "walking" || at(*end, "phase").get_string() == "probing")) {}
  ASSERT_TRUE(end);
  EXPECT_EQ(at(*end, "phase").get_string(), "cancelled");
  EXPECT_EQ(at(*end, "total").get_u64(), 40u);
  EXPECT_LT(at(*end, "probed").get_u64(), 40u);
  EXPECT_EQ(text_of(c.ok("plugin.cancelScan")), R"({"cancelled":false})");
}

TEST(PluginScan, ACancelAnswersTheQueuedFreshScanToo) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_SCAN_ROOT");
  ScanMachine m;
  for (int i = 0; i < 40; ++i) m.bundle(fmt::format("B{:02}.vst3", i));
  ASSERT_TRUE(m.start());
  Client c(m.port());
  const auto answers =
      c.pipeline({{"plugin.scan", "{}"}, {"plugin.scan", R"({"rescan":true})"}, {"plugin.cancelScan", "{}"}});
  EXPECT_EQ(text_of(at(answers[2], "result")), R"({"cancelled":true})");
  EXPECT_EQ(text_of(at(answers[0], "result")), "[]");
  EXPECT_EQ(text_of(at(answers[1], "result")), "[]");
  // One job ran: its end is the only end, and no second job starts.
  std::vector<std::string> ends;
  while (auto e = c.event("pluginScanProgress", std::chrono::milliseconds(1500)))
    if (at(*e, "phase").get_string() != "walking" && at(*e, "phase").get_string() != "probing")
      ends.emplace_back(at(*e, "phase").get_string().value_or("?"));
  EXPECT_EQ(ends, std::vector<std::string>{"cancelled"});
}

TEST(PluginScan, RefusedOverANewerRecord) {
  ScanMachine m;
  m.bundle("Echo.vst3");
  const std::string newer = "{\n  \"entries\": [],\n  \"formatVersion\": 1,\n  \"schema\": \"qor-plugin-scan/2\"\n}\n";
  std::ofstream(m.record_dir() / "plugin-scan.json", std::ios::binary) << newer;
  ASSERT_TRUE(m.start());
  Client c(m.port());
  const Value scan = c.call("plugin.scan");
  EXPECT_EQ(code_of(scan), "PLUGIN_SCAN_REFUSED");
  const std::string why =
      "the plugin scan record was written by a newer qor-core (found qor-plugin-scan/2, supported qor-plugin-scan/1)";
  EXPECT_EQ(at(at(scan, "error"), "message").get_string(), "The plugin scan was refused: " + why);
  EXPECT_EQ(text_of(at(at(at(scan, "error"), "data"), "details")),
            text_of(Value(qor_json::Object{{"retryable", Value(false)}, {"why", Value(why)}})));
  // The newer file is never written over.
  EXPECT_EQ(slurp(m.record_dir() / "plugin-scan.json"), newer);
  EXPECT_EQ(text_of(c.ok("plugin.getBlacklist")), "[]");
}

}  // namespace plugin_scan_test

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

namespace plugin_scan_test {

constexpr const char* kGainId = "514f524741494e000000000000000001";
constexpr const char* kSineId = "514f5253494e45000000000000000001";

std::string reason_of(const Value& env) {
  return std::string(at(at(at(at(env, "error"), "data"), "details"), "reason").get_string().value_or("<none>"));
}

class ChildScans : public ::testing::Test, public HostedCore {
 protected:
  ChildScans() : HostedCore(true) {}
  void SetUp() override { fs::create_directories(record_dir()); }
  void TearDown() override { stop(); }
  fs::path record_dir() const { return dir.path / "home/Library/Application Support/qor-core"; }
  fs::path vst3(std::string_view name) const { return dir.path / "plugins/VST3" / (std::string(name) + ".vst3"); }
  void bundle(std::string_view name) {
    fs::copy(fs::path(QOR_VST3_BUNDLES) / (std::string(name) + ".vst3"), vst3(name), fs::copy_options::recursive);
  }
  sr::record::Entries read() const {
    auto d = sr::record::decode_family(Family::Vst3, slurp(record_dir() / sr::record::file_name(Family::Vst3)), 1);
    return std::holds_alternative<sr::record::Decoded>(d) ? std::get<sr::record::Decoded>(d).entries
                                                          : sr::record::Entries{};
  }
  /// `device`: the output device's arguments (the dummy device when empty).
  void start(std::string program = QOR_HOST_CHILD_BIN, std::vector<std::pair<std::string, std::string>> env = {},
             std::vector<std::string> device = {}, std::vector<std::string> more = {}) {
    ASSERT_NE(HostedCore::start(std::move(program), std::move(env), std::move(device), std::move(more)), 0);
    client_.emplace(port());
  }
  void stop() {
    client_.reset();
    HostedCore::stop();
  }
  Client& c() { return *client_; }
  /// Runs one scan; its end event.
  Value scan(std::string_view params = "{}") { return scan_plugins(c(), params, &last_answer); }
  /// Starts the real child with `env` over the bundle `name` alone, waits
  /// for it to come up and scans.
  void start_scanned(std::string_view name, std::vector<std::pair<std::string, std::string>> env) {
    bundle(name);
    ASSERT_NO_FATAL_FAILURE(start(QOR_HOST_CHILD_BIN, std::move(env)));
    ASSERT_TRUE(child_up(engine(), {}));
    (void)scan();
  }
  /// A new project at `pkg` named `name`, with a scene "A"; the scene's id.
  std::string new_song(const fs::path& pkg, std::string_view name) {
    c().ok("project.new", fmt::format(R"({{"path":"{}","name":"{}"}})", pkg.string(), name));
    return std::string(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  }
  /// A new track "T" of `scene`; its id.
  std::string new_track(const std::string& scene) {
    return std::string(
        c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or(""));
  }

  Value last_answer;

 private:
  std::optional<Client> client_;
};

// Plugin code run by a scan may print: its lines never reach the engine's
// standard output, where they would read as the engine's own.
TEST_F(ChildScans, APluginsPrintDuringTheScanNeverReachesTheEnginesOutput) {
  bundle("QorPrint");
  start();
  ASSERT_EQ(at(scan(), "phase").get_string(), "done");
  // A line printed during the scan may still be in the pipe: the engine's
  // last line comes after it.
  engine().signal(SIGTERM);
  ASSERT_TRUE(engine().wait_out([](const std::string& s) { return s == "qor-core: stopped"; }));
  const auto out = engine().out_lines();
  EXPECT_EQ(std::count(out.begin(), out.end(), std::string("qor-core: plugin host up (pid 1, host \"native\")")), 0)
      << fmt::format("{}", fmt::join(out, "\n"));
}

TEST_F(ChildScans, EachBundleIsProbedJudgedAndRememberedAndUnchangedOnesAreNotProbedAgain) {
  for (auto n : {"QorGain", "QorSine", "QorNoEntry", "QorFault_create_crash"}) bundle(n);
  start();
  const Value end = scan();
  EXPECT_EQ(at(end, "phase").get_string(), "done") << text_of(end);
  EXPECT_EQ(at(end, "total").get_u64(), 4u);
  EXPECT_EQ(at(end, "probed").get_u64(), 4u);
  const Value list = at(last_answer, "result");
  ASSERT_TRUE(list.is_array()) << text_of(last_answer);
  std::vector<std::string> rows;
  for (const auto& p : *list.get_array()) {
    Value row = p;
    row.get_object()->erase("pluginId");
    rows.push_back(text_of(row));
  }
  EXPECT_EQ(
      rows,
      (std::vector<std::string>{
          R"({"category":"Fx","classId":"514f524741494e000000000000000001","isSynth":false,"manufacturer":"Qor Test Plugins","name":"Qor Gain","numInputs":0,"numOutputs":0,"type":"vst3","version":"1.0.0"})",
          R"({"category":"Instrument|Synth","classId":"514f5253494e45000000000000000001","isSynth":true,"manufacturer":"Qor Test Plugins","name":"Qor Sine","numInputs":0,"numOutputs":0,"type":"vst3","version":"1.0.0"})"}));

  // The verdicts: a crash is a strike that lists the bundle, one without its entry points fails unlisted.
  auto entries = read();
  const auto& crashed = entries.at(vst3("QorFault_create_crash").string());
  EXPECT_EQ(crashed.strikes, 1u);
  ASSERT_TRUE(crashed.result);
  EXPECT_TRUE(std::holds_alternative<qor_bridge::codec::VerdictCrashed>(crashed.result->v));
  const auto& none = entries.at(vst3("QorNoEntry").string());
  EXPECT_EQ(none.strikes, 0u);
  ASSERT_TRUE(none.result);
  ASSERT_TRUE(std::holds_alternative<qor_bridge::codec::VerdictFailed>(none.result->v));
  EXPECT_EQ(std::get<qor_bridge::codec::VerdictFailed>(none.result->v).reason.word(), "instantiate");
  const std::string listed = "[" + qor_json::compact(Value(vst3("QorFault_create_crash").string())) + "]";
  EXPECT_EQ(text_of(c().ok("plugin.getBlacklist")), listed);
  EXPECT_EQ(text_of(c().ok("plugin.getUnsupported")), "[]");
  EXPECT_FALSE(fs::exists(record_dir() / "plugin-scan.pending.json"));

  // Nothing changed, so nothing is probed again; the blacklisted bundle is not struck twice.
  const Value again = scan(R"({"rescan":true})");
  EXPECT_EQ(at(again, "phase").get_string(), "done") << text_of(again);
  EXPECT_EQ(at(again, "probed").get_u64(), 0u) << text_of(again);
  EXPECT_EQ(read().at(vst3("QorFault_create_crash").string()).strikes, 1u);
  EXPECT_EQ(text_of(c().ok("plugin.getBlacklist")), listed);
  // A changed bundle is probed again.
  std::ofstream(vst3("QorGain") / "Contents" / "extra.txt") << "changed";
  const Value changed = scan(R"({"rescan":true})");
  EXPECT_EQ(at(changed, "probed").get_u64(), 1u) << text_of(changed);
}

// The scan children log into a folder of their own below the host log
// folder, so that its "current" link goes on naming the live child's file.
TEST_F(ChildScans, AfterAScanTheHostLogFolderStillNamesTheLiveChildsFileAndTheScanLoggedApart) {
  bundle("QorGain");
  const fs::path logs = dir.path / "home" / "host-logs";
  fs::create_directories(logs);
  start(QOR_HOST_CHILD_BIN, {}, {}, {"--host-log-dir", logs.string()});
  const auto live = child_up(engine(), {});
  ASSERT_TRUE(live);
  const std::string live_file = fmt::format("-{}.log", *live);
  const auto current = [](const fs::path& in) {
    std::error_code ec;
    return fs::read_symlink(in / "current", ec).string();
  };
  ASSERT_TRUE(eventually([&] { return current(logs).ends_with(live_file); })) << current(logs);
  ASSERT_EQ(at(scan(), "phase").get_string(), "done");
  EXPECT_TRUE(current(logs).ends_with(live_file)) << current(logs);
  EXPECT_TRUE(fs::exists(logs / current(logs)));
  // The scan child's session file, in a folder the engine made owner-only.
  struct stat st{};
  ASSERT_EQ(::lstat((logs / "scan").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string scanned = current(logs / "scan");
  EXPECT_TRUE(scanned.starts_with("host-") && scanned.ends_with(".log") && !scanned.ends_with(live_file)) << scanned;
  EXPECT_TRUE(fs::exists(logs / "scan" / scanned)) << scanned;
}

TEST_F(ChildScans, AScannedClassLoadsOntoATrackAndAPanelBusAndEachRefusalSaysWhy) {
  bundle("QorGain");
  bundle("QorSine");
  start();
  const auto pkg = dir.path / "load.qorproject";
  const std::string scene = new_song(pkg, "Load");
  const std::string track = new_track(scene);
  const std::string bus = "00000000-0000-4000-8000-0000000000b1";
  c().ok("panelBus.create", fmt::format(R"({{"sceneId":"{}","panelBusId":"{}"}})", scene, bus));
  const auto load = [&](const std::string& plugin, const std::string& owner = {}) {
    return c().call_text("plugin.load",
                         fmt::format(R"({{"trackId":"{}","pluginId":"{}"}})", owner.empty() ? track : owner, plugin));
  };
  const Value before = load("Qor Gain");
  EXPECT_EQ(code_of(before), "SCAN_NOT_READY");
  EXPECT_EQ(reason_of(before), "no plugin scan has finished on this machine yet (plugin.scan lists the plugins first)");

  (void)scan();
  EXPECT_EQ(text_of(at(c().call_text("plugin.load",
                                     fmt::format(R"({{"trackId":"{}","pluginId":"Qor Sine","index":0}})", track)),
                       "result")),
            "0");
  EXPECT_EQ(text_of(at(load("Qor Gain"), "result")), "1");
  const Value fx = c().call_text("panelBus.loadFx", fmt::format(R"({{"panelBusId":"{}","pluginId":"Qor Gain"}})", bus));
  EXPECT_EQ(text_of(at(fx, "result")), R"({"index":0})");
  auto changed = c().event("panelBusChanged");
  while (changed && at(*changed, "op").get_string() != "loadFx") changed = c().event("panelBusChanged");
  ASSERT_TRUE(changed);
  EXPECT_EQ(text_of(*changed), fmt::format(R"({{"op":"loadFx","panelBus":"{}"}})", bus));
  // The chains hold the classes the scan described, and list them by their scanned names.
  const Value rows = c().ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", track));
  EXPECT_EQ(at(item(rows, 0), "name").get_string(), "Qor Sine");
  EXPECT_EQ(at(item(rows, 1), "name").get_string(), "Qor Gain");
  EXPECT_EQ(at(item(rows, 1), "classId").get_string(), kGainId);
  EXPECT_EQ(at(item(rows, 1), "manufacturer").get_string(), "Qor Test Plugins");

  struct Case {
    Value got;
    std::string code, reason;
  };
  const Case cases[] = {
      {load("Nothing Like It"), "PLUGIN_NOT_FOUND", "the plugin scan does not list it (its pluginId, or its name)"},
      {c().call_text("panelBus.loadFx", fmt::format(R"({{"panelBusId":"{}","pluginId":"Qor Sine"}})", bus)),
       "PLUGIN_LOAD_FAILED", "an instrument cannot load on a panel bus"},
      {load("Qor Gain", "00000000-0000-4000-8000-00000000ffff"), "PLUGIN_LOAD_FAILED", "no track or bus has that id"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(code_of(tc.got), tc.code) << text_of(tc.got);
    EXPECT_EQ(reason_of(tc.got), tc.reason) << text_of(tc.got);
  }
  // A second instrument breaks the track's instrument rule.
  EXPECT_EQ(code_of(load("Qor Sine")), "INSTRUMENT_CONFLICT");
}

TEST_F(ChildScans, AnUnreadableRecordRefusesLoadsUntilARescanRebuildsIt) {
  std::ofstream(record_dir() / "plugin-scan.json", std::ios::binary) << "{ not json";
  start();
  const std::string scene = new_song(dir.path / "x.qorproject", "Load");
  const std::string track = new_track(scene);
  Value got;
  for (int i = 0; i < 200; ++i) {  // the owner publishes what it read shortly after the engine serves
    got = c().call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", track));
    if (code_of(got) == "SCAN_RECORD_INVALID") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(code_of(got), "SCAN_RECORD_INVALID") << text_of(got);
  EXPECT_TRUE(reason_of(got).starts_with("the plugin scan record is unreadable (")) << reason_of(got);
  EXPECT_TRUE(reason_of(got).ends_with("); plugin.scan {rescan: true} rebuilds it")) << reason_of(got);
}

TEST_F(ChildScans, TheInstrumentRuleJudgesEveryChainEditByTheScannedClass) {
  bundle("QorGain");
  bundle("QorSine");
  start();
  const std::string scene = new_song(dir.path / "rule.qorproject", "Rule");
  const std::string track = new_track(scene);
  (void)scan();
  const auto load = [&](std::string_view plugin, int index) {
    return c().call_text("plugin.load",
                         fmt::format(R"({{"trackId":"{}","pluginId":"{}","index":{}}})", track, plugin, index));
  };
  const auto insert = [&](std::string_view class_id, int index) {
    return c().call_text(
        "intent.submit",
        fmt::format(
            R"({{"command":"slot.insert","params":{{"owner":"{}","index":{},"slot":{{"type":"external","enabled":true,"format":"vst3","identifier":"{}","stateRef":null}}}}}})",
            track, index, class_id));
  };
  const auto reason = [](const Value& v) { return text_of(at(at(at(v, "error"), "data"), "details")); };
  EXPECT_EQ(text_of(at(load("Qor Gain", 0), "result")), "0");
  // An instrument behind an effect, by request and by intent.
  const std::string not_first =
      fmt::format(R"({{"index":null,"name":null,"reason":"instrumentNotFirst","trackId":"{}"}})", track);
  EXPECT_EQ(reason(load("Qor Sine", 1)), not_first);
  EXPECT_EQ(reason(insert(kSineId, 1)), not_first);
  // First is allowed; a second instrument anywhere is not, and names the first.
  EXPECT_EQ(text_of(at(load("Qor Sine", 0), "result")), "0");
  const std::string second =
      fmt::format(R"({{"index":0,"name":"Qor Sine","reason":"secondInstrument","trackId":"{}"}})", track);
  EXPECT_EQ(reason(load("Qor Sine", 0)), second);
  EXPECT_EQ(reason(insert(kSineId, 2)), second);
  // Moving the instrument behind the effect breaks the rule too.
  const Value rows = c().ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", track));
  const std::string sine_slot(at(item(rows, 0), "pluginId").get_string().value_or(""));
  const Value moved =
      c().call_text("intent.submit",
                    fmt::format(R"({{"command":"slot.move","params":{{"slotId":"{}","index":1}}}})", sine_slot));
  EXPECT_EQ(code_of(moved), "INSTRUMENT_CONFLICT") << text_of(moved);
  // Effects still go anywhere.
  EXPECT_NE(at(insert(kGainId, 1), "result").find("seq"), nullptr);
  const Value after = c().ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", track));
  EXPECT_EQ(after.get_array()->size(), 5u);  // sine, gain, gain, volume, meter
}

/// The child's mappings of one bundle's code, from /proc.
bool maps_bundle(pid_t pid, std::string_view bundle) {
  std::ifstream in(fmt::format("/proc/{}/maps", pid));
  for (std::string l; std::getline(in, l);)
    if (l.find(bundle) != std::string::npos) return true;
  return false;
}

/// A song whose first track holds the gain plugin and whose second,
/// dormant track holds it twice, the second copy disabled.
struct HostedSong {
  std::string scene, live, dormant;
};

HostedSong hosted_song(Client& c, const fs::path& pkg) {
  HostedSong h;
  c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Hosted"}})", pkg.string()));
  h.scene = c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or("");
  for (auto* id : {&h.live, &h.dormant})
    *id = c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", h.scene)).get_string().value_or("");
  const auto load = [&](const std::string& track) {
    return c.ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", track));
  };
  (void)load(h.live);
  (void)load(h.dormant);
  (void)load(h.dormant);
  c.ok("plugin.setEnabled", fmt::format(R"({{"trackId":"{}","pluginIndex":1,"enabled":false}})", h.dormant));
  c.ok("intent.submit",
       fmt::format(R"({{"command":"track.setDormant","params":{{"trackId":"{}","dormant":true}}}})", h.dormant));
  return h;
}

std::string materialize(Client& c, const std::string& track) {
  return text_of(at(c.call_text("track.materializeChain", fmt::format(R"({{"trackId":"{}"}})", track)), "result"));
}

/// The bridge's records of the run, read after the engine stopped.
std::string bridge_log(const fs::path& dir) {
  std::string log;
  for (const auto& f : fs::directory_iterator(dir))
    if (f.path().extension() == ".log") log += slurp(f.path());
  return log;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(ChildScans, LoadedPluginsAreHostedInTheChildAndADormantTrackMaterialises) {
  bundle("QorGain");
  start();
  const auto pid = child_up(engine(), {});
  ASSERT_TRUE(pid);
  (void)scan();
  const HostedSong song = hosted_song(c(), dir.path / "hosted.qorproject");

  // The dormant track's disabled copy is cold: materialising hosts the whole chain.
  EXPECT_EQ(materialize(c(), song.dormant),
            R"({"deferredUntilStop":false,"materializing":true,"plugins":1,"success":true})");
  const auto done = c().event("trackChainMaterialized");
  ASSERT_TRUE(done);
  EXPECT_EQ(text_of(*done), fmt::format(R"({{"plugins":2,"reason":"materialize","trackId":"{}"}})", song.dormant));
  // A track that is not dormant is hosted already; an unknown one is the general answer's.
  EXPECT_EQ(materialize(c(), song.live),
            R"({"deferredUntilStop":false,"materializing":false,"plugins":0,"success":true})");
  const Value unknown =
      c().call_text("track.materializeChain", R"({"trackId":"00000000-0000-4000-8000-00000000ffff"})");
  EXPECT_EQ(at(at(unknown, "error"), "message").get_string(), "Track not found: 00000000-0000-4000-8000-00000000ffff");
  // The child runs the plugin's code.
  EXPECT_TRUE(maps_bundle(*pid, "QorGain.vst3"));
  stop();
  // The live track's chain is key 1; the dormant track's first plugin made
  // chain 2, which its second plugin replaced with chain 3: once that was
  // ready, chain 2 was unloaded, so only 1 and 3 went down with the stop.
  const std::string log = bridge_log(dir.path / "logs");
  for (const auto* down :
       {R"("msg":"bridge.chainDown","fields":{"chain":1,)", R"("msg":"bridge.chainDown","fields":{"chain":3,)"})
    EXPECT_NE(log.find(down), std::string::npos) << down << "\n" << log;
  EXPECT_EQ(count_of(log, R"("msg":"bridge.chainDown")"), 2u) << log;
}

TEST_F(ChildScans, AChildThatDiesHasItsChainsLoadedAgainAfterItsRespawn) {
  bundle("QorGain");
  start(QOR_HOST_CHILD_BIN, {{"QOR_LAB_HOST_RESTART_MS", "50"}});
  std::set<pid_t> seen;
  const auto first = child_up(engine(), seen);
  ASSERT_TRUE(first);
  seen.insert(*first);
  (void)scan();
  const HostedSong song = hosted_song(c(), dir.path / "respawn.qorproject");
  EXPECT_EQ(materialize(c(), song.dormant),
            R"({"deferredUntilStop":false,"materializing":true,"plugins":1,"success":true})");
  ASSERT_TRUE(c().event("trackChainMaterialized"));

  ASSERT_TRUE(engine().signal_child(*first, SIGKILL));
  const auto second = child_up(engine(), seen);
  ASSERT_TRUE(second);
  // The chains went down with the child; once the new one hosts them again
  // the materialised track is reported whole again.
  EXPECT_EQ(materialize(c(), song.dormant),
            R"({"deferredUntilStop":false,"materializing":true,"plugins":1,"success":true})");
  const auto again = c().event("trackChainMaterialized");
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(*again), fmt::format(R"({{"plugins":2,"reason":"materialize","trackId":"{}"}})", song.dormant));
  EXPECT_TRUE(maps_bundle(*second, "QorGain.vst3"));
}

/// The gain plugin's state as the front-end's raw state: its component chunk
/// with the gain (2 × `gain`), latency (64 × `latency` frames) and link
/// values, and its controller chunk.
std::string gain_state(double gain, double latency) {
  std::string component = "QGC1", controller = "QGE1";
  for (const double v : {gain, latency, 0.5}) component.append(reinterpret_cast<const char*>(&v), sizeof v);
  const double zoom = 1.0;
  controller.append(reinterpret_cast<const char*>(&zoom), sizeof zoom);
  const auto bytes = [](const std::string& t) { return std::as_bytes(std::span<const char>(t.data(), t.size())); };
  const auto c = qor_bridge::qorp::encode(qor_bridge::qorp::Vst3Chunks{bytes(component), bytes(controller)}).value();
  return qor_engine_core::fx_state::to_base64(std::string(reinterpret_cast<const char*>(c.data()), c.size()));
}

TEST_F(ChildScans, AStoredStateIsReadFromThePackageForTheLoadAndAgainAfterTheChildDies) {
  bundle("QorGain");
  const fs::path pkg = dir.path / "stored.qorproject";
  std::string track;
  const auto gain = [&] {
    return text_of(
        c().ok("plugin.getParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":2}})", track)));
  };
  {
    start();
    ASSERT_TRUE(child_up(engine(), {}));
    (void)scan();
    const std::string scene = new_song(pkg, "Stored");
    track = c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or("");
    c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", track));
    EXPECT_EQ(text_of(c().ok("plugin.setRawState", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"state":"{}"}})",
                                                               track, gain_state(0.125, 0.25)))),
              R"({"success":true})");
    c().ok("project.save");
    stop();
  }
  // A new engine holds none of the package's states in memory: the load
  // reads the stored one from the package.
  start(QOR_HOST_CHILD_BIN, {{"QOR_LAB_HOST_RESTART_MS", "50"}});
  std::set<pid_t> seen;
  const auto first = child_up(engine(), seen);
  ASSERT_TRUE(first);
  seen.insert(*first);
  c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_EQ(gain(), R"({"currentValue":0.125,"name":"Gain","rangeMax":1.0,"rangeMin":0.0})");

  // The child dies: the new one hosts the chain again, with the same state.
  ASSERT_TRUE(engine().signal_child(*first, SIGKILL));
  const auto second = child_up(engine(), seen);
  ASSERT_TRUE(second);
  EXPECT_EQ(gain(), R"({"currentValue":0.125,"name":"Gain","rangeMax":1.0,"rangeMin":0.0})");
  EXPECT_TRUE(maps_bundle(*second, "QorGain.vst3"));
  const auto errs = engine().err_lines();
  EXPECT_TRUE(std::none_of(errs.begin(), errs.end(), [](const std::string& l) {
    return l.find("a state read failed") != std::string::npos;
  })) << fmt::format("{}", fmt::join(errs, "\n"));
}

/// The threads of process `pid` that run without an alternate signal stack
/// made by the starter, as "name (id)": such a stack shows in the process's
/// map as the memory file named after its thread's id.
std::vector<std::string> bare_threads(pid_t pid) {
  std::vector<std::pair<std::string, std::string>> tasks;  // (id, name)
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    tasks.emplace_back(t.path().filename().string(), name);
  }
  constexpr std::string_view kStack = "/memfd:qor-alt-stack-";
  std::set<std::string> stacks;
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  for (std::string l; std::getline(maps, l);)
    if (const auto at = l.find(kStack); at != std::string::npos) {
      const auto from = at + kStack.size();
      stacks.insert(l.substr(from, l.find(' ', from) - from));
    }
  std::vector<std::string> bare;
  for (const auto& [id, name] : tasks)
    if (!stacks.contains(id)) bare.push_back(fmt::format("{} ({})", name, id));
  return bare;
}

// A stack overflow on any thread of the engine still writes the crash log's
// line: every thread runs with its alternate signal stack, those that start
// with the engine, the dummy device's, those a song, its render cache, a
// hosted plugin and its state start, and the lab's writer tap.
TEST_F(ChildScans, EveryThreadOfTheEngineRunsWithItsAlternateSignalStack) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_HOLD_OP");
#ifdef QOR_SANITIZED
  // The threads keep the stacks a sanitizer's runtime gave them, which the
  // map does not name.
  GTEST_SKIP() << "a sanitizer runtime gives threads stacks of its own";
#endif
  bundle("QorGain");
  start(QOR_HOST_CHILD_BIN,
        {{"QOR_LAB_WRITER_HOLD_OP", "nothing"}, {"QOR_LAB_WRITER_HOLD_FIFO", (dir.path / "hold").string()}});
  ASSERT_TRUE(child_up(engine(), {}));
  (void)scan();
  const std::string track = new_track(new_song(dir.path / "threads.qorproject", "Threads"));
  c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", track));
  EXPECT_EQ(text_of(c().ok("plugin.setRawState", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"state":"{}"}})",
                                                             track, gain_state(0.5, 0.0)))),
            R"({"success":true})");
  c().ok("render.list");
  c().ok("transport.play");
  const pid_t pid = engine().pid();
  // The kernel keeps 15 bytes of a name.
  const std::set<std::string> workers{"qor-dummy-io",  "qor-arr-apply",   "qor-audio-impor", "qor-render-basi",
                                      "qor-raw-state", "qor-chain-blobs", "qor-lab-tap"};
  std::set<std::string> missing;
  EXPECT_TRUE(eventually([&] {
    missing = workers;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      std::string name;
      std::getline(std::ifstream(t.path() / "comm"), name);
      missing.erase(name);
    }
    return missing.empty();
  })) << "not running: "
      << fmt::format("{}", fmt::join(missing, ", "));
  // A thread just started may not have run yet: it gets its stack first thing.
  std::vector<std::string> bare;
  EXPECT_TRUE(eventually([&] { return (bare = bare_threads(pid)).empty(); }, 10s))
      << "without an alternate signal stack: " << fmt::format("{}", fmt::join(bare, ", "));
  c().ok("transport.stop");
}

/// The "name" and "currentValue" of each parameter row, as "name=value".
std::vector<std::string> param_rows(const Value& rows) {
  std::vector<std::string> out;
  if (const auto* a = rows.get_array())
    for (const auto& r : *a) out.push_back(text_of(at(r, "name")) + "=" + text_of(at(r, "currentValue")));
  return out;
}

TEST_F(ChildScans, AHostedPluginsParametersAreListedReadAndSetThroughTheChild) {
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorGain", {}));
  const HostedSong song = hosted_song(c(), dir.path / "params.qorproject");
  const auto at_ = [&](std::string_view more) {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0{}}})", song.live, more);
  };
  // The host mix first, then the plugin's own parameters at their defaults.
  EXPECT_EQ(param_rows(c().ok("plugin.listParameters", at_(""))),
            (std::vector<std::string>{"\"Dry Level\"=0.0", "\"Wet Level\"=1.0", "\"Gain\"=0.5", "\"Latency\"=0.25",
                                      "\"Link\"=0.5"}));
  EXPECT_EQ(text_of(c().ok("plugin.getParameter", at_(R"(,"paramIndex":2)"))),
            R"({"currentValue":0.5,"name":"Gain","rangeMax":1.0,"rangeMin":0.0})");
  // A set reaches the plugin, whose controller moves its link along.
  EXPECT_EQ(text_of(c().ok("plugin.setParameter", at_(R"(,"paramIndex":2,"value":0.25)"))), R"({"success":true})");
  EXPECT_EQ(text_of(at(c().ok("plugin.getParameter", at_(R"(,"paramIndex":2)")), "currentValue")), "0.25");
  EXPECT_EQ(text_of(at(c().ok("plugin.getParameter", at_(R"(,"paramIndex":4)")), "currentValue")), "0.75");
  EXPECT_EQ(text_of(c().ok("plugin.getParameter", at_(R"(,"paramIndex":5)"))),
            R"({"error":"Parameter index out of range"})");
}

/// The first plugin-state reference the song's snapshot names, or "".
std::string captured_ref(Client& c) {
  const std::string snap = text_of(c.ok("project.snapshot"));
  const auto at_ref = snap.find("\"plugin-state/");
  if (at_ref == std::string::npos) return "";
  return snap.substr(at_ref + 1, snap.find('"', at_ref + 1) - at_ref - 1);
}

TEST_F(ChildScans, APluginsOwnChangeIsCapturedAtTheSavePointAndAKillAfterTheCommitLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorGain", {}));
  const fs::path pkg = dir.path / "captured.qorproject";
  const HostedSong song = hosted_song(c(), pkg);
  const auto at_ = [&](std::string_view more) {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0{}}})", song.live, more);
  };
  // The set reaches the plugin, whose controller moves its link itself.
  EXPECT_EQ(text_of(c().ok("plugin.setParameter", at_(R"(,"paramIndex":2,"value":0.25)"))), R"({"success":true})");
  EXPECT_EQ(text_of(at(c().ok("plugin.getParameter", at_(R"(,"paramIndex":4)")), "currentValue")), "0.75");
  EXPECT_EQ(captured_ref(c()), "");
  // The autosave's save point reads the moved state and commits it as the
  // plugin's own change.
  std::optional<Value> applied;
  while ((applied = c().event("intentApplied")) && at(*applied, "actor") != Value("core:autosave:self")) {}
  ASSERT_TRUE(applied);
  ASSERT_TRUE(c().event("projectCommitted"));
  const std::string first = captured_ref(c());
  ASSERT_TRUE(first.starts_with("plugin-state/")) << first;
  EXPECT_TRUE(fs::exists(pkg / first));
  // The host holds the state the document now names.
  const Value digests = c().ok("plugin.getStateDigests", fmt::format(R"({{"trackIds":["{}"]}})", song.live));
  const auto& row = item(at(item(at(digests, "tracks"), 0), "plugins"), 0);
  EXPECT_EQ(text_of(at(row, "applyVerdict")), R"({"basis":"childAck","state":"verified"})") << text_of(row);
  EXPECT_EQ(at(row, "applyVerified"), Value(true));
  // A save waits for the states that moved since and commits what it read.
  EXPECT_EQ(text_of(c().ok("plugin.setParameter", at_(R"(,"paramIndex":2,"value":0.5)"))), R"({"success":true})");
  const Value saved = c().ok("project.save");
  ASSERT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
  const std::string ref = captured_ref(c());
  ASSERT_TRUE(ref.starts_with("plugin-state/")) << ref;
  EXPECT_TRUE(fs::exists(pkg / ref));

  engine().signal(SIGKILL);
  engine().wait();
  start();
  ASSERT_TRUE(child_up(engine(), {}));
  const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
  EXPECT_EQ(captured_ref(c()), ref);
}

std::string fault_text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

/// JUCE's VST3 state ("VC2!") holding `component`, in standard base64 as plugin.setRawState takes it.
std::string fault_raw(std::string_view component) {
  return qor_engine_core::fx_state::to_base64(
      fault_text(qor_legacy_state::juce::write_vst3(std::as_bytes(std::span(component)), std::nullopt)));
}

/// A value tree carrying `component`, as plugin.setState takes it.
std::string fault_tree(std::string_view component) {
  const auto vc2 = qor_legacy_state::juce::write_vst3(std::as_bytes(std::span(component)), std::nullopt);
  return qor_engine_core::fx_state::to_base64(
      fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><PLUGIN type="vst" name="F" uid="1" state="{}"/>)",
                  qor_legacy_state::juce::to_base64(vc2)));
}

/// The component chunk a state read answered: plugin.getRawState's "state", or plugin.getState's value tree.
std::string answered_component(const Value& got, bool tree) {
  namespace ls = qor_legacy_state;
  constexpr std::uint64_t kCap = 1u << 20;
  std::string vc2;
  if (tree) {
    const auto xml = qor_engine_core::fx_state::from_base64(got.get_string().value_or(""));
    if (!xml) return "<not base64>";
    const auto attr = ls::valuetree::state_attr(std::as_bytes(std::span(*xml)));
    if (!attr) return "<no state attribute>";
    const auto bytes = ls::juce::from_base64(*attr, kCap);
    if (!bytes) return "<not JUCE base64>";
    vc2 = fault_text(*bytes);
  } else {
    const auto bytes = qor_engine_core::fx_state::from_base64(at(got, "state").get_string().value_or(""));
    if (!bytes) return "<not base64>";
    vc2 = *bytes;
  }
  const auto chunks = ls::juce::read_vst3(std::as_bytes(std::span(vc2)), kCap);
  if (!chunks || !chunks->component) return "<no component>";
  return fault_text(*chunks->component);
}

TEST_F(ChildScans, EachOlderStateFormReachesTheHostedPluginAndAReopenRestoresItByteForByte) {
  namespace ls = qor_legacy_state;
  namespace b64 = qor_engine_core::fx_state;
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorGain", {}));
  const fs::path pkg = dir.path / "forms.qorproject";
  const std::string scene = new_song(pkg, "Forms");
  const std::string track = new_track(scene);
  c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", track));
  const std::string at0 = fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", track);
  const auto gain = [&] {
    const Value got =
        c().ok("plugin.getParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":2}})", track));
    return text_of(at(got, "currentValue"));
  };
  // The gain's component chunk (gain, latency, link) and its controller chunk (zoom).
  const auto component = [](double g) {
    std::string out = "QGC1";
    for (const double v : {g, 0.25, 0.5}) out.append(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
  };
  std::string controller = "QGE1";
  const double zoom = 1.0;
  controller.append(reinterpret_cast<const char*>(&zoom), sizeof zoom);
  const auto bytes = [](const std::string& t) { return std::as_bytes(std::span<const char>(t.data(), t.size())); };
  const auto container = [&](double g) {
    const std::string k = component(g);
    return fault_text(qor_bridge::qorp::encode(qor_bridge::qorp::Vst3Chunks{bytes(k), bytes(controller)}).value());
  };
  const auto vc2 = [&](double g) {
    const std::string k = component(g);
    return fault_text(ls::juce::write_vst3(bytes(k), bytes(controller)));
  };
  const auto tree = [](std::string_view state) {
    return b64::to_base64(
        fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><PLUGIN type="vst" name="Qor Gain" uid="1" state="{}"/>)",
                    state));
  };
  struct Form {
    const char* what;
    const char* method;
    double gain;
    std::string text;
    const char* shown;
  };
  const Form forms[] = {
      {"a container", "plugin.setRawState", 0.125, b64::to_base64(container(0.125)), "0.125"},
      {"JUCE's VST3 state", "plugin.setRawState", 0.25, b64::to_base64(vc2(0.25)), "0.25"},
      {"a value tree of JUCE text", "plugin.setState", 0.375, tree(ls::juce::to_base64(bytes(vc2(0.375)))), "0.375"},
      {"a value tree of a container", "plugin.setState", 0.625, tree(b64::to_base64(container(0.625))), "0.625"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(text_of(
                  c().ok(f.method, fmt::format(R"({{"trackId":"{}","pluginIndex":0,"state":"{}"}})", track, f.text))),
              R"({"success":true})");
    // Saved, closed and opened again: the plugin is loaded with the state and
    // reads it back as it was given.
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    c().ok("project.close");
    c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    EXPECT_EQ(gain(), f.shown);
    EXPECT_EQ(answered_component(c().ok("plugin.getRawState", at0), false), component(f.gain));
    EXPECT_EQ(answered_component(c().ok("plugin.getState", at0), true), component(f.gain));
  }
}

// Each slot crashes the child once (a second crash would quarantine it), two
// crashes per run (the restart budget is not what this shows).
TEST_F(ChildScans, APluginThatCrashesReadingOrTakingItsStateIsAnsweredAndHostedAgainWithItsLastState) {
  for (auto n : {"QorFaultArmed_getState_crash", "QorFaultArmed_setState_crash"}) bundle(n);
  for (const bool writes : {false, true}) {
    SCOPED_TRACE(writes ? "writes" : "reads");
    start(QOR_HOST_CHILD_BIN, {{"QOR_LAB_HOST_RESTART_MS", "50"}});
    std::set<pid_t> seen;
    auto child = child_up(engine(), seen);
    ASSERT_TRUE(child);
    (void)scan();
    const fs::path pkg = dir.path / (writes ? "writes.qorproject" : "reads.qorproject");
    const std::string scene = new_song(pkg, "Faults");
    const std::string track = new_track(scene);
    const char* plugin = writes ? "Fault setState crash" : "Fault getState crash";
    for (int i = 0; i < 2; ++i)
      c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"{}"}})", track, plugin));
    const auto at_ = [&](int index, std::string_view more = "") {
      return fmt::format(R"({{"trackId":"{}","pluginIndex":{}{}}})", track, index, more);
    };
    // A parameter read waits until its slot is live and goes through the plugin.
    const auto arm_of = [&](int index) {
      return text_of(at(c().ok("plugin.getParameter", at_(index, R"(,"paramIndex":2)")), "currentValue"));
    };
    const auto arm = [&](int index) {
      EXPECT_EQ(arm_of(index), "0.0");
      EXPECT_EQ(text_of(c().ok("plugin.setParameter", at_(index, R"(,"paramIndex":2,"value":1.0)"))),
                R"({"success":true})");
    };
    // The crash is told, and a new child comes up that hosts the slot again
    // with the sets it confirmed since its stored state: after a read, the
    // arming one too, disarmed here by hand or the next state call would end
    // the host a second time; after a write, none (the state stored last
    // came after the arming set).
    const auto respawned = [&](int index) {
      seen.insert(*child);
      EXPECT_TRUE(
          engine().wait_err([](const std::string& l) { return l == "qor-core: plugin host restarted (crash)"; }));
      child = child_up(engine(), seen);
      ASSERT_TRUE(child);
      EXPECT_EQ(arm_of(index), writes ? "0.0" : "1.0");
      if (!writes) {
        EXPECT_EQ(text_of(c().ok("plugin.setParameter", at_(index, R"(,"paramIndex":2,"value":0.0)"))),
                  R"({"success":true})");
      }
    };
    const auto read = [&](int index, bool tree) {
      return answered_component(c().ok(tree ? "plugin.getState" : "plugin.getRawState", at_(index)), tree);
    };
    for (int i = 0; i < 2; ++i) {
      const std::string stored = fmt::format("QFS-stored-{}", i);
      ASSERT_EQ(text_of(c().ok("plugin.setRawState", at_(i, fmt::format(R"(,"state":"{}")", fault_raw(stored))))),
                R"({"success":true})");
      EXPECT_EQ(read(i, false), stored);
    }

    if (!writes) {
      // A read that crashes the plugin answers the stored state; the plugin hosted again holds it.
      for (const bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "plugin.getState" : "plugin.getRawState");
        const int i = tree ? 1 : 0;
        arm(i);
        EXPECT_EQ(read(i, tree), fmt::format("QFS-stored-{}", i));
        respawned(i);
        for (int j = 0; j < 2; ++j) EXPECT_EQ(read(j, tree), fmt::format("QFS-stored-{}", j));
      }
    } else {
      // A write the plugin crashes on is stored; the plugin hosted again takes it.
      struct Write {
        const char* method;
        std::string text;
        const char* component;
      };
      const Write cases[] = {{"plugin.setRawState", fault_raw("QFS-raw"), "QFS-raw"},
                             {"plugin.setState", fault_tree("QFS-tree"), "QFS-tree"}};
      for (int i = 0; i < 2; ++i) {
        const Write& w = cases[i];
        SCOPED_TRACE(w.method);
        arm(i);
        EXPECT_EQ(text_of(c().ok(w.method, at_(i, fmt::format(R"(,"state":"{}")", w.text)))), R"({"success":true})");
        respawned(i);
        EXPECT_EQ(read(i, false), w.component);
        EXPECT_EQ(read(1 - i, false), i == 0 ? "QFS-stored-1" : "QFS-raw");
      }
    }
    EXPECT_TRUE(
        maps_bundle(*child, writes ? "QorFaultArmed_setState_crash.vst3" : "QorFaultArmed_getState_crash.vst3"));
    EXPECT_EQ(at(c().ok("system.ping"), "pong"), Value(true));
    if (::testing::Test::HasFailure())
      for (auto& l : engine().err_lines()) std::cerr << "ERR " << l.substr(0, 300) << "\n";
    stop();
  }
}

#ifdef QOR_EDITOR_TESTS
/// The next X event of `type` the peer is told of, up to 10 s; its window.
std::optional<xcb_window_t> x_event(qor_editor::testing::Peer& peer, std::uint8_t type,
                                    const std::function<bool(const xcb_generic_event_t&)>& also = {}) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(peer.conn())) {
      const std::uint8_t t = ev->response_type & 0x7f;
      xcb_window_t w = 0;
      if (t == XCB_MAP_NOTIFY) w = reinterpret_cast<xcb_map_notify_event_t*>(ev)->window;
      if (t == XCB_UNMAP_NOTIFY) w = reinterpret_cast<xcb_unmap_notify_event_t*>(ev)->window;
      if (t == XCB_DESTROY_NOTIFY) w = reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window;
      if (t == XCB_CONFIGURE_NOTIFY) w = reinterpret_cast<xcb_configure_notify_event_t*>(ev)->window;
      const bool hit = t == type && (!also || also(*ev));
      free(ev);
      if (hit) return w;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pf{xcb_get_file_descriptor(peer.conn()), POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
  }
}

/// An X server and a peer that hears of every top-level window the child
/// maps, resizes or drops.
struct WatchedDisplay {
  qor_editor::testing::Xvfb server;
  /// Connects the peer to the started server and asks for those events;
  /// false when it cannot connect.
  bool watch() {
    peer_.emplace(server.display);
    if (!peer_->connected()) return false;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(peer_->conn(), peer_->root(), XCB_CW_EVENT_MASK, &mask);
    peer_->sync();
    return true;
  }
  qor_editor::testing::Peer& peer() { return *peer_; }

 private:
  std::optional<qor_editor::testing::Peer> peer_;
};

TEST_F(ChildScans, AHostedPluginsEditorOpensInAWindowOfTheChildAndCloses) {
  if (!qor_editor::testing::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
  WatchedDisplay x;
  ASSERT_TRUE(x.server.start());
  ASSERT_TRUE(x.watch());
  auto& peer = x.peer();
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorView", {{"DISPLAY", x.server.display}}));
  const std::string scene = new_song(dir.path / "views.qorproject", "Views");
  const std::string track = new_track(scene);
  EXPECT_EQ(text_of(c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor View"}})", track))), "0");
  const std::string at0 = fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", track);
  // The listing waits for the chain to be hosted; then its editor can show.
  (void)c().ok("plugin.listParameters", at0);
  EXPECT_EQ(text_of(c().ok("plugin.hasEditor", at0)), R"({"hasEditor":true})");

  EXPECT_EQ(text_of(c().ok("plugin.showEditor", at0)), R"({"success":true})");
  const auto window = x_event(peer, XCB_MAP_NOTIFY);
  ASSERT_TRUE(window);
  EXPECT_EQ(peer.map_state(*window), XCB_MAP_STATE_VIEWABLE);
  // The view asks its frame for 320 x 240 once attached: the window follows.
  const auto fits = [&](const xcb_generic_event_t& ev) {
    const auto& c = reinterpret_cast<const xcb_configure_notify_event_t&>(ev);
    return c.window == *window && c.width == 320 && c.height == 240;
  };
  const auto g = peer.geometry(*window);
  if (g.width != 320 || g.height != 240) {
    EXPECT_TRUE(x_event(peer, XCB_CONFIGURE_NOTIFY, fits));
  }

  EXPECT_EQ(text_of(c().ok("plugin.hideEditor", at0)), R"({"success":true})");
  const auto gone = [&](const xcb_generic_event_t& ev) {
    return reinterpret_cast<const xcb_destroy_notify_event_t&>(ev).window == *window;
  };
  EXPECT_TRUE(x_event(peer, XCB_DESTROY_NOTIFY, gone));
  const auto closed = c().event("pluginEditorClosed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(text_of(at(*closed, "reason")), "\"hide\"");
  EXPECT_EQ(text_of(at(*closed, "trackId")), "\"" + track + "\"");

  // Shown again, then closed with all the others.
  EXPECT_EQ(text_of(c().ok("plugin.showEditor", at0)), R"({"success":true})");
  const auto again = x_event(peer, XCB_MAP_NOTIFY);
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(c().ok("plugin.closeAllEditors")), R"({"closed":1})");
  EXPECT_TRUE(x_event(peer, XCB_DESTROY_NOTIFY, [&](const xcb_generic_event_t& ev) {
    return reinterpret_cast<const xcb_destroy_notify_event_t&>(ev).window == *again;
  }));
  stop();
}
TEST_F(ChildScans, APanelBusEffectsEditorOpensThroughItsOwnRequestAndIsToldClosedForTheBus) {
  if (!qor_editor::testing::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
  WatchedDisplay x;
  ASSERT_TRUE(x.server.start());
  ASSERT_TRUE(x.watch());
  auto& peer = x.peer();
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorView", {{"DISPLAY", x.server.display}}));
  const std::string scene = new_song(dir.path / "bus.qorproject", "Bus");
  const std::string bus = "00000000-0000-4000-8000-0000000000b1";
  c().ok("panelBus.create", fmt::format(R"({{"sceneId":"{}","panelBusId":"{}"}})", scene, bus));
  c().ok("panelBus.loadFx", fmt::format(R"({{"panelBusId":"{}","pluginId":"Qor View"}})", bus));
  const std::string at0 = fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", bus);
  // The listing waits for the bus chain to be hosted.
  (void)c().ok("plugin.listParameters", at0);
  EXPECT_EQ(text_of(c().ok("panelBus.showFxEditor", fmt::format(R"({{"panelBusId":"{}","pluginIndex":0}})", bus))),
            R"({"success":true})");
  const auto window = x_event(peer, XCB_MAP_NOTIFY);
  ASSERT_TRUE(window);
  EXPECT_EQ(text_of(c().ok("plugin.hideEditor", at0)), R"({"success":true})");
  EXPECT_TRUE(x_event(peer, XCB_DESTROY_NOTIFY, [&](const xcb_generic_event_t& ev) {
    return reinterpret_cast<const xcb_destroy_notify_event_t&>(ev).window == *window;
  }));
  const auto closed = c().event("pluginEditorClosed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(at(*closed, "trackId"), Value(bus));
  EXPECT_EQ(at(*closed, "reason"), Value("hide"));
  EXPECT_EQ(at(*closed, "name"), Value("Qor View"));
}

TEST_F(ChildScans, AKnobTurnedInThePluginsOwnEditorReachesTheEngineAndIsCapturedAsTheUsersEdit) {
  if (!qor_editor::testing::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
  WatchedDisplay x;
  ASSERT_TRUE(x.server.start());
  ASSERT_TRUE(x.watch());
  auto& peer = x.peer();
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorKnob", {{"DISPLAY", x.server.display}}));
  const fs::path pkg = dir.path / "knob.qorproject";
  const std::string scene = new_song(pkg, "Knob");
  const std::string track = new_track(scene);
  EXPECT_EQ(text_of(c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Knob"}})", track))), "0");
  const std::string at0 = fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", track);
  const std::string knob = fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":2}})", track);
  EXPECT_EQ(text_of(c().ok("plugin.getParameter", knob)),
            R"({"currentValue":0.5,"name":"Knob","rangeMax":1.0,"rangeMin":0.0})");
  EXPECT_EQ(captured_ref(c()), "");

  // The open moves the state: the autosave commits it as the user's, with
  // the knob as it was. The view turns the knob after that read; nothing
  // of the engine sets it, so only the child's report of the plugin's own
  // edit brings the next commit, with the turned knob.
  EXPECT_EQ(text_of(c().ok("plugin.showEditor", at0)), R"({"success":true})");
  ASSERT_TRUE(x_event(peer, XCB_MAP_NOTIFY));
  const auto knob_state = [](double v) {
    std::string s = "QK1";
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
    return s;
  };
  const std::string turned = knob_state(0.75);
  const auto committed = [&] {
    const std::string ref = captured_ref(c());
    if (!ref.starts_with("plugin-state/")) return std::string("no state: ") + ref;
    while (!fs::exists(pkg / ref) && c().event("projectCommitted")) {}
    const std::string blob = slurp(pkg / ref);
    const auto state = qor_bridge::qorp::decode(std::as_bytes(std::span(blob)));
    const auto* chunks = state ? std::get_if<qor_bridge::qorp::Vst3Chunks>(&*state) : nullptr;
    return chunks && chunks->component ? fault_text(*chunks->component) : std::string("unreadable: ") + ref;
  };
  std::vector<std::string> held;
  while (const auto applied = c().event("intentApplied")) {
    if (at(*applied, "actor") != Value("core:autosave")) continue;
    EXPECT_EQ(at(*applied, "command"), Value("plugin.setStateRef"));
    held.push_back(committed());
    if (held.back() == turned) break;
  }
  EXPECT_EQ(held, (std::vector<std::string>{knob_state(0.5), turned})) << bridge_log(dir.path / "logs");
  EXPECT_EQ(text_of(at(c().ok("plugin.getParameter", knob), "currentValue")), "0.75");
}
#endif

TEST_F(ChildScans, WithoutADisplayAnEditorIsToldUnavailableAndNotShownAgain) {
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorView", {}));
  const std::string scene = new_song(dir.path / "blind.qorproject", "Blind");
  const std::string track = new_track(scene);
  c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor View"}})", track));
  const std::string at0 = fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", track);
  const Value rows = c().ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", track));
  const std::string slot(at(item(rows, 0), "pluginId").get_string().value_or(""));
  (void)c().ok("plugin.listParameters", at0);
  EXPECT_EQ(text_of(c().ok("plugin.hasEditor", at0)), R"({"hasEditor":true})");
  // The request goes out; the child has no display to open a window on.
  EXPECT_EQ(text_of(c().ok("plugin.showEditor", at0)), R"({"success":true})");
  const auto closed = c().event("pluginEditorClosed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(text_of(*closed), fmt::format(R"({{"hosting":"sandbox","name":"Qor View","pluginId":"{}","pluginIndex":0,)"
                                          R"("reason":"unavailable","trackId":"{}"}})",
                                          slot, track));
  const auto unavailable = c().event("pluginEditorUnavailable");
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(text_of(*unavailable),
            fmt::format(R"({{"hosting":"sandbox","name":"Qor View","pluginId":"{}","pluginIndex":0,"trackId":"{}"}})",
                        slot, track));
  EXPECT_EQ(text_of(c().ok("plugin.hasEditor", at0)), R"({"hasEditor":false})");
  EXPECT_EQ(text_of(c().ok("plugin.showEditor", at0)), R"({"success":false})");
}

// A front-end asks for the editor as soon as a plugin is loaded or a song
// opened: the question waits for the loading chain, so it is answered by
// the plugin, not by a chain that is not up yet.
TEST_F(ChildScans, AnEditorIsToldRightAfterTheLoadAndRightAfterTheOpen) {
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorView", {}));
  const fs::path pkg = dir.path / "asked.qorproject";
  const std::string track = new_track(new_song(pkg, "Asked"));
  const std::string at0 = fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", track);
  c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor View"}})", track));
  EXPECT_EQ(text_of(c().ok("plugin.hasEditor", at0)), R"({"hasEditor":true})") << "after the load";
  EXPECT_EQ(at(c().ok("project.save"), "success"), Value(true));
  EXPECT_EQ(at(c().ok("project.close"), "success"), Value(true));
  const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
  EXPECT_EQ(text_of(c().ok("plugin.hasEditor", at0)), R"({"hasEditor":true})") << "after the open";
}

// The gain makes no editor view: the child says so at load, and no surface
// that opens an editor answers that it did.
TEST_F(ChildScans, APluginThatMakesNoViewOffersNoEditorAnywhere) {
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorGain", {}));
  const std::string scene = new_song(dir.path / "viewless.qorproject", "Viewless");
  const std::string track = new_track(scene);
  const std::string bus = "00000000-0000-4000-8000-0000000000b1";
  c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", track));
  c().ok("panelBus.create", fmt::format(R"({{"sceneId":"{}","panelBusId":"{}"}})", scene, bus));
  c().ok("panelBus.loadFx", fmt::format(R"({{"panelBusId":"{}","pluginId":"Qor Gain"}})", bus));
  const auto at0 = [](const std::string& owner) { return fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", owner); };
  // The listings wait for the chains to be hosted; the monitor's load
  // answers once its chain is.
  (void)c().ok("plugin.listParameters", at0(track));
  (void)c().ok("plugin.listParameters", at0(bus));
  EXPECT_EQ(text_of(c().ok("masterMonitor.loadFx", R"({"pluginId":"Qor Gain"})")), R"({"index":0})");

  struct Case {
    std::string method, params, answer;
  };
  const Case cases[] = {
      {"plugin.hasEditor", at0(track), R"({"hasEditor":false})"},
      {"plugin.showEditor", at0(track), R"({"success":false})"},
      {"plugin.hasEditor", at0(bus), R"({"hasEditor":false})"},
      {"panelBus.showFxEditor", fmt::format(R"({{"panelBusId":"{}","pluginIndex":0}})", bus),
       "INTERNAL_ERROR: Failed to open FX editor on bus"},
      {"masterMonitor.showFxEditor", R"({"index":0})", "INTERNAL_ERROR: Could not open editor for master monitor FX 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.params);
    const Value env = c().call_text(tc.method, tc.params);
    const Value* r = env.find("result");
    EXPECT_EQ(r != nullptr ? text_of(*r) : code_of(env) + ": " + message_of(env), tc.answer);
  }
}

TEST_F(ChildScans, EditsOfAHostedChainAreReconciledIntoNewChainsAndTheOldOnesUnloaded) {
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorGain", {}));
  const std::string scene = new_song(dir.path / "e.qorproject", "Edits");
  const std::string track = new_track(scene);
  // Gain A is chain 1, A and B chain 2; B disabled keeps chain 2; B moved
  // before A makes chain 3; A removed makes chain 4.
  const auto on = [&](const std::string& owner, std::string_view method, std::string_view rest) {
    return c().ok(method, fmt::format(R"({{"trackId":"{}",{}}})", owner, rest));
  };
  (void)on(track, "plugin.load", R"("pluginId":"Qor Gain")");
  (void)on(track, "plugin.load", R"("pluginId":"Qor Gain")");
  (void)on(track, "plugin.setEnabled", R"("pluginIndex":1,"enabled":false)");
  (void)on(track, "plugin.move", R"("fromIndex":1,"toIndex":0)");
  (void)on(track, "plugin.remove", R"("pluginIndex":1)");
  const Value rows = c().ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", track));
  ASSERT_EQ(rows.get_array()->size(), 3u);  // one gain, volume, meter
  EXPECT_EQ(at(item(rows, 0), "enabled").get_bool(), false);
  // A dormant track's chain, loaded after all of those, is the sync point:
  // chain 5 for its first gain, chain 6 for both.
  const std::string dormant(
      c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"D"}})", scene)).get_string().value_or(""));
  (void)on(dormant, "plugin.load", R"("pluginId":"Qor Gain")");
  (void)on(dormant, "plugin.load", R"("pluginId":"Qor Gain")");
  (void)on(dormant, "plugin.setEnabled", R"("pluginIndex":1,"enabled":false)");
  c().ok("intent.submit",
         fmt::format(R"({{"command":"track.setDormant","params":{{"trackId":"{}","dormant":true}}}})", dormant));
  EXPECT_EQ(materialize(c(), dormant),
            R"({"deferredUntilStop":false,"materializing":true,"plugins":1,"success":true})");
  ASSERT_TRUE(c().event("trackChainMaterialized"));
  stop();
  // What the child still hosted at the stop: each track's last chain; every
  // replaced chain was unloaded.
  const std::string log = bridge_log(dir.path / "logs");
  EXPECT_EQ(count_of(log, R"("msg":"bridge.chainDown")"), 2u) << log;
  EXPECT_NE(log.find(R"("msg":"bridge.chainDown","fields":{"chain":4,)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"bridge.chainDown","fields":{"chain":6,)"), std::string::npos) << log;
}

TEST_F(ChildScans, ASlotWhosePluginIsNotScannedIsTold) {
  bundle("QorGain");
  start();
  (void)scan();
  const std::string scene = new_song(dir.path / "m.qorproject", "Missing");
  const std::string track = new_track(scene);
  const std::string missing = "514f5200000000000000000000000099";
  c().ok(
      "intent.submit",
      fmt::format(
          R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"external","enabled":true,"format":"vst3","identifier":"{}","stateRef":null}}}}}})",
          track, missing));
  const Value rows = c().ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", track));
  const std::string slot(at(item(rows, 0), "pluginId").get_string().value_or(""));
  std::optional<Value> notice;
  while ((notice = c().event("projectNotice")) && at(*notice, "kind").get_string() != "pluginNotResolved") {}
  ASSERT_TRUE(notice);
  EXPECT_EQ(
      text_of(*notice),
      fmt::format(
          R"({{"code":"notInScanRecord","kind":"pluginNotResolved","ownerId":"{}","reason":"{} (VST3) is not in the scan record; rescan","slotId":"{}"}})",
          track, missing, slot));
}

// A slot whose plugin this machine does not have is not hosted, whatever its
// chain's load did: its digests say "unloaded" and give no verdict, even
// with a stored state the host could never confirm.
TEST_F(ChildScans, TheDigestsOfASlotWhosePluginIsNotInstalledSayUnloaded) {
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorGain", {}));
  const std::string scene = new_song(dir.path / "digests.qorproject", "Digests");
  const std::string missing = new_track(scene);
  c().ok(
      "intent.submit",
      fmt::format(
          R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"external","enabled":true,"format":"vst3","identifier":"514f5200000000000000000000000099","stateRef":null}}}}}})",
          missing));
  std::optional<Value> notice;
  while ((notice = c().event("projectNotice")) && at(*notice, "kind").get_string() != "pluginNotResolved") {}
  ASSERT_TRUE(notice);
  EXPECT_EQ(text_of(c().ok("plugin.setRawState", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"state":"{}"}})",
                                                             missing, gain_state(0.125, 0.25)))),
            R"({"success":true})");
  // The gain's chain loads after the missing one's: once it is hosted, so
  // is whatever the child made of the other.
  const std::string hosted = new_track(scene);
  c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", hosted));
  (void)c().ok("plugin.listParameters", fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", hosted));
  const Value got = c().ok("plugin.getStateDigests", fmt::format(R"({{"trackIds":["{}","{}"]}})", missing, hosted));
  const auto* tracks = at(got, "tracks").get_array();
  ASSERT_TRUE(tracks != nullptr && tracks->size() == 2) << text_of(got);
  const Value& absent = item(at((*tracks)[0], "plugins"), 0);
  EXPECT_EQ(at(absent, "hosting"), Value("unloaded")) << text_of(absent);
  EXPECT_EQ(absent.find("applyVerified"), nullptr) << text_of(absent);
  EXPECT_EQ(absent.find("applyVerdict"), nullptr) << text_of(absent);
  const Value& gain = item(at((*tracks)[1], "plugins"), 0);
  EXPECT_EQ(at(gain, "hosting"), Value("sandbox")) << text_of(gain);
  EXPECT_NE(gain.find("applyVerdict"), nullptr) << text_of(gain);
}

// ---- scene renders through hosted chains ----

/// A song whose track plays a ramp through the gain plugin, rendered by an
/// engine over the real child.
class HostedRenders : public ChildScans {
 protected:
  static constexpr std::size_t kRampFrames = 48000;
  static constexpr double kStep = 1.0 / (1 << 20);
  /// Frame i: left (i + 1) / 2^20, right -0.25.
  static std::vector<float> ramp() {
    std::vector<float> s(2 * kRampFrames);
    for (std::size_t i = 0; i < kRampFrames; ++i) {
      s[2 * i] = static_cast<float>(static_cast<double>(i + 1) * kStep);
      s[2 * i + 1] = -0.25f;
    }
    return s;
  }
  /// The engine with the gain bundle scanned, a song with scene "A" whose
  /// track plays the ramp through the gain plugin at `gain` (its stored state).
  void song(std::vector<std::pair<std::string, std::string>> env = {}, std::vector<std::string> device = {},
            std::string_view name = "song") {
    if (!fs::exists(vst3("QorGain"))) bundle("QorGain");
    start(QOR_HOST_CHILD_BIN, std::move(env), std::move(device));
    // A render asked before the child's hello is refused as the host not
    // running: on a loaded machine the hello may come after the requests
    // below, or miss its deadline and wait for a respawn.
    ASSERT_GT(child(), 0) << "the plugin host came up";
    c().ok("project.new", fmt::format(R"({{"path":"{}","name":"Hosted"}})",
                                      (dir.path / (std::string(name) + ".qorproject")).string()));
    scene_id = std::string(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    track = std::string(
        c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene_id)).get_string().value_or(""));
    const fs::path clip = dir.path / "ramp.wav";
    std::ofstream(clip, std::ios::binary) << float_wav(ramp(), 2, 48000);
    const Value added = c().ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", track,
                                                            text_of(Value(clip.string()))));
    ASSERT_EQ(at(added, "success"), Value(true)) << text_of(added);
    (void)scan();
    ASSERT_EQ(text_of(at(c().call_text("plugin.load",
                                       fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain","index":0}})", track)),
                         "result")),
              "0");
    c().ok("plugin.setRawState",
           fmt::format(R"({{"trackId":"{}","pluginIndex":0,"state":"{}"}})", track, gain_state(0.75, 0.5)));
    ASSERT_NO_FATAL_FAILURE(restart_told());
  }
  /// A child that died before one came up leaves a restart notice, sent once
  /// the song's chain is ready on the new child; it fails every render open
  /// then. Waits for it when a child died.
  void restart_told() {
    const auto lines = engine().err_lines();
    if (std::none_of(lines.begin(), lines.end(),
                     [](const std::string& s) { return s.starts_with("qor-core: plugin host pid "); }))
      return;
    ASSERT_TRUE(engine().wait_err([](const std::string& s) {
      return s.starts_with("qor-core: plugin host restarted (");
    })) << "the restart notice of the child that died";
  }
  Value render() {
    const Value env = c().call_text(
        "scene.renderOnly",
        R"({"sceneId":"A","options":{"loopBars":1,"bitDepth":32,"normaliseByRMS":false,"peakLimitEnabled":false,"blockSize":512}})");
    return at(env, "result");
  }
  fs::path cache() const { return record_dir() / "render-cache-core"; }
  /// The pid of the live child once it is up.
  pid_t child() {
    constexpr std::string_view up = "qor-core: plugin host up (pid ";
    const auto line = engine().wait_out([&](const std::string& s) { return s.starts_with(up); });
    return line ? std::stoi(line->substr(up.size())) : 0;
  }
  /// The frames of a 32-bit float render's file, interleaved.
  static std::vector<float> floats(const Value& out) {
    const std::string wav = slurp(std::string(at(out, "outputPath").get_string().value_or("")));
    std::vector<float> s(wav.size() > 104 ? (wav.size() - 104) / 4 : 0);
    if (!s.empty()) std::memcpy(s.data(), wav.data() + 104, s.size() * 4);
    return s;
  }
  /// The engine with the sine instrument scanned, a song with scene "A"
  /// whose track "K" holds the instrument; the track's id.
  std::string keys_song() {
    bundle("QorSine");
    start();
    EXPECT_GT(child(), 0) << "the plugin host came up";
    c().ok("project.new", fmt::format(R"({{"path":"{}","name":"Keys"}})", (dir.path / "keys.qorproject").string()));
    scene_id = std::string(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    track = std::string(
        c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"K"}})", scene_id)).get_string().value_or(""));
    (void)scan();
    const Value loaded =
        c().call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Sine","index":0}})", track));
    EXPECT_NE(loaded.find("result"), nullptr) << text_of(loaded);
    restart_told();
    return track;
  }
  std::string track, scene_id;
};

// The instrument plugin in a render: a MIDI clip's note at 1.5 quarter notes
// sounds from frame 36,000 of the file (120 bpm), as it is heard live, and
// its note-off at 2 quarter notes ends it. The audio clip on the same track
// is not heard, as the instrument takes no audio: the render says so.
TEST_F(HostedRenders, AnInstrumentRendersTheNotesOfItsMidiClipAtTheirFrames) {
  const std::string keys = keys_song();
  const Value clip =
      c().ok("midi.createClip",
             fmt::format(R"({{"trackId":"{}","notes":[{{"startQn":1.5,"durationQn":0.5,"pitch":69,"velocity":100}}]}})",
                         keys));
  ASSERT_EQ(at(clip, "inserted"), Value(std::uint64_t{1})) << text_of(clip);
  const fs::path level = dir.path / "level.wav";
  std::ofstream(level, std::ios::binary) << float_wav(std::vector<float>(2 * 48000, 0.5f), 2, 48000);
  ASSERT_EQ(at(c().ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", keys,
                                                   text_of(Value(level.string())))),
               "success"),
            Value(true));
  const std::string slot(at(item(c().ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", keys)), 0), "pluginId")
                             .get_string()
                             .value_or(""));

  const Value out = render();
  ASSERT_EQ(at(out, "success"), Value(true)) << text_of(out);
  const std::vector<float> s = floats(out);
  ASSERT_GE(s.size(), 2 * 96000u) << text_of(out);
  // The note-off comes a tenth of a millisecond before the note's end.
  constexpr std::size_t kOn = 36000, kOff = 47995;
  for (std::size_t f = 0; f <= kOn; ++f) ASSERT_TRUE(s[2 * f] == 0.0f && s[2 * f + 1] == 0.0f) << f;
  for (std::size_t t = 1; t < kOff - kOn; ++t) {
    const double want = 0.1 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(t) / 48000.0);
    ASSERT_NEAR(s[2 * (kOn + t)], want, 1e-6) << t;
    ASSERT_EQ(s[2 * (kOn + t) + 1], s[2 * (kOn + t)]) << t;
  }
  for (std::size_t f = kOff; 2 * f + 1 < s.size(); ++f) ASSERT_TRUE(s[2 * f] == 0.0f && s[2 * f + 1] == 0.0f) << f;
  EXPECT_EQ(text_of(at(out, "pluginNotices")),
            fmt::format(R"([{{"code":"clipsDropped","ownerId":"{}","reason":"audio clips on a track whose instrument )"
                        R"(takes no audio input: not heard, as in C++","slotId":"{}"}}])",
                        keys, slot));

  // With a dry side the clip is heard beside the instrument, and nothing is told.
  c().ok("plugin.setParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":0,"value":0.5}})", keys));
  const Value dry = render();
  ASSERT_EQ(at(dry, "success"), Value(true)) << text_of(dry);
  EXPECT_EQ(dry.find("pluginNotices"), nullptr) << text_of(dry);
  const std::vector<float> d = floats(dry);
  ASSERT_GE(d.size(), 2 * kOn) << text_of(dry);
  for (std::size_t f = 0; f < kOn; ++f) ASSERT_TRUE(d[2 * f] == 0.25f && d[2 * f + 1] == 0.25f) << f;
}

TEST_F(HostedRenders, AGainPluginRendersTheClipTimesItsGainSampleExactAfterItsLatency) {
  // With the warm-up and without it (QOR_RENDER_WARMUP "0"): the same file either way for this plugin.
  std::string first_wav;
  for (const bool warm : {true, false}) {
    song(warm ? std::vector<std::pair<std::string, std::string>>{}
              : std::vector<std::pair<std::string, std::string>>{{"QOR_RENDER_WARMUP", "0"}},
         {}, warm ? "warm" : "cold");
    const Value out = render();
    ASSERT_EQ(at(out, "success"), Value(true)) << text_of(out);
    const std::string wav = slurp(std::string(at(out, "outputPath").get_string().value_or("")));
    ASSERT_EQ(wav.size(), 104 + 96000u * 8) << text_of(out);
    std::vector<float> s((wav.size() - 104) / 4);
    std::memcpy(s.data(), wav.data() + 104, s.size() * 4);
    // Gain 1.5 and a latency of 32 frames, compensated: frame k is the clip's frame k.
    const auto in = ramp();
    for (std::size_t k = 0; k < kRampFrames; ++k) {
      ASSERT_EQ(s[2 * k], in[2 * k] * 1.5f) << k << " " << warm;
      ASSERT_EQ(s[2 * k + 1], -0.375f) << k << " " << warm;
    }
    for (std::size_t k = kRampFrames; k < 96000; ++k) ASSERT_TRUE(s[2 * k] == 0.0f && s[2 * k + 1] == 0.0f) << k;
    if (warm) {
      // The warm-up ran over the chain and re-prepared it.
      EXPECT_GE(num(at(out, "warmupMs")), 0.0) << text_of(out);
      ASSERT_NE(at(out, "warmupChains").get_array(), nullptr) << text_of(out);
      ASSERT_EQ(at(out, "warmupChains").get_array()->size(), 1u) << text_of(out);
      EXPECT_EQ(out.find("pluginNotices"), nullptr) << text_of(out);
      // The render's chain is released: a second render opens its own and gives the same file.
      const Value again = render();
      ASSERT_EQ(at(again, "success"), Value(true)) << text_of(again);
      EXPECT_EQ(slurp(std::string(at(again, "outputPath").get_string().value_or(""))), wav);
      first_wav = wav;
    } else {
      EXPECT_EQ(out.find("warmupMs"), nullptr) << text_of(out);
      ASSERT_NE(at(out, "pluginNotices").get_array(), nullptr) << text_of(out);
      EXPECT_EQ(text_of(at(out, "pluginNotices")),
                R"([{"code":"render-no-warmup","ownerId":null,"reason":"the plugin host is older than protocol 3.8: )"
                R"(this render is a first render (no warm-up), so a plugin with first-use state may differ from a )"
                R"(later render","slotId":null}])");
      EXPECT_EQ(wav, first_wav);
    }
    stop();
  }
}

TEST_F(HostedRenders, AHostThatIsNotRunningRefusesTheRender) {
  // The killed child is not respawned within the test.
  song({{"QOR_LAB_HOST_RESTART_MS", "600000"}});
  const pid_t pid = child();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(engine().signal_child(pid, SIGKILL));
  ASSERT_TRUE(engine().wait_err(
      [&](const std::string& s) { return s.starts_with(fmt::format("qor-core: plugin host pid {} exited", pid)); }));
  const Value out = render();
  EXPECT_EQ(at(out, "success"), Value(false)) << text_of(out);
  EXPECT_EQ(at(out, "errorMessage"), Value("the plugin host is not running; the render's plugins cannot be rendered"))
      << text_of(out);
  EXPECT_EQ(c().ok("system.ping").find("pong") != nullptr, true);
}

// The control's installed admission override decides a render set before
// the machine's memory is asked: its refusal is the render's answer, and its
// admission lets through a set that the memory (1 byte free) would refuse.
TEST_F(HostedRenders, AnInstalledAdmissionOverrideDecidesTheRenderSet) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_SET_FREE_BYTES and QOR_LAB_ARR_ADMISSION");
  struct Row {
    std::optional<std::string> admission;
    std::string error;  // the refusal's start; empty: the render succeeds
  };
  const Row rows[] = {
      {std::nullopt, "not enough memory for a separate render of the plugins: "},
      {"the lab refuses this render set", "the lab refuses this render set"},
      {"", ""},
  };
  int n = 0;
  for (const Row& r : rows) {
    std::vector<std::pair<std::string, std::string>> env{{"QOR_LAB_RENDER_SET_FREE_BYTES", "1"}};
    if (r.admission) env.emplace_back("QOR_LAB_ARR_ADMISSION", *r.admission);
    song(env, {}, fmt::format("admission{}", n++));
    const Value out = render();
    EXPECT_EQ(at(out, "success"), Value(r.error.empty())) << text_of(out);
    EXPECT_TRUE(std::string(at(out, "errorMessage").get_string().value_or("")).starts_with(r.error)) << text_of(out);
    stop();
  }
}

// The document's parameters of a hosted slot, its host mix, are heard in a
// render: rows 0 and 1 (dry and wet) set over the wire scale the plugin's
// output (a gain of 1.5). The dry side waits for the plugin's latency, so
// each frame is the mix of one and the same input frame.
TEST_F(HostedRenders, TheHostMixSetInTheDocumentIsHeardInTheRender) {
  struct Row {
    double dry, wet;
  };
  const Row rows[] = {{0.0, 0.5}, {0.0, 0.25}, {0.5, 1.0}, {0.25, 0.75}};
  int n = 0;
  for (const Row& r : rows) {
    song({}, {}, fmt::format("mix{}", n++));
    for (const auto& [index, value] : {std::pair{0, r.dry}, std::pair{1, r.wet}})
      c().ok("plugin.setParameter",
             fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":{},"value":{}}})", track, index, value));
    const Value out = render();
    ASSERT_EQ(at(out, "success"), Value(true)) << text_of(out);
    const std::vector<float> s = floats(out);
    ASSERT_GE(s.size(), 2 * kRampFrames) << text_of(out);
    const auto in = ramp();
    const auto mixed = [&](float x) { return static_cast<float>(r.dry) * x + static_cast<float>(r.wet) * (x * 1.5f); };
    for (std::size_t k = 0; k < kRampFrames; ++k) {
      ASSERT_NEAR(s[2 * k], mixed(in[2 * k]), 1e-7) << k << " " << r.dry << " " << r.wet;
      ASSERT_NEAR(s[2 * k + 1], mixed(-0.25f), 1e-7) << k << " " << r.dry << " " << r.wet;
    }
    stop();
  }
}

// A parameter set on the song's live plugin is heard in the next render,
// before the capture has folded it into a stored state: the gain's 0.25 (a
// gain of 0.5) in place of its stored state's 1.5. A state written after the
// set is the render's, the set being the older state's.
TEST_F(HostedRenders, AParameterSetOnTheLivePluginIsHeardInTheNextRender) {
  song();
  const std::string at0 = fmt::format(R"({{"trackId":"{}","pluginIndex":0)", track);
  ASSERT_NE(c().call_text("plugin.getParameter", at0 + R"(,"paramIndex":2})").find("result"), nullptr);
  c().ok("plugin.setParameter", at0 + R"(,"paramIndex":2,"value":0.25})");
  struct Row {
    const char* what;
    std::optional<std::string> state;  // written before the render
    float gain;
  };
  const Row rows[] = {{"the set", std::nullopt, 0.5f}, {"a state written after it", gain_state(0.625, 0.5), 1.25f}};
  const auto in = ramp();
  for (const Row& r : rows) {
    if (r.state) c().ok("plugin.setRawState", at0 + fmt::format(R"(,"state":"{}"}})", *r.state));
    const Value out = render();
    ASSERT_EQ(at(out, "success"), Value(true)) << r.what << " " << text_of(out);
    const std::vector<float> s = floats(out);
    ASSERT_GE(s.size(), 2 * kRampFrames) << r.what << " " << text_of(out);
    for (std::size_t k = 0; k < kRampFrames; ++k) {
      ASSERT_EQ(s[2 * k], in[2 * k] * r.gain) << r.what << " " << k;
      ASSERT_EQ(s[2 * k + 1], -0.25f * r.gain) << r.what << " " << k;
    }
  }
}

TEST_F(HostedRenders, AChildThatDiesMidRenderFailsTheRenderAndTheEngineLives) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_BLOCK_PAUSE_MS");
  // Slow blocks keep the render running; a short block budget bounds a dead child's exchange.
  song({{"QOR_LAB_RENDER_BLOCK_PAUSE_MS", "5"}, {"QOR_SANDBOX_OFFLINE_BLOCK_BUDGET_MS", "500"}});
  const pid_t pid = child();
  ASSERT_GT(pid, 0);
  const std::uint64_t id =
      c().post("scene.renderOnly",
               *qor_json::parse(R"({"sceneId":"A","options":{"loopBars":1,"bitDepth":32,"blockSize":512}})"));
  // Once the written pass has begun, its chain has run the warm-up too.
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : files_under(dir.path / "home"))
      if (f.find(".wav.tmp.f32.") != std::string::npos) return true;
    return false;
  }));
  EXPECT_TRUE(engine().signal_child(pid, SIGKILL));
  const Value out = at(c().answer(id), "result");
  EXPECT_EQ(at(out, "success"), Value(false)) << text_of(out);
  // What the host reported first: the chain down, or the host exited or restarted.
  const std::string why(at(out, "errorMessage").get_string().value_or(""));
  EXPECT_TRUE(why == "render chain 0x8000000000000000 went down (crash) during the render; render again" ||
              (why.starts_with("the plugin host ") && why.ends_with(" during the render; render again")))
      << why;
  EXPECT_NE(c().ok("system.ping").find("pong"), nullptr);
  for (const auto& f : files_under(dir.path / "home")) EXPECT_EQ(f.find(".wav.tmp"), std::string::npos) << f;
}

TEST_F(HostedRenders, KillsOfTheEngineDuringHostedRendersLeaveNoTemporariesAtTheNextStart) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_RENDER_BLOCK_PAUSE_MS");
  // Five rounds (each starts an engine and its child): killed as soon as
  // asked, once the render writes, or once it has answered.
  for (int round = 0; round < 5; ++round) {
    song({{"QOR_LAB_RENDER_BLOCK_PAUSE_MS", "1"}}, {}, fmt::format("round{}", round));
    const std::uint64_t id =
        c().post("scene.renderOnly", *qor_json::parse(R"({"sceneId":"A","options":{"loopBars":1,"bitDepth":32}})"));
    if (round % 3 == 1) {
      ASSERT_TRUE(eventually([&] {
        for (const auto& f : files_under(cache()))
          if (f.find(".wav.tmp.") != std::string::npos) return true;
        return false;
      })) << round;
    }
    if (round % 3 == 2) (void)c().answer(id);
    engine().signal(SIGKILL);
    (void)engine().wait();
    stop();
  }
  song({}, {}, "last");
  const Value out = render();
  ASSERT_EQ(at(out, "success"), Value(true)) << text_of(out);
  for (const auto& f : files_under(cache())) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

#if defined(QOR_ALSA_HAL_LIBRARY)
TEST_F(HostedRenders, ARenderBesidePlaybackLeavesThePlayedOutputUnbroken) {
  constexpr std::size_t kLevelFrames = 4 * 48000;
  // Second row: the child is held stopped for a moment while the ramp plays,
  // as a busy machine may keep it, so that a live block comes late.
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "a late child block" : "on time");
    const std::string name = late ? "late" : "on-time";
    const fs::path played = dir.path / (name + ".raw"), conf = dir.path / (name + ".conf");
    std::ofstream(conf) << file_device::asound_conf(played);
    song({{"QOR_VHAL_PATH", QOR_ALSA_HAL_LIBRARY}, {"ALSA_CONFIG_PATH", conf.string()}}, {"--audio-device", "default"},
         name);
    const pid_t pid = child();
    ASSERT_GT(pid, 0);
    // The host's depth changes, each a move of the exchange, are logged at debug.
    c().ok("system.setLog", R"({"levels":{"bridge":"debug"},"expiresInSec":3600})");
    // A second track plays a steady level for four seconds: any gap or click
    // shows in it. The clips play once, so past it the song is silent.
    const std::string steady(
        c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"S"}})", scene_id)).get_string().value_or(""));
    const fs::path level = dir.path / "level.wav";
    std::ofstream(level, std::ios::binary) << float_wav(std::vector<float>(2 * kLevelFrames, 0.5f), 2, 48000);
    ASSERT_EQ(at(c().ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", steady,
                                                     text_of(Value(level.string())))),
                 "success"),
              Value(true));
    // The chain is hosted before the play: a chain linked while the song plays
    // brings its compensating delays in with a crossfade, which is not a break.
    const Value param = c().call_text("plugin.getParameter",
                                      fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":0}})", track));
    ASSERT_NE(param.find("result"), nullptr) << text_of(param);
    c().ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene_id));
    ASSERT_TRUE(
        eventually([&] { return text_of(c().ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
    c().ok("transport.play");
    const auto written = [&] {
      std::error_code ec;
      const auto bytes = fs::file_size(played, ec);
      return ec ? std::uint64_t{0} : bytes / 8;
    };
    // A late child block opens the chain's breaker: its part fades from the
    // last value to silence and comes back, the live path's own answer to
    // lateness and no break of the render's making.
    const auto opens = [&] {
      return at(at(at(c().ok("project.snapshot"), "schedule"), "bridge"), "bridgeBreakerOpens").get_u64().value_or(0);
    };
    if (late) {
      // Held while the ramp plays, where the chain's part is not silence.
      ASSERT_TRUE(eventually([&] { return written() >= 24000; }, std::chrono::seconds(60)));
      EXPECT_TRUE(engine().signal_child(pid, SIGSTOP));
      const bool opened = eventually([&] { return opens() > 0; }, std::chrono::seconds(60));
      EXPECT_TRUE(engine().signal_child(pid, SIGCONT));
      ASSERT_TRUE(opened);
    }
    ASSERT_TRUE(eventually([&] { return written() >= 48000; }, std::chrono::seconds(60)));
    const Value out = render();
    ASSERT_EQ(at(out, "success"), Value(true)) << text_of(out);
    const std::uint64_t after = written() + 24000;
    ASSERT_TRUE(eventually([&] { return written() >= after; }, std::chrono::seconds(60)));
    const std::uint64_t heard = written();
    const std::uint64_t opened = opens();
    c().ok("transport.stop");
    const auto s = file_device::samples(played);
    // A move of the exchange fades the chain's part out for a block as a
    // breaker does; the log is whole once the engine has stopped (this
    // counts the rows before too).
    stop();
    const std::uint64_t breaks = opened + file_device::depth_changes_logged(dir.path / "logs");
    std::size_t first = 0;
    while (2 * first + 1 < s.size() && s[2 * first + 1] == 0.0f) ++first;
    ASSERT_LT(first + 4800, heard);
    // From a tenth of a second after the first sound to what was played
    // before the stop, unbroken: the level, with the ramp's right channel
    // through the gain (-0.25 x 1.5) while the ramp plays in the first
    // second. Behind an open breaker the chain's part only shrinks to silence.
    for (std::size_t f = first + 4800; f < heard; ++f) {
      const float want = f - first < kRampFrames ? 0.125f : f - first < kLevelFrames ? 0.5f : 0.0f, got = s[2 * f + 1];
      if (breaks == 0 || want == 0.0f) ASSERT_EQ(got, want) << f << " of " << heard;
      else ASSERT_TRUE(got >= 0.125f && got <= 0.5f) << got << " at " << f << " of " << heard;
    }
  }
}
#endif

/// A song whose one track plays its registered stem (a second of a constant
/// level) into a panel bus holding the gain plugin, and an arrangement "a1"
/// of one bar of its scene; the bus id.
/// `effect`: the plugin the bus hosts.
std::string bus_song(Client& c, const fs::path& pkg, std::string_view effect = "Qor Gain") {
  c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Bus"}})", pkg.string()));
  const std::string project(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
  const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  const std::string track(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or(""));
  const fs::path wav = pkg.parent_path() / (pkg.stem().string() + "-stem.wav");
  std::ofstream(wav, std::ios::binary) << float_wav(std::vector<float>(2 * 48000, 0.5f), 2, 48000);
  const Value added = c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", track,
                                                        text_of(Value(wav.string()))));
  EXPECT_EQ(at(added, "success"), Value(true)) << text_of(added);
  const Value stem =
      c.ok("scene.renderOnly",
           fmt::format(R"({{"sceneId":"{}","options":{{"trackIds":["{}"]}},"register":{{"kind":"stem","sceneId":"{}",)"
                       R"("trackId":"{}","recipe":"mix"}}}})",
                       scene, track, scene, track));
  EXPECT_TRUE(at(stem, "registered").is_object()) << text_of(stem);
  const std::string bus = "00000000-0000-4000-8000-0000000000b1";
  c.ok("panelBus.create", fmt::format(R"({{"sceneId":"{}","panelBusId":"{}"}})", scene, bus));
  c.ok("panelBus.routeTrack", fmt::format(R"({{"panelBusId":"{}","trackId":"{}"}})", bus, track));
  c.ok("panelBus.loadFx", fmt::format(R"({{"panelBusId":"{}","pluginId":"{}"}})", bus, effect));
  c.ok(
      "intent.submit",
      fmt::format(
          R"({{"command":"arrangement.insert","params":{{"arrangementId":"a1","doc":{{"schema":"qor-arrangement/1",)"
          R"("id":"a1","projectId":"{}","name":"Song","instances":{{"i1":{{"id":"i1","orderKey":"a0","variantId":"v1"}}}},)"
          R"("variants":{{"v1":{{"id":"v1","sceneId":"{}","lengthBars":1,"newLayers":"on","layers":{{}}}}}}}}}}}})",
          project, scene));
  return bus;
}

TEST_F(ChildScans, AnArrangementHostsItsOwnCopyOfABusEffectAndServesItsStateAndEditor) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_ADMISSION");
  bundle("QorGain");
  start(QOR_HOST_CHILD_BIN, {{"QOR_LAB_ARR_ADMISSION", ""}});
  ASSERT_TRUE(child_up(engine(), {}));
  (void)scan();
  (void)bus_song(c(), dir.path / "bus.qorproject");

  // The play waits until the arrangement's copy of the bus effect is loaded.
  const Value played = c().ok("arrangement.play", R"({"arrangementId":"a1"})");
  EXPECT_EQ(at(played, "playing"), Value(true)) << text_of(played);
  const Value state = c().ok("arrangement.getState");
  EXPECT_EQ(text_of(at(state, "buildProgress")), R"({"done":1,"total":1})");
  EXPECT_EQ(at(state, "building"), Value(false));
  ASSERT_EQ(at(state, "buses").get_array()->size(), 1u) << text_of(state);
  const Value& bus = item(at(state, "buses"), 0);
  const Value& fx = item(at(bus, "fx"), 0);
  EXPECT_EQ(at(fx, "hosting"), Value("sandbox")) << text_of(fx);
  EXPECT_TRUE(at(fx, "error").is_null());
  const std::string key(at(bus, "busKey").get_string().value_or(""));

  // Its state is the plugin's own, read from the arrangement's chain.
  const Value fx0(qor_json::Object{{"busKey", Value(key)}, {"fxIndex", Value(0)}});
  const Value read = c().ok("arrangement.getBusFxState", text_of(fx0));
  EXPECT_EQ(at(read, "hosting"), Value("sandbox"));
  EXPECT_GT(at(read, "bytes").get_u64().value_or(0), 0u) << text_of(read);
  EXPECT_EQ(text_of(at(read, "host")), R"({"automated":{"dry":false,"wet":false},"dry":0.0,"wet":1.0})");
  const Value beyond = c().call_text("arrangement.getBusFxState", fmt::format(R"({{"busKey":"{}","fxIndex":1}})", key));
  EXPECT_EQ(at(at(beyond, "error"), "message").get_string(), fmt::format("No FX 1 on bus '{}'", key));

  // The gain makes no view: its editor cannot open (the windowed case is
  // the next test).
  const Value shown = c().call_text("arrangement.showBusFxEditor", text_of(fx0));
  EXPECT_EQ(code_of(shown), "PLUGIN_LOAD_FAILED") << text_of(shown);
  EXPECT_EQ(message_of(shown), "the plugin host could not open the editor");
  EXPECT_EQ(text_of(c().ok("arrangement.hideBusFxEditor", R"({"busKey":"nope","fxIndex":0})")),
            R"({"closed":false,"ok":true})");
  stop();
  // The child hosted the copy as the arrangement table's first chain.
  EXPECT_NE(bridge_log(dir.path / "logs").find(R"("msg":"bridge.chainDown","fields":{"chain":2305843009213693953,)"),
            std::string::npos)
      << bridge_log(dir.path / "logs");
}

#ifdef QOR_EDITOR_TESTS
TEST_F(ChildScans, AnArrangementBusEffectsEditorOpensInAWindowOfTheChildAndClosesOnce) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_ADMISSION");
  if (!qor_editor::testing::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
  WatchedDisplay x;
  ASSERT_TRUE(x.server.start());
  ASSERT_TRUE(x.watch());
  auto& peer = x.peer();
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorView", {{"QOR_LAB_ARR_ADMISSION", ""}, {"DISPLAY", x.server.display}}));
  (void)bus_song(c(), dir.path / "view.qorproject", "Qor View");
  EXPECT_EQ(at(c().ok("arrangement.play", R"({"arrangementId":"a1"})"), "playing"), Value(true));
  const auto fx_of = [&](const Value& state) { return item(at(item(at(state, "buses"), 0), "fx"), 0); };
  const Value key = at(item(at(c().ok("arrangement.getState"), "buses"), 0), "busKey");
  const std::string fx0 = text_of(Value(qor_json::Object{{"busKey", key}, {"fxIndex", Value(0)}}));

  // While the open is in flight and once the window is up, the engine holds
  // the editor open: the first hide closes it, a second finds none.
  EXPECT_EQ(text_of(c().ok("arrangement.showBusFxEditor", fx0)), R"({"hosting":"sandbox","ok":true})");
  EXPECT_EQ(at(fx_of(c().ok("arrangement.getState")), "editorOpen"), Value(true));
  const auto window = x_event(peer, XCB_MAP_NOTIFY);
  ASSERT_TRUE(window);
  EXPECT_EQ(peer.map_state(*window), XCB_MAP_STATE_VIEWABLE);
  EXPECT_EQ(text_of(c().ok("arrangement.hideBusFxEditor", fx0)), R"({"closed":true,"ok":true})")
      << bridge_log(dir.path / "logs");
  EXPECT_EQ(at(fx_of(c().ok("arrangement.getState")), "editorOpen"), Value(false));
  EXPECT_TRUE(x_event(peer, XCB_DESTROY_NOTIFY, [&](const xcb_generic_event_t& ev) {
    return reinterpret_cast<const xcb_destroy_notify_event_t&>(ev).window == *window;
  }));
  EXPECT_EQ(text_of(c().ok("arrangement.hideBusFxEditor", fx0)), R"({"closed":false,"ok":true})");
  // The front-end is told of composition editors only.
  for (const Value& ev : c().events) EXPECT_NE(at(ev, "method"), Value("event.pluginEditorClosed")) << text_of(ev);
  stop();
}
#endif

TEST_F(ChildScans, AnInstrumentWithoutAudioInputsFirstOnATrackLeavesItsClipsUnheardUntilItsDryIsHeard) {
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorSine", {}));
  const fs::path pkg = dir.path / "unheard.qorproject";
  const std::string scene = new_song(pkg, "Unheard");
  const std::string track = new_track(scene);
  const fs::path wav = dir.path / "unheard.wav";
  std::ofstream(wav, std::ios::binary) << float_wav(std::vector<float>(2 * 4800, 0.5f), 2, 48000);
  const Value added = c().ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", track,
                                                          text_of(Value(wav.string()))));
  ASSERT_EQ(at(added, "success"), Value(true)) << text_of(added);
  c().ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Sine"}})", track));
  const Value rows = c().ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", track));
  const std::string slot(at(item(rows, 0), "pluginId").get_string().value_or(""));
  // The notice that tells the unheard clips, once its list is empty or not as asked.
  const auto told = [&](bool listed) {
    std::optional<Value> n;
    while ((n = c().event("projectNotice")) &&
           (at(*n, "kind") != Value("clipsUnheard") || at(*n, "items").get_array()->empty() == listed)) {}
    return n;
  };
  // Hosted, the scan's description says the synth takes no audio input and
  // its dry signal is silent: the track's clip is not heard.
  const auto unheard = told(true);
  ASSERT_TRUE(unheard);
  EXPECT_EQ(text_of(*unheard),
            fmt::format(R"({{"items":[{{"count":1,"reason":"The track's instrument takes no audio input, so its audio )"
                        R"(clips are not heard.","slotId":"{}","trackId":"{}"}}],"kind":"clipsUnheard"}})",
                        slot, track));
  // With its dry signal heard the clip is heard again.
  EXPECT_EQ(text_of(c().ok("plugin.setParameter",
                           fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":0,"value":0.5}})", track))),
            R"({"success":true})");
  ASSERT_TRUE(told(false));
}

// Both bundles are described from their module information, which gives
// no channel counts: only the class described as an instrument takes no
// audio, so only the synth's track leaves its clip unheard.
TEST_F(ChildScans, AnEffectDescribedWithoutChannelCountsLeavesNoClipUnheard) {
  bundle("QorGain");
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorSine", {}));
  const std::string scene = new_song(dir.path / "effect.qorproject", "Effect");
  const fs::path wav = dir.path / "effect.wav";
  std::ofstream(wav, std::ios::binary) << float_wav(std::vector<float>(2 * 4800, 0.5f), 2, 48000);
  c().ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  const auto track_with = [&](std::string_view plugin) {
    const std::string track = new_track(scene);
    const Value added = c().ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", track,
                                                            text_of(Value(wav.string()))));
    EXPECT_EQ(at(added, "success"), Value(true)) << text_of(added);
    c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"{}"}})", track, plugin));
    // The listing waits until the chain is hosted.
    (void)c().ok("plugin.listParameters", fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", track));
    return track;
  };
  // The effect's chain is hosted before the synth's track is made, so every
  // compile that judges the synth's track judges the effect's too.
  (void)track_with("Qor Gain");
  const std::string synth = track_with("Qor Sine");
  const Value rows = c().ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", synth));
  const std::string slot(at(item(rows, 0), "pluginId").get_string().value_or(""));
  std::optional<Value> n;
  while ((n = c().event("projectNotice")) &&
         (at(*n, "kind") != Value("clipsUnheard") || at(*n, "items").get_array()->empty())) {}
  ASSERT_TRUE(n);
  EXPECT_EQ(text_of(*n),
            fmt::format(R"({{"items":[{{"count":1,"reason":"The track's instrument takes no audio input, so its audio )"
                        R"(clips are not heard.","slotId":"{}","trackId":"{}"}}],"kind":"clipsUnheard"}})",
                        slot, synth));
  EXPECT_EQ(text_of(at(at(c().ok("project.snapshot"), "schedule"), "clipsUnheard")), text_of(at(*n, "items")));
}

TEST_F(ChildScans, ABusEffectTheMemoryAdmissionRefusesIsToldWithItsReason) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_ADMISSION");
  bundle("QorGain");
  start(QOR_HOST_CHILD_BIN, {{"QOR_LAB_ARR_ADMISSION", "only 1 MiB free"}});
  ASSERT_TRUE(child_up(engine(), {}));
  (void)scan();
  const std::string bus = bus_song(c(), dir.path / "refused.qorproject");
  c().events.clear();
  const Value played = c().ok("arrangement.play", R"({"arrangementId":"a1"})");
  EXPECT_EQ(at(played, "playing"), Value(true)) << text_of(played);
  const std::string reason =
      "not enough memory for the arrangement's own copy of this effect (only 1 MiB free); the live bus plays without "
      "it";
  std::optional<Value> told;
  while ((told = c().event("projectNotice")) && at(*told, "kind") != Value("notCompiled")) {}
  ASSERT_TRUE(told);
  const Value& left_out = item(at(*told, "items"), 0);
  EXPECT_EQ(at(left_out, "reason"), Value(reason)) << text_of(*told);
  const Value state = c().ok("arrangement.getState");
  const Value& fx = item(at(item(at(state, "buses"), 0), "fx"), 0);
  EXPECT_EQ(at(fx, "hosting"), Value("notCompiled"));
  EXPECT_EQ(at(fx, "error"), Value(reason));
  EXPECT_EQ(text_of(at(state, "buildProgress")), R"({"done":0,"total":0})");
  const Value key = at(item(at(state, "buses"), 0), "busKey");
  const Value shown = c().call_text("arrangement.showBusFxEditor",
                                    text_of(Value(qor_json::Object{{"busKey", key}, {"fxIndex", Value(0)}})));
  EXPECT_EQ(at(at(shown, "error"), "message").get_string(),
            fmt::format("FX 0 on bus '{}' is not loaded", key.get_string().value_or("")));
  (void)bus;
}

/// The next "projectNotice" of that kind (earlier ones of other kinds are passed over).
std::optional<Value> notice_of_kind(Client& c, std::string_view kind) {
  std::optional<Value> got;
  while ((got = c.event("projectNotice")) && at(*got, "kind") != Value(kind)) {}
  return got;
}

TEST_F(ChildScans, ABusEffectEditedInTheSongAndTheArrangementKeepsOneEditAndTellsOfTheOther) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_ADMISSION");
  bundle("QorGain");
  start(QOR_HOST_CHILD_BIN, {{"QOR_LAB_ARR_ADMISSION", ""}});
  ASSERT_TRUE(child_up(engine(), {}));
  (void)scan();
  const std::string bus = bus_song(c(), dir.path / "both.qorproject");
  const Value listed = c().ok("panelBus.listFx", fmt::format(R"({{"panelBusId":"{}"}})", bus));
  const std::string slot(at(item(listed, 0), "pluginId").get_string().value_or(""));
  const std::string dropped =
      fmt::format(R"({{"flagged":true,"kept":"composition","kind":"busFxEditDropped","slotId":"{}"}})", slot);
  const Value played = c().ok("arrangement.play", R"({"arrangementId":"a1"})");
  ASSERT_EQ(at(played, "playing"), Value(true)) << text_of(played);
  // A set reaches the song's effect and the arrangement's copy; the song's
  // is the one the engine edited, the copy only follows.
  const auto set = [&](double v) {
    return text_of(c().ok("plugin.setParameter",
                          fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":2,"value":{}}})", bus, v)));
  };
  EXPECT_EQ(set(0.25), R"({"success":true})");
  // The autosave's save point reads both and keeps the song's edit; the
  // notice is told without another request.
  auto told = notice_of_kind(c(), "busFxEditDropped");
  ASSERT_TRUE(told);
  EXPECT_EQ(text_of(*told), dropped);

  // The return to the song reads the arrangement's moved copy at once: the
  // hand-back's owed state is settled by that read, not left to run late.
  EXPECT_EQ(set(0.5), R"({"success":true})");
  c().events.clear();
  EXPECT_EQ(at(c().ok("transport.play"), "success"), Value(true));
  std::optional<Value> next;
  while ((next = c().event("projectNotice")) && at(*next, "kind") != Value("busFxEditDropped"))
    EXPECT_NE(at(*next, "kind"), Value("handbackStateLate")) << text_of(*next);
  ASSERT_TRUE(next);
  EXPECT_EQ(text_of(*next), dropped);
}

// The install a live chain's slot settled on, and the master monitor's, is
// the machine's choice from then on, kept in the scan record folder as a
// render's is.
TEST_F(ChildScans, LiveLoadsRecordTheMachinesPluginChoices) {
  bundle("QorBulk");
  ASSERT_NO_FATAL_FAILURE(start_scanned("QorGain", {}));
  const std::string scene = new_song(dir.path / "choice.qorproject", "Choice");
  const std::string track = new_track(scene);
  c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", track));
  EXPECT_EQ(text_of(c().ok("masterMonitor.loadFx", R"({"pluginId":"Qor Bulk"})")), R"({"index":0})");
  const auto chosen = [&](std::string_view id) {
    const auto got = sr::choices::MachineChoices::decode(slurp(record_dir() / "plugin-choices.json"));
    const auto* choices = std::get_if<sr::choices::MachineChoices>(&got);
    return choices ? choices->last_resolved(sr::Format::Vst3, id) : std::nullopt;
  };
  EXPECT_TRUE(eventually([&] {
    return chosen(kGainId) == vst3("QorGain").string() &&
           chosen("514f5242554c4b000000000000000001") == vst3("QorBulk").string();
  })) << slurp(record_dir() / "plugin-choices.json");
}

TEST_F(ChildScans, ASlotWhosePluginAScanFindsIsToldResolved) {
  bundle("QorGain");
  start();
  ASSERT_TRUE(child_up(engine(), {}));
  const std::string scene = new_song(dir.path / "late.qorproject", "Late");
  const std::string track = new_track(scene);
  c().ok(
      "intent.submit",
      fmt::format(
          R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"external","enabled":true,"format":"vst3","identifier":"{}","stateRef":null}}}}}})",
          track, kGainId));
  const Value rows = c().ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", track));
  const std::string slot(at(item(rows, 0), "pluginId").get_string().value_or(""));
  const auto next_notice = [&](std::string_view kind) {
    std::optional<Value> n;
    while ((n = c().event("projectNotice")) && at(*n, "kind").get_string() != kind) {}
    return n;
  };
  // Not scanned yet: told once; the scan that finds it withdraws the notice.
  const auto told = next_notice("pluginNotResolved");
  ASSERT_TRUE(told);
  EXPECT_EQ(at(*told, "code").get_string(), "scanRecordAbsent") << text_of(*told);
  (void)scan();
  const auto resolved = next_notice("pluginResolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(text_of(*resolved),
            fmt::format(R"({{"code":"scanRecordAbsent","kind":"pluginResolved","slotId":"{}"}})", slot));
}

// A song opened as soon as the engine serves, by its first request or at its
// start, while the machine's scan record is still being read (a slow disk):
// its slots resolve against the record, never against none, so the plugin is
// hosted with its stored state and no slot is told unresolved, then resolved.
TEST_F(ChildScans, ASongOpenedAtOnceResolvesItsSlotsAgainstTheRecordStillBeingRead) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_SCAN_RECORD_PAUSE_MS");
  bundle("QorGain");
  const fs::path pkg = dir.path / "early.qorproject";
  std::string track;
  {
    start();
    ASSERT_TRUE(child_up(engine(), {}));
    (void)scan();
    track = new_track(new_song(pkg, "Early"));
    c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", track));
    ASSERT_EQ(text_of(c().ok("plugin.setParameter",
                             fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":2,"value":0.25}})", track))),
              R"({"success":true})");
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    stop();
  }
  struct Case {
    const char* what;
    bool at_start;  ///< opened by the start's own open (answered to nobody)
  };
  for (const Case& k : {Case{"opened by the first request", false}, Case{"opened at the start", true}}) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> more;
    if (k.at_start) more = {"--project", pkg.string()};
    ASSERT_NO_FATAL_FAILURE(start(QOR_HOST_CHILD_BIN, {{"QOR_LAB_SCAN_RECORD_PAUSE_MS", "3000"}}, {}, more));
    std::vector<Value> notices;
    if (!k.at_start) {
      const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
      const Value& told = at(opened, "notices");
      if (told.is_array()) notices.assign(told.as_array().begin(), told.as_array().end());
    }
    EXPECT_EQ(text_of(at(c().ok("plugin.getParameter",
                                fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":2}})", track)),
                         "currentValue")),
              "0.25");
    for (const auto& e : c().events)
      if (at(e, "method") == Value("event.projectNotice")) notices.push_back(at(e, "params"));
    for (const auto& n : notices) {
      EXPECT_NE(at(n, "kind"), Value("pluginNotResolved")) << text_of(n);
      EXPECT_NE(at(n, "kind"), Value("pluginResolved")) << text_of(n);
    }
    stop();
  }
}

#ifdef QOR_FAKE_SCAN_BIN
// A scripted child in place of the real one, its misdeed picked by each bundle's name.
TEST_F(ChildScans, AChildThatMisbehavesIsJudgedByHowItEnded) {
  for (auto n : {"ok", "exit75", "exit0", "flood", "fork-late"}) {
    fs::create_directories(vst3(n) / "Contents");
    std::ofstream(vst3(n) / "Contents" / "moduleinfo.json") << "{}";
  }
  start(QOR_FAKE_SCAN_BIN, {{"QOR_FAKE_SCAN", "by-name"}});
  const Value end = scan();
  EXPECT_EQ(at(end, "probed").get_u64(), 5u) << text_of(end);
  const Value list = at(last_answer, "result");
  ASSERT_EQ(list.get_array()->size(), 1u) << text_of(last_answer);
  EXPECT_EQ(at(item(list, 0), "name").get_string(), "Fake");
  const auto entries = read();
  using V = sr::Verdict;
  const auto verdict = [&](const char* n) -> const V& { return *entries.at(vst3(n).string()).result; };
  EXPECT_EQ(verdict("exit75"), V{qor_bridge::codec::VerdictTimeout{qor_bridge::codec::TimeoutKind::Step}});
  for (const char* n : {"exit0", "flood", "fork-late"})
    EXPECT_EQ(verdict(n), (V{qor_bridge::codec::VerdictCrashed{std::nullopt, 0}})) << n;
  for (const char* n : {"exit75", "exit0", "flood", "fork-late"})
    EXPECT_EQ(entries.at(vst3(n).string()).strikes, 1u) << n;
  EXPECT_EQ(entries.at(vst3("ok").string()).strikes, 0u);
  EXPECT_EQ(c().ok("plugin.getBlacklist").get_array()->size(), 4u);
}
#endif

}  // namespace plugin_scan_test

#endif
