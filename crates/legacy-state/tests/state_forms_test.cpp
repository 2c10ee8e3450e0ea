/*
 * Checks how saved plug-in states of several older forms become QORP containers, and which refusal
 * a malformed one gets. The builders at the top make the inputs: plain bytes, standard base64,
 * containers and hand-written "VC2!" states. Two groups of tests pin down the base64 and JUCE
 * codecs alone, then the forms tests send the same payloads through the byte, raw-text, state-text
 * and value-tree entry points and expect the same container from each route. Larger tests are
 * tables of cases run by a loop that asserts success or failure before it reads the value or the
 * error. The tests share only constants and builders, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qor_legacy_state/state.hpp"

namespace {

namespace ls = qor_legacy_state;
namespace qorp = qor_bridge::qorp;
using ls::Bytes;
using ls::SlotFormat;

Bytes bytes_of(std::string_view s) {
  Bytes b(s.size());
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!s.empty()) std::memcpy(b.data(), s.data(), s.size());
  return b;
}
std::string text_of(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Packs three bytes into 24 bits and emits them as four 6-bit letters, with "=" for each byte
// missing at the end. For "A" (65), n is 65 << 16, so the first two indexes are 65 >> 2 = 16 and
// (65 << 4) & 63 = 16, giving "QQ==". It is independent of ls::b64, so a mistake there is not
// mirrored in the inputs.
std::string std_b64(const Bytes& b) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    std::uint32_t n = std::to_integer<std::uint32_t>(b[i]) << 16;
    if (i + 1 < b.size()) n |= std::to_integer<std::uint32_t>(b[i + 1]) << 8;
    if (i + 2 < b.size()) n |= std::to_integer<std::uint32_t>(b[i + 2]);
    out += kA[n >> 18 & 63];
    out += kA[n >> 12 & 63];
    out += i + 1 < b.size() ? kA[n >> 6 & 63] : '=';
    out += i + 2 < b.size() ? kA[n & 63] : '=';
  }
  return out;
}

Bytes vst3_container(std::string_view component, std::string_view controller) {
  // The chunks hold spans, not bytes, so both buffers are named locals that live until encode has
  // returned.
  const Bytes a = bytes_of(component), b = bytes_of(controller);
  return qorp::encode(qorp::Vst3Chunks{std::span<const std::byte>(a), std::span<const std::byte>(b)}).value();
}
// Serves both as the bare Au input and as the payload of the expected Au container, so the two
// sides of that comparison start from the same 18 bytes.
const Bytes kPlist = bytes_of(std::string("bplist00\xD1\x01\x02QaQb\x08\x0B\x0D", 18));

/// A "VC2!" state as an earlier engine wrote it, by hand rather than by the writer under test.
Bytes vc2_by_hand(std::string_view inner, char terminator = '\0', int length_skew = 0) {
  // The prolog with its trailing space is 39 bytes. With the 18 bytes of "<VST3PluginState/>" the
  // text is 57 bytes, and the tag, the length field and the terminator bring the state to 66.
  const std::string text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?> ") + std::string(inner);
  Bytes out = bytes_of("VC2!");
  // The length counts the text without its terminator. The skew alters only this field, never the
  // text, so a case can claim 58 bytes where 57 follow.
  const auto n = static_cast<std::uint32_t>(static_cast<int>(text.size()) + length_skew);
  // Low byte first whatever the host's byte order: 57 is written as 57, 0, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(n >> (8 * i)));
  for (const char c : text) out.push_back(static_cast<std::byte>(c));
  out.push_back(static_cast<std::byte>(terminator));
  return out;
}

TEST(LegacyStateBase64, StandardIsStrict) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // "QR==" and "QUJ=" have the right shape but leave non-zero bits that no byte uses: R is 17
  // (010001), whose low four bits must be zero, and J is 9 (001001), whose low two must be.
  // Accepting them would give several texts for the same bytes. The other refusals are misplaced
  // padding, data after padding, a length that is no multiple of four, and characters outside the
  // alphabet.
  const Case cases[] = {
      {"", std::string()},        {"QQ==", std::string("A")}, {"QUI=", std::string("AB")}, {"QUJD", std::string("ABC")},
      {"QR==", std::nullopt},     {"QUJ=", std::nullopt},     {"QQ=A", std::nullopt},      {"Q===", std::nullopt},
      {"QQ==QUJD", std::nullopt}, {"QUJ", std::nullopt},      {"QU D", std::nullopt},      {"QU-D", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ls::b64::decode(c.text);
    // Stops the test on a mismatch, since reading the expected bytes below would be undefined when
    // the case has none.
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(text_of(*got), *c.bytes) << c.text;
    }
  }
}

TEST(LegacyStateJuce, Base64RoundTripsAndRefusesMalformedTexts) {
  EXPECT_EQ(ls::juce::to_base64({}), "0.");
  EXPECT_EQ(ls::juce::from_base64("0.", 10).value(), Bytes{});
  // Lengths one to four end at different places within a 6-bit character, and the last sample adds
  // a zero byte and bytes above 127.
  for (const std::string& s : std::vector<std::string>{"A", "AB", "ABC", "ABCD", std::string("\0\xFF\x80", 3)}) {
    const Bytes b = bytes_of(s);
    const std::string t = ls::juce::to_base64(b);
    EXPECT_EQ(ls::juce::from_base64(t, 64).value(), b) << t;
  }
  const std::string good = ls::juce::to_base64(bytes_of("hello"));
  // The good text is "5." and its data characters. The variants drop one character, add one, write
  // the count with a leading zero, leave the count out, give a count too big for 64 bits, and
  // replace the first data character by one outside the alphabet. So the count has one spelling
  // and the number of characters must match it exactly.
  for (const std::string& bad :
       std::vector<std::string>{good.substr(0, good.size() - 1), good + "A", "05." + good.substr(2), ".AB",
                                std::string("123456789012345678901.A"), good.substr(0, 2) + "!" + good.substr(3)})
    EXPECT_FALSE(ls::juce::from_base64(bad, 64).has_value()) << bad;
  // Five bytes against a cap of four: a well-formed text is still refused for its size.
  EXPECT_FALSE(ls::juce::from_base64(good, 4).has_value());
  // A count far above the cap is refused before anything is allocated.
  EXPECT_FALSE(ls::juce::from_base64("18446744073709551615.", 64).has_value());
  // With the cap at the 64-bit maximum no count could exceed it, so this refusal must come from
  // the overflow of the count itself.
  EXPECT_FALSE(ls::juce::from_base64("99999999999999999999.", UINT64_MAX).has_value());
}

TEST(LegacyStateJuce, Vst3StateReadsWhatItWrites) {
  const Bytes empty = ls::juce::write_vst3(std::nullopt, std::nullopt);
  // The same 66 bytes that vc2_by_hand gives for "<VST3PluginState/>".
  EXPECT_EQ(empty.size(), 66u);
  // A state with neither chunk is valid and reads back as two absent chunks. That differs from a
  // chunk element that is present but empty, which the refusal table expects to fail.
  EXPECT_EQ(ls::juce::read_vst3(empty, 64).value(), ls::juce::Vst3Chunks{});
  // The explicit length keeps the leading zero byte; without it the string would end there and be
  // empty.
  const Bytes a = bytes_of("component"), b = bytes_of(std::string("\0ctl", 4));
  using Opt = std::optional<std::span<const std::byte>>;
  // Both chunks, then each alone; neither is covered above. The pairs only view a and b, which
  // outlive the loop.
  for (const auto& [c, k] : {std::pair<Opt, Opt>{a, b}, {a, std::nullopt}, {std::nullopt, b}}) {
    const auto read = ls::juce::read_vst3(ls::juce::write_vst3(c, k), 64).value();
    EXPECT_EQ(read.component.has_value(), c.has_value());
    EXPECT_EQ(read.controller.has_value(), k.has_value());
    if (c) {
      EXPECT_EQ(*read.component, a);
    }
    if (k) {
      EXPECT_EQ(*read.controller, b);
    }
  }
}

// The codes tell which layer failed: 1 the length, 2 the terminator, 3 the XML text, 0 the base64
// of a chunk. The forms test below shows the same failures under their refusal names.
TEST(LegacyStateJuce, Vst3StateRefusalCodes) {
  const std::string comp = "<IComponent>" + ls::juce::to_base64(bytes_of("x")) + "</IComponent>";
  struct Case {
    const char* what;
    Bytes state;
    int code;
  };
  // Each state is sound up to the layer its code names. "Other prolog" has a correct length of 20
  // (0x14) and a zero terminator, so only its text can be refused. "Bad chunk" claims nine bytes
  // but carries one character. An open and close pair with nothing inside is refused, although the
  // self-closing root is accepted.
  const Case cases[] = {
      {"length one too large", vc2_by_hand("<VST3PluginState/>", '\0', 1), 1},
      {"too short", bytes_of("VC2!\0\0\0\0"), 1},
      {"terminator 1", vc2_by_hand("<VST3PluginState/>", '\1'), 2},
      {"other prolog", bytes_of(std::string("VC2!\x14\0\0\0<?xml version='1'?> \0", 29)), 3},
      {"no inner element", vc2_by_hand("<VST3PluginState></VST3PluginState>"), 3},
      {"unclosed chunk", vc2_by_hand("<VST3PluginState><IComponent>1.A</VST3PluginState>"), 3},
      {"empty chunk", vc2_by_hand("<VST3PluginState><IComponent></IComponent></VST3PluginState>"), 0},
      {"bad chunk", vc2_by_hand("<VST3PluginState><IComponent>9.A</IComponent></VST3PluginState>"), 0},
      {"trailing text", vc2_by_hand("<VST3PluginState>" + comp + "x</VST3PluginState>"), 3},
      {"other root", vc2_by_hand("<VST3State>" + comp + "</VST3State>"), 3},
  };
  for (const auto& c : cases) {
    auto r = ls::juce::read_vst3(c.state, 64);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.code) << c.what;
  }
  // The same chunk is accepted in the proper wrapper, which shows that "trailing text" and "other
  // root" fail because of what surrounds it.
  EXPECT_EQ(*ls::juce::read_vst3(vc2_by_hand("<VST3PluginState>" + comp + "</VST3PluginState>"), 64)->component,
            bytes_of("x"));
}

TEST(LegacyStateForms, EachOlderFormBecomesItsContainer) {
  const Bytes container = vst3_container("comp", "ctl");
  // The temporaries live until the end of this statement, so the views made from them last through
  // the call.
  const Bytes vc2 = ls::juce::write_vst3(bytes_of("comp"), bytes_of("ctl"));
  const Bytes au = qorp::encode(qorp::AuPlist{kPlist}).value();
  struct Case {
    const char* what;
    SlotFormat format;
    std::function<std::expected<ls::ConvertedState, ls::Refusal>()> run;
    // Points at a local of this test, as the lambdas refer to locals too, so the table must not
    // outlive the test body.
    const Bytes* want;
    std::string_view encoding;
  };
  // The encoding names the innermost form found, not the text around it: a VC2 state reports
  // "vst3-vc2" whether it came as bytes, base64 or inside a value tree.
  const Case cases[] = {
      {"container", SlotFormat::Vst3, [&] { return ls::from_state_bytes(SlotFormat::Vst3, container); }, &container,
       "qorp"},
      {"VC2", SlotFormat::Vst3, [&] { return ls::from_state_bytes(SlotFormat::Vst3, vc2); }, &container, "vst3-vc2"},
      {"plist", SlotFormat::Au, [&] { return ls::from_state_bytes(SlotFormat::Au, kPlist); }, &au, "au-classinfo"},
      {"raw VC2", SlotFormat::Vst3, [&] { return ls::from_raw_text(SlotFormat::Vst3, std_b64(vc2)); }, &container,
       "vst3-vc2"},
      {"JUCE text of VC2", SlotFormat::Vst3,
       [&] { return ls::from_state_text(SlotFormat::Vst3, ls::juce::to_base64(vc2)); }, &container, "vst3-vc2"},
      {"standard text of plist", SlotFormat::Au, [&] { return ls::from_state_text(SlotFormat::Au, std_b64(kPlist)); },
       &au, "au-classinfo"},
      {"value tree", SlotFormat::Vst3,
       [&] {
         // Three layers deep: the VC2 state as JUCE text, in an XML attribute, with the whole
         // document in standard base64.
         const std::string xml =
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PLUGIN type=\"vst\" name=\"Gain\" state=\"" +
             ls::juce::to_base64(vc2) + "\"/>\n";
         return ls::from_value_tree_text(SlotFormat::Vst3, std_b64(bytes_of(xml)));
       },
       &container, "vst3-vc2"},
      {"value tree of a container", SlotFormat::Au,
       [&] {
         // The state attribute may also be standard base64, which has no dot and so is told apart
         // from JUCE text. The child element does not disturb the result.
         const std::string xml = "<PLUGIN type='vst' state='" + std_b64(au) + "'><EXTRA/></PLUGIN>";
         return ls::from_value_tree_text(SlotFormat::Au, std_b64(bytes_of(xml)));
       },
       &au, "qorp"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    // The streamed message is evaluated only if the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->container, *c.want) << c.what;
    EXPECT_EQ(r->encoding, c.encoding) << c.what;
  }
}

TEST(LegacyStateForms, RefusalsNameWhatWasWrong) {
  const Bytes vst3 = vst3_container("a", "b");
  const Bytes opaque = qorp::encode(qorp::Opaque{bytes_of("x")}).value();
  // A complete container with one byte too many; the container decoder's own message, Trailing(1),
  // is carried in the refusal text.
  Bytes broken = vst3;
  broken.push_back(std::byte{0});
  // Wraps XML in the base64 that from_value_tree_text expects, so a refusal comes from a later
  // step. The case that passes "<PLUGIN/>" unwrapped stops at base64 instead.
  const auto tree = [](std::string_view xml) { return std_b64(bytes_of(xml)); };
  struct Case {
    const char* what;
    std::function<std::expected<ls::ConvertedState, ls::Refusal>()> run;
    std::string text;
  };
  // Some rows also fix the order of checks. "<FX type='vst'/>" has no state either, yet is refused
  // as notExternal, so root and type are judged before the state. "QUJD.QUJD" is made of valid
  // base64 groups, but its dot selects the JUCE reader, which refuses it.
  const Case cases[] = {
      {"no bytes", [] { return ls::from_state_bytes(SlotFormat::Vst3, {}); }, "legacy state refused (empty)"},
      {"three bytes", [] { return ls::from_state_bytes(SlotFormat::Vst3, bytes_of("QOR")); },
       "legacy state refused (unknownForm)"},
      {"unknown bytes", [] { return ls::from_state_bytes(SlotFormat::Vst3, bytes_of("ABCDEFGH")); },
       "legacy state refused (unknownForm)"},
      {"VST3 container on AU", [&] { return ls::from_state_bytes(SlotFormat::Au, vst3); },
       "legacy state refused (formatMismatch): a QORP vst3 blob on a au slot"},
      {"opaque container", [&] { return ls::from_state_bytes(SlotFormat::Vst3, opaque); },
       "legacy state refused (formatMismatch): a QORP builtin blob on a vst3 slot"},
      {"broken container", [&] { return ls::from_state_bytes(SlotFormat::Vst3, broken); },
       "legacy state refused (qorp): QORP refused (trailing): Trailing(1)"},
      {"VC2 on AU",
       [] { return ls::from_state_bytes(SlotFormat::Au, ls::juce::write_vst3(std::nullopt, std::nullopt)); },
       "legacy state refused (formatMismatch): a vst3-vc2 state on a au slot"},
      {"plist on VST3", [] { return ls::from_state_bytes(SlotFormat::Vst3, kPlist); },
       "legacy state refused (formatMismatch): a au-classinfo state on a vst3 slot"},
      {"VC2 length", [] { return ls::from_state_bytes(SlotFormat::Vst3, vc2_by_hand("<VST3PluginState/>", 0, 1)); },
       "legacy state refused (vc2Length)"},
      {"VC2 terminator", [] { return ls::from_state_bytes(SlotFormat::Vst3, vc2_by_hand("<VST3PluginState/>", 1)); },
       "legacy state refused (vc2Terminator)"},
      {"VC2 text", [] { return ls::from_state_bytes(SlotFormat::Vst3, vc2_by_hand("<Other/>xxxxxxxxxxxxxxxxx")); },
       "legacy state refused (vc2Text)"},
      {"VC2 chunk",
       [] {
         // Two bytes are 16 bits and need three 6-bit characters, so one character cannot satisfy
         // the count.
         return ls::from_state_bytes(SlotFormat::Vst3,
                                     vc2_by_hand("<VST3PluginState><IComponent>2.A</IComponent></VST3PluginState>"));
       },
       "legacy state refused (juceBase64)"},
      {"not base64", [] { return ls::from_raw_text(SlotFormat::Vst3, "QU-D"); }, "legacy state refused (base64)"},
      {"dot makes it JUCE", [] { return ls::from_state_text(SlotFormat::Vst3, "QUJD.QUJD"); },
       "legacy state refused (juceBase64)"},
      {"empty text", [] { return ls::from_state_text(SlotFormat::Vst3, ""); }, "legacy state refused (empty)"},
      {"value tree not base64", [] { return ls::from_value_tree_text(SlotFormat::Vst3, "<PLUGIN/>"); },
       "legacy state refused (base64)"},
      {"value tree not XML", [&] { return ls::from_value_tree_text(SlotFormat::Vst3, tree("<PLUGIN")); },
       "legacy state refused (valueTreeXml): byte 7: expected white space before an attribute"},
      {"value tree entity",
       [&] {
         // The refusal points at byte 0, where the DOCTYPE starts, not at the entity declared
         // inside it.
         return ls::from_value_tree_text(SlotFormat::Vst3,
                                         tree("<!DOCTYPE p [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><PLUGIN/>"));
       },
       "legacy state refused (valueTreeXml): byte 0: a DOCTYPE is refused"},
      {"value tree of another type",
       [&] { return ls::from_value_tree_text(SlotFormat::Vst3, tree("<PLUGIN type='au' state='x'/>")); },
       "legacy state refused (notExternal)"},
      {"value tree without type",
       [&] { return ls::from_value_tree_text(SlotFormat::Vst3, tree("<PLUGIN state='x'/>")); },
       "legacy state refused (notExternal)"},
      {"value tree of another root",
       [&] { return ls::from_value_tree_text(SlotFormat::Vst3, tree("<FX type='vst'/>")); },
       "legacy state refused (notExternal)"},
      {"value tree empty state",
       [&] { return ls::from_value_tree_text(SlotFormat::Vst3, tree("<PLUGIN type='vst' state=''/>")); },
       "legacy state refused (noState)"},
      {"value tree no state", [&] { return ls::from_value_tree_text(SlotFormat::Vst3, tree("<PLUGIN type='vst'/>")); },
       "legacy state refused (noState)"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
}

TEST(LegacyStateForms, SizesAreRefusedBeforeDecoding) {
  // Length checks only: the texts are never decoded, so filler is enough.
  const std::string raw(89478492, 'A');
  // 89478492 characters are 22369623 groups of four, or 67108869 bytes without padding. The cap is
  // 67108864, and even with two "=" this many groups would exceed it, while one group fewer could
  // just fit.
  EXPECT_EQ(ls::from_raw_text(SlotFormat::Vst3, raw).error().text(), "legacy state refused (tooLarge): 67108869 bytes");
  const std::string huge(134217729, 'A');
  // Here the number is the length of the text itself, one above 128 MiB. It is no multiple of four
  // either, so size is judged before shape.
  EXPECT_EQ(ls::from_raw_text(SlotFormat::Vst3, huge).error().text(),
            "legacy state refused (tooLarge): 134217729 bytes");
  EXPECT_EQ(ls::from_value_tree_text(SlotFormat::Vst3, huge).error().text(),
            "legacy state refused (tooLarge): 134217729 bytes");
  Bytes big(ls::kMaxStateBytes + 1);
  EXPECT_EQ(ls::from_state_bytes(SlotFormat::Vst3, std::move(big)).error().text(),
            "legacy state refused (tooLarge): 67108865 bytes");
  // Built directly because no input in these tests leads to this kind.
  EXPECT_EQ(ls::Refusal{ls::Refusal::Kind::UnknownEncoding}.text(), "legacy state refused (unknownEncoding)");
}

}  // namespace
