#pragma once
// The scan of one plugin bundle in a scan child: a fixed sequence of named
// steps (gate, arch, discover, then per class instantiate, prepare,
// process, state, teardown), each announced to a step hook just before it
// starts, so that the scan mode can bound its time.
//
// This build loads no VST3 module and registers no Audio Unit: discovery
// that needs code fails, and a class found without code fails to
// instantiate, each with its text.
//
// Threads: one thread from start to end; only the step hook is shared.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_bridge/codec/scanned.hpp"
#include "qor_bridge/plugin.hpp"

namespace qor_hc_scan {

/// Told the name of each step immediately before it begins.
class Step {
 public:
  virtual ~Step() = default;
  virtual void step(std::string_view name) = 0;
};

struct Request {
  std::string path;
  qor_bridge::codec::ScanFormat format = qor_bridge::codec::ScanFormat::Vst3;
};

/// One validated class, or one refused Audio Unit class.
struct Validated {
  std::string name;
  std::string identity;               ///< its "classId" or "auCodes"
  std::optional<std::string> reason;  ///< the failure's word; none when it passed
  bool passed = false;
};

struct Probe {
  std::vector<qor_bridge::plugin::PluginRef> refs;
  std::vector<Validated> validated;
};

struct Report {
  qor_bridge::codec::Scanned scanned;
  Probe probe;
  /// A failed bundle's discovered classes (they are in `scanned` when it passed).
  std::vector<qor_bridge::plugin::ScanClass> discovered;
};

Report scan(const Request& request, Step& step);

/// The failure's reason word; empty when it cannot be written.
std::string word(const qor_bridge::codec::ScanFailure& failure);
/// Sets the outcome to the failure, replacing any earlier one, and empties the class list.
void set_failed(Report& report, qor_bridge::codec::ScanFailure failure, std::string message);
/// The plugin reference of a class; none for a refused Audio Unit class or one that does not validate.
std::optional<qor_bridge::plugin::PluginRef> plugin_ref(const qor_bridge::plugin::ScanClass& c);

namespace macho {

/// Has arm64, not Mach-O, or others only (the processor types found).
struct Arch {
  enum class Kind { HasArm64, NotMachO, OthersOnly };
  Kind kind = Kind::NotMachO;
  std::vector<std::uint32_t> others;
};
/// The one regular file in Contents/MacOS, or "{dir}: {n} executables, not one".
std::expected<std::string, std::string> executable(const std::string& bundle);
/// The outcome of the first 4096 bytes, or the system's error text.
std::expected<Arch, std::string> arch_of(const std::string& path);
Arch parse(std::string_view bytes);
/// "x86_64", "arm64", or "cpu 0x…".
std::string cpu_name(std::uint32_t type);

}  // namespace macho

namespace validate {

/// The path's modification time in milliseconds since the epoch; 0 when unknown.
std::uint64_t mtime_ms(const std::string& path);
/// The classes of a module information file, or none when the file cannot be used.
std::optional<std::vector<qor_bridge::plugin::ScanClass>> from_moduleinfo(const std::string& file,
                                                                          const std::string& bundle);
std::expected<std::vector<qor_bridge::plugin::ScanClass>, std::string> discover_vst3(const std::string& bundle);
std::expected<std::vector<qor_bridge::plugin::ScanClass>, std::string> discover_au(const std::string& bundle);

/// What a class is validated as.
struct Target {
  std::string name;
  bool instrument = false;
  bool au = false;
};
std::optional<Target> target(const qor_bridge::plugin::ScanClass& c);

struct Failure {
  qor_bridge::codec::ScanFailure reason;
  std::string message;
};
/// Passed, or the first failure.
std::expected<void, Failure> validate(const Target& t, Step& step);

}  // namespace validate
}  // namespace qor_hc_scan
