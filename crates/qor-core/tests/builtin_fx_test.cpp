// The Sidechain Ducker and Motion Filter requests and the derived writes,
// driven over JSON-RPC against a running qor-core.
#include "control_fixture.hpp"

using namespace control_fixture;

namespace {

// Drives the built-in effect generators, the derived-write flag and the effect copy through
// requests to a live engine, and judges each by its answer, its events and the project snapshot.
// SetUp builds one project with a scene, three tracks and a bus, then empties the event list, so a
// test sees what its own requests caused. The snapshot helpers ask the engine again at each call,
// which makes a value taken before a request a true picture to compare with. Expected refusals go
// through call, which hands back the whole envelope, while c.ok yields the bare result.
class BuiltinFx : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no request is sent to an
    // engine that did not start.
    ASSERT_TRUE(core.started);
    pkg = core.dir.path / "fx.qorproject";
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Fx"}})", pkg.string()));
    scene = std::string(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    for (auto* t : {&t1, &t2, &t3})
      *t = std::string(c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or(""));
    // The caller chooses the bus id, unlike the scene and track ids, which come back in the create
    // answers.
    bus = "00000000-0000-4000-8000-0000000000b1";
    c.ok("panelBus.create", fmt::format(R"({{"sceneId":"{}","panelBusId":"{}"}})", scene, bus));
    c.take_names();
  }
  Value snapshot() { return c.ok("project.snapshot"); }
  /// The owner's chain as the document holds it.
  Value chain(const std::string& owner) {
    const Value snap = snapshot();
    // with_id answers with a pointer, so the snapshot stays in a named local until the chain has
    // been read through it. An unknown owner gives the text <no owner>, which then shows in the
    // failed comparison.
    const Value* o = with_id(at(snap, "project"), owner);
    return o ? at(*o, "chain") : Value("<no owner>");
  }
  // Looks a track up as chain does and returns its meta object, where the lane marker
  // app.qorLaneDerived and the app.freeze flag are kept.
  Value meta(const std::string& track) {
    const Value snap = snapshot();
    const Value* o = with_id(at(snap, "project"), track);
    return o ? at(*o, "meta") : Value("<no track>");
  }
  // The document's edit counter. Tests compare it before and after a request to prove that nothing
  // was edited.
  std::uint64_t seq() { return at(snapshot(), "seq").get_u64().value_or(0); }
  // A separate counter under undo, not the document's seq: a derived write that carries a
  // derivedBasis must name exactly this value.
  std::uint64_t stack_seq() { return at(at(snapshot(), "undo"), "stackSeq").get_u64().value_or(0); }
  Value call(std::string_view method, const std::string& params) { return c.call_text(method, params); }

  // Declared before the client, whose initialiser takes the port from it. Members are destroyed in
  // reverse order, so the client is gone before the engine it talks to.
  Core core;
  Client c{core.port()};
  fs::path pkg;
  std::string scene, t1, t2, t3, bus;
};

// One quarter note is 48000 ticks. Of the onsets 2, -1, "x" and 0.5, the negative one and the text
// are dropped and the rest are sorted, giving 24000 and 96000. The single velocity 0.25 belongs to
// the onset 2 and moves with it; 0.5 has none and gets 1.0, hence the stored pair 1.0, 0.25.
TEST_F(BuiltinFx, ASidechainRequestIsConvertedToTicksAndPlacedInTheFirstDucker) {
  Value r = c.ok("panelBus.setSidechain",
                 fmt::format(R"({{"panelBusId":"{}","amount":0.5,"presetId":"subtle","onsetsQn":[2,-1,"x",0.5],"onsetVels":[0.25],"duckLengthQn":0.5}})", bus));
  // The answer counts the onsets stored, as the read below does.
  EXPECT_EQ(text_of(r), R"({"onsetCount":2,"success":true})");
  auto ev = c.event("panelBusChanged");
  ASSERT_TRUE(ev);
  EXPECT_EQ(text_of(*ev), fmt::format(R"({{"op":"setSidechain","panelBusId":"{}"}})", bus));
  // The bus had no effects, so the request itself must have created the ducker. The size is
  // asserted first because the lines below read slot 0.
  const Value ch = chain(bus);
  ASSERT_EQ(ch.get_array()->size(), 1u) << text_of(ch);
  const Value& d = item(ch, 0);
  EXPECT_EQ(at(d, "type"), Value("ducker"));
  EXPECT_EQ(at(d, "enabled"), Value(true));
  EXPECT_EQ(text_of(at(d, "onsetsTicks")), "[24000,96000]");
  EXPECT_EQ(text_of(at(d, "onsetVelocities")), "[1.0,0.25]");
  EXPECT_EQ(at(d, "duckLengthTicks"), Value(24000));
  EXPECT_EQ(at(d, "preset"), Value("subtle"));

  // The read converts back to quarter notes: 24000 ticks become 0.5. The request gave no loop
  // length, so 16.0 is the value used when it is left out.
  Value got = c.ok("panelBus.getSidechain", fmt::format(R"({{"panelBusId":"{}"}})", bus));
  EXPECT_EQ(text_of(got), R"({"amount":0.5,"duckLengthQn":0.5,"loopLengthQn":16.0,"onsetCount":2,"present":true,"presetId":"subtle"})");

  // The same settings again: no edit, and the bus still announces the request.
  const std::uint64_t before = seq();
  // Events of the first request are dropped here, so the list below holds what the repeat alone
  // sent. The missing intentApplied shows that the repeat made no edit.
  c.take_names();
  c.ok("panelBus.setSidechain",
       fmt::format(R"({{"panelBusId":"{}","amount":0.5,"presetId":"subtle","onsetsQn":[2,-1,"x",0.5],"onsetVels":[0.25],"duckLengthQn":0.5}})", bus));
  EXPECT_EQ(seq(), before);
  EXPECT_EQ(c.take_names(), std::vector<std::string>{"event.panelBusChanged"});

  // Amounts are answered as the nearest f32.
  c.ok("panelBus.setSidechain", fmt::format(R"({{"panelBusId":"{}","amount":0.3}})", bus));
  EXPECT_EQ(text_of(at(c.ok("panelBus.getSidechain", fmt::format(R"({{"panelBusId":"{}"}})", bus)), "amount")),
            "0.30000001192092896");
}

// Covers values at and beyond their limits. The second onset has no velocity and counts as 1.0, so
// both are 1.0 and the list is stored empty. Two onsets at the same position are both kept, an
// amount of 7 is cut to 1.0, and the misspelt preset falls back to classic instead of being
// refused.
TEST_F(BuiltinFx, SidechainEdgeValuesAndWhichSlotIsChanged) {
  // Velocities all 1.0 store none; a negative length is 0; a preset's case matters.
  c.ok("plugin.setSidechain",
       fmt::format(R"({{"trackId":"{}","onsetsQn":[1,1],"onsetVels":[1],"duckLengthQn":-1,"presetId":"Subtle","amount":7}})", t1));
  Value d = item(chain(t1), 0);
  EXPECT_EQ(text_of(at(d, "onsetVelocities")), "[]");
  EXPECT_EQ(text_of(at(d, "onsetsTicks")), "[48000,48000]");
  EXPECT_EQ(at(d, "duckLengthTicks"), Value(0));
  EXPECT_EQ(at(d, "preset"), Value("classic"));
  EXPECT_EQ(text_of(at(d, "amount")), "1.0");

  // A second ducker appended by hand: only the first one changes.
  c.ok("intent.submit",
       fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":1,"slot":{{"type":"ducker","enabled":true,"amount":0.1,"preset":"hard","onsetsTicks":[],"onsetVelocities":[],"duckLengthTicks":0}}}}}})", t1));
  c.ok("plugin.setSidechain", fmt::format(R"({{"trackId":"{}","amount":0.75}})", t1));
  // The hand-made slot must keep its 0.1. It reads back as plain 0.1 because the intent stored it
  // as given, without the f32 step that a sidechain request's amount goes through.
  const Value ch = chain(t1);
  ASSERT_EQ(ch.get_array()->size(), 2u);
  EXPECT_EQ(text_of(at(item(ch, 0), "amount")), "0.75");
  EXPECT_EQ(text_of(at(item(ch, 1), "amount")), "0.1");

  // A track id that names a bus places the slot there, without the bus event.
  c.take_names();
  // The track request accepts a bus id as the owner. The effect lands on the bus, but the bus
  // event belongs to the panelBus request, so clients that wait for that event hear nothing here.
  c.ok("plugin.setSidechain", fmt::format(R"({{"trackId":"{}","amount":0.25}})", bus));
  EXPECT_EQ(chain(bus).get_array()->size(), 1u);
  for (const auto& n : c.take_names()) EXPECT_NE(n, "event.panelBusChanged");
}

// Bad values are replaced, not refused. The shape wobble becomes sine, a rate of 0 becomes one
// tick (1/48000 = 0.0000208333 quarter notes), the pattern loses its 0, a phase of 1.25 wraps to
// 0.25, and the sweep's end is cut from 2000000 to 1000000. A null anchor list reads back as
// empty.
TEST_F(BuiltinFx, AMotionRequestIsNormalisedAndReadBackAsF32) {
  EXPECT_EQ(text_of(c.ok("panelBus.getMotion", fmt::format(R"({{"panelBusId":"{}"}})", bus))), R"({"present":false})");
  c.ok("panelBus.setMotion",
       fmt::format(R"({{"panelBusId":"{}","amount":0.3,"target":"amp","shape":"wobble","rateQn":0,"patternQn":[0,0.5],"phase01":1.25,"baseHz":0,"sweepToHz":2000000,"anchorsQn":null}})", bus));
  // The bus event carries the name of the operation, so setMotion can be told apart from
  // setSidechain under the same event name.
  auto ev = c.event("panelBusChanged");
  ASSERT_TRUE(ev);
  EXPECT_EQ(at(*ev, "op"), Value("setMotion"));
  // Members the request left out, such as the filter, the mode and the bar length, are present in
  // the answer with their default values, so a client does not need to know the defaults.
  Value got = c.ok("panelBus.getMotion", fmt::format(R"({{"panelBusId":"{}"}})", bus));
  EXPECT_EQ(text_of(got),
            "{\"amount\":0.30000001192092896,\"anchorsQn\":[],\"barQn\":4.0,\"baseHz\":20.0,\"depthOct\":4.0,"
            "\"filter\":\"lp\",\"loopLengthQn\":16.0,\"mode\":\"lfo\",\"patternQn\":[0.5],\"phase01\":0.25,\"present\":true,"
            "\"rateQn\":0.000020833333110203966,\"resonance01\":0.3499999940395355,\"shape\":\"sine\",\"sweepCurve\":\"lin\","
            "\"sweepFromHz\":200.0,\"sweepToHz\":1000000.0,\"target\":\"amp\"}");
  // A request with nothing but the track id is enough to create the slot; the loop below then
  // changes that same slot 0.
  EXPECT_EQ(text_of(c.ok("plugin.setMotion", fmt::format(R"({{"trackId":"{}"}})", t1))), R"({"success":true})");
  // Phases wrap into 0 to 1 with the upper end kept: -0.25 becomes 0.75, yet 1 stays 1.0 and does
  // not turn into 0. The third pair shows rounding to six decimals, 0.1234567 to 0.123457.
  const std::pair<std::string_view, std::string_view> phases[] = {{"-0.25", "0.75"}, {"1", "1.0"}, {"0.1234567", "0.123457"}};
  for (const auto& [given, stored] : phases) {
    c.ok("plugin.setMotion", fmt::format(R"({{"trackId":"{}","phase01":{}}})", t1, given));
    EXPECT_EQ(text_of(at(item(chain(t1), 0), "phase")), stored) << given;
  }
  // Reads the stored slot, not the getMotion answer. A base of 5 is kept as 5.0, so the 20.0 that
  // came back for a base of 0 is no lower limit on stored values. The rate of 0.5 quarter notes
  // becomes 24000 ticks.
  c.ok("plugin.setMotion", fmt::format(R"({{"trackId":"{}","baseHz":5,"rateQn":0.5}})", t1));
  const Value m = item(chain(t1), 0);
  EXPECT_EQ(text_of(at(m, "baseHz")), "5.0");
  EXPECT_EQ(at(m, "rateTicks"), Value(24000));
  EXPECT_EQ(at(m, "sweepFromHz"), Value(200.0));
}

// Two families of refusal are told apart. A missing id, an unknown owner or a list of the wrong
// type answers INTERNAL_ERROR with the method's own text; a scalar of the wrong type answers
// INVALID_PARAMS with the JSON library's text. Clients may match on these strings, so they are
// compared whole.
TEST_F(BuiltinFx, RefusalsNameTheParameterOrTheOwner) {
  // Has the form of a real id but names nothing in the project, so the refusal can be compared
  // with the one for the malformed text "nope": both read the same.
  const std::string nope = "00000000-0000-4000-8000-00000000dead";
  struct Case {
    std::string method, params, code, message;
  };
  // Null is refused for the onset velocities and the pattern, although the motion test shows it
  // accepted for the anchors. The last case passes a track id to a bus request: that is refused,
  // while the track request does accept a bus id.
  const Case cases[] = {
      {"plugin.setSidechain", "{}", "INTERNAL_ERROR", "trackId is required"},
      {"plugin.setSidechain", R"({"trackId":"nope"})", "INTERNAL_ERROR", "Failed to set sidechain config on track nope"},
      {"plugin.setSidechain", fmt::format(R"({{"trackId":"{}"}})", nope), "INTERNAL_ERROR",
       "Failed to set sidechain config on track " + nope},
      {"plugin.setMotion", R"({"trackId":"nope"})", "INTERNAL_ERROR", "Failed to set motion config on track nope"},
      {"panelBus.setSidechain", "{}", "INTERNAL_ERROR", "panelBusId is required"},
      {"panelBus.setMotion", R"({"panelBusId":"nope"})", "INTERNAL_ERROR", "PANEL_BUS_NOT_FOUND: no bus with marker nope"},
      {"plugin.setSidechain", fmt::format(R"({{"trackId":"{}","onsetsQn":"x"}})", t1), "INTERNAL_ERROR",
       "onsetsQn must be an array of quarter-note positions"},
      {"plugin.setSidechain", fmt::format(R"({{"trackId":"{}","onsetVels":null}})", t1), "INTERNAL_ERROR",
       "onsetVels must be an array of 0..1 velocities"},
      {"plugin.setMotion", fmt::format(R"({{"trackId":"{}","patternQn":null}})", t1), "INTERNAL_ERROR",
       "patternQn must be an array of quarter-note periods"},
      {"plugin.setMotion", fmt::format(R"({{"trackId":"{}","anchorsQn":7}})", t1), "INTERNAL_ERROR",
       "anchorsQn must be an array of quarter-note positions"},
      {"plugin.setSidechain", fmt::format(R"({{"trackId":"{}","amount":"x"}})", t1), "INVALID_PARAMS",
       "Invalid params: [json.exception.type_error.302] type must be number, but is string"},
      {"plugin.setSidechain", fmt::format(R"({{"trackId":"{}","loopLengthQn":null}})", t1), "INVALID_PARAMS",
       "Invalid params: [json.exception.type_error.302] type must be number, but is null"},
      {"plugin.setMotion", fmt::format(R"({{"trackId":"{}","barQn":"4"}})", t1), "INVALID_PARAMS",
       "Invalid params: [json.exception.type_error.302] type must be number, but is string"},
      {"plugin.setMotion", fmt::format(R"({{"trackId":"{}","shape":3}})", t1), "INVALID_PARAMS",
       "Invalid params: [json.exception.type_error.302] type must be string, but is number"},
      {"panelBus.getSidechain", "{}", "INTERNAL_ERROR", "panelBusId is required"},
      {"panelBus.getMotion", fmt::format(R"({{"panelBusId":"{}"}})", t1), "INTERNAL_ERROR",
       "PANEL_BUS_NOT_FOUND: no bus with marker " + t1},
  };
  for (const auto& k : cases) {
    Value env = call(k.method, k.params);
    EXPECT_EQ(code_word(env), k.code) << k.method << " " << k.params << " " << error_of(env);
    EXPECT_EQ(message_of(env), k.message) << k.method << " " << k.params;
  }
  // Many cases named a real track, so an empty chain proves that a refused request leaves no
  // half-made slot behind.
  EXPECT_EQ(chain(t1).get_array()->size(), 0u);
  c.ok("project.close");
  // With the project closed the two families differ again: the track request answers NO_PROJECT,
  // the bus read INTERNAL_ERROR.
  EXPECT_EQ(code_word(call("plugin.setSidechain", R"({"trackId":"x"})")), "NO_PROJECT");
  EXPECT_EQ(code_word(call("panelBus.getMotion", R"({"panelBusId":"x"})")), "INTERNAL_ERROR");
}

// The flag and its basis are judged as a pair. A basis without derived is refused even when it is
// 0, a basis must be a whole number of at least 0, and a method that has no derived form refuses
// the flag outright.
TEST_F(BuiltinFx, DerivedFlagsAreCheckedBeforeTheMethodRuns) {
  // Written without its braces, so that each case can append its own members before closing the
  // object.
  const std::string lane = fmt::format(R"("trackId":"{}","points":[])", t1);
  struct Case {
    std::string method, params, message;
  };
  const Case cases[] = {
      {"track.setVolumeAutomation", "{" + lane + R"(,"derived":"yes"})",
       "Invalid params: [json.exception.type_error.302] type must be boolean, but is string"},
      {"track.setVolumeAutomation", "{" + lane + R"(,"derivedBasis":0})", "Invalid params: derived (derivedBasisWithoutDerived)"},
      {"track.setVolumeAutomation", "{" + lane + R"(,"derived":true,"derivedBasis":-1})",
       "Invalid params: derivedBasis must be a non-negative integer"},
      {"track.setVolumeAutomation", "{" + lane + R"(,"derived":true,"derivedBasis":1.5})",
       "Invalid params: derivedBasis must be a non-negative integer"},
      {"track.setName", fmt::format(R"({{"trackId":"{}","name":"N","derived":true}})", t1),
       "Invalid params: derived (derivedNotADerivedWrite)"},
  };
  for (const auto& k : cases) {
    Value env = call(k.method, k.params);
    EXPECT_EQ(code_word(env), "INVALID_PARAMS") << k.params;
    EXPECT_EQ(message_of(env), k.message) << k.params;
  }
  EXPECT_EQ(text_of(at(at(at(call("track.setName", fmt::format(R"({{"trackId":"{}","name":"N","derived":true}})", t1)), "error"), "data"), "details")),
            R"({"reason":"derivedNotADerivedWrite"})");
  // Ordinary writes.
  EXPECT_EQ(text_of(c.ok("track.setVolumeAutomation", "{" + lane + R"(,"derived":false})")), R"({"success":true})");
  // A null basis counts as absent and a false flag as an ordinary write, so a client may send both
  // members at all times.
  EXPECT_EQ(text_of(c.ok("track.setVolumeAutomation", "{" + lane + R"(,"derivedBasis":null})")), R"({"success":true})");
}

// Follows the marker app.qorLaneDerived through its life. A derived write may fill an empty lane
// or change a marked one, and it leaves the undo depth as it was. A lane with points and no marker
// belongs to the user, so a derived write to it is refused.
TEST_F(BuiltinFx, ADerivedLaneMarksItsTrackAndLeavesAUsersLaneAlone) {
  const auto lane = [](const std::string& t, std::string_view points, std::string_view extra = "") {
    return fmt::format(R"({{"trackId":"{}","points":{}{}}})", t, points, extra);
  };
  // Taken before the first derived write, to show below that such a write adds no step for the
  // user to undo.
  const std::uint64_t depth = at(at(snapshot(), "undo"), "depth").get_u64().value_or(0);
  // An empty, unmarked lane takes a derived write, which marks its track.
  c.take_names();
  c.ok("track.setVolumeAutomation", lane(t1, R"([{"time":0,"db":-3}])", R"(,"derived":true)"));
  auto applied = c.event("intentApplied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(at(*applied, "actor"), Value("core:derived"));
  EXPECT_EQ(at(meta(t1), "app.qorLaneDerived"), Value(true));
  EXPECT_EQ(at(at(snapshot(), "undo"), "depth").get_u64(), std::optional<std::uint64_t>(depth));
  c.ok("track.setVolumeAutomation", lane(t1, R"([{"time":1,"db":-6}])", R"(,"derived":true)"));
  EXPECT_EQ(at(meta(t1), "app.qorLaneDerived"), Value(true));
  // An emptied derived lane loses the marker.
  c.ok("track.setVolumeAutomation", lane(t1, "[]", R"(,"derived":true)"));
  EXPECT_EQ(meta(t1).find("app.qorLaneDerived"), nullptr) << text_of(meta(t1));

  // The basis must be the current stackSeq.
  const std::uint64_t now = stack_seq();
  Value stale = call("track.setVolumeAutomation", lane(t1, "[]", fmt::format(R"(,"derived":true,"derivedBasis":{})", now + 1)));
  EXPECT_EQ(code_word(stale), "DERIVED_STALE");
  EXPECT_EQ(message_of(stale), fmt::format("derivedBasis {} is not the document's stackSeq {}: derive again", now + 1, now));
  EXPECT_EQ(at(at(at(at(stale, "error"), "data"), "details"), "stackSeq"), Value(now));
  // The refused write moved nothing, so now is still current and this one passes. It also leaves
  // the marked lane with -1 dB at time 0, which the user's writes at the end of the test rely on.
  c.ok("track.setVolumeAutomation", lane(t1, R"([{"time":0,"db":-1}])", fmt::format(R"(,"derived":true,"derivedBasis":{})", now)));

  // A user's lane is not taken over.
  c.ok("track.setVolumeAutomation", lane(t2, R"([{"time":0,"db":-2}])"));
  Value owned = call("track.setVolumeAutomation", lane(t2, R"([{"time":0,"db":-9}])", R"(,"derived":true)"));
  EXPECT_EQ(code_word(owned), "DERIVED_LANE_OWNED");
  EXPECT_EQ(message_of(owned), fmt::format("a derived write leaves the user's volume lane on {} alone", t2));
  // The refusal must not leave a marker behind, or the next derived write would take the user's
  // lane for its own.
  EXPECT_EQ(meta(t2).find("app.qorLaneDerived"), nullptr);

  // A user's write of the same points keeps the marker; other points take the lane over.
  c.ok("track.setVolumeAutomation", lane(t1, R"([{"time":0,"db":-1}])"));
  EXPECT_EQ(at(meta(t1), "app.qorLaneDerived"), Value(true));
  c.ok("track.setVolumeAutomation", lane(t1, R"([{"time":0,"db":-4}])"));
  EXPECT_EQ(meta(t1).find("app.qorLaneDerived"), nullptr);
}

TEST_F(BuiltinFx, OneBatchOverThreeMarkedLanesAppendsItsPatchesInTrackOrder) {
  // Each lane is filled by a derived write, so all three tracks carry the marker before the batch
  // runs.
  for (const auto* t : {&t1, &t2, &t3})
    c.ok("track.setVolumeAutomation", fmt::format(R"({{"trackId":"{}","points":[{{"time":0,"db":-3}}],"derived":true}})", *t));
  std::string members;
  // The members are deliberately out of order, third, first, second track, so that a sorted result
  // below cannot come from the order of the request.
  for (const auto* t : {&t3, &t1, &t2})
    members += fmt::format(R"({}{{"command":"mix.setVolumeAutomation","params":{{"strip":"{}","points":[]}}}})",
                           members.empty() ? "" : ",", *t);
  c.ok("intent.submit", fmt::format(R"({{"command":"intent.batch","params":{{"intents":[{}]}}}})", members));
  for (const auto* t : {&t1, &t2, &t3}) EXPECT_EQ(meta(*t).find("app.qorLaneDerived"), nullptr);
  // The journal is read from the package on disk, so the save is asked for first.
  c.ok("project.save");
  const auto lines = journal_lines(pkg);
  ASSERT_FALSE(lines.empty());
  const Value& intents = at(at(lines.back(), "params"), "intents");
  // Emptying a marked lane makes the engine add a marker removal to the same batch: three lane
  // writes and three patches, six in all. The patches stand behind the writes, at places 3 to 5.
  ASSERT_EQ(intents.get_array()->size(), 6u) << text_of(lines.back());
  // Track ids are handed out by the engine, so their order is worked out here at run time. The
  // patches follow the text order of the ids, which keeps the journal line the same however the
  // batch was arranged.
  std::vector<std::string> sorted{t1, t2, t3};
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < 3; ++i) {
    const Value& m = item(intents, 3 + i);
    EXPECT_EQ(at(m, "command"), Value("meta.patch"));
    EXPECT_EQ(at(at(at(m, "params"), "target"), "id"), Value(sorted[i]));
  }
}

TEST_F(BuiltinFx, DerivedGeneratorWritesChangeOnlyTheGeneratorsFields) {
  Value create = call("plugin.setSidechain", fmt::format(R"({{"trackId":"{}","onsetsQn":[0],"derived":true}})", t1));
  EXPECT_EQ(code_word(create), "DERIVED_WOULD_CREATE");
  EXPECT_EQ(message_of(create), fmt::format("a derived write creates no slot: {} has no ducker", t1));
  EXPECT_EQ(text_of(at(at(at(create, "error"), "data"), "details")), fmt::format(R"({{"owner":"{}"}})", t1));
  EXPECT_EQ(chain(t1).get_array()->size(), 0u);

  c.ok("plugin.setSidechain", fmt::format(R"({{"trackId":"{}","amount":0.5,"onsetsQn":[0]}})", t1));
  c.take_names();
  c.ok("plugin.setSidechain", fmt::format(R"({{"trackId":"{}","amount":0.5,"onsetsQn":[0,1,2],"derived":true}})", t1));
  auto applied = c.event("intentApplied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(at(*applied, "actor"), Value("core:derived"));
  EXPECT_EQ(text_of(at(item(chain(t1), 0), "onsetsTicks")), "[0,48000,96000]");
  Value touched = call("plugin.setSidechain", fmt::format(R"({{"trackId":"{}","amount":0.7,"derived":true}})", t1));
  EXPECT_EQ(code_word(touched), "INVALID_PARAMS");
  EXPECT_EQ(message_of(touched), "Invalid params: derived (derivedTouchesUserField: amount)");
  EXPECT_EQ(text_of(at(at(at(touched, "error"), "data"), "details")), R"({"field":"amount","reason":"derivedTouchesUserField"})");

  const std::string base = fmt::format(R"("trackId":"{}","amount":0.5)", t2);
  const std::string motion = base + R"(,"baseHz":800)";
  c.ok("plugin.setMotion", "{" + motion + "}");
  // Repeating the same motion settings as a derived write succeeds without an edit, which the
  // unmoved counter shows.
  const std::uint64_t before = seq();
  EXPECT_EQ(text_of(c.ok("plugin.setMotion", "{" + motion + R"(,"derived":true})")), R"({"success":true})");
  EXPECT_EQ(seq(), before);
  // Two fields of the user differ here, the base and the sweep's end; the refusal names the first.
  Value changed = call("plugin.setMotion", "{" + base + R"(,"baseHz":900,"sweepToHz":100,"derived":true})");
  EXPECT_EQ(message_of(changed), "Invalid params: derived (derivedTouchesUserField: baseHz)");
  // The same request without the flag is the user's own edit.
  c.take_names();
  c.ok("plugin.setMotion", "{" + base + R"(,"baseHz":900})");
  applied = c.event("intentApplied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(at(*applied, "actor"), Value("app"));
}

TEST_F(BuiltinFx, AnEffectCopyChecksItsTracksAndReportsWhatItCannotCopy) {
  // The source: a ducker, a hosted plugin the machine does not know, a motion filter.
  c.ok("plugin.setSidechain", fmt::format(R"({{"trackId":"{}"}})", t2));
  c.ok("intent.submit",
       fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":1,"slot":{{"type":"external","enabled":true,"format":"vst3","identifier":"ABCD1234","stateRef":null}}}}}})", t2));
  c.ok("plugin.setMotion", fmt::format(R"({{"trackId":"{}"}})", t2));
  // The chain is ducker, plugin, motion filter at places 0, 1 and 2. Slot ids are made by the
  // engine, so the expected answer takes them from this read.
  const Value ch = chain(t2);
  ASSERT_EQ(ch.get_array()->size(), 3u);
  const std::uint64_t before = seq();
  // Built-in effects are listed under skipped with their slot ids, the unknown plugin under
  // missing by its identifier. The request still succeeds with nothing copied, and the counter
  // shows that no empty edit was made.
  Value r = c.ok("track.copyFxFrom", fmt::format(R"({{"trackId":"{}","sourceTrackId":"{}"}})", t1, t2));
  EXPECT_EQ(
      text_of(r),
      fmt::format(
          R"({{"copied":[],"missing":["ABCD1234"],"skipped":[{{"sourceSlotId":"{}","type":"ducker"}},{{"sourceSlotId":"{}","type":"motion"}}],"success":true}})",
          at(item(ch, 0), "id").get_string().value_or(""), at(item(ch, 2), "id").get_string().value_or("")));
  EXPECT_EQ(seq(), before);
  EXPECT_EQ(text_of(c.ok("track.copyFxFrom", fmt::format(R"({{"trackId":"{}","sourceTrackId":"nope"}})", t1))),
            R"({"copied":[],"missing":[],"skipped":[],"success":true})");

  struct Case {
    std::string params, code, message;
  };
  // An unknown source, tried just above, gives an empty success, whereas an unknown target is
  // refused. The first case lacks both ids and is told about trackId alone.
  const Case cases[] = {
      {"{}", "INVALID_PARAMS", "Invalid params: trackId is required"},
      {R"({"trackId":5,"sourceTrackId":"x"})", "INVALID_PARAMS", "Invalid params: trackId must be a string"},
      {R"({"trackId":"x","sourceTrackId":""})", "INVALID_PARAMS", "Invalid params: sourceTrackId is required"},
      {R"({"trackId":"nope","sourceTrackId":"x"})", "TRACK_NOT_FOUND", "Track not found: nope"},
      {fmt::format(R"({{"trackId":"{}","sourceTrackId":"{}"}})", t1, t1), "SAME_TRACK",
       "A track's effects cannot be copied onto the track itself"},
  };
  for (const auto& k : cases) {
    Value env = call("track.copyFxFrom", k.params);
    EXPECT_EQ(code_word(env), k.code) << k.params << " " << error_of(env);
    EXPECT_EQ(message_of(env), k.message) << k.params;
  }
  EXPECT_EQ(text_of(at(at(at(call("track.copyFxFrom", R"({"trackId":"nope","sourceTrackId":"x"})"), "error"), "data"), "details")),
            R"({"trackId":"nope"})");
  c.ok("intent.submit",
       fmt::format(R"({{"command":"meta.patch","params":{{"target":{{"kind":"track","id":"{}"}},"set":{{"app.freeze":true}},"remove":[]}}}})", t1));
  // The freeze flag was set through the track's meta, and that alone is enough to refuse a copy
  // onto the track.
  Value frozen = call("track.copyFxFrom", fmt::format(R"({{"trackId":"{}","sourceTrackId":"{}"}})", t1, t2));
  EXPECT_EQ(code_word(frozen), "TRACK_FROZEN");
  EXPECT_EQ(message_of(frozen), fmt::format("Track {} is frozen: effects copied onto it would play over its stem", t1));
  c.ok("project.close");
  EXPECT_EQ(code_word(call("track.copyFxFrom", R"({"trackId":"a","sourceTrackId":"b"})")), "NO_PROJECT");
}

}  // namespace
