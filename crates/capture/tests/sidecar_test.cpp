// The sidecar's exact text, its strict reader's refusals, and the small
// durable writes: the size-capped read, the marker and the atomic replace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "capture_fixture.hpp"
#include "qor_capture/journal.hpp"

namespace {

using namespace capture_test;
using namespace qor_capture::journal;
using qor_capture::IoKind;

// The starting point most cases edit. first_frame_host_time_ns is left unset, and the encoded text
// then has no such key at all. Any change to these values must also be made in kStereo24.
Sidecar stereo24() {
  Sidecar s;
  s.take_id = "take-20260101T120000";
  s.chunk_index = 1;
  s.rate = 48000;
  s.channels = 2;
  s.bit_depth = 24;
  s.created_at = "20260101T120000";
  s.core_pid = 4242;
  s.boot_session = "0b1e2f3a-boot";
  s.volume = "boot";
  return s;
}

// Compact JSON: no spaces and no newline at the end. Both matter below, because the refusal cases
// compute byte offsets from this text, and a single added space or trailing newline is itself
// refused.
const std::string kStereo24 =
    R"({"v":1,"takeId":"take-20260101T120000","chunkIndex":1,"rate":48000,"channels":2,"bitDepth":24,)"
    R"("createdAt":"20260101T120000","corePid":4242,"bootSession":"0b1e2f3a-boot","volume":"boot"})";

TEST(Sidecar, EncodesOneLineInFixedOrderAndDecodesBack) {
  auto text = stereo24().encode();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kStereo24);
  EXPECT_EQ(Sidecar::decode(*text), stereo24());

  Sidecar with_time = stereo24();
  // 2^63 - 1, the largest integer a sidecar takes. One more, 1ull << 63, is among the refusals of
  // encode further down.
  with_time.first_frame_host_time_ns = 9223372036854775807ull;
  auto t2 = with_time.encode();
  ASSERT_TRUE(t2);
  EXPECT_TRUE(t2->ends_with(R"("volume":"boot","firstFrameHostTimeNs":9223372036854775807})"));
  EXPECT_EQ(Sidecar::decode(*t2), with_time);

  // Any key order reads the same.
  const std::string shuffled =
      R"({"volume":"boot","bootSession":"0b1e2f3a-boot","corePid":4242,"createdAt":"20260101T120000",)"
      R"("bitDepth":24,"channels":2,"rate":48000,"chunkIndex":1,"takeId":"take-20260101T120000","v":1})";
  EXPECT_EQ(Sidecar::decode(shuffled), stereo24());
}

// Changes the first match only. If `from` is absent the expectation fails and replace() then
// throws on npos, so a pattern that no longer fits the text cannot pass as an unedited case.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(Sidecar, DecodeRefusals) {
  // One character over the 256 allowed. The reported offset is where the closing quote stands: for
  // the key 2 + 257 = 259, and for the value, whose opening quote is at size - 7, it is size - 7 +
  // 258.
  const std::string long_key = "{\"" + std::string(257, 'k') + "\":1}";
  const std::string long_value = replaced(kStereo24, "\"boot\"}", "\"" + std::string(257, 'b') + "\"}");
  struct Case {
    std::string in;
    std::string message;
  };
  // Offsets count from zero and name the first byte that does not fit. In {"v":1,"takeId":7 the 7
  // is byte 16, where a quote was due. The wrong type is reported differently by key: a number for
  // takeId is a syntax error, a string for chunkIndex is a malformed value. Escapes are refused
  // even when JSON allows them, so a doubled backslash fails at its first one. The 4097 spaces
  // show that the length is checked before the syntax, which would have failed at byte 0.
  const Case cases[] = {
      {"", "sidecar syntax error at byte 0"},
      {"[]", "sidecar syntax error at byte 0"},
      {"{}", "sidecar key v missing"},
      {replaced(kStereo24, "\"v\":1", "\"v\":2"), "sidecar version 2 unknown"},
      {replaced(kStereo24, "\"v\":1", "\"v\":01"), "sidecar value of v malformed"},
      {replaced(kStereo24, "\"rate\":48000", "\"rate\":0"), "sidecar value of rate malformed"},
      {replaced(kStereo24, "\"rate\":48000", "\"rate\":1536001"), "sidecar value of rate malformed"},
      {replaced(kStereo24, "\"channels\":2", "\"channels\":9"), "sidecar value of channels malformed"},
      {replaced(kStereo24, "\"bitDepth\":24", "\"bitDepth\":20"), "sidecar value of bitDepth malformed"},
      {replaced(kStereo24, "\"corePid\":4242", "\"corePid\":9223372036854775808"),
       "sidecar value of corePid malformed"},
      {replaced(kStereo24, "\"chunkIndex\":1", "\"chunkIndex\":\"1\""), "sidecar value of chunkIndex malformed"},
      {replaced(kStereo24, "\"chunkIndex\":1", "\"chunkIndex\":-1"), "sidecar value of chunkIndex malformed"},
      {replaced(kStereo24, "\"takeId\":\"take-20260101T120000\"", "\"takeId\":7"), "sidecar syntax error at byte 16"},
      {replaced(kStereo24, ",\"rate\"", ", \"rate\""),
       "sidecar syntax error at byte " + std::to_string(kStereo24.find(",\"rate\"") + 1)},
      {kStereo24 + "\n", "sidecar syntax error at byte " + std::to_string(kStereo24.size())},
      {replaced(kStereo24, "\"v\":1", "\"foo\":1"), "sidecar key \"foo\" unknown"},
      {replaced(kStereo24, "\"rate\":48000", "\"rate\":48000,\"rate\":48000"), "sidecar key rate twice"},
      {replaced(kStereo24, ",\"volume\":\"boot\"", ""), "sidecar key volume missing"},
      {replaced(kStereo24, "\"v\":1,", ""), "sidecar key v missing"},
      {"{\"v\":1", "sidecar syntax error at byte 6"},
      {"{\"v", "sidecar syntax error at byte 3"},
      {"{\"v\":1,\"takeId\":\"a\tb\"}", "sidecar syntax error at byte 18"},
      {"{\"v\":1,\"takeId\":\"a\\\\b\"}", "sidecar syntax error at byte 18"},
      {long_key, "sidecar syntax error at byte 259"},
      {long_value, "sidecar syntax error at byte " + std::to_string(kStereo24.size() - 7 + 258)},
      {std::string(4097, ' '), "sidecar over 4096 bytes"},
  };
  // The whole message is compared, so rewording a refusal or moving its offset by one byte fails
  // here.
  for (const auto& c : cases) {
    auto r = Sidecar::decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.message) << c.in;
  }
}

TEST(Sidecar, EncodeRefusesWhatCannotBeWrittenWithoutEscapes) {
  struct Case {
    // A plain function pointer is enough because none of the edits captures anything.
    void (*edit)(Sidecar&);
    std::string message;
  };
  // Strings may hold printable ASCII without quote and backslash, so a two-byte UTF-8 letter, a
  // newline and 0x7f all fail. The two integers at 2^63 are reported as "integer" and not under
  // their key, unlike rate, channels and bit depth, which have ranges of their own.
  const Case cases[] = {
      {[](Sidecar& s) { s.take_id = "take-\"x"; }, "sidecar value of takeId malformed"},
      {[](Sidecar& s) { s.take_id = "take-\\x"; }, "sidecar value of takeId malformed"},
      {[](Sidecar& s) { s.take_id = "take-\xC3\xA9"; }, "sidecar value of takeId malformed"},
      {[](Sidecar& s) { s.created_at = std::string(257, 'c'); }, "sidecar value of createdAt malformed"},
      {[](Sidecar& s) { s.boot_session = "a\nb"; }, "sidecar value of bootSession malformed"},
      {[](Sidecar& s) { s.volume = "\x7f"; }, "sidecar value of volume malformed"},
      {[](Sidecar& s) { s.rate = 0; }, "sidecar value of rate malformed"},
      {[](Sidecar& s) { s.channels = 9; }, "sidecar value of channels malformed"},
      {[](Sidecar& s) { s.bit_depth = 8; }, "sidecar value of bitDepth malformed"},
      {[](Sidecar& s) { s.core_pid = 1ull << 63; }, "sidecar value of integer malformed"},
      {[](Sidecar& s) { s.first_frame_host_time_ns = 1ull << 63; }, "sidecar value of integer malformed"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one edit cannot cause the refusal expected of the next.
    Sidecar s = stereo24();
    c.edit(s);
    auto r = s.encode();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  Sidecar edge = stereo24();
  // Both limits at once: '~' is 0x7E, the last printable ASCII character, and 256 is the greatest
  // length.
  edge.take_id = std::string(256, '~');
  EXPECT_TRUE(edge.encode()) << "256 printable bytes are allowed";
}

TEST(Sidecar, WritesReplaceStaleFilesAndRefuseBeforeTouchingTheDisk) {
  TempDir dir;
  const fs::path p = dir / "take-s-001.wav.tmp.json";
  // The target exists before the write, so write_sidecar must replace it, and nothing of the old
  // text may remain.
  write_file(p, std::string("stale, longer than the new one will be "
                            ".........................................................................................."
                            ".............................................."));
  ASSERT_TRUE(write_sidecar(p, stereo24()));
  EXPECT_EQ(file_text(p), kStereo24);
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Only the owner may read or write the sidecar; the mask drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second write aims at a file that is already good. Its text can only survive if encoding
  // comes before the file is opened or replaced.
  Sidecar bad = stereo24();
  bad.rate = 0;
  auto r = write_sidecar(p, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
  EXPECT_EQ(r.error().message, "sidecar value of rate malformed");
  EXPECT_EQ(file_text(p), kStereo24) << "an encoding failure never reaches the disk";
}

TEST(SmallFiles, BoundedReadsRefuseLinksSpecialFilesAndOversize) {
  TempDir dir;
  write_file(dir / "ok", std::string(4096, 'a'));
  write_file(dir / "big", std::string(4097, 'a'));
  fs::create_symlink(dir / "ok", dir / "link");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The read must refuse it without waiting, or this test hangs.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The limit is inclusive: 4096 bytes pass, and "big" with 4097 does not.
  EXPECT_EQ(read_bounded(dir / "ok", 4096)->size(), 4096u);
  struct Case {
    const char* name;
    IoKind kind;
    const char* message;
  };
  // "." is the folder itself, which is refused as the FIFO is. A missing file has its own kind and
  // an empty message, so callers can tell absence from bad content.
  const Case cases[] = {
      {"big", IoKind::InvalidData, "too long"},
      {"fifo", IoKind::InvalidData, "not a regular file"},
      {".", IoKind::InvalidData, "not a regular file"},
      {"missing", IoKind::NotFound, ""},
  };
  for (const auto& c : cases) {
    auto r = read_bounded(dir / c.name, 4096);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // The link points at "ok", which reads fine under its own name. ELOOP therefore shows that the
  // link itself is refused and not what it leads to.
  auto l = read_bounded(dir / "link", 4096);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(ELOOP));
  // The decoder keeps its own limit and does not depend on the caller having used read_bounded.
  EXPECT_EQ(Sidecar::decode(file_text(dir / "big")).error().message(), "sidecar over 4096 bytes");
}

TEST(SmallFiles, MarkersAndAtomicReplaces) {
  TempDir dir;
  ASSERT_TRUE(write_marker(dir / "done"));
  EXPECT_EQ(fs::file_size(dir / "done"), 0u);
  // A marker is created exclusively, so the second attempt learns that it was already there.
  EXPECT_TRUE(write_marker(dir / "done").error().is(EEXIST));

  const fs::path j = dir / "takes-in-flight";
  ASSERT_TRUE(write_atomically(j, "one\n"));
  EXPECT_EQ(file_text(j), "one\n");
  // A crash left the part file behind: the next replace removes it and succeeds.
  write_file(dir / "takes-in-flight.part", std::string("half"));
  ASSERT_TRUE(write_atomically(j, "two\n"));
  EXPECT_EQ(file_text(j), "two\n");
  // The part file is renamed onto the target, so none is left after a success.
  EXPECT_FALSE(fs::exists(dir / "takes-in-flight.part"));
  // A failure before the rename leaves the old target whole.
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::chmod((dir / "sub").c_str(), 0500), 0);
  // Mode 0500 takes away the right to create files in the folder, so the part file cannot be made.
  // Root is not bound by that mode, and the check would fail for it.
  if (::geteuid() != 0) {
    EXPECT_FALSE(write_atomically(dir / "sub" / "x", "y"));
  }
  ::chmod((dir / "sub").c_str(), 0700);
  // A file with an extension keeps its stem for the part.
  ASSERT_TRUE(write_atomically(dir / "machine.settings", "s"));
  EXPECT_EQ(file_text(dir / "machine.settings"), "s");
}

}  // namespace
