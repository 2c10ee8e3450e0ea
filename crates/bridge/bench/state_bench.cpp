// A plugin's state of 1 MiB read through the live bridge, beside a memcpy of
// as many bytes: the GetState command to the supervisor, the child's read of
// the real VST3 plug-in (our QorBulk test plug-in) and its framing of the
// container, the socket, the supervisor's decoding of the frame into the
// shared blob and its digest, up to the StateRead event on the engine's side.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "qor_bridge/supervisor.hpp"

namespace {

namespace sv = qor_bridge::supervisor;
constexpr std::size_t kStateMiB = 1u << 20;

// Floor: the same number of bytes copied once in memory.
void BM_StateBytesCopy1MiB(benchmark::State& state) {
  std::vector<std::byte> from(kStateMiB, std::byte{0x5a}), to(kStateMiB);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStateMiB));
}
BENCHMARK(BM_StateBytesCopy1MiB);

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)
/// The next event of type `T` within 10 s, the others dropped.
template <class T>
std::optional<T> next_of(sv::EventChannel& events) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    auto ev = events.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!ev) return std::nullopt;
    if (auto* x = std::get_if<T>(&*ev)) return std::move(*x);
  }
}

void BM_StateReadThroughTheBridge1MiB(benchmark::State& state) {
  const auto crash = std::filesystem::temp_directory_path() / ("qor-state-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(crash);
  auto c = sv::Config::create(QOR_HOST_CHILD_BIN, 48000);
  c.args = {"--no-tc"};
  c.crash_log_dir = crash;
  auto events = std::make_shared<sv::EventChannel>(4096);
  auto bridge = sv::Bridge::start(std::move(c), events);
  bool loaded = false;
  const auto done = [&](const char* error) {
    // The chain goes before the child, as the engine unloads its chains.
    if (bridge && loaded && !bridge->send(sv::cmd::UnloadChain{1})) (void)next_of<sv::ev::ChainDown>(*events);
    if (bridge) bridge->stop();
    std::error_code ec;
    std::filesystem::remove_all(crash, ec);
    if (error != nullptr) state.SkipWithError(error);
  };
  if (!bridge) return done("bridge start");
  if (!next_of<sv::ev::ChildUp>(*events)) return done("no child up");

  sv::ChainSpec chain;
  chain.key = 1;
  chain.slots.push_back(sv::SlotSpec{qor_bridge::plugin::PluginRef{
                                         qor_bridge::plugin::Vst3Ref{std::string(QOR_VST3_BUNDLES) + "/QorBulk.vst3",
                                                                     "514f5242554c4b000000000000000001", "Qor Bulk"}},
                                     true});
  chain.geometry = qor_bridge::layout::Geometry{128, 2, 2, 16, 4, qor_bridge::layout::kNoTap};
  if (bridge->send(sv::cmd::LoadChain{std::move(chain)})) return done("load refused");
  const auto ready = next_of<sv::ev::ChainReady>(*events);
  loaded = ready.has_value();
  if (!ready || ready->slots.empty() || !ready->slots[0].loaded) return done("the plug-in did not load");

  std::size_t bytes = 0;
  for (auto _ : state) {
    if (bridge->send(sv::cmd::GetState{1, 0})) return done("read refused");
    const auto read = next_of<sv::ev::StateRead>(*events);
    if (!read || !read->bytes) return done("no state read");
    bytes = read->bytes->size();
    benchmark::DoNotOptimize(read->digest.data());
  }
  if (bytes < kStateMiB || bytes > kStateMiB + 64) return done("the state read was not 1 MiB");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  done(nullptr);
}
BENCHMARK(BM_StateReadThroughTheBridge1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
