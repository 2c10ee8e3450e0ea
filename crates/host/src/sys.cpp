/*
 * Provides the process-level services of the host child: exiting, crash breadcrumbs, descriptors
 * inherited at fixed numbers, stack locking, a watch on the parent, the workgroup port loop and
 * the diagnostic log. They meet in the exit path, which runs one registered hook before ending the
 * process. Setting up the log registers the drainer's shutdown as that hook, so an exit through
 * this path, such as the parent watch's, shuts the drainer down first.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "qor_ffi/process.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_hc_sys/crash.hpp"
#include "qor_host_child/runtime.hpp"
#include "qor_log/corr.hpp"
#include "qor_log/drainer.hpp"
#include "qor_log/salt.hpp"

namespace qor_host_child {

namespace proc_exit {
namespace {
std::atomic<void (*)()> g_pre_exit{nullptr};
}
void set_pre_exit(void (*fn)()) {
  // The exchange succeeds only against null, so the first hook registered stays and later calls
  // change nothing.
  void (*none)() = nullptr;
  g_pre_exit.compare_exchange_strong(none, fn);
}
void exit_now(int status) {
  // _exit skips atexit handlers and static destructors, which leaves this hook as the only cleanup
  // on the way out.
  if (auto fn = g_pre_exit.load()) fn();
  ::_exit(status);
}
}  // namespace proc_exit

namespace breadcrumb {
// The crash handler's own lock-free record: a crash reads it as it stands.
void set(std::string_view op, std::string_view detail) noexcept { qor_hc_sys::crash::set_breadcrumb(op, detail); }
void clear() noexcept { qor_hc_sys::crash::clear_breadcrumb(); }
std::string current() { return qor_hc_sys::crash::current(); }
}  // namespace breadcrumb

namespace os {

int take_fd3() noexcept {
  static std::atomic<bool> taken{false};
  // Checked before the flag is taken, so a call made while descriptor 3 is closed does not use up
  // the single take.
  if (::fcntl(3, F_GETFD) < 0) return -1;
  if (taken.exchange(true)) return -1;
  (void)::fcntl(3, F_SETFD, FD_CLOEXEC);
  return 3;
}

std::optional<qor_ffi::bridge::MachSend> take_registered_port() noexcept {
  static std::atomic<bool> taken{false};
  // Here the flag is taken first, so a call that finds no socket at descriptor 4 uses up the take
  // as well.
  if (taken.exchange(true)) return std::nullopt;
  struct stat st{};
  if (::fstat(4, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  (void)::fcntl(4, F_SETFD, FD_CLOEXEC);
  return qor_ffi::bridge::MachSend(qor_ffi::Fd(4));
}

// Locks the upper end of the calling thread's stack, which a downward-growing stack uses first. It
// returns the number of bytes locked, which may be fewer than asked for on a small stack.
std::expected<std::size_t, qor_ffi::os::LockError> wire_stack_top(std::size_t bytes, qor_ffi::os::WiredRange& out) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::unexpected(qor_ffi::os::LockError{bytes, EINVAL});
  void* addr = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (addr == nullptr || size == 0) return std::unexpected(qor_ffi::os::LockError{bytes, EINVAL});
  const std::size_t page = qor_ffi::os::page_size();
  // Rounds up to whole pages: with 4096-byte pages, 10000 bytes become 12288.
  const std::size_t want = (bytes + page - 1) / page * page;
  // Leaves at least one page at the low end out of the range: a 32768-byte stack allows at most
  // 28672.
  const std::size_t most = size > page ? (size - page) / page * page : 0;
  const std::size_t span = std::min(want, most);
  const auto top = (reinterpret_cast<std::uintptr_t>(addr) + size) / page * page;
  auto r = qor_ffi::os::WiredRange::lock(reinterpret_cast<void*>(top - span), span);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return span;
}

std::string lock_error_text(const qor_ffi::os::LockError& e) {
  return fmt::format("LockError {{ bytes: {}, errno: {} }}", e.bytes, e.errnum);
}

}  // namespace os

void watch_parent(std::optional<std::uint32_t> parent_pid) {
  const pid_t id = parent_pid ? static_cast<pid_t>(*parent_pid) : qor_ffi::os::parent_pid();
  // Id 1 is init, which adopts orphans, so a value below 2 means there is no parent left to watch.
  if (id < 2) proc_exit::exit_now(3);
  // A pidfd becomes readable when its process ends. ESRCH means that it has already ended; any
  // other error falls back to polling with kill.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, id, 0));
  bool gone = false;
  if (pidfd < 0) {
    if (errno == ESRCH) gone = true;
    else wire::say(fmt::format("parent watch: {}; polling every 250 ms", qor_ffi::os::errno_text(errno)));
  }
  try {
    std::thread t = qor_ffi::os::start_thread("hc-orphan", [id, pidfd, gone] {
      for (;;) {
        if (gone) break;
        if (pidfd >= 0) {
          pollfd p{pidfd, POLLIN, 0};
          // The timeout lets the parent check at the bottom of the loop run even while the pidfd
          // stays quiet.
          if (::poll(&p, 1, 250) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          if (::kill(id, 0) != 0 && errno == ESRCH) break;
        }
        // Compares with the current parent, so an id passed in must be this process's direct
        // parent or the child exits on the first pass. It also catches a parent id that was reused
        // by another process.
        if (qor_ffi::os::parent_pid() != id) break;
      }
      proc_exit::exit_now(3);
    });
    t.detach();
  } catch (const std::exception&) {
    wire::die(70, "internal failure: the orphan watch");
  }
}

namespace mach {

void channel_thread(const qor_ffi::bridge::MachReceive& port, const host::SharedRef& shared) {
  for (;;) {
    auto m = port.recv(1000);
    if (!m) {
      // A timeout simply loops, while other errors pause for 10 ms so that a lasting failure does
      // not spin the thread.
      if (m.error().kind != qor_ffi::bridge::MachError::Kind::TimedOut)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const bool carried = m->port.has_value();
    if (carried) {
      if (auto page = shared->page()) {
        // Counts one for each chain but at least one, so a port that arrives before any chain
        // exists still moves the counter.
        const std::uint64_t n = std::max<std::size_t>(1, shared->chain_count());
        page->mach_counter().fetch_add(n);
      }
    }
    wire::event(*shared->writer, qor_bridge::codec::kind::kWorkgroupAttached,
                qor_bridge::codec::WorkgroupAttached{m->value, carried, false});
  }
}

}  // namespace mach

namespace diag {

// Unreadable text is no failure: the default levels apply and the warning comes back for the
// caller to report.
std::pair<std::uint64_t, std::vector<std::string>> parse(std::optional<std::string_view> text) {
  if (!text || text->empty()) return {kDefaultLevels, {}};
  auto word = qor_log::parse_levels(*text, kDefaultLevels);
  if (word) return {*word, {}};
  return {kDefaultLevels, {fmt::format("QOR_LOG: {} (the default applies)", word.error().message)}};
}

namespace {
void pre_exit() { qor_log::drainer::shutdown(); }
}  // namespace

void init(std::optional<std::pair<qor_ffi::Fd, std::string>> folder, std::uint64_t levels,
          std::optional<std::string> salt) {
  // Without a folder the child keeps no log of its own: its warnings go to
  // standard error, and nothing could expire a raised level.
  if (!folder) return;
  qor_log::drainer::Settings s;
  s.salt_text = std::move(salt);
  s.folder = qor_log::drainer::Folder{std::move(folder->first), folder->second};
  s.component = "host";
  s.levels = levels;
  if (auto r = qor_log::drainer::install_deferred(std::move(s)); !r) {
    wire::say(fmt::format("diagnostic log: {}", r.error().message));
    return;
  }
  // A file that fails to open only warns. The drainer is installed by now, so the exit hook is
  // still registered, unlike after a failed install above.
  if (auto f = qor_log::drainer::open_file(); !f) wire::say(fmt::format("diagnostic log: {}", f.error().message));
  proc_exit::set_pre_exit(pre_exit);
}

void log(qor_log::Level level, qor_log::Area area, std::string_view name, qor_log::Fields fields) {
  // Tested first so that the name is copied only for an entry that will be emitted.
  if (!qor_log::enabled(area, level)) return;
  qor_log::emit(area, level, qor_log::Text::copy(name), std::move(fields));
}

std::string hashed(std::string_view name) { return qor_log::hash_keyed(qor_log::process_salt(), name); }

}  // namespace diag

}  // namespace qor_host_child
