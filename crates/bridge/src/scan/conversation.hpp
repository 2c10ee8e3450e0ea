#pragma once
// One scan child's conversation (hello, the scan request, the scanned
// event, shutdown) with its first fault, and the socket reader thread's body.
#include <variant>

#include "qor_bridge/scan.hpp"
#include "qor_ffi/channel.hpp"
#include "qor_ffi/fd.hpp"

namespace qor_bridge::scan {

enum class Step { Hello, Receipt, Scanned, Shutdown, Done };
const char* step_name(Step s);

/// The reader's end: clean, or with a message.
struct ReaderEnd {
  std::optional<std::string> message;  ///< none: a clean end of stream
  std::optional<RefusedFrame> refused;
  std::optional<codec::FrameHeader> oversized;
  bool mid_frame = false;
};
struct Exited {
  std::expected<qor_ffi::os::ChildExit, qor_ffi::os::Error> exit;
};
using Inbound = std::variant<codec::Frame, ReaderEnd, Exited>;

/// "{name} (kind {}, flags {}, id {})".
std::string frame_text(std::uint16_t kind, std::uint16_t flags, std::uint64_t id);

class Conversation {
 public:
  Conversation(codec::Scan probe, std::string role, int sock)
      : probe_(std::move(probe)), role_(std::move(role)), sock_(sock) {}

  void send_hello();
  void frame(const codec::Frame& f);
  void reader_fault(const ReaderEnd& end);
  void fail(std::string message);
  /// Feeds what still arrives for at most `limit`; how long it ran and whether it ran out.
  std::pair<Duration, bool> drain(qor_ffi::chan::Receiver<Inbound>& rx, Duration limit);

  const std::optional<Fault>& fault() const { return fault_; }
  std::uint32_t protocol() const { return protocol_; }
  bool sent() const { return sent_; }
  bool ended_mid_frame() const { return ended_mid_frame_; }
  Step step() const { return step_; }
  std::optional<codec::form_b::ScannedLine>& scanned() { return scanned_; }
  std::vector<plugin::ScanClass>& classes() { return classes_; }

 private:
  bool write(std::uint16_t kind, std::uint64_t id, std::string_view meta);
  void set_fault(Fault f);
  void scanned_fault(const std::string& desc, const codec::form_b::ScannedFault& f);

  codec::Scan probe_;
  std::string role_;
  int sock_;
  std::optional<Fault> fault_;
  std::vector<plugin::ScanClass> classes_;
  std::optional<codec::form_b::ScannedLine> scanned_;
  std::uint32_t protocol_ = 0;
  bool closed_ = false, sent_ = false, ended_mid_frame_ = false;
  Step step_ = Step::Hello;
};

/// The "qor-scan-read" thread's body: the blob bytes admitted.
std::uint64_t read_frames(qor_ffi::Fd sock, qor_ffi::chan::Sender<Inbound> tx, std::uint64_t blob_budget);

}  // namespace qor_bridge::scan
