// The parameter waiters of hosted plugins against a stand-in engine: the
// answers without a host, the listing in pages and its ids, sets sent to
// every loaded copy of a slot, the host's results, chains going down and
// the 4 s wait, on a clock the test moves.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "param_env.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"

namespace ext_params_test {

namespace xp = qor_engine_core::ext_params;
namespace sv = qor_bridge::supervisor;
using qor_bridge::codec::ParamEntry;
using qor_json::Value;

const xp::Uuid kParamSlot = *xp::Uuid::parse("11111111-1111-4111-8111-111111111111");
const xp::Uuid kParamTrack = *xp::Uuid::parse("22222222-2222-4222-8222-222222222222");
using param_env::ParamEnv;

ParamEntry param_entry(std::string name, std::uint32_t id, std::uint32_t order, float value = 0.5f,
                       bool automatable = true) {
  ParamEntry e;
  e.name = std::move(name);
  e.pluginId = id;
  e.order = order;
  e.value = value;
  e.automatable = automatable;
  return e;
}

/// The host's answer to the last page asked for: `rows` from `all`.
void param_page(xp::ExtParams& p, ParamEnv& env, const std::vector<ParamEntry>& all, bool ok = true) {
  const auto l = env.lists().back();
  sv::ev::ParamList ev;
  ev.key = l.key;
  ev.slot = l.slot;
  ev.first = l.first;
  ev.total = static_cast<std::uint32_t>(all.size());
  ev.ok = ok;
  for (std::size_t i = l.first; i < all.size() && i < l.first + l.count; ++i) ev.rows.push_back(all[i]);
  p.on_event(env, ev);
}

// Without a host, or on a slot hosted without its plugin, the host mix rows
// are read from the document and everything of the plugin's own is refused
// as not reachable, a listing too: it would read as a plugin without rows.
TEST(ExtParams, WithoutAHostOnlyTheHostMixIsServed) {
  constexpr const char* kNoHost =
      R"(error This plugin's own parameters cannot be reached on this engine now )"
      R"({"details":{"reason":"noPluginHost","retryable":false,"what":"pluginParameters"},"errorCode":"NOT_AVAILABLE"})";
  constexpr const char* kNotHosted =
      R"(error This plugin's own parameters cannot be reached on this engine now )"
      R"({"details":{"reason":"slotNotHosted","retryable":false,"what":"pluginParameters"},"errorCode":"NOT_AVAILABLE"})";
  const struct {
    xp::Kind kind;
    std::uint64_t index;
    bool bridge, marked;
    std::string want;
  } rows[] = {
      {xp::Kind::Get, 1, false, false, R"({"currentValue":0.75,"name":"Wet Level","rangeMax":1.0,"rangeMin":0.0})"},
      {xp::Kind::Get, 2, false, false, kNoHost},
      {xp::Kind::List, 0, false, false, kNoHost},
      {xp::Kind::Set, 2, false, false, kNoHost},
      {xp::Kind::Get, 0, true, true, R"({"currentValue":0.25,"name":"Dry Level","rangeMax":1.0,"rangeMin":0.0})"},
      {xp::Kind::Get, 2, true, true, kNotHosted},
      {xp::Kind::Get, 9, true, true, kNotHosted},
      {xp::Kind::List, 0, true, true, kNotHosted},
      {xp::Kind::Set, 2, true, true, kNotHosted},
  };
  for (const auto& row : rows) {
    ParamEnv env;
    env.bridge = row.bridge;
    env.marked = row.marked;
    xp::ExtParams p;
    p.start(env, row.kind, 0.5f, row.index, kParamSlot, kParamTrack, 7);
    EXPECT_EQ(env.text(7), row.want);
    EXPECT_FALSE(p.waiting());
    EXPECT_TRUE(env.sent.empty());
  }
}

TEST(ExtParams, ASlotNoChainHostsWaitsFourSecondsThenIsNotLive) {
  ParamEnv env;
  env.is_dormant = true;
  xp::ExtParams p;
  p.start(env, xp::Kind::Get, 0, 2, kParamSlot, kParamTrack, 1);
  EXPECT_EQ(env.text(1), "<waiting>");
  EXPECT_EQ(env.materialized, 1);
  env.t += std::chrono::milliseconds(3999);
  p.tick(env);
  EXPECT_EQ(env.text(1), "<waiting>");
  // The dormant track was asked to be hosted once only.
  EXPECT_EQ(env.materialized, 1);
  env.t += std::chrono::milliseconds(1);
  p.tick(env);
  EXPECT_EQ(env.text(1), R"(error The plugin's parameters are not available yet (slotNotLive); retry )"
                         R"({"details":{"reason":"slotNotLive","retryable":true},"errorCode":"ENGINE_BUSY"})");
  EXPECT_FALSE(p.waiting());
}

TEST(ExtParams, ListingNeedsTheChildsHello) {
  ParamEnv env;
  env.hello = false;
  env.hosted = xp::Place{5, 1};
  xp::ExtParams p;
  p.start(env, xp::Kind::List, 0, 0, kParamSlot, kParamTrack, 1);
  EXPECT_TRUE(env.sent.empty());
  env.hello = true;
  p.tick(env);
  ASSERT_EQ(env.lists().size(), 1u);
}

TEST(ExtParams, ListedParametersAreFilteredOrderedAndNamed) {
  ParamEnv env;
  env.hosted = xp::Place{5, 1};
  xp::ExtParams p;
  p.start(env, xp::Kind::List, 0, 0, kParamSlot, kParamTrack, 1);
  ASSERT_EQ(env.lists().size(), 1u);
  EXPECT_EQ(env.lists()[0].key, 5u);
  EXPECT_EQ(env.lists()[0].slot, 1u);
  EXPECT_EQ(env.lists()[0].count, 256u);
  // A second tick while the page is out asks nothing more.
  p.tick(env);
  EXPECT_EQ(env.lists().size(), 1u);
  const std::vector<ParamEntry> all = {
      param_entry("", 40, 4, 0.125f),          param_entry("Gain", 10, 1, 0.5f),
      param_entry("Hidden", 20, 0, 0, false),  param_entry("Gain", 30, 2, 0.25f),
      param_entry("Bypass", 50, xp::kNoOrder),
  };
  param_page(p, env, all);
  p.tick(env);
  EXPECT_EQ(env.text(1),
            R"([{"automated":false,"currentValue":0.25,"index":0,"name":"Dry Level","rangeMax":1.0,"rangeMin":0.0},)"
            R"({"automated":false,"currentValue":0.75,"index":1,"name":"Wet Level","rangeMax":1.0,"rangeMin":0.0},)"
            R"({"automated":false,"currentValue":0.5,"index":2,"name":"Gain","rangeMax":1.0,"rangeMin":0.0},)"
            R"j({"automated":false,"currentValue":0.25,"index":3,"name":"Gain (2)","rangeMax":1.0,"rangeMin":0.0},)j"
            R"({"automated":false,"currentValue":0.125,"index":4,"name":"Unnamed 5","rangeMax":1.0,"rangeMin":0.0}])");
  ASSERT_NE(p.ids({5, 1}), nullptr);
  EXPECT_EQ(*p.ids({5, 1}), (std::vector<std::uint32_t>{10, 30, 40}));
}

TEST(ExtParams, EqualOrdersKeepTheChildsOrder) {
  const auto got = xp::listed({param_entry("c", 3, 5), param_entry("a", 1, 2), param_entry("d", 4, 5),
                               param_entry("b", 2, 2), param_entry("x", 9, 1, 0, false)});
  std::vector<std::uint32_t> ids;
  for (const auto& e : got) ids.push_back(e.pluginId);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

TEST(ExtParams, SixHundredParametersAreListedInThreePages) {
  ParamEnv env;
  env.hosted = xp::Place{5, 0};
  std::vector<ParamEntry> all;
  for (std::uint32_t i = 0; i < 600; ++i) all.push_back(param_entry("P" + std::to_string(i), 1000 + i, i));
  xp::ExtParams p;
  p.start(env, xp::Kind::Get, 0, 601, kParamSlot, kParamTrack, 1);
  for (int page = 0; page < 3; ++page) {
    param_page(p, env, all);
    p.tick(env);
  }
  std::vector<std::uint32_t> offsets;
  for (const auto& l : env.lists()) offsets.push_back(l.first);
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 256, 512}));
  EXPECT_EQ(env.text(1), R"({"currentValue":0.5,"name":"P599","rangeMax":1.0,"rangeMin":0.0})");
}

TEST(ExtParams, ASetGoesToEveryLoadedCopyAndTheHostsResultAnswersIt) {
  ParamEnv env;
  env.hosted = xp::Place{5, 1};
  env.copies = {xp::Place{9, 0}, xp::Place{5, 1}, xp::Place{2, 3}};
  const std::vector<ParamEntry> all = {param_entry("Gain", 10, 0), param_entry("Tone", 11, 1)};
  xp::ExtParams p;
  p.start(env, xp::Kind::Set, 0.75f, 3, kParamSlot, kParamTrack, 1);
  param_page(p, env, all);
  p.tick(env);
  const auto sets = env.sets();
  ASSERT_EQ(sets.size(), 3u);
  // Ordered by chain key, then position, the waiter's own place once.
  EXPECT_EQ(sets[0].key, 2u);
  EXPECT_EQ(sets[1].key, 5u);
  EXPECT_EQ(sets[2].key, 9u);
  for (const auto& s : sets) {
    EXPECT_EQ(s.id, 11u);
    EXPECT_EQ(s.value, 0.75f);
  }
  EXPECT_EQ(env.text(1), "<waiting>");
  // Another chain's result, or another parameter's, does not answer it.
  p.on_event(env, sv::ev::ParamSet{9, 0, 11, 0.75f, true});
  p.on_event(env, sv::ev::ParamSet{5, 1, 10, 0.75f, true});
  p.tick(env);
  EXPECT_EQ(env.text(1), "<waiting>");
  p.on_event(env, sv::ev::ParamSet{5, 1, 11, 0.75f, true});
  p.tick(env);
  EXPECT_EQ(env.text(1), R"({"success":true})");
  EXPECT_EQ(env.host_sets, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{5, 1}}));
  // The slot's row and the value the host set are kept for the renders.
  const std::vector<std::tuple<xp::Uuid, std::uint64_t, float>> kept{{kParamSlot, 3, 0.75f}};
  EXPECT_EQ(env.confirmed, kept);

  // The ids are kept: the next set goes out without listing again, and a
  // failed result answers the set failure.
  env.sent.clear();
  p.start(env, xp::Kind::Set, 0.1f, 2, kParamSlot, kParamTrack, 2);
  EXPECT_TRUE(env.lists().empty());
  ASSERT_EQ(env.sets().size(), 3u);
  EXPECT_EQ(env.sets()[0].id, 10u);
  p.on_event(env, sv::ev::ParamSet{5, 1, 10, 0.1f, false});
  p.tick(env);
  EXPECT_EQ(env.text(2), R"(error Failed to set parameter {"errorCode":"INTERNAL_ERROR"})");
  EXPECT_EQ(env.confirmed, kept);
  // An index past the listed ones is the set failure too.
  p.start(env, xp::Kind::Set, 0.1f, 4, kParamSlot, kParamTrack, 3);
  EXPECT_EQ(env.text(3), R"(error Failed to set parameter {"errorCode":"INTERNAL_ERROR"})");
}

// A read the engine takes after a set of its slot reads the set: it waits
// for the set to go out, and a reply to a listing sent before the set (the
// host answers in order) is not its own, though another waiter takes it.
TEST(ExtParams, AReadTakenAfterASetTakesOnlyAListingSentAfterTheSet) {
  ParamEnv env;
  env.hosted = xp::Place{5, 1};
  const std::vector<ParamEntry> old_value = {param_entry("Gain", 10, 0, 0.5f)};
  const std::vector<ParamEntry> new_value = {param_entry("Gain", 10, 0, 0.75f)};
  constexpr const char* kOld = R"({"currentValue":0.5,"name":"Gain","rangeMax":1.0,"rangeMin":0.0})";
  constexpr const char* kNew = R"({"currentValue":0.75,"name":"Gain","rangeMax":1.0,"rangeMin":0.0})";
  xp::ExtParams p;
  p.start(env, xp::Kind::Get, 0, 2, kParamSlot, kParamTrack, 1);
  // Nothing listed yet: the set lists too, and the get after it waits.
  p.start(env, xp::Kind::Set, 0.75f, 2, kParamSlot, kParamTrack, 2);
  p.start(env, xp::Kind::Get, 0, 2, kParamSlot, kParamTrack, 3);
  EXPECT_EQ(env.lists().size(), 2u);
  param_page(p, env, old_value);
  p.tick(env);
  EXPECT_EQ(env.text(1), kOld);
  ASSERT_EQ(env.sets().size(), 1u);
  // The get lists at the tick after the set went out.
  p.tick(env);
  EXPECT_EQ(env.lists().size(), 3u);
  // The set's own listing comes back: sent before the set, not the get's.
  param_page(p, env, old_value);
  p.tick(env);
  EXPECT_EQ(env.text(3), "<waiting>");
  p.on_event(env, sv::ev::ParamSet{5, 1, 10, 0.75f, true});
  p.tick(env);
  EXPECT_EQ(env.text(2), R"({"success":true})");
  param_page(p, env, new_value);
  p.tick(env);
  EXPECT_EQ(env.text(3), kNew);
}

// A set whose own chain is being let go (replaced, or gone once it is
// unloaded) is answered by what plays on: the own chain's success (the host
// carries it into the chains that replace it, whose copies the capture is
// then told were set), else the result of a copy
// that plays on; the set failed only when none of those holds it. A chain
// that plays on answers for itself, as before. A chain let go before the
// set went out gets nothing: the chain now hosting the slot takes it.
TEST(ExtParams, ASetOnAChainBeingLetGoIsAnsweredByWhatPlaysOn) {
  constexpr const char* kOk = R"({"success":true})";
  constexpr const char* kFailed = R"(error Failed to set parameter {"errorCode":"INTERNAL_ERROR"})";
  using Result = std::tuple<std::uint64_t, std::uint32_t, bool>;  // chain key, slot, took it
  using Places = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  const struct {
    const char* name;
    bool own_let_go;
    std::vector<Result> results;
    const char* want;
    Places marked;  // the copies told to the capture as set
  } cases[] = {
      {"let go, the copy that plays on took it", true, {{9, 0, true}, {5, 1, false}}, kOk, {{9, 0}}},
      {"let go and failed first, then the copy took it", true, {{5, 1, false}, {9, 0, true}}, kOk, {{9, 0}}},
      {"let go, the copy failed too", true, {{5, 1, false}, {9, 0, false}}, kFailed, {}},
      {"let go, took it itself", true, {{5, 1, true}}, kOk, {{5, 1}, {9, 0}}},
      {"plays on and failed, a copy took it", false, {{9, 0, true}, {5, 1, false}}, kFailed, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ParamEnv env;
    env.hosted = xp::Place{5, 1};
    env.copies = {xp::Place{5, 1}, xp::Place{9, 0}};
    xp::ExtParams p;
    p.start(env, xp::Kind::Set, 0.75f, 2, kParamSlot, kParamTrack, 1);
    param_page(p, env, {param_entry("Gain", 10, 0)});
    p.tick(env);
    ASSERT_EQ(env.sets().size(), 2u);
    if (k.own_let_go) env.retiring.insert(xp::Place{5, 1});
    for (std::size_t i = 0; i < k.results.size(); ++i) {
      const auto [key, slot, ok] = k.results[i];
      p.on_event(env, sv::ev::ParamSet{key, slot, 10, 0.75f, ok});
      p.tick(env);
      if (i + 1 < k.results.size()) {
        EXPECT_EQ(env.text(1), "<waiting>") << "after result " << i;
      }
    }
    EXPECT_EQ(env.text(1), k.want);
    EXPECT_EQ(env.host_sets, k.marked);
  }

  // Listed on a chain that was let go before the listing ended.
  ParamEnv env;
  env.hosted = xp::Place{5, 1};
  xp::ExtParams p;
  p.start(env, xp::Kind::Set, 0.75f, 2, kParamSlot, kParamTrack, 1);
  env.hosted = xp::Place{9, 0};
  env.copies = {xp::Place{9, 0}};
  param_page(p, env, {param_entry("Gain", 10, 0)});
  p.tick(env);
  ASSERT_EQ(env.sets().size(), 1u);
  EXPECT_EQ(env.sets()[0].key, 9u);
  p.on_event(env, sv::ev::ParamSet{9, 0, 10, 0.75f, true});
  p.tick(env);
  EXPECT_EQ(env.text(1), kOk);
}

TEST(ExtParams, ARefusedSetOnTheOwnChainIsHostBusy) {
  ParamEnv env;
  env.hosted = xp::Place{5, 1};
  env.copies = {xp::Place{9, 0}};
  xp::ExtParams p;
  p.start(env, xp::Kind::List, 0, 0, kParamSlot, kParamTrack, 1);
  param_page(p, env, {param_entry("Gain", 10, 0)});
  p.tick(env);
  // A refused copy elsewhere does not matter; the own chain's refusal does.
  env.refuse = [](const sv::Command& c) { return std::get<sv::cmd::SetParam>(c).key == 9; };
  p.start(env, xp::Kind::Set, 1, 2, kParamSlot, kParamTrack, 2);
  EXPECT_EQ(env.text(2), "<waiting>");
  env.refuse = [](const sv::Command& c) { return std::get<sv::cmd::SetParam>(c).key == 5; };
  p.start(env, xp::Kind::Set, 1, 2, kParamSlot, kParamTrack, 3);
  EXPECT_EQ(env.text(3), R"(error The plugin's parameters are not available yet (hostBusy); retry )"
                         R"({"details":{"reason":"hostBusy","retryable":true},"errorCode":"ENGINE_BUSY"})");
  // With the host down at the send, the slot is not live.
  env.refuse = nullptr;
  env.up = false;
  p.start(env, xp::Kind::Set, 1, 2, kParamSlot, kParamTrack, 4);
  EXPECT_EQ(env.text(4), "<waiting>");
}

TEST(ExtParams, AChainDownSendsTheWaiterBackAndDropsItsIds) {
  ParamEnv env;
  env.hosted = xp::Place{5, 1};
  const std::vector<ParamEntry> all = {param_entry("Gain", 10, 0)};
  xp::ExtParams p;
  p.start(env, xp::Kind::List, 0, 0, kParamSlot, kParamTrack, 1);
  p.on_event(env, sv::ev::ChainDown{5, sv::DeathReason::of(sv::DeathReason::Crash)});
  // Hosted again under another key: listed again there.
  env.hosted = xp::Place{6, 1};
  p.tick(env);
  ASSERT_EQ(env.lists().size(), 2u);
  EXPECT_EQ(env.lists()[1].key, 6u);
  param_page(p, env, all);
  p.tick(env);
  EXPECT_NE(env.text(1), "<waiting>");
  ASSERT_NE(p.ids({6, 1}), nullptr);
  p.on_event(env, sv::ev::ChainDown{6, sv::DeathReason::of(sv::DeathReason::Crash)});
  EXPECT_EQ(p.ids({6, 1}), nullptr);
}

// A set whose answer the death took: sent again to the next host unless
// the death is blamed on the slot it went to, whose set may be what ended it.
TEST(ExtParams, ASetLostWithTheHostIsSentAgainUnlessItsSlotIsBlamed) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> blamed;
    bool sent_again;
  } cases[] = {{"unblamed", std::nullopt, true}, {"another slot", 0, true}, {"its slot", 1, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ParamEnv env;
    env.hosted = xp::Place{5, 1};
    xp::ExtParams p;
    p.start(env, xp::Kind::Set, 1, 2, kParamSlot, kParamTrack, 1);
    param_page(p, env, {param_entry("Arm", 10, 0)});
    p.tick(env);
    ASSERT_EQ(env.sets().size(), 1u);
    p.on_event(env, sv::ev::ChainDown{5, sv::DeathReason::of(sv::DeathReason::Crash), k.blamed});
    p.tick(env);
    param_page(p, env, {param_entry("Arm", 10, 0)});
    p.tick(env);
    EXPECT_EQ(env.sets().size(), k.sent_again ? 2u : 1u);
    EXPECT_EQ(env.text(1), k.sent_again ? "<waiting>" : R"(error Failed to set parameter {"errorCode":"INTERNAL_ERROR"})");
  }
}

// A set that went to the host may still land, so the clock never refuses
// it: its outcome answers it, however late, or its chain going down does.
// Back in the queue past its time, it is refused without being sent again,
// so a refused set is never applied.
TEST(ExtParams, ASentSetIsAnsweredByItsOutcomeOrItsChainNotByTheClock) {
  constexpr const char* kNotLive = R"(error The plugin's parameters are not available yet (slotNotLive); retry )"
                                   R"({"details":{"reason":"slotNotLive","retryable":true},"errorCode":"ENGINE_BUSY"})";
  const struct {
    const char* name;
    bool chain_down;
    const char* want;
  } cases[] = {{"late outcome", false, R"({"success":true})"}, {"chain down", true, kNotLive}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ParamEnv env;
    env.hosted = xp::Place{5, 1};
    xp::ExtParams p;
    p.start(env, xp::Kind::Set, 0.75f, 2, kParamSlot, kParamTrack, 1);
    param_page(p, env, {param_entry("Gain", 10, 0)});
    p.tick(env);
    ASSERT_EQ(env.sets().size(), 1u);
    env.t += std::chrono::seconds(30);
    p.tick(env);
    EXPECT_EQ(env.text(1), "<waiting>");
    if (k.chain_down) {
      p.on_event(env, sv::ev::ChainDown{5, sv::DeathReason::of(sv::DeathReason::Crash)});
      // Hosted again at once, its ids listed again by another request.
      p.start(env, xp::Kind::List, 0, 0, kParamSlot, kParamTrack, 2);
      param_page(p, env, {param_entry("Gain", 10, 0)});
    } else {
      p.on_event(env, sv::ev::ParamSet{5, 1, 10, 0.75f, true});
    }
    p.tick(env);
    EXPECT_EQ(env.text(1), k.want);
    EXPECT_EQ(env.sets().size(), 1u) << "sent again past its time";
  }
}

TEST(ExtParams, AFailedPageEndsTheWaitAsNotLive) {
  ParamEnv env;
  env.hosted = xp::Place{5, 1};
  xp::ExtParams p;
  p.start(env, xp::Kind::List, 0, 0, kParamSlot, kParamTrack, 1);
  param_page(p, env, {param_entry("Gain", 10, 0)}, false);
  p.tick(env);
  EXPECT_EQ(env.text(1), R"(error The plugin's parameters are not available yet (slotNotLive); retry )"
                         R"({"details":{"reason":"slotNotLive","retryable":true},"errorCode":"ENGINE_BUSY"})");
  // A plugin with no parameters at all lists the host rows alone.
  p.start(env, xp::Kind::List, 0, 0, kParamSlot, kParamTrack, 2);
  param_page(p, env, {});
  p.tick(env);
  EXPECT_EQ(qor_json::parse(env.text(2))->as_array().size(), 2u);
}

TEST(ExtParams, The65thWaiterIsRefused) {
  ParamEnv env;
  xp::ExtParams p;
  for (std::uint64_t i = 0; i < xp::kMaxWaiters; ++i) p.start(env, xp::Kind::Get, 0, 2, kParamSlot, kParamTrack, i);
  EXPECT_EQ(p.waiters().size(), 64u);
  p.start(env, xp::Kind::Get, 0, 2, kParamSlot, kParamTrack, 64);
  EXPECT_EQ(env.text(64), R"(error The plugin's parameters are not available yet (tooManyWaiting); retry )"
                          R"({"details":{"reason":"tooManyWaiting","retryable":true},"errorCode":"ENGINE_BUSY"})");
  EXPECT_EQ(p.waiters().size(), 64u);
}

}  // namespace ext_params_test
