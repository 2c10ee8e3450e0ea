// The master monitor's model and requests against an engine of hand-made
// answers: what is sent to the host, when the old chain gives way to the new
// one, the failures of a rebuild, the state requests, the retirement of old
// chains and the latency figure.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qor_bridge/qorp.hpp"
#include "qor_engine_core/plugins/bridge_router/host.hpp"
#include "qor_engine_core/plugins/monitor_serve.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_legacy_state/state.hpp"
#include "service_fixture.hpp"

namespace monitor_model_test {

namespace mon = qor_engine_core::monitor;
namespace sv = qor_bridge::supervisor;
using mon::Clock;
using qor_json::Value;

constexpr std::uint64_t kBit = mon::kKeyBit;

std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

/// A VST3 container of the two chunks.
mon::Bytes vst3_state(std::string_view component, std::string_view controller) {
  const auto c = bytes_of(component), k = bytes_of(controller);
  auto enc = qor_bridge::qorp::encode(
      qor_bridge::qorp::Vst3Chunks{std::span<const std::byte>(c), std::span<const std::byte>(k)});
  return std::make_shared<const std::vector<std::byte>>(std::move(*enc));
}

/// A command as a short text, with monitor keys shown by their counter.
std::string word(const sv::Command& c) {
  const auto k = [](std::uint64_t key) { return key & ~kBit; };
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sv::cmd::LoadChain>) {
          std::string s = fmt::format("load {}", k(x.spec.key));
          for (const auto& slot : x.spec.slots) s += slot.enabled ? " +" : " -";
          for (const auto& st : x.spec.states) s += fmt::format(" state@{}", st.slot);
          return s;
        } else if constexpr (std::is_same_v<T, sv::cmd::UnloadChain>) {
          return fmt::format("unload {}", k(x.key));
        } else if constexpr (std::is_same_v<T, sv::cmd::GetState>) {
          return fmt::format("get {}/{}", k(x.key), x.slot);
        } else if constexpr (std::is_same_v<T, sv::cmd::SetState>) {
          return fmt::format("set {}/{} gen {}", k(x.key), x.state.slot, x.state.generation);
        } else if constexpr (std::is_same_v<T, sv::cmd::SetSlotEnabled>) {
          return fmt::format("enable {}/{} {}", k(x.key), x.slot, x.enabled);
        } else if constexpr (std::is_same_v<T, sv::cmd::OpenEditor>) {
          return fmt::format("open {}/{}", k(x.key), x.slot);
        } else if constexpr (std::is_same_v<T, sv::cmd::CloseEditor>) {
          return fmt::format("close {}", k(x.key));
        } else {
          return "other";
        }
      },
      c);
}

struct FakeEnv : mon::Env {
  Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);
  std::vector<sv::Command> sent;
  /// Commands whose word starts with one of these are refused.
  std::vector<std::string> refuse;
  std::uint32_t frames = 512;
  int recompiles = 0;
  std::vector<std::string> published;
  std::map<std::uint64_t, std::string> answered;
  bool has_playback = false, running = false, gave_up = false;
  std::uint64_t at = 0;
  std::set<std::uint64_t> held;
  std::map<std::string, mon::Found, std::less<>> plugins;

  Clock::time_point now() const override { return t; }
  bool send(sv::Command c) override {
    const std::string w = word(c);
    for (const auto& r : refuse)
      if (w.starts_with(r)) return false;
    sent.push_back(std::move(c));
    return true;
  }
  std::uint32_t block_frames() const override { return frames; }
  void recompile() override { ++recompiles; }
  void publish(std::string_view event, Value data) override {
    published.push_back(fmt::format("{} {}", event, qor_json::compact(data)));
  }
  void answer(const mon::Ticket& reply, mon::Result r) override {
    if (reply) answered[*reply] = text(r);
  }
  bool playback() const override { return has_playback; }
  bool output_running() const override { return running; }
  std::uint64_t frame() const override { return at; }
  /// The instances the plans name, by counter (and returns).
  bool plan_holds(std::uint64_t key, std::uint64_t ignored) const override {
    return std::any_of(held.begin(), held.end(),
                       [&](std::uint64_t h) { return (h & ~ignored) == (key & ~kBit & ~ignored); });
  }
  std::optional<mon::Found> find(std::string_view id) const override {
    auto it = plugins.find(id);
    if (it == plugins.end()) return std::nullopt;
    return it->second;
  }
  bool given_up() const override { return gave_up; }

  static std::string text(const mon::Result& r) {
    if (r) return qor_json::compact(*r);
    return fmt::format("{} {}", r.error().message, r.error().data ? qor_json::compact(*r.error().data) : "");
  }
  /// The words of the commands sent since the last look.
  std::vector<std::string> words() {
    std::vector<std::string> out;
    for (const auto& c : sent) out.push_back(word(c));
    sent.clear();
    return out;
  }
};

mon::Found plugin(std::string name, bool instrument = false) {
  return mon::Found{std::move(name), 0, instrument,
                    qor_bridge::plugin::PluginRef{qor_bridge::plugin::Vst3Ref{"/p/G.vst3", std::string(32, 'a'), "G"}}};
}

struct Bench {
  Bench() {
    env.plugins.emplace("gain", plugin("Qor Gain"));
    env.plugins.emplace("echo", plugin("Echo"));
    env.plugins.emplace("synth", plugin("Synth", true));
  }
  /// A request; its answer when given at once, else "later".
  std::string call(std::string_view method, std::string_view params = "{}") {
    const auto p = qor_json::parse(params);
    auto r = mon::serve(m, env, method, p ? *p : Value::object(), ++ticket);
    if (!r) return env.answered.contains(ticket) ? env.answered[ticket] : "later";
    return FakeEnv::text(*r);
  }
  /// The answer of the last request, once given.
  std::string last() { return env.answered.contains(ticket) ? env.answered[ticket] : "none"; }
  /// The host reports the chain of counter `n` ready.
  bool ready(std::uint64_t n, std::vector<sv::ReadySlot> slots, std::uint8_t depth = 1) {
    auto link = std::make_shared<qor_bridge::rt::ChainLink>();
    link->depth = depth;
    // The host's chain latency is its slots' at a load.
    for (const auto& s : slots) link->latency += s.latency;
    return mon::on_event(m, env, sv::ev::ChainReady{{}, std::move(slots), link, n | kBit, 1});
  }
  static sv::ReadySlot loaded(std::uint32_t latency = 0, bool editor = true) {
    return sv::ReadySlot{{}, latency, 0, true, false, editor};
  }
  /// loadFx answered by the host: the chain of counter `n` becomes ready.
  void load(std::string_view id, std::uint64_t n, std::vector<sv::ReadySlot> slots) {
    ASSERT_EQ(call("masterMonitor.loadFx", fmt::format(R"({{"pluginId":"{}"}})", id)), "later");
    ASSERT_TRUE(ready(n, std::move(slots)));
    mon::tick(m, env);
  }
  std::string list() {
    std::string s;
    for (const auto& x : m.slots) s += x.name + (x.enabled ? "" : "(off)") + ";";
    return s;
  }

  FakeEnv env;
  mon::Monitor m;
  std::uint64_t ticket = 0;
};

TEST(MonitorModel, ALoadedPluginSoundsOnceItsChainIsReadyAndTheOldChainIsRetired) {
  Bench b;
  b.env.frames = 256;
  EXPECT_EQ(b.call("masterMonitor.loadFx", R"({"pluginId":"gain"})"), "later");
  ASSERT_EQ(b.env.sent.size(), 1u);
  // The load is laid for the owner's block with the monitor's fixed geometry.
  const auto& spec = std::get<sv::cmd::LoadChain>(b.env.sent[0]).spec;
  EXPECT_EQ(spec.key, 1 | kBit);
  EXPECT_EQ(spec.slots.at(0).plugin, b.env.plugins.at("gain").ref.value());
  const auto& g = spec.geometry;
  EXPECT_EQ(std::tuple(g.maxFrames, g.chIn, g.chOut, g.maxMidi, g.maxParams, g.tapSlot),
            std::tuple(256u, 2u, 2u, 1024u, 64u, qor_bridge::layout::kNoTap));
  ASSERT_EQ(b.env.words(), std::vector<std::string>{"load 1 +"});
  EXPECT_TRUE(b.m.build && b.m.build->loading);
  ASSERT_TRUE(b.ready(1, {Bench::loaded(100)}));
  EXPECT_EQ(b.list(), "Qor Gain;");
  // Answer and event wait for the tick.
  EXPECT_EQ(b.last(), "none");
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.last(), R"({"index":0})");
  EXPECT_EQ(b.env.published, std::vector<std::string>{R"(masterMonitorChanged {"op":"loadFx"})"});
  ASSERT_TRUE(mon::link(b.m));
  EXPECT_EQ(mon::link(b.m)->instance, 1 | kBit);

  // Appending: an index of -1, of the slot count and beyond the list all
  // append; one inside the list inserts there. The old chain's states are
  // read first, and each new chain replaces the one before.
  struct Case {
    std::string params;
    std::string answer;
    std::string list;
  };
  const std::vector<Case> cases = {
      {R"({"pluginId":"echo","index":-1})", R"({"index":1})", "Qor Gain;Echo;"},
      {R"({"pluginId":"echo","index":2})", R"({"index":2})", "Qor Gain;Echo;Echo;"},
      {R"({"pluginId":"echo","index":99})", R"({"index":3})", "Qor Gain;Echo;Echo;Echo;"},
      {R"({"pluginId":"gain","index":0})", R"({"index":0})", "Qor Gain;Qor Gain;Echo;Echo;Echo;"},
  };
  std::uint64_t n = 1;
  for (const auto& c : cases) {
    const std::size_t hosted = b.m.slots.size();
    EXPECT_EQ(b.call("masterMonitor.loadFx", c.params), "later") << c.params;
    std::vector<std::string> reads;
    for (std::size_t j = 0; j < hosted; ++j) reads.push_back(fmt::format("get {}/{}", n, j));
    EXPECT_EQ(b.env.words(), reads) << c.params;
    for (std::uint32_t j = 0; j < hosted; ++j)
      (void)mon::on_event(b.m, b.env, sv::ev::StateRead{{}, vst3_state("c", "k"), n | kBit, 0, 1, j, false});
    ++n;
    const auto load = b.env.words();
    ASSERT_EQ(load.size(), 1u) << c.params;
    // Every slot but the new one carries the state just read.
    EXPECT_EQ(std::count(load[0].begin(), load[0].end(), '@'), static_cast<long>(hosted)) << load[0];
    EXPECT_TRUE(b.ready(n, std::vector<sv::ReadySlot>(hosted + 1, Bench::loaded())));
    EXPECT_EQ(b.env.words(), std::vector<std::string>{fmt::format("close {}", n - 1)});
    mon::tick(b.m, b.env);
    EXPECT_EQ(b.last(), c.answer);
    EXPECT_EQ(b.list(), c.list);
    // Nothing plays: the old chain is unloaded at once.
    EXPECT_EQ(b.env.words(), std::vector<std::string>{fmt::format("unload {}", n - 1)});
  }
}

TEST(MonitorModel, AFailedRebuildAnswersWhyAndLeavesTheListAndTheChainAsTheyWere) {
  struct Case {
    std::string name;
    std::function<void(Bench&)> fault;
    std::string answer;
    std::vector<std::string> after;  // commands sent from the fault on
  };
  const std::vector<Case> cases = {
      {"not loaded",
       [](Bench& b) { (void)b.ready(2, {Bench::loaded(), sv::ReadySlot{}}); },
       R"(Failed to instantiate Echo: the plugin did not load {"errorCode":"INTERNAL_ERROR"})",
       {"unload 2"}},
      {"slot missing",
       [](Bench& b) { (void)b.ready(2, {Bench::loaded()}); },
       R"(Failed to instantiate Echo: the plugin did not load {"errorCode":"INTERNAL_ERROR"})",
       {"unload 2"}},
      {"down",
       [](Bench& b) { (void)mon::on_event(b.m, b.env, sv::ev::ChainDown{2 | kBit, {}}); },
       R"(Failed to instantiate Echo: the plugin host stopped {"errorCode":"INTERNAL_ERROR"})",
       {"unload 2"}},
      {"never ready",
       [](Bench& b) {
         b.env.t += std::chrono::seconds(29);
         mon::tick(b.m, b.env);
         ASSERT_TRUE(b.m.build);
         b.env.t += std::chrono::seconds(1);
       },
       R"(Failed to instantiate Echo: not ready within 30 s {"errorCode":"INTERNAL_ERROR"})",
       {"unload 2"}},
  };
  for (const auto& c : cases) {
    Bench b;
    b.load("gain", 1, {Bench::loaded()});
    (void)b.env.words();
    EXPECT_EQ(b.call("masterMonitor.loadFx", R"({"pluginId":"echo"})"), "later");
    // The old chain's state read is answered; then the new chain loads.
    (void)mon::on_event(b.m, b.env, sv::ev::StateRead{{}, vst3_state("c", "k"), 1 | kBit, 0, 1, 0, false});
    ASSERT_EQ(b.env.words(), (std::vector<std::string>{"get 1/0", "load 2 + + state@0"})) << c.name;
    c.fault(b);
    mon::tick(b.m, b.env);
    EXPECT_EQ(b.last(), c.answer) << c.name;
    EXPECT_EQ(b.env.words(), c.after) << c.name;
    EXPECT_EQ(b.list(), "Qor Gain;") << c.name;
    ASSERT_TRUE(b.m.playing) << c.name;
    EXPECT_EQ(b.m.playing->key, 1 | kBit) << c.name;
    EXPECT_FALSE(b.m.build) << c.name;
    // No event for a failed rebuild.
    EXPECT_EQ(b.env.published.size(), 1u) << c.name;
  }

  // A load the host does not take fails at once and unloads nothing.
  Bench busy;
  busy.env.refuse = {"load"};
  EXPECT_EQ(busy.call("masterMonitor.removeFx", R"({"index":0})"),
            R"(No master monitor FX at index 0 {"errorCode":"INTERNAL_ERROR"})");
  EXPECT_EQ(busy.call("masterMonitor.loadFx", R"({"pluginId":"gain"})"), "later");
  mon::tick(busy.m, busy.env);
  EXPECT_EQ(busy.last(), R"(Failed to instantiate Qor Gain: the plugin host is busy {"errorCode":"INTERNAL_ERROR"})");
  EXPECT_TRUE(busy.env.words().empty());
  EXPECT_EQ(busy.list(), "");
}

TEST(MonitorModel, RequestsRefusedBeforeAnyRebuild) {
  Bench b;
  for (int i = 0; i < 32; ++i) {
    b.m.slots.push_back(mon::MSlot{});
    b.m.slots.back().serial = ++b.m.serial_counter;
  }
  Bench empty;
  struct Case {
    Bench* bench;
    std::string method, params, answer;
  };
  const std::vector<Case> cases = {
      {&empty, "masterMonitor.loadFx", "{}", R"(pluginId is required {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.loadFx", R"({"pluginId":5})", "Invalid params: "},
      {&empty, "masterMonitor.loadFx", R"({"pluginId":"nope"})",
       R"(Plugin not found: nope {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.loadFx", R"({"pluginId":"synth"})",
       R"(Instruments cannot be loaded on the master monitor chain: synth {"errorCode":"INTERNAL_ERROR"})"},
      {&b, "masterMonitor.loadFx", R"({"pluginId":"gain"})",
       R"(Failed to load gain: the master monitor chain holds at most 32 plugins {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.removeFx", "{}", R"(index is required {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.moveFx", R"({"fromIndex":0})",
       R"(fromIndex and toIndex are required {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.moveFx", R"({"fromIndex":0,"toIndex":0})",
       R"(Invalid master monitor FX indices {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.setFxEnabled", R"({"enabled":true})",
       R"(index is required {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.setFxEnabled", R"({"index":0})", R"(enabled is required {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.setFxEnabled", R"({"index":0,"enabled":null})", "Invalid params: "},
      {&empty, "masterMonitor.setFxEnabled", R"({"index":0,"enabled":true})",
       R"(No master monitor FX at index 0 {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.getFxState", "{}", R"(index is required {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.getFxState", R"({"index":3})", R"({"state":""})"},
      {&empty, "masterMonitor.setFxState", R"({"index":0})", R"(state is required {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.setFxState", R"({"state":"x"})", R"(index is required {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.setFxState", R"({"index":0,"state":"x"})", R"({"success":false})"},
      {&empty, "masterMonitor.showFxEditor", "{}", R"(index is required {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.showFxEditor", R"({"index":0})",
       R"(Could not open editor for master monitor FX 0 {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.setMonitorChannels", "{}", R"({"success":true})"},
      {&empty, "masterMonitor.setMonitorChannels", R"({"left":-1})",
       R"(left and right must be >= 0 (0-indexed channels) {"errorCode":"INTERNAL_ERROR"})"},
      {&empty, "masterMonitor.setMonitorChannels", R"({"left":2,"right":3})",
       R"(The core monitors one output pair (0-indexed 0/1); channels 2/3 are not supported {"details":{"left":2,"right":3},"errorCode":"UNSUPPORTED"})"},
      {&empty, "masterMonitor.getStatus", "{}", R"({"available":true,"fxCount":0,"latencySamples":0})"},
      {&empty, "masterMonitor.listFx", "{}", R"({"available":true,"fx":[]})"},
      {&empty, "masterMonitor.getLevels", "{}", "Method not found: masterMonitor.getLevels "},
  };
  for (const auto& c : cases) {
    const std::string got = c.bench->call(c.method, c.params);
    EXPECT_TRUE(got.starts_with(c.answer)) << c.method << " " << c.params << ": " << got;
  }
  EXPECT_TRUE(empty.env.words().empty());
  EXPECT_TRUE(b.env.words().empty());
}

TEST(MonitorModel, ARebuildMakesTheListChangesWaitButNotTheOtherRequests) {
  Bench b;
  b.load("gain", 1, {Bench::loaded(0, false)});
  (void)b.env.words();
  EXPECT_EQ(b.call("masterMonitor.loadFx", R"({"pluginId":"echo"})"), "later");
  const std::string busy =
      R"(The master monitor chain is being rebuilt; try again {"details":{"retryable":true},"errorCode":"MONITOR_BUSY"})";
  EXPECT_EQ(b.call("masterMonitor.loadFx", R"({"pluginId":"echo"})"), busy);
  EXPECT_EQ(b.call("masterMonitor.removeFx", R"({"index":0})"), busy);
  EXPECT_EQ(b.call("masterMonitor.moveFx", R"({"fromIndex":0,"toIndex":1})"),
            "Invalid master monitor FX indices {\"errorCode\":\"INTERNAL_ERROR\"}");
  EXPECT_EQ(b.call("masterMonitor.clear"), busy);
  // Equal indices answer at once, even now.
  EXPECT_EQ(b.call("masterMonitor.moveFx", R"({"fromIndex":0,"toIndex":0})"), R"({"success":true})");
  EXPECT_EQ(b.env.published.back(), R"(masterMonitorChanged {"op":"moveFx"})");
  EXPECT_EQ(b.call("masterMonitor.listFx"),
            R"({"available":true,"fx":[{"enabled":true,"index":0,"name":"Qor Gain","pluginId":"gain"}]})");
  // A host that never answers the old chain's state read delays the load by 2 s, no longer.
  ASSERT_EQ(b.env.words(), std::vector<std::string>{"get 1/0"});
  b.env.t += std::chrono::milliseconds(1999);
  mon::tick(b.m, b.env);
  EXPECT_TRUE(b.env.words().empty());
  b.env.t += std::chrono::milliseconds(1);
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.env.words(), std::vector<std::string>{"load 2 + +"});
  ASSERT_TRUE(b.ready(2, {Bench::loaded(), Bench::loaded()}));
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.list(), "Qor Gain;Echo;");

  // A move loads the new order; the answer follows the ready chain.
  (void)b.env.words();
  b.env.refuse = {"get"};
  EXPECT_EQ(b.call("masterMonitor.moveFx", R"({"fromIndex":1,"toIndex":0})"), "later");
  EXPECT_EQ(b.env.words(), std::vector<std::string>{"load 3 + +"});
  ASSERT_TRUE(b.ready(3, {Bench::loaded(), Bench::loaded()}));
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.last(), R"({"success":true})");
  EXPECT_EQ(b.list(), "Echo;Qor Gain;");
  EXPECT_EQ(b.env.published.back(), R"(masterMonitorChanged {"op":"moveFx"})");
}

// While the output plays a swap's crossover, the list's changes wait: a
// chain replaced again mid-crossover would cut off the one fading out.
TEST(MonitorModel, AChangeOfTheListWaitsWhileTheOutputPlaysTheLastSwapsCrossover) {
  const std::string busy =
      R"(The master monitor chain is being rebuilt; try again {"details":{"retryable":true},"errorCode":"MONITOR_BUSY"})";
  Bench b;
  b.env.has_playback = true;
  b.env.running = true;
  b.env.at = 10000;
  b.load("gain", 1, {Bench::loaded(100)});
  // Not yet published: refused for a second at most.
  EXPECT_EQ(b.call("masterMonitor.loadFx", R"({"pluginId":"echo"})"), busy);
  b.env.t += std::chrono::seconds(1);
  EXPECT_EQ(b.call("masterMonitor.removeFx", R"({"index":0})"), R"({"success":true})");
  EXPECT_EQ(b.list(), "");
  // Published at frame 20000: the crossover out of the chain (100 frames
  // and a block of the exchange) ends within the crossover's blocks more.
  b.env.at = 20000;
  mon::stamp(b.m, 20000);
  b.env.at = 20000 + 612 + mon::kCrossoverBlocks * 512 - 1;
  EXPECT_EQ(b.call("masterMonitor.loadFx", R"({"pluginId":"echo"})"), busy);
  EXPECT_EQ(b.call("masterMonitor.clear"), busy);
  b.env.at += 1;
  EXPECT_EQ(b.call("masterMonitor.loadFx", R"({"pluginId":"echo"})"), "later");
  ASSERT_TRUE(b.ready(2, {Bench::loaded()}));
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.list(), "Echo;");
  // With the output stopped nothing crosses over.
  b.env.running = false;
  EXPECT_EQ(b.call("masterMonitor.moveFx", R"({"fromIndex":0,"toIndex":0})"), R"({"success":true})");
  EXPECT_EQ(b.call("masterMonitor.clear"), R"({"success":true})");
}

TEST(MonitorModel, RemovingTheLastSlotOrClearingRetiresTheChainAtOnce) {
  for (const std::string method : {"masterMonitor.removeFx", "masterMonitor.clear"}) {
    Bench b;
    b.load("gain", 1, {Bench::loaded()});
    (void)b.env.words();
    const int before = b.env.recompiles;
    EXPECT_EQ(b.call(method, R"({"index":0})"), R"({"success":true})") << method;
    EXPECT_EQ(b.env.recompiles, before + 1);
    const std::string op = method == "masterMonitor.clear" ? "clear" : "removeFx";
    EXPECT_EQ(b.env.published.back(), fmt::format(R"(masterMonitorChanged {{"op":"{}"}})", op));
    EXPECT_FALSE(b.m.playing);
    EXPECT_FALSE(mon::link(b.m));
    EXPECT_EQ(b.list(), "");
    // No load: the chain's editors close and it is unloaded at the tick.
    EXPECT_EQ(b.env.words(), std::vector<std::string>{"close 1"});
    mon::tick(b.m, b.env);
    EXPECT_EQ(b.env.words(), std::vector<std::string>{"unload 1"});
  }
}

TEST(MonitorModel, AChainThatWentDownTakesItsStatesAgainWhenTheHostReloadsIt) {
  Bench b;
  b.load("gain", 1, {Bench::loaded(100)});
  (void)b.env.words();
  // A plain reload sends no state.
  b.m.slots[0].state = vst3_state("c", "k");
  EXPECT_TRUE(b.ready(1, {Bench::loaded(50)}));
  EXPECT_TRUE(b.env.words().empty());
  EXPECT_EQ(b.m.slots[0].latency, 50u);
  EXPECT_TRUE(mon::on_event(b.m, b.env, sv::ev::ChainDown{1 | kBit, {}}));
  EXPECT_TRUE(b.m.down);
  // The chain stays in the path, silent, until the host has it again; its
  // return is an instance of its own.
  const auto gone = mon::link(b.m);
  ASSERT_TRUE(gone);
  EXPECT_EQ(b.call("masterMonitor.getStatus"), R"({"available":true,"fxCount":1,"latencySamples":0})");
  // While down, a state read answers from the stored state.
  EXPECT_EQ(b.call("masterMonitor.getFxState", R"({"index":0})"),
            fmt::format(R"({{"state":"{}"}})", *mon::legacy_b64(b.m.slots[0].state, 0)));
  EXPECT_TRUE(b.env.words().empty());
  EXPECT_TRUE(b.ready(1, {Bench::loaded(50)}));
  EXPECT_EQ(b.env.words(), std::vector<std::string>{"set 1/0 gen 1"});
  EXPECT_FALSE(b.m.down);
  ASSERT_TRUE(mon::link(b.m));
  EXPECT_NE(mon::link(b.m)->instance, gone->instance);
  // Events of other keys are not the monitor's chain.
  EXPECT_FALSE(mon::on_event(b.m, b.env, sv::ev::ChainDown{7 | kBit, {}}));
  EXPECT_FALSE(b.m.down);
}

// A chain down while its host is respawned plays silence; while the host is
// given up, no respawn comes and the mix passes by instead. Revived, the
// host loads the chain again: silent until then, its return an instance of
// its own.
TEST(MonitorModel, AChainDownWithItsHostGivenUpLeavesThePathUntilTheHostReloadsIt) {
  Bench b;
  b.load("gain", 1, {Bench::loaded(100)});
  EXPECT_TRUE(mon::on_event(b.m, b.env, sv::ev::ChainDown{1 | kBit, {}}));
  const auto silent = mon::link(b.m);
  ASSERT_TRUE(silent);
  const int recompiles = b.env.recompiles;
  mon::tick(b.m, b.env);
  EXPECT_EQ(mon::link(b.m), silent);
  EXPECT_EQ(b.env.recompiles, recompiles);
  b.env.gave_up = true;
  mon::tick(b.m, b.env);
  EXPECT_FALSE(mon::link(b.m));
  EXPECT_EQ(b.env.recompiles, recompiles + 1);
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.env.recompiles, recompiles + 1);
  EXPECT_EQ(b.call("masterMonitor.getStatus"), R"({"available":true,"fxCount":1,"latencySamples":0})");
  b.env.gave_up = false;
  mon::tick(b.m, b.env);
  EXPECT_EQ(mon::link(b.m), silent);
  EXPECT_EQ(b.env.recompiles, recompiles + 2);
  EXPECT_TRUE(b.ready(1, {Bench::loaded(50)}));
  const auto back = mon::link(b.m);
  ASSERT_TRUE(back);
  EXPECT_NE(back->instance, silent->instance);
  // A death of the revived host is respawned after: silent again.
  EXPECT_TRUE(mon::on_event(b.m, b.env, sv::ev::ChainDown{1 | kBit, {}}));
  EXPECT_EQ(mon::link(b.m), back);
}

TEST(MonitorModel, ARetiredChainIsUnloadedOnceNoPlayingPlanCanReachIt) {
  Bench b;
  b.env.has_playback = true;
  b.env.running = true;
  b.load("gain", 1, {Bench::loaded()});
  // The first chain's crossover from the mix is over.
  mon::stamp(b.m, 0);
  b.env.at = 48000;
  EXPECT_EQ(b.call("masterMonitor.loadFx", R"({"pluginId":"echo"})"), "later");
  (void)mon::on_event(b.m, b.env, sv::ev::StateRead{{}, nullptr, 1 | kBit, 0, 1, 0, false});
  ASSERT_TRUE(b.ready(2, {Bench::loaded(), Bench::loaded()}));
  (void)b.env.words();
  // Unstamped while playback exists: kept until the publish stamps it.
  mon::tick(b.m, b.env);
  EXPECT_TRUE(b.env.words().empty());
  mon::stamp(b.m, 1000);
  b.env.at = 999;
  b.env.held = {1};
  mon::tick(b.m, b.env);
  EXPECT_TRUE(b.env.words().empty());
  // Past its frame, but the running plan still holds it.
  b.env.at = 1000;
  mon::tick(b.m, b.env);
  EXPECT_TRUE(b.env.words().empty());
  // A refused unload is tried again later.
  b.env.held.clear();
  b.env.refuse = {"unload"};
  mon::tick(b.m, b.env);
  ASSERT_EQ(b.m.retired.size(), 1u);
  EXPECT_EQ(b.m.retired[0].second, std::optional<std::uint64_t>(1000));
  b.env.refuse.clear();
  // With the output stopped it goes at the next tick, whatever the frame.
  b.env.running = false;
  b.env.at = 0;
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.env.words(), std::vector<std::string>{"unload 1"});
  EXPECT_TRUE(b.m.retired.empty());
}

// A chain back from its host's deaths is a new instance in the graph each
// time; retired mid-fade, it is still the one chain the fading plan plays.
TEST(MonitorModel, ARetiredChainBackFromItsHostsDeathsStaysLoadedWhileAPlanPlaysIt) {
  for (const std::uint64_t returns : {0u, 1u, 3u}) {
    SCOPED_TRACE(fmt::format("{} returns", returns));
    Bench b;
    b.env.has_playback = true;
    b.env.running = true;
    b.load("gain", 1, {Bench::loaded()});
    mon::stamp(b.m, 0);
    b.env.at = 48000;
    for (std::uint64_t r = 0; r < returns; ++r) {
      ASSERT_TRUE(mon::on_event(b.m, b.env, sv::ev::ChainDown{1 | kBit, {}}));
      ASSERT_TRUE(b.ready(1, {Bench::loaded()}));
    }
    ASSERT_TRUE(mon::link(b.m));
    const std::uint64_t playing = mon::link(b.m)->instance;
    EXPECT_EQ(playing == (1 | kBit), returns == 0);
    // The plan the device runs plays the chain's latest instance.
    b.env.held = {playing & ~kBit};
    EXPECT_EQ(b.call("masterMonitor.loadFx", R"({"pluginId":"echo"})"), "later");
    (void)mon::on_event(b.m, b.env, sv::ev::StateRead{{}, nullptr, 1 | kBit, 0, 1, 0, false});
    ASSERT_TRUE(b.ready(2, {Bench::loaded(), Bench::loaded()}));
    mon::tick(b.m, b.env);
    mon::stamp(b.m, 1000);
    (void)b.env.words();
    // Past its frame, mid-fade: the fading plan still plays it.
    b.env.at = 1000;
    mon::tick(b.m, b.env);
    EXPECT_TRUE(b.env.words().empty());
    b.env.at = 5000;
    mon::tick(b.m, b.env);
    EXPECT_TRUE(b.env.words().empty());
    // The fade is over: no plan names it, and it goes.
    b.env.held = {2};
    mon::tick(b.m, b.env);
    EXPECT_EQ(b.env.words(), std::vector<std::string>{"unload 1"});
    EXPECT_TRUE(b.m.retired.empty());
  }
}

TEST(MonitorModel, StateRequestsAskTheHostWhileItRunsTheChainAndAnswerWithinFiveSeconds) {
  Bench b;
  b.load("gain", 1, {Bench::loaded()});
  (void)b.env.words();
  const auto state = vst3_state("comp", "ctrl");
  const std::string legacy = *mon::legacy_b64(state, 0);
  EXPECT_EQ(legacy, qor_legacy_state::juce::to_base64(
                        qor_legacy_state::juce::write_vst3(std::span<const std::byte>(bytes_of("comp")),
                                                           std::span<const std::byte>(bytes_of("ctrl")))));
  // An AU container is no VST3 state.
  const auto au = std::make_shared<const std::vector<std::byte>>(
      *qor_bridge::qorp::encode(qor_bridge::qorp::AuPlist{std::span<const std::byte>(bytes_of("bplist00x"))}));
  EXPECT_FALSE(mon::legacy_b64(au, 0));
  EXPECT_TRUE(mon::legacy_b64(au, 1));

  // Two reads of one slot are answered in the order the host's answers come.
  EXPECT_EQ(b.call("masterMonitor.getFxState", R"({"index":0})"), "later");
  const auto first = b.ticket;
  EXPECT_EQ(b.call("masterMonitor.getFxState", R"({"index":0})"), "later");
  EXPECT_EQ(b.env.words(), (std::vector<std::string>{"get 1/0", "get 1/0"}));
  (void)mon::on_event(b.m, b.env, sv::ev::StateRead{{}, state, 1 | kBit, 0, 1, 0, false});
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.env.answered[first], fmt::format(R"({{"state":"{}"}})", legacy));
  EXPECT_EQ(b.m.slots[0].state, state);
  // A read that brings no bytes keeps the stored state.
  (void)mon::on_event(b.m, b.env, sv::ev::StateRead{{}, nullptr, 1 | kBit, 0, 1, 0, false});
  EXPECT_EQ(b.m.slots[0].state, state);
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.last(), R"({"state":""})");
  // One the host never answers costs the request 5 s.
  EXPECT_EQ(b.call("masterMonitor.getFxState", R"({"index":0})"), "later");
  b.env.t += std::chrono::milliseconds(4999);
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.last(), "none");
  b.env.t += std::chrono::milliseconds(1);
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.last(), R"({"state":""})");

  (void)b.env.words();
  // A write: refused forms, then one the host applies, then one it never answers.
  const std::string text = qor_legacy_state::juce::to_base64(*vst3_state("new", "state"));
  EXPECT_EQ(b.call("masterMonitor.setFxState", R"({"index":0,"state":"not base64"})"), R"({"success":false})");
  const std::string junk = qor_legacy_state::juce::to_base64(bytes_of("hello"));
  EXPECT_EQ(
      b.call("masterMonitor.setFxState", fmt::format(R"({{"index":0,"state":"{}"}})", junk)),
      R"(The master monitor FX at index 0 cannot take this state: unknownForm {"details":{"index":0,"reason":"unknownForm"},"errorCode":"STATE_FORMAT_UNSUPPORTED"})");
  EXPECT_TRUE(b.env.words().empty());
  EXPECT_EQ(b.call("masterMonitor.setFxState", fmt::format(R"({{"index":0,"state":"{}"}})", text)), "later");
  EXPECT_EQ(b.env.words(), std::vector<std::string>{"set 1/0 gen 1"});
  (void)mon::on_event(b.m, b.env, sv::ev::StateApplied{std::nullopt, 1 | kBit, 1, 0, std::nullopt, true});
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.last(), R"({"success":true})");
  EXPECT_EQ(*b.m.slots[0].state, *vst3_state("new", "state"));
  EXPECT_EQ(b.call("masterMonitor.setFxState", fmt::format(R"({{"index":0,"state":"{}"}})", text)), "later");
  b.env.t += std::chrono::seconds(5);
  mon::tick(b.m, b.env);
  EXPECT_EQ(b.last(), R"({"success":false})");
  // A host that refuses the write answers at once.
  b.env.refuse = {"set"};
  EXPECT_EQ(b.call("masterMonitor.setFxState", fmt::format(R"({{"index":0,"state":"{}"}})", text)),
            R"({"success":false})");
  // A closed editor has the state read back.
  b.env.refuse.clear();
  (void)b.env.words();
  (void)mon::on_event(b.m, b.env, sv::ev::EditorClosed{1 | kBit, 0});
  EXPECT_EQ(b.env.words(), std::vector<std::string>{"get 1/0"});
}

TEST(MonitorModel, AStateSetWhileNoChainIsHostedGoesOutWithTheNextLoad) {
  Bench b;
  b.m.slots.push_back(mon::MSlot{});
  b.m.slots.back().name = "Qor Gain";
  b.m.slots.back().serial = ++b.m.serial_counter;
  const std::string text = qor_legacy_state::juce::to_base64(*vst3_state("a", "b"));
  EXPECT_EQ(b.call("masterMonitor.setFxState", fmt::format(R"({{"index":0,"state":"{}"}})", text)),
            R"({"success":true})");
  EXPECT_TRUE(b.env.words().empty());
  EXPECT_EQ(b.call("masterMonitor.loadFx", R"({"pluginId":"echo"})"), "later");
  EXPECT_EQ(b.env.words(), std::vector<std::string>{"load 1 + + state@0"});
}

TEST(MonitorModel, TheLatencyCountsTheEnabledSlotsAndTheLinksBlocks) {
  Bench b;
  b.load("gain", 1, {Bench::loaded(100)});
  EXPECT_EQ(b.call("masterMonitor.loadFx", R"({"pluginId":"echo"})"), "later");
  (void)mon::on_event(b.m, b.env, sv::ev::StateRead{{}, nullptr, 1 | kBit, 0, 1, 0, false});
  ASSERT_TRUE(b.ready(2, {Bench::loaded(100), Bench::loaded(28, false)}));
  mon::tick(b.m, b.env);
  (void)b.env.words();
  EXPECT_EQ(mon::latency(b.m, 512), std::optional<std::uint32_t>(640));
  EXPECT_EQ(b.call("masterMonitor.getStatus"), R"({"available":true,"fxCount":2,"latencySamples":640})");
  EXPECT_EQ(b.call("masterMonitor.setFxEnabled", R"({"index":1,"enabled":false})"), R"({"success":true})");
  EXPECT_EQ(b.env.words(), std::vector<std::string>{"enable 2/1 false"});
  EXPECT_EQ(b.env.published.back(), R"(masterMonitorChanged {"op":"setFxEnabled"})");
  EXPECT_EQ(mon::latency(b.m, 512), std::optional<std::uint32_t>(612));
  EXPECT_EQ(b.list(), "Qor Gain;Echo(off);");
  // The editor opens only on a slot that has one.
  EXPECT_EQ(b.call("masterMonitor.showFxEditor", R"({"index":0})"), R"({"success":true})");
  EXPECT_EQ(b.env.words(), std::vector<std::string>{"open 2/0"});
  EXPECT_EQ(b.call("masterMonitor.showFxEditor", R"({"index":1})"),
            R"(Could not open editor for master monitor FX 1 {"errorCode":"INTERNAL_ERROR"})");
  // A depth change takes the new link; a latency the host announces for
  // the chain later moves the figure by what changed.
  auto deeper = std::make_shared<qor_bridge::rt::ChainLink>();
  deeper->depth = 2;
  deeper->latency = 128;
  EXPECT_TRUE(mon::on_event(b.m, b.env, sv::ev::DepthChange{deeper, 2 | kBit}));
  EXPECT_EQ(mon::latency(b.m, 512), std::optional<std::uint32_t>(1124));
  EXPECT_EQ(mon::link(b.m)->block_depth, 2u);
  auto shorter = std::make_shared<qor_bridge::rt::ChainLink>();
  shorter->depth = 2;
  shorter->latency = 28;
  EXPECT_TRUE(mon::on_event(b.m, b.env, sv::ev::LatencyChanged{shorter, 2 | kBit}));
  EXPECT_EQ(mon::latency(b.m, 512), std::optional<std::uint32_t>(1024));
  EXPECT_EQ(mon::link(b.m)->latency, 28u);
}

/// The engine's side: the requests reach the model only with a plugin host,
/// the host's events of monitor chains reach it through the pump, and what
/// waits is answered and published by the tick.
TEST(MonitorEngine, RequestsAndHostEventsReachTheMonitorThroughTheControl) {
  svc_test::Bench b;
  auto client = b.client(1);
  // Without a plugin host the early answers serve the family.
  b.call(client, 1, "masterMonitor.loadFx", R"({"pluginId":"x"})");
  b.call(client, 2, "masterMonitor.getStatus");
  auto lines = svc_test::Bench::lines(*client);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("MASTER_MONITOR_UNAVAILABLE"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], R"({"id":2,"jsonrpc":"2.0","result":{"available":true,"fxCount":0,"latencySamples":0}})");

  std::vector<std::string> sent;
  auto& host = b.engine.plugins.live_host.bridge.emplace();
  host.events = std::make_shared<sv::EventChannel>(16);
  host.sender = [&](sv::Command c) -> std::optional<sv::Command> {
    sent.push_back(word(c));
    return std::nullopt;
  };
  b.call(client, 3, "masterMonitor.loadFx", R"({"pluginId":"x"})");
  lines = svc_test::Bench::lines(*client);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Plugin not found: x"), std::string::npos) << lines[0];

  // A hosted slot: its state read waits for the host's answer.
  auto& m = b.engine.plugins.monitor;
  m.slots.push_back(mon::MSlot{});
  m.slots[0].serial = 1;
  m.playing = mon::Playing{{1}, std::make_shared<qor_bridge::rt::ChainLink>(), 1 | kBit, 0, nullptr};
  b.call(client, 4, "masterMonitor.getFxState", R"({"index":0})");
  EXPECT_TRUE(svc_test::Bench::lines(*client).empty());
  EXPECT_EQ(sent, std::vector<std::string>{"get 1/0"});
  const auto state = vst3_state("c", "k");
  ASSERT_TRUE(host.events->send(sv::ev::StateRead{{}, state, 1 | kBit, 0, 1, 0, false}));
  // A monitor chain's going down is the monitor's alone.
  ASSERT_TRUE(host.events->send(sv::ev::ChainDown{1 | kBit, {}}));
  qor_engine_core::bridge_router::pump_control(b.engine, b.engine.plugins, b.cx);
  EXPECT_EQ(m.slots[0].state, state);
  EXPECT_TRUE(m.down);
  mon::tick(b.engine, b.engine.plugins, b.cx);
  lines = svc_test::Bench::lines(*client);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            fmt::format(R"({{"id":4,"jsonrpc":"2.0","result":{{"state":"{}"}}}})", *mon::legacy_b64(state, 0)));
  EXPECT_TRUE(m.waiting.empty());
}

}  // namespace monitor_model_test
