/*
 * Wraps openat and its relatives so that entries are reached by a single name inside an already
 * open folder. Names go through name_c first, which bars anything that leads to another folder,
 * and opens refuse symlinks. Failures come back as an Error, except in readlink and free_bytes,
 * which answer with an empty optional. Listings read raw entries from the kernel and move the
 * descriptor's shared position, so two listings of one descriptor must not overlap.
 */
#include "qor_ffi/dirfd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

#include "qor_ffi/utf8.hpp"

namespace qor_ffi::dirfd {
namespace {

// Must receive the system call's result directly, before anything else can change errno.
std::expected<void, Error> ok_or_errno(int rc) {
  if (rc != 0) return std::unexpected(Error::last());
  return {};
}

}  // namespace

// Accepts one plain path component and returns it as a string with a terminating NUL for the
// system calls. An inner NUL has to be refused because the kernel would stop there and act on a
// shorter name.
std::expected<std::string, Error> name_c(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(Error::invalid_input("a name holds a NUL byte"));
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::unexpected(Error::os(EINVAL));
  return std::string(name);
}

std::expected<Fd, Error> open(int dirfd, std::string_view name, int flags, mode_t mode) {
  auto n = name_c(name);
  if (!n) return std::unexpected(n.error());
  // As the name holds no slash, O_NOFOLLOW on the last component covers the whole path. The mode
  // matters only when the flags create a file.
  int fd = ::openat(dirfd, n->c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(Error::last());
  return Fd(fd);
}

std::expected<Fd, Error> create_excl(int dirfd, std::string_view name, mode_t mode) {
  return open(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, mode);
}

std::expected<Fd, Error> open_append(int dirfd, std::string_view name, mode_t mode) {
  // Opened non-blocking so a FIFO at the name cannot hang us; cleared below
  // once the entry is known to be a plain file.
  auto fd = open(dirfd, name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, mode);
  if (!fd) return fd;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(Error::last());
  // A link count other than 1 is refused as well: with a second hard link, appending would also
  // change a file known under another name.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(Error::os(EPERM));
  // The current flags are read first so that clearing O_NONBLOCK leaves O_APPEND in place.
  int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(Error::last());
  return fd;
}

// O_NONBLOCK lets the open of a FIFO return without waiting for a writer. The type is not checked
// here and the flag stays set on the descriptor.
std::expected<Fd, Error> open_read(int dirfd, std::string_view name) {
  return open(dirfd, name, O_RDONLY | O_NONBLOCK, 0);
}

// Describes the entry itself, so a symlink is reported as a link and not as its target. A missing
// entry is an empty optional, which keeps "not there" apart from a real failure.
std::expected<std::optional<Stat>, Error> stat(int dirfd, std::string_view name) {
  auto n = name_c(name);
  if (!n) return std::unexpected(n.error());
  struct stat st{};
  if (::fstatat(dirfd, n->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<Stat>{};
    return std::unexpected(Error::last());
  }
  return Stat{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
              static_cast<std::uint64_t>(st.st_nlink), S_ISREG(st.st_mode), S_ISLNK(st.st_mode)};
}

namespace {

// Hands each entry from the descriptor's position on, name and kind, to
// `stop` until it answers true; the names are read into a buffer on the stack.
template <class Stop>
std::expected<bool, Error> any_entry(int dirfd, const Stop& stop) {
  // The buffer is aligned for dirent64 because the records are read in place through a cast.
  alignas(dirent64) char buf[16384];
  for (;;) {
    const ssize_t n = ::getdents64(dirfd, buf, sizeof buf);
    if (n < 0) return std::unexpected(Error::last());
    if (n == 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      // Advances before the name is looked at, so the continue below cannot get stuck on the same
      // record.
      at += e->d_reclen;
      // Record lengths vary and include padding; room bounds the search for the NUL to this
      // record.
      const std::size_t room = e->d_reclen - offsetof(dirent64, d_name);
      const std::string_view name(e->d_name, ::strnlen(e->d_name, room));
      if (name == "." || name == "..") continue;
      if (stop(name, e->d_type)) return true;
    }
  }
}

// Every valid UTF-8 name of the folder from its start, whatever an earlier
// listing left, straight from the kernel: a DIR stream would cost a duplicate
// descriptor and a 32 KiB heap buffer per listing.
template <class Keep>
std::expected<void, Error> each_valid_entry(int dirfd, const Keep& keep) {
  // Rewinding is needed because getdents64 continues from where the last reader of this descriptor
  // stopped.
  if (::lseek(dirfd, 0, SEEK_SET) < 0) return std::unexpected(Error::last());
  auto walked = any_entry(dirfd, [&](std::string_view name, unsigned char kind) {
    if (os::detail::valid_utf8(name)) keep(name, kind);
    // Answering false keeps the walk going to the end of the folder.
    return false;
  });
  if (!walked) return std::unexpected(walked.error());
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, Error> list(int dirfd) {
  std::vector<std::string> names;
  auto walked = each_valid_entry(dirfd, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
  if (!walked) return std::unexpected(walked.error());
  return names;
}

std::expected<std::vector<Entry>, Error> list_entries(int dirfd) {
  std::vector<Entry> entries;
  auto walked = each_valid_entry(dirfd, [&](std::string_view name, unsigned char kind) {
    entries.push_back(Entry{std::string(name), kind});
  });
  if (!walked) return std::unexpected(walked.error());
  return entries;
}

// The name passed to visit points into the stack buffer, so it must be copied if it is kept beyond
// the call.
std::expected<void, Error> each_entry(int dirfd, const std::function<void(std::string_view, unsigned char)>& visit) {
  return each_valid_entry(dirfd, visit);
}

// Unlike the listings, this starts at the descriptor's current position and also passes on names
// that are not valid UTF-8. It stops at the first match and returns false when the entries run
// out.
std::expected<bool, Error> any_name(int dirfd, const std::function<bool(std::string_view)>& stop) {
  return any_entry(dirfd, [&](std::string_view name, unsigned char) { return stop(name); });
}

std::expected<void, Error> rename(int dirfd, std::string_view from, std::string_view to) {
  auto a = name_c(from);
  if (!a) return std::unexpected(a.error());
  auto b = name_c(to);
  if (!b) return std::unexpected(b.error());
  return ok_or_errno(::renameat(dirfd, a->c_str(), dirfd, b->c_str()));
}

// Fails with EEXIST if the target name is taken, where rename would replace it. The kernel checks
// and renames in one step, so there is no gap for another process.
std::expected<void, Error> rename_excl(int dirfd, std::string_view from, std::string_view to) {
  auto a = name_c(from);
  if (!a) return std::unexpected(a.error());
  auto b = name_c(to);
  if (!b) return std::unexpected(b.error());
  return ok_or_errno(::renameat2(dirfd, a->c_str(), dirfd, b->c_str(), RENAME_NOREPLACE));
}

// With flags 0, unlinkat removes files and symlinks but not folders.
std::expected<void, Error> unlink(int dirfd, std::string_view name) {
  auto n = name_c(name);
  if (!n) return std::unexpected(n.error());
  return ok_or_errno(::unlinkat(dirfd, n->c_str(), 0));
}

// The target must be a plain name too, so a link made here points to an entry of the same folder.
std::expected<void, Error> symlink(std::string_view target, int dirfd, std::string_view link_name) {
  auto t = name_c(target);
  if (!t) return std::unexpected(t.error());
  auto l = name_c(link_name);
  if (!l) return std::unexpected(l.error());
  return ok_or_errno(::symlinkat(t->c_str(), dirfd, l->c_str()));
}

std::optional<std::string> readlink(int dirfd, std::string_view name) {
  auto n = name_c(name);
  if (!n) return std::nullopt;
  char buf[1024];
  ssize_t r = ::readlinkat(dirfd, n->c_str(), buf, sizeof buf);
  // readlinkat cuts a long target without telling, so a completely filled buffer is treated as too
  // long; 1023 bytes is the longest target returned.
  if (r <= 0 || static_cast<std::size_t>(r) >= sizeof buf) return std::nullopt;
  std::string_view v(buf, static_cast<std::size_t>(r));
  if (!os::detail::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::uint64_t> free_bytes(int dirfd) {
  struct statvfs s{};
  if (::fstatvfs(dirfd, &s) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users. The product is formed in 128 bits, so
  // it cannot wrap before it is limited to the 64-bit maximum.
  unsigned __int128 b = static_cast<unsigned __int128>(s.f_bavail) * s.f_frsize;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax ? kMax : static_cast<std::uint64_t>(b);
}

}  // namespace qor_ffi::dirfd
