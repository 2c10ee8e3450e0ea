/*
 * Converts the machine settings to and from a strict line-based text, and replaces a file on disk
 * so that a crash leaves either the old or the new content. encode writes a version line followed
 * by key=value lines; decode refuses unknown keys, repeated single-value lines and values out of
 * range instead of skipping them. load_strict reads the file within a size cap and hands it to
 * decode. replace_durable writes a part file, syncs it, renames it over the target and syncs the
 * directory, and its failure names the phase and tells whether the rename had already happened.
 */
#include "qor_capture/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/core.h>

#include "qor_capture/journal.hpp"
#include "qor_capture/sync.hpp"
#include "qor_ffi/dirfd.hpp"
#include "qor_ffi/files.hpp"

namespace qor_capture::machine {

namespace {

// Inclusive in both directions. values_of and values_text apply the same limit, so an encoded
// latency is accepted again on reading.
constexpr std::int64_t kLatencyLimit = 15360000;
constexpr std::size_t kTextMax = 256;
constexpr std::size_t kDevicesMax = 64;

using Fail = std::unexpected<std::string>;

// Printable ASCII other than the double quote, the backslash and the bar.
bool text_ok(std::string_view t) {
  // The bar separates fields and a newline ends a line, so a value holding either would shift what
  // decode reads. Empty text passes.
  if (t.size() > kTextMax) return false;
  for (unsigned char ch : t)
    if (ch < 32 || ch == '"' || ch == '\\' || ch == '|' || ch >= 127) return false;
  return true;
}

// Accepts well-formed UTF-8 only. E2 82 AC gives n = 2 and cp = 0x20AC, which is at least 0x800
// and passes; C0 80 gives cp = 0, below 0x80, and is refused as overlong.
bool utf8(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    // i + n is the index of the sequence's last byte, so a sequence cut off by the end of the text
    // fails before it is read.
    if (i + n >= t.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(t[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    // Besides overlong forms, this refuses surrogates and anything above the Unicode range.
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// A signed decimal with an optional sign, all of it.
template <class T>
std::optional<T> signed_of(std::string_view v) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The sign is stripped first and a minus put back below, because from_chars takes no "+". "+12"
  // gives 12; "--5" fails here, since a minus is left among the digits.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::string text = (negative ? "-" : "") + std::string(digits);
  T out{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return out;
}

// An unsigned 32-bit decimal: an optional "+", never a "-".
std::optional<std::uint32_t> unsigned_of(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // A value that doesn't fit ends here: "4294967296" is one past the 32-bit range and gives
  // nullopt.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

std::expected<DeviceValues, std::string> values_of(std::string_view bits, std::string_view latency) {
  // The length is checked with any leading "+" included, so a signed value has 15 digits.
  if (bits.size() != 16) return Fail("gain bits");
  std::string_view hex = bits;
  if (hex.front() == '+') hex.remove_prefix(1);
  if (hex.empty() || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
    return Fail("gain bits");
  std::uint64_t raw = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), raw, 16);
  if (ec != std::errc() || p != hex.data() + hex.size()) return Fail("gain bits");
  const double gain = std::bit_cast<double>(raw);
  // Bit patterns of infinities and NaNs are valid hex but no usable gain: 7ff0000000000000 is
  // refused, 3ff0000000000000 is 1.0.
  if (!std::isfinite(gain)) return Fail("gain");
  auto lat = signed_of<std::int64_t>(latency);
  if (!lat || *lat < -kLatencyLimit || *lat > kLatencyLimit) return Fail("latency");
  return DeviceValues{gain, *lat};
}

std::expected<std::string, std::string> values_text(const DeviceValues& v) {
  if (!std::isfinite(v.gain)) return Fail("gain");
  if (v.latency < -kLatencyLimit || v.latency > kLatencyLimit) return Fail("latency");
  // Writing the bits of the double brings the gain back exactly, without decimal rounding. Zero
  // padding gives the 16 characters that values_of demands: gain 1.0 with latency -32 becomes
  // "3ff0000000000000|-32".
  return fmt::format("{:016x}|{}", std::bit_cast<std::uint64_t>(v.gain), v.latency);
}

}  // namespace

// Returns the whole text or the name of the bad value, never partial text. The header written is
// the one that decode treats as version 2.
std::expected<std::string, std::string> MachineSettings::encode() const {
  if (input_device_uid && !text_ok(*input_device_uid)) return Fail("inputDeviceUid");
  std::optional<std::string> held_text;
  if (held) {
    auto t = values_text(*held);
    if (!t) return Fail(t.error());
    held_text = std::move(*t);
  }
  // Runs parallel to devices: entry i holds the text for devices[i], and the loop below relies on
  // the same order.
  std::vector<std::string> device_values;
  for (const auto& [key, values] : devices) {
    auto t = values_text(values);
    if (!t) return Fail(t.error());
    device_values.push_back(std::move(*t));
  }
  std::string out = fmt::format("{}\n{}={}\n", kSettingsHeader, kLatencyKey, recording_latency_offset_samples);
  if (input_device_uid) out += fmt::format("input={}\n", *input_device_uid);
  if (held_text) out += fmt::format("held={}\n", *held_text);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const DeviceKey& k = devices[i].first;
    if (!text_ok(k.uid) || !text_ok(k.second) || !text_ok(k.third)) return Fail("device");
    out +=
        fmt::format("device={}|{}|{}|{}|{}|{}\n", k.uid, k.second, k.third, k.transport, k.channels, device_values[i]);
  }
  return out;
}

std::expected<MachineSettings, std::string> MachineSettings::decode(std::string_view text) {
  if (text.size() > kSettingsMaxBytes) return Fail("too long");
  if (!utf8(text)) return Fail("not UTF-8");
  const auto first_end = text.find('\n');
  const std::string_view version = text.substr(0, first_end);
  int v = 0;
  // Version 1 has no recording latency line: one found there is an error, and the field keeps its
  // default. Version 2 must have exactly one.
  if (version == "qor-machine 1") v = 1;
  else if (version == kSettingsHeader) v = 2;
  else return Fail("version line");
  MachineSettings s;
  bool latency_seen = false, held_seen = false;
  // The newline after the last line is optional, but an empty line elsewhere fails for lack of
  // "=".
  std::string_view rest = first_end == std::string_view::npos ? std::string_view() : text.substr(first_end + 1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Splits at the first "=", so a value may itself contain one.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return Fail("a line without =");
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == kLatencyKey) {
      if (v == 1 || latency_seen) return Fail("unknown or repeated line");
      auto n = signed_of<std::int32_t>(value);
      if (!n) return Fail("recording latency");
      s.recording_latency_offset_samples = *n;
      latency_seen = true;
    } else if (key == "input") {
      if (s.input_device_uid || !text_ok(value)) return Fail("unknown or repeated line");
      s.input_device_uid = std::string(value);
    } else if (key == "held") {
      if (held_seen) return Fail("unknown or repeated line");
      const auto bar = value.find('|');
      if (bar == std::string_view::npos) return Fail("held");
      auto values = values_of(value.substr(0, bar), value.substr(bar + 1));
      if (!values) return Fail(values.error());
      s.held = *values;
      held_seen = true;
    } else if (key == "device") {
      // Checked before the line is parsed, so the 65th device line fails whatever it holds.
      if (s.devices.size() >= kDevicesMax) return Fail("unknown or repeated line");
      std::vector<std::string_view> f;
      // Empty fields are kept: "a||c" gives three fields, the middle one empty. The last field is
      // pushed before the break, so even an empty value yields one.
      for (std::string_view left = value;;) {
        const auto bar = left.find('|');
        f.push_back(left.substr(0, bar));
        if (bar == std::string_view::npos) break;
        left.remove_prefix(bar + 1);
      }
      // The order is the one encode writes: three texts, transport, channels, gain bits, latency.
      if (f.size() != 7 || !text_ok(f[0]) || !text_ok(f[1]) || !text_ok(f[2])) return Fail("device fields");
      auto transport = unsigned_of(f[3]);
      if (!transport) return Fail("transport");
      auto channels = unsigned_of(f[4]);
      if (!channels) return Fail("channels");
      // The uid alone must be unique; two lines that share it are refused even when their other
      // fields differ.
      for (const auto& d : s.devices)
        if (d.first.uid == f[0]) return Fail("duplicate uid");
      auto values = values_of(f[5], f[6]);
      if (!values) return Fail(values.error());
      s.devices.emplace_back(DeviceKey{std::string(f[0]), std::string(f[1]), std::string(f[2]), *transport, *channels},
                             *values);
    } else {
      return Fail("unknown or repeated line");
    }
  }
  if (v == 2 && !latency_seen) return Fail("missing recording latency");
  return s;
}

std::expected<MachineSettings, std::string> MachineSettings::load_strict(const std::filesystem::path& dir) {
  // The capture component's bounded reader: no link, no special file, nothing past the cap.
  auto bytes = journal::read_bounded(dir / kSettingsFile, kSettingsMaxBytes);
  if (!bytes) {
    // A file that doesn't exist yet is no error and gives the defaults. Other read errors are
    // passed on, so that existing settings aren't mistaken for none.
    if (bytes.error().is(ENOENT)) return MachineSettings{};
    return std::unexpected(fmt::format("{}: {}", kSettingsFile, bytes.error().text()));
  }
  return decode(*bytes);
}

}  // namespace qor_capture::machine

namespace qor_capture::journal {

std::string_view phase_word(Phase p) {
  switch (p) {
    case Phase::Create: return "Create";
    case Phase::Write: return "Write";
    case Phase::FileSync: return "FileSync";
    case Phase::Rename: return "Rename";
    case Phase::DirectorySync: return "DirectorySync";
    case Phase::Receipt: return "Receipt";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Receipt";
}

std::optional<Phase> phase_of(std::string_view word) {
  // Searches through phase_word, so the spellings live in one place. A new phase must be added to
  // this list as well, or its word won't be found.
  for (Phase p : {Phase::Create, Phase::Write, Phase::FileSync, Phase::Rename, Phase::DirectorySync, Phase::Receipt}) {
    if (phase_word(p) == word) return p;
  }
  return std::nullopt;
}

// The hook, when set, is asked before each phase and can make it fail. The last field of
// ReplaceFailure is false while the old file still stands and true once the rename is done.
std::expected<void, ReplaceFailure> replace_durable(const std::filesystem::path& target, std::string_view bytes,
                                                    const FaultHook& hook) {
  const std::string name = target.filename().string();
  // The extension is replaced, not appended: "a.json" uses "a.part". Targets in one folder that
  // differ only in extension share that name and must not be replaced at the same time.
  const std::string part = std::filesystem::path(name).replace_extension("part").string();
  auto failed = [](Phase p, std::string e) { return std::unexpected(ReplaceFailure{p, std::move(e), false}); };
  auto injected = [&](Phase p) -> std::optional<std::string> { return hook ? hook(p) : std::nullopt; };

  if (auto f = injected(Phase::Create)) return failed(Phase::Create, *f);
  auto dir = qor_ffi::os::open_dir(target.parent_path().empty() ? "." : target.parent_path());
  if (!dir) return failed(Phase::Create, fmt::format("open {}: {}", target.parent_path().string(), dir.error().text()));
  const int dfd = dir->get();
  // A part file left by an interrupted run would make the exclusive create fail, so it is removed
  // first; usually there is none.
  if (auto r = qor_ffi::dirfd::unlink(dfd, part); !r && !r.error().is(ENOENT)) {
    return failed(Phase::Create, fmt::format("remove {}: {}", part, r.error().text()));
  }
  auto fd = qor_ffi::dirfd::create_excl(dfd, part, 0600);
  if (!fd) return failed(Phase::Create, fmt::format("create {}: {}", part, fd.error().text()));
  // Until the rename the old file stands; a failure takes the part away again.
  auto before_rename = [&](Phase p, std::string e) {
    (void)qor_ffi::dirfd::unlink(dfd, part);
    return std::unexpected(ReplaceFailure{p, std::move(e), false});
  };

  if (auto f = injected(Phase::Write)) return before_rename(Phase::Write, *f);
  // write may take fewer bytes than asked, so the loop goes on from the offset reached.
  for (std::size_t off = 0; off < bytes.size();) {
    const auto n = ::write(fd->get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return before_rename(Phase::Write, fmt::format("write {}: {}", part, qor_ffi::os::Error::last().text()));
    }
    off += static_cast<std::size_t>(n);
  }
  if (auto f = injected(Phase::FileSync)) return before_rename(Phase::FileSync, *f);
  // The data must be on disk before the rename. Otherwise a power loss could leave the target's
  // name on incomplete content.
  if (auto s = sync::full(fd->get()); !s) {
    return before_rename(Phase::FileSync, fmt::format("sync {}: {}", part, qor_ffi::os::errno_text(s.error())));
  }
  fd->reset();
  if (auto f = injected(Phase::Rename)) return before_rename(Phase::Rename, *f);
  if (auto r = qor_ffi::dirfd::rename(dfd, part, name); !r) {
    return before_rename(Phase::Rename, fmt::format("rename {} -> {}: {}", part, name, r.error().text()));
  }
  // From here on the new file is in place and there is no part to remove; what is uncertain is
  // whether the rename would outlast a power loss.
  auto uncertain = [](Phase p, std::string e) { return std::unexpected(ReplaceFailure{p, std::move(e), true}); };
  if (auto f = injected(Phase::DirectorySync)) return uncertain(Phase::DirectorySync, *f);
  if (auto s = sync::dir_of(target); !s) {
    return uncertain(Phase::DirectorySync, fmt::format("sync {}: {}", target.parent_path().string(), s.error().text()));
  }
  // This phase does no work of its own; it lets a hook fail a replacement that is already
  // complete.
  if (auto f = injected(Phase::Receipt)) return uncertain(Phase::Receipt, *f);
  return {};
}

}  // namespace qor_capture::journal
