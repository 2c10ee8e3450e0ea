// The IO threads of the virtual HAL: one per device with a started IO proc,
// sleeping to absolute deadlines and calling the procs. Nothing in the loop
// allocates, locks or waits other than on the next deadline.

#include "qor_ffi/thread.hpp"
#include "vhal_state.hpp"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace qor_vhal {
namespace {

thread_local bool t_in_io = false;

std::uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

void sleep_until(std::uint64_t deadline) {
  timespec ts{};
  ts.tv_sec = time_t(deadline / 1'000'000'000u);
  ts.tv_nsec = long(deadline % 1'000'000'000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Nanoseconds that `frames` frames last at `rate`.
std::uint64_t frames_ns(std::uint64_t frames, double rate) {
  return std::uint64_t((long double)frames * 1e9L / (long double)rate);
}

void build(IoBuffers& b, const std::vector<Stream>& streams, std::uint32_t max_frames) {
  b.channels.clear();
  std::size_t total = 0;
  for (const Stream& s : streams) {
    b.channels.push_back(s.channels);
    total += std::size_t(s.channels) * max_frames;
  }
  std::size_t entries = streams.empty() ? 1 : streams.size();
  b.list_words.assign((8 + 16 * entries + 7) / 8, 0);
  b.samples.assign(total, 0.0f);
  b.list()->count = std::uint32_t(streams.size());
}

// Points the list's entries at the samples for a cycle of `frames` frames.
void lay_out(IoBuffers& b, std::uint32_t frames) {
  qor_ca_buffer* e = b.list()->buffers;
  float* p = b.samples.data();
  for (std::size_t i = 0; i < b.channels.size(); ++i) {
    e[i].channels = b.channels[i];
    e[i].bytes = frames * b.channels[i] * 4;
    e[i].data = p;
    p += std::size_t(b.channels[i]) * frames;
  }
}

void fill_input(Device& d, IoBuffers& b, std::uint64_t pos, std::uint32_t frames, double rate) {
  int kind = d.signal_kind.load(std::memory_order_relaxed);
  float a = d.signal_amplitude.load(std::memory_order_relaxed);
  double f = d.signal_frequency.load(std::memory_order_relaxed);
  float* p = b.samples.data();
  for (std::uint32_t ch : b.channels) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      std::uint64_t at = pos + i;
      for (std::uint32_t c = 0; c < ch; ++c) {
        float v = 0.0f;
        switch (kind) {
          case QOR_VHAL_SIGNAL_CONSTANT: v = a; break;
          case QOR_VHAL_SIGNAL_RAMP: v = a * float(at % 1000) / 1000.0f + float(c) / 1000.0f; break;
          case QOR_VHAL_SIGNAL_SINE:
            v = a * float(std::sin(2.0 * std::numbers::pi * f * double(at) / rate));
            break;
          default: break;
        }
        p[std::size_t(i) * ch + c] = v;
      }
    }
    p += std::size_t(ch) * frames;
  }
}

void write_tap(Device& d, const IoBuffers& b, std::uint32_t frames) {
  std::size_t cap = d.tap.size();
  if (cap == 0) return;
  std::size_t n = 0;
  for (std::uint32_t ch : b.channels) n += std::size_t(ch) * frames;
  std::uint64_t head = d.tap_head.load(std::memory_order_relaxed);
  std::uint64_t tail = d.tap_tail.load(std::memory_order_acquire);
  std::size_t room = cap - std::size_t(head - tail);
  if (n > room) {
    // A cycle goes in whole or not at all, so a reader never sees a torn one.
    d.tap_dropped.fetch_add(n, std::memory_order_relaxed);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) d.tap[(head + i) % cap] = b.samples[i];
  d.tap_head.store(head + n, std::memory_order_release);
}

void run_cycle(Device& d, std::uint64_t pos, std::uint32_t frames, double rate,
               std::uint64_t host) {
  std::uint64_t n = d.cycles.load(std::memory_order_relaxed);
  // Busy first (seq_cst), then each proc's started flag (seq_cst): a stopper
  // that cleared the flag and then saw no busy cycle is never called again.
  d.cycle_state.store((n << 1) | 1, std::memory_order_seq_cst);

  lay_out(d.out, frames);
  lay_out(d.in, frames);
  if (!d.out.samples.empty())
    std::memset(d.out.samples.data(), 0, d.out.samples.size() * sizeof(float));
  fill_input(d, d.in, pos, frames, rate);

  std::uint32_t flags = d.time_flags.load(std::memory_order_relaxed);
  std::uint32_t ahead = frames + d.safety_io;  // output time: one buffer plus the safety offset ahead
  qor_ca_time_stamp now{double(pos), host, 1.0, flags, 0};
  qor_ca_time_stamp in_time = now;
  qor_ca_time_stamp out_time{double(pos + ahead), host + frames_ns(ahead, rate), 1.0, flags, 0};

  for (ProcSlot& s : d.slots) {
    if (!s.started.load(std::memory_order_seq_cst)) continue;
    qor_ca_io_proc fn = s.fn.load(std::memory_order_acquire);
    void* client = s.client.load(std::memory_order_acquire);
    if (fn != nullptr) fn(d.id, &now, d.in.list(), &in_time, d.out.list(), &out_time, client);
  }
  write_tap(d, d.out, frames);

  d.cycles.store(n + 1, std::memory_order_relaxed);
  d.cycle_state.store((n + 1) << 1, std::memory_order_seq_cst);
}

void io_loop(Device* dp) {
  Device& d = *dp;
  // The IO procs run the engine's realtime block here.
  (void)qor_ffi::os::ensure_alt_signal_stack();
  char name[16];
  std::snprintf(name, sizeof name, "vhal-io-%u", d.id);
  pthread_setname_np(pthread_self(), name);
  t_in_io = true;

  double rate = d.rate.load(std::memory_order_relaxed);
  std::uint32_t frames = d.buffer_frames.load(std::memory_order_relaxed);
  if (frames > d.max_frames_io) frames = d.max_frames_io;
  // The schedule: sample position `pos` is due at t0 + (pos - base) / rate.
  std::uint64_t base = 0, pos = 0;
  std::uint64_t t0 = mono_ns() + frames_ns(frames, rate);

  while (d.run.load(std::memory_order_acquire)) {
    std::uint64_t deadline = t0 + frames_ns(pos - base, rate);
    sleep_until(deadline);
    if (!d.run.load(std::memory_order_acquire)) break;
    std::uint64_t period = frames_ns(frames, rate);
    std::uint64_t now = mono_ns();
    if (period > 0 && now > deadline + period && !d.catch_up.load(std::memory_order_relaxed)) {
      // Woken more than a period late: drop the missed periods rather than
      // calling the procs back to back.
      std::uint64_t missed = (now - deadline) / period;
      pos += missed * frames;
      d.late_skips.fetch_add(missed, std::memory_order_relaxed);
      deadline = t0 + frames_ns(pos - base, rate);
    }
    if (d.alive.load(std::memory_order_acquire)) run_cycle(d, pos, frames, rate, deadline);
    pos += frames;

    double new_rate = d.rate.load(std::memory_order_relaxed);
    if (new_rate != rate && new_rate > 0) {
      t0 += frames_ns(pos - base, rate);
      base = pos;
      rate = new_rate;
    }
    frames = d.buffer_frames.load(std::memory_order_relaxed);
    if (frames > d.max_frames_io) frames = d.max_frames_io;
    if (frames == 0) frames = 1;
  }
  d.thread_alive.store(false, std::memory_order_release);
}

}  // namespace

bool on_io_thread() { return t_in_io; }

void start_io_thread(Device& d) {
  if (d.run.load()) return;
  if (d.thread.joinable()) d.thread.join();
  std::vector<Stream> outs, ins;
  {
    std::lock_guard lock(state().mutex);
    outs = d.outputs;
    ins = d.inputs;
    d.max_frames_io = d.max_buffer_frames;
    d.safety_io = d.safety_offset;
  }
  build(d.out, outs, d.max_frames_io);
  build(d.in, ins, d.max_frames_io);
  d.run.store(true, std::memory_order_release);
  d.thread_alive.store(true, std::memory_order_release);
  d.thread = std::thread(io_loop, &d);
}

void stop_io_thread(Device& d) {
  d.run.store(false, std::memory_order_release);
  if (d.thread.joinable()) d.thread.join();
}

void wait_out_cycle(Device& d) {
  std::uint64_t s = d.cycle_state.load(std::memory_order_seq_cst);
  if ((s & 1) == 0) return;
  while (d.cycle_state.load(std::memory_order_seq_cst) == s) {
    timespec ts{0, 100'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace qor_vhal
