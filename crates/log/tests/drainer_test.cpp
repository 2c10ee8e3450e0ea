// The drainer driven by hand: its own clock, counters and level state, so every case
// is deterministic (no sleeps, no real thread).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "drainer_core.hpp"
#include "qor_log/json.hpp"
#include "qor_log/rt.hpp"
#include "test_util.hpp"

using namespace qor_log;
using namespace qor_log::drainer;
using qor_log::test::FakeHooks;
using qor_log::test::has;
using qor_log::test::split_lines;
using qor_log::test::TempDir;
using qor_log::test::with_msg;

namespace {

// The expected level text comes from describe() itself, so the byte-for-byte cases below check
// where it appears in a line and not how it is spelled.
const std::string kAllWarnText = describe(kAllWarn);
constexpr std::uint64_t kGib = 1ULL << 30;

// Calls the drainer's methods directly on the test's own thread. Work enters through handle() or
// the queue in st, periodic work happens when a test calls pass(), and time moves only when a test
// changes fh.
class DrainerTest : public ::testing::Test {
 protected:
  // g_word is shared by the whole process and several cases store other levels in it. Without this
  // reset, a raised level would leak into the next case.
  void TearDown() override { g_word.store(kAllWarn); }

  Config config() {
    Config c;
    c.pid = 4711;
    c.install_wall = fh.wall;
    c.install_mono = fh.mono;
    // The query captures this and reads free_bytes on each call, so a test can change the disk
    // after make(). The echo flag and notes are copied instead, and have to be set before make().
    c.free_space = [this](int) { return free_bytes; };
    c.echo = echo;
    c.notes = notes;
    return c;
  }
  // Each call builds a new drainer over the same st, so the counters and flags kept there carry
  // over from one session to the next within a test.
  std::unique_ptr<Drainer> make(bool with_folder = true) {
    std::optional<Folder> f;
    if (with_folder) f = dir.folder();
    return std::make_unique<Drainer>(st, config(), std::move(f), fh.hooks());
  }
  // Stamps the record with the fake clock as it stands at this call, so advance the clock first if
  // the record should be later. The thread and corr members keep their defaults unless the test
  // sets them.
  Record rec(Level l, Area a, Text msg, Fields fields = {}) {
    Record r;
    r.level = l;
    r.area = a;
    r.message = std::move(msg);
    r.fields = std::move(fields);
    r.wall = fh.wall;
    r.mono = fh.mono;
    return r;
  }
  // Goes past both the queue and the level test: info records sent this way reach the file
  // although the word still says warn everywhere.
  static void send(Drainer& d, Record r) { d.handle(MsgRecord{std::move(r)}); }
  // The wait's deadline is the present moment, so this relies on handle() having filled the reply
  // before it returns. Nothing else runs that could answer later.
  static std::expected<Installed, Error> open(Drainer& d) {
    auto reply = std::make_shared<detail::Reply<std::expected<Installed, Error>>>();
    d.handle(MsgOpen{reply});
    return *reply->wait_until(std::chrono::steady_clock::now());
  }
  // Needs a successful open() with a folder, because file_writer() is null without one. The flush
  // comes first so that lines still buffered in the writer are in the file when it is read.
  static std::vector<std::string> lines(Drainer& d) {
    d.file_writer()->flush();
    return split_lines(test::read_file(d.file_writer()->current_path()));
  }
  // The closing comma keeps 1 from matching 10, and the opening comma and quote keep the ring
  // records' rtSeq field from matching.
  static std::string seq_text(std::uint64_t n) { return ",\"seq\":" + std::to_string(n) + ","; }

  // The levels and both counters are declared before st, which is built over them, so they are
  // constructed first and destroyed last.
  LevelState levels;
  std::atomic<std::uint64_t> queue_drops{0}, total_drops{0};
  State st{g_word, levels, queue_drops, total_drops};
  FakeHooks fh;
  TempDir dir;
  // 1 TiB, far above the low-disk marks, so only the cases that lower it see the log stop. An
  // empty optional plays a query that failed.
  std::optional<std::uint64_t> free_bytes = 1ULL << 40;
  bool echo = false;
  std::vector<std::string> notes;
};

TEST_F(DrainerTest, OpenWritesSessionStartAndSaltLinesByteForByte) {
  auto d = make();
  const auto installed = open(*d);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  // The file name carries the wall time cut to whole seconds and the real process id, while the
  // lines inside carry the configured pid, 4711.
  EXPECT_EQ(installed->path, dir.path() + "/core-20231114T221320Z-" + std::to_string(::getpid()) + ".log");
  EXPECT_EQ(installed->previous, std::nullopt);
  const auto ls = lines(*d);
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0],
            "{\"ts\":\"2023-11-14T22:13:20.123456Z\",\"mono\":5000000000,\"level\":\"info\",\"area\":\"control\","
            "\"thread\":\"qor-log\",\"seq\":1,\"pid\":4711,\"comp\":\"core\",\"corr\":null,\"msg\":\"session.start\","
            "\"fields\":{\"previous\":null,\"previousClean\":null,\"previousRunning\":false,\"levels\":\"" +
                kAllWarnText + "\"}}");
  EXPECT_EQ(ls[1],
            "{\"ts\":\"2023-11-14T22:13:20.123456Z\",\"mono\":5000000000,\"level\":\"info\",\"area\":\"control\","
            "\"thread\":\"qor-log\",\"seq\":2,\"pid\":4711,\"comp\":\"core\",\"corr\":null,\"msg\":\"log.salt\","
            "\"fields\":{\"source\":\"process\",\"reason\":null}}");
  // A second open is answered with an error and does not start another file.
  EXPECT_EQ(open(*d).error().message, "the session's file is already open");
}

TEST_F(DrainerTest, RecordLineByteForByte) {
  auto d = make();
  ASSERT_TRUE(open(*d));
  // The values sit at the edges of the encoder: the largest unsigned 64-bit number must not turn
  // negative or lose digits, -2 must keep its sign, and the quote and the tab must come out
  // escaped.
  Record r = rec(Level::Warn, Area::Graph, "graph.odd\"name", {{"n", 18446744073709551615ULL}, {"s", -2}, {"t", "a\tb"}});
  r.thread = "qor-wire-read-1";
  r.corr = "req-7";
  // The nanoseconds are cut to microseconds, not rounded: .999999999 prints as .999999. Rounding
  // would carry into the next second.
  r.wall = 1'700'000'000'999'999'999ULL;
  r.mono = 42;
  send(*d, std::move(r));
  // The sequence number is 3 because session.start and log.salt took 1 and 2 when the file was
  // opened.
  EXPECT_EQ(lines(*d).back(),
            "{\"ts\":\"2023-11-14T22:13:20.999999Z\",\"mono\":42,\"level\":\"warn\",\"area\":\"graph\","
            "\"thread\":\"qor-wire-read-1\",\"seq\":3,\"pid\":4711,\"comp\":\"core\",\"corr\":\"req-7\","
            "\"msg\":\"graph.odd\\\"name\",\"fields\":{\"n\":18446744073709551615,\"s\":-2,\"t\":\"a\\tb\"}}");
}

TEST_F(DrainerTest, SaltNotesMakeTheSaltLineAWarning) {
  // Set before make(), since config() copies them. The two notes come out joined by "; " in the
  // reason field, and their presence lifts the line from info to warn.
  notes = {"QOR_LOG_SALT is not 32 hex digits (ignored)", "the salt file is unreadable"};
  echo = true;
  auto d = make();
  // The salt line is made during open, so a source stored after construction is still the one
  // reported.
  st.salt_source = "process";
  ASSERT_TRUE(open(*d));
  const auto salt = with_msg(lines(*d), "log.salt");
  ASSERT_EQ(salt.size(), 1u);
  EXPECT_TRUE(has(salt[0], "\"level\":\"warn\""));
  EXPECT_TRUE(has(salt[0],
                  "\"fields\":{\"source\":\"process\",\"reason\":\"QOR_LOG_SALT is not 32 hex digits (ignored); "
                  "the salt file is unreadable\"}}"));
  // warn lines are echoed with the component prefix, info lines are not
  EXPECT_EQ(fh.err, "qor-core: " + salt[0] + "\n");
}

TEST_F(DrainerTest, LinesBeforeOpenKeepTheirOrderAndSequenceNumbers) {
  auto d = make();
  // Numbers are given on arrival, not on writing: these two take 1 and 2 while no file exists. The
  // opening lines then take 3 and 4 but are written first, so the file reads 3, 4, 1, 2.
  send(*d, rec(Level::Info, Area::Wire, "early.one"));
  send(*d, rec(Level::Error, Area::Store, "early.two"));
  EXPECT_EQ(d->last_seq(), 2u);
  ASSERT_TRUE(open(*d));
  const auto ls = lines(*d);
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_TRUE(has(ls[0], "\"msg\":\"session.start\"") && has(ls[0], seq_text(3)));
  EXPECT_TRUE(has(ls[1], "\"msg\":\"log.salt\"") && has(ls[1], seq_text(4)));
  EXPECT_TRUE(has(ls[2], "\"msg\":\"early.one\"") && has(ls[2], seq_text(1)));
  EXPECT_TRUE(has(ls[3], "\"msg\":\"early.two\"") && has(ls[3], seq_text(2)));
}

TEST_F(DrainerTest, MoreThanOneMebibyteBeforeOpenIsCountedAndReported) {
  auto d = make();
  const std::string big(100'000, 'x');
  // Each line is a little over 100,000 bytes. Ten come to just over 1,000,000, below the 1,048,576
  // of 1 MiB, and an eleventh would pass it. The earliest lines are the ones kept.
  for (int i = 0; i < 12; ++i) send(*d, rec(Level::Info, Area::Wire, "early", {{"pad", big}}));
  EXPECT_LE(d->pending_bytes(), kPendingLimit);
  EXPECT_EQ(total_drops.load(), 2u);  // ten lines of ~100 kB fit in 1 MiB, two do not
  ASSERT_TRUE(open(*d));
  const auto ls = lines(*d);
  // Two opening lines, the ten held lines, then one log.dropped line. The loss is counted when it
  // happens but can only be reported once there is a file.
  ASSERT_EQ(ls.size(), 2u + 10u + 1u);
  EXPECT_EQ(with_msg(ls, "early").size(), 10u);
  EXPECT_TRUE(has(ls.back(), "\"msg\":\"log.dropped\""));
  EXPECT_TRUE(has(ls.back(), "\"level\":\"warn\""));
  EXPECT_TRUE(has(ls.back(), "\"fields\":{\"thread\":\"preOpen\",\"count\":2}"));
}

TEST_F(DrainerTest, WithoutAFolderOnlyErrorAndWarnGoToStandardError) {
  auto d = make(false);  // echo is off, but with neither file nor folder it is the only output
  send(*d, rec(Level::Info, Area::Wire, "quiet"));
  send(*d, rec(Level::Error, Area::Wire, "loud"));
  const auto got = split_lines(fh.err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("qor-core: {\"ts\":"));
  EXPECT_TRUE(has(got[0], "\"msg\":\"loud\""));
  const auto answer = open(*d);
  // Having no folder is not an error: the open succeeds with an empty path, and no writer is made.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->path, std::nullopt);
  EXPECT_EQ(d->file_writer(), nullptr);
}

TEST_F(DrainerTest, AFailedOpenDropsTheFolderAndEchoesLaterWarnings) {
  // the session's file name is taken by a folder
  const std::string name = "core-20231114T221320Z-" + std::to_string(::getpid()) + ".log";
  // The name has to match what the drainer builds from the fake clock's second and the real
  // process id, or the open would simply succeed.
  ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
  auto d = make();
  send(*d, rec(Level::Warn, Area::Wire, "held"));
  EXPECT_EQ(fh.err, "");  // held for the file, not echoed (echo off)
  const auto answer = open(*d);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().message.starts_with(dir.path() + "/" + name + " could not be opened as a plain file: "));
  EXPECT_TRUE(answer.error().message.ends_with(" (refused)"));
  // After the refused open there is no file left to wait for, so a warning goes to standard error
  // even with echo off, just as when no folder was given.
  send(*d, rec(Level::Warn, Area::Wire, "after"));
  EXPECT_TRUE(has(fh.err, "\"msg\":\"after\""));
}

TEST_F(DrainerTest, QueueDropsAreReportedAtMostOnceAMinute) {
  auto d = make();
  ASSERT_TRUE(open(*d));
  // This first report goes out at once and starts the minute. The pass also takes the counter back
  // to zero, moving the drops into the drainer's own tally.
  queue_drops = 5;
  d->pass();
  auto dropped = with_msg(lines(*d), "log.dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(has(dropped[0], "\"fields\":{\"thread\":\"queue\",\"count\":5}"));
  EXPECT_EQ(queue_drops.load(), 0u);

  fh.advance_ms(30'000);
  queue_drops = 3;
  d->pass();
  EXPECT_EQ(with_msg(lines(*d), "log.dropped").size(), 1u);  // not yet
  fh.advance_ms(29'999);
  // This assignment overwrites the counter, yet the later report says 4. The 3 from the pass
  // before had already been taken into the tally, so a pass collects drops even when it is too
  // early to report them.
  queue_drops = 1;
  d->pass();
  EXPECT_EQ(with_msg(lines(*d), "log.dropped").size(), 1u);
  // 30,000 + 29,999 + 1 ms makes exactly 60 s, and the limit is inclusive.
  fh.advance_ms(1);  // 60 s after the first report
  d->pass();
  dropped = with_msg(lines(*d), "log.dropped");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_TRUE(has(dropped[1], "\"fields\":{\"thread\":\"queue\",\"count\":4}"));

  // shutdown forces out what is left, however recent the last report
  queue_drops = 2;
  d->pass();
  d->finish();
  const auto ls = lines(*d);
  dropped = with_msg(ls, "log.dropped");
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_TRUE(has(dropped[2], "\"count\":2}"));
  EXPECT_TRUE(has(ls.back(), "\"msg\":\"session.end\""));
}

TEST_F(DrainerTest, AFullQueueRefusesAtOnceAndTheDropIsReported) {
  auto d = make();
  ASSERT_TRUE(open(*d));
  // Goes through the real queue, unlike send(). Nothing reads it during the loop, so it fills to
  // exactly its capacity.
  for (std::size_t i = 0; i < kQueueCapacity; ++i) submit_to(st, rec(Level::Info, Area::Wire, "queued"));
  EXPECT_EQ(total_drops.load(), 0u);
  submit_to(st, rec(Level::Info, Area::Wire, "refused"));
  EXPECT_EQ(queue_drops.load(), 1u);
  EXPECT_EQ(total_drops.load(), 1u);
  // Plays the part of the thread's loop, taking up to that many messages from the queue. The pass
  // after it then writes the drop report behind the queued lines.
  d->handle_queued(kQueueCapacity);
  d->pass();
  const auto ls = lines(*d);
  EXPECT_EQ(with_msg(ls, "queued").size(), kQueueCapacity);
  EXPECT_TRUE(with_msg(ls, "refused").empty());
  ASSERT_TRUE(has(ls.back(), "\"msg\":\"log.dropped\",\"fields\":{\"thread\":\"queue\",\"count\":1}}"));
  EXPECT_EQ(total_drops.load(), 1u);  // counted once, when it was refused
}

TEST_F(DrainerTest, SessionEndCountsItsOwnLine) {
  auto d = make();
  ASSERT_TRUE(open(*d));
  send(*d, rec(Level::Info, Area::Wire, "x"));
  d->finish();
  const auto ls = lines(*d);
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_TRUE(has(ls[3], seq_text(4)));
  // The lines are session.start, log.salt, x and session.end itself, so the count is 4 and equals
  // the last line's own sequence number.
  EXPECT_TRUE(has(ls[3], "\"msg\":\"session.end\",\"fields\":{\"records\":4}}"));
}

TEST_F(DrainerTest, RaisedLevelsExpireBackToTheLaunchLevels) {
  auto d = make();
  ASSERT_TRUE(open(*d));
  // Changes the level of one area and leaves the others as they were in the launch word.
  const std::uint64_t raised = with_nibble(kAllWarn, Area::Graph, Level::Trace);
  set_levels_in(g_word, levels, raised, std::chrono::seconds(1), fh.mono);
  EXPECT_EQ(levels.generation, 1u);
  // The deadline is one second after the fake clock's present. Asked 250 ms into it, the view
  // reports 750 ms left.
  auto view = level_state_in(g_word, levels, fh.mono + 250'000'000);
  EXPECT_EQ(view.remaining_ms, 750u);
  EXPECT_EQ(view.word, raised);
  EXPECT_EQ(view.launch, kAllWarn);

  // At 999 ms the raised word must still hold. The next millisecond reaches the deadline exactly,
  // and that is enough for the pass to restore the launch word.
  fh.advance_ms(999);
  d->pass();
  EXPECT_EQ(g_word.load(), raised);
  EXPECT_TRUE(with_msg(lines(*d), "log.levels").empty());
  fh.advance_ms(1);
  d->pass();
  EXPECT_EQ(g_word.load(), kAllWarn);
  const auto expired = with_msg(lines(*d), "log.levels");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_TRUE(has(expired[0], "\"level\":\"info\""));
  EXPECT_TRUE(has(expired[0], "\"fields\":{\"levels\":\"" + kAllWarnText + "\",\"reason\":\"expired\"}}"));
  EXPECT_EQ(level_state_in(g_word, levels, fh.mono).remaining_ms, std::nullopt);
  EXPECT_EQ(levels.generation, 1u);  // the expiry does not count as a change
  // The expiry cleared the deadline, so a further pass has nothing to do and must not write a
  // second line.
  d->pass();
  EXPECT_EQ(with_msg(lines(*d), "log.levels").size(), 1u);
}

TEST_F(DrainerTest, LevelDeadlinesSaturateAndNeverReadAsNone) {
  // Adding a second to a clock 10 ns short of the maximum would wrap to a small number and expire
  // at once. The sum stops at the maximum instead.
  set_levels_in(g_word, levels, kAllWarn, std::chrono::seconds(1), std::numeric_limits<std::uint64_t>::max() - 10);
  EXPECT_EQ(levels.deadline, std::numeric_limits<std::uint64_t>::max());
  // A deadline of 0 means there is none, so a sum that comes to 0 is stored as 1. Otherwise a zero
  // duration at time zero would last for ever.
  set_levels_in(g_word, levels, kAllWarn, std::chrono::nanoseconds(0), 0);
  EXPECT_EQ(levels.deadline, 1u);
  set_levels_in(g_word, levels, kAllWarn, std::nullopt, 0);
  EXPECT_EQ(levels.deadline, 0u);
  // Three calls give generation 3 although the word was the same each time: the calls are counted,
  // not the differences.
  EXPECT_EQ(levels.generation, 3u);
  // a passed deadline reads as 0 ms left until the drainer acts
  set_levels_in(g_word, levels, kAllWarn, std::chrono::milliseconds(5), 100);
  // The deadline is 5,000,100 and the time is 6,000,100. Both are unsigned, so a plain subtraction
  // would wrap to a huge remainder instead of giving 0.
  EXPECT_EQ(level_state_in(g_word, levels, 100 + 6'000'000).remaining_ms, 0u);
}

TEST_F(DrainerTest, LowDiskStopsAndResumesAtTheThresholds) {
  // One byte under the 2 GiB mark. Opening the file checks the disk itself, so the log is stopped
  // without any pass, and log.stopped is still written as the file's last line.
  free_bytes = 2 * kGib - 1;
  auto d = make();
  ASSERT_TRUE(open(*d));
  EXPECT_TRUE(st.disk_stopped.load());
  auto ls = lines(*d);
  ASSERT_EQ(with_msg(ls, "log.stopped").size(), 1u);
  EXPECT_TRUE(has(ls.back(), "\"level\":\"warn\""));
  EXPECT_TRUE(has(ls.back(), "\"fields\":{\"reason\":\"diskLow\",\"freeBytes\":2147483647}}"));

  send(*d, rec(Level::Info, Area::Wire, "lost.one"));
  send(*d, rec(Level::Warn, Area::Wire, "lost.two"));
  EXPECT_EQ(total_drops.load(), 2u);
  // Stopping and resuming use different marks, so free space hovering around one of them does not
  // switch the log on and off. Resuming needs strictly more than 3 GiB.
  free_bytes = 3 * kGib;
  fh.advance_ms(5000);
  d->pass();
  EXPECT_TRUE(st.disk_stopped.load());  // 3 GiB is not above the resume mark
  free_bytes = 3 * kGib + 1;
  // The pass above made a check and restarted the 5 s interval, so enough free space goes
  // unnoticed at 4,999 ms and is seen one millisecond later.
  fh.advance_ms(4999);
  d->pass();
  EXPECT_TRUE(st.disk_stopped.load());  // checked only every 5 s
  fh.advance_ms(1);
  d->pass();
  EXPECT_FALSE(st.disk_stopped.load());
  ls = lines(*d);
  EXPECT_TRUE(with_msg(ls, "lost.one").empty());
  EXPECT_TRUE(with_msg(ls, "lost.two").empty());
  ASSERT_TRUE(has(ls.back(), "\"msg\":\"log.resumed\""));
  // The free space is 3 × 1,073,741,824 + 1 = 3,221,225,473 bytes. The two lost lines are a warn
  // and an info line, so a warning gets no exception while the log is stopped.
  EXPECT_TRUE(has(ls.back(), "\"fields\":{\"freeBytes\":3221225473,\"linesLost\":2}}"));
}

TEST_F(DrainerTest, SessionEndIsWrittenWhileStoppedForLowDiskAndTheNextSessionFindsItClean) {
  free_bytes = 2 * kGib - 1;
  {
    auto d = make();
    ASSERT_TRUE(open(*d));
    send(*d, rec(Level::Warn, Area::Wire, "lost.one"));
    d->finish();
    const auto ls = lines(*d);
    ASSERT_GE(ls.size(), 2u);
    EXPECT_TRUE(with_msg(ls, "lost.one").empty());
    EXPECT_TRUE(has(ls[ls.size() - 2], "\"msg\":\"log.stopped\""));
    // The end line gets past the stop, takes the last number given and reports that same number as
    // its record count.
    EXPECT_TRUE(has(ls.back(), seq_text(d->last_seq())));
    EXPECT_TRUE(
        has(ls.back(), "\"msg\":\"session.end\",\"fields\":{\"records\":" + std::to_string(d->last_seq()) + "}}"));
    EXPECT_EQ(total_drops.load(), 1u);  // the end line is not counted lost
  }
  free_bytes = 1ULL << 40;
  // File names differ by whole seconds within one process, so without this step the second session
  // would ask for the first one's name.
  fh.wall += 1'000'000'000;  // the next session's file has a name of its own
  auto next = make();
  ASSERT_TRUE(open(*next));
  const auto ls = lines(*next);
  ASSERT_FALSE(ls.empty());
  // The first file ends in session.end, which lets the new session report it as clean.
  EXPECT_TRUE(has(ls[0], "\"previousClean\":true")) << ls[0];
}

TEST_F(DrainerTest, AFailingFreeSpaceQueryChangesNothing) {
  // With no answer from the query the drainer keeps its present state. Taking the failure for zero
  // bytes free would stop the log.
  free_bytes = std::nullopt;
  auto d = make();
  ASSERT_TRUE(open(*d));
  EXPECT_FALSE(st.disk_stopped.load());
  EXPECT_TRUE(with_msg(lines(*d), "log.stopped").empty());
}

TEST_F(DrainerTest, FlushHandlesWhatIsQueuedFirst) {
  auto d = make();
  ASSERT_TRUE(open(*d));
  for (int i = 0; i < 3; ++i) {
    Msg m{MsgRecord{rec(Level::Info, Area::Wire, "queued")}};
    ASSERT_EQ(st.send(m), detail::SendResult::Sent);
  }
  // The stop request waits in the queue behind three records. The flush is handed over directly,
  // ahead of them all, so it has to work through the queue itself before it answers.
  Msg stop{MsgStop{std::make_shared<detail::Reply<bool>>()}};
  ASSERT_EQ(st.send(stop), detail::SendResult::Sent);
  auto reply = std::make_shared<detail::Reply<bool>>();
  d->handle(MsgFlush{reply});
  EXPECT_EQ(reply->wait_until(std::chrono::steady_clock::now()), true);
  // flushed without help: the file holds the queued lines already
  EXPECT_EQ(with_msg(split_lines(test::read_file(d->file_writer()->current_path())), "queued").size(), 3u);
  EXPECT_TRUE(d->stop_requested());  // the Stop found among them ends the loop next
}

// ---- realtime rings ----

class RingDrainTest : public DrainerTest {
 protected:
  // Opens the file first, so the opening lines hold numbers 1 and 2. The ring is then split: its
  // reading end goes to the drainer in a register message and the writing end stays with the test.
  void SetUp() override {
    d = make();
    ASSERT_TRUE(open(*d));
    auto [w, r] = rt::rt_pair("qor-audio");
    writer.emplace(std::move(w));
    d->handle(MsgRegister{std::move(r)});
  }
  // Declared in the derived class, so the drainer is destroyed before the state, clock and folder
  // of the base fixture that it works with.
  std::unique_ptr<Drainer> d;
  // Held in an optional so that a test can end the writer early with reset().
  std::optional<rt::RtLog> writer;
};

TEST_F(RingDrainTest, BlocksAreLoggedAtTraceWithTheRingsThreadName) {
  // The writing end tests g_word itself, and audio blocks are trace events, so under the default
  // warn level neither call would leave a record.
  g_word.store(with_nibble(kAllWarn, Area::Audio, Level::Trace));
  writer->log(vocab::Event::AudioBlock, 11, 512, 1024, 99, 99);  // values past the fields are ignored
  writer->log(vocab::Event::AudioBlock, 12, 512, 1536);
  d->pass();
  const auto blocks = with_msg(lines(*d), "audio.block");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(has(blocks[0], "\"level\":\"trace\",\"area\":\"audio\",\"thread\":\"qor-audio\","));
  EXPECT_TRUE(has(blocks[0], "\"corr\":null"));
  EXPECT_TRUE(has(blocks[0], "\"fields\":{\"ticks\":11,\"frames\":512,\"frame\":1024,\"rtSeq\":1}}"));
  EXPECT_TRUE(has(blocks[1], "\"fields\":{\"ticks\":12,\"frames\":512,\"frame\":1536,\"rtSeq\":2}}"));
}

TEST_F(RingDrainTest, TheRealtimeSideTestsTheLevel) {
  g_word.store(with_nibble(kAllWarn, Area::Audio, Level::Info));
  // A call refused by its level takes no number, which is why the late event below still carries
  // rtSeq 1.
  writer->log(vocab::Event::AudioBlock, 1, 2, 3);
  EXPECT_EQ(writer->rt_seq(), 0u);  // not made at all
  writer->log(vocab::Event::AudioLate, 1, 2, 3, 4);
  d->pass();
  const auto ls = lines(*d);
  EXPECT_TRUE(with_msg(ls, "audio.block").empty());
  const auto late = with_msg(ls, "audio.late");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_TRUE(has(late[0], "\"fields\":{\"ticks\":1,\"periodTicks\":2,\"frames\":3,\"frame\":4,\"rtSeq\":1}}"));
}

TEST_F(RingDrainTest, AFullRingLosesExactlyTheOverflow) {
  g_word.store(with_nibble(kAllWarn, Area::Audio, Level::Debug));
  // Nothing drains the ring during the loop. It holds 4,096 records, so only the last call finds
  // it full. That call still takes a number, so rt_seq reaches 4,097.
  for (int i = 0; i < 4097; ++i) writer->log(vocab::Event::RtTest, static_cast<std::uint64_t>(i));
  EXPECT_EQ(writer->rt_seq(), 4097u);
  d->pass();
  const auto ls = lines(*d);
  EXPECT_EQ(with_msg(ls, "rt.test").size(), 4096u);
  const auto dropped = with_msg(ls, "log.dropped");
  ASSERT_EQ(dropped.size(), 1u);
  // The loss is reported under the ring's own thread name, apart from the "queue" and "preOpen"
  // counts.
  EXPECT_TRUE(has(dropped[0], "\"fields\":{\"thread\":\"qor-audio\",\"count\":1}}"));
  EXPECT_EQ(total_drops.load(), 1u);
}

TEST_F(RingDrainTest, OddRecordsAreSkippedOrGivenTheirDefaults) {
  const std::uint64_t before = d->last_seq();
  rt::RtRecord unknown;
  unknown.event = 6;
  unknown.rt_seq = 1;
  // push_raw() places a ready-made record in the ring without the level test or numbering of
  // log(), so the test can supply bytes that log() would not make.
  ASSERT_TRUE(writer->push_raw(unknown));
  rt::RtRecord odd;
  odd.event = static_cast<std::uint16_t>(vocab::Event::ChainSlow);
  // Area 200 and level 9 are outside their ranges, so the line falls back to the event's own area
  // and level, host and info. The record itself is kept.
  odd.area = 200;
  odd.level = 9;
  odd.rt_seq = 2;
  // Written as sixteen hex digits padded with zeros: 31 is 1f. Values left unset below print as 0.
  odd.corr_hash = 31;
  odd.values[0] = 7;
  ASSERT_TRUE(writer->push_raw(odd));
  rt::RtRecord given;  // valid bytes are taken as they are
  given.event = static_cast<std::uint16_t>(vocab::Event::RtTest);
  given.area = static_cast<std::uint8_t>(Area::Graph);
  given.level = static_cast<std::uint8_t>(Level::Error);
  given.rt_seq = 3;
  ASSERT_TRUE(writer->push_raw(given));
  d->pass();
  const auto ls = lines(*d);
  const auto slow = with_msg(ls, "chain.slow");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_TRUE(has(slow[0], seq_text(before + 1)));  // the skipped record took no number
  EXPECT_TRUE(has(slow[0], "\"level\":\"info\",\"area\":\"host\""));
  EXPECT_TRUE(has(slow[0], "\"fields\":{\"chain\":7,\"ticks\":0,\"budgetTicks\":0,\"frames\":0,\"seq\":0,"
                           "\"rtSeq\":2,\"corrHash\":\"000000000000001f\"}}"));
  const auto test = with_msg(ls, "rt.test");
  ASSERT_EQ(test.size(), 1u);
  EXPECT_TRUE(has(test[0], "\"level\":\"error\",\"area\":\"graph\""));
}

TEST_F(RingDrainTest, WallTimeIsNowMinusTheRecordsAge) {
  rt::RtRecord r;
  r.event = 0;
  // A ring record carries only a monotonic time. Its wall time is the present wall time less its
  // age, here 1,000,000 ns, while its own ticks are printed unchanged as mono.
  r.ticks = fh.mono - 1'000'000;  // made 1 ms ago
  ASSERT_TRUE(writer->push_raw(r));
  rt::RtRecord future;  // an age below zero counts as zero
  future.event = 0;
  // The age is the present minus ticks, both unsigned. For a later stamp the difference would wrap
  // to a huge age and throw the wall time far off, so it is taken as 0 and the line gets the
  // present time.
  future.ticks = fh.mono + 5'000'000;
  ASSERT_TRUE(writer->push_raw(future));
  d->pass();
  const auto test = with_msg(lines(*d), "rt.test");
  ASSERT_EQ(test.size(), 2u);
  std::string want;
  json::push_ts(want, fh.wall - 1'000'000);
  EXPECT_TRUE(has(test[0], "{\"ts\":" + want + ",\"mono\":" + std::to_string(fh.mono - 1'000'000) + ","));
  // push_ts() appends to the string, so the first timestamp has to be cleared away before the
  // second is built.
  want.clear();
  json::push_ts(want, fh.wall);
  EXPECT_TRUE(has(test[1], "{\"ts\":" + want + ","));
}

TEST_F(RingDrainTest, AGoneWriterIsDrainedThenRemoved) {
  g_word.store(with_nibble(kAllWarn, Area::Audio, Level::Debug));
  writer->log(vocab::Event::AudioAdopt, 1, 2, 3, 4);
  // Ending the writer does not remove the ring: it stays registered until a pass has read what is
  // left, or the last record would be lost.
  writer.reset();
  EXPECT_EQ(d->ring_count(), 1u);
  d->pass();
  EXPECT_EQ(d->ring_count(), 0u);
  const auto adopt = with_msg(lines(*d), "audio.adopt");
  ASSERT_EQ(adopt.size(), 1u);
  EXPECT_TRUE(has(adopt[0], "\"fields\":{\"generation\":1,\"frame\":2,\"offset\":3,\"lateFrames\":4,\"rtSeq\":1}}"));
}

}  // namespace
