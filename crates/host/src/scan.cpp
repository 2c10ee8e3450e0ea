// The scan of one bundle: the gate, the executable's architecture, class
// discovery and each class's validation.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qor_hc_scan/scan.hpp"
#include "qor_hc_sys/lab_bundle.hpp"
#include "qor_json/read.hpp"

namespace qor_hc_scan {

namespace codec = qor_bridge::codec;
namespace plugin = qor_bridge::plugin;
using Named = codec::ScanFailure::Named;

namespace {

// What this build answers where a VST3 module would be opened or an Audio
// Unit registered: there is no SDK to load either with.
constexpr std::string_view kNoVst3 = "VST3 modules are not loaded in this build";
constexpr std::string_view kNoAu = "Audio Units are not hosted in this build";

codec::ScanFailure named(Named n) { return codec::ScanFailure{n, {}}; }

std::string sys_error(int err) { return std::strerror(err); }

/// 32 hexadecimal digits of either case, as 32 lower-case ones.
std::optional<std::string> class_id(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out += c;
  }
  return out;
}

std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

/// The name part of an Audio Unit component name ("Maker: Name").
std::string au_name(std::string_view component) {
  const auto colon = component.find(": ");
  return trimmed(colon == std::string_view::npos ? component : component.substr(colon + 2));
}

std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> string_of(const qor_json::Value& obj, std::string_view key) {
  const auto* v = obj.find(key);
  if (v == nullptr) return std::nullopt;
  auto s = v->get_string();
  if (!s) return std::nullopt;
  return std::string(*s);
}

}  // namespace

// ---- the executable's architecture ----

namespace macho {

std::string cpu_name(std::uint32_t type) {
  if (type == 0x01000007) return "x86_64";
  if (type == 0x0100000C) return "arm64";
  return fmt::format("cpu {:#x}", type);
}

Arch parse(std::string_view b) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  const auto be32 = [&](std::size_t i) { return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3); };
  const auto le32 = [&](std::size_t i) { return byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24; };
  if (b.size() < 4) return Arch{};
  std::vector<std::uint32_t> types;
  const std::uint32_t magic = be32(0);
  if (magic == 0xCAFEBABE || magic == 0xCAFEBABF) {
    const std::uint32_t count = b.size() >= 8 ? std::min<std::uint32_t>(be32(4), 64) : 0;
    const std::size_t stride = magic == 0xCAFEBABE ? 20 : 32;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t at = 8 + i * stride;
      if (at + 4 <= b.size()) types.push_back(be32(at));
    }
  } else if (le32(0) == 0xFEEDFACE || le32(0) == 0xFEEDFACF) {
    if (b.size() >= 8) types.push_back(le32(4));
  } else {
    return Arch{};
  }
  if (types.empty()) return Arch{};
  for (auto t : types)
    if (t == 0x0100000C) return Arch{Arch::Kind::HasArm64, {}};
  return Arch{Arch::Kind::OthersOnly, std::move(types)};
}

std::expected<std::string, std::string> executable(const std::string& bundle) {
  const std::string dir = bundle + "/Contents/MacOS";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(fmt::format("{}: {}", dir, sys_error(errno)));
  std::vector<std::string> kept;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept.push_back(path);
  }
  ::closedir(d);
  if (kept.size() != 1) return std::unexpected(fmt::format("{}: {} executables, not one", dir, kept.size()));
  return kept.front();
}

std::expected<Arch, std::string> arch_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(errno));
  char buf[4096];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(sys_error(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return parse(std::string_view(buf, got));
}

}  // namespace macho

// ---- discovery and validation ----

namespace validate {

std::uint64_t mtime_ms(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::optional<std::vector<plugin::ScanClass>> from_moduleinfo(const std::string& file, const std::string& bundle) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  auto root = qor_json::parse(*text);
  if (!root) return std::nullopt;
  const auto* factory = root->find("Factory Info");
  const auto* classes = root->find("Classes");
  if (factory == nullptr || classes == nullptr || !classes->is_array()) return std::nullopt;
  const auto vendor = string_of(*factory, "Vendor");
  if (!vendor) return std::nullopt;
  std::vector<plugin::ScanClass> out;
  const auto mtime = static_cast<std::int64_t>(mtime_ms(bundle));
  for (const auto& c : classes->as_array()) {
    auto cid = string_of(c, "CID"), category = string_of(c, "Category"), name = string_of(c, "Name"),
         version = string_of(c, "Version"), class_vendor = string_of(c, "Vendor"), sdk = string_of(c, "SDKVersion");
    if (!cid || !category || !name || !version || !class_vendor || !sdk) return std::nullopt;
    const auto* flags = c.find("Class Flags");
    if (flags == nullptr || !flags->get_u64()) return std::nullopt;
    const auto* cardinality = c.find("Cardinality");
    if (cardinality == nullptr || !cardinality->get_i64()) return std::nullopt;
    std::vector<std::string> subs;
    if (const auto* sub = c.find("Sub Categories")) {
      if (!sub->is_array()) return std::nullopt;
      for (const auto& s : sub->as_array()) {
        auto t = s.get_string();
        if (!t) return std::nullopt;
        subs.emplace_back(*t);
      }
    }
    if (*category != "Audio Module Class") continue;
    auto id = class_id(*cid);
    if (!id) continue;
    plugin::ScanClass k;
    k.format = plugin::PluginFormat::Vst3;
    k.path = bundle;
    k.bundleMtimeMs = mtime;
    k.source = plugin::ScanSource::ModuleInfo;
    k.classId = *id;
    k.category = *category;
    k.name = *name;
    k.categories = std::move(subs);
    k.vendor = *vendor;
    k.classVendor = *class_vendor;
    k.version = *version;
    k.sdkVersion = *sdk;
    out.push_back(std::move(k));
  }
  return out;
}

std::expected<std::vector<plugin::ScanClass>, std::string> discover_vst3(const std::string& bundle) {
  for (const char* rel : {"/Contents/Resources/moduleinfo.json", "/Contents/moduleinfo.json"}) {
    auto classes = from_moduleinfo(bundle + rel, bundle);
    if (classes && !classes->empty()) return std::move(*classes);
  }
  // The factory would be enumerated from the loaded module.
  return std::unexpected(fmt::format("Failed({})", codec::debug_text(kNoVst3)));
}

std::expected<std::vector<plugin::ScanClass>, std::string> discover_au(const std::string&) {
  return std::unexpected(fmt::format("Refused({})", codec::debug_text(kNoAu)));
}

std::optional<Target> target(const plugin::ScanClass& c) {
  if (c.format == plugin::PluginFormat::Au) {
    if (c.refused || !c.auCodes || !codec::check_au_codes(*c.auCodes)) return std::nullopt;
    return Target{au_name(c.componentName.value_or("")), c.auCodes->starts_with("61756d75"), true};
  }
  if (c.category != std::optional<std::string>("Audio Module Class") || c.instantiated == std::optional<bool>(false))
    return std::nullopt;
  if (!c.classId || !class_id(*c.classId)) return std::nullopt;
  const auto& subs = c.categories ? *c.categories : std::vector<std::string>{};
  if (c.source == plugin::ScanSource::Factory) {
    std::string joined;
    for (std::size_t i = 0; i < subs.size(); ++i) joined += (i > 0 ? "|" : "") + subs[i];
    joined = trimmed(joined);
    if (joined.empty()) joined = "Audio Module Class";
    for (auto& ch : joined)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return Target{trimmed(c.name.value_or("")), joined.find("instrument") != std::string::npos, false};
  }
  bool instrument = false;
  for (const auto& s : subs) instrument = instrument || s == "Instrument";
  return Target{c.name.value_or(""), instrument, false};
}

std::expected<void, Failure> validate(const Target& t, Step& step) {
  step.step("instantiate");
  return std::unexpected(Failure{named(Named::Instantiate), std::string(t.au ? kNoAu : kNoVst3)});
}

}  // namespace validate

// ---- the scan ----

std::string word(const codec::ScanFailure& failure) { return failure.word(); }

void set_failed(Report& report, codec::ScanFailure failure, std::string message) {
  report.scanned.outcome = codec::ScannedOutcome{false, std::move(failure), std::move(message)};
  report.scanned.classes.clear();
}

std::optional<plugin::PluginRef> plugin_ref(const plugin::ScanClass& c) {
  std::vector<qor_json::Member> m;
  if (c.format == plugin::PluginFormat::Vst3) {
    if (!c.classId) return std::nullopt;
    m = {{"format", qor_json::Value("vst3")},
         {"path", qor_json::Value(c.path)},
         {"classId", qor_json::Value(*c.classId)},
         {"name", qor_json::Value(trimmed(c.name.value_or("")))}};
  } else {
    if (c.refused || !c.auCodes) return std::nullopt;
    m = {{"format", qor_json::Value("au")},
         {"path", qor_json::Value(c.path)},
         {"auCodes", qor_json::Value(*c.auCodes)},
         {"name", qor_json::Value(au_name(c.componentName.value_or("")))}};
  }
  auto r = plugin::read_ref(qor_json::Value(qor_json::Object::from_members(std::move(m))));
  if (!r) return std::nullopt;
  return std::move(*r);
}

Report scan(const Request& request, Step& step) {
  Report report;
  report.scanned.path = request.path;
  report.scanned.format = request.format;
  const bool vst3 = request.format == codec::ScanFormat::Vst3;

  step.step("gate");
  auto bundle = qor_hc_sys::lab_bundle::LabBundle::check(request.path, vst3);
  if (!bundle) {
    set_failed(report, named(Named::NotFound), fmt::format("not a loadable plugin bundle: {}", bundle.error().text()));
    return report;
  }

  step.step("arch");
  auto exe = macho::executable(bundle->path);
  if (!exe) {
    set_failed(report, named(Named::NotFound), fmt::format("no executable: {}", exe.error()));
    return report;
  }
  auto arch = macho::arch_of(*exe);
  if (!arch) {
    set_failed(report, named(Named::NotFound), fmt::format("no executable: {}", arch.error()));
    return report;
  }
  if (arch->kind == macho::Arch::Kind::NotMachO) {
    set_failed(report, named(Named::Arch), "not a Mach-O executable; nothing loaded");
    return report;
  }
  if (arch->kind == macho::Arch::Kind::OthersOnly) {
    std::string names;
    for (std::size_t i = 0; i < arch->others.size(); ++i)
      names += (i > 0 ? ", " : "") + macho::cpu_name(arch->others[i]);
    set_failed(report, named(Named::Arch), fmt::format("{} only, no arm64 slice; nothing loaded", names));
    return report;
  }

  step.step("discover");
  auto classes = vst3 ? validate::discover_vst3(bundle->path) : validate::discover_au(bundle->path);
  if (!classes) {
    set_failed(report, named(Named::Instantiate), fmt::format("discovery: {}", classes.error()));
    return report;
  }
  if (classes->empty()) {
    set_failed(report, named(Named::NotFound), "no plugin classes");
    return report;
  }

  std::optional<validate::Failure> first_failure, first_refused;
  for (const auto& c : *classes) {
    if (c.format == plugin::PluginFormat::Au && c.refused) {
      const std::string entry = c.entry ? std::to_string(*c.entry) : "?";
      const std::string name = au_name(c.componentName.value_or(""));
      if (!first_refused)
        first_refused = validate::Failure{codec::ScanFailure::from_word("auCodes"),
                                          fmt::format("{}: AudioComponents entry {}: {}; not instantiated", name, entry,
                                                      *c.refused)};
      report.probe.validated.push_back(Validated{name, c.auCodes.value_or(""), "auCodes", false});
      continue;
    }
    auto t = validate::target(c);
    if (!t) continue;
    auto v = validate::validate(*t, step);
    if (!v && !first_failure)
      first_failure = validate::Failure{v.error().reason, fmt::format("{}: {}", t->name, v.error().message)};
    if (auto ref = plugin_ref(c)) report.probe.refs.push_back(std::move(*ref));
    const std::string identity =
        c.format == plugin::PluginFormat::Vst3 ? c.classId.value_or("") : c.auCodes.value_or("");
    report.probe.validated.push_back(Validated{t->name, identity,
                                               v ? std::nullopt : std::optional<std::string>(v.error().reason.word()),
                                               v.has_value()});
  }
  report.scanned.classes = *classes;
  if (first_failure || first_refused) {
    report.discovered = std::move(*classes);
    auto& f = first_failure ? *first_failure : *first_refused;
    set_failed(report, f.reason, f.message);
  }
  return report;
}

}  // namespace qor_hc_scan
