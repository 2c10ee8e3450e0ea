/*
 * Runs the child's control loop: frames arrive on a descriptor, and each is either answered on the
 * reading thread or turned into an operation posted to a channel. One State lives as long as the
 * loop and carries the queued descriptors, the writer for replies and the correlation id of the
 * frame in hand. The handler resets that id before anything else, because the posting helper and
 * several replies take it from there. Kinds that call check_json end the process on malformed
 * JSON. Once the receiver yields nothing more, the channel is closed and the process exits.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>

#include "qor_bridge/codec/messages.hpp"
#include "qor_ffi/sync_cell.hpp"
#include "qor_host_child/runtime.hpp"
#include "qor_log/drainer.hpp"

namespace qor_host_child::reader {
namespace {

namespace codec = qor_bridge::codec;
namespace kind = qor_bridge::codec::kind;
using host::Posted;

// Local to one reader_thread call and passed by reference down the handlers, so its own fields
// need no lock.
struct State {
  int fd;
  host::SharedRef shared;
  host::Channel& ch;
  std::optional<qor_ffi::bridge::MachSend> enginePort;
  const qor_ffi::bridge::MachReceive* port;
  // Filled by the receiver and emptied from the front by take_fd, so descriptors must be claimed
  // in the order their messages came.
  std::deque<qor_ffi::Fd> fds;
  bool helloSeen = false;
  wire::Corr corr;
  wire::Writer& w() const { return *shared->writer; }
};

// Takes a message's announced descriptors off the queue and returns the first. A count of 0 is
// treated as 1. With wanted = 3 and four queued, the first is returned, two are closed and one
// stays for the next message.
qor_ffi::Fd take_fd(State& s, std::uint32_t wanted, std::string_view name) {
  const std::size_t n = std::max<std::uint32_t>(1, wanted);
  // This must not return: front() and pop_front() on a deque that is too short are undefined.
  if (s.fds.size() < n) wire::die(5, fmt::format("{} without its descriptor", name));
  qor_ffi::Fd first = std::move(s.fds.front());
  s.fds.pop_front();
  for (std::size_t i = 1; i < n; ++i) s.fds.pop_front();  // closed as they go
  return first;
}

// Ends the process only when the metadata is not a JSON object. An object that merely fails to fit
// its message type passes here.
void check_json(const codec::Frame& f) {
  if (auto obj = codec::parse_meta_object(f.meta); !obj)
    wire::die(4, fmt::format("protocol error: {}", obj.error().text()));
}

// A decoding error becomes a default-constructed R. Handlers that have to report the error call
// meta_as themselves.
template <class R>
R decoded_or_empty(const codec::Frame& f) {
  auto r = codec::meta_as<R>(f);
  return r ? std::move(*r) : R{};
}

void ack(State& s, const codec::Frame& f) { wire::reply(s.w(), f.kind, f.id, codec::Empty{}); }

// The correlation id is copied into the posted item, because s.corr is reset when the next frame
// is handled.
void post(State& s, host::Op op) { s.ch.post(Posted{s.corr, std::move(op)}); }

// May run more than once. A later hello installs a new page but makes no further attempt at the
// route, so its reply carries route = false.
void hello(State& s, const codec::Frame& f) {
  check_json(f);
  const auto h = decoded_or_empty<codec::Hello>(f);
  qor_ffi::Fd fd = take_fd(s, h.fds, "hello");
  auto page = qor_bridge::region::ChildPage::open(std::move(fd));
  if (!page) wire::die(5, fmt::format("the child page: {}", page.error().text()));
  auto shared_page = std::make_shared<qor_bridge::region::ChildPage>(std::move(*page));
  std::uint64_t wired = 0;
  // The mapping is locked through a const view: the page object is shared read-only.
  auto& mapping = const_cast<qor_ffi::bridge::Mapping&>(shared_page->mapping());
  // A failed lock is not fatal: wired stays 0 and the reply carries the number of unwired bytes.
  if (auto r = mapping.lock_view(); r) {
    wired = mapping.len();
  } else {
    wire::say(fmt::format("the child page was not wired ({}); it runs unwired", os::lock_error_text(r.error())));
    s.shared->counters.pageUnwiredBytes.store(r.error().bytes);
  }
  s.shared->set_page(shared_page);
  bool route = false;
  // The port is dropped after the first hello whether or not the send worked. The route is true
  // only if a send right was made and the message went out.
  if (!s.helloSeen) {
    if (s.enginePort && s.port != nullptr) {
      if (auto send = s.port->make_send())
        route = s.enginePort->send(static_cast<std::uint64_t>(::getpid()), &*send, 1000).has_value();
    }
    s.enginePort.reset();
  }
  s.helloSeen = true;
  codec::HelloReply r{static_cast<std::uint32_t>(::getpid()),
                      codec::kProtocolVersion,
                      h.childId,
                      "native",
                      {"VST3", "AudioUnit"},
                      route,
                      wired,
                      s.shared->counters.pageUnwiredBytes.load()};
  wire::reply(s.w(), kind::kHello, f.id, r);
  if (const char* v = std::getenv("QOR_PLUGIN_HOST_VERBOSE"); v != nullptr && std::string_view(v) == "1")
    wire::say(fmt::format("up: pid {}, route {}", ::getpid(), route ? "B" : "A (or none yet)"));
}

// The three refusals only fill in a message and share the tail, which counts, prints and answers
// the error. Success returns before it.
void log_set(State& s, const codec::Frame& f) {
  std::string message;
  auto m = codec::meta_as<codec::LogSet>(f);
  if (!m) {
    message = fmt::format("log.set: {}", m.error().text());
  } else if (auto c = m->check(); !c) {
    message = c.error();
  } else if (!qor_log::drainer::installed()) {
    message = "log.set: no log folder (--log-dir): nothing could expire a level";
  } else {
    std::optional<std::chrono::nanoseconds> expiry;
    if (c->expiry) expiry = std::chrono::seconds(c->expiry->first) + std::chrono::nanoseconds(c->expiry->second);
    qor_log::drainer::set_levels(c->levels, expiry);
    s.shared->counters.logSetApplied.fetch_add(1);
    // The level word is read after set_levels, so the reply shows the state that follows the
    // change.
    wire::answer_reply(s.w(), kind::kLogSet, f.id, codec::LogSetReply{qor_log::drainer::level_state().word}, {},
                       s.corr);
    return;
  }
  s.shared->counters.logSetRefused.fetch_add(1);
  wire::say(message);
  wire::answer_error(s.w(), kind::kLogSet, f.id, codec::kCodeBadMeta, message, s.corr);
}

// Does nothing without a page. Groups above 3 are clamped, so group 7 rings doorbell 3.
void wake_group(const host::Page& page, std::uint32_t group) {
  if (page) (void)qor_ffi::bridge::sync::wake_all(page->doorbell(std::min<std::uint32_t>(group, 3)));
}

// An unknown chain produces no event; the sender has only the acknowledgement. The flag is stored
// before the doorbell rings, so a woken waiter can already see it.
void park(State& s, const codec::Frame& f) {
  const auto key = decoded_or_empty<codec::ChainRef>(f).chainKey;
  auto c = s.shared->chain(key);
  if (!c) return;
  (*c)->parked.store(true, std::memory_order_release);
  if (auto page = s.shared->page()) wake_group(page, (*c)->region().ring_group().load(std::memory_order_acquire));
  wire::answer_event(s.w(), kind::kChainParked, codec::ChainRef{key, true}, {}, s.corr);
}

void unpark(State& s, const codec::Frame& f) {
  const auto m = decoded_or_empty<codec::ChainUnpark>(f);
  auto c = s.shared->chain(m.chainKey);
  if (!c) return;
  // The exchange yields the group the chain is leaving, whose doorbell is rung below. The new
  // group is stored before parked is cleared with release, so whoever acquires the cleared flag
  // also sees the new group.
  const std::uint32_t prev = (*c)->region().ring_group().exchange(std::min<std::uint32_t>(m.group, 3));
  (*c)->parked.store(false, std::memory_order_release);
  if (auto page = s.shared->page()) wake_group(page, prev);
  (void)qor_ffi::bridge::sync::wake_all((*c)->region().posted());
  wire::answer_event(s.w(), kind::kChainUnparked, m, {}, s.corr);
}

void handle(State& s, codec::Frame& f) {
  // Without this reset, a frame with no correlation id would inherit the one from the frame before
  // it.
  s.corr.reset();
  auto corr = codec::corr_of_meta(f.meta);
  // An invalid id is counted and logged, but the frame is still handled, just without an id.
  if (std::holds_alternative<codec::CorrInvalid>(corr)) {
    s.shared->counters.corrIgnored.fetch_add(1);
    wire::say(fmt::format("kind {} id {}: corr is not 1..=64 bytes of [A-Za-z0-9._:-] (ignored)", f.kind, f.id));
    diag::log(qor_log::Level::Warn, qor_log::Area::Host, "corr.ignored", {{"kind", f.kind}, {"id", f.id}});
  } else if (auto* v = std::get_if<codec::CorrValid>(&corr)) {
    s.corr = v->id;
  }
  switch (f.kind) {
    case kind::kHello: return hello(s, f);
    case kind::kPing: return ack(s, f);
    case kind::kStateGenerations: return wire::reply(s.w(), f.kind, f.id, codec::Generations{s.shared->generations()});
    case kind::kShutdown: return post(s, host::OpShutdown{f.id});
    case kind::kLogSet: return log_set(s, f);
    case kind::kChainLoad: {
      check_json(f);
      auto m = decoded_or_empty<codec::ChainLoad>(f);
      auto obj = codec::parse_meta_object(f.meta);
      const bool named = obj && obj->find("instanceId") != nullptr;
      // The descriptor is claimed before the acknowledgement, so a load that lacks one ends the
      // process unacknowledged.
      qor_ffi::Fd fd = take_fd(s, m.fds, "chain.load");
      ack(s, f);
      return post(s, host::OpLoad{std::move(m), std::move(fd), named});
    }
    case kind::kChainUnload:
    case kind::kChainPrepare:
    case kind::kChainPrepareFresh: {
      // The acknowledgement means received, not done: it goes out before the metadata is checked
      // and before the operation is posted.
      ack(s, f);
      check_json(f);
      const auto key = decoded_or_empty<codec::ChainRef>(f).chainKey;
      if (f.kind == kind::kChainUnload) return post(s, host::OpUnload{key});
      if (f.kind == kind::kChainPrepare) return post(s, host::OpPrepare{key});
      return post(s, host::OpPrepareFresh{key});
    }
    case kind::kChainPark:
      ack(s, f);
      check_json(f);
      return park(s, f);
    case kind::kChainUnpark:
      ack(s, f);
      check_json(f);
      return unpark(s, f);
    case kind::kStateSet:
      ack(s, f);
      check_json(f);
      return post(s, host::OpStateSet{decoded_or_empty<codec::StateSet>(f), std::move(f.blob)});
    case kind::kEditorOpen:
      ack(s, f);
      check_json(f);
      return post(s, host::OpEditorOpen{decoded_or_empty<codec::EditorRef>(f)});
    case kind::kEditorClose:
      ack(s, f);
      check_json(f);
      return post(s, host::OpEditorClose{decoded_or_empty<codec::EditorRef>(f)});
    case kind::kWorkgroupAttach:
      ack(s, f);
      check_json(f);
      return post(s, host::OpWorkgroup{decoded_or_empty<codec::WorkgroupAttach>(f)});
    // No acknowledgement here: the frame id travels with the operation, so the reply can be
    // matched to the request later.
    case kind::kStateGet: check_json(f); return post(s, host::OpStateGet{f.id, decoded_or_empty<codec::StateGet>(f)});
    case kind::kParamList:
      check_json(f);
      return post(s, host::OpParamList{f.id, decoded_or_empty<codec::ParamList>(f)});
    case kind::kSlotSetEnabled: {
      check_json(f);
      // Decoded with meta_as, so a mismatch is answered as an error and default values are not
      // posted.
      auto m = codec::meta_as<codec::SlotEnabled>(f);
      if (!m)
        return wire::error(s.w(), f.kind, f.id, codec::kCodeBadMeta,
                           fmt::format("slot.setEnabled: {}", m.error().text()));
      return post(s, host::OpSlotEnabled{f.id, *m});
    }
    case kind::kParamSet: {
      auto m = codec::meta_as<codec::ParamSet>(f);
      if (!m)
        return wire::error(s.w(), f.kind, f.id, codec::kCodeBadMeta, fmt::format("param.set: {}", m.error().text()));
      return post(s, host::OpParamSet{f.id, *m});
    }
    case kind::kScan:
      return wire::error(s.w(), f.kind, f.id, codec::kCodeNotServed, "not in the live child (scan is --scan's, D18)");
    // Unknown kinds are dropped without a reply.
    default: return;
  }
}

}  // namespace

void reader_thread(int fd, host::SharedRef shared, host::Channel& ch,
                   std::optional<qor_ffi::bridge::MachSend> engine_port, const qor_ffi::bridge::MachReceive* port) {
  State s{fd, std::move(shared), ch, std::move(engine_port), port, {}, false, {}};
  wire::Receiver receiver(fd);
  std::vector<codec::Frame> frames;
  // Frames of one batch are handled strictly in order, on this thread.
  while (receiver.next(frames, s.fds))
    for (auto& f : frames) handle(s, f);
  ch.close();
  proc_exit::exit_now(0);
}

}  // namespace qor_host_child::reader
