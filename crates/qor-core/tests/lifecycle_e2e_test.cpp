// The project lifecycle driven the way a front-end and a user drive it: a
// whole song made over JSON-RPC, saved, closed, reopened, the engine stopped
// and killed and started again; two clients on both transports at once; the
// refusals of hostile and malformed requests.
#include <array>

#include "control_fixture.hpp"

using namespace control_fixture;

namespace lifecycle_e2e {

std::string path_of(const fs::path& p) { return fmt::format(R"({{"path":"{}"}})", p.string()); }

std::string bpm(double v) { return fmt::format(R"({{"command":"project.setTempo","params":{{"bpm":{}}}}})", v); }

/// The value without its "openEpoch" members: a reopen mints a new epoch.
Value without_epoch(Value v) {
  if (auto* o = v.get_object()) {
    o->erase("openEpoch");
    for (auto& [k, m] : *o) m = without_epoch(m);
  } else if (auto* a = v.get_array()) {
    for (auto& m : *a) m = without_epoch(m);
  }
  return v;
}

std::string id_in(const Value& answer) {
  if (const auto s = answer.get_string()) return std::string(*s);
  for (auto key : {"sceneId", "trackId", "clipId"})
    if (const auto s = at(answer, key).get_string()) return std::string(*s);
  return "";
}

std::string invalid_params(std::string_view why) {
  return fmt::format(R"({{"code":-32602,"data":{{"errorCode":"INVALID_PARAMS"}},"message":"Invalid params: {}"}})",
                     why);
}

std::string code_of(const Value& env) {
  return std::string(at(at(at(env, "error"), "data"), "errorCode").get_string().value_or(""));
}

/// What a song's reads say, for comparing one open with the next.
struct Reads {
  std::string project, undo, session, history, log, clips;
  std::uint64_t seq = 0;
  bool operator==(const Reads&) const = default;
};

Reads reads_of(Client& c) {
  Reads r;
  const Value snap = c.ok("project.snapshot");
  r.project = canon_of(at(snap, "project"));
  r.undo = text_of(at(snap, "undo"));
  r.session = canon_of(at(snap, "session"));
  r.seq = at(snap, "seq").get_u64().value_or(0);
  r.history = canon_of(without_epoch(c.ok("intent.history", R"({"limit":16})")));
  r.log = canon_of(at(c.ok("intent.log"), "entries"));
  r.clips = canon_of(c.ok("project.clips"));
  return r;
}

void PrintTo(const Reads& r, std::ostream* os) {
  *os << "seq " << r.seq << " undo " << r.undo << " session " << r.session << " history " << r.history;
}

/// A song on both decks: scenes, tracks, two WAV clips, MIDI notes, a volume
/// lane, tempo edits with an undo and a redo. The answered sequence number.
std::uint64_t make_song(Client& c, const fs::path& media) {
  const fs::path kick = media / "kick.wav", pad = media / "pad.wav";
  std::ofstream(kick, std::ios::binary) << sine_wav(0.25, 0.6, 60.0);
  std::ofstream(pad, std::ios::binary) << sine_wav(0.5, 0.3, 330.0);
  const std::string verse = id_in(c.ok("scene.create", R"({"name":"Verse","deckId":"loop-a"})"));
  const std::string chorus = id_in(c.ok("scene.create", R"({"name":"Chorus","deckId":"loop-a"})"));
  const std::string drop = id_in(c.ok("scene.create", R"({"name":"Drop","deckId":"loop-b"})"));
  EXPECT_EQ(verse.size(), 36u);
  EXPECT_EQ(chorus.size(), 36u);
  EXPECT_EQ(drop.size(), 36u);
  const std::string drums = id_in(c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Drums"}})", verse)));
  const std::string bass = id_in(c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Bass"}})", chorus)));
  const std::string keys = id_in(c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Keys"}})", drop)));
  EXPECT_EQ(at(c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":"{}"}})", drums, kick.string())),
               "success"),
            Value(true));
  EXPECT_EQ(
      at(c.ok("audio.addClipAtSample",
              fmt::format(R"({{"trackId":"{}","filePath":"{}","samplePosition":48000,"sampleRate":48000,"gainDb":-3}})",
                          keys, pad.string())),
         "success"),
      Value(true));
  EXPECT_EQ(
      text_of(c.ok("midi.createClip",
                   fmt::format(R"({{"trackId":"{}","notes":[{{"startQn":0,"durationQn":1,"pitch":36,"velocity":110}},)"
                               R"({{"startQn":2,"durationQn":0.5,"pitch":43,"velocity":90}}]}})",
                               bass))),
      R"({"inserted":2,"success":true})");
  EXPECT_EQ(text_of(
                c.ok("track.setVolumeAutomation",
                     fmt::format(R"({{"trackId":"{}","points":[{{"time":0,"db":-12}},{{"time":4,"db":0}}]}})", bass))),
            R"({"success":true})");
  c.ok("track.setPan", fmt::format(R"({{"trackId":"{}","pan":-0.5}})", keys));
  c.ok("scene.activate", R"({"sceneId":"Chorus"})");
  c.ok("intent.submit", bpm(126));
  c.ok("intent.submit", bpm(128));
  c.ok("intent.undo");
  return at(c.ok("intent.redo"), "seq").get_u64().value_or(0);
}

// A song made on one engine comes back whole: after a save, a close and an
// open in the same engine, after a stop and a start, and after a kill in the
// middle of a stream of edits, where only answered edits after the last
// commit may be missing and the lock the killed engine held is no obstacle.
TEST(LifecycleSong, ASongComesBackWholeAfterACloseARestartAndAKill) {
  TempDir songs;
  const fs::path pkg = songs.path / "song.qorproject";
  Reads made;
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    ASSERT_EQ(at(c.ok("project.new", fmt::format(R"({{"name":"Two Decks","path":"{}"}})", pkg.string())), "success"),
              Value(true));
    const std::uint64_t seq = make_song(c, songs.path);
    made = reads_of(c);
    ASSERT_EQ(made.seq, seq);
    const Value snap = c.ok("project.snapshot");
    EXPECT_EQ(snap.find("refused"), nullptr) << "no refusal is recorded";
    EXPECT_EQ(text_of(at(snap, "arrangements")), "[]");
    EXPECT_EQ(at(snap, "readOnly"), Value());
    const Value info = c.ok("project.info");
    EXPECT_EQ(
        text_of(info),
        fmt::format(
            R"({{"bpm":128.0,"filePath":"{}","modified":true,"name":"Two Decks","sampleRate":44100,"trackCount":3}})",
            pkg.string()));
    Value saved = c.ok("project.save");
    EXPECT_EQ(at(saved, "lastSeq"), Value(seq));
    EXPECT_EQ(at(c.ok("project.info"), "modified"), Value(false));
    EXPECT_EQ(audio_blob_count(pkg), 2u);
    Value closed = c.ok("project.close");
    EXPECT_EQ(at(closed, "saved"), Value(true)) << text_of(closed);
    EXPECT_EQ(at(closed, "unsavedCount"), Value(0)) << text_of(closed);
    Value opened = c.ok("project.open", path_of(pkg));
    EXPECT_EQ(at(opened, "seq"), Value(seq));
    EXPECT_EQ(at(opened, "mode"), Value("readWrite"));
    EXPECT_EQ(reads_of(c), made);
    ASSERT_EQ(core.stop(), 0);
  }
  std::uint64_t committed = 0, answered = 0;
  std::string batched;
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    const Value opened = c.ok("project.open", path_of(pkg));
    EXPECT_EQ(at(opened, "replayed"), Value(0));
    EXPECT_EQ(reads_of(c), made);
    // A committed edit sent with a batch id, then a stream of answered ones, then the kill.
    batched = fmt::format(
        R"({{"command":"project.setTempo","params":{{"bpm":90}},"batchId":"take-1","firstBaseSeq":{},"firstBaseEpoch":{}}})",
        made.seq, text_of(at(opened, "openEpoch")));
    EXPECT_EQ(at(c.ok("intent.submit", batched), "seq"), Value(made.seq + 1));
    committed = at(c.ok("project.save"), "lastSeq").get_u64().value_or(0);
    ASSERT_EQ(committed, made.seq + 1);
    std::vector<std::pair<std::string, std::string>> stream;
    for (int i = 0; i < 40; ++i) stream.emplace_back("intent.submit", bpm(91 + i));
    for (const auto& env : c.pipeline(stream)) {
      ASSERT_NE(env.find("result"), nullptr) << text_of(env);
      answered = at(at(env, "result"), "seq").get_u64().value_or(0);
    }
    ASSERT_EQ(answered, committed + 40);
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  std::uint64_t autosaved = 0;
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    Value opened = c.ok("project.open", path_of(pkg));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    EXPECT_EQ(at(opened, "mode"), Value("readWrite"));
    const std::uint64_t seq = at(opened, "seq").get_u64().value_or(0);
    EXPECT_GE(seq, committed);
    EXPECT_LE(seq, answered);
    const Value snap = c.ok("project.snapshot");
    EXPECT_EQ(at(at(snap, "project"), "tempo"), Value(90.0 + static_cast<double>(seq - committed)));
    EXPECT_EQ(at(at(snap, "undo"), "stackSeq"), Value(seq));
    // The batched edit is found in the journal: a retry replays its answer and applies nothing.
    const Value retried = c.ok("intent.submit", batched);
    EXPECT_EQ(at(retried, "replayed"), Value(true)) << text_of(retried);
    EXPECT_EQ(at(retried, "seq"), Value(committed)) << text_of(retried);
    EXPECT_EQ(at(retried, "currentHeadSeq"), Value(seq)) << text_of(retried);
    EXPECT_EQ(at(c.ok("project.snapshot"), "seq"), Value(seq));
    // Apart from the tempo, the song is the one that was made; the autosave commits it.
    c.take_names();
    autosaved = at(c.ok("intent.submit", bpm(128)), "seq").get_u64().value_or(0);
    std::optional<Value> landed;
    while ((landed = c.event("projectCommitted", std::chrono::seconds(60))))
      if (at(*landed, "lastSeq").get_u64() >= autosaved) break;
    ASSERT_TRUE(landed) << "no autosave commit";
    EXPECT_EQ(canon_of(at(c.ok("project.snapshot"), "project")), made.project);
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  // What the autosave committed is there after the kill.
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  EXPECT_EQ(at(c.ok("project.open", path_of(pkg)), "seq"), Value(autosaved));
  EXPECT_EQ(canon_of(at(c.ok("project.snapshot"), "project")), made.project);
  EXPECT_EQ(canon_of(c.ok("project.clips")), made.clips);
  EXPECT_EQ(audio_blob_count(pkg), 2u);
}

// Two clients at once, one on the unix socket and one on TCP: each sees the
// other's edits announced, their streams interleave into one journal with no
// sequence number given twice, and a close by one ends the project for both.
TEST(LifecycleClients, AUnixAndATcpClientShareOneDocument) {
  Core core;
  ASSERT_TRUE(core.started);
  Client u(wire_client::connect_unix(core.socket()));
  Client t(core.port());
  const fs::path pkg = core.dir.path / "shared.qorproject";
  const Value opened = u.ok("project.new", path_of(pkg));
  const Value epoch = at(opened, "openEpoch");
  ASSERT_TRUE(epoch.is_string()) << text_of(opened);

  u.ok("intent.submit", bpm(121));
  for (Client* c : {&u, &t}) {
    auto ev = c->event("intentApplied");
    ASSERT_TRUE(ev);
    EXPECT_EQ(at(*ev, "seq"), Value(1));
    EXPECT_EQ(at(*ev, "openEpoch"), epoch);
  }
  EXPECT_EQ(at(t.ok("intent.undo", R"({"actor":"cli"})"), "undoes"), Value(1));
  auto undone = u.event("intentApplied");
  ASSERT_TRUE(undone);
  EXPECT_EQ(at(*undone, "actor"), Value("cli"));
  EXPECT_EQ(at(*undone, "undoes"), Value(1));

  // Both stream at once.
  std::vector<std::pair<std::string, std::string>> from_u, from_t;
  for (int i = 0; i < 25; ++i) {
    from_u.emplace_back("intent.submit", bpm(100 + i));
    from_t.emplace_back("intent.submit", bpm(200 + i));
  }
  std::vector<Value> got_u;
  std::thread other([&] { got_u = u.pipeline(from_u); });
  const std::vector<Value> got_t = t.pipeline(from_t);
  other.join();
  std::map<std::uint64_t, double> bpm_at;
  for (const std::vector<Value>* got : std::array<const std::vector<Value>*, 2>{&got_u, &got_t}) {
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < got->size(); ++i) {
      const Value& env = (*got)[i];
      ASSERT_NE(env.find("result"), nullptr) << text_of(env);
      const std::uint64_t s = at(at(env, "result"), "seq").get_u64().value_or(0);
      EXPECT_GT(s, last) << "one client's edits keep their order";
      last = s;
      EXPECT_TRUE(bpm_at.emplace(s, (got == &got_u ? 100 : 200) + static_cast<double>(i)).second)
          << "seq " << s << " twice";
    }
  }
  ASSERT_EQ(bpm_at.size(), 50u);
  EXPECT_EQ(bpm_at.begin()->first, 3u);
  EXPECT_EQ(bpm_at.rbegin()->first, 52u);

  Value saved = t.ok("project.save");
  EXPECT_EQ(at(saved, "lastSeq"), Value(52));
  for (Client* c : {&u, &t}) {
    auto ev = c->event("projectCommitted");
    ASSERT_TRUE(ev);
    EXPECT_EQ(at(*ev, "lastSeq"), Value(52));
  }
  const auto lines = journal_lines(pkg);
  ASSERT_EQ(lines.size(), 52u);
  for (const auto& [s, want] : bpm_at) {
    EXPECT_EQ(at(lines[s - 1], "seq"), Value(s));
    EXPECT_EQ(at(at(lines[s - 1], "params"), "bpm").get_double(), want) << "seq " << s;
  }
  EXPECT_EQ(canon_of(at(u.ok("project.snapshot"), "project")), canon_of(at(t.ok("project.snapshot"), "project")));
  EXPECT_EQ(at(at(u.ok("project.snapshot"), "project"), "tempo"), Value(bpm_at.rbegin()->second));

  // A close commits what is unsaved and says so.
  t.ok("intent.submit", bpm(77));
  const Value closed = t.ok("project.close");
  EXPECT_EQ(at(closed, "saved"), Value(true)) << text_of(closed);
  EXPECT_EQ(at(closed, "unsavedCount"), Value(0)) << text_of(closed);
  EXPECT_EQ(journal_lines(pkg).size(), 53u);
  EXPECT_EQ(error_of(u.call("project.snapshot")),
            R"({"code":-32603,"data":{"errorCode":"NO_PROJECT"},"message":"No project is open"})");
}

// The legacy "project.load" answers in its own shape, announces the load, and
// the open requests take their path from "path" or else "filePath".
TEST(LifecycleOpen, TheLegacyLoadAndThePathParameters) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "old.qorproject";
  const std::string dir = core.dir.path.string();
  c.ok("project.new", path_of(pkg));
  c.ok("intent.submit", bpm(99));
  c.ok("project.close");

  struct Case {
    const char* what;
    const char* method;
    std::string params, error, result;
  };
  const Case cases[] = {
      {"load by path", "project.load", path_of(pkg), invalid_params("filePath is required"), ""},
      {"load of nothing", "project.load", R"({"filePath":""})", invalid_params("filePath is required"), ""},
      {"load of a number", "project.load", R"({"filePath":7})", invalid_params("filePath is required"), ""},
      {"load of a text file", "project.load", fmt::format(R"({{"filePath":"{}/song.txt"}})", dir), "",
       R"({"errorCode":"PROJECT_FORMAT_UNSUPPORTED","success":false})"},
      {"load of another case", "project.load", fmt::format(R"({{"filePath":"{}/old.QorProject"}})", dir), "",
       R"({"errorCode":"PROJECT_FORMAT_UNSUPPORTED","success":false})"},
      {"open of a number", "project.open", R"({"path":5})", invalid_params("path is required"), ""},
      {"new of another extension", "project.new", fmt::format(R"({{"path":"{}/next.qorproj"}})", dir),
       fmt::format(
           R"({{"code":-32603,"data":{{"details":{{"path":"{}/next.qorproj"}},"errorCode":"NOT_A_PACKAGE"}},"message":"a project is a .qorproject folder"}})",
           dir),
       ""},
  };
  for (const auto& k : cases) {
    const Value env = c.call_text(k.method, k.params);
    if (!k.error.empty()) {
      EXPECT_EQ(error_of(env), k.error) << k.what;
    } else {
      EXPECT_EQ(text_of(at(env, "result")), k.result) << k.what;
    }
  }
  // A failed load tells the open's own code and message as a success answer.
  const std::string gone = fmt::format(R"({{"filePath":"{}/gone.qorproject"}})", dir);
  const Value open_err = at(c.call_text("project.open", gone), "error");
  const Value load = c.ok("project.load", gone);
  EXPECT_EQ(text_of(load), text_of(Value(qor_json::Object{{"errorCode", at(at(open_err, "data"), "errorCode")},
                                                          {"success", Value(false)},
                                                          {"why", at(open_err, "message")}})))
      << text_of(open_err);

  c.take_names();
  const Value loaded = c.ok("project.load", fmt::format(R"({{"filePath":"{}"}})", pkg.string()));
  EXPECT_EQ(at(loaded, "success"), Value(true)) << text_of(loaded);
  EXPECT_EQ(at(loaded, "seq"), Value()) << "the legacy answer is {success} alone: " << text_of(loaded);
  // Before the answer: the legacy view of the project, then whether the graph is ready.
  std::vector<std::string> order;
  for (const auto& e : c.events) {
    const std::string name(at(e, "method").get_string().value_or(""));
    if (name == "event.projectLoaded") order.push_back(name);
    if (name == "event.transportStateChanged" && at(at(e, "params"), "property") == Value("graphReady")) {
      order.push_back(name);
      EXPECT_TRUE(at(at(e, "params"), "value").is_bool()) << text_of(e);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"event.projectLoaded", "event.transportStateChanged"}));
  EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(99.0));

  // An empty "path" counts as missing: "filePath" names the package.
  const Value reopened = c.ok("project.open", fmt::format(R"({{"path":"","filePath":"{}"}})", pkg.string()));
  EXPECT_EQ(at(reopened, "path"), Value(pkg.string()));
  EXPECT_EQ(at(reopened, "seq"), Value(1));
  const fs::path made = core.dir.path / "made.qorproject";
  const Value created = c.ok("project.new", fmt::format(R"({{"path":"","filePath":"{}"}})", made.string()));
  EXPECT_EQ(at(created, "path"), Value(made.string()));
  EXPECT_TRUE(fs::exists(made / "manifest.json"));
}

// "project.new" without a path closes the package that was open: its edits
// are kept and another engine can open it at once.
TEST(LifecycleOpen, ANewUnsavedProjectLetsGoOfThePackageBefore) {
  Core first, second;
  ASSERT_TRUE(first.started && second.started);
  const fs::path pkg = first.dir.path / "handed.qorproject";
  Client a(first.port()), b(second.port());
  a.ok("project.new", path_of(pkg));
  a.ok("intent.submit", bpm(133));
  const Value fresh = a.ok("project.new", R"({"name":"Sketch"})");
  EXPECT_EQ(at(fresh, "success"), Value(true));
  EXPECT_TRUE(at(fresh, "identity").is_object()) << text_of(fresh);
  EXPECT_EQ(at(at(a.ok("project.snapshot"), "project"), "name"), Value("Sketch"));
  Value opened;
  EXPECT_TRUE(eventually(
      [&] {
        opened = b.call_text("project.open", path_of(pkg));
        return opened.find("result") != nullptr;
      },
      std::chrono::seconds(30)))
      << text_of(opened);
  EXPECT_EQ(at(at(opened, "result"), "seq"), Value(1));
  EXPECT_EQ(at(at(b.ok("project.snapshot"), "project"), "tempo"), Value(133.0));
}

// Every other spelling of an open package's path names the same package: a
// symlink to it, a ".." or "." part, a doubled slash. Another engine finds it
// locked under each; the engine that holds it saves through them as its own.
TEST(LifecycleOpen, OtherSpellingsOfAnOpenPackageFindItLocked) {
  Core first, second;
  ASSERT_TRUE(first.started && second.started);
  const fs::path songs = first.dir.path / "songs";
  fs::create_directories(songs / "sub");
  const fs::path pkg = songs / "one.qorproject";
  Client a(first.port()), b(second.port());
  a.ok("project.new", path_of(pkg));
  a.ok("intent.submit", bpm(97));
  fs::create_directory_symlink(pkg, songs / "link.qorproject");
  const std::string spellings[] = {
      (songs / "link.qorproject").string(),
      (songs / "sub" / ".." / "one.qorproject").string(),
      (songs / "." / "one.qorproject").string(),
      songs.string() + "//one.qorproject",
  };
  for (const auto& p : spellings) {
    EXPECT_EQ(code_of(b.call_text("project.open", fmt::format(R"({{"path":"{}"}})", p))), "PROJECT_LOCKED") << p;
    EXPECT_EQ(at(a.ok("project.save", fmt::format(R"({{"path":"{}"}})", p)), "success"), Value(true)) << p;
  }
  // A path holding a zero byte names no package: the system calls would stop at the byte.
  const std::string zero = R"(\u0000)";
  const std::pair<Client*, std::string> zeros[] = {
      {&b, fmt::format(R"(project.open {{"path":"{}{}/x.qorproject"}})", pkg.string(), zero)},
      {&b, fmt::format(R"(project.new {{"path":"{}/new.qorproject{}/x.qorproject"}})", songs.string(), zero)},
      {&a, fmt::format(R"(project.saveAs {{"path":"{}/copy.qorproject{}/x.qorproject"}})", songs.string(), zero)},
      {&a, fmt::format(R"(project.export {{"dest":"{}/out.qorproject{}/x.qorproject"}})", songs.string(), zero)},
  };
  for (const auto& [client, line] : zeros) {
    const auto space = line.find(' ');
    const Value env = client->call_text(line.substr(0, space), line.substr(space + 1));
    EXPECT_EQ(code_of(env), "PATH_REFUSED") << line << " -> " << text_of(env);
    EXPECT_TRUE(at(at(env, "error"), "message").get_string().value_or("").ends_with(": the path holds a zero byte"))
        << text_of(env);
  }
  for (const char* made : {"new.qorproject", "copy.qorproject", "out.qorproject"})
    EXPECT_FALSE(fs::exists(songs / made)) << made;
  EXPECT_EQ(at(a.ok("project.snapshot"), "seq"), Value(1));
  // A path that does not exist is another package.
  EXPECT_EQ(text_of(a.ok("project.save", path_of(songs / "two.qorproject"))),
            R"({"errorCode":"SAVE_AS_UNSUPPORTED","success":false})");
  // Closed, it opens through the symlink with its edit.
  a.ok("project.close");
  const Value opened = b.ok("project.open", fmt::format(R"({{"path":"{}"}})", spellings[0]));
  EXPECT_EQ(at(opened, "seq"), Value(1)) << text_of(opened);
  EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
}

// Edits and steps with malformed, hostile or stale parameters are refused
// with their exact codes and messages and change nothing; a refused group
// leaves nothing behind for the next edit.
TEST(LifecycleRefusals, EditsAndStepsWithBadParamsChangeNothing) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "refusals.qorproject";
  const Value opened = c.ok("project.new", path_of(pkg));
  const std::string epoch(at(opened, "openEpoch").get_string().value_or(""));
  ASSERT_EQ(epoch.size(), 16u);
  c.ok("intent.submit", bpm(111));
  const std::string scene = id_in(c.ok("scene.create", R"({"name":"Verse"})"));
  ASSERT_EQ(scene.size(), 36u);
  std::string upper = epoch;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const bool has_letter = upper != epoch;

  const std::string seq_msg = invalid_params("baseSeq must be a non-negative integer");
  const std::string epoch_msg = invalid_params("baseEpoch must be an openEpoch (16 hex digits)");
  struct Case {
    const char* what;
    const char* method;
    std::string params, error;
  };
  const std::vector<Case> cases = {
      {"fractional baseSeq", "intent.submit", R"({"command":"project.setTempo","params":{"bpm":100},"baseSeq":1.5})",
       seq_msg},
      {"baseSeq as text", "intent.submit", R"({"command":"project.setTempo","params":{"bpm":100},"baseSeq":"1"})",
       seq_msg},
      {"huge baseSeq", "intent.submit", R"({"command":"project.setTempo","params":{"bpm":100},"baseSeq":1e300})",
       seq_msg},
      {"command a number", "intent.submit", R"({"command":5})", invalid_params("command (a string) is required")},
      {"redo through submit", "intent.submit", R"({"command":"intent.redo"})",
       invalid_params("intent.redo is its own method")},
      {"group a number", "intent.submit", R"({"command":"project.setTempo","params":{"bpm":100},"group":7})",
       invalid_params("group must be a string")},
      {"undo with a bad baseSeq", "intent.undo", R"({"baseSeq":-2})", seq_msg},
      {"undo with a short epoch", "intent.undo", R"({"baseEpoch":"abc"})", epoch_msg},
      {"redo with an epoch of 17", "intent.redo", fmt::format(R"({{"baseEpoch":"{}0"}})", epoch), epoch_msg},
      {"redo with a non-hex epoch", "intent.redo", R"({"baseEpoch":"zzzzzzzzzzzzzzzz"})", epoch_msg},
      {"undo with an epoch as number", "intent.undo", R"({"baseEpoch":12})", epoch_msg},
      {"stale baseSeq", "intent.undo", R"({"baseSeq":1})",
       R"({"code":-32603,"data":{"details":{"seq":2},"errorCode":"SEQ_CONFLICT"},"message":"baseSeq 1 is not the document's seq 2"})"},
      {"another open's epoch", "intent.undo", R"({"baseEpoch":"0123456789abcdef"})",
       fmt::format(
           R"({{"code":-32603,"data":{{"details":{{"openEpoch":"{0}","reason":"reopened","seq":2}},"errorCode":"SEQ_CONFLICT"}},"message":"baseEpoch 0123456789abcdef is not this open's {0}: the base was read in another open"}})",
           epoch)},
  };
  for (const auto& k : cases) EXPECT_EQ(error_of(c.call_text(k.method, k.params)), k.error) << k.what;
  if (has_letter) {
    EXPECT_EQ(code_of(c.call_text("intent.undo", fmt::format(R"({{"baseEpoch":"{}"}})", upper))), "SEQ_CONFLICT");
  }
  // Model refusals: an unknown id, a group outside its alphabet or its length.
  const struct {
    const char* what;
    std::string params, code;
  } model[] = {
      {"unknown track",
       R"({"command":"track.rename","params":{"trackId":"00000000-0000-4000-8000-00000000dead","name":"x"}})",
       "NOT_FOUND"},
      {"group with a space", R"({"command":"project.setTempo","params":{"bpm":100},"group":"a b"})", "INVALID_PARAMS"},
      {"group of 65",
       fmt::format(R"({{"command":"project.setTempo","params":{{"bpm":100}},"group":"{}"}})", std::string(65, 'g')),
       "INVALID_PARAMS"},
      {"tempo not a number", R"({"command":"project.setTempo","params":{"bpm":"fast"}})", "INVALID_PARAMS"},
      {"params an array", R"({"command":"project.setTempo","params":[120]})", "INVALID_PARAMS"},
  };
  for (const auto& k : model) EXPECT_EQ(code_of(c.call_text("intent.submit", k.params)), k.code) << k.what;
  const Value grp =
      c.call_text("intent.submit", R"({"command":"project.setTempo","params":{"bpm":100},"group":"a b"})");
  EXPECT_EQ(at(at(grp, "error"), "message"), Value("Invalid params: /group: a group is 1-64 bytes of [A-Za-z0-9._:-]"))
      << text_of(grp);

  // Nothing moved; an edit that changes nothing is answered so, unannounced.
  c.take_names();
  EXPECT_EQ(text_of(c.ok("intent.submit",
                         fmt::format(R"({{"command":"scene.setKey","params":{{"sceneId":"{}","key":null}}}})", scene))),
            fmt::format(R"({{"changed":false,"headSeq":2,"openEpoch":"{}"}})", epoch));
  for (const auto& name : c.take_names()) EXPECT_NE(name, "event.intentApplied");
  // A null base is no base; a group of 64 is kept on its line, and the next edit has none.
  EXPECT_EQ(at(c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":112},"baseSeq":null})"), "seq"),
            Value(3));
  EXPECT_EQ(at(c.ok("intent.submit",
                    fmt::format(R"({{"command":"project.setTempo","params":{{"bpm":113}},"group":"{}"}})",
                                std::string(64, 'g'))),
               "seq"),
            Value(4));
  EXPECT_EQ(at(c.ok("intent.submit", bpm(114)), "seq"), Value(5));
  c.ok("project.save");
  const auto lines = journal_lines(pkg);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(at(lines[3], "group"), Value(std::string(64, 'g'))) << text_of(lines[3]);
  EXPECT_EQ(lines[2].find("group"), nullptr) << text_of(lines[2]);
  EXPECT_EQ(lines[4].find("group"), nullptr) << text_of(lines[4]);

  // The history's params, each refusal on its JSON pointer.
  const auto pointer = [](std::string_view ptr, std::string_view why) {
    return fmt::format(
        R"({{"code":-32602,"data":{{"details":{{"pointer":"{0}","why":"{1}"}},"errorCode":"INVALID_PARAMS"}},"message":"Invalid params: {0}: {1}"}})",
        ptr, why);
  };
  const std::pair<std::string, std::string> history[] = {
      {R"({"limit":2.0})", pointer("/limit", "a non-negative integer")},
      {R"({"limit":17})", pointer("/limit", "1-16")},
      {R"({"undoBefore":-1})", pointer("/undoBefore", "a non-negative integer")},
      {R"({"redoAfter":"3"})", pointer("/redoAfter", "a non-negative integer")},
      {R"({"limit":2,"zeta":1})", pointer("/zeta", "not a param of intent.history")},
      // The request reader refuses it before any method sees it.
      {"[1]", R"({"code":-32602,"message":"Invalid params: params must be an object"})"},
  };
  for (const auto& [params, error] : history)
    EXPECT_EQ(error_of(c.call_text("intent.history", params)), error) << params;
  for (const char* params : {R"({"limit":null})", R"({"actor":"cli"})", R"({"limit":16,"baseSeq":5})"})
    EXPECT_EQ(at(c.ok("intent.history", params), "seq"), Value(5)) << params;

  // The log's paging: a bad limit type is ignored, a bad fromSeq counts as 1.
  for (const char* params :
       {R"({"limit":"2"})", R"({"limit":-5})", R"({"fromSeq":"3"})", R"({"fromSeq":-1,"limit":1.5})"})
    EXPECT_EQ(at(c.ok("intent.log", params), "entries").as_array().size(), 5u) << params;
  EXPECT_EQ(at(c.ok("intent.log", R"({"limit":1000})"), "firstSeq"), Value(1));
}

}  // namespace lifecycle_e2e
