// The probe program over real process trees: callers, descendants, other
// groups and users, large groups, odd executable paths, setuid and failing
// standard output.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tree.hpp"

namespace qor_lineage_probe::testing {
namespace {

namespace fs = std::filesystem;

// One record of an answer line, its fields as text.
struct Fields {
  // The values stay as printed, with `executable` still escaped, so record_text can rebuild a
  // record's exact bytes.
  std::string pid, ppid, pgid, uid, real_uid, start_sec, start_usec, executable;
};

// Reads `"key":` and a number or a JSON string at `at`; advances past it.
bool field(const std::string& line, std::size_t& at, std::string_view key, bool quoted, std::string& out) {
  const std::string head = "\"" + std::string(key) + "\":" + (quoted ? "\"" : "");
  if (line.compare(at, head.size(), head) != 0) return false;
  at += head.size();
  const std::size_t from = at;
  if (quoted) {
    while (at < line.size() && line[at] != '"') at += line[at] == '\\' ? 2 : 1;
    // A backslash and the byte after it are skipped as a pair, so an escaped quote does not end
    // the string. That step can carry `at` past the end, hence >= here.
    if (at >= line.size()) return false;
    out = line.substr(from, at - from);
    ++at;
  } else {
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == from) return false;
    out = line.substr(from, at - from);
  }
  return true;
}

// The records of an answer line in order; [0] is the observer.
std::vector<Fields> records_of(const std::string& line) {
  std::vector<Fields> out;
  // The observer has the same shape as a record and comes first, which makes it element 0. A path
  // cannot fake a match, because quotes inside it are printed with a backslash.
  for (std::size_t at = line.find("{\"pid\":"); at != std::string::npos; at = line.find("{\"pid\":", at)) {
    ++at;
    Fields f;
    // The operands run left to right and each call starts where the last one stopped, so a missing
    // key, a wrong order or a lost comma fails the record. `at` ends on the closing brace, where
    // the next search goes on.
    const bool ok = field(line, at, "pid", false, f.pid) && line[at++] == ',' &&
                    field(line, at, "ppid", false, f.ppid) && line[at++] == ',' &&
                    field(line, at, "pgid", false, f.pgid) && line[at++] == ',' &&
                    field(line, at, "uid", false, f.uid) && line[at++] == ',' &&
                    field(line, at, "realUid", false, f.real_uid) && line[at++] == ',' &&
                    field(line, at, "startSec", false, f.start_sec) && line[at++] == ',' &&
                    field(line, at, "startUsec", false, f.start_usec) && line[at++] == ',' &&
                    field(line, at, "executable", true, f.executable) && line[at] == '}';
    // A malformed record ends the parse and leaves the list short, so tests check its size before
    // they index it.
    if (!ok) break;
    out.push_back(f);
  }
  return out;
}

// Follows the probe's key order, so one string comparison covers all eight fields. The path is not
// escaped again.
std::string record_text(const Fields& f) {
  return "{\"pid\":" + f.pid + ",\"ppid\":" + f.ppid + ",\"pgid\":" + f.pgid + ",\"uid\":" + f.uid +
         ",\"realUid\":" + f.real_uid + ",\"startSec\":" + f.start_sec + ",\"startUsec\":" + f.start_usec +
         ",\"executable\":\"" + f.executable + "\"}";
}

// `tree` holds options for the caller helper. `target` may be {caller}, {probe} or {target}, which
// the helper replaces by a pid once the processes exist.
TreeRun probe_pid(std::vector<std::string> tree, std::string target, std::string probe = "") {
  return run_tree(TreeOptions{.tree = std::move(tree), .probe = std::move(probe), .probe_args = {"--pid", target}});
}

// Standard error is shared with the caller helper, so the exact match also fails when the helper
// reports trouble building the tree.
void expect_refused(const TreeRun& r, const std::string& word) {
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, word + "\n");
  EXPECT_EQ(r.out, "");
}

bool root() { return geteuid() == 0; }

TEST(ProbeProgram, AnswerLineForTheCallerIsExact) {
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  const TreeRun r = probe_pid({}, "{caller}");
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.err, "");
  const auto recs = records_of(r.out);
  ASSERT_EQ(recs.size(), 2u) << r.out;

  const std::string uid = std::to_string(getuid());
  const std::string caller = std::to_string(r.caller);
  // The caller leads its own group, so its pid is the probe's parent and the group of both
  // processes. Start times cannot be known beforehand: they are copied from the answer here and
  // bounded separately below.
  const Fields observer{std::to_string(r.probe), caller, caller, uid, uid, recs[0].start_sec, recs[0].start_usec,
                        fs::canonical(probe_path()).string()};
  const Fields record{caller, std::to_string(getpid()), caller, uid, uid, recs[1].start_sec, recs[1].start_usec,
                      fs::canonical(caller_helper_path()).string()};
  EXPECT_EQ(r.out, "{\"schema\":1,\"operation\":\"pid\",\"observer\":" + record_text(observer) +
                       ",\"status\":\"ok\",\"records\":[" + record_text(record) + "]}\n");

  // Start times: within the run, caller first, whole clock ticks.
  const long tick_usec = 1'000'000 / sysconf(_SC_CLK_TCK);
  // At 100 ticks a second tick_usec is 10,000, so 370,000 passes and 375,000 fails. The margins in
  // seconds allow for start times coarser than the clock read here.
  for (const auto& f : recs) {
    const long sec = std::stol(f.start_sec);
    const long usec = std::stol(f.start_usec);
    EXPECT_GE(sec, before.tv_sec - 2);
    EXPECT_LE(sec, after.tv_sec + 1);
    EXPECT_LT(usec, 1'000'000);
    EXPECT_EQ(usec % tick_usec, 0);
  }
  // Seconds are compared first, then microseconds. Equal is allowed, as both processes can start
  // within one tick.
  EXPECT_LE(std::pair(std::stol(recs[1].start_sec), std::stol(recs[1].start_usec)),
            std::pair(std::stol(recs[0].start_sec), std::stol(recs[0].start_usec)));
}

TEST(ProbeProgram, PidModeAnswersForDescendantsAndTheProbeItself) {
  struct Case {
    const char* name;
    std::vector<std::string> tree;
    std::string target;
  };
  for (const auto& c : {Case{"child", {"--chain", "1"}, "{target}"}, Case{"grandchild", {"--chain", "2"}, "{target}"},
                        Case{"probe", {}, "{probe}"}}) {
    const TreeRun r = probe_pid(c.tree, c.target);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    const auto recs = records_of(r.out);
    ASSERT_EQ(recs.size(), 2u) << c.name;
    const pid_t expected = c.target == "{probe}" ? r.probe : r.target;
    EXPECT_EQ(recs[1].pid, std::to_string(expected)) << c.name;
    EXPECT_EQ(recs[1].pgid, std::to_string(r.caller)) << c.name;
    // The probe case has an empty tree, so it must be tested before tree[1] is read. For a
    // grandchild the parent's pid is not in the helper's report, so only the child's is checked.
    if (c.target == "{probe}") {
      EXPECT_EQ(record_text(recs[1]), record_text(recs[0]));
    } else if (c.tree[1] == "1") {
      EXPECT_EQ(recs[1].ppid, std::to_string(r.caller));
    }
  }
}

// The helper builds a chain of real processes, each started by the one above, and reports the
// deepest as {target}.
TEST(ProbeProgram, LineageAccepts63GenerationsAndRefuses64) {
  const TreeRun ok = probe_pid({"--chain", "63"}, "{target}");
  ASSERT_EQ(ok.status, 0) << ok.err;
  const auto recs = records_of(ok.out);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].pid, std::to_string(ok.target));

  expect_refused(probe_pid({"--chain", "64"}, "{target}"), "LINEAGE_LIMIT");
}

// The --other-group child descends from the caller, so its group is the only ground for refusal.
TEST(ProbeProgram, ProcessesOutsideTheCallersGroupOrUserAreOutOfScope) {
  expect_refused(probe_pid({"--other-group"}, "{target}"), "OUT_OF_SCOPE");
  // The caller's own parent: not a descendant, and in another group.
  expect_refused(probe_pid({}, std::to_string(getpid())), "OUT_OF_SCOPE");
  if (!root()) GTEST_SKIP() << "changing user ids needs root";
  // The pairs are real and effective user id. Against a probe run by root the first differs in
  // both and the others in one each, so a single mismatch must be enough.
  for (const char* creds : {"65534:65534", "0:65534", "65534:0"}) {
    SCOPED_TRACE(creds);
    expect_refused(probe_pid({"--creds", creds}, "{target}"), "OUT_OF_SCOPE");
  }
}

// The helper reaps the --gone child before it starts the probe, so the pid was real but is free
// again. Linux caps pids at 4,194,304, far below the number in the second check.
TEST(ProbeProgram, VanishedAndNeverSeenPidsAreUnavailable) {
  expect_refused(probe_pid({"--gone"}, "{target}"), "PID_UNAVAILABLE_UNWITNESSED");
  // The largest valid command line: no such process can exist.
  expect_refused(probe_pid({}, "2147483647"), "PID_UNAVAILABLE_UNWITNESSED");
}

// The probe leaves the caller's group before exec, which puts the caller out of scope. As --bogus
// gives the same word, this check comes before the arguments are parsed.
TEST(ProbeProgram, ProbeInAGroupOfItsOwnIsRefusedBeforeItsArguments) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--pid", "{caller}"}, {"--owned-group"}, {"--bogus"}}) {
    const TreeRun r = run_tree(TreeOptions{.tree = {"--probe-own-group"}, .probe_args = args});
    expect_refused(r, "OUT_OF_SCOPE");
  }
}

TEST(ProbeProgram, BadCommandLinesAreInvalidArguments) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--pid"},
      {"--pid", ""},
      {"--pid", "0"},
      {"--pid", "1"},
      {"--pid", "007"},
      {"--pid", "12a"},
      {"--pid", "-5"},
      {"--pid", "2147483648"},
      {"--pid", "{caller}", "x"},
      {"--owned-group", "x"},
      {"x", "--owned-group"},
      {"--pid={caller}"},
      {"--bogus"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    expect_refused(run_tree(TreeOptions{.probe_args = args}), "INVALID_ARGUMENT");
  }
}

// Skips element 0: the probe stands there as the observer, and counting it would hide its absence
// from the group. A set drops duplicates, so tests check the number of records as well.
std::set<std::string> pids_of(const std::vector<Fields>& recs) {
  std::set<std::string> out;
  for (std::size_t i = 1; i < recs.size(); ++i) out.insert(recs[i].pid);
  return out;
}

TEST(ProbeProgram, OwnedGroupListsTheCallerTheProbeAndEveryMember) {
  const TreeRun r = run_tree(TreeOptions{.tree = {"--members", "3"}, .probe_args = {"--owned-group"}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("{\"schema\":1,\"operation\":\"owned-group\",\"observer\":{")) << r.out;
  const auto recs = records_of(r.out);
  ASSERT_EQ(recs.size(), 1u + 5u) << r.out;
  std::set<std::string> expected{std::to_string(r.caller), std::to_string(r.probe)};
  for (pid_t m : r.members) expected.insert(std::to_string(m));
  EXPECT_EQ(pids_of(recs), expected);
  for (std::size_t i = 1; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].pgid, std::to_string(r.caller));
    if (recs[i].pid == recs[0].pid) {
      EXPECT_EQ(record_text(recs[i]), record_text(recs[0]));
    }
  }
}

// 254 members, the caller and the probe make 256 pids of 4 bytes, which fill the first listing of
// 1024 bytes and force the larger one.
TEST(ProbeProgram, GroupOf256IsListedWhole) {
  const TreeRun r = run_tree(TreeOptions{.tree = {"--members", "254"}, .probe_args = {"--owned-group"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto recs = records_of(r.out);
  ASSERT_EQ(recs.size(), 1u + 256u);
  std::set<std::string> expected{std::to_string(r.caller), std::to_string(r.probe)};
  for (pid_t m : r.members) expected.insert(std::to_string(m));
  EXPECT_EQ(pids_of(recs), expected);
}

TEST(ProbeProgram, GroupOf1024IsRefused) {
  const TreeRun r = run_tree(TreeOptions{.tree = {"--members", "1022"}, .probe_args = {"--owned-group"}});
  // Makes sure the tree was built at full size, so that the refusal stems from 1022 + 2 = 1024
  // processes.
  ASSERT_EQ(r.members.size(), 1022u);
  expect_refused(r, "GROUP_INSPECTION_FAILED");
}

TEST(ProbeProgram, GroupTooLargeForOneLineGivesOutputLimit) {
  // Members whose executable path is near the longest a path may be.
  TempDir dir;
  // Each step adds a slash and 200 letters, so the directory's path ends between 3800 and 4000
  // bytes and the helper's stays below the 4096 Linux allows.
  fs::path deep = dir.path();
  while (deep.native().size() < 3800) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const fs::path helper = deep / "caller";
  copy_executable(caller_helper_path(), helper);
  // Members are clones of the helper without an exec, so they share its long path. The caller and
  // 20 members need at least 21 * 3800 = 79,800 bytes, more than the 65,535 of one line.
  const TreeRun r =
      run_tree(TreeOptions{.tree = {"--members", "20"}, .probe_args = {"--owned-group"}, .helper = helper.string()});
  expect_refused(r, "OUTPUT_LIMIT");
}

TEST(ProbeProgram, ExecutablePathsAreEscaped) {
  struct Case {
    std::string name;
    std::string escaped;
  };
  const Case cases[] = {
      {"tab\there", "tab\\u0009here"},
      {"quote\"d", "quote\\\"d"},
      {"back\\slash", "back\\\\slash"},
      {"ctl\x01\x1f", "ctl\\u0001\\u001f"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    const fs::path copy = dir.path() / c.name;
    copy_executable(probe_path(), copy);
    const TreeRun r = probe_pid({}, "{probe}", copy.string());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto recs = records_of(r.out);
    ASSERT_EQ(recs.size(), 2u) << r.out;
    // The probe prints a resolved path, so dir.path() must hold no symbolic link and no byte that
    // needs escaping.
    EXPECT_EQ(recs[0].executable, dir.path().string() + "/" + c.escaped);
    EXPECT_EQ(recs[1].executable, recs[0].executable);
  }
}

TEST(ProbeProgram, NonAsciiExecutablePathIsRefused) {
  TempDir dir;
  const fs::path copy = dir.path() / "caf\xc3\xa9";
  copy_executable(probe_path(), copy);
  // The target is the caller, not the copy: the probe's own path, printed as the observer, is
  // enough to refuse.
  expect_refused(probe_pid({}, "{caller}", copy.string()), "PATH_ENCODING_UNSUPPORTED");
}

TEST(ProbeProgram, SetuidOrSetgidProbeIsAnInvalidObserver) {
  if (!root()) GTEST_SKIP() << "making another user's setuid program needs root";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const auto& [name, mode] : {std::pair{"setuid", 04755}, std::pair{"setgid", 02755}}) {
    SCOPED_TRACE(name);
    const fs::path copy = dir.path() / name;
    copy_executable(probe_path(), copy);
    // Owner first, mode second: Linux clears the setuid and setgid bits on chown, so the other
    // order would run a plain copy.
    ASSERT_EQ(chown(copy.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(copy.c_str(), static_cast<mode_t>(mode)), 0);
    const TreeRun r = probe_pid({}, "{caller}", copy.string());
    if (sanitized()) {
      // The leak checker cannot read a process that changed its user at exec;
      // it fails at exit, after the probe's own answer.
      EXPECT_TRUE(r.err.starts_with("INVALID_OBSERVER\n")) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      expect_refused(r, "INVALID_OBSERVER");
    }
  }
}

TEST(ProbeProgram, StandardOutputThatCannotTakeTheLineGivesStatus3) {
  // `closed` leaves the probe without descriptor 1; `full` points it at /dev/full, where writes
  // fail for lack of space.
  for (const char* mode : {"closed", "full"}) {
    SCOPED_TRACE(mode);
    const TreeRun r = probe_pid({"--stdout", mode}, "{caller}");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
  }
  // A reader that went away: a failed write, not a death by SIGPIPE.
  const TreeRun r = run_tree(TreeOptions{.probe_args = {"--pid", "{caller}"}, .reader_gone = true});
  // The helper restores the default SIGPIPE action before exec, so the probe has to deal with the
  // signal itself. A death by it would show up as 128 + 13 = 141.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
}

TEST(ProbeProgram, RunsWithoutHeapStorage) {
  if (sanitized()) GTEST_SKIP() << "the sanitizer owns malloc";
  // An allocation during the run aborts this build, which would show as status 134. The runs below
  // cover both modes, three refusals and a failed write, since each of these paths has to do
  // without the heap.
  const std::string probe = noheap_probe_path();
  const TreeRun pid_mode = probe_pid({"--chain", "2"}, "{target}", probe);
  EXPECT_EQ(pid_mode.status, 0) << pid_mode.err;
  EXPECT_EQ(records_of(pid_mode.out).size(), 2u);

  const TreeRun group =
      run_tree(TreeOptions{.tree = {"--members", "254"}, .probe = probe, .probe_args = {"--owned-group"}});
  EXPECT_EQ(group.status, 0) << group.err;
  EXPECT_EQ(records_of(group.out).size(), 257u);

  expect_refused(run_tree(TreeOptions{.probe = probe, .probe_args = {"--pid", "007"}}), "INVALID_ARGUMENT");
  expect_refused(probe_pid({"--gone"}, "{target}", probe), "PID_UNAVAILABLE_UNWITNESSED");
  expect_refused(run_tree(TreeOptions{.tree = {"--members", "1022"}, .probe = probe, .probe_args = {"--owned-group"}}),
                 "GROUP_INSPECTION_FAILED");
  EXPECT_EQ(probe_pid({"--stdout", "closed"}, "{caller}", probe).status, 3);
}

TEST(ProbeProgram, TheTripwireCatchesAnAllocation) {
  // The helper's own check: allocating after the run started must abort.
  if (sanitized()) GTEST_SKIP() << "the sanitizer owns malloc";
  // --allocate is handled by the tripwire program's own main, after arming and before the probe's
  // code runs. The helper reports death by a signal as 128 plus its number, here 128 + 6.
  const TreeRun r = run_tree(TreeOptions{.probe = noheap_probe_path(), .probe_args = {"--allocate"}});
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.err, "heap allocation during the probe's run\n");
}

}  // namespace
}  // namespace qor_lineage_probe::testing
