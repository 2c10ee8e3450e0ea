// Any bytes: decode never reads outside them, check agrees with decode, and
// an accepted container encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "qor_bridge/qorp.hpp"

using namespace qor_bridge::qorp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = std::as_bytes(std::span(data, size));
  const auto d = decode(in);
  const auto c = check(in);
  if (d.has_value() != c.has_value()) std::abort();
  if (!d) {
    if (d.error() != c.error()) std::abort();
    (void)d.error().text();
    return 0;
  }
  const auto e = encode(*d);
  if (!e || e->size() != size || std::memcmp(e->data(), data, size) != 0) std::abort();
  return 0;
}
