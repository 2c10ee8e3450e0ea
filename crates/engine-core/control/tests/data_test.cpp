/*
 * Checks how stored data values are cached, read within a byte budget, kept from collection and
 * named on disk. Reads are rendered from items that carry their bytes or point into a list the
 * writer delivered; what does not fit or is absent is listed as missing. The collection tests
 * share one DataState, whose known entries, recorded sizes and running jobs together decide what
 * stays. The rest covers target keys and cache paths, the directory-name escaping those paths
 * show, and the wire form of failures. Most cases pass plain values and fixed times, so no writer
 * runs here.
 */
#include <gtest/gtest.h>

#include <memory>

#include "qor_engine_core/persistence/data.hpp"
#include "qor_engine_core/persistence/side_dir.hpp"
#include "qor_json/read.hpp"
#include "test_values.hpp"

namespace data_test {

using qor_engine_core_testing::bytes;
using qor_engine_core_testing::js;

using namespace qor_engine_core::data;
using namespace std::chrono_literals;
using qor_json::Value;
using qor_model::entity_data::DataTarget;
using qor_model::uuid::Uuid;

/// A JSON string of n bytes, made in place: the cache's cases hold hundreds of megabytes.
Bytes sized(std::size_t n) {
  // The quotes overwrite the first and last characters, so the length is exactly n. A valid JSON
  // string needs n of at least 2.
  std::string s(n, 'x');
  s.front() = s.back() = '"';
  return bytes(std::move(s));
}

TEST(DataCache, EvictsTheLeastRecentAndNeverCachesAValueAboveTheCap) {
  Lru lru;
  lru.put("a", sized(kCacheCap / 2));
  lru.put("b", sized(kCacheCap / 4));
  // Reading counts as use: this moves b to the least recent place and decides which entry goes
  // next.
  EXPECT_TRUE(lru.get("a"));  // a is now the most recent
  // The three would take 1.25 times the cap. Dropping b, a quarter, leaves exactly the cap, which
  // is allowed.
  lru.put("c", sized(kCacheCap / 2));
  EXPECT_TRUE(lru.contains("a"));
  EXPECT_FALSE(lru.contains("b"));
  EXPECT_EQ(lru.bytes(), kCacheCap);

  // A value one byte too large is turned away before anything is evicted for it, so a and c both
  // stay.
  lru.put("huge", sized(kCacheCap + 1));
  EXPECT_FALSE(lru.contains("huge"));
  EXPECT_EQ(lru.size(), 2u);
  Bytes held = lru.get("a");
  // A value of exactly the cap is accepted, and making room for it pushes out both other entries.
  lru.put("whole", sized(kCacheCap));
  EXPECT_EQ(lru.size(), 1u);
  EXPECT_EQ(lru.bytes(), kCacheCap);
  EXPECT_EQ(held->size(), kCacheCap / 2);  // an answer still holding evicted bytes keeps them

  lru.put("whole", bytes("1"));  // a new value for a path replaces the old one's bytes
  EXPECT_EQ(lru.bytes(), 1u);
  EXPECT_FALSE(lru.get("missing"));
}

// Part of the outbox room is kept back: 2.5 MiB of room leaves 0.5 MiB, and 1000 bytes leave 0
// instead of wrapping below zero. Large rooms stop at kReadMax, and a smaller limit from the
// caller, such as 12, wins.
TEST(DataRead, BudgetFromTheOutboxRoom) {
  EXPECT_EQ(budget(std::nullopt, 2621440), 524288u);
  EXPECT_EQ(budget(std::nullopt, 1000), 0u);
  EXPECT_EQ(budget(std::nullopt, 100u << 20), kReadMax);
  EXPECT_EQ(budget(12, 100u << 20), 12u);
}

TEST(DataRead, PathReadAnswersEachPathOnceWithinTheBudget) {
  std::vector<PathItem> items{{"data/a.json", sized(600 * 1024)}, {"data/b.json", sized(100 * 1024)},
                              {"data/b.json", sized(100 * 1024)}, {"data/c.json", nullptr}};
  // The budget is 524288 bytes. a.json takes 614400 and is missing, yet the read goes on and
  // b.json, 102400 bytes, still fits. Its second mention adds nothing, and c.json has no bytes, so
  // it is missing too.
  auto text = render_read(Read{items}, {}, {}, budget(std::nullopt, 2621440));
  auto v = qor_json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("values")->as_object().size(), 1u);
  EXPECT_TRUE(v->find("values")->find("data/b.json"));
  EXPECT_EQ(*v->find("missing"), js(R"(["data/a.json","data/c.json"])"));

  // A size the package lists counts instead of the bytes' length.
  std::vector<PathItem> small{{"data/x.json", bytes("{\"k\":1}")}, {"data/y.json", bytes("[1,2]")}};
  // x.json is only 7 bytes long and would fit in 10, but its listed size of 100 rules it out;
  // y.json counts its own 5 bytes.
  EXPECT_EQ(render_read(Read{small}, {}, {{"data/x.json", 100}}, 10),
            R"({"values":{"data/y.json":[1,2]},"missing":["data/x.json"]})");
}

TEST(DataRead, KeyReadListsRefsPendingAndMissing) {
  std::vector<KeyItem> items{
      {"z/last", std::string("data/1.json"), nullptr, 0, false},       // delivered by the writer
      {"a/none", std::nullopt, nullptr, std::nullopt, false},          // no entry: null, not missing
      {"m/queued", std::string("data/2.json"), bytes("\"old\""), std::nullopt, true},
      {"b/gone", std::string("data/3.json"), nullptr, 1, false},       // the writer delivered nothing
  };
  // An item's number is its index in this list: 0 gives z/last its object and 1 gives b/gone a
  // null, which makes it missing. Values keep the order of the request, while refs come out sorted
  // by key.
  const std::vector<Bytes> delivered{bytes("{\"v\":1}"), nullptr};
  EXPECT_EQ(render_read(Read{items}, delivered, {}, 1000),
            R"({"values":{"z/last":{"v":1},"a/none":null,"m/queued":"old","b/gone":null},)"
            R"("refs":{"a/none":null,"b/gone":"data/3.json","m/queued":"data/2.json","z/last":"data/1.json"},)"
            R"("pending":["m/queued"],"missing":["b/gone"]})");
  // Over the budget the bytes are dropped and the key is missing.
  auto tight = js(render_read(Read{items}, delivered, {}, 5));
  EXPECT_TRUE(tight.find("values")->find("z/last")->is_null());
  EXPECT_EQ(*tight.find("missing"), js(R"(["z/last","b/gone"])"));
}

// The total bounds every check of the document's data bytes: it must follow
// each size set, replaced and forgotten.
TEST(DataCollection, RecordedSizesKeepTheirTotal) {
  Sizes sizes{{"data/a.json", 5}, {"data/b.json", 7}};
  EXPECT_EQ(sizes.total(), 12u);
  // The total runs 12, then 112 with c.json, then 108 as a.json falls from 5 to 1, and 101 once
  // b.json's 7 are gone.
  sizes.set("data/c.json", 100);
  sizes.set("data/a.json", 1);  // replaced, not added
  EXPECT_EQ(sizes.total(), 108u);
  sizes.erase(sizes.find("data/b.json"));
  EXPECT_EQ(sizes.total(), 101u);
  DataState st;
  st.sizes = {{"data/kept.json", 3}, {"data/stray.json", 4}};
  // No entry is known here, so only the path passed as kept survives; pruning has to lower the
  // total as well as remove the row.
  st.prune(GcTime{0}, kGrace, {"data/kept.json"});
  EXPECT_EQ(st.sizes.total(), 3u);
}

TEST(DataCollection, WhatStaysLiveForTheGracePeriod) {
  DataState st;
  // A fixed instant, so the ages below are exact: one hour lies within the grace period and 48
  // hours beyond it.
  const GcTime now{1'000'000'000'000};
  st.known["data/young.json"] = Known{{"audio/" + std::string(64, 'a') + ".wav"}, {}, now - 1h};
  st.known["data/old.json"] = Known{{"audio/" + std::string(64, 'b') + ".wav"}, {}, now - 48h};
  // An entry dated after now has no age yet and must count as live, not as expired.
  st.known["data/future.json"] = Known{{}, {}, now + 1h};
  st.sizes = {{"data/young.json", 1}, {"data/old.json", 2}, {"data/kept.json", 3}, {"data/stray.json", 4}};
  // Strings inside a job's value are searched for stored paths: the data path becomes live and
  // "plain" is ignored. Job 9 has no value to search, but its id is still reported.
  st.jobs[7] = {Job{std::make_shared<const Value>(js(R"({"x":["data/)" + std::string(64, 'c') + R"(.json","plain"]})"))}};
  st.jobs[9] = {Job{nullptr}};

  // gc_live applies the grace period itself, so an expired entry is not live even before prune
  // removes it.
  auto before = st.gc_live(now, kGrace);
  EXPECT_FALSE(before.first.contains("data/old.json"));  // already past the grace period

  st.prune(now, kGrace, {"data/kept.json"});
  EXPECT_FALSE(st.known.contains("data/old.json"));
  EXPECT_TRUE(st.known.contains("data/future.json"));
  // A size row stays if its path is passed as kept or is still known: kept.json by the first rule,
  // young.json by the second. The old and the stray rows meet neither.
  EXPECT_EQ(st.sizes, (std::map<std::string, std::uint64_t>{{"data/kept.json", 3}, {"data/young.json", 1}}));

  auto [live, ids] = st.gc_live(now, kGrace);
  // A live entry brings in its own path and the paths it refers to, here the young entry's audio
  // file. kept.json is not in this set, since prune does not remember what the caller passed as
  // kept.
  EXPECT_EQ(live, (std::set<std::string>{"audio/" + std::string(64, 'a') + ".wav", "data/" + std::string(64, 'c') + ".json",
                                          "data/future.json", "data/young.json"}));
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{7, 9}));
  // A day later the young entry's grace is over too.
  EXPECT_FALSE(st.gc_live(now + 24h, kGrace).first.contains("data/young.json"));
  // Once its file is collected the entry must be forgotten, or the state would go on listing a
  // path that is gone.
  st.collected("data/young.json");
  EXPECT_FALSE(st.known.contains("data/young.json"));
}

TEST(DataTargets, KeysCachePathsAndEntries) {
  const Uuid pid(1, 2), sid(3, 4), tid(5, 6);
  EXPECT_EQ(target_key(DataTarget{DataTarget::Kind::Scene, sid}, pid), "scene:" + sid.str());
  // A project target carries no id of its own, so the key takes the project id passed beside it.
  EXPECT_EQ(target_key(DataTarget{DataTarget::Kind::Project, std::nullopt}, pid), "project:" + pid.str());
  // The key is cut at its last slash: "com.vendor/cache" becomes one escaped directory and "state"
  // the file name. A key without a slash has an empty first part, which is written as "%".
  EXPECT_EQ(cache_rel(DataTarget{DataTarget::Kind::Track, tid}, pid, "com.vendor/cache/state"),
            "com.vendor%2Fcache/track/" + tid.str() + "/state.json");
  EXPECT_EQ(cache_rel(DataTarget{DataTarget::Kind::Project, std::nullopt}, pid, "plain"),
            "%/project/" + pid.str() + "/plain.json");
  // No key can make a part that climbs or is empty.
  EXPECT_EQ(cache_rel(DataTarget{DataTarget::Kind::Scene, sid}, pid, "../.."), "%2E./scene/" + sid.str() + "/%2E..json");

  qor_model::types::Project doc;
  doc.id = pid;
  auto scene = std::make_shared<qor_model::types::Scene>();
  scene->id = sid;
  auto deck = std::make_shared<qor_model::types::Deck>();
  deck->scenes.push_back(scene);
  doc.decks = {deck, std::make_shared<qor_model::types::Deck>()};
  // A target that exists but has no such entry is a success holding a null pointer; an unknown
  // target is an error. Callers have to tell the two apart.
  EXPECT_EQ(*doc_entry(doc, DataTarget{DataTarget::Kind::Scene, sid}, "k"), nullptr);
  auto other = doc_entry(doc, DataTarget{DataTarget::Kind::Project, Uuid(9, 9)}, "k");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().data->find("errorCode")->as_string(), "NOT_FOUND");
  EXPECT_EQ(other.error().data->find("details")->find("kind")->as_string(), "project");
  auto track = doc_entry(doc, DataTarget{DataTarget::Kind::Track, tid}, "k");
  // The document has no tracks, so the lookup fails and the error names the kind of target that
  // was not found.
  ASSERT_FALSE(track);
  EXPECT_EQ(track.error().data->find("details")->find("kind")->as_string(), "track");
}

TEST(SideDir, OneToOneAndAlwaysOneComponent) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The percent sign is escaped itself, and each escape has two hex digits after it, so a bare "%"
  // can only mean the empty name. Only a leading dot is escaped, which is enough to break "." and
  // "..". Other characters go byte by byte: é is two bytes in UTF-8.
  const Case cases[] = {{"", "%"}, {".", "%2E"}, {"..", "%2E."}, {"a/b", "a%2Fb"}, {"50%", "50%25"},
                        {"x.y-z_1", "x.y-z_1"}, {"é", "%C3%A9"}};
  for (const auto& c : cases) EXPECT_EQ(qor_engine_core::side::side_dir(c.in), c.out) << c.in;
  // The names differ only in their 300th byte, far past the 200 byte limit, so simply cutting them
  // short would give both the same directory.
  const std::string long_a(300, 'a'), long_b = std::string(299, 'a') + "b";
  EXPECT_LE(qor_engine_core::side::side_dir(long_a).size(), 200u);
  EXPECT_NE(qor_engine_core::side::side_dir(long_a), qor_engine_core::side::side_dir(long_b));
}

TEST(DataErrors, FailuresAsWireErrors) {
  using qor_engine_core::writer::DataFail;
  auto unheld = fail_rpc(DataFail{DataFail::Unheld{"/value/a", "audio/x.wav"}});
  EXPECT_EQ(unheld.message, "the value names audio/x.wav, which this project does not hold");
  EXPECT_EQ(*unheld.data, js(R"({"details":{"pointer":"/value/a","ref":"audio/x.wav"},"errorCode":"BLOB_MISSING"})"));
  auto ro = fail_rpc(DataFail{DataFail::ReadOnly{"the package takes no writes"}});
  EXPECT_EQ(ro.message, "The project is read-only: the package takes no writes");
  auto missing = fail_rpc(DataFail{DataFail::MissingBlob{"data/x.json"}});
  EXPECT_EQ(missing.data->find("errorCode")->as_string(), "BLOB_MISSING");
  auto model = fail_rpc(DataFail{DataFail::Model{qor_model::error::ModelError::params("/value", "too deep")}});
  EXPECT_EQ(model.code, -32602);
  EXPECT_EQ(model.message, "Invalid params: /value: too deep");

  EXPECT_TRUE(retryable(busy("A save-as is copying the project; retry the read")));
  // This error has no details and so no retryable flag, yet it counts as retryable: its code alone
  // is enough.
  EXPECT_TRUE(retryable(qor_wire::codes::RpcError::typed("WRITER_BUSY", "x")));
  EXPECT_FALSE(retryable(ro));
  // The argument is the instant the wait began, 1500 ms ago. Time passes before the error is
  // built, so waitedMs has a lower bound and no exact value.
  auto t = copy_timeout(std::chrono::steady_clock::now() - 1500ms);
  EXPECT_EQ(t.message, "the copy's data rewrite did not finish in time: nothing was copied");
  EXPECT_GE(t.data->find("details")->find("waitedMs")->as_number().u, 1500u);
}

}  // namespace data_test
