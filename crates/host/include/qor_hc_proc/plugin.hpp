#pragma once
// The interface every plugin hosted by the plugin-host child implements, and
// the processor it prepares for a chain's realtime thread.
//
// A `Plugin` is shared by reference count: the message thread calls every
// operation but `set_param`, which the chain thread calls before each block.
// A `Dsp` is owned through a handover cell; the chain thread runs `io`,
// `reset` and `process`, the message thread `reactivate` while it holds the
// processor. `set_param`, `reset` and `process` never allocate, lock or wait.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qor_hc_proc {

/// How a plugin's state is framed into a container.
enum class StateKind : std::uint8_t { Builtin = 0, Vst3 = 1, Au = 2 };
/// "Builtin", "Vst3" or "Au".
std::string_view kind_name(StateKind kind) noexcept;

/// The two halves of a plugin state (a builtin or Audio Unit state uses the component only).
struct Chunks {
  std::optional<std::vector<std::byte>> component;
  std::optional<std::vector<std::byte>> controller;
};

/// What the parameter list shows of one parameter.
struct ParamMeta {
  std::string label;
  std::uint32_t id = 0;
  float defaultValue = 0;
  std::uint32_t stepCount = 0;
  std::uint32_t order = 0;
  bool automatable = false;
};

/// The answer of `set_state_chunks`.
struct SetApplied {};
struct SetFailed {
  std::string text;
};
/// The component applied, the controller refused.
struct SetPartial {
  std::string text;
};
using SetOutcome = std::variant<SetApplied, SetFailed, SetPartial>;

/// One MIDI event as a processor receives it (24 bytes).
struct MidiEvent {
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t frame = 0;
  std::uint8_t length = 0;
  std::array<std::uint8_t, 3> pad{};
  /// A three-byte event: status = bits 0..7 of `message`, data bytes bits 8..15 and 16..23.
  static MidiEvent short_event(std::uint32_t frame, std::uint32_t message) noexcept;
};
static_assert(sizeof(MidiEvent) == 24);

/// Channels a prepared processor reads and writes.
struct Io {
  std::uint32_t ins = 0;
  std::uint32_t outs = 0;
};

/// The block's transport, read from the half's head.
struct TimeInfo {
  double posQuarters = 0;
  double tempo = 0;
  double loopStart = 0;
  double loopEnd = 0;
  double barStart = 0;
  double posSeconds = 0;
  std::uint64_t posFrames = 0;
  std::uint32_t timeSig = 0;
  std::uint32_t transport = 0;
  std::uint64_t hostStamp = 0;  ///< clock ticks, 0 when absent
  std::uint64_t hostNs = 0;     ///< the same stamp in nanoseconds
};

/// One block, processed in place; everything belongs to the caller.
struct DspBlock {
  std::span<float>* lines = nullptr;
  std::uint32_t lineCount = 0;
  std::span<const MidiEvent> midi;
  const TimeInfo* time = nullptr;
  std::uint32_t frames = 0;
};

/// A slot's prepared processor.
class Dsp {
 public:
  virtual ~Dsp() = default;
  /// Realtime: input and output channel counts.
  virtual Io io() const noexcept = 0;
  /// Realtime: clears the processor's internal state.
  virtual void reset() noexcept = 0;
  /// Realtime: processes one block in place; false silences the block.
  virtual bool process(const DspBlock& block) noexcept = 0;
  /// Message thread, while it holds the processor: a stop and start with the same settings.
  virtual std::expected<void, std::string> reactivate() = 0;
};

/// What `editor_create` answers: a view of its own (kind 0, or 1 when
/// resizable) or an Audio Unit view (kind 2).
struct EditorView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t kind = 0;
};

/// The hook an editor window calls on interactive resizes, with its context.
struct ResizeHook {
  int (*fn)(void* ctx, int kind, double* width, double* height) = nullptr;
  void* ctx = nullptr;
};

/// The editor window's size functions, for a size the plugin's own view asks
/// for: set the content size, read it back; `ctx` is their first argument.
struct WindowSize {
  int (*set)(void* ctx, double width, double height) = nullptr;
  int (*get)(void* ctx, double* width, double* height) = nullptr;
  void* ctx = nullptr;
};

/// A loaded plugin.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual std::uint32_t latency() const = 0;
  virtual std::uint32_t param_count() const = 0;
  virtual std::vector<std::string> notices() const = 0;
  /// Empty when the index is out of range.
  virtual std::string param_name(std::uint32_t index) const = 0;
  /// An empty record when the index is out of range.
  virtual ParamMeta param_meta(std::uint32_t index) const = 0;
  /// 0..1; 0 when the index is out of range.
  virtual float param_value(std::uint32_t index) const = 0;
  /// Realtime: a parameter by list index; an index out of range counts one dropped write.
  virtual void set_param(std::uint32_t index, float value) noexcept = 0;
  virtual std::uint64_t dropped_params() const = 0;
  /// A parameter named by the plugin's own id; the value applied, or "no parameter {}".
  virtual std::expected<float, std::string> host_set(std::uint32_t id, float value) = 0;
  virtual bool host_set_pending() const = 0;
  /// Edits made in the plugin's own editor since load (monotonic).
  virtual std::uint64_t edits() const = 0;
  /// 0 nothing, 1 the latency changed, 2 the processor must be re-activated.
  virtual std::uint32_t poll() = 0;
  virtual StateKind state_kind() const = 0;
  virtual std::expected<Chunks, std::string> get_state_chunks() = 0;
  virtual SetOutcome set_state_chunks(std::optional<std::span<const std::byte>> component,
                                      std::optional<std::span<const std::byte>> controller) = 0;
  /// A processor for one chain, or none when the plugin refuses to prepare.
  virtual std::unique_ptr<Dsp> prepare_mode(std::uint32_t max_frames, bool offline, double rate) = 0;
  /// Whether the plugin has an editor view to open, as it answered at load.
  virtual bool has_editor() const = 0;
  /// The editor view, or none when the plugin has none.
  virtual std::optional<EditorView> editor_create() = 0;
  /// The Audio Unit an Audio Unit view (kind 2) shows, or null.
  virtual void* editor_au_unit() = 0;
  /// The resize hook of its own view, or none.
  virtual std::optional<ResizeHook> editor_resize_hook() = 0;
  /// Places its own view inside `parent` (a window's content view); the refusal's text.
  virtual std::expected<void, std::string> editor_attach(void* parent, WindowSize size) = 0;
  /// Whether the plugin opened an editor by its own means.
  virtual bool open_editor() = 0;
  virtual void editor_close() = 0;
};

using PluginPtr = std::shared_ptr<Plugin>;

}  // namespace qor_hc_proc
