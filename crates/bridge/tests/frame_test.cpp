/*
 * Tests the codec from single headers up to whole streams. Raw headers go through the header check
 * and must give an exact error text, while frames built by the encoder go through decoders in
 * pieces of varying size, with finished frames gathered by a sink. The later tests read and edit
 * the JSON meta text and finish with the encoder's own limit. Error texts are compared as full
 * strings, so a change of wording in the codec fails here even when the logic still holds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qor_bridge/codec/frame.hpp"

namespace frame_test {
namespace {

using namespace qor_bridge::codec;

// Writes the fields exactly as given, with no checks, so a test can state lengths, kinds or ids
// that contradict each other. The length field doesn't count its own four bytes: a frame with no
// body has 24 header bytes and a length of 20.
std::array<std::byte, kHeaderBytes> header(std::uint32_t len, std::uint16_t k, std::uint16_t flags, std::uint64_t id,
                                           std::uint32_t meta, std::uint32_t blob) {
  std::array<std::byte, kHeaderBytes> h{};
  // Stores the low byte first, whatever the host's byte order. A length of 65556 (0x10014) becomes
  // the bytes 14 00 01 00.
  auto put = [&](std::size_t at, std::uint64_t v, int w) {
    for (int i = 0; i < w; ++i) h[at + static_cast<std::size_t>(i)] = static_cast<std::byte>(v >> (8 * i));
  };
  put(0, len, 4);
  put(4, k, 2);
  put(6, flags, 2);
  put(8, id, 8);
  put(16, meta, 4);
  put(20, blob, 4);
  return h;
}

// Folds success and failure into one string, so a table row needs just one expected value.
std::string check(std::uint32_t len, std::uint16_t k, std::uint16_t flags, std::uint64_t id, std::uint32_t meta,
                  std::uint32_t blob, Direction d) {
  auto h = header(len, k, flags, id, meta, blob);
  auto r = decode_header(std::span<const std::byte, kHeaderBytes>(h), d);
  return r ? "ok" : r.error().text();
}

constexpr auto kChild = Direction::Requests;
constexpr auto kEngine = Direction::RepliesAndEvents;

TEST(FrameHeader, ChecksInOrderWithExactTexts) {
  struct Case {
    std::uint32_t len;
    std::uint16_t kind, flags;
    std::uint64_t id;
    std::uint32_t meta, blob;
    Direction dir;
    const char* want;
  };
  // Many rows break more than one rule, and the expected text pins which one is reported: meta
  // size, blob size, frame length, kind, flags, then id. The row with length 0 and meta 65537
  // reports the meta, and kind 48 with flags 1 and id 1 reports the flags. Lengths must match
  // exactly: meta 5 and blob 6 need 31, so 30 is refused. Requests need a nonzero id, as do
  // replies, while the events here carry id 0.
  const Case cases[] = {
      {20 + 65536, 2, 0, 1, 65536, 0, kChild, "ok"},
      {0, 2, 0, 1, 65537, 0, kChild, "MetaTooLong(65537)"},
      {0, 2, 0, 1, 0, 67108865, kChild, "BlobTooLong(67108865)"},
      {20 + 67108864, 21, 0, 1, 0, 67108864, kChild, "ok"},
      {19, 2, 0, 1, 0, 0, kChild, "FrameLen { frame_len: 19, meta: 0, blob: 0 }"},
      {30, 2, 0, 1, 5, 6, kChild, "FrameLen { frame_len: 30, meta: 5, blob: 6 }"},
      {20, 6, 0, 1, 0, 0, kChild, "UnknownKind(6)"},
      {20, 6, 2, 0, 0, 0, kEngine, "UnknownKind(6)"},
      {20, 64, 0, 1, 0, 0, kChild, "ok"},
      {20, 65, 2, 0, 0, 0, kEngine, "ok"},
      {20, 2, 16, 1, 0, 0, kChild, "BadFlags { kind: 2, flags: 16 }"},
      {20, 2, 1, 1, 0, 0, kChild, "BadFlags { kind: 2, flags: 1 }"},
      {20, 2, 2, 1, 0, 0, kChild, "BadFlags { kind: 2, flags: 2 }"},
      {20, 2, 4, 1, 0, 0, kChild, "BadFlags { kind: 2, flags: 4 }"},
      {20, 16, 8, 1, 0, 0, kChild, "ok"},
      {20, 48, 0, 1, 0, 0, kChild, "BadFlags { kind: 48, flags: 0 }"},
      {20, 2, 9, 1, 0, 0, kEngine, "BadFlags { kind: 2, flags: 9 }"},
      {20, 48, 6, 0, 0, 0, kEngine, "BadFlags { kind: 48, flags: 6 }"},
      {20, 48, 3, 0, 0, 0, kEngine, "BadFlags { kind: 48, flags: 3 }"},
      {20, 2, 0, 1, 0, 0, kEngine, "BadFlags { kind: 2, flags: 0 }"},
      {20, 48, 1, 1, 0, 0, kEngine, "BadFlags { kind: 48, flags: 1 }"},
      {20, 2, 2, 0, 0, 0, kEngine, "BadFlags { kind: 2, flags: 2 }"},
      {20, 2, 1, 1, 0, 0, kEngine, "ok"},
      {20, 2, 5, 1, 0, 0, kEngine, "ok"},
      {20, 2, 1, 0, 0, 0, kEngine, "BadId { kind: 2, id: 0 }"},
      {20, 2, 0, 0, 0, 0, kChild, "BadId { kind: 2, id: 0 }"},
      {20, 48, 2, 5, 0, 0, kEngine, "BadId { kind: 48, id: 5 }"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check(c.len, c.kind, c.flags, c.id, c.meta, c.blob, c.dir), c.want)
        << "kind " << c.kind << " flags " << c.flags << " meta " << c.meta;
}

// Looking up each entry's number must give back that entry's own name, so two entries sharing a
// number under different names would fail. The fixed totals catch a kind that was added, dropped
// or moved between the groups.
TEST(FrameHeader, KindTableHasEveryKindOnce) {
  int requests = 0, events = 0;
  for (const auto& k : kKinds) {
    EXPECT_EQ(kind_name(k.kind), k.name);
    requests += is_request_kind(k.kind);
    events += is_event_kind(k.kind);
  }
  EXPECT_EQ(requests, 20);
  EXPECT_EQ(events, 15);
  EXPECT_FALSE(kind_name(0));
  EXPECT_FALSE(kind_name(26));
  // The major version sits above the low 16 bits: 4 * 65536 is 0x40000.
  EXPECT_EQ(version_text(kProtocolVersion), "4.0 (0x40000)");
}

// The sink captures this object by pointer, so a Collect must stay in place and outlive each feed
// that uses its sink.
struct Collect {
  std::vector<Frame> frames;
  Decoder::Deliver sink() {
    return [this](Frame&& f) { frames.push_back(std::move(f)); };
  }
};

std::vector<std::byte> bytes_of(std::string_view s) {
  const auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

// Splitting the input must not change the result, even when the cuts fall inside the header, meta
// or blob.
TEST(Decoder, ByteAtATimeDecodesLikeWhole) {
  const auto blob = bytes_of("blob-bytes");
  const auto f = encode(kind::kStateSet, 0, 7, R"({"chainKey":1})", blob);
  Collect whole, single;
  Decoder a(kChild), b(kChild);
  ASSERT_TRUE(a.feed(f, whole.sink()));
  for (std::size_t i = 0; i < f.size(); ++i) {
    ASSERT_TRUE(b.feed(std::span(f).subspan(i, 1), single.sink()));
    // True after each byte but the last. With 24 header, 14 meta and 10 blob bytes, it turns false
    // at index 47.
    EXPECT_EQ(b.mid_frame(), i + 1 < f.size());
  }
  ASSERT_EQ(whole.frames.size(), 1u);
  ASSERT_EQ(single.frames.size(), 1u);
  for (const auto* fr : {&whole.frames[0], &single.frames[0]}) {
    EXPECT_EQ(fr->kind, kind::kStateSet);
    EXPECT_EQ(fr->id, 7u);
    EXPECT_EQ(fr->meta, R"({"chainKey":1})");
    EXPECT_EQ(fr->blob, blob);
  }
}

TEST(Decoder, TwoFramesAndAHalfHoldTheRest) {
  auto stream = encode(kind::kPing, 0, 1, "{}");
  auto second = encode(kind::kPing, 0, 2, "");
  auto third = encode(kind::kPing, 0, 3, R"({"x":1})");
  stream.insert(stream.end(), second.begin(), second.end());
  // The third frame is 24 + 7 = 31 bytes long, so this cut holds back just its closing brace.
  stream.insert(stream.end(), third.begin(), third.begin() + 30);
  Collect c;
  Decoder d(kChild);
  ASSERT_TRUE(d.feed(stream, c.sink()));
  ASSERT_EQ(c.frames.size(), 2u);
  EXPECT_EQ(c.frames[1].id, 2u);
  EXPECT_TRUE(c.frames[1].meta.empty());
  EXPECT_TRUE(d.mid_frame());
  // The decoder must have kept its own copy of the first 30 bytes, as this call passes only the
  // last one.
  ASSERT_TRUE(d.feed(std::span(third).subspan(30), c.sink()));
  ASSERT_EQ(c.frames.size(), 3u);
  EXPECT_EQ(c.frames[2].meta, R"({"x":1})");
  EXPECT_FALSE(d.mid_frame());
}

// With no body, the frame is complete at the last header byte. A decoder that waited for body
// bytes before delivering would hold it until more input came.
TEST(Decoder, EmptyFrameIsDeliveredWithItsHeader) {
  Collect c;
  Decoder d(kChild);
  ASSERT_TRUE(d.feed(encode(kind::kShutdown, 0, 9, ""), c.sink()));
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_FALSE(d.mid_frame());
}

// An error is final for the decoder: a valid frame fed afterwards gets the first error again and
// never reaches the sink. Recovery takes a new decoder.
TEST(Decoder, FailsForGoodAndDeliversNothingMore) {
  Collect c;
  Decoder d(kChild);
  auto bad = encode(kind::kPing, 0, 0, "");  // id 0 on a request
  const auto first = d.feed(bad, c.sink());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "BadId { kind: 2, id: 0 }");
  const auto again = d.feed(encode(kind::kPing, 0, 1, ""), c.sink());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), first.error());
  EXPECT_TRUE(c.frames.empty());
}

TEST(Decoder, AdmissionRefusesBeforeTheBodyAndOversizeNamesTheFrame) {
  Collect c;
  Decoder d(kEngine);
  int shown = 0;
  // Counts its calls, so the test can prove that the decoder asked once, and refuses a header that
  // announces a blob.
  const auto refuse_blobs = [&](const FrameHeader& h) {
    ++shown;
    return h.blob_len == 0;
  };
  auto big = encode(kind::kStateGet, kFlagReply, 4, "{}", bytes_of("state"));
  // Cutting the frame down to its header shows that the refusal rests on the announced blob_len of
  // 5, before a body byte is stored.
  big.resize(kHeaderBytes);  // nothing of the body has arrived yet
  const auto r = d.feed_admitting(big, refuse_blobs, c.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "NotAdmitted { kind: 32, blob_len: 5 }");
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(d.oversized_header());

  Decoder e(kEngine);
  // The lengths agree with each other, but the blob is one byte over the 67108864 limit. The
  // decoder still hands out this header, so the caller can tell from id 11 which reply was too
  // large.
  auto h = header(20 + 67108865, kind::kStateGet, kFlagReply, 11, 0, 67108865);
  const auto over = e.feed(h, c.sink());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "BlobTooLong(67108865)");
  const auto named = e.oversized_header();
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, (FrameHeader{kind::kStateGet, kFlagReply, 11, 0, 67108865}));

  // Other header errors leave the oversized header empty, so its presence marks a size failure
  // alone.
  Decoder f(kEngine);
  auto unknown = header(20, 6, kFlagReply, 1, 0, 0);
  ASSERT_FALSE(f.feed(unknown, c.sink()));
  EXPECT_FALSE(f.oversized_header());
}

TEST(Decoder, MetaMustBeUtf8) {
  struct Case {
    std::string meta;
    const char* want;
  };
  // A sequence cut off by the end of the meta is "incomplete", while one broken by a wrong byte is
  // "invalid", with the count of bytes that were good so far. In the second row six bytes come
  // before the bad sequence, hence index 6. ED A0 would start a surrogate, which UTF-8 forbids, so
  // only the ED counts.
  const Case cases[] = {
      {"\xff", "BadMeta(\"invalid utf-8 sequence of 1 bytes from index 0\")"},
      {"{\"a\":\"\xe2\x82\"}", "BadMeta(\"invalid utf-8 sequence of 2 bytes from index 6\")"},
      {"{\xe2\x82", "BadMeta(\"incomplete utf-8 byte sequence from index 1\")"},
      {"ab\xed\xa0\x80", "BadMeta(\"invalid utf-8 sequence of 1 bytes from index 2\")"},
      {"\xf0\x9f\x8e", "BadMeta(\"incomplete utf-8 byte sequence from index 0\")"},
  };
  for (const auto& c : cases) {
    Collect col;
    // Each case needs a fresh decoder, because a failed one keeps its error.
    Decoder d(kChild);
    const auto r = d.feed(encode(kind::kPing, 0, 1, c.meta), col.sink());
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(col.frames.empty());
  }
  Collect ok;
  Decoder d(kChild);
  // Complete sequences of three and four bytes must pass.
  ASSERT_TRUE(d.feed(encode(kind::kPing, 0, 1, "{\"n\":\"\xe2\x82\xac\xf0\x9f\x8e\xb5\"}"), ok.sink()));
  EXPECT_EQ(ok.frames.size(), 1u);
}

TEST(Meta, ObjectReadingAndBadMetaQuoting) {
  // Empty meta reads as an empty object, not as a parse error.
  EXPECT_TRUE(parse_meta_object("")->is_object());
  EXPECT_EQ(parse_meta_object("[]").error().text(), "BadMeta(\"meta is not a JSON object\")");
  // A repeated key is refused instead of letting one value win.
  EXPECT_TRUE(parse_meta_object(R"({"a":1,"a":2})").error().get<ProtoError::BadMeta>());
  EXPECT_TRUE(parse_meta_object("{").error().get<ProtoError::BadMeta>());
  EXPECT_EQ(ProtoError::bad_meta(R"(a "q" \ b)").text(), R"(BadMeta("a \"q\" \\ b"))");
}

// with_corr edits the string in place. Each outcome other than Inserted must leave it byte for
// byte as it was.
TEST(Corr, WithCorrOutcomes) {
  struct Case {
    std::string meta;
    std::string id;
    CorrOutcome want;
    std::string after;
  };
  // The 8 is the text around the fill: six bytes before it and two after. Inserting ,"corr":"c"
  // adds 11 bytes, so 65525 grows to exactly 65536, the largest meta allowed, and one more x goes
  // over.
  const std::string fill(65525 - 8, 'x');
  const std::string at_cap = "{\"k\":\"" + fill + "\"}";
  const std::string over_cap = "{\"k\":\"" + fill + "x\"}";
  ASSERT_EQ(at_cap.size(), 65525u);
  const Case cases[] = {
      {"{}", "c1", CorrOutcome::Inserted, R"({"corr":"c1"})"},
      {R"({"a":1})", "c-1.x:y_z", CorrOutcome::Inserted, R"({"a":1,"corr":"c-1.x:y_z"})"},
      {"{ \t }  \n", "c", CorrOutcome::Inserted, R"({"corr":"c"})"},
      {"  {\"a\":1}  ", "c", CorrOutcome::Inserted, "  {\"a\":1,\"corr\":\"c\"}  "},
      {"[1]", "c", CorrOutcome::NotAnObject, "[1]"},
      {"{", "c", CorrOutcome::NotAnObject, "{"},
      {"   ", "c", CorrOutcome::NotAnObject, "   "},
      {"", "c", CorrOutcome::EmptyMeta, ""},
      {"{}", "a b", CorrOutcome::RefusedId, "{}"},
      {"{}", "", CorrOutcome::RefusedId, "{}"},
      {at_cap, "c", CorrOutcome::Inserted, at_cap.substr(0, at_cap.size() - 1) + ",\"corr\":\"c\"}"},
      {over_cap, "c", CorrOutcome::TooLong, over_cap},
  };
  for (const auto& c : cases) {
    std::string m = c.meta;
    EXPECT_EQ(with_corr(m, c.id), c.want) << c.meta.substr(0, 20);
    EXPECT_EQ(m, c.after) << c.meta.substr(0, 20);
  }
}

// A corr key with an unusable value is Invalid, which differs from Absent. The word inside a value
// or an array is no key, so a plain text search would give wrong answers here.
TEST(Corr, CorrOfMeta) {
  EXPECT_EQ(corr_of_meta(R"({"corr":"a.B:9-_"})"), CorrOfMeta(CorrValid{"a.B:9-_"}));
  EXPECT_EQ(corr_of_meta(R"({"corr":5})"), CorrOfMeta(CorrInvalid{}));
  EXPECT_EQ(corr_of_meta(R"({"corr":""})"), CorrOfMeta(CorrInvalid{}));
  EXPECT_EQ(corr_of_meta(R"({"corr":"a b"})"), CorrOfMeta(CorrInvalid{}));
  EXPECT_EQ(corr_of_meta(R"({"k":"corr"})"), CorrOfMeta(CorrAbsent{}));
  EXPECT_EQ(corr_of_meta(R"({"k":"\"corr\""})"), CorrOfMeta(CorrAbsent{}));
  EXPECT_EQ(corr_of_meta(R"(["corr"])"), CorrOfMeta(CorrAbsent{}));
  EXPECT_EQ(corr_of_meta("{}"), CorrOfMeta(CorrAbsent{}));
}

// An oversized meta stops the process instead of returning an error, so callers must check the
// size first. The parentheses are escaped because the expected text is a regular expression.
TEST(EncodeDeath, OverCapIsAProgrammingFault) {
  const std::string meta(kMaxMeta + 1, ' ');
  EXPECT_DEATH(encode(kind::kPing, 0, 1, meta), "assertion failed: meta.len\\(\\) <= MAX_META");
}

}  // namespace
}  // namespace frame_test
