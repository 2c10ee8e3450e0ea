// A chain's block path in process: the region as the engine fills it, the
// processor set as the message thread builds it, and the allocation guard
// around every block.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qor_bridge/region.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/arena.hpp"
#include "qor_ffi/sync_cell.hpp"
#include "qor_hc_proc/fake.hpp"
#include "qor_host_child/host.hpp"

namespace {

namespace layout = qor_bridge::layout;
using qor_bridge::region::BlockHead;
using qor_bridge::region::Region;
using namespace qor_host_child;

// What the processor saw of the last block; written on the block path, so fixed-size.
struct Seen {
  // The full number of events in the block, even when it exceeds the 96 that are stored.
  std::uint32_t midiCount = 0;
  std::uint32_t frames = 0;
  std::array<qor_hc_proc::MidiEvent, 96> midi{};
  std::uint32_t resets = 0;
  // A gate a test may close: a block then waits inside process until the test opens it.
  std::atomic<bool> held{false};
  // Set on entry to process and never cleared, so a test can tell that the chain thread has
  // reached a block.
  std::atomic<bool> inside{false};
};

class RecordingDsp final : public qor_hc_proc::Dsp {
 public:
  explicit RecordingDsp(Seen& s) : s_(s) {}
  qor_hc_proc::Io io() const noexcept override { return {2, 2}; }
  void reset() noexcept override { ++s_.resets; }
  // Leaves the audio alone, so a processed block comes out equal to its input; the tests use that
  // to tell it from silence.
  bool process(const qor_hc_proc::DspBlock& b) noexcept override {
    // Set before the wait, so the test sees the thread arrive while the gate is still closed.
    s_.inside.store(true);
    while (s_.held.load()) std::this_thread::yield();
    s_.frames = b.frames;
    s_.midiCount = static_cast<std::uint32_t>(b.midi.size());
    for (std::size_t i = 0; i < b.midi.size() && i < s_.midi.size(); ++i) s_.midi[i] = b.midi[i];
    return true;
  }
  std::expected<void, std::string> reactivate() override { return {}; }

 private:
  Seen& s_;
};

// A plug-in with two parameters, no latency and no editor. Every Dsp it prepares writes to the
// same Seen, so the record carries on when the processors are rebuilt.
class RecordingPlugin final : public qor_hc_proc::Plugin {
 public:
  explicit RecordingPlugin(Seen& s) : s_(s) {}
  std::string name() const override { return "Rec"; }
  std::uint32_t latency() const override { return 0; }
  std::uint32_t param_count() const override { return 2; }
  std::vector<std::string> notices() const override { return {}; }
  std::string param_name(std::uint32_t) const override { return {}; }
  qor_hc_proc::ParamMeta param_meta(std::uint32_t) const override { return {}; }
  float param_value(std::uint32_t i) const override { return i < 2 ? values[i].load() : 0.0f; }
  void set_param(std::uint32_t i, float v) noexcept override {
    if (i < 2) values[i].store(v);
  }
  std::uint64_t dropped_params() const override { return 0; }
  std::expected<float, std::string> host_set(std::uint32_t, float v) override { return v; }
  bool host_set_pending() const override { return false; }
  std::uint64_t edits() const override { return 0; }
  std::uint32_t poll() override { return 0; }
  qor_hc_proc::StateKind state_kind() const override { return qor_hc_proc::StateKind::Builtin; }
  std::expected<qor_hc_proc::Chunks, std::string> get_state_chunks() override { return qor_hc_proc::Chunks{}; }
  qor_hc_proc::SetOutcome set_state_chunks(std::optional<std::span<const std::byte>>,
                                           std::optional<std::span<const std::byte>>) override {
    return qor_hc_proc::SetApplied{};
  }
  std::unique_ptr<qor_hc_proc::Dsp> prepare_mode(std::uint32_t, bool, double) override {
    return std::make_unique<RecordingDsp>(s_);
  }
  bool has_editor() const override { return false; }
  std::optional<qor_hc_proc::EditorView> editor_create() override { return std::nullopt; }
  void* editor_au_unit() override { return nullptr; }
  std::optional<qor_hc_proc::ResizeHook> editor_resize_hook() override { return std::nullopt; }
  std::expected<void, std::string> editor_attach(void*, qor_hc_proc::WindowSize) override { return {}; }
  bool open_editor() override { return false; }
  void editor_close() override {}
  std::atomic<float> values[2] = {0.0f, 0.0f};

 private:
  Seen& s_;
};

struct ChainFixture : ::testing::Test {
  static constexpr layout::Geometry kGeo{128, 2, 2, 64, 8, layout::kNoTap};
  // Declared before plugin and c so that it is destroyed after them; the plug-in and its Dsp hold
  // references to it.
  Seen seen;
  std::shared_ptr<RecordingPlugin> plugin = std::make_shared<RecordingPlugin>(seen);
  std::optional<Region> engine;
  std::shared_ptr<host::Shared> shared;
  chain::ChainArc c;

  void SetUp() override {
    // SetUp runs for every test, but the static initializer runs once per process, so the arena is
    // set up a single time.
    static const bool arena = (qor_ffi::arena::RtArena::global().init(), true);
    (void)arena;
    auto r = Region::create(kGeo, 5, layout::kRegionFlagsLive, 48000);
    ASSERT_TRUE(r.has_value());
    engine.emplace(std::move(*r));
    // The chain gets its own Region over a duplicate descriptor, so each side owns and closes its
    // own while both see the same memory.
    auto child = Region::open(qor_ffi::Fd(::fcntl(engine->fd(), F_DUPFD_CLOEXEC, 10)), kGeo, 5);
    ASSERT_TRUE(child.has_value());
    // Whatever the host sends goes to /dev/null, as there is no peer to read it.
    shared = std::make_shared<host::Shared>(Opts{}, std::make_shared<wire::Writer>(
                                                        qor_ffi::Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC))));
    std::vector<std::unique_ptr<chain::SlotEntry>> slots;
    slots.push_back(std::make_unique<chain::SlotEntry>());
    slots[0]->name = "Rec";
    slots[0]->plugin = plugin;
    slots[0]->paramCount = 2;
    c = std::make_shared<chain::Chain>(5, 48000.0, false, std::move(*child), nullptr, std::move(slots),
                                       chain::ThreadSettings{});
    c->make_scratch();
    // Builds the processors, so every test starts with a chain that is ready to process.
    host::rebuild(*shared, *c);
  }

  /// Fills block n's half and serves it under the allocation guard: the allocations made.
  std::uint64_t serve(std::uint64_t n, const BlockHead& head, std::span<const qor_bridge::region::MidiRecord> midi = {},
                      std::span<const qor_bridge::region::ParamRecord> params = {}) {
    auto half = engine->half(n);
    // Every input sample is 1.0, so zeros in the output can only mean that the chain wrote
    // silence.
    for (std::uint32_t ch = 0; ch < kGeo.chIn; ++ch)
      for (std::uint32_t i = 0; i < kGeo.maxFrames; ++i) half.input(ch)[i] = 1.0f;
    std::copy(midi.begin(), midi.end(), half.midi().begin());
    std::copy(params.begin(), params.end(), half.params().begin());
    half.write_head(head);
    // The thread's count keeps running from call to call, so the difference is what this block
    // allocated.
    const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
    {
      const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      c->process_block(n);
    }
    return qor_ffi::alloc_guard::thread_rt_allocations() - before;
  }
};

TEST_F(ChainFixture, BlockPathAllocatesNothing) {
  // 70 MIDI records against room for 64, with the reset bit: the 16
  // all-notes-off events first, then the first 64 records, sorted by frame.
  std::vector<qor_bridge::region::MidiRecord> midi(70);
  for (std::size_t i = 0; i < midi.size(); ++i) {
    midi[i].frame = static_cast<std::uint32_t>(200 - i);  // past the block: clamped to its last frame
    midi[i].length = 3;
    midi[i].bytes[0] = 0x90;
    // The second byte holds the record's index, which lets the checks below follow each record
    // through the sort.
    midi[i].bytes[1] = static_cast<std::uint8_t>(i);
  }
  // The one record inside the block, so it must sort ahead of the 63 others that are kept and
  // clamped to frame 127.
  midi[5].frame = 3;
  // The low 16 bits of an id are the parameter index and the bits above them the slot: 0x000001 is
  // slot 0, index 1, and 0x010000 is slot 1, index 0.
  const std::vector<qor_bridge::region::ParamRecord> params = {{0x000001, 0.75f}, {0x010000, 0.5f}, {0x000009, 0.1f}};
  BlockHead head;
  head.sequence = 1;
  head.frames = 128;
  head.midiCount = 70;
  head.paramCount = 3;
  head.transport = layout::kTransportReset;
  EXPECT_EQ(serve(1, head, midi, params), 0u);
  EXPECT_EQ(seen.frames, 128u);
  // 16 all-notes-off events plus 64 records; records 64 to 69 do not fit.
  ASSERT_EQ(seen.midiCount, 80u);
  EXPECT_EQ(seen.resets, 1u);
  for (std::uint32_t ch = 0; ch < 16; ++ch) {
    // One control change 123 per channel, at frame 0 and so ahead of all the records.
    EXPECT_EQ(seen.midi[ch].bytes[0], 0xB0 | ch);
    EXPECT_EQ(seen.midi[ch].bytes[1], 123);
    EXPECT_EQ(seen.midi[ch].frame, 0u);
  }
  EXPECT_EQ(seen.midi[16].frame, 3u);
  EXPECT_EQ(seen.midi[16].bytes[1], 5);
  EXPECT_EQ(seen.midi[17].bytes[1], 0);  // equal frames keep their order
  EXPECT_EQ(seen.midi[17].frame, 127u);
  // Record 5 moved to place 16, records 0 to 4 follow at 17 to 21, and from record 6 on place k
  // holds record k - 16, so place 79 holds record 63.
  EXPECT_EQ(seen.midi[79].bytes[1], 63);
  EXPECT_FLOAT_EQ(plugin->values[1].load(), 0.75f);
  EXPECT_FLOAT_EQ(plugin->values[0].load(), 0.0f);  // slot 1 does not exist; index 9 is out of range
  // Of the three parameter records, just the one for slot 0, index 1 may count as a write.
  EXPECT_EQ(c->slot(0).rtParamWrites.load(), 1u);
  const auto res = engine->half(1).read_result();
  EXPECT_EQ(res.word, layout::kResultProcessed);
  EXPECT_EQ(engine->completed().load(), 1u);
}

TEST_F(ChainFixture, BusyProcessorLockPlaysSilence) {
  // This same thread then serves the block, so process_block has to give up on a held lock;
  // waiting for it would hang the test.
  c->procsLock.lock();
  BlockHead head;
  head.sequence = 1;
  head.frames = 64;
  EXPECT_EQ(serve(1, head), 0u);
  c->procsLock.unlock();
  const auto half = engine->half(1);
  EXPECT_EQ(half.read_result().word, layout::kResultNotProcessed);
  EXPECT_EQ(half.output(0)[10], 0.0f);
  // The skipped block still counts as done, so an engine waiting on the counter would move on.
  EXPECT_EQ(engine->blocks_done().load(), 1u);
  head.sequence = 2;
  // With the lock free again, the next block is processed normally and the input's 1.0 comes
  // through.
  EXPECT_EQ(serve(2, head), 0u);
  EXPECT_EQ(engine->half(2).read_result().word, layout::kResultProcessed);
  EXPECT_EQ(engine->half(2).output(1)[10], 1.0f);
}

TEST_F(ChainFixture, RebuildReplacesTheProcessors) {
  // SetUp has already built the processors once, so this call has a live set to replace.
  host::rebuild(*shared, *c);
  ASSERT_TRUE(c->procs.cells);
  EXPECT_EQ(c->procs.cells->count, 1u);
  EXPECT_TRUE(c->procs.cells->cells[0].processor);
  EXPECT_TRUE(c->procs.prepared);
  auto samples = host::release(*shared, *c);  // no thread was started
  ASSERT_TRUE(samples.has_value());
  EXPECT_FALSE(c->procs.prepared);
  EXPECT_FALSE(c->procs.cells);
}

// With an allocation counter injected, the chain thread arms it for each
// block it serves and disarms it after. The library is loaded in a process
// of its own: once loaded, it stays for the rest of the one it entered.
TEST_F(ChainFixture, AnInjectedAllocationCounterIsArmedAroundEachBlock) {
  // Runs inside the child process of EXPECT_EXIT, so it returns its findings as text; an assertion
  // failing there would not reach the parent as a test failure.
  const auto counted = [&]() -> std::string {
    // RTLD_GLOBAL lets later lookups in the global scope find the library's names. It is loaded
    // before the chain thread starts, so the names are there when the thread looks for them.
    void* lib = ::dlopen(QOR_MALLOCCOUNT_LIB, RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) return ::dlerror();
    using Count = std::uint64_t (*)();
    const auto arms = reinterpret_cast<Count>(::dlsym(lib, "qor_malloccount_test_arms"));
    const auto disarms = reinterpret_cast<Count>(::dlsym(lib, "qor_malloccount_test_disarms"));
    if (!arms || !disarms) return "the counter's own names are missing";
    c->start(c);
    for (std::uint64_t n = 1; n <= 3; ++n) {
      BlockHead head;
      head.sequence = n;
      head.frames = 64;
      engine->half(n).write_head(head);
      // The head is written before this release store, so a thread that reads n with acquire order
      // also sees block n's head.
      engine->posted().store(n, std::memory_order_release);
      (void)qor_ffi::bridge::sync::wake_all(engine->posted());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine->completed().load() < 3 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The completed count can reach 3 before the last disarm has run, so the thread is joined
    // before the counters are read.
    const bool stopped = c->stop_and_join(2000).stopped;
    return fmt::format("completed {} stopped {} arms {} disarms {}", engine->completed().load(), stopped, arms(),
                       disarms());
  };
  // The child's standard error is matched against the expected line. _Exit ends it without running
  // destructors or exit handlers.
  EXPECT_EXIT(
      {
        std::fprintf(stderr, "%s\n", counted().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "completed 3 stopped true arms 3 disarms 3");
}

TEST_F(ChainFixture, StopWithoutWaitingLeavesTheThreadRunning) {
  // The thread is held inside block 1's process until the gate opens, so it
  // cannot have finished when the zero wait ends.
  seen.held.store(true);
  BlockHead head;
  head.sequence = 1;
  head.frames = 64;
  engine->half(1).write_head(head);
  // Posted before the thread starts, so it finds block 1 waiting and needs no wake.
  engine->posted().store(1);
  c->start(c);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!seen.inside.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!seen.inside.load()) {
    // The gate has to open before the test gives up; otherwise the thread would spin in process
    // and could not be joined while the fixture is still alive.
    seen.held.store(false);
    (void)c->stop_and_join(30000);
    FAIL() << "the chain thread never reached the block";
  }
  // A wait of zero must report that the thread has not stopped, and leave it joinable for the
  // second call.
  const auto first = c->stop_and_join(0);
  EXPECT_FALSE(first.stopped);
  // Without this the second stop would use up its whole 30 seconds, since the held thread cannot
  // look at the stop request.
  seen.held.store(false);
  // An upper bound only: the released thread ends at its next look at the stop.
  const auto second = c->stop_and_join(30000);
  EXPECT_TRUE(second.stopped);
  // The stop request came in the middle of block 1, and the block must still be finished and
  // counted.
  EXPECT_EQ(engine->completed().load(), 1u);
}

}  // namespace
