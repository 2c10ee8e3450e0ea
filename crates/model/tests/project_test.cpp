/*
 * Checks the decoding and writing of project documents against fixture files and against documents
 * edited in memory. Most tests follow one path: a fixture is read as bytes or parsed into a JSON
 * value, changed through `at` and `erase`, written back to text, and handed to `decode_project_at`
 * with a format number and a clip reader. Refusals are compared as whole error texts, so wording,
 * pointer and the order in which rules are checked are all pinned. Accepted documents are written
 * again and compared by bytes or by content.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/document/types.hpp"
#include "qor_package/canon.hpp"

namespace project_test {

namespace types = qor_model::types;
using qor_json::Value;
using qor_model::uuid::Uuid;

namespace {

// A file that cannot be opened records a failure with its name but does not stop the test; the
// caller then goes on with an empty string.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(QOR_TEST_DATA_DIR) + "/project/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The clip documents of the fixtures: every clip file under project/clips.
types::ClipReader fixture_clips() {
  // An absent file is answered with nullopt and no test failure, because the "missing clip" case
  // relies on the decoder turning that answer into its own refusal. The file name is the id as
  // `str()` writes it.
  return [](const Uuid& id) -> std::optional<std::string> {
    std::ifstream f(std::string(QOR_TEST_DATA_DIR) + "/project/clips/" + id.str() + ".json", std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
}

// The member at a JSON pointer (segments separated by "/"), created as null when absent.
Value& at(Value& v, std::string_view pointer) {
  // Starting at index 1 skips the leading slash, and an empty pointer skips the loop and gives the
  // root. For "/decks/0" the first pass finds the slash at 6 and takes "decks", the second runs to
  // the end at 8 and takes "0", and index 9 ends the loop.
  Value* cur = &v;
  std::size_t i = 1;
  while (i <= pointer.size()) {
    const std::size_t j = std::min(pointer.find('/', i), pointer.size());
    const std::string seg(pointer.substr(i, j - i));
    // Array segments are used as plain indexes, so the element has to exist already; creation on
    // access applies to object members alone. Escapes such as "~1" are not decoded here.
    if (cur->is_array()) cur = &cur->as_array()[std::stoul(seg)];
    else cur = &cur->as_object()[seg];
    i = j + 1;
  }
  return *cur;
}

// The pointer needs at least one slash. For "/data" the slash is at 0, so the parent pointer is
// empty and `at` returns the root, from which "data" is erased. As `at` creates what it does not
// find, a misspelt parent would be added to the document instead of failing.
void erase(Value& v, std::string_view pointer) {
  const auto slash = pointer.rfind('/');
  Value& parent = at(v, pointer.substr(0, slash));
  const std::string key(pointer.substr(slash + 1));
  if (parent.is_array()) parent.as_array().erase(parent.as_array().begin() + std::stol(key));
  else parent.as_object().erase(key);
}

// A parse failure is recorded without ending the test, and a null value takes the place of the
// result so that the caller has something to work on.
Value json(std::string_view t) {
  auto v = qor_json::parse(t);
  EXPECT_TRUE(v) << t;
  return v ? *std::move(v) : Value();
}

// Edited documents and expected error details both go through this one writer, so the expected
// texts hold only while the error texts use the same compact spelling.
std::string text(const Value& v) { return qor_package::canon::compact(v).value(); }

}  // namespace

// The fixture has to be in the writer's exact form: key order, spacing and left-out defaults all
// count in the byte comparison, so a change to the writer needs a matching change to valid.json.
TEST(ProjectDocument, CanonicalFixtureRoundTripsByteForByte) {
  const std::string bytes = fixture("valid.json");
  auto p = types::decode_project_at(bytes, 15, fixture_clips());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->to_json_bytes().value(), bytes);

  // Defaults are absent fields: no dormant, no empty lane, no default host mix.
  EXPECT_EQ(bytes.find("\"dormant\": false"), std::string::npos);
  // The comma is part of the search text so that a value such as 0.5 is not mistaken for a written
  // default of 0.
  EXPECT_EQ(bytes.find("\"dry\": 0,"), std::string::npos);

  const auto c = p->counts();
  EXPECT_EQ(c.scenes, 3u);
  EXPECT_EQ(c.tracks, 2u);
  // Counts the scenes again one at a time, so that the total from `counts()` and the running sum
  // of `add_scene` cannot drift apart.
  EXPECT_EQ(c, [&] {
    types::Counts k;
    for (const auto& [d, s] : p->scenes()) k.add_scene(*s);
    return k;
  }());
  // `sub_scene` has to undo `add_scene` exactly. Adding and subtracting the same scene must leave
  // every field of the counts where it began, or totals kept up to date edit by edit would go
  // wrong.
  types::Counts k = c;
  k.add_scene(*p->decks[0]->scenes[0]);
  k.sub_scene(*p->decks[0]->scenes[0]);
  EXPECT_EQ(k, c);

  const auto tracks = p->tracks();
  ASSERT_FALSE(tracks.empty());
  EXPECT_EQ(p->track(tracks[0]->id), tracks[0]);
  EXPECT_EQ(p->clip(tracks[0]->clip->id), tracks[0]->clip);
  // Lookups are separate by kind: the id of a bus finds nothing as a track, while the next line
  // finds the same id as a bus.
  EXPECT_FALSE(p->track(p->decks[0]->scenes[0]->buses[0]->id));
  EXPECT_EQ(p->bus(p->decks[0]->scenes[0]->buses[0]->id), p->decks[0]->scenes[0]->buses[0]);
  EXPECT_TRUE(p->scene(p->decks[1]->scenes[1]->id));
  EXPECT_EQ(p->slot(tracks[0]->chain[1]->id), tracks[0]->chain[1]);
  ASSERT_FALSE(tracks[0]->audio_clips.empty());
  // The lookup result is a pair-like value, and the audio clip is its second half.
  EXPECT_EQ(p->audio_clip(tracks[0]->audio_clips[0]->id)->second, tracks[0]->audio_clips[0]);
  EXPECT_TRUE(p->any_dormant());
  EXPECT_TRUE(p->any_alt_group());
}

// Records are treated as immutable once they are in a project. An edit copies the records on the
// path to the change and leaves the rest shared between the old and the new project.
TEST(ProjectDocument, AnEditSharesEveryUntouchedRecord) {
  auto p = types::decode_project_at(fixture("valid.json"), 15, fixture_clips());
  ASSERT_TRUE(p);
  // Change one track's level: copy the path project -> deck -> scene -> track.
  const auto& scene = p->decks[0]->scenes[0];
  // Copying a record copies its pointers to children, not the children, so each copy on this path
  // is shallow. The level is set on the copy; writing through the old pointer would change the
  // project that other holders still see.
  auto track = std::make_shared<types::Track>(*scene->tracks[0]);
  track->level_db = -3;
  auto scene2 = std::make_shared<types::Scene>(*scene);
  scene2->tracks[0] = track;
  auto deck2 = std::make_shared<types::Deck>(*p->decks[0]);
  deck2->scenes[0] = scene2;
  // Only the deck pointer differs in the new project, so the old one stays whole and can still be
  // compared below.
  types::Project q = *p;
  q.decks[0] = deck2;

  // Shared pointers compare by address, so these checks fail if an untouched record was copied,
  // even when the copy has equal content.
  EXPECT_EQ(q.decks[1], p->decks[1]);
  for (std::size_t i = 1; i < scene->tracks.size(); ++i) EXPECT_EQ(scene2->tracks[i], scene->tracks[i]);
  EXPECT_EQ(scene2->buses, scene->buses);
  EXPECT_EQ(track->clip, scene->tracks[0]->clip);
  EXPECT_EQ(track->chain[0], scene->tracks[0]->chain[0]);
  EXPECT_FALSE(q == *p);
  // Decoding builds fresh records at other addresses, so this equality has to go by content. The
  // edit left the clips alone, which is why the fixture's clip files still serve the reader.
  EXPECT_EQ(types::decode_project_at(q.to_json_bytes().value(), 15, fixture_clips()).value(), q);
}

TEST(ProjectDocument, RefusalsCarryPathPointerAndWhy) {
  const Value base = json(fixture("valid.json"));
  // `at` needs a mutable value, so the const base cannot be read through it. Reading from a
  // separate copy also keeps the base clean if a lookup should create a member.
  Value probe = base;  // for reading ids out of the fixture
  const std::string t0 = "/decks/0/scenes/0/tracks/0";
  const std::string s0 = "/decks/0/scenes/0";
  // `edit` gets a private copy of the valid document and breaks one rule in it, or two where the
  // order of checks is what matters. `format` is passed to the decoder, so a case can also fail
  // without an edit, through a format that does not yet know a field.
  struct Case {
    std::string name;
    std::function<void(Value&)> edit;
    std::uint32_t format;
    std::string text;  // the whole error text
  };
  // Builds the code word, a space and the JSON details. The path is fixed to project.json, so the
  // refusal that names a clip file is spelled out by hand in its case.
  auto pi = [](std::string pointer, std::string why) {
    return text(Value(qor_json::Object{{"path", "project.json"}, {"pointer", pointer}, {"why", why}})).insert(0, "PROJECT_INVALID ");
  };
  const std::string clone_meta = R"({"app.qorDeckClone":true})";
  // Several rows pin which check comes first. A `den` of 32 fails the range [2, 16] before the
  // list of allowed values is looked at, while 6 is inside the range and fails on the list. With
  // `den` 6 and an extra key `x`, the unknown key is reported and the bad value is not. The row at
  // format 13 makes no edit: the untouched fixture is refused there because `altGroupId` is
  // unknown. Swapped decks are reported at the first deck's id.
  const std::vector<Case> cases = {
      {"decks swapped", [](Value& v) { std::swap(at(v, "/decks/0"), at(v, "/decks/1")); }, 15,
       pi("/decks/0/id", "expected loop-a")},
      {"three decks", [](Value& v) { at(v, "/decks").as_array().push_back(at(v, "/decks/0")); }, 15,
       pi("/decks", "exactly two decks, loop-a then loop-b")},
      {"clone after a user scene",
       [&](Value& v) {
         // loop-b holds its clone, then a user scene: a second user scene
         // after a second clone splits the deck's clones.
         auto& scenes = at(v, "/decks/1/scenes").as_array();
         // Copies are taken before the pushes, since `push_back` can move the elements and leave
         // references into the array dangling. The list grows from clone, user to clone, user,
         // clone, user, and the refusal points at index 2, the clone that follows a user scene.
         Value user = scenes[1];
         // Ids are unique across the document, so the copied scene gets a new id and loses its
         // tracks and buses; otherwise a duplicate uuid could be reported in place of the clone
         // order. The plain kind names no other scene.
         at(user, "/id") = "00000000-0000-4000-8000-00000000ff01";
         at(user, "/tracks") = Value::array();
         at(user, "/buses") = Value::array();
         at(user, "/kind") = json(R"({"type":"scene"})");
         Value clone = scenes[0];
         at(clone, "/id") = "00000000-0000-4000-8000-00000000ff02";
         scenes.push_back(clone);
         scenes.push_back(user);
       },
       15, pi("/decks/1/scenes/2", "a deck clone (app.qorDeckClone) after a user scene")},
      {"chords missing at app-data", [&](Value& v) { erase(v, s0 + "/chords"); }, 15, pi(s0 + "/chords", "missing field")},
      {"duplicate id", [&](Value& v) { at(v, t0 + "/clipId") = at(v, t0 + "/id"); }, 15,
       pi(t0 + "/clipId", "duplicate uuid " + std::string(at(probe, t0 + "/id").as_string()))},
      {"missing clip", [&](Value& v) { at(v, t0 + "/clipId") = "00000000-0000-4000-8000-00000000dead"; }, 15,
       pi(t0 + "/clipId", "clips/00000000-0000-4000-8000-00000000dead.json is missing")},
      {"clip of another id", [&](Value& v) { at(v, t0 + "/clipId") = "00000000-0000-4000-8000-0000000000c9"; }, 15,
       "PROJECT_INVALID {\"path\":\"clips/00000000-0000-4000-8000-0000000000c9.json\",\"pointer\":\"/id\",\"why\":\"the "
       "clip's id is 00000000-0000-4000-8000-0000000000c1, its track names 00000000-0000-4000-8000-0000000000c9\"}"},
      {"dormant false", [&](Value& v) { at(v, t0 + "/dormant") = false; }, 15,
       pi(t0 + "/dormant", "a track that is not dormant is written as no field")},
      {"dormant below its step", [](Value&) {}, 13, pi(t0 + "/altGroupId", "unknown field")},
      {"bus of another scene", [&](Value& v) { at(v, t0 + "/busId") = at(v, "/decks/1/scenes/1/buses/0/id"); }, 15,
       pi(t0 + "/busId", std::string(at(probe, "/decks/1/scenes/1/buses/0/id").as_string()) +
                             " is not a bus of this scene")},
      {"meter den 6", [](Value& v) { at(v, "/meter/den") = 6; }, 15, pi("/meter/den", "den is one of 2, 4, 8, 16")},
      {"meter den 32", [](Value& v) { at(v, "/meter/den") = 32; }, 15, pi("/meter/den", "32 is outside [2, 16]")},
      {"meter extra first", [](Value& v) { at(v, "/meter/den") = 6; at(v, "/meter/x") = 1; }, 15,
       pi("/meter/x", "unknown field")},
      {"role 65 bytes", [&](Value& v) { at(v, t0 + "/role") = std::string(65, 'r'); }, 15,
       pi(t0 + "/role", "at most 64 bytes, this is 65")},
      {"bus with meta", [&](Value& v) { at(v, s0 + "/buses/0/meta") = Value::object(); }, 15,
       pi(s0 + "/buses/0/meta", "unknown field")},
      {"transition to itself",
       [&](Value& v) { at(v, s0 + "/kind") = json(R"({"type":"transition","from":null,"to":null})"); at(v, s0 + "/kind/to") = at(v, s0 + "/id"); },
       15, pi(s0 + "/kind", "a transition never names its own scene")},
      {"transition to nowhere",
       [&](Value& v) { at(v, s0 + "/kind") = json(R"({"type":"transition","from":"00000000-0000-4000-8000-00000000beef","to":null})"); },
       15,
       pi("", "scene " + std::string(at(probe, s0 + "/id").as_string()) +
                  "'s kind names 00000000-0000-4000-8000-00000000beef, which is not a scene of the document")},
      {"newer schema", [](Value& v) { at(v, "/schema") = "qor-project/2"; }, 15,
       R"(PROJECT_SCHEMA_UNSUPPORTED {"path":"project.json","schema":"qor-project/2","supported":"qor-project/1"})"},
      {"touching equal chords", [&](Value& v) {
         // The first segment ends at 48000 where the second starts, with the same root and
         // quality, so they should have been one segment from 0 to 96000. The refusal points at
         // the second of the two.
         at(v, s0 + "/chords/segments") = json(R"([{"start":0,"end":48000,"root":"C","quality":"maj"},{"start":48000,"end":96000,"root":"C","quality":"maj"}])");
       }, 15, pi(s0 + "/chords/segments/1", "touching equal neighbours are merged")},
      {"chord off the grid", [&](Value& v) {
         // The start at 0 lies on the grid, but 30000 is no multiple of 48000, so the end breaks
         // the rule. The pointer names the segment, not its `end` member.
         at(v, s0 + "/chords/segments") = json(R"([{"start":0,"end":30000,"root":"C","quality":"maj"}])");
       }, 15, pi(s0 + "/chords/segments/0", "a segment lies on the scene's beat grid: multiples of 48000 ticks")},
  };
  for (const auto& c : cases) {
    Value v = base;
    c.edit(v);
    auto r = types::decode_project_at(text(v), c.format, fixture_clips());
    // An accepted document has no error to read, so the assertion leaves the test here and the
    // remaining cases do not run.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  EXPECT_EQ(types::decode_project_at("[]", 15, fixture_clips()).error().text(), pi("", "expected an object"));
  // For text that does not parse, just the code word is pinned, which leaves the parser free to
  // change its message.
  EXPECT_EQ(types::decode_project_at("{", 15, fixture_clips()).error().code_word(), "PROJECT_INVALID");
}

TEST(ProjectDocument, OlderFormatsAndLimits) {
  // A document at format 5 without meta, data, chords, key, kind, lanes and groups.
  const std::string old = fixture("format5.json");
  auto p = types::decode_project_at(old, 5, fixture_clips());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->meta.empty());
  EXPECT_TRUE(p->decks[0]->scenes[0]->chords.is_empty_value());
  // Written back, every key is present: it reads only at entity-data or later.
  const std::string written = p->to_json_bytes().value();
  EXPECT_TRUE(types::decode_project_at(written, 7, fixture_clips()));
  EXPECT_FALSE(types::decode_project_at(written, 5, fixture_clips()));

  // 129 scenes; 513 tracks with 129 scenes reports tracks first.
  Value v = json(fixture("empty.json"));
  // This reference is used again below to add tracks. Pushing scenes may move the elements but not
  // the array object itself, so the reference stays good as long as the member is not replaced.
  auto& scenes = at(v, "/decks/0/scenes").as_array();
  const Value proto = json(R"({"id":"","name":"s","lengthBars":1,"meter":{"num":4,"den":4},"levelDb":0,"muted":false,
      "buses":[],"tracks":[],"meta":{},"chords":{"locked":false,"seed":null,"segments":[]},"key":null,
      "kind":{"type":"scene"},"data":{}})");
  for (int i = 0; i < 129; ++i) {
    Value s = proto;
    // The ids run from 0x1000 to 0x1080. The tracks below start at 0x10000 and their clips at
    // 0x20000, so the three ranges never meet and no duplicate id can hide the limit being tested.
    at(s, "/id") = fmt::format("00000000-0000-4000-8000-{:012x}", 0x1000 + i);
    scenes.push_back(std::move(s));
  }
  // The limit counts scenes over the document, which is why the pointer is empty and not the path
  // of a deck.
  EXPECT_EQ(types::decode_project_at(text(v), 15, fixture_clips()).error().text(),
            R"(PROJECT_INVALID {"path":"project.json","pointer":"","why":"MODEL_LIMIT_EXCEEDED scenes: 129 > 128"})");
  Value valid = json(fixture("valid.json"));
  const Value track = at(valid, "/decks/1/scenes/1/tracks/0");
  std::map<Uuid, std::string> clip_files;
  // 513 is 3 * 129 + 126, so the remainder spreads four tracks over each of the first 126 scenes
  // and three over the last three. The 129 scenes stay in place, so both limits are broken at once
  // and the refusal shows which is reported.
  for (int i = 0; i < 513; ++i) {
    Value t = track;
    at(t, "/id") = fmt::format("00000000-0000-4000-8000-{:012x}", 0x10000 + i);
    const std::string cid = fmt::format("00000000-0000-4000-8000-{:012x}", 0x20000 + i);
    at(t, "/clipId") = cid;
    // The id inside the clip has to equal the track's `clipId`, or the decoder refuses the clip
    // for naming another id.
    clip_files[*Uuid::parse(cid)] = R"({"id":")" + cid + R"(","notes":[],"schema":"qor-clip/1"})";
    at(scenes[i % 129], "/tracks").as_array().push_back(std::move(t));
  }
  // Serves clips from the map instead of the fixture directory. It holds the map by reference, so
  // the map has to outlive the decode call.
  auto reader = [&](const Uuid& id) -> std::optional<std::string> {
    auto it = clip_files.find(id);
    return it == clip_files.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(types::decode_project_at(text(v), 15, reader).error().text(),
            R"(PROJECT_INVALID {"path":"project.json","pointer":"","why":"MODEL_LIMIT_EXCEEDED tracks: 513 > 512"})");
  EXPECT_TRUE(types::decode_project_at(fixture("empty.json"), 15, fixture_clips()));
  // Below the app-data step the root's "meta" and "data" are unknown fields.
  Value e = json(fixture("empty.json"));
  EXPECT_EQ(types::decode_project_at(text(e), 5, fixture_clips()).error().text(),
            R"(PROJECT_INVALID {"path":"project.json","pointer":"/data","why":"unknown field"})");
  // One decode reports one refusal, so "data" has to go before the complaint about "meta" can be
  // seen. With both erased the document reads at format 5.
  erase(e, "/data");
  EXPECT_EQ(types::decode_project_at(text(e), 5, fixture_clips()).error().text(),
            R"(PROJECT_INVALID {"path":"project.json","pointer":"/meta","why":"unknown field"})");
  erase(e, "/meta");
  EXPECT_TRUE(types::decode_project_at(text(e), 5, fixture_clips()));
  EXPECT_EQ(types::decode_project_at(fixture("empty.json"), 15, fixture_clips())->counts(), types::Counts{});
}

TEST(ProjectDocument, DeckIdsAndCloneFlag) {
  EXPECT_EQ(types::DeckId::parse("loop-b")->value, types::DeckId::LoopB);
  // The match is exact: other letter case, a trailing space and the empty string are all refused.
  for (const char* bad : {"LOOP-A", "loop-c", "loop-a ", ""}) EXPECT_FALSE(types::DeckId::parse(bad)) << bad;
  types::Scene s;
  // Having the key is what makes a scene a clone; its value is not looked at, so even false
  // counts. The key is case-sensitive, as the second half shows.
  s.meta = qor_model::app_data::Meta::from_map(qor_json::Object{{"app.qorDeckClone", false}});
  EXPECT_TRUE(s.is_deck_clone());
  s.meta = qor_model::app_data::Meta::from_map(qor_json::Object{{"app.QorDeckClone", true}});
  EXPECT_FALSE(s.is_deck_clone());
}

// A deck's clones lead its scenes (the order the intents keep). Files of the
// earlier layout, clones after the user scenes, still read, with the clones
// moved to the front; clones split by a user scene are refused.
TEST(ProjectDocument, DeckClonesLeadTheirDeck) {
  const Value proto = json(R"({"id":"","name":"s","lengthBars":1,"meter":{"num":4,"den":4},"levelDb":0,"muted":false,
      "buses":[],"tracks":[],"meta":{},"chords":{"locked":false,"seed":null,"segments":[]},"key":null,
      "kind":{"type":"scene"},"data":{}})");
  struct Case {
    std::string layout;  // the file's scenes: C a clone, U a user scene, numbered by position
    std::string read;    // the positions in the order read, or the refusal's pointer
  };
  // The clones have to form one run, at the front or at the end. "UUCC" has its run at the end and
  // reads as 2301: clones 2 and 3 move ahead of users 0 and 1, and both groups keep their inner
  // order. "UCU" is refused at 1, since its clone has user scenes on both sides, and "CUC" at 2,
  // where the second run of clones starts.
  const Case cases[] = {
      {"", ""},         {"U", "0"},       {"C", "0"},       {"CCUU", "0123"}, {"UUCC", "2301"},
      {"UC", "10"},     {"CUC", "/decks/1/scenes/2"},       {"UCU", "/decks/1/scenes/1"},
      {"CUCU", "/decks/1/scenes/2"},
  };
  for (const auto& c : cases) {
    Value v = json(fixture("empty.json"));
    auto& scenes = at(v, "/decks/1/scenes").as_array();
    for (std::size_t i = 0; i < c.layout.size(); ++i) {
      Value s = proto;
      // The last digit of the id is the scene's position in the file, which the check below reads
      // back. This works for up to ten scenes, as the next id would end in a letter.
      at(s, "/id") = fmt::format("00000000-0000-4000-8000-{:012x}", 0x100 + i);
      if (c.layout[i] == 'C') at(s, "/meta") = json(R"({"app.qorDeckClone":"00000000-0000-4000-8000-000000000fff"})");
      scenes.push_back(std::move(s));
    }
    auto p = types::decode_project_at(text(v), 15, fixture_clips());
    // A leading slash marks an expected refusal. The empty layout has an empty `read` and so takes
    // the path for accepted documents.
    if (c.read.starts_with("/")) {
      ASSERT_FALSE(p) << c.layout;
      EXPECT_EQ(p.error().text(),
                text(Value(qor_json::Object{{"path", "project.json"},
                                            {"pointer", c.read},
                                            {"why", "a deck clone (app.qorDeckClone) after a user scene"}}))
                    .insert(0, "PROJECT_INVALID "))
          << c.layout;
      continue;
    }
    ASSERT_TRUE(p) << c.layout << ": " << p.error().text();
    std::string order;
    // Turns the last digit of each id back into a position, so "UC", with ids ending in 0 and 1,
    // gives "10" once the clone has moved to the front.
    for (const auto& s : p->decks[1]->scenes) order += static_cast<char>('0' + (s->id.str().back() - '0'));
    EXPECT_EQ(order, c.read) << c.layout;
    // What is written reads back as it was read.
    auto again = types::decode_project_at(p->to_json_bytes().value(), 15, fixture_clips());
    ASSERT_TRUE(again) << c.layout;
    EXPECT_TRUE(*again == *p) << c.layout;
  }
}

}  // namespace project_test
