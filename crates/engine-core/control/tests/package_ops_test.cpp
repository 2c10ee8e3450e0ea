/*
 * Runs the package operations against a real package in a scratch folder and checks both the value
 * each call returns and what is left on disk. A Target pairs the package with a flag for whether
 * it takes writes, and nearly every group of operations is tried with that flag off as well.
 * Content goes into files named by the SHA-256 of their bytes, so the tests work out the expected
 * paths themselves. Entity data also passes through a Holds map from ticket to paths, which put,
 * confirm and remap fill and which the collection reads and releases. The collection tests pass in
 * their own clock, so they never wait for a file to age.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "package_fixture.hpp"
#include "qor_engine_core/persistence/fx_state.hpp"
#include "qor_engine_core/persistence/package_ops.hpp"
#include "qor_json/read.hpp"
#include "qor_package/chunk_index.hpp"
#include "qor_package/hash.hpp"
#include "test_values.hpp"

namespace package_ops_test {

using qor_engine_core_testing::bytes;
using qor_engine_core_testing::js;

using namespace qor_engine_core::package_ops;
using qor_engine_core_testing::slurp;
using qor_engine_core_testing::spit;
using qor_json::Value;
namespace fs = std::filesystem;


// The scratch folder is declared before the package because the package's initializer calls
// s.dir(). Members are destroyed in reverse order, so the package also goes before the folder it
// lives in.
class Ops : public ::testing::Test {
 protected:
  Target writable() { return Target{&pkg, true}; }
  fs::path root() const { return pkg.root(); }
  // For key "k/v.json" this is .cache/plugin-data/k/v.json under the package root. Use it with
  // relative keys only: joining an absolute path with fs::path drops everything to its left.
  fs::path cache(std::string_view key) const { return root() / ".cache/plugin-data" / key; }
  qor_engine_core_testing::Scratch s;
  qor_package::package::Package pkg = qor_engine_core_testing::make_package(s.dir() / "ops.qorproject");
};

// ---- cache files ----

TEST_F(Ops, CacheFilesRoundTripThroughATemporaryBeside) {
  cache_write(writable(), "p/project/x/state.json", bytes(R"({"a":1})"));
  EXPECT_EQ(slurp(cache("p/project/x/state.json")), R"({"a":1})");
  EXPECT_FALSE(fs::exists(cache("p/project/x/state.json.tmp")));
  auto back = cache_read(&pkg, "p/project/x/state.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, R"({"a":1})");

  // Null content asks for removal of the file, which is how a cache entry is dropped; there is no
  // separate remove call.
  cache_write(writable(), "p/project/x/state.json", nullptr);
  EXPECT_FALSE(fs::exists(cache("p/project/x/state.json")));
  ::testing::internal::CaptureStderr();
  cache_write(writable(), "p/project/x/never.json", nullptr);  // absent counts as removed
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Ops, CacheReadsOnlyCanonicalFilesWithinTheirCap) {
  // The folder is made by hand since these files are planted with spit and not through
  // cache_write, which lets the test store content the writer might not produce.
  fs::create_directories(cache("k"));
  // {"v":"…"} is 8 bytes around the text.
  spit(cache("k/exact.json"), R"({"v":")" + std::string(kCacheFileCap - 8, 'x') + R"("})");
  // One byte more than the file above: 8 bytes around kCacheFileCap - 7 characters make
  // kCacheFileCap + 1, the smallest size that must be refused.
  spit(cache("k/over.json"), R"({"v":")" + std::string(kCacheFileCap - 7, 'x') + R"("})");
  // Valid JSON, but the space after the colon is not in the canonical form, so the reader has to
  // treat the file as unusable.
  spit(cache("k/spaced.json"), R"({"v": 1})");
  // The link's target is canonical and small, so being a link is the only ground for refusing it.
  spit(s.dir() / "elsewhere.json", R"({"v":1})");
  fs::create_symlink(s.dir() / "elsewhere.json", cache("k/link.json"));
  auto exact = cache_read(&pkg, "k/exact.json");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kCacheFileCap);
  EXPECT_FALSE(cache_read(&pkg, "k/over.json"));
  EXPECT_FALSE(cache_read(&pkg, "k/spaced.json"));
  EXPECT_FALSE(cache_read(&pkg, "k/link.json"));
  EXPECT_FALSE(cache_read(&pkg, "k/absent.json"));
  // The same key was read successfully above, so the null package alone accounts for the empty
  // answer.
  EXPECT_FALSE(cache_read(nullptr, "k/exact.json"));
}

TEST_F(Ops, BadCacheKeysAreRefusedBeforeAnyIo) {
  fs::create_directories(s.dir() / "escape");
  // The keys break the rule in different places: an absolute path, a parent step at the start and
  // in the middle, a doubled slash, and a dot as the first or last name.
  for (const char* key : {"/abs.json", "../escape/x.json", "a/../../escape/x.json", "a//b.json", "./x.json", "a/.",
                          ""}) {
    ::testing::internal::CaptureStderr();
    cache_write(writable(), key, bytes("{}"));
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The whole of stderr is compared, so a bad key yields this one line and no second message
    // from a failed file operation.
    EXPECT_EQ(said, fmt::format("qor-core: writer: cache {}: not a relative path of plain names\n", key)) << key;
    EXPECT_FALSE(cache_read(&pkg, key)) << key;
  }
  EXPECT_TRUE(fs::is_empty(s.dir() / "escape"));
  // Cache writes go through a ".tmp" file beside the target, so a leftover here would betray an
  // attempt even if the final rename had failed.
  EXPECT_FALSE(fs::exists("/abs.json.tmp"));
}

TEST_F(Ops, ALinkedCacheFolderNeverSendsAWriteOutside) {
  const fs::path outside = s.dir() / "outside";
  fs::create_directories(outside);
  // The link is placed first at the cache folder itself and then at its parent, because checking
  // only the last folder would miss the second case.
  for (const char* linked : {".cache/plugin-data", ".cache"}) {
    fs::remove_all(root() / ".cache/plugin-data");
    fs::create_directories(root() / ".cache");
    // A symlink cannot be created over an existing entry, so the real .cache made just above has
    // to go before .cache itself can become the link.
    if (std::string(linked) == ".cache") fs::remove_all(root() / ".cache");
    fs::create_symlink(outside, root() / linked);
    ::testing::internal::CaptureStderr();
    cache_write(writable(), "k/v.json", bytes("{}"));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said.starts_with("qor-core: writer: cache k/v.json: ")) << linked << ": " << said;
    EXPECT_TRUE(fs::is_empty(outside)) << linked;
    // With .cache/plugin-data linked, the key "planted.json" resolves to exactly this file. It
    // holds canonical JSON, so the read has to refuse the link and cannot merely miss the file.
    spit(outside / "planted.json", "{}");
    EXPECT_FALSE(cache_read(&pkg, "planted.json")) << linked;
    // The next round expects the outside folder to be empty, so the planted file must not survive
    // this one.
    fs::remove(outside / "planted.json");
    fs::remove(root() / linked);
  }
}

TEST_F(Ops, APackageThatTakesNoWritesGetsNoCacheFile) {
  ::testing::internal::CaptureStderr();
  cache_write(Target{&pkg, false}, "k/v.json", bytes("{}"));
  // A package that takes no writes is skipped silently, unlike a bad key or a linked folder, which
  // are reported on stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(cache("k/v.json")));
}

// ---- plugin states ----

std::string state_path(std::string_view b) { return "plugin-state/" + qor_package::hash::sha256(b) + ".bin"; }

TEST_F(Ops, StateBlobsLandWhereExpected) {
  bool fault = false;
  EXPECT_TRUE(put_state_blobs(writable(), {}, true, &fault));
  const std::string a = "state-a", b = "state-b";
  // The second pair offers b's bytes under a's path. Blobs are stored in list order and each is
  // checked against its own name, so a is on disk before b is refused; the error gives the
  // computed path first and the requested one second.
  auto bad = put_state_blobs(writable(), {{bytes(a), state_path(a)}, {bytes(b), state_path(a)}}, false, &fault);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), fmt::format("a plugin state hashed to {}, not {}", state_path(b), state_path(a)));
  EXPECT_TRUE(fs::exists(root() / state_path(a)));  // the one before the failure stays

  // The flag makes a single put fail and is cleared by it, so a caller that sets it once gets one
  // refusal and later puts go through again.
  fault = true;
  EXPECT_EQ(put_state_blobs(writable(), {{bytes(a), state_path(a)}}, false, &fault).error(),
            "the plugin-state put was refused (fault)");
  EXPECT_FALSE(fault);
  EXPECT_TRUE(put_state_blobs(writable(), {{bytes(a), state_path(a)}}, true, &fault));
  // With the third argument true the put succeeds although the path names no blob and the target
  // takes no writes, so neither can have been a condition.
  EXPECT_TRUE(put_state_blobs(Target{&pkg, false}, {{bytes("x"), "nonsense"}}, true, &fault));
}

TEST_F(Ops, PluginStatesAnswerPerPath) {
  const std::string a = "hello state";
  ASSERT_TRUE(put_state_blobs(writable(), {{bytes(a), state_path(a)}}, false));
  // Sixty-four hex digits make a well-formed blob name, so the name check passes and the entry is
  // refused for being a link, even though it points at a good blob.
  const std::string link = "plugin-state/" + std::string(64, 'c') + ".bin";
  fs::create_symlink(root() / state_path(a), root() / link);
  const std::string absent = "plugin-state/" + std::string(64, 'd') + ".bin";

  // The answers come back one per path in the order asked, and a refused path does not stop the
  // ones after it. With the last argument false a good blob is only checked and reports its size;
  // with true it is read and delivered as base64.
  auto checked = plugin_states(&pkg, {state_path(a), link, absent, "data/x.json"}, false);
  ASSERT_EQ(checked.size(), 4u);
  EXPECT_EQ(std::get<qor_engine_core::ext_plugins::StateItem::Checked>(
                std::get<qor_engine_core::ext_plugins::StateItem>(checked[0]).v).size,
            a.size());
  EXPECT_EQ(std::get<std::string>(checked[1]), link + ": not a file");
  EXPECT_TRUE(std::get<std::string>(checked[2]).starts_with(absent + ": No such file or directory"));
  EXPECT_EQ(std::get<std::string>(checked[3]), "data/x.json: not a plugin-state blob");

  auto read = plugin_states(&pkg, {state_path(a)}, true);
  const auto& item = std::get<qor_engine_core::ext_plugins::StateItem::Read>(
      std::get<qor_engine_core::ext_plugins::StateItem>(read[0]).v);
  EXPECT_EQ(item.base64, "aGVsbG8gc3RhdGU=");
  // The length counts the raw state, not its encoding: "hello state" is 11 bytes, three full
  // groups and two bytes over, which gives 16 characters ending in one "=".
  EXPECT_EQ(item.len, a.size());

  // "x" is not a plugin-state path, yet it gets the same answer as the good one: the missing
  // package is noticed before the paths are looked at.
  auto none = plugin_states(nullptr, {state_path(a), "x"}, true);
  EXPECT_EQ(std::get<std::string>(none[0]), "no package");
  EXPECT_EQ(std::get<std::string>(none[1]), "no package");
}

TEST_F(Ops, PluginStatesAreDeliveredUpToTheirCap) {
  const std::string exact(kStateCap, 's'), over(kStateCap + 1, 's');
  // Each name hashes its 64 MiB once.
  const std::string exact_path = state_path(exact), over_path = state_path(over);
  // Storing accepts both sizes. The cap applies only when a state is delivered, so a state one
  // byte over it can sit in the package and still be refused on reading.
  ASSERT_TRUE(put_state_blobs(writable(), {{bytes(exact), exact_path}, {bytes(over), over_path}}, false));
  auto r = plugin_states(&pkg, {exact_path, over_path}, true);
  EXPECT_TRUE(std::holds_alternative<qor_engine_core::ext_plugins::StateItem>(r[0]));
  EXPECT_EQ(std::get<std::string>(r[1]), over_path + ": over the state cap");
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(qor_engine_core::fx_state::to_base64(""), "");
  EXPECT_EQ(qor_engine_core::fx_state::to_base64("f"), "Zg==");
  EXPECT_EQ(qor_engine_core::fx_state::to_base64("fo"), "Zm8=");
  EXPECT_EQ(qor_engine_core::fx_state::to_base64("foo"), "Zm9v");
  // The bits of FF FE FD regroup into 63, 63, 59 and 61, giving "//79". The value 63 tells the
  // standard alphabet from the URL-safe one, which has "_" there, and bytes above 7F show up any
  // sign extension of char.
  EXPECT_EQ(qor_engine_core::fx_state::to_base64("\xff\xfe\xfd"), "//79");
}

// ---- entity data ----

TEST_F(Ops, PutDataStoresCanonicalBytesAndHoldsThemPerTicket) {
  Holds holds;
  // The keys are deliberately out of order: the stored form sorts them, and the path below is the
  // hash of the sorted text, not of this one.
  const Value v = js(R"({"z":1,"a":[true,"x"]})");
  auto one = put_data(writable(), holds, 7, v);
  auto two = put_data(writable(), holds, 7, v);
  const auto& d1 = std::get<DataDone>(one.result);
  const auto& d2 = std::get<DataDone>(two.result);
  EXPECT_EQ(d1.path, d2.path);
  EXPECT_EQ(d1.path, "data/" + qor_package::hash::sha256(R"({"a":[true,"x"],"z":1})") + ".json");
  EXPECT_EQ(*d1.bytes, R"({"a":[true,"x"],"z":1})");
  EXPECT_EQ(d1.len, d1.bytes->size());
  // The same value under the same ticket gives one file but two holds, because holds are recorded
  // per call and not merged.
  EXPECT_EQ(holds[7], (std::vector<std::string>{d1.path, d1.path}));

  auto ro = put_data(Target{&pkg, false}, holds, 8, v);
  EXPECT_EQ(std::get<DataFail::ReadOnly>(std::get<DataFail>(ro.result).v).why, "the package takes no writes");
  // contains() is needed here, as indexing with operator[] would insert ticket 8 and hide the
  // answer.
  EXPECT_FALSE(holds.contains(8));
  // Refusing a target that takes no writes is not a failed write, so write_failure stays unset and
  // the caller does not see it as trouble with the disk.
  EXPECT_FALSE(ro.write_failure);
  auto refused = put_data(writable(), holds, 9, Value());
  EXPECT_TRUE(std::holds_alternative<DataFail::Model>(std::get<DataFail>(refused.result).v));

  auto read = read_data(&pkg, {d1.path, "data/nope.json", "audio/x.wav"});
  ASSERT_EQ(read.size(), 3u);
  ASSERT_TRUE(read[0].second);
  EXPECT_EQ(*read[0].second, *d1.bytes);
  EXPECT_FALSE(read[1].second);
  EXPECT_EQ(read[2].first, "audio/x.wav");
}

TEST_F(Ops, NonCanonicalStoredDataIsNeitherReadNorConfirmed) {
  const std::string spaced = R"({"a": 1})";
  // The file is named by the true hash of its spaced text, so its name and content agree and only
  // the canonical-form check can reject it.
  const std::string path = "data/" + qor_package::hash::sha256(spaced) + ".json";
  fs::create_directories(root() / "data");
  spit(root() / path, spaced);
  EXPECT_FALSE(read_data(&pkg, {path})[0].second);
  Holds holds;
  auto r = confirm_data(writable(), holds, 3, path);
  EXPECT_EQ(std::get<DataFail::MissingBlob>(std::get<DataFail>(r).v).path, path);
  // A failed confirmation must not leave a hold behind, not even an empty entry for ticket 3.
  EXPECT_TRUE(holds.empty());
  auto notdata = confirm_data(writable(), holds, 3, "audio/x.wav");
  EXPECT_EQ(std::get<DataFail::MissingBlob>(std::get<DataFail>(notdata).v).path, "audio/x.wav");
}

TEST_F(Ops, ConfirmDataHoldsTheBlobEachTime) {
  Holds holds;
  auto put = put_data(writable(), holds, 1, js(R"({"k":"v"})"));
  const std::string path = std::get<DataDone>(put.result).path;
  // The put has already held the path under ticket 1; clearing that leaves only what the
  // confirmations add.
  holds.clear();
  for (int i = 0; i < 2; ++i) {
    auto r = confirm_data(writable(), holds, 5, path);
    ASSERT_TRUE(std::holds_alternative<DataDone>(r));
    EXPECT_EQ(*std::get<DataDone>(r).bytes, R"({"k":"v"})");
  }
  EXPECT_EQ(holds[5].size(), 2u);
  // The blob is present and was just confirmed, so the refusal comes from the target alone:
  // confirming takes a hold and needs a writable package.
  auto ro = confirm_data(Target{&pkg, false}, holds, 6, path);
  EXPECT_TRUE(std::holds_alternative<DataFail::ReadOnly>(std::get<DataFail>(ro).v));
}

TEST_F(Ops, RemapDataRewritesIdsAndStoresNewValues) {
  Holds holds;
  const std::string old_id = "00000000-0000-0000-0000-000000000001", new_id = "00000000-0000-0000-0000-000000000002";
  auto put = put_data(writable(), holds, 1, js(R"({"track":")" + old_id + R"("})"));
  const std::string path = std::get<DataDone>(put.result).path;
  auto map = std::make_shared<const std::map<std::string, std::string>>(std::map<std::string, std::string>{{old_id, new_id}});
  auto r = remap_data(writable(), holds, 2, {{path, map}});
  ASSERT_TRUE(r.result);
  ASSERT_EQ(r.result->size(), 1u);
  // The id is replaced inside the value and the result stored as new data, held under the ticket
  // of the remap, not the one that put the original.
  EXPECT_EQ(*(*r.result)[0].bytes, R"({"track":")" + new_id + R"("})");
  EXPECT_EQ(holds[2].size(), 1u);
  auto empty = remap_data(writable(), holds, 3, {});
  ASSERT_TRUE(empty.result);
  EXPECT_TRUE(empty.result->empty());
  // The first item could be remapped, but the missing second one fails the whole call, so the
  // caller gets an error naming that path and no partial list.
  auto gone = remap_data(writable(), holds, 4, {{path, map}, {"data/" + std::string(64, 'e') + ".json", map}});
  ASSERT_FALSE(gone.result);
  EXPECT_EQ(std::get<DataFail::MissingBlob>(gone.result.error().v).path, "data/" + std::string(64, 'e') + ".json");
}

TEST(StorePaths, FolderAndSlash) {
  for (const char* yes : {"data/", "stems/x", "plugin-state/a.bin", "audio/", "freezes/", "intent-data/"}) {
    EXPECT_TRUE(is_store_path(yes)) << yes;
  }
  // A prefix match is not enough: "database/x" begins with "data" and "audiox/" with "audio", but
  // the slash has to follow the folder name directly, and "stems" has none.
  for (const char* no : {"stems", "database/x", "audiox/", "project.json", ""}) EXPECT_FALSE(is_store_path(no)) << no;
  qor_package::manifest::Manifest m;
  m.files["data/a.json"] = {"", 12};
  m.files["audio/b.wav"] = {"", 99};
  EXPECT_EQ(data_sizes(m), (std::map<std::string, std::uint64_t>{{"data/a.json", 12}}));
}

// ---- adoption and media ----

qor_package::chunk_index::BlobPart stage(const fs::path& pkg_root, std::string_view content) {
  // Leaves a finished part, with its path and digest, in the given package's staging area.
  // Failures are reported with EXPECT since the ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  auto w = qor_package::chunk_index::PartWriter::create(pkg_root);
  EXPECT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->write(content));
  auto part = std::move(*w).finish();
  EXPECT_TRUE(part) << part.error().message();
  return *part;
}

TEST_F(Ops, AdoptionAndConfirmation) {
  auto part = stage(root(), "RIFF-audio-bytes");
  // The result is an optional error text, so an empty one means success.
  auto ok = adopt_blob(writable(), part.sha_hex, "wav", part);
  EXPECT_FALSE(ok.result) << *ok.result;
  EXPECT_TRUE(fs::exists(root() / ("audio/" + part.sha_hex + ".wav")));
  // Without a part the call only confirms that the named file is already in the store.
  EXPECT_FALSE(adopt_blob(writable(), part.sha_hex, "wav", std::nullopt).result);  // already there

  auto absent = adopt_blob(writable(), std::string(64, 'f'), "wav", std::nullopt);
  ASSERT_TRUE(absent.result);
  EXPECT_FALSE(absent.write_failure);  // a failed confirmation leaves the package writable

  auto lost = stage(root(), "more-audio");
  // Removing the staged file makes the adoption itself fail, which is the case that sets
  // write_failure; its text equals the result's.
  fs::remove(lost.path);
  auto failed = adopt_blob(writable(), lost.sha_hex, "wav", lost);
  ASSERT_TRUE(failed.write_failure);
  EXPECT_EQ(*failed.result, *failed.write_failure);
  EXPECT_EQ(*adopt_blob(Target{&pkg, false}, lost.sha_hex, "wav", lost).result, "the package takes no writes");

  // A part staged in the package the writer left at a save as: that import
  // fails, the package stays writable.
  auto other = qor_engine_core_testing::make_package(s.dir() / "before.qorproject");
  auto left = stage(other.root(), "staged-before-the-switch");
  auto foreign = adopt_blob(writable(), left.sha_hex, "wav", left);
  ASSERT_TRUE(foreign.result);
  EXPECT_FALSE(foreign.write_failure) << *foreign.write_failure;
  EXPECT_FALSE(fs::exists(root() / ("audio/" + left.sha_hex + ".wav")));
}

TEST_F(Ops, MediaRegistrationAcceptsOnlyAnIndexThatNamesTheFile) {
  auto first = stage(root(), "stems-one");
  const std::string first_path = "stems/" + first.sha_hex + ".wav";
  auto r1 = register_media(writable(), first, {first_path});
  ASSERT_TRUE(r1.result) << r1.result.error();
  EXPECT_EQ(*r1.result, first_path);

  auto second = stage(root(), "stems-two");
  // The index passed in names only the first file. The part is adopted before the index is
  // compared, which is why the second file exists although the registration fails.
  auto r2 = register_media(writable(), second, {first_path});
  ASSERT_FALSE(r2.result);
  EXPECT_EQ(r2.result.error(), "the index does not name the adopted stems/" + second.sha_hex + ".wav");
  EXPECT_FALSE(r2.write_failure);
  EXPECT_TRUE(fs::exists(root() / ("stems/" + second.sha_hex + ".wav")));  // stays, unreferenced
  EXPECT_EQ(register_media(Target{&pkg, false}, second, {}).result.error(), "the package takes no writes");

  auto lost = stage(root(), "stems-lost");
  fs::remove(lost.path);
  // The empty index would be refused too, but the move of the lost part comes first and so decides
  // the error.
  auto failed = register_media(writable(), lost, {});
  ASSERT_TRUE(failed.write_failure);
  EXPECT_EQ(failed.result.error(), *failed.write_failure);
}

// ---- arrangements ----

TEST_F(Ops, PutAddStoresTheDocumentAndAddsItsFolderOnce) {
  auto ref = put_add(pkg, "arr1", js(R"({"id":"arr1","name":"A"})"));
  ASSERT_TRUE(ref) << ref.error().text;
  EXPECT_TRUE(ref->str().starts_with("intent-data/"));
  EXPECT_EQ(slurp(root() / ref->str()), R"({"id":"arr1","name":"A"})");

  // Same id, other content: the document hashes to a new file, which is stored before the existing
  // folder is noticed.
  auto again = put_add(pkg, "arr1", js(R"({"id":"arr1","name":"B"})"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, AddFail::Kind::FolderExists);
  EXPECT_FALSE(again.error().text.empty());
  const std::string second = "intent-data/" + qor_package::hash::sha256(R"({"id":"arr1","name":"B"})") + ".json";
  EXPECT_TRUE(fs::exists(root() / second));  // left for collection

  // The id inside the document has to equal the one passed in; "other" is not "arr2".
  auto wrong = put_add(pkg, "arr2", js(R"({"id":"other"})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, AddFail::Kind::Invalid);
}

// ---- collection ----

TEST(Collection, LineClassifier) {
  struct Case {
    const char* line;
    std::uint64_t cut;
    std::pair<bool, bool> keeps;
  };
  // Two rules decide, and a half is kept only if both allow it. Autosave actors need a seq above
  // the last argument, 40, to keep either half. An entity.setData with undo false never keeps the
  // second half and keeps the first only above the cut: seq 10 passes cut 9 but not 10. In the
  // last row seq 50 passes 40 but falls to cut 60.
  const Case cases[] = {
      {R"({"actor":"core:autosave:self","seq":40})", 0, {false, false}},
      {R"({"actor":"core:autosave:self","seq":41})", 0, {true, true}},
      {R"({"actor":"core:autosave","seq":12})", 0, {false, false}},
      {R"({"actor":"core:autosave"})", 0, {true, true}},  // no seq: taken as the highest
      {R"({"actor":"user","seq":3})", 0, {true, true}},
      {R"({"command":"entity.setData","params":{"undo":false},"seq":10})", 9, {true, false}},
      {R"({"command":"entity.setData","params":{"undo":false},"seq":10})", 10, {false, false}},
      {R"({"command":"entity.setData","params":{"undo":true},"seq":10})", 10, {true, true}},
      {R"({"actor":"core:autosave","command":"entity.setData","params":{"undo":false},"seq":50})", 60, {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(line_keeps(js(c.line), c.cut, 40), c.keeps) << c.line;
}

TEST_F(Ops, CollectionReleasesUnnamedHoldsAndKeepsWhatIsHeld) {
  Holds holds;
  auto put = put_data(writable(), holds, 1, js(R"({"k":1})"));
  const std::string path = std::get<DataDone>(put.result).path;
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(48);  // past the package's grace

  GcRequest keep_it;
  // The request lists the tickets still in use. Ticket 1 is named, so its hold survives the pass
  // and protects the file, which nothing else refers to.
  keep_it.holds = {1};
  auto kept = gc(writable(), holds, nullptr, keep_it, later);
  ASSERT_TRUE(kept.result) << kept.result.error();
  EXPECT_TRUE(fs::exists(root() / path));
  EXPECT_TRUE(holds.contains(1));

  // A request naming no ticket releases ticket 1 first and collects afterwards, so the file goes
  // in this same pass and not in the next.
  auto released = gc(writable(), holds, nullptr, GcRequest{}, later);
  ASSERT_TRUE(released.result) << released.result.error();
  EXPECT_TRUE(holds.empty());
  EXPECT_FALSE(fs::exists(root() / path));
  EXPECT_GE(released.ms, 0.0);
}

TEST_F(Ops, CollectionStopsAtItsBudgetAndNeedsAWritablePackage) {
  Holds holds;
  for (int i = 0; i < 3; ++i) put_data(writable(), holds, 1, Value(i));  // unheld work for the collector
  holds.clear();
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(48);
  GcRequest zero;
  zero.budget = std::chrono::steady_clock::duration::zero();
  auto r = gc(writable(), holds, nullptr, zero, later);
  ASSERT_TRUE(r.result) << r.result.error();
  // Running out of budget is a normal end: the result is valid and only marked as stopped, so the
  // work can be taken up by a later pass.
  EXPECT_TRUE(r.result->stopped);
  GcRequest cancelled;
  // The flag is shared and atomic so that it can be raised while a collection runs; raised
  // beforehand, it stops the pass before anything is trashed.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  cancelled.cancel = flag;
  auto c = gc(writable(), holds, nullptr, cancelled, later);
  ASSERT_TRUE(c.result) << c.result.error();
  EXPECT_TRUE(c.result->stopped);
  EXPECT_TRUE(c.result->trashed.empty());
  auto ro = gc(Target{&pkg, false}, holds, nullptr, GcRequest{}, std::chrono::system_clock::now());
  ASSERT_FALSE(ro.result);
  EXPECT_EQ(ro.result.error(), "the package takes no writes");
  EXPECT_GE(ro.ms, 0.0);
}

TEST_F(Ops, APendingMediaIndexKeepsItsStems) {
  auto part = stage(root(), "stem-bytes");
  const std::string stem = "stems/" + part.sha_hex + ".wav";
  const std::set<std::string> staged{stem};
  ASSERT_TRUE(register_media(writable(), part, staged).result);
  Holds holds;
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(48);
  // The pending index is what protects the stem here, as no hold names it. The second pass uses
  // the same clock and differs only in the null index, and then the stem is collected.
  auto r = gc(writable(), holds, &staged, GcRequest{}, later);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_TRUE(fs::exists(root() / stem));
  auto without = gc(writable(), holds, nullptr, GcRequest{}, later);
  ASSERT_TRUE(without.result) << without.result.error();
  EXPECT_FALSE(fs::exists(root() / stem));
}

}  // namespace package_ops_test
