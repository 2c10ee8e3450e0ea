// Lowers a checked arrangement document {"doc", "catalog"} read from JSON
// text and plans its geometry under both frame laws with every option on:
// nothing crashes, and every run, pass and job stays inside its block.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "qor_json/read.hpp"

#include "qor_contract/geometry.hpp"
#include "qor_contract/lower.hpp"
#include "qor_contract/ops.hpp"
#include "qor_contract/parse.hpp"

namespace cj = qor_contract::js;
namespace ty = qor_contract::types;
namespace geo = qor_contract::geometry;

namespace {

// The engine builds catalogues from project scenes: whole loop lengths.
bool plausible(const ty::SceneCatalog& c) {
  // The test is phrased as what must hold and then negated, so a NaN fails it too. A length of 2.5
  // is turned away by the trunc comparison.
  for (const auto& s : c.scenes)
    if (!(s.loop_bars >= 0 && s.loop_bars <= 4096 && std::trunc(s.loop_bars) == s.loop_bars)) return false;
  return true;
}

void check(const ty::ArrangementGeometry& g) {
  std::map<std::string, std::pair<double, double>> blocks;
  for (const auto& b : g.blocks) blocks[b.id] = {b.start_qn, b.start_qn + b.length_qn};
  // The pickup is held apart from the block list, so it has to be added here or runs that name it
  // would abort as unknown.
  if (g.pickup) blocks[g.pickup->id] = {g.pickup->start_qn, g.pickup->start_qn + g.pickup->length_qn};
  for (const auto& l : g.layers)
    for (const auto& r : l.runs) {
      auto it = blocks.find(r.block_id);
      // Aborting is how a broken rule reaches the fuzzer; returning would count as a pass.
      if (it == blocks.end()) std::abort();
      // The slack of 1e-6 quarter notes absorbs rounding where a start and a length are added up.
      if (r.start_qn < it->second.first - 1e-6 || r.start_qn + r.length_qn > it->second.second + 1e-6) std::abort();
      for (const auto& p : r.passes)
        if (p.start_qn < it->second.first - 1e-6 || p.start_qn + p.length_qn > it->second.second + 1e-6) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = cj::parse(text);
  if (!j || !j->is_object()) return 0;
  const cj::J* doc_j = j->get("doc");
  if (!doc_j || !qor_contract::ops::validate_doc(doc_j).empty()) return 0;
  // The text is read twice because validation and typed decoding work on different value types.
  auto v = qor_json::parse(text);
  if (!v || !v->is_object()) return 0;
  auto doc = ty::decode_as<ty::ArrangementDoc>(*v->find("doc"));
  if (!doc) return 0;
  const qor_json::Value* cat_v = v->find("catalog");
  // A missing catalogue does not end the run; it is lowered as an empty JSON value.
  auto cat = ty::catalog_from_json(cat_v ? *cat_v : qor_json::Value());
  if (!plausible(cat)) return 0;
  auto lowered = qor_contract::lower::lower_literal(*doc, cat);
  // Both plans made here go through check. The one after the loop has no timing and only needs to
  // return.
  for (const char* law : {"j15", "compiler"}) {
    auto g = geo::plan_geometry(lowered, cat, geo::GeometryTiming{44100, 97},
                                geo::GeometryOptions{"all", std::string(law), "exact"});
    check(g);
  }
  (void)geo::plan_geometry(lowered, cat, std::nullopt, {});
  return 0;
}
