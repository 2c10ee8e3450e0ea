/*
 * Exercises the shared memory that carries audio blocks between the engine and a plugin child: its
 * size arithmetic, the header check on open, the two block halves, and the page with status record
 * and doorbells. The single-process tests open the same object twice through a duplicated
 * descriptor, so what one mapping writes must be readable in the other. The TwoProcess tests hand
 * both descriptors to a spawned helper and follow the order a block needs: fill the half, write
 * the head, store posted, ring the doorbell, wait on completed, read the result. Successive block
 * numbers alternate between the halves.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "qor_bridge/region.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/sync_cell.hpp"

namespace region_test {
namespace {

using namespace qor_bridge;
using layout::Geometry;
using region::ChildPage;
using region::Region;

TEST(Geometry, SizesAndLimits) {
  const Geometry small{32, 0, 1, 0, 0, layout::kNoTap};
  // A slot is a 256-byte head area plus the samples: 256 + 32 frames × 1 channel × 4 bytes = 384.
  EXPECT_EQ(small.slot_bytes(), 384u);
  // 384 bytes precede the first slot, so two slots end at 384 + 2 × 384 = 1152 and slot 1 starts
  // at 768. The mapping is rounded up to a multiple of 16384.
  EXPECT_EQ(small.used_bytes(), 1152u);
  EXPECT_EQ(small.mapping_len(), 16384u);
  EXPECT_EQ(small.slot_off(1), 768u);
  const Geometry big{8192, 8, 8, 1024, 64, 31};
  // Here the events and parameters count too: 256 + 8192 × 16 × 4 + 1024 × 24 + 64 × 8 = 549632.
  // Used bytes fill a little over 67 units of 16384, so the mapping takes 68.
  EXPECT_EQ(big.slot_bytes(), 549632u);
  EXPECT_EQ(big.used_bytes(), 1099648u);
  EXPECT_EQ(big.mapping_len(), 1114112u);
  EXPECT_TRUE(big.check());

  struct Case {
    Geometry g;
    const char* want;
  };
  const char* kFrames = "maxFrames must be a multiple of 32 in 32..=8192";
  const char* kCh = "chIn <= 8, 1 <= chOut <= 8";
  const char* kCounts = "maxMidi <= 1024, maxParams <= 64";
  const char* kTap = "tapSlot < 32 or none";
  // Most rows step just past one limit. The last row breaks every rule at once and expects the
  // frames text, which pins the order of the checks.
  const Case cases[] = {
      {{33, 1, 1, 0, 0, 0}, kFrames},       {{0, 1, 1, 0, 0, 0}, kFrames},       {{8224, 1, 1, 0, 0, 0}, kFrames},
      {{64, 9, 1, 0, 0, 0}, kCh},           {{64, 1, 0, 0, 0, 0}, kCh},          {{64, 1, 9, 0, 0, 0}, kCh},
      {{64, 1, 1, 1025, 0, 0}, kCounts},    {{64, 1, 1, 0, 65, 0}, kCounts},     {{64, 1, 1, 0, 0, 32}, kTap},
      {{33, 9, 0, 2000, 99, 40}, kFrames},
  };
  for (const auto& c : cases) {
    auto r = c.g.check();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().kind, qor_ffi::os::ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, c.want);
  }
}

// open() is handed an owning Fd, so each call gets its own duplicate and the creator keeps the
// original.
qor_ffi::Fd dup_fd(int fd) { return qor_ffi::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// Writes straight into the mapping to forge header words. memcpy makes the offset's alignment
// irrelevant, but nothing checks that it lies inside the mapping.
template <class T>
void poke(const Region& r, std::size_t off, T v) {
  std::memcpy(r.mapping().data() + off, &v, sizeof v);
}

TEST(Region, HeaderWrittenOnceAndCheckedOnOpen) {
  const Geometry g{128, 2, 2, 16, 4, layout::kNoTap};
  auto r = Region::create(g, 42, layout::kRegionFlagsRender, 48000.0);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->flags(), 3u);
  EXPECT_EQ(r->sample_rate(), 48000.0);
  EXPECT_NE(r->instance_id(), 0u);
  // Integers below 2^53 are held exactly by a double, so the id survives a trip through one.
  EXPECT_LT(r->instance_id(), std::uint64_t{1} << 53);
  EXPECT_EQ(std::memcmp(r->mapping().data(), "QORC", 4), 0);

  auto same = Region::open(dup_fd(r->fd()), g, 42);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->instance_id(), r->instance_id());

  // Other geometry with the same half size still opens; tapSlot is not compared.
  Geometry traded = g;
  // 16 events × 24 bytes + 4 parameters × 8 = 416, and 15 × 24 + 7 × 8 = 416 as well, so both
  // geometries give the same half size.
  traded.maxMidi = 15;
  traded.maxParams = 7;
  ASSERT_EQ(traded.slot_bytes(), g.slot_bytes());
  EXPECT_TRUE(Region::open(dup_fd(r->fd()), traded, 42));
  Geometry tap = g;
  tap.tapSlot = 3;
  EXPECT_TRUE(Region::open(dup_fd(r->fd()), tap, 42));

  // Folds success and failure into one string, so a test can compare either outcome directly.
  const auto refused = [&](const Geometry& want, std::uint64_t key) {
    auto o = Region::open(dup_fd(r->fd()), want, key);
    return o ? std::string("opened") : o.error().text();
  };
  const std::string kMismatch = "region header does not match chain.load";
  EXPECT_EQ(refused(g, 43), kMismatch);
  Geometry chans = g;
  // One channel fewer still rounds to a 16384-byte mapping, so the size check passes and the
  // header comparison has to refuse it.
  chans.chOut = 1;
  EXPECT_EQ(refused(chans, 42), kMismatch);
  Geometry more = g;
  // Needs 263872 bytes, rounded up to 278528. The object's size is checked before the header,
  // because touching pages past the end of a shared object raises SIGBUS.
  more.maxFrames = 8192;
  EXPECT_EQ(refused(more, 42), "shm object is 16384 bytes, the geometry needs 278528");
  Geometry bad = g;
  // The geometry's own rules come first: the caller sees the frames text, not a header mismatch.
  bad.maxFrames = 100;
  EXPECT_EQ(refused(bad, 42), "maxFrames must be a multiple of 32 in 32..=8192");

  struct Version {
    std::uint32_t word;
    bool opens;
  };
  // The upper 16 bits of the word must be 4, while the lower 16 may differ: 0x4FFFF opens, but its
  // neighbour 0x50000 and 0x3FFFF below the range do not.
  for (const auto v : {Version{0x4FFFF, true}, Version{0x50000, false}, Version{0x3FFFF, false}}) {
    poke(*r, layout::hdr::kVersion, v.word);
    EXPECT_EQ(refused(g, 42) == "opened", v.opens) << std::hex << v.word;
  }
  // The version is restored first, so the refusal that follows can come only from the magic.
  poke(*r, layout::hdr::kVersion, layout::kRegionVersion);
  poke(*r, layout::hdr::kMagic, std::uint32_t{0});
  EXPECT_EQ(refused(g, 42), kMismatch);
}

TEST(Region, HalvesLieInsideAndDoNotOverlap) {
  const Geometry g{8192, 8, 8, 1024, 64, layout::kNoTap};
  auto r = Region::create(g, 1, layout::kRegionFlagsLive, 48000.0);
  ASSERT_TRUE(r);
  const auto* base = reinterpret_cast<const std::byte*>(r->mapping().data());
  const auto* end0 = base + g.slot_off(1);
  // Halves are chosen by block number: 2 gives the first slot and 3 the second. The parameters lie
  // last in a half, so their end is the bound to check.
  const auto h0 = r->half(2), h1 = r->half(3);
  const auto last_param = h0.params().data() + h0.params().size();
  EXPECT_LE(reinterpret_cast<const std::byte*>(last_param), end0);
  const auto tail = h1.params().data() + h1.params().size();
  EXPECT_LE(reinterpret_cast<const std::byte*>(tail), base + g.used_bytes());
  EXPECT_EQ(reinterpret_cast<const std::byte*>(h1.input(0).data()), base + g.slot_off(1) + 256);
  region::BlockHead head{5, 128, layout::kTransportAlways | layout::kTransportPlays, 1, 0, 4 | 4 << 16,
                         1.5, 120.0, 0.75, 36000, 0, 0, 0, 0};
  h1.write_head(head);
  EXPECT_EQ(h1.read_head(), head);
  EXPECT_TRUE(head.fits(g));
  // One frame above maxFrames is enough for fits() to refuse the head.
  head.frames = 8193;
  EXPECT_FALSE(head.fits(g));
}

TEST(ChildPage, StatusRecordAndNames) {
  auto page = ChildPage::create();
  ASSERT_TRUE(page);
  auto child = ChildPage::open(dup_fd(page->fd()));
  ASSERT_TRUE(child);
  EXPECT_EQ(page->read_status().startStamp, 0u);

  struct Case {
    std::string name;
    std::string shown;
  };
  const std::string exact(64, 'n');
  // The 64-byte limit leaves 0xC3 without its second byte. The lone byte is shown as U+FFFD, which
  // takes three bytes, so the shown name is longer than the stored one.
  const std::string cut_inside = std::string(63, 'a') + "\xc3\xa9" + "tail";  // é straddles byte 64
  const Case cases[] = {
      {"Synth", "Synth"},
      {exact, exact},
      {exact + "extra", exact},
      {cut_inside, std::string(63, 'a') + "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // The trailing 0 is the stamp. An empty or cleared record reads as startStamp 0, so a real
    // record must not carry that value.
    child->write_status(layout::Operation::SetState, 9, 3, c.name, 0);
    const auto st = page->read_status();
    EXPECT_EQ(st.name, c.shown);
    EXPECT_EQ(st.operation, layout::Operation::SetState);
    EXPECT_EQ(st.chainKey, 9u);
    EXPECT_EQ(st.slot, 3u);
    EXPECT_EQ(st.startStamp, 1u);  // a reading of 0 is stored as 1
  }
  child->clear_status();
  EXPECT_EQ(page->read_status().startStamp, 0u);
  EXPECT_EQ(page->read_status().operation, layout::Operation::None);

  const auto before = page->doorbell(2).load();
  // Ringing adds one to the group's own word, so a waiter that remembers the old value sees a
  // change; the time is kept beside it. Other groups stay untouched.
  page->ring(2, 555);
  EXPECT_EQ(child->doorbell(2).load(), before + 1);
  EXPECT_EQ(child->rung_at(2), 555u);
  EXPECT_EQ(child->doorbell(1).load(), 0u);
}

TEST(Region, BlockAccessNeverAllocates) {
  const Geometry g{256, 2, 2, 16, 4, layout::kNoTap};
  auto r = Region::create(g, 5, layout::kRegionFlagsLive, 48000.0);
  auto page = ChildPage::create();
  ASSERT_TRUE(r && page);
  // Read after both objects exist, because creating them may allocate; only the block exchange is
  // under test.
  const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
  {
    auto s = qor_ffi::alloc_guard::RealtimeScope::enter();
    // Four blocks visit each half twice.
    for (std::uint64_t n = 1; n <= 4; ++n) {
      const auto half = r->half(n);
      half.input(1)[0] = 1.0f;
      half.midi()[0] = {};
      half.params()[0] = {0, 0.5f};
      half.write_head(region::BlockHead{n, 256});
      r->posted().store(n);
      page->ring(0, n);
      half.write_result({n, layout::kResultProcessed, 10});
      (void)half.read_result();
      (void)half.output(1)[255];
    }
  }
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), before);
}

// The engine side of a live chain over a real second process: each block is
// posted, the group's doorbell rung, and the completed word waited on.
class TwoProcess : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kKey = 77;
  static constexpr std::uint32_t kGroup = 1;

  // The helper receives the geometry as arguments, but not maxMidi and maxParams. It has to assume
  // them, so a new test should keep the 16 and 4 used below.
  void start(const Geometry& g, std::uint64_t blocks) {
    geometry_ = g;
    auto r = Region::create(g, kKey, layout::kRegionFlagsLive, 48000.0);
    ASSERT_TRUE(r);
    region_.emplace(std::move(*r));
    auto p = ChildPage::create();
    ASSERT_TRUE(p);
    page_.emplace(std::move(*p));
    qor_ffi::os::SpawnRequest req;
    req.program = std::string(QOR_HELPER_DIR) + "/qor_bridge_helper_chain_child";
    req.args = {std::to_string(g.maxFrames), std::to_string(g.chIn), std::to_string(g.chOut),
                std::to_string(kKey), std::to_string(kGroup), std::to_string(blocks)};
    req.fd3 = region_->fd();
    req.port = page_->fd();
    auto c = qor_ffi::os::spawn_child(req);
    ASSERT_TRUE(c) << c.error().text();
    child_ = std::move(*c);
  }

  // Posts block n and waits until the child completed it.
  region::BlockResult exchange(std::uint64_t n, const region::BlockHead& head) {
    // The order matters: the head and the caller's samples must be in place before posted
    // announces them, and posted must be stored before the bell, or a woken child could find no
    // new block and sleep again.
    region_->half(n).write_head(head);
    region_->posted().store(n, std::memory_order_seq_cst);
    page_->ring(kGroup, n);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const auto done = region_->completed().load(std::memory_order_acquire);
      if (done >= n) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "block " << n << " never completed";
        return {};
      }
      // Waits only while completed still equals `done`, so a completion between the load and this
      // call is not lost. The 50 ms slice brings the loop back to the deadline check, so a dead
      // helper fails the test instead of hanging it.
      qor_ffi::bridge::sync::wait_timeout(region_->completed(), done, timespec{0, 50'000'000});
    }
    // The acquire load that saw n makes the child's result and output samples visible here.
    return region_->half(n).read_result();
  }

  Geometry geometry_;
  std::optional<Region> region_;
  std::optional<ChildPage> page_;
  // Declared last and therefore destroyed first, while the region and page still exist.
  std::unique_ptr<qor_ffi::os::Child> child_;
};

TEST_F(TwoProcess, BlocksRoundTripThroughBothHalves) {
  constexpr std::uint64_t kBlocks = 200;
  start(Geometry{128, 2, 2, 16, 4, layout::kNoTap}, kBlocks);
  for (std::uint64_t n = 1; n <= kBlocks; ++n) {
    const auto half = region_->half(n);
    // Cycles through 32, 64, 96 and 128 frames, the last being maxFrames; block 5 has 64. Block 7
    // is empty and must still complete as processed.
    const std::uint32_t frames = n == 7 ? 0 : 32 + static_cast<std::uint32_t>(n % 4) * 32;
    for (std::uint32_t c = 0; c < 2; ++c)
      for (std::uint32_t i = 0; i < frames; ++i) half.input(c)[i] = static_cast<float>(n) + static_cast<float>(c) + i * 0.5f;
    // The helper answers with twice the input plus this value: block 1, channel 0, frame 3 holds
    // 2.5 and returns 5.25. These numbers are exact in a float, so equality is a fair test. Data
    // left in the same half from block n - 2 would be off.
    half.params()[0] = {0, 0.25f};
    region::BlockHead head;
    head.sequence = n;
    head.frames = frames;
    head.paramCount = 1;
    const auto res = exchange(n, head);
    ASSERT_EQ(res.sequence, n);
    ASSERT_EQ(res.word, layout::kResultProcessed);
    for (std::uint32_t c = 0; c < 2; ++c)
      for (std::uint32_t i = 0; i < frames; ++i)
        ASSERT_EQ(half.output(c)[i], 2 * half.input(c)[i] + 0.25f) << "block " << n << " channel " << c;
    if (n == 1) {
      // The child's status record reached this process.
      const auto st = page_->read_status();
      EXPECT_EQ(st.name, "Helper Synth");
      EXPECT_EQ(st.operation, layout::Operation::Prepare);
      EXPECT_EQ(st.chainKey, kKey);
      EXPECT_EQ(st.slot, 2u);
      EXPECT_EQ(region_->ring_group().load(), kGroup);
    }
  }
  // The helper was told how many blocks to expect and exits by itself after the last one.
  auto exit = child_->wait(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ(**exit, qor_ffi::os::ChildExit::exited(0));
  EXPECT_EQ(region_->blocks_done().load(), kBlocks);
  // A clean exit leaves no operation on record.
  EXPECT_EQ(page_->read_status().startStamp, 0u);
}

TEST_F(TwoProcess, CountsBeyondTheGeometryAreNotProcessed) {
  start(Geometry{64, 1, 1, 16, 4, layout::kNoTap}, 3);
  struct Case {
    std::uint32_t frames, midi, params;
  };
  // Each row exceeds one count by one, with the others within bounds: 65 of 64 frames, 17 of 16
  // events, 5 of 4 parameters. The row count must match the 3 blocks given to start().
  const Case cases[] = {{65, 0, 0}, {64, 17, 0}, {64, 0, 5}};
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    ++n;
    // Filled with a value that is not silence, so the zeros checked below prove that the child
    // cleared the output of a block it refused.
    for (auto& x : region_->half(n).output(0)) x = 9.0f;
    region::BlockHead head;
    head.sequence = n;
    head.frames = c.frames;
    head.midiCount = c.midi;
    head.paramCount = c.params;
    const auto res = exchange(n, head);
    EXPECT_EQ(res.word, layout::kResultNotProcessed) << c.frames << " " << c.midi << " " << c.params;
    for (float x : region_->half(n).output(0)) ASSERT_EQ(x, 0.0f);
  }
  auto exit = child_->wait(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ(**exit, qor_ffi::os::ChildExit::exited(0));
}

}  // namespace
}  // namespace region_test
