// The least forms of what the blob store, the arrangement rules and the
// volume checks give the commit and the open. Their own modules replace
// these bodies; the declarations in package.hpp stay.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"

namespace qor_package::package {

using qor_ffi::os::Error;


// Checks the listing in both directions: first that each listed arrangement has the folder its id
// gives and its document, then that nothing unlisted stands under arrangement/. The first mismatch
// ends the check as an ARRANGEMENT_SHAPE refusal.
std::expected<void, CommitError> Package::check_arrangements(const TruthFiles& t) const {
  using error::RefusalCode;
  auto shape = [](PackageError e) { return std::unexpected(CommitError{Refusal::make(RefusalCode::ARRANGEMENT_SHAPE, std::move(e))}); };
  for (const auto& [folder, id] : t.arrangements) {
    if (dir_of(id) != folder)
      return shape(error::not_a_package(folder, fmt::format("not the directory of the arrangement {}", error::quoted(id))));
    // The document must be among the bytes; a path found only in t.blobs does not count.
    if (!t.bytes.contains("arrangement/" + folder + "/doc.json"))
      return shape(error::not_a_package(folder, "a listed arrangement without its doc.json"));
  }
  // With only folder "a1" listed, "project.json", "arrangement/media.json" and
  // "arrangement/a1/doc.json" pass, while "arrangement/a1/x.json" and "arrangement/b2/doc.json" do
  // not.
  auto allowed = [&](const std::string& p) {
    if (!p.starts_with("arrangement/") || p == "arrangement/media.json") return true;
    for (const auto& [folder, id] : t.arrangements)
      if (p == "arrangement/" + folder + "/doc.json") return true;
    return false;
  };
  for (const auto& [p, b] : t.bytes)
    if (!allowed(p)) return shape(error::not_a_package(p, "under arrangement/ but not a listed arrangement's doc.json"));
  for (const auto& p : t.blobs)
    if (!allowed(p)) return shape(error::not_a_package(p, "under arrangement/ but not a listed arrangement's doc.json"));
  return {};
}

Result<void> Package::check_media(const TruthFiles&) const { return {}; }

// Returns the size without reading the file when it equals the one already known for this path;
// otherwise the content must hash to expected_sha, and the size is then remembered.
Result<std::uint64_t> Package::blob_size(std::string_view rel, std::string_view expected_sha) const {
  const std::string key(rel);
  auto st = io::lstat(dir_, key);
  if (!st) {
    if (st.error().is(ENOENT) || st.error().is(ENOTDIR)) return std::unexpected(PackageError{error::Missing{key}});
    return std::unexpected(error::io(fmt::format("lstat {}", key), st.error()));
  }
  // A folder or a link at the path counts as missing too.
  if (!*st || !(*st)->is_file) return std::unexpected(PackageError{error::Missing{key}});
  const std::uint64_t size = (*st)->size;
  {
    // The lock covers only the lookup, so a long hash does not hold up other callers.
    std::lock_guard g(verified_->mu);
    std::optional<std::uint64_t> known;
    // A size confirmed by hashing takes precedence over the manifest's. If the manifest says 10
    // and the file has 12, the hash decides; on a match 12 is stored, and the next call returns
    // here.
    if (auto it = verified_->map.find(key); it != verified_->map.end()) known = it->second;
    else if (auto f = manifest_.files.find(key); f != manifest_.files.end()) known = f->second.size;
    if (known && *known == size) return size;
  }
  // Hash in pieces: a blob may be far larger than memory should hold.
  auto fd = io::open_read(dir_, key);
  if (!fd) return std::unexpected(error::io(fmt::format("read {}", key), fd.error()));
  hash::Sha256 h;
  std::uint64_t total = 0;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any bytes came, so it is retried.
      if (errno == EINTR) continue;
      return std::unexpected(error::io(fmt::format("read {}", key), Error::last()));
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so only n bytes are hashed.
    h.update(buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  if (h.hex() != expected_sha) return std::unexpected(PackageError{error::Corrupt{key}});
  std::lock_guard g(verified_->mu);
  verified_->map[key] = total;
  return total;
}

}  // namespace qor_package::package
