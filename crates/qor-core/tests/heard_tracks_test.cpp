// Edits on one track's hosted chain while a song of three tracks plays,
// caught where the sound leaves the engine (ALSA's file device): each track
// plays a sine of its own, so every block of the mix tells each track's
// level and delay apart. Two tracks run ZaM's graphic equaliser and
// compressor, the third no chain; the first track's chain is edited over
// and over. An edit that leaves every chain's latency where it was moves no
// track's delay at any block, the edited one's included; a second edit
// while the first one's handover runs plays the chain neither twice nor
// dry; a host death after such a pair, and a plan the graph refuses, leave
// every track heard. A chain's only plug-in removed and put back, at once or
// a moment later, never silences its track, and two quick edits of the
// monitor chain never move the whole output in time.
//
// A result the child owes may come late on a loaded machine: the breaker
// opens, or the exchange moves a block, and the tracks realign. An edit
// whose stretch the engine's records of those (or of an overload) cover is
// not judged, and made again.
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "control_fixture.hpp"
#include "file_device.hpp"

namespace heard_tracks {

using namespace control_fixture;
using file_device::kTries;
using file_device::TrackRule;

// The every-track judge on mixes made here: three sines as the suite's
// tracks play them (at the delays the host-death test hears them at), the
// first one silent until it fades in over the engine's 144 frames just
// after a block starts, as a track does when its host comes back. A fit
// of steady sines over that block hears the fade on the other tracks too;
// the judge fits them around it, and still hears a track that moves itself.
TEST(HeardTracksJudge, TellsAnotherTracksFadeFromTheTracksOwnStray) {
  constexpr std::size_t kBlock = 512, kBlocks = 10, kFade = 144, kIn = 4 * kBlock + 2;
  constexpr double kSines[] = {120, 48, 80};
  const auto rise = [](double k, double len) {
    return k <= 0 ? 0.0 : k >= len ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * k / len);
  };
  struct Case {
    const char* what;
    // The third track's gain and delay at a frame.
    std::function<std::pair<double, double>(double)> third;
    bool heard_steady;
  };
  const Case cases[] = {
      {"the third track plays on", [](double) { return std::pair{1.0, 0.0}; }, true},
      {"its delay moves with the fade", [&](double f) { return std::pair{1.0, 32 * rise(f - kIn, kFade)}; }, false},
      {"it dips once, later in the block",
       [](double f) { return std::pair{f >= kIn + 300 && f < kIn + 428 ? 0.0 : 1.0, 0.0}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> s(2 * kBlocks * kBlock);
    for (std::size_t i = 0; i < kBlocks * kBlock; ++i) {
      const double f = static_cast<double>(i);
      const auto [gain, late] = c.third(f);
      // The delay moves as a crossfade of the two delays does.
      const double third = late == 0.0 ? std::sin(2 * M_PI * f / kSines[2])
                                       : (1 - late / 32) * std::sin(2 * M_PI * f / kSines[2]) +
                                             late / 32 * std::sin(2 * M_PI * (f - 32) / kSines[2]);
      s[2 * i] = s[2 * i + 1] =
          static_cast<float>(0.2 * (rise(f - kIn, kFade) * std::sin(2 * M_PI * (f - 40) / kSines[0]) +
                                    std::sin(2 * M_PI * (f - 16) / kSines[1]) + gain * third));
    }
    std::vector<TrackRule> rules;
    for (std::size_t j = 0; j < 3; ++j) rules.push_back({fmt::format("T{}", j + 1), kSines[j]});
    file_device::steady_tones(s, 0, 4 * kBlock, kBlock, rules);
    rules[0].judged = false;
    const std::string heard = file_device::every_track(s, 0, kBlocks * kBlock, kBlock, kIn, rules);
    EXPECT_EQ(heard.empty(), c.heard_steady) << heard;
  }
}

#if defined(QOR_ALSA_HAL_LIBRARY) && defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

constexpr std::size_t kLoop = 4 * 96000;  // four bars at 120 bpm, whole periods of every sine
constexpr double kAmp = 0.2;
constexpr std::size_t kWindow = 2400;  // frames the steady levels are measured over
/// The tracks' sine periods in frames: 400, 1000 and 600 Hz, each apart
/// from the others by more than a block's resolution, and each moved by a
/// quarter of its period or more by a block of 512 frames.
constexpr double kPeriods[] = {120, 48, 80};

std::string sine(double period) {
  std::vector<float> s(2 * kLoop);
  for (std::size_t i = 0; i < kLoop; ++i)
    s[2 * i] = s[2 * i + 1] = static_cast<float>(kAmp * std::sin(2.0 * M_PI * static_cast<double>(i) / period));
  return float_wav(s, 2, 48000);
}

class HeardTracks : public file_device::Song {
 protected:
  HeardTracks() : HeardTracks({{"QOR_LAB_HOST_RESTART_MS", "50"}}) {}
  explicit HeardTracks(std::vector<std::pair<std::string, std::string>> env) : Song(Plugins{{}, std::move(env)}) {}
  void SetUp() override {
    ASSERT_TRUE(core.started);
    hosted_song(kZam, "Tracks", child);
    if (IsSkipped() || HasFatalFailure()) return;
    for (std::size_t i = 0; i < 3; ++i) {
      tracks.push_back(track(fmt::format("T{}", i + 1)));
      add_clip(tracks.back(), file(fmt::format("t{}.wav", i + 1), sine(kPeriods[i])), 0.0);
      rules.push_back({fmt::format("T{}", i + 1), kPeriods[i]});
    }
    // The edited track's level may stray while a fresh compressor settles;
    // its delay may not.
    rules[0].level_within = 2.0;
    block = at(c.ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
    ASSERT_GT(block, 0u);
    for (std::size_t i = 0; i < 2; ++i) {
      make({"plugin.load", load(i, "ZamGEQ31", 0)});
      make({"plugin.load", load(i, "ZamCompX2", 1)});
      if (HasFatalFailure()) return;
    }
  }
  /// One request and the chains it has the host load.
  struct Call {
    std::string method, params;
    std::uint64_t loads = 1;
  };
  std::string load(std::size_t on, std::string_view plugin, std::size_t index) const {
    return fmt::format(R"({{"trackId":"{}","pluginId":"{}","index":{}}})", tracks[on], plugin, index);
  }
  std::string move(std::size_t from, std::size_t to) const {
    return fmt::format(R"({{"trackId":"{}","fromIndex":{},"toIndex":{}}})", tracks[0], from, to);
  }
  std::string slot(std::size_t index) const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":{}}})", tracks[0], index);
  }
  std::uint64_t ready() { return logged("bridge.chainReady"); }
  bool settled() {
    const Value s = at(c.ok("project.snapshot"), "schedule");
    return at(s, "published") == at(s, "adopted");
  }
  /// Makes `call` and waits until the chains it loads are reported loaded
  /// and the graph has taken every plan published.
  void make(const Call& call) {
    const std::uint64_t before = ready();
    const Value env = c.call_text(call.method, call.params);
    ASSERT_NE(env.find("result"), nullptr) << call.method << " " << text_of(env);
    ASSERT_TRUE(eventually([&] { return ready() >= before + call.loads; }, std::chrono::seconds(30)))
        << "the host never reported the chain loaded";
    ASSERT_TRUE(eventually([&] { return settled(); }, std::chrono::seconds(30))) << "the graph never settled";
  }
  /// Makes `call` until a try of it is heard with no record moving, and
  /// judges every track at every block of that try, from a window before
  /// the request to the frames its handover and the plan after it take;
  /// `back` puts it back between tries. Whether one was judged.
  bool edit(std::string_view what, const Call& call, const Call& back) {
    SCOPED_TRACE(what);
    for (int tried = 0; tried < kTries; ++tried) {
      const Records late = calm(kWindow);
      if (HasFatalFailure()) return false;
      const auto asked = static_cast<std::size_t>(written());
      make(call);
      if (HasFatalFailure()) return false;
      // The handover ends and the plan that lets the old chain go is taken.
      hear(8 * block);
      EXPECT_TRUE(eventually([&] { return settled(); }, std::chrono::seconds(30)));
      hear(8 * block + kWindow);
      if (HasFatalFailure()) return false;
      const auto end = static_cast<std::size_t>(written());
      if (records_now() == late) {
        const auto s = file_device::samples(played);
        file_device::steady_tones(s, asked - kWindow, asked, block, rules);
        EXPECT_EQ(file_device::every_track(s, asked - kWindow, end, block, asked, rules), "")
            << "steady delays " << rules[0].steady.late << ", " << rules[1].steady.late << ", " << rules[2].steady.late;
        return true;
      }
      ++covered_tries;
      make(back);
      if (HasFatalFailure()) return false;
    }
    ADD_FAILURE() << "\"" << what << "\" could not be heard uncovered in " << kTries << " tries";
    return false;
  }
  void play() {
    activate();
    c.ok("transport.play");
    hear(16 * block + 2 * kWindow);
  }
  /// The first track's plug-in at `index` answers from its host.
  bool hosted(std::size_t index) {
    const Value v = c.call_text("plugin.getParameter",
                                fmt::format(R"({{"trackId":"{}","pluginIndex":{},"paramIndex":0}})", tracks[0], index));
    return v.find("result") != nullptr && at(*v.find("result"), "name").is_string();
  }
  /// Turns the first track's equaliser down by its master gain, so that
  /// its chain plays at about half the level of its dry input.
  void turn_down() {
    const Value params = c.ok("plugin.listParameters", slot(0));
    for (const auto& p : params.get_array() ? *params.get_array() : std::vector<Value>{})
      if (at(p, "name").get_string() == std::optional<std::string_view>("Master Gain")) {
        c.ok("plugin.setParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":{},"value":0.4}})",
                                                tracks[0], *at(p, "index").get_u64()));
        return;
      }
    ADD_FAILURE() << "no master gain in " << text_of(params);
  }
  /// The engine has captured the plug-ins' states into the document, so
  /// that a chain loaded again loads them as they play.
  void captured() {
    std::optional<Value> applied;
    while ((applied = c.event("intentApplied")) && at(*applied, "actor") != Value("core:autosave:self")) {}
    ASSERT_TRUE(applied) << "the plug-ins' states were not captured";
  }
  /// The "publishFailed" notices the engine sent so far.
  std::size_t publish_failures() {
    std::size_t n = 0;
    for (const auto& e : c.events)
      n += at(e, "method") == Value("event.projectNotice") && at(at(e, "params"), "kind") == Value("publishFailed");
    return n;
  }
  /// Removes the first track's plug-in at `index` and undoes that as soon
  /// as the shorter chain is loaded, while the handover to it runs.
  void removed_and_undone(std::size_t index) {
    const std::uint64_t loads = ready();
    const Value removed = c.call_text("plugin.remove", slot(index));
    ASSERT_NE(removed.find("result"), nullptr) << text_of(removed);
    ASSERT_TRUE(eventually([&] { return ready() > loads; }, std::chrono::seconds(30)))
        << "the host never reported the shorter chain loaded";
    const Value undone = c.call_text("intent.undo", "{}");
    ASSERT_NE(undone.find("result"), nullptr) << text_of(undone);
  }
  /// Waits until both slots of the first track answer from the host again
  /// and the graph has taken every plan, the one after the handovers too.
  void back_to_two() {
    ASSERT_TRUE(eventually([&] { return hosted(0) && hosted(1) && settled(); }, std::chrono::seconds(30)));
    played_out();
  }
  /// Hears an edit that was taken play out: its handovers end, the graph
  /// takes the plan after them, and a window more.
  void played_out() {
    hear(16 * block);
    ASSERT_TRUE(eventually([&] { return settled(); }, std::chrono::seconds(30)));
    hear(8 * block + kWindow);
  }

  inline static const std::vector<std::string> kZam = {"ZamGEQ31", "ZamCompX2", "ZamEQ2"};
  pid_t child = 0;
  std::vector<std::string> tracks;
  std::vector<TrackRule> rules;
  std::uint64_t block = 0;
  int covered_tries = 0;
};

// Twenty moves of the first track's two plug-ins, and twenty loads of a
// third at its chain's head, each taken out again: no track's delay moves
// at any block, neither the other chain's track nor the track without one,
// nor the edited one.
TEST_F(HeardTracks, EditsOnOneChainMoveNoTracksDelayAtAnyBlock) {
  play();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 20; ++i) {
    const std::size_t from = i % 2 == 0 ? 1 : 0, to = 1 - from;
    edit(fmt::format("move {}", i + 1), {"plugin.move", move(from, to)}, {"plugin.move", move(to, from)});
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < 20; ++i) {
    const Call removal{"plugin.remove", slot(0)};
    edit(fmt::format("load {} at the head", i + 1), {"plugin.load", load(0, "ZamEQ2", 0)}, removal);
    if (HasFatalFailure()) return;
    make(removal);
    if (HasFatalFailure()) return;
  }
  c.ok("transport.stop");
  RecordProperty("coveredTries", covered_tries);
}

class HeardTracksHeld : public HeardTracks {
 protected:
  /// The removal's handover is held open long enough for the undo to come
  /// while it runs, however quickly the host loads.
  HeardTracksHeld()
      : HeardTracks(hooked("QOR_LAB_HANDOVER_HOLD_MS",
                           {{"QOR_LAB_HOST_RESTART_MS", "50"}, {"QOR_LAB_HANDOVER_HOLD_MS", "400"}})) {}
};

// Twenty removals of the second plug-in of the first track's chain, each
// undone as soon as the shorter chain is loaded, while the handover to it
// runs: the track never plays its dry input or its chain twice (each about
// twice its chain's level), and no track's level or delay moves at any
// block. The two chains sound alike, so a crossover started again rather
// than taken over is not heard here: Diff.AJoinThatMovesTakesOverThe...
// (graph) holds that.
TEST_F(HeardTracksHeld, ARemovalUndoneWhileItsHandoverRunsPlaysNeitherTheDryInputNorTheChainTwice) {
  turn_down();
  play();
  captured();
  if (HasFatalFailure()) return;
  rules[0].level_within = 1.5;
  int judged = 0;
  for (int tried = 0; judged < 20 && tried < 20 + kTries; ++tried) {
    SCOPED_TRACE(fmt::format("pair {}", tried + 1));
    const auto t = heard_try(kWindow, [&] { removed_and_undone(1); }, [&] { back_to_two(); });
    if (HasFatalFailure()) return;
    if (!t) {
      ++covered_tries;
      continue;
    }
    ++judged;
    file_device::steady_tones(t->s, t->asked - kWindow, t->asked, block, rules);
    EXPECT_EQ(file_device::every_track(t->s, t->asked - kWindow, t->end, block, t->asked, rules), "");
  }
  EXPECT_EQ(judged, 20) << "pairs could not be heard uncovered";
  EXPECT_EQ(publish_failures(), 0u);
  c.ok("transport.stop");
  RecordProperty("coveredTries", covered_tries);
}

// The first plug-in of the first track removed and the removal undone as
// soon as the shorter chain is loaded, while its handover runs: both
// publish (no "publishFailed" notice). Then the host dies while that
// handover is still held open: the track without a chain plays on all
// through, and once the new child hosts the chains again every track plays
// at its level and delay from the return's fade-in on.
TEST_F(HeardTracksHeld, ARemovalUndoneAtOnceAndAHostDeathAfterItLeaveEveryTrackHeard) {
  play();
  if (HasFatalFailure()) return;
  // The steady levels and delays, from a window the engine's records do
  // not cover.
  (void)calm(kWindow);
  if (HasFatalFailure()) return;
  const auto asked = static_cast<std::size_t>(written());
  file_device::steady_tones(file_device::samples(played), asked - kWindow, asked, block, rules);
  const std::uint64_t loaded = ready();
  removed_and_undone(0);
  if (HasFatalFailure()) return;
  // The host dies while the handover is held open.
  const auto killed = static_cast<std::size_t>(written());
  ASSERT_TRUE(core.engine().signal_child(child, SIGKILL));
  const auto up = child_up(core.engine(), {child});
  ASSERT_TRUE(up);
  child = *up;
  ASSERT_TRUE(eventually([&] { return ready() >= loaded + 3 && hosted(0) && hosted(1) && settled(); },
                         std::chrono::seconds(30)))
      << "the new child never hosted both chains";
  const auto back = static_cast<std::size_t>(written());
  const std::uint64_t latency = at(c.ok("engine.getPerformanceMetrics"), "outputLatencySamples").get_u64().value_or(0);
  // What the device plays once the return's fade-in is heard.
  hear(8 * block + latency + 2 * kWindow);
  if (HasFatalFailure()) return;
  const auto over = static_cast<std::size_t>(written());
  EXPECT_EQ(publish_failures(), 0u) << "the removal undone at once did not publish";
  const auto heard = file_device::samples(played);
  // The host's death opens the breakers of the tracks with a chain, never
  // that of the track without one, which plays on from the death to the
  // end, through the return.
  std::vector<TrackRule> unhosted = rules;
  unhosted[0].judged = unhosted[1].judged = false;
  EXPECT_EQ(file_device::every_track(heard, killed, over, block, killed, unhosted), "")
      << "the track without a chain from the host's death on";
  // Every track is judged from the return's fade-in on.
  EXPECT_EQ(file_device::every_track(heard, back + 8 * block + latency, over, block, back, rules), "")
      << "after the return";
  c.ok("transport.stop");
}

// The first plug-in of the first track removed, the removal undone 5 to 20
// ms later in a write of its own, and the host killed 30 to 200 ms after
// the undo, a few times over: at each return every track comes back within
// the return's one fade-in, the edited one through its listed chain (never
// its dry input, about twice its chain's level here, for a block), and
// plays at its level and delay from the block after.
TEST_F(HeardTracksHeld, ARemovalUndoneAMomentLaterAndAHostDeathAfterItComeBackThroughTheChainAtTheReturn) {
  turn_down();
  play();
  captured();
  if (HasFatalFailure()) return;
  rules[0].level_within = 1.5;
  (void)calm(kWindow);
  if (HasFatalFailure()) return;
  const auto asked = static_cast<std::size_t>(written());
  file_device::steady_tones(file_device::samples(played), asked - kWindow, asked, block, rules);
  const double periods[] = {kPeriods[0], kPeriods[1], kPeriods[2]};
  std::mt19937 draw(117);
  std::set<pid_t> seen{child};
  // The host is given up at its fourth death.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round + 1));
    const std::uint64_t loaded = ready();
    const Value removed = c.call_text("plugin.remove", slot(0));
    ASSERT_NE(removed.find("result"), nullptr) << text_of(removed);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 20)(draw)));
    const Value undone = c.call_text("intent.undo", "{}");
    ASSERT_NE(undone.find("result"), nullptr) << text_of(undone);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 200)(draw)));
    const auto killed = static_cast<std::size_t>(written());
    ASSERT_TRUE(core.engine().signal_child(child, SIGKILL));
    const auto up = child_up(core.engine(), seen);
    ASSERT_TRUE(up);
    child = *up;
    seen.insert(child);
    ASSERT_TRUE(eventually([&] { return ready() >= loaded + 2 && hosted(0) && hosted(1) && settled(); },
                           std::chrono::seconds(30)))
        << "the new child never hosted both chains";
    hear(16 * block);
    ASSERT_TRUE(eventually([&] { return settled(); }, std::chrono::seconds(30)));
    hear(8 * block + 2 * kWindow);
    if (HasFatalFailure()) return;
    const auto over = static_cast<std::size_t>(written());
    const auto heard = file_device::samples(played);
    // The return: the first block after the death in which a track with a
    // chain sounds again, once both had gone silent.
    std::size_t quiet = killed, back = over;
    const auto sounds = [&](const std::vector<file_device::Tone>& t) {
      return t[0].amp > 0.05 * rules[0].steady.amp || t[1].amp > 0.05 * rules[1].steady.amp;
    };
    while (quiet + block <= over && sounds(file_device::tones(heard, quiet, block, periods))) quiet += block;
    for (std::size_t f = quiet; f + block <= over; f += block)
      if (sounds(file_device::tones(heard, f, block, periods))) {
        back = f;
        break;
      }
    ASSERT_LT(back + 4 * block, over) << "no return heard";
    // The return's block fades the chains in: neither plays louder than its chain.
    const auto first = file_device::tones(heard, back, block, periods);
    for (std::size_t j = 0; j < 2; ++j)
      EXPECT_LE(first[j].amp, 1.2 * rules[j].steady.amp)
          << rules[j].name << " at the return's first block (frame " << back << ")";
    EXPECT_EQ(file_device::every_track(heard, back + block, over, block, back, rules), "") << "after the return";
    (void)calm(kWindow);
    if (HasFatalFailure()) return;
  }
  c.ok("transport.stop");
}

// The first track's chain cut to ZaM's turned-down equaliser alone; that
// one plug-in removed and the removal undone, six times each in the same
// write and in a write of its own 10 ms after the removal's answer: the
// track is heard at every stretch, through the chain or dry or crossing
// between them, never silent (the chain loaded anew in place of the one
// still playing, or still fading out, comes in after a block of nothing),
// and no other track's level or delay moves at any block.
TEST_F(HeardTracks, TheOnlyPlugInRemovedAndTheRemovalUndoneInOneWriteOrAMomentLaterIsNeverASilentBlock) {
  make({"plugin.remove", slot(1)});
  if (HasFatalFailure()) return;
  turn_down();
  play();
  captured();
  if (HasFatalFailure()) return;
  std::vector<TrackRule> others = rules;
  others[0].judged = false;
  const double periods[] = {kPeriods[0], kPeriods[1], kPeriods[2]};
  struct Row {
    const char* what;
    std::optional<std::chrono::milliseconds> later;  // nothing: both in one write
  };
  const Row rows[] = {{"in one write", std::nullopt}, {"10 ms later", std::chrono::milliseconds(10)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int judged = 0;
    for (int tried = 0; judged < 6 && tried < 6 + kTries; ++tried) {
      SCOPED_TRACE(fmt::format("pair {}", tried + 1));
      const auto edit = [&] {
        if (row.later) {
          const Value removed = c.call_text("plugin.remove", slot(0));
          ASSERT_NE(removed.find("result"), nullptr) << text_of(removed);
          std::this_thread::sleep_for(*row.later);
          const Value undone = c.call_text("intent.undo", "{}");
          ASSERT_NE(undone.find("result"), nullptr) << text_of(undone);
        } else {
          const auto answers = c.pipeline({{"plugin.remove", slot(0)}, {"intent.undo", "{}"}});
          for (const auto& a : answers) ASSERT_NE(a.find("result"), nullptr) << text_of(a);
        }
        ASSERT_TRUE(eventually([&] { return hosted(0) && settled(); }, std::chrono::seconds(30)));
      };
      const auto t = heard_try(kWindow, edit, [&] { played_out(); });
      if (HasFatalFailure()) return;
      if (!t) {
        ++covered_tries;
        continue;
      }
      ++judged;
      const auto& [s, asked, end] = *t;
      file_device::steady_tones(s, asked - kWindow, asked, block, others);
      EXPECT_EQ(file_device::every_track(s, asked - kWindow, end, block, asked, others), "");
      // Half blocks, a quarter block apart: a block of silence fills one
      // whole, wherever it falls. Dry the track plays louder than its
      // chain, and a crossing between them keeps most of either.
      const double floor = 0.4 * others[0].steady.amp;
      std::string silent;
      for (std::size_t f = asked - kWindow; f + block / 2 <= end; f += block / 4)
        if (const auto t = file_device::tones(s, f, block / 2, periods); t[0].amp < floor && silent.empty())
          silent = fmt::format("frame {} ({:+} from the request): level {:.4f}, the chain's {:.4f}", f,
                               static_cast<std::int64_t>(f) - static_cast<std::int64_t>(asked), t[0].amp,
                               others[0].steady.amp);
      EXPECT_EQ(silent, "") << "the edited track went silent";
    }
    EXPECT_EQ(judged, 6) << "pairs could not be heard uncovered";
  }
  EXPECT_EQ(publish_failures(), 0u);
  c.ok("transport.stop");
  RecordProperty("coveredTries", covered_tries);
}

// The monitor chain [ZamEQ2, ZamCompX2] over the three tracks; ZamEQ2
// loaded at its head, and 5 ms after that load's answer again, in a write
// of its own: the second edit is refused "retryable" while the first one's
// crossover runs, and taken when asked again; every track is heard at its
// level and delay at every block, the whole output never a block out of
// time. Each pair is taken out again one removal at a time.
TEST_F(HeardTracks, TwoMonitorLoadsAFewMsApartNeverMoveTheOutputInTime) {
  play();
  if (HasFatalFailure()) return;
  // A monitor request, asked again while it is refused as retryable; its result.
  const auto monitor = [&](std::string_view method, const std::string& params) -> std::optional<Value> {
    for (int i = 0; i < 400; ++i) {
      const Value env = c.call_text(method, params);
      if (const Value* r = env.find("result")) return *r;
      const Value& data = at(at(env, "error"), "data");
      if (at(data, "errorCode") != Value("MONITOR_BUSY") || at(at(data, "details"), "retryable") != Value(true)) {
        ADD_FAILURE() << method << " " << text_of(env);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << method << " busy for 2 s";
    return std::nullopt;
  };
  const auto load_fx = [](std::string_view plugin, std::size_t index) {
    return fmt::format(R"({{"pluginId":"{}","index":{}}})", plugin, index);
  };
  ASSERT_TRUE(monitor("masterMonitor.loadFx", load_fx("ZamEQ2", 0)));
  ASSERT_TRUE(monitor("masterMonitor.loadFx", load_fx("ZamCompX2", 1)));
  ASSERT_TRUE(eventually([&] { return settled(); }, std::chrono::seconds(30)));
  hear(8 * block + kWindow);
  if (HasFatalFailure()) return;
  int judged = 0;
  for (int tried = 0; judged < 8 && tried < 8 + kTries; ++tried) {
    SCOPED_TRACE(fmt::format("pair {}", tried + 1));
    const auto loads = [&] {
      const Value first = c.call_text("masterMonitor.loadFx", load_fx("ZamEQ2", 0));
      ASSERT_EQ(text_of(at(first, "result")), R"({"index":0})") << text_of(first);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto second = monitor("masterMonitor.loadFx", load_fx("ZamEQ2", 0));
      ASSERT_TRUE(second);
      EXPECT_EQ(text_of(*second), R"({"index":0})");
      ASSERT_TRUE(eventually([&] { return settled(); }, std::chrono::seconds(30)));
    };
    const auto t = heard_try(kWindow, loads, [&] { played_out(); });
    if (HasFatalFailure()) return;
    if (t) {
      ++judged;
      file_device::steady_tones(t->s, t->asked - kWindow, t->asked, block, rules);
      EXPECT_EQ(file_device::every_track(t->s, t->asked - kWindow, t->end, block, t->asked, rules), "");
    } else {
      ++covered_tries;
    }
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(monitor("masterMonitor.removeFx", R"({"index":0})"));
    ASSERT_TRUE(eventually([&] { return settled(); }, std::chrono::seconds(30)));
    hear(8 * block);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(judged, 8) << "pairs could not be heard uncovered";
  c.ok("transport.stop");
  RecordProperty("coveredTries", covered_tries);
}

class HeardTracksLoadsHeld : public HeardTracks {
 protected:
  /// New chains load a moment late, so that a second edit of a chain comes
  /// before the chain of the first one is loaded, however quickly the host
  /// loads.
  HeardTracksLoadsHeld()
      : HeardTracks(hooked("QOR_LAB_CHAIN_LOAD_HOLD_MS",
                           {{"QOR_LAB_HOST_RESTART_MS", "50"}, {"QOR_LAB_CHAIN_LOAD_HOLD_MS", "150"}})) {}
  /// The largest sample of frames [from, to) that the tracks' sines, fitted
  /// block by block, leave unexplained: a chain heard twice (or not at all)
  /// for part of a block, which a block's fit averages away.
  double unexplained(const std::vector<float>& s, std::size_t from, std::size_t to) const {
    double worst = 0;
    for (std::size_t f = from; f + block <= to && 2 * (f + block) <= s.size(); f += block) {
      const auto t = file_device::tones(s, f, block, std::span<const double>(kPeriods));
      for (std::size_t i = f; i < f + block; ++i) {
        double fitted = 0;
        for (std::size_t j = 0; j < t.size(); ++j)
          fitted += t[j].amp * std::sin(2.0 * M_PI * (static_cast<double>(i) - t[j].late) / kPeriods[j]);
        worst = std::max(worst, std::abs(static_cast<double>(s[2 * i]) - fitted));
      }
    }
    return worst;
  }
};

// ZaM's equaliser loaded at the head of the first track's chain, and 6 ms
// later again at the head, in a write of its own, before the first one's
// chain is loaded: the two edits are heard as nothing but the crossfade to
// the chain of both, no block plays the chain twice (about twice its level,
// for a fade) or without it, and no track's level or delay moves.
TEST_F(HeardTracksLoadsHeld, TwoLoadsAtTheHeadAFewMsApartNeverPlayTheChainTwice) {
  turn_down();
  play();
  captured();
  if (HasFatalFailure()) return;
  rules[0].level_within = 1.5;
  int judged = 0;
  for (int tried = 0; judged < 6 && tried < 6 + kTries; ++tried) {
    SCOPED_TRACE(fmt::format("pair {}", tried + 1));
    const auto loads = [&] {
      const Value first = c.call_text("plugin.load", load(0, "ZamEQ2", 0));
      ASSERT_NE(first.find("result"), nullptr) << text_of(first);
      std::this_thread::sleep_for(std::chrono::milliseconds(6));
      const Value second = c.call_text("plugin.load", load(0, "ZamEQ2", 0));
      ASSERT_NE(second.find("result"), nullptr) << text_of(second);
      ASSERT_TRUE(eventually([&] { return hosted(0) && hosted(1) && hosted(2) && hosted(3) && settled(); },
                             std::chrono::seconds(30)));
    };
    const auto t = heard_try(kWindow, loads, [&] { played_out(); });
    if (HasFatalFailure()) return;
    if (t) {
      ++judged;
      const auto& [s, asked, end] = *t;
      file_device::steady_tones(s, asked - kWindow, asked, block, rules);
      EXPECT_EQ(file_device::every_track(s, asked - kWindow, end, block, asked, rules), "");
      // A steady mix is explained to a few thousandths; the chain heard
      // twice leaves a twentieth and more.
      EXPECT_LT(unexplained(s, asked - kWindow, end), 0.02) << "a block plays a chain twice or not at all";
    } else {
      ++covered_tries;
    }
    make({"plugin.remove", slot(0)});
    make({"plugin.remove", slot(0)});
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(judged, 6) << "pairs could not be heard uncovered";
  c.ok("transport.stop");
  RecordProperty("coveredTries", covered_tries);
}

class HeardTracksRefused : public HeardTracks {
 protected:
  /// The first plan that hands a chain over while the song plays is
  /// refused, as the graph refuses a plan it cannot publish.
  HeardTracksRefused()
      : HeardTracks(hooked("QOR_LAB_REFUSE_HANDOVER_PLANS",
                           {{"QOR_LAB_HOST_RESTART_MS", "50"}, {"QOR_LAB_REFUSE_HANDOVER_PLANS", "1"}})) {}
  std::size_t rebuilds() {
    std::size_t n = 0;
    for (const auto& l : core.engine().err_lines())
      n += l == "qor-core: a plan was refused (a lab hook refused the plan): rebuilt from the document";
    return n;
  }
};

// A refused plan is not left standing while the plan in force plays on:
// the refusal is named in the log and the plan rebuilt from the document at
// once, once (never a loop), without the handover it carried. The edit
// that asked for it, the turned-down equaliser taken out of the first
// track's chain, is heard: the other tracks' levels and delays move at no
// block, and the edited track plays its new chain, at about twice the
// level, at every block from the moment the engine has taken every plan
// on (the plan in force, left standing, would play the old chain on).
TEST_F(HeardTracksRefused, ARefusedPlanIsRebuiltFromTheDocumentOnceAndAtOnce) {
  turn_down();
  play();
  captured();
  if (HasFatalFailure()) return;
  ASSERT_EQ(rebuilds(), 0u);
  const Records late = calm(kWindow);
  if (HasFatalFailure()) return;
  const auto asked = static_cast<std::size_t>(written());
  make({"plugin.remove", slot(0)});
  if (HasFatalFailure()) return;
  const auto adopted = static_cast<std::size_t>(written());
  const std::uint64_t latency = at(c.ok("engine.getPerformanceMetrics"), "outputLatencySamples").get_u64().value_or(0);
  hear(8 * block);
  ASSERT_TRUE(eventually([&] { return settled(); }, std::chrono::seconds(30)));
  hear(8 * block + kWindow);
  if (HasFatalFailure()) return;
  const auto end = static_cast<std::size_t>(written());
  EXPECT_EQ(rebuilds(), 1u);
  EXPECT_EQ(publish_failures(), 1u) << "the refusal is told once";
  // The refusal comes once: a stretch a late result covers is not judged.
  if (records_now() != late) {
    RecordProperty("coveredTries", 1);
    c.ok("transport.stop");
    return;
  }
  const auto s = file_device::samples(played);
  file_device::steady_tones(s, asked - kWindow, asked, block, rules);
  // The edited track's swap without its handover may dip for a block,
  // which the others' fits may feel a little of.
  std::vector<TrackRule> others = rules;
  others[0].judged = false;
  others[1].level_within = others[2].level_within = 1.2;
  EXPECT_EQ(file_device::every_track(s, asked - kWindow, end, block, asked, others), "");
  // The new chain, without the equaliser's cut.
  std::vector<TrackRule> after = rules;
  file_device::steady_tones(s, end - kWindow, end, block, after);
  EXPECT_GT(after[0].steady.amp, 1.5 * rules[0].steady.amp) << "the equaliser's cut still heard";
  EXPECT_LE(file_device::apart(after[0].steady.late, rules[0].steady.late, rules[0].period), rules[0].late_within)
      << "the new chain's delay";
  after[1].judged = after[2].judged = false;
  EXPECT_EQ(file_device::every_track(s, adopted + latency + 2 * block, end, block, asked, after), "")
      << "the new chain from the plans' adoption on";
  c.ok("transport.stop");
}
#endif

}  // namespace heard_tracks
