#include "qor_log/salt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "qor_ffi/clock.hpp"
#include "qor_ffi/digest.hpp"
#include "qor_ffi/dirfd.hpp"
#include "qor_ffi/fd.hpp"
#include "qor_ffi/files.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_log/record.hpp"
#include "text.hpp"

namespace qor_log {

namespace {

// The set-once process salt: 0 unset, 1 being written, 2 set (bytes readable).
std::atomic<int> g_salt_state{0};
Salt g_salt{};

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// When the system's random source fails the salt still has to differ between
// processes: hash what varies (clocks, process and thread ids, an address).
Salt fallback_salt() noexcept {
  qor_ffi::digest::Sha256 h;
  const std::uint64_t parts[] = {
      qor_ffi::clock::now_ticks(), wall_now_ns(), static_cast<std::uint64_t>(::getpid()),
      static_cast<std::uint64_t>(::gettid()), reinterpret_cast<std::uintptr_t>(&h)};
  h.update(parts, sizeof parts);
  const auto d = std::move(h).finalize();
  Salt s{};
  std::memcpy(s.data(), d.data(), s.size());
  return s;
}

}  // namespace

std::expected<Salt, Error> detail::random_salt() {
  Salt s{};
  if (const auto r = qor_ffi::os::getentropy(s); !r) {
    return std::unexpected(Error{fmt::format("getentropy: errno {}", r.error().code)});
  }
  return s;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    qor_ffi::digest::Sha256 h;
    h.update(key);
    const auto d = std::move(h).finalize();
    std::memcpy(k.data(), d.data(), d.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlock> pad{};
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  qor_ffi::digest::Sha256 inner;
  inner.update(pad);
  inner.update(data);
  const auto inner_digest = std::move(inner).finalize();
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  qor_ffi::digest::Sha256 outer;
  outer.update(pad);
  outer.update(inner_digest);
  return std::move(outer).finalize();
}

std::string hash_keyed(const Salt& key, std::string_view name) {
  const auto mac = hmac_sha256(key, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  return "h:" + writer::to_hex(std::span(mac.data(), 4));
}

Value Value::hashed(std::string_view name) { return Value(hash_keyed(process_salt(), name)); }

bool set_process_salt(const Salt& salt) noexcept {
  int expected = 0;
  if (!g_salt_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  g_salt = salt;
  g_salt_state.store(2, std::memory_order_release);
  return true;
}

std::optional<Salt> process_salt_if_set() noexcept {
  for (;;) {
    const int s = g_salt_state.load(std::memory_order_acquire);
    if (s == 0) return std::nullopt;
    if (s == 2) return g_salt;
    std::this_thread::yield();  // another thread is between its claim and its store
  }
}

Salt process_salt() {
  if (const auto s = process_salt_if_set()) return *s;
  const auto fresh = detail::random_salt();
  set_process_salt(fresh ? *fresh : fallback_salt());
  return *process_salt_if_set();  // ours, or the one a concurrent first use set
}

namespace writer {

std::optional<Salt> parse_salt(std::string_view text) noexcept {
  text = detail::trim(text);
  if (text.size() != 32) return std::nullopt;
  Salt s{};
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    s[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return s;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(detail::kHexDigits[b >> 4]);
    out.push_back(detail::kHexDigits[b & 0xF]);
  }
  return out;
}

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

enum class ReadResult { Absent, Unreadable, Read };

// Reads the whole "salt" file (a valid one is 32 bytes; anything up to 4 KiB is read
// so that its length can be reported).
ReadResult read_salt_file(int dirfd, std::string& text, std::uint64_t& size) {
  auto fd = qor_ffi::dirfd::open_read(dirfd, "salt");
  if (!fd) return ReadResult::Absent;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return ReadResult::Unreadable;
  size = static_cast<std::uint64_t>(st.st_size);
  char buf[4096];
  text.clear();
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::Unreadable;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() >= sizeof buf) break;
  }
  return ReadResult::Read;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}


// Writes a fresh salt to a temporary and renames it to "salt": replacing
// whatever is there, or only when nothing is. A failure to rename is no error:
// the caller reads back whichever file won.
std::optional<Error> place_new_salt(int dirfd, bool replace) {
  const auto salt = detail::random_salt();
  if (!salt) return salt.error();
  const std::string temp = fmt::format("salt.{}.{}.tmp", ::getpid(), g_temp_counter.fetch_add(1));
  auto fd = qor_ffi::dirfd::create_excl(dirfd, temp, 0600);
  if (!fd) return Error{fmt::format("the salt file could not be made: {}", fd.error().text())};
  const bool written = write_all(fd->get(), to_hex(*salt)) && qor_ffi::os::full_fsync(fd->get());
  fd->reset();
  if (!written) {
    (void)qor_ffi::dirfd::unlink(dirfd, temp);
    return Error{"the salt file could not be written"};
  }
  const auto renamed =
      replace ? qor_ffi::dirfd::rename(dirfd, temp, "salt") : qor_ffi::dirfd::rename_excl(dirfd, temp, "salt");
  if (renamed) {
    (void)qor_ffi::os::full_fsync(dirfd);  // make the new name durable too
  } else {
    (void)qor_ffi::dirfd::unlink(dirfd, temp);
  }
  return std::nullopt;
}

constexpr auto kRepairLockWait = std::chrono::seconds(2);

// Replaces a damaged "salt" while holding an exclusive lock on the folder, and
// only when it is still damaged once the lock is held: of several processes
// that found it damaged, exactly one replaces it and the others then read what
// that one wrote. (Replacing without the lock lets a later replacement take
// away a salt that an earlier process has already read back and kept.) The
// lock is the folder's own, taken on a descriptor of its own so that threads
// of one process exclude each other too, and it goes with the descriptor,
// even when its holder dies.
std::optional<std::string> repair(int dirfd) {
  const qor_ffi::Fd lock(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock) return fmt::format("the folder could not be opened for its lock: {}", qor_ffi::os::errno_text(errno));
  const auto until = std::chrono::steady_clock::now() + kRepairLockWait;
  while (!qor_ffi::os::flock_exclusive_nonblocking(lock.get())) {
    if (errno != EWOULDBLOCK) return fmt::format("the folder could not be locked: {}", qor_ffi::os::errno_text(errno));
    if (std::chrono::steady_clock::now() >= until) return std::string("another process held the folder's lock for 2 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string text;
  std::uint64_t size = 0;
  switch (read_salt_file(dirfd, text, size)) {
    case ReadResult::Read:
      if (parse_salt(text)) return std::nullopt;  // another process repaired it first
      if (auto e = place_new_salt(dirfd, true)) return e->message;
      return std::nullopt;
    case ReadResult::Absent:
      if (auto e = place_new_salt(dirfd, false)) return e->message;
      return std::nullopt;
    case ReadResult::Unreadable:
      return std::nullopt;  // the next attempt says so
  }
  return std::nullopt;
}

}  // namespace

std::expected<FolderSalt, Error> folder_salt(int dirfd) {
  std::optional<std::string> note;
  std::optional<std::string> last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    last.reset();
    std::string text;
    std::uint64_t size = 0;
    switch (read_salt_file(dirfd, text, size)) {
      case ReadResult::Read: {
        if (const auto s = parse_salt(text)) return FolderSalt{*s, note};
        // Empty or damaged (say, cut short by a crash): replace it, or every later
        // session would fall back to a salt of its own.
        if (auto why = repair(dirfd))
          return std::unexpected(Error{fmt::format("the salt file holds {} bytes, not 32 hex ({})", size, *why)});
        note = fmt::format("the salt file holds {} bytes, not 32 hex (replaced)", size);
        break;
      }
      case ReadResult::Unreadable:
        last = "the salt file is unreadable";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      case ReadResult::Absent:
        // A new file never replaces one another process made meanwhile; the next
        // attempt reads whichever file won.
        if (auto e = place_new_salt(dirfd, false)) return std::unexpected(*e);
        break;
    }
  }
  return std::unexpected(Error{last.value_or("the salt file could not be settled")});
}

}  // namespace writer

}  // namespace qor_log
