// Opening a device's PCM for IO, its IO thread, and closing it again.

#include "alsa_state.hpp"

#include "qor_ffi/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>

namespace qor_alsa {

namespace {
thread_local bool tl_io_thread = false;
}  // namespace

bool on_io_thread() { return tl_io_thread; }

/// The open PCM behind a device's IO loop.
class AlsaPort final : public PcmPort {
 public:
  AlsaPort(snd_pcm_t* pcm, std::atomic<int>& inject) : pcm_(pcm), inject_(inject) {}
  ~AlsaPort() override {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }
  long avail() noexcept override { return long(snd_pcm_avail_update(pcm_)); }
  int wait(int timeout_ms) noexcept override { return snd_pcm_wait(pcm_, timeout_ms); }
  long write(const unsigned char* data, FrameCount frames) noexcept override {
    if (int e = inject_.exchange(0, std::memory_order_relaxed); e != 0) return e;
    return long(snd_pcm_writei(pcm_, data, frames));
  }
  int prepare() noexcept override { return snd_pcm_prepare(pcm_); }

 private:
  snd_pcm_t* pcm_;
  std::atomic<int>& inject_;
};

namespace {

void io_main(Device* dp) {
  Device& d = *dp;
  tl_io_thread = true;
  (void)qor_ffi::os::ensure_alt_signal_stack();
  char name[16];
  std::snprintf(name, sizeof name, "alsa-io-%u", d.id);
  pthread_setname_np(pthread_self(), name);
  // Realtime scheduling where the system allows it; without it the thread
  // still plays, at the normal priority.
  sched_param sp{};
  sp.sched_priority = std::max(1, sched_get_priority_max(SCHED_FIFO) - 10);
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  d.loop->run(d.run);
  d.io_running.store(false, std::memory_order_release);
}

// Opens and configures the PCM; 0 or a status.
std::int32_t open_pcm(Device& d, snd_pcm_t** out, FrameCount* period, FrameCount* buffer) {
  double rate;
  ChannelCount channels;
  SampleFormat format;
  FrameCount want;
  {
    std::lock_guard lock(state().mutex);
    ensure_probed(d);
    if (d.probe_status != 0) return d.probe_status;
    if (!d.plays) return kErrIllegal;
    if (d.format == SampleFormat::None) return kErrUnsupported;
    rate = d.rate.load();
    channels = d.channels;
    format = d.format;
    want = d.period.load();
    d.io_open.store(true);
  }
  snd_pcm_t* pcm = nullptr;
  if (int e = snd_pcm_open(&pcm, d.pcm.c_str(), SND_PCM_STREAM_PLAYBACK, 0); e < 0) {
    d.io_open.store(false);
    return status_of_errno(e);
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_hw_params_malloc(&hw);
  snd_pcm_sw_params_malloc(&sw);
  int e = snd_pcm_hw_params_any(pcm, hw);
  snd_pcm_uframes_t p = want, b = snd_pcm_uframes_t(want) * kPeriods;
  if (e >= 0) e = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (e >= 0) e = snd_pcm_hw_params_set_format(pcm, hw, alsa_format_of(format));
  if (e >= 0) e = snd_pcm_hw_params_set_channels(pcm, hw, channels);
  if (e >= 0) e = snd_pcm_hw_params_set_rate(pcm, hw, unsigned(rate), 0);
  if (e >= 0 && snd_pcm_hw_params_set_period_size(pcm, hw, p, 0) < 0) {
    // A written size the card does not take with this configuration: the
    // nearest it takes, announced as the new buffer frame size below.
    int dir = 0;
    e = snd_pcm_hw_params_set_period_size_near(pcm, hw, &p, &dir);
    b = p * kPeriods;
  }
  if (e >= 0) e = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &b);
  if (e >= 0) e = snd_pcm_hw_params(pcm, hw);
  if (e >= 0) e = snd_pcm_sw_params_current(pcm, sw);
  // Starts once the whole buffer is queued; wakes for each period of room.
  if (e >= 0) e = snd_pcm_sw_params_set_start_threshold(pcm, sw, b);
  if (e >= 0) e = snd_pcm_sw_params_set_avail_min(pcm, sw, p);
  if (e >= 0) e = snd_pcm_sw_params(pcm, sw);
  if (e >= 0) e = snd_pcm_prepare(pcm);
  snd_pcm_hw_params_free(hw);
  snd_pcm_sw_params_free(sw);
  if (e < 0) {
    snd_pcm_close(pcm);
    d.io_open.store(false);
    return status_of_errno(e);
  }
  *out = pcm;
  *period = FrameCount(p);
  *buffer = FrameCount(b);
  if (*period != want) {
    d.period.store(*period);
    notify_one(d.id, code("fsiz"));
  }
  return 0;
}

}  // namespace

std::int32_t start_io(Device& d) {
  if (d.thread.joinable()) d.thread.join();
  snd_pcm_t* pcm = nullptr;
  FrameCount period = 0, buffer = 0;
  if (std::int32_t st = open_pcm(d, &pcm, &period, &buffer); st != 0) return st;
  d.port = std::make_unique<AlsaPort>(pcm, d.inject_error);
  IoConfig cfg;
  cfg.device = d.id;
  {
    std::lock_guard lock(state().mutex);
    cfg.channels = d.channels;
    cfg.format = d.format;
  }
  cfg.period = period;
  cfg.buffer = buffer;
  cfg.rate = d.rate.load();
  d.buffer_io.store(buffer);
  d.events.gone.store(false);
  d.events.gone_error.store(0);
  d.loop = std::make_unique<IoLoop>(*d.port, cfg, d.slots, d.events);
  d.run.store(true, std::memory_order_release);
  d.io_running.store(true, std::memory_order_release);
  d.thread = std::thread(io_main, &d);
  return 0;
}

void stop_io(Device& d) {
  d.run.store(false, std::memory_order_release);
  if (d.thread.joinable()) d.thread.join();
  d.loop.reset();
  d.port.reset();
  d.buffer_io.store(0);
  d.io_open.store(false);
}

}  // namespace qor_alsa
