// A track frozen into one clip of a file made beforehand and thawed again,
// over JSON-RPC: the one batch each makes and its undo, their refusals, the
// wait of other requests behind a freeze's import, and the slots a thawed
// copy of a frozen track switches back on.
#include <cstdlib>

#include "control_fixture.hpp"
#include "qor_package/hash.hpp"

namespace control_freeze_test {

using namespace control_fixture;

constexpr std::string_view kSampler = "00000000-0000-4000-8000-0000000006a1";
constexpr std::string_view kEffect = "00000000-0000-4000-8000-0000000006a2";
constexpr std::string_view kSpare = "00000000-0000-4000-8000-0000000006a3";
constexpr std::string_view kOtherSlot = "00000000-0000-4000-8000-0000000006b1";

std::string quoted(const fs::path& p) { return text_of(Value(p.string())); }

/// A short sine written by sox; the blob reference its bytes become.
std::string wav(const fs::path& out, double seconds = 0.1) {
  const std::string cmd = fmt::format("sox -n -r 48000 -c 1 -b 16 {} synth {} sine 220 2>/dev/null", quoted(out), seconds);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return fmt::format("audio/{}.wav", qor_package::hash::sha256(slurp(out)));
}

/// A package whose scene "Verse" holds a track with three slots (the third
/// switched off) and a second track with one slot, and an empty scene "Chorus".
struct Rig {
  Core core;
  Client c{core.port()};
  fs::path pkg = core.dir.path / "song.qorproject";
  std::string track, other, chorus;

  using Env = std::vector<std::pair<std::string, std::string>>;
  explicit Rig(const Env& env = {}) : core({}, env), c(core.port()) {
    EXPECT_EQ(at(c.ok("project.new", fmt::format(R"({{"path":{}}})", quoted(pkg))), "success"), Value(true));
    c.ok("scene.create", R"({"name":"Verse"})");
    chorus = std::string(c.ok("scene.create", R"({"name":"Chorus"})").get_string().value_or(""));
    track = std::string(c.ok("track.create", R"({"sceneId":"Verse","name":"Keys"})").get_string().value_or(""));
    other = std::string(c.ok("track.create", R"({"sceneId":"Verse","name":"Pad"})").get_string().value_or(""));
    slot(track, 0, kSampler, R"("type":"sampler","enabled":true,"zones":[])");
    slot(track, 1, kEffect, R"("type":"external","enabled":true,"format":"vst3","identifier":"x","stateRef":null)");
    slot(track, 2, kSpare, R"("type":"external","enabled":false,"format":"vst3","identifier":"y","stateRef":null)");
    slot(other, 0, kOtherSlot, R"("type":"external","enabled":true,"format":"vst3","identifier":"z","stateRef":null)");
    c.events.clear();
  }

  void slot(const std::string& owner, int index, std::string_view id, std::string_view body) {
    c.ok("intent.submit", fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":{},"slot":{{"id":"{}",{}}}}}}})",
                                      owner, index, id, body));
  }

  /// A record of the snapshot, by id (null when absent).
  Value find(std::string_view id) { return find_by_id(c.ok("project.snapshot"), id); }
  /// "t" or "f" for each slot of the track's chain.
  std::string flags(std::string_view track_id) {
    std::string out;
    const Value t = find(track_id);
    if (const auto* chain = at(t, "chain").get_array())
      for (const auto& s : *chain) out += at(s, "enabled") == Value(false) ? "f" : "t";
    return out;
  }
  /// The track's clip sources, its dormant flag and its "app.freeze".
  std::string state(std::string_view track_id) {
    const Value t = find(track_id);
    std::string sources;
    if (const auto* clips = at(t, "audioClips").get_array())
      for (const auto& clip : *clips) sources += std::string(sources.empty() ? "" : ",") + std::string(at(clip, "source").get_string().value_or("?"));
    return fmt::format("[{}] {} {} {}", sources, at(t, "dormant") == Value(true) ? "dormant" : "live", flags(track_id),
                       text_of(at(at(t, "meta"), "app.freeze")));
  }
  /// The commands of the intents applied since the last call.
  std::vector<std::string> applied() {
    std::vector<std::string> out;
    for (const auto& ev : c.events)
      if (at(ev, "method") == Value("event.intentApplied"))
        out.emplace_back(at(at(ev, "params"), "command").get_string().value_or("?"));
    c.events.clear();
    return out;
  }
  /// The member commands of the last batch in the journal, each with the
  /// clip or slot it names.
  std::vector<std::string> last_batch() {
    c.ok("project.save");
    std::vector<std::string> out;
    for (const auto& line : journal_lines(pkg)) {
      if (at(line, "command") != Value("intent.batch")) continue;
      out.clear();
      if (const auto* members = at(at(line, "params"), "intents").get_array())
        for (const auto& m : *members) {
          const Value& p = at(m, "params");
          const Value& id = p.find("clipId") ? at(p, "clipId") : at(p, "slotId");
          out.push_back(fmt::format("{}{}{}", at(m, "command").get_string().value_or("?"), id.is_string() ? " " : "",
                                    id.get_string().value_or("")));
        }
    }
    return out;
  }
  std::size_t blob_count() { return audio_blob_count(pkg); }
};

/// A complete "app.freeze" record with the given snapshot.
std::string record(std::string_view snapshot, std::string_view gain = "-1.5") {
  return fmt::format(R"({{"freezeHash":"h","wavSha":"s","frozenAt":"2026-12-17T10:00:00Z","clipGainDb":{},"snapshot":{}}})", gain,
                     snapshot);
}

std::string freeze_params(const std::string& track, const fs::path& file, std::string_view extra = "") {
  return fmt::format(R"({{"trackId":"{}","filePath":{}{}}})", track, quoted(file), extra);
}

TEST(ControlFreeze, AFreezeIsOneUndoStepAndAnUnfreezeThawsTheTrack) {
  Rig r;
  ASSERT_TRUE(r.core.started);
  const fs::path a = r.core.dir.path / "a.wav", b = r.core.dir.path / "b.wav", frozen = r.core.dir.path / "frozen.wav";
  const std::string ref_a = wav(a), ref_b = wav(b, 0.2), ref_frozen = wav(frozen, 0.3);
  const std::string clip_a(at(r.c.ok("audio.addClip", freeze_params(r.track, a)), "clipId").get_string().value_or(""));
  const std::string clip_b(
      at(r.c.ok("audio.addClip", freeze_params(r.track, b, R"(,"position":1)")), "clipId").get_string().value_or(""));
  const std::string before = r.state(r.track);
  EXPECT_EQ(before, fmt::format("[{},{}] live ttf null", ref_a, ref_b));
  r.applied();

  const std::string rec = record(fmt::format(R"({{"disabled":["{}"]}})", kSpare));
  const Value answer = r.c.ok("track.freezeSwap", freeze_params(r.track, frozen, fmt::format(R"(,"gainDb":-1.5,"sourceOffsetSamples":4,"meta":{{"set":{{"app.freeze":{}}}}})", rec)));
  const std::string clip = std::string(at(answer, "clipId").get_string().value_or(""));
  EXPECT_EQ(clip.size(), 36u);
  EXPECT_EQ(text_of(answer), fmt::format(R"({{"clipId":"{}","deleted":2,"disabled":["{}","{}"],"sourceOffsetSamples":4,"success":true,"toggled":3}})",
                                         clip, kSampler, kEffect));
  const std::string frozen_state = fmt::format("[{}] dormant fff {}", ref_frozen, text_of(qor_json::parse(rec).value()));
  EXPECT_EQ(r.state(r.track), frozen_state);
  const Value placed = r.find(clip);
  EXPECT_EQ(at(placed, "offsetFrames"), Value(4));
  EXPECT_EQ(at(placed, "startFrames"), Value(0));
  EXPECT_EQ(r.applied(), std::vector<std::string>{"intent.batch"});
  EXPECT_EQ(r.last_batch(), (std::vector<std::string>{"audioClip.remove " + clip_b, "audioClip.remove " + clip_a,
                                                      "audioClip.insert", fmt::format("slot.setEnabled {}", kSampler),
                                                      fmt::format("slot.setEnabled {}", kEffect), "track.setDormant",
                                                      "meta.patch"}));
  EXPECT_EQ(r.flags(r.other), "t") << "another track is left alone";

  r.c.ok("intent.undo");
  EXPECT_EQ(r.state(r.track), before) << "one undo brings the clips, the slots and the live track back";
  r.c.ok("intent.redo");
  EXPECT_EQ(r.state(r.track), frozen_state);

  // Frozen again: the track is dormant and its slots are off already, so
  // only the clip changes; every slot is still counted.
  const Value again = r.c.ok("track.freezeSwap", freeze_params(r.track, a));
  const Value refrozen = r.find(r.track);
  const auto* now = at(refrozen, "audioClips").get_array();
  ASSERT_TRUE(now != nullptr && now->size() == 1u);
  EXPECT_EQ(text_of(again), fmt::format(R"({{"clipId":{},"deleted":1,"disabled":[],"sourceOffsetSamples":0,"success":true,"toggled":3}})",
                                        text_of(at(now->front(), "id"))));
  EXPECT_EQ(r.state(r.track), fmt::format("[{}] dormant fff {}", ref_a, text_of(qor_json::parse(rec).value())));
  EXPECT_EQ(r.last_batch(), (std::vector<std::string>{"audioClip.remove " + clip, "audioClip.insert"}));
  r.c.ok("intent.undo");
  r.applied();

  // The thaw keeps the slot that was off before the freeze off and drops the record.
  const std::string thaw = fmt::format(R"({{"trackId":"{}","keepDisabled":["{}"],"meta":{{"remove":["app.freeze"]}}}})", r.track, kSpare);
  EXPECT_EQ(text_of(r.c.ok("track.unfreezeSwap", thaw)),
            R"({"deferredUntilStop":false,"deleted":1,"materializing":0,"success":true,"toggled":3})");
  EXPECT_EQ(r.state(r.track), "[] live ttf null");
  EXPECT_EQ(r.applied(), std::vector<std::string>{"intent.batch"});
  EXPECT_EQ(r.last_batch(), (std::vector<std::string>{"audioClip.remove " + clip, fmt::format("slot.setEnabled {}", kSampler),
                                                      fmt::format("slot.setEnabled {}", kEffect), "track.setDormant",
                                                      "meta.patch"}));
  // A kept slot that is on is switched off; a thawed track with nothing to
  // change runs no edit.
  const std::string keep = fmt::format(R"({{"trackId":"{}","keepDisabled":["{}","{}"]}})", r.track, kEffect, kSpare);
  EXPECT_EQ(text_of(r.c.ok("track.unfreezeSwap", keep)),
            R"({"deferredUntilStop":false,"deleted":0,"materializing":0,"success":true,"toggled":3})");
  EXPECT_EQ(r.flags(r.track), "tff");
  EXPECT_EQ(r.applied(), std::vector<std::string>{"intent.batch"});
  EXPECT_EQ(text_of(r.c.ok("track.unfreezeSwap", keep)),
            R"({"deferredUntilStop":false,"deleted":0,"materializing":0,"success":true,"toggled":3})");
  EXPECT_TRUE(r.applied().empty());
}

TEST(ControlFreeze, RefusalsComeBeforeAnyImportOrEdit) {
  Rig r;
  ASSERT_TRUE(r.core.started);
  const fs::path f = r.core.dir.path / "f.wav";
  wav(f);
  const std::string t = r.track;
  auto internal = [](std::string_view m) {
    return fmt::format(R"({{"code":-32603,"data":{{"errorCode":"INTERNAL_ERROR"}},"message":"{}"}})", m);
  };
  auto invalid = [](std::string_view m) {
    return fmt::format(R"({{"code":-32602,"data":{{"errorCode":"INVALID_PARAMS"}},"message":"Invalid params: {}"}})", m);
  };
  // The model's refusals name the pointer and the rule.
  auto model = [](std::string_view pointer, std::string_view why) {
    return fmt::format(
        R"({{"code":-32602,"data":{{"details":{{"pointer":"{}","why":"{}"}},"errorCode":"INVALID_PARAMS"}},"message":"Invalid params: {}: {}"}})",
        pointer, why, pointer, why);
  };
  auto reserved = [](std::string_view key) {
    return fmt::format(
        R"x({{"code":-32602,"data":{{"details":{{"key":"{}","reason":"reservedMetaKey"}},"errorCode":"INVALID_PARAMS"}},"message":"Invalid params: derived (reservedMetaKey: {})"}})x",
        key, key);
  };
  const std::string missing = "00000000-0000-4000-8000-00000000dead";
  struct Case {
    std::string method, params, error;
  };
  const std::vector<Case> cases = {
      {"track.freezeSwap", "{}", internal("trackId is required")},
      {"track.freezeSwap", fmt::format(R"({{"trackId":"{}"}})", t), internal("filePath is required")},
      {"track.freezeSwap", freeze_params("nope", f), internal("Track not found: nope")},
      {"track.freezeSwap", freeze_params(missing, f), internal(fmt::format("Track not found: {}", missing))},
      {"track.freezeSwap", freeze_params(t, f, R"(,"meta":5)"), model("/meta", "expected an object")},
      {"track.freezeSwap", freeze_params(t, f, R"(,"meta":{"set":{},"other":1})"), model("/meta", "only set and remove")},
      {"track.freezeSwap", freeze_params(t, f, R"(,"meta":{"set":5})"), model("/set", "expected an object")},
      {"track.freezeSwap", freeze_params(t, f, R"(,"meta":{"remove":"app.x"})"), model("/remove", "expected an array")},
      {"track.freezeSwap", freeze_params(t, f, R"(,"meta":{"set":{"app.x":1},"remove":["app.x"]})"),
       model("/remove/0", "a key is in both set and remove")},
      {"track.freezeSwap", freeze_params(t, f, R"(,"meta":{"set":{"app.qorLaneDerived":true}})"), reserved("app.qorLaneDerived")},
      {"track.freezeSwap", freeze_params(t, f, R"(,"meta":{"remove":["app.altGroup"]})"), reserved("app.altGroup")},
      {"track.unfreezeSwap", "{}", internal("trackId is required")},
      {"track.unfreezeSwap", R"({"trackId":5})", invalid("[json.exception.type_error.302] type must be string, but is number")},
      {"track.unfreezeSwap", R"({"trackId":"nope"})", internal("Track not found: nope")},
      {"track.unfreezeSwap", fmt::format(R"({{"trackId":"{}"}})", missing), internal(fmt::format("Track not found: {}", missing))},
      {"track.unfreezeSwap", fmt::format(R"({{"trackId":"{}","keepDisabled":"{}"}})", t, kSpare), model("/keepDisabled", "expected an array")},
      {"track.unfreezeSwap", fmt::format(R"({{"trackId":"{}","keepDisabled":["{}"]}})", t, kOtherSlot),
       model("/keepDisabled/0", "not a pluginId of the track's chain")},
      {"track.unfreezeSwap", fmt::format(R"({{"trackId":"{}","keepDisabled":["{}",7]}})", t, kSpare),
       model("/keepDisabled/1", "not a pluginId of the track's chain")},
      {"track.unfreezeSwap", fmt::format(R"({{"trackId":"{}","meta":[]}})", t), model("/meta", "expected an object")},
      {"track.unfreezeSwap", fmt::format(R"({{"trackId":"{}","meta":{{"set":{{"app.qorDeckClone":1}}}}}})", t),
       reserved("app.qorDeckClone")},
  };
  for (const auto& k : cases) EXPECT_EQ(error_of(r.c.call_text(k.method, k.params)), k.error) << k.method << " " << k.params;
  EXPECT_EQ(r.blob_count(), 0u) << "nothing refused reached the package";
  EXPECT_EQ(r.state(t), "[] live ttf null");
  EXPECT_TRUE(r.applied().empty());
  // Without a project the track cannot be found, and the thaw says why.
  r.c.ok("project.close");
  EXPECT_EQ(error_of(r.c.call_text("track.freezeSwap", freeze_params(t, f))), internal(fmt::format("Track not found: {}", t)));
  EXPECT_EQ(error_of(r.c.call_text("track.unfreezeSwap", fmt::format(R"({{"trackId":"{}"}})", t))),
            R"({"code":-32603,"data":{"errorCode":"NO_PROJECT"},"message":"No project is open"})");
}

TEST(ControlFreeze, APendingFreezeHoldsItsTrackAndTheUndo) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_IMPORT_DELAY_MS");
  // The add behind the freeze waits for two slow copies, the freeze's and its
  // own: both well inside the import's 4 s wait on a loaded machine.
  Rig r(Rig::Env{{"QOR_LAB_IMPORT_DELAY_MS", "700"}});
  ASSERT_TRUE(r.core.started);
  const fs::path frozen = r.core.dir.path / "frozen.wav", a = r.core.dir.path / "a.wav";
  const std::string ref_frozen = wav(frozen), ref_a = wav(a);
  auto params = [](const std::string& text) { return qor_json::parse(text).value(); };
  // A bad offset is refused by the add's own handler: at once on another
  // track, only once the freeze is done on the frozen one.
  const std::string bad = R"(,"sourceOffsetSamples":-1)";
  const auto freeze = r.c.post("track.freezeSwap", params(freeze_params(r.track, frozen)));
  const auto elsewhere = r.c.post("audio.addClip", params(freeze_params(r.other, a, bad)));
  const auto held = r.c.post("audio.addClip", params(freeze_params(r.track, a, bad)));
  const auto add = r.c.post("audio.addClip", params(freeze_params(r.track, a)));
  const auto undo = r.c.post("intent.undo");
  const Value refused = r.c.answer(elsewhere);
  EXPECT_EQ(at(at(at(refused, "error"), "data"), "errorCode"), Value("INVALID_PARAMS")) << text_of(refused);
  EXPECT_EQ(r.c.answers.count(freeze), 0u) << "the other track's add waited for the freeze";
  const Value late = r.c.answer(held);
  EXPECT_EQ(at(at(at(late, "error"), "data"), "errorCode"), Value("INVALID_PARAMS")) << text_of(late);
  EXPECT_EQ(r.c.answers.count(freeze), 1u) << "the frozen track's add ran before the freeze was done";
  EXPECT_EQ(at(at(r.c.answer(freeze), "result"), "success"), Value(true));
  EXPECT_NE(r.c.answer(add).find("result"), nullptr);
  EXPECT_NE(r.c.answer(undo).find("result"), nullptr);
  EXPECT_EQ(r.applied(), (std::vector<std::string>{"intent.batch", "audioClip.insert", "intent.undo"}));
  // The undo took back the add behind the freeze, not the freeze.
  EXPECT_EQ(r.state(r.track), fmt::format("[{}] dormant fff null", ref_frozen));
}

TEST(ControlFreeze, ACopyOfAFrozenTrackIsThawedByItsRecord) {
  Rig r;
  ASSERT_TRUE(r.core.started);
  const fs::path frozen = r.core.dir.path / "frozen.wav";
  wav(frozen);
  r.c.ok("track.freezeSwap", freeze_params(r.track, frozen));
  ASSERT_EQ(r.flags(r.track), "fff");
  const std::string sampler(kSampler), effect(kEffect), spare(kSpare);
  struct Case {
    std::string freeze, flags;
  };
  // The copy's slots, in chain order, once the copy is made live.
  const std::vector<Case> cases = {
      {record(fmt::format(R"({{"disabled":["{}"]}})", spare)), "ttf"},
      {record(fmt::format(R"({{"disabled":["not-an-id","{}"],"bypassed":["{}"]}})", spare, sampler)), "ttf"},
      {record(fmt::format(R"({{"bypassed":["{}","{}"]}})", sampler, effect)), "ttf"},
      {record(fmt::format(R"({{"bypassed":["{}"]}})", sampler)), "tff"},
      {record(fmt::format(R"({{"disabled":[5],"bypassed":["{}"]}})", effect)), "ftf"},
      {record(R"({"disabled":[]})"), "ttt"},
      // Records that cannot be read leave every slot as the source has it.
      {record(fmt::format(R"({{"disabled":["{}"]}})", spare), R"("-1.5")"), "fff"},
      {record(R"({"other":[]})"), "fff"},
      {record(R"([])"), "fff"},
      {R"({"freezeHash":"h","wavSha":"s","clipGainDb":0,"snapshot":{"disabled":[]}})", "fff"},
  };
  for (const auto& k : cases) {
    r.c.ok("intent.submit", fmt::format(R"({{"command":"meta.patch","params":{{"target":{{"kind":"track","id":"{}"}},"set":{{"app.freeze":{}}},"remove":[]}}}})",
                                        r.track, k.freeze));
    const Value copy = r.c.ok("track.copyToScene", fmt::format(R"({{"sourceTrackId":"{}","destSceneId":"{}"}})", r.track, r.chorus));
    const std::string id(at(copy, "newTrackId").get_string().value_or(at(copy, "trackId").get_string().value_or("")));
    ASSERT_EQ(id.size(), 36u) << text_of(copy);
    EXPECT_EQ(r.state(id), fmt::format("[] live {} null", k.flags)) << k.freeze;
  }
  EXPECT_EQ(r.flags(r.track), "fff") << "the source stays frozen";
}

}  // namespace control_freeze_test
