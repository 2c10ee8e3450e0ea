// Blob keys, fixed tables, head ids, and how the compile lays streamed clips.

#include "fixture.hpp"

namespace {

using namespace ctest;
namespace k = qor_graph::desc::kind;

// A key is accepted only as "audio/", 64 lowercase hex digits and ".wav"; one digit short, an
// uppercase digit, a lost slash or a lost extension gives no value.
TEST(Samples, BlobKeys) {
  const std::string hex(64, 'a');
  struct Case {
    std::string path;
    bool key;
  };
  const std::vector<Case> cases{{"audio/" + hex + ".wav", true},
                                {"audio/" + std::string(63, 'a') + ".wav", false},
                                {"audio/" + std::string(63, 'a') + "A.wav", false},
                                {"audio" + hex + ".wav", false},
                                {"audio/" + hex, false}};
  for (const auto& c : cases) EXPECT_EQ(samples::blob_sha(c.path).has_value(), c.key) << c.path;
  // Two digits make one byte, in reading order, so "0f" at the front becomes a first byte of 0x0f.
  const auto key = samples::blob_sha("audio/0f" + std::string(62, '0') + ".wav");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 0x0f);
  EXPECT_EQ((*key)[1], 0x00);
}

TEST(Samples, FixedTableAnswersTheExactPathAndNoHeads) {
  const auto t = table({{1, buffer(1, 10)}});
  EXPECT_TRUE(t.entry(blob(1)));
  EXPECT_FALSE(t.entry(blob(2)));
  // The table knows this blob, yet a request for a head still gets Pending.
  EXPECT_TRUE(std::holds_alternative<samples::head::Pending>(t.head(blob(1), 0, 10)));
}

// Two overlapping windows of one file must get different ids, and neither may equal the file's own
// id, or one buffer could be taken for another.
TEST(Samples, HeadIdsNeverMeet) {
  const std::uint64_t file = 0x1234;
  const auto a = samples::head_id({{}, 0, 96000}, file), b = samples::head_id({{}, 48000, 144000}, file);
  EXPECT_NE(a, b);
  EXPECT_NE(a, file);
  EXPECT_NE(b, file);
}

/// Every blob streamed, with a ready wired head of `head_frames`.
struct StreamedSource final : samples::SampleSource {
  // The tests set this below or above the clip length of 5000 frames to choose between streamed
  // and resident playback.
  std::uint64_t head_frames = 100;
  // Built once per object and handed out for each blob, so the clips share one stereo source of
  // 10,000,000 frames at 48000 Hz.
  qor_audio::stream::SourceRef source = [] {
    qor_audio::decode::Header h;
    h.fmt.sample_rate = 48000;
    h.fmt.channels = 2;
    h.frames = 10'000'000;
    return std::make_shared<const qor_audio::stream::StreamSource>(h, "/nowhere.wav", samples::Key{}, 0);
  }();
  std::optional<samples::SampleEntry> entry(const mt::BlobRef&) const override {
    return samples::entry::Streamed{source};
  }
  // Ignores the requested range and returns a head of the configured length at once.
  samples::HeadEntry head(const mt::BlobRef&, std::uint64_t, std::uint64_t) const override {
    return samples::head::Ready{buffer(77, head_frames)};
  }
};

// The head of 100 frames is shorter than the clips' 5000, so each clip needs a stream. Each takes
// two channels: 64 clips use up the 128, and the 65th, with id 0x1000 + 64, is reported as
// unwired.
TEST(CompileStreams, StreamBudgetAndWindow) {
  auto s = scene(0x100, 4);
  auto t = track(0x200);
  for (std::uint64_t i = 0; i < 65; ++i) t->audio_clips.push_back(audio_clip(0x1000 + i, 1, i * 10, 5000));
  s->tracks = {t};
  auto p = project({s});
  auto decks = playing(0x100);
  // Starts at 1.0 and not at 0, which is the condition for the window being dropped once a
  // streamed clip runs on this deck's clock.
  decks.window = std::pair{1.0, 2.0};
  const StreamedSource src;
  const auto out = must(compile(*p, decks, src, CompileOptions{}));
  std::size_t streamed = 0;
  for (const auto& n : out.desc.nodes)
    if (const auto* c = std::get_if<k::Clip>(&n.kind))
      streamed += std::holds_alternative<qor_graph::desc::source::StreamedHead>(c->source);
  EXPECT_EQ(streamed, 64u) << "128 channels of stereo streams";
  ASSERT_EQ(out.report.not_compiled.size(), 1u);
  EXPECT_EQ(describe(out.report.not_compiled[0]), fmt::format("ClipUnwired {} of {} bytes 0", U(0x1000 + 64), U(0x200)));
  // A streamed clip on deck A's clock widens a window that does not start at 0.
  EXPECT_TRUE(out.report.window_dropped);
  EXPECT_EQ(out.desc.clocks[0].loop_start, 0u);
  // The clock falls back to the whole scene: 4 bars of 96000 frames.
  EXPECT_EQ(out.desc.clocks[0].loop_frames, 384000u);

  // A head that holds the whole clip plays it resident; a render lays the
  // streamed form over an empty head whatever the head holds.
  StreamedSource long_head;
  // 6000 frames cover the whole clip of 5000, so no stream is needed, and the window question does
  // not arise.
  long_head.head_frames = 6000;
  const auto resident = must(compile(*p, playing(0x100), long_head, CompileOptions{}));
  EXPECT_TRUE(std::holds_alternative<qor_graph::desc::source::Resident>(
      std::get<k::Clip>(resident.desc.node({0, 0x1000}, {0})->kind).source));
  EXPECT_FALSE(resident.report.window_dropped);
  CompileOptions render;
  render.target = target::Scene{U(0x100)};
  const auto r = must(compile(*p, DeckState{}, long_head, render));
  const auto& c = std::get<k::Clip>(r.desc.node({0, 0x1000}, {0})->kind);
  ASSERT_TRUE(std::holds_alternative<qor_graph::desc::source::StreamedHead>(c.source));
  // Empty even though the source offers 6000 frames, which shows that the render did not use that
  // head.
  EXPECT_EQ(std::get<qor_graph::desc::source::StreamedHead>(c.source).head->len(), 0u);
  EXPECT_EQ(r.report.not_compiled.size(), 0u) << "a render has no stream budget";
}

}  // namespace
