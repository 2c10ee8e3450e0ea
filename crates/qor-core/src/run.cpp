#include "qor_core/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <fmt/core.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "qor_core/catalogue.hpp"
#include "qor_core/cli.hpp"
#include "qor_engine_core/base/fd.hpp"
#include "qor_engine_core/base/version.hpp"
#include "qor_engine_core/control.hpp"
#include "qor_engine_core/persistence/machine_settings.hpp"
#include "qor_engine_core/persistence/writer.hpp"
#include "qor_engine_core/plugins/plugin_host.hpp"
#include "qor_engine_core/plugins/scan_record.hpp"
#include "qor_engine_core/render/render.hpp"
#include "qor_engine_core/start.hpp"
#include "qor_ffi/clock.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/coreaudio.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_ffi/mapping.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/signals.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_guard/path.hpp"
#include "qor_json/scan.hpp"
#include "qor_log/drainer.hpp"
#include "qor_log/level.hpp"
#include "qor_log/record.hpp"
#include "qor_wire/telemetry.hpp"
#include "qor_wire/unix_socket.hpp"

extern char** environ;

namespace qor_core {

namespace fs = std::filesystem;
using qor_ffi::console::err;
using qor_ffi::console::out;

std::string shown(std::uint64_t limit) { return qor_engine_core::fd::shown(limit); }

bool exit_with_parent_flag(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

void panic_flush(std::uint64_t n) {
  if (qor_log::enabled(qor_log::Area::Control, qor_log::Level::Error))
    qor_log::emit(qor_log::Area::Control, qor_log::Level::Error, "panic", {{"n", n}});
  qor_log::drainer::flush_bounded(std::chrono::milliseconds(20));
}

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool valid_utf8(std::string_view s) { return qor_json::check_utf8(s).has_value(); }

std::vector<std::pair<std::string, std::string>> whole_env() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// The scan children's log folder below the host log folder: made owner-only
// whatever the umask; one that exists already must be a real folder.
std::expected<void, std::string> scan_log_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (::chmod(dir.c_str(), 0700) != 0)
      return std::unexpected(fmt::format("{}: {}", dir.string(), qor_ffi::os::errno_text(errno)));
  } else if (errno != EEXIST) {
    return std::unexpected(fmt::format("{}: {}", dir.string(), qor_ffi::os::errno_text(errno)));
  }
  if (auto d = qor_ffi::crash_log::resolve_explicit_dir(dir.string()); !d) return std::unexpected(d.error());
  return {};
}

// A start refused after the log was installed: what was logged reaches its
// file before the log stops.
void stop_log_on_refusal(bool has_folder) {
  if (has_folder) (void)qor_log::drainer::open_file();
  qor_log::drainer::shutdown();
}

#if QOR_LAB_HOOKS
// The offset cell in a shared mapping of the file (whole 16 KiB units), or
// why the file cannot be mapped: a lab clock that silently did nothing would
// let a test's hours never pass.
std::expected<std::shared_ptr<std::atomic<std::int64_t>>, std::string> lab_clock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(qor_ffi::os::Error::last().text());
  auto mapped = qor_ffi::bridge::Mapping::adopt(qor_ffi::Fd(fd));
  if (!mapped) return std::unexpected(mapped.error().text());
  auto keep = std::make_shared<qor_ffi::bridge::Mapping>(std::move(*mapped));
  std::int64_t initial = 0;
  std::memcpy(&initial, keep->data(), sizeof initial);
  auto* cell = new (keep->data()) std::atomic<std::int64_t>(initial);
  static_assert(std::atomic<std::int64_t>::is_always_lock_free && sizeof(std::atomic<std::int64_t>) == 8);
  return std::shared_ptr<std::atomic<std::int64_t>>(keep, cell);
}

// The writer stops before each message of one operation until a byte comes
// through the FIFO at `fifo` (the end of the FIFO lets every later one
// through), so that a test can see what the engine answers while that
// message waits. The tap names each message before the writer takes a unit
// of the gate; a detached thread hands out the units. With a `taps` FIFO
// the thread also writes there the name of every message the writer takes,
// one a line, so that a test can wait for the writer to reach a message.
void lab_writer_hold(qor_engine_core::control::Config& config, std::string op, std::string fifo,
                     std::optional<std::string> taps) {
  qor_engine_core::writer::Gate gate;
  qor_engine_core::writer::NameTap tap;
  config.writer_faults.step_gate = gate;
  config.writer_faults.op_tap = tap;
  // Opened for both ends and never blocking: the writer never waits on a
  // test that stopped reading.
  const int taps_fd = taps ? ::open(taps->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
  qor_ffi::os::start_thread("qor-lab-tap", [gate, tap, taps_fd, op = std::move(op), fifo = std::move(fifo)] {
    int fd = -1;
    bool ended = false;
    for (;;) {
      auto name = tap.recv_for(std::chrono::hours(1));
      if (!name) continue;
      if (taps_fd >= 0) {
        const std::string line = *name + "\n";
        while (::write(taps_fd, line.data(), line.size()) < 0 && errno == EINTR) {}
      }
      if (*name == op && !ended) {
        // Opened without waiting for a writer: a test that already let go
        // of its end has ended the hold (the read then sees the end at once),
        // where a blocking open would wait for a writer that never comes.
        if (fd < 0) {
          fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        char byte = 0;
        ssize_t n = -1;
        while (fd >= 0 && (n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {}
        ended = n != 1;
      }
      gate.give();
    }
  }).detach();
}
#endif

// Test builds only: a small writer queue and a slow writer, so that the
// tests of a full queue and a slow disk can drive the engine from outside.
// Why a lab setting cannot be honoured, which ends the start.
std::optional<std::string> lab_writer([[maybe_unused]] qor_engine_core::control::Config& config) {
#if QOR_LAB_HOOKS
  auto number = [](const char* name) -> std::optional<std::uint64_t> {
    auto t = env_text(name);
    if (!t || t->empty() || t->size() > 18 || t->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(*t);
  };
  if (auto q = number("QOR_LAB_WRITER_QUEUE"); q && *q > 0) config.writer_queue = *q;
  if (auto d = number("QOR_LAB_WRITER_DELAY_MS"))
    config.writer_faults.step_delay = std::chrono::milliseconds(static_cast<std::int64_t>(*d));
  // A slow copy and a small volume, so that the import tests can open the
  // windows of a deadline, a kill and a full disk.
  if (auto d = number("QOR_LAB_IMPORT_DELAY_MS"))
    config.import_faults.chunk_delay = std::chrono::milliseconds(static_cast<std::int64_t>(*d));
  if (auto f = number("QOR_LAB_IMPORT_FREE_BYTES")) config.import_faults.free_bytes = *f;
  // A slow arrangement worker, so that a full queue and a stop mid-step can be driven.
  if (auto d = number("QOR_LAB_ARR_JOB_DELAY_MS")) config.arr_job_delay = std::chrono::milliseconds(static_cast<std::int64_t>(*d));
  // A slow scan record read at start, so that a song opened at once can be
  // seen to wait for it.
  if (auto d = number("QOR_LAB_SCAN_RECORD_PAUSE_MS"))
    config.scan_record_pause = std::chrono::milliseconds(static_cast<std::int64_t>(*d));
  // A worker start that fails, as a thread the system refuses would.
  if (auto f = env_text("QOR_LAB_ARR_START_FAULT")) config.arr_start_fault = *f;
  // The collection clock's offset lives in the first 8 bytes of a file the
  // test maps too: moving it ages the package's files and lets the schedule's
  // hours pass while the engine runs.
  // The same for the clock that times a play held for its stems.
  for (auto [name, cell] : {std::pair{"QOR_LAB_GC_CLOCK_FILE", &config.clock_offset},
                            std::pair{"QOR_LAB_ARR_CLOCK_FILE", &config.arr_clock_offset}}) {
    if (auto f = env_text(name)) {
      auto clock = lab_clock(*f);
      if (!clock) return fmt::format("{} {}: {}", name, *f, clock.error());
      *cell = std::move(*clock);
    }
  }
  if (auto op = env_text("QOR_LAB_WRITER_HOLD_OP"), fifo = env_text("QOR_LAB_WRITER_HOLD_FIFO"); op && fifo)
    lab_writer_hold(config, *op, *fifo, env_text("QOR_LAB_WRITER_HOLD_TAPS"));
  // The first data write is refused as if an undo waited, so that the test
  // of a retryable refusal can see the writes queued behind it fail with it.
  if (number("QOR_LAB_DATA_UNDO_FAULT") == std::optional<std::uint64_t>(1)) config.undo_wait_fault = true;
  if (auto f = number("QOR_LAB_RENDER_CACHE_FAULT"); f && *f <= 5)
    config.render_cache_fault = static_cast<std::uint8_t>(*f);
  // A short wait and a small size limit for the copies whose data is rewritten.
  if (auto t = number("QOR_LAB_COPY_TIMEOUT_MS"))
    config.copy_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(*t));
  if (auto b = number("QOR_LAB_COPY_LIMIT")) config.copy_limit = *b;
  // A long wait for an effect copy's states, so that copies can be held
  // waiting for as long as a test needs them there.
  if (auto t = number("QOR_LAB_FX_COPY_WAIT_MS"))
    config.fx_copy_wait = std::chrono::milliseconds(static_cast<std::int64_t>(*t));
  // Chain handovers held open, so that an edit can be made while one runs.
  if (auto t = number("QOR_LAB_HANDOVER_HOLD_MS"))
    config.handover_hold = std::chrono::milliseconds(static_cast<std::int64_t>(*t));
  // New chains' loads held back, so that a second edit of a chain can come
  // before the chain of the first one is loaded.
  if (auto t = number("QOR_LAB_CHAIN_LOAD_HOLD_MS"))
    config.chain_load_hold = std::chrono::milliseconds(static_cast<std::int64_t>(*t));
  // Plans that hand a chain over refused, as the graph refuses a plan it
  // cannot publish.
  if (auto n = number("QOR_LAB_REFUSE_HANDOVER_PLANS"); n && *n <= 1000)
    config.refuse_handover_plans = static_cast<std::uint32_t>(*n);
  // The process ends at its Nth file operation inside a copy's temporary
  // (a save as, an export or a create), as a crash there would.
  if (auto n = number("QOR_LAB_KILL_AT_COPY_OP"); n && *n > 0) {
    auto io = qor_package::io::Io::hooked();
    auto seen = std::make_shared<std::atomic<std::uint64_t>>(0);
    io.set_fault([seen, at = *n](const qor_package::io::Op& op) {
      if (op.path.native().find(".qorproject.tmp-") != std::string::npos && seen->fetch_add(1) + 1 == at)
        ::kill(::getpid(), SIGKILL);
      return false;
    });
    config.writer_faults.io = io;
  }
  // Slow renders, a full disk and a short render deadline for the render tests.
  if (auto d = number("QOR_LAB_RENDER_BLOCK_PAUSE_MS"))
    config.render_block_pause = std::chrono::milliseconds(static_cast<std::int64_t>(*d));
  if (auto f = number("QOR_LAB_RENDER_FREE_BYTES")) config.render_free_space = *f;
  if (auto f = number("QOR_LAB_RENDER_SET_FREE_BYTES")) config.render_set_free_bytes = *f;
  if (auto t = number("QOR_LAB_RENDER_DEADLINE_MS"))
    config.render_time_limit = std::chrono::milliseconds(static_cast<std::int64_t>(*t));
  // The graph-ready wait, and a file that keeps loaded samples pending while it exists.
  if (auto t = number("QOR_LAB_PREPARE_WAIT_MS"))
    config.prepare_wait = std::chrono::milliseconds(static_cast<std::int64_t>(*t));
  if (auto f = env_text("QOR_LAB_STORE_HOLD_FILE"); f && !f->empty()) config.store_hold_file = *f;
  // A file that, while it exists, leaves the play graph's changes to plans that fail to go out.
  if (auto f = env_text("QOR_LAB_PUBLISH_FAULT_FILE"); f && !f->empty()) config.publish_fault_file = *f;
  // A set answer of the memory admission of the arrangement's bus chains.
  if (auto a = env_text("QOR_LAB_ARR_ADMISSION")) config.arr_lab_admission = *a;
#endif
  return std::nullopt;
}

std::string device_text(const qor_engine_core::play::DeviceChoice& d) {
  return d.is_dummy() ? std::string("dummy") : fmt::format("{} (shared, as found, {})", d.shown(), "unmuted");
}

// A start refused at the command line, the folders or the flags.
constexpr int kExitRefused = EX_CONFIG;
using qor_engine_core::kProgramLabel;
using qor_engine_core::play::kDefaultRate;

// One start of the engine, as named steps in the order they must run. Each
// step that can end the start gives the exit status when it does.
class Start {
 public:
  int run(int argc, const char* const* argv) {
    take_limits();
    if (auto e = read_command_line(argc, argv)) return *e;
    if (auto e = check_paths()) return *e;
    if (cli_.check_only) return print_flags_check();
    install_crash_log();
    install_diagnostic_log();
    report_buffer_and_memlock();
    // SIGTERM and SIGINT only set the stop flag.
    const auto& stop = qor_ffi::os::install_stop_signals();
    cap_clients();
    // The unix socket (and telemetry) only with a real port.
    if (*cli_.port != 0) uds_ = qor_wire::unix_socket::UdsConfig::for_this_user();
    open_document_registry();
    if (auto e = take_machine_lock()) return *e;
    if (auto e = configure_plugin_host()) return *e;
    if (auto e = configure_control()) return *e;
    if (exit_with_parent_ && qor_ffi::os::EntryParent::gone(parent_.pid)) {
      err("qor-core: parent exited before serving; stopping");
      stop_log_on_refusal(has_log_folder_);
      return 0;
    }
    return serve(stop);
  }

 private:
  // The parent watch and the resource limits.
  void take_limits() {
    exit_with_parent_ = exit_with_parent_flag(std::getenv("QOR_EXIT_WITH_PARENT"));
    parent_ = qor_ffi::os::EntryParent::read();
    nofile_ = qor_ffi::os::raise_nofile_soft_limit(10240);
    memlock_ = qor_ffi::os::raise_memlock_soft_limit();
  }

  // The command line and the device; the method list answers here.
  std::optional<int> read_command_line(int argc, const char* const* argv) {
    auto parsed = parse_cli(argc, argv);
    if (auto* exit = std::get_if<CliExit>(&parsed)) return exit->status;
    cli_ = std::get<Cli>(std::move(parsed));
    device_ = qor_engine_core::play::DeviceChoice::from_resolved(cli_.device);
    if (cli_.list_methods) {
      catalogue::print(cli_.target_only);
      return 0;
    }
    return std::nullopt;
  }

  // Paths and folders, every refusal collected before any is reported.
  std::optional<int> check_paths() {
    auto guard = qor_guard::path::LivePathGuard::make();
    if (!guard) {
      err("qor-core: REFUSED: {}", guard.error().message());
      return kExitRefused;
    }
    guard_ = std::move(*guard);
    std::vector<std::string> refusals;
    for (const auto* p : {&cli_.project, &cli_.db, &cli_.plugin_host})
      if (*p)
        if (auto r = guard_->check(**p); !r) refusals.push_back(r.error().message());
    if (cli_.crash_log) {
      if (auto r = guard_->explicit_dir(*cli_.crash_log); !r) refusals.push_back(r.error().message());
      else crash_dir_ = *cli_.crash_log;
    }
    for (const auto* p : {&cli_.log_dir, &cli_.host_log_dir})
      if (*p)
        if (auto r = guard_->explicit_dir(**p); !r) refusals.push_back(r.error().message());
    auto render_cache = qor_engine_core::render::resolve_render_cache(cli_.render_cache, env_text);
    if (!render_cache || !refusals.empty()) {
      if (!render_cache) err("qor-core: REFUSED: {}", render_cache.error());
      for (const auto& r : refusals) err("qor-core: REFUSED: {}", r);
      return kExitRefused;
    }
    render_cache_ = std::move(*render_cache);
    buffer_ = cli_.buffer_size.value_or(512);
    return std::nullopt;
  }

  int print_flags_check() const {
    out("qor-core: flags allowed (port {}, project {}, db {}, device {}, buffer {}, rate {}); {}", *cli_.port,
        cli_.project ? cli_.project->string() : std::string("none"),
        cli_.db ? cli_.db->string() : std::string("in memory"), device_text(device_),
        device_.is_dummy() ? fmt::format("{}", buffer_)
                           : (cli_.buffer_size ? fmt::format("as found (the dummy fallback's {})", *cli_.buffer_size)
                                               : std::string("as found")),
        device_.is_dummy() ? fmt::format("{} Hz", kDefaultRate) : std::string("as found"), kGuardBanner);
    return 0;
  }

  void install_crash_log() {
    if (auto r = qor_ffi::crash_log::install_in(crash_dir_->string(), kProgramLabel)) {
      crash_file_ = fs::path(*r);
    } else {
      crash_reason_ = r.error();
      err("qor-core: WARNING: no crash log: {}", crash_reason_);
    }
  }

  // The log folder, the levels, the diagnostic log (its file opens once the
  // server stands), the child log folder, the crash log's path and the panic
  // hook.
  void install_diagnostic_log() {
    std::optional<qor_log::drainer::Folder> log_folder;
    if (cli_.log_dir) {
      if (auto r = qor_ffi::crash_log::resolve_explicit_dir(cli_.log_dir->string())) {
        log_folder = qor_log::drainer::Folder{std::move(r->fd), r->path};
      } else {
        log_reason_ = r.error();
      }
    }
    const std::uint64_t levels = log_levels();
    has_log_folder_ = log_folder.has_value();
    {
      qor_log::drainer::Settings s;
      if (auto salt = env_text("QOR_LOG_SALT"); salt && valid_utf8(*salt)) s.salt_text = *salt;
      s.folder = std::move(log_folder);
      s.levels = levels;
      s.component = "core";
      if (auto r = qor_log::drainer::install_deferred(std::move(s)); !r) {
        err("qor-core: WARNING: no diagnostic log: {}", r.error().message);
        log_reason_ = r.error().message;
      }
    }
    if (cli_.host_log_dir) {
      qor_log::drainer::set_child_log_dir(cli_.host_log_dir->string());
      // Scan children come and go beside the live child: in a folder of their
      // own they never take the live child's "current" link.
      const fs::path scan = *cli_.host_log_dir / "scan";
      if (auto made = scan_log_dir(scan); !made)
        err("qor-core: WARNING: scan children log to stderr only: {}", made.error());
      else qor_log::drainer::set_scan_log_dir(scan.string());
    }
    if (crash_file_ && qor_log::enabled(qor_log::Area::Control, qor_log::Level::Info))
      qor_log::emit(
          qor_log::Area::Control, qor_log::Level::Info, "crash.path",
          {{"file", crash_file_->has_filename() ? qor_log::Value(crash_file_->filename().string()) : qor_log::Value()}});
    qor_ffi::crash_log::set_panic_flush(&panic_flush);
  }

  // The levels QOR_LOG asks for, clamped to info.
  static std::uint64_t log_levels() {
    std::uint64_t levels = qor_log::kAllWarn;
    if (const char* q = std::getenv("QOR_LOG")) {
      if (!valid_utf8(q)) {
        err("qor-core: WARNING: QOR_LOG ignored: not UTF-8");
      } else if (auto w = qor_log::parse_levels(q, qor_log::kAllWarn); !w) {
        err("qor-core: WARNING: QOR_LOG ignored: {}", w.error().message);
      } else {
        levels = *w;
      }
    }
    if (const auto clamped = qor_log::drainer::clamp(levels, qor_log::Level::Info); clamped != levels) {
      levels = clamped;
      err("qor-core: WARNING: QOR_LOG above info is lab-only; clamped to info (system.setLog with an expiry raises "
          "it)");
    }
    return levels;
  }

  // A buffer size that a real device ignores, and the locked-memory outcome.
  void report_buffer_and_memlock() const {
    if (!device_.is_dummy() && cli_.buffer_size)
      err("qor-core: --buffer-size {} is the dummy device's block: {} plays at the block it is found at (the core "
          "never sets a device's buffer size), and the dummy it falls back to if refused plays at {}",
          *cli_.buffer_size, device_.shown(), *cli_.buffer_size);
    if (!memlock_) {
      err("qor-core: RLIMIT_MEMLOCK unreadable (getrlimit failed)");
    } else {
      err("qor-core: RLIMIT_MEMLOCK soft {} -> {} (hard {}){}", shown(memlock_->soft_before),
          shown(memlock_->soft_after), shown(memlock_->hard_after),
          memlock_->failed ? fmt::format("; setrlimit refused, errno {}", memlock_->err) : "");
    }
  }

  void cap_clients() {
    if (nofile_) files_ = *nofile_;
    cap_ = qor_engine_core::fd::client_cap(files_.soft_after);
    if (files_.soft_after < qor_engine_core::fd::kFdBudget) {
      err("qor-core: WARNING: the open-file limit {} (hard {}) is under the FD_BUDGET {}; serving at most {} clients",
          files_.soft_after, shown(files_.hard_after), qor_engine_core::fd::kFdBudget, cap_);
      config_.start_notices.push_back(qor_engine_core::fd::notice(files_.soft_after, files_.hard_after, cap_));
    }
  }

  void open_document_registry() {
    if (auto d = qor_engine_core::scan_record::dir::ScanRecordDir::from_env_in(*guard_)) {
      auto second = qor_guard::path::LivePathGuard::make();
      std::variant<qor_guard::path::LivePathGuard, std::string> g =
          second ? std::variant<qor_guard::path::LivePathGuard, std::string>(std::move(*second))
                 : std::variant<qor_guard::path::LivePathGuard, std::string>(second.error().message());
      if (auto id = qor_engine_core::writer::IdentityConfig::build(d->path, std::move(g))) {
        config_.identity = std::move(*id);
        machine_dir_ = d->path;
      } else {
        err("qor-core: WARNING: no document registry: {}", id.error());
        config_.start_notices.push_back(qor_engine_core::writer::identity_unavailable_notice(id.error()));
      }
    } else {
      err("qor-core: WARNING: no document registry: {}", d.error().debug());
      config_.start_notices.push_back(qor_engine_core::writer::identity_unavailable_notice(d.error().debug()));
    }
  }

  std::optional<int> take_machine_lock() {
    if (!machine_dir_) {
      err("qor-core: WARNING: no core.lock: no machine data dir");
      return std::nullopt;
    }
    auto l = qor_engine_core::core_lock(*machine_dir_);
    if (!l) {
      err("qor-core: cannot serve: {}", l.error().text());
      stop_log_on_refusal(has_log_folder_);
      return l.error().exit_status();
    }
    lock_ = std::move(*l);
    // The copies a crash cut short in the folders saved into lately; under
    // the machine lock, before anything is served.
    (void)qor_engine_core::writer::sweep_copy_targets(*machine_dir_);
    return std::nullopt;
  }

  std::optional<int> configure_plugin_host() {
    if (!cli_.plugin_host) return std::nullopt;
    namespace ph = qor_engine_core::plugin_host;
    std::variant<fs::path, std::string> record;
    if (auto d = qor_engine_core::scan_record::dir::ScanRecordDir::from_env_in(*guard_)) record = d->path;
    else record = d.error().debug();
    std::optional<fs::path> home;
    home = guard_->home();
    auto roots = qor_engine_core::plugin_scan::production_roots(home);
    std::optional<fs::path> lab_root;
#if QOR_LAB_HOOKS
    // Lab builds: the walk covers "VST3" and "Components" below this folder
    // instead of the machine's plugin folders, and nothing outside it.
    if (auto r = env_text("QOR_LAB_SCAN_ROOT"); r && !r->empty()) {
      lab_root = fs::path(*r);
      roots = {*lab_root / "VST3", *lab_root / "Components"};
    }
#endif
    auto refuse = [&](const std::string& why) {
      err("qor-core: REFUSED: --plugin-host: {}", why);
      lock_.reset();
      stop_log_on_refusal(has_log_folder_);
      return kExitRefused;
    };
    auto program = ph::check_program(*cli_.plugin_host);
    if (!program) return refuse(program.error());
    if (!crash_file_) return refuse("this core has no crash log, so the child would have no crash-log folder");
    auto child_dir = ph::child_crash_dir(*crash_file_);
    if (!child_dir) return refuse(child_dir.error());
    auto live = ph::live_config(*program, *child_dir, kDefaultRate);
    auto scan = ph::scan_config(*program, whole_env(), *child_dir);
    if (!scan) return refuse(scan.error());
    std::string shown_roots;
    for (const auto& r : roots) shown_roots += (shown_roots.empty() ? "" : ", ") + r.string();
    out("qor-core: plugin scan roots: {}", shown_roots);
#if QOR_LAB_HOOKS
    // Lab builds: shorter restart delays and stable time, so tests can kill
    // the child many times within one run, and a longer wait for a hello, so
    // a child started on a loaded machine is not taken for a broken one.
    auto lab_ms = [](const char* name) -> std::optional<std::chrono::milliseconds> {
      auto v = env_text(name);
      std::uint64_t ms = 0;
      if (!v || v->empty()) return std::nullopt;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
      if (ec != std::errc{} || end != v->data() + v->size()) return std::nullopt;
      return std::chrono::milliseconds(ms);
    };
    live.lab_restart_delay = lab_ms("QOR_LAB_HOST_RESTART_MS");
    live.lab_stable_after = lab_ms("QOR_LAB_HOST_STABLE_MS");
    live.lab_hello_deadline = lab_ms("QOR_LAB_HOST_HELLO_MS");
    // A depth that rises as soon as the host looks at a chain's loads, so
    // that a test can hear the move of the exchange and the recompile.
    if (auto v = env_text("QOR_LAB_HOST_DEPTH_BUCKET"); v && v->size() == 1 && (*v)[0] >= '0' && (*v)[0] <= '9')
      live.lab_depth_bucket = static_cast<std::uint64_t>((*v)[0] - '0');
    // The scan's per-step deadline and whole budget of a probe, so that a
    // test on a loaded machine scans with a step the machine allows (the
    // supervisor checks the pair and runs no probe with a bad one).
    constexpr std::uint64_t kStepMax = 120000;
    if (auto s = lab_ms("QOR_LAB_SCAN_STEP_MS"))
      scan->step_ms =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(s->count()), kStepMax + 1));
    if (auto b = lab_ms("QOR_LAB_SCAN_BUDGET_MS"))
      scan->budget_ms =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(b->count()), 0xffffffffu));
#endif
    // The control writes "plugin host started" once the host really starts.
    config_.host = ph::HostConfig{std::move(live),
                                  std::move(*scan),
                                  std::move(roots),
                                  std::move(record),
                                  home ? std::optional<std::string>(home->string()) : std::nullopt,
                                  lab_root};
    return std::nullopt;
  }

  // Recording records through the system's input HAL; the engine's own
  // machine lock (held for the whole run) covers it.
  qor_engine_core::recording::RecordingConfig recording_config() const {
    qor_engine_core::recording::RecordingConfig rc;
    rc.machine_dir = *machine_dir_;
    rc.lock =
        std::shared_ptr<const qor_capture::machine::CoreLock>(&*lock_, [](const qor_capture::machine::CoreLock*) {});
    rc.boot_session = qor_ffi::os::boot_id();
    rc.hal_factory = [] { return qor_ffi::coreaudio::open_system_input_hal(); };
    const auto tb = qor_ffi::clock::host_timebase();
    rc.timebase_num = tb.numer;
    rc.timebase_den = tb.denom;
#if QOR_LAB_HOOKS
    auto bytes = [](const char* name) -> std::optional<std::uint64_t> {
      auto t = env_text(name);
      if (!t || t->empty() || t->size() > 18 || t->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      return std::stoull(*t);
    };
    // A take keeps 1 GiB free; the tests' small volumes read as this figure.
    if (auto b = bytes("QOR_LAB_RECORD_FREE_BYTES")) rc.free_bytes = *b;
    // Take files grow in small steps, so that a small test volume fills past one.
    if (auto b = bytes("QOR_LAB_RECORD_PREALLOC_BYTES")) rc.prealloc_step = *b;
#endif
    return rc;
  }

  // The machine settings and the rest of the control's configuration.
  std::optional<int> configure_control() {
    if (auto d = qor_engine_core::scan_record::dir::ScanRecordDir::from_env_in(*guard_)) config_.scan_record = d->path;
    else config_.scan_record = d.error().debug();
    if (lock_) config_.settings = qor_engine_core::machine_settings::SettingsConfig::make(*lock_, *guard_);
    if (lock_ && machine_dir_) config_.recording = recording_config();
    config_.project = cli_.project;
    if (uds_) config_.uds_path = qor_wire::unix_socket::socket_path(uds_->dir, *cli_.port).string();
    config_.device = device_;
    config_.dummy_frames = buffer_;
    config_.dummy_rate = kDefaultRate;
    config_.render_cache = render_cache_;
    config_.fd_limits = qor_engine_core::fd::limits(files_.soft_after, files_.hard_after, cap_);
    if constexpr (qor_engine_core::writer::kLabHooks) {
      if (auto refused = lab_writer(config_)) {
        err("qor-core: {}", *refused);
        stop_log_on_refusal(has_log_folder_);
        return kExitRefused;
      }
    }
    return std::nullopt;
  }

  // Serves until a stop signal or, when asked, the parent's exit; then stops.
  int serve(const std::atomic<bool>& stop) {
    qor_wire::server::StartSettings settings;
    settings.addr = qor_guard::port::SocketAddr{"127.0.0.1", *cli_.port};
    settings.telemetry = *cli_.port != 0;
    settings.uds = uds_;
    settings.client_cap = cap_;
#if QOR_LAB_HOOKS
    // Lab builds: a linger of a closed connection long enough that a stop
    // waiting on one cannot pass for a quick stop on a loaded machine.
    if (auto t = env_text("QOR_LAB_CLOSE_LINGER_MS");
        t && !t->empty() && t->size() <= 9 && t->find_first_not_of("0123456789") == std::string::npos)
      settings.close_linger = std::chrono::milliseconds(std::stoll(*t));
#endif
    auto server = qor_engine_core::start(std::move(settings), std::move(config_));
    if (!server) {
      err("qor-core: cannot serve: {}", server.error().text());
      stop_log_on_refusal(has_log_folder_);
      return server.error().exit_status();
    }
    auto& srv = **server;
    std::optional<std::string> log_file;
    if (auto r = qor_log::drainer::open_file()) {
      log_file = r->path;
    } else {
      err("qor-core: WARNING: no diagnostic log file: {}", r.error().message);
      log_reason_ = r.error().message;
    }
    print_start_lines(srv, log_file);
    for (;;) {
      if (stop.load(std::memory_order_acquire)) break;
      if (exit_with_parent_ && qor_ffi::os::EntryParent::gone(parent_.pid)) {
        err("qor-core: parent exited; stopping");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    srv.shutdown();
    qor_log::drainer::shutdown();
    out("qor-core: stopped");
    return 0;
  }

  template <class Server>
  void print_start_lines(Server& srv, const std::optional<std::string>& log_file) const {
    out("qor-core: listening on {} ({})", srv.local_addr().text(), kProgramLabel);
    out("qor-core: {}", kGuardBanner);
    if (srv.telemetry_host()) {
      out("qor-core: telemetry {} (instanceId {})", srv.telemetry_host()->region().name(),
          srv.telemetry_host()->instance_id());
    } else if (*cli_.port != 0) {
      out("qor-core: telemetry unavailable (system.telemetry says so; readers use the wire)");
    }
    if (srv.unix_path()) out("qor-core: unix socket {}", srv.unix_path()->string());
    if (crash_file_) out("qor-core: crash log {}", crash_file_->string());
    else out("qor-core: crash log: none ({})", crash_reason_);
    if (log_file) out("qor-core: diagnostic log {}", *log_file);
    else if (log_reason_) out("qor-core: diagnostic log: stderr only ({})", *log_reason_);
    else out("qor-core: diagnostic log: stderr only (no folder)");
    out("{}", qor_engine_core::fd::startup_line(files_, cap_));
  }

  bool exit_with_parent_ = false;
  qor_ffi::os::EntryParent parent_{};
  decltype(qor_ffi::os::raise_nofile_soft_limit(0)) nofile_;
  decltype(qor_ffi::os::raise_memlock_soft_limit()) memlock_;
  Cli cli_;
  qor_engine_core::play::DeviceChoice device_;
  std::optional<qor_guard::path::LivePathGuard> guard_;
  std::optional<fs::path> crash_dir_;
  std::optional<fs::path> render_cache_;
  std::uint32_t buffer_ = 512;
  std::optional<fs::path> crash_file_;
  std::string crash_reason_;
  std::optional<std::string> log_reason_;
  bool has_log_folder_ = false;
  qor_ffi::os::LimitOutcome files_{};
  std::uint64_t cap_ = 0;
  qor_engine_core::control::Config config_;
  std::optional<qor_wire::unix_socket::UdsConfig> uds_;
  std::optional<fs::path> machine_dir_;
  std::optional<qor_capture::machine::CoreLock> lock_;
};

}  // namespace

int run(int argc, const char* const* argv) { return Start().run(argc, argv); }

}  // namespace qor_core
