// The playback owner's start and stop, and its output device: starting and
// stopping it, giving a refused or lost real device up for the dummy device,
// and switching to the system default device.
#include <fmt/core.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "qor_engine_core/playback/play.hpp"
#include "qor_engine_core/playback/outputs.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::play {

namespace ca = qor_ffi::coreaudio;
namespace hal = qor_graph::hal;
using qor_json::Object;
using qor_json::Value;

namespace {

// Only quotes and backslashes are escaped, so a"b is printed as "a\"b"; other characters, control
// characters among them, pass unchanged.
std::string own_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Rounded to the nearest nanosecond: 512 frames at 48000 Hz give 10666667 ns. The rate must be
// finite and above zero, or the quotient has no meaningful integer form.
std::chrono::nanoseconds period_of(std::uint64_t frames, double rate) {
  const double s = static_cast<double>(frames) / rate;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

// JSON has no number for NaN or infinity, so such a value becomes the default `Value` instead.
Value number_or_null(double v) { return std::isfinite(v) ? Value(v) : Value(); }

}  // namespace

// The match is exact and case-sensitive: "Default" would be taken as a device uid, not as the
// system default.
DeviceChoice DeviceChoice::from_resolved(const std::string& text) {
  if (text == "dummy") return DeviceChoice{Dummy{}};
  if (text == "default") return DeviceChoice{Default{}};
  return DeviceChoice{Uid{text}};
}

// Gives back the text that `from_resolved` would read into the same choice.
std::string DeviceChoice::shown() const {
  if (auto* u = std::get_if<Uid>(&v)) return u->uid;
  return is_dummy() ? "dummy" : "default";
}

// Fixed words for the front-end to branch on, while the refusal's own message is the text for
// people. They are views of literals, so they outlive the refusal they were made from.
std::string_view reason_word(const hal::Refusal& r) {
  using K = hal::Refusal::Kind;
  switch (r.kind) {
    case K::NoInternalSpeaker: return "noBuiltInSpeaker";
    case K::AmbiguousSpeaker: return "ambiguousSpeaker";
    case K::SharedDevice: return "sharedWithAnotherClient";
    case K::WrongDevice: return "notRequested";
    case K::NoDefaultOutput: return "noDevice";
    case K::NoSuchUid: return "noSuchDevice";
    case K::Hal: return "hal";
    case K::HogMode: return "hogged";
    case K::NotFloat: return "format";
    case K::TooFewChannels: return "channels";
    case K::Config:
      // A refusal without its config detail counts as invalidConfig; only a known period below the
      // floor gets its own word.
      return r.config && r.config->kind == qor_graph::device::DeviceConfigError::Kind::BelowFloor ? "belowFloor"
                                                                                                 : "invalidConfig";
    case K::NotAlive: return "notAlive";
    case K::Changed: return "changed";
  }
  return "hal";
}

// The caller picks the kind: "deviceRefused" when a device would not open or start, "deviceLost"
// when the check before a start fails. The switch then adds the numbers behind the reason, where
// the refusal carries some.
Value device_notice(std::string_view kind, std::string_view label, const hal::Refusal& r) {
  Object o{{"kind", Value(kind)}, {"device", Value(label)}, {"reason", Value(reason_word(r))},
           {"why", Value(r.message())}, {"fallback", Value("dummy")}};
  using K = hal::Refusal::Kind;
  switch (r.kind) {
    case K::NoSuchUid: o.insert_or_assign("uid", Value(r.uid)); break;
    case K::HogMode: o.insert_or_assign("pid", Value(static_cast<std::int64_t>(r.pid))); break;
    case K::TooFewChannels:
      o.insert_or_assign("channels", Value(static_cast<std::uint64_t>(r.has)));
      o.insert_or_assign("needed", Value(static_cast<std::uint64_t>(r.needs)));
      break;
    case K::Config:
      // A period below the floor is explained by the two durations, any other bad configuration by
      // its block and rate. With no config detail neither pair is added.
      if (r.config && r.config->kind == qor_graph::device::DeviceConfigError::Kind::BelowFloor) {
        o.insert_or_assign("periodNs", Value(r.config->period_ns));
        o.insert_or_assign("floorNs", Value(r.config->floor_ns));
      } else if (r.config) {
        o.insert_or_assign("blockFrames", Value(r.config->block_frames));
        o.insert_or_assign("sampleRateHz", Value(r.config->sample_rate_hz));
      }
      break;
    case K::Changed:
      o.insert_or_assign("what", Value(r.what));
      // Either side of the change may be unknown, hence the finite check on both.
      o.insert_or_assign("from", number_or_null(r.from));
      o.insert_or_assign("to", number_or_null(r.to));
      break;
    default: break;
  }
  return Value(std::move(o));
}

// Builds the graph first and then the device that plays it, since both must agree on block and
// rate. A refused real device is no error: it leaves a notice and the dummy takes over. A failed
// audio store also leaves only a notice. The call fails when the options or the graph are refused,
// or when the dummy thread cannot start.
std::expected<std::unique_ptr<Play>, std::string> Play::start(AudioConfig config, std::function<void()> wake) {
  std::unique_ptr<Play> p(new Play());
  p->device_label_ = config.device.label();
  p->recompile_times_ = config.recompile_times;
  p->compose_setting_ = config.compose_setting;
  p->store_hold_file_ = config.store_hold_file;
  p->refuse_handover_plans_ = config.refuse_handover_plans;
  p->mute_ = config.mute;
  p->reset_handoff();
  // The dummy's settings stand unless a probe succeeds and overwrites them, so a device refused
  // before that point leaves the engine at the dummy's block and rate.
  std::uint64_t block = config.dummy_block_frames;
  double rate = config.dummy_rate_hz;
  std::unique_ptr<ca::Hal> iface;
  std::optional<hal::DeviceConfig> found;
  if (!config.device.is_dummy()) {
    // Kept past the start because `use_system_default` opens a fresh interface through it. With a
    // dummy configured it stays empty, and that call then answers that switching is unavailable.
    p->hal_opener_ = config.opener ? config.opener : HalOpener([] { return ca::open_system_hal(); });
    // Dropping both the interface and the probe result is what makes the open further down be
    // skipped.
    auto refuse = [&](const hal::Refusal& r) {
      iface.reset();
      found.reset();
      qor_ffi::console::err("qor-core: the audio device {} is refused: {}; playing on the dummy device",
                           own_quoted(p->device_label_), r.message());
      p->notices_.push_back(device_notice("deviceRefused", p->device_label_, r));
    };
    if (auto opened = p->hal_opener_(); !opened) {
      refuse(hal::Refusal::of(opened.error()));
    } else {
      iface = std::move(*opened);
      // An empty uid asks `select` for the system default; only a `Uid` choice fills it.
      std::optional<std::string> uid;
      if (auto* u = std::get_if<DeviceChoice::Uid>(&config.device.v)) uid = u->uid;
      auto id = hal::select(*iface, uid);
      if (!id) {
        refuse(id.error());
      } else if (auto probed = hal::probe(*iface, *id, 2); !probed) {
        refuse(probed.error());
      } else {
        found = std::move(*probed);
        // A device plays at the block and rate it is found at.
        block = found->buffer_frames;
        rate = found->sample_rate;
      }
    }
  }
  auto options = qor_graph::control::EngineOptions::for_device(block, rate);
  if (!options) return std::unexpected(fmt::format("the device configuration is refused: {}", options.error().message()));
  // The live graph's realtime side logs its blocks under the audio area.
  options->rt_log = "audio";
  // The engine starts on an empty graph description; the real content arrives by later
  // publications.
  auto made = qor_graph::control::Control::create(*options, qor_graph::desc::GraphDesc{});
  if (!made) return std::unexpected(fmt::format("graph: {}", made.error().message()));
  p->graph_ = std::move(made->first);
  p->cell_ = std::move(made->second);
  // The live device's publications are timed by phase, with their page faults.
  p->graph_->set_timing(true);
  if (config.publish_fault_file)
    p->graph_->set_publish_fault([f = *config.publish_fault_file] {
      // The error_code overload does not throw on a file system error; it reports the file as
      // absent, so no fault is injected then.
      std::error_code ec;
      return std::filesystem::exists(f, ec);
    });
  p->rate_hz_ = rate;
  p->block_frames_ = block;
  // The decks' clocks (0 and 1) and the arrangement's (2) are all stopped before any device
  // exists, so starting one does not by itself set a transport moving.
  for (std::uint32_t c = 0; c < 3; ++c) p->graph_->clock_run(c, false);
  p->graph_->flush();

  if (found && iface) {
    // Copied out first, because `found` is moved into the open and the log line comes after it.
    const std::string name = found->name;
    const auto id = found->device;
    const double r = found->sample_rate;
    const auto frames = found->buffer_frames;
    std::uint64_t channels = 0;
    // The layout lists channels per buffer, so {2, 2} is logged as 4 channels.
    for (auto n : found->layout) channels += n;
    const bool shared = found->shared;
    auto opened = hal::HalDevice::open(std::move(iface), std::move(*found), p->cell_, 2, config.mute);
    if (opened) {
      qor_ffi::console::err("qor-core: playing on {} (device {}) as found: {} Hz, {} frames, {} channels{}{}", name, id, r,
                           frames, channels, shared ? ", shared" : "", config.mute ? ", muted" : "");
      p->io_ = std::move(*opened);
    } else {
      qor_ffi::console::err("qor-core: the audio device {} is refused: {}; playing on the dummy device",
                           own_quoted(p->device_label_), opened.error().message());
      p->notices_.push_back(device_notice("deviceRefused", p->device_label_, opened.error()));
    }
  }
  // Another alternative and an empty pointer both mean that no real device was opened.
  if (!std::holds_alternative<std::unique_ptr<hal::HalDevice>>(p->io_) ||
      !std::get<std::unique_ptr<hal::HalDevice>>(p->io_)) {
    // If the probe succeeded but the open was refused, `block` and `rate` are still the real
    // device's. The dummy must run at those, as the graph was built for them. A configured period
    // changes only the pace, not the frames per block.
    const auto period = config.dummy_period.value_or(period_of(block, rate));
    auto d = Driver::spawn(p->cell_, p->graph_->counters(), block, period, config.hold, config.inject_panic);
    if (!d) return std::unexpected(fmt::format("the dummy device thread: {}", d.error()));
    p->io_ = std::move(*d);
  }
  // No device runs yet: the control side keeps the realtime object.
  p->graph_->device_stopped();

  qor_audio::store::StoreConfig sc;
  if (config.wire_budget) sc.wire_budget = *config.wire_budget;
  // 33554432 bytes is 32 MiB, the resident limit that the streamed clip's reason text quotes.
  sc.resident_limit = config.resident_limit.value_or(33'554'432);
  sc.load_delay = config.store_duration;
  auto flag = p->store_wake_;
  // The waker owns the shared flag and the callback and holds no pointer to `Play`, so calling it
  // does not depend on the owner's lifetime.
  auto waker = std::make_shared<std::function<void()>>([flag, wake = std::move(wake)] {
    // At most one wake message outstanding: the flag is cleared when the
    // control thread takes it.
    if (flag->exchange(true, std::memory_order_acq_rel)) return;
    // The caller may pass an empty function, and calling that would throw.
    if (wake) wake();
  });
  if (auto s = qor_audio::store::AudioStore::start_notifying(std::move(sc), std::move(waker)); s) {
    p->store_ = std::move(*s);
  } else {
    // `store_` stays null from here on, so its users must test it, as the destructor does.
    p->notices_.push_back(Value(Object{{"kind", Value("audioUnavailable")},
                                       {"why", Value(fmt::format("the audio store: {}", std::strerror(s.error())))}}));
  }
  return p;
}

// The order matters. Resetting the dummy joins its thread, so no block can be running in the graph
// when the graph goes. The store is stopped after that, and only if it ever started.
Play::~Play() {
  preview_.file.reset();
  cue_.reset();
  // The device first: a running device thread must not outlive the graph.
  if (auto* d = std::get_if<std::unique_ptr<Driver>>(&io_)) d->reset();
  if (auto* h = std::get_if<std::unique_ptr<hal::HalDevice>>(&io_)) h->reset();
  graph_.reset();
  if (store_) store_->stop();
  store_.reset();
}

// Null while a real device is in use, so callers must test the result; `hal` is the mirror of it.
const Driver* Play::dummy() const {
  auto* d = std::get_if<std::unique_ptr<Driver>>(&io_);
  return d ? d->get() : nullptr;
}

std::uint64_t Play::late_calls() const { return cell_ ? cell_->missed() : 0; }

const hal::HalDevice* Play::hal() const {
  auto* h = std::get_if<std::unique_ptr<hal::HalDevice>>(&io_);
  return h ? h->get() : nullptr;
}

// The request is recorded before anything is tried. While a fade runs it only stays pending, and
// `start_device` clears it once a device is running, so an attempt that gives up early is not
// forgotten.
void Play::want_device() {
  start_pending_ = true;
  if (!fade_) start_device();
}

// Harmless to call again when a device already runs. An early return for any other reason leaves
// `start_pending_` as it was, which is what lets a later tick retry.
void Play::start_device() {
  if (device_started_) {
    start_pending_ = false;
    return;
  }
  // The realtime object must be back from the last device first; a later tick retries.
  if (!graph_->holds_realtime()) {
    // The tick gives the control side a chance to take the object back now; if the old device
    // thread has not yet let go, this attempt ends here.
    graph_->tick();
    if (!graph_->holds_realtime()) return;
  }
  if (auto* h = hal(); h) {
    // A device lost while stopped is found before it is started. `fall_back` may then replace
    // `io_`, so the code below looks at the variant afresh rather than trusting `h`.
    if (auto ok = std::get<std::unique_ptr<hal::HalDevice>>(io_)->check(); !ok) fall_back("deviceLost", ok.error());
  }
  // Both are taken and cleared in one go, so a reset is applied to a single start. The positions
  // count only together with a reset.
  const bool reset = std::exchange(reset_on_start_, false);
  auto repositions = std::exchange(pending_repositions_, {});
  (void)graph_->reset_stopped(reset);
  if (reset) {
    // The positions go in after the reset, which would otherwise undo them; a clock without one is
    // left where the reset put it.
    for (std::uint32_t c = 0; c < 3; ++c)
      if (repositions[c]) graph_->clock_reposition(c, *repositions[c]);
    graph_->flush();
  }
  // The counterpart of `device_stopped`: it comes before the device runs, so that the first block
  // already finds the handover made.
  graph_->device_starting();
  if (auto* d = std::get_if<std::unique_ptr<Driver>>(&io_)) {
    (*d)->set_running(true);
  } else if (auto ok = std::get<std::unique_ptr<hal::HalDevice>>(io_)->start(); !ok) {
    // The handover announced above is taken back before the fallback, and announced once more
    // below if the dummy takes over.
    graph_->device_stopped();
    fall_back("deviceRefused", ok.error());
    // Looked up again because `fall_back` puts a driver into `io_` on success and leaves the real
    // device there when no thread could be made.
    auto* dd = std::get_if<std::unique_ptr<Driver>>(&io_);
    // No dummy thread could take over, or the object is not back yet: the
    // device is not started and a later tick retries.
    if (!dd || !graph_->holds_realtime()) return;
    graph_->device_starting();
    (*dd)->set_running(true);
  }
  // Set only after a device was told to run, since `stop_device` does nothing without it.
  device_started_ = true;
  start_pending_ = false;
}

// A pending start is cancelled even when nothing runs, so a stop that arrives between a request
// and its retry wins.
void Play::stop_device() {
  start_pending_ = false;
  if (!device_started_) return;
  if (auto* d = std::get_if<std::unique_ptr<Driver>>(&io_)) {
    (*d)->set_running(false);
  } else if (auto ok = std::get<std::unique_ptr<hal::HalDevice>>(io_)->stop(); !ok) {
    // A failed stop is only logged; the state below still changes to stopped.
    qor_ffi::console::err("qor-core: AudioDeviceStop: {}", ok.error().message());
  }
  device_started_ = false;
  // The device thread leaves the cell within one block; a later tick takes it.
  graph_->device_stopped();
  if (telemetry_) telemetry_->stopped_published = false;
}

// Does nothing when the dummy already plays. The notice is pushed before the thread is made, so
// the loss is reported whether or not the spawn succeeds. The new driver is not set running here:
// that is left to `start_device`.
void Play::fall_back(std::string_view kind, const hal::Refusal& r) {
  auto* h = std::get_if<std::unique_ptr<hal::HalDevice>>(&io_);
  if (!h || !*h) return;
  overloads_total_ += (*h)->hal_overloads();
  qor_ffi::console::err("qor-core: the audio device {} is {}: {}; playing on the dummy device", own_quoted(device_label_),
                       kind, r.message());
  notices_.push_back(device_notice(kind, device_label_, r));
  // It takes over at the block and rate the graph already uses, so nothing has to be rebuilt. It
  // gets neither a hold nor a fault switch, and its loop treats both as off when they are null.
  auto d = Driver::spawn(cell_, graph_->counters(), block_frames_, period_of(block_frames_, rate_hz_), nullptr, nullptr);
  if (!d) {
    qor_ffi::console::err("qor-core: the dummy device thread: {}; the real device stays, stopped", d.error());
    return;
  }
  // The assignment destroys the real device. It comes last so that a failed spawn leaves `io_`
  // holding a device rather than nothing.
  io_ = std::move(*d);
}

// Polls every 10 ms, for about 500 ms at most, and returns in the same way for a read error, a
// match or a timeout. It reports nothing, so the caller must probe the device again to learn which
// rate it has.
void wait_for_rate(ca::Hal& iface, ca::ObjectId device, double rate) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    auto now = iface.nominal_sample_rate(device);
    if (!now || *now == rate || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The engine keeps its block size and rate, and the new device must fit them. Checks that need no
// change run first, while the old device still plays. After the stop, each failure path must
// restart playback, and must also restore the new device's rate if that was changed.
Value Play::use_system_default(bool recording) {
  auto unavailable = [] {
    return Value(Object{{"success", Value(false)},
                        {"error", Value("Hardware device switching unavailable (virtual/dummy device active)")}});
  };
  auto refused = [](std::string error, std::string_view reason) {
    return Value(Object{{"success", Value(false)}, {"error", Value(std::move(error))}, {"reason", Value(reason)}});
  };
  // The second test covers an engine that began on a real device and has since fallen back to the
  // dummy.
  if (!hal_opener_ || on_dummy()) return unavailable();
  auto opened = hal_opener_();
  if (!opened) return refused(opened.error().message(), "hal");
  // A reference to the interface that `opened` owns. It must not be used after that pointer is
  // moved into the new device.
  auto& iface = **opened;
  auto id = hal::select(iface, std::nullopt);
  if (!id) return refused("No system default output device found", reason_word(id.error()));
  // Copied as text because the name is still needed after the interface has moved. A name that
  // cannot be read does not stop the switch.
  const std::string name = iface.name(*id).value_or("");
  const std::string uid = iface.uid(*id).value_or("");
  auto& cur = std::get<std::unique_ptr<hal::HalDevice>>(io_);
  auto done = [&](bool switched) {
    return Value(Object{{"success", Value(true)}, {"switched", Value(switched)}, {"deviceName", Value(name)}});
  };
  // Already on the default device: a success with `switched` false and no interruption. It is
  // tested before the recording check, so a running take does not turn this harmless request into
  // an error.
  if (uid == cur->config().uid) return done(false);
  if (recording)
    return Value(Object{{"errorCode", Value("DEVICE_BUSY")},
                        {"error", Value("The output device cannot be switched while a recording take runs")},
                        {"details", Value(Object{{"deviceName", Value(name)}})}});
  auto probed = hal::probe(iface, *id, 2);
  if (!probed) return refused(probed.error().message(), reason_word(probed.error()));
  // A smaller cycle than the engine's block is accepted, a larger one is not: with 512-frame
  // blocks, 256 and 512 pass and 1024 is refused.
  const auto too_large = [&](std::uint64_t frames) {
    return refused(fmt::format("{} runs {}-frame IO cycles; the engine runs at most {} frames per block", name, frames,
                               block_frames_),
                   "blockTooLarge");
  };
  // A device at another rate is taken when it offers the engine's (within 2 Hz).
  const bool rates_differ = probed->sample_rate != rate_hz_;
  if (rates_differ) {
    bool supported = false;
    // With an engine at 48001 Hz, a range ending at 48000 passes, because 48001 is at most 48002.
    // If the ranges cannot be read, `supported` stays false and the device is refused.
    if (auto ranges = iface.available_nominal_sample_rates(*id))
      for (const auto& r : *ranges) supported = supported || (r.minimum - 2 <= rate_hz_ && rate_hz_ <= r.maximum + 2);
    if (!supported)
      return refused(fmt::format("{} does not support {} Hz (it runs at {} Hz); the engine runs at {} Hz", name,
                                 rate_hz_, probed->sample_rate, rate_hz_),
                     "rateDiffers");
  }
  if (probed->buffer_frames > block_frames_) return too_large(probed->buffer_frames);
  // Read before `stop_device`, which clears `device_started_`. A running clock counts too, so
  // playback that was still waiting for its device is also resumed.
  const bool was_playing = device_started_ || clock_running(0) || clock_running(1) || clock_running(2);
  stop_device();
  const auto restart = [&] {
    if (was_playing) want_device();
  };
  const auto new_id = probed->device;
  // Empty means that there is no rate to give back; it is filled only after a successful write.
  std::optional<double> old_rate;
  if (rates_differ) {
    if (auto w = iface.set_property(new_id, ca::write::NominalSampleRate{rate_hz_}); !w) {
      // The write failed, so only playback is resumed and no rate is restored.
      restart();
      return refused(w.error().message(), "rateNotSet");
    }
    wait_for_rate(iface, new_id, rate_hz_);
    old_rate = probed->sample_rate;
  }
  // Every later failure gives the device its rate back and the old device its play.
  const auto undo = [&] {
    // A new interface is opened for the restore, because the first one has been moved away by the
    // time a failed open gets here. A failure to restore is logged and does not keep the old
    // device from restarting.
    if (old_rate)
      if (auto other = hal_opener_())
        if (auto w = (*other)->set_property(new_id, ca::write::NominalSampleRate{*old_rate}); !w)
          qor_ffi::console::err("qor-core: restoring the device's {} Hz: {}", *old_rate, w.error().message());
    restart();
  };
  // Probed again even if the rate was left alone: the device may have changed since the first
  // look, and the open needs its present configuration.
  auto again = hal::probe(iface, new_id, 2);
  if (!again) {
    undo();
    return refused(again.error().message(), reason_word(again.error()));
  }
  // The 2 Hz slack of the range test does not apply here: the device must now report exactly the
  // engine's rate.
  if (again->sample_rate != rate_hz_) {
    undo();
    return refused(fmt::format("{} did not take {} Hz (it runs at {} Hz)", name, rate_hz_, again->sample_rate),
                   "rateDiffers");
  }
  // Checked a second time because the cycle size may have changed along with the rate.
  if (again->buffer_frames > block_frames_) {
    undo();
    return too_large(again->buffer_frames);
  }
  // The new device gets the same realtime cell, so the graph carries on with its plan and clocks
  // and nothing is compiled again. Until this succeeds the old device stays in `io_`, ready for
  // `undo`.
  auto dev = hal::HalDevice::open(std::move(*opened), std::move(*again), cell_, 2, mute_);
  if (!dev) {
    undo();
    return refused(dev.error().message(), reason_word(dev.error()));
  }
  // Added to the total now, since the count goes away with the old device at the assignment below.
  overloads_total_ += cur->hal_overloads();
  qor_ffi::console::err("qor-core: switched the output to the system default {} ({} Hz, {} frames{})", name,
                       (*dev)->config().sample_rate, (*dev)->config().buffer_frames,
                       old_rate ? ", its rate set to the engine's" : "");
  io_ = std::move(*dev);
  default_device_id_ = new_id;
  // If the old device's thread has not yet given the realtime object back, the start stays pending
  // and a later tick makes it. The switch is reported as done either way.
  if (was_playing) want_device();
  // The channel names are read from the device now in `io_`, as the probe result was moved into
  // it.
  early::HalView view{name, runtime::wave_outputs(std::get<std::unique_ptr<hal::HalDevice>>(io_)->config().channel_names)};
  events_.emplace_back("audioDevicesChanged", Value(Object{{"devices", view.devices()}}));
  return done(true);
}

}  // namespace qor_engine_core::play
