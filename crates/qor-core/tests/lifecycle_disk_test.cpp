// The project lifecycle judged by what is on disk: after each step an outside
// reader (a Node script that knows only the package layout, and sha256sum)
// checks the package's manifest, files and journal against what the engine
// answered; packages that were moved, copied or tampered with while closed
// open the way a user meets them; refused opens leave the folder untouched.
#include <functional>
#include <optional>

#include "../../ffi/tests/as_user.hpp"
#include "control_fixture.hpp"

using namespace control_fixture;

namespace lifecycle_disk {

bool have_node() { return ::access("/usr/bin/node", X_OK) == 0; }

/// What the outside reader finds in a package (see package_check.js).
Value outside(const fs::path& pkg) {
  const std::string out =
      shell_output(fmt::format("/usr/bin/node '{}/package_check.js' '{}' 2>&1", QOR_TEST_DATA_DIR, pkg.string()));
  auto v = qor_json::parse(out);
  EXPECT_TRUE(v) << out;
  return v ? *v : Value();
}

/// The outside reader's problems, empty when the package verifies.
std::string problems_of(const Value& checked) { return text_of(at(checked, "problems")); }

std::string sha256sum(const fs::path& file) {
  return shell_output(fmt::format("sha256sum '{}'", file.string())).substr(0, 64);
}

/// Every file under a folder with its hash, and every folder: to tell that
/// nothing in it changed.
std::string tree_of(const fs::path& dir) {
  return shell_output(
      fmt::format("cd '{}' && find . -print | LC_ALL=C sort && find . -type f -print0 | LC_ALL=C sort -z | "
                  "xargs -0 sha256sum",
                  dir.string()));
}

std::string code_of(const Value& env) {
  return std::string(at(at(at(env, "error"), "data"), "errorCode").get_string().value_or(""));
}

std::string path_of(const fs::path& p) { return text_of(Value(qor_json::Object{{"path", Value(p.string())}})); }

std::string bpm(double v) { return fmt::format(R"({{"command":"project.setTempo","params":{{"bpm":{}}}}})", v); }

/// The id a create answers: the bare id, or under its own key.
std::string id_in(const Value& answer, std::string_view key) {
  if (const auto s = answer.get_string()) return std::string(*s);
  return std::string(at(answer, key).get_string().value_or(""));
}

std::uint64_t u64(const Value& v) { return v.get_u64().value_or(~0ull); }

// A song saved, edited, stopped, killed and copied, in a folder whose name
// holds spaces and letters beyond ASCII. After each step the outside reader
// verifies every listed file and the journal's committed prefix, and finds the
// generation, the committed seq and the document the engine answered.
TEST(LifecycleDisk, EachStepLeavesAPackageAnOutsideReaderVerifies) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  TempDir songs;
  const fs::path folder = songs.path / "My Songs \u266b";
  fs::create_directories(folder);
  const fs::path pkg = folder / "Nuit d\u2019\u00e9t\u00e9 2.qorproject";
  const fs::path kick = folder / "kick drum.wav";
  std::ofstream(kick, std::ios::binary) << sine_wav(0.2, 0.5, 55.0);
  std::string project_id;
  std::uint64_t stopped_at = 0;
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    const Value made = c.ok("project.new", text_of(Value(qor_json::Object{{"name", Value("Nuit d\u2019\u00e9t\u00e9")},
                                                                          {"path", Value(pkg.string())}})));
    ASSERT_EQ(at(made, "success"), Value(true)) << text_of(made);
    EXPECT_EQ(at(made, "path"), Value(pkg.string()));
    Value checked = outside(pkg);
    EXPECT_EQ(problems_of(checked), "[]");
    EXPECT_EQ(at(checked, "generation"), at(at(made, "committed"), "generation"));
    EXPECT_EQ(at(checked, "formatVersion"), at(checked, "ledgerFormat"));
    EXPECT_EQ(at(at(checked, "project"), "name"), Value("Nuit d\u2019\u00e9t\u00e9"));
    project_id = std::string(at(at(checked, "project"), "id").get_string().value_or(""));
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "id"), Value(project_id));

    const std::string scene = id_in(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})"), "sceneId");
    const std::string track =
        id_in(c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Kick"}})", scene)), "trackId");
    EXPECT_EQ(at(c.ok("audio.addClip",
                      text_of(Value(qor_json::Object{{"trackId", Value(track)}, {"filePath", Value(kick.string())}}))),
                 "success"),
              Value(true));
    c.ok("intent.submit", bpm(123.5));
    const Value saved = c.ok("project.save");
    ASSERT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
    checked = outside(pkg);
    EXPECT_EQ(problems_of(checked), "[]");
    EXPECT_EQ(at(checked, "generation"), at(saved, "generation"));
    EXPECT_EQ(at(at(at(checked, "logs"), "intents.jsonl"), "lastSeq"), at(saved, "lastSeq"));
    EXPECT_EQ(at(at(checked, "journal"), "lastSeq"), at(saved, "lastSeq"));
    EXPECT_EQ(num(at(at(checked, "project"), "tempo")), 123.5);
    // The clip's file is in the package under the name of its own hash.
    EXPECT_EQ(at(at(checked, "audio"), sha256sum(kick)), Value(static_cast<std::uint64_t>(fs::file_size(kick))))
        << text_of(at(checked, "audio"));

    // Answered edits after the save; the stop commits them all.
    for (int i = 0; i < 5; ++i) stopped_at = u64(at(c.ok("intent.submit", bpm(124 + i)), "seq"));
    EXPECT_EQ(core.stop(), 0);
    checked = outside(pkg);
    EXPECT_EQ(problems_of(checked), "[]");
    EXPECT_EQ(at(at(at(checked, "logs"), "intents.jsonl"), "lastSeq"), Value(stopped_at));
    EXPECT_EQ(at(at(checked, "journal"), "lastSeq"), Value(stopped_at));
    EXPECT_GT(u64(at(checked, "generation")), u64(at(saved, "generation")));
    EXPECT_EQ(num(at(at(checked, "project"), "tempo")), 128.0);
  }
  std::uint64_t committed = 0;
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    const Value opened = c.ok("project.open", path_of(pkg));
    EXPECT_EQ(at(opened, "path"), Value(pkg.string()));
    EXPECT_EQ(at(opened, "seq"), Value(stopped_at));
    EXPECT_EQ(at(opened, "replayed"), Value(0));
    EXPECT_EQ(at(at(opened, "identity"), "copiedFrom"), Value()) << text_of(opened);
    committed = u64(at(c.ok("project.save"), "lastSeq"));
    for (int i = 0; i < 20; ++i) c.ok("intent.submit", bpm(60 + i));
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  // Killed: the committed prefix still verifies, and the next open replays
  // exactly the journal's lines beyond it.
  const Value killed = outside(pkg);
  EXPECT_EQ(problems_of(killed), "[]");
  EXPECT_EQ(at(at(at(killed, "logs"), "intents.jsonl"), "lastSeq"), Value(committed));
  const std::uint64_t on_disk = u64(at(at(killed, "journal"), "lastSeq"));
  EXPECT_GE(on_disk, committed);
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Value opened = c.ok("project.open", path_of(pkg));
  EXPECT_EQ(at(opened, "seq"), Value(on_disk)) << text_of(opened);
  EXPECT_EQ(at(opened, "replayed"), Value(on_disk - committed));
  if (on_disk > committed) {
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"),
              Value(60.0 + static_cast<double>(on_disk - committed - 1)));
  }

  // A save as and an export, each a package of its own that verifies.
  const fs::path copy = folder / "Copie \u00fc.qorproject", out = folder / "Export \u00df.qorproject";
  const Value saved_as = c.ok("project.saveAs", path_of(copy));
  ASSERT_EQ(at(saved_as, "success"), Value(true)) << text_of(saved_as);
  Value checked = outside(copy);
  EXPECT_EQ(problems_of(checked), "[]");
  EXPECT_EQ(at(at(checked, "project"), "id"), at(saved_as, "projectId"));
  EXPECT_NE(at(saved_as, "projectId"), Value(project_id));
  EXPECT_EQ(at(checked, "generation"), at(at(saved_as, "committed"), "generation"));
  EXPECT_EQ(at(at(checked, "journal"), "lastSeq"), Value(on_disk));
  checked = outside(pkg);
  EXPECT_EQ(problems_of(checked), "[]");
  EXPECT_EQ(at(at(checked, "project"), "id"), Value(project_id)) << "the source keeps its id";
  EXPECT_EQ(at(at(at(checked, "logs"), "intents.jsonl"), "lastSeq"), Value(on_disk))
      << "the save as committed the source first";
  c.ok("intent.submit", bpm(99));
  const Value exported = c.ok("project.export", text_of(Value(qor_json::Object{{"dest", Value(out.string())}})));
  ASSERT_EQ(at(exported, "success"), Value(true)) << text_of(exported);
  checked = outside(out);
  EXPECT_EQ(problems_of(checked), "[]");
  EXPECT_EQ(at(at(checked, "logs"), "intents.jsonl").is_object(), true) << text_of(checked);
  EXPECT_EQ(num(at(at(checked, "project"), "tempo")), 99.0);
}

/// Replaces the first `from` in a file with `to`; false when it holds none.
bool edit(const fs::path& file, std::string_view from, std::string_view to) {
  std::string text = slurp(file);
  const auto at_from = text.find(from);
  if (at_from == std::string::npos) return false;
  text.replace(at_from, from.size(), to);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  return true;
}

/// Whether the answer carries a notice of that kind whose "why" holds `why`.
bool has_notice(const Value& answer, std::string_view kind, std::string_view why = "") {
  for (const auto& n : at(answer, "notices").as_array())
    if (at(n, "kind") == Value(kind) && at(n, "why").get_string().value_or("").find(why) != std::string_view::npos)
      return true;
  return false;
}

// Packages damaged or changed by hand while closed, as a user meets them:
// each opens at the newest state that still verifies and says what it did,
// or is refused with its exact error and left exactly as it was. A package
// that opened is, once closed, whole again for the outside reader.
TEST(LifecycleDisk, APackageTamperedWithWhileClosed) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path songs = core.dir.path / "songs", base = songs / "base.qorproject";
  fs::create_directories(songs);
  c.ok("project.new", path_of(base));
  // Two commits, so that the package has a previous generation to fall back to.
  c.ok("intent.submit", bpm(101));
  c.ok("project.save");
  c.ok("intent.submit", bpm(102));
  c.ok("project.save");
  c.ok("intent.submit", bpm(103));
  c.ok("project.close");
  ASSERT_EQ(problems_of(outside(base)), "[]");

  const std::string tempo_103 = "\"tempo\": 103";
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> tamper;
    std::string refused;   ///< the error envelope, when the open is refused
    std::string mode;      ///< else the mode it opens in,
    std::uint64_t seq;     ///< the document's seq,
    double tempo;          ///< its tempo,
    const char* notice;    ///< a notice kind it must carry ("" for none of its own)
    const char* why = "";  ///< and what its "why" says
  };
  const auto fell_back = [](const char* what, std::function<bool(const fs::path&)> f) {
    return Case{what, std::move(f), "", "readWrite", 3, 103.0, "fellBack"};
  };
  const std::vector<Case> cases = {
      fell_back("project.json edited by hand",
                [&](const fs::path& p) { return edit(p / "project.json", tempo_103, "\"tempo\": 109"); }),
      fell_back("project.json removed", [](const fs::path& p) { return fs::remove(p / "project.json"); }),
      fell_back("a manifest hash that does not match",
                [](const fs::path& p) {
                  std::string m = slurp(p / "manifest.json");
                  const auto digit = m.find("\"sha256\": \"") + 11;
                  m[digit] = m[digit] == '0' ? '1' : '0';
                  std::ofstream(p / "manifest.json", std::ios::binary | std::ios::trunc) << m;
                  return true;
                }),
      fell_back("manifest.json removed", [](const fs::path& p) { return fs::remove(p / "manifest.json"); }),
      // The documents as saved verify: they are shown, not an older generation's.
      {"the committed journal cut short",
       [](const fs::path& p) {
         fs::resize_file(p / "intents.jsonl", fs::file_size(p / "intents.jsonl") - 20);
         return true;
       },
       "", "recovery", 3, 103.0, "recovery", "log intents.jsonl does not hold its committed prefix"},
      {"a torn line after the committed ones",
       [](const fs::path& p) {
         std::ofstream(p / "intents.jsonl", std::ios::binary | std::ios::app) << R"({"seq":4,"command":"pro)";
         return true;
       },
       "", "readWrite", 3, 103.0, "tornTail"},
      {"a garbled line after the committed ones",
       [](const fs::path& p) {
         std::ofstream(p / "intents.jsonl", std::ios::binary | std::ios::app) << "{\"seq\":4,\"comm\n";
         return true;
       },
       "", "readWrite", 3, 103.0, "repaired", "intents.jsonl: a broken line where seq 4 was due (line 4: "},
      {"a newer format",
       [](const fs::path& p) { return edit(p / "manifest.json", "\"formatVersion\": 1", "\"formatVersion\": 9"); }, "",
       "reader", 3, 103.0, "formatNewer"},
      {"a newer schema",
       [](const fs::path& p) {
         return edit(p / "manifest.json", "qor-project/1", "qor-project/2") &&
                edit(p / "manifest.prev.json", "qor-project/1", "qor-project/2");
       },
       R"({"code":-32603,"data":{"details":{"path":"manifest.json","schema":"qor-project/2","supported":"qor-project/1"},"errorCode":"PROJECT_SCHEMA_UNSUPPORTED"},"message":"the package's schema qor-project/2 is a newer major than this core's qor-project/1: opened as a reader"})",
       "", 0, 0, ""},
      {"both manifests removed",
       [](const fs::path& p) { return fs::remove(p / "manifest.json") && fs::remove(p / "manifest.prev.json"); },
       R"({"code":-32603,"data":{"details":{"path":"%P%","why":"no manifest"},"errorCode":"NOT_A_PACKAGE"},"message":"%P%: no manifest"})",
       "", 0, 0, ""},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path pkg = songs / fmt::format("case {}.qorproject", ++n);
    fs::copy(base, pkg, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_TRUE(k.tamper(pkg));
    const std::string before = tree_of(pkg);
    c.take_names();
    const Value env = c.call_text("project.open", path_of(pkg));
    if (!k.refused.empty()) {
      std::string want = k.refused;
      for (std::size_t i; (i = want.find("%P%")) != std::string::npos;) want.replace(i, 3, pkg.string());
      EXPECT_EQ(error_of(env), want);
      EXPECT_EQ(tree_of(pkg), before) << "a refused open writes nothing";
      EXPECT_EQ(code_of(c.call("project.snapshot")), "NO_PROJECT");
      continue;
    }
    const Value opened = at(env, "result");
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(env);
    EXPECT_EQ(at(opened, "mode"), Value(k.mode));
    EXPECT_EQ(at(opened, "seq"), Value(k.seq)) << text_of(opened);
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(k.tempo));
    if (*k.notice) {
      EXPECT_TRUE(has_notice(opened, k.notice, k.why)) << text_of(at(opened, "notices"));
    }
    // A recovery open says so first; a cut torn line names its bytes.
    const auto& notices = at(opened, "notices").as_array();
    if (k.mode == "recovery") {
      ASSERT_FALSE(notices.empty());
      EXPECT_EQ(at(notices.front(), "kind"), Value("recovery")) << text_of(at(opened, "notices"));
    }
    for (const auto& x : notices) {
      if (at(x, "kind") == Value("tornTail")) {
        EXPECT_EQ(text_of(x), R"({"bytes":23,"kind":"tornTail","path":"intents.jsonl"})");
      }
    }
    // Every notice of the answer was published before it, in the same order.
    std::vector<Value> published;
    for (const auto& e : c.events)
      if (at(e, "method") == Value("event.projectNotice")) published.push_back(at(e, "params"));
    published.resize(std::min(published.size(), at(opened, "notices").as_array().size()));
    EXPECT_EQ(text_of(Value(qor_json::Array(published.begin(), published.end()))), text_of(at(opened, "notices")));
    if (k.mode == "reader") {
      EXPECT_EQ(tree_of(pkg), before) << "a reader writes nothing";
    }
    c.ok("project.close");
    if (k.mode == "readWrite") {
      EXPECT_EQ(problems_of(outside(pkg)), "[]");
    }
  }
  // The garbled line was cut, and is kept in the trash for whoever wants it.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(songs / "case 7.qorproject" / "trash"))
    kept = kept || (e.path().filename().string().starts_with("intents.jsonl.broken-4") &&
                    slurp(e.path()) == "{\"seq\":4,\"comm\n");
  EXPECT_TRUE(kept);
}

}  // namespace lifecycle_disk

namespace lifecycle_disk {

bool muted(Client& c, std::string_view deck) {
  return at(at(c.ok("deck.getState", fmt::format(R"({{"deckId":"{}"}})", deck)), "state"), "isMuted") == Value(true);
}

// A song made without a package and then given one by "project.save": what
// the unsaved song held (its session, its scene loop ranges, its undo and
// redo) is in the new package, and still there after a close and
// an open and after a restart of the engine.
TEST(LifecycleDisk, TheFirstSaveOfAnUnsavedSongKeepsWhatItHeld) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  TempDir songs;
  const fs::path pkg = songs.path / "first.qorproject";
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    const std::string a = id_in(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})"), "sceneId");
    const std::string b = id_in(c.ok("scene.create", R"({"name":"B","deckId":"loop-b"})"), "sceneId");
    c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Kick"}})", a));
    c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", b));
    c.ok("deck.mute", R"({"deckId":"loop-b"})");
    c.ok("scene.setLoopRange", fmt::format(R"({{"sceneId":"{}","startBar":0,"endBar":1}})", a));
    for (double t : {101.0, 102.0, 103.0}) c.ok("intent.submit", bpm(t));
    c.ok("intent.undo");
    const std::string ranges = text_of(c.ok("scene.getLoopRanges"));

    const Value saved = c.ok("project.save", path_of(pkg));
    ASSERT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
    EXPECT_EQ(at(saved, "path"), Value(pkg.string()));
    Value checked = outside(pkg);
    EXPECT_EQ(problems_of(checked), "[]");
    EXPECT_EQ(at(at(checked, "journal"), "lastSeq"), at(saved, "seq"));
    EXPECT_EQ(num(at(at(checked, "project"), "tempo")), 102.0);
    EXPECT_TRUE(muted(c, "loop-b"));
    EXPECT_EQ(text_of(c.ok("scene.getLoopRanges")), ranges);
    // The session reaches the new package's session file without another change.
    EXPECT_TRUE(eventually([&] { return slurp(pkg / ".cache" / "session.json").find(b) != std::string::npos; }))
        << slurp(pkg / ".cache" / "session.json");

    // The undone edit is still there to redo, then to undo again.
    EXPECT_EQ(at(c.ok("intent.redo"), "redoes"), Value(6));
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(103.0));
    c.ok("intent.undo");
    c.ok("project.close");
    const Value opened = c.ok("project.open", path_of(pkg));
    EXPECT_EQ(at(opened, "seq"), Value(9)) << text_of(opened);
    EXPECT_TRUE(muted(c, "loop-b"));
    EXPECT_FALSE(muted(c, "loop-a"));
    EXPECT_EQ(text_of(c.ok("scene.getLoopRanges")), ranges) << "the ranges stay with the package while the engine runs";
    EXPECT_EQ(at(c.ok("intent.history"), "redoDepth"), Value(1));
    EXPECT_EQ(core.stop(), 0);
  }
  EXPECT_EQ(problems_of(outside(pkg)), "[]");
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  c.ok("project.open", path_of(pkg));
  EXPECT_TRUE(muted(c, "loop-b"));
  EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(102.0));
  EXPECT_EQ(at(c.ok("intent.redo"), "redoes"), Value(6));
}

}  // namespace lifecycle_disk

namespace lifecycle_disk {

/// One machine's folders, on which engines are started one after another,
/// as a user restarts the app after a crash.
struct Machine {
  TempDir dir;
  std::optional<Engine> engine;
  std::uint16_t port = 0;

  Machine() {
    for (auto d : {"home", "crash", "logs", "t"}) fs::create_directories(dir.path / d);
  }
  bool start() {
    Options o;
    port = start_on_own_machine(engine, dir.path, {"--use-dummy-device"}, {}, o);
    return port != 0;
  }
  void kill() {
    engine->signal(SIGKILL);
    engine->wait();
  }
  fs::path lock_file() const {
    return dir.path / "home" / "Library" / "Application Support" / "qor-core" / "core.lock";
  }
};

/// The packages in a folder, less the given one, by name.
std::vector<std::string> others_in(const fs::path& folder, const fs::path& but) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path() != but) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The engine killed at points spread over a save as and over an export of a
// song with a few megabytes of audio and edits not yet committed. Each time
// the source still verifies and opens at its last answered edit; the
// destination is absent or a package that verifies and opens whole; and the
// next engine on the same machine takes the machine lock the killed one held.
TEST(LifecycleDisk, AKillDuringSaveAsOrExportLosesNothing) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  Machine m;
  const fs::path songs = m.dir.path / "songs", model = songs / "model.qorproject";
  fs::create_directories(songs);
  std::string project_id;
  ASSERT_TRUE(m.start());
  {
    Client c(m.port);
    c.ok("project.new", path_of(model));
    c.ok("project.close");
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(add_package_blob(model, sine_wav(20.0, 0.5, 110.0 + i)).empty());
    c.ok("project.open", path_of(model));
    project_id = std::string(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
    c.ok("intent.submit", bpm(100));
    c.ok("project.save");
    c.ok("intent.submit", bpm(101));
    c.ok("project.close");
  }
  ASSERT_EQ(problems_of(outside(model)), "[]");

  int run = 0;
  // Each run: a fresh copy of the model, one more edit, the copy asked for,
  // and a kill `fraction` of the way through a copy's usual time (none: the
  // copy is timed instead).
  auto attempt = [&](const std::string& method, std::optional<double> fraction,
                     std::chrono::microseconds& took) -> std::pair<fs::path, fs::path> {
    // The run before is judged by now; its two songs would only add up on a shared disk.
    if (run > 0) fs::remove_all(songs / fmt::format("run {}", run));
    const fs::path folder = songs / fmt::format("run {}", ++run), src = folder / "source.qorproject",
                   dest = folder / "dest.qorproject";
    fs::create_directories(folder);
    fs::copy(model, src, fs::copy_options::recursive);
    Client c(m.port);
    EXPECT_EQ(at(c.ok("project.open", path_of(src)), "success"), Value(true));
    EXPECT_EQ(u64(at(c.ok("intent.submit", bpm(102)), "seq")), 3u);
    // An answered edit reaches the journal a moment later; the kill is aimed at the copy.
    EXPECT_TRUE(eventually([&] { return journal_lines(src).size() == 3; }));
    const Value params(qor_json::Object{{method == "project.export" ? "dest" : "path", Value(dest.string())}});
    const auto t0 = std::chrono::steady_clock::now();
    const auto id = c.post(method, params);
    if (!fraction) {
      const Value done = c.answer(id);
      took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
      EXPECT_EQ(at(at(done, "result"), "success"), Value(true)) << method << " " << text_of(done);
      c.ok("project.close");
      return {src, dest};
    }
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<std::int64_t>(*fraction * took.count())));
    m.kill();
    EXPECT_TRUE(m.start()) << "the next engine starts on the same machine";
    return {src, dest};
  };

  for (const std::string method : {"project.saveAs", "project.export"}) {
    std::chrono::microseconds took{};
    attempt(method, std::nullopt, took);
    for (int step = 0; step <= 12; ++step) {
      const double fraction = step * 0.1;
      SCOPED_TRACE(fmt::format("{} killed at {} of {} us", method, fraction, took.count()));
      const auto [src, dest] = attempt(method, fraction, took);
      // The new engine holds the machine lock that the killed one had.
      EXPECT_EQ(slurp(m.lock_file()), fmt::format("{}\n", m.engine->pid()));
      for (const auto& name : others_in(src.parent_path(), src))
        EXPECT_TRUE(name == "dest.qorproject" || name.starts_with(".dest.qorproject.tmp-")) << name;
      // A kill inside a commit (the source's before its copy, the copy's own
      // with its new id) may leave the files ahead of the manifest, which the
      // next open settles from the commit journal: the outside reader judges
      // each package once the engine has opened and closed it.
      Client c(m.port);
      const Value opened = c.ok("project.open", path_of(src));
      EXPECT_EQ(at(opened, "seq"), Value(3)) << text_of(opened);
      EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(102.0));
      c.ok("project.close");
      const Value checked = outside(src);
      EXPECT_EQ(problems_of(checked), "[]");
      EXPECT_EQ(at(at(checked, "project"), "id"), Value(project_id));
      if (!fs::exists(dest)) continue;
      const Value copy = c.ok("project.open", path_of(dest));
      EXPECT_EQ(at(copy, "success"), Value(true)) << text_of(copy);
      EXPECT_EQ(at(copy, "mode"), Value("readWrite")) << text_of(copy);
      EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(102.0));
      c.ok("project.close");
      EXPECT_EQ(problems_of(outside(dest)), "[]");
      // The source is still itself after its copy was opened.
      const Value again = c.ok("project.open", path_of(src));
      EXPECT_EQ(at(at(again, "identity"), "copiedFrom"), Value()) << text_of(again);
      EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "id"), Value(project_id));
      c.ok("project.close");
    }
  }
}

}  // namespace lifecycle_disk

namespace lifecycle_disk {

/// Writes a package's project.json and format version as an older engine
/// left them: the manifest lists the new bytes, the ledger stops at the step.
void make_older(const fs::path& pkg, const std::string& project, std::uint32_t format) {
  static constexpr const char* kSteps[] = {
      "create",         "arrangements", "audio-clips",   "empty-samplers",   "tracktion-builtins",
      "app-data",       "entity-data",  "arr-batch-ids", "intent-batch-ids", "volume-automation",
      "intent-skipped", "media-index",  "host-mix"};
  qor_json::Array steps;
  for (std::uint32_t i = 0; i < format; ++i)
    steps.push_back(Value(qor_json::Object{{"formatVersion", Value(i + 1)}, {"step", Value(kSteps[i])}}));
  const std::string ledger = text_of(Value(qor_json::Object{{"formatVersion", Value(format)},
                                                            {"schema", Value("qor-project/1")},
                                                            {"steps", Value(std::move(steps))}}));
  std::ofstream(pkg / "project.json", std::ios::binary | std::ios::trunc) << project;
  std::ofstream(pkg / "schema" / "ledger.json", std::ios::binary | std::ios::trunc) << ledger;
  auto manifest = qor_json::parse(slurp(pkg / "manifest.json"));
  ASSERT_TRUE(manifest);
  auto& files = manifest->as_object().find("files")->as_object();
  for (const char* name : {"project.json", "schema/ledger.json"})
    files.insert_or_assign(name, Value(qor_json::Object{{"sha256", Value(sha256sum(pkg / name))},
                                                        {"size", Value(std::uint64_t(fs::file_size(pkg / name)))}}));
  manifest->as_object().insert_or_assign("formatVersion", Value(format));
  std::ofstream(pkg / "manifest.json", std::ios::binary | std::ios::trunc) << text_of(*manifest);
  fs::remove(pkg / "manifest.prev.json");
}

// A song an older engine saved, loaded the legacy way: its documents are read
// at their own format version, the package is brought to the current one,
// and the front-end's edits of it are answered, undone one at a time and kept
// through a close and another load.
TEST(LifecycleDisk, AnOlderPackageLoadsTheLegacyWayAndKeepsItsEdits) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path base = core.dir.path / "base.qorproject";
  c.ok("project.new", path_of(base));
  c.ok("intent.submit", bpm(99));
  c.ok("project.close");
  auto current = qor_json::parse(slurp(base / "project.json"));
  ASSERT_TRUE(current);
  Value older = *current;
  older.as_object().erase("meta");
  older.as_object().erase("data");

  struct Case {
    const char* what;
    const Value& project;
    std::uint32_t format;
    std::string answer;  ///< the load's answer
    std::string notice;  ///< its first notice, when it loads
  };
  const auto invalid = [](const char* pointer, const char* why) {
    return fmt::format(
        R"({{"errorCode":"PROJECT_INVALID","success":false,"why":"PROJECT_INVALID {{\"path\":\"project.json\",\"pointer\":\"{}\",\"why\":\"{}\"}}"}})",
        pointer, why);
  };
  const Case cases[] = {
      {"format 5 without the later members", older, 5, R"({"success":true})",
       R"({"from":5,"generation":3,"kind":"upgraded","to":13})"},
      {"format 0 without them", older, 0, R"({"success":true})",
       R"({"from":0,"generation":3,"kind":"upgraded","to":13})"},
      {"format 12 with them", *current, 12, R"({"success":true})",
       R"({"from":12,"generation":3,"kind":"upgraded","to":13})"},
      {"format 5 with members it did not know", *current, 5, invalid("/data", "unknown field"), ""},
      {"format 13 without them", older, 13, invalid("/meta", "missing field"), ""},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path pkg = core.dir.path / fmt::format("older {}.qorproject", ++n);
    fs::copy(base, pkg, fs::copy_options::recursive);
    make_older(pkg, text_of(k.project), k.format);
    const std::string before = tree_of(pkg);
    c.take_names();
    const Value loaded = c.ok("project.load", path_of(pkg).replace(2, 4, "filePath"));
    EXPECT_EQ(text_of(loaded), k.answer);
    if (k.notice.empty()) {
      EXPECT_EQ(tree_of(pkg), before) << "a refused load writes nothing";
      EXPECT_EQ(code_of(c.call("project.snapshot")), "NO_PROJECT");
      continue;
    }
    const auto notice = c.event("projectNotice");
    ASSERT_TRUE(notice);
    EXPECT_EQ(text_of(*notice), k.notice);
    EXPECT_EQ(at(*qor_json::parse(slurp(pkg / "manifest.json")), "formatVersion"), Value(13));
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(99.0));

    // Each legacy edit is one step of undo, with the legacy event of the state it leaves.
    c.take_names();
    EXPECT_EQ(text_of(c.ok("transport.setBPM", R"({"bpm":128})")), R"({"success":true})");
    const Value snapshot = c.ok("project.snapshot");
    const Value edited = at(snapshot, "project");
    EXPECT_EQ(at(c.ok("intent.undo"), "undoes"), at(snapshot, "seq"));
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(99.0));
    c.ok("intent.redo");
    std::vector<std::string> bpm_events;
    for (const auto& e : c.events)
      if (at(e, "method") == Value("event.transportStateChanged") && at(at(e, "params"), "property") == Value("bpm"))
        bpm_events.push_back(text_of(at(e, "params")));
    EXPECT_EQ(bpm_events,
              (std::vector<std::string>{R"({"property":"bpm","value":128.0})", R"({"property":"bpm","value":99.0})",
                                        R"({"property":"bpm","value":128.0})"}));
    c.ok("project.close");

    // Loaded again: the same song, no second upgrade, and the edit still undoes.
    c.take_names();
    EXPECT_EQ(text_of(c.ok("project.load", path_of(pkg).replace(2, 4, "filePath"))), R"({"success":true})");
    for (const auto& e : c.events) EXPECT_NE(at(at(e, "params"), "kind"), Value("upgraded")) << text_of(e);
    EXPECT_EQ(canon_of(at(c.ok("project.snapshot"), "project")), canon_of(edited));
    c.ok("intent.undo");
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(99.0));
    c.ok("project.close");
  }
}

}  // namespace lifecycle_disk

// Saved songs whose package was damaged while closed, as a user meets them:
// each opens showing the song as it was saved (writable, or in recovery),
// its open destroys no bytes the package held, and a save as writes the song
// into a whole new package that opens writable in a fresh engine.
namespace damaged_package {

std::string path_of(const fs::path& p) { return text_of(Value(qor_json::Object{{"path", Value(p.string())}})); }

std::string sha_of(const std::string& bytes) { return qor_package::hash::sha256(bytes); }

/// The hash of every regular file under `dir` but the lock.
std::set<std::string> contents_under(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& rel : files_under(dir))
    if (rel != ".lock") out.insert(sha_of(slurp(dir / rel)));
  return out;
}

std::size_t track_count(Client& c) {
  const Value tracks = c.ok("track.list");
  if (const auto* a = tracks.get_array()) return a->size();
  if (const auto* a = at(tracks, "tracks").get_array()) return a->size();
  return 0;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

constexpr std::size_t kTracks = 10;

/// A new package at `pkg` whose scene "A" holds kTracks tracks, saved and
/// closed; the scene's id in `scene_id`.
void saved_song(Client& c, const fs::path& pkg, std::string& scene_id) {
  ASSERT_EQ(at(c.ok("project.new", path_of(pkg)), "success"), Value(true));
  const Value scene = c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})");
  scene_id = scene.get_string().value_or(at(scene, "sceneId").get_string().value_or(""));
  ASSERT_FALSE(scene_id.empty()) << text_of(scene);
  for (std::size_t i = 0; i < kTracks; ++i)
    c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene_id, i));
  ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
  c.ok("project.close");
}

/// A copy rescued out of a damaged package opens writable with the song's
/// `tracks` (and `clips`, when given), takes an edit and saves it.
void rescued_copy_takes_edits(Client& f, const fs::path& copy, const std::string& scene_id, std::size_t tracks,
                              const std::optional<std::string>& clips = std::nullopt) {
  const Value env = f.call("project.open", Value(qor_json::Object{{"path", Value(copy.string())}}));
  const Value opened = at(env, "result");
  ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(env);
  EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
  EXPECT_EQ(track_count(f), tracks);
  if (clips) {
    EXPECT_EQ(text_of(f.ok("project.clips")), *clips);
  }
  f.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"after"}})", scene_id));
  EXPECT_EQ(at(f.ok("project.save"), "success"), Value(true));
  f.ok("project.close");
}

TEST(DamagedPackage, EachDamageShowsTheSongAsSavedLosesNothingAndASaveAsRescuesIt) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path songs = core.dir.path / "songs", base = songs / "base.qorproject";
  fs::create_directories(songs / "rescued");
  std::string scene_id;
  ASSERT_NO_FATAL_FAILURE(saved_song(c, base, scene_id));

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> tamper;
  };
  const auto flip = [](const fs::path& f, double where, std::size_t n) {
    std::string b = slurp(f);
    const auto at_byte = static_cast<std::size_t>(static_cast<double>(b.size()) * where);
    for (std::size_t i = at_byte; i < std::min(b.size(), at_byte + n); ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
    write_file(f, b);
  };
  const std::vector<Case> cases = {
      {"the journal missing", [](const fs::path& p) { fs::remove(p / "intents.jsonl"); }},
      {"the journal emptied", [](const fs::path& p) { fs::resize_file(p / "intents.jsonl", 0); }},
      {"one flipped committed run of bytes", [&](const fs::path& p) { flip(p / "intents.jsonl", 0.3, 8); }},
      {"a garbage format ledger", [](const fs::path& p) { write_file(p / "schema" / "ledger.json", "garbage\n"); }},
      {"manifest.json missing", [](const fs::path& p) { fs::remove(p / "manifest.json"); }},
      {"manifest.json garbage", [](const fs::path& p) { write_file(p / "manifest.json", "{\"gar"); }},
      {"manifest.prev.json missing", [](const fs::path& p) { fs::remove(p / "manifest.prev.json"); }},
      {"manifest.prev.json garbage", [](const fs::path& p) { write_file(p / "manifest.prev.json", "[1,"); }},
      {"project.json half",
       [](const fs::path& p) { fs::resize_file(p / "project.json", fs::file_size(p / "project.json") / 2); }},
      {"project.json empty", [](const fs::path& p) { fs::resize_file(p / "project.json", 0); }},
      {"project.json deleted", [](const fs::path& p) { fs::remove(p / "project.json"); }},
      {"project.json huge",
       [](const fs::path& p) {
         std::ofstream(p / "project.json", std::ios::binary | std::ios::app) << std::string(8 << 20, ' ');
       }},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path pkg = songs / fmt::format("case {}.qorproject", ++n);
    fs::copy(base, pkg, fs::copy_options::recursive);
    k.tamper(pkg);
    const std::set<std::string> held = contents_under(pkg);
    const Value env = c.call("project.open", Value(qor_json::Object{{"path", Value(pkg.string())}}));
    const Value opened = at(env, "result");
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(env);
    const std::string mode(at(opened, "mode").get_string().value_or(""));
    EXPECT_TRUE(mode == "readWrite" || mode == "recovery") << mode;
    EXPECT_EQ(track_count(c), kTracks) << text_of(opened);
    // Whatever the package held, damaged or not, is still in it.
    const std::set<std::string> after = contents_under(pkg);
    for (const auto& h : held)
      EXPECT_TRUE(after.contains(h)) << "a file's bytes are gone: " << h << " " << text_of(opened);
    const fs::path copy = songs / "rescued" / fmt::format("case {}.qorproject", n);
    const Value saved_as = c.call("project.saveAs", Value(qor_json::Object{{"path", Value(copy.string())}}));
    ASSERT_EQ(at(at(saved_as, "result"), "success"), Value(true)) << text_of(saved_as);
    c.ok("project.close");
  }

  // Each rescued copy opens writable with the song, in an engine that never saw the damage.
  Core fresh;
  ASSERT_TRUE(fresh.started);
  Client f(fresh.port());
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE(cases[static_cast<std::size_t>(i - 1)].what);
    const fs::path copy = songs / "rescued" / fmt::format("case {}.qorproject", i);
    ASSERT_NO_FATAL_FAILURE(rescued_copy_takes_edits(f, copy, scene_id, kTracks));
  }
}

/// The notices of an open's answer, by kind, in order.
std::string notice_kinds(const Value& opened) {
  std::string out;
  for (const auto& n : at(opened, "notices").as_array())
    out += (out.empty() ? "" : ",") + std::string(at(n, "kind").get_string().value_or("?"));
  return out;
}

// An unsaved song given its package by "project.save", then its newest
// generation damaged: the open falls back to the previous one, which the first
// save made, and shows the song whole. That generation holds the edits before
// the save, so they are not replayed again; an edit after the save (the engine
// killed before any other commit) is replayed onto it once.
TEST(DamagedPackage, AFallbackToTheGenerationOfAFirstSaveKeepsEveryEdit) {
  TempDir songs;
  struct Case {
    const char* what;
    std::optional<double> after;  ///< a tempo set after the save, then the engine killed
    std::vector<double> tempos;   ///< as opened, then after each undo
  };
  const std::vector<Case> cases = {
      {"closed after the save", std::nullopt, {102.0, 101.0}},
      {"an edit after the save, then killed", 104.0, {104.0, 102.0, 101.0}},
  };
  Core opener;
  ASSERT_TRUE(opener.started);
  Client o(opener.port());
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path pkg = songs.path / fmt::format("case {}.qorproject", ++n);
    std::uint64_t seq = 0;
    {
      Core core;
      ASSERT_TRUE(core.started);
      Client c(core.port());
      const std::string scene =
          lifecycle_disk::id_in(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})"), "sceneId");
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Kick"}})", scene));
      for (double t : {101.0, 102.0, 103.0}) c.ok("intent.submit", lifecycle_disk::bpm(t));
      c.ok("intent.undo");
      const Value saved = c.ok("project.save", path_of(pkg));
      ASSERT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
      seq = lifecycle_disk::u64(at(saved, "seq"));
      if (!k.after) {
        c.ok("project.close");
        const auto prev = qor_json::parse(slurp(pkg / "manifest.prev.json"));
        ASSERT_TRUE(prev) << "the first save leaves a generation to fall back to";
        ASSERT_EQ(at(*prev, "generation"), Value(1)) << slurp(pkg / "manifest.prev.json");
      } else {
        seq = lifecycle_disk::u64(at(c.ok("intent.submit", lifecycle_disk::bpm(*k.after)), "seq"));
        const std::string line = fmt::format("\"seq\":{}", seq);
        ASSERT_TRUE(eventually([&] { return slurp(pkg / "intents.jsonl").find(line) != std::string::npos; }));
        core.engine().signal(SIGKILL);
        core.engine().wait();
      }
    }
    fs::remove(pkg / "manifest.json");
    const Value env = o.call("project.open", Value(qor_json::Object{{"path", Value(pkg.string())}}));
    const Value opened = at(env, "result");
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(env);
    EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
    EXPECT_TRUE(lifecycle_disk::has_notice(opened, "fellBack")) << text_of(at(opened, "notices"));
    EXPECT_EQ(notice_kinds(opened).find("replayDiverged"), std::string::npos) << text_of(at(opened, "notices"));
    EXPECT_EQ(at(opened, "seq"), Value(seq)) << text_of(opened);
    EXPECT_EQ(track_count(o), 1u);
    // The history is whole too: each undo steps back over one tempo.
    for (std::size_t i = 0; i < k.tempos.size(); ++i) {
      if (i > 0) o.ok("intent.undo");
      EXPECT_EQ(at(at(o.ok("project.snapshot"), "project"), "tempo"), Value(k.tempos[i])) << i;
    }
    o.ok("project.close");
  }
}

/// The name of arrangement a1, or the error's code.
std::string a1_name(Client& c) {
  const Value env = c.call("arrangement.getDoc", Value(qor_json::Object{{"arrangementId", Value("a1")}}));
  return env.find("result") ? std::string(at(at(at(env, "result"), "doc"), "name").get_string().value_or(""))
                            : std::string(at(at(at(env, "error"), "data"), "errorCode").get_string().value_or(""));
}

std::string a1_rename(std::uint64_t base, std::string_view name) {
  return fmt::format(R"({{"arrangementId":"a1","baseSeq":{},"source":"edit","label":"Rename",)"
                     R"("ops":[{{"op":"rename_arrangement","arrangementId":"a1","name":"{}"}}]}})",
                     base, name);
}

// An arrangement added after the generation an open falls back to, then
// edited, and the engine killed: its op log on disk is one that generation
// does not list. The replay of the line that added it must not write over
// that log: its lines stay in the package, and the open says where.
TEST(DamagedPackage, AFallbackKeepsTheOpLinesOfAnArrangementTheOlderGenerationLacks) {
  TempDir songs;
  const fs::path pkg = songs.path / "arr.qorproject";
  const fs::path log = pkg / "arrangement" / "a1" / "ops.jsonl";
  const auto lines_in = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    c.ok("project.new", path_of(pkg));
    const std::string scene =
        lifecycle_disk::id_in(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})"), "sceneId");
    c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Kick"}})", scene));
    ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
    const std::string project(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
    c.ok("intent.submit",
         fmt::format(R"({{"command":"arrangement.insert","params":{{"arrangementId":"a1","doc":{{"schema":)"
                     R"("qor-arrangement/1","id":"a1","projectId":"{}","name":"Song","instances":{{}},)"
                     R"("variants":{{}}}}}}}})",
                     project));
    // The insert is committed; the edits after it are only in the op log.
    ASSERT_TRUE(
        eventually([&] { return slurp(pkg / "manifest.json").find("arrangement/a1/ops.jsonl") != std::string::npos; }));
    c.ok("arrangement.applyOps", a1_rename(0, "Renamed"));
    c.ok("arrangement.applyOps", a1_rename(1, "Again"));
    ASSERT_TRUE(eventually([&] { return lines_in(slurp(log)) == 2; })) << slurp(log);
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  const std::string lines = slurp(log);
  ASSERT_EQ(slurp(pkg / "manifest.prev.json").find("arrangement/a1"), std::string::npos);
  fs::remove(pkg / "manifest.json");

  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Value env = c.call("project.open", Value(qor_json::Object{{"path", Value(pkg.string())}}));
  const Value opened = at(env, "result");
  ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(env);
  EXPECT_TRUE(lifecycle_disk::has_notice(opened, "fellBack")) << text_of(at(opened, "notices"));
  // The arrangement is back as its insert made it; the edits after it are
  // in the trash, whole, under the name the notice gives.
  EXPECT_EQ(a1_name(c), "Song");
  std::string kept;
  for (const auto& n : at(opened, "notices").as_array()) {
    const std::string why(at(n, "why").get_string().value_or(""));
    const auto from = why.find("saved as trash/");
    if (at(n, "kind") == Value("repaired") && why.starts_with("arrangement/a1/ops.jsonl: ") &&
        from != std::string::npos)
      kept = why.substr(from + 9, why.find(' ', from + 9) - from - 9);
  }
  ASSERT_FALSE(kept.empty()) << text_of(at(opened, "notices"));
  EXPECT_EQ(slurp(pkg / kept), lines);
  c.ok("project.close");
  EXPECT_EQ(slurp(pkg / kept), lines);
}

// The same damage exported instead: the copy of a package in recovery is a
// whole package holding the song as saved.
TEST(DamagedPackage, APackageInRecoveryExportsAWholeCopy) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path songs = core.dir.path / "songs", pkg = songs / "song.qorproject", out = songs / "out.qorproject";
  fs::create_directories(songs);
  std::string scene_id;
  ASSERT_NO_FATAL_FAILURE(saved_song(c, pkg, scene_id));
  fs::remove(pkg / "intents.jsonl");
  const Value opened = c.ok("project.open", path_of(pkg));
  EXPECT_EQ(at(opened, "mode"), Value("recovery"));
  const Value env = c.call("project.export", Value(qor_json::Object{{"dest", Value(out.string())}}));
  ASSERT_NE(env.find("result"), nullptr) << text_of(env);
  c.ok("project.close");
  const Value back = c.ok("project.open", path_of(out));
  EXPECT_EQ(at(back, "mode"), Value("readWrite")) << text_of(back);
  EXPECT_EQ(track_count(c), kTracks);
}

// A save as out of recovery leaves the history behind with the journal it
// could not trust: the copy's journal holds none of it, so an undo is refused
// at once rather than when the journal is replayed after a crash, and the
// copy opens again as it was left.
TEST(DamagedPackage, AfterARescueSaveAsTheCopyOpensAgainAsItWasLeft) {
  TempDir kept;
  const fs::path copy = kept.path / "copy.qorproject";
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    const fs::path songs = core.dir.path / "songs", pkg = songs / "song.qorproject";
    fs::create_directories(songs);
    std::string scene_id;
    ASSERT_NO_FATAL_FAILURE(saved_song(c, pkg, scene_id));
    std::string b = slurp(pkg / "intents.jsonl");
    const auto from = b.size() * 7 / 10;
    for (std::size_t i = from; i < std::min(b.size(), from + 8); ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
    write_file(pkg / "intents.jsonl", b);
    const Value opened = c.ok("project.open", path_of(pkg));
    EXPECT_EQ(at(opened, "mode"), Value("recovery")) << text_of(opened);
    EXPECT_EQ(track_count(c), kTracks);
    const Value saved = c.ok("project.saveAs", path_of(copy));
    EXPECT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
    const Value undo = c.call("intent.undo", Value(qor_json::Object{}));
    EXPECT_EQ(at(at(at(undo, "error"), "data"), "errorCode"), Value("NOTHING_TO_UNDO")) << text_of(undo);
    EXPECT_EQ(track_count(c), kTracks);
    // What is done in the copy undoes as usual.
    c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"after"}})", scene_id));
    c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"undone"}})", scene_id));
    c.ok("intent.undo");
    EXPECT_EQ(track_count(c), kTracks + 1);
    // Killed before any save: those steps are only in the copy's journal.
    EXPECT_TRUE(eventually([&] { return slurp(copy / "intents.jsonl").find("\"intent.undo\"") != std::string::npos; },
                           std::chrono::seconds(30)));
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  Core fresh;
  ASSERT_TRUE(fresh.started);
  Client f(fresh.port());
  const Value again = f.ok("project.open", path_of(copy));
  EXPECT_EQ(at(again, "mode"), Value("readWrite")) << text_of(again);
  for (const auto& n : at(again, "notices").as_array()) EXPECT_NE(at(n, "kind"), Value("setAside")) << text_of(again);
  EXPECT_EQ(track_count(f), kTracks + 1);
}

// An export out of recovery answers for its target as any export does: an
// empty folder is taken, a folder that holds something or a file is not.
TEST(DamagedPackage, AnExportOutOfRecoveryTakesTheTargetsAnyExportTakes) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path songs = core.dir.path / "songs", whole = songs / "whole.qorproject",
                 damaged = songs / "damaged.qorproject";
  fs::create_directories(songs);
  for (const fs::path& pkg : {whole, damaged}) {
    std::string scene_id;
    ASSERT_NO_FATAL_FAILURE(saved_song(c, pkg, scene_id));
  }
  fs::remove(damaged / "intents.jsonl");
  struct Target {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Target> targets = {
      {"an empty folder", [](const fs::path& t) { fs::create_directories(t); }},
      {"a folder holding a file",
       [](const fs::path& t) {
         fs::create_directories(t);
         write_file(t / "notes.txt", "kept\n");
       }},
      {"a file", [](const fs::path& t) { write_file(t, "kept\n"); }},
      {"a folder that does not exist", [](const fs::path&) {}},
  };
  int n = 0;
  for (const auto& t : targets) {
    SCOPED_TRACE(t.what);
    const fs::path dir = songs / fmt::format("out{}", ++n);
    const fs::path dest =
        t.what == std::string("a folder that does not exist") ? dir / "no" / "out.qorproject" : dir / "out.qorproject";
    fs::create_directories(dir);
    std::map<std::string, Value> answers;
    for (const fs::path& pkg : {whole, damaged}) {
      std::error_code ec;
      fs::remove_all(dest, ec);
      t.make(dest);
      const Value opened = c.ok("project.open", path_of(pkg));
      EXPECT_EQ(at(opened, "mode"), Value(pkg == whole ? "readWrite" : "recovery")) << text_of(opened);
      const Value env = c.call("project.export", Value(qor_json::Object{{"dest", Value(dest.string())}}));
      answers[pkg.filename().string()] = env.find("error") ? at(env, "error") : Value(at(at(env, "result"), "success"));
      c.ok("project.close");
      // A refused target keeps what it held.
      if (fs::is_regular_file(dest)) {
        EXPECT_EQ(slurp(dest), "kept\n");
      }
      if (fs::is_regular_file(dest / "notes.txt")) {
        EXPECT_EQ(files_under(dest), std::vector<std::string>{"notes.txt"});
      }
      if (env.find("result")) {
        const Value back = c.ok("project.open", path_of(dest));
        EXPECT_EQ(at(back, "mode"), Value("readWrite")) << text_of(back);
        EXPECT_EQ(track_count(c), kTracks);
        c.ok("project.close");
      }
    }
    EXPECT_EQ(text_of(answers["damaged.qorproject"]), text_of(answers["whole.qorproject"]));
  }
}

/// `saved_song`, and one more track whose clip holds notes, saved; the
/// song's project and clips as the engine answered them before it closed.
void saved_song_with_notes(Client& c, const fs::path& pkg, std::string& scene_id, std::string& project,
                           std::string& clips) {
  ASSERT_NO_FATAL_FAILURE(saved_song(c, pkg, scene_id));
  c.ok("project.open", path_of(pkg));
  const Value track = c.call_text(
      "intent.submit",
      fmt::format(
          R"({{"command":"track.insert","params":{{"sceneId":"{}","index":0,"clip":{{"id":"00000000-0000-4000-8000-0000000000c1","notes":[{{"start":0,"dur":96,"pitch":60,"vel":100}}]}},"track":{{"id":"00000000-0000-4000-8000-0000000000f1","name":"Lead","role":null,"kind":"midi","busId":null,"levelDb":0,"pan":0,"muted":false,"soloed":false,"clipId":"00000000-0000-4000-8000-0000000000c1","chain":[],"audioClips":[]}}}}}})",
          scene_id));
  ASSERT_NE(track.find("result"), nullptr) << text_of(track);
  ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
  project = canon_of(at(c.ok("project.snapshot"), "project"));
  clips = text_of(c.ok("project.clips"));
  c.ok("project.close");
}

std::string error_code(const Value& env) {
  return std::string(at(at(at(env, "error"), "data"), "errorCode").get_string().value_or(""));
}

// Both manifests damaged: nothing lists the documents, but project.json and
// the clips are whole in the folder. The song opens from them, read-only and
// saying why, and a save as or an export writes it into a package that opens
// writable in an engine that never saw the damage.
TEST(DamagedPackage, WithBothManifestsDamagedTheSongOpensFromItsDocumentsAndACopyRescuesIt) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path songs = core.dir.path / "songs", pkg = songs / "song.qorproject";
  fs::create_directories(songs / "rescued");
  std::string scene_id, project, clips;
  ASSERT_NO_FATAL_FAILURE(saved_song_with_notes(c, pkg, scene_id, project, clips));
  write_file(pkg / "manifest.json", "{garbage");
  write_file(pkg / "manifest.prev.json", "");
  const std::set<std::string> held = contents_under(pkg);
  // Nothing says which journal lines the documents hold: none is replayed, and the notice counts them.
  const std::string journal = slurp(pkg / "intents.jsonl");
  const auto lines = std::count(journal.begin(), journal.end(), '\n');
  ASSERT_GT(lines, 0);

  struct Rescue {
    const char* what;
    const char* method;
    const char* key;
  };
  const std::vector<Rescue> rescues = {{"save as", "project.saveAs", "path"}, {"export", "project.export", "dest"}};
  for (const auto& r : rescues) {
    SCOPED_TRACE(r.what);
    const Value env = c.call("project.open", Value(qor_json::Object{{"path", Value(pkg.string())}}));
    const Value opened = at(env, "result");
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(env);
    EXPECT_EQ(at(opened, "mode"), Value("recovery")) << text_of(opened);
    ASSERT_FALSE(at(opened, "notices").as_array().empty()) << text_of(opened);
    EXPECT_EQ(text_of(at(opened, "notices").as_array().front()),
              fmt::format(R"({{"journalLinesNotReplayed":{},"kind":"recovery","why":"manifest.json unreadable; )"
                          R"(manifest.prev.json unreadable"}})",
                          lines));
    EXPECT_EQ(canon_of(at(c.ok("project.snapshot"), "project")), project);
    EXPECT_EQ(text_of(c.ok("project.clips")), clips);
    const Value edit =
        c.call("track.create", Value(qor_json::Object{{"sceneId", Value(scene_id)}, {"name", Value("refused")}}));
    EXPECT_EQ(error_code(edit), "READ_ONLY") << text_of(edit);
    const fs::path copy = songs / "rescued" / fmt::format("{}.qorproject", r.what);
    const Value saved = c.call(r.method, Value(qor_json::Object{{r.key, Value(copy.string())}}));
    ASSERT_EQ(at(at(saved, "result"), "success"), Value(true)) << text_of(saved);
    c.ok("project.close");
  }
  const std::set<std::string> after = contents_under(pkg);
  for (const auto& h : held) EXPECT_TRUE(after.contains(h)) << "a file's bytes are gone: " << h;

  Core fresh;
  ASSERT_TRUE(fresh.started);
  Client f(fresh.port());
  for (const auto& r : rescues) {
    SCOPED_TRACE(r.what);
    const fs::path copy = songs / "rescued" / fmt::format("{}.qorproject", r.what);
    ASSERT_NO_FATAL_FAILURE(rescued_copy_takes_edits(f, copy, scene_id, kTracks + 1, clips));
  }
}

// A copy out of recovery is a package of its own: the damage stays in the
// package it came from. Neither copy keeps the journal that did not verify
// nor the old manifests in its trash; an export is a clean package, without
// trash or commit journal; the copy's journal starts with the placeholder
// that stands for the history left behind, and nothing in it undoes.
TEST(DamagedPackage, ACopyOutOfRecoveryLeavesTheDamageBehind) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path songs = core.dir.path / "songs";
  fs::create_directories(songs / "copies");
  std::string scene_id;
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::uint64_t placeholder_seq;  // 0: the copy's journal is empty
  };
  const std::vector<Damage> damages = {
      {"a flipped committed run of journal bytes",
       [](const fs::path& p) {
         std::string b = slurp(p / "intents.jsonl");
         const auto from = b.size() * 7 / 10;
         for (std::size_t i = from; i < std::min(b.size(), from + 8); ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
         write_file(p / "intents.jsonl", b);
       },
       kTracks + 1},
      {"both manifests damaged",
       [](const fs::path& p) {
         write_file(p / "manifest.json", "{garbage");
         write_file(p / "manifest.prev.json", "");
       },
       0},
  };
  struct Rescue {
    const char* what;
    const char* method;
    const char* key;
  };
  const std::vector<Rescue> rescues = {{"save as", "project.saveAs", "path"}, {"export", "project.export", "dest"}};
  int n = 0;
  for (const auto& d : damages) {
    const fs::path pkg = songs / fmt::format("song {}.qorproject", ++n);
    ASSERT_NO_FATAL_FAILURE(saved_song(c, pkg, scene_id));
    d.make(pkg);
    for (const auto& r : rescues) {
      SCOPED_TRACE(fmt::format("{}, {}", d.what, r.what));
      const Value opened = c.ok("project.open", path_of(pkg));
      ASSERT_EQ(at(opened, "mode"), Value("recovery")) << text_of(opened);
      const fs::path copy = songs / "copies" / fmt::format("{} {}.qorproject", n, r.what);
      const Value saved = c.call(r.method, Value(qor_json::Object{{r.key, Value(copy.string())}}));
      ASSERT_EQ(at(at(saved, "result"), "success"), Value(true)) << text_of(saved);
      c.ok("project.close");

      for (const auto& rel : files_under(copy))
        EXPECT_FALSE(rel.starts_with("trash/")) << rel << " is in the copy's trash";
      if (r.method == std::string("project.export")) {
        EXPECT_FALSE(fs::exists(copy / "trash"));
        EXPECT_FALSE(fs::exists(copy / ".commit"));
        EXPECT_FALSE(fs::exists(copy / "manifest.prev.json"));
      }
      std::istringstream journal(slurp(copy / "intents.jsonl"));
      std::string first;
      std::getline(journal, first);
      if (d.placeholder_seq == 0) {
        EXPECT_EQ(first, "");
      } else {
        const auto line = qor_json::parse(first);
        ASSERT_TRUE(line) << first;
        EXPECT_EQ(at(*line, "command"), Value("intent.skipped"));
        EXPECT_EQ(at(*line, "seq"), Value(d.placeholder_seq));
        EXPECT_EQ(at(at(*line, "params"), "reason"), Value("BLOB_MISSING"));
        EXPECT_EQ(at(at(*line, "params"), "why"),
                  Value("the journal up to here did not verify; the song as it then stood was saved as the copy's "
                        "documents"));
      }
      const Value back = c.ok("project.open", path_of(copy));
      EXPECT_EQ(at(back, "mode"), Value("readWrite")) << text_of(back);
      EXPECT_EQ(track_count(c), kTracks);
      EXPECT_EQ(error_code(c.call("intent.undo", Value(qor_json::Object{}))), "NOTHING_TO_UNDO");
      c.ok("project.close");
    }
  }
}

}  // namespace damaged_package

// The engine killed inside a save as, an export or a create, at file
// operations spread over the copy: no hidden copy outlives the next engine's
// start (which sweeps the folders the machine saved into lately) nor the
// next save as, export or create into the same folder, and a create never
// leaves a folder that neither opens nor is removed.
namespace copy_kill {

std::string path_of(const fs::path& p) { return text_of(Value(qor_json::Object{{"path", Value(p.string())}})); }

/// The hidden temporaries in a folder.
std::vector<std::string> hidden_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

/// Engines started one after another on one machine's folders.
struct Machine {
  TempDir dir;
  std::optional<Engine> engine;
  std::uint16_t port = 0;

  Machine() {
    for (auto d : {"home", "crash", "logs", "t"}) fs::create_directories(dir.path / d);
  }
  /// `kill_at`: the engine ends itself at that file operation inside a copy.
  bool start(std::optional<int> kill_at = std::nullopt) {
    Options o;
    if (kill_at) o.env.emplace_back("QOR_LAB_KILL_AT_COPY_OP", std::to_string(*kill_at));
    port = start_on_own_machine(engine, dir.path, {"--use-dummy-device"}, {}, o);
    return port != 0;
  }
  fs::path copy_targets() const {
    return dir.path / "home" / "Library" / "Application Support" / "qor-core" / "copy-targets.json";
  }
};

TEST(CopyKill, KillsAtEachOfTheFirstFortyCopyOperationsLeaveNoHiddenCopyAfterTheNextStartOrCopy) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_KILL_AT_COPY_OP");
  Machine m;
  const fs::path songs = m.dir.path / "songs", src = songs / "source" / "song.qorproject", out = songs / "out";
  fs::create_directories(src.parent_path());
  fs::create_directories(out);
  ASSERT_TRUE(m.start());
  {
    Client c(m.port);
    c.ok("project.new", path_of(src));
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(add_package_blob(src, sine_wav(0.5, 0.5, 110.0 + i)).empty());
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":111}})");
    c.ok("project.save");
    c.ok("project.close");
  }
  m.engine->signal(SIGTERM);
  ASSERT_EQ(m.engine->wait(), 0);

  const char* kinds[] = {"project.saveAs", "project.export", "project.new"};
  int killed = 0, finished = 0;
  // Operations 1 to 40 of each kind's copy, each once: the hook ends the
  // engine at exactly that operation, so a second pass over them (with the
  // same tenth rounds) would repeat these rounds operation for operation.
  constexpr int kOps = 40;
  constexpr int kRounds = 3 * kOps;
  for (int round = 0; round < kRounds; ++round) {
    const std::string method = kinds[round % 3];
    const int op = 1 + round / 3;
    SCOPED_TRACE(fmt::format("round {}: {} ended at copy operation {}", round, method, op));
    // Every tenth round the record of copy targets is gone, so that the sweep
    // of the next copy into the folder is what removes what the kill left.
    const bool by_copy = round % 10 == 9;
    if (by_copy) fs::remove(m.copy_targets());
    ASSERT_TRUE(m.start(op));
    const std::vector<std::string> left = hidden_in(out);
    if (!by_copy) {
      EXPECT_EQ(left, std::vector<std::string>{}) << "after the engine's start";
    }
    Client c(m.port);
    const fs::path dest = out / fmt::format("{} {}.qorproject", round, method);
    std::uint64_t id = 0;
    if (method == "project.new") {
      id = c.post(method, Value(qor_json::Object{{"path", Value(dest.string())}}));
    } else {
      ASSERT_EQ(at(c.ok("project.open", path_of(src)), "success"), Value(true));
      id =
          c.post(method, Value(qor_json::Object{{method == "project.export" ? "dest" : "path", Value(dest.string())}}));
    }
    const Value answer = c.answer(id);
    // The copy's own temporary may be left by its own kill; the ones before it are gone.
    const std::vector<std::string> now = hidden_in(out);
    for (const auto& name : left)
      EXPECT_EQ(std::count(now.begin(), now.end(), name), 0) << name << " after the next copy into the folder";
    if (answer.is_string()) {
      // Killed: no answer came. What is at the target is whole or absent.
      EXPECT_EQ(m.engine->wait(), 128 + SIGKILL);
      ++killed;
    } else {
      ++finished;
      m.engine->signal(SIGTERM);
      m.engine->wait();
    }
    if (fs::exists(dest)) {
      EXPECT_TRUE(fs::exists(dest / "manifest.json")) << "a folder at the target that does not open";
    }
  }
  // Most operations are inside each kind's copy: those kills land.
  EXPECT_GT(killed, kRounds / 2);
  EXPECT_GT(finished, 0);
  // The last kill's copy goes at the next start.
  ASSERT_TRUE(m.start());
  EXPECT_EQ(hidden_in(out), std::vector<std::string>{});
  // Every copy at a target opens whole.
  Client c(m.port);
  for (const auto& e : fs::directory_iterator(out)) {
    SCOPED_TRACE(e.path().string());
    const Value opened = c.ok("project.open", path_of(e.path()));
    EXPECT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    c.ok("project.close");
  }
}

}  // namespace copy_kill

// A package its user may not write (every write bit taken away) is opened to
// look at: as a reader, saying why, with the song as saved; a save as copies
// it out to where the user may write.
namespace read_only_package {

std::string path_of(const fs::path& p) { return text_of(Value(qor_json::Object{{"path", Value(p.string())}})); }

/// A client connected as the ordinary user, whose engine serves only its own user.
std::optional<Client> client_as_user(std::uint16_t port) {
  if (::geteuid() != 0) return Client(port);
  if (::setegid(as_user::kUid) != 0 || ::seteuid(as_user::kUid) != 0) return std::nullopt;
  Client c(port);
  if (::seteuid(0) != 0 || ::setegid(0) != 0) return std::nullopt;
  return c;
}

TEST(ReadOnlyPackage, APackageWithoutWritePermissionOpensAsAReader) {
  if (auto why = as_user::unavailable(QOR_CORE_BIN)) GTEST_SKIP() << "not run as an ordinary user: " << *why;
  TempDir dir;
  for (auto d : {"home", "crash", "logs", "t", "songs", "out"}) {
    fs::create_directories(dir.path / d);
    as_user::give(dir.path / d);
  }
  as_user::give(dir.path);
  Options o;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (dir.path / "home").string()}, {"TMPDIR", (dir.path / "t").string()}};
  o.prefix = as_user::prefix();
  std::optional<Engine> engine;
  const auto port = start_serving(
      engine,
      [&](std::uint16_t p) {
        return std::vector<std::string>{"--port",
                                        std::to_string(p),
                                        "--use-dummy-device",
                                        "--crash-log",
                                        (dir.path / "crash").string(),
                                        "--log-dir",
                                        (dir.path / "logs").string()};
      },
      o);
  ASSERT_NE(port, 0);
  auto c = client_as_user(port);
  ASSERT_TRUE(c);
  const fs::path pkg = dir.path / "songs" / "song.qorproject";
  ASSERT_EQ(at(c->ok("project.new", path_of(pkg)), "success"), Value(true));
  c->ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":97}})");
  c->ok("project.save");
  c->ok("project.close");
  ASSERT_EQ(std::system(fmt::format("chmod -R a-w '{}'", pkg.string()).c_str()), 0);

  const Value env = c->call("project.open", Value(qor_json::Object{{"path", Value(pkg.string())}}));
  const Value opened = at(env, "result");
  ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(env);
  EXPECT_EQ(at(opened, "mode"), Value("reader")) << text_of(opened);
  bool told = false;
  for (const auto& n : at(opened, "notices").as_array())
    told =
        told || text_of(n) == R"({"kind":"readOnlyPackage","why":"the package folder is not writable by this user"})";
  EXPECT_TRUE(told) << text_of(at(opened, "notices"));
  EXPECT_EQ(at(at(c->ok("project.snapshot"), "project"), "tempo"), Value(97.0));
  const fs::path copy = dir.path / "out" / "copy.qorproject";
  const Value saved = c->call("project.saveAs", Value(qor_json::Object{{"path", Value(copy.string())}}));
  EXPECT_EQ(at(at(saved, "result"), "success"), Value(true)) << text_of(saved);
  c->ok("project.close");
  EXPECT_EQ(at(c->ok("project.open", path_of(copy)), "mode"), Value("readWrite"));
  c->ok("project.close");
  (void)std::system(fmt::format("chmod -R u+w '{}'", pkg.string()).c_str());
  engine->signal(SIGTERM);
  EXPECT_EQ(engine->wait(), 0);
}

}  // namespace read_only_package

// Every request that names a file or a folder refuses a relative one, before
// anything resolves it against the folder the engine was started from.
namespace relative_paths {

TEST(RelativePaths, EveryRequestNamingAFileOrFolderRefusesARelativeOne) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const auto refused = [](std::string_view path) {
    return fmt::format(
        R"({{"code":-32603,"data":{{"details":{{"path":"{}"}},"errorCode":"PATH_REFUSED"}},"message":"PATH_REFUSED: {} is not an absolute path"}})",
        path, path);
  };
  const Value scene = c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})");
  const std::string scene_id(scene.get_string().value_or(at(scene, "sceneId").get_string().value_or("")));
  const Value track = c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene_id));
  const std::string track_id(track.get_string().value_or(at(track, "trackId").get_string().value_or("")));
  struct Case {
    const char* method;
    std::string params;
    const char* path;
  };
  const std::vector<Case> unsaved = {
      {"project.save", R"({"path":"rel.qorproject"})", "rel.qorproject"},
      {"project.new", R"({"path":"songs/new.qorproject"})", "songs/new.qorproject"},
      {"project.open", R"({"path":"./rel.qorproject"})", "./rel.qorproject"},
      {"preview.loadFile", R"({"filePath":"kick.wav"})", "kick.wav"},
      {"audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":"kick.wav"}})", track_id), "kick.wav"},
  };
  for (const auto& k : unsaved) EXPECT_EQ(error_of(c.call_text(k.method, k.params)), refused(k.path)) << k.method;
  const fs::path pkg = core.dir.path / "song.qorproject";
  ASSERT_EQ(at(c.ok("project.save", text_of(Value(qor_json::Object{{"path", Value(pkg.string())}}))), "success"),
            Value(true));
  const std::vector<Case> saved = {
      {"project.saveAs", R"({"path":"copy.qorproject"})", "copy.qorproject"},
      {"project.export", R"({"dest":"out.qorproject"})", "out.qorproject"},
  };
  for (const auto& k : saved) EXPECT_EQ(error_of(c.call_text(k.method, k.params)), refused(k.path)) << k.method;
  for (const char* name : {"rel.qorproject", "songs", "copy.qorproject", "out.qorproject"})
    EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
}

}  // namespace relative_paths

// A package whose manifest says an older format while its files already
// have the current forms is upgraded by one commit, told once; the next open
// has nothing to upgrade.
namespace upgraded_once {

TEST(UpgradedOnce, AnOlderFormatWithCurrentFilesIsCommittedAtTheCurrentOneAndToldOnce) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "song.qorproject";
  const std::string path = text_of(Value(qor_json::Object{{"path", Value(pkg.string())}}));
  ASSERT_EQ(at(c.ok("project.new", path), "success"), Value(true));
  c.ok("project.close");
  std::string m = slurp(pkg / "manifest.json");
  const auto at_format = m.find("\"formatVersion\": 13");
  ASSERT_NE(at_format, std::string::npos) << m;
  m.replace(at_format, 19, "\"formatVersion\": 12");
  std::ofstream(pkg / "manifest.json", std::ios::binary | std::ios::trunc) << m;
  auto upgraded = [](const Value& opened) {
    std::vector<std::string> out;
    for (const auto& n : at(opened, "notices").as_array())
      if (at(n, "kind") == Value("upgraded")) out.push_back(text_of(n));
    return out;
  };
  const Value first = c.ok("project.open", path);
  const auto generation = at(at(first, "committed"), "generation").get_u64().value_or(0);
  EXPECT_EQ(upgraded(first),
            (std::vector<std::string>{
                fmt::format(R"({{"from":12,"generation":{},"kind":"upgraded","to":13}})", generation)}))
      << text_of(first);
  c.ok("project.close");
  EXPECT_NE(slurp(pkg / "manifest.json").find("\"formatVersion\": 13"), std::string::npos);
  const Value second = c.ok("project.open", path);
  EXPECT_EQ(upgraded(second), std::vector<std::string>{}) << text_of(second);
  c.ok("project.close");
}

}  // namespace upgraded_once
