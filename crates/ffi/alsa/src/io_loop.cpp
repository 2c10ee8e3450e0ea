// The IO loop: everything the IO thread runs of the ALSA library.

#include "io_loop.hpp"

#include <time.h>

#include <cerrno>
#include <cstring>

namespace qor_alsa {

std::uint64_t mono_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

namespace {

void sleep_until(std::uint64_t deadline) noexcept {
  timespec ts{};
  ts.tv_sec = time_t(deadline / 1'000'000'000u);
  ts.tv_nsec = long(deadline % 1'000'000'000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

std::uint64_t frames_ns(std::uint64_t frames, double rate) noexcept {
  return std::uint64_t((long double)frames * 1e9L / (long double)rate);
}

}  // namespace

IoLoop::IoLoop(PcmPort& port, const IoConfig& config, ProcSlot* slots, IoEvents& events)
    : port_(port), config_(config), slots_(slots), events_(events) {
  if (config_.channels == 0) config_.channels = 1;
  if (config_.period == 0) config_.period = 1;
  if (config_.buffer < config_.period) config_.buffer = config_.period;
  std::size_t samples = std::size_t(config_.channels) * config_.period;
  out_.assign(samples, 0.0f);
  device_.assign(samples * sample_bytes(config_.format), 0);
  std::memset(list_, 0, sizeof list_);
  period_ns_ = frames_ns(config_.period, config_.rate);
}

void IoLoop::wake() noexcept {
  if (events_.wake != nullptr) events_.wake(events_.wake_ctx);
}

bool IoLoop::recover(long error) noexcept {
  if (error == -EINTR || error == -EAGAIN) return true;
  if (error == -EPIPE || error == -ESTRPIPE) {
    // An underrun (or a resume after suspend): counted as an overload, then
    // the stream starts over from an empty buffer.
    events_.underruns.fetch_add(1, std::memory_order_relaxed);
    wake();
    int r = port_.prepare();
    if (r >= 0) return true;
    error = r;
  }
  // Anything else is a device that has gone (unplugged, driver failure).
  events_.gone_error.store(int(error), std::memory_order_relaxed);
  events_.gone.store(true, std::memory_order_release);
  wake();
  return false;
}

void IoLoop::cycle() noexcept {
  std::uint64_t n = events_.cycles.load(std::memory_order_relaxed);
  // Busy first (seq_cst), then each proc's started flag (seq_cst): a stopper
  // that cleared the flag and then saw no busy cycle is never called again.
  events_.cycle_state.store((n << 1) | 1, std::memory_order_seq_cst);

  std::memset(out_.data(), 0, out_.size() * sizeof(float));
  auto* list = reinterpret_cast<qor_ca_buffer_list*>(list_);
  list->count = 1;
  auto* entry = reinterpret_cast<qor_ca_buffer*>(list_ + 8);
  entry->channels = config_.channels;
  entry->bytes = std::uint32_t(out_.size() * sizeof(float));
  entry->data = out_.data();
  qor_ca_buffer_list no_input{};  // count 0: the device brings no input

  std::uint64_t host = mono_ns();
  const std::uint32_t flags = QOR_CA_TIME_SAMPLE_VALID | QOR_CA_TIME_HOST_VALID | QOR_CA_TIME_RATE_VALID;
  qor_ca_time_stamp now{double(position_), host, 1.0, flags, 0};
  // The period written now plays once the frames queued before it have played.
  std::uint64_t ahead = config_.buffer;
  qor_ca_time_stamp out_time{double(position_ + ahead), host + frames_ns(ahead, config_.rate), 1.0,
                             flags, 0};

  for (std::size_t i = 0; i < kMaxIoProcs; ++i) {
    ProcSlot& s = slots_[i];
    if (!s.started.load(std::memory_order_seq_cst)) continue;
    qor_ca_io_proc fn = s.fn.load(std::memory_order_acquire);
    void* client = s.client.load(std::memory_order_acquire);
    if (fn != nullptr) fn(config_.device, &now, &no_input, &now, list, &out_time, client);
  }
  from_float(out_.data(), out_.size(), config_.format, device_.data());

  events_.cycles.store(n + 1, std::memory_order_relaxed);
  events_.cycle_state.store((n + 1) << 1, std::memory_order_seq_cst);
}

bool IoLoop::step() noexcept {
  if (events_.gone.load(std::memory_order_acquire)) return false;
  long room = port_.avail();
  if (room < 0) return recover(room);
  if (room < long(config_.period)) {
    int w = port_.wait(kWaitCapMs);
    return w >= 0 ? true : recover(w);
  }
  if (free_running_) {
    sleep_until(deadline_);
    events_.paced_cycles.fetch_add(1, std::memory_order_relaxed);
  }
  cycle();

  FrameCount done = 0;
  while (done < config_.period) {
    long n = port_.write(device_.data() + std::size_t(done) * config_.channels *
                                              sample_bytes(config_.format),
                         config_.period - done);
    if (n < 0) {
      // After an underrun the rest of this period is dropped: it would play
      // late. The procs rendered it, so the sample time still moves on.
      position_ += config_.period;
      return recover(n);
    }
    if (n == 0) break;
    done += FrameCount(n);
  }
  position_ += config_.period;

  // A PCM whose buffer is empty again right after a write consumes faster than
  // real time: the deadline clock paces it. A real device paces itself.
  long after = port_.avail();
  std::uint64_t t = mono_ns();
  free_running_ = after >= long(config_.buffer);
  if (!free_running_ || deadline_ + period_ns_ < t) deadline_ = t;
  deadline_ += period_ns_;
  return true;
}

void IoLoop::run(const std::atomic<bool>& keep) noexcept {
  while (keep.load(std::memory_order_acquire))
    if (!step()) break;
}

void wait_out_cycle(const IoEvents& events) noexcept {
  std::uint64_t s = events.cycle_state.load(std::memory_order_seq_cst);
  if ((s & 1) == 0) return;
  while (events.cycle_state.load(std::memory_order_seq_cst) == s) {
    timespec ts{0, 100'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace qor_alsa
