// The blob store: names, puts that dedupe and come back from the trash,
// adoption of staged parts, verification, confirmation, presence and the
// size a commit asks for.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qor_package/hash.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;
using package::BlobDir;

// Has the shape of a digest, for names whose contents do not matter to the test.
const std::string kA(64, 'a');

// lstat reports a link's own time instead of its target's. The result is in whole seconds, so the
// tests compare it with a minute of slack.
std::int64_t mtime_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}

// Keeps the recorded order, which lets a test compare a whole sequence of operations at once.
std::vector<io::Op::Kind> kinds(const io::Io& io) {
  std::vector<io::Op::Kind> out;
  for (const auto& op : io.recorded()) out.push_back(op.kind);
  return out;
}

// Creates a package that reports to the fixture's Io, then clears the record so a test sees just
// its own operations. The package sits in an optional so a test can close it with reset and reopen
// the folder in another mode. It is declared last and therefore destroyed before the Io and the
// scratch folder.
class Blobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Package::create(s.pkg(), options(io), project("a"));
    ASSERT_TRUE(p) << p.error().message();
    pkg.emplace(std::move(*p));
    io.clear_recorded();
  }
  Package& p() { return *pkg; }
  Scratch s;
  io::Io io = io::Io::hooked();
  std::optional<Package> pkg;
};

// The digest is the file name up to its first dot, so ".x.y" is accepted, while a 65th hex digit
// before the dot is not. A blob path also needs a blob folder in front: the clips path and the
// bare digest yield a sha without being blobs, and a deeper folder under audio still counts.
TEST(BlobPaths, RecognitionByFolderAndDigest) {
  struct Case {
    std::string path;
    std::optional<std::string> sha;
    bool blob;
  } cases[] = {
      {"audio/" + kA + ".wav", kA, true},
      {"audio/" + kA, kA, true},
      {"audio/" + std::string(63, 'a') + "A.wav", std::nullopt, false},
      {"audio/" + std::string(63, 'a') + ".wav", std::nullopt, false},
      {"audio/" + kA + "b.wav", std::nullopt, false},
      {"audio/deeper/" + kA + ".wav", kA, true},
      {"clips/" + kA + ".json", kA, false},
      {"intent-data/" + kA + ".x.y", kA, true},
      {kA, kA, false},
      {"stems", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(package::blob_sha(c.path), c.sha) << c.path;
    EXPECT_EQ(package::is_blob_path(c.path), c.blob) << c.path;
  }
}

// Both lengths must agree, so neither a prefix nor a longer text matches. A link, a folder and a
// missing name answer false instead of raising an error; the link is refused even though its
// target holds the right bytes.
TEST(BlobPaths, SameBytesComparesTheWholeRegularFile) {
  Scratch s;
  spit(s.dir() / "f", "hello");
  fs::create_symlink(s.dir() / "f", s.dir() / "link");
  EXPECT_TRUE(package::same_bytes(s.dir() / "f", "hello"));
  EXPECT_FALSE(package::same_bytes(s.dir() / "f", "hellO"));
  EXPECT_FALSE(package::same_bytes(s.dir() / "f", "hello!"));
  EXPECT_FALSE(package::same_bytes(s.dir() / "f", "hell"));
  EXPECT_FALSE(package::same_bytes(s.dir() / "link", "hello"));
  EXPECT_FALSE(package::same_bytes(s.dir(), ""));
  EXPECT_FALSE(package::same_bytes(s.dir() / "none", ""));
  // Larger than one comparison piece, differing only in the last byte.
  std::string big(200000, 'x');
  spit(s.dir() / "big", big);
  EXPECT_TRUE(package::same_bytes(s.dir() / "big", big));
  big.back() = 'y';
  EXPECT_FALSE(package::same_bytes(s.dir() / "big", big));
}

TEST_F(Blobs, ASecondPutOfTheSameBytesWritesNothingAndRefreshes) {
  auto first = p().put_blob(BlobDir::PluginState, "state", "bin");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "plugin-state/" + hash::sha256("state") + ".bin");
  EXPECT_EQ(slurp(s.pkg() / *first), "state");
  // The file is aged so that the last check can pass only if the second put moved its time
  // forward. That refresh leaves no entry in the record.
  age(s.pkg() / *first, 5000);
  io.clear_recorded();
  auto second = p().put_blob(BlobDir::PluginState, "state", "bin");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(kinds(io).empty()) << "the second put wrote";
  EXPECT_GE(mtime_of(s.pkg() / *first), ::time(nullptr) - 60);
}

// A new store is a new entry in the package folder, so that folder has to be synced as well or the
// store itself could be lost in a crash. With the store in place, the second put needs two syncs
// instead of three: its temporary and the store.
TEST_F(Blobs, APutIntoAMissingStoreCreatesAndSyncsItUpToThePackage) {
  auto r = p().put_blob(BlobDir::Data, "{}", "json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "data/" + hash::sha256("{}") + ".json");
  std::vector<fs::path> synced;
  for (const auto& op : io.recorded())
    if (op.kind == io::Op::Kind::Fsync) synced.push_back(op.path);
  ASSERT_EQ(synced.size(), 3u);  // the temporary, then the folders in ascending order
  EXPECT_EQ(synced[1], s.pkg());
  EXPECT_EQ(synced[2], s.pkg() / "data");
  // An existing store syncs only itself.
  io.clear_recorded();
  ASSERT_TRUE(p().put_blob(BlobDir::Data, "[]", "json"));
  synced.clear();
  for (const auto& op : io.recorded())
    if (op.kind == io::Op::Kind::Fsync) synced.push_back(op.path);
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[1], s.pkg() / "data");
}

TEST_F(Blobs, APutOfManySyncsTheirFolderOnceAndNamesEachOnlyOnceDurable) {
  ASSERT_TRUE(p().put_blob(BlobDir::Data, "\"kept\"", "json"));
  io.clear_recorded();
  // "1" appears twice and "kept" is already stored, so four values lead to two writes. The repeat
  // still gets its own result, equal to the first one's.
  const std::vector<std::string_view> values = {"1", "\"kept\"", "2", "1"};
  auto r = p().put_blobs(BlobDir::Data, values, "json");
  ASSERT_EQ(r.size(), 4u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    // Each result has two layers: an empty optional means the value was not reached, and a filled
    // one holds either a path or an error. Hence the double dereference below.
    ASSERT_TRUE(r[i] && *r[i]) << i;
    EXPECT_EQ(**r[i], "data/" + hash::sha256(values[i]) + ".json");
    EXPECT_EQ(slurp(s.pkg() / **r[i]), values[i]);
  }
  // Two files written (the kept one and the repeat are not), each synced
  // before its rename, then the folder once after both renames.
  std::vector<io::Op::Kind> want = {io::Op::Kind::Write, io::Op::Kind::Write,  io::Op::Kind::Fsync,
                                    io::Op::Kind::Fsync, io::Op::Kind::Rename, io::Op::Kind::Rename,
                                    io::Op::Kind::Fsync};
  EXPECT_EQ(kinds(io), want);
  EXPECT_EQ(io.recorded().back().path, s.pkg() / "data");
}

// The first value that fails carries the error; the ones before it are
// durable and named, the ones after it leave nothing behind.
TEST_F(Blobs, APutOfManyStopsAtTheFirstFailure) {
  const std::vector<std::string_view> values = {"10", "20", "30"};
  const std::string second = hash::sha256("20");
  // The digest is searched for inside the file name and not compared with it, because a temporary
  // name wraps the final one.
  auto of_second = [&](const io::Op& op) { return op.path.filename().string().find(second) != std::string::npos; };
  // A failed write, sync or rename of "20" leaves "10" durable and named, so the error sits at
  // index 1. The folder's sync is shared by the whole round, so when it fails no value can be
  // named and the error falls on index 0.
  struct Case {
    const char* what;
    std::function<bool(const io::Op&)> fault;
    std::size_t failed;  // the value with the error; every later one is left out
  } cases[] = {
      {"the second's write", [&](const io::Op& op) { return op.kind == io::Op::Kind::Write && of_second(op); }, 1},
      {"the second's sync", [&](const io::Op& op) { return op.kind == io::Op::Kind::Fsync && of_second(op); }, 1},
      {"the second's rename", [&](const io::Op& op) { return op.kind == io::Op::Kind::Rename && of_second(op); }, 1},
      {"the folder's sync",
       [&](const io::Op& op) { return op.kind == io::Op::Kind::Fsync && op.path == s.pkg() / "data"; }, 0},
  };
  ASSERT_TRUE(p().put_blob(BlobDir::Data, "0", "json"));  // the store exists: only its folder is synced
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files from the previous row must go first. "10" survives the first row, and a put that found
    // it in place would skip its write and change the sequence under test.
    for (auto v : values) fs::remove(s.pkg() / ("data/" + hash::sha256(v) + ".json"));
    io.set_fault(c.fault);
    auto r = p().put_blobs(BlobDir::Data, values, "json");
    // An empty function disarms the fault, so it cannot reach past the call under test.
    io.set_fault({});
    ASSERT_EQ(r.size(), 3u);
    // Traced for index 1: "10" has a path and its bytes, "20" has the injected error, "30" has an
    // empty result and no file. For index 0 the first branch is never taken, and the two later
    // values are empty.
    for (std::size_t i = 0; i < r.size(); ++i) {
      const fs::path at = s.pkg() / ("data/" + hash::sha256(values[i]) + ".json");
      if (i < c.failed) {
        ASSERT_TRUE(r[i] && *r[i]) << i;
        EXPECT_EQ(slurp(at), values[i]);
      } else if (i == c.failed) {
        ASSERT_TRUE(r[i] && !*r[i]) << i;
        EXPECT_NE(r[i]->error().message().find("injected fault"), std::string::npos) << r[i]->error().message();
      } else {
        EXPECT_FALSE(r[i]) << i;
        // Renamed before the folder's sync failed, a later value may stand unnamed.
        if (c.failed > 0) {
          EXPECT_FALSE(fs::exists(at)) << i;
        }
      }
    }
    for (const auto& e : fs::directory_iterator(s.pkg() / "data"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "a temporary is left: " << e.path();
  }
}

// The trash is listed once for a round: each value still finds its own copy there.
TEST_F(Blobs, APutOfManyBringsEachTrashCopyBack) {
  ASSERT_TRUE(p().put_blob(BlobDir::Data, "0", "json"));
  const std::vector<std::string_view> values = {"\"a\"", "\"b\"", "\"c\""};
  auto rel = [&](std::size_t i) { return "data/" + hash::sha256(values[i]) + ".json"; };
  // The first and third values get a trash copy and the second gets none, so a put that matched
  // copies by position instead of by name would show up here.
  spit(s.pkg() / "trash" / package::trash_name(rel(0), 100), std::string(values[0]));
  spit(s.pkg() / "trash" / package::trash_name(rel(2), 100), std::string(values[2]));
  io.clear_recorded();
  auto r = p().put_blobs(BlobDir::Data, values, "json");
  ASSERT_EQ(r.size(), 3u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    ASSERT_TRUE(r[i] && *r[i]) << i;
    EXPECT_EQ(**r[i], rel(i));
    EXPECT_EQ(slurp(s.pkg() / rel(i)), values[i]);
    EXPECT_FALSE(fs::exists(s.pkg() / "trash" / package::trash_name(rel(i), 100))) << i;
  }
  std::size_t writes = 0;
  for (const auto& op : io.recorded()) writes += op.kind == io::Op::Kind::Write;
  EXPECT_EQ(writes, 1u) << "only the value with no copy in the trash is written";
}

// Copies are tried from the newest number down, and each is compared with the wanted bytes. 200
// fails the comparison and stays in the trash; 100 matches and is moved back. Its time is
// refreshed too, although the copy was aged beforehand.
TEST_F(Blobs, APutBringsATrashCopyBackInsteadOfWriting) {
  const std::string rel = "intent-data/" + hash::sha256("params") + ".json";
  spit(s.pkg() / "trash" / package::trash_name(rel, 100), "params");
  spit(s.pkg() / "trash" / package::trash_name(rel, 200), "tampered");  // newer, but not these bytes
  age(s.pkg() / "trash" / package::trash_name(rel, 100), 5000);
  auto r = p().put_blob(BlobDir::IntentData, "params", "json");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, rel);
  for (const auto& op : io.recorded()) EXPECT_NE(op.kind, io::Op::Kind::Write) << op.text();
  EXPECT_EQ(slurp(s.pkg() / rel), "params");
  EXPECT_FALSE(fs::exists(s.pkg() / "trash" / package::trash_name(rel, 100)));
  EXPECT_TRUE(fs::exists(s.pkg() / "trash" / package::trash_name(rel, 200)));
  EXPECT_GE(mtime_of(s.pkg() / rel), ::time(nullptr) - 60);
}

// A store folder that is a link is refused before anything lands in its target. A reader refuses
// both put and confirm with ReadOnly; the confirmed path names no existing blob, so the mode is
// checked before the file is looked for.
TEST_F(Blobs, WritesAreRefusedToAReaderAndThroughALinkedStore) {
  Scratch outside;
  fs::create_symlink(outside.dir(), s.pkg() / "data");
  EXPECT_FALSE(p().put_blob(BlobDir::Data, "x", "json"));
  EXPECT_TRUE(fs::is_empty(outside.dir()));
  // Removes the link itself and leaves the folder it points to alone.
  fs::remove(s.pkg() / "data");
  pkg.reset();
  auto r = Package::open_reader(s.pkg(), options());
  ASSERT_TRUE(r);
  auto put = r->put_blob(BlobDir::Data, "x", "json");
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().is<error::ReadOnly>());
  EXPECT_TRUE(r->confirm_blob("data/" + kA + ".json").error().is<error::ReadOnly>());
}

// Runs the real part writer, so the part carries the path, digest, size and chunks that adoption
// relies on. finish consumes the writer, hence the move.
chunk_index::BlobPart stage(const fs::path& pkg, std::string_view bytes) {
  auto w = chunk_index::PartWriter::create(pkg);
  EXPECT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->write(bytes));
  auto part = std::move(*w).finish();
  EXPECT_TRUE(part) << part.error().message();
  return *part;
}

// The part is moved, not copied: its old path is gone afterwards and its chunk index is stored
// under the digest. Verification then returns the size, 11 bytes for "audio bytes".
TEST_F(Blobs, AdoptionMovesAFinishedPartAndStoresItsIndex) {
  auto part = stage(s.pkg(), "audio bytes");
  auto r = p().adopt_blob(BlobDir::Audio, part, "wav");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "audio/" + part.sha_hex + ".wav");
  EXPECT_EQ(slurp(s.pkg() / *r), "audio bytes");
  EXPECT_FALSE(fs::exists(part.path));
  EXPECT_TRUE(fs::exists(chunk_index::ChunkIndex::path(s.pkg(), part.sha_hex)));
  EXPECT_EQ(p().verify_blob(*r), std::uint64_t{11});
}

// Each row alters a finished part in one way before adoption. "replaced" holds identical bytes in
// a different file, so contents alone cannot tell it apart; the file's identity has to match as
// well. "outside" is the untouched file under another folder, refused for its place.
TEST_F(Blobs, AdoptionRefusesWhatThePartWriterDidNotFinish) {
  struct Case {
    const char* what;
    std::function<void(chunk_index::BlobPart&)> spoil;
    std::string message;  // "{path}" is the part's path
  } cases[] = {
      {"replaced", [](chunk_index::BlobPart& b) {
         // Made while the old file lives, so it cannot reuse its inode.
         spit(b.path.string() + ".new", "audio bytes");
         fs::rename(b.path.string() + ".new", b.path);
       }, "{path} does not match its sha256"},
      {"grown", [](chunk_index::BlobPart& b) { spit(b.path, "audio bytes and more"); }, "{path} does not match its sha256"},
      {"gone", [](chunk_index::BlobPart& b) { fs::remove(b.path); }, "{path} is listed but missing"},
      {"outside", [&](chunk_index::BlobPart& b) {
         fs::path moved = s.pkg() / "audio" / b.path.filename();
         fs::rename(b.path, moved);
         b.path = moved;
       }, "{path}: a part is adopted only from .cache/tmp"},
      {"linked", [](chunk_index::BlobPart& b) {
         fs::path real = b.path.string() + ".real";
         fs::rename(b.path, real);
         fs::create_symlink(real, b.path);
       }, "{path} is a symlink inside the package (refused)"},
  };
  for (auto& c : cases) {
    // The rows stage the same bytes and so aim at the same final name. That name must stay free
    // after each refusal, or a later row would meet a blob already in place.
    auto part = stage(s.pkg(), "audio bytes");
    c.spoil(part);
    auto r = p().adopt_blob(BlobDir::Audio, part, "wav");
    ASSERT_FALSE(r) << c.what;
    // Swaps the 6 characters of "{path}" for the part's path, read after the row's change because
    // "outside" also alters it.
    std::string want = c.message;
    want.replace(want.find("{path}"), 6, part.path.string());
    EXPECT_EQ(r.error().message(), want) << c.what;
    EXPECT_FALSE(fs::exists(s.pkg() / ("audio/" + part.sha_hex + ".wav"))) << c.what;
  }
}

// The first check hashes the file and remembers its size. Other bytes of the same length, 10, then
// pass without a read; 11 bytes no longer match the remembered size, so the file is hashed again
// and refused.
TEST_F(Blobs, VerificationHashesOncePerSize) {
  auto rel = p().put_blob(BlobDir::Data, "0123456789", "json");
  ASSERT_TRUE(rel);
  pkg.reset();
  auto r = Package::open_reader(s.pkg(), options());  // nothing verified yet
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verify_blob(*rel), std::uint64_t{10});
  spit(s.pkg() / *rel, "9876543210");  // same size: taken as known, not read
  EXPECT_EQ(r->verify_blob(*rel), std::uint64_t{10});
  spit(s.pkg() / *rel, "98765432100");
  auto changed = r->verify_blob(*rel);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), *rel + " does not match its sha256");

  // The checks run in order: first the path's form, then whether it names a blob, then whether the
  // file exists. "data/.x/" has a blob folder and a proper digest but already fails on form, while
  // the clips path passes that and fails as a blob.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"data/" + kA + ".json", "data/" + kA + ".json is listed but missing"},
      {"clips/" + kA + ".json", "clips/" + kA + ".json: not a blob path"},
      {"data/.x/" + kA, "data/.x/" + kA + ": not a truth-file path"},
      {"data", "data: not a blob path"},
  };
  for (const auto& c : cases) {
    auto v = r->verify_blob(c.path);
    ASSERT_FALSE(v) << c.path;
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST_F(Blobs, ConfirmationBringsBackTheNewestGoodCopyOrFails) {
  const std::string rel = "plugin-state/" + hash::sha256("good") + ".bin";
  auto missing = p().confirm_blob(rel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), rel + " is listed but missing");
  spit(s.pkg() / "trash" / package::trash_name(rel, 10), "good");
  spit(s.pkg() / "trash" / package::trash_name(rel, 20), "good");
  // Has the same length as "good", so only reading the bytes can rule it out. Confirmation skips
  // this newest copy, restores 20 and leaves 10 and 30 in the trash.
  spit(s.pkg() / "trash" / package::trash_name(rel, 30), "bad!");
  ASSERT_TRUE(p().confirm_blob(rel));
  EXPECT_EQ(slurp(s.pkg() / rel), "good");
  EXPECT_FALSE(fs::exists(s.pkg() / "trash" / package::trash_name(rel, 20)));
  EXPECT_TRUE(fs::exists(s.pkg() / "trash" / package::trash_name(rel, 10)));
  EXPECT_TRUE(fs::exists(s.pkg() / "trash" / package::trash_name(rel, 30)));
  // In place: only the time changes.
  age(s.pkg() / rel, 5000);
  ASSERT_TRUE(p().confirm_blob(rel));
  EXPECT_GE(mtime_of(s.pkg() / rel), ::time(nullptr) - 60);
  fs::remove(s.pkg() / rel);
  // A good copy numbered 10 is still in the trash, yet a link in the blob's place is reported and
  // not replaced by it.
  fs::create_symlink(s.pkg() / "README.txt", s.pkg() / rel);
  auto linked = p().confirm_blob(rel);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is<error::Symlink>());
}

TEST_F(Blobs, PresenceIsARegularFileAtTheBlobsPlace) {
  auto rel = p().put_blob(BlobDir::Data, "x", "json");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(p().blob_present(*rel));
  const std::string dir = "data/" + kA + ".json";
  fs::create_directories(s.pkg() / dir);
  const std::string link = "data/" + std::string(64, 'b') + ".json";
  fs::create_symlink(s.pkg() / *rel, s.pkg() / link);
  // The "data/../" path resolves on disk to the real blob and is still refused, so presence
  // depends on the form of the path as well as on the file. The last name has no file.
  for (const std::string& bad : {dir, link, std::string("data/../") + *rel, "data/" + std::string(64, 'c')})
    EXPECT_FALSE(p().blob_present(bad)) << bad;
}

TEST_F(Blobs, TheCommitSizeQueryTrustsAMatchingListedSize) {
  auto rel = p().put_blob(BlobDir::Data, "abcdef", "json");
  ASSERT_TRUE(rel);
  auto t = project("a");
  // Listing the blob in the commit is what records its size, 6. After reopening, a file of that
  // size is accepted unread, and one of 7 bytes is hashed against the digest passed in.
  t.blobs.insert(*rel);
  ASSERT_TRUE(p().try_commit_with_horizon(t, p().heads(), {}));
  pkg.reset();
  auto q = Package::open(s.pkg(), options());
  ASSERT_TRUE(q) << q.error().message();
  const std::string sha = *package::blob_sha(*rel);
  spit(s.pkg() / *rel, "ABCDEF");  // the listed size: not read
  EXPECT_EQ(q->blob_size(*rel, sha), std::uint64_t{6});
  spit(s.pkg() / *rel, "abcdefg");
  auto other = q->blob_size(*rel, sha);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<error::Corrupt>());
  // The digest argument decides, not the one in the file name: the same 7 bytes that were Corrupt
  // above are accepted under their own hash.
  EXPECT_EQ(q->blob_size(*rel, hash::sha256("abcdefg")), std::uint64_t{7});
  fs::remove(s.pkg() / *rel);
  EXPECT_TRUE(q->blob_size(*rel, sha).error().is<error::Missing>());
}

TEST_F(Blobs, AStoredIndexIsDurableAndReadsBack) {
  auto part = stage(s.pkg(), std::string(300000, 'q'));
  chunk_index::ChunkIndex index{part.chunks, part.sha, part.size};
  // Removing the folder makes store_index create it again. The parent .cache is synced first so
  // that the new entry lasts, and the index folder last, after the file is in place.
  fs::remove_all(s.pkg() / ".cache/audio-index");
  io.clear_recorded();
  ASSERT_TRUE(p().store_index(index));
  auto loaded = chunk_index::ChunkIndex::load(chunk_index::ChunkIndex::path(s.pkg(), part.sha_hex), part.sha, part.size);
  ASSERT_TRUE(loaded);
  // 300000 bytes split into two chunks, so the reload covers an index with more than one entry.
  EXPECT_EQ(loaded->chunks.size(), 2u);
  std::vector<fs::path> synced;
  for (const auto& op : io.recorded())
    if (op.kind == io::Op::Kind::Fsync) synced.push_back(op.path);
  ASSERT_EQ(synced.size(), 3u);
  EXPECT_EQ(synced[0], s.pkg() / ".cache");
  EXPECT_EQ(synced[2], s.pkg() / ".cache/audio-index");
}

}  // namespace
}  // namespace qor_package
