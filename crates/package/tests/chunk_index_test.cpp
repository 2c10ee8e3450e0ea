// Chunk indexes and the part writer.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.hpp"
#include "qor_package/chunk_index.hpp"

namespace qor_package::testing {
namespace {

using namespace chunk_index;

// Each byte depends only on its position, so two blobs of the same size are equal. The i / 7 term
// keeps chunks apart: i * 131 alone repeats every 256 bytes, which would make all full chunks
// identical. With it, byte 0 is 0 and byte 262144 is 73, and the test that offers chunk 0 in place
// of chunk 1 relies on that difference.
std::string blob(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Hashes the bytes in a single update. finish() is called on an rvalue and so uses up the hasher;
// its digests, whole-blob sha and byte total become the index directly.
ChunkIndex index_of(const std::string& bytes) {
  ChunkHasher h;
  h.update(bytes);
  auto d = std::move(h).finish();
  return ChunkIndex{std::move(d.chunks), d.whole, d.total};
}

TEST(ChunkHasher, ChunkCountsAndPiecesOfAnySize) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  // Sizes sit on and just past each chunk edge: 262144 bytes still fill one chunk, while one byte
  // more opens a second. An empty blob has no chunks, not one empty chunk.
  const Case cases[] = {{0, 0}, {1, 1}, {262144, 1}, {262145, 2}, {524288, 2}, {524289, 3}};
  for (const auto& c : cases) {
    const auto bytes = blob(c.size);
    const auto whole = index_of(bytes);
    EXPECT_EQ(whole.chunks.size(), c.chunks) << c.size;
    EXPECT_EQ(chunk_count(c.size), c.chunks);
    EXPECT_EQ(hash::hex(whole.sha), hash::sha256(bytes));
    for (std::size_t i = 0; i < c.chunks; ++i)
      EXPECT_EQ(hash::hex(whole.chunks[i]), hash::sha256(std::string_view(bytes).substr(i * kChunk, kChunk)));
    // Pieces that straddle chunk edges give the same digests.
    for (std::size_t piece : {1u, 7u, 4096u, 262143u, 300000u}) {
      // A piece of 262143 stops one byte before the edge, so the next update must finish one chunk
      // and start another. A piece of 300000 is longer than a chunk, so one call crosses the edge
      // by itself.
      ChunkHasher h;
      for (std::size_t at = 0; at < bytes.size(); at += piece) h.update(std::string_view(bytes).substr(at, piece));
      // An empty update must change nothing, even when the bytes so far end exactly on a chunk
      // edge: no extra chunk and no change to the total.
      h.update(std::string_view());
      auto d = std::move(h).finish();
      EXPECT_EQ(d.whole, whole.sha);
      EXPECT_EQ(d.chunks, whole.chunks) << c.size << " in pieces of " << piece;
      EXPECT_EQ(d.total, c.size);
    }
  }
}

TEST(ChunkIndex, BytesRoundTripAndTheEmptyBlob) {
  const auto empty = index_of("");
  const auto b = empty.to_bytes();
  // The last 32 bytes are the raw trailer and are cut off before comparing. With no chunks,
  // nothing stands between the header's newline and that trailer.
  EXPECT_EQ(b.substr(0, b.size() - 32),
            fmt::format("{{\"chunk\":262144,\"schema\":\"qor-audio-index/1\",\"sha\":\"{}\",\"size\":0}}\n",
                        hash::sha256("")));
  ASSERT_TRUE(ChunkIndex::from_bytes(b));
  const auto idx = index_of(blob(524289));
  auto back = ChunkIndex::from_bytes(idx.to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->chunks, idx.chunks);
  EXPECT_EQ(back->sha, idx.sha);
  EXPECT_EQ(back->size, 524289u);
}

// Re-seals a header and digests with a valid trailer, so only the named fault is left.
std::string sealed(const std::string& header, const std::string& digests) {
  // The trailer is the SHA-256 of everything before it, newline included, appended as 32 raw bytes
  // rather than hex.
  std::string out = header + "\n" + digests;
  const auto t = [&] {
    hash::Sha256 h;
    h.update(out);
    return h.finalize();
  }();
  return out + std::string(reinterpret_cast<const char*>(t.data()), 32);
}

TEST(ChunkIndex, RefusesEveryDamagedOrForeignFile) {
  const auto idx = index_of(blob(300000));
  const auto good = idx.to_bytes();
  const std::string sha = hash::hex(idx.sha);
  // 300000 bytes make two chunks (262144 + 37856), so two raw digests of 32 bytes follow the
  // newline.
  const std::string digests = good.substr(good.find('\n') + 1, 64);
  // Any one byte changed is caught by the trailer.
  for (std::size_t at = 0; at < good.size(); at += 13) {
    auto bad = good;
    // Flipping one bit with XOR always yields a different byte. The file is 229 bytes long, so
    // steps of 13 land in the header, the digests and the trailer alike.
    bad[at] = static_cast<char>(bad[at] ^ 0x20);
    EXPECT_FALSE(ChunkIndex::from_bytes(bad)) << at;
  }
  auto header = [&](std::string chunk, std::string schema, std::string s, std::string size) {
    return fmt::format("{{\"chunk\":{},\"schema\":\"{}\",\"sha\":\"{}\",\"size\":{}}}", chunk, schema, s, size);
  };
  std::string upper = sha;
  // The cast matters because toupper is undefined for negative values other than EOF. Digits stay
  // as they are.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Apart from the first, every case carries a valid trailer. In the last one the padding puts the
  // newline at offset 339, past the limit, although its fields and digests are otherwise right.
  const Case cases[] = {
      {"too short", std::string(33, 'x')},
      {"other schema", sealed(header("262144", "qor-audio-index/2", sha, "300000"), digests)},
      {"chunk 131072", sealed(header("131072", "qor-audio-index/1", sha, "300000"), digests)},
      {"chunk as a fraction", sealed(header("262144.0", "qor-audio-index/1", sha, "300000"), digests)},
      {"upper-case sha", sealed(header("262144", "qor-audio-index/1", upper, "300000"), digests)},
      {"negative size", sealed(header("262144", "qor-audio-index/1", sha, "-1"), digests)},
      {"one digest short", sealed(header("262144", "qor-audio-index/1", sha, "300000"), digests.substr(0, 32))},
      {"half a digest", sealed(header("262144", "qor-audio-index/1", sha, "300000"), digests.substr(0, 48))},
      {"not JSON", sealed("{chunk:262144}", digests)},
      {"newline beyond 255",
       sealed(fmt::format("{{\"chunk\":262144,\"schema\":\"qor-audio-index/1\",\"sha\":\"{}\",\"size\":300000,\"x\":\"{}\"}}",
                          sha, std::string(200, 'p')),
              digests)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ChunkIndex::from_bytes(c.bytes)) << c.what;
  // Unknown keys are ignored while the newline stays within 256 bytes.
  EXPECT_TRUE(ChunkIndex::from_bytes(sealed(
      fmt::format("{{\"size\":300000,\"x\":1,\"sha\":\"{}\",\"schema\":\"qor-audio-index/1\",\"chunk\":262144}}", sha),
      digests)));
}

TEST(ChunkIndex, CheckTakesOnlyTheExactChunk) {
  // 524289 bytes give two full chunks and a third of a single byte, so chunk 2 is checked against
  // that one byte, and index 3 is the first one out of range.
  const auto bytes = blob(524289);
  const auto idx = index_of(bytes);
  const std::string_view v(bytes);
  EXPECT_TRUE(idx.check(0, v.substr(0, kChunk)));
  EXPECT_TRUE(idx.check(2, v.substr(2 * kChunk)));
  EXPECT_FALSE(idx.check(2, std::string(v.substr(2 * kChunk)) + "x"));
  EXPECT_FALSE(idx.check(1, v.substr(kChunk, kChunk - 1)));
  EXPECT_FALSE(idx.check(1, v.substr(0, kChunk)));
  EXPECT_FALSE(idx.check(3, ""));
}

TEST(ChunkIndex, StoreAndLoadRefusingAnotherBlobsIndex) {
  Scratch s;
  const auto pkg = s.pkg();
  fs::create_directories(pkg);
  const auto idx = index_of(blob(262145));
  auto stored = idx.store(pkg);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, pkg / ".cache" / "audio-index" / (hash::hex(idx.sha) + ".idx"));
  EXPECT_EQ(*stored, ChunkIndex::path(pkg, hash::hex(idx.sha)));
  EXPECT_EQ(slurp(*stored), idx.to_bytes());
  // Only the index is left: the temporary was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(stored->parent_path()), fs::directory_iterator{}), 1);
  // An intact file is not enough: the caller's expected sha and size must both match what the
  // index holds.
  EXPECT_TRUE(ChunkIndex::load(*stored, idx.sha, idx.size));
  EXPECT_FALSE(ChunkIndex::load(*stored, idx.sha, idx.size + 1));
  EXPECT_FALSE(ChunkIndex::load(*stored, index_of("x").sha, idx.size));
  EXPECT_FALSE(ChunkIndex::load(pkg / "missing.idx", idx.sha, idx.size));
  // Storing again replaces the file whole.
  ASSERT_TRUE(idx.store(pkg));
  EXPECT_EQ(slurp(*stored), idx.to_bytes());
}

TEST(ShaFromHex, OnlyLowerCaseOf64Digits) {
  const auto h = hash::sha256("a");
  ASSERT_TRUE(sha_from_hex(h));
  EXPECT_EQ(hash::hex(*sha_from_hex(h)), h);
  std::string up = h;
  up[0] = 'A';
  up[1] = 'B';
  EXPECT_FALSE(sha_from_hex(up));
  EXPECT_FALSE(sha_from_hex(h.substr(1)));
  EXPECT_FALSE(sha_from_hex(h + "0"));
  // The length is right here, so only the last character, which is no hex digit, can cause the
  // refusal.
  EXPECT_FALSE(sha_from_hex(std::string(63, '0') + "g"));
}

TEST(ReadExactAt, StopsShortAtTheEnd) {
  Scratch s;
  spit(s.dir() / "f", "0123456789");
  qor_ffi::Fd fd(::open((s.dir() / "f").c_str(), O_RDONLY | O_CLOEXEC));
  std::array<std::uint8_t, 4> buf{};
  EXPECT_EQ(read_exact_at(fd.get(), buf, 2).value(), 4u);
  EXPECT_EQ(buf[0], '2');
  // Only two of the ten bytes remain from offset 8. A short count, or zero past the end, is a
  // success; a bad descriptor is an error.
  EXPECT_EQ(read_exact_at(fd.get(), buf, 8).value(), 2u);
  EXPECT_EQ(read_exact_at(fd.get(), buf, 20).value(), 0u);
  EXPECT_FALSE(read_exact_at(-1, buf, 0));
}

// With the error_code overload a missing folder gives an empty list instead of an exception.
std::vector<std::string> parts_in(const fs::path& pkg) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(pkg / ".cache" / "tmp", ec)) out.push_back(e.path().filename().string());
  return out;
}

TEST(PartWriter, StagesHashesAndKeepsOnlyFinishedParts) {
  Scratch s;
  const auto pkg = s.pkg();
  fs::create_directories(pkg);
  const auto bytes = blob(600000);
  {
    auto w = PartWriter::create(pkg);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(w->write(std::string_view(bytes).substr(0, 100000)));
    EXPECT_EQ(parts_in(pkg).size(), 1u);
  }  // dropped unfinished
  EXPECT_TRUE(parts_in(pkg).empty());
  auto w = PartWriter::create(pkg);
  ASSERT_TRUE(w);
  for (std::size_t at = 0; at < bytes.size(); at += 70000) ASSERT_TRUE(w->write(std::string_view(bytes).substr(at, 70000)));
  // Once finished, the part file outlives the writer, which no longer removes it.
  auto part = std::move(*w).finish();
  ASSERT_TRUE(part) << part.error().message();
  const auto idx = index_of(bytes);
  EXPECT_EQ(part->sha, idx.sha);
  EXPECT_EQ(part->sha_hex, hash::sha256(bytes));
  EXPECT_EQ(part->chunks, idx.chunks);
  EXPECT_EQ(part->size, bytes.size());
  struct stat st {};
  ASSERT_EQ(::stat(part->path.c_str(), &st), 0);
  EXPECT_EQ(part->inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(slurp(part->path), bytes);
  const auto names = parts_in(pkg);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 32u + 5u);
  EXPECT_TRUE(names[0].ends_with(".part"));
  // The first character that is not lower-case hex is at 32, the dot, so the whole stem is hex.
  EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef"), 32u);
  w = std::unexpected(PackageError{error::Missing{"x"}});  // the moved-from writer removes nothing
  EXPECT_EQ(parts_in(pkg).size(), 1u);
}

TEST(PartWriter, AFailedWriteLeavesNoPart) {
  Scratch s;
  const auto pkg = s.pkg();
  fs::create_directories(pkg);
  {
    // The inner scope ends the writer's life before the folder is listed, since the part is
    // removed when the writer is destroyed.
    auto w = PartWriter::create(pkg);
    ASSERT_TRUE(w);
    // An unreadable buffer makes the system refuse the write (EFAULT).
    auto r = w->write(std::span(reinterpret_cast<const std::uint8_t*>(16), 64));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("write " + w->path().string() + ": ")) << r.error().message();
  }
  EXPECT_TRUE(parts_in(pkg).empty());
}

TEST(PartWriter, ALinkedCacheFolderIsRefused) {
  Scratch s;
  const auto pkg = s.pkg();
  fs::create_directories(pkg);
  fs::create_directories(s.dir() / "elsewhere");
  fs::create_directory_symlink(s.dir() / "elsewhere", pkg / ".cache");
  EXPECT_FALSE(PartWriter::create(pkg));
  // Nothing may have been created through the link before the refusal, or files would land outside
  // the package.
  EXPECT_TRUE(fs::is_empty(s.dir() / "elsewhere"));
}

}  // namespace
}  // namespace qor_package::testing
