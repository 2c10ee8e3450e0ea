// The installs resolutions settle on: told to the record owner, which keeps
// them in the machine's plugin choices file, and kept in the control's view
// at once, so the next resolution picks the same install before the owner's
// next snapshot arrives.
#include <chrono>
#include <memory>

#include "qor_engine_core/plugins/scan_state.hpp"

namespace qor_engine_core::plugin_scan {

void remember_choice(ScanState& scan, scan_record::Format format, const std::string& identifier,
                     const std::string& path) {
  if (scan.owner) (void)scan.owner->choice_sender().choice_made(format, identifier, path);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto at = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  auto choices = std::make_shared<scan_record::choices::MachineChoices>(*scan.view.choices);
  if (choices->set(format, identifier, path, at)) scan.view.choices = std::move(choices);
}

}  // namespace qor_engine_core::plugin_scan
