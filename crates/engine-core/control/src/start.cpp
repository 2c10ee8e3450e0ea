/*
 * Brings up the engine's server and takes the machine folder's core lock, turning each failure
 * into a StartError that carries both a sentence and a process exit status. The two entry points
 * do not call each other, so their order is the caller's to choose. The server gets a factory
 * instead of a finished control, because the waker and the telemetry writers the control needs are
 * handed to that factory.
 */
#include "qor_engine_core/start.hpp"

#include <sys/stat.h>
#include <sysexits.h>

#include <vector>

#include <cerrno>
#include <fmt/core.h>
#include <system_error>

#include "qor_ffi/os_error.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core {

std::string StartError::text() const {
  if (auto* g = std::get_if<Guard>(&v)) return g->error.message();
  if (auto* l = std::get_if<Locked>(&v)) return fmt::format("ENGINE_LOCKED: {}", l->text);
  return fmt::format("core.lock unavailable: {}", std::get<LockUnavailable>(v).text);
}

// The status tells a launcher what kind of failure it was: a taken port gives 69, a lock held by
// another core 75 (try again later), and everything else 78.
int StartError::exit_status() const {
  if (auto* g = std::get_if<Guard>(&v)) return g->error.port_in_use() ? EX_UNAVAILABLE : EX_CONFIG;
  if (std::holds_alternative<Locked>(v)) return EX_TEMPFAIL;
  return EX_CONFIG;
}

std::expected<std::unique_ptr<qor_wire::server::Server>, StartError> start(qor_wire::server::StartSettings settings,
                                                                           control::Config config) {
  // This assignment replaces whatever list the config came with, so the two appends have to follow
  // it.
  if (settings.telemetry) config.wire_methods = {"system.telemetry", "telemetry.attach"};
  config.wire_methods.emplace_back("system.logInfo");
  config.wire_methods.emplace_back("system.setLog");
  // The QoS call acts on the calling thread, so it is passed along as a prelude rather than made
  // here. A refusal is only logged.
  settings.control_prelude = [] {
    if (!qor_ffi::os::set_thread_qos_user_interactive())
      qor_ffi::console::err("qor-wire: control's QoS user-interactive was refused");
  };
  auto built = qor_wire::server::Server::start_service_with(
      std::move(settings),
      [config = std::move(config)](qor_wire::service::Waker waker, qor_telemetry::writer::AudioWriter audio,
                                   qor_telemetry::writer::InputWriter input) mutable {
        // The config is moved out, so the factory can build one control only.
        return std::unique_ptr<qor_wire::service::Service>(
            control::Control::with_telemetry(std::move(config), std::move(waker), std::move(audio), std::move(input)));
      });
  if (!built) return std::unexpected(StartError{StartError::Guard{built.error()}});
  return std::move(*built);
}

namespace {

// The machine's own folders are this user's alone whatever the umask: each
// missing one is made 0700, and the machine folder itself is kept so.
int make_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  // Collects deepest first and stops at the first path that exists; with only /a present, /a/b/c
  // gives /a/b/c, /a/b, and the reverse walk makes the parent first.
  for (auto p = dir; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  // EEXIST passes, since another process may have made the folder since the lstat.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno;
  if (::chmod(dir.c_str(), 0700) != 0) return errno;
  return 0;
}

}  // namespace

std::expected<qor_capture::machine::CoreLock, StartError> core_lock(const std::filesystem::path& dir) {
  if (const int e = make_private_dirs(dir); e != 0)
    return std::unexpected(StartError{
        StartError::LockUnavailable{fmt::format("{} cannot be made: {}", dir.string(), qor_ffi::os::errno_text(e))}});
  auto lock = qor_capture::machine::CoreLock::acquire(dir, std::chrono::seconds(5));
  if (lock) return std::move(*lock);
  const auto path = (dir / "core.lock").string();
  // Only this case becomes Locked, and so the retryable exit status.
  if (lock.error().held_by_other)
    return std::unexpected(StartError{StartError::Locked{fmt::format("another core holds {} ({})", path, lock.error().text())}});
  return std::unexpected(StartError{StartError::LockUnavailable{fmt::format("{}: {}", path, lock.error().text())}});
}

}  // namespace qor_engine_core
