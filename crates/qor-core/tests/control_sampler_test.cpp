// A sampler slot's sounds set over JSON-RPC from files on disk: one sound
// over the keyboard or a list of key zones, each file imported first; their
// refusals, their wait behind the imports, and their undo.
#include <cstdlib>

#include "control_fixture.hpp"
#include "qor_engine_core/import/import.hpp"
#include "qor_package/hash.hpp"

namespace control_sampler_test {

using namespace control_fixture;

// Fixed ids let the test write a slot's or bus's id into request text and find the same object
// again in the snapshot, without reading ids back from answers.
constexpr std::string_view kSampler = "00000000-0000-4000-8000-0000000005a1";
constexpr std::string_view kEffect = "00000000-0000-4000-8000-0000000005a2";
constexpr std::string_view kBus = "00000000-0000-4000-8000-0000000005b1";

/// A short sine written by sox; the blob reference its bytes become.
std::string sample(const fs::path& out, std::string_view options, double seconds = 0.1) {
  // The path goes through the JSON writer for its double quotes, which keep a path with spaces one
  // shell word.
  const std::string cmd =
      fmt::format("sox -n {} {} synth {} sine 330 2>/dev/null", options, text_of(Value(out.string())), seconds);
  // With stderr thrown away the command itself is the only clue, so it is printed. A missing sox
  // fails the test here but does not stop it.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The name is built from the file's bytes and its extension without the dot: a.wav becomes
  // audio/<sha256>.wav. `out` must have an extension, since substr(1) on an empty string throws.
  return fmt::format("audio/{}.{}", qor_package::hash::sha256(slurp(out)), out.extension().string().substr(1));
}

/// A package whose one scene holds a track with a sampler (index 0) and an
/// effect (index 1), a second track and a bus.
struct Rig {
  // Members are built in this order and destroyed in reverse: the engine has to be up before the
  // client can connect to its port and before `pkg` can use its directory, and the client goes
  // before the engine.
  Core core;
  Client c{core.port()};
  fs::path pkg = core.dir.path / "song.qorproject";
  std::string track, other;

  using Env = std::vector<std::pair<std::string, std::string>>;
  // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
  // setup only uses EXPECT and each test asserts `core.started` itself.
  explicit Rig(const Env& env = {}) : core({}, env), c(core.port()) {
    EXPECT_EQ(at(c.ok("project.new", fmt::format(R"({{"path":{}}})", text_of(Value(pkg.string())))), "success"),
              Value(true));
    c.ok("scene.create", R"({"name":"Verse"})");
    track = std::string(c.ok("track.create", R"({"sceneId":"Verse","name":"Keys"})").get_string().value_or(""));
    other = std::string(c.ok("track.create", R"({"sceneId":"Verse","name":"Pad"})").get_string().value_or(""));
    // The sampler starts with an empty zone list, the "[]" that refused, timed out and undone
    // requests are later compared with.
    c.ok("intent.submit",
         fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"sampler","id":"{}","enabled":true,"zones":[]}}}}}})",
                     track, kSampler));
    // Index 1 is a real slot that is not a sampler, so a request for it is refused for the slot's
    // type, while index 2 does not exist at all.
    c.ok("intent.submit",
         fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":1,"slot":{{"type":"external","id":"{}","enabled":true,"format":"vst3","identifier":"x","stateRef":null}}}}}})",
                     track, kEffect));
    // The bus gives the tests an id that exists in the scene but names no track.
    c.ok("panelBus.create", fmt::format(R"({{"sceneId":"Verse","panelBusId":"{}"}})", kBus));
    c.events.clear();
  }

  /// A slot of the snapshot, by id (null when absent).
  Value slot(std::string_view id) { return find_by_id(c.ok("project.snapshot"), id); }
  /// The sampler's zones as the snapshot shows them.
  std::string zones() { return text_of(at(slot(kSampler), "zones")); }
  std::size_t blob_count() { return audio_blob_count(pkg); }
};

// Results are compared as text, so the keys stand in the alphabetical order the snapshot writes.
// The arguments run root, low, high while the text runs high, low, open, root: zone_json(48, 0,
// 59, ...) is root 48 over keys 0 to 59.
std::string zone_json(int root, int lo, int hi, bool open, const std::string& ref) {
  return fmt::format(R"({{"maxKey":{},"minKey":{},"openEnded":{},"rootKey":{},"sample":"{}"}})", hi, lo, open, root, ref);
}

// One rig serves the whole table, because a refused request must leave no trace; the checks after
// the loop would show any row that did.
TEST(ControlSampler, RefusalsComeBeforeAnyImport) {
  Rig r;
  ASSERT_TRUE(r.core.started);
  const fs::path file = r.core.dir.path / "a.wav";
  // The file really exists, so the rows that point it at a wrong slot or owner cannot be refused
  // for a missing file. Its reference is dropped because nothing may be imported.
  sample(file, "-r 48000 -c 1 -b 16");
  const std::string f = text_of(Value(file.string()));
  const std::string t = r.track;
  // The two helpers build the whole error object: -32603 with INTERNAL_ERROR for missing or
  // unacceptable values, -32602 with INVALID_PARAMS for a value of the wrong JSON type.
  auto internal = [](std::string_view m) {
    return fmt::format(R"({{"code":-32603,"data":{{"errorCode":"INTERNAL_ERROR"}},"message":"{}"}})", m);
  };
  auto invalid = [](std::string_view m) {
    return fmt::format(R"({{"code":-32602,"data":{{"errorCode":"INVALID_PARAMS"}},"message":"Invalid params: {}"}})", m);
  };
  const std::string sound = internal("Failed to set sampler sound");
  const std::string zones = internal("Failed to set sampler multi-zone");
  // `extra` replaces the root key instead of adding to it: z(0, 1) has root 60, while passing only
  // "openEnded" leaves the root out, which is refused like one outside 0 to 127. The test never
  // creates x.wav.
  auto z = [](int lo, int hi, std::string_view extra = R"("rootKey":60)") {
    return fmt::format(R"({{"samplePath":"x.wav","minKey":{},"maxKey":{},{}}})", lo, hi, extra);
  };
  std::string many;
  // The 65 zones cover keys 0 to 64, one key each, ascending and disjoint, so neither the range
  // rule nor the order rule refuses them and the general message is expected.
  for (int k = 0; k < 65; ++k) many += (k ? "," : "") + z(k, k);
  struct Case {
    std::string method, params, error;
  };
  // Several rows break more than one rule to pin which is reported. A numeric "openEnded" wins
  // over the missing pluginIndex, and a string rootKey wins over the missing samplePath, so types
  // are checked before presence there. The key ranges are inclusive, which is why 0-60 followed by
  // 60-127 overlaps.
  const std::vector<Case> cases = {
      {"sampler.setSingleSound", "{}", internal("trackId is required")},
      {"sampler.setSingleSound", fmt::format(R"({{"trackId":"{}"}})", t), internal("pluginIndex is required")},
      {"sampler.setSingleSound", fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", t), internal("samplePath is required")},
      {"sampler.setSingleSound", R"({"trackId":5})", invalid("[json.exception.type_error.302] type must be string, but is number")},
      {"sampler.setSingleSound", fmt::format(R"({{"trackId":"{}","openEnded":1}})", t),
       invalid("[json.exception.type_error.302] type must be boolean, but is number")},
      {"sampler.setSingleSound", fmt::format(R"({{"trackId":"{}","pluginIndex":1,"samplePath":{}}})", t, f), sound},
      {"sampler.setSingleSound", fmt::format(R"({{"trackId":"{}","pluginIndex":2,"samplePath":{}}})", t, f), sound},
      {"sampler.setSingleSound", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"samplePath":{}}})", kBus, f), sound},
      {"sampler.setSingleSound", fmt::format(R"({{"trackId":"nope","pluginIndex":0,"samplePath":{}}})", f), sound},
      {"sampler.setMultiZone", fmt::format(R"({{"pluginIndex":0,"zones":[{}]}})", z(0, 1)), internal("trackId is required")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", t), internal("zones array is required")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":{{}}}})", t), internal("zones array is required")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[]}})", t), internal("zones array must not be empty")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[5]}})", t),
       invalid("[json.exception.type_error.306] cannot use value() with number")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{},"x"]}})", t, z(0, 1)),
       invalid("[json.exception.type_error.306] cannot use value() with string")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{{"rootKey":"60"}}]}})", t),
       invalid("[json.exception.type_error.302] type must be number, but is string")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{{"rootKey":60}}]}})", t),
       internal("zone.samplePath is required")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{}]}})", t, z(0, 1, R"("openEnded":true)")),
       internal("zone.rootKey must be in [0,127]")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{}]}})", t, z(0, 1, R"("rootKey":128)")),
       internal("zone.rootKey must be in [0,127]")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{}]}})", t, z(5, 4)),
       internal("zone.minKey/maxKey must be in [0,127] and minKey<=maxKey")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{}]}})", t, z(0, 128)),
       internal("zone.minKey/maxKey must be in [0,127] and minKey<=maxKey")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{},{}]}})", t, z(0, 60), z(60, 127)),
       internal("zones must be disjoint and ordered low to high")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{},{}]}})", t, z(60, 127), z(0, 59)),
       internal("zones must be disjoint and ordered low to high")},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{}]}})", t, many), zones},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":1,"zones":[{}]}})", t, z(0, 1)), zones},
      {"sampler.setMultiZone", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{}]}})", kBus, z(0, 1)), zones},
      // A file that cannot be imported: an internal refusal of the import is
      // worded as the request's own; a typed one keeps its code.
      {"sampler.setSingleSound",
       fmt::format(R"({{"trackId":"{}","pluginIndex":0,"samplePath":{}}})", t, text_of(Value((r.core.dir.path / "absent.wav").string()))),
       sound},
  };
  for (const auto& k : cases) EXPECT_EQ(error_of(r.c.call_text(k.method, k.params)), k.error) << k.method << " " << k.params;
  EXPECT_EQ(r.blob_count(), 0u) << "nothing refused reached the package";
  EXPECT_EQ(r.zones(), "[]");
  // With no events read the check passes at once; otherwise the client is given 50 ms to produce
  // an intentApplied and must not find one.
  EXPECT_TRUE(r.c.events.empty() || !r.c.event("intentApplied", std::chrono::milliseconds(50)));
}

TEST(ControlSampler, SoundsReplaceTheZonesAndUndoInOneStepEach) {
  Rig r;
  ASSERT_TRUE(r.core.started);
  const fs::path a = r.core.dir.path / "a.wav", b = r.core.dir.path / "b.aiff";
  // The files differ in rate, channels, depth and container, so their hashes differ and each zone
  // shows which file it came from.
  const std::string ref_a = sample(a, "-r 44100 -c 2 -b 16"), ref_b = sample(b, "-r 48000 -c 1 -b 24");
  // "openEnded" is left out here and the answer still says true: a single sound defaults to
  // open-ended, unlike a zone of a multi-zone request.
  const Value single = r.c.ok("sampler.setSingleSound",
                              fmt::format(R"({{"trackId":"{}","pluginIndex":0,"samplePath":{}}})", r.track, text_of(Value(a.string()))));
  // The answer repeats the caller's own path; the blob reference appears only in the snapshot's
  // zones.
  EXPECT_EQ(text_of(single), fmt::format(R"({{"openEnded":true,"pluginIndex":0,"samplePath":{},"success":true,"trackId":"{}"}})",
                                         text_of(Value(a.string())), r.track));
  // One sound becomes one zone over the full range 0 to 127 with root key 60.
  const std::string one = "[" + zone_json(60, 0, 127, true, ref_a) + "]";
  EXPECT_EQ(r.zones(), one);

  // A zone without "openEnded" is not open-ended; the second file is
  // imported after the first, and the same file twice is one blob.
  const std::string multi = fmt::format(
      R"({{"trackId":"{}","pluginIndex":0,"zones":[{{"samplePath":{},"rootKey":48,"minKey":0,"maxKey":59}},{{"samplePath":{},"rootKey":72,"minKey":60,"maxKey":100,"openEnded":true}},{{"samplePath":{},"rootKey":110,"minKey":101,"maxKey":127}}]}})",
      r.track, text_of(Value(a.string())), text_of(Value(b.string())), text_of(Value(a.string())));
  EXPECT_EQ(text_of(r.c.ok("sampler.setMultiZone", multi)),
            fmt::format(R"({{"pluginIndex":0,"success":true,"trackId":"{}","zoneCount":3}})", r.track));
  const std::string three = "[" + zone_json(48, 0, 59, false, ref_a) + "," + zone_json(72, 60, 100, true, ref_b) + "," +
                            zone_json(110, 101, 127, false, ref_a) + "]";
  EXPECT_EQ(r.zones(), three);
  // Four uses of a file have been requested by now, three of a.wav and one of b.aiff, and they
  // leave one blob per distinct content.
  EXPECT_EQ(r.blob_count(), 2u);
  std::vector<std::string> commands;
  for (const auto& ev : r.c.events)
    if (at(ev, "method") == Value("event.intentApplied"))
      commands.emplace_back(at(at(ev, "params"), "command").get_string().value_or("?"));
  // Exactly one edit per request: the imports announce none of their own, and three zones count as
  // one edit, which is what lets a single undo take them back.
  EXPECT_EQ(commands, (std::vector<std::string>{"sampler.setZones", "sampler.setZones"}));

  r.c.ok("intent.undo");
  EXPECT_EQ(r.zones(), one);
  r.c.ok("intent.undo");
  EXPECT_EQ(r.zones(), "[]");
  r.c.ok("intent.redo");
  EXPECT_EQ(r.zones(), one);
}

TEST(ControlSampler, ASoundWaitsForItsImportsAndHoldsItsTrack) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_IMPORT_DELAY_MS");
  // At 600 ms a chunk the two small files keep the request waiting about 1.2 s, long enough for
  // the later requests to arrive behind it and well short of the 4 s limit.
  Rig r(Rig::Env{{"QOR_LAB_IMPORT_DELAY_MS", "600"}});
  ASSERT_TRUE(r.core.started);
  const fs::path a = r.core.dir.path / "a.wav", b = r.core.dir.path / "b.wav";
  const std::string ref_a = sample(a, "-r 48000 -c 1 -b 16"), ref_b = sample(b, "-r 48000 -c 2 -b 16");
  // post() returns the request's id without waiting for the answer, so the next three requests are
  // sent while the imports still run.
  const auto set = r.c.post(
      "sampler.setMultiZone",
      qor_json::parse(fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{{"samplePath":{},"rootKey":40,"minKey":0,"maxKey":63}},{{"samplePath":{},"rootKey":80,"minKey":64,"maxKey":127}}]}})",
                                  r.track, text_of(Value(a.string())), text_of(Value(b.string()))))
          .value());
  // Another track's edit runs at once; the sampler's track is held (its
  // slots too), and so is the undo behind it.
  const auto other = r.c.post("track.setName", qor_json::parse(fmt::format(R"({{"trackId":"{}","name":"High"}})", r.other)).value());
  // This request names only the slot, not the track, so it shows that the hold reaches the slots
  // of the held track.
  const auto disable = r.c.post(
      "intent.submit",
      qor_json::parse(fmt::format(R"({{"command":"slot.setEnabled","params":{{"slotId":"{}","enabled":false}}}})", kSampler)).value());
  const auto undo = r.c.post("intent.undo");
  EXPECT_NE(r.c.answer(other).find("result"), nullptr);
  // This has to stand before answer(set) is called: it looks at what had arrived by the time the
  // other track's answer was read.
  EXPECT_EQ(r.c.answers.count(set), 0u) << "the sound was answered before the other track's edit";
  EXPECT_EQ(text_of(r.c.answer(set)),
            fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"pluginIndex":0,"success":true,"trackId":"{}","zoneCount":2}}}})",
                        set, r.track));
  EXPECT_NE(r.c.answer(disable).find("result"), nullptr);
  EXPECT_NE(r.c.answer(undo).find("result"), nullptr);
  std::vector<std::string> order;
  for (const auto& ev : r.c.events)
    if (at(ev, "method") == Value("event.intentApplied"))
      order.emplace_back(at(at(ev, "params"), "command").get_string().value_or("?"));
  // Events carry the name of the applied command, not of the method called: track.setName shows up
  // as track.rename. The rename was posted second but comes first, and the rest keep the order
  // they were posted in.
  EXPECT_EQ(order, (std::vector<std::string>{"track.rename", "sampler.setZones", "slot.setEnabled", "intent.undo"}));
  // The undo took back the held edit, not the zones.
  EXPECT_EQ(r.zones(), "[" + zone_json(40, 0, 63, false, ref_a) + "," + zone_json(80, 64, 127, false, ref_b) + "]");
}

TEST(ControlSampler, ASoundPastTheWaitTimesOutAndLeavesTheZones) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_IMPORT_DELAY_MS");
  // Each chunk of a copy takes 1.5 s: the first zone's small file is in well
  // within the 4 s wait, however slow the machine; the second zone's file,
  // over the 8 MiB chunk, takes two chunks more, so its import passes the wait.
  Rig r(Rig::Env{{"QOR_LAB_IMPORT_DELAY_MS", "1500"}});
  ASSERT_TRUE(r.core.started);
  const fs::path a = r.core.dir.path / "a.wav", b = r.core.dir.path / "b.wav";
  sample(a, "-r 48000 -c 1 -b 16");
  // 50 s at 48000 frames of 2 channels and 2 bytes is 9,600,000 bytes of sound, just over the
  // 8,388,608 of one chunk.
  sample(b, "-r 48000 -c 2 -b 16", 50);
  // Guards the test's premise: if the buffer grew past this file, both imports would take one
  // chunk each, 3 s together, and would finish inside the wait.
  ASSERT_GT(fs::file_size(b), qor_engine_core::import::kBuffer);
  const Value env = r.c.call_text(
      "sampler.setMultiZone",
      fmt::format(R"({{"trackId":"{}","pluginIndex":0,"zones":[{{"samplePath":{},"rootKey":40,"minKey":0,"maxKey":63}},{{"samplePath":{},"rootKey":80,"minKey":64,"maxKey":127}}]}})",
                  r.track, text_of(Value(a.string())), text_of(Value(b.string()))));
  const Value& err = at(env, "error");
  EXPECT_EQ(at(at(err, "data"), "errorCode"), Value("IMPORT_TIMEOUT")) << text_of(env);
  // The 4000 ms cover the request's imports together: 1.5 s for the first file and 3 s for the
  // second make 4.5 s, though neither alone passes the limit. The message names the file that was
  // still being copied.
  EXPECT_EQ(at(err, "message"), Value(fmt::format("The import of {} did not finish within 4000 ms; retry", b.string())));
  // The first file was already imported, yet its zone is not set: zones are written together or
  // not at all.
  EXPECT_EQ(r.zones(), "[]");
}

TEST(ControlSampler, ASoundChainSwitchesInOneEdit) {
  Rig r;
  ASSERT_TRUE(r.core.started);
  // `toggled` is the number of slots in the chain, not of those that changed, so both slots count
  // even when nothing had to be switched.
  auto answer = [](int toggled) {
    return fmt::format(R"({{"deferredUntilStop":false,"materializing":0,"success":true,"toggled":{}}})", toggled);
  };
  // Reading also empties the event list, so each call reports only the commands since the call
  // before.
  auto applied = [&] {
    std::vector<std::string> out;
    for (const auto& ev : r.c.events)
      if (at(ev, "method") == Value("event.intentApplied"))
        out.emplace_back(at(at(ev, "params"), "command").get_string().value_or("?"));
    r.c.events.clear();
    return out;
  };
  auto enabled = [&] {
    std::string out;
    // The string gives the sampler first, then the effect. Anything but true reads as "f",
    // including a slot that is missing from the snapshot.
    for (auto id : {kSampler, kEffect}) out += at(r.slot(id), "enabled") == Value(true) ? "t" : "f";
    return out;
  };
  // `on` leaves out "enabled", so it also checks that the method switches on by default.
  const std::string on = fmt::format(R"({{"trackId":"{}"}})", r.track), off = fmt::format(R"({{"trackId":"{}","enabled":false}})", r.track);
  // Everything already on: no edit, and the whole chain counted.
  EXPECT_EQ(text_of(r.c.ok("track.setSoundChainEnabled", on)), answer(2));
  EXPECT_TRUE(applied().empty());
  EXPECT_EQ(text_of(r.c.ok("track.setSoundChainEnabled", off)), answer(2));
  // Two slots change here, so the edit is a batch, and the undo below brings both back at once.
  EXPECT_EQ(applied(), std::vector<std::string>{"intent.batch"});
  EXPECT_EQ(enabled(), "ff");
  r.c.ok("intent.undo");
  EXPECT_EQ(enabled(), "tt") << "the switch is one undo step";
  // One slot to change runs as that slot's own edit.
  r.c.ok("intent.submit", fmt::format(R"({{"command":"slot.setEnabled","params":{{"slotId":"{}","enabled":false}}}})", kEffect));
  // Called only to discard the event of the direct slot edit, which would otherwise be counted
  // with the switch that follows.
  applied();
  EXPECT_EQ(text_of(r.c.ok("track.setSoundChainEnabled", on)), answer(2));
  // Only the effect was off, so no batch is made, though the answer still counts both slots.
  EXPECT_EQ(applied(), std::vector<std::string>{"slot.setEnabled"});
  EXPECT_EQ(enabled(), "tt");
  // A bus's chain is switched too; a name that is neither is refused.
  EXPECT_EQ(text_of(r.c.ok("track.setSoundChainEnabled", fmt::format(R"({{"trackId":"{}"}})", kBus))), answer(0));
  EXPECT_EQ(error_of(r.c.call_text("track.setSoundChainEnabled", "{}")),
            R"({"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"trackId is required"})");
  EXPECT_EQ(error_of(r.c.call_text("track.setSoundChainEnabled", R"({"trackId":"nope"})")),
            R"({"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"Track not found: nope"})");
}

}  // namespace control_sampler_test
