// Reads JSON text into a contract value and checks that its text forms read
// back: the property-order text gives the same value in the same order, the
// canonical text is a fixed point, and every number's JavaScript form reads
// back as the same double.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qor_contract/canonical.hpp"
#include "qor_contract/js.hpp"
#include "qor_contract/parse.hpp"
#include "qor_contract/time.hpp"

namespace js = qor_contract::js;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (size >= 8) {
    uint64_t bits;
    std::memcpy(&bits, data, 8);
    double x = std::bit_cast<double>(bits);
    std::string s = js::num_str(x);
    double back = qor_contract::time::js_number(s);
    if (x == x && std::bit_cast<uint64_t>(back) != (x == 0 ? 0 : bits)) std::abort();
  }

  auto v = js::parse(text);
  if (!v) return 0;
  std::string s1 = js::stringify(*v), c1 = js::canonical(*v);
  auto v2 = js::parse(s1);
  if (!v2 || !(*v2 == *v)) std::abort();
  auto v3 = js::parse(c1);
  if (!v3 || js::canonical(*v3) != c1) std::abort();
  return 0;
}
