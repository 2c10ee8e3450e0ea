// The event pump's host-wide events, fed through the event channel the
// supervisor fills: the lines they write and what the control keeps of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor_engine_core/plugins/bridge_router/live.hpp"
#include "qor_wire/server.hpp"

namespace host_pump_test {

namespace br = qor_engine_core::bridge_router;
namespace sv = qor_bridge::supervisor;

struct Pumped {
  br::Live live;
  std::vector<std::string> out, err;
  br::Lines lines{[this](const std::string& s) { out.push_back(s); },
                  [this](const std::string& s) { err.push_back(s); }};
  Pumped() {
    live.bridge.emplace();
    live.bridge->events = std::make_shared<sv::EventChannel>(4096);
  }
  void put(sv::Event e) { ASSERT_TRUE(live.bridge->events->send(std::move(e))); }
};

TEST(HostPump, HostEventsWriteTheirLinesInOrderAndKeepTheMarks) {
  Pumped p;
  p.put(sv::ev::ChildExited{"Signaled(9)", 41});
  p.put(sv::ev::HostRestarted{{}, sv::DeathReason::of(sv::DeathReason::Wedge)});
  p.put(sv::ev::Exhausted{});
  // Other events have no reader yet and write nothing.
  p.put(sv::ev::ChainDown{7, sv::DeathReason::of(sv::DeathReason::Crash)});
  p.put(sv::ev::ChildUp{"native \"x\"", 5, 42, false});
  br::pump(p.live, p.lines);
  EXPECT_EQ(p.out, (std::vector<std::string>{R"(qor-core: plugin host up (pid 42, host "native \"x\""))"}));
  EXPECT_EQ(p.err, (std::vector<std::string>{
                       "qor-core: plugin host pid 41 exited (Signaled(9))",
                       "qor-core: plugin host restarted (wedge)",
                       "qor-core: plugin host EXHAUSTED: not respawned until a project is opened again",
                   }));
  // Exhausted then up in one run: the mark ends clear, the incarnation is the child's.
  EXPECT_FALSE(p.live.exhausted);
  EXPECT_EQ(p.live.incarnation, 5u);
  p.put(sv::ev::Exhausted{});
  br::pump(p.live, p.lines);
  EXPECT_TRUE(p.live.exhausted);
}

TEST(HostPump, ARunTakesAtMost1024Events) {
  Pumped p;
  for (int i = 0; i < 1030; ++i) p.put(sv::ev::ChildExited{"Exited(0)", static_cast<std::uint32_t>(i)});
  br::pump(p.live, p.lines);
  EXPECT_EQ(p.err.size(), 1024u);
  br::pump(p.live, p.lines);
  EXPECT_EQ(p.err.size(), 1030u);
  EXPECT_EQ(p.err.back(), "qor-core: plugin host pid 1029 exited (Exited(0))");
}

TEST(HostPump, QueuedEventsWakeTheControlOnceUntilThePumpTakesThem) {
  Pumped p;
  auto ch = std::make_shared<qor_wire::server::Channel>(16);
  p.live.bridge->wake_pending = std::make_shared<std::atomic<bool>>(false);
  br::wake_control(*p.live.bridge->events, p.live.bridge->wake_pending, qor_wire::service::Waker(ch));
  const auto wakes = [&] {
    std::size_t n = 0;
    qor_wire::server::Msg m;
    while (ch->recv(m, std::chrono::nanoseconds(0)) == qor_wire::server::Channel::Recv::Got) ++n;
    return n;
  };
  for (int i = 0; i < 3; ++i) p.put(sv::ev::ChildExited{"Exited(0)", static_cast<std::uint32_t>(i)});
  EXPECT_EQ(wakes(), 1u) << "one wake for the events queued before a pump";
  br::pump(p.live, p.lines);
  EXPECT_EQ(p.err.size(), 3u);
  EXPECT_EQ(wakes(), 0u);
  // After the pump the next event wakes the control again.
  p.put(sv::ev::Exhausted{});
  EXPECT_EQ(wakes(), 1u);
}

}  // namespace host_pump_test
