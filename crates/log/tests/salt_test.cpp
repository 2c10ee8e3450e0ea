/*
 * Tests the 16-byte salt that keys the hashes of names in the log: its text form, the HMAC-SHA256
 * beneath it, and where it is kept. Within a process the salt is set once and then stays. On disk,
 * folder_salt reads the file named "salt" in a folder, makes it when it is absent and replaces it
 * when it is damaged, with a note for the last case. The tests of the process salt and of
 * competing starts fork children, because both depend on state that belongs to a process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "qor_log/salt.hpp"
#include "test_util.hpp"

using namespace qor_log;
using qor_log::test::read_file;
using qor_log::test::TempDir;
using qor_log::test::write_file;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string hex(std::span<const std::uint8_t> b) { return writer::to_hex(b); }

TEST(Salt, ParseSalt) {
  const Salt want = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  struct Case {
    std::string text;
    bool ok;
  };
  // Either letter case is fine and blanks around the digits are dropped, but the digits themselves
  // must be exactly 32 without a gap.
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff", true},
      {"00112233445566778899AABBCCDDEEFF", true},
      {"  00112233445566778899aAbBcCdDeEfF \t\n", true},
      {"00112233445566778899aabbccddeef", false},     // 31 digits
      {"00112233445566778899aabbccddeeff0", false},   // 33
      {"00112233445566778899aabbccddeefg", false},    // not hex
      {"0011223344556677 8899aabbccddeeff", false},   // inner space
      {"", false},
  };
  for (const auto& c : cases) {
    const auto got = writer::parse_salt(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok && got) {
      EXPECT_EQ(*got, want) << c.text;
    }
  }
  EXPECT_EQ(hex(want), "00112233445566778899aabbccddeeff");
}

TEST(Salt, HmacSha256KnownAnswers) {
  // RFC 4231 cases 1, 2 and 6 (a key longer than the block is hashed first)
  EXPECT_EQ(hex(hmac_sha256(std::vector<std::uint8_t>(20, 0x0b), bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmac_sha256(bytes("Jefe"), bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // SHA-256 works on blocks of 64 bytes, so this key of 131 bytes takes the branch that hashes the
  // key first.
  EXPECT_EQ(hex(hmac_sha256(std::vector<std::uint8_t>(131, 0xaa),
                            bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // a key of exactly one block is used as it is
  EXPECT_EQ(hex(hmac_sha256(std::vector<std::uint8_t>(64, 0x01), bytes("x"))).size(), 64u);
}

TEST(Salt, KeyedHashIsTenCharactersAndDependsOnTheKey) {
  const Salt a{};
  Salt b{};
  // The two keys differ in a single bit of the last byte, so a hash that left out the end of the
  // key would fail below.
  b[15] = 1;
  const std::string h = hash_keyed(a, "Some Plugin");
  EXPECT_EQ(h.size(), 10u);
  EXPECT_EQ(h.substr(0, 2), "h:");
  // The text is "h:" and the first 4 bytes of the MAC as 8 hex digits, 10 characters in all. The
  // temporary digest lives until the end of the full expression, so the span into it stays valid.
  EXPECT_EQ(h.substr(2), hex(std::span(hmac_sha256(a, bytes("Some Plugin")).data(), 4)));
  EXPECT_EQ(hash_keyed(a, "Some Plugin"), h);
  EXPECT_NE(hash_keyed(b, "Some Plugin"), h);
  EXPECT_NE(hash_keyed(a, "Other Plugin"), h);
}

TEST(Salt, TheProcessSaltIsSetOnceAndAgreedOn) {
  // all of this in a child, so that this process's salt stays unset for other tests
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // This has to come first, since the first call of process_salt settles the value.
    bool ok = !process_salt_if_set().has_value();
    Salt seen[4];
    std::thread ts[4];
    // Four threads race for that first call, and each writes to its own slot. The slots are read
    // after the joins, so they need no lock.
    for (int i = 0; i < 4; ++i) ts[i] = std::thread([&seen, i] { seen[i] = process_salt(); });
    for (auto& t : ts) t.join();
    for (const auto& s : seen) ok = ok && s == seen[0];
    // Once a salt is settled, a later set reports false and changes nothing.
    ok = ok && !set_process_salt(Salt{}) && process_salt() == seen[0];
    ok = ok && Value::hashed("x").as_text() == hash_keyed(seen[0], "x");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child can't report through gtest, so its findings come back as the exit code: 0 when
  // everything held. A child killed by a signal fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// gtest builds a new fixture object for each test, so each one starts with a folder of its own.
class FolderSaltTest : public ::testing::Test {
 protected:
  std::expected<writer::FolderSalt, Error> settle() { return writer::folder_salt(dir.folder().fd.get()); }
  // The order of a directory listing is unspecified, so the tests compare either a single name or
  // the number of names.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    return out;
  }
  TempDir dir;
};

TEST_F(FolderSaltTest, AnAbsentFileIsMadePrivateAndKept) {
  const auto first = settle();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->note, std::nullopt);
  const std::string text = read_file(dir / "salt");
  // The file holds the bare digits, so its text can be compared directly with the hex of the
  // returned salt.
  EXPECT_EQ(text, hex(first->salt));  // 32 lower-case digits, no line feed
  EXPECT_EQ(text.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "salt").c_str(), &st), 0);
  // Read and write for the owner, nothing for anyone else. The mask drops the file type bits that
  // st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"salt"});  // no temporary left behind
  // The second call finds a valid file and must read it; making a new salt would change the hash
  // of every name between sessions.
  const auto again = settle();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->salt, first->salt);
}

TEST_F(FolderSaltTest, AValidFileIsReadAsItIs) {
  write_file(dir / "salt", " 00112233445566778899AABBCCDDEEFF\n");
  const auto got = settle();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(hex(got->salt), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(read_file(dir / "salt"), " 00112233445566778899AABBCCDDEEFF\n");  // never rewritten
}

TEST_F(FolderSaltTest, ADamagedFileIsReplacedWithANote) {
  // Too short, empty and too long. "hello" gives the note "the salt file holds 5 bytes, not 32 hex
  // (replaced)". Each round overwrites the good salt that the round before left behind.
  for (const std::string& bad : {std::string("hello"), std::string(), std::string(40, 'z')}) {
    SCOPED_TRACE(bad);
    write_file(dir / "salt", bad);
    const auto got = settle();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->note, "the salt file holds " + std::to_string(bad.size()) + " bytes, not 32 hex (replaced)");
    EXPECT_EQ(read_file(dir / "salt"), hex(got->salt));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "salt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The single name shows that replacing leaves neither a temporary nor a copy of the damaged
    // file.
    EXPECT_EQ(names(), std::vector<std::string>{"salt"});
    const auto again = settle();  // and the next session reads the new one
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->salt, got->salt);
    EXPECT_EQ(again->note, std::nullopt);
  }
}

TEST_F(FolderSaltTest, ALinkNamedSaltIsNeitherFollowedNorReplaced) {
  // The target holds a valid salt, so following the link would succeed. The error below therefore
  // proves that the link was not followed.
  write_file(dir / "target", "00112233445566778899aabbccddeeff");
  ASSERT_EQ(::symlink("target", (dir / "salt").c_str()), 0);
  const auto got = settle();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "the salt file could not be settled");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "salt"));
  // The link and its target are both still there, and nothing was added.
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(FolderSaltTest, AnUnwritableFolderSaysSo) {
  // Permission bits don't stop root, so the failure this test waits for would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  // Mode 0500 still allows listing and entering the folder, but not creating a file in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  const auto got = settle();
  ::chmod(dir.path().c_str(), 0700);
  // The mode was put back before this ASSERT, which returns on failure and would otherwise leave
  // the folder without write permission.
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("the salt file could not be made: ")) << got.error().message;
}

TEST_F(FolderSaltTest, ProcessesStartingTogetherAgreeOnTheFileOnDisk) {
  // Twelve processes released at once, on an empty folder and on a damaged file:
  // every one ends with the salt the file holds afterwards.
  constexpr int N = 12;
  for (const std::optional<std::string>& start : {std::optional<std::string>(), std::optional<std::string>("cut sho")}) {
    SCOPED_TRACE(start.value_or("<absent>"));
    // The first round leaves a valid salt behind, so it is removed before the second start state
    // is set up.
    std::filesystem::remove(dir / "salt");
    if (start) write_file(dir / "salt", *start);
    // This pipe is the starting gate. A read on it returns once every write end is closed, so each
    // child closes the copy it inherited, and the parent closes its own after the last fork.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    int pipes[N][2];
    pid_t pids[N];
    for (int i = 0; i < N; ++i) {
      ASSERT_EQ(::pipe(pipes[i]), 0);
      pids[i] = ::fork();
      ASSERT_GE(pids[i], 0);
      if (pids[i] == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // returns when the parent closes its end
        // All the children arrive here at nearly the same time, so several may find the file
        // absent or damaged at once.
        const auto s = writer::folder_salt(dir.folder().fd.get());
        // An error travels the same way as a salt, so it shows up in the comparison below with its
        // message.
        const std::string out = s ? hex(s->salt) : "error: " + s.error().message;
        (void)!::write(pipes[i][1], out.data(), out.size());
        ::_exit(0);
      }
      ::close(pipes[i][1]);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::vector<std::string> seen;
    for (int i = 0; i < N; ++i) {
      char buf[256] = {};
      // The parent has closed its copy of the write end, so a child that dies without writing
      // gives 0 bytes here instead of blocking the read. That becomes an empty string, which can't
      // match the file.
      const ssize_t n = ::read(pipes[i][0], buf, sizeof buf);
      ::close(pipes[i][0]);
      seen.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      int status = 0;
      ::waitpid(pids[i], &status, 0);
    }
    // Read after every child has been waited for, so no process can still change the file.
    const std::string on_disk = read_file(dir / "salt");
    EXPECT_EQ(on_disk.size(), 32u);
    for (const auto& s : seen) EXPECT_EQ(s, on_disk);
    EXPECT_EQ(names(), std::vector<std::string>{"salt"});
  }
}

}  // namespace
