// Save as, export and identity requests, the history and clip reads, and
// batch ids, driven over JSON-RPC against a running qor-core.
#include <sched.h>
#include <sys/mount.h>

#include "control_fixture.hpp"

using namespace control_fixture;

namespace {

std::string code_of(const Value& env) {
  return std::string(at(at(at(env, "error"), "data"), "errorCode").get_string().value_or("<none>"));
}

// Builds a one-key object, so key "path" and /tmp/a.qorproject give {"path":"/tmp/a.qorproject"}.
// Both parts go in without JSON escaping and must hold no quote or backslash.
std::string params_of(std::string_view key, const fs::path& p) { return fmt::format(R"({{"{}":"{}"}})", key, p.string()); }

constexpr std::string_view kTempo = R"({"command":"project.setTempo","params":{"bpm":%BPM%}})";
// Swaps the placeholder for the number: tempo(111) ends in "params":{"bpm":111}}. The 5 is the
// length of "%BPM%", so the placeholder and this count have to change together.
std::string tempo(int bpm) {
  std::string s(kTempo);
  s.replace(s.find("%BPM%"), 5, std::to_string(bpm));
  return s;
}

}  // namespace

// Follows sequence numbers through a save as. Tempo 111 is seq 1 and is in both packages; tempo
// 112 is seq 2 and its undo seq 3, and these two reach the copy alone.
TEST(ControlSaveAs, TheProjectMovesToTheCopyWithANewIdAndKeepsItsHistory) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path a = core.dir.path / "a.qorproject", b = core.dir.path / "b.qorproject";
  c.ok("project.new", params_of("path", a));
  c.ok("intent.submit", tempo(111));
  const std::string old_id(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
  // Discards the events gathered so far, so that the ones awaited below belong to the save as.
  c.take_names();

  // The uncommitted edit is committed into the source first, then copied.
  Value saved = c.ok("project.saveAs", params_of("path", b));
  EXPECT_EQ(at(saved, "success"), Value(true));
  EXPECT_EQ(at(saved, "path"), Value(b.string()));
  EXPECT_EQ(at(at(saved, "committed"), "lastSeq"), Value(1));
  const std::string new_id(at(saved, "projectId").get_string().value_or(""));
  EXPECT_EQ(new_id.size(), 36u);
  EXPECT_NE(new_id, old_id);
  EXPECT_TRUE(at(saved, "identity").is_object());
  // Two commits are told. This one is the source's, covering seq 1; the next is matched by its
  // generation to the commit that the reply reports. The ASSERTs guard the dereferences, since an
  // event that does not come leaves the optional empty.
  auto first = c.event("projectCommitted");
  ASSERT_TRUE(first);
  EXPECT_EQ(at(*first, "lastSeq"), Value(1));
  auto second = c.event("projectCommitted");
  ASSERT_TRUE(second);
  EXPECT_EQ(at(*second, "generation"), at(at(saved, "committed"), "generation"));
  auto notice = c.event("projectNotice");
  ASSERT_TRUE(notice);
  // The notice is compared as whole text, so an added or missing field fails as well as a wrong
  // value. The keys are expected in alphabetical order.
  EXPECT_EQ(text_of(*notice), fmt::format(R"({{"from":"{}","kind":"savedAs","path":"{}","projectId":"{}"}})", a.string(),
                                          b.string(), new_id));

  // Edits go on in the copy; the source keeps what it had.
  c.ok("intent.submit", tempo(112));
  // The undo answers with the seq of the edit it takes back, here 2, and is itself recorded as seq
  // 3. The tempo therefore returns to 111, the value set before the copy was made.
  EXPECT_EQ(at(c.ok("intent.undo"), "undoes"), Value(2));
  Value snap = c.ok("project.snapshot");
  EXPECT_EQ(at(at(snap, "project"), "id"), Value(new_id));
  EXPECT_EQ(at(at(snap, "project"), "tempo"), Value(111.0));
  c.ok("project.close");
  // The source still holds the single line of tempo 111. The copy holds three, because an undo is
  // appended as a line of its own and does not remove the line it undoes.
  EXPECT_EQ(journal_lines(a).size(), 1u);
  auto lines = journal_lines(b);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(at(lines[1], "command"), Value("project.setTempo"));
  EXPECT_EQ(at(lines[2], "command"), Value("intent.undo"));
  // Reopened, the copy is the document that was closed, under the new id.
  Value again = c.ok("project.open", params_of("path", b));
  EXPECT_EQ(at(again, "seq"), Value(3));
  EXPECT_EQ(text_of(at(c.ok("project.snapshot"), "project")), text_of(at(snap, "project")));
  // Opening the source again shows that it was left whole: seq 1 and its first id, while the copy
  // keeps the new one.
  EXPECT_EQ(at(c.ok("project.open", params_of("path", a)), "seq"), Value(1));
  EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "id"), Value(old_id));
}

// A save as moves the song under the transport: a playing transport stops
// there, and its stop is told with the position it stopped at.
TEST(ControlSaveAs, APlayingTransportStopsAndTellsWhereItStopped) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path a = core.dir.path / "a.qorproject", b = core.dir.path / "b.qorproject";
  c.ok("project.new", params_of("path", a));
  c.ok("transport.play");
  // Waits until the position has passed 0.1, so that the stop position told later can be
  // distinguished from a transport that was never running or was reset to zero.
  ASSERT_TRUE(eventually([&] { return num(c.ok("transport.getPosition")) > 0.1; }))
      << text_of(c.ok("transport.getPosition"));
  c.take_names();
  c.ok("project.saveAs", params_of("path", b));
  std::optional<Value> told;
  // A transportStateChanged event can name other properties, and those are skipped. The loop ends
  // at the first "playing" event, or when a wait runs out and leaves told empty, which the ASSERT
  // below reports.
  while ((told = c.event("transportStateChanged", std::chrono::seconds(10))) &&
         at(*told, "property") != Value("playing")) {}
  ASSERT_TRUE(told) << "no stop was told";
  EXPECT_EQ(at(*told, "value"), Value(false));
  // A missing or non-numeric position becomes -1 and fails the check that follows.
  const double stopped = at(*told, "position").get_double().value_or(-1);
  EXPECT_GT(stopped, 0.1) << text_of(*told);
  const Value state = c.ok("transport.getState");
  EXPECT_EQ(at(state, "isPlaying"), Value(false)) << text_of(state);
  // The two doubles are compared exactly on purpose: a transport at rest reports the same position
  // it announced, whereas one still moving would have gone past it.
  EXPECT_EQ(at(state, "position").get_double().value_or(-1), stopped) << text_of(state);
}

TEST(ControlSaveAs, Refusals) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path dir = core.dir.path;
  // An unsaved project has no package to copy.
  EXPECT_EQ(error_of(c.call_text("project.saveAs", params_of("path", dir / "x.qorproject"))),
            R"({"code":-32603,"data":{"errorCode":"SAVE_AS_NO_PACKAGE"},"message":"The document has no package yet: project.save {path} creates one"})");
  const fs::path pkg = dir / "song.qorproject";
  c.ok("project.new", params_of("path", pkg));
  // An empty folder is enough for the target to count as existing, so a save as does not fill or
  // replace it.
  fs::create_directories(dir / "taken.qorproject");
  struct Case {
    const char* what;
    std::string params;
    // The full expected error text. An empty string means that only the error code is compared, in
    // the loop below.
    std::string error;
  };
  // The open project has a package by now, so these cases get past SAVE_AS_NO_PACKAGE. The first
  // sends filePath, which does not stand in for path, and the second shows that the suffix is
  // matched by case: y.QORPROJECT is no package name.
  const Case cases[] = {
      {"no path", R"({"filePath":"/tmp/y.qorproject"})",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: path is required"})"},
      {"not a package", params_of("path", dir / "y.QORPROJECT"),
       fmt::format(R"({{"code":-32603,"data":{{"details":{{"path":"{}"}},"errorCode":"NOT_A_PACKAGE"}},"message":"a project is a .qorproject folder"}})",
                   (dir / "y.QORPROJECT").string())},
      {"target exists", params_of("path", dir / "taken.qorproject"),
       fmt::format(R"({{"code":-32603,"data":{{"details":{{"path":"{0}","why":"the target exists"}},"errorCode":"SAVE_AS_EXISTS"}},"message":"{0}: the target exists"}})",
                   (dir / "taken.qorproject").string())},
      {"inside the package", params_of("path", pkg / "in.qorproject"), ""},
  };
  for (const auto& k : cases) {
    Value env = c.call_text("project.saveAs", k.params);
    if (k.error.empty()) EXPECT_EQ(code_of(env), "SAVE_AS_INSIDE") << text_of(env);
    else EXPECT_EQ(error_of(env), k.error) << k.what;
  }
  // A refused save as leaves the project where it was.
  EXPECT_EQ(at(c.ok("project.snapshot"), "mode"), Value("readWrite"));
  // An accepted edit proves more than the mode field does: the project still takes writes after
  // four refusals with a package open.
  c.ok("intent.submit", tempo(90));
  c.ok("project.close");
  // A package of a newer format is not copied into this core's format.
  make_newer(pkg);
  // A fatal assertion inside a helper returns from the helper only, so the test has to ask for it
  // here and stop before it opens a package that was not prepared.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  c.ok("project.open", params_of("path", pkg));
  // The reason is read from the snapshot and put into the expected message, so the test checks
  // that both places give the same reason without fixing its wording.
  const std::string why(at(c.ok("project.snapshot"), "readOnly").get_string().value_or(""));
  EXPECT_EQ(error_of(c.call_text("project.saveAs", params_of("path", dir / "z.qorproject"))),
            fmt::format(R"({{"code":-32603,"data":{{"details":{{"why":"{0}"}},"errorCode":"READ_ONLY"}},"message":"The project is read-only: {0}"}})", why));
  // The refusal comes before anything is created at the target.
  EXPECT_FALSE(fs::exists(dir / "z.qorproject"));
}

// A package on a volume that takes no writes opens as a reader; a save as
// copies it to a writable place and the project goes on there. The volume is
// a read-only tmpfs in a mount namespace of this test's own, which the
// engine it starts inherits.
TEST(ControlSaveAs, APackageOnAReadOnlyVolumeIsSavedAsAndTakesEditsAgain) {
  // A new mount namespace needs privileges that a test run may lack, hence the skip. Making every
  // mount private, recursively from the root, keeps the tmpfs below from spreading to the
  // namespace this process came from.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  TempDir place;
  const fs::path vol = place.path / "vol";
  fs::create_directories(vol);
  if (::mount("qor-test", vol.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "no tmpfs mount: " << std::strerror(errno);
  // Destructors run in reverse order of declaration: the core goes first, then this guard
  // unmounts, then the temporary folder goes. Declaring it after the core would take the volume
  // away under a running engine. MNT_DETACH lets the unmount succeed even if something still holds
  // the volume.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{vol};
  const fs::path pkg = vol / "song.qorproject", copy = place.path / "copy.qorproject";
  // Started only after the tmpfs is mounted, while the volume is still writable, so that the same
  // engine can create the package and later meet it read-only.
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  c.ok("project.new", params_of("path", pkg));
  c.ok("intent.submit", tempo(77));
  c.ok("project.close");
  // The project is closed before this step because a remount to read-only is refused with EBUSY
  // while a file on the volume is open for writing.
  ASSERT_EQ(::mount(nullptr, vol.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);

  Value opened = c.ok("project.open", params_of("path", pkg));
  EXPECT_EQ(at(opened, "mode"), Value("reader"));
  const std::string why = "reader mode: the volume is read-only";
  EXPECT_EQ(at(c.ok("project.snapshot"), "readOnly"), Value(why));
  EXPECT_EQ(code_of(c.call_text("intent.submit", tempo(78))), "READ_ONLY");
  Value saved = c.ok("project.saveAs", params_of("path", copy));
  EXPECT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
  // The seq in the copy's commit is that of tempo 77, the one edit made while the volume took
  // writes; the refused tempo 78 used up no number.
  EXPECT_EQ(at(at(saved, "committed"), "lastSeq"), Value(1));
  Value snap = c.ok("project.snapshot");
  EXPECT_EQ(at(snap, "mode"), Value("readWrite"));
  // The reason for being read-only is gone, not merely outdated: the field compares equal to a
  // null value.
  EXPECT_EQ(at(snap, "readOnly"), Value());
  // Numbering goes on from the copied history, so the next edit is seq 2 and the copy ends with
  // two journal lines against one in the package on the volume.
  EXPECT_EQ(at(c.ok("intent.submit", tempo(79)), "seq"), Value(2));
  c.ok("project.close");
  EXPECT_EQ(journal_lines(copy).size(), 2u);
  EXPECT_EQ(journal_lines(pkg).size(), 1u);
}

TEST(ControlExport, ACleanCopyBesideTheOpenPackage) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path dir = core.dir.path, pkg = dir / "song.qorproject", out = dir / "out.qorproject";
  const std::string dest = out.string();
  // Refusals before anything is sent, in their order.
  struct Case {
    const char* what;
    std::string params;
    std::string error;
  };
  // These run against the unsaved project a core starts with. All but the last have something
  // wrong with the params or the path and are told so, which shows that those checks come before
  // the one for a missing package. Only the last, with a valid dest, reaches EXPORT_NO_PACKAGE.
  const Case before[] = {
      {"foreign key", fmt::format(R"({{"dest":"{}","force":true}})", dest),
       R"({"code":-32602,"data":{"details":{"pointer":"/force","why":"not a param of project.export"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /force: not a param of project.export"})"},
      {"no dest", "{}",
       R"({"code":-32602,"data":{"details":{"pointer":"/dest","why":"required"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /dest: required"})"},
      {"dest a number", R"({"dest":7})",
       R"({"code":-32602,"data":{"details":{"pointer":"/dest","why":"a string"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /dest: a string"})"},
      {"relative", R"({"dest":"out.qorproject"})",
       R"({"code":-32603,"data":{"details":{"path":"out.qorproject"},"errorCode":"PATH_REFUSED"},"message":"PATH_REFUSED: out.qorproject is not an absolute path"})"},
      {"trailing slash", R"({"dest":"/tmp/out.qorproject/"})",
       R"({"code":-32603,"data":{"details":{"path":"/tmp/out.qorproject/"},"errorCode":"PATH_REFUSED"},"message":"PATH_REFUSED: /tmp/out.qorproject/ ends in '/'"})"},
      {"dot dot", R"({"dest":"/tmp/a/../out.qorproject"})",
       R"({"code":-32603,"data":{"details":{"path":"/tmp/a/../out.qorproject"},"errorCode":"PATH_REFUSED"},"message":"PATH_REFUSED: /tmp/a/../out.qorproject has '..' or '.' in it"})"},
      {"not a package", R"({"dest":"/tmp/out.zip"})",
       R"({"code":-32603,"data":{"details":{"path":"/tmp/out.zip"},"errorCode":"NOT_A_PACKAGE"},"message":"a project is a .qorproject folder"})"},
      {"no package yet", fmt::format(R"({{"dest":"{}"}})", dest),
       R"({"code":-32603,"data":{"errorCode":"EXPORT_NO_PACKAGE"},"message":"The document has no package yet: project.save {path} creates one"})"},
  };
  for (const auto& k : before) EXPECT_EQ(error_of(c.call_text("project.export", k.params)), k.error) << k.what;

  c.ok("project.new", params_of("path", pkg));
  c.ok("intent.submit", tempo(123));
  c.ok("intent.submit", tempo(124));
  c.take_names();
  // The edits are committed first, then exported; the open project stays.
  Value done = c.ok("project.export", fmt::format(R"({{"dest":"{}"}})", dest));
  EXPECT_EQ(at(done, "success"), Value(true));
  EXPECT_EQ(at(done, "path"), Value(dest));
  EXPECT_EQ(at(done, "lastSeq"), Value(2));
  EXPECT_GT(at(done, "files").get_u64().value_or(0), 0u);
  auto committed = c.event("projectCommitted");
  ASSERT_TRUE(committed);
  // The generation in the reply is the one the commit event announced, so the export was made from
  // that very commit and not from an earlier one.
  EXPECT_EQ(at(*committed, "generation"), at(done, "generation"));
  EXPECT_EQ(at(c.ok("project.snapshot"), "seq"), Value(2));
  // The first export has made the folder, and a second one to the same place is refused instead of
  // overwriting it.
  EXPECT_EQ(code_of(c.call_text("project.export", fmt::format(R"({{"dest":"{}"}})", dest))), "EXPORT_EXISTS");
  // The whole document is kept as text, its id included. The comparison after opening the export
  // therefore also shows that an export keeps the project's id, where a save as gives a new one.
  const std::string document = text_of(at(c.ok("project.snapshot"), "project"));
  c.ok("project.close");
  Value opened = c.ok("project.open", params_of("path", out));
  EXPECT_EQ(at(opened, "seq"), Value(2));
  EXPECT_EQ(text_of(at(c.ok("project.snapshot"), "project")), document);
}

TEST(ControlExport, AReaderExportsOnlyWhatItsPackageHolds) {
  // The package lives outside the folders of both cores, because the first core is gone before the
  // second one opens it.
  TempDir songs;
  const fs::path pkg = songs.path / "tail.qorproject";
  {
    Core maker;
    ASSERT_TRUE(maker.started);
    Client c(maker.port());
    c.ok("project.new", params_of("path", pkg));
    c.ok("intent.submit", tempo(100));
    // This commit covers seq 1. The edit after it, seq 2, can be only in the journal when the
    // process dies.
    c.ok("project.save");
    c.ok("intent.submit", tempo(101));
    // Killed before any commit covers the second edit; the stop would have
    // committed it.
    maker.engine().signal(SIGKILL);
    // Waits for the killed process to be gone before the journal is read and the package altered.
    maker.engine().wait();
  }
  const auto lines = journal_lines(pkg);
  // The newer format makes the second core open the package as a reader, which cannot commit the
  // tail of the journal.
  make_newer(pkg);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  Value opened = c.ok("project.open", params_of("path", pkg));
  EXPECT_EQ(at(opened, "mode"), Value("reader"));
  const fs::path out = songs.path / "out.qorproject";
  // The kill may land before or after the second edit's line reaches the journal, so both outcomes
  // are accepted. With two lines the reader replays to seq 2 while the commit stops at 1, and the
  // export is refused; otherwise package and document agree at seq 1 and the export goes through.
  if (lines.size() == 2) {
    // The replayed tail is not in the package: an export would be older.
    EXPECT_EQ(at(opened, "seq"), Value(2));
    EXPECT_EQ(error_of(c.call_text("project.export", params_of("dest", out))),
              R"j({"code":-32603,"data":{"details":{"detail":"the document is not open read-write","why":"notCommittable"},"errorCode":"EXPORT_UNCOMMITTED"},"message":"the package does not hold the open document (the document is not open read-write): an export of it would be an older state (project.saveAs writes the document into a new package)"})j");
  } else {
    EXPECT_EQ(at(c.ok("project.export", params_of("dest", out)), "lastSeq"), Value(1));
  }
}

TEST(ControlReads, HistoryClipsAndIdentityRequests) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  // A core starts with an unsaved project open; closing it gives the state without any project.
  c.ok("project.close");
  const std::string none = R"({"code":-32603,"data":{"errorCode":"NO_PROJECT"},"message":"No project is open"})";
  // Without a project: the params are judged first for the history, not for the clips.
  EXPECT_EQ(error_of(c.call("intent.history")), none);
  EXPECT_EQ(error_of(c.call_text("intent.history", R"({"limit":0})")),
            R"({"code":-32602,"data":{"details":{"pointer":"/limit","why":"1-16"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /limit: 1-16"})");
  // The clipIds value is invalid, yet the answer is NO_PROJECT. The same value is refused as
  // INVALID_PARAMS further down, once a project is open.
  EXPECT_EQ(error_of(c.call_text("project.clips", R"({"clipIds":"x"})")), none);
  EXPECT_EQ(error_of(c.call_text("project.resolveIdentity", R"({"keep":true})")), none);

  // Created without a path, so the project has no package; the identity checks at the end rely on
  // that.
  c.ok("project.new");
  for (int bpm : {100, 101, 102}) c.ok("intent.submit", tempo(bpm));
  c.ok("intent.undo");
  // Three edits and one undo make seq 4. Tempos 100 and 101 can still be undone and 102 can be
  // redone, giving depths 2 and 1. The limit of 1 shortens the undo list but not the depth, and
  // undoMore tells that an entry was left out.
  Value h = c.ok("intent.history", R"({"limit":1,"actor":"cli"})");
  EXPECT_EQ(at(h, "seq"), Value(4));
  EXPECT_EQ(at(h, "undoDepth"), Value(2));
  EXPECT_EQ(at(h, "redoDepth"), Value(1));
  EXPECT_EQ(at(h, "undo").as_array().size(), 1u);
  EXPECT_EQ(at(h, "undoMore"), Value(true));
  EXPECT_EQ(at(h, "readOnly"), Value(false));
  EXPECT_EQ(at(h, "held"), Value(false));
  EXPECT_EQ(at(h, "openEpoch"), at(c.ok("project.snapshot"), "openEpoch"));
  EXPECT_EQ(error_of(c.call_text("intent.history", R"({"baseSeq":3})")),
            R"({"code":-32603,"data":{"details":{"seq":4},"errorCode":"SEQ_CONFLICT"},"message":"baseSeq 3 is not the document's seq 4"})");
  EXPECT_EQ(code_of(c.call_text("intent.history", R"({"limit":2,"other":1})")), "INVALID_PARAMS");

  // Clips: one scene with one track holding a clip of two notes.
  c.ok("intent.submit",
       R"({"command":"scene.insert","params":{"deckId":"loop-a","index":0,"clips":[],"scene":{"name":"Verse","lengthBars":4,"meter":{"num":4,"den":4},"levelDb":0,"muted":false,"buses":[],"tracks":[]}}})");
  const Value snap = c.ok("project.snapshot");
  const Value& scenes = at(item(at(at(snap, "project"), "decks"), 0), "scenes");
  // The new project had no scenes, so the inserted one is the only one. It was sent without an id,
  // which is why the id is read back from the snapshot.
  ASSERT_EQ(scenes.as_array().size(), 1u);
  const std::string scene_id(at(item(scenes, 0), "id").get_string().value_or(""));
  const std::string clip_id = "00000000-0000-4000-8000-0000000000c1";
  // The clip and the track's clipId carry the same id, chosen here, so the expected clip text can
  // be written out in advance.
  Value track = c.call_text(
      "intent.submit",
      fmt::format(
          R"({{"command":"track.insert","params":{{"sceneId":"{}","index":0,"clip":{{"id":"{}","notes":[{{"start":0,"dur":96,"pitch":60,"vel":100}},{{"start":96,"dur":48,"pitch":64,"vel":90}}]}},"track":{{"id":"00000000-0000-4000-8000-0000000000f1","name":"Lead","role":null,"kind":"midi","busId":null,"levelDb":0,"pan":0,"muted":false,"soloed":false,"clipId":"{}","chain":[],"audioClips":[]}}}}}})",
          scene_id, clip_id, clip_id));
  ASSERT_NE(track.find("result"), nullptr) << text_of(track);
  // The notes were sent as start, dur, pitch, vel and are expected with their keys in alphabetical
  // order, because the replies are compared as text.
  const std::string clip_json =
      fmt::format(R"({{"id":"{}","notes":[{{"dur":96,"pitch":60,"start":0,"vel":100}},{{"dur":48,"pitch":64,"start":96,"vel":90}}]}})", clip_id);
  // Leaving clipIds out and sending null both mean every clip. A list is answered entry by entry,
  // so a repeated id gives the clip twice, and an empty list gives no clips instead of all of
  // them.
  EXPECT_EQ(text_of(c.ok("project.clips")), fmt::format(R"({{"clips":[{}]}})", clip_json));
  EXPECT_EQ(text_of(c.ok("project.clips", R"({"clipIds":null})")), fmt::format(R"({{"clips":[{}]}})", clip_json));
  EXPECT_EQ(text_of(c.ok("project.clips", fmt::format(R"({{"clipIds":["{0}","{0}"]}})", clip_id))),
            fmt::format(R"({{"clips":[{0},{0}]}})", clip_json));
  EXPECT_EQ(text_of(c.ok("project.clips", R"({"clipIds":[]})")), R"({"clips":[]})");
  const std::string unknown = "00000000-0000-4000-8000-0000000000c2";
  // The last entry pairs a known id with an unknown one: the request fails as a whole with
  // NOT_FOUND, with no partial list. Its empty error text means that only the code is compared.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"clipIds":"x"})", R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: clipIds: an array"})"},
      {R"({"clipIds":[5]})", R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: clipIds: uuids"})"},
      {R"({"clipIds":["no-id"]})", R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: clipIds: uuids"})"},
      {fmt::format(R"({{"clipIds":["{}","{}"]}})", clip_id, unknown), ""},
  };
  for (const auto& [params, error] : refused) {
    Value env = c.call_text("project.clips", params);
    if (error.empty()) EXPECT_EQ(code_of(env), "NOT_FOUND") << text_of(env);
    else EXPECT_EQ(error_of(env), error) << params;
  }

  // Identity: a project without a package is settled.
  EXPECT_EQ(error_of(c.call_text("project.resolveIdentity", R"({"keep":"yes"})")),
            R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: keep (a boolean) is required"})");
  EXPECT_EQ(error_of(c.call_text("project.resolveIdentity", R"({"keep":true})")),
            R"({"code":-32603,"data":{"details":{"state":"ok"},"errorCode":"IDENTITY_SETTLED"},"message":"The project's identity is ok: nothing to resolve"})");
}

TEST(ControlBatches, ARetriedEditIsAnsweredFromItsKeptReplyAndAcrossAReopen) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "batch.qorproject";
  const std::string epoch(at(c.ok("project.new", params_of("path", pkg)), "openEpoch").get_string().value_or(""));
  c.ok("intent.submit", tempo(100));
  // Builds a tempo edit that can be retried. first and ep are the seq and open epoch the request
  // was first based on, and a retry repeats them unchanged: "edit-1" is based on seq 1 and becomes
  // seq 2.
  auto batch = [&](std::string_view id, int bpm, std::uint64_t first, std::string_view ep) {
    return fmt::format(R"({{"command":"project.setTempo","params":{{"bpm":{}}},"batchId":"{}","firstBaseSeq":{},"firstBaseEpoch":"{}"}})",
                       bpm, id, first, ep);
  };
  Value first = c.ok("intent.submit", batch("edit-1", 120, 1, epoch));
  EXPECT_EQ(at(first, "seq"), Value(2));
  // A first run carries no replayed mark, so the mark alone tells a client whether its edit was
  // applied now or earlier.
  EXPECT_EQ(at(first, "replayed"), Value());
  c.take_names();
  // The same request again: the kept reply, not a second edit.
  Value again = c.ok("intent.submit", batch("edit-1", 120, 1, epoch));
  EXPECT_EQ(at(again, "seq"), Value(2));
  EXPECT_EQ(at(again, "replayed"), Value(true));
  EXPECT_EQ(at(again, "currentHeadSeq"), Value(2));
  EXPECT_EQ(at(c.ok("project.snapshot"), "seq"), Value(2));
  // A replayed answer changes nothing, so no event may follow it either.
  EXPECT_TRUE(c.take_names().empty());
  // Even when baseSeq no longer matches, the kept reply is answered.
  Value late = c.ok("intent.submit", batch("edit-1", 120, 1, epoch).insert(1, R"("baseSeq":1,)"));
  // insert(1, ...) puts the extra member right after the opening brace. The head is 2, so baseSeq
  // 1 would be a conflict for a new edit; the kept reply has to be looked up before that check, or
  // a retry would fail just because its own first run had moved the head.
  EXPECT_EQ(at(late, "replayed"), Value(true));
  // The id is the same but the bpm is 121 instead of 120. The request itself is compared along
  // with the id, so a different edit is not answered with the reply of another.
  const std::string reused = error_of(c.call_text("intent.submit", batch("edit-1", 121, 1, epoch)));
  EXPECT_EQ(reused,
            R"({"code":-32603,"data":{"details":{"batchId":"edit-1","retryable":false,"seq":2},"errorCode":"BATCH_ID_REUSED"},"message":"batchId \"edit-1\" names another request"})");
  // A client cannot have read seq 3 while the head is 2, so the id is refused as out of step with
  // the document.
  EXPECT_EQ(error_of(c.call_text("intent.submit", batch("edit-2", 122, 3, epoch))),
            R"({"code":-32603,"data":{"details":{"batchId":"edit-2","head":2,"reason":"aheadOfHead","retryable":false},"errorCode":"BATCH_ID_EXPIRED"},"message":"firstBaseSeq 3 is above the head 2: resynchronise"})");
  // Here firstBaseSeq 2 lies above baseSeq 1. A retry can only be based on the same seq as the
  // first attempt or a later one, so this is an error in the params and is told before the
  // mismatch of baseSeq with the head.
  EXPECT_EQ(error_of(c.call_text("intent.submit", batch("edit-2", 122, 2, epoch).insert(1, R"("baseSeq":1,)"))),
            R"({"code":-32602,"data":{"details":{"pointer":"/firstBaseSeq","why":"above baseSeq"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /firstBaseSeq: above baseSeq"})");
  // A snapshot changes nothing and takes no batch id; sending one is an error, not something to
  // ignore.
  EXPECT_EQ(code_of(c.call_text("project.snapshot", R"({"batchId":"x"})")), "INVALID_PARAMS");
  // A batched undo carries its id the same way.
  Value undo = c.ok("intent.undo", fmt::format(R"({{"baseSeq":2,"batchId":"undo-1","firstBaseSeq":2,"firstBaseEpoch":"{}"}})", epoch));
  EXPECT_EQ(at(undo, "undoes"), Value(2));
  c.ok("project.close");

  // After a reopen the retried request is found on its journal line; a new
  // id read in the earlier open must resynchronise.
  const std::string next(at(c.ok("project.open", params_of("path", pkg)), "openEpoch").get_string().value_or(""));
  // The rest of the test depends on the two opens having different epochs: the requests below
  // still name the earlier one.
  ASSERT_NE(next, epoch);
  Value found = c.ok("intent.submit", batch("edit-1", 120, 1, epoch));
  EXPECT_EQ(at(found, "seq"), Value(2));
  EXPECT_EQ(at(found, "replayed"), Value(true));
  // The replayed answer names the present open, although the request named the earlier one, so the
  // client learns the epoch to use from here on.
  EXPECT_EQ(at(found, "openEpoch"), Value(next));
  // This id has no journal line and its epoch belongs to a closed session, so the edit is refused
  // instead of being applied on a base the client read before the reopen.
  Value stale = c.call_text("intent.submit", batch("edit-3", 130, 1, epoch));
  EXPECT_EQ(code_of(stale), "BATCH_ID_EXPIRED");
  EXPECT_EQ(at(at(at(at(stale, "error"), "data"), "details"), "reason"), Value("reopened"));
  // Still tempo 100, tempo 120 and the undo: neither the replay nor the refused edit added a line.
  EXPECT_EQ(at(c.ok("project.snapshot"), "seq"), Value(3));
}

// The copies take batch ids like the other edits: a retry answers the copy
// it names, in this open and after a reopen, and copies nothing again.
TEST(ControlBatches, ARetriedCopyAnswersTheCopyItMadeAndCopiesNothingMore) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "copies.qorproject";
  std::string epoch(at(c.ok("project.new", params_of("path", pkg)), "openEpoch").get_string().value_or(""));
  // The result of scene.create is the new id itself, a bare string and not an object. This is seq
  // 1, and the track inserted next is seq 2.
  const std::string verse(c.ok("scene.create", R"({"name":"Verse"})").get_string().value_or(""));
  ASSERT_EQ(verse.size(), 36u);
  const Value track =
      c.ok("intent.submit",
           fmt::format(R"({{"command":"track.insert","params":{{"sceneId":"{}","index":0,"clip":{{"notes":[]}},)"
                       R"("track":{{"name":"Lead","role":null,"kind":"midi","busId":null,"levelDb":0,"pan":0,)"
                       R"("muted":false,"soloed":false,"chain":[],"audioClips":[]}}}}}})",
                       verse));
  const std::string track_id(at(at(track, "result"), "trackId").get_string().value_or(""));
  ASSERT_EQ(track_id.size(), 36u) << text_of(track);
  // Takes the closing brace off the body and appends the three batch members, so the body must be
  // a non-empty JSON object. The epoch is captured by reference and read at the time of the call.
  const auto with_batch = [&](std::string body, std::string_view id, std::uint64_t first) {
    body.pop_back();
    return fmt::format(R"({},"batchId":"{}","firstBaseSeq":{},"firstBaseEpoch":"{}"}})", body, id, first, epoch);
  };
  // Both requests are built once and sent again unchanged. Their bases follow the order of the
  // edits: the duplicate is based on seq 2 and becomes 3, and the track copy is based on 3 and
  // becomes 4.
  const std::string dup = with_batch(fmt::format(R"({{"sourceSceneId":"{}","newName":"Copy"}})", verse), "dup-1", 2);
  const std::string copy =
      with_batch(fmt::format(R"({{"sourceTrackId":"{}","destSceneId":"{}"}})", track_id, verse), "copy-1", 3);
  const Value made = c.ok("scene.duplicate", dup);
  const std::string dup_id(at(made, "sceneId").get_string().value_or(""));
  ASSERT_EQ(dup_id.size(), 36u) << text_of(made);
  const Value copied = c.ok("track.copyToScene", copy);
  const std::string copy_id(at(copied, "trackId").get_string().value_or(""));
  ASSERT_EQ(copy_id.size(), 36u) << text_of(copied);
  EXPECT_EQ(at(c.ok("project.snapshot"), "seq"), Value(4));
  const auto scenes = [&] {
    return at(item(at(at(c.ok("project.snapshot"), "project"), "decks"), 0), "scenes").as_array().size();
  };
  EXPECT_EQ(scenes(), 2u);

  // Sends both copies again and expects the first answers. The expected openEpoch is the
  // variable's value when this runs, so after the reopen it is the new epoch, while dup and copy
  // still carry the old one in their text.
  const auto retried = [&](std::string_view when) {
    c.take_names();
    const Value again = c.ok("scene.duplicate", dup);
    EXPECT_EQ(at(again, "replayed"), Value(true)) << when << " " << text_of(again);
    EXPECT_EQ(at(again, "sceneId"), Value(dup_id)) << when;
    EXPECT_EQ(at(again, "name"), Value("Copy")) << when;
    EXPECT_EQ(at(again, "currentHeadSeq"), Value(4)) << when;
    EXPECT_EQ(at(again, "openEpoch"), Value(epoch)) << when;
    const Value twice = c.ok("track.copyToScene", copy);
    EXPECT_EQ(at(twice, "replayed"), Value(true)) << when << " " << text_of(twice);
    EXPECT_EQ(at(twice, "trackId"), Value(copy_id)) << when;
    // Nothing was copied again, and nothing was announced.
    EXPECT_EQ(at(c.ok("project.snapshot"), "seq"), Value(4)) << when;
    EXPECT_EQ(scenes(), 2u) << when;
    // Only the duplication event is ruled out; other events may arrive in the meantime without
    // failing the test.
    for (const auto& name : c.take_names()) EXPECT_NE(name, "event.sceneDuplicated") << when;
  };
  retried("in the same open");
  // The same id for another copy names another request.
  EXPECT_EQ(code_of(c.call_text("scene.duplicate",
                                with_batch(fmt::format(R"({{"sourceSceneId":"{}","newName":"Other"}})", verse), "dup-1",
                                           2))),
            "BATCH_ID_REUSED");
  c.ok("project.close");
  // Assigned to the same variable on purpose, since retried compares the replies with it.
  epoch = std::string(at(c.ok("project.open", params_of("path", pkg)), "openEpoch").get_string().value_or(""));
  // After a reopen the retries, still naming the earlier open, are answered
  // from the copies' journal lines.
  retried("after a reopen");
}

// Plants a session file with a loop range while the project is closed, then checks two things:
// what the open takes from it, and what is later written back to disk.
TEST(ControlSession, AnOpenDropsTheTransportLoopAndTheAutosaveRewritesTheSession) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "loop.qorproject";
  c.ok("project.new", params_of("path", pkg));
  const std::string id(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
  c.ok("project.close");
  fs::create_directories(pkg / ".cache");
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the project is opened.
  std::ofstream(pkg / ".cache" / "session.json", std::ios::binary | std::ios::trunc)
      << fmt::format(R"({{"schema":"qor-session/1","projectId":"{}","decks":{{"loop-a":{{"activeSceneId":null,"muted":true}}}},)"
                     R"("transport":{{"loopRange":{{"startSec":1.0,"endSec":5.0}}}},"arrangement":{{"loopRanges":{{"gone":{{"startBeat":0.0,"endBeat":8.0}}}}}}}})",
                     id);
  c.ok("project.open", params_of("path", pkg));
  Value session = at(c.ok("project.snapshot"), "session");
  // The muted state of loop-a survives while the loop range is dropped. The deck the file did not
  // mention, loop-b, is filled in, and the arrangement part does not appear.
  EXPECT_EQ(text_of(session),
            R"({"decks":{"loop-a":{"activeSceneId":null,"muted":true},"loop-b":{"activeSceneId":null,"muted":false}},"transport":{"loopRange":null}})");
  // About two seconds later the file holds the session as it is now.
  std::string written;
  // The limit is far above the usual two seconds so that a slow machine does not fail the test;
  // the loop leaves as soon as the new text is seen.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    written = slurp(pkg / ".cache" / "session.json");
    // The planted file has an object under loopRange, so a null there can only come from a
    // rewrite. Both spacings are accepted, which keeps the test independent of how the file is
    // laid out. If time runs out, the checks below fail and print the last text read.
    if (written.find("\"loopRange\": null") != std::string::npos || written.find("\"loopRange\":null") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto parsed = qor_json::parse(written);
  ASSERT_TRUE(parsed) << written;
  EXPECT_EQ(at(at(*parsed, "transport"), "loopRange"), Value()) << written;
  // The rewrite replaces the file as a whole: the planted arrangement is gone, while the muted
  // deck that the session did take over is still there.
  EXPECT_EQ(at(*parsed, "arrangement"), Value()) << written;
  EXPECT_EQ(at(at(at(*parsed, "decks"), "loop-a"), "muted"), Value(true)) << written;
  // The open project is compiled: the graph is ready.
  EXPECT_EQ(text_of(c.ok("transport.prepare")), R"({"graphReady":true,"success":true})");
  EXPECT_EQ(text_of(c.ok("transport.isGraphReady")), R"({"graphReady":true})");
}
