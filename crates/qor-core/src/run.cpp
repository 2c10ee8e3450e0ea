#include "qor_core/run.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fmt/core.h>
#include <thread>

#include "qor_core/catalogue.hpp"
#include "qor_core/cli.hpp"
#include "qor_engine_core/control.hpp"
#include "qor_engine_core/fd.hpp"
#include "qor_engine_core/machine_settings.hpp"
#include "qor_engine_core/plugin_host.hpp"
#include "qor_engine_core/render.hpp"
#include "qor_engine_core/scan_record.hpp"
#include "qor_engine_core/start.hpp"
#include "qor_engine_core/writer.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/signals.hpp"
#include "qor_ffi/stderr.hpp"
#include "qor_guard/path.hpp"
#include "qor_json/scan.hpp"
#include "qor_log/drainer.hpp"
#include "qor_log/level.hpp"
#include "qor_log/record.hpp"
#include "qor_wire/telemetry.hpp"
#include "qor_wire/unix.hpp"

extern char** environ;

namespace qor_core {

namespace fs = std::filesystem;
using qor_ffi::stderr::err;
using qor_ffi::stderr::out;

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

// A start refused after the log was installed: what was logged reaches its
// file before the log stops.
void stop_log_on_refusal(bool has_folder) {
  if (has_folder) (void)qor_log::drainer::open_file();
  qor_log::drainer::shutdown();
}

// Test builds only: a small writer queue and a slow writer, so that the
// tests of a full queue and a slow disk can drive the engine from outside.
void lab_writer([[maybe_unused]] qor_engine_core::control::Config& config) {
#if QOR_LAB_HOOKS
  auto number = [](const char* name) -> std::optional<std::uint64_t> {
    auto t = env_text(name);
    if (!t || t->empty() || t->size() > 9 || t->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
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
#endif
}

std::string device_text(const qor_engine_core::play::DeviceChoice& d) {
  return d.is_dummy() ? std::string("dummy") : fmt::format("{} (shared, as found, {})", d.shown(), "unmuted");
}

}  // namespace

int run(int argc, const char* const* argv) {
  // 1-3: the parent watch and the resource limits.
  const bool exit_with_parent = exit_with_parent_flag(std::getenv("QOR_EXIT_WITH_PARENT"));
  const auto parent = qor_ffi::os::EntryParent::read();
  const auto nofile = qor_ffi::os::raise_nofile_soft_limit(10240);
  const auto memlock = qor_ffi::os::raise_memlock_soft_limit();

  // 4-7: the command line and the device.
  auto parsed = parse_cli(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) return exit->status;
  Cli cli = std::get<Cli>(std::move(parsed));
  const auto device = qor_engine_core::play::DeviceChoice::from_resolved(cli.device);
  if (cli.list_methods) {
    catalogue::print(cli.target_only);
    return 0;
  }

  // 8-9: paths and folders, every refusal collected before any is reported.
  auto guard = qor_guard::path::LivePathGuard::make();
  if (!guard) {
    err("qor-core: REFUSED: {}", guard.error().message());
    return 78;
  }
  std::vector<std::string> refusals;
  for (const auto* p : {&cli.project, &cli.db, &cli.plugin_host})
    if (*p)
      if (auto r = guard->check(**p); !r) refusals.push_back(r.error().message());
  std::optional<fs::path> crash_dir;
  if (cli.crash_log) {
    if (auto r = guard->explicit_dir(*cli.crash_log); !r) refusals.push_back(r.error().message());
    else crash_dir = *cli.crash_log;
  }
  for (const auto* p : {&cli.log_dir, &cli.host_log_dir})
    if (*p)
      if (auto r = guard->explicit_dir(**p); !r) refusals.push_back(r.error().message());
  auto render_cache = qor_engine_core::render::resolve_render_cache(cli.render_cache, env_text);
  if (!render_cache || !refusals.empty()) {
    if (!render_cache) err("qor-core: REFUSED: {}", render_cache.error());
    for (const auto& r : refusals) err("qor-core: REFUSED: {}", r);
    return 78;
  }

  // 10: the flags check.
  const std::uint32_t buffer = cli.buffer_size.value_or(512);
  if (cli.check_only) {
    out("qor-core: flags allowed (port {}, project {}, db {}, device {}, buffer {}, rate {}); {}", *cli.port,
        cli.project ? cli.project->string() : std::string("none"), cli.db ? cli.db->string() : std::string("in memory"),
        device_text(device),
        device.is_dummy() ? fmt::format("{}", buffer)
                          : (cli.buffer_size ? fmt::format("as found (the dummy fallback's {})", *cli.buffer_size)
                                             : std::string("as found")),
        device.is_dummy() ? std::string("48000 Hz") : std::string("as found"), GUARD_BANNER);
    return 0;
  }

  // 11: the crash log.
  std::optional<fs::path> crash_file;
  std::string crash_reason;
  if (auto r = qor_ffi::crash_log::install_in(crash_dir->string(), PROGRAM_LABEL)) {
    crash_file = fs::path(*r);
  } else {
    crash_reason = r.error();
    err("qor-core: WARNING: no crash log: {}", crash_reason);
  }

  // 12-14: the log folder, the levels and the diagnostic log.
  std::optional<std::string> log_reason;
  std::optional<qor_log::drainer::Folder> log_folder;
  if (cli.log_dir) {
    if (auto r = qor_ffi::crash_log::resolve_explicit_dir(cli.log_dir->string())) {
      log_folder = qor_log::drainer::Folder{std::move(r->fd), r->path};
    } else {
      log_reason = r.error();
    }
  }
  std::uint64_t levels = qor_log::ALL_WARN;
  if (const char* q = std::getenv("QOR_LOG")) {
    if (!valid_utf8(q)) {
      err("qor-core: WARNING: QOR_LOG ignored: not UTF-8");
    } else if (auto w = qor_log::parse_levels(q, qor_log::ALL_WARN); !w) {
      err("qor-core: WARNING: QOR_LOG ignored: {}", w.error().message);
    } else {
      levels = *w;
    }
  }
  if (const auto clamped = qor_log::drainer::clamp(levels, qor_log::Level::Info); clamped != levels) {
    levels = clamped;
    err("qor-core: WARNING: QOR_LOG above info is lab-only; clamped to info (system.setLog with an expiry raises it)");
  }
  const bool has_log_folder = log_folder.has_value();
  {
    qor_log::drainer::Settings s;
    if (auto salt = env_text("QOR_LOG_SALT"); salt && valid_utf8(*salt)) s.salt_text = *salt;
    s.folder = std::move(log_folder);
    s.levels = levels;
    s.component = "core";
    if (auto r = qor_log::drainer::install_deferred(std::move(s)); !r) {
      err("qor-core: WARNING: no diagnostic log: {}", r.error().message);
      log_reason = r.error().message;
    }
  }
  // 15-17.
  if (cli.host_log_dir) qor_log::drainer::set_child_log_dir(cli.host_log_dir->string());
  if (crash_file && qor_log::enabled(qor_log::Area::Control, qor_log::Level::Info))
    qor_log::emit(qor_log::Area::Control, qor_log::Level::Info, "crash.path",
                  {{"file", crash_file->has_filename() ? qor_log::Value(crash_file->filename().string()) : qor_log::Value()}});
  qor_ffi::crash_log::set_panic_flush(&panic_flush);

  // 18: a buffer size that a real device ignores.
  if (!device.is_dummy() && cli.buffer_size)
    err("qor-core: --buffer-size {} is the dummy device's block: {} plays at the block it is found at (the core never "
        "sets a device's buffer size), and the dummy it falls back to if refused plays at {}",
        *cli.buffer_size, device.shown(), *cli.buffer_size);

  // 19: the locked-memory outcome.
  if (!memlock) {
    err("qor-core: RLIMIT_MEMLOCK unreadable (getrlimit failed)");
  } else {
    err("qor-core: RLIMIT_MEMLOCK soft {} -> {} (hard {}){}", shown(memlock->soft_before), shown(memlock->soft_after),
        shown(memlock->hard_after), memlock->failed ? fmt::format("; setrlimit refused, errno {}", memlock->err) : "");
  }

  // 20: SIGTERM and SIGINT only set the stop flag.
  const auto& stop = qor_ffi::os::install_stop_signals();

  // 21: the client cap.
  qor_ffi::os::LimitOutcome files{};
  if (nofile) files = *nofile;
  const auto cap = qor_engine_core::fd::client_cap(files.soft_after);
  qor_engine_core::control::Config config;
  if (files.soft_after < qor_engine_core::fd::FD_BUDGET) {
    err("qor-core: WARNING: the open-file limit {} (hard {}) is under the FD_BUDGET {}; serving at most {} clients",
        files.soft_after, shown(files.hard_after), qor_engine_core::fd::FD_BUDGET, cap);
    config.start_notices.push_back(qor_engine_core::fd::notice(files.soft_after, files.hard_after, cap));
  }

  // 22: the unix socket (and telemetry) only with a real port.
  std::optional<qor_wire::unix::UdsConfig> uds;
  if (*cli.port != 0) uds = qor_wire::unix::UdsConfig::for_this_user();

  // 23: the document registry.
  std::optional<fs::path> machine_dir;
  if (auto d = qor_engine_core::scan_record::dir::ScanRecordDir::from_env_in(*guard)) {
    auto second = qor_guard::path::LivePathGuard::make();
    std::variant<qor_guard::path::LivePathGuard, std::string> g =
        second ? std::variant<qor_guard::path::LivePathGuard, std::string>(std::move(*second))
               : std::variant<qor_guard::path::LivePathGuard, std::string>(second.error().message());
    if (auto id = qor_engine_core::writer::IdentityConfig::build(d->path, std::move(g))) {
      config.identity = std::move(*id);
      machine_dir = d->path;
    } else {
      err("qor-core: WARNING: no document registry: {}", id.error());
      config.start_notices.push_back(qor_engine_core::writer::identity_unavailable_notice(id.error()));
    }
  } else {
    err("qor-core: WARNING: no document registry: {}", d.error().debug());
    config.start_notices.push_back(qor_engine_core::writer::identity_unavailable_notice(d.error().debug()));
  }

  // 24: the machine lock.
  std::optional<qor_capture::machine::CoreLock> lock;
  if (machine_dir) {
    auto l = qor_engine_core::core_lock(*machine_dir);
    if (!l) {
      err("qor-core: cannot serve: {}", l.error().text());
      stop_log_on_refusal(has_log_folder);
      return l.error().exit_status();
    }
    lock = std::move(*l);
  } else {
    err("qor-core: WARNING: no core.lock: no machine data dir");
  }

  // 25: the plugin host's settings.
  if (cli.plugin_host) {
    namespace ph = qor_engine_core::plugin_host;
    std::variant<fs::path, std::string> record;
    if (auto d = qor_engine_core::scan_record::dir::ScanRecordDir::from_env_in(*guard)) record = d->path;
    else record = d.error().debug();
    std::optional<fs::path> home;
    home = guard->home();
    auto roots = qor_engine_core::plugin_scan::production_roots(home);
    auto refuse = [&](const std::string& why) {
      err("qor-core: REFUSED: --plugin-host: {}", why);
      lock.reset();
      stop_log_on_refusal(has_log_folder);
      return 78;
    };
    auto program = ph::check_program(*cli.plugin_host);
    if (!program) return refuse(program.error());
    if (!crash_file) return refuse("this core has no crash log, so the child would have no crash-log folder");
    auto child_dir = ph::child_crash_dir(*crash_file);
    if (!child_dir) return refuse(child_dir.error());
    auto live = ph::live_config(*program, *child_dir, 48000);
    auto scan = ph::scan_config(*program, whole_env(), *child_dir);
    if (!scan) return refuse(scan.error());
    std::string shown_roots;
    for (const auto& r : roots) shown_roots += (shown_roots.empty() ? "" : ", ") + r.string();
    out("qor-core: plugin scan roots: {}", shown_roots);
    out("qor-core: plugin host started ({}, crash-log folder {})", program->string(), child_dir->string());
    config.host = ph::HostConfig{std::move(live), std::move(*scan), std::move(roots), std::move(record),
                                 home ? std::optional<std::string>(home->string()) : std::nullopt};
  }

  // 26-27: the machine settings and the control's configuration.
  if (lock) config.settings = qor_engine_core::machine_settings::SettingsConfig::make(*lock, *guard);
  config.project = cli.project;
  if (uds) config.uds_path = qor_wire::unix::socket_path(uds->dir, *cli.port).string();
  config.device = device;
  config.dummy_frames = buffer;
  config.dummy_rate = 48000;
  config.render_cache = *render_cache;
  config.fd_limits = qor_engine_core::fd::limits(files.soft_after, files.hard_after, cap);
  if constexpr (qor_engine_core::writer::kLabHooks) lab_writer(config);

  // 28: a parent already gone.
  if (exit_with_parent && qor_ffi::os::EntryParent::gone(parent.pid)) {
    err("qor-core: parent exited before serving; stopping");
    stop_log_on_refusal(has_log_folder);
    return 0;
  }

  // 29: serve.
  qor_wire::server::StartSettings settings;
  settings.addr = qor_guard::port::SocketAddr{"127.0.0.1", *cli.port};
  settings.telemetry = *cli.port != 0;
  settings.uds = uds;
  settings.client_cap = cap;
  auto server = qor_engine_core::start(std::move(settings), std::move(config));
  if (!server) {
    err("qor-core: cannot serve: {}", server.error().text());
    stop_log_on_refusal(has_log_folder);
    return server.error().exit_status();
  }
  auto& srv = **server;

  // 30: the log file.
  std::optional<std::string> log_file;
  if (auto r = qor_log::drainer::open_file()) {
    log_file = r->path;
  } else {
    err("qor-core: WARNING: no diagnostic log file: {}", r.error().message);
    log_reason = r.error().message;
  }

  // 31: the start-up lines.
  out("qor-core: listening on {} ({})", srv.local_addr().text(), PROGRAM_LABEL);
  out("qor-core: {}", GUARD_BANNER);
  if (srv.telemetry_host()) {
    out("qor-core: telemetry {} (instanceId {})", srv.telemetry_host()->region().name(), srv.telemetry_host()->instance_id());
  } else if (*cli.port != 0) {
    out("qor-core: telemetry unavailable (system.telemetry says so; readers use the wire)");
  }
  if (srv.unix_path()) out("qor-core: unix socket {}", srv.unix_path()->string());
  if (crash_file) out("qor-core: crash log {}", crash_file->string());
  else out("qor-core: crash log: none ({})", crash_reason);
  if (log_file) out("qor-core: diagnostic log {}", *log_file);
  else if (log_reason) out("qor-core: diagnostic log: stderr only ({})", *log_reason);
  else out("qor-core: diagnostic log: stderr only (no folder)");
  out("{}", qor_engine_core::fd::startup_line(files, cap));

  // 32: wait.
  for (;;) {
    if (stop.load(std::memory_order_acquire)) break;
    if (exit_with_parent && qor_ffi::os::EntryParent::gone(parent.pid)) {
      err("qor-core: parent exited; stopping");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // 33-35: stop.
  srv.shutdown();
  qor_log::drainer::shutdown();
  out("qor-core: stopped");
  return 0;
}

}  // namespace qor_core
