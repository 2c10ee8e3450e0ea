// The child hosting our VST3 test plug-ins, driven over its wire as the engine does.
#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "child_fixture.hpp"
#include "qor_bridge/qorp.hpp"

namespace host_test {
namespace {

// QOR_VST3_BUNDLES has to be a string literal supplied by the build, since it is concatenated here
// as the directory of the test bundles.
std::string test_bundle(const std::string& name) { return std::string(QOR_VST3_BUNDLES) + "/" + name + ".vst3"; }

// Doubled braces are fmt's escape for literal ones. The arguments go in without JSON escaping, so
// a name or path holding a quote or backslash would break the reference.
std::string ref(const std::string& name, const std::string& cid, const std::string& title) {
  return fmt::format(R"({{"format":"vst3","path":"{}","classId":"{}","name":"{}"}})", test_bundle(name), cid, title);
}

// The class id is written as 32 hex digits, two for each of the 16 stored bytes of a Uid.
const std::string kGain = ref("QorGain", "514f524741494e000000000000000001", "Qor Gain");
const std::string kSine = ref("QorSine", "514f5253494e45000000000000000001", "Qor Sine");

/// Block n with its input from `in` and these MIDI records.
std::vector<std::vector<float>> block_midi(Served& s, std::uint64_t n, float (*in)(std::uint32_t, std::uint32_t),
                                           const std::vector<qor_bridge::region::MidiRecord>& midi) {
  // The sequence number picks the half, so n must be the same number that goes into the head and
  // into posted below.
  auto half = s.region->half(n);
  for (std::size_t k = 0; k < midi.size(); ++k) half.midi()[k] = midi[k];
  for (std::uint32_t ch = 0; ch < kGeo.chIn; ++ch)
    for (std::uint32_t i = 0; i < kFrames; ++i) half.input(ch)[i] = in(ch, i);
  BlockHead h;
  h.sequence = n;
  h.frames = kFrames;
  h.midiCount = static_cast<std::uint32_t>(midi.size());
  half.write_head(h);
  // Published last: a child that sees n here must already find the samples, the MIDI records and
  // the head in place.
  s.region->posted().store(n);
  // Rung after the store, so a woken child reads the new number and not the old one.
  s.c.page().ring(0, 1);
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Waits in slices of 20 ms, so the 5 s deadline is still checked when no wake-up arrives.
  while (s.region->completed().load() < n && std::chrono::steady_clock::now() < until)
    (void)qor_ffi::bridge::sync::wait_timeout(s.region->completed(), s.region->completed().load(),
                                              timespec{0, 20000000});
  // A gtest ASSERT needs a void function, so this is an EXPECT: after a timeout the function goes
  // on and returns whatever the half holds.
  EXPECT_GE(s.region->completed().load(), n) << s.c.stderr_text();
  std::vector<std::vector<float>> out(kGeo.chOut);
  // Copied out of the shared region, so a caller can still compare the samples after it has posted
  // later blocks.
  for (std::uint32_t ch = 0; ch < kGeo.chOut; ++ch)
    out[ch].assign(half.output(ch).begin(), half.output(ch).begin() + kFrames);
  return out;
}

// The unnamed parameters are channel and frame; they are there to fit the function pointer
// block_midi takes.
float ones(std::uint32_t, std::uint32_t) { return 1.0f; }
float silence(std::uint32_t, std::uint32_t) { return 0.0f; }

// Builds a three-byte channel message: a is the status byte (0x90 is note on, channel 1), b and c
// are its data bytes, and frame is the offset within the block.
qor_bridge::region::MidiRecord midi3(std::uint32_t frame, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  qor_bridge::region::MidiRecord r;
  r.frame = frame;
  r.length = 3;
  r.bytes[0] = a;
  r.bytes[1] = b;
  r.bytes[2] = c;
  return r;
}

TEST(Vst3Child, GainProcessesSampleExactAfterItsLatencyWithChangesInTheBlock) {
  Served s({slot(kGain)});
  ASSERT_TRUE(s.loaded.slots.at(0).ok) << s.c.stderr_text();
  EXPECT_EQ(s.loaded.slots[0].name, "Qor Gain");
  EXPECT_EQ(s.loaded.slots[0].latency, 16u);
  EXPECT_EQ(s.loaded.slots[0].paramCount, 3u);
  s.prepare();
  // Unity gain, 16 samples late.
  auto out = s.block(1, ramp);
  // Compared exactly, since unity gain must not alter a sample: frame 20 has to equal ramp(ch, 4).
  for (std::uint32_t i = 0; i < kFrames; ++i)
    for (std::uint32_t ch = 0; ch < 2; ++ch) ASSERT_EQ(out[ch][i], i < 16 ? 0.0f : ramp(ch, i - 16)) << ch << " " << i;
  // CC 7 at frame 100 halves the gain from that frame on (value 32 of 127 is 0.252 of the range).
  out = block_midi(s, 2, ones, {midi3(100, 0xB0, 7, 32)});
  // The normalized value spans a gain of 0 to 2, so 32 / 127 = 0.252 gives a gain of about 0.504.
  const float half = static_cast<float>(2.0 * (32 / 127.0));
  // The first 16 frames are the tail of block 1 still in the delay. The gain changes at output
  // frame 100 itself, not 16 frames later, so it acts on the delayed signal.
  for (std::uint32_t i = 0; i < kFrames; ++i)
    ASSERT_FLOAT_EQ(out[0][i], i < 16 ? ramp(0, kFrames - 16 + i) : i < 100 ? 1.0f : half) << i;
  // param.set reaches the processor at the next block's start.
  const auto id = s.c.request_msg(kind::kParamSet, codec::ParamSet{7, 0, 0, 0.25f});
  const auto f = s.c.expect_next();
  EXPECT_EQ(f.id, id);
  // The whole reply text is compared, which pins field order and number format as well as the
  // values.
  EXPECT_EQ(f.meta, R"({"chainKey":7,"slot":0,"pluginId":0,"value":0.25,"childGen":2})");
  // 0.25 of the range is a gain of 0.5. Frame 0 is among those checked, and the delayed samples it
  // carries from block 2 are ones too, so 0.5 must hold from the first frame.
  out = s.block(3, ones);
  for (std::uint32_t i = 0; i < kFrames; i += 17) ASSERT_FLOAT_EQ(out[1][i], 0.5f) << i;
}

// A set of the gain makes the controller edit its link as it takes it: that
// edit is the engine's, so the generations name no change of the plug-in's
// own (which would tell the engine a host death loses more than its sets).
TEST(Vst3Child, AnEditTheControllerMakesAsItTakesASetIsNotItsOwn) {
  Served s({slot(kGain)});
  s.prepare();
  const auto id = s.c.request_msg(kind::kParamSet, codec::ParamSet{7, 0, 0, 0.25f});
  const auto f = s.c.expect_next();
  EXPECT_EQ(f.id, id);
  const auto set = codec::meta_as<codec::ParamSetReply>(f);
  // The generation in this reply is the baseline for the loop below, so a reply without one ends
  // the test here.
  ASSERT_TRUE(set.has_value() && set->childGen) << f.meta;
  // The block takes the set; the next poll of the plug-ins sees it taken
  // and moves the generation once more.
  std::optional<codec::GenEntry> seen;
  // Each round runs a block and then polls, because the set is taken only by a block. It gives up
  // after 199 rounds, about 2 s of sleeping, and n doubles as the block sequence.
  for (std::uint64_t n = 1; n < 200 && !(seen && seen->childGen > set->childGen.value_or(0)); ++n) {
    (void)s.block(n, ones);
    s.c.request(kind::kStateGenerations, "{}");
    const auto g = codec::meta_as<codec::Generations>(s.c.expect_next());
    ASSERT_TRUE(g.has_value() && g->slots.size() == 1);
    seen = g->slots[0];
    std::this_thread::sleep_for(10ms);
  }
  // Checked first, since ownGen being 0 would prove nothing if the set had not yet been taken.
  ASSERT_TRUE(seen && seen->childGen > set->childGen.value_or(0)) << "the set was never seen taken";
  EXPECT_EQ(seen->ownGen, 0u) << "the controller's edit in answer to the set counted as its own";
}

TEST(Vst3Child, GainStatesRoundTripByteExact) {
  Served s({slot(kGain)});
  s.prepare();
  // Fetches the state of chain 7, slot 0 and returns the reply's blob by value, so two results can
  // be compared later.
  const auto get = [&] {
    const auto id = s.c.request_msg(kind::kStateGet, codec::StateGet{7, 0, false});
    auto f = s.c.expect_next();
    EXPECT_EQ(f.id, id) << f.meta;
    return f.blob;
  };
  const auto id = s.c.request_msg(kind::kParamSet, codec::ParamSet{7, 0, 0, 0.75f});
  EXPECT_EQ(s.c.expect_next().id, id);
  (void)s.block(1, ones);
  // The block just run is what hands 0.75 to the processor; a state read before it could still
  // hold the old gain.
  const auto saved = get();
  auto chk = qor_bridge::qorp::check(saved);
  ASSERT_TRUE(chk.has_value());
  EXPECT_EQ(chk->kind, qor_bridge::qorp::Kind::Vst3);
  auto decoded = qor_bridge::qorp::decode(saved);
  ASSERT_TRUE(decoded.has_value());
  const auto& chunks = std::get<qor_bridge::qorp::Vst3Chunks>(*decoded);
  ASSERT_TRUE(chunks.component && chunks.controller);
  // 28 and 12 bytes are the sizes of this plug-in's own two states, so a change to either format
  // must change these numbers.
  EXPECT_EQ(chunks.component->size(), 28u);
  EXPECT_EQ(chunks.controller->size(), 12u);

  // Another gain, then the saved state back: the same bytes and the saved gain.
  const auto set_id = s.c.request_msg(kind::kParamSet, codec::ParamSet{7, 0, 0, 0.1f});
  EXPECT_EQ(s.c.expect_next().id, set_id);
  (void)s.block(2, ones);
  const auto sid = s.c.request_msg(kind::kStateSet, codec::StateSet{7, 0, 9, codec::StateMode::Qorp}, saved);
  // The acknowledgement answers the request; whether the state was really applied comes in the
  // event after it.
  EXPECT_TRUE(ack_then_event<codec::StateApplied>(s.c, sid, kind::kStateApplied).ok) << s.c.stderr_text();
  EXPECT_EQ(get(), saved);
  const auto out = s.block(3, ones);
  // 0.75 of the range is a gain of 1.5, not the 0.2 that the 0.1 set in between would give.
  EXPECT_FLOAT_EQ(out[0][200], 1.5f);
}

TEST(Vst3Child, InstrumentSoundsEachNoteFromItsFrame) {
  Served s({slot(kSine)});
  ASSERT_TRUE(s.loaded.slots.at(0).ok) << s.c.stderr_text();
  s.prepare();
  auto out = block_midi(s, 1, silence, {midi3(10, 0x90, 69, 100), midi3(50, 0x90, 81, 100), midi3(200, 0x80, 69, 0)});
  // Each note's phase starts at zero on its own frame. Frame 60 is the sum of A4 50 frames in and
  // the octave above it 10 frames in; note 81 gets no note-off and rings into the next block.
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    double want = 0;
    if (i >= 10 && i < 200) want += 0.1 * std::sin(2 * M_PI * 440.0 * (i - 10) / 48000.0);
    if (i >= 50) want += 0.1 * std::sin(2 * M_PI * 880.0 * (i - 50) / 48000.0);
    ASSERT_NEAR(out[0][i], want, 1e-5) << i;
    ASSERT_EQ(out[1][i], out[0][i]) << i;
  }
  // All notes off (CC 123) at frame 30 of the next block silences the rest.
  out = block_midi(s, 2, silence, {midi3(30, 0xB0, 123, 0)});
  // Shows the held note is still sounding just before the message; without it, an instrument that
  // had already gone quiet would pass the loop below.
  EXPECT_NE(out[0][29], 0.0f);
  for (std::uint32_t i = 30; i < kFrames; ++i) ASSERT_EQ(out[0][i], 0.0f) << i;
}

TEST(Vst3Child, FaultsAreContained) {
  // The step and mode numbers become the last two 8-digit words of the class id and must agree
  // with the names: process/throw is 4 and 3, ending in 0000000400000003.
  const auto fault = [](const char* step, const char* mode, int s, int m) {
    return ref(fmt::format("QorFault_{}_{}", step, mode), fmt::format("514f524641554c54{:08x}{:08x}", s, m),
               fmt::format("Fault {} {}", step, mode));
  };
  // A plug-in that throws or refuses while loading leaves its slot unhosted with the reason.
  Served s({slot(fault("create", "throw", 0, 3)), slot(fault("initialize", "refuse", 1, 4)),
            slot(fault("process", "throw", 4, 3))});
  EXPECT_FALSE(s.loaded.slots.at(0).ok);
  EXPECT_FALSE(s.loaded.slots.at(1).ok);
  EXPECT_TRUE(s.loaded.slots.at(2).ok);
  const auto err = s.c.stderr_text();
  EXPECT_NE(err.find("chain 7 slot 0 (Fault create throw): Fault create throw: Threw"), std::string::npos) << err;
  EXPECT_NE(err.find("chain 7 slot 1 (Fault initialize refuse): Fault initialize refuse: "
                     "Failed(\"IComponent::initialize failed\")"),
            std::string::npos)
      << err;
  s.prepare();
  // Slot 2 passes its input until its parameter arms it; then it throws, and its
  // blocks are not processed, while the child goes on serving.
  auto out = s.block(1, ramp);
  // The ramp arrives unchanged and undelayed, so the two unhosted slots before this one do not
  // block the chain.
  EXPECT_FLOAT_EQ(out[0][100], ramp(0, 100));
  const auto id = s.c.request_msg(kind::kParamSet, codec::ParamSet{7, 2, 0, 1.0f});
  EXPECT_EQ(s.c.expect_next().id, id);
  out = s.block(2, ramp);
  EXPECT_EQ(out[0][100], 0.0f);
  // The ping goes over the control channel, which must still answer after the throw in the audio
  // path.
  const auto ping = s.c.request(kind::kPing, "{}");
  EXPECT_EQ(s.c.expect_next().id, ping);

  // A plug-in that refuses to prepare keeps its slot loaded; its processor fails every block.
  Served r({slot(fault("setup", "refuse", 2, 4))});
  // The refusal comes from the setup step, which is reached in prepare and not while loading, so
  // the slot still reports ok.
  EXPECT_TRUE(r.loaded.slots.at(0).ok);
  r.prepare();
  EXPECT_TRUE(r.c.stderr_shows("[qor-hc-vst3] Fault setup refuse: prepare: Failed(\"\")\n")) << r.c.stderr_text();
  std::uint32_t word = 0;
  (void)r.block(1, ramp, &word);
  EXPECT_NE(word, layout::kResultProcessed);
}

}  // namespace
}  // namespace host_test

namespace host_test {
namespace {

// The sanitizer runtimes can install handlers of their own for these signals; they are turned off
// so the child's crash handler is the one that runs.
const std::string kKeepSignals = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";

std::string fault_ref(const char* step, const char* mode, int s, int m) {
  return ref(fmt::format("QorFault_{}_{}", step, mode), fmt::format("514f524641554c54{:08x}{:08x}", s, m),
             fmt::format("Fault {} {}", step, mode));
}

TEST(Vst3Crash, ACrashOnTheChainThreadNamesProcessTheChainAndTheSlot) {
  TempDir dir;
  Served s({slot(kGain), slot(fault_ref("process", "crash", 4, 0))}, 7,
           Spawn{{"--crash-log", dir.path.string()},
                 true,
                 {"ASAN_OPTIONS=" + kKeepSignals, "TSAN_OPTIONS=" + kKeepSignals}});
  ASSERT_TRUE(s.loaded.slots.at(1).ok) << s.c.stderr_text();
  s.prepare();
  (void)s.block(1, ramp);
  const auto id = s.c.request_msg(kind::kParamSet, codec::ParamSet{7, 1, 0, 1.0f});
  EXPECT_EQ(s.c.expect_next().id, id);
  // Posted by hand: block_midi would wait 5 s for a completion that a dead child cannot give, and
  // then fail.
  auto half = s.region->half(2);
  BlockHead h;
  h.sequence = 2;
  h.frames = kFrames;
  half.write_head(h);
  s.region->posted().store(2);
  s.c.page().ring(0, 1);
  // The child must die of the signal itself; a handler that wrote its report and exited normally
  // would fail here.
  EXPECT_EQ(s.c.wait_signal(), SIGSEGV);
  const auto log = dir.path / fmt::format("qor-plugin-host-crash-{}.log", s.c.pid());
  const std::string crumb = "plugin-op: process chain 7 slot 1 Fault process crash\n";
  const std::string report = slurp(log);
  EXPECT_NE(report.find("Signal: SIGSEGV (11)\n"), std::string::npos) << report;
  EXPECT_NE(report.find(crumb), std::string::npos) << report;
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto err = s.c.stderr_text();
  EXPECT_NE(err.find("[qor-plugin-host] FATAL SIGSEGV, crash log: " + log.string() + "\n" + crumb), std::string::npos)
      << err;
}

TEST(Vst3Crash, ACrashWhileLoadingNamesTheLoadAndALinkAtTheReportIsLeftAlone) {
  TempDir dir;
  Child c(Spawn{{"--crash-log", dir.path.string()},
                true,
                {"ASAN_OPTIONS=" + kKeepSignals, "TSAN_OPTIONS=" + kKeepSignals}});
  c.hello();
  // The report's name holds the child's pid, so the path is known once the child runs and can be
  // occupied before it crashes.
  const auto log = dir.path / fmt::format("qor-plugin-host-crash-{}.log", c.pid());
  const auto target = dir.path / "elsewhere";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the link is made.
  std::ofstream(target) << "kept\n";
  std::filesystem::create_symlink(target, log);
  auto r = Region::create(kGeo, 7, layout::kRegionFlagsLive, 48000);
  ASSERT_TRUE(r.has_value());
  // The load is sent by hand because the child dies inside it and no reply will come.
  auto m = load_meta(7, {slot(fault_ref("create", "abort", 0, 1))});
  m.instanceId = r->instance_id();
  c.request_msg(kind::kChainLoad, m, {}, r->fd());
  EXPECT_EQ(c.wait_signal(), SIGABRT);
  // The target must be neither truncated nor appended to, and the link itself must not be replaced
  // by a regular file.
  EXPECT_EQ(slurp(target), "kept\n");
  EXPECT_TRUE(std::filesystem::is_symlink(log));
  const auto err = c.stderr_text();
  EXPECT_NE(err.find("plugin-op: load chain 7 slot 0 Fault create abort\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[qor-plugin-host] FATAL SIGABRT, crash log NOT written (cannot open " + log.string() +
                     "): the report is above, on stderr\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace host_test
