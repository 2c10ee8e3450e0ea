#pragma once
// The owning objects over the flat VST3 layer, with one error type. A
// module outlives every instance made from it, an instance every processor
// made from it, a processor exists at most once per instance at a time, and
// an instance's realtime region lives as long as the preparation using it.
//
// Threads: Module and Instance calls run on the control side (message
// thread, scan thread), serialised per instance by the adapter's lock.
// Processor::process and take_edit run on the chain thread that owns the
// processor and never allocate, lock or wait; reactivate runs on the thread
// holding the processor.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor_ffi/locked_region.hpp"
#include "qor_hc_sys/lab_bundle.hpp"
#include "qor_vst3_shim/shim.hpp"

namespace qor_hc_sys::vst3 {

using Cid = std::array<std::uint8_t, 16>;

struct Error {
  enum class Kind { Failed, Refused, Threw };
  Kind kind = Kind::Failed;
  std::string text;  ///< Failed only
  /// "Refused", "Threw" or Failed("…") with the text quoted and escaped.
  std::string debug() const;
};

/// The bytes up to the first NUL within the first n, invalid UTF-8 replaced by U+FFFD.
std::string cstr(const char* bytes, std::size_t n);

struct ClassInfo {
  std::string category, name, vendor, version, sdk_version, subcategories;
  Cid cid{};
  std::int32_t cardinality = 0;
  std::uint32_t class_flags = 0;
};

struct ParamInfo {
  std::string title, units;
  double defaultValue = 0;
  std::uint32_t id = 0;
  std::int32_t step_count = 0;
  std::int32_t flags = 0;
  std::int32_t unit_id = 0;
};

class Instance;

/// One open bundle; closed when the last holder lets go.
class Module : public std::enable_shared_from_this<Module> {
 public:
  /// Control side: opens an accepted VST3 bundle (see the load policy).
  static std::expected<std::shared_ptr<Module>, Error> open(const lab_bundle::LabBundle& bundle);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  std::string factory_vendor() const;
  std::vector<ClassInfo> classes() const;
  std::expected<Instance, Error> create(const Cid& cid);

 private:
  explicit Module(qor_vst3_module* m) : raw_(m) {}
  qor_vst3_module* raw_;
};

/// What an instance and its processor share.
struct Raw {
  std::shared_ptr<Module> module;
  qor_vst3_plugin* plugin = nullptr;
  std::mutex regionMu;
  qor_ffi::os::LockedRegion region;
  std::vector<qor_ffi::os::LockedRegion> retired;
  std::atomic<bool> processorAlive{false};
  ~Raw();
};

class Processor;

/// The channel counts a bus request answered.
struct Buses {
  std::uint32_t ins = 0;
  std::uint32_t outs = 0;
  bool eventInput = false;
};

class Instance {
 public:
  explicit Instance(std::shared_ptr<Raw> raw) : raw_(std::move(raw)) {}
  std::expected<Buses, Error> buses(int in_kind, int out_kind);
  std::expected<void, Error> setup_only(int max_block, double rate);
  std::vector<std::optional<ParamInfo>> params();
  std::vector<std::pair<std::int32_t, std::int32_t>> units();
  std::optional<std::uint32_t> midi_mapping(int channel, int controller);
  std::uint32_t latency();
  std::uint32_t default_channels(bool input);
  std::optional<double> controller_get_param(std::uint32_t id);
  std::expected<void, Error> controller_set_param(std::uint32_t id, double value);
  std::optional<int> flush_outputs();
  std::uint32_t take_restart();
  std::uint64_t edit_count();
  std::expected<std::vector<std::byte>, Error> state(int which);
  std::expected<void, Error> set_state(int which, std::span<const std::byte> bytes);
  struct View {
    std::uint32_t width, height;
    bool resizable;
  };
  /// Whether the plug-in makes an editor view (none is kept).
  bool editor_probe();
  std::expected<View, Error> editor_create();
  std::expected<void, Error> editor_attach(void* parent, qor_vst3_set_size_fn set_size, qor_vst3_get_size_fn get_size,
                                           void* ctx);
  std::expected<void, Error> editor_close();
  std::expected<Processor, Error> prepare(int max_block, int params, int events, bool offline, double rate);
  qor_vst3_plugin* raw() const noexcept { return raw_->plugin; }

 private:
  std::shared_ptr<Raw> raw_;
};

/// One preparation's processor; dropping it deactivates the instance.
class Processor {
 public:
  explicit Processor(std::shared_ptr<Raw> raw) : raw_(std::move(raw)) {}
  Processor(Processor&&) noexcept = default;
  Processor& operator=(Processor&&) noexcept = default;
  ~Processor();
  /// Realtime.
  bool process(const qor_vst3_block& block) noexcept;
  std::expected<void, Error> reactivate();
  /// Realtime.
  bool take_edit(std::uint32_t* id, double* value) noexcept;

 private:
  std::shared_ptr<Raw> raw_;
};

}  // namespace qor_hc_sys::vst3
