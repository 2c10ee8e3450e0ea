/*
 * Starts the wire server with the engine's control object as its service, and takes the core lock
 * on a directory. Either step hands a failure back as a StartError, which the caller can turn into
 * a message and a sysexits status. The two functions share no state, so their order is left to the
 * caller.
 */
#include "qor_engine_core/start.hpp"

#include <sysexits.h>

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

// A lock held by another core is temporary (EX_TEMPFAIL, 75) and a port in use is EX_UNAVAILABLE
// (69); other failures give EX_CONFIG (78).
int StartError::exit_status() const {
  if (auto* g = std::get_if<Guard>(&v)) return g->error.port_in_use() ? EX_UNAVAILABLE : EX_CONFIG;
  if (std::holds_alternative<Locked>(v)) return EX_TEMPFAIL;
  return EX_CONFIG;
}

std::expected<std::unique_ptr<qor_wire::server::Server>, StartError> start(qor_wire::server::StartSettings settings,
                                                                           control::Config config) {
  // This assignment replaces the caller's list, so it has to come before the two appends below,
  // and before settings is moved from.
  if (settings.telemetry) config.wire_methods = {"system.telemetry", "telemetry.attach"};
  config.wire_methods.emplace_back("system.logInfo");
  config.wire_methods.emplace_back("system.setLog");
  settings.control_prelude = [] {
    if (!qor_ffi::os::set_thread_qos_user_interactive())
      qor_ffi::console::err("qor-wire: control's QoS user-interactive was refused");
  };
  // The factory moves the captured config out, hence mutable: only its first call gets a filled
  // config.
  auto built = qor_wire::server::Server::start_service_with(
      std::move(settings),
      [config = std::move(config)](qor_wire::service::Waker waker, qor_telemetry::writer::AudioWriter audio,
                                   qor_telemetry::writer::InputWriter input) mutable {
        return std::unique_ptr<qor_wire::service::Service>(
            control::Control::with_telemetry(std::move(config), std::move(waker), std::move(audio), std::move(input)));
      });
  if (!built) return std::unexpected(StartError{StartError::Guard{built.error()}});
  return std::move(*built);
}

std::expected<qor_capture::machine::CoreLock, StartError> core_lock(const std::filesystem::path& dir) {
  // A directory that exists already leaves ec clear, so only a real failure stops here.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(StartError{StartError::LockUnavailable{
        fmt::format("{} cannot be made: {}", dir.string(), qor_ffi::os::errno_text(ec.value()))}});
  auto lock = qor_capture::machine::CoreLock::acquire(dir, std::chrono::seconds(5));
  if (lock) return std::move(*lock);
  const auto path = (dir / "core.lock").string();
  // The split decides the exit status: Locked is temporary, LockUnavailable is not.
  if (lock.error().held_by_other)
    return std::unexpected(StartError{StartError::Locked{fmt::format("another core holds {} ({})", path, lock.error().text())}});
  return std::unexpected(StartError{StartError::LockUnavailable{fmt::format("{}: {}", path, lock.error().text())}});
}

}  // namespace qor_engine_core
