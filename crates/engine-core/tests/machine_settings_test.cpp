/*
 * Tests drive the machine settings code from the file on disk up to the request queue. The
 * fixture's tests change the recording offset through an Owner with a fault injected at a chosen
 * phase, then compare the returned error, the bytes on disk and what the same owner does next. The
 * rename divides the outcomes: a fault before it leaves the old file and a usable owner, a fault
 * after it leaves an unknown result and an owner that refuses further work. The plain tests cover
 * the text format, the request parameter, start-up failures and the lane that holds replies until
 * the writer answers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "package_fixture.hpp"
#include "qor_engine_core/persistence/machine_settings.hpp"
#include "qor_json/read.hpp"
#include "test_values.hpp"

namespace {

using qor_engine_core_testing::details;
using qor_engine_core_testing::js;

using namespace qor_engine_core::machine_settings;
using qor_capture::machine::MachineSettings;
using qor_engine_core_testing::slurp;
using qor_engine_core_testing::spit;
using qor_json::Value;
namespace fs = std::filesystem;


std::string code_of(const SettingsError& e) { return e.code; }
const Value& details(const SettingsError& e) { return e.details; }

// The device line is there to show that a change of the offset rewrites the file without losing
// other entries.
const std::string kOld = "qor-machine 2\nrecordingLatencyOffsetSamples=5\ndevice.a=48000\n";

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { spit(file(), kOld); }
  fs::path file() const { return s.dir() / "machine.settings"; }
  fs::path part() const { return s.dir() / "machine.part"; }
  // Loads from disk on each call and dereferences the result unchecked, so the settings file must
  // be decodable at that moment. Tests that loop put kOld back before asking for a new owner.
  Owner owner() { return Owner(*MachineSettings::load_strict(s.dir()), s.dir(), nullptr); }
  qor_engine_core_testing::Scratch s;
};

TEST_F(SettingsFile, AFaultBeforeTheRenameLeavesTheOldFileAndTheNextChangeWorks) {
  // These are the phases up to and including the rename itself, so in each round the real file
  // must still hold its old bytes.
  for (Phase p : {Phase::Create, Phase::Write, Phase::FileSync, Phase::Rename}) {
    const std::string word(qor_capture::journal::phase_word(p));
    // The word must map back to the same phase, since the messages and details below are built
    // from it.
    ASSERT_EQ(qor_capture::journal::phase_of(word), p);
    auto o = owner();
    // The second argument names the phase that is to fail; nullopt lets the change run through.
    auto r = o.set(-12, p);
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(code_of(r.error()), "SETTINGS_WRITE_FAILED") << word;
    EXPECT_EQ(r.error().message, "injected " + word + " failure");
    // Both flags are a plain false here, because before the rename it is certain that the change
    // did not take hold.
    EXPECT_EQ(details(r.error()),
              Value(qor_json::Object{{"applied", false}, {"persisted", false}, {"phase", word},
                                     {"reason", "injected " + word + " failure"}}));
    EXPECT_EQ(slurp(file()), kOld) << word;
    EXPECT_FALSE(fs::exists(part())) << word;
    EXPECT_EQ(o.settings().recording_latency_offset_samples, 5) << word;
    // The same owner is used again on purpose: a failure at this stage must not latch. The new
    // text has offset 7 and the untouched device line.
    auto next = o.set(7, std::nullopt);
    ASSERT_TRUE(next) << word << ": " << next.error().message;
    EXPECT_EQ(slurp(file()), "qor-machine 2\nrecordingLatencyOffsetSamples=7\ndevice.a=48000\n");
    // Puts offset 5 back, as the next round's owner reads this file and expects it.
    spit(file(), kOld);
  }
}

TEST_F(SettingsFile, AFaultAfterTheRenameIsUncertainAndBreaksTheOwner) {
  // By these phases the rename has happened, so the new contents are visible although the call
  // reports an error.
  for (Phase p : {Phase::DirectorySync, Phase::Receipt}) {
    const std::string word(qor_capture::journal::phase_word(p));
    auto o = owner();
    auto r = o.set(9, p);
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(code_of(r.error()), "SETTINGS_COMMIT_UNCERTAIN");
    // A string instead of a boolean: the file shows the new value, but the change was not
    // confirmed to the end.
    EXPECT_EQ(details(r.error()).find("persisted")->as_string(), "unknown");
    EXPECT_EQ(details(r.error()).find("phase")->as_string(), word);
    EXPECT_EQ(slurp(file()), "qor-machine 2\nrecordingLatencyOffsetSamples=9\ndevice.a=48000\n");
    // No fault is requested this time. The refusal comes from the owner's remembered failure, and
    // the message repeats the first one, so the cause stays visible to later callers.
    auto later = o.set(10, std::nullopt);
    ASSERT_FALSE(later);
    EXPECT_EQ(code_of(later.error()), "SETTINGS_UNAVAILABLE");
    EXPECT_EQ(later.error().message, "injected " + word + " failure");
    EXPECT_EQ(details(later.error()), js(R"({"applied":false,"persisted":false})"));
    spit(file(), kOld);
  }
}

// A symlink waits at the temporary file's path. Had the writer opened it and written through it,
// "outside" would hold settings text instead of "keep".
TEST_F(SettingsFile, TheReplaceMakesAPrivateFileAndNeverFollowsAPlantedPart) {
  const fs::path outside = s.dir() / "outside";
  spit(outside, "keep");
  fs::create_symlink(outside, part());
  auto o = owner();
  ASSERT_TRUE(o.set(3, std::nullopt));
  EXPECT_EQ(slurp(outside), "keep");
  // symlink_status examines the link itself. A plain exists on the path would follow a leftover
  // link to "outside" and answer for that file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(part())));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(MachineSettings::load_strict(s.dir())->recording_latency_offset_samples, 3);
}

// Here no write is attempted at all: panicked both returns the uncertain error and latches its
// text, which the next set then reports.
TEST_F(SettingsFile, APanicOnTheWriterBreaksTheOwner) {
  auto o = owner();
  auto e = o.panicked("writer panic in recordingLatency: boom");
  EXPECT_EQ(code_of(e), "SETTINGS_COMMIT_UNCERTAIN");
  EXPECT_EQ(details(e).find("phase")->as_string(), "writerPanic");
  auto later = o.set(1, std::nullopt);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "writer panic in recordingLatency: boom");
}

TEST(SettingsText, StrictReaderAndEncoder) {
  auto s = MachineSettings::decode("qor-machine 2\nrecordingLatencyOffsetSamples=-2147483648\nz=1\na=b=c\n");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->recording_latency_offset_samples, INT32_MIN);
  // Encoding gives back the same bytes, with the entries in their order and the second '=' of the
  // last line kept.
  EXPECT_EQ(*s->encode(), "qor-machine 2\nrecordingLatencyOffsetSamples=-2147483648\nz=1\na=b=c\n");
  // In turn: another version, no final newline, a line without '=', an empty key, one past the
  // largest i32, a fraction, and a repeated key.
  for (const char* bad : {"qor-machine 1\n", "qor-machine 2", "qor-machine 2\nnokey\n", "qor-machine 2\n=1\n",
                          "qor-machine 2\nrecordingLatencyOffsetSamples=2147483648\n",
                          "qor-machine 2\nrecordingLatencyOffsetSamples=1.0\n", "qor-machine 2\na=1\na=2\n"}) {
    EXPECT_FALSE(MachineSettings::decode(bad)) << bad;
  }
  MachineSettings nl;
  // Written out, this value would break into "k=two" and a line "lines" with no '=', which the
  // strict reader refuses, so the encoder must fail first.
  nl.devices = {{"k", "two\nlines"}};
  EXPECT_FALSE(nl.encode());
}

TEST(SettingsRequest, SamplesMustBeAnI32) {
  for (const char* ok : {R"({"samples":2147483647})", R"({"samples":-2147483648})", R"({"samples":0})"}) {
    EXPECT_TRUE(samples_of(js(ok))) << ok;
  }
  // One step past each end of the range fails, as do 1.0, although its value is whole, a numeric
  // string and an absent key. All of them share one message.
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
  // Copied out now because cfg is moved into prepare on the next line.
  const auto reason = std::get<LoadFailure>(cfg.outcome).message;
  auto p = prepare(std::nullopt, std::move(cfg));
  EXPECT_FALSE(p.owner);
  ASSERT_TRUE(p.lane.failure);
  EXPECT_EQ(p.lane.failure->message, "SETTINGS_LOAD_FAILED: " + reason);
  EXPECT_EQ(code_of(*p.lane.failure), "SETTINGS_UNAVAILABLE");
  ASSERT_TRUE(p.notice);
  EXPECT_EQ(p.notice->find("kind")->as_string(), "settingsLoadFailed");
  EXPECT_EQ(p.notice->find("code")->as_string(), "SETTINGS_LOAD_FAILED");

  // A missing file is not a load failure: the last prepare in this test gets an owner from the
  // same empty path.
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
  // Tickets come from ++next, so the first admitted request carries ticket 1.
  std::uint64_t next = 0;
  std::vector<std::pair<std::uint64_t, std::int32_t>> sent;
  WriterLink link{false, [&] { return ++next; }, [&](std::uint64_t t, std::int32_t v) -> std::expected<void, std::string> {
                    sent.emplace_back(t, v);
                    return {};
                  }};
  auto reply = [] { return qor_wire::service::Reply(nullptr, Value(1), 0, {}); };
  auto t = admit(lane, js(R"({"samples":64})"), link);
  ASSERT_TRUE(t);
  // admit only hands out the ticket; the caller has to store the reply under it, or settle would
  // have nothing to return.
  lane.pending.emplace(*t, reply());
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint64_t, std::int32_t>>{{1, 64}}));
  // An unknown ticket yields nothing and leaves the pending reply alone, as the next settle
  // proves.
  EXPECT_FALSE(settle(lane, 99, 1));
  auto a = settle(lane, *t, 64);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->second, js(R"({"success":true})"));
  EXPECT_EQ(lane.offset, 64);

  WriterLink refusing = link;
  // The send error is appended to the message. Neither this request nor the next is added to
  // pending, so they do not count in the answers below.
  refusing.send = [](std::uint64_t, std::int32_t) -> std::expected<void, std::string> { return std::unexpected("Full(..)"); };
  EXPECT_EQ(admit(lane, js(R"({"samples":1})"), refusing).error().message,
            "settings writer did not accept request: Full(..)");
  WriterLink gone = link;
  gone.writer_gone = true;
  EXPECT_EQ(admit(lane, js(R"({"samples":1})"), gone).error().message, "settings writer unavailable or queue full");

  lane.pending.emplace(*admit(lane, js(R"({"samples":2})"), link), reply());
  lane.pending.emplace(*admit(lane, js(R"({"samples":3})"), link), reply());
  // Only the two unsettled replies come back; ticket 1 was already answered by settle.
  auto answers = writer_gone(lane);
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& [r, result] : answers) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "writer ended without a commit receipt");
    EXPECT_EQ(details(result.error()).find("phase")->as_string(), "receipt");
  }
  // The link itself still works and says the writer is there, so this refusal comes from state
  // that writer_gone left in the lane.
  EXPECT_EQ(admit(lane, js(R"({"samples":1})"), link).error().message, "settings writer is gone; restart required");
}

}  // namespace
