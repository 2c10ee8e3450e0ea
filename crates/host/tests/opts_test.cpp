// The command line and the error meta, in process.
#include <gtest/gtest.h>

#include "qor_bridge/codec/fields.hpp"
#include "qor_bridge/codec/messages.hpp"
#include "qor_host_child/opts.hpp"
#include "qor_host_child/wire.hpp"

namespace {

using qor_host_child::Opts;

// Each row pairs an argument list with a check on the parsed result. The lists hold no program
// name, and the empty one stands for a start without options. The checks capture nothing, so they
// convert to plain function pointers.
TEST(ChildOpts, ValuesAndTheirForms) {
  struct Case {
    std::vector<std::string> args;
    bool (*check)(const Opts&);
    const char* what;
  };
  const std::vector<Case> cases = {
      {{},
       [](const Opts& o) {
         return o.timeConstraint && o.tcUs == 0 && o.stepMs == 25000 && !o.stepGiven && !o.parentPid;
       },
       "defaults"},
      {{"--step-ms", "+5"}, [](const Opts& o) { return o.stepGiven && o.stepMs == 5; }, "a plus sign"},
      {{"--parent-pid", "1"}, [](const Opts& o) { return !o.parentPid; }, "pid 1 is not given"},
      {{"--parent-pid", "0"}, [](const Opts& o) { return !o.parentPid; }, "pid 0 is not given"},
      {{"--parent-pid", "abc"}, [](const Opts& o) { return !o.parentPid; }, "no number"},
      {{"--parent-pid", "4294967296"}, [](const Opts& o) { return !o.parentPid; }, "over 32 bits"},
      {{"--parent-pid", "+77"}, [](const Opts& o) { return o.parentPid == 77u; }, "a pid"},
      {{"--no-tc", "--tc-us", "x"}, [](const Opts& o) { return o.timeConstraint && o.tcUs == 0; }, "tc-us turns it on"},
      {{"--tc-us", "500", "--no-tc"}, [](const Opts& o) { return !o.timeConstraint && o.tcUs == 500; }, "no-tc after"},
      {{"--log-dir", "/a", "--log-dir", "/b"}, [](const Opts& o) { return o.logDir == "/b"; }, "the later wins"},
      {{"--stats", "--counters"}, [](const Opts& o) { return o.stats == "--counters" && !o.counters; }, "any value"},
      {{"--scan"}, [](const Opts& o) { return o.scan; }, "scan"},
  };
  for (const auto& k : cases) {
    auto o = qor_host_child::parse_args(k.args);
    // A refused row ends the whole test here, because the next line dereferences the result. A
    // failed check below lets the remaining rows run.
    ASSERT_TRUE(o.has_value()) << k.what << ": " << o.error();
    EXPECT_TRUE(k.check(*o)) << k.what;
  }
}

TEST(ChildWire, LongErrorMessagesAreCutOnACharacter) {
  // Grows by four bytes a round to exactly 100000 bytes, with a two-byte character in each round,
  // so a cut by bytes alone could split one.
  std::string msg;
  while (msg.size() < 100000) msg += "ab\xc3\xa9";  // é is two bytes
  const std::string meta = qor_host_child::wire::error_meta(-32603, msg);
  EXPECT_LE(meta.size(), qor_bridge::codec::kMaxMeta);
  auto e = qor_bridge::codec::parse_meta<qor_bridge::codec::ErrorReply>(meta);
  ASSERT_TRUE(e.has_value()) << "valid UTF-8 and JSON";
  const std::string tail = "\u2026 [truncated: ";
  const auto at = e->message.rfind(tail);
  ASSERT_NE(at, std::string::npos);
  // The offset of the tail is also the number of message bytes kept. With 60000 kept, the tail
  // would have to end in "40000 bytes]".
  const std::size_t kept = at;
  EXPECT_EQ(e->message.substr(at + tail.size()), std::to_string(msg.size() - kept) + " bytes]");
  EXPECT_EQ(e->message.substr(0, kept), msg.substr(0, kept));
  // Together with the upper bound above, this allows at most 7 unused bytes, which leaves room for
  // a character that no longer fits whole.
  EXPECT_GT(meta.size(), qor_bridge::codec::kMaxMeta - 8) << "the longest prefix that fits";
  // A message that fits gets no tail, and the exact text also pins the order of the keys.
  EXPECT_EQ(qor_host_child::wire::error_meta(-32602, "short"), R"({"code":-32602,"message":"short"})");
}

}  // namespace
