#include "qor_capture/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <set>

#include <fmt/core.h>

#include "qor_capture/journal.hpp"
#include "qor_capture/sync.hpp"
#include "qor_ffi/dirfd.hpp"
#include "qor_ffi/files.hpp"

namespace qor_capture::machine {

namespace {

bool one_line(std::string_view s) { return s.find('\n') == std::string_view::npos && s.find('\r') == std::string_view::npos; }

}  // namespace

std::expected<std::string, std::string> MachineSettings::encode() const {
  std::string out = fmt::format("{}\n{}={}\n", kSettingsHeader, kLatencyKey, recording_latency_offset_samples);
  for (const auto& [k, v] : devices) {
    if (k.empty() || k == kLatencyKey || k.find('=') != std::string::npos || !one_line(k) || !one_line(v)) {
      return std::unexpected(fmt::format("the device entry \"{}\" cannot be written as one line", k));
    }
    out += fmt::format("{}={}\n", k, v);
  }
  return out;
}

std::expected<MachineSettings, std::string> MachineSettings::decode(std::string_view text) {
  auto fail = [](std::size_t line, std::string_view why) {
    return std::unexpected(fmt::format("{} line {}: {}", kSettingsFile, line, why));
  };
  if (text.empty() || text.back() != '\n') return std::unexpected(fmt::format("{}: not ended by a line feed", kSettingsFile));
  MachineSettings s;
  std::set<std::string, std::less<>> seen;
  std::size_t n = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++n;
    if (n == 1) {
      if (line != kSettingsHeader) return fail(n, fmt::format("the first line must be \"{}\"", kSettingsHeader));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail(n, "not a key=value line");
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (!seen.insert(std::string(key)).second) return fail(n, fmt::format("{} is given twice", key));
    if (key == kLatencyKey) {
      std::int32_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || p != value.data() + value.size()) {
        return fail(n, fmt::format("{} must be an integer in the i32 range", kLatencyKey));
      }
      s.recording_latency_offset_samples = v;
    } else {
      s.devices.emplace_back(std::string(key), std::string(value));
    }
  }
  return s;
}

std::expected<MachineSettings, std::string> MachineSettings::load_strict(const std::filesystem::path& dir) {
  // The capture component's bounded reader: no link, no special file, nothing past the cap.
  auto bytes = journal::read_bounded(dir / kSettingsFile, kSettingsMaxBytes);
  if (!bytes) {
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
  return "Receipt";
}

std::optional<Phase> phase_of(std::string_view word) {
  for (Phase p : {Phase::Create, Phase::Write, Phase::FileSync, Phase::Rename, Phase::DirectorySync, Phase::Receipt}) {
    if (phase_word(p) == word) return p;
  }
  return std::nullopt;
}

std::expected<void, ReplaceFailure> replace_durable(const std::filesystem::path& target, std::string_view bytes,
                                                    const FaultHook& hook) {
  const std::string name = target.filename().string();
  const std::string part = std::filesystem::path(name).replace_extension("part").string();
  auto failed = [](Phase p, std::string e) { return std::unexpected(ReplaceFailure{p, std::move(e), false}); };
  auto injected = [&](Phase p) -> std::optional<std::string> { return hook ? hook(p) : std::nullopt; };

  if (auto f = injected(Phase::Create)) return failed(Phase::Create, *f);
  auto dir = qor_ffi::os::open_dir(target.parent_path().empty() ? "." : target.parent_path());
  if (!dir) return failed(Phase::Create, fmt::format("open {}: {}", target.parent_path().string(), dir.error().text()));
  const int dfd = dir->get();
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
  for (std::size_t off = 0; off < bytes.size();) {
    const auto n = ::write(fd->get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return before_rename(Phase::Write, fmt::format("write {}: {}", part, qor_ffi::os::Error::last().text()));
    }
    off += static_cast<std::size_t>(n);
  }
  if (auto f = injected(Phase::FileSync)) return before_rename(Phase::FileSync, *f);
  if (auto s = sync::full(fd->get()); !s) {
    return before_rename(Phase::FileSync, fmt::format("sync {}: {}", part, qor_ffi::os::errno_text(s.error())));
  }
  fd->reset();
  if (auto f = injected(Phase::Rename)) return before_rename(Phase::Rename, *f);
  if (auto r = qor_ffi::dirfd::rename(dfd, part, name); !r) {
    return before_rename(Phase::Rename, fmt::format("rename {} -> {}: {}", part, name, r.error().text()));
  }
  auto uncertain = [](Phase p, std::string e) { return std::unexpected(ReplaceFailure{p, std::move(e), true}); };
  if (auto f = injected(Phase::DirectorySync)) return uncertain(Phase::DirectorySync, *f);
  if (auto s = sync::dir_of(target); !s) {
    return uncertain(Phase::DirectorySync, fmt::format("sync {}: {}", target.parent_path().string(), s.error().text()));
  }
  if (auto f = injected(Phase::Receipt)) return uncertain(Phase::Receipt, *f);
  return {};
}

}  // namespace qor_capture::journal
