// The scan record file: the writer's layout, the strict reader's refusals,
// and the two decisions about one entry (staleness and settling).
#include <gtest/gtest.h>

#include "qor_engine_core/plugins/scan_record/record.hpp"
#include "qor_package/canon.hpp"
#include "scan_fixture.hpp"

namespace scan_record_test {

using namespace qor_engine_core::scan_record;
using namespace scan_fixture;
using record::Family;

// Encodes or reports: a refused encode adds a test failure carrying the writer's message and
// returns an empty string, so the test goes on and its later comparisons fail too. The error is
// read only when the expectation fails.
std::string encoded(Family f, const record::Entries& e, std::uint64_t v = 1) {
  auto b = record::encode_family(f, e, v);
  EXPECT_TRUE(b) << b.error().message();
  return b ? *b : std::string();
}

// Folds the reader's three outcomes into one string that a table can compare: a Corrupt message as
// it stands, "newer <found> / <supported>", or "accepted". An older but readable record also gives
// "accepted", so a test about the older flag must look at the variant itself.
std::string corrupt_text(Family f, std::string_view bytes, std::uint64_t supported = 1) {
  auto d = record::decode_family(f, bytes, supported);
  if (auto* c = std::get_if<record::Corrupt>(&d)) return c->message;
  if (auto* n = std::get_if<record::Newer>(&d)) return "newer " + n->found + " / " + n->supported;
  return "accepted";
}

// One entry line of a file, with its text edited.
std::string with_entry(std::string_view line) {
  // Doubled braces are fmt's escape for literal ones; the single pair takes the entry.
  // Indentation, line breaks and the closing newline must match the writer's layout, because the
  // reader also refuses well-formed JSON that is spaced differently.
  return fmt::format(
      "{{\n  \"entries\": [\n    {}\n  ],\n  \"formatVersion\": 1,\n  \"schema\": \"qor-plugin-scan/1\"\n}}\n", line);
}

// An entry with no scan behind it: result and scannedAt are both null, which the reader demands as
// a pair. Keys stand in alphabetical order without spaces, as the writer puts them, so an edit
// changes one thing and leaves the rest canonical.
const std::string kGood =
    R"({"digest":null,"discovered":[],"format":"vst3","lastOk":null,"lastPendingId":null,"path":"/p/A.vst3",)"
    R"("probe":{"child":null,"level":1},"result":null,"scannedAt":null,"stamp":{"bytes":0,"files":0,"maxCtimeNs":0,"maxMtimeNs":0},)"
    R"("strikes":0,"unsettled":0})";

// Works on a copy, so kGood stays intact for the next row. The first match is replaced; the text
// to replace must occur in kGood, and the expectation prints it when it does not.
std::string edit(std::string_view from, std::string_view to) {
  std::string s = kGood;
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  return s;
}

// The three entries cover an ok, a crashed and a failed result, so the round trip passes through
// lastOk, strikes, lastPendingId and discovered as well as the plain fields.
TEST(ScanRecordFile, EncodesAndDecodesTheSameEntries) {
  auto crashed = ok_entry("/p/B.vst3");
  crashed.result = crashed_verdict();
  crashed.lastOk = record::LastOk{{vst3_desc()}, std::string(64, 'b'), 3};
  crashed.strikes = 2;
  crashed.lastPendingId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  auto failed = ok_entry("/p/C.vst3");
  failed.result = failed_verdict("instantiate", "it threw");
  // Descriptions in discovered are legal only beside a failed result; on the other two entries the
  // reader would refuse them.
  failed.discovered = {vst3_desc("Other")};
  const auto entries = entries_of({ok_entry("/p/A.vst3"), crashed, failed});
  const auto bytes = encoded(Family::Vst3, entries);
  auto d = record::decode_family(Family::Vst3, bytes, 1);
  ASSERT_TRUE(std::holds_alternative<record::Decoded>(d)) << corrupt_text(Family::Vst3, bytes);
  EXPECT_EQ(std::get<record::Decoded>(d).entries, entries);
  EXPECT_FALSE(std::get<record::Decoded>(d).older);
  // Any one-byte change is refused.
  for (const auto& bad : {bytes + " ", bytes.substr(0, bytes.size() - 1), " " + bytes})
    EXPECT_NE(corrupt_text(Family::Vst3, bad), "accepted");
  std::string spaced = bytes;
  // The 11 characters of "strikes":2 gain one space. The JSON still means the same, so the refusal
  // can come only from comparing bytes with the canonical form, and it carries the general corrupt
  // message rather than a field's name.
  spaced.replace(spaced.find("\"strikes\":2"), 11, "\"strikes\": 2");
  EXPECT_EQ(corrupt_text(Family::Vst3, spaced), record::corrupt().message);
}

// With no entries the array closes on its own line as [], without the line breaks that surround
// entry lines. The AU family has its own schema name.
TEST(ScanRecordFile, EmptyRecordLayout) {
  const auto bytes = encoded(Family::Au, {});
  EXPECT_EQ(bytes, "{\n  \"entries\": [],\n  \"formatVersion\": 1,\n  \"schema\": \"qor-plugin-scan-au/1\"\n}\n");
  EXPECT_EQ(corrupt_text(Family::Au, bytes), "accepted");
  // A version 1 file read by a reader that supports 2 is still accepted; the difference shows up
  // in the older flag checked below, not as a refusal.
  EXPECT_EQ(corrupt_text(Family::Au, encoded(Family::Au, {}, 1), 2), "accepted");
  auto older = record::decode_family(Family::Au, bytes, 2);
  ASSERT_TRUE(std::holds_alternative<record::Decoded>(older));
  EXPECT_TRUE(std::get<record::Decoded>(older).older);
}

// Each row pairs a file with the exact refusal text, so the table also pins which check speaks
// first when several could.
TEST(ScanRecordFile, ReaderRefusals) {
  const std::string vst3_tail = "  \"formatVersion\": 1,\n  \"schema\": \"qor-plugin-scan/1\"\n}\n";
  struct Row {
    std::string bytes;
    std::string text;
  };
  // Compact rows still get field messages, so the fields are judged before the layout. A schema of
  // major 2 is reported as newer even with no other field present. In discovered, [{}] decodes and
  // then fails for lacking a failed result, while a lone auVersion fails earlier, in decoding. The
  // lastOk row may reuse a position found in kGood because lastOk stands before the result that
  // was edited first. An empty text marks the row whose message is checked by prefix.
  const Row rows[] = {
      {"{\n  \"entries\": [],\n  \"formatVersion\": 1,\n  \"schema\": \"qor-plugin-scan/2\"\n}\n",
       "newer qor-plugin-scan/2 / qor-plugin-scan/1"},
      {R"({"schema":"qor-plugin-scan/2"})", "newer qor-plugin-scan/2 / qor-plugin-scan/1"},
      {R"({"schema":"qor-plugin-scan-au/1","formatVersion":1,"entries":[]})",
       "schema \"qor-plugin-scan-au/1\" is not qor-plugin-scan/<major>"},
      {R"({"schema":"qor-plugin-scan/1","formatVersion":0,"entries":[]})",
       "schema \"qor-plugin-scan/1\" formatVersion 0"},
      {R"({"schema":"qor-plugin-scan/1","formatVersion":2,"entries":[]})", "newer formatVersion 2 / formatVersion 1"},
      {R"({"formatVersion":1,"entries":[]})", "no schema string"},
      {R"({"schema":"qor-plugin-scan/1","formatVersion":1.0,"entries":[]})", "no integer formatVersion"},
      {R"({"schema":"qor-plugin-scan/1","formatVersion":1,"entries":[],"x":1})", "the record: unknown field \"x\""},
      {R"({"schema":"qor-plugin-scan/1","formatVersion":1,"entries":{}})", "entries: not an array"},
      {"{", ""},
      {with_entry(edit("\"result\":null,\"scannedAt\":null", "\"result\":null,\"scannedAt\":5")),
       "entries[0].scannedAt: set without a result, or a result without it"},
      {with_entry(edit("\"format\":\"vst3\"", "\"format\":\"clap\"")), "entries[0].format: not \"vst3\" or \"au\""},
      {with_entry(edit("\"path\":\"/p/A.vst3\"", "\"path\":\"p/A.vst3\"")),
       "entries[0].path: scan.path \"p/A.vst3\": not an absolute bundle path"},
      {with_entry(edit("\"bytes\":0", "\"bytes\":-1")), "stamp.bytes: not a non-negative integer"},
      {with_entry(edit("\"level\":1", "\"level\":0")), "entries[0].probe.level: below 1"},
      {with_entry(edit("\"strikes\":0", "\"strikes\":1e3")), "entries[0].strikes: not a non-negative integer"},
      {with_entry(edit("\"lastPendingId\":null", "\"lastPendingId\":\"0F0E0D0C-0B0A-4908-8706-050403020100\"")),
       "entries[0].lastPendingId: not a uuid"},
      {with_entry(edit("\"digest\":null", "\"digest\":\"ab\"")), "entries[0].digest: not 64 lowercase hex digits"},
      {with_entry(edit(",\"unsettled\":0", "")), "entries[0]: missing field \"unsettled\""},
      {with_entry(edit("\"discovered\":[]", "\"discovered\":[{}]")),
       "entries[0].discovered: descriptions beside a result that is not failed"},
      {with_entry(edit("\"discovered\":[]", "\"discovered\":[{\"auVersion\":1}]")),
       "entries[0].discovered[0]: BadMeta(\"auCodes and auVersion: one without the other (S-569 AU1)\")"},
      {with_entry(edit("\"result\":null,\"scannedAt\":null",
                       "\"result\":{\"descriptions\":[],\"outcome\":\"ok\"},\"scannedAt\":1")
                      .replace(kGood.find("\"lastOk\":null"), 13,
                               "\"lastOk\":{\"descriptions\":[],\"digest\":null,\"scannedAt\":1}")),
       "entries[0].lastOk: not null while result is ok"},
      {with_entry(edit("\"result\":null,\"scannedAt\":null",
                       "\"result\":{\"detail\":\"" + std::string(1025, 'x') +
                           "\",\"outcome\":\"failed\",\"reason\":\"ui\"},\"scannedAt\":1")),
       "entries[0].result.detail: 1025 bytes, over 1024"},
      {fmt::format("{{\n  \"entries\": [\n    {},\n    {}\n  ],\n{}", kGood, kGood, vst3_tail),
       "entries[1].path: not strictly greater than the one before (a duplicate or misordered path)"},
  };
  for (const auto& r : rows) {
    const auto got = corrupt_text(Family::Vst3, r.bytes);
    // The wording after the prefix comes from the JSON parser, so it is not pinned here.
    if (r.text.empty()) EXPECT_TRUE(got.starts_with("not JSON: ")) << got;
    else EXPECT_EQ(got, r.text) << r.bytes.substr(0, 200);
  }
  // The control for the table: the unedited entry passes, so a refusal of an edited one is due to
  // its edit and not to the wrapper.
  EXPECT_EQ(corrupt_text(Family::Vst3, with_entry(kGood)), "accepted");
  // The accepted side of the detail limit: 1024 bytes pass here, while the table's row with 1025
  // is refused.
  const std::string detail_1024 =
      edit("\"result\":null,\"scannedAt\":null", "\"result\":{\"detail\":\"" + std::string(1024, 'x') +
                                                     "\",\"outcome\":\"failed\",\"reason\":\"ui\"},\"scannedAt\":1");
  EXPECT_EQ(corrupt_text(Family::Vst3, with_entry(detail_1024)), "accepted");
  // The limit is 64 * 1024 * 1024 = 67108864 bytes. One byte more, all spaces, is reported by size
  // and not as bad JSON, which shows that the length is checked before parsing.
  EXPECT_EQ(corrupt_text(Family::Vst3, std::string(67108865, ' ')), "67108865 bytes, over 67108864");
}

// The format rules between the two files are enforced on reading: the encodes below succeed, and
// the refusals come from the decoder.
TEST(ScanRecordFile, FamiliesKeepTheirFormats) {
  auto au = ok_entry("/p/E.component", {});
  const auto au_line = qor_package::canon::compact(record::entry_value(au));
  ASSERT_TRUE(au_line);
  // An "au" entry without codes is accepted in either file; a "vst3" one is refused in the AU file.
  EXPECT_EQ(corrupt_text(Family::Vst3, encoded(Family::Vst3, entries_of({au}))), "accepted");
  EXPECT_EQ(corrupt_text(Family::Au, encoded(Family::Au, entries_of({au}))), "accepted");
  // The writer takes a VST3 entry for the AU file without complaint; if it did not, encoded would
  // fail the test here.
  std::string vst3_in_au = encoded(Family::Au, entries_of({ok_entry("/p/A.vst3")}));
  EXPECT_EQ(corrupt_text(Family::Au, vst3_in_au), "entries[0].format: a VST3 entry in plugin-scan-au.json (S-569 AU2)");
  // Turns the VST3 description into an AU one: the class id goes, and codes and version are set
  // together since one without the other does not decode. 65536 is 0x010000, which agrees with the
  // version text 1.0.0.
  auto coded = vst3_desc();
  coded.pluginFormatName = "AudioUnit";
  coded.classId.reset();
  coded.auCodes = "61756678-646c6179-41636d65";
  coded.auVersion = 65536;
  coded.version = "1.0.0";
  // Same path extension and format as the entry accepted above; the codes in its description make
  // the difference.
  const auto with_codes = encoded(Family::Vst3, entries_of({ok_entry("/p/E.component", {coded})}));
  EXPECT_EQ(corrupt_text(Family::Vst3, with_codes),
            "entries[0]: auCodes/auVersion in plugin-scan.json (formatVersion 1 holds no AU codes; S-569 R1)");
}

// Checks both writer limits from both sides: the number of entries and the bytes of one entry
// line.
TEST(ScanRecordFile, WriterBounds) {
  record::Entries many;
  // Indexes 0 to 16384 make 16385 entries, one over the limit. Padding to five digits keeps the
  // paths distinct and in numeric order.
  for (int i = 0; i < 16385; ++i) {
    record::Entry e;
    e.path = fmt::format("/p/{:05}.vst3", i);
    many.emplace(e.path, e);
  }
  auto refused = record::encode_family(Family::Vst3, many, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "16385 entries, over 16384");
  // Dropping the last entry leaves exactly 16384, which is accepted.
  many.erase(std::prev(many.end()));
  EXPECT_TRUE(record::encode_family(Family::Vst3, many, 1));

  // An entry line of exactly the bound is written; one byte more is refused.
  auto big = ok_entry("/p/Big.vst3");
  // The failed result is what permits the discovered description that is about to be padded.
  big.result = failed_verdict("ui");
  big.discovered = {vst3_desc("")};
  // Measured with an empty name, so the rest of the budget can go to the name. An ASCII n needs no
  // escape and adds exactly one byte, which lands the line on kMaxEntryLine.
  const std::uint64_t base = record::entry_line_len(big);
  big.discovered[0].name = std::string(record::kMaxEntryLine - base, 'n');
  EXPECT_EQ(record::entry_line_len(big), record::kMaxEntryLine);
  EXPECT_TRUE(record::encode_family(Family::Vst3, entries_of({big}), 1));
  // One more byte gives 8388609, and the message names the path so the offending entry can be
  // found.
  big.discovered[0].name += 'n';
  auto over = record::encode_family(Family::Vst3, entries_of({big}), 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "the entry for /p/Big.vst3 is 8388609 bytes, over the per-entry bound 8388608 (OQ-W3)");
}

// An entry is stale when its stamp differs, and also when its result is too poor to reuse even
// though the bundle has not changed. The second argument is the digest of the current child, or
// nothing when it is not known.
TEST(ScanRecordEntry, Staleness) {
  const Stamp now{10, 2, 30, 40};
  auto e = ok_entry("/p/A.vst3");
  EXPECT_FALSE(e.is_stale(now, std::nullopt));
  // One field of the stamp differs, 11 against 10, and that is enough.
  EXPECT_TRUE(e.is_stale(Stamp{11, 2, 30, 40}, std::nullopt));
  auto au = ok_entry("/p/A.component", {});
  EXPECT_FALSE(au.is_stale(now, std::nullopt));
  // Changing nothing but the probe level makes the AU entry stale, with stamp and digest still
  // matching.
  au.probe.level = 1;
  EXPECT_TRUE(au.is_stale(now, std::nullopt));
  auto no_digest = e;
  // Without a digest the entry is stale despite an equal stamp.
  no_digest.digest.reset();
  EXPECT_TRUE(no_digest.is_stale(now, std::nullopt));
  auto no_id = ok_entry("/p/A.vst3", {vst3_desc()});
  // An ok result whose description has no class id is worth another scan unless the same child
  // produced it. Recorded as c, it is stale for an unknown child and for d, and fresh for c, which
  // stops a rescan that would repeat the same answer.
  std::get<qor_bridge::codec::VerdictOk<Description>>(no_id.result->v).descriptions[0].classId.reset();
  no_id.probe.child = std::string(64, 'c');
  EXPECT_TRUE(no_id.lacks_class_id());
  EXPECT_TRUE(no_id.is_stale(now, std::nullopt));
  EXPECT_TRUE(no_id.is_stale(now, std::string(64, 'd')));
  EXPECT_FALSE(no_id.is_stale(now, std::string(64, 'c')));
  // A component entry holding a description without AU codes: the AU counterpart of the missing
  // class id.
  auto au_no_version = ok_entry("/p/B.component", {vst3_desc()});
  EXPECT_TRUE(au_no_version.lacks_au_codes());
  EXPECT_TRUE(au_no_version.is_stale(now, std::nullopt));
}

// The digest, time and stamp are chosen to be told apart from those of the previous entry, so a
// test can see which side a field came from. Discovered is filled for every outcome, which lets
// the tests check when it is dropped.
record::Settlement settlement(std::variant<Verdict, record::EngineSide> outcome) {
  record::Settlement s;
  s.path = "/p/A.vst3";
  s.pending_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  s.discovered = {vst3_desc("Found")};
  s.digest = std::string(64, 'e');
  s.outcome = std::move(outcome);
  s.stamp = Stamp{1, 1, 1, 1};
  s.at = 99;
  return s;
}

// Follows one entry through its outcomes. The previous entry is passed by pointer, null meaning
// none, and the settled entry comes back as a new value, so prev can serve several calls.
TEST(ScanRecordEntry, Settling) {
  auto prev = ok_entry("/p/A.vst3");
  prev.strikes = 3;
  prev.unsettled = 1;
  // Success wipes the history: strikes go from 3 to 0, unsettled from 1 to 0, and no lastOk is
  // kept since the result itself is ok. The discovered description is dropped too.
  auto ok = record::apply_settle(&prev, settlement(ok_verdict({vst3_desc()})), std::string(64, 'c'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->entry.strikes, 0u);
  EXPECT_EQ(ok->entry.unsettled, 0u);
  EXPECT_FALSE(ok->entry.lastOk);
  EXPECT_TRUE(ok->entry.discovered.empty());
  EXPECT_EQ(ok->entry.probe.child, std::string(64, 'c'));
  EXPECT_EQ(ok->entry.scannedAt, 99u);

  prev.strikes = 1;
  // A crash adds a strike, 1 to 2, and moves the previous ok result into lastOk with that scan's
  // own digest and time, 5, not the settlement's 99.
  auto crash = record::apply_settle(&prev, settlement(crashed_verdict()), std::nullopt);
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->entry.strikes, 2u);
  ASSERT_TRUE(crash->entry.lastOk);
  EXPECT_EQ(crash->entry.lastOk->digest, prev.digest);
  EXPECT_EQ(crash->entry.lastOk->scannedAt, 5u);
  // Settles on top of the crash, whose result is not ok, so the older lastOk is carried over
  // unchanged while strikes rise to 3.
  auto timeout =
      record::apply_settle(&crash->entry, settlement(Verdict{qor_bridge::codec::VerdictTimeout{}}), std::nullopt);
  EXPECT_EQ(timeout->entry.lastOk, crash->entry.lastOk);
  EXPECT_EQ(timeout->entry.strikes, 3u);

  // The reason decides whether a failure counts as a strike: instantiate resets the count to 0,
  // while protocolAfterScan below takes it from 1 to 2. The failed entry keeps its discovered
  // description.
  auto inst = record::apply_settle(&prev, settlement(failed_verdict("instantiate")), std::nullopt);
  EXPECT_EQ(inst->entry.strikes, 0u);
  EXPECT_EQ(inst->entry.discovered.size(), 1u);
  EXPECT_EQ(record::apply_settle(&prev, settlement(failed_verdict("protocolAfterScan")), std::nullopt)->entry.strikes,
            2u);
  // With no previous entry the count starts from zero and there is no good result to preserve.
  auto first = record::apply_settle(nullptr, settlement(crashed_verdict()), std::nullopt);
  EXPECT_EQ(first->entry.strikes, 1u);
  EXPECT_FALSE(first->entry.lastOk);

  // An engine-side outcome says nothing about the plugin, so settling yields no entry at all.
  EXPECT_FALSE(record::apply_settle(&prev, settlement(record::EngineSide{"no child"}), std::nullopt));
}

// Settling shortens a long detail to fit the 1024 bytes that the reader accepts, and reports that
// it did so.
TEST(ScanRecordEntry, LongFailureDetailIsCut) {
  auto detail_of = [](const record::Settled& s) {
    return std::get<qor_bridge::codec::VerdictFailed>(s.entry.result->v).detail;
  };
  auto whole = record::apply_settle(nullptr, settlement(failed_verdict("ui", std::string(1024, 'x'))), std::nullopt);
  EXPECT_FALSE(whole->detail_cut);
  EXPECT_EQ(detail_of(*whole).size(), 1024u);
  // The added note is 42 bytes long, so 982 bytes of text remain: 982 + 42 = 1024.
  auto cut = record::apply_settle(nullptr, settlement(failed_verdict("ui", std::string(1025, 'x'))), std::nullopt);
  EXPECT_TRUE(cut->detail_cut);
  EXPECT_EQ(detail_of(*cut), std::string(982, 'x') + " [cut; the full text is in the engine log]");
  // A character that starts at byte 982 is left out whole.
  std::string mixed = std::string(981, 'x') + "\xC3\xA9" + std::string(100, 'y');
  // The two-byte character would straddle the cut, and half of it would be invalid UTF-8. The text
  // stops at 981 bytes, for a total of 1023.
  auto split = record::apply_settle(nullptr, settlement(failed_verdict("ui", mixed)), std::nullopt);
  EXPECT_EQ(detail_of(*split), std::string(981, 'x') + " [cut; the full text is in the engine log]");
  EXPECT_EQ(std::get<qor_bridge::codec::VerdictFailed>(split->entry.result->v).reason.word(), "ui");
}

}  // namespace scan_record_test
