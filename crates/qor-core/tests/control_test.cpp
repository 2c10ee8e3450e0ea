// The engine control driven the way a front-end drives it: a running qor-core,
// JSON-RPC over its socket, the answers, the events and the package on disk.
#include "control_fixture.hpp"

using namespace control_fixture;

// One package goes through its whole life here, and the steps can't be reordered: the tempo, meter
// and scene edits take seq 1 to 3, the undo 4 and the redo 5, and the save, the journal, the log
// and the reopened project are all checked against those numbers. An edit added in the middle
// shifts the expectations after it.
TEST(ControlRoad, NewEditUndoRedoSaveCloseAndOpenAgain) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "song.qorproject";

  // A new package: the full open answer.
  Value opened = c.ok("project.new", fmt::format(R"({{"name":"Song","path":"{}"}})", pkg.string()));
  EXPECT_EQ(at(opened, "success"), Value(true));
  EXPECT_EQ(at(opened, "path"), Value(pkg.string()));
  EXPECT_EQ(at(opened, "seq"), Value(0));
  EXPECT_EQ(at(opened, "mode"), Value("readWrite"));
  EXPECT_EQ(at(opened, "replayed"), Value(0));
  EXPECT_EQ(text_of(at(opened, "stale")), "{}");
  EXPECT_EQ(text_of(at(opened, "notices")), "[]");
  EXPECT_EQ(at(at(opened, "committed"), "lastSeq"), Value(0));
  // The epoch names this one opening of the project. It is kept because later answers and events
  // must repeat it. A missing value becomes the empty string and fails the length check of 16 hex
  // digits instead of passing unnoticed.
  const std::string epoch(at(opened, "openEpoch").get_string().value_or(""));
  EXPECT_EQ(epoch.size(), 16u);
  EXPECT_EQ(epoch.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(at(opened, "identity").is_object());

  // Edits of several families, one of them an undoable batch.
  Value tempo = c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":132}})");
  // The scope is taken from the answer as it stands. Its content is not checked here, only that
  // the event for the same edit repeats it.
  const std::string scope = text_of(at(tempo, "scope"));
  EXPECT_EQ(text_of(tempo), fmt::format(R"({{"openEpoch":"{}","result":{{}},"scope":{},"seq":1}})", epoch, scope));
  auto applied = c.event("intentApplied");
  ASSERT_TRUE(applied);
  // The request named no actor, and the event reports "app". The meter edit below names its own
  // and must get it back unchanged.
  EXPECT_EQ(text_of(*applied),
            fmt::format(R"({{"actor":"app","command":"project.setTempo","openEpoch":"{}","scope":{},"seq":1,"stackSeq":1}})", epoch, scope));
  Value meter = c.ok("intent.submit", R"({"command":"project.setMeter","params":{"num":3,"den":4},"actor":"agent:helper-1"})");
  EXPECT_EQ(at(meter, "seq"), Value(2));
  applied = c.event("intentApplied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(at(*applied, "actor"), Value("agent:helper-1"));
  Value scene = c.ok("intent.submit",
                     R"({"command":"scene.insert","params":{"deckId":"loop-a","index":0,"clips":[],"scene":{"name":"Verse","lengthBars":4,"meter":{"num":4,"den":4},"levelDb":0,"muted":false,"buses":[],"tracks":[]}}})");
  EXPECT_EQ(at(scene, "seq"), Value(3));

  // Undo the scene, redo it, undo the meter: each a journal line of its own.
  Value undo = c.ok("intent.undo");
  // An undo doesn't turn seq back. It takes the next number, 4, and "undoes" points at the edit it
  // reverses, the scene insert at 3.
  EXPECT_EQ(at(undo, "seq"), Value(4));
  EXPECT_EQ(at(undo, "undoes"), Value(3));
  EXPECT_EQ(at(undo, "openEpoch"), Value(epoch));
  // The base pair states what the caller last saw: seq 4, left by the undo, in this epoch. A
  // baseSeq that isn't the current seq is refused with SEQ_CONFLICT, as the refusal table below
  // shows.
  Value redo = c.ok("intent.redo", fmt::format(R"({{"baseSeq":4,"baseEpoch":"{}"}})", epoch));
  EXPECT_EQ(at(redo, "seq"), Value(5));
  // The redo names the original edit, 3, and not the undo at 4 that it cancels.
  EXPECT_EQ(at(redo, "redoes"), Value(3));
  Value snap = c.ok("project.snapshot");
  EXPECT_EQ(at(snap, "seq"), Value(5));
  // Five journal lines give a depth of 3: three edits raise it to 3, the undo lowers it to 2 with
  // one to redo, and the redo brings it back to 3 with none.
  EXPECT_EQ(text_of(at(snap, "undo")), R"({"depth":3,"redoDepth":0,"stackSeq":5})");
  EXPECT_EQ(at(at(snap, "project"), "tempo"), Value(132.0));

  // Save: committed up to seq 5, then "projectCommitted".
  c.take_names();
  Value saved = c.ok("project.save");
  EXPECT_EQ(at(saved, "success"), Value(true));
  EXPECT_EQ(at(saved, "lastSeq"), Value(5));
  auto committed = c.event("projectCommitted");
  ASSERT_TRUE(committed);
  EXPECT_EQ(at(*committed, "lastSeq"), Value(5));
  EXPECT_EQ(at(*committed, "openEpoch"), Value(epoch));
  // The generation has no fixed number here; the event and the answer only have to agree on it.
  EXPECT_EQ(at(*committed, "generation"), at(saved, "generation"));

  // The journal on disk: one line per edit, in order, with its actor.
  auto lines = journal_lines(pkg);
  // This has to stop the test on a mismatch, because the loop and the log check below index the
  // lines directly.
  ASSERT_EQ(lines.size(), 5u);
  const char* commands[] = {"project.setTempo", "project.setMeter", "scene.insert", "intent.undo", "intent.redo"};
  for (std::size_t i = 0; i < 5; ++i) {
    // The seq starts at 1 and the array at 0, so lines[0] holds seq 1 and lines[4] holds seq 5.
    EXPECT_EQ(at(lines[i], "seq"), Value(i + 1)) << text_of(lines[i]);
    EXPECT_EQ(at(lines[i], "command"), Value(commands[i])) << text_of(lines[i]);
  }
  EXPECT_EQ(at(lines[1], "actor"), Value("agent:helper-1"));
  // The intent log pages through the same lines.
  Value log = c.ok("intent.log", R"({"fromSeq":2,"limit":2})");
  // Starting at seq 2 with a limit of 2 gives seq 2 and 3, which are lines[1] and lines[2] of the
  // file.
  EXPECT_EQ(canon_of(at(log, "entries")), canon_of(Value(qor_json::Array{lines[1], lines[2]})));
  // The first and last seq describe the whole log, 1 to 5, and not the page of two entries just
  // asked for.
  EXPECT_EQ(at(log, "firstSeq"), Value(1));
  EXPECT_EQ(at(log, "lastSeq"), Value(5));
  EXPECT_EQ(at(log, "openEpoch"), Value(epoch));
  // A negative start and a limit sent as a string are not refused. All five lines come back, so
  // the "2" was not taken as a limit of 2.
  EXPECT_EQ(at(c.ok("intent.log", R"({"fromSeq":-3,"limit":"2"})"), "entries").as_array().size(), 5u);
  // Numeric limits are held to the range, and these two lie just outside its ends.
  for (const char* limit : {"0", "1001"})
    EXPECT_EQ(error_of(c.call_text("intent.log", fmt::format(R"({{"limit":{}}})", limit))),
              R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: limit must be 1–1000"})")
        << limit;

  // The document's text at seq 5 is kept for comparison after the reopen. Nothing edits the
  // project between this snapshot and the close.
  const std::string document = text_of(at(snap, "project"));
  Value closed = c.ok("project.close");
  EXPECT_EQ(at(closed, "success"), Value(true));
  EXPECT_EQ(at(closed, "saved"), Value(true));
  EXPECT_EQ(at(closed, "unsavedCount"), Value(0));
  EXPECT_EQ(error_of(c.call("project.snapshot")),
            R"({"code":-32603,"data":{"errorCode":"NO_PROJECT"},"message":"No project is open"})");

  // Open again: the document that was saved, its history, a new epoch.
  Value again = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_EQ(at(again, "seq"), Value(5));
  EXPECT_EQ(at(at(again, "committed"), "lastSeq"), Value(5));
  // The commit already reaches seq 5, the last edit, so the open has no later journal lines to
  // replay.
  EXPECT_EQ(at(again, "replayed"), Value(0));
  // The seq goes on from 5 but the epoch changes, so a seq remembered from the earlier opening can
  // be told apart from the same number in this one.
  EXPECT_NE(at(again, "openEpoch"), Value(epoch));
  Value snap2 = c.ok("project.snapshot");
  EXPECT_EQ(text_of(at(snap2, "project")), document);
  EXPECT_EQ(text_of(at(snap2, "undo")), R"({"depth":3,"redoDepth":0,"stackSeq":5})");
  // The history came back: the next undo undoes the scene again.
  EXPECT_EQ(at(c.ok("intent.undo"), "undoes"), Value(3));
  // Nothing was set aside in this package, so emptying its trash succeeds with zero counts.
  EXPECT_EQ(text_of(c.ok("project.emptyTrash", R"({"confirm":true})")), R"({"bytes":0,"files":0,"success":true})");
}

// Ids travel from one answer into the next request: the scene's id places the track, and the
// track's id is used to rename it. A missing id therefore stops the test at once, since the
// requests after it would fail for the wrong reason.
TEST(ControlRoad, AnInsertAnswersTheIdsItCreatedAndABatchAnswersNone) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  c.ok("project.new", fmt::format(R"({{"name":"Song","path":"{}"}})", (core.dir.path / "ids.qorproject").string()));
  // This fragment goes in as a format argument, so its braces stay single while those of the
  // surrounding format text are doubled. It closes only the scene object; the text around it
  // closes the params and the request.
  const std::string scene_body =
      R"("clips":[],"scene":{"name":"Verse","lengthBars":4,"meter":{"num":4,"den":4},"levelDb":0,"muted":false,"buses":[],"tracks":[]})";
  Value scene = c.ok("intent.submit", fmt::format(R"({{"command":"scene.insert","params":{{"deckId":"loop-a","index":0,{}}}}})", scene_body));
  const std::string scene_id(at(at(scene, "result"), "sceneId").get_string().value_or(""));
  ASSERT_EQ(scene_id.size(), 36u) << text_of(scene);
  // The track and its clip get ids the engine mints: the answer is the only place they are told.
  Value track = c.ok("intent.submit",
                     fmt::format(R"({{"command":"track.insert","params":{{"sceneId":"{}","index":0,"clip":{{"notes":[]}},)"
                                 R"("track":{{"name":"Lead","role":null,"kind":"midi","busId":null,"levelDb":0,"pan":0,)"
                                 R"("muted":false,"soloed":false,"chain":[],"audioClips":[]}}}}}})",
                                 scene_id));
  const Value& made = at(track, "result");
  ASSERT_TRUE(made.is_object()) << text_of(track);
  // Exactly two members are allowed, so an extra one, such as an echo of the sceneId, fails here.
  EXPECT_EQ(made.as_object().size(), 2u) << text_of(made);
  const std::string track_id(at(made, "trackId").get_string().value_or(""));
  const std::string clip_id(at(made, "clipId").get_string().value_or(""));
  ASSERT_EQ(track_id.size(), 36u) << text_of(made);
  ASSERT_EQ(clip_id.size(), 36u) << text_of(made);
  EXPECT_NE(track_id, clip_id);
  // Both ids name what the edit made.
  Value renamed = c.ok("intent.submit", fmt::format(R"({{"command":"track.rename","params":{{"trackId":"{}","name":"Bass"}}}})", track_id));
  // A rename creates nothing, so its result is an empty object.
  EXPECT_EQ(text_of(at(renamed, "result")), "{}");
  const std::string snap = text_of(c.ok("project.snapshot"));
  // The clip id is looked up in the snapshot directly. The track id is proved by its effect: the
  // track was inserted as "Lead", so "Bass" can only come from the rename that used the id.
  EXPECT_NE(snap.find(fmt::format(R"("clipId":"{}")", clip_id)), std::string::npos) << snap;
  EXPECT_NE(snap.find(R"("name":"Bass")"), std::string::npos) << snap;
  // A batch answers no ids, even when a member inserts.
  Value batch = c.ok("intent.submit",
                     fmt::format(R"({{"command":"intent.batch","params":{{"intents":[{{"command":"scene.insert","params":{{"deckId":"loop-b","index":0,{}}}}}]}}}})",
                                 scene_body));
  // The same scene body inserted on its own above answered a sceneId, so the empty result comes
  // from the batch around it.
  EXPECT_EQ(text_of(at(batch, "result")), "{}") << text_of(batch);
}

TEST(ControlRoad, AutosaveCommitsAfterTheQuietTimeAndTheJournalSurvivesAStop) {
  Core core;
  ASSERT_TRUE(core.started);
  const fs::path pkg = core.dir.path / "auto.qorproject";
  {
    // The inner block ends the client before the core is stopped.
    Client c(core.port());
    c.ok("project.new", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":99}})");
    // No project.save is sent anywhere in this test, so this event can only come from the engine's
    // own commit. The wait of eight seconds leaves room for the quiet time.
    auto committed = c.event("projectCommitted", std::chrono::seconds(8));
    ASSERT_TRUE(committed);
    EXPECT_EQ(at(*committed, "lastSeq"), Value(1));
    // This edit follows right after the commit of seq 1, so the stop comes before another quiet
    // time is likely to have passed.
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":98}})");
  }
  // The stop commits what the autosave had not.
  EXPECT_EQ(core.stop(), 0);
  EXPECT_EQ(journal_lines(pkg).size(), 2u);
  // The second core starts only after the first has stopped. A package still held by a running
  // core is answered with PROJECT_LOCKED.
  Core next;
  ASSERT_TRUE(next.started);
  Client c(next.port());
  Value again = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_EQ(at(again, "seq"), Value(2));
  // The value tells which edit survived: 98 is the one made just before the stop, and 99 would
  // mean that only the autosaved one came back.
  EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(98.0));
}

TEST(ControlErrors, EnvelopesOfRefusals) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const std::string dir = core.dir.path.string();
  // The params are sent as raw JSON text, so a row can hold values of the wrong type. An empty
  // error text means that some error must come, without fixing its wording.
  struct Case {
    const char* what;
    const char* method;
    std::string params;
    std::string error;
  };
  // The rows share one core and its fresh project, so their order matters. No row may change the
  // document, because "seq conflict" expects seq 0. Refusing x.QORPROJECT for its name leaves the
  // project open, as "nothing to undo" shows by finding a document. Opening the missing package
  // does close it, so that row must stay last.
  const Case before[] = {
      {"no command", "intent.submit", "{}",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: command (a string) is required"})"},
      {"undo through submit", "intent.submit", R"({"command":"intent.undo"})",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: intent.undo is its own method"})"},
      {"bad baseSeq", "intent.submit", R"({"command":"project.setTempo","params":{"bpm":100},"baseSeq":-1})",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: baseSeq must be a non-negative integer"})"},
      {"core actor", "intent.submit", R"({"command":"project.setTempo","params":{"bpm":100},"actor":"core:deck"})",
       R"({"code":-32602,"data":{"details":{"pointer":"/actor"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /actor: one of app, user, cli, mcp, agent:<id>, plugin:<id>"})"},
      {"agent without id", "intent.undo", R"({"actor":"agent:"})",
       R"({"code":-32602,"data":{"details":{"pointer":"/actor"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /actor: agent: needs an id"})"},
      {"group not a string", "project.snapshot", R"({"group":5})",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: group must be a string"})"},
      {"not a package", "project.open", fmt::format(R"({{"path":"{}/x.QORPROJECT"}})", dir),
       fmt::format(R"({{"code":-32603,"data":{{"details":{{"path":"{}/x.QORPROJECT"}},"errorCode":"NOT_A_PACKAGE"}},"message":"a project is a .qorproject folder"}})", dir)},
      {"open without path", "project.open", R"({"path":""})",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: path is required"})"},
      {"nothing to undo", "intent.undo", "{}",
       R"({"code":-32603,"data":{"details":{},"errorCode":"NOTHING_TO_UNDO"},"message":"NOTHING_TO_UNDO {}"})"},
      {"seq conflict", "intent.submit", R"({"command":"project.setTempo","params":{"bpm":100},"baseSeq":7})",
       R"({"code":-32603,"data":{"details":{"seq":0},"errorCode":"SEQ_CONFLICT"},"message":"baseSeq 7 is not the document's seq 0"})"},
      {"trash without package", "project.emptyTrash", R"({"confirm":true})",
       R"({"code":-32603,"data":{"details":{"why":"the document has no package"},"errorCode":"READ_ONLY"},"message":"The project is read-only: the document has no package"})"},
      {"trash unconfirmed", "project.emptyTrash", R"({"confirm":"true"})",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: confirm: true is required: emptying the trash deletes set-aside work for good"})"},
      {"trash with more", "project.emptyTrash", R"({"confirm":true,"also":1})",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: confirm: true is required: emptying the trash deletes set-aside work for good"})"},
      {"unknown method", "project.rename", "{}", R"({"code":-32601,"message":"Method not found: project.rename"})"},
      {"missing package", "project.open", fmt::format(R"({{"path":"{}/none.qorproject"}})", dir), ""},
  };
  for (const auto& k : before) {
    const std::string got = error_of(c.call_text(k.method, k.params));
    if (k.error.empty()) {
      EXPECT_NE(got, "null") << k.what;
    } else {
      EXPECT_EQ(got, k.error) << k.what;
    }
  }
  // After the failed open no project is open.
  const std::string none = R"({"code":-32603,"data":{"errorCode":"NO_PROJECT"},"message":"No project is open"})";
  EXPECT_EQ(error_of(c.call_text("intent.submit", R"({"command":"project.setTempo","params":{"bpm":100}})")), none);
  EXPECT_EQ(error_of(c.call("intent.undo")), none);
  // With no project open a save is still answered as a result with "success" false, not as an
  // error like the two edits above. Closing succeeds too, but without the "saved" and
  // "unsavedCount" it gives for an open project.
  EXPECT_EQ(text_of(c.ok("project.save")), R"({"errorCode":"SAVE_NOTHING_TO_SAVE","success":false})");
  EXPECT_EQ(text_of(c.ok("project.close")), R"({"success":true})");

  // A folder that is not a package.
  fs::create_directories(core.dir.path / "plain.qorproject");
  // The name ends as it should and the folder exists, so the refusal now comes from the missing
  // manifest and carries a "why", unlike the refusal for the name alone.
  Value env = c.call_text("project.open", fmt::format(R"({{"path":"{}/plain.qorproject"}})", dir));
  EXPECT_EQ(at(at(at(env, "error"), "data"), "errorCode"), Value("NOT_A_PACKAGE")) << text_of(env);
  EXPECT_EQ(error_of(env),
            fmt::format(R"({{"code":-32603,"data":{{"details":{{"path":"{0}","why":"no manifest"}},"errorCode":"NOT_A_PACKAGE"}},"message":"{0}: no manifest"}})",
                        (core.dir.path / "plain.qorproject").string()));

  // A project without a package edits in memory; a change of nothing is no error.
  Value fresh = c.ok("project.new", R"({"name":"Sketch"})");
  EXPECT_EQ(at(fresh, "success"), Value(true));
  EXPECT_EQ(at(c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":100}})"), "seq"), Value(1));
  // A refused save path leaves the project and its edit in place; the next save writes that same
  // edit at seq 1.
  EXPECT_EQ(text_of(c.ok("project.save", R"({"path":"/tmp/x.txt"})")), R"({"errorCode":"NOT_A_PACKAGE","success":false})");
  // Saving it gives it a package and reopens it there with its history.
  const fs::path pkg = core.dir.path / "sketch.qorproject";
  Value saved = c.ok("project.save", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_EQ(at(saved, "path"), Value(pkg.string()));
  EXPECT_EQ(at(saved, "seq"), Value(1));
  EXPECT_EQ(journal_lines(pkg).size(), 1u);
  // The edit was made before there was a package, so undoing seq 1 shows that the history moved
  // into it.
  EXPECT_EQ(at(c.ok("intent.undo"), "undoes"), Value(1));
}

// Two engines run side by side, and the second must learn from the refusal who holds the package:
// host, pid and socket.
TEST(ControlErrors, APackageOpenInAnotherCoreIsLocked) {
  Core first, second;
  ASSERT_TRUE(first.started && second.started);
  const fs::path pkg = first.dir.path / "shared.qorproject";
  Client a(first.port()), b(second.port());
  a.ok("project.new", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  Value env = b.call_text("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_EQ(at(at(at(env, "error"), "data"), "errorCode"), Value("PROJECT_LOCKED")) << text_of(env);
  // The buffer is zeroed and its last byte is never offered to the call, so the name stays
  // terminated even when it is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const pid_t holder = first.engine().pid();
  // The raw string needs the delimiter j because the message holds a closing parenthesis followed
  // by a quote, which would end a plain one. The pid appears twice, as a number in the holder and
  // as text in the message.
  const std::string locked = fmt::format(
      R"j({{"code":-32603,"data":{{"details":{{"holder":{{"hostname":"{0}","pid":{1}}}}},"errorCode":"PROJECT_LOCKED"}},"message":"the package is open in another core (pid {1}, host {0}, socket {2})"}})j",
      host, holder, (first.dir.path / "t" / "qor-core" / fmt::format("{}.sock", first.port())).string());
  EXPECT_EQ(error_of(env), locked);
  // Once the first core closed it, the second opens it.
  a.ok("project.close");
  // The first core is still running here, so it is the close that gives up the lock and not the
  // end of the process.
  EXPECT_EQ(at(b.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string())), "success"), Value(true));
}

TEST(ControlErrors, AReaderModePackageRefusesEditsAndSaves) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "newer.qorproject";
  c.ok("project.new", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":101}})");
  // The project is closed before its files are changed on disk, so no core has it open while
  // make_newer works.
  c.ok("project.close");
  // A newer format than this core writes: it opens as a reader.
  make_newer(pkg);
  Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_EQ(at(opened, "mode"), Value("reader"));
  const std::string why(at(c.ok("project.snapshot"), "readOnly").get_string().value_or("<none>"));
  // Only the prefix is fixed. The rest is taken from the engine, and the refused edit and save
  // below must repeat it word for word.
  EXPECT_TRUE(why.starts_with("reader mode: ")) << why;
  EXPECT_EQ(error_of(c.call_text("intent.submit", R"({"command":"project.setTempo","params":{"bpm":102}})")),
            fmt::format(R"({{"code":-32603,"data":{{"details":{{"why":"{}"}},"errorCode":"READ_ONLY"}},"message":"The project is read-only: {}"}})",
                        why, why));
  // The same reason arrives in two forms: an edit is refused with an error, while a save answers a
  // result with "success" false.
  EXPECT_EQ(text_of(c.ok("project.save")),
            fmt::format(R"({{"errorCode":"SAVE_WRITE_FAILED","success":false,"why":"{}"}})", why));
  // Nothing was written: the journal still holds the one edit.
  EXPECT_EQ(journal_lines(pkg).size(), 1u);
}

// The first save of an untitled song fails (its folder lies under a file;
// every file the engine writes is cut at 256 bytes): the snapshot's "readOnly"
// gives the reason the next edit and save answer, or null when they are
// taken, beside "mode" "readWrite" (the song was never opened otherwise).
TEST(ControlErrors, AfterAFailedFirstSaveTheSnapshotGivesTheReasonTheNextRequestsAnswer) {
  // An empty fsize sets no limit on file size. The flag moves the package path below a regular
  // file, where no folder can be created.
  struct Row {
    const char* what;
    std::optional<rlim_t> fsize;
    bool under_a_file;
  };
  for (const Row& row : {Row{"a folder under a file", std::nullopt, true}, Row{"files cut at 256 bytes", 256, false}}) {
    SCOPED_TRACE(row.what);
    // Each row starts its own core, because the size limit is given at the start.
    Core core({}, {}, true, row.fsize);
    ASSERT_TRUE(core.started);
    Client c(core.port());
    c.ok("project.new", R"({"name":"Untitled"})");
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":101}})");
    fs::path pkg = core.dir.path / "song.qorproject";
    if (row.under_a_file) {
      std::ofstream(core.dir.path / "a-file") << "x";
      pkg = core.dir.path / "a-file" / "song.qorproject";
    }
    // The path is turned into JSON text first, which brings its own quotes, so the format has none
    // around the placeholder.
    const Value saved = c.call_text("project.save", fmt::format(R"({{"path":{}}})", text_of(Value(pkg.string()))));
    // Both forms of failure are accepted, an error or a result without success. Only a save that
    // worked stops the test, since the checks below would then prove nothing.
    ASSERT_FALSE(saved.find("result") != nullptr && at(at(saved, "result"), "success") == Value(true))
        << "the save did not fail: " << text_of(saved);
    const Value snap = c.ok("project.snapshot");
    EXPECT_EQ(at(snap, "mode"), Value("readWrite")) << text_of(at(snap, "mode"));
    // The snapshot comes before the edit and the second save, so "readOnly" has to foretell their
    // answers.
    const Value& why = at(snap, "readOnly");
    const Value edit = c.call_text("intent.submit", R"({"command":"project.setTempo","params":{"bpm":102}})");
    const Value again = c.call_text("project.save", "{}");
    const Value& refused = at(at(at(edit, "error"), "data"), "details");
    // A READ_ONLY refusal must give the reason the snapshot gave. Any other answer must be a
    // result, so an error with a different code fails.
    if (edit.find("error") != nullptr && at(at(at(edit, "error"), "data"), "errorCode") == Value("READ_ONLY")) {
      EXPECT_EQ(why, at(refused, "why")) << "the edit answered " << text_of(edit);
    } else {
      EXPECT_NE(edit.find("result"), nullptr) << text_of(edit);
    }
    if (at(at(again, "result"), "errorCode") == Value("SAVE_WRITE_FAILED")) {
      EXPECT_EQ(why, at(at(again, "result"), "why")) << "the save answered " << text_of(again);
    } else if (why.is_string()) {
      // This is the opposite mismatch: the snapshot gave a reason, yet the save didn't fail with
      // SAVE_WRITE_FAILED, even if the edit was refused.
      ADD_FAILURE() << "\"readOnly\" is " << text_of(why) << " while the edit answered " << text_of(edit)
                    << " and the save " << text_of(again);
    }
  }
}

TEST(ControlLifecycle, TheStartProjectAndTheNamesOfNewOnes) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  // Without --project a fresh project without a package is open.
  Value snap = c.ok("project.snapshot");
  EXPECT_EQ(at(at(snap, "project"), "name"), Value("Untitled"));
  EXPECT_EQ(at(snap, "seq"), Value(0));
  EXPECT_EQ(at(snap, "mode"), Value("readWrite"));
  const std::string long_name(256, 'n');
  // The first member is JSON text, quotes included, which lets a row send the number 7. A name of
  // 256 characters is kept and one of 257 falls back to "Untitled", as do the empty name, the tab
  // and the control character U+0085. The no-break space U+00A0 is kept.
  const std::pair<std::string, std::string> cases[] = {
      {R"("")", "Untitled"},
      {"7", "Untitled"},
      {"\"" + long_name + "\"", long_name},
      {"\"" + long_name + "n\"", "Untitled"},
      {R"("a\tb")", "Untitled"},
      {R"("a\u0085b")", "Untitled"},
      {R"("a\u00a0b")", "a\u00a0b"},
      {R"("Song")", "Song"},
  };
  for (const auto& [name, want] : cases) {
    // An unusable name is no error: the project is still made, and only the snapshot shows which
    // name it got.
    Value made = c.ok("project.new", fmt::format(R"({{"name":{}}})", name));
    EXPECT_EQ(at(made, "success"), Value(true)) << name;
    EXPECT_TRUE(at(made, "identity").is_object()) << name;
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "name"), Value(want)) << name;
  }
}

TEST(ControlLifecycle, TheStartUpProjectOpensWithoutAnAnswerOrIsReported) {
  // The package lies in a folder of the test's own, because it must still be there when the core
  // that made it is gone.
  TempDir songs;
  const fs::path pkg = songs.path / "start.qorproject";
  {
    Core maker;
    ASSERT_TRUE(maker.started);
    Client c(maker.port());
    c.ok("project.new", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":140}})");
    c.ok("project.close");
  }
  {
    Core core({"--project", pkg.string()});
    ASSERT_TRUE(core.started);
    Client c(core.port());
    // The open completes on its own; a request may come before it lands.
    Value snap;
    // Until the open lands, NO_PROJECT is the one error allowed. If the minute runs out, the
    // snapshot is still empty and the seq check after the loop fails.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      Value env = c.call("project.snapshot");
      if (env.find("result") != nullptr) {
        snap = at(env, "result");
        break;
      }
      EXPECT_EQ(error_of(env), R"({"code":-32603,"data":{"errorCode":"NO_PROJECT"},"message":"No project is open"})");
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(at(snap, "seq"), Value(1));
    EXPECT_EQ(at(at(snap, "project"), "tempo"), Value(140.0));
  }
  Core missing({"--project", (songs.path / "gone.qorproject").string()});
  ASSERT_TRUE(missing.started);
  // No request asked for this open, so its failure is reported on the error stream. Waiting for
  // that line also ensures that the NO_PROJECT below is the final outcome and not an open still
  // under way.
  EXPECT_TRUE(missing.engine().wait_err([](const std::string& s) { return s.starts_with("qor-core: open failed: "); }))
      << "no open-failed line";
  Client c(missing.port());
  // A failed start-up open doesn't fall back to the fresh "Untitled" project that a start without
  // --project gives.
  EXPECT_EQ(error_of(c.call("project.snapshot")), R"({"code":-32603,"data":{"errorCode":"NO_PROJECT"},"message":"No project is open"})");
}

TEST(ControlErrors, AFailedRandomSourceFailsTheRequestThatNeededItAndChangesNothing) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ENTROPY_FAULT_FILE");
  TempDir flag_dir;
  const fs::path flag = flag_dir.path / "fail";
  Core core({}, {{"QOR_LAB_ENTROPY_FAULT_FILE", flag.string()}});
  ASSERT_TRUE(core.started);
  Client c(core.port());
  // The scene is made while random bytes are still available, because two of the failing calls
  // below need its id to get as far as making ids of their own.
  const std::string scene(c.ok("scene.create", R"({"name":"Verse"})").get_string().value_or(""));
  ASSERT_EQ(scene.size(), 36u);
  const Value before = c.ok("project.snapshot");
  // The fault follows the file: the core started without it, creating it makes the source fail,
  // and removing it later brings the source back, all without a restart.
  std::ofstream(flag) << "x";
  const std::string ids =
      R"({"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"getentropy(16): errno 5"})";
  const std::pair<std::string, std::string> calls[] = {
      {"track.create", fmt::format(R"({{"sceneId":"{}","name":"Keys"}})", scene)},
      {"scene.create", R"({"name":"Chorus"})"},
      {"intent.submit",
       fmt::format(R"({{"command":"track.insert","params":{{"sceneId":"{}","index":0,"clip":{{"notes":[]}},)"
                   R"("track":{{"name":"Lead","role":null,"kind":"midi","busId":null,"levelDb":0,"pan":0,)"
                   R"("muted":false,"soloed":false,"chain":[],"audioClips":[]}}}}}})",
                   scene)},
      {"project.new", R"({"name":"Other"})"},
  };
  for (const auto& [method, params] : calls) EXPECT_EQ(error_of(c.call_text(method, params)), ids) << method;
  // The snapshot works while the source still fails. Its whole text is compared, so a half-made
  // track or scene, a moved seq or a project replaced by "Other" would show.
  EXPECT_EQ(text_of(c.ok("project.snapshot")), text_of(before));
  // The engine goes on: with the source back, the same request is served.
  fs::remove(flag);
  // This repeats the first call of the table with the same scene id, so only the source's return
  // can explain the different answer.
  const Value made = c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Keys"}})", scene));
  EXPECT_EQ(made.get_string().value_or("").size(), 36u) << text_of(made);
}
