// The declaration against the published tables: struct sizes and field
// offsets, the stored bytes of every id, every method's table slot and the
// result codes as Linux has them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "qor_vst3_abi/abi.hpp"

namespace {

using namespace qor_vst3_abi;

// The table slot of a virtual method: on the Itanium C++ ABI a pointer to a
// virtual member holds 1 + the byte offset of its entry.
template <class M>
std::size_t slot_of(M m) {
  // A member function pointer here is two words: the function word and the adjustment added to
  // `this`. The assert stops the build where the pointer has another size, since the copy below
  // would then read past `m` or leave part of it out.
  static_assert(sizeof(M) == 2 * sizeof(std::uintptr_t));
  // The first word tells the slot. The second, the `this` adjustment, is copied along but not
  // used, so a slot is counted inside the table of the interface named in the row.
  std::uintptr_t w[2];
  // C++ has no cast from a member pointer to an integer, so its bytes are copied out. No object is
  // needed for this, which is why abstract interfaces can be measured without an implementation.
  std::memcpy(w, &m, sizeof w);
  // Takes off the 1 that marks a virtual method and turns bytes into entries. With 8-byte
  // pointers, entry 5 lies at byte 40, the word holds 41, and (41 - 1) / 8 = 5; entry 0 holds 1
  // and gives 0. For a method that is not virtual the word is a code address and the result means
  // nothing, so pass virtual methods only. The sum also relies on the mark being in this word and
  // not in the adjustment.
  return (w[0] - 1) / sizeof(void*);
}

// One row of the layout table: a label, what the compiler laid out and what the binary interface
// demands.
struct Layout {
  const char* name;
  // Worked out by the compiler from the declaration with sizeof or offsetof, so it follows any
  // edit to a struct.
  std::size_t got;
  // Written as a plain number. Deriving it from the declaration would make the row compare the
  // struct with itself, and it could no longer fail.
  std::size_t want;
};

// Host and plug-in are built apart and share these structs as raw memory, so a moved field would
// be read from the wrong bytes with no compile or link error. The numbers hold for 8-byte
// pointers: in ProcessData `inputs` is at 24 and `outputs` at 32. Sizes are checked as well as
// offsets because they include the padding at the end: the last field listed for ProcessContext
// starts at 104, yet the struct takes 112 bytes.
TEST(Vst3Abi, StructSizesAndOffsets) {
  // Offsets can be checked by hand from the field before. In BusInfo `name` starts at 12 and a
  // String128 takes 256 bytes, so `busType` is at 268. In AudioBusBuffers `silenceFlags` is at 8,
  // the next multiple of its own alignment. For a field inside an event's payload two offsets are
  // added: `noteOn` at 24 plus `pitch` at 2 gives 26. Note-on has `tuning` at 28 and `velocity` at
  // 32, while note-off has `velocity` at 28 and `tuning` at 36; swapping such fields can leave the
  // struct size unchanged, so the size row alone would not show it.
  const Layout cases[] = {
      {"PFactoryInfo", sizeof(PFactoryInfo), 452},
      {"PFactoryInfo.url", offsetof(PFactoryInfo, url), 64},
      {"PFactoryInfo.email", offsetof(PFactoryInfo, email), 320},
      {"PFactoryInfo.flags", offsetof(PFactoryInfo, flags), 448},
      {"PClassInfo", sizeof(PClassInfo), 116},
      {"PClassInfo.cardinality", offsetof(PClassInfo, cardinality), 16},
      {"PClassInfo.category", offsetof(PClassInfo, category), 20},
      {"PClassInfo.name", offsetof(PClassInfo, name), 52},
      {"PClassInfo2", sizeof(PClassInfo2), 440},
      {"PClassInfo2.classFlags", offsetof(PClassInfo2, classFlags), 116},
      {"PClassInfo2.subCategories", offsetof(PClassInfo2, subCategories), 120},
      {"PClassInfo2.vendor", offsetof(PClassInfo2, vendor), 248},
      {"PClassInfo2.version", offsetof(PClassInfo2, version), 312},
      {"PClassInfo2.sdkVersion", offsetof(PClassInfo2, sdkVersion), 376},
      {"PClassInfoW", sizeof(PClassInfoW), 696},
      {"PClassInfoW.name", offsetof(PClassInfoW, name), 52},
      {"PClassInfoW.classFlags", offsetof(PClassInfoW, classFlags), 180},
      {"PClassInfoW.subCategories", offsetof(PClassInfoW, subCategories), 184},
      {"PClassInfoW.vendor", offsetof(PClassInfoW, vendor), 312},
      {"PClassInfoW.version", offsetof(PClassInfoW, version), 440},
      {"PClassInfoW.sdkVersion", offsetof(PClassInfoW, sdkVersion), 568},
      {"BusInfo", sizeof(BusInfo), 276},
      {"BusInfo.channelCount", offsetof(BusInfo, channelCount), 8},
      {"BusInfo.name", offsetof(BusInfo, name), 12},
      {"BusInfo.busType", offsetof(BusInfo, busType), 268},
      {"BusInfo.flags", offsetof(BusInfo, flags), 272},
      {"RoutingInfo", sizeof(RoutingInfo), 12},
      {"ProcessSetup", sizeof(ProcessSetup), 24},
      {"ProcessSetup.maxSamplesPerBlock", offsetof(ProcessSetup, maxSamplesPerBlock), 8},
      {"ProcessSetup.sampleRate", offsetof(ProcessSetup, sampleRate), 16},
      {"AudioBusBuffers", sizeof(AudioBusBuffers), 24},
      {"AudioBusBuffers.silenceFlags", offsetof(AudioBusBuffers, silenceFlags), 8},
      {"AudioBusBuffers.channelBuffers32", offsetof(AudioBusBuffers, channelBuffers32), 16},
      {"ProcessData", sizeof(ProcessData), 80},
      {"ProcessData.numOutputs", offsetof(ProcessData, numOutputs), 16},
      {"ProcessData.inputs", offsetof(ProcessData, inputs), 24},
      {"ProcessData.outputs", offsetof(ProcessData, outputs), 32},
      {"ProcessData.inputParameterChanges", offsetof(ProcessData, inputParameterChanges), 40},
      {"ProcessData.outputParameterChanges", offsetof(ProcessData, outputParameterChanges), 48},
      {"ProcessData.inputEvents", offsetof(ProcessData, inputEvents), 56},
      {"ProcessData.outputEvents", offsetof(ProcessData, outputEvents), 64},
      {"ProcessData.processContext", offsetof(ProcessData, processContext), 72},
      {"ProcessContext", sizeof(ProcessContext), 112},
      {"ProcessContext.sampleRate", offsetof(ProcessContext, sampleRate), 8},
      {"ProcessContext.projectTimeSamples", offsetof(ProcessContext, projectTimeSamples), 16},
      {"ProcessContext.systemTime", offsetof(ProcessContext, systemTime), 24},
      {"ProcessContext.continousTimeSamples", offsetof(ProcessContext, continousTimeSamples), 32},
      {"ProcessContext.projectTimeMusic", offsetof(ProcessContext, projectTimeMusic), 40},
      {"ProcessContext.barPositionMusic", offsetof(ProcessContext, barPositionMusic), 48},
      {"ProcessContext.cycleStartMusic", offsetof(ProcessContext, cycleStartMusic), 56},
      {"ProcessContext.cycleEndMusic", offsetof(ProcessContext, cycleEndMusic), 64},
      {"ProcessContext.tempo", offsetof(ProcessContext, tempo), 72},
      {"ProcessContext.timeSigNumerator", offsetof(ProcessContext, timeSigNumerator), 80},
      {"ProcessContext.timeSigDenominator", offsetof(ProcessContext, timeSigDenominator), 84},
      {"ProcessContext.chord", offsetof(ProcessContext, chord), 88},
      {"ProcessContext.smpteOffsetSubframes", offsetof(ProcessContext, smpteOffsetSubframes), 92},
      {"ProcessContext.frameRate", offsetof(ProcessContext, frameRate), 96},
      {"ProcessContext.samplesToNextClock", offsetof(ProcessContext, samplesToNextClock), 104},
      {"Chord", sizeof(Chord), 4},
      {"FrameRate", sizeof(FrameRate), 8},
      {"ParameterInfo", sizeof(ParameterInfo), 792},
      {"ParameterInfo.title", offsetof(ParameterInfo, title), 4},
      {"ParameterInfo.shortTitle", offsetof(ParameterInfo, shortTitle), 260},
      {"ParameterInfo.units", offsetof(ParameterInfo, units), 516},
      {"ParameterInfo.stepCount", offsetof(ParameterInfo, stepCount), 772},
      {"ParameterInfo.defaultNormalizedValue", offsetof(ParameterInfo, defaultNormalizedValue), 776},
      {"ParameterInfo.unitId", offsetof(ParameterInfo, unitId), 784},
      {"ParameterInfo.flags", offsetof(ParameterInfo, flags), 788},
      {"UnitInfo", sizeof(UnitInfo), 268},
      {"UnitInfo.name", offsetof(UnitInfo, name), 8},
      {"UnitInfo.programListId", offsetof(UnitInfo, programListId), 264},
      {"ProgramListInfo", sizeof(ProgramListInfo), 264},
      {"ProgramListInfo.programCount", offsetof(ProgramListInfo, programCount), 260},
      {"ViewRect", sizeof(ViewRect), 16},
      {"ViewRect.bottom", offsetof(ViewRect, bottom), 12},
      {"String128", sizeof(String128), 256},
      {"Event", sizeof(Event), 48},
      {"Event.sampleOffset", offsetof(Event, sampleOffset), 4},
      {"Event.ppqPosition", offsetof(Event, ppqPosition), 8},
      {"Event.flags", offsetof(Event, flags), 16},
      {"Event.type", offsetof(Event, type), 18},
      {"Event.noteOn", offsetof(Event, noteOn), 24},
      {"Event.noteOn.pitch", offsetof(Event, noteOn) + offsetof(NoteOnEvent, pitch), 26},
      {"Event.noteOn.tuning", offsetof(Event, noteOn) + offsetof(NoteOnEvent, tuning), 28},
      {"Event.noteOn.velocity", offsetof(Event, noteOn) + offsetof(NoteOnEvent, velocity), 32},
      {"Event.noteOn.length", offsetof(Event, noteOn) + offsetof(NoteOnEvent, length), 36},
      {"Event.noteOn.noteId", offsetof(Event, noteOn) + offsetof(NoteOnEvent, noteId), 40},
      {"Event.noteOff.velocity", offsetof(Event, noteOff) + offsetof(NoteOffEvent, velocity), 28},
      {"Event.noteOff.noteId", offsetof(Event, noteOff) + offsetof(NoteOffEvent, noteId), 32},
      {"Event.noteOff.tuning", offsetof(Event, noteOff) + offsetof(NoteOffEvent, tuning), 36},
      {"Event.data.bytes", offsetof(Event, data) + offsetof(DataEvent, bytes), 32},
      {"Event.polyPressure.pressure", offsetof(Event, polyPressure) + offsetof(PolyPressureEvent, pressure), 28},
      {"Event.polyPressure.noteId", offsetof(Event, polyPressure) + offsetof(PolyPressureEvent, noteId), 32},
      {"Event.noteExpressionValue.value",
       offsetof(Event, noteExpressionValue) + offsetof(NoteExpressionValueEvent, value), 32},
      {"Event.noteExpressionText.text", offsetof(Event, noteExpressionText) + offsetof(NoteExpressionTextEvent, text),
       40},
      {"Event.midiCCOut.channel", offsetof(Event, midiCCOut) + offsetof(LegacyMIDICCOutEvent, channel), 25},
      {"Event.midiCCOut.value2", offsetof(Event, midiCCOut) + offsetof(LegacyMIDICCOutEvent, value2), 27},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists each row that differs. The label
  // is needed because the rows share this source line. When a field grows, later fields of the
  // same struct tend to move too, so look at the first failing row of a struct before the rest.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Writes an id as two uppercase digits per byte, in memory order, so a 16-byte id gives 32
// characters. It swaps nothing: the text shows the bytes as they are stored, which is what the id
// test needs.
std::string hex(const Uid& u) {
  // The position in this string is the value of the digit. The letters must stay uppercase, since
  // the expected strings are uppercase and the comparison is case-sensitive.
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto b : u) {
    // High half first, then the low half: 0xE8 gives 14 and 8, so "E8". Both indexes stay within 0
    // to 15 because the bytes are unsigned.
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// An interface is asked for by the bytes of its id: `query_one` in the host objects compares them
// with `iid` and answers kNoInterface when neither the interface nor FUnknown matches. One wrong
// or swapped byte therefore makes an interface impossible to find, though everything still
// compiles. The first word of IComponent must lie in memory as E8 31 FF 31; stored with the least
// significant byte first it would read 31FF31E8 and fail here.
TEST(Vst3Abi, InterfaceIdsAreStoredWordByWordMostSignificantFirst) {
  EXPECT_EQ(hex(IComponent::iid), "E831FF31F2D54301928EBBEE25697802");
  // The rows hold a copy of each id as `Uid`, not a number, so `Layout` does not fit. An expected
  // string must have exactly 32 digits without dashes or braces, or it cannot equal what `hex`
  // returns.
  const struct {
    const char* name;
    Uid got;
    const char* want;
  } cases[] = {
      {"FUnknown", FUnknown::iid, "0000000000000000C000000000000046"},
      {"IPluginBase", IPluginBase::iid, "22888DDB156E45AE8358B34808190625"},
      {"IPluginFactory", IPluginFactory::iid, "7A4D811C52114A1FAED9D2EE0B43BF9F"},
      {"IPluginFactory2", IPluginFactory2::iid, "0007B650F24B4C0BA464EDB9F00B2ABB"},
      {"IPluginFactory3", IPluginFactory3::iid, "4555A2ABC1234E579B12291036878931"},
      {"IBStream", IBStream::iid, "C3BF6EA2309947529B6BF9901EE33E9B"},
      {"ISizeableStream", ISizeableStream::iid, "04F9549EE02F4E6E87E86A8747F4E17F"},
      {"IComponent", IComponent::iid, "E831FF31F2D54301928EBBEE25697802"},
      {"IAudioProcessor", IAudioProcessor::iid, "42043F99B7DA453CA569E79D9AAEC33D"},
      {"IEditController", IEditController::iid, "DCD7BBE37742448DA874AACC979C759E"},
      {"IComponentHandler", IComponentHandler::iid, "93A0BEA30BD045DB8E890B0CC1E46AC6"},
      {"IConnectionPoint", IConnectionPoint::iid, "70A4156F6E6E4026989148BFAA60D8D1"},
      {"IMessage", IMessage::iid, "936F033BC6C047DBBB0882F813C1E613"},
      {"IAttributeList", IAttributeList::iid, "1E5F0AEBCC7F4533A254401138AD5EE4"},
      {"IHostApplication", IHostApplication::iid, "58E595CCDB2D49698B6AAF8C36A664E5"},
      {"IParameterChanges", IParameterChanges::iid, "A47796630BB64A56B44384A8466FEB9D"},
      {"IParamValueQueue", IParamValueQueue::iid, "01263A18ED074F6F98C9D3564686F9BA"},
      {"IEventList", IEventList::iid, "3A2C4214346349FEB2C4F397B9695A44"},
      {"IUnitInfo", IUnitInfo::iid, "3D4BD6B5913A4FD2A886E768A5EB92C1"},
      {"IMidiMapping", IMidiMapping::iid, "DF0FF9F749B74669B63AB7327ADBF5E5"},
      {"IPlugView", IPlugView::iid, "5BC32507D06049EAA6151B522B755B29"},
      {"IPlugFrame", IPlugFrame::iid, "367FAF01AFA946938D4DA2A0ED0882A3"},
      {"IRunLoop", IRunLoop::iid, "18C3536697764F1A9C5B83857A871389"},
      {"IEventHandler", IEventHandler::iid, "561E65C913A0496F813A2C35654D7983"},
      {"ITimerHandler", ITimerHandler::iid, "10BDD94F41424774821FAD8FECA72CA9"},
  };
  // `hex` returns a std::string, so this compares the text and not two pointers. A failure prints
  // both strings, and the pair of digits that differs gives the byte: digits 2n and 2n + 1,
  // counted from 0, are byte n.
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want) << c.name;
}

// A call through an interface picks its target by table slot, not by name. IBStream's `read` and
// `write` take the same parameter types, so exchanging them in the declaration would compile and
// then run the wrong one. FUnknown takes slots 0 to 2, so an interface derived straight from it
// starts at 3. Deeper ones go on after their base: IPluginBase ends at 4 and IComponent adds its
// first method at 5; IPluginFactory ends at 6, IPluginFactory2 adds 7, IPluginFactory3 adds 8 and
// 9.
TEST(Vst3Abi, MethodSlotsFollowThePublishedOrder) {
  // The same method name may have a different slot in each interface: `setState` is 12 in
  // IComponent and 6 in IEditController. A new row needs a method name that is not overloaded,
  // because `slot_of` deduces its type from the pointer. Keep virtual destructors out of the
  // interfaces: on this ABI one takes two table entries and would push the methods declared after
  // it two slots further.
  const struct {
    const char* name;
    std::size_t got;
    std::size_t want;
  } cases[] = {
      {"FUnknown.queryInterface", slot_of(&FUnknown::queryInterface), 0},
      {"FUnknown.addRef", slot_of(&FUnknown::addRef), 1},
      {"FUnknown.release", slot_of(&FUnknown::release), 2},
      {"IPluginBase.initialize", slot_of(&IPluginBase::initialize), 3},
      {"IPluginBase.terminate", slot_of(&IPluginBase::terminate), 4},
      {"IPluginFactory.getFactoryInfo", slot_of(&IPluginFactory::getFactoryInfo), 3},
      {"IPluginFactory.countClasses", slot_of(&IPluginFactory::countClasses), 4},
      {"IPluginFactory.getClassInfo", slot_of(&IPluginFactory::getClassInfo), 5},
      {"IPluginFactory.createInstance", slot_of(&IPluginFactory::createInstance), 6},
      {"IPluginFactory2.getClassInfo2", slot_of(&IPluginFactory2::getClassInfo2), 7},
      {"IPluginFactory3.getClassInfoUnicode", slot_of(&IPluginFactory3::getClassInfoUnicode), 8},
      {"IPluginFactory3.setHostContext", slot_of(&IPluginFactory3::setHostContext), 9},
      {"IBStream.read", slot_of(&IBStream::read), 3},
      {"IBStream.write", slot_of(&IBStream::write), 4},
      {"IBStream.seek", slot_of(&IBStream::seek), 5},
      {"IBStream.tell", slot_of(&IBStream::tell), 6},
      {"ISizeableStream.getStreamSize", slot_of(&ISizeableStream::getStreamSize), 3},
      {"ISizeableStream.setStreamSize", slot_of(&ISizeableStream::setStreamSize), 4},
      {"IComponent.initialize", slot_of(&IComponent::initialize), 3},
      {"IComponent.getControllerClassId", slot_of(&IComponent::getControllerClassId), 5},
      {"IComponent.setIoMode", slot_of(&IComponent::setIoMode), 6},
      {"IComponent.getBusCount", slot_of(&IComponent::getBusCount), 7},
      {"IComponent.getBusInfo", slot_of(&IComponent::getBusInfo), 8},
      {"IComponent.getRoutingInfo", slot_of(&IComponent::getRoutingInfo), 9},
      {"IComponent.activateBus", slot_of(&IComponent::activateBus), 10},
      {"IComponent.setActive", slot_of(&IComponent::setActive), 11},
      {"IComponent.setState", slot_of(&IComponent::setState), 12},
      {"IComponent.getState", slot_of(&IComponent::getState), 13},
      {"IAudioProcessor.setBusArrangements", slot_of(&IAudioProcessor::setBusArrangements), 3},
      {"IAudioProcessor.getBusArrangement", slot_of(&IAudioProcessor::getBusArrangement), 4},
      {"IAudioProcessor.canProcessSampleSize", slot_of(&IAudioProcessor::canProcessSampleSize), 5},
      {"IAudioProcessor.getLatencySamples", slot_of(&IAudioProcessor::getLatencySamples), 6},
      {"IAudioProcessor.setupProcessing", slot_of(&IAudioProcessor::setupProcessing), 7},
      {"IAudioProcessor.setProcessing", slot_of(&IAudioProcessor::setProcessing), 8},
      {"IAudioProcessor.process", slot_of(&IAudioProcessor::process), 9},
      {"IAudioProcessor.getTailSamples", slot_of(&IAudioProcessor::getTailSamples), 10},
      {"IEditController.setComponentState", slot_of(&IEditController::setComponentState), 5},
      {"IEditController.setState", slot_of(&IEditController::setState), 6},
      {"IEditController.getState", slot_of(&IEditController::getState), 7},
      {"IEditController.getParameterCount", slot_of(&IEditController::getParameterCount), 8},
      {"IEditController.getParameterInfo", slot_of(&IEditController::getParameterInfo), 9},
      {"IEditController.getParamStringByValue", slot_of(&IEditController::getParamStringByValue), 10},
      {"IEditController.getParamValueByString", slot_of(&IEditController::getParamValueByString), 11},
      {"IEditController.normalizedParamToPlain", slot_of(&IEditController::normalizedParamToPlain), 12},
      {"IEditController.plainParamToNormalized", slot_of(&IEditController::plainParamToNormalized), 13},
      {"IEditController.getParamNormalized", slot_of(&IEditController::getParamNormalized), 14},
      {"IEditController.setParamNormalized", slot_of(&IEditController::setParamNormalized), 15},
      {"IEditController.setComponentHandler", slot_of(&IEditController::setComponentHandler), 16},
      {"IEditController.createView", slot_of(&IEditController::createView), 17},
      {"IComponentHandler.beginEdit", slot_of(&IComponentHandler::beginEdit), 3},
      {"IComponentHandler.performEdit", slot_of(&IComponentHandler::performEdit), 4},
      {"IComponentHandler.endEdit", slot_of(&IComponentHandler::endEdit), 5},
      {"IComponentHandler.restartComponent", slot_of(&IComponentHandler::restartComponent), 6},
      {"IConnectionPoint.connect", slot_of(&IConnectionPoint::connect), 3},
      {"IConnectionPoint.disconnect", slot_of(&IConnectionPoint::disconnect), 4},
      {"IConnectionPoint.notify", slot_of(&IConnectionPoint::notify), 5},
      {"IMessage.getMessageID", slot_of(&IMessage::getMessageID), 3},
      {"IMessage.setMessageID", slot_of(&IMessage::setMessageID), 4},
      {"IMessage.getAttributes", slot_of(&IMessage::getAttributes), 5},
      {"IAttributeList.setInt", slot_of(&IAttributeList::setInt), 3},
      {"IAttributeList.getInt", slot_of(&IAttributeList::getInt), 4},
      {"IAttributeList.setFloat", slot_of(&IAttributeList::setFloat), 5},
      {"IAttributeList.getFloat", slot_of(&IAttributeList::getFloat), 6},
      {"IAttributeList.setString", slot_of(&IAttributeList::setString), 7},
      {"IAttributeList.getString", slot_of(&IAttributeList::getString), 8},
      {"IAttributeList.setBinary", slot_of(&IAttributeList::setBinary), 9},
      {"IAttributeList.getBinary", slot_of(&IAttributeList::getBinary), 10},
      {"IHostApplication.getName", slot_of(&IHostApplication::getName), 3},
      {"IHostApplication.createInstance", slot_of(&IHostApplication::createInstance), 4},
      {"IParameterChanges.getParameterCount", slot_of(&IParameterChanges::getParameterCount), 3},
      {"IParameterChanges.getParameterData", slot_of(&IParameterChanges::getParameterData), 4},
      {"IParameterChanges.addParameterData", slot_of(&IParameterChanges::addParameterData), 5},
      {"IParamValueQueue.getParameterId", slot_of(&IParamValueQueue::getParameterId), 3},
      {"IParamValueQueue.getPointCount", slot_of(&IParamValueQueue::getPointCount), 4},
      {"IParamValueQueue.getPoint", slot_of(&IParamValueQueue::getPoint), 5},
      {"IParamValueQueue.addPoint", slot_of(&IParamValueQueue::addPoint), 6},
      {"IEventList.getEventCount", slot_of(&IEventList::getEventCount), 3},
      {"IEventList.getEvent", slot_of(&IEventList::getEvent), 4},
      {"IEventList.addEvent", slot_of(&IEventList::addEvent), 5},
      {"IUnitInfo.getUnitCount", slot_of(&IUnitInfo::getUnitCount), 3},
      {"IUnitInfo.getUnitInfo", slot_of(&IUnitInfo::getUnitInfo), 4},
      {"IUnitInfo.getProgramListCount", slot_of(&IUnitInfo::getProgramListCount), 5},
      {"IUnitInfo.getProgramListInfo", slot_of(&IUnitInfo::getProgramListInfo), 6},
      {"IUnitInfo.getProgramName", slot_of(&IUnitInfo::getProgramName), 7},
      {"IUnitInfo.getProgramInfo", slot_of(&IUnitInfo::getProgramInfo), 8},
      {"IUnitInfo.hasProgramPitchNames", slot_of(&IUnitInfo::hasProgramPitchNames), 9},
      {"IUnitInfo.getProgramPitchName", slot_of(&IUnitInfo::getProgramPitchName), 10},
      {"IUnitInfo.getSelectedUnit", slot_of(&IUnitInfo::getSelectedUnit), 11},
      {"IUnitInfo.selectUnit", slot_of(&IUnitInfo::selectUnit), 12},
      {"IUnitInfo.getUnitByBus", slot_of(&IUnitInfo::getUnitByBus), 13},
      {"IUnitInfo.setUnitProgramData", slot_of(&IUnitInfo::setUnitProgramData), 14},
      {"IMidiMapping.getMidiControllerAssignment", slot_of(&IMidiMapping::getMidiControllerAssignment), 3},
      {"IPlugView.isPlatformTypeSupported", slot_of(&IPlugView::isPlatformTypeSupported), 3},
      {"IPlugView.attached", slot_of(&IPlugView::attached), 4},
      {"IPlugView.removed", slot_of(&IPlugView::removed), 5},
      {"IPlugView.onWheel", slot_of(&IPlugView::onWheel), 6},
      {"IPlugView.onKeyDown", slot_of(&IPlugView::onKeyDown), 7},
      {"IPlugView.onKeyUp", slot_of(&IPlugView::onKeyUp), 8},
      {"IPlugView.getSize", slot_of(&IPlugView::getSize), 9},
      {"IPlugView.onSize", slot_of(&IPlugView::onSize), 10},
      {"IPlugView.onFocus", slot_of(&IPlugView::onFocus), 11},
      {"IPlugView.setFrame", slot_of(&IPlugView::setFrame), 12},
      {"IPlugView.canResize", slot_of(&IPlugView::canResize), 13},
      {"IPlugView.checkSizeConstraint", slot_of(&IPlugView::checkSizeConstraint), 14},
      {"IPlugFrame.resizeView", slot_of(&IPlugFrame::resizeView), 3},
      {"IRunLoop.registerEventHandler", slot_of(&IRunLoop::registerEventHandler), 3},
      {"IRunLoop.unregisterEventHandler", slot_of(&IRunLoop::unregisterEventHandler), 4},
      {"IRunLoop.registerTimer", slot_of(&IRunLoop::registerTimer), 5},
      {"IRunLoop.unregisterTimer", slot_of(&IRunLoop::unregisterTimer), 6},
      {"IEventHandler.onFDIsSet", slot_of(&IEventHandler::onFDIsSet), 3},
      {"ITimerHandler.onTimer", slot_of(&ITimerHandler::onTimer), 3},
  };
  // The pattern of failures helps: a run of rows off by the same amount points to a method added
  // or left out just before the first of them, while two rows with each other's numbers point to
  // an exchanged pair.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// These numbers cross the boundary between host and plug-in as plain integers, so both sides must
// agree on them. They depend on the platform: COM-compatible builds on Windows use HRESULT values
// for the result codes instead. kResultOk and kResultTrue are both 0, so a caller cannot tell them
// apart, and kResultFalse is 1, so a test for non-zero treats it like an error.
TEST(Vst3Abi, ResultCodesAndConstantsHaveTheirLinuxValues) {
  // Some rows are bits and some are plain numbers. The restart flags 8 and 32 can be joined as 40,
  // and kTempoValid with kTimeSigValid gives 1024 + 8192 = 9216. The event type 3 is a number of
  // its own, not 1 and 2 together. 65535 fills an unsigned 16-bit value and would read as -1 from
  // a signed one.
  const struct {
    const char* name;
    // Signed and wide, so that -1 for kNoInterface stays -1; the unsigned `std::size_t` used in
    // the other number tables would turn it into a huge value.
    long long got;
    long long want;
  } cases[] = {
      {"kNoInterface", kNoInterface, -1},
      {"kResultOk", kResultOk, 0},
      {"kResultTrue", kResultTrue, 0},
      {"kResultFalse", kResultFalse, 1},
      {"kInvalidArgument", kInvalidArgument, 2},
      {"kNotImplemented", kNotImplemented, 3},
      {"kInternalError", kInternalError, 4},
      {"kNotInitialized", kNotInitialized, 5},
      {"kOutOfMemory", kOutOfMemory, 6},
      {"kArrMono", static_cast<long long>(kArrMono), 0x80000},
      {"kArrStereo", static_cast<long long>(kArrStereo), 3},
      {"kLatencyChanged", kLatencyChanged, 8},
      {"kMidiCCAssignmentChanged", kMidiCCAssignmentChanged, 32},
      {"kTempoValid", kTempoValid, 1 << 10},
      {"kTimeSigValid", kTimeSigValid, 1 << 13},
      {"kLegacyMIDICCOutEvent", kLegacyMIDICCOutEvent, 65535},
      {"kPolyPressureEvent", kPolyPressureEvent, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
