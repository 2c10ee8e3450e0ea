/*
 * Provides an in-memory plug-in whose behaviour is set by the knobs of a FakeRef. load reads the
 * knobs into a Knobs value and builds a FakePlugin from it, which holds the parameters as atomics
 * between 0 and 1. prepare_mode hands out a FakeDsp that reads parameter 0 straight from that
 * storage, so parameter changes, state restores and editor resets reach the audio without another
 * call.
 */
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "qor_hc_proc/fake.hpp"

namespace qor_hc_proc {

std::string_view kind_name(StateKind kind) noexcept {
  switch (kind) {
    case StateKind::Builtin: return "Builtin";
    case StateKind::Vst3: return "Vst3";
    case StateKind::Au: return "Au";
  }
  // Reached only for a value that matches no enumerator.
  return "Builtin";
}

// Unpacks the message from its lowest byte up: 0x00403C90 becomes 90, 3C, 40. The top 8 bits are
// dropped, and the length is 3 whatever the status byte is.
MidiEvent MidiEvent::short_event(std::uint32_t frame, std::uint32_t message) noexcept {
  MidiEvent e;
  e.bytes[0] = static_cast<std::uint8_t>(message & 0xff);
  e.bytes[1] = static_cast<std::uint8_t>((message >> 8) & 0xff);
  e.bytes[2] = static_cast<std::uint8_t>((message >> 16) & 0xff);
  e.frame = frame;
  e.length = 3;
  return e;
}

namespace fake {
namespace {

constexpr char kPlist[] = "bplist00";
// Leaves out the literal's terminating zero, which must not get into the saved state.
constexpr std::size_t kPlistLen = 8;

struct Knobs {
  float gain = 1;
  std::uint32_t params = 1;
  std::uint32_t latency = 0;
  std::uint32_t channels = 2;
  StateKind kind = StateKind::Builtin;
  std::string notice;
  bool processFails = false;
  bool restartOnce = false;
  bool resetOnEditor = false;
};

// Scales the lines in place. The gain pointer is borrowed from the plug-in's parameter storage, so
// the plug-in must outlive this object.
class FakeDsp final : public Dsp {
 public:
  FakeDsp(const std::atomic<float>* gain, Io io, bool fails) : gain_(gain), io_(io), fails_(fails) {}
  Io io() const noexcept override { return io_; }
  void reset() noexcept override {}
  bool process(const DspBlock& b) noexcept override {
    if (fails_) return false;
    // Maps the stored 0 to 1 onto a gain of 0 to 2, so 0.5 leaves the sound unchanged. One load
    // per block keeps the gain constant within it.
    const float g = gain_ == nullptr ? 1.0f : 2.0f * gain_->load(std::memory_order_relaxed);
    const std::uint32_t n = std::min(b.lineCount, io_.outs);
    for (std::uint32_t c = 0; c < n; ++c)
      for (std::uint32_t i = 0; i < b.frames && i < b.lines[c].size(); ++i) b.lines[c][i] *= g;
    return true;
  }
  std::expected<void, std::string> reactivate() override { return {}; }

 private:
  const std::atomic<float>* gain_;
  Io io_;
  bool fails_;
};

class FakePlugin final : public Plugin {
 public:
  // Needs at least one parameter, since it writes values_[0]; load guarantees that by raising the
  // params knob to 1 or more. A gain of 1 is stored as 0.5, the inverse of the doubling in
  // FakeDsp.
  explicit FakePlugin(const Knobs& k) : k_(k), values_(k.params) {
    for (auto& v : values_) v.store(0);
    values_[0].store(std::clamp(k.gain, 0.0f, 2.0f) / 2);
  }
  std::string name() const override { return "Fake"; }
  std::uint32_t latency() const override { return k_.latency; }
  std::uint32_t param_count() const override { return k_.params; }
  std::vector<std::string> notices() const override {
    if (k_.notice.empty()) return {};
    return {k_.notice};
  }
  std::string param_name(std::uint32_t i) const override {
    if (i >= k_.params) return {};
    return i == 0 ? "Gain" : fmt::format("Param {}", i);
  }
  ParamMeta param_meta(std::uint32_t i) const override {
    if (i >= k_.params) return {};
    return ParamMeta{i == 0 ? "dB" : "", kIdBase + i, i == 0 ? 0.5f : 0.0f, 0, i, true};
  }
  float param_value(std::uint32_t i) const override { return i < k_.params ? values_[i].load() : 0.0f; }
  // Takes an index, while host_set takes an id, which is kIdBase plus the index. A bad index or a
  // value that isn't finite changes nothing but the dropped count.
  void set_param(std::uint32_t i, float v) noexcept override {
    if (i >= k_.params || !std::isfinite(v)) {
      dropped_.fetch_add(1);
      return;
    }
    values_[i].store(std::clamp(v, 0.0f, 1.0f));
  }
  std::uint64_t dropped_params() const override { return dropped_.load(); }
  std::expected<float, std::string> host_set(std::uint32_t id, float v) override {
    // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
    // id.
    if (id < kIdBase || id - kIdBase >= k_.params) return std::unexpected(fmt::format("no parameter {}", id));
    values_[id - kIdBase].store(std::clamp(v, 0.0f, 1.0f));
    return values_[id - kIdBase].load();
  }
  bool host_set_pending() const override { return false; }
  std::uint64_t edits() const override { return 0; }
  std::uint32_t poll() override {
    // Answers 2 a single time, on the first poll after prepare_mode; polls before that leave the
    // request waiting.
    if (k_.restartOnce && prepared_) {
      k_.restartOnce = false;
      return 2;
    }
    return 0;
  }
  StateKind state_kind() const override { return k_.kind; }
  // Writes 4 bytes per parameter, lowest byte first on any machine: 0.5 has the bits 3F000000 and
  // is stored as 00 00 00 3F. The Au kind puts the 8 prefix bytes in front, so two parameters take
  // 16 bytes there and 8 otherwise.
  std::expected<Chunks, std::string> get_state_chunks() override {
    std::vector<std::byte> out;
    if (k_.kind == StateKind::Au)
      for (std::size_t i = 0; i < kPlistLen; ++i) out.push_back(static_cast<std::byte>(kPlist[i]));
    for (const auto& v : values_) {
      const float f = v.load();
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::byte>((bits >> (8 * b)) & 0xff));
    }
    return Chunks{std::move(out), std::nullopt};
  }
  // Reads back the layout of get_state_chunks. The checks come before the first store, so a
  // SetFailed result leaves the parameters untouched.
  SetOutcome set_state_chunks(std::optional<std::span<const std::byte>> component,
                              std::optional<std::span<const std::byte>> controller) override {
    if (!component) return SetFailed{"the fake state needs its component"};
    auto bytes = *component;
    if (k_.kind == StateKind::Au) {
      if (bytes.size() < kPlistLen) return SetFailed{"the fake state is no property list"};
      bytes = bytes.subspan(kPlistLen);
    }
    if (bytes.size() != 4 * values_.size())
      return SetFailed{fmt::format("a fake state of {} bytes, {} expected", bytes.size(), 4 * values_.size())};
    for (std::size_t i = 0; i < values_.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= std::to_integer<std::uint32_t>(bytes[4 * i + b]) << (8 * b);
      float f;
      std::memcpy(&f, &bits, 4);
      // Keeps the 0 to 1 rule for stored data too; NaN and infinities become 0.
      values_[i].store(std::isfinite(f) ? std::clamp(f, 0.0f, 1.0f) : 0.0f);
    }
    // The component's values are already in place here, so a partial result still means changed
    // parameters.
    if (controller) return SetPartial{"the fake plugin has no controller"};
    return SetApplied{};
  }
  std::unique_ptr<Dsp> prepare_mode(std::uint32_t, bool, double) override {
    // Arms the restart that poll reports.
    prepared_ = true;
    return std::make_unique<FakeDsp>(&values_[0], Io{k_.channels, k_.channels}, k_.processFails);
  }
  bool has_editor() const override { return true; }
  std::optional<EditorView> editor_create() override { return EditorView{400, 300, 0}; }
  void* editor_au_unit() override { return nullptr; }
  std::optional<ResizeHook> editor_resize_hook() override { return std::nullopt; }
  // Its view is the empty window itself; with "resetOnEditor" opening it
  // sets every parameter to 0, as some plugins reset themselves.
  std::expected<void, std::string> editor_attach(void*, WindowSize) override {
    // Parameter 0 is the gain, so a DSP already handed out falls silent from its next block.
    if (k_.resetOnEditor)
      for (auto& v : values_) v.store(0);
    return {};
  }
  bool open_editor() override { return false; }
  void editor_close() override {}

 private:
  Knobs k_;
  // Sized once in the constructor; FakeDsp keeps a pointer to the first element, so the vector
  // must not be replaced or resized.
  std::vector<std::atomic<float>> values_;
  std::atomic<std::uint64_t> dropped_{0};
  bool prepared_ = false;
};

// A missing key gives nullopt, which leaves the default from Knobs in force.
std::optional<double> number(const qor_bridge::plugin::FakeRef& ref, const char* key) {
  auto it = ref.knobs.find(key);
  if (it == ref.knobs.end()) return std::nullopt;
  return it->second.get_double();
}
std::optional<std::string> text(const qor_bridge::plugin::FakeRef& ref, const char* key) {
  auto it = ref.knobs.find(key);
  if (it == ref.knobs.end()) return std::nullopt;
  auto s = it->second.get_string();
  if (!s) return std::nullopt;
  return std::string(*s);
}
bool flag(const qor_bridge::plugin::FakeRef& ref, const char* key) {
  auto it = ref.knobs.find(key);
  return it != ref.knobs.end() && it->second.get_bool().value_or(false);
}
// Clamps before the cast, because converting a double outside the target's range is undefined.
// Fractions are cut off, so 2.9 gives 2, and NaN or an infinity gives the lower bound.
std::uint32_t whole(double v, std::uint32_t lo, std::uint32_t hi) {
  if (!std::isfinite(v)) return lo;
  return static_cast<std::uint32_t>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

}  // namespace

std::expected<PluginPtr, std::string> load(const qor_bridge::plugin::FakeRef& ref, std::uint32_t, std::uint32_t) {
  // Comes first, so a requested load error wins over anything wrong in the other knobs.
  if (auto e = text(ref, "loadError")) return std::unexpected(*e);
  Knobs k;
  if (auto g = number(ref, "gain"); g && std::isfinite(*g)) k.gain = static_cast<float>(*g);
  if (auto p = number(ref, "params")) k.params = whole(*p, 1, 4096);
  if (auto l = number(ref, "latency")) k.latency = whole(*l, 0, 1u << 20);
  if (auto c = number(ref, "channels")) k.channels = whole(*c, 1, 8);
  // Unlike the numeric knobs, which are forced into range, an unknown kind fails the load.
  if (auto s = text(ref, "stateKind")) {
    if (*s == "vst3") k.kind = StateKind::Vst3;
    else if (*s == "au") k.kind = StateKind::Au;
    else if (*s != "builtin") return std::unexpected(fmt::format("stateKind {} is not builtin, vst3 or au", *s));
  }
  if (auto n = text(ref, "notice")) k.notice = *n;
  k.processFails = flag(ref, "processFails");
  k.restartOnce = flag(ref, "restartOnce");
  k.resetOnEditor = flag(ref, "resetOnEditor");
  return std::make_shared<FakePlugin>(k);
}

}  // namespace fake
}  // namespace qor_hc_proc
