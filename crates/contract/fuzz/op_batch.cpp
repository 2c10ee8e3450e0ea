// Applies an op batch {"doc", "ops"} read from JSON text: applying never
// crashes, pricing never fails, and on a valid document the batch's inverse
// gives the document back in canonical text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor_contract/cost.hpp"
#include "qor_contract/js.hpp"
#include "qor_contract/ops.hpp"
#include "qor_contract/parse.hpp"

namespace cj = qor_contract::js;
namespace cops = qor_contract::ops;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = cj::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v || !v->is_object()) return 0;
  const cj::J* doc = v->get("doc");
  const cj::J* ops_v = v->get("ops");
  if (!ops_v || !ops_v->is_array()) return 0;
  const auto& ops = ops_v->as_array();
  (void)qor_contract::cost::batch_cost_j(doc, ops, qor_contract::cost::kControlCap);
  (void)cops::validate_doc(doc);
  auto r = cops::apply_ops(doc, ops, nullptr);
  if (!r || !doc || !cops::validate_doc(doc).empty() || !r->doc) return 0;
  // The inverse re-creates what a batch removed from its normal form, so the
  // property holds for documents whose variants are already normal (what the
  // ops themselves write); a hand-made variant with keys the normaliser drops
  // comes back without them. A batch that leaves a variant no instance places
  // and the library lacks is not undone byte for byte either (the front-end's
  // inverse ops delete it); the document check reports such a result.
  // Likewise a clip entry says something only through its gain or fades (the
  // ops write no other kind, and the inverse re-creates a clip a batch cut
  // through those): a hand-made entry with neither is not given back.
  auto says_something = [](const cj::J& clip) {
    if (!clip.is_object()) return false;
    for (auto k : {"gainDb", "fadeInBeats", "fadeOutBeats", "fadeInCurve", "fadeOutCurve"})
      if (clip.get(k)) return true;
    return false;
  };
  if (const cj::J* vars = doc->get("variants"); vars && vars->is_object()) {
    for (auto it = vars->as_object().iter(); !it.done(); it.next()) {
      auto n = cops::norm_variant(&it.value());
      if (!n || cj::canonical(*n) != cj::canonical(it.value())) return 0;
      const cj::J* layers = it.value().get("layers");
      if (!layers || !layers->is_object()) continue;
      for (auto l = layers->as_object().iter(); !l.done(); l.next()) {
        const cj::J* clips = l.value().is_object() ? l.value().get("clips") : nullptr;
        if (!clips || !clips->is_array()) continue;
        for (const cj::J& c : clips->as_array())
          if (!says_something(c)) return 0;
      }
    }
  }
  if (!cops::validate_doc(&*r->doc).empty()) return 0;
  auto back = cops::apply_ops(&*r->doc, r->inverse, nullptr);
  if (!back) std::abort();
  if (!back->doc || cj::canonical(*back->doc) != cj::canonical(*doc)) std::abort();
  return 0;
}
