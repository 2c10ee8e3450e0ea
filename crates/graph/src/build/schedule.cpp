/*
 * Turns state keys, install modes and scratch errors into text, and prepares buffers whose pages
 * are locked or touched up front. Scratch::wired tries to lock its region and, when lock_fits or
 * the lock itself refuses, writes to the pages instead. graveyard touches the reserved room of an
 * empty list.
 */
#include "qor_graph/schedule.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <bit>
#include <cstring>

#include "qor_ffi/programming_fault.hpp"

namespace qor_graph::schedule {

std::string to_text(const StateKey& k) {
  if (k.form == KeyForm::Node) return fmt::format("Node({})", desc::to_text(k.node));
  return fmt::format("Pdc({}, {})", desc::to_text(k.node), k.input);
}

std::string_view to_text(InstallMode m) { return m == InstallMode::Fresh ? "Fresh" : "GrowFrom"; }

std::string ScratchError::message() const { return fmt::format("qor-graph scratch: {}", why); }

namespace {

// What the locked-memory limit still leaves for one more lock.
bool lock_fits(std::size_t bytes) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_MEMLOCK, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return true;
  const std::uint64_t wired = qor_ffi::os::LockedRegion::live_wired_bytes();
  // The first test keeps the unsigned subtraction from wrapping. With a limit of 65536 and 49152
  // wired, 16384 more bytes fit and 20480 do not.
  return wired <= rl.rlim_cur && bytes <= rl.rlim_cur - wired;
}

}  // namespace

// A failed mapping is returned as an error, but a refused lock still yields a filled scratch.
std::expected<Scratch, ScratchError> Scratch::wired(std::size_t count, float fill) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, sizeof(float), &bytes)) qor_ffi::programming_fault("scratch size overflows");
  auto region = qor_ffi::os::LockedRegion::map(bytes);
  if (!region) return std::unexpected(ScratchError{bytes, region.error().text()});
  Scratch s;
  s.region_ = std::move(*region);
  s.count_ = count;
  float* p = s.data();
  // Compared by bits, so -0.0 is written out; +0.0 is skipped, which relies on the mapping
  // starting zeroed.
  if (std::bit_cast<std::uint32_t>(fill) != 0)
    for (std::size_t i = 0; i < count; ++i) p[i] = fill;
  const bool locked = count != 0 && lock_fits(s.region_.mapped_len()) && s.region_.lock().has_value();
  if (!locked && count != 0) {
    // Unlocked: make every page resident before the realtime side reads it.
    const std::size_t step = 4096 / sizeof(float);
    for (std::size_t i = 0; i < count; i += step) p[i] = fill;
    p[count - 1] = fill;
  }
  return s;
}

std::vector<GraveEntry> graveyard(std::size_t n) {
  std::vector<GraveEntry> g;
  g.reserve(n);
  if (n != 0) {
    // Touch every page of the reserved room, then leave the list empty.
    auto* raw = reinterpret_cast<volatile std::byte*>(g.data());
    const std::size_t len = n * sizeof(GraveEntry);
    for (std::size_t off = 0; off < len; off += 4096) raw[off] = std::byte{0};
    raw[len - 1] = std::byte{0};
  }
  // Size is 0 but capacity at least n, so the first n entries added need no allocation.
  return g;
}

}  // namespace qor_graph::schedule
