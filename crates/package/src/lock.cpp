/*
 * Guards a folder with an exclusive flock on its .lock file, which also holds a JSON record of the
 * process holding it. Lock::acquire takes the lock, keeps the record it found, then writes and
 * syncs its own; the destructor empties the file and unlocks it. Lock::probe and read let others
 * see the holder without keeping the lock. The flock decides who holds the folder, and the record
 * only describes the holder.
 */
#include "qor_package/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qor_ffi/files.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"

namespace qor_package::lock {

using qor_ffi::os::Error;

LockInfo for_this_process(std::string core_version, std::string socket_path) {
  return LockInfo{static_cast<std::uint32_t>(::getpid()), qor_ffi::os::boot_id(), qor_ffi::os::hostname(),
                  std::move(core_version), std::move(socket_path)};
}

// The key names must match those decode looks up, and strings go through append_string for
// quoting.
std::string encode(const LockInfo& i) {
  std::string out = fmt::format("{{\"pid\":{},\"bootId\":", i.pid);
  qor_json::append_string(out, i.boot_id);
  out += ",\"hostname\":";
  qor_json::append_string(out, i.hostname);
  out += ",\"coreVersion\":";
  qor_json::append_string(out, i.core_version);
  out += ",\"socketPath\":";
  qor_json::append_string(out, i.socket_path);
  out += "}";
  return out;
}

// Each of the five fields must be present with the right type, or the result is empty; other keys
// are ignored.
std::optional<LockInfo> decode(std::string_view text) {
  auto v = qor_json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto str = [&](const char* k) -> std::optional<std::string> {
    const qor_json::Value* m = v->find(k);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return std::string(m->as_string());
  };
  const qor_json::Value* pid = v->find("pid");
  std::uint64_t p = 0;
  if (pid == nullptr || !pid->get_u64()) return std::nullopt;
  p = pid->get_u64().value_or(0);
  auto b = str("bootId"), h = str("hostname"), c = str("coreVersion"), s = str("socketPath");
  // The range test comes before the cast below, which would turn a pid of 4294967296 into 0.
  if (p > 0xffffffffu || !b || !h || !c || !s) return std::nullopt;
  return LockInfo{static_cast<std::uint32_t>(p), *b, *h, *c, *s};
}

std::optional<LockInfo> read(const io::Root& root) {
  auto bytes = io::read(root, ".lock");
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

namespace {
// pread starts at offset 0 whatever the descriptor's position and leaves that position alone. A
// read error ends the loop just as the end of file does, so the result may be partial.
std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return out;
}
}  // namespace

Result<Lock> Lock::acquire(const io::Root& root, const LockInfo& info) {
  const auto path = root.full(".lock");
  int fd = ::openat(root.fd(), ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return std::unexpected(error::io(fmt::format("open {}", path.string()), Error::last()));
  qor_ffi::Fd file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(error::io(fmt::format("open {}", path.string()), Error::os(EPERM)));
  if (!qor_ffi::os::flock_exclusive_nonblocking(fd)) {
    file.reset();
    // The record inside is optional, as the holder may not have written it yet.
    return std::unexpected(PackageError{error::Locked{read(root)}});
  }
  Lock lock;
  lock.path_ = path;
  // Must run before ftruncate erases the old record. A record still present points to a holder
  // whose destructor did not empty the file.
  lock.previous_ = decode(read_fd(fd));
  const std::string rec = encode(info);
  if (::ftruncate(fd, 0) != 0) return std::unexpected(error::io("truncate .lock", Error::last()));
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(error::io("seek .lock", Error::last()));
  std::string_view rest = rec;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::io("write .lock", Error::last()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (auto s = qor_ffi::os::full_fsync_result(fd); !s) return std::unexpected(error::io("sync .lock", s.error()));
  // Set last, so on the error returns above ~Lock finds no descriptor and does nothing.
  lock.file_ = std::move(file);
  return lock;
}

// An empty outer result means no held lock was found; an empty inner one means the lock is held
// but its record could not be decoded.
std::optional<std::optional<LockInfo>> Lock::probe(const std::filesystem::path& folder) {
  const auto path = folder / ".lock";
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  qor_ffi::Fd file(fd);
  if (qor_ffi::os::flock_exclusive_nonblocking(fd)) {
    (void)qor_ffi::os::flock_unlock(fd);
    return std::nullopt;
  }
  auto bytes = read_fd(fd);
  return std::optional<std::optional<LockInfo>>(decode(bytes));
}

// The file is emptied while the lock is still held; after unlocking, that could erase the next
// holder's record. The file itself stays, so later processes lock the same one.
Lock::~Lock() {
  if (!file_) return;
  (void)::ftruncate(file_.get(), 0);
  (void)qor_ffi::os::flock_unlock(file_.get());
  file_.reset();
}

}  // namespace qor_package::lock
