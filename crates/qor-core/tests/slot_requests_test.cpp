// The requests over the slots of track and panel-bus chains, driven over
// JSON-RPC against a running qor-core that has no plugin host: listing,
// built-in inserts, moves, enabling, removal, parameters, states, editors and
// the refusals, with undo, redo and a reopen of the package.
#include "control_fixture.hpp"
#include "qor_engine_core/persistence/fx_state.hpp"
#include "qor_package/canon.hpp"

using namespace control_fixture;

namespace {

/// The XML text a state answer carries.
std::string fx_state_text(const std::string& b64) {
  // Text that is not base64 becomes a marker instead of an empty result, so a failed search or
  // comparison prints what went wrong.
  return qor_engine_core::fx_state::from_base64(b64).value_or("<not base64>");
}

// Gives each test its own core, connection and project holding one scene, one track and one panel
// bus, all with empty chains. The tests change chains through requests and then check them by
// reading the document back, not by relying on the answers alone.
class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no request is judged
    // against a core that did not start.
    ASSERT_TRUE(core.started);
    pkg = core.dir.path / "slots.qorproject";
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Slots"}})", pkg.string()));
    // The order matters: the scene needs the open project, and the track and the bus both name the
    // scene's id.
    scene = std::string(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    track = std::string(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or(""));
    // The bus id is chosen here and handed to panelBus.create, while the scene and track ids come
    // from their answers.
    bus = "00000000-0000-4000-8000-0000000000b1";
    c.ok("panelBus.create", fmt::format(R"({{"sceneId":"{}","panelBusId":"{}"}})", scene, bus));
    // Drops the names gathered during setup, so a later look at them starts from an empty list.
    c.take_names();
  }
  /// The owner's chain as the document holds it.
  Value chain(const std::string& owner) {
    // Each call takes a fresh snapshot, so a chain fetched before an edit does not follow it. The
    // result is returned by value because the pointer found below leads into this local snapshot.
    const Value snap = c.ok("project.snapshot");
    const Value* o = with_id(at(snap, "project"), owner);
    return o ? at(*o, "chain") : Value("<no owner>");
  }
  /// The chain's slot types in order, "+" or "-" for the enabled flag.
  std::string types(const std::string& owner) {
    // Builds a short text to compare, such as "reverb+,ducker-" for an enabled reverb followed by
    // a disabled ducker. A slot without a "builtin" string is shown by its "type", so an external
    // one reads "external+".
    std::string out;
    // The chain is kept in a named value because the loop walks an array inside it; a temporary
    // could be gone before the first pass.
    const Value ch = chain(owner);
    for (const auto& s : *ch.get_array()) {
      if (!out.empty()) out += ",";
      const Value& fx = at(s, "builtin");
      out += fx.is_string() ? std::string(fx.get_string().value_or(""))
                            : std::string(at(s, "type").get_string().value_or(""));
      // Only a boolean true counts as enabled; a missing flag or one of another type shows as "-".
      out += at(s, "enabled") == Value(true) ? "+" : "-";
    }
    return out;
  }
  // The document's sequence number. Tests read it before and after a request: an equal number
  // means that nothing was submitted.
  std::uint64_t seq() { return at(c.ok("project.snapshot"), "seq").get_u64().value_or(0); }
  // Returns the whole envelope, with either "result" or "error" in it, so refusals can be
  // examined. The c.ok calls hand back the result itself.
  Value call(std::string_view method, const std::string& params) { return c.call_text(method, params); }
  // The owner may be a track or a bus, though it always travels as trackId. The default index of
  // -1 appends after the last slot.
  Value load(const std::string& owner, std::string_view name, int index = -1) {
    return c.ok("plugin.loadBuiltIn",
                fmt::format(R"({{"trackId":"{}","builtInName":"{}","index":{}}})", owner, name, index));
  }
  /// Inserts an external slot through an intent (nothing can load one live here).
  std::string add_external(const std::string& owner, std::string_view identifier, int index) {
    // The slot has a wet level of 0.5, no dry level and no stored state. Later tests expect
    // exactly these: wet 0.5, dry read as 0.0 and an empty state.
    c.ok(
        "intent.submit",
        fmt::format(
            R"({{"command":"slot.insert","params":{{"owner":"{}","index":{},"slot":{{"type":"external","enabled":true,"format":"vst3","identifier":"{}","stateRef":null,"wet":0.5}}}}}})",
            owner, index, identifier));
    // The new id is looked up in the document at the requested index, so index must be where the
    // slot really lands. The callers pass the current chain length.
    return std::string(at(item(chain(owner), static_cast<std::size_t>(index)), "id").get_string().value_or(""));
  }

  // Must stay declared before the client: members are built in declaration order and the client's
  // initialiser asks the core for its port. Destruction runs in reverse, so the client goes first.
  Core core;
  Client c{core.port()};
  fs::path pkg;
  std::string scene, track, bus;
};

// A chain of n slots lists as n + 2 rows. With three slots the fader sits at index 3 and the meter
// at 4, and their pluginId is the owner's id with ":volume" or ":meter" appended.
TEST_F(Slots, AChainListsItsSlotsThenTheFaderAndMeterPositions) {
  load(track, "reverb");
  load(track, "qorDucker");
  // Two slots are already there, so index 2 puts this one at the end.
  const std::string ext = add_external(track, "0123ABCD", 2);
  const Value rows = c.ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", track));
  const Value ch = chain(track);
  const auto id = [&](std::size_t i) { return std::string(at(item(ch, i), "id").get_string().value_or("")); };
  // The whole text is compared, so a member added, dropped or reordered fails too. The external
  // slot differs from the built-in ones: its identifier also serves as classId and name, and its
  // type is the format given at the insert.
  EXPECT_EQ(
      text_of(rows),
      fmt::format(
          R"([{{"enabled":true,"hasState":true,"index":0,"name":"Reverb","pluginId":"{}","type":"internal"}},)"
          R"({{"enabled":true,"hasState":true,"index":1,"name":"Sidechain Ducker","pluginId":"{}","type":"internal"}},)"
          R"({{"classId":"0123ABCD","enabled":true,"hasState":true,"identifier":"0123ABCD","index":2,"name":"0123ABCD","pluginId":"{}","type":"vst3"}},)"
          R"({{"enabled":true,"hasState":true,"index":3,"name":"Volume & Pan Plugin","pluginId":"{}:volume","type":"internal"}},)"
          R"({{"enabled":true,"hasState":true,"index":4,"name":"Level Meter","pluginId":"{}:meter","type":"internal"}}])",
          id(0), id(1), ext, track, track));

  // A bus lists the same way, through both methods; an empty one shows the two positions only.
  const std::string bus_rows = text_of(c.ok("panelBus.listFx", fmt::format(R"({{"panelBusId":"{}"}})", bus)));
  // plugin.list takes a bus id in trackId and must give the same text as the bus's own method.
  EXPECT_EQ(bus_rows, text_of(c.ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", bus))));
  EXPECT_EQ(
      bus_rows,
      fmt::format(
          R"([{{"enabled":true,"hasState":true,"index":0,"name":"Volume & Pan Plugin","pluginId":"{}:volume","type":"internal"}},)"
          R"({{"enabled":true,"hasState":true,"index":1,"name":"Level Meter","pluginId":"{}:meter","type":"internal"}}])",
          bus, bus));

  // Nothing that resolves lists as [] rather than failing.
  for (const char* owner : {"nope", "00000000-0000-4000-8000-00000000dead"})
    EXPECT_EQ(text_of(c.ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", owner))), "[]") << owner;
  // With no project open, even the id that listed five rows above resolves to nothing and gives an
  // empty list.
  c.ok("project.close");
  EXPECT_EQ(text_of(c.ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", track))), "[]");
}

// Grows one chain through nine inserts, then edits it and walks the journal back and forth. Every
// step starts from the chain the step before left, so rows cannot be reordered or dropped alone.
TEST_F(Slots, EveryBuiltInIsInsertedWhereItsIndexSaysAndEachEditUndoes) {
  struct Row {
    const char* name;
    int index;
    // Kept as text because it is spliced into the expected JSON.
    const char* answered_index;  // what the answer says
    const char* chain;           // the chain after the insert
  };
  // With -1 the answer gives the position reached, so the second insert answers 1. An index past
  // the end is echoed as sent: the delay answers 99 but lands at 2. An index inside the chain
  // pushes the slot there back, as the chorus at 1 does to the reverb.
  const Row rows[] = {
      {"sampler", -1, "0", "sampler+"},
      {"reverb", -1, "1", "sampler+,reverb+"},
      {"delay", 99, "99", "sampler+,reverb+,delay+"},
      {"chorus", 1, "1", "sampler+,chorus+,reverb+,delay+"},
      {"phaser", -1, "4", "sampler+,chorus+,reverb+,delay+,phaser+"},
      {"compressor", 2, "2", "sampler+,chorus+,compressor+,reverb+,delay+,phaser+"},
      {"4bandEq", -1, "6", "sampler+,chorus+,compressor+,reverb+,delay+,phaser+,eq4+"},
      {"qorDucker", -1, "7", "sampler+,chorus+,compressor+,reverb+,delay+,phaser+,eq4+,ducker+"},
      {"qorMotionFilter", -1, "8", "sampler+,chorus+,compressor+,reverb+,delay+,phaser+,eq4+,ducker+,motion+"},
  };
  for (const Row& r : rows) {
    const Value got = load(track, r.name, r.index);
    EXPECT_EQ(text_of(got), fmt::format(R"({{"builtInName":"{}","index":{},"success":true,"trackId":"{}"}})", r.name,
                                        r.answered_index, track));
    // The document's names differ from the requested ones for some effects: "4bandEq" is stored as
    // eq4, "qorDucker" as ducker and "qorMotionFilter" as motion.
    EXPECT_EQ(types(track), r.chain) << r.name;
  }
  // Defaults are stored: the reverb's room size, the ducker's settings read from nothing.
  const Value ch = chain(track);
  // The long decimals are 32-bit floats printed as doubles: 0.3 becomes 0.30000001192092896 and
  // one third becomes 0.3333333432674408. After the inserts the reverb stands at index 3 and the
  // ducker at 7.
  EXPECT_EQ(text_of(at(item(ch, 3), "params")), "[0.30000001192092896,0.5,0.3333333432674408,0.5,1.0,0.0]");
  EXPECT_EQ(at(item(ch, 7), "preset"), Value("classic"));

  // Move, disable, remove; each one journal entry that undo takes back and redo replays.
  const auto tid = [&](std::string_view more) { return fmt::format(R"({{"trackId":"{}",{}}})", track, more); };
  const std::string before = types(track);
  // A null chain marks an edit that must be refused.
  struct Edit {
    const char* method;
    std::string params;
    const char* chain;
  };
  // With nine slots the fader is at 9 and the meter at 10, so 10 is the highest target taken and
  // 40 is refused. Moving the chorus from 1 to 10 makes it the last slot, still before the fader.
  // The indexes that follow count in the moved chain, where 2 is the reverb.
  const Edit edits[] = {
      {"plugin.move", tid(R"("fromIndex":1,"toIndex":40)"), nullptr},  // beyond n+1: refused below
      {"plugin.move", tid(R"("fromIndex":1,"toIndex":10)"),
       "sampler+,compressor+,reverb+,delay+,phaser+,eq4+,ducker+,motion+,chorus+"},
      {"plugin.setEnabled", tid(R"("pluginIndex":2,"enabled":false)"),
       "sampler+,compressor+,reverb-,delay+,phaser+,eq4+,ducker+,motion+,chorus+"},
      {"plugin.remove", tid(R"("pluginIndex":0)"), "compressor+,reverb-,delay+,phaser+,eq4+,ducker+,motion+,chorus+"},
  };
  // Holds the chain text for each point in the journal, starting with the one before the first
  // edit.
  std::vector<std::string> after{before};
  for (const Edit& ed : edits) {
    const Value env = call(ed.method, ed.params);
    // A refused move adds no entry. If it were journaled all the same, the undo walk below would
    // be one step out and fail.
    if (!ed.chain) {
      EXPECT_EQ(message_of(env),
                fmt::format("Failed to move plugin on track {} (index out of range or track not found)", track));
      continue;
    }
    EXPECT_EQ(text_of(at(env, "result")), R"({"success":true})") << ed.method;
    EXPECT_EQ(types(track), ed.chain) << ed.method;
    after.push_back(ed.chain);
  }
  // Three accepted edits give four texts, so i runs 3, 2, 1 and the chain must match entries 2, 1
  // and 0. The walk stops there and leaves the nine inserts alone.
  for (std::size_t i = after.size() - 1; i > 0; --i) {
    c.ok("intent.undo");
    EXPECT_EQ(types(track), after[i - 1]);
  }
  // Replays the same edits in their first order, ending on the chain after the removal.
  for (std::size_t i = 1; i < after.size(); ++i) {
    c.ok("intent.redo");
    EXPECT_EQ(types(track), after[i]);
  }
}

// A request can succeed without making an edit. This matters for undo, because an entry that
// changed nothing would cost the user a step with no visible effect.
TEST_F(Slots, MovesAndEnablesThatChangeNothingSubmitNothing) {
  for (const char* n : {"reverb", "delay", "chorus"}) load(track, n);
  const std::uint64_t s0 = seq();
  // Gives the envelope, not the result, because some of these moves are refused.
  const auto move = [&](int from, int to) {
    return call("plugin.move", fmt::format(R"({{"trackId":"{}","fromIndex":{},"toIndex":{}}})", track, from, to));
  };
  // With three slots, 3 is the fader and 4 the meter. 3 to 3 and 1 to 1 stay in place, and 2 to 4
  // sends the last slot to the end, where it already is.
  for (auto [from, to] : {std::pair{3, 3}, std::pair{2, 4}, std::pair{1, 1}})
    EXPECT_EQ(text_of(at(move(from, to), "result")), R"({"success":true})") << from << "->" << to;
  // The flag is left out here; the request still succeeds and leaves the enabled slot as it was.
  EXPECT_EQ(text_of(
                at(call("plugin.setEnabled", fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", track)), "result")),
            R"({"success":true})");
  EXPECT_EQ(seq(), s0);
  // From the fader position, or past the meter: the move failure.
  for (auto [from, to] : {std::pair{3, 0}, std::pair{0, 9}})
    EXPECT_EQ(code_word(move(from, to)), "INTERNAL_ERROR") << from << "->" << to;
  // 0 to 4 lands on the last slot.
  c.ok("plugin.move", fmt::format(R"({{"trackId":"{}","fromIndex":0,"toIndex":4}})", track));
  // The reverb left index 0 and the other two moved up by one.
  EXPECT_EQ(types(track), "delay+,chorus+,reverb+");
  // No slot at the fader position: nothing to remove or switch.
  for (const char* m : {"plugin.remove", "plugin.setEnabled"})
    EXPECT_EQ(text_of(at(call(m, fmt::format(R"({{"trackId":"{}","pluginIndex":3}})", track)), "result")),
              R"({"success":false})")
        << m;
}

// Each accepted panel-bus edit sends a panelBusChanged event naming the operation and the bus,
// even when the chain stays the same. A refused one sends none.
TEST_F(Slots, PanelBusEditsAnnounceTheirChangeWithTheRequestsOwnText) {
  load(bus, "reverb");
  load(bus, "qorDucker");
  c.take_names();
  struct Row {
    const char* method;
    std::string params;
    const char* chain;
  };
  // The rows run on one chain in order. With two slots the fader is at 2 and the meter at 3.
  // Moving from 2, moving 1 to 1 and switching index 3 all succeed and change nothing, whereas
  // plugin.move refuses a move from the fader to another place.
  const Row rows[] = {
      {"panelBus.reorderFx", fmt::format(R"({{"panelBusId":"{}","fromIndex":0,"toIndex":3}})", bus), "ducker+,reverb+"},
      {"panelBus.reorderFx", fmt::format(R"({{"panelBusId":"{}","fromIndex":2,"toIndex":0}})", bus), "ducker+,reverb+"},
      {"panelBus.reorderFx", fmt::format(R"({{"panelBusId":"{}","fromIndex":1,"toIndex":1}})", bus), "ducker+,reverb+"},
      {"panelBus.setFxEnabled", fmt::format(R"({{"panelBusId":"{}","pluginIndex":1,"enabled":false}})", bus),
       "ducker+,reverb-"},
      {"panelBus.setFxEnabled", fmt::format(R"({{"panelBusId":"{}","pluginIndex":3,"enabled":false}})", bus),
       "ducker+,reverb-"},
      {"panelBus.removeFx", fmt::format(R"({{"panelBusId":"{}","pluginIndex":0}})", bus), "reverb-"},
  };
  for (const Row& r : rows) {
    const Value env = call(r.method, r.params);
    EXPECT_EQ(text_of(at(env, "result")), R"({"success":true})") << r.method << " " << text_of(env);
    // The event arrives apart from the answer, so the test waits up to five seconds. The check is
    // fatal because the event is dereferenced right after it.
    const auto ev = c.event("panelBusChanged", std::chrono::seconds(5));
    ASSERT_TRUE(ev) << r.method;
    // Cuts the nine characters of "panelBus.", so "panelBus.reorderFx" gives the op "reorderFx".
    const std::string op = std::string(r.method).substr(9);
    // The id is parsed back out of the request's own parameters, so the event is held to what was
    // sent.
    const std::string given =
        std::string(at(qor_json::parse(r.params).value(), "panelBusId").get_string().value_or(""));
    EXPECT_EQ(text_of(*ev), fmt::format(R"({{"op":"{}","panelBusId":"{}"}})", op, given));
    EXPECT_EQ(types(bus), r.chain) << r.method;
  }
  // A sampler never joins a bus, and its refusals announce nothing.
  c.take_names();
  EXPECT_EQ(message_of(call("plugin.loadBuiltIn", fmt::format(R"({{"trackId":"{}","builtInName":"sampler"}})", bus))),
            "Failed to load built-in plugin: sampler");
  // Only the reverb is left, so index 1 is now the fader, which cannot be switched or removed.
  EXPECT_EQ(message_of(call("panelBus.setFxEnabled",
                            fmt::format(R"({{"panelBusId":"{}","pluginIndex":1,"enabled":false}})", bus))),
            fmt::format("Failed to set FX enabled on bus {}", bus));
  EXPECT_EQ(message_of(call("panelBus.removeFx", fmt::format(R"({{"panelBusId":"{}","pluginIndex":1}})", bus))),
            fmt::format("Failed to remove FX at index 1 from bus {}", bus));
  // With one slot the meter is at 1 + 1 = 2, so a target of 3 is out of range. The same numbers
  // were accepted above, while the bus had two slots.
  EXPECT_EQ(message_of(
                call("panelBus.reorderFx", fmt::format(R"({{"panelBusId":"{}","fromIndex":0,"toIndex":3}})", bus))),
            fmt::format("Failed to reorder FX on bus {}", bus));
  // The gathered names carry the prefix "event.", unlike the bare name passed when waiting for
  // one.
  for (const auto& n : c.take_names()) EXPECT_NE(n, "event.panelBusChanged");
}

// Sends requests that must fail and compares the error code and, where given, the message. The
// external slot at index 0 puts the fader at 1 and the meter at 2, which several rows rely on.
TEST_F(Slots, TheRefusalsNameWhatIsWrong) {
  const std::string ext = add_external(track, "0123ABCD", 0);
  (void)ext;
  // An empty message means that only the code is compared.
  struct Row {
    const char* method;
    std::string params;
    const char* code;
    std::string message;
  };
  const std::string t = track;
  // Has the form of a real id, but nothing in the project carries it.
  const std::string ghost = "00000000-0000-4000-8000-00000000dead";
  // A missing parameter gives INTERNAL_ERROR with a text, one of the wrong type INVALID_PARAMS.
  // The type is judged first: the setParameter row with "x" as value lacks trackId too, yet gets
  // INVALID_PARAMS. Built-in names are case-sensitive, and the stored name "eq4" is no request
  // name. A pluginIndex of -1 counts as missing. For plugin.load the owner is judged before the
  // scan, so the unknown track gets PLUGIN_LOAD_FAILED and the real one SCAN_NOT_READY.
  const Row rows[] = {
      {"plugin.list", "{}", "INTERNAL_ERROR", "trackId is required"},
      {"plugin.list", R"({"trackId":7})", "INVALID_PARAMS", ""},
      {"plugin.setWarm", fmt::format(R"({{"trackId":"{}"}})", t), "INTERNAL_ERROR",
       "trackId and pluginIndex are required"},
      {"plugin.setWarm", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"warm":1}})", t), "INVALID_PARAMS", ""},
      {"plugin.loadBuiltIn", R"({"builtInName":"reverb"})", "INTERNAL_ERROR", "trackId is required"},
      {"plugin.loadBuiltIn", fmt::format(R"({{"trackId":"{}"}})", t), "INTERNAL_ERROR", "builtInName is required"},
      {"plugin.loadBuiltIn", fmt::format(R"({{"trackId":"{}","builtInName":"reverb"}})", ghost), "INTERNAL_ERROR",
       "Failed to load built-in plugin: reverb"},
      {"plugin.loadBuiltIn", fmt::format(R"({{"trackId":"{}","builtInName":"Reverb"}})", t), "INTERNAL_ERROR",
       "Failed to load built-in plugin: Reverb"},
      {"plugin.loadBuiltIn", fmt::format(R"({{"trackId":"{}","builtInName":"eq4"}})", t), "INTERNAL_ERROR",
       "Failed to load built-in plugin: eq4"},
      {"plugin.loadBuiltIn", fmt::format(R"({{"trackId":"{}","builtInName":"rack"}})", t), "NOT_AVAILABLE",
       "The built-in plugin 'rack' is not available on this engine yet"},
      {"plugin.loadBuiltIn", fmt::format(R"({{"trackId":"{}","builtInName":"airwindows_Console7"}})", t),
       "NOT_AVAILABLE", "The built-in plugin 'airwindows_Console7' is not available on this engine yet"},
      {"plugin.loadBuiltIn", fmt::format(R"({{"trackId":"{}","builtInName":"4osc"}})", bus), "INTERNAL_ERROR",
       "Failed to load built-in plugin: 4osc"},
      // A sampler behind another slot: the document holds it only first.
      {"plugin.loadBuiltIn", fmt::format(R"({{"trackId":"{}","builtInName":"sampler"}})", t), "INTERNAL_ERROR",
       "Failed to load built-in plugin: sampler"},
      {"plugin.remove", fmt::format(R"({{"trackId":"{}"}})", t), "INTERNAL_ERROR", "pluginIndex is required"},
      {"plugin.setEnabled", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"enabled":"no"}})", t), "INVALID_PARAMS",
       ""},
      {"plugin.move", fmt::format(R"({{"trackId":"{}","fromIndex":0}})", t), "INTERNAL_ERROR",
       "fromIndex and toIndex are required"},
      {"plugin.move", fmt::format(R"({{"trackId":"{}","fromIndex":0,"toIndex":1}})", ghost), "INTERNAL_ERROR",
       fmt::format("Failed to move plugin on track {} (index out of range or track not found)", ghost)},
      {"panelBus.removeFx", "{}", "INTERNAL_ERROR", "pluginIndex is required"},
      {"panelBus.reorderFx", fmt::format(R"({{"panelBusId":"{}"}})", bus), "INTERNAL_ERROR",
       "fromIndex and toIndex are required"},
      {"panelBus.setFxEnabled", R"({"pluginIndex":0})", "INTERNAL_ERROR", "panelBusId is required"},
      {"panelBus.listFx", fmt::format(R"({{"panelBusId":"{}"}})", ghost), "INTERNAL_ERROR",
       fmt::format("PANEL_BUS_NOT_FOUND: no bus with marker {}", ghost)},
      {"plugin.listParameters", fmt::format(R"({{"trackId":"{}"}})", t), "INTERNAL_ERROR", "pluginIndex is required"},
      {"plugin.getParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":1}})", t), "INTERNAL_ERROR",
       "paramIndex is required"},
      {"plugin.setParameter", fmt::format(R"({{"pluginIndex":1,"value":"x"}})"), "INVALID_PARAMS", ""},
      {"plugin.setParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":5,"paramIndex":0}})", t), "INTERNAL_ERROR",
       "Failed to set parameter"},
      {"plugin.getState", fmt::format(R"({{"pluginIndex":0}})"), "INTERNAL_ERROR", "trackId is required"},
      {"plugin.getState", fmt::format(R"({{"trackId":"{}","pluginIndex":1}})", t), "NOT_AVAILABLE",
       "The state of 'Volume & Pan Plugin' is not available as Tracktion XML on this engine: its settings are set "
       "through its own methods"},
      {"plugin.setState", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"state":5}})", t), "INVALID_PARAMS", ""},
      {"plugin.showEditor", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"guardEditorReset":"yes"}})", t),
       "INVALID_PARAMS", ""},
      {"plugin.hideEditor", fmt::format(R"({{"trackId":"{}"}})", t), "INTERNAL_ERROR", "pluginIndex is required"},
      {"panelBus.showFxEditor", fmt::format(R"({{"panelBusId":"{}","pluginIndex":0}})", bus), "INTERNAL_ERROR",
       "Failed to open FX editor on bus"},
      // An external slot's own parameters need the live host.
      {"plugin.setParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":2,"value":0.5}})", t),
       "NOT_AVAILABLE", "This plugin's own parameters cannot be reached on this engine now"},
      {"plugin.load", R"({"pluginId":"x"})", "INTERNAL_ERROR", "trackId is required"},
      {"plugin.load", fmt::format(R"({{"trackId":"{}"}})", t), "INTERNAL_ERROR", "pluginId is required"},
      {"plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Synth"}})", ghost), "PLUGIN_LOAD_FAILED",
       "Failed to load plugin: Synth"},
      {"plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Synth"}})", t), "SCAN_NOT_READY",
       "Failed to load plugin: Synth"},
      {"panelBus.loadFx", fmt::format(R"({{"panelBusId":"{}","pluginId":"Verb"}})", bus), "SCAN_NOT_READY",
       fmt::format("Failed to load FX 'Verb' onto bus {} (instruments are rejected on buses)", bus)},
      {"plugin.getRawState", fmt::format(R"({{"trackId":"{}","pluginIndex":-1}})", t), "INTERNAL_ERROR",
       "pluginIndex is required"},
      {"plugin.setRawState", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"host":null}})", t), "INTERNAL_ERROR",
       "state (or host) is required"},
      {"plugin.setRawState", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"host":{{"wet":2,"abc":1}}}})", t),
       "INTERNAL_ERROR", "host.abc is not a host setting (dry, wet)"},
      {"plugin.setRawState", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"host":{{"wet":1.5}}}})", t),
       "INTERNAL_ERROR", "host.wet must be a number in [0, 1]"},
      {"plugin.setRawState", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"host":[]}})", t), "INTERNAL_ERROR",
       "host must be an object {dry?, wet?}"},
  };
  // Read after the external slot went in, so that insert does not count. One comparison after the
  // loop then covers every row.
  const std::uint64_t s0 = seq();
  for (const Row& r : rows) {
    const Value env = call(r.method, r.params);
    EXPECT_EQ(code_word(env), r.code) << r.method << " " << r.params << " -> " << text_of(env);
    if (!r.message.empty()) {
      EXPECT_EQ(message_of(env), r.message) << r.method << " " << r.params;
    }
  }
  EXPECT_EQ(seq(), s0);
  // The details that say why.
  const Value na = call("plugin.getState", fmt::format(R"({{"trackId":"{}","pluginIndex":2}})", t));
  // The details lie under error.data. Index 2 is the meter here, one place after the fader that
  // the table asked about.
  EXPECT_EQ(text_of(at(at(at(na, "error"), "data"), "details")), R"({"plugin":"Level Meter","what":"pluginState"})");
  const Value scan = call("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Synth"}})", t));
  // The raw string uses the delimiter x because the reason ends in a bracket followed by a quote,
  // which would close a plain raw string early.
  EXPECT_EQ(
      text_of(at(at(at(scan, "error"), "data"), "details")),
      fmt::format(
          R"x({{"owner":"{}","pluginId":"Synth","reason":"no plugin scan has finished on this machine yet (plugin.scan lists the plugins first)","retryable":true}})x",
          t));
  // Parameters 0 and 1 of an external slot are its dry and wet levels; from 2 on they belong to
  // the plugin itself. Unlike the missing scan, this refusal is marked as not worth retrying.
  const Value own =
      call("plugin.setParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":3,"value":0.5}})", t));
  EXPECT_EQ(text_of(at(at(at(own, "error"), "data"), "details")),
            R"({"reason":"noPluginHost","retryable":false,"what":"pluginParameters"})");
}

// Covers the path of a parameter value: its range, its rounding, what the document stores and what
// a read gives back. The reverb is at 0, the ducker at 1, the fader at 2 and the meter at 3.
TEST_F(Slots, BuiltInParametersClampRoundAndStoreWhatTheySay) {
  load(track, "reverb");
  load(track, "qorDucker");
  // A wrong index is not an error response here: the result itself carries an "error" text, so
  // c.ok serves for those reads too.
  const auto get = [&](int plugin, int param) {
    return c.ok("plugin.getParameter",
                fmt::format(R"({{"trackId":"{}","pluginIndex":{},"paramIndex":{}}})", track, plugin, param));
  };
  // The value is passed as text, so a row can send an exact JSON spelling such as 1e39.
  const auto set = [&](std::string_view owner, int plugin, int param, std::string_view value) {
    return call("plugin.setParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":{},"paramIndex":{},"value":{}}})",
                                                   owner, plugin, param, value));
  };
  const Value list = c.ok("plugin.listParameters", fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", track));
  ASSERT_EQ(list.get_array()->size(), 6u) << text_of(list);
  EXPECT_EQ(
      text_of(item(list, 0)),
      R"({"automated":false,"currentValue":0.30000001192092896,"index":0,"name":"Room Size","rangeMax":1.0,"rangeMin":0.0})");
  // The fader's position follows exp((dB - 6) / 20). At 0 dB that is exp(-0.3), about 0.7408; at
  // the top, +6 dB, it is 1; at -60 dB it is exp(-3.3), about 0.0369.
  EXPECT_EQ(
      text_of(c.ok("plugin.listParameters", fmt::format(R"({{"trackId":"{}","pluginIndex":2}})", track))),
      R"([{"automated":false,"currentValue":0.740818202495575,"index":0,"name":"Volume","rangeMax":1.0,"rangeMin":0.0},)"
      R"({"automated":false,"currentValue":0.0,"index":1,"name":"Pan","rangeMax":1.0,"rangeMin":-1.0}])");
  // The meter at 3 has no parameters and 9 is past everything; both give an empty list.
  for (int at_ : {3, 9})
    EXPECT_EQ(text_of(c.ok("plugin.listParameters", fmt::format(R"({{"trackId":"{}","pluginIndex":{}}})", track, at_))),
              "[]");
  EXPECT_EQ(text_of(get(1, 5)), R"({"error":"Parameter index out of range"})");
  EXPECT_EQ(text_of(get(9, 0)), R"({"error":"Plugin not found"})");

  // A value beyond the range is clamped; the value already held submits nothing.
  EXPECT_EQ(text_of(at(set(track, 0, 0, "5"), "result")), R"({"success":true})");
  EXPECT_EQ(text_of(at(get(0, 0), "currentValue")), "1.0");
  // The clamped 1.0 is what the document holds, not the 5 that was sent.
  EXPECT_EQ(text_of(at(item(chain(track), 0), "params")), "[1.0,0.5,0.3333333432674408,0.5,1.0,0.0]");
  // The integer 1 equals the stored 1.0, so sending it must not create an edit.
  std::uint64_t s0 = seq();
  EXPECT_EQ(text_of(at(set(track, 0, 0, "1"), "result")), R"({"success":true})");
  EXPECT_EQ(seq(), s0);

  struct Row {
    std::string owner;
    int plugin, param;
    const char* value;
    bool ok;
    const char* reads;  // the getParameter value afterwards
  };
  // A value too large for a 32-bit float, whose limit is about 3.4e38, is refused and not clamped
  // as 5 was. The amount 0.1234567 is stored as 0.123457 and read back through a 32-bit float,
  // hence the long decimal. The bus is empty, so its fader is at index 0. The last accepted row
  // for each parameter sets the values checked after the loop.
  const Row rows[] = {
      {track, 1, 0, "0.25", true, "0.25"},                      // the ducker's amount
      {track, 1, 0, "0.1234567", true, "0.12345699965953827"},  // rounded to six decimals
      {track, 1, 0, "1e39", false, ""},                         // no number in 32 bits
      {track, 2, 0, "0", true, "0.036883167922496796"},         // 0 maps to -60 dB, the bottom of the fader
      {track, 2, 0, "0.3", true, "0.29999998211860657"},        // -18.079456 dB, a little below 0.3
      {track, 2, 0, "0.9", true, "0.8999999761581421"},         // 3.892789 dB
      {track, 2, 0, "1", true, "1.0"},                          // the top of the fader: +6 dB
      {track, 2, 1, "0.003", true, "0.0"},                      // snaps to 0, the pan it has
      {track, 2, 1, "-0.5", true, "-0.5"},
      {track, 2, 1, "-1e39", false, ""},
      {bus, 0, 1, "0.5", false, ""},  // a bus has no pan
      {bus, 0, 1, "0", true, "0.0"},  // the pan it has
  };
  for (const Row& r : rows) {
    // Taken anew for each row, because the accepted rows before it may have moved the number.
    s0 = seq();
    const Value env = set(r.owner, r.plugin, r.param, r.value);
    if (r.ok) {
      EXPECT_EQ(text_of(at(env, "result")), R"({"success":true})") << r.value << " " << text_of(env);
      const Value got =
          c.ok("plugin.getParameter",
               fmt::format(R"({{"trackId":"{}","pluginIndex":{},"paramIndex":{}}})", r.owner, r.plugin, r.param));
      EXPECT_EQ(text_of(at(got, "currentValue")), r.reads) << r.value;
    } else {
      EXPECT_EQ(message_of(env), "Failed to set parameter") << r.value;
      EXPECT_EQ(seq(), s0) << r.value;
    }
  }
  // The track is copied out within this one statement, while the snapshot that the pointer leads
  // into still exists.
  const Value t = *with_id(at(c.ok("project.snapshot"), "project"), track);
  EXPECT_EQ(text_of(at(t, "levelDb")), "6.0");
  EXPECT_EQ(text_of(at(t, "pan")), "-0.5");
  EXPECT_EQ(text_of(at(item(chain(track), 1), "amount")), "0.123457");
}

// Reads a delay's state as text, puts it onto a new delay and checks that this counts as one edit.
// The first feedback is set to -12 because a new delay starts at -6, which makes the transfer
// visible.
TEST_F(Slots, AModelledEffectsStateRoundTripsThroughTheWireAndUndo) {
  load(track, "delay");
  load(track, "reverb");
  const std::string at0 = fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", track);
  const auto state_of = [&] { return std::string(c.ok("plugin.getState", at0).get_string().value_or("")); };
  const auto set_state = [&](const std::string& text) {
    return text_of(
        c.ok("plugin.setState", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"state":"{}"}})", track, text)));
  };
  c.ok("plugin.setParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":0,"value":-12}})", track));
  const std::string state = state_of();
  // The answer is base64, so the attribute can only be searched for after decoding.
  EXPECT_NE(fx_state_text(state).find(R"(feedback="-12.0")"), std::string::npos) << fx_state_text(state);
  // Its own text again: nothing to change.
  const std::uint64_t s0 = seq();
  EXPECT_EQ(set_state(state), R"({"success":true})");
  EXPECT_EQ(seq(), s0);
  // Unreadable texts change nothing.
  for (const char* bad : {"not base64!", "", "PD94bWw="}) EXPECT_EQ(set_state(bad), R"({"success":false})") << bad;
  EXPECT_EQ(seq(), s0);
  // The text onto a delay made fresh takes its settings over; the text names
  // the slot it was read from, so only the id differs.
  c.ok("plugin.remove", at0);
  // Inserted at 0, in front of the reverb, so the requests addressed to index 0 reach the new
  // delay.
  load(track, "delay", 0);
  EXPECT_EQ(text_of(at(item(chain(track), 0), "params")), "[-6.0,0.30000001192092896]");
  EXPECT_EQ(set_state(state), R"({"success":true})");
  EXPECT_EQ(text_of(at(item(chain(track), 0), "params")), "[-12.0,0.30000001192092896]");
  // Cuts the first id attribute together with the space before it. The search text is five
  // characters long, so from + 5 is where the value starts and the next quote ends it. For <P
  // id="ab" e="1"> from is 2 and the closing quote is at 9, so 8 characters go and <P e="1"> is
  // left. Text without an id comes back unchanged.
  const auto without_id = [](std::string xml) {
    const auto from = xml.find(" id=\"");
    if (from != std::string::npos) xml.erase(from, xml.find('"', from + 5) + 1 - from);
    return xml;
  };
  EXPECT_EQ(without_id(fx_state_text(state_of())), without_id(fx_state_text(state)));
  // Undo puts the fresh delay's values back, redo the text's.
  c.ok("intent.undo");
  EXPECT_EQ(text_of(at(item(chain(track), 0), "params")), "[-6.0,0.30000001192092896]");
  c.ok("intent.redo");
  EXPECT_EQ(text_of(at(item(chain(track), 0), "params")), "[-12.0,0.30000001192092896]");
  // Beyond the meter there is nothing: an empty state, no error.
  EXPECT_EQ(text_of(c.ok("plugin.getState", fmt::format(R"({{"trackId":"{}","pluginIndex":9}})", track))), R"("")");
  // With two slots the meter is at 3, so 9 addresses nothing. Setting there reports failure even
  // for a text that was accepted at index 0.
  EXPECT_EQ(text_of(c.ok("plugin.setState",
                         fmt::format(R"({{"trackId":"{}","pluginIndex":9,"state":"{}"}})", track, state))),
            R"({"success":false})");
  // A ducker's settings have their own methods.
  load(track, "qorDucker");
  // The ducker was appended after the delay and the reverb, which makes its index 2.
  const Value env = call("plugin.getState", fmt::format(R"({{"trackId":"{}","pluginIndex":2}})", track));
  EXPECT_EQ(text_of(at(at(at(env, "error"), "data"), "details")),
            R"({"plugin":"Sidechain Ducker","what":"pluginState"})");
}

// Leaves a changed value, a new order and a disabled slot in the project, then saves, closes and
// opens it again. Opening removes the reverb and the compressor, while the motion filter and the
// ducker must keep all that was set on them.
TEST_F(Slots, TheSavedChainIsWhatTheEditsLeftAndTheOpenStripsTheModelledEffects) {
  load(track, "reverb");
  load(track, "qorMotionFilter");
  load(bus, "qorDucker");
  load(bus, "compressor");
  c.ok("plugin.setParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":1,"paramIndex":0,"value":0.75}})", track));
  // Puts the compressor first, so the ducker is at index 1 for the next two lines.
  c.ok("panelBus.reorderFx", fmt::format(R"({{"panelBusId":"{}","fromIndex":1,"toIndex":0}})", bus));
  c.ok("panelBus.setFxEnabled", fmt::format(R"({{"panelBusId":"{}","pluginIndex":1,"enabled":false}})", bus));
  // Remembered so that the slot can be recognised after the reopen, when its index is no longer
  // the same.
  const std::string ducker = std::string(at(item(chain(bus), 1), "id").get_string().value_or(""));
  c.ok("project.save");
  c.ok("project.close");
  const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  // The modelled effects are retired at open, journaled as one edit; the rest stays as left.
  const Value& notice = item(at(opened, "notices"), 0);
  EXPECT_EQ(at(notice, "kind"), Value("builtInFxStripped")) << text_of(opened);
  // One notice covers the whole project: the reverb from the track and the compressor from the
  // bus.
  EXPECT_EQ(at(notice, "count"), Value(2));
  EXPECT_EQ(types(track), "motion+");
  EXPECT_EQ(types(bus), "ducker-");
  EXPECT_EQ(text_of(at(item(chain(track), 0), "amount")), "0.75");
  // The ducker moved from index 1 to 0 when the compressor went, but it is still the same slot.
  EXPECT_EQ(at(item(chain(bus), 0), "id"), Value(ducker));
  // Index 0 now reaches the motion filter, which stood behind the reverb before the save.
  EXPECT_EQ(text_of(c.ok("plugin.getParameter",
                         fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":0}})", track))),
            R"({"currentValue":0.75,"name":"Amount","rangeMax":1.0,"rangeMin":0.0})");
}

// Without a plugin host the slot's place, enabled flag and dry and wet levels can still be read,
// and the levels edited, since the document holds them. What only a running plugin knows is
// refused or answered as empty. The slot is at 0, the reverb at 1, the fader at 2 and the meter at
// 3.
TEST_F(Slots, AnExternalSlotWithoutAPluginHostAnswersItsHostMixAndStaysDormant) {
  const std::string ext = add_external(track, "0123ABCD", 0);
  load(track, "reverb");
  // Extra members are appended as they stand, so the text passed in must begin with its own comma.
  const auto at_ = [&](int i, std::string_view more = "") {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":{}{}}})", track, i, more);
  };
  struct Row {
    const char* method;
    std::string params;
    const char* answer;
  };
  // setWarm reports success in each of these cases and gives the reason it stayed cold; index 4 is
  // past the meter. The dry level reads 0.0 although the insert named none. The last row sends the
  // wet level already held, which succeeds without an edit.
  const Row rows[] = {
      {"plugin.setWarm", at_(0, R"(,"warm":true)"), R"({"reason":"dormant","success":true,"warm":false})"},
      {"plugin.setWarm", at_(2), R"({"reason":"not external","success":true,"warm":false})"},
      {"plugin.setWarm", at_(4), R"({"reason":"not found","success":true,"warm":false})"},
      {"plugin.getParameter", at_(0, R"(,"paramIndex":1)"),
       R"({"currentValue":0.5,"name":"Wet Level","rangeMax":1.0,"rangeMin":0.0})"},
      {"plugin.hasEditor", at_(0), R"({"hasEditor":false})"},
      {"plugin.showEditor", at_(0), R"({"success":false})"},
      {"plugin.showEditor", at_(1), R"({"success":false})"},
      {"plugin.hideEditor", at_(2), R"({"success":true})"},
      {"plugin.closeAllEditors", "{}", R"({"closed":0})"},
      {"plugin.getRawState", at_(0),
       R"({"host":{"automated":{"dry":false,"wet":false},"dry":0.0,"wet":0.5},"state":""})"},
      {"plugin.getRawState", at_(1), R"({"host":null,"state":""})"},
      {"plugin.setState", at_(0, R"(,"state":"")"), R"({"success":false})"},
      {"plugin.setRawState", at_(0, R"(,"host":{"wet":0.5,"automated":true})"), R"({"success":true})"},
  };
  const std::uint64_t s0 = seq();
  for (const Row& r : rows) EXPECT_EQ(text_of(c.ok(r.method, r.params)), r.answer) << r.method << " " << r.params;
  // The plugin's own rows cannot be reached: listing them, or reading one,
  // is refused as a set of one is, not answered as a plugin without rows.
  for (const auto& [method, params] :
       {std::pair{"plugin.listParameters", at_(0)}, std::pair{"plugin.getParameter", at_(0, R"(,"paramIndex":2)")}})
    EXPECT_EQ(
        text_of(at(at(call(method, params), "error"), "data")),
        R"({"details":{"reason":"noPluginHost","retryable":false,"what":"pluginParameters"},"errorCode":"NOT_AVAILABLE"})")
        << method;
  // Covers the table and the two refusals: none of them may touch the document.
  EXPECT_EQ(seq(), s0);

  // The value tree names the slot and its mix.
  const std::string tree = std::string(c.ok("plugin.getState", at_(0)).get_string().value_or(""));
  const auto xml = fx_state_text(tree);
  // The slot was inserted as vst3, yet the tree writes its type as "vst". The line break after the
  // id is part of the expected text.
  EXPECT_NE(xml.find(fmt::format("<PLUGIN type=\"vst\" windowLocked=\"1\" id=\"{}\"\r\n", ext)), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("enabled=\"1\" programNum=\"0\" wet=\"0.5\"/>"), std::string::npos) << xml;

  // The host mix is the document's: set through the parameters and the raw state, undone as edits.
  EXPECT_EQ(text_of(c.ok("plugin.setParameter", at_(0, R"(,"paramIndex":0,"value":1.7)"))), R"({"success":true})");
  EXPECT_EQ(text_of(c.ok("plugin.setRawState", at_(0, R"(,"host":{"wet":0.25})"))), R"({"success":true})");
  const Value slot = item(chain(track), 0);
  // setParameter clamps 1.7 to 1.0, whereas a host level above 1 in setRawState is refused.
  EXPECT_EQ(text_of(at(slot, "dry")), "1.0");
  EXPECT_EQ(text_of(at(slot, "wet")), "0.25");
  c.ok("intent.undo");
  // Undo takes back only the last edit, the wet level of 0.25; it returns to the 0.5 from the
  // insert.
  EXPECT_EQ(text_of(at(item(chain(track), 0), "wet")), "0.5");
  // A state of no known form is not applied, and neither is its host mix.
  EXPECT_EQ(text_of(c.ok("plugin.setRawState", at_(0, R"(,"state":"AAAA","host":{"wet":0.75})"))),
            R"({"success":false})");
  // The request carried a wet level of 0.75 beside the unreadable state, so this shows that the
  // two are applied together or not at all.
  EXPECT_EQ(text_of(at(item(chain(track), 0), "wet")), "0.5");
}

// Recomputes the expected digests from the document with the package's own canonical form and
// hash, so a change in what goes into a digest shows up here.
TEST_F(Slots, StateDigestsDescribeEverySlotAndThePositions) {
  EXPECT_EQ(text_of(c.ok("plugin.getStateDigests", R"({"trackIds":[]})")), R"({"algorithm":"sha256","tracks":[]})");
  EXPECT_EQ(message_of(call("plugin.getStateDigests", "{}")), "trackIds (array of track/bus ids) is required");
  load(track, "reverb");
  const std::string ext = add_external(track, "0123ABCD", 1);
  // Four entries give three results: the number 7 is skipped because it is not a string, and
  // "nope" gets a row with its own error without failing the request.
  const Value got = c.ok("plugin.getStateDigests", fmt::format(R"({{"trackIds":[7,"nope","{}","{}"]}})", track, bus));
  const auto& tracks = *at(got, "tracks").get_array();
  ASSERT_EQ(tracks.size(), 3u) << text_of(got);
  EXPECT_EQ(text_of(tracks[0]), R"({"error":"track not found","trackId":"nope"})");
  const auto& rows = *at(tracks[1], "plugins").get_array();
  // Two slots, then the fader and the meter.
  ASSERT_EQ(rows.size(), 4u);
  // A built-in slot: the digest of its settings' compact form.
  const Value reverb = item(chain(track), 0);
  Value settings = reverb;
  // The id is left out of the digest, so two slots with the same settings give the same one.
  settings.as_object().erase("id");
  const std::string canon = qor_package::canon::compact(settings).value_or("");
  EXPECT_EQ(at(rows[0], "digest"), Value(qor_package::hash::sha256(canon)));
  // The size is that of the canonical text, the same bytes that were hashed.
  EXPECT_EQ(at(rows[0], "bytes"), Value(canon.size()));
  EXPECT_EQ(at(rows[0], "hosting"), Value("built-in"));
  EXPECT_EQ(at(rows[0], "type"), Value("reverb"));
  // An external slot without a stored state: the digest of no bytes, its mix, no wrapper.
  const std::string none = qor_package::hash::sha256("");
  EXPECT_EQ(at(rows[1], "rawDigest"), Value(none));
  EXPECT_EQ(at(rows[1], "bytes"), Value(0));
  EXPECT_EQ(at(rows[1], "hosting"), Value("unloaded"));
  EXPECT_EQ(at(rows[1], "type"), Value("vst"));
  EXPECT_EQ(at(rows[1], "pluginId"), Value(ext));
  // A default-constructed value is null, so the wrapper is expected to be null here.
  EXPECT_EQ(at(rows[1], "wrapper"), Value());
  EXPECT_EQ(text_of(at(rows[1], "host")), R"({"automated":{"dry":false,"wet":false},"dry":0.0,"wet":0.5})");
  // The full digest hashes the raw digest's text followed by the mix, with the levels in
  // millionths: 0.5 becomes 500000 and 0.0 becomes 0.
  EXPECT_EQ(at(rows[1], "fullDigest"), Value(qor_package::hash::sha256(none + "|dry:0;wet:500000")));
  // The fader and the meter close the list.
  EXPECT_EQ(at(rows[2], "pluginId"), Value(track + ":volume"));
  EXPECT_EQ(at(rows[2], "type"), Value("volume"));
  // The fader's digest covers the track's own level and pan, both still 0.0 because nothing has
  // changed them.
  const std::string mix = qor_package::canon::compact(*qor_json::parse(R"({"levelDb":0.0,"pan":0.0})")).value_or("");
  EXPECT_EQ(at(rows[2], "digest"), Value(qor_package::hash::sha256(mix)));
  EXPECT_EQ(at(rows[3], "type"), Value("level"));
  EXPECT_EQ(at(rows[3], "index"), Value(3));
  // An empty bus lists its two positions.
  const auto& bus_rows = *at(tracks[2], "plugins").get_array();
  ASSERT_EQ(bus_rows.size(), 2u);
  // A bus has no pan, so its fader's digest covers the level alone and differs from that of a
  // track at the same level.
  const std::string bus_mix = qor_package::canon::compact(*qor_json::parse(R"({"levelDb":0.0})")).value_or("");
  EXPECT_EQ(at(bus_rows[0], "digest"), Value(qor_package::hash::sha256(bus_mix)));
}

}  // namespace
