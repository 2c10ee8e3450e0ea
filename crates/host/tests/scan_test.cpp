// Scan mode: the bundle checks, and qor-host-child --scan as a process.
#include <sys/stat.h>

#include <fmt/format.h>

#include "child_fixture.hpp"
#include "qor_bridge/codec/scanned.hpp"
#include "qor_hc_scan/scan.hpp"
#include "qor_hc_sys/lab_bundle.hpp"

namespace host_test {
namespace {

namespace fs = std::filesystem;
namespace form_b = qor_bridge::codec::form_b;
using qor_hc_scan::elf::Arch;
using qor_hc_sys::lab_bundle::LabBundle;

// ELF headers as far as the machine: class, byte order, e_machine at 18.
std::string elf(int cls, int data, int machine) {
  // Everything not set below stays zero, including the version byte at offset 6, so the result is
  // enough to name a machine but is no loadable module.
  std::string h(64, '\0');
  // The literal is split because E and F are hex digits: written in one piece, the escape would
  // swallow the E after 7f.
  h.replace(0, 4,
            "\x7f"
            "ELF");
  h[4] = static_cast<char>(cls);
  h[5] = static_cast<char>(data);
  // The low byte goes first for little-endian data (1) and second otherwise. Machine 999 is
  // 0x03E7, so little-endian puts E7 at 18 and 03 at 19; big-endian 21 puts 0 at 18 and 21 at 19.
  h[data == 1 ? 18 : 19] = static_cast<char>(machine & 0xFF);
  h[data == 1 ? 19 : 18] = static_cast<char>(machine >> 8);
  return h;
}
// Passes the architecture check but not the system loader, so the tests below use it for bundles
// that must get as far as loading and fail there.
const std::string kX86 = elf(2, 1, 62);
const std::string kArm64 = elf(2, 1, 183);

// Makes missing parent folders first. The stream is a temporary, so the file is flushed and closed
// when the statement ends and a child started afterwards reads all of it.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ScanArch, ElfHeadersAsFarAsTheMachine) {
  struct Case {
    const char* what;
    std::string bytes;
    Arch::Kind kind;
    std::vector<std::string> others;
  };
  // The class counts as well as the machine: 62 is x86-64 in a 64-bit header but goes to the
  // others in a 32-bit one. The cut row keeps 19 bytes, which is one of the two machine bytes, and
  // must read as no ELF file rather than as a guess.
  const std::vector<Case> cases = {
      {"64-bit little-endian x86-64", kX86, Arch::Kind::HasX8664, {}},
      {"64-bit arm", kArm64, Arch::Kind::OthersOnly, {"aarch64"}},
      {"32-bit x86", elf(1, 1, 3), Arch::Kind::OthersOnly, {"i386"}},
      {"32-bit x86-64 (x32)", elf(1, 1, 62), Arch::Kind::OthersOnly, {"x86_64 (32-bit)"}},
      {"an unknown machine", elf(2, 1, 999), Arch::Kind::OthersOnly, {"machine 999"}},
      {"a big-endian ppc64", elf(2, 2, 21), Arch::Kind::OthersOnly, {"ppc64"}},
      {"a class that is neither", elf(3, 1, 62), Arch::Kind::NotElf, {}},
      {"cut before the machine", kX86.substr(0, 19), Arch::Kind::NotElf, {}},
      {"empty", "", Arch::Kind::NotElf, {}},
      {"a Mach-O file",
       std::string("\xCF\xFA\xED\xFE\x0C\x00\x00\x01") + std::string(56, '\0'),
       Arch::Kind::NotElf,
       {}},
  };
  for (const auto& c : cases) {
    const auto a = qor_hc_scan::elf::parse(c.bytes);
    EXPECT_EQ(a.kind, c.kind) << c.what;
    EXPECT_EQ(a.others, c.others) << c.what;
  }
}

TEST(ScanGate, BundlePathsResolveToAPlainBundleFolder) {
  TempDir dir;
  const auto& d = dir.path;
  // The ending is in upper case on purpose: the check accepts it and gives the path back with its
  // case unchanged.
  fs::create_directories(d / "Foo.VST3");
  fs::create_directories(d / "plain");
  fs::create_directory_symlink(d / "Foo.VST3", d / "Link.vst3");
  // The link has the right ending but its target has not. The refusal names the target, so the
  // ending is judged after links are resolved.
  fs::create_directory_symlink(d / "plain", d / "Plain.vst3");
  // Chains of 32 and 33 links ending at the bundle.
  fs::create_directory_symlink(d / "Foo.VST3", d / "l0");
  // The first argument is the target and the second the new link, so l1 points to l0, l2 to l1,
  // and so on up to l31.
  for (int i = 1; i <= 31; ++i) fs::create_directory_symlink(d / fmt::format("l{}", i - 1), d / fmt::format("l{}", i));
  // Long, then l30 down to l0, makes 1 + 31 = 32 links, the longest chain accepted.
  fs::create_directory_symlink(d / "l30", d / "Long.vst3");
  // One link more. After 32 steps (Deep, then l31 down to l1) the walk stands on l0, which is
  // still a link, so the refusal names l0.
  fs::create_directory_symlink(d / "l31", d / "Deep.vst3");
  write(d / "File.vst3", "x");
  struct Case {
    std::string path;
    std::string result;  ///< the accepted path, or the refusal's text
  };
  const std::string s = d.string();
  const std::vector<Case> cases = {
      {s + "/Foo.VST3", s + "/Foo.VST3"},
      {s + "/Link.vst3", s + "/Foo.VST3"},
      {s + "/Plain.vst3", "not a bundle of this format: " + s + "/plain"},
      {s + "/Long.vst3", s + "/Foo.VST3"},
      {s + "/Deep.vst3", "too many symlinks: " + s + "/l0"},
      {s + "/File.vst3", "not a bundle entry: " + s + "/File.vst3"},
      {s + "/Missing.vst3", "not a bundle entry: " + s + "/Missing.vst3"},
      {s + "/.vst3", "not a bundle of this format: " + s + "/.vst3"},
      {s + "/./Foo.VST3", "not a plain absolute path"},
      {s + "//Foo.VST3", "not a plain absolute path"},
      {s + "/Foo.VST3/", "not a plain absolute path"},
      {"Foo.vst3", "not a plain absolute path"},
  };
  for (const auto& c : cases) {
    auto r = LabBundle::check(c.path, true);
    // One string comparison serves both outcomes: the resolved path when accepted, the refusal's
    // text otherwise.
    EXPECT_EQ(r ? r->path : r.error().text(), c.result) << c.path;
  }
  // The same folder that passes with true is refused with false, so the flag decides whether this
  // ending is the wanted format.
  EXPECT_EQ(LabBundle::check(s + "/Foo.VST3", false).error().text(), "not a bundle of this format: " + s + "/Foo.VST3");
}

// ---- the scan child ----

struct ScanChild {
  // Tests reach through this member for raw requests, the socket, stderr and the exit status.
  Child c;
  // The child's longest step deadline unless a test is about the deadline: a
  // plug-in's state of 65 MiB takes over 20 s under ThreadSanitizer on two
  // loaded cores, too near the engine's 25 s to be only a bound.
  explicit ScanChild(std::uint64_t step_ms = 120000)
      : c(Spawn{{"--scan", "--step-ms", std::to_string(step_ms)}, true}) {
    // The greeting is done here, so a test starts with a child ready for requests. Tests about a
    // bad greeting or a special environment use Child directly.
    c.hello();
  }
  // Sends the request and returns its id without waiting. The id goes to scanned() or
  // expect_error(), which read the answer.
  std::uint64_t scan(qor_bridge::codec::ScanFormat format, const std::string& path) {
    return c.request_msg(kind::kScan, codec::Scan{format, path, codec::kDescriptionsBlobVersion});
  }
  /// The scanned event after the receipt of request `id`.
  form_b::ScannedLine scanned(std::uint64_t id) {
    // A scan is answered by two frames in this order: an empty reply under the request's id, then
    // an event with the result. Reading the event first would take the receipt for it.
    auto ack = c.expect_next();
    EXPECT_EQ(ack.id, id);
    EXPECT_EQ(ack.flags, codec::kFlagReply);
    EXPECT_EQ(ack.meta, "{}");
    // A bound only: a plug-in's state of 65 MiB takes a while under a sanitizer.
    auto f = c.expect_next(120s);
    EXPECT_EQ(f.kind, kind::kScanned) << f.meta;
    EXPECT_EQ(f.flags, codec::kFlagEvent);
    auto meta = form_b::parse_scanned_meta(f.meta);
    EXPECT_TRUE(meta.has_value()) << f.meta;
    // The fatal gtest assertions need a function returning void, so a failure here is recorded and
    // an empty line is returned for the caller to compare.
    if (!meta) return {};
    // The result travels in two parts, JSON in the meta and binary data in the blob, and is
    // complete after they are joined.
    auto line = form_b::with_blob(std::move(*meta), f.blob, true);
    EXPECT_TRUE(line.has_value()) << f.meta;
    return line ? std::move(*line) : form_b::ScannedLine{};
  }
  void expect_error(std::uint64_t id, std::int32_t code, std::string_view message) {
    auto f = c.expect_next();
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.flags, codec::kFlagsErrorReply);
    auto e = codec::meta_as<codec::ErrorReply>(f);
    ASSERT_TRUE(e.has_value()) << f.meta;
    EXPECT_EQ(e->code, code);
    // Compares the beginning alone, so a caller may give just the stable start of a message. A
    // message shorter than expected still fails.
    EXPECT_EQ(e->message.substr(0, message.size()), message) << e->message;
  }
  // Reads the reply before waiting for the exit, which checks that the child answers a shutdown
  // before it ends. Returns the exit status.
  int shutdown() {
    const auto id = c.request(kind::kShutdown, "{}");
    auto f = c.expect_next();
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.meta, "{}");
    return c.wait_exit();
  }
};

TEST(ScanChild, BundlesThatCannotBeLoadedFailWithTheirReason) {
  TempDir dir;
  const auto& d = dir.path;
  const std::string s = d.string();
  write(d / "File.vst3", "not a folder");
  fs::create_directories(d / "Empty.vst3");
  // Four bytes are enough to show a foreign file type. The module's name follows the bundle's:
  // Mac.vst3 is looked up as Mac.so.
  write(d / "Mac.vst3/Contents/x86_64-linux/Mac.so", "\xCF\xFA\xED\xFE");
  // There is no x86_64-linux folder here at all, yet the answer must name the architecture that
  // was found instead of a missing file.
  write(d / "Arm.vst3/Contents/aarch64-linux/Arm.so", kArm64);
  fs::create_directories(d / "Dir.vst3/Contents/x86_64-linux/Dir.so");
  // A module that is a link, inside the bundle and out of it.
  write(d / "Elsewhere/Out.so", kX86);
  fs::create_directories(d / "Out.vst3/Contents/x86_64-linux");
  // The target has an acceptable header, so the refusal can come from nothing but the link leading
  // out of the bundle.
  fs::create_symlink(d / "Elsewhere/Out.so", d / "Out.vst3/Contents/x86_64-linux/Out.so");
  // The write below goes through this link and lands in Elsewhere, so the module exists under the
  // path that is asked for.
  fs::create_directory_symlink(d / "Elsewhere", d / "Via.vst3");
  write(d / "Via.vst3/Contents/x86_64-linux/Via.so", kX86);
  // Has no module information, so its classes must come from the module itself. Loading fails
  // during discovery, and the detail starts with "discovery".
  write(d / "Bad.vst3/Contents/x86_64-linux/Bad.so", kX86);
  // The first file lists only a controller, so the second one is read.
  write(d / "Info.vst3/Contents/x86_64-linux/Info.so", kX86);
  write(d / "Info.vst3/Contents/Resources/moduleinfo.json",
        R"({"Factory Info":{"Vendor":"V"},"Classes":[{"CID":"0123456789ABCDEF0123456789ABCDEF","Category":)"
        R"("Component Controller Class","Name":"Ctl","Version":"1","Vendor":"V","SDKVersion":"3","Class Flags":0,)"
        R"("Cardinality":2147483647}]})");
  // Lists an audio class, so discovery succeeds without loading the module. The load fails later,
  // when the class is created, and the detail starts with the class name Gain.
  write(d / "Info.vst3/Contents/moduleinfo.json",
        R"({"Factory Info":{"Vendor":"V"},"Classes":[{"CID":"0123456789ABCDEF0123456789ABCDEF","Category":)"
        R"("Audio Module Class","Name":"Gain","Version":"1","Vendor":"V","SDKVersion":"3","Class Flags":0,)"
        R"("Cardinality":-1,"Sub Categories":["Fx"]}]})");
  fs::create_directories(d / "Unit.component");
  using F = qor_bridge::codec::ScanFormat;
  struct Case {
    F format;
    std::string path;
    std::string reason;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {F::Vst3, s + "/Missing.vst3", "notFound",
       "not a loadable plugin bundle: not a bundle entry: " + s + "/Missing.vst3"},
      {F::Vst3, s + "/File.vst3", "notFound", "not a loadable plugin bundle: not a bundle entry: " + s + "/File.vst3"},
      {F::Vst3, s + "/Empty.vst3", "notFound",
       "no executable: " + s + "/Empty.vst3/Contents/x86_64-linux/Empty.so: No such file or directory"},
      {F::Vst3, s + "/Dir.vst3", "notFound",
       "no executable: " + s + "/Dir.vst3/Contents/x86_64-linux/Dir.so: not a regular file"},
      {F::Vst3, s + "/Out.vst3", "notFound",
       "no executable: " + s + "/Out.vst3/Contents/x86_64-linux/Out.so: not a regular file"},
      {F::Vst3, s + "/Mac.vst3", "arch", "not an ELF executable of this machine; nothing loaded"},
      {F::Vst3, s + "/Arm.vst3", "arch", "aarch64 only, no x86_64 code; nothing loaded"},
      {F::Vst3, s + "/Bad.vst3", "instantiate",
       "discovery: Failed(\"" + s +
           "/Bad.vst3/Contents/x86_64-linux/Bad.so: ELF file version ident does not match current one\")"},
      {F::Vst3, s + "/Info.vst3", "instantiate",
       "Gain: " + s + "/Info.vst3: Failed(\"" + s +
           "/Info.vst3/Contents/x86_64-linux/Info.so: ELF file version ident does not match current one\")"},
      {F::Au, s + "/Unit.component", "instantiate",
       R"(discovery: Refused("Audio Units are not hosted on this platform"))"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    // A new process for each row, because a child serves one scan.
    ScanChild sc;
    const auto line = sc.scanned(sc.scan(tc.format, tc.path));
    EXPECT_EQ(line.path, tc.path);
    EXPECT_EQ(line.format, tc.format);
    EXPECT_FALSE(line.outcome.ok);
    EXPECT_EQ(line.outcome.reason.word(), tc.reason);
    EXPECT_EQ(line.outcome.detail, tc.detail);
    EXPECT_TRUE(line.classes.empty());
    // A failed scan is a normal result: it is reported in the event, and the child still ends with
    // 0.
    EXPECT_EQ(sc.shutdown(), 0);
    EXPECT_TRUE(sc.c.stderr_shows("[qor-host-child] scan: ")) << sc.c.stderr_text();
  }
  // A bundle reached through a link out of its folder is scanned where it resolves.
  ScanChild via;
  const auto line = via.scanned(via.scan(F::Vst3, s + "/Via.vst3"));
  EXPECT_EQ(line.outcome.reason.word(), "notFound");
}

std::string bundle(const std::string& name) { return std::string(QOR_VST3_BUNDLES) + "/" + name + ".vst3"; }

TEST(ScanChild, OurTestBundlesScanWithTheirClassesAndVerdicts) {
  using F = qor_bridge::codec::ScanFormat;
  struct Case {
    std::string bundle;
    std::string reason;  ///< empty when the bundle passes
    std::string detail;
    std::vector<std::string> names;  ///< the classes of a passing bundle
    std::string source;
  };
  // An empty reason marks a bundle that passes. Some bundles that refuse or throw are among these,
  // while a refused setup, a throwing activation or a refused state fails the scan.
  const std::vector<Case> cases = {
      {"QorGain", "", "", {"Qor Gain"}, "moduleinfo"},
      {"QorSine", "", "", {"Qor Sine"}, "moduleinfo"},
      {"QorView", "", "", {"Qor View"}, "factory"},
      // Rules real plug-ins break and hosts accept.
      {"QorQuirk_identity", "", "", {"Quirk identity"}, "factory"},
      {"QorQuirk_busPastEnd", "", "", {"Quirk busPastEnd"}, "factory"},
      {"QorQuirk_keepsContext", "", "", {"Quirk keepsContext"}, "factory"},
      {"QorFault_create_refuse", "", "", {"Fault create refuse"}, "factory"},
      {"QorFault_initialize_throw", "", "", {"Fault initialize throw"}, "factory"},
      {"QorFault_process_throw", "", "", {"Fault process throw"}, "factory"},
      {"QorFault_setup_refuse",
       "process",
       "Fault setup refuse: block 0 failed (or the prepare left no processor)",
       {},
       ""},
      {"QorFault_activate_throw",
       "process",
       "Fault activate throw: block 0 failed (or the prepare left no processor)",
       {},
       ""},
      {"QorFault_setState_refuse",
       "state",
       "Fault setState refuse: its own state was refused: component: Refused",
       {},
       ""},
      {"QorFault_setState_throw", "state", "Fault setState throw: its own state was refused: component: Threw", {}, ""},
      {"QorBigState", "state", "Qor Big State: the state does not frame as QORP: QORP refused (tooLarge)", {}, ""},
      {"QorNoEntry",
       "instantiate",
       R"(discovery: Failed("the bundle lacks ModuleEntry, ModuleExit or GetPluginFactory"))",
       {},
       ""},
      {"QorEntryFails", "instantiate", R"(discovery: Failed("ModuleEntry failed"))", {}, ""},
      {"QorNullFactory", "instantiate", R"(discovery: Failed("GetPluginFactory returned null"))", {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.bundle);
    ScanChild sc;
    const auto line = sc.scanned(sc.scan(F::Vst3, bundle(tc.bundle)));
    EXPECT_EQ(line.outcome.ok, tc.reason.empty()) << line.outcome.detail;
    if (!tc.reason.empty()) {
      EXPECT_EQ(line.outcome.reason.word(), tc.reason);
      // The table may hold just the start of a detail, so a longer text from the child still
      // matches.
      EXPECT_EQ(line.outcome.detail.substr(0, tc.detail.size()), tc.detail);
      EXPECT_TRUE(line.classes.empty());
    } else {
      std::vector<std::string> names;
      for (const auto& c : line.classes) {
        // A class without a name becomes an empty string and so fails the comparison of names
        // below, instead of being skipped.
        names.push_back(c.name.value_or(""));
        EXPECT_EQ(c.source, tc.source == "factory" ? qor_bridge::plugin::ScanSource::Factory
                                                   : qor_bridge::plugin::ScanSource::ModuleInfo);
      }
      // Compares count and order too, so an additional class fails the row.
      EXPECT_EQ(names, tc.names);
    }
    EXPECT_EQ(sc.shutdown(), 0);
  }
}

TEST(ScanChild, ACrashOrAHangInAPluginEndsTheScanChild) {
  // Sanitizers catch these signals and exit with a status of their own. With their handlers off,
  // the child dies of the signal itself, which is what wait_signal() is to see.
  const std::string keep = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  for (const auto& [name, sig] :
       {std::pair{"QorFault_create_crash", SIGSEGV}, {"QorFault_initialize_abort", SIGABRT}}) {
    SCOPED_TRACE(name);
    Child c(Spawn{{"--scan"}, true, {"ASAN_OPTIONS=" + keep, "TSAN_OPTIONS=" + keep}});
    c.hello();
    c.request_msg(kind::kScan,
                  codec::Scan{qor_bridge::codec::ScanFormat::Vst3, bundle(name), codec::kDescriptionsBlobVersion});
    EXPECT_EQ(c.wait_signal(), sig) << c.stderr_text();
  }
  // A short deadline makes the hang end quickly; with the default of 120000 ms the test would wait
  // two minutes.
  ScanChild sc(300);
  const auto id = sc.scan(qor_bridge::codec::ScanFormat::Vst3, bundle("QorFault_create_hang"));
  // The receipt arrives although the plug-in then hangs, so it is sent before the scan is finished
  // and says nothing about the result.
  EXPECT_EQ(sc.c.expect_next().id, id);
  EXPECT_EQ(sc.c.wait_exit(), 75);
  EXPECT_NE(sc.c.stderr_text().find("[qor-host-child] scan: step discover passed its 300 ms deadline (exit 75)\n"),
            std::string::npos)
      << sc.c.stderr_text();
}

TEST(ScanChild, OneScanPerProcessAndOnlyScanRequests) {
  ScanChild sc;
  auto id = sc.c.request(kind::kChainLoad, "{}");
  sc.expect_error(id, codec::kCodeNotServed, "not in scan mode");
  // Written by hand to carry a relative path. Neither this refusal nor the one before uses up the
  // process's single scan.
  id = sc.c.request(kind::kScan, R"({"format":"vst3","path":"rel/x.vst3"})");
  sc.expect_error(id, codec::kCodeBadMeta,
                  R"x(not a scan: BadMeta("scan.path \"rel/x.vst3\": not an absolute bundle path"))x");
  // Still ready for a valid scan.
  const auto line = sc.scanned(sc.scan(qor_bridge::codec::ScanFormat::Vst3, "/nonexistent-qor/Missing.vst3"));
  EXPECT_EQ(line.outcome.reason.word(), "notFound");
  // The same request again. The first scan failed with notFound and still counts, so this one is
  // refused as a repeat.
  id = sc.scan(qor_bridge::codec::ScanFormat::Vst3, "/nonexistent-qor/Missing.vst3");
  sc.expect_error(id, codec::kCodeRepeated, "one scan per process (D18)");
  // A refused repeat does not end the child: it goes on answering other requests until it is shut
  // down or the socket closes.
  id = sc.c.request(kind::kPing, "{}");
  EXPECT_EQ(sc.c.expect_next().id, id);
  // The engine closing the socket ends the child with 0 as well.
  ::shutdown(sc.c.sock(), SHUT_RDWR);
  EXPECT_EQ(sc.c.wait_exit(), 0);
}

TEST(ScanChild, EndsAndItsStatusSays) {
  {
    // A module information file that is a pipe nobody writes is passed over, not waited on
    // (a wait would outlast the deadline and end the child with no scanned line).
    TempDir dir;
    write(dir.path / "Stuck.vst3/Contents/x86_64-linux/Stuck.so", kX86);
    fs::create_directories(dir.path / "Stuck.vst3/Contents/Resources");
    // Opening a pipe for reading normally blocks until a writer opens it, so a plain open of this
    // file would hang.
    ASSERT_EQ(::mkfifo((dir.path / "Stuck.vst3/Contents/Resources/moduleinfo.json").c_str(), 0600), 0);
    ScanChild sc;
    const auto line = sc.scanned(sc.scan(qor_bridge::codec::ScanFormat::Vst3, (dir.path / "Stuck.vst3").string()));
    // Shows that the scan went on past the pipe to the module, whose bare header the loader
    // refuses.
    EXPECT_EQ(line.outcome.reason.word(), "instantiate");
    EXPECT_EQ(sc.shutdown(), 0);
  }
  {
    // Bytes that are no frame.
    ScanChild sc;
    sc.c.send_raw(std::vector<std::byte>(24, std::byte{0xEE}));
    EXPECT_EQ(sc.c.wait_exit(), 4);
    EXPECT_NE(sc.c.stderr_text().find("[qor-host-child] protocol error: "), std::string::npos) << sc.c.stderr_text();
  }
  {
    // A hello whose meta does not read.
    Child c(Spawn{{"--scan"}, true});
    // Uses Child because the constructor of ScanChild would already have sent a valid greeting.
    // The frame itself is well formed; the content alone is refused, with the same status 4 as
    // bytes that are no frame.
    c.request(kind::kHello, R"({"childId":5})");
    EXPECT_EQ(c.wait_exit(), 4);
  }
}

}  // namespace
}  // namespace host_test
