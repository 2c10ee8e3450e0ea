/*
 * Tests the store's life cycle for audio files, from acquire through loading on a background
 * thread to release, with its limits on resident, locked and head memory. Most tests write a small
 * WAV, acquire it by hash and path, and poll until its state changes, since results of the loader
 * arrive only through poll. Expected samples come from running the decoder directly on the same
 * bytes. Memory pressure and time are set by the test through the fixture's shared World, so
 * demotion and promotion don't depend on the machine. Several tests end by waiting for the byte
 * counts to return to zero, which shows that no buffer was left behind.
 */
#include "qor_audio/store/store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <limits>

#include "qor_audio/decode/frames.hpp"
#include "store_fixture.hpp"

namespace s = qor_audio::store;
namespace d = qor_audio::decode;
using namespace qor_audio::testing;

namespace {

/// The planes decode_frames gives for a stereo 16-bit file.
std::vector<float> expected_planes(const Bytes& file, std::size_t frames) {
  // Needs a valid file, as the parsed header is used without a check.
  d::MemorySource src(file);
  auto h = d::parse_header(src);
  std::vector<float> out(2 * frames);
  // Both planes share one vector, the second channel starting at index frames, so callers compare
  // it from want.begin() + frames.
  std::span<float> planes[] = {std::span(out).first(frames), std::span(out).subspan(frames)};
  d::decode_frames(h->fmt, std::span(file).subspan(h->data_offset, h->data_bytes), planes);
  return out;
}

// Follows one buffer through two holds, a reference from outside the store and its final freeing.
// Two acquires of the same hash must cause a single load.
TEST_F(StoreTest, LoadsOnceForTwoHoldsAndReleasesOnTheLoader) {
  start(config());
  const Bytes file = wav16(3000);
  const Hash h = put("audio/a.wav", file);
  ASSERT_TRUE(store_->acquire(h, dir_ / "audio/a.wav", s::SampleKind::Clip));
  ASSERT_TRUE(store_->acquire(h, dir_ / "audio/a.wav", s::SampleKind::Clip));
  ASSERT_TRUE(until([&] { return is<s::StateResident>(h); }));
  EXPECT_EQ(world_->loads.load(), 1);
  EXPECT_EQ(store_->entry(h)->holds, 2u);

  const auto& buf = std::get<s::StateResident>(*store_->state(h)).buffer;
  EXPECT_EQ(buf->frames(), 3000u);
  EXPECT_EQ(buf->channels(), 2u);
  const auto want = expected_planes(file, 3000);
  EXPECT_TRUE(std::equal(buf->channel(0).begin(), buf->channel(0).end(), want.begin()));
  EXPECT_TRUE(std::equal(buf->channel(1).begin(), buf->channel(1).end(), want.begin() + 3000));
  // A channel index past the last one gives the last channel, so a stereo buffer answers index 5
  // with channel 1.
  EXPECT_EQ(buf->channel(5).data(), buf->channel(1).data());
  EXPECT_EQ(store_->resident_bytes(), 3000u * 2 * 4);
  // The system may refuse to lock memory, so either figure is right as long as it agrees with the
  // buffer.
  EXPECT_EQ(store_->wired_counter(), buf->is_wired() ? 24000u : 0u);

  store_->release(h);
  EXPECT_TRUE(is<s::StateResident>(h));
  auto held = store_->table_entry(h);  // a compiled graph's reference keeps the buffer
  store_->release(h);
  // The last release drops the entry at once, while the buffer lives on because held still refers
  // to it.
  EXPECT_EQ(store_->state(h), nullptr);
  store_->poll();
  // The buffer waits as retired: a poll must not free it while a reference is out.
  EXPECT_EQ(store_->retired_count(), 1u);
  held.reset();
  // With the reference gone, later polls let the buffer be freed, and all three counts return to
  // zero.
  ASSERT_TRUE(until([&] { return store_->resident_bytes() == 0; }));
  EXPECT_EQ(store_->wired_counter(), 0u);
  EXPECT_EQ(store_->retired_count(), 0u);
}

// A load already under way is not cancelled by the release. The entry stays Pending until the
// result arrives, and then both the entry and its buffer go.
TEST_F(StoreTest, ReleasingAPendingLoadRetiresItsBufferWhenItArrives) {
  auto c = config();
  // The delay keeps the load unfinished long enough for the release to come first.
  c.load_delay = std::chrono::milliseconds(30);
  start(std::move(c));
  const Hash h = put("audio/p.wav", wav16(100));
  ASSERT_TRUE(store_->acquire(h, dir_ / "audio/p.wav", s::SampleKind::Clip));
  store_->release(h);
  EXPECT_TRUE(is<s::StatePending>(h));
  ASSERT_TRUE(until([&] { return store_->state(h) == nullptr; }));
  ASSERT_TRUE(until([&] { return store_->resident_bytes() == 0 && store_->retired_count() == 0; }));
}

// Each failure has a code for the program and a notice for the user, and both are checked for a
// missing file, a wrong hash and bytes that are not audio.
TEST_F(StoreTest, FailedLoadsEndFailedWithTheirNotice) {
  start(config());
  const Bytes good = wav16(10);
  put("audio/good.wav", good);
  put("audio/text.wav", Bytes{'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o', '!', '!', '!', '!'});
  // good.wav itself is intact; asking for it under a hash that is not its own is what makes it
  // corrupt.
  const Hash wrong{7};
  struct Case {
    const char* name;
    Hash hash;
    const char* file;
    s::LoadFailure::Code code;
    s::Notice::Kind notice;
  };
  const Case cases[] = {
      {"missing", Hash{1}, "audio/none.wav", s::LoadFailure::Code::Io, s::Notice::Kind::AudioUnavailable},
      {"bytes not hashing to their name", wrong, "audio/good.wav", s::LoadFailure::Code::Corrupt,
       s::Notice::Kind::BlobCorrupt},
      {"not audio", sha(Bytes{'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o', '!', '!', '!', '!'}), "audio/text.wav",
       s::LoadFailure::Code::Undecodable, s::Notice::Kind::AudioUndecodable},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->acquire(c.hash, dir_ / c.file, s::SampleKind::Clip)) << c.name;
    ASSERT_TRUE(until([&] { return is<s::StateFailed>(c.hash); })) << c.name;
    EXPECT_EQ(std::get<s::StateFailed>(*store_->state(c.hash)).failure.code, c.code) << c.name;
    EXPECT_TRUE(has_notice(store_->take_notices(), c.notice)) << c.name;
    EXPECT_EQ(store_->class_of(c.hash), s::SampleClass::Unavailable) << c.name;
  }
  // The missing file appears: retry_missing loads it.
  const Hash late = put("audio/late.wav", good);
  // The hash is right but late2.wav does not exist yet, so this load fails as missing.
  ASSERT_TRUE(store_->acquire(late, dir_ / "audio/late2.wav", s::SampleKind::Clip));
  ASSERT_TRUE(until([&] { return is<s::StateFailed>(late); }));
  // Only a missing file is worth another try; for contents that don't match their hash, the retry
  // is turned down.
  EXPECT_FALSE(store_->retry_missing(wrong));
  fs::copy_file(dir_ / "audio/late.wav", dir_ / "audio/late2.wav");
  EXPECT_TRUE(store_->retry_missing(late));
  ASSERT_TRUE(until([&] { return is<s::StateResident>(late); }));
}

// The limit applies to decoded size, and the kind decides what happens above it: a clip is
// streamed, a zone is refused.
TEST_F(StoreTest, LargeFilesStreamAsClipsAndAreRefusedAsZones) {
  auto c = config();
  // Decoded samples are 4-byte floats, so 500 stereo frames take exactly 4000 bytes and still fit,
  // while 501 take 4008 and don't.
  c.resident_limit = 4000;  // 500 stereo frames
  start(std::move(c));
  const Hash clip = put("audio/big.wav", wav16(501));
  const Hash zone = put("audio/zone.wav", wav16(600, 2, 48000, 9));
  const Hash fits = put("audio/fits.wav", wav16(500, 2, 48000, 5));
  ASSERT_TRUE(store_->acquire(clip, dir_ / "audio/big.wav", s::SampleKind::Clip));
  ASSERT_TRUE(store_->acquire(zone, dir_ / "audio/zone.wav", s::SampleKind::Zone));
  ASSERT_TRUE(store_->acquire(fits, dir_ / "audio/fits.wav", s::SampleKind::Zone));
  ASSERT_TRUE(until([&] { return is<s::StateStreamed>(clip) && is<s::StateFailed>(zone) && is<s::StateResident>(fits); }));
  EXPECT_EQ(std::get<s::StateFailed>(*store_->state(zone)).failure.code, s::LoadFailure::Code::TooLarge);
  EXPECT_TRUE(has_notice(store_->take_notices(), s::Notice::Kind::ZoneTooLarge));
  EXPECT_EQ(store_->class_of(clip), s::SampleClass::Streamed);
  // Now that its size is known, a second Zone acquire is refused at once, without an entry.
  const Hash other = put("audio/other.wav", wav16(600, 2, 48000, 3));
  const Bytes other_file = wav16(600, 2, 48000, 3);
  d::MemorySource src(other_file);
  // Gives the store the file's size without loading it, so the acquire below can refuse without
  // asking the loader.
  store_->note_header(other, *d::parse_header(src));
  auto refused = store_->acquire(other, dir_ / "audio/other.wav", s::SampleKind::Zone);
  ASSERT_FALSE(refused);
  // 600 frames of 2 channels at 4 bytes each.
  EXPECT_EQ(refused.error().bytes, 4800u);
  EXPECT_EQ(refused.error().limit, 4000u);
  // A refused acquire takes no hold, so there is nothing to release.
  EXPECT_EQ(store_->state(other), nullptr);
  EXPECT_EQ(store_->class_of(other), s::SampleClass::Streamed);
}

// Unknown memory gets 512 MiB, the same as a machine with 8 GiB. At 32 GiB a sixteenth would be 2
// GiB, so the cap of 1 GiB applies.
TEST(WireBudget, IsASixteenthOfMemoryAtMostOneGiB) {
  constexpr std::uint64_t kGiB = 1u << 30;
  EXPECT_EQ(s::wire_budget_for(std::nullopt), 536870912u);
  EXPECT_EQ(s::wire_budget_for(8 * kGiB), 536870912u);
  EXPECT_EQ(s::wire_budget_for(32 * kGiB), kGiB);
  EXPECT_EQ(s::wire_budget_for(64 * kGiB), kGiB);
  EXPECT_LE(s::default_wire_budget(), kGiB);
}

// A second thread samples the counter all through the loads, since a budget passed for a moment
// would not show in the final figures.
TEST_F(StoreTest, WiredMemoryNeverPassesTheBudgetUnderLoad) {
  auto c = config();
  // Four files take 96,000 bytes and a fifth would make 120,000.
  c.wire_budget = 100'000;  // room for four 24,000-byte files
  start(std::move(c));
  std::vector<Hash> hashes;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "audio/f" + std::to_string(i) + ".wav";
    // The seed i gives each file its own contents and so its own hash; equal files would share one
    // entry.
    hashes.push_back(put(name, wav16(3000, 2, 48000, std::uint16_t(i))));
  }
  std::atomic<bool> done{false};
  // Written by the watching thread alone, so reading the old peak and storing the new one needs no
  // compare-and-swap.
  std::atomic<std::uint64_t> peak{0};
  std::thread watch([&] {
    while (!done) peak = std::max(peak.load(), store_->wired_counter());
  });
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(store_->acquire(hashes[i], dir_ / ("audio/f" + std::to_string(i) + ".wav"),
                                i % 2 ? s::SampleKind::Zone : s::SampleKind::Clip));
  // The result is kept instead of asserted here, because returning while watch is still joinable
  // would end the program.
  const bool loaded = until([&] {
    for (const auto& h : hashes)
      if (!is<s::StateResident>(h)) return false;
    return true;
  });
  done = true;
  watch.join();
  ASSERT_TRUE(loaded);
  EXPECT_LE(peak.load(), 100'000u);
  EXPECT_LE(store_->wired_bytes(), 100'000u);
  EXPECT_EQ(store_->resident_bytes(), 12u * 24000);
  // Every resident byte is counted either as wired or as unwired, never as both or neither.
  EXPECT_EQ(store_->wired_bytes() + store_->unwired_bytes(), store_->resident_bytes());
  // At most four of the twelve buffers can be wired, which leaves at least eight. There are more
  // where the system refuses to lock memory, so this is a lower bound.
  EXPECT_GE(store_->unwired_bytes(), 8u * 24000);
  EXPECT_TRUE(has_notice(store_->take_notices(), s::Notice::Kind::AudioOverBudget));
  for (const auto& h : hashes) store_->release(h);
  ASSERT_TRUE(until([&] { return store_->resident_bytes() == 0; }));
  EXPECT_EQ(store_->wired_counter(), 0u);
}

// The readings 1, 2 and 4 are the ones these tests use as Normal, Warn and Critical. 3 and 7 are
// not among them and must count as Normal, with a single notice for the first.
TEST_F(StoreTest, PressureLevelsAreReportedOnceAndUnreadableCountsAsNormal) {
  world_->pressure = 3;
  start(config());
  // Taking the notices here empties the list, so the check below sees only what came after.
  ASSERT_TRUE(until([&] { return has_notice(store_->take_notices(), s::Notice::Kind::PressureUnreadable); }));
  world_->pressure = 2;
  ASSERT_TRUE(until([&] { return store_->level() == s::PressureLevel::Warn; }));
  world_->pressure = 7;
  ASSERT_TRUE(until([&] { return store_->level() == s::PressureLevel::Normal; }));
  auto later = store_->take_notices();
  EXPECT_FALSE(has_notice(later, s::Notice::Kind::PressureUnreadable));
  std::size_t levels = 0;
  for (const auto& n : later) levels += n.kind == s::Notice::Kind::MemoryPressureLevel;
  // Going to Warn and back to Normal gives one level notice in all.
  EXPECT_EQ(levels, 1u);
}

// Demotion turns a resident clip into a streamed one to free its memory, and promotion loads it
// again. The test checks who is chosen, how often it is announced and when it is undone.
TEST_F(StoreTest, CriticalPressureDemotesLargestClipsAndCalmPromotesThemBack) {
  start(config());
  // Without a package root the clips would not count as lying inside the package, which demotion
  // requires.
  store_->set_package_root(dir_);
  const Hash small = put("audio/s.wav", wav16(1000));
  const Hash large = put("audio/l.wav", wav16(4000));
  const Hash outside = put("o.wav", wav16(5000));
  // At 48,000 bytes this is the largest file loaded, so its staying resident shows that the kind
  // decides, not the size.
  const Hash zone = put("audio/z.wav", wav16(6000));
  ASSERT_TRUE(store_->acquire(small, dir_ / "audio/s.wav", s::SampleKind::Clip));
  ASSERT_TRUE(store_->acquire(large, dir_ / "audio/l.wav", s::SampleKind::Clip));
  ASSERT_TRUE(store_->acquire(zone, dir_ / "audio/z.wav", s::SampleKind::Zone));
  ASSERT_TRUE(until([&] { return is<s::StateResident>(small) && is<s::StateResident>(large) && is<s::StateResident>(zone); }));
  (void)outside;

  // A quarter of the budget allows one step to demote both (32,000 + 8,000 bytes).
  world_->pressure = 4;
  ASSERT_TRUE(until([&] { return store_->level() == s::PressureLevel::Critical; }));
  // Checked with no further waiting: the poll that reports Critical has already demoted both
  // clips.
  EXPECT_TRUE(is<s::StateStreamed>(large));
  EXPECT_TRUE(is<s::StateStreamed>(small));
  EXPECT_TRUE(is<s::StateResident>(zone));
  EXPECT_EQ(store_->demoted_count(), 2u);
  EXPECT_TRUE(store_->take_changed());
  auto notices = store_->take_notices();
  std::size_t pressure_notices = 0;
  for (const auto& n : notices) pressure_notices += n.kind == s::Notice::Kind::MemoryPressure;
  // One notice covers the whole step, though two clips were demoted.
  EXPECT_EQ(pressure_notices, 1u);
  // The pressure is still critical, but with no clip left to demote there is nothing new to
  // announce.
  for (int i = 0; i < 5; ++i) store_->poll();
  EXPECT_FALSE(has_notice(store_->take_notices(), s::Notice::Kind::MemoryPressure));

  // Normal again: nothing before 60 s of calm, then the smallest first, one at a time.
  world_->pressure = 1;
  ASSERT_TRUE(until([&] { return store_->level() == s::PressureLevel::Normal; }));
  // The clock moves only through advance, so the calm lasts exactly 59 s here and 61 s after the
  // next step, on either side of the 60 s needed.
  advance(std::chrono::seconds(59));
  store_->poll();
  EXPECT_TRUE(is<s::StateStreamed>(small));
  advance(std::chrono::seconds(2));
  store_->poll();
  // The 8,000-byte clip goes first, and the 32,000-byte one waits until it is done.
  EXPECT_TRUE(store_->entry(small)->promoting);
  EXPECT_FALSE(store_->entry(large)->promoting);
  ASSERT_TRUE(until([&] { return is<s::StateResident>(small); }));
  // Needs no further advance: the calm already reached is enough for the next clip too.
  ASSERT_TRUE(until([&] { return is<s::StateResident>(large); }));
  EXPECT_EQ(store_->demoted_count(), 0u);
}

// Two exceptions to demotion under the same pressure: a file outside the package root, and a file
// held as Clip and as Zone at once.
TEST_F(StoreTest, ClipsOutsideThePackageAndClipsAlsoUsedAsZonesAreNeverDemoted) {
  start(config());
  store_->set_package_root(dir_);
  const Hash h = put("elsewhere.wav", wav16(4000));
  const Hash z = put("audio/both.wav", wav16(4000, 2, 48000, 3));
  ASSERT_TRUE(store_->acquire(h, dir_ / "elsewhere.wav", s::SampleKind::Clip));
  ASSERT_TRUE(store_->acquire(z, dir_ / "audio/both.wav", s::SampleKind::Clip));
  // The second acquire raises the entry's kind to Zone, and from then on the file is treated as
  // one.
  ASSERT_TRUE(store_->acquire(z, dir_ / "audio/both.wav", s::SampleKind::Zone));
  ASSERT_TRUE(until([&] { return is<s::StateResident>(h) && is<s::StateResident>(z); }));
  EXPECT_EQ(store_->entry(z)->kind, s::SampleKind::Zone);
  world_->pressure = 4;
  ASSERT_TRUE(until([&] { return store_->level() == s::PressureLevel::Critical; }));
  EXPECT_TRUE(is<s::StateResident>(h));
  EXPECT_TRUE(is<s::StateResident>(z));
  EXPECT_EQ(store_->demoted_count(), 0u);
}

// A head is the stretch of a streamed file that is kept in memory from a given start frame. The
// test covers how its range is cut to the file, how the budget is shared out and how heads are
// dropped.
TEST_F(StoreTest, HeadsCoverTwoSecondsAndStayWithinTheirBudget) {
  auto c = config();
  // The file decodes to 1,600,000 bytes, far over this limit, so it is streamed and can have
  // heads.
  c.resident_limit = 1000;
  // Two seconds are 96,000 frames, times 2 channels and 4 bytes gives 768,000. The 10 bytes left
  // over are too few for a third head but enough for the empty one below.
  c.head_budget = 2 * 768000 + 10;  // two stereo heads of two seconds at 48 kHz
  start(std::move(c));
  const Bytes file = wav16(200000);
  const Hash h = put("audio/long.wav", file);
  // Before the file is known there is no length to cut the range to, so there is no key.
  EXPECT_EQ(store_->head_key(h, 0), std::nullopt);
  ASSERT_TRUE(store_->acquire(h, dir_ / "audio/long.wav", s::SampleKind::Clip));
  ASSERT_TRUE(until([&] { return is<s::StateStreamed>(h); }));
  EXPECT_EQ(store_->head_key(h, 0), (s::HeadKey{h, 0, 96000}));
  // 190000 + 96000 would pass the end, so the range stops at frame 200000.
  EXPECT_EQ(store_->head_key(h, 190000), (s::HeadKey{h, 190000, 200000}));
  // A start past the end is moved back to the end, which leaves an empty range.
  EXPECT_EQ(store_->head_key(h, 300000), (s::HeadKey{h, 200000, 200000}));

  const s::HeadKey keys[] = {*store_->head_key(h, 0), *store_->head_key(h, 1000), *store_->head_key(h, 50000)};
  store_->want_heads(keys);
  // The order of the keys decides who gets the budget, and the third is turned down at once. Its
  // frames overlap those of the other two, but each head is counted in full.
  EXPECT_TRUE(std::holds_alternative<s::HeadOverBudget>(store_->head(keys[2])->state));
  ASSERT_TRUE(until([&] {
    return std::holds_alternative<s::HeadReady>(store_->head(keys[0])->state) &&
           std::holds_alternative<s::HeadReady>(store_->head(keys[1])->state);
  }));
  const auto& head = std::get<s::HeadReady>(store_->head(keys[1])->state).buffer;
  const auto want = expected_planes(file, 200000);
  ASSERT_EQ(head->frames(), 96000u);
  // This head starts at frame 1000 of the file, so its first sample is compared with the expected
  // one at index 1000.
  EXPECT_TRUE(std::equal(head->channel(0).begin(), head->channel(0).end(), want.begin() + 1000));
  EXPECT_TRUE(std::equal(head->channel(1).begin(), head->channel(1).end(), want.begin() + 200000 + 1000));
  EXPECT_EQ(store_->head_bytes(), (std::pair<std::uint64_t, std::uint64_t>{2 * 768000, 2 * 768000}));

  // A head past the file's data is empty: a 4-byte buffer of no frames.
  const s::HeadKey empty = *store_->head_key(h, 300000);
  // Each call replaces the whole list of wanted heads, so keys[2], now left out, is forgotten. The
  // empty head's 4 bytes fit in the 10 that remain.
  store_->want_heads(std::vector{keys[0], keys[1], empty});
  EXPECT_EQ(store_->head(keys[2]), nullptr);
  ASSERT_TRUE(until([&] { return std::holds_alternative<s::HeadReady>(store_->head(empty)->state); }));
  EXPECT_EQ(std::get<s::HeadReady>(store_->head(empty)->state).buffer->frames(), 0u);
  EXPECT_EQ(std::get<s::HeadReady>(store_->head(empty)->state).buffer->bytes(), 4u);

  store_->want_heads({});
  // The second figure falls to zero with the call itself, while the memory is freed later and has
  // to be awaited.
  EXPECT_EQ(store_->head_bytes().second, 0u);
  ASSERT_TRUE(until([&] { return store_->resident_bytes() == 0; }));
  EXPECT_EQ(store_->wired_counter(), 0u);
}

// No poll follows stop, so stop itself must see every buffer freed before it returns. The second
// call checks that stopping twice does no harm.
TEST_F(StoreTest, StopReleasesEveryBufferOnTheLoader) {
  start(config());
  const Hash a = put("audio/a.wav", wav16(5000));
  ASSERT_TRUE(store_->acquire(a, dir_ / "audio/a.wav", s::SampleKind::Clip));
  ASSERT_TRUE(until([&] { return is<s::StateResident>(a); }));
  store_->stop();
  EXPECT_EQ(store_->wired_counter(), 0u);
  EXPECT_EQ(store_->resident_bytes(), 0u);
  store_->stop();
}

}  // namespace

namespace {

TEST_F(StoreTest, AFileOfSeveralPiecesDecodesFramesSplitAcrossThem) {
  start(config());
  // Stereo 24-bit: 6-byte frames, so the 8 MiB piece edge splits a frame.
  Bytes pcm;
  // 9 MiB of samples, or 1,572,864 frames, so the data can't fit in one 8 MiB piece.
  const std::size_t frames = (9u << 20) / 6;
  // The multiplier is odd, so the low 24 bits repeat only after 16,777,216 values. The file has
  // 3,145,728 samples, so no two are equal and a shifted or doubled frame can't pass unseen.
  for (std::size_t i = 0; i < frames * 2; ++i) put_le(pcm, std::uint32_t(i * 2654435761u) & 0xFFFFFF, 3);
  const Bytes file = riff(cat({chunk("fmt ", fmt16(1, 2, 48000, 24)), chunk("data", pcm)}));
  const Hash h = put("audio/nine.wav", file);
  ASSERT_TRUE(store_->acquire(h, dir_ / "audio/nine.wav", s::SampleKind::Clip));
  ASSERT_TRUE(until([&] { return is<s::StateResident>(h); }));
  const auto& buf = std::get<s::StateResident>(*store_->state(h)).buffer;
  // The expected planes come from decoding the whole file in one call from memory, with no piece
  // edges.
  d::MemorySource src(file);
  auto header = d::parse_header(src);
  std::vector<float> want(2 * frames);
  std::span<float> planes[] = {std::span(want).first(frames), std::span(want).subspan(frames)};
  d::decode_frames(header->fmt, std::span(file).subspan(header->data_offset, header->data_bytes), planes);
  EXPECT_TRUE(std::equal(buf->channel(0).begin(), buf->channel(0).end(), want.begin()));
  EXPECT_TRUE(std::equal(buf->channel(1).begin(), buf->channel(1).end(), want.begin() + frames));
}

// Takes one store through three findings: a database file under an audio name, samples that are
// not finite, and a large clip from outside the package.
TEST_F(StoreTest, TheNoticesOfWhatALoadFound) {
  auto c = config();
  c.package.is_database_file = [](int fd) -> bool {
    char head[16] = {};
    // The 15 letters and the string's closing zero make 16 bytes, which is why db below has a 0
    // after the 3. pread leaves the descriptor's position alone, so the check does not disturb
    // later reads.
    return ::pread(fd, head, 16, 0) == 16 && std::memcmp(head, "SQLite format 3", 16) == 0;
  };
  // Stands in for the copying: it names a part file but writes none, as the test looks only at
  // what the store hands on.
  c.package.collect = [](int, const fs::path& root, const Hash&) -> std::variant<fs::path, s::LoadFailure> {
    return root / ".cache/tmp/x.part";
  };
  // The four mono floats below take 16 bytes and stay resident, while the 1000 stereo frames take
  // 8,000 and go over.
  c.resident_limit = 100;
  start(std::move(c));
  store_->set_package_root(dir_);

  Bytes db = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0, 1, 2, 3};
  const Hash dbh = put("audio/db.wav", db);
  ASSERT_TRUE(store_->acquire(dbh, dir_ / "audio/db.wav", s::SampleKind::Clip));
  ASSERT_TRUE(until([&] { return is<s::StateFailed>(dbh); }));
  EXPECT_EQ(std::get<s::StateFailed>(*store_->state(dbh)).failure.error.debug(), "DatabaseFile");

  Bytes f32;
  for (float v : {0.5f, std::numeric_limits<float>::quiet_NaN(), -0.25f, std::numeric_limits<float>::infinity()}) {
    // The floats are written by bit pattern, so the NaN and the infinity reach the file unchanged.
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_le(f32, bits, 4);
  }
  const Hash nf = put("audio/nan.wav", riff(cat({chunk("fmt ", fmt16(3, 1, 8000, 32)), chunk("data", f32)})));
  ASSERT_TRUE(store_->acquire(nf, dir_ / "audio/nan.wav", s::SampleKind::Clip));
  ASSERT_TRUE(until([&] { return is<s::StateResident>(nf); }));
  const auto& buf = std::get<s::StateResident>(*store_->state(nf)).buffer;
  // The NaN and the infinity become 0, and the finite samples keep their values and places.
  EXPECT_EQ(std::vector<float>(buf->channel(0).begin(), buf->channel(0).end()), (std::vector<float>{0.5f, 0, -0.25f, 0}));
  bool counted = false;
  for (const auto& n : store_->take_notices())
    counted |= n.kind == s::Notice::Kind::NonFiniteSamples && n.bytes == 2 && n.hash == nf;
  EXPECT_TRUE(counted);

  // A clip over the limit lying outside the package is copied in, not streamed.
  const Hash out = put("Take 1.AIF", wav16(1000));
  ASSERT_TRUE(store_->acquire(out, dir_ / "Take 1.AIF", s::SampleKind::Clip));
  std::vector<s::Adoption> adopted;
  // Taking the adoptions removes them from the store, so each poll's share is added to the test's
  // own list.
  ASSERT_TRUE(until([&] {
    for (auto& a : store_->take_adoptions()) adopted.push_back(a);
    return !adopted.empty();
  }));
  // Handing over the adoption does not finish the collecting; until that happens the clip counts
  // as unavailable.
  EXPECT_TRUE(is<s::StateCollecting>(out));
  EXPECT_TRUE(has_notice(store_->take_notices(), s::Notice::Kind::AudioCollecting));
  EXPECT_EQ(store_->class_of(out), s::SampleClass::Unavailable);
  EXPECT_EQ(adopted[0].hash, out);
  // The extension comes from the file's name, in lower case and without its dot; the contents here
  // are in fact a WAV.
  EXPECT_EQ(adopted[0].extension, "aif");
  EXPECT_EQ(adopted[0].part, dir_ / ".cache/tmp/x.part");
}

}  // namespace
