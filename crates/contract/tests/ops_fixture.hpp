// Small documents and helpers shared by the op, history and cost tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qor_contract/js.hpp"
#include "qor_contract/ops.hpp"
#include "qor_contract/parse.hpp"

namespace contract_test {

using qor_contract::js::J;

// A parse failure is recorded against the test but does not stop it; the caller goes on with a
// default J.
inline J parse_j(std::string_view text) {
  auto v = qor_contract::js::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : J();
}

// Text that holds something other than an array gives an empty list without failing the test.
inline std::vector<J> parse_ops(std::string_view text) {
  J a = parse_j(text);
  return a.is_array() ? a.as_array() : std::vector<J>{};
}

inline std::string canon(const J& v) { return qor_contract::js::canonical(v); }
// An empty optional becomes the word none, so it can be compared as text like a value.
inline std::string canon(const std::optional<J>& v) { return v ? canon(*v) : std::string("none"); }
inline std::string text_of(const std::vector<J>& ops) { return canon(J(ops)); }

/// A value inside a document by a slash path ("/variants/v1/layers").
inline const J* at_path(const J& v, std::string_view path) {
  // Returns a pointer into v, so v must outlive it, and null once a step finds nothing. The path
  // must be empty, which yields v itself, or start with a slash. "/variants/v1/layers" first gives
  // the key "variants" and leaves "/v1/layers" for the next round.
  const J* cur = &v;
  while (!path.empty() && cur) {
    path.remove_prefix(1);
    size_t slash = path.find('/');
    std::string_view key = path.substr(0, slash);
    // In an array the key is read as a decimal index without a check, so it must consist of
    // digits; an index past the end gives null.
    if (cur->is_array()) {
      size_t i = 0;
      for (char ch : key) i = i * 10 + static_cast<size_t>(ch - '0');
      cur = i < cur->as_array().size() ? &cur->as_array()[i] : nullptr;
    } else {
      cur = cur->get(key);
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return cur;
}

/// A normalised document: two placed variants, one library variant, a lane
/// with a mask, sub-bar play, a clip entry and a treatment.
inline constexpr std::string_view kBaseDoc = R"({
  "schema": "qor-arrangement/1", "id": "a1", "projectId": "p1", "name": "Song",
  "instances": {
    "i1": {"id": "i1", "orderKey": "a0", "variantId": "v1"},
    "i2": {"id": "i2", "orderKey": "a1", "variantId": "v2", "label": "Chorus", "note": "x"}
  },
  "variants": {
    "lib": {"id": "lib", "sceneId": "s2", "lengthBars": 2, "newLayers": "on", "layers": {}, "inLibrary": true},
    "v1": {"id": "v1", "sceneId": "s1", "name": "Intro", "lengthBars": 4, "newLayers": "on", "layers": {
      "t1": {"play": {"mask": "1100"}, "gainDb": -3,
             "treatments": [{"id": "tr1", "type": "gap", "bar": 2, "params": {"beats": 2}}],
             "subBar": {"play": {"1": "1010"}},
             "clips": [{"bar": 2, "atBeats": 0, "gainDb": -6}]}}},
    "v2": {"id": "v2", "sceneId": "s1", "lengthBars": 8, "newLayers": "off", "layers": {}}
  },
  "trackStates": {"t1": {"muted": true}},
  "pickupBars": 2
})";

// Holds the scenes and the track that kBaseDoc refers to, plus t2, which no layer there mentions.
inline qor_contract::ops::Env test_env() {
  qor_contract::ops::Env e;
  e.scenes = {{"s1", 4.0}, {"s2", 2.0}};
  e.tracks = {"t1", "t2"};
  return e;
}

}  // namespace contract_test
