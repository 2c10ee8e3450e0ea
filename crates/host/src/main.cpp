#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "qor_ffi/arena.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_hc_sys/crash.hpp"
#include "qor_host_child/main.hpp"
#include "qor_host_child/runtime.hpp"
#include "qor_host_child/scan_mode.hpp"

namespace qor_host_child {
namespace {

[[noreturn]] void usage(std::string_view message) {
  const std::string line = fmt::format("qor-host-child: {}\n", message);
  (void)!::write(2, line.data(), line.size());
  proc_exit::exit_now(2);
}

void out_line(std::string_view text) {
  const std::string line = fmt::format("{}\n", text);
  (void)!::write(1, line.data(), line.size());
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void crash_handler(const Opts& o) {
  constexpr std::string_view kLabel = "qor-host-child";
  constexpr std::string_view kStem = "qor-plugin-host";
  // The fatal-signal report is the plug-in host's own (it names the plug-in
  // operation in progress); the crash log's records share its file.
  const auto fatal_report = [](const std::string& folder) {
    if (auto r = qor_hc_sys::crash::install(folder); !r) {
      wire::say(fmt::format("crash report: {}; reports go to stderr", r.error()));
      qor_hc_sys::crash::install_to_stderr();
    }
  };
  if (!o.crashLog) {
    const auto home = env("HOME");
    const std::string folder = home && !home->empty() ? *home + "/Library/Logs" : "/tmp";
    if (auto r = qor_ffi::crash_log::install_in(folder, kLabel, kStem); !r) {
      wire::say(fmt::format("crash log: {}; reports go to stderr", r.error()));
      qor_hc_sys::crash::install_to_stderr();
      return;
    }
    fatal_report(folder);
    return;
  }
  auto dir = qor_ffi::crash_log::resolve_explicit_dir(*o.crashLog);
  if (!dir) usage(fmt::format("--crash-log: {}", dir.error()));
  const std::string folder = dir->path;
  if (auto r = qor_ffi::crash_log::install_at(std::move(dir->fd), dir->path, kLabel, kStem); !r)
    usage(fmt::format("--crash-log: {}", r.error()));
  fatal_report(folder);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--source-hash") {
    out_line(source_hash());
    return 0;
  }
  if (args.size() == 1 && args[0] == "--editor-dylib-path") {
    out_line(host::editor_dylib_path());
    return 0;
  }
  auto parsed = parse_args(args);
  if (!parsed) usage(parsed.error());
  // A state read or write builds its chunks, container and frame in large
  // buffers each time; kept in the heap instead of fresh mappings, they are
  // not faulted in, zeroed and unmapped again on every read. 32 MiB is the
  // largest threshold the allocator takes; up to 64 MiB freed stays mapped.
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  Opts opts = std::move(*parsed);
  // Taken before the crash log or the diagnostic log open anything: either may
  // open a folder, which would get number 3 when the engine passed none.
  const int fd = os::take_fd3();
  crash_handler(opts);
  std::optional<std::pair<qor_ffi::Fd, std::string>> log_folder;
  if (opts.logDir) {
    auto dir = qor_ffi::crash_log::resolve_explicit_dir(*opts.logDir);
    if (!dir) usage(fmt::format("--log-dir: {}", dir.error()));
    log_folder.emplace(std::move(dir->fd), dir->path);
  }
  auto [levels, warnings] = diag::parse(env("QOR_LOG"));
  for (const auto& w : warnings) wire::say(w);
  diag::init(std::move(log_folder), levels, env("QOR_LOG_SALT"));
  qor_ffi::arena::RtArena::global().init();

  if (fd < 0) {
    const std::string_view line = "qor-host-child: no descriptor 3 (run me through qor-bridge)\n";
    (void)!::write(2, line.data(), line.size());
    proc_exit::exit_now(2);
  }
  auto engine_port = os::take_registered_port();
  if (opts.scan) {
    engine_port.reset();
    watch_parent(opts.parentPid);
    const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
    if (second < 0) wire::die(70, "internal failure: clone the socket");
    scan_mode::run(fd, std::make_shared<wire::Writer>(qor_ffi::Fd(second)), opts.stepMs);
  }

  std::optional<qor_ffi::bridge::MachReceive> port;
  if (auto p = qor_ffi::bridge::MachReceive::create()) port.emplace(std::move(*p));
  watch_parent(opts.parentPid);
  const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
  if (second < 0) wire::die(70, "internal failure: clone the socket");
  auto shared = std::make_shared<host::Shared>(opts, std::make_shared<wire::Writer>(qor_ffi::Fd(second)));
  const qor_ffi::bridge::MachReceive* port_ptr = port ? &*port : nullptr;
  static host::Channel channel;
  try {
    if (port_ptr != nullptr)
      qor_ffi::os::start_thread("hc-mach", [port_ptr, shared] { mach::channel_thread(*port_ptr, shared); }).detach();
  } catch (const std::exception&) {
    wire::die(70, "internal failure: the mach channel thread");
  }
  try {
    qor_ffi::os::start_thread("hc-read", [fd, shared, p = std::move(engine_port), port_ptr]() mutable {
      reader::reader_thread(fd, shared, channel, std::move(p), port_ptr);
    }).detach();
  } catch (const std::exception&) {
    wire::die(70, "internal failure: the reader thread");
  }
  host::message_thread(channel, shared, port_ptr);
}

}  // namespace qor_host_child
