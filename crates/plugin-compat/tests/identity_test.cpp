// Identifiers: the text hash, app ids and their query, Audio Unit texts,
// VST3 class ids and the reference made back from a description.
#include <gtest/gtest.h>

#include "qor_plugin_compat/identity.hpp"

namespace {

using namespace qor_plugin_compat;
using qor_bridge::codec::ScanFormat;

// Fills the fields directly and does not go through description::check, so a test can build
// descriptions that the reader would refuse. The two ids have the same type and go in the order
// new, old.
PluginDescription desc(std::string format, std::string name, std::string file, std::int32_t uid, std::int32_t old) {
  PluginDescription d;
  d.pluginFormatName = std::move(format);
  d.name = std::move(name);
  d.fileOrIdentifier = std::move(file);
  d.uniqueId = uid;
  d.deprecatedUid = old;
  return d;
}

TEST(Identity, StringHash) {
  // The last two rows are a single character each, of two and four bytes, so the hash equals the
  // code point. A hash over bytes would fail them.
  const std::pair<std::string, std::uint32_t> rows[] = {{"", 0},
                                                        {"abc", 96354},
                                                        {"\xC3\xA9", 233},
                                                        {"\xF0\x9F\x98\x80", 128512}};
  for (const auto& [text, hash] : rows) EXPECT_EQ(string_hash(text), hash) << text;
}

TEST(Identity, AppIdAndQuery) {
  // 17862 is the hash of "abc", 96354, in hex, and ff is 255.
  EXPECT_EQ(app_id(desc("VST3", "Echo", "abc", 255, 0)), "VST3-Echo-17862-ff");
  // uniqueId is 0, so the old id is used, and -2 shows as its 32-bit pattern.
  EXPECT_EQ(app_id(desc("VST3", "Echo", "abc", 0, -2)), "VST3-Echo-17862-fffffffe");
  EXPECT_EQ(app_id(desc("", "Echo", "abc", 0, 0)), "VST3-Echo-17862-0");
  // Both ids are set and differ, so the queries below can show that either one matches.
  const auto d = desc("VST3", "Echo", "abc", 255, 7);
  EXPECT_TRUE(AppIdQuery("anything-17862-FF").suffix_matches(d));
  EXPECT_TRUE(AppIdQuery("x-17862-7").suffix_matches(d));
  // One digit off in the hash fails although the id matches.
  EXPECT_FALSE(AppIdQuery("x-17863-ff").suffix_matches(d));
  EXPECT_FALSE(AppIdQuery("17862-ff").suffix_matches(d));
  // A zero uniqueId's form is tried too.
  EXPECT_TRUE(AppIdQuery("a-17862-0").suffix_matches(desc("VST3", "E", "abc", 0, 9)));
}

TEST(Identity, AuIdentifier) {
  using au::code;
  // The type picks the folder and is still written in full after it.
  EXPECT_EQ(au::identifier(code("aufx"), code("dlay"), code("Acme")), "AudioUnit:Effects/aufx,dlay,Acme");
  EXPECT_EQ(au::identifier(code("aumu"), code("synt"), code("Acme")), "AudioUnit:Synths/aumu,synt,Acme");
  EXPECT_EQ(au::identifier(code("abcd"), code("dlay"), code("Acme")), "AudioUnit:abcd,dlay,Acme");
  // The last byte, 0x80, lies outside ASCII and must come out as the two bytes C2 80.
  EXPECT_EQ(au::identifier(code("aumx"), 0x41424380u, code("Acme")), "AudioUnit:Mixers/aumx,ABC\xC2\x80,Acme");
}

TEST(Identity, Vst3Ids) {
  struct Row {
    std::string id;
    // Empty for ids that must be refused, which keeps a refusal apart from a valid id that hashes
    // to 0.
    std::optional<std::int32_t> uid, old;
  };
  // The "ff" row tells signed from unsigned bytes in the old id. The last two rows are one digit
  // short and contain one upper-case digit.
  const Row rows[] = {
      {"000102030405060708090a0b0c0d0e0f", -1857421112, -456626168},
      {"ff" + std::string(30, '0'), -1593835520, 510534177},
      {std::string(31, '0'), std::nullopt, std::nullopt},
      {"000102030405060708090a0b0c0d0E0f", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(vst3::unique_id(r.id), r.uid) << r.id;
    EXPECT_EQ(vst3::deprecated_uid(r.id), r.old) << r.id;
    // The three functions share one validity check, so they must accept and refuse the same ids.
    EXPECT_EQ(vst3::class_bytes(r.id).has_value(), r.uid.has_value()) << r.id;
  }
}

TEST(Identity, PluginRef) {
  auto v = desc("VST3", "Echo", "/x/E.vst3", 1, 1);
  // The description has a VST3 format name but no class id, and the name alone is not enough for a
  // reference.
  EXPECT_EQ(plugin_ref(v, "/x/E.vst3", ScanFormat::Vst3, false).error().kind, RefError::Kind::NoIdentity);
  v.classId = "000102030405060708090a0b0c0d0e0f";
  // The class id is now present, so the flag is the sole cause of the refusal.
  EXPECT_EQ(plugin_ref(v, "/x/E.vst3", ScanFormat::Vst3, true).error().kind, RefError::Kind::Refused);
  auto ok = plugin_ref(v, "/x/E.vst3", ScanFormat::Vst3, false);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(std::get<qor_bridge::plugin::Vst3Ref>(ok->v).classId, *v.classId);
  // The path goes into the reference from this argument, and read_ref turns down a relative one.
  // Its message is kept in the error's text.
  auto bad = plugin_ref(v, "relative.vst3", ScanFormat::Vst3, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RefError::Kind::Invalid);
  EXPECT_FALSE(bad.error().text.empty());
  auto a = desc("AudioUnit", "Echo", "AudioUnit:Effects/aufx,dlay,Acme", 1, 1);
  // The flag is set but concerns VST3 alone, so the missing codes are what is reported.
  EXPECT_EQ(plugin_ref(a, "/x/E.component", ScanFormat::Au, true).error().kind, RefError::Kind::NoIdentity);
  a.auCodes = "61756678-646c6179-41636d65";
  // plugin_ref does not read the version; it is set to keep codes and version paired, as the
  // description rules require.
  a.auVersion = 65536;
  EXPECT_TRUE(plugin_ref(a, "/x/E.component", ScanFormat::Au, true));
}

}  // namespace
