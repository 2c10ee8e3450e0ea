/*
 * Exercises the message codec from both ends: records are encoded to wire bytes, fed through a
 * decoder, read back and compared, and hand-written metas probe what the reader accepts and
 * refuses. The round-trip test also collects the kinds it has sent and compares their number with
 * the kind table. The other tests fix the exact JSON the writer produces, the defaults for absent
 * fields and the texts of refusals. The last ones cover the helpers that check log levels, cut a
 * parameter list to a page and clamp slot notices.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "qor_bridge/codec/messages.hpp"
#include "qor_bridge/codec/scanned.hpp"
#include "qor_json/read.hpp"

namespace messages_test {
namespace {

using namespace qor_bridge::codec;

// Encodes, decodes in the receiving direction, reads the meta back and
// compares; frames from the child also pass the engine's check.
template <class R>
void round_trip(std::uint16_t k, std::uint16_t flags, std::uint64_t id, const R& rec,
                std::vector<std::byte> blob = {}) {
  // Many calls share this helper, so the trace is what ties a failure to its kind and flags.
  SCOPED_TRACE(std::string(kind_name(k).value_or("?")) + " flags " + std::to_string(flags));
  const auto wire = encode_msg(k, flags, id, rec, blob);
  // Direction follows from the flags alone: with neither the reply nor the event bit set the frame
  // is a request. Other bits such as kFlagFds don't matter here, so a hello sent with kFlagFds is
  // still decoded as a request.
  const bool to_child = (flags & (kFlagReply | kFlagEvent)) == 0;
  Decoder d(to_child ? Direction::Requests : Direction::RepliesAndEvents);
  std::vector<Frame> got;
  // A fatal assertion leaves only this helper, not the calling test, so the remaining kinds are
  // still tried after one fails.
  ASSERT_TRUE(d.feed(wire, [&](Frame&& f) { got.push_back(std::move(f)); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, k);
  EXPECT_EQ(got[0].flags, flags);
  EXPECT_EQ(got[0].id, id);
  EXPECT_EQ(got[0].blob, blob);
  auto back = meta_as<R>(got[0]);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, rec) << got[0].meta;
  // check_to_core judges frames that travel towards the core, so requests skip it.
  if (!to_child) {
    auto c = check_to_core(got[0]);
    EXPECT_TRUE(c) << c.error().text();
  }
}

// Sends sample records of each kind through the codec. Requests and events add their kind to
// `seen`; the scanned event is added by hand because it has its own encoder.
TEST(Messages, EveryKindRoundTrips) {
  std::set<std::uint16_t> seen;
  const auto req = [&](std::uint16_t k, const auto& rec, std::uint16_t flags = 0) {
    seen.insert(k);
    round_trip(k, flags, 41, rec);
  };
  // Replies leave `seen` alone, since a reply reuses the kind of its request, which `req` has
  // already recorded.
  const auto reply = [&](std::uint16_t k, const auto& rec, std::vector<std::byte> blob = {}) {
    round_trip(k, kFlagReply, 41, rec, std::move(blob));
  };
  // Events answer no request, so they carry id 0, where requests and replies here use 41.
  const auto event = [&](std::uint16_t k, const auto& rec) {
    seen.insert(k);
    round_trip(k, kFlagEvent, 0, rec);
  };
  auto plugin = qor_json::parse(R"({"format":"fake","fake":{"gain":0.5}})");
  // The chain.load record below dereferences `plugin`, so a failed parse has to end the test here.
  ASSERT_TRUE(plugin);

  req(kind::kHello, Hello{"child-7", 1}, kFlagFds);
  req(kind::kPing, Empty{});
  req(kind::kStateGenerations, Empty{});
  req(kind::kShutdown, Empty{});
  req(kind::kLogSet, LogSet{0x33, 5000});
  req(kind::kChainLoad,
      ChainLoad{9, 1234567, Role::Render, 2, 48000.0, 512, 2, 2, 64, 16, kNoTapSlot,
                {SlotDesc{*plugin, false}, SlotDesc{std::nullopt, true}}, 1},
      kFlagFds);
  req(kind::kChainUnload, ChainRef{9, false});
  req(kind::kChainPrepare, ChainRef{9, true});
  req(kind::kChainPark, ChainRef{9, false});
  req(kind::kChainUnpark, ChainUnpark{9, 3});
  req(kind::kStateSet, StateSet{9, 1, 77, StateMode::Unknown});
  req(kind::kEditorOpen, EditorRef{9, 2, true});
  req(kind::kEditorClose, EditorRef{9, std::nullopt, false});
  req(kind::kWorkgroupAttach, WorkgroupAttach{0, "qor.engine.port"});
  req(kind::kChainPrepareFresh, ChainRef{9, false});
  req(kind::kStateGet, StateGet{9, 1, true});
  req(kind::kParamList, ParamList{9, 1, 256, 100});
  req(kind::kSlotSetEnabled, SlotEnabled{9, 1, true});
  req(kind::kParamSet, ParamSet{9, 1, 1002, 0.1f});
  auto scan = Scan::make(ScanFormat::Vst3, "/Library/Audio/Plug-Ins/VST3/Syn.vst3");
  ASSERT_TRUE(scan);
  scan->descriptionsBlob = kDescriptionsBlobVersion;
  req(kind::kScan, *scan);

  reply(kind::kHello, HelloReply{4242, kProtocolVersion, "child-7", "native", {"VST3", "AudioUnit"}, true, 16384, 0});
  reply(kind::kPing, Empty{});
  reply(kind::kStateGenerations, Generations{{GenEntry{9, 0, 3, true}, GenEntry{9, 1, 0, false}}});
  reply(kind::kLogSet, LogSetReply{0x33});
  reply(kind::kStateGet, StateGetReply{9, 1, 5, true, std::nullopt, std::nullopt}, {std::byte{1}, std::byte{2}});
  // The same reply in its failing form: ok is false, a reason and a size are filled in, and no
  // blob follows.
  reply(kind::kStateGet, StateGetReply{9, 1, 5, false, "tooLarge", 70000000});
  reply(kind::kParamList,
        ParamListReply{9, 1, 300, {ParamEntry{0x01000002, "Cutoff", 17, true, 0.25f, 0.75f, 0, "Hz", 4}}});
  reply(kind::kSlotSetEnabled, SlotEnabledReply{9, 1, false, true});
  reply(kind::kParamSet, ParamSetReply{9, 1, 1002, 0.333f});
  reply(kind::kChainLoad, Empty{});
  // Calls round_trip directly because `reply` sets plain kFlagReply. With the error flags the meta
  // is an ErrorReply whatever the kind, here under param.set.
  round_trip(kind::kParamSet, kFlagsErrorReply, 41, ErrorReply{kCodeBadMeta, "param.set: BadMeta(\"x\")"});

  event(kind::kChainLoaded,
        ChainLoaded{9, true, {SlotInfo{true, "Synth", 2, 64, 12, false, {"demo", "noEditor"}}}, 64, 12, 1 << 20, 0});
  event(kind::kChainUnloaded, ChainRef{9, true});
  event(kind::kChainPrepared, ChainPrepared{9, true, 4096, std::nullopt, {{"a"}, {}}});
  event(kind::kChainParked, ChainRef{9, true});
  event(kind::kChainUnparked, ChainUnpark{9, 1});
  event(kind::kStateApplied, StateApplied{9, 1, 77, true, Applied{true, false}, 6});
  event(kind::kStateVerified, StateApplied{9, 1, 77, false, std::nullopt, std::nullopt});
  event(kind::kLatencyChanged, LatencyChanged{9, 128});
  event(kind::kEditorClosed, EditorClosed{9, 1, 8});
  event(kind::kEditorAvailability, Availability{9, 1, false});
  event(kind::kLog, Log{"warn", "a line"});
  event(kind::kWorkgroupAttached, WorkgroupAttached{3, true, false});
  // The extreme values are deliberate samples: 4294967295 is the largest 32-bit unsigned number,
  // and UINT64_MAX would not come back exact if it passed through a double on the way.
  event(kind::kSlotReactivated, SlotReactivated{9, 1, 8, 4294967295u, UINT64_MAX, 32, true, 2, false, true});
  event(kind::kChainPreparedFresh, ChainPreparedFresh{9, false, 12.5, 0, {{{"x"}}}, "prepare failed"});
  {
    // The scanned event does not fit round_trip: encode_scanned returns a variant that must hold
    // Encoded, and its meta is read by parse_scanned_meta, also into a variant. std::get throws on
    // another alternative, which fails the test.
    seen.insert(kind::kScanned);
    const Scanned msg{"/P/Fx.component", ScanFormat::Au, {}, {}};
    const auto wire = std::get<form_b::Encoded>(form_b::encode_scanned(msg, false)).frame;
    Decoder d(Direction::RepliesAndEvents);
    std::vector<Frame> got;
    ASSERT_TRUE(d.feed(wire, [&](Frame&& f) { got.push_back(std::move(f)); }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(check_to_core(got[0]));
    EXPECT_EQ(std::get<Scanned>(*form_b::parse_scanned_meta(got[0].meta)), msg);
  }
  // `seen` is a set, so kinds sent several times count once. A kind added to kKinds without a
  // sample above makes the sizes differ and fails here.
  EXPECT_EQ(seen.size(), kKinds.size());
}

// Compares whole strings, so key order, omitted defaults and number format are all pinned. Which
// absent values are dropped depends on the field: an empty `slot` in EditorRef is written as null,
// while an empty `expiresInMs` in LogSet disappears. A value equal to its default may vanish too,
// as `ok` true does in StateGetReply, but `enabled` false is written because its default is true.
// The float 0.1f must appear as 0.1, not as the longer digits of its double value.
TEST(Messages, WriterKeyOrderAndOmissions) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {write_meta(SlotDesc{}), "{}"},
      {write_meta(SlotDesc{std::nullopt, false}), R"({"enabled":false})"},
      {write_meta(EditorRef{3, std::nullopt, false}), R"({"chainKey":3,"slot":null})"},
      {write_meta(WorkgroupAttach{}), R"({"token":0,"bootstrapName":null})"},
      {write_meta(StateGetReply{1, 2, 3, true, std::nullopt, std::nullopt}), R"({"chainKey":1,"slot":2,"childGen":3})"},
      {write_meta(HelloReply{1, 0x40000, "c", "native", {"VST3"}, false, 0, 0}),
       R"({"pid":1,"protocol":262144,"childId":"c","host":"native","formats":["VST3"],"machSlot0":false})"},
      {write_meta(LogSet{0x3, std::nullopt}), R"({"levels":3})"},
      {write_meta(ParamSet{1, 2, 3, 0.1f}), R"({"chainKey":1,"slot":2,"pluginId":3,"value":0.1})"},
      {write_meta(ChainPrepared{1, true, std::nullopt, std::nullopt, {}}), R"({"chainKey":1,"ok":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Messages, ReaderDefaultsAndRefusals) {
  // The counterpart of the writer's omissions: `ok` is left out when true, so its absence has to
  // read as true.
  EXPECT_EQ(parse_meta<StateGetReply>("{}")->ok, true);
  // An empty meta string reads like an object with no fields.
  EXPECT_EQ(*parse_meta<StateGet>(""), StateGet{});
  EXPECT_EQ(parse_meta<SlotInfo>("{}")->hasEditor, true);
  EXPECT_EQ(parse_meta<SlotInfo>(R"({"hasEditor":false})")->hasEditor, false);
  EXPECT_EQ(*parse_meta<SlotDesc>(R"({"enabled":true})"), SlotDesc{});
  EXPECT_EQ(parse_meta<EditorRef>(R"({"slot":null})")->slot, std::nullopt);
  EXPECT_EQ(parse_meta<LogSet>(R"({"levels":1,"expiresInMs":null})")->expiresInMs, std::nullopt);
  // An unrecognised mode turns into Unknown instead of an error. Role is stricter: the value
  // "other" is refused in the table below.
  EXPECT_EQ(parse_meta<StateSet>(R"({"mode":"other"})")->mode, StateMode::Unknown);
  // `corr` and `newerKey` hold the wrong JSON types here, yet the record still reads and keeps its
  // chainKey.
  EXPECT_EQ(parse_meta<ChainLoad>(R"({"chainKey":1,"corr":"x","newerKey":[1]})")->chainKey, 1u);
  EXPECT_EQ(parse_meta<ParamSet>(R"({"chainKey":1,"slot":0,"pluginId":1,"value":1})")->value, 1.0f);

  struct Refused {
    std::function<std::expected<void, ProtoError>()> read;
    std::string want;  // empty: any BadMeta
  };
  // The tag's value is ignored; only its type picks the record to parse. The closure captures
  // `meta` by copy because it runs later, in the loop, when this lambda's parameter no longer
  // exists. Dropping the parsed value gives the cases one common result type.
  const auto as = [](auto tag, std::string meta) {
    using R = decltype(tag);
    return [meta] {
      auto r = parse_meta<R>(meta);
      if (r) return std::expected<void, ProtoError>{};
      return std::expected<void, ProtoError>(std::unexpected(r.error()));
    };
  };
  // Several cases sit just outside a range: 4294967296 is 2^32, one more than 32 bits hold, 1e39
  // exceeds the largest float (about 3.4e38), and -1 is no unsigned key. A repeated key is refused
  // as well, rather than letting one of the two values win.
  const Refused cases[] = {
      {as(LogSetReply{}, "{}"), "BadMeta(\"missing field `levels`\")"},
      {as(SlotEnabled{}, R"({"chainKey":1,"slot":0})"), "BadMeta(\"missing field `enabled`\")"},
      {as(ParamSet{}, R"({"chainKey":1,"slot":0,"pluginId":1})"), "BadMeta(\"missing field `value`\")"},
      {as(ChainLoad{}, R"({"role":"other"})"), ""},
      {as(ChainLoaded{}, R"({"ok":"yes"})"), ""},
      {as(ChainRef{}, R"({"chainKey":-1})"), ""},
      {as(SlotInfo{}, R"({"latency":4294967296})"), ""},
      {as(ChainRef{}, R"({"chainKey":1,"chainKey":2})"), ""},
      {as(ChainRef{}, "[]"), "BadMeta(\"meta is not a JSON object\")"},
      {as(ParamSet{}, R"({"chainKey":1,"slot":0,"pluginId":1,"value":1e39})"), ""},
  };
  for (const auto& c : cases) {
    auto r = c.read();
    ASSERT_FALSE(r) << c.want;
    ASSERT_TRUE(r.error().get<ProtoError::BadMeta>());
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

// Builds a frame without the encoder, so its meta can be text that no record would produce. The id
// is 0 for events and 3 otherwise, which are the ids the refusal texts below quote.
Frame frame(std::uint16_t k, std::uint16_t flags, std::string meta) {
  Frame f;
  f.kind = k;
  f.flags = flags;
  f.id = flags & kFlagEvent ? 0 : 3;
  f.meta = std::move(meta);
  return f;
}

TEST(Messages, CheckToCore) {
  struct Case {
    std::uint16_t kind, flags;
    const char* meta;
    bool ok;
  };
  // An empty object passes or fails by record: state.get has a default for each field, log.set
  // requires `levels`. Error replies are judged as ErrorReply, so a negative code passes under
  // param.set and a string code fails under hello.
  const Case cases[] = {
      {kind::kPing, kFlagReply, "", true},
      {kind::kChainLoad, kFlagReply, "", true},
      {kind::kShutdown, kFlagReply, "", true},
      {kind::kPing, kFlagReply, "[]", false},
      {kind::kLogSet, kFlagReply, "{}", false},
      {kind::kStateGet, kFlagReply, "{}", true},
      {kind::kChainLoaded, kFlagEvent, R"({"ok":"yes"})", false},
      {kind::kEditorAvailability, kFlagEvent, R"({"chainKey":1,"slot":2,"available":false})", true},
      {kind::kParamSet, kFlagsErrorReply, R"({"code":-32602,"message":"m"})", true},
      {kind::kHello, kFlagsErrorReply, R"({"code":"x"})", false},
      {kind::kSlotReactivated, kFlagEvent, R"({"cycleNs":-1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_to_core(frame(c.kind, c.flags, c.meta)).has_value(), c.ok) << c.meta;

  const auto f = frame(kind::kLogSet, kFlagReply, "{}");
  EXPECT_EQ(refusal_text(f, check_to_core(f).error()),
            "a log.set reply (id 3) the core refuses: BadMeta(\"missing field `levels`\")");
  const auto e = frame(kind::kChainLoaded, kFlagEvent, "[]");
  EXPECT_EQ(refusal_text(e, check_to_core(e).error()),
            "a chain.loaded event (id 0) the core refuses: BadMeta(\"meta is not a JSON object\")");
}

TEST(Messages, LogSetCheck) {
  struct Case {
    std::uint64_t levels;
    std::optional<std::uint64_t> expires;
    const char* want;  // nullptr: accepted
  };
  const char* kNibble = "log.set: a levels nibble is not a known level";
  const char* kRange = "log.set: expiresInMs must be in 1..=86400000";
  const char* kS7 = "log.set: debug or trace levels need expiresInMs (S7)";
  // `levels` packs one level into each 4 bits. 0x6 is refused as unknown, while 0x40 and 0x50 put
  // 4 and 5 in the second nibble and are accepted as levels but need an expiry. The second case
  // breaks two rules, top nibble 15 and expiry 0, and must report the nibble, so that check comes
  // first. 86400000 ms is 24 hours and still allowed; one more is not. The last case fills the
  // sixteen nibbles with 3 and needs no expiry.
  const Case cases[] = {
      {0x6, std::nullopt, kNibble},
      {std::uint64_t{0xf} << 60, 0, kNibble},
      {0x3, 0, kRange},
      {0x3, 86400001, kRange},
      {0x3, 1, nullptr},
      {0x3, 86400000, nullptr},
      {0x40, std::nullopt, kS7},
      {0x50, std::nullopt, kS7},
      {0x40, 1, nullptr},
      {0x3333333333333333, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto r = LogSet{c.levels, c.expires}.check();
    if (c.want) {
      ASSERT_FALSE(r) << c.levels;
      EXPECT_EQ(r.error(), c.want);
    } else {
      EXPECT_TRUE(r) << c.levels;
    }
  }
  // The expiry is split into whole seconds and nanoseconds: 2500 ms gives 2 s and 500000000 ns.
  const std::pair<std::uint64_t, std::uint32_t> want{2, 500000000};
  EXPECT_EQ((LogSet{0x40, 2500}.check()->expiry), want);
}

TEST(Messages, PageWithin) {
  // A row whose compact JSON is exactly `len` bytes.
  const auto row = [](std::size_t len) {
    ParamEntry e;
    // `base` is the row's size with an empty name, and each 'n' adds one byte because it needs no
    // escaping. `len` must be at least `base`, or the unsigned subtraction wraps.
    const auto base = write_meta(e).size();
    e.name.assign(len - base, 'n');
    return e;
  };
  ASSERT_EQ(write_meta(row(200)).size(), 200u);
  // 243 rows of 200 bytes are 48600 bytes before separators; one more would pass the budget.
  EXPECT_EQ(page_within(std::vector<ParamEntry>(300, row(200)), kParamPageBudget).size(), 243u);
  // The first row alone is bigger than the full page above, yet it is returned, so a caller that
  // pages through the list still moves forward.
  std::vector<ParamEntry> huge{row(60000), row(200)};
  EXPECT_EQ(page_within(huge, kParamPageBudget).size(), 1u);
  EXPECT_TRUE(page_within({}, kParamPageBudget).empty());
}

TEST(Messages, SlotNoticesClamped) {
  // The repeat, the hyphenated word, the empty string and the 65-byte string are dropped without
  // using up a place. Of the nine that follow, n0 to n6 join "word" to make eight, and n7 and n8
  // are cut.
  std::vector<std::string> in{"word", "word", "with-hyphen", "", std::string(65, 'a')};
  for (int i = 0; i < 9; ++i) in.push_back("n" + std::to_string(i));
  EXPECT_EQ(slot_notices_clamped(in),
            (std::vector<std::string>{"word", "n0", "n1", "n2", "n3", "n4", "n5", "n6"}));
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("w" + std::to_string(i));
  EXPECT_EQ(slot_notices_clamped(twelve), std::vector<std::string>(twelve.begin(), twelve.begin() + 8));
  // 64 bytes is the longest notice that passes, and capitals are allowed.
  EXPECT_EQ(slot_notices_clamped({std::string(64, 'Z')}).size(), 1u);
}

}  // namespace
}  // namespace messages_test
