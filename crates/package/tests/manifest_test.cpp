// The manifest record, the version gate and the format ledger.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_package/manifest.hpp"

namespace qor_package::manifest {
namespace {

using namespace qor_package::testing;

const char* kMinimal =
    R"({"appVersion":"1","audio":{},"coreVersion":"1","files":{},"formatVersion":13,"generation":0,"logs":{},"savedAt":"x","schema":"qor-project/1"})";

TEST(Manifest, EmptyManifestBytesAreCanonical) {
  Manifest m = empty_manifest(options());
  m.saved_at = "2026-01-31T09:05:00Z";
  EXPECT_EQ(*m.to_bytes(),
            "{\n  \"appVersion\": \"1.0.0\",\n  \"audio\": {},\n  \"coreVersion\": \"1.0.0\",\n  \"files\": {},\n"
            "  \"formatVersion\": 13,\n  \"generation\": 0,\n  \"logs\": {},\n  \"savedAt\": \"2026-01-31T09:05:00Z\",\n"
            "  \"schema\": \"qor-project/1\"\n}\n");
}

TEST(Manifest, UnknownMembersAreSkippedAndMissingOnesNamed) {
  std::string extra = std::string(kMinimal);
  extra.insert(1, "\"futureThing\":[1,2],");
  auto m = Manifest::from_bytes(extra);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->to_bytes()->find("futureThing"), std::string::npos);
  EXPECT_TRUE(m->stale_state.empty() && m->arrangements.empty() && !m->copied_from);

  std::string no_audio = std::string(kMinimal);
  no_audio.replace(no_audio.find("\"audio\":{},"), 11, "");
  auto bad = Manifest::from_bytes(no_audio);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("audio"), std::string::npos);

  std::string other = std::string(kMinimal);
  other.replace(other.find("qor-project/1"), 13, "other/1");
  EXPECT_EQ(Manifest::from_bytes(other).error().message(), "JSON: schema other/1 is not qor-project/1");
  EXPECT_FALSE(VersionGate::of_supported(other, 15));
}

TEST(Manifest, RoundTripsEveryMember) {
  Manifest m = empty_manifest(options());
  m.generation = 7;
  m.files["a.json"] = {std::string(64, 'a'), 3};
  m.logs["intents.jsonl"] = {1, 4, 80, std::string(64, 'b')};
  m.audio[std::string(64, 'c')] = {AudioMode::External, "wav"};
  m.stale_state["k"] = "data/" + std::string(64, 'd') + ".json";
  m.arrangements["a1"] = "a1";
  m.copied_from = "x";
  auto back = Manifest::from_bytes(*m.to_bytes());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(VersionGate, VerdictsOfManifestBytes) {
  struct Case {
    std::string schema;
    std::string format;
    std::string expect;  // the notice, or "" for no gate
  } cases[] = {
      {"qor-project/2", "13", R"({"found":"qor-project/2","kind":"schemaNewer","supported":"qor-project/1"})"},
      {"qor-project/1", "16", R"({"found":16,"kind":"formatNewer","supported":15})"},
      {"qor-project/1", "15", ""},
      {"qor-project/1", "16.0", ""},
  };
  for (const auto& c : cases) {
    std::string bytes = R"({"schema":")" + c.schema + R"(","formatVersion":)" + c.format + "}";
    auto g = VersionGate::of_supported(bytes, 15);
    EXPECT_EQ(g ? qor_json::compact(g->notice()) : "", c.expect) << bytes;
  }
}

TEST(VersionGate, MaxOrdersTheKinds) {
  VersionGate a{FormatNewer{16, 15}}, b{FormatNewer{17, 15}};
  auto m = VersionGate::max(a, b);
  EXPECT_EQ(std::get<FormatNewer>(m->v).found, 17u);
  VersionGate up{FormatUpgradeRefused{1, "x"}}, step{FormatStepMismatch{"host-mixer", "host-mix", 13}};
  EXPECT_EQ(VersionGate::max(up, step)->v.index(), 3u);
  EXPECT_EQ(VersionGate::max(step, up)->v.index(), 3u);
  VersionGate schema{SchemaNewer{"qor-project/2", "qor-project/1"}};
  EXPECT_EQ(VersionGate::max(a, schema)->v.index(), 1u);
  EXPECT_FALSE(VersionGate::max(std::nullopt, std::nullopt));
  EXPECT_EQ(step.why(),
            "the package's ledger names step 13 \"host-mixer\", this core's is \"host-mix\": the same formatVersion means "
            "another change, so it opened as a reader, untouched");
}

TEST(Ledger, StepsAndGrowth) {
  EXPECT_EQ(step_format("host-mix"), 13u);
  EXPECT_FALSE(step_format("Create"));
  EXPECT_FALSE(step_name(0));
  EXPECT_FALSE(step_name(16));
  auto at15 = ledger_at_format(std::nullopt, 15);
  auto v = qor_json::parse(at15);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("steps")->as_array().size(), 15u);
  auto at13 = ledger_at_format(std::nullopt, 13);
  auto grown = ledger_at_format(at13, 15);
  EXPECT_EQ(grown, at15);
  EXPECT_EQ(ledger_at_format(grown, 15), grown);
}

TEST(Ledger, AStepNamedDifferentlyIsAMismatchUpToTheFormat) {
  Scratch s;
  fs::create_directories(s.dir() / "schema");
  auto text = ledger_at_format(std::nullopt, 13);
  text.replace(text.find("\"host-mix\""), 10, "\"host-mixer\"");
  spit(s.dir() / "schema/ledger.json", text);
  auto root = *io::Root::open(s.dir());
  auto m = step_mismatch(root, 15);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<FormatStepMismatch>(m->v).step, "host-mixer");
  EXPECT_FALSE(step_mismatch(root, 12));
}

TEST(Time, Rfc3339) {
  EXPECT_EQ(rfc3339_at(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_at(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_at(1709078400 + 86400), "2024-02-29T00:00:00Z");
  EXPECT_EQ(rfc3339_at(1709078400 + 2 * 86400 + 3661), "2024-03-01T01:01:01Z");
}

}  // namespace
}  // namespace qor_package::manifest
