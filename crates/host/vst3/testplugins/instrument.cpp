// QorSine: an instrument in one object (component, processor and
// controller). Each held note adds 0.1 x sin(2 pi f t / rate) to both output
// channels, t counted from its note-on frame; a note-off ends it; any point
// of parameter 12 ("All Notes Off", mapped from CC 123) ends every note from
// its offset. Its component state is empty. Parameter 10 has a 200-unit
// title and parameter 11 a title of one lone low surrogate.
#include <cmath>
#include <numbers>

#include "plugkit.hpp"

namespace {

using namespace plugkit;

constexpr v3::Uid kCid = v3::make_uid(0x514F5253, 0x494E4500, 0x00000000, 0x00000001);
// Has to equal 10 + 2, the id that getParameterInfo gives to index 2.
constexpr std::uint32_t kAllOff = 12;
constexpr int kVoices = 32;

// Renders its voices frame by frame from note events and the all-notes-off parameter. Voices live
// across blocks, so a held note continues in phase until something frees it.
class Sine final : public OneObjectEffect, public v3::IMidiMapping {
 public:
  explicit Sine(const ClassDef&) {}
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_of<Sine, v3::IComponent, v3::IAudioProcessor, v3::IEditController, v3::IMidiMapping>(this, iid, obj);
  }
  PLUGKIT_REFCOUNT(Sine)

  // One body for both bases' getState and setState.
  v3::tresult getState(v3::IBStream* s) override { return s != nullptr ? v3::kResultOk : v3::kInvalidArgument; }
  // Reads nothing, since getState writes nothing; only a null stream is an error.
  v3::tresult setState(v3::IBStream* s) override { return s != nullptr ? v3::kResultOk : v3::kInvalidArgument; }

  // Exactly two buses exist: one audio output and one event input. getBusInfo relies on this to
  // refuse the other combinations.
  std::int32_t getBusCount(std::int32_t type, std::int32_t dir) override {
    return dir == v3::kOutput ? (type == v3::kAudio ? 1 : 0) : (type == v3::kEvent ? 1 : 0);
  }
  v3::tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, v3::BusInfo* bus) override {
    if (bus == nullptr || index != 0 || getBusCount(type, dir) == 0) return v3::kInvalidArgument;
    std::memset(bus, 0, sizeof *bus);
    bus->mediaType = type;
    bus->direction = dir;
    // 16 on the event bus stands for the MIDI channels.
    bus->channelCount = type == v3::kAudio ? 2 : 16;
    to16(std::string_view(type == v3::kAudio ? "Out" : "MIDI"), bus->name, 128);
    bus->flags = v3::kBusDefaultActive;
    return v3::kResultOk;
  }
  // Frees all voices both on activation and on deactivation, so no note carries over into the next
  // run. The frame counters can stay, since start resets them.
  v3::tresult setActive(v3::TBool) override {
    for (auto& v : voices_) v.pitch = -1;
    return v3::kResultOk;
  }

  v3::tresult setBusArrangements(v3::SpeakerArrangement*, std::int32_t n_in, v3::SpeakerArrangement* outs,
                                 std::int32_t n_out) override {
    // outs is looked at only once n_out is known to be 1.
    return n_in == 0 && n_out == 1 && outs[0] == v3::kArrStereo ? v3::kResultOk : v3::kResultFalse;
  }
  v3::tresult getBusArrangement(std::int32_t dir, std::int32_t index, v3::SpeakerArrangement* arr) override {
    if (dir != v3::kOutput || index != 0 || arr == nullptr) return v3::kInvalidArgument;
    *arr = v3::kArrStereo;
    return v3::kResultOk;
  }
  v3::tresult setupProcessing(v3::ProcessSetup* setup) override {
    if (setup == nullptr) return v3::kInvalidArgument;
    rate_ = setup->sampleRate;
    return v3::kResultOk;
  }

  // Finds the all-off frame first, then clears the outputs and walks the frames, at each one
  // applying all-off, then due events, then summing the voices.
  v3::tresult process(v3::ProcessData* d) override {
    if (d->numOutputs < 1 || d->numSamples <= 0) return v3::kResultOk;
    const std::int32_t frames = d->numSamples;
    // A value of frames means no all-off in this block, because the loop below never reaches it.
    std::int32_t all_off = frames;
    if (auto* changes = d->inputParameterChanges) {
      for (std::int32_t i = 0; i < changes->getParameterCount(); ++i) {
        auto* q = changes->getParameterData(i);
        std::int32_t off = 0;
        double v = 0;
        // The point's value is ignored; its presence is enough. A negative offset is raised to 0
        // because the loop tests for equality and would otherwise miss it.
        if (q != nullptr && q->getParameterId() == kAllOff && q->getPoint(0, &off, &v) == v3::kResultOk)
          all_off = std::min(all_off, std::max(off, 0));
      }
    }
    auto& out = d->outputs[0];
    for (std::int32_t c = 0; c < out.numChannels; ++c) std::fill_n(out.channelBuffers32[c], frames, 0.0f);
    const std::int32_t n_events = d->inputEvents != nullptr ? d->inputEvents->getEventCount() : 0;
    std::int32_t next = 0;
    v3::Event e{};
    bool have = n_events > 0 && d->inputEvents->getEvent(0, &e) == v3::kResultOk;
    for (std::int32_t n = 0; n < frames; ++n) {
      // Comes before the events, so with both at offset 100 the old notes end and a note-on at
      // that frame still sounds.
      if (n == all_off)
        for (auto& v : voices_) v.pitch = -1;
      // Handles all events due by now, so several can share a frame and one with a negative offset
      // takes effect at frame 0. This expects the list in time order: a later entry waits for
      // those ahead of it.
      while (have && e.sampleOffset <= n) {
        if (e.type == v3::kNoteOnEvent) start(e.noteOn.pitch);
        if (e.type == v3::kNoteOffEvent) stop(e.noteOff.pitch);
        have = ++next < n_events && d->inputEvents->getEvent(next, &e) == v3::kResultOk;
      }
      float s = 0;
      for (auto& v : voices_) {
        if (v.pitch < 0) continue;
        // Equal temperament around A4: pitch 69 gives 440 Hz and 81 gives 880 Hz.
        const double f = 440.0 * std::pow(2.0, (v.pitch - 69) / 12.0);
        // t is 0 on the note-on frame, so each note starts at sin(0) = 0 without a jump.
        s += static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(v.t) / rate_));
        ++v.t;
      }
      for (std::int32_t c = 0; c < out.numChannels; ++c) out.channelBuffers32[c][n] = s;
    }
    mark_silence(d);
    return v3::kResultOk;
  }

  std::int32_t getParameterCount() override { return 3; }
  v3::tresult getParameterInfo(std::int32_t index, v3::ParameterInfo* info) override {
    if (info == nullptr || index < 0 || index > 2) return v3::kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    info->id = static_cast<v3::ParamID>(10 + index);
    // 200 units are offered to a field of 128, so the title cannot fit whole.
    if (index == 0) to16(std::u16string(200, u'L'), info->title, 128);
    // A low surrogate without its high half is not valid UTF-16, which a host has to cope with
    // when it converts the title.
    if (index == 1) to16(std::u16string_view(u"\xDC00"), info->title, 128);
    if (index == 2) to16(std::string_view("All Notes Off"), info->title, 128);
    info->stepCount = index == 2 ? 1 : 0;
    // All Notes Off is a two-state switch and is not offered for automation.
    info->flags = index == 2 ? 0 : v3::kParamCanAutomate;
    return v3::kResultOk;
  }
  v3::ParamValue getParamNormalized(v3::ParamID id) override { return id >= 10 && id < 13 ? values_[id - 10] : 0.0; }
  // Only stores the value for getParamNormalized. Setting parameter 12 here ends no note; that
  // takes a point in the queue given to process.
  v3::tresult setParamNormalized(v3::ParamID id, v3::ParamValue v) override {
    if (id < 10 || id >= 13) return v3::kResultFalse;
    values_[id - 10] = v;
    return v3::kResultOk;
  }

  v3::tresult getMidiControllerAssignment(std::int32_t bus, std::int16_t, v3::CtrlNumber cc, v3::ParamID* id) override {
    if (bus != 0 || cc != 123 || id == nullptr) return v3::kResultFalse;
    *id = kAllOff;
    return v3::kResultOk;
  }

 private:
  // A pitch of -1 marks a free voice; t counts the frames played since the note began.
  struct Voice {
    int pitch = -1;
    std::uint64_t t = 0;
  };
  // Takes the first free voice. With all 32 in use the new note is dropped and the sounding ones
  // go on.
  void start(int pitch) {
    for (auto& v : voices_)
      if (v.pitch < 0) {
        v.pitch = pitch;
        v.t = 0;
        return;
      }
  }
  // Frees each voice with this pitch, so one note-off ends a note that was started twice.
  void stop(int pitch) {
    for (auto& v : voices_)
      if (v.pitch == pitch) v.pitch = -1;
  }
  Voice voices_[kVoices];
  double rate_ = 48000;
  double values_[3] = {0, 0, 0};
};

// One class is enough, with no controller entry, because the same object also answers as the edit
// controller.
v3::IPluginFactory* make_factory() {
  return new Factory("Qor Test Plugins",
                     {{kCid, v3::kAudioModuleClass, "Qor Sine", "Instrument|Synth", make_as<Sine>}});
}

}  // namespace

PLUGKIT_EXPORTS(make_factory)
