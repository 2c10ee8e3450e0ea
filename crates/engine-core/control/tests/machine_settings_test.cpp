/*
 * Exercises the machine settings code from the text format up to the request lane, using real
 * files in scratch directories. The fixture tests start an owner from a known good file, make a
 * change fail at a chosen phase, and then check three things together: the error, the bytes on
 * disk and what the same owner does next. The text tests drive decode and encode through accepted
 * and refused inputs. The last tests cover startup, where a failed load becomes a lane failure
 * plus a notice, and the lane, where an admitted request waits under its id until it is settled or
 * the writer ends.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <limits>

#include "package_fixture.hpp"
#include "qor_engine_core/persistence/machine_settings.hpp"
#include "qor_json/read.hpp"
#include "test_values.hpp"

namespace machine_settings_test {

using qor_engine_core_testing::details;
using qor_engine_core_testing::js;

using namespace qor_engine_core::machine_settings;
using qor_capture::machine::MachineSettings;
using qor_engine_core_testing::slurp;
using qor_engine_core_testing::spit;
using qor_json::Value;
namespace fs = std::filesystem;


std::string code_of(const SettingsError& e) { return e.code; }
// Returns a reference into the error, so the error must outlive its use. It overloads the helper
// of the same name brought in by the using-declaration.
const Value& details(const SettingsError& e) { return e.details; }

// Device fields are split by |, and the sixth holds the gain as the hex bits of a double:
// 3ff0000000000000 is 1.0. Must stay above kOld, which is built from it during static
// initialization.
const std::string kRest = "input=mic-1\ndevice=mic-1|Mic|usb|1|2|3ff0000000000000|-64\n";
const std::string kOld = "qor-machine 2\nrecordingLatencyOffsetSamples=5\n" + kRest;

// gtest builds a new fixture for each test, so each one gets its own scratch directory with kOld
// already in place.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { spit(file(), kOld); }
  fs::path file() const { return s.dir() / "machine.settings"; }
  fs::path part() const { return s.dir() / "machine.part"; }
  // Reads the file as it is at the time of the call and dereferences the result unchecked, so the
  // file must be valid. Tests that loop must restore kOld before asking for the next owner.
  Owner owner() { return Owner(*MachineSettings::load_strict(s.dir()), s.dir(), nullptr); }
  qor_engine_core_testing::Scratch s;
};

TEST_F(SettingsFile, AFaultBeforeTheRenameLeavesTheOldFileAndTheNextChangeWorks) {
  // These are the phases at which the old file is still the visible one, so a failure here can be
  // reported as definitely not applied and not persisted.
  for (Phase p : {Phase::Create, Phase::Write, Phase::FileSync, Phase::Rename}) {
    const std::string word(qor_capture::journal::phase_word(p));
    // The phase word must map back to the same phase, since the error details carry the word and
    // not the enum.
    ASSERT_EQ(qor_capture::journal::phase_of(word), p);
    auto o = owner();
    auto r = o.set(-12, p);
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(code_of(r.error()), "SETTINGS_WRITE_FAILED") << word;
    EXPECT_EQ(r.error().message, "injected " + word + " failure");
    EXPECT_EQ(details(r.error()),
              Value(qor_json::Object{{"applied", false}, {"persisted", false}, {"phase", word},
                                     {"reason", "injected " + word + " failure"}}));
    EXPECT_EQ(slurp(file()), kOld) << word;
    EXPECT_FALSE(fs::exists(part())) << word;
    // The value in memory must stay in step with the disk: 5 in both places, not the -12 that
    // failed.
    EXPECT_EQ(o.settings().recording_latency_offset_samples, 5) << word;
    // No fault this time, on the same owner: a clean failure must not stop later changes.
    auto next = o.set(7, std::nullopt);
    ASSERT_TRUE(next) << word << ": " << next.error().message;
    EXPECT_EQ(slurp(file()), "qor-machine 2\nrecordingLatencyOffsetSamples=7\n" + kRest);
    // Without this reset the next round would load 7, and the checks for kOld and 5 would fail.
    spit(file(), kOld);
  }
}

// Once the rename has happened the new bytes are visible even though the call fails. The result is
// therefore neither success nor a clean failure, and persisted becomes the string "unknown"
// instead of a boolean.
TEST_F(SettingsFile, AFaultAfterTheRenameIsUncertainAndBreaksTheOwner) {
  for (Phase p : {Phase::DirectorySync, Phase::Receipt}) {
    const std::string word(qor_capture::journal::phase_word(p));
    auto o = owner();
    auto r = o.set(9, p);
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(code_of(r.error()), "SETTINGS_COMMIT_UNCERTAIN");
    EXPECT_EQ(details(r.error()).find("persisted")->as_string(), "unknown");
    EXPECT_EQ(details(r.error()).find("phase")->as_string(), word);
    EXPECT_EQ(slurp(file()), "qor-machine 2\nrecordingLatencyOffsetSamples=9\n" + kRest);
    // The refusal has a code of its own but repeats the first failure's message, so the cause
    // stays visible. Its details are plain false because this change was turned away.
    auto later = o.set(10, std::nullopt);
    ASSERT_FALSE(later);
    EXPECT_EQ(code_of(later.error()), "SETTINGS_UNAVAILABLE");
    EXPECT_EQ(later.error().message, "injected " + word + " failure");
    EXPECT_EQ(details(later.error()), js(R"({"applied":false,"persisted":false})"));
    // Otherwise the second round would begin with 9 on disk, and its check for 9 would pass even
    // if nothing had been written.
    spit(file(), kOld);
  }
}

TEST_F(SettingsFile, TheReplaceMakesAPrivateFileAndNeverFollowsAPlantedPart) {
  const fs::path outside = s.dir() / "outside";
  spit(outside, "keep");
  // Writing through this link would overwrite the target, which the "keep" check would show.
  fs::create_symlink(outside, part());
  auto o = owner();
  ASSERT_TRUE(o.set(3, std::nullopt));
  EXPECT_EQ(slurp(outside), "keep");
  // symlink_status looks at the link itself. A plain exists follows links and would miss one left
  // dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(part())));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(MachineSettings::load_strict(s.dir())->recording_latency_offset_samples, 3);
}

// A panic leaves the state of the write unknown, so it is treated like a fault after the rename:
// uncertain now, and later changes refused with the same message.
TEST_F(SettingsFile, APanicOnTheWriterBreaksTheOwner) {
  auto o = owner();
  auto e = o.panicked("writer panic in recordingLatency: boom");
  EXPECT_EQ(code_of(e), "SETTINGS_COMMIT_UNCERTAIN");
  EXPECT_EQ(details(e).find("phase")->as_string(), "writerPanic");
  auto later = o.set(1, std::nullopt);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "writer panic in recordingLatency: boom");
}

TEST(SettingsText, TheStrictReaderNamesWhatIsWrong) {
  // The shortest valid version 2 text. Cases append to it so that the added line is the one at
  // fault.
  const std::string v2 = "qor-machine 2\nrecordingLatencyOffsetSamples=0\n";
  const std::string dev = "device=u|a|b|1|2|3ff0000000000000|0\n";
  std::string devices64;
  // The uids differ because a repeated one is refused as a duplicate, which would hide the limit
  // on the count. 64 devices read; the case that adds one more is refused.
  for (int i = 0; i < 64; ++i) devices64 += fmt::format("device=u{}|a|b|1|2|3ff0000000000000|0\n", i);
  struct Case {
    std::string text, error;  // error empty: it reads
  };
  // Pairs sit on either side of a rule where possible: 15360001 is out of range while -15360000
  // reads, and 15 hex digits fail as gain bits while 16 that spell infinity fail as gain. Version
  // 1 may omit the offset and must not carry it; version 2 requires it. A final newline is
  // optional, but an empty line in the middle counts as a line without =. In the device row with
  // +1 and x, the signed number passes, so the error names the next field.
  const Case cases[] = {
      {"", "version line"},
      {"qor-machine 2", "missing recording latency"},
      {"qor-machine 1", ""},
      {"qor-machine 1\n", ""},
      {"qor-machine 2\r\nrecordingLatencyOffsetSamples=0\n", "version line"},
      {"qor-machine 3\n", "version line"},
      {"qor-machine 1\nrecordingLatencyOffsetSamples=1\n", "unknown or repeated line"},
      {v2 + "recordingLatencyOffsetSamples=1\n", "unknown or repeated line"},
      {"qor-machine 2\nrecordingLatencyOffsetSamples=0", ""},
      {"qor-machine 2\nrecordingLatencyOffsetSamples=+12\n", ""},
      {"qor-machine 2\nrecordingLatencyOffsetSamples=-0\n", ""},
      {"qor-machine 2\nrecordingLatencyOffsetSamples=2147483648\n", "recording latency"},
      {"qor-machine 2\nrecordingLatencyOffsetSamples=-\n", "recording latency"},
      {"qor-machine 2\nrecordingLatencyOffsetSamples=1.0\n", "recording latency"},
      {v2 + "nokey\n", "a line without ="},
      {"qor-machine 2\n\nrecordingLatencyOffsetSamples=0\n", "a line without ="},
      {v2 + "input=a\ninput=b\n", "unknown or repeated line"},
      {v2 + "input=a\"b\n", "unknown or repeated line"},
      {v2 + "Input=a\n", "unknown or repeated line"},
      {v2 + "held=3ff0000000000000|0\n", ""},
      {v2 + "held=3FF0000000000000|0\n", ""},
      {v2 + "held=3ff0000000000000\n", "held"},
      {v2 + "held=7ff0000000000000|0\n", "gain"},
      {v2 + "held=3ff000000000000|0\n", "gain bits"},
      {v2 + "held=3ff0000000000000|15360001\n", "latency"},
      {v2 + "held=3ff0000000000000|-15360000\n", ""},
      {v2 + "held=3ff0000000000000|0\nheld=3ff0000000000000|0\n", "unknown or repeated line"},
      {v2 + dev, ""},
      {v2 + "device=u|a|b|1|2|3ff0000000000000\n", "device fields"},
      {v2 + "device=u|a|b|-1|2|3ff0000000000000|0\n", "transport"},
      {v2 + "device=u|a|b|+1|x|3ff0000000000000|0\n", "channels"},
      {v2 + dev + dev, "duplicate uid"},
      {v2 + devices64, ""},
      {v2 + devices64 + "device=last|a|b|1|2|3ff0000000000000|0\n", "unknown or repeated line"},
      {v2 + "input=\xff\n", "not UTF-8"},
      {"qor-machine 2\n" + std::string(65536, 'x'), "too long"},
  };
  for (const Case& c : cases) {
    auto s = MachineSettings::decode(c.text);
    // The streamed message is evaluated only when the check fails, which is the only time an error
    // exists to print.
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.text.substr(0, 80) << ": " << s.error();
    } else {
      ASSERT_FALSE(s) << c.text.substr(0, 80);
      EXPECT_EQ(s.error(), c.error) << c.text.substr(0, 80);
    }
  }
  EXPECT_EQ(
      MachineSettings::decode("qor-machine 2\nrecordingLatencyOffsetSamples=+12\n")->recording_latency_offset_samples,
      12);
}

TEST(SettingsText, WhatTheWriterWritesReadsBackTheSame) {
  // Already in the writer's own form, with lower-case hex and a final newline, so it can be
  // compared byte for byte. The offset is the lowest i32.
  const std::string text =
      "qor-machine 2\nrecordingLatencyOffsetSamples=-2147483648\ninput=mic 1\nheld=3ff0000000000000|-15360000\n"
      "device=mic 1|Mic|usb|4|2|bff8000000000000|480\ndevice=line|Line|pci|0|8|0000000000000000|0\n";
  auto s = MachineSettings::decode(text);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->input_device_uid, "mic 1");
  ASSERT_EQ(s->devices.size(), 2u);
  // bff8000000000000 has the sign bit set and a magnitude of 1.5, hence -1.5. Storing the bits
  // avoids any decimal rounding.
  EXPECT_EQ(s->devices[0].second, (qor_capture::machine::DeviceValues{-1.5, 480}));
  EXPECT_EQ(*s->encode(), text);
  // A version-1 file comes back as version 2 with its offset written out.
  EXPECT_EQ(*MachineSettings::decode("qor-machine 1\ninput=x\n")->encode(),
            "qor-machine 2\nrecordingLatencyOffsetSamples=0\ninput=x\n");
  struct Bad {
    MachineSettings settings;
    std::string error;
  };
  // One fault per object, with the rest left at defaults or in range, so the error can come from
  // just that field.
  MachineSettings uid, gain, latency, device;
  uid.input_device_uid = std::string(257, 'a');
  gain.held = qor_capture::machine::DeviceValues{std::numeric_limits<double>::infinity(), 0};
  latency.devices.push_back({{"d", "", "", 0, 0}, {1.0, 15360001}});
  // A | inside a uid would split into an extra field when read back, so the writer must refuse it.
  device.devices.push_back({{"d|e", "", "", 0, 0}, {1.0, 0}});
  for (const Bad& b : {Bad{uid, "inputDeviceUid"}, Bad{gain, "gain"}, Bad{latency, "latency"}, Bad{device, "device"}}) {
    auto e = b.settings.encode();
    ASSERT_FALSE(e) << b.error;
    EXPECT_EQ(e.error(), b.error);
  }
}

TEST(SettingsText, TheReaderTakesOnlyASmallRegularFile) {
  qor_engine_core_testing::Scratch s;
  const fs::path file = s.dir() / "machine.settings";
  const std::string head = "qor-machine 2\nrecordingLatencyOffsetSamples=1\n";
  spit(file, head);
  EXPECT_EQ(MachineSettings::load_strict(s.dir())->recording_latency_offset_samples, 1);
  // At the cap the decoder reads it (and names its fault); one byte over, it is not read.
  std::string at_cap = head + std::string(65536 - head.size(), 'x');
  // The head is 46 bytes, so 65490 x's bring the file to exactly 65536. The x run has no =, which
  // is the fault the decoder names.
  spit(file, at_cap);
  EXPECT_EQ(MachineSettings::load_strict(s.dir()).error(), "a line without =");
  spit(file, at_cap + "x");
  // Errors found while reading the file carry its name as a prefix; the decoder's own errors, as
  // above, do not.
  EXPECT_EQ(MachineSettings::load_strict(s.dir()).error(), "machine.settings: too long");
  fs::remove(file);
  // An ordinary blocking open of a FIFO for reading waits for a writer, so the reader has to
  // report it instead of hanging. The earlier remove is needed because mkfifo fails on an existing
  // path.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(MachineSettings::load_strict(s.dir()).error(), "machine.settings: not a regular file");
  fs::remove(file);
  spit(s.dir() / "elsewhere", head);
  // The target holds valid text, so the refusal is due to the link and not to the content.
  fs::create_symlink(s.dir() / "elsewhere", file);
  EXPECT_FALSE(MachineSettings::load_strict(s.dir()));
  fs::remove(file);
  // A missing file is not an error: it loads as default settings.
  EXPECT_EQ(MachineSettings::load_strict(s.dir()), MachineSettings{});
}

TEST(SettingsRequest, SamplesMustBeAnI32) {
  for (const char* ok : {R"({"samples":2147483647})", R"({"samples":-2147483648})", R"({"samples":0})"}) {
    EXPECT_TRUE(samples_of(js(ok))) << ok;
  }
  // One past each end of the range, then 1.0, which is refused although its value is whole, then a
  // string and a missing key. All give the same message.
  for (const char* bad : {R"({"samples":2147483648})", R"({"samples":-2147483649})", R"({"samples":1.0})",
                          R"({"samples":"12"})", R"({})"}) {
    auto r = samples_of(js(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Invalid params: samples must be a JSON integer in the i32 range");
  }
}

TEST(SettingsStart, LoadFailuresDisableSettingsWithANotice) {
  qor_engine_core_testing::Scratch s;
  const auto guard = qor_guard::path::LivePathGuard::for_home(s.dir() / "home");
  spit(s.dir() / "machine.settings", "qor-machine 9\n");
  auto cfg = SettingsConfig::at(s.dir(), nullptr, guard);
  ASSERT_TRUE(std::holds_alternative<LoadFailure>(cfg.outcome));
  // Copied out before cfg is moved into prepare below.
  const auto reason = std::get<LoadFailure>(cfg.outcome).message;
  auto p = prepare(std::nullopt, std::move(cfg));
  EXPECT_FALSE(p.owner);
  ASSERT_TRUE(p.lane.failure);
  EXPECT_EQ(p.lane.failure->message, "SETTINGS_LOAD_FAILED: " + reason);
  EXPECT_EQ(code_of(*p.lane.failure), "SETTINGS_UNAVAILABLE");
  ASSERT_TRUE(p.notice);
  EXPECT_EQ(p.notice->find("kind")->as_string(), "settingsLoadFailed");
  EXPECT_EQ(p.notice->find("code")->as_string(), "SETTINGS_LOAD_FAILED");

  // With the bad file gone the load succeeds, which leaves the differing directories as the cause
  // of the next failure.
  fs::remove(s.dir() / "machine.settings");
  auto fine = prepare(RecordingSide{s.dir() / "elsewhere", nullptr, nullptr}, SettingsConfig::at(s.dir(), nullptr, guard));
  ASSERT_TRUE(fine.lane.failure);
  EXPECT_EQ(fine.lane.failure->message, "recording and settings directories differ");
  EXPECT_EQ(prepare(std::nullopt, std::nullopt).lane.failure->message, "no permitted machine settings owner");
  auto loaded = prepare(std::nullopt, SettingsConfig::at(s.dir(), nullptr, guard));
  EXPECT_TRUE(loaded.owner);
  EXPECT_FALSE(loaded.lane.failure);
}

TEST(SettingsLane, KeepsRepliesUntilTheReceiptOrTheWritersEnd) {
  Lane lane;
  std::uint64_t next = 0;
  std::vector<std::pair<std::uint64_t, std::int32_t>> sent;
  // The lambdas capture next and sent by reference, so copies of this link share the same counter
  // and log. Both must outlive every copy.
  WriterLink link{false, [&] { return ++next; }, [&](std::uint64_t t, std::int32_t v) -> std::expected<void, std::string> {
                    sent.emplace_back(t, v);
                    return {};
                  }};
  auto reply = [] { return qor_wire::service::Reply(nullptr, Value(1), 0, {}); };
  auto t = admit(lane, js(R"({"samples":64})"), link);
  ASSERT_TRUE(t);
  // admit hands back the id but does not store the reply; the caller files it under that id so
  // settle can find it.
  lane.pending.emplace(*t, reply());
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint64_t, std::int32_t>>{{1, 64}}));
  // An id that is not pending yields nothing and leaves the waiting reply alone, as the next
  // settle shows.
  EXPECT_FALSE(settle(lane, 99, 1));
  auto a = settle(lane, *t, 64);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->second, js(R"({"success":true})"));
  // The lane's offset takes the value passed to settle, here 64.
  EXPECT_EQ(lane.offset, 64);

  WriterLink refusing = link;
  refusing.send = [](std::uint64_t, std::int32_t) -> std::expected<void, std::string> { return std::unexpected("Full(..)"); };
  EXPECT_EQ(admit(lane, js(R"({"samples":1})"), refusing).error().message,
            "settings writer did not accept request: Full(..)");
  WriterLink gone = link;
  gone.writer_gone = true;
  EXPECT_EQ(admit(lane, js(R"({"samples":1})"), gone).error().message, "settings writer unavailable or queue full");

  // Two requests are left unsettled on purpose, so that the writer's end has replies to answer.
  lane.pending.emplace(*admit(lane, js(R"({"samples":2})"), link), reply());
  lane.pending.emplace(*admit(lane, js(R"({"samples":3})"), link), reply());
  auto answers = writer_gone(lane);
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& [r, result] : answers) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "writer ended without a commit receipt");
    EXPECT_EQ(details(result.error()).find("phase")->as_string(), "receipt");
  }
  // This link still reports a live writer, so the refusal comes from the lane remembering that its
  // writer ended.
  EXPECT_EQ(admit(lane, js(R"({"samples":1})"), link).error().message, "settings writer is gone; restart required");
}

}  // namespace machine_settings_test
