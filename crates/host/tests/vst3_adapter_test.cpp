// The VST3 adapter and its processor, in process, against our test plug-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../ffi/tests/temp_folder.hpp"
#include "qor_bridge/params.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/arena.hpp"
#include "qor_hc_sys/alloc_count.hpp"
#include "qor_hc_sys/load_check.hpp"
#include "qor_hc_vst3/vst3.hpp"

namespace {

namespace vst3 = qor_hc_vst3;
using qor_hc_proc::MidiEvent;

std::string plugin_bundle(const std::string& name) { return std::string(QOR_VST3_BUNDLES) + "/" + name + ".vst3"; }

vst3::desc::Description gain_desc() {
  return {"Qor Gain", plugin_bundle("QorGain"), *vst3::desc::parse_class_id("514F524741494E000000000000000001")};
}
vst3::desc::Description frames_desc() {
  return {"Qor Frames", plugin_bundle("QorFrames"), *vst3::desc::parse_class_id("514F524652414D450000000000000001")};
}
vst3::desc::Description sine_desc() {
  return {"Qor Sine", plugin_bundle("QorSine"), *vst3::desc::parse_class_id("514f5253494e45000000000000000001")};
}

struct Arena : ::testing::Test {
  static void SetUpTestSuite() { qor_ffi::arena::RtArena::global().init(); }
};

TEST(Vst3Desc, ClassIdsAreThirtyTwoHexDigits) {
  EXPECT_FALSE(vst3::desc::parse_class_id(std::string(31, 'a')));
  EXPECT_FALSE(vst3::desc::parse_class_id(std::string(33, 'a')));
  EXPECT_FALSE(vst3::desc::parse_class_id(std::string(30, 'a') + "\xC3\xA9"));
  EXPECT_FALSE(vst3::desc::parse_class_id(std::string(31, 'a') + "g"));
  const auto cid = vst3::desc::parse_class_id("0123456789ABCDEFabcdef0123456789");
  ASSERT_TRUE(cid);
  EXPECT_EQ(vst3::desc::class_id_hex(*cid), "0123456789abcdefabcdef0123456789");
}

using Vst3Adapter = Arena;

TEST_F(Vst3Adapter, LoadsOnceLooksUpClassesAndDescribesParameters) {
  const auto missing = vst3::load({"X", "relative/X.vst3", {}}, 2, 2);
  EXPECT_EQ(missing.error(), "not an absolute path: relative/X.vst3");
  auto wrong = gain_desc();
  wrong.cid[15] = 9;
  EXPECT_EQ(vst3::load(wrong, 2, 2).error(), "no Audio Module class of " + wrong.path +
                                                 " has the class id 514f524741494e000000000000000009 (\"Qor Gain\")");
  // Another test of this process may have opened the bundle already.
  const std::size_t before = vst3::open_modules();
  auto a = vst3::load(gain_desc(), 2, 2);
  ASSERT_TRUE(a) << a.error();
  auto b = vst3::load(gain_desc(), 2, 2);
  ASSERT_TRUE(b) << b.error();
  const std::size_t opened = vst3::open_modules();
  EXPECT_LE(opened, before + 1) << "two instances of one bundle share its module";
  EXPECT_GE(opened, 1u);
  auto& p = **a;
  EXPECT_EQ(p.name(), "Qor Gain");
  EXPECT_EQ(p.latency(), 16u);
  ASSERT_EQ(p.param_count(), 3u);
  EXPECT_EQ(p.param_name(1), "Latency");
  EXPECT_EQ(p.param_name(3), "");
  const auto m = p.param_meta(1);
  EXPECT_EQ(m.label, "samples");
  EXPECT_EQ(m.stepCount, 64u);
  EXPECT_FLOAT_EQ(m.defaultValue, 0.25f);
  EXPECT_TRUE(m.automatable);
  // The list order is the units' order over the plug-in's two units.
  const auto order = qor_bridge::params::vst3_unit_order({{0, -1}, {1, 0}}, {0, 1, 0});
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(p.param_meta(i).order, order[i]) << i;
  EXPECT_EQ(p.param_meta(3).label, "");
  p.set_param(3, 0.5f);
  EXPECT_EQ(p.dropped_params(), 1u);
  EXPECT_EQ(p.host_set(9, 0.5f).error(), "no parameter 9");
  a->reset();
  b->reset();
  // The module stays open once its last instance went, and the next load takes it.
  EXPECT_EQ(vst3::open_modules(), opened);
  EXPECT_TRUE(vst3::load(gain_desc(), 2, 2));
  EXPECT_EQ(vst3::open_modules(), opened);
}

TEST_F(Vst3Adapter, StatesAppliedInPartOrRefusedSayWhich) {
  auto p = vst3::load(gain_desc(), 2, 2);
  ASSERT_TRUE(p);
  const std::vector<std::byte> junk(3, std::byte{1});
  auto chunks = (*p)->get_state_chunks();
  ASSERT_TRUE(chunks && chunks->component && chunks->controller);
  const auto only_ctrl = (*p)->set_state_chunks(std::nullopt, std::span<const std::byte>(junk));
  ASSERT_TRUE(std::holds_alternative<qor_hc_proc::SetFailed>(only_ctrl));
  EXPECT_EQ(std::get<qor_hc_proc::SetFailed>(only_ctrl).text, "controller: Refused");
  const auto part =
      (*p)->set_state_chunks(std::span<const std::byte>(*chunks->component), std::span<const std::byte>(junk));
  ASSERT_TRUE(std::holds_alternative<qor_hc_proc::SetPartial>(part));
  EXPECT_EQ(std::get<qor_hc_proc::SetPartial>(part).text, "controller: Refused");
  const auto bad = (*p)->set_state_chunks(std::span<const std::byte>(junk), std::nullopt);
  EXPECT_EQ(std::get<qor_hc_proc::SetFailed>(bad).text, "component: Refused");
  EXPECT_TRUE(std::holds_alternative<qor_hc_proc::SetApplied>(
      (*p)->set_state_chunks(std::span<const std::byte>(*chunks->component),
                             std::span<const std::byte>(*chunks->controller))));
}

TEST_F(Vst3Adapter, PollAsksForAReactivationWhenTheLatencyMoved) {
  auto p = vst3::load(gain_desc(), 2, 2);
  ASSERT_TRUE(p);
  auto dsp = (*p)->prepare_mode(128, false, 48000);
  EXPECT_EQ((*p)->poll(), 0u);
  ASSERT_TRUE((*p)->host_set(1, 0.5f));
  EXPECT_EQ((*p)->poll(), 2u);
  ASSERT_TRUE(dsp->reactivate());
  EXPECT_EQ((*p)->latency(), 32u);
  // The same latency again: the flag alone asks for nothing.
  ASSERT_TRUE((*p)->host_set(1, 0.25f));
  ASSERT_TRUE((*p)->host_set(1, 0.5f));
  EXPECT_EQ((*p)->poll(), 0u);
  EXPECT_EQ((*p)->edits(), 0u);
  ASSERT_TRUE((*p)->host_set(0, 0.3f));
  EXPECT_EQ((*p)->edits(), 1u);  // the controller edited its link
}

/// Lines of `frames` samples and a block over them.
struct Lines {
  Lines(std::uint32_t n, std::uint32_t frames, float value) : data(n, std::vector<float>(frames, value)) {
    for (auto& d : data) spans.emplace_back(d);
  }
  qor_hc_proc::DspBlock block(std::span<const MidiEvent> midi = {}) {
    return {spans.data(), static_cast<std::uint32_t>(spans.size()), midi, &time,
            static_cast<std::uint32_t>(data[0].size())};
  }
  std::vector<std::vector<float>> data;
  std::vector<std::span<float>> spans;
  qor_hc_proc::TimeInfo time{};
};

TEST_F(Vst3Adapter, ProcessorMapsChannelsAndNeverAllocates) {
  auto stereo = vst3::load(gain_desc(), 2, 2);
  ASSERT_TRUE(stereo);
  auto dsp = (*stereo)->prepare_mode(64, false, 48000);
  EXPECT_EQ(dsp->io().outs, 2u);
  Lines one(1, 64, 1.0f);
  EXPECT_FALSE(dsp->process(one.block()));  // a stereo output with one line and no extra outputs
  EXPECT_EQ(one.data[0][20], 1.0f);
  Lines two(2, 64, 1.0f);
  // Two writes before a block: the later one is the value delivered.
  (*stereo)->set_param(0, 0.1f);
  (*stereo)->set_param(0, 0.25f);
  EXPECT_TRUE((*stereo)->host_set_pending());
  const MidiEvent cc = MidiEvent::short_event(40, 0xB0 | 7 << 8 | 127 << 16);
  {
    const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
    const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    EXPECT_TRUE(dsp->process(two.block(std::span<const MidiEvent>(&cc, 1))));
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), before);
  }
  EXPECT_FALSE((*stereo)->host_set_pending());
  EXPECT_FLOAT_EQ(two.data[0][30], 0.5f);  // 2 x 0.25
  EXPECT_FLOAT_EQ(two.data[1][50], 2.0f);  // CC 7 at 127 from frame 40
  EXPECT_FLOAT_EQ(two.data[1][39], 0.5f);
  dsp.reset();

  // A mono plug-in on two lines writes line 0 and leaves line 1 as it came.
  auto mono = vst3::load(gain_desc(), 1, 1);
  ASSERT_TRUE(mono);
  auto m = (*mono)->prepare_mode(64, false, 48000);
  EXPECT_EQ(m->io().ins, 1u);
  Lines pair(2, 64, 0.75f);
  EXPECT_TRUE(m->process(pair.block()));
  EXPECT_EQ(pair.data[0][10], 0.0f);  // still inside the latency
  EXPECT_FLOAT_EQ(pair.data[0][40], 0.75f);
  EXPECT_EQ(pair.data[1][40], 0.75f);
}

// A value the host set (the gain's, the frames plug-in's level, which only a
// block with frames takes) is in the component state read next, whether the
// chain runs blocks meanwhile or none at all (nothing plays).
TEST_F(Vst3Adapter, ComponentStateHoldsTheGainTheHostSetWithOrWithoutBlocks) {
  for (const auto& desc : {gain_desc(), frames_desc()})
    for (const bool blocks : {false, true}) {
      SCOPED_TRACE(desc.name);
      SCOPED_TRACE(blocks ? "blocks run" : "no block runs");
      auto p = vst3::load(desc, 2, 2);
      ASSERT_TRUE(p) << p.error();
      auto dsp = (*p)->prepare_mode(64, false, 48000);
      std::atomic<bool> stop{false};
      std::atomic<std::uint64_t> ran{0};
      std::thread chain;
      if (blocks) {
        chain = std::thread([&] {
          Lines lines(2, 64, 1.0f);
          while (!stop.load()) {
            (void)dsp->process(lines.block());
            ran.fetch_add(1);
          }
        });
        while (ran.load() < 2) std::this_thread::yield();
      }
      ASSERT_TRUE((*p)->host_set(0, 0.375f));
      auto chunks = (*p)->get_state_chunks();
      stop.store(true);
      if (chain.joinable()) chain.join();
      ASSERT_TRUE(chunks && chunks->component);
      EXPECT_FALSE((*p)->host_set_pending());
      // A fresh instance given only that component state reports the gain.
      auto again = vst3::load(desc, 2, 2);
      ASSERT_TRUE(again);
      ASSERT_TRUE(std::holds_alternative<qor_hc_proc::SetApplied>(
          (*again)->set_state_chunks(std::span<const std::byte>(*chunks->component), std::nullopt)));
      EXPECT_FLOAT_EQ((*again)->param_value(0), 0.375f);
      if (desc.name == "Qor Gain") {
        EXPECT_FLOAT_EQ((*again)->param_value(2), 0.625f);  // the link the controller moved with it
      }
    }
}

#if QOR_LAB_HOOKS
/// While its file exists, every processor of this program is held, as by a
/// chain block that never ends. The file is in a folder of this test's own:
/// under a fixed name another test program running beside it would free the
/// hold (or hold its processors) whenever it removed (or wrote) its own.
struct ProcessorHold {
  ProcessorHold() : dir(temp_folder::make("qor-hold-processor-")), file(dir / "held") {
    ::setenv("QOR_LAB_HOLD_PROCESSOR_FILE", file.c_str(), 1);
  }
  ~ProcessorHold() {
    ::unsetenv("QOR_LAB_HOLD_PROCESSOR_FILE");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ProcessorHold(const ProcessorHold&) = delete;
  ProcessorHold& operator=(const ProcessorHold&) = delete;
  void hold() const { std::ofstream(file) << "held"; }
  void release() const { std::filesystem::remove(file); }
  std::filesystem::path dir, file;
};
#endif

// A read whose wait ends before the processor took the values the host set
// fails: a state without them is never handed out as the plug-in's. The
// values stay pending and are in the read once the processor is free.
TEST_F(Vst3Adapter, AStateReadFailsWhileTheProcessorHasNotTakenTheHostsValues) {
#if QOR_LAB_HOOKS
  const ProcessorHold hold;
  auto p = vst3::load(frames_desc(), 2, 2);
  ASSERT_TRUE(p) << p.error();
  auto dsp = (*p)->prepare_mode(64, false, 48000);
  hold.hold();
  ASSERT_TRUE((*p)->host_set(0, 0.375f));
  const auto held = (*p)->get_state_chunks();
  EXPECT_FALSE(held) << "a state read while the processor never took the value";
  EXPECT_TRUE((*p)->host_set_pending());
  hold.release();
  const auto freed = (*p)->get_state_chunks();
  ASSERT_TRUE(freed && freed->component) << (freed ? "no component" : freed.error());
  EXPECT_FALSE((*p)->host_set_pending());
  auto again = vst3::load(frames_desc(), 2, 2);
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<qor_hc_proc::SetApplied>(
      (*again)->set_state_chunks(std::span<const std::byte>(*freed->component), std::nullopt)));
  EXPECT_FLOAT_EQ((*again)->param_value(0), 0.375f);
#else
  GTEST_SKIP() << "a build without lab hooks has no QOR_LAB_HOLD_PROCESSOR_FILE";
#endif
}

TEST_F(Vst3Adapter, NoteOnAtVelocityZeroEndsTheNote) {
  auto p = vst3::load(sine_desc(), 0, 2);
  ASSERT_TRUE(p) << p.error();
  auto dsp = (*p)->prepare_mode(64, false, 48000);
  EXPECT_EQ(dsp->io().ins, 0u);
  const MidiEvent notes[] = {MidiEvent::short_event(0, 0x90 | 69 << 8 | 100 << 16),
                             MidiEvent::short_event(20, 0x90 | 69 << 8 | 0 << 16),
                             MidiEvent::short_event(30, 0xB0 | 1 << 8 | 64 << 16)};  // CC 1: unmapped, nothing
  Lines out(2, 64, 0.0f);
  ASSERT_TRUE(dsp->process(out.block(notes)));
  EXPECT_NE(out.data[0][10], 0.0f);
  for (int i = 20; i < 64; ++i) ASSERT_EQ(out.data[0][i], 0.0f) << i;
}

}  // namespace

namespace {

bool stop_then_refuse() {
  const qor_hc_sys::lab_bundle::LabBundle nowhere{"/nonexistent-qor/Nowhere.vst3", true};
  const auto r = qor_hc_sys::load_check::finish(qor_hc_sys::dyld::images(), nowhere);
  bool ok = !r && r.error() ==
                      "STOP: loading /nonexistent-qor/Nowhere.vst3 brought in (the bundle's executable is not "
                      "among the loaded images)";
  ok = ok && qor_hc_sys::load_check::stops() == 1;
  const auto later = qor_hc_vst3::load(gain_desc(), 2, 2);
  return ok && !later &&
         later.error() ==
             plugin_bundle("QorGain") + ": Failed(\"STOP earlier in this process: no further plugin load (D-265)\")";
}

TEST(LoadCheck, AModuleMissingFromTheLoadedImagesStopsEveryLaterLoad) {
  // In a process of its own: a stop lasts for the rest of the process.
  EXPECT_EXIT(std::exit(stop_then_refuse() ? 0 : 1), ::testing::ExitedWithCode(0),
              "STOP: loading /nonexistent-qor/Nowhere.vst3");
}

TEST(LoadCheck, ImagesOfTheBundleAndTheSystemAreNotForeign) {
  const auto before = qor_hc_sys::dyld::images();
  EXPECT_FALSE(before.empty());
  EXPECT_TRUE(qor_hc_sys::load_check::inside("/a/B.vst3/Contents/x86_64-linux/B.so", "/a/B.vst3"));
  EXPECT_FALSE(qor_hc_sys::load_check::inside("/a/B.vst3x/B.so", "/a/B.vst3"));
  EXPECT_FALSE(qor_hc_sys::load_check::inside("/a/B.vst3/../C.so", "/a/B.vst3"));
  const auto foreign = qor_hc_sys::load_check::foreign_images();
  qor_ffi::arena::RtArena::global().init();
  auto p = qor_hc_vst3::load(gain_desc(), 2, 2);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(qor_hc_sys::load_check::foreign_images(), foreign);
}

}  // namespace

namespace {

TEST(AllocCount, AbsentWithoutTheInjectedLibrary) {
  // The test program carries neither name; the allocation guard counts instead.
  EXPECT_FALSE(qor_hc_sys::alloc_count::Counter::resolve().has_value());
}

}  // namespace
