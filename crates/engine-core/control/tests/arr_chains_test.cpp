// The arrangement's own copies of its buses' chains on a control record with
// a plugin host but no supervisor: the walk over the cued plan's buses, the
// memory admission with its refusals, retries and kept stretches, and what
// arrangement playback reads of them.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qor_engine_core/playback/play.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/plugins/live_chains_arrangement.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "service_fixture.hpp"

namespace arr_chains_test {

namespace lc = qor_engine_core::live_chains;
namespace mt = qor_model::types;
namespace sv = qor_bridge::supervisor;
namespace arr = qor_compile::arrangement;
using qor_json::Value;
using qor_model::uuid::Uuid;
using namespace std::chrono_literals;

Uuid arr_id(std::uint64_t n) { return Uuid(0x0000000000005000ull, 0x8000000000000000ull | n); }

mt::SlotPtr arr_external(std::uint64_t n) {
  mt::External x;
  x.identifier = "514f524741494e000000000000000001";
  return std::make_shared<mt::Slot>(mt::Slot{arr_id(n), true, x});
}

mt::SlotPtr arr_builtin(std::uint64_t n) { return std::make_shared<mt::Slot>(mt::Slot{arr_id(n), true, mt::Ducker{}}); }

/// A control record with a host bridge (no supervisor), a song of one scene
/// holding one bus, and an arrangement cued over that bus.
struct ArrBench : svc_test::Bench {
  Uuid scene = arr_id(900), bus = arr_id(901);

  ArrBench() {
    open_package();
    engine.plugins.live_host.bridge.emplace();
    engine.plugins.live_host.bridge->events = std::make_shared<sv::EventChannel>(16);
    engine.plugins.live_host.incarnation = 1;
    engine.plugins.admission_override =
        [this](std::uint32_t pid, std::uint32_t hosted,
               std::uint32_t count) -> std::expected<qor_bridge::render::Admission, std::string> {
      asks.push_back({pid, hosted, count});
      if (refuse) return std::unexpected(std::string("only 1 MiB free"));
      return qor_bridge::render::Admission{};
    };
  }

  /// The bus's chain becomes `chain`; the cue names the bus (and, when
  /// `stray`, a bus the scene does not hold) and the tables are reconciled.
  void cue(mt::Chain chain, bool stray = false) {
    auto b = std::make_shared<mt::Bus>();
    b->id = bus;
    b->chain = std::move(chain);
    auto s = std::make_shared<mt::Scene>();
    s->id = scene;
    s->buses.push_back(b);
    auto p = std::make_shared<mt::Project>();
    auto a = std::make_shared<mt::Deck>();
    a->scenes = {s};
    p->decks[0] = a;
    auto d = std::make_shared<mt::Deck>();
    d->id = mt::DeckId{mt::DeckId::LoopB};
    p->decks[1] = d;
    engine.proj->document.project = p;
    qor_engine_core::arr_play::Cued c;
    if (stray) c.arr_plan.buses.push_back(arr::ArrBus{std::nullopt, arr::BusKey{scene, arr_id(902)}, 0, 1, {}});
    arr::ArrBus ab{std::nullopt, arr::BusKey{scene, bus}, 0, 1, {}};
    for (const auto& sl : b->chain) {
      if (const auto* x = std::get_if<mt::External>(&sl->kind))
        ab.fx.push_back(arr::fx::Plugin{sl->id, x->identifier, x->identifier, "external", sl->enabled});
    }
    c.arr_plan.buses.push_back(std::move(ab));
    qor_compile::arrangement::plan::ArrangementBusPlan bp;
    bp.key = "bk";
    c.plan.buses.push_back(std::move(bp));
    engine.playback.arr_play.cued = std::move(c);
    bridges = lc::reconcile(engine, engine.plugins);
  }
  void uncue() {
    engine.playback.arr_play.cued.reset();
    bridges = lc::reconcile(engine, engine.plugins);
  }
  lc::LiveChains& table() { return engine.plugins.arrangement_chains; }
  std::vector<std::vector<Uuid>> hosted_runs() {
    std::vector<std::vector<Uuid>> out;
    for (const auto& en : table().entries) out.push_back(en.slots);
    return out;
  }
  arr::fx::Plugin effect(std::uint64_t n, std::string kind = "external") {
    return arr::fx::Plugin{arr_id(n), "p", "p", std::move(kind), true};
  }

  struct Ask {
    std::uint32_t pid, hosted, count;
    bool operator==(const Ask&) const = default;
  };
  std::vector<Ask> asks;
  bool refuse = false;
  std::optional<qor_compile::Bridges> bridges;
};

TEST(ArrChains, TheCuedBusesAreCutIntoRunsOfTheirOwnAndRetiredWithTheCue) {
  ArrBench b;
  b.cue({arr_external(1), arr_external(2), arr_builtin(3), arr_external(4)}, true);
  // The stray bus is skipped; the enabled built-in cuts the bus in two.
  EXPECT_EQ(b.hosted_runs(), (std::vector<std::vector<Uuid>>{{arr_id(1), arr_id(2)}, {arr_id(4)}}));
  ASSERT_EQ(b.table().entries.size(), 2u);
  EXPECT_EQ(b.table().entries[0].key, 0x2000000000000001ull);
  EXPECT_EQ(b.table().entries[0].owner, b.bus);
  EXPECT_FALSE(b.table().entries[0].parked);
  // The compile is handed the arrangement's bridge slots; the composition
  // hosts its own copy of the same bus.
  ASSERT_TRUE(b.table().bridges->contains(arr_id(1)));
  EXPECT_EQ(b.table().bridges->at(arr_id(1)).state, 2);
  EXPECT_EQ(b.table().bridges->at(arr_id(2)).state, 1);
  EXPECT_EQ(b.engine.plugins.composition_chains.entries.size(), 2u);
  // Both runs were new: one admission for two chains, none hosted before.
  ASSERT_EQ(b.asks.size(), 1u);
  EXPECT_EQ(b.asks[0], (ArrBench::Ask{0, 0, 2}));
  // The same cue again asks nothing; the host now holds four chains.
  b.cue({arr_external(1), arr_external(2), arr_builtin(3), arr_external(4)}, true);
  EXPECT_EQ(b.asks.size(), 1u);
  EXPECT_EQ(b.engine.plugins.live_host.host_chains, 4u);

  b.uncue();
  EXPECT_TRUE(b.table().entries.empty());
  EXPECT_EQ(b.table().retired.size(), 2u);
  EXPECT_TRUE(b.table().bridges->empty());
}

TEST(ArrChains, ARefusalListsItsSlotsAndIsAskedAgainOnlyAfterItsBackoff) {
  ArrBench b;
  b.refuse = true;
  b.cue({arr_external(1), arr_external(2)});
  EXPECT_TRUE(b.table().entries.empty());
  EXPECT_EQ(b.table().refusals, 1u);
  ASSERT_TRUE(b.table().refusal);
  EXPECT_EQ(b.table().refusal->message, "only 1 MiB free");
  EXPECT_EQ(b.table().refusal->backoff, 1s);
  EXPECT_EQ(b.table().refused_slots,
            (std::map<Uuid, std::string>{{arr_id(1), "only 1 MiB free"}, {arr_id(2), "only 1 MiB free"}}));
  EXPECT_FALSE(lc::arrangement::retry_due(b.engine.plugins, b.clock));
  // The pump recompiles, asking again, once the retry time has passed.
  EXPECT_FALSE(lc::after_events(b.engine, b.engine.plugins));
  b.clock = b.table().refusal->retry_at;
  EXPECT_TRUE(lc::after_events(b.engine, b.engine.plugins));
  b.clock -= 1s;

  // Before the retry time the refusal stands without asking; each later ask
  // of the same runs doubles the wait, up to 30 s, and counts no new refusal.
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 7; ++i) {
    const auto asked = b.asks.size();
    b.clock = b.table().refusal->retry_at - 1ms;
    b.cue({arr_external(1), arr_external(2)});
    EXPECT_EQ(b.asks.size(), asked);
    b.clock += 1ms;
    EXPECT_TRUE(lc::arrangement::retry_due(b.engine.plugins, b.clock));
    b.cue({arr_external(1), arr_external(2)});
    EXPECT_EQ(b.asks.size(), asked + 1);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.table().refusal->backoff));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  EXPECT_EQ(b.table().refusals, 1u);
  // Nothing cued: no retry is due, and the refusal goes with the runs.
  b.clock = b.table().refusal->retry_at;
  b.engine.playback.arr_play.cued.reset();
  EXPECT_FALSE(lc::arrangement::retry_due(b.engine.plugins, b.clock));

  // Another set of runs is a new refusal; an admission clears it.
  b.cue({arr_external(1)});
  EXPECT_EQ(b.table().refusals, 2u);
  EXPECT_EQ(b.table().refusal->backoff, 1s);
  b.refuse = false;
  b.clock = b.table().refusal->retry_at;
  b.cue({arr_external(1)});
  EXPECT_FALSE(b.table().refusal);
  EXPECT_TRUE(b.table().refused_slots.empty());
  EXPECT_EQ(b.hosted_runs(), (std::vector<std::vector<Uuid>>{{arr_id(1)}}));
}

TEST(ArrChains, ARefusedRunKeepsTheStretchTheChildHostsAlready) {
  ArrBench b;
  b.cue({arr_external(1), arr_external(2), arr_external(3)});
  ASSERT_EQ(b.table().entries.size(), 1u);
  const lc::Key first = b.table().entries[0].key;
  b.refuse = true;
  b.cue({arr_external(1), arr_external(2), arr_external(3), arr_external(4)});
  // The hosted three go on; only the new slot is refused.
  ASSERT_EQ(b.table().entries.size(), 1u);
  EXPECT_EQ(b.table().entries[0].key, first);
  EXPECT_TRUE(b.table().retired.empty());
  EXPECT_EQ(b.table().refused_slots, (std::map<Uuid, std::string>{{arr_id(4), "only 1 MiB free"}}));
  EXPECT_EQ(b.asks.back().count, 1u);

  namespace ap = qor_engine_core::arr_play;
  // No scan view here: the copy's plugin did not resolve, so it is not hosted.
  EXPECT_FALSE(ap::hosted(b.engine.players, b.effect(1)));
  for (auto& p : b.table().entries[0].plugins) p = qor_bridge::plugin::PluginRef{};
  // A refused copy is not hosted, and says why, even for a built-in.
  EXPECT_TRUE(ap::hosted(b.engine.players, b.effect(1)));
  EXPECT_FALSE(ap::hosted(b.engine.players, b.effect(4)));
  EXPECT_EQ(ap::unhosted_reason(b.engine.players, b.effect(4, "tracktion")),
            "not enough memory for the arrangement's own copy of this effect (only 1 MiB free); the live bus plays "
            "without it");
  EXPECT_EQ(ap::unhosted_reason(b.engine.players, b.effect(9, "tracktion")),
            "this built-in bus effect is not played in arrangements; the bus plays without it");
  EXPECT_FALSE(ap::hosted(b.engine.players, arr::fx::Plugin{}));
}

std::string error_text(const qor_wire::codes::RpcError& r) {
  const Value* code = r.data ? r.data->find("errorCode") : nullptr;
  return fmt::format("{} {}", code ? std::string(code->get_string().value_or("")) : "-", r.message);
}

TEST(ArrChains, ABusEffectIsNamedByItsBusKeyAndIndexAndMustBeHostedAndLoaded) {
  namespace ap = qor_engine_core::arr_play;
  ArrBench b;
  b.cue({arr_external(1), arr_builtin(2), arr_external(3)});
  for (auto& en : b.table().entries)
    for (auto& p : en.plugins) p = qor_bridge::plugin::PluginRef{};
  b.engine.plugins.arrangement_chains.refused_slots[arr_id(3)] = "only 1 MiB free";
  struct Row {
    const char* params;
    bool editor;
    const char* error;
  };
  const Row rows[] = {
      {R"({})", false, "INVALID_PARAMS busKey is required"},
      {R"({"busKey":"","fxIndex":0})", false, "INVALID_PARAMS busKey is required"},
      {R"({"busKey":"bk"})", false, "INVALID_PARAMS fxIndex is required (integer)"},
      {R"({"busKey":"bk","fxIndex":1.0})", false, "INVALID_PARAMS fxIndex is required (integer)"},
      {R"({"busKey":"nope","fxIndex":0})", false, "ARRANGEMENT_BUS_NOT_FOUND No arrangement bus 'nope'"},
      {R"({"busKey":"bk","fxIndex":-1})", false, "ARRANGEMENT_FX_NOT_FOUND No FX -1 on bus 'bk'"},
      {R"({"busKey":"bk","fxIndex":5000000000})", false, "ARRANGEMENT_FX_NOT_FOUND No FX 2147483647 on bus 'bk'"},
      {R"({"busKey":"bk","fxIndex":18446744073709551615})", false,
       "ARRANGEMENT_FX_NOT_FOUND No FX 2147483647 on bus 'bk'"},
      // The ducker is no user effect: index 1 is the second plugin, whose copy was refused.
      {R"({"busKey":"bk","fxIndex":1})", false, "ARRANGEMENT_FX_NOT_FOUND FX 1 on bus 'bk' is not loaded"},
      {R"({"busKey":"bk","fxIndex":0})", false, "ARRANGEMENT_FX_NOT_FOUND FX 0 on bus 'bk' is still loading"},
  };
  for (const auto& r : rows) {
    const auto got = ap::bus_fx_target(b.engine.players, qor_json::parse(r.params).value(), r.editor);
    ASSERT_FALSE(got) << r.params;
    EXPECT_EQ(error_text(got.error()), r.error) << r.params;
  }
  // Once the child reports the chain ready, the first effect is found.
  ASSERT_TRUE(lc::on_event(b.engine.plugins, sv::ev::ChainReady{{"Qor Gain"},
                                                                {sv::ReadySlot{{}, 0, 0, true, false, true}},
                                                                std::make_shared<qor_bridge::rt::ChainLink>(),
                                                                b.table().entries[0].key,
                                                                1}));
  const Value first = qor_json::parse(R"({"busKey":"bk","fxIndex":0})").value();
  const auto found = ap::bus_fx_target(b.engine.players, first, true);
  ASSERT_TRUE(found) << error_text(found.error());
  EXPECT_EQ(found->bus, b.bus);
  EXPECT_EQ(found->slot, arr_id(1));
  b.engine.render.arr_render.running.emplace();
  EXPECT_EQ(error_text(ap::bus_fx_target(b.engine.players, first, true).error()),
            "RENDER_IN_PROGRESS editors are refused while the arrangement renders");
  EXPECT_TRUE(ap::bus_fx_target(b.engine.players, first, false));
  EXPECT_EQ(error_text(ap::not_loaded(qor_json::parse(R"({"busKey":"bk","fxIndex":2.5})").value())),
            "ARRANGEMENT_FX_NOT_FOUND FX 0 on bus 'bk' is not loaded");
}

TEST(ArrChains, APlansHostedEffectsArePlacedOnTheArrangementsOwnChains) {
  namespace arr = qor_compile::arrangement;
  arr::ArrPlan plan;
  arr::ArrBus bus{std::nullopt, arr::BusKey{arr_id(900), arr_id(901)}, 0, 1, {}};
  for (std::uint64_t n : {1, 2, 3, 4}) bus.fx.push_back(arr::fx::Plugin{arr_id(n), "p", "p", "external", true});
  bus.fx.push_back(arr::fx::Plugin{arr_id(5), "reverb", "reverb", "tracktion", true});
  plan.buses.push_back(bus);
  auto link = std::make_shared<qor_graph::bridge::ChainLink>();
  std::map<Uuid, qor_compile::BridgeSlot> slots;
  slots[arr_id(1)] = qor_compile::BridgeSlot{0, 0, link};
  slots[arr_id(2)] = qor_compile::BridgeSlot{1, 0, nullptr};
  slots[arr_id(3)] = qor_compile::BridgeSlot{2, 512, nullptr};
  slots[arr_id(5)] = qor_compile::BridgeSlot{0, 0, link};
  const auto out = qor_engine_core::play::with_bus_chains(plan, slots);
  const auto& fx = out.buses.at(0).fx;
  const auto* live = std::get_if<arr::fx::Hosted>(&fx[0]);
  ASSERT_TRUE(live);
  ASSERT_TRUE(std::holds_alternative<arr::place::Live>(live->place));
  EXPECT_EQ(std::get<arr::place::Live>(live->place).link, link);
  ASSERT_TRUE(std::holds_alternative<arr::fx::Hosted>(fx[1]));
  EXPECT_TRUE(std::holds_alternative<arr::place::Covered>(std::get<arr::fx::Hosted>(fx[1]).place));
  ASSERT_TRUE(std::holds_alternative<arr::fx::Hosted>(fx[2]));
  const auto* silent = std::get_if<arr::place::Silent>(&std::get<arr::fx::Hosted>(fx[2]).place);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->code, 512u);
  // An effect no chain holds, and a built-in, stay as they were.
  EXPECT_TRUE(std::holds_alternative<arr::fx::Plugin>(fx[3]));
  EXPECT_TRUE(std::holds_alternative<arr::fx::Plugin>(fx[4]));
}

TEST(ArrChains, APlayWaitsForItsBusChainsEightSecondsAtMostAndAnotherMeanwhileIsBusy) {
  namespace ap = qor_engine_core::arr_play;
  ArrBench b;
  b.engine.proj->arrangements["a1"];
  b.cue({arr_external(1)});
  b.engine.playback.arr_play.cued->arrangement_id = "a1";
  const auto client = b.client(1);
  const auto play = [&](std::uint64_t id) {
    auto rq = b.request(client, id, "arrangement.play", R"({"arrangementId":"a1"})");
    ap::play_request(b.engine, b.engine.players, b.cx, rq.params, std::move(rq.reply));
  };
  // Without a device the play itself is refused: its answer shows when it ran.
  const std::string played =
      R"({"error":{"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"no audio device"},"id":1,"jsonrpc":"2.0"})";
  play(1);
  play(2);
  EXPECT_EQ(
      svc_test::Bench::lines(*client),
      (std::vector<std::string>{
          R"({"error":{"code":-32603,"data":{"details":{"retryable":true},"errorCode":"ENGINE_BUSY"},"message":"Engine busy: a play is waiting for its stems; retry"},"id":2,"jsonrpc":"2.0"})"}));
  b.clock += 7999ms;
  ap::stems_tick(b.engine, b.engine.players, b.cx);
  EXPECT_TRUE(svc_test::Bench::lines(*client).empty());
  b.clock += 1ms;
  ap::stems_tick(b.engine, b.engine.players, b.cx);
  EXPECT_EQ(svc_test::Bench::lines(*client), (std::vector<std::string>{played}));
  EXPECT_FALSE(b.engine.playback.arr_play.held);

  // A chain that comes up ends the wait at the next tick.
  play(1);
  ASSERT_TRUE(b.engine.playback.arr_play.held);
  ASSERT_TRUE(lc::on_event(b.engine.plugins, sv::ev::ChainReady{{"Qor Gain"},
                                                                {sv::ReadySlot{{}, 0, 0, true, false, true}},
                                                                std::make_shared<qor_bridge::rt::ChainLink>(),
                                                                b.table().entries[0].key,
                                                                1}));
  ap::stems_tick(b.engine, b.engine.players, b.cx);
  EXPECT_EQ(svc_test::Bench::lines(*client), (std::vector<std::string>{played}));

  // A held play goes with the cue.
  b.cue({arr_external(2)});
  b.engine.playback.arr_play.cued->arrangement_id = "a1";
  play(3);
  ASSERT_TRUE(b.engine.playback.arr_play.held);
  ap::document_replaced(b.engine.players, b.cx);
  EXPECT_EQ(
      svc_test::Bench::lines(*client),
      (std::vector<std::string>{
          R"({"error":{"code":-32603,"data":{"details":{"retryable":true},"errorCode":"PLAY_CANCELLED"},"message":"The arrangement's play was cancelled: the document was replaced; retry"},"id":3,"jsonrpc":"2.0"})"}));
}

// The control's deadline follows the held play: every 2 ms of its clock
// until the play ends, however it ends.
TEST(ArrChains, AHeldPlayIsLookedAtEveryTwoMillisecondsUntilItEnds) {
  namespace ap = qor_engine_core::arr_play;
  namespace ctl = qor_engine_core::control;
  ArrBench b;
  b.engine.proj->arrangements["a1"];
  b.cue({arr_external(1)});
  b.engine.playback.arr_play.cued->arrangement_id = "a1";
  const auto client = b.client(1);
  EXPECT_FALSE(ctl::deadline(b.engine));
  auto rq = b.request(client, 1, "arrangement.play", R"({"arrangementId":"a1"})");
  ap::play_request(b.engine, b.engine.players, b.cx, rq.params, std::move(rq.reply));
  ASSERT_TRUE(b.engine.playback.arr_play.held);
  EXPECT_EQ(ctl::deadline(b.engine), b.clock + 2ms);
  b.clock += 2ms;
  ctl::on_deadline(b.engine, b.cx);
  EXPECT_TRUE(svc_test::Bench::lines(*client).empty());
  EXPECT_EQ(ctl::deadline(b.engine), b.clock + 2ms);

  // The chain comes up: the next deadline's turn plays (without a device the
  // play is refused, which shows it ran) and no deadline is left.
  ASSERT_TRUE(lc::on_event(b.engine.plugins, sv::ev::ChainReady{{"Qor Gain"},
                                                                {sv::ReadySlot{{}, 0, 0, true, false, true}},
                                                                std::make_shared<qor_bridge::rt::ChainLink>(),
                                                                b.table().entries[0].key,
                                                                1}));
  b.clock += 2ms;
  ctl::on_deadline(b.engine, b.cx);
  EXPECT_EQ(
      svc_test::Bench::lines(*client),
      (std::vector<std::string>{
          R"({"error":{"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"no audio device"},"id":1,"jsonrpc":"2.0"})"}));
  EXPECT_FALSE(b.engine.playback.arr_play.held);
  EXPECT_FALSE(ctl::deadline(b.engine));
}

}  // namespace arr_chains_test
