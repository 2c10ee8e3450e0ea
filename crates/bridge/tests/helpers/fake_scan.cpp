// A scan child that misbehaves on purpose, for the scan supervisor's tests.
// QOR_FAKE_SCAN picks what it does:
//   ok           hello, receipt, one scanned class, shutdown, exit 0
//   hang-hello   never answers the hello
//   hang-scan    answers hello and the receipt, then hangs
//   exit75       hello, receipt, exit 75
//   exit0        hello, receipt, exit 0 without a scanned message
//   exit2        exits 2 before reading anything
//   flood        100 KiB on standard error, then as exit0
//   crash        hello, receipt, writes its crash log, then SIGSEGV
//   fork         forks a child that stays in the group, then exits 0 before the hello
//   setsid       forks a child that leaves the group (setsid) and sleeps holding
//                standard error open, then hangs at hello
//   proto5       a hello reply of protocol 5.0
//   hello-blob   a hello reply with a blob
//   wrong-echo   a scanned message naming another path
//   fd           sends a descriptor with its hello reply
//   drain-hold   hello, receipt, then leaves a child outside the group holding the
//                socket until the engine shuts its end, and exits 0
//   by-name      takes the mode from the probed bundle's name, after the receipt:
//                one of ok, hang-scan, exit75, exit0, flood, crash, fork-late (forks
//                a child that stays in the group, then exits 0)
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qor_bridge/codec/fields.hpp"
#include "qor_bridge/codec/frame.hpp"
#include "qor_bridge/codec/messages.hpp"
#include "qor_bridge/codec/scan.hpp"
#include "qor_bridge/codec/scanned.hpp"
#include "qor_ffi/uds.hpp"

namespace {

using namespace qor_bridge::codec;

void put(std::span<const std::byte> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(3, bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::_Exit(9);
    at += static_cast<std::size_t>(n);
  }
}

/// The next request frame, or exit 0 at the end of the stream.
Frame next(Decoder& d, std::vector<Frame>& queue) {
  std::byte buf[4096];
  while (queue.empty()) {
    const ssize_t n = ::read(3, buf, sizeof buf);
    if (n <= 0) std::_Exit(0);
    if (!d.feed(std::span(buf, static_cast<std::size_t>(n)), [&](Frame&& f) { queue.push_back(std::move(f)); }))
      std::_Exit(4);
  }
  Frame f = std::move(queue.front());
  queue.erase(queue.begin());
  return f;
}

std::string hello_meta(std::uint32_t protocol) {
  HelloReply r;
  r.pid = static_cast<std::uint32_t>(::getpid());
  r.protocol = protocol;
  r.childId = "scan";
  r.host = "fake";
  r.formats = {"vst3"};
  return write_meta(r);
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

/// Forks a child that runs `body`, in a session of its own when `new_session`,
/// and returns once the child is under way (out of the group, if asked), so a
/// kill of this process's group can no longer reach it: the tests ask what the
/// supervisor does with a child it cannot kill.
template <class F>
bool leave_group(bool new_session, F body) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t c = ::fork();
  if (c < 0) return false;
  if (c == 0) {
    ::close(ready[0]);
    if (new_session) (void)::setsid();
    (void)::write(ready[1], "x", 1);
    ::close(ready[1]);
    body();
    std::_Exit(0);
  }
  ::close(ready[1]);
  char b = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &b, 1)) < 0 && errno == EINTR) {}
  ::close(ready[0]);
  return n == 1;
}

std::string crash_dir(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--crash-log") == 0) return argv[i + 1];
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const char* m = std::getenv("QOR_FAKE_SCAN");
  std::string mode = m != nullptr ? m : "ok";
  if (mode == "exit2") return 2;
  if (mode == "fork" || mode == "setsid") {
    const bool setsid = mode == "setsid";
    const bool left = leave_group(setsid, [setsid] {
      if (setsid) ::close(3);
      ::alarm(60);  // never outlives a failed test for long
      hang();
    });
    if (mode == "fork") return left ? 0 : 1;
    hang();
  }
  if (mode == "hang-hello") hang();
  Decoder d(Direction::Requests);
  std::vector<Frame> queue;
  const Frame hello = next(d, queue);
  const auto flood = [] {
    const std::string line(1024, 'e');
    for (int i = 0; i < 100; ++i) (void)::write(2, line.data(), line.size());
  };
  if (mode == "flood") flood();
  if (mode == "hello-blob") {
    const std::byte blob[4] = {};
    put(encode(kind::kHello, kFlagReply, 1, hello_meta(kProtocolVersion), blob));
    hang();
  }
  if (mode == "fd") {
    const auto bytes = encode(kind::kHello, kFlagReply, 1, hello_meta(kProtocolVersion));
    (void)qor_ffi::uds::send_with_fd(3, std::span<const std::byte>(bytes), 0);
    hang();
  }
  put(encode(kind::kHello, kFlagReply, hello.id, hello_meta(mode == "proto5" ? 0x50000 : kProtocolVersion)));
  if (mode == "proto5") hang();
  const Frame scan = next(d, queue);
  auto probe = parse_scan_request(scan.meta);
  if (!probe) return 4;
  put(encode(kind::kScan, kFlagReply, scan.id, "{}"));
  if (mode == "by-name") {
    const std::string name = std::filesystem::path(probe->path).stem().string();
    mode = name;
    if (mode == "flood") flood();
    if (mode == "fork-late") {
      if (::fork() == 0) {
        ::alarm(60);
        hang();
      }
      return 0;
    }
  }
  if (mode == "drain-hold") {
    const bool left = leave_group(true, [] {
      ::alarm(60);
      char b[256];
      while (::read(3, b, sizeof b) > 0) {}
      std::_Exit(0);
    });
    return left ? 0 : 1;
  }
  if (mode == "hang-scan") hang();
  if (mode == "exit75") return 75;
  if (mode == "exit0" || mode == "flood") return 0;
  if (mode == "crash") {
    const std::string dir = crash_dir(argc, argv);
    if (!dir.empty())
      std::ofstream(dir + "/qor-plugin-host-crash-" + std::to_string(::getpid()) + ".log") << "fake crash: step load\n";
    ::raise(SIGSEGV);
    return 1;
  }
  Scanned s;
  s.path = mode == "wrong-echo" ? probe->path + "x" : probe->path;
  s.format = probe->format;
  qor_bridge::plugin::ScanClass c;
  c.path = probe->path;
  c.source = qor_bridge::plugin::ScanSource::Factory;
  c.classId = "000102030405060708090a0b0c0d0e0f";
  c.category = "Audio Module Class";
  c.name = "Fake";
  c.categories = std::vector<std::string>{"Fx"};
  c.vendor = "Qor Lab";
  c.version = "1.0.0";
  c.sdkVersion = "VST 3.7";
  c.instantiated = true;
  s.classes.push_back(c);
  const auto encoded = form_b::encode_scanned(s, probe->descriptionsBlob.has_value());
  const auto* frame = std::get_if<form_b::Encoded>(&encoded);
  if (frame == nullptr) return 1;
  put(frame->frame);
  const Frame shutdown = next(d, queue);
  put(encode(kind::kShutdown, kFlagReply, shutdown.id, "{}"));
  return 0;
}
