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
using qor_hc_scan::macho::Arch;
using qor_hc_sys::lab_bundle::LabBundle;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}
// Mach-O headers as far as the processor types.
const std::string kThinArm64 = bytes({0xCF, 0xFA, 0xED, 0xFE, 0x0C, 0x00, 0x00, 0x01});
const std::string kThinX86 = bytes({0xCF, 0xFA, 0xED, 0xFE, 0x07, 0x00, 0x00, 0x01});

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ScanArch, HeadersAsFarAsTheProcessorTypes) {
  std::string fat(8 + 2 * 20, '\0');
  fat.replace(0, 8, bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2}));
  fat.replace(8, 4, bytes({0x01, 0x00, 0x00, 0x07}));
  fat.replace(28, 4, bytes({0x01, 0x00, 0x00, 0x0C}));
  std::string fat_unknown = fat;
  fat_unknown.replace(28, 4, bytes({0x00, 0x00, 0x00, 0x12}));
  // 100 announced, only one record inside the bytes read.
  std::string fat_short = bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 100, 0x01, 0x00, 0x00, 0x07});
  struct Case {
    const char* what;
    std::string bytes;
    Arch::Kind kind;
    std::vector<std::uint32_t> others;
  };
  const std::vector<Case> cases = {
      {"universal with arm64 second", fat, Arch::Kind::HasArm64, {}},
      {"universal with an unknown type", fat_unknown, Arch::Kind::OthersOnly, {0x01000007, 0x12}},
      {"universal announcing more than it holds", fat_short, Arch::Kind::OthersOnly, {0x01000007}},
      {"universal without its count", bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0}), Arch::Kind::NotMachO, {}},
      {"thin arm64", kThinArm64, Arch::Kind::HasArm64, {}},
      {"thin x86_64", kThinX86, Arch::Kind::OthersOnly, {0x01000007}},
      {"thin in the other byte order",
       bytes({0xFE, 0xED, 0xFA, 0xCF, 0x01, 0x00, 0x00, 0x0C}),
       Arch::Kind::NotMachO,
       {}},
      {"empty", "", Arch::Kind::NotMachO, {}},
      {"an ELF file",
       "\x7f"
       "ELF\x02\x01\x01",
       Arch::Kind::NotMachO,
       {}},
  };
  for (const auto& c : cases) {
    const auto a = qor_hc_scan::macho::parse(c.bytes);
    EXPECT_EQ(a.kind, c.kind) << c.what;
    EXPECT_EQ(a.others, c.others) << c.what;
  }
  EXPECT_EQ(qor_hc_scan::macho::cpu_name(0x12), "cpu 0x12");
}

TEST(ScanGate, BundlePathsResolveToAPlainBundleFolder) {
  TempDir dir;
  const auto& d = dir.path;
  fs::create_directories(d / "Foo.VST3");
  fs::create_directories(d / "plain");
  fs::create_directory_symlink(d / "Foo.VST3", d / "Link.vst3");
  fs::create_directory_symlink(d / "plain", d / "Plain.vst3");
  // Chains of 32 and 33 links ending at the bundle.
  fs::create_directory_symlink(d / "Foo.VST3", d / "l0");
  for (int i = 1; i <= 31; ++i) fs::create_directory_symlink(d / fmt::format("l{}", i - 1), d / fmt::format("l{}", i));
  fs::create_directory_symlink(d / "l30", d / "Long.vst3");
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
    EXPECT_EQ(r ? r->path : r.error().text(), c.result) << c.path;
  }
  EXPECT_EQ(LabBundle::check(s + "/Foo.VST3", false).error().text(), "not a bundle of this format: " + s + "/Foo.VST3");
}

// ---- the scan child ----

struct ScanChild {
  Child c;
  explicit ScanChild(std::uint64_t step_ms = 25000) : c(Spawn{{"--scan", "--step-ms", std::to_string(step_ms)}, true}) {
    c.hello();
  }
  std::uint64_t scan(qor_bridge::codec::ScanFormat format, const std::string& path) {
    return c.request_msg(kind::kScan, codec::Scan{format, path, codec::kDescriptionsBlobVersion});
  }
  /// The scanned event after the receipt of request `id`.
  form_b::ScannedLine scanned(std::uint64_t id) {
    auto ack = c.expect_next();
    EXPECT_EQ(ack.id, id);
    EXPECT_EQ(ack.flags, codec::kFlagReply);
    EXPECT_EQ(ack.meta, "{}");
    auto f = c.expect_next();
    EXPECT_EQ(f.kind, kind::kScanned) << f.meta;
    EXPECT_EQ(f.flags, codec::kFlagEvent);
    auto meta = form_b::parse_scanned_meta(f.meta);
    EXPECT_TRUE(meta.has_value()) << f.meta;
    if (!meta) return {};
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
    EXPECT_EQ(e->message.substr(0, message.size()), message) << e->message;
  }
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
  write(d / "Linux.vst3/Contents/MacOS/Linux",
        "\x7f"
        "ELF\x02\x01\x01");
  write(d / "Two.vst3/Contents/MacOS/Two", kThinArm64);
  write(d / "Two.vst3/Contents/MacOS/.hidden", "");
  write(d / "Intel.vst3/Contents/MacOS/Intel", kThinX86);
  write(d / "Arm.vst3/Contents/MacOS/Arm", kThinArm64);
  fs::create_directory_symlink(d / "Arm.vst3", d / "Link.vst3");
  write(d / "Info.vst3/Contents/MacOS/Info", kThinArm64);
  // The first file lists only a controller, so the second one is read.
  write(d / "Info.vst3/Contents/Resources/moduleinfo.json",
        R"({"Factory Info":{"Vendor":"V"},"Classes":[{"CID":"0123456789ABCDEF0123456789ABCDEF","Category":)"
        R"("Component Controller Class","Name":"Ctl","Version":"1","Vendor":"V","SDKVersion":"3","Class Flags":0,)"
        R"("Cardinality":2147483647}]})");
  write(d / "Info.vst3/Contents/moduleinfo.json",
        R"({"Factory Info":{"Vendor":"V"},"Classes":[{"CID":"0123456789ABCDEF0123456789ABCDEF","Category":)"
        R"("Audio Module Class","Name":"Gain","Version":"1","Vendor":"V","SDKVersion":"3","Class Flags":0,)"
        R"("Cardinality":-1,"Sub Categories":["Fx"]}]})");
  write(d / "Unit.component/Contents/MacOS/Unit", kThinArm64);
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
       "no executable: " + s + "/Empty.vst3/Contents/MacOS: No such file or directory"},
      {F::Vst3, s + "/Two.vst3", "notFound",
       "no executable: " + s + "/Two.vst3/Contents/MacOS: 2 executables, not one"},
      {F::Vst3, s + "/Linux.vst3", "arch", "not a Mach-O executable; nothing loaded"},
      {F::Vst3, s + "/Intel.vst3", "arch", "x86_64 only, no arm64 slice; nothing loaded"},
      {F::Vst3, s + "/Arm.vst3", "instantiate", R"(discovery: Failed("VST3 modules are not loaded in this build"))"},
      {F::Vst3, s + "/Link.vst3", "instantiate", R"(discovery: Failed("VST3 modules are not loaded in this build"))"},
      {F::Vst3, s + "/Info.vst3", "instantiate", "Gain: VST3 modules are not loaded in this build"},
      {F::Au, s + "/Unit.component", "instantiate",
       R"(discovery: Refused("Audio Units are not hosted in this build"))"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    ScanChild sc;
    const auto line = sc.scanned(sc.scan(tc.format, tc.path));
    EXPECT_EQ(line.path, tc.path);
    EXPECT_EQ(line.format, tc.format);
    EXPECT_FALSE(line.outcome.ok);
    EXPECT_EQ(line.outcome.reason.word(), tc.reason);
    EXPECT_EQ(line.outcome.detail, tc.detail);
    EXPECT_TRUE(line.classes.empty());
    EXPECT_EQ(sc.shutdown(), 0);
    EXPECT_TRUE(sc.c.stderr_shows("[qor-host-child] scan: ")) << sc.c.stderr_text();
  }
}

TEST(ScanChild, OneScanPerProcessAndOnlyScanRequests) {
  ScanChild sc;
  auto id = sc.c.request(kind::kChainLoad, "{}");
  sc.expect_error(id, codec::kCodeNotServed, "not in scan mode");
  id = sc.c.request(kind::kScan, R"({"format":"vst3","path":"rel/x.vst3"})");
  sc.expect_error(id, codec::kCodeBadMeta,
                  R"x(not a scan: BadMeta("scan.path \"rel/x.vst3\": not an absolute bundle path"))x");
  // Still ready for a valid scan.
  const auto line = sc.scanned(sc.scan(qor_bridge::codec::ScanFormat::Vst3, "/nonexistent-qor/Missing.vst3"));
  EXPECT_EQ(line.outcome.reason.word(), "notFound");
  id = sc.scan(qor_bridge::codec::ScanFormat::Vst3, "/nonexistent-qor/Missing.vst3");
  sc.expect_error(id, codec::kCodeRepeated, "one scan per process (D18)");
  id = sc.c.request(kind::kPing, "{}");
  EXPECT_EQ(sc.c.expect_next().id, id);
  // The engine closing the socket ends the child with 0 as well.
  ::shutdown(sc.c.sock(), SHUT_RDWR);
  EXPECT_EQ(sc.c.wait_exit(), 0);
}

TEST(ScanChild, EndsAndItsStatusSays) {
  {
    // A step blocked past its deadline: the module information file is a pipe nobody writes.
    TempDir dir;
    write(dir.path / "Stuck.vst3/Contents/MacOS/Stuck", kThinArm64);
    fs::create_directories(dir.path / "Stuck.vst3/Contents/Resources");
    ASSERT_EQ(::mkfifo((dir.path / "Stuck.vst3/Contents/Resources/moduleinfo.json").c_str(), 0600), 0);
    ScanChild sc(300);
    const auto id = sc.scan(qor_bridge::codec::ScanFormat::Vst3, (dir.path / "Stuck.vst3").string());
    EXPECT_EQ(sc.c.expect_next().id, id);
    EXPECT_EQ(sc.c.wait_exit(), 75);
    EXPECT_NE(sc.c.stderr_text().find("[qor-host-child] scan: step discover passed its 300 ms deadline (exit 75)\n"),
              std::string::npos)
        << sc.c.stderr_text();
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
    c.request(kind::kHello, R"({"childId":5})");
    EXPECT_EQ(c.wait_exit(), 4);
  }
}

}  // namespace
}  // namespace host_test
