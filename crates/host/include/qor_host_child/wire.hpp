#pragma once
// Everything the live child sends: one writer shared by every thread, which
// writes each frame whole under its lock, and the framing of replies,
// error replies and events with their size checks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_bridge/codec/fields.hpp"
#include "qor_bridge/codec/frame.hpp"
#include "qor_ffi/fd.hpp"

namespace qor_host_child::wire {

using Corr = std::optional<std::string>;
using Blob = std::span<const std::byte>;

class Writer {
 public:
  explicit Writer(qor_ffi::Fd fd) : fd_(std::move(fd)) {}
  /// Any thread: writes the frame whole; a write error is ignored (the reader sees a dead socket).
  void send(std::span<const std::byte> frame);

 private:
  std::mutex mu_;
  qor_ffi::Fd fd_;
};
using WriterRef = std::shared_ptr<Writer>;

/// A reply (flags 1) with a serialised meta; "corr" is added when given and
/// it fits. A frame that cannot be carried becomes an error reply -32603.
void reply_meta(Writer& w, std::uint16_t kind, std::uint64_t id, std::string meta, Blob blob, const Corr& corr);
/// An event (flags 2, id 0); one that cannot be framed is not sent.
void event_meta(Writer& w, std::uint16_t kind, std::string meta, Blob blob, const Corr& corr);
/// An error reply (flags 5).
void answer_error(Writer& w, std::uint16_t kind, std::uint64_t id, std::int32_t code, std::string_view message,
                  const Corr& corr);
inline void error(Writer& w, std::uint16_t kind, std::uint64_t id, std::int32_t code, std::string_view message) {
  answer_error(w, kind, id, code, message, std::nullopt);
}
/// The error meta, its message cut to fit 65,536 bytes.
std::string error_meta(std::int32_t code, std::string_view message);

template <class R>
void reply(Writer& w, std::uint16_t kind, std::uint64_t id, const R& r, Blob blob = {}) {
  reply_meta(w, kind, id, qor_bridge::codec::write_meta(r), blob, std::nullopt);
}
template <class R>
void answer_reply(Writer& w, std::uint16_t kind, std::uint64_t id, const R& r, Blob blob, const Corr& corr) {
  reply_meta(w, kind, id, qor_bridge::codec::write_meta(r), blob, corr);
}
template <class R>
void event(Writer& w, std::uint16_t kind, const R& r, Blob blob = {}) {
  event_meta(w, kind, qor_bridge::codec::write_meta(r), blob, std::nullopt);
}
template <class R>
void answer_event(Writer& w, std::uint16_t kind, const R& r, Blob blob, const Corr& corr) {
  event_meta(w, kind, qor_bridge::codec::write_meta(r), blob, corr);
}

/// The engine's requests on the control socket, up to 64 KiB per receive.
class Receiver {
 public:
  explicit Receiver(int fd) : fd_(fd), buf_(65536) {}
  /// The frames of the next receive, and its descriptors queued oldest
  /// first; false at the end of the stream or on a receive error.
  /// Truncated descriptors and bytes that do not decode end the process
  /// with status 4.
  bool next(std::vector<qor_bridge::codec::Frame>& frames, std::deque<qor_ffi::Fd>& fds);

 private:
  int fd_;
  std::vector<std::byte> buf_;
  qor_bridge::codec::Decoder decoder_{qor_bridge::codec::Direction::Requests};
  std::vector<qor_ffi::Fd> got_;
};

/// Prints "[qor-host-child] {message} (exit {status})" and ends the process.
[[noreturn]] void die(int status, std::string_view message);

/// One whole line on standard error, prefixed "[qor-host-child] ".
void say(std::string_view line);

}  // namespace qor_host_child::wire
