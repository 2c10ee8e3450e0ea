// The probe's checks over a scripted host: the answer line, every refusal and
// the order of readings.

#include <gtest/gtest.h>

#include <string>

#include "fake_host.hpp"

namespace qor_lineage_probe::testing {
namespace {

// Builds the expected text of one record straight from the fake host's process table, so changes
// made through info_hook do not show in it. The path goes in unescaped and therefore must hold no
// quote, backslash or control byte.
std::string record_json(const FakeHost& host, std::int32_t pid) {
  const auto& p = host.procs.at(pid);
  return "{\"pid\":" + std::to_string(p.id.pid) + ",\"ppid\":" + std::to_string(p.id.ppid) +
         ",\"pgid\":" + std::to_string(p.id.pgid) + ",\"uid\":" + std::to_string(p.id.uid) +
         ",\"realUid\":" + std::to_string(p.id.real_uid) + ",\"startSec\":" + std::to_string(p.id.start_sec) +
         ",\"startUsec\":" + std::to_string(p.id.start_usec) + ",\"executable\":\"" + p.path + "\"}";
}

// The observer is fixed to pid 100, the probe in the scripted tree. Records follow in the order of
// `pids`, so a test states the order it expects as well as the processes.
std::string answer(const FakeHost& host, std::string_view operation, std::vector<std::int32_t> pids) {
  std::string line = "{\"schema\":1,\"operation\":\"" + std::string(operation) +
                     "\",\"observer\":" + record_json(host, 100) + ",\"status\":\"ok\",\"records\":[";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) line += ',';
    line += record_json(host, pids[i]);
  }
  return line + "]}\n";
}

TEST(ProbeAnswer, PidModeReportsCallerDescendantsAndProbeItself) {
  for (std::int32_t target : {50, 60, 70, 100}) {
    FakeHost host;
    auto r = run_fake(host, {"--pid", std::to_string(target)});
    EXPECT_EQ(r.status, kExitOk) << target;
    EXPECT_EQ(r.err, "") << target;
    EXPECT_EQ(r.out, answer(host, "pid", {target})) << target;
  }
}

TEST(ProbeAnswer, GroupModeKeepsTheFirstListingsOrder) {
  FakeHost host;
  // Four processes need one listing per pass, so call 0 is the first pass and call 1 the second.
  // The same pids in another order must count as an unchanged group.
  host.listing_hook = [](int call) {
    return call == 0 ? std::vector<std::uint32_t>{70, 100, 50, 60} : std::vector<std::uint32_t>{60, 50, 100, 70};
  };
  auto r = run_fake(host, {"--owned-group"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(r.out, answer(host, "owned-group", {70, 100, 50, 60}));
}

// The fake host logs a letter per call, 'C' for a clock reading and 'W' for the write. Any other
// letter must stand right behind a 'C', so a reading added to the probe without a deadline check
// of its own fails here.
TEST(ProbeAnswer, DeadlineIsCheckedBeforeEveryReadingListingAndTheWrite) {
  FakeHost host;
  ASSERT_EQ(run_fake(host, {"--owned-group"}).status, kExitOk);
  const std::string& e = host.events;
  ASSERT_EQ(e.front(), 'C');
  for (std::size_t i = 1; i < e.size(); ++i) {
    if (e[i] != 'C') {
      EXPECT_EQ(e[i - 1], 'C') << "unchecked " << e[i] << " at " << i << " in " << e;
    }
  }
  EXPECT_EQ(e.back(), 'W');
}

TEST(ProbeAnswer, TargetIsSampledTwiceWithThreeLineageWalks) {
  FakeHost host;
  ASSERT_EQ(run_fake(host, {"--pid", "70"}).status, kExitOk);
  // Three walks of one reading each, and two samples of three readings.
  EXPECT_EQ(host.info_calls[70], 3 + 2 * 3);
  // 60 is only a link between 70 and the caller: it is read once per walk and not sampled.
  EXPECT_EQ(host.info_calls[60], 3);
}

// `setup` alters a fresh host before the run, and `word` is the expected code word without its
// newline. `name` becomes part of the test's name, so it must be unique within its suite and hold
// only letters, digits and underscores.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::function<void(FakeHost&)> setup;
  const char* word;
};

// A consistent alteration from the `from`-th reading of `pid` on.
auto changes_from(std::int32_t pid, int from, std::function<void(Identity&)> change) {
  return [=](FakeHost& h) {
    // `h` is captured by reference because the hook lives inside that same host, which must
    // therefore stay in place until the run ends. Readings count from 0 for each pid: `from` 3
    // leaves the first three as they are.
    h.info_hook = [=, &h](std::int32_t p, int call) -> std::optional<std::expected<Identity, int>> {
      if (p != pid || call < from) return std::nullopt;
      // The change is applied to a new copy of the table entry on each call, so `start_usec += 1`
      // gives the same altered value every time instead of a drifting one.
      Identity id = h.procs.at(pid).id;
      change(id);
      return id;
    };
  };
}

auto info_fails(std::int32_t pid, int err) {
  return [=](FakeHost& h) {
    h.info_hook = [=](std::int32_t p, int) -> std::optional<std::expected<Identity, int>> {
      if (p != pid) return std::nullopt;
      return std::unexpected(err);
    };
  };
}

// Replaces a single path reading, number `call` from 0. Bytes and reported length are given apart,
// so the copy is cut to the buffer's size whatever `result` says.
auto path_answers(std::int32_t pid, int call, std::string text, std::size_t result) {
  return [=](FakeHost& h) {
    h.path_hook = [=](std::int32_t p, int c, std::span<char, kPathCapacity> out)
        -> std::optional<std::expected<std::size_t, int>> {
      if (p != pid || c != call) return std::nullopt;
      std::memcpy(out.data(), text.data(), std::min(text.size(), out.size()));
      return result;
    };
  };
}

// Call 0 returns `first`, later calls `second`. This matches the two passes only while the lists
// are too short to be retried at the larger size, since a retry would use up call 1.
auto listings(std::vector<std::uint32_t> first, std::vector<std::uint32_t> second) {
  return [=](FakeHost& h) { h.listing_hook = [=](int call) { return call == 0 ? first : second; }; };
}

// Adds children of the caller to its group, numbered from 1000 to stay clear of the scripted pids;
// 251 gives 1000 to 1250.
auto members(std::size_t extra) {
  return [=](FakeHost& h) {
    for (std::uint32_t pid = 1000; pid < 1000 + extra; ++pid) h.add(pid, 50, 50, "/usr/bin/member");
  };
}

// The test calls `setup` unconditionally, and an empty std::function would throw.
const auto none = [](FakeHost&) {};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Refusal.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ProbeRefusal : public ::testing::TestWithParam<Refusal> {};

// Comparing the whole of standard error catches a second word or extra text, and the empty
// standard output shows that a refusal leaves no part of an answer line behind.
TEST_P(ProbeRefusal, WritesOnlyTheCodeWord) {
  const Refusal& c = GetParam();
  FakeHost host;
  c.setup(host);
  auto r = run_fake(host, c.args);
  EXPECT_EQ(r.status, kExitRefused);
  EXPECT_EQ(r.err, std::string(c.word) + "\n");
  EXPECT_EQ(r.out, "");
}

const std::vector<std::string> pid70{"--pid", "70"};
const std::vector<std::string> group{"--owned-group"};

// The bogus argument paired with a caller in group 10 expects OUT_OF_SCOPE, not INVALID_ARGUMENT,
// which pins the order: caller first, arguments second. ObserverUnstable alters the probe's own
// identity from its third reading on.
INSTANTIATE_TEST_SUITE_P(
    Start, ProbeRefusal,
    ::testing::Values(
        Refusal{"ClockAtStart", pid70,
                [](FakeHost& h) { h.clock_hook = [](int, std::int64_t) { return std::unexpected(EINVAL); }; },
                "CLOCK_FAILED"},
        Refusal{"ClockLater", pid70,
                [](FakeHost& h) {
                  h.clock_hook = [](int call, std::int64_t now) -> std::expected<std::int64_t, int> {
                    if (call == 7) return std::unexpected(EINVAL);
                    return now;
                  };
                },
                "CLOCK_FAILED"},
        Refusal{"GroupBelowTwo", pid70, [](FakeHost& h) { h.ids.pgrp = 1; }, "INVALID_OBSERVER"},
        Refusal{"Setuid", pid70, [](FakeHost& h) { h.ids.euid = 0; }, "INVALID_OBSERVER"},
        Refusal{"Setgid", pid70, [](FakeHost& h) { h.ids.egid = 0; }, "INVALID_OBSERVER"},
        Refusal{"CallerInAnotherGroupBeforeArguments", {"--bogus"},
                [](FakeHost& h) { h.procs.at(50).id.pgid = 10; }, "OUT_OF_SCOPE"},
        Refusal{"CallerOfAnotherUser", group, [](FakeHost& h) { h.procs.at(50).id.uid = 0; }, "OUT_OF_SCOPE"},
        Refusal{"ObserverUnstable", pid70, changes_from(100, 2, [](Identity& id) { id.start_usec += 1; }),
                "UNSTABLE_IDENTITY"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Deadline, ProbeRefusal,
    ::testing::Values(
        // The last reading before the write is 900 ms and 1 ns after the start.
        Refusal{"JustOver", pid70,
                [](FakeHost& h) {
                  // The first reading is the start time and each later one lies more than 900 ms
                  // past it, so any check after the start refuses.
                  h.clock_hook = [](int call, std::int64_t now) -> std::expected<std::int64_t, int> {
                    return call == 0 ? now : now + 900'000'001;
                  };
                },
                "DEADLINE"}),
    [](const auto& info) { return std::string(info.param.name); });

// EPERM and EACCES mean denied, ESRCH alone means the pid is gone, and other errors such as EIO or
// ENOENT count as short metadata. SecondReadingDiffers moves 70 from parent 60 to 50, which still
// makes it a descendant, so only the comparison of readings can refuse it. The path with a NUL
// inside is built with an explicit length of 8, as a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Readings, ProbeRefusal,
    ::testing::Values(
        Refusal{"Eperm", pid70, info_fails(70, EPERM), "INSPECTION_DENIED"},
        Refusal{"Eacces", pid70, info_fails(70, EACCES), "INSPECTION_DENIED"},
        Refusal{"Esrch", pid70, info_fails(70, ESRCH), "PID_UNAVAILABLE_UNWITNESSED"},
        Refusal{"Gone", {"--pid", "4242"}, none, "PID_UNAVAILABLE_UNWITNESSED"},
        Refusal{"Eio", pid70, info_fails(70, EIO), "SHORT_METADATA"},
        Refusal{"EnoentIsNotVanished", pid70, info_fails(70, ENOENT), "SHORT_METADATA"},
        Refusal{"OtherPidReported", pid70, changes_from(70, 0, [](Identity& id) { id.pid = 71; }), "OUT_OF_SCOPE"},
        Refusal{"OtherGroup", pid70, changes_from(70, 0, [](Identity& id) { id.pgid = 10; }), "OUT_OF_SCOPE"},
        Refusal{"OtherUser", pid70, changes_from(70, 0, [](Identity& id) { id.uid = id.real_uid = 0; }),
                "OUT_OF_SCOPE"},
        Refusal{"RealUserDiffers", pid70, changes_from(70, 0, [](Identity& id) { id.real_uid = 0; }),
                "OUT_OF_SCOPE"},
        Refusal{"BirthSeconds", pid70, changes_from(70, 0, [](Identity& id) { id.start_sec = 1ull << 53; }),
                "INVALID_BIRTH"},
        Refusal{"BirthMicroseconds", pid70, changes_from(70, 0, [](Identity& id) { id.start_usec = 1'000'000; }),
                "INVALID_BIRTH"},
        Refusal{"PathFails", pid70,
                [](FakeHost& h) {
                  h.path_hook = [](std::int32_t p, int, auto) -> std::optional<std::expected<std::size_t, int>> {
                    if (p != 70) return std::nullopt;
                    return std::unexpected(EACCES);
                  };
                },
                "PATH_INSPECTION_FAILED"},
        Refusal{"PathEmpty", pid70, path_answers(70, 0, "", 0), "PATH_INSPECTION_FAILED"},
        Refusal{"PathRelative", pid70, path_answers(70, 0, "bin/worker", 10), "PATH_INSPECTION_FAILED"},
        Refusal{"PathNulInside", pid70, path_answers(70, 0, std::string("/usr\0bin", 8), 8),
                "PATH_INSPECTION_FAILED"},
        Refusal{"PathFull", pid70, path_answers(70, 1, "/" + std::string(4095, 'a'), 4096),
                "PATH_INSPECTION_FAILED"},
        Refusal{"SecondReadingDiffers", pid70, changes_from(70, 4, [](Identity& id) { id.ppid = 50; }),
                "UNSTABLE_IDENTITY"},
        Refusal{"SecondPathDiffers", pid70, path_answers(70, 1, "/usr/bin/other", 14), "UNSTABLE_IDENTITY"},
        Refusal{"SecondSampleDiffers", pid70, changes_from(70, 5, [](Identity& id) { id.start_sec += 1; }),
                "UNSTABLE_IDENTITY"}),
    [](const auto& info) { return std::string(info.param.name); });

// NotADescendant puts pid 10 into group 50, so the group check passes and lineage alone refuses. A
// process that is its own parent must end as OUT_OF_SCOPE rather than run on to LINEAGE_LIMIT. A
// parent of 0xFFFFFFFF is -1 as a signed pid and must end the walk too.
INSTANTIATE_TEST_SUITE_P(
    Lineage, ProbeRefusal,
    ::testing::Values(
        Refusal{"NotADescendant", {"--pid", "10"}, [](FakeHost& h) { h.procs.at(10).id.pgid = 50; }, "OUT_OF_SCOPE"},
        Refusal{"ChainLoopsOnItself", pid70, [](FakeHost& h) { h.procs.at(60).id.ppid = 60; }, "OUT_OF_SCOPE"},
        Refusal{"ChainTurnsNegative", pid70, [](FakeHost& h) { h.procs.at(60).id.ppid = 0xFFFFFFFFu; },
                "OUT_OF_SCOPE"},
        Refusal{"ChainEnds", pid70, [](FakeHost& h) { h.procs.at(60).id.ppid = 1; }, "OUT_OF_SCOPE"}),
    [](const auto& info) { return std::string(info.param.name); });

// Duplicates are reported before the two sets are compared: {50, 60, 60} also lacks 100, yet gives
// DUPLICATE_PID. SecondHasNewPid keeps the count at three and swaps 60 for 70, so comparing counts
// alone would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Group, ProbeRefusal,
    ::testing::Values(
        Refusal{"PidOne", group, listings({50, 1, 100}, {50, 1, 100}), "INVALID_GROUP_PID"},
        Refusal{"PidZero", group, listings({50, 100, 0}, {50, 100, 0}), "INVALID_GROUP_PID"},
        Refusal{"DuplicateInFirst", group, listings({50, 100, 50}, {50, 100, 60}), "DUPLICATE_PID"},
        Refusal{"DuplicateInSecond", group, listings({50, 100, 60}, {50, 60, 60}), "DUPLICATE_PID"},
        Refusal{"ProbeMissing", group, listings({50, 60}, {50, 60}), "INCOMPLETE_GROUP"},
        Refusal{"CallerMissing", group, listings({60, 100}, {60, 100}), "INCOMPLETE_GROUP"},
        Refusal{"SecondCountDiffers", group, listings({50, 100, 60}, {50, 100}), "UNSTABLE_GROUP"},
        Refusal{"SecondHasNewPid", group, listings({50, 100, 60}, {50, 100, 70}), "UNSTABLE_GROUP"},
        Refusal{"MemberChangedBetweenPasses", group,
                changes_from(60, 3, [](Identity& id) { id.start_usec += 10'000; }), "UNSTABLE_IDENTITY"},
        Refusal{"ProbeEntryDiffersFromObserver", group,
                changes_from(100, 3, [](Identity& id) { id.start_usec += 10'000; }), "UNSTABLE_OBSERVER"},
        Refusal{"EmptyListing", group, listings({}, {}), "GROUP_INSPECTION_FAILED"},
        Refusal{"ListingFails", group,
                [](FakeHost& h) {
                  h.listing_result_hook = [](int) -> std::optional<std::expected<std::size_t, int>> {
                    return std::unexpected(EIO);
                  };
                },
                "GROUP_INSPECTION_FAILED"},
        Refusal{"RaggedListing", group,
                [](FakeHost& h) {
                  // 10 bytes are two and a half 4-byte pids, so the result cannot be a list of
                  // whole pids.
                  h.listing_result_hook = [](int) -> std::optional<std::expected<std::size_t, int>> { return 10; };
                },
                "GROUP_INSPECTION_FAILED"},
        // 4 in the group above plus 1,020 members: 1,024 fill both listing sizes.
        Refusal{"GroupOf1024", group, members(1020), "GROUP_INSPECTION_FAILED"}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller is looked at again late in the run: it must still be the parent and still have the
// same start time, as a pid alone does not prove that it is the same process.
INSTANTIATE_TEST_SUITE_P(
    End, ProbeRefusal,
    ::testing::Values(
        Refusal{"Reparented", pid70,
                [](FakeHost& h) { h.parent_hook = [](int call) { return call == 0 ? 50 : 1; }; }, "UNSTABLE_CALLER"},
        Refusal{"CallerChanged", pid70, changes_from(50, 3, [](Identity& id) { id.start_usec += 10'000; }),
                "UNSTABLE_CALLER"},
        Refusal{"NonAsciiPath", pid70, [](FakeHost& h) { h.procs.at(70).path = "/opt/caf\xc3\xa9/worker"; },
                "PATH_ENCODING_UNSUPPORTED"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeLimits, DeadlineIsInclusiveOf900Ms) {
  FakeHost host;
  // The fake clock moves on 1000 ns per call, and taking that off again puts later readings
  // exactly 900 ms after the first. For call 5: start + 5000 - 5000 + 900,000,000.
  host.clock_hook = [](int call, std::int64_t now) -> std::expected<std::int64_t, int> {
    return call == 0 ? now : now - 1000 * call + 900'000'000;
  };
  EXPECT_EQ(run_fake(host, pid70).status, kExitOk);
}

// One more in either field, 2^53 seconds or 1,000,000 microseconds, is refused by the Readings
// cases. The search also shows that the seconds keep all 16 digits.
TEST(ProbeLimits, BirthJustInsideTheLimitsIsAccepted) {
  FakeHost host;
  host.procs.at(70).id.start_sec = (1ull << 53) - 1;
  host.procs.at(70).id.start_usec = 999'999;
  auto r = run_fake(host, pid70);
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_NE(r.out.find("\"startSec\":9007199254740991,\"startUsec\":999999,"), std::string::npos);
}

TEST(ProbeLimits, LineageAccepts63GenerationsAndRefuses64) {
  for (const auto& [generations, status, word] :
       {std::tuple{63, kExitOk, ""}, std::tuple{64, kExitRefused, "LINEAGE_LIMIT\n"}}) {
    FakeHost host;
    std::uint32_t parent = 50;
    // Builds one straight chain below the caller: pid 2001 is generation 1, pid 2063 generation
    // 63. Afterwards `parent` holds the last link, which is the target.
    for (int g = 1; g <= generations; ++g) {
      const std::uint32_t pid = 2000 + g;
      host.add(pid, parent, 50, "/usr/bin/link");
      parent = pid;
    }
    auto r = run_fake(host, {"--pid", std::to_string(parent)});
    EXPECT_EQ(r.status, status) << generations;
    EXPECT_EQ(r.err, word) << generations;
  }
}

TEST(ProbeLimits, ListingIsRetriedWithTheLargerSizeOnlyWhenTheFirstFills) {
  // 4 processes in the group; 251 more give 255 (one listing), 252 give 256.
  // 1,023 pass both listings, but so many records never fit in one line.
  struct Case {
    std::size_t extra;
    std::vector<std::size_t> sizes;
    int status;
  };
  // A pid takes 4 bytes, so 255 processes use 1020 of 1024 bytes and one call per pass is enough.
  // 256 fill the buffer, which cannot be told from a cut list, so the probe asks again with 4096.
  // The sizes come twice because the second pass starts over at 1024.
  for (const auto& c : {Case{251, {1024, 1024}, kExitOk}, Case{252, {1024, 4096, 1024, 4096}, kExitOk},
                        Case{1019, {1024, 4096, 1024, 4096}, kExitRefused}}) {
    FakeHost host;
    members(c.extra)(host);
    auto r = run_fake(host, group);
    EXPECT_EQ(r.status, c.status) << c.extra << " " << r.err;
    if (c.status == kExitRefused) {
      EXPECT_EQ(r.err, "OUTPUT_LIMIT\n");
    }
    EXPECT_EQ(host.listing_sizes, c.sizes) << c.extra;
  }
}

// A group line whose length is set through the members' path length.
std::size_t group_line_length(std::size_t path_len, std::size_t count, FakeRun* run = nullptr) {
  // The length returned includes the newline. It is 0 when the run is refused, which the lower
  // bound asserted in the next test would catch.
  FakeHost host;
  for (std::uint32_t pid = 1000; pid < 1000 + count; ++pid) {
    host.add(pid, 50, 50, "/" + std::string(path_len - 1, 'p'));
  }
  auto r = run_fake(host, group);
  if (run != nullptr) *run = r;
  return r.out.size();
}

TEST(ProbeLimits, OutputLineMayHold65535BytesButNoMore) {
  const std::size_t members_count = 15;
  const std::size_t len = 4000;
  const std::size_t base = group_line_length(len, members_count);
  // The two bounds keep `gap` between 1 and 3999, so the subtraction cannot wrap and the caller's
  // path grows by at most 4000 bytes.
  ASSERT_GT(base, 65535u - 4000u);
  ASSERT_LT(base, 65535u);
  // Fill the rest exactly by lengthening the caller's path, then by one byte more.
  const std::size_t gap = 65535 - base;
  for (const auto& [extra, status] : {std::pair{gap, kExitOk}, std::pair{gap + 1, kExitRefused}}) {
    FakeHost host;
    for (std::uint32_t pid = 1000; pid < 1000 + members_count; ++pid) {
      host.add(pid, 50, 50, "/" + std::string(len - 1, 'p'));
    }
    // The caller's path appears once in the line and 'c' needs no escaping, so each added byte
    // makes the line one byte longer. The members must match those of group_line_length, or `gap`
    // no longer fits.
    host.procs.at(50).path += std::string(extra, 'c');
    auto r = run_fake(host, group);
    EXPECT_EQ(r.status, status) << extra;
    if (status == kExitOk) {
      EXPECT_EQ(r.out.size(), 65535u);
    } else {
      EXPECT_EQ(r.err, "OUTPUT_LIMIT\n");
      EXPECT_EQ(r.out, "");
    }
  }
}

// An error, a write that takes only 10 bytes and a failed flush end alike. With no code word
// printed, the exit status is the only sign of a lost answer.
TEST(ProbeOutput, FailedOrShortWriteAndFailedFlushGiveStatus3WithNothingOnStderr) {
  const std::vector<std::function<void(FakeHost&)>> faults = {
      [](FakeHost& h) { h.write_fails = true; },
      [](FakeHost& h) { h.write_takes = 10; },
      [](FakeHost& h) { h.flush_ok = false; },
  };
  for (std::size_t i = 0; i < faults.size(); ++i) {
    FakeHost host;
    faults[i](host);
    auto r = run_fake(host, pid70);
    EXPECT_EQ(r.status, kExitOutputFailed) << i;
    EXPECT_EQ(r.err, "") << i;
  }
}

// 2147483648 is one past the signed 32-bit range and the long run of nines exceeds 64 bits too, so
// a value that wraps round must not pass as a pid. Refusing signs, spaces and leading zeros leaves
// a pid just one spelling.
TEST(ProbeArguments, ParsePid) {
  const std::pair<const char*, std::int32_t> good[] = {{"2", 2}, {"10", 10}, {"2147483647", 2147483647}};
  for (const auto& [text, value] : good) {
    auto r = parse_pid(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, value);
  }
  for (const char* text : {"", "0", "1", "007", "12a", "a12", "2147483648", "99999999999999999999", "-5", "+5",
                           " 5", "5 ", "0x10"}) {
    auto r = parse_pid(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), Code::InvalidArgument);
  }
}

TEST(ProbeArguments, EveryOtherCommandLineIsRefused) {
  const std::vector<std::vector<std::string>> bad = {
      {}, {"--pid"}, {"--pid", "70", "70"}, {"--owned-group", "x"}, {"--owned-group", "--owned-group"},
      {"--pid=70"}, {"--PID", "70"}, {"-p", "70"}, {"70"}, {"--pid", ""}, {"--pid", "1"}, {"x", "--pid", "70"},
  };
  // The host is left as scripted, so the command line is the only ground for refusal.
  for (const auto& args : bad) {
    FakeHost host;
    auto r = run_fake(host, args);
    EXPECT_EQ(r.status, kExitRefused) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "INVALID_ARGUMENT\n") << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProbeEscaping, PathBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a\tb", "/a\\u0009b"},   {"/q\"q", "/q\\\"q"},        {"/b\\s", "/b\\\\s"},
      {"/\x01\x1f", "/\\u0001\\u001f"}, {"/\n", "/\\u000a"}, {"/ ~\x7f", "/ ~\x7f"},
      {"/x/y.z", "/x/y.z"},
  };
  // Static storage keeps State off the stack. Both loops reuse it and append_escaped_path adds to
  // what is there, so `used` goes back to 0 before each path.
  static State state;
  for (const auto& [path, escaped] : cases) {
    state.used = 0;
    ASSERT_TRUE(append_escaped_path(state, path).has_value()) << path;
    EXPECT_EQ(std::string(state.output.data(), state.used), escaped);
  }
  // Bytes from 0x80 up are refused, even as part of valid UTF-8 such as \xc3\xa9.
  for (std::string path : {"/\x80", "/caf\xc3\xa9", "/\xff"}) {
    state.used = 0;
    auto r = append_escaped_path(state, path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Code::PathEncodingUnsupported);
  }
}

// These words are what the probe's caller reads on standard error, so renaming a Code must not
// change them unnoticed.
TEST(ProbeCodes, WordsAreTheUpperCaseNames) {
  EXPECT_EQ(code_word(Code::ClockFailed), "CLOCK_FAILED");
  EXPECT_EQ(code_word(Code::PidUnavailableUnwitnessed), "PID_UNAVAILABLE_UNWITNESSED");
  EXPECT_EQ(code_word(Code::PathEncodingUnsupported), "PATH_ENCODING_UNSUPPORTED");
  EXPECT_EQ(code_word(Code::Deadline), "DEADLINE");
}

}  // namespace
}  // namespace qor_lineage_probe::testing
