// The manifest record, the version gate and the format ledger.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixture.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/manifest.hpp"

namespace qor_package::manifest {
namespace {

using namespace qor_package::testing;

// A compact manifest without the optional staleState, arrangements and copiedFrom. The tests below
// edit it by finding exact substrings, so its spacing matters to them. Its savedAt is no time, yet
// it reads without error: the reader takes that member as plain text.
const char* kMinimal =
    R"({"appVersion":"1","audio":{},"coreVersion":"1","files":{},"formatVersion":13,"generation":0,"logs":{},"savedAt":"x","schema":"qor-project/1"})";

// Pins the layout to the byte: two-space indent, sorted members, an empty object on one line, a
// single closing newline, and no optional member that has nothing to hold. saved_at is set by hand
// because the expected text contains it.
TEST(Manifest, EmptyManifestBytesAreCanonical) {
  Manifest m = empty_manifest(options());
  m.saved_at = "2026-01-31T09:05:00Z";
  EXPECT_EQ(*m.to_bytes(),
            "{\n  \"appVersion\": \"1.0.0\",\n  \"audio\": {},\n  \"coreVersion\": \"1.0.0\",\n  \"files\": {},\n"
            "  \"formatVersion\": 13,\n  \"generation\": 0,\n  \"logs\": {},\n  \"savedAt\": \"2026-01-31T09:05:00Z\",\n"
            "  \"schema\": \"qor-project/1\"\n}\n");
}

TEST(Manifest, UnknownMembersAreSkippedAndMissingOnesNamed) {
  std::string extra = std::string(kMinimal);
  extra.insert(1, "\"futureThing\":[1,2],");
  auto m = Manifest::from_bytes(extra);
  ASSERT_TRUE(m) << m.error().message();
  // A skipped member is not carried along, so writing the manifest back loses it. That is why a
  // package of a newer format must not be written by this core.
  EXPECT_EQ(m->to_bytes()->find("futureThing"), std::string::npos);
  EXPECT_TRUE(m->stale_state.empty() && m->arrangements.empty() && !m->copied_from);

  std::string no_audio = std::string(kMinimal);
  // The 11 characters include the comma. Left behind, it would break the JSON itself, and the
  // error would no longer be about the missing member.
  no_audio.replace(no_audio.find("\"audio\":{},"), 11, "");
  auto bad = Manifest::from_bytes(no_audio);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("audio"), std::string::npos);

  std::string other = std::string(kMinimal);
  other.replace(other.find("qor-project/1"), 13, "other/1");
  EXPECT_EQ(Manifest::from_bytes(other).error().message(), "JSON: schema other/1 is not qor-project/1");
  // A schema of another name is not taken for a newer one, unlike qor-project/2 further down: no
  // gate is raised, and from_bytes is what turns the text down.
  EXPECT_FALSE(VersionGate::of_supported(other, 15));
}

TEST(Manifest, RoundTripsEveryMember) {
  Manifest m = empty_manifest(options());
  m.generation = 7;
  m.files["a.json"] = {std::string(64, 'a'), 3};
  m.logs["intents.jsonl"] = {1, 4, 80, std::string(64, 'b')};
  m.audio[std::string(64, 'c')] = {AudioMode::External, "wav"};
  m.stale_state["k"] = "data/" + std::string(64, 'd') + ".json";
  m.arrangements["a1"] = "a1";
  m.copied_from = "x";
  auto back = Manifest::from_bytes(*m.to_bytes());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

// The manifest as a JSON tree through the generic pretty canonical writer:
// the reference that Manifest::to_bytes, which writes without a tree, must
// match byte for byte (member order included, which the tree sorts itself).
std::string tree_bytes(const Manifest& m) {
  using qor_json::Object;
  using qor_json::Value;
  auto texts = [](const std::map<std::string, std::string>& t) {
    Object o;
    for (const auto& [k, v] : t) o.insert_or_assign(k, Value(v));
    return Value(std::move(o));
  };
  Object files, logs, audio;
  for (const auto& [k, f] : m.files) files.insert_or_assign(k, Value(Object{{"size", Value(f.size)}, {"sha256", Value(f.sha256)}}));
  for (const auto& [k, l] : m.logs)
    logs.insert_or_assign(k, Value(Object{{"size", Value(l.size)},
                                          {"sha256", Value(l.sha256)},
                                          {"lastSeq", Value(l.last_seq)},
                                          {"firstSeq", Value(l.first_seq)}}));
  // A mode other than External is written as "embedded", so a third mode would need its own case
  // here as well as in to_bytes.
  for (const auto& [k, a] : m.audio)
    audio.insert_or_assign(
        k, Value(Object{{"mode", Value(a.mode == AudioMode::External ? "external" : "embedded")}, {"ext", Value(a.ext)}}));
  Object o{{"schema", Value(m.schema)},
           {"formatVersion", Value(m.format_version)},
           {"generation", Value(m.generation)},
           {"savedAt", Value(m.saved_at)},
           {"appVersion", Value(m.app_version)},
           {"coreVersion", Value(m.core_version)},
           {"files", Value(std::move(files))},
           {"logs", Value(std::move(logs))},
           {"audio", Value(std::move(audio))}};
  // The two maps are left out when empty, but copiedFrom goes by presence: an empty string that
  // was set is still written.
  if (!m.stale_state.empty()) o.insert_or_assign("staleState", texts(m.stale_state));
  if (!m.arrangements.empty()) o.insert_or_assign("arrangements", texts(m.arrangements));
  if (m.copied_from) o.insert_or_assign("copiedFrom", Value(*m.copied_from));
  return *canon::to_bytes(Value(std::move(o)));
}

// Texts that need escapes or sort differently in byte and UTF-16 order: a
// U+E000 to U+FFFF character comes before a 4-byte sequence in byte order
// and after it in UTF-16 order; "a" comes before "a\0b".
std::vector<std::string> awkward_texts() {
  return {"",
          "\"quoted\"",
          "back\\slash",
          "\b\t\n\f\r",
          "ctl\x01\x1f\x7f",
          std::string("a\0b", 3),
          "a",
          "a/b",
          "caf\xC3\xA9",
          "\xE2\x82\xAC",
          "\xEE\x80\x80",
          "\xEF\xBF\xBF",
          "\xF0\x9F\x98\x80",
          "\xF4\x8F\xBF\xBF",
          "z",
          // Escapes six times its length: more than the writer reserves.
          std::string(3000, '\x01')};
}

struct ManifestCase {
  std::string name;
  Manifest m;
};

std::vector<ManifestCase> manifest_cases() {
  std::vector<ManifestCase> cases;
  cases.push_back({"default, every map empty", Manifest{}});

  Manifest one = empty_manifest(options());
  one.saved_at = "2026-01-31T09:05:00Z";
  one.generation = 3;
  one.files["project.json"] = {std::string(64, 'a'), 120};
  one.logs["logs/intents.jsonl"] = {1, 9, 4096, std::string(64, 'b')};
  one.audio[std::string(64, 'c')] = {AudioMode::Embedded, "wav"};
  cases.push_back({"one entry each, no optional member", one});

  Manifest all = one;
  all.audio[std::string(64, 'd')] = {AudioMode::External, "flac"};
  all.stale_state["mixer"] = "data/" + std::string(64, 'e') + ".json";
  all.arrangements["a1"] = "arrangements/a1.json";
  all.copied_from = "/music/old.qorproject";
  cases.push_back({"every optional member", all});

  // staleState sorts after schema, so schema needs a comma behind it here, which it must not have
  // in `one`.
  Manifest stale_last = one;
  stale_last.stale_state["k"] = "v";
  cases.push_back({"staleState alone, after schema", stale_last});

  // arrangements falls between appVersion and audio, and copiedFrom just before coreVersion, so
  // both must be fitted in among the required members.
  Manifest first_ones = one;
  first_ones.arrangements["a1"] = "a1";
  first_ones.copied_from = "";
  cases.push_back({"arrangements and an empty copiedFrom", first_ones});

  Manifest esc;
  const auto texts = awkward_texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& k = texts[i];
    // Pairs each key with the text five places on. With 16 texts, i = 0 takes text 5 and i = 11
    // wraps round to text 0, the empty one, so each text is tried both as a key and as a value.
    const std::string& v = texts[(i + 5) % texts.size()];
    esc.files[k] = {v, i};
    esc.logs[k] = {i, i + 1, i + 2, v};
    esc.audio[k] = {i % 2 ? AudioMode::External : AudioMode::Embedded, v};
    esc.stale_state[k] = v;
    esc.arrangements[k] = v;
  }
  esc.saved_at = "\x1f\"\\";
  esc.app_version = "\xF0\x9F\x8E\xB5 1.0";
  esc.core_version = "\xEF\xBF\xBF";
  esc.copied_from = "C:\\Music\\\"old\".qorproject\n";
  cases.push_back({"keys and values needing escapes", esc});

  Manifest big = one;
  // 9007199254740993 is the first whole number a double cannot hold: a writer or reader that went
  // through one would give ...992.
  const std::uint64_t above = (std::uint64_t{1} << 53) + 1;
  big.format_version = UINT32_MAX;
  big.generation = UINT64_MAX;
  big.files["a"] = {"x", above};
  big.files["b"] = {"y", UINT64_MAX};
  big.files["c"] = {"z", 0};
  big.logs["l"] = {above, UINT64_MAX, UINT64_MAX - 1, "s"};
  cases.push_back({"integers beyond 2^53", big});

  Manifest many = all;
  // The i % 7 folder spreads neighbours apart in key order: item-0 and item-7 share data/0 while
  // item-1 is in data/1. The product wraps modulo 2^64, which is well defined for unsigned values,
  // so the digests are the same on each run.
  for (std::uint64_t i = 0; i < 1500; ++i) {
    many.files[fmt::format("data/{}/item-{}.json", i % 7, i)] = {fmt::format("{:064x}", i * 0x9E3779B97F4A7C15u),
                                                                 i * i * 2654435761u};
  }
  for (std::uint64_t i = 0; i < 40; ++i)
    many.logs[fmt::format("logs/{}.jsonl", i)] = {i, i * 1000, i * 65536, std::string(64, 'f')};
  for (int i = 0; i < 30; ++i)
    many.audio[fmt::format("{:064x}", i)] = {i % 3 ? AudioMode::Embedded : AudioMode::External, "wav"};
  // This case must stay last: the test that writes beside another text takes it with cases.back()
  // and derives its variants from it.
  cases.push_back({"1,500 files", many});
  return cases;
}

TEST(Manifest, BytesEqualTheGenericCanonicalWriter) {
  for (const auto& c : manifest_cases()) {
    auto got = c.m.to_bytes();
    ASSERT_TRUE(got) << c.name;
    const std::string want = tree_bytes(c.m);
    if (*got == want) continue;
    // The four-iterator form stops at the shorter text, so when one is a prefix of the other `at`
    // is the shorter length and both substr calls stay in range. A difference at 100 prints bytes
    // 60 to 139 instead of two whole manifests.
    const auto at = static_cast<std::size_t>(std::mismatch(got->begin(), got->end(), want.begin(), want.end()).first -
                                             got->begin());
    const std::size_t from = at < 40 ? 0 : at - 40;
    ADD_FAILURE() << c.name << ": the bytes differ at " << at << " (" << got->size() << " bytes, the tree's "
                  << want.size() << ")\n  written: " << got->substr(from, 80) << "\n  tree:    "
                  << want.substr(from, 80);
  }
}

// A manifest written beside the text of another copies the entries the two
// share: its bytes must still be the tree's, whatever the two have in
// common, and so must the next one's written beside a text made of copies.
TEST(Manifest, BytesBesideAnotherManifestsTextEqualTheTree) {
  auto cases = manifest_cases();
  const Manifest many = cases.back().m;
  auto variant = [&](std::string name, auto change) {
    Manifest m = many;
    change(m);
    cases.push_back({std::move(name), std::move(m)});
  };
  variant("one digest changed", [](Manifest& m) { m.files.begin()->second.sha256 = std::string(64, '0'); });
  variant("one size changed", [](Manifest& m) { std::next(m.files.begin(), 700)->second.size += 1; });
  // An upper-case R sorts before the d of "data/", so the new entry comes first and the old first
  // entry is no longer at the head of the list.
  variant("a file added before every other", [](Manifest& m) { m.files["README.txt"] = {std::string(64, '1'), 5}; });
  variant("a file removed", [](Manifest& m) { m.files.erase(std::next(m.files.begin(), 3)); });
  // The last key is project.json. Without it a data/ entry ends the list and must lose the comma
  // it had in the text it is copied from.
  variant("the last file removed", [](Manifest& m) { m.files.erase(std::prev(m.files.end())); });
  variant("a key needing an escape", [](Manifest& m) { m.files["data/\"q\".json"] = {std::string(64, '2'), 9}; });
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(tree_bytes(c.m));

  ManifestText like_text, out;  // `out` is reused for every pair, as a commit reuses its buffers
  for (std::size_t l = 0; l < cases.size(); ++l) {
    // Each `like` text is itself written beside the one before it.
    ManifestText made;
    ASSERT_TRUE(cases[l].m.to_text(made, l == 0 ? nullptr : &cases[l - 1].m, l == 0 ? nullptr : &like_text));
    ASSERT_EQ(made.bytes, want[l]) << cases[l].name << " beside " << (l == 0 ? "nothing" : cases[l - 1].name);
    // The text is built in `made` and moved afterwards because to_text still reads like_text while
    // it writes. In the next round this text is the one copied from.
    like_text = std::move(made);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ASSERT_TRUE(cases[i].m.to_text(out, &cases[l].m, &like_text));
      EXPECT_EQ(out.bytes, want[i]) << cases[i].name << " beside " << cases[l].name;
      EXPECT_EQ(out.spans.size(), cases[i].m.files.size());
      // Two lists of the same paths: told where they may differ (here also
      // at the first path, which need not), the writer copies the rest in
      // runs; the bytes and the spans, which the next text copies by, are
      // the same, and a text written back beside them is the tree's too.
      const auto& a = cases[i].m.files;
      const auto& b = cases[l].m.files;
      // The list of differing paths is meaningful just for equal key sets. That also makes b.at(k)
      // below certain to find its key, and the check for empty guards a.begin().
      if (a.empty() || !std::ranges::equal(a, b, [](const auto& x, const auto& y) { return x.first == y.first; }))
        continue;
      // The list follows key order and names no path twice. For "one size changed" beside "1,500
      // files" it holds the first path and the one 700 places on.
      std::vector<std::string> differs{a.begin()->first};
      for (const auto& [k, f] : a)
        if (b.at(k) != f && k != differs.front()) differs.push_back(k);
      ManifestText runs, back;
      ASSERT_TRUE(cases[i].m.to_text(runs, &cases[l].m, &like_text, &differs));
      EXPECT_EQ(runs.bytes, want[i]) << cases[i].name << " beside " << cases[l].name << ", in runs";
      EXPECT_EQ(runs.spans, out.spans) << cases[i].name << " beside " << cases[l].name << ", in runs";
      // Where two manifests differ does not depend on direction, so the same list serves for
      // writing the other one back.
      ASSERT_TRUE(cases[l].m.to_text(back, &cases[i].m, &runs, &differs));
      EXPECT_EQ(back.bytes, want[l]) << cases[l].name << " beside " << cases[i].name << " written in runs";
    }
  }
}

// Matching the tree does not show that the text can be read. The case with format_version
// UINT32_MAX also shows that from_bytes accepts a format far above the supported one: judging it
// is left to VersionGate.
TEST(Manifest, BytesReadBackToTheSameManifest) {
  for (const auto& c : manifest_cases()) {
    auto back = Manifest::from_bytes(*c.m.to_bytes());
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.m) << c.name;
  }
}

TEST(VersionGate, VerdictsOfManifestBytes) {
  struct Case {
    std::string schema;
    std::string format;
    std::string expect;  // the notice, or "" for no gate
  } cases[] = {
      {"qor-project/2", "13", R"({"found":"qor-project/2","kind":"schemaNewer","supported":"qor-project/1"})"},
      {"qor-project/1", "16", R"({"found":16,"kind":"formatNewer","supported":15})"},
      {"qor-project/1", "15", ""},
      {"qor-project/1", "16.0", ""},
  };
  for (const auto& c : cases) {
    // The format is pasted in unquoted, so 16.0 arrives as a number written with a fraction, which
    // raises no gate although it exceeds 15. The text has no files, logs or audio: the gate must
    // reach its verdict without a complete manifest.
    std::string bytes = R"({"schema":")" + c.schema + R"(","formatVersion":)" + c.format + "}";
    auto g = VersionGate::of_supported(bytes, 15);
    EXPECT_EQ(g ? qor_json::compact(g->notice()) : "", c.expect) << bytes;
  }
}

// Within one kind the higher `found` wins, 17 over 16. Between kinds the index of the variant
// shows which one won, and swapping the arguments must not change it. Two absent gates give none.
TEST(VersionGate, MaxOrdersTheKinds) {
  VersionGate a{FormatNewer{16, 15}}, b{FormatNewer{17, 15}};
  auto m = VersionGate::max(a, b);
  EXPECT_EQ(std::get<FormatNewer>(m->v).found, 17u);
  VersionGate up{FormatUpgradeRefused{1, "x"}}, step{FormatStepMismatch{"host-mixer", "host-mix", 13}};
  EXPECT_EQ(VersionGate::max(up, step)->v.index(), 3u);
  EXPECT_EQ(VersionGate::max(step, up)->v.index(), 3u);
  VersionGate schema{SchemaNewer{"qor-project/2", "qor-project/1"}};
  EXPECT_EQ(VersionGate::max(a, schema)->v.index(), 1u);
  EXPECT_FALSE(VersionGate::max(std::nullopt, std::nullopt));
  EXPECT_EQ(step.why(),
            "the package's ledger names step 13 \"host-mixer\", this core's is \"host-mix\": the same formatVersion means "
            "another change, so it opened as a reader, untouched");
}

TEST(Ledger, StepsAndGrowth) {
  EXPECT_EQ(step_format("host-mix"), 13u);
  EXPECT_FALSE(step_format("Create"));
  EXPECT_FALSE(step_name(0));
  EXPECT_FALSE(step_name(16));
  auto at15 = ledger_at_format(std::nullopt, 15);
  auto v = qor_json::parse(at15);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("steps")->as_array().size(), 15u);
  // A ledger grown from 13 to 15 must equal one made at 15 directly, and growing it again must
  // change nothing, so its bytes do not depend on the path taken.
  auto at13 = ledger_at_format(std::nullopt, 13);
  auto grown = ledger_at_format(at13, 15);
  EXPECT_EQ(grown, at15);
  EXPECT_EQ(ledger_at_format(grown, 15), grown);
}

TEST(Ledger, AStepNamedDifferentlyIsAMismatchUpToTheFormat) {
  Scratch s;
  fs::create_directories(s.dir() / "schema");
  auto text = ledger_at_format(std::nullopt, 13);
  text.replace(text.find("\"host-mix\""), 10, "\"host-mixer\"");
  spit(s.dir() / "schema/ledger.json", text);
  auto root = *io::Root::open(s.dir());
  auto m = step_mismatch(root, 15);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<FormatStepMismatch>(m->v).step, "host-mixer");
  // The renamed step is number 13. A check up to 12 stops before it, while the check up to 15
  // finds it and is not troubled by the ledger ending at 13.
  EXPECT_FALSE(step_mismatch(root, 12));
}

TEST(Time, Rfc3339) {
  EXPECT_EQ(rfc3339_at(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_at(-5), "1970-01-01T00:00:00Z");
  // 1709078400 is 2024-02-28, so one day more lands on the leap day and two days more on 1 March;
  // 3661 seconds are one hour, one minute and one second. A time before the epoch is held at the
  // epoch.
  EXPECT_EQ(rfc3339_at(1709078400 + 86400), "2024-02-29T00:00:00Z");
  EXPECT_EQ(rfc3339_at(1709078400 + 2 * 86400 + 3661), "2024-03-01T01:01:01Z");
}

}  // namespace
}  // namespace qor_package::manifest
