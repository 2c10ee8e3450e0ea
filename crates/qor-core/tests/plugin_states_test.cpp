// The states of external slots over JSON-RPC, against a running qor-core
// without a plugin host: every older form the front-end sends is converted
// into the plugin-state container, stored as a package blob named by its
// digest and journaled as one step with any host values; reads answer the
// stored state in the older forms; refusals name what was wrong.
#include "control_fixture.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_engine_core/persistence/fx_state.hpp"
#include "qor_legacy_state/state.hpp"

using namespace control_fixture;

namespace {

namespace qorp = qor_bridge::qorp;
namespace ls = qor_legacy_state;
using PsBytes = std::vector<std::byte>;

// Copies the text byte for byte, NULs included. The empty case skips the memcpy, since an empty
// vector or view may hand it a null pointer, which memcpy does not allow even for a size of 0.
PsBytes ps_bytes(std::string_view s) {
  PsBytes b(s.size());
  if (!s.empty()) std::memcpy(b.data(), s.data(), s.size());
  return b;
}
// The reverse of ps_bytes: the length comes from the span, so a NUL does not end the text. The
// tests hash this text and compare it with file contents.
std::string ps_text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// The text form of a raw state in requests and replies. It differs from ls::juce::to_base64, the
// form in which reads give the state attribute inside a value tree.
std::string ps_b64(std::span<const std::byte> b) { return qor_engine_core::fx_state::to_base64(ps_text(b)); }

// The chunks hold spans that view `a` and `k`, so both vectors have to live until encode has
// returned.
PsBytes ps_vst3(std::string_view component, std::string_view controller) {
  const PsBytes a = ps_bytes(component), k = ps_bytes(controller);
  return qorp::encode(qorp::Vst3Chunks{std::span<const std::byte>(a), std::span<const std::byte>(k)}).value();
}
// The older form of the same two chunks as ps_vst3. For equal arguments, ps_vst3 gives what the
// engine should store and ps_vc2 what its reads should answer.
PsBytes ps_vc2(std::string_view component, std::string_view controller) {
  const PsBytes a = ps_bytes(component), k = ps_bytes(controller);
  return ls::juce::write_vst3(std::span<const std::byte>(a), std::span<const std::byte>(k));
}
/// An Audio Unit's class info: a binary property list.
PsBytes ps_class_info(std::string_view value) { return ps_bytes("bplist00\xD1\x01\x02Tgain" + std::string(value)); }
// The container around ps_class_info of the same value: this is what is stored, while the bare
// class info is what reads answer.
PsBytes ps_au(std::string_view value) { return qorp::encode(qorp::AuPlist{ps_class_info(value)}).value(); }

/// A value tree as the front-end's earlier engine wrote it, carrying `state`.
std::string ps_value_tree(std::string_view state) {
  // `state` goes into the attribute unescaped, so it must hold no quote or other XML markup; the
  // encoded texts passed here hold none.
  const std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PLUGIN type=\"vst\" name=\"Gain\" uid=\"1\" "
      "windowLocked=\"1\" state=\"{}\"/>\r\n",
      state);
  // This is a second layer of encoding: the attribute already holds encoded text, and the whole
  // XML around it is encoded once more.
  return qor_engine_core::fx_state::to_base64(xml);
}

std::string ps_code_of(const Value& env) {
  return std::string(at(at(at(env, "error"), "data"), "errorCode").get_string().value_or("<none>"));
}

// Gives each test its own engine and a new song saved at a path, with one track holding two
// external slots without state: a VST3 one at index 0 and an Audio Unit at index 1. The tests pair
// each state with the slot of its format, or mismatch them on purpose.
class PluginStates : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    pkg = core.dir.path / "states.qorproject";
    // The path matters: a song without one has no package, and setting a plug-in state on it is
    // refused as READ_ONLY.
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"States"}})", pkg.string()));
    const std::string scene =
        std::string(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    track = std::string(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or(""));
    vst3 = add_external("vst3", "0123ABCD", 0);
    au = add_external("au", "aufx:gain:Qor_", 1);
  }
  // Inserts a slot whose stateRef is null, then reads its id back from a new snapshot at the same
  // index. Index 0 has to be filled before index 1.
  std::string add_external(std::string_view format, std::string_view identifier, int index) {
    c.ok("intent.submit",
         fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":{},"slot":{{"type":"external",)"
                     R"("enabled":true,"format":"{}","identifier":"{}","stateRef":null}}}}}})",
                     track, index, format, identifier));
    return std::string(at(slot(index), "id").get_string().value_or(""));
  }
  // Takes a new snapshot on each call, so a value read before a request does not follow later
  // changes; call it again after the request.
  Value slot(int index) {
    const Value snap = c.ok("project.snapshot");
    const Value* t = with_id(at(snap, "project"), track);
    return t ? item(at(*t, "chain"), static_cast<std::size_t>(index)) : Value("<no track>");
  }
  // `more` is spliced in before the closing brace, so it must start with a comma: at_(0,
  // R"(,"state":"x")") ends in "pluginIndex":0,"state":"x"}.
  std::string at_(int index, std::string_view more = "") {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":{}{}}})", track, index, more);
  }
  // The tests count journaled steps by the difference between two reads: one more for a single
  // step, equal when nothing was written.
  std::uint64_t seq() { return at(c.ok("project.snapshot"), "seq").get_u64().value_or(0); }
  std::string raw_state(int index) {
    return std::string(at(c.ok("plugin.getRawState", at_(index)), "state").get_string().value_or("<none>"));
  }
  /// The value tree's XML text.
  std::string tree_xml(int index) {
    const auto b = std::string(c.ok("plugin.getState", at_(index)).get_string().value_or(""));
    return qor_engine_core::fx_state::from_base64(b).value_or("<not base64>");
  }
  // The blob's path relative to the package, so `pkg / state_ref(0)` is its file. A null reference
  // reads as an empty string.
  std::string state_ref(int index) { return std::string(at(slot(index), "stateRef").get_string().value_or("")); }

  // `core` must stay declared before `c`: members are initialized in this order, and the client
  // takes the port from the running core.
  Core core;
  Client c{core.port()};
  fs::path pkg;
  std::string track, vst3, au;
};

// The cases share two slots and run in order, so each must bring a state other than the one its
// slot already holds: an unchanged state writes no step, and the check for exactly one step would
// fail.
TEST_F(PluginStates, EachOlderFormIsStoredAsItsContainerAndReadBackInTheOlderForm) {
  struct Case {
    const char* what;
    int index;
    const char* method;
    std::string text;
    PsBytes container;
    PsBytes older;  ///< what reads answer: JUCE's VST3 state, or the class info
  };
  // The length 4 is needed because the text starts with a NUL; without it the string would end
  // there and be empty. The case shows that a NUL in the controller chunk survives the conversion.
  const PsBytes vc2 = ps_vc2("gain=0.25", std::string("\0ctl", 4));
  // The last two cases differ in the attribute's encoding as well: one holds JUCE's own text of
  // the older form, the other plain Base64 of a container. plugin.setState has to take both.
  const Case cases[] = {
      {"a container", 0, "plugin.setRawState", ps_b64(ps_vst3("c1", "k1")), ps_vst3("c1", "k1"), ps_vc2("c1", "k1")},
      {"JUCE's VST3 state", 0, "plugin.setRawState", ps_b64(vc2), ps_vst3("gain=0.25", std::string("\0ctl", 4)), vc2},
      {"class info", 1, "plugin.setRawState", ps_b64(ps_class_info("S0.5")), ps_au("S0.5"), ps_class_info("S0.5")},
      {"a value tree of JUCE text", 0, "plugin.setState", ps_value_tree(ls::juce::to_base64(ps_vc2("vt", "k"))),
       ps_vst3("vt", "k"), ps_vc2("vt", "k")},
      {"a value tree of a container", 1, "plugin.setState", ps_value_tree(ps_b64(ps_au("S0.7"))), ps_au("S0.7"),
       ps_class_info("S0.7")},
  };
  for (const auto& k : cases) {
    const std::uint64_t before = seq();
    const std::string key = k.text;
    EXPECT_EQ(text_of(c.ok(k.method, at_(k.index, fmt::format(R"(,"state":"{}")", key)))), R"({"success":true})")
        << k.what;
    EXPECT_EQ(seq(), before + 1) << k.what;
    // The digest is that of the converted container, not of the bytes sent, so a state sent in an
    // older form gets the same name as its container would.
    const std::string name = fmt::format("plugin-state/{}.bin", qor_package::hash::sha256(ps_text(k.container)));
    EXPECT_EQ(state_ref(k.index), name) << k.what;
    c.ok("project.save");
    EXPECT_EQ(slurp(pkg / name), ps_text(k.container)) << k.what;
    // What is read back does not depend on the form sent: even the first case, sent as a
    // container, is answered as JUCE's VST3 state.
    EXPECT_EQ(raw_state(k.index), ps_b64(k.older)) << k.what;
    EXPECT_NE(tree_xml(k.index).find(fmt::format("state=\"{}\"/>", ls::juce::to_base64(k.older))), std::string::npos)
        << k.what << ": " << tree_xml(k.index);
  }
}

// Sends a state and a dry value in one request, then saves, closes and reopens, so that the reads
// after it rest on what the package holds. The undo at the end also comes after the reopen, so the
// step has to outlive the close.
TEST_F(PluginStates, AStoredStateSurvivesSaveCloseAndReopenByteForByte) {
  const PsBytes vc2 = ps_vc2("saved", "ctl");
  const PsBytes container = ps_vst3("saved", "ctl");
  const std::string sha = qor_package::hash::sha256(ps_text(container));
  ASSERT_EQ(text_of(
                c.ok("plugin.setRawState", at_(0, fmt::format(R"(,"state":"{}","host":{{"dry":0.25}})", ps_b64(vc2))))),
            R"({"success":true})");
  c.ok("project.save");
  c.ok("project.close");
  c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  // The text is compared whole, with its keys in alphabetical order. Only dry was sent; wet is
  // answered as its default of 1.0.
  EXPECT_EQ(text_of(c.ok("plugin.getRawState", at_(0))),
            fmt::format(R"({{"host":{{"automated":{{"dry":false,"wet":false}},"dry":0.25,"wet":1.0}},"state":"{}"}})",
                        ps_b64(vc2)));
  EXPECT_EQ(slurp(pkg / fmt::format("plugin-state/{}.bin", sha)), ps_text(container));
  // The value tree carries a dry value that is not 0 and no wet value of 1.
  const std::string xml = tree_xml(0);
  EXPECT_NE(xml.find("dry=\"0.25\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("wet="), std::string::npos) << xml;
  // The digests name the stored container by its digest and size.
  const Value got = c.ok("plugin.getStateDigests", fmt::format(R"({{"trackIds":["{}"]}})", track));
  const Value row = at(item(at(item(at(got, "tracks"), 0), "plugins"), 0), "rawDigest");
  EXPECT_EQ(row, Value(sha)) << text_of(got);
  // The size is that of the stored container, not of the older form that was sent.
  EXPECT_EQ(at(item(at(item(at(got, "tracks"), 0), "plugins"), 0), "bytes"), Value(container.size()));
  // The write was one step: undone, the slot has neither its state nor its dry value.
  c.ok("intent.undo");
  EXPECT_EQ(text_of(c.ok("plugin.getRawState", at_(0))),
            R"({"host":{"automated":{"dry":false,"wet":false},"dry":0.0,"wet":1.0},"state":""})");
}

// Follows the step counter through three requests: the new state takes it from s0 to s0 + 1, the
// new dry value alone to s0 + 2, and the exact repeat leaves it at s0 + 2.
TEST_F(PluginStates, HostValuesTravelWithTheStateAndAnUnchangedStateRunsOnlyThem) {
  const std::string text = ps_b64(ps_vc2("same", "k"));
  const std::uint64_t s0 = seq();
  // "automated" is not a host setting to apply: only the state changes.
  EXPECT_EQ(text_of(
                c.ok("plugin.setRawState", at_(0, fmt::format(R"(,"state":"{}","host":{{"automated":true}})", text)))),
            R"({"success":true})");
  EXPECT_EQ(seq(), s0 + 1);
  const std::string ref = state_ref(0);
  EXPECT_EQ(at(slot(0), "wet"), Value()) << "the default mix stays unwritten";
  // The same state again with a new dry value runs the host values alone.
  EXPECT_EQ(text_of(c.ok("plugin.setRawState", at_(0, fmt::format(R"(,"state":"{}","host":{{"dry":0.5}})", text)))),
            R"({"success":true})");
  EXPECT_EQ(seq(), s0 + 2);
  // The reference names the content by its digest, so sending the same state again leaves it as it
  // was.
  EXPECT_EQ(state_ref(0), ref);
  EXPECT_EQ(text_of(at(slot(0), "dry")), "0.5");
  // Nothing to change: answered without a step.
  EXPECT_EQ(text_of(c.ok("plugin.setRawState", at_(0, fmt::format(R"(,"state":"{}","host":{{"dry":0.5}})", text)))),
            R"({"success":true})");
  EXPECT_EQ(seq(), s0 + 2);
}

// Such a refusal is an ordinary result with success false, not a JSON-RPC error, so the reason is
// checked in the line the engine writes to its error output.
TEST_F(PluginStates, AStateThatCannotBeConvertedIsRefusedWithItsLineAndItsHostValuesToo) {
  struct Case {
    const char* what;
    int index;
    const char* method;
    std::string text;
    std::string line;
  };
  // Each text gets as far as the check it is meant for. "QU-D" has a valid length but a '-'
  // outside the Base64 alphabet; "ABCDEFGH" is encoded properly, so it decodes and fails only as
  // an unknown form.
  const Case cases[] = {
      {"not base64", 0, "plugin.setRawState", "QU-D",
       "qor-core: plugin.setRawState: the state is refused: legacy state refused (base64)"},
      {"a VST3 state on an AU slot", 1, "plugin.setRawState", ps_b64(ps_vc2("x", "y")),
       "qor-core: plugin.setRawState: the state is refused: legacy state refused (formatMismatch): a vst3-vc2 state "
       "on a au slot"},
      {"an unknown form", 0, "plugin.setRawState", ps_b64(ps_bytes("ABCDEFGH")),
       "qor-core: plugin.setRawState: the state is refused: legacy state refused (unknownForm)"},
      {"a value tree with a DOCTYPE", 0, "plugin.setState",
       qor_engine_core::fx_state::to_base64("<!DOCTYPE p [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><PLUGIN/>"),
       "qor-core: plugin.setState: the state is refused: legacy state refused (valueTreeXml): byte 0: a DOCTYPE is "
       "refused"},
      {"a value tree never closed", 0, "plugin.setState",
       qor_engine_core::fx_state::to_base64("<PLUGIN type=\"vst\" state=\"1.A\">"),
       "qor-core: plugin.setState: the state is refused: legacy state refused (valueTreeXml): <PLUGIN> is never "
       "closed"},
      {"a value tree of a built-in", 0, "plugin.setState",
       qor_engine_core::fx_state::to_base64("<PLUGIN type=\"reverb\"/>"),
       "qor-core: plugin.setState: the state is refused: legacy state refused (notExternal)"},
  };
  // Read once before the loop: after all the cases the counter must still be the same, so not one
  // of them wrote a step.
  const std::uint64_t s0 = seq();
  for (const auto& k : cases) {
    // Only plugin.setRawState is sent host values here. Their wet of 0.5 must not reach the slot
    // when the state beside it is refused.
    const std::string host = std::string_view(k.method) == "plugin.setRawState" ? R"(,"host":{"wet":0.5})" : "";
    EXPECT_EQ(text_of(c.ok(k.method, at_(k.index, fmt::format(R"(,"state":"{}"{})", k.text, host)))),
              R"({"success":false})")
        << k.what;
    // The line comes from another process and may arrive after the reply, so it is waited for. It
    // is matched whole, not by a part of it.
    EXPECT_TRUE(core.engine().wait_err([&](const std::string& l) { return l == k.line; })) << k.what;
  }
  EXPECT_EQ(seq(), s0);
  EXPECT_EQ(at(slot(0), "wet"), Value()) << "the default mix stays unwritten";
}

// plugin.setRawState refuses a state of the wrong format, so the mismatch is made by pointing the
// Audio Unit slot at the VST3 slot's blob through an intent. The read then has to notice it.
TEST_F(PluginStates, AStoredStateOfAnotherFormatIsAnsweredWithoutIt) {
  ASSERT_EQ(text_of(c.ok("plugin.setRawState", at_(0, fmt::format(R"(,"state":"{}")", ps_b64(ps_vc2("a", "b")))))),
            R"({"success":true})");
  const std::string ref = state_ref(0);
  c.ok("intent.submit",
       fmt::format(R"({{"command":"plugin.setStateRef","params":{{"slotId":"{}","stateRef":"{}"}}}})", au, ref));
  EXPECT_EQ(raw_state(1), "");
  EXPECT_TRUE(core.engine().wait_err([](const std::string& l) {
    return l == "qor-core: a plugin state read: a vst3 state on a au slot: answered without it";
  }));
  // The value tree is answered without its state attribute.
  EXPECT_EQ(tree_xml(1).find("state="), std::string::npos);
}

// A state file lost from the package costs its slot the state and nothing
// else: the generation still verifies, the arrangement beside it stays, the
// slot keeps its reference and is named, saves and a save as go on, and the
// next open shows the same. A file of another size is the same loss.
TEST_F(PluginStates, ALostStateFileCostsItsSlotTheStateAndNothingElse) {
  const std::string project_id =
      std::string(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
  c.ok("intent.submit",
       fmt::format(
           R"({{"command":"arrangement.insert","params":{{"arrangementId":"a1","doc":{{"schema":)"
           R"("qor-arrangement/1","id":"a1","projectId":"{}","name":"Song","instances":{{}},"variants":{{}}}}}}}})",
           project_id));
  const std::string name = fmt::format(R"(,"state":"{}")", ps_b64(ps_vst3("kept", "ctl")));
  ASSERT_EQ(text_of(c.ok("plugin.setRawState", at_(0, name))), R"({"success":true})");
  const std::string ref = state_ref(0);
  c.ok("project.save");
  // The song is closed before its package is copied, so the copy is taken with no song open on it.
  // Both kinds of damage start from this copy.
  c.ok("project.close");
  const std::string pristine = (core.dir.path / "pristine.qorproject").string();
  fs::copy(pkg, pristine, fs::copy_options::recursive);
  for (const char* damage : {"missing", "shorter"}) {
    SCOPED_TRACE(damage);
    // Puts the undamaged package back at the same path, so the second damage does not build on the
    // first or on the saves made during its rounds.
    fs::remove_all(pkg);
    fs::copy(pristine, pkg, fs::copy_options::recursive);
    if (std::string_view(damage) == "missing") fs::remove(pkg / ref);
    else fs::resize_file(pkg / ref, 3);
    const fs::path copy = core.dir.path / fmt::format("rescued {}.qorproject", damage);
    // The second round opens the package that the first one edited and saved, to show that a save
    // neither drops the reference nor silences the notice.
    for (int round = 0; round < 2; ++round) {
      const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
      ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
      EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
      const std::string want =
          fmt::format(R"({{"kind":"pluginStateUnreadable","ownerId":"{}","reason":"{} is missing or does not match )"
                      R"(the manifest","slotId":"{}"}})",
                      track, ref, vst3);
      // The open may report other notices too, so the expected one is looked for among them and
      // compared as whole text.
      bool named = false;
      for (const auto& n : at(opened, "notices").as_array()) named = named || text_of(n) == want;
      EXPECT_TRUE(named) << text_of(at(opened, "notices"));
      EXPECT_EQ(state_ref(0), ref);
      EXPECT_EQ(at(at(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})"), "doc"), "name"), Value("Song"));
      // Edits are still saved; the manifest goes on listing the lost file.
      c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":131}})");
      ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
      EXPECT_NE(slurp(pkg / "manifest.json").find(ref), std::string::npos);
      // Done in the first round only, while the copy's path is still unused. The original is then
      // closed and the copy opened, to show that it can be written and still has its arrangement.
      if (round == 0) {
        const Value saved_as = c.call_text("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
        ASSERT_EQ(at(at(saved_as, "result"), "success"), Value(true)) << text_of(saved_as);
        EXPECT_EQ(state_ref(0), ref);
        c.ok("project.close");
        const Value again = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", copy.string()));
        EXPECT_EQ(at(again, "mode"), Value("readWrite")) << text_of(again);
        EXPECT_EQ(at(at(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})"), "doc"), "name"), Value("Song"));
      }
      // Closes the copy in the first round and the original in the second, so the next open starts
      // with no song open.
      c.ok("project.close");
    }
  }
}

// Does without the PluginStates fixture, whose SetUp creates a song with a package. Here the
// scene, track and slot are made in the document the engine starts with.
TEST(PluginStatesInMemory, ADocumentWithoutAPackageCannotHoldAState) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c{core.port()};
  const std::string scene =
      std::string(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  const std::string track = std::string(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or(""));
  c.ok("intent.submit",
       fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"external",)"
                   R"("enabled":true,"format":"vst3","identifier":"X","stateRef":null}}}}}})",
                   track));
  // call_text returns the whole reply, which is needed because an error is expected. Unlike a
  // state that cannot be converted, this is refused with an error code and a reason in its
  // details.
  const Value env = c.call_text("plugin.setRawState", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"state":"{}"}})",
                                                                  track, ps_b64(ps_vst3("a", "b"))));
  EXPECT_EQ(ps_code_of(env), "READ_ONLY") << text_of(env);
  EXPECT_EQ(at(at(at(at(env, "error"), "data"), "details"), "why"),
            Value("an in-memory document has no package to hold a plugin state"))
      << text_of(env);
}

}  // namespace
