// The playback owner on its own: start and device choice, the dummy
// device's thread, clocks and heard frames, and the notice forms.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "audio_bytes.hpp"
#include "one_scene_doc.hpp"
#include "qor_engine_core/playback/play.hpp"
#include "qor_ffi/time_constraint.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_package/hash.hpp"
#include "qor_vhal/vhal.h"

namespace play_test {

namespace play = qor_engine_core::play;
namespace ca = qor_ffi::coreaudio;
using qor_json::Value;

// Polls the condition about every 10 ms and returns at the first success; 300 tries give roughly
// three seconds, plus one last check after the final sleep. The condition runs on the calling
// thread, so tests put tick() and even recompile() inside it: nothing else drives the owner while
// they wait. It may be called up to tries + 1 times, so its side effects must bear repeating.
template <class F>
bool wait_for(F&& ready, int tries = 300) {
  for (int i = 0; i < tries; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// Tests compare whole notices as text, so the keys in every expected string must stand in the
// order the writer emits them, which is alphabetical here, and with no spaces.
std::string text(const Value& v) { return qor_json::compact(v); }

// The block and the rate together set the thread's period: 512 frames at 48 kHz is about 10.7 ms.
// The sleeps in the dummy thread tests are chosen against that figure.
play::AudioConfig dummy(std::uint64_t frames = 512, double rate = 48000) {
  play::AudioConfig c;
  c.device = play::DeviceChoice{play::DeviceChoice::Dummy{}};
  c.dummy_block_frames = frames;
  c.dummy_rate_hz = rate;
  return c;
}

// The virtual device library is handed over for both paths the opener takes, so the tests meet the
// devices they added themselves and not the machine's own. Its state outlives a single Play, which
// is why the tests call qor_vhal_reset() before adding devices.
play::AudioConfig vhal(std::string uid) {
  play::AudioConfig c;
  c.device = play::DeviceChoice{play::DeviceChoice::Uid{std::move(uid)}};
  c.opener = [] { return ca::mac::CoreAudio::open({QOR_VHAL_LIBRARY, QOR_VHAL_LIBRARY}); };
  return c;
}

// ------------------------------------------------------------------ start

TEST(PlayStart, TheDummyBlockAndRateMustGiveAPeriodAboveTheFloor) {
  struct Row {
    std::uint64_t frames;
    double rate;
    bool starts;
  };
  // 32 frames at 48 kHz is 0.667 ms and starts, while 31 frames is 0.646 ms and does not, so the
  // floor lies between the two. 512 frames at 0.5 Hz would be a period of 1024 s, far above the
  // floor, and is still refused: a long period alone is not enough.
  for (const Row& r : {Row{32, 48000, true}, Row{31, 48000, false}, Row{0, 48000, false}, Row{512, 0.5, false},
                       Row{512, 44100, true}}) {
    auto p = play::Play::start(dummy(r.frames, r.rate), {});
    EXPECT_EQ(p.has_value(), r.starts) << r.frames << " @ " << r.rate;
    if (!p) {
      // Only the prefix is pinned; the wording after it may change without breaking this test.
      EXPECT_TRUE(p.error().starts_with("the device configuration is refused: ")) << p.error();
    }
  }
}

// A dummy device that was asked for is not a fallback, so nothing is told. The thread may exist
// already, but it counts no block until the device is started.
TEST(PlayStart, TheDummyChoiceQueuesNoNoticeAndLeavesTheDeviceStopped) {
  auto p = play::Play::start(dummy(256, 44100), {});
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE((*p)->take_notices().empty());
  EXPECT_TRUE((*p)->on_dummy());
  EXPECT_FALSE((*p)->device_started());
  EXPECT_EQ((*p)->block_frames(), 256u);
  EXPECT_EQ((*p)->rate_hz(), 44100.0);
  EXPECT_EQ((*p)->dummy()->blocks(), 0u);
}

TEST(PlayStart, AnUnknownUidFallsBackToTheDummyDeviceWithOneNotice) {
  qor_vhal_reset();
  qor_vhal_device_config c;
  qor_vhal_default_config(&c);
  // One device does exist, under another UID, so the refusal below comes from the failed lookup
  // and not from an empty device list.
  ASSERT_NE(qor_vhal_add_device(&c), 0u);
  auto cfg = vhal("no-such-device");
  // 128 differs from the 512 used elsewhere, which shows that the fallback takes its block from
  // the dummy settings of the same configuration.
  cfg.dummy_block_frames = 128;
  auto p = play::Play::start(std::move(cfg), {});
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE((*p)->on_dummy());
  EXPECT_EQ((*p)->block_frames(), 128u);
  const auto notices = (*p)->take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(text(notices[0]),
            R"({"device":"no-such-device","fallback":"dummy","kind":"deviceRefused","reason":"noSuchDevice",)"
            R"("uid":"no-such-device","why":"no audio device has the UID \"no-such-device\""})");
}

// The device is set to 256 frames at 44.1 kHz and the configuration asks for neither, so the
// values read back can only have come from the device. Starting is a separate step: opening the
// device leaves it stopped.
TEST(PlayStart, AFoundDeviceRunsAtItsOwnBlockAndRate) {
  for (const bool mute : {false, true}) {
    qor_vhal_reset();
    qor_vhal_device_config c;
    qor_vhal_default_config(&c);
    c.buffer_frames = 256;
    c.nominal_rate = 44100;
    ASSERT_NE(qor_vhal_add_device(&c), 0u);
    auto config = vhal("vhal-out");
    config.mute = mute;
    auto p = play::Play::start(config, {});
    ASSERT_TRUE(p) << p.error();
    ASSERT_FALSE((*p)->on_dummy());
    EXPECT_EQ((*p)->block_frames(), 256u);
    EXPECT_EQ((*p)->rate_hz(), 44100.0);
    // The status read says whether the device was opened muted.
    EXPECT_EQ(*(*p)->status().find("device")->find("muted"), Value(mute));
    (*p)->start_device();
    EXPECT_TRUE((*p)->device_started());
    (*p)->stop_device();
    EXPECT_FALSE((*p)->device_started());
  }
}

TEST(PlayStart, ARefusedStartWithoutADummyThreadLeavesTheDeviceStoppedAndTheGraphHome) {
  qor_vhal_reset();
  qor_vhal_device_config c;
  qor_vhal_default_config(&c);
  ASSERT_NE(qor_vhal_add_device(&c), 0u);
  auto p = play::Play::start(vhal("vhal-out"), {});
  ASSERT_TRUE(p) << p.error();
  // From here on the virtual device answers a start with an error status. Opening has already
  // succeeded, so this is a failure at start time, unlike the unknown UID, which fails at open
  // time.
  ASSERT_EQ(qor_vhal_force_call_status("AudioDeviceStart", 0x21737461), 0);
  // The fallback is blocked as well: without its thread the dummy device cannot take over, and the
  // owner has nowhere to hand the realtime object.
  play::Driver::fail_next_spawn_for_tests(true);
  (*p)->want_device();
  // The real device stays, stopped: nothing is recorded as started, and the
  // realtime object stays with the control side, so plans still take effect.
  EXPECT_FALSE((*p)->on_dummy());
  EXPECT_FALSE((*p)->device_started());
  // The wish to run survives the double failure, so a later want_device() can still satisfy it.
  EXPECT_TRUE((*p)->start_pending());
  EXPECT_TRUE((*p)->holds_realtime());
  const auto notices = (*p)->take_notices();
  // Two things failed, the device and the thread behind the fallback, but the user is told once.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].find("kind")->get_string(), std::optional<std::string_view>("deviceRefused"));
  // Once a dummy thread can start, the owed start goes to it.
  qor_vhal_reset();
  (*p)->want_device();
  // The second want_device() ends on the dummy device although the reset cleared the forced
  // status, because the reset also removed the virtual device added above.
  EXPECT_TRUE((*p)->device_started());
  EXPECT_TRUE((*p)->on_dummy());
}

TEST(PlayStart, ARefusedStartHandsTheGraphToTheDummyDeviceAndAStopBringsItHome) {
  qor_vhal_reset();
  qor_vhal_device_config c;
  qor_vhal_default_config(&c);
  ASSERT_NE(qor_vhal_add_device(&c), 0u);
  auto p = play::Play::start(vhal("vhal-out"), {});
  ASSERT_TRUE(p) << p.error();
  // The realtime object is on the control side whenever no device runs. Ownership moves to the
  // device's thread at the start and has to come back after a stop, and the checks below follow it
  // both ways.
  EXPECT_TRUE((*p)->holds_realtime()) << "no device runs yet";
  ASSERT_EQ(qor_vhal_force_call_status("AudioDeviceStart", 0x21737461), 0);
  (*p)->want_device();
  ASSERT_TRUE((*p)->on_dummy());
  EXPECT_TRUE((*p)->device_started());
  EXPECT_FALSE((*p)->holds_realtime());
  const auto* d = (*p)->dummy();
  // Both waiting loops measure from this one moment, so the blocks and the return of the object
  // share a limit of five seconds.
  const auto t0 = std::chrono::steady_clock::now();
  while (d->blocks() < 3 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(d->blocks(), 3u) << "the dummy thread runs the graph";
  // Blocks run under a realtime deadline, so the thread counts allocations made there, and a
  // single one fails the test.
  EXPECT_EQ(d->rt_allocations(), 0u);
  (*p)->stop_device();
  while (!(*p)->holds_realtime() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) (void)(*p)->tick();
  // stop_device() alone does not promise the object is back: the loop above keeps ticking until
  // the control side holds it, since the thread may still be inside a block.
  EXPECT_TRUE((*p)->holds_realtime());
  qor_vhal_reset();
}

TEST(PlaySwitchDevice, TheSystemDefaultAtAnotherRateIsSetToTheEnginesWhenItOffersIt) {
  struct Row {
    double max_rate;
    const char* reason;  // empty: switched
  };
  // The engine runs at 48 kHz; the default device runs at 44.1 kHz and offers
  // up to `max_rate`. One 1 Hz short counts as offering it (2 Hz of slack),
  // so the write is tried, and this device refuses it.
  for (const Row& r : {Row{48000, ""}, Row{47999, "rateNotSet"}, Row{47000, "rateDiffers"}}) {
    // Each row starts from an empty device list; otherwise the devices and the default output of
    // the row before would still be there.
    qor_vhal_reset();
    qor_vhal_device_config a;
    qor_vhal_default_config(&a);
    a.uid = "vhal-a";
    ASSERT_NE(qor_vhal_add_device(&a), 0u);
    qor_vhal_device_config b;
    qor_vhal_default_config(&b);
    b.uid = "vhal-b";
    b.name = "Desk";
    b.nominal_rate = 44100;
    b.rate_range_count = 1;
    // The range runs from 44,100 Hz to the row's maximum. 48,000 includes the engine's rate;
    // 47,999 is 1 Hz short and within the slack, so the set is tried and fails as rateNotSet;
    // 47,000 is 1,000 Hz short and is turned down as rateDiffers.
    b.rate_ranges[0][0] = 44100;
    b.rate_ranges[0][1] = r.max_rate;
    b.buffer_frames = 256;
    const std::uint32_t desk = qor_vhal_add_device(&b);
    ASSERT_NE(desk, 0u);
    auto p = play::Play::start(vhal("vhal-a"), {});
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ((*p)->rate_hz(), 48000.0);
    // The default changes only after the engine has started on the first device, so the engine's
    // 48 kHz is fixed by then and the new device has to follow it.
    ASSERT_EQ(qor_vhal_set_default_output(desk), 0);
    const Value answer = (*p)->use_system_default(false);
    // An empty reason marks the row that switches; it needs no check of a refusal, hence the
    // continue.
    if (*r.reason == 0) {
      EXPECT_EQ(text(answer), R"({"deviceName":"Desk","success":true,"switched":true})") << r.max_rate;
      EXPECT_EQ((*p)->hal()->config().uid, "vhal-b");
      // The device came up at 44.1 kHz, so 48,000 here shows its rate was really changed and the
      // engine's was not.
      EXPECT_EQ((*p)->hal()->config().sample_rate, 48000.0);
      continue;
    }
    const Value* reason = answer.find("reason");
    // A missing reason reads as an empty string, so an unexpected success fails with the whole
    // answer printed instead of dereferencing null.
    EXPECT_EQ(reason ? reason->get_string().value_or("") : "", r.reason) << text(answer);
    // A refused switch must leave the engine where it was: the running configuration is replaced
    // only once the new device is accepted.
    EXPECT_EQ((*p)->hal()->config().uid, "vhal-a") << "the old device stays";
    if (std::string_view(r.reason) == "rateDiffers") {
      EXPECT_EQ(text(answer), R"({"error":"Desk does not support 48000 Hz (it runs at 44100 Hz); the engine runs at )"
                              R"(48000 Hz","reason":"rateDiffers","success":false})");
    }
  }
  qor_vhal_reset();
}

// ------------------------------------------------------------ dummy thread

TEST(DummyDevice, RunsBlocksOnlyWhileRunningAndNotHeld) {
  auto p = play::Play::start(dummy(), {});
  ASSERT_TRUE(p);
  auto& owner = **p;
  // 40 ms is nearly four periods of 10.7 ms, long enough for a thread that ignored the stopped
  // state to show itself in the block count or the cursor.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(owner.dummy()->blocks(), 0u) << "no block before the device starts";
  EXPECT_EQ(owner.graph().counters()->cursor.get(), 0u);
  owner.start_device();
  ASSERT_TRUE(wait_for([&] { return owner.dummy()->blocks() >= 5; }));
  owner.stop_device();
  // A block that saw the device running before the stop may still finish,
  // however late its thread is kept off the core; none starts after it.
  const auto at_stop = owner.dummy()->blocks();
  // 80 ms is about seven and a half periods, so a thread that went on running would pass the one
  // extra block allowed below by a wide margin.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_LE(owner.dummy()->blocks(), at_stop + 1) << "stopped within one period";
  EXPECT_EQ(owner.dummy()->rt_allocations(), 0u);
}

// The dummy device's thread keeps the default class; a lab build can give it
// an output device's IO policy, one step above the chain threads it wakes,
// where the system allows a realtime policy at all.
TEST(DummyDevice, ItsThreadKeepsTheDefaultClassUnlessTheLabGivesItTheDeviceIoPolicy) {
  // Holds the priority the system grants a chain thread, or 0 when it refuses the time constraint.
  // It is measured on a thread of its own so that the test's thread keeps its class, and the join
  // makes the value safe to read afterwards.
  int chain = 0;
  std::thread([&] {
    if (!qor_ffi::bridge::set_time_constraint(std::chrono::microseconds(2667), std::chrono::microseconds(1333),
                                              std::chrono::microseconds(2667)))
      return;
    sched_param sp{};
    (void)::sched_getparam(0, &sp);
    chain = sp.sched_priority;
  }).join();
  for (const bool lab : {false, true}) {
    // The switch is global to Driver, so it is set just before the start and put back right after
    // it; otherwise the dummy threads of later tests would inherit it.
    play::Driver::device_io_policy_for_lab(lab);
    auto p = play::Play::start(dummy(), {});
    play::Driver::device_io_policy_for_lab(false);
    ASSERT_TRUE(p);
    // The thread names itself once its class is set.
    pid_t tid = 0;
    // The thread is not reachable through the owner, so it is looked up among the process's tasks
    // by name. Linux keeps at most 15 characters of a thread's name, and this one has 12, so it
    // can be compared whole.
    ASSERT_TRUE(wait_for([&] {
      for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(t.path() / "comm"), name);
        if (name == "qor-dummy-io") tid = static_cast<pid_t>(std::stol(t.path().filename().string()));
      }
      return tid != 0;
    }));
    sched_param sp{};
    ASSERT_EQ(::sched_getparam(tid, &sp), 0);
    // Linux reports the reset-on-fork flag in the same integer as the policy, so it is masked off
    // before comparing.
    const int policy = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    // Where the system refuses realtime classes, chain stays 0 and the lab run must fall back to
    // the default class too. That keeps the test meaningful on machines without the privilege.
    if (!lab || chain == 0) {
      EXPECT_EQ(policy, SCHED_OTHER) << "lab " << lab;
    } else {
      EXPECT_EQ(policy, SCHED_FIFO);
      // One step above matters under SCHED_FIFO: a thread of equal priority would not preempt a
      // running chain thread, while a higher one does.
      EXPECT_EQ(sp.sched_priority, chain + 1);
    }
  }
}

TEST(DummyDevice, HoldKeepsTimeWithoutBlocks) {
  auto cfg = dummy();
  // The start receives a copy of the configuration, but the copy shares this flag through the
  // pointer. That is how the store(false) below reaches a thread that is already running.
  cfg.hold = std::make_shared<std::atomic<bool>>(true);
  auto p = play::Play::start(cfg, {});
  ASSERT_TRUE(p);
  (*p)->start_device();
  // 60 ms covers more than five periods with the device started, so a count of 0 is the work of
  // the hold and not of a thread that was slow to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ((*p)->dummy()->blocks(), 0u);
  cfg.hold->store(false);
  EXPECT_TRUE(wait_for([&] { return (*p)->dummy()->blocks() > 0; }));
}

// The idle stop is decided in tick() from the graph's count of silent frames. The test makes the
// count pass five seconds with a preview playing, then removes the preview and expects the same
// silence to stop the device.
TEST(DummyDevice, TheIdleStopNeverStopsAPreviewInProgress) {
  auto p = play::Play::start(dummy(), {});
  ASSERT_TRUE(p);
  auto& owner = **p;
  // A silent file playing in the preview player while every clock stands.
  owner.preview().file =
      qor_graph::desc::SampleBuffer::make(7, {std::vector<float>(480000, 0.0f), std::vector<float>(480000, 0.0f)}, 48000);
  owner.preview().playing = true;
  play::Doc doc;
  // Two decks without scenes: the project compiles and publishes, but no clock or clip adds sound,
  // so the silence counter grows without interruption.
  auto project = std::make_shared<qor_model::types::Project>();
  project->decks[0] = std::make_shared<qor_model::types::Deck>();
  auto b = std::make_shared<qor_model::types::Deck>();
  b->id = qor_model::types::DeckId{qor_model::types::DeckId::LoopB};
  project->decks[1] = b;
  doc.project = project;
  ASSERT_EQ(owner.recompile(doc), play::Outcome::Published);
  owner.start_device();
  ASSERT_TRUE(wait_for([&] {
    (void)owner.tick();
    // The threshold is 244,800 frames, five seconds plus a tenth as margin. The wait allows 800
    // tries, about eight seconds, and the silent file lasts ten, so the preview cannot run out
    // before the check.
    return owner.graph().counters()->silent_frames.get() >= 5 * 48000 + 4800;
  }, 800));
  (void)owner.tick();
  EXPECT_TRUE(owner.device_started()) << "five seconds of silence, but a preview plays";
  // Without the preview the same silence stops the device.
  owner.preview().playing = false;
  // The command number is raised after the flag is cleared and before preview_send(), so what is
  // sent already carries both changes.
  ++owner.preview().command;
  owner.preview_send();
  EXPECT_TRUE(wait_for([&] {
    (void)owner.tick();
    return !owner.device_started();
  }));
}

// ------------------------------------------------------------ player files

TEST(PlayerFiles, TheReconciliationKeepsWhatTheDecksLoopsAndThePreviewPlay) {
  // Holds are counted per file and reconciled against what is in use: outgoing and current loops,
  // the preview's file and the pending loads passed in. A file found in none of them gives back
  // every hold at once.
  auto p = play::Play::start(dummy(), {});
  ASSERT_TRUE(p);
  auto& owner = **p;
  ASSERT_NE(owner.store(), nullptr);
  play::Hash heard{}, queued{}, previewed{};
  heard[0] = 0x11, queued[0] = 0x22, previewed[0] = 0x33;
  // The buffer's id is the first hash byte moved to the top, so 0x11 becomes 0x1100000000000000.
  // The loops' names have nothing to do with the acquired path, so this id is what ties a loaded
  // loop to its hash.
  const auto id = [](const play::Hash& h) { return std::uint64_t{h[0]} << 56; };
  const auto buffer = [&](const play::Hash& h) {
    return qor_graph::desc::SampleBuffer::make(id(h), {std::vector<float>(64, 0.0f)}, 48000);
  };
  // The first hash is acquired twice and so has two holds. The path names no file: acquiring
  // counts the hold without waiting for a successful read.
  for (const auto* h : {&heard, &heard, &queued, &previewed}) ASSERT_TRUE(owner.player_acquire(*h, "/nonexistent.wav"));
  auto& deck = owner.perf();
  deck.outgoing = play::LoadedLoop{"a.wav", "", buffer(heard), 1};
  deck.current = play::LoadedLoop{"b.wav", "", buffer(queued), 2};
  owner.preview().file = buffer(previewed);
  // An entry that has left the store reads as 0 holds, so the checks do not depend on whether a
  // released file's entry is kept.
  const auto holds = [&](const play::Hash& h) {
    const auto* e = owner.store()->entry(h);
    return e ? e->holds : 0u;
  };
  // With nothing pending, each file survives only through the deck or the preview. The two holds
  // of the outgoing loop both stay: reconciling does not trim a file in use down to one.
  owner.reconcile_player_files({});
  EXPECT_EQ(holds(heard), 2u) << "the loop still heard while a queued one waits";
  EXPECT_EQ(holds(queued), 1u);
  EXPECT_EQ(holds(previewed), 1u);
  deck.outgoing.reset();
  owner.preview().file.reset();
  // The preview no longer has the buffer, so only the pending list protects its file now. Without
  // that list, a load on its way to the player would lose its file before it arrived.
  owner.reconcile_player_files({previewed});
  EXPECT_EQ(holds(heard), 0u) << "both of its loads are given back";
  EXPECT_EQ(holds(queued), 1u);
  EXPECT_EQ(holds(previewed), 1u) << "a load still pending keeps its file";
}

TEST(PlayerFiles, TheTickCompilesAChangedPerformanceDeckOnce) {
  auto p = play::Play::start(dummy(), {});
  ASSERT_TRUE(p);
  auto& owner = **p;
  (void)owner.tick();
  // The tick before this one absorbs whatever the start left to do, so false here is the resting
  // state the next checks are compared with.
  EXPECT_FALSE(owner.tick());
  owner.perf().changed = true;
  EXPECT_TRUE(owner.tick());
  // The tick clears the mark itself. If it stayed set, every later tick would compile again.
  EXPECT_FALSE(owner.perf().changed);
  EXPECT_FALSE(owner.tick());
}

// -------------------------------------------------------------- switches

namespace mt = qor_model::types;

// The two characters give the track's id its ending and the first of them the scene's: "a1" gives
// a track ending in a1 and a scene ending in 5a. They must be hex digits, since the parse result
// is used unchecked. Calling it again with the same characters but another dormant flag gives the
// same identities with different content, which is how the tests build an edit.
mt::ScenePtr switch_scene(const char* id, bool dormant) {
  auto t = std::make_shared<mt::Track>();
  t->id = *qor_model::uuid::Uuid::parse(std::string("00000000-0000-4000-8000-0000000000") + id);
  t->dormant = dormant;
  auto s = std::make_shared<mt::Scene>();
  s->id = *qor_model::uuid::Uuid::parse(std::string("00000000-0000-4000-8000-00000000005") + id[0]);
  s->length_bars = 4;
  s->tracks.push_back(t);
  return s;
}

/// Deck A with the two scenes, deck B empty.
std::shared_ptr<mt::Project> switch_song(mt::ScenePtr a, mt::ScenePtr b) {
  auto project = std::make_shared<mt::Project>();
  auto deck = std::make_shared<mt::Deck>();
  deck->scenes = {std::move(a), std::move(b)};
  project->decks[0] = deck;
  auto other = std::make_shared<mt::Deck>();
  // The first deck keeps the default id, so the second needs its own; two decks left at the
  // default would be indistinguishable.
  other->id = mt::DeckId{mt::DeckId::LoopB};
  project->decks[1] = other;
  return project;
}

// Only the active scene of deck A is chosen here; the project is shared by pointer. Two documents
// made from the same song therefore differ in nothing but the scene, which the owner sees as a
// switch and not as an edit.
play::Doc switch_doc(const std::shared_ptr<mt::Project>& p, const mt::ScenePtr& active) {
  play::Doc d;
  d.project = p;
  d.session.decks[0].active_scene = active->id;
  return d;
}

// --------------------------------------------------------------- ring pool

TEST(PlayRings, TheStreamedClipsOfTheProjectsScenesKeepRingsReady) {
  // A 3-second stereo file above a 64 KiB resident limit streams; a clip of
  // exactly two seconds of it plays from its head and needs no ring.
  struct Row {
    std::uint64_t frames;
    std::uint64_t rings;
  };
  // At 48 kHz, 96,000 frames are exactly two seconds and fit the resident head; one frame more
  // needs a ring.
  for (const Row& row : {Row{96'000, 0}, Row{96'001, 1}}) {
    // The process id keeps test processes running side by side out of each other's folders.
    const auto root = std::filesystem::temp_directory_path() / ("qor-play-rings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "audio");
    const std::string bytes = audio_bytes::wav(48000, 2, 144'000);
    // The file is named after the hash of its own bytes, which is the form of reference
    // BlobRef::parse is given below and the one blob_sha later reads the hash from.
    const std::string path = "audio/" + qor_package::hash::sha256(bytes) + ".wav";
    std::ofstream(root / path, std::ios::binary) << bytes;
    auto cfg = dummy();
    cfg.resident_limit = 65536;
    auto p = play::Play::start(cfg, {});
    ASSERT_TRUE(p);
    auto& owner = **p;
    // The clip lies on a scene no deck plays: the pool still covers it.
    auto track = std::make_shared<mt::Track>();
    track->id = *qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-0000000000c0");
    track->audio_clips.push_back(std::make_shared<mt::AudioClip>(
        mt::AudioClip{*qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-0000000000c1"),
                      *mt::BlobRef::parse(path, "audio"), 48000, 0, 0, row.frames, 0, {}}));
    auto idle = std::make_shared<mt::Scene>();
    idle->id = *qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-00000000005b");
    idle->length_bars = 4;
    idle->tracks.push_back(track);
    auto playing = switch_scene("a1", false);
    play::Doc doc = switch_doc(switch_song(playing, idle), playing);
    doc.package_root = root;
    const auto hash = *qor_compile::samples::blob_sha(idle->tracks[0]->audio_clips[0]->source);
    // The file's class is known only after it has been loaded, so each pass ticks, compiles again
    // and ticks once more. For the row without rings the second condition holds from the start,
    // and only the class decides.
    ASSERT_TRUE(wait_for([&] {
      (void)owner.tick();
      (void)owner.recompile(doc);
      (void)owner.tick();
      return owner.store()->class_of(hash) == qor_audio::store::SampleClass::Streamed &&
             owner.store()->ring_pool_stats()[0] >= row.rings;
    }));
    // A few more ticks give the pool the chance to grow past the expected number; the wait above
    // only proves that it reached it.
    for (int i = 0; i < 3; ++i) (void)owner.tick();
    EXPECT_EQ(owner.store()->ring_pool_stats()[0], row.rings) << row.frames << " frames";
    // The owner is released before its package folder is deleted, so nothing is reading from the
    // files when they go.
    p->reset();
    std::filesystem::remove_all(root);
  }
}

// Every test on this fixture begins with deck A playing the first scene and a switch to the second
// already compiled, waiting for the loop boundary. The loop lasts eight seconds, so a test has to
// finish its checks before the boundary if it relies on the switch still waiting.
class PlaySwitch : public ::testing::Test {
 protected:
  // Virtual because SetUp() starts the owner from it: a derived fixture changes the configuration
  // before the first compile and not after.
  virtual play::AudioConfig config() const { return dummy(); }
  void SetUp() override {
    auto p = play::Play::start(config(), {});
    // A fatal failure in SetUp() keeps the test body from running, so the bodies may use the owner
    // without checking it.
    ASSERT_TRUE(p) << p.error();
    owner = std::move(*p);
    a = switch_scene("a1", false);
    b = switch_scene("b2", false);
    song = switch_song(a, b);
    ASSERT_EQ(owner->recompile(switch_doc(song, a)), play::Outcome::Published);
    owner->deck_play(0);
    // Playing: the clock's commands are in force and the loop (8 s) is laid.
    ASSERT_TRUE(wait_for([&] {
      (void)owner->tick();
      return owner->graph().clock_in_force(0) && owner->graph().current_plan() != 0 &&
             owner->graph().counters()->cursor.get() > 4096;
    }));
    ASSERT_EQ(owner->recompile(switch_doc(song, b)), play::Outcome::Published);
    ASSERT_EQ(owner->graph().boundary_armed(), std::optional<std::uint32_t>(0)) << "the switch waits for the boundary";
    (void)owner->take_notices();
  }
  void TearDown() override { owner.reset(); }
  std::uint64_t refused() const {
    // 99 stands for a missing or non-numeric counter, so it cannot pass for a genuine 0 or 1.
    return owner->status().find("switchJoin")->find("refusedEdited")->get_u64().value_or(99);
  }

  // Declared first, the owner would be destroyed last, after the scenes and the song. TearDown()
  // resets it explicitly so that it goes first.
  std::unique_ptr<play::Play> owner;
  mt::ScenePtr a, b;
  std::shared_ptr<mt::Project> song;
};

TEST_F(PlaySwitch, ARecompileWithTheSameInputsPublishesTheOldSceneNowAndReArmsTheSwitch) {
  const std::uint64_t before = owner->graph().counters()->compile_count.get();
  EXPECT_EQ(owner->recompile(switch_doc(song, b)), play::Outcome::Published);
  // The inputs are identical, yet one compile is counted: with a switch still waiting, the repeat
  // joins the old scene's plan and so has work to do. On a stopped deck the same repeat compiles
  // nothing.
  EXPECT_EQ(owner->graph().counters()->compile_count.get(), before + 1) << "the old scene went out at once";
  ASSERT_NE(owner->graph().rearm_model(0), nullptr) << "the new graph waits to be re-armed";
  // Once the joined plan is taken, the switch is published again at its frame.
  EXPECT_TRUE(wait_for([&] {
    (void)owner->tick();
    // Both halves are needed. An empty re-arm slot alone could also mean that the switch was
    // dropped; the armed boundary shows it was published again.
    return owner->graph().rearm_model(0) == nullptr && owner->graph().boundary_armed() == std::optional<std::uint32_t>(0);
  }));
  EXPECT_EQ(owner->status().find("switchJoin")->find("rearmLate")->get_u64(), std::optional<std::uint64_t>(0));
  EXPECT_TRUE(owner->take_notices().empty());
}

// Joining rebuilds the scene that is still sounding, which works only while its chains match the
// ones that are live. After an edit they do not, so the join is refused, the boundary stays armed
// and the refusal is counted and told once for the switch, not once per recompile.
TEST_F(PlaySwitch, APlayingSceneWhoseChainsChangedDefersTheJoinAndTellsItOnce) {
  // Scene A's track goes dormant: the live chains would host A otherwise than it played.
  auto edited = switch_song(switch_scene("a1", true), b);
  (void)owner->recompile(switch_doc(edited, b));
  (void)owner->take_notices();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(owner->recompile(switch_doc(edited, b)), play::Outcome::Unchanged);
    const auto notices = owner->take_notices();
    if (i == 0) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(text(notices[0]), R"({"count":1,"kind":"chainJoinDeferred","reason":"playingSceneEdited",)"
                                  R"("sceneId":"00000000-0000-4000-8000-00000000005a"})");
    } else {
      EXPECT_TRUE(notices.empty()) << "once per switch";
    }
  }
  // Two repeats were refused in the loop, but the counter, like the notice, moves once per switch.
  EXPECT_EQ(refused(), 1u);
  EXPECT_EQ(owner->graph().rearm_model(0), nullptr);
  EXPECT_EQ(owner->graph().boundary_armed(), std::optional<std::uint32_t>(0)) << "the switch keeps its boundary";
}

/// The decks' path delayed by 256 frames in front of the output.
class PlaySwitchDelayed : public PlaySwitch {
 protected:
  play::AudioConfig config() const override {
    auto c = dummy();
    // The delay goes into the upper 32 bits of the setting, so 256 frames is 256 shifted left by
    // 32; the lower half stays 0.
    c.compose_setting = std::uint64_t{256} << 32;
    return c;
  }
};

TEST_F(PlaySwitchDelayed, TheRebuiltOldSceneKeepsTheDecksOutputLatency) {
  // Recognises the delay by the fixed id of its node, so it can be asked of the published graph
  // and of the one waiting to be re-armed alike. If either lacked the node, the decks would jump
  // by 256 frames when one graph replaced the other.
  const auto delayed = [](const qor_graph::desc::GraphDesc& g) {
    const qor_graph::desc::NodeId latency{qor_graph::desc::Uuid{0, 0x57440000}, qor_graph::desc::Role{6}};
    return std::any_of(g.nodes.begin(), g.nodes.end(), [&](const auto& n) { return n.id == latency; });
  };
  ASSERT_TRUE(delayed(owner->graph().model()));
  EXPECT_EQ(owner->recompile(switch_doc(song, b)), play::Outcome::Published);
  ASSERT_NE(owner->graph().rearm_model(0), nullptr);
  EXPECT_TRUE(delayed(owner->graph().model())) << "the old scene published at once";
  EXPECT_TRUE(delayed(*owner->graph().rearm_model(0))) << "the switch re-armed behind it";
}

TEST_F(PlaySwitch, AStartBesideADeckWhoseSwitchWaitsForItsBoundaryRunsAtOnce) {
  // The switch is heard from deck A's boundary on, seconds away: until then
  // the plan in force is the one deck B starts on.
  owner->deck_play(1);
  // A start is normally held back while a newly published plan is not yet in force. A plan waiting
  // for another deck's boundary does not count as that, or deck B would stay silent for seconds.
  EXPECT_TRUE(owner->graph().clock_record(1).running);
  EXPECT_FALSE(owner->run_owed(1));
  EXPECT_EQ(owner->graph().boundary_armed(), std::optional<std::uint32_t>(0));
}

TEST_F(PlaySwitch, ASwitchOnAStoppedDeckRecordsNothingToJoin) {
  owner->deck_stop(0);
  // Stopping the deck removes the reason to wait for a boundary: no loop end is coming. The
  // waiting switch must therefore be let go before the next recompile is judged.
  ASSERT_TRUE(wait_for([&] {
    (void)owner->tick();
    return owner->graph().clock_in_force(0) && !owner->graph().boundary_armed();
  }));
  EXPECT_EQ(owner->recompile(switch_doc(song, a)), play::Outcome::Published);
  const std::uint64_t before = owner->graph().counters()->compile_count.get();
  EXPECT_EQ(owner->recompile(switch_doc(song, a)), play::Outcome::Unchanged);
  // No compile at all: with the deck stopped there is no sounding scene to join, so identical
  // inputs end early as Unchanged.
  EXPECT_EQ(owner->graph().counters()->compile_count.get(), before);
}

TEST(PlayTimes, EachRecompileWritesOneRecordOfItsOutcomeDurationsAndPlacement) {
  struct Row {
    std::size_t ring;
    std::uint64_t writes;
  };
  // Three recompiles follow in each row. With two slots the records go to 0, 1 and 0 again, so
  // writes reaches 3 shows that it counts records and not slots. With no slots writes stays 0, and
  // the index must never be reduced by the length.
  for (const Row r : {Row{2, 3}, Row{0, 0}}) {
    auto cfg = dummy();
    cfg.recompile_times = std::make_shared<play::RecompileTimes>(r.ring);
    auto p = play::Play::start(cfg, {});
    ASSERT_TRUE(p) << p.error();
    auto& owner = **p;
    auto a = switch_scene("a1", false);
    auto song = switch_song(a, switch_scene("b2", false));
    (void)owner.recompile(std::nullopt);
    EXPECT_EQ(owner.recompile(switch_doc(song, a)), play::Outcome::Published);
    EXPECT_EQ(owner.recompile(switch_doc(song, a)), play::Outcome::Unchanged);
    const auto& t = *cfg.recompile_times;
    EXPECT_EQ(t.writes.load(), r.writes) << "a ring of length 0 is never written";
    EXPECT_TRUE(t.qos_raised.load());
    std::uint64_t noted = 0;
    // Placement is counted apart from the ring, so six notes are expected in both rows: two for
    // each of three recompiles. The sum runs over every counter because the scheduler may move the
    // thread between them.
    for (unsigned cpu = 0; cpu <= 64; ++cpu) noted += t.placement.count(cpu);
    EXPECT_EQ(noted, 6u) << "before and after each recompile";
    if (r.ring == 0) continue;
    // The third record took slot 0 again; slot 1 is the publication.
    const auto& rec = t.ring[1];
    EXPECT_EQ(rec[0].load(), 2u);
    EXPECT_GT(rec[2].load(), 0u);
    EXPECT_GT(rec[3].load(), 0u);
    EXPECT_EQ(rec[4].load(), 0u) << "no stream binding";
    // Word 1 is the whole duration and words 2, 3 and 5 are parts of it. Time between the parts
    // belongs to none of them, hence at least and not equal.
    EXPECT_GE(rec[1].load(), rec[2].load() + rec[3].load() + rec[5].load());
    // The two processors share one word, the earlier in the low half and the later in the high
    // half. A half must be nonzero even for a run on processor 0, so that 0 can mean nothing was
    // noted.
    EXPECT_NE(rec[6].load() & 0xffffffffu, 0u) << "the processor before";
    EXPECT_NE(rec[6].load() >> 32, 0u) << "the processor after";
    for (std::size_t w = 7; w < play::RecompileTimes::kWords; ++w) EXPECT_EQ(rec[w].load(), 0u) << w;
    // Word 0 is the outcome: 0 for the Unchanged third recompile here, against 2 for the
    // publication in slot 1.
    EXPECT_EQ(t.ring[0][0].load(), 0u);
  }
}

// An empty list is still told the first time, so a listener can tell that nothing is unheard from
// not having been told yet. After that only a change is told, until document_replaced() makes the
// owner forget what it last said.
TEST(PlayUnheard, TheFirstAcceptedCompileTellsTheListOnceEvenEmpty) {
  auto p = play::Play::start(dummy(), {});
  ASSERT_TRUE(p) << p.error();
  auto& owner = **p;
  auto a = switch_scene("a1", false);
  auto song = switch_song(a, switch_scene("b2", false));
  ASSERT_EQ(owner.recompile(switch_doc(song, a)), play::Outcome::Published);
  auto notices = owner.take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(text(notices[0]), R"({"items":[],"kind":"clipsUnheard"})");
  EXPECT_EQ(text(*owner.status().find("clipsUnheard")), "[]");
  // The same list again is not told; a new document tells it anew.
  (void)owner.recompile(switch_doc(switch_song(a, switch_scene("b2", true)), a));
  // This document does differ, since the second scene's track is now dormant, but its list is
  // empty like the last one. The list is compared, not the document.
  EXPECT_TRUE(owner.take_notices().empty());
  owner.document_replaced();
  (void)owner.recompile(switch_doc(song, a));
  notices = owner.take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(text(notices[0]), R"({"items":[],"kind":"clipsUnheard"})");
}

// ------------------------------------------------------------ budgets

/// The notices of the kinds the wired budget gives, in order.
std::vector<std::string> budget_notices(std::vector<Value> notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) {
    // The kind is read without a check, so every notice given to this filter must have one.
    const auto kind = n.find("kind")->get_string().value_or("");
    // Other kinds are dropped, so the unheard clips notice of a first compile does not disturb the
    // counts.
    if (kind == "clipOverBudget" || kind == "zoneOverBudget") out.push_back(text(n));
  }
  return out;
}

/// A package folder with audio files, removed with it.
struct BudgetPackage {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qor-play-budget-" + std::to_string(::getpid()));
  BudgetPackage() { std::filesystem::create_directories(root / "audio"); }
  ~BudgetPackage() { std::filesystem::remove_all(root); }
  // Stores the bytes under their own hash, so equal contents share one file and different contents
  // never overwrite each other. The stream is a temporary and closes at the end of its statement,
  // so the file is complete before its reference is returned.
  mt::BlobRef put(const std::string& bytes) const {
    const std::string path = "audio/" + qor_package::hash::sha256(bytes) + ".wav";
    std::ofstream(root / path, std::ios::binary) << bytes;
    return *mt::BlobRef::parse(path, "audio");
  }
};

qor_model::uuid::Uuid budget_id(const char* tail) {
  return *qor_model::uuid::Uuid::parse(std::string("00000000-0000-4000-8000-0000000000") + tail);
}

/// Deck A playing a scene with the given tracks, in the package.
play::Doc budget_doc(const BudgetPackage& pkg, std::vector<mt::TrackPtr> tracks) {
  // A copy of the usual scene with only its tracks replaced. The scene's id stays the same, so a
  // later document with no tracks is the same scene emptied and not a switch to another.
  auto loaded = std::make_shared<mt::Scene>(*switch_scene("a1", false));
  loaded->tracks = std::move(tracks);
  const mt::ScenePtr scene = loaded;
  play::Doc doc = switch_doc(switch_song(scene, switch_scene("b2", false)), scene);
  doc.package_root = pkg.root;
  return doc;
}

/// A track whose sampler plays one open-ended zone.
mt::TrackPtr budget_keys(const mt::BlobRef& sample) {
  auto keys = std::make_shared<mt::Track>();
  keys->id = budget_id("e0");
  keys->chain.push_back(std::make_shared<mt::Slot>(
      mt::Slot{budget_id("e1"), true, mt::Sampler{{mt::Zone{sample, 60, 0, 127, true}}}}));
  return keys;
}

TEST(PlayBudget, ClipsAndZonesOverTheWiredBudgetAreToldWhenTheirListChanges) {
  // A 64 KiB wired budget holds neither the clip's file (384,000 bytes
  // decoded) nor the zone's (192,000): both stay resident but unwired.
  const BudgetPackage pkg;
  // Decoded audio takes four bytes a sample: 48,000 frames x 2 channels x 4 is 384,000 bytes for
  // the clip's file, and the 24,000 frames of the zone's file make 192,000.
  const mt::BlobRef clip_file = pkg.put(audio_bytes::wav(48000, 2, 48000));
  const mt::BlobRef zone_file = pkg.put(audio_bytes::wav(48000, 2, 24000));
  auto cfg = dummy();
  cfg.wire_budget = 65536;
  auto p = play::Play::start(cfg, {});
  ASSERT_TRUE(p) << p.error();
  auto& owner = **p;
  auto clips = std::make_shared<mt::Track>();
  clips->id = budget_id("d0");
  clips->audio_clips.push_back(
      std::make_shared<mt::AudioClip>(mt::AudioClip{budget_id("d1"), clip_file, 48000, 0, 0, 48000, 0, {}}));
  play::Doc doc = budget_doc(pkg, {clips, budget_keys(zone_file)});

  // Notices are gathered over every pass, because a compile may be deferred while the files load.
  // Looking only at the last pass would miss a notice told earlier or a duplicate.
  std::vector<std::string> told;
  ASSERT_TRUE(wait_for([&] {
    (void)owner.tick();
    const auto o = owner.recompile(doc);
    for (auto& n : budget_notices(owner.take_notices())) told.push_back(std::move(n));
    return o < play::Outcome::Deferred;
  }));
  // Exactly one notice of each kind over all passes, however many were deferred; the clips come
  // first.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], R"({"budget":65536,"clipIds":["00000000-0000-4000-8000-0000000000d1"],"kind":"clipOverBudget",)"
                     R"("unwiredBytes":384000})");
  EXPECT_EQ(told[1], R"({"budget":65536,"kind":"zoneOverBudget","reason":"budget","unwiredBytes":192000,)"
                     R"("zones":[{"reason":"budget","sample":")" + zone_file.str() +
                         R"(","slotId":"00000000-0000-4000-8000-0000000000e1",)"
                         R"("trackId":"00000000-0000-4000-8000-0000000000e0"}]})");

  // The same report again tells nothing.
  (void)owner.tick();
  EXPECT_LT(owner.recompile(doc), play::Outcome::Deferred);
  EXPECT_TRUE(budget_notices(owner.take_notices()).empty());

  // Both lists emptied: each is told once more, with nothing in it.
  doc = budget_doc(pkg, {});
  EXPECT_LT(owner.recompile(doc), play::Outcome::Deferred);
  told = budget_notices(owner.take_notices());
  ASSERT_EQ(told.size(), 2u);
  // Emptying a list counts as a change. A listener that still shows the old clips needs this empty
  // notice to clear them.
  EXPECT_EQ(told[0], R"({"budget":65536,"clipIds":[],"kind":"clipOverBudget","unwiredBytes":0})");
  EXPECT_EQ(told[1], R"({"budget":65536,"kind":"zoneOverBudget","reason":"budget","unwiredBytes":0,"zones":[]})");
  EXPECT_LT(owner.recompile(doc), play::Outcome::Deferred);
  EXPECT_TRUE(budget_notices(owner.take_notices()).empty());
  // Releases the owner while the package folder still exists; the package deletes it at the end of
  // the scope.
  p->reset();
}

// The key decides whether two reports concern the same item. Byte counts, header values and flags
// may change between compiles without making a new item, while the kind and the mismatched field
// are part of the identity.
TEST(PlayForms, ItemKeysIgnoreWhatAnItemCarriesBesideItsIdentity) {
  namespace s = qor_compile::silent;
  const auto u = [](std::uint64_t lo) { return qor_model::uuid::Uuid(0, lo); };
  const auto ref = *mt::BlobRef::parse("audio/" + std::string(64, 'a') + ".wav", "audio");
  struct Row {
    qor_compile::NotCompiled a, b;
    bool same;
  };
  const Row rows[] = {
      {s::ClipUnwired{u(1), u(2), 10}, s::ClipUnwired{u(1), u(2), 99}, true},
      {s::ZoneUnwired{ref, u(1), u(2), 10}, s::ZoneUnwired{ref, u(1), u(2), 99}, true},
      {s::ClipHeaderMismatch{u(1), u(2), "rate", 1, 2}, s::ClipHeaderMismatch{u(1), u(2), "rate", 3, 4}, true},
      {s::ClipHeaderMismatch{u(1), u(2), "rate", 1, 2}, s::ClipHeaderMismatch{u(1), u(2), "frames", 1, 2}, false},
      {s::External{u(1), u(2), false}, s::External{u(1), u(2), true}, true},
      // The same ids under two kinds are two items.
      {s::ClipUnwired{u(1), u(2), 0}, s::StreamedClip{u(1), u(2)}, false},
      {s::DisabledInstrument{u(1), u(2)}, s::NoInstrument{u(2)}, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(play::item_key(r.a) == play::item_key(r.b), r.same)
        << qor_compile::describe(r.a) << " / " << qor_compile::describe(r.b);
  // Spells out one key in full, because the rows above compare keys only with each other. This
  // item has a single id, which goes in the second place and leaves the first at zero.
  EXPECT_EQ(play::item_key(s::NoInstrument{u(7)}), (play::ItemKey{5, u(0), u(7), {}}));
}

// ----------------------------------------------------------------- clocks

TEST(PlayClocks, HeardFrames) {
  struct Row {
    const char* what;
    play::ClockView v;
    std::uint32_t latency;
    std::uint64_t heard;
  };
  // The loop's end comes before its start in the argument list, unlike the usual order.
  auto view = [](std::uint64_t pos, std::uint64_t wraps, std::uint64_t end, std::uint64_t start, std::uint64_t origin) {
    play::ClockView v;
    v.position = pos;
    v.wraps = wraps;
    v.loop_end = end;
    v.loop_start = start;
    v.reposition_frame = origin;
    return v;
  };
  // A stale view describes a reposition that was asked for but not yet taken up. The answer is
  // then the requested frame folded into the loop, with no latency taken off: 2500 in a loop of
  // 1000 gives 500.
  play::ClockView stale = view(0, 0, 1000, 0, 0);
  stale.stale = true;
  stale.requested = 2500;
  // Copied from the stale view, so it is stale as well; only the request differs, and at 700 it
  // already lies inside the loop.
  play::ClockView fresh = stale;
  fresh.requested = 700;
  const Row rows[] = {
      {"no latency", view(1234, 0, 0, 0, 0), 0, 1234},
      {"latency back into the previous pass", view(100, 3, 96000, 0, 0), 512, 96000 - 412},
      {"not before the last reposition", view(48200, 0, 0, 0, 48000), 1000, 48000},
      {"a plain lag", view(48200, 0, 0, 0, 0), 1000, 47200},
      {"a stale reposition wraps into the loop", stale, 512, 500},
      {"a stale reposition inside the loop", fresh, 512, 700},
  };
  // Three rows subtract a latency. 100 - 512 falls 412 before the loop's start and, after earlier
  // passes, comes back from its end as 95,588. 48,200 - 1000 is 47,200, but with a reposition at
  // 48,000 the answer stops there, since nothing before that frame belongs to the current run.
  // Without the reposition the plain 47,200 stands.
  for (const auto& r : rows) EXPECT_EQ(play::heard_of(r.v, r.latency), r.heard) << r.what;
}

TEST(PlayClocks, BarAndBeatOfAHeardFrame) {
  // Four bars at 120 bpm in 4/4 and 48 kHz: 96,000 frames a bar.
  const auto h = play::musical(150000, 0, 384000, 0, 120, 4, 4, 48000);
  EXPECT_EQ(h.bar, 2u);
  EXPECT_EQ(h.beat, 3u);
  EXPECT_NEAR(h.phase, 150000.0 / 384000.0, 1e-12);
  // Without a loop there is no length to divide by, so the phase is 0 instead of the result of a
  // division by zero, while bar and beat are still counted.
  const auto none = play::musical(10, 0, 0, 0, 120, 4, 4, 48000);
  EXPECT_EQ(none.bar, 1u);
  EXPECT_EQ(none.phase, 0.0);
}

TEST(PlayClocks, SetPositionRoundsAndFloorsAtZero) {
  auto p = play::Play::start(dummy(), {});
  ASSERT_TRUE(p);
  struct Row {
    double seconds;
    std::uint64_t frame;
  };
  // Negative and NaN seconds must be caught before the conversion to an unsigned frame, which C++
  // leaves undefined for them. 1.5 frames becomes 2, so the position is rounded and not cut off.
  for (const Row& r : {Row{-1, 0}, Row{std::nan(""), 0}, Row{0, 0}, Row{1.5 / 48000, 2}, Row{2, 96000}}) {
    (*p)->set_position(0, r.seconds);
    EXPECT_EQ((*p)->graph().clock_record(0).position, r.frame) << r.seconds;
  }
}

TEST(PlayClocks, StopAndResetSendsEvenForAStoppedClock) {
  auto p = play::Play::start(dummy(), {});
  ASSERT_TRUE(p);
  auto& g = (*p)->graph();
  const auto before = g.clock_record(1).run_count;
  (*p)->deck_stop(1);
  EXPECT_EQ(g.clock_record(1).run_count, before) << "a stopped clock's stop sends nothing";
  (*p)->deck_stop_and_reset(1);
  // The count goes up although the clock was already stopped: the command also carries the
  // position back to 0, so leaving it out as redundant would lose the reset.
  EXPECT_EQ(g.clock_record(1).run_count, before + 1);
  EXPECT_EQ(g.clock_record(1).position, 0u);
}

TEST(PlayClocks, AStartInThePublicationsTurnRunsOnlyOnceItsPlanIsInForce) {
  auto p = play::Play::start(dummy(), {});
  ASSERT_TRUE(p);
  auto& owner = **p;
  const auto doc = play_docs::one_scene_doc();
  ASSERT_EQ(owner.recompile(doc), play::Outcome::Published);
  // Cueing the arrangement gives clock 2 something to play; the decks use clocks 0 and 1.
  ASSERT_EQ(owner.cue_arrangement(play::ArrCue{}, doc), play::Outcome::Published);
  // On a stopped device nothing runs yet: the clock runs at once and the
  // device starts.
  owner.deck_play(2);
  EXPECT_TRUE(owner.clock_running(2));
  EXPECT_FALSE(owner.run_owed(2));
  ASSERT_TRUE(owner.device_started());
  owner.deck_stop(2);
  // Stopping the clock leaves the device running. Waiting until no plan is pending and the stop is
  // in force gives a clean start, so the next publication is the only thing left outstanding.
  ASSERT_TRUE(wait_for([&] {
    (void)owner.tick();
    return !owner.graph().pending() && owner.graph().clock_in_force(2);
  }));
  const std::uint64_t before = owner.graph().current_plan();
  // The device runs blocks: the clock must not move on the plan in force
  // while the one just published waits for the next block.
  ASSERT_EQ(owner.recompile(play_docs::one_scene_doc(90)), play::Outcome::Published);
  owner.deck_play(2);
  EXPECT_FALSE(owner.graph().clock_record(2).running);
  EXPECT_TRUE(owner.run_owed(2));
  ASSERT_TRUE(wait_for([&] {
    (void)owner.tick();
    return owner.graph().clock_record(2).running;
  }));
  // The plan in force has moved past the one noted before the edit, so the clock started on the
  // new plan and not merely after a delay.
  EXPECT_GT(owner.graph().current_plan(), before);
  EXPECT_FALSE(owner.run_owed(2));
  EXPECT_TRUE(owner.device_started());
}

TEST(PlayClocks, ADeckStartRightAfterAnEditRunsOnlyOnceTheEditsPlanIsInForce) {
  auto p = play::Play::start(dummy(), {});
  ASSERT_TRUE(p);
  auto& owner = **p;
  ASSERT_EQ(owner.recompile(play_docs::one_scene_doc()), play::Outcome::Published);
  owner.play();
  ASSERT_TRUE(wait_for([&] {
    (void)owner.tick();
    return owner.device_started() && owner.graph().current_plan() != 0 && owner.graph().clock_in_force(0);
  }));
  // Raised with each edit so that every document differs from the last; the same tempo twice would
  // be answered Unchanged and leave no plan to wait for.
  double tempo = 90;
  const auto edit_while_stopped = [&] {
    owner.deck_stop(0);
    owner.deck_stop(1);
    ASSERT_TRUE(wait_for([&] {
      (void)owner.tick();
      // Both decks are waited for, because the loop below starts a different one each time and the
      // other must not still be running from the turn before.
      return !owner.graph().pending() && owner.graph().clock_in_force(0) && owner.graph().clock_in_force(1);
    }));
    ASSERT_EQ(owner.recompile(play_docs::one_scene_doc(tempo++)), play::Outcome::Published);
  };
  // "transport.play" and "deck.play" of either deck.
  for (const std::uint32_t clock : {0u, 1u}) {
    edit_while_stopped();
    const std::uint64_t before = owner.graph().current_plan();
    owner.deck_play(clock);
    EXPECT_FALSE(owner.graph().clock_record(clock).running) << clock;
    EXPECT_TRUE(owner.run_owed(clock)) << clock;
    EXPECT_TRUE(owner.clock_running(clock)) << "the reads answer the deck as playing";
    // The single playing flag follows deck A alone: true while clock 0 is owed its run, false when
    // only deck B is. The clocks list below answers for each deck.
    EXPECT_EQ(*owner.status().find("playing"), Value(clock == 0)) << clock;
    EXPECT_EQ(*(*owner.status().find("clocks")->get_array())[clock].find("running"), Value(true)) << clock;
    ASSERT_TRUE(wait_for([&] {
      (void)owner.tick();
      return owner.graph().clock_record(clock).running;
    })) << clock;
    EXPECT_GT(owner.graph().current_plan(), before) << clock;
    EXPECT_FALSE(owner.run_owed(clock));
  }
  // A stop while the run waits cancels it: the clock does not start later.
  edit_while_stopped();
  owner.play();
  ASSERT_TRUE(owner.run_owed(0));
  owner.stop();
  EXPECT_FALSE(owner.run_owed(0));
  EXPECT_FALSE(owner.clock_running(0));
  // The plan the start was waiting for comes into force here, and one more tick follows. That is
  // the moment at which a run not properly cancelled would begin, so the check after it is not too
  // early.
  ASSERT_TRUE(wait_for([&] {
    (void)owner.tick();
    return !owner.graph().pending();
  }));
  (void)owner.tick();
  EXPECT_FALSE(owner.graph().clock_record(0).running);
}

// ------------------------------------------------------------------ forms

TEST(PlayForms, StoreNoticesCarryTheirKeys) {
  // A single notice is reused for both forms. The first carries only its kind; in the second,
  // bytes comes out as unwiredBytes and limit as budget, so 7 and 9 are chosen to differ and would
  // show a swap.
  qor_audio::store::Notice n{};
  n.kind = qor_audio::store::Notice::Kind::PressureUnreadable;
  EXPECT_EQ(text(play::notice_json(n)), R"({"kind":"pressureUnreadable"})");
  n.kind = qor_audio::store::Notice::Kind::AudioOverBudget;
  n.bytes = 7;
  n.limit = 9;
  EXPECT_EQ(text(play::notice_json(n)), R"({"budget":9,"kind":"audioOverBudget","unwiredBytes":7})");
}

}  // namespace play_test
