/*
 * Serves one plug-in scan over a socket and sends back what was found. The entry point lowers the
 * thread's priority, then hands decoded frames one at a time to the scanner until the receiver
 * ends, and exits the process. A scan request is acknowledged before the work begins, and the
 * result follows later as a frame of its own. While a scan runs, its current step sits in a shared
 * record that a detached watchdog thread reads under the record's mutex, so a step that hangs ends
 * the process with a distinct exit status.
 */
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <thread>

#include "qor_bridge/codec/messages.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_host_child/runtime.hpp"
#include "qor_host_child/scan_mode.hpp"

namespace qor_host_child::scan_mode {

namespace codec = qor_bridge::codec;
namespace kind = qor_bridge::codec::kind;
using Clock = std::chrono::steady_clock;

// The name and the start time change under one lock, so the watchdog cannot pair a new step with
// the old step's time.
void StepRecord::set(std::string_view step) {
  std::lock_guard lock(mu);
  name.assign(step);
  began = Clock::now();
}

namespace {

constexpr int kEofWaitMs = 2000;
constexpr int kStepOverrun = 75;

void say(std::string_view line) { wire::say(fmt::format("scan: {}", line)); }

int thread_nice(bool& ok) {
  // -1 is also a legal nice value, so errno is cleared first and only -1 together with a set errno
  // counts as a failure.
  errno = 0;
  // Linux keeps nice values per thread, and PRIO_PROCESS accepts a thread id, so this reads the
  // calling thread and not the whole process.
  const int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  ok = !(n == -1 && errno != 0);
  return n;
}

// Thread classes are nice values here: the class read back is Utility when
// the thread now runs below the priority it had, Default when unchanged.
void lower_priority() {
  bool before_ok = false;
  const int before = thread_nice(before_ok);
  auto set = qor_ffi::os::set_thread_qos_utility();
  bool after_ok = false;
  const int after = thread_nice(after_ok);
  const char* read_back = !after_ok || !before_ok ? "unreadable"
                          : after > before        ? "Utility"
                          : after < before        ? "UserInitiated"
                                                  : "Default";
  // Success needs a nice value that really rose: a set call that succeeds but leaves 0 at 0 reads
  // back as "Default" and is reported as not confirmed.
  if (set && after_ok && before_ok && after > before) {
    say(fmt::format("the probe thread runs at QoS {}", read_back));
    return;
  }
  say(fmt::format("QoS utility not confirmed (set {}, read {})", set ? "ok" : set.error().message,
                  after_ok && before_ok ? std::string(read_back) : fmt::format("failed (nice {})", after)));
}

// Polls every 50 ms, so an overrun is noticed shortly after the limit rather than exactly on it.
// The thread is detached and holds its own reference to the record, and "done" is the one step
// name without a deadline.
[[noreturn]] void watch_deadline(std::shared_ptr<StepRecord> record, std::uint64_t step_ms) {
  const auto limit = std::chrono::milliseconds(step_ms);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string name;
    Clock::time_point began;
    {
      std::lock_guard lock(record->mu);
      name = record->name;
      began = record->began;
    }
    if (name != "done" && Clock::now() - began > limit) {
      say(fmt::format("step {} passed its {} ms deadline (exit {})", name, step_ms, kStepOverrun));
      proc_exit::exit_now(kStepOverrun);
    }
  }
}

std::string_view bound_word(int bound) {
  switch (bound) {
    case 0: return "count";
    case 1: return "line";
    default: return "blob";
  }
}

struct Scanner {
  int fd;
  wire::Writer& w;
  std::uint64_t stepMs;
  std::deque<qor_ffi::Fd> fds;
  bool done = false;
  std::shared_ptr<StepRecord> record;

  void hello(const codec::Frame& f) {
    auto h = codec::meta_as<codec::Hello>(f);
    if (!h) wire::die(4, fmt::format("protocol error: {}", h.error().text()));
    // Stops at an empty queue, so a hello announcing more descriptors than arrived does no harm.
    for (std::uint32_t i = 0; i < h->fds && !fds.empty(); ++i) fds.pop_front();
    codec::HelloReply r{static_cast<std::uint32_t>(::getpid()),
                        codec::kProtocolVersion,
                        h->childId,
                        "native",
                        {"VST3", "AudioUnit"},
                        false,
                        0,
                        0};
    wire::reply(w, kind::kHello, f.id, r);
  }

  void scan(const codec::Frame& f) {
    // The flag is set only after a result was sent, so a request refused for bad metadata leaves
    // the process ready for another.
    if (done) return wire::error(w, f.kind, f.id, codec::kCodeRepeated, "one scan per process (D18)");
    auto req = codec::parse_scan_request(f.meta);
    if (!req)
      return wire::error(w, f.kind, f.id, codec::kCodeBadMeta, fmt::format("not a scan: {}", req.error().text()));
    wire::reply(w, f.kind, f.id, codec::Empty{});
    // The first valid request creates the record and the watchdog. The "start" step begins the
    // clock, so time spent before the scan reports its first step is limited too.
    if (!record) {
      record = std::make_shared<StepRecord>();
      record->set("start");
      try {
        qor_ffi::os::start_thread("hc-scan-deadline", [r = record, ms = stepMs] { watch_deadline(r, ms); }).detach();
      } catch (const std::exception&) {
        wire::die(70, "internal failure: the scan deadline thread");
      }
    }
    // Names the path for the crash record while plug-in code may run, and is cleared after the
    // scan so that a later crash is not blamed on it.
    breadcrumb::set("plugin.scan", req->path);
    Steps steps(record);
    const auto report = qor_hc_scan::scan(qor_hc_scan::Request{req->path, req->format}, steps);
    breadcrumb::clear();
    // Comes before the send, because encoding and the wait of up to two seconds for EOF would
    // otherwise count against the last scan step.
    record->set("done");
    // Only a request naming exactly this blob version gets form B; an absent or different version
    // gives false.
    send(report.scanned, req->descriptionsBlob == std::optional<std::uint32_t>(codec::kDescriptionsBlobVersion));
    done = true;
  }

  // A normal or over-limit frame is sent and control returns to the frame loop. A result too large
  // even for that sends its header alone and ends the process here with status 0.
  void send(const codec::Scanned& scanned, bool form_b) {
    auto enc = codec::form_b::encode_scanned(scanned, form_b);
    if (auto* e = std::get_if<codec::form_b::Encoded>(&enc)) return w.send(e->frame);
    if (auto* o = std::get_if<codec::form_b::OverLimitFrame>(&enc)) {
      const auto word = bound_word(o->bound);
      say(
          fmt::format("{} classes pass form B's {} bound: sending the form B meta with overLimit \"{}\" and an empty "
                      "blob (an engine limit, ADR 0005 W8)",
                      scanned.classes.size(), word, word));
      return w.send(o->frame);
    }
    const auto& t = std::get<codec::form_b::TooLarge>(enc);
    say(
        fmt::format("the scanned line's meta is {} bytes (blob {}), over MAX_META ({}): sending its header only (an "
                    "engine limit, ADR 0005 OQ-6(1)), then waiting for the core's EOF",
                    t.meta_len, t.blob_len, codec::kMaxMeta));
    w.send(t.header);
    const bool closed = wait_for_eof(fd);
    say(fmt::format("{}; exiting 0",
                    closed ? std::string("the core closed") : fmt::format("no EOF within {} ms", kEofWaitMs)));
    ::shutdown(fd, SHUT_RDWR);
    proc_exit::exit_now(0);
  }

  void handle(const codec::Frame& f) {
    switch (f.kind) {
      case kind::kHello: return hello(f);
      case kind::kPing: return wire::reply(w, f.kind, f.id, codec::Empty{});
      case kind::kShutdown: wire::reply(w, f.kind, f.id, codec::Empty{}); proc_exit::exit_now(0);
      case kind::kScan: return scan(f);
      default: return wire::error(w, f.kind, f.id, codec::kCodeNotServed, "not in scan mode");
    }
  }
};

}  // namespace

// True means that the peer closed or the descriptor failed, false that time ran out. Whatever
// bytes arrive meanwhile are read and discarded.
bool wait_for_eof(int fd) {
  const auto until = Clock::now() + std::chrono::milliseconds(kEofWaitMs);
  char buf[4096];
  for (;;) {
    // The remaining time is worked out anew on each pass, so signals or a steady flow of data
    // cannot stretch the wait: data arriving after 1500 ms leaves 500 ms for the next poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;
    if (r == 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
  }
}

void run(int fd, const wire::WriterRef& writer, std::uint64_t step_ms) {
  lower_priority();
  Scanner s{fd, *writer, step_ms, {}, false, nullptr};
  wire::Receiver receiver(fd);
  std::vector<codec::Frame> frames;
  while (receiver.next(frames, s.fds))
    for (auto& f : frames) s.handle(f);
  proc_exit::exit_now(0);
}

}  // namespace qor_host_child::scan_mode
