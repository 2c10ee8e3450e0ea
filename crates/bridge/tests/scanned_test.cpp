#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qor_bridge/codec/messages.hpp"
#include "qor_bridge/codec/scanned.hpp"

namespace scanned_test {
namespace {

using namespace qor_bridge::codec;
using namespace qor_bridge::codec::form_b;
using qor_bridge::plugin::ScanClass;

ScanClass au_class(int i) {
  ScanClass c;
  c.format = qor_bridge::plugin::PluginFormat::Au;
  c.path = "/P/Fx.component";
  c.entry = static_cast<std::uint32_t>(i);
  c.auCodes = "61756678-74657374-71726f72";
  c.componentName = "Fx " + std::to_string(i);
  c.auVersion = 65536;
  return c;
}

Scanned scanned(int classes, bool ok = true) {
  Scanned s{"/P/Fx.component", ScanFormat::Au, {}, {}};
  if (!ok) s.outcome = ScannedOutcome{false, ScanFailure::from_word("process"), "render failed"};
  for (int i = 0; i < classes; ++i) s.classes.push_back(au_class(i));
  return s;
}

// Decodes an encoded frame the way the engine's scan reader does.
struct Decoded {
  Frame frame;
  std::expected<ScannedLine, ScannedFault> line;
};
Decoded decode_frame(const std::vector<std::byte>& bytes, bool offered = true) {
  Decoder d(Direction::RepliesAndEvents);
  Frame got;
  int n = 0;
  EXPECT_TRUE(d.feed(bytes, [&](Frame&& f) {
    got = std::move(f);
    ++n;
  }));
  EXPECT_EQ(n, 1);
  auto meta = parse_scanned_meta(got.meta);
  if (!meta) return {got, std::unexpected(ScannedFault{meta.error()})};
  return {got, with_blob(std::move(*meta), got.blob, offered)};
}

std::vector<std::byte> bytes_of(std::string_view s) {
  const auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

TEST(Scanned, BothFormsRoundTrip) {
  for (bool form_b : {false, true}) {
    for (int n : {0, 1, 3}) {
      const auto s = scanned(n);
      const auto enc = encode_scanned(s, form_b);
      ASSERT_TRUE(std::holds_alternative<Encoded>(enc));
      auto d = decode_frame(std::get<Encoded>(enc).frame);
      ASSERT_TRUE(d.line) << d.line.error().text();
      EXPECT_EQ(d.line->form_a, !form_b);
      EXPECT_EQ(d.line->classes, s.classes);
      EXPECT_EQ(d.frame.blob.empty(), !form_b || n == 0);
      EXPECT_TRUE(check_to_core(d.frame));
      auto [verdict, left] = into_verdict(std::move(*d.line));
      EXPECT_EQ(std::get<VerdictOk<ScanClass>>(verdict.v).descriptions, s.classes);
      EXPECT_TRUE(left.empty());
    }
  }
}

TEST(Scanned, FailedMessagesAndLeftOverClasses) {
  const auto s = scanned(2, false);
  auto a = decode_frame(std::get<Encoded>(encode_scanned(s, false)).frame);
  ASSERT_TRUE(a.line);
  EXPECT_TRUE(a.line->classes.empty());  // form A drops them
  auto b = decode_frame(std::get<Encoded>(encode_scanned(s, true)).frame);
  ASSERT_TRUE(b.line);
  auto [verdict, left] = into_verdict(std::move(*b.line));
  const auto& failed = std::get<VerdictFailed>(verdict.v);
  EXPECT_EQ(failed.reason.word(), "process");
  EXPECT_EQ(failed.detail, "render failed");
  EXPECT_EQ(left, s.classes);
}

TEST(Scanned, TooManyClassesIsAnOverLimitReport) {
  const auto enc = encode_scanned(scanned(16385), true);
  ASSERT_TRUE(std::holds_alternative<OverLimitFrame>(enc));
  EXPECT_EQ(std::get<OverLimitFrame>(enc).bound, 0);
  auto d = decode_frame(std::get<OverLimitFrame>(enc).frame);
  EXPECT_TRUE(d.frame.blob.empty());
  ASSERT_FALSE(d.line);
  EXPECT_EQ(d.line.error().text(), "L2: the child reports overLimit \"count\" (16385 descriptions)");
}

TEST(Scanned, MetaTooLargeSendsOnlyTheHeader) {
  Scanned s = scanned(0, false);
  s.outcome.detail = std::string(70000, 'd');
  const auto enc = encode_scanned(s, false);
  ASSERT_TRUE(std::holds_alternative<TooLarge>(enc));
  const auto& t = std::get<TooLarge>(enc);
  EXPECT_GT(t.meta_len, kMaxMeta);
  Decoder d(Direction::RepliesAndEvents);
  auto r = d.feed(t.header, [](Frame&&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("MetaTooLong({})", t.meta_len));
  EXPECT_EQ(d.oversized_header()->kind, kind::kScanned);
}

TEST(Scanned, BlobFaults) {
  const std::string line = qor_bridge::plugin::write_scan_class(au_class(0));
  const std::string two = line + "\n" + line + "\n";
  std::string spaced = line;
  spaced.insert(spaced.find(':') + 1, " ");
  const std::string long_ok = [&] {
    auto c = au_class(0);
    c.componentName = std::string(65536 - line.size() + c.componentName->size(), 'n');
    return qor_bridge::plugin::write_scan_class(c);
  }();
  ASSERT_EQ(long_ok.size(), 65536u);
  struct Case {
    std::string blob;
    std::uint64_t count;
    std::string want;  // "ok" or the fault text
  };
  const Case cases[] = {
      {"", 0, "ok"},
      {line + "\n", 0, fmt::format("malformed scanned: BlobWithoutCount {{ blob_len: {} }}", line.size() + 1)},
      {"", 2, "malformed scanned: CountWithoutBlob { description_count: 2 }"},
      {two, 3, "malformed scanned: CountMismatch { description_count: 3, newlines: 2 }"},
      {two.substr(0, two.size() - 1), 3, "malformed scanned: NoFinalNewline"},
      {"\n", 1, "malformed scanned: Line { index: 0, why: NotAnObject }"},
      {line + "\n[1]\n", 2, "malformed scanned: Line { index: 1, why: NotAnObject }"},
      {"{\xff}\n", 1, "malformed scanned: Line { index: 0, why: NotUtf8 { at: 1 } }"},
      {spaced + "\n", 1, fmt::format("malformed scanned: Line {{ index: 0, why: NonCanonical {{ at: {} }} }}",
                                     spaced.find(':') + 1)},
      {long_ok + "\n", 1, "ok"},
      {line + "\n" + long_ok + "n\n", 2, "L4: blob line 1 is 65537 bytes, over MAX_DESCRIPTION_LINE 65536"},
      {"", 16385, "L3: descriptionCount 16385 is over MAX_SCAN_DESCRIPTIONS 16384"},
      {line.substr(0, line.size() - 1) + ",\"newer\":1}\n", 1, "ok"},
  };
  for (const auto& c : cases) {
    auto r = decode_descriptions_blob(bytes_of(c.blob), c.count);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.want) << c.blob.substr(0, 40);
  }
  auto bad_class = decode_descriptions_blob(bytes_of(R"({"format":"au","path":"rel"})"
                                                     "\n"),
                                            1);
  ASSERT_FALSE(bad_class);
  EXPECT_EQ(bad_class.error().text(),
            "malformed scanned: Line { index: 0, why: Description(\"scan class: path is not absolute\") }");
}

TEST(Scanned, MetaFaults) {
  struct Case {
    std::string meta;
    std::string blob;
    bool offered;
    std::string want;
  };
  const std::string b_meta = R"({"descriptionCount":0,"descriptionsBlob":1,"format":"au","outcome":"ok","path":"/a.component"})";
  const std::string a_meta = R"({"format":"au","path":"/a.component","outcome":"ok","classes":[]})";
  const Case cases[] = {
      {b_meta, "", true, "ok"},
      {a_meta, "", true, "ok"},
      {a_meta, "x", true, "malformed scanned: FormABlob { blob_len: 1 }"},
      {b_meta, "", false, "malformed scanned: NotOffered"},
      {R"({"descriptionCount":0,"descriptionsBlob":2,"format":"au","outcome":"ok","path":"/a"})", "", true,
       "malformed scanned: Version(\"2\")"},
      {R"({"descriptionCount":0,"descriptionsBlob":1.0,"format":"au","outcome":"ok","path":"/a"})", "", true,
       "malformed scanned: Version(\"1.0\")"},
      {R"({"descriptions":[],"descriptionsBlob":1,"format":"au","outcome":"ok","path":"/a"})", "", true,
       "malformed scanned: ForbiddenKey(\"descriptions\")"},
      {R"({"descriptionCount":1,"descriptionsBlob":1,"format":"au","outcome":"ok","overLimit":"line","path":"/a"})",
       "x", true, "malformed scanned: OverLimitBlob { blob_len: 1 }"},
      {R"({"descriptionCount":0,"descriptionsBlob":1,"format":"au","outcome":"failed","path":"/a","reason":"protocolAfterScan"})",
       "", true,
       "malformed scanned: Meta(\"protocolAfterScan is the supervisor's reason; a child cannot send it\")"},
      {R"({"format":"au","path":"/a","outcome":"failed","reason":"protocolAfterScan"})", "", true,
       "malformed scanned: Meta(\"protocolAfterScan is the supervisor's reason; a child cannot send it\")"},
      {"[]", "", true, "malformed scanned: Meta(\"BadMeta(\\\"meta is not a JSON object\\\")\")"},
  };
  for (const auto& c : cases) {
    auto m = parse_scanned_meta(c.meta);
    std::string got;
    if (!m) {
      got = ScannedFault{m.error()}.text();
    } else {
      auto l = with_blob(std::move(*m), bytes_of(c.blob), c.offered);
      got = l ? "ok" : l.error().text();
    }
    EXPECT_EQ(got, c.want) << c.meta;
  }
}

TEST(Scanned, BoundedTexts) {
  EXPECT_EQ(bounded(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(bounded(std::string(300, 'a')), std::string(256, 'a') + "…");
  const std::string wide = std::string(255, 'a') + "\xc3\xa9" + "zz";  // é across byte 256
  EXPECT_EQ(bounded(wide), std::string(255, 'a') + "…");
}

}  // namespace
}  // namespace scanned_test
