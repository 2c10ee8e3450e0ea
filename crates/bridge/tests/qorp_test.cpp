/*
 * Tests the QORP container, a small binary wrapper around plugin state. `container` assembles
 * headers byte by byte with lengths that need not match the data, so the decoder can be shown
 * broken input and its refusal text compared. The remaining tests cover the size limit, the
 * difference between an absent and an empty chunk, and encoding followed by decoding for each kind
 * of state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qor_bridge/qorp.hpp"

namespace qorp_test {
namespace {

using namespace qor_bridge::qorp;

// Taking ints lets character literals and numbers mix in one list; std::byte does not convert from
// either implicitly.
std::vector<std::byte> raw(std::initializer_list<int> b) {
  std::vector<std::byte> out;
  for (int x : b) out.push_back(static_cast<std::byte>(x));
  return out;
}

// Header with the given fields, first length and (kind 1) second length.
std::vector<std::byte> container(int version, int kind, int flags, int reserved, std::uint32_t l1,
                                 std::vector<std::byte> first = {}, std::optional<std::uint32_t> l2 = {},
                                 std::vector<std::byte> second = {}) {
  // Eight tag bytes and a 4-byte length, lowest byte first, make a 12-byte header. `l1` is written
  // as given and never checked against `first`, which is how the overrun cases are made.
  auto out = raw({'Q', 'O', 'R', 'P', version, kind, flags, reserved});
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(l1 >> (8 * i)));
  out.insert(out.end(), first.begin(), first.end());
  // Leaving `l2` out omits the second length field itself; passing 0 writes four zero bytes. Kind
  // 1 needs the field, so its absence is an overrun.
  if (l2) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(*l2 >> (8 * i)));
    out.insert(out.end(), second.begin(), second.end());
  }
  return out;
}

// Copies the characters into an owned vector; the literal's closing NUL is not part of the view.
std::vector<std::byte> bytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

TEST(Qorp, RefusalsInOrderWithTheirTexts) {
  auto trailing = container(1, 3, 0, 0, 0);
  trailing.push_back(std::byte{0});
  auto bad_magic = container(1, 3, 0, 0, 0);
  bad_magic[0] = std::byte{'X'};
  struct Case {
    std::vector<std::byte> in;
    const char* want;
  };
  // For kind 1, flag bit 0 marks the first chunk present and bit 1 the second. An absent chunk
  // must have length 0, so flags 2 with a first length of 5 is an absentLength refusal. The length
  // 0xfffffff0 is chosen for overflow: added to the 16 bytes before it, the sum is 2^32, which
  // would wrap to 0 in 32-bit arithmetic and look as if it fitted.
  const Case cases[] = {
      {std::vector<std::byte>(11), "QORP refused (short): Short(11)"},
      {bad_magic, "QORP refused (magic): Magic"},
      {container(2, 3, 0, 0, 0), "QORP refused (version): Version(2)"},
      {container(1, 4, 0, 0, 0), "QORP refused (format): Format(4)"},
      {container(1, 1, 4, 0, 0, {}, 0), "QORP refused (present): Present(4)"},
      {container(1, 2, 1, 0, 0), "QORP refused (present): Present(1)"},
      {container(1, 3, 0, 7, 0), "QORP refused (reserved): Reserved(7)"},
      {container(1, 3, 0, 0, 5, bytes("abc")), "QORP refused (overrun): Overrun"},
      {container(1, 3, 0, 0, 0xffffffff), "QORP refused (overrun): Overrun"},
      {container(1, 1, 1, 0, 0), "QORP refused (overrun): Overrun"},
      {container(1, 1, 3, 0, 0, {}, 0xfffffff0), "QORP refused (overrun): Overrun"},
      {container(1, 1, 2, 0, 5, bytes("abcde"), 0), "QORP refused (absentLength): AbsentLength"},
      {container(1, 1, 1, 0, 0, {}, 2, bytes("ab")), "QORP refused (absentLength): AbsentLength"},
      {trailing, "QORP refused (trailing): Trailing(1)"},
      {container(1, 2, 0, 0, 7, bytes("bplist0")), "QORP refused (notBplist): NotBplist"},
      {container(1, 2, 0, 0, 8, bytes("bplist01")), "QORP refused (notBplist): NotBplist"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Qorp, TooLargeBeforeTheTag) {
  // The buffer is all zeros and so has no valid tag either. Getting TooLarge instead of Magic
  // shows that size is checked first; the limit is 67108864 bytes, and this is one over.
  std::vector<std::byte> big(kMaxBytes + 1);
  auto r = check(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "QORP refused (tooLarge): TooLarge(67108865)");
}

TEST(Qorp, EmptyAndPresentChunks) {
  auto opaque = decode(container(1, 3, 0, 0, 0));
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(std::get<Opaque>(*opaque).bytes.empty());

  // With no flags set, both chunks are absent but both lengths are still written: 12 + 4 = 16
  // bytes. The `true` in the check result marks a state with no chunk present.
  auto none = container(1, 1, 0, 0, 0, {}, 0);
  ASSERT_EQ(none.size(), 16u);
  auto d = decode(none);
  ASSERT_TRUE(d);
  EXPECT_FALSE(std::get<Vst3Chunks>(*d).component);
  EXPECT_FALSE(std::get<Vst3Chunks>(*d).controller);
  EXPECT_EQ(*check(none), (CheckResult{Kind::Vst3, true}));

  // Both flags are set and both lengths are 0. The chunks must come back as present and empty, not
  // absent, and the check result turns to false.
  auto both = container(1, 1, 3, 0, 0, {}, 0);
  auto b = decode(both);
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::get<Vst3Chunks>(*b).component && std::get<Vst3Chunks>(*b).component->empty());
  EXPECT_TRUE(std::get<Vst3Chunks>(*b).controller);
  EXPECT_EQ(*check(both), (CheckResult{Kind::Vst3, false}));
}

TEST(Qorp, EncodeDecodeRoundTrip) {
  const auto comp = bytes("component-state");
  const auto ctrl = bytes("ctl");
  const auto plist = bytes("bplist00<dict/>");
  const auto blob = bytes("opaque");
  const std::optional<std::span<const std::byte>> none;
  // Vst3Chunks holds spans, not copies, so the vectors above have to outlive this array. The list
  // includes a chunk that is present but empty, which must stay distinct from `none`.
  const State states[] = {
      Vst3Chunks{comp, ctrl}, Vst3Chunks{comp, none}, Vst3Chunks{none, ctrl},
      Vst3Chunks{none, none}, Vst3Chunks{std::span<const std::byte>{}, none},
      AuPlist{plist},         Opaque{blob},          Opaque{},
  };
  for (const auto& s : states) {
    auto enc = encode(s);
    ASSERT_TRUE(enc);
    auto dec = decode(*enc);
    ASSERT_TRUE(dec) << dec.error().text();
    // Must hold before the std::get calls below, which throw when the decoded state is of another
    // kind.
    ASSERT_EQ(dec->index(), s.index());
    const auto same = [](std::span<const std::byte> a, std::span<const std::byte> b) {
      // Empty spans may have a null data pointer, which memcmp must not be given, so equal empty
      // sizes settle it first.
      return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
    };
    if (const auto* v = std::get_if<Vst3Chunks>(&s)) {
      const auto& w = std::get<Vst3Chunks>(*dec);
      // Comparing presence first catches an absent chunk that comes back empty, and makes it valid
      // to dereference both sides below.
      ASSERT_EQ(v->component.has_value(), w.component.has_value());
      ASSERT_EQ(v->controller.has_value(), w.controller.has_value());
      if (v->component) {
        EXPECT_TRUE(same(*v->component, *w.component));
      }
      if (v->controller) {
        EXPECT_TRUE(same(*v->controller, *w.controller));
      }
    } else if (const auto* a = std::get_if<AuPlist>(&s)) {
      EXPECT_TRUE(same(a->bytes, std::get<AuPlist>(*dec).bytes));
    } else {
      EXPECT_TRUE(same(std::get<Opaque>(s).bytes, std::get<Opaque>(*dec).bytes));
    }
  }
}

TEST(Qorp, EncodeRefusals) {
  // Long enough but with the wrong last digit; the next case has too few bytes for the whole
  // "bplist00" mark.
  auto bad = bytes("bplist01xyz");
  EXPECT_EQ(encode(AuPlist{bad}).error().text(), "QORP refused (notBplist): NotBplist");
  EXPECT_EQ(encode(AuPlist{bytes("bplist0")}).error().text(), "QORP refused (notBplist): NotBplist");
  // A span over memory that is never read: the size is refused first.
  std::vector<std::byte> half(kMaxBytes / 2);
  // The two halves alone equal the limit exactly. The 16 bytes of header and lengths push the
  // total to 67108880, so the limit covers the whole container, not just its data.
  auto r = encode(Vst3Chunks{std::span<const std::byte>(half), std::span<const std::byte>(half)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "QORP refused (tooLarge): TooLarge(67108880)");
}

}  // namespace
}  // namespace qorp_test
