// The package's side files (the notes journal, plugin data) and the goals and
// actions ledgers, spoken to over the wire: what the answers say, what lands
// on disk, what survives a save, a reopen and a killed engine, and the
// refusals with their exact words.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control_fixture.hpp"

using namespace control_fixture;

namespace side_files_test {

std::string side_pkg_params(const fs::path& p) { return fmt::format(R"({{"path":"{}"}})", p.string()); }

std::string err_text(const Value& env) {
  return std::string(at(at(env, "error"), "message").get_string().value_or(""));
}
std::string err_word(const Value& env) {
  return std::string(at(at(at(env, "error"), "data"), "errorCode").get_string().value_or(""));
}

std::string put_data(std::string_view plugin, std::string_view scope, std::string_view key, std::string_view value) {
  return fmt::format(R"({{"scope":"arrangement","pluginId":"{}","scopeId":"{}","key":"{}","value":{}}})", plugin, scope,
                     key, value);
}

// An engine with a fresh package open, and its client.
struct Open {
  Core core;
  fs::path pkg = core.dir.path / "song.qorproject";
  Client c{core.port()};
  Open() { c.ok("project.new", side_pkg_params(pkg)); }
};

std::vector<Value> lines_of(const fs::path& file) {
  std::vector<Value> out;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);) {
    auto v = qor_json::parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (!v) continue;
    EXPECT_EQ(canon_of(*v), line) << "a stored line is its compact canonical text";
    out.push_back(std::move(*v));
  }
  return out;
}

// An append's params of `n` entries with the kinds k0, k1, ...
std::string ledger_entries(int n) {
  std::string out = R"({"entries":[)";
  for (int i = 0; i < n; ++i) out += fmt::format(R"({}{{"kind":"k{}"}})", i ? "," : "", i);
  return out + "]}";
}

// Writes a file into a closed package by hand and lists it in the manifest.
void hand_write_file(const fs::path& pkg, const std::string& rel, const std::string& bytes) {
  { std::ofstream(pkg / rel, std::ios::binary | std::ios::trunc) << bytes; }
  auto manifest = qor_json::parse(slurp(pkg / "manifest.json"));
  ASSERT_TRUE(manifest);
  manifest->find("files")->get_object()->insert_or_assign(
      rel, Value(qor_json::Object{{"sha256", Value(qor_package::hash::sha256(bytes))},
                                  {"size", Value(static_cast<std::uint64_t>(bytes.size()))}}));
  std::string text;
  ASSERT_TRUE(qor_json::write_pretty(text, *manifest, qor_json::FloatForm::Canon));
  std::ofstream(pkg / "manifest.json", std::ios::binary | std::ios::trunc) << text;
}

}  // namespace side_files_test

using namespace side_files_test;

TEST(SideFiles, NotesJournalWritesReadsAndLandsWithTheCommit) {
  Open o;
  ASSERT_TRUE(o.core.started);
  auto& c = o.c;
  EXPECT_EQ(text_of(c.ok("journal.get")), R"({"body":"","sha":null})");
  const std::string sha_abc = qor_package::hash::sha256("abc");
  // A read sent right behind a write waits for it and sees its body.
  auto both = c.pipeline({{"journal.put", R"({"body":"abc"})"}, {"journal.get", "{}"}});
  EXPECT_EQ(text_of(at(both[0], "result")), fmt::format(R"({{"committed":false,"sha":"{}"}})", sha_abc));
  EXPECT_EQ(text_of(at(both[1], "result")), fmt::format(R"({{"body":"abc","sha":"{}"}})", sha_abc)) << text_of(both[1]);
  // The file must not exist: it does.
  Value conflict = c.call_text("journal.put", R"({"body":"x","ifSha":null})");
  EXPECT_EQ(err_word(conflict), "SIDE_CONFLICT");
  EXPECT_EQ(err_text(conflict), fmt::format("notes.md holds Some(\"{}\"), not None", sha_abc));
  EXPECT_EQ(text_of(at(at(at(conflict, "error"), "data"), "details")), fmt::format(R"({{"sha":"{}"}})", sha_abc));
  // The current content given: accepted.
  const std::string body = "# Notes\nline two\n";
  Value put = c.ok("journal.put", fmt::format(R"({{"body":"# Notes\nline two\n","ifSha":"{}"}})", sha_abc));
  EXPECT_EQ(at(put, "sha"), Value(qor_package::hash::sha256(body)));
  // Nothing on disk before the commit; the commit announces the change.
  EXPECT_FALSE(fs::exists(o.pkg / "notes.md"));
  c.ok("project.save");
  auto changed = c.event("sideFileChanged");
  ASSERT_TRUE(changed);
  EXPECT_EQ(at(*changed, "path"), Value("notes.md"));
  EXPECT_EQ(at(*changed, "sha"), Value(qor_package::hash::sha256(body)));
  EXPECT_EQ(at(*changed, "committed"), Value(true));
  EXPECT_TRUE(at(*changed, "generation").get_u64().has_value());
  EXPECT_FALSE(c.event("sideFileChanged", std::chrono::milliseconds(300)))
      << "two writes of one path, one announcement";
  EXPECT_EQ(slurp(o.pkg / "notes.md"), body);
  c.ok("project.close");
  EXPECT_EQ(err_word(c.call("journal.get")), "NO_PROJECT");
  c.ok("project.open", side_pkg_params(o.pkg));
  EXPECT_EQ(at(c.ok("journal.get"), "body"), Value(body));
}

TEST(SideFiles, AWriteStillAtTheWriterIsKeptByTheSwitchBehindIt) {
  Open o;
  ASSERT_TRUE(o.core.started);
  o.c.ok("project.save");
  // Read together, the close is dispatched before the write's receipt is back.
  for (const char* next : {"project.close", "project.open"}) {
    const std::string body = fmt::format("before {}", next);
    auto answers = o.c.pipeline({{"journal.put", fmt::format(R"({{"body":"{}"}})", body)},
                                 {next, std::string_view(next) == "project.open" ? side_pkg_params(o.pkg) : "{}"}});
    ASSERT_NE(answers[0].find("result"), nullptr) << text_of(answers[0]);
    ASSERT_NE(answers[1].find("result"), nullptr) << text_of(answers[1]);
    if (std::string_view(next) == "project.close") o.c.ok("project.open", side_pkg_params(o.pkg));
    EXPECT_EQ(at(o.c.ok("journal.get"), "body"), Value(body)) << next;
  }
  // Stopped after a write: the last commit carries it.
  o.c.ok("journal.put", R"({"body":"before stop"})");
  EXPECT_EQ(o.core.stop(), 0);
  Core again;
  ASSERT_TRUE(again.started);
  Client c(again.port());
  c.ok("project.open", side_pkg_params(o.pkg));
  EXPECT_EQ(at(c.ok("journal.get"), "body"), Value("before stop"));
}

TEST(SideFiles, HandEditedNotesReadAsUtf8WithReplacements) {
  Open o;
  ASSERT_TRUE(o.core.started);
  o.c.ok("journal.put", R"({"body":"seed"})");
  o.c.ok("project.close");
  // A person edits the file beside the engine; the manifest is told its hash.
  const std::string bytes = "ok \xff end";
  hand_write_file(o.pkg, "notes.md", bytes);
  o.c.ok("project.open", side_pkg_params(o.pkg));
  Value got = o.c.ok("journal.get");
  EXPECT_EQ(at(got, "body"), Value("ok \xEF\xBF\xBD end"));
  EXPECT_EQ(at(got, "sha"), Value(qor_package::hash::sha256(bytes)));
}

TEST(SideFiles, PluginDataFilesTheirPathsAndTheirRecords) {
  Open o;
  ASSERT_TRUE(o.core.started);
  auto& c = o.c;
  Value put = c.ok("pluginData.put", put_data("reverb-2", "a1", "preset", R"({"room":0.5})"));
  const std::string file = R"({"key":"preset","pluginId":"reverb-2","scopeId":"a1","value":{"room":0.5}})";
  EXPECT_EQ(at(put, "sha"), Value(qor_package::hash::sha256(file)));
  // Names that could climb out of the folder, device names and upper case are hashed.
  const std::string climb = "../../../etc";
  c.ok("pluginData.put", put_data(climb, "con", "Key/..", "1"));
  c.ok("pluginData.put", put_data("reverb-2", "a1", "com0", "[1,2]"));
  c.ok("project.save");
  std::vector<std::string> announced;
  for (int i = 0; i < 3; ++i)
    if (auto ev = c.event("sideFileChanged")) announced.emplace_back(at(*ev, "path").get_string().value_or("?"));
  EXPECT_TRUE(std::is_sorted(announced.begin(), announced.end()));
  EXPECT_EQ(announced.size(), 3u);
  EXPECT_EQ(slurp(o.pkg / "plugin-data/reverb-2/arrangement/a1/preset.json"), file);
  const auto h = [](std::string_view s) { return "h." + qor_package::hash::sha256(s).substr(0, 32); };
  const std::string hashed = fmt::format("plugin-data/{}/arrangement/{}/{}.json", h(climb), h("con"), h("Key/.."));
  EXPECT_EQ(files_under(o.pkg / "plugin-data"),
            (std::vector<std::string>{hashed.substr(12), "reverb-2/arrangement/a1/com0.json",
                                      "reverb-2/arrangement/a1/preset.json"}));
  EXPECT_FALSE(fs::exists(o.core.dir.path / "etc"));

  Value got = c.ok("pluginData.get",
                   R"({"scope":"arrangement","pluginId":"reverb-2","scopeId":"a1","keys":["preset","none","preset"]})");
  EXPECT_EQ(text_of(at(got, "values")), fmt::format(R"({{"none":null,"preset":{{"sha":"{}","value":{{"room":0.5}}}}}})",
                                                    qor_package::hash::sha256(file)));
  // A listing filtered by plugin, with values, in path order.
  Value listed = c.ok("pluginData.list", R"({"pluginId":"reverb-2","withValues":true})");
  ASSERT_EQ(at(listed, "entries").get_array()->size(), 2u);
  EXPECT_EQ(at(item(at(listed, "entries"), 0), "key"), Value("com0"));
  EXPECT_EQ(at(item(at(listed, "entries"), 0), "value"), *qor_json::parse("[1,2]"));
  EXPECT_EQ(at(listed, "next"), Value());

  // A deletion answers a null sha, and the commit removes the file.
  EXPECT_EQ(text_of(c.ok("pluginData.put",
                         R"({"scope":"arrangement","pluginId":"reverb-2","scopeId":"a1","key":"com0","delete":true})")),
            R"({"committed":false,"sha":null})");
  c.ok("project.save");
  auto gone = c.event("sideFileChanged");
  ASSERT_TRUE(gone);
  EXPECT_EQ(
      text_of(*gone),
      fmt::format(
          R"({{"committed":true,"generation":{},"path":"plugin-data/reverb-2/arrangement/a1/com0.json","sha":null}})",
          at(*gone, "generation").get_u64().value_or(0)));
  // The package no longer lists it.
  auto manifest = qor_json::parse(slurp(o.pkg / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(at(at(*manifest, "files"), "plugin-data/reverb-2/arrangement/a1/com0.json"), Value());
  EXPECT_FALSE(at(at(*manifest, "files"), "plugin-data/reverb-2/arrangement/a1/preset.json").is_null());
  EXPECT_EQ(at(c.ok("pluginData.list"), "entries").get_array()->size(), 2u);
}

TEST(SideFiles, AFileThatRecordsOtherNamesRefusesThePut) {
  Open o;
  ASSERT_TRUE(o.core.started);
  o.c.ok("pluginData.put", put_data("p", "s", "k", "1"));
  o.c.ok("project.close");
  // Edited by hand to name another triple at the same path.
  const std::string other = R"({"key":"other","pluginId":"p","scopeId":"s","value":1})";
  hand_write_file(o.pkg, "plugin-data/p/arrangement/s/k.json", other);
  o.c.ok("project.open", side_pkg_params(o.pkg));
  Value refused = o.c.call_text("pluginData.put", put_data("p", "s", "k", "2"));
  EXPECT_EQ(err_word(refused), "SIDE_NAME_COLLISION");
  EXPECT_EQ(err_text(refused), "plugin-data/p/arrangement/s/k.json holds (p, s, other)");
  // A file that records another key is no entry of this one.
  EXPECT_EQ(text_of(o.c.ok("pluginData.get", R"({"scope":"arrangement","pluginId":"p","scopeId":"s","keys":["k"]})")),
            R"({"values":{"k":{"sha":")" + qor_package::hash::sha256(other) + R"(","value":1}}})");
}

TEST(SideFiles, ListingPagesNeverRepeatOrSkip) {
  Open o;
  ASSERT_TRUE(o.core.started);
  for (int i = 0; i < 7; ++i) o.c.ok("pluginData.put", put_data("p", "s", fmt::format("k{}", i), std::to_string(i)));
  std::vector<std::string> seen;
  std::string after;
  for (int page = 0; page < 10; ++page) {
    Value got = o.c.ok("pluginData.list",
                       after.empty() ? R"({"limit":3})" : fmt::format(R"({{"limit":3,"after":"{}"}})", after));
    for (const auto& e : *at(got, "entries").get_array()) seen.emplace_back(at(e, "key").get_string().value_or("?"));
    if (at(got, "next").is_null()) break;
    after = std::string(at(got, "next").get_string().value_or(""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4", "k5", "k6"}));
  // An exact page: the limit equals what is left.
  Value last = o.c.ok("pluginData.list", R"({"limit":1,"after":"plugin-data/p/arrangement/s/k5.json"})");
  EXPECT_EQ(at(last, "entries").get_array()->size(), 1u);
  EXPECT_EQ(at(last, "next"), Value());
  // A limit given as text means the default.
  EXPECT_EQ(at(o.c.ok("pluginData.list", R"({"limit":"3"})"), "entries").get_array()->size(), 7u);
}

TEST(SideFiles, ListingWithValuesStopsBeforeSixMebibytes) {
  Open o;
  ASSERT_TRUE(o.core.started);
  const std::string big = "\"" + std::string(1000000, 'x') + "\"";
  for (int i = 0; i < 7; ++i) o.c.ok("pluginData.put", put_data("p", "s", fmt::format("k{}", i), big));
  Value got = o.c.ok("pluginData.list", R"({"withValues":true})");
  EXPECT_EQ(at(got, "entries").get_array()->size(), 6u);
  EXPECT_EQ(at(got, "next"), Value("plugin-data/p/arrangement/s/k5.json"));
  Value rest = o.c.ok("pluginData.list", R"({"withValues":true,"after":"plugin-data/p/arrangement/s/k5.json"})");
  EXPECT_EQ(at(rest, "entries").get_array()->size(), 1u);
  EXPECT_EQ(at(rest, "next"), Value());
  // Without values the budget does not count.
  EXPECT_EQ(at(o.c.ok("pluginData.list"), "entries").get_array()->size(), 7u);
}

TEST(SideFiles, Refusals) {
  Open o;
  ASSERT_TRUE(o.core.started);
  const std::string p121(121, 'p'), p122(122, 'p'), k257(257, 'k'), s128(128, 's');
  std::string keys257 = "[";
  for (int i = 0; i < 257; ++i) keys257 += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
  keys257 += "]";
  struct Case {
    const char* method;
    std::string params;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"journal.put", "{}", "Invalid params: /body: body (a string) is required"},
      {"journal.put", R"({"body":"x","ifSha":"ABC"})", "Invalid params: /ifSha: ifSha is a sha256 or null"},
      {"journal.put", R"({"body":1})", "Invalid params: /body: body (a string) is required"},
      {"pluginData.put", R"({"scope":"scene","pluginId":"p","scopeId":"s","key":"k","value":1})",
       R"(Invalid params: /scope: scope is "arrangement" (scene and project panel data is entity data: entity.putData))"},
      {"pluginData.put", put_data(p121, s128, std::string(256, 'k'), "1"), ""},
      {"pluginData.put", put_data(p122, "s", "k", "1"),
       "Invalid params: /pluginId: pluginId is 1-121 bytes with no control character"},
      {"pluginData.put", put_data("p", "s", k257, "1"),
       "Invalid params: /key: key is 1-256 bytes with no control character"},
      {"pluginData.put", put_data("a\\tb", "s", "k", "1"),
       "Invalid params: /pluginId: pluginId is 1-121 bytes with no control character"},
      {"pluginData.put", put_data("a\\u0085b", "s", "k", "1"),
       "Invalid params: /pluginId: pluginId is 1-121 bytes with no control character"},
      {"pluginData.put", put_data("caf\\u00e9", "s", "k", "1"), ""},
      {"pluginData.put", R"({"scope":"arrangement","scopeId":"s","key":"k","value":1})",
       "Invalid params: /pluginId: pluginId (a string) is required"},
      {"pluginData.put", put_data("p", "s", "k", "null"),
       "Invalid params: /value: null is not a value: use delete: true"},
      {"pluginData.put", R"({"scope":"arrangement","pluginId":"p","scopeId":"s","key":"k","delete":true,"value":null})",
       "Invalid params: /value: a delete carries no value"},
      {"pluginData.put", R"({"scope":"arrangement","pluginId":"p","scopeId":"s","key":"k","delete":false})",
       "Invalid params: /value: null is not a value: use delete: true"},
      {"pluginData.get", R"({"scope":"scene","pluginId":"p","scopeId":"s","keys":["k"]})",
       R"(Invalid params: /scope: scope is "arrangement")"},
      {"pluginData.get", R"({"scope":"arrangement","pluginId":"p","scopeId":"s"})",
       "Invalid params: /keys: keys (an array) is required"},
      {"pluginData.get", R"({"scope":"arrangement","pluginId":"p","scopeId":"s","keys":)" + keys257 + "}",
       "Invalid params: /keys: at most 256 keys"},
      {"pluginData.get", R"({"scope":"arrangement","pluginId":"p","scopeId":"s","keys":["a",")" + k257 + R"("]})",
       "Invalid params: /keys/1: a key is 1-256 bytes"},
      {"pluginData.list", R"({"limit":0})", "Invalid params: /limit: limit is 1-256"},
      {"pluginData.list", R"({"limit":300})", "Invalid params: /limit: limit is 1-256"},
  };
  for (const auto& k : cases) {
    Value env = o.c.call_text(k.method, k.params);
    if (k.message.empty()) {
      EXPECT_NE(env.find("result"), nullptr) << k.method << " " << k.params.substr(0, 80) << " -> " << text_of(env);
    } else {
      EXPECT_EQ(err_text(env), k.message) << k.method << " " << k.params.substr(0, 80);
    }
  }
  // A notes body of exactly 1 MiB is taken; one byte more is refused.
  const std::string mib(1048576, 'n');
  EXPECT_NE(o.c.call("journal.put", Value(qor_json::Object{{"body", Value(mib)}})).find("result"), nullptr);
  Value over = o.c.call("journal.put", Value(qor_json::Object{{"body", Value(mib + "n")}}));
  EXPECT_EQ(err_word(over), "MODEL_LIMIT_EXCEEDED");
  EXPECT_EQ(text_of(at(at(at(over, "error"), "data"), "details")),
            R"({"count":1048577,"kind":"data","limit":1048576})");
}

TEST(SideFiles, TheWriteGate) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  // The start-up song has no package.
  const std::string no_package = "The project is read-only: side files need a package (an in-memory document has none)";
  for (auto [m, p] :
       std::vector<std::pair<const char*, std::string>>{{"journal.put", R"({"body":"x"})"},
                                                        {"pluginData.put", put_data("p", "s", "k", "1")},
                                                        {"goals.append", R"({"entries":[{"kind":"k"}]})"},
                                                        {"actions.compact", R"({"throughSeq":1,"markerSeq":2})"}}) {
    Value env = c.call_text(m, p);
    EXPECT_EQ(err_word(env), "READ_ONLY") << m;
    EXPECT_EQ(err_text(env), no_package) << m;
  }
  // Reads answer at once without a package.
  EXPECT_EQ(text_of(c.ok("journal.get")), R"({"body":"","sha":null})");
  EXPECT_EQ(text_of(c.ok("goals.get", R"({"fromSeq":3})")), R"({"entries":[],"lastSeq":0,"nextSeq":3})");
  Value actions = c.ok("actions.get", R"({"fromSeq":0})");
  EXPECT_EQ(at(actions, "nextSeq"), Value(1));
  EXPECT_EQ(at(actions, "firstSeq"), Value(0));
  EXPECT_EQ(at(actions, "openEpoch"), at(c.ok("actions.info"), "openEpoch"));
  c.ok("project.close");
  for (auto m : {"journal.get", "journal.put", "pluginData.get", "pluginData.list", "pluginData.put", "goals.info",
                 "goals.append", "goals.compact", "goals.get", "actions.info", "actions.append", "actions.compact",
                 "actions.get"}) {
    Value env = c.call(m);
    EXPECT_EQ(err_word(env), "NO_PROJECT") << m;
    EXPECT_EQ(err_text(env), "No project is open") << m;
  }
}

TEST(Ledgers, GoalsAppendConflictBatchesAndTheLinesOnDisk) {
  Open o;
  ASSERT_TRUE(o.core.started);
  auto& c = o.c;
  EXPECT_EQ(text_of(c.ok("goals.info")), R"({"bytes":0,"firstSeq":0,"lastSeq":0})");
  EXPECT_EQ(text_of(c.ok("goals.append", R"({"entries":[{"kind":"goal","v":1.50}],"ifLastSeq":0,"actor":"user"})")),
            R"({"firstSeq":1,"lastSeq":1})");
  auto appended = c.event("goalsAppended");
  ASSERT_TRUE(appended);
  EXPECT_EQ(text_of(*appended), R"({"actor":"user","firstSeq":1,"lastSeq":1})");
  Value stale = c.call_text("goals.append", R"({"entries":[{"kind":"goal"}],"ifLastSeq":0})");
  EXPECT_EQ(err_word(stale), "GOALS_CONFLICT");
  EXPECT_EQ(err_text(stale), "The goal ledger's last seq is 1, not 0");
  EXPECT_EQ(text_of(at(at(at(stale, "error"), "data"), "details")), R"({"lastSeq":1})");
  // The head counts an append from its send on: a read behind it sees it.
  auto both =
      c.pipeline({{"goals.append", R"({"entries":[{"kind":"a"},{"kind":"b"},{"kind":"c"}]})"}, {"goals.info", "{}"}});
  EXPECT_EQ(text_of(at(both[0], "result")), R"({"firstSeq":2,"lastSeq":4})");
  EXPECT_EQ(at(at(both[1], "result"), "lastSeq"), Value(4));
  // Each stored line, byte for byte, is what the head counts.
  const auto lines = lines_of(o.pkg / "goals/ledger.jsonl");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(at(at(lines[0], "entry"), "v"), Value(1.5));
  EXPECT_EQ(lines[0].find("batch"), nullptr);
  EXPECT_EQ(at(lines[0], "actor"), Value("user"));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(text_of(at(lines[i], "batch")), R"({"first":2,"n":3})");
    EXPECT_EQ(at(lines[i], "seq"), Value(static_cast<std::uint64_t>(i + 1)));
    EXPECT_EQ(at(lines[i], "actor"), Value("app"));
    EXPECT_EQ(at(lines[i], "at"), at(lines[1], "at"));
  }
  EXPECT_EQ(at(c.ok("goals.info"), "bytes"),
            Value(static_cast<std::uint64_t>(fs::file_size(o.pkg / "goals/ledger.jsonl"))));
}

TEST(Ledgers, PagesAndTheirEdges) {
  Open o;
  ASSERT_TRUE(o.core.started);
  auto& c = o.c;
  EXPECT_EQ(text_of(c.ok("goals.get", R"({"fromSeq":0})")), R"({"entries":[],"lastSeq":0,"nextSeq":1})");
  const std::string five = ledger_entries(5);
  c.ok("goals.append", five);
  c.ok("actions.append", five);
  struct Case {
    std::string params;
    std::vector<std::uint64_t> seqs;
    std::uint64_t next;
  };
  const std::vector<Case> cases = {
      {R"({"fromSeq":0,"limit":2})", {1, 2}, 3},
      {R"({"fromSeq":4})", {4, 5}, 6},
      {R"({"fromSeq":5,"limit":1})", {5}, 6},
      {R"({"fromSeq":9})", {}, 9},
      {R"({"fromSeq":1,"limit":1000})", {1, 2, 3, 4, 5}, 6},
  };
  for (const char* m : {"goals.get", "actions.get"}) {
    for (const auto& k : cases) {
      Value page = c.ok(m, k.params);
      std::vector<std::uint64_t> seqs;
      for (const auto& e : *at(page, "entries").get_array()) seqs.push_back(at(e, "seq").get_u64().value_or(0));
      EXPECT_EQ(seqs, k.seqs) << m << " " << k.params;
      EXPECT_EQ(at(page, "nextSeq"), Value(k.next)) << m << " " << k.params;
      EXPECT_EQ(at(page, "lastSeq"), Value(5)) << m;
    }
  }
  Value actions = c.ok("actions.get", R"({"fromSeq":0,"limit":1})");
  EXPECT_EQ(at(actions, "firstSeq"), Value(1));
  EXPECT_EQ(at(actions, "openEpoch"), at(c.ok("actions.info"), "openEpoch"));
  for (const char* m : {"goals.get", "actions.get"}) {
    EXPECT_EQ(err_text(c.call_text(m, R"({"fromSeq":1,"limit":1001})")), "Invalid params: /limit: 1 to 1000, not 1001");
    EXPECT_EQ(err_text(c.call_text(m, R"({"fromSeq":1,"limit":0})")), "Invalid params: /limit: 1 to 1000, not 0");
    EXPECT_EQ(err_text(c.call_text(m, "{}")), "Invalid params: /fromSeq: required");
    EXPECT_EQ(err_text(c.call_text(m, R"({"fromSeq":-1})")), "Invalid params: /fromSeq: a non-negative integer");
  }
}

TEST(Ledgers, CompactionsAndTheActionsFlag) {
  Open o;
  ASSERT_TRUE(o.core.started);
  auto& c = o.c;
  EXPECT_EQ(err_text(c.call_text("goals.compact", R"({"snapshotSeq":1})")),
            "Invalid params: /snapshotSeq: no entry at seq 1 (the ledger holds 0 to 0)");
  EXPECT_EQ(
      err_text(c.call_text("actions.compact", R"({"throughSeq":1,"markerSeq":2})")),
      "Invalid params: /throughSeq: firstSeq <= throughSeq < markerSeq <= lastSeq, not 1 and 2 (the log holds 0 to 0)");
  const std::string six = ledger_entries(6);
  c.ok("goals.append", six);
  c.ok("actions.append", six);
  struct Case {
    const char* method;
    const char* params;
    const char* message;
  };
  const Case refused[] = {
      {"goals.compact", "{}", "Invalid params: /snapshotSeq: required"},
      {"goals.compact", R"({"snapshotSeq":0})",
       "Invalid params: /snapshotSeq: no entry at seq 0 (the ledger holds 1 to 6)"},
      {"goals.compact", R"({"snapshotSeq":7})",
       "Invalid params: /snapshotSeq: no entry at seq 7 (the ledger holds 1 to 6)"},
      {"actions.compact", R"({"markerSeq":3})", "Invalid params: /throughSeq: required"},
      {"actions.compact", R"({"throughSeq":3})", "Invalid params: /markerSeq: required"},
      {"actions.compact", R"({"throughSeq":3,"markerSeq":3})",
       "Invalid params: /throughSeq: firstSeq <= throughSeq < markerSeq <= lastSeq, not 3 and 3 (the log holds 1 to "
       "6)"},
      {"actions.compact", R"({"throughSeq":5,"markerSeq":7})",
       "Invalid params: /throughSeq: firstSeq <= throughSeq < markerSeq <= lastSeq, not 5 and 7 (the log holds 1 to "
       "6)"},
  };
  for (const auto& k : refused) EXPECT_EQ(err_text(c.call_text(k.method, k.params)), k.message) << k.method << k.params;
  EXPECT_EQ(at(c.ok("actions.info"), "compactionPending"), Value(false));

  EXPECT_EQ(text_of(c.ok("goals.compact", R"({"snapshotSeq":4})")), R"({"accepted":true,"firstSeq":4})");
  EXPECT_EQ(at(c.ok("goals.info"), "firstSeq"), Value(4));
  // A page from before the first kept line starts at it.
  Value page = c.ok("goals.get", R"({"fromSeq":0})");
  ASSERT_EQ(at(page, "entries").get_array()->size(), 3u);
  EXPECT_EQ(at(item(at(page, "entries"), 0), "seq"), Value(4));
  // The last line always stays.
  EXPECT_EQ(text_of(c.ok("goals.compact", R"({"snapshotSeq":6})")), R"({"accepted":true,"firstSeq":6})");

  EXPECT_EQ(text_of(c.ok("actions.compact", R"({"throughSeq":2,"markerSeq":3})")), R"({"accepted":true,"firstSeq":3})");
  Value info = c.ok("actions.info");
  EXPECT_EQ(at(info, "compactionPending"), Value(true));
  EXPECT_EQ(at(info, "firstSeq"), Value(3));
  EXPECT_EQ(at(info, "lastSeq"), Value(6));
  // Appends after a compaction go on numbering from the last line.
  EXPECT_EQ(text_of(c.ok("actions.append", R"({"entries":[{"kind":"after"}]})")), R"({"firstSeq":7,"lastSeq":7})");
  // The close commits what the compaction and the appends left.
  c.ok("project.close");
  c.ok("project.open", side_pkg_params(o.pkg));
  info = c.ok("actions.info");
  EXPECT_EQ(at(info, "compactionPending"), Value(false));
  EXPECT_EQ(at(info, "firstSeq"), Value(3));
  EXPECT_EQ(at(info, "lastSeq"), Value(7));
  EXPECT_EQ(at(c.ok("goals.info"), "firstSeq"), Value(6));
  // On disk: the kept lines only, and the heads count their bytes.
  const auto kept = lines_of(o.pkg / "actions/log.jsonl");
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(at(kept[0], "seq"), Value(3));
  EXPECT_EQ(at(info, "bytes"), Value(static_cast<std::uint64_t>(fs::file_size(o.pkg / "actions/log.jsonl"))));
  EXPECT_EQ(at(c.ok("goals.info"), "bytes"),
            Value(static_cast<std::uint64_t>(fs::file_size(o.pkg / "goals/ledger.jsonl"))));
  EXPECT_EQ(lines_of(o.pkg / "goals/ledger.jsonl").size(), 1u);
}

TEST(Ledgers, EntryRefusals) {
  Open o;
  ASSERT_TRUE(o.core.started);
  std::string many = R"({"entries":[)";
  for (int i = 0; i < 257; ++i) many += fmt::format(R"({}{{"kind":"k"}})", i ? "," : "");
  many += "]}";
  const std::string pad(65536 - std::string_view(R"({"kind":"k","p":""})").size(), 'x');
  struct Case {
    std::string params;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"{}", "Invalid params: /entries: an array of entry objects"},
      {R"({"entries":[]})", "Invalid params: /entries: 1 to 256 entries, not 0"},
      {many, "Invalid params: /entries: 1 to 256 entries, not 257"},
      {R"({"entries":[{"kind":"k"},1]})", "Invalid params: /entries/1: an object"},
      {R"({"entries":[{"v":1}]})", "Invalid params: /entries/0/kind: a string of 1 to 64 bytes"},
      {R"({"entries":[{"kind":""}]})", "Invalid params: /entries/0/kind: a string of 1 to 64 bytes"},
      {fmt::format(R"({{"entries":[{{"kind":"{}"}}]}})", std::string(65, 'k')),
       "Invalid params: /entries/0/kind: a string of 1 to 64 bytes"},
      {fmt::format(R"({{"entries":[{{"kind":"{}"}}]}})", std::string(64, 'k')), ""},
      {fmt::format(R"({{"entries":[{{"kind":"k","p":"{}x"}}]}})", pad),
       "Invalid params: /entries/0: at most 65536 bytes canonical, not 65537"},
      {fmt::format(R"({{"entries":[{{"kind":"k","p":"{}"}}]}})", pad), ""},
      {R"({"entries":[{"kind":"k"}],"ifLastSeq":"1"})", "Invalid params: /ifLastSeq: a non-negative integer"},
  };
  for (const auto& k : cases) {
    Value env = o.c.call_text("goals.append", k.params);
    if (k.message.empty()) EXPECT_NE(env.find("result"), nullptr) << k.params.substr(0, 60) << " -> " << error_of(env);
    else EXPECT_EQ(err_text(env), k.message) << k.params.substr(0, 60);
  }
  EXPECT_EQ(at(o.c.ok("goals.info"), "lastSeq"), Value(2)) << "a refused append takes no seq";
}

TEST(Ledgers, AFailedAppendGivesBackItsSeqsAndLosesTheStagedSideFiles) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_HOLD_OP");
  // The writer holds each goals append until a byte comes through the FIFO,
  // so that what the engine answers while the failing one waits is seen.
  TempDir hold;
  const fs::path fifo = hold.path / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  qor_ffi::Fd release(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(release);
  const auto let_one_through = [&] { ASSERT_EQ(::write(release.get(), "g", 1), 1); };
  // Every file stays below 200 kB except a ledger that takes a large append.
  Core core({}, {{"QOR_LAB_WRITER_HOLD_OP", "goalsAppend"}, {"QOR_LAB_WRITER_HOLD_FIFO", fifo.string()}}, true, 200000);
  ASSERT_TRUE(core.started);
  const fs::path pkg = core.dir.path / "song.qorproject";
  Client c(core.port());
  c.ok("project.new", side_pkg_params(pkg));
  let_one_through();
  c.ok("goals.append", R"({"entries":[{"kind":"small"}]})");
  const Value before = c.ok("goals.info");
  const std::string kept = slurp(pkg / "goals/ledger.jsonl");
  ASSERT_FALSE(kept.empty());
  c.ok("journal.put", R"({"body":"staged"})");
  std::string big = R"({"entries":[)";
  for (int i = 0; i < 4; ++i) big += fmt::format(R"({}{{"kind":"k","p":"{}"}})", i ? "," : "", std::string(60000, 'x'));
  big += "]}";
  c.ok("actions.append", ledger_entries(3));
  const auto big_params = qor_json::parse(big);
  ASSERT_TRUE(big_params.has_value());
  const auto append = c.post("goals.append", *big_params);
  const Value info_held = c.call("goals.info");
  const auto compact = c.post("actions.compact", *qor_json::parse(R"({"throughSeq":1,"markerSeq":2})"));
  const Value actions_held = c.call("actions.info");
  // The held append goes on and fails; the FIFO's end lets the rest through.
  let_one_through();
  release.reset();
  const Value appended = c.answer(append);
  EXPECT_EQ(err_word(appended), "READ_ONLY") << text_of(appended);
  // Counted at its send, the append was visible until its receipt.
  EXPECT_EQ(at(at(info_held, "result"), "lastSeq"), Value(5));
  EXPECT_EQ(c.ok("goals.info"), before);
  // A compaction the failed package refused gives the flag back.
  const Value compacted = c.answer(compact);
  EXPECT_EQ(err_word(compacted), "READ_ONLY") << text_of(compacted);
  EXPECT_EQ(at(at(actions_held, "result"), "compactionPending"), Value(true));
  EXPECT_EQ(at(c.ok("actions.info"), "compactionPending"), Value(false));
  auto lost = c.event("sideFileChanged");
  ASSERT_TRUE(lost);
  EXPECT_EQ(text_of(*lost), fmt::format(R"({{"committed":false,"failed":true,"path":"notes.md","sha":"{}"}})",
                                        qor_package::hash::sha256("staged")));
  EXPECT_EQ(err_word(c.call_text("journal.put", R"({"body":"more"})")), "READ_ONLY");
  EXPECT_EQ(err_word(c.call_text("goals.append", R"({"entries":[{"kind":"small"}]})")), "READ_ONLY");
  // The refused append left nothing of itself: not in the writer's page, not
  // in the file, not in what a reopen loads, and numbering goes on from 2.
  // The lines are 60 kB long: a failure names counts, not the bytes.
  const std::string page =
      fmt::format(R"({{"entries":[{}],"lastSeq":1,"nextSeq":2}})", std::string_view(kept).substr(0, kept.size() - 1));
  auto page_and_file_kept = [&](const char* when) {
    Value got = c.ok("goals.get", R"({"fromSeq":0})");
    EXPECT_TRUE(text_of(got) == page) << when << ": " << at(got, "entries").get_array()->size() << " entries, lastSeq "
                                      << text_of(at(got, "lastSeq"));
    const std::string file = slurp(pkg / "goals/ledger.jsonl");
    EXPECT_TRUE(file == kept) << when << ": " << file.size() << " bytes on disk, not " << kept.size();
  };
  page_and_file_kept("after the refusal");
  c.ok("project.close");
  c.ok("project.open", side_pkg_params(pkg));
  EXPECT_EQ(c.ok("goals.info"), before);
  page_and_file_kept("after a reopen");
  EXPECT_EQ(text_of(c.ok("goals.append", R"({"entries":[{"kind":"after"}]})")), R"({"firstSeq":2,"lastSeq":2})");
}

TEST(Ledgers, AnsweredLinesSurviveAKilledEngine) {
  Core core;
  ASSERT_TRUE(core.started);
  const fs::path pkg = core.dir.path / "song.qorproject";
  {
    Client c(core.port());
    c.ok("project.new", side_pkg_params(pkg));
    c.ok("project.save");
    c.ok("goals.append", R"({"entries":[{"kind":"a"},{"kind":"b"}]})");
    c.ok("actions.append", R"({"entries":[{"kind":"x"}]})");
    c.ok("journal.put", R"({"body":"kept"})");
    c.ok("project.save");
    c.ok("goals.append", R"({"entries":[{"kind":"c"}]})");
    c.ok("actions.append", R"({"entries":[{"kind":"y"}]})");
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  Core again;
  ASSERT_TRUE(again.started);
  Client c(again.port());
  c.ok("project.open", side_pkg_params(pkg));
  Value page = c.ok("goals.get", R"({"fromSeq":1})");
  ASSERT_EQ(at(page, "entries").get_array()->size(), 3u);
  EXPECT_EQ(at(at(item(at(page, "entries"), 2), "entry"), "kind"), Value("c"));
  EXPECT_EQ(at(c.ok("actions.info"), "lastSeq"), Value(2));
  EXPECT_EQ(at(c.ok("journal.get"), "body"), Value("kept"));
  // Numbering goes on after the lines that came back.
  EXPECT_EQ(text_of(c.ok("goals.append", R"({"entries":[{"kind":"d"}]})")), R"({"firstSeq":4,"lastSeq":4})");
}
