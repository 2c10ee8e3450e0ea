// Errors, hashing, temporary names and the file-operation layer.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qor_package/error.hpp"
#include "qor_package/fsx.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/io.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;
using error::RefusalCode;

// Locked prints its holder only when it has one: the first row stops after "another core", the
// second adds pid, host and socket. The boot word and the "1.0.0" given to the holder do not
// appear in the text.
TEST(PackageError, MessagesHaveTheirFixedWording) {
  lock::LockInfo holder{501, "boot", "studio", "1.0.0", "/tmp/qor-core/7000.sock"};
  struct Case {
    PackageError e;
    std::string text;
  } cases[] = {
      {{error::Locked{}}, "the package is open in another core"},
      {{error::Locked{holder}}, "the package is open in another core (pid 501, host studio, socket /tmp/qor-core/7000.sock)"},
      {{error::Target{"EXPORT_EXISTS", "/x", "the target exists"}}, "/x: the target exists"},
      {{error::Missing{"audio/ab.wav"}}, "audio/ab.wav is listed but missing"},
      {{error::ReadOnly{"opened as a reader"}}, "the package is open read-only (opened as a reader)"},
      {{error::Log{"intents.jsonl", "not a package log"}}, "log intents.jsonl: not a package log"},
      {{error::Symlink{"/p/clips"}}, "/p/clips is a symlink inside the package (refused)"},
      {error::io("open options", qor_ffi::os::Error::invalid_input("bad")), "open options: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

// Missing and Corrupt carry a path into the refusal, while ReadOnly, Json and Locked leave it
// empty. The code matters too: the same Corrupt error gets the longer "do not hash to its name"
// text under BlobCorrupt, but keeps its own message under LogSeq.
TEST(Refusal, PathAndMessageFollowTheVariant) {
  auto missing = Refusal::make(RefusalCode::BlobMissing, PackageError{error::Missing{"audio/ab.wav"}});
  EXPECT_EQ(missing.path, "audio/ab.wav");
  EXPECT_EQ(missing.message, "audio/ab.wav is listed but missing");
  auto corrupt = Refusal::make(RefusalCode::BlobCorrupt, PackageError{error::Corrupt{"audio/x.wav"}});
  EXPECT_TRUE(corrupt.message.starts_with("the bytes of audio/x.wav do not hash to its name"));
  auto other = Refusal::make(RefusalCode::LogSeq, PackageError{error::Corrupt{"audio/x.wav"}});
  EXPECT_EQ(other.message, "audio/x.wav does not match its sha256");
  for (PackageError e : {PackageError{error::ReadOnly{"x"}}, PackageError{error::Json{"x"}}, PackageError{error::Locked{}}})
    EXPECT_EQ(Refusal::make(RefusalCode::LogSeq, e).path, "");
  EXPECT_EQ(error::code_word(RefusalCode::FormatFloor), "FORMAT_FLOOR");
  EXPECT_EQ(error::code_word(RefusalCode::CarriedNotOpened), "CARRIED_NOT_OPENED");
}

TEST(Hash, HexAndShapeCheck) {
  EXPECT_EQ(hash::hex(hash::Digest{}), std::string(64, '0'));
  EXPECT_EQ(hash::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(hash::is_sha256(std::string(64, 'a')));
  // The shape is exactly 64 lowercase hex digits: 63 and 65 characters fail, and so does a single
  // capital at the right length.
  EXPECT_FALSE(hash::is_sha256(std::string(63, 'a')));
  EXPECT_FALSE(hash::is_sha256(std::string(65, 'a')));
  EXPECT_FALSE(hash::is_sha256(std::string(63, 'a') + "A"));
  hash::Sha256 s;
  s.update("ab");
  auto mid = s;  // a copy finishes on its own
  s.update("c");
  EXPECT_EQ(s.hex(), hash::sha256("abc"));
  EXPECT_EQ(mid.hex(), hash::sha256("ab"));
  EXPECT_EQ(s.hex(), hash::sha256("abc"));  // finalize leaves the state usable
}

// A temporary keeps the folder and wraps the base name as dot, name, ".tmp-", pid, counter. Both
// helpers draw from one counter, so if the first name ends in 7 the next two end in 8 and 9.
TEST(Fsx, TemporaryNamesDifferOnlyInTheSharedCounter) {
  auto a = fsx::temp_beside("/p/manifest.json").filename().string();
  auto b = fsx::temp_beside("/p/other.json").filename().string();
  auto c = fsx::temp_beside_rel("clips/a.json");
  std::string prefix = ".manifest.json.tmp-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(a.starts_with(prefix));
  // The starting number is read back from the first name because earlier code in the process may
  // already have advanced the counter.
  std::uint64_t na = std::stoull(a.substr(prefix.size()));
  EXPECT_EQ(b, ".other.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(na + 1));
  EXPECT_EQ(c, "clips/.a.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(na + 2));
}

// Each test gets a fresh folder with a root opened on it. The hooked Io records what it did and
// accepts a fault predicate. Members are destroyed in reverse order, so root goes before scratch.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override { root = *io::Root::open(scratch.dir()); }
  Scratch scratch;
  io::Root root;
  io::Io io = io::Io::hooked();
};

// The relative name "a" comes back in the error as the full path, and the first contents must
// survive the refused call.
TEST_F(IoTest, WriteNewRefusesAnExistingFileAndLeavesIt) {
  ASSERT_TRUE(io.write_new(root, "a", "one"));
  auto again = io.write_new(root, "a", "two");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "create " + (scratch.dir() / "a").string() + ": File exists (os error 17)");
  EXPECT_EQ(slurp(scratch.dir() / "a"), "one");
}

// Five calls leave one record. Removing a missing name and repeating mkdir_all succeed without
// being recorded, and the two failures are not recorded either. Unlike mkdir_all, mkdir_new treats
// an existing folder as an error.
TEST_F(IoTest, RemoveAndMkdirRecordOnlyWhatTheyDid) {
  ASSERT_TRUE(io.remove(root, "missing"));
  ASSERT_TRUE(io.mkdir_all(root, "x/y"));
  ASSERT_TRUE(io.mkdir_all(root, "x/y"));
  EXPECT_FALSE(io.mkdir_new(root, "x/y"));
  auto rm_dir = io.remove(root, "x");
  ASSERT_FALSE(rm_dir);
  EXPECT_TRUE(rm_dir.error().message().starts_with("remove "));
  auto ops = io.recorded();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, io::Op::Kind::MkdirAll);
}

TEST_F(IoTest, AnInjectedAppendLeavesATornHalfLine) {
  ASSERT_TRUE(io.write_new(root, "log", ""));
  auto fd = io.open_append(root, "log");
  ASSERT_TRUE(fd);
  // The predicate fires on the append alone. Of the 7 bytes half, rounded down to 3, reaches the
  // file before the error returns, which imitates a line cut off by a crash.
  io.set_fault([](const io::Op& op) { return op.kind == io::Op::Kind::Append; });
  auto r = io.append(fd->get(), root, "log", "abcdefg");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("injected fault at Append {"));
  EXPECT_TRUE(r.error().message().ends_with(": injected"));
  EXPECT_EQ(slurp(scratch.dir() / "log"), "abc");
}

TEST_F(IoTest, OpTextNamesTheOperation) {
  io::Op op{io::Op::Kind::Fsync, "/p/manifest.json", {}, {}, 0};
  EXPECT_EQ(op.text(), "Fsync { path: \"/p/manifest.json\" }");
  // The length is passed explicitly, and the bytes print as unsigned decimals, so 0xff reads 255
  // and not -1.
  io::Op w{io::Op::Kind::Write, "/p/a", {}, std::string("\x01\xff", 2), 0};
  EXPECT_EQ(w.text(), "Write { path: \"/p/a\", bytes: [1, 255] }");
}

TEST_F(IoTest, NoOperationFollowsALinkedFolder) {
  Scratch outside;
  fs::create_symlink(outside.dir(), scratch.dir() / "clips");
  EXPECT_FALSE(io.write_new(root, "clips/a.json", "x"));
  EXPECT_FALSE(io.mkdir_all(root, "clips/sub"));
  // The source is a plain file directly under the root, so the rename can fail only because of the
  // linked folder in its target.
  ASSERT_TRUE(io.write_new(root, "t", "x"));
  EXPECT_FALSE(io.rename(root, "t", "clips/t"));
  spit(outside.dir() / "victim", "keep");
  EXPECT_FALSE(io.remove(root, "clips/victim"));
  EXPECT_FALSE(io.fsync(root, "clips"));
  EXPECT_FALSE(io::read(root, "clips/victim"));
  EXPECT_EQ(slurp(outside.dir() / "victim"), "keep");
  EXPECT_FALSE(fs::exists(outside.dir() / "a.json"));
  EXPECT_FALSE(fs::exists(outside.dir() / "t"));
  // A link is refused here, but a name that does not exist passes, so the check can run before
  // something is created.
  EXPECT_FALSE(fsx::refuse_symlink(root, "clips"));
  EXPECT_TRUE(fsx::refuse_symlink(root, "missing"));
}

// An existing target counts as success even though its bytes differ: b keeps "two" while a holds
// "one", and nothing is recorded. A free target gets a hard link first.
TEST_F(IoTest, LinkOrCopyOntoAnExistingTargetIsDone) {
  ASSERT_TRUE(io.write_new(root, "a", "one"));
  ASSERT_TRUE(io.write_new(root, "b", "two"));
  io.clear_recorded();
  ASSERT_TRUE(io.link_or_copy(root, "a", "b"));
  EXPECT_TRUE(io.recorded().empty());
  EXPECT_EQ(slurp(scratch.dir() / "b"), "two");
  ASSERT_TRUE(io.link_or_copy(root, "a", "c"));
  EXPECT_EQ(io.recorded().at(0).kind, io::Op::Kind::Link);
}

}  // namespace
}  // namespace qor_package
