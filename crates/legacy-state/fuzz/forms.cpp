// Any bytes, as an XML document, as state bytes of either slot format and as
// state texts: nothing reads outside its input, and a converted state is a
// container the container check accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "qor_legacy_state/state.hpp"

namespace ls = qor_legacy_state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = std::as_bytes(std::span(data, size));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto x = ls::xml::parse(in, ls::kValueTreeLimits); !x) (void)x.error().text();
  for (const auto f : {ls::SlotFormat::Vst3, ls::SlotFormat::Au}) {
    for (auto r : {ls::from_state_bytes(f, ls::Bytes(in.begin(), in.end())), ls::from_state_text(f, text),
                   ls::from_value_tree_text(f, text)}) {
      if (!r) {
        (void)r.error().text();
        continue;
      }
      if (!qor_bridge::qorp::check(r->container)) std::abort();
    }
  }
  if (auto v = ls::juce::read_vst3(in, 1 << 20); v) {
    const auto back = ls::juce::write_vst3(v->component, v->controller);
    if (!ls::juce::read_vst3(back, 1 << 20)) std::abort();
  }
  return 0;
}
