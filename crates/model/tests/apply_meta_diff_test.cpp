/*
 * Checks how metadata values are compared and how a patch is reduced to its real changes and then
 * undone. Inputs are JSON literals parsed by small helpers, and results are turned back into
 * compact text so that they can be matched as strings. The patch cases feed the output of one step
 * to the next: the reduced patch yields the inverse, and applying both in turn must give back the
 * starting map.
 */
#include <gtest/gtest.h>

#include "apply/meta_diff.hpp"
#include "qor_json/read.hpp"
#include "qor_package/canon.hpp"

namespace apply_meta_diff_test {

namespace diff = qor_model::apply::meta_diff;
using qor_json::Value;
using qor_model::app_data::Meta;

namespace {

// The text must be valid JSON, since the parse result is dereferenced without a check.
Value json(std::string_view t) { return *qor_json::parse(t); }
Meta meta(std::string_view t) { return Meta::from_map(json(t).as_object()); }
std::string text(const Value& v) { return qor_package::canon::compact(v).value(); }
std::string text(const qor_json::Object& o) { return text(Value(o)); }
// Keeps the list's order, so matching this text also fixes the order of removed keys.
std::string text(const std::vector<std::string>& l) {
  qor_json::Array a;
  for (const auto& s : l) a.emplace_back(s);
  return text(Value(std::move(a)));
}

}  // namespace

TEST(MetaDiff, ValuesCompareAsStored) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},  // an integer never equals a non-integer
      {"-3", "-3", true},
      {"0.5", "0.5", true},
      {"\"x\"", "\"x\"", true},
      {"\"x\"", "\"y\"", false},
      {"[1,[2]]", "[1,[2]]", true},
      {"[1,2]", "[2,1]", false},
      {"{\"a\":1,\"b\":[true]}", "{\"b\":[true],\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":1}", false},
      {"true", "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diff::same_value(json(c.a), json(c.b)), c.same) << c.a << " vs " << c.b;
    // Swapping the arguments must not alter the answer.
    EXPECT_EQ(diff::same_value(json(c.b), json(c.a)), c.same) << c.b << " vs " << c.a;
  }
  // The signed and unsigned forms of one integer are one value.
  EXPECT_TRUE(diff::same_value(Value::i64(7), Value::u64(7)));
}

TEST(MetaDiff, EffectivePatchAndItsInverseRestoreTheMap) {
  struct Case {
    const char* current;
    const char* set;
    std::vector<std::string> remove;
    // What is left of the request once entries without effect are dropped.
    const char* eff_set;
    const char* eff_remove;
    const char* inv_set;
    const char* inv_remove;
  } cases[] = {
      // a new key and a changed key
      {R"({"app.b":1})", R"({"app.a":"n","app.b":2})", {}, R"({"app.a":"n","app.b":2})", "[]", R"({"app.b":1})",
       R"(["app.a"])"},
      // removing a held key gives it back
      {R"({"app.a":"x"})", "{}", {"app.a"}, "{}", R"(["app.a"])", R"({"app.a":"x"})", "[]"},
      // equal values and absent removals change nothing
      {R"({"app.a":[1,2]})", R"({"app.a":[1,2]})", {"app.z"}, "{}", "[]", "{}", "[]"},
      // an integer replaced by the same number as a non-integer is a change
      {R"({"app.a":1})", R"({"app.a":1.5})", {}, R"({"app.a":1.5})", "[]", R"({"app.a":1})", "[]"},
  };
  for (const auto& c : cases) {
    const Meta cur = meta(c.current);
    const auto eff = diff::effective(cur, json(c.set).as_object(), c.remove);
    EXPECT_EQ(text(eff.set), c.eff_set) << c.current << " " << c.set;
    EXPECT_EQ(text(eff.remove), c.eff_remove) << c.current << " " << c.set;
    // Built from the reduced patch and the old map: with app.b at 1, setting app.a to "n" and
    // app.b to 2 is undone by setting app.b to 1 and removing app.a.
    const auto inv = diff::inverse(cur, eff);
    EXPECT_EQ(text(inv.set), c.inv_set) << c.current << " " << c.set;
    EXPECT_EQ(text(inv.remove), c.inv_remove) << c.current << " " << c.set;
    const Meta next = cur.patched(eff.set, eff.remove);
    // Comparing whole maps also covers keys the patch never named.
    EXPECT_EQ(next.patched(inv.set, inv.remove), cur) << c.current << " " << c.set;
  }
}

}  // namespace apply_meta_diff_test
