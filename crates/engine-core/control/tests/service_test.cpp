// The service side on a control record: intake and holding, commit results,
// the tick on a driven clock, the deck verbs and the render cancel.
#include "qor_compile/memo.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_ffi/crash_log.hpp"
#include "service_fixture.hpp"

namespace service_test {

using namespace svc_test;
using namespace std::chrono_literals;

// The result goes in as raw JSON, so a string must bring its own quotes, as "pong" does below. The
// keys stand in the sorted order the service writes, because the tests compare whole lines.
std::string answer_of(std::uint64_t id, std::string_view result) {
  return std::string(R"({"id":)") + std::to_string(id) + R"(,"jsonrpc":"2.0","result":)" + std::string(result) + "}";
}

// The message is inserted without escaping, so it must hold no quote or backslash. An error line
// starts with "error", which sorts before "id".
std::string busy_of(std::uint64_t id, std::string_view message) {
  return std::string(R"({"error":{"code":-32603,"data":{"details":{"retryable":true},"errorCode":"ENGINE_BUSY"},"message":")") +
         std::string(message) + R"("},"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0"})";
}

std::string not_found_of(std::uint64_t id, std::string_view method) {
  return std::string(R"({"error":{"code":-32601,"message":"Method not found: )") + std::string(method) + R"("},"id":)" +
         std::to_string(id) + R"(,"jsonrpc":"2.0"})";
}

// Puts the engine in the busy state without running the operation behind it. Resetting busy later
// releases nothing by itself: the held requests go out with the next on_deadline or unpark.
void set_busy(ctl::Engine& e, ctl::Busy::Kind k) {
  e.busy = std::make_unique<ctl::Busy>();
  e.busy->kind = k;
}

TEST(Intake, SystemAnswers) {
  ctl::Config config;
  Bench b(config);
  auto c = b.client(1);
  b.call(c, 1, "ping");
  // Reading the lines also takes them, so each look shows what arrived since the last one and
  // index 0 is the answer to the latest call.
  EXPECT_EQ(Bench::lines(*c)[0], answer_of(1, R"("pong")"));
  b.call(c, 2, "system.ping");
  EXPECT_EQ(Bench::lines(*c)[0],
            answer_of(2, R"({"messageThreadStallMs":0,"pendingRequests":0,"pong":true,"runningMethod":null})"));
  b.call(c, 3, "system.version");
  auto v = qor_json::parse(Bench::lines(*c)[0]);
  // This refers into v and must not be used once v is assigned again for the second bench.
  const Value& version = *v->find("result");
  // Without open-file limits or start notices the two members are absent rather than null or
  // empty.
  EXPECT_EQ(version.find("openFiles"), nullptr);
  EXPECT_EQ(version.find("startupNotices"), nullptr);

  config.fd_limits = Value(Object{{"softLimit", Value(1024)}});
  config.start_notices = {Value(Object{{"kind", Value("lowOpenFileLimit")}})};
  // Four names are given, but "ping" is served already, so the list grows by three.
  config.wire_methods = {"system.logInfo", "system.setLog", "telemetry.attach", "ping"};
  // With a plugin host configured, "plugin.scan" is not among the early methods: 15 here against
  // 16 on the bare bench below.
  config.host = qor_engine_core::plugin_host::HostConfig{};
  Bench full(config);
  auto d = full.client(1);
  full.call(d, 1, "system.version");
  v = qor_json::parse(Bench::lines(*d)[0]);
  EXPECT_EQ(text(*v->find("result")->find("openFiles")), R"({"softLimit":1024})");
  EXPECT_EQ(text(*v->find("result")->find("startupNotices")), R"([{"kind":"lowOpenFileLimit"}])");

  // The wire's own methods join the list once; a plugin host answers scans itself.
  full.call(d, 2, "system.methods");
  v = qor_json::parse(Bench::lines(*d)[0]);
  const Value& m = *v->find("result");
  EXPECT_EQ(m.find("methods")->get_array()->size(), 259u + 3u);
  EXPECT_EQ(m.find("early")->get_array()->size(), 15u);
  EXPECT_EQ(text(*m.find("udsOnly")), R"(["telemetry.attach"])");
  b.call(c, 4, "system.methods");
  v = qor_json::parse(Bench::lines(*c)[0]);
  const Value& bare = *v->find("result");
  // "udsOnly" is left out altogether when the wire contributes no such method.
  EXPECT_EQ(bare.find("udsOnly"), nullptr);
  const auto* early = bare.find("early")->get_array();
  ASSERT_EQ(early->size(), 16u);
  EXPECT_NE(std::find(early->begin(), early->end(), Value("plugin.scan")), early->end());
}

TEST(Intake, HeldRequestsWaitInOrderAndTheQueueIsBounded) {
  Bench b;
  auto c = b.client(1);
  set_busy(b.engine, ctl::Busy::Kind::Closing);
  // Exactly 512 requests fit. The method is unknown on purpose: while the engine is busy even such
  // a call is held, not refused at once, so the method is looked up after the release.
  for (std::uint64_t i = 1; i <= 512; ++i) b.call(c, i, "no.such");
  EXPECT_TRUE(Bench::lines(*c).empty());
  // Pings go through whatever holds the engine.
  b.call(c, 600, "ping");
  b.call(c, 601, "system.ping");
  // Request 513 finds the queue full and is refused straight away with a retryable error, ahead of
  // the 512 that still wait.
  b.call(c, 513, "no.such");
  auto lines = Bench::lines(*c);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], answer_of(600, R"("pong")"));
  EXPECT_EQ(lines[2], busy_of(513, "A project is being closed; retry"));
  // The deadline asks for the release only once the engine is free.
  EXPECT_FALSE(ctl::deadline(b.engine));
  b.engine.busy.reset();
  // With busy cleared the held requests themselves create a deadline. One on_deadline then answers
  // all 512 in the order they came, and with nothing left to wait for the deadline goes away
  // again.
  ASSERT_TRUE(ctl::deadline(b.engine));
  ctl::on_deadline(b.engine, b.cx);
  lines = Bench::lines(*c);
  ASSERT_EQ(lines.size(), 512u);
  for (std::uint64_t i = 1; i <= 512; ++i) EXPECT_EQ(lines[i - 1], not_found_of(i, "no.such"));
  EXPECT_FALSE(ctl::deadline(b.engine));
}

TEST(Intake, BusyKindsNameThemselves) {
  const std::pair<ctl::Busy::Kind, const char*> kinds[] = {
      {ctl::Busy::Kind::Opening, "A project is being opened; retry"},
      {ctl::Busy::Kind::Creating, "A project is being created; retry"},
      {ctl::Busy::Kind::Closing, "A project is being closed; retry"},
      {ctl::Busy::Kind::SavingAs, "A save-as is copying the project; retry"},
      {ctl::Busy::Kind::ResolvingIdentity, "The project's identity is being resolved; retry"},
      {ctl::Busy::Kind::EmptyingTrash, "The project's trash is being emptied; retry"},
  };
  // These texts reach clients inside ENGINE_BUSY answers, so a changed wording is a change on the
  // wire.
  for (const auto& [k, message] : kinds) EXPECT_EQ(ctl::busy_message(k), message);
}

/// The answer of a "data.get" without its refs.
std::string data_get_without_refs(int id) {
  return fmt::format(
      R"({{"error":{{"code":-32602,"data":{{"details":{{"pointer":"/refs","why":"refs (an array) is required"}},"errorCode":"INVALID_PARAMS"}},"message":"Invalid params: /refs: refs (an array) is required"}},"id":{},"jsonrpc":"2.0"}})",
      id);
}

TEST(Intake, DuringASaveAsWritesAreRefusedAndReadsKeepEachClientsOrder) {
  Bench b;
  auto one = b.client(1), two = b.client(2);
  set_busy(b.engine, ctl::Busy::Kind::SavingAs);
  // A data write during a save-as is refused at once instead of being held, with a text of its own
  // that differs from the general save-as message.
  b.call(one, 1, "data.put");
  EXPECT_EQ(Bench::lines(*one), std::vector<std::string>{busy_of(1, "A save-as is copying the project; retry the data write")});
  // A read goes through at once (its missing refs answered) ...
  b.call(one, 2, "data.get");
  EXPECT_EQ(Bench::lines(*one), std::vector<std::string>{data_get_without_refs(2)});
  // ... unless the same client has a request waiting: then it waits behind it.
  b.call(one, 3, "scene.create");
  b.call(one, 4, "data.get");
  // Order is kept per client, not across clients: request 5 overtakes 3 and 4 because the second
  // client has nothing waiting.
  b.call(two, 5, "data.get");
  EXPECT_TRUE(Bench::lines(*one).empty());
  EXPECT_EQ(Bench::lines(*two), std::vector<std::string>{data_get_without_refs(5)});
  b.engine.busy.reset();
  // Calling unpark directly releases the held requests without going through the deadline.
  ctl::unpark(b.engine, b.cx);
  // scene.create is a legacy edit of the method surface: with no project open it answers NO_PROJECT.
  EXPECT_EQ(
      Bench::lines(*one),
      (std::vector<std::string>{
          R"({"error":{"code":-32603,"data":{"errorCode":"NO_PROJECT"},"message":"No project is open"},"id":3,"jsonrpc":"2.0"})",
          data_get_without_refs(4)}));
}

TEST(Intake, QueuedNoticesWaitPastTheVersionAndGoOutWithTheNextRequest) {
  Bench b;
  auto c = b.client(1);
  // Notices are pushed straight into the queue, as if they had arisen while no request was being
  // handled.
  b.engine.notices.push_back(Value(Object{{"kind", Value("importStalled")}}));
  b.engine.notices.push_back(Value(Object{{"kind", Value("second")}}));
  b.call(c, 1, "system.version");
  b.call(c, 2, "system.methods");
  // Two lines for two calls: neither system.version nor system.methods sends the notices along, so
  // both are still queued.
  EXPECT_EQ(Bench::lines(*c).size(), 2u);
  b.call(c, 3, "ping");
  auto lines = Bench::lines(*c);
  ASSERT_EQ(lines.size(), 3u);
  // The answer comes first and the notices follow in the order they were queued. They leave the
  // queue as they go out, so a later request does not repeat them.
  EXPECT_EQ(lines[0], answer_of(3, R"("pong")"));
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"event.projectNotice","params":{"kind":"importStalled"}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","method":"event.projectNotice","params":{"kind":"second"}})");
  EXPECT_TRUE(b.engine.notices.empty());
}

TEST(RenderCancel, QueuedRendersOfTheTokenLeaveTheQueueInOrderAfterTheAnswer) {
  Bench b;
  auto one = b.client(1), two = b.client(2);
  // Each entry is placed in the queue with its own reply, so its result goes to the client that
  // asked for the render, not to the one that cancels. The scene, folder and rate set here return
  // in the expected output path "/cache/S_48000_24_4_120.wav.tmp".
  auto queue = [&](const std::shared_ptr<Client>& c, std::uint64_t id, std::string token) {
    qor_engine_core::render::Queued q;
    q.options.cancel_token = std::move(token);
    q.scene_id = "S";
    q.folder = "/cache";
    q.rate = 48000;
    q.reply.emplace(c, Value(id), 0, b.clock);
    b.engine.render.renders.queue.push_back(std::move(q));
  };
  queue(one, 10, "t");
  queue(two, 11, "t");
  queue(one, 12, "u");
  queue(one, 13, "t");
  // No token, a token that is not a string, or "" cancel nothing and are not remembered.
  for (const char* params : {"{}", R"({"cancelToken":5})", R"({"cancelToken":""})"}) b.call(one, 1, "scene.renderCancel", params);
  // The queue is untouched and nothing is remembered; an empty token in particular must not act as
  // a name that later renders could match.
  EXPECT_EQ(b.engine.render.renders.queue.size(), 4u);
  EXPECT_TRUE(b.engine.render.renders.pre_cancel.empty());
  const auto none = Bench::lines(*one);
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[0], answer_of(1, R"({"matched":false,"requested":false,"running":false})"));

  b.call(one, 2, "scene.renderCancel", R"({"cancelToken":"t"})");
  auto lines = Bench::lines(*one);
  ASSERT_EQ(lines.size(), 3u);
  // "matched" stays false although three queued renders are about to go, so it must not be read as
  // a sign that the cancel found nothing.
  EXPECT_EQ(lines[0], answer_of(2, R"({"matched":false,"requested":true,"running":false})"));
  // The expected result is parsed and written again, so its layout follows the service's own
  // writer instead of the literal's.
  const auto cancelled = [](std::uint64_t id) {
    auto v = qor_json::parse(
        R"({"appliedTrimDb":0.0,"cancelled":true,"clippedSamplesBefore":0,"cut":null,"durationSeconds":0.0,)"
        R"("errorCode":"RENDER_CANCELLED","errorMessage":"Render cancelled","fileSizeBytes":0,"missingSourceFiles":[],)"
        R"("outputPath":"/cache/S_48000_24_4_120.wav.tmp","passes":null,"peakDb":-100.0,"peakLimitApplied":false,)"
        R"("rmsDb":-100.0,"success":false,"tailPath":""})");
    return answer_of(id, text(*v));
  };
  // The canceller's own answer comes before the cancelled renders, and those keep their queue
  // order: 10, then 13.
  EXPECT_EQ(lines[1], cancelled(10));
  EXPECT_EQ(lines[2], cancelled(13));
  // Whoever queued them: the token names the renders.
  const auto other = Bench::lines(*two);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0], cancelled(11));
  // The render with the other token keeps its place in the queue.
  ASSERT_EQ(b.engine.render.renders.queue.size(), 1u);
  EXPECT_EQ(b.engine.render.renders.queue[0].options.cancel_token, "u");
  // A cancel that matched queued renders is not remembered.
  EXPECT_TRUE(b.engine.render.renders.pre_cancel.empty());

  // One that finds nothing is remembered, the same token once with its newer instant, at most 64.
  b.call(two, 3, "scene.renderCancel", R"({"cancelToken":"later"})");
  // The clock moves between two equal cancels so that the single entry's instant tells which of
  // the two it holds.
  b.clock += std::chrono::seconds(1);
  b.call(two, 3, "scene.renderCancel", R"({"cancelToken":"later"})");
  ASSERT_EQ(b.engine.render.renders.pre_cancel.size(), 1u);
  EXPECT_EQ(b.engine.render.renders.pre_cancel[0].second, b.clock);
  for (int i = 0; i < 70; ++i) b.call(two, 4, "scene.renderCancel", fmt::format(R"({{"cancelToken":"k{}"}})", i));
  EXPECT_EQ(b.engine.render.renders.pre_cancel.size(), 64u);
  // With "later" there have been 71 different tokens for 64 places. The seven oldest are dropped,
  // "later" and k0 to k5, which leaves k6 in front.
  EXPECT_EQ(b.engine.render.renders.pre_cancel.front().first, "k6");
}

// Builds a writer's receipt as if it had just arrived. The epoch ties it to the open project; with
// none open, "gone" matches no project. A ticket names a waiting save, and nullopt stands for a
// commit nobody waits for.
w::rc::Committed receipt(const ctl::Engine& e, std::optional<w::Ticket> ticket, w::CommitResult r) {
  return w::rc::Committed{ticket, std::move(r), e.proj ? e.proj->epoch : std::string("gone"), 0};
}

// A refusal carries path, reason and code as separate fields. The tests also use a failure made
// from a bare string, which is handled differently.
w::CommitResult refusal(std::string code = "EACCES", std::string path = "/p/project.json") {
  return std::unexpected(w::CommitFail(w::Refused{std::move(path), "denied", std::move(code)}));
}

// The fixed numbers can be followed into the answers: 1.5 comes out as "xmlMs", 2.5 as "writeMs",
// and generation 7 as itself. With listed set to false the receipt tells of a commit that wrote
// nothing.
w::CommitResult success(std::uint64_t seq, bool listed = true) {
  w::Committed ok;
  ok.generation = 7;
  ok.seq = seq;
  ok.bytes = 4096;
  ok.truth_ms = 1.5;
  ok.commit_ms = 2.5;
  ok.listed = listed;
  return ok;
}

TEST(Commits, RefusalsAreToldOncePerRefusalAndStep) {
  ctl::Config config;
  // A step of 100 lets the test cross the threshold for repeating a refusal with few edits.
  config.limits.refusal_step = 100;
  Bench b(config);
  auto c = b.client(1);
  b.open_package();
  b.edit(300);
  ctl::committed(b.engine, b.cx, receipt(b.engine, std::nullopt, refusal()));
  auto lines = Bench::lines(*c);
  ASSERT_EQ(lines.size(), 1u);
  auto notice = qor_json::parse(lines[0]);
  const Value& p = *notice->find("params");
  // The list stops at 256 entries and starts with the oldest edit, while "unsavedCount" gives the
  // full 300.
  EXPECT_EQ(p.find("unsaved")->get_array()->size(), 256u);
  EXPECT_EQ(text((*p.find("unsaved")->get_array())[0]), R"({"command":"project.setTempo","seq":1})");
  EXPECT_EQ(text(*p.find("unsavedCount")), "300");
  p.as_object();
  // The long list is erased from a copy, so that the remaining members can be compared as one
  // text.
  Value head = p;
  head.as_object().erase("unsaved");
  EXPECT_EQ(text(head),
            R"({"code":"EACCES","generation":0,"kind":"commitRefused","op":"commit","path":"/p/project.json","unsavedCount":300,"why":"denied"})");

  // The same refusal again: nothing until the unsaved edits grow by a step.
  b.edit(99);
  ctl::committed(b.engine, b.cx, receipt(b.engine, std::nullopt, refusal()));
  EXPECT_TRUE(Bench::lines(*c).empty());
  b.edit(1);
  ctl::committed(b.engine, b.cx, receipt(b.engine, std::nullopt, refusal()));
  EXPECT_EQ(Bench::lines(*c).size(), 1u);
  // Another path is another refusal.
  ctl::committed(b.engine, b.cx, receipt(b.engine, std::nullopt, refusal("EACCES", "/p/other")));
  EXPECT_EQ(Bench::lines(*c).size(), 1u);
  // A success clears the record, so the same refusal is told again.
  ctl::committed(b.engine, b.cx, receipt(b.engine, std::nullopt, success(400)));
  EXPECT_EQ(Bench::lines(*c).size(), 1u);  // projectCommitted
  // The success covered sequence number 400, which is every edit made (300 + 99 + 1), so this
  // refusal is told with none unsaved.
  ctl::committed(b.engine, b.cx, receipt(b.engine, std::nullopt, refusal("EACCES", "/p/other")));
  lines = Bench::lines(*c);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("unsavedCount":0)"), std::string::npos) << lines[0];
}

// With no project open the notice carries "ended" and leaves out the generation and the unsaved
// edits, as there is no document to take them from.
TEST(Commits, RefusalsOfAClosedProjectAreToldOnceAcrossProjects) {
  Bench b;
  auto c = b.client(1);
  ctl::committed(b.engine, b.cx, receipt(b.engine, std::nullopt, refusal()));
  EXPECT_EQ(Bench::lines(*c),
            std::vector<std::string>{
                R"({"jsonrpc":"2.0","method":"event.projectNotice","params":{"code":"EACCES","ended":true,"kind":"commitRefused","op":"commit","path":"/p/project.json","why":"denied"}})"});
  ctl::committed(b.engine, b.cx, receipt(b.engine, std::nullopt, refusal()));
  // Opening a project does not clear the record of what was told. The same refusal arriving for an
  // earlier epoch is recognised and stays silent.
  b.open_package();
  ctl::committed(b.engine, b.cx, w::rc::Committed{std::nullopt, refusal(), "an-earlier-epoch", 0});
  EXPECT_TRUE(Bench::lines(*c).empty());
  // A failure with a message only is not told.
  ctl::committed(b.engine, b.cx, receipt(b.engine, std::nullopt, std::unexpected(w::CommitFail(std::string("no package")))));
  EXPECT_TRUE(Bench::lines(*c).empty());
}

// Follows three things a receipt can touch: the saved position, the in-flight flag and the reply
// of a waiting save.
TEST(Commits, SavedPositionEventAndTheWaitingSave) {
  Bench b;
  auto c = b.client(1);
  ctl::Proj& p = b.open_package();
  b.edit(3);
  // Set by hand, as if an autosave commit were still with the writer.
  p.commit_in_flight = true;
  // A receipt for a save leaves the flag of the commits nobody waits for.
  b.engine.save_replies.emplace(5, std::make_unique<qor_wire::service::Reply>(c, Value(5), 0, b.clock));
  // The receipt has ticket 5, so it answers that save alone. The saved position moves to 3 even
  // though nothing was written, since the writer confirms that state as saved.
  ctl::committed(b.engine, b.cx, receipt(b.engine, 5, success(3, false)));
  EXPECT_TRUE(p.commit_in_flight);
  EXPECT_EQ(p.committed_last_seq, 3u);
  EXPECT_EQ(p.committed_generation, 7u);
  EXPECT_EQ(b.engine.last_commit_bytes, 0u);  // nothing written: no event, no size
  EXPECT_EQ(Bench::lines(*c),
            std::vector<std::string>{answer_of(
                5, R"({"flushMs":0.0,"generation":7,"lastSeq":3,"pluginsFlushed":0,"success":true,"writeMs":2.5,"xmlMs":1.5})")});
  // The saved position never goes back; a written commit is announced.
  ctl::committed(b.engine, b.cx, receipt(b.engine, std::nullopt, success(2)));
  EXPECT_FALSE(p.commit_in_flight);
  // This receipt reports 2 while 3 is already saved, so the position stays. The event still
  // carries the receipt's own number, 2.
  EXPECT_EQ(p.committed_last_seq, 3u);
  EXPECT_EQ(b.engine.last_commit_bytes, 4096u);
  EXPECT_EQ(Bench::lines(*c), std::vector<std::string>{R"({"jsonrpc":"2.0","method":"event.projectCommitted","params":{"generation":7,"lastSeq":2,"openEpoch":")" +
                                                       p.epoch + R"("}})"});
  // A failed save: the refusal's fields, or the message alone.
  b.engine.save_replies.emplace(6, std::make_unique<qor_wire::service::Reply>(c, Value(6), 0, b.clock));
  b.engine.save_replies.emplace(8, std::make_unique<qor_wire::service::Reply>(c, Value(8), 0, b.clock));
  ctl::committed(b.engine, b.cx, receipt(b.engine, 6, refusal()));
  ctl::committed(b.engine, b.cx, receipt(b.engine, 8, std::unexpected(w::CommitFail(std::string("no package")))));
  // Ticket 9 has no reply and gets no answer, yet its commit was written and is announced like any
  // other.
  ctl::committed(b.engine, b.cx, receipt(b.engine, 9, success(3)));  // nobody waits for 9
  auto lines = Bench::lines(*c);
  // Four lines from three receipts: the refusal's notice, the answers to 6 and 8, and the event of
  // the last commit. The bare message of 8 brings an answer but no notice.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], answer_of(6, R"({"code":"EACCES","errorCode":"SAVE_WRITE_FAILED","refused":true,"success":false,"why":"denied"})"));
  EXPECT_EQ(lines[2], answer_of(8, R"({"errorCode":"SAVE_WRITE_FAILED","success":false,"why":"no package"})"));
  // Answering a save also removes its reply, so it cannot be answered a second time.
  EXPECT_TRUE(b.engine.save_replies.empty());
}

TEST(Tick, AutosaveOnTheDrivenClock) {
  Bench b;
  ctl::Proj& p = b.open_package();
  b.edit(1);
  // Both instants are set to now, so the waits below are counted from here and not from whenever
  // the edit helper ran.
  p.last_edit = b.clock;
  p.unsaved_since = b.clock;
  b.clock += 1900ms;
  ctl::tick(b.engine, b.cx);
  EXPECT_TRUE(b.sent().empty());
  // 1900 ms were too short; these 100 ms complete the quiet time of 2000 ms, and the commit goes
  // out.
  b.clock += 100ms;
  ctl::tick(b.engine, b.cx);
  auto sent = b.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<w::msg::Commit>(sent[0]));
  EXPECT_TRUE(p.commit_in_flight);
  // Edits that never pause are committed 10 s after the first unsaved one.
  p.commit_in_flight = false;
  p.unsaved_since = b.clock;
  // Each second brings a fresh edit, so the quiet time of 2 s is never reached. After nine rounds
  // the oldest unsaved edit is 9 s old, still inside the limit.
  for (int i = 0; i < 9; ++i) {
    b.clock += 1s;
    p.last_edit = b.clock;
    ctl::tick(b.engine, b.cx);
  }
  EXPECT_TRUE(b.sent().empty());
  b.clock += 1s;
  // The last edit is from this very instant, so the age of the first unsaved one, now 10 s, is
  // what triggers the commit.
  p.last_edit = b.clock;
  ctl::tick(b.engine, b.cx);
  EXPECT_EQ(b.sent().size(), 1u);
}

TEST(Tick, SavesWaitingOnAGoneWriterAreAnswered) {
  Bench b;
  auto c = b.client(1);
  b.open_package();
  b.engine.save_replies.emplace(3, std::make_unique<qor_wire::service::Reply>(c, Value(3), 0, b.clock));
  // While the writer is there a waiting save is left alone, however often the clock ticks. It is
  // the writer_gone flag that turns it into an error, since no receipt can come any more.
  ctl::tick(b.engine, b.cx);
  EXPECT_TRUE(Bench::lines(*c).empty());
  b.engine.writer_gone = true;
  ctl::tick(b.engine, b.cx);
  EXPECT_EQ(Bench::lines(*c),
            std::vector<std::string>{
                R"({"error":{"code":-32603,"data":{"details":{"why":"the writer thread is gone"},"errorCode":"READ_ONLY"},"message":"The project is read-only: the writer thread is gone"},"id":3,"jsonrpc":"2.0"})"});
}

TEST(Tick, WritesTheRealtimeFaultsTheBlocksCounted) {
  Bench b;
  (void)qor_ffi::crash_log::record_realtime_panics();
  // The count is shared by the whole process, which is why it was emptied just before: the one
  // fault noted here is then all the tick can find.
  qor_ffi::crash_log::detail::note_realtime_panic();
  ctl::tick(b.engine, b.cx);
  // The tick took the count: nothing is left for the next look.
  EXPECT_EQ(qor_ffi::crash_log::record_realtime_panics(), 0u);
}

/// A playback owner on the dummy device, with nothing playing yet.
std::unique_ptr<qor_engine_core::play::Play> dummy_owner() {
  qor_engine_core::play::AudioConfig c;
  c.device = qor_engine_core::play::DeviceChoice{qor_engine_core::play::DeviceChoice::Dummy{}};
  auto p = qor_engine_core::play::Play::start(std::move(c), [] {});
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return p ? std::move(*p) : nullptr;
}

// Adds the sources one at a time, each on a clock that stands still, so that a deadline can be
// compared with an exact instant.
TEST(Deadline, EachSourceOnTheDrivenClock) {
  Bench b;
  auto c = b.client(1);
  EXPECT_FALSE(ctl::deadline(b.engine));
  // Requests behind an import are looked at again every 5 ms.
  b.engine.imports.held.push_back(b.request(c, 1, "track.list"));
  EXPECT_EQ(ctl::deadline(b.engine), b.clock + 5ms);

  b.engine.playback.owner = dummy_owner();
  ASSERT_TRUE(b.engine.playback.owner);
  // A recompile needs a project to compile; its publish is what leaves a replaced description
  // behind.
  b.engine.proj = ctl::fresh(ctl::new_project("Song"));
  ctl::recompile(b.engine, b.engine.surface);
  // The description the publish replaced is freed right after the turn,
  // ahead of every other source.
  ASSERT_TRUE(b.engine.playback.owner->graph().keeps_replaced());
  // The deadline is now, not 5 ms ahead, although a request is still held behind the imports: the
  // earliest source decides.
  EXPECT_EQ(ctl::deadline(b.engine), b.clock);
  // One turn does both jobs, freeing the replaced description and releasing the held request,
  // after which no source is left.
  ctl::on_deadline(b.engine, b.cx);
  EXPECT_FALSE(b.engine.playback.owner->graph().keeps_replaced());
  // No import holds the request any more: the same turn released it.
  EXPECT_TRUE(b.engine.imports.held.empty());
  EXPECT_FALSE(ctl::deadline(b.engine));

  // An armed advancing watch looks at the heard position every 5 ms until it is disarmed.
  ctl::arm_advancing(b.engine, b.engine.playback, 0);
  EXPECT_EQ(ctl::deadline(b.engine), b.clock + 5ms);
  // Disarming takes the same index as arming, and with the watch gone the deadline disappears
  // entirely.
  ctl::disarm_advancing(b.engine, b.engine.playback, 0);
  EXPECT_FALSE(ctl::deadline(b.engine));
}

TEST(Recompile, ATransportLoopRangeDoesNotOutliveATempoChange) {
  Bench b;
  ctl::Proj& p = b.open_package();
  using Range = qor_model::session::LoopRange;
  p.session.transport_loop = Range{1.0, 3.0};
  // loop_tempo is the tempo the range belongs to. As it equals the project's, the recompile keeps
  // the range and does not mark the session as changed.
  b.engine.surface.loop_tempo = p.document.project->tempo;
  ctl::recompile(b.engine, b.engine.surface);
  EXPECT_EQ(p.session.transport_loop, (Range{1.0, 3.0}));
  EXPECT_FALSE(p.session_changed);

  // The edit helper changes the tempo, so the project no longer agrees with loop_tempo. The clock
  // moves on as well, so that the instant in session_changed can come from this recompile alone.
  b.edit(1);
  b.clock += 1s;
  ctl::recompile(b.engine, b.engine.surface);
  EXPECT_FALSE(p.session.transport_loop);
  // The session changed: the autosave writes it.
  EXPECT_EQ(p.session_changed, b.clock);

  // The new tempo is the one a range set now lives with.
  p.session.transport_loop = Range{0.0, 2.0};
  // The previous recompile took over the new tempo. Had it kept the old one, this range would be
  // dropped like the first.
  ctl::recompile(b.engine, b.engine.surface);
  EXPECT_EQ(p.session.transport_loop, (Range{0.0, 2.0}));
}

/// A scene of one track whose sampler plays one note, so that a compile
/// keeps its events in the memo it is given.
qor_model::types::ScenePtr note_scene(std::uint64_t n) {
  namespace mt = qor_model::types;
  // Packs the kind of part and the scene number into one value: the track (2) of scene 1 becomes
  // 0x201. Ids stay distinct between parts and scenes as long as n is below 256.
  const auto id = [&](std::uint64_t kind) { return qor_model::uuid::Uuid(0, kind << 8 | n); };
  auto t = std::make_shared<mt::Track>();
  t->id = id(2);
  t->clip = std::make_shared<const mt::Clip>(
      mt::Clip{id(3), std::make_shared<const std::vector<mt::Note>>(std::vector<mt::Note>{{0, 24000, 60, 100}})});
  t->chain = {std::make_shared<const mt::Slot>(mt::Slot{id(4), true, mt::Sampler{}})};
  auto s = std::make_shared<mt::Scene>();
  s->id = id(1);
  s->tracks.push_back(t);
  return s;
}

// Hits and misses add up over the life of one memo, so every expected number below includes the
// compiles before it.
TEST(Recompile, TheCompileMemoServesWhileDeckBKeepsItsSceneAndGoesWithIt) {
  Bench b;
  b.engine.playback.owner = dummy_owner();
  ASSERT_TRUE(b.engine.playback.owner);
  const auto a1 = note_scene(1), a2 = note_scene(2), b1 = note_scene(3), b2 = note_scene(4);
  // The project and its decks are shared, so each is copied before its scenes are replaced.
  auto project = std::make_shared<qor_model::types::Project>(*ctl::new_project("Song"));
  for (std::size_t deck : {0u, 1u}) {
    auto copy = std::make_shared<qor_model::types::Deck>(*project->decks[deck]);
    copy->scenes = deck == 0 ? std::vector{a1, a2} : std::vector{b1, b2};
    project->decks[deck] = copy;
  }
  b.engine.proj = ctl::fresh(project);
  auto& p = *b.engine.proj;
  auto& session = p.session;
  session.decks[0].active_scene = a1->id;
  session.decks[1].active_scene = b1->id;
  ctl::recompile(b.engine, b.engine.surface);
  ASSERT_TRUE(p.compile_memo);
  // The memo remembers which scene of deck B it was made for; a later recompile compares this id
  // to decide whether to keep it.
  EXPECT_EQ(p.compile_memo->deck_b, b1->id);
  const auto first = p.compile_memo->notes;
  // The compile took both decks' notes from the memo it was handed.
  EXPECT_EQ(first->misses(), 2u);
  EXPECT_EQ(first->hits(), 0u);
  ctl::recompile(b.engine, b.engine.surface);
  EXPECT_EQ(p.compile_memo->notes, first);
  // Nothing changed, so both scenes are served from the memo: two hits, and the misses stay at 2.
  EXPECT_EQ(first->hits(), 2u);

  // Another scene on deck A keeps the memo.
  session.decks[0].active_scene = a2->id;
  ctl::recompile(b.engine, b.engine.surface);
  ASSERT_TRUE(p.compile_memo);
  EXPECT_EQ(p.compile_memo->notes, first);
  // Scene a2 is new and misses (2 + 1), while b1 is found again (2 + 1 hits).
  EXPECT_EQ(first->misses(), 3u);
  EXPECT_EQ(first->hits(), 3u);

  // Another scene on deck B drops it: the next compile starts a new one.
  session.decks[1].active_scene = b2->id;
  ctl::recompile(b.engine, b.engine.surface);
  ASSERT_TRUE(p.compile_memo);
  EXPECT_NE(p.compile_memo->notes, first);
  EXPECT_EQ(p.compile_memo->deck_b, b2->id);
  // The new memo starts from nothing: even a2, which the dropped one already held, is compiled
  // again, which makes two misses.
  EXPECT_EQ(p.compile_memo->notes->misses(), 2u);
  EXPECT_EQ(p.compile_memo->notes->hits(), 0u);

  // Deck B without a scene: the memo goes and none is made.
  session.decks[1].active_scene.reset();
  // The memo depends on deck B having a scene. Deck A still has one here, and that is not enough
  // to keep it.
  ctl::recompile(b.engine, b.engine.surface);
  EXPECT_FALSE(p.compile_memo);
}

// Writes each command it receives into the test's log instead of playing, so that a test can check
// which calls were made and in what order. The const queries leave no trace in the log.
class FakePlay final : public ctl::Playback {
 public:
  std::vector<std::string>& log;
  bool running = false;
  bool recompile = false;
  explicit FakePlay(std::vector<std::string>& l) : log(l) {}
  void deck_play(int d) override { log.push_back("play " + std::to_string(d)); }
  void deck_stop(int d) override { log.push_back("stop " + std::to_string(d)); }
  void deck_stop_and_reset(int d) override { log.push_back("reset " + std::to_string(d)); }
  // std::to_string writes six decimals, so position 0 is logged as "at 0.000000".
  void set_position(double s) override { log.push_back("at " + std::to_string(s)); }
  bool clock_running(int) const override { return running; }
  // Remembers the state for clock_running, which then gives the same answer whichever clock it is
  // asked about.
  void clock_run(int c, bool run) override {
    running = run;
    log.push_back((run ? "run " : "halt ") + std::to_string(c));
  }
  void drop_start(int c) override { log.push_back("drop " + std::to_string(c)); }
  void ensure_device() override { log.push_back("device"); }
  // A fixed position, recognisable as the 1.5 in the transport events.
  double heard_seconds() const override { return 1.5; }
  // Reading the request also clears it, so one request leads to one recompile.
  bool take_recompile() override { return std::exchange(recompile, false); }
};

TEST(DeckVerbs, WithoutPlaybackAndWithIt) {
  Bench b;
  auto c = b.client(1);
  b.call(c, 1, "deck.play", R"({"deckId":"loop-a"})");
  b.call(c, 2, "transport.play");
  // Without playback the verbs answer success false; this is a normal result, not an error, and no
  // event goes out.
  EXPECT_EQ(Bench::lines(*c), (std::vector<std::string>{answer_of(1, R"({"success":false})"), answer_of(2, R"({"success":false})")}));

  std::vector<std::string> log;
  b.engine.playback.play = std::make_unique<FakePlay>(log);
  b.engine.proj = ctl::fresh(ctl::new_project("Song"));
  // A row lists the playback calls and the lines the client gets, both in exact order.
  struct Case {
    const char* method;
    const char* params;
    std::vector<std::string> did;
    std::vector<std::string> lines;  // events, then the answer
  };
  const std::string ok = R"({"success":true})";
  // "loop-a" is deck 0 and "loop-b" deck 1, and the performance deck's verbs also act on deck 1.
  // Playing deck 1 first stops deck 0. A refused deck id leaves the log empty, so it is checked
  // before playback is touched. A missing position counts as 0. Stopping the transport drops a
  // pending start before it halts the clock.
  const Case cases[] = {
      {"deck.play", R"({"deckId":"loop-b"})", {"stop 0", "play 1"},
       {R"({"jsonrpc":"2.0","method":"event.deckStateChanged","params":{"deck":"loop-b","property":"playing","value":true}})", answer_of(1, ok)}},
      {"deck.stop", R"({"deckId":"loop-a"})", {"stop 0"},
       {R"({"jsonrpc":"2.0","method":"event.deckStateChanged","params":{"deck":"loop-a","property":"playing","value":false}})", answer_of(1, ok)}},
      {"deck.play", R"({"deckId":"loop-c"})", {},
       {R"({"error":{"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"Deck not found: loop-c"},"id":1,"jsonrpc":"2.0"})"}},
      {"deck.stop", R"({"deckId":""})", {},
       {R"({"error":{"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"deckId is required"},"id":1,"jsonrpc":"2.0"})"}},
      {"deck.stopAll", "{}", {"stop 0", "stop 1"}, {R"({"jsonrpc":"2.0","method":"event.allDecksStopped","params":{}})", answer_of(1, ok)}},
      {"performanceDeck.play", "{}", {"stop 0", "play 1"},
       {R"({"jsonrpc":"2.0","method":"event.performanceDeckStateChanged","params":{"property":"playing","value":true}})", answer_of(1, ok)}},
      {"performanceDeck.stopAndReset", "{}", {"reset 1"},
       {R"({"jsonrpc":"2.0","method":"event.performanceDeckStateChanged","params":{"property":"playing","value":false}})", answer_of(1, ok)}},
      {"transport.setPosition", "{}", {"at 0.000000"},
       {R"({"jsonrpc":"2.0","method":"event.transportStateChanged","params":{"property":"position","value":0.0}})", answer_of(1, ok)}},
      {"transport.play", "{}", {"run 0", "device"},
       {R"({"jsonrpc":"2.0","method":"event.transportStateChanged","params":{"position":1.5,"property":"playing","value":true}})",
        answer_of(1, R"({"stopped":{"arrangement":false,"loopA":false,"loopB":false,"preview":false,"transport":false},"success":true})")}},
      {"transport.stop", "{}", {"drop 0", "halt 0"},
       {R"({"jsonrpc":"2.0","method":"event.transportStateChanged","params":{"position":1.5,"property":"playing","value":false}})", answer_of(1, ok)}},
  };
  for (const auto& k : cases) {
    // The same fake serves all rows, so its running state carries over: transport.stop meets the
    // clock that the row before it started. The log is emptied each time, so a row sees its own
    // calls alone.
    log.clear();
    b.call(c, 1, k.method, k.params);
    EXPECT_EQ(log, k.did) << k.method << " " << k.params;
    EXPECT_EQ(Bench::lines(*c), k.lines) << k.method << " " << k.params;
  }
}

TEST(Stop, DrainsTheWriterOnceAndAnswersWhatWaits) {
  Bench b;
  auto c = b.client(1);
  b.open_package();
  b.edit(2);
  // Busy makes the snapshot request wait, which gives the stop something to answer.
  set_busy(b.engine, ctl::Busy::Kind::Opening);
  b.call(c, 1, "project.snapshot");
  ctl::stop(b.engine);
  // The second stop must change nothing: one commit and one answer in total show that it neither
  // sent nor told anything again.
  ctl::stop(b.engine);
  // The unsaved edits went to the writer as its last commit.
  auto sent = b.sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<w::msg::Commit>(sent[0]));
  EXPECT_EQ(std::get<w::msg::Commit>(sent[0]).seq, 2u);
  // A held request gets an internal error at the stop, so its client is not left waiting for an
  // answer.
  EXPECT_EQ(Bench::lines(*c),
            std::vector<std::string>{R"({"error":{"code":-32603,"message":"Internal error"},"id":1,"jsonrpc":"2.0"})"});
}

}  // namespace service_test
