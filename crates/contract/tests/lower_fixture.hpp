// Small builders for lowering and geometry tests: documents and catalogues
// from JSON text, and the canonical text of results.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "qor_json/read.hpp"

#include "qor_contract/canonical.hpp"
#include "qor_contract/geometry.hpp"
#include "qor_contract/lower.hpp"
#include "qor_contract/lowered.hpp"

namespace lower_fixture {

inline qor_json::Value json_of(std::string_view text) {
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : qor_json::Value();
}

/// A document from the members that matter: "instances", "variants" and
/// any optional top-level member, as JSON text of an object body.
inline qor_contract::types::ArrangementDoc doc(std::string_view members) {
  std::string text = R"({"schema":"qor-arrangement/1","id":"a","projectId":"p","name":"n",)";
  text += members;
  text += "}";
  auto d = qor_contract::types::decode_as<qor_contract::types::ArrangementDoc>(json_of(text));
  EXPECT_TRUE(d) << (d ? "" : d.error().message) << "\n" << text;
  return d ? std::move(*d) : qor_contract::types::ArrangementDoc{};
}

inline qor_contract::types::SceneCatalog catalog(std::string_view text) {
  return qor_contract::types::catalog_from_json(json_of(text));
}

template <class T>
std::string canon(const T& v) {
  return qor_contract::canonical::canonical_json(qor_contract::types::to_json(v));
}

/// One scene "s" (4/4, loop `loop_bars` bars) and one track "t" of it.
inline std::string one_track_catalog(double loop_bars = 4) {
  return R"({"scenes":[{"id":"s","name":"Verse","meter":"4/4","loopBars":)" +
         qor_contract::canonical::js_number(loop_bars) + R"(}],"tracks":[{"id":"t","sceneId":"s"}]})";
}

}  // namespace lower_fixture
