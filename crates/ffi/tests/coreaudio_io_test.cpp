// IO procs and overload listeners through the device interface.

#include "coreaudio_fixture.hpp"
#include "coreaudio_rt.hpp"
#include "qor_ffi/crash_log.hpp"

#include <chrono>
#include <thread>

using namespace coreaudio_test;

namespace {

// The array size of 5 admits four characters plus the terminator. The code is packed with the
// first character highest: "nope" is 0x6E6F7065, which reads as 1852797029 in the error messages
// below.
constexpr std::int32_t io_st(const char (&s)[5]) { return std::int32_t(ca::fourcc(s)); }

// Counts cycles and remembers the last layout; writes a marker into buffer 0.
class CountingProc : public ca::IoProc {
 public:
  // Runs on the IO thread while the test polls from its own. The layout is stored first and
  // `calls` is raised last with release order, so a test that has seen the new count also sees the
  // frames and buffers of that cycle or a later one.
  void io(const ca::Output& out) noexcept override {
    frames.store(out.frames(), std::memory_order_relaxed);
    buffers.store(std::uint32_t(out.buffer_count()), std::memory_order_relaxed);
    // A cycle may bring no buffer or an empty one; the marker is then left out but the cycle still
    // counts.
    if (auto b = out.buffer(0); b && !b->samples.empty()) b->samples[0] = 0.5f;
    calls.fetch_add(1, std::memory_order_release);
  }
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint32_t> frames{0};
  std::atomic<std::uint32_t> buffers{0};
};

// Waits (bounded) until `pred` holds; the IO thread runs on its own clock.
template <class P>
bool eventually(P pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before the deadline, so one that already holds returns without
  // sleeping, and one that comes true during the last sleep still counts.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using HalIoTest = VhalTest;

TEST_F(HalIoTest, ProcRunsBetweenStartAndStop) {
  auto c = config("D", "d");
  c.buffer_frames = 64;
  c.output_stream_count = 2;
  // Gives the second stream its own channel count. The frame count expected below stays 64
  // whatever the number of channels, as it counts time steps and not samples.
  c.output_channels[1] = 4;
  std::uint32_t d = add(c);
  auto proc = std::make_shared<CountingProc>();
  auto key = hal->create_io_proc(d, proc);
  ASSERT_TRUE(key) << key.error().message();
  // Creating a proc registers it without starting it: no cycle may arrive before start().
  EXPECT_EQ(proc->calls.load(), 0u);
  EXPECT_FALSE(hal->running_somewhere(d).value());

  ASSERT_TRUE(hal->start(d, *key));
  EXPECT_TRUE(hal->running_somewhere(d).value());
  ASSERT_TRUE(eventually([&] { return proc->calls.load() >= 3; }));
  EXPECT_EQ(proc->frames.load(), 64u);
  EXPECT_EQ(proc->buffers.load(), 2u);

  ASSERT_TRUE(hal->stop(d, *key));
  // Read after stop() has returned, so this count has to be final. A cycle that slipped in later
  // would make the second load below differ.
  std::uint64_t after_stop = proc->calls.load(std::memory_order_acquire);
  qor_vhal_device_stats s{};
  qor_vhal_device_stats_of(d, &s);
  EXPECT_EQ(s.io_thread_running, 0u);  // the last proc stopped: the thread is gone
  EXPECT_EQ(proc->calls.load(), after_stop);
  EXPECT_FALSE(hal->running_somewhere(d).value());

  // Started again, it runs again.
  ASSERT_TRUE(hal->start(d, *key));
  // The count goes on from its old value across a restart, so the wait compares with `after_stop`
  // and not with zero.
  ASSERT_TRUE(eventually([&] { return proc->calls.load() > after_stop; }));
  // Destroyed while still started, with no stop() in between. The call must hand back the very
  // object that was registered.
  auto back = hal->destroy_io_proc(d, *key);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get(), proc.get());
  EXPECT_EQ(proc.use_count(), 2);  // ours and the one handed back; the cell is gone
}

TEST_F(HalIoTest, UnknownKeysAndForeignDevices) {
  std::uint32_t d = add(config("D", "d"));
  std::uint32_t e = add(config("E", "e"));
  auto proc = std::make_shared<CountingProc>();
  auto key = hal->create_io_proc(d, proc).value();
  // The key is valid, but for `d`. A key is looked up together with its device, so the same number
  // on `e` finds nothing.
  EXPECT_EQ(hal->start(e, key).error().message(), "no such IOProc");
  EXPECT_EQ(hal->stop(e, key).error().message(), "no such IOProc");
  EXPECT_EQ(hal->destroy_io_proc(e, key).error().message(), "no such IOProc");
  ASSERT_TRUE(hal->destroy_io_proc(d, key));
  EXPECT_EQ(hal->start(d, key).error().message(), "no such IOProc");
  EXPECT_EQ(hal->stop(d, key).error().message(), "no such IOProc");
  EXPECT_EQ(hal->destroy_io_proc(d, key).error().message(), "no such IOProc");
  // Both refused starts were answered from the interface's own records: the library's start
  // function was never entered.
  EXPECT_EQ(qor_vhal_calls("AudioDeviceStart"), 0u);
}

TEST_F(HalIoTest, KeysAreSharedAndNeverReused) {
  std::uint32_t d = add(config("D", "d"));
  auto proc = std::make_shared<CountingProc>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto p1 = hal->create_io_proc(d, proc).value();
  auto l1 = hal->add_overload_listener(d, counter).value();
  ASSERT_TRUE(hal->destroy_io_proc(d, p1));
  auto p2 = hal->create_io_proc(d, proc).value();
  ASSERT_TRUE(hal->remove_overload_listener(d, l1));
  auto l2 = hal->add_overload_listener(d, counter).value();
  // Procs and listeners draw from one counter, so the four keys run 1, 2, 3, 4 in order of
  // creation. Key 1 was given up before `p2` was made, yet `p2` gets 3, so a stale key cannot
  // reach a newer registration.
  EXPECT_EQ(p1, 1u);
  EXPECT_EQ(l1, 2u);
  EXPECT_EQ(p2, 3u);
  EXPECT_EQ(l2, 4u);
}

TEST_F(HalIoTest, FailedCallsKeepOrReleaseAsTheyShould) {
  std::uint32_t d = add(config("D", "d"));
  auto proc = std::make_shared<CountingProc>();

  // The forced status is set back to 0 after the checks, because the next create has to succeed.
  qor_vhal_force_call_status("AudioDeviceCreateIOProcID", io_st("nope"));
  auto failed = hal->create_io_proc(d, proc);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "AudioDeviceCreateIOProcID failed: OSStatus 1852797029 ('nope')");
  EXPECT_EQ(proc.use_count(), 1);  // the cell was released
  qor_vhal_force_call_status("AudioDeviceCreateIOProcID", 0);

  auto key = hal->create_io_proc(d, proc).value();
  qor_vhal_force_call_status("AudioDeviceStart", io_st("!dev"));
  EXPECT_EQ(hal->start(d, key).error().message(),
            "AudioDeviceStart failed: OSStatus 560227702 ('!dev')");
  qor_vhal_force_call_status("AudioDeviceStart", 0);

  qor_vhal_force_call_status("AudioDeviceDestroyIOProcID", -50);
  // -50 is 0xFFFFFFCE, whose bytes are no printable characters, and the message carries the number
  // alone, without a quoted code.
  EXPECT_EQ(hal->destroy_io_proc(d, key).error().message(),
            "AudioDeviceDestroyIOProcID failed: OSStatus -50");
  qor_vhal_force_call_status("AudioDeviceDestroyIOProcID", 0);
  EXPECT_EQ(proc.use_count(), 2);  // the record was kept with its cell
  ASSERT_TRUE(hal->destroy_io_proc(d, key));  // and can be destroyed later
  // Back to the test's own reference: the successful destroy released the cell that the failed one
  // had kept.
  EXPECT_EQ(proc.use_count(), 1);

  // A dead device refuses to start.
  key = hal->create_io_proc(d, proc).value();
  qor_vhal_set_alive(d, 0);
  EXPECT_EQ(hal->start(d, key).error().status, io_st("!dev"));
}

TEST_F(HalIoTest, OverloadListenerCountsOverloadAddresses) {
  std::uint32_t d = add(config("D", "d"));
  std::uint32_t e = add(config("E", "e"));
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto key = hal->add_overload_listener(d, counter).value();

  qor_vhal_fire_overload(d);
  qor_vhal_fire_overload(e);  // another device's overload does not count
  qor_vhal_sync();
  EXPECT_EQ(counter->load(), 1u);

  // One notification can carry several addresses. Two of these three are overloads, so the counter
  // goes from 1 to 3: it counts matching addresses, not calls, and skips the liveness one.
  const qor_ca_address three[] = {{ca::prop::PROCESSOR_OVERLOAD, ca::prop::SCOPE_GLOBAL, 0},
                                  {ca::prop::IS_ALIVE, ca::prop::SCOPE_GLOBAL, 0},
                                  {ca::prop::PROCESSOR_OVERLOAD, ca::prop::SCOPE_GLOBAL, 0}};
  qor_vhal_notify(d, 3, three);
  qor_vhal_sync();
  EXPECT_EQ(counter->load(), 3u);

  // As with procs, a listener key is good for its own device only, and the refused call leaves the
  // listener in place.
  EXPECT_EQ(hal->remove_overload_listener(e, key).error().message(), "no such property listener");
  qor_vhal_force_call_status("AudioObjectRemovePropertyListener", -1);
  EXPECT_EQ(hal->remove_overload_listener(d, key).error().message(),
            "AudioObjectRemovePropertyListener failed: OSStatus -1");
  qor_vhal_force_call_status("AudioObjectRemovePropertyListener", 0);
  qor_vhal_fire_overload(d);  // still registered after the failed removal
  qor_vhal_sync();
  EXPECT_EQ(counter->load(), 4u);

  ASSERT_TRUE(hal->remove_overload_listener(d, key));
  // The listener's share of the counter is gone as soon as the removal returns.
  EXPECT_EQ(counter.use_count(), 1);
  qor_vhal_fire_overload(d);
  qor_vhal_sync();
  EXPECT_EQ(counter->load(), 4u);
  EXPECT_EQ(hal->remove_overload_listener(d, key).error().message(), "no such property listener");

  qor_vhal_force_call_status("AudioObjectAddPropertyListener", io_st("!obj"));
  EXPECT_EQ(hal->add_overload_listener(d, counter).error().status, io_st("!obj"));
  // A failed registration must not keep its share of the counter either.
  EXPECT_EQ(counter.use_count(), 1);
}

TEST_F(HalIoTest, DroppingTheInterfaceUnregistersEverything) {
  std::uint32_t d = add(config("D", "d"));
  auto proc = std::make_shared<CountingProc>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // One proc is started and a second is merely created, so the teardown has to deal with both
  // states.
  auto running = hal->create_io_proc(d, proc).value();
  (void)hal->create_io_proc(d, proc).value();
  ASSERT_TRUE(hal->start(d, running));
  (void)hal->add_overload_listener(d, counter).value();
  EXPECT_EQ(qor_vhal_listener_count(), 1u);

  hal.reset();
  EXPECT_EQ(qor_vhal_listener_count(), 0u);
  // Before the reset there were three owners, the test and one cell for each of the two
  // registrations. Both cells must be gone.
  EXPECT_EQ(proc.use_count(), 1);
  EXPECT_EQ(counter.use_count(), 1);
  qor_vhal_device_stats s{};
  qor_vhal_device_stats_of(d, &s);
  EXPECT_EQ(s.started_procs, 0u);
  EXPECT_EQ(s.io_thread_running, 0u);
}

// A removed device takes its listeners with it: the removal that follows fails
// with the library's answer, and the counter's cell is freed either way.
TEST_F(HalIoTest, ALostDevicesOverloadListenerIsFreed) {
  for (const bool remove_first : {true, false}) {
    std::uint32_t d = add(config("D", "d"));
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto key = hal->add_overload_listener(d, counter).value();
    ASSERT_EQ(qor_vhal_remove_device(d), 0);
    if (remove_first) {
      // Unlike the forced -1 failure in the test above, this failure drops the record, so the
      // repeated call no longer finds the key.
      EXPECT_EQ(hal->remove_overload_listener(d, key).error().status, io_st("!obj"));
      EXPECT_EQ(hal->remove_overload_listener(d, key).error().message(), "no such property listener");
    } else {
      hal.reset();
    }
    EXPECT_EQ(counter.use_count(), 1) << (remove_first ? "removed" : "interface dropped");
    // `hal` is null after the pass that dropped it. A new interface takes its place, so the
    // fixture's member is usable again when the pass ends.
    if (!hal) {
      auto h = ca::mac::CoreAudio::open(vhal_paths());
      ASSERT_TRUE(h) << h.error().message();
      hal = std::move(*h);
    }
  }
}

// Raw listeners, as device code registers them for liveness and defaults.
struct Seen {
  std::atomic<std::uint32_t> calls{0};
  std::atomic<std::uint32_t> selector{0};
};
// Counts calls, not addresses, and keeps the first selector. `client` is a plain pointer to a Seen
// that the test owns. The selector is stored before the count is raised, so whoever sees the count
// sees the selector too.
qor_ca_status remember(qor_ca_object, std::uint32_t n, const qor_ca_address* a, void* client) {
  auto* s = static_cast<Seen*>(client);
  if (n > 0) s->selector.store(a[0].selector);
  s->calls.fetch_add(1);
  return 0;
}

TEST_F(HalIoTest, LivenessAndDefaultChangesReachListeners) {
  std::uint32_t d = add(config("D", "d"));
  std::uint32_t e = add(config("E", "e"));
  qor_vhal_sync();  // the additions' own notifications are not what we count
  // The listeners hold the addresses of these locals, so both are removed again before the test
  // returns.
  Seen alive, dflt;
  const qor_ca_address livn{ca::prop::IS_ALIVE, ca::prop::SCOPE_GLOBAL, 0};
  const qor_ca_address dout{ca::prop::DEFAULT_OUTPUT, ca::prop::SCOPE_GLOBAL, 0};
  ASSERT_EQ(AudioObjectAddPropertyListener(d, &livn, remember, &alive), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(ca::SYSTEM_OBJECT, &dout, remember, &dflt), 0);

  qor_vhal_set_alive(d, 0);
  qor_vhal_set_alive(d, 0);  // no change, no notification
  qor_vhal_set_default_output(e);
  qor_vhal_sync();
  EXPECT_EQ(alive.calls.load(), 1u);
  EXPECT_EQ(alive.selector.load(), ca::prop::IS_ALIVE);
  EXPECT_FALSE(hal->is_alive(d).value());
  EXPECT_EQ(dflt.calls.load(), 1u);
  EXPECT_EQ(hal->default_output_device().value(), e);

  // Removing the default device notifies its death and the new default.
  qor_vhal_remove_device(e);
  qor_vhal_sync();
  EXPECT_EQ(dflt.calls.load(), 2u);
  // `d` is still there but was marked dead above, and the default reads 0, no device, instead of
  // moving to `d`.
  EXPECT_EQ(hal->default_output_device().value(), 0u);

  ASSERT_EQ(AudioObjectRemovePropertyListener(d, &livn, remember, &alive), 0);
  ASSERT_EQ(AudioObjectRemovePropertyListener(ca::SYSTEM_OBJECT, &dout, remember, &dflt), 0);
  // This is a real change, from dead to alive, so a listener still registered would raise the
  // count to 2.
  qor_vhal_set_alive(d, 1);
  qor_vhal_sync();
  EXPECT_EQ(alive.calls.load(), 1u);
}

TEST(IoTrampoline, NullListOrClientIsIgnored) {
  auto proc = std::make_shared<CountingProc>();
  // The trampoline gets its client as a void pointer to a shared_ptr of the base type. The address
  // of `proc` itself would point to a different type, hence this second owner.
  std::shared_ptr<ca::IoProc> cell = proc;
  // Room for an 8-byte header and one 16-byte buffer entry, aligned for the pointer in it. Zeroed,
  // it is a list with a count of 0.
  alignas(8) unsigned char bytes[8 + 16]{};
  auto* list = reinterpret_cast<qor_ca_buffer_list*>(bytes);
  EXPECT_EQ(ca::detail::io_trampoline(2, nullptr, nullptr, nullptr, nullptr, nullptr, &cell), 0);
  EXPECT_EQ(ca::detail::io_trampoline(2, nullptr, nullptr, nullptr, list, nullptr, nullptr), 0);
  EXPECT_EQ(proc->calls.load(), 0u);
  // An empty list is not a missing one: the proc is called, finds no buffer 0 and just counts the
  // cycle.
  EXPECT_EQ(ca::detail::io_trampoline(2, nullptr, nullptr, nullptr, list, nullptr, &cell), 0);
  EXPECT_EQ(proc->calls.load(), 1u);
}

TEST(IoTrampoline, PoisonedGraphPlaysSilenceWithoutTheProc) {
  auto proc = std::make_shared<CountingProc>();
  std::shared_ptr<ca::IoProc> cell = proc;
  // Starts at a non-zero value, so that silence written by the trampoline can be told from samples
  // left untouched.
  std::vector<float> samples(8, 0.25f);
  alignas(8) unsigned char bytes[8 + 16]{};
  auto* list = reinterpret_cast<qor_ca_buffer_list*>(bytes);
  list->count = 1;
  // Two channels and 8 floats of 4 bytes, 32 bytes in all, which makes 4 frames.
  list->buffers[0] = {2, 8 * 4, samples.data()};

  qor_ffi::crash_log::poison_realtime();
  EXPECT_EQ(ca::detail::io_trampoline(2, nullptr, nullptr, nullptr, list, nullptr, &cell), 0);
  // The second call shows that the poison lasts: one silent cycle does not use it up.
  EXPECT_EQ(ca::detail::io_trampoline(2, nullptr, nullptr, nullptr, list, nullptr, &cell), 0);
  EXPECT_EQ(proc->calls.load(), 0u);
  EXPECT_EQ(samples, std::vector<float>(8, 0.0f));
  // Returns true because the poison was set. Without this call the state would outlast the test
  // and keep later procs in this process silent.
  EXPECT_TRUE(qor_ffi::crash_log::clear_realtime_poison());

  EXPECT_EQ(ca::detail::io_trampoline(2, nullptr, nullptr, nullptr, list, nullptr, &cell), 0);
  EXPECT_EQ(proc->calls.load(), 1u);
  // The same list and cell reach the proc again, and its marker replaces the silence in the first
  // sample.
  EXPECT_EQ(samples[0], 0.5f);
}

}  // namespace
