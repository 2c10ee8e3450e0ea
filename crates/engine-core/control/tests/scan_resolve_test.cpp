// Resolution of a plugin reference to one install: the refusals and the
// tie-breaks of each format.
#include <gtest/gtest.h>

#include "qor_engine_core/plugins/scan_record/resolve.hpp"
#include "qor_plugin_compat/describe.hpp"
#include "scan_fixture.hpp"

namespace scan_resolve_test {

using namespace qor_engine_core::scan_record;
using namespace scan_fixture;
using resolve::Notice;

// Must equal the class id that the fixture's vst3_desc carries, or the lookups below would end in
// notInScanRecord.
constexpr const char* kId = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kCodes = "61756678-646c6179-41636d65";
const std::optional<std::string> kHome = std::string("/Users/me");

// The digest stands for a bundle's content: entries given the same letter count as copies of one
// install, and different letters as different installs.
record::Entry with_digest(record::Entry e, char d) {
  e.digest = std::string(64, d);
  return e;
}

// Goes through describe_classes instead of filling a Description by hand, so codes, version and
// derived fields agree with each other. The at(0) throws if the class yields no description.
Description au_desc(std::uint32_t version, std::string component = "Acme: Echo") {
  qor_bridge::plugin::ScanClass c;
  c.format = qor_bridge::plugin::PluginFormat::Au;
  c.auCodes = kCodes;
  c.componentName = std::move(component);
  c.auVersion = version;
  return qor_plugin_compat::describe_classes({c}).at(0);
}

// Builds a loaded index in which the other format has no record, passed as null. An empty record
// is therefore a different state from an absent one, and the refusals below tell them apart.
index::IndexState ready(const record::Entries& e, Format f) {
  return index::Ready{std::make_shared<const index::ScanIndex>(
      index::ScanIndex::build_pair(f == Format::Vst3 ? &e : nullptr, f == Format::Au ? &e : nullptr, 1))};
}

// Compares whole refusals, message and code, since each state has its own code: absent,
// unreadable, and loaded but without the id.
TEST(Resolve, Refusals) {
  const choices::MachineChoices none;
  EXPECT_EQ(resolve::resolve(index::AbsentState{}, none, Format::Vst3, kId, kHome).error(),
            (resolve::Refusal{"no plugin scan record on this machine; scan plugins", "scanRecordAbsent"}));
  EXPECT_EQ(resolve::resolve(index::Unreadable{"x"}, none, Format::Au, kCodes, kHome).error(),
            (resolve::Refusal{"the AU plugin scan record is unreadable; rescan", "scanRecordInvalid"}));
  const auto empty = record::Entries{};
  EXPECT_EQ(resolve::resolve(ready(empty, Format::Vst3), none, Format::Vst3, kId, kHome).error(),
            (resolve::Refusal{std::string(kId) + " (VST3) is not in the scan record; rescan", "notInScanRecord"}));
  // Different plugins under one id are never chosen between.
  const auto two =
      entries_of({with_digest(ok_entry("/Users/me/Library/Audio/Plug-Ins/VST3/A.vst3", {vst3_desc("Echo")}), 'a'),
                  with_digest(ok_entry("/x/B.vst3", {vst3_desc("Other")}), 'b')});
  choices::MachineChoices remembered;
  // The remembered path is one of the two candidates, yet it does not settle the matter, because
  // the descriptions differ in name.
  remembered.set(Format::Vst3, kId, "/x/B.vst3", 1);
  auto amb = resolve::resolve(ready(two, Format::Vst3), remembered, Format::Vst3, kId, kHome);
  EXPECT_EQ(amb.error(),
            (resolve::Refusal{"several installs of this plugin match (/Users/me/Library/Audio/Plug-Ins/VST3/A.vst3, "
                              "/x/B.vst3); pin one",
                              "ambiguous"}));
}

// The order for VST3: equal content is merged first, then a remembered choice decides, then the
// folder's rank; if none of these settles it, the reference is ambiguous.
TEST(Resolve, Vst3TieBreaks) {
  // By the tiers tested below, the first folder ranks 0 and the second 1.
  const std::string user = "/Users/me/.vst3/E.vst3", machine = "/usr/local/lib/vst3/E.vst3";
  const auto two = entries_of({with_digest(ok_entry(user), 'a'), with_digest(ok_entry(machine), 'b')});
  const choices::MachineChoices none;
  auto by_place = resolve::resolve(ready(two, Format::Vst3), none, Format::Vst3, kId, kHome);
  ASSERT_TRUE(by_place);
  EXPECT_EQ(by_place->path, user);
  // The notice carries the winner, the paths passed over and the rule that decided, so a silent
  // pick can be explained to the user.
  EXPECT_EQ(by_place->notices.at(0), (Notice{Notice::Kind::Decided, user, {machine}, "vst3LocationOrder"}));
  // A pick made by folder is handed back as a new choice to remember; the later pick from memory
  // returns none, as there is nothing new to store.
  EXPECT_EQ(by_place->new_choice, user);
  ASSERT_TRUE(by_place->ref);
  choices::MachineChoices remembered;
  // Remembers the lower-ranked install on purpose: its win shows that memory outweighs folder
  // order.
  remembered.set(Format::Vst3, kId, machine, 1);
  auto by_choice = resolve::resolve(ready(two, Format::Vst3), remembered, Format::Vst3, kId, kHome);
  EXPECT_EQ(by_choice->path, machine);
  EXPECT_EQ(by_choice->notices.at(0).text, "lastResolved");
  EXPECT_FALSE(by_choice->new_choice);
  // The same content twice is one candidate, the smaller path.
  const auto same = entries_of({with_digest(ok_entry("/b/E.vst3"), 'a'), with_digest(ok_entry("/a/E.vst3"), 'a')});
  auto one = resolve::resolve(ready(same, Format::Vst3), none, Format::Vst3, kId, kHome);
  EXPECT_EQ(one->path, "/a/E.vst3");
  // Merging copies is not a decision between installs, so no notice is given.
  EXPECT_TRUE(one->notices.empty());
  // The same two paths with different digests stay two candidates. Neither folder has a rank and
  // nothing is remembered, so the result is ambiguous.
  const auto outside = entries_of({with_digest(ok_entry("/b/E.vst3"), 'a'), with_digest(ok_entry("/a/E.vst3"), 'b')});
  EXPECT_EQ(resolve::resolve(ready(outside, Format::Vst3), none, Format::Vst3, kId, kHome).error().code, "ambiguous");
  // A name the child would refuse: a path, the mark's notice and no reference.
  auto marked = ok_entry("/a/E.vst3", {vst3_desc(" Echo")});
  auto refused = resolve::resolve(ready(entries_of({marked}), Format::Vst3), none, Format::Vst3, kId, kHome);
  // The resolve succeeds even though no reference could be made, so a caller has to test ref
  // separately before using it.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ref);
  EXPECT_EQ(refused->notices.at(0).kind, Notice::Kind::RefuseVst3);
}

// For AU the version comes first, ahead of the remembered choice, unlike the VST3 order.
TEST(Resolve, AuTieBreaks) {
  const std::string user = "/Users/me/Library/Audio/Plug-Ins/Components/E.component",
                    machine = "/Library/Audio/Plug-Ins/Components/E.component";
  // 0x010300 is greater than 0x010203, so the machine's component wins although the user's is the
  // remembered one.
  const auto versions = entries_of({with_digest(ok_entry(user, {au_desc(0x010203)}), 'a'),
                                    with_digest(ok_entry(machine, {au_desc(0x010300)}), 'b')});
  choices::MachineChoices remembered;
  remembered.set(Format::Au, kCodes, user, 1);
  auto newest = resolve::resolve(ready(versions, Format::Au), remembered, Format::Au, kCodes, kHome);
  ASSERT_TRUE(newest) << newest.error().message;
  EXPECT_EQ(newest->path, machine);
  EXPECT_EQ(newest->notices.at(0).text, "auVersion");
  // Equal versions leave the tie to the next rule, the rank of the folder.
  const auto same_version = entries_of({with_digest(ok_entry(user, {au_desc(0x010300)}), 'a'),
                                        with_digest(ok_entry(machine, {au_desc(0x010300)}), 'b')});
  EXPECT_EQ(resolve::resolve(ready(same_version, Format::Au), choices::MachineChoices{}, Format::Au, kCodes, kHome)
                ->notices.at(0)
                .text,
            "auFolderOrder");
  // With equal versions in folders that have no rank, the remembered choice decides; without one
  // the same record is ambiguous.
  const auto unranked = entries_of({with_digest(ok_entry("/a/E.component", {au_desc(1)}), 'a'),
                                    with_digest(ok_entry("/b/E.component", {au_desc(1)}), 'b')});
  choices::MachineChoices pick_b;
  pick_b.set(Format::Au, kCodes, "/b/E.component", 1);
  EXPECT_EQ(resolve::resolve(ready(unranked, Format::Au), pick_b, Format::Au, kCodes, kHome)->path, "/b/E.component");
  EXPECT_EQ(
      resolve::resolve(ready(unranked, Format::Au), choices::MachineChoices{}, Format::Au, kCodes, kHome).error().code,
      "ambiguous");
}

// A lower rank is preferred, and an empty rank means the folder takes no part in the order.
TEST(Resolve, Tiers) {
  struct Case {
    const char* path;
    std::optional<std::string> home;
    std::optional<int> rank;
  };
  // Without a home the user's folder cannot be recognised, so the same path goes from 0 to no
  // rank. The vst3x rows show that a whole folder name must match, not just a leading piece of
  // text.
  const Case cases[] = {
      {"/Users/me/.vst3/A.vst3", kHome, 0},
      {"/Users/me/.vst3/A.vst3", std::nullopt, std::nullopt},
      {"/usr/local/lib/vst3/A.vst3", kHome, 1},
      {"/usr/lib/vst3/A.vst3", kHome, 2},
      {"/usr/lib/vst3x/A.vst3", kHome, std::nullopt},
      {"/Users/me/.vst3x/A.vst3", kHome, std::nullopt},
      {"/Library/Audio/Plug-Ins/VST3/A.vst3", kHome, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve::vst3_tier(c.path, c.home), c.rank) << c.path;
  EXPECT_EQ(resolve::au_tier("/Library/Audio/Plug-Ins/Components/A.component", kHome), 1);
  EXPECT_EQ(resolve::au_tier("/Network/Library/Audio/Plug-Ins/Components/A.component", kHome), std::nullopt);
}

}  // namespace scan_resolve_test
