// Play answers and requests held while the playback owner hands the live
// chains between the decks and the arrangement: what waits, what goes at
// once, the gate fields of a held answer, and the refusals once the handoff
// outlasts its hold.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <thread>

#include "one_scene_doc.hpp"
#include "qor_engine_core/playback/play.hpp"
#include "service_fixture.hpp"

namespace ctl_handoff_test {
namespace {

using namespace svc_test;
namespace play = qor_engine_core::play;
using namespace std::chrono_literals;

using play_docs::one_scene_doc;

// The two results fed to play_answer: an object to which gate fields can be added, and an error,
// which goes out unchanged even when those fields are asked for.
const ctl::Result kPlayed = Value(Object{{"success", Value(true)}});
const ctl::Result kRefused = std::unexpected(qor_wire::codes::RpcError::typed("NO_DECK", "no deck"));

/// A control record with a playback owner on a stopped dummy device and a
/// cued arrangement: a handoff opens when asked and completes on an owner tick.
class HandoffBench : public ::testing::Test {
 protected:
  // The device is stopped before the recompile and the cue, so both publish while no audio runs.
  // The notices raised by this preparation are then taken and dropped. At 512 frames and 48000 Hz
  // a block lasts about 10.7 ms, the scale on which a handoff moves once the device is up.
  void SetUp() override {
    play::AudioConfig c;
    c.device = play::DeviceChoice{play::DeviceChoice::Dummy{}};
    c.dummy_block_frames = 512;
    c.dummy_rate_hz = 48000;
    auto p = play::Play::start(std::move(c), {});
    ASSERT_TRUE(p) << p.error();
    bench.engine.playback.owner = std::move(*p);
    doc = one_scene_doc();
    owner().stop_device();
    ASSERT_EQ(owner().recompile(doc), play::Outcome::Published);
    ASSERT_EQ(owner().cue_arrangement(play::ArrCue{}, doc), play::Outcome::Published);
    (void)owner().take_notices();
  }
  play::Play& owner() { return *bench.engine.playback.owner; }
  ctl::Engine& e() { return bench.engine; }

  // Hands a ready-made result straight to answer_play, without a request being dispatched, so a
  // test chooses both the result and whether gate fields are wanted.
  void play_answer(std::uint64_t id, ctl::Result r, bool gate_fields) {
    ctl::answer_play(e(), e().playback, bench.cx, qor_wire::service::Reply(client, Value(id), 0, bench.clock),
                     std::move(r), gate_fields);
  }
  /// The answers the client got since the last look, by id: "result" or "error".
  std::vector<std::pair<std::uint64_t, Value>> answers() {
    std::vector<std::pair<std::uint64_t, Value>> out;
    for (const auto& line : Bench::lines(*client)) {
      auto v = qor_json::parse(line);
      // Lines that do not parse or carry no id answer no request and are passed over, so the
      // counts in the tests cover answers only.
      if (!v || !v->find("id")) continue;
      const Value* body = v->find("result") ? v->find("result") : v->find("error");
      out.emplace_back(v->find("id")->get_u64().value_or(0), body ? *body : Value());
    }
    return out;
  }
  std::vector<std::uint64_t> ids(const std::vector<std::pair<std::uint64_t, Value>>& got) {
    std::vector<std::uint64_t> out;
    for (const auto& [id, v] : got) out.push_back(id);
    return out;
  }
  /// At once on the stopped device; after three blocks once a completion
  /// that started a clock has brought the device up.
  void complete_handoff() {
    // The handoff must be open on entry; otherwise a test that never began one would pass through
    // here without noticing.
    ASSERT_TRUE(owner().handoff().open());
    // Ticks until the handoff closes, with at most 300 pauses of 10 ms, so a handoff that never
    // completes fails after about three seconds instead of hanging.
    for (int i = 0; i < 300 && owner().handoff().open(); ++i) {
      owner().handoff_tick();
      if (owner().handoff().open()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(owner().handoff().open());
  }

  // Declared ahead of the client, whose initializer calls into the bench; members are built in
  // declaration order, so swapping the two would use an unbuilt bench.
  Bench bench;
  std::shared_ptr<Client> client = bench.client(1);
  play::Doc doc;
};

// With no handoff open the gate counts as settled after a wait of 0.0 ms. The fields join a
// success only, and no hold is left behind.
TEST_F(HandoffBench, WithoutAHandoffAPlayIsAnsweredAtOnceAndOnlyAGatedOneGetsTheFields) {
  struct Case {
    const char* what;
    ctl::Result result;
    bool gate_fields;
    std::string want;
  };
  const Case cases[] = {
      {"a success with gate fields", kPlayed, true, R"({"gateSettled":true,"gateWaitMs":0.0,"success":true})"},
      {"a success without", kPlayed, false, R"({"success":true})"},
      {"a failure", kRefused, true, R"({"code":-32603,"data":{"errorCode":"NO_DECK"},"message":"no deck"})"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    play_answer(++id, c.result, c.gate_fields);
    // Reading the answers also uses them up, so exactly one line per case shows that the reply
    // went out at once and only once.
    auto got = answers();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(text(got[0].second), c.want) << c.what;
  }
  EXPECT_FALSE(e().playback.handoff_hold);
}

TEST_F(HandoffBench, DuringAHandoffAFailureGoesAtOnceAndSuccessesWaitForTheGateInOrder) {
  // This outcome is the precondition for what follows: had the play been published directly, no
  // handoff would be open and nothing would be held.
  ASSERT_EQ(owner().arrangement_play(), play::kHandoffBegun);
  play_answer(1, kRefused, true);
  EXPECT_EQ(ids(answers()), std::vector<std::uint64_t>{1}) << "a failure is never held";
  play_answer(2, kPlayed, true);
  play_answer(3, kPlayed, false);
  EXPECT_TRUE(answers().empty());
  ASSERT_TRUE(e().playback.handoff_hold);
  EXPECT_EQ(e().playback.held_plays.size(), 2u);
  // Settling early must be harmless: it releases nothing while the handoff is open and the gate
  // wait still runs.
  ctl::settle_handoff_hold(e(), bench.cx);
  EXPECT_TRUE(answers().empty()) << "the gate wait has not passed and the handoff is open";
  // A real pause, with bench.clock left alone, yet gateWaitMs must come out at 5 or more: the gate
  // wait follows real time and not the bench's clock.
  std::this_thread::sleep_for(5ms);
  complete_handoff();
  ctl::settle_handoff_hold(e(), bench.cx);
  auto got = answers();
  ASSERT_EQ(ids(got), (std::vector<std::uint64_t>{2, 3}));
  const Value& gated = got[0].second;
  EXPECT_EQ(gated.find("gateSettled")->get_bool(), true) << text(gated);
  // A missing field turns into -1 and fails the bound below, so the check also proves that the
  // field is there.
  const double wait = gated.find("gateWaitMs")->get_double().value_or(-1);
  EXPECT_GE(wait, 5.0) << text(gated);
  // The handoff lasts at least as long as the wait for its gate, so handoffMs may not be smaller
  // than gateWaitMs.
  EXPECT_GE(gated.find("handoffMs")->get_double().value_or(-1), wait) << text(gated);
  EXPECT_EQ(text(got[1].second), R"({"success":true})") << "no gate fields asked for";
  EXPECT_FALSE(e().playback.handoff_hold);
  EXPECT_TRUE(e().playback.held_plays.empty());
}

TEST_F(HandoffBench, HeldAnswersGoOnceTheGateWaitPassesThoughTheHandoffStaysOpen) {
  ASSERT_EQ(owner().arrangement_play(), play::kHandoffBegun);
  // The owner's own deadline is read instead of a fixed delay, so the test follows the gate wait
  // if its length changes.
  const auto due = owner().gate_wait_deadline();
  ASSERT_TRUE(due);
  play_answer(1, kPlayed, true);
  std::this_thread::sleep_until(*due + 5ms);
  // Past the wait, an answer still queues behind the one already held.
  play_answer(2, kPlayed, true);
  EXPECT_TRUE(answers().empty());
  ctl::settle_handoff_hold(e(), bench.cx);
  auto got = answers();
  ASSERT_EQ(ids(got), (std::vector<std::uint64_t>{1, 2}));
  // The wait ran out before the handoff completed, so both answers report an unsettled gate though
  // they are still successes.
  for (const auto& [id, v] : got) EXPECT_EQ(v.find("gateSettled")->get_bool(), false) << text(v);
  EXPECT_TRUE(owner().handoff().open());
  EXPECT_FALSE(e().playback.handoff_hold);
  // With nothing held and the wait passed, the next answer goes at once.
  play_answer(3, kPlayed, true);
  got = answers();
  ASSERT_EQ(got.size(), 1u);
  // Answered without being held, so the wait is 0.0 ms, but the gate is still unsettled because
  // the handoff remains open.
  EXPECT_EQ(text(got[0].second), R"({"gateSettled":false,"gateWaitMs":0.0,"success":true})");
}

// Here the request itself is parked and has not run, unlike the earlier tests, where a finished
// result was held back. Requests that arrive later park behind it to keep their order, except
// those the intake answers itself, such as ping.
TEST_F(HandoffBench, APlayRequestWaitsForTheHandoffAndHoldsEveryRequestBehindIt) {
  ASSERT_EQ(owner().arrangement_play(), play::kHandoffBegun);
  bench.call(client, 1, "transport.play");
  ASSERT_TRUE(e().playback.handoff_hold);
  bench.call(client, 2, "transport.isGraphReady");
  bench.call(client, 3, "ping");
  EXPECT_EQ(ids(answers()), std::vector<std::uint64_t>{3}) << "only the intake's own answers go";
  EXPECT_EQ(e().parked.size(), 2u);
  const auto d = ctl::deadline(e());
  ASSERT_TRUE(d);
  // An upper bound only, as other work may be due sooner; the next test clears that work and
  // checks the exact instant.
  EXPECT_LE(*d, bench.clock + 2ms) << "the hold is looked at every 2 ms";
  ctl::settle_handoff_hold(e(), bench.cx);
  EXPECT_TRUE(answers().empty());
  complete_handoff();
  // The release comes through the deadline handler here, not a direct settle call, and both parked
  // requests run in arrival order.
  ctl::on_deadline(e(), bench.cx);
  EXPECT_EQ(ids(answers()), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(e().playback.handoff_hold);
  EXPECT_TRUE(e().parked.empty());
}

TEST_F(HandoffBench, TheHoldsLookEvery2MsComesDueThoughItIsAskedForAgain) {
  ASSERT_EQ(owner().arrangement_play(), play::kHandoffBegun);
  bench.call(client, 1, "transport.play");
  ASSERT_TRUE(e().playback.handoff_hold);
  // Nothing else due: the replaced descriptions are freed.
  owner().graph().release_after_reply();
  const auto d = ctl::deadline(e());
  ASSERT_TRUE(d);
  // With the other work gone the hold alone sets the deadline, so it can be compared exactly.
  EXPECT_EQ(*d, bench.clock + 2ms);
  // The server asks again before it compares: the look keeps its instant,
  // then it is due.
  bench.clock += 1ms;
  EXPECT_EQ(ctl::deadline(e()), d);
  // If T is the clock at the first ask, the look is due at T+2 ms and the clock now stands at T+3
  // ms. Counting 2 ms anew from each ask would give T+5 ms, and the look would keep moving away.
  bench.clock += 2ms;
  EXPECT_LE(ctl::deadline(e()).value(), bench.clock);
}

// Direction matters: while the chains return to the decks, a deck play may run and only its answer
// is held, but an arrangement play must park until the handoff is over.
TEST_F(HandoffBench, AHandBackLetsPlayRequestsRunAndHoldsOnlyTheirAnswers) {
  ASSERT_EQ(owner().arrangement_play(), play::kHandoffBegun);
  complete_handoff();
  // The first handoff was completed so that the arrangement has the chains; this opens a second
  // one in the other direction.
  ASSERT_EQ(owner().hand_back_owing({0}, {}), play::kHandoffBegun);
  bench.call(client, 1, "deck.play", R"({"deckId":"loop-a"})");
  EXPECT_TRUE(e().parked.empty()) << "only an arrangement play waits for a hand-back";
  EXPECT_EQ(e().playback.held_plays.size(), 1u);
  bench.call(client, 2, "arrangement.play");
  EXPECT_EQ(e().parked.size(), 1u);
  EXPECT_TRUE(answers().empty());
  complete_handoff();
  // The periodic tick also settles the hold: it sends the held deck answer first and then runs the
  // parked arrangement play, so ids 1 and 2 stay in order.
  ctl::tick(e(), bench.cx);
  auto got = answers();
  ASSERT_EQ(ids(got), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(text(got[0].second), R"({"success":false})") << "no project is open";
  EXPECT_EQ(
      text(got[1].second),
      R"json({"code":-32603,"data":{"errorCode":"ARRANGEMENT_EMPTY"},"message":"No arrangement is cued: name one (arrangementId)"})json");
}

TEST_F(HandoffBench, AHandoffThatOutlastsTheHoldRefusesWhatWaitsForItAndReleasesTheRest) {
  ASSERT_EQ(owner().arrangement_play(), play::kHandoffBegun);
  bench.call(client, 1, "transport.play");
  bench.call(client, 2, "transport.isGraphReady");
  bench.call(client, 3, "audio.testTone");
  // One millisecond short of the limit nothing is released. The next millisecond makes it exactly
  // 2000 ms, and that already counts as outlasting the hold.
  bench.clock += 1999ms;
  ctl::settle_handoff_hold(e(), bench.cx);
  EXPECT_TRUE(answers().empty());
  bench.clock += 1ms;
  ctl::settle_handoff_hold(e(), bench.cx);
  auto got = answers();
  // Requests that need the handoff to end are refused first, 1 and then 3. Request 2 was parked
  // only because it came behind one of them, so it runs afterwards and gets its normal answer.
  ASSERT_EQ(ids(got), (std::vector<std::uint64_t>{1, 3, 2}));
  // Doubled braces are fmt's escape for literal ones; the single {} takes the method name. The
  // reason sits in an inner details object, beside the retryable flag.
  auto refusal = [](std::string_view m) {
    return fmt::format(R"({{"code":-32603,"data":{{"details":{{"details":{{"why":"handoff"}},"retryable":true}},"errorCode":"ENGINE_BUSY"}},)"
                       R"("message":"{} refused: a playback handoff is under way; retry"}})",
                       m);
  };
  EXPECT_EQ(text(got[0].second), refusal("transport.play"));
  EXPECT_EQ(text(got[1].second), refusal("audio.testTone"));
  EXPECT_EQ(text(got[2].second), R"({"graphReady":false})");
  EXPECT_FALSE(e().playback.handoff_hold);
  // Only the hold ended: the handoff itself goes on, which is why the refusals are marked
  // retryable.
  EXPECT_TRUE(owner().handoff().open());
}

}  // namespace
}  // namespace ctl_handoff_test
