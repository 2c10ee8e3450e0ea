// The recording requests' pure checks: routing judgements, folder
// containment, output-folder refusals and their wire errors, the bytes a take
// needs, take tokens and the chunk answer.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "../../../ffi/tests/temp_folder.hpp"
#include "qor_engine_core/recording/recording.hpp"
#include "qor_json/write.hpp"

namespace recording_checks_test {

namespace rec = qor_engine_core::recording;
namespace fs = std::filesystem;
using qor_json::Value;

std::string rec_text(const Value& v) { return qor_json::compact(v); }
std::string rec_text(const rec::RpcError& e) { return rec_text(e.to_json()); }

TEST(RecordingChecks, RoutingJudgements) {
  struct Case {
    std::string in, out;
    bool ok;
    std::string reason, clock;
  };
  // The rows follow the order of the judgements. A missing device is reported first, and one
  // Bluetooth side is enough to refuse, whether input or output. Device ids are compared exactly:
  // dev-1 and Dev-1 count as two devices, which is allowed, but with an unknown clock relation.
  for (const Case& c : std::vector<Case>{
           {"", "spk", false, "input_device_not_configured", "unknown"},
           {"mic", "", false, "output_device_not_configured", "unknown"},
           {"BuiltInMicrophoneDevice", "BT-Speaker", false, "bluetooth_unstable_clock", "bluetooth"},
           {"My AirPods", "spk", false, "bluetooth_unstable_clock", "bluetooth"},
           {"dev-1", "dev-1", true, "same_device_shared_clock", "sameDevice"},
           {"dev-1", "Dev-1", true, "platform_assumed_ok", "unknown"},
       }) {
    SCOPED_TRACE(c.in + " / " + c.out);
    const auto r = rec::can_record(c.in, c.out);
    EXPECT_EQ(r.can_record, c.ok);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.clock_relation, c.clock);
  }
}

// Whole components are compared, so /a/bc is not within /a/b although the text begins the same. A
// folder is within itself. A '..' is taken as an ordinary component, which is why /a/../b is not
// within /b.
TEST(RecordingChecks, WithinComparesLowerCasedComponents) {
  EXPECT_TRUE(rec::within("/Users/A/Takes/x", "/users/a"));
  EXPECT_TRUE(rec::within("/a/b", "/a/b"));
  EXPECT_FALSE(rec::within("/a/bc", "/a/b"));
  EXPECT_FALSE(rec::within("/a", "/a/b"));
  EXPECT_FALSE(rec::within("/a/../b", "/b")) << "nothing is resolved";
}

TEST(RecordingChecks, OutputFolderRefusals) {
  const fs::path root = temp_folder::make("qor-rec-checks-");
  const fs::path machine = root / "machine";
  fs::create_directories(machine);
  // The extension is in capitals and the folder has a manifest, so this must be recognised as a
  // package whatever the case of its name.
  fs::create_directories(root / "Song.QORPROJECT" / "takes");
  std::ofstream(root / "Song.QORPROJECT" / "manifest.json") << "{}";
  fs::create_directories(root / "Plain.qorproject" / "takes");
  // conf holds the lab confinement: a path is the root that targets must stay in, a string is the
  // reason the lab home could not be checked, and nothing means no confinement.
  const auto check = [&](const fs::path& target, std::uint64_t need,
                         std::optional<std::variant<fs::path, std::string>> conf = std::nullopt) {
    return rec::check_target(target, root, machine, need, conf, nullptr);
  };
  // The takes folder has not been created; the refusal rests on the path alone.
  EXPECT_EQ(check(machine / "takes", 0),
            "OUTPUT_DIR_RESERVED: " + (machine / "takes").string() + " is inside the core's machine directory");
  // The folder is written .Cache, while the message names the rule in lower case: the match
  // ignores case.
  EXPECT_EQ(check(root / "x" / ".Cache" / "t", 0),
            "OUTPUT_DIR_RESERVED: " + (root / "x" / ".Cache" / "t").string() + " is under a .cache/ directory");
  EXPECT_EQ(check(root / "Song.QORPROJECT" / "takes", 0),
            "OUTPUT_DIR_RESERVED: " + (root / "Song.QORPROJECT" / "takes").string() + " is inside the package " +
                (root / "Song.QORPROJECT").string());
  EXPECT_EQ(check(root / "Plain.qorproject" / "takes", 0), std::nullopt) << "a folder without a manifest is no package";
  EXPECT_EQ(check(root / "t", 0, fs::path("/elsewhere")),
            "PATH_REFUSED: " + (root / "t").string() + " is outside the lab root /elsewhere");
  EXPECT_EQ(check(root / "t", 0, std::string("no home")), "PATH_REFUSED: the lab home did not check: no home");
  // Asking for the largest 64-bit number is refused on any disk. The free space differs from
  // machine to machine, so only the text on both sides of it is compared.
  const auto space = check(root / "t", ~0ull);
  ASSERT_TRUE(space);
  EXPECT_TRUE(space->starts_with("RECORDING_FAILED: noSpace: free ")) << *space;
  EXPECT_TRUE(space->ends_with(" need 18446744073709551615")) << *space;

  // No confinement and no space needed, which leaves the checks of the path itself and the making
  // of the folder.
  const rec::DirCheck dir{std::nullopt, machine, 0};
  EXPECT_EQ(dir("rel/takes"), "PATH_REFUSED: rel/takes is not an absolute path");
  // The folder new does not exist, so the '..' after it cannot be resolved on disk, and the path
  // is refused instead of being guessed at.
  EXPECT_EQ(dir(root / "new" / ".." / "x"),
            "PATH_REFUSED: " + (root / "new" / ".." / "x").string() + " has '..' or '.' in its missing part");
  // Both made and here are missing, so this also shows that several levels are created at once.
  EXPECT_EQ(dir(root / "made" / "here"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(root / "made" / "here")) << "the folder is made";
  fs::remove_all(root);
}

TEST(RecordingChecks, FolderRefusalsBecomeWireErrors) {
  struct Case {
    std::string text, error;
  };
  // The text before the first colon becomes the errorCode and the rest the message. Two kinds
  // carry more: a filesystem refusal moves its type into details.fsType, and noSpace has its two
  // numbers parsed into details and its message rewritten. A text without a known code, such as
  // the last row, is passed on whole as INTERNAL_ERROR.
  for (
      const Case& c : std::vector<Case>{
          {"PATH_REFUSED: rel is not an absolute path",
           R"({"code":-32603,"data":{"errorCode":"PATH_REFUSED"},"message":"The output directory is refused: rel is not an absolute path"})"},
          {"OUTPUT_DIR_FILESYSTEM: nfs: the output directory's filesystem is not a local one this core writes takes on",
           R"({"code":-32603,"data":{"details":{"fsType":"nfs"},"errorCode":"OUTPUT_DIR_FILESYSTEM"},"message":"The output directory is refused: the output directory's filesystem is not a local one this core writes takes on"})"},
          {"OUTPUT_DIR_FILESYSTEM: unknown: statfs failed on the output directory",
           R"({"code":-32603,"data":{"details":{"fsType":"unknown"},"errorCode":"OUTPUT_DIR_FILESYSTEM"},"message":"The output directory is refused: statfs failed on the output directory"})"},
          {"RECORDING_FAILED: noSpace: free 1000 need 1073741824",
           R"({"code":-32603,"data":{"details":{"free":1000,"need":1073741824,"why":"noSpace"},"errorCode":"RECORDING_FAILED"},"message":"Not enough free space for a take: 1000 bytes free, 1073741824 needed"})"},
          {"Failed to create output directory: Permission denied",
           R"({"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"Failed to create output directory: Permission denied"})"},
      }) {
    EXPECT_EQ(rec_text(rec::open_error(c.text)), c.error) << c.text;
  }
}

TEST(RecordingChecks, BytesNeededCoverTenMinutesAndAtLeastOneGibibyte) {
  using F = qor_capture::wav::SampleFormat;
  // Two channels of 3 bytes at 48000 Hz for 600 seconds are 172800000 bytes, below the floor, so
  // one gibibyte is the answer.
  EXPECT_EQ(rec::bytes_needed(2, F::Pcm24, 48000), 1073741824u);
  // 2 * 4 * 384000 * 600 = 1843200000 bytes, which is above the floor and is returned as it is.
  EXPECT_EQ(rec::bytes_needed(2, F::Float32, 384000), 1843200000u);
  // A rate that is not a number must not reach the conversion to an integer, which C++ leaves
  // undefined for it; the floor is returned.
  EXPECT_EQ(rec::bytes_needed(2, F::Float32, std::nan("")), 1073741824u);
}

TEST(RecordingChecks, TokensAndTheEmptyStop) {
  // Several tokens are drawn, since a single one could be odd by chance. With the lowest bit set,
  // a token is never zero.
  for (int i = 0; i < 8; ++i) {
    const auto t = rec::new_token();
    EXPECT_EQ(t & 1, 1u);
    EXPECT_EQ(rec::token_text(t).size(), 16u);
  }
  // The highest bit is set here: the text is the unsigned value in hexadecimal, with no sign.
  EXPECT_EQ(rec::token_text(0x8000000000000001ull), "8000000000000001");
  // A stop with no take behind it still has all these keys, with -1 for positions and times that
  // do not exist, so a reader need not handle missing ones.
  EXPECT_EQ(
      rec_text(rec::empty_stop()),
      R"({"boundaryHostTimeNs":-1,"channels":0,"chunkIndex":0,"durationMs":0.0,"finalChunkPath":"","recorderSampleEnd":-1,"recorderSampleStart":-1,"sampleRate":0})");
}

TEST(RecordingChecks, ChunkParamsCarryTheInterruptionAndUnknownBounds) {
  qor_capture::take::Finished f;
  f.chunk_index = 2;
  f.final_path = "/t/take-x-002.wav";
  f.rate = 48000;
  f.channels = 2;
  // 4900 - 100 = 4800 frames, which at 48000 Hz are the 100 ms set below.
  f.start_frame = 100;
  f.end_frame = 4900;
  f.duration_ms = 100.0;
  // The two boundaries go out under different names: the closing one as boundaryHostTimeNs, where
  // -1 stands for none, and the opening one as openedByHostTimeNs.
  f.closing_boundary = -1;
  f.opening_boundary = 5;
  // The flag is sent beside the frame numbers and does not remove them.
  f.bounds_unknown = true;
  EXPECT_EQ(
      rec_text(rec::chunk_params(f, std::string("deviceLost"))),
      R"({"boundaryHostTimeNs":-1,"boundsUnknown":true,"channels":2,"chunkIndex":2,"durationMs":100.0,"filePath":"/t/take-x-002.wav","interrupted":"deviceLost","lateFrames":0,"openedByHostTimeNs":5,"recorderSampleEnd":4900,"recorderSampleStart":100,"sampleRate":48000})");
}

}  // namespace recording_checks_test
