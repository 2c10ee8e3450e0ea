// Stored entity data over JSON-RPC: values put on the project, a scene and a
// track come back after a save, a close and a reopen and after a kill; the
// refusals carry their exact codes and texts; writes of one key keep their
// order; a read stays within its byte budget; a switch of document waits
// for the writes in flight, then abandons them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control_fixture.hpp"

using namespace control_fixture;

namespace stored_data {

std::string code_of(const Value& env) {
  return std::string(at(at(at(env, "error"), "data"), "errorCode").get_string().value_or(""));
}
/// The JSON text in the client's compact form (object keys sorted).
std::string sorted(const std::string& json) {
  auto v = qor_json::parse(json);
  return v ? text_of(*v) : "<bad json>";
}
std::string str(const Value& v) { return std::string(v.get_string().value_or("")); }

/// The id a create answered, bare or under its name.
std::string id_of(const Value& answer) {
  if (const auto s = answer.get_string()) return std::string(*s);
  for (auto key : {"sceneId", "trackId"})
    if (const auto s = at(answer, key).get_string()) return std::string(*s);
  return "";
}

/// A packaged song with one scene holding one track: their ids.
struct Song {
  std::string project, scene, track;
};

Song make_song(Client& c, const fs::path& pkg) {
  EXPECT_EQ(at(c.ok("project.new", fmt::format(R"({{"name":"Data","path":"{}"}})", pkg.string())), "success"),
            Value(true));
  Song s;
  s.project = str(at(at(c.ok("project.snapshot"), "project"), "id"));
  s.scene = id_of(c.ok("scene.create", R"({"name":"Verse","deckId":"loop-a"})"));
  s.track = id_of(c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Lead"}})", s.scene)));
  EXPECT_EQ(s.project.size(), 36u);
  EXPECT_EQ(s.scene.size(), 36u);
  EXPECT_EQ(s.track.size(), 36u);
  return s;
}

std::string not_found(std::string_view kind, std::string_view id) {
  return fmt::format(R"(NOT_FOUND {{"id":"{}","kind":"{}"}})", id, kind);
}

/// One engine with a packaged song open.
struct Session {
  explicit Session(std::string_view name, const std::vector<std::pair<std::string, std::string>>& env = {})
      : pkg(songs.path / name), core({}, env), c(core.port()), s(make_song(c, pkg)) {}
  struct Parts {
    Client& c;
    const Song& s;
    const fs::path& pkg;
  };
  Parts parts() { return {c, s, pkg}; }
  TempDir songs;
  fs::path pkg;
  Core core;
  Client c;
  Song s;
};

std::string target(std::string_view kind, std::string_view id) {
  return fmt::format(R"({{"kind":"{}","id":"{}"}})", kind, id);
}

Value put(Client& c, const std::string& tgt, std::string_view key, std::string_view value) {
  return c.call_text("entity.putData", fmt::format(R"({{"target":{},"key":"{}","value":{}}})", tgt, key, value));
}

/// The values the entity's keys hold, as one read answers them.
Value get(Client& c, const std::string& tgt, std::string_view keys) {
  return c.ok("entity.getData", fmt::format(R"({{"target":{},"keys":{}}})", tgt, keys));
}

Value reopen(Client& c, const fs::path& pkg) {
  EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
  return c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
}

std::vector<fs::path> data_files(const fs::path& pkg) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(pkg / "data", ec); it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path());
  return out;
}

// Each kind of target keeps its value through a save, a close and a reopen;
// the value lives in data/ under the SHA-256 of its canonical bytes, and
// "data.get" of the answered reference reads those bytes back.
TEST(StoredData, ValuesOfEachTargetKindComeBackAfterAReopen) {
  Session w("data.qorproject");
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  struct Row {
    std::string kind, id, value, canon;
  };
  const std::vector<Row> rows = {
      {"project", s.project, R"({"b":[1,2.5,"x"],"a":true})", R"({"a":true,"b":[1,2.5,"x"]})"},
      {"scene", s.scene, R"("verse notes")", R"("verse notes")"},
      {"track", s.track, R"({"ids":[")" + s.scene + R"("]})", R"({"ids":[")" + s.scene + R"("]})"},
  };
  std::map<std::string, std::string> refs;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    const Value env = put(c, target(r.kind, r.id), "com.acme/state", r.value);
    ASSERT_NE(env.find("result"), nullptr) << text_of(env);
    const Value& ok = at(env, "result");
    const std::string ref = str(at(ok, "ref"));
    ASSERT_EQ(ref, "data/" + qor_package::hash::sha256(r.canon) + ".json");
    EXPECT_EQ(at(ok, "openEpoch").get_string()->size(), 16u);
    EXPECT_GT(at(ok, "seq").get_u64().value_or(0), 0u);
    EXPECT_EQ(slurp(pkg / ref), r.canon);
    refs[r.kind] = ref;
  }
  EXPECT_EQ(data_files(pkg).size(), rows.size());
  c.ok("project.save");
  const Value opened = reopen(c, pkg);
  ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(
        text_of(get(c, target(r.kind, r.id), R"(["com.acme/state","com.acme/none"])")),
        sorted(fmt::format(
            R"({{"values":{{"com.acme/state":{},"com.acme/none":null}},"refs":{{"com.acme/none":null,"com.acme/state":"{}"}},"pending":[],"missing":[]}})",
            r.canon, refs[r.kind])));
    EXPECT_EQ(text_of(c.ok("data.get", fmt::format(R"({{"refs":["{}","{}"]}})", refs[r.kind], refs[r.kind]))),
              sorted(fmt::format(R"({{"values":{{"{}":{}}},"missing":[]}})", refs[r.kind], r.canon)));
  }
  // The track's value names the scene: the entry lists its id.
  const Value snap = c.ok("project.snapshot");
  const Value track = find_by_id(at(snap, "project"), s.track);
  EXPECT_EQ(text_of(at(at(at(track, "data"), "com.acme/state"), "ids")), fmt::format(R"(["{}"])", s.scene));
}

// A kill loses at most the answered writes after the last commit, and never
// leaves a key naming a value the package does not hold.
TEST(StoredData, AKillLosesOnlyWhatNoCommitCoveredAndNoKeyDangles) {
  TempDir songs;
  const fs::path pkg = songs.path / "kill.qorproject";
  Song s;
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    s = make_song(c, pkg);
    ASSERT_NE(put(c, target("track", s.track), "com.acme/saved", R"({"n":1})").find("result"), nullptr);
    c.ok("project.save");
    for (int i = 0; i < 20; ++i)
      ASSERT_NE(put(c, target("track", s.track), fmt::format("com.acme/k{}", i), fmt::format(R"({{"n":{}}})", i))
                    .find("result"),
                nullptr);
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
  std::string keys = R"(["com.acme/saved")";
  for (int i = 0; i < 20; ++i) keys += fmt::format(R"(,"com.acme/k{}")", i);
  keys += "]";
  const Value got = get(c, target("track", s.track), keys);
  EXPECT_EQ(text_of(at(got, "missing")), "[]") << "a key names a value the package lost";
  EXPECT_EQ(text_of(at(at(got, "values"), "com.acme/saved")), R"({"n":1})");
  bool lost = false;
  for (int i = 0; i < 20; ++i) {
    const Value& v = at(at(got, "values"), fmt::format("com.acme/k{}", i));
    if (v.is_null()) {
      lost = true;
      continue;
    }
    EXPECT_FALSE(lost) << "a later write survived an earlier lost one: " << i;
    EXPECT_EQ(text_of(v), fmt::format(R"({{"n":{}}})", i));
  }
}

// The refusals, each with its exact code and text; none of them changes the
// document.
TEST(StoredData, RefusalsCarryTheirCodesAndTexts) {
  Session w("refuse.qorproject");
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  const std::string other = "0b0b0b0b-0b0b-4b0b-8b0b-0b0b0b0b0b0b";
  const std::string big = R"(")" + std::string(1048577, 'x') + R"(")";
  const std::string ref = str(at(c.ok("data.put", R"({"value":{"v":1}})"), "ref"));
  ASSERT_FALSE(ref.empty());
  ASSERT_NE(put(c, target("scene", s.scene), "com.acme/held", "1").find("result"), nullptr);
  const std::uint64_t seq = at(c.ok("project.snapshot"), "seq").get_u64().value_or(0);
  struct Row {
    std::string name, method, params, code, message;
  };
  const std::vector<Row> rows = {
      {"unknown scene", "entity.putData",
       fmt::format(R"({{"target":{},"key":"com.acme/k","value":1}})", target("scene", other)), "NOT_FOUND",
       not_found("scene", other)},
      {"unknown track", "entity.putData",
       fmt::format(R"({{"target":{},"key":"com.acme/k","value":1}})", target("track", other)), "NOT_FOUND",
       not_found("track", other)},
      {"another project", "entity.putData",
       fmt::format(R"({{"target":{},"key":"com.acme/k","value":1}})", target("project", other)), "NOT_FOUND",
       not_found("project", other)},
      {"key without a plugin id", "entity.putData",
       fmt::format(R"({{"target":{},"key":"nokey","value":1}})", target("project", s.project)), "INVALID_PARAMS", ""},
      {"key not text", "entity.putData",
       fmt::format(R"({{"target":{},"key":7,"value":1}})", target("project", s.project)), "INVALID_PARAMS",
       "Invalid params: /key: key (a string) is required"},
      {"no value", "entity.putData", fmt::format(R"({{"target":{},"key":"com.acme/k"}})", target("project", s.project)),
       "INVALID_PARAMS", "Invalid params: /value: value is required (null deletes)"},
      {"value too large", "entity.putData",
       fmt::format(R"({{"target":{},"key":"com.acme/k","value":{}}})", target("project", s.project), big),
       "MODEL_LIMIT_EXCEEDED", R"(MODEL_LIMIT_EXCEEDED {"count":1048579,"kind":"data","limit":1048576})"},
      {"bad persist", "entity.putData",
       fmt::format(R"({{"target":{},"key":"com.acme/k","value":1,"persist":"disk"}})", target("project", s.project)),
       "INVALID_PARAMS", R"(Invalid params: /persist: persist is "truth" or "cache")"},
      {"bad ifRef", "entity.putData",
       fmt::format(R"({{"target":{},"key":"com.acme/k","value":1,"ifRef":"x"}})", target("project", s.project)),
       "INVALID_PARAMS", "Invalid params: /ifRef: ifRef is data/<sha256>.json or null"},
      {"undo not a boolean", "entity.putData",
       fmt::format(R"({{"target":{},"key":"com.acme/k","value":1,"undo":1}})", target("project", s.project)),
       "INVALID_PARAMS", "Invalid params: /undo: undo is a boolean"},
      {"target kind unknown", "entity.putData", R"({"target":{"kind":"bus"},"key":"com.acme/k","value":1})",
       "INVALID_PARAMS", ""},
      {"ifRef null on a held key", "entity.putData",
       fmt::format(R"({{"target":{},"key":"com.acme/held","value":2,"ifRef":null}})", target("scene", s.scene)),
       "DATA_CONFLICT", ""},
      {"cache over truth", "entity.putData",
       fmt::format(R"({{"target":{},"key":"com.acme/held","value":2,"persist":"cache"}})", target("scene", s.scene)),
       "PERSIST_MISMATCH", R"(the key "com.acme/held" holds truth: a cache write never shadows it)"},
      {"data.put without a value", "data.put", "{}", "INVALID_PARAMS", "Invalid params: /value: value is required"},
      {"data.put of null", "data.put", R"({"value":null})", "INVALID_PARAMS",
       "Invalid params: /value: null is not a data value: delete the key instead"},
      {"setData with a baseSeq", "intent.submit",
       fmt::format(
           R"({{"command":"entity.setData","baseSeq":0,"params":{{"target":{},"key":"com.acme/k","ref":null}}}})",
           target("project", s.project)),
       "INVALID_PARAMS",
       "Invalid params: /baseSeq: entity.setData orders by its key's queue (ifRef is its check), not by baseSeq"},
      {"setData without a ref", "intent.submit",
       fmt::format(R"({{"command":"entity.setData","params":{{"target":{},"key":"com.acme/k"}}}})",
                   target("project", s.project)),
       "INVALID_PARAMS", "Invalid params: /params/ref: ref is required (null deletes)"},
      {"setData delete with blobs", "intent.submit",
       fmt::format(
           R"({{"command":"entity.setData","params":{{"target":{},"key":"com.acme/k","ref":null,"blobs":["x"]}}}})",
           target("project", s.project)),
       "INVALID_PARAMS", "Invalid params: /params/blobs: a delete (ref null) lists no blobs and no ids"},
      {"setData inner group", "intent.submit",
       fmt::format(
           R"({{"command":"entity.setData","params":{{"target":{},"key":"com.acme/k","ref":"{}","group":"g"}}}})",
           target("project", s.project), ref),
       "INVALID_PARAMS", "Invalid params: /params/group: unknown field"},
      {"setData with other blobs", "intent.submit",
       fmt::format(
           R"({{"command":"entity.setData","params":{{"target":{},"key":"com.acme/k","ref":"{}","blobs":["audio/x.wav"]}}}})",
           target("project", s.project), ref),
       "INVALID_PARAMS", "Invalid params: /params/blobs: blobs is not the value's (data.put's reply)"},
      {"data.get without refs", "data.get", "{}", "INVALID_PARAMS",
       "Invalid params: /refs: refs (an array) is required"},
      {"data.get of a bad ref", "data.get", R"({"refs":["data/abc.json"]})", "INVALID_PARAMS",
       "Invalid params: /refs/0: expected data/<sha256>.json"},
      {"getData key not text", "entity.getData",
       fmt::format(R"({{"target":{},"keys":[1]}})", target("project", s.project)), "INVALID_PARAMS",
       "Invalid params: /keys/0: expected a string"},
      {"getCache without keys", "entity.getCache", fmt::format(R"({{"target":{}}})", target("project", s.project)),
       "INVALID_PARAMS", "Invalid params: /keys: keys: at most 128"},
      {"getCache of an unknown track", "entity.getCache",
       fmt::format(R"({{"target":{},"keys":[]}})", target("track", other)), "NOT_FOUND", not_found("track", other)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Value env = c.call_text(r.method, r.params);
    EXPECT_EQ(code_of(env), r.code) << text_of(env);
    if (!r.message.empty()) {
      EXPECT_EQ(message_of(env), r.message) << text_of(env);
    }
  }
  // The conflict names the key, then what it holds and what was expected.
  const Value conflict =
      c.call_text("entity.putData", fmt::format(R"({{"target":{},"key":"com.acme/held","value":2,"ifRef":null}})",
                                                target("scene", s.scene)));
  const std::string held =
      str(at(at(get(c, target("scene", s.scene), R"(["com.acme/held"])"), "refs"), "com.acme/held"));
  EXPECT_EQ(message_of(conflict), fmt::format(R"(the key "com.acme/held" holds Some("{}"), not None)", held));
  EXPECT_EQ(text_of(at(at(at(conflict, "error"), "data"), "details")), fmt::format(R"({{"ref":"{}"}})", held));
  EXPECT_EQ(at(c.ok("project.snapshot"), "seq").get_u64(), seq) << "a refusal changed the document";

  // 1024 refs are read; 1025 are refused.
  std::string refs = "[";
  for (int i = 0; i < 1025; ++i) refs += fmt::format(R"({}"{}")", i ? "," : "", ref);
  refs += "]";
  EXPECT_EQ(message_of(c.call_text("data.get", fmt::format(R"({{"refs":{}}})", refs))),
            "Invalid params: /refs: at most 1024 refs");
  refs = refs.substr(0, refs.size() - ref.size() - 4) + "]";
  EXPECT_EQ(text_of(c.ok("data.get", fmt::format(R"({{"refs":{}}})", refs))),
            sorted(fmt::format(R"({{"values":{{"{}":{{"v":1}}}},"missing":[]}})", ref)));
}

// Without a package entity data has nowhere to live.
TEST(StoredData, AnUnsavedSongRefusesDataWrites) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"data.put", R"({"value":1})"},
           {"entity.putData", R"({"target":{"kind":"project"},"key":"com.acme/k","value":1})"}}) {
    const Value env = c.call_text(method, params);
    EXPECT_EQ(code_of(env), "READ_ONLY") << method;
    EXPECT_EQ(message_of(env), "The project is read-only: entity data needs a package: its values live in data/")
        << method;
  }
  const Value cache = c.call_text("entity.getCache", R"({"target":{"kind":"project"},"keys":["com.acme/k"]})");
  EXPECT_EQ(message_of(cache), "The project is read-only: an in-memory document has no cache");
}

// Writes of one key sent back to back apply in arrival order while another
// key goes ahead; a read meanwhile sees the queued value as pending.
TEST(StoredData, WritesOfOneKeyApplyInArrivalOrder) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_DELAY_MS");
  Session w("order.qorproject", {{"QOR_LAB_WRITER_DELAY_MS", "40"}});
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  const std::string t = target("track", s.track);
  std::vector<std::pair<std::string, std::string>> calls;
  for (int i = 0; i < 5; ++i)
    calls.emplace_back("entity.putData", fmt::format(R"({{"target":{},"key":"com.acme/a","value":{}}})", t, i));
  calls.emplace_back("entity.putData", fmt::format(R"({{"target":{},"key":"com.acme/b","value":"b"}})", t));
  calls.emplace_back("entity.getData", fmt::format(R"({{"target":{},"keys":["com.acme/a"]}})", t));
  const auto answers = c.pipeline(calls);
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 6; ++i) {
    ASSERT_NE(answers[i].find("result"), nullptr) << text_of(answers[i]);
    seqs.push_back(at(at(answers[i], "result"), "seq").get_u64().value_or(0));
  }
  for (int i = 1; i < 5; ++i) EXPECT_LT(seqs[i - 1], seqs[i]) << "write " << i << " overtook its predecessor";
  EXPECT_LT(seqs[5], seqs[4]) << "another key's write waited behind the queue of the first";
  EXPECT_EQ(text_of(at(answers[6], "result")),
            sorted(R"({"values":{"com.acme/a":4},"refs":{"com.acme/a":null},"pending":["com.acme/a"],"missing":[]})"));
  EXPECT_EQ(text_of(at(get(c, t, R"(["com.acme/a"])"), "values")), R"({"com.acme/a":4})");
  // The same value again changes nothing; the undo takes the last write back.
  const Value again = at(put(c, t, "com.acme/a", "4"), "result");
  EXPECT_EQ(at(again, "changed"), Value(false));
  EXPECT_EQ(at(again, "headSeq"), Value(seqs[4]));
  EXPECT_EQ(at(again, "openEpoch").get_string()->size(), 16u);
  c.ok("intent.undo");
  EXPECT_EQ(text_of(at(get(c, t, R"(["com.acme/a"])"), "values")), R"({"com.acme/a":3})");
}

/// Puts of one key with the given values, then a ping.
std::vector<std::pair<std::string, std::string>> puts_then_ping(const std::string& tgt,
                                                                const std::vector<int>& values) {
  std::vector<std::pair<std::string, std::string>> calls;
  for (int v : values)
    calls.emplace_back("entity.putData", fmt::format(R"({{"target":{},"key":"com.acme/k","value":{}}})", tgt, v));
  calls.emplace_back("system.ping", "{}");
  return calls;
}

// Writes waiting for a held writer leave their connection free: a ping sent
// behind more of them than a connection may have in flight is answered
// while they wait, and they are answered in arrival order once written.
TEST(StoredData, APingBehindQueuedWritesIsAnsweredWhileTheyWait) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_HOLD_OP");
  WriterHold hold;
  ASSERT_TRUE(hold.ready());
  Session w("behind.qorproject", hold.env("putData"));
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  std::vector<int> values(40);
  for (int i = 0; i < 40; ++i) values[i] = i;
  auto [lines, ids] = c.lines_of(puts_then_ping(target("track", s.track), values));
  c.send_text(lines);
  const Value pong = c.answer(ids.back());
  EXPECT_EQ(at(at(pong, "result"), "pong"), Value(true)) << text_of(pong);
  // The writer holds the first value, so no write can have been answered.
  EXPECT_TRUE(c.answers.empty());
  hold.end();
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    const Value env = c.answer(ids[i]);
    ASSERT_NE(env.find("result"), nullptr) << i << " " << text_of(env);
    const auto seq = at(at(env, "result"), "seq").get_u64().value_or(0);
    EXPECT_GT(seq, last) << "write " << i << " overtook its predecessor";
    last = seq;
  }
  EXPECT_EQ(text_of(at(get(c, target("track", s.track), R"(["com.acme/k"])"), "values")), R"({"com.acme/k":39})");
}

// At most 4096 data writes wait over the whole engine, however they come: the
// next one over the same connection is refused, retryable, and the 4096th is
// still written.
TEST(StoredData, TheWriteAfter4096QueuedOnesIsRefusedBusy) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_HOLD_OP");
  WriterHold hold;
  ASSERT_TRUE(hold.ready());
  Session w("bound.qorproject", hold.env("putData"));
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  // One key: its first value waits at the writer, the others behind it.
  auto [lines, ids] = c.lines_of(puts_then_ping(target("track", s.track), std::vector<int>(4097, 7)));
  // Too much for the socket's buffers: written while this thread reads.
  std::thread sender([&c, &lines] { c.send_text(lines); });
  const Value busy = c.answer(ids[4096]);
  EXPECT_EQ(code_of(busy), "ENGINE_BUSY") << text_of(busy);
  EXPECT_EQ(message_of(busy), "Too many data writes are queued; retry");
  EXPECT_EQ(text_of(at(at(at(busy, "error"), "data"), "details")), R"({"retryable":true})");
  const Value pong = c.answer(ids.back());
  EXPECT_EQ(at(at(pong, "result"), "pong"), Value(true)) << text_of(pong);
  EXPECT_TRUE(c.answers.empty());
  hold.end();
  sender.join();
  const Value first = c.answer(ids[0]);
  EXPECT_EQ(at(at(first, "result"), "ref").get_string().value_or("").size(), 74u) << text_of(first);
  for (std::size_t i = 1; i < 4096; ++i) {
    const Value env = c.answer(ids[i]);
    ASSERT_EQ(at(at(env, "result"), "changed"), Value(false)) << i << " " << text_of(env);
  }
}

// A read answers at most 6 MiB of values: what does not fit is listed as
// missing, both from the value cache and through the writer after a reopen.
TEST(StoredData, AReadStaysWithinItsByteBudget) {
  Session w("budget.qorproject");
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  std::vector<std::string> refs;
  for (char ch : std::string("abcdefg")) {
    const Value env = c.call_text("data.put", fmt::format(R"({{"value":"{}"}})", std::string(1000000, ch)));
    ASSERT_NE(env.find("result"), nullptr) << code_of(env);
    refs.push_back(str(at(at(env, "result"), "ref")));
  }
  // The values are kept by a key each, so that the reopen still holds them.
  for (std::size_t i = 0; i < refs.size(); ++i)
    ASSERT_NE(
        c.call_text(
             "intent.submit",
             fmt::format(
                 R"({{"command":"entity.setData","params":{{"target":{{"kind":"project"}},"key":"com.acme/v{}","ref":"{}"}}}})",
                 i, refs[i]))
            .find("result"),
        nullptr);
  std::string list = "[";
  for (std::size_t i = 0; i < refs.size(); ++i) list += fmt::format(R"({}"{}")", i ? "," : "", refs[i]);
  list += "]";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "from the cache" : "through the writer");
    const Value got = c.ok("data.get", fmt::format(R"({{"refs":{}}})", list));
    EXPECT_EQ(at(got, "values").get_object()->size(), 6u);
    EXPECT_EQ(text_of(at(got, "missing")), fmt::format(R"(["{}"])", refs[6]));
    c.ok("project.save");
    reopen(c, pkg);
  }
}

// A switch of document waits up to 2 s for a write held at the writer,
// refusing new writes, switches and exports meanwhile, then abandons the write and
// proceeds.
TEST(StoredData, ASwitchWaitsForDataWritesThenAbandonsThem) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_HOLD_OP");
  // The writer holds the data write until a byte comes through the FIFO.
  TempDir hold;
  const fs::path fifo = hold.path / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  qor_ffi::Fd release(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(release);
  Session w("switch.qorproject", {{"QOR_LAB_WRITER_HOLD_OP", "putData"}, {"QOR_LAB_WRITER_HOLD_FIFO", fifo.string()}});
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  std::vector<std::uint64_t> ids;
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"entity.putData", fmt::format(R"({{"target":{},"key":"com.acme/k","value":1}})", target("track", s.track))},
           {"project.close", "{}"},
           {"entity.putData", fmt::format(R"({{"target":{},"key":"com.acme/j","value":1}})", target("track", s.track))},
           {"project.close", "{}"},
           {"project.export", fmt::format(R"({{"dest":"{}"}})", (w.songs.path / "copy.qorproject").string())}})
    ids.push_back(c.post(method, *qor_json::parse(params)));
  // The switch gives up on the held write; the writer then goes on.
  EXPECT_TRUE(w.core.engine().wait_err([](const std::string& l) {
    return l == "qor-core: 1 data writes abandoned at a switch of document (the writer did not drain them in time)";
  }));
  ASSERT_EQ(::write(release.get(), "g", 1), 1);
  release.reset();
  std::vector<Value> answers;
  for (auto id : ids) answers.push_back(c.answer(id));
  EXPECT_EQ(code_of(answers[0]), "WRITE_ABANDONED") << text_of(answers[0]);
  EXPECT_EQ(message_of(answers[0]), "The document closed before this data write reached it");
  EXPECT_EQ(text_of(at(at(at(answers[0], "error"), "data"), "details")), R"({"retryable":true})");
  EXPECT_EQ(at(at(answers[1], "result"), "success"), Value(true)) << text_of(answers[1]);
  EXPECT_EQ(message_of(answers[2]), "The project is closing; retry the data write after the switch");
  EXPECT_EQ(text_of(at(at(at(answers[2], "error"), "data"), "details")), R"({"retryable":true,"why":"closing"})");
  EXPECT_EQ(message_of(answers[3]), "The project is closing; retry");
  // An export would copy a package that is about to close.
  EXPECT_EQ(code_of(answers[4]), "ENGINE_BUSY") << text_of(answers[4]);
  EXPECT_EQ(message_of(answers[4]), "The project is closing; retry");
  EXPECT_EQ(text_of(at(at(at(answers[4], "error"), "data"), "details")), R"({"retryable":true,"why":"closing"})");
}

// A stop with writes of one key still waiting counts the queued ones; the
// write already at the writer is not one of them.
TEST(StoredData, AStopCountsTheQueuedDataWritesItAbandons) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_DELAY_MS");
  Session w("stop.qorproject", {{"QOR_LAB_WRITER_DELAY_MS", "1500"}});
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  for (int i = 0; i < 3; ++i)
    (void)c.post("entity.putData", *qor_json::parse(fmt::format(R"({{"target":{},"key":"com.acme/k","value":{}}})",
                                                                target("track", s.track), i)));
  c.ok("system.ping");
  EXPECT_EQ(w.core.stop(), 0);
  std::vector<std::string> lines;
  for (const auto& l : w.core.engine().err_lines())
    if (l.starts_with("qor-core: stop: data writes")) lines.push_back(l);
  EXPECT_EQ(lines,
            std::vector<std::string>{
                "qor-core: stop: data writes in flight abandoned (2 queued): their values are not in the document"});
}

// A cache value lives beside the package's truth, never over it.
TEST(StoredData, TheCacheKeepsValuesThatAreNotTruth) {
  Session w("cache.qorproject");
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  const std::string t = target("scene", s.scene);
  auto put_cache = [&](std::string_view value) {
    return fmt::format(R"({{"target":{},"key":"com.acme/peaks","value":{},"persist":"cache"}})", t, value);
  };
  EXPECT_EQ(text_of(c.ok("entity.putData", put_cache(R"({"p":[1, 2]})"))), R"({"cached":true})");
  EXPECT_EQ(
      text_of(c.ok("entity.getCache", fmt::format(R"({{"target":{},"keys":["com.acme/peaks","com.acme/none"]}})", t))),
      sorted(
          R"({"values":{"com.acme/peaks":{"p":[1,2]},"com.acme/none":null},"refs":{"com.acme/none":null,"com.acme/peaks":null},"pending":[],"missing":[]})"));
  EXPECT_EQ(slurp(pkg / ".cache/plugin-data/com.acme/scene" / s.scene / "peaks.json"), R"({"p":[1,2]})");
  EXPECT_EQ(text_of(c.ok("entity.putData", put_cache("null"))), R"({"cached":true})");
  EXPECT_TRUE(
      eventually([&] { return !fs::exists(pkg / ".cache/plugin-data/com.acme/scene" / s.scene / "peaks.json"); }));
  // A stored write of the key removes its cached value.
  c.ok("entity.putData", put_cache("3"));
  ASSERT_NE(put(c, t, "com.acme/peaks", "4").find("result"), nullptr);
  EXPECT_EQ(text_of(
                at(c.ok("entity.getCache", fmt::format(R"({{"target":{},"keys":["com.acme/peaks"]}})", t)), "values")),
            R"({"com.acme/peaks":null})");
}

}  // namespace stored_data

namespace stored_data {

/// The value a key of an entity holds, read back.
std::string value_at(Client& c, std::string_view kind, const std::string& id, std::string_view key) {
  return text_of(at(at(get(c, target(kind, id), fmt::format(R"(["{}"])", key)), "values"), key));
}
std::string ref_at(Client& c, std::string_view kind, const std::string& id, std::string_view key) {
  return str(at(at(get(c, target(kind, id), fmt::format(R"(["{}"])", key)), "refs"), key));
}

// A copy whose data names the ids it copies gets values naming the new ids;
// data naming nothing copied is shared as it is; the source keeps its own.
TEST(StoredData, CopiesRewriteTheDataThatNamesWhatTheyCopy) {
  Session w("copies.qorproject");
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  const std::string other = id_of(c.ok("scene.create", R"({"name":"Chorus","deckId":"loop-a"})"));
  const std::string self = fmt::format(R"({{"me":"{}","scene":"{}"}})", s.track, s.scene);
  ASSERT_NE(put(c, target("track", s.track), "com.acme/self", self).find("result"), nullptr);
  ASSERT_NE(put(c, target("track", s.track), "com.acme/plain", R"({"gain":2})").find("result"), nullptr);
  ASSERT_NE(
      put(c, target("scene", s.scene), "com.acme/lead", fmt::format(R"({{"lead":"{}"}})", s.track)).find("result"),
      nullptr);

  const std::string copy =
      str(at(c.ok("track.copyToScene", fmt::format(R"({{"sourceTrackId":"{}","destSceneId":"{}"}})", s.track, other)),
             "trackId"));
  ASSERT_EQ(copy.size(), 36u);
  EXPECT_EQ(value_at(c, "track", copy, "com.acme/self"),
            sorted(fmt::format(R"({{"me":"{}","scene":"{}"}})", copy, s.scene)));
  EXPECT_EQ(value_at(c, "track", s.track, "com.acme/self"), sorted(self)) << "the source's value changed";
  EXPECT_EQ(ref_at(c, "track", copy, "com.acme/plain"), ref_at(c, "track", s.track, "com.acme/plain"));
  const Value copied = find_by_id(at(c.ok("project.snapshot"), "project"), copy);
  const Value ids = at(at(at(copied, "data"), "com.acme/self"), "ids");
  ASSERT_NE(ids.get_array(), nullptr);
  EXPECT_EQ(ids.get_array()->size(), 2u);
  EXPECT_NE(std::find(ids.get_array()->begin(), ids.get_array()->end(), Value(copy)), ids.get_array()->end())
      << text_of(ids);

  // A scene duplicate rewrites the scene's value that names its track.
  const std::string dup = str(
      at(c.ok("scene.duplicate", fmt::format(R"({{"sourceSceneId":"{}","newName":"Verse 2"}})", s.scene)), "sceneId"));
  ASSERT_EQ(dup.size(), 36u);
  const Value dup_scene = find_by_id(at(c.ok("project.snapshot"), "project"), dup);
  ASSERT_EQ(at(dup_scene, "tracks").get_array()->size(), 1u);
  const std::string dup_track = str(at(item(at(dup_scene, "tracks"), 0), "id"));
  EXPECT_EQ(value_at(c, "scene", dup, "com.acme/lead"), sorted(fmt::format(R"({{"lead":"{}"}})", dup_track)));
  EXPECT_EQ(value_at(c, "track", dup_track, "com.acme/self"),
            sorted(fmt::format(R"({{"me":"{}","scene":"{}"}})", dup_track, dup)));
  // Undo takes the copy back whole.
  c.ok("intent.undo");
  EXPECT_EQ(find_by_id(at(c.ok("project.snapshot"), "project"), dup), Value());
}

// An inserted track brings only values this engine put, with their own lists.
TEST(StoredData, InsertedEntitiesCarryOnlyValuesThisEnginePut) {
  Session w("native.qorproject");
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  const std::string ref = str(at(c.ok("data.put", R"({"value":{"x":1}})"), "ref"));
  const std::string unknown = "data/" + std::string(64, 'a') + ".json";
  auto insert = [&](const std::string& entry) {
    return c.call_text(
        "intent.submit",
        fmt::format(R"({{"command":"track.insert","params":{{"sceneId":"{}","index":0,"clip":{{"notes":[]}},)"
                    R"("track":{{"name":"T","role":null,"kind":"midi","busId":null,"levelDb":0,"pan":0,)"
                    R"("muted":false,"soloed":false,"chain":[],"audioClips":[],"data":{{"com.acme/k":{}}}}}}}}})",
                    s.scene, entry));
  };
  const Value missing = insert(fmt::format(R"({{"ref":"{}","blobs":[],"ids":[],"undo":true}})", unknown));
  EXPECT_EQ(code_of(missing), "BLOB_MISSING") << text_of(missing);
  EXPECT_EQ(message_of(missing), unknown + " is not a value this core put lately: data.put it first");
  EXPECT_EQ(text_of(at(at(at(missing, "error"), "data"), "details")),
            sorted(fmt::format(R"({{"pointer":"/data/com.acme/k","ref":"{}"}})", unknown)));
  const Value wrong = insert(fmt::format(R"({{"ref":"{}","blobs":[],"ids":["{}"],"undo":true}})", ref, s.scene));
  EXPECT_EQ(message_of(wrong), "Invalid params: /data/com.acme/k: blobs and ids are not the value's (data.put's reply)")
      << text_of(wrong);
  const Value good = insert(fmt::format(R"({{"ref":"{}","blobs":[],"ids":[],"undo":true}})", ref));
  EXPECT_NE(good.find("result"), nullptr) << text_of(good);
}

}  // namespace stored_data

namespace stored_data {

// A retryable refusal of a key's write refuses the writes queued behind it
// too, so that no later write overtakes the one the client sends again.
TEST(StoredData, ARetryableRefusalFailsTheWritesQueuedBehindIt) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_DATA_UNDO_FAULT and QOR_LAB_WRITER_DELAY_MS");
  Session w("retry.qorproject", {{"QOR_LAB_DATA_UNDO_FAULT", "1"}, {"QOR_LAB_WRITER_DELAY_MS", "40"}});
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  const std::string t = target("track", s.track);
  const auto answers =
      c.pipeline({{"entity.putData", fmt::format(R"({{"target":{},"key":"com.acme/a","value":1}})", t)},
                  {"entity.putData", fmt::format(R"({{"target":{},"key":"com.acme/a","value":2}})", t)},
                  {"entity.putData", fmt::format(R"({{"target":{},"key":"com.acme/b","value":3}})", t)}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(code_of(answers[i]), "WRITER_BUSY") << text_of(answers[i]);
    EXPECT_EQ(message_of(answers[i]), "An undo is waiting; retry the data write");
    EXPECT_EQ(text_of(at(at(at(answers[i], "error"), "data"), "details")), R"({"retryable":true})");
  }
  EXPECT_NE(answers[2].find("result"), nullptr) << "another key's write failed with it: " << text_of(answers[2]);
  EXPECT_EQ(text_of(at(get(c, t, R"(["com.acme/a","com.acme/b"])"), "values")),
            R"({"com.acme/a":null,"com.acme/b":3})");
  EXPECT_NE(put(c, t, "com.acme/a", "2").find("result"), nullptr) << "the fault is spent after one use";
}

}  // namespace stored_data

namespace stored_data {

// After a reopen nothing is known lately: setting a reference asks the writer
// to confirm the value, and one the package does not hold is refused.
TEST(StoredData, AReferenceSetAfterAReopenIsConfirmedByTheWriter) {
  Session w("confirm.qorproject");
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  const std::string ref = str(at(c.ok("data.put", R"({"value":[1,2,3]})"), "ref"));
  c.ok("project.save");
  reopen(c, pkg);
  auto set = [&](const std::string& r) {
    return c.call_text(
        "intent.submit",
        fmt::format(R"({{"command":"entity.setData","params":{{"target":{},"key":"com.acme/k","ref":"{}"}}}})",
                    target("scene", s.scene), r));
  };
  const std::string absent = "data/" + std::string(64, 'b') + ".json";
  const Value refused = set(absent);
  EXPECT_EQ(code_of(refused), "BLOB_MISSING") << text_of(refused);
  const Value ok = set(ref);
  ASSERT_NE(ok.find("result"), nullptr) << text_of(ok);
  EXPECT_EQ(text_of(at(at(ok, "result"), "result")), "{}");
  EXPECT_EQ(value_at(c, "scene", s.scene, "com.acme/k"), "[1,2,3]");
}

}  // namespace stored_data

namespace stored_data {

// A copy whose rewrite would pass the size limit, or does not finish in
// time, copies nothing.
TEST(StoredData, ACopyTooLargeOrTooSlowCopiesNothing) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_COPY_LIMIT, QOR_LAB_COPY_TIMEOUT_MS and QOR_LAB_WRITER_DELAY_MS");
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string code, message;
  };
  const std::vector<Row> rows = {
      {"too large", {{"QOR_LAB_COPY_LIMIT", "10"}}, "COPY_TOO_LARGE", ""},
      {"too slow",
       {{"QOR_LAB_COPY_TIMEOUT_MS", "100"}, {"QOR_LAB_WRITER_DELAY_MS", "400"}},
       "COPY_TIMEOUT",
       "the copy's data rewrite did not finish in time: nothing was copied"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Session w("limits.qorproject", r.env);
    ASSERT_TRUE(w.core.started);
    auto [c, s, pkg] = w.parts();
    const std::string value = fmt::format(R"({{"me":"{}"}})", s.track);
    ASSERT_NE(put(c, target("track", s.track), "com.acme/self", value).find("result"), nullptr);
    const std::uint64_t seq = at(c.ok("project.snapshot"), "seq").get_u64().value_or(0);
    const Value env = c.call_text("track.copyToScene",
                                  fmt::format(R"({{"sourceTrackId":"{}","destSceneId":"{}"}})", s.track, s.scene));
    EXPECT_EQ(code_of(env), r.code) << text_of(env);
    if (r.message.empty()) {
      EXPECT_EQ(message_of(env),
                fmt::format("the copy would rewrite {} bytes of data (at most 10): nothing was copied", value.size()));
    } else {
      EXPECT_EQ(message_of(env), r.message);
    }
    EXPECT_EQ(at(c.ok("project.snapshot"), "seq").get_u64(), seq) << "a refused copy changed the document";
  }
}

}  // namespace stored_data

namespace stored_data {

// While a save-as copies the project, a read the value cache answers goes
// through and one that needs the writer is refused, retryable.
TEST(StoredData, ASaveAsLetsOnlyCachedReadsThrough) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_DELAY_MS");
  Session w("saveas.qorproject", {{"QOR_LAB_WRITER_DELAY_MS", "300"}});
  ASSERT_TRUE(w.core.started);
  auto [c, s, pkg] = w.parts();
  const std::string a = str(at(c.ok("data.put", R"({"value":"a"})"), "ref"));
  const std::string b = str(at(c.ok("data.put", R"({"value":"b"})"), "ref"));
  reopen(c, pkg);
  c.ok("data.get", fmt::format(R"({{"refs":["{}"]}})", a));
  const auto answers = c.pipeline(
      {{"project.saveAs", fmt::format(R"({{"path":"{}"}})", (pkg.parent_path() / "copy.qorproject").string())},
       {"data.get", fmt::format(R"({{"refs":["{}"]}})", a)},
       {"data.get", fmt::format(R"({{"refs":["{}"]}})", b)}});
  EXPECT_EQ(text_of(at(answers[1], "result")), sorted(fmt::format(R"({{"values":{{"{}":"a"}},"missing":[]}})", a)));
  EXPECT_EQ(code_of(answers[2]), "ENGINE_BUSY") << text_of(answers[2]);
  EXPECT_EQ(message_of(answers[2]), "A save-as is copying the project; retry the read");
  EXPECT_NE(answers[0].find("result"), nullptr) << text_of(answers[0]);
}

}  // namespace stored_data
