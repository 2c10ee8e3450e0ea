// A scripted stand-in for the plugin-host child: speaks the frames on
// descriptor 3 and misbehaves as its first argument asks.
//   ok               answers hello, ping, state.get, param.list, param.set,
//                    log.set, shutdown (then exits 0), everything else with {}
//   protocol=HEX     ok, but its hello names that protocol number
//   badhello         a hello reply whose protocol is a text
//   silent           reads and never answers
//   usage            exits 2 at once
//   exit=N           exits N right after its hello reply
//   fds              sends a descriptor after its hello reply
//   orphan           sends a reply to id 999999 after its hello reply
//   blob=N           sends a log event with an N-byte blob after its hello reply
//   hold             keeps param.set replies until 300 ms pass without a request
//   mute             ok, but never answers param.set
//   mach             sends its port on descriptor 4 at the hello
//   late             ok, but reads nothing for its first 300 ms
//   reactivate       ok, and reports slot 0 of every prepared chain abandoned
//   slowload         ok, but each chain.loaded follows its reply 300 ms late
//   badapplied       ok, but state.applied carries a part record beside ok true
//   stall            ok until its first chain.prepared, then reads nothing more
//   refusestate      ok, but every state.applied says ok false
//   deaf             shuts down its reading side after its hello reply and
//                    lives on: every later write of the engine fails
//   owngen           ok, but a param.set reply carries child generation 5 and
//                    state.generations names slot 0 of every chain loaded at
//                    5 with its own change at 4 (made before the set)
// editor.close is answered with editor.closed carrying a state.
// chain.load, chain.prepare and state.set are answered with chain.loaded,
// chain.prepared and state.applied events that say ok; blocks are never served.
// The second argument, when given, names a file that gets one line per
// request received: its kind name, id and meta (and a state's byte count).

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>

#include "qor_bridge/codec/messages.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_ffi/mach.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/uds.hpp"

using namespace qor_bridge;
using namespace qor_bridge::codec;

namespace {

std::string mode;
FILE* journal = nullptr;

void put(std::uint16_t kind, std::uint16_t flags, std::uint64_t id, const std::string& meta,
         std::span<const std::byte> blob = {}) {
  const auto bytes = encode(kind, flags, id, meta, blob);
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(3, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(0);
    }
    off += static_cast<std::size_t>(n);
  }
}

void reply(const Frame& f, const std::string& meta, std::span<const std::byte> blob = {}) {
  put(f.kind, kFlagReply, f.id, meta, blob);
}

void after_hello() {
  if (mode.rfind("exit=", 0) == 0) std::_Exit(std::atoi(mode.c_str() + 5));
  if (mode == "fds") {
    int p[2];
    if (::pipe(p) != 0) std::_Exit(9);
    const auto bytes = encode(kind::kLog, kFlagEvent, 0, write_meta(Log{"info", "x"}), {});
    (void)qor_ffi::uds::send_with_fd(3, bytes, p[0]);
  }
  if (mode == "deaf")
    for (;;) ::pause();
  if (mode == "orphan") reply(Frame{kind::kPing, 0, 999999, {}, {}}, "{}");
  if (mode.rfind("blob=", 0) == 0) {
    std::vector<std::byte> blob(std::strtoull(mode.c_str() + 5, nullptr, 10));
    put(kind::kLog, kFlagEvent, 0, write_meta(Log{"info", "big"}), blob);
  }
}

void hello(const Frame& f) {
  HelloReply r;
  r.pid = static_cast<std::uint32_t>(::getpid());
  r.protocol = kProtocolVersion;
  if (mode.rfind("protocol=", 0) == 0)
    r.protocol = static_cast<std::uint32_t>(std::strtoul(mode.c_str() + 9, nullptr, 16));
  r.childId = "live";
  r.host = "fake-host";
  r.formats = {"fake"};
  r.wiredBytes = 4096;
  if (mode == "mach") {
    static auto own = qor_ffi::bridge::MachReceive::create();
    qor_ffi::bridge::MachSend parent{qor_ffi::Fd(qor_ffi::os::kChildPortFd)};
    if (own) {
      auto right = own->make_send();
      if (right && parent.send(0, &*right, 1000)) r.machSlot0 = true;
    }
  }
  if (mode == "badhello") {
    reply(f, R"({"pid":1,"protocol":"four","childId":"live","host":"x","formats":[],"machSlot0":false})");
    return;
  }
  // Deaf before the reply: no write of the engine's after it can land.
  if (mode == "deaf") ::shutdown(3, SHUT_RD);
  reply(f, write_meta(r));
  after_hello();
}

std::vector<Frame> held;
std::vector<std::uint64_t> loaded;

void answer_param_set(const Frame& f) {
  auto p = parse_meta<codec::ParamSet>(f.meta);
  if (p && p->pluginId == 13) {
    put(f.kind, kFlagsErrorReply, f.id, write_meta(ErrorReply{kCodeInternal, "the knob is stuck"}));
    return;
  }
  ParamSetReply r{p ? p->chainKey : 0, p ? p->slot : 0, p ? p->pluginId : 0, p ? p->value : 0};
  if (mode == "owngen") r.childGen = 5;
  reply(f, write_meta(r));
}

void serve(const Frame& f) {
  if (journal) {
    // A state's size tells which state a load sent.
    const std::string size = f.kind == kind::kStateSet ? " bytes=" + std::to_string(f.blob.size()) : "";
    std::fprintf(journal, "%s %llu %s%s\n", std::string(kind_name(f.kind).value_or("?")).c_str(),
                 static_cast<unsigned long long>(f.id), f.meta.c_str(), size.c_str());
    std::fflush(journal);
  }
  if (mode == "silent") return;
  switch (f.kind) {
    case kind::kHello: return hello(f);
    case kind::kShutdown: reply(f, "{}"); std::_Exit(0);
    case kind::kStateGet: {
      auto g = parse_meta<StateGet>(f.meta);
      StateGetReply r{g->chainKey, g->slot, 3, true, std::nullopt, std::nullopt};
      if (g->slot == 9) {
        r.ok = false;
        r.reason = "tooLarge";
        r.bytes = 99999999;
        return reply(f, write_meta(r));
      }
      const std::string text = g->slot == 8 ? "not a container" : "fake state";
      std::vector<std::byte> raw(text.size());
      std::memcpy(raw.data(), text.data(), text.size());
      auto blob = g->slot == 8 ? raw : *qorp::encode(qorp::Opaque{raw});
      return reply(f, write_meta(r), blob);
    }
    case kind::kParamList: {
      auto g = parse_meta<codec::ParamList>(f.meta);
      ParamEntry e;
      e.id = 1;
      e.name = "Drive";
      e.value = 1.5f;
      e.defaultValue = -0.25f;
      e.label = std::string(70, 'L');
      return reply(f, write_meta(ParamListReply{g->chainKey, g->slot, 99999, {e}}));
    }
    case kind::kParamSet:
      if (mode == "mute") return;
      if (mode == "hold") {
        held.push_back(f);
        return;
      }
      return answer_param_set(f);
    case kind::kChainLoad: {
      // Loads every slot as "fake-slot-N" with an editor; nothing is processed.
      auto g = parse_meta<ChainLoad>(f.meta);
      reply(f, "{}");
      loaded.push_back(g->chainKey);
      ChainLoaded e{g->chainKey, true, {}, 0, 0, 8192, 0};
      for (std::size_t i = 0; i < g->slots.size(); ++i)
        e.slots.push_back(
            SlotInfo{g->slots[i].plugin.has_value(), "fake-slot-" + std::to_string(i), 2, 0, 1, true, {}});
      if (mode == "slowload") ::usleep(300000);
      return put(kind::kChainLoaded, kFlagEvent, 0, write_meta(e));
    }
    case kind::kChainPrepare: {
      auto g = parse_meta<ChainRef>(f.meta);
      reply(f, "{}");
      put(kind::kChainPrepared, kFlagEvent, 0, write_meta(ChainPrepared{g->chainKey, true, {}, {}, {}}));
      if (mode == "stall")
        for (;;) ::pause();
      if (mode == "reactivate") {
        codec::SlotReactivated r{};
        r.chainKey = g->chainKey;
        r.abandoned = true;
        r.bypassedBlocks = 3;
        put(kind::kSlotReactivated, kFlagEvent, 0, write_meta(r));
      }
      return;
    }
    case kind::kStateSet: {
      auto g = parse_meta<StateSet>(f.meta);
      reply(f, "{}");
      std::optional<Applied> part;
      if (mode == "badapplied") part = Applied{true, false};  // a part record beside ok true
      const bool ok = mode != "refusestate";
      return put(kind::kStateApplied, kFlagEvent, 0,
                 write_meta(codec::StateApplied{g->chainKey, g->slot, g->gen, ok, part, g->gen + 100}));
    }
    case kind::kEditorClose: {
      auto g = parse_meta<EditorRef>(f.meta);
      reply(f, "{}");
      const std::string text = "after editing";
      std::vector<std::byte> raw(text.size());
      std::memcpy(raw.data(), text.data(), text.size());
      return put(kind::kEditorClosed, kFlagEvent, 0, write_meta(EditorClosed{g->chainKey, g->slot.value_or(0), 4}),
                 *qorp::encode(qorp::Opaque{raw}));
    }
    case kind::kStateGenerations: {
      Generations g;
      if (mode == "owngen")
        for (const auto key : loaded) g.slots.push_back(GenEntry{key, 0, 5, false, 4});
      return reply(f, write_meta(g));
    }
    case kind::kLogSet: {
      auto g = parse_meta<LogSet>(f.meta);
      return reply(f, write_meta(LogSetReply{g ? g->levels : 0}));
    }
    default: return reply(f, "{}");
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  mode = argc > 1 ? argv[1] : "ok";
  if (argc > 2 && argv[2][0] == '/') journal = std::fopen(argv[2], "a");
  if (mode == "usage") return 2;
  if (mode == "late") ::usleep(300000);
  Decoder dec(Direction::Requests);
  std::vector<std::byte> buf(65536);
  std::vector<qor_ffi::Fd> fds;
  for (;;) {
    if (mode == "hold" && !held.empty()) {
      pollfd p{3, POLLIN, 0};
      if (::poll(&p, 1, 300) == 0) {
        if (journal) {
          std::fprintf(journal, "held %zu\n", held.size());
          std::fflush(journal);
        }
        for (const auto& f : held) answer_param_set(f);
        held.clear();
        continue;
      }
    }
    auto n = qor_ffi::uds::recv_with_fds(3, buf, fds);
    if (!n || *n == 0) return 0;
    fds.clear();
    auto fed = dec.feed(std::span(buf.data(), *n), [](Frame&& f) { serve(f); });
    if (!fed) return 4;
  }
}
