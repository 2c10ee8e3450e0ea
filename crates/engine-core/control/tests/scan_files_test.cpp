// Pending marks, machine choices, the record folder's files and lock, and
// bundle fingerprints.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <thread>

#include "qor_model/base/uuid.hpp"
#include "qor_package/hash.hpp"

#include "qor_engine_core/plugins/scan_record.hpp"
#include "qor_engine_core/plugins/scan_record/choices.hpp"
#include "qor_engine_core/plugins/scan_record/digest.hpp"
#include "qor_engine_core/plugins/scan_record/mark.hpp"
#include "scan_fixture.hpp"

namespace scan_files_test {

using namespace qor_engine_core::scan_record;
using namespace scan_fixture;
using qor_bridge::codec::Scan;

// The id and the time 7 are fixed so that the edits in the first test can find 0f0e0d0c and "at":
// 7 in the encoded text. The pid is not an argument, so tests read it from the mark. The scan is
// used without a check, so its path has to be valid for its format.
mark::Mark a_mark() {
  auto scan = Scan::make(Format::Vst3, "/p/A.vst3");
  return mark::Mark::make(*scan, "0f0e0d0c-0b0a-4908-8706-050403020100", 7);
}

TEST(PendingMark, RoundTripAndRefusals) {
  const auto m = a_mark();
  const auto bytes = m.encode();
  auto back = mark::Mark::decode(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  // Edits a copy and changes the first match only. The text sought has to occur: otherwise find
  // gives npos and std::string::replace throws out_of_range.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = bytes;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The pid's own field: its digits may also stand inside the id.
  const std::string pid = "\"pid\": " + std::to_string(m.pid);
  // Checked first so that a change in how the field is written fails here with the whole text, not
  // as an exception out of replaced().
  ASSERT_NE(bytes.find(pid), std::string::npos) << bytes;
  // Each row breaks one thing in bytes that otherwise decode, and the error text is compared
  // whole, so the rows also fix which check speaks first. Upper-case hex in the id is reported as
  // a bad uuid, not as "not canonical". With the format changed to au, the path /p/A.vst3 stays,
  // and the path is what gets blamed. 4294967296 is 2^32, one more than a u32 holds.
  const std::pair<std::string, std::string> rows[] = {
      {bytes + " ", "not canonical"},
      {bytes.substr(0, bytes.size() - 1), "not canonical"},
      {replaced("\"at\": 7", "\"at\":  7"), "not canonical"},
      {replaced(pid, "\"pid\": 4294967296"), "pid: over u32"},
      {replaced("0f0e0d0c", "0F0E0D0C"), "id: not a uuid"},
      {replaced("\"vst3\"", "\"au\""), "path: not a valid scan path for its format"},
      {replaced("pending/1", "pending/2"), "schema is not qor-plugin-scan-pending/1"},
      {replaced("\"at\": 7", "\"at\": -7"), "at: not a non-negative integer"},
      {replaced("\"at\": 7,\n", ""), "the mark: missing field \"at\""},
      {std::string(65537, ' '), "65537 bytes, over 65536"},
  };
  for (const auto& [in, text] : rows) {
    auto d = mark::Mark::decode(in);
    ASSERT_FALSE(d) << in;
    EXPECT_EQ(d.error(), text);
  }
  // 4294967295 is 2^32 - 1, the largest pid accepted. With the 4294967296 row above it fixes the
  // limit from both sides.
  auto max_pid = mark::Mark::decode(replaced(pid, "\"pid\": 4294967295"));
  ASSERT_TRUE(max_pid) << max_pid.error();
  EXPECT_EQ(max_pid->pid, 4294967295u);
  // 65536 bytes are parsed (and refused for what they are, not their size).
  EXPECT_TRUE(mark::Mark::decode(std::string(65536, ' ')).error().starts_with("not JSON: "));
}

// In the 36-character form the dashes stand at 8, 13, 18 and 23, so index 14 is the version digit
// and index 19 the variant digit, whose top bits 10 leave 8, 9, a or b. A digit left random would
// fit the variant one time in four, so 64 rounds make a pass by luck practically impossible.
TEST(PendingMark, MintedIdsAreVersion4) {
  for (int i = 0; i < 64; ++i) {
    const auto id = mark::mint_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_TRUE(qor_model::uuid::Uuid::parse(id)) << id;
  }
  EXPECT_NE(mark::mint_id(), mark::mint_id());
}

TEST(MachineChoices, FileAndUpdates) {
  choices::MachineChoices c;
  // The text is fixed to the byte: keys in alphabetical order, two spaces of indent and a newline
  // at the end. Decoding refuses other spellings, so a change of layout here would also turn
  // existing files away.
  EXPECT_EQ(c.encode(),
            "{\n  \"formatVersion\": 1,\n  \"lastResolved\": [],\n  \"schema\": \"qor-plugin-choices/1\"\n}\n");
  const std::string id = "000102030405060708090a0b0c0d0e0f", au = "61756678-646c6179-41636d65";
  // set() tells whether the choice changed. The same path at time 9 gives false and leaves the
  // time at 5; a different path gives true and replaces the old one.
  EXPECT_TRUE(c.set(Format::Vst3, id, "/p/A.vst3", 5));
  EXPECT_FALSE(c.set(Format::Vst3, id, "/p/A.vst3", 9));
  EXPECT_EQ(c.all().begin()->second.at, 5u);
  EXPECT_TRUE(c.set(Format::Vst3, id, "/p/B.vst3", 9));
  EXPECT_TRUE(c.set(Format::Au, au, "/p/E.component", 1));
  EXPECT_EQ(c.last_resolved(Format::Vst3, id), "/p/B.vst3");
  const auto bytes = c.encode();
  auto d = choices::MachineChoices::decode(bytes);
  ASSERT_TRUE(std::holds_alternative<choices::MachineChoices>(d));
  EXPECT_EQ(std::get<choices::MachineChoices>(d), c);
  // Folds the three outcomes of decode into one string, so that input accepted by mistake shows up
  // as "accepted" in the comparison.
  auto refused = [](std::string_view b) {
    auto r = choices::MachineChoices::decode(b);
    if (auto* x = std::get_if<record::Corrupt>(&r)) return x->message;
    if (auto* n = std::get_if<record::Newer>(&r)) return "newer " + n->found;
    return std::string("accepted");
  };
  EXPECT_EQ(refused(bytes + " "), "not canonical");
  const std::string head = "{\n  \"formatVersion\": 1,\n  \"lastResolved\": [\n";
  const std::string tail = "  ],\n  \"schema\": \"qor-plugin-choices/1\"\n}\n";
  // Written by hand because encode() would put the rows in order. The vst3 row comes before the au
  // row, which is the wrong way round, and the index in the message is that of the second row,
  // where the order breaks.
  EXPECT_EQ(refused(head + "    {\"at\":1,\"format\":\"vst3\",\"identifier\":\"" + id +
                    "\",\"path\":\"/p/A.vst3\"},\n    " + "{\"at\":1,\"format\":\"au\",\"identifier\":\"" + au +
                    "\",\"path\":\"/p/E.component\"}\n" + tail),
            "lastResolved[1]: not strictly after the one before (unsorted or a duplicate)");
  // The one fault is the capital C in 646C6179. A second spelling of the same codes would be a
  // second key for one plugin.
  EXPECT_EQ(
      refused(
          head +
          "    "
          "{\"at\":1,\"format\":\"au\",\"identifier\":\"61756678-646C6179-41636d65\",\"path\":\"/p/E.component\"}\n" +
          tail),
      "lastResolved[0].identifier: not <8 hex>-<8 hex>-<8 hex>, lowercase (D15)");
  // A higher version is reported as newer, apart from corrupt, while version 0 counts as corrupt.
  // Both texts are compact and so not canonical either, which shows that the version is judged
  // before the layout.
  EXPECT_EQ(refused(R"({"schema":"qor-plugin-choices/1","formatVersion":2,"lastResolved":[]})"),
            "newer formatVersion 2");
  EXPECT_EQ(refused(R"({"schema":"qor-plugin-choices/1","formatVersion":0,"lastResolved":[]})"),
            "schema \"qor-plugin-choices/1\" formatVersion 0");
}

TEST(MachineChoices, CapDropsTheOldest) {
  choices::MachineChoices c;
  // Padding to 32 digits makes the text order of the keys the same as their number order, which
  // the tie between equal times relies on.
  auto id = [](int i) { return fmt::format("{:032x}", i); };
  // Fills the map exactly to its cap. The times run from 100 to 106, so id(0), id(7), id(14) and
  // so on share the oldest time, 100.
  for (int i = 0; i < 16384; ++i)
    ASSERT_TRUE(c.set(Format::Vst3, id(i), "/p/A.vst3", 100 + static_cast<std::uint64_t>(i % 7)));
  // Oldest time 100, ties by key: id(0) goes.
  EXPECT_TRUE(c.set(Format::Vst3, id(20000), "/p/A.vst3", 500));
  EXPECT_EQ(c.size(), 16384u);
  EXPECT_FALSE(c.last_resolved(Format::Vst3, id(0)));
  // 7 % 7 is 0, so id(7) is as old as id(0) was. It stays, because one entry over the cap removes
  // one entry and the lower key goes first.
  EXPECT_TRUE(c.last_resolved(Format::Vst3, id(7)));
  // A new choice older than all is the one removed, and still counts as a change.
  EXPECT_TRUE(c.set(Format::Vst3, id(20001), "/p/A.vst3", 1));
  // So true from set() does not promise that last_resolved() will find the choice.
  EXPECT_FALSE(c.last_resolved(Format::Vst3, id(20001)));
  EXPECT_EQ(c.size(), 16384u);
}

TEST(ScanRecordFolder, EnsureReadAndReplace) {
  Folder f;
  const qor_package::io::Io io;
  // The parent folder "no" does not exist. ensure() answers false, which is not an error, and does
  // not create the parent; in the next case, where the parent exists, it creates the last folder
  // itself.
  dir::ScanRecordDir missing{f.path / "no" / "qor-core"};
  EXPECT_EQ(dir::ensure(missing, io), false);
  EXPECT_FALSE(std::filesystem::exists(f.path / "no"));
  dir::ScanRecordDir d{f.path / "qor-core"};
  EXPECT_EQ(dir::ensure(d, io), true);
  EXPECT_EQ(dir::ensure(d, io), true);
  // A folder others may write into, or a link to one, is not used.
  dir::ScanRecordDir shared{f.path / "shared"};
  std::filesystem::create_directory(shared.path);
  // The mode is set explicitly because the umask would take bits away from the one
  // create_directory asks for.
  std::filesystem::permissions(shared.path, std::filesystem::perms::all);
  EXPECT_EQ(dir::ensure(shared, io).error(), shared.path.string() + " may be written by others (mode 777)");
  dir::ScanRecordDir linked{f.path / "linked"};
  // The target is the folder that ensure() has just accepted, so the refusal can only come from
  // the path being a link.
  std::filesystem::create_directory_symlink(d.path, linked.path);
  EXPECT_EQ(dir::ensure(linked, io).error(), linked.path.string() + " is not a folder");

  // Reading has three outcomes: absent, the bytes, or a refusal with its text. The bound is
  // inclusive: four bytes pass a limit of 4 and are refused at 3, not cut short.
  EXPECT_TRUE(std::holds_alternative<dir::Absent>(dir::read_bounded(d.path / "x", 4)));
  put(d.path / "four", "abcd");
  EXPECT_EQ(std::get<dir::Bytes>(dir::read_bounded(d.path / "four", 4)).bytes, "abcd");
  EXPECT_EQ(std::get<dir::Refused>(dir::read_bounded(d.path / "four", 3)).text,
            (d.path / "four").string() + " is over 3 bytes");
  EXPECT_EQ(std::get<dir::Refused>(dir::read_bounded(d.path, 3)).text, d.path.string() + " is not a regular file");
  // The four bytes behind the link would fit the limit of 9. The refusal begins with "open ", so
  // the link is turned down at opening and not followed.
  std::filesystem::create_symlink(d.path / "four", d.path / "link");
  EXPECT_TRUE(std::get<dir::Refused>(dir::read_bounded(d.path / "link", 9)).text.starts_with("open "));

  std::vector<int> steps;
  // The observer gets a name and a step number. Keeping the numbers shows that one replacement
  // reports all six steps, once each and in order.
  dir::StepObserver obs = [&](std::string_view, int s) { steps.push_back(s); };
  ASSERT_TRUE(dir::durable_replace(io, d, "plugin-scan.json", "one", true, &obs));
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(get(d.path / "plugin-scan.json"), "one");
  // A failed rename keeps the old file and leaves the temporary beside it.
  auto hooked = qor_package::io::Io::hooked();
  // The fault hits renames only, so the new bytes reach the temporary file and the replacement
  // fails at the point where it would become visible.
  hooked.set_fault([](const qor_package::io::Op& op) { return op.kind == qor_package::io::Op::Kind::Rename; });
  EXPECT_FALSE(dir::durable_replace(hooked, d, "plugin-scan.json", "two", false, nullptr));
  EXPECT_EQ(get(d.path / "plugin-scan.json"), "one");
  EXPECT_EQ(get(d.path / "plugin-scan.json.tmp"), "two");
  ASSERT_TRUE(dir::set_aside(io, d, "plugin-scan.json", "plugin-scan.corrupt.json"));
  EXPECT_EQ(get(d.path / "plugin-scan.corrupt.json"), "one");
  // The second call finds no file and still succeeds, so a removal can be repeated after an
  // interruption.
  EXPECT_TRUE(dir::remove_durably(io, d, "plugin-scan.corrupt.json"));
  EXPECT_TRUE(dir::remove_durably(io, d, "plugin-scan.corrupt.json"));
}

TEST(ScanRecordFolder, LocateNeedsHome) {
  auto guard = qor_guard::path::LivePathGuard::for_home("/nonexistent-home-of-test");
  ::setenv("HOME", "", 1);
  // An empty HOME is treated like a missing one. Otherwise the path would be built on an empty
  // prefix.
  auto none = dir::ScanRecordDir::from_env_in(guard);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug(), "NoHome");
  EXPECT_EQ(none.error().message(), "HOME is unset or empty");
  ::setenv("HOME", "/tmp/h", 1);
  auto ok = dir::ScanRecordDir::from_env_in(guard);
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(ok->path, std::filesystem::path("/tmp/h/Library/Application Support/qor-core"));
}

// The lock held by another process, whose pid the file names; then taken
// once that process is gone.
TEST(ScanRecordFolder, OwnerLockBetweenProcesses) {
  Folder f;
  dir::ScanRecordDir d{f.path};
  // The first pipe brings the child's result to the parent, the second tells the child it may end.
  // While the child waits on the second, it still holds the lock.
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  // The child leaves through _exit, which runs no destructors. A normal return would run ~Folder
  // in the child and delete the folder that the parent is still testing.
  if (child == 0) {
    auto taken = dir::take_lock(d);
    char c = std::holds_alternative<dir::Taken>(taken) ? 'y' : 'n';
    (void)::write(go[1], &c, 1);
    (void)::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried for the lock, so the parent cannot get to it first.
  ASSERT_EQ(::read(go[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto held = dir::take_lock(d);
  ASSERT_TRUE(std::holds_alternative<dir::Held>(held));
  EXPECT_EQ(std::get<dir::Held>(held).pid, static_cast<std::uint32_t>(child));
  (void)::write(done[1], &c, 1);
  // The child is waited for because its lock goes when the process ends. Without the wait, the
  // next take_lock could still find it held.
  int status = 0;
  ::waitpid(child, &status, 0);
  auto taken = dir::take_lock(d);
  ASSERT_TRUE(std::holds_alternative<dir::Taken>(taken));
  // The whole file is compared, so nothing of the child's pid may remain behind the new one.
  EXPECT_EQ(get(d.path / "plugin-scan.lock"), fmt::format("{}\n", ::getpid()));
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

TEST(ScanRecordFolder, HeldLockPidText) {
  Folder f;
  dir::ScanRecordDir d{f.path};
  // The later attempts come from this same process and still have to be told Held. The lock must
  // therefore conflict between two opens of the file, which a classic fcntl record lock does not
  // do within one process.
  auto first = dir::take_lock(d);
  ASSERT_TRUE(std::holds_alternative<dir::Taken>(first));
  // Blanks around the number and a leading plus are accepted. A minus sign, letters, an empty file
  // and 99999999999, which is over 2^32 - 1, give no pid. The answer is Held in each case: the
  // text only names the holder and does not decide who has the lock.
  const std::pair<std::string, std::optional<std::uint32_t>> rows[] = {
      {" 4242 \n", 4242}, {"+7", 7}, {"-5", std::nullopt}, {"ab", std::nullopt}, {"99999999999", std::nullopt},
      {"", std::nullopt}};
  // put() rewrites the file in place. Renaming a new file over it would leave the lock on the old
  // one.
  for (const auto& [text, pid] : rows) {
    // The holder's own descriptor keeps the lock; the text is what another sees.
    put(d.path / "plugin-scan.lock", text);
    auto held = dir::take_lock(d);
    ASSERT_TRUE(std::holds_alternative<dir::Held>(held)) << text;
    EXPECT_EQ(std::get<dir::Held>(held).pid, pid) << text;
  }
}

// A bundle of two files in two nested folders: 6 bytes of "binary" and 2 of "{}", the source of
// the counts 2 and 8 below. f has to be declared before path, which is built from it.
struct Bundle {
  Folder f;
  std::filesystem::path path;
  explicit Bundle(std::string name = "A.vst3") : path(f.path / name) {
    put(path / "Contents" / "x86_64-linux" / "A.so", "binary");
    put(path / "Contents" / "moduleinfo.json", "{}");
  }
};

TEST(BundleFingerprint, DigestFollowsContentNotNames) {
  Bundle a("A.vst3"), b("Other.vst3");
  const digest::Limits lim;
  // The two roots differ in name and parent folder but hold the same tree, so equal digests show
  // that the root's own path is left out.
  const auto wa = digest::walk(a.path, lim, true), wb = digest::walk(b.path, lim, true);
  ASSERT_TRUE(wa.digest) << wa.why->debug();
  EXPECT_EQ(wa.digest, wb.digest);
  EXPECT_EQ(wa.stamp.files, 2u);
  EXPECT_EQ(wa.stamp.bytes, 8u);
  // Names inside the bundle do count: the same bytes under another file name give another digest.
  std::filesystem::rename(b.path / "Contents" / "moduleinfo.json", b.path / "Contents" / "moduleinfo2.json");
  EXPECT_NE(digest::walk(b.path, lim, true).digest, wa.digest);
  // A link is hashed by its target, even a missing one.
  std::filesystem::create_symlink("nowhere", a.path / "link");
  const auto linked = digest::walk(a.path, lim, true);
  ASSERT_TRUE(linked.digest);
  EXPECT_NE(linked.digest, wa.digest);
  // The link is counted among the files, so two become three.
  EXPECT_EQ(linked.stamp.files, 3u);
}

TEST(BundleFingerprint, StampFollowsSizeAndTimes) {
  Bundle a;
  const digest::Limits lim;
  const auto before = digest::stamp(a.path, lim);
  // {"x":1} is 7 bytes and replaces the 2 of {}, hence the growth of 5.
  put(a.path / "Contents" / "moduleinfo.json", "{\"x\":1}");
  const auto grown = digest::stamp(a.path, lim);
  EXPECT_EQ(grown.bytes, before.bytes + 5);
  // The access time is left alone. The modification time lies far in the future, so it is the
  // largest in the tree however recently the rest was made. In nanoseconds it is 4 * 10^18 + 5,
  // which fits 64 bits, and the final 5 shows that nothing is rounded to seconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {4000000000LL, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (a.path / "Contents" / "moduleinfo.json").c_str(), times, 0), 0);
  EXPECT_EQ(digest::stamp(a.path, lim).maxMtimeNs, 4000000000ULL * 1000000000ULL + 5);
}

TEST(BundleFingerprint, NullDigestReasons) {
  const digest::Limits lim;
  Folder f;
  // An empty bundle has the digest of no lines.
  std::filesystem::create_directories(f.path / "E.vst3");
  const auto empty = digest::walk(f.path / "E.vst3", lim, true);
  EXPECT_EQ(empty.digest, qor_package::hash::sha256(""));
  EXPECT_EQ(empty.stamp.files, 0u);
  put(f.path / "F.vst3", "a file");
  const auto file = digest::walk(f.path / "F.vst3", lim, true);
  EXPECT_FALSE(file.digest);
  EXPECT_EQ(file.why->debug(), fmt::format("Root(\"{} is not a directory by lstat\")", (f.path / "F.vst3").string()));
  // A refused root leaves the stamp at its default, so no size or time of the plain file gets into
  // it.
  EXPECT_EQ(file.stamp, Stamp{});
  put(f.path / "N.vst3" / "a\nb", "x");
  EXPECT_EQ(digest::walk(f.path / "N.vst3", lim, true).why->debug(), "Newline");
  std::filesystem::create_directories(f.path / "P.vst3");
  // A fifo is neither file, folder nor link. Opening one to read can block until a writer comes,
  // so it has to be recognised by its type.
  ASSERT_EQ(::mkfifo((f.path / "P.vst3" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(digest::walk(f.path / "P.vst3", lim, true).why->debug(), "OtherType(\"pipe\")");
  Bundle big;
  // Each call makes one limit too small and leaves the other two ample: 7 bytes for 8, 2 entries
  // for two files and two folders, and a depth of 1 for Contents/x86_64-linux/A.so.
  EXPECT_EQ(digest::walk(big.path, digest::Limits{100000, 7, 64}, true).why->debug(), "Bytes");
  EXPECT_EQ(digest::walk(big.path, digest::Limits{2, 100, 64}, true).why->debug(), "Entries");
  EXPECT_EQ(digest::walk(big.path, digest::Limits{100, 100, 1}, true).why->debug(), "Depth");
  // Without contents an unreadable file changes nothing.
  const auto plain = digest::walk(big.path, lim, false);
  ::chmod((big.path / "Contents" / "moduleinfo.json").c_str(), 0);
  const auto unreadable = digest::walk(big.path, lim, false);
  // With contents switched off, a missing digest is normal and carries no reason, so callers
  // cannot take an empty digest alone as a failure.
  EXPECT_FALSE(unreadable.why);
  EXPECT_FALSE(unreadable.digest);
  EXPECT_EQ(plain.stamp.bytes, unreadable.stamp.bytes);
}

TEST(BundleFingerprint, ChildBuildId) {
  Folder f;
  put(f.path / "child", "program bytes");
  // The id is the hash of the file's bytes alone, so the name plays no part. A folder or a missing
  // file gives no id, not the hash of nothing.
  EXPECT_EQ(digest::child_id(f.path / "child"), qor_package::hash::sha256("program bytes"));
  EXPECT_FALSE(digest::child_id(f.path));
  EXPECT_FALSE(digest::child_id(f.path / "missing"));
}

}  // namespace scan_files_test
