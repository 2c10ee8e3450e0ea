// The scan supervisor against a scripted scan child (helpers/fake_scan.cpp)
// and against the real child over our test bundles: each way a child can
// end and what end it is judged, the captures, the pedal's two calls, the
// group's leftovers and strays, and the crash log's safe read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../ffi/tests/own_process.hpp"
#include "qor_bridge/scan.hpp"

namespace scan_supervisor_test {
namespace {

using namespace std::chrono_literals;
using namespace qor_bridge::scan;
namespace codec = qor_bridge::codec;
namespace fs = std::filesystem;

std::string fake_scan() { return std::string(QOR_HELPER_DIR) + "/qor_bridge_helper_fake_scan"; }

struct TempDir {
  fs::path path;
  // mkdtemp writes the name it chose over the X's in place, so it needs the string's own writable
  // buffer.
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qor-scan-sup-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // The form with an error code does not throw over a file it cannot remove, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Writes down the supervisor's two calls in the order they come and agrees to both. The settle
// entry holds the end as text, so a test can compare what the pedal was told with what the report
// says.
class RecordingPedal final : public Pedal {
 public:
  std::expected<void, std::string> pending(const codec::Scan& p) override {
    calls.push_back("pending " + p.path);
    return {};
  }
  std::expected<void, std::string> settle(const ScanReport& r) override {
    calls.push_back("settle " + end_text(r.end));
    return {};
  }
  std::vector<std::string> calls;
};

// The bundle need not exist, because the scripted child does not load it. The path must still pass
// the checks of Scan::make, since the result is dereferenced unchecked.
codec::Scan probe(const std::string& path = "/nonexistent-qor/Fake.vst3") {
  return *codec::Scan::make(codec::ScanFormat::Vst3, path);
}

// Room for a sanitized child to start and answer on two loaded cores: a
// deadline a test does not wait out is only a bound.
constexpr Duration kRoomyBudget = 30s;

ScanConfig fake_config(const std::string& mode, const fs::path& crash_dir, Duration budget = kRoomyBudget) {
  // A sanitizer runtime in the child must let its crash be a crash.
  const std::string keep = "handle_segv=0:handle_sigbus=0:handle_abort=0";
  // The mode reaches the child through its environment, where the scripted child picks its
  // behaviour from it.
  auto c = ScanConfig::make(fake_scan(), {{"QOR_FAKE_SCAN", mode},
                                          {"PATH", "/usr/bin:/bin"},
                                          {"ASAN_OPTIONS", keep},
                                          {"TSAN_OPTIONS", keep}});
  c.crash_dir = crash_dir;
  // The step has to be a whole number of milliseconds below the budget or the scan is not run at
  // all. Half the budget meets this for the values used here: 30 s gives 15000 ms and 1500 ms
  // gives 750 ms.
  c.step = std::chrono::duration_cast<std::chrono::milliseconds>(budget / 2);
  c.budget = budget;
  return c;
}

TEST(ScanSupervisor, EachChildEndIsJudged) {
  struct Case {
    std::string mode;
    std::string end;
    bool sent;
    bool budget_killed;
    // Only the hangs wait the budget out: a hang at hello answers nothing, so a
    // short one is safe; a hang at the scan must get its hello in first.
    Duration budget = kRoomyBudget;
  };
  const std::string wrong = codec::debug_text("/nonexistent-qor/Fake.vst3x");
  const std::string right = codec::debug_text("/nonexistent-qor/Fake.vst3");
  // The columns are mode, judged end, whether the scan request was sent, whether the budget killed
  // the child, and sometimes a shorter budget. Hanging at hello is an engine-side end, while the
  // same hang after the request is a timeout of the plug-in.
  const std::vector<Case> cases = {
      {"ok", "Ok(1 classes)", true, false},
      {"hang-hello", R"x(EngineSide("the budget ran out before the scan request was sent (a hang at hello)"))x", false,
       true, 1500ms},
      {"hang-scan", "Timeout(budget)", true, true, 5s},
      {"exit75", "Timeout(step)", true, false},
      {"exit0", "Crashed(exit 0)", true, false},
      {"exit2", "EngineExit(2)", false, false},
      {"crash", "Crashed(signal 11)", true, false},
      {"proto5", R"x(EngineSide("a protocol fault before the scan's receipt: protocol 5.0, this core speaks 4.x"))x",
       false, false},
      {"fd", R"x(EngineSide("a protocol fault before the scan's receipt: descriptors from the scan child"))x", false,
       false},
      {"wrong-echo",
       "Failed(protocolAfterScan, " +
           codec::debug_text("scanned echoes Vst3 " + wrong + ", the request was Vst3 " + right) + ")",
       true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    // A new folder for each mode keeps the log of the crash case from turning up in a later one.
    TempDir crash;
    ScanSupervisor sup(fake_config(tc.mode, crash.path, tc.budget));
    RecordingPedal pedal;
    const auto r = sup.scan(probe(), pedal);
    EXPECT_EQ(end_text(r.end), tc.end) << r.stderr_capture.bytes;
    EXPECT_EQ(r.scan_sent, tc.sent);
    EXPECT_EQ(r.budget_killed, tc.budget_killed);
    // Both calls come once and in this order for every mode, also when the child never got the
    // request, and settle is given the same end that the report carries.
    EXPECT_EQ(pedal.calls, (std::vector<std::string>{"pending /nonexistent-qor/Fake.vst3", "settle " + tc.end}));
    EXPECT_TRUE(r.strays.empty());
    // The child leads its own process group, so a kill of the group reaches what it forked as long
    // as that stayed in the group.
    EXPECT_EQ(r.leader, r.group);
    EXPECT_EQ(sup.counters()->begun.load(), 1u);
    // Ends on the engine's side say nothing about the plug-in and are not counted as verdicts:
    // "hang-hello" leaves this at 0, "crash" brings it to 1.
    EXPECT_EQ(sup.counters()->verdicts.load(), std::holds_alternative<ClassVerdict>(r.end) ? 1u : 0u);
    if (tc.mode == "crash") {
      ASSERT_TRUE(r.crash_log);
      EXPECT_EQ(r.crash_log->bytes, "fake crash: step load\n");
      EXPECT_EQ(sup.counters()->strikes.load(), 1u);
    } else {
      EXPECT_FALSE(r.crash_log);
    }
  }
}

TEST(ScanSupervisor, AHelloReplyWithABlobIsRefusedFromItsHeader) {
  TempDir crash;
  ScanSupervisor sup(fake_config("hello-blob", crash.path));
  RecordingPedal pedal;
  const auto r = sup.scan(probe(), pedal);
  const auto* e = std::get_if<EngineSide>(&r.end);
  ASSERT_TRUE(e) << end_text(r.end);
  // Only the beginning is compared, as the message goes on after the colon.
  EXPECT_TRUE(
      e->reason.starts_with("a protocol fault before the scan's receipt: a frame the reader refused from its "
                            "header (ADR 0005 W6: one blob per conversation, on the scanned EVENT with id 0 "
                            "only): hello (kind 1, flags 1, id 1) declares a 4-byte blob, after 0 blob "
                            "frame(s): "))
      << e->reason;
  // The 4 bytes were declared but not taken in: the refusal came from the header alone.
  EXPECT_EQ(r.reader_bytes, 0u);
}

TEST(ScanSupervisor, StandardErrorKeepsItsHeadAndNewestTail) {
  TempDir crash;
  ScanSupervisor sup(fake_config("flood", crash.path));
  RecordingPedal pedal;
  const auto r = sup.scan(probe(), pedal);
  EXPECT_EQ(r.stderr_capture.total, 102400u);
  EXPECT_TRUE(r.stderr_capture.cut);
  const std::string marker = "\n[qor-bridge: 36992 bytes of the scan child's stderr cut here]\n";
  // Of 102400 bytes the first 16384 and the last 49024 are kept, which leaves the 36992 named in
  // the marker. The kept 65408 bytes leave 128 below 65536, and the marker fits in those.
  EXPECT_EQ(r.stderr_capture.bytes, std::string(16384, 'e') + marker + std::string(49024, 'e'));

  Bounded whole;
  // Exactly 65536 bytes are still kept whole and get no marker.
  whole.push(std::string(65536, 'x'));
  const auto kept = std::move(whole).finish(false);
  EXPECT_FALSE(kept.cut);
  EXPECT_EQ(kept.bytes, std::string(65536, 'x'));
}

TEST(ScanSupervisor, WhatTheChildForksIsKilledWithItsGroupOrReportedAsAStray) {
  {
    TempDir crash;
    ScanSupervisor sup(fake_config("fork", crash.path));
    RecordingPedal pedal;
    const auto r = sup.scan(probe(), pedal);
    // The forked process stayed in the child's group, so it is counted as a leftover and not as a
    // stray.
    EXPECT_EQ(r.leftovers, 1u);
    EXPECT_TRUE(r.strays.empty());
    EXPECT_EQ(end_text(r.end),
              end_text(EngineSide{"the scan child ended (Exited(0)) before the scan request was sent"}));
    // The leader had already exited by itself with 0, yet its group still had to be killed because
    // of the process left in it.
    EXPECT_EQ(r.kill, KillOutcome::Killed);
  }
  TempDir crash;
  // The stray outlives the scan child and comes to this process, so that
  // the test can end it by a pidfd while it is still its child.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // It hangs before its hello, so the budget is waited out and can be short.
  ScanSupervisor sup(fake_config("setsid", crash.path, 1500ms));
  RecordingPedal pedal;
  const auto r = sup.scan(probe(), pedal);
  // This process is outside the child's group, so the kill of that group missed it and the report
  // can only name its pid.
  ASSERT_EQ(r.strays.size(), 1u);
  EXPECT_EQ(sup.counters()->strays.load(), 1u);
  // It holds the child's standard error open: the capture ends on its grace, not at end of file.
  EXPECT_TRUE(r.stderr_capture.grace_ended);
  EXPECT_EQ(sup.counters()->stderr_grace_ends.load(), 1u);
  // Still running: no kill reached it.
  const own_process::Pidfd stray = own_process::child_of(::getpid(), r.strays[0]);
  // Checked before the signal is sent, so that a process that has already gone fails the test with
  // a message of its own.
  ASSERT_TRUE(stray.valid()) << "the stray " << r.strays[0] << " is not running as this process's child";
  EXPECT_TRUE(stray.send(SIGKILL));
  ::waitpid(r.strays[0], nullptr, 0);
}

TEST(ScanSupervisor, ASocketHeldOpenOutsideTheGroupEndsTheDrainOnItsLimit) {
  TempDir crash;
  ScanSupervisor sup(fake_config("drain-hold", crash.path));
  RecordingPedal pedal;
  const auto r = sup.scan(probe(), pedal);
  // The end comes from the leader's exit after the request was sent. The drain running out is
  // reported beside it and does not turn the end into a timeout.
  EXPECT_EQ(end_text(r.end), "Crashed(exit 0)");
  EXPECT_TRUE(r.drain_timed_out);
  ASSERT_TRUE(r.drain);
  // The drain waited out its whole configured limit, as the socket held open kept the end of file
  // from coming.
  EXPECT_GE(*r.drain, sup.config().drain);
  EXPECT_EQ(sup.counters()->drain_timeouts.load(), 1u);
}

TEST(ScanSupervisor, ABadStepEndsEveryScanUnrunWithoutThePedal) {
  struct Case {
    Duration step, budget;
    std::string why;
  };
  // An empty reason marks a step that is accepted. The upper edge of 120000 ms passes while 120001
  // ms does not, and a step equal to the budget is refused because it has to be smaller.
  const std::vector<Case> cases = {
      {0ns, 30s, "the step deadline 0ns is not a whole 1..=120000 ms (the child's --step-ms range)"},
      {120001ms, 200s, "the step deadline 120.001s is not a whole 1..=120000 ms (the child's --step-ms range)"},
      {1500us, 30s, "the step deadline 1.5ms is not a whole 1..=120000 ms (the child's --step-ms range)"},
      {30s, 30s,
       "the step deadline (30000 ms) is not under the scan budget (30000 ms): the budget would always end a slow step "
       "first"},
      {120000ms, 200s, ""},
  };
  for (const auto& tc : cases) {
    auto c = ScanConfig::make("/nonexistent-qor/child", {});
    c.step = tc.step;
    c.budget = tc.budget;
    const auto ok = c.check_step();
    EXPECT_EQ(ok ? std::string() : ok.error(), tc.why);
    // An accepted step goes no further, as the child named above does not exist and the rest is
    // about scans that must not start one.
    if (tc.why.empty()) continue;
    ScanSupervisor sup(c);
    RecordingPedal pedal;
    const auto r = sup.scan(probe(), pedal);
    EXPECT_EQ(end_text(r.end), end_text(NotRun{"the scan supervisor's configuration: " + tc.why}));
    // The configuration is checked before the pedal is told of a pending scan, so there is nothing
    // to settle.
    EXPECT_TRUE(pedal.calls.empty());
  }
}

TEST(ScanSupervisor, TheJudgementTakesTheFirstRowThatFits) {
  using qor_ffi::os::ChildExit;
  // The flag after says whether the fault came after the scan's receipt. The refused frame and the
  // oversized meta start out empty and are set by name below where a case needs them.
  const auto fault = [](std::string m, bool after, std::optional<std::string> detail = {}) {
    return std::optional<Fault>(Fault{std::nullopt, std::move(m), std::move(detail), std::nullopt, after});
  };
  auto refused = fault("budget", true);
  // The end text shows these values again: 0x41 as kind 65, then flags 2 and id 0, and a 900-byte
  // blob against a budget of 512 with 100 already admitted. The frame does not fit, as 100 + 900
  // is 1000.
  refused->refused = RefusedFrame{0x41, 2, 0, 10, 900, 100, 512};
  auto oversized = fault("a frame the decoder refused: MetaTooLong(70000)", true);
  oversized->oversized_meta = 70000;
  struct Case {
    std::optional<Fault> fault;
    bool sent, budget;
    std::optional<ChildExit> exit;
    std::string end;
  };
  // A fault goes before the budget and the exit: "late" stays a protocol failure although the
  // budget flag is set and the child died of signal 9. Without a fault, exits 2 and 4 are the
  // engine's whether or not the request was sent, while 75 is a step timeout only once it was.
  // Exit 3 after the request counts as a crash.
  const std::vector<Case> cases = {
      {refused, true, false, ChildExit::exited(0),
       end_text(EngineSide{
           "an engine-side limit: the scan reader's blob budget: scanned (kind 65, flags 2, id 0) declares a 900-byte "
           "blob, and the reader had admitted 100 blob bytes of its 512-byte budget, so it refused the frame from its "
           "header (nothing of it was allocated) and the scan child's group was killed. The engine's limit, not the "
           "plugin's (ADR 0005 W6)"})},
      {oversized, true, false, ChildExit::signaled(9),
       end_text(EngineSide{"an engine-side limit after the scan's receipt: the scanned line's meta is 70000 bytes "
                           "(MAX_META 65536 bytes), or its blob is over MAX_BLOB (67108864 bytes), so the core's "
                           "decoder refused it for its size alone (a frame the decoder refused: MetaTooLong(70000)). "
                           "The engine's limit, not the plugin's (ADR 0005 W5 L1)"})},
      {fault("late", true), true, true, ChildExit::signaled(9), R"x(Failed(protocolAfterScan, "late"))x"},
      {fault("early", false), false, false, ChildExit::exited(0),
       end_text(EngineSide{"a protocol fault before the scan's receipt: early"})},
      {fault("over", true, "L3: too many"), true, false, ChildExit::exited(0),
       end_text(
           EngineSide{"an engine-side limit after the scan's receipt: the scanned line passes an engine limit (L3: "
                      "too many). The engine's limit, not the plugin's (ADR 0005 W5)"})},
      {std::nullopt, true, false, std::nullopt, end_text(EngineSide{"the leader's exit was never seen"})},
      {std::nullopt, false, false, ChildExit::exited(4), "EngineExit(4)"},
      {std::nullopt, true, false, ChildExit::exited(2), "EngineExit(2)"},
      {std::nullopt, true, false, ChildExit::exited(75), "Timeout(step)"},
      {std::nullopt, false, false, ChildExit::exited(75),
       end_text(EngineSide{"the scan child ended (Exited(75)) before the scan request was sent"})},
      {std::nullopt, false, false, ChildExit::signaled(11),
       end_text(EngineSide{"the scan child ended (Signaled(11)) before the scan request was sent"})},
      {std::nullopt, true, false, ChildExit::exited(3), "Crashed(exit 3)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(end_text(judge(c.fault, c.sent, c.budget, c.exit, std::nullopt)), c.end) << c.end;
}

TEST(ScanSupervisor, TheCrashLogIsReadOnlyFromARegularFile) {
  TempDir d;
  const pid_t pid = 4242;
  // The child's pid is part of the name, so the log of another process in the same folder is not
  // taken for this one's.
  const auto name = d.path / "qor-plugin-host-crash-4242.log";
  EXPECT_FALSE(read_crash_log(d.path, pid));
  // A FIFO with no writer neither blocks the read nor counts as a log.
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  // A blocked read would hang the test here, since nothing ever opens the other end.
  EXPECT_FALSE(read_crash_log(d.path, pid));
  fs::remove(name);
  // A link is not followed, wherever it points.
  std::ofstream(d.path / "elsewhere") << "not the child's";
  fs::create_symlink(d.path / "elsewhere", name);
  EXPECT_FALSE(read_crash_log(d.path, pid));
  fs::remove(name);
  std::ofstream(name) << "signal 11";
  // The same name gives a log as soon as a regular file stands there, so the refusals above were
  // due to the kind of file and not to its name.
  const auto log = read_crash_log(d.path, pid);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->bytes, "signal 11");
}

#ifdef QOR_VST3_BUNDLES
TEST(ScanSupervisor, TheRealChildProbesOurTestBundles) {
  struct Case {
    // The expected end is only a beginning, because the detail after "Failed(instantiate, " is
    // left open.
    std::string bundle, end;
    // Only the hang waits its step out; the others' steps must end well inside theirs.
    Duration step = 10s;
  };
  const std::vector<Case> cases = {
      {"QorGain", "Ok(1 classes)"},
      {"QorNoEntry", "Failed(instantiate, "},
      {"QorFault_create_crash", "Crashed(signal 11)"},
      {"QorFault_create_hang", "Timeout(step)", 700ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.bundle);
    TempDir crash;
    const std::string keep = "handle_segv=0:handle_sigbus=0:handle_abort=0";
    auto c = ScanConfig::make(QOR_HOST_CHILD_BIN, {{"ASAN_OPTIONS", keep}, {"TSAN_OPTIONS", keep}});
    c.crash_dir = crash.path;
    // Each step is shorter than the 30 s budget, so a hang ends as Timeout(step) and not by the
    // budget.
    c.step = tc.step;
    c.budget = 30s;
    ScanSupervisor sup(c);
    RecordingPedal pedal;
    const auto r = sup.scan(probe(std::string(QOR_VST3_BUNDLES) + "/" + tc.bundle + ".vst3"), pedal);
    EXPECT_TRUE(end_text(r.end).starts_with(tc.end)) << end_text(r.end) << "\n" << r.stderr_capture.bytes;
    // The real child has to report the same protocol version as this core, also in the runs that
    // end in a crash or a hang.
    EXPECT_EQ(sup.counters()->last_protocol.load(), codec::kProtocolVersion);
  }
}
#endif

}  // namespace
}  // namespace scan_supervisor_test
