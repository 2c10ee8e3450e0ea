// Scene basis keys: what changes them, what does not, and the render law.
#include <functional>

#include <gtest/gtest.h>

#include "qor_engine_core/render/media.hpp"
#include "qor_json/write.hpp"

namespace media_basis_test {

namespace mt = qor_model::types;
namespace media = qor_engine_core::media;
using qor_json::Value;

namespace {

// The parse result is dereferenced unchecked, so this text must stay a well-formed uuid. It is
// kept in lower case because the register test shows the same id ending in E1 being refused as
// register.sceneId.
const auto kBasisScene = *qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-0000000000e1");

// Makes a fresh slot on each call, so two slots in one chain are separate objects even when they
// are built from the same kind. The flag lets the render law cases switch a slot off without
// taking it out of the chain.
mt::SlotPtr basis_slot(mt::SlotKind kind, bool enabled = true) {
  auto s = std::make_shared<mt::Slot>();
  s->kind = std::move(kind);
  s->enabled = enabled;
  return s;
}

// One scene in deck A with one track, edited by `edit` before it is shared.
mt::ProjectPtr basis_song(const std::function<void(mt::Track&, mt::Scene&)>& edit = {}) {
  // The track gets a fixed id, so that kRegTrack below can name it and two songs built by separate
  // calls hold equal content in separate objects.
  auto t = std::make_shared<mt::Track>();
  t->id = qor_model::uuid::Uuid(1, 1);
  t->clip = std::make_shared<mt::Clip>();
  auto s = std::make_shared<mt::Scene>();
  s->id = kBasisScene;
  s->length_bars = 4;
  // The edit runs while the track is still outside the scene, so it sees an empty track list. An
  // edit that adds a track uses push_back on that list.
  if (edit) edit(*t, *s);
  // Inserting at the front keeps the fixed track at index 0 even after an edit has pushed another
  // one: with a pushed Uuid(1, 2) the list becomes (1, 1), (1, 2). Tests that read tracks[0] rely
  // on this.
  s->tracks.insert(s->tracks.begin(), t);
  auto a = std::make_shared<mt::Deck>();
  a->scenes = {s};
  auto b = std::make_shared<mt::Deck>();
  // Both decks would otherwise carry the same default id, so the second is set to LoopB
  // explicitly. It has no scenes, which leaves the scene in exactly one deck's list.
  b->id = mt::DeckId{mt::DeckId::LoopB};
  auto p = std::make_shared<mt::Project>();
  p->decks = {a, b};
  return p;
}

// Starts with an empty memo on each call. Two equal keys therefore come from equal content, not
// from a record cached by an earlier call.
std::optional<std::string> basis_key(const mt::ProjectPtr& p, const Value& options = Value::object()) {
  media::BasisMemo memo;
  return media::scene_basis_of(memo, *p, kBasisScene.str(), options);
}

}  // namespace

TEST(SceneBasis, NamesAndMixFlagsLeaveTheKeyAloneWhileSoundChangesIt) {
  const auto base = basis_key(basis_song());
  ASSERT_TRUE(base);
  // The length is pinned because the key is compared and stored as text; StemBasis further down
  // also swaps in a 64-character text as another stored basis.
  EXPECT_EQ(base->size(), 64U);
  EXPECT_EQ(basis_key(basis_song()), base);  // the same on every run
  // Each edit touches one field of the base song, so a failure points at that field through its
  // label.
  const std::pair<const char*, std::function<void(mt::Track&, mt::Scene&)>> same[] = {
      {"track name", [](mt::Track& t, mt::Scene&) { t.name = "other"; }},
      {"muted", [](mt::Track& t, mt::Scene&) { t.muted = true; }},
      {"soloed", [](mt::Track& t, mt::Scene&) { t.soloed = true; }},
      {"scene name", [](mt::Track&, mt::Scene& s) { s.name = "renamed"; }},
  };
  // The comparison is between optionals and base is known to be set, so an edit that made the key
  // vanish would fail here too.
  for (const auto& [what, edit] : same) EXPECT_EQ(basis_key(basis_song(edit)), base) << what;
  // The counterpart list: the level, the scene's length in bars and the set of tracks must enter
  // the key. The level goes to -3 and the length from 4 bars to 8.
  const std::pair<const char*, std::function<void(mt::Track&, mt::Scene&)>> differ[] = {
      {"level", [](mt::Track& t, mt::Scene&) { t.level_db = -3; }},
      {"bars", [](mt::Track&, mt::Scene& s) { s.length_bars = 8; }},
      {"a second track",
       [](mt::Track&, mt::Scene& s) {
         auto t2 = std::make_shared<mt::Track>();
         t2->id = qor_model::uuid::Uuid(1, 2);
         t2->clip = std::make_shared<mt::Clip>();
         s.tracks.push_back(t2);
       }},
  };
  for (const auto& [what, edit] : differ) EXPECT_NE(basis_key(basis_song(edit)), base) << what;
  // The options are part of the key as well: the song is the same as the base, and just the
  // sampleRate member is added.
  EXPECT_NE(basis_key(basis_song(), qor_json::Value(qor_json::Object{{"sampleRate", Value(48000.0)}})), base);
  // A default Value is not an object, so there is no key at all, rather than the key of empty
  // options.
  EXPECT_FALSE(basis_key(basis_song(), Value()));  // options that are no object
  EXPECT_FALSE(
      basis_key(basis_song(), qor_json::Value(qor_json::Object{{"bpm", Value(std::nan(""))}})));  // no canonical form
  media::BasisMemo memo;
  // The id is well formed but no scene of the song has it, so the lookup by id ends without a key.
  EXPECT_FALSE(media::scene_basis_of(memo, *basis_song(), "00000000-0000-4000-8000-00000000beef", Value::object()));
  // A scene in neither deck's list has no basis.
  auto p = basis_song();
  // A copy of the listed scene that differs in its id alone. The missing basis is thus due to the
  // scene not being found in a deck, not to anything in its content.
  mt::Scene loose = *p->decks[0]->scenes[0];
  loose.id = qor_model::uuid::Uuid(9, 9);
  EXPECT_FALSE(media::scene_basis(memo, *p, loose, Value::object()));
}

TEST(SceneBasis, MemoReusesSharedRecordsAndPrunesTheRest) {
  media::BasisMemo memo;
  auto p = basis_song();
  // The call fills the memo with a record for the song's single track, which is what the count
  // below reads.
  ASSERT_TRUE(media::scene_basis_of(memo, *p, kBasisScene.str(), Value::object()));
  EXPECT_EQ(memo.tracks(), 1U);
  memo.prune_unshared();
  EXPECT_EQ(memo.tracks(), 1U);  // the project still holds the track
  // Drops the last owner outside the memo. This has to come before the second prune, since pruning
  // removes just the records that nobody else shares.
  p.reset();
  memo.prune_unshared();
  EXPECT_EQ(memo.tracks(), 0U);
}

// As the cases lay out, law 1 means no enabled external plugin, 2 an external with nothing
// clock-driven after it, and 3 an external whose output then passes through motion, volume
// automation or a ducker. Order within a chain matters: external then motion gives 3, motion then
// external gives 2.
TEST(RenderLaw, ClassifiesHostedPluginsAgainstTheClock) {
  const mt::External ext{};
  const mt::Motion motion{};
  const mt::Ducker ducker{};
  // The case lambdas capture this id by reference, and it is also given to the bus in the loop, so
  // a track that takes it is routed to that bus.
  auto bus_id = qor_model::uuid::Uuid(5, 5);
  struct Case {
    const char* what;
    std::function<void(mt::Track&, mt::Bus&)> edit;
    std::uint64_t law;
  };
  // A disabled slot counts as absent: with the external off the law falls to 1, and with the
  // motion off it falls to 2.
  const Case cases[] = {
      {"nothing hosted", [](mt::Track&, mt::Bus&) {}, 1},
      {"external then motion", [&](mt::Track& t, mt::Bus&) { t.chain = {basis_slot(ext), basis_slot(motion)}; }, 3},
      {"motion then external", [&](mt::Track& t, mt::Bus&) { t.chain = {basis_slot(motion), basis_slot(ext)}; }, 2},
      {"disabled external", [&](mt::Track& t, mt::Bus&) { t.chain = {basis_slot(ext, false), basis_slot(motion)}; }, 1},
      {"disabled motion", [&](mt::Track& t, mt::Bus&) { t.chain = {basis_slot(ext), basis_slot(motion, false)}; }, 2},
      {"external with automation",
       [&](mt::Track& t, mt::Bus&) {
         t.chain = {basis_slot(ext)};
         // Automation acts after the chain, so it lifts an external from 2 to 3. The next case
         // shows that automation without an external stays at 1.
         t.volume_automation = {{}};
       },
       3},
      {"automation alone", [&](mt::Track& t, mt::Bus&) { t.volume_automation = {{}}; }, 1},
      {"routed to a ducking bus",
       [&](mt::Track& t, mt::Bus& b) {
         t.chain = {basis_slot(ext)};
         // The routing is what joins the two chains: the external sits on the track and the ducker
         // on the bus, and together they give 3.
         t.bus_id = bus_id;
         b.chain = {basis_slot(ducker)};
       },
       3},
      {"bus id names another bus",
       [&](mt::Track& t, mt::Bus& b) {
         t.chain = {basis_slot(ext)};
         // The bus in the loop has id (5, 5), so its ducker is not in this track's path. The
         // external alone leaves the law at 2.
         t.bus_id = qor_model::uuid::Uuid(6, 6);
         b.chain = {basis_slot(ducker)};
       },
       2},
      {"bus external then ducker", [&](mt::Track&, mt::Bus& b) { b.chain = {basis_slot(ext), basis_slot(ducker)}; }, 3},
  };
  // Track and bus are built anew for each case, so one case's chain cannot leak into the next. The
  // bus is passed in even when no track is routed to it, and the last case gets 3 from the bus
  // chain alone.
  for (const auto& c : cases) {
    auto t = std::make_shared<mt::Track>();
    auto b = std::make_shared<mt::Bus>();
    b->id = bus_id;
    c.edit(*t, *b);
    EXPECT_EQ(media::render_law({t}, {b}), c.law) << c.what;
  }
}

namespace {

// The same id basis_song gives its track, so a register or options built from it match that song.
const std::string kRegTrack = qor_model::uuid::Uuid(1, 1).str();

// Builds an object from name and value pairs; if a name is repeated, the later value replaces the
// earlier one.
Value reg_json(std::initializer_list<std::pair<const char*, Value>> members) {
  qor_json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return Value(std::move(o));
}

// A complete, valid stem register without a key member, since a stem must not have one. The
// refusal cases are made by changing it.
Value stem_reg(std::string recipe = "mix") {
  return reg_json({{"kind", Value("stem")},
                   {"sceneId", Value(kBasisScene.str())},
                   {"trackId", Value(kRegTrack)},
                   {"recipe", Value(recipe)}});
}

// Default options that select the song's one track. Passing {} gives an empty selection, not the
// default argument.
qor_engine_core::render::RenderOptions one_layer(std::vector<std::string> ids = {kRegTrack}) {
  qor_engine_core::render::RenderOptions o;
  o.track_ids = std::move(ids);
  return o;
}

}  // namespace

// The rows follow the order in which the reader checks, and some break two rules to show which is
// reported first. A register with no kind and an unknown note is refused for the note, so unknown
// fields come before the required ones.
TEST(MediaRegister, RefusesInTheOrderItReads) {
  // Lengths on either side of the 1-256 byte limit: 257 is refused in the table and 256 is
  // accepted at the end.
  const std::string k256(256, 'k'), k257(257, 'k');
  // Takes the value as a parameter and returns it edited, which lets calls nest, as in
  // with(without(...)).
  auto with = [](Value v, const char* key, Value x) {
    v.as_object().insert_or_assign(key, std::move(x));
    return v;
  };
  auto without = [](Value v, const char* key) {
    v.as_object().erase(key);
    return v;
  };
  // An edge keeps the stem's scene, track and recipe and needs a key on top. Left without one
  // here, it is itself a refusal case and the base for the key cases.
  const Value edge = with(stem_reg(), "kind", Value("edge"));
  const std::pair<Value, const char*> refused[] = {
      {Value("stem"), "register must be an object"},
      {with(without(stem_reg(), "kind"), "note", Value(1)), "register: unknown field \"note\""},
      {without(stem_reg(), "kind"), "register.kind (a string) is required"},
      {with(stem_reg(), "kind", Value("treatment")),
       "register.kind \"treatment\" is not registered in formatVersion 12 (G3)"},
      {with(stem_reg(), "kind", Value("mix")), "register.kind \"mix\" is not stem or edge"},
      {without(stem_reg(), "trackId"), "register.trackId (a string) is required"},
      {with(stem_reg(), "sceneId", Value("00000000-0000-4000-8000-0000000000E1")),
       "register.sceneId must be a scene's uuid"},
      {with(stem_reg(), "trackId", Value("t")), "register.trackId must be a track's uuid"},
      {stem_reg(""), "register.recipe must be 1-256 bytes"},
      {stem_reg("stems/x"), "register.recipe must not start with \"stems/\""},
      {with(stem_reg(), "key", Value("")), "register.key is absent for a stem"},
      {edge, "register.key (the edge key, 1-256 bytes) is required for an edge"},
      {with(edge, "key", Value(k257)), "register.key (the edge key, 1-256 bytes) is required for an edge"},
      {with(edge, "key", Value("stems/a")), "register.key must not start with \"stems/\""},
  };
  // The whole message is compared, including the prefix, so a changed wording or a different check
  // firing first fails the row.
  for (const auto& [v, message] : refused) {
    auto r = media::parse_register(v);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message, std::string("Invalid params: ") + message);
  }
  // The bare word is a valid recipe; what is refused is the prefix with its slash, as in
  // "stems/x".
  auto stem = media::parse_register(stem_reg("stems"));
  ASSERT_TRUE(stem);
  // For a stem the last part of the media key is empty, because register.key is absent.
  EXPECT_EQ(stem->key, (qor_model::media::MediaKey{"stem", kBasisScene.str(), kRegTrack, "stems", ""}));
  auto e = media::parse_register(with(edge, "key", Value(k256)));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->edge);
  EXPECT_EQ(e->key.key, k256);
}

TEST(MediaRegister, TheTargetIsTheRenderedScenesOneLayer) {
  const auto p = basis_song();
  // A reference into the song, so p has to stay alive for the whole test.
  const auto& scene = *p->decks[0]->scenes[0];
  auto reg = media::parse_register(stem_reg());
  ASSERT_TRUE(reg);
  auto t = media::check_target(*reg, scene, one_layer());
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->id.str(), kRegTrack);
  const std::string two =
      "a registered render renders its one layer: options.trackIds must be exactly [register.trackId]";
  // Naming the right track twice is refused just like naming none: the list must hold that one id
  // once.
  EXPECT_EQ(media::check_target(*reg, scene, one_layer({kRegTrack, kRegTrack})).error().message,
            "Invalid params: " + two);
  EXPECT_EQ(media::check_target(*reg, scene, one_layer({})).error().message, "Invalid params: " + two);
  auto other = *reg;
  // The options still name kRegTrack, so they no longer match the register either. The error is
  // about the scene's tracks, which shows that this check comes before the one on trackIds.
  other.track = qor_model::uuid::Uuid(7, 7);
  EXPECT_EQ(media::check_target(other, scene, one_layer()).error().message,
            "Invalid params: register.trackId " + other.track.str() + " is not a track of the scene");
  // Starts again from the valid register so that the scene is the one thing that differs.
  other = *reg;
  other.scene = qor_model::uuid::Uuid(8, 8);
  EXPECT_EQ(media::check_target(other, scene, one_layer()).error().message,
            "Invalid params: register.sceneId " + other.scene.str() + " is not the rendered scene " +
                kBasisScene.str());
}

TEST(MediaOptions, EveryNamingOptionEntersTheValueInOneForm) {
  // The ids are out of order and one is repeated; the value below holds them sorted and once each,
  // as ["a","b"].
  auto o = one_layer({"b", "a", "a"});
  const Value v = media::options_value(o, 48000);
  // The exact text matters because the options feed the basis keys. Members are sorted by name,
  // and real numbers keep a fraction (120.0) while integers have none (24).
  EXPECT_EQ(qor_json::compact(v),
            "{\"bitDepth\":24,\"blockSize\":2048,\"bpm\":120.0,\"endAllowanceSeconds\":0.0,\"loopBars\":4.0,"
            "\"neutralizePan\":false,\"neutralizeVolume\":false,\"normaliseByRMS\":true,\"normaliseToLevelDb\":-14.0,"
            "\"peakLimitCeilingDb\":-0.3,\"peakLimitEnabled\":true,\"sampleRate\":48000.0,\"timeSigDenominator\":4,"
            "\"timeSigNumerator\":4,\"trackIds\":[\"a\",\"b\"],\"trimToCeiling\":false,\"useMasterPlugins\":false,"
            "\"usePlugins\":true}");
  o.track_ids = {"a", "b"};
  o.cancel_token = "t";
  EXPECT_EQ(media::options_value(o, 48000), v);  // order, repeats and the token change nothing
  // The member is missing from the text above while the flag is off, and appears once it is set.
  o.drop_volume_lane = true;
  EXPECT_EQ(*media::options_value(o, 48000).find("dropVolumeLane"), Value(true));
  // Back to the defaults, so the next value differs in these three fields and in the empty track
  // list. The fractional bars and tempo must come through unrounded.
  o = {};
  o.bit_depth = 8;
  o.loop_bars = 4.5;
  o.bpm = 127.5;
  const Value w = media::options_value(o, 48000);
  EXPECT_EQ(*w.find("bitDepth"), Value::i64(8));
  EXPECT_EQ(*w.find("loopBars"), Value(4.5));
  EXPECT_EQ(*w.find("bpm"), Value(127.5));
  // The request form reads through the options reader.
  auto from_request = media::options_value(
      Value(qor_json::Object{{"bitDepth", Value::i64(8)}, {"loopBars", Value(4.5)}, {"bpm", Value(127.5)}}), 48000.0);
  ASSERT_TRUE(from_request);
  // Options given as a request and options given as a struct must end in one value, or the same
  // render would get two different keys.
  EXPECT_EQ(*from_request, w);
}

TEST(StemBasis, TheLayerAloneAndItsEdgesOverTheStoredStem) {
  const auto opts = media::options_value(one_layer(), 48000);
  // Computes the basis of the song's first track alone, with the recipe as the one thing a caller
  // may vary besides the song.
  const auto key_of = [&](const mt::ProjectPtr& p, const std::string& recipe = "mix") {
    const auto& scene = *p->decks[0]->scenes[0];
    return media::stem_basis(*p, scene, scene.tracks[0], recipe, opts);
  };
  const auto base = key_of(basis_song());
  ASSERT_TRUE(base);
  EXPECT_EQ(key_of(basis_song([](mt::Track& t, mt::Scene&) {
              t.name = "n";
              t.muted = true;
            })),
            base);
  EXPECT_NE(key_of(basis_song([](mt::Track& t, mt::Scene&) { t.level_db = -6; })), base);
  // The song is unchanged, so the difference comes from the recipe name.
  EXPECT_NE(key_of(basis_song(), "other"), base);
  // Options that select another track give no stem.
  {
    const auto p = basis_song();
    const auto& scene = *p->decks[0]->scenes[0];
    // The options select a track "x" that is not the layer asked for, so there is no basis to
    // give.
    EXPECT_FALSE(media::stem_basis(*p, scene, scene.tracks[0], "mix", media::options_value(one_layer({"x"}), 48000)));
    EXPECT_EQ(media::stem_law_of(scene, scene.tracks[0], opts), std::optional<std::uint64_t>(1));
  }
  // An edge's basis is made from its own key and its stem's basis; the line below changes the key,
  // and the end of the test changes the stem's.
  const auto edge = media::edge_basis("e1", *base);
  ASSERT_TRUE(edge);
  EXPECT_NE(media::edge_basis("e2", *base), edge);
  // Now: a stem from the project, an edge from its stem's stored basis.
  const auto p = basis_song();
  const qor_model::media::MediaKey stem{"stem", kBasisScene.str(), kRegTrack, "mix", ""};
  std::optional<std::string> stored = base;
  // Captures stored by reference, so assigning to it later changes what the lookup returns. It
  // answers for the stem's key alone and has nothing for other keys.
  const media::StoredBasis look = [&](const qor_model::media::MediaKey& k) {
    return k == stem ? stored : std::nullopt;
  };
  EXPECT_EQ(media::basis_now(*p, stem, opts, look), base);
  // A stem is worked out from the project under given options, so without options there is no
  // current basis.
  EXPECT_FALSE(media::basis_now(*p, stem, std::nullopt, look));
  auto edge_key = stem;
  edge_key.kind = "edge";
  edge_key.key = "e1";
  // The edge needs no options: it finds the stem's stored basis through the lookup and combines it
  // with "e1", which gives the same result as edge_basis above.
  EXPECT_EQ(media::basis_now(*p, edge_key, std::nullopt, look), edge);
  // Replaces the stored stem basis while the project stays as it was. The edge must follow the
  // stored stem, so its basis changes.
  stored = std::string(64, '0');
  EXPECT_NE(media::basis_now(*p, edge_key, std::nullopt, look), edge);
  auto missing = stem;
  // No track of the scene has this id, so the stem has nothing to be computed from.
  missing.track_id = qor_model::uuid::Uuid(4, 4).str();
  EXPECT_FALSE(media::basis_now(*p, missing, opts, look));
}

TEST(SceneBasis, TheLawAndKeyFollowTheSelectedTracks) {
  // Adds a second track whose chain, external then motion, has law 3 by itself, next to a plain
  // first track of law 1. The selection then decides which law applies.
  auto p = basis_song([](mt::Track&, mt::Scene& s) {
    auto t2 = std::make_shared<mt::Track>();
    t2->id = qor_model::uuid::Uuid(1, 2);
    t2->clip = std::make_shared<mt::Clip>();
    t2->chain = {basis_slot(mt::External{}), basis_slot(mt::Motion{})};
    s.tracks.push_back(t2);
  });
  const auto& scene = *p->decks[0]->scenes[0];
  // Options without trackIds select the whole scene, so the second track's chain counts and the
  // law is 3.
  EXPECT_EQ(media::scene_law(scene, Value::object()), std::optional<std::uint64_t>(3));
  const auto first = media::options_value(one_layer(), 48000);
  EXPECT_EQ(media::scene_law(scene, first), std::optional<std::uint64_t>(1));
  media::BasisMemo memo;
  // Both calls share one memo, so cached track records must not hide the difference in selection.
  EXPECT_NE(media::scene_basis(memo, *p, scene, first),
            media::scene_basis(memo, *p, scene, media::options_value(one_layer({}), 48000)));
  // A selection that matches no track yields no law, rather than the law of an empty scene.
  EXPECT_FALSE(media::scene_law(scene, media::options_value(one_layer({"x"}), 48000)));
}

}  // namespace media_basis_test
