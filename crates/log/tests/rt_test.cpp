// The realtime side of the realtime log, inside the allocation guard's realtime scope.
#include <gtest/gtest.h>

#include <thread>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/clock.hpp"
#include "qor_log/rt.hpp"

using namespace qor_log;

namespace {

// Sets the process-wide level word for the length of a test. The destructor stores kAllWarn, not
// the earlier value, so two of these must not be nested.
struct Levels {
  explicit Levels(std::uint64_t w) { g_word.store(w); }
  ~Levels() { g_word.store(kAllWarn); }
};

TEST(RtLog, LoggingAllocatesNothingEvenWhenTheRingIsFull) {
  // AudioBlock belongs to Audio and ChainSlow to Host at level info. Under the default of warn
  // neither would be let through, so both areas are raised.
  Levels trace(with_nibble(with_nibble(kAllWarn, Area::Audio, Level::Trace), Area::Host, Level::Trace));
  auto [writer, reader] = rt::rt_pair("qor-audio", 8);
  (void)qor_ffi::clock::ticks_to_ns(qor_ffi::clock::now_ticks());  // warm the timebase first
  std::vector<rt::RtRecord> out;
  std::thread rt_thread([&, w = &writer] {
    // Allocations are counted per thread and inside this scope, so the vector and the thread
    // object made outside don't disturb the counts.
    const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    for (int i = 0; i < 20; ++i) {
      w->log(vocab::Event::AudioBlock, 1, 2, static_cast<std::uint64_t>(i));
      w->log(vocab::Event::ChainSlow, 1, 2, 3, 4, 5, 99);
    }
    // By now the ring of 8 has been full for 32 of the 40 calls, so the zeros cover the dropping
    // path as well as the storing one.
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), 0u);
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_frees(), 0u);
    // the guard does see allocations in this binary
    int* volatile kept = new int(1);
    // The volatile pointer keeps the compiler from removing the new and delete as a pair. The
    // count of 1 below shows that the zeros above were really measured.
    delete kept;
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), 1u);
  });
  rt_thread.join();
  // Dropped records use up numbers too: 20 rounds of two calls give 40, of which 8 fit and 32 are
  // lost.
  EXPECT_EQ(writer.rt_seq(), 40u);
  reader.pull(out);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(reader.take_lost(), 32u);
  EXPECT_EQ(reader.take_lost(), 0u);  // growth since the last look only
  EXPECT_EQ(out[0].event, static_cast<std::uint16_t>(vocab::Event::AudioBlock));
  // A full ring refuses new records and keeps the old ones, so the first record read is number 1.
  EXPECT_EQ(out[0].rt_seq, 1u);
  EXPECT_EQ(out[0].values[2], 0u);
  EXPECT_EQ(out[1].event, static_cast<std::uint16_t>(vocab::Event::ChainSlow));
  // The last argument of the longer call is the correlation hash, kept apart from the five values
  // before it.
  EXPECT_EQ(out[1].corr_hash, 99u);
  EXPECT_EQ(out[1].values[4], 5u);
  EXPECT_EQ(out[1].area, static_cast<std::uint8_t>(Area::Host));
  EXPECT_EQ(out[1].level, static_cast<std::uint8_t>(Level::Info));
}

TEST(RtLog, ValuesPastTheEventsFieldsAreZero) {
  // OR-ing in 5 makes the nibble at least 5 whatever it held, so trace records of this area pass.
  Levels trace(kAllWarn | (0x5ULL << 4 * static_cast<unsigned>(Area::Audio)));
  auto [writer, reader] = rt::rt_pair("t", 4);
  // This event has three fields; the 4 and the 5 are dropped and their slots stay zero.
  writer.log(vocab::Event::AudioBlock, 1, 2, 3, 4, 5);
  std::vector<rt::RtRecord> out;
  reader.pull(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].values[2], 3u);
  EXPECT_EQ(out[0].values[3], 0u);
  EXPECT_EQ(out[0].values[4], 0u);
}

TEST(RtLog, TheReaderLearnsThatTheWriterIsGoneOnlyAfterItsLastRecords) {
  Levels debug(with_nibble(kAllWarn, Area::Audio, Level::Debug));
  auto [writer, reader] = rt::rt_pair("t", 16);
  std::vector<rt::RtRecord> out;
  // An empty ring alone is not the end: while the writer lives, pull returns false.
  EXPECT_FALSE(reader.pull(out));
  // The optional lets the other thread destroy the writer at a chosen moment, with reset.
  std::optional<rt::RtLog> w(std::move(writer));
  std::thread([&] {
    for (int i = 0; i < 5; ++i) w->log(vocab::Event::RtTest, static_cast<std::uint64_t>(i));
    w.reset();
  }).join();
  // One pull hands over the last five records and reports the end together, so a reader may stop
  // on true without losing any.
  EXPECT_TRUE(reader.pull(out));
  EXPECT_EQ(out.size(), 5u);
}

TEST(RtLog, NoneWithoutAnInstalledLog) { EXPECT_FALSE(rt::RtLog::create("qor-audio").has_value()); }

}  // namespace
