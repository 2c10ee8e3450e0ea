// The stems an arrangement is planned with, from the media index: which
// entries resolve, which one of a scene's track is kept, whether it is
// current; and how long the stems poll holds a play.
#include <gtest/gtest.h>

#include <limits>

#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/render/media.hpp"

namespace arr_stems_rules_test {

namespace ap = qor_engine_core::arr_play;
namespace mt = qor_model::types;
namespace md = qor_model::media;
using qor_json::Value;

const auto kStemScene = qor_model::uuid::Uuid(0x5c, 1);
const auto kOtherScene = qor_model::uuid::Uuid(0x5c, 2);
const auto kStemTrack = qor_model::uuid::Uuid(0x7a, 1);

/// Two scenes in deck A; the first holds the track "drums".
mt::ProjectPtr stems_song() {
  auto t = std::make_shared<mt::Track>();
  t->id = kStemTrack;
  t->name = "drums";
  t->clip = std::make_shared<mt::Clip>();
  auto s = std::make_shared<mt::Scene>();
  s->id = kStemScene;
  s->length_bars = 4;
  s->tracks.push_back(t);
  auto s2 = std::make_shared<mt::Scene>();
  s2->id = kOtherScene;
  s2->length_bars = 4;
  auto a = std::make_shared<mt::Deck>();
  a->scenes = {s, s2};
  auto b = std::make_shared<mt::Deck>();
  b->id = mt::DeckId{mt::DeckId::LoopB};
  auto p = std::make_shared<mt::Project>();
  p->decks = {a, b};
  return p;
}

// The repeated digit makes each entry's file distinct, so an expected path shows which entry was
// resolved.
std::string stem_file(char digit) { return "stems/" + std::string(64, digit) + ".wav"; }

// The track is a plain string rather than a Uuid so that a key with a malformed track id can be
// built.
md::MediaKey stem_key(const qor_model::uuid::Uuid& scene, std::string track, std::string recipe) {
  return md::MediaKey{"stem", scene.str(), std::move(track), std::move(recipe), ""};
}

// Only the cyclic role is filled, which is why the resolved stem is expected to have no cold file.
md::MediaEntry stem_entry(std::string basis, char digit, const Value& options, std::uint64_t tail = 0) {
  md::StemProduct product;
  product.roles.cyclic = stem_file(digit);
  product.render_options = options;
  product.tail_frames = tail;
  product.applied_trim_db = -1.5;
  return md::MediaEntry{std::move(basis), 48000, 1, product};
}

TEST(ArrStemsOf, OneStemATrackTheCurrentOneKeptAndTheRestLeftOut) {
  const auto p = stems_song();
  qor_engine_core::render::RenderOptions one;
  one.track_ids = {kStemTrack.str()};
  const Value opts = qor_engine_core::media::options_value(one, 48000);
  const auto& scene = *p->decks[0]->scenes[0];
  const auto now = qor_engine_core::media::stem_basis(*p, scene, scene.tracks[0], "mix", opts);
  // Stops the test here when no basis could be computed, since the lines below dereference it.
  ASSERT_TRUE(now);
  const std::string stale(64, '0');

  md::MediaIndex index;
  // The largest unsigned 64-bit tail is stored on purpose, to test the upper limit of the resolved
  // tail length.
  index.put(stem_key(kStemScene, kStemTrack.str(), "mix"),
            stem_entry(*now, 'a', opts, std::numeric_limits<std::uint64_t>::max()));
  // A later recipe that is not current does not replace the current stem.
  index.put(stem_key(kStemScene, kStemTrack.str(), "zz"), stem_entry(stale, 'b', opts));
  // Another scene's key still finds the track (by its id alone); it is not current.
  index.put(stem_key(kOtherScene, kStemTrack.str(), "mix"), stem_entry(*now, 'c', opts));
  // This entry and the next two carry the current basis, so only their keys can rule them out: a
  // track id that does not parse, a well-formed id that no track has, and an edge product instead
  // of a stem.
  index.put(stem_key(kStemScene, "not a uuid", "mix"), stem_entry(*now, 'd', opts));
  index.put(stem_key(kStemScene, qor_model::uuid::Uuid(9, 9).str(), "mix"), stem_entry(*now, 'e', opts));
  index.put(md::MediaKey{"edge", kStemScene.str(), kStemTrack.str(), "mix", "exit@1"},
            md::MediaEntry{*now, 48000, 1, md::EdgeProduct{stem_file('f')}});

  const auto stems = ap::stems_of(*p, index);
  // Of the six entries, 'a' and 'c' remain: 'b' loses to 'a' for the same scene and track, and
  // 'd', 'e' and 'f' do not resolve.
  ASSERT_EQ(stems.size(), 2U);
  const auto& kept = stems[0];
  EXPECT_EQ(kept.scene_id, kStemScene.str());
  EXPECT_TRUE(kept.current);
  EXPECT_EQ(kept.basis, *now);
  EXPECT_EQ(kept.resolved.key, kStemTrack.str());
  EXPECT_EQ(kept.resolved.track_name, "drums");
  EXPECT_EQ(kept.resolved.file, stem_file('a'));
  EXPECT_EQ(kept.resolved.cold, std::nullopt);
  // The stored 2^64 - 1 comes out as 2^63 - 1: the length is capped at the signed 64-bit maximum
  // instead of wrapping to a negative value.
  EXPECT_EQ(kept.resolved.tail_length, 9223372036854775807ULL);
  EXPECT_EQ(kept.resolved.rate, std::optional<double>(48000.0));
  EXPECT_EQ(kept.resolved.trim_db, -1.5);
  EXPECT_EQ(stems[1].scene_id, kOtherScene.str());
  EXPECT_EQ(stems[1].resolved.file, stem_file('c'));
  // The basis in 'c' was computed for the first scene, so it does not make the stem current under
  // the other one.
  EXPECT_FALSE(stems[1].current);

  // Neither current: the later recipe wins.
  md::MediaIndex stale_only;
  stale_only.put(stem_key(kStemScene, kStemTrack.str(), "a"), stem_entry(stale, 'a', opts));
  stale_only.put(stem_key(kStemScene, kStemTrack.str(), "b"), stem_entry(stale, 'b', opts));
  const auto later = ap::stems_of(*p, stale_only);
  // A stale stem is still returned, and being stale does not let two recipes of one track through.
  ASSERT_EQ(later.size(), 1U);
  EXPECT_EQ(later[0].resolved.file, stem_file('b'));
}

TEST(ArrStemsPoll, AHeldPlayWaitsTwentySecondsForStemsAndEightForChains) {
  using std::chrono::milliseconds;
  using V = ap::HeldVerdict;
  struct Row {
    milliseconds elapsed;
    bool stems, chains, skip;
    V want;
  };
  // Both limits are inclusive: stems hold at 19900 ms and turn Pending at 20000, chains hold at
  // 7999 ms and play at 8000. Skip ends the wait for chains even at 0 ms, but the third row shows
  // that it does not turn overdue stems into Play.
  const Row rows[] = {
      {milliseconds(19900), true, false, false, V::Hold},  {milliseconds(20000), true, false, false, V::Pending},
      {milliseconds(20000), true, true, true, V::Pending}, {milliseconds(7999), false, true, false, V::Hold},
      {milliseconds(8000), false, true, false, V::Play},   {milliseconds(0), false, true, true, V::Play},
      {milliseconds(0), false, false, false, V::Play},
  };
  for (const auto& r : rows)
    EXPECT_EQ(ap::held_verdict(r.elapsed, r.stems, r.chains, r.skip), r.want)
        << r.elapsed.count() << " ms, stems " << r.stems << ", chains " << r.chains << ", skip " << r.skip;
}

}  // namespace arr_stems_rules_test
