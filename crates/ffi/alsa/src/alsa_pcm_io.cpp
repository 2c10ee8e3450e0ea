// Opening a device's PCM for IO, its IO thread, and closing it again.

#include "alsa_state.hpp"

#include "qor_ffi/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>

namespace qor_alsa {

namespace {
thread_local bool t_io_thread = false;
}  // namespace

bool on_io_thread() { return t_io_thread; }

/// An open PCM behind a device's IO loop.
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
  long read(unsigned char* data, FrameCount frames) noexcept override {
    if (int e = inject_.exchange(0, std::memory_order_relaxed); e != 0) return e;
    return long(snd_pcm_readi(pcm_, data, frames));
  }
  int prepare() noexcept override { return snd_pcm_prepare(pcm_); }
  int start() noexcept override {
    return snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING ? 0 : snd_pcm_start(pcm_);
  }

 private:
  snd_pcm_t* pcm_;
  std::atomic<int>& inject_;
};

namespace {

void io_main(Device* dp) {
  Device& d = *dp;
  t_io_thread = true;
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

struct Want {
  snd_pcm_stream_t dir;
  SampleFormat format;
  ChannelCount channels;
  double rate;
  FrameCount period;
  bool exact_period;  // the capture side of a duplex device runs at the playback's period
};

// Opens and configures one side's PCM; 0 or a status. `*period` is the
// period taken, `*buffer` the buffer.
std::int32_t open_side(const std::string& name, const Want& w, snd_pcm_t** out, FrameCount* period,
                       FrameCount* buffer) {
  snd_pcm_t* pcm = nullptr;
  if (int e = snd_pcm_open(&pcm, name.c_str(), w.dir, 0); e < 0) return status_of_errno(e);
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_hw_params_malloc(&hw);
  snd_pcm_sw_params_malloc(&sw);
  int e = snd_pcm_hw_params_any(pcm, hw);
  snd_pcm_uframes_t p = w.period, b = snd_pcm_uframes_t(w.period) * kPeriods;
  if (e >= 0) e = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (e >= 0) e = snd_pcm_hw_params_set_format(pcm, hw, alsa_format_of(w.format));
  if (e >= 0) e = snd_pcm_hw_params_set_channels(pcm, hw, w.channels);
  if (e >= 0) e = snd_pcm_hw_params_set_rate(pcm, hw, unsigned(w.rate), 0);
  if (e >= 0 && snd_pcm_hw_params_set_period_size(pcm, hw, p, 0) < 0) {
    if (w.exact_period) {
      e = -EINVAL;
    } else {
      // A written size the card does not take with this configuration: the
      // nearest it takes, announced as the new buffer frame size.
      int dir = 0;
      e = snd_pcm_hw_params_set_period_size_near(pcm, hw, &p, &dir);
      b = p * kPeriods;
    }
  }
  if (e >= 0) e = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &b);
  if (e >= 0) e = snd_pcm_hw_params(pcm, hw);
  if (e >= 0) e = snd_pcm_sw_params_current(pcm, sw);
  // Playback starts once the whole buffer is queued; capture is started by
  // the IO loop. Either wakes for each period.
  if (e >= 0 && w.dir == SND_PCM_STREAM_PLAYBACK)
    e = snd_pcm_sw_params_set_start_threshold(pcm, sw, b);
  if (e >= 0) e = snd_pcm_sw_params_set_avail_min(pcm, sw, p);
  if (e >= 0) e = snd_pcm_sw_params(pcm, sw);
  if (e >= 0) e = snd_pcm_prepare(pcm);
  snd_pcm_hw_params_free(hw);
  snd_pcm_sw_params_free(sw);
  if (e < 0) {
    snd_pcm_close(pcm);
    return status_of_errno(e);
  }
  *out = pcm;
  *period = FrameCount(p);
  *buffer = FrameCount(b);
  return 0;
}

}  // namespace

void io_needs(Device& d, bool* out, bool* in) {
  bool plays, captures;
  {
    std::lock_guard lock(state().mutex);
    plays = d.plays;
    captures = d.captures;
  }
  *out = *in = false;
  for (ProcSlot& s : d.slots) {
    if (!s.started.load()) continue;
    *out = *out || (plays && s.output.load());
    *in = *in || (captures && s.input.load());
  }
  // A proc that uses neither side still runs: on the side the device has.
  if (!*out && !*in) {
    *out = plays;
    *in = !plays && captures;
  }
}

std::int32_t start_io(Device& d) {
  if (d.thread.joinable()) d.thread.join();
  bool want_out = false, want_in = false;
  io_needs(d, &want_out, &want_in);
  IoConfig cfg;
  cfg.device = d.id;
  {
    std::lock_guard lock(state().mutex);
    ensure_probed(d);
    if (d.probe_status != 0) return d.probe_status;
    if (want_in && d.in_probe_status != 0) return d.in_probe_status;
    if (want_out && d.format == SampleFormat::None) return kErrUnsupported;
    if (want_in && d.in_format == SampleFormat::None) return kErrUnsupported;
    cfg.channels = d.channels;
    cfg.format = d.format;
    cfg.in_channels = d.in_channels;
    cfg.in_format = d.in_format;
    cfg.rate = d.rate.load();
    cfg.period = d.period.load();
    d.io_open.store(true);
  }
  const FrameCount asked = cfg.period;
  snd_pcm_t* out = nullptr;
  snd_pcm_t* in = nullptr;
  std::int32_t st = 0;
  if (want_out) {
    st = open_side(d.pcm, {SND_PCM_STREAM_PLAYBACK, cfg.format, cfg.channels, cfg.rate, cfg.period, false},
                   &out, &cfg.period, &cfg.buffer);
  }
  if (st == 0 && want_in) {
    // The microphone is opened only for a proc that asked for input.
    FrameCount period = 0;
    st = open_side(d.pcm,
                   {SND_PCM_STREAM_CAPTURE, cfg.in_format, cfg.in_channels, cfg.rate, cfg.period, want_out},
                   &in, &period, &cfg.in_buffer);
    if (st == 0) cfg.period = period;
  }
  if (st != 0) {
    if (out != nullptr) snd_pcm_close(out);
    d.io_open.store(false);
    return st;
  }
  if (cfg.period != asked) {
    d.period.store(cfg.period);
    notify_one(d.id, code("fsiz"));
  }
  if (out != nullptr) d.port = std::make_unique<AlsaPort>(out, d.inject_error);
  if (in != nullptr) d.in_port = std::make_unique<AlsaPort>(in, d.inject_read_error);
  d.io_out = out != nullptr;
  d.io_in = in != nullptr;
  d.buffer_io.store(out != nullptr ? cfg.buffer : cfg.in_buffer);
  d.events.gone.store(false);
  d.events.gone_error.store(0);
  d.loop = std::make_unique<IoLoop>(d.port.get(), d.in_port.get(), cfg, d.slots, d.events);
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
  d.in_port.reset();
  d.io_out = d.io_in = false;
  d.buffer_io.store(0);
  d.io_open.store(false);
}

}  // namespace qor_alsa
