/*
 * Creates or adopts shared memory that other processes can map through a descriptor. create makes
 * a new zero-filled object and faults its pages in, while adopt maps one that already exists
 * behind a descriptor it is given. Both yield a Mapping that owns the view and the descriptor, and
 * u32 and u64 hand out atomics inside that view after checking the offset. Locking the view in
 * memory is a separate step, guarded by a mutex.
 */
#include "qor_ffi/mapping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/core.h>

#include "qor_ffi/programming_fault.hpp"

namespace qor_ffi::bridge {

namespace {
std::atomic<std::uint32_t> g_name_counter{0};

// Writing one byte per 4096 makes the kernel back the pages now, not at first use. It stores
// zeros, so it suits only a fresh object; adopt skips it because it would overwrite live data.
void touch(std::byte* base, std::size_t len) noexcept {
  volatile std::byte* p = base;
  for (std::size_t off = 0; off < len; off += 4096) p[off] = std::byte{0};
  p[len - 1] = std::byte{0};
}
}  // namespace

std::expected<Mapping, os::Error> Mapping::create(std::size_t size) {
  std::size_t len = kMappingUnit;
  if (size >= 2) {
    if (size > SIZE_MAX - (kMappingUnit - 1)) return std::unexpected(os::Error::os(ENOMEM));
    // Rounds up to whole units: with 16384-byte units, 16385 becomes 32768, while 0 and 1 keep the
    // single unit set above.
    len = (size + kMappingUnit - 1) / kMappingUnit * kMappingUnit;
  }
  Fd fd;
  for (int attempt = 1;; ++attempt) {
    const std::string name =
        fmt::format("/qor-cb-{}-{}", ::getpid(), g_name_counter.fetch_add(1, std::memory_order_relaxed));
    int f = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      fd.reset(f);
      ::shm_unlink(name.c_str());  // lives on only through the descriptor
      break;
    }
    // Only a name collision is retried, with a new counter value, up to 16 attempts.
    if (errno != EEXIST || attempt == 16) return std::unexpected(os::Error::last());
  }
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  if (::ftruncate(fd.get(), static_cast<off_t>(len)) != 0) return std::unexpected(os::Error::last());
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return std::unexpected(os::Error::last());
  if (p == nullptr) return std::unexpected(os::Error::other("mmap returned null"));
  auto* base = static_cast<std::byte*>(p);
  touch(base, len);
  return Mapping(base, len, std::move(fd));
}

std::expected<Mapping, os::Error> Mapping::adopt(Fd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os::Error::last());
  if (st.st_size <= 0 || st.st_size % static_cast<off_t>(kMappingUnit) != 0)
    return std::unexpected(os::Error::invalid_data("a shared mapping is a whole number of 16 KiB units"));
  const auto len = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return std::unexpected(os::Error::last());
  if (p == nullptr) return std::unexpected(os::Error::other("mmap returned null"));
  return Mapping(static_cast<std::byte*>(p), len, std::move(fd));
}

Mapping::Mapping(Mapping&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)), len_(std::exchange(o.len_, 0)), fd_(std::move(o.fd_)) {
  std::lock_guard lk(o.lock_mu_);
  locked_ = std::move(o.locked_);
}

Mapping::~Mapping() {
  {
    std::lock_guard lk(lock_mu_);
    // The lock goes first, while the addresses it covers are still mapped.
    locked_.reset();
  }
  if (base_ != nullptr) ::munmap(base_, len_);
}

std::atomic<std::uint32_t>& Mapping::u32(std::size_t offset) const noexcept {
  // Subtracting after the range check avoids the wraparound that offset + 4 could have.
  if (offset % 4 != 0 || offset > len_ || len_ - offset < 4) programming_fault(fmt::format("u32 at {}", offset));
  return *reinterpret_cast<std::atomic<std::uint32_t>*>(base_ + offset);
}

std::atomic<std::uint64_t>& Mapping::u64(std::size_t offset) const noexcept {
  if (offset % 8 != 0 || offset > len_ || len_ - offset < 8) programming_fault(fmt::format("u64 at {}", offset));
  return *reinterpret_cast<std::atomic<std::uint64_t>*>(base_ + offset);
}

std::expected<void, os::LockError> Mapping::lock_view() {
  std::lock_guard lk(lock_mu_);
  // A nonzero length means already locked, so repeated calls succeed; a failed attempt leaves it
  // zero and can be retried.
  if (locked_.len() != 0) return {};
  auto r = os::WiredRange::lock(base_, len_);
  if (!r) return std::unexpected(r.error());
  locked_ = std::move(*r);
  return {};
}

bool Mapping::view_locked() const {
  std::lock_guard lk(lock_mu_);
  return locked_.len() != 0;
}

}  // namespace qor_ffi::bridge
