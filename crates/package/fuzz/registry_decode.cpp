// Reads bytes as a registry document. A document that decodes encodes to
// canonical bytes that decode to the same document, and whose encoding is a
// fixed point; nothing else may crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor_package/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace r = qor_package::registry;
  auto doc = r::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto bytes = doc->encode();
  if (!bytes) std::abort();
  auto back = r::decode(*bytes);
  if (!back || !(*back == *doc)) std::abort();
  auto again = back->encode();
  if (!again || *again != *bytes) std::abort();
  r::Doc trimmed = *doc;
  trimmed.evict();
  if (trimmed.ids.size() > r::kMaxIds) std::abort();
  return 0;
}
