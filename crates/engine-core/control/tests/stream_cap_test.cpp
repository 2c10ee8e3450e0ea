// The streamed-audio capacity check of edits, over documents made by hand
// and a class probe that answers from a table.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <map>

#include "qor_engine_core/base/stream_cap.hpp"
#include "qor_json/write.hpp"

namespace stream_cap_test {

namespace mt = qor_model::types;
namespace cap = qor_engine_core::stream_cap;
using qor_model::uuid::Uuid;

// The number fills the last group as 12 hex digits, so 10 ends in 00a. It must stay below 2^48: a
// larger one widens the group, the parse fails and the unchecked dereference has no value to read.
Uuid uid(std::uint64_t n) { return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n)); }

/// The file whose hash is 64 copies of the digit `d`.
std::string source(char d) { return "audio/" + std::string(64, d) + ".wav"; }

// The file is one hex digit, which source repeats into a whole hash and probe_of reads back. The
// default of 200000 frames is more than two seconds at 48 kHz (96000), so a streamed clip counts
// unless a test shortens it.
struct ClipSpec {
  std::uint64_t id;
  char file;
  std::uint64_t frames = 200000;
};

/// Scene n of deck A with one track holding the clips.
mt::ScenePtr scene(std::uint64_t n, const std::vector<ClipSpec>& clips) {
  // Each call builds new objects, but the same n gives the same scene and track ids, so two
  // documents can hold two versions of one scene. Tracks are numbered from 1000 to keep clear of
  // the small scene and clip ids.
  auto t = std::make_shared<mt::Track>();
  t->id = uid(1000 + n);
  for (const auto& c : clips) {
    t->audio_clips.push_back(std::make_shared<const mt::AudioClip>(
        mt::AudioClip{uid(c.id), *mt::BlobRef::parse(source(c.file), "audio"), 48000, 0, 0, c.frames, 0, {}}));
  }
  auto s = std::make_shared<mt::Scene>();
  s->id = uid(n);
  s->tracks.push_back(t);
  return s;
}

// The scenes go on the first deck, which keeps its default id. The second deck is present but
// empty and needs its own id set.
mt::Project project(std::vector<mt::ScenePtr> a) {
  mt::Project p;
  auto d = std::make_shared<mt::Deck>();
  d->scenes = std::move(a);
  p.decks[0] = d;
  auto b = std::make_shared<mt::Deck>();
  b->id = mt::DeckId{mt::DeckId::LoopB};
  p.decks[1] = b;
  return p;
}

/// Files '1'..'8' are streamed with the digit's channel count at 48 kHz; 'u' is
/// still being classified; 'c' is resident.
cap::Probe probe_of(const std::array<std::uint8_t, 32>& h) {
  // The first hash byte holds the file digit twice, so its high half is the digit: '8' gives 0x88
  // and 8 channels. A file of 'a' digits gives 0xaa and the unclassified answer, and 'c' falls
  // through to resident.
  const int hi = h[0] >> 4;
  if (hi >= 1 && hi <= 8) return {static_cast<std::uint16_t>(hi), 1, 48000};
  if (h[0] == 0xaa) return {0, 255, 0};
  return {2, 0, 48000};
}

/// `count` clips of file `f` starting at clip id `first`.
std::vector<ClipSpec> many(std::uint64_t first, std::size_t count, char f, std::uint64_t frames = 200000) {
  // The ids run from first to first + count - 1. Clips added by hand need ids outside that range,
  // such as 98 and 99 beside 10 to 25.
  std::vector<ClipSpec> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({first + i, f, frames});
  return out;
}

TEST(StreamCap, TheCapCountsStreamedChannelsOfScenesThatGainedClips) {
  // Scene 1 has no clips here, so whatever a row puts in it is a gain and the scene is checked.
  const auto empty = project({scene(1, {})});
  struct Row {
    const char* what;
    mt::Project next;
    cap::Verdict::Kind kind;
    std::uint64_t count;
  };
  auto with = [](std::vector<ClipSpec> a, std::vector<ClipSpec> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 16 clips of 8 channels make 128, which still fits, and a mono clip makes 129. Beside 120
  // channels one unclassified clip fits but two leave the verdict open, which agrees with
  // reckoning each at 8: 128, then 136. The count is filled in for Over and is 0 otherwise.
  const Row rows[] = {
      {"exactly 128 channels", project({scene(1, many(10, 16, '8'))}), cap::Verdict::Kind::Within, 0},
      {"one mono clip more", project({scene(1, with(many(10, 16, '8'), {{99, '1'}}))}), cap::Verdict::Kind::Over, 129},
      {"a clip of exactly two seconds adds nothing",
       project({scene(1, with(many(10, 16, '8'), {{99, '1', 96000}}))}), cap::Verdict::Kind::Within, 0},
      {"resident clips add nothing", project({scene(1, many(10, 40, 'c'))}), cap::Verdict::Kind::Within, 0},
      {"120 channels and one unclassified clip", project({scene(1, with(many(10, 15, '8'), {{99, 'a'}}))}),
       cap::Verdict::Kind::Within, 0},
      {"120 channels and two unclassified clips",
       project({scene(1, with(many(10, 15, '8'), {{98, 'a'}, {99, 'a'}}))}), cap::Verdict::Kind::Undecided, 0},
      {"a new scene with no clips", project({scene(1, {}), scene(2, {})}), cap::Verdict::Kind::Within, 0},
      {"a new scene is counted whole", project({scene(1, {}), scene(2, many(10, 17, '8'))}), cap::Verdict::Kind::Over,
       136},
  };
  for (const auto& r : rows) {
    const auto v = cap::check(empty, r.next, probe_of);
    EXPECT_EQ(v.kind, r.kind) << r.what;
    EXPECT_EQ(v.count, r.count) << r.what;
  }
}

TEST(StreamCap, EditsThatAddNoClipPassEvenOverTheCap) {
  // 20 clips of 8 channels make 160, and the 19 left after the removal still make 152. Both are
  // over 128, so the edit passes because no clip was gained, not because the scene fits.
  const auto over = project({scene(1, many(10, 20, '8'))});
  auto fewer = project({scene(1, many(10, 19, '8'))});
  EXPECT_EQ(cap::check(over, fewer, probe_of).kind, cap::Verdict::Kind::Within) << "a removal";
  // Scene 2 gains a resident clip and is checked, while scene 1 keeps its 160 channels unchanged
  // and must not be charged to this edit.
  auto other = project({scene(1, many(10, 20, '8')), scene(2, {{500, 'c'}})});
  EXPECT_EQ(cap::check(over, other, probe_of).kind, cap::Verdict::Kind::Within) << "an edit of another scene";
}

TEST(StreamCap, AClipPointedAtALargerFileIsCheckedLikeANewOne) {
  auto clips = many(10, 16, '8');
  clips.push_back({99, 'c'});
  const auto before = project({scene(1, clips)});
  // The clip keeps id 99 and only its file changes, so comparing ids alone would miss it. The
  // earlier document made its own clips from the list and still points at 'c'. The result is 128 +
  // 1 = 129.
  clips.back().file = '1';
  const auto v = cap::check(before, project({scene(1, clips)}), probe_of);
  EXPECT_EQ(v.kind, cap::Verdict::Kind::Over);
  EXPECT_EQ(v.count, 129u);
}

std::vector<ClipSpec> with_two_unclassified() {
  auto c = many(10, 15, '8');
  c.push_back({98, 'a'});
  c.push_back({99, 'a'});
  return c;
}

TEST(StreamCap, TheRefusalsNameTheirCodesAndDetails) {
  const auto over = cap::refusal({cap::Verdict::Kind::Over, 129});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->message,
            "A scene holds at most 128 channels of streamed audio clips (this would make 129): more could not be read "
            "from disk in time");
  EXPECT_EQ(qor_json::compact(*over->data->find("details")), R"({"count":129,"kind":"streamsPerScene","limit":128})");
  const auto busy = cap::refusal({cap::Verdict::Kind::Undecided, 0});
  ASSERT_TRUE(busy);
  EXPECT_EQ(qor_json::compact(*busy->data->find("details")), R"({"reason":"audioClassifying","retryable":true})");
  // A default verdict gives no refusal, so a passing check needs no special case before this call.
  EXPECT_FALSE(cap::refusal({}));

  const auto empty = project({scene(1, {})});
  const auto undecided = project({scene(1, with_two_unclassified())});
  // The two prechecks differ only in the last flag. While it is false an undecided check gives the
  // park error; once it is true the same documents give a final refusal.
  const auto parked = cap::precheck(empty, undecided, probe_of, true, false);
  ASSERT_TRUE(parked);
  EXPECT_TRUE(cap::is_classify_park(*parked));
  const auto changed = cap::precheck(empty, undecided, probe_of, true, true);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->data->find("errorCode")->get_string(), std::optional<std::string_view>("PROJECT_CHANGED_WHILE_WAITING"));
  // The two errors must stay distinct, since a caller that took this one for a park would go on
  // waiting.
  EXPECT_FALSE(cap::is_classify_park(*changed));
}

}  // namespace stream_cap_test
