// Deck clones and deck loads of mute and solo, driven over JSON-RPC against
// a running qor-core: the exact answers and refusals, the events, the
// journal lines of the deck's actor, undo beside them, and a reopen.
#include <thread>

#include "control_fixture.hpp"

namespace deck_clone_e2e {

using namespace control_fixture;

// The message goes into the text as it is, without JSON escaping, so a message with a quote or
// backslash must be passed already escaped. The doubled braces are fmt's escape for one literal
// brace.
std::string internal(std::string_view message) {
  return fmt::format(R"({{"code":-32603,"data":{{"errorCode":"INTERNAL_ERROR"}},"message":"{}"}})", message);
}
// `details` is raw JSON placed without quotes, so callers pass a complete object; when it is empty
// the member is left out altogether. It stands before `errorCode` because the compact text lists
// keys in sorted order.
std::string invalid(std::string_view text, std::string_view details = "") {
  if (details.empty())
    return fmt::format(R"({{"code":-32602,"data":{{"errorCode":"INVALID_PARAMS"}},"message":"Invalid params: {}"}})", text);
  return fmt::format(R"({{"code":-32602,"data":{{"details":{},"errorCode":"INVALID_PARAMS"}},"message":"Invalid params: {}"}})",
                     details, text);
}
// The reason appears twice in the answer: "deckLoadNotAMix" gives the message "Invalid params:
// deckLoad (deckLoadNotAMix)" and the details {"reason":"deckLoadNotAMix"}.
std::string deck_load_refusal(std::string_view reason) {
  return invalid(fmt::format("deckLoad ({})", reason), fmt::format(R"({{"reason":"{}"}})", reason));
}

/// The compact result, or the compact error.
std::string ask(Client& c, std::string_view method, const std::string& params) {
  Value env = c.call_text(method, params);
  if (const Value* r = env.find("result")) return text_of(*r);
  return error_of(env);
}

// `want` holds either a compact result or a compact error, since `ask` returns both as one string;
// a table can therefore mix accepted and refused calls.
struct Case {
  std::string method, params, want;
};

// The cases run in order against the same core, so one that changes the song is seen by those
// after it. A mismatch is reported with its method and params, and the remaining cases still run.
void expect_all(Client& c, const std::vector<Case>& cases) {
  for (const auto& k : cases) EXPECT_EQ(ask(c, k.method, k.params), k.want) << k.method << " " << k.params;
}

/// The scenes of a deck in the open document.
std::vector<Value> scenes_of(Client& c, std::size_t deck) {
  // Takes a fresh snapshot on each call. Index 0 is "loop-a" and 1 is "loop-b"; with fewer than
  // two decks the answer is an empty list, which keeps both indexes in range below. The scenes are
  // copied out before the snapshot goes out of scope.
  const Value doc = at(c.ok("project.snapshot"), "project");
  const auto* decks = at(doc, "decks").get_array();
  if (!decks || decks->size() < 2) return {};
  const auto* list = at((*decks)[deck], "scenes").get_array();
  return list ? *list : std::vector<Value>{};
}

// A value that is not a string becomes "", so a failed create shows up as an empty id.
std::string str(const Value& v) { return std::string(v.get_string().value_or("")); }

/// The journal once it holds `n` lines (the writer appends them on its own thread).
std::vector<Value> journal_of(const fs::path& pkg, std::size_t n) {
  // After 30 seconds the lines read so far are returned, even if fewer than `n`, so callers
  // compare the size before they index. The list can also be longer than `n` if more was written
  // meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto lines = journal_lines(pkg);
  while (lines.size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = journal_lines(pkg);
  }
  return lines;
}

// Two tables: the first runs with no project open, the second with one. Several cases break more
// than one rule at once, so the answer shows which check comes first.
TEST(DeckClones, RefusalsComeInTheirOrderWithTheirExactTexts) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  // With no project open, a missing or mistyped parameter is still reported as such, and only a
  // well-formed clone request reaches NO_PROJECT. Even the unknown deck "loop-c" gets that answer
  // here, while the same request fails as a clone once a project is open.
  c.ok("project.close");
  const std::string no_project = R"({"code":-32603,"data":{"errorCode":"NO_PROJECT"},"message":"No project is open"})";
  expect_all(c, {
      {"deck.cloneScene", R"({"sourceSceneId":5})", invalid("[json.exception.type_error.302] type must be string, but is number")},
      {"deck.cloneScene", "{}", internal("sourceSceneId is required")},
      {"deck.cloneScene", R"({"sourceSceneId":"Verse"})", internal("deckId is required")},
      {"deck.cloneScene", R"({"sourceSceneId":"Verse","deckId":"loop-a","loopBars":0})",
       internal("loopBars must be a positive integer")},
      {"deck.cloneScene", R"({"sourceSceneId":"Verse","deckId":"loop-a","timeSigDenominator":-4})",
       internal("timeSigNumerator and timeSigDenominator must be positive integers")},
      {"deck.cloneScene", R"({"sourceSceneId":"Verse","deckId":"loop-a","loopBars":"4"})",
       invalid("[json.exception.type_error.302] type must be number, but is string")},
      {"deck.cloneScene", R"({"sourceSceneId":"Verse","deckId":"loop-c"})", no_project},
      {"deck.deleteClone", "{}", internal("clonedSceneId is required")},
      {"deck.deleteClone", R"({"clonedSceneId":"x"})", no_project},
      {"scene.removeTrack", "{}", internal("trackId is required")},
      {"scene.removeTrack", R"({"trackId":"x"})", R"({"success":false})"},
      {"track.setVolume", R"({"trackId":"x","volume":0.5,"deckLoad":true})", deck_load_refusal("deckLoadNotAMix")},
      {"track.setMute", R"({"trackId":"x","muted":true,"deckLoad":"yes"})",
       invalid("[json.exception.type_error.302] type must be boolean, but is string")},
      {"scene.setMute", R"({"sceneId":"x","muted":true,"deckLoad":true})", deck_load_refusal("deckLoadWithoutClone")},
  });

  c.ok("project.new", fmt::format(R"({{"path":"{}"}})", (core.dir.path / "r.qorproject").string()));
  const std::string verse = str(c.ok("scene.create", R"({"name":"Verse"})"));
  // This scene exists to hold the panel bus that makes it impossible to clone.
  const std::string bussed = str(c.ok("scene.create", R"({"name":"Bussed"})"));
  c.ok("panelBus.create",
       fmt::format(R"({{"sceneId":"{}","name":"Drums","panelBusId":"00000000-0000-4000-8000-0000000000b1"}})", bussed));
  // "Bussed" sent to the unknown deck "nowhere" gets the bus refusal, so that check precedes the
  // deck lookup. The order of the last two mutes matters: `muted` false is a change of nothing
  // only while Verse is still unmuted.
  expect_all(c, {
      {"deck.cloneScene", R"({"sourceSceneId":"Bussed","deckId":"nowhere"})",
       internal("BUSSED_SCENE_CLONE_UNSUPPORTED: scene Bussed contains a panel bus; play or render the scene directly instead "
                "of cloning it to a deck")},
      {"deck.cloneScene", R"({"sourceSceneId":"Verse","deckId":"loop-c"})",
       internal("Failed to clone scene: Verse to deck: loop-c")},
      {"deck.cloneScene", R"({"sourceSceneId":"Nowhere","deckId":"loop-b"})",
       internal("Failed to clone scene: Nowhere to deck: loop-b")},
      {"deck.deleteClone", R"({"clonedSceneId":"Verse"})", R"({"success":false})"},
      {"scene.removeTrack", R"({"trackId":"x"})", R"({"success":false})"},
      {"scene.setMute", R"({"sceneId":"Nowhere","muted":true,"deckLoad":true})", deck_load_refusal("deckLoadWithoutClone")},
      {"scene.setMute", R"({"sceneId":"Verse","muted":true,"deckLoad":true})", deck_load_refusal("deckLoadWithoutClone")},
      // A deck load that changes nothing is accepted.
      {"scene.setMute", R"({"sceneId":"Verse","muted":false,"deckLoad":true})", R"({"success":true})"},
      {"scene.setMute", R"({"sceneId":"Verse","muted":true,"deckLoad":false})", R"({"success":true})"},
  });
  // Nothing changed the song but the scenes, the bus and the one plain mute.
  EXPECT_EQ(scenes_of(c, 1).size(), 0u);
  // The expected mute is computed per scene: true for Verse, which the plain mute above reached by
  // name, and false for Bussed.
  for (const auto& sc : scenes_of(c, 0)) EXPECT_EQ(at(sc, "muted"), Value(at(sc, "id") == Value(verse))) << text_of(sc);
}

// One long session in which each step builds on the journal left by the one before. Positions are
// counted from `user_lines`, so an added or removed edit shifts every later count up to the save.
TEST(DeckClones, ACloneIsTheDecksAndEndsWithTheUsersValuesBack) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "clones.qorproject";
  c.ok("project.new", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  const std::string verse = str(c.ok("scene.create", R"({"name":"Verse"})"));
  const std::string bass = str(c.ok("track.create", R"({"sceneId":"Verse","name":"Bass"})"));
  const std::string keys = str(c.ok("track.create", R"({"sceneId":"Verse","name":"Keys"})"));
  c.ok("midi.createClip", fmt::format(R"({{"trackId":"{}","notes":[{{"startQn":0,"durationQn":1,"pitch":40}}]}})", bass));
  c.ok("track.setSolo", fmt::format(R"({{"trackId":"{}","solo":true}})", keys));
  // Five user edits, one line each.
  const std::size_t user_lines = 5;
  // Waiting for all five lines here makes sure the user's edits are on disk before the deck adds
  // its own, so the indexes below hold.
  ASSERT_EQ(journal_of(pkg, user_lines).size(), user_lines);
  c.take_names();

  // 4294967297 narrows to 1; the source is named, the event carries the name.
  const Value cloned = c.ok("deck.cloneScene",
                            R"({"sourceSceneId":"Verse","deckId":"loop-b","loopBars":4294967297,"timeSigNumerator":3,"timeSigDenominator":8})");
  const std::string clone = str(at(cloned, "clonedSceneId"));
  // 36 is the length of a UUID in text form; a missing or non-string id would have length 0 and
  // end the test here.
  ASSERT_EQ(clone.size(), 36u) << text_of(cloned);
  EXPECT_EQ(text_of(cloned), fmt::format(R"({{"clonedSceneId":"{}","success":true}})", clone));
  auto ev = c.event("sceneClonedToDeck");
  ASSERT_TRUE(ev);
  EXPECT_EQ(text_of(*ev), fmt::format(R"({{"clonedSceneId":"{}","deckId":"loop-b","sourceSceneId":"Verse"}})", clone));

  auto deck_b = scenes_of(c, 1);
  ASSERT_EQ(deck_b.size(), 1u);
  // `k` refers into `deck_b` and is valid only until that vector is assigned again after the
  // second clone.
  const Value& k = deck_b[0];
  EXPECT_EQ(at(k, "id"), Value(clone));
  EXPECT_EQ(at(k, "name"), Value("perf_Verse"));
  EXPECT_EQ(at(k, "lengthBars"), Value(1));
  EXPECT_EQ(text_of(at(k, "meter")), R"({"den":8,"num":3})");
  // The clone carries its source's id and a restore record: for each object, the value the deck
  // gave and the one before it. The source scene gets an entry even though both of its values are
  // false.
  EXPECT_EQ(text_of(at(k, "meta")),
            fmt::format(R"({{"app.qorDeckClone":"{}","app.qorDeckCloneRestore":{{"{}":{{"muted":{{"deck":false,"prior":false}}}}}}}})",
                        verse, verse));
  const auto* tracks = at(k, "tracks").get_array();
  ASSERT_TRUE(tracks && tracks->size() == 2);
  // The source's tracks (Keys was put in front of Bass) from the last to the first, with the user's mute and solo.
  EXPECT_EQ(at((*tracks)[0], "name"), Value("perf_Bass"));
  // The copied track has an id of its own, so the deck's later edits to it cannot touch the user's
  // Bass.
  EXPECT_NE(at((*tracks)[0], "id"), Value(bass));
  EXPECT_EQ(at((*tracks)[1], "name"), Value("perf_Keys"));
  EXPECT_EQ(at((*tracks)[1], "soloed"), Value(true));
  const std::string clone_bass = str(at((*tracks)[0], "id"));
  auto lines = journal_of(pkg, user_lines + 1);
  ASSERT_EQ(lines.size(), user_lines + 1);
  // The whole clone is a single batch line, written under the deck's actor rather than the user's.
  EXPECT_EQ(at(lines.back(), "actor"), Value("core:deck"));
  EXPECT_EQ(at(lines.back(), "command"), Value("intent.batch"));

  // A deck load on the source's track is recorded in the clone; a pan of the clone's track is the deck's too.
  EXPECT_EQ(ask(c, "track.setMute", fmt::format(R"({{"trackId":"{}","muted":true,"deckLoad":true}})", bass)),
            R"({"success":true})");
  // This request carries no `deckLoad` flag; that the track belongs to a clone is enough for the
  // journal to name the deck as actor.
  EXPECT_EQ(ask(c, "track.setPan", fmt::format(R"({{"trackId":"{}","pan":0.5}})", clone_bass)), R"({"success":true})");
  lines = journal_of(pkg, user_lines + 3);
  ASSERT_EQ(lines.size(), user_lines + 3);
  const Value& load = lines[user_lines + 1];
  EXPECT_EQ(at(load, "actor"), Value("core:deck"));
  // An object's members come in the order of their keys.
  const std::string bass_entry = fmt::format(R"("{}":{{"muted":{{"deck":true,"prior":false}}}})", bass);
  const std::string verse_entry = fmt::format(R"("{}":{{"muted":{{"deck":false,"prior":false}}}})", verse);
  // The ids differ from run to run, so which entry comes first has to be worked out by comparing
  // them.
  const std::string record =
      bass < verse ? bass_entry + "," + verse_entry : verse_entry + "," + bass_entry;
  // The mute and its record travel in one batch, so the value to restore is stored together with
  // the change. The patch targets the clone's scene, not the source, and writes the full record
  // again, with the Verse entry kept.
  EXPECT_EQ(canon_of(at(at(load, "params"), "intents")),
            fmt::format(R"([{{"command":"mix.setMute","params":{{"muted":true,"strip":"{}"}}}},)"
                        R"({{"command":"meta.patch","params":{{"remove":[],"set":{{"app.qorDeckCloneRestore":{{{}}}}},"target":{{"id":"{}","kind":"scene"}}}}}}])",
                        bass, record, clone));
  EXPECT_EQ(at(lines[user_lines + 2], "actor"), Value("core:deck"));

  // Undo takes back the user's last edit, not the deck's.
  EXPECT_EQ(at(c.ok("intent.undo"), "undoes"), Value(user_lines));
  EXPECT_EQ(scenes_of(c, 1).size(), 1u);

  // A second clone onto the same deck ends the first (its deck load undone) in the same line.
  const Value again = c.ok("deck.cloneScene", R"({"sourceSceneId":"Verse","deckId":"loop-b"})");
  const std::string clone2 = str(at(again, "clonedSceneId"));
  lines = journal_of(pkg, user_lines + 5);
  ASSERT_EQ(lines.size(), user_lines + 5);
  const Value& swap = lines.back();
  EXPECT_EQ(at(swap, "actor"), Value("core:deck"));
  const auto* members = at(at(swap, "params"), "intents").get_array();
  // Three members suffice: Bass goes back to its prior mute, the old clone is removed and the new
  // one inserted. Verse's entry needs no intent since its two values are equal, and the pan
  // disappears with the old clone's track.
  ASSERT_TRUE(members && members->size() == 3) << text_of(swap);
  EXPECT_EQ(canon_of((*members)[0]), fmt::format(R"({{"command":"mix.setMute","params":{{"muted":false,"strip":"{}"}}}})", bass));
  EXPECT_EQ(canon_of((*members)[1]), fmt::format(R"({{"command":"scene.remove","params":{{"sceneId":"{}"}}}})", clone));
  EXPECT_EQ(at((*members)[2], "command"), Value("scene.insert"));
  deck_b = scenes_of(c, 1);
  ASSERT_EQ(deck_b.size(), 1u);
  EXPECT_EQ(at(deck_b[0], "id"), Value(clone2));
  // This request gave no `loopBars`, and the first clone's length of 1 does not carry over.
  EXPECT_EQ(at(deck_b[0], "lengthBars"), Value(4));

  // "scene.removeTrack" only reports; deleting a user scene goes through the request's actor.
  EXPECT_EQ(ask(c, "scene.removeTrack", fmt::format(R"({{"trackId":"{}"}})", keys)), R"({"success":true})");
  ev = c.event("sceneTrackRemoved");
  ASSERT_TRUE(ev);
  EXPECT_EQ(text_of(*ev), fmt::format(R"({{"trackId":"{}"}})", keys));
  const std::string spare = str(c.ok("scene.create", R"({"name":"Spare","deckId":"loop-b"})"));
  EXPECT_EQ(ask(c, "deck.deleteClone", fmt::format(R"({{"clonedSceneId":"{}"}})", spare)), R"({"success":true})");
  EXPECT_EQ(at(journal_of(pkg, user_lines + 7).back(), "actor"), Value("app"));

  // Saved with a clone, the reopened project has none, and the user's values.
  EXPECT_EQ(ask(c, "track.setMute", fmt::format(R"({{"trackId":"{}","muted":true,"deckLoad":true}})", bass)),
            R"({"success":true})");
  // At this point Bass is muted by the deck, so the save happens while the song differs from the
  // user's values.
  c.ok("project.save");
  c.ok("project.close");
  c.take_names();
  c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_TRUE(scenes_of(c, 1).empty());
  const auto deck_a = scenes_of(c, 0);
  ASSERT_EQ(deck_a.size(), 1u);
  const auto* user = at(deck_a[0], "tracks").get_array();
  ASSERT_TRUE(user && user->size() == 2);
  for (const auto& t : *user)
    if (at(t, "id") == Value(bass)) {
      // False is the prior value from the clone's record, not the true that the deck load had set
      // before the save.
      EXPECT_EQ(at(t, "muted"), Value(false));
    }

  // Deleting the clone ends it; an unknown id answers false.
  const std::string clone3 = str(at(c.ok("deck.cloneScene", R"({"sourceSceneId":"Verse","deckId":"loop-a"})"), "clonedSceneId"));
  c.take_names();
  EXPECT_EQ(ask(c, "deck.deleteClone", fmt::format(R"({{"clonedSceneId":"{}"}})", clone3)), R"({"success":true})");
  ev = c.event("clonedSceneDeleted");
  ASSERT_TRUE(ev);
  EXPECT_EQ(text_of(*ev), fmt::format(R"({{"clonedSceneId":"{}"}})", clone3));
  // Looks for the clone's id in the last line instead of counting lines, so it does not depend on
  // how many the save and reopen left. An empty journal counts as not there yet.
  const auto ends_clone3 = [&](const std::vector<Value>& ls) {
    return !ls.empty() && text_of(ls.back()).find(R"("sceneId":")" + clone3) != std::string::npos;
  };
  auto tail = journal_lines(pkg);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ends_clone3(tail) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tail = journal_lines(pkg);
  }
  // The loop above also ends on its deadline, so this tells a found line from a time-out and
  // guarantees that `tail` has a last element.
  ASSERT_TRUE(ends_clone3(tail));
  EXPECT_EQ(at(tail.back(), "actor"), Value("core:deck"));
  EXPECT_EQ(scenes_of(c, 0).size(), 1u);
  // The same id a second time answers false, because the first call already removed the scene.
  EXPECT_EQ(ask(c, "deck.deleteClone", fmt::format(R"({{"clonedSceneId":"{}"}})", clone3)), R"({"success":false})");
}

}  // namespace deck_clone_e2e
