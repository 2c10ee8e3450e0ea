// Garbage collection: what keeps a file, the grace period, restores,
// expiry, the trash budget, stale parts, an early stop, and crash safety of
// every operation a collection makes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qor_package/hash.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;
using package::BlobDir;
using package::GcReport;
using qor_json::Object;
using qor_json::Value;
using WallClock = std::chrono::system_clock;

// Runs collections on small packages built in a scratch folder and compares both the returned
// report and the files on disk with what should have moved. Tests put blobs or plain files in
// place, set their modification times back so that the collection considers them, plant trash
// copies under stamped names, and then collect against the current time. The closing crash test
// repeats a single collection, breaking it at one I/O operation after another, and requires a
// rerun to reach the same set of files as an undisturbed run. Files left at their fresh
// modification time are kept for their youth alone, so a test about references has to age its
// blobs first.
constexpr std::int64_t kDay = 86400;

// Every file below `dir`, relative, sorted.
std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened gives the end iterator and so an empty set. The error code
  // covers just that opening; advancing the iterator can still throw. Folders are left out, so an
  // empty one left behind makes no difference to a comparison.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) out.insert(fs::relative(it->path(), dir).generic_string());
  return out;
}

// Whole seconds since the epoch, the unit of the stamps passed to trash_name.
std::uint64_t now_stamp() { return static_cast<std::uint64_t>(::time(nullptr)); }

class Gc : public ::testing::Test {
 protected:
  void SetUp() override { make(options()); }
  // Replaces the package with a new one, so a test can call it again for other options or a clean
  // start. A failed ASSERT here returns from this method, not from the test that called it.
  void make(OpenOptions o) {
    // The old package is closed before its folder is deleted under it.
    pkg.reset();
    std::error_code ec;
    fs::remove_all(s.pkg(), ec);
    auto p = Package::create(s.pkg(), std::move(o), project("a"));
    ASSERT_TRUE(p) << p.error().message();
    pkg.emplace(std::move(*p));
  }
  // Dereferences without a check: a test that resets pkg has to fill it again before it calls p()
  // or gc().
  Package& p() { return *pkg; }
  // Puts bytes and makes the blob look two days old.
  std::string old_blob(BlobDir d, const std::string& bytes, const char* ext = "json") {
    // The path returned is relative to the package folder, which is why it is joined to s.pkg()
    // for ageing and can be compared directly with the paths in a report.
    auto r = p().put_blob(d, bytes, ext);
    EXPECT_TRUE(r) << r.error().message();
    age(s.pkg() / *r, 2 * kDay);
    return *r;
  }
  // A file in place, aged.
  void old_file(const std::string& rel, const std::string& bytes = "x", std::int64_t secs_ago = 2 * kDay) {
    // The parent may not exist yet, and the ageing comes last because writing the file sets its
    // modification time anew.
    fs::create_directories((s.pkg() / rel).parent_path());
    spit(s.pkg() / rel, bytes);
    age(s.pkg() / rel, secs_ago);
  }
  // Plants a trash copy without a collection. Its age comes from the stamp in its name, not from
  // its modification time, so a file written just now with stamp 5 counts as long expired.
  void in_trash(const std::string& rel, std::uint64_t stamp, const std::string& bytes = "x") {
    spit(s.pkg() / "trash" / package::trash_name(rel, stamp), bytes);
  }
  // Collects as of now and expects success. On failure the test is marked failed and goes on with
  // an empty report, so a test that expects a refusal calls gc_until_with itself.
  GcReport gc(const std::set<std::string>& live = {}, package::KeepTest keep = {}, package::StopTest stop = {}) {
    auto r = p().gc_until_with(live, WallClock::now(), stop, keep);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : GcReport{};
  }
  // Declared before pkg so that it is destroyed after it: the package closes first, then its
  // folder is removed.
  Scratch s;
  std::optional<Package> pkg;
};

TEST_F(Gc, TheKeepTestDecidesWhichSideOfAJournalLineKeepsItsBlobs) {
  struct Case {
    // The first flag keeps what params names, the second what inverseRef names; refs stay if
    // either is set. With {true, false}, "inv" and "none" go while "refd" stays. No line names
    // "none", so it goes in each case.
    std::pair<bool, bool> keep;
    std::vector<std::string> trashed;  // by the bytes of the blob
  } cases[] = {
      {{true, true}, {"none"}},
      {{true, false}, {"inv", "none"}},
      {{false, true}, {"fwd", "none"}},
      {{false, false}, {"fwd", "inv", "none", "refd"}},
  };
  for (const auto& c : cases) {
    make(options());
    std::map<std::string, std::string> path_of;
    for (const char* b : {"fwd", "inv", "refd", "none"}) path_of[b] = old_blob(BlobDir::IntentData, b);
    // One line names blobs in three ways: a path nested inside params, a bare digest, and a path
    // in an array.
    Object l{{"params", Value(Object{{"p", Value(path_of["fwd"])}})},
             {"inverseRef", Value(*package::blob_sha(path_of["inv"]))},
             {"refs", Value(qor_json::Array{Value(path_of["refd"])})}};
    ASSERT_TRUE(p().append("intents.jsonl", Value(std::move(l))));
    // Starts at a value the check below rejects, so a keep test that is never called fails the
    // test.
    std::uint64_t cut_seen = 99;
    const std::uint64_t before = now_stamp();
    auto rep = gc({}, [&](const Value& line, std::uint64_t cut) {
      EXPECT_TRUE(line.is_object());
      cut_seen = cut;
      return c.keep;
    });
    EXPECT_EQ(cut_seen, 0u);  // the journal is not committed past seq 0
    std::vector<std::string> want;
    for (const auto& b : c.trashed) want.push_back(path_of[b]);
    std::sort(want.begin(), want.end());
    std::vector<std::string> got = rep.trashed;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << c.keep.first << c.keep.second;
    // Stamped with the collection's second, which lies between these two
    // (one more second allowed: time() may read a coarser clock).
    const std::uint64_t after = now_stamp() + 1;
    for (const auto& rel : want) {
      bool found = false;
      for (std::uint64_t at = before; at <= after && !found; ++at)
        found = fs::exists(s.pkg() / "trash" / package::trash_name(rel, at));
      EXPECT_TRUE(found) << rel;
    }
  }
}

TEST_F(Gc, YoungFilesAndAnUnreadableTailKeepEverythingInPlace) {
  const std::string old = old_blob(BlobDir::Data, "old");
  auto young = p().put_blob(BlobDir::Data, "young", "json");
  auto future = p().put_blob(BlobDir::Data, "future", "json");
  ASSERT_TRUE(young && future);
  // One minute short of a day is still within the grace period; the minute leaves room for the
  // test's own running time.
  age(s.pkg() / *young, kDay - 60);
  // A negative age puts the modification time in the future, which must count as young and not as
  // very old.
  age(s.pkg() / *future, -1000);
  auto rep = gc();
  EXPECT_EQ(rep.trashed, std::vector<std::string>{old});
  EXPECT_EQ(rep.trashed_bytes, 3u);

  // A tail that cannot be read: nothing moves, expires or is trimmed.
  const std::string other = old_blob(BlobDir::Data, "other");
  const std::string tail = package::trash_name("intents.jsonl.tail-3-5", now_stamp());
  // A folder under a tail's name cannot be read as a file, so what the tail refers to stays
  // unknown.
  fs::create_directory(s.pkg() / "trash" / tail);
  // Stamp 1 is far past expiry, so this copy would be purged if the unreadable tail did not hold
  // everything back.
  in_trash("clips/gone.json", 1);
  auto held = gc();
  EXPECT_TRUE(held.trashed.empty());
  EXPECT_TRUE(held.purged.empty());
  EXPECT_EQ(held.unreadable_tails, std::vector<std::string>{tail});
  EXPECT_TRUE(fs::exists(s.pkg() / other));
}

TEST_F(Gc, WhichFilesAreEverCandidates) {
  const std::string sha = hash::sha256("j");
  old_file("clips/notes.jsonl");
  old_file("plugin-data/p/state.jsonl");
  // The .jsonl ending protects the two files above, but not this one, whose name in data/ is a
  // digest.
  old_file("data/" + sha + ".jsonl");
  old_file("clips/dropped.json");
  old_file("intent-data/.x.json.tmp-1-2");
  old_file("stray.txt");
  old_file("schema/other.json");
  old_file(".cache/other.json");
  old_file("arrangement/gone/ops.jsonl");
  auto rep = gc();
  std::set<std::string> got(rep.trashed.begin(), rep.trashed.end());
  // Names are compared as an exact set, so one candidate too many fails as surely as one too few.
  EXPECT_EQ(got, (std::set<std::string>{"data/" + sha + ".jsonl", "clips/dropped.json", "intent-data/.x.json.tmp-1-2",
                                        "arrangement/gone/ops.jsonl"}));
  for (const char* stays : {"clips/notes.jsonl", "plugin-data/p/state.jsonl", "stray.txt", "schema/other.json",
                            ".cache/other.json", "README.txt", "project.json"})
    EXPECT_TRUE(fs::exists(s.pkg() / stays)) << stays;
}

TEST_F(Gc, TheNoCaptureWaitAndTheManifestsKeepTheirBlobsWhereverTheyLie) {
  const std::string bare = old_blob(BlobDir::Audio, "sound", "wav");
  const std::string by_path = old_blob(BlobDir::Data, "data");
  const std::string listed = old_blob(BlobDir::PluginState, "state", "bin");
  const std::string stale = old_blob(BlobDir::PluginState, "stale", "bin");
  old_file("clips/kept.json");
  auto t = project("a");
  t.blobs.insert(listed);
  t.stale_state["slot"] = stale;
  ASSERT_TRUE(p().try_commit_with_horizon(t, p().heads(), {}));
  // A live entry can be a bare digest, a path or a plain file's path. The second entry names a
  // store and an extension the blob does not have, so it can match by digest alone.
  const std::set<std::string> live{*package::blob_sha(bare),
                                    "stems/" + *package::blob_sha(by_path) + ".wav",  // the digest, in another store
                                    "clips/kept.json"};
  auto rep = gc(live);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(rep.trashed.empty()) << rep.trashed.front();
  // Dropped from the next two generations, the listed blob goes.
  ASSERT_TRUE(p().try_commit_with_horizon(project("b"), p().heads(), {}));
  ASSERT_TRUE(p().try_commit_with_horizon(project("c"), p().heads(), {}));
  rep = gc(live);
  std::set<std::string> got(rep.trashed.begin(), rep.trashed.end());
  // The live set still names the other two blobs and the clip, so just the two that the manifests
  // had held are moved.
  EXPECT_EQ(got, (std::set<std::string>{listed, stale}));
}

TEST_F(Gc, NeededCopiesComeBackAndOthersExpire) {
  const std::string listed = old_blob(BlobDir::Data, "listed");
  auto t = project("a");
  t.blobs.insert(listed);
  ASSERT_TRUE(p().try_commit_with_horizon(t, p().heads(), {}));
  // The copy is as old as the ones that expire below, so this also shows that a needed file is
  // restored and not purged.
  fs::rename(s.pkg() / listed, s.pkg() / "trash" / package::trash_name(listed, 5));
  in_trash("intents.jsonl", 5);
  in_trash("intents.jsonl.broken-3", 5);
  in_trash("clips/young.json", now_stamp() - 10);
  in_trash("clips/future.json", now_stamp() + 1000);
  in_trash("intents.jsonl.tail-1-2", 5, "{\"seq\":1}\n");
  auto rep = gc();
  EXPECT_EQ(rep.restored, std::vector<std::string>{listed});
  EXPECT_EQ(slurp(s.pkg() / listed), "listed");
  std::set<std::string> purged(rep.purged.begin(), rep.purged.end());
  // The report gives the original paths without stamps. The journal's own name gives no protection
  // in the trash; the tail beside it does stay.
  EXPECT_EQ(purged, (std::set<std::string>{"intents.jsonl", "intents.jsonl.broken-3"}));
  EXPECT_EQ(rep.freed_bytes, 2u);
  EXPECT_EQ(rep.trash_tails, 1u);
  // One byte each for the young and the future clip, plus the ten bytes of the tail; the restored
  // copy no longer counts.
  EXPECT_EQ(rep.trash_bytes, 2u + 10u);
  EXPECT_TRUE(rep.unreadable_tails.empty());
}

TEST_F(Gc, ATailNamesWhatItHoldsAndAGarbledLineIsReported) {
  const std::string a = old_blob(BlobDir::Data, "a");
  const std::string b = old_blob(BlobDir::Data, "b");
  const std::string c = old_blob(BlobDir::Data, "c");
  const std::string name = package::trash_name("intents.jsonl.tail-4-6", 7);
  // The first line keeps a by its path and the blank line is no error. The third does not parse,
  // yet the digest in its text still keeps b. Unlike a tail that cannot be read at all, a garbled
  // line does not stop the collection, so c goes.
  spit(s.pkg() / "trash" / name, "{\"params\":\"" + a + "\"}\n\n{broken " + *package::blob_sha(b) + "x\n");
  auto rep = gc();
  EXPECT_EQ(rep.trashed, std::vector<std::string>{c});
  EXPECT_EQ(rep.unreadable_tails, std::vector<std::string>{name});
  EXPECT_TRUE(fs::exists(s.pkg() / "trash" / name));  // a tail never expires
}

TEST_F(Gc, TrimmingRemovesTheOldestCopiesDownToTheBudget) {
  auto o = options();
  o.trash_budget = 2000;
  make(std::move(o));
  const std::uint64_t st = now_stamp();
  // The three share one stamp and are written out of order, so the expected a, b shows that ties
  // go by path and not by creation.
  for (const char* p : {"clips/c.json", "clips/a.json", "clips/b.json"}) in_trash(p, st, std::string(1000, 'x'));
  in_trash("intents.jsonl.broken-2", st, std::string(500, 'x'));
  in_trash("intents.jsonl.tail-1-2", st - 100, std::string(5000, 'x'));
  auto rep = gc();
  // Without the tail the trash holds 3 * 1000 + 500 = 3500 bytes. Removing a leaves 2500, removing
  // b leaves 1500, which is within 2000, so c and the broken journal stay. The tail is the oldest
  // and largest copy, but is neither trimmed nor counted against the budget.
  EXPECT_EQ(rep.trimmed, (std::vector<std::string>{"clips/a.json", "clips/b.json"}));
  EXPECT_EQ(rep.freed_bytes, 2000u);
  EXPECT_EQ(rep.trash_bytes, 1500u + 5000u);
  EXPECT_EQ(rep.trash_tails, 1u);
}

// An arrangement's op log damaged by hand is held without its lines: the
// blobs its lines name stay while the file does.
TEST_F(Gc, ADamagedOpLogKeepsWhatItsLinesName) {
  const std::string log = "arrangement/arr1/ops.jsonl";
  ASSERT_TRUE(p().add_arrangement("arr1"));
  const std::string named = old_blob(BlobDir::Audio, "take", "wav");
  for (std::uint64_t i = 1; i <= 3; ++i) {
    Value v(Object{{"op", Value(i)}});
    // The second entry names the blob, so the name survives when the first line is cut off below.
    if (i == 2) v.as_object().insert_or_assign("inverse", Value(named));
    ASSERT_TRUE(p().append(log, std::move(v)));
  }
  auto t = project("a");
  t.arrangements["arr1"] = "arr1";
  t.bytes["arrangement/arr1/doc.json"] = R"({"id":"arr1"})";
  // The commit covers the three log lines, which makes the later loss of the first one detectable
  // as damage.
  ASSERT_TRUE(p().try_commit_with_horizon(t, p().heads(), {}));
  pkg.reset();
  // The first line goes: the file no longer holds the committed prefix.
  const std::string whole = slurp(s.pkg() / log);
  spit(s.pkg() / log, whole.substr(whole.find('\n') + 1));
  auto again = Package::open(s.pkg(), options());
  ASSERT_TRUE(again) << again.error().message();
  pkg.emplace(std::move(*again));
  // The damage must not turn the package read-only, since a read-only one would refuse the
  // collection.
  ASSERT_TRUE(std::holds_alternative<package::ReadWrite>(p().mode()));
  ASSERT_TRUE(p().damaged_arrangement_logs().contains(log));
  const auto rep = gc();
  EXPECT_EQ(std::count(rep.trashed.begin(), rep.trashed.end(), named), 0);
  EXPECT_TRUE(fs::exists(s.pkg() / named));
}

TEST_F(Gc, StaleParts) {
  old_file(".cache/tmp/0123.part");
  old_file(".cache/tmp/4567.part", "x", 60);
  old_file(".cache/tmp/other.txt");
  auto rep = gc();
  // Age and ending both matter: a part one minute old stays, and so does an old file with another
  // ending. Parts are reported by file name alone.
  EXPECT_EQ(rep.stale_parts, std::vector<std::string>{"0123.part"});
  EXPECT_EQ(rep.freed_bytes, 1u);
  EXPECT_TRUE(fs::exists(s.pkg() / ".cache/tmp/4567.part"));
  EXPECT_TRUE(fs::exists(s.pkg() / ".cache/tmp/other.txt"));
}

TEST_F(Gc, AStopAtTheFirstEntryDoesNothing) {
  old_blob(BlobDir::Data, "a");
  in_trash("clips/x.json", 1);
  old_file(".cache/tmp/0.part");
  int asked = 0;
  // One candidate each for a move, a purge and a part removal is in place, so empty lists show
  // that the stop came before any of that work. The count of one shows that the stop test is not
  // asked again after it says yes.
  auto rep = gc({}, {}, [&] { return ++asked >= 1; });
  EXPECT_TRUE(rep.stopped);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(rep.trashed.empty() && rep.purged.empty() && rep.restored.empty() && rep.trimmed.empty() &&
              rep.stale_parts.empty());
  // Zero although a copy lies there: the run ended before the trash was counted.
  EXPECT_EQ(rep.trash_bytes, 0u);
  EXPECT_EQ(rep.trash_tails, 0u);
}

TEST_F(Gc, ALinkedTrashOrStoreSendsNothingOutside) {
  Scratch outside;
  old_blob(BlobDir::Data, "a");
  fs::rename(s.pkg() / "trash", s.pkg() / "trash.real");
  fs::create_symlink(outside.dir(), s.pkg() / "trash");
  // Called directly because gc() expects success, and here the whole collection must fail.
  auto r = p().gc_until_with({}, WallClock::now(), {}, {});
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_empty(outside.dir()));
  // This removes the link itself, not the folder it points to.
  fs::remove(s.pkg() / "trash");
  fs::rename(s.pkg() / "trash.real", s.pkg() / "trash");

  spit(outside.dir() / "victim", "v");
  age(outside.dir() / "victim", 2 * kDay);
  fs::remove_all(s.pkg() / "data");
  fs::create_symlink(outside.dir(), s.pkg() / "data");
  // A linked store, unlike a linked trash, does not fail the collection; its files are just not
  // taken, even when old enough.
  auto rep = gc();
  EXPECT_TRUE(fs::exists(outside.dir() / "victim"));
  EXPECT_TRUE(rep.trashed.empty());
}

TEST_F(Gc, AReaderMayNotCollect) {
  pkg.reset();
  auto r = Package::open_reader(s.pkg(), options());
  ASSERT_TRUE(r);
  auto g = r->gc_until_with({}, WallClock::now(), {}, {});
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().is<error::ReadOnly>());
}

// A blob the caller still needs, found only in the trash.
const std::string kBack = "plugin-state/" + hash::sha256("back") + ".bin";

// A package whose collection moves, restores, expires, trims and removes parts.
void make_gc_base(const fs::path& at, WallClock::time_point now) {
  auto o = options();
  // After the moves and the expiry the trash holds two copies of 2000 bytes and a few small ones.
  // That is over 3000, so t1 is trimmed, and the remainder of just over 2000 lets t2 stay.
  o.trash_budget = 3000;
  auto p = Package::create(at, o, project("a"));
  ASSERT_TRUE(p);
  auto keep = p->put_blob(BlobDir::Data, "kept", "json");
  auto gone = p->put_blob(BlobDir::Data, "gone", "json");
  auto listed = p->put_blob(BlobDir::PluginState, "listed", "bin");
  auto back = p->put_blob(BlobDir::PluginState, "back", "bin");
  ASSERT_TRUE(keep && gone && listed && back);
  // kBack is built from the digest without a package, so this ties it to the path the package
  // really uses.
  ASSERT_EQ(*back, kBack);
  ASSERT_TRUE(p->append("intents.jsonl", Value(Object{{"params", Value(*keep)}})));
  auto t = project("a");
  t.blobs.insert(*listed);
  t.bytes["clips/c1.json"] = "1\n";
  ASSERT_TRUE(p->try_commit_with_horizon(t, p->heads(), {}));
  const std::int64_t old = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 2 * kDay;
  // age() counts back from the clock, so passing the clock minus old sets the modification time to
  // old itself, two days before the fixed time of the collection.
  for (const auto& rel : {*keep, *gone, *listed}) age(at / rel, ::time(nullptr) - old);
  fs::create_directories(at / "clips/sub");
  spit(at / "clips/sub/dropped.json", "d");
  age(at / "clips/sub/dropped.json", ::time(nullptr) - old);
  fs::rename(at / *back, at / "trash" / package::trash_name(*back, 5));
  spit(at / "trash" / package::trash_name("clips/expired.json", 5), "e");
  // Young, but older than this run's moves: trimmed first.
  for (const char* n : {"clips/t1.json", "clips/t2.json"})
    spit(at / "trash" / package::trash_name(n, static_cast<std::uint64_t>(old + 2 * kDay - 10)), std::string(2000, 't'));
  fs::create_directories(at / ".cache/tmp");
  spit(at / ".cache/tmp/ab.part", "p");
  age(at / ".cache/tmp/ab.part", ::time(nullptr) - old);
}

TEST(GcCrash, EveryFaultOrEndOfACollectionLeavesThePackageWholeAndARerunFinishesIt) {
  Scratch s;
  // Taken once and used for each run: it decides ages and goes into the trash names, so a new
  // reading per run would make the file sets differ.
  const WallClock::time_point now = WallClock::now();
  const fs::path base = s.pkg("base.qorproject"), at = s.pkg("work.qorproject");
  make_gc_base(base, now);
  // A fatal failure in the helper ends only the helper.
  ASSERT_FALSE(HasFatalFailure());
  // A copy with the modification times, which the collection reads.
  auto fresh = [&] {
    std::error_code ec;
    fs::remove_all(at, ec);
    fs::copy(base, at, fs::copy_options::recursive);
    // fs::copy does not carry modification times over, and without them each file would look young
    // and nothing would be moved.
    for (const auto& rel : files_under(base)) {
      struct stat st{};
      ASSERT_EQ(::lstat((base / rel).c_str(), &st), 0);
      const struct timespec t[2] = {{0, UTIME_OMIT}, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, (at / rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
    }
  };
  auto opts = [] {
    auto o = options();
    o.trash_budget = 3000;
    return o;
  };
  auto collect = [&](const io::Io& io) {
    auto o = opts();
    // The hooks are set before the package is opened, so the operations of opening are counted and
    // broken too, not just those of the collection. A false result is therefore normal in a broken
    // run.
    o.io = io;
    auto p = Package::open(at, o);
    if (!p) return false;
    return p->gc_until_with({kBack}, now, {}, {}).has_value();
  };
  // The reference: one clean run.
  fresh();
  int total = 0;
  {
    auto io = io::Io::hooked();
    // Returning false lets each operation go ahead, so this run merely counts them.
    io.set_fault([&](const io::Op&) { ++total; return false; });
    ASSERT_TRUE(collect(io));
  }
  const std::set<std::string> want = files_under(at);
  // Guards against a loop below that would have next to nothing to break.
  ASSERT_GT(total, 8);
  const auto stamp = static_cast<std::uint64_t>(WallClock::to_time_t(now));
  ASSERT_TRUE(want.contains("trash/" + package::trash_name("clips/sub/dropped.json", stamp)));
  ASSERT_TRUE(want.contains(kBack));
  ASSERT_FALSE(want.contains("trash/" + package::trash_name("clips/t1.json", stamp - 10)));
  ASSERT_TRUE(want.contains("trash/" + package::trash_name("clips/t2.json", stamp - 10)));
  ASSERT_FALSE(want.contains("trash/" + package::trash_name("clips/expired.json", 5)));
  ASSERT_FALSE(want.contains(".cache/tmp/ab.part"));

  for (int n = 1; n <= total; ++n) {
    for (bool end_process : {false, true}) {
      fresh();
      // In the fault case pid is set to 0, so this process takes the same branch as a forked child
      // would.
      pid_t pid = end_process ? ::fork() : 0;
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int k = 0;
        auto io = io::Io::hooked();
        io.set_fault([&](const io::Op&) {
          // _exit runs no destructors and flushes no buffers, so the package gets no chance to
          // tidy up. In the fault case just the nth operation fails and the later ones go through.
          if (++k == n && end_process) ::_exit(0);
          return k == n;
        });
        (void)collect(io);
        // A child that gets past the collection must end here, or it would carry on with the loop
        // as a second test run.
        if (end_process) ::_exit(0);
      } else {
        int status = 0;
        // Waits until the child is gone, so the package is not opened while the child still works
        // on it.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      }
      const char* how = end_process ? "end" : "fault";
      {
        auto p = Package::open(at, opts());
        ASSERT_TRUE(p) << how << " at " << n << ": " << p.error().message();
        ASSERT_TRUE(std::holds_alternative<package::ReadWrite>(p->mode())) << how << " at " << n;
        for (const auto& [path, e] : p->manifest().files) {
          // Before the rerun just the files that are not blobs have to be readable; after it, the
          // loop below demands the blobs as well.
          if (!package::is_blob_path(path)) {
            EXPECT_TRUE(p->read(path)) << how << " at " << n << ": " << path;
          }
        }
        auto keep = p->log("intents.jsonl")->line_at(1);
        ASSERT_TRUE(keep);
        // Uses the same live set and the same time as the reference run, so the stamps in the
        // trash names agree.
        auto g = p->gc_until_with({kBack}, now, {}, {});
        ASSERT_TRUE(g) << how << " at " << n << ": " << g.error().message();
        for (const auto& [path, e] : p->manifest().files) EXPECT_TRUE(p->read(path)) << how << " at " << n << ": " << path;
      }
      // Compared after the block has closed the package, as the reference set was. For example, a
      // move cut short must end with the file in the trash, under the same stamped name and in no
      // other place.
      EXPECT_EQ(files_under(at), want) << how << " at " << n;
    }
  }
}

}  // namespace
}  // namespace qor_package
