#pragma once
// The vox command's frame fitting: which analysed frame each output frame
// takes, and the per-frame targets of a syllable's pitch steps.

#include <cstddef>
#include <vector>

#include "vox_job.hpp"

namespace qor::cmd::vox_render {

/// Source frame of each output frame for `frames` analysed frames whose
/// nucleus starts at `start` and holds `len` frames.
std::vector<std::size_t> frame_map(const vox_job::Syllable& s, std::size_t frames, std::size_t start,
                                   std::size_t len);

/// Target Hz of each of `n` output frames when the syllable has two pitch
/// steps or more; empty otherwise.
std::vector<double> pitch_targets(const vox_job::Syllable& s, std::size_t n);

}  // namespace qor::cmd::vox_render
