// The device list from ALSA's name hints, and the probe of each PCM.

#include "alsa_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace qor_alsa {

std::int32_t status_of_errno(int negative_errno) {
  switch (-negative_errno) {
    case EBUSY: return kErrBusy;
    case ENOENT:
    case ENODEV:
    case ENXIO: return kErrBadDevice;
    case EINVAL: return kErrUnsupported;
    default: return negative_errno < 0 ? negative_errno : -EIO;
  }
}

namespace {

struct Hint {
  std::string pcm, description;
  bool plays = true, captures = true;
};

// The hint's description with its lines joined by ", ".
std::string joined_lines(const char* text) {
  std::string out;
  std::string_view s(text);
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty()) {
      if (!out.empty()) out += ", ";
      out += line;
    }
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<Hint> read_hints() {
  std::vector<Hint> out;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return out;
  for (void** h = hints; *h != nullptr; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    if (name == nullptr) continue;
    Hint hint;
    hint.pcm = name;
    std::free(name);
    if (char* desc = snd_device_name_get_hint(*h, "DESC")) {
      hint.description = joined_lines(desc);
      std::free(desc);
    }
    if (char* io = snd_device_name_get_hint(*h, "IOID")) {
      std::string_view d(io);
      hint.plays = d == "Output";
      hint.captures = d == "Input";
      std::free(io);
    }
    if (std::none_of(out.begin(), out.end(), [&](const Hint& o) { return o.pcm == hint.pcm; }))
      out.push_back(std::move(hint));
  }
  snd_device_name_free_hint(hints);

  // "default" is what plain applications play on; a configuration may define
  // it without a hint.
  if (std::none_of(out.begin(), out.end(), [](const Hint& o) { return o.pcm == "default"; })) {
    snd_config_t* node = nullptr;
    if (snd_config_update() >= 0 && snd_config != nullptr &&
        snd_config_search(snd_config, "pcm.default", &node) >= 0)
      out.insert(out.begin(), Hint{"default", "", true, true});
  }
  return out;
}

// The card a PCM name points at ("CARD=x" or "hw:N"), or -1.
int card_of(const std::string& pcm) {
  auto at = pcm.find("CARD=");
  if (at != std::string::npos) {
    std::string id = pcm.substr(at + 5);
    id = id.substr(0, id.find(','));
    return snd_card_get_index(id.c_str());
  }
  auto colon = pcm.find(':');
  if (colon != std::string::npos && colon + 1 < pcm.size() &&
      std::isdigit(static_cast<unsigned char>(pcm[colon + 1])))
    return std::atoi(pcm.c_str() + colon + 1);
  return -1;
}

std::uint32_t transport_of(const std::string& pcm) {
  int card = card_of(pcm);
  if (card < 0) return code("virt");
  char path[64];
  std::snprintf(path, sizeof path, "/proc/asound/card%d/usbid", card);
  struct stat st {};
  return ::stat(path, &st) == 0 ? code("usb ") : code("bltn");
}

std::uint32_t pick_default(const std::vector<std::shared_ptr<Device>>& devices, bool output) {
  std::uint32_t first = 0;
  for (const auto& d : devices) {
    if (!d->alive() || !(output ? d->plays : d->captures)) continue;
    if (d->pcm == "default") return d->id;
    if (first == 0) first = d->id;
  }
  return first;
}

}  // namespace

bool refresh_devices() {
  State& st = state();
  std::vector<Hint> hints = read_hints();
  bool changed = false;
  for (auto& d : st.devices) {
    bool now = std::any_of(hints.begin(), hints.end(), [&](const Hint& h) { return h.pcm == d->pcm; });
    if (d->listed && !now) {
      d->listed = false;
      changed = true;
      notify_one(d->id, code("livn"));
    } else if (!d->listed && now) {
      // Back in the list (a card plugged in again): described afresh.
      d->listed = true;
      d->vanished.store(false);
      d->events.gone.store(false);
      d->probed = false;
      changed = true;
    }
  }
  for (const Hint& h : hints) {
    auto it = std::find_if(st.devices.begin(), st.devices.end(),
                           [&](const auto& d) { return d->pcm == h.pcm; });
    std::shared_ptr<Device> d;
    if (it == st.devices.end()) {
      d = std::make_shared<Device>();
      d->id = st.next_object++;
      d->output_stream = st.next_object++;
      d->input_stream = st.next_object++;
      d->pcm = h.pcm;
      d->listed = true;
      d->transport_type = transport_of(h.pcm);
      d->events.wake = wake_notifier;
      st.devices.push_back(d);
      changed = true;
    } else {
      d = *it;
    }
    d->name = h.description.empty() ? h.pcm : h.description;
    if (d->hint_plays != h.plays || d->hint_captures != h.captures) {
      d->hint_plays = h.plays;
      d->hint_captures = h.captures;
      d->probed = false;
    }
    if (!d->probed) {
      d->plays = h.plays;
      d->captures = h.captures;
    }
    // A device that could not be probed is tried again on the next look.
    if (d->probed && d->probe_status != 0) d->probed = false;
    // A capture side that could not be probed (a microphone busy elsewhere):
    // only that side is tried again, the nominal values stay.
    if (d->probed && d->in_probe_status != 0) d->capture_reprobe = true;
  }
  std::uint32_t out = pick_default(st.devices, true), in = pick_default(st.devices, false);
  if (st.enumerated && out != st.default_output) notify_one(1, code("dOut"));
  if (st.enumerated && in != st.default_input) notify_one(1, code("dIn "));
  st.default_output = out;
  st.default_input = in;
  st.enumerated = true;
  return changed;
}

void ensure_enumerated() {
  if (!state().enumerated) (void)refresh_devices();
}

namespace {

snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::Float32: return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::S32: return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::S24In32: return SND_PCM_FORMAT_S24_LE;
    case SampleFormat::S24Packed: return SND_PCM_FORMAT_S24_3LE;
    case SampleFormat::S16: return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::None: break;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// What one side of a PCM takes.
struct Side {
  std::int32_t status = 0;
  bool busy = false;
  bool opened = false;  // the PCM opened (whatever its parameters)
  Caps caps;
  Choice choice;
  std::vector<std::string> channel_names;
};

Side probe(const std::string& name, snd_pcm_stream_t dir, SampleFormat forced) {
  Side out;
  snd_pcm_t* pcm = nullptr;
  if (int e = snd_pcm_open(&pcm, name.c_str(), dir, SND_PCM_NONBLOCK); e < 0) {
    out.busy = e == -EBUSY;
    out.status = status_of_errno(e);
    return out;
  }
  out.opened = true;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_malloc(&hw);
  if (int e = snd_pcm_hw_params_any(pcm, hw); e < 0) {
    out.status = status_of_errno(e);
  } else {
    Caps c;
    int dirn = 0;
    unsigned v = 0;
    snd_pcm_hw_params_get_rate_min(hw, &v, &dirn);
    c.rate_min = v;
    snd_pcm_hw_params_get_rate_max(hw, &v, &dirn);
    c.rate_max = v;
    for (std::uint32_t r : kStandardRates)
      if (snd_pcm_hw_params_test_rate(pcm, hw, r, 0) == 0) c.rates.push_back(r);
    // Continuous when every standard rate of the range is taken and so is an
    // odd rate inside it (a plugin that resamples, or takes anything).
    std::uint32_t odd = c.rate_min + (c.rate_max - c.rate_min) / 2 + 1;
    bool every_standard = std::all_of(std::begin(kStandardRates), std::end(kStandardRates),
                                      [&](std::uint32_t r) {
                                        return r < c.rate_min || r > c.rate_max ||
                                               std::find(c.rates.begin(), c.rates.end(), r) !=
                                                   c.rates.end();
                                      });
    c.continuous = c.rate_max > c.rate_min && odd < c.rate_max && every_standard &&
                   snd_pcm_hw_params_test_rate(pcm, hw, odd, 0) == 0;
    snd_pcm_hw_params_get_channels_min(hw, &v);
    c.channels_min = v;
    snd_pcm_hw_params_get_channels_max(hw, &v);
    c.channels_max = v;
    snd_pcm_uframes_t f = 0;
    snd_pcm_hw_params_get_period_size_min(hw, &f, &dirn);
    c.period_min = FrameCount(std::min<snd_pcm_uframes_t>(f, 0xFFFFFFFFu));
    snd_pcm_hw_params_get_period_size_max(hw, &f, &dirn);
    c.period_max = FrameCount(std::min<snd_pcm_uframes_t>(f, 0xFFFFFFFFu));
    for (SampleFormat sf : kFormatPreference)
      if (snd_pcm_hw_params_test_format(pcm, hw, alsa_format(sf)) == 0) c.formats.push_back(sf);
    if (c.formats.empty()) {
      for (int i = 0; i <= SND_PCM_FORMAT_LAST; ++i) {
        auto af = snd_pcm_format_t(i);
        if (snd_pcm_hw_params_test_format(pcm, hw, af) != 0) continue;
        int w = snd_pcm_format_width(af);
        c.other_bits = w > 0 ? std::uint32_t(w) : 0;
        c.other_float = snd_pcm_format_float(af) == 1;
        c.other_big_endian = snd_pcm_format_big_endian(af) == 1;
        c.other_linear = snd_pcm_format_linear(af) == 1 || c.other_float;
        break;
      }
    }
    Choice ch = choose(c);
    if (forced != SampleFormat::None &&
        std::find(c.formats.begin(), c.formats.end(), forced) != c.formats.end())
      ch.format = forced;
    if (ch.format != SampleFormat::None) {
      // Within the chosen format, channels and rate the period may be bound
      // more tightly (a card that takes powers of two only): the nearest
      // period taken there is the nominal one.
      snd_pcm_hw_params_t* cfg = nullptr;
      snd_pcm_hw_params_malloc(&cfg);
      snd_pcm_hw_params_copy(cfg, hw);
      if (snd_pcm_hw_params_set_access(pcm, cfg, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
          snd_pcm_hw_params_set_format(pcm, cfg, alsa_format(ch.format)) >= 0 &&
          snd_pcm_hw_params_set_channels(pcm, cfg, ch.channels) >= 0 &&
          snd_pcm_hw_params_set_rate(pcm, cfg, unsigned(ch.rate), 0) >= 0 &&
          snd_pcm_hw_params_test_period_size(pcm, cfg, ch.period, 0) != 0) {
        snd_pcm_uframes_t near = ch.period;
        int near_dir = 0;
        if (snd_pcm_hw_params_set_period_size_near(pcm, cfg, &near, &near_dir) >= 0 && near > 0 &&
            near <= kMaxPeriod)
          ch.period = FrameCount(near);
      }
      snd_pcm_hw_params_free(cfg);
    }
    out.caps = std::move(c);
    out.choice = ch;
    out.channel_names.assign(ch.channels, std::string());
    if (snd_pcm_chmap_query_t** maps = snd_pcm_query_chmaps(pcm)) {
      for (snd_pcm_chmap_query_t** m = maps; *m != nullptr; ++m) {
        if ((*m)->map.channels != ch.channels) continue;
        for (unsigned i = 0; i < ch.channels; ++i)
          if (const char* n = snd_pcm_chmap_long_name(snd_pcm_chmap_position((*m)->map.pos[i])))
            out.channel_names[i] = n;
        break;
      }
      snd_pcm_free_chmaps(maps);
    }
  }
  snd_pcm_hw_params_free(hw);
  snd_pcm_close(pcm);
  return out;
}

void apply_capture(Device& d, Side& s);

// Probes each side the hint allows. The nominal rate and period are the
// playback side's (the capture side runs at them too), the capture side's on
// a device that only captures.
void probe_device(Device& d) {
  d.plays = d.hint_plays;
  d.captures = d.hint_captures;
  Side play, cap;
  if (d.plays) play = probe(d.pcm, SND_PCM_STREAM_PLAYBACK, d.forced_format);
  if (d.captures) cap = probe(d.pcm, SND_PCM_STREAM_CAPTURE, d.forced_format);
  if (d.plays && d.captures) {
    // A hint that names no side: a side that does not open at all (not busy,
    // not refusing parameters: not defined) is not offered.
    const bool play_absent = !play.opened && !play.busy, cap_absent = !cap.opened && !cap.busy;
    if (play_absent && !cap_absent) d.plays = false;
    if (cap_absent && !play_absent) d.captures = false;
  }
  if (d.plays) {
    Side& s = play;
    d.probe_status = s.status;
    d.busy_elsewhere = s.busy;
    if (s.status == 0) {
      d.caps = std::move(s.caps);
      d.channels = s.choice.channels;
      d.format = s.choice.format;
      d.rate.store(s.choice.rate);
      d.period.store(s.choice.period);
      d.channel_names = std::move(s.channel_names);
    }
  }
  d.in_probe_status = 0;
  if (d.captures) apply_capture(d, cap);
}

void apply_capture(Device& d, Side& s) {
  d.in_probe_status = s.status;
  if (s.status == 0) {
    d.in_channels = s.choice.channels;
    d.in_format = s.choice.format;
    d.in_channel_names = s.channel_names;
    if (!d.plays) {
      d.caps = s.caps;
      d.channels = s.choice.channels;
      d.format = s.choice.format;
      d.rate.store(s.choice.rate);
      d.period.store(s.choice.period);
      d.channel_names = std::move(s.channel_names);
    }
    d.in_caps = std::move(s.caps);
  }
  if (!d.plays) {
    d.probe_status = s.status;
    d.busy_elsewhere = s.busy;
  }
}

}  // namespace

void ensure_probed(Device& d) {
  // While our own IO holds the PCM it cannot be opened again; what the last
  // probe found still holds.
  if (d.io_open.load()) return;
  if (d.probed && d.capture_reprobe && d.captures) {
    d.capture_reprobe = false;
    Side s = probe(d.pcm, SND_PCM_STREAM_CAPTURE, d.forced_format);
    apply_capture(d, s);
    return;
  }
  if (d.probed) return;
  d.capture_reprobe = false;
  probe_device(d);
  d.probed = true;
}

snd_pcm_format_t alsa_format_of(SampleFormat f) { return alsa_format(f); }

}  // namespace qor_alsa
