// The rules each served method is admitted by: which are early, built,
// answered at the intake, refused or let through during a save-as, held by
// imports, parked by a playback handoff, derivable and batched.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_engine_core/control.hpp"
#include "qor_engine_core/recording/recording.hpp"
#include "qor_engine_core/surface/methods.hpp"
#include "service/service.hpp"

namespace method_table_test {

namespace ctl = qor_engine_core::control;
namespace method = qor_engine_core::method;
using qor_json::Value;
using Names = std::vector<std::string>;

// Filters the served list with one predicate and keeps its byte order, so expected lists have to
// be written in byte order too. Rows marked Unlisted are not in methods() and so cannot show up in
// a result.
Names served_where(bool (*has)(std::string_view)) {
  Names out;
  for (const auto& n : ctl::methods())
    if (has(n)) out.push_back(n);
  return out;
}

// A linear search by text, which does not need the names to be sorted. That suits the early and
// implemented lists, whose order this test does not check.
bool among(const Names& names, std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); }

// One rule with the exact set of methods it holds for. The predicate is a plain function pointer,
// so it can be a library function, an instance of a template below or a lambda without captures,
// but not a lambda that captures.
struct RuleCase {
  const char* rule;
  bool (*has)(std::string_view);
  Names names;
};

// Turns an admit flag into a predicate of the type RuleCase wants; the flag is a template argument
// because a function pointer cannot carry it. A name without a row gives false instead of a null
// dereference. The templates below follow the same pattern for the other fields.
template <qor_engine_core::method::Admit A>
bool admits(std::string_view m) {
  const auto* r = ctl::row_of(m);
  return r && r->has(A);
}
// Unlike the admit flags, which combine as bits in one word, wait holds a single value, so this is
// an equality test and a method can match just one of its kinds.
template <qor_engine_core::method::Wait W>
bool waits(std::string_view m) {
  const auto* r = ctl::row_of(m);
  return r && r->wait == W;
}
// Compares the row's play field. DeckSide rows are checked in the table through is_play_answer, so
// this one is used for the Arrangement kind.
template <qor_engine_core::method::Play P>
bool plays(std::string_view m) {
  const auto* r = ctl::row_of(m);
  return r && r->play == P;
}
// Compares how an import in progress holds the method back: by any import, by one on its track, or
// by one on its scene. A row has one such value, so the held lists in the table cannot overlap.
template <qor_engine_core::method::Held H>
bool held(std::string_view m) {
  const auto* r = ctl::row_of(m);
  return r && r->held == H;
}

// Compares which capture of moved plugin states the method waits for. The kinds for saving,
// exporting and replacing are separate values because, as the case labels say, they are answered
// differently.
template <qor_engine_core::method::Capture C>
bool waits_for_capture(std::string_view m) {
  const auto* r = ctl::row_of(m);
  return r && r->capture == C;
}

// Asks batch_kind for the method's kind instead of reading the row, so it checks the answer the
// batch code would get.
template <qor_engine_core::intent_batch::AskKind K>
bool batched_as(std::string_view m) {
  // The kind is asked with an empty parameter object, so the lists hold for calls without
  // parameters. It is static to avoid building the object again for each of the served names.
  static const Value none = Value::object();
  return ctl::batch_kind(m, none) == K;
}

// Every method a front-end may call, in byte order.
const Names kServedNames = {"actions.append",
                            "actions.compact",
                            "actions.get",
                            "actions.info",
                            "altGroups.getState",
                            "altGroups.setPinned",
                            "arrangement.applyOps",
                            "arrangement.getBusFxState",
                            "arrangement.getDoc",
                            "arrangement.getPosition",
                            "arrangement.getState",
                            "arrangement.hideBusFxEditor",
                            "arrangement.play",
                            "arrangement.redo",
                            "arrangement.renderCancel",
                            "arrangement.renderStart",
                            "arrangement.renderStatus",
                            "arrangement.setHearWithout",
                            "arrangement.setLevelStreaming",
                            "arrangement.setLoopRange",
                            "arrangement.setPosition",
                            "arrangement.setRenderLock",
                            "arrangement.showBusFxEditor",
                            "arrangement.stop",
                            "arrangement.syncAck",
                            "arrangement.syncPending",
                            "arrangement.undo",
                            "arrangement.undoRemoteBatch",
                            "audio.addClip",
                            "audio.addClipAtSample",
                            "audio.applyRoutingConfig",
                            "audio.canRecordWithRouting",
                            "audio.clearClips",
                            "audio.clearInputClipIndicator",
                            "audio.getAllMeterLevels",
                            "audio.getChannelLevels",
                            "audio.getCurrentDevice",
                            "audio.getCurrentInputDevice",
                            "audio.getDeviceCapabilities",
                            "audio.getEngineSampleRate",
                            "audio.getInputGain",
                            "audio.getInputLevel",
                            "audio.getRecordingLatencyOffset",
                            "audio.import",
                            "audio.listDevices",
                            "audio.listInputDevices",
                            "audio.markRecordingChunkBoundary",
                            "audio.setInputDevice",
                            "audio.setInputGain",
                            "audio.setOutputDevice",
                            "audio.setRecordingLatencyOffset",
                            "audio.startInputMonitoring",
                            "audio.startRecording",
                            "audio.stopInputMonitoring",
                            "audio.stopRecording",
                            "audio.testTone",
                            "audio.useSystemDefaultDevice",
                            "audioClip.setPlacement",
                            "clipLauncher.getQuantisation",
                            "clipLauncher.isEnabled",
                            "clipLauncher.setEnabled",
                            "clipLauncher.setQuantisation",
                            "data.get",
                            "data.put",
                            "deck.addTrack",
                            "deck.assignScene",
                            "deck.cloneScene",
                            "deck.deleteClone",
                            "deck.getPhase",
                            "deck.getState",
                            "deck.list",
                            "deck.mute",
                            "deck.play",
                            "deck.setBPM",
                            "deck.setGlobalBPM",
                            "deck.setLoopBars",
                            "deck.setOutputDevice",
                            "deck.setTimeSignature",
                            "deck.stop",
                            "deck.stopAll",
                            "deck.unmute",
                            "engine.getPerformanceMetrics",
                            "entity.getCache",
                            "entity.getData",
                            "entity.putData",
                            "goals.append",
                            "goals.compact",
                            "goals.get",
                            "goals.info",
                            "intent.history",
                            "intent.log",
                            "intent.redo",
                            "intent.submit",
                            "intent.undo",
                            "jobs.list",
                            "journal.get",
                            "journal.put",
                            "masterMonitor.clear",
                            "masterMonitor.getFxState",
                            "masterMonitor.getLevels",
                            "masterMonitor.getStatus",
                            "masterMonitor.listFx",
                            "masterMonitor.loadFx",
                            "masterMonitor.moveFx",
                            "masterMonitor.removeFx",
                            "masterMonitor.setFxEnabled",
                            "masterMonitor.setFxState",
                            "masterMonitor.setMonitorChannels",
                            "masterMonitor.showFxEditor",
                            "midi.clearClips",
                            "midi.createClip",
                            "midi.getTrackNotes",
                            "midi.panic",
                            "panelBus.create",
                            "panelBus.destroy",
                            "panelBus.getLevels",
                            "panelBus.getMotion",
                            "panelBus.getSidechain",
                            "panelBus.list",
                            "panelBus.listFx",
                            "panelBus.loadFx",
                            "panelBus.removeFx",
                            "panelBus.reorderFx",
                            "panelBus.restamp",
                            "panelBus.routeTrack",
                            "panelBus.setFxEnabled",
                            "panelBus.setLevelStreaming",
                            "panelBus.setMotion",
                            "panelBus.setMute",
                            "panelBus.setSidechain",
                            "panelBus.setSolo",
                            "panelBus.setVolume",
                            "panelBus.showFxEditor",
                            "panelBus.unrouteTrack",
                            "performanceDeck.checkTransitionEvent",
                            "performanceDeck.clearQueue",
                            "performanceDeck.getCurrentSceneId",
                            "performanceDeck.getMusicalPosition",
                            "performanceDeck.getQueuedLoopInfo",
                            "performanceDeck.getState",
                            "performanceDeck.loadFile",
                            "performanceDeck.loadScene",
                            "performanceDeck.play",
                            "performanceDeck.queueLoop",
                            "performanceDeck.setBPM",
                            "performanceDeck.setBarCount",
                            "performanceDeck.setCurrentSceneId",
                            "performanceDeck.setGain",
                            "performanceDeck.setTimeSignature",
                            "performanceDeck.stopAndReset",
                            "ping",
                            "plugin.cancelScan",
                            "plugin.closeAllEditors",
                            "plugin.getBlacklist",
                            "plugin.getParameter",
                            "plugin.getRawState",
                            "plugin.getState",
                            "plugin.getStateDigests",
                            "plugin.getUnsupported",
                            "plugin.hasEditor",
                            "plugin.hideEditor",
                            "plugin.list",
                            "plugin.listParameters",
                            "plugin.load",
                            "plugin.loadBuiltIn",
                            "plugin.move",
                            "plugin.remove",
                            "plugin.scan",
                            "plugin.setEnabled",
                            "plugin.setMotion",
                            "plugin.setParameter",
                            "plugin.setRawState",
                            "plugin.setSidechain",
                            "plugin.setState",
                            "plugin.setWarm",
                            "plugin.showEditor",
                            "pluginData.get",
                            "pluginData.list",
                            "pluginData.put",
                            "preview.getState",
                            "preview.loadFile",
                            "preview.play",
                            "preview.stop",
                            "preview.stopAndReset",
                            "project.clips",
                            "project.close",
                            "project.emptyTrash",
                            "project.export",
                            "project.info",
                            "project.load",
                            "project.new",
                            "project.open",
                            "project.resolveIdentity",
                            "project.save",
                            "project.saveAs",
                            "project.snapshot",
                            "recording.adopt",
                            "render.cleanupStale",
                            "render.list",
                            "render.markStale",
                            "render.setMastering",
                            "sampler.setMultiZone",
                            "sampler.setSingleSound",
                            "scene.activate",
                            "scene.addTrack",
                            "scene.create",
                            "scene.delete",
                            "scene.deleteAll",
                            "scene.duplicate",
                            "scene.getLoopRanges",
                            "scene.getOrCreate",
                            "scene.getVolume",
                            "scene.info",
                            "scene.list",
                            "scene.removeTrack",
                            "scene.rename",
                            "scene.renderBasis",
                            "scene.renderCancel",
                            "scene.renderOnly",
                            "scene.setLevelStreaming",
                            "scene.setLoopRange",
                            "scene.setMute",
                            "scene.setVolume",
                            "system.methods",
                            "system.ping",
                            "system.version",
                            "track.clearAllSolos",
                            "track.copyFxFrom",
                            "track.copyToScene",
                            "track.create",
                            "track.delete",
                            "track.deleteAll",
                            "track.freezeSwap",
                            "track.info",
                            "track.list",
                            "track.materializeChain",
                            "track.move",
                            "track.setAppId",
                            "track.setMute",
                            "track.setName",
                            "track.setOutputDevice",
                            "track.setPan",
                            "track.setSolo",
                            "track.setSoundChainEnabled",
                            "track.setVolume",
                            "track.setVolumeAutomation",
                            "track.unfreezeSwap",
                            "transport.getBPM",
                            "transport.getPosition",
                            "transport.getState",
                            "transport.getStateLive",
                            "transport.isGraphReady",
                            "transport.play",
                            "transport.prepare",
                            "transport.setBPM",
                            "transport.setLoopRange",
                            "transport.setPosition",
                            "transport.setTimeSignature",
                            "transport.stop"};

// Compares the vectors whole, so a missing name, an extra one or a changed order fails. A new
// served method needs its entry in kServedNames at the right place: "audio.import" comes after
// "audio.getRecordingLatencyOffset" because g sorts before i.
TEST(MethodTable, ServesTheListedMethodsInByteOrder) { EXPECT_EQ(ctl::methods(), kServedNames); }

// Runs each predicate over the full served list and compares the result with the expected names.
// Giving a method a rule by mistake therefore fails as surely as taking one away.
TEST(MethodTable, EachRuleAdmitsExactlyItsMethods) {
  using K = qor_engine_core::intent_batch::AskKind;
  // A method can stand in several lists: intent.undo is an import edit, a batch step, a legacy
  // event, held by any import and a method that reads no group. An empty list is a statement too;
  // the one for "listed, not built" says that each served method has an implementation. When a
  // row's rules change, the lists for those rules have to change with it.
  const RuleCase cases[] = {
      {"early",
       [](std::string_view m) { return among(ctl::early_methods(), m); },
       {"audio.getCurrentDevice", "audio.getDeviceCapabilities", "audio.listDevices", "audio.useSystemDefaultDevice",
        "masterMonitor.clear", "masterMonitor.getFxState", "masterMonitor.getStatus", "masterMonitor.listFx",
        "masterMonitor.loadFx", "masterMonitor.moveFx", "masterMonitor.removeFx", "masterMonitor.setFxEnabled",
        "masterMonitor.setFxState", "masterMonitor.setMonitorChannels", "masterMonitor.showFxEditor"}},
      {"listed, not built", [](std::string_view m) { return !among(ctl::implemented_methods(), m); }, {}},
      {"intake",
       &ctl::answered_here,
       {"ping", "scene.renderCancel", "system.methods", "system.ping", "system.version"}},
      {"recording",
       &qor_engine_core::recording::serves,
       {"audio.canRecordWithRouting", "audio.clearInputClipIndicator", "audio.getCurrentInputDevice",
        "audio.getInputGain", "audio.getInputLevel", "audio.getRecordingLatencyOffset", "audio.listInputDevices",
        "audio.markRecordingChunkBoundary", "audio.setInputDevice", "audio.setInputGain", "audio.startInputMonitoring",
        "audio.startRecording", "audio.stopInputMonitoring", "audio.stopRecording", "recording.adopt"}},
      {"save-as refuses",
       &ctl::save_as_refuses,
       {"actions.append", "actions.compact", "data.put", "entity.putData", "goals.append", "goals.compact",
        "journal.put", "pluginData.put"}},
      {"save-as passes",
       &ctl::save_as_passes,
       {"actions.info",
        "audio.getAllMeterLevels",
        "audio.getEngineSampleRate",
        "data.get",
        "deck.getPhase",
        "deck.getState",
        "deck.list",
        "deck.stop",
        "deck.stopAll",
        "engine.getPerformanceMetrics",
        "entity.getData",
        "goals.info",
        "intent.history",
        "intent.log",
        "jobs.list",
        "journal.get",
        "midi.getTrackNotes",
        "midi.panic",
        "panelBus.getLevels",
        "panelBus.getMotion",
        "panelBus.getSidechain",
        "panelBus.list",
        "performanceDeck.getCurrentSceneId",
        "performanceDeck.getMusicalPosition",
        "performanceDeck.getQueuedLoopInfo",
        "performanceDeck.getState",
        "performanceDeck.stopAndReset",
        "pluginData.get",
        "pluginData.list",
        "project.clips",
        "project.info",
        "project.snapshot",
        "scene.getVolume",
        "scene.info",
        "scene.list",
        "track.info",
        "track.list",
        "transport.getBPM",
        "transport.getPosition",
        "transport.getState",
        "transport.getStateLive",
        "transport.isGraphReady",
        "transport.stop"}},
      {"import edits",
       &qor_engine_core::park::is_mutating,
       {"audio.addClip",
        "audio.addClipAtSample",
        "audio.clearClips",
        "audioClip.setPlacement",
        "deck.addTrack",
        "deck.assignScene",
        "deck.cloneScene",
        "deck.deleteClone",
        "deck.setBPM",
        "deck.setGlobalBPM",
        "deck.setLoopBars",
        "deck.setTimeSignature",
        "entity.putData",
        "intent.redo",
        "intent.submit",
        "intent.undo",
        "midi.clearClips",
        "midi.createClip",
        "panelBus.create",
        "panelBus.destroy",
        "panelBus.loadFx",
        "panelBus.removeFx",
        "panelBus.reorderFx",
        "panelBus.restamp",
        "panelBus.routeTrack",
        "panelBus.setFxEnabled",
        "panelBus.setMotion",
        "panelBus.setMute",
        "panelBus.setSidechain",
        "panelBus.setSolo",
        "panelBus.setVolume",
        "panelBus.unrouteTrack",
        "performanceDeck.setCurrentSceneId",
        "performanceDeck.setGain",
        "plugin.load",
        "plugin.loadBuiltIn",
        "plugin.move",
        "plugin.remove",
        "plugin.setEnabled",
        "plugin.setMotion",
        "plugin.setParameter",
        "plugin.setRawState",
        "plugin.setSidechain",
        "plugin.setState",
        "sampler.setMultiZone",
        "sampler.setSingleSound",
        "scene.addTrack",
        "scene.create",
        "scene.delete",
        "scene.deleteAll",
        "scene.duplicate",
        "scene.getOrCreate",
        "scene.removeTrack",
        "scene.rename",
        "scene.setMute",
        "scene.setVolume",
        "track.clearAllSolos",
        "track.copyFxFrom",
        "track.copyToScene",
        "track.create",
        "track.delete",
        "track.deleteAll",
        "track.freezeSwap",
        "track.move",
        "track.setAppId",
        "track.setMute",
        "track.setName",
        "track.setPan",
        "track.setSolo",
        "track.setSoundChainEnabled",
        "track.setVolume",
        "track.setVolumeAutomation",
        "track.unfreezeSwap",
        "transport.setBPM",
        "transport.setTimeSignature"}},
      {"deck-side plays", &ctl::is_play_answer, {"audio.testTone", "deck.play", "preview.play", "transport.play"}},
      {"derivable",
       &admits<method::Derivable>,
       {"panelBus.setMotion", "panelBus.setSidechain", "plugin.setMotion", "plugin.setSidechain",
        "track.setVolumeAutomation"}},
      {"batch submit", &batched_as<K::Submit>, {"intent.submit"}},
      {"batch step", &batched_as<K::Step>, {"intent.redo", "intent.undo"}},
      {"batch scene copy", &batched_as<K::SceneDuplicate>, {"scene.duplicate"}},
      {"batch track copy", &batched_as<K::TrackCopy>, {"track.copyToScene"}},
      {"reads no group",
       [](std::string_view m) {
         // Picks what is left after setting aside the unbuilt rows, those answered at the intake,
         // and those marked Bare or Group. The remaining eight are the entity and intent methods
         // that reach their handler without a group.
         const auto* r = ctl::row_of(m);
         return r && r->built() && !r->intake && !r->has(method::Bare) && !r->has(method::Group);
       },
       {"entity.getCache", "entity.getData", "entity.putData", "intent.history", "intent.log", "intent.redo",
        "intent.submit", "intent.undo"}},
      {"reserved meta", &admits<method::ReservedMeta>, {"track.freezeSwap", "track.unfreezeSwap"}},
      {"deck loads", &admits<method::DeckLoad>, {"scene.setMute", "track.setMute", "track.setSolo"}},
      {"legacy events", &admits<method::LegacyEvents>, {"intent.redo", "intent.submit", "intent.undo"}},
      {"quiet", &admits<method::Quiet>, {"system.methods", "system.version"}},
      {"waits for side writes", &waits<method::Wait::SideWrites>, {"journal.get", "pluginData.get", "pluginData.list"}},
      {"waits for data writes",
       &waits<method::Wait::DataWrites>,
       {"project.close", "project.load", "project.new", "project.open"}},
      {"arrangement plays", &plays<method::Play::Arrangement>, {"arrangement.play"}},
      {"held by any import", &held<method::Held::Always>, {"intent.redo", "intent.undo"}},
      {"held by an import's track",
       &held<method::Held::Track>,
       {"audio.addClip", "audio.addClipAtSample", "audio.clearClips", "track.copyFxFrom", "track.copyToScene",
        "track.freezeSwap", "track.unfreezeSwap"}},
      {"held by an import's scene", &held<method::Held::Scene>, {"scene.duplicate"}},
      {"render held by an import's scene", &held<method::Held::RenderScene>, {"scene.renderOnly"}},
      {"waits for a save's capture of moved states, answered as a save as",
       &waits_for_capture<method::Capture::Save>,
       {"project.saveAs"}},
      {"waits for a save's capture of moved states, answered as an export",
       &waits_for_capture<method::Capture::Export>,
       {"project.export"}},
      {"waits for a save's capture of moved states into its own package",
       &waits_for_capture<method::Capture::SaveHere>,
       {"project.save"}},
      {"waits for a replace's capture of moved states",
       &waits_for_capture<method::Capture::Replace>,
       {"project.close", "project.load", "project.new", "project.open"}},
      {"render waits for moved states",
       &waits_for_capture<method::Capture::Render>,
       {"arrangement.renderStart", "performanceDeck.loadScene", "scene.renderOnly"}},
      {"keeps its own batch ids",
       [](std::string_view m) {
         // own_batch is a plain flag of the row, not an admit bit, so it is read directly here and
         // not through admits.
         const auto* r = ctl::row_of(m);
         return r && r->own_batch;
       },
       {"arrangement.applyOps", "arrangement.redo", "arrangement.undo", "arrangement.undoRemoteBatch"}},
  };
  // EXPECT, not ASSERT, so one run reports all the rules that differ, each under its label.
  for (const auto& c : cases) EXPECT_EQ(served_where(c.has), c.names) << c.rule;
}

// Ties three sources together: the sealed table, the served list, and the methods that the surface
// and recording sides claim to answer. A name that one of them knows and the table does not would
// be unreachable.
TEST(MethodTable, EveryServedNameHasExactlyOneRow) {
  const auto rows = ctl::method_table().rows();
  // Strictly less, so this proves two things at once: the rows are sorted by name, and no name
  // occurs twice. Starting at 1 also keeps an empty or single-row table from reading out of range.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].name, rows[i].name);
  for (const auto& n : ctl::methods()) {
    const auto* r = ctl::row_of(n);
    // ASSERT, because the next line dereferences the row.
    ASSERT_NE(r, nullptr) << n;
    // A name that is listed must not carry the flag that says it is not; the two telemetry methods
    // below are the opposite case.
    EXPECT_FALSE(r->has(method::Unlisted)) << n;
  }
  // What the surface and the recording side answer is reached through a row.
  for (const auto& n : qor_engine_core::surface::methods()) EXPECT_TRUE(ctl::row_of(n) && ctl::row_of(n)->built()) << n;
  // Recording methods have to be marked Bare on top of having a row, whereas the surface methods
  // above have to be built.
  for (auto n : qor_engine_core::recording::methods())
    EXPECT_TRUE(ctl::row_of(n) && ctl::row_of(n)->has(method::Bare)) << n;
  // The wire's own methods are answered but not listed.
  for (auto n : {"system.telemetry", "telemetry.attach"}) {
    // These have a row, so a call to them can be found, but they carry Unlisted and are missing
    // from kServedNames.
    ASSERT_NE(ctl::row_of(n), nullptr) << n;
    EXPECT_TRUE(ctl::row_of(n)->has(method::Unlisted)) << n;
  }
}

// Uses a small table of its own with a dummy handler type, so it tests sealing without touching
// the real method table.
TEST(MethodTable, SealingRefusesANameListedTwice) {
  using Row = method::Row<int (*)()>;
  // Given out of order on purpose: after sealing, "a.one" has to come first, which shows that seal
  // sorts the rows.
  const Row first[] = {{.name = "b.two"}, {.name = "a.one"}};
  const Row again[] = {{.name = "b.two"}};
  method::Table<int (*)()> t;
  t.add(first);
  // A successful seal is the precondition for the lookups that follow; stopping here avoids
  // reading a table that was refused.
  ASSERT_TRUE(t.seal());
  EXPECT_EQ(t.rows().front().name, "a.one");
  ASSERT_NE(t.find("b.two"), nullptr);
  // Neither row has a handler. Such a row is still found by name but reports itself as not built,
  // which is different from a name that is not in the table and yields a null pointer.
  EXPECT_FALSE(t.find("b.two")->built());
  EXPECT_EQ(t.find("c.three"), nullptr);
  // Adding after a seal is allowed; the clash is reported by the next seal, not by add. The
  // repeated name comes from a second group of rows, as it would if two libraries listed the same
  // method.
  t.add(again);
  const auto twice = t.seal();
  ASSERT_FALSE(twice);
  // The message has to name the method, since the rows may come from different places and the name
  // is what leads to the clash.
  EXPECT_EQ(twice.error(), "method b.two is listed twice");
}

// A record holding two desks of one kind: a bound row must reach its own
// handler with the desk it was bound to, never a neighbour's.
struct BindDesk {
  // Tells the two desks apart: the handlers write it to the record's log, and the handler that
  // takes a desk alone changes it.
  std::string name;
};
// Both desks have the same type, so the compiler cannot catch a mix-up between them; just the
// member pointer given to bind tells them apart. The log collects the calls in the order they were
// made.
struct BindRecord {
  std::string calls;
  BindDesk left{"left"}, right{"right"};
};
using BindDeskHandler = int (*)(BindRecord&, BindDesk&, int);
using BindHandler = int (*)(BindRecord&, int);

// Logs its own label with the desk's name and returns x + 1, while its sibling returns x * 10. A
// wrong handler shows in the result, and a wrong desk shows in the log.
int bind_first(BindRecord& r, BindDesk& d, int x) {
  r.calls += "first:" + d.name + ";";
  return x + 1;
}
int bind_second(BindRecord& r, BindDesk& d, int x) {
  // The label differs from the first handler's, so the log alone shows which of the two ran and on
  // which desk.
  r.calls += "second:" + d.name + ";";
  return x * 10;
}

// A constexpr array at namespace scope, because bind takes it as a template argument. The rows
// differ in the fields they set, so that a field lost in binding shows up in at least one of them,
// and the middle row has no handler.
constexpr method::Row<BindDeskHandler> kBindRows[] = {
    {.name = "desk.first", .handler = &bind_first, .admit = method::Group | method::Edit, .held = method::Held::Track},
    {.name = "desk.notYet", .admit = method::PassSaveAs, .wait = method::Wait::SideWrites},
    {.name = "desk.second",
     .handler = &bind_second,
     .batch = method::Batch::Step,
     .play = method::Play::DeckSide,
     .intake = true},
};

// Binding turns a handler that takes a record, a desk and an int into one that takes the record
// and the int. The rules must come through unchanged, and each bound handler must still reach its
// own function and its own desk.
TEST(MethodTable, ABoundDeskRowCallsItsOwnHandlerWithItsDesk) {
  // Binding is done in a constant expression, so these tables exist at compile time. The same rows
  // are bound twice, once for each desk.
  constexpr auto left = method::bind<BindHandler, kBindRows, &BindRecord::left>();
  constexpr auto right = method::bind<BindHandler, kBindRows, &BindRecord::right>();
  // Binding keeps one row for each source row, the unbuilt one included. The loop below depends on
  // this, as it walks both arrays with one index.
  static_assert(left.size() == std::size(kBindRows));
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Compares the source row with its bound copy at the same index, so binding must not reorder
    // the rows either. Each check prints the row's name to show which one lost its rule.
    const auto& from = kBindRows[i];
    const auto& to = left[i];
    EXPECT_EQ(to.name, from.name);
    EXPECT_EQ(to.admit, from.admit) << from.name;
    EXPECT_EQ(to.batch, from.batch) << from.name;
    EXPECT_EQ(to.wait, from.wait) << from.name;
    EXPECT_EQ(to.play, from.play) << from.name;
    EXPECT_EQ(to.held, from.held) << from.name;
    EXPECT_EQ(to.intake, from.intake) << from.name;
    // A row listed but not built stays so: it answers "Method not found".
    EXPECT_EQ(to.built(), from.built()) << from.name;
  }
  BindRecord r;
  // The left desk's first row: bind_first gets 4 and returns 4 + 1 = 5.
  EXPECT_EQ(left[0].handler(r, 4), 5);
  // Index 2 skips the row without a handler, which must not be called. On the right desk
  // bind_second gives 4 * 10 = 40.
  EXPECT_EQ(right[2].handler(r, 4), 40);
  // The same row bound to the other desk: 1 * 10 = 10. If bound rows shared one desk, this call
  // and the one before would log the same name.
  EXPECT_EQ(left[2].handler(r, 1), 10);
  // The log confirms handler, desk and order for the three calls together, which the return values
  // alone would not show.
  EXPECT_EQ(r.calls, "first:left;second:right;second:left;");
}

// A desk that needs nothing of its record (the recording side) takes its
// desk alone; the bound row still reaches the desk it was bound to.
int bind_alone(BindDesk& d, int x) {
  // Changes the desk itself, so the test can see which of the two was reached without a log in a
  // record.
  d.name += "+";
  return x - 1;
}
// The handler type lacks the record parameter, unlike the one in kBindRows, yet both are bound to
// the same BindHandler type. That is how rows of both shapes can go into one table.
constexpr method::Row<int (*)(BindDesk&, int)> kAloneRows[] = {
    {.name = "desk.alone", .handler = &bind_alone, .admit = method::Bare},
};

// The handler cannot be checked through the record's log, as it never sees the record. The check
// reads the desks' names instead.
TEST(MethodTable, ADeskRowTakingItsDeskAloneIsCalledWithTheBoundDesk) {
  constexpr auto right = method::bind<BindHandler, kAloneRows, &BindRecord::right>();
  // The row keeps its flags as a plain number, so the single flag is cast to that type for the
  // comparison.
  EXPECT_EQ(right[0].admit, static_cast<std::uint32_t>(method::Bare));
  BindRecord r;
  // The bound row is called with the record like the other bound rows, and bind passes just the
  // right desk on: 3 - 1 = 2.
  EXPECT_EQ(right[0].handler(r, 3), 2);
  EXPECT_EQ(r.right.name, "right+");
  // The neighbour must be untouched; a handler bound to the wrong member would have added its mark
  // here.
  EXPECT_EQ(r.left.name, "left");
}

// One row's rules as the rule file spells them: the name, then only what
// differs from a plain row.
std::string rules_line(const ctl::MethodRow& r) {
  // The order here is the order of the words in the line, and the line is compared as text with
  // the rule file. Moving an entry would therefore change the output for rows that carry more than
  // one flag.
  static constexpr std::pair<method::Admit, const char*> kAdmits[] = {
      {method::Group, "Group"},
      {method::ReservedMeta, "ReservedMeta"},
      {method::Derivable, "Derivable"},
      {method::DeckLoad, "DeckLoad"},
      {method::Edit, "Edit"},
      {method::PackageWrite, "PackageWrite"},
      {method::PassSaveAs, "PassSaveAs"},
      {method::LegacyEvents, "LegacyEvents"},
      {method::Early, "Early"},
      {method::Bare, "Bare"},
      {method::Unlisted, "Unlisted"},
      {method::Quiet, "Quiet"},
      {method::EarlyWithoutHost, "EarlyWithoutHost"},
      {method::SocketOnly, "SocketOnly"},
      {method::NoCaptureWait, "NoCaptureWait"},
  };
  // Indexed by the enumerator's number, so the words must stand in the same order as the
  // enumerators, with None at zero. A new enumerator needs its word at the matching place, or the
  // index would run past the array or pick the wrong word.
  static constexpr const char* kBatches[] = {"None",           "Submit",    "SubmitOrData", "Step",
                                             "SceneDuplicate", "TrackCopy", "ArrEdit"};
  // These three arrays are indexed by number as well and follow the same rule as the batch words.
  static constexpr const char* kWaits[] = {"None", "SideWrites", "DataWrites"};
  static constexpr const char* kPlays[] = {"None", "DeckSide", "Arrangement"};
  static constexpr const char* kHelds[] = {"None", "Always", "Track", "Scene", "RenderScene"};
  std::string out(r.name);
  // Starts with the full set of flags and loses each one that has a word, so that what remains is
  // what this function cannot name.
  std::uint32_t rest = r.admit;
  for (const auto& [bit, word] : kAdmits)
    if (r.has(bit)) {
      out += std::string(" ") + word;
      // The bit is cleared as soon as its word is written. The cast is there because the flag is
      // an enumerator while the set is an unsigned number.
      rest &= ~static_cast<std::uint32_t>(bit);
    }
  // Flags without a word are printed as a number instead of being dropped: a remainder of 8 would
  // read " admit+8". A flag added without a word here thus makes the comparison with the rule file
  // fail.
  if (rest != 0) out += " admit+" + std::to_string(rest);
  // Writes the key and its word unless the value is the zero one, which decltype(value){} yields
  // for any of the enums. A row named desk.x with Group and Edit set and held by its track reads
  // "desk.x Group Edit held=Track".
  auto field = [&](const char* key, auto value, const auto& words) {
    if (value != decltype(value){}) out += std::string(" ") + key + "=" + words[static_cast<std::size_t>(value)];
  };
  // The four fields follow the admit words in this fixed order, which the rule file has to share.
  // The capture and own_batch fields are not part of the line; the lists in
  // EachRuleAdmitsExactlyItsMethods cover those.
  field("batch", r.batch, kBatches);
  field("wait", r.wait, kWaits);
  field("play", r.play, kPlays);
  field("held", r.held, kHelds);
  if (r.intake) out += " intake";
  // Marks a row that is listed without a handler, so losing or gaining one shows up as a changed
  // rule.
  if (!r.built()) out += " unbuilt";
  return out;
}

// Rows move between libraries and handlers split; the rules the road admits
// each method by stay as they were (tests/data/method_rules.txt).
TEST(MethodTable, EveryRowKeepsTheRulesItIsAdmittedBy) {
  // The directory comes from a macro that the build has to define, so the test does not depend on
  // the folder it is started from.
  std::ifstream in(std::string(QOR_TEST_DATA_DIR) + "/method_rules.txt");
  // Stops with the file's name if it cannot be opened. Without this the expected map would be
  // empty and each row of the table would be reported as unlisted.
  ASSERT_TRUE(in) << "tests/data/method_rules.txt";
  std::map<std::string, std::string, std::less<>> want;
  // The name is the text before the first space. A row with no special rules has no space, and
  // then find gives npos and substr returns the whole line, which is the name itself. Empty lines
  // are skipped, and each other line is taken as a row, so the file has no room for comments.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) want.emplace(line.substr(0, line.find(' ')), line);
  std::map<std::string, std::string, std::less<>> got;
  // Goes through the table's rows and not the served list, so unlisted and unbuilt rows have their
  // rules pinned as well.
  for (const auto& r : ctl::method_table().rows()) got.emplace(std::string(r.name), rules_line(r));
  // First direction: each line of the file must have a row that renders to the same text. Because
  // both maps are keyed by name, the order of lines in the file does not matter.
  for (const auto& [name, line] : want) {
    auto it = got.find(name);
    // A missing row is compared as "(no row)", so the failure shows the expected rules next to it
    // and the loop goes on to the other names.
    EXPECT_EQ(it == got.end() ? std::string("(no row)") : it->second, line) << name;
  }
  // Second direction: a row that the file does not know fails too, and its full line is printed in
  // the form the file uses. Without this pass a new method could be added with its rules
  // unrecorded.
  for (const auto& [name, line] : got)
    if (!want.contains(name)) ADD_FAILURE() << "a row the rule file does not list: " << line;
}

}  // namespace method_table_test
