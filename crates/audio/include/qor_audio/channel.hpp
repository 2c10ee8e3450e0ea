#pragma once
// The store's channels are the OS layer's.

#include "qor_ffi/channel.hpp"

namespace qor_audio {
namespace chan = qor_ffi::chan;
}  // namespace qor_audio
