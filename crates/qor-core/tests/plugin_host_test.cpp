// The live plugin host of a running engine: qor-core started with
// --plugin-host and the real qor-host-child. The child's life is followed
// through the engine's own lines and /proc: its start, its deaths and
// respawns, the host given up, and the engine's stop.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>

#include "control_fixture.hpp"

namespace plugin_host_test {

using namespace control_fixture;

constexpr std::string_view kUp = "qor-core: plugin host up (pid ";

/// What /proc says of a process: its parent, its group and its name.
struct Proc {
  pid_t ppid = 0, pgrp = 0;
  std::string comm;
};
std::optional<Proc> proc_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (comm) state ppid pgrp ...": the name may hold spaces.
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Proc p;
  p.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  rest >> state >> p.ppid >> p.pgrp;
  return p;
}

std::size_t entries(const std::string& path) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& d : fs::directory_iterator(path)) ++n;
  return n;
}

/// Mappings of a file (a shared page or region among them). The anonymous
/// ones come and go with the allocator and the thread stacks; the threads are
/// counted on their own.
std::size_t file_mappings(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/maps", pid));
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l.find(" /") != std::string::npos ? 1 : 0;
  return n;
}

/// The "pong" member of a "system.ping" answer.
std::string pong(Client& c) {
  const Value v = c.ok("system.ping");
  const Value* p = v.find("pong");
  return p ? text_of(*p) : "<no pong>";
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

/// One engine with a live host, in a folder of its own.
class HostedEngine : public HostedCore {
 public:
  explicit HostedEngine(std::vector<std::pair<std::string, std::string>> lab = {}) {
    start(QOR_HOST_CHILD_BIN, std::move(lab));
  }

  /// The pid of the next child to come up that is not among `seen`.
  std::optional<pid_t> next_up(std::set<pid_t>& seen, std::chrono::milliseconds limit = 20s) {
    std::optional<pid_t> got;
    (void)engine().wait_out(
        [&](const std::string& s) {
          if (!s.starts_with(kUp)) return false;
          const pid_t p = std::stoi(s.substr(kUp.size()));
          if (seen.count(p) != 0) return false;
          got = p;
          return true;
        },
        limit);
    if (got) seen.insert(*got);
    return got;
  }
  bool exited(pid_t pid, std::string_view status) {
    const std::string want = fmt::format("qor-core: plugin host pid {} exited ({})", pid, status);
    return engine().wait_err([&](const std::string& s) { return s == want; }).has_value();
  }
  std::size_t count_out(std::string_view prefix) {
    const auto l = engine().out_lines();
    return static_cast<std::size_t>(
        std::count_if(l.begin(), l.end(), [&](const auto& s) { return s.starts_with(prefix); }));
  }
  std::size_t count_err(std::string_view line) {
    const auto l = engine().err_lines();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), std::string(line)));
  }
};

TEST(PluginHost, StartsItsChildAndGivesItUpAtTheFourthDeath) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_HOST_HELLO_MS and QOR_LAB_HOST_RESTART_MS");
  // The deaths counted are the kills alone: a child slow to greet on a loaded
  // machine would be a fifth. The respawn delays are the lab's, doubling as
  // the product's do (the supervisor's own tests hold the product's figures).
  HostedEngine h(std::vector<std::pair<std::string, std::string>>{{"QOR_LAB_HOST_HELLO_MS", "30000"},
                                                                  {"QOR_LAB_HOST_RESTART_MS", "500"}});
  ASSERT_NE(h.port(), 0);
  Engine& e = h.engine();
  // The start line, before the engine says where it listens.
  const auto out = e.out_lines();
  const std::string started = fmt::format("qor-core: plugin host started ({}, crash-log folder {})", QOR_HOST_CHILD_BIN,
                                          (h.dir.path / "crash").string());
  const auto started_at = std::find(out.begin(), out.end(), started);
  ASSERT_NE(started_at, out.end()) << "no start line";
  const auto listening =
      std::find_if(out.begin(), out.end(), [](const auto& s) { return s.starts_with("qor-core: listening on "); });
  EXPECT_LT(started_at, listening);

  std::set<pid_t> seen;
  auto pid = h.next_up(seen);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(e.wait_out([&](const std::string& s) {
    return s == fmt::format("qor-core: plugin host up (pid {}, host \"native\")", *pid);
  }));
  // The engine's own child, leading a group of its own, printing where the
  // engine writes its errors.
  const auto p = proc_of(*pid);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ppid, e.pid());
  EXPECT_EQ(p->pgrp, *pid);
  EXPECT_EQ(p->comm, "qor-host-child");
  EXPECT_EQ(link_of(fmt::format("/proc/{}/fd/1", *pid)), link_of(fmt::format("/proc/{}/fd/2", e.pid())));

  Client c(h.port());
  // The child's own memory as its hello gave it (its status page at least).
  auto child_bytes = [&] {
    const Value m = c.ok("engine.getPerformanceMetrics");
    return std::stoull(text_of(at(m, "childWiredBytes"))) + std::stoull(text_of(at(m, "childUnwiredBytes")));
  };
  EXPECT_GT(child_bytes(), 0u);
  // Each of the first three deaths is respawned, not before its delay.
  const std::chrono::milliseconds delays[] = {500ms, 1000ms, 2000ms};
  for (std::size_t round = 0; round < 3; ++round) {
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(e.signal_child(*pid, SIGKILL));
    ASSERT_TRUE(h.exited(*pid, "Signaled(9)")) << "round " << round;
    EXPECT_EQ(pong(c), "true") << "round " << round;
    pid = h.next_up(seen, delays[round] + 20s);
    ASSERT_TRUE(pid) << "round " << round << "\n" << fmt::format("{}", fmt::join(e.err_lines(), "\n"));
    EXPECT_GE(std::chrono::steady_clock::now() - killed, delays[round]) << "round " << round;
    EXPECT_EQ(proc_of(*pid)->ppid, e.pid());
    EXPECT_EQ(pong(c), "true");
  }

  // The fourth death in a row gives the host up.
  ASSERT_TRUE(e.signal_child(*pid, SIGKILL));
  EXPECT_TRUE(e.wait_err([](const std::string& s) {
    return s == "qor-core: plugin host EXHAUSTED: not respawned until a project is opened again";
  }));
  EXPECT_TRUE(h.exited(*pid, "Signaled(9)"));
  EXPECT_EQ(pong(c), "true");
  EXPECT_EQ(child_bytes(), 0u);

  e.signal(SIGTERM);
  EXPECT_EQ(e.wait(), 0);
  EXPECT_EQ(h.count_out(kUp), 4u);
  EXPECT_EQ(h.count_err("qor-core: plugin host EXHAUSTED: not respawned until a project is opened again"), 1u);
}

TEST(PluginHost, TheEngineStopEndsTheChildAndItsGroup) {
  // What the engine's descendants leave behind comes to this process, so an
  // orphan of the child's group would be its child (below).
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The bridge's records at info: the child's exit status reaches the log.
  HostedEngine h(std::vector<std::pair<std::string, std::string>>{{"QOR_LOG", "bridge=info"}});
  ASSERT_NE(h.port(), 0);
  std::set<pid_t> seen;
  const auto pid = h.next_up(seen);
  ASSERT_TRUE(pid);
  h.engine().signal(SIGTERM);
  EXPECT_EQ(h.engine().wait(), 0);
  EXPECT_TRUE(h.engine().wait_out([](const std::string& s) { return s == "qor-core: stopped"; }));
  // The child ended on the stop's shutdown request, not on the kill that
  // follows 2 s later.
  std::string log;
  for (const auto& f : fs::directory_iterator(h.dir.path / "logs"))
    if (f.path().extension() == ".log") log += slurp(f.path());
  EXPECT_NE(log.find(fmt::format(R"x("msg":"bridge.childExited","fields":{{"pid":{},"status":"Exited(0)"}})x", *pid)),
            std::string::npos)
      << log;
  // Nothing of the child's group is left: with the engine reaped, this
  // process has no child, living or ended (an orphan would be one; no
  // group is probed by an id that may name another by now).
  siginfo_t si{};
  errno = 0;
  EXPECT_EQ(::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT), -1) << "a process left: " << si.si_pid;
  EXPECT_EQ(errno, ECHILD);
}

TEST(PluginHost, KillRoundsLeaveNoDescriptorOrMappingBehind) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_HOST_RESTART_MS, QOR_LAB_HOST_STABLE_MS and QOR_LAB_HOST_HELLO_MS");
  // Short lab delays and stable time: every kill is a first death, respawned at once.
  HostedEngine h(
      {{"QOR_LAB_HOST_RESTART_MS", "0"}, {"QOR_LAB_HOST_STABLE_MS", "0"}, {"QOR_LAB_HOST_HELLO_MS", "30000"}});
  ASSERT_NE(h.port(), 0);
  Engine& e = h.engine();
  const std::string fd_dir = fmt::format("/proc/{}/fd", e.pid());
  const std::string tasks = fmt::format("/proc/{}/task", e.pid());
  std::set<pid_t> seen;
  auto pid = h.next_up(seen);
  ASSERT_TRUE(pid);
  constexpr int kWarm = 20, kRounds = 200;
  std::size_t fds_warm = 0, maps_warm = 0, threads_warm = 0;
  for (int round = 1; round <= kRounds; ++round) {
    // With no delay the next child may be spawned before the old one's exit
    // is read, which is then a stale incarnation's: only the new one is awaited.
    ASSERT_TRUE(e.signal_child(*pid, SIGKILL));
    pid = h.next_up(seen);
    ASSERT_TRUE(pid) << "round " << round << "\n" << fmt::format("{}", fmt::join(e.err_lines(), "\n"));
    if (round == kWarm) {
      fds_warm = entries(fd_dir);
      maps_warm = file_mappings(e.pid());
      threads_warm = entries(tasks);
    }
  }
  // A descriptor or mapping kept per child would show 180 times over; the
  // slack covers the threads of the last child still winding down.
  EXPECT_LE(entries(fd_dir), fds_warm + 4);
  EXPECT_LE(file_mappings(e.pid()), maps_warm + 4);
  EXPECT_LE(entries(tasks), threads_warm + 4);
  EXPECT_EQ(h.count_err("qor-core: plugin host EXHAUSTED: not respawned until a project is opened again"), 0u);
  Client c(h.port());
  EXPECT_EQ(pong(c), "true");
}

TEST(PluginHost, AnExternalSlotNoScannedPluginHostsServesItsHostRowsOnlyAndShowsNoEditor) {
  HostedEngine h;
  ASSERT_NE(h.port(), 0);
  std::set<pid_t> seen;
  ASSERT_TRUE(h.next_up(seen));
  Client c(h.port());
  const fs::path pkg = h.dir.path / "params.qorproject";
  c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Params"}})", pkg.string()));
  const std::string scene =
      std::string(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  const std::string track = std::string(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or(""));
  c.ok(
      "intent.submit",
      fmt::format(
          R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"external","enabled":true,"format":"vst3","identifier":"0123ABCD","stateRef":null,"wet":0.5}}}}}})",
          track));
  const auto params = [&](std::string_view more) {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0{}}})", track, more);
  };
  // The host mix is the document's: set at once, whatever the host.
  EXPECT_EQ(text_of(c.ok("plugin.setParameter", params(R"(,"paramIndex":1,"value":0.25)"))), R"({"success":true})");
  // No scanned plugin has the slot's class, so its live chain marks it not
  // hosted: the host rows are read, and the plugin's own are refused, read,
  // listed or set.
  EXPECT_EQ(text_of(c.ok("plugin.getParameter", params(R"(,"paramIndex":1)"))),
            R"({"currentValue":0.25,"name":"Wet Level","rangeMax":1.0,"rangeMin":0.0})");
  for (const auto& [method, more] :
       {std::pair{"plugin.getParameter", R"(,"paramIndex":2)"}, std::pair{"plugin.listParameters", ""},
        std::pair{"plugin.setParameter", R"(,"paramIndex":2,"value":0.5)"}})
    EXPECT_EQ(
        text_of(at(at(c.call_text(method, params(more)), "error"), "data")),
        R"({"details":{"reason":"slotNotHosted","retryable":false,"what":"pluginParameters"},"errorCode":"NOT_AVAILABLE"})")
        << method;
  // Nothing hosts the slot: it has no editor to show, and none is open.
  EXPECT_EQ(text_of(c.ok("plugin.hasEditor", params(""))), R"({"hasEditor":false})");
  EXPECT_EQ(text_of(c.ok("plugin.showEditor", params(R"(,"guardEditorReset":true)"))), R"({"success":false})");
  EXPECT_EQ(text_of(c.ok("plugin.hideEditor", params(""))), R"({"success":true})");
  EXPECT_EQ(text_of(c.ok("plugin.closeAllEditors")), R"({"closed":0})");
  // The engine served others meanwhile and still does.
  EXPECT_EQ(pong(c), "true");
}

// A slot with a host mix of its own is hosted in a chain of its own, and the
// performance figures count each such chain; back at the default mix while
// nothing plays, it joins its neighbours again.
TEST(PluginHost, EachSlotHostedAloneForItsMixIsCountedAsASplitChain) {
  HostedEngine h;
  ASSERT_NE(h.port(), 0);
  Client c(h.port());
  c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Split"}})", (h.dir.path / "split.qorproject").string()));
  const std::string scene =
      std::string(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  const std::string track = std::string(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or(""));
  // The middle one of three with a wet level of its own (a default mix is written as no field).
  for (const char* mix : {"", R"(,"wet":0.5)", ""})
    c.ok("intent.submit",
         fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"external",)"
                     R"("enabled":true,"format":"vst3","identifier":"0123ABCD","stateRef":null{}}}}}}})",
                     track, mix));
  const auto split = [&] { return at(c.ok("engine.getPerformanceMetrics"), "bridgeChainsSplit").get_u64(); };
  const auto wet = [&](double v) {
    c.ok("plugin.setParameter",
         fmt::format(R"({{"trackId":"{}","pluginIndex":1,"paramIndex":1,"value":{}}})", track, v));
  };
  EXPECT_EQ(split(), 1u);
  wet(1.0);
  EXPECT_EQ(split(), 0u);
  // While the preview plays (the transport stands), the slot stays alone
  // though its mix is back at the default: a merge would rebuild the chain
  // under the audio. The first change after the preview stops merges it.
  const fs::path file = h.dir.path / "audition.wav";
  { std::ofstream(file, std::ios::binary) << sine_wav(6.0, 0.25, 440.0); }
  c.ok("preview.loadFile", fmt::format(R"({{"filePath":"{}"}})", file.string()));
  wet(0.5);
  EXPECT_EQ(split(), 1u);
  c.ok("preview.play");
  wet(1.0);
  EXPECT_EQ(split(), 1u);
  c.ok("preview.stop");
  c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":121}})");
  EXPECT_EQ(split(), 0u);
}

}  // namespace plugin_host_test
