// The IO loop over a scripted PCM: cycles, conversion, underruns, a device
// that goes, pacing of a PCM that never fills, and that a cycle never allocates.

#include "io_loop.hpp"

#include "qor_ffi/alloc_guard.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace qa = qor_alsa;
namespace ag = qor_ffi::alloc_guard;

namespace {

// A PCM whose room and errors the test scripts; written frames land in a
// preallocated byte array.
class FakePort final : public qa::PcmPort {
 public:
  // All the memory is taken here, so write() only copies and can run inside the allocation test's
  // realtime scope.
  explicit FakePort(std::size_t capacity) : written(capacity) {}
  long avail() noexcept override { return room; }
  // Room is set to refill, not increased by it, so repeated waits do not pile up room.
  int wait(int) noexcept override {
    ++waits;
    room = refill;  // the device played what was queued
    return 0;
  }
  long write(const unsigned char* data, qa::FrameCount frames) noexcept override {
    // A scripted error is delivered once and then cleared. It returns before any byte is copied or
    // room is lowered, so a failed write leaves no trace in the output.
    if (next_error != 0) {
      long e = next_error;
      next_error = 0;
      return e;
    }
    std::size_t n = std::size_t(frames) * frame_bytes;
    // A full array is reported as an error, not grown, which keeps write() free of allocation.
    if (used + n > written.size()) return -ENOSPC;
    std::memcpy(written.data() + used, data, n);
    used += n;
    room -= long(frames);
    return long(frames);
  }
  int prepare() noexcept override {
    ++prepares;
    // Room comes back even when prepare_result is a failure; the loop can learn of that only from
    // the return value.
    room = refill;
    return prepare_result;
  }

  long room = 0, refill = 0;
  long next_error = 0;
  int prepare_result = 0;
  int waits = 0, prepares = 0;
  // frame_bytes starts at zero and has to be set to channels times sample size before the first
  // write, or write() copies nothing.
  std::size_t frame_bytes = 0, used = 0;
  std::vector<unsigned char> written;
};

// An IO proc that writes frame index / 1000 on every channel and counts calls.
struct Ramp {
  std::uint64_t frame = 0;
  int calls = 0;
};
// The checks here are EXPECT, as gtest's ASSERT macros can only be used in functions that return
// void. The sample time has to equal the frames handed out so far, so a skipped or repeated period
// shows up at the next call.
qor_ca_status ramp(qor_ca_object, const qor_ca_time_stamp* now, const qor_ca_buffer_list* input,
                   const qor_ca_time_stamp*, qor_ca_buffer_list* output, const qor_ca_time_stamp*,
                   void* client) {
  auto* r = static_cast<Ramp*>(client);
  ++r->calls;
  EXPECT_EQ(input->count, 0u);
  EXPECT_EQ(now->sample_time, double(r->frame));
  qor_ca_buffer& b = output->buffers[0];
  auto* s = static_cast<float*>(b.data);
  // Bytes to frames for interleaved floats: 512 bytes / 4 / 2 channels = 64 frames.
  std::uint32_t frames = b.bytes / 4 / b.channels;
  for (std::uint32_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < b.channels; ++c)
      s[i * b.channels + c] = float((r->frame + i) % 1000) / 1000.0f;
  r->frame += frames;
  return 0;
}

// One output-only loop over a FakePort with the ramp proc in slot 0. The loop is the last member,
// so it is destroyed first, while the port, slots and events it was given still exist.
struct Rig {
  explicit Rig(qa::SampleFormat f, qa::FrameCount period = 64) : port(1 << 20) {
    cfg.device = 7;
    cfg.channels = 2;
    cfg.period = period;
    cfg.buffer = period * 3;
    cfg.format = f;
    port.frame_bytes = 2 * qa::sample_bytes(f);
    // Room is two of the buffer's three periods, 128 of 192 frames by default. It never reaches
    // the whole buffer, which is what the ports in the pacing tests report.
    port.room = port.refill = long(period) * 2;
    slots[0].fn.store(ramp);
    slots[0].client.store(&proc);
    // Only the proc, its client and started are set: a slot left at its defaults gets output and
    // no input, as ramp checks.
    slots[0].started.store(true);
    loop = std::make_unique<qa::IoLoop>(port, cfg, slots, events);
  }
  FakePort port;
  qa::IoConfig cfg;
  qa::ProcSlot slots[qa::kMaxIoProcs];
  qa::IoEvents events;
  Ramp proc;
  std::unique_ptr<qa::IoLoop> loop;
};

TEST(AlsaIoLoop, EachCycleWritesOnePeriodInTheDeviceFormat) {
  Rig rig(qa::SampleFormat::S16);
  // With 128 frames of room, steps 1 and 2 write, step 3 finds none and waits, and so on; waits
  // fall on steps 3, 6 and 9, and step 10 is the seventh cycle.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rig.loop->step());
  // Two periods of room, then a wait that frees two more: 2 cycles per 3 steps.
  EXPECT_EQ(rig.proc.calls, 7);
  EXPECT_EQ(rig.events.cycles.load(), 7u);
  EXPECT_EQ(rig.port.waits, 3);
  EXPECT_EQ(rig.loop->position(), 7u * 64);
  ASSERT_EQ(rig.port.used, 7u * 64 * 4);
  for (std::size_t f = 0; f < 7 * 64; ++f) {
    // Repeats the proc's arithmetic in float before scaling, so both sides round alike: frame 1 is
    // 0.001 * 32767 = 32.767, giving 33. The 448 frames stay below the ramp's wrap at 1000.
    std::int16_t want = std::int16_t(std::nearbyint(double(float(f % 1000) / 1000.0f) * 32767.0));
    for (int c = 0; c < 2; ++c) {
      std::int16_t got;
      // memcpy reads the sample out of a byte array without alignment or aliasing trouble.
      std::memcpy(&got, rig.port.written.data() + (f * 2 + c) * 2, 2);
      ASSERT_EQ(got, want) << "frame " << f << " channel " << c;
    }
  }
}

TEST(AlsaIoLoop, StoppedProcsAreSkippedAndTheDeviceStillPlaysSilence) {
  Rig rig(qa::SampleFormat::Float32);
  rig.slots[0].started.store(false);
  ASSERT_TRUE(rig.loop->step());
  EXPECT_EQ(rig.proc.calls, 0);
  // A whole period is still written, 64 frames of 8 bytes, and a float 0.0 is four zero bytes.
  ASSERT_EQ(rig.port.used, 64u * 8);
  for (std::size_t i = 0; i < rig.port.used; ++i) ASSERT_EQ(rig.port.written[i], 0) << i;
}

TEST(AlsaIoLoop, UnderrunsCountAndPlayOnGoneDevicesEndTheLoop) {
  struct Case {
    const char* what;
    long error;
    int prepare_result;
    bool goes_on;
    std::uint64_t underruns;
    int error_seen;
  };
  // An underrun or a suspend counts once and the loop goes on; an interrupted write goes on
  // without counting. Other errors end the loop and are kept in gone_error. When prepare fails
  // after an underrun, both happen, and the error kept is prepare's -ENODEV, not the -EPIPE that
  // led to it.
  const Case cases[] = {
      {"underrun", -EPIPE, 0, true, 1, 0},
      {"suspended", -ESTRPIPE, 0, true, 1, 0},
      {"interrupted", -EINTR, 0, true, 0, 0},
      {"unplugged", -ENODEV, 0, false, 0, -ENODEV},
      {"driver failure", -EIO, 0, false, 0, -EIO},
      {"underrun that cannot be prepared", -EPIPE, -ENODEV, false, 1, -ENODEV},
  };
  for (const Case& c : cases) {
    Rig rig(qa::SampleFormat::S32);
    int wakes = 0;
    // The lambda captures nothing, so the counter reaches it through wake_ctx.
    rig.events.wake = [](void* ctx) noexcept { ++*static_cast<int*>(ctx); };
    rig.events.wake_ctx = &wakes;
    ASSERT_TRUE(rig.loop->step()) << c.what;
    // The first step used 64 of the 128 frames of room, so the next step writes at once and meets
    // the error instead of waiting.
    rig.port.next_error = c.error;
    rig.port.prepare_result = c.prepare_result;
    EXPECT_EQ(rig.loop->step(), c.goes_on) << c.what;
    EXPECT_EQ(rig.events.underruns.load(), c.underruns) << c.what;
    EXPECT_EQ(rig.events.gone.load(), !c.goes_on) << c.what;
    EXPECT_EQ(rig.events.gone_error.load(), c.error_seen) << c.what;
    // One wake per underrun and one more when the device goes, so the failed prepare gives two.
    EXPECT_EQ(wakes, int(c.underruns) + (c.goes_on ? 0 : 1)) << c.what;
    int calls = rig.proc.calls;
    bool more = rig.loop->step();
    EXPECT_EQ(more, c.goes_on) << c.what;
    EXPECT_EQ(rig.proc.calls > calls, c.goes_on) << c.what << ": a gone device calls no proc";
  }
}

TEST(AlsaIoLoop, APcmThatNeverFillsIsPacedByTheClock) {
  // Room for the whole buffer after every write, like the null plugin.
  class Bottomless final : public qa::PcmPort {
   public:
    long avail() noexcept override { return 3 * 96; }
    int wait(int) noexcept override { return 1; }
    long write(const unsigned char*, qa::FrameCount frames) noexcept override { return frames; }
    int prepare() noexcept override { return 0; }
  } port;
  qa::IoConfig cfg;
  cfg.period = 96;  // 2 ms at 48 kHz
  cfg.buffer = 3 * 96;
  cfg.format = qa::SampleFormat::Float32;
  qa::ProcSlot slots[qa::kMaxIoProcs];
  qa::IoEvents events;
  qa::IoLoop loop(port, cfg, slots, events);
  std::uint64_t t0 = qa::mono_ns();
  // No slot is filled here: the loop writes and paces its periods with no proc to call.
  for (int i = 0; i < 26; ++i) ASSERT_TRUE(loop.step());
  // Only a lower bound is checked, 25 * 2 ms = 50 ms, because a busy machine can stretch the run
  // but must not shorten it.
  std::uint64_t took = qa::mono_ns() - t0;
  // The first cycle runs at once, each later one a period after the one before.
  EXPECT_GE(took, 25u * 2'000'000u);
  EXPECT_EQ(events.paced_cycles.load(), 25u);
}

TEST(AlsaIoLoop, APacedCycleThatStallsPastItsBufferIsAnOverload) {
  // The null plugin's pacing with a write that stalls once, as a file
  // plugin's write into a full pipe does.
  class Stalling final : public qa::PcmPort {
   public:
    long avail() noexcept override { return 3 * 960; }
    int wait(int) noexcept override { return 1; }
    long write(const unsigned char*, qa::FrameCount frames) noexcept override {
      // The fourth write sleeps for 300 ms, five times what the buffer holds, so the overload does
      // not hang on scheduling jitter.
      if (++writes == 4) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return frames;
    }
    int prepare() noexcept override { return 0; }
    int writes = 0;
  } port;
  qa::IoConfig cfg;
  cfg.period = 960;  // 20 ms at 48 kHz; the buffer lasts 60 ms
  cfg.buffer = 3 * 960;
  cfg.format = qa::SampleFormat::Float32;
  qa::ProcSlot slots[qa::kMaxIoProcs];
  int wakes = 0;
  qa::IoEvents events;
  events.wake = [](void* c) noexcept { ++*static_cast<int*>(c); };
  events.wake_ctx = &wakes;
  qa::IoLoop loop(port, cfg, slots, events);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(loop.step());
  // The stall spans 15 periods of 20 ms yet counts as a single overload with a single wake, and
  // the cycles after it add none.
  EXPECT_EQ(events.underruns.load(), 1u);
  EXPECT_EQ(wakes, 1);
}

TEST(AlsaIoLoop, CyclesNeverAllocate) {
  Rig rig(qa::SampleFormat::S24Packed);
  rig.events.wake = [](void*) noexcept {};
  // The counts are compared with a baseline taken just before the scope, so earlier activity on
  // this thread does not matter.
  const auto allocs = ag::thread_rt_allocations();
  const auto frees = ag::thread_rt_frees();
  {
    auto scope = ag::RealtimeScope::enter();
    for (int i = 0; i < 50; ++i) {
      // Brings the recovery path under the allocation check too. Step 20, counted from zero, is a
      // wait (20 % 3 = 2), so the error stays armed until the write in step 21.
      if (i == 20) rig.port.next_error = -EPIPE;
      ASSERT_TRUE(rig.loop->step());
    }
  }
  EXPECT_EQ(ag::thread_rt_allocations(), allocs);
  EXPECT_EQ(ag::thread_rt_frees(), frees);
  // Guards against an empty pass in which the loop ran few cycles and so had little chance to
  // allocate.
  EXPECT_GT(rig.proc.calls, 20);
}

TEST(AlsaIoLoop, StopperWaitsOutTheCycleInProgress) {
  qa::IoEvents events;
  qa::wait_out_cycle(events);  // nothing in progress: returns at once
  // The low bit marks a cycle in progress and the bits above it hold a number: 11 is cycle 5
  // running, and the 12 stored by the thread has the bit clear again.
  events.cycle_state.store((5u << 1) | 1);
  // Taken before the thread starts: its 20 ms sleep then lies wholly after.
  std::uint64_t t0 = qa::mono_ns();
  std::thread io([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    events.cycle_state.store(6u << 1);
  });
  qa::wait_out_cycle(events);
  // The limit is 5 ms under the sleep, to leave slack in timing. EXPECT lets the test go on to
  // join() after a failure; returning with the thread still joinable would end the process.
  EXPECT_GE(qa::mono_ns() - t0, 15'000'000u);
  io.join();
}

// A capture PCM whose input the test scripts: S16 frames counting up, a
// period's worth there after each wait.
class FakeCapture final : public qa::PcmPort {
 public:
  long avail() noexcept override { return have; }
  int wait(int) noexcept override {
    ++waits;
    have = refill;
    return 0;
  }
  long write(const unsigned char*, qa::FrameCount) noexcept override { return -EINVAL; }
  long read(unsigned char* data, qa::FrameCount frames) noexcept override {
    // A failed read returns before next advances, so an error drops no sample numbers and the
    // count stays in line with the cycles read.
    if (next_error != 0) {
      long e = next_error;
      next_error = 0;
      return e;
    }
    // Two samples a frame: this port is fixed at stereo S16. The counter is unsigned, so it wraps
    // past 65535 with defined behaviour.
    for (std::size_t i = 0; i < std::size_t(frames) * 2; ++i) {
      auto v = std::int16_t(next++);
      std::memcpy(data + 2 * i, &v, 2);
    }
    have -= long(frames);
    return long(frames);
  }
  int prepare() noexcept override {
    ++prepares;
    return 0;
  }
  int start() noexcept override {
    ++starts;
    // The first input is there as soon as capture starts, with no wait needed.
    have = refill;
    return 0;
  }
  long have = 0, refill = 0, next_error = 0;
  int waits = 0, prepares = 0, starts = 0;
  std::uint16_t next = 0;
};

// Keeps what one proc was given.
struct LoopSeen {
  // Every call overwrites all but the call count, so a test sees the state of the latest cycle.
  int calls = 0;
  std::uint32_t in_buffers = 0, out_buffers = 0;
  double in_time = -1;
  float first = 0, last = 0;
};
qor_ca_status look_at(qor_ca_object, const qor_ca_time_stamp*, const qor_ca_buffer_list* input,
                   const qor_ca_time_stamp* in_time, qor_ca_buffer_list* output,
                   const qor_ca_time_stamp*, void* client) {
  auto* s = static_cast<LoopSeen*>(client);
  ++s->calls;
  s->in_buffers = input->count;
  s->out_buffers = output->count;
  // Read for every proc, with input or without, so the loop has to pass a valid input time even to
  // one that gets no input buffers.
  s->in_time = in_time->sample_time;
  // A proc that did not ask for input gets an empty list, so the buffer is touched only when there
  // is one.
  if (input->count == 1) {
    const auto* x = static_cast<const float*>(input->buffers[0].data);
    s->first = x[0];
    // The last interleaved sample: 512 bytes / 4 - 1 = index 127.
    s->last = x[input->buffers[0].bytes / 4 - 1];
  }
  return 0;
}

TEST(AlsaIoLoop, DuplexCyclesGiveInputOnlyToTheProcsThatAskedAndOverrunsJumpTheTime) {
  FakePort out(1 << 20);
  out.frame_bytes = 8;
  out.room = out.refill = 128;
  FakeCapture in;
  in.refill = 64;
  qa::IoConfig cfg;
  cfg.period = 64;
  cfg.buffer = cfg.in_buffer = 192;
  cfg.format = qa::SampleFormat::Float32;
  cfg.in_format = qa::SampleFormat::S16;
  qa::ProcSlot slots[qa::kMaxIoProcs];
  LoopSeen player, recorder;
  slots[0].fn.store(look_at);
  slots[0].client.store(&player);
  slots[0].started.store(true);
  slots[1].fn.store(look_at);
  slots[1].client.store(&recorder);
  // The recorder asks for input and declines output, the reverse of what the player's slot has by
  // default.
  slots[1].input.store(true);
  slots[1].output.store(false);
  slots[1].started.store(true);
  qa::IoEvents events;
  events.wake = [](void*) noexcept {};
  qa::IoLoop loop(&out, &in, cfg, slots, events);

  const auto allocs = ag::thread_rt_allocations();
  {
    auto scope = ag::RealtimeScope::enter();
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(loop.step());
  }
  EXPECT_EQ(ag::thread_rt_allocations(), allocs);
  // The loop itself starts the capture side, and does so once, not on each step.
  EXPECT_EQ(in.starts, 1);
  ASSERT_GT(recorder.calls, 2);
  EXPECT_EQ(player.calls, recorder.calls);
  EXPECT_EQ(player.in_buffers, 0u);
  EXPECT_EQ(player.out_buffers, 1u);
  EXPECT_EQ(recorder.in_buffers, 1u);
  EXPECT_EQ(recorder.out_buffers, 0u);
  // S16 samples n counting up arrive as n / 32767, the last of a cycle's 128.
  const auto cycles = std::uint64_t(recorder.calls);
  // Each cycle takes 128 samples, so after 8 cycles the last one is 1023. The cast to int16_t
  // mirrors the one in FakeCapture::read.
  EXPECT_EQ(recorder.last, float(double(std::int16_t(cycles * 128 - 1)) / 32767.0));
  // The input time names the first frame of the cycle, one period behind the position reached
  // after it.
  EXPECT_EQ(recorder.in_time, double((cycles - 1) * 64));
  EXPECT_EQ(loop.input_position(), cycles * 64);

  in.next_error = -EPIPE;
  ASSERT_TRUE(loop.step());
  EXPECT_EQ(events.underruns.load(), 1u) << "an overrun is an overload";
  EXPECT_EQ(in.prepares, 1);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(loop.step());
  EXPECT_EQ(in.starts, 2) << "capture starts again";
  EXPECT_EQ(recorder.in_time, double(loop.input_position() - 64));
  // The overrun moves the input time on by in_buffer, 192 frames, on top of the 64 for each call,
  // so procs see the gap as a jump in sample time.
  EXPECT_EQ(loop.input_position(), std::uint64_t(recorder.calls) * 64 + 192) << "a buffer's jump";

  in.next_error = -ENODEV;
  bool going = true;
  // The error shows only when the loop next reads, and a wait may come first, so a few steps are
  // allowed; stepping stops once the loop has ended.
  for (int i = 0; i < 4 && going; ++i) going = loop.step();
  EXPECT_FALSE(going);
  EXPECT_TRUE(events.gone.load());
  EXPECT_EQ(events.gone_error.load(), -ENODEV);
}

TEST(AlsaIoLoop, ACaptureOnlyLoopWaitsForAPeriodOfInput) {
  FakeCapture in;
  // wait() sets the input there to 32 instead of adding to it, so the 64 frames of a cycle are
  // never reached.
  in.refill = 32;  // half a period a wait
  qa::IoConfig cfg;
  cfg.period = 64;
  cfg.in_buffer = 192;
  cfg.in_format = qa::SampleFormat::S16;
  qa::ProcSlot slots[qa::kMaxIoProcs];
  LoopSeen recorder;
  slots[0].fn.store(look_at);
  slots[0].client.store(&recorder);
  slots[0].input.store(true);
  slots[0].started.store(true);
  qa::IoEvents events;
  qa::IoLoop loop(nullptr, &in, cfg, slots, events);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(loop.step());
  EXPECT_EQ(recorder.calls, 0) << "never half a period";
  in.refill = 64;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(loop.step());
  // Waits and cycles now alternate, because each wait brings exactly one period: six steps make
  // three cycles.
  EXPECT_EQ(recorder.calls, 3);
  EXPECT_EQ(recorder.out_buffers, 0u);
  // The third cycle starts at sample 2 * 128 = 256, which also shows that the steps with half a
  // period consumed no input.
  EXPECT_EQ(recorder.first, float(double(std::int16_t(2 * 128)) / 32767.0));
}

}  // namespace
