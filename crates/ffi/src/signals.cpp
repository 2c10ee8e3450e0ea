/*
 * Turns stop signals into a flag for the program to poll, and crash signals into one log line
 * before the process dies. install_crash_signals completes a record, publishes it through
 * g_crash_log and only then installs the handler, which reads it without a lock. The handler
 * formats into a StackLine of fixed size, because allocating or using stdio inside a signal
 * handler could deadlock. The diagnostic name and sequence number are stored beforehand by
 * ordinary code and added to that line.
 */
#include "qor_ffi/signals.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "qor_ffi/files.hpp"
#include "qor_ffi/thread.hpp"

namespace qor_ffi::os {
namespace {

std::atomic<bool> g_stop{false};

constexpr int kCrashSignals[7] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Set once by install_crash_signals and never changed or freed afterwards.
struct CrashSignalRecord {
  int dirfd;
  std::string file_name;
  std::string label;
  struct sigaction previous[7];
};
std::atomic<const CrashSignalRecord*> g_crash_log{nullptr};

// Set by the first crash signal. A later one, even a fault inside the handler itself, skips the
// log line but still goes on to the previous handler and the re-raise.
std::atomic<bool> g_in_fatal{false};

constexpr std::size_t kDiagMax = 96;
char g_diag_name[kDiagMax];
std::atomic<std::size_t> g_diag_len{0};
std::atomic<std::uint64_t> g_diag_seq{0};

int slot_of(int sig) {
  for (int i = 0; i < 7; ++i)
    if (kCrashSignals[i] == sig) return i;
  return -1;
}

}  // namespace

// SA_RESTART is not set, so a blocking call can return EINTR and its loop gets a chance to look at
// the flag.
std::atomic<bool>& install_stop_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  struct sigaction ign{};
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
  return g_stop;
}

void on_stop_signal(int) noexcept { g_stop.store(true, std::memory_order_relaxed); }

bool install_crash_signals(int dirfd, std::string_view file_name, std::string_view label) {
  // The handler passes the name on as a C string, which a NUL would cut short.
  if (file_name.find('\0') != std::string_view::npos) return false;
  auto* rec = new CrashSignalRecord{dirfd, std::string(file_name), std::string(label), {}};
  // Read before the record is published, so a handler never sees it half filled.
  for (int i = 0; i < 7; ++i) {
    if (::sigaction(kCrashSignals[i], nullptr, &rec->previous[i]) != 0) {
      delete rec;
      return false;
    }
  }
  const CrashSignalRecord* none = nullptr;
  // Only the first install succeeds. A second caller frees its own record and leaves the signal
  // actions as they are.
  if (!g_crash_log.compare_exchange_strong(none, rec, std::memory_order_acq_rel)) {
    delete rec;
    return false;
  }
  for (int sig : kCrashSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = on_crash_signal;
    // SA_ONSTACK runs the handler on the alternate stack, without which an overflow of the normal
    // stack could not be reported.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  // The installing thread is the program's main thread; the others get theirs
  // from start_thread.
  (void)ensure_alt_signal_stack();
  return true;
}

void on_crash_signal(int sig, siginfo_t* info, void* context) noexcept {
  // Pairs with the exchange in install_crash_signals, so the record's fields are visible once the
  // pointer is.
  const CrashSignalRecord* rec = g_crash_log.load(std::memory_order_acquire);
  if (rec == nullptr) return;
  const int saved_errno = errno;
  if (!g_in_fatal.exchange(true)) {
    StackLine line;
    line.put(rec->label);
    line.put(" fatal signal ");
    line.put_i64(sig);
    line.put(" (");
    line.put(crash_signal_name(sig));
    line.put(") pid ");
    line.put_i64(::getpid());
    line.put(" code ");
    line.put_i64(info ? info->si_code : 0);
    line.put(" addr ");
    line.put_hex(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    line.put(" at ");
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    line.put_i64(ts.tv_sec);
    std::size_t n = g_diag_len.load(std::memory_order_acquire);
    if (n > 0) {
      line.put(" diag ");
      line.put(std::string_view(g_diag_name, n));
      line.put(" seq ");
      line.put_u64(g_diag_seq.load(std::memory_order_relaxed));
    }
    line.put("\n");
    int fd = open_log_at(rec->dirfd, rec->file_name.c_str());
    if (fd >= 0) {
      auto v = line.view();
      // A single write keeps the line in one piece.
      ssize_t w = ::write(fd, v.data(), v.size());
      (void)w;
      ::close(fd);
    }
  }
  int slot = slot_of(sig);
  if (slot >= 0) {
    const struct sigaction& prev = rec->previous[slot];
    ::sigaction(sig, &prev, nullptr);
    // sa_handler and sa_sigaction share storage: the default and ignore
    // markers are the same values whichever flag is set.
    const bool is_fn = prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN;
    if (is_fn) {
      if (prev.sa_flags & SA_SIGINFO) prev.sa_sigaction(sig, info, context);
      else prev.sa_handler(sig);
    }
    // The previous handler has had its one call: the re-raise goes to the
    // default action, so it is not run a second time by the raise.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
  ::raise(sig);
  // The signal is blocked while its handler runs, so the raised one stays pending and the default
  // action follows on return.
  errno = saved_errno;
}

// Keeps the first 96 bytes at most. An empty name leaves the length at zero, and the crash line
// then has neither the diag nor the seq part.
void set_crash_diag_name(std::string_view name) noexcept {
  std::size_t n = name.size() < kDiagMax ? name.size() : kDiagMax;
  g_diag_len.store(0, std::memory_order_release);
  std::memcpy(g_diag_name, name.data(), n);
  g_diag_len.store(n, std::memory_order_release);
}

void set_crash_diag_seq(std::uint64_t seq) noexcept { g_diag_seq.store(seq, std::memory_order_relaxed); }

// Text beyond the remaining room is dropped, so len_ never passes kCap.
void StackLine::put(std::string_view s) noexcept {
  std::size_t room = kCap - len_;
  std::size_t n = s.size() < room ? s.size() : room;
  std::memcpy(buf_ + len_, s.data(), n);
  len_ += n;
}

void StackLine::put_u64(std::uint64_t v) noexcept {
  // Twenty digits hold the largest value, 18446744073709551615. Digits fill from the end: 305 puts
  // '5', '0', '3' at 19, 18, 17 and prints from 17. The do-while makes zero print as "0".
  char tmp[20];
  std::size_t i = sizeof tmp;
  do {
    tmp[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  put(std::string_view(tmp + i, sizeof tmp - i));
}

void StackLine::put_i64(std::int64_t v) noexcept {
  if (v < 0) {
    put("-");
    // Negating INT64_MIN directly would overflow. Adding one first avoids that: -5 becomes 4, then
    // 5 once unsigned.
    put_u64(static_cast<std::uint64_t>(-(v + 1)) + 1);
  } else {
    put_u64(static_cast<std::uint64_t>(v));
  }
}

void StackLine::put_hex(std::uint64_t v) noexcept {
  // Sixteen digits cover 64 bits at four bits each; leading zeros are not printed, so 31 gives
  // 0x1f.
  char tmp[16];
  std::size_t i = sizeof tmp;
  do {
    tmp[--i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  put("0x");
  put(std::string_view(tmp + i, sizeof tmp - i));
}

std::string_view crash_signal_name(int sig) noexcept {
  switch (sig) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    case SIGSYS: return "SIGSYS";
    default: return "?";
  }
}

}  // namespace qor_ffi::os
