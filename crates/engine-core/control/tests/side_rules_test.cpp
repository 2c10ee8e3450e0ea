// The side files' rules: folder forms, the plugin-data file's bytes, its
// limits and the path another name triple owns.
#include <gtest/gtest.h>

#include "qor_engine_core/persistence/side.hpp"
#include "qor_json/write.hpp"
#include "qor_package/hash.hpp"
#include "test_values.hpp"

namespace side_rules_test {

using qor_engine_core_testing::js;
using namespace qor_engine_core::side;

// The hashed form is "h." and the first 32 of the 64 hex digits of the name's SHA-256, 34
// characters in all. It is worked out here apart from folder_of, so a changed prefix or cut shows
// as a mismatch.
std::string hashed(std::string_view s) { return "h." + qor_package::hash::sha256(s).substr(0, 32); }

// Plugin "p" and scope "s" are fixed, so a test must pair the op with a path built from the same
// two names and the same key.
SideOp data(std::string key, std::string value_text) {
  return SideOp{SideOp::Data{"p", "s", std::move(key), std::make_shared<const qor_json::Value>(js(value_text))}};
}

TEST(SideRules, FolderFormsNeverLeaveTheirFolder) {
  struct Case {
    std::string name;
    std::string form;
  };
  // The rows sit on both sides of each edge: 64 characters stay and 65 are hashed, com0 stays and
  // com1 is hashed. "Reverb" is hashed for its capital, so it cannot meet "reverb" on a disk that
  // ignores case.
  const std::vector<Case> cases = {
      {"reverb-2", "reverb-2"},
      {"com0", "com0"},
      {"a_b", "a_b"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {"Reverb", hashed("Reverb")},
      {"con", hashed("con")},
      {"com1", hashed("com1")},
      {"lpt9", hashed("lpt9")},
      {"..", hashed("..")},
      {"a/b", hashed("a/b")},
      {"caf\xC3\xA9", hashed("caf\xC3\xA9")},
      {std::string(65, 'a'), hashed(std::string(65, 'a'))},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_of(c.name), c.form) << c.name;
  // The form is applied to each part by itself: ".." is hashed while "p" and "k" stay readable.
  EXPECT_EQ(plugin_data_path("p", "..", "k"), "plugin-data/p/arrangement/" + hashed("..") + "/k.json");
}

TEST(SideRules, PluginDataBytesAndTheirLimits) {
  std::map<std::string, std::string> files;
  // The outer result tells success and the inner one holds the bytes, so both are checked before
  // the double dereference.
  auto put = file_bytes(data("k", R"({"b":2,"a":1})"), plugin_data_path("p", "s", "k"), files);
  ASSERT_TRUE(put && *put);
  EXPECT_EQ(**put, R"({"key":"k","pluginId":"p","scopeId":"s","value":{"a":1,"b":2}})");
  EXPECT_EQ(parse_file(**put)->key, "k");
  EXPECT_FALSE(parse_file(R"({"key":"k","pluginId":"p","scopeId":"s"})"));
  EXPECT_FALSE(parse_file("not json"));
  // Each write reads its own params: the journal's body, the plugin data's scope first.
  EXPECT_EQ(journal_write(js("{}")).error().message, "Invalid params: /body: body (a string) is required");
  EXPECT_EQ(plugin_data_write(js(R"({"body":"b"})")).error().message,
            "Invalid params: /scope: scope is \"arrangement\" (scene and project panel data is entity data: "
            "entity.putData)");

  // 255 other files: the next is the 256th; a rewrite of one of them is not counted again.
  for (int i = 0; i < 255; ++i) files.emplace(plugin_data_path("p", "s", "f" + std::to_string(i)), "x");
  // With this file the map has 256 entries but 255 plugin-data files. The next write still passes,
  // which shows that other side files do not count.
  files.emplace("notes.md", std::string(100, 'n'));
  EXPECT_TRUE(file_bytes(data("k", "1"), plugin_data_path("p", "s", "k"), files));
  files.emplace(plugin_data_path("p", "s", "k"), "x");
  EXPECT_TRUE(file_bytes(data("k", "2"), plugin_data_path("p", "s", "k"), files));
  auto over = file_bytes(data("k2", "1"), plugin_data_path("p", "s", "k2"), files);
  ASSERT_FALSE(over);
  EXPECT_EQ(qor_json::compact(*over.error().data),
            R"({"details":{"count":257,"kind":"data","limit":256},"errorCode":"MODEL_LIMIT_EXCEEDED"})");

  // The bytes of all plugin-data files together.
  std::map<std::string, std::string> big;
  // 32 files of 1048576 bytes make 33554432, exactly the limit, and 33 files stay far below the
  // 256 allowed, so the byte rule alone can refuse.
  for (int i = 0; i < 32; ++i)
    big.emplace(plugin_data_path("p", "s", "b" + std::to_string(i)), std::string(1048576, 'x'));
  auto heavy = file_bytes(data("k", "1"), plugin_data_path("p", "s", "k"), big);
  ASSERT_FALSE(heavy);
  // The count is the total after the write: the new file's text is 50 bytes, and 33554432 + 50 =
  // 33554482.
  EXPECT_EQ(qor_json::compact(*heavy.error().data),
            R"({"details":{"count":33554482,"kind":"data","limit":33554432},"errorCode":"MODEL_LIMIT_EXCEEDED"})");
}

TEST(SideRules, APathOwnedByAnotherTripleIsRefused) {
  const std::string path = plugin_data_path("p", "s", "k");
  struct Case {
    std::string held;
    std::string refusal;  // empty: replaced
  };
  // A held text is an owner only if parse_file accepts it. The last row names plugin q but has no
  // value, so it is replaced like the hand-edited one.
  const std::vector<Case> cases = {
      {R"({"key":"k","pluginId":"p","scopeId":"s","value":0})", ""},
      {R"({"key":"other","pluginId":"p","scopeId":"s","value":0})", path + " holds (p, s, other)"},
      {R"({"key":"k","pluginId":"q","scopeId":"s","value":0})", path + " holds (q, s, k)"},
      {"edited by hand", ""},
      {R"({"key":"k","pluginId":"q","scopeId":"s"})", ""},
  };
  for (const auto& c : cases) {
    auto r = file_bytes(data("k", "1"), path, {{path, c.held}});
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.held;
      continue;
    }
    ASSERT_FALSE(r) << c.held;
    EXPECT_EQ(r.error().message, c.refusal);
    EXPECT_EQ(qor_json::compact(*r.error().data),
              R"({"details":{"path":")" + path + R"("},"errorCode":"SIDE_NAME_COLLISION"})");
  }
}

}  // namespace side_rules_test
