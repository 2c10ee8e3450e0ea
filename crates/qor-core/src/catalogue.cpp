#include "qor_core/catalogue.hpp"

#include <algorithm>
#include <array>
#include <fmt/core.h>

#include "catalogue_rows.hpp"
#include "qor_engine_core/control.hpp"
#include "qor_engine_core/service.hpp"
#include "qor_ffi/console.hpp"

namespace qor_core::catalogue {

namespace {

constexpr std::string_view kRecorded = "recorded on the C++ engine";

struct Early {
  std::string_view name;
  bool recorded;
};
constexpr std::array<Early, 15> kEarly = {{
    {"audio.getCurrentDevice", true},      {"audio.getDeviceCapabilities", true},
    {"audio.listDevices", true},           {"audio.useSystemDefaultDevice", true},
    {"masterMonitor.clear", false},        {"masterMonitor.getFxState", false},
    {"masterMonitor.getStatus", false},    {"masterMonitor.listFx", false},
    {"masterMonitor.loadFx", false},       {"masterMonitor.moveFx", false},
    {"masterMonitor.removeFx", false},     {"masterMonitor.setFxEnabled", false},
    {"masterMonitor.setFxState", false},   {"masterMonitor.setMonitorChannels", false},
    {"masterMonitor.showFxEditor", false},
}};

constexpr std::array<std::string_view, 7> kInput = {
    "audio.clearInputClipIndicator", "audio.getInputLevel",      "audio.listInputDevices", "audio.startInputMonitoring",
    "audio.startRecording",          "audio.stopInputMonitoring", "audio.stopRecording"};

std::string until_text(const Early& e) {
  if (e.recorded) return "T5";
  return "a plugin host (S-653: with one, the master monitor chain is served in full, "
         "qor_engine_core::master_monitor)";
}

bool in(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::vector<std::string> listing(bool target_only, const std::vector<std::string>& served,
                                 const std::vector<std::string>& early_list) {
  std::vector<std::string> lines;
  std::size_t implemented = 0, needing_input = 0, early = 0, recorded = 0;
  for (const auto& row : kRowsTable) {
    const bool is_served = in(served, row.name);
    const Early* e = nullptr;
    if (in(early_list, row.name))
      for (const auto& x : kEarly)
        if (x.name == row.name) e = &x;
    const bool input = std::find(kInput.begin(), kInput.end(), row.name) != kInput.end();
    if (row.target && is_served) {
      ++implemented;
      if (input) ++needing_input;
    }
    if (e) {
      ++early;
      if (e->recorded) ++recorded;
    }
    if (target_only && !row.target) continue;
    std::string extra;
    if (e) extra = fmt::format("\tearly: until {}, {}", until_text(*e), e->recorded ? kRecorded : "core-only");
    if (input) extra += "\tneeds an input HAL";
    lines.push_back(fmt::format("{}\t{}\t{}{}", row.name, row.target ? "target" : "dropped",
                                is_served ? "implemented" : "-", extra));
  }
  lines.push_back(fmt::format("# {} methods, {} target; implemented {}/{} target ({} early: {} {}, {} core-only); "
                              "{}/{} with no input HAL ({} need one)",
                              kCatalogueRows, kCatalogueTargets, implemented, kCatalogueTargets, early, recorded,
                              kRecorded, early - recorded, implemented - needing_input, kCatalogueTargets,
                              needing_input));
  return lines;
}

void print(bool target_only) {
  // A row counts as implemented when this build answers it, not merely
  // because the served list names it.
  const auto& implemented = qor_engine_core::control::implemented_methods();
  std::vector<std::string> early;
  for (const auto& n : qor_engine_core::control::early_methods())
    if (in(implemented, n)) early.push_back(n);
  for (const auto& line : listing(target_only, implemented, early)) qor_ffi::console::out("{}", line);
}

}  // namespace qor_core::catalogue
