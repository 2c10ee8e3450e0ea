// The served method list, the early list and the engine control's id source.
#include <algorithm>
#include <array>

#include "qor_engine_core/recording/recording.hpp"
#include "qor_engine_core/service.hpp"
#include "qor_engine_core/surface.hpp"
#include "service.hpp"

namespace qor_engine_core::control {

namespace {

// Every method a front-end may call on this engine, in byte order.
constexpr std::array<std::string_view, 259> kServed = {
    "actions.append", "actions.compact", "actions.get", "actions.info", "altGroups.getState", "altGroups.setPinned",
    "arrangement.applyOps", "arrangement.getBusFxState", "arrangement.getDoc", "arrangement.getPosition",
    "arrangement.getState", "arrangement.hideBusFxEditor", "arrangement.play", "arrangement.redo",
    "arrangement.renderCancel", "arrangement.renderStart", "arrangement.renderStatus", "arrangement.setHearWithout",
    "arrangement.setLevelStreaming", "arrangement.setLoopRange", "arrangement.setPosition",
    "arrangement.setRenderLock", "arrangement.showBusFxEditor", "arrangement.stop", "arrangement.syncAck",
    "arrangement.syncPending", "arrangement.undo", "arrangement.undoRemoteBatch", "audio.addClip",
    "audio.addClipAtSample", "audio.applyRoutingConfig", "audio.canRecordWithRouting", "audio.clearClips",
    "audio.clearInputClipIndicator", "audio.getAllMeterLevels", "audio.getChannelLevels", "audio.getCurrentDevice",
    "audio.getCurrentInputDevice", "audio.getDeviceCapabilities", "audio.getEngineSampleRate", "audio.getInputGain",
    "audio.getInputLevel", "audio.getRecordingLatencyOffset", "audio.import", "audio.listDevices",
    "audio.listInputDevices", "audio.markRecordingChunkBoundary", "audio.setInputDevice", "audio.setInputGain",
    "audio.setOutputDevice", "audio.setRecordingLatencyOffset", "audio.startInputMonitoring", "audio.startRecording",
    "audio.stopInputMonitoring", "audio.stopRecording", "audio.testTone", "audio.useSystemDefaultDevice",
    "audioClip.setPlacement", "clipLauncher.getQuantisation", "clipLauncher.isEnabled", "clipLauncher.setEnabled",
    "clipLauncher.setQuantisation", "data.get", "data.put", "deck.addTrack", "deck.assignScene", "deck.cloneScene",
    "deck.deleteClone", "deck.getPhase", "deck.getState", "deck.list", "deck.mute", "deck.play", "deck.setBPM",
    "deck.setGlobalBPM", "deck.setLoopBars", "deck.setOutputDevice", "deck.setTimeSignature", "deck.stop",
    "deck.stopAll", "deck.unmute", "engine.getPerformanceMetrics", "entity.getCache", "entity.getData",
    "entity.putData", "goals.append", "goals.compact", "goals.get", "goals.info", "intent.history", "intent.log",
    "intent.redo", "intent.submit", "intent.undo", "jobs.list", "journal.get", "journal.put", "masterMonitor.clear",
    "masterMonitor.getFxState", "masterMonitor.getLevels", "masterMonitor.getStatus", "masterMonitor.listFx",
    "masterMonitor.loadFx", "masterMonitor.moveFx", "masterMonitor.removeFx", "masterMonitor.setFxEnabled",
    "masterMonitor.setFxState", "masterMonitor.setMonitorChannels", "masterMonitor.showFxEditor", "midi.clearClips",
    "midi.createClip", "midi.getTrackNotes", "midi.panic", "panelBus.create", "panelBus.destroy",
    "panelBus.getLevels", "panelBus.getMotion", "panelBus.getSidechain", "panelBus.list", "panelBus.listFx",
    "panelBus.loadFx", "panelBus.removeFx", "panelBus.reorderFx", "panelBus.restamp", "panelBus.routeTrack",
    "panelBus.setFxEnabled", "panelBus.setLevelStreaming", "panelBus.setMotion", "panelBus.setMute",
    "panelBus.setSidechain", "panelBus.setSolo", "panelBus.setVolume", "panelBus.showFxEditor",
    "panelBus.unrouteTrack", "performanceDeck.checkTransitionEvent", "performanceDeck.clearQueue",
    "performanceDeck.getCurrentSceneId", "performanceDeck.getMusicalPosition", "performanceDeck.getQueuedLoopInfo",
    "performanceDeck.getState", "performanceDeck.loadFile", "performanceDeck.loadScene", "performanceDeck.play",
    "performanceDeck.queueLoop", "performanceDeck.setBPM", "performanceDeck.setBarCount",
    "performanceDeck.setCurrentSceneId", "performanceDeck.setGain", "performanceDeck.setTimeSignature",
    "performanceDeck.stopAndReset", "ping", "plugin.cancelScan", "plugin.closeAllEditors", "plugin.getBlacklist",
    "plugin.getParameter", "plugin.getRawState", "plugin.getState", "plugin.getStateDigests",
    "plugin.getUnsupported", "plugin.hasEditor", "plugin.hideEditor", "plugin.list", "plugin.listParameters",
    "plugin.load", "plugin.loadBuiltIn", "plugin.move", "plugin.remove", "plugin.scan", "plugin.setEnabled",
    "plugin.setMotion", "plugin.setParameter", "plugin.setRawState", "plugin.setSidechain", "plugin.setState",
    "plugin.setWarm", "plugin.showEditor", "pluginData.get", "pluginData.list", "pluginData.put", "preview.getState",
    "preview.loadFile", "preview.play", "preview.stop", "preview.stopAndReset", "project.clips", "project.close",
    "project.emptyTrash", "project.export", "project.info", "project.load", "project.new", "project.open",
    "project.resolveIdentity", "project.save", "project.saveAs", "project.snapshot", "recording.adopt",
    "render.cleanupStale", "render.list", "render.markStale", "render.setMastering", "sampler.setMultiZone",
    "sampler.setSingleSound", "scene.activate", "scene.addTrack", "scene.create", "scene.delete", "scene.deleteAll",
    "scene.duplicate", "scene.getLoopRanges", "scene.getOrCreate", "scene.getVolume", "scene.info", "scene.list",
    "scene.removeTrack", "scene.rename", "scene.renderBasis", "scene.renderCancel", "scene.renderOnly",
    "scene.setLevelStreaming", "scene.setLoopRange", "scene.setMute", "scene.setVolume", "system.methods",
    "system.ping", "system.version", "track.clearAllSolos", "track.copyFxFrom", "track.copyToScene", "track.create",
    "track.delete", "track.deleteAll", "track.freezeSwap", "track.info", "track.list", "track.materializeChain",
    "track.move", "track.setAppId", "track.setMute", "track.setName", "track.setOutputDevice", "track.setPan",
    "track.setSolo", "track.setSoundChainEnabled", "track.setVolume", "track.setVolumeAutomation",
    "track.unfreezeSwap", "transport.getBPM", "transport.getPosition", "transport.getState",
    "transport.getStateLive", "transport.isGraphReady", "transport.play", "transport.prepare", "transport.setBPM",
    "transport.setLoopRange", "transport.setPosition", "transport.setTimeSignature", "transport.stop",
};

// The methods the early answers serve, whether or not a project is open.
constexpr std::array<std::string_view, 15> kEarly = {
    "audio.getCurrentDevice", "audio.getDeviceCapabilities", "audio.listDevices", "audio.useSystemDefaultDevice",
    "masterMonitor.clear", "masterMonitor.getFxState", "masterMonitor.getStatus", "masterMonitor.listFx",
    "masterMonitor.loadFx", "masterMonitor.moveFx", "masterMonitor.removeFx", "masterMonitor.setFxEnabled",
    "masterMonitor.setFxState", "masterMonitor.setMonitorChannels", "masterMonitor.showFxEditor",
};

}  // namespace

// The table above is the single source for the three lists in this file: the other two filter this
// one, so a method must be in the table to appear in any of them.
const std::vector<std::string>& methods() {
  // Built on the first call and kept until the program exits, so callers may hold the reference.
  // The language runs this initialisation once, even if several threads arrive together. The
  // array's stated size must match its names: with fewer names the rest would be empty views,
  // copied here as empty method names, and with more the code would not compile.
  static const std::vector<std::string> names(kServed.begin(), kServed.end());
  // The table's byte order is kept. In that order "." comes before letters and capitals before
  // small letters, so "audio.useSystemDefaultDevice" precedes "audioClip.setPlacement", and
  // "performanceDeck.setBPM" precedes "performanceDeck.setBarCount". A new name has to be placed
  // by the same rule, since nothing here sorts.
  return names;
}

// The order is that of the served list, not of the early table. A name added to the early table
// alone would not show up here; it must be served as well.
const std::vector<std::string>& early_methods() {
  // The lambda does the filtering inside the static's initialisation, so the search of the early
  // table for each served name is paid once.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // Names are compared whole, not by prefix: "audio.getCurrentDevice" is kept, while
    // "audio.getCurrentInputDevice" is not in the early table and is left out.
    for (const auto& n : methods())
      if (std::find(kEarly.begin(), kEarly.end(), n) != kEarly.end()) out.push_back(n);
    return out;
  }();
  return names;
}

// The served methods that something in the engine really answers, so this list can be shorter than
// methods(). A served name that none of the four tests below accepts is left out, and a handler
// for a name outside the table is not listed.
const std::vector<std::string>& implemented_methods() {
  // The outcome is fixed at the first call: a handler that becomes known later would not be added.
  // The tests called in here must not call this function themselves, because entering a static's
  // initialisation again from within it is undefined.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // Each name is tested once and one accepting test is enough, so a method that two of them
    // accept is still listed once. The tests run from left to right and stop at the first that
    // accepts.
    for (const auto& n : methods())
      if (answered_here(n) || handler_of(n) != nullptr || surface::serves(n) || recording::serves(n)) out.push_back(n);
    // Returned by value into the static, so the vector being filled is never visible to callers
    // half built.
    return out;
  }();
  return names;
}

}  // namespace qor_engine_core::control

namespace qor_engine_core::ids {

// Ids asked for through this type come from the same function that the control code uses. The
// namespace must stay in the call: a bare mint() would find this member first and call itself
// without end.
qor_model::uuid::Uuid EntropyIds::mint() { return control::mint(); }

}  // namespace qor_engine_core::ids
