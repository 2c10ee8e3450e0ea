// The plugin-state capture on a control record whose live host is a command
// sink: save-point bursts and the requests they hold, the host's events,
// unloads, swaps and watches, the verdicts on sent states, and the reads
// that become "plugin.setStateRef" captures with their blobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "one_scene_doc.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/plugins/live_chains_arrangement.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_engine_core/plugins/plugin_capture_serve.hpp"
#include "service_fixture.hpp"

namespace plugin_capture_test {

namespace ctl = qor_engine_core::control;
namespace lc = qor_engine_core::live_chains;
namespace pc = qor_engine_core::plugin_capture;
namespace mt = qor_model::types;
namespace sv = qor_bridge::supervisor;
using qor_model::uuid::Uuid;
using namespace std::chrono_literals;

Uuid cap_id(std::uint64_t n) { return Uuid(0x0000000000004000ull, 0x8000000000000000ull | n); }

mt::SlotPtr cap_external(std::uint64_t n, std::optional<mt::BlobRef> state = std::nullopt) {
  mt::External x;
  x.identifier = "514f524741494e000000000000000001";
  x.state_ref = std::move(state);
  return std::make_shared<mt::Slot>(mt::Slot{cap_id(n), true, x});
}

/// A valid state container holding both chunks.
std::shared_ptr<const std::vector<std::byte>> cap_state(std::string_view text) {
  std::vector<std::byte> a, k;
  for (char ch : text) a.push_back(static_cast<std::byte>(ch));
  k = a;
  return std::make_shared<const std::vector<std::byte>>(
      qor_bridge::qorp::encode(
          qor_bridge::qorp::Vst3Chunks{std::span<const std::byte>(a), std::span<const std::byte>(k)})
          .value());
}

/// A packaged project of one track on deck A whose chain is `chain`, a live
/// host that takes every command (or refuses while `refuse` is set) and a
/// child that answered its hello.
struct Capturing : svc_test::Bench {
  Capturing() {
    open_package();
    engine.plugins.live_host.bridge.emplace();
    engine.plugins.live_host.bridge->events = std::make_shared<sv::EventChannel>(64);
    engine.plugins.live_host.bridge->sender = [this](sv::Command c) -> std::optional<sv::Command> {
      if (refuse) return c;
      commands.push_back(std::move(c));
      return std::nullopt;
    };
    engine.plugins.live_host.incarnation = 1;
    engine.plugins.live_host.pid = 4242;
    engine.proj->session.decks[0].active_scene = scene;
  }
  void play(mt::Chain chain) {
    engine.proj->document.project = play_docs::one_track_project(scene, track, std::move(chain));
    (void)lc::reconcile(engine, engine.plugins);
  }
  /// The child reports the chain ready (the live chains, then the capture).
  void ready(lc::Key key, std::size_t slots = 1) {
    auto link = std::make_shared<qor_bridge::rt::ChainLink>();
    const sv::Event ev =
        sv::ev::ChainReady{std::vector<std::string>(slots, "Qor Gain"),
                           std::vector<sv::ReadySlot>(slots, sv::ReadySlot{{}, 0, 0, true, false, true}), link, key, 1};
    (void)lc::on_event(engine.plugins, ev);
    pc::on_event(engine, engine.plugins, ev);
  }
  void event(const sv::Event& ev) { pc::on_event(engine, engine.plugins, ev); }
  /// Slot 1 played on chain 1, which a swap replaces with chain 2, and the
  /// child's report that the old instance moved; the keys the swap started.
  auto swapping_one_for_two() {
    play({cap_external(1)});
    ready(1);
    hosted(2, {cap_id(1)});
    engine.plugins.composition_chains.find(1)->replaced_by = 2;
    auto started = pc::start_swap(engine, engine.plugins, {{2, 1, 0, cap_id(1)}});
    event(sv::ev::Moved{{{1, 0, 3}}});
    return started;
  }
  /// A loaded chain of the key's table hosting `slots` with no stored
  /// states, as the reconciliation and the child leave it.
  void hosted(lc::Key key, std::vector<Uuid> slots) {
    auto& t = lc::set_of(key) == lc::SetId::Arrangement ? engine.plugins.arrangement_chains
                                                        : engine.plugins.composition_chains;
    lc::Entry en;
    en.key = key;
    en.states.assign(slots.size(), std::nullopt);
    en.enabled.assign(slots.size(), true);
    en.slots = std::move(slots);
    en.link = std::make_shared<qor_bridge::rt::ChainLink>();
    en.phase = 2;
    const std::size_t n = en.slots.size();
    t.entries.push_back(std::move(en));
    event(sv::ev::ChainReady{std::vector<std::string>(n, "Qor Gain"), {}, nullptr, key, 1});
  }
  /// The slot's stored state in the document.
  std::optional<std::string> stored(std::uint64_t n) {
    const auto slot = engine.proj->document.project->slot(cap_id(n));
    const auto& ref = std::get<mt::External>(slot->kind).state_ref;
    return ref ? std::optional(ref->str()) : std::nullopt;
  }
  /// The RemarkSlot commands sent since the last look, taken.
  std::vector<pc::Instance> remarks() {
    std::vector<pc::Instance> out;
    for (auto& c : commands)
      if (auto* r = std::get_if<sv::cmd::RemarkSlot>(&c)) out.emplace_back(r->key, r->slot);
    commands.clear();
    return out;
  }
  /// The bursts sent so far, taken.
  std::vector<sv::cmd::StartBurst> bursts() {
    std::vector<sv::cmd::StartBurst> out;
    for (auto& c : commands)
      if (auto* b = std::get_if<sv::cmd::StartBurst>(&c)) out.push_back(*b);
    commands.clear();
    return out;
  }
  pc::Capture& cap() { return engine.plugins.capture; }
  Uuid scene = cap_id(900), track = cap_id(901);
  std::vector<sv::Command> commands;
  bool refuse = false;
};

TEST(CaptureBursts, AStartIsRefusedWhereNoBurstIsPossibleAndTheMovedSlotsTurnStale) {
  struct Case {
    const char* name;
    std::function<void(Capturing&)> arrange;
    bool stale;
  };
  const Case cases[] = {
      {"no live chain", [](Capturing& h) { h.engine.plugins.composition_chains.entries.clear(); }, false},
      {"read-only project", [](Capturing& h) { h.engine.proj->write_failure = "disk full"; }, true},
      {"a render lock", [](Capturing& h) { h.engine.render.arr_render.hold("render"); }, true},
      {"no child yet", [](Capturing& h) { h.engine.plugins.live_host.pid.reset(); }, true},
      {"the host refuses", [](Capturing& h) { h.refuse = true; }, true},
  };
  for (const auto& tc : cases) {
    Capturing h;
    h.play({cap_external(1)});
    h.ready(1);
    h.cap().moved_slots.insert(cap_id(1));
    h.cap().unsent_marks.push_back({1, 0});
    tc.arrange(h);
    EXPECT_FALSE(pc::start(h.engine, h.engine.plugins, 0)) << tc.name;
    EXPECT_FALSE(h.cap().burst_due) << tc.name;
    EXPECT_EQ(h.cap().stale_slots.contains(cap_id(1)), tc.stale) << tc.name;
    EXPECT_EQ(h.cap().stale_dirty, tc.stale) << tc.name;
    // Marks that did not travel wait for the next burst.
    EXPECT_EQ(h.cap().unsent_marks.size(), 1u) << tc.name;
  }
}

TEST(CaptureBursts, ABurstCarriesTheUnsentMarksAndALaterStartMergesItsReason) {
  Capturing h;
  h.play({cap_external(1)});
  h.ready(1);
  h.cap().unsent_marks.push_back({1, 0});
  ASSERT_TRUE(pc::start(h.engine, h.engine.plugins, 0));
  auto b = h.bursts();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].token, 1u);
  EXPECT_EQ(b[0].duration, 150ms);
  EXPECT_EQ(b[0].budget, 67108864u);
  EXPECT_EQ(b[0].reads, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 0}}));
  EXPECT_TRUE(h.cap().unsent_marks.empty());
  EXPECT_EQ(h.cap().burst_due, h.clock + 175ms);
  // While a burst is in flight the engine looks every 2 ms.
  EXPECT_EQ(pc::deadline(h.engine, h.engine.plugins), h.clock + 2ms);

  struct Step {
    std::uint8_t reason, merged;
  };
  // A save renews an autosave burst as a save; a quit makes it a replace.
  for (const Step s : {Step{1, 1}, Step{0, 1}, Step{2, 2}, Step{1, 2}}) {
    h.clock += 10ms;
    ASSERT_TRUE(pc::start(h.engine, h.engine.plugins, s.reason));
    EXPECT_EQ(h.cap().burst_reason, s.merged) << int(s.reason);
    EXPECT_EQ(h.cap().burst_due, h.clock + 175ms);
  }
  EXPECT_EQ(h.cap().burst_seq, 5u);
  // Only the answer to the newest burst ends it.
  h.event(sv::ev::Burst{{}, {}, {}, 4, 1, false});
  EXPECT_FALSE(h.cap().burst_answered);
  h.event(sv::ev::Burst{{}, {}, {}, 5, 1, false});
  EXPECT_TRUE(h.cap().burst_answered);
}

TEST(CaptureBursts, HeldRequestsWaitForTheBurstAndTheOnesBehindThemAreParked) {
  Capturing h;
  h.play({cap_external(1)});
  h.ready(1);
  auto client = h.client(1);
  // Nothing moved: a render is dispatched at once, without a burst.
  EXPECT_TRUE(pc::hold_render(h.engine, h.engine.plugins, h.request(client, 1, "scene.renderOnly")));
  EXPECT_TRUE(h.bursts().empty());
  (void)svc_test::Bench::lines(*client);  // the request handed back went unanswered

  h.cap().moved_slots.insert(cap_id(1));
  h.call(client, 2, "scene.renderOnly", R"({"sceneId":"nope"})");
  EXPECT_EQ(h.bursts().size(), 1u);
  EXPECT_EQ(h.cap().held_requests.size(), 1u);
  EXPECT_EQ(h.cap().burst_reason, 1);
  // Requests behind it are parked, a project request too: it reaches the
  // capture only after the held ones went.
  h.call(client, 3, "intent.history");
  h.call(client, 4, "project.save");
  EXPECT_EQ(h.engine.parked.size(), 2u);
  EXPECT_EQ(h.cap().held_requests.size(), 1u);
  EXPECT_TRUE(svc_test::Bench::lines(*client).empty());
  EXPECT_EQ(ctl::deadline(h.engine), h.clock + 2ms);

  // The burst never answers: 175 ms later the held request goes, then the
  // parked ones, and the moved slot is stale; the save starts a burst of
  // its own.
  h.clock += 174ms;
  pc::turn(h.engine, h.engine.plugins, h.cx);
  EXPECT_EQ(h.cap().held_requests.size(), 1u);
  h.clock += 1ms;
  pc::turn(h.engine, h.engine.plugins, h.cx);
  EXPECT_TRUE(h.engine.parked.empty());
  EXPECT_TRUE(h.cap().stale_slots.contains(cap_id(1)));
  EXPECT_EQ(h.engine.proj->stale_state.count(cap_id(1).str()), 1u);
  ASSERT_EQ(h.cap().held_requests.size(), 1u);
  EXPECT_EQ(h.cap().held_requests.front().method, "project.save");
  EXPECT_EQ(h.cap().burst_reason, 1);
  const auto out = svc_test::Bench::lines(*client);
  std::vector<std::string> ids;
  for (const auto& l : out)
    if (const auto v = qor_json::parse(l); v && v->is_object())
      if (const auto* id = v->find("id")) ids.push_back(svc_test::text(*id));
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3"}));
}

// A save while a slot holds a set the host answered since its stored
// state: refused at once while the host restarts or refuses the burst;
// dispatched as before with the host given up, or with no such set.
TEST(CaptureBursts, ASaveWithUnstoredSetsIsRefusedWhileTheHostCannotReadThem) {
  struct Row {
    const char* label;
    std::function<void(Capturing&)> host;
    bool sets, refused;
  };
  const Row rows[] = {
      {"the host restarting", [](Capturing& h) { h.engine.plugins.live_host.pid.reset(); }, true, true},
      {"the burst refused", [](Capturing& h) { h.refuse = true; }, true, true},
      {"the host given up",
       [](Capturing& h) {
         h.engine.plugins.live_host.pid.reset();
         h.engine.plugins.live_host.exhausted = true;
       },
       true, false},
      {"no set held, the host restarting", [](Capturing& h) { h.engine.plugins.live_host.pid.reset(); }, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Capturing h;
    h.play({cap_external(1)});
    h.ready(1);
    h.cap().moved_slots.insert(cap_id(1));
    if (row.sets) h.engine.plugins.host_params[cap_id(1)] = {std::nullopt, {{0, 0.25f}}};
    row.host(h);
    auto client = h.client(1);
    h.call(client, 1, "project.save");
    EXPECT_TRUE(h.cap().held_requests.empty());
    EXPECT_TRUE(h.bursts().empty());
    const auto out = svc_test::Bench::lines(*client);
    const bool refused = out.size() == 1 &&
                         out[0].find(R"("errorCode":"SAVE_PLUGIN_STATES_UNREAD")") != std::string::npos &&
                         out[0].find(R"("retryable":true)") != std::string::npos &&
                         out[0].find(R"("slots":[")" + cap_id(1).str() + R"("])") != std::string::npos;
    EXPECT_EQ(refused, row.refused) << (out.empty() ? "<no answer>" : out[0]);
  }
}

// A held save whose slot is still unread when its burst ends asks again in
// further bursts, one every 100 ms here: read and applied, the save goes;
// still unread when the next burst would end past 1 s, or the host gone
// meanwhile, it is refused, and the parked request goes either way. A host
// given up meanwhile refused the sets since: the save goes, as it would.
TEST(CaptureBursts, AHeldSaveAsksAgainForItsUnreadSlotsForASecond) {
  struct Row {
    const char* label;
    int read_in;  // the burst whose answer reads the slot; -1 none
    std::function<void(Capturing&)> after_first;
    int bursts;
    const char* refused;  // in the refusal's "why"; null: the save went
  };
  const auto restarting = [](Capturing& h) { h.engine.plugins.live_host.pid.reset(); };
  const auto given_up = [](Capturing& h) {
    h.engine.plugins.live_host.pid.reset();
    h.engine.plugins.live_host.exhausted = true;
  };
  const Row rows[] = {
      {"read in the third burst", 2, {}, 3, nullptr},
      {"never read", -1, {}, 9, "did not answer the states of 1 slot(s) holding answered sets within 1000 ms"},
      {"the child died after the first burst", -1, restarting, 1, "the plugin host is restarting"},
      {"the host given up after the first burst", -1, given_up, 1, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Capturing h;
    h.play({cap_external(1)});
    h.ready(1);
    h.cap().moved_slots.insert(cap_id(1));
    h.engine.plugins.host_params[cap_id(1)] = {std::nullopt, {{0, 0.25f}}};
    auto client = h.client(1);
    h.call(client, 1, "project.save");
    h.call(client, 2, "intent.history");
    int bursts = 0;
    for (; bursts < 12; ++bursts) {
      auto sent = h.bursts();
      if (sent.empty()) break;
      // The first burst reads what moved; the next ones ask for the slot.
      const std::vector<pc::Instance> asked =
          bursts == 0 ? std::vector<pc::Instance>{} : std::vector<pc::Instance>{{1, 0}};
      EXPECT_EQ(sent[0].reads, asked);
      h.clock += 100ms;
      const bool now_read = bursts == row.read_in;
      h.event(sv::ev::Burst{
          {}, now_read ? std::vector<pc::Instance>{} : std::vector<pc::Instance>{{1, 0}}, {}, sent[0].token, 1, false});
      // As the read's application does.
      if (now_read) h.cap().moved_slots.erase(cap_id(1));
      if (bursts == 0 && row.after_first) row.after_first(h);
      pc::turn(h.engine, h.engine.plugins, h.cx);
    }
    EXPECT_EQ(bursts, row.bursts);
    EXPECT_TRUE(h.cap().held_requests.empty());
    EXPECT_TRUE(h.cap().save_waits.empty());
    EXPECT_FALSE(h.cap().save_until);
    EXPECT_TRUE(h.engine.parked.empty());
    const auto out = svc_test::Bench::lines(*client);
    const auto save = std::find_if(out.begin(), out.end(),
                                   [](const std::string& l) { return l.find(R"("id":1)") != std::string::npos; });
    const bool refused = save != out.end() && save->find("SAVE_PLUGIN_STATES_UNREAD") != std::string::npos;
    EXPECT_EQ(refused, row.refused != nullptr) << (save == out.end() ? "<no answer>" : *save);
    if (row.refused && refused) {
      EXPECT_NE(save->find(row.refused), std::string::npos) << *save;
    }
    // The parked request went after the save.
    EXPECT_TRUE(std::any_of(out.begin(), out.end(),
                            [](const std::string& l) { return l.find(R"("id":2)") != std::string::npos; }));
  }
}

TEST(CaptureEvents, MovesMarkTheSlotsAndAnswersOfTheChildSettleWhatWasSent) {
  Capturing h;
  const auto stored = mt::BlobRef::parse("plugin-state/" + std::string(64, 'a') + ".bin", "plugin-state");
  h.play({cap_external(1), cap_external(2, stored)});
  h.ready(1, 2);
  // The stateless slot's first state counts as taken; the stored one is not known.
  EXPECT_EQ(h.cap().captured_seq, (std::map<pc::Instance, std::uint64_t>{{{1, 0}, 1}}));
  EXPECT_EQ(h.cap().apply_verdict(1, 0, std::nullopt), "none");
  EXPECT_EQ(h.cap().apply_verdict(1, 1, stored), "none");

  h.event(sv::ev::Moved{{{1, 0, 1}, {1, 1, 3}}});
  EXPECT_EQ(h.cap().moved_slots, (std::set<Uuid>{cap_id(2)}));  // generation 1 was taken
  EXPECT_EQ(h.cap().move_marks, (std::map<pc::Instance, std::uint64_t>{{{1, 1}, 3}}));
  EXPECT_EQ(h.cap().moved_since, h.clock);
  EXPECT_TRUE(pc::save_point_due(h.engine.plugins, h.clock + 2s));
  EXPECT_FALSE(pc::save_point_due(h.engine.plugins, h.clock + 1s));

  // A new child restarts the generations; the marks stay with 0.
  h.event(sv::ev::ChildUp{"x", 2, 7, false});
  EXPECT_TRUE(h.cap().captured_seq.empty());
  EXPECT_EQ(h.cap().move_marks.at({1, 1}), 0u);

  // States sent: a verdict stays "pending" until the child confirms it.
  const auto bytes = cap_state("s");
  for (std::uint64_t g : {1, 7, 8}) h.cap().sent(1, 1, g, stored, bytes.get());
  h.cap().host_refs[{1, 1}] = stored;
  EXPECT_EQ(h.cap().apply_verdict(1, 1, stored), "pending");
  EXPECT_TRUE(h.cap().in_flight(1, 1, stored));
  h.event(sv::ev::StateApplied{std::uint64_t{9}, 1, 7, 1, std::nullopt, true});
  EXPECT_EQ(h.cap().sent_states.size(), 1u);  // generation 8 waits still
  EXPECT_EQ(h.cap().captured_seq.at({1, 1}), 9u);
  h.event(sv::ev::StateApplied{std::nullopt, 1, 8, 1, qor_bridge::codec::Applied{true, false}, true});
  EXPECT_TRUE(h.cap().sent_states.empty());
  EXPECT_EQ(h.cap().apply_verdict(1, 1, stored), "notApplied");
  h.cap().sent(1, 1, 10, stored, bytes.get());
  h.event(sv::ev::StateApplied{std::nullopt, 1, 10, 1, std::nullopt, true});
  EXPECT_EQ(h.cap().apply_verdict(1, 1, stored), "verified");
  EXPECT_FALSE(h.cap().in_flight(1, 1, stored));
  EXPECT_EQ(h.cap().written_forms.at(cap_id(2)), 2);
  // The document moved on: the host holds an older state.
  EXPECT_EQ(h.cap().apply_verdict(1, 1, std::nullopt), "none");
  EXPECT_TRUE(h.cap().in_flight(1, 1, std::nullopt));

  // Too large to send, twice: the slot is stale once, its notice raised once.
  h.event(sv::ev::StateTooLarge{1, 11, 1 << 27, 1});
  h.event(sv::ev::StateTooLarge{1, 12, 1 << 27, 1});
  EXPECT_TRUE(h.cap().stale_slots.contains(cap_id(2)));
  EXPECT_EQ(h.engine.plugins.live_process.notice_set.count({cap_id(2), "pluginStateTooLarge"}), 1u);
}

// A chain hosted again (a new child reloaded it with the sets confirmed
// since the stored state): a slot holding such sets moved, so the next
// save point reads it; sets over an older stored state are that state's.
TEST(CaptureEvents, AChainHostedAgainWithUnstoredSetsMarksTheirSlotsMoved) {
  const auto stored = mt::BlobRef::parse("plugin-state/" + std::string(64, 'a') + ".bin", "plugin-state");
  Capturing h;
  h.play({cap_external(1), cap_external(2, stored), cap_external(3)});
  h.engine.plugins.host_params[cap_id(1)] = {std::nullopt, {{0, 0.25f}}};
  h.engine.plugins.host_params[cap_id(2)] = {stored->str(), {{4, 0.5f}}};
  h.engine.plugins.host_params[cap_id(3)] = {"plugin-state/" + std::string(64, 'b') + ".bin", {{0, 0.75f}}};
  h.ready(1, 3);
  EXPECT_EQ(h.cap().moved_slots, (std::set<Uuid>{cap_id(1), cap_id(2)}));
  EXPECT_EQ(h.remarks(), (std::vector<pc::Instance>{{1, 0}, {1, 1}}));
  EXPECT_EQ(h.cap().moved_since, h.clock);
}

TEST(CaptureEvents, TheSentRecordKeepsItsNewest4096) {
  Capturing h;
  for (std::uint64_t g = 1; g <= 4097; ++g) h.cap().sent(1, 0, g, std::nullopt, nullptr);
  EXPECT_EQ(h.cap().sent_states.size(), 4096u);
  EXPECT_EQ(std::get<2>(h.cap().sent_states.begin()->first), 2u);
}

TEST(CaptureSwaps, ASwapReadsTheOldInstancesOnceAndItsWatchesOutliveTheUnload) {
  Capturing h;
  h.play({cap_external(1), cap_external(2)});
  h.ready(1, 2);
  // Without a child a swap is a no-op.
  h.engine.plugins.live_host.pid.reset();
  EXPECT_TRUE(pc::start_swap(h.engine, h.engine.plugins, {{5, 1, 0, cap_id(1)}}).empty());
  h.engine.plugins.live_host.pid = 4242;

  EXPECT_EQ(pc::start_swap(h.engine, h.engine.plugins, {{5, 1, 0, cap_id(1)}}), (std::set<lc::Key>{5}));
  h.clock += 100ms;
  // Already owed: no burst, the new chain only joins the held ones.
  EXPECT_EQ(pc::start_swap(h.engine, h.engine.plugins, {{6, 1, 0, cap_id(1)}}), (std::set<lc::Key>{6}));
  EXPECT_EQ(pc::start_swap(h.engine, h.engine.plugins, {{6, 1, 1, cap_id(2)}}), (std::set<lc::Key>{6}));
  const auto b = h.bursts();
  ASSERT_EQ(b.size(), 2u);
  ASSERT_TRUE(h.cap().swap);
  EXPECT_EQ(h.cap().swap->id, 1u);
  EXPECT_EQ(h.cap().swap->seq, 2u);
  EXPECT_EQ(h.cap().swap->due, h.clock + 175ms);
  EXPECT_EQ(h.cap().swap->held_chains, (std::set<lc::Key>{5, 6}));
  EXPECT_EQ(pc::slot_of(h.engine.plugins, {1, 1}), cap_id(2));

  // The answer: instance 0 read, instance 1 not; the swap ends at the next turn.
  h.cap().swap->answered_gen[{1, 0}] = 4;
  h.event(sv::ev::Burst{{}, {}, {}, 2, 1, false});
  pc::turn(h.engine, h.engine.plugins, h.cx);
  EXPECT_FALSE(h.cap().swap);
  ASSERT_EQ(h.cap().watches.size(), 2u);
  EXPECT_FALSE(h.cap().watches.at({1, 0}).owed);
  EXPECT_TRUE(h.cap().watches.at({1, 1}).owed);
  EXPECT_TRUE(h.cap().swap_read_owed(cap_id(2)));

  // The unload: the owed read is asked for, the answered watch goes, the
  // owed one is due 5 s later and then reported lost.
  h.commands.clear();
  pc::before_unload_with(h.engine.plugins, 1);
  ASSERT_EQ(h.commands.size(), 1u);
  EXPECT_EQ(std::get<sv::cmd::GetState>(h.commands[0]).slot, 1u);
  pc::unloaded(h.engine, h.engine.plugins, 1);
  ASSERT_EQ(h.cap().watches.size(), 1u);
  EXPECT_EQ(h.cap().watches.at({1, 1}).due, h.clock + 5s);
  EXPECT_EQ(pc::deadline(h.engine, h.engine.plugins), h.clock + 5s);
  h.clock += 5s;
  pc::turn(h.engine, h.engine.plugins, h.cx);
  EXPECT_TRUE(h.cap().watches.empty());
  EXPECT_FALSE(pc::deadline(h.engine, h.engine.plugins));
}

TEST(CaptureSwaps, AChainThatGoesDownOrIsUnloadedTakesItsRecordsWithIt) {
  Capturing h;
  h.play({cap_external(1), cap_external(2)});
  h.ready(1, 2);
  ASSERT_EQ(pc::start_swap(h.engine, h.engine.plugins, {{5, 1, 0, cap_id(1)}, {5, 1, 1, cap_id(2)}}),
            (std::set<lc::Key>{5}));
  h.cap().swap->answered_gen[{1, 1}] = 3;
  h.cap().watches[{2, 0}] = pc::Watch{std::nullopt, cap_id(1), 1, true};
  h.cap().watches[{1, 7}] = pc::Watch{std::nullopt, cap_id(2), 1, false};
  // Down: the swap's and the watches' instances of the chain go; only the
  // unanswered ones count as lost.
  h.event(sv::ev::ChainDown{1, sv::DeathReason{}});
  EXPECT_TRUE(h.cap().swap->owed.empty());
  EXPECT_TRUE(h.cap().swap->answered_gen.empty());
  EXPECT_EQ(h.cap().watches.size(), 1u);

  // Unloaded without watches: every record of the chain's instances goes.
  h.cap().move_marks = {{{2, 0}, 4}, {{3, 0}, 4}};
  h.cap().host_refs[{3, 0}] = std::nullopt;
  h.cap().not_applied = {{3, 0}};
  h.cap().host_edits = {{3, 0}};
  h.cap().own_edits = {{3, 0}};
  h.cap().sent(3, 0, 1, std::nullopt, nullptr);
  h.cap().captured_seq[{3, 0}] = 2;
  pc::unloaded(h.engine, h.engine.plugins, 3);
  EXPECT_EQ(h.cap().move_marks, (std::map<pc::Instance, std::uint64_t>{{{2, 0}, 4}}));
  EXPECT_FALSE(h.cap().host_refs.contains({3, 0}));
  EXPECT_FALSE(h.cap().captured_seq.contains({3, 0}));
  EXPECT_TRUE(h.cap().not_applied.empty());
  EXPECT_TRUE(h.cap().host_edits.empty());
  EXPECT_TRUE(h.cap().own_edits.empty());
  EXPECT_TRUE(h.cap().sent_states.empty());
}

TEST(CaptureSwaps, MarksSettleOnlyWhenTheReadCoversTheNewestMove) {
  Capturing h;
  h.play({cap_external(1)});
  h.ready(1);
  struct Case {
    std::uint64_t mark;
    bool other;
    std::uint8_t outcome;
    bool kept;
  };
  for (const Case tc : {Case{6, false, 0, true}, Case{5, false, 2, false}, Case{5, true, 1, false}}) {
    h.cap().move_marks = {{{1, 0}, tc.mark}};
    if (tc.other) h.cap().move_marks[{1, 7}] = 1;  // found through a watch
    h.cap().watches = {};
    if (tc.other) h.cap().watches[{1, 7}] = pc::Watch{std::nullopt, cap_id(1), 1, true};
    EXPECT_EQ(pc::settle_marks(h.engine.plugins, cap_id(1), {{{1, 0}, true, 5}}), tc.outcome) << tc.mark;
    EXPECT_EQ(h.cap().move_marks.contains({1, 0}), tc.kept) << tc.mark;
  }
}

TEST(CaptureReads, AMovedStateIsCapturedIntoTheDocumentWithItsBlobAndSettles) {
  Capturing h;
  h.play({cap_external(1)});
  h.ready(1);
  (void)h.sent();
  h.event(sv::ev::Moved{{{1, 0, 2}}});
  ASSERT_TRUE(pc::start(h.engine, h.engine.plugins, 0));
  const auto bytes = cap_state("moved");
  h.event(sv::ev::Burst{{{"", bytes, 1, 2, 0, false}}, {}, {}, 1, 1, false});
  pc::turn(h.engine, h.engine.plugins, h.cx);

  const std::string sha = qor_bridge::supervisor::state_sha(std::span<const std::byte>(bytes->data(), bytes->size()));
  const std::string ref = "plugin-state/" + sha + ".bin";
  const auto slot = h.engine.proj->document.project->slot(cap_id(1));
  ASSERT_TRUE(slot);
  const auto& x = std::get<mt::External>(slot->kind);
  ASSERT_TRUE(x.state_ref);
  EXPECT_EQ(x.state_ref->str(), ref);
  EXPECT_TRUE(h.cap().moved_slots.empty());
  EXPECT_TRUE(h.cap().move_marks.empty());
  EXPECT_EQ(h.cap().captured_seq.at({1, 0}), 2u);
  EXPECT_EQ(h.cap().apply_verdict(1, 0, x.state_ref), "verified");
  // The chain that read it holds the new reference: nothing is sent back.
  EXPECT_EQ(h.engine.plugins.composition_chains.entries[0].states[0]->str(), ref);
  EXPECT_TRUE(h.engine.plugins.composition_chains.entries[0].state_due.empty());
  // The blob and the entry went to the writer together, as a capture of
  // the plugin's own change; the save follows the burst.
  const auto out = h.sent();
  ASSERT_FALSE(out.empty());
  const auto* put = std::get_if<svc_test::w::msg::PutStateBlobs>(&out[0]);
  ASSERT_NE(put, nullptr);
  EXPECT_EQ(put->entry->actor, "core:autosave:self");
  ASSERT_EQ(put->blobs.size(), 1u);
  EXPECT_EQ(put->blobs[0].path, ref);
  EXPECT_TRUE(std::any_of(out.begin(), out.end(),
                          [](const auto& m) { return std::holds_alternative<svc_test::w::msg::Commit>(m); }));

  // The same state again is unchanged; a touched slot's next state is the user's.
  h.event(sv::ev::StateRead{"", bytes, 1, 3, 1, 0, false});
  pc::turn(h.engine, h.engine.plugins, h.cx);
  EXPECT_EQ(h.cap().captured_seq.at({1, 0}), 3u);
  EXPECT_TRUE(h.sent().empty());
  pc::user_touched(h.engine.plugins,
                   {"slot:" + cap_id(1).str() + ":stateRef", "slot:nope:stateRef", "slot:" + cap_id(1).str()});
  EXPECT_EQ(h.cap().touched_slots, (std::set<Uuid>{cap_id(1)}));
  h.clock += 3s;
  h.event(sv::ev::StateRead{"", cap_state("touched"), 1, 4, 1, 0, false});
  pc::turn(h.engine, h.engine.plugins, h.cx);
  const auto again = h.sent();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(std::get<svc_test::w::msg::PutStateBlobs>(again[0]).entry->actor, "core:autosave");
}

TEST(CaptureReads, ReadsThatCannotBeUsedAreAskedForAgain) {
  struct Case {
    const char* name;
    std::function<void(Capturing&)> arrange;
    std::shared_ptr<const std::vector<std::byte>> bytes;
    std::uint64_t incarnation;
  };
  const auto junk = std::make_shared<const std::vector<std::byte>>(4, std::byte{1});
  const Case cases[] = {
      {"not a container", [](Capturing&) {}, junk, 1},
      {"another child's", [](Capturing&) {}, cap_state("x"), 9},
      {"a sent state unconfirmed", [](Capturing& h) { h.cap().sent(1, 0, 3, std::nullopt, nullptr); }, cap_state("x"),
       1},
      {"a render lock", [](Capturing& h) { h.engine.render.arr_render.hold("render"); }, cap_state("x"), 1},
      {"an arrangement request at the writer", [](Capturing& h) { h.engine.arr.pending.emplace(); }, cap_state("x"), 1},
  };
  for (const auto& tc : cases) {
    Capturing h;
    h.play({cap_external(1)});
    h.ready(1);
    tc.arrange(h);
    h.event(sv::ev::StateRead{"", tc.bytes, 1, 2, tc.incarnation, 0, false});
    h.commands.clear();
    pc::turn(h.engine, h.engine.plugins, h.cx);
    const auto slot = h.engine.proj->document.project->slot(cap_id(1));
    EXPECT_FALSE(std::get<mt::External>(slot->kind).state_ref) << tc.name;
    ASSERT_EQ(h.commands.size(), 1u) << tc.name;
    EXPECT_TRUE(std::holds_alternative<sv::cmd::RemarkSlot>(h.commands[0])) << tc.name;
    EXPECT_TRUE(h.cap().moved_slots.contains(cap_id(1))) << tc.name;
    // Nothing was refused, so nothing counts towards giving the slot up.
    EXPECT_TRUE(h.cap().refusal_counts.empty()) << tc.name;
  }
}

TEST(CaptureStop, TheLastBurstIsWaitedForAndItsReadsAreWrittenBehindABarrier) {
  Capturing h;
  h.play({cap_external(1)});
  h.ready(1);
  (void)h.sent();
  // The child's answer to the stop's burst (the first sequence number) is on its way.
  sv::Event answer = sv::ev::Burst{{{"", cap_state("last"), 1, 2, 0, false}}, {}, {}, 1, 1, false};
  ASSERT_TRUE(h.engine.plugins.live_host.bridge->events->try_send(answer));
  pc::quit(h.engine, h.engine.plugins);
  EXPECT_EQ(h.bursts().size(), 1u);
  EXPECT_FALSE(h.cap().burst_due);
  const auto out = h.sent();
  ASSERT_EQ(out.size(), 1u);
  const auto& put = std::get<svc_test::w::msg::PutStateBlobs>(out[0]);
  EXPECT_TRUE(put.barrier);
  EXPECT_EQ(put.entry->actor, "core:autosave:self");
  // Without a live chain there is nothing to take.
  Capturing none;
  pc::quit(none.engine, none.engine.plugins);
  EXPECT_TRUE(none.bursts().empty());
}

TEST(CaptureDocuments, AnOpenedDocumentStartsAFreshRecordButKeepsTheBurstAndItsRequests) {
  Capturing h;
  h.play({cap_external(1)});
  h.ready(1);
  h.cap().moved_slots.insert(cap_id(1));
  auto client = h.client(1);
  h.call(client, 1, "project.save");
  ASSERT_EQ(h.cap().held_requests.size(), 1u);
  ASSERT_EQ(pc::start_swap(h.engine, h.engine.plugins, {{1, 1, 0, cap_id(1)}}), (std::set<lc::Key>{1}));
  h.engine.plugins.composition_chains.entries[0].swap_started = true;
  h.engine.proj->stale_state = {{cap_id(3).str(), ""}, {"not-an-id", ""}};
  const auto counter = h.cap().burst_counter;
  pc::opened(h.engine, h.engine.plugins);
  EXPECT_EQ(h.cap().held_requests.size(), 1u);
  EXPECT_TRUE(h.cap().burst_due);
  EXPECT_EQ(h.cap().burst_counter, counter);
  EXPECT_FALSE(h.cap().swap);
  EXPECT_FALSE(h.engine.plugins.composition_chains.entries[0].swap_started);
  EXPECT_TRUE(h.cap().moved_slots.empty());
  EXPECT_TRUE(h.cap().captured_seq.empty());
  EXPECT_EQ(h.cap().stale_slots, (std::set<Uuid>{cap_id(3)}));
}

TEST(CaptureAutosave, MovedStatesStartASavePointAndTheSaveFollowsTheBurst) {
  Capturing h;
  h.play({cap_external(1)});
  h.ready(1);
  (void)h.sent();
  h.event(sv::ev::Moved{{{1, 0, 2}}});
  h.clock += 1s;
  ctl::tick_autosave(h.engine);
  EXPECT_TRUE(h.bursts().empty());
  h.clock += 1s;
  ctl::tick_autosave(h.engine);
  EXPECT_EQ(h.bursts().size(), 1u);
  EXPECT_FALSE(h.cap().moved_since);
  // Nothing is saved while the burst is out.
  ctl::tick_autosave(h.engine);
  EXPECT_TRUE(h.sent().empty());
  h.event(sv::ev::Burst{{{"", cap_state("a"), 1, 2, 0, false}}, {}, {}, 1, 1, false});
  pc::turn(h.engine, h.engine.plugins, h.cx);
  const auto out = h.sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<svc_test::w::msg::PutStateBlobs>(out[0]));
  EXPECT_TRUE(std::holds_alternative<svc_test::w::msg::Commit>(out[1]));
  EXPECT_FALSE(h.cap().save_owed);
}

/// The stored-state reference of a state's bytes.
std::string cap_ref(const std::shared_ptr<const std::vector<std::byte>>& bytes) {
  return "plugin-state/" + sv::state_sha(std::span<const std::byte>(bytes->data(), bytes->size())) + ".bin";
}

// A parameter set the host confirmed in the state of generation 5: a read
// the host took before it (generation 4) is written but leaves the slot
// moved, and only a read of generation 5 or later settles it.
TEST(CaptureReads, AHostSetIsSettledOnlyByAReadTakenAfterItReachedThePlugin) {
  Capturing h;
  h.play({cap_external(1)});
  h.ready(1);
  (void)h.sent();
  pc::host_param_set(h.engine, h.engine.plugins, 1, 0, 5);
  ASSERT_TRUE(pc::start(h.engine, h.engine.plugins, 1));
  const auto older = cap_state("before the set");
  h.event(sv::ev::Burst{{{"", older, 1, 4, 0, false}}, {}, {}, h.cap().burst_seq, 1, false});
  pc::turn(h.engine, h.engine.plugins, h.cx);
  EXPECT_EQ(h.stored(1), cap_ref(older));
  EXPECT_TRUE(h.cap().moved_slots.contains(cap_id(1)));
  ASSERT_TRUE(h.cap().move_marks.contains({1, 0}));
  EXPECT_EQ(h.cap().move_marks.at({1, 0}), 5u);
  EXPECT_EQ(pc::settle_marks(h.engine.plugins, cap_id(1), {{{1, 0}, true, 4}}), 0);
  EXPECT_EQ(pc::settle_marks(h.engine.plugins, cap_id(1), {{{1, 0}, true, 5}}), 2);
}

qor_json::Value cap_dropped(std::uint64_t n, const char* kept) {
  using qor_json::Object, qor_json::Value;
  return Value(Object{{"flagged", Value(true)},
                      {"kept", Value(kept)},
                      {"kind", Value("busFxEditDropped")},
                      {"slotId", Value(cap_id(n).str())}});
}

/// The arrangement table's first chain key.
constexpr lc::Key kCapArr = lc::kKeySpace | 1;

TEST(CaptureChoices, AnEditOfOneSlotInBothChainSetsKeepsOneSetAndTellsOfTheDroppedRead) {
  struct Case {
    const char* name;
    bool composition_edited, arrangement_edited;
    const char* kept;
  };
  // Without a playback owner the decks own playback, which breaks a tie.
  const Case cases[] = {
      {"the composition's instance edited", true, false, "composition"},
      {"the arrangement's instance edited", false, true, "arrangement"},
      {"both edited", true, true, "composition"},
      {"both only moved", false, false, "composition"},
  };
  for (const auto& tc : cases) {
    Capturing h;
    h.play({cap_external(1)});
    h.ready(1);
    h.hosted(kCapArr, {cap_id(1)});
    h.event(sv::ev::Moved{{{1, 0, 2}, {kCapArr, 0, 2}}});
    if (tc.composition_edited) pc::host_param_set(h.engine, h.engine.plugins, 1, 0);
    const auto deck = cap_state("deck"), arr = cap_state("arrangement");
    h.event(sv::ev::StateRead{"", deck, 1, 2, 1, 0, false});
    h.event(sv::ev::StateRead{"", arr, kCapArr, 2, 1, 0, tc.arrangement_edited});
    pc::turn(h.engine, h.engine.plugins, h.cx);
    EXPECT_EQ(h.cap().notices, (std::vector<qor_json::Value>{cap_dropped(1, tc.kept)})) << tc.name;
    EXPECT_EQ(h.stored(1), cap_ref(std::string_view(tc.kept) == "arrangement" ? arr : deck)) << tc.name;
    EXPECT_EQ(h.cap().dropped, 1u) << tc.name;
    // Both instances' moves are settled: the slot waits for nothing.
    EXPECT_TRUE(h.cap().move_marks.empty()) << tc.name;
    EXPECT_TRUE(h.cap().moved_slots.empty()) << tc.name;
  }
}

TEST(CaptureChoices, TheReturnToTheDecksOwesEachMovedArrangementStateToItsCompositionPlace) {
  Capturing h;
  h.play({cap_external(9), cap_external(1)});
  h.ready(1, 2);
  h.hosted(kCapArr, {cap_id(1), cap_id(5)});  // slot 5 is on no composition chain
  h.hosted(kCapArr + 1, {cap_id(9)});
  h.engine.plugins.arrangement_chains.find(kCapArr + 1)->link.reset();  // not loaded
  h.engine.plugins.live_process.generation_counter = 6;
  EXPECT_TRUE(lc::arrangement::writebacks(h.engine.plugins).empty());
  h.cap().move_marks = {{{kCapArr, 0}, 3}, {{kCapArr, 1}, 3}, {{kCapArr + 1, 0}, 3}};
  // The next state sent to the composition's instance carries generation 7.
  EXPECT_EQ(lc::arrangement::writebacks(h.engine.plugins), (std::vector<qor_engine_core::play::WriteBack>{{1, 7, 1}}));
}

TEST(CaptureChoices, TheReturnToTheDecksStartsABurstWhenTheArrangementsStatesMoved) {
  namespace play = qor_engine_core::play;
  Capturing h;
  h.play({cap_external(1)});
  h.ready(1);
  h.hosted(kCapArr, {cap_id(1)});
  play::AudioConfig config;
  config.device = play::DeviceChoice{play::DeviceChoice::Dummy{}};
  config.dummy_block_frames = 512;
  config.dummy_rate_hz = 48000;
  auto started = play::Play::start(std::move(config), {});
  ASSERT_TRUE(started) << started.error();
  h.engine.playback.owner = std::move(*started);
  auto& owner = *h.engine.playback.owner;
  // On the stopped device a handoff completes at its first look.
  owner.stop_device();
  const auto doc = play_docs::one_scene_doc();
  ASSERT_EQ(owner.recompile(doc), play::Outcome::Published);
  ASSERT_EQ(owner.cue_arrangement(play::ArrCue{}, doc), play::Outcome::Published);
  const auto to_arrangement = [&] {
    ASSERT_EQ(owner.arrangement_play(), play::kHandoffBegun);
    owner.handoff_tick();
    ASSERT_FALSE(owner.handoff().open());
    owner.stop_device();  // the arrangement's clock brought it up
  };

  // Nothing moved in the arrangement: the chains go back owing nothing.
  to_arrangement();
  ASSERT_TRUE(qor_engine_core::arr_play::begin_composition(h.engine, h.engine.players, h.cx, "transport.play", {}));
  EXPECT_TRUE(h.bursts().empty());
  EXPECT_TRUE(owner.owed().empty());
  owner.handoff_tick();
  ASSERT_FALSE(owner.handoff().open());

  to_arrangement();
  h.event(sv::ev::Moved{{{kCapArr, 0, 2}}});
  h.engine.plugins.live_process.generation_counter = 4;
  ASSERT_TRUE(qor_engine_core::arr_play::begin_composition(h.engine, h.engine.players, h.cx, "transport.play", {}));
  EXPECT_EQ(h.bursts().size(), 1u);
  EXPECT_TRUE(h.cap().burst_due);
  EXPECT_EQ(h.cap().burst_reason, 0);
  EXPECT_EQ(owner.owed(), (std::vector<play::WriteBack>{{1, 5, 0}}));
  EXPECT_TRUE(owner.handoff().open());

  // The burst finds the slot edited in both sets: the decks, which playback
  // is being handed to, keep theirs, and the hand-back stops waiting for the
  // arrangement's state.
  h.event(sv::ev::Moved{{{1, 0, 2}}});
  pc::host_param_set(h.engine, h.engine.plugins, 1, 0);
  const auto deck = cap_state("deck");
  h.event(sv::ev::Burst{{{"", deck, 1, 2, 0, false}, {"", cap_state("arrangement"), kCapArr, 2, 0, true}},
                        {},
                        {},
                        h.cap().burst_seq,
                        1,
                        false});
  pc::turn(h.engine, h.engine.plugins, h.cx);
  EXPECT_EQ(h.cap().notices, (std::vector<qor_json::Value>{cap_dropped(1, "composition")}));
  EXPECT_EQ(h.stored(1), cap_ref(deck));
  EXPECT_TRUE(owner.owed().empty());
  owner.handoff_tick();
  EXPECT_FALSE(owner.handoff().open());
}

/// A swap that replaces the composition's and the arrangement's chain of
/// slot 1 at once: both old instances owe their reads.
struct SwappingBoth : Capturing {
  SwappingBoth() {
    play({cap_external(1)});
    ready(1);
    hosted(kCapArr, {cap_id(1)});
    hosted(2, {cap_id(1)});
    hosted(kCapArr + 1, {cap_id(1)});
    engine.plugins.composition_chains.find(1)->replaced_by = 2;
    engine.plugins.arrangement_chains.find(kCapArr)->replaced_by = kCapArr + 1;
    (void)pc::start_swap(engine, engine.plugins, {{2, 1, 0, cap_id(1)}, {kCapArr + 1, kCapArr, 0, cap_id(1)}});
    event(sv::ev::Moved{{{1, 0, 3}, {kCapArr, 0, 3}}});
    // The arrangement's old chain is gone already: its read is known only
    // through the swap, so the two reads are not edits of both sets.
    engine.plugins.arrangement_chains.retire(kCapArr);
    (void)bursts();
    (void)sent();
  }
};

TEST(CaptureChoices, WithinASwapTheBestReadOfASlotIsWrittenAndTheLesserOnesAreDroppedOrAskedAgain) {
  const auto junk = std::make_shared<const std::vector<std::byte>>(4, std::byte{1});
  struct Case {
    const char* name;
    bool deck_taken;  // the composition's read is no newer than its last taken state
    bool arrangement_usable;
    bool written;
    std::vector<qor_json::Value> notices;
    std::vector<pc::Instance> asked;
  };
  const Case cases[] = {
      {"the arrangement's edit wins", false, true, true, {cap_dropped(1, "arrangement")}, {}},
      // No notice for a read that brings nothing new.
      {"the composition's read brings nothing new", true, true, true, {}, {}},
      // The winner's state cannot be used: the lesser read is not written
      // either, its instance is asked again.
      {"the winner's state is unusable", false, false, false, {}, {{1, 0}, {kCapArr, 0}}},
  };
  for (const auto& tc : cases) {
    SwappingBoth h;
    if (tc.deck_taken) h.cap().captured_seq[{1, 0}] = 3;
    const auto arr = tc.arrangement_usable ? cap_state("arrangement") : junk;
    h.event(sv::ev::StateRead{"", cap_state("deck"), 1, 3, 1, 0, false});
    h.event(sv::ev::StateRead{"", arr, kCapArr, 3, 1, 0, true});
    h.commands.clear();
    pc::turn(h.engine, h.engine.plugins, h.cx);
    EXPECT_EQ(h.stored(1), tc.written ? std::optional(cap_ref(arr)) : std::nullopt) << tc.name;
    EXPECT_EQ(h.cap().notices, tc.notices) << tc.name;
    auto asked = h.remarks();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, tc.asked) << tc.name;
    if (tc.written) {
      EXPECT_EQ(h.cap().winners.at({cap_id(1), 1}).level, 2) << tc.name;
      EXPECT_TRUE(h.cap().winners.at({cap_id(1), 1}).arrangement) << tc.name;
    }
  }
}

TEST(CaptureChoices, AReadBelowTheStateAlreadyWrittenWithinTheSwapIsDropped) {
  SwappingBoth h;
  h.event(sv::ev::StateRead{"", cap_state("arrangement"), kCapArr, 3, 1, 0, true});
  pc::turn(h.engine, h.engine.plugins, h.cx);
  const auto written = h.stored(1);
  ASSERT_TRUE(written);
  // The composition's old instance answers in a later batch, with a mere move.
  h.event(sv::ev::StateRead{"", cap_state("deck"), 1, 3, 1, 0, false});
  pc::turn(h.engine, h.engine.plugins, h.cx);
  EXPECT_EQ(h.stored(1), written);
  EXPECT_EQ(h.cap().notices, (std::vector<qor_json::Value>{cap_dropped(1, "arrangement")}));
  EXPECT_FALSE(h.cap().swap_read_owed(cap_id(1)));
}

TEST(CaptureChoices, AReplacedInstancesLateReadIsWrittenOnlyWhileTheNewInstanceIsUnedited) {
  const auto other = mt::BlobRef::parse("plugin-state/" + std::string(64, 'b') + ".bin", "plugin-state");
  struct Case {
    const char* name;
    std::function<void(Capturing&)> edit_new;
    bool written;
    bool named = !written;
  };
  // The old instance moved by a parameter set, which the new one carries
  // on from it.
  const auto sets_carried = [](Capturing& h) {
    h.cap().host_edits.insert({1, 0});
    h.engine.plugins.composition_chains.find(2)->carried.push_back({0, 1, 0});
  };
  const Case cases[] = {
      {"the new instance untouched", [](Capturing&) {}, true},
      {"a parameter set on the new instance", [](Capturing& h) { h.cap().host_edits.insert({2, 0}); }, false},
      {"the new instance moved", [](Capturing& h) { h.cap().move_marks[{2, 0}] = 2; }, false},
      {"another state sent to the new instance", [&](Capturing& h) { h.cap().sent(2, 0, 4, other, nullptr); }, false},
      {"the new instance holds another state", [&](Capturing& h) { h.cap().host_refs[{2, 0}] = other; }, false},
      {"sets on both, the new instance carrying the old one's",
       [&](Capturing& h) {
         sets_carried(h);
         h.cap().host_edits.insert({2, 0});
       },
       false, false},
      {"sets on both, the new instance carrying the old one's, and another state sent to it",
       [&](Capturing& h) {
         sets_carried(h);
         h.cap().sent(2, 0, 4, other, nullptr);
       },
       false, false},
      {"sets on both, the old one's not carried",
       [](Capturing& h) {
         h.cap().host_edits.insert({1, 0});
         h.cap().host_edits.insert({2, 0});
       },
       false},
      {"sets on both and the old one's own change, its sets carried",
       [&](Capturing& h) {
         sets_carried(h);
         h.cap().own_edits.insert({1, 0});
         h.cap().host_edits.insert({2, 0});
       },
       false},
      {"the old one moved by more than sets, the new one carrying its sets",
       [&](Capturing& h) {
         h.engine.plugins.composition_chains.find(2)->carried.push_back({0, 1, 0});
         h.cap().host_edits.insert({2, 0});
       },
       false},
  };
  for (const auto& tc : cases) {
    Capturing h;
    ASSERT_EQ(h.swapping_one_for_two(), (std::set<lc::Key>{2})) << tc.name;
    // The swap's burst comes back without the read; the old chain goes.
    h.event(sv::ev::Burst{{}, {}, {}, 1, 1, false});
    pc::turn(h.engine, h.engine.plugins, h.cx);
    h.engine.plugins.composition_chains.retire(1);
    pc::unloaded(h.engine, h.engine.plugins, 1);
    ASSERT_TRUE(h.cap().watches.at({1, 0}).owed) << tc.name;
    tc.edit_new(h);
    const auto late = cap_state("late");
    h.event(sv::ev::StateRead{"", late, 1, 3, 1, 0, false});
    testing::internal::CaptureStderr();
    pc::turn(h.engine, h.engine.plugins, h.cx);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.stored(1), tc.written ? std::optional(cap_ref(late)) : std::nullopt) << tc.name;
    const std::string lost = "qor-core: plugin slot " + cap_id(1).str() +
                             ": the edit since its last capture is lost at a chain swap: the replaced instance "
                             "answered after the new one was edited; the new edits are kept\n";
    EXPECT_EQ(err, tc.named ? lost : "") << tc.name;
    // Either way the read was the one owed: the watch is done.
    EXPECT_TRUE(h.cap().watches.empty()) << tc.name;
  }
}

TEST(CaptureChoices, ARefusedCaptureOfAReplacedInstanceIsOwedAgainUntilItsChainIsGone) {
  struct Case {
    const char* name;
    bool swap_ended, unloaded;
    bool asked, lost;
  };
  const Case cases[] = {
      {"owed to the pending swap", false, false, true, false},
      {"watched while its chain is hosted", true, false, true, false},
      {"watched after its chain went", true, true, false, true},
  };
  for (const auto& tc : cases) {
    Capturing h;
    ASSERT_EQ(h.swapping_one_for_two(), (std::set<lc::Key>{2})) << tc.name;
    if (tc.swap_ended) {
      h.event(sv::ev::Burst{{}, {}, {}, 1, 1, false});
      pc::turn(h.engine, h.engine.plugins, h.cx);
    }
    if (tc.unloaded) {
      h.engine.plugins.composition_chains.retire(1);
      pc::unloaded(h.engine, h.engine.plugins, 1);
    }
    (void)h.sent();
    h.event(sv::ev::StateRead{"", cap_state("old"), 1, 3, 1, 0, false});
    while (h.engine.writer_tx->try_send(svc_test::w::msg::SetRecordingLatency{0, 0})) {}
    h.commands.clear();
    testing::internal::CaptureStderr();
    pc::turn(h.engine, h.engine.plugins, h.cx);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(h.stored(1)) << tc.name;
    const std::vector<pc::Instance> asked = tc.asked ? std::vector<pc::Instance>{{1, 0}} : std::vector<pc::Instance>{};
    EXPECT_EQ(h.remarks(), asked) << tc.name;
    // Still owed unless the chain that could answer is gone.
    EXPECT_EQ(h.cap().swap_read_owed(cap_id(1)), !tc.lost) << tc.name;
    EXPECT_EQ(err.find("lost at a chain swap: the replaced instance's state could not be written") != std::string::npos,
              tc.lost)
        << err;
  }
}

TEST(CaptureChoices, RefusedCapturesAreAskedForAgainAndGivenUpAtTheFifth) {
  Capturing h;
  h.play({cap_external(1)});
  h.ready(1);
  (void)h.sent();
  for (std::uint64_t n = 1; n <= 5; ++n) {
    h.event(sv::ev::Moved{{{1, 0, n + 1}}});
    h.event(sv::ev::StateRead{"", cap_state(fmt::format("s{}", n)), 1, n + 1, 1, 0, false});
    // A full writer queue refuses the submission.
    while (h.engine.writer_tx->try_send(svc_test::w::msg::SetRecordingLatency{0, 0})) {}
    h.commands.clear();
    testing::internal::CaptureStderr();
    pc::apply_reads(h.engine, h.engine.plugins, &h.cx, false, false);
    const std::string err = testing::internal::GetCapturedStderr();
    (void)h.sent();
    EXPECT_FALSE(h.stored(1)) << n;
    if (n < 5) {
      EXPECT_EQ(h.cap().refusal_counts.at(cap_id(1)), n);
      EXPECT_EQ(h.remarks(), (std::vector<pc::Instance>{{1, 0}})) << n;
      continue;
    }
    EXPECT_NE(err.find("qor-core: plugin slot " + cap_id(1).str() +
                       ": its state capture was refused 5 times in a row: the edit since its last capture is lost"),
              std::string::npos)
        << err;
    EXPECT_TRUE(h.remarks().empty());
    EXPECT_TRUE(h.cap().refusal_counts.empty());
    EXPECT_TRUE(h.cap().stale_slots.contains(cap_id(1)));
    EXPECT_FALSE(h.cap().moved_slots.contains(cap_id(1)));
  }
}

}  // namespace plugin_capture_test
