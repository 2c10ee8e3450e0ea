// QorGain: a stereo gain effect with a latency of its own, as a component and
// a separate controller joined by connection points.
//   parameter 0 "Gain" (x 2 of the normalized value), 1 "Latency" (64 x the
//   normalized value, in samples; announced through restartComponent),
//   2 "Link" (edited by the controller itself, to 1 - gain, whenever the
//   host moves the gain); units 0 "Root" and 1 "Delay"; CC 7 maps to the gain.
// Output sample n is gain(n) x input(n - latency), sample-exact within a block.
#include <cmath>
#include <vector>

#include "plugkit.hpp"

namespace {

using namespace plugkit;

// The two ids differ only in their last word. The component hands out the controller's id in
// getControllerClassId and make_factory registers a class under it, so the two places must keep
// using the same constant or a host cannot create the matching controller.
constexpr v3::Uid kComponentCid = v3::make_uid(0x514F5247, 0x41494E00, 0x00000000, 0x00000001);
constexpr v3::Uid kControllerCid = v3::make_uid(0x514F5247, 0x41494E00, 0x00000000, 0x00000002);
constexpr std::uint32_t kGain = 0, kLatency = 1, kLink = 2;
constexpr int kMaxLatency = 64;
// Component and controller streams start with different tags, so each reader refuses the other's
// data instead of taking its bytes for doubles.
constexpr char kComponentMagic[4] = {'Q', 'G', 'C', '1'};
constexpr char kControllerMagic[4] = {'Q', 'G', 'E', '1'};

// Clamps first, so the result is always 0 to 64 for finite input, then rounds to the nearest
// sample: 0.25 gives 16, and 0.1 gives 6.4, which becomes 6. Component and controller both convert
// through here and so agree on the count.
int latency_of(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * kMaxLatency)); }

// The normalized values in stream order. The latency default of 16 / 64 = 0.25 stands for 16
// samples and has to match the defaults of latency_, latency_norm_, values_ and getParameterInfo.
struct ComponentState {
  double gain = 0.5;
  double latency = 16.0 / kMaxLatency;
  double link = 0.5;
};

// Reads the 28 bytes that Component::getState writes: the tag, then gain, latency and link as raw
// doubles. Everything goes into a local first, so a short or foreign stream returns false and
// leaves out untouched. Callers check s for null beforehand.
bool read_component_state(v3::IBStream* s, ComponentState& out) {
  char magic[4];
  ComponentState st;
  if (!read_all(s, magic, 4) || std::memcmp(magic, kComponentMagic, 4) != 0) return false;
  if (!read_all(s, &st.gain, 8) || !read_all(s, &st.latency, 8) || !read_all(s, &st.link, 8)) return false;
  out = st;
  return true;
}

// Delays the input through a ring buffer per channel and applies the gain on the way out. Values
// arrive by three routes: parameter queues in process, a saved state in setState, and the
// controller's latency message in notify.
class Component final : public StereoProcessor, public PeerPoint {
 public:
  explicit Component(const ClassDef&) {}
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_of<Component, v3::IComponent, v3::IPluginBase, v3::IAudioProcessor, v3::IConnectionPoint>(this, iid,
                                                                                                           obj);
  }
  PLUGKIT_REFCOUNT(Component)

  v3::tresult initialize(v3::FUnknown*) override { return v3::kResultOk; }
  v3::tresult terminate() override { return v3::kResultOk; }
  v3::tresult getControllerClassId(std::uint8_t* cid) override {
    std::memcpy(cid, kControllerCid.data(), 16);
    return v3::kResultOk;
  }
  // Only audio bus 0 exists in each direction. Its channel count follows the arrangement last
  // accepted by setBusArrangements.
  v3::tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, v3::BusInfo* bus) override {
    if (type != v3::kAudio || index != 0 || bus == nullptr) return v3::kInvalidArgument;
    std::memset(bus, 0, sizeof *bus);
    bus->mediaType = v3::kAudio;
    bus->direction = dir;
    bus->channelCount = channels_[dir == v3::kInput ? 0 : 1];
    to16(std::string_view(dir == v3::kInput ? "In" : "Out"), bus->name, 128);
    bus->busType = v3::kMain;
    bus->flags = v3::kBusDefaultActive;
    return v3::kResultOk;
  }
  v3::tresult setActive(v3::TBool state) override {
    if (state != 0) {
      // One ring per channel, sized for the longest delay plus a block plus one: 64 + 1024 + 1 =
      // 1089 with the default block size. max_block_ is read only here, so setupProcessing has to
      // run before activation. Allocating here keeps process free of it, and the zero fill drops
      // audio left from an earlier run.
      for (auto& h : history_) h.assign(kMaxLatency + static_cast<std::size_t>(max_block_) + 1, 0.0f);
      // Must go with the resize: an old index could lie past the end of a smaller ring.
      at_ = 0;
    }
    return v3::kResultOk;
  }
  v3::tresult setState(v3::IBStream* s) override {
    ComponentState st;
    if (s == nullptr || !read_component_state(s, st)) return v3::kResultFalse;
    gain_ = st.gain;
    // The delay in samples is derived from the normalized value, but both are kept. A state saved
    // with 0.1 runs at 6 samples and is still written back as 0.1, not as 6 / 64 = 0.09375.
    latency_.store(latency_of(st.latency));
    latency_norm_ = st.latency;
    link_ = st.link;
    return v3::kResultOk;
  }
  v3::tresult getState(v3::IBStream* s) override {
    if (s == nullptr) return v3::kInvalidArgument;
    // The order has to match the reads in read_component_state.
    const double values[3] = {gain_.load(), latency_norm_.load(), link_.load()};
    const bool ok = write_all(s, kComponentMagic, 4) && write_all(s, values, sizeof values);
    return ok ? v3::kResultOk : v3::kResultFalse;
  }

  v3::tresult setBusArrangements(v3::SpeakerArrangement* ins, std::int32_t n_in, v3::SpeakerArrangement* outs,
                                 std::int32_t n_out) override {
    // Zero marks an arrangement that is not supported. Mono to mono and stereo to stereo are
    // accepted; mono to stereo is refused, and a refusal leaves channels_ as it was.
    const auto count = [](v3::SpeakerArrangement a) { return a == v3::kArrMono ? 1 : a == v3::kArrStereo ? 2 : 0; };
    if (n_in != 1 || n_out != 1 || count(ins[0]) == 0 || count(ins[0]) != count(outs[0])) return v3::kResultFalse;
    channels_[0] = channels_[1] = count(ins[0]);
    return v3::kResultOk;
  }
  v3::tresult getBusArrangement(std::int32_t dir, std::int32_t index, v3::SpeakerArrangement* arr) override {
    if (index != 0 || arr == nullptr) return v3::kInvalidArgument;
    *arr = channels_[dir == v3::kInput ? 0 : 1] == 1 ? v3::kArrMono : v3::kArrStereo;
    return v3::kResultOk;
  }
  // The host asks for this again after the controller's restartComponent call, so it reports the
  // live value that process also uses.
  std::uint32_t getLatencySamples() override { return static_cast<std::uint32_t>(latency_.load()); }
  v3::tresult setupProcessing(v3::ProcessSetup* setup) override {
    if (setup == nullptr || setup->symbolicSampleSize != v3::kSample32) return v3::kResultFalse;
    max_block_ = setup->maxSamplesPerBlock;
    return v3::kResultOk;
  }

  // Runs in two passes. The first goes through the queues, storing the latest latency and link and
  // remembering the gain queue; the second walks the frames and replays the gain points at their
  // offsets. Latency is therefore fixed for the whole block, while gain can change on any frame.
  v3::tresult process(v3::ProcessData* d) override {
    // Gain points in time order, applied from their sample offsets.
    v3::IParamValueQueue* gain_q = nullptr;
    double last_gain = 0;
    if (auto* changes = d->inputParameterChanges) {
      for (std::int32_t i = 0; i < changes->getParameterCount(); ++i) {
        auto* q = changes->getParameterData(i);
        if (q == nullptr) continue;
        std::int32_t off = 0;
        double v = 0;
        const std::int32_t n = q->getPointCount();
        // The last point holds the value at the end of the block. For latency and link that is all
        // that is used; for gain it matters only when there are no frames to replay the points on.
        if (n <= 0 || q->getPoint(n - 1, &off, &v) != v3::kResultOk) continue;
        if (q->getParameterId() == kGain) gain_q = q, last_gain = v;
        if (q->getParameterId() == kLatency) latency_norm_ = v, latency_.store(latency_of(v));
        if (q->getParameterId() == kLink) link_ = v;
      }
    }
    // A block of no frames only hands over parameter changes.
    if (d->numSamples <= 0 && gain_q != nullptr) gain_ = last_gain;
    // Has to stay below the parameter pass, so that a block without frames still stores its
    // changes.
    if (d->numOutputs < 1 || d->numSamples <= 0) return v3::kResultOk;
    if (d->numInputs < 1) {
      pass_through(d);
      return v3::kResultOk;
    }
    // Read once, so a latency message arriving during the block cannot move the read position
    // halfway through it.
    const int lat = latency_.load();
    const std::int32_t chans = std::min(d->inputs[0].numChannels, d->outputs[0].numChannels);
    const std::size_t len = history_[0].size();
    std::int32_t next_point = 0, point_off = 0;
    double point_val = 0;
    // Fetches the point at next_point into point_off and point_val. When the queue is missing,
    // used up or fails to answer, point_off becomes numSamples, a value the frame loop never
    // reaches, and this ends the while loop below.
    const auto load_point = [&] {
      if (gain_q != nullptr && next_point < gain_q->getPointCount() &&
          gain_q->getPoint(next_point, &point_off, &point_val) == v3::kResultOk)
        return true;
      point_off = d->numSamples;
      return false;
    };
    load_point();
    for (std::int32_t n = 0; n < d->numSamples; ++n) {
      // A loop, not a single test, because several points can share an offset, in which case the
      // last one wins. With points (0, 0.5) and (128, 1.0), frames 0 to 127 are multiplied by 1.0
      // and frames from 128 on by 2.0, with no ramp between. gain_ keeps the last applied value
      // for the next block.
      while (n >= point_off && point_off < d->numSamples) {
        gain_ = point_val;
        ++next_point;
        load_point();
      }
      const float g = static_cast<float>(2.0 * gain_.load(std::memory_order_relaxed));
      // Both rings are written on each frame, with silence for a channel that has no input, so
      // they stay in step under the shared index at_. All input of the frame is read before its
      // output is written, which lets the host use the same buffers for both.
      for (std::int32_t c = 0; c < 2; ++c) {
        const float x = c < chans ? d->inputs[0].channelBuffers32[c][n] : 0.0f;
        history_[static_cast<std::size_t>(c)][at_] = x;
      }
      // The write above comes first, so a latency of 0 reads back the current sample. Adding len
      // keeps the unsigned subtraction from wrapping: with at_ = 3, lat = 16 and len = 1089 the
      // result is 1076.
      const std::size_t from = (at_ + len - static_cast<std::size_t>(lat)) % len;
      for (std::int32_t c = 0; c < chans; ++c)
        d->outputs[0].channelBuffers32[c][n] = g * history_[static_cast<std::size_t>(c)][from];
      at_ = (at_ + 1) % len;
    }
    // Output channels without a matching input were not touched by the loop and would otherwise
    // hand back whatever the buffer held.
    for (std::int32_t c = chans; c < d->outputs[0].numChannels; ++c)
      std::fill_n(d->outputs[0].channelBuffers32[c], d->numSamples, 0.0f);
    mark_silence(d);
    return v3::kResultOk;
  }

  // Receives the sample count that the controller sends when its latency parameter moves. Any
  // other message is refused. The normalized value is rebuilt from the whole count, so 32 samples
  // become 0.5.
  v3::tresult notify(v3::IMessage* m) override {
    std::int64_t v = 0;
    if (m == nullptr || m->getMessageID() == nullptr || std::strcmp(m->getMessageID(), "latency") != 0 ||
        m->getAttributes()->getInt("samples", &v) != v3::kResultOk)
      return v3::kResultFalse;
    latency_.store(static_cast<int>(std::clamp<std::int64_t>(v, 0, kMaxLatency)));
    latency_norm_ = static_cast<double>(v) / kMaxLatency;
    return v3::kResultOk;
  }

 private:
  int channels_[2] = {2, 2};
  int max_block_ = 1024;
  // Written by the block, read by getState on the UI thread.
  std::atomic<double> gain_{0.5};
  std::atomic<double> latency_norm_{16.0 / kMaxLatency};
  std::atomic<double> link_{0.5};
  std::atomic<int> latency_{16};
  // 1025 is the default block size plus one, so the rings have a usable length even before the
  // first setActive.
  std::vector<float> history_[2] = {std::vector<float>(kMaxLatency + 1025), std::vector<float>(kMaxLatency + 1025)};
  std::size_t at_ = 0;
};

// Holds the values as the host and user interface see them, apart from the component's copies. The
// two sides meet through setComponentState, the latency message and the edits reported to the
// handler.
class Controller final : public PlainController, public PeerPoint, public v3::IUnitInfo, public v3::IMidiMapping {
 public:
  explicit Controller(const ClassDef&) {}
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_of<Controller, v3::IEditController, v3::IPluginBase, v3::IConnectionPoint, v3::IUnitInfo,
                    v3::IMidiMapping>(this, iid, obj);
  }
  PLUGKIT_REFCOUNT(Controller)

  v3::tresult initialize(v3::FUnknown* host) override {
    // Kept for send_int, which setParamNormalized calls when the latency changes.
    host_ = host;
    return v3::kResultOk;
  }
  v3::tresult terminate() override {
    host_ = nullptr;
    return v3::kResultOk;
  }
  // Takes the component's stream, not the controller's own, and copies it straight into values_.
  // Going round setParamNormalized means that loading a state sends no message and makes no edit
  // of the link.
  v3::tresult setComponentState(v3::IBStream* s) override {
    ComponentState st;
    if (s == nullptr || !read_component_state(s, st)) return v3::kResultFalse;
    values_[kGain] = st.gain;
    values_[kLatency] = st.latency;
    values_[kLink] = st.link;
    return v3::kResultOk;
  }
  // The controller's own state is its tag and the zoom value, 12 bytes in all, and holds no
  // parameter values.
  v3::tresult setState(v3::IBStream* s) override {
    char magic[4];
    double zoom = 0;
    if (s == nullptr || !read_all(s, magic, 4) || std::memcmp(magic, kControllerMagic, 4) != 0 ||
        !read_all(s, &zoom, 8))
      return v3::kResultFalse;
    zoom_ = zoom;
    return v3::kResultOk;
  }
  v3::tresult getState(v3::IBStream* s) override {
    if (s == nullptr) return v3::kInvalidArgument;
    return write_all(s, kControllerMagic, 4) && write_all(s, &zoom_, 8) ? v3::kResultOk : v3::kResultFalse;
  }
  std::int32_t getParameterCount() override { return 3; }
  v3::tresult getParameterInfo(std::int32_t index, v3::ParameterInfo* info) override {
    if (info == nullptr || index < 0 || index > 2) return v3::kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    static const char* titles[] = {"Gain", "Latency", "Link"};
    static const char* units[] = {"x", "samples", ""};
    info->id = static_cast<v3::ParamID>(index);
    to16(std::string_view(titles[index]), info->title, 128);
    to16(std::string_view(titles[index]), info->shortTitle, 128);
    to16(std::string_view(units[index]), info->units, 128);
    // 64 steps give 65 positions, one for each whole sample count from 0 to 64.
    info->stepCount = index == 1 ? kMaxLatency : 0;
    info->defaultNormalizedValue = index == 1 ? 16.0 / kMaxLatency : 0.5;
    // Places the latency in the unit with id 1, which getUnitInfo names "Delay"; the others belong
    // to the root.
    info->unitId = index == 1 ? 1 : 0;
    info->flags = v3::kParamCanAutomate;
    return v3::kResultOk;
  }
  v3::ParamValue getParamNormalized(v3::ParamID id) override { return id < 3 ? values_[id] : 0.0; }
  v3::tresult setParamNormalized(v3::ParamID id, v3::ParamValue v) override {
    if (id > 2) return v3::kResultFalse;
    const bool changed = values_[id] != v;
    values_[id] = v;
    // Setting the same value again stops here, so a host echoing a value back causes no further
    // message, restart or edit.
    if (!changed) return v3::kResultOk;
    if (id == kLatency) {
      // Sent before restartComponent, because the host may respond to the restart by asking the
      // component for its latency, which should be the new one by then.
      send_int(host_, peer_, "latency", "samples", latency_of(v));
      if (handler_ != nullptr) handler_->restartComponent(v3::kLatencyChanged);
    }
    if (id == kGain && handler_ != nullptr) {
      // The begin, perform, end sequence is how a controller reports an edit of its own to the
      // host. A gain of 0.3 reports a link of 0.7.
      handler_->beginEdit(kLink);
      handler_->performEdit(kLink, 1.0 - v);
      handler_->endEdit(kLink);
    }
    return v3::kResultOk;
  }
  v3::tresult setComponentHandler(v3::IComponentHandler* h) override {
    handler_ = h;
    return v3::kResultOk;
  }

  v3::tresult notify(v3::IMessage*) override { return v3::kResultOk; }

  std::int32_t getUnitCount() override { return 2; }
  v3::tresult getUnitInfo(std::int32_t index, v3::UnitInfo* info) override {
    if (info == nullptr || index < 0 || index > 1) return v3::kInvalidArgument;
    // The index doubles as the unit id, so unit 1 can name its parent simply as 0.
    info->id = index;
    info->parentUnitId = index == 0 ? v3::kNoParentUnitId : 0;
    to16(std::string_view(index == 0 ? "Root" : "Delay"), info->name, 128);
    info->programListId = v3::kNoProgramListId;
    return v3::kResultOk;
  }
  std::int32_t getProgramListCount() override { return 0; }
  v3::tresult getProgramListInfo(std::int32_t, v3::ProgramListInfo*) override { return v3::kResultFalse; }
  v3::tresult getProgramName(v3::ProgramListID, std::int32_t, v3::String128) override { return v3::kResultFalse; }
  v3::tresult getProgramInfo(v3::ProgramListID, std::int32_t, const char*, v3::String128) override {
    return v3::kResultFalse;
  }
  v3::tresult hasProgramPitchNames(v3::ProgramListID, std::int32_t) override { return v3::kResultFalse; }
  v3::tresult getProgramPitchName(v3::ProgramListID, std::int32_t, std::int16_t, v3::String128) override {
    return v3::kResultFalse;
  }
  v3::UnitID getSelectedUnit() override { return 0; }
  v3::tresult selectUnit(v3::UnitID) override { return v3::kResultOk; }
  v3::tresult getUnitByBus(std::int32_t, std::int32_t, std::int32_t, std::int32_t, v3::UnitID*) override {
    return v3::kResultFalse;
  }
  v3::tresult setUnitProgramData(std::int32_t, std::int32_t, v3::IBStream*) override { return v3::kResultFalse; }

  // The channel argument is ignored, so the controller maps to the gain on all channels of event
  // bus 0.
  v3::tresult getMidiControllerAssignment(std::int32_t bus, std::int16_t, v3::CtrlNumber cc, v3::ParamID* id) override {
    if (bus != 0 || cc != 7 || id == nullptr) return v3::kResultFalse;
    *id = kGain;
    return v3::kResultOk;
  }

 private:
  v3::FUnknown* host_ = nullptr;
  v3::IComponentHandler* handler_ = nullptr;
  double values_[3] = {0.5, 16.0 / kMaxLatency, 0.5};
  double zoom_ = 0.75;
};

v3::IPluginFactory* make_factory() {
  return new Factory("Qor Test Plugins",
                     {{kComponentCid, v3::kAudioModuleClass, "Qor Gain", "Fx", make_as<Component>},
                      {kControllerCid, v3::kComponentControllerClass, "Qor Gain Controller", "", make_as<Controller>}});
}

}  // namespace

PLUGKIT_EXPORTS(make_factory)
