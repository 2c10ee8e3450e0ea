#pragma once
// The scan of one plugin bundle in a scan child: a fixed sequence of named
// steps (gate, arch, discover, then per class instantiate, prepare,
// process, state, teardown), each announced to a step hook just before it
// starts, so that the scan mode can bound its time.
//
// VST3 bundles are Linux bundles (X.vst3/Contents/x86_64-linux/X.so); Audio
// Units are not hosted on this platform, so their discovery is refused.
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

namespace elf {

/// Has x86-64 code, not an ELF file, or others only (the machines found).
struct Arch {
  enum class Kind { HasX8664, NotElf, OthersOnly };
  Kind kind = Kind::NotElf;
  std::vector<std::string> others;
};
/// The bundle's module: Contents/x86_64-linux/<name>.so, or when that is
/// missing the same name under another machine's folder; a regular file that
/// resolves inside the bundle. Errors: "{path}: {system error}",
/// "{path}: not a regular file" or "{path}: resolves outside the bundle".
std::expected<std::string, std::string> executable(const std::string& bundle);
/// The outcome of the first 64 bytes, or the system's error text.
std::expected<Arch, std::string> arch_of(const std::string& path);
Arch parse(std::string_view bytes);
/// "x86_64", "i386", "aarch64", "arm", "riscv", …, or "machine N".
std::string machine_name(std::uint32_t machine);

}  // namespace elf

namespace validate {

/// The path's modification time in milliseconds since the epoch; 0 when unknown.
std::uint64_t mtime_ms(const std::string& path);
/// The classes of a module information file, or none when the file cannot be
/// used. The file must be a regular file (not a link, FIFO or device) of at
/// most 1 MiB; a larger one is refused with a line on standard error.
std::optional<std::vector<qor_bridge::plugin::ScanClass>> from_moduleinfo(const std::string& file,
                                                                          const std::string& bundle);
std::expected<std::vector<qor_bridge::plugin::ScanClass>, std::string> discover_vst3(const std::string& bundle);
std::expected<std::vector<qor_bridge::plugin::ScanClass>, std::string> discover_au(const std::string& bundle);

/// What a class is validated as.
struct Target {
  std::string name;
  bool instrument = false;
  bool au = false;
  std::string path;      ///< the bundle
  std::string classId;   ///< VST3: 32 hexadecimal digits
  std::string loadName;  ///< VST3: the class name the load reference carries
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
