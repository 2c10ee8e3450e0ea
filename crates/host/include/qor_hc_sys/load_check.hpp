#pragma once
// What a plug-in load brings into the process: the loaded-image list before
// and after opening a bundle's module. A load whose module is not among the
// loaded images afterwards stops every later load in this process; images
// from elsewhere than the bundle and the system's library folders are only
// reported (and counted as foreign images).
//
// Threads: any; the counters are atomics. The VST3 adapter serialises
// module opening, so the checks hold no lock of their own.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "qor_hc_sys/lab_bundle.hpp"

namespace qor_hc_sys {

namespace dyld {
/// The path of every loaded image in the loader's order; images without a name are skipped.
std::vector<std::string> images();
}  // namespace dyld

namespace load_check {
/// Right after the bundle's module was loaded: nothing, or the STOP text
/// (the caller closes the module). Reports and stops go to standard error.
std::expected<void, std::string> finish(const std::vector<std::string>& images_before,
                                        const lab_bundle::LabBundle& bundle);
/// Loads stopped so far; above 0, no plug-in may be loaded in this process.
std::uint64_t stops();
/// Foreign images reported so far.
std::uint64_t foreign_images();
/// Whether `path` lies inside `dir`, compared segment by segment, and is a plain path.
bool inside(const std::string& path, const std::string& dir);
}  // namespace load_check

}  // namespace qor_hc_sys
