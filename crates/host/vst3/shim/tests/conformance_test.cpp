// Every test bundle of the build against the rules of the published VST3
// interface, each module opened as the child opens it (through the flat
// layer) and its objects then driven directly. A healthy bundle keeps every
// rule; a fault bundle breaks the rules its name says and no other. Faults
// that crash, abort or hang stay with the scan and hosting tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qor_vst3_abi/abi.hpp"
#include "qor_vst3_shim/host_objects.hpp"
#include "qor_vst3_shim/shim.hpp"

namespace conformance_test {
namespace {

namespace fs = std::filesystem;
namespace v3 = qor_vst3_abi;
namespace shim = qor_vst3_shim;

using Rules = std::set<std::string>;

/// The rules a class broke, each with what was seen.
struct Verdict {
  // A set, so a rule broken in several places counts once. The test compares this set, joined to a
  // string, with what the class's name promises.
  Rules broken;
  // One entry for each failure, repeats included, in the order seen; they are printed when the
  // broken rules are not the expected ones.
  std::vector<std::string> notes;
  void fail(const std::string& rule, const std::string& why) {
    broken.insert(rule);
    notes.push_back(rule + ": " + why);
  }
};

/// Runs one call of the plug-in; a refusal or a throw breaks `rule`.
template <class F>
bool step(Verdict& v, const char* rule, const char* what, F&& call) {
  // The catch-all keeps a throw of the plug-in inside this step, so check_class still reaches its
  // teardown and its reference checks. True comes back for a call that succeeded and nothing else,
  // which lets callers chain steps with && and stop at the first that fails.
  try {
    if (call()) return true;
    v.fail(rule, std::string(what) + " refused");
  } catch (...) {
    v.fail(rule, std::string(what) + " threw");
  }
  return false;
}

/// The host context, counting the references the plug-in holds on it; the
/// rest of its work is the layer's own context's.
class Context final : public v3::IHostApplication {
 public:
  // The two ids answered here give this object and count a reference. Other ids go to the layer's
  // global context, and references taken through those answers do not show in `held`.
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    if (obj == nullptr) return v3::kInvalidArgument;
    if (v3::same_uid(iid, v3::IHostApplication::iid) || v3::same_uid(iid, v3::FUnknown::iid)) {
      *obj = this;
      ++held;
      return v3::kResultOk;
    }
    return shim::HostApplication::global().queryInterface(iid, obj);
  }
  // The count starts at 0 because the test takes no reference of its own, so 0 after terminate
  // means the plug-in gave back all it took. Reaching 0 deletes nothing: the object is a local of
  // check_class and must outlive the plug-in's last release.
  std::uint32_t addRef() override { return static_cast<std::uint32_t>(++held); }
  std::uint32_t release() override { return static_cast<std::uint32_t>(--held); }
  v3::tresult getName(v3::String128 name) override { return shim::HostApplication::global().getName(name); }
  v3::tresult createInstance(const std::uint8_t* cid, const std::uint8_t* iid, void** obj) override {
    return shim::HostApplication::global().createInstance(cid, iid, obj);
  }
  // Atomic, so counts are not lost should a plug-in take or drop references from a thread of its
  // own.
  std::atomic<int> held{0};
};

struct Face {
  const char* name;
  const v3::Uid* iid;
};
// FUnknown must stay first: check_interfaces asks for the identity through kFaces[0] and
// recognises it by that entry's address.
const Face kFaces[] = {{"FUnknown", &v3::FUnknown::iid},
                       {"IPluginBase", &v3::IPluginBase::iid},
                       {"IComponent", &v3::IComponent::iid},
                       {"IAudioProcessor", &v3::IAudioProcessor::iid},
                       {"IEditController", &v3::IEditController::iid},
                       {"IConnectionPoint", &v3::IConnectionPoint::iid},
                       {"IUnitInfo", &v3::IUnitInfo::iid},
                       {"IMidiMapping", &v3::IMidiMapping::iid}};

// A pointer that comes back carries a reference the caller must release; null carries none.
// Reading the answer as FUnknown works for each interface in the table because its method table
// begins with FUnknown's three methods.
v3::FUnknown* ask(v3::FUnknown* obj, const Face& f) {
  void* p = nullptr;
  if (obj->queryInterface(f.iid->data(), &p) != v3::kResultOk) return nullptr;
  return static_cast<v3::FUnknown*>(p);
}

/// queryInterface of one object: every interface it answers is answered
/// through each of the others, IPluginBase by a component or controller,
/// and FUnknown through each is one pointer.
void check_interfaces(Verdict& v, v3::FUnknown* obj, const std::string& what) {
  // Holds one reference for each interface answered, kept until the end so that the pointers stay
  // good through all the cross queries.
  std::vector<std::pair<const Face*, v3::FUnknown*>> got;
  for (const auto& f : kFaces)
    if (v3::FUnknown* p = ask(obj, f)) got.emplace_back(&f, p);
  const auto answers = [&](std::string_view name) {
    return std::any_of(got.begin(), got.end(), [&](const auto& g) { return g.first->name == name; });
  };
  if ((answers("IComponent") || answers("IEditController")) && !answers("IPluginBase"))
    v.fail("query", what + " does not answer IPluginBase");
  // The pointer the others are measured against. Only FUnknown pointers are compared, as an object
  // may answer its other interfaces at different addresses.
  v3::FUnknown* identity = got.empty() ? nullptr : ask(got.front().second, kFaces[0]);
  for (const auto& [face, p] : got) {
    // The inner loop includes the interface itself, so three answered interfaces make nine
    // queries.
    for (const auto& [other, unused] : got) {
      v3::FUnknown* q = ask(p, *other);
      // A missing answer breaks "query", even for FUnknown; "identity" is broken only by an
      // FUnknown that is answered with a different pointer.
      if (q == nullptr) v.fail("query", what + " answers " + other->name + " but not through " + face->name);
      else if (other == &kFaces[0] && q != identity)
        v.fail("identity", what + " answers another FUnknown through " + face->name);
      // Each answer is given back at once. A reference left here would make the final release in
      // check_class return more than 0 and blame the plug-in for it.
      if (q != nullptr) q->release();
    }
  }
  if (identity != nullptr) identity->release();
  for (auto& g : got) g.second->release();
}

/// A stream of the layer's with the plug-in's bytes, checked for the
/// references the plug-in left on it.
bool read_state(Verdict& v, const std::string& what, const char* rule,
                const std::function<v3::tresult(v3::IBStream*)>& get, std::vector<std::uint8_t>& bytes) {
  // Made with new because its life goes by its references: it starts with one, ours, and ends with
  // the release below if the plug-in kept none.
  auto* s = new shim::MemoryStream;
  const bool ok = step(v, rule, (what + " getState").c_str(), [&] { return get(s) == v3::kResultOk; });
  // Copied out before the release, since the bytes belong to the stream. This happens after a
  // refusal too, so the caller must go by the returned bool and not by the contents.
  bytes.assign(s->data(), s->data() + s->size());
  // One is our own reference, so any other number means the plug-in's addRef and release calls on
  // the stream did not balance.
  if (s->refs() != 1) v.fail("references", what + " getState left a reference on the stream");
  s->release();
  return ok;
}

bool give_state(Verdict& v, const std::string& what, const char* rule,
                const std::function<v3::tresult(v3::IBStream*)>& set, const std::vector<std::uint8_t>& bytes) {
  // This constructor makes a view of the caller's bytes and refuses writes, so the vector must
  // stay unchanged for as long as the stream is in use.
  auto* s = new shim::MemoryStream(bytes.data(), bytes.size());
  const bool ok = step(v, rule, (what + " setState").c_str(), [&] { return set(s) == v3::kResultOk; });
  if (s->refs() != 1) v.fail("references", what + " setState left a reference on the stream");
  s->release();
  return ok;
}

/// getState, setState of those bytes, getState again: the same bytes.
void round_trip(Verdict& v, const std::string& what, const std::function<v3::tresult(v3::IBStream*)>& get,
                const std::function<v3::tresult(v3::IBStream*)>& set) {
  // A refusal ends the trip, as the later steps would have nothing sound to compare. All three
  // steps report under "state", so a class failing in getState or in setState breaks the same
  // single rule.
  std::vector<std::uint8_t> first, again;
  if (!read_state(v, what, "state", get, first)) return;
  if (!give_state(v, what, "state", set, first)) return;
  if (read_state(v, what, "state", get, again) && again != first)
    v.fail("state", what + " answers other bytes after its own were given back");
}

/// Buses: each one described, none past the last; stereo asked for; the
/// channel counts the plug-in settles on, per direction.
std::array<std::vector<int>, 2> check_buses(Verdict& v, v3::IComponent* comp, v3::IAudioProcessor* proc) {
  for (std::int32_t type : {v3::kAudio, v3::kEvent})
    for (std::int32_t dir : {v3::kInput, v3::kOutput}) {
      const std::int32_t n = comp->getBusCount(type, dir);
      // One index past the count is asked on purpose. With two buses, 0 and 1 must be answered and
      // 2 refused; with none, index 0 must be refused.
      for (std::int32_t i = 0; i <= n; ++i) {
        v3::BusInfo info{};
        const bool ok = comp->getBusInfo(type, dir, i, &info) == v3::kResultOk;
        if (i < n && !ok) v.fail("buses", "getBusInfo refuses bus " + std::to_string(i));
        if (i == n && ok) v.fail("buses", "getBusInfo answers a bus past the last");
      }
    }
  // Indexed by the direction constant, inputs at 0 and outputs at 1, which is how check_blocks
  // reads it.
  std::array<std::vector<int>, 2> channels;
  std::vector<v3::SpeakerArrangement> ins(static_cast<std::size_t>(comp->getBusCount(v3::kAudio, v3::kInput)),
                                          v3::kArrStereo);
  std::vector<v3::SpeakerArrangement> outs(static_cast<std::size_t>(comp->getBusCount(v3::kAudio, v3::kOutput)),
                                           v3::kArrStereo);
  // The result is not judged, as a plug-in may turn stereo down. What it settled on is read back
  // below, and the buffers are sized from that and not from what was asked.
  proc->setBusArrangements(ins.data(), static_cast<std::int32_t>(ins.size()), outs.data(),
                           static_cast<std::int32_t>(outs.size()));
  for (std::int32_t dir : {v3::kInput, v3::kOutput}) {
    const std::size_t n = dir == v3::kInput ? ins.size() : outs.size();
    for (std::size_t i = 0; i < n; ++i) {
      // Starts at 0, so a bus whose arrangement is not answered counts as having no channels.
      v3::SpeakerArrangement a = 0;
      proc->getBusArrangement(dir, static_cast<std::int32_t>(i), &a);
      // An arrangement holds one bit for each speaker, so the number of set bits is the channel
      // count: stereo has two bits set and gives 2.
      channels[static_cast<std::size_t>(dir)].push_back(__builtin_popcountll(a));
      // Activation follows the arrangement, so the channel count is settled before the bus is
      // switched on, and both come before setActive in check_class.
      comp->activateBus(v3::kAudio, dir, static_cast<std::int32_t>(i), 1);
    }
  }
  for (std::int32_t i = 0; i < comp->getBusCount(v3::kEvent, v3::kInput); ++i)
    comp->activateBus(v3::kEvent, v3::kInput, i, 1);
  return channels;
}

// kFrames is also the largest block promised in setupProcessing, so the blocks run at the full
// agreed size: 8 of 512, or 4096 frames in all.
constexpr int kBlocks = 8, kFrames = 512;

/// Eight blocks: a tone in the first four (a note from block 0 to block 2
/// for an instrument), silence flagged in the rest; before each block every
/// output sample is NaN. Each block must write every output channel and flag
/// exactly its channels of zeros.
void check_blocks(Verdict& v, v3::IComponent* comp, v3::IAudioProcessor* proc,
                  const std::array<std::vector<int>, 2>& channels) {
  // `lines` owns the samples and `ptrs` points into them in channel order, the form a bus buffer
  // needs. The pointers hold as long as no line is resized; moving a Bus leaves the samples where
  // they are.
  struct Bus {
    std::vector<std::vector<float>> lines;
    std::vector<float*> ptrs;
  };
  const auto make = [](const std::vector<int>& counts) {
    std::vector<Bus> buses(counts.size());
    for (std::size_t b = 0; b < counts.size(); ++b) {
      buses[b].lines.assign(static_cast<std::size_t>(counts[b]), std::vector<float>(kFrames));
      for (auto& l : buses[b].lines) buses[b].ptrs.push_back(l.data());
    }
    return buses;
  };
  std::vector<Bus> ins = make(channels[0]), outs = make(channels[1]);
  std::vector<v3::AudioBusBuffers> in_bufs(ins.size()), out_bufs(outs.size());
  shim::Changes changes;
  // Room for output changes of eight different parameters in a block; a further parameter is
  // answered with null. The number must agree with `capacity` below.
  shim::OutQueue out_queues[8];
  shim::OutChanges out_changes;
  out_changes.queues = out_queues;
  out_changes.capacity = 8;
  v3::Event slots[2]{};
  shim::FixedEvents events;
  events.slots = slots;
  events.capacity = 2;
  // Judged by an event input alone, so an effect that has one is sent the notes as well as the
  // tone.
  const bool instrument = comp->getBusCount(v3::kEvent, v3::kInput) > 0;
  v3::ProcessContext context{};
  // Must agree with the rate given to setupProcessing in check_class.
  context.sampleRate = 48000;
  for (int k = 0; k < kBlocks; ++k) {
    const bool tone = k < kBlocks / 2;
    for (std::size_t b = 0; b < ins.size(); ++b) {
      // The phase runs on across blocks: block 1 starts at frame 512, where block 0 left off, so
      // there is no jump at the edge. A step of 0.05 radians a frame is about 382 Hz at 48 kHz,
      // with a peak of 0.25.
      for (auto& l : ins[b].lines)
        for (int n = 0; n < kFrames; ++n)
          l[static_cast<std::size_t>(n)] = tone ? 0.25f * static_cast<float>(std::sin(0.05 * (k * kFrames + n))) : 0.0f;
      // Silent blocks set all 64 flag bits, which covers any channel count a mask can hold; tone
      // blocks set none.
      in_bufs[b] = {static_cast<std::int32_t>(ins[b].ptrs.size()), tone ? 0 : ~std::uint64_t{0}, {ins[b].ptrs.data()}};
    }
    for (std::size_t b = 0; b < outs.size(); ++b) {
      // Refilled before each block, because samples left from the last block would pass for fresh
      // output, and zeros would pass for silence the plug-in never wrote.
      for (auto& l : outs[b].lines) std::fill(l.begin(), l.end(), std::numeric_limits<float>::quiet_NaN());
      // The flags go back to 0 each time, so a set bit afterwards was set by the plug-in in this
      // very block.
      out_bufs[b] = {static_cast<std::int32_t>(outs[b].ptrs.size()), 0, {outs[b].ptrs.data()}};
    }
    // Without this reset the note of an earlier block would be delivered again.
    events.count = 0;
    // The note starts at frame 0 and ends at frame 1024, the first frame of block 2, so it sounds
    // for two whole blocks.
    if (instrument && (k == 0 || k == 2)) {
      v3::Event& e = slots[events.count++];
      e = {};
      e.type = k == 0 ? v3::kNoteOnEvent : v3::kNoteOffEvent;
      // Note 60 on channel 0 at velocity 0.8. The id is -1, meaning none, so the plug-in has to
      // pair this with the note-off by channel and pitch.
      if (k == 0) e.noteOn = {0, 60, 0.0f, 0.8f, 0, -1};
      else e.noteOff = {0, 60, 0.0f, -1, 0.0f};
    }
    // Gives the eight queues back for this block; otherwise they would stay taken by the
    // parameters of earlier blocks.
    out_changes.count = 0;
    v3::ProcessData d{};
    d.processMode = v3::kRealtime;
    d.symbolicSampleSize = v3::kSample32;
    d.numSamples = kFrames;
    d.numInputs = static_cast<std::int32_t>(in_bufs.size());
    d.numOutputs = static_cast<std::int32_t>(out_bufs.size());
    // A plug-in with no bus in a direction gets null and a count of 0.
    d.inputs = in_bufs.empty() ? nullptr : in_bufs.data();
    d.outputs = out_bufs.empty() ? nullptr : out_bufs.data();
    d.inputParameterChanges = &changes;
    d.outputParameterChanges = &out_changes;
    d.inputEvents = &events;
    d.processContext = &context;
    const std::string block = "block " + std::to_string(k);
    // The first failed block ends the run, because its outputs may be untouched and judging them
    // would add broken rules that only follow from this one.
    if (!step(v, "process", block.c_str(), [&] { return proc->process(&d) == v3::kResultOk; })) return;
    for (std::size_t b = 0; b < outs.size(); ++b)
      for (std::size_t c = 0; c < outs[b].lines.size(); ++c) {
        const auto& l = outs[b].lines[c];
        const std::string where = block + " output " + std::to_string(b) + "." + std::to_string(c);
        // One NaN is enough, whether the plug-in skipped the sample or computed the NaN itself.
        if (std::any_of(l.begin(), l.end(), [](float x) { return std::isnan(x); }))
          v.fail("outputs", where + " not written");
        // Negative zero compares equal to 0 and counts as silence; NaN does not, so an unwritten
        // channel is not also reported as silent but unflagged.
        const bool zeros = std::all_of(l.begin(), l.end(), [](float x) { return x == 0.0f; });
        // The mask has 64 bits and a shift by 64 or more is undefined, so channels from 64 on
        // count as unflagged. The shift binds tighter than the &: with flags of binary 10, channel
        // 0 is unflagged and channel 1 flagged.
        const bool flagged = c < 64 && (out_bufs[b].silenceFlags >> c & 1) != 0;
        if (zeros != flagged) v.fail("silence", where + (zeros ? " silent but not flagged" : " flagged but sounds"));
      }
    // Moves the host's position on by a block, so block 2 is told 1024.
    context.projectTimeSamples += kFrames;
  }
}

/// One class from its creation to its last release.
Verdict check_class(v3::IPluginFactory* factory, const std::uint8_t* cid) {
  Verdict v;
  Context context;
  void* obj = nullptr;
  // Success with a null object counts as a refusal too. Nothing exists yet that would need a
  // release, so the function can return at once.
  if (!step(v, "create", "createInstance", [&] {
        return factory->createInstance(cid, v3::IComponent::iid.data(), &obj) == v3::kResultOk && obj != nullptr;
      }))
    return v;
  auto* comp = static_cast<v3::IComponent*>(obj);
  // Done before initialize: answering interfaces must not depend on it.
  check_interfaces(v, comp, "the component");
  // A failure here does not return. The blocks below are skipped through this flag and the null
  // pointers, but the host context and the final release are still checked.
  const bool initialized =
      step(v, "initialize", "initialize", [&] { return comp->initialize(&context) == v3::kResultOk; });
  v3::IAudioProcessor* proc = nullptr;
  v3::IEditController* ctrl = nullptr;
  bool separate = false;
  v3::IConnectionPoint *comp_point = nullptr, *ctrl_point = nullptr;
  shim::ComponentHandler handler;
  if (initialized) {
    void* p = nullptr;
    if (comp->queryInterface(v3::IAudioProcessor::iid.data(), &p) == v3::kResultOk)
      proc = static_cast<v3::IAudioProcessor*>(p);
    if (proc == nullptr) v.fail("query", "the component does not answer IAudioProcessor");
    // A component names its separate controller class here. A refusal or an id of all zeros means
    // there is none, and the component itself is then asked for the controller interface.
    std::uint8_t ccid[16] = {};
    if (comp->getControllerClassId(ccid) == v3::kResultOk &&
        std::any_of(ccid, ccid + 16, [](auto b) { return b != 0; })) {
      p = nullptr;
      if (factory->createInstance(ccid, v3::IEditController::iid.data(), &p) == v3::kResultOk && p != nullptr) {
        ctrl = static_cast<v3::IEditController*>(p);
        // Marks a controller that is an object of its own, with its own initialize, state,
        // terminate and last release. Otherwise `ctrl` is one more reference on the component, and
        // those steps must not be done twice to the same object.
        separate = true;
        check_interfaces(v, ctrl, "the controller");
        step(v, "initialize", "the controller's initialize",
             [&] { return ctrl->initialize(&context) == v3::kResultOk; });
      } else {
        v.fail("create", "the controller class is not made");
      }
    } else if (comp->queryInterface(v3::IEditController::iid.data(), &p) == v3::kResultOk) {
      ctrl = static_cast<v3::IEditController*>(p);
    }
    if (ctrl != nullptr) ctrl->setComponentHandler(&handler);
    if (separate) {
      if (comp->queryInterface(v3::IConnectionPoint::iid.data(), &p) == v3::kResultOk)
        comp_point = static_cast<v3::IConnectionPoint*>(p);
      if (ctrl->queryInterface(v3::IConnectionPoint::iid.data(), &p) == v3::kResultOk)
        ctrl_point = static_cast<v3::IConnectionPoint*>(p);
      // Each side has to be told of the other. They are connected only when both have a connection
      // point, and the same condition guards the disconnect.
      if (comp_point != nullptr && ctrl_point != nullptr)
        comp_point->connect(ctrl_point), ctrl_point->connect(comp_point);
    }
  }
  if (proc != nullptr) {
    const auto channels = check_buses(v, comp, proc);
    // The figures check_blocks keeps to: real time, 32-bit samples, at most 512 frames, 48 kHz.
    v3::ProcessSetup setup{v3::kRealtime, v3::kSample32, kFrames, 48000.0};
    // The order is fixed: the sample size is agreed before the setup, and the setup is made while
    // the component is inactive. The && stops at the first refusal, so a class that fails its
    // setup breaks "setup" and is not blamed for "activate" as well.
    if (step(v, "setup", "canProcessSampleSize",
             [&] { return proc->canProcessSampleSize(v3::kSample32) == v3::kResultTrue; }) &&
        step(v, "setup", "setupProcessing", [&] { return proc->setupProcessing(&setup) == v3::kResultOk; }) &&
        step(v, "activate", "setActive", [&] { return comp->setActive(1) == v3::kResultOk; })) {
      // The results of setProcessing and of the deactivation are not judged. Both are undone below
      // even if a block failed, since check_blocks returns here either way.
      proc->setProcessing(1);
      check_blocks(v, comp, proc, channels);
      proc->setProcessing(0);
      comp->setActive(0);
    }
  }
  if (initialized) {
    // State is checked after deactivation, and also for a component that has no audio processor.
    round_trip(
        v, "the component", [&](v3::IBStream* s) { return comp->getState(s); },
        [&](v3::IBStream* s) { return comp->setState(s); });
    if (separate) {
      // The controller is given the component's state before its own is tried, the order in which
      // a host brings the two into step. It is skipped if the component refused to give its state.
      std::vector<std::uint8_t> bytes;
      if (read_state(v, "the component", "state", [&](v3::IBStream* s) { return comp->getState(s); }, bytes))
        give_state(v, "the controller", "state", [&](v3::IBStream* s) { return ctrl->setComponentState(s); }, bytes);
      round_trip(
          v, "the controller", [&](v3::IBStream* s) { return ctrl->getState(s); },
          [&](v3::IBStream* s) { return ctrl->setState(s); });
    }
  }
  // Teardown in the order the interface gives.
  if (comp_point != nullptr && ctrl_point != nullptr)
    comp_point->disconnect(ctrl_point), ctrl_point->disconnect(comp_point);
  // Released one by one, as one side may have answered a connection point when the other did not.
  for (auto* point : {comp_point, ctrl_point})
    if (point != nullptr) point->release();
  // The handler is a local of this function, so the controller must let go of it before terminate.
  if (ctrl != nullptr) ctrl->setComponentHandler(nullptr);
  // The controller goes first and the component after it. For a controller that is the component
  // itself, the one terminate below serves both.
  if (separate) step(v, "terminate", "the controller's terminate", [&] { return ctrl->terminate() == v3::kResultOk; });
  if (initialized) step(v, "terminate", "terminate", [&] { return comp->terminate() == v3::kResultOk; });
  // Asked between terminate and the releases, which sets apart two rules: a reference still held
  // here breaks "context", and one that outlasts the last release breaks "references" too. A class
  // that gives the context back in its destructor breaks only the first.
  if (context.held.load() != 0)
    v.fail("context", std::to_string(context.held.load()) + " references on the host context after terminate");
  // These references go before the component's own, so that the component's release below is the
  // last one and must answer 0.
  if (proc != nullptr) proc->release();
  if (ctrl != nullptr && separate && ctrl->release() != 0)
    v.fail("references", "the controller outlives its last release");
  // No count is expected here, as the component's own reference is still out on the same object.
  if (ctrl != nullptr && !separate) ctrl->release();
  if (comp->release() != 0) v.fail("references", "the component outlives its last release");
  if (context.held.load() != 0) v.fail("references", "the host context is still held after the last release");
  return v;
}

/// The rules a test class breaks by its name: "Fault <step> <mode>" breaks
/// its step's rule (the process step's only once armed, which this never
/// does); "Quirk <what>" the rule it is named after.
Rules expected_of(const std::string& name) {
  if (name.starts_with("Fault ")) {
    // Takes the word after "Fault ", which starts at index 6. In "Fault setState throw" the next
    // space is at 14, so 8 characters are taken: "setState". With no second space the rest of the
    // name is taken.
    const std::string step = name.substr(6, name.find(' ', 6) - 6);
    static const std::map<std::string, std::string> rule = {{"create", "create"},      {"initialize", "initialize"},
                                                            {"setup", "setup"},        {"activate", "activate"},
                                                            {"getState", "state"},     {"setState", "state"},
                                                            {"terminate", "terminate"}};
    const auto r = rule.find(step);
    // A step missing from the table, such as "process", expects no broken rule, so the class
    // counts as healthy.
    return r == rule.end() ? Rules{} : Rules{r->second};
  }
  if (name == "Quirk identity") return {"identity"};
  if (name == "Quirk busPastEnd") return {"buses"};
  if (name == "Quirk keepsContext") return {"context"};
  return {};
}

/// A fault that would take the test down with it.
bool fatal(std::string_view name) {
  // Matched at the end of the name and in lower case, so "Fault setup hang" is fatal. The same
  // test serves for bundle names and class names.
  for (auto word : {"crash", "abort", "hang"})
    if (name.ends_with(word)) return true;
  return false;
}

// A set is kept in order, so equal sets give equal strings: "state" and "buses" become
// "buses,state" whichever was broken first. An empty set shows as "-".
std::string joined(const Rules& r) {
  std::string out;
  for (const auto& x : r) out += (out.empty() ? "" : ",") + x;
  return out.empty() ? "-" : out;
}

TEST(Conformance, EveryTestBundleKeepsTheInterfaceOrBreaksOnlyWhatItsNameSays) {
  std::vector<fs::path> bundles;
  for (const auto& e : fs::directory_iterator(QOR_VST3_BUNDLES))
    if (e.path().extension() == ".vst3") bundles.push_back(e.path());
  // Directory order is not specified; sorting makes runs and their messages comparable.
  std::sort(bundles.begin(), bundles.end());
  // Guards against a missing or partial build, where the loop would pass with little or nothing
  // tested.
  ASSERT_GE(bundles.size(), 50u);
  std::size_t healthy = 0, checked = 0;
  for (const auto& path : bundles) {
    const std::string bundle = path.stem().string();
    SCOPED_TRACE(bundle);
    // Skipped before the open, since loading the module may already be what goes wrong.
    if (fatal(bundle)) continue;
    qor_vst3_module* module = nullptr;
    char err[256] = {};
    const int opened = qor_vst3_module_open(path.c_str(), &module, err, sizeof err);
    // QorPrint only prints as it loads: it has no module entry points.
    const bool no_module =
        bundle == "QorNoEntry" || bundle == "QorEntryFails" || bundle == "QorNullFactory" || bundle == "QorPrint";
    // Compared both ways: a listed bundle that does open fails the test just as another that does
    // not.
    EXPECT_EQ(opened != 0, no_module) << "module: " << err;
    if (opened != 0) continue;
    v3::IPluginFactory* factory = qor_vst3_module_factory(module);
    ASSERT_NE(factory, nullptr);
    const int n = qor_vst3_class_count(module);
    EXPECT_GT(n, 0);
    for (int i = 0; i < n; ++i) {
      qor_vst3_class_info info{};
      ASSERT_EQ(qor_vst3_class_get(module, i, &info), 0);
      // Other categories are passed over here; a separate controller class is checked through the
      // component that names it.
      if (std::string_view(info.category) != v3::kAudioModuleClass || fatal(info.name)) continue;
      const Verdict v = check_class(factory, info.cid);
      const Rules want = expected_of(info.name);
      std::string notes;
      for (const auto& x : v.notes) notes += "\n  " + x;
      // Equality, so a fault class that keeps the rule it should break fails as surely as a
      // healthy one that breaks one. Comparing strings puts the rule names in the message.
      EXPECT_EQ(joined(v.broken), joined(want)) << info.name << notes;
      ++checked;
      healthy += want.empty();
    }
    // Comes after check_class has released its objects, as their code lives in the module and may
    // be unloaded here.
    qor_vst3_module_close(module);
  }
  // Our own healthy classes: gain, sine, view, knob, bulk, the big state and
  // the fault classes that only fail once armed.
  EXPECT_GE(healthy, 6u);
  EXPECT_GE(checked, 30u);
}

}  // namespace
}  // namespace conformance_test
