// The least guard forms the engine's start relies on.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>

#include "../../ffi/tests/temp_folder.hpp"
#include "qor_ffi/fd.hpp"
#include "qor_guard/content.hpp"
#include "qor_guard/path.hpp"
#include "qor_guard/port.hpp"
#include "qor_guard/profile.hpp"

namespace fs = std::filesystem;
using namespace qor_guard;

namespace {
// Each test that touches the disk gets a fresh folder that stands in for the user's home. The
// destructor also runs when an ASSERT leaves the test early, and remove_all deletes links inside
// the folder without following them.
struct TempHome {
  fs::path path;
  TempHome() : path(temp_folder::make("qor-guard-")) {}
  ~TempHome() { fs::remove_all(path); }
};
}  // namespace

TEST(DeviceProfile, ResolvesTheDeviceOptions) {
  using profile::resolve_audio_device;
  // An absent name falls back to "default", or to "dummy" when the flag is set.
  EXPECT_EQ(resolve_audio_device(std::nullopt, false), "default");
  EXPECT_EQ(resolve_audio_device(std::nullopt, true), "dummy");
  EXPECT_EQ(resolve_audio_device("dummy", true), "dummy");
  // The name passes through with its case kept, so "Dummy" is not turned into the "dummy" device.
  EXPECT_EQ(resolve_audio_device("Dummy", false), "Dummy");
  EXPECT_EQ(resolve_audio_device("", false), "");
  // The flag beside an explicit "dummy" agrees with it, but beside an explicit "default" the two
  // contradict each other, so the result is an error and neither one wins.
  EXPECT_EQ(resolve_audio_device("default", true).error(), "--use-dummy-device cannot be used with --audio-device default");
}

TEST(PortGuard, ListensOnLoopbackOnlyAndNeverSharesAPort) {
  for (const char* ip : {"0.0.0.0", "::ffff:127.0.0.1", "10.1.2.3"}) {
    auto r = port::PortGuard::listen({ip, 0});
    ASSERT_FALSE(r) << ip;
    EXPECT_NE(r.error().message().find("the lab listens on loopback only"), std::string::npos);
  }
  // Port 0 lets the kernel pick a free port, which keeps the test independent of what else runs on
  // the machine. The chosen number is read back through local_addr. `first` must stay alive to the
  // end of the test, because the second listen and the connect both need the port held.
  auto first = port::PortGuard::listen({"127.0.0.1", 0});
  ASSERT_TRUE(first);
  const auto bound = port::local_addr(first->get());
  ASSERT_TRUE(bound);
  EXPECT_NE(bound->port, 0);
  auto second = port::PortGuard::listen({"127.0.0.1", bound->port});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().port_in_use());
  // Only the start of the message is pinned, up to the opening bracket; what follows it is left
  // open.
  EXPECT_TRUE(second.error().message().starts_with(
      fmt::format("port in use: 127.0.0.1:{} is taken (", bound->port)));
  EXPECT_TRUE(port::PortGuard::listen({"127.0.0.2", 0}));
  // Nothing accepts here: the kernel completes a loopback connection from the listen backlog, so a
  // listening socket is enough.
  EXPECT_TRUE(port::PortGuard::connect(*bound));
}

TEST(LivePathGuard, RefusesLiveDatabasesAndTheirBackupsAnywhere) {
  TempHome home;
  const auto data = home.path / "Library" / "Application Support" / "qorvane";
  fs::create_directories(data / "backups");
  // The temporary stream closes at the end of the statement, so the database is on disk before the
  // guard is built and before links are made to it.
  std::ofstream(data / "qor-music-engine.db") << "x";
  auto g = path::LivePathGuard::for_home(home.path);
  struct Case {
    fs::path p;
    const char* rule;
  };
  // Each rule is a part of the expected message. The second path is in mixed case while its rule
  // is in lower case, so names are compared without regard to case. The paths outside the
  // temporary home need not exist, and the last one lies in another user's home, so the backups
  // rule is not tied to the home given to for_home.
  const Case refused[] = {
      {data / "qor-music-engine.db", "named qor-music-engine.db, a live database file name (refused anywhere)"},
      {"/elsewhere/QOR-Music-Engine.DB-wal", "named qor-music-engine.db-wal"},
      {"/x/copy.db.before-restore-1", "a live database file name"},
      {data / "backups" / "old.qorproject", "under ~/Library/Application Support/qorvane/backups: the app's database backups"},
      {fs::path("/Users/someone/Library/Application Support/qorvane/backups/x"), "under ~/Library/Application Support/qorvane/backups"},
  };
  for (const auto& c : refused) {
    auto r = g.check(c.p);
    // The ASSERT must come before error() is read, since a result that holds a value has no error
    // to read.
    ASSERT_FALSE(r) << c.p;
    EXPECT_NE(r.error().message().find(c.rule), std::string::npos) << r.error().message();
  }
  // The data folder as such is not refused, only the database names and the backups in it.
  EXPECT_TRUE(g.check(data / "other.txt"));
  // A link elsewhere to the live database is the same file.
  fs::create_symlink(data / "qor-music-engine.db", home.path / "innocent");
  // A hard link has no target to resolve and its name is harmless, so only the file's identity can
  // give it away. That is why the message checked below speaks of the same file and not of a name.
  fs::create_hard_link(data / "qor-music-engine.db", home.path / "hard");
  auto linked = g.check(home.path / "hard");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("the same file as live QV data"), std::string::npos);
  EXPECT_FALSE(g.check(home.path / "innocent"));
}

// The system calls stop at a zero byte: a path that holds one would be judged
// as one place ("backups/x", then "..") and touched as another (the backups).
TEST(LivePathGuard, APathHoldingAZeroByteIsRefused) {
  TempHome home;
  const auto backups = home.path / "Library" / "Application Support" / "qorvane" / "backups";
  fs::create_directories(backups);
  auto g = path::LivePathGuard::for_home(home.path);
  // The zero byte is built with a count, because a plain literal would end at it. Read as text,
  // the dots climb out of backups to ok.qorproject; a system call would stop at old.qorproject.
  const std::string hidden =
      (backups / "old.qorproject").string() + std::string(1, '\0') + "/../../../../../../ok.qorproject";
  // The length 3 keeps the byte after the zero. This second path is nowhere near the live data, so
  // it is refused for the zero byte alone.
  for (const fs::path& p : {fs::path(hidden), home.path / std::string("a\0b", 3)}) {
    auto r = g.check(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), fmt::format("cannot resolve {}: the path holds a zero byte", p.string()));
  }
}

TEST(LivePathGuard, ExplicitFoldersMustBeAbsoluteCanonicalAndExisting) {
  TempHome home;
  fs::create_directories(home.path / "a");
  std::ofstream(home.path / "file") << "x";
  fs::create_symlink(home.path / "a", home.path / "link");
  auto g = path::LivePathGuard::for_home(home.path);
  // The lambda reads error() without a check, so it may only be given folders that are refused.
  auto why = [&](const fs::path& p) { return g.explicit_dir(p).error().message(); };
  EXPECT_EQ(why("rel/dir"), "folder rel/dir: not an absolute path");
  // This path names an existing, allowed folder. It is refused because its text differs from what
  // it resolves to, so the caller has to give the resolved form.
  EXPECT_EQ(why(home.path / "a" / ".." / "a"),
            fmt::format("folder {}: not canonical (it resolves to {}: a link or `..` on the path)",
                        (home.path / "a" / ".." / "a").string(), (home.path / "a").string()));
  EXPECT_NE(why(home.path / "link").find("not canonical"), std::string::npos);
  EXPECT_EQ(why(home.path / "file"), fmt::format("folder {}: not an existing folder", (home.path / "file").string()));
  EXPECT_EQ(why(home.path / "missing"), fmt::format("folder {}: not an existing folder", (home.path / "missing").string()));
  EXPECT_TRUE(g.explicit_dir(home.path / "a"));
}

TEST(Resolve, FortySymlinksResolveFortyOneDoNot) {
  TempHome home;
  fs::create_directories(home.path / "end");
  fs::path prev = home.path / "end";
  // l0 points at end and each later link at the one before it, so l39 takes 40 steps to reach end
  // and l40 takes 41.
  for (int i = 0; i < 41; ++i) {
    auto link = home.path / ("l" + std::to_string(i));
    fs::create_symlink(prev, link);
    prev = link;
  }
  EXPECT_EQ(resolve::resolve(home.path / "l39").value(), home.path / "end");
  auto r = resolve::resolve(home.path / "l40");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("more than 40 symlinks"), std::string::npos);
  // Parts that do not exist yet are kept as written, which lets a path be judged before its file
  // is created.
  EXPECT_EQ(resolve::resolve(home.path / "end" / "not" / "yet").value(), home.path / "end" / "not" / "yet");
}

TEST(LivePathGuard, NeverWalksTheLiveFoldersOrAnythingAboveAHome) {
  TempHome home;
  auto g = path::LivePathGuard::for_home(home.path);
  const fs::path h = home.path;
  struct Case {
    fs::path p;
    bool never;
  };
  // The verdict is for the one folder asked about and does not carry down: Desktop may be walked,
  // yet Qorvane-Masters inside it may not, and /Volumes is barred while /Volumes/External is not.
  // None of the folders below the home are created here, so the answers come from the names.
  const Case cases[] = {
      {"/", true},
      {"/System", true},
      {"/System/Volumes/Data", true},
      {"/Users", true},
      {"/Users/someone", true},
      {h, true},
      {h.parent_path(), true},
      {"/Volumes", true},
      {h / "Desktop" / "Qorvane-Masters" / "take 1", true},
      {h / "Desktop" / "qorvane-stems", true},
      {h / "Library" / "QOR Audio Engine", true},
      {h / "library" / "application support" / "QORVANE", true},
      {h / "qor-platform" / "x", true},
      {"/System/Volumes/Data/Users/other/Library/qorvane", true},
      {"/Users/other/Desktop/Qorvane-Masters", true},
      {h / "Documents", false},
      {h / "Desktop", false},
      {h / "Library", false},
      {"/Volumes/External", false},
      {"/Users/other/Documents", false},
  };
  for (const auto& c : cases) EXPECT_EQ(g.never_walked(c.p), c.never) << c.p;
}

TEST(LivePathGuard, BackupsThroughTheDataVolumePrefixAndOtherFilesOfTheDataFolder) {
  TempHome home;
  auto g = path::LivePathGuard::for_home(home.path);
  // On macOS /System/Volumes/Data/Users is the same place as /Users, so the prefix must not hide
  // the backups. The match ignores case, but the message shows the path in the case it was given.
  auto r = g.check("/System/Volumes/Data/Users/x/Library/Application Support/Qorvane/Backups/a.db.bak");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "live path: /System/Volumes/Data/Users/x/Library/Application Support/Qorvane/Backups/a.db.bak (resolves to "
            "/System/Volumes/Data/Users/x/Library/Application Support/Qorvane/Backups/a.db.bak) is under "
            "~/Library/Application Support/qorvane/backups: the app's database backups (a restore copies one over "
            "the live database); the lab never reads or writes Orlan's live QV data");
  EXPECT_TRUE(g.check(home.path / "Library" / "Application Support" / "qorvane" / "settings.json"));
  // Folder names are compared whole: qorvane-other begins with qorvane but is a different folder.
  EXPECT_TRUE(g.check("/Users/x/Library/Application Support/qorvane-other/backups/a"));
  EXPECT_TRUE(path::starts_with({"system", "volumes", "data", "users"}));
  // Two parts are too few to hold the data volume prefix, so a short list must give false.
  EXPECT_FALSE(path::starts_with({"system", "volumes"}));
}

// An entry judged against its folder's verdict gives what the whole path's
// check gives, for every rule the last name can change.
TEST(LivePathGuard, EntriesOfAnAllowedFolderAsTheWholePathIsJudged) {
  TempHome home;
  const auto data = home.path / "Library" / "Application Support" / "qorvane";
  fs::create_directories(data / "Backups");
  fs::create_directories(home.path / "work");
  std::ofstream(data / "qor-music-engine.db") << "x";
  auto g = path::LivePathGuard::for_home(home.path);
  fs::create_hard_link(data / "qor-music-engine.db", home.path / "work" / "hard");
  std::ofstream(home.path / "work" / "plain.json") << "{}";
  std::ofstream(home.path / "work" / "index.sqlite-wal") << "x";
  struct Case {
    fs::path folder;
    const char* leaf;
    bool allowed;
  };
  const Case cases[] = {
      {home.path / "work", "plain.json", true},
      {home.path / "work", "hard", false},              // the live database's inode
      {home.path / "work", "index.sqlite-wal", false},  // a live database's name
      {data, "Backups", false},                         // the name completes the backups folder
      {data, "settings.json", true},
      {home.path / "work", "backups", true},
  };
  for (const auto& c : cases) {
    const fs::path whole = c.folder / c.leaf;
    struct stat st{};
    // lstat describes the entry itself and does not follow a link. An entry that is not there,
    // such as settings.json, is passed on with device and inode 0.
    const bool exists = ::lstat(whole.c_str(), &st) == 0;
    // allows_entry builds on the folder's own verdict, so the folder must be allowed before the
    // entry is judged.
    ASSERT_TRUE(g.check_resolved(c.folder, c.folder)) << c.folder;
    EXPECT_EQ(g.check_resolved(whole, whole).has_value(), c.allowed) << whole;
    EXPECT_EQ(g.allows_entry(c.folder, c.folder, c.leaf, exists ? st.st_dev : 0, exists ? st.st_ino : 0), c.allowed)
        << whole;
  }
}

TEST(Resolve, PushPartsMarksTheRootAndParents) {
  std::vector<std::string> stack;
  resolve::push_parts(stack, "/a/./b/../c");
  // The parts are stacked in reverse so that popping from the back gives "/" first, then a. The
  // "." is dropped, but ".." stays, because its meaning depends on where the part before it leads
  // once links are followed.
  EXPECT_EQ(stack, (std::vector<std::string>{"c", "..", "b", "a", "/"}));
}

TEST(SqliteContent, RefusesOnlyFilesThatBeginWithTheHeader) {
  TempHome home;
  // The header is 15 characters and a zero byte. The explicit length keeps that zero, so the
  // "short" case, cut to 15 bytes, lacks only the last byte and passes.
  const std::string header("SQLite format 3\0", 16);
  struct Case {
    const char* name;
    std::string bytes;
    bool refused;
  };
  const Case cases[] = {
      {"exact", header, true},
      {"longer", header + "page data", true},
      {"short", header.substr(0, 15), false},
      {"empty", "", false},
      {"other", std::string("SQLite format 4\0", 16) + "x", false},
      {"wav", "RIFF....WAVEfmt xxxxxxxx", false},
  };
  for (const auto& c : cases) {
    const auto p = home.path / c.name;
    std::ofstream(p, std::ios::binary) << c.bytes;
    qor_ffi::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The content is read through the open descriptor; the path is there for the message.
    auto r = content::refuse_sqlite_file(fd.get(), p.string());
    EXPECT_EQ(!r, c.refused) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(),
                fmt::format("database file: {} starts with the SQLite 3 header; a database file is never imported or "
                            "read as media",
                            p.string()));
    }
  }
  // A folder is not a regular file and passes.
  qor_ffi::Fd dir(::open(home.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(content::refuse_sqlite_file(dir.get(), home.path.string()));
}

TEST(GuardError, LabProfileMessages) {
  using namespace error;
  EXPECT_EQ(GuardError{{LivePort{9999}}}.message(),
            "live port: 9999 is one of the live app's ports (engine 9998-10010, API 7655, MCP 19100); the lab uses 12xxx");
  // The extra brackets are needed because the preprocessor does not treat braces as grouping: the
  // commas inside NotIsolated would otherwise split the macro's arguments.
  EXPECT_EQ((GuardError{{NotIsolated{"HOME", std::nullopt, "/lab"}}}.message()),
            "not isolated: HOME is unset; it must point inside the lab root /lab");
  EXPECT_EQ((GuardError{{NotIsolated{"HOME", "/Users/x", "/lab"}}}.message()),
            "not isolated: HOME=/Users/x is not inside the lab root /lab");
  EXPECT_EQ((GuardError{{BadLabRoot{"/lab", "missing"}}}.message()), "lab root /lab: missing");
  EXPECT_EQ(GuardError{{RealHome{"no password entry for uid 7"}}}.message(),
            "cannot read the real home from the password database: no password entry for uid 7");
}
