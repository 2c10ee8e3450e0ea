// Scan classes of one bundle turned into descriptions.
#include <gtest/gtest.h>

#include "qor_plugin_compat/describe.hpp"
#include "qor_plugin_compat/identity.hpp"

namespace {

using namespace qor_plugin_compat;
using qor_bridge::plugin::PluginFormat;
using qor_bridge::plugin::ScanClass;
using qor_bridge::plugin::ScanSource;

// The bytes 0 to 15 in order, in the lower case that the class id check demands.
constexpr const char* kId = "000102030405060708090a0b0c0d0e0f";

// A class that is described successfully as it stands, so each test changes just the field it is
// about. classVendor is left unset.
ScanClass vst3(ScanSource source, std::string name, std::vector<std::string> cats = {}) {
  ScanClass c;
  c.format = PluginFormat::Vst3;
  c.path = "/p/E.vst3";
  c.source = source;
  c.classId = kId;
  c.category = "Audio Module Class";
  c.name = std::move(name);
  c.categories = std::move(cats);
  c.vendor = "Acme";
  c.version = "1.0";
  c.instantiated = true;
  return c;
}

// Sets no vendor, so a manufacturer in the result has to come from the component name or the
// codes. 65536 is the version that renders as "1.0.0".
ScanClass au(std::string component, std::optional<std::uint32_t> version = 65536) {
  ScanClass c;
  c.format = PluginFormat::Au;
  c.path = "/p/E.component";
  c.auCodes = "61756678-646c6179-41636d65";  // aufx dlay Acme
  c.componentName = std::move(component);
  c.auVersion = version;
  return c;
}

// The first colon splits, so "A: B: C" keeps "B: C" as its name. An empty name becomes
// "<Unknown>", while blanks around a name without a prefix stay.
TEST(Describe, SplitName) {
  const std::tuple<std::string, std::string, std::string> rows[] = {
      {"Acme: Echo", "Echo", "Acme"}, {"Echo", "Echo", ""},     {"Acme:", "<Unknown>", "Acme"},
      {"", "<Unknown>", ""},          {"A: B: C", "B: C", "A"}, {"  Echo  ", "  Echo  ", ""},
  };
  for (const auto& [in, name, prefix] : rows) {
    auto [n, p] = describe::split_name(in);
    EXPECT_EQ(n, name) << in;
    EXPECT_EQ(p, prefix) << in;
  }
}

TEST(Describe, Vst3Classes) {
  // The category alone rules this class out; everything else about it is valid.
  auto controller = vst3(ScanSource::Factory, "Echo");
  controller.category = "Component Controller Class";
  EXPECT_TRUE(describe_classes({controller}).empty());

  // Names are folded and trimmed; a first class that was not created still hides the second.
  EXPECT_EQ(describe_classes({vst3(ScanSource::Factory, "Echo"), vst3(ScanSource::Factory, " echo ")}).size(), 1u);
  auto not_made = vst3(ScanSource::Factory, "Echo");
  not_made.instantiated = false;
  EXPECT_TRUE(describe_classes({not_made, vst3(ScanSource::Factory, " echo ")}).empty());

  // An all-zero class id is dropped when it comes from the factory but kept when it comes from
  // module info, where it hashes to 0.
  auto zero = vst3(ScanSource::Factory, "Z");
  zero.classId = std::string(32, '0');
  EXPECT_TRUE(describe_classes({zero}).empty());
  zero.source = ScanSource::ModuleInfo;
  auto zd = describe_classes({zero});
  ASSERT_EQ(zd.size(), 1u);
  EXPECT_EQ(zd[0].uniqueId, 0);

  // With no categories given, the class's own category text is used.
  auto plain = describe_classes({vst3(ScanSource::Factory, " Echo ")});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].name, "Echo");
  EXPECT_EQ(plain[0].category, "Audio Module Class");
  EXPECT_FALSE(plain[0].isInstrument);
  // The same value that identity_test expects from vst3::unique_id for this class id.
  EXPECT_EQ(plain[0].uniqueId, -1857421112);
  EXPECT_EQ(plain[0].fileOrIdentifier, "/p/E.vst3");

  // Separate categories are joined with "|", and "Instrument" counts even when it is not the
  // first.
  auto inst = describe_classes({vst3(ScanSource::Factory, "S", {"Fx", "Instrument"})});
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0].category, "Fx|Instrument");
  EXPECT_TRUE(inst[0].isInstrument);

  // Differs from the factory case above in two ways: the name keeps its blanks, and a single text
  // "Synth|Instrument" does not mark an instrument.
  auto mi = describe_classes({vst3(ScanSource::ModuleInfo, " S ", {"Synth|Instrument"})});
  ASSERT_EQ(mi.size(), 1u);
  EXPECT_FALSE(mi[0].isInstrument);
  EXPECT_EQ(mi[0].name, " S ");

  // A vendor of blanks counts as missing, so the class vendor is used, trimmed.
  auto blank = vst3(ScanSource::Factory, "B");
  blank.vendor = "  ";
  blank.classVendor = " Maker ";
  auto bd = describe_classes({blank});
  ASSERT_EQ(bd.size(), 1u);
  EXPECT_EQ(bd[0].manufacturer, "Maker");
}

TEST(Describe, AuClasses) {
  auto d = describe_classes({au("Acme: Echo")});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].name, "Echo");
  EXPECT_EQ(d[0].manufacturer, "Acme");
  EXPECT_EQ(d[0].category, "Effect");
  EXPECT_EQ(d[0].version, "1.0.0");
  EXPECT_EQ(d[0].fileOrIdentifier, "AudioUnit:Effects/aufx,dlay,Acme");
  // Ties the two parts together: what describe_classes makes must carry codes and version as a
  // pair, and a version text that matches auVersion.
  EXPECT_TRUE(description::check(d[0]));
  // The three codes combined by exclusive or: 0x61756678 ^ 0x646c6179 ^ 0x41636d65 = 0x447a6a64.
  // Both id fields get this one value.
  const std::int32_t x = static_cast<std::int32_t>(au::code("aufx") ^ au::code("dlay") ^ au::code("Acme"));
  EXPECT_EQ(d[0].uniqueId, x);
  EXPECT_EQ(d[0].deprecatedUid, x);

  // Without a prefix in the component name, "Acme" can come just from the third code.
  auto bare = describe_classes({au("Echo")});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].manufacturer, "Acme");

  // describe_bundle keeps a refused class as a Refusal entry, whereas describe_classes leaves it
  // out.
  auto refused = au("Echo");
  refused.refused = "no";
  auto results = describe::describe_bundle({refused});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<describe::Refusal>(results[0]));
  EXPECT_TRUE(describe_classes({refused}).empty());
  EXPECT_TRUE(describe_classes({au("Echo", std::nullopt)}).empty());
  // One upper-case digit makes the codes invalid. The class then vanishes from the bundle's
  // results without even a Refusal.
  auto bad = au("Echo");
  bad.auCodes = "61756678-646C6179-41636d65";
  EXPECT_TRUE(describe::describe_bundle({bad}).empty());
}

TEST(Describe, VerdictsOtherThanOkPassThrough) {
  using namespace qor_bridge::codec;
  // A timeout holds no classes, so the same alternative must come out although the description
  // type changes.
  ScanVerdict<ScanClass> t{VerdictTimeout{TimeoutKind::Budget}};
  EXPECT_TRUE(std::holds_alternative<VerdictTimeout>(describe_verdict(t).v));
  // The inner braces build the list of classes, here with one entry, and the count must survive
  // the conversion.
  ScanVerdict<ScanClass> ok{VerdictOk<ScanClass>{{au("Acme: Echo")}}};
  const auto described = describe_verdict(ok);
  ASSERT_TRUE(std::holds_alternative<VerdictOk<PluginDescription>>(described.v));
  EXPECT_EQ(std::get<VerdictOk<PluginDescription>>(described.v).descriptions.size(), 1u);
}

}  // namespace
