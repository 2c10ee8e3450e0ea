#pragma once
// Starting the request server with the engine control, the machine lock, and
// the error that stops the start and decides the exit status.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "qor_capture/machine.hpp"
#include "qor_engine_core/control.hpp"
#include "qor_guard/error.hpp"
#include "qor_wire/server.hpp"

namespace qor_engine_core {

/// Why the engine cannot serve.
struct StartError {
  struct Guard {
    qor_guard::error::GuardError error;
  };
  struct Locked {
    std::string text;
  };
  struct LockUnavailable {
    std::string text;
  };
  std::variant<Guard, Locked, LockUnavailable> v;

  /// The guard's text, "ENGINE_LOCKED: {}" or "core.lock unavailable: {}".
  std::string text() const;
  /// 69 for port in use, 75 for engine locked, else 78.
  int exit_status() const;
};

/// Starts the server with the engine control (built on this thread) behind it.
std::expected<std::unique_ptr<qor_wire::server::Server>, StartError> start(qor_wire::server::StartSettings settings,
                                                                           control::Config config);

/// Takes "core.lock" in the machine data folder (made with its parents), waiting at most 5 s.
std::expected<qor_capture::machine::CoreLock, StartError> core_lock(const std::filesystem::path& dir);

}  // namespace qor_engine_core
