// qor-host-child as a process: the engine's side of the socket and the regions.
#include <sys/prctl.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include "child_fixture.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_ffi/mach.hpp"
#include "qor_ffi/sync_cell.hpp"
#include "qor_json/read.hpp"

namespace host_test {
namespace {

// ---- start, command line and exit statuses ----

TEST(ChildStart, RefusalsEndWithTheirStatusAndLine) {
  // A `line` is looked for as a substring of standard error, so an entry may hold the whole line
  // with its prefix and line end or just the part that matters. With `fd3` false the fixture
  // closes everything from descriptor 3 up in the child.
  struct Case {
    std::vector<std::string> args;
    bool fd3;
    int status;
    std::string line;
  };
  // The step cases sit just outside both ends of the range (0 and 120001), and "5x" shows that a
  // number with trailing text is refused rather than cut to 5. `--source-hash` is refused as
  // unknown when another argument follows it, though it works alone, and an option's value has to
  // be an argument of its own, so the joined `--log-dir=/tmp` is unknown as a whole.
  const std::vector<Case> cases = {
      {{}, false, 2, "qor-host-child: no descriptor 3 (run me through qor-bridge)\n"},
      {{"--step-ms", "0"}, true, 2, "qor-host-child: --step-ms: \"0\" is not 1..=120000 ms\n"},
      {{"--step-ms", "120001"}, true, 2, "--step-ms: \"120001\" is not 1..=120000 ms"},
      {{"--step-ms", "5x"}, true, 2, "--step-ms: \"5x\" is not 1..=120000 ms"},
      {{"--source-hash", "--no-tc"}, true, 2, "qor-host-child: unknown argument --source-hash\n"},
      {{"--no-tc", "--stats"}, true, 2, "qor-host-child: missing value for --stats\n"},
      {{"--log-dir=/tmp"}, true, 2, "unknown argument --log-dir=/tmp"},
      {{"--crash-log", "relative/dir"}, true, 2, "qor-host-child: --crash-log: "},
      {{"--log-dir", "/nonexistent-folder-of-qor"}, true, 2, "qor-host-child: --log-dir: "},
  };
  for (const auto& k : cases) {
    // Each case gets a process of its own, since a refusal ends it. Waiting for the exit first
    // matters: `stderr_text` does not block, so an earlier read could miss the line.
    Child c(Spawn{k.args, k.fd3});
    EXPECT_EQ(c.wait_exit(), k.status) << k.line;
    EXPECT_NE(c.stderr_text().find(k.line), std::string::npos) << c.stderr_text();
  }
}

TEST(ChildStart, NoDescriptorThreeIsSeenEvenWhenTheCrashLogOpensItsFolder) {
  // The crash log's folder was opened before descriptor 3 was looked for, so
  // it took that number and the child waited for an engine that never spoke.
  TempDir home;
  // The folder has to exist for the start-up to be able to open it; without it the descriptor
  // number would not be put to the test.
  std::filesystem::create_directories(home.path / "Library" / "Logs");
  // The fixture closes everything from 3 up in this child, and an open takes the lowest free
  // number, so the first file or folder the child opens becomes descriptor 3. The look for the
  // engine's descriptor must therefore come before any such open.
  Child c(Spawn{{}, false, {"HOME=" + home.path.string()}});
  EXPECT_EQ(c.wait_exit(), 2);
  EXPECT_NE(c.stderr_text().find("qor-host-child: no descriptor 3"), std::string::npos) << c.stderr_text();
}

// Both options run with no descriptor 3 and still end with 0, so they are answered before the
// socket is required.
TEST(ChildStart, InformationalOptionsPrintOneLine) {
  Child hash(Spawn{{"--source-hash"}, false});
  EXPECT_EQ(hash.wait_exit(), 0);
  const std::string line = hash.stdout_text();
  // 64 hex digits and the line end make 65 characters. The size is asserted rather than expected
  // because the checks below count on it.
  ASSERT_EQ(line.size(), 65u) << line;
  // The first character that is not a lower-case hex digit is at index 64, which is the line end,
  // so indexes 0 to 63 are all digits.
  EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(line.back(), '\n');
  Child path(Spawn{{"--editor-dylib-path"}, false});
  EXPECT_EQ(path.wait_exit(), 0);
  // The path is built from the folder of the child's own program, so the library is expected next
  // to it. The text alone is compared; whether the file exists is not asked.
  EXPECT_EQ(path.stdout_text(),
            (std::filesystem::path(QOR_HOST_CHILD_BIN).parent_path() / "libqor_hc_editor.so").string() + "\n");
}

TEST(ChildStart, FatalSignalWritesTheCrashLogOfTheChild) {
  TempDir dir;
  // Sanitizer runtimes would otherwise take the fatal signal for themselves.
  const std::string keep = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  // Both variables are set because a sanitizer runtime reads just the one with its own name. The
  // fixture replaces a variable of the same name in the inherited environment, so options set for
  // the test run do not win over these.
  Child c(Spawn{{"--crash-log", dir.path.string()}, true, {"ASAN_OPTIONS=" + keep, "TSAN_OPTIONS=" + keep}});
  // The reply shows that the child has finished its start and is serving, so the signal below does
  // not hit it half way through its set-up.
  c.hello();
  ::kill(c.pid(), SIGSEGV);
  // `wait_exit` gives -1 for an end by a signal but also for a time-out, so this line alone does
  // not prove the crash; the log file checked next does.
  EXPECT_EQ(c.wait_exit(), -1);
  // The file name carries the child's process id. `pid()` keeps its value after the process was
  // reaped, so it can still be used here.
  const auto log = dir.path / fmt::format("qor-plugin-host-crash-{}.log", c.pid());
  EXPECT_TRUE(std::filesystem::exists(log)) << c.stderr_text();
}

// The socket is shut down and not closed, because the fixture still owns the descriptor and closes
// it in its destructor. The child sees the end of the stream either way and treats it as an
// orderly end, not as a fault.
TEST(ChildStart, SocketClosedByTheEngineEndsWithZero) {
  Child c;
  c.hello();
  ::shutdown(c.sock(), SHUT_RDWR);
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(ChildStart, ParentGoneEndsWithThree) {
  // An orphan goes to the nearest subreaper, which this call makes the test process. Without it
  // `waitpid` would fail for a process that is not our child and `wait_exit` would return -1
  // instead of the status. The setting stays on for the rest of the test program.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The last member starts the child through a shell that prints the child's id, sleeps 0.3 s and
  // ends. The child thus loses its parent while it runs, and the 3 s below leave it time to
  // notice.
  Child c(Spawn{{}, true, {}, true});
  EXPECT_EQ(c.wait_exit(3s), 3) << c.stderr_text();
  // A watched process that is not the parent ends it as well.
  Child d(Spawn{{"--parent-pid", std::to_string(::getpid() == 1 ? 2 : 1), "--parent-pid", "+0"}, true});
  d.hello();  // 0 and 1 mean: watch the actual parent, which lives
  // Here -1 is the wanted result: the child was still running after 400 ms. The fixture's
  // destructor then kills it.
  EXPECT_EQ(d.wait_exit(400ms), -1);
}

TEST(ChildStart, ShutdownWritesTheCountersAndAnswers) {
  TempDir dir;
  const auto counters = dir.path / "counters.txt";
  const auto stats = dir.path / "stats.txt";
  Served s({slot(R"({"format":"fake","fake":{}})")}, 7,
           Spawn{{"--counters", counters.string(), "--stats", stats.string(), "--no-tc"}, true});
  // The chain must be prepared before the block for the plugin to be called; the `calls 1` looked
  // for below comes from that one block.
  s.prepare();
  (void)s.block(1, ramp);
  const auto id = s.c.request(kind::kShutdown, "{}");
  auto f = s.c.expect_next();
  EXPECT_EQ(f.id, id);
  EXPECT_EQ(f.meta, "{}");
  EXPECT_EQ(s.c.wait_exit(), 0);
  // The file is read after the exit, when nothing can still be writing to it.
  const std::string text = slurp(counters);
  // A leading line end ties an entry to the start of a line. Entries that close with a line end
  // fix the whole line with its counts, while those that close with a space leave the number open,
  // since byte counts depend on the machine and its memory limits.
  for (const char* line :
       {"rt_arena wired_bytes ", "\nlocked_regions mapped_bytes ", "\nchild_page wired_bytes ",
        "\ndiag corr_ignored 0 log_set_applied 0 log_set_refused 0\n",
        "\nchain 7 slot 0 reactivations 0 bypassed 0 stalls 0 dropped_params 0 misaligned 0 calls 1\n",
        "\nchain 7 rt_scratch checked 0 unwired 0\n", "\nchain 7 wired region_bytes ",
        "\nstate_empty_sets 0\nforeign_images 0\n", "\neditor_windows refronted 0 minimized 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  EXPECT_TRUE(std::filesystem::exists(stats));
}

// A counters file that cannot be written costs neither the answer nor the exit status: the engine
// waits for the reply, so a failed write must not hold it back.
TEST(ChildStart, ShutdownIntoAMissingFolderStillAnswers) {
  Child c(Spawn{{"--counters", "/nonexistent-folder-of-qor/c.txt"}, true});
  c.hello();
  const auto id = c.request(kind::kShutdown, "{}");
  EXPECT_EQ(c.expect_next().id, id);
  EXPECT_EQ(c.wait_exit(), 0);
}

// ---- the reader's own answers ----

TEST(ChildReader, HelloPingGenerationsAndRefusals) {
  // All requests go to one child in turn, and each reply is taken before the next request. A
  // surplus frame would be taken for the next answer, so the id checks also show that nothing else
  // was sent in between.
  Child c;
  const auto h = c.hello();
  EXPECT_EQ(h.pid, static_cast<std::uint32_t>(c.pid()));
  EXPECT_EQ(h.protocol, 0x40000u);
  EXPECT_EQ(h.childId, "live");
  EXPECT_EQ(h.host, "native");
  EXPECT_EQ(h.formats, (std::vector<std::string>{"VST3", "AudioUnit"}));
  // No send right was handed over as descriptor 4, so there is no port to announce. ChildMach
  // starts a child with one and expects true.
  EXPECT_FALSE(h.machSlot0);

  auto id = c.request(kind::kPing, R"({"corr":"c-1"})");
  auto f = c.expect_next();
  EXPECT_EQ(f.id, id);
  EXPECT_EQ(f.meta, "{}");  // acknowledgements carry no corr

  id = c.request(kind::kStateGenerations, "{}");
  f = c.expect_next();
  EXPECT_EQ(f.meta, R"({"slots":[]})");

  // This child was started without `--log-dir`. The second member is the expiry, left out here,
  // but the refusal names the missing folder.
  id = c.request_msg(kind::kLogSet, codec::LogSet{0x2222222222222222ULL, std::nullopt});
  f = c.expect_next();
  EXPECT_EQ(f.flags, codec::kFlagsErrorReply);
  EXPECT_EQ(f.meta, R"({"code":-32602,"message":"log.set: no log folder (--log-dir): nothing could expire a level"})");

  id = c.request(kind::kScan, "{}");
  f = c.expect_next();
  EXPECT_EQ(f.id, id);
  EXPECT_EQ(f.meta, R"m({"code":-32601,"message":"not in the live child (scan is --scan's, D18)"})m");

  // An empty object lacks the fields of `param.set`. That ends in an error reply that starts with
  // the request's name, not in the end of the process, as broken JSON does in the test below.
  id = c.request_msg(kind::kParamSet, codec::Empty{});
  f = c.expect_next();
  EXPECT_EQ(f.flags, codec::kFlagsErrorReply);
  EXPECT_NE(f.meta.find("param.set: "), std::string::npos) << f.meta;

  // A corr that is too long is ignored once, and the ping still answered.
  id = c.request(kind::kPing, "{\"corr\":\"" + std::string(65, 'a') + "\"}");
  // 65 letters are one more than the limit of 64. The reply is awaited first and standard error is
  // then read without waiting, so the child has to write its warning before it answers.
  EXPECT_EQ(c.expect_next().id, id);
  EXPECT_NE(c.stderr_text().find("corr is not 1..=64 bytes of [A-Za-z0-9._:-] (ignored)"), std::string::npos);
}

TEST(ChildReader, ProtocolFaultsEndTheProcess) {
  struct Case {
    std::string name;
    std::vector<std::byte> bytes;
    int status;
    std::string line;
  };
  // Byte 4 of an otherwise valid ping is replaced, so the rest of the frame gives the decoder no
  // reason to refuse it.
  auto bad_header = codec::encode(kind::kPing, 0, 1, "{}");
  bad_header[4] = std::byte{0x7f};  // an unknown kind
  // Both frames go out in one buffer, so the child can get them in one read. The fault in the
  // second must then win over the answer to the first.
  std::vector<std::byte> two = codec::encode(kind::kPing, 0, 1, "{}");
  two.insert(two.end(), bad_header.begin(), bad_header.end());
  const std::vector<Case> cases = {
      {"unknown kind", bad_header, 4, "[qor-host-child] protocol error: "},
      {"good frame then bad", two, 4, "protocol error: "},
      {"meta not JSON", codec::encode(kind::kChainUnload, 0, 1, "{nope"), 4, "protocol error: BadMeta"},
      {"hello without page", codec::encode(kind::kHello, 0, 1, R"({"childId":"live","fds":1})"), 5,
       "[qor-host-child] hello without its descriptor (exit 5)"},
  };
  for (const auto& k : cases) {
    Child c;
    c.send_raw(k.bytes);
    // Status 4 stands for bytes that break the protocol, 5 for a well-formed frame that comes
    // without what it needs: the last case announces one descriptor in its meta but none is sent
    // along.
    EXPECT_EQ(c.wait_exit(), k.status) << k.name;
    EXPECT_NE(c.stderr_text().find(k.line), std::string::npos) << k.name << ": " << c.stderr_text();
    if (k.name == "good frame then bad") {
      // A reply sent before the exit would still be readable on our end of the socket. The child
      // is gone by now, so a missing one shows as the end of the stream and the 50 ms are hardly
      // used.
      EXPECT_FALSE(c.next(50ms).has_value()) << "the ping was answered";
    }
  }
}

// The region is real and its descriptor is sent along, so the missing hello is what the child
// stops at. It shares status 5 with a hello that lacks its descriptor.
TEST(ChildReader, ChainLoadBeforeHelloEndsWithFive) {
  Child c;
  auto r = Region::create(kGeo, 3, 0, 48000);
  ASSERT_TRUE(r.has_value());
  c.request_msg(kind::kChainLoad, load_meta(3, {}), {}, r->fd());
  EXPECT_EQ(c.wait_exit(), 5);
  EXPECT_NE(c.stderr_text().find("chain.load before hello (exit 5)"), std::string::npos);
}

// ---- chains ----

TEST(ChildChain, FakePluginProcessesBlocksThroughTheRegion) {
  // The second slot names no plugin. It keeps its place in the list with `ok` false and a name
  // made from its index, and the chain as a whole still loads, so slot numbers stay those of the
  // request.
  Served s({slot(R"({"format":"fake","fake":{"gain":0.5,"notice":"inputsRefused"}})"), codec::SlotDesc{}});
  ASSERT_TRUE(s.loaded.ok);
  ASSERT_EQ(s.loaded.slots.size(), 2u);
  EXPECT_TRUE(s.loaded.slots[0].ok);
  EXPECT_EQ(s.loaded.slots[0].name, "fake0");
  EXPECT_EQ(s.loaded.slots[0].paramCount, 1u);
  EXPECT_EQ(s.loaded.slots[0].notices, std::vector<std::string>{"inputsRefused"});
  EXPECT_FALSE(s.loaded.slots[1].ok);
  // The sum is compared, not one of the two, because whether memory can be wired depends on the
  // machine's limits. It must exceed the region's length since the scratch is counted on top.
  EXPECT_EQ(s.loaded.slots[1].name, "fake1");
  // The region counts as wired or as not wired, and so does the chain's scratch.
  EXPECT_GT(s.loaded.wiredBytes + s.loaded.unwiredBytes, s.region->len());

  // Before the first prepare every block is silent with result 2.
  std::uint32_t word = 0;
  // The block is completed even though nothing processes it, so an engine that posts too early
  // does not hang. The input at this sample is 0.1 + 0.25 = 0.35, which tells the expected silence
  // from a dry signal.
  auto out = s.block(1, ramp, &word);
  EXPECT_EQ(word, layout::kResultNotProcessed);
  EXPECT_EQ(out[1][100], 0.0f);

  s.prepare();
  out = s.block(2, ramp, &word);
  EXPECT_EQ(word, layout::kResultProcessed);
  // Steps of 37 look at samples 0 to 222. The two channels of the ramp differ by 0.25, so swapped
  // channels would show: at sample 37 channel 0 gives 0.5 × 0.037 = 0.0185 and channel 1 gives 0.5
  // × 0.287 = 0.1435.
  for (std::uint32_t i = 0; i < kFrames; i += 37) {
    EXPECT_FLOAT_EQ(out[0][i], 0.5f * ramp(0, i));
    EXPECT_FLOAT_EQ(out[1][i], 0.5f * ramp(1, i));
  }
  // The silent block from before the prepare counts too, hence 2 and not 1.
  EXPECT_EQ(s.region->blocks_done().load(), 2u);

  // Two blocks posted at one ring are served in order, each in its own half.
  auto h3 = s.region->half(3), h4 = s.region->half(4);
  // Both halves are filled before `posted` moves, since block 3 may be read as soon as `posted`
  // passes it. The input levels differ (1.0 and 2.0) so that an output can be traced to its block.
  for (auto* h : {&h3, &h4}) {
    BlockHead head;
    head.sequence = h == &h3 ? 3 : 4;
    head.frames = 64;
    for (std::uint32_t i = 0; i < 64; ++i) h->input(0)[i] = h == &h3 ? 1.0f : 2.0f;
    h->write_head(head);
  }
  // `posted` jumps from 2 straight to 4. The child has to work through each number in between, not
  // just serve the newest one.
  s.region->posted().store(4);
  s.c.page().ring(0, 2);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (s.region->completed().load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(h3.read_result().sequence, 3u);
  EXPECT_EQ(h4.read_result().sequence, 4u);
  // With the gain of 0.5, 1.0 becomes 0.5 and 2.0 becomes 1.0. Both results can be read together
  // because the two blocks lie in different halves.
  EXPECT_FLOAT_EQ(h3.output(0)[10], 0.5f);
  EXPECT_FLOAT_EQ(h4.output(0)[10], 1.0f);
}

TEST(ChildChain, FailingProcessSilencesTheBlock) {
  Served s({slot(R"({"format":"fake","fake":{"processFails":true}})")});
  s.prepare();
  std::uint32_t word = 0;
  auto out = s.block(1, ramp, &word);
  // The bit is masked out because the word may carry others beside it; the plain comparisons
  // elsewhere ask for the exact word.
  EXPECT_EQ(word & layout::kResultFailed, layout::kResultFailed);
  // The dry input here is 0.2, so a 0 shows that a failed block is silenced and not passed
  // through.
  EXPECT_EQ(out[0][200], 0.0f);
}

TEST(ChildChain, MonoProcessorGetsTheMeanOnBothChannels) {
  Served s({slot(R"({"format":"fake","fake":{"channels":1}})")});
  s.prepare();
  auto out = s.block(1, ramp);
  for (std::uint32_t i : {0u, 99u, 255u}) {
    // At sample 99 the inputs are 0.099 and 0.349, so both outputs should be 0.224. Taking just
    // one channel, or adding them without halving, would give another value.
    const float mean = (ramp(0, i) + ramp(1, i)) * 0.5f;
    EXPECT_FLOAT_EQ(out[0][i], mean);
    EXPECT_FLOAT_EQ(out[1][i], mean);
  }
}

TEST(ChildChain, SlotDisabledFadesToTheDrySignal) {
  Served s({slot(R"({"format":"fake","fake":{"gain":0.5}})")});
  s.prepare();
  (void)s.block(1, ramp);
  // The reply comes at once and does not wait for the fade, which runs inside the next block the
  // chain processes.
  const auto id = s.c.request_msg(kind::kSlotSetEnabled, codec::SlotEnabled{7, 0, false}, {}, -1);
  auto f = s.c.expect_next();
  EXPECT_EQ(f.id, id);
  EXPECT_EQ(f.meta, R"({"chainKey":7,"slot":0,"enabled":false,"ok":true})");
  std::uint32_t word = 0;
  auto out = s.block(2, ramp, &word);
  EXPECT_EQ(word & layout::kResultDry, layout::kResultDry);
  EXPECT_FLOAT_EQ(out[0][0], 0.5f * ramp(0, 0));  // the fade starts fully heard
  // In the middle of the fade the output lies strictly between the processed and the dry signal:
  // at sample 100 between 0.05 and 0.1. The test leaves the curve of the fade open.
  EXPECT_GT(out[0][100], 0.5f * ramp(0, 100));
  EXPECT_LT(out[0][100], ramp(0, 100));
  EXPECT_FLOAT_EQ(out[0][200], ramp(0, 200));  // past 144 frames: dry
  out = s.block(3, ramp);
  // Sample 5 would be deep in a fade if one started again with each block. The dry value, 0.255,
  // shows that the fade ran once.
  EXPECT_FLOAT_EQ(out[1][5], ramp(1, 5));
  // An unknown slot answers ok false.
  s.c.request_msg(kind::kSlotSetEnabled, codec::SlotEnabled{7, 4, true});
  EXPECT_EQ(s.c.expect_next().meta, R"({"chainKey":7,"slot":4,"enabled":true,"ok":false})");
}

TEST(ChildChain, StateRoundTripsThroughTheContainer) {
  Served s({slot(R"({"format":"fake","fake":{"gain":0.5}})")});
  s.prepare();
  auto id = s.c.request_msg(kind::kStateGet, codec::StateGet{7, 0, false});
  auto f = s.c.expect_next();
  EXPECT_EQ(f.id, id);
  auto got = codec::meta_as<codec::StateGetReply>(f);
  ASSERT_TRUE(got.has_value()) << f.meta;
  EXPECT_EQ(got->childGen, 1u);
  // The blob is copied out because `f` is overwritten by later replies, while these bytes are sent
  // back twice below.
  const std::vector<std::byte> saved = f.blob;
  auto chk = qor_bridge::qorp::check(saved);
  ASSERT_TRUE(chk.has_value());
  EXPECT_EQ(chk->kind, qor_bridge::qorp::Kind::Opaque);

  // param.set moves the gain to 2 × 1.0; the generation advances, and the
  // answer names the one that holds the set.
  id = s.c.request_msg(kind::kParamSet, codec::ParamSet{7, 0, 1000, 1.5f});
  f = s.c.expect_next();
  // The request asked for 1.5, and the answer reports the clamped value 1. The load left
  // generation 1, so the set makes it 2.
  EXPECT_EQ(f.meta, R"({"chainKey":7,"slot":0,"pluginId":1000,"value":1,"childGen":2})");
  // At sample 50 the input is 0.05, so the output rises from 0.025 to 0.1. The change is heard in
  // the next block without another prepare.
  EXPECT_FLOAT_EQ(s.block(1, ramp)[0][50], 2 * ramp(0, 50));

  // Setting the saved state restores the gain.
  id = s.c.request_msg(kind::kStateSet, codec::StateSet{7, 0, 9, codec::StateMode::Qorp}, saved);
  auto applied = ack_then_event<codec::StateApplied>(s.c, id, kind::kStateApplied);
  EXPECT_TRUE(applied.ok);
  // Two counters are at work here: `gen` is the engine's own number, sent as 9 and returned as it
  // came, while `childGeneration` is counted by the child and moves from 2 to 3.
  EXPECT_EQ(applied.gen, 9u);
  EXPECT_EQ(applied.childGeneration, std::optional<std::uint64_t>(3));
  EXPECT_FLOAT_EQ(s.block(2, ramp)[0][50], 0.5f * ramp(0, 50));

  // Refusals change nothing: a container of another kind; an empty VST3 one counts as
  // applied without calling the plugin, so the generation stays.
  const std::vector<std::byte> plist = {std::byte{'b'}, std::byte{'p'}, std::byte{'l'}, std::byte{'i'},
                                        std::byte{'s'}, std::byte{'t'}, std::byte{'0'}, std::byte{'0'}};
  auto au = qor_bridge::qorp::encode(qor_bridge::qorp::AuPlist{plist});
  ASSERT_TRUE(au.has_value());
  id = s.c.request_msg(kind::kStateSet, codec::StateSet{7, 0, 10, codec::StateMode::Qorp}, *au);
  applied = ack_then_event<codec::StateApplied>(s.c, id, kind::kStateApplied);
  EXPECT_FALSE(applied.ok);
  // The refused set still reports the generation of the slot, unchanged at 3, so the engine can
  // tell that the state it knows is still in force.
  EXPECT_EQ(applied.childGeneration, std::optional<std::uint64_t>(3));
  EXPECT_NE(s.c.stderr_text().find("state.set refused, nothing applied: a QORP au blob for a Builtin slot"),
            std::string::npos);
  auto empty = qor_bridge::qorp::encode(qor_bridge::qorp::Vst3Chunks{});
  ASSERT_TRUE(empty.has_value());
  id = s.c.request_msg(kind::kStateSet, codec::StateSet{7, 0, 11, codec::StateMode::Qorp}, *empty);
  EXPECT_TRUE(ack_then_event<codec::StateApplied>(s.c, id, kind::kStateApplied).ok);

  // Unknown slots.
  id = s.c.request_msg(kind::kStateGet, codec::StateGet{7, 5, false});
  EXPECT_EQ(s.c.expect_next().meta, R"({"code":-32602,"message":"no such slot"})");
  id = s.c.request_msg(kind::kStateSet, codec::StateSet{8, 0, 12, codec::StateMode::Qorp}, saved);
  applied = ack_then_event<codec::StateApplied>(s.c, id, kind::kStateApplied);
  EXPECT_FALSE(applied.ok);
  // Chain 8 does not exist, so there is no generation to report and the field is left out. The
  // event itself still comes, because the engine waits for one after each acknowledged
  // `state.set`.
  EXPECT_FALSE(applied.childGeneration.has_value());

  // state.generations lists the slot's generation.
  s.c.request(kind::kStateGenerations, "{}");
  // The 3 sums up the test: 1 from the load, 2 from `param.set`, 3 from the restored state. The
  // refused sets and the empty container added nothing.
  EXPECT_EQ(s.c.expect_next().meta, R"({"slots":[{"chainKey":7,"slot":0,"childGen":3,"editorOpen":false}]})");
}

TEST(ChildChain, ParamListAndSet) {
  // The plugin sits in slot 1 behind an empty slot, so that the slot's share of the parameter ids
  // is not zero and can be checked.
  Served s({codec::SlotDesc{}, slot(R"({"format":"fake","fake":{"params":300}})")});
  auto id = s.c.request_msg(kind::kParamList, codec::ParamList{7, 1, 10, 1000});
  auto f = s.c.expect_next();
  EXPECT_EQ(f.id, id);
  auto list = codec::meta_as<codec::ParamListReply>(f);
  ASSERT_TRUE(list.has_value()) << f.meta;
  EXPECT_EQ(list->total, 300u);
  // From index 10 on, 290 of the 300 parameters are left and 1000 were asked for, yet 256 arrive:
  // one reply is capped, and a caller has to ask again from index 266 for the rest. `total` gives
  // the full number for that.
  ASSERT_EQ(list->params.size(), 256u);
  // The id holds the slot above bit 24 and the parameter's index below it: the last of 256 entries
  // from index 10 is 10 + 255 = 265. `pluginId` is separate, here 1000 plus the index.
  EXPECT_EQ(list->params.back().id, (1u << 24) | 265u);
  EXPECT_EQ(list->params[0].id, (1u << 24) | 10u);
  EXPECT_EQ(list->params[0].name, "Param 10");
  EXPECT_EQ(list->params[0].pluginId, 1010u);
  s.c.request_msg(kind::kParamList, codec::ParamList{7, 1, 300, 10});
  // A start equal to the total is the normal end of paging and gives an empty list, not an error.
  EXPECT_EQ(s.c.expect_next().meta, R"({"chainKey":7,"slot":1,"total":300,"params":[]})");
  s.c.request_msg(kind::kParamList, codec::ParamList{7, 0, 0, 10});
  // Listing a slot without a plugin gives zero parameters, whereas setting one there is refused in
  // the cases below.
  EXPECT_EQ(s.c.expect_next().meta, R"({"chainKey":7,"slot":0,"total":0,"params":[]})");

  struct Case {
    codec::ParamSet set;
    std::string meta;
  };
  // The first case shows the lower clamp, -0.5 to 0, and counts as a change, so the generation
  // goes from 1 to 2. The others tell three failures apart: no such chain, a slot with no plugin,
  // and a plugin without that id; 7 would be a valid index but ids start at 1000.
  const std::vector<Case> cases = {
      {{7, 1, 1003, -0.5f}, R"({"chainKey":7,"slot":1,"pluginId":1003,"value":0,"childGen":2})"},
      {{9, 0, 1000, 0.5f}, R"({"code":-32602,"message":"param.set: no such chain or slot"})"},
      {{7, 0, 1000, 0.5f}, R"({"code":-32602,"message":"param.set: the slot hosts no plugin"})"},
      {{7, 1, 7, 0.5f}, R"({"code":-32602,"message":"param.set: no parameter 7"})"},
  };
  for (const auto& k : cases) {
    s.c.request_msg(kind::kParamSet, k.set);
    EXPECT_EQ(s.c.expect_next().meta, k.meta);
  }
}

TEST(ChildChain, LoadRefusalsAndUnhostedFormats) {
  Served s({slot(R"({"format":"vst3","path":"/P/Syn.vst3","classId":"0123456789abcdef0123456789abcdef","name":"Syn"})"),
            slot(R"({"format":"fake","fake":{"loadError":"broken on purpose"}})")});
  // Failed plugins do not fail the chain. It loads with both slots marked as not ok, and the
  // reasons go to standard error.
  EXPECT_TRUE(s.loaded.ok);
  EXPECT_FALSE(s.loaded.slots[0].ok);
  EXPECT_EQ(s.loaded.slots[0].name, "Syn");
  EXPECT_FALSE(s.loaded.slots[1].ok);
  const auto err = s.c.stderr_text();
  EXPECT_NE(err.find("chain 7 slot 0 (Syn): not a loadable plugin bundle: /P/Syn.vst3: not a bundle entry: /P"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("chain 7 slot 1 (fake1): broken on purpose"), std::string::npos) << err;

  struct Case {
    std::string name;
    codec::ChainLoad meta;
    std::uint32_t flags;
    std::string line;
  };
  auto bad_frames = load_meta(8, {});
  bad_frames.maxFrames = 48;
  auto bad_rate = load_meta(8, {});
  bad_rate.rate = 0;
  // 33 slots are one too many; `max32` below loads with exactly 32, so the limit itself is
  // allowed. In the same way a tap slot of 32 lies one past the last possible index, 31.
  auto too_many = load_meta(8, std::vector<codec::SlotDesc>(33));
  auto render_flags = load_meta(8, {});
  auto tap = load_meta(8, {});
  tap.tapSlot = 32;
  auto max32 = load_meta(9, std::vector<codec::SlotDesc>(32));
  auto render_role = load_meta(10, {});
  render_role.role = codec::Role::Render;
  // Key 8 is used again by the refused cases, which works because a refusal leaves the key free;
  // otherwise the next case would meet the "live chain key" line. The two cases that load use keys
  // 9 and 10. Flags of 0 are accepted for either role, while 1 and 3 do not fit a live chain.
  const std::vector<Case> cases = {
      {"live key", load_meta(7, {}), 0, "chain 7: chain.load on a live chain key (unload it first)"},
      {"frames", bad_frames, 0, "chain 8: chain.load names an invalid geometry"},
      {"rate", bad_rate, 0, "chain 8: chain.load names an invalid geometry"},
      {"slots", too_many, 0, "chain 8: more than 32 slots"},
      {"role", render_flags, 3, "chain 8: the region's flags disagree with the chain's role"},
      {"flags 1", render_flags, 1, "chain 8: the region's flags disagree with the chain's role"},
      {"flags 4", render_flags, 4, "chain 8: the region's flags carry an unknown bit"},
      {"tap slot", tap, 0, "chain 8: chain.load names an invalid geometry"},
      {"32 slots", max32, 0, ""},
      {"flags 0 for a render chain", render_role, 0, ""},
  };
  for (const auto& k : cases) {
    auto r = Region::create(kGeo, k.meta.chainKey, k.flags, 48000);
    ASSERT_TRUE(r.has_value());
    auto m = k.meta;
    // The meta has to name the instance of the region that is sent with it. Taking it from the
    // fresh region keeps a mismatch there from hiding the reason each case is about.
    m.instanceId = r->instance_id();
    const auto id = s.c.request_msg(kind::kChainLoad, m, {}, r->fd());
    const auto ev = ack_then_event<codec::ChainLoaded>(s.c, id, kind::kChainLoaded);
    // A refusal travels the same way as a success: the acknowledgement, then `chain.loaded` with
    // `ok` false. An empty `line` marks the cases that must load, and these are judged here alone,
    // as an empty text is found in any string.
    EXPECT_EQ(ev.ok, k.line.empty()) << k.name;
    EXPECT_NE(s.c.stderr_text().find(k.line), std::string::npos) << k.name;
  }
}

TEST(ChildChain, UnloadParkAndUnpark) {
  Served s({slot(R"({"format":"fake","fake":{}})")});
  s.prepare();

  // The meta is written by hand to carry a `corr`. It comes back in the later event and not in the
  // acknowledgement.
  auto id = s.c.request(kind::kChainPark, R"({"chainKey":7,"corr":"p-1"})");
  auto parked = s.c.expect_next();
  EXPECT_EQ(parked.id, id);
  auto ev = s.c.expect_next();
  EXPECT_EQ(ev.kind, kind::kChainParked);
  EXPECT_EQ(ev.meta, R"({"chainKey":7,"ok":true,"corr":"p-1"})");
  // A parked chain waits on its posted word: a block is served without a ring.
  auto half = s.region->half(1);
  BlockHead h;
  h.sequence = 1;
  h.frames = 32;
  half.write_head(h);
  // The head is written before `posted` is stored, because the chain may start on the block as
  // soon as it sees the number. The wake that follows is needed since the chain may be asleep on
  // this word.
  s.region->posted().store(1);
  (void)qor_ffi::bridge::sync::wake_all(s.region->posted());
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (s.region->completed().load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.region->completed().load(), 1u);

  id = s.c.request_msg(kind::kChainUnpark, codec::ChainUnpark{7, 7});
  const auto up = ack_then_event<codec::ChainUnpark>(s.c, id, kind::kChainUnparked);
  EXPECT_EQ(up.group, 7u);
  // The event repeats the group as asked, 7, while the region's word holds 3, so the two must not
  // be compared with each other.
  EXPECT_EQ(s.region->ring_group().load(), 3u);

  // Park of a key that is not loaded: only the acknowledgement.
  id = s.c.request_msg(kind::kChainPark, codec::ChainRef{99, false});
  EXPECT_EQ(s.c.expect_next().id, id);
  // That no event follows can be shown just by waiting for one, which is what the 100 ms are for.
  // An engine must not wait for `chain.parked` after parking an unknown key.
  EXPECT_FALSE(s.c.next(100ms).has_value());

  id = s.c.request(kind::kChainUnload, R"({"chainKey":7,"corr":"u-1"})");
  auto ack = s.c.expect_next();
  EXPECT_EQ(ack.meta, "{}");
  ev = s.c.expect_next();
  EXPECT_EQ(ev.kind, kind::kChainUnloaded);
  EXPECT_EQ(ev.meta, R"({"chainKey":7,"ok":true,"corr":"u-1"})");
  id = s.c.request_msg(kind::kChainUnload, codec::ChainRef{7, false});
  // Unloading a key that is already gone answers `ok` true, unlike the park above, so an engine
  // may repeat an unload without handling a failure.
  EXPECT_TRUE(ack_then_event<codec::ChainRef>(s.c, id, kind::kChainUnloaded).ok);
  s.c.request(kind::kStateGenerations, "{}");
  EXPECT_EQ(s.c.expect_next().meta, R"({"slots":[]})");
}

TEST(ChildChain, PrepareFreshAndEditorRefusals) {
  // The entry replaces the `DISPLAY` of the test's own environment, so the outcome does not depend
  // on whether the machine has a screen.
  Served s({slot(R"({"format":"fake","fake":{}})")}, 7, Spawn{{}, true, {"DISPLAY="}});
  // The chain in `Served` is loaded as a live one, and a fresh prepare is meant for render chains.
  // The reason comes back in the event's `error`, while the acknowledgement before it looks like
  // that of a success.
  auto id = s.c.request_msg(kind::kChainPrepareFresh, codec::ChainRef{7, false});
  auto fresh = ack_then_event<codec::ChainPreparedFresh>(s.c, id, kind::kChainPreparedFresh);
  EXPECT_FALSE(fresh.ok);
  EXPECT_EQ(fresh.error, std::optional<std::string>("not a render set"));
  id = s.c.request_msg(kind::kChainPrepareFresh, codec::ChainRef{70, false});
  EXPECT_EQ(ack_then_event<codec::ChainPreparedFresh>(s.c, id, kind::kChainPreparedFresh).error,
            std::optional<std::string>("unknown chain"));
  id = s.c.request_msg(kind::kChainPrepare, codec::ChainRef{70, false});
  EXPECT_FALSE(ack_then_event<codec::ChainPrepared>(s.c, id, kind::kChainPrepared).ok);

  // No display: the editor library refuses to start, so no window opens.
  id = s.c.request_msg(kind::kEditorOpen, codec::EditorRef{7, 0, false});
  const auto av = ack_then_event<codec::Availability>(s.c, id, kind::kEditorAvailability);
  EXPECT_FALSE(av.available);
  EXPECT_NE(s.c.stderr_text().find("editor.open slot 0: the editor dylib "), std::string::npos);
  id = s.c.request_msg(kind::kEditorClose, codec::EditorRef{7, std::nullopt, false});
  EXPECT_EQ(s.c.expect_next().id, id);
  // Closing without an open window is acknowledged and nothing more; no availability event follows
  // as it does for an open.
  EXPECT_FALSE(s.c.next(100ms).has_value());
}

}  // namespace
}  // namespace host_test

namespace host_test {
namespace {

TEST(ChildMach, HelloSendsTheChildsPortAndItsMessagesBecomeEvents) {
  auto engine = qor_ffi::bridge::MachReceive::create();
  ASSERT_TRUE(engine.has_value());
  // The send right becomes the child's descriptor 4. The test keeps the receiving end, so whatever
  // the child sends there arrives at `engine`.
  auto right = engine->make_send();
  ASSERT_TRUE(right.has_value());
  Child c(Spawn{{}, true, {"QOR_PLUGIN_HOST_VERBOSE=1"}, false, right->fd()});
  const auto h = c.hello();
  EXPECT_TRUE(h.machSlot0);
  // Printed after the reply.
  EXPECT_TRUE(c.stderr_shows(fmt::format("[qor-host-child] up: pid {}, route B\n", c.pid())));
  // The child speaks first: its message carries its process id as the value and, with it, a right
  // to its own port. The lines below can reach the child because of that port, hence the assertion
  // that it is there.
  auto m = engine->recv(2000);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->value, static_cast<std::uint64_t>(c.pid()));
  ASSERT_TRUE(m->port.has_value());

  // The engine's messages on the child's port: one carrying a port counts on the page.
  auto other = qor_ffi::bridge::MachReceive::create();
  ASSERT_TRUE(other.has_value());
  auto carried = other->make_send();
  ASSERT_TRUE(carried.has_value());
  // The value comes back as the `token` of the event, and whether a port came along decides `ok`:
  // 42 carries one and succeeds, 43 carries none and fails.
  ASSERT_TRUE(m->port->send(42, &*carried, 1000).has_value());
  auto ev = c.expect_next();
  EXPECT_EQ(ev.kind, kind::kWorkgroupAttached);
  EXPECT_EQ(ev.meta, R"({"token":42,"ok":true,"joined":false})");
  // The counter is read after the event has arrived, so the child has already dealt with the
  // message. It stays at 1 after the second message, which had no port to count.
  EXPECT_EQ(c.page().mach_counter().load(), 1u);
  ASSERT_TRUE(m->port->send(43, nullptr, 1000).has_value());
  EXPECT_EQ(c.expect_next().meta, R"({"token":43,"ok":false,"joined":false})");
  EXPECT_EQ(c.page().mach_counter().load(), 1u);

  // A second hello replaces the page and sets up no route.
  EXPECT_FALSE(c.hello().machSlot0);

  // Route A: workgroup.attach names a service the engine checked in.
  const std::string name = "test.host-child." + std::to_string(::getpid());
  // The name is checked in before the request goes out, since the child looks it up when it
  // handles the request. The process id in the name keeps test programs that run side by side
  // apart.
  auto service = qor_ffi::bridge::MachReceive::check_in(name);
  ASSERT_TRUE(service.has_value()) << service.error().text;
  const auto id = c.request_msg(kind::kWorkgroupAttach, codec::WorkgroupAttach{5, name});
  EXPECT_EQ(c.expect_next().id, id);
  auto a = service->recv(2000);
  ASSERT_TRUE(a.has_value()) << a.error().text;
  // As at the hello, the child introduces itself with its process id and a port. The token 5 of
  // the request is not what arrives here.
  EXPECT_EQ(a->value, static_cast<std::uint64_t>(c.pid()));
  EXPECT_TRUE(a->port.has_value());
  EXPECT_FALSE(c.next(100ms).has_value());  // nothing on the socket
}

TEST(ChildReader, HelloTakesItsDescriptorCountAndAnEarlierDescriptor) {
  Child c;
  auto page = qor_bridge::region::ChildPage::create();
  ASSERT_TRUE(page.has_value());
  auto r = Region::create(kGeo, 4, 0, 48000);
  ASSERT_TRUE(r.has_value());
  // Three descriptors with the hello: the first is the page, the others are closed.
  const auto frame = codec::encode(kind::kHello, codec::kFlagFds, 1, codec::write_meta(codec::Hello{"live", 3}));
  // One descriptor rides on each of the first three bytes, so they reach the child before the
  // frame is complete and have to be kept until it is. The same page is sent three times, and the
  // child gets a descriptor of its own for each.
  ASSERT_TRUE(qor_ffi::uds::send_with_fd(c.sock(), std::span(frame).first(1), page->fd()).has_value());
  ASSERT_TRUE(qor_ffi::uds::send_with_fd(c.sock(), std::span(frame).subspan(1, 1), page->fd()).has_value());
  ASSERT_TRUE(qor_ffi::uds::send_with_fd(c.sock(), std::span(frame).subspan(2, 1), page->fd()).has_value());
  // The first three bytes are already out, so the rest starts at byte 3. The frames of this test
  // are encoded by hand and carry the ids 1 and 2 themselves, without the fixture's counter.
  c.send_raw(std::vector<std::byte>(frame.begin() + 3, frame.end()));
  EXPECT_EQ(c.expect_next().id, 1u);
  // The region's descriptor travels before the chain.load frame.
  auto m = load_meta(4, {});
  m.instanceId = r->instance_id();
  const auto load = codec::encode(kind::kChainLoad, codec::kFlagFds, 2, codec::write_meta(m));
  // With the pause below, the first byte and its descriptor are likely to be read alone. The child
  // then has to hold the descriptor although it cannot yet know which request it belongs to.
  ASSERT_TRUE(qor_ffi::uds::send_with_fd(c.sock(), std::span(load).first(1), r->fd()).has_value());
  std::this_thread::sleep_for(50ms);  // a read of its own
  c.send_raw(std::vector<std::byte>(load.begin() + 1, load.end()));
  EXPECT_TRUE(ack_then_event<codec::ChainLoaded>(c, 2, kind::kChainLoaded).ok) << c.stderr_text();
}

TEST(ChildPoll, RestartRequestReactivatesTheSlot) {
  Served s({slot(R"({"format":"fake","fake":{"restartOnce":true,"gain":0.5}})")});
  s.prepare();
  // No blocks arrive, so the take is forced once its bound has passed.
  auto ev = s.c.expect_next();
  // No request led to this event, so it comes without an acknowledgement before it, and
  // `ack_then_event` would not fit here.
  ASSERT_EQ(ev.kind, kind::kSlotReactivated) << ev.meta;
  auto r = codec::meta_as<codec::SlotReactivated>(ev);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->chainKey, 7u);
  EXPECT_EQ(r->flags, 8u);
  EXPECT_TRUE(r->forcedTake);
  EXPECT_FALSE(r->abandoned);
  // The chain thread never held it out, so it is heard whole at once.
  std::uint32_t word = 0;
  // This is the chain's first block, number 1: the reactivation used up no block number. Sample 3
  // has the full gain, 0.0015 for an input of 0.003, so no fade is running.
  auto out = s.block(1, ramp, &word);
  EXPECT_EQ(word, layout::kResultProcessed);
  EXPECT_FLOAT_EQ(out[0][3], 0.5f * ramp(0, 3));
}

TEST(ChildReader, LogSetAppliesWithALogFolder) {
  TempDir dir;
  // The option is given twice on purpose; a repeated one is accepted.
  Child c(Spawn{{"--log-dir", dir.path.string(), "--log-dir", dir.path.string()}, true});
  c.hello();
  c.request(kind::kLogSet, R"({"levels":3689348814741910323,"expiresInMs":5000,"corr":"l-1"})");
  auto f = c.expect_next();
  EXPECT_EQ(f.flags, codec::kFlagReply) << f.meta << c.stderr_text();
  // The number is larger than 2^53 and has no exact double, so it comes back unchanged just when
  // the JSON code keeps integers as integers on both ways.
  EXPECT_EQ(f.meta, R"({"levels":3689348814741910323,"corr":"l-1"})");
  // This expiry is about 1157 days and is refused, though a log folder is there; the 5000 ms above
  // were accepted.
  c.request(kind::kLogSet, R"({"levels":1229782938247303441,"expiresInMs":99999999999})");
  f = c.expect_next();
  EXPECT_EQ(f.flags, codec::kFlagsErrorReply);
}

}  // namespace
}  // namespace host_test

namespace host_test {
namespace {

TEST(ChildChain, RenderSetRunsOnItsPostedWordAndPreparesFresh) {
  // The set-up is done by hand because `Served` creates its region with the flags of a live chain.
  Child c;
  c.hello();
  auto r = Region::create(kGeo, 11, layout::kRegionFlagsRender, 48000);
  ASSERT_TRUE(r.has_value());
  auto m = load_meta(11, {slot(R"({"format":"fake","fake":{"gain":2,"latency":64}})")});
  // The role has to agree with the render flags the region was created with, or the load is
  // refused.
  m.role = codec::Role::Render;
  m.instanceId = r->instance_id();
  auto id = c.request_msg(kind::kChainLoad, m, {}, r->fd());
  const auto loaded = ack_then_event<codec::ChainLoaded>(c, id, kind::kChainLoaded);
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.latency, 64u);

  id = c.request_msg(kind::kChainPrepareFresh, codec::ChainRef{11, false});
  // The order of the three requests is the point: a fresh prepare needs an earlier normal one,
  // fails with "not prepared" before it and works after it.
  EXPECT_EQ(ack_then_event<codec::ChainPreparedFresh>(c, id, kind::kChainPreparedFresh).error,
            std::optional<std::string>("not prepared"));
  id = c.request_msg(kind::kChainPrepare, codec::ChainRef{11, false});
  EXPECT_TRUE(ack_then_event<codec::ChainPrepared>(c, id, kind::kChainPrepared).ok);
  id = c.request_msg(kind::kChainPrepareFresh, codec::ChainRef{11, false});
  const auto fresh = ack_then_event<codec::ChainPreparedFresh>(c, id, kind::kChainPreparedFresh);
  EXPECT_TRUE(fresh.ok);
  EXPECT_EQ(fresh.latency, 64u);
  EXPECT_FALSE(fresh.error.has_value());

  // One block, posted without a doorbell: the offline render's way.
  auto half = r->half(1);
  for (std::uint32_t i = 0; i < kFrames; ++i) half.input(0)[i] = 0.25f;
  BlockHead h;
  h.sequence = 1;
  h.frames = kFrames;
  half.write_head(h);
  // The samples and the head are in place before the number is stored, and the wake comes last. A
  // wake before the store could send the chain back to sleep on the old value.
  r->posted().store(1);
  (void)qor_ffi::bridge::sync::wake_all(r->posted());
  const auto until = std::chrono::steady_clock::now() + 3s;
  // The loop sleeps on the word in slices of 20 ms. If the word is no longer 0 the wait returns at
  // once, so a completion between the check and the wait is not missed, and the slices let the 3 s
  // limit be noticed.
  while (r->completed().load() < 1 && std::chrono::steady_clock::now() < until)
    (void)qor_ffi::bridge::sync::wait_timeout(r->completed(), 0, timespec{0, 20000000});
  ASSERT_EQ(r->completed().load(), 1u);
  EXPECT_EQ(half.read_result().word, layout::kResultProcessed);
  EXPECT_FLOAT_EQ(half.output(0)[17], 0.5f);  // gain 2

  // Editors are never offered for a render set.
  id = c.request_msg(kind::kEditorOpen, codec::EditorRef{11, std::nullopt, false});
  EXPECT_FALSE(ack_then_event<codec::Availability>(c, id, kind::kEditorAvailability).available);
  // The live chain in PrepareFreshAndEditorRefusals leaves a line about the editor library; here
  // there is none, so the refusal comes before the library is tried.
  EXPECT_EQ(c.stderr_text().find("editor.open slot"), std::string::npos);
}

}  // namespace
}  // namespace host_test

namespace host_test {
namespace {

TEST(ChildLog, RecordsOfTheLoopAndTheChainThreadReachTheLogFolder) {
  TempDir dir;
  // `QOR_LOG` raises the host's records to trace, and the log folder is where they are collected
  // for the search below.
  Served s({slot(R"({"format":"fake","fake":{}})")}, 7,
           Spawn{{"--log-dir", dir.path.string()}, true, {"QOR_LOG=host=trace,plugin=info"}});
  s.prepare();
  (void)s.block(1, ramp);
  s.c.request(kind::kShutdown, "{}");
  (void)s.c.expect_next();
  // The files are read after the exit, when the child can no longer add to them.
  EXPECT_EQ(s.c.wait_exit(), 0);
  std::string all;
  // All files below the folder are joined, so the test depends neither on their names nor on which
  // thread's records go into which file.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path))
    if (e.is_regular_file()) all += slurp(e.path());
  for (const char* name : {"chain.load", "slot.load", "chain.prepare", "chain.block"})
    EXPECT_NE(all.find(name), std::string::npos) << name << " in\n" << all.substr(0, 2000);
  // `fake0` is the name this slot reports in `chain.loaded`, so a plain slot name in any record
  // would be found here.
  EXPECT_EQ(all.find("fake0"), std::string::npos) << "slot names are hashed";
}

}  // namespace
}  // namespace host_test
