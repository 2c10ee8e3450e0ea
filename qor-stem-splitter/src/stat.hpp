#pragma once
// The input check shared by the split command and the decoder.

#include <string>

namespace qor_stem_splitter {

/// Throws AudioLoadError "INPUT_NOT_FOUND" when `path` (symbolic links
/// followed) does not exist or its status cannot be taken; any existing
/// entry passes, a folder included.
void require_input(const std::string& path);

}  // namespace qor_stem_splitter
