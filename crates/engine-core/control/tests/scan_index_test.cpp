// The published index: what is keyed, blacklisted, unsupported or left out,
// the identity checks, app-id lookups and the view's generations.
#include <gtest/gtest.h>

#include "qor_engine_core/plugins/scan_record/index.hpp"
#include "qor_plugin_compat/describe.hpp"
#include "qor_plugin_compat/identity.hpp"
#include "scan_fixture.hpp"

namespace scan_index_test {

using namespace qor_engine_core::scan_record;
using namespace scan_fixture;
using index::ScanIndex;

// Goes through describe_classes so that the numeric ids follow from the codes, as index::check
// demands. at(0) throws if no description comes back.
Description au_desc(std::string name = "Echo") {
  qor_bridge::plugin::ScanClass c;
  c.format = qor_bridge::plugin::PluginFormat::Au;
  c.auCodes = "61756678-646c6179-41636d65";
  c.componentName = "Acme: " + name;
  c.auVersion = 65536;
  return qor_plugin_compat::describe_classes({c}).at(0);
}

TEST(ScanIndex, BlacklistUnsupportedAndUnkeyed) {
  // Each entry stands for one state. One strike is enough for the blacklist, while unsettled has
  // to reach 2, so B with 1 stays off it and C is on it.
  auto struck = ok_entry("/p/A.vst3");
  struck.strikes = 1;
  auto one = ok_entry("/p/B.vst3", {});
  one.unsettled = 1;
  auto two = ok_entry("/p/C.vst3", {});
  two.unsettled = 2;
  auto arch = ok_entry("/p/D.vst3");
  arch.result = failed_verdict("arch");
  auto pending = ok_entry("/p/E.vst3");
  pending.result.reset();
  auto crashed = ok_entry("/p/F.vst3");
  crashed.result = crashed_verdict();
  // F and G have both crashed. F keeps the classes of its last good scan and can still be looked
  // up by class id; G has nothing to fall back on and ends up unkeyed.
  crashed.lastOk = record::LastOk{{vst3_desc("Kept")}, std::nullopt, 1};
  auto crashed_bare = ok_entry("/p/G.vst3");
  crashed_bare.result = crashed_verdict();
  const auto entries = entries_of({struck, one, two, arch, pending, crashed, crashed_bare});
  // The null pointer stands for having no AU entries; 4 is the generation, which the index hands
  // back unchanged.
  const auto ix = ScanIndex::build_pair(&entries, nullptr, 4);
  EXPECT_EQ(ix.blacklist(), (std::vector<std::string>{"/p/A.vst3", "/p/C.vst3"}));
  ASSERT_EQ(ix.unsupported().size(), 1u);
  EXPECT_EQ(ix.unsupported()[0].path, "/p/D.vst3");
  // In path order these are D, E and G. B and C are missing because their verdict is ok with an
  // empty class list: there is nothing to key, but nothing went wrong either.
  ASSERT_EQ(ix.unkeyed().size(), 3u);
  EXPECT_EQ(ix.unkeyed()[0].status, "failed");
  EXPECT_EQ(ix.unkeyed()[1].status, "pending");
  EXPECT_EQ(ix.unkeyed()[2].status, "crashed");
  // A and F share the class id: both are listed by path.
  const auto& list = ix.entries(Format::Vst3, "000102030405060708090a0b0c0d0e0f");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/p/A.vst3");
  EXPECT_EQ(list[1].status, (index::IndexStatus{index::IndexStatus::Kind::KeptLastOk, "crashed"}));
  EXPECT_EQ(ix.generation(), 4u);
}

TEST(ScanIndex, DuplicatesInOneBundleAndTheAuFile) {
  // X.component is in both maps, here with no classes and in the AU map with one. Finding one
  // class at the end shows which copy was used.
  const auto entries =
      entries_of({ok_entry("/p/A.vst3", {vst3_desc("One"), vst3_desc("Two")}), ok_entry("/p/X.component", {})});
  auto au_entry = ok_entry("/p/X.component", {au_desc()});
  const auto au = entries_of({au_entry});
  const auto ix = ScanIndex::build_pair(&entries, &au, 1);
  // Neither of the two classes is picked when they share a key, since a lookup could not tell them
  // apart. The bundle is reported as left out instead.
  EXPECT_TRUE(ix.entries(Format::Vst3, "000102030405060708090a0b0c0d0e0f").empty());
  ASSERT_EQ(ix.left_out().size(), 1u);
  EXPECT_EQ(ix.left_out()[0].second, "2 classes of one bundle under one key 000102030405060708090a0b0c0d0e0f");
  // The AU file's entry for the path is the one indexed.
  EXPECT_EQ(ix.entries(Format::Au, "61756678-646c6179-41636d65").size(), 1u);
}

TEST(ScanIndex, IdentityChecks) {
  auto named = [](std::string n) {
    auto d = vst3_desc();
    d.name = std::move(n);
    return d;
  };
  // The second value is a flag on a name that is still accepted: a leading space or a length of 64
  // sets it, plain "Synth" does not.
  EXPECT_EQ(index::check(Format::Vst3, named(" Synth"))->second, true);
  EXPECT_EQ(index::check(Format::Vst3, named(std::string(64, 's')))->second, true);
  EXPECT_EQ(index::check(Format::Vst3, named("Synth"))->second, false);
  EXPECT_EQ(index::check(Format::Vst3, named("")).error(), "name: 0 bytes, not 1-256 (D15)");
  EXPECT_EQ(index::check(Format::Vst3, named("a\x7f")).error(), "name: a control character (D15)");
  // C2 85 is the UTF-8 form of U+0085, a control character beyond ASCII, so the check has to look
  // at code points and not just at bytes below 20 hex.
  EXPECT_EQ(index::check(Format::Vst3, named("a\xC2\x85")).error(), "name: a control character (D15)");
  auto wrong_uid = vst3_desc();
  wrong_uid.uniqueId = 1;
  EXPECT_EQ(index::check(Format::Vst3, wrong_uid).error(),
            "uniqueId 1 is not the 914a00c8 derived from classId 000102030405060708090a0b0c0d0e0f (D15)");
  auto no_id = vst3_desc();
  no_id.classId.reset();
  EXPECT_EQ(index::check(Format::Vst3, no_id).error(), "no classId (a child or record from before R1)");
  auto au = au_desc();
  EXPECT_TRUE(index::check(Format::Au, au));
  auto bad_uid = au;
  // Shown as ffffffff because the message prints the 32 bits unsigned.
  bad_uid.uniqueId = -1;
  EXPECT_TRUE(index::check(Format::Au, bad_uid).error().starts_with("uniqueId ffffffff / deprecatedUid "));
  auto synth = au;
  synth.isInstrument = true;
  EXPECT_EQ(index::check(Format::Au, synth).error(), "isInstrument is not (type == aumu) (S-569 AU3)");
  // This case and the next two change the codes only and leave the ids as they were derived. The
  // expected messages name the codes, so the code rules have to speak before any complaint about
  // the ids.
  auto zero = au;
  zero.auCodes = "00000000-646c6179-41636d65";
  EXPECT_EQ(index::check(Format::Au, zero).error(),
            "auCodes: the type code is zero (a wildcard is never an identity; S-569 F4)");
  auto other_type = au;
  other_type.auCodes = "61626364-646c6179-41636d65";
  EXPECT_EQ(index::check(Format::Au, other_type).error(),
            "auCodes: the type is not one JUCE hosts (aumu aumf aufx augn aupn aumx aumi; S-569 AU3)");
  auto comma = au;
  // 2c is the ASCII comma, placed as the first byte of the subtype code, hence byte 0 in the
  // message.
  comma.auCodes = "61756678-2c6c6179-41636d65";
  EXPECT_EQ(index::check(Format::Au, comma).error(),
            "auCodes: the subtype code's byte 0 is outside printable ASCII or is one of ',' ':' '/' (S-569 F4)");
}

TEST(ScanIndex, AppIdHits) {
  auto au_entry = ok_entry("/p/X.component", {au_desc("Echo")});
  const auto vst = entries_of({ok_entry("/p/A.vst3", {vst3_desc("Echo")})});
  const auto au = entries_of({au_entry});
  const auto ix = ScanIndex::build_pair(&vst, &au, 1);
  const auto inputs = ix.all();
  ASSERT_EQ(inputs.size(), 2u);
  // Both entries were made with the name Echo, yet the bare name yields the VST3 one alone. The AU
  // entry is reached by its full app id.
  auto bare = index::app_id_hits(inputs, "Echo");
  ASSERT_EQ(bare.hits.size(), 1u);
  EXPECT_EQ(bare.hits[0].format, Format::Vst3);
  EXPECT_EQ(bare.how, "the app id as a bare name");
  // Computed from the same description the AU entry was built with; the lookup can match only if
  // both sides derive the id alike.
  const auto id = qor_plugin_compat::app_id(au_entry.result ? au_desc("Echo") : au_desc());
  auto by_suffix = index::app_id_hits(inputs, id);
  ASSERT_EQ(by_suffix.hits.size(), 1u);
  EXPECT_EQ(by_suffix.hits[0].format, Format::Au);
  EXPECT_EQ(by_suffix.how, "the app id's path hash and uid");
}

TEST(MachineView, SwapKeepsTheNewest) {
  index::MachineView v;
  EXPECT_EQ(v.current(), nullptr);
  index::MachineView newer;
  newer.generation = 2;
  // An empty index is enough, as the test looks only at whether current() is null.
  newer.vst3 = index::Ready{std::make_shared<const ScanIndex>()};
  EXPECT_TRUE(v.swap(newer));
  EXPECT_NE(v.current(), nullptr);
  index::MachineView same;
  same.generation = 2;
  // An equal generation is refused, not just a lower one. This view has no index, so if it had
  // been taken, current() would be null again.
  EXPECT_FALSE(v.swap(same));
  EXPECT_NE(v.current(), nullptr);
}

TEST(MachineView, UnsupportedValue) {
  const auto v = index::unsupported_value({"/Library/Audio/Plug-Ins/Components/Foo.bar.component", "", Format::Au});
  // Only the last extension is removed: Foo.bar.component gives Foo.bar, with the inner dot kept.
  EXPECT_EQ(v.find("name")->get_string(), "Foo.bar");
  EXPECT_EQ(v.find("format")->get_string(), "AudioUnit");
  EXPECT_EQ(v.find("reason")->get_string(), "The plugin has no build for this Mac's processor; install a native build");
}

}  // namespace scan_index_test
