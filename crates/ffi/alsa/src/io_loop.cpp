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

IoLoop::IoLoop(PcmPort* out, PcmPort* in, const IoConfig& config, ProcSlot* slots,
               IoEvents& events)
    : out_port_(out), in_port_(in), config_(config), slots_(slots), events_(events) {
  if (config_.channels == 0) config_.channels = 1;
  if (config_.in_channels == 0) config_.in_channels = 1;
  if (config_.period == 0) config_.period = 1;
  if (config_.buffer < config_.period) config_.buffer = config_.period;
  if (config_.in_buffer < config_.period) config_.in_buffer = config_.period;
  if (out_port_ != nullptr) {
    std::size_t samples = std::size_t(config_.channels) * config_.period;
    out_.assign(samples, 0.0f);
    device_.assign(samples * sample_bytes(config_.format), 0);
  }
  if (in_port_ != nullptr) {
    std::size_t samples = std::size_t(config_.in_channels) * config_.period;
    in_.assign(samples, 0.0f);
    in_device_.assign(samples * sample_bytes(config_.in_format), 0);
  }
  std::memset(list_, 0, sizeof list_);
  std::memset(in_list_, 0, sizeof in_list_);
  period_ns_ = frames_ns(config_.period, config_.rate);
  buffer_ns_ = frames_ns(config_.buffer, config_.rate);
}

void IoLoop::wake() noexcept {
  if (events_.wake != nullptr) events_.wake(events_.wake_ctx);
}

bool IoLoop::recover(PcmPort& port, long error) noexcept {
  if (error == -EINTR || error == -EAGAIN) return true;
  if (error == -EPIPE || error == -ESTRPIPE) {
    // An underrun, an overrun (or a resume after suspend): counted as an
    // overload, then the stream starts over from an empty buffer.
    events_.underruns.fetch_add(1, std::memory_order_relaxed);
    wake();
    if (&port == in_port_) {
      // A full buffer of input at least was lost: the input's sample time
      // jumps, so the gap shows.
      in_position_ += config_.in_buffer;
      in_started_ = false;
    }
    int r = port.prepare();
    if (r >= 0) return true;
    error = r;
  }
  // Anything else is a device that has gone (unplugged, driver failure).
  events_.gone_error.store(int(error), std::memory_order_relaxed);
  events_.gone.store(true, std::memory_order_release);
  wake();
  return false;
}

void IoLoop::cycle(long in_queued) noexcept {
  std::uint64_t n = events_.cycles.load(std::memory_order_relaxed);
  // Busy first (seq_cst), then each proc's started flag (seq_cst): a stopper
  // that cleared the flag and then saw no busy cycle is never called again.
  events_.cycle_state.store((n << 1) | 1, std::memory_order_seq_cst);

  qor_ca_buffer_list none_in{}, none_out{};  // count 0: no such side
  qor_ca_buffer_list* out_list = &none_out;
  const qor_ca_buffer_list* in_list = &none_in;
  if (out_port_ != nullptr) {
    std::memset(out_.data(), 0, out_.size() * sizeof(float));
    auto* list = reinterpret_cast<qor_ca_buffer_list*>(list_);
    list->count = 1;
    auto* entry = reinterpret_cast<qor_ca_buffer*>(list_ + 8);
    entry->channels = config_.channels;
    entry->bytes = std::uint32_t(out_.size() * sizeof(float));
    entry->data = out_.data();
    out_list = list;
  }
  if (in_port_ != nullptr) {
    auto* list = reinterpret_cast<qor_ca_buffer_list*>(in_list_);
    list->count = 1;
    auto* entry = reinterpret_cast<qor_ca_buffer*>(in_list_ + 8);
    entry->channels = config_.in_channels;
    entry->bytes = std::uint32_t(in_.size() * sizeof(float));
    entry->data = in_.data();
    in_list = list;
  }

  std::uint64_t host = mono_ns();
  const std::uint32_t flags = QOR_CA_TIME_SAMPLE_VALID | QOR_CA_TIME_HOST_VALID | QOR_CA_TIME_RATE_VALID;
  std::uint64_t at = out_port_ != nullptr ? position_ : in_position_;
  qor_ca_time_stamp now{double(at), host, 1.0, flags, 0};
  // The period written now plays once the frames queued before it have played.
  std::uint64_t ahead = config_.buffer;
  qor_ca_time_stamp out_time{double(position_ + ahead), host + frames_ns(ahead, config_.rate), 1.0,
                             flags, 0};
  // The period read now was captured before the frames still queued behind it.
  std::uint64_t behind = std::uint64_t(in_queued > 0 ? in_queued : 0);
  std::uint64_t behind_ns = frames_ns(behind, config_.rate);
  qor_ca_time_stamp in_time{double(in_position_), host > behind_ns ? host - behind_ns : 0, 1.0,
                            flags, 0};

  for (std::size_t i = 0; i < kMaxIoProcs; ++i) {
    ProcSlot& s = slots_[i];
    if (!s.started.load(std::memory_order_seq_cst)) continue;
    qor_ca_io_proc fn = s.fn.load(std::memory_order_acquire);
    void* client = s.client.load(std::memory_order_acquire);
    const qor_ca_buffer_list* in = s.input.load(std::memory_order_relaxed) ? in_list : &none_in;
    qor_ca_buffer_list* out = s.output.load(std::memory_order_relaxed) ? out_list : &none_out;
    if (fn != nullptr) fn(config_.device, &now, in, &in_time, out, &out_time, client);
  }
  if (out_port_ != nullptr) from_float(out_.data(), out_.size(), config_.format, device_.data());

  events_.cycles.store(n + 1, std::memory_order_relaxed);
  events_.cycle_state.store((n + 1) << 1, std::memory_order_seq_cst);
}

bool IoLoop::read_input() noexcept {
  const std::size_t frame = std::size_t(config_.in_channels) * sample_bytes(config_.in_format);
  FrameCount done = 0;
  while (done < config_.period) {
    long n = in_port_->read(in_device_.data() + std::size_t(done) * frame, config_.period - done);
    if (n < 0) return recover(*in_port_, n);
    if (n == 0) break;
    done += FrameCount(n);
  }
  if (done < config_.period)
    std::memset(in_device_.data() + std::size_t(done) * frame, 0,
                std::size_t(config_.period - done) * frame);
  to_float(in_device_.data(), in_.size(), config_.in_format, in_.data());
  return true;
}

bool IoLoop::write_output() noexcept {
  const std::size_t frame = std::size_t(config_.channels) * sample_bytes(config_.format);
  FrameCount done = 0;
  while (done < config_.period) {
    long n = out_port_->write(device_.data() + std::size_t(done) * frame, config_.period - done);
    if (n < 0) {
      // After an underrun the rest of this period is dropped: it would play
      // late. The procs rendered it, so the sample time still moves on.
      position_ += config_.period;
      return recover(*out_port_, n);
    }
    if (n == 0) break;
    done += FrameCount(n);
  }
  position_ += config_.period;
  return true;
}

bool IoLoop::step() noexcept {
  if (events_.gone.load(std::memory_order_acquire)) return false;
  if (out_port_ != nullptr) {
    long room = out_port_->avail();
    if (room < 0) return recover(*out_port_, room);
    if (room < long(config_.period)) {
      int w = out_port_->wait(kWaitCapMs);
      return w >= 0 ? true : recover(*out_port_, w);
    }
  }
  long queued = 0;
  if (in_port_ != nullptr) {
    if (!in_started_) {
      // Capture runs from its first cycle (and again after an overrun).
      if (int r = in_port_->start(); r < 0) return recover(*in_port_, r);
      in_started_ = true;
    }
    long have = in_port_->avail();
    if (have < 0) return recover(*in_port_, have);
    if (have < long(config_.period)) {
      int w = in_port_->wait(kWaitCapMs);
      return w >= 0 ? true : recover(*in_port_, w);
    }
    queued = have - long(config_.period);
  }
  if (free_running_) {
    sleep_until(deadline_);
    events_.paced_cycles.fetch_add(1, std::memory_order_relaxed);
  }
  if (in_port_ != nullptr && !read_input()) return false;
  cycle(queued);
  if (in_port_ != nullptr) in_position_ += config_.period;
  if (out_port_ != nullptr && !write_output()) return false;

  // A PCM whose buffer is empty again right after a write (or full again
  // right after a read) runs faster than real time: the deadline clock paces
  // it. A real device paces itself.
  bool fast = true;
  if (out_port_ != nullptr) fast = out_port_->avail() >= long(config_.buffer);
  if (in_port_ != nullptr) fast = fast && in_port_->avail() >= long(config_.in_buffer);
  std::uint64_t t = mono_ns();
  // A paced cycle that ended after a device of this buffer would have played
  // it dry (a stalled proc or write) is a processor overload, as a device
  // that paces itself reports an underrun.
  if (free_running_ && t > deadline_ + buffer_ns_ + period_ns_) {
    events_.underruns.fetch_add(1, std::memory_order_relaxed);
    wake();
  }
  free_running_ = fast;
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
