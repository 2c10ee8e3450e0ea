// The scan of one bundle: the gate, the executable's architecture, class
// discovery and each class's validation.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qor_bridge/qorp.hpp"
#include "qor_hc_scan/scan.hpp"
#include "qor_hc_sys/lab_bundle.hpp"
#include "qor_hc_sys/load_check.hpp"
#include "qor_hc_sys/vst3.hpp"
#include "qor_hc_vst3/vst3.hpp"
#include "qor_json/read.hpp"

namespace qor_hc_scan {

namespace codec = qor_bridge::codec;
namespace plugin = qor_bridge::plugin;
using Named = codec::ScanFailure::Named;

namespace {

// Audio Units are a format of another platform: nothing registers them here.
constexpr std::string_view kNoAu = "Audio Units are not hosted on this platform";

codec::ScanFailure named(Named n) { return codec::ScanFailure{n, {}}; }

std::string sys_error(int err) { return std::strerror(err); }

/// 32 hexadecimal digits of either case, as 32 lower-case ones.
std::optional<std::string> class_id(std::string_view text) {
  // A GUID written with braces and dashes has 38 characters and already fails here.
  if (text.size() != 32) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out += c;
  }
  return out;
}

// Compares against fixed characters, so the result does not depend on the locale. Text made only
// of white space becomes empty.
std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

/// The name part of an Audio Unit component name ("Maker: Name").
std::string au_name(std::string_view component) {
  const auto colon = component.find(": ");
  // Only the first separator counts: "Acme: Reverb: Large" gives "Reverb: Large". Without a
  // separator the whole text is the name.
  return trimmed(colon == std::string_view::npos ? component : component.substr(colon + 2));
}

// 1,048,576 bytes. A file of exactly this size is still accepted, since the test below is for
// more.
constexpr std::size_t kInfoCap = 1 << 20;

/// A regular file of at most 1 MiB, opened without following a link and
/// without waiting on a FIFO; none otherwise.
std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // Checks the descriptor that is already open, so the file examined is the very file that is
  // read, even if the path is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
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
    // Counts the bytes actually read and does not rely on the size from fstat, so a file that
    // grows meanwhile stays bounded. The buffer can exceed the cap by at most one 64 KiB read.
    if (out.size() > kInfoCap) {
      ::close(fd);
      const std::string line =
          fmt::format("[qor-hc-vst3] {}: larger than {} bytes; not read as module information\n", path, kInfoCap);
      (void)!::write(2, line.data(), line.size());
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// A missing key and a value of another type both give none, so callers cannot tell the two apart.
std::optional<std::string> string_of(const qor_json::Value& obj, std::string_view key) {
  const auto* v = obj.find(key);
  if (v == nullptr) return std::nullopt;
  auto s = v->get_string();
  if (!s) return std::nullopt;
  return std::string(*s);
}

}  // namespace

// ---- the executable's architecture ----

namespace elf {

// Maps the machine number of an ELF header to a name for messages. An unlisted number stays
// visible, for example "machine 50".
std::string machine_name(std::uint32_t machine) {
  switch (machine) {
    case 62: return "x86_64";
    case 3: return "i386";
    case 183: return "aarch64";
    case 40: return "arm";
    case 243: return "riscv";
    case 8: return "mips";
    case 20: return "ppc";
    case 21: return "ppc64";
    case 22: return "s390";
    default: return fmt::format("machine {}", machine);
  }
}

// Judges a file by its first 20 bytes: the magic, the class at offset 4, the byte order at 5 and
// the machine at 18 and 19. Shorter input or an unknown class or byte order gives the default
// Arch.
Arch parse(std::string_view b) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  // The literal is in two pieces because E is a hexadecimal digit and would otherwise be read as
  // part of the \x escape.
  if (b.size() < 20 || b.substr(0, 4) !=
                           "\x7f"
                           "ELF")
    return Arch{};
  const std::uint32_t cls = byte(4), data = byte(5);
  if ((cls != 1 && cls != 2) || (data != 1 && data != 2)) return Arch{};
  // The two bytes are joined in the file's own order: 3E 00 in a little-endian file and 00 3E in a
  // big-endian one both give 62.
  const std::uint32_t machine = data == 1 ? byte(18) | byte(19) << 8 : byte(18) << 8 | byte(19);
  if (cls == 2 && data == 1 && machine == 62) return Arch{Arch::Kind::HasX8664, {}};
  std::string name = machine_name(machine);
  // Machine 62 gets this far only as a 32-bit or big-endian file. The suffix keeps the failure
  // message from claiming that x86_64 is present and absent at once.
  if (machine == 62) name += cls == 1 ? " (32-bit)" : " (big-endian)";
  return Arch{Arch::Kind::OthersOnly, {std::move(name)}};
}

// Finds the bundle's module: "/p/Foo.vst3" leads to "/p/Foo.vst3/Contents/x86_64-linux/Foo.so". If
// only a build for another machine exists, that path is returned, and arch_of then tells the
// caller which machine it is for.
std::expected<std::string, std::string> executable(const std::string& bundle) {
  const auto slash = bundle.rfind('/');
  // With no slash, rfind returns npos and adding 1 wraps to 0, so the whole text is the file name.
  std::string stem = bundle.substr(slash + 1);
  if (stem.size() > 5) stem.resize(stem.size() - 5);  // the gate checked the ".vst3" suffix
  std::string module = fmt::format("{}/Contents/x86_64-linux/{}.so", bundle, stem);
  struct stat st{};
  if (::lstat(module.c_str(), &st) != 0) {
    // Saved at once, because the directory calls below overwrite errno and the message should give
    // the reason the first lookup failed.
    const int err = errno;
    // A module built only for another machine is reported as such.
    if (DIR* d = ::opendir((bundle + "/Contents").c_str())) {
      std::vector<std::string> others;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        // "-linux" alone is six characters long, so the size test demands something in front of
        // it.
        if (name.size() <= 6 || !name.ends_with("-linux")) continue;
        const std::string other = fmt::format("{}/Contents/{}/{}.so", bundle, name, stem);
        if (::lstat(other.c_str(), &st) == 0 && S_ISREG(st.st_mode)) others.push_back(other);
      }
      ::closedir(d);
      // readdir has no defined order. Sorting makes the choice repeatable: aarch64-linux wins over
      // i386-linux.
      std::sort(others.begin(), others.end());
      if (!others.empty()) module = others.front();
    }
    // Looks again even if the path changed, because the loop has overwritten st and the file type
    // test below needs the chosen module's data. If no other build was found, this fails as
    // before.
    if (::lstat(module.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", module, sys_error(err)));
  }
  // lstat does not follow a final link, so a module that is itself a symbolic link is refused
  // here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", module));
  char* real = ::realpath(module.c_str(), nullptr);
  // Catches links in the directories above the module, which the lstat test does not see. A path
  // that realpath cannot resolve counts as outside.
  const bool inside = real != nullptr && qor_hc_sys::load_check::inside(real, bundle);
  std::free(real);
  if (!inside) return std::unexpected(fmt::format("{}: resolves outside the bundle", module));
  return module;
}

// Reads at most the first 64 bytes and hands them to parse. A shorter file is not an error here;
// parse decides what it is.
std::expected<Arch, std::string> arch_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(errno));
  char buf[64];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the buffer is full or the
  // file ends.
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

}  // namespace elf

// ---- discovery and validation ----

namespace validate {

// Returns 0 when stat fails and also for times before 1970. Otherwise the nanoseconds are cut down
// to whole milliseconds: 12 s and 345,678,901 ns give 12345.
std::uint64_t mtime_ms(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Builds the class list from the JSON file alone, without loading the module. None means the file
// cannot be used; an empty list means it was well formed but named no usable audio class.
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
    // One incomplete entry discards the whole file. These checks come before the category filter,
    // so they apply to classes that are not audio modules too.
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
    // A malformed class id costs only this class, unlike the missing fields above, which reject
    // the file.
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
    // The vendor comes from the factory section and classVendor from the class itself, so the two
    // can differ.
    k.vendor = *vendor;
    k.classVendor = *class_vendor;
    k.version = *version;
    k.sdkVersion = *sdk;
    out.push_back(std::move(k));
  }
  return out;
}

namespace {

// Empty parts are kept: "Fx|Reverb" gives two entries and "Fx|" gives "Fx" and an empty one. Empty
// text gives no entries at all.
std::vector<std::string> split_bars(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t at = 0;
  for (;;) {
    const auto bar = text.find('|', at);
    out.push_back(text.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) return out;
    at = bar + 1;
  }
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

/// The factory's audio classes, each created once to learn whether it can be.
std::expected<std::vector<plugin::ScanClass>, std::string> from_factory(const std::string& bundle) {
  // Unlike the module information path, this opens the module itself, so the bundle's own code
  // takes part from here on.
  auto module = qor_hc_sys::vst3::Module::open(qor_hc_sys::lab_bundle::LabBundle{bundle, true});
  if (!module) return std::unexpected(module.error().debug());
  const std::string vendor = (*module)->factory_vendor();
  const auto mtime = static_cast<std::int64_t>(mtime_ms(bundle));
  std::vector<std::string> seen;
  std::vector<plugin::ScanClass> out;
  for (const auto& c : (*module)->classes()) {
    if (c.category != "Audio Module Class") continue;
    // Classes are told apart by trimmed, lower-case name and not by id: "Verb" and " verb " count
    // as one, and the first one listed is kept.
    const std::string key = lower(trimmed(c.name));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    plugin::ScanClass k;
    k.format = plugin::PluginFormat::Vst3;
    k.path = bundle;
    k.bundleMtimeMs = mtime;
    k.source = plugin::ScanSource::Factory;
    k.classId = qor_hc_vst3::desc::class_id_hex(c.cid);
    k.category = c.category;
    k.name = c.name;
    k.categories = split_bars(c.subcategories);
    k.vendor = vendor;
    k.classVendor = c.vendor;
    k.version = c.version;
    k.sdkVersion = c.sdk_version;
    auto instance = (*module)->create(c.cid);
    // A class that cannot be created stays in the list with instantiated = false, and target()
    // later passes over it. Its channel counts stay unset.
    k.instantiated = instance.has_value();
    if (instance) {
      k.inputs = instance->default_channels(true);
      k.outputs = instance->default_channels(false);
    }
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace

// Tries the two module information files in order, and asks the factory only if neither yields a
// class. An unusable file and one without audio classes are treated alike, so neither ends the
// discovery.
std::expected<std::vector<plugin::ScanClass>, std::string> discover_vst3(const std::string& bundle) {
  for (const char* rel : {"/Contents/Resources/moduleinfo.json", "/Contents/moduleinfo.json"}) {
    auto classes = from_moduleinfo(bundle + rel, bundle);
    if (classes && !classes->empty()) return std::move(*classes);
  }
  return from_factory(bundle);
}

std::expected<std::vector<plugin::ScanClass>, std::string> discover_au(const std::string&) {
  return std::unexpected(fmt::format("Refused({})", codec::debug_text(kNoAu)));
}

// Decides whether a discovered class can be validated and gathers what that needs. None is not a
// failure: scan() leaves such a class in its list but does not try it.
std::optional<Target> target(const plugin::ScanClass& c) {
  if (c.format == plugin::PluginFormat::Au) {
    if (c.refused || !c.auCodes || !codec::check_au_codes(*c.auCodes)) return std::nullopt;
    return Target{au_name(c.componentName.value_or("")), c.auCodes->starts_with("61756d75"), true};
  }
  // Only an explicit false rules a class out. Classes from module information were never created,
  // so their instantiated field is unset and they pass.
  if (c.category != std::optional<std::string>("Audio Module Class") || c.instantiated == std::optional<bool>(false))
    return std::nullopt;
  if (!c.classId || !class_id(*c.classId)) return std::nullopt;
  const auto& subs = c.categories ? *c.categories : std::vector<std::string>{};
  // The two sources are matched differently. Factory categories are joined, lower-cased and
  // searched, so "Fx|instruments" counts as an instrument; module information needs an entry that
  // is exactly "Instrument".
  if (c.source == plugin::ScanSource::Factory) {
    std::string joined;
    for (std::size_t i = 0; i < subs.size(); ++i) joined += (i > 0 ? "|" : "") + subs[i];
    joined = trimmed(joined);
    if (joined.empty()) joined = "Audio Module Class";
    for (auto& ch : joined)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return Target{
        trimmed(c.name.value_or("")), joined.find("instrument") != std::string::npos, false, c.path, *c.classId,
        trimmed(c.name.value_or(""))};
  }
  bool instrument = false;
  for (const auto& s : subs) instrument = instrument || s == "Instrument";
  // The first name keeps its white space for display, while the last one, used for loading, is
  // trimmed.
  return Target{c.name.value_or(""), instrument, false, c.path, *c.classId, trimmed(c.name.value_or(""))};
}

// Loads one class, processes audio, passes its state through a save and restore, and tears it
// down, returning at the first failure. Each step is announced before its work begins, so the last
// announced step names the stage in progress.
std::expected<void, Failure> validate(const Target& t, Step& step) {
  step.step("instantiate");
  if (t.au) return std::unexpected(Failure{named(Named::Instantiate), std::string(kNoAu)});
  auto cid = qor_hc_vst3::desc::parse_class_id(t.classId);
  if (!cid) return std::unexpected(Failure{named(Named::Instantiate), "the class id does not parse"});
  auto plugin = qor_hc_vst3::load(qor_hc_vst3::desc::Description{t.loadName, t.path, *cid}, t.instrument ? 0 : 2, 2);
  if (!plugin) return std::unexpected(Failure{named(Named::Instantiate), plugin.error()});

  constexpr std::uint32_t kFrames = 512;
  step.step("prepare");
  auto dsp = (*plugin)->prepare_mode(kFrames, false, 48000.0);

  step.step("process");
  {
    std::vector<float> a(kFrames), b(kFrames);
    std::span<float> lines[2] = {a, b};
    const qor_hc_proc::TimeInfo time{};
    // A MIDI note-on packed with the low byte first: status 0x90, key 60 and velocity 100,
    // together 0x643C90.
    const qor_hc_proc::MidiEvent note = qor_hc_proc::MidiEvent::short_event(0, 0x90 | 60 << 8 | 100 << 16);
    // Eight blocks of 512 frames make 4096 frames, about 85 ms at 48 kHz.
    for (std::uint32_t k = 0; k < 8; ++k) {
      // The same two buffers serve all the blocks, so they are cleared to keep one block's result
      // from becoming the next one's input.
      std::fill(a.begin(), a.end(), 0.0f);
      std::fill(b.begin(), b.end(), 0.0f);
      qor_hc_proc::DspBlock block{lines, 2, {}, &time, kFrames};
      // Only an instrument gets the note, and only in the first block; the other seven blocks run
      // without events.
      if (t.instrument && k == 0) block.midi = std::span<const qor_hc_proc::MidiEvent>(&note, 1);
      if (!dsp->process(block))
        return std::unexpected(
            Failure{named(Named::Process), fmt::format("block {} failed (or the prepare left no processor)", k)});
    }
  }

  step.step("state");
  auto chunks = (*plugin)->get_state_chunks();
  if (!chunks) return std::unexpected(Failure{named(Named::State), chunks.error()});
  const std::vector<std::byte> none;
  // A missing component chunk is framed as an empty one, whereas a missing controller chunk stays
  // missing. The empty vector is a named local because the span made from it must stay valid
  // during encoding.
  const auto& comp = chunks->component ? *chunks->component : none;
  std::optional<std::span<const std::byte>> ctrl;
  if (chunks->controller) ctrl = std::span<const std::byte>(*chunks->controller);
  auto framed = qor_bridge::qorp::encode(qor_bridge::qorp::Vst3Chunks{std::span<const std::byte>(comp), ctrl});
  if (!framed)
    return std::unexpected(
        Failure{named(Named::State), fmt::format("the state does not frame as QORP: {}", framed.error().text())});
  auto decoded = qor_bridge::qorp::decode(*framed);
  if (!decoded) return std::unexpected(Failure{named(Named::State), decoded.error().text()});
  const auto* v = std::get_if<qor_bridge::qorp::Vst3Chunks>(&*decoded);
  if (v != nullptr) {
    // The plugin gets back the decoded copy, not the chunks it returned, so this covers the
    // framing as well as the plugin's own restore. A partial restore counts as a failure too.
    const auto applied = (*plugin)->set_state_chunks(v->component, v->controller);
    if (const auto* p = std::get_if<qor_hc_proc::SetPartial>(&applied))
      return std::unexpected(Failure{named(Named::State), "its own state applied in part: " + p->text});
    if (const auto* f = std::get_if<qor_hc_proc::SetFailed>(&applied))
      return std::unexpected(Failure{named(Named::State), "its own state was refused: " + f->text});
  }

  step.step("teardown");
  // The processor goes before the plugin it came from. The early returns keep this order as well,
  // since locals are destroyed in reverse order of declaration.
  dsp.reset();
  plugin->reset();
  return {};
}

}  // namespace validate

// ---- the scan ----

std::string word(const codec::ScanFailure& failure) { return failure.word(); }

// Also empties the class list, so a caller that wants to keep the classes must store them
// elsewhere first.
void set_failed(Report& report, codec::ScanFailure failure, std::string message) {
  report.scanned.outcome = codec::ScannedOutcome{false, std::move(failure), std::move(message)};
  report.scanned.classes.clear();
}

// Builds the reference as JSON and passes it through read_ref, so whatever that reader refuses
// gives none here. A class without its identifier, or a refused Audio Unit, gives none before
// that.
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

// Goes through gate, architecture, discovery and validation, and a failure in one of the first
// three returns at once. The module is opened only after its header has shown 64-bit little-endian
// x86_64 code.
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
  // Audio Units carry no code this machine runs; their discovery says so.
  auto exe = vst3 ? elf::executable(bundle->path) : std::expected<std::string, std::string>(std::string());
  if (!exe) {
    set_failed(report, named(Named::NotFound), fmt::format("no executable: {}", exe.error()));
    return report;
  }
  auto arch =
      vst3 ? elf::arch_of(*exe) : std::expected<elf::Arch, std::string>(elf::Arch{elf::Arch::Kind::HasX8664, {}});
  if (!arch) {
    set_failed(report, named(Named::NotFound), fmt::format("no executable: {}", arch.error()));
    return report;
  }
  if (arch->kind == elf::Arch::Kind::NotElf) {
    set_failed(report, named(Named::Arch), "not an ELF executable of this machine; nothing loaded");
    return report;
  }
  if (arch->kind == elf::Arch::Kind::OthersOnly) {
    set_failed(report, named(Named::Arch),
               fmt::format("{} only, no x86_64 code; nothing loaded", fmt::join(arch->others, ", ")));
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

  // Only the first failure of each kind is kept for the outcome; the others appear only in the
  // probe's rows.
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
    // A class without a target leaves no row in the probe but does stay in the scanned classes.
    auto t = validate::target(c);
    if (!t) continue;
    auto v = validate::validate(*t, step);
    // The loop goes on after a failure, so the classes that follow are still validated and
    // reported.
    if (!v && !first_failure)
      first_failure = validate::Failure{v.error().reason, fmt::format("{}: {}", t->name, v.error().message)};
    // Recorded whether or not validation succeeded, so a reference here does not mean that the
    // class passed.
    if (auto ref = plugin_ref(c)) report.probe.refs.push_back(std::move(*ref));
    const std::string identity =
        c.format == plugin::PluginFormat::Vst3 ? c.classId.value_or("") : c.auCodes.value_or("");
    report.probe.validated.push_back(Validated{t->name, identity,
                                               v ? std::nullopt : std::optional<std::string>(v.error().reason.word()),
                                               v.has_value()});
  }
  // Copied and not moved, because on failure the same list is moved to discovered before
  // set_failed clears this one.
  report.scanned.classes = *classes;
  if (first_failure || first_refused) {
    report.discovered = std::move(*classes);
    // A real validation failure takes precedence over a refused entry, even when the refusal came
    // first. Either one fails the whole bundle, although other classes may have passed.
    auto& f = first_failure ? *first_failure : *first_refused;
    set_failed(report, f.reason, f.message);
  }
  return report;
}

}  // namespace qor_hc_scan
