// Opening, starting, checking, re-ringing and closing the input device, its
// probe and choice, and the control thread's view of its levels. Device
// thread only, but the view (control thread).

#include <algorithm>
#include <bit>
#include <cmath>

#include "ctx.hpp"

namespace qor_graph::input {

namespace {

hal::Refusal idev_refusal(hal::Refusal::Kind k) {
  hal::Refusal r;
  r.kind = k;
  return r;
}

hal::Refusal idev_changed(const char* what, double from, double to) {
  hal::Refusal r = idev_refusal(hal::Refusal::Kind::Changed);
  r.what = what;
  r.from = from;
  r.to = to;
  return r;
}

template <class T>
hal::Result<T> idev_wrap(ca::HalResult<T> r) {
  if (!r) return std::unexpected(hal::Refusal::of(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Clamps instead of cutting off the high bits: 70000 becomes 65535, not 4464.
std::uint16_t idev_u16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 0xffff)); }

/// Channel 1 is the first channel of the first stream that has any; channel
/// 2 the device's second channel across streams, or channel 1 again.
void idev_route(InputCtx& cx, const std::vector<std::uint32_t>& streams) {
  // seen counts channels across all streams. For streams {0, 1, 2} the first route is stream 1,
  // offset 0 and the second is stream 2, offset 0.
  std::uint32_t seen = 0;
  bool first = false;
  for (std::size_t s = 0; s < streams.size(); ++s) {
    for (std::uint32_t o = 0; o < streams[s]; ++o, ++seen) {
      const ChannelRoute r{idev_u16(s), idev_u16(o), idev_u16(streams[s])};
      if (!first) {
        // Both routes are set at once, so a device with a single channel feeds it to both without
        // a special case.
        cx.route[0] = cx.route[1] = r;
        first = true;
      } else if (seen == 1) {
        cx.route[1] = r;
      }
    }
  }
}

}  // namespace

// Raises the base to v but does not lower it, so a late caller with an older count cannot bring a
// cleared clip back. A failed exchange reloads cur, and the loop ends once the base has reached v.
void InputShared::raise_clip_base(std::uint64_t v) noexcept {
  std::uint64_t cur = clip_base.load(std::memory_order_relaxed);
  while (cur < v && !clip_base.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {}
}

// ---- probing and choosing ----------------------------------------------------------

hal::Result<ca::ObjectId> select_input(ca::InputHal& hal, const std::optional<std::string>& uid) {
  // An empty UID counts as no choice, the same as an absent one.
  if (!uid || uid->empty()) {
    auto d = idev_wrap(hal.default_input_device());
    if (!d) return std::unexpected(d.error());
    if (*d == 0) return std::unexpected(idev_refusal(hal::Refusal::Kind::NoDefaultOutput));
    return *d;
  }
  auto list = idev_wrap(hal.devices());
  if (!list) return std::unexpected(list.error());
  for (const ca::ObjectId d : *list) {
    auto u = hal.uid(d);
    if (u && *u == *uid) return d;
  }
  hal::Refusal r = idev_refusal(hal::Refusal::Kind::NoSuchUid);
  r.uid = *uid;
  return std::unexpected(r);
}

// Follows the order of the output probe, but a failed latency read refuses the device here. The
// name alone may fail, and is then left empty.
hal::Result<InputConfig> probe_input(ca::InputHal& hal, ca::ObjectId device) {
  auto alive = idev_wrap(hal.is_alive(device));
  if (!alive) return std::unexpected(alive.error());
  if (!*alive) return std::unexpected(idev_refusal(hal::Refusal::Kind::NotAlive));
  auto hog = idev_wrap(hal.hog_mode_owner(device));
  if (!hog) return std::unexpected(hog.error());
  if (*hog != -1) {
    hal::Refusal r = idev_refusal(hal::Refusal::Kind::HogMode);
    r.pid = *hog;
    return std::unexpected(r);
  }
  auto formats = idev_wrap(hal.input_formats(device));
  if (!formats) return std::unexpected(formats.error());
  // The refusal reads "output stream" for input streams too.
  if (auto f = hal::check_float_streams(*formats); !f) return std::unexpected(f.error());
  auto streams = idev_wrap(hal.input_stream_channels(device));
  if (!streams) return std::unexpected(streams.error());
  std::uint64_t sum = 0;
  for (const std::uint32_t c : *streams) sum += c;
  // One channel is enough, since idev_route() uses it for both routes.
  if (sum < 1) {
    hal::Refusal r = idev_refusal(hal::Refusal::Kind::TooFewChannels);
    r.has = 0;
    r.needs = 1;
    return std::unexpected(r);
  }
  auto rate = idev_wrap(hal.nominal_sample_rate(device));
  if (!rate) return std::unexpected(rate.error());
  auto frames = idev_wrap(hal.buffer_frame_size(device));
  if (!frames) return std::unexpected(frames.error());
  // The same rate and block period rules as the output device's.
  if (auto checked = control::EngineOptions::for_device(*frames, *rate); !checked) {
    hal::Refusal r = idev_refusal(hal::Refusal::Kind::Config);
    r.config = checked.error();
    return std::unexpected(r);
  }
  InputConfig cfg;
  auto elsewhere = idev_wrap(hal.running_somewhere(device));
  if (!elsewhere) return std::unexpected(elsewhere.error());
  auto uid = idev_wrap(hal.uid(device));
  if (!uid) return std::unexpected(uid.error());
  auto name = hal.name(device);
  auto transport = idev_wrap(hal.transport_type(device));
  if (!transport) return std::unexpected(transport.error());
  auto latency = idev_wrap(hal.input_latency(device));
  if (!latency) return std::unexpected(latency.error());
  cfg.uid = std::move(*uid);
  cfg.name = name ? std::move(*name) : std::string();
  cfg.stream_channels = std::move(*streams);
  cfg.sample_rate = *rate;
  cfg.buffer_frames = *frames;
  cfg.device = device;
  cfg.transport = *transport;
  cfg.input_values = {latency->device, latency->safety_offset, latency->stream};
  cfg.running_elsewhere = *elsewhere;
  return cfg;
}

// ---- the opened device -------------------------------------------------------------

std::expected<std::unique_ptr<InputDevice>, InputDevice::OpenFailure> InputDevice::open_returning(
    std::unique_ptr<ca::InputHal> hal, InputConfig config, CaptureRequest request,
    std::unique_ptr<InputPublish> publisher) {
  // Hands the publisher back together with the refusal, so the caller can use it for another
  // attempt. This works because publisher stays in the parameter until the last step that can fail
  // is done.
  auto fail = [&](hal::Refusal r) { return std::unexpected(OpenFailure{std::move(r), std::move(publisher)}); };
  std::unique_ptr<InputDevice> d(new InputDevice());
  // Keeps the count within the two routes the callback state has: 0 becomes 1 and 8 becomes 2.
  d->channels_ = std::clamp<std::uint32_t>(request.channels, 1, 2);
  const double by_time = config.sample_rate * request.ring_seconds;
  // Converting a double beyond the integer's range is undefined, so the value is capped just below
  // 2^64. A zero, negative or NaN length fails the comparison and gives 0.
  const std::uint64_t timed = by_time > 0 ? static_cast<std::uint64_t>(std::min(by_time, 1.8e19)) : 0;
  // Room for two device blocks at least, however short the requested time. At 48000 Hz, 2 seconds
  // give 96000 frames; 0.01 seconds with 512-frame blocks give 1024, not 480.
  d->ring_frames_ = std::max(2 * std::max<std::uint64_t>(config.buffer_frames, 1), timed);
  d->stamps_ = request.stamps;
  auto rings = cap::capture_rings(d->ring_frames_, d->channels_, d->stamps_);
  if (!rings) return fail(hal::Refusal::of(ca::HalError::malformed("the capture ring's mapping")));

  d->shared_ = std::make_shared<InputShared>();
  d->cell_ = InputCell::make();
  // Written before the lock is taken, which is fine as the cell is not yet shared with the IO
  // proc.
  InputCtx& cx = d->cell_->value();
  cx.producer = std::move(rings->producer);
  cx.channels = d->channels_;
  cx.sample_rate = config.sample_rate;
  cx.streams = static_cast<std::uint32_t>(config.stream_channels.size());
  // Half a second of frames, 24000 at 48000 Hz.
  cx.gap_threshold = static_cast<std::uint64_t>(config.sample_rate * 500.0 / 1000.0);
  idev_route(cx, config.stream_channels);
  cx.set_block(static_cast<std::uint32_t>(std::min<std::uint64_t>(config.buffer_frames, 0xffffffffu)));
  cx.record.sample_rate = config.sample_rate;
  cx.record.frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(config.buffer_frames, 0xffffffffu));
  cx.record.flags = 5;
  // Held by this thread until the device starts.
  const bool locked = d->cell_->try_lock(qor_ffi::handoff::Side::Control);
  d->held_ = locked;
  if (publisher) publisher->publish_stopped(cx.record);

  d->overloads_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto l = hal->add_overload_listener(config.device, d->overloads_);
  if (!l) return fail(hal::Refusal::of(l.error()));
  d->io_ = std::make_shared<InputIo>(d->cell_, d->shared_);
  auto p = hal->create_input_io_proc(config.device, d->io_);
  if (!p) {
    (void)hal->remove_overload_listener(config.device, *l);
    return fail(hal::Refusal::of(p.error()));
  }
  // Moved into the callback state after the proc exists. The cell is still held on this side and
  // the device has not been started, so the callback is not using it.
  cx.publisher = std::move(publisher);
  d->listener_ = *l;
  d->proc_ = *p;
  d->capture_ = std::move(rings->shared);
  d->consumer_ = std::move(rings->consumer);
  // From here on the destructor has work to do. On the failure paths above hal_ is empty and it
  // returns at once.
  d->hal_ = std::move(hal);
  d->config_ = std::move(config);
  return d;
}

InputDevice::~InputDevice() {
  if (!hal_) return;
  // Stop comes before destroy, so the proc is not removed while the device is running it. Retiring
  // the request word comes last.
  if (running_) (void)stop();
  destroy();
  if (capture_) (void)capture_->control()->retire();
}

void InputDevice::reset_clip() noexcept {
  // Moves the base up to the present count of overs. level() reports a clip when the count is
  // above the base, so 7 overs against a base of 3 show one until the base becomes 7.
  shared_->raise_clip_base(shared_->gain_overs.load(std::memory_order_relaxed));
}

hal::Result<void> InputDevice::start() {
  if (running_) return {};
  if (!proc_) return std::unexpected(hal::Refusal::of(ca::HalError::no_such_io_proc()));
  // The callback needs the cell as soon as the device runs, so this thread lets go of it before
  // the start call. If the start fails, reclaim() tries to take it back.
  if (held_) {
    cell_->unlock();
    held_ = false;
  }
  auto r = idev_wrap(hal_->start(config_.device, *proc_));
  if (!r) {
    (void)reclaim();
    return r;
  }
  running_ = true;
  shared_->running.store(true, std::memory_order_release);
  reset_clip();
  return {};
}

hal::Result<void> InputDevice::stop() {
  if (!running_) return {};
  // Cleared before reclaim(), which returns early while running_ is set.
  running_ = false;
  shared_->running.store(false, std::memory_order_release);
  auto r = idev_wrap(hal_->stop(config_.device, *proc_));
  // After a failed stop the callback may still be running, so the cell is not claimed here.
  if (r) (void)reclaim();
  return r;
}

// Takes the cell back for this thread once the device is stopped, and returns whether it is held.
// A second call while holding it does nothing more. False means the callback side still has it,
// and a later call may succeed.
bool InputDevice::reclaim() {
  if (running_) return held_;
  if (held_) return true;
  if (!cell_->try_lock(qor_ffi::handoff::Side::Control)) return false;
  held_ = true;
  InputCtx& cx = cell_->value();
  // The next start makes no continuity check across the stop.
  cx.prev_end.reset();
  const std::uint32_t word = cx.producer.poll_request();
  // An odd word is a running take. It must also be the one the callback last worked on and have a
  // stamp written; otherwise nothing of this take has been delivered yet.
  const bool had_stamp = (word & 1) != 0 && word == cx.last_word && cx.stamp_written;
  if (had_stamp) {
    // The take already has frames from before the stop, so it cannot go on as one unbroken
    // recording: it is marked broken and its end is requested below.
    cx.broken = true;
    cx.flags |= kDiscontinuity;
  } else {
    // Nothing was delivered yet, so the take can stay open and get its head from the first block
    // after the next start.
    cx.head_written = false;
  }
  if (cx.publisher) cx.publisher->publish_stopped(cx.record);
  if (had_stamp && request_end()) stop_reason_ = "clockReset";
  return true;
}

bool InputDevice::request_end() noexcept { return capture_->request_end().first; }

// The word is even between takes and odd during one, so a start moves it from, say, 6 to 7 and
// returns 7 as the take's epoch. A running take or a retired ring is refused, and the current word
// is returned without the retired bit.
InputDevice::TakeStart InputDevice::try_start_take() {
  const std::uint32_t w = capture_->control()->request_word().load(std::memory_order_acquire);
  if ((w & 1) != 0 || (w & cap::kRetired) != 0) return {false, w & ~cap::kRetired};
  // The start is requested against the word just read; on refusal the caller gets the word as it
  // stands now.
  if (!capture_->request_start(w)) return {false, capture_->requested()};
  // A reason left from an earlier take must not be reported for this one, and the clip display
  // starts afresh with it.
  stop_reason_ = nullptr;
  reset_clip();
  return {true, w + 1};
}

// Carries the epoch numbering over from an earlier device, so that a new take is not mistaken for
// an old one. The exchange expects 0, so a word already in use is left alone. With a previous
// value of 6, the next take gets 7.
void InputDevice::continue_epochs(std::uint32_t previous_last) noexcept {
  if (running_) return;
  auto& word = capture_->control()->request_word();
  std::uint32_t zero = 0;
  (void)word.compare_exchange_strong(zero, previous_last & ~(cap::kRetired | 1u), std::memory_order_release,
                                     std::memory_order_relaxed);
}

// Swaps in new rings between takes and returns their consumer. An empty optional is not an error:
// a take is running, the callback has not yet acknowledged the last request, or it holds the cell
// right now. The caller can ask again later.
hal::Result<std::optional<cap::CaptureConsumer>> InputDevice::fresh_rings() {
  const std::uint32_t w = capture_->control()->request_word().load(std::memory_order_acquire);
  if ((w & 1) != 0) return std::optional<cap::CaptureConsumer>();
  if (!held_ && !capture_->acked_at_least(w)) return std::optional<cap::CaptureConsumer>();
  // Mapped before the lock is taken, so the callback is not kept out for that long. If the lock
  // then fails, the spare stays for the next call.
  if (!spare_rings_) {
    auto rings = cap::capture_rings(ring_frames_, channels_, stamps_);
    if (!rings) return std::unexpected(hal::Refusal::of(ca::HalError::malformed("the capture ring's mapping")));
    spare_rings_ = std::move(*rings);
  }
  // Remembers whether the lock is taken just for this swap; a cell that was already held stays
  // held afterwards.
  const bool only_now = !held_;
  if (only_now && !cell_->try_lock(qor_ffi::handoff::Side::Control)) {
    shared_->deferred_replacements.fetch_add(1, std::memory_order_relaxed);
    return std::optional<cap::CaptureConsumer>();
  }
  cap::CaptureEnds ends = std::move(*spare_rings_);
  spare_rings_.reset();
  InputCtx& cx = cell_->value();
  cx.reset_take();
  // Moved into a local, so the old producer is destroyed on return, after the cell has been
  // unlocked.
  cap::CaptureProducer old = std::move(cx.producer);
  cx.producer = std::move(ends.producer);
  const std::uint32_t count = capture_->control()->retire();
  // The new ring goes on from the old ring's last request, and last_word is set to match, so
  // epochs do not start again from zero.
  ends.shared->request_epoch(count);
  cx.last_word = count;
  if (only_now) cell_->unlock();
  capture_ = std::move(ends.shared);
  // A consumer nobody has taken belongs to the replaced ring, so it is dropped; the new one goes
  // straight to the caller.
  consumer_.reset();
  return std::optional<cap::CaptureConsumer>(std::move(ends.consumer));
}

void InputDevice::destroy() {
  if (!hal_) return;
  if (proc_ && !destroyed_) {
    // The flag is set on success alone, so a failed destroy is tried again by a later call, such
    // as the one from the destructor.
    if (hal_->destroy_input_io_proc(config_.device, *proc_)) destroyed_ = true;
  }
  if (listener_) {
    (void)hal_->remove_overload_listener(config_.device, *listener_);
    // Makes a second call of destroy() skip the listener.
    listener_.reset();
  }
}

// Closes the device and says how far that got. With the cell held, the publisher is moved out for
// reuse; without it the callback may still be using the publisher, so it stays where it is and
// r.publisher is left as it was.
InputDevice::CloseReport InputDevice::close_reporting() {
  if (running_) (void)stop();
  destroy();
  (void)reclaim();
  CloseReport r;
  if (held_) r.publisher = std::move(cell_->value().publisher);
  r.last_request = capture_->control()->retire();
  r.destroyed = destroyed_;
  r.held = held_;
  return r;
}

InputView InputDevice::view() const { return InputView(shared_, overloads_, config_.sample_rate); }

std::optional<cap::CaptureConsumer> InputDevice::take_consumer() noexcept {
  std::optional<cap::CaptureConsumer> c = std::move(consumer_);
  // Moving from an optional leaves it engaged with a moved-from value, so it is emptied here; a
  // second call then returns nothing.
  consumer_.reset();
  return c;
}

// Hands the reason out once: the exchange leaves null, so the next call returns null until another
// take is ended this way.
const char* InputDevice::take_stop_reason() noexcept { return std::exchange(stop_reason_, nullptr); }

hal::Result<void> InputDevice::check() {
  const std::uint32_t w = capture_->control()->request_word().load(std::memory_order_acquire);
  // Ends a take whose clock the callback found broken, provided it is still the running one. This
  // comes before the device queries, so it happens even if one of them fails.
  if ((w & 1) != 0 && shared_->broken_word.load(std::memory_order_relaxed) == w && request_end())
    stop_reason_ = "clockReset";
  auto alive = idev_wrap(hal_->is_alive(config_.device));
  if (!alive) return std::unexpected(alive.error());
  if (!*alive) return std::unexpected(idev_refusal(hal::Refusal::Kind::NotAlive));
  auto rate = idev_wrap(hal_->nominal_sample_rate(config_.device));
  if (!rate) return std::unexpected(rate.error());
  if (*rate != config_.sample_rate)
    return std::unexpected(idev_changed("nominal sample rate", config_.sample_rate, *rate));
  auto frames = idev_wrap(hal_->buffer_frame_size(config_.device));
  if (!frames) return std::unexpected(frames.error());
  if (*frames != config_.buffer_frames)
    return std::unexpected(idev_changed("buffer frame size", static_cast<double>(config_.buffer_frames), *frames));
  const std::uint64_t mism = shared_->layout_mismatches.load(std::memory_order_relaxed);
  if (mism != seen_mismatches_) {
    // From and to are the counts of mismatches at the last report and now, not layouts. Storing
    // the new count means the same mismatches are reported once.
    const auto from = static_cast<double>(std::exchange(seen_mismatches_, mism));
    return std::unexpected(idev_changed("input stream layout", from, static_cast<double>(mism)));
  }
  const std::uint64_t impl = shared_->implausible_ends.load(std::memory_order_relaxed);
  if (impl != seen_implausible_) {
    const auto from = static_cast<double>(std::exchange(seen_implausible_, impl));
    return std::unexpected(idev_changed("implausible input sample time", from, static_cast<double>(impl)));
  }
  return {};
}

// ---- the view ----------------------------------------------------------------------

InputView::Level InputView::level() const noexcept {
  Level out;
  if (!shared_) return out;
  // Worked out before the running test, so a clip stays visible after the device has stopped.
  out.clipped =
      shared_->gain_overs.load(std::memory_order_relaxed) > shared_->clip_base.load(std::memory_order_relaxed);
  if (!shared_->running.load(std::memory_order_acquire)) return out;
  out.running = true;
  // The peak covers the last 50 ms, rounded up to whole frames: 2400 at 48000 Hz. With 512-frame
  // blocks the loop below reads the newest five, 2560 frames.
  const auto window = static_cast<std::uint64_t>(std::ceil(sample_rate_ * 50.0 / 1000.0));
  const std::uint64_t n = shared_->history_count.load(std::memory_order_acquire);
  const std::uint64_t take = std::min<std::uint64_t>(n, InputShared::kHistory);
  float peak = 0.0f;
  std::uint64_t frames = 0;
  for (std::uint64_t k = 0; k < take && frames < window; ++k) {
    // Walks back from the newest entry, n - 1, with the index wrapping in the history. Each entry
    // packs the block's frame count in the low 32 bits and the bits of its float peak in the high
    // 32, so one load gets a matching pair.
    const std::uint64_t e = shared_->history[(n - 1 - k) % InputShared::kHistory].load(std::memory_order_relaxed);
    frames += e & 0xffffffffu;
    peak = std::max(peak, std::bit_cast<float>(static_cast<std::uint32_t>(e >> 32)));
  }
  out.peak = peak;
  // Silence would give minus infinity, so it is set to the -120 dB floor that also limits very
  // small peaks. A peak of 0.5 gives about -6 dB.
  out.db = peak > 0.0f ? std::max(20.0 * std::log10(static_cast<double>(peak)), -120.0) : -120.0;
  return out;
}

void InputView::set_gain_db(double db) const noexcept {
  // Converts decibels to a linear factor, capped at 16, about 24 dB: 20 dB gives 10, while 30 dB
  // would be 31.6 and becomes 16. NaN or an infinity gives a gain of 1.
  const float g = std::isfinite(db) ? static_cast<float>(std::min(std::pow(10.0, db / 20.0), 16.0)) : 1.0f;
  // The float is stored as its bit pattern in one atomic word, so the reader gets either the old
  // gain or the new one whole.
  shared_->gain_bits.store(std::bit_cast<std::uint32_t>(g), std::memory_order_relaxed);
}

void InputView::clear_clip() const noexcept {
  shared_->raise_clip_base(shared_->gain_overs.load(std::memory_order_relaxed));
}

std::uint64_t InputView::hal_overloads() const noexcept {
  return overloads_ ? overloads_->load(std::memory_order_relaxed) : 0;
}

}  // namespace qor_graph::input
