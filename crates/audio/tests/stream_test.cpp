/*
 * Checks streamed playback against real files on disk: a store thread fills a ring that the test
 * thread drains through a reader, and a separate render reader pulls checked chunks straight from
 * a file. Nearly every test builds a WAV in memory, puts it on disk, plays part of it and compares
 * the result with the same bytes decoded in one go by planes_of. The stream tests share one
 * pattern, in which the store is configured and started, the file must reach the streamed state,
 * and only then is a stream opened. Some tests hold the disk with a gate or damage a byte in order
 * to fix the moment at which a reader runs dry or a chunk fails its check.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "qor_audio/decode/frames.hpp"
#include "qor_audio/stream/render_reader.hpp"
#include "qor_audio/stream/rt_reader.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "store_fixture.hpp"

namespace s = qor_audio::store;
namespace st = qor_audio::stream;
namespace d = qor_audio::decode;
namespace g = qor_ffi::alloc_guard;
using namespace qor_audio::testing;

namespace {

// Decodes the whole file at once into one vector per channel, giving the expected samples that are
// indexed by file frame. The spans point into the vectors of out, so these are sized before
// decoding and must not grow afterwards.
std::vector<std::vector<float>> planes_of(const Bytes& file) {
  d::MemorySource src(file);
  auto h = d::parse_header(src);
  const std::size_t frames = h->frames;
  std::vector<std::vector<float>> out(h->fmt.channels, std::vector<float>(frames));
  std::vector<std::span<float>> spans(out.begin(), out.end());
  d::decode_frames(h->fmt, std::span(file).subspan(h->data_offset, h->data_bytes), spans);
  return out;
}

// Hashes the file in kChunkBytes steps, header included, with a shorter last chunk. A mono file of
// 300000 16-bit frames is 600044 bytes, which gives two chunks of 262144 and one of 75756. The
// digests come from memory, so the index keeps describing the undamaged bytes after the copy on
// disk is changed.
s::ChunkIndexRef index_of(const Bytes& file) {
  std::vector<Hash> chunks;
  for (std::size_t at = 0; at < file.size(); at += s::kChunkBytes)
    chunks.push_back(sha(Bytes(file.begin() + at, file.begin() + std::min(file.size(), at + s::kChunkBytes))));
  return std::make_shared<s::DigestChunkIndex>(std::move(chunks), file.size());
}

// Changes one byte in place. Without O_TRUNC the length stays the same, so only a digest check can
// tell that the file differs.
void overwrite(const fs::path& p, std::uint64_t at, std::uint8_t v) {
  const int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &v, 1, static_cast<off_t>(at)), 1);
  ::close(fd);
}

TEST(RingFrames, HoldTwoSecondsAndTwoChunks) {
  // The larger of the two sizes wins. At 4 bytes a frame, two chunks are 2 * 262144 / 4 + 2 =
  // 131074 frames, more than the 88200 of two seconds.
  EXPECT_EQ(st::ring_frames(4, 44100), 131074u);
  EXPECT_EQ(st::ring_frames(1, 48000), 524290u);
  // Here two seconds, 2 * 192000 = 384000 frames, exceed the 131074 of two chunks.
  EXPECT_EQ(st::ring_frames(4, 192000), 384000u);
  // A frame size of zero gives the same result as one byte per frame instead of dividing by zero.
  EXPECT_EQ(st::ring_frames(0, 0.1), 2u * 262144 + 2);
}

class StreamTest : public StoreTest {
 protected:
  /// A streamed stereo file of `frames` frames, verified.
  Hash streamed(const std::string& name, std::size_t frames, std::uint16_t channels = 2) {
    // Kept in the fixture so that the caller can decode the expected samples from the same bytes
    // with planes_of(file_).
    file_ = wav16(frames, channels, 48000, 11);
    const Hash h = put(name, file_);
    EXPECT_TRUE(store_->acquire(h, dir_ / name, s::SampleKind::Clip));
    EXPECT_TRUE(until([&] { return is<s::StateStreamed>(h) && store_->chunk_index(h) != nullptr; }));
    return h;
  }

  /// Reads blocks on this thread, as the block thread would, until `n`
  /// frames came from the ring (or 10 s passed).
  std::vector<std::vector<float>> play(st::RingReader& r, std::size_t n, std::size_t block = 512) {
    // Two planes are returned whatever the file's channel count. On timeout they come back short,
    // so callers must assert the size before comparing ranges.
    std::vector<std::vector<float>> out(2);
    std::vector<float> l(block), rr(block);
    float* planes[] = {l.data(), rr.data()};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out[0].size() < n && std::chrono::steady_clock::now() < deadline) {
      store_->poll();
      // Only read what the ring holds, so no frame is skipped.
      const auto ready = r.consumer().readable();
      if (ready == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      // Also capped by what is still wanted, so the reader stops exactly at n: for 700 frames in
      // blocks of 512, no more than 188 are asked for after a full first block. Tests rely on this
      // when they check the position afterwards.
      const std::size_t k = std::min<std::size_t>({ready, block, n - out[0].size()});
      const auto got = r.read(planes, k);
      out[0].insert(out[0].end(), l.begin(), l.begin() + got);
      out[1].insert(out[1].end(), rr.begin(), rr.begin() + got);
    }
    return out;
  }

  Bytes file_;
};

TEST_F(StreamTest, FillsTheRingWithTheFilesFramesAndEndsAtTheRegionEnd) {
  auto c = config();
  c.resident_limit = 1000;
  start(std::move(c));
  const Hash h = streamed("audio/long.wav", 300000);
  // The start offset counts from the region's start, so the first frame is file frame 1000 + 500 =
  // 1500, and 250000 - 1500 = 248500 frames remain.
  auto opened = store_->open_stream(h, {1000, 250000, false}, 500);
  ASSERT_TRUE(opened);
  const auto got = play(opened->reader, 248500);
  const auto want = planes_of(file_);
  ASSERT_EQ(got[0].size(), 248500u);
  EXPECT_TRUE(std::equal(got[0].begin(), got[0].end(), want[0].begin() + 1500));
  EXPECT_TRUE(std::equal(got[1].begin(), got[1].end(), want[1].begin() + 1500));
  // The end is counted from where the stream began, not from the start of the region or the file.
  EXPECT_EQ(opened->reader.consumer().end_frame(), 248500u);
  EXPECT_TRUE(store_->stream_slot(opened->id)->primed);
  EXPECT_GT(store_->stream_stats()->chunks_verified.load(), 0u);
  store_->close_stream(opened->id, std::move(opened->reader));
  EXPECT_EQ(store_->open_stream_channels(), 0u);
}

// The region covers bytes 780044 to 792044, and the chunk edge at 786432 falls inside frame 65532,
// with 4 of its bytes before the edge and 8 after. Playing 5000 frames of a 1000-frame loop
// crosses that edge five times, so a frame dropped or decoded twice would shift every later
// sample. Two of the six channels are compared.
TEST_F(StreamTest, ALoopingRegionWrapsAndAFrameSplitAcrossChunksDecodesOnce) {
  auto c = config();
  c.resident_limit = 1000;
  start(std::move(c));
  // Six 16-bit channels: 12-byte frames straddle the 256 KiB chunk edges.
  const Hash h = streamed("audio/six.wav", 100000, 6);
  auto opened = store_->open_stream(h, {65000, 66000, true}, 0);
  ASSERT_TRUE(opened);
  const auto got = play(opened->reader, 5000);
  const auto want = planes_of(file_);
  ASSERT_EQ(got[0].size(), 5000u);
  for (std::size_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(got[0][i], want[0][65000 + i % 1000]) << i;
    ASSERT_EQ(got[1][i], want[1][65000 + i % 1000]) << i;
  }
  // A loop has no last frame, so no end is ever published.
  EXPECT_EQ(opened->reader.consumer().end_frame(), std::nullopt);
}

TEST_F(StreamTest, AStalledReaderShowsAsLateBlocksNeverAsAWait) {
  // Shared with the hook by value, so the flag stays alive for as long as the store keeps the
  // callback.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto c = config();
  c.resident_limit = 1000;
  c.before_stream_read = [gate] {
    while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  start(std::move(c));
  file_ = wav16(200000, 2, 48000, 3);
  const Hash h = put("audio/slow.wav", file_);
  ASSERT_TRUE(store_->acquire(h, dir_ / "audio/slow.wav", s::SampleKind::Clip));
  ASSERT_TRUE(until([&] { return is<s::StateStreamed>(h); }));
  auto opened = store_->open_stream(h, {0, 200000, false}, 0);
  ASSERT_TRUE(opened);
  store_->poll();
  // The disk does not answer: every block plays silence at once and counts late.
  std::vector<float> l(256, 1.0f), r(256, 1.0f);
  float* planes[] = {l.data(), r.data()};
  // Taken before the realtime scope is entered and compared after it has closed, so the difference
  // covers just the 20 reads.
  const auto before = g::thread_rt_allocations() + g::thread_rt_frees();
  std::uint64_t got = 0;
  {
    auto scope = g::RealtimeScope::enter();
    for (int i = 0; i < 20; ++i) got += opened->reader.read(planes, 256);
  }
  EXPECT_EQ(g::thread_rt_allocations() + g::thread_rt_frees(), before);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(opened->reader.late_blocks(), 20u);
  // One unbroken run of 20 late blocks counts as a single late start.
  EXPECT_EQ(opened->reader.ring()->late_starts(), 1u);
  EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float v) { return v == 0.0f; }));
  // The disk answers: the stream thread catches up past the reader and the
  // frames it plays are the file's frames at the reader's new position.
  gate->store(true);
  const auto want = planes_of(file_);
  std::size_t played = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (played < 20000 && std::chrono::steady_clock::now() < deadline) {
    store_->poll();
    // Must be taken before the read, which moves the position. Late blocks move it too, so
    // playback resumes further into the file and not at frame 0.
    const qor_audio::FrameCount at = opened->reader.position();
    const auto n = opened->reader.read(planes, 256);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(l[i], want[0][at + i]) << at + i;
      ASSERT_EQ(r[i], want[1][at + i]) << at + i;
    }
    played += n;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_GE(played, 20000u);
  store_->close_stream(opened->id, std::move(opened->reader));
  // The count outlives the reader: closing adds the ring's late starts to the store's total.
  EXPECT_EQ(store_->late_starts_closed(), 1u);
}

TEST_F(StreamTest, AReaderThatOvertakesItsRingFindsTheProducer20msAhead) {
  // The disk is held while the reader runs past the ring, so the producer
  // cannot keep pace with the long read however the threads are scheduled.
  auto gate = std::make_shared<std::atomic<bool>>(true);
  // Opens the gate on every way out, including a failed ASSERT. Otherwise the stream thread would
  // stay in the hook's loop while the fixture shuts the store down.
  struct Opener {
    std::shared_ptr<std::atomic<bool>> gate;
    ~Opener() { gate->store(true); }
  } opener{gate};
  auto c = config();
  c.resident_limit = 1000;
  c.before_stream_read = [gate] {
    while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  start(std::move(c));
  const Hash h = streamed("audio/run.wav", 400000);
  auto opened = store_->open_stream(h, {0, 400000, false}, 0);
  ASSERT_TRUE(opened);
  auto& reader = opened->reader;
  // The ring has to be primed while the gate is still open, because closing it earlier could leave
  // the stream without its first frames.
  ASSERT_TRUE(until([&] { return store_->stream_slot(opened->id)->primed; }));
  gate->store(false);
  // One block far longer than the ring: the reader ends up past all it holds.
  std::vector<float> l(200000), r(200000);
  float* planes[] = {l.data(), r.data()};
  // The ring holds 131074 frames at this format, so 200000 cannot all come from it. The position
  // still advances by the full request.
  reader.read(planes, 200000);
  ASSERT_EQ(reader.position(), 200000u);
  gate->store(true);
  // Silence until the producer, moved 20 ms (960 frames at 48 kHz) past the
  // reader's position when it noticed, has frames there; the frames that
  // come back are the file's at the reader's position then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  qor_audio::FrameCount at = reader.position(), got = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    store_->poll();
    at = reader.position();
    got = reader.read(planes, 16);
    if (got > 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_GT(got, 0u) << "the producer never came back";
  // A lower bound, 200000 + 960: each empty read moves the reader on by another 16 frames before
  // the producer notices.
  EXPECT_GE(at, 200960u);
  const auto want = planes_of(file_);
  EXPECT_TRUE(std::equal(l.begin(), l.begin() + got, want[0].begin() + at));
  const qor_audio::FrameCount next = reader.position();
  // Waiting for 500 readable frames does not move the reader, so next stays valid and a single
  // read can return the full amount.
  ASSERT_TRUE(until([&] { return reader.consumer().readable() >= 500; }));
  ASSERT_EQ(reader.read(planes, 500), 500u);
  EXPECT_TRUE(std::equal(l.begin(), l.begin() + 500, want[0].begin() + next));
}

TEST_F(StreamTest, APlacedStreamFollowsItsReadersSeeks) {
  auto c = config();
  c.resident_limit = 1000;
  start(std::move(c));
  const Hash h = streamed("audio/placed.wav", 300000);
  auto opened = store_->open_placed_stream(h, {2000, 300000, false}, 1000);
  ASSERT_TRUE(opened);
  auto& reader = opened->reader;
  // Positions of a placed stream count from the region's start and begin at the requested offset,
  // so position 1000 is file frame 3000.
  EXPECT_EQ(reader.position(), 1000u);
  const auto want = planes_of(file_);
  auto got = play(reader, 700);
  ASSERT_EQ(got[0].size(), 700u);
  EXPECT_TRUE(std::equal(got[0].begin(), got[0].end(), want[0].begin() + 2000 + 1000));

  // A seek starts a new epoch. Frames buffered for the old place must not be played, or the
  // comparison at file frame 152000 would fail.
  reader.seek(150000);
  EXPECT_EQ(reader.epoch(), 1u);
  got = play(reader, 700);
  ASSERT_EQ(got[0].size(), 700u);
  EXPECT_EQ(reader.position(), 150700u);
  EXPECT_TRUE(std::equal(got[0].begin(), got[0].end(), want[0].begin() + 2000 + 150000));
  EXPECT_TRUE(std::equal(got[1].begin(), got[1].end(), want[1].begin() + 2000 + 150000));
}

TEST_F(StreamTest, OpenStreamsAreCappedByChannelsAndZeroMeansTheDefault) {
  auto c = config();
  c.resident_limit = 1000;
  c.stream_channels = 4;
  start(std::move(c));
  const Hash h = streamed("audio/cap.wav", 20000);
  auto a = store_->open_stream(h, {0, 20000, false}, 0);
  auto b = store_->open_stream(h, {0, 20000, false}, 0);
  auto third = store_->open_stream(h, {0, 20000, false}, 0);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, s::StreamOpenError::Code::TooManyChannels);
  EXPECT_EQ(third.error().limit, 4u);
  // The total includes the refused stream: two open stereo streams use 4 channels and the third
  // would make 6.
  EXPECT_EQ(third.error().total, 6u);
  // An unknown hash is reported as not streamed even while the channel cap is full.
  EXPECT_EQ(store_->open_stream(Hash{9}, {0, 1, false}, 0).error().code, s::StreamOpenError::Code::NotStreamed);
  store_.reset();

  auto zero = config();
  zero.resident_limit = 1000;
  zero.stream_channels = 0;
  start(std::move(zero));
  EXPECT_EQ(store_->config().stream_channels, 256u);
  const Hash z = streamed("audio/zero.wav", 20000);
  EXPECT_TRUE(store_->open_stream(z, {0, 20000, false}, 0));
}

TEST_F(StreamTest, ThePoolHandsOutReadyRingsAndRetiresThemWhenNotWanted) {
  auto c = config();
  c.resident_limit = 1000;
  start(std::move(c));
  const Hash h = streamed("audio/pool.wav", 20000);
  auto first = store_->open_stream(h, {0, 20000, false}, 0);
  ASSERT_TRUE(first);
  // As used here, the first entry is the number of rings ready in the pool, the second counts
  // opens served from it and the third opens that found none.
  EXPECT_EQ(store_->ring_pool_stats(), (std::array<std::uint64_t, 4>{0, 0, 1, 0}));
  const std::pair<std::uint64_t, std::uint32_t> shape{st::ring_frames(4, 48000), 2};
  store_->want_ring_pool({{shape, 1}});
  // The argument allows four, but only one ring of this shape is wanted, so one is made.
  EXPECT_EQ(store_->fill_ring_pool(4), 1u);
  EXPECT_EQ(store_->ring_pool_stats()[0], 1u);
  auto second = store_->open_stream(h, {0, 20000, false}, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(store_->ring_pool_stats(), (std::array<std::uint64_t, 4>{0, 1, 1, 0}));
  EXPECT_EQ(store_->fill_ring_pool(4), 1u);
  const std::uint64_t wired = store_->wired_counter();
  if (second->reader.ring()->is_wired()) {
    // Three rings exist now: two in open streams and one refilled into the pool. Each takes 131074
    // frames * 2 channels * 4 bytes = 1048592 bytes.
    EXPECT_GE(wired, 3 * shape.first * 2 * 4);
  }
  store_->want_ring_pool({});
  // The second condition covers rings that were not wired at all, where the counter is zero from
  // the start and cannot fall.
  ASSERT_TRUE(until([&] { return store_->wired_counter() < wired || !store_->wired_counter(); }));
  EXPECT_EQ(store_->ring_pool_stats()[0], 0u);
  // Stopping closes the open streams and gives back every ring's bytes.
  store_->stop();
  EXPECT_EQ(store_->wired_counter(), 0u);
}

TEST_F(StreamTest, ACorruptChunkKillsTheRingAndFailsTheFile) {
  auto c = config();
  c.resident_limit = 1000;
  start(std::move(c));
  const Hash h = streamed("audio/bad.wav", 200000);
  // Damaged before the stream opens: the ring holds four seconds, so a stream
  // thread that had already read chunk 2 would never see the damage.
  overwrite(dir_ / "audio/bad.wav", 2 * s::kChunkBytes + 10, 0x5A);
  auto a = store_->open_stream(h, {0, 200000, false}, 0);
  ASSERT_TRUE(a);
  std::vector<float> l(4096), r(4096);
  float* planes[] = {l.data(), r.data()};
  // Only what the ring holds: a reader that outran the stream thread would
  // make it skip ahead, and the ring would die where the skip landed.
  ASSERT_TRUE(until([&] {
    const auto ready = a->reader.consumer().readable();
    if (ready) a->reader.read(planes, std::min<std::size_t>(ready, 4096));
    return is<s::StateFailed>(h);
  }));
  EXPECT_TRUE(has_notice(store_->take_notices(), s::Notice::Kind::BlobCorrupt));
  // Dead where the bad chunk begins: the frames of chunks 0 and 1.
  EXPECT_EQ(a->reader.ring()->kill_frame(), (2 * s::kChunkBytes - 44) / 4);
}

class RenderTest : public StoreTest {};

TEST_F(RenderTest, ReadsCheckedChunksAndPlaysSilenceAfterTheEnd) {
  const Bytes mono = wav16(300000, 1, 44100, 5);
  put("mono.wav", mono);
  d::MemorySource src(mono);
  auto source = std::make_shared<st::StreamSource>(*d::parse_header(src), dir_ / "mono.wav", sha(mono), mono.size());
  // The render mark belongs to the thread that sets it. Using a separate thread leaves the test
  // thread unmarked for the refusal check at the end.
  std::thread render([&] {
    st::mark_render_thread();
    auto r = st::RenderReader::open(source, index_of(mono), 299000);
    std::vector<float> l(4000, 9.0f), rr(4000, 9.0f);
    r.render(l, rr);
    const auto want = planes_of(mono);
    // Opening at 299000 leaves 1000 of the 300000 frames. The other 3000 of the block are silence,
    // yet the position moves by all 4000.
    EXPECT_TRUE(std::equal(l.begin(), l.begin() + 1000, want[0].begin() + 299000));
    EXPECT_EQ(l, rr);  // a mono file fills both planes
    EXPECT_TRUE(std::all_of(l.begin() + 1000, l.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(r.position(), 4000u);
    EXPECT_EQ(r.failure()->get(), std::nullopt);

    // Backwards into the cached range: served without reading, so a file
    // changed meanwhile goes unnoticed there, and is caught where it is read.
    overwrite(dir_ / "mono.wav", 44 + 2 * 10, 0x33);
    // Seeks count from the opening frame, so 500 is file frame 299500. It lies in chunk 2, which
    // is already cached, while the changed byte is in chunk 0.
    r.seek(500);
    r.render(std::span(l).first(100), std::span(rr).first(100));
    EXPECT_TRUE(std::equal(l.begin(), l.begin() + 100, want[0].begin() + 299500));
    EXPECT_EQ(r.failure()->get(), std::nullopt);

    // A new reader has no cached chunk and must read chunk 0, whose digest no longer matches. The
    // whole block turns silent, the failure is kept and the position still advances.
    auto early = st::RenderReader::open(source, index_of(mono), 0);
    early.render(l, rr);
    ASSERT_TRUE(early.failure()->get());
    EXPECT_EQ(early.failure()->get()->debug(), "Corrupt { chunk: 0 }");
    EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(early.debug(), "RenderReader { pos: 4000, failed: Some(Corrupt { chunk: 0 }) }");
  });
  render.join();

  auto missing = std::make_shared<st::StreamSource>(source->header(), dir_ / "gone.wav", source->key(), mono.size());
  auto m = st::RenderReader::open(missing, index_of(mono), 0);
  // The failure is already set once open returns, before anything is rendered.
  EXPECT_EQ(m.failure()->get()->debug(), "Io(NotFound)");

  // Not a render thread: refused as Realtime, silence.
  auto rt = st::RenderReader::open(source, index_of(mono), 0);
  std::vector<float> l(10, 1.0f), rr(10, 1.0f);
  rt.render(l, rr);
  // Chunk 0 is still damaged on disk, so getting Realtime here rather than Corrupt shows that the
  // thread check comes before the chunk check.
  EXPECT_EQ(rt.failure()->get()->debug(), "Realtime");
  EXPECT_EQ(l, std::vector<float>(10, 0.0f));
}

}  // namespace
