// The content-addressed blob store: put, adopt, verify, confirm, presence,
// the size a commit asks for, and durable chunk indexes. Every lookup and
// change inside the package goes through its folder descriptor without
// following links; hashing streams through one bounded buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "qor_ffi/console.hpp"
#include "qor_package/fsx.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"
#include "shared.hpp"

namespace qor_package::package {
namespace {

using qor_ffi::os::Error;

constexpr std::size_t kCompareBuf = 64 * 1024;
constexpr std::uint64_t kHashBufMax = 1 << 20;

// The folder and each of its ancestors up to and including the package folder ("").
void dirs_to_root(std::set<std::string>& out, std::string_view folder) {
  std::string f(folder);
  for (;;) {
    out.insert(f);
    if (f.empty()) return;
    f = parent_rel(f);
  }
}

// Reads until `buf` is full or the file ends, retrying interrupted reads.
std::expected<std::size_t, Error> read_some(int fd, char* buf, std::size_t len) {
  // A result shorter than len means the file ended, whereas a plain read may return less at other
  // times too. Callers rely on this and take 0 as the end, which holds as long as len is not 0.
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Any failure counts as different, which sends the putting methods on to the trash or to a fresh
// write. The size is compared first, so a file of another length is turned down without being
// read.
bool same_bytes_fd(int fd, std::string_view bytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != bytes.size()) return false;
  std::string buf(kCompareBuf, '\0');
  std::size_t at = 0;
  for (;;) {
    auto n = read_some(fd, buf.data(), buf.size());
    if (!n) return false;
    // Catches a file that shrank after fstat. For 100,000 bytes the reads give 65,536, then
    // 34,464, then 0, and at must equal 100,000 by then.
    if (*n == 0) return at == bytes.size();
    if (at + *n > bytes.size() || std::string_view(buf.data(), *n) != bytes.substr(at, *n)) return false;
    at += *n;
  }
}

// Sets the modification time to now, leaving the access time.
std::expected<void, Error> touch(const io::Root& root, std::string_view rel) {
  auto fd = io::open_read(root, rel);
  if (!fd) return std::unexpected(fd.error());
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fd->get(), times) != 0) return std::unexpected(Error::last());
  return {};
}

PackageError not_a_blob(std::string_view rel) { return error::not_a_package(std::string(rel), "not a blob path"); }

// Once this passes, blob_sha(rel) is known to hold a value, which is why verify_blob and
// confirm_blob dereference it without a test.
Result<void> blob_rel_ok(std::string_view rel) {
  if (auto c = check_rel(rel); !c) return c;
  if (!blob_sha(rel) || !is_blob_path(rel)) return std::unexpected(not_a_blob(rel));
  return {};
}

}  // namespace

// The folder name becomes part of a blob's relative path, which is also its key in verified_ and
// the manifest. The last return covers values outside the enum.
std::string_view blob_folder(BlobDir d) {
  switch (d) {
    case BlobDir::PluginState: return "plugin-state";
    case BlobDir::Audio: return "audio";
    case BlobDir::Freezes: return "freezes";
    case BlobDir::IntentData: return "intent-data";
    case BlobDir::Data: return "data";
    case BlobDir::Stems: return "stems";
  }
  return "data";
}

bool same_bytes(const fs::path& path, std::string_view bytes) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file test in
  // same_bytes_fd then turns down. O_NOFOLLOW makes a link at the path fail to open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  qor_ffi::Fd owned(fd);
  return same_bytes_fd(fd, bytes);
}

bool same_bytes(const io::Root& root, std::string_view rel, std::string_view bytes) {
  auto fd = io::open_read(root, rel);
  return fd && same_bytes_fd(fd->get(), bytes);
}

// One empty result stands for a failed open, a file that is not regular and a read error, so
// callers cannot tell them apart. The size returned is the count of bytes hashed, not what fstat
// said.
std::optional<Hashed> hash_file(const io::Root& root, std::string_view rel) {
  auto fd = io::open_read(root, rel);
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // At least 1, so that an empty file still gets a real read: with a buffer of 0 bytes read_some
  // returns 0 at once, and a file that grew since fstat would hash as empty.
  const std::uint64_t len = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), 1, kHashBufMax);
  std::string buf(len, '\0');
  hash::Sha256 h;
  Hashed out;
  for (;;) {
    auto n = read_some(fd->get(), buf.data(), buf.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    h.update(buf.data(), *n);
    out.size += *n;
  }
  out.sha = h.hex();
  return out;
}

std::expected<qor_ffi::Fd, StateFault> open_state(const std::filesystem::path& path) {
  using Kind = StateFault::Kind;
  qor_ffi::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // errno is copied before anything else can change it. With O_NOFOLLOW, ELOOP is what open
    // gives for a link at the path, so that case gets its own kind.
    const int err = errno;
    return std::unexpected(StateFault{err == ELOOP ? Kind::Link : Kind::Os, err});
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(StateFault{Kind::NotPlain});
  if (static_cast<std::uint64_t>(st.st_size) > kStateCap) return std::unexpected(StateFault{Kind::OverCap});
  return fd;
}

// Reads a state file whole, up to and including kStateCap bytes. When ref names a digest the bytes
// must hash to it; when blob_sha finds none in ref, they are returned without that check.
std::expected<std::vector<std::byte>, StateFault> read_state(const std::filesystem::path& path, std::string_view ref) {
  using Kind = StateFault::Kind;
  auto fd = open_state(path);
  if (!fd) return std::unexpected(fd.error());
  // The size was looked at before the read; a file that grew since is
  // still cut one byte past the cap.
  std::vector<std::byte> bytes;
  char buf[65536];
  for (;;) {
    auto n = read_some(fd->get(), buf, sizeof buf);
    if (!n) return std::unexpected(StateFault{Kind::Os, n.error().code});
    if (*n == 0) break;
    // bytes holds at most kStateCap here, so the subtraction gives at least 1 and cannot wrap.
    // With 10 bytes left below the cap and 65,536 read, take is 11, which brings the total to
    // kStateCap + 1 and ends in OverCap.
    const auto take = std::min<std::size_t>(*n, kStateCap + 1 - bytes.size());
    const auto* from = reinterpret_cast<const std::byte*>(buf);
    bytes.insert(bytes.end(), from, from + take);
    if (bytes.size() > kStateCap) return std::unexpected(StateFault{Kind::OverCap});
  }
  // A blob is written whole under its digest and never changed: other bytes
  // there are damage.
  if (auto named = blob_sha(ref))
    if (hash::sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) != *named)
      return std::unexpected(StateFault{Kind::Damaged});
  return bytes;
}

// A place inside the package is checked for links through the folder descriptor, one outside by
// its full path; rel_of gives the empty string for the latter. The guard is optional and is asked
// second.
Result<void> Package::check_place_(const fs::path& place) const {
  const std::string inside = rel_of(place);
  if (auto s = inside.empty() ? fsx::refuse_symlink(place) : fsx::refuse_symlink(dir_, inside); !s) return s;
  if (guard_)
    if (auto g = guard_->check(place); !g) return std::unexpected(PackageError{error::Guard{g.error()}});
  return {};
}

fs::path Package::blob_place_(const std::string& rel) const {
  if (auto it = located_.find(rel); it != located_.end()) return it->second;
  return root_ / rel;
}

// Tries three ways in turn: the bytes are already in place, they come back from trash/, or they
// are written anew. Since the digest is in the name, putting the same bytes twice with one folder
// and extension gives the same path.
Result<std::string> Package::put_blob(BlobDir dir, std::string_view bytes, std::string_view ext) {
  if (auto w = writable(); !w) return std::unexpected(w.error());
  const std::string sha = hash::sha256(bytes);
  const std::string rel = fmt::format("{}/{}.{}", blob_folder(dir), sha, ext);
  auto refresh = [&]() -> std::string {
    if (auto t = touch(dir_, rel); !t) qor_ffi::console::err("qor-package: put_blob: touching {}: {}", rel, t.error().text());
    std::lock_guard g(verified_->mu);
    verified_->map[rel] = bytes.size();
    return rel;
  };
  // The content is compared, not just the name: a damaged file under the right name is not
  // accepted, and the rename below replaces it if the trash has no match.
  if (same_bytes(dir_, rel, bytes)) return refresh();
  auto back = restore_from_trash(rel, [&](std::string_view cand) {
    const std::string inside = rel_of(fs::path(cand));
    return !inside.empty() && same_bytes(dir_, inside, bytes);
  });
  if (!back) return std::unexpected(back.error());
  if (*back) return refresh();

  const std::string parent = parent_rel(rel);
  std::set<std::string> sync{parent};
  auto st = io::lstat(dir_, parent);
  // With the folder already there, syncing it alone is enough to keep the new name. A newly made
  // folder needs its ancestors synced too.
  if (!st || !*st || !(*st)->is_dir) {
    if (auto m = io_.mkdir_all(dir_, parent); !m) return std::unexpected(m.error());
    dirs_to_root(sync, parent);
  }
  const std::string tmp = fsx::temp_beside_rel(rel);
  if (auto w = io_.write_new(dir_, tmp, bytes); !w) return std::unexpected(w.error());
  if (auto f = io_.fsync(dir_, tmp); !f) return std::unexpected(f.error());
  if (auto r = io_.rename(dir_, tmp, rel); !r) return std::unexpected(r.error());
  for (const auto& d : sync)
    if (auto f = io_.fsync(dir_, d); !f) return std::unexpected(f.error());
  // Recorded after the folder syncs, so a failed write adds nothing to verified_. An entry lets
  // verify_blob and blob_size skip hashing while the size on disk agrees with it.
  std::lock_guard g(verified_->mu);
  verified_->map[rel] = bytes.size();
  return rel;
}

// Stores a batch with one trash listing and one round of folder syncs. Results before the first
// failure hold paths, the failing one holds the error, and later ones stay empty. If the third of
// five values fails, out is path, path, error, empty, empty. Files of later values may
// nevertheless be in the store.
std::vector<std::optional<Result<std::string>>> Package::put_blobs(BlobDir dir,
                                                                   std::span<const std::string_view> values,
                                                                   std::string_view ext) {
  std::vector<std::optional<Result<std::string>>> out(values.size());
  if (values.empty()) return out;
  if (auto w = writable(); !w) {
    out[0] = std::unexpected(w.error());
    return out;
  }
  // A value is either done at once (its bytes already there, or brought back
  // from the trash), the same as an earlier value of this call, or written.
  struct Written {
    std::size_t at;
    std::string rel;
    std::string tmp;
    qor_ffi::Fd fd;
    bool renamed = false;
  };
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::string> rels(values.size());
  std::vector<std::size_t> same_as(values.size(), kNone);
  std::vector<Written> written;
  std::map<std::string, std::size_t, std::less<>> first_of;
  std::set<std::string> sync;
  std::size_t limit = values.size();  // the first value that failed
  std::optional<PackageError> failure;
  // Keeps the failure with the lowest index, whatever order the phases meet them in. limit and
  // failure change together, so a limit below values.size() means failure is set.
  auto fail_at = [&](std::size_t at, PackageError e) {
    if (at >= limit) return;
    limit = at;
    failure = std::move(e);
  };
  // The store folder is walked to once for the whole call, when it is there,
  // and the trash listed once: each value then costs no lookup of either.
  const std::string folder_rel(blob_folder(dir));
  std::optional<io::Root> folder;
  if (auto f = io::Root::below(dir_, folder_rel)) folder = std::move(*f);
  // Chosen once and kept: if the store folder is missing now, names stay relative to the package
  // folder even after mkdir_all creates it below. With folder open, data/x.wav becomes x.wav.
  const io::Root& base = folder ? *folder : dir_;
  auto in_base = [&](const std::string& rel) {
    return folder ? std::string_view(rel).substr(folder_rel.size() + 1) : std::string_view(rel);
  };
  std::optional<std::vector<std::string>> trash;

  for (std::size_t i = 0; i < values.size() && i < limit; ++i) {
    const std::string_view bytes = values[i];
    rels[i] = fmt::format("{}/{}.{}", folder_rel, hash::sha256(bytes), ext);
    const std::string& rel = rels[i];
    if (auto f = first_of.find(rel); f != first_of.end()) {
      // The index stored is always smaller than i. Should that earlier value fail, limit falls to
      // it or below, so this duplicate is not reported as stored.
      same_as[i] = f->second;
      continue;
    }
    first_of.emplace(rel, i);
    if (same_bytes(base, in_base(rel), bytes)) {
      if (auto t = touch(base, in_base(rel)); !t)
        qor_ffi::console::err("qor-package: put_blob: touching {}: {}", rel, t.error().text());
      continue;
    }
    if (!trash) {
      auto listed = io::list(dir_, "trash");
      trash = listed ? std::move(*listed) : std::vector<std::string>{};
    }
    auto back = restore_from_trash(
        rel,
        [&](std::string_view cand) {
          const std::string inside = rel_of(fs::path(cand));
          return !inside.empty() && same_bytes(dir_, inside, bytes);
        },
        *trash);
    if (!back) {
      fail_at(i, std::move(back.error()));
      break;
    }
    if (*back) continue;
    const std::string parent = parent_rel(rel);
    if (!sync.contains(parent)) {
      sync.insert(parent);
      auto st = io::lstat(dir_, parent);
      if (!st || !*st || !(*st)->is_dir) {
        if (auto m = io_.mkdir_all(dir_, parent); !m) {
          fail_at(i, std::move(m.error()));
          break;
        }
        dirs_to_root(sync, parent);
      }
    }
    std::string tmp = fsx::temp_beside_rel(rel);
    auto fd = io_.write_new_held(base, in_base(tmp), bytes);
    if (!fd) {
      fail_at(i, std::move(fd.error()));
      break;
    }
    // Started now, the writes of the whole batch go to the disk together, so
    // the syncs below mostly find their data and metadata already there.
    (void)::sync_file_range(fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    written.push_back(Written{i, rel, std::move(tmp), std::move(*fd)});
  }
  // Each file reaches the disk before any name points at it.
  for (auto& w : written) {
    // written is in rising order of at, so the first entry at or past limit ends the loop. If the
    // fsync for value 4 fails, written values before 4 are still renamed and the temporary files
    // from 4 on are removed.
    if (w.at >= limit) break;
    if (auto f = io_.fsync(w.fd.get(), dir_, w.tmp); !f) fail_at(w.at, std::move(f.error()));
  }
  for (auto& w : written) {
    w.fd = qor_ffi::Fd();
    if (w.at >= limit) break;
    if (auto r = io_.rename(base, in_base(w.tmp), in_base(w.rel)); !r) fail_at(w.at, std::move(r.error()));
    else w.renamed = true;
  }
  // One sync of the folders makes every rename above durable.
  if (std::any_of(written.begin(), written.end(), [](const Written& w) { return w.renamed; })) {
    for (const auto& d : sync) {
      if (auto f = io_.fsync(dir_, d); !f) {
        // A failed folder sync leaves none of the renames known to be durable, so the first
        // renamed value takes the error. With value 0 already in place and 1 and 2 written, 0
        // keeps its path, 1 gets the error and 2 stays empty.
        const auto first = std::find_if(written.begin(), written.end(), [](const Written& w) { return w.renamed; });
        fail_at(first->at, std::move(f.error()));
        break;
      }
    }
  }
  for (const auto& w : written)
    if (!w.renamed) (void)io_.remove(base, in_base(w.tmp));  // ours, never named: a leftover only costs a sweep

  std::lock_guard g(verified_->mu);
  for (std::size_t i = 0; i < limit; ++i) {
    out[i] = rels[i];
    if (same_as[i] == kNone) verified_->map[rels[i]] = values[i].size();
  }
  if (limit < values.size()) out[limit] = std::unexpected(std::move(*failure));
  return out;
}

// Moves a finished part from .cache/tmp into the store by rename, without copying or hashing its
// bytes again. The digest is taken from the part, so the tests before the rename tie the file on
// disk to the part's record.
Result<std::string> Package::adopt_blob(BlobDir dir, const chunk_index::BlobPart& part, std::string_view ext) {
  if (auto w = writable(); !w) return std::unexpected(w.error());
  const fs::path tmp_dir = root_ / ".cache/tmp";
  if (part.path.parent_path().lexically_normal() != tmp_dir.lexically_normal() || part.path.filename().empty())
    return std::unexpected(error::not_a_package(part.path, fmt::format("a part is adopted only from {}", ".cache/tmp")));
  // Everything below goes through the package folder's descriptor.
  const std::string part_rel = ".cache/tmp/" + part.path.filename().string();
  auto first = io::lstat(dir_, part_rel);
  if (first && *first && (*first)->is_symlink) return std::unexpected(PackageError{error::Symlink{part.path}});
  if (guard_)
    if (auto g = guard_->check(part.path); !g) return std::unexpected(PackageError{error::Guard{g.error()}});
  auto st = io::lstat(dir_, part_rel);
  if (!st || !*st) return std::unexpected(PackageError{error::Missing{part.path.string()}});
  const io::Stat& s = **st;
  // The inode shows that the name still refers to the file the part describes and not to another
  // of equal size. The hex digest must also agree with the binary one, since the path uses the
  // first and the chunk index the second.
  const bool whole = s.is_file && s.size == part.size && s.ino == part.inode && hash::is_sha256(part.sha_hex) &&
                     part.sha_hex == hash::hex(part.sha) && part.size == s.size;
  if (!whole) return std::unexpected(PackageError{error::Corrupt{part.path.string()}});

  const std::string rel = fmt::format("{}/{}.{}", blob_folder(dir), part.sha_hex, ext);
  if (auto c = check_rel(rel); !c) return std::unexpected(c.error());
  if (!is_blob_path(rel)) return std::unexpected(not_a_blob(rel));
  const std::string parent = parent_rel(rel);
  // The rename changes two folders: a name appears in one and disappears from .cache/tmp, so both
  // are synced.
  std::set<std::string> sync{parent, ".cache/tmp"};
  auto pst = io::lstat(dir_, parent);
  if (!pst || !*pst || !(*pst)->is_dir) {
    if (auto m = io_.mkdir_all(dir_, parent); !m) return std::unexpected(m.error());
    dirs_to_root(sync, parent);
  }
  if (auto f = io_.fsync(dir_, part_rel); !f) return std::unexpected(f.error());
  if (auto r = io_.rename(dir_, part_rel, rel); !r) return std::unexpected(r.error());
  for (const auto& d : sync)
    if (auto f = io_.fsync(dir_, d); !f) return std::unexpected(f.error());
  {
    std::lock_guard g(verified_->mu);
    verified_->map[rel] = s.size;
  }
  chunk_index::ChunkIndex index{part.chunks, part.sha, part.size};
  (void)store_index(index);  // a cache: the audio store rebuilds a missing one
  return rel;
}

// Returns the size of a blob checked against the digest in its name. A recorded size equal to the
// one on disk answers without reading; otherwise the file is hashed, and a match is recorded.
Result<std::uint64_t> Package::verify_blob(std::string_view rel_in) const {
  if (auto ok = blob_rel_ok(rel_in); !ok) return std::unexpected(ok.error());
  const std::string rel(rel_in);
  const fs::path place = blob_place_(rel);
  if (auto c = check_place_(place); !c) return std::unexpected(c.error());
  const std::string inside = rel_of(place);
  // A listed audio blob may live in the external audio folder.
  std::optional<io::Root> outside;
  if (inside.empty()) {
    auto r = io::Root::open(place.parent_path());
    if (!r) return std::unexpected(PackageError{error::Missing{rel}});
    outside = std::move(*r);
  }
  const io::Root& base = outside ? *outside : dir_;
  const std::string at = outside ? place.filename().string() : inside;
  auto st = io::lstat(base, at);
  if (!st || !*st || !(*st)->is_file) return std::unexpected(PackageError{error::Missing{rel}});
  {
    std::lock_guard g(verified_->mu);
    if (auto it = verified_->map.find(rel); it != verified_->map.end() && it->second == (*st)->size) return it->second;
  }
  auto h = hash_file(base, at);
  if (!h) return std::unexpected(PackageError{error::Missing{rel}});
  if (h->sha != *blob_sha(rel)) return std::unexpected(PackageError{error::Corrupt{rel}});
  std::lock_guard g(verified_->mu);
  verified_->map[rel] = h->size;
  return h->size;
}

// Makes sure the blob is at its path under the package folder, bringing it back from trash/ if
// need be, and renews its modification time. located_ is not consulted. A file already in place is
// not hashed; a candidate from the trash is, because no bytes are at hand to compare.
Result<void> Package::confirm_blob(std::string_view rel_in) {
  if (auto w = writable(); !w) return w;
  if (auto ok = blob_rel_ok(rel_in); !ok) return ok;
  const std::string rel(rel_in);
  if (auto c = check_place_(root_ / rel); !c) return c;
  auto st = io::lstat(dir_, rel);
  if (!st || !*st || !(*st)->is_file) {
    const std::string want = *blob_sha(rel);
    auto back = restore_from_trash(rel, [&](std::string_view cand) {
      const std::string inside = rel_of(fs::path(cand));
      if (inside.empty()) return false;
      auto h = hash_file(dir_, inside);
      return h && h->sha == want;
    });
    if (!back) return std::unexpected(back.error());
    if (!*back) return std::unexpected(PackageError{error::Missing{rel}});
  }
  if (!touch(dir_, rel)) return std::unexpected(PackageError{error::Missing{rel}});
  return {};
}

// Answers for presence alone, without hashing: a bad path, a link, a guard refusal and a failed
// lookup all give false.
bool Package::blob_present(std::string_view rel_in) const {
  if (!check_rel(rel_in) || !is_blob_path(rel_in)) return false;
  const std::string rel(rel_in);
  const fs::path place = blob_place_(rel);
  if (!check_place_(place)) return false;
  const std::string inside = rel_of(place);
  if (!inside.empty()) {
    auto st = io::lstat(dir_, inside);
    return st && *st && (*st)->is_file;
  }
  struct stat s{};
  return ::lstat(place.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

// The digest comes from the caller. A verified size, or failing that the manifest's, is taken
// without reading the file when it equals the size on disk. With 4,096 known and 4,000 found, the
// file is hashed and must still match expected_sha, or it is Corrupt.
Result<std::uint64_t> Package::blob_size(std::string_view rel, std::string_view expected_sha) const {
  const std::string key(rel);
  auto fail = [&](const char* what, const Error& e) -> PackageError {
    if (e.is(ENOENT) || e.is(ENOTDIR)) return PackageError{error::Missing{key}};
    return error::io(fmt::format("{} {}", what, key), e);
  };
  auto st = io::lstat(dir_, key);
  if (!st) return std::unexpected(fail("lstat", st.error()));
  if (!*st || !(*st)->is_file) return std::unexpected(PackageError{error::Missing{key}});
  const std::uint64_t size = (*st)->size;
  {
    std::lock_guard g(verified_->mu);
    std::optional<std::uint64_t> known;
    if (auto it = verified_->map.find(key); it != verified_->map.end()) known = it->second;
    else if (auto f = manifest_.files.find(key); f != manifest_.files.end()) known = f->second.size;
    if (known && *known == size) return size;
  }
  // Streamed: a blob may be far larger than memory should hold.
  auto fd = io::open_read(dir_, key);
  if (!fd) return std::unexpected(fail("read", fd.error()));
  hash::Sha256 h;
  std::uint64_t total = 0;
  std::string buf(std::clamp<std::uint64_t>(size, 1, kHashBufMax), '\0');
  for (;;) {
    auto n = read_some(fd->get(), buf.data(), buf.size());
    if (!n) return std::unexpected(fail("read", n.error()));
    if (*n == 0) break;
    h.update(buf.data(), *n);
    total += *n;
  }
  if (h.hex() != expected_sha) return std::unexpected(PackageError{error::Corrupt{key}});
  std::lock_guard g(verified_->mu);
  verified_->map[key] = total;
  return total;
}

// Puts an index in place whole, in the order write, sync, rename, folder sync. adopt_blob ignores
// the result, so a failure here does not undo an adoption.
Result<void> Package::store_index(const chunk_index::ChunkIndex& index) const {
  const fs::path full = chunk_index::ChunkIndex::path(root_, hash::hex(index.sha));
  const std::string rel = rel_of(full);
  if (rel.empty()) return std::unexpected(error::not_a_package(full, "not a path inside the package"));
  const std::string folder = parent_rel(rel);
  auto st = io::lstat(dir_, folder);
  if (!st || !*st || !(*st)->is_dir) {
    if (auto m = io_.mkdir_all(dir_, folder); !m) return m;
    if (!folder.empty())
      if (auto f = io_.fsync(dir_, parent_rel(folder)); !f) return f;
  }
  const std::string tmp = fsx::temp_beside_rel(rel);
  if (auto w = io_.write_new(dir_, tmp, index.to_bytes()); !w) return w;
  if (auto f = io_.fsync(dir_, tmp); !f) return f;
  if (auto r = io_.rename(dir_, tmp, rel); !r) return r;
  return io_.fsync(dir_, folder);
}

}  // namespace qor_package::package
