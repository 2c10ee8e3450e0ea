// Binding the unix socket safely.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../../ffi/tests/temp_folder.hpp"
#include "qor_wire/unix_socket.hpp"

namespace fs = std::filesystem;
using qor_wire::unix_socket::UdsConfig;

namespace {
// Removes the whole tree when the test scope ends, so sockets and files left inside go away even
// when an ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() : path(temp_folder::make("qor-uds-")) {}
  ~TempDir() { fs::remove_all(path); }
};
std::string message(const qor_guard::error::GuardError& e) { return e.message(); }
}  // namespace

TEST(UnixSocket, PathOf104BytesIsRefusedBeforeAnythingIsMade103IsBound) {
  TempDir t;
  // <t>/<pad>/qor-core/12345.sock
  const std::size_t fixed = t.path.native().size() + 1 + 1 + std::string("qor-core/12345.sock").size();
  // Pads the middle folder with d's until the whole socket path has exactly `total` bytes. With a
  // temp path of 20 bytes, fixed is 20 + 2 + 19 = 41, so a total of 104 takes 63 d's. The temp
  // path has to leave room for the pad, since the subtraction is unsigned.
  auto dir_for = [&](std::size_t total) { return t.path / std::string(total - fixed, 'd') / "qor-core"; };
  const auto long_dir = dir_for(104);
  // Makes the padded parent but not qor-core itself, so the later check on long_dir can tell
  // whether the refused bind made anything.
  fs::create_directories(long_dir.parent_path());
  auto r = qor_wire::unix_socket::bind(UdsConfig{long_dir, ::geteuid()}, 12345);
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()),
            fmt::format("address {}: the socket path is 104 bytes; sun_path holds 103", (long_dir / "12345.sock").string()));
  EXPECT_FALSE(fs::exists(long_dir));
  const auto ok_dir = dir_for(103);
  fs::create_directories(ok_dir.parent_path());
  auto ok = qor_wire::unix_socket::bind(UdsConfig{ok_dir, ::geteuid()}, 12345);
  ASSERT_TRUE(ok) << message(ok.error());
  EXPECT_EQ(ok->path.native().size(), 103u);
}

TEST(UnixSocket, FolderChecks) {
  TempDir t;
  fs::create_directories(t.path / "real");
  // The link points at a perfectly good directory, so the refusal must come from bind looking at
  // the link itself and not at its target.
  fs::create_symlink(t.path / "real", t.path / "link");
  auto r = qor_wire::unix_socket::bind(UdsConfig{t.path / "link", ::geteuid()}, 1);
  ASSERT_FALSE(r);
  EXPECT_NE(message(r.error()).find("the socket directory is not a directory (or is a symlink)"), std::string::npos);

  fs::create_directories(t.path / "open");
  ::chmod((t.path / "open").c_str(), 0755);
  // The bound result is a temporary and is gone after this statement. The folder and the socket
  // file stay, and their modes are read below: 0755 must have been tightened to 0700.
  ASSERT_TRUE(qor_wire::unix_socket::bind(UdsConfig{t.path / "open", ::geteuid()}, 2));
  struct stat st {};
  ::stat((t.path / "open").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((t.path / "open" / "2.sock").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two levels are missing here. Without private_parent, bind makes just the last folder, so its
  // mkdir fails because "no" does not exist.
  auto missing_parent = qor_wire::unix_socket::bind(UdsConfig{t.path / "no" / "such", ::geteuid()}, 3);
  ASSERT_FALSE(missing_parent);
  EXPECT_TRUE(message(missing_parent.error()).starts_with("mkdir " + (t.path / "no" / "such").string() + ": "));
}

TEST(UnixSocket, StaleSocketIsReplacedLiveOneAndOtherFilesRefuse) {
  TempDir t;
  const auto dir = t.path / "qor-core";
  {
    // Must stay in scope during the second bind: its open listener is what makes the socket live.
    // The end of the block closes it.
    auto first = qor_wire::unix_socket::bind(UdsConfig{dir, ::geteuid()}, 7);
    ASSERT_TRUE(first);
    // While the first listens, a second bind is refused and leaves it alone.
    auto second = qor_wire::unix_socket::bind(UdsConfig{dir, ::geteuid()}, 7);
    ASSERT_FALSE(second);
    EXPECT_NE(message(second.error()).find("another live process serves this socket"), std::string::npos);
    EXPECT_TRUE(fs::exists(first->path));
  }
  // The listener closed, its file stays: stale, so it is replaced.
  EXPECT_TRUE(fs::exists(dir / "7.sock"));
  EXPECT_TRUE(qor_wire::unix_socket::bind(UdsConfig{dir, ::geteuid()}, 7));

  std::ofstream(dir / "8.sock") << "keep";
  auto r = qor_wire::unix_socket::bind(UdsConfig{dir, ::geteuid()}, 8);
  ASSERT_FALSE(r);
  EXPECT_NE(message(r.error()).find("a non-socket file holds the socket path"), std::string::npos);
  // Reads the content back, since a file that merely exists could still have been truncated or
  // replaced.
  std::ifstream in(dir / "8.sock");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

TEST(UnixSocket, BusyListenerIsNeverTakenForStale) {
  TempDir t;
  const auto dir = t.path / "qor-core";
  fs::create_directories(dir);
  // A listener with a full backlog refuses new connections with EAGAIN: still alive.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const auto p = (dir / "9.sock").string();
  // sa starts zeroed and the copy stops one byte short of the array, so sun_path stays terminated.
  std::strncpy(sa.sun_path, p.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  // These clients stay open until bind has answered, so the places they take in the backlog remain
  // taken.
  std::vector<int> fill;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so that a connect to the full queue fails at once instead of hanging the test.
    // Some of the eight are expected to fail, which is why the result of connect is not checked.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fill.push_back(c);
  }
  auto r = qor_wire::unix_socket::bind(UdsConfig{dir, ::geteuid()}, 9);
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::exists(p));
  for (int c : fill) ::close(c);
  ::close(fd);
}

// The socket folder is this user's own: TMPDIR when set, else a runtime
// folder of this user's, else a folder under /tmp named for the uid.
TEST(UnixSocket, TheFolderIsThisUsersOwn) {
  TempDir t;
  fs::create_directories(t.path / "run");
  std::ofstream(t.path / "file") << "x";
  const char* saved_tmp = std::getenv("TMPDIR");
  const char* saved_run = std::getenv("XDG_RUNTIME_DIR");
  // Copies the values because setenv and unsetenv may invalidate what getenv returned. Afterwards
  // the saved pointers serve just as a null test, which tells a variable that was unset from one
  // that was empty.
  const std::string keep_tmp = saved_tmp ? saved_tmp : "", keep_run = saved_run ? saved_run : "";
  const fs::path fallback = fs::path(fmt::format("/tmp/qor-{}", ::geteuid())) / "qor-core";
  struct Case {
    const char* tmp;
    std::string run;
    fs::path dir;
    bool private_parent;
  };
  // TMPDIR wins even when its folder does not exist. After it comes the runtime folder, which is
  // passed over when it is a plain file, a relative path or unset. An empty TMPDIR counts as
  // unset. Just the fallback under /tmp asks for a private parent.
  const std::vector<Case> cases = {
      {"/somewhere", (t.path / "run").string(), "/somewhere/qor-core", false},
      {nullptr, (t.path / "run").string(), t.path / "run" / "qor-core", false},
      {nullptr, (t.path / "file").string(), fallback, true},
      {nullptr, "run", fallback, true},
      {nullptr, "", fallback, true},
      {"", "", fallback, true},
  };
  for (const auto& c : cases) {
    if (c.tmp) ::setenv("TMPDIR", c.tmp, 1);
    else ::unsetenv("TMPDIR");
    // An empty `run` stands for an unset variable here, not for one set to an empty string.
    if (c.run.empty()) ::unsetenv("XDG_RUNTIME_DIR");
    else ::setenv("XDG_RUNTIME_DIR", c.run.c_str(), 1);
    const auto cfg = UdsConfig::for_this_user();
    // EXPECT rather than ASSERT in this loop: an early return would skip the restore below and
    // leave the changed environment to later tests in the process.
    EXPECT_EQ(cfg.dir, c.dir) << (c.tmp ? c.tmp : "-") << " " << c.run;
    EXPECT_EQ(cfg.private_parent, c.private_parent) << (c.tmp ? c.tmp : "-") << " " << c.run;
    EXPECT_EQ(cfg.uid, ::geteuid());
  }
  if (saved_tmp) ::setenv("TMPDIR", keep_tmp.c_str(), 1);
  else ::unsetenv("TMPDIR");
  if (saved_run) ::setenv("XDG_RUNTIME_DIR", keep_run.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");

  // The private folder is made 0700; one another user holds is refused.
  auto made = qor_wire::unix_socket::bind(UdsConfig{t.path / "mine" / "qor-core", ::geteuid(), true}, 4);
  ASSERT_TRUE(made) << message(made.error());
  struct stat st{};
  ::stat((t.path / "mine").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Giving a folder to another uid takes root, so this part is skipped for ordinary users.
  if (::geteuid() == 0) {
    fs::create_directories(t.path / "theirs");
    ASSERT_EQ(::chown((t.path / "theirs").c_str(), 65534, 65534), 0);
    auto r = qor_wire::unix_socket::bind(UdsConfig{t.path / "theirs" / "qor-core", ::geteuid(), true}, 5);
    ASSERT_FALSE(r);
    EXPECT_NE(message(r.error()).find("the socket directory's folder belongs to uid 65534"), std::string::npos)
        << message(r.error());
    // The refusal must come before the inner folder is made, so nothing is left in a folder that
    // belongs to someone else.
    EXPECT_FALSE(fs::exists(t.path / "theirs" / "qor-core"));
  }
}
