/*
 * Carries framed messages between this process and its peer over a descriptor. Receiver::next
 * reads bytes and passed descriptors and decodes them into frames, while replies, events and
 * errors are encoded and leave through Writer::send. A reply too large to frame is turned into an
 * error reply, an event too large is logged and dropped, and a long error text is cut until it
 * fits. Input that breaks the protocol ends the process through die, which first logs the reason
 * to standard error.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "qor_ffi/uds.hpp"
#include "qor_host_child/runtime.hpp"
#include "qor_host_child/wire.hpp"

namespace qor_host_child::wire {

namespace codec = qor_bridge::codec;

// A write may take part of a frame, so the lock is held until the rest is out and frames of two
// threads cannot mix. An interrupted write is retried; after any other failure the call returns
// without telling the caller.
void Writer::send(std::span<const std::byte> frame) {
  std::lock_guard lock(mu_);
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::write(fd_.get(), frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void say(std::string_view line) {
  const std::string text = fmt::format("[qor-host-child] {}\n", line);
  // One write, so that lines of different threads never interleave.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Returns false on end of stream or a failed read, and frames then keeps its old content.
// Otherwise frames is replaced, while fds is appended to, so descriptors wait there until the
// caller takes them. True may come with no frames when the bytes read complete none.
bool Receiver::next(std::vector<codec::Frame>& frames, std::deque<qor_ffi::Fd>& fds) {
  got_.clear();
  auto n = qor_ffi::uds::recv_with_fds(fd_, buf_, got_);
  if (!n) {
    if (n.error().kind == qor_ffi::os::ErrorKind::InvalidData) die(4, "truncated descriptors");
    return false;
  }
  if (*n == 0) return false;
  for (auto& d : got_) fds.push_back(std::move(d));
  frames.clear();
  auto r = decoder_.feed(std::span<const std::byte>(buf_.data(), *n),
                         [&](codec::Frame&& f) { frames.push_back(std::move(f)); });
  if (!r) die(4, fmt::format("protocol error: {}", r.error().text()));
  return true;
}

void die(int status, std::string_view message) {
  say(fmt::format("{} (exit {})", message, status));
  proc_exit::exit_now(status);
}

namespace {

std::string with(std::string meta, const Corr& corr) {
  if (corr) (void)codec::with_corr(meta, *corr);
  return meta;
}

}  // namespace

void reply_meta(Writer& w, std::uint16_t kind, std::uint64_t id, std::string meta, Blob blob, const Corr& corr) {
  // Measured before the move and without the correlation data, so the size reported below is that
  // of the caller's own meta.
  const std::size_t bare = meta.size();
  std::string m = with(std::move(meta), corr);
  if (m.size() <= codec::kMaxMeta && blob.size() <= codec::kMaxBlob) {
    w.send(codec::encode(kind, codec::kFlagReply, id, m, blob));
    return;
  }
  const std::string text =
      fmt::format("the reply cannot be framed: meta {} bytes (MAX_META {}), blob {} bytes (MAX_BLOB {})", bare,
                  codec::kMaxMeta, blob.size(), codec::kMaxBlob);
  say(fmt::format("kind {} id {}: {}; an error reply instead", kind, id, text));
  error(w, kind, id, codec::kCodeInternal, text);
}

void event_meta(Writer& w, std::uint16_t kind, std::string meta, Blob blob, const Corr& corr) {
  const std::size_t bare = meta.size();
  std::string m = with(std::move(meta), corr);
  if (m.size() <= codec::kMaxMeta && blob.size() <= codec::kMaxBlob) {
    w.send(codec::encode(kind, codec::kFlagEvent, 0, m, blob));
    return;
  }
  say(fmt::format("an event of kind {} cannot be framed (meta {} bytes, blob {} bytes): not sent", kind, bare,
                  blob.size()));
}

// The limit applies to the encoded meta, so each candidate is encoded and measured instead of
// working from the text's length.
std::string error_meta(std::int32_t code, std::string_view message) {
  auto meta_of = [&](std::string msg) { return codec::write_meta(codec::ErrorReply{code, std::move(msg)}); };
  std::string whole = meta_of(std::string(message));
  if (whole.size() <= codec::kMaxMeta) return whole;
  const auto cut = [&](std::size_t len) {
    return meta_of(fmt::format("{}\u2026 [truncated: {} bytes]", message.substr(0, len), message.size() - len));
  };
  // Bisection over the prefix length; a prefix must end on a character boundary.
  const auto boundary = [&](std::size_t len) {
    while (len > 0 && len < message.size() && (static_cast<unsigned char>(message[len]) & 0xC0) == 0x80) --len;
    return len;
  };
  std::size_t lo = 0, hi = message.size();
  while (lo < hi) {
    // Rounding up guarantees progress: with lo 4 and hi 5, mid is 5, while rounding down would
    // give 4 again and loop forever.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (cut(boundary(mid)).size() <= codec::kMaxMeta) lo = mid;
    else hi = mid - 1;
  }
  return cut(boundary(lo));
}

void answer_error(Writer& w, std::uint16_t kind, std::uint64_t id, std::int32_t code, std::string_view message,
                  const Corr& corr) {
  std::string m = with(error_meta(code, message), corr);
  // When the correlation data pushes the meta over the limit, it is dropped and the message is
  // kept.
  if (m.size() > codec::kMaxMeta) m = error_meta(code, message);
  w.send(codec::encode(kind, codec::kFlagsErrorReply, id, m));
}

}  // namespace qor_host_child::wire
