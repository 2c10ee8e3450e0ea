// The engine control's service side on a running qor-core: the system
// methods, model errors on the wire, owner stamps, and stops that lose
// nothing whatever the clients are doing.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <tuple>

#include "control_fixture.hpp"

using namespace control_fixture;

namespace {

constexpr auto kId = [](unsigned n) { return fmt::format("00000000-0000-4000-8000-0000000000{:02x}", n); };

bool stopped_line(Engine& e) {
  for (const auto& l : e.out_lines())
    if (l == "qor-core: stopped") return true;
  return false;
}

Value tempo_edit(unsigned i) {
  return *qor_json::parse(fmt::format(R"({{"command":"project.setTempo","params":{{"bpm":{}}}}})", 60 + i % 100));
}

/// Posts the tempo edits [from, to), sends SIGTERM once the `stop_at`th of
/// them is answered and reads on until the connection closes under the stop:
/// the highest seq answered and the tempo of the last edit answered.
std::pair<std::uint64_t, double> stop_amid_edits(Core& core, Client& c, unsigned from, unsigned to, unsigned stop_at) {
  std::vector<std::uint64_t> ids;
  for (unsigned i = from; i < to; ++i) ids.push_back(c.post("intent.submit", tempo_edit(i)));
  Value first = c.answer(ids[stop_at]);
  EXPECT_NE(first.find("result"), nullptr) << text_of(first);
  core.engine().signal(SIGTERM);
  std::uint64_t answered = 0;
  double last_tempo = 0;
  for (unsigned i = 0; i < ids.size(); ++i) {
    Value env = i == stop_at ? first : c.answer(ids[i]);
    const Value* r = env.find("result");
    if (r == nullptr) break;
    answered = std::max(answered, at(*r, "seq").get_u64().value_or(0));
    last_tempo = 60 + (from + i) % 100;
  }
  return {answered, last_tempo};
}

/// Reopens the package in a fresh engine: its seq and tempo.
std::pair<std::uint64_t, double> reopened(const fs::path& pkg) {
  Core next;
  EXPECT_TRUE(next.started);
  Client c(next.port());
  Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  const auto seq = at(opened, "seq").get_u64().value_or(0);
  const auto tempo = at(at(c.ok("project.snapshot"), "project"), "tempo").get_double().value_or(-1);
  EXPECT_EQ(next.stop(), 0);
  return {seq, tempo};
}

}  // namespace

TEST(ControlService, SystemMethodsAnswerAsTheyAreGiven) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  EXPECT_EQ(text_of(c.ok("ping")), R"("pong")");
  EXPECT_EQ(text_of(c.ok("system.ping")), R"({"messageThreadStallMs":0,"pendingRequests":0,"pong":true,"runningMethod":null})");
  Value v = c.ok("system.version");
  EXPECT_EQ(at(v, "version"), Value("qor-core 0.1.0-L1"));
  EXPECT_EQ(at(v, "wire"), Value(1));
  EXPECT_EQ(at(v, "buildId").get_string().value_or("").size(), 29u);
  EXPECT_TRUE(at(v, "openFiles").is_object()) << text_of(v);
  Value m = c.ok("system.methods");
  const auto* methods = at(m, "methods").get_array();
  ASSERT_NE(methods, nullptr);
  // The served list and the wire's own log methods, once each, in byte order.
  EXPECT_GE(methods->size(), 261u);
  EXPECT_TRUE(std::is_sorted(methods->begin(), methods->end(), [](const Value& a, const Value& b) {
    return *a.get_string() < *b.get_string();
  }));
  for (const char* n : {"system.logInfo", "system.setLog", "ping", "deck.play"})
    EXPECT_NE(std::find(methods->begin(), methods->end(), Value(n)), methods->end()) << n;
  // No plugin host: scans are answered early.
  const auto* early = at(m, "early").get_array();
  EXPECT_NE(std::find(early->begin(), early->end(), Value("plugin.scan")), early->end());
  // The deck verbs reach the playback owner.
  EXPECT_EQ(text_of(c.ok("deck.play", R"({"deckId":"loop-a"})")), R"({"success":true})");
}

TEST(ControlService, TheListingMarksExactlyTheMethodsThisBuildAnswers) {
  Core core;
  ASSERT_TRUE(core.started);
  Options o;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (core.dir.path / "home").string()}, {"TMPDIR", (core.dir.path / "t").string()}};
  const auto listing = run_to_end({"--list-methods"}, o);
  ASSERT_EQ(listing.status, 0);
  std::map<std::string, bool> marked;
  for (const auto& line : listing.out) {
    if (line.starts_with("#")) continue;
    const auto tab = line.find('\t');
    const auto mark = line.find('\t', tab + 1);
    marked[line.substr(0, tab)] = line.compare(mark + 1, 11, "implemented") == 0;
  }
  Client c(core.port());
  const Value listed = c.ok("system.methods");
  const auto* served = at(listed, "methods").get_array();
  ASSERT_NE(served, nullptr);
  // Every served row, asked with no params: only the unmarked ones are unknown to this build.
  std::vector<std::pair<std::string, std::uint64_t>> asked;
  for (const auto& m : *served) {
    const std::string name(*m.get_string());
    if (marked.contains(name)) asked.emplace_back(name, c.post(name));
  }
  ASSERT_GT(asked.size(), 200u);
  for (const auto& [name, id] : asked) {
    const Value env = c.answer(id);
    ASSERT_TRUE(env.is_object()) << name << " " << text_of(env);
    const bool unknown = at(at(env, "error"), "code") == Value(-32601);
    EXPECT_EQ(unknown, !marked[name]) << name << " " << text_of(env);
  }
}

TEST(ControlService, ModelErrorsReachTheWireInTheirShape) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const std::string missing = kId(0x99);
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format(R"({{"command":"track.rename","params":{{"trackId":"{}","name":"x"}}}})", missing),
       fmt::format(R"({{"code":-32603,"data":{{"details":{{"id":"{0}","kind":"track"}},"errorCode":"NOT_FOUND"}},"message":"NOT_FOUND {{\"id\":\"{0}\",\"kind\":\"track\"}}"}})", missing)},
      {R"({"command":"project.setTempo","params":{"bpm":100},"actor":"agent:a b"})",
       R"({"code":-32602,"data":{"details":{"pointer":"/actor"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /actor: agent:<id>: the id takes [A-Za-z0-9._:@/+-] only"})"},
      {R"({"command":"project.setTempo","params":{"bpm":100},"actor":7})",
       R"({"code":-32602,"data":{"details":{"pointer":"/actor"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /actor: a string"})"},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(error_of(c.call_text("intent.submit", params)), want) << params;

  // A model rule on a param: -32602 with the pointer and the model's details.
  Value bad = at(c.call_text("intent.submit", R"({"command":"project.setTempo","params":{"bpm":5}})"), "error");
  EXPECT_EQ(at(bad, "code"), Value(-32602)) << text_of(bad);
  EXPECT_TRUE(at(bad, "message").get_string().value_or("").starts_with("Invalid params: /")) << text_of(bad);
  EXPECT_EQ(at(at(bad, "data"), "errorCode"), Value("INVALID_PARAMS"));
  EXPECT_TRUE(at(at(bad, "data"), "details").is_object()) << text_of(bad);

  EXPECT_EQ(error_of(c.call("intent.redo")),
            R"({"code":-32603,"data":{"details":{},"errorCode":"NOTHING_TO_REDO"},"message":"NOTHING_TO_REDO {}"})");
  // A package error keeps the writer's code, message and details.
  Value open = at(c.call_text("project.open", fmt::format(R"({{"path":"{}/gone.qorproject"}})", core.dir.path.string())), "error");
  EXPECT_EQ(at(open, "code"), Value(-32603)) << text_of(open);
  EXPECT_TRUE(at(at(open, "data"), "errorCode").get_string().has_value()) << text_of(open);
}

TEST(ControlService, InsertedTracksNameTheirOwnerAndLayoutChangesAreAnnounced) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const std::string scene = kId(0x51);
  c.ok("intent.submit",
       fmt::format(R"({{"command":"scene.insert","params":{{"deckId":"loop-a","index":0,"clips":[],"scene":{{"id":"{}","name":"Verse","lengthBars":4,"meter":{{"num":4,"den":4}},"levelDb":0,"muted":false,"buses":[],"tracks":[]}}}}}})",
                   scene));
  auto insert = [&](unsigned tid, std::string_view meta, std::string_view actor) {
    return c.ok("intent.submit",
                fmt::format(R"({{"command":"track.insert","actor":"{}","params":{{"sceneId":"{}","index":0,"clip":{{"id":"{}","notes":[]}},)"
                            R"("track":{{"id":"{}","name":"Lead","role":null,"kind":"midi","busId":null,"levelDb":0,"pan":0,"muted":false,)"
                            R"("soloed":false,"clipId":"{}","chain":[],"audioClips":[]{}}}}}}})",
                            actor, scene, kId(tid + 1), kId(tid), kId(tid + 1), meta));
  };
  // Every change of the meter slots is announced, and only a change; the
  // start project's own layout may come first.
  auto layout = c.event("telemetryLayout", std::chrono::seconds(5));
  while (layout && at(*layout, "scenes").as_array().empty())
    layout = c.event("telemetryLayout", std::chrono::seconds(5));
  ASSERT_TRUE(layout);
  EXPECT_EQ(text_of(at(*layout, "scenes")), fmt::format(R"(["{}"])", scene));
  insert(0x10, "", "agent:bot");
  layout = c.event("telemetryLayout", std::chrono::seconds(5));
  ASSERT_TRUE(layout);
  EXPECT_EQ(text_of(at(*layout, "tracks")), fmt::format(R"(["{}"])", kId(0x10)));
  c.ok("intent.submit", text_of(tempo_edit(1)));
  c.ok("ping");
  for (const auto& name : c.take_names()) EXPECT_NE(name, "event.telemetryLayout");
  insert(0x20, R"(,"meta":{"app.owner":"user"})", "cli");
  const std::string snap = text_of(c.ok("project.snapshot"));
  EXPECT_NE(snap.find(R"("app.owner":"agent:bot")"), std::string::npos) << snap;
  EXPECT_NE(snap.find(R"("app.owner":"user")"), std::string::npos) << snap;
  EXPECT_EQ(snap.find(R"("app.owner":"cli")"), std::string::npos) << snap;
}

/// Context switches of each thread of the process, by thread name.
std::map<std::string, std::uint64_t> switches_of(pid_t pid) {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = slurp(t.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::istringstream status(slurp(t.path() / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        out[name] += std::stoull(line.substr(line.find(':') + 1));
  }
  return out;
}

// An idle engine (no project, nothing playing, no input open) leaves the
// capture and stream threads asleep on their commands.
TEST(ControlService, AnIdleEngineLeavesItsCaptureAndStreamThreadsAsleep) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  c.ok("project.close");
  const pid_t pid = core.engine().pid();
  const auto before = switches_of(pid);
  ASSERT_TRUE(before.contains("qor-audio-strea")) << "no stream thread";
  // A second of idling: a thread that polls every few milliseconds wakes
  // hundreds of times in it; one asleep on its commands not at all.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto after = switches_of(pid);
  for (const char* name : {"qor-audio-captu", "qor-audio-strea"}) {
    if (!before.contains(name)) continue;
    EXPECT_LE(after.at(name) - before.at(name), 2u) << name;
  }
}

// Another user's connections are refused, and a flood of them writes the
// first refusal and then counts, not a line each.
TEST(ControlService, AFloodOfRefusedConnectionsIsCountedNotWrittenLineByLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  Core core;
  ASSERT_TRUE(core.started);
  constexpr int kTries = 200;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    for (int i = 0; i < kTries; ++i) {
      auto fd = wire_client::connect_tcp(core.port());
      if (!fd) ::_exit(4);
      // Held until the engine has looked and let go, so each one is refused for its user.
      char c;
      while (::read(fd.get(), &c, 1) > 0) {}
    }
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const std::string refused = fmt::format("qor-wire: tcp client REFUSED: uid 65534 (pid ?) is not uid {}", ::geteuid());
  const std::string more = "qor-wire: ", tail = " more tcp clients REFUSED since the last such line";
  std::uint64_t whole = 0, counted = 0;
  // Every refusal is accounted for, as its own line or in a count.
  const auto done = core.engine().wait_err([&](const std::string& l) {
    if (l == refused) ++whole;
    else if (l.starts_with(more) && l.ends_with(tail))
      counted += std::stoull(l.substr(more.size(), l.size() - more.size() - tail.size()));
    return whole + counted == kTries;
  });
  ASSERT_TRUE(done) << whole << " whole, " << counted << " counted";
  std::size_t lines = 0;
  for (const auto& l : core.engine().err_lines()) lines += l.starts_with("qor-wire: ");
  EXPECT_GE(whole, 1u);
  EXPECT_LT(lines, 20u) << "refusals are written at most once a second after the first";
}

// Every method that inserts a track names its owner: the plain create and
// the two copies as much as an intent, and a copy keeps a source's owner.
TEST(ControlService, TracksInsertedByEveryMethodNameTheirOwner) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const std::string verse(c.ok("scene.create", R"({"name":"Verse","actor":"agent:amy"})").get_string().value_or(""));
  ASSERT_EQ(verse.size(), 36u);
  const std::string made(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Keys","actor":"agent:bob"}})", verse))
          .get_string()
          .value_or(""));
  ASSERT_EQ(made.size(), 36u);
  const auto meta_of = [&](const std::string& id) {
    const Value t = find_by_id(at(c.ok("project.snapshot"), "project"), id);
    return t.is_object() ? text_of(at(t, "meta")) : std::string("no track ") + id;
  };
  EXPECT_EQ(meta_of(made), R"({"app.owner":"agent:bob"})");
  // A source without an owner: each copy names whoever made it.
  c.ok(
      "intent.submit",
      fmt::format(
          R"({{"command":"meta.patch","params":{{"target":{{"kind":"track","id":"{}"}},"set":{{}},"remove":["app.owner"]}}}})",
          made));
  ASSERT_EQ(meta_of(made), "{}");
  const Value copied =
      c.ok("track.copyToScene",
           fmt::format(R"({{"sourceTrackId":"{}","destSceneId":"{}","actor":"agent:cy"}})", made, verse));
  const std::string copy_id(at(copied, "trackId").get_string().value_or(""));
  ASSERT_EQ(copy_id.size(), 36u) << text_of(copied);
  EXPECT_EQ(meta_of(copy_id), R"({"app.owner":"agent:cy"})");
  const Value dup =
      c.ok("scene.duplicate", fmt::format(R"({{"sourceSceneId":"{}","newName":"Copy","actor":"agent:dee"}})", verse));
  const std::string dup_id(at(dup, "sceneId").get_string().value_or(""));
  ASSERT_EQ(dup_id.size(), 36u) << text_of(dup);
  const Value scene = find_by_id(at(c.ok("project.snapshot"), "project"), dup_id);
  ASSERT_TRUE(scene.is_object());
  std::vector<std::string> owners;
  for (const Value& t : at(scene, "tracks").as_array()) owners.push_back(text_of(at(t, "meta")));
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, (std::vector<std::string>{R"({"app.owner":"agent:cy"})", R"({"app.owner":"agent:dee"})"}));
}

// The meter slots a client reads by the announced layout are those of the
// document that plays: every open, new project and close announces its own
// layout, each under a generation above the one before, and the telemetry
// info shows the last one.
TEST(ControlService, EveryProjectSwitchAnnouncesItsLayoutUnderANewGeneration) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "layout.qorproject";
  c.ok("project.new", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  const std::string scene(c.ok("scene.create", R"({"name":"Verse"})").get_string().value_or(""));
  ASSERT_EQ(scene.size(), 36u);
  std::uint64_t last = 0;
  // The next announcement whose scenes are `scenes`: its generation is above
  // the last one's, and the telemetry info shows it.
  const auto announced = [&](const std::string& scenes, std::string_view after) {
    std::optional<Value> layout;
    for (;;) {
      layout = c.event("telemetryLayout", std::chrono::seconds(10));
      if (!layout || text_of(at(*layout, "scenes")) == scenes) break;
    }
    ASSERT_TRUE(layout) << "no layout of " << scenes << " after " << after;
    const auto generation = at(*layout, "layoutGeneration").get_u64().value_or(0);
    EXPECT_GT(generation, last) << after << ": " << text_of(*layout);
    last = generation;
    EXPECT_EQ(text_of(at(c.ok("system.telemetry"), "layout")), text_of(*layout)) << after;
  };
  const std::string one = fmt::format(R"(["{}"])", scene);
  announced(one, "an edit");
  c.ok("project.new");
  announced("[]", "a new project");
  c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  announced(one, "an open");
  c.ok("project.close");
  announced("[]", "a close");
}

TEST(ControlStop, SigtermDuringAStreamOfEditsLosesNothingAnswered) {
  Core core;
  ASSERT_TRUE(core.started);
  const fs::path pkg = core.dir.path / "stream.qorproject";
  std::uint64_t answered = 0;
  double last_tempo = 0;
  {
    Client c(core.port());
    c.ok("project.new", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    // Some are answered, then the stop comes in the middle of the stream.
    std::tie(answered, last_tempo) = stop_amid_edits(core, c, 0, 3000, 40);
  }
  EXPECT_EQ(core.engine().wait(), 0);
  EXPECT_TRUE(stopped_line(core.engine()));
  ASSERT_GE(answered, 41u);
  const auto [seq, tempo] = reopened(pkg);
  EXPECT_GE(seq, answered);
  EXPECT_LE(seq, 3000u);
  if (seq == answered) {
    EXPECT_EQ(tempo, last_tempo);
  }
}

TEST(ControlStop, SigtermDuringASaveKeepsEveryEdit) {
  Core core;
  ASSERT_TRUE(core.started);
  const fs::path pkg = core.dir.path / "saving.qorproject";
  {
    Client c(core.port());
    c.ok("project.new", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    for (unsigned i = 0; i < 30; ++i) c.ok("intent.submit", text_of(tempo_edit(i)));
    c.post("project.save");
    core.engine().signal(SIGTERM);
    c.answer(999);  // reads to the end of the connection
  }
  EXPECT_EQ(core.engine().wait(), 0);
  EXPECT_TRUE(stopped_line(core.engine()));
  const auto [seq, tempo] = reopened(pkg);
  EXPECT_EQ(seq, 30u);
  EXPECT_EQ(tempo, 60.0 + 29);
}

TEST(ControlStop, ASlowClientHoldsUpNeitherTheStopNorTheLastCommit) {
  Core core;
  ASSERT_TRUE(core.started);
  const fs::path pkg = core.dir.path / "slow.qorproject";
  Client c(core.port());
  c.ok("project.new", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  // A client that asks for much and never reads its answers.
  auto slow = wire_client::connect_tcp(core.port());
  ASSERT_TRUE(slow);
  std::string burst;
  for (int i = 0; i < 4000; ++i) burst += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"system.methods"}})", i) + "\n";
  std::thread writer([&] { wire_client::send_all(slow.get(), burst); });
  for (unsigned i = 0; i < 20; ++i) c.ok("intent.submit", text_of(tempo_edit(i)));
  const auto before = std::chrono::steady_clock::now();
  core.engine().signal(SIGTERM);
  c.answer(999);
  EXPECT_EQ(core.engine().wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  ::shutdown(slow.get(), SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(stopped_line(core.engine()));
  const auto [seq, tempo] = reopened(pkg);
  EXPECT_EQ(seq, 20u);
  EXPECT_EQ(tempo, 60.0 + 19);
}

TEST(ControlStop, SigtermWhilePlayingEndsEveryWorkerAndLosesNoAnsweredEdit) {
  Core core;
  ASSERT_TRUE(core.started);
  const fs::path pkg = core.dir.path / "playing.qorproject";
  std::uint64_t answered = 0;
  {
    Client c(core.port());
    c.ok("project.new", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    for (unsigned i = 0; i < 10; ++i) c.ok("intent.submit", text_of(tempo_edit(i)));
    c.ok("transport.play");
    // The dummy device plays: the heard position moves.
    ASSERT_TRUE(c.event("transportAdvancing", std::chrono::seconds(5)));
    answered = stop_amid_edits(core, c, 10, 600, 20).first;
  }
  EXPECT_EQ(core.engine().wait(), 0);
  EXPECT_TRUE(stopped_line(core.engine()));
  // Every worker ended in time: nothing was left running or unjoined.
  for (const auto& l : core.engine().err_lines()) {
    EXPECT_EQ(l.find("did not finish"), std::string::npos) << l;
    EXPECT_EQ(l.find("not joined"), std::string::npos) << l;
  }
  ASSERT_GE(answered, 31u);
  EXPECT_GE(reopened(pkg).first, answered);
}
