// The checks a host's read of a plugin state passes before the capture
// writes it: the newest read per instance, the container's parts, the
// reference its digest names, the actor it is written under, and a state
// lost at a chain swap.
#include <gtest/gtest.h>

#include "qor_bridge/qorp.hpp"
#include "qor_engine_core/plugins/plugin_capture_serve.hpp"
#include "qor_model/intent/create.hpp"
#include "qor_package/hash.hpp"
#include "service_fixture.hpp"

namespace plugin_capture_apply_test {

namespace pc = qor_engine_core::plugin_capture;
namespace qorp = qor_bridge::qorp;
using Bytes = std::vector<std::byte>;

// Copies exactly the view's length, so no terminating zero becomes part of the bytes.
Bytes apply_bytes(std::string_view s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

Bytes apply_container(const qorp::State& st) { return qorp::encode(st).value(); }

TEST(CaptureReads, EachInstanceKeepsItsNewestReadInKeyAndSlotOrder) {
  std::vector<pc::Read> reads(5);
  // Arrival order must not matter: (1, 1) comes with seq 7 and later with seq 2, and 7 stays. For
  // (2, 0) seq 9 replaces 4. The result is ordered by key, then slot, whatever the order of the
  // input.
  const std::tuple<pc::Key, std::uint32_t, std::uint64_t> at[] = {
      {2, 0, 4}, {1, 1, 7}, {2, 0, 9}, {1, 0, 3}, {1, 1, 2}};
  for (std::size_t i = 0; i < reads.size(); ++i) std::tie(reads[i].key, reads[i].slot, reads[i].seq) = at[i];
  std::vector<std::tuple<pc::Key, std::uint32_t, std::uint64_t>> got;
  for (const auto& r : pc::newest_reads(reads)) got.emplace_back(r.key, r.slot, r.seq);
  EXPECT_EQ(got, (std::vector<std::tuple<pc::Key, std::uint32_t, std::uint64_t>>{{1, 0, 3}, {1, 1, 7}, {2, 0, 9}}));
}

TEST(CaptureReads, AStateCountsItsPartsAndOneThatIsNoContainerOrHasNoChunkIsRefused) {
  const Bytes a = apply_bytes("component"), k = apply_bytes("controller");
  // The escape \x02 ends at the T, which is no hex digit, so "Tgain" stays plain text.
  const Bytes plist = apply_bytes("bplist00\xD1\x01\x02Tgain");
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::uint8_t> parts;
  };
  // An empty optional in the last column means the state is refused. A container with neither
  // chunk is well formed but carries nothing to restore, so it is refused like bytes that are no
  // container at all.
  const Case cases[] = {
      {"both chunks", apply_container(qorp::Vst3Chunks{std::span<const std::byte>(a), std::span<const std::byte>(k)}),
       2},
      {"component only", apply_container(qorp::Vst3Chunks{std::span<const std::byte>(a), std::nullopt}), 1},
      {"no chunk", apply_container(qorp::Vst3Chunks{std::nullopt, std::nullopt}), std::nullopt},
      {"property list", apply_container(qorp::AuPlist{std::span<const std::byte>(plist)}), 1},
      {"opaque", apply_container(qorp::Opaque{std::span<const std::byte>(a)}), 1},
      {"not a container", apply_bytes("ABCDEFGH"), std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(pc::state_parts(tc.bytes), tc.parts) << tc.name;
}

TEST(CaptureReads, TheReferenceIsTheHostsDigestOrTheBytesOwnAndMustNameAPluginState) {
  pc::Read r;
  r.bytes = std::make_shared<const Bytes>(apply_bytes("state"));
  EXPECT_EQ(pc::state_ref_of(r)->str(), "plugin-state/" + qor_package::hash::sha256("state") + ".bin");
  // A digest supplied with the read is used as it stands: 64 times "e" is not the hash of "state",
  // yet it names the reference. Hashing the bytes is the fallback for a read without one.
  r.digest = std::string(64, 'e');
  EXPECT_EQ(pc::state_ref_of(r)->str(), "plugin-state/" + std::string(64, 'e') + ".bin");
  // Since the digest becomes part of a path, one that does not form a plugin-state name gives no
  // reference at all.
  r.digest = "../../escape";
  EXPECT_FALSE(pc::state_ref_of(r));
  // The first flag decides before the second is considered. The second tells a change the user had
  // a hand in from the plugin's own, which gets the ":self" tag.
  EXPECT_EQ(pc::owner_tag(true, true), "core:deck");
  EXPECT_EQ(pc::owner_tag(false, true), "core:autosave");
  EXPECT_EQ(pc::owner_tag(false, false), "core:autosave:self");
}

TEST(CaptureOutcomes, AStateLostAtASwapIsToldOnlyWhileAPlaybackOwnerExists) {
  svc_test::Bench b;
  const qor_model::uuid::Uuid slot(0x0000000000004000ull, 0x8000000000000007ull);
  // With no playback owner there is nobody to tell, and the message is not kept for later. Of the
  // two identical reports in this test only the one made after the owner starts may arrive.
  pc::state_lost(b.engine.plugins, slot, "the replaced instance never answered its state read");
  qor_engine_core::play::AudioConfig c;
  // The dummy device lets the playback owner start without any audio hardware.
  c.device = qor_engine_core::play::DeviceChoice{qor_engine_core::play::DeviceChoice::Dummy{}};
  auto p = qor_engine_core::play::Play::start(std::move(c), {});
  ASSERT_TRUE(p) << p.error();
  b.engine.playback.owner = std::move(*p);
  (void)b.engine.playback.owner->take_notices();
  pc::state_lost(b.engine.plugins, slot, "the replaced instance never answered its state read");
  const auto notices = b.engine.playback.owner->take_notices();
  ASSERT_EQ(notices.size(), 1u);
  // The whole text is compared, so the order of the keys is part of the check.
  EXPECT_EQ(svc_test::text(notices[0]),
            R"({"kind":"pluginStateLost","reason":"the replaced instance never answered its state read","slotId":")" +
                slot.str() + "\"}");
}

// Creating a command needs a source of ids; this one passes on to the control's own mint.
struct ApplyIds final : qor_model::create::IdSource {
  qor_model::uuid::Uuid mint() override { return qor_engine_core::control::mint(); }
};

/// The "result" of the answer the client was sent, past its events.
qor_json::Value apply_result(qor_wire::server::Client& c) {
  for (const auto& l : svc_test::Bench::lines(c)) {
    // A line that does not parse or has no "result", such as an event, is passed over. If none is
    // left the placeholder string is returned, which then shows up in the message of the check
    // that fails.
    const auto v = qor_json::parse(l);
    if (const auto* r = v ? v->find("result") : nullptr) return *r;
  }
  return qor_json::Value("<no answer>");
}

// Builds a scene, a track and an external slot, folds a captured state into the insert, undoes it,
// makes the state's file unknown and redoes. The redo must still bring the slot back, and must
// raise exactly one notice about the state it could not restore.
TEST(CaptureOutcomes, ARedoWhoseFoldedStateFileIsMissingKeepsTheSlotsStateAndSaysSo) {
  svc_test::Bench b;
  // A song in memory: its edits are answered at once, without a writer.
  b.engine.proj = qor_engine_core::control::fresh(qor_engine_core::control::new_project("Song"));
  qor_engine_core::play::AudioConfig ac;
  ac.device = qor_engine_core::play::DeviceChoice{qor_engine_core::play::DeviceChoice::Dummy{}};
  auto p = qor_engine_core::play::Play::start(std::move(ac), {});
  ASSERT_TRUE(p) << p.error();
  b.engine.playback.owner = std::move(*p);
  auto c = b.client(1);
  b.call(c, 1, "scene.create", R"({"name":"A","deckId":"loop-a"})");
  const std::string scene(apply_result(*c).get_string().value_or(""));
  b.call(c, 2, "track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene));
  const std::string track(apply_result(*c).get_string().value_or(""));
  b.call(c, 3, "intent.submit",
         fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"external",)"
                     R"("enabled":true,"format":"vst3","identifier":"X","stateRef":null}}}}}})",
                     track));
  (void)svc_test::Bench::lines(*c);
  const auto& doc = *b.engine.proj->document.project;
  const auto tr = doc.track(*qor_model::uuid::Uuid::parse(track));
  ASSERT_TRUE(tr) << scene << " " << track;
  // The service made up the slot's id during the insert, so it is read back from the document. It
  // is copied here and stays usable through the later edits.
  const auto slot = tr->chain.at(0)->id;
  // A capture moves the slot's state; it folds into the insert's step.
  const std::string ref = "plugin-state/" + std::string(64, 'c') + ".bin";
  ApplyIds ids;
  auto cmd =
      qor_model::create::create("plugin.setStateRef",
                                *qor_json::parse(fmt::format(R"({{"slotId":"{}","stateRef":"{}"}})", slot.str(), ref)),
                                ids);
  ASSERT_TRUE(cmd);
  // Goes in as an autosave capture with no client behind it, bringing the blob that the new
  // reference names. That makes the reference a known one until it is erased further down.
  ASSERT_TRUE(qor_engine_core::control::submit_capture(
      b.engine, nullptr, std::move(*cmd), "core:autosave",
      {qor_engine_core::writer::StateBlob{std::make_shared<const std::string>("state"), ref}}, false));
  b.call(c, 4, "intent.undo");
  // The state file went meanwhile: the redo inserts the slot without it.
  b.engine.proj->known_blobs.erase(ref);
  (void)b.engine.playback.owner->take_notices();
  b.call(c, 5, "intent.redo");
  // The notice may travel through the playback owner or straight to the client as an event line.
  // Both are gathered into one list, so a count of one also rules out its being told twice.
  std::vector<std::string> notices;
  for (const auto& n : b.engine.playback.owner->take_notices()) notices.push_back(svc_test::text(n));
  for (const auto& l : svc_test::Bench::lines(*c))
    if (l.find("projectNotice") != std::string::npos) notices.push_back(l);
  ASSERT_EQ(notices.size(), 1u);
  // Searched for and not compared whole, because a client line wraps the notice in an event of its
  // own.
  EXPECT_NE(notices[0].find(fmt::format(
                R"({{"kind":"pluginStateUnreadable","reason":"an undo or a redo named a plugin state whose file is )"
                R"(missing; the slot keeps its state","slotId":"{}"}})",
                slot.str())),
            std::string::npos)
      << notices[0];
  // The slot and the kind of notice are remembered together, which marks this pair as already
  // told.
  EXPECT_TRUE(b.engine.plugins.live_process.notice_set.contains({slot, "pluginStateUnreadable"}));
}

}  // namespace plugin_capture_apply_test
