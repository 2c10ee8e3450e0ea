// The engine program from outside: command line, refusals, start-up and stop
// lines, exit statuses, and the wire's envelopes and limits over real sockets.
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "../../ffi/tests/as_user.hpp"
#include "control_fixture.hpp"
#include "engine.hpp"
#include "qor_ffi/fd.hpp"
#include "wire_client.hpp"

using namespace engine_test;

namespace {

// A throwaway machine for one engine: a home, a crash-log folder, a log folder and a socket folder
// under one temporary directory. The paths are built from tmp, so tmp must stay the first member.
// The constructor makes all four folders because the engine wants its crash-log and log folders to
// exist. Two Machine objects have different homes and so different lock files, which lets engines
// run side by side.
struct Machine {
  TempDir tmp;
  fs::path home = tmp.path / "home";
  fs::path crash = tmp.path / "crash";
  fs::path logs = tmp.path / "logs";
  fs::path sockets = tmp.path / "t";
  Machine() {
    fs::create_directories(home);
    fs::create_directories(crash);
    fs::create_directories(logs);
    fs::create_directories(sockets);
  }
  // HOME decides where the lock file and the machine's settings go. TMPDIR decides the Unix
  // socket's folder, so a socket ends up at <sockets>/qor-core/<port>.sock. Extra pairs are
  // appended after these three.
  Options opts(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    Options o;
    o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"TMPDIR", sockets.string()}};
    for (auto& e : extra) o.env.push_back(e);
    return o;
  }
  // The constructor does not make this folder. A test that puts a lock file in place before the
  // engine starts must create it first.
  fs::path machine_dir() const { return home / "Library" / "Application Support" / "qor-core"; }
  fs::path lock_file() const { return machine_dir() / "core.lock"; }
  // A complete, allowed command line, so a test that adds one bad flag or variable knows what the
  // refusal is about. Port 0 lets the system pick a port; the tests that look for the Unix socket
  // or the telemetry region need a real number.
  std::vector<std::string> args(std::uint16_t port) const {
    return {"--port", std::to_string(port), "--use-dummy-device", "--crash-log", crash.string(), "--log-dir", logs.string()};
  }
};

bool starts(const std::string& s, std::string_view p) { return s.starts_with(p); }

// Reads raw bytes, so newlines and trailing spaces compare exactly. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Waits until process `pid` has `file` open.
bool has_open(pid_t pid, const fs::path& file) {
  // Polls every 10 ms and gives up with false after kStartLimit, so a process that never opens the
  // file fails the caller's assertion instead of hanging the test.
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    // The links under /proc/<pid>/fd name the open files. If the folder cannot be read, the error
    // code leaves the loop with nothing to walk and the next poll tries again. The comparison is
    // by path text, so `file` must be absolute and free of symbolic links.
    for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec))
      if (fs::read_symlink(fd.path(), ec) == file) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

/// The "another core holds" refusal for this lock file, as the engine writes it.
std::string locked_line(const fs::path& lock, std::string_view holder) {
  // `holder` is the text inside the parentheses, either "pid 4242" or "pid unknown".
  return fmt::format("qor-core: cannot serve: ENGINE_LOCKED: another core holds {} ({})", lock.string(), holder);
}

// Matches a whole line, not a part of one: a changed ending or an extra word makes it false.
bool said(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(CommandLine, ListMethodsPrintsEveryRowAndTheSummary) {
  Machine m;
  auto all = run_to_end({"--list-methods"}, m.opts());
  EXPECT_EQ(all.status, 0);
  // 277 method rows and the summary line make 278. A method added to the catalogue changes this
  // number, the summary below and possibly the fixed positions checked next.
  ASSERT_EQ(all.out.size(), 278u);
  EXPECT_EQ(all.out.front(), "arrangement.build\tdropped\t-");
  // Fixed positions pin the order of the rows as well as their text; a row inserted earlier in the
  // list shifts them.
  EXPECT_EQ(all.out[261], "ping\ttarget\timplemented");
  // The methods this engine added, the undo of remote batches among them.
  EXPECT_EQ(all.out[271], "arrangement.undoRemoteBatch\ttarget\timplemented");
  EXPECT_EQ(all.out[276], "scene.setLoopRange\ttarget\timplemented");
  // The numbers agree with each other: 4 and 11 make the 15 early ones, and 205 without an input
  // HAL plus the 7 that need one make the 212 implemented.
  EXPECT_EQ(
      all.out.back(),
      "# 277 methods, 213 target; implemented 212/213 target (15 early: 4 recorded on the C++ engine, 11 core-only); "
      "205/213 with no input HAL (7 need one)");
  // The lifecycle rows the control serves are marked.
  for (const char* row : {"project.close\tdropped\timplemented", "project.load\ttarget\timplemented",
                          "project.new\ttarget\timplemented", "project.save\ttarget\timplemented"})
    EXPECT_NE(std::find(all.out.begin(), all.out.end(), row), all.out.end()) << row;
  // A row that needs an input HAL carries a fourth column; these are the methods the summary
  // counts as needing one.
  EXPECT_NE(std::find(all.out.begin(), all.out.end(), "audio.startRecording\ttarget\timplemented\tneeds an input HAL"),
            all.out.end());
  auto targets = run_to_end({"--list-methods", "--target-only"}, m.opts());
  EXPECT_EQ(targets.status, 0);
  // 213 target methods and the summary line.
  ASSERT_EQ(targets.out.size(), 214u);
  // Stops one short of the end, because the last line is the summary and has no target column.
  // Writing the bound as i + 1 also keeps an empty list from wrapping below zero.
  for (std::size_t i = 0; i + 1 < targets.out.size(); ++i)
    EXPECT_NE(targets.out[i].find("\ttarget\t"), std::string::npos) << targets.out[i];
  // The summary counts the whole catalogue even when the rows are filtered.
  EXPECT_EQ(targets.out.back(), all.out.back());
}

// Every option's help text as the engine documents it: the line a user reads
// must say what the option does now (the plug-in host's text once said that
// nothing played through it, long after chains did).
TEST(CommandLine, HelpGivesEveryOptionItsTextInOrder) {
  Machine m;
  auto r = run_to_end({"--help"}, m.opts());
  EXPECT_EQ(r.status, 0);
  std::string help;
  // The space put after each line keeps the last word of one line apart from the first word of the
  // next.
  for (const auto& l : r.out) help += l + " ";
  // The parser may wrap long texts: compare with runs of white space as one.
  auto squeeze = [](std::string_view in) {
    std::string outs;
    for (char c : in) {
      const bool ws = c == ' ' || c == '\t' || c == '\n';
      // Skips white space at the very start and after a space already written, so "a \t\n b"
      // becomes "a b". One space can remain at the end, which the option search below relies on
      // for a match at the end of a line.
      if (ws && (outs.empty() || outs.back() == ' ')) continue;
      outs += ws ? ' ' : c;
    }
    return outs;
  };
  help = squeeze(help);
  EXPECT_NE(help.find("QV engine core (production): the JSON-RPC wire"), std::string::npos) << help;
  struct Case {
    // One option as the help lists it. `value` is the placeholder shown after the name, or an
    // empty string for a flag that takes none.
    const char* option;
    const char* value;
    std::vector<const char*> texts;  // the whole text, or the parts a paraphrased one must hold
  };
  // The order of the rows is checked too, so a new option goes here at the place where the help
  // prints it. --plugin-host, --render-cache and --list-methods are checked by fragments, the
  // others by their whole text.
  const std::vector<Case> cases = {
      {"--port",
       "PORT",
       {"TCP port for the JSON-RPC server (127.0.0.1 only; a lab build refuses the live ports 9998-10010, 7655, 19100; "
        "0 lets the OS pick and prints it)"}},
      {"--project",
       "PROJECT",
       {"A `.qorproject` package to open at start (lab copies only; live projects are refused)"}},
      {"--db", "DB", {"The core's own SQLite model (without it the core runs in memory; there is no default path)"}},
      {"--use-dummy-device",
       "",
       {"Use the dummy audio device (the same as `--audio-device dummy`; the app passes it with "
        "QOR_ENGINE_DUMMY_DEVICE=1, so it works in both builds)"}},
      {"--audio-device",
       "dummy|default|UID",
       {"The output device: `dummy` (the lab build's default), `default` (the system default output; the production "
        "build's default) or a device UID; a real device is opened shared and as found (T3), muted in a lab build. "
        "Without it (and without --use-dummy-device) the build's default"}},
      {"--crash-log",
       "DIR",
       {"The folder the crash log `qor-core-crash-<pid>.log` is written in (production; the app names it, an "
        "existing, canonical folder; never derived from $HOME)"}},
      {"--plugin-host",
       "PATH",
       {"start the plugin-host child at this absolute path under the live supervisor (`--crash-log` = this core's "
        "crash-log folder)",
        "hosted plugin chains play, render and keep their states through it"}},
      {"--log-dir",
       "DIR",
       {"ADR 0011 D6: the diagnostic log's folder. Production: the app names it (absolute, canonical, existing; never "
        "created, never derived from $HOME). A lab build: it must be inside the isolated home; without it a lab build "
        "writes to <home>/Library/Logs/Qorvane/core. Levels come from QOR_LOG (default: warnings and errors)"}},
      {"--host-log-dir",
       "DIR",
       {"ADR 0011 (the 0005 amendment): the plugin-host children's log folder, passed to every child as `--log-dir`. "
        "Production: the app names it (existing, canonical). A lab build: inside the isolated home; without it a lab "
        "build makes <home>/Library/Logs/Qorvane/host"}},
      {"--render-cache",
       "DIR",
       {"scene.renderOnly", "S-546", "D-452", "$QOR_CORE_RENDER_CACHE_DIR",
        "<home>/Library/Application Support/qor-core/render-cache-core", "$QOR_RENDER_CACHE_DIR", "never used",
        "refused"}},
      {"--check-only", "", {"Validate the flags through the guards and exit (0 = all allowed) without serving"}},
      {"--list-methods", "", {"method catalogue", "implemented here or not", "exit"}},
      {"--target-only", "", {"With --list-methods: target methods only"}},
      {"--buffer-size",
       "FRAMES",
       {"The dummy device's block in frames (32..=4096; default 512). A real device plays at the block it is found at "
        "(the core never sets a device's buffer size), so with one this sets nothing"}},
  };
  // Searched in the whole help, not just in the plug-in host's part, so the outdated sentence
  // cannot turn up under another option either.
  EXPECT_EQ(help.find("nothing plays through it"), std::string::npos);
  // Each option in the listed order; its text lies between it and the next option.
  std::vector<std::size_t> at;
  // First pass: find where each option's own entry begins.
  for (const auto& c : cases) {
    // The spaces on both sides and the placeholder tell an entry from a mention inside another
    // text. "With --list-methods: target methods only" does not match " --list-methods ", since a
    // colon follows the name.
    const std::string name =
        std::string(" ") + c.option + (*c.value ? std::string(" ") + c.value : std::string()) + " ";
    // Searching from just past the previous match enforces the order: an option printed too early
    // is not found, and the test stops before `at` and `cases` get out of step.
    const auto p = help.find(name, at.empty() ? 0 : at.back() + 1);
    ASSERT_NE(p, std::string::npos) << name << " in order in " << help;
    at.push_back(p);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Second pass: cut out the text from this option to the next, or to the end of the help for
    // the last one. A text printed under the wrong option therefore fails, though it is somewhere
    // in the help.
    const std::string own = help.substr(at[i], i + 1 < at.size() ? at[i + 1] - at[i] : std::string::npos);
    for (const char* t : cases[i].texts)
      EXPECT_NE(own.find(squeeze(t)), std::string::npos) << cases[i].option << ": " << t << "\n" << own;
  }
  auto v = run_to_end({"--version"}, m.opts());
  EXPECT_EQ(v.status, 0);
  ASSERT_FALSE(v.out.empty());
  EXPECT_NE(v.out.front().find("0.1.0"), std::string::npos);
}

// Status 2 stands for a command line that cannot be parsed; flags that parse but are forbidden end
// with 78 instead, as the guard tests show.
TEST(CommandLine, RefusedLinesEndWithStatusTwo) {
  Machine m;
  const std::string c = m.crash.string();
  // Besides malformed values and unknown options, the rows cover the edges: 65536 is one above the
  // highest port, and 31 and 4097 lie just outside the buffer range of 32 to 4096. Other rows
  // leave out the port or the crash-log folder, give --target-only without --list-methods, or
  // combine two device options.
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "65536", "--crash-log", c},
      {"--port", "1", "--crash-log", c, "--buffer-size", "31"},
      {"--port", "1", "--crash-log", c, "--buffer-size", "4097"},
      {"--port", "x", "--crash-log", c},
      {"--crash-log", c},
      {"--port", "1"},
      {"--target-only"},
      {"--port", "1", "--crash-log", c, "--nope"},
      {"-p", "1", "--crash-log", c},
      {"--port"},
      {"--list-methods", "--use-dummy-device", "--audio-device", "default"},
  };
  for (const auto& args : bad) {
    auto r = run_to_end(args, m.opts());
    EXPECT_EQ(r.status, 2) << fmt::format("{}", fmt::join(args, " "));
    // Standard output stays empty on a refusal, so a program that reads the start-up lines from it
    // never sees half a start; the reason goes to standard error.
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(r.err.empty());
  }
  // The conflict is decided by both options being present, and the message repeats the value
  // exactly as typed, capital letter included.
  auto conflict = run_to_end({"--port", "0", "--crash-log", c, "--use-dummy-device", "--audio-device", "Dummy"}, m.opts());
  EXPECT_EQ(conflict.status, 2);
  bool named = false;
  for (auto& l : conflict.err) named |= l.find("--use-dummy-device cannot be used with --audio-device Dummy") != std::string::npos;
  EXPECT_TRUE(named);
}

TEST(CommandLine, NumbersAreReadAsWholeDecimals) {
  Machine m;
  const std::string c = m.crash.string();
  // Leading zeros do not mean octal: "010" is port 10, not 8. A leading plus sign is accepted, and
  // 65535 is the highest port allowed.
  const std::pair<std::string, std::string> ports[] = {{"010", "port 10"},
                                                       {"+5", "port 5"},
                                                       {"00", "port 0"},
                                                       {"65535", "port 65535"}};
  for (const auto& [text, shown] : ports) {
    auto r = run_to_end({"--check-only", "--use-dummy-device", "--crash-log", c, "--port", text}, m.opts());
    EXPECT_EQ(r.status, 0) << text;
    ASSERT_EQ(r.out.size(), 1u) << text;
    // The comma and space after the number end the match, so "port 5" cannot pass for "port 50".
    EXPECT_TRUE(starts(r.out[0], fmt::format("qor-core: flags allowed ({}, ", shown))) << text << ": " << r.out[0];
  }
  // Read as octal, "0040" would be 32, which is also an allowed buffer size. The status alone
  // would not tell the two readings apart, so the printed value is checked.
  auto padded =
      run_to_end({"--check-only", "--use-dummy-device", "--crash-log", c, "--port", "0", "--buffer-size", "0040"},
                 m.opts());
  EXPECT_EQ(padded.status, 0);
  ASSERT_EQ(padded.out.size(), 1u);
  EXPECT_NE(padded.out[0].find(", buffer 40, "), std::string::npos) << padded.out[0];
  // Other notations, surrounding spaces, an empty value and a doubled sign are refused. "-0" is
  // refused too, although its value would be in range: the text counts, not just the number.
  for (const std::string bad : {"0x10", "0b1", " 5", "5 ", "", "1e3", "-0", "++5"}) {
    auto r = run_to_end({"--check-only", "--use-dummy-device", "--crash-log", c, "--port", bad}, m.opts());
    EXPECT_EQ(r.status, 2) << "[" << bad << "]";
    EXPECT_TRUE(r.out.empty()) << "[" << bad << "]";
    // The message quotes the text as given, spaces included, so for the empty value there are two
    // spaces between "Value" and "not".
    EXPECT_TRUE(said(r.err, fmt::format("--port: Value {} not in range 0 to 65535", bad)))
        << "[" << bad << "]" << fmt::format("\n{}", fmt::join(r.err, "\n"));
  }
  // 0x40 is 64 and would lie within 32 to 4096, so the refusal can come only from the notation.
  auto hex =
      run_to_end({"--check-only", "--use-dummy-device", "--crash-log", c, "--port", "0", "--buffer-size", "0x40"},
                 m.opts());
  EXPECT_EQ(hex.status, 2);
}

TEST(CommandLine, CheckOnlyDescribesTheFlags) {
  Machine m;
  // The dummy device's defaults show in the line: a block of 512 frames at 48000 Hz.
  auto dummy = run_to_end({"--check-only", "--use-dummy-device", "--port", "0", "--crash-log", m.crash.string()}, m.opts());
  EXPECT_EQ(dummy.status, 0);
  ASSERT_EQ(dummy.out.size(), 1u);
  EXPECT_EQ(dummy.out[0],
            "qor-core: flags allowed (port 0, project none, db in memory, device dummy, buffer 512, rate 48000 Hz); "
            "qor-guard build: production (S-469 C-1 D-292, C-3 D-293)");
  // The text in this file is no SQLite database. The check still ends with status 0 and prints the
  // path, so it judges the flag without needing a usable model.
  std::ofstream(m.tmp.path / "model.db") << "never opened";
  // With a real device the 256 is not applied to the device. The line reports the buffer as found
  // and keeps 256 only as the dummy fallback's size.
  auto real = run_to_end({"--check-only", "--audio-device", "default", "--buffer-size", "256", "--port", "1", "--crash-log",
                          m.crash.string(), "--db", (m.tmp.path / "model.db").string()},
                         m.opts());
  EXPECT_EQ(real.status, 0);
  ASSERT_EQ(real.out.size(), 1u);
  EXPECT_EQ(real.out[0], fmt::format("qor-core: flags allowed (port 1, project none, db {}, device default (shared, as found, "
                                     "unmuted), buffer as found (the dummy fallback's 256), rate as found); qor-guard "
                                     "build: production (S-469 C-1 D-292, C-3 D-293)",
                                     (m.tmp.path / "model.db").string()));
}

// One run carries three forbidden values and must name them all, so a user can correct the command
// line in one go.
TEST(CommandLine, GuardRefusalsAreAllReportedWithStatus78) {
  Machine m;
  const auto live = fs::path("/root/Library/Application Support/qorvane/backups/x.qorproject");
  auto r = run_to_end({"--port", "0", "--crash-log", m.crash.string(), "--project", live.string(), "--log-dir", "rel/logs",
                       "--render-cache", "relative-cache"},
                      m.opts());
  EXPECT_EQ(r.status, 78);
  ASSERT_EQ(r.err.size(), 3u);
  // The lines come in the order of the engine's own checks, render cache, project, then log
  // folder, not in the order the flags were given.
  EXPECT_EQ(r.err[0], "qor-core: REFUSED: the render cache relative-cache is not an absolute path");
  // Only the beginning is compared here; the rest of the line is left open.
  EXPECT_TRUE(starts(r.err[1], "qor-core: REFUSED: live path: ")) << r.err[1];
  EXPECT_EQ(r.err[2], "qor-core: REFUSED: folder rel/logs: not an absolute path");
  EXPECT_TRUE(r.out.empty());
}

// A plugin host the engine could never start is refused before anything is
// served, as one the command line does not name as a file is.
TEST(CommandLine, APluginHostThatCannotRunIsRefusedWithStatus78) {
  Machine m;
  const fs::path unrunnable = m.tmp.path / "host-without-x";
  std::ofstream(unrunnable) << "#!/bin/sh\n";
  // Without an execute bit not even root may run the file, so this row holds whichever user runs
  // the tests.
  fs::permissions(unrunnable, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path folder = m.tmp.path / "a-folder";
  fs::create_directories(folder);
  struct Row {
    std::string given, why;
  };
  const Row rows[] = {
      {"rel/host", "not an absolute path"},
      {folder.string(), "not a file"},
      {unrunnable.string(), "not executable"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.given);
    // The remaining arguments are the ones other tests start an engine with, so the plug-in host
    // is the only reason to refuse.
    auto args = m.args(0);
    args.insert(args.end(), {"--plugin-host", r.given});
    auto ran = run_to_end(args, m.opts());
    EXPECT_EQ(ran.status, 78);
    EXPECT_TRUE(said(ran.err, fmt::format("qor-core: REFUSED: --plugin-host: --plugin-host {}: {}", r.given, r.why)))
        << fmt::format("{}", fmt::join(ran.err, "\n"));
    // Status 78 alone would not show whether a child had been started before the refusal; the
    // missing line does.
    EXPECT_FALSE(std::any_of(ran.out.begin(), ran.out.end(),
                             [](const std::string& l) { return l.starts_with("qor-core: plugin host started"); }));
  }
}

TEST(Program, StartsWithItsLinesInOrderAndStopsOnSigterm) {
  Machine m;
  std::optional<Engine> served;
  // A numbered port is needed here, because with port 0 the engine prints neither the telemetry
  // line nor the socket line.
  const auto port = start_serving(served, [&](std::uint16_t p) { return m.args(p); }, m.opts());
  ASSERT_NE(port, 0);
  Engine& e = *served;
  auto out = e.out_lines();
  // Seven lines make up a complete start. The size is asserted first because the checks below
  // index into the list.
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], fmt::format("qor-core: listening on 127.0.0.1:{} (qor-core 0.1.0-L1)", port));
  EXPECT_EQ(out[1], "qor-core: qor-guard build: production (S-469 C-1 D-292, C-3 D-293)");
  EXPECT_TRUE(starts(out[2], fmt::format("qor-core: telemetry /qor-core-{} (instanceId ", port))) << out[2];
  EXPECT_EQ(out[3], fmt::format("qor-core: unix socket {}/qor-core/{}.sock", m.sockets.string(), port));
  EXPECT_EQ(out[4], fmt::format("qor-core: crash log {}/qor-core-crash-{}.log", m.crash.string(), e.pid()));
  EXPECT_TRUE(starts(out[5], fmt::format("qor-core: diagnostic log {}/", m.logs.string()))) << out[5];
  EXPECT_TRUE(starts(out[6], "qor-core: open files: soft limit ")) << out[6];
  // The telemetry region: 32 KiB, owner-only.
  struct stat st {};
  // On Linux a shared-memory object appears as a file under /dev/shm, so its size and mode can be
  // read without mapping it. The owner-only mode keeps other users from reading the engine's
  // telemetry.
  ASSERT_EQ(::stat(fmt::format("/dev/shm/qor-core-{}", port).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32768);
  e.signal(SIGTERM);
  EXPECT_EQ(e.wait(), 0);
  EXPECT_EQ(e.out_lines().back(), "qor-core: stopped");
  // A clean stop takes away both names the engine published, the socket file and the telemetry
  // region, leaving nothing behind that looks like a running core.
  EXPECT_FALSE(fs::exists(m.sockets / "qor-core" / fmt::format("{}.sock", port)));
  EXPECT_NE(::stat(fmt::format("/dev/shm/qor-core-{}", port).c_str(), &st), 0);
}

TEST(Program, PortZeroHasNoSocketNoTelemetryAndStopsOnSigint) {
  Machine m;
  Engine e(m.args(0), m.opts());
  auto port = e.listening_port();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  // "open files" is the last start-up line. Only once it is there does the absence of the
  // telemetry and socket lines mean something; checked sooner, they might simply not be printed
  // yet.
  ASSERT_TRUE(e.wait_out([](const std::string& s) { return starts(s, "qor-core: open files: "); }));
  for (const auto& l : e.out_lines()) {
    EXPECT_FALSE(starts(l, "qor-core: telemetry")) << l;
    EXPECT_FALSE(starts(l, "qor-core: unix socket")) << l;
  }
  auto c = wire_client::connect_tcp(*port);
  ASSERT_TRUE(c);
  wire_client::send_all(c.get(), R"({"jsonrpc":"2.0","id":1,"method":"system.telemetry"})" "\n");
  wire_client::Reader r(c.get());
  // The method exists but has nothing to offer without a region, so the answer is an internal
  // error with its own errorCode rather than "Method not found".
  EXPECT_EQ(answer_line(r), R"({"error":{"code":-32603,"data":{"errorCode":"TELEMETRY_UNAVAILABLE"},"message":"Telemetry is unavailable on this core; use the wire reads"},"id":1,"jsonrpc":"2.0"})");
  e.signal(SIGINT);
  EXPECT_EQ(e.wait(), 0);
  EXPECT_EQ(e.out_lines().back(), "qor-core: stopped");
}

TEST(Program, PortInUseEndsWith69) {
  Machine m;
  // The first engine takes whatever port the system gives it, so the test needs no fixed number
  // that something else might already be using.
  Engine first(m.args(0), m.opts());
  auto port = first.listening_port();
  ASSERT_TRUE(port);
  Machine other;  // another machine folder, so the lock does not decide
  auto r = run_to_end(other.args(*port), other.opts());
  // 69 for a taken port differs from 75 for a held machine lock, so a caller can tell the two
  // causes apart by the status.
  EXPECT_EQ(r.status, 69);
  bool said = false;
  for (auto& l : r.err)
    said |= starts(l, fmt::format("qor-core: cannot serve: port in use: 127.0.0.1:{} is taken (", *port));
  EXPECT_TRUE(said);
  EXPECT_TRUE(r.out.empty());
}

// A lab clock file the engine cannot map would leave its clock still, and
// every test that moves it would wait for nothing: the start is refused.
TEST(Program, ALabClockFileThatCannotBeMappedEndsTheStart) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_CLOCK_FILE and QOR_LAB_GC_CLOCK_FILE");
  // Each variable gets a run of its own, so a refusal of one cannot hide that the other is
  // ignored.
  for (const char* name : {"QOR_LAB_GC_CLOCK_FILE", "QOR_LAB_ARR_CLOCK_FILE"}) {
    Machine m;
    const fs::path small = m.tmp.path / "clock";
    // The file exists and can be read, so its 4096 bytes of content are what the engine turns
    // down, not a missing path.
    std::ofstream(small, std::ios::binary) << std::string(4096, '\0');
    auto r = run_to_end(m.args(0), m.opts({{name, small.string()}}));
    EXPECT_EQ(r.status, 78) << name;
    bool named = false;
    // The message names both the variable and the path; the reason after the colon is not
    // compared.
    for (auto& l : r.err) named |= starts(l, fmt::format("qor-core: {} {}: ", name, small.string()));
    EXPECT_TRUE(named) << name << fmt::format("\n{}", fmt::join(r.err, "\n"));
    EXPECT_TRUE(r.out.empty()) << name;
  }
}

// Without its arrangement apply worker the engine could run no arrangement
// edit: it does not start.
TEST(Program, AnArrangementWorkerThatCannotStartEndsTheStart) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_START_FAULT");
  Machine m;
  // The text in the variable stands in for the system's reason and must come back word for word in
  // the message. The status is only required not to be zero.
  auto r = run_to_end(m.args(0), m.opts({{"QOR_LAB_ARR_START_FAULT", "Resource temporarily unavailable"}}));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(std::find(r.err.begin(), r.err.end(),
                      "qor-core: cannot start qor-arr-apply: Resource temporarily unavailable"),
            r.err.end());
  EXPECT_TRUE(r.out.empty());
}

TEST(Program, ASecondEngineOnTheSameMachineLockEndsWith75) {
  Machine m;
  Engine first(m.args(0), m.opts());
  ASSERT_TRUE(first.listening_port());
  const auto t0 = std::chrono::steady_clock::now();
  // Port 0 rules out a port conflict, and the same Machine means the same home, so only the lock
  // can stop this engine.
  auto r = run_to_end(m.args(0), m.opts());
  // A refused engine keeps trying for about five seconds before it gives up, which lets a core
  // that is just stopping hand over. The bound is half a second lower to allow for timing
  // differences.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  EXPECT_EQ(r.status, 75);
  const auto lock = m.home / "Library" / "Application Support" / "qor-core" / "core.lock";
  bool said = false;
  for (auto& l : r.err)
    said |= l == fmt::format("qor-core: cannot serve: ENGINE_LOCKED: another core holds {} (pid {})", lock.string(), first.pid());
  EXPECT_TRUE(said);
  // What the refused engine logged before its refusal reached a session file of its own.
  int sessions = 0;
  // symlink_status looks at the entry itself, so a symbolic link to a session file is not counted
  // as a session.
  for (const auto& entry : fs::directory_iterator(m.logs))
    if (entry.path().filename().string().starts_with("core-") && fs::is_regular_file(entry.symlink_status())) ++sessions;
  EXPECT_EQ(sessions, 2);
}

TEST(Program, ExitsWithItsParentWhenAsked) {
  Machine m;
  auto o = m.opts({{"QOR_EXIT_WITH_PARENT", "1"}});
  // Leaves the engine without the process that started it, which is the condition the variable
  // makes it watch for.
  o.orphan = true;
  Engine e(m.args(0), o);
  EXPECT_TRUE(e.wait_err([](const std::string& s) { return s == "qor-core: parent exited; stopping"; }));
  // Losing the parent is an ordinary stop: status 0 and the same last line as after SIGTERM.
  EXPECT_EQ(e.wait(), 0);
  EXPECT_EQ(e.out_lines().back(), "qor-core: stopped");
}

TEST(Program, ExitWithParentCountsOnlyForExactlyOne) {
  Machine m;
  // Near misses of "1". None of them may switch the behaviour on, not even the one that differs
  // only by a trailing space.
  for (const char* v : {"true", "01", "1 "}) {
    auto o = m.opts({{"QOR_EXIT_WITH_PARENT", v}});
    o.orphan = true;
    Engine e(m.args(0), o);
    // Waits for the start to finish before looking for the stop message, so the pause below
    // measures a serving engine and not one still starting.
    ASSERT_TRUE(e.wait_out([](const std::string& s) { return starts(s, "qor-core: open files: "); }));
    // The parent is long gone, yet the engine serves on.
    std::this_thread::sleep_for(200ms);
    for (auto& l : e.err_lines()) EXPECT_NE(l, "qor-core: parent exited; stopping") << v;
    e.signal(SIGTERM);
    EXPECT_EQ(e.wait(), 0);
  }
}

TEST(Program, LowOpenFileLimitServesOneClient) {
  Machine m;
  auto o = m.opts();
  // 256 descriptors are fewer than the 590 the engine budgets for, so it lowers its client cap to
  // 1 and says so instead of refusing to start.
  o.nofile = 256;
  Engine e(m.args(0), o);
  auto port = e.listening_port();
  ASSERT_TRUE(port);
  EXPECT_TRUE(e.wait_err([](const std::string& s) {
    return s == "qor-core: WARNING: the open-file limit 256 (hard 256) is under the FD_BUDGET 590; serving at most 1 clients";
  }));
  auto a = wire_client::connect_tcp(*port);
  wire_client::Reader ra(a.get());
  wire_client::send_all(a.get(), R"({"jsonrpc":"2.0","id":1,"method":"system.logInfo"})" "\n");
  // The answer proves that the engine has taken in the first client. Without waiting for it, the
  // second connection might be counted first and the refusal would reach the wrong client.
  ASSERT_TRUE(answer_line(ra));
  auto b = wire_client::connect_tcp(*port);
  wire_client::Reader rb(b.get());
  // The second client has sent nothing, so there is no request to refer to and the id is null. The
  // refusal is written first and the connection closed after it.
  EXPECT_EQ(answer_line(rb), R"({"error":{"code":-32603,"data":{"errorCode":"TOO_MANY_CLIENTS"},"message":"Too many clients: the core serves at most 1 connections"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_TRUE(rb.closed());
}

TEST(Program, StopsWithoutLingeringWithItsSocketFileGoneAndTheCapFull) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_CLOSE_LINGER_MS");
  Machine m;
  // A closed connection's linger far beyond what a stop may take.
  auto o = m.opts({{"QOR_LAB_CLOSE_LINGER_MS", "60000"}});
  o.nofile = 256;  // a client cap of 1
  std::optional<Engine> served;
  const auto port = start_serving(served, [&](std::uint16_t p) { return m.args(p); }, o);
  ASSERT_NE(port, 0);
  Engine& e = *served;
  auto a = wire_client::connect_tcp(port);
  wire_client::Reader ra(a.get());
  wire_client::send_all(a.get(), R"({"jsonrpc":"2.0","id":1,"method":"system.logInfo"})" "\n");
  ASSERT_TRUE(answer_line(ra));
  auto b = wire_client::connect_tcp(port);  // over the cap
  wire_client::Reader rb(b.get());
  // Once the refusal has arrived, this connection is one the engine is closing, so its 60-second
  // linger is in play when the stop begins.
  ASSERT_TRUE(answer_line(rb));
  // fs::remove returns false if there was nothing to remove, so the assertion also shows that the
  // socket file had existed.
  ASSERT_TRUE(fs::remove(m.sockets / "qor-core" / fmt::format("{}.sock", port)));
  // A stop that waited on the gone socket file would never end, and one that
  // lingered on a closing connection would take its minute.
  const auto t0 = std::chrono::steady_clock::now();
  e.signal(SIGTERM);
  EXPECT_TRUE(e.wait_out([](const std::string& s) { return s == "qor-core: stopped"; }, 30s));
  // Half the configured linger: a stop that waited the linger out would need 60 seconds and fail
  // here. The first client is still connected as well and must not hold up the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(e.wait(), 0);
}

TEST(Program, AnOrdinaryUserStartsWithoutRefusalsAndServesItsOwnQuickClients) {
  const std::string helper = std::string(QOR_HELPER_DIR) + "/qor_core_helper_quick_clients";
  // Both the engine and the helper must be runnable as the other user; either one being out of
  // reach skips the test with the reason.
  if (auto why = as_user::unavailable(QOR_CORE_BIN)) GTEST_SKIP() << "not run as an ordinary user: " << *why;
  if (auto why = as_user::unavailable(helper)) GTEST_SKIP() << "not run as an ordinary user: " << *why;
  Machine m;
  // The folders were made by this process, and the engine has to write in them under another user
  // id.
  for (const auto& p : {m.tmp.path, m.home, m.crash, m.logs, m.sockets}) as_user::give(p);
  auto o = m.opts();
  o.prefix = as_user::prefix();
  std::optional<Engine> served;
  const auto port = start_serving(served, [&](std::uint16_t p) { return m.args(p); }, o);
  ASSERT_NE(port, 0);
  Engine& e = *served;
  // Clients of the same user that close at once are not taken for another user.
  const auto clients = as_user::run({helper, std::to_string(port), "40"});
  EXPECT_EQ(clients.status, 0) << clients.err;
  // A client may also meet the notices of the engine's first compile.
  std::string answers;
  std::istringstream lines(clients.out);
  // Notifications carry a method starting with "event." and may arrive at any moment, so they are
  // dropped before the comparison. What remains must be exactly one answer.
  for (std::string l; std::getline(lines, l);)
    if (l.find(R"("method":"event.)") == std::string::npos) answers += l + "\n";
  EXPECT_EQ(answers, R"({"error":{"code":-32601,"message":"Method not found: no.such"},"id":1,"jsonrpc":"2.0"})" "\n");
  // Another user (this root process) is still refused.
  auto other = wire_client::connect_tcp(port);
  wire_client::send_all(other.get(), R"({"jsonrpc":"2.0","id":1,"method":"no.such"})" "\n");
  wire_client::Reader ro(other.get());
  // Only when the tests run as root is this process a different user from the engine; otherwise
  // the connection belongs to the same user and is not refused.
  if (::geteuid() == 0) {
    EXPECT_TRUE(ro.closed());
    EXPECT_TRUE(e.wait_err([](const std::string& s) { return s == "qor-wire: tcp client REFUSED: uid 0 (pid ?) is not uid 65534"; }));
  }
  e.signal(SIGTERM);
  EXPECT_EQ(e.wait(), 0);
  EXPECT_EQ(e.out_lines().back(), "qor-core: stopped");
  int other_users = 0;
  for (const auto& l : e.err_lines()) {
    // The search is case-sensitive: the refusal provoked above says "REFUSED" in capitals and does
    // not match, while any lower-case "refused" fails the test.
    EXPECT_EQ(l.find("refused"), std::string::npos) << l;
    if (l.find(" is not uid ") != std::string::npos) ++other_users;
  }
  // Exactly the one connection made as root may be taken for another user. A higher count would
  // mean that one of the quick clients was mistaken for a stranger.
  EXPECT_EQ(other_users, ::geteuid() == 0 ? 1 : 0);
}

// Two users start engines on one machine, neither with TMPDIR nor a runtime
// folder of its own: each serves its unix socket in a folder that is its
// own ("/tmp/qor-<uid>/qor-core"), so the first cannot lock the second out.
TEST(Program, TwoUsersStartEnginesOnOneMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root to start it";
  if (auto why = as_user::unavailable(QOR_CORE_BIN)) GTEST_SKIP() << "not run as an ordinary user: " << *why;
  Machine root_m, other_m;
  for (const auto& p : {other_m.tmp.path, other_m.home, other_m.crash, other_m.logs, other_m.sockets}) as_user::give(p);
  // Built by hand because Machine::opts sets TMPDIR, and this test needs the engine's fallback
  // folder under /tmp.
  auto without_tmp = [](const Machine& m) {
    Options o;
    o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", m.home.string()}};
    return o;
  };
  std::optional<Engine> first, second;
  const auto p1 = start_serving(first, [&](std::uint16_t p) { return root_m.args(p); }, without_tmp(root_m));
  ASSERT_NE(p1, 0);
  auto o = without_tmp(other_m);
  o.prefix = as_user::prefix();
  const auto p2 = start_serving(second, [&](std::uint16_t p) { return other_m.args(p); }, o);
  // The message looks into `second` only if it holds an engine, since a failed start may leave the
  // optional empty.
  ASSERT_NE(p2, 0) << fmt::format("{}", fmt::join(second ? second->err_lines() : std::vector<std::string>{}, "\n"));
  // The first path can use user id 0 outright, because the test was skipped above unless it runs
  // as root.
  const fs::path mine = fmt::format("/tmp/qor-0/qor-core/{}.sock", p1),
                 theirs = fmt::format("/tmp/qor-{}/qor-core/{}.sock", as_user::kUid, p2);
  struct stat st{};
  // Two steps up from /tmp/qor-<uid>/qor-core/<port>.sock lead to /tmp/qor-<uid>. That folder must
  // belong to the second user and be closed to others, as /tmp itself is open to everyone.
  ASSERT_EQ(::stat(theirs.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, as_user::kUid);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_socket(mine));
  EXPECT_TRUE(fs::is_socket(theirs));
  first->signal(SIGTERM);
  second->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
  EXPECT_EQ(second->wait(), 0);
}

// Under a umask that takes nothing away, the machine's own folders the
// engine makes under the home are still 0700 and its files there 0600, also
// those a run writes later (settings, the registry, the copies' targets) and
// its crash log; the songs it saves keep the umask.
TEST(Program, TheMachineFoldersArePrivateWhateverTheUmask) {
  Machine m;
  // The umask belongs to the whole process and is inherited by the engine it starts. It is cleared
  // just for the start and put back at once, so the folders this test makes later are not
  // affected.
  const mode_t before = ::umask(0);
  std::optional<Engine> served;
  const auto port = start_serving(served, [&](std::uint16_t p) { return m.args(p); }, m.opts());
  ::umask(before);
  ASSERT_NE(port, 0);
  // Makes sure that the engine has written under this home; the walk further down would find no
  // fault in an empty one.
  ASSERT_TRUE(fs::exists(m.lock_file()));
  const fs::path songs = m.tmp.path / "songs";
  fs::create_directories(songs);
  {
    control_fixture::Client c(port);
    // The path goes into the JSON without escaping, so it must hold no quotation marks or
    // backslashes.
    auto path = [](const fs::path& p) { return fmt::format(R"({{"path":"{}"}})", p.string()); };
    // These calls make the engine write its later files under the home, which the existence checks
    // after the block confirm. The client lives in its own scope, so its connection is closed
    // before the engine is aborted.
    c.ok("audio.setRecordingLatencyOffset", R"({"samples":480})");
    c.ok("project.new", path(songs / "a.qorproject"));
    c.ok("project.saveAs", path(songs / "b.qorproject"));
    c.ok("project.close");
  }
  for (const auto* name : {"machine.settings", "copy-targets.json"})
    EXPECT_TRUE(fs::exists(m.machine_dir() / name)) << name;
  struct stat song{};
  ASSERT_EQ(::stat((songs / "b.qorproject" / "manifest.json").c_str(), &song), 0);
  // With nothing masked, an ordinary file gets 0666. This shows that the engine really ran under
  // the cleared umask, without which the private modes below would prove little.
  EXPECT_EQ(song.st_mode & 0777, 0666u);
  std::vector<std::string> open_to_others;
  for (auto it = fs::recursive_directory_iterator(m.home); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st{};
    // lstat judges the entry itself and not what it points to. A symbolic link has mode 0777 on
    // Linux and would therefore be reported.
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 0777) != want)
      open_to_others.push_back(fmt::format("{} {:o}", it->path().string(), st.st_mode & 0777));
  }
  // Comparing with an empty list prints every offending path with its mode in one failure, instead
  // of stopping at the first.
  EXPECT_EQ(open_to_others, std::vector<std::string>{});
  // A fatal signal makes the engine write its crash log.
  served->signal(SIGABRT);
  // The crash log is complete only once the process has ended. The status is not checked, since
  // the signal decides it.
  served->wait();
  const fs::path crash_log = m.crash / fmt::format("qor-core-crash-{}.log", served->pid());
  struct stat crash{};
  ASSERT_EQ(::stat(crash_log.c_str(), &crash), 0) << crash_log;
  EXPECT_EQ(crash.st_mode & 0777, 0600u);
}

TEST(MachineLock, AWaitingEngineTakesTheFileAtThePathNotOneRemovedByHand) {
  Machine m;
  fs::create_directories(m.machine_dir());
  // Longer than any id line on purpose: the engine has to cut the old text away, or its tail would
  // remain after the new id and the comparison below would fail.
  std::ofstream(m.lock_file()) << "a text longer than any process id\n";
  std::optional<Engine> first;
  first.emplace(m.args(0), m.opts());
  ASSERT_TRUE(first->listening_port());
  EXPECT_EQ(read_file(m.lock_file()), fmt::format("{}\n", first->pid()));
  Engine second(m.args(0), m.opts());
  // While the second engine waits on the file, it is removed by hand and the first engine stops.
  ASSERT_TRUE(has_open(second.pid(), m.lock_file()));
  // The first engine's lock stays with the removed file, which the second still has open. When the
  // first stops, the second gets a lock on a file without a name, and must notice this and lock
  // the one at the path instead. Otherwise a third engine could create a new file and run beside
  // it.
  ASSERT_TRUE(fs::remove(m.lock_file()));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
  ASSERT_TRUE(second.listening_port());
  // The path names the file the second engine holds, so a third engine is refused.
  EXPECT_EQ(read_file(m.lock_file()), fmt::format("{}\n", second.pid()));
  Engine third(m.args(0), m.opts());
  // 15 seconds leave ample room for the roughly five that a refused engine spends waiting.
  EXPECT_EQ(third.wait(15s), 75);
  EXPECT_TRUE(said(third.err_lines(), locked_line(m.lock_file(), fmt::format("pid {}", second.pid()))));
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 0);
}

TEST(MachineLock, TheRefusalNamesTheHolderOnlyWhenTheFileNamesOne) {
  struct Case {
    std::string content, holder;
  };
  // A holder counts only as decimal digits ended by a newline, with nothing after it and a value
  // from 1 to 4294967295. Leading zeros are dropped when it is printed. 4294967296 is one too
  // large for 32 bits, and "4242" without its newline may be an id cut short, so both give
  // "unknown".
  const Case cases[] = {
      {"4242\n", "pid 4242"},
      {"0004242\n", "pid 4242"},
      {"4294967295\n", "pid 4294967295"},
      {"4242", "pid unknown"},
      {"0\n", "pid unknown"},
      {"\n", "pid unknown"},
      {"-42\n", "pid unknown"},
      {" 4242\n", "pid unknown"},
      {"4294967296\n", "pid unknown"},
      {"12345678901\n", "pid unknown"},
      {"4242\n" + std::string(11, ' '), "pid unknown"},
  };
  // Every case waits out the five seconds at once: this process holds each file.
  std::vector<std::unique_ptr<Machine>> machines;
  // Owns the locked descriptors until the test ends. Closing one would release its lock and let
  // that engine start instead of being refused.
  std::vector<qor_ffi::Fd> held;
  std::vector<std::unique_ptr<Engine>> engines;
  for (const auto& c : cases) {
    auto& m = *machines.emplace_back(std::make_unique<Machine>());
    fs::create_directories(m.machine_dir());
    std::ofstream(m.lock_file(), std::ios::binary) << c.content;
    // Opened without truncating, so the prepared content stays. Close-on-exec keeps the engines
    // started below from inheriting the locked descriptor.
    auto& fd = held.emplace_back(::open(m.lock_file().c_str(), O_RDWR | O_CLOEXEC));
    // Taken before the engine starts, and without blocking, so a lock that cannot be had fails the
    // test at once.
    ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    engines.push_back(std::make_unique<Engine>(m.args(0), m.opts()));
  }
  // Waiting begins only after the last engine has been started, so the eleven cases take about
  // five seconds together and not five each.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(engines[i]->wait(), 75) << cases[i].content;
    EXPECT_TRUE(said(engines[i]->err_lines(), locked_line(machines[i]->lock_file(), cases[i].holder)))
        << cases[i].content << fmt::format("\n{}", fmt::join(engines[i]->err_lines(), "\n"));
    // A refused engine must leave the file as it was, since the text belongs to the holder and the
    // next refusal reads it again.
    EXPECT_EQ(read_file(machines[i]->lock_file()), cases[i].content);
  }
}

TEST(MachineLock, AHolderIdThatCannotBeWrittenStillTakesTheLock) {
  Machine m;
  auto o = m.opts();
  o.fsize = 1;  // the id's first digit is all that fits
  Engine first(m.args(0), o);
  ASSERT_TRUE(first.listening_port()) << fmt::format("{}", fmt::join(first.err_lines(), "\n"));
  // For process 4242 the file holds just "4", without a newline.
  EXPECT_EQ(read_file(m.lock_file()), fmt::format("{}", first.pid()).substr(0, 1));
  Engine second(m.args(0), m.opts());
  EXPECT_EQ(second.wait(), 75);
  // The lone digit is a valid number but has no newline, so the refusal says "unknown" rather than
  // naming a wrong process. The lock itself still keeps the second engine out.
  EXPECT_TRUE(said(second.err_lines(), locked_line(m.lock_file(), "pid unknown")));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}
