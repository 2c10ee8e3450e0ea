// Chains against the scripted child: loads and their order, reloads after a
// restart, blame and quarantine, wedges, reactivation reloads and the small
// chain commands.

#include <cmath>
#include <limits>

#include "../../ffi/tests/own_process.hpp"
#include "supervisor_fixture.hpp"

namespace qor_bridge::supervisor::test {
namespace {

std::shared_ptr<const std::vector<std::byte>> container(std::string_view text) {
  std::vector<std::byte> raw(text.size());
  std::memcpy(raw.data(), text.data(), text.size());
  return std::make_shared<const std::vector<std::byte>>(*qorp::encode(qorp::Opaque{raw}));
}

ChainSpec chain(std::uint64_t key, std::size_t slots, std::vector<StateBlob> states = {}) {
  ChainSpec c;
  c.key = key;
  for (std::size_t i = 0; i < slots; ++i) c.slots.push_back(SlotSpec{plugin::PluginRef{plugin::FakeRef{}}, true});
  c.states = std::move(states);
  c.geometry = layout::Geometry{128, 2, 2, 16, 4, layout::kNoTap};
  return c;
}

/// Journal lines that start with `prefix`, in order.
std::vector<std::string> lines(const std::string& journal, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(journal);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

/// Index of the first seen event of type E that `ok` accepts.
template <class E>
std::optional<std::size_t> index_of(const Host& h, const std::function<bool(const E&)>& ok) {
  for (std::size_t i = 0; i < h.seen.size(); ++i)
    if (const auto* e = std::get_if<E>(&h.seen[i]); e && ok(*e)) return i;
  return std::nullopt;
}

TEST(Chains, LoadedInKeyOrderAtEveryHelloWithTheirStates) {
  Host h;
  h.start(h.config("late"));  // both chains wait for the first hello
  h.send(cmd::LoadChain{chain(9, 1)});
  h.send(cmd::LoadChain{chain(3, 40, {{container("a"), 5, 0}, {container("b"), 6, 35}})});
  ASSERT_NE(h.wait<ev::ChainReady>([](const auto& e) { return e.key == 9; }), nullptr);
  const auto* ready3 = h.wait<ev::ChainReady>([](const auto& e) { return e.key == 3; });
  ASSERT_NE(ready3, nullptr);
  ASSERT_EQ(ready3->slots.size(), 32u);  // a chain keeps at most 32 slots
  EXPECT_EQ(ready3->names[0], "fake-slot-0");
  EXPECT_TRUE(ready3->slots[0].has_editor);
  ASSERT_NE(ready3->link, nullptr);
  EXPECT_EQ(ready3->link->region->chain_key(), 3u);
  const auto* applied = h.wait<ev::StateApplied>();
  ASSERT_NE(applied, nullptr);
  EXPECT_TRUE(applied->ok);
  EXPECT_EQ(applied->generation, 5u);
  EXPECT_EQ(applied->child_generation, 105u);

  auto order = [&] {
    std::vector<std::string> out;
    for (const auto& l : lines(h.journal_text(), "")) {
      std::istringstream w(l);
      std::string kind, id, meta;
      w >> kind >> id >> meta;
      if (kind == "chain.load" || kind == "state.set" || kind == "chain.prepare")
        out.push_back(kind + " " + meta.substr(0, meta.find(',')));
    }
    return out;
  };
  const std::vector<std::string> once = {R"(chain.load {"chainKey":3)", R"(state.set {"chainKey":3)",
                                         R"(chain.prepare {"chainKey":3)", R"(chain.load {"chainKey":9)",
                                         R"(chain.prepare {"chainKey":9)"};
  EXPECT_EQ(order(), once);

  // A respawned child gets both again; HostRestarted follows the last ChainReady.
  const auto up = h.find<ev::ChildUp>();
  EXPECT_TRUE(own_process::signal_child_of(::getpid(), static_cast<pid_t>(up->pid), SIGKILL));
  ASSERT_NE(h.wait<ev::HostRestarted>(), nullptr);
  const auto down = index_of<ev::ChainDown>(h, [](const auto& e) { return e.key == 9; });
  const auto last_ready = index_of<ev::ChainReady>(h, [](const auto& e) { return e.key == 9 && e.incarnation == 2; });
  const auto restarted = index_of<ev::HostRestarted>(h, [](const auto&) { return true; });
  ASSERT_TRUE(down && last_ready && restarted);
  EXPECT_LT(*down, *last_ready);
  EXPECT_LT(*last_ready, *restarted);
  const auto& notice = std::get<ev::HostRestarted>(h.seen[*restarted]);
  EXPECT_EQ(notice.reason.word(), "crash");
  ASSERT_EQ(notice.slots.size(), 1u);  // only slot 0 of chain 3 held a state
  EXPECT_EQ(notice.slots[0].key, 3u);
  EXPECT_EQ(notice.slots[0].slot, 0u);
  auto twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(order(), twice);
  EXPECT_EQ(h.count<ev::HostRestarted>(), 1u);
}

TEST(Chains, TheSameSlotBlamedTwiceIsQuarantined) {
  Host h;
  h.start(h.config("ok"));
  h.send(cmd::LoadChain{chain(5, 2)});
  for (std::uint64_t inc = 1; inc <= 3; ++inc) {
    const auto* ready = h.wait<ev::ChainReady>([&](const auto& e) { return e.incarnation == inc; });
    ASSERT_NE(ready, nullptr) << inc;
    if (inc == 3) {
      EXPECT_TRUE(ready->slots[1].quarantined);
      EXPECT_FALSE(ready->slots[1].has_editor);
      EXPECT_FALSE(ready->slots[1].loaded);
      EXPECT_FALSE(ready->slots[0].quarantined);
    }
    ready->link->region->running_slot().store(2);  // slot 1 is processing
    EXPECT_TRUE(own_process::signal_child_of(::getpid(), static_cast<pid_t>(h.find<ev::ChildUp>([&](const auto& e) {
                                                                               return e.incarnation == inc;
                                                                             })->pid),
                                             SIGKILL));
    ASSERT_TRUE(eventually([&] { return h.ctr().deaths.load() == inc; }));
    EXPECT_EQ(h.ctr().strikes.load(), inc);
  }
  ASSERT_EQ(h.count<ev::Quarantined>(), 1u);
  const auto* q = h.find<ev::Quarantined>();
  EXPECT_EQ(q->plugin, "fake-slot-1");
  EXPECT_EQ(q->op, "process");
  EXPECT_EQ(q->key, 5u);
  EXPECT_EQ(q->slot, 1u);
  EXPECT_EQ(h.ctr().quarantined.load(), 1u);
  // The third load went without the quarantined plugin.
  const auto loads = lines(h.journal_text(), "chain.load");
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_NE(loads[2].find(R"("slots":[{"plugin":{"fake":{},"format":"fake"}},{}])"), std::string::npos) << loads[2];
}

// A set the child confirmed is set again over the stored state by every
// reload until a read or a new state takes it in, a slot's a death is blamed
// on included; once the slot is quarantined nothing is sent to it, and a
// set the child refused never is.
TEST(Chains, ConfirmedSetsGoOverTheStoredStateAtEachReloadUntilTheSlotIsQuarantined) {
  Host h;
  h.start(h.config("ok"));
  h.send(cmd::LoadChain{chain(5, 4, {{container("a"), 1, 0}})});
  ASSERT_NE(h.wait<ev::ChainReady>(), nullptr);
  // Slot 0 keeps its set (the fake refuses id 13), slot 1 is blamed, slot
  // 2 is read after its set and slot 3 is given a new state.
  const cmd::SetParam sets[] = {
      {5, 0, 1, 0.25f}, {5, 0, 13, 0.5f}, {5, 1, 2, 0.75f}, {5, 2, 3, 0.5f}, {5, 3, 4, 0.125f}};
  for (const auto& s : sets) h.send(s);
  ASSERT_TRUE(eventually([&] {
    h.drain();
    return h.count<ev::ParamSet>() == std::size(sets);
  }));
  h.send(cmd::GetState{5, 2});
  h.send(cmd::SetState{5, StateBlob{container("b"), 7, 3}});
  ASSERT_NE(h.wait<ev::StateRead>(), nullptr);
  ASSERT_NE(h.wait<ev::StateApplied>([](const auto& e) { return e.generation == 7; }), nullptr);

  // The loads, states, sets and prepares that followed the n-th hello.
  const auto after_hello = [&](std::size_t n) {
    std::vector<std::string> out;
    std::size_t hellos = 0;
    for (const auto& l : lines(h.journal_text(), "")) {
      std::istringstream w(l);
      std::string kind, id, meta;
      w >> kind >> id >> meta;
      hellos += kind == "hello";
      if (hellos != n) continue;
      if (kind == "chain.load" || kind == "chain.prepare") out.push_back(kind);
      else if (kind == "state.set") out.push_back(kind + " " + meta.substr(meta.find(R"("slot")"), 8));
      else if (kind == "param.set") out.push_back(kind + " " + meta);
    }
    return out;
  };
  const std::vector<std::string> reload = {"chain.load",
                                           R"(state.set "slot":0)",
                                           R"(state.set "slot":2)",
                                           R"(state.set "slot":3)",
                                           R"(param.set {"chainKey":5,"slot":0,"pluginId":1,"value":0.25})",
                                           R"(param.set {"chainKey":5,"slot":1,"pluginId":2,"value":0.75})",
                                           "chain.prepare"};
  std::vector<std::string> quarantined = reload;
  std::erase(quarantined, R"(param.set {"chainKey":5,"slot":1,"pluginId":2,"value":0.75})");
  const struct {
    const char* death;
    std::uint32_t running;  ///< the running-slot word at the kill: slot + 1, 0 for none
    std::optional<std::uint32_t> blamed;
    const std::vector<std::string>& then;
  } deaths[] = {
      {"blamed on none", 0, std::nullopt, reload},
      {"blamed on slot 1", 2, 1, reload},
      {"blamed on slot 1 again: quarantined", 2, 1, quarantined},
  };
  for (std::uint64_t inc = 1; inc <= std::size(deaths); ++inc) {
    const auto& d = deaths[inc - 1];
    SCOPED_TRACE(d.death);
    const auto* up = h.find<ev::ChildUp>([&](const auto& e) { return e.incarnation == inc; });
    const auto* live = h.find<ev::ChainReady>([&](const auto& e) { return e.incarnation == inc; });
    ASSERT_TRUE(up && live);
    live->link->region->running_slot().store(d.running);
    EXPECT_TRUE(own_process::signal_child_of(::getpid(), static_cast<pid_t>(up->pid), SIGKILL));
    ASSERT_NE(h.wait<ev::ChainReady>([&](const auto& e) { return e.incarnation == inc + 1; }), nullptr);
    std::vector<std::optional<std::uint32_t>> blamed;
    for (const auto& e : h.seen)
      if (const auto* down = std::get_if<ev::ChainDown>(&e)) blamed.push_back(down->blamed);
    ASSERT_EQ(blamed.size(), inc);
    EXPECT_EQ(blamed.back(), d.blamed);
    ASSERT_TRUE(eventually([&] { return after_hello(inc + 1).size() >= d.then.size(); }));
    EXPECT_EQ(after_hello(inc + 1), d.then);
  }
  EXPECT_EQ(h.count<ev::Quarantined>(), 1u);
}

// A chain that takes slots of a chain it replaces over gets the sets the
// child confirmed there that the state it is given lacks: for a state that
// is a read of the replaced slot, those confirmed after that read; for any
// other, all since the slot's own state. Sets confirmed on the replaced
// chain after the new one loaded follow it there, and on to a chain that
// replaced the new one in its turn.
TEST(Chains, AChainTakingSlotsOverGetsTheConfirmedSetsItsStatesLack) {
  Host h;
  h.start(h.config("ok"));
  h.send(cmd::LoadChain{chain(5, 2, {{container("a"), 1, 0}, {container("a"), 2, 1}})});
  ASSERT_NE(h.wait<ev::ChainReady>(), nullptr);
  const auto confirmed = [&](std::size_t n) {
    return eventually([&] {
      h.drain();
      return h.count<ev::ParamSet>() == n;
    });
  };
  h.send(cmd::SetParam{5, 0, 1, 0.25f});
  h.send(cmd::SetParam{5, 1, 2, 0.75f});
  ASSERT_TRUE(confirmed(2));
  h.send(cmd::GetState{5, 0});
  const auto* read = h.wait<ev::StateRead>();
  ASSERT_TRUE(read && read->bytes);
  const auto bytes = read->bytes;
  h.send(cmd::SetParam{5, 0, 3, 0.5f});
  ASSERT_TRUE(confirmed(3));

  auto next = chain(6, 2, {{bytes, 3, 0}, {container("a"), 4, 1}});
  next.carried = {{0, 5, 0}, {1, 5, 1}};
  h.send(cmd::LoadChain{next});
  ASSERT_NE(h.wait<ev::ChainReady>([](const auto& e) { return e.key == 6; }), nullptr);
  h.send(cmd::SetParam{5, 1, 4, 0.125f});
  ASSERT_TRUE(confirmed(4));
  auto last = chain(7, 1, {{container("a"), 5, 0}});
  last.carried = {{0, 6, 1}};
  h.send(cmd::LoadChain{last});
  ASSERT_NE(h.wait<ev::ChainReady>([](const auto& e) { return e.key == 7; }), nullptr);
  h.send(cmd::SetParam{5, 1, 2, 0.375f});
  ASSERT_TRUE(confirmed(5));
  ASSERT_TRUE(eventually([&] { return lines(h.journal_text(), "param.set").size() == 12; })) << h.journal_text();
  const auto to = [&](std::string_view key) {
    std::vector<std::string> out;
    for (const auto& l : lines(h.journal_text(), "param.set"))
      if (l.find(key) != std::string::npos) out.push_back(l.substr(l.find('{')));
    return out;
  };
  EXPECT_EQ(to(R"("chainKey":6)"), (std::vector<std::string>{R"({"chainKey":6,"slot":0,"pluginId":3,"value":0.5})",
                                                             R"({"chainKey":6,"slot":1,"pluginId":2,"value":0.75})",
                                                             R"({"chainKey":6,"slot":1,"pluginId":4,"value":0.125})",
                                                             R"({"chainKey":6,"slot":1,"pluginId":2,"value":0.375})"}))
      << h.journal_text();
  EXPECT_EQ(to(R"("chainKey":7)"), (std::vector<std::string>{R"({"chainKey":7,"slot":0,"pluginId":2,"value":0.75})",
                                                             R"({"chainKey":7,"slot":0,"pluginId":4,"value":0.125})",
                                                             R"({"chainKey":7,"slot":0,"pluginId":2,"value":0.375})"}))
      << h.journal_text();
}

// A set the child confirms only after its chain was replaced and the
// replacing chain went as well (the child holds the answers back until its
// requests pause for 300 ms; the commands go back to back) reaches the
// newest chain: a set of the first chain, which
// the second took over, and a set of the second, still waiting behind 64
// others to be written when the second went.
TEST(Chains, ASetConfirmedAfterTheChainsThatTookItsSlotOverWentReachesTheNewestChain) {
  const struct {
    const char* what;
    std::uint64_t set_on;
    bool crowded;
  } cases[] = {{"the first chain's set", 5, false}, {"the second chain's set, not yet written", 6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    h.start(h.config("hold"));
    h.send(cmd::LoadChain{chain(5, 1, {{container("a"), 1, 0}})});
    auto next = chain(6, 1, {{container("a"), 2, 0}});
    next.carried = {{0, 5, 0}};
    auto last = chain(7, 1, {{container("a"), 3, 0}});
    last.carried = {{0, 6, 0}};
    if (c.set_on == 6) h.send(cmd::LoadChain{next});
    ASSERT_NE(h.wait<ev::ChainReady>([&](const auto& e) { return e.key == c.set_on; }), nullptr);
    if (c.crowded)
      for (std::uint32_t i = 0; i < 64; ++i) h.send(cmd::SetParam{5, 0, 9, 0.5f});
    h.send(cmd::SetParam{c.set_on, 0, 2, 0.625f});
    if (c.set_on == 5) h.send(cmd::LoadChain{next});
    h.send(cmd::UnloadChain{5});
    h.send(cmd::LoadChain{last});
    h.send(cmd::UnloadChain{6});
    ASSERT_NE(h.wait<ev::ParamSet>([&](const auto& e) { return e.key == c.set_on && e.id == 2; }), nullptr);
    EXPECT_TRUE(eventually([&] {
      const auto sets = lines(h.journal_text(), "param.set");
      return std::any_of(sets.begin(), sets.end(), [](const std::string& l) {
        return l.ends_with(R"({"chainKey":7,"slot":0,"pluginId":2,"value":0.625})");
      });
    })) << h.journal_text();
  }
}

/// The child in `mode` with a wedge watch of tens of milliseconds, chain 4
/// (one slot) ready: its region, or none.
const region::Region* wedge_watched(Host& h, const std::string& mode) {
  auto cfg = h.config(mode);
  cfg.stall_after = 50ms;
  cfg.probe_wait = 50ms;
  h.start(std::move(cfg));
  h.send(cmd::LoadChain{chain(4, 1)});
  const auto* ready = h.wait<ev::ChainReady>();
  return ready == nullptr ? nullptr : ready->link->region.get();
}

TEST(Chains, AStalledChainIsProbedAndKilledAsWedged) {
  Host h;
  const auto* watched = wedge_watched(h, "ok");
  ASSERT_NE(watched, nullptr);
  const auto& region = *watched;
  region.running_slot().store(1);
  region.posted().store(1);  // a block the child never completes
  ASSERT_TRUE(eventually([&] { return region.probe_token().load() != 0; }));
  const auto token = region.probe_token().load();
  EXPECT_EQ(token & 1, 1u);
  region.probe_echo().store(token);
  ASSERT_TRUE(eventually([&] { return h.ctr().probes_answered.load() == 1; }));
  // The next probe goes unanswered.
  const auto* down = h.wait<ev::ChainDown>();
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->reason.code, DeathReason::Wedge);
  EXPECT_EQ(h.ctr().wedges.load(), 1u);
  EXPECT_EQ(h.ctr().strikes.load(), 1u);  // blamed on the wedged chain's running slot
}

// No block is posted (the transport stopped), but a set stays unanswered:
// the chain is probed as a stalled one is. An answered probe leaves the
// child (it runs, only slowly); the next one, unanswered, ends it as wedged.
TEST(Chains, ASetLeftUnansweredProbesItsChainAndAnUnansweredProbeIsAWedge) {
  Host h;
  const auto* watched = wedge_watched(h, "mute");
  ASSERT_NE(watched, nullptr);
  const auto& region = *watched;
  h.send(cmd::SetParam{4, 0, 2, 0.5f});
  ASSERT_TRUE(eventually([&] { return region.probe_token().load() != 0; }));
  region.probe_echo().store(region.probe_token().load());
  ASSERT_TRUE(eventually([&] { return h.ctr().probes_answered.load() == 1; }));
  EXPECT_EQ(h.ctr().deaths.load(), 0u);
  const auto* down = h.wait<ev::ChainDown>();
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->reason.code, DeathReason::Wedge);
  EXPECT_EQ(h.ctr().wedges.load(), 1u);
}

// The plug-in changed itself (its own edit, at child generation 4), then a
// set's reply carried the slot's generation past it (5): the generations
// that name the own change still report the slot moved, and moved by the
// plug-in itself; asked again, nothing more.
TEST(Chains, AnOwnChangeBeforeASetIsReportedThoughTheSetsReplyCarriedTheGenerationPastIt) {
  Host h;
  h.start(h.config("owngen"));
  h.send(cmd::LoadChain{chain(21, 1)});
  ASSERT_NE(h.wait<ev::ChainReady>(), nullptr);
  h.send(cmd::SetParam{21, 0, 1, 0.5f});
  const auto* set = h.wait<ev::ParamSet>();
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(set->ok);
  EXPECT_EQ(set->generation, 5u);
  const auto own = [](const ev::Moved& e) {
    return e.entries.size() == 1 && e.entries[0].key == 21 && e.entries[0].generation == 5 && e.entries[0].own;
  };
  h.send(cmd::StartBurst{1, 5s, 1 << 20, {}});
  ASSERT_NE(h.wait<ev::Burst>([](const auto& e) { return e.token == 1; }), nullptr);
  EXPECT_NE(index_of<ev::Moved>(h, own), std::nullopt) << "the plug-in's own change was not told";
  const auto told = h.count<ev::Moved>();
  h.send(cmd::StartBurst{2, 5s, 1 << 20, {}});
  ASSERT_NE(h.wait<ev::Burst>([](const auto& e) { return e.token == 2; }), nullptr);
  EXPECT_EQ(h.count<ev::Moved>(), told) << "the same own change told twice";
}

TEST(Chains, AnAbandonedSlotIsQuarantinedAndTheChainReloadedWithTheOthersState) {
  Host h;
  h.start(h.config("reactivate"));
  h.send(cmd::LoadChain{chain(6, 2)});
  const auto* q = h.wait<ev::Quarantined>();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->op, "reactivation");
  EXPECT_EQ(q->slot, 0u);
  const auto* re = h.wait<ev::SlotReactivated>();
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(re->stall);
  EXPECT_EQ(re->reactivations, 1u);
  EXPECT_EQ(re->bypassed_total, 3u);
  ASSERT_TRUE(eventually([&] { return lines(h.journal_text(), "chain.load").size() == 2; }));
  const auto journal = h.journal_text();
  const auto read = journal.find(R"(state.get)");
  const auto unload = journal.find("chain.unload");
  ASSERT_NE(read, std::string::npos) << journal;
  EXPECT_NE(journal.find(R"({"chainKey":6,"slot":1,"cached":false})", read), std::string::npos) << journal;
  EXPECT_LT(read, unload);
  const auto loads = lines(journal, "chain.load");
  EXPECT_NE(loads[1].find(R"("slots":[{},{"plugin":{"fake":{},"format":"fake"}}])"), std::string::npos) << loads[1];
  // The read-back became slot 1's stored state and went with the reload.
  ASSERT_TRUE(eventually([&] { return lines(h.journal_text(), "state.set").size() == 1; }));
  EXPECT_NE(lines(h.journal_text(), "state.set")[0].find(R"({"chainKey":6,"slot":1,"gen":0)"), std::string::npos);
}

TEST(Chains, SmallCommands) {
  StderrCapture err;
  Host h;
  h.start(h.config("ok"));
  h.send(cmd::LoadChain{chain(0x2a, 2)});
  ASSERT_NE(h.wait<ev::ChainReady>(), nullptr);
  h.send(cmd::LoadChain{chain(0x2a, 1)});
  h.send(cmd::PrepareFresh{0x2a});
  const auto* fresh = h.wait<ev::PreparedFresh>();
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->ok);
  EXPECT_EQ(fresh->error, "not a render set");
  h.send(cmd::SetSlotEnabled{0x2a, 1, false});
  h.send(cmd::SetSlotEnabled{0x2a, 7, false});  // no such slot: nothing
  h.send(cmd::OpenEditor{0x2a, 0, true});
  h.send(cmd::CloseEditor{0x2a, std::nullopt});
  h.send(cmd::SetState{0x2a, {std::make_shared<const std::vector<std::byte>>(4), 9, 0}});
  const auto* refused = h.wait<ev::StateRefused>();
  ASSERT_NE(refused, nullptr);
  EXPECT_FALSE(refused->from_read);
  h.send(cmd::UnloadChain{0x2a});
  ASSERT_TRUE(eventually([&] { return h.journal_text().find("chain.unload") != std::string::npos; }));
  EXPECT_EQ(h.ctr().duplicate_loads.load(), 1u);
  const auto journal = h.journal_text();
  EXPECT_NE(journal.find(R"(slot.setEnabled)"), std::string::npos) << journal;
  EXPECT_EQ(lines(journal, "slot.setEnabled").size(), 1u) << journal;
  EXPECT_NE(journal.find(R"(editor.open)"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"({"chainKey":42,"slot":0,"guardReset":true})"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"(editor.close)"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("state.set"), std::string::npos) << journal;
  h.bridge->stop();
  err.restore();
  EXPECT_NE(err.text().find("qor-bridge: chain.load for key 0x2a refused: that key is already a hosted chain (a key is "
                            "loaded once; unload it first)"),
            std::string::npos)
      << err.text();
}

TEST(Chains, ASlotDisabledWhileItsChainLoadsIsDisabledAfterTheLoad) {
  Host h;
  h.start(h.config("slowload"));
  ASSERT_NE(h.wait<ev::ChildUp>(), nullptr);
  h.send(cmd::LoadChain{chain(14, 2)});
  ASSERT_TRUE(eventually([&] { return !lines(h.journal_text(), "chain.load").empty(); }));
  h.send(cmd::SetSlotEnabled{14, 1, false});
  ASSERT_NE(h.wait<ev::ChainReady>(), nullptr);
  ASSERT_TRUE(eventually([&] { return !lines(h.journal_text(), "slot.setEnabled").empty(); }));
  EXPECT_NE(lines(h.journal_text(), "slot.setEnabled")[0].find(R"({"chainKey":14,"slot":1,"enabled":false})"),
            std::string::npos);
  // The load itself went out with both slots enabled.
  EXPECT_EQ(lines(h.journal_text(), "chain.load")[0].find(R"("enabled":false)"), std::string::npos);
}

TEST(Chains, AnAppliedPartBesideOkIsAProtocolErrorAndMovesTheSlot) {
  StderrCapture err;
  Host h;
  h.start(h.config("badapplied"));
  h.send(cmd::LoadChain{chain(15, 1, {{container("s"), 3, 0}})});
  const auto* applied = h.wait<ev::StateApplied>();
  ASSERT_NE(applied, nullptr);
  EXPECT_FALSE(applied->applied.has_value());
  EXPECT_NE(h.wait<ev::Moved>(), nullptr);
  EXPECT_EQ(h.ctr().applied_invalid.load(), 1u);
  h.bridge->stop();
  err.restore();
  EXPECT_NE(err.text().find("qor-bridge: chain 15 slot 0: state.applied with an invalid `applied` "
                            R"({"component":true,"controller":false} (ok true): a protocol error; the slot is )"
                            "reported moved"),
            std::string::npos)
      << err.text();
}

TEST(Chains, AWriteTheChildDoesNotTakeIsAWedge) {
  Host h;
  auto cfg = h.config("stall");
  cfg.write_timeout = 200ms;
  h.start(std::move(cfg));
  h.send(cmd::LoadChain{chain(8, 1)});
  ASSERT_NE(h.wait<ev::ChainReady>(), nullptr);
  // Far more than the socket holds, in a valid container.
  h.send(cmd::SetState{8, {container(std::string(32 << 20, 'x')), 2, 0}});
  const auto* down = h.wait<ev::ChainDown>();
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->reason.code, DeathReason::BlockedWrite);
  EXPECT_EQ(down->reason.word(), "wedge");
}

TEST(Chains, AClosedEditorBringsItsStateThenTheNotice) {
  Host h;
  h.start(h.config("ok"));
  h.send(cmd::SetRate{0});
  h.send(cmd::SetRate{-1});
  h.send(cmd::SetRate{std::numeric_limits<double>::infinity()});
  h.send(cmd::SetRate{std::nan("")});
  h.send(cmd::SetRate{44100});
  h.send(cmd::SetRate{-44100});
  h.send(cmd::LoadChain{chain(12, 2)});
  ASSERT_NE(h.wait<ev::ChainReady>(), nullptr);
  EXPECT_NE(lines(h.journal_text(), "chain.load")[0].find(R"("rate":44100.0)"), std::string::npos);
  h.send(cmd::OpenEditor{12, 1, false});
  h.send(cmd::CloseEditor{12, 1});
  const auto* closed = h.wait<ev::EditorClosed>();
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->slot, 1u);
  const auto read = index_of<ev::StateRead>(h, [](const auto& e) { return e.key == 12 && e.slot == 1; });
  const auto notice = index_of<ev::EditorClosed>(h, [](const auto&) { return true; });
  ASSERT_TRUE(read && notice);
  EXPECT_LT(*read, *notice);
  const auto& state = std::get<ev::StateRead>(h.seen[*read]);
  EXPECT_TRUE(state.touched);
  EXPECT_EQ(state.generation, 4u);
  // The read's newer generation moved the slot first.
  EXPECT_NE(index_of<ev::Moved>(h, [](const auto& e) { return e.entries.size() == 1 && e.entries[0].generation == 4; }),
            std::nullopt);
  // An editor of a render chain is unavailable.
  auto render = chain(13, 1);
  render.role = codec::Role::Render;
  h.send(cmd::LoadChain{render});
  h.send(cmd::OpenEditor{13, 0, false});
  ASSERT_NE(h.wait<ev::EditorUnavailable>([](const auto& e) { return e.key == 13; }), nullptr);
}

}  // namespace
}  // namespace qor_bridge::supervisor::test

namespace qor_bridge::supervisor::test {
namespace {

TEST(Chains, ARefusedStateAfterARespawnLetsTheRestartCountReturnToZero) {
  Host h;
  h.start(h.config("refusestate", true));
  h.send(cmd::LoadChain{chain(3, 1, {{container("a"), 5, 0}})});
  const auto* up = h.wait<ev::ChildUp>();
  ASSERT_NE(up, nullptr);
  ASSERT_NE(h.wait<ev::ChainReady>(), nullptr);
  EXPECT_TRUE(own_process::signal_child_of(::getpid(), static_cast<pid_t>(up->pid), SIGKILL));
  ASSERT_TRUE(eventually([&] { return h.ctr().restart_count.load() == 1; }));
  h.clock->advance(2s);
  // The respawned child refuses the state it is given again.
  ASSERT_NE(h.wait<ev::ChainReady>([](const auto& e) { return e.incarnation == 2; }), nullptr);
  ASSERT_TRUE(eventually([&] { return h.count<ev::StateApplied>() == 2; }));
  EXPECT_FALSE(std::get<ev::StateApplied>(*std::find_if(h.seen.rbegin(), h.seen.rend(), [](const Event& e) {
                 return std::holds_alternative<ev::StateApplied>(e);
               })).ok);
  h.clock->advance(60s);
  EXPECT_TRUE(eventually([&] { return h.ctr().restart_count.load() == 0; }));
}

// What a reload after a death sends is the newest state the supervisor
// knows: a read of the plugin replaces the state the engine gave once the
// child has applied that one, never before (a read answered first may be
// older than it); a slot the engine gave no state gets the one read.
TEST(Chains, AReloadAfterADeathSendsTheStatesLastReadOnceTheGivenOnesWereApplied) {
  const auto size = [](std::string_view text) { return container(text)->size(); };
  struct Case {
    const char* mode;
    std::size_t slot0;  // the byte count of slot 0's state in the reload
  };
  for (const Case& k : {Case{"ok", size("fake state")}, Case{"refusestate", size("given")}}) {
    SCOPED_TRACE(k.mode);
    Host h;
    h.start(h.config(k.mode));
    h.send(cmd::LoadChain{chain(12, 2, {{container("given"), 5, 0}})});
    ASSERT_NE(h.wait<ev::ChainReady>(), nullptr);
    ASSERT_NE(h.wait<ev::StateApplied>(), nullptr);
    h.send(cmd::GetState{12, 0});
    ASSERT_NE(h.wait<ev::StateRead>([](const auto& e) { return e.slot == 0; }), nullptr);
    h.send(cmd::OpenEditor{12, 1, false});
    h.send(cmd::CloseEditor{12, 1});
    ASSERT_NE(h.wait<ev::EditorClosed>(), nullptr);
    const auto up = h.find<ev::ChildUp>();
    EXPECT_TRUE(own_process::signal_child_of(::getpid(), static_cast<pid_t>(up->pid), SIGKILL));
    ASSERT_NE(h.wait<ev::ChainReady>([](const auto& e) { return e.incarnation == 2; }), nullptr);
    ASSERT_TRUE(eventually([&] { return lines(h.journal_text(), "state.set").size() == 3; }));
    const auto sets = lines(h.journal_text(), "state.set");
    EXPECT_NE(sets[1].find(fmt::format(R"({{"chainKey":12,"slot":0,"gen":5,"mode":"qorp"}} bytes={})", k.slot0)),
              std::string::npos)
        << sets[1];
    EXPECT_NE(sets[2].find(
                  fmt::format(R"({{"chainKey":12,"slot":1,"gen":0,"mode":"qorp"}} bytes={})", size("after editing"))),
              std::string::npos)
        << sets[2];
  }
}

TEST(Chains, AWriteThatFailsIsAProtocolFaultAndNothingFollowsIt) {
  StderrCapture err;
  Host h;
  h.start(h.config("deaf"));
  h.send(cmd::LoadChain{chain(4, 1)});
  // The chain's load is the first write after the hello: it fails.
  const auto* down = h.wait<ev::ChainDown>();
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->key, 4u);
  EXPECT_EQ(down->reason.code, DeathReason::Protocol);
  EXPECT_EQ(h.ctr().stream_faults.load(), 1u);
  EXPECT_EQ(h.ctr().strikes.load(), 0u);
  // Each respawned child fails the same way, until the budget is spent.
  EXPECT_NE(h.wait<ev::Exhausted>(), nullptr);
  EXPECT_EQ(h.ctr().deaths.load(), 4u);
  EXPECT_EQ(h.ctr().respawns.load(), 3u);
  err.restore();
  const std::string text = err.text();
  EXPECT_NE(text.find("PROTOCOL FAULT from the plugin-host child"), std::string::npos) << text;
  // The first write after the hello fails; nothing is written after it, so
  // that child gives one fault, not one per queued frame.
  EXPECT_NE(text.find(" request (id "), std::string::npos) << text;
  EXPECT_NE(text.find(" could not be written (0 of "), std::string::npos) << text;
  std::size_t first = 0;
  for (std::size_t at = 0; (at = text.find("incarnation 1): a ", at)) != std::string::npos; ++at) ++first;
  EXPECT_EQ(first, 1u) << text;
}

}  // namespace
}  // namespace qor_bridge::supervisor::test
