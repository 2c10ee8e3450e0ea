// The virtual HAL's IO thread: period, time stamps, buffers, and that the
// whole IO path (the library's loop, the trampoline, the view) never allocates.

#include "coreaudio_fixture.hpp"
#include "coreaudio_rt.hpp"
#include "qor_ffi/alloc_guard.hpp"

#include <signal.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cmath>
#include <new>
#include <thread>

using namespace coreaudio_test;
namespace ag = qor_ffi::alloc_guard;

namespace {

constexpr int CYCLES = 24;

std::uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

// What the IO thread handed over in each of the first CYCLES cycles, in
// preallocated arrays so that recording allocates nothing.
struct Record {
  std::array<double, CYCLES> sample{};
  std::array<std::uint64_t, CYCLES> host{};
  std::array<std::uint64_t, CYCLES> woke{};
  std::array<double, CYCLES> out_sample{};
  std::array<std::uint64_t, CYCLES> out_host{};
  std::array<std::uint32_t, CYCLES> frames{};
  std::array<std::uint32_t, CYCLES> flags{};
  std::array<float, CYCLES> first_input{};
  std::array<std::uint32_t, CYCLES> in_buffers{};
  std::atomic<int> n{0};
  // While n equals this, cycles pass unrecorded: a test changes the device
  // there, however long the machine keeps it from running.
  std::atomic<int> pause_at{-1};
  // The realtime scope spans from the first cycle to the last recorded one,
  // so everything the IO thread does in between is inside it.
  alignas(ag::RealtimeScope) unsigned char scope[sizeof(ag::RealtimeScope)];
  std::uint64_t rt_allocs = ~0ull, rt_frees = ~0ull;
  std::shared_ptr<ca::IoProc> proc;  // an interface proc behind the trampoline
};

qor_ca_status record(qor_ca_object device, const qor_ca_time_stamp* now,
                     const qor_ca_buffer_list* input, const qor_ca_time_stamp*,
                     qor_ca_buffer_list* output, const qor_ca_time_stamp* out_time, void* client) {
  auto* r = static_cast<Record*>(client);
  int i = r->n.load(std::memory_order_relaxed);
  if (i >= CYCLES || i == r->pause_at.load(std::memory_order_acquire)) return 0;
  if (i == 0) ::new (r->scope) ag::RealtimeScope(ag::RealtimeScope::enter());
  r->woke[i] = mono_ns();
  r->sample[i] = now->sample_time;
  r->host[i] = now->host_time;
  r->flags[i] = now->flags;
  r->out_sample[i] = out_time->sample_time;
  r->out_host[i] = out_time->host_time;
  ca::Output out = ca::Output::from_list(output);
  r->frames[i] = out.frames();
  ca::Input in = ca::Input::from_list(input);
  r->in_buffers[i] = std::uint32_t(in.buffer_count());
  auto b = in.buffer(0);
  r->first_input[i] = b && !b->samples.empty() ? b->samples[0] : -1.0f;
  if (r->proc) {
    std::shared_ptr<ca::IoProc>* cell = &r->proc;
    ca::detail::io_trampoline(device, now, input, nullptr, output, out_time, cell);
  }
  if (i == CYCLES - 1) {
    r->rt_allocs = ag::thread_rt_allocations();
    r->rt_frees = ag::thread_rt_frees();
    std::launder(reinterpret_cast<ag::RealtimeScope*>(r->scope))->~RealtimeScope();
  }
  r->n.store(i + 1, std::memory_order_release);
  return 0;
}

// Writes a ramp through the interface's view.
class Ramp : public ca::IoProc {
 public:
  void io(const ca::Output& out) noexcept override {
    for (std::size_t i = 0; i < out.buffer_count(); ++i)
      if (auto b = out.buffer(i))
        for (std::size_t k = 0; k < b->samples.size(); ++k) b->samples[k] = float(k);
  }
};

bool wait_for(const Record& r, int n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (r.n.load(std::memory_order_acquire) < n)
    if (std::chrono::steady_clock::now() > end) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

using VhalIoTest = VhalTest;

TEST_F(VhalIoTest, CyclesComeAtThePeriodWithDeadlineTimeStamps) {
  auto c = config("D", "d");
  c.nominal_rate = 48000.0;
  c.buffer_frames = 96;  // a 2 ms period
  c.safety_offset = 24;
  c.input_stream_count = 1;
  c.input_channels[0] = 2;
  std::uint32_t d = add(c);
  qor_vhal_set_input_signal(d, QOR_VHAL_SIGNAL_RAMP, 1.0f, 0);
  auto r = std::make_unique<Record>();
  r->proc = std::make_shared<Ramp>();
  qor_ca_io_proc_id id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(d, record, r.get(), &id), 0);
  std::uint64_t started = mono_ns();
  ASSERT_EQ(AudioDeviceStart(d, id), 0);
  ASSERT_TRUE(wait_for(*r, CYCLES));
  ASSERT_EQ(AudioDeviceStop(d, id), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(d, id), 0);

  const double rate = 48000.0;
  EXPECT_GE(r->host[0], started);
  for (int i = 0; i < CYCLES; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->frames[i], 96u);
    EXPECT_EQ(r->in_buffers[i], 1u);
    EXPECT_EQ(r->flags[i], unsigned(QOR_CA_TIME_SAMPLE_VALID | QOR_CA_TIME_HOST_VALID |
                                    QOR_CA_TIME_RATE_VALID));
    // Never called before its deadline.
    EXPECT_GE(r->woke[i], r->host[i]);
    // The host time is the deadline of this sample position.
    auto expect_host =
        r->host[0] + std::uint64_t((long double)(r->sample[i] - r->sample[0]) * 1e9L / rate);
    EXPECT_NEAR(double(r->host[i]), double(expect_host), 1.0);
    EXPECT_EQ(r->out_sample[i], r->sample[i] + 96 + 24);
    EXPECT_NEAR(double(r->out_host[i] - r->host[i]), 120 * 1e9 / rate, 1.0);
    // The input ramp follows the sample position.
    EXPECT_FLOAT_EQ(r->first_input[i], float(std::fmod(r->sample[i], 1000.0)) / 1000.0f);
    if (i > 0) {
      double step = r->sample[i] - r->sample[i - 1];
      EXPECT_GE(step, 96.0);
      EXPECT_EQ(std::fmod(step, 96.0), 0.0);  // whole buffers, even after a late wake-up
    }
  }
  // Absolute deadlines: CYCLES cycles cannot take less than CYCLES - 1 periods.
  EXPECT_GE(r->woke[CYCLES - 1] - r->host[0], std::uint64_t((CYCLES - 1) * 2'000'000ull));
  EXPECT_EQ(r->rt_allocs, 0u) << "the IO path allocated";
  EXPECT_EQ(r->rt_frees, 0u) << "the IO path released memory";
}

TEST_F(VhalIoTest, BufferSizeAndRateChangesTakeEffectWhileRunning) {
  auto c = config("D", "d");
  c.buffer_frames = 64;
  std::uint32_t d = add(c);
  auto r = std::make_unique<Record>();
  r->pause_at.store(4);
  qor_ca_io_proc_id id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(d, record, r.get(), &id), 0);
  ASSERT_EQ(AudioDeviceStart(d, id), 0);
  ASSERT_TRUE(wait_for(*r, 4));
  ASSERT_EQ(qor_vhal_set_buffer_frames(d, 128), 0);
  ASSERT_EQ(qor_vhal_set_nominal_rate(d, 96000.0), 0);
  r->pause_at.store(-1, std::memory_order_release);
  ASSERT_TRUE(wait_for(*r, CYCLES));
  ASSERT_EQ(AudioDeviceStop(d, id), 0);

  // The last cycles run with the new size, at the new rate's period.
  int last = CYCLES - 1;
  EXPECT_EQ(r->frames[last], 128u);
  EXPECT_EQ(r->frames[last - 1], 128u);
  double frames = r->sample[last] - r->sample[last - 1];
  EXPECT_NEAR(double(r->host[last] - r->host[last - 1]), frames * 1e9 / 96000.0, 1.0);
}

TEST_F(VhalIoTest, StopIsSynchronousAndOtherProcsGoOn) {
  std::uint32_t d = add(config("D", "d"));
  qor_vhal_set_buffer_frames(d, 48);
  auto a = std::make_unique<Record>();
  auto b = std::make_unique<Record>();
  qor_ca_io_proc_id ia = nullptr, ib = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(d, record, a.get(), &ia), 0);
  ASSERT_EQ(AudioDeviceCreateIOProcID(d, record, b.get(), &ib), 0);
  ASSERT_EQ(AudioDeviceStart(d, ia), 0);
  ASSERT_EQ(AudioDeviceStart(d, ib), 0);
  ASSERT_TRUE(wait_for(*a, 2));
  ASSERT_EQ(AudioDeviceStop(d, ia), 0);
  int frozen = a->n.load();
  ASSERT_TRUE(wait_for(*b, CYCLES));  // b keeps running ...
  EXPECT_EQ(a->n.load(), frozen);      // ... a is never called after its stop returned
  qor_vhal_device_stats s{};
  qor_vhal_device_stats_of(d, &s);
  EXPECT_EQ(s.started_procs, 1u);
  EXPECT_EQ(s.io_thread_running, 1u);
  ASSERT_EQ(AudioDeviceStop(d, ib), 0);
  qor_vhal_device_stats_of(d, &s);
  EXPECT_EQ(s.io_thread_running, 0u);
}

// Tries to manage IO procs from inside one: the library refuses.
struct Reentry {
  qor_ca_io_proc_id self = nullptr;
  std::atomic<qor_ca_status> stop_status{1};
  std::atomic<qor_ca_status> create_status{1};
};
qor_ca_status reenter(qor_ca_object device, const qor_ca_time_stamp*, const qor_ca_buffer_list*,
                      const qor_ca_time_stamp*, qor_ca_buffer_list*, const qor_ca_time_stamp*,
                      void* client) {
  auto* r = static_cast<Reentry*>(client);
  if (r->stop_status.load() != 1) return 0;
  qor_ca_io_proc_id other = nullptr;
  r->create_status.store(AudioDeviceCreateIOProcID(device, reenter, client, &other));
  r->stop_status.store(AudioDeviceStop(device, r->self));
  return 0;
}

TEST_F(VhalIoTest, CallsFromInsideAnIoProcAreRefused) {
  std::uint32_t d = add(config("D", "d"));
  Reentry r;
  ASSERT_EQ(AudioDeviceCreateIOProcID(d, reenter, &r, &r.self), 0);
  ASSERT_EQ(AudioDeviceStart(d, r.self), 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (r.stop_status.load() == 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(AudioDeviceStop(d, r.self), 0);
  EXPECT_EQ(r.stop_status.load(), std::int32_t(ca::fourcc("nope")));
  EXPECT_EQ(r.create_status.load(), std::int32_t(ca::fourcc("nope")));
}

TEST_F(VhalIoTest, DeadDeviceDeliversNoCyclesAndTapCarriesTheOutput) {
  auto c = config("D", "d");
  c.buffer_frames = 32;
  c.output_channels[0] = 1;
  std::uint32_t d = add(c);
  ASSERT_EQ(qor_vhal_set_tap(d, 32 * 64), 0);
  auto proc = std::make_shared<Ramp>();
  auto key = hal->create_io_proc(d, proc).value();
  ASSERT_TRUE(hal->start(d, key));
  EXPECT_EQ(qor_vhal_set_tap(d, 8), -1);  // not while running

  std::array<float, 32 * 64> got{};
  std::size_t n = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (n < 64 && std::chrono::steady_clock::now() < end) {
    n += qor_vhal_tap_read(d, got.data() + n, got.size() - n);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(n, 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(got[i], float(i % 32)) << i;

  qor_vhal_set_alive(d, 0);
  qor_vhal_device_stats s1{}, s2{};
  qor_vhal_device_stats_of(d, &s1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // about 30 periods
  qor_vhal_device_stats_of(d, &s2);
  EXPECT_LE(s2.cycles - s1.cycles, 1u);  // at most the cycle that was under way
  ASSERT_TRUE(hal->stop(d, key));
}

// Whether the calling thread has an alternate signal stack: -1 not asked
// yet, then 0 or 1.
int has_alt_stack() {
  stack_t alt{};
  return ::sigaltstack(nullptr, &alt) == 0 && (alt.ss_flags & SS_DISABLE) == 0 ? 1 : 0;
}
qor_ca_status alt_on_io(qor_ca_object, const qor_ca_time_stamp*, const qor_ca_buffer_list*, const qor_ca_time_stamp*,
                        qor_ca_buffer_list*, const qor_ca_time_stamp*, void* client) {
  static_cast<std::atomic<int>*>(client)->store(has_alt_stack(), std::memory_order_release);
  return 0;
}
qor_ca_status alt_on_note(qor_ca_object, std::uint32_t, const qor_ca_address*, void* client) {
  static_cast<std::atomic<int>*>(client)->store(has_alt_stack(), std::memory_order_release);
  return 0;
}

// The library's threads run the engine's block and its listeners: a stack
// overflow there must still reach the crash log's handler.
TEST_F(VhalIoTest, TheIoAndNotificationThreadsHaveAnAlternateSignalStack) {
  std::uint32_t d = add(config("D", "d"));
  std::atomic<int> io{-1}, note{-1};
  const qor_ca_address livn{ca::prop::IS_ALIVE, ca::prop::SCOPE_GLOBAL, 0};
  ASSERT_EQ(AudioObjectAddPropertyListener(d, &livn, alt_on_note, &note), 0);
  qor_vhal_set_alive(d, 0);
  qor_vhal_sync();
  EXPECT_EQ(note.load(), 1);
  ASSERT_EQ(AudioObjectRemovePropertyListener(d, &livn, alt_on_note, &note), 0);
  qor_vhal_set_alive(d, 1);

  qor_ca_io_proc_id id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(d, alt_on_io, &io, &id), 0);
  ASSERT_EQ(AudioDeviceStart(d, id), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (io.load(std::memory_order_acquire) < 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(AudioDeviceStop(d, id), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(d, id), 0);
  EXPECT_EQ(io.load(), 1);
}

}  // namespace
