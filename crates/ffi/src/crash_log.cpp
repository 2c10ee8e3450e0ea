/*
 * Keeps one size-capped crash log per process and routes panics into it. Installing publishes a
 * Record once, then sets up the fatal-signal handlers and the panic hook; until there is a Record,
 * appends are dropped. An ordinary panic runs the flush, appends one record and goes on to the
 * previous hook. A panic on a realtime thread just writes a fixed notice and bumps an atomic
 * counter, which record_realtime_panics later turns into log lines from ordinary code. A separate
 * poison flag makes the IO path skip blocks and count them until it is cleared.
 */
#include "qor_ffi/crash_log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/files.hpp"
#include "qor_ffi/signals.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/thread_name.hpp"

namespace qor_ffi::crash_log {
namespace {

constexpr std::string_view kCutMarker = "\n[cut at the cap]\n";
// A ready-made constant, so the realtime path can print it without formatting or allocating.
constexpr std::string_view kRealtimeNotice =
    "qor-core: a panic on a realtime thread; the block plays silence (recorded by control)\n";

// Set once by install_at and never changed or freed afterwards.
struct Record {
  int dirfd;
  std::string full_path;
  std::string file_name;
  std::string label;
};
// Stored by a compare-exchange with release order and read with acquire order, so a thread that
// sees the pointer also sees the filled fields.
std::atomic<const Record*> g_record{nullptr};

std::atomic<std::uint64_t> g_panics{0};
// Number of the last panic recorded on this thread, or 0 for none. The hook sets it and caught()
// takes it, which ties a "caught" line to the right panic without any locking.
thread_local std::uint64_t t_last = 0;
std::atomic<bool> g_full_noted{false};
std::atomic<bool> g_backtrace_done{false};
std::atomic<PanicHook> g_prev_hook{nullptr};
std::atomic<std::function<void(std::uint64_t)>*> g_flush{nullptr};

std::atomic<std::uint64_t> g_rt_panics{0};
// How many realtime panics have been turned into log lines so far; the gap to g_rt_panics is what
// is still to be written.
std::atomic<std::uint64_t> g_rt_written{0};
std::atomic<bool> g_rt_poisoned{false};
std::atomic<std::uint64_t> g_rt_silenced{0};
std::atomic<bool> g_rt_poison_noted{false};

void write_all(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t w = ::write(fd, b.data(), b.size());
    // A short write continues with the rest and an interrupted one is retried. Any other failure
    // ends the loop silently, since the crash path has nowhere to report it.
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    b.remove_prefix(static_cast<std::size_t>(w));
  }
}

// Splits a path into views on p, dropping empty parts and "." but keeping "..". So "/a//b/." and
// "/a/b" compare equal, while "/a/../b" differs from "/b". The views are valid only as long as the
// text behind p.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  while (!p.empty()) {
    std::size_t s = p.find('/');
    std::string_view c = p.substr(0, s);
    if (!c.empty() && c != ".") out.push_back(c);
    if (s == std::string_view::npos) break;
    p.remove_prefix(s + 1);
  }
  return out;
}

std::string backtrace_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("  {:2}: {}\n", i, syms ? syms[i] : "?");
  }
  // backtrace_symbols hands out a single block for the whole array, so one free releases it; free
  // also accepts the null it returns on failure.
  std::free(syms);
  return out;
}

std::uint64_t unix_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void crash_hook(const PanicInfo& info) {
  // This test comes first because the rest of the hook allocates, formats and writes files, none
  // of which a realtime thread may do.
  if (alloc_guard::note_realtime_fault()) {
    // Realtime path: one write, atomics only, no previous hook.
    os::write_stderr_raw(kRealtimeNotice);
    g_rt_panics.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (const Record* rec = g_record.load(std::memory_order_acquire)) {
    // Numbers start at 1, which leaves 0 free to mean "no panic" in t_last.
    std::uint64_t n = g_panics.fetch_add(1, std::memory_order_relaxed) + 1;
    t_last = n;
    // The flush runs before the record is appended and receives the panic's number.
    if (auto* flush = g_flush.load(std::memory_order_acquire)) {
      try {
        (*flush)(n);
      } catch (...) {
        // A failing flush must not stop the record.
      }
    }
    auto name = os::thread_name();
    // On Linux the main thread's id equals the process id, which identifies it when it has no
    // name.
    std::string_view who = name ? *name : (::gettid() == ::getpid() ? "main" : "<unnamed>");
    std::string msg = info.text_payload ? info.message : "a non-string payload";
    // Line breaks in the message become a backslash and an n, so the message stays on one line of
    // the log. Stepping by 2 moves past the inserted pair.
    for (std::size_t i = 0; (i = msg.find('\n', i)) != std::string::npos; i += 2) msg.replace(i, 1, "\\n");
    std::string record = fmt::format("{} panic #{} pid {} at {}: thread '{}' panicked at {}:{}:{}: {}\n", rec->label,
                                     n, ::getpid(), unix_seconds(), who, info.where.file_name(), info.where.line(),
                                     info.where.column(), msg);
    // The exchange lets only the first recorded panic of the process carry a backtrace, which
    // saves room under the cap.
    if (!g_backtrace_done.exchange(true)) record += "backtrace:\n" + backtrace_text() + "\n";
    append(record);
  }
  if (PanicHook prev = g_prev_hook.load(std::memory_order_acquire)) prev(info);
  else default_panic_hook(info);
}

}  // namespace

// Opens a folder only if its path is absolute and already canonical apart from extra slashes and
// "." parts. A symlink or ".." along the way makes the resolved components differ and the path is
// refused. On success the path is returned as it was given.
std::expected<ExplicitDir, std::string> resolve_explicit_dir(std::string_view path) {
  const std::string p(path);
  if (p.empty() || p[0] != '/') return std::unexpected(fmt::format("{} is not an absolute path", p));
  char* canon = ::realpath(p.c_str(), nullptr);
  if (canon == nullptr) return std::unexpected(fmt::format("{}: {}", p, os::errno_text(errno)));
  std::string c(canon);
  std::free(canon);
  if (components(c) != components(p))
    return std::unexpected(fmt::format("the folder {} is not canonical (it resolves to {})", p, c));
  // O_NOFOLLOW covers the time since realpath: if the last component has become a symlink
  // meanwhile, the open fails.
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved before lstat can overwrite it. The link test goes first because O_DIRECTORY
    // with O_NOFOLLOW can report a symlink as ENOTDIR, which would otherwise be described as "not
    // a folder".
    int e = errno;
    struct stat st{};
    if ((::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) || e == ELOOP)
      return std::unexpected(fmt::format("{} is a symlink (refused)", p));
    if (e == ENOTDIR) return std::unexpected(fmt::format("{} is not a folder (refused)", p));
    return std::unexpected(fmt::format("{}: {}", p, os::errno_text(e)));
  }
  return ExplicitDir{Fd(fd), p};
}

std::expected<std::string, std::string> install_in(std::string_view folder, std::string_view label,
                                                   std::string_view stem) {
  auto dir = resolve_explicit_dir(folder);
  if (!dir) return std::unexpected(dir.error());
  return install_at(std::move(dir->fd), dir->path, label, stem);
}

std::expected<std::string, std::string> install_at(Fd dirfd, std::string_view folder_path, std::string_view label,
                                                   std::string_view stem) {
  std::string name = fmt::format("{}-crash-{}.log", stem, ::getpid());
  std::string full(folder_path);
  if (full.empty() || full.back() != '/') full += '/';
  full += name;
  auto plain = os::plain_file_at(dirfd.get(), name.c_str());
  if (!plain) return std::unexpected(fmt::format("{}: {}", full, plain.error().text()));
  if (*plain == os::PlainFile::Other)
    return std::unexpected(fmt::format("{} exists and is not a regular file with one name (refused)", full));

  // The record copies the descriptor number while dirfd still owns it. Ownership is given up only
  // after the exchange below succeeds, so a losing call closes its own descriptor.
  auto* rec = new Record{dirfd.get(), full, name, std::string(label)};
  const Record* none = nullptr;
  if (!g_record.compare_exchange_strong(none, rec, std::memory_order_acq_rel)) {
    delete rec;
    return std::unexpected(std::string("the crash log is already installed"));  // dirfd closes here
  }
  (void)dirfd.release();  // kept open for the rest of the process
  // Runs after the record is published and takes its strings from there, where they stay in place
  // for the life of the process.
  if (!os::install_crash_signals(rec->dirfd, rec->file_name, rec->label))
    return std::unexpected(std::string("the fatal-signal handlers could not be installed"));
  g_prev_hook.store(set_panic_hook(crash_hook), std::memory_order_release);
  return full;
}

// The first flush wins; a later one is deleted and false is returned. The winner is kept for good,
// because the hook may call it at any time.
bool set_panic_flush(std::function<void(std::uint64_t)> flush) {
  auto* f = new std::function<void(std::uint64_t)>(std::move(flush));
  std::function<void(std::uint64_t)>* none = nullptr;
  if (!g_flush.compare_exchange_strong(none, f, std::memory_order_acq_rel)) {
    delete f;
    return false;
  }
  return true;
}

void append(std::string_view bytes) {
  const Record* rec = g_record.load(std::memory_order_acquire);
  if (rec == nullptr) return;
  detail::append_capped(rec->dirfd, rec->file_name.c_str(), rec->label, bytes, g_full_noted);
}

void caught(std::string_view site) {
  const Record* rec = g_record.load(std::memory_order_acquire);
  if (rec == nullptr || t_last == 0) return;
  // The number is cleared before the line is written, so a second call for the same panic adds
  // nothing.
  std::uint64_t n = t_last;
  t_last = 0;
  append(fmt::format("{} caught panic #{} at {}\n", rec->label, n, site));
}

void poison_realtime() noexcept { g_rt_poisoned.store(true, std::memory_order_release); }

bool realtime_poisoned_skip() noexcept {
  if (!g_rt_poisoned.load(std::memory_order_acquire)) return false;
  // Counts one silenced block per call, so it should be asked exactly once per cycle.
  g_rt_silenced.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Writes a line for each realtime panic not yet recorded and returns how many there were. With 5
// counted and 3 written, it logs #4 and #5 and returns 2. Reading and storing the written count
// are separate steps, so calls must not overlap.
std::uint64_t record_realtime_panics() {
  const Record* rec = g_record.load(std::memory_order_acquire);
  std::uint64_t c = g_rt_panics.load(std::memory_order_acquire);
  std::uint64_t r = g_rt_written.load(std::memory_order_relaxed);
  if (c != r) {
    // The count advances even without an installed log, so those panics are not written by a later
    // call.
    g_rt_written.store(c, std::memory_order_relaxed);
    if (rec != nullptr) {
      std::string lines;
      for (std::uint64_t k = r + 1; k <= c; ++k)
        lines += fmt::format("{} caught realtime panic #{} (the block played silence)\n", rec->label, k);
      append(lines);
    }
  }
  // The exchange limits the poison line to one per poisoning; clear_realtime_poison resets the
  // flag.
  if (g_rt_poisoned.load(std::memory_order_acquire) && !g_rt_poison_noted.exchange(true) && rec != nullptr)
    append(fmt::format("{} realtime graph poisoned: every block plays silence without running it until a recompile\n",
                       rec->label));
  return c - r;
}

bool clear_realtime_poison() {
  if (!g_rt_poisoned.load(std::memory_order_acquire)) return false;
  g_rt_poisoned.store(false, std::memory_order_release);
  std::uint64_t s = g_rt_silenced.exchange(0, std::memory_order_acq_rel);
  // The poison flag is already down, so this call writes just the pending panic lines, ahead of
  // the "cleared" line.
  record_realtime_panics();
  g_rt_poison_noted.store(false, std::memory_order_release);
  if (const Record* rec = g_record.load(std::memory_order_acquire))
    append(fmt::format("{} realtime graph cleared by a recompile: {} blocks played silence while it was poisoned\n",
                       rec->label, s));
  return true;
}

namespace detail {

// Does what the realtime branch of crash_hook does, but counts the panic whatever
// note_realtime_fault answers.
void note_realtime_panic() noexcept {
  (void)alloc_guard::note_realtime_fault();
  os::write_stderr_raw(kRealtimeNotice);
  g_rt_panics.fetch_add(1, std::memory_order_relaxed);
}

void append_capped(int dirfd, const char* name, std::string_view label, std::string_view record,
                   std::atomic<bool>& full_noted) {
  int fd = os::open_log_at(dirfd, name);
  if (fd < 0) return;
  // If fstat fails, the file is treated as empty and the full cap is available.
  std::uint64_t room = kCap;
  struct stat st{};
  if (::fstat(fd, &st) == 0) {
    auto size = static_cast<std::uint64_t>(st.st_size);
    room = size >= kCap ? 0 : kCap - size;
  }
  if (record.size() <= room) {
    write_all(fd, record);
  } else {
    // A partial record is written only if the marker and at least one byte of the record fit. The
    // marker is 18 bytes, so with 100 bytes of room up to 82 bytes of the record are kept.
    if (room >= kCutMarker.size() + 1) {
      // Backs up while the first dropped byte is a UTF-8 continuation byte, so no character is
      // split. The index is in range because the record is longer than room.
      std::size_t keep = static_cast<std::size_t>(room) - kCutMarker.size();
      while (keep > 0 && (static_cast<unsigned char>(record[keep]) & 0xC0) == 0x80) --keep;
      write_all(fd, record.substr(0, keep));
      write_all(fd, kCutMarker);
    }
    // Written once per full_noted flag even if no room is left, so the file can end up slightly
    // larger than kCap.
    if (!full_noted.exchange(true)) write_all(fd, fmt::format("{} crash log full: later panic records are dropped\n", label));
  }
  ::close(fd);
}

}  // namespace detail
}  // namespace qor_ffi::crash_log
