// Request digests recognise retries: who sent it and its base do not count.
#include <gtest/gtest.h>

#include "qor_json/read.hpp"
#include "qor_wire/digest.hpp"

using qor_wire::digest::req_digest;

namespace {
std::optional<std::string> of(std::string_view method, std::string_view params) {
  auto v = qor_json::parse(params);
  EXPECT_TRUE(v.has_value()) << params;
  return req_digest(method, *v);
}
// Hashes the expected canonical text, so that the tests can state the text instead of an opaque
// digest.
std::string sha_hex(std::string_view bytes) {
  qor_wire::digest::HashWriter w;
  w.write(bytes);
  return std::move(w).finish_hex();
}
}  // namespace

// A batchId must be a key of a params object: the one inside an array does not count, but a null
// one does. The key itself is left out of the hashed text.
TEST(Digest, OnlyRequestsWithABatchIdAreDigested) {
  EXPECT_FALSE(of("m", R"({"a":1})"));
  EXPECT_FALSE(of("m", R"([{"batchId":1}])"));
  EXPECT_FALSE(of("m", "{}"));
  EXPECT_EQ(of("m", R"({"batchId":null})"), "c1:" + sha_hex(R"({"method":"m","params":{}})"));
}

TEST(Digest, HashesTheCanonicalTextOfMethodAndParams) {
  EXPECT_EQ(of("arrangement.applyOps", R"({"batchId":"b","actor":"ui","baseSeq":7,"ops":[]})"),
            "c1:" + sha_hex(R"({"method":"arrangement.applyOps","params":{"firstBaseSeq":7,"ops":[]}})"));
  EXPECT_EQ(of("m", R"({"batchId":"a","s":"x\né\u0001/"})"),
            "c1:" + sha_hex("{\"method\":\"m\",\"params\":{\"s\":\"x\\n\xc3\xa9\\u0001/\"}}"));
}

// Key order does not matter at any depth, but the method does. When both sequence keys are given,
// firstBaseSeq wins (4 over 3), and null ones count as absent.
TEST(Digest, RetriesDigestAlike) {
  const auto a = of("m", R"({"batchId":"a","actor":"x","z":1,"y":{"b":2,"a":1}})");
  EXPECT_EQ(a, of("m", R"({"y":{"a":1,"b":2},"z":1,"batchId":"other","actor":"y"})"));
  EXPECT_NE(a, of("n", R"({"batchId":"a","z":1,"y":{"b":2,"a":1}})"));
  EXPECT_EQ(of("m", R"({"batchId":"a","baseSeq":3})"), of("m", R"({"batchId":"a","firstBaseSeq":3})"));
  EXPECT_EQ(of("m", R"({"batchId":"a","baseSeq":3,"firstBaseSeq":4})"), of("m", R"({"batchId":"a","firstBaseSeq":4})"));
  EXPECT_EQ(of("m", R"({"batchId":"a","baseSeq":null,"firstBaseSeq":null})"), of("m", R"({"batchId":"a"})"));
}

// The pieces are 65535, 2 and 4463 bytes, so the second one straddles byte 65536.
TEST(Digest, HashWriterEqualsOneShotOverItsBufferEdge) {
  std::string big(70000, 'q');
  qor_wire::digest::HashWriter pieces;
  pieces.write(big.substr(0, 65535));
  pieces.write(big.substr(65535, 2));
  pieces.write(big.substr(65537));
  EXPECT_EQ(std::move(pieces).finish_hex(), sha_hex(big));
  // The other expectations go through HashWriter themselves; this literal alone pins the hash
  // function.
  EXPECT_EQ(sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
