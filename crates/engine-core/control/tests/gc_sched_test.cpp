// The collection schedule: when a collection is due, what a receipt settles,
// how trash problems are announced once, and the render gate.
#include <gtest/gtest.h>

#include <optional>

#include "qor_engine_core/persistence/gc.hpp"

namespace gc_sched_test {

using namespace qor_engine_core::gc;
using namespace std::chrono_literals;

// The cases below count seconds from this fixed instant, so no real clock is read and a boundary
// such as 59 s against 60 s is exact.
const Mono kT0 = Mono{} + 1000h;

// One row for due(): the optionals that are empty leave the matching Sched member as it was
// constructed.
struct DueCase {
  const char* name;
  std::optional<std::chrono::seconds> opened;  ///< after kT0; none: no project opened yet
  bool first_done;
  std::optional<std::chrono::seconds> last_start;
  std::optional<std::chrono::seconds> last_touch;
  std::chrono::seconds now;
  // Holds back idle collections only: the first one is due at 60 s even with idle false.
  bool idle;
  std::optional<Kind> due;
};

TEST(GcSched, DueNamesTheFirstCollectionAfterAMinuteAndIdleOnesHourlyAfterFiveQuietMinutes) {
  const DueCase cases[] = {
      {"nothing opened", std::nullopt, false, std::nullopt, std::nullopt, 10000s, true, std::nullopt},
      {"first, a second early", 0s, false, std::nullopt, std::nullopt, 59s, true, std::nullopt},
      {"first, at the minute", 0s, false, std::nullopt, std::nullopt, 60s, false, Kind::First},
      {"first ignores activity", 0s, false, std::nullopt, 59s, 60s, false, Kind::First},
      {"later, never idle", 0s, true, 60s, std::nullopt, 100000s, false, std::nullopt},
      {"later, within the hour", 0s, true, 60s, std::nullopt, 3659s, true, std::nullopt},
      {"later, the hour passed", 0s, true, 60s, std::nullopt, 3660s, true, Kind::Idle},
      {"a touch 299 s ago", 0s, true, 60s, 3361s, 3660s, true, std::nullopt},
      {"a touch 300 s ago", 0s, true, 60s, 3360s, 3660s, true, Kind::Idle},
      {"a touch restarts the quiet", 0s, true, 60s, 9000s, 9299s, true, std::nullopt},
      {"idle long, started recently", 0s, true, 9000s, 100s, 12599s, true, std::nullopt},
      {"no start recorded", 0s, true, std::nullopt, std::nullopt, 61s, true, Kind::Idle},
  };
  // The pairs of rows sit one second either side of a limit. A start at 9000 s seen at 12599 s is
  // 3599 s old, so nothing is due however long the quiet. A touch at 3361 s seen at 3660 s is 299
  // s old and blocks, one at 3360 s is 300 s old and does not. With no start recorded the hour is
  // not waited for.
  for (const auto& c : cases) {
    Sched s;
    if (c.opened) s.opened_at = kT0 + *c.opened;
    s.first_done = c.first_done;
    if (c.last_start) s.last_start = kT0 + *c.last_start;
    if (c.last_touch) s.last_touch = kT0 + *c.last_touch;
    EXPECT_EQ(s.due(kT0 + c.now, c.idle), c.due) << c.name;
  }
}

TEST(GcSched, OpeningRestartsTheFirstCollectionAndForgetsTheTrashReports) {
  Sched s;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  s.opened();
  // Starting the first kind sets first_done at once, before any receipt: the check below runs
  // without a settle().
  s.started(7, Kind::First, cancel, s.clock.now());
  s.touch();
  EXPECT_TRUE(s.first_done);
  (void)s.take_unreadable({"a.1"});
  (void)s.take_large(kLargeTrash);

  s.opened();
  EXPECT_FALSE(s.first_done);
  EXPECT_FALSE(s.last_start);
  EXPECT_FALSE(s.last_touch);
  EXPECT_EQ(s.take_unreadable({"a.1"}), std::vector<std::string>{"a.1"});
  EXPECT_TRUE(s.take_large(kLargeTrash));
  // The collection still in flight is left to its receipt.
  ASSERT_TRUE(s.running);
  EXPECT_EQ(s.running->seq, 7u);
  // due() goes by its times and flags and names a collection even while seq 7 is still running, so
  // a caller has to look at running itself.
  EXPECT_EQ(s.due(*s.opened_at + 60s, true), Kind::First);
}

// The writer may have run a collection before the control notes its start;
// a lab clock moved by an hour in between must not move the start with it.
TEST(GcSched, AStartKeepsTheInstantReadBeforeItsMessageWent) {
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  Sched s;
  s.clock = GcClock(offset);
  s.opened();
  const Mono before_send = s.clock.now();
  // The offset is in milliseconds. Had started() read the clock itself, last_start would lie 3000
  // s late, and at before_send + 3600 s only 600 s would have passed, with no idle collection due.
  offset->store(std::chrono::milliseconds(3000s).count());
  s.started(1, Kind::First, std::make_shared<std::atomic<bool>>(false), before_send);
  ASSERT_TRUE(s.settle(1));
  EXPECT_EQ(s.last_start, before_send);
  EXPECT_EQ(s.due(before_send + 3600s, true), Kind::Idle);
}

TEST(GcSched, OnlyTheReceiptOfTheRunningCollectionEndsIt) {
  Sched s;
  s.opened();
  s.started(4, Kind::Idle, std::make_shared<std::atomic<bool>>(false), s.clock.now());
  EXPECT_FALSE(s.first_done) << "only the first kind marks the first collection done";
  // A receipt with another seq changes nothing, and a second receipt for seq 4 finds nothing
  // running and returns false too.
  EXPECT_FALSE(s.settle(3));
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.settle(4));
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.settle(4));
}

TEST(GcSched, TrashProblemsAreAnnouncedOnceUntilTheTrashIsEmptied) {
  Sched s;
  EXPECT_EQ(s.take_unreadable({"a.1", "b.2"}), (std::vector<std::string>{"a.1", "b.2"}));
  // Only names not yet returned come back, so a list that repeats a.1 and b.2 yields just c.3.
  EXPECT_EQ(s.take_unreadable({"c.3", "a.1", "b.2"}), std::vector<std::string>{"c.3"});
  EXPECT_TRUE(s.take_unreadable({"b.2"}).empty());

  struct Large {
    std::uint64_t bytes;
    bool announced;
  };
  // The limit itself counts as large. One byte less neither announces nor uses up the
  // announcement, and twice the limit stays silent because the row before it was announced.
  const Large large[] = {{kLargeTrash - 1, false}, {kLargeTrash, true}, {kLargeTrash * 2, false}};
  for (const auto& l : large) EXPECT_EQ(s.take_large(l.bytes), l.announced) << l.bytes;

  s.trash_emptied();
  EXPECT_EQ(s.take_unreadable({"b.2"}), std::vector<std::string>{"b.2"});
  EXPECT_TRUE(s.take_large(kLargeTrash));
}

TEST(GcSched, ARenderWaitsForARunningCollectionAndAsksItToStop) {
  Sched s;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  s.opened();
  s.started(1, Kind::First, cancel, s.clock.now());
  // A refused render is not counted. The call only raises the shared cancel flag; the collection
  // stays running until settle() takes its receipt.
  EXPECT_FALSE(s.render_may_begin());
  EXPECT_TRUE(cancel->load());
  EXPECT_EQ(s.renders, 0u);

  ASSERT_TRUE(s.settle(1));
  EXPECT_TRUE(s.render_may_begin());
  EXPECT_EQ(s.renders, 1u);
  EXPECT_TRUE(s.last_touch);
  s.render_ended();
  // One end more than there were begins must leave the count at zero.
  s.render_ended();
  EXPECT_EQ(s.renders, 0u);
}

TEST(GcClock, TheOffsetIsReadAtEachUse) {
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  GcClock clock(offset);
  const GcClock plain;
  struct Case {
    std::int64_t ms;
  };
  // One GcClock serves all three offsets, so a value cached at construction would fail. 90061001
  // ms is 25 h 1 min 1.001 s, and the negative offset sets the clock back.
  for (const Case c : {Case{90061001}, Case{-1500}, Case{0}}) {
    offset->store(c.ms);
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall() - plain.wall()).count();
    const auto mono = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - plain.now()).count();
    // The two clocks are read one after the other, so the difference may be off by the time
    // between the reads; a second is allowed.
    EXPECT_NEAR(static_cast<double>(wall), static_cast<double>(c.ms), 1000.0) << c.ms;
    EXPECT_NEAR(static_cast<double>(mono), static_cast<double>(c.ms), 1000.0) << c.ms;
  }
}

}  // namespace gc_sched_test
