// The reader and reaper threads of one child incarnation. Neither touches
// supervisor state: each hands what it learns to the inbound channel,
// tagged with its incarnation.

#include "supervisor/threads.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "qor_ffi/uds.hpp"

namespace qor_bridge::supervisor {

void reader(qor_ffi::Fd sock, std::shared_ptr<InboundChannel> inbound, std::shared_ptr<BlobGate> gate,
            std::uint64_t incarnation) {
  std::vector<std::byte> buf(65536);
  std::vector<qor_ffi::Fd> fds;
  codec::Decoder decoder(codec::Direction::RepliesAndEvents);
  auto reader_rec = std::make_shared<GateReader>();
  std::optional<BlobTicket> ticket;
  bool gate_closed = false;
  std::optional<ReaderEnd> end;

  const codec::Decoder::Admit admit = [&](const codec::FrameHeader& h) {
    if (gate_closed) return false;
    auto t = gate->admit(reader_rec, h.blob_len);
    if (!t) {
      if (t.error() == BlobGate::Refused::Closed) gate_closed = true;
      return false;
    }
    ticket = std::move(*t);
    return true;
  };
  const codec::Decoder::Deliver deliver = [&](codec::Frame&& f) {
    BlobTicket tk = ticket ? std::move(*ticket) : BlobTicket{};
    ticket.reset();
    (void)inbound->send(in::Frame{incarnation, std::move(f), std::move(tk)});
  };

  while (!end) {
    auto n = qor_ffi::uds::recv_with_fds(sock.get(), buf, fds);
    // A child that exits leaving bytes we sent unread makes the receive fail
    // with a reset: that is the end of its stream, not a receive error.
    if (!n && !n.error().is(ECONNRESET)) {
      end = ReaderEnd{ReaderEnd::Kind::Io, n.error().text(), std::nullopt};
      break;
    }
    if (!n || *n == 0) {
      end = ReaderEnd{decoder.mid_frame() ? ReaderEnd::Kind::EofMidFrame : ReaderEnd::Kind::Eof, {}, std::nullopt};
      break;
    }
    if (!fds.empty()) {
      fds.clear();
      end = ReaderEnd{ReaderEnd::Kind::Descriptors, {}, std::nullopt};
      break;
    }
    auto fed = decoder.feed_admitting(std::span(buf.data(), *n), admit, deliver);
    if (gate_closed) {
      // The supervisor is gone: stop without a word and leave the socket be.
      return;
    }
    if (!fed) end = ReaderEnd{ReaderEnd::Kind::Decoder, {}, fed.error()};
  }
  (void)inbound->send(in::End{incarnation, std::move(*end)});
  (void)::shutdown(sock.get(), SHUT_RDWR);
}

void reaper(std::shared_ptr<qor_ffi::os::Child> proc, std::shared_ptr<InboundChannel> inbound,
            std::uint64_t incarnation) {
  auto exit = proc->wait(std::nullopt);
  proc.reset();
  if (exit && *exit) (void)inbound->send(in::Exit{incarnation, **exit});
}

}  // namespace qor_bridge::supervisor
