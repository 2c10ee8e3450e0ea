#pragma once
// The error of the live-path guard, the port guard and the device profile.
//
// `LivePort`, `NotIsolated` and `BadLabRoot` belong to a lab profile (live
// ports refused, an isolated home inside a lab root); the production profile
// never produces them, but their fields and messages are fixed here.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qor_guard::error {

/// A path that lies in the live installation's data.
struct LivePath {
  std::string given;
  std::string resolved;
  std::string rule;
};
/// A port of the live application (lab profile only).
struct LivePort {
  std::uint16_t port = 0;
};
/// An address that may not be served ("address {addr}: {why}").
struct Address {
  std::string addr;
  std::string why;
};
/// A variable that does not point inside the lab root (lab profile only).
struct NotIsolated {
  std::string var;
  std::optional<std::string> value;
  std::string lab_root;
};
/// A lab root that cannot be used (lab profile only).
struct BadLabRoot {
  std::string lab_root;
  std::string why;
};
/// A path that could not be resolved.
struct Resolve {
  std::string given;
  std::string why;
};
/// The real home folder could not be read from the password database.
struct RealHome {
  std::string why;
};
/// An I/O failure: the operation (and its object) and the system error text.
struct Io {
  std::string what;
  std::string err;
};
/// The TCP port is held by another listener.
struct PortInUse {
  std::uint16_t port = 0;
  std::string err;
};
/// A folder option that is not an allowed explicit folder.
struct BadDir {
  std::string given;
  std::string why;
};

/// An outside file whose first 16 bytes are the SQLite 3 header.
struct DatabaseFile {
  std::string path;
};

/// One guard refusal; its display text is `message()`.
struct GuardError {
  using Form = std::variant<LivePath, LivePort, Address, NotIsolated, BadLabRoot, Resolve, RealHome, Io, PortInUse,
                            BadDir, DatabaseFile>;
  Form v;

  GuardError() = default;
  GuardError(Form f) : v(std::move(f)) {}
  template <class F>
    requires std::is_constructible_v<Form, F&&>
  GuardError(F&& f) : v(std::forward<F>(f)) {}
  // Out of line: copying, moving and destroying the variant instantiate a
  // visitor over its alternatives, compiled once in guard.cpp instead of in
  // every file that passes a refusal on.
  GuardError(const GuardError& o);
  GuardError(GuardError&& o) noexcept;
  GuardError& operator=(const GuardError& o);
  GuardError& operator=(GuardError&& o) noexcept;
  ~GuardError();

  /// The refusal's message, exactly as the engine prints it.
  std::string message() const;
  /// True for the port-in-use refusal (the engine exits 69 on it, else 78).
  bool port_in_use() const { return std::holds_alternative<PortInUse>(v); }
};

inline GuardError io(std::string what, std::string err) { return {Io{std::move(what), std::move(err)}}; }
inline GuardError address(std::string addr, std::string why) {
  return {Address{std::move(addr), std::move(why)}};
}

}  // namespace qor_guard::error
