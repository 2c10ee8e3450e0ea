// Choosing, probing and opening the output device. Control thread only.

#include "qor_graph/hal.hpp"

#include <cmath>

#include <fmt/format.h>

namespace qor_graph::hal {

namespace {

/// A text in double quotes with backslash escapes.
std::string hal_quoted(const std::string& s) {
  // Quotes and backslashes are escaped, so the closing quote of the result cannot be mistaken for
  // one inside the text.
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  return out + "\"";
}

// Adds in 64 bits and clamps, so 0xfffffff0 + 0x20 gives 0xffffffff and not the wrapped 0x10.
std::uint32_t hal_sat_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(s);
}

// Turns a hardware layer result into one of this module, with the error carried inside a Refusal
// of kind Hal. The void case needs its own branch because there is no value to move out.
template <class T>
Result<T> hal_wrap(ca::HalResult<T> r) {
  if (!r) return std::unexpected(Refusal::of(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Sets the kind alone; the caller fills in the fields that message() reads for that kind, such as
// pid for HogMode or has and needs for TooFewChannels.
Refusal hal_refusal(Refusal::Kind k) {
  Refusal r;
  r.kind = k;
  return r;
}

}  // namespace

Refusal Refusal::of(ca::HalError e) {
  Refusal r;
  r.kind = Kind::Hal;
  r.hal = std::move(e);
  return r;
}

// Each kind reads its own fields, so a refusal must be built with those set. The optional errors
// of Hal and Config are tested first and fall back to a fixed text.
std::string Refusal::message() const {
  switch (kind) {
    case Kind::NoInternalSpeaker:
      return fmt::format("no built-in output is the internal speaker (UID {} or data source 'ispk')",
                         hal_quoted("BuiltInSpeakerDevice"));
    case Kind::AmbiguousSpeaker: {
      std::string list;
      for (std::size_t i = 0; i < uids.size(); ++i) list += (i ? ", " : "") + hal_quoted(uids[i]);
      return fmt::format("more than one built-in output is speaker-like ([{}]); none is chosen", list);
    }
    case Kind::SharedDevice:
      return fmt::format(
          "another client already runs IO on {}; a shared device run needs Orlan's word "
          "(tools/device-suite --shared-device-ok)",
          hal_quoted(uid));
    case Kind::WrongDevice:
      return fmt::format("the device opened ({}) is not the one requested ({})", hal_quoted(opened), hal_quoted(uid));
    case Kind::NoDefaultOutput: return "the system has no default output device";
    case Kind::NoSuchUid: return fmt::format("no audio device has the UID {}", hal_quoted(uid));
    case Kind::Hal: return hal ? hal->message() : std::string("audio device error");
    case Kind::HogMode: return fmt::format("process {} holds the device in hog mode", pid);
    case Kind::NotFloat:
      return fmt::format(
          "output stream {} is not native 32-bit float linear PCM (StreamFormat {{ sample_rate: {}, format_id: {}, "
          "flags: {}, bytes_per_frame: {}, channels_per_frame: {}, bits_per_channel: {} }})",
          stream, format.sample_rate, format.format_id, format.flags, format.bytes_per_frame,
          format.channels_per_frame, format.bits_per_channel);
    case Kind::TooFewChannels: return fmt::format("the device has {} output channels; the graph needs {}", has, needs);
    case Kind::Config: return config ? config->message() : std::string("invalid device configuration");
    case Kind::NotAlive: return "the device is not alive";
    case Kind::Changed: return fmt::format("another client changed the device's {} from {} to {}", what, from, to);
  }
  // Reached when kind holds a value that no case above handles.
  return "audio device refused";
}

// Without a UID the system default is taken, and object 0 means there is none. With a UID the
// device list is searched and the first match wins.
Result<ca::ObjectId> select(ca::Hal& hal, const std::optional<std::string>& uid) {
  if (!uid) {
    auto d = hal.default_output_device();
    if (!d) return std::unexpected(Refusal::of(d.error()));
    if (*d == 0) return std::unexpected(hal_refusal(Refusal::Kind::NoDefaultOutput));
    return *d;
  }
  auto list = hal.devices();
  if (!list) return std::unexpected(Refusal::of(list.error()));
  for (const ca::ObjectId d : *list) {
    auto u = hal.uid(d);
    // A device whose UID cannot be read is passed over, so one failing device does not stop the
    // search for another.
    if (u && *u == *uid) return d;
  }
  Refusal r = hal_refusal(Refusal::Kind::NoSuchUid);
  r.uid = *uid;
  return std::unexpected(r);
}

// Stops at the first stream that does not fit and reports its index, counted from 0, with its
// format. An empty list passes; probe() catches a device without channels through its channel
// count.
Result<void> check_float_streams(const std::vector<ca::StreamFormat>& formats) {
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const ca::StreamFormat& f = formats[i];
    const std::uint32_t need = ca::FORMAT_FLAG_FLOAT | ca::FORMAT_FLAG_PACKED;
    // Both bits of need must be set, hence the comparison with need and not with zero: a format
    // that is float but not packed is refused. Big-endian samples and widths other than 32 bits
    // are refused too.
    if (f.format_id != ca::FORMAT_LINEAR_PCM || (f.flags & need) != need || (f.flags & ca::FORMAT_FLAG_BIG_ENDIAN) ||
        f.bits_per_channel != 32) {
      Refusal r = hal_refusal(Refusal::Kind::NotFloat);
      r.stream = i;
      r.format = f;
      return std::unexpected(r);
    }
  }
  return {};
}

Result<std::vector<std::string>> channel_names(ca::Hal& hal, ca::ObjectId device, std::uint32_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  // Channels are numbered from 1 here, so an unnamed first channel becomes "Output 1". An error on
  // one channel fails the whole list.
  for (std::uint32_t c = 1; c <= count; ++c) {
    auto n = hal.output_channel_name(device, c);
    if (!n) return std::unexpected(Refusal::of(n.error()));
    out.push_back(n->empty() ? fmt::format("Output {}", c) : std::move(*n));
  }
  return out;
}

// Reads the device without opening it. Liveness, hog mode, stream format, channel count and block
// period are checked in that order, and the first failure is returned. The config is a snapshot:
// HalDevice::check() later compares the live rate and block size with it.
Result<DeviceConfig> probe(ca::Hal& hal, ca::ObjectId device, std::uint32_t channels) {
  auto alive = hal_wrap(hal.is_alive(device));
  if (!alive) return std::unexpected(alive.error());
  if (!*alive) return std::unexpected(hal_refusal(Refusal::Kind::NotAlive));
  auto hog = hal_wrap(hal.hog_mode_owner(device));
  if (!hog) return std::unexpected(hog.error());
  // An owner of -1 means that no process holds the device; any other value is reported as the
  // owner's pid.
  if (*hog != -1) {
    Refusal r = hal_refusal(Refusal::Kind::HogMode);
    r.pid = *hog;
    return std::unexpected(r);
  }
  auto formats = hal_wrap(hal.output_formats(device));
  if (!formats) return std::unexpected(formats.error());
  if (auto f = check_float_streams(*formats); !f) return std::unexpected(f.error());
  auto layout = hal_wrap(hal.output_layout(device));
  if (!layout) return std::unexpected(layout.error());
  // Summed in 64 bits, so large stream counts cannot wrap round and fail the comparison. A layout
  // of {2, 2} gives 4, enough for a graph of 4 channels but not of 6.
  std::uint64_t sum = 0;
  for (const std::uint32_t c : *layout) sum += c;
  if (sum < channels) {
    Refusal r = hal_refusal(Refusal::Kind::TooFewChannels);
    r.has = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xffffffffu));
    r.needs = channels;
    return std::unexpected(r);
  }
  auto rate = hal_wrap(hal.nominal_sample_rate(device));
  if (!rate) return std::unexpected(rate.error());
  auto frames = hal_wrap(hal.buffer_frame_size(device));
  if (!frames) return std::unexpected(frames.error());
  // The block period check of the engine options, with the device's figures.
  auto checked = control::EngineOptions::for_device(*frames, *rate);
  if (!checked) {
    Refusal r = hal_refusal(Refusal::Kind::Config);
    r.config = checked.error();
    return std::unexpected(r);
  }
  DeviceConfig cfg;
  auto shared = hal_wrap(hal.running_somewhere(device));
  if (!shared) return std::unexpected(shared.error());
  cfg.shared = *shared;
  auto uid = hal_wrap(hal.uid(device));
  if (!uid) return std::unexpected(uid.error());
  cfg.uid = std::move(*uid);
  auto name = hal.name(device);
  // The name is not needed to run the device, so a failed read leaves it empty where a failed UID
  // read refuses the device.
  cfg.name = name ? std::move(*name) : std::string();
  const auto total = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xffffffffu));
  // Names are fetched for all the device's channels, not just the number the graph asked for.
  auto names = channel_names(hal, device, total);
  if (!names) return std::unexpected(names.error());
  cfg.channel_names = std::move(*names);
  cfg.layout = std::move(*layout);
  cfg.sample_rate = *rate;
  cfg.buffer_frames = *frames;
  cfg.device = device;
  auto lat = hal.output_latency(device);
  if (lat) {
    // The total counts one buffer on top of the three device figures; the stream latency leaves
    // out both safety offset and buffer. With device 30, safety 40, stream 10 and 512 frames this
    // gives 592 and 40.
    cfg.latency_frames = hal_sat_add(hal_sat_add(hal_sat_add(lat->device, lat->safety_offset), lat->stream), *frames);
    cfg.stream_latency = hal_sat_add(lat->device, lat->stream);
  } else {
    // Latency is not required: if it cannot be read, the buffer alone is counted.
    cfg.latency_frames = *frames;
    cfg.stream_latency = 0;
  }
  return cfg;
}

// ---- the opened device -------------------------------------------------------------

DeviceIo::DeviceIo(std::shared_ptr<control::RealtimeCell> cell, std::uint64_t channels, std::uint32_t frames,
                   bool muted)
    : cell_(std::move(cell)),
      scratch_(qor_ffi::os::prefaulted(std::max<std::uint64_t>(channels, 1) * std::max<std::uint32_t>(frames, 1), 0.0f)),
      channels_(std::max<std::uint64_t>(channels, 1)),
      muted_(muted) {}

// Registers the overload listener and the IO proc but does not start the device. The proc works on
// io_, whose scratch buffer is sized from config.buffer_frames, so a later change of block size no
// longer matches it; check() reports such a change.
Result<std::unique_ptr<HalDevice>> HalDevice::open(std::unique_ptr<ca::Hal> hal, DeviceConfig config,
                                                   std::shared_ptr<control::RealtimeCell> cell,
                                                   std::uint64_t channels, bool muted) {
  std::unique_ptr<HalDevice> d(new HalDevice());
  d->io_ = std::make_shared<DeviceIo>(std::move(cell), channels, config.buffer_frames, muted);
  d->overloads_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto l = hal->add_overload_listener(config.device, d->overloads_);
  if (!l) return std::unexpected(Refusal::of(l.error()));
  auto p = hal->create_io_proc(config.device, d->io_);
  // The listener is already registered here and the destructor will not remove it, since hal_ is
  // still empty, so it has to be removed by hand.
  if (!p) {
    (void)hal->remove_overload_listener(config.device, *l);
    return std::unexpected(Refusal::of(p.error()));
  }
  d->listener_ = *l;
  d->proc_ = *p;
  // Set after the last step that can fail. A device dropped earlier has no hal_, and its
  // destructor then makes no calls with a proc or listener that was not stored.
  d->hal_ = std::move(hal);
  d->config_ = std::move(config);
  return d;
}

// Takes things down in reverse: stop the device, destroy the proc, then remove the listener.
// Errors are dropped, as a destructor has no way to return them.
HalDevice::~HalDevice() {
  if (!hal_) return;
  if (running_) {
    running_ = false;
    (void)hal_->stop(config_.device, proc_);
  }
  (void)hal_->destroy_io_proc(config_.device, proc_);
  if (listener_) (void)hal_->remove_overload_listener(config_.device, *listener_);
}

// Compares the live device with the config it was opened with and changes nothing. The rate is
// compared exactly, so any difference counts as a change.
Result<void> HalDevice::check() {
  auto alive = hal_wrap(hal_->is_alive(config_.device));
  if (!alive) return std::unexpected(alive.error());
  if (!*alive) return std::unexpected(hal_refusal(Refusal::Kind::NotAlive));
  auto rate = hal_wrap(hal_->nominal_sample_rate(config_.device));
  if (!rate) return std::unexpected(rate.error());
  if (*rate != config_.sample_rate) {
    Refusal r = hal_refusal(Refusal::Kind::Changed);
    r.what = "nominal sample rate";
    r.from = config_.sample_rate;
    r.to = *rate;
    return std::unexpected(r);
  }
  auto frames = hal_wrap(hal_->buffer_frame_size(config_.device));
  if (!frames) return std::unexpected(frames.error());
  if (*frames != config_.buffer_frames) {
    Refusal r = hal_refusal(Refusal::Kind::Changed);
    r.what = "buffer frame size";
    r.from = config_.buffer_frames;
    r.to = *frames;
    return std::unexpected(r);
  }
  return {};
}

Result<void> HalDevice::start() {
  if (running_) return {};
  auto r = hal_wrap(hal_->start(config_.device, proc_));
  // Set on success alone, so a failed start can be tried again and leaves nothing for stop() to
  // do.
  if (r) running_ = true;
  return r;
}

Result<void> HalDevice::stop() {
  if (!running_) return {};
  // Cleared before the call, so after a failed stop neither a second stop() nor the destructor
  // asks the device to stop again.
  running_ = false;
  return hal_wrap(hal_->stop(config_.device, proc_));
}

Result<std::string> HalDevice::device_name(ca::ObjectId device) { return hal_wrap(hal_->name(device)); }

Result<ca::ObjectId> HalDevice::system_default_output() { return hal_wrap(hal_->default_output_device()); }

}  // namespace qor_graph::hal
