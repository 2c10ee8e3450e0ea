/*
 * Fixes the memory layouts, table slots, ids and constants through which a host and separately
 * built plug-ins call each other. The module's exported factory creates objects by class id, and
 * queryInterface leads from one interface of an object to another. IComponent and IAudioProcessor
 * carry the audio side, IEditController the parameters and the view, and ProcessData bundles what
 * one block needs. Only make_uid and same_uid have bodies. A change to the order, type or size of
 * a member still compiles here but breaks calls into existing binaries.
 */
#pragma once
// Our declaration of the VST3 binary interface as a host and its plug-ins on
// Linux x86-64 see it: plain C calling convention, an object's first word
// pointing at its table of functions in declaration order (inherited slots
// first, no destructor slot), natural alignment, UTF-16 strings of 128 units.
//
// Interfaces are abstract classes without a virtual destructor, so their
// tables are exactly the published slot orders. One object offering several
// interfaces inherits each, so each has its own table pointer; callers use
// the pointer queryInterface answered.
//
// Ids are written as four 32-bit words and stored each most-significant
// byte first (the order off Windows).
//
// Threads: declarations only; every interface documents its caller below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qor_vst3_abi {

using tresult = std::int32_t;
using TBool = std::uint8_t;
using char8 = char;
using char16 = char16_t;
using FIDString = const char8*;
using ParamID = std::uint32_t;
using ParamValue = double;
using UnitID = std::int32_t;
using ProgramListID = std::int32_t;
using SpeakerArrangement = std::uint64_t;
using Sample32 = float;
using Sample64 = double;
using TSamples = std::int64_t;
using TQuarterNotes = double;
using CtrlNumber = std::int16_t;
using FileDescriptor = int;
using TimerInterval = std::uint64_t;
using String128 = char16[128];

/// 16 stored bytes of a class or interface id.
using Uid = std::array<std::uint8_t, 16>;

/// The stored form of an id written as l1 l2 l3 l4 (each word big-endian).
constexpr Uid make_uid(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3, std::uint32_t l4) noexcept {
  Uid u{};
  const std::uint32_t w[4] = {l1, l2, l3, l4};
  // Word i fills bytes 4i to 4i+3, highest byte first: 0x22888DDB is stored as 22 88 8D DB.
  // Copying the word's memory on x86-64 would give DB 8D 88 22, and no id would match.
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b)
      u[static_cast<std::size_t>(i * 4 + b)] = static_cast<std::uint8_t>(w[i] >> (24 - 8 * b));
  return u;
}

/// Any thread: whether the 16 bytes at `id` are `uid`; a null id is none.
inline bool same_uid(const void* id, const Uid& uid) noexcept {
  // The null test comes first because memcmp must not be given a null pointer. A non-null id must
  // point at 16 readable bytes; it needs no alignment.
  return id != nullptr && std::memcmp(id, uid.data(), uid.size()) == 0;
}

// ---- result codes (an enum counting from -1 off Windows) ----
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
// Shares 0 with kResultOk, so a yes/no answer and a plain success are tested alike. Compare with
// equality: the failures 1 to 6 are positive, and a sign test would take them for success.
inline constexpr tresult kResultTrue = 0;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;

// ---- constants ----
inline constexpr std::int32_t kManyInstances = 0x7FFFFFFF;
// A bit in PFactoryInfo::flags, to be tested with a mask.
inline constexpr std::int32_t kFactoryUnicode = 16;
// Compared with the category text of a class record, which has room for 31 characters and the
// terminator.
inline constexpr char kAudioModuleClass[] = "Audio Module Class";
inline constexpr char kComponentControllerClass[] = "Component Controller Class";
// The name handed to IEditController::createView.
inline constexpr char kEditorViewName[] = "editor";
// The type handed to IPlugView; with it, the void* parent of attached carries an X11 window id
// rather than an address to follow.
inline constexpr char kPlatformX11[] = "X11EmbedWindowID";

enum SeekMode : std::int32_t { kIBSeekSet = 0, kIBSeekCur = 1, kIBSeekEnd = 2 };
// The enums here are unscoped, so their values pass straight into the std::int32_t parameters and
// fields that carry them across the interface.
enum MediaType : std::int32_t { kAudio = 0, kEvent = 1 };
enum BusDirection : std::int32_t { kInput = 0, kOutput = 1 };
enum BusType : std::int32_t { kMain = 0, kAux = 1 };
// A bit in BusInfo::flags.
inline constexpr std::uint32_t kBusDefaultActive = 1;
enum ProcessMode : std::int32_t { kRealtime = 0, kPrefetch = 1, kOffline = 2 };
// Selects which pointer of the union in AudioBusBuffers is in use.
enum SampleSize : std::int32_t { kSample32 = 0, kSample64 = 1 };
inline constexpr SpeakerArrangement kArrEmpty = 0;
// An arrangement has one bit per speaker, so its channel count is the number of set bits. Mono is
// bit 19 alone, not bit 0; stereo is 3, bits 0 and 1.
inline constexpr SpeakerArrangement kArrMono = 0x80000;
inline constexpr SpeakerArrangement kArrStereo = 3;
// Bits of ParameterInfo::flags, which can be set together.
inline constexpr std::int32_t kParamCanAutomate = 1;
inline constexpr std::int32_t kParamIsReadOnly = 2;
// Bits combined in one restartComponent call: 12 reports changed values (4) and a changed latency
// (8) together, so test each bit rather than comparing the whole number.
enum RestartFlag : std::int32_t {
  kReloadComponent = 1,
  kIoChanged = 2,
  kParamValuesChanged = 4,
  kLatencyChanged = 8,
  kParamTitlesChanged = 16,
  kMidiCCAssignmentChanged = 32,
};
// The largest 32-bit value, kept as a marker; the type is unsigned, so a test for a negative id
// would not find it.
inline constexpr ParamID kNoParamId = 0xFFFFFFFF;
inline constexpr UnitID kRootUnitId = 0;
inline constexpr UnitID kNoParentUnitId = -1;
inline constexpr ProgramListID kNoProgramListId = -1;
// Bits of ProcessContext::state. Some report the transport and others say that a field holds a
// usable value: playing with a known tempo is 2 + 1024 = 1026.
enum ContextState : std::uint32_t {
  kPlaying = 1 << 1,
  kCycleActive = 1 << 2,
  kRecording = 1 << 3,
  kSystemTimeValid = 1 << 8,
  kProjectTimeMusicValid = 1 << 9,
  kTempoValid = 1 << 10,
  kBarPositionValid = 1 << 11,
  kCycleValid = 1 << 12,
  kTimeSigValid = 1 << 13,
};
// Continues past the MIDI controllers 0 to 127, so messages that are not control changes can be
// mapped through the same CtrlNumber.
inline constexpr CtrlNumber kAfterTouch = 128;
inline constexpr CtrlNumber kPitchBend = 129;
inline constexpr CtrlNumber kCtrlProgramChange = 130;
inline constexpr CtrlNumber kCtrlQuarterFrame = 132;
// The 16-bit base matches Event::type, whose value names the union member to read.
enum EventType : std::uint16_t {
  kNoteOnEvent = 0,
  kNoteOffEvent = 1,
  kDataEvent = 2,
  kPolyPressureEvent = 3,
  kLegacyMIDICCOutEvent = 65535,
};

// ---- structs ----
struct PFactoryInfo {
  // Text fields are fixed arrays inside the struct, so a longer string must be cut to leave room
  // for the terminator. The three take 448 bytes, which puts flags at offset 448.
  char8 vendor[64];
  char8 url[256];
  char8 email[128];
  std::int32_t flags;
};

// The cid holds the byte order make_uid produces, so same_uid can compare it directly. The struct
// is 116 bytes with no padding.
struct PClassInfo {
  std::uint8_t cid[16];
  std::int32_t cardinality;
  char8 category[32];
  char8 name[64];
};

// Starts with the same fields at the same offsets as PClassInfo and continues from byte 116, to
// 440 bytes in all.
struct PClassInfo2 {
  std::uint8_t cid[16];
  std::int32_t cardinality;
  char8 category[32];
  char8 name[64];
  std::uint32_t classFlags;
  char8 subCategories[128];
  char8 vendor[64];
  char8 version[64];
  char8 sdkVersion[64];
};

// Only name, vendor, version and sdkVersion are UTF-16; category and subCategories stay 8-bit. The
// wider name moves classFlags to offset 180, so this cannot be read as a PClassInfo2.
struct PClassInfoW {
  std::uint8_t cid[16];
  std::int32_t cardinality;
  char8 category[32];
  char16 name[64];
  std::uint32_t classFlags;
  char8 subCategories[128];
  char16 vendor[64];
  char16 version[64];
  char16 sdkVersion[64];
};

// mediaType, direction and busType hold the values of the enums above. The name takes 256 bytes,
// so busType lies at offset 268.
struct BusInfo {
  std::int32_t mediaType;
  std::int32_t direction;
  std::int32_t channelCount;
  String128 name;
  std::int32_t busType;
  std::uint32_t flags;
};

struct RoutingInfo {
  std::int32_t mediaType;
  std::int32_t busIndex;
  std::int32_t channel;
};

// Three 4-byte fields are followed by 4 bytes of padding, so sampleRate lies at offset 16. Packing
// the struct would move it to 12.
struct ProcessSetup {
  std::int32_t processMode;
  std::int32_t symbolicSampleSize;
  std::int32_t maxSamplesPerBlock;
  double sampleRate;
};

// One bit of silenceFlags stands for each channel, bit 0 for the first. The union does not record
// which pointer is valid; symbolicSampleSize in the block's ProcessData decides that.
struct AudioBusBuffers {
  std::int32_t numChannels;
  std::uint64_t silenceFlags;
  union {
    Sample32** channelBuffers32;
    Sample64** channelBuffers64;
  };
};

struct Chord {
  std::uint8_t keyNote;
  std::uint8_t rootNote;
  std::int16_t chordMask;
};

struct FrameRate {
  std::uint32_t framesPerSecond;
  std::uint32_t flags;
};

// Read a field that has a validity bit only when that bit is set in state, such as tempo with
// kTempoValid. Four bytes of padding follow state, which puts sampleRate at offset 8.
struct ProcessContext {
  std::uint32_t state;
  double sampleRate;
  TSamples projectTimeSamples;
  std::int64_t systemTime;
  // The spelling of a member has no effect on the binary layout; its place and type do.
  TSamples continousTimeSamples;
  TQuarterNotes projectTimeMusic;
  TQuarterNotes barPositionMusic;
  TQuarterNotes cycleStartMusic;
  TQuarterNotes cycleEndMusic;
  double tempo;
  std::int32_t timeSigNumerator;
  std::int32_t timeSigDenominator;
  Chord chord;
  std::int32_t smpteOffsetSubframes;
  FrameRate frameRate;
  std::int32_t samplesToNextClock;
};

// The fields are not in the same order as in NoteOffEvent: offset 4 holds the tuning here and the
// velocity there, so reading the wrong union member gives plausible but wrong numbers.
struct NoteOnEvent {
  std::int16_t channel;
  std::int16_t pitch;
  float tuning;
  float velocity;
  std::int32_t length;
  std::int32_t noteId;
};

struct NoteOffEvent {
  std::int16_t channel;
  std::int16_t pitch;
  float velocity;
  std::int32_t noteId;
  float tuning;
};

// The event carries a pointer and a length, not the bytes, so the data must stay alive while the
// receiver reads it.
struct DataEvent {
  std::uint32_t size;
  std::uint32_t type;
  const std::uint8_t* bytes;
};

struct PolyPressureEvent {
  std::int16_t channel;
  std::int16_t pitch;
  float pressure;
  std::int32_t noteId;
};

struct NoteExpressionValueEvent {
  std::uint32_t typeId;
  std::int32_t noteId;
  double value;
};

// At 24 bytes this is the largest member of the union in Event and sets its size; 4 bytes of
// padding precede text.
struct NoteExpressionTextEvent {
  std::uint32_t typeId;
  std::int32_t noteId;
  std::uint32_t textLen;
  const char16* text;
};

struct LegacyMIDICCOutEvent {
  // Unsigned, unlike the fields after it, since numbers such as kPitchBend (129) do not fit in a
  // signed byte.
  std::uint8_t controlNumber;
  std::int8_t channel;
  std::int8_t value;
  std::int8_t value2;
};

// sampleOffset counts frames from the start of the block. type must be set to match the union
// member filled in, as nothing else tells them apart. The union begins at offset 24, after 4 bytes
// of padding, and the struct is 48 bytes.
struct Event {
  std::int32_t busIndex;
  std::int32_t sampleOffset;
  TQuarterNotes ppqPosition;
  std::uint16_t flags;
  std::uint16_t type;
  union {
    NoteOnEvent noteOn;
    NoteOffEvent noteOff;
    DataEvent data;
    PolyPressureEvent polyPressure;
    NoteExpressionValueEvent noteExpressionValue;
    NoteExpressionTextEvent noteExpressionText;
    LegacyMIDICCOutEvent midiCCOut;
  };
};

// Normalized values run from 0 to 1. A stepCount of 0 means continuous, and n means n + 1
// positions: 1 is a switch.
struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  std::int32_t stepCount;
  ParamValue defaultNormalizedValue;
  UnitID unitId;
  std::int32_t flags;
};

struct UnitInfo {
  UnitID id;
  // kNoParentUnitId for a unit with nothing above it, as the root unit has.
  UnitID parentUnitId;
  String128 name;
  ProgramListID programListId;
};

struct ProgramListInfo {
  ProgramListID id;
  String128 name;
  std::int32_t programCount;
};

// Holds edges, not a size: left 10 and right 410 make a width of 400.
struct ViewRect {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};

// A pointer to the incomplete type is enough for IAudioProcessor::process; the struct itself
// follows once the interfaces it points to are declared.
struct ProcessData;

// ---- interfaces ----
// Slot order is declaration order; do not reorder, insert or add a destructor.

class FUnknown {
 public:
  // Each interface declares its own iid, hiding the inherited one, so IComponent::iid does not
  // fall back to a base's id. Being static, it adds nothing to the object.
  static constexpr Uid iid = make_uid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
  // A successful answer carries a reference the caller must release. The pointer may differ from
  // the one asked, so cast obj to the interface that was requested and no other.
  virtual tresult queryInterface(const std::uint8_t* iid, void** obj) = 0;
  virtual std::uint32_t addRef() = 0;
  // The object ends itself when its count reaches zero. With no virtual destructor in the table,
  // deleting through an interface pointer would be undefined.
  virtual std::uint32_t release() = 0;
};

// Slots 0 to 2 come from FUnknown, so initialize is slot 3 and terminate slot 4 in each interface
// derived from this one.
class IPluginBase : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;
};

class IPluginFactory : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  // Returns a count, not a tresult; valid indices for the class info calls run from 0 to one less.
  virtual std::int32_t countClasses() = 0;
  virtual tresult getClassInfo(std::int32_t index, PClassInfo* info) = 0;
  // Both ids point at 16 stored bytes. The first picks the class, the second the interface wanted
  // in obj, which arrives with a reference for the caller.
  virtual tresult createInstance(const std::uint8_t* cid, const std::uint8_t* iid, void** obj) = 0;
};

// Adds slot 7 to the same table. A factory offering only IPluginFactory ends at slot 6, so ask
// queryInterface for this id first; a plain cast could call past the end of its table.
class IPluginFactory2 : public IPluginFactory {
 public:
  static constexpr Uid iid = make_uid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
  virtual tresult getClassInfo2(std::int32_t index, PClassInfo2* info) = 0;
};

class IPluginFactory3 : public IPluginFactory2 {
 public:
  static constexpr Uid iid = make_uid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
  virtual tresult getClassInfoUnicode(std::int32_t index, PClassInfoW* info) = 0;
  virtual tresult setHostContext(FUnknown* context) = 0;
};

/// Host: a byte stream handed to getState and setState.
class IBStream : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
  // The count may fall short of the request, as at the end of the data, so go by bytesRead and not
  // by the result code alone.
  virtual tresult read(void* buffer, std::int32_t bytes, std::int32_t* bytesRead) = 0;
  virtual tresult write(void* buffer, std::int32_t bytes, std::int32_t* bytesWritten) = 0;
  // mode takes a SeekMode value, and result receives the new position measured from the start.
  virtual tresult seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) = 0;
  virtual tresult tell(std::int64_t* pos) = 0;
};

// Separate from IBStream, so a stream may lack it: ask the stream through queryInterface and allow
// for a refusal.
class ISizeableStream : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x04F9549E, 0xE02F4E6E, 0x87E86A87, 0x47F4E17F);
  virtual tresult getStreamSize(std::int64_t* size) = 0;
  virtual tresult setStreamSize(std::int64_t size) = 0;
};

class IComponent : public IPluginBase {
 public:
  static constexpr Uid iid = make_uid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
  // Writes 16 bytes into the caller's buffer; the factory's createInstance takes them to make the
  // matching controller.
  virtual tresult getControllerClassId(std::uint8_t* classId) = 0;
  virtual tresult setIoMode(std::int32_t mode) = 0;
  // type is a MediaType and dir a BusDirection. The answer bounds the index for getBusInfo and
  // activateBus with the same pair.
  virtual std::int32_t getBusCount(std::int32_t type, std::int32_t dir) = 0;
  virtual tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, BusInfo* bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo* inInfo, RoutingInfo* outInfo) = 0;
  virtual tresult activateBus(std::int32_t type, std::int32_t dir, std::int32_t index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  // setState comes before getState in the table. The two have the same signature, so swapping them
  // would compile and make a save call load.
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
};

// Derives from FUnknown and not IPluginBase, so it has no initialize of its own; the component it
// belongs to is initialized through IComponent.
class IAudioProcessor : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
  // A plug-in may refuse the proposal; getBusArrangement then tells what it uses instead.
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, std::int32_t numIns, SpeakerArrangement* outputs,
                                     std::int32_t numOuts) = 0;
  virtual tresult getBusArrangement(std::int32_t dir, std::int32_t index, SpeakerArrangement* arr) = 0;
  virtual tresult canProcessSampleSize(std::int32_t symbolicSampleSize) = 0;
  // Returns a number of samples, so there is no error code to test. The host uses it to line up
  // parallel signals.
  virtual std::uint32_t getLatencySamples() = 0;
  // Called while the component is inactive, followed by setActive and then setProcessing. The
  // plug-in can size its buffers from maxSamplesPerBlock, so later blocks must not be longer.
  virtual tresult setupProcessing(ProcessSetup* setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  // Runs on the audio thread in real-time use, so an implementation should not block or allocate
  // here.
  virtual tresult process(ProcessData* data) = 0;
  virtual std::uint32_t getTailSamples() = 0;
};

class IComponentHandler;
class IPlugView;

class IEditController : public IPluginBase {
 public:
  static constexpr Uid iid = make_uid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
  // Takes the component's state, not the controller's own, so the controller can show the same
  // values; setState restores what the controller itself saved.
  virtual tresult setComponentState(IBStream* state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual std::int32_t getParameterCount() = 0;
  virtual tresult getParameterInfo(std::int32_t index, ParameterInfo* info) = 0;
  // An array parameter is really a pointer, so sizeof on string gives 8 and not 256; the caller
  // must provide all 128 units.
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
  virtual tresult getParamValueByString(ParamID id, char16* string, ParamValue* valueNormalized) = 0;
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  // Carries a value from host to controller. An edit made by the user in the view goes the other
  // way, through IComponentHandler::performEdit.
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  // Answers a raw pointer, null when there is no such view; the caller owns one reference to it.
  virtual IPlugView* createView(FIDString name) = 0;
};

/// Host: told of the controller's edits and restart requests (UI thread).
class IComponentHandler : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
  // Opens a gesture that endEdit closes, so the performEdit calls between them for the same id can
  // be taken as one change.
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(std::int32_t flags) = 0;
};

class IAttributeList : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);
  virtual tresult setInt(const char* id, std::int64_t value) = 0;
  virtual tresult getInt(const char* id, std::int64_t* value) = 0;
  virtual tresult setFloat(const char* id, double value) = 0;
  virtual tresult getFloat(const char* id, double* value) = 0;
  virtual tresult setString(const char* id, const char16* string) = 0;
  // The size is in bytes, not characters: a buffer of 128 units is passed as 256.
  virtual tresult getString(const char* id, char16* string, std::uint32_t sizeInBytes) = 0;
  virtual tresult setBinary(const char* id, const void* data, std::uint32_t sizeInBytes) = 0;
  // Hands out a pointer to the list's own bytes instead of filling a buffer, so copy them if they
  // must outlast the list.
  virtual tresult getBinary(const char* id, const void** data, std::uint32_t* sizeInBytes) = 0;
};

class IMessage : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
  virtual FIDString getMessageID() = 0;
  virtual void setMessageID(FIDString id) = 0;
  virtual IAttributeList* getAttributes() = 0;
};

class IConnectionPoint : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
  // Links one direction only, so the host connects component to controller and controller to
  // component, and undoes both before terminate.
  virtual tresult connect(IConnectionPoint* other) = 0;
  virtual tresult disconnect(IConnectionPoint* other) = 0;
  virtual tresult notify(IMessage* message) = 0;
};

/// Host: the context given to initialize.
class IHostApplication : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
  virtual tresult getName(String128 name) = 0;
  // Has the signature of the factory's call but another slot. A plug-in uses it to get host
  // objects such as an IMessage.
  virtual tresult createInstance(const std::uint8_t* cid, const std::uint8_t* iid, void** obj) = 0;
};

// Holds the changes of one parameter within one block, with each point's offset counted in frames
// from the block's start.
class IParamValueQueue : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
  virtual ParamID getParameterId() = 0;
  virtual std::int32_t getPointCount() = 0;
  virtual tresult getPoint(std::int32_t index, std::int32_t* sampleOffset, ParamValue* value) = 0;
  virtual tresult addPoint(std::int32_t sampleOffset, ParamValue value, std::int32_t* index) = 0;
};

class IParameterChanges : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
  virtual std::int32_t getParameterCount() = 0;
  virtual IParamValueQueue* getParameterData(std::int32_t index) = 0;
  // Takes the id by pointer and answers the queue to fill, writing its position to index. The
  // queue belongs to this object.
  virtual IParamValueQueue* addParameterData(const ParamID* id, std::int32_t* index) = 0;
};

class IEventList : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
  virtual std::int32_t getEventCount() = 0;
  // Fills an Event supplied by the caller, but a pointer inside it, such as DataEvent::bytes,
  // still refers to memory held elsewhere.
  virtual tresult getEvent(std::int32_t index, Event* e) = 0;
  virtual tresult addEvent(Event* e) = 0;
};

class IUnitInfo : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1);
  virtual std::int32_t getUnitCount() = 0;
  virtual tresult getUnitInfo(std::int32_t unitIndex, UnitInfo* info) = 0;
  virtual std::int32_t getProgramListCount() = 0;
  // Takes a position in the list of lists, while getProgramName and the calls after it take the
  // ProgramListID found in info. The two numbers need not agree.
  virtual tresult getProgramListInfo(std::int32_t listIndex, ProgramListInfo* info) = 0;
  virtual tresult getProgramName(ProgramListID listId, std::int32_t programIndex, String128 name) = 0;
  virtual tresult getProgramInfo(ProgramListID listId, std::int32_t programIndex, const char* attributeId,
                                 String128 attributeValue) = 0;
  virtual tresult hasProgramPitchNames(ProgramListID listId, std::int32_t programIndex) = 0;
  virtual tresult getProgramPitchName(ProgramListID listId, std::int32_t programIndex, std::int16_t midiPitch,
                                      String128 name) = 0;
  virtual UnitID getSelectedUnit() = 0;
  virtual tresult selectUnit(UnitID unitId) = 0;
  virtual tresult getUnitByBus(std::int32_t type, std::int32_t dir, std::int32_t busIndex, std::int32_t channel,
                               UnitID* unitId) = 0;
  virtual tresult setUnitProgramData(std::int32_t listOrUnitId, std::int32_t programIndex, IBStream* data) = 0;
};

class IMidiMapping : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);
  // VST3 has no input event for control changes, so the host asks which parameter a controller
  // drives and sends a parameter change instead. Anything but kResultOk means no assignment.
  virtual tresult getMidiControllerAssignment(std::int32_t busIndex, std::int16_t channel, CtrlNumber midiController,
                                              ParamID* id) = 0;
};

class IPlugFrame;

class IPlugView : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
  virtual tresult isPlatformTypeSupported(FIDString type) = 0;
  // The type should first have passed isPlatformTypeSupported, and the frame be set, so the view
  // can ask for a resize or a run loop while it attaches. removed must come before parent goes
  // away.
  virtual tresult attached(void* parent, FIDString type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(char16 key, std::int16_t keyCode, std::int16_t modifiers) = 0;
  virtual tresult onKeyUp(char16 key, std::int16_t keyCode, std::int16_t modifiers) = 0;
  virtual tresult getSize(ViewRect* size) = 0;
  virtual tresult onSize(ViewRect* newSize) = 0;
  virtual tresult onFocus(TBool state) = 0;
  virtual tresult setFrame(IPlugFrame* frame) = 0;
  virtual tresult canResize() = 0;
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;
};

/// Host: the view's frame (UI thread).
class IPlugFrame : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
  // A request from the view: the host resizes its window and then calls the view's onSize.
  virtual tresult resizeView(IPlugView* view, ViewRect* newSize) = 0;
};

/// Plug-in (Linux): called on the UI thread while its descriptor is readable.
class IEventHandler : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
  virtual void onFDIsSet(FileDescriptor fd) = 0;
};

/// Plug-in (Linux): called on the UI thread at each timer tick.
class ITimerHandler : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);
  virtual void onTimer() = 0;
};

/// Host (Linux): the run loop a view asks its frame or the host context for.
class IRunLoop : public FUnknown {
 public:
  static constexpr Uid iid = make_uid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
  virtual tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
  // Takes no descriptor, so a handler registered for two of them cannot drop just one here.
  virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
  virtual tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
  virtual tresult unregisterTimer(ITimerHandler* handler) = 0;
};

// The buffers and interface pointers are lent for the duration of the call, so a plug-in must not
// keep them. Five 4-byte fields and 4 bytes of padding put inputs at offset 24, and the struct is
// 80 bytes.
struct ProcessData {
  std::int32_t processMode;
  std::int32_t symbolicSampleSize;
  std::int32_t numSamples;
  std::int32_t numInputs;
  std::int32_t numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};

/// The module's exports, plain C and unmangled.
using ModuleEntryFn = bool (*)(void* handle);
using ModuleExitFn = bool (*)();
using GetPluginFactoryFn = IPluginFactory* (*)();

}  // namespace qor_vst3_abi
