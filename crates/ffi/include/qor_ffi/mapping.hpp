#pragma once
// Shared-memory regions that exist only through their descriptor (the name
// is removed at once), sized in 16 KiB units, with checked access to aligned
// 32- and 64-bit cells. The engine creates one per plugin chain and passes
// the descriptor to the plugin-host child, which maps the same object.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && sizeof(std::atomic<std::uint64_t>) == 8);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4);

#include "qor_ffi/fd.hpp"
#include "qor_ffi/locked_region.hpp"
#include "qor_ffi/os_error.hpp"

namespace qor_ffi::bridge {

inline constexpr std::size_t kMappingUnit = 16384;

/// A shared read-write mapping of a shared-memory object.
class Mapping {
 public:
  /// A new object of `size` rounded up to 16 KiB (16 KiB for sizes below 2),
  /// named "/qor-cb-<pid>-<n>" only until it is opened (up to 16 names are
  /// tried), mode 0600, close-on-exec, every page touched.
  static std::expected<Mapping, os::Error> create(std::size_t size);
  /// Maps the whole object behind `fd` (the other side of a hand-over); its
  /// size must be a positive multiple of 16 KiB.
  static std::expected<Mapping, os::Error> adopt(Fd fd);

  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&&) = delete;
  Mapping(const Mapping&) = delete;
  /// Unlocks a locked range (taking it off the locked-range count), unmaps,
  /// closes the descriptor.
  ~Mapping();

  /// The 32-bit atomic cell at `offset`: a multiple of 4 lying wholly
  /// inside, else the process stops with "u32 at {offset}". Lock-free and
  /// address-free, so both processes may use it; callers pick the orderings.
  std::atomic<std::uint32_t>& u32(std::size_t offset) const noexcept;
  /// The 64-bit atomic cell at `offset` ("u64 at {offset}").
  std::atomic<std::uint64_t>& u64(std::size_t offset) const noexcept;

  /// Locks the whole view into RAM (the child's side does); kept until the
  /// mapping ends. Locking again is a no-op.
  std::expected<void, os::LockError> lock_view();
  bool view_locked() const;

  std::byte* data() const noexcept { return base_; }
  std::size_t len() const noexcept { return len_; }
  /// The object's descriptor, to hand to the child.
  int fd() const noexcept { return fd_.get(); }

 private:
  Mapping(std::byte* base, std::size_t len, Fd fd) noexcept : base_(base), len_(len), fd_(std::move(fd)) {}
  std::byte* base_ = nullptr;
  std::size_t len_ = 0;
  Fd fd_;
  mutable std::mutex lock_mu_;
  os::WiredRange locked_;  ///< guarded by lock_mu_
};

}  // namespace qor_ffi::bridge
