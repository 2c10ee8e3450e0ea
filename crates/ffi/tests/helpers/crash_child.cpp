// A child program for the crash-log tests. Reports go to descriptor 3.
//   crash_child segv DIR          install, name the log session, fault at address 8
//   crash_child noinfo DIR        install, run the handler for SIGFPE with no information record
//   crash_child chain DIR SIG     a previous SA_SIGINFO handler for SIG, install, raise SIG
//   crash_child chain-segv DIR    a previous plain SIGSEGV handler, install, fault
//   crash_child ignored DIR       SIGTRAP ignored before install, install, raise SIGTRAP
//   crash_child panics DIR        two recorded and caught panics, a flush hook, a second install
//   crash_child realtime DIR      realtime panics, poison, silence and recompile
//   crash_child refuse KIND DIR   put a hard link, symlink or folder at the log's name, install
//   crash_child later-link DIR    install, then replace the log by a symbolic link, append
//   crash_child stop              stop signals and SIGPIPE
//   crash_child overflow DIR      install, overflow the main thread's stack
//   crash_child overflow-thread DIR  install, overflow the stack of a thread started by start_thread
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/signals.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_ffi/thread_name.hpp"

namespace {

void report(const std::string& s) {
  std::string line = s + "\n";
  ssize_t w = ::write(3, line.data(), line.size());
  (void)w;
}

const char* kLabel = "qor-test 1.0";

std::string install(const char* dir) {
  auto r = qor_ffi::crash_log::install_in(dir, kLabel);
  if (!r) {
    report("install failed: " + r.error());
    std::exit(3);
  }
  return *r;
}

void prev_info_handler(int sig, siginfo_t*, void*) {
  char msg[32];
  int n = std::snprintf(msg, sizeof msg, "prev %d\n", sig);
  ssize_t w = ::write(3, msg, static_cast<std::size_t>(n));
  (void)w;
}

void prev_plain_handler(int sig) { prev_info_handler(sig, nullptr, nullptr); }

[[gnu::noinline]] void fault() {
  volatile std::uintptr_t addr = 8;  // opaque to the compiler: a real fault at 0x8
  *reinterpret_cast<volatile int*>(addr) = 1;
}

volatile int g_depth_limit = -1;  // never reached: opaque to the compiler

// Each frame keeps 4 KiB live across the call, so the recursion can be neither
// folded into a loop nor kept in registers.
[[gnu::noinline]] int overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == g_depth_limit) return 0;
  return overflow(depth + 1) + frame[0];
}

void realtime_panic() {
  auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
  float out[4] = {1, 1, 1, 1};
  bool caught = qor_ffi::crash_log::realtime_block(out, [] { qor_ffi::panic("rt"); });
  report(std::string("block caught ") + (caught ? "1" : "0") + " out " + (out[0] == 0 && out[3] == 0 ? "zero" : "kept"));
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  const char* dir = argc > 2 ? argv[2] : "/nonexistent";

  if (mode == "segv") {
    install(dir);
    qor_ffi::os::set_crash_diag_name("qor-core-20260101T000000-1.log");
    qor_ffi::os::set_crash_diag_seq(42);
    fault();
  } else if (mode == "noinfo") {
    install(dir);
    qor_ffi::os::on_crash_signal(SIGFPE, nullptr, nullptr);
  } else if (mode == "chain") {
    int sig = std::atoi(argv[3]);
    struct sigaction sa{};
    sa.sa_sigaction = prev_info_handler;
    sa.sa_flags = SA_SIGINFO;
    ::sigaction(sig, &sa, nullptr);
    install(dir);
    ::raise(sig);
  } else if (mode == "chain-segv") {
    struct sigaction sa{};
    sa.sa_handler = prev_plain_handler;
    ::sigaction(SIGSEGV, &sa, nullptr);
    install(dir);
    fault();
  } else if (mode == "ignored") {
    ::signal(SIGTRAP, SIG_IGN);
    install(dir);
    ::raise(SIGTRAP);
  } else if (mode == "panics") {
    install(dir);
    report(std::string("flush set ") +
           (qor_ffi::crash_log::set_panic_flush([](std::uint64_t n) { report("flush " + std::to_string(n)); }) ? "1" : "0"));
    report(std::string("flush again ") + (qor_ffi::crash_log::set_panic_flush([](std::uint64_t) {}) ? "1" : "0"));
    std::thread([] {
      qor_ffi::os::set_thread_name("worker-1");
      qor_ffi::crash_log::caught("never.panicked");  // nothing to record
      try {
        qor_ffi::panic("a\nb");
      } catch (const qor_ffi::Panic&) {
        qor_ffi::crash_log::caught("writer.saveAs");
        qor_ffi::crash_log::caught("writer.saveAs");  // the second call writes nothing
      }
    }).join();
    try {
      qor_ffi::panic("second");
    } catch (const qor_ffi::Panic&) {
      qor_ffi::crash_log::caught("wire.call");
    }
    auto again = qor_ffi::crash_log::install_in(dir, kLabel);
    report("again " + (again ? *again : again.error()));
  } else if (mode == "realtime") {
    install(dir);
    std::thread([] {
      realtime_panic();
      for (int i = 0; i < 2; ++i) {
        auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
        try {
          qor_ffi::panic("rt more");
        } catch (const qor_ffi::Panic&) {
        }
      }
    }).join();
    report("recorded " + std::to_string(qor_ffi::crash_log::record_realtime_panics()));
    report("recorded " + std::to_string(qor_ffi::crash_log::record_realtime_panics()));
    float out[2] = {1, 1};
    bool ran = false;
    for (int i = 0; i < 2; ++i) qor_ffi::crash_log::realtime_block(out, [&] { ran = true; });
    report(std::string("poisoned ran ") + (ran ? "1" : "0"));
    report(std::string("cleared ") + (qor_ffi::crash_log::clear_realtime_poison() ? "1" : "0"));
    report(std::string("cleared ") + (qor_ffi::crash_log::clear_realtime_poison() ? "1" : "0"));
    qor_ffi::crash_log::realtime_block(out, [&] { ran = true; });
    report(std::string("healthy ran ") + (ran ? "1" : "0"));
    std::thread([] {
      auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      float o[1] = {1};
      qor_ffi::crash_log::realtime_block(o, [] { throw 5; });  // not a panic: still counted
    }).join();
    report("recorded " + std::to_string(qor_ffi::crash_log::record_realtime_panics()));
  } else if (mode == "refuse") {
    std::string kind = argv[2];
    dir = argv[3];
    std::string name = std::string(dir) + "/qor-core-crash-" + std::to_string(::getpid()) + ".log";
    if (kind == "hardlink") {
      std::string other = std::string(dir) + "/other";
      ::close(::open(other.c_str(), O_CREAT | O_WRONLY, 0644));
      if (::link(other.c_str(), name.c_str()) != 0) return 4;
    } else if (kind == "symlink") {
      if (::symlink("elsewhere", name.c_str()) != 0) return 4;
    } else {
      if (::mkdir(name.c_str(), 0700) != 0) return 4;
    }
    auto r = qor_ffi::crash_log::install_in(dir, kLabel);
    report(r ? "installed" : r.error());
  } else if (mode == "later-link") {
    std::string path = install(dir);
    qor_ffi::crash_log::append("first\n");
    ::unlink(path.c_str());
    if (::symlink("victim", path.c_str()) != 0) return 4;
    qor_ffi::crash_log::append("second\n");
    report("done");
  } else if (mode == "overflow") {
    install(dir);
    report("overflowing");
    report(std::to_string(overflow(0)));
  } else if (mode == "overflow-thread") {
    install(dir);
    auto t = qor_ffi::os::start_thread("deep-worker", [] {
      report("overflowing");
      report(std::to_string(overflow(0)));
    });
    t.join();
  } else if (mode == "stop") {
    std::atomic<bool>& stop = qor_ffi::os::install_stop_signals();
    report(std::string("before ") + (stop.load() ? "1" : "0"));
    ::raise(SIGTERM);
    report(std::string("after term ") + (stop.load() ? "1" : "0"));
    ::raise(SIGINT);
    int p[2];
    if (::pipe(p) != 0) return 4;
    ::close(p[0]);
    ssize_t w = ::write(p[1], "x", 1);
    report(std::string("pipe ") + (w < 0 && errno == EPIPE ? "EPIPE" : "other"));
  }
  return 0;
}
