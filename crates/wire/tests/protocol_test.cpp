// Envelopes byte for byte: the line parser, the three envelopes, late replies.
#include <gtest/gtest.h>

#include <string>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/framer.hpp"
#include "qor_wire/protocol.hpp"

using namespace qor_wire;
using qor_json::Value;

namespace {

// The answer line a malformed line gets, or "" for a request / "BLANK".
std::string answer_of(std::string_view line) {
  // parse_line gives back a variant of Blank, ErrorEnvelope or ParsedRequest. The first two are
  // told apart here, so a line that parsed as a request falls through to the empty string.
  auto p = protocol::parse_line(line);
  if (std::holds_alternative<protocol::Blank>(p)) return "BLANK";
  // line_of ends the envelope with a newline, so every error this helper returns carries one while
  // "BLANK" and "" do not.
  if (auto* e = std::get_if<protocol::ErrorEnvelope>(&p)) return server::line_of(e->envelope);
  return "";
}

// The EXPECT only records the failure and prints the line. If the line was not a request, std::get
// then throws std::bad_variant_access, which ends the test before a caller can use a request that
// does not exist.
protocol::ParsedRequest request_of(std::string_view line) {
  auto p = protocol::parse_line(line);
  EXPECT_TRUE(std::holds_alternative<protocol::ParsedRequest>(p)) << line;
  return std::get<protocol::ParsedRequest>(std::move(p));
}

}  // namespace

TEST(Protocol, MalformedLinesGetTheirExactEnvelopes) {
  struct Case {
    std::string line, answer;
  };
  // An id that can be read is echoed with the later faults (7, "x", -3 and even 1.5), while an id
  // of the wrong type is answered with null. An empty method counts as missing, but a number there
  // has a message of its own. Bad params give -32602, the other faults -32600.
  const Case cases[] = {
      {"[1,2]", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC version"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","method":"a"})",
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC version"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"a"})", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC version"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"a"})",
       R"({"error":{"code":-32600,"message":"Invalid request: id must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"a"})",
       R"({"error":{"code":-32600,"message":"Invalid request: id must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7})", R"({"error":{"code":-32600,"message":"Missing method"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"x","method":""})",
       R"({"error":{"code":-32600,"message":"Missing method"},"id":"x","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":-3,"method":5})",
       R"({"error":{"code":-32600,"message":"Invalid request: method must be a string"},"id":-3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"a","params":[1]})",
       R"({"error":{"code":-32602,"message":"Invalid params: params must be an object"},"id":1.5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"a","params":"x"})",
       R"({"error":{"code":-32602,"message":"Invalid params: params must be an object"},"id":null,"jsonrpc":"2.0"})"},
      {"", "BLANK"},
      {"   \r", "BLANK"},
      {"\t \xc2\xa0", "BLANK"},
  };
  for (const auto& c : cases) {
    // A blank line gets no answer at all, so its marker is compared bare; a real answer is
    // compared with its closing newline.
    const auto want = c.answer == "BLANK" ? c.answer : c.answer + "\n";
    EXPECT_EQ(answer_of(c.line), want) << c.line;
  }
}

TEST(Protocol, ParseErrorsNameTheFault) {
  // The object breaks off after a comma. Only the start, the position wording and the end of the
  // answer are pinned, which leaves the reader free to word the fault and choose the column.
  const auto bad_json = answer_of(R"({"jsonrpc":"2.0",)");
  EXPECT_TRUE(bad_json.starts_with(R"({"error":{"code":-32700,"message":"JSON parse error: )")) << bad_json;
  EXPECT_NE(bad_json.find("line 1, column"), std::string::npos) << bad_json;
  EXPECT_TRUE(bad_json.ends_with(R"("},"id":null,"jsonrpc":"2.0"})" "\n"));
  const auto bad_utf8 = answer_of("{\"a\":\"\xff\"}");
  EXPECT_TRUE(bad_utf8.starts_with(R"({"error":{"code":-32700,"message":"JSON parse error: )")) << bad_utf8;
  // Offsets count bytes from 0: the six bytes {"a":" take 0 to 5, so the stray 0xFF is byte 6.
  EXPECT_NE(bad_utf8.find("byte 6"), std::string::npos) << bad_utf8;
  // A complete value followed by more text is a parse error too, not a request with a tail. The 40
  // bytes compared run exactly to the space after JSON.
  EXPECT_EQ(answer_of(R"({"jsonrpc":"2.0","method":"a"} x)").substr(0, 40), R"({"error":{"code":-32700,"message":"JSON )");
}

TEST(Protocol, Utf8FaultsAreTheAnswerWhereverTheyAre) {
  // Wherever the fault sits (in a string, a key, past the value, in the
  // white space around it, in a line of white space alone, in a line over
  // the value limit), the answer is the line's first UTF-8 fault, never the
  // reader's own words for it.
  struct Case {
    std::string line, message;
  };
  // The object is left open so that each case can go on from it. It is 29 bytes long, which the
  // offsets below build on: 16 more bytes of params opening put the fault at 45, and a closing
  // brace puts it at 30.
  const std::string request = R"({"jsonrpc":"2.0","method":"m")";
  std::string many = request + R"(,"params":{"a":[0)";
  // With the first 0 this makes 1048577 elements, past the value limit before the enclosing
  // objects are even counted. The bad byte comes after all of them, so the UTF-8 check has to win
  // over the limit for this case to pass.
  for (int i = 0; i < 1048576; ++i) many += ",0";
  many += "\xff]}}";
  // The message shows the bytes up to the one that breaks the sequence, hence two for 0xED 0xA0
  // although three were sent. It says "incomplete" instead of "invalid" when the line ends inside
  // a sequence. In the last case four bytes follow the offset: 0xFF, ] and two closing braces.
  const Case cases[] = {
      {request + R"(,"params":{"a":")"
                 "\xff"
                 R"("}})",
       "invalid UTF-8 sequence 0xFF at byte 45"},
      {request + R"(,"params":{"a":")"
                 "\xed\xa0\x80"
                 R"("}})",
       "invalid UTF-8 sequence 0xED 0xA0 at byte 45"},
      {request + ",\"\xc3\x28\":1}", "invalid UTF-8 sequence 0xC3 0x28 at byte 31"},
      {request + "}\xff", "invalid UTF-8 sequence 0xFF at byte 30"},
      // A line separator (U+2028, white space) with a stray byte after it.
      {request + "}\xe2\x80\xa8\x80", "invalid UTF-8 sequence 0x80 at byte 33"},
      {"\x80" + request + "}", "invalid UTF-8 sequence 0x80 at byte 0"},
      {" \xe2\x80\xa8\x80", "invalid UTF-8 sequence 0x80 at byte 4"},
      {request + "} \xe2\x80", "incomplete UTF-8 sequence 0xE2 0x80 at byte 31"},
      {many, "invalid UTF-8 sequence 0xFF at byte " + std::to_string(many.size() - 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(c.line), R"({"error":{"code":-32700,"message":"JSON parse error: )" + c.message +
                                     R"("},"id":null,"jsonrpc":"2.0"})"
                                     "\n")
        << c.message;
  }
  // Text beyond ASCII in strings and in the white space around the value is served.
  auto r = request_of(
      "\xe2\x80\xa8{\"jsonrpc\":\"2.0\",\"method\":\"caf\xc3\xa9\",\"params\":{\"k\":\"\xf0\x9f\x8e\xb9\"}}"
      "\xe3\x80\x80");
  // The value stood between U+2028 and U+3000, both skipped as white space, and the two bytes of
  // the accented letter come through unchanged.
  EXPECT_EQ(r.method, "caf\xc3\xa9");
  EXPECT_EQ(qor_json::compact(r.params), "{\"k\":\"\xf0\x9f\x8e\xb9\"}");
}

TEST(Protocol, IdsOfEveryKindAreEchoed) {
  // A request without an id is answered with 0, one with a null id with null. The two long
  // integers are 2^64-1 and -2^63, which would lose digits if they passed through a double.
  const std::pair<std::string, std::string> ids[] = {
      {"", "0"},          {R"("id":null,)", "null"}, {R"("id":0,)", "0"},
      {R"("id":18446744073709551615,)", "18446744073709551615"},
      {R"("id":-9223372036854775808,)", "-9223372036854775808"},
      {R"("id":2.5,)", "2.5"}, {R"("id":1e300,)", "1e300"}, {R"("id":"a\"b",)", R"("a\"b")"},
      {R"("id":"",)", R"("")"},
  };
  for (const auto& [member, shown] : ids) {
    // Each member brings its own trailing comma, so the empty one still leaves valid JSON.
    auto r = request_of(R"({"jsonrpc":"2.0",)" + member + R"("method":"m"})");
    EXPECT_EQ(server::line_of(protocol::success_response(r.id, Value(true))),
              R"({"id":)" + shown + R"(,"jsonrpc":"2.0","result":true})" "\n")
        << member;
  }
}

TEST(Protocol, ResultLinesAreTheEnvelopesBytes) {
  const Value ids[] = {Value(), Value(0), Value(-7), Value(2.5), Value("a\"b\n")};
  // These texts stress the places where two renderers could part: a control character that needs
  // escaping, text beyond ASCII, keys out of order at two depths, negative zero and a large
  // exponent.
  const char* results[] = {"true", "null", R"("t\u0001é")", R"({"z":[1,{"b":2,"a":1}],"a":-0.0})", "[]", "1e300"};
  for (const auto& id : ids)
    for (const char* text : results) {
      const auto result = qor_json::parse(text);
      ASSERT_TRUE(result) << text;
      // result_line must produce the same bytes as building the envelope and rendering it, so a
      // change to either path has to be matched in the other.
      EXPECT_EQ(server::result_line(id, *result), server::line_of(protocol::success_response(id, *result)))
          << qor_json::compact(id) << " " << text;
    }
}

TEST(Protocol, ParamsAreAlwaysAnObject) {
  // Absent, null and empty-array params all become an empty object, so a handler can look up
  // members without checking the type first. An array with an element is refused, as the malformed
  // lines show.
  for (const char* params : {"", R"(,"params":null)", R"(,"params":[])", R"(,"params":{})"}) {
    auto r = request_of(std::string(R"({"jsonrpc":"2.0","method":"m")") + params + "}");
    ASSERT_TRUE(r.params.is_object()) << params;
    EXPECT_TRUE(r.params.as_object().empty());
  }
  // An unknown member of the envelope is ignored, and the params come out with their keys sorted,
  // not in the order sent.
  auto r = request_of(R"({"jsonrpc":"2.0","method":"m","params":{"b":1,"a":2},"extra":[1]})");
  EXPECT_EQ(qor_json::compact(r.params), R"({"a":2,"b":1})");
  EXPECT_FALSE(r.digest);
}

TEST(Protocol, CorrelationIdsAreTakenOrCounted) {
  // The counter is global and other tests may have moved it, so only differences from this reading
  // are compared.
  const auto before = protocol::g_corr_ignored.load();
  EXPECT_EQ(request_of(R"({"jsonrpc":"2.0","method":"m","corr":"req-1.a:b_c"})").corr, std::optional<std::string>("req-1.a:b_c"));
  EXPECT_EQ(protocol::g_corr_ignored.load(), before);
  // A corr of the wrong type or with a space in it is dropped and counted, but the request itself
  // is still served.
  EXPECT_FALSE(request_of(R"({"jsonrpc":"2.0","method":"m","corr":5})").corr);
  EXPECT_FALSE(request_of(R"({"jsonrpc":"2.0","method":"m","corr":"has space"})").corr);
  EXPECT_EQ(protocol::g_corr_ignored.load(), before + 2);
  // A missing corr is not an ignored one, so the counter stays where it was.
  EXPECT_FALSE(request_of(R"({"jsonrpc":"2.0","method":"m"})").corr);
  EXPECT_EQ(protocol::g_corr_ignored.load(), before + 2);
}

TEST(Protocol, ValueCountLimitIsCheckedBeforeParsing) {
  auto array_of = [](std::size_t values) {
    // [0,0,...]: one value for the array, one per element.
    std::string s = "[";
    // Starting at 1 leaves room for the array itself: 3 gives [0,0], one array and two elements.
    for (std::size_t i = 1; i < values; ++i) s += i == 1 ? "0" : ",0";
    return s + "]";
  };
  auto line_with = [&](std::size_t values) {
    // The envelope adds 2 values ('{' and one ',' before params, one ',' after method).
    return R"({"jsonrpc":"2.0","method":"m","params":{"a":)" + array_of(values - 4) + "}}";
  };
  // The limit is inclusive: 1048576 values are served and one more is refused.
  auto ok = protocol::parse_line(line_with(1048576));
  EXPECT_TRUE(std::holds_alternative<protocol::ParsedRequest>(ok));
  EXPECT_EQ(answer_of(line_with(1048577)),
            R"({"error":{"code":-32600,"message":"Invalid request: more than 1048576 JSON values in one line"},"id":null,"jsonrpc":"2.0"})"
            "\n");
  // The read thread counts the whole line once, for its weight and this
  // limit: white space around the value (Unicode's too) changes no verdict.
  for (std::size_t values : {std::size_t{1048576}, std::size_t{1048577}}) {
    const std::string padded = "\u00a0 \t" + line_with(values) + " \u3000";
    // The count passed in was taken over the padding as well, and must lead to the same verdict as
    // the call without one.
    auto counted = protocol::parse_line(padded, framer::value_count(padded));
    auto alone = protocol::parse_line(padded);
    // This has to be an ASSERT: the std::get on the second result below relies on both holding the
    // same alternative.
    ASSERT_EQ(counted.index(), alone.index()) << values;
    if (auto* e = std::get_if<protocol::ErrorEnvelope>(&counted)) {
      EXPECT_EQ(server::line_of(e->envelope), server::line_of(std::get<protocol::ErrorEnvelope>(alone).envelope));
    }
  }
  // Commas, brackets and escaped quotes inside strings are not values.
  EXPECT_EQ(qor_wire::framer::value_count(R"(["a,[{\",b"])"), 2u);
}

TEST(Protocol, EnvelopesAndEventsHaveSortedKeys) {
  // The caller gives the bare event name; notification adds the "event." prefix.
  EXPECT_EQ(server::line_of(protocol::notification("telemetryLayout", Value(qor_json::Object{}))),
            R"({"jsonrpc":"2.0","method":"event.telemetryLayout","params":{}})" "\n");
  // The line answers no particular request, so its id is null. Typed errors share code -32603,
  // which leaves errorCode as the field a client can tell them apart by.
  EXPECT_EQ(server::typed_error_line("TOO_MANY_CLIENTS", "Too many clients: the core serves at most 2 connections"),
            R"({"error":{"code":-32603,"data":{"errorCode":"TOO_MANY_CLIENTS"},"message":"Too many clients: the core serves at most 2 connections"},"id":null,"jsonrpc":"2.0"})"
            "\n");
}

TEST(Protocol, LateRepliesAreAssembledOrRefusedWhenTooLarge) {
  // The result is handed over as text already rendered and is placed in the envelope as it stands.
  EXPECT_EQ(server::render_reply(Value(7), std::string(R"({"b":1})")), R"({"id":7,"jsonrpc":"2.0","result":{"b":1}})" "\n");
  EXPECT_EQ(server::render_reply(Value("x"), codes::RpcError::method_not_found("a.b")),
            R"({"error":{"code":-32601,"message":"Method not found: a.b"},"id":"x","jsonrpc":"2.0"})" "\n");
  // result + id + 32 over 16 MiB.
  std::string big(16777216 - 32, 'x');
  // The quotes bring the result to 16777186 bytes; with 1 for the id and 32 more that is 16777219,
  // three over the limit.
  big = '"' + big + '"';
  // The refusal keeps the request's id, so the client can still match it to its call.
  EXPECT_EQ(server::render_reply(Value(1), big),
            R"({"error":{"code":-32603,"data":{"details":{"bytes":16777219,"limit":16777216},"errorCode":"REPLY_TOO_LARGE"},"message":"The reply is 16777219 bytes, over the 16777216-byte limit"},"id":1,"jsonrpc":"2.0"})"
            "\n");
}

TEST(Codes, ErrorObjectsRenderInKeyOrder) {
  using codes::RpcError;
  auto text = [](const RpcError& e) { return qor_json::compact(e.to_json()); };
  EXPECT_EQ(text(RpcError::typed("X", "m")), R"({"code":-32603,"data":{"errorCode":"X"},"message":"m"})");
  // A null passed as details is rendered, while leaving the argument out, as above, gives no
  // details key: absent and null are different things here.
  EXPECT_EQ(text(RpcError::typed("X", "m", Value())), R"({"code":-32603,"data":{"details":null,"errorCode":"X"},"message":"m"})");
  EXPECT_EQ(text(RpcError::method_not_found("a.b")), R"({"code":-32601,"message":"Method not found: a.b"})");
  EXPECT_EQ(text(RpcError::invalid_params("bpm")),
            R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: bpm"})");
  // The details hold a nested object, so a copy that failed to carry it over would render
  // differently from the original.
  const auto original = RpcError::typed("Y", "n", Value(qor_json::Object{{"retryable", Value(true)}}));
  const RpcError copy = original;
  EXPECT_EQ(text(copy), text(original));
  EXPECT_EQ(text(RpcError::internal()), R"({"code":-32603,"message":"Internal error"})");
}
