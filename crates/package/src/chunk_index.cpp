/*
 * Hashes audio blobs both whole and in 262144-byte chunks, so that one chunk can later be checked
 * without reading the rest. PartWriter streams incoming bytes to a temporary file and through a
 * ChunkHasher; its finish hands over the file with its digests. A ChunkIndex holds such digests
 * and is saved as a JSON header line, the raw 32-byte digests and a SHA-256 trailer over all of
 * that. Loading tests the trailer first, then the header, then that the index belongs to the blob
 * asked for.
 */
#include "qor_package/chunk_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "qor_ffi/files.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_guard/path.hpp"
#include "qor_json/read.hpp"
#include "qor_json/value.hpp"
#include "qor_package/fsx.hpp"
#include "qor_package/io.hpp"

namespace qor_package::chunk_index {

using qor_ffi::os::Error;

namespace {

// ChunkIndex::path spells the same folder in separate components; the two must stay equal, because
// store writes through this one and returns the other.
constexpr std::string_view kIndexDir = ".cache/audio-index";
constexpr std::string_view kTmpDir = ".cache/tmp";

Digest digest_of(std::span<const std::uint8_t> b) {
  hash::Sha256 h;
  h.update(b.data(), b.size());
  return h.finalize();
}

std::unexpected<IndexRefusal> refuse(std::string why) { return std::unexpected(IndexRefusal{std::move(why)}); }

}  // namespace

// Accepts exactly 64 digits and no upper case, so a digest has a single spelling. Each pair gives
// one byte: "a5" is 10 << 4 | 5, which is 165.
std::optional<Digest> sha_from_hex(std::string_view t) {
  if (t.size() != 64) return std::nullopt;
  Digest d{};
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nib(t[2 * i]), lo = nib(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return d;
}

// ---- hashing ----

void ChunkHasher::update(std::span<const std::uint8_t> b) {
  // The whole-blob hash takes the bytes at once, while the loop below cuts them at chunk borders,
  // so how the caller splits its calls doesn't change the digests. A first call with 300000 bytes
  // closes one chunk of 262144 and leaves 37856 in the open one.
  whole_.update(b.data(), b.size());
  total_ += b.size();
  while (!b.empty()) {
    const auto take = std::min<std::uint64_t>(b.size(), kChunk - in_chunk_);
    chunk_.update(b.data(), static_cast<std::size_t>(take));
    in_chunk_ += take;
    b = b.subspan(static_cast<std::size_t>(take));
    if (in_chunk_ == kChunk) {
      chunks_.push_back(chunk_.finalize());
      chunk_ = hash::Sha256{};
      in_chunk_ = 0;
    }
  }
}

// Callable only on an rvalue, since it uses up the hash states. The open chunk is closed only if
// it holds bytes: a blob of an exact multiple of kChunk gets no extra digest, and an empty blob
// gets none at all.
ChunkHasher::Done ChunkHasher::finish() && {
  if (in_chunk_ > 0) chunks_.push_back(chunk_.finalize());
  return Done{whole_.finalize(), std::move(chunks_), total_};
}

// ---- index files ----

fs::path ChunkIndex::path(const fs::path& package, std::string_view sha_hex) {
  return package / ".cache" / "audio-index" / fmt::format("{}.idx", sha_hex);
}

// The newline ends the header; digests after it may contain newline bytes, which is harmless as
// the reader splits at the first one. The trailer covers the header, the newline and the digests.
std::string ChunkIndex::to_bytes() const {
  std::string out = fmt::format("{{\"chunk\":{},\"schema\":\"{}\",\"sha\":\"{}\",\"size\":{}}}\n", kChunk, kSchema,
                                hash::hex(sha), size);
  for (const auto& c : chunks) out.append(reinterpret_cast<const char*>(c.data()), c.size());
  hash::Sha256 h;
  h.update(out);
  const auto trailer = h.finalize();
  out.append(reinterpret_cast<const char*>(trailer.data()), trailer.size());
  return out;
}

std::expected<ChunkIndex, IndexRefusal> ChunkIndex::from_bytes(std::string_view bytes) {
  // Also keeps the subtraction of the 32 trailer bytes below from wrapping around.
  if (bytes.size() < 34) return refuse("shorter than a header and a trailer");
  const auto body = bytes.substr(0, bytes.size() - 32);
  {
    hash::Sha256 h;
    h.update(body);
    const auto d = h.finalize();
    if (std::string_view(reinterpret_cast<const char*>(d.data()), d.size()) != bytes.substr(body.size()))
      return refuse("checksum mismatch");
  }
  const auto nl = body.find('\n');
  if (nl == std::string_view::npos || nl > 255) return refuse("no header line");
  auto header = qor_json::parse(body.substr(0, nl));
  if (!header || !header->is_object()) return refuse("not JSON");
  auto str = [&](std::string_view k) -> std::optional<std::string_view> {
    const auto* v = header->find(k);
    return v ? v->get_string() : std::nullopt;
  };
  auto u64 = [&](std::string_view k) -> std::optional<std::uint64_t> {
    const auto* v = header->find(k);
    return v ? v->get_u64() : std::nullopt;
  };
  // A missing key or a value of another type yields an empty optional, which never equals the
  // expected value, so it is refused here too.
  if (str("schema") != kSchema) return refuse("not a qor-audio-index/1 file");
  if (u64("chunk") != kChunk) return refuse("chunk is not 262144");
  const auto size = u64("size");
  if (!size) return refuse("size is not an unsigned integer");
  const auto sha_text = str("sha");
  const auto sha = sha_text ? sha_from_hex(*sha_text) : std::nullopt;
  if (!sha) return refuse("sha is not 64 lower-case hexadecimal digits");
  const auto digests = body.substr(nl + 1);
  // Dividing the byte count, instead of multiplying the claimed chunk count, can't overflow on a
  // huge size in the header. Once this passes, the allocation below is bounded by the bytes really
  // present.
  if (digests.size() % 32 != 0 || digests.size() / 32 != chunk_count(*size))
    return refuse(fmt::format("{} bytes of digests for {} chunks", digests.size(), chunk_count(*size)));
  ChunkIndex idx;
  idx.sha = *sha;
  idx.size = *size;
  idx.chunks.resize(digests.size() / 32);
  for (std::size_t i = 0; i < idx.chunks.size(); ++i)
    std::copy_n(reinterpret_cast<const std::uint8_t*>(digests.data()) + 32 * i, 32, idx.chunks[i].begin());
  return idx;
}

std::expected<ChunkIndex, IndexRefusal> ChunkIndex::load(const fs::path& file, const Digest& sha, std::uint64_t size) {
  // O_NOFOLLOW makes the open fail when the last name is a symbolic link; links in the folders
  // above it are still followed.
  qor_ffi::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return refuse(fmt::format("cannot read: {}", ::strerrordesc_np(errno)));
  std::string bytes;
  char buf[65536];
  for (;;) {
    const auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(fmt::format("cannot read: {}", ::strerrordesc_np(errno)));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  auto idx = from_bytes(bytes);
  if (!idx) return idx;
  // The trailer proves only that the file agrees with itself; this ties it to the blob the caller
  // means.
  if (idx->sha != sha || idx->size != size) return refuse("the index is of another blob (digest or size mismatch)");
  return idx;
}

// Writes under a temporary name and renames it into place, so a reader opening the final name
// doesn't meet a half-written index.
Result<fs::path> ChunkIndex::store(const fs::path& package) const {
  const auto sha_hex = hash::hex(sha);
  auto root = io::Root::open(package);
  if (!root) return std::unexpected(root.error());
  const io::Io io;
  if (auto m = io.mkdir_all(*root, kIndexDir); !m) return std::unexpected(m.error());
  const std::string rel = fmt::format("{}/{}.idx", kIndexDir, sha_hex);
  const std::string tmp = fsx::temp_beside_rel(rel);
  if (auto w = io.write_new(*root, tmp, to_bytes()); !w) return std::unexpected(w.error());
  if (auto r = io.rename(*root, tmp, rel); !r) {
    (void)io.remove(*root, tmp);
    return std::unexpected(r.error());
  }
  return path(package, sha_hex);
}

// The bytes must be the complete chunk i. The last one may be shorter: with size 300000 and i = 1
// the length is min(300000, 524288) - 262144 = 37856. Testing i first keeps that subtraction from
// going below zero when the digest count fits size.
bool ChunkIndex::check(std::uint64_t i, std::span<const std::uint8_t> bytes) const {
  if (i >= chunks.size()) return false;
  const auto len = std::min(size, (i + 1) * kChunk) - i * kChunk;
  return bytes.size() == len && digest_of(bytes) == chunks[i];
}

// Reaching the end of the file is not an error: the result is then smaller than buf, and the
// caller must compare the two. pread leaves the descriptor's own position alone, so other readers
// of it are not disturbed.
std::expected<std::size_t, Error> read_exact_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const auto n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// ---- part writer ----

PartWriter::PartWriter(PartWriter&& o) noexcept
    : path_(std::move(o.path_)),
      name_(std::move(o.name_)),
      hasher_(std::move(o.hasher_)),
      dir_(std::move(o.dir_)),
      file_(std::move(o.file_)),
      kept_(std::exchange(o.kept_, true)) {}

// Removes the temporary unless finish handed it over. The move constructor sets kept_ in its
// source, so only one object can delete the file. Going through the held folder descriptor reaches
// the same folder even if its path has been renamed.
PartWriter::~PartWriter() {
  if (!kept_ && dir_ && !name_.empty()) (void)::unlinkat(dir_.get(), name_.c_str(), 0);
}

// The folder is made first, then its path is put to the guard, and only then is a file created in
// it. Failures before dir_ is set leave the destructor nothing to remove.
Result<PartWriter> PartWriter::create(const fs::path& package) {
  auto root = io::Root::open(package);
  if (!root) return std::unexpected(root.error());
  if (auto m = io::Io{}.mkdir_all(*root, kTmpDir); !m) return std::unexpected(m.error());
  const auto tmp_path = package / ".cache" / "tmp";
  auto guard = qor_guard::path::LivePathGuard::make();
  if (!guard) return std::unexpected(PackageError{error::Guard{guard.error()}});
  if (auto g = guard->check(tmp_path); !g) return std::unexpected(PackageError{error::Guard{g.error()}});
  // Sixteen random bytes become a 32-digit hexadecimal stem, which lets concurrent writers share
  // the folder without agreeing on names.
  std::array<std::uint8_t, 16> rnd{};
  if (auto e = qor_ffi::os::getentropy(rnd); !e) return std::unexpected(error::io("getentropy", e.error()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string stem;
  for (auto b : rnd) {
    stem += kHex[b >> 4];
    stem += kHex[b & 15];
  }
  PartWriter w;
  w.name_ = fmt::format("{}.{}", stem, "part");
  w.path_ = tmp_path / w.name_;
  auto dir = io::open_read(*root, kTmpDir);
  if (!dir) return std::unexpected(error::io(fmt::format("open {}", tmp_path.string()), dir.error()));
  w.dir_ = std::move(*dir);
  // O_EXCL makes a name that already exists an error instead of opening another writer's file.
  w.file_ = qor_ffi::Fd(::openat(w.dir_.get(), w.name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!w.file_) {
    const auto e = Error::last();
    w.kept_ = true;  // nothing of ours to remove: the name was not created by us
    return std::unexpected(error::io(fmt::format("create {}", w.path_.string()), e));
  }
  (void)qor_ffi::os::set_nocache(w.file_.get(), true);
  return w;
}

// Loops because write may take only part of the buffer. The hasher sees the bytes only after all
// of them are written; after a failure the file may hold a part the hasher doesn't know of, so the
// writer should be dropped, not continued.
Result<void> PartWriter::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(file_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::io(fmt::format("write {}", path_.string()), Error::last()));
    }
    done += static_cast<std::size_t>(n);
  }
  hasher_.update(bytes);
  return {};
}

Result<BlobPart> PartWriter::finish() && {
  // Sync and stat come before kept_ is set, so if either fails the destructor still deletes the
  // file.
  if (!qor_ffi::os::fsync(file_.get()))
    return std::unexpected(error::io(fmt::format("fsync {}", path_.string()), Error::last()));
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0)
    return std::unexpected(error::io(fmt::format("stat {}", path_.string()), Error::last()));
  // From here the caller owns the file at part.path and has to move or delete it.
  kept_ = true;
  auto done = std::move(hasher_).finish();
  BlobPart part;
  part.path = path_;
  part.sha = done.whole;
  part.sha_hex = hash::hex(done.whole);
  part.chunks = std::move(done.chunks);
  part.size = static_cast<std::uint64_t>(st.st_size);
  part.inode = static_cast<std::uint64_t>(st.st_ino);
  file_.reset();
  return part;
}

}  // namespace qor_package::chunk_index
