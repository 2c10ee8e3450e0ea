// The flat layer against our test plug-ins (built into QOR_VST3_BUNDLES).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../../../ffi/tests/temp_folder.hpp"
#include "qor_vst3_abi/abi.hpp"
#include "qor_vst3_shim/shim.hpp"

namespace {

namespace fs = std::filesystem;
namespace v3 = qor_vst3_abi;

// QOR_VST3_BUNDLES has to be an absolute folder: the layer refuses a relative path with code 3
// before it looks for a module.
std::string bundle(const std::string& name) { return std::string(QOR_VST3_BUNDLES) + "/" + name + ".vst3"; }

// What one open call gave. err is filled for a failed open and stays empty otherwise; a module
// that did open belongs to the caller, who must close it.
struct Opened {
  int code = -1;
  std::string err;
  qor_vst3_module* module = nullptr;
};

Opened open(const std::string& path, std::size_t err_len = 512) {
  Opened o;
  // Pre-filled with 'x', so a failed call that writes nothing cannot pass for one that reported an
  // empty text. The buffer has at least one byte, while the call is still told the caller's
  // err_len.
  std::vector<char> err(std::max<std::size_t>(err_len, 1), 'x');
  o.code = qor_vst3_module_open(path.c_str(), &o.module, err.data(), err_len);
  // Read after a failure alone: on success nothing here relies on the call having put a NUL among
  // the 'x' bytes.
  if (o.code != 0) o.err = err.data();
  return o;
}

/// A folder removed at the end.
struct Scratch {
  fs::path path;
  Scratch() : path(temp_folder::make("qor-vst3-shim-")) {}
  // remove_all deletes a symbolic link itself and not what it points to, so the real QorGain
  // module that a test links to survives the clean-up.
  ~Scratch() { fs::remove_all(path); }
};

// Code 3 stands for a path refused as an argument, code 1 for a bundle that was looked at and
// could not be used. The texts are compared whole, so rewording one in the layer breaks this test.
TEST(ModuleOpen, RefusesWhatCannotBeAVst3ModuleWithItsText) {
  Scratch s;
  // A module that is a link to a module elsewhere, and one that is no ELF file.
  fs::create_directories(s.path / "Linked.vst3/Contents/x86_64-linux");
  // The link's target is a module that loads well from its own bundle, and the link has the name
  // the bundle calls for, so the refusal comes from the link and not from a broken or misnamed
  // file.
  fs::create_symlink(bundle("QorGain") + "/Contents/x86_64-linux/QorGain.so",
                     s.path / "Linked.vst3/Contents/x86_64-linux/Linked.so");
  fs::create_directories(s.path / "Text.vst3/Contents/x86_64-linux");
  std::ofstream(s.path / "Text.vst3/Contents/x86_64-linux/Text.so") << "not a module\n";
  const struct {
    std::string path;
    int code;
    std::string text;
  } cases[] = {
      {"relative/x.vst3", 3, "not an absolute path"},
      {"/nonexistent/Nope.vst3", 1, "cannot load the bundle"},
      {(s.path / "Linked.vst3").string(), 1, "cannot load the bundle"},
      {bundle("QorNoEntry"), 1, "the bundle lacks ModuleEntry, ModuleExit or GetPluginFactory"},
      {bundle("QorEntryFails"), 1, "ModuleEntry failed"},
      {bundle("QorNullFactory"), 1, "GetPluginFactory returned null"},
  };
  for (const auto& c : cases) {
    const auto o = open(c.path);
    EXPECT_EQ(o.code, c.code) << c.path;
    EXPECT_EQ(o.err, c.text) << c.path;
    // A refused open must hand out no module, which is also why these cases have nothing to close.
    EXPECT_EQ(o.module, nullptr);
  }
  // Kept out of the table because just the file's name is looked for; the rest of the wording is
  // not the layer's to fix.
  const auto text = open((s.path / "Text.vst3").string());
  EXPECT_EQ(text.code, 1);
  EXPECT_NE(text.err.find("Text.so"), std::string::npos) << text.err;  // the loader's own text
}

// The full text is "not an absolute path": with room for 4 bytes it is cut to "not" and the fourth
// byte is the NUL.
TEST(ModuleOpen, AFourByteBufferGetsThreeBytesAndANul) {
  EXPECT_EQ(open("relative/x.vst3", 4).err, "not");
  // Starts as a non-null value, so finding null afterwards proves that the failing call wrote it.
  // The same call shows that a null text buffer of length 0 is accepted.
  qor_vst3_module* m = reinterpret_cast<qor_vst3_module*>(1);
  EXPECT_EQ(qor_vst3_module_open("x", &m, nullptr, 0), 3);
  EXPECT_EQ(m, nullptr);
}

// Opens QorGain and makes a fresh plug-in for each test, so parameter changes, pending edits and
// prepared blocks do not carry over from one test to the next.
class Gain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = open(bundle("QorGain"));
    ASSERT_EQ(o.code, 0) << o.err;
    // Stored before the plug-in is created: GoogleTest runs TearDown even when an ASSERT in SetUp
    // fails, and the module must then still be closed.
    module_ = o.module;
    char err[512] = {};
    ASSERT_EQ(qor_vst3_plugin_create(module_, v3::make_uid(0x514F5247, 0x41494E00, 0, 1).data(), &plugin_, err, 512), 0)
        << err;
  }
  void TearDown() override {
    // The plug-in goes first, since its code lives in the module that the next call closes.
    qor_vst3_plugin_destroy(plugin_);
    qor_vst3_module_close(module_);
  }
  qor_vst3_module* module_ = nullptr;
  qor_vst3_plugin* plugin_ = nullptr;
};

TEST_F(Gain, ListsItsFactoryAndClasses) {
  char vendor[64];
  EXPECT_EQ(qor_vst3_factory_vendor(module_, vendor, sizeof vendor), 0);
  EXPECT_STREQ(vendor, "Qor Test Plugins");
  ASSERT_EQ(qor_vst3_class_count(module_), 2);
  qor_vst3_class_info c{};
  ASSERT_EQ(qor_vst3_class_get(module_, 0, &c), 0);
  EXPECT_STREQ(c.category, "Audio Module Class");
  EXPECT_STREQ(c.name, "Qor Gain");
  EXPECT_STREQ(c.vendor, "Qor Test Plugins");
  EXPECT_STREQ(c.sdk_version, "VST 3.7.14");
  EXPECT_STREQ(c.subcategories, "Fx");
  EXPECT_EQ(c.cardinality, 0x7FFFFFFF);
  // With two classes the valid indices are 0 and 1, so 2 is the first one past the end and answers
  // 1.
  EXPECT_EQ(qor_vst3_class_get(module_, 2, &c), 1);
}

TEST_F(Gain, DescribesBusesParametersUnitsAndItsMidiMapping) {
  // The counts start at -1 so that the 0 expected for events must have been written by the call.
  int in = -1, out = -1, ev = -1;
  ASSERT_EQ(qor_vst3_plugin_buses(plugin_, 2, 2, &in, &out, &ev), 0);
  EXPECT_EQ(in, 2);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(ev, 0);
  EXPECT_EQ(qor_vst3_plugin_buses(plugin_, 1, 1, &in, &out, &ev), 0);
  EXPECT_EQ(in, 1);
  EXPECT_EQ(qor_vst3_plugin_default_channels(plugin_, 1), 1);
  ASSERT_EQ(qor_vst3_param_count(plugin_), 3);
  const struct {
    std::uint32_t id;
    const char* title;
    const char* units;
    int unit;
    int steps;
  } params[] = {{0, "Gain", "x", 0, 0}, {1, "Latency", "samples", 1, 64}, {2, "Link", "", 0, 0}};
  // The table is in index order, and the ids happen to equal the indices in this plug-in. Latency
  // is the one parameter in unit 1; its 64 steps are what the latency test below computes with.
  for (int i = 0; i < 3; ++i) {
    qor_vst3_param_info p{};
    ASSERT_EQ(qor_vst3_param_get(plugin_, i, &p), 0);
    EXPECT_EQ(p.id, params[i].id);
    EXPECT_STREQ(p.title, params[i].title);
    EXPECT_STREQ(p.units, params[i].units);
    EXPECT_EQ(p.unit_id, params[i].unit);
    EXPECT_EQ(p.step_count, params[i].steps);
    EXPECT_EQ(p.flags & 1, 1);
  }
  qor_vst3_param_info p{};
  EXPECT_EQ(qor_vst3_param_get(plugin_, 3, &p), 1);
  ASSERT_EQ(qor_vst3_unit_count(plugin_), 2);
  // Neither 9 is a valid answer here, so both outputs are shown to be written. Unit 0 is the root
  // with parent -1, and unit 1 hangs below it.
  int id = 9, parent = 9;
  EXPECT_EQ(qor_vst3_unit_get(plugin_, 0, &id, &parent), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(parent, -1);
  EXPECT_EQ(qor_vst3_unit_get(plugin_, 1, &id, &parent), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(parent, 0);
  EXPECT_EQ(qor_vst3_unit_get(plugin_, 2, &id, &parent), 1);
  // Starts at 99 because the expected id is 0, the Gain parameter, which an untouched zero would
  // imitate.
  std::uint32_t pid = 99;
  EXPECT_EQ(qor_vst3_midi_mapping(plugin_, 3, 7, &pid), 0);
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(qor_vst3_midi_mapping(plugin_, 0, 8, &pid), 1);
}

TEST_F(Gain, ItsControllerAnnouncesLatencyAndEditsTheLinkItself) {
  EXPECT_EQ(qor_vst3_plugin_latency(plugin_), 16);
  // Latency has 64 steps, so the normalized 0.5 means 0.5 x 64 = 32 samples, up from the 16 it
  // starts with.
  EXPECT_EQ(qor_vst3_controller_set_param(plugin_, 1, 0.5), 0);
  EXPECT_EQ(qor_vst3_plugin_take_restart(plugin_), v3::kLatencyChanged);
  // Taking the restart flags clears them, so a second call finds 0 and one change is not handled
  // twice.
  EXPECT_EQ(qor_vst3_plugin_take_restart(plugin_), 0);
  EXPECT_EQ(qor_vst3_plugin_latency(plugin_), 32);
  // Setting Gain to 0.25 makes the plug-in itself move Link to 1 - 0.25 = 0.75. One edit is
  // queued, for id 2: the value set from the host's side does not come back as an edit.
  EXPECT_EQ(qor_vst3_controller_set_param(plugin_, 0, 0.25), 0);
  EXPECT_EQ(qor_vst3_plugin_edit_count(plugin_), 1u);
  std::uint32_t id = 0;
  double v = 0;
  ASSERT_EQ(qor_vst3_plugin_take_edit(plugin_, &id, &v), 1);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(v, 0.75);
  EXPECT_EQ(qor_vst3_plugin_take_edit(plugin_, &id, &v), 0);
  double got = 0;
  EXPECT_EQ(qor_vst3_controller_get_param(plugin_, 2, &got), 0);
  EXPECT_EQ(got, 0.75);
  EXPECT_EQ(qor_vst3_controller_set_param(plugin_, 7, 0.5), 1);
}

// Copies a state out of the layer: which is 0 for the component and 1 for the controller. The
// result is empty both for an empty state and for a failed read, so callers check code as well.
std::vector<std::uint8_t> state(qor_vst3_plugin* p, int which, int* code) {
  void* data = nullptr;
  std::size_t size = 0;
  *code = qor_vst3_state_get(p, which, &data, &size);
  std::vector<std::uint8_t> out;
  if (data != nullptr) out.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  // The layer allocated these bytes, so they go back through its own call, and not before they
  // have been copied.
  qor_vst3_free(data);
  return out;
}

TEST_F(Gain, StatesRoundTripAndForeignBytesAreRefused) {
  int code = -1;
  // Moves a parameter first, so that the states read next come from a plug-in that has been
  // changed since its creation.
  qor_vst3_controller_set_param(plugin_, 1, 0.5);
  const auto comp = state(plugin_, 0, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(comp.size(), 28u);
  const auto ctrl = state(plugin_, 1, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ctrl.size(), 12u);
  EXPECT_EQ(qor_vst3_state_set(plugin_, 0, comp.data(), comp.size()), 0);
  EXPECT_EQ(qor_vst3_state_set(plugin_, 1, ctrl.data(), ctrl.size()), 0);
  // Reading again after the restore must give the same bytes, which shows that setting a state
  // loses nothing the plug-in writes.
  EXPECT_EQ(state(plugin_, 0, &code), comp);
  EXPECT_EQ(state(plugin_, 1, &code), ctrl);
  const std::uint8_t junk[] = {1, 2, 3};
  EXPECT_EQ(qor_vst3_state_set(plugin_, 0, junk, 3), 3);
  EXPECT_EQ(qor_vst3_state_set(plugin_, 1, junk, 3), 3);
  int w = 0, h = 0, r = 0;
  // This plug-in has no editor, and both the probe and the creation say so with 3.
  EXPECT_EQ(qor_vst3_editor_probe(plugin_), 3);
  EXPECT_EQ(qor_vst3_editor_create(plugin_, &w, &h, &r), 3);
}

/// Lines and a realtime region for blocks of the gain.
struct Rig {
  // Prepares the plug-in on construction and leaves the result in code, which a test must check
  // before run. The plug-in is handed region's memory here, so the Rig has to outlive its
  // processing.
  explicit Rig(qor_vst3_plugin* p, int params = 8, int events = 8, int frames = 256)
      : p(p),
        region(qor_vst3_rt_bytes(params, events)),
        in(2, std::vector<float>(frames)),
        out(2, std::vector<float>(frames)) {
    // The limits must be the ones region was sized with: a region too small for them is refused
    // with 3.
    code = qor_vst3_plugin_prepare(p, frames, params, events, 0, region.data(), region.size(), 48000);
    ins = {in[0].data(), in[1].data()};
    outs = {out[0].data(), out[1].data()};
  }
  // Processes one block, with frames at most the count the Rig was built with. The block merely
  // points at the two lists, which live until the call returns.
  int run(int frames, std::vector<qor_vst3_param_point> points = {}, std::vector<qor_vst3_event> events = {}) {
    qor_vst3_block b{ins.data(),
                     2,
                     outs.data(),
                     2,
                     frames,
                     points.data(),
                     static_cast<int>(points.size()),
                     events.data(),
                     static_cast<int>(events.size()),
                     nullptr};
    return qor_vst3_plugin_process(p, &b);
  }
  qor_vst3_plugin* p;
  std::vector<std::uint8_t> region;
  std::vector<std::vector<float>> in, out;
  // Pointers into in and out: a copied Rig would still point at the buffers of the one it was
  // copied from.
  std::vector<float*> ins, outs;
  int code = -1;
};

TEST_F(Gain, ProcessesSampleExactAfterItsLatencyWithChangesWithinTheBlock) {
  // Capacities of zero need as much memory as capacities of one.
  EXPECT_EQ(qor_vst3_rt_bytes(0, 0), 16752u);
  EXPECT_EQ(qor_vst3_rt_bytes(1, 1), 16752u);
  // Nothing has been prepared yet, so there is nothing to reactivate; the same call answers 0 near
  // the end of this test.
  EXPECT_EQ(qor_vst3_plugin_reactivate(plugin_), 1);
  std::vector<std::uint8_t> small(100);
  EXPECT_EQ(qor_vst3_plugin_prepare(plugin_, 256, 8, 8, 0, small.data(), small.size(), 48000), 3);
  Rig rig(plugin_);
  ASSERT_EQ(rig.code, 0);
  for (int i = 0; i < 256; ++i) rig.in[0][i] = rig.in[1][i] = 1.0f;
  // Gain 1.0 until frame 100, then 0.5; the output lags the input by 16.
  ASSERT_EQ(rig.run(256, {{0, 100, 0.25}}), 0);
  for (int i = 0; i < 256; ++i) {
    // Frames 0 to 15 are silent, 16 to 99 carry 1.0 and 100 onwards 0.5. The gain acts on the
    // delayed sample: were it applied before the delay, the step would show at frame 116. The
    // normalized 0.25 stands for a gain of 0.5, and these values are exact in float, so no
    // tolerance is needed.
    const float want = i < 16 ? 0.0f : i < 100 ? 1.0f : 0.5f;
    ASSERT_EQ(rig.out[0][i], want) << i;
    ASSERT_EQ(rig.out[1][i], want) << i;
  }
  // Three runs (7, 9, 7) in a list of capacity 2: not processed.
  Rig two(plugin_, 2);
  ASSERT_EQ(two.code, 0);
  // The second stretch of 7 counts as a run of its own because 9 lies between them, which makes
  // three. The next block, with two runs, is processed again: a refusal does not stick.
  EXPECT_EQ(two.run(16, {{7, 0, 0.1}, {7, 1, 0.2}, {9, 0, 0.3}, {7, 2, 0.4}}), 1);
  EXPECT_EQ(two.run(16, {{0, 0, 0.5}, {1, 1, 0.25}}), 0);
  EXPECT_EQ(qor_vst3_plugin_reactivate(plugin_), 0);
  // Released while both rigs are alive. TearDown would come too late for that, as the rigs and
  // their regions are gone when the test body returns.
  EXPECT_EQ(qor_vst3_plugin_release(plugin_), 0);
}

TEST(Sine, OneObjectWithAnEmptyStateLongTitlesAndALoneSurrogate) {
  auto o = open(bundle("QorSine"));
  ASSERT_EQ(o.code, 0) << o.err;
  qor_vst3_plugin* p = nullptr;
  char err[512];
  ASSERT_EQ(qor_vst3_plugin_create(o.module, v3::make_uid(0x514F5253, 0x494E4500, 0, 1).data(), &p, err, 512), 0);
  int in = -1, out = -1, ev = -1;
  ASSERT_EQ(qor_vst3_plugin_buses(p, 0, 2, &in, &out, &ev), 0);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(ev, 1);
  qor_vst3_param_info info{};
  ASSERT_EQ(qor_vst3_param_get(p, 0, &info), 0);
  EXPECT_EQ(std::string(info.title), std::string(127, 'L'));  // the plug-in keeps 127 units and a 0
  ASSERT_EQ(qor_vst3_param_get(p, 1, &info), 0);
  // These bytes are U+FFFD in UTF-8, the replacement character: a surrogate without its partner
  // has no UTF-8 form of its own.
  EXPECT_STREQ(info.title, "\xEF\xBF\xBD");
  void* data = nullptr;
  // Starts at 9 so that the expected 0 must be written. An empty state still comes with a non-null
  // pointer, which sets it apart from no state, and that pointer has to be freed too.
  std::size_t size = 9;
  EXPECT_EQ(qor_vst3_state_get(p, 0, &data, &size), 0);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(size, 0u);
  qor_vst3_free(data);
  EXPECT_EQ(qor_vst3_state_set(p, 0, nullptr, 0), 0);

  // A note at frame 10 sounds from frame 10 with phase 0; CC 123's parameter ends it.
  std::vector<std::uint8_t> region(qor_vst3_rt_bytes(4, 4));
  ASSERT_EQ(qor_vst3_plugin_prepare(p, 64, 4, 4, 0, region.data(), region.size(), 48000), 0);
  std::vector<float> l(64), r(64);
  float* outs[] = {l.data(), r.data()};
  // Note 69 is the A of 440 Hz, the frequency in the expected sine below.
  qor_vst3_event note{10, 0, 0, 69, 1.0f, 0, 0, 0, 0};
  qor_vst3_param_point off{12, 40, 0.0};
  qor_vst3_block b{nullptr, 0, outs, 2, 64, &off, 1, &note, 1, nullptr};
  ASSERT_EQ(qor_vst3_plugin_process(p, &b), 0);
  for (int i = 0; i < 64; ++i) {
    // At i = 10 the sine's argument is 0, and frame 39 is the last that sounds, since the
    // parameter point takes effect at frame 40 itself.
    const double want = i < 10 || i >= 40 ? 0.0 : 0.1 * std::sin(2 * M_PI * 440.0 * (i - 10) / 48000.0);
    ASSERT_NEAR(l[i], want, 1e-6) << i;
  }
  qor_vst3_plugin_destroy(p);
  qor_vst3_module_close(o.module);
}

/// A fault class's instance, or the create code.
struct FaultCase {
  const char* step;
  const char* mode;
  int want;
};

// The last two words of the id are the step and mode numbers of the fault plug-in's own enums, so
// reordering those enums changes which class these tests create.
v3::Uid fault_cid(int step, int mode) {
  return v3::make_uid(0x514F5246, 0x41554C54, static_cast<std::uint32_t>(step), static_cast<std::uint32_t>(mode));
}

TEST(Fault, ThrowingAndRefusingPluginsAnswerTheirCodesAtEachStep) {
  auto o = open(bundle("QorFault"));
  ASSERT_EQ(o.code, 0) << o.err;
  // Eight steps times five modes.
  EXPECT_EQ(qor_vst3_class_count(o.module), 40);
  // These repeat the plug-in's mode numbers. Modes 0 to 2 are crash, abort and hang, which would
  // end or block this test program, so they are not created here.
  enum { kThrow = 3, kRefuse = 4 };
  // create: the codes of the layer's own creation.
  for (const auto& [mode, code, text] :
       {std::tuple{kThrow, 2, ""}, {kRefuse, 1, "createInstance (IComponent) failed"}}) {
    qor_vst3_plugin* p = nullptr;
    char err[512] = {};
    EXPECT_EQ(qor_vst3_plugin_create(o.module, fault_cid(0, mode).data(), &p, err, 512), code);
    EXPECT_STREQ(err, text);
    EXPECT_EQ(p, nullptr);
  }
  for (const auto& [mode, code, text] : {std::tuple{kThrow, 2, ""}, {kRefuse, 1, "IComponent::initialize failed"}}) {
    qor_vst3_plugin* p = nullptr;
    char err[512] = {};
    EXPECT_EQ(qor_vst3_plugin_create(o.module, fault_cid(1, mode).data(), &p, err, 512), code);
    EXPECT_STREQ(err, text);
  }
  // Creates an instance whose fault lies in a later step. A failure is recorded and gives null, so
  // the caller checks the pointer, and it also has to destroy the plug-in.
  const auto made = [&](int step, int mode) {
    qor_vst3_plugin* p = nullptr;
    char err[512] = {};
    EXPECT_EQ(qor_vst3_plugin_create(o.module, fault_cid(step, mode).data(), &p, err, 512), 0) << err;
    return p;
  };
  // The code expected from each call in turn. Setup (2) and activate (3) both surface in prepare,
  // so {3, kThrow, 2, 0, 0, 0} means prepare answers 2 and the other calls 0. Process is 4,
  // getState 5, setState 6 and terminate 7, whose faults show up in none of the four.
  const struct {
    int step;
    int mode;
    int prepare, process, get, set;
  } cases[] = {
      {2, kThrow, 2, 0, 0, 0},  {2, kRefuse, 1, 0, 0, 0}, {3, kThrow, 2, 0, 0, 0},  {3, kRefuse, 1, 0, 0, 0},
      {4, kThrow, 0, 2, 0, 0},  {4, kRefuse, 0, 1, 0, 0}, {5, kRefuse, 0, 0, 1, 0}, {6, kThrow, 0, 0, 0, 2},
      {6, kRefuse, 0, 0, 0, 3}, {7, kThrow, 0, 0, 0, 0},  {7, kRefuse, 0, 0, 0, 0},
  };
  // A component that throws from getState throws while the layer syncs its
  // controller at creation.
  qor_vst3_plugin* none = nullptr;
  EXPECT_EQ(qor_vst3_plugin_create(o.module, fault_cid(5, kThrow).data(), &none, nullptr, 0), 2);
  for (const auto& c : cases) {
    auto* p = made(c.step, c.mode);
    ASSERT_NE(p, nullptr);
    std::vector<std::uint8_t> region(qor_vst3_rt_bytes(2, 2));
    EXPECT_EQ(qor_vst3_plugin_prepare(p, 32, 2, 2, 0, region.data(), region.size(), 48000), c.prepare) << c.step;
    std::vector<float> l(32), r(32);
    float* ch[] = {l.data(), r.data()};
    // The process step fails once parameter 0 reaches 0.5; without this point the step 4 cases
    // would pass their input through and answer 0.
    qor_vst3_param_point arm{0, 0, 1.0};
    // Input and output share the same buffers, so the block is processed in place.
    qor_vst3_block b{ch, 2, ch, 2, 32, &arm, 1, nullptr, 0, nullptr};
    EXPECT_EQ(qor_vst3_plugin_process(p, &b), c.process) << c.step;
    void* data = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(qor_vst3_state_get(p, 0, &data, &size), c.get) << c.step;
    qor_vst3_free(data);
    // These four bytes are the state a healthy instance starts with.
    EXPECT_EQ(qor_vst3_state_set(p, 0, "QFS1", 4), c.set) << c.step;
    qor_vst3_plugin_destroy(p);  // a throwing terminate is swallowed here
  }
  qor_vst3_module_close(o.module);
}

// Plays the host's window: the layer calls set and get with ctx pointing at this object, which
// must therefore live as long as the editor is attached. sets counts the resizes that arrive.
struct Window {
  double w = 0, h = 0;
  int sets = 0;
  static int set(void* ctx, double w, double h) {
    auto* win = static_cast<Window*>(ctx);
    win->w = w;
    win->h = h;
    ++win->sets;
    return 0;
  }
  static int get(void* ctx, double* w, double* h) {
    *w = static_cast<Window*>(ctx)->w;
    *h = static_cast<Window*>(ctx)->h;
    return 0;
  }
};

TEST(Editor, AViewOf5By2000IsMade10By2000AndFollowsItsResizes) {
  auto o = open(bundle("QorView"));
  ASSERT_EQ(o.code, 0) << o.err;
  qor_vst3_plugin* p = nullptr;
  char err[512];
  ASSERT_EQ(qor_vst3_plugin_create(o.module, v3::make_uid(0x514F5256, 0x49455700, 0, 1).data(), &p, err, 512), 0);
  int w = 0, h = 0, resizable = 0;
  // The probe's view is released at once: the editor's own is made after it.
  EXPECT_EQ(qor_vst3_editor_probe(p), 0);
  ASSERT_EQ(qor_vst3_editor_create(p, &w, &h, &resizable), 0);
  EXPECT_EQ(qor_vst3_editor_probe(p), 0);
  // The view reports 5 x 2000 and the width is raised to 10. That minimum is not the view's own,
  // whose size check would have made it 100.
  EXPECT_EQ(w, 10);
  EXPECT_EQ(h, 2000);
  EXPECT_EQ(resizable, 1);
  // One editor at a time: a second creation is refused while the first is open, although a probe
  // is still answered.
  EXPECT_EQ(qor_vst3_editor_create(p, &w, &h, &resizable), 3);
  Window win{10, 2000};
  // A null parent is refused, yet the editor remains usable and the next attach succeeds.
  EXPECT_EQ(qor_vst3_editor_attach(p, nullptr, Window::set, Window::get, &win), 1);
  // Not a real window handle; the test view compares its parent with null and does nothing else
  // with it.
  ASSERT_EQ(qor_vst3_editor_attach(p, reinterpret_cast<void*>(0x1234), Window::set, Window::get, &win), 0);
  EXPECT_EQ(win.sets, 1);  // the view asked for 320 x 240 once attached
  EXPECT_EQ(win.w, 320);
  EXPECT_EQ(win.h, 240);
  double dw = 50, dh = 20;
  // The view allows 100 x 50 up to 4000 x 4000, so the wished 50 x 20 is raised to 100 x 50,
  // written back through the same two variables.
  EXPECT_EQ(qor_vst3_editor_user_resize(p, 0, &dw, &dh), 1);
  EXPECT_EQ(dw, 100);
  EXPECT_EQ(dh, 50);
  EXPECT_EQ(qor_vst3_editor_user_resize(p, 1, &dw, &dh), 1);
  EXPECT_EQ(qor_vst3_editor_close(p), 0);
  EXPECT_EQ(qor_vst3_editor_close(p), 3);
  // With the editor closed there is no view left to ask, and the answer is 0 where it was 1
  // before.
  EXPECT_EQ(qor_vst3_editor_user_resize(p, 0, &dw, &dh), 0);
  qor_vst3_plugin_destroy(p);
  qor_vst3_module_close(o.module);
}

}  // namespace
