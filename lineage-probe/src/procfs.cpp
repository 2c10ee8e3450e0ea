/*
 * Supplies the probe's process facts on Linux from /proc and a few system calls. The parsers work
 * on text alone, while the readers open files, hand the text to them and return errno values as
 * errors. An identity joins the stat and status files of one process with the boot time, which is
 * cached for the life of the program. ProcHost forwards the probe's requests to these functions
 * and writes its output straight to the file descriptors.
 */
#include "qor_lineage_probe/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace qor_lineage_probe::procfs {

namespace {

template <typename T>
bool parse_number(std::string_view text, T& out) {
  // The whole text must be a number that fits the type: "12x", an empty token, or a value too
  // large for the target fails.
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Splits off the next blank-separated token of `rest`.
std::string_view next_token(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  // A line feed ends the token but is not skipped as a blank, so at the end of a line further
  // calls return an empty token.
  std::size_t j = i;
  while (j < rest.size() && !is_space(rest[j]) && rest[j] != '\n') ++j;
  std::string_view token = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return token;
}

// Calls `fn` on each line of `text` (without its line feed) until it returns true.
template <typename Fn>
bool each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (fn(line)) return true;
    // A last line without a line feed has been passed to the callback by now; there is nothing
    // after it.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

std::optional<std::uint64_t> btime_of_line(std::string_view line) {
  constexpr std::string_view key = "btime";
  // The blank after the key is required, so a longer word that merely starts with it does not
  // match. "btime 1700000000" yields 1700000000.
  if (!line.starts_with(key) || line.size() == key.size() || !is_space(line[key.size()])) return std::nullopt;
  line.remove_prefix(key.size());
  std::uint64_t value = 0;
  if (!parse_number(next_token(line), value)) return std::nullopt;
  return value;
}

// "<dir>/<pid>" or "<pid>/<leaf>" into `buf`, NUL-terminated.
std::size_t format_pid(char* buf, std::size_t cap, std::string_view before, std::int32_t pid, std::string_view after) {
  // The capacity bounds only the digits, so the caller must size the buffer for the rest. The
  // longest use here is "/proc/", ten digits, "/exe" and the NUL: 21 bytes.
  std::size_t n = 0;
  std::memcpy(buf, before.data(), before.size());
  n += before.size();
  n = static_cast<std::size_t>(std::to_chars(buf + n, buf + cap, pid).ptr - buf);
  std::memcpy(buf + n, after.data(), after.size());
  n += after.size();
  buf[n] = '\0';
  return n;
}

// Reads a small /proc file under `dirfd` whole into `buf` (NUL-terminated).
// These files are generated whole on the first read, so a read that returns
// less than asked has reached the end: no second read to see the end.
std::expected<std::size_t, int> read_small(int dirfd, const char* name, char* buf, std::size_t cap) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(normalise_errno(errno));
  std::size_t have = 0;
  // One byte is kept for the NUL. A file longer than that is cut off there without an error, so
  // the buffers must be large enough for the fields wanted.
  while (have + 1 < cap) {
    const std::size_t want = cap - 1 - have;
    const ssize_t n = ::read(fd, buf + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may change errno.
      const int err = normalise_errno(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    have += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < want) break;
  }
  ::close(fd);
  buf[have] = '\0';
  return have;
}

// Boot time from /proc/stat, read once per run: every start time of one run
// is computed against the same boot time, so two readings of one process agree.
// /proc/stat has lines of many kilobytes (interrupt counts): stream through it.
std::expected<std::uint64_t, int> boot_time() {
  // Only a success is remembered; after a failure the next call reads the file again.
  static bool known = false;
  static std::uint64_t value = 0;
  if (known) return value;
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  char buf[4096];
  std::size_t have = 0;
  bool skipping = false;  // inside a line longer than the buffer
  std::optional<std::uint64_t> found;
  for (;;) {
    // The steps at the end of the loop leave room in the buffer, so a read of zero bytes does mean
    // the end of the file.
    const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const bool eof = n == 0;
    have += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (;;) {
      auto* nl = static_cast<char*>(std::memchr(buf + start, '\n', have - start));
      if (nl == nullptr) break;
      const std::string_view line(buf + start, static_cast<std::size_t>(nl - (buf + start)));
      // While skipping, the text up to the first line feed is the tail of an overlong line and
      // must not be parsed as a line of its own. That line feed ends the skipping.
      if (!skipping && !found) found = btime_of_line(line);
      skipping = false;
      start = static_cast<std::size_t>(nl - buf) + 1;
    }
    if (eof) {
      // The file may end without a line feed; what is left is then the last line.
      if (!skipping && !found && start < have) found = btime_of_line(std::string_view(buf + start, have - start));
      break;
    }
    if (found) break;
    // A full buffer without a line feed holds part of a line far longer than the one sought, so it
    // is dropped.
    if (start == 0 && have == sizeof buf) {
      skipping = true;
      have = 0;
    } else {
      // The unfinished line moves to the front, where the next read completes it.
      std::memmove(buf, buf + start, have - start);
      have -= start;
    }
  }
  ::close(fd);
  // A read error ends the loop as well, so it is reported just like a file that lacks the line.
  if (!found) return std::unexpected(EPROTO);
  known = true;
  value = *found;
  return value;
}

std::uint64_t ticks_per_second() {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  // Falls back to 100 when sysconf gives no usable value.
  return hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view text) noexcept {
  const std::size_t open = text.find('(');
  // The command name may itself contain blanks and parentheses, so the last closing one marks its
  // end. In "70 (a) b) S 60 50" the name is "a) b", and the fields start at S.
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open || open == 0) {
    return std::nullopt;
  }
  StatFields out;
  std::string_view head = text.substr(0, open);
  if (!parse_number(next_token(head), out.pid)) return std::nullopt;
  // After the name: state, ppid, pgrp, then sixteen more fields up to starttime.
  std::string_view rest = text.substr(close + 1);
  // Index 0 is the state, 1 the parent, 2 the process group and 19 the start time. A text cut off
  // before the twentieth field is refused.
  std::string_view fields[20];
  for (auto& f : fields) {
    f = next_token(rest);
    if (f.empty()) return std::nullopt;
  }
  if (!parse_number(fields[1], out.ppid) || !parse_number(fields[2], out.pgid) ||
      !parse_number(fields[19], out.start_ticks)) {
    return std::nullopt;
  }
  return out;
}

std::optional<StatusFields> parse_status(std::string_view text) noexcept {
  StatusFields out;
  bool have_tgid = false;
  bool have_uid = false;
  each_line(text, [&](std::string_view line) {
    if (line.starts_with("Tgid:")) {
      line.remove_prefix(5);
      have_tgid = parse_number(next_token(line), out.tgid);
    } else if (line.starts_with("Uid:")) {
      line.remove_prefix(4);
      // The line lists the real user first and the effective one second. The left-to-right order
      // of && keeps the two tokens from being swapped.
      have_uid = parse_number(next_token(line), out.real_uid) && parse_number(next_token(line), out.uid);
    }
    // Returning true stops the walk once both lines are parsed.
    return have_tgid && have_uid;
  });
  if (!have_tgid || !have_uid) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) noexcept {
  std::optional<std::uint64_t> found;
  each_line(text, [&](std::string_view line) {
    found = btime_of_line(line);
    return found.has_value();
  });
  return found;
}

StartTime start_time(std::uint64_t boot_sec, std::uint64_t start_ticks, std::uint64_t ticks_per_second) noexcept {
  // Avoids a division by zero.
  if (ticks_per_second == 0) ticks_per_second = 100;
  // With boot time 1700000000, 12345 ticks and 100 ticks per second this gives 1700000123 seconds
  // and 450000 microseconds. The remainder is smaller than the divisor, so the microseconds stay
  // below one million.
  return StartTime{boot_sec + start_ticks / ticks_per_second,
                   (start_ticks % ticks_per_second) * 1'000'000 / ticks_per_second};
}

// A process that is gone gives ENOENT when its /proc entry is opened, but ESRCH when an already
// opened one is read. With one value for both, the probe reports the same refusal.
int normalise_errno(int err) noexcept { return err == ENOENT ? ESRCH : err; }

std::expected<Identity, int> read_identity(std::int32_t pid) noexcept {
  if (pid <= 0) return std::unexpected(ESRCH);
  char dir[32];
  format_pid(dir, sizeof dir, "/proc/", pid, "");
  // Both files are opened relative to this one directory, which stays tied to the process it was
  // opened for. If the pid is reused in between, the reads fail instead of mixing two processes.
  const int dirfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return std::unexpected(normalise_errno(errno));
  char stat_text[1024];
  char status_text[4096];
  auto stat_len = read_small(dirfd, "stat", stat_text, sizeof stat_text);
  // Without stat there is no need for status; its error is carried over to keep the types alike.
  auto status_len = stat_len ? read_small(dirfd, "status", status_text, sizeof status_text) : stat_len;
  ::close(dirfd);
  if (!stat_len) return std::unexpected(stat_len.error());
  if (!status_len) return std::unexpected(status_len.error());

  const auto stat = parse_stat(std::string_view(stat_text, *stat_len));
  const auto status = parse_status(std::string_view(status_text, *status_len));
  // EPROTO has no case of its own in the probe, so unreadable text ends up as ShortMetadata.
  if (!stat || !status) return std::unexpected(EPROTO);
  // /proc also answers for thread ids. For thread 71 of process 70, stat says 71 but Tgid says 70,
  // and it is treated as no such process.
  if (status->tgid != stat->pid) return std::unexpected(ESRCH);
  const auto boot = boot_time();
  if (!boot) return std::unexpected(boot.error());
  const StartTime start = start_time(*boot, stat->start_ticks, ticks_per_second());
  return Identity{
      .pid = static_cast<std::uint32_t>(stat->pid),
      .ppid = static_cast<std::uint32_t>(stat->ppid),
      .pgid = static_cast<std::uint32_t>(stat->pgid),
      .uid = status->uid,
      .real_uid = status->real_uid,
      .start_sec = start.sec,
      .start_usec = start.usec,
  };
}

std::expected<std::size_t, int> read_executable(std::int32_t pid, std::span<char> out) noexcept {
  if (pid <= 0) return std::unexpected(ESRCH);
  char link[40];
  format_pid(link, sizeof link, "/proc/", pid, "/exe");
  // readlink adds no NUL and cuts a long path without an error. The probe therefore zeroes the
  // buffer beforehand and refuses a length equal to the capacity.
  const ssize_t n = ::readlink(link, out.data(), out.size());
  if (n < 0) return std::unexpected(normalise_errno(errno));
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, int> list_group(std::int32_t pgid, std::span<std::uint32_t> out) noexcept {
  // Aligned for the directory records that are read in place. The buffer is shared between calls,
  // so two listings must not run at once.
  alignas(8) static char entries[32768];
  const int procfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procfd < 0) return std::unexpected(errno);
  std::size_t count = 0;
  // Stops when the output is full, so a result as large as the space offered tells the caller that
  // members may be missing.
  while (count < out.size()) {
    const ssize_t n = ::getdents64(procfd, entries, sizeof entries);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(procfd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n && count < out.size();) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + off);
      // Advances before the tests below, so that continue moves on to the next entry. Records vary
      // in length.
      off += entry->d_reclen;
      std::int32_t pid = 0;
      // Only names made up of digits are processes; others, such as "self", are passed over.
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || !parse_number(std::string_view(entry->d_name), pid)) {
        continue;
      }
      char name[32];
      format_pid(name, sizeof name, "", pid, "/stat");
      char text[1024];
      auto len = read_small(procfd, name, text, sizeof text);
      if (!len) continue;  // gone meanwhile
      const auto stat = parse_stat(std::string_view(text, *len));
      if (stat && stat->pgid == pgid) out[count++] = static_cast<std::uint32_t>(pid);
    }
  }
  ::close(procfd);
  // The result is in bytes, not pids, as group_pids() expects.
  return count * sizeof(std::uint32_t);
}

std::expected<std::int64_t, int> ProcHost::monotonic_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::unexpected(errno);
  // Widened before the multiplication, which would overflow a 32-bit time type.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

OwnIds ProcHost::own_ids() {
  return OwnIds{
      .pid = ::getpid(),
      .pgrp = ::getpgrp(),
      .uid = ::getuid(),
      .euid = ::geteuid(),
      .gid = ::getgid(),
      .egid = ::getegid(),
  };
}

std::int32_t ProcHost::parent_pid() { return ::getppid(); }

std::expected<Identity, int> ProcHost::info(std::int32_t pid) { return read_identity(pid); }

std::expected<std::size_t, int> ProcHost::path(std::int32_t pid, std::span<char, kPathCapacity> out) {
  return read_executable(pid, out);
}

std::expected<std::size_t, int> ProcHost::list_group(std::int32_t pgid, std::span<std::uint32_t> out) {
  // The qualified name picks the free function; unqualified, the call would find this method and
  // recurse without end.
  return procfs::list_group(pgid, out);
}

std::expected<std::size_t, int> ProcHost::write_out(std::span<const char> bytes) {
  for (;;) {
    // Writes once and returns what was taken, leaving it to go() to judge a short count. Only an
    // interrupted call is repeated.
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Output goes straight to the descriptor, so nothing is buffered here.
bool ProcHost::flush_out() { return true; }

void ProcHost::write_err(std::string_view line) {
  char buf[64];
  // Leaves room for the line feed: text beyond 63 characters is cut. Word and line feed go out in
  // one write.
  const std::size_t n = line.size() < sizeof buf - 1 ? line.size() : sizeof buf - 1;
  std::memcpy(buf, line.data(), n);
  buf[n] = '\n';
  // Other errors are ignored, as the exit status still reports the refusal.
  while (::write(STDERR_FILENO, buf, n + 1) < 0 && errno == EINTR) {
  }
}

}  // namespace qor_lineage_probe::procfs
