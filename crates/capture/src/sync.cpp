/*
 * Flushes files and folders to disk at several strengths and keeps the longest write time
 * reported. barrier falls back to full, and full to plain, when the descriptor doesn't support the
 * stronger call; other errors go back to the caller. Each flush first asks the seam whether a
 * failure was set up for it.
 */
#include "qor_capture/sync.hpp"

#include <atomic>

#include "qor_capture/wav.hpp"
#include "qor_ffi/files.hpp"

namespace qor_capture::sync {

namespace {

std::atomic<std::uint64_t> g_write_max_ns{0};

struct Pending {
  std::atomic<int> code{0};
  std::atomic<unsigned> count{0};
};
// Indexed by the integer value of seam::Flush, so a new enumerator needs another slot.
Pending g_seam[4];

// The seam's failure for this call, 0 when none is due.
int injected(seam::Flush which) {
  Pending& p = g_seam[static_cast<int>(which)];
  unsigned n = p.count.load(std::memory_order_relaxed);
  while (n > 0) {
    // Compare-and-swap keeps two threads from using the same failure or taking the count below
    // zero; with a count of 2, exactly two calls fail.
    if (p.count.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
      return p.code.load(std::memory_order_relaxed);
  }
  return 0;
}

std::expected<void, int> plain(int fd) {
  if (int c = injected(seam::Flush::Plain)) return std::unexpected(c);
  for (;;) {
    if (qor_ffi::os::fsync(fd)) return {};
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace

bool unsupported(int code) { return code == EINVAL || code == ENOTTY || code == ENOTSUP; }

IoError err(int code) { return IoError::os(code); }

std::expected<void, int> full(int fd) {
  int c = injected(seam::Flush::Full);
  if (c == 0) {
    auto r = qor_ffi::os::full_fsync_result(fd);
    if (r) return {};
    c = r.error().code;
  }
  // An injected code takes this path too, so a seam failure with ENOTSUP exercises the fallback.
  if (unsupported(c)) return plain(fd);
  return std::unexpected(c);
}

std::expected<void, int> barrier(int fd) {
  int c = injected(seam::Flush::Barrier);
  if (c == 0) {
    auto r = qor_ffi::os::barrier_fsync(fd);
    if (r) return {};
    c = r.error().code;
  }
  if (unsupported(c)) return full(fd);
  return std::unexpected(c);
}

IoResult<void> dir(const std::filesystem::path& folder) {
  auto fd = qor_ffi::os::open_dir(folder);
  if (!fd) return std::unexpected(IoError::from(fd.error()));
  if (int c = injected(seam::Flush::Folder)) return std::unexpected(IoError::os(c));
  if (!qor_ffi::os::fsync(fd->get())) return std::unexpected(IoError::last());
  return {};
}

IoResult<void> dir_of(const std::filesystem::path& path) { return dir(wav::parent_dir(path)); }

std::uint64_t write_max_ns() { return g_write_max_ns.load(std::memory_order_relaxed); }

void note_write_ns(std::uint64_t ns) {
  std::uint64_t cur = g_write_max_ns.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once a larger value is stored.
  while (ns > cur && !g_write_max_ns.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {}
}

namespace seam {
void fail_next(Flush which, int code, unsigned count) {
  Pending& p = g_seam[static_cast<int>(which)];
  p.code.store(code, std::memory_order_relaxed);
  p.count.store(count, std::memory_order_relaxed);
}
void reset() {
  for (auto& p : g_seam) p.count.store(0, std::memory_order_relaxed);
}
}  // namespace seam

}  // namespace qor_capture::sync
