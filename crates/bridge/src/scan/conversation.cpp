// The scan child's one allowed sequence: every frame is checked against the
// step it may come at, every blob byte the child can make the engine hold is
// admitted from its header first, and descriptors it sends are closed unread.
#include "scan/conversation.hpp"

#include <sys/socket.h>

#include <fmt/core.h>

#include <cerrno>

#include "qor_bridge/codec/fields.hpp"
#include "qor_bridge/codec/messages.hpp"
#include "qor_ffi/uds.hpp"
#include "qor_json/write.hpp"

namespace qor_bridge::scan {

namespace {

using codec::Frame;
namespace kind = codec::kind;

// The flags must equal the event flag exactly. The reader's admission, the step check and the
// oversize rule share this test, so they agree on which frame may carry a blob.
bool is_scanned_event(std::uint16_t k, std::uint16_t flags, std::uint64_t id) {
  return k == kind::kScanned && flags == codec::kFlagEvent && id == 0;
}

// Tests just the reply and event bits. An error reply would pass here, which is why frame()
// handles the error flag before it looks at the step.
bool is_reply(const Frame& f, std::uint16_t k, std::uint64_t id) {
  return (f.flags & codec::kFlagReply) != 0 && (f.flags & codec::kFlagEvent) == 0 && f.kind == k && f.id == id;
}

std::string format_name(codec::ScanFormat f) { return f == codec::ScanFormat::Vst3 ? "Vst3" : "Au"; }

}  // namespace

const char* step_name(Step s) {
  switch (s) {
    case Step::Hello: return "Hello";
    case Step::Receipt: return "Receipt";
    case Step::Scanned: return "Scanned";
    case Step::Shutdown: return "Shutdown";
    case Step::Done: break;
  }
  return "Done";
}

// An unknown kind prints as "?" and its number still tells which it was.
std::string frame_text(std::uint16_t k, std::uint16_t flags, std::uint64_t id) {
  const auto name = codec::kind_name(k);
  return fmt::format("{} (kind {}, flags {}, id {})", name ? std::string(*name) : std::string("?"), k, flags, id);
}

// Sends the whole frame or returns false. A short send continues from `at`. MSG_NOSIGNAL turns a
// vanished peer into an error instead of a SIGPIPE for the engine, and an expired send timeout
// also ends here as false.
bool Conversation::write(std::uint16_t k, std::uint64_t id, std::string_view meta) {
  if (closed_) return false;
  const auto bytes = codec::encode(k, 0, id, meta);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(sock_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Request ids are fixed: hello 1, scan 2, shutdown 3. frame() matches replies against the same
// numbers.
void Conversation::send_hello() { (void)write(kind::kHello, 1, codec::write_meta(codec::Hello{role_, 0})); }

// The first fault wins, since later ones are often its consequences. after_receipt is worked out
// here from the current step, so the value callers pass for it does not matter. judge uses it to
// tell a strike from an engine-side end.
void Conversation::set_fault(Fault f) {
  if (fault_) return;
  f.after_receipt = step_ == Step::Scanned || step_ == Step::Shutdown || step_ == Step::Done;
  fault_ = std::move(f);
}

// Leaves `detail` empty, which judge reads as a protocol fault and not as an engine limit.
void Conversation::fail(std::string message) { set_fault(Fault{std::nullopt, std::move(message), {}, {}, false}); }

// Splits two cases that judge rules differently. A malformed line goes through fail() and can
// become a strike. Anything else carries its text in `detail` and ends as an engine limit with no
// verdict.
void Conversation::scanned_fault(const std::string& desc, const codec::form_b::ScannedFault& f) {
  using codec::form_b::ScannedMalformed;
  if (const auto* m = std::get_if<ScannedMalformed>(&f.v)) {
    if (const auto* a = std::get_if<ScannedMalformed::FormABlob>(&m->v)) {
      fail(fmt::format("{} carries a {}-byte blob (form A)", desc, a->blob_len));
      return;
    }
    fail(fmt::format("scanned: {}", m->debug()));
    return;
  }
  const std::string text = f.text();
  set_fault(Fault{std::nullopt, fmt::format("{}: {}", desc, text), text, {}, false});
}

// Advances the conversation by one frame. The checks run from general to specific: blob
// permission, the codec's own rules, the error flag, then the step. A frame that matches its step
// returns from the switch, and one that does not breaks out to the out-of-order fault at the end.
void Conversation::frame(const Frame& f) {
  if (fault_) return;
  const std::string desc = frame_text(f.kind, f.flags, f.id);
  // The right header is not enough: a scanned event that comes before the receipt may not carry a
  // blob either.
  const bool scanned_frame = is_scanned_event(f.kind, f.flags, f.id) && step_ == Step::Scanned;
  if (!f.blob.empty() && !scanned_frame) return fail(fmt::format("{} carries a {}-byte blob", desc, f.blob.size()));
  if (auto ok = codec::check_to_core(f); !ok) return fail(fmt::format("{}: {}", desc, ok.error().text()));
  if ((f.flags & codec::kFlagError) != 0) {
    auto e = codec::parse_meta<codec::ErrorReply>(f.meta);
    // An error body that does not parse falls back to a default reply, so the error is still
    // reported.
    const codec::ErrorReply r = e ? *e : codec::ErrorReply{};
    std::string quoted;
    // Quotes the child's text as a JSON string, so control characters in it do not reach the
    // message raw.
    qor_json::append_string(quoted, r.message);
    return fail(fmt::format("an error reply to {}: {} {}", desc, r.code, quoted));
  }
  switch (step_) {
    case Step::Hello: {
      if (!is_reply(f, kind::kHello, 1)) break;
      auto hello = codec::parse_meta<codec::HelloReply>(f.meta);
      if (!hello) return fail(fmt::format("hello reply: {}", hello.error().text()));
      // The major version is in the high 16 bits: 0x00020003 reads as 2.3. A different minor is
      // accepted.
      const std::uint32_t major = hello->protocol >> 16, minor = hello->protocol & 0xffff;
      if (major != (codec::kProtocolVersion >> 16))
        return fail(fmt::format("protocol {}.{}, this core speaks {}.x", major, minor, codec::kProtocolVersion >> 16));
      protocol_ = hello->protocol;
      step_ = Step::Receipt;
      codec::Scan request = probe_;
      request.descriptionsBlob = codec::kDescriptionsBlobVersion;
      // sent_ is true only when the whole request went out. judge needs it: without a sent
      // request, a crash or a timeout cannot be held against the plugin.
      sent_ = write(kind::kScan, 2, codec::write_meta(request));
      return;
    }
    case Step::Receipt:
      if (!is_reply(f, kind::kScan, 2)) break;
      // From here on a protocol fault counts as after the receipt.
      step_ = Step::Scanned;
      return;
    case Step::Scanned: {
      if (!is_scanned_event(f.kind, f.flags, f.id)) break;
      auto meta = codec::form_b::parse_scanned_meta(f.meta);
      if (!meta) return scanned_fault(desc, codec::form_b::ScannedFault{meta.error()});
      // `path` refers into *meta, so the echo check has to come before with_blob moves the meta
      // away.
      const auto& [path, format] =
          std::visit([](const auto& m) { return std::pair<const std::string&, codec::ScanFormat>(m.path, m.format); },
                     *meta);
      // A result for another path or format must not be credited to this probe.
      if (format != probe_.format || path != probe_.path)
        return fail(fmt::format("scanned echoes {} {}, the request was {} {}", format_name(format),
                                codec::debug_text(path), format_name(probe_.format), codec::debug_text(probe_.path)));
      auto line = codec::form_b::with_blob(std::move(*meta), f.blob, true);
      if (!line) return scanned_fault(desc, line.error());
      auto [verdict, left] = codec::form_b::into_verdict(*line);
      (void)verdict;
      // The classes that the verdict does not hold are kept, because the report can still need
      // them.
      classes_ = std::move(left);
      scanned_ = std::move(*line);
      // The result is already stored, so the outcome of the shutdown write is ignored.
      step_ = Step::Shutdown;
      (void)write(kind::kShutdown, 3, "{}");
      return;
    }
    case Step::Shutdown:
      if (!is_reply(f, kind::kShutdown, 3)) break;
      step_ = Step::Done;
      return;
    case Step::Done: break;
  }
  // Any frame that misses its step ends here, including one that arrives after the shutdown reply.
  fail(fmt::format("{} out of order (waiting for {})", desc, step_name(step_)));
}

// An end in the middle of a frame is recorded but is no fault: a child that dies while writing
// looks like this, and its exit status should decide.
void Conversation::reader_fault(const ReaderEnd& end) {
  if (fault_ || !end.message) return;
  if (end.mid_frame) {
    ended_mid_frame_ = true;
    return;
  }
  Fault f{end.refused, *end.message, {}, {}, false};
  // Set only for a scanned event that is due now. It moves the end from a strike to an engine
  // limit, as judge tests it before after_receipt. An oversized frame of another kind stays a
  // protocol fault.
  if (step_ == Step::Scanned && end.oversized &&
      is_scanned_event(end.oversized->kind, end.oversized->flags, end.oversized->id))
    f.oversized_meta = end.oversized->meta_len;
  set_fault(std::move(f));
}

// Closing first lets frame() still advance the steps but stops its writes, since the leader is
// gone. The flag returned is true only if the time ran out, not on a closed channel, a reader end
// or a fault.
std::pair<Duration, bool> Conversation::drain(qor_ffi::chan::Receiver<Inbound>& rx, Duration limit) {
  closed_ = true;
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + limit;
  while (!fault_) {
    std::optional<Inbound> m;
    const auto got = rx.recv_until(m, until);
    if (got == qor_ffi::chan::RecvStatus::Closed) return {std::chrono::steady_clock::now() - began, false};
    if (got != qor_ffi::chan::RecvStatus::Got) return {std::chrono::steady_clock::now() - began, true};
    if (auto* f = std::get_if<Frame>(&*m)) {
      frame(*f);
    } else if (auto* e = std::get_if<ReaderEnd>(&*m)) {
      reader_fault(*e);
      return {std::chrono::steady_clock::now() - began, false};
    }
  }
  return {std::chrono::steady_clock::now() - began, false};
}

// Receives, decodes and forwards frames until the stream ends or something is refused. The final
// message is then a ReaderEnd, unless the receiver has gone. A blob is ruled on from its header,
// before its bytes are taken in.
std::uint64_t read_frames(qor_ffi::Fd sock, qor_ffi::chan::Sender<Inbound> tx, std::uint64_t blob_budget) {
  std::vector<std::byte> buf(65536);
  std::vector<qor_ffi::Fd> fds;
  codec::Decoder decoder(codec::Direction::RepliesAndEvents);
  std::uint64_t admitted = 0, blob_frames = 0;
  enum class Why { None, NotScanned, Budget } why = Why::None;
  codec::FrameHeader refused_header{};
  std::uint64_t refused_admitted = 0, refused_frames = 0;
  const codec::Decoder::Admit admit = [&](const codec::FrameHeader& h) {
    if (h.blob_len == 0) return true;
    // Recorded before the ruling, with the counts as they stood before this frame, so a refusal
    // message can name both.
    refused_header = h;
    refused_admitted = admitted;
    refused_frames = blob_frames;
    if (!is_scanned_event(h.kind, h.flags, h.id) || blob_frames >= 1) {
      why = Why::NotScanned;
      return false;
    }
    // A second blob is refused above, so the budget in effect bounds one blob. With a budget of
    // 256, a 300-byte scanned blob is refused here with 0 bytes admitted.
    if (admitted + h.blob_len > blob_budget) {
      why = Why::Budget;
      return false;
    }
    admitted += h.blob_len;
    ++blob_frames;
    return true;
  };
  bool receiver_gone = false;
  const codec::Decoder::Deliver deliver = [&](codec::Frame&& f) {
    // After one failed send the remaining frames of the same chunk are dropped, and the loop
    // returns once the feed is done.
    if (!receiver_gone && !tx.send(Inbound{std::move(f)})) receiver_gone = true;
  };
  ReaderEnd end;
  for (;;) {
    auto n = qor_ffi::uds::recv_with_fds(sock.get(), buf, fds);
    // A reset connection is not reported as an error. It falls through to the end-of-stream
    // branch, where an unfinished frame is still noticed.
    if (!n && !n.error().is(ECONNRESET)) {
      if (n.error().is(EINTR)) continue;
      end.message = fmt::format("recv: {}", n.error().text());
      break;
    }
    // Checked before the bytes are decoded, so data that came along with descriptors is never
    // delivered.
    if (!fds.empty()) {
      fds.clear();  // closed unread
      end.message = "descriptors from the scan child";
      break;
    }
    if (!n || *n == 0) {
      if (decoder.mid_frame()) {
        end.message = "EOF mid-frame";
        end.mid_frame = true;
      }
      break;
    }
    auto fed = decoder.feed_admitting(std::span(buf.data(), *n), admit, deliver);
    // Nobody is left to take a ReaderEnd, so none is sent.
    if (receiver_gone) return admitted;
    if (fed) continue;
    const std::string text = fed.error().text();
    const auto& h = refused_header;
    if (fed.error().get<codec::ProtoError::NotAdmitted>() && why == Why::NotScanned) {
      const auto name = codec::kind_name(h.kind);
      end.message = fmt::format(
          "a frame the reader refused from its header (ADR 0005 W6: one blob per conversation, on the scanned EVENT "
          "with id 0 only): {} (kind {}, flags {}, id {}) declares a {}-byte blob, after {} blob frame(s): {}",
          name ? std::string(*name) : std::string("?"), h.kind, h.flags, h.id, h.blob_len, refused_frames, text);
    } else if (fed.error().get<codec::ProtoError::NotAdmitted>() && why == Why::Budget) {
      end.message = fmt::format(
          "a frame past the reader's blob budget: {}: {} blob bytes admitted, {} declared, a {}-byte budget", text,
          refused_admitted, h.blob_len, blob_budget);
      end.refused = RefusedFrame{h.kind, h.flags, h.id, h.meta_len, h.blob_len, refused_admitted, blob_budget};
    } else {
      end.message = fmt::format("a frame the decoder refused: {}", text);
      // Only the header is passed on. The reader does not know the current step, so reader_fault
      // decides whether this was the expected scanned event.
      end.oversized = decoder.oversized_header();
    }
    break;
  }
  (void)tx.send(Inbound{std::move(end)});
  return admitted;
}

}  // namespace qor_bridge::scan
