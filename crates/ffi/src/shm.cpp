/*
 * Creates, opens and removes POSIX shared-memory regions whose names carry a listener's port.
 * TelemetryShm::create clears a stale object of that name, makes a new one exclusively and maps it
 * read-write, keeping only a read-only descriptor to hand out; TelemetryShmReader maps the same
 * region read-only by name. The name and the memory end separately: unlinked_ records that the
 * name has been given up, while the mapping lasts until the destructor. remove_dead_regions sweeps
 * up the names left by processes that are gone.
 */
#include "qor_ffi/shm.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/core.h>

#include "qor_ffi/programming_fault.hpp"

namespace qor_ffi::shm {

namespace detail {
// Runs inside TelemetryShm::create, between the removal and the exclusive create. An object made
// here under the same name turns the result into Exists.
void (*g_after_stale_removal)(const std::string& name) = nullptr;
}

namespace {

ShmError io(std::string op, std::string name, int e) { return ShmError{ShmError::Kind::Io, std::move(op), std::move(name), e, 0}; }

// The C calls stop at the first NUL, so a longer name with one inside would silently mean a
// different, shorter object.
std::string c_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) programming_fault("shm names have no NUL");
  return std::string(name);
}

// Gives the port in host byte order. A socket of another family, such as AF_UNIX, yields
// EAFNOSUPPORT.
std::expected<std::uint16_t, int> local_port(int sock) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::unexpected(errno);
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return std::unexpected(EAFNOSUPPORT);
}

}  // namespace

std::string object_name(std::uint16_t port) { return fmt::format("/qor-core-{}", port); }

std::string ShmError::text() const {
  switch (kind) {
    case Kind::Io: return fmt::format("{} {}: {}", op, name, os::errno_text(errnum));
    case Kind::Exists:
      return fmt::format("{} reappeared between unlink and O_EXCL create (another process); running without telemetry", name);
    case Kind::TooSmall: return fmt::format("{} is {} bytes, smaller than the {}-byte struct", name, size, kLayoutBytes);
  }
  return {};
}

std::expected<Fd, os::Error> open(std::string_view name, int flags, mode_t mode) {
  const std::string n = c_name(name);
  int fd = ::shm_open(n.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os::Error::last());
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return Fd(fd);
}

// True means this call removed the name, false that there was none. create accepts both;
// remove_dead_regions reports only the first.
std::expected<bool, os::Error> unlink(std::string_view name) {
  const std::string n = c_name(name);
  if (::shm_unlink(n.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os::Error::last());
}

// --------------------------------------------------------------------- reader

std::expected<TelemetryShmReader, ShmError> TelemetryShmReader::open(std::string_view name) {
  auto fd = shm::open(name, O_RDONLY, 0);
  if (!fd) return std::unexpected(io("shm_open(O_RDONLY)", std::string(name), fd.error().code));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(io("fstat", std::string(name), errno));
  // Touching a mapped page beyond the object's end raises SIGBUS, so a short object is refused
  // before mapping. A longer one is accepted and only its first kRegionBytes are mapped.
  if (st.st_size < static_cast<off_t>(kRegionBytes))
    return std::unexpected(ShmError{ShmError::Kind::TooSmall, {}, std::string(name), 0, static_cast<std::uint64_t>(st.st_size)});
  void* p = ::mmap(nullptr, kRegionBytes, PROT_READ, MAP_SHARED, fd->get(), 0);
  if (p == MAP_FAILED) return std::unexpected(io("mmap(PROT_READ)", std::string(name), errno));
  return TelemetryShmReader(static_cast<const std::byte*>(p));
}

TelemetryShmReader::~TelemetryShmReader() {
  if (base_ != nullptr) ::munmap(const_cast<std::byte*>(base_), kRegionBytes);
}

// --------------------------------------------------------------------- handle

std::expected<TelemetryShm, ShmError> TelemetryShm::create(int listener, IdentityReader identity) {
  auto port = local_port(listener);
  if (!port) return std::unexpected(io("local_addr", "", port.error()));
  const std::string name = object_name(*port);

  // Unlinking drops only the name: a process that still has the old region mapped keeps its
  // memory.
  if (auto r = shm::unlink(name); !r) return std::unexpected(io("shm_unlink", name, r.error().code));
  if (detail::g_after_stale_removal) detail::g_after_stale_removal(name);

  // O_EXCL makes this fail when the name exists, so the region is never one that somebody else
  // made and may still write.
  int w = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (w < 0) {
    if (errno == EEXIST) return std::unexpected(ShmError{ShmError::Kind::Exists, {}, name, 0, 0});
    return std::unexpected(io("shm_open(O_CREAT|O_EXCL)", name, errno));
  }
  Fd writable(w);
  // From here on the name is ours: every failure removes it again.
  auto fail = [&](const char* op, int e) {
    ::shm_unlink(name.c_str());
    // Removes the name but not the mapping; a caller that has already mapped must unmap first.
    return std::unexpected(io(op, name, e));
  };
  // A new object has length zero, and the page writes below would fault without this.
  if (::ftruncate(w, static_cast<off_t>(kRegionBytes)) != 0) return fail("ftruncate", errno);
  void* p = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, w, 0);
  if (p == MAP_FAILED) return fail("mmap", errno);
  auto* base = static_cast<std::byte*>(p);
  volatile std::byte* v = base;
  // One write per 4096 bytes brings the pages in now instead of at first use. The volatile pointer
  // keeps the compiler from dropping the stores.
  for (std::size_t off = 0; off < kRegionBytes; off += 4096) v[off] = std::byte{0};
  v[kRegionBytes - 1] = std::byte{0};

  // A second open by name is needed because a duplicate of `w` would share its read-write access
  // mode.
  int r = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (r < 0) {
    // Saved first, since munmap may overwrite errno.
    const int e = errno;
    ::munmap(base, kRegionBytes);
    return fail("shm_open(O_RDONLY)", e);
  }
  // `writable` closes here; the mapping stays.
  return TelemetryShm(name, base, Fd(r), *port, identity);
}

// The source is left with a null base_ and unlinked_ set, so its destructor returns at once and
// its unlink() does nothing.
TelemetryShm::TelemetryShm(TelemetryShm&& o) noexcept
    : name_(std::move(o.name_)),
      base_(std::exchange(o.base_, nullptr)),
      reader_(std::move(o.reader_)),
      port_(o.port_),
      identity_(o.identity_),
      unlinked_(o.unlinked_.exchange(true)) {}

TelemetryShm::~TelemetryShm() {
  if (base_ == nullptr) return;
  // If unlink() has not run, the name is opened afresh and the identity found there is compared
  // with our own. When identity_ is null, the open fails or either identity is missing, the name
  // stays and only the mapping goes.
  if (!unlinked_.load(std::memory_order_acquire)) {
    if (auto other = TelemetryShmReader::open(name_); other && identity_ != nullptr) {
      const auto mine = identity_(bytes());
      const auto theirs = identity_(other->bytes());
      // Leave a name that now belongs to another engine's region alone.
      if (mine && theirs && *mine == *theirs && !unlinked_.exchange(true, std::memory_order_acq_rel))
        ::shm_unlink(name_.c_str());
    }
  }
  ::munmap(base_, kRegionBytes);
}

std::expected<Fd, os::Error> TelemetryShm::dup_reader_fd() const {
  // Plain dup would clear close-on-exec on the copy. The caller owns the new descriptor, and
  // closing it leaves reader_ open.
  int d = ::fcntl(reader_.get(), F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(os::Error::last());
  return Fd(d);
}

std::expected<void, os::Error> TelemetryShm::unlink() {
  // Setting the flag before the attempt lets just one caller try; later calls return success, and
  // the destructor leaves the name alone.
  if (unlinked_.exchange(true, std::memory_order_acq_rel)) return {};
  if (auto r = shm::unlink(name_); !r) return std::unexpected(r.error());
  return {};
}

namespace {

// The port of a region's file name in the shared-memory folder, or nothing
// when the name is not one of ours.
std::optional<std::uint16_t> region_port(std::string_view file) {
  constexpr std::string_view kPrefix = "qor-core-";
  if (!file.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = file.substr(kPrefix.size());
  // Accepts only the form object_name writes: "qor-core-8080" gives 8080, while "qor-core-" and
  // "qor-core-08080" give nothing. Five digits at most keep the number within unsigned, and the
  // check below turns away 70000.
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Whether the region open at `fd` names a process that is gone.
bool names_a_gone_process(int fd, PidReader pid_of) {
  void* p = ::mmap(nullptr, kRegionBytes, PROT_READ, MAP_SHARED, fd, 0);
  // A region that cannot be read counts as live, so it is kept.
  if (p == MAP_FAILED) return false;
  const auto pid = pid_of(std::span<const std::byte>(static_cast<const std::byte*>(p), kRegionBytes));
  ::munmap(p, kRegionBytes);
  // 0 would ask about this process's group, and a number past pid_t about nothing.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists under
  // another user, so only ESRCH counts as gone.
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::vector<std::string> remove_dead_regions(PidReader pid_of) {
  // Linux keeps the objects as files of this folder; their names are the
  // objects' names without the leading "/".
  constexpr const char* kFolder = "/dev/shm";
  std::vector<std::string> removed;
  DIR* dir = ::opendir(kFolder);
  if (dir == nullptr) return removed;
  const uid_t me = ::geteuid();
  // Collected first, so that no entry is removed while the folder is still being read.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir))
    if (region_port(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(dir);
  for (const auto& file : names) {
    const std::string name = "/" + file;
    auto fd = open(name, O_RDONLY | O_NOFOLLOW, 0);
    if (!fd) continue;
    struct stat st{};
    // The size check comes before pid_of gets a span of kRegionBytes, and regions of other users
    // are passed over.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me ||
        st.st_size < static_cast<off_t>(kRegionBytes))
      continue;
    if (!names_a_gone_process(fd->get(), pid_of)) continue;
    // Only while the name still refers to the object read: an engine
    // starting on that port meanwhile made a region of its own.
    struct stat now{};
    const std::string path = std::string(kFolder) + "/" + file;
    if (::lstat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) continue;
    // False means somebody else removed the name first, and it is then not reported.
    if (auto u = unlink(name); u && *u) removed.push_back(name);
  }
  return removed;
}

std::uint64_t instance_id() {
  for (;;) {
    std::uint64_t v = 0;
    if (::getentropy(&v, sizeof v) != 0) programming_fault("getentropy failed");
    // Keeps the low 53 bits, so the result lies between 1 and 9007199254740991 and a double holds
    // it exactly. Zero is drawn again.
    v &= (std::uint64_t{1} << 53) - 1;
    if (v != 0) return v;
  }
}

}  // namespace qor_ffi::shm
