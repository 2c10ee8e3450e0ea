#pragma once
// Port rights between the engine and its children, on unix sockets.
//
// A receive right is one end of a SOCK_SEQPACKET socket pair (or, for a named
// service, a datagram socket bound to an abstract address); a send right is a
// descriptor of a socket that delivers to it. Rights travel to a child as an
// inherited descriptor or inside a message (SCM_RIGHTS).
//
// One message format, 16 bytes:
//   bytes 0-3   "QORB"
//   bytes 4-7   descriptor count, always 1 (unsigned 32-bit, host order)
//   bytes 8-15  the value (unsigned 64-bit, host order)
// with at most one descriptor attached: the carried send right ("no port"
// when none is attached). The receiver learns the sender's process id from
// the kernel's per-message credentials (SCM_CREDENTIALS), which name the
// process that actually sent, not the one that made the socket pair.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor_ffi/fd.hpp"

namespace qor_ffi::bridge {

/// A failure of a port operation.
struct MachError {
  enum class Kind {
    TimedOut,     ///< a receive found nothing in time: "mach_msg receive timed out"
    InvalidData,  ///< "a foreign mach message"
    Other,        ///< "<operation>: <system error text>"
  };
  Kind kind = Kind::Other;
  std::string text;
  bool operator==(const MachError&) const = default;
};

/// The message tag: the bytes "QORB".
inline constexpr char kMachTag[4] = {'Q', 'O', 'R', 'B'};
inline constexpr std::size_t kMachMessageBytes = 16;

class MachSend;

/// What `MachReceive::recv` got.
struct MachMessage;

/// One receive right.
class MachReceive {
 public:
  MachReceive() = default;
  /// A new port ("mach_port_allocate" on failure).
  static std::expected<MachReceive, MachError> create();
  /// The receive right of the named service (a datagram socket bound to an
  /// abstract address derived from the name; "bootstrap_check_in" on
  /// failure). A name with a NUL byte fails with "NUL in name".
  static std::expected<MachReceive, MachError> check_in(std::string_view name);
  /// A new send right to this port ("mach_port_insert_right" on failure).
  std::expected<MachSend, MachError> make_send() const;
  /// Waits up to `timeout_ms` for one message (see the header comment). A
  /// message of another size or tag, with a count other than 1, with more
  /// than one descriptor or with one that is not a socket, is foreign: its
  /// descriptors are closed and the answer is InvalidData.
  std::expected<MachMessage, MachError> recv(int timeout_ms) const;
  int fd() const noexcept { return fd_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

 private:
  Fd fd_;    ///< the receiving socket
  Fd peer_;  ///< the pair's other end (source of send rights); empty for a named service
  std::string service_;  ///< the abstract address of a named service
};

/// One send right.
class MachSend {
 public:
  MachSend() = default;
  /// Takes ownership of a descriptor that is a send right (e.g. the one a
  /// child inherited).
  explicit MachSend(Fd fd) noexcept : fd_(std::move(fd)) {}
  /// A send right to the service checked in under `name` ("bootstrap_look_up"
  /// on failure; a name with a NUL byte fails with "NUL in name").
  static std::expected<MachSend, MachError> look_up(std::string_view name);
  /// Sends one message with `value` and, optionally, `port` (a copy of the
  /// right travels), waiting at most `timeout_ms` for room ("mach_msg(send)").
  std::expected<void, MachError> send(std::uint64_t value, const MachSend* port, int timeout_ms) const;
  int fd() const noexcept { return fd_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

 private:
  Fd fd_;
};

struct MachMessage {
  std::optional<MachSend> port;  ///< the carried right, if any
  std::uint64_t value = 0;
  pid_t sender = 0;  ///< from the kernel's credentials; 0 when none came
};

/// Registers `port` as the one port this process hands to the children it
/// starts (a duplicate is kept), or clears the registration when given none.
/// "mach_ports_register" on failure.
std::expected<void, MachError> register_ports(const MachSend* port);
/// The registered port's descriptor, if any (for process spawning).
std::optional<int> registered_port() noexcept;

}  // namespace qor_ffi::bridge
