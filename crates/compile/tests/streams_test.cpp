// Stream readers over real stream rings, and the bindings of streamed clip
// nodes across recompiles.

#include "fixture.hpp"

#include "qor_compile/streams.hpp"
#include "qor_ffi/alloc_guard.hpp"

namespace {

using namespace ctest;
namespace sv = qor_compile::streams;
namespace k = qor_graph::desc::kind;
using qor_ffi::handoff::StreamProducer;

// Tests streamed clips from both ends: readers that play out of a ring, and the binder that
// decides which stream a clip node keeps between graphs. The reader tests push constant sample
// values, so a fade shows up directly as a gain in the output. The binder tests use a fake store
// that logs its calls and a fake host that holds the readers, and walk graphs through successive
// binds. Stream ids count up from 1, so the order of opens settles the ids that later checks name.
std::uint64_t push(StreamProducer& p, std::uint64_t frames, float v = 1.0f) {
  std::vector<float> a(frames, v), b(frames, v);
  const std::span<const float> ch[2] = {a, b};
  return p.push(std::span<const std::span<const float>>(ch, 2));
}

/// A reader over a 1024-frame stereo ring that holds 600 frames of 1.0, and blocks of 256 frames.
struct FedVoice {
  FedVoice() : ends(*qor_ffi::handoff::stream_ring_at(1024, 2, 0)), voice(std::move(ends.consumer)) {
    EXPECT_EQ(push(ends.producer, 600), 600u);
  }
  // Must stay declared before voice: members initialise in declaration order, and voice takes its
  // consumer out of ends.
  qor_ffi::handoff::StreamEnds ends;
  sv::StreamedVoice voice;
  std::vector<float> l = std::vector<float>(256), r = std::vector<float>(256);
  qor_graph::desc::StreamMisses misses;
};

TEST(StreamedVoice, FadesOutWhenDryAndBackInWithoutAllocating) {
  FedVoice fed;
  // Binds by position, so these names follow the order of the members in FedVoice.
  auto& [ends, voice, l, r, misses] = fed;
  std::vector<std::vector<float>> blocks;
  // The copies of l below are made outside the realtime scopes, since copying a vector allocates
  // and this count must not move.
  const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
  {
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    voice.render(l, r, misses);  // a fresh reader with data plays at once, no fade-in
  }
  blocks.push_back(l);
  {
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    voice.render(l, r, misses);  // 344 frames left: fades out towards frame 600
  }
  blocks.push_back(l);
  {
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    voice.render(l, r, misses);
  }
  blocks.push_back(l);
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), before);
  EXPECT_EQ(blocks[0][0], 1.0f);
  EXPECT_EQ(blocks[0][255], 1.0f);
  EXPECT_EQ(blocks[1][199], 1.0f) << "frame 455 is before the fade";
  // The fade runs over the last 144 frames before the data ends, from 456 to 600. Index 255 of the
  // second block is frame 511, which leaves 600 - 511 = 89 frames.
  EXPECT_NEAR(blocks[1][255], 89.0f / 144, 1e-6f) << "frame 511, inside the fade to frame 600";
  // Index 16 of the third block is frame 512 + 16 = 528, and 72 of the 144 frames are left.
  EXPECT_NEAR(blocks[2][16], 0.5f, 1e-6f) << "halfway down the 144-frame fade";
  EXPECT_EQ(blocks[2][88], 0.0f) << "silence past frame 600";
  EXPECT_EQ(voice.state(), sv::StreamedVoice::State::Silent);
  EXPECT_EQ(voice.position(), 768u) << "the position keeps its timeline through the underrun";
  // Three blocks reach frame 768 and the data stops at 600, so 168 frames are missing. They lie in
  // the third block alone, yet two blocks are counted.
  EXPECT_EQ(misses.frames, 168u);
  EXPECT_EQ(misses.blocks, 2u);

  // Data returns: the reader fades in over 144 frames.
  ASSERT_EQ(push(ends.producer, 168 + 600), 768u);
  // The reader stands at 768 while the producer went on from 600. The first 168 frames pushed
  // therefore belong to time that has already passed in silence, and 600 are left to play.
  voice.render(l, r, misses);
  EXPECT_EQ(voice.state(), sv::StreamedVoice::State::Playing);
  // The gain at index n is (n + 1) / 144, so the first frame is already above zero, index 71 is at
  // one half and index 200 is past the ramp.
  EXPECT_NEAR(l[0], 1.0f / 144, 1e-6f);
  EXPECT_NEAR(l[71], 72.0f / 144, 1e-6f);
  EXPECT_EQ(l[200], 1.0f);
  EXPECT_EQ(r[200], 1.0f);
}

TEST(StreamedVoice, KillFrameCutsOnce) {
  auto ends = qor_ffi::handoff::stream_ring_at(1024, 1, 0);
  ASSERT_TRUE(ends);
  sv::StreamedVoice voice(std::move(ends->consumer));
  std::vector<float> a(1000, 0.5f);
  const std::span<const float> ch[1] = {a};
  ends->producer.push(std::span<const std::span<const float>>(ch, 1));
  // With blocks of 128 frames, frame 144 falls in the second block, at index 16.
  ends->ring->kill(144);
  std::vector<float> l(128), r(128);
  qor_graph::desc::StreamMisses misses;
  voice.render(l, r, misses);
  EXPECT_EQ(r[0], l[0]) << "a one-plane ring feeds both outputs";
  voice.render(l, r, misses);
  voice.render(l, r, misses);
  EXPECT_EQ(misses.cuts, 1u);
  // A reader that counted a cut for each block it spends silent would reach 2 here.
  voice.render(l, r, misses);
  EXPECT_EQ(misses.cuts, 1u) << "reported once";
  // This is frame 3 * 128 + 100 = 484. The ring was given 1000 frames, so the zero comes from the
  // kill and not from a lack of data.
  EXPECT_EQ(l[100], 0.0f);
}

TEST(StreamedVoice, ARelocationTakesTheGivenEpochAtTheCurrentPosition) {
  FedVoice fed;
  auto& [ends, voice, l, r, misses] = fed;
  voice.render(l, r, misses);
  {
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    voice.relocate(7);
  }
  EXPECT_EQ(voice.tag(), 7u) << "the epoch it was given, not the next one";
  EXPECT_EQ(voice.position(), 256u);
  EXPECT_EQ(voice.state(), sv::StreamedVoice::State::Fresh);
  // The producer learns of the move here, and has to do so before it pushes, or its frames would
  // not belong to the new epoch.
  const auto followed = ends.producer.follow_epoch();
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->epoch, 7u);
  EXPECT_EQ(followed->pos, 256u);
  // The producer refills from there under the new epoch and the reader plays it.
  ASSERT_GT(push(ends.producer, 600, 0.25f), 0u);
  voice.render(l, r, misses);
  // The 344 frames left unread in the ring hold 1.0, so 0.25 shows that they were dropped. It also
  // shows that a fresh reader starts at full level, without a fade-in.
  EXPECT_EQ(l[0], 0.25f);
  EXPECT_EQ(voice.position(), 512u);
}

/// A store that opens rings of 4096 frames and records every call.
struct FakeStore final : sv::StreamStore {
  std::uint32_t next = 1;
  std::vector<std::string> calls;
  // Opens fail once next is above this number; 0 refuses the very first one, because ids start at
  // 1.
  std::optional<std::uint32_t> refuse_after;
  std::expected<qor_audio::store::OpenedStream, qor_audio::store::StreamOpenError> open(
      const samples::Key&, qor_audio::stream::Region region, qor_graph::FrameCount start, bool placed) override {
    // A refused open is not logged and uses up no id.
    if (refuse_after && next > *refuse_after)
      return std::unexpected(qor_audio::store::StreamOpenError{qor_audio::store::StreamOpenError::Code::TooManyChannels});
    calls.push_back(fmt::format("open {} {}..{} from {}{}", next, region.start, region.end, start, placed ? " placed" : ""));
    auto ends = qor_ffi::handoff::stream_ring_at(4096, 2, start);
    // Only the reader outlives this call. The producer goes with ends, which is enough for tests
    // that bind streams but play nothing.
    return qor_audio::store::OpenedStream{qor_audio::stream::RingReader(std::move(ends->consumer)), next++};
  }
  void close(std::uint32_t id, std::optional<qor_audio::stream::RingReader> reader) override {
    calls.push_back(fmt::format("close {}{}", id, reader ? " with ring" : ""));
  }
};

// Holds readers in two places: waiting for those provided and not yet taken by a plan, returned
// for those a plan has given back. The tests act as the engine by moving or erasing entries
// themselves.
struct FakeHost final : sv::StreamHost {
  std::map<std::uint32_t, std::unique_ptr<qor_graph::desc::StreamRead>> waiting;
  std::vector<std::pair<std::uint32_t, std::unique_ptr<qor_graph::desc::StreamRead>>> returned;
  void provide_stream(std::uint32_t id, std::unique_ptr<qor_graph::desc::StreamRead> r) override {
    waiting[id] = std::move(r);
  }
  std::vector<std::pair<std::uint32_t, std::unique_ptr<qor_graph::desc::StreamRead>>> take_returned() override {
    // Moving the vector out leaves it empty, so a reader is handed over once.
    return std::move(returned);
  }
  bool stream_waiting(std::uint32_t id) const override { return waiting.contains(id); }
  std::unique_ptr<qor_graph::desc::StreamRead> withdraw_stream(std::uint32_t id) override {
    // An id that is not waiting gives null: the lookup adds an empty entry, and the erase removes
    // it again.
    auto r = std::move(waiting[id]);
    waiting.erase(id);
    return r;
  }
};

// Builds a graph with a single clip node, 0x300, whose stream has a head of 100 frames. Changing
// key_word asks for different audio; the start travels as the node's second parameter.
qor_graph::desc::GraphDesc streamed(std::uint64_t region_start, std::uint64_t region_end, std::uint64_t key_word,
                                    double start_param) {
  qor_graph::desc::GraphDesc g;
  qor_graph::desc::StreamWords w;
  w.carried[0] = key_word;
  g.add({0, 0x300}, {0},
        k::Clip{qor_graph::desc::source::StreamedHead{w, buffer(9, 100)}, {region_start, region_end, false}, std::nullopt},
        {0.0, start_param});
  return g;
}

TEST(ClipBinder, KeepsUnchangedStreamsAndReopensChangedOnes) {
  FakeStore store;
  FakeHost host;
  sv::ClipBinder binder;
  auto g1 = streamed(1000, 9000, 7, 1500);
  auto r1 = binder.bind_keeping(g1, store, host);
  EXPECT_EQ(r1.opened, 1u);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"open 1 1000..9000 from 100 placed"}))
      << "start 1500 minus the region start, no more than the head";
  // Binding writes the id of the opened stream into the node.
  EXPECT_EQ(std::get<qor_graph::desc::source::StreamedHead>(std::get<k::Clip>(g1.nodes[0].kind).source).words.audio, 1u);
  EXPECT_EQ(g1.nodes[0].params, (std::vector<double>{0, 1500}));

  // A changed region end alone keeps the stream; the start written back is the binding's.
  auto g2 = streamed(1000, 12000, 7, 0);
  EXPECT_EQ(binder.bind_keeping(g2, store, host).opened, 0u);
  EXPECT_EQ(g2.nodes[0].params, (std::vector<double>{0, 1500}));
  // A new region start reopens it; the old one waits to be closed.
  auto g3 = streamed(2000, 12000, 7, 0);
  EXPECT_EQ(binder.bind_keeping(g3, store, host).opened, 1u);
  EXPECT_EQ(binder.to_close(), (std::set<std::uint32_t>{1}));
  // Nothing took stream 1 from the host, so its reader can be withdrawn and closed along with it.
  EXPECT_EQ(binder.collect(store, host), 1u);
  EXPECT_EQ(store.calls.back(), "close 1 with ring");

  // A marked stream is replaced at the next bind.
  EXPECT_TRUE(binder.rebind_stream(2));
  EXPECT_FALSE(binder.rebind_stream(2));
  auto g4 = streamed(2000, 12000, 7, 0);
  EXPECT_EQ(binder.bind_keeping(g4, store, host).opened, 1u);

  // A node that is gone queues its stream for closing; one still in a plan waits for it to retire.
  qor_graph::desc::GraphDesc empty;
  binder.bind_keeping(empty, store, host);
  // Stream 2 was replaced by the bind of g4, and stream 3 lost its node in the empty graph.
  EXPECT_EQ(binder.to_close(), (std::set<std::uint32_t>{2, 3}));
  // Stream 3 now looks retired. Stream 2 is neither waiting nor returned, as if a plan still held
  // it, so collect may close only stream 3.
  host.returned.emplace_back(3, host.withdraw_stream(3));
  host.waiting.erase(2);
  EXPECT_EQ(binder.collect(store, host), 1u);
  EXPECT_EQ(binder.to_close(), (std::set<std::uint32_t>{2}));
}

TEST(ClipBinder, AJoinedSwitchKeepsTheStreamsOfBothGraphsAndOfWhatStillPlays) {
  FakeStore store;
  FakeHost host;
  sv::ClipBinder binder;
  // Before the switch: clips 1 (the old scene) and 2 (dropped by both graphs).
  const auto clip = [](std::uint64_t lo, std::uint64_t key) {
    auto g = streamed(0, 9000, key, 0);
    g.nodes[0].id = NodeId{{0, lo}, {0}};
    return g;
  };
  auto before = clip(0x301, 5);
  before.nodes.push_back(clip(0x302, 6).nodes[0]);
  // The clips open in node order: 0x301 gets stream 1 and 0x302 gets stream 2.
  EXPECT_EQ(binder.bind_keeping(before, store, host).opened, 2u);
  // The joined graph rebuilds clip 1 as it played; the next graph brings clip 3.
  auto joined = clip(0x301, 5);
  auto next = clip(0x303, 7);
  const auto r = binder.bind_keeping(joined, next, {NodeId{{0, 0x301}, {0}}}, store, host);
  EXPECT_EQ(r.opened, 1u) << "clip 1 keeps its stream, clip 3 gets one";
  EXPECT_EQ(std::get<qor_graph::desc::source::StreamedHead>(std::get<k::Clip>(joined.nodes[0].kind).source).words.audio, 1u);
  EXPECT_EQ(std::get<qor_graph::desc::source::StreamedHead>(std::get<k::Clip>(next.nodes[0].kind).source).words.audio, 3u);
  EXPECT_EQ(binder.to_close(), (std::set<std::uint32_t>{2}));
  // Kept by id alone: a playing clip that neither graph names is not closed.
  auto only_next = clip(0x303, 7);
  qor_graph::desc::GraphDesc none;
  EXPECT_EQ(binder.bind_keeping(none, only_next, {NodeId{{0, 0x301}, {0}}}, store, host).opened, 0u);
  EXPECT_EQ(binder.to_close(), (std::set<std::uint32_t>{2}));
  // The two left are clip 0x301, kept by the list of playing ids, and clip 0x303, kept by its
  // graph.
  EXPECT_EQ(binder.bound().size(), 2u);
}

TEST(ClipBinder, AStreamThatCannotOpenTurnsItsNodeSilent) {
  FakeStore store;
  store.refuse_after = 0;
  FakeHost host;
  sv::ClipBinder binder;
  auto g = streamed(0, 100, 1, 0);
  const auto r = binder.bind_keeping(g, store, host);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].first, (NodeId{{0, 0x300}, {0}}));
  // One failed open does not fail the bind: the node is made silent, loses its parameters and is
  // reported by id, and no binding is kept for it.
  EXPECT_TRUE(std::holds_alternative<k::Silent>(g.nodes[0].kind));
  EXPECT_TRUE(g.nodes[0].params.empty());
  EXPECT_TRUE(binder.bound().empty());
}

TEST(RenderReaders, AMissingStreamGetsANotFoundCell) {
  struct None final : sv::RenderStreams {
    std::optional<std::pair<qor_audio::stream::SourceRef, qor_audio::store::ChunkIndexRef>> stream(
        const samples::Key&) const override {
      return std::nullopt;
    }
  };
  auto g = streamed(0, 100, 1, 0);
  const auto b = sv::bind_render_readers(g, None{});
  EXPECT_TRUE(b.readers.empty());
  ASSERT_EQ(b.failures.size(), 1u);
  ASSERT_TRUE(b.failures[0]->get());
  EXPECT_EQ(b.failures[0]->get()->debug(), "Io(NotFound)");
  // The node stays a streamed clip with number 1, where the live binder would have made it silent.
  EXPECT_EQ(std::get<qor_graph::desc::source::StreamedHead>(std::get<k::Clip>(g.nodes[0].kind).source).words.audio, 1u);
}

}  // namespace
