// The probe's records beside ps's view of the same processes: the test is
// the caller, the target a sleeping child of it or the test itself.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "tree.hpp"

// Runs the probe as a child process and compares its record with what ps prints for the same pid.
// Both outputs are reduced to one string of six numbers, so a single comparison covers ids, users
// and start second. The executable path, which ps is not asked for, is checked separately against
// a canonical path.
extern char** environ;

namespace qor_lineage_probe::testing {
namespace ps_view {

// Returns the probe's standard output and sets `status` to its exit code, or -1 if a signal ended
// it. The parent must close its writing end before reading, or end of file never comes. Reading to
// the end before waitpid keeps a probe with much output from blocking on a full pipe.
std::string run_probe(const std::vector<std::string>& args, int& status) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string prog = probe_path();
  std::vector<std::string> copy = args;
  std::vector<char*> argv = {prog.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// "pid ppid pgid euid ruid start-in-seconds" as ps reports them.
std::string ps_line(pid_t pid) {
  // UTC here matches timegm below; a local time would shift the start by the zone's offset. The
  // "=" after each column drops the header, so the first line read is the data.
  const std::string cmd = "TZ=UTC ps -o pid=,ppid=,pgid=,euid=,ruid=,lstart= -p " + std::to_string(pid);
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[512] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  if (!got) return "";
  int id = 0, ppid = 0, pgid = 0, euid = 0, ruid = 0, day = 0, year = 0, h = 0, m = 0, s = 0;
  char wday[8] = {}, mon[8] = {};
  // Twelve conversions: five ids, weekday, month, day, three time parts, year. "Tue Nov 14
  // 22:13:20 2023" ends up as 1700000000.
  if (std::sscanf(buf, "%d %d %d %d %d %7s %7s %d %d:%d:%d %d", &id, &ppid, &pgid, &euid, &ruid, wday, mon, &day, &h,
                  &m, &s, &year) != 12)
    return "unparsed: " + std::string(buf);
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  tm t{};
  t.tm_year = year - 1900;
  // Names are three letters long, so position / 3 is the month from 0: "Nov" is found at 30 and
  // gives 10.
  t.tm_mon = static_cast<int>(kMonths.find(mon) / 3);
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return std::to_string(id) + " " + std::to_string(ppid) + " " + std::to_string(pgid) + " " + std::to_string(euid) +
         " " + std::to_string(ruid) + " " + std::to_string(timegm(&t));
}

// The same six facts from the probe's one record.
std::string probe_facts(const std::string& line, std::string& executable) {
  // The brackets around one object and the closing $ let exactly one record pass, as the last
  // thing on the line. startUsec must be there but is not captured, since lstart stops at whole
  // seconds.
  const std::regex record(
      R"re("records":\[\{"pid":(\d+),"ppid":(\d+),"pgid":(\d+),"uid":(\d+),"realUid":(\d+),"startSec":(\d+),"startUsec":\d+,"executable":"([^"]*)"\}\]\}$)re");
  std::smatch m;
  const std::string body = line.empty() ? line : line.substr(0, line.size() - 1);
  // This text can never equal a line from ps, so the comparison fails and shows the output.
  if (!std::regex_search(body, m, record)) return "no record in: " + line;
  executable = m[7];
  return m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str() + " " + m[5].str() + " " + m[6].str();
}

TEST(ProbeBesidePs, RecordsOfTheCallerAndItsChildAgreeWithPs) {
  pid_t child = 0;
  char sleep_prog[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_prog, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  struct Case {
    const char* name;
    pid_t target;
    std::string executable;
  };
  const Case cases[] = {
      {"the caller", ::getpid(), std::filesystem::canonical("/proc/self/exe").string()},
      {"its child", child, std::filesystem::canonical("/bin/sleep").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const std::string line = run_probe({"--pid", std::to_string(c.target)}, status);
    ASSERT_EQ(status, 0) << line;
    std::string executable;
    // Must run before the next check, as it fills `executable`.
    EXPECT_EQ(probe_facts(line, executable), ps_line(c.target));
    EXPECT_EQ(executable, c.executable);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace ps_view
}  // namespace qor_lineage_probe::testing
