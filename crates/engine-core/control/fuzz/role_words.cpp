// Feeds arbitrary bytes to the role words: whatever the text, the answer is
// one of the fixed role words, and lowering never reads past the text.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor_engine_core/plugins/kick_role.hpp"

namespace {

constexpr std::array<std::string_view, 22> kWords = {"bass",   "keys",        "lead",    "pads",        "strings",
                                                     "brass",  "winds",       "bells",   "plucked",     "arp",
                                                     "chords", "drums",       "kicks",   "snares",      "hats",
                                                     "808s",   "perc",        "cymbals", "atmospheres", "fx",
                                                     "vocals", "unclassified"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto word = qor_engine_core::kick_role::normalize_plugin_role(text);
  if (std::find(kWords.begin(), kWords.end(), word) == kWords.end()) std::abort();
  // Lowering walks every byte, well-formed UTF-8 or not; no character
  // shrinks to less than a third of its bytes (the Kelvin sign to "k").
  if (qor_engine_core::kick_role::to_lower_full(text).size() < size / 3) std::abort();
  return 0;
}
