// The child's fatal-signal report.
#include "qor_hc_sys/crash.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qor_hc_sys::crash {

namespace {

constexpr std::size_t kOpMax = 63, kDetailMax = 191, kDiagMax = 256;
constexpr char kStem[] = "/qor-plugin-host-crash-";

// Not NUL-terminated: the length beside it says how much is valid, so a folder of exactly
// kFolderMax bytes still fits.
char g_folder[kFolderMax];
std::atomic<std::size_t> g_folder_len{0};
std::atomic<bool> g_stderr_only{true};

// The control side's breadcrumb: cleared first, set last.
char g_op[kOpMax];
char g_detail[kDetailMax];
std::atomic<std::size_t> g_op_len{0}, g_detail_len{0};
std::atomic<bool> g_crumb_set{false};

char g_diag[kDiagMax];
std::atomic<std::size_t> g_diag_len{0};
std::atomic<std::int64_t (*)()> g_seq{nullptr};
std::atomic<bool> g_in_handler{false};

// Each chain thread's own cell: a detail prepared before the thread runs blocks.
struct ProcessCell {
  // The text is borrowed, not copied, so it must stay valid until leave_process clears the
  // pointer.
  std::atomic<const char*> detail{nullptr};
  std::atomic<std::size_t> len{0};
};
// Initial-exec: the handler reads it without the loader allocating a block.
thread_local ProcessCell t_cell __attribute__((tls_model("initial-exec")));

/// A line of at most N bytes, built without allocating.
template <std::size_t N>
struct Line {
  char buf[N];
  std::size_t len = 0;
  Line& add(const char* s, std::size_t n) noexcept {
    // Text past the capacity is cut silently, so a long name shortens the line instead of
    // overrunning the buffer.
    const std::size_t k = std::min(n, N - len);
    std::memcpy(buf + len, s, k);
    len += k;
    return *this;
  }
  Line& add(const char* s) noexcept { return add(s, std::strlen(s)); }
  Line& num(std::int64_t v) noexcept {
    char d[24];
    std::size_t n = 0;
    const bool neg = v < 0;
    // Negating in unsigned arithmetic keeps the lowest int64 value from overflowing; for -5 the
    // subtraction gives 5.
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    do {
      d[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    // Digits were stored lowest first, so they are read back from the end: 120 sits in d as 0, 2,
    // 1.
    if (neg) add("-", 1);
    while (n > 0) add(&d[--n], 1);
    return *this;
  }
};

void write_all(int fd, const char* p, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

const char* signal_name(int s) noexcept {
  switch (s) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "UNKNOWN";
  }
}

/// A descriptor of the report file when it is a regular file of ours with one name, else -1.
int open_report(const char* path) noexcept {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st{};
  // O_NOFOLLOW stops a symbolic link but not a second hard link or a special file. Checking the
  // open descriptor rather than the path means the file examined is the one written to.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void handler(int s) {
  // The flag is never reset, so a fatal signal raised while the report is being written skips the
  // report. The raised signal is blocked inside its own handler and takes its default action once
  // the handler returns.
  if (g_in_handler.exchange(true)) {
    ::signal(s, SIG_DFL);
    ::raise(s);
    return;
  }
  Line<640> path;
  path.add(g_folder, g_folder_len.load()).add(kStem).num(::getpid()).add(".log");
  // open and the summary's strlen both need the terminator; a path that fills the buffer gives up
  // its last byte for it.
  path.buf[std::min(path.len, sizeof path.buf - 1)] = 0;
  const int file = g_stderr_only.load() ? -1 : open_report(path.buf);
  const int out = file >= 0 ? file : 2;

  Line<160> head;
  head.add("\n==== qor-plugin-host crash ====\nSignal: ")
      .add(signal_name(s))
      .add(" (")
      .num(s)
      .add(")\nPID: ")
      .num(::getpid())
      .add("\nBacktrace:\n");
  write_all(out, head.buf, head.len);
  if (const std::size_t n = g_diag_len.load(); n > 0) {
    const auto seq = g_seq.load();
    Line<320> diag;
    // The sequence source is called inside the signal handler, so it must not allocate or take
    // locks. Without a source the number is 0.
    diag.add("diag ").add(g_diag, n).add(" seq ").num(seq != nullptr ? seq() : 0).add("\n");
    write_all(out, diag.buf, diag.len);
  }
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, depth, out);

  // The crashing chain thread's own cell names its block; else the control side's breadcrumb.
  Line<288> crumb;
  // The acquire pairs with the release in enter_process, so a non-null pointer comes with its
  // length. A detail longer than kDetailMax is cut here, since enter_process stores the length as
  // given.
  if (const char* d = t_cell.detail.load(std::memory_order_acquire)) {
    crumb.add("plugin-op: process ").add(d, std::min(t_cell.len.load(), kDetailMax)).add("\n");
  } else if (g_crumb_set.load(std::memory_order_acquire)) {
    // The longest form is 11 + 63 + 1 + 191 + 1 = 267 bytes, which fits the 288 of crumb.
    crumb.add("plugin-op: ").add(g_op, g_op_len.load()).add(" ").add(g_detail, g_detail_len.load()).add("\n");
  }
  write_all(out, crumb.buf, crumb.len);
  if (file >= 0) ::close(file);

  Line<1024> summary;
  summary.add("[qor-plugin-host] FATAL ").add(signal_name(s));
  // With a log file, stderr has seen nothing yet, so the crumb is repeated there; otherwise the
  // whole report already went to stderr.
  if (file >= 0) summary.add(", crash log: ").add(path.buf).add("\n").add(crumb.buf, crumb.len);
  else summary.add(", crash log NOT written (cannot open ").add(path.buf).add("): the report is above, on stderr\n");
  write_all(2, summary.buf, summary.len);
  ::signal(s, SIG_DFL);
  ::raise(s);
}

// Copies at most cap bytes and publishes the length last, so a reader that sees the new length
// also sees its bytes.
void store(char* to, std::size_t cap, std::atomic<std::size_t>& len, std::string_view from) noexcept {
  const std::size_t n = std::min(from.size(), cap);
  std::memcpy(to, from.data(), n);
  len.store(n, std::memory_order_release);
}

}  // namespace

std::expected<void, std::string> install(std::string_view folder) {
  if (folder.size() > kFolderMax)
    return std::unexpected(fmt::format("the crash-log folder is {} bytes, longer than {}", folder.size(), kFolderMax));
  const std::string path = fmt::format("{}{}{}.log", folder, kStem, ::getpid());
  struct stat st{};
  // A missing file is fine, because the handler creates it at crash time. lstat does not follow
  // links, so a symbolic link is refused here too.
  if (::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink != 1))
    return std::unexpected(fmt::format("{} exists and is not a plain regular file", path));
  // The folder and its length are in place before file mode is switched on and the handler armed.
  // An earlier refusal leaves the previous settings untouched.
  std::memcpy(g_folder, folder.data(), folder.size());
  g_folder_len.store(folder.size());
  g_stderr_only.store(false);
  arm();
  return {};
}

void install_to_stderr() {
  g_stderr_only.store(true);
  arm();
}

void arm() {
  static std::atomic<bool> warmed{false};
  // The first backtrace call may load a library and allocate, which a signal handler must not do,
  // so it happens once here with the symbol output thrown away.
  if (!warmed.exchange(true)) {
    void* frames[8];
    const int n = ::backtrace(frames, 8);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::backtrace_symbols_fd(frames, n, null);
      ::close(null);
    }
  }
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Runs the handler on the thread's alternate stack if it has one, which is what lets a stack
  // overflow be reported.
  sa.sa_flags = SA_ONSTACK;
  for (int s : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::sigaction(s, &sa, nullptr);
}

void set_breadcrumb(std::string_view operation, std::string_view detail) noexcept {
  // A crash between here and the last store reports no breadcrumb rather than a mix of the old and
  // new texts.
  g_crumb_set.store(false, std::memory_order_release);
  store(g_op, kOpMax, g_op_len, operation);
  store(g_detail, kDetailMax, g_detail_len, detail);
  g_crumb_set.store(true, std::memory_order_release);
}

void clear_breadcrumb() noexcept { g_crumb_set.store(false, std::memory_order_release); }

void enter_process(const char* detail, std::size_t len) noexcept {
  // The length goes first, so the handler cannot pair a new pointer with an old length.
  t_cell.len.store(len, std::memory_order_relaxed);
  t_cell.detail.store(detail, std::memory_order_release);
}

void leave_process() noexcept { t_cell.detail.store(nullptr, std::memory_order_release); }

void set_diag_file(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  // Keeps just the file name: "/a/b/run.log" is stored as "run.log". A path ending in a slash
  // stores nothing, and the handler then omits the diag line.
  store(g_diag, kDiagMax, g_diag_len, slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void set_diag_seq_source(std::int64_t (*source)()) noexcept {
  std::int64_t (*none)() = nullptr;
  // The first source wins; later calls change nothing.
  g_seq.compare_exchange_strong(none, source);
}

std::string current() {
  if (!g_crumb_set.load(std::memory_order_acquire)) return {};
  return std::string(g_op, g_op_len.load()) + " " + std::string(g_detail, g_detail_len.load());
}

}  // namespace qor_hc_sys::crash
