// Arrangements in the package: folder names, op logs, journals of removed
// arrangements, refused documents and the rules every commit passes.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "fixture.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/hash.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;
using error::RefusalCode;
using package::ArrangementJournal;
using qor_json::Object;
using qor_json::Value;

// An id made of lower-case letters, digits, '-' and '_' up to 64 characters long is its own folder
// name here. The empty id, a capital, a dot or a 65th character switches to "h." and the first 32
// hex digits of the id's hash. As an id with a dot is hashed too, a plain id does not collide with
// a hashed name.
TEST(ArrangementNames, FoldersAndOpLogs) {
  const std::string sixty_four(64, 'q');
  struct Case {
    std::string id;
    std::string folder;
  } cases[] = {
      {"arr-1_x", "arr-1_x"},
      {sixty_four, sixty_four},
      {"", "h." + hash::sha256("").substr(0, 32)},
      {"Arr", "h." + hash::sha256("Arr").substr(0, 32)},
      {"a.b", "h." + hash::sha256("a.b").substr(0, 32)},
      {sixty_four + "q", "h." + hash::sha256(sixty_four + "q").substr(0, 32)},
  };
  for (const auto& c : cases) EXPECT_EQ(package::dir_of(c.id), c.folder) << c.id;
  EXPECT_EQ(package::arrangement_doc("f"), "arrangement/f/doc.json");
  EXPECT_EQ(package::arrangement_log("f"), "arrangement/f/ops.jsonl");
  // The log test accepts any depth below arrangement/, even none, but it is anchored at the start
  // of the path and needs the slash: "arrangementops.jsonl" and "x/arrangement/f/ops.jsonl" both
  // fail.
  for (const char* yes : {"arrangement/ops.jsonl", "arrangement/f/ops.jsonl", "arrangement/a/b/ops.jsonl"})
    EXPECT_TRUE(package::is_arrangement_log(yes)) << yes;
  for (const char* no : {"arrangement/f/doc.json", "intents.jsonl", "arrangementops.jsonl", "x/arrangement/f/ops.jsonl"})
    EXPECT_FALSE(package::is_arrangement_log(no)) << no;
}

TEST(ArrangementNames, MediaStemPaths) {
  const std::string s1 = "stems/" + std::string(64, '1') + ".wav";
  const std::string s2 = "stems/" + std::string(64, '2') + ".wav";
  const std::string s3 = "stems/" + std::string(64, '3') + ".wav";
  // Four entries, of which only the first gives paths: both its hashed roles and its file. The
  // rest are near misses that must be skipped without an error: a short stem name, a path outside
  // stems/, one with "..", and a number where a string belongs.
  const std::string doc = R"({"entries":[{"roles":{"cyclic":")" + s2 + R"(","cold":")" + s1 +
                          R"(","other":"stems/x"},"file":")" + s3 + R"("},)" +
                          R"({"roles":{"tail":"audio/)" + std::string(64, '4') + R"(.wav"},"file":"stems/../)" +
                          std::string(64, '5') + R"("},{"file":"stems/short"},{"file":7}]})";
  EXPECT_EQ(package::media_stem_paths(doc), (std::set<std::string>{s1, s2, s3}));
  // Text that does not parse, or an "entries" that is not an array, gives the empty set rather
  // than a failure.
  EXPECT_TRUE(package::media_stem_paths("not json").empty());
  EXPECT_TRUE(package::media_stem_paths(R"({"entries":{}})").empty());
}

// A failed commit carries either a Refusal, when a rule turned it down, or a PackageError; this
// gives the text of whichever it holds.
std::string why(const package::CommitError& e) {
  if (const Refusal* r = std::get_if<Refusal>(&e)) return r->message;
  return std::get<PackageError>(e).message();
}

Value doc_of(const std::string& id) { return Value(Object{{"id", Value(id)}, {"name", Value("A")}}); }
// Canonical bytes, since the tests compare them with what the package stores and hash them to
// predict blob names. The result is dereferenced unchecked, which holds because doc_of builds
// strings only.
std::string doc_text(const std::string& id) { return *canon::contract_json(doc_of(id)); }

class Arrangements : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Package::create(s.pkg(), options(), project("a"));
    ASSERT_TRUE(p) << p.error().message();
    pkg.emplace(std::move(*p));
  }
  Package& p() { return *pkg; }
  // The commit request that lists `ids` with their documents.
  TruthFiles with(std::initializer_list<std::string> ids) {
    auto t = project("a");
    for (const auto& id : ids) {
      // The map goes from folder to id, not the other way round. For the ids used here both are
      // the same text, so a mix-up would not show at once.
      t.arrangements[package::dir_of(id)] = id;
      t.bytes[package::arrangement_doc(package::dir_of(id))] = doc_text(id);
    }
    return t;
  }
  // Commits at the package's current heads, so that the content of the request is what gets
  // refused. An unexpected success or another kind of error is reported and gives a default
  // Refusal, so the caller's comparisons go on without a bad dereference. The std::get in the
  // message runs only when the check fails, that is, when the error is not a Refusal.
  Refusal refused(const TruthFiles& t) {
    auto r = p().try_commit_with_horizon(t, p().heads(), {});
    EXPECT_FALSE(r);
    if (r) return Refusal{};
    const Refusal* ref = std::get_if<Refusal>(&r.error());
    EXPECT_NE(ref, nullptr) << std::get<PackageError>(r.error()).message();
    return ref ? *ref : Refusal{};
  }
  Scratch s;
  // Optional so that a test can close the package with reset() before it opens the same folder
  // again. Declared after the scratch folder, it is destroyed before it.
  std::optional<Package> pkg;
};

TEST_F(Arrangements, AddingCreatesAnEmptyLogOnceAFolder) {
  auto f = p().add_arrangement("arr1");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f, "arr1");
  EXPECT_EQ(slurp(s.pkg() / "arrangement/arr1/ops.jsonl"), "");
  ASSERT_NE(p().log("arrangement/arr1/ops.jsonl"), nullptr);
  auto again = p().add_arrangement("arr1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<error::InUse>());
  EXPECT_EQ(again.error().message(),
            "arrangement/arr1/ops.jsonl: the package holds an arrangement in this directory (the id \"arr1\", or one "
            "sharing its name)");
  // The second line has no closing newline, so the text does not parse whole. The refused write
  // must also leave no log registered for arr2.
  auto torn = p().write_arrangement_log("arr2", "{\"seq\":1}\n{\"seq\":2}");
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().message(), "log arrangement/arr2/ops.jsonl: the written log does not parse whole");
  EXPECT_EQ(p().log("arrangement/arr2/ops.jsonl"), nullptr);
  // The listing and the document arrive with the next commit.
  auto out = p().try_commit_with_horizon(with({"arr1"}), p().heads(), {});
  ASSERT_TRUE(out) << why(out.error());
  EXPECT_EQ(p().manifest().arrangements.at("arr1"), "arr1");
  EXPECT_TRUE(p().manifest().logs.contains("arrangement/arr1/ops.jsonl"));
}

TEST_F(Arrangements, AJournalTakesTheDocumentAndTheLogToItsHead) {
  ASSERT_TRUE(p().add_arrangement("arr1"));
  // Head 0 stands for a log without lines. The journal still gets a blob for it, named by the hash
  // of the empty text, so document and log are always found as a pair.
  auto empty = p().journal_arrangement("arr1", doc_of("arr1"), 0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->log_blob, "intent-data/" + hash::sha256("") + ".jsonl");
  EXPECT_EQ(slurp(s.pkg() / empty->log_blob), "");
  EXPECT_EQ(empty->doc_blob, "intent-data/" + hash::sha256(doc_text("arr1")) + ".json");

  ASSERT_TRUE(p().append("arrangement/arr1/ops.jsonl", line("op", 1)));
  ASSERT_TRUE(p().append("arrangement/arr1/ops.jsonl", line("op", 2)));
  auto j = p().journal_arrangement("arr1", doc_of("arr1"), 2);
  ASSERT_TRUE(j) << j.error().message();
  // Reading the journal back gives the document first and the log second, byte for byte as they
  // were when it was taken.
  auto halves = p().read_arrangement_journal(*j);
  ASSERT_TRUE(halves);
  EXPECT_EQ(halves->first, doc_text("arr1"));
  EXPECT_EQ(halves->second, slurp(s.pkg() / "arrangement/arr1/ops.jsonl"));

  // Each case breaks one condition and keeps the others right, so that the message shows which
  // check spoke: a head behind the log's, a foreign id, no id at all, a folder without a log, and
  // a value that canonical JSON cannot hold (1e300 * 1e300 overflows to infinity).
  struct Case {
    std::string folder;
    Value doc;
    std::uint64_t head;
    std::string message;
  } cases[] = {
      {"arr1", doc_of("arr1"), 1, "log arrangement/arr1/ops.jsonl: the journal is taken at the head, seq 2, not 1"},
      {"arr1", doc_of("other"), 2,
       "arrangement/arr1/ops.jsonl: the document's id String(\"other\") is not this directory's"},
      {"arr1", Value(Object{{"name", Value("x")}}), 2,
       "arrangement/arr1/ops.jsonl: the document's id Null is not this directory's"},
      {"arr9", doc_of("arr9"), 0, "log arrangement/arr9/ops.jsonl: not an arrangement the package holds"},
      {"arr1", Value(Object{{"id", Value("arr1")}, {"x", Value(1e300 * 1e300)}}), 2,
       "canonical JSON: inf is not representable"},
  };
  for (const auto& c : cases) {
    auto r = p().journal_arrangement(c.folder, c.doc, c.head);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(Arrangements, JournalBlobsAreCheckedAgainstTheirNames) {
  ASSERT_TRUE(p().add_arrangement("arr1"));
  auto j = p().journal_arrangement("arr1", doc_of("arr1"), 0);
  ASSERT_TRUE(j);
  std::string upper = j->doc_blob;
  // "intent-data/" is 12 characters long, so positions 12 and 13 are the first two digits of the
  // hash. Capitals there make the name invalid, whatever file it might lead to on a file system
  // that ignores case.
  upper[12] = 'A';
  upper[13] = 'B';
  // The first three cases fail on the form of the name alone: capital digits, a .json blob in the
  // log's place, another folder. The last is well formed, so it gets as far as the lookup and is
  // reported as missing.
  struct Case {
    ArrangementJournal j;
    std::string message;
  } cases[] = {
      {{upper, j->log_blob}, upper + ": not an intent-data/<sha>.json journal blob"},
      {{j->doc_blob, j->doc_blob}, j->doc_blob + ": not an intent-data/<sha>.jsonl journal blob"},
      {{"data/" + j->doc_blob.substr(12), j->log_blob}, "data/" + j->doc_blob.substr(12) + ": not an intent-data/<sha>.json journal blob"},
      {{"intent-data/" + std::string(64, 'e') + ".json", j->log_blob}, "intent-data/" + std::string(64, 'e') + ".json is listed but missing"},
  };
  for (const auto& c : cases) {
    auto r = p().read_arrangement_journal(c.j);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The name stays valid and the file exists, so only hashing the content can tell that it was
  // changed.
  spit(s.pkg() / j->doc_blob, "{\"id\":\"arr2\"}");
  EXPECT_EQ(p().read_arrangement_journal(*j).error().message(), j->doc_blob + " does not match its sha256");
}

TEST_F(Arrangements, ARemovalIsUndoneFromItsJournal) {
  ASSERT_TRUE(p().add_arrangement("arr1"));
  ASSERT_TRUE(p().append("arrangement/arr1/ops.jsonl", line("op", 1)));
  ASSERT_TRUE(p().try_commit_with_horizon(with({"arr1"}), p().heads(), {}));
  auto j = p().journal_arrangement("arr1", doc_of("arr1"), 1);
  ASSERT_TRUE(j);
  auto seqs = p().heads();
  // The removal is asked for in two places: the request lists no arrangement, and the sequence
  // numbers passed with it no longer name its op log.
  seqs.erase("arrangement/arr1/ops.jsonl");
  ASSERT_TRUE(p().try_commit_with_horizon(with({}), seqs, {}));
  EXPECT_EQ(p().log("arrangement/arr1/ops.jsonl"), nullptr);
  EXPECT_TRUE(p().manifest().arrangements.empty());
  // The removed op log is still on disk until collected: restore writes over it.
  auto back = p().restore_arrangement_log("arr1", *j);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_NE(p().log("arrangement/arr1/ops.jsonl"), nullptr);
  EXPECT_EQ(p().log("arrangement/arr1/ops.jsonl")->last_seq(), std::optional<std::uint64_t>(1));
  auto out = p().try_commit_with_horizon(with({"arr1"}), p().heads(), {});
  ASSERT_TRUE(out);
  // The restored log counts as the package's own again: its head comes from the journal's single
  // line, and the next commit lists it with that number.
  EXPECT_EQ(p().manifest().logs.at("arrangement/arr1/ops.jsonl").last_seq, 1u);
}

// The files in trash/ and their bytes.
std::map<std::string, std::string> trash_of(const fs::path& pkg) {
  // Keyed by file name, so a test can check both the name and the bytes of a copy. A package
  // without a trash folder gives an empty map.
  std::map<std::string, std::string> out;
  if (!fs::exists(pkg / "trash")) return out;
  for (const auto& e : fs::directory_iterator(pkg / "trash"))
    if (e.is_regular_file()) out[e.path().filename().string()] = slurp(e.path());
  return out;
}

TEST_F(Arrangements, AnOpLogNoCommitListsIsSavedBeforeItIsWrittenOver) {
  const std::string log = "arrangement/arr1/ops.jsonl";
  // Added and edited, never committed: a reopened package does not hold it.
  ASSERT_TRUE(p().add_arrangement("arr1"));
  ASSERT_TRUE(p().append(log, line("op", 1)));
  ASSERT_TRUE(p().append(log, line("op", 2)));
  const std::string edited = slurp(s.pkg() / log);
  // The old package is destroyed before the folder is opened again, so two writers never hold it
  // at once. A failed ASSERT returns from the lambda only and leaves pkg empty.
  auto reopen = [&] {
    pkg.reset();
    auto o = Package::open(s.pkg(), options());
    ASSERT_TRUE(o) << o.error().message();
    pkg.emplace(std::move(*o));
  };
  reopen();
  // The file is still on disk with its two lines, but the reopened package knows only logs that a
  // commit lists. The add below therefore meets a file it does not hold, and must save it before
  // it starts an empty log.
  ASSERT_EQ(p().log(log), nullptr);
  auto added = p().add_arrangement("arr1");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(slurp(s.pkg() / log), "");
  auto trash = trash_of(s.pkg());
  ASSERT_EQ(trash.size(), 1u);
  // The slashes of the log's path are written as %2F, so the copy lies directly in trash/ and its
  // name still tells where it came from.
  EXPECT_TRUE(trash.begin()->first.starts_with("arrangement%2Farr1%2Fops.jsonl.tail-1-2.")) << trash.begin()->first;
  EXPECT_EQ(trash.begin()->second, edited);
  ASSERT_FALSE(p().notices().empty());
  EXPECT_EQ(p().notices().back(), log + ": an op log that no commit lists held " + std::to_string(edited.size()) +
                                      " bytes; saved as trash/" + trash.begin()->first + " before it was replaced");

  // Brought back from its journal, then edited: the same on the replayed restore.
  ASSERT_TRUE(p().append(log, line("op", 1)));
  ASSERT_TRUE(p().try_commit_with_horizon(with({"arr1"}), p().heads(), {}));
  auto j = p().journal_arrangement("arr1", doc_of("arr1"), 1);
  ASSERT_TRUE(j);
  auto seqs = p().heads();
  seqs.erase(log);
  ASSERT_TRUE(p().try_commit_with_horizon(with({}), seqs, {}));
  // The removed log, still on disk, holds the journal's bytes: nothing to save.
  ASSERT_TRUE(p().restore_arrangement_log("arr1", *j));
  EXPECT_EQ(trash_of(s.pkg()).size(), 1u);
  // This line comes after the journal was taken at seq 1, so the journal cannot bring it back.
  // Once the second restore has replaced the log, the copy in trash/ is the only place that holds
  // it.
  ASSERT_TRUE(p().append(log, line("late", 2)));
  const std::string restored_and_edited = slurp(s.pkg() / log);
  reopen();
  ASSERT_TRUE(p().restore_arrangement_log("arr1", *j));
  EXPECT_EQ(slurp(s.pkg() / log), p().read_arrangement_journal(*j)->second);
  trash = trash_of(s.pkg());
  ASSERT_EQ(trash.size(), 2u);
  // The copy is looked up by its content, since the map is sorted by name and the first copy from
  // above is still in it.
  EXPECT_EQ(std::count_if(trash.begin(), trash.end(), [&](const auto& f) { return f.second == restored_and_edited; }), 1);
}

TEST_F(Arrangements, CommitRulesRefuseWithTheirCodes) {
  ASSERT_TRUE(p().add_arrangement("arr1"));
  ASSERT_TRUE(p().add_arrangement("arr2"));
  // This commit is the baseline: the "carried" cases below are judged against the manifest it
  // writes, and each case starts from the same request with one change.
  ASSERT_TRUE(p().try_commit_with_horizon(with({"arr1", "arr2"}), p().heads(), {}));
  const std::string stem = "stems/" + std::string(64, '5') + ".wav";
  struct Case {
    const char* what;
    std::function<void(TruthFiles&)> change;
    RefusalCode code;
    std::string message;
  } cases[] = {
      {"carried, not listed", [](TruthFiles& t) {
         t.carried.insert("arr3");
       }, RefusalCode::ArrangementShape, "arr3: carried, but not listed with the same id by the manifest and the commit"},
      {"carried, other bytes", [](TruthFiles& t) {
         t.carried.insert("arr1");
         // Valid JSON with the right id, but without the name that doc_text writes. A carried
         // document has to match the listed bytes, not just the id.
         t.bytes["arrangement/arr1/doc.json"] = "{\"id\":\"arr1\"}";
       }, RefusalCode::ArrangementShape, "arrangement/arr1/doc.json: carried, but not the bytes the manifest lists"},
      {"wrong folder", [](TruthFiles& t) {
         // "Arr1" has a capital, so its folder would be a hashed name; it can never be the
         // arrangement of the folder arr1.
         t.arrangements["arr1"] = "Arr1";
       }, RefusalCode::ArrangementShape, "arr1: not the directory of the arrangement \"Arr1\""},
      {"no document", [](TruthFiles& t) {
         t.bytes.erase("arrangement/arr2/doc.json");
       }, RefusalCode::ArrangementShape, "arr2: a listed arrangement without its doc.json"},
      {"other file", [](TruthFiles& t) {
         t.bytes["arrangement/arr1/notes.json"] = "{}";
       }, RefusalCode::ArrangementShape, "arrangement/arr1/notes.json: under arrangement/ but not a listed arrangement's doc.json"},
      {"op log as a blob", [](TruthFiles& t) {
         t.blobs.insert("arrangement/arr1/ops.jsonl");
       }, RefusalCode::ArrangementShape, "arrangement/arr1/ops.jsonl: under arrangement/ but not a listed arrangement's doc.json"},
      {"unlisted stem", [&](TruthFiles& t) {
         // The stem has a well-formed name, so it is looked for among the blobs of the commit, and
         // this request lists none by that name.
         t.bytes["arrangement/media.json"] = R"({"entries":[{"file":")" + stem + R"("}]})";
       }, RefusalCode::MediaStemUnlisted, "arrangement/media.json: it names " + stem + ", which is not one of the commit's blobs"},
  };
  for (const auto& c : cases) {
    auto t = with({"arr1", "arr2"});
    c.change(t);
    Refusal r = refused(t);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
  // A media value outside stems/ is not looked at.
  auto t = with({"arr1", "arr2"});
  t.bytes["arrangement/media.json"] = R"({"entries":[{"file":"audio/)" + std::string(64, '6') + R"(.wav"}]})";
  EXPECT_TRUE(p().try_commit_with_horizon(t, p().heads(), {}));
}

TEST_F(Arrangements, ARefusedArrangementIsCarriedAndReadOnly) {
  ASSERT_TRUE(p().add_arrangement("arr1"));
  ASSERT_TRUE(p().try_commit_with_horizon(with({"arr1"}), p().heads(), {}));
  auto unlisted = p().refuse_arrangement("arr9", "bad");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message(), "arr9: not an arrangement the manifest lists");
  ASSERT_TRUE(p().refuse_arrangement("arr1", "first"));
  // A second refusal of the same arrangement replaces the reason; the message of the refused
  // commit further down quotes the newer one.
  ASSERT_TRUE(p().refuse_arrangement("arr1", "not canonical"));
  EXPECT_EQ(p().refused_arrangements().at("arr1"), "not canonical");

  // Leaving the arrangement out of the request would remove it, which is refused while its
  // document is. Appending to its log and taking a journal of it fail as well.
  Refusal r = refused(with({}));
  EXPECT_EQ(r.code, RefusalCode::ArrangementReadOnly);
  EXPECT_EQ(r.message,
            "the package is open read-only (the arrangement in arr1 is read-only: its doc.json was refused (not "
            "canonical); every commit carries it unchanged, and it cannot be removed)");
  auto append = p().append("arrangement/arr1/ops.jsonl", line("op", 1));
  ASSERT_FALSE(append);
  EXPECT_TRUE(append.error().is<error::ReadOnly>());
  EXPECT_FALSE(p().journal_arrangement("arr1", doc_of("arr1"), 0));
  // Carried unchanged, the commit passes.
  auto t = with({"arr1"});
  // with() already supplies the same document bytes that the manifest lists, so marking the
  // arrangement as carried is all that is needed for the commit to pass.
  t.carried.insert("arr1");
  auto out = p().try_commit_with_horizon(t, p().heads(), {});
  EXPECT_TRUE(out);
}

// An arrangement that only the newest generation lists, its document gone or
// its folder a link: the generation before would open without it (its insert
// replayed at best from the journal, or not at all where the folder cannot
// be written), and heal would write that generation over the only manifest
// that lists it. The newest is read as it is instead, in recovery, naming
// the document, and nothing is written.
TEST_F(Arrangements, ADamagedArrangementOnlyTheNewestGenerationListsIsNamedInRecovery) {
  // Builds three generations: the create is the first, the second has no arrangement, and the
  // third lists arr1. The generation before the newest is thus complete but does not know the
  // arrangement, which makes falling back to it the wrong answer.
  ASSERT_TRUE(p().append("intents.jsonl", line("op", 1)));
  ASSERT_TRUE(p().try_commit_with_horizon(project("a"), p().heads(), {}));
  ASSERT_TRUE(p().add_arrangement("arr1"));
  ASSERT_TRUE(p().append("intents.jsonl", line("op", 2)));
  ASSERT_TRUE(p().try_commit_with_horizon(with({"arr1"}), p().heads(), {}));
  ASSERT_EQ(p().manifest().generation, 3u);
  pkg.reset();
  const fs::path pristine = s.pkg("pristine.qorproject"), outside = s.dir() / "outside arr1";
  fs::copy(s.pkg(), pristine, fs::copy_options::recursive);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"its doc.json removed", [](const fs::path& at) { fs::remove(at / "arrangement/arr1/doc.json"); }},
      {"its folder a link to its own copy outside",
       [&](const fs::path& at) {
         // The document is intact behind the link, so the expected complaint comes from the link
         // itself and not from the content.
         fs::rename(at / "arrangement/arr1", outside);
         fs::create_directory_symlink(outside, at / "arrangement/arr1");
       }},
  };
  const std::string doc = "arrangement/arr1/doc.json";
  const std::string why = doc + " is missing or does not match the manifest";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(s.pkg());
    // The link case moves the folder to this place, and a rename onto a folder that is not empty
    // fails, so it is cleared before each case.
    fs::remove_all(outside);
    fs::copy(pristine, s.pkg(), fs::copy_options::recursive);
    c.damage(s.pkg());
    const std::string manifest = slurp(s.pkg() / "manifest.json");
    // The writer opens the same damaged copy after the reader. Both have to report the same
    // recovery, and the manifest and trash are checked after both, so a repair by either would
    // show.
    for (const bool writer : {false, true}) {
      SCOPED_TRACE(writer ? "writer" : "reader");
      auto q = writer ? Package::open(s.pkg(), options()) : Package::open_reader(s.pkg(), options());
      ASSERT_TRUE(q) << q.error().message();
      const auto* r = std::get_if<package::Recovery>(&q->mode());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->why, "generation 3: " + why);
      EXPECT_FALSE(q->from_prev());
      EXPECT_EQ(q->manifest().generation, 3u);
      EXPECT_EQ(q->manifest().arrangements, (std::map<std::string, std::string>{{"arr1", "arr1"}}));
      EXPECT_EQ(q->damaged_arrangement_docs(), (std::map<std::string, std::string>{{doc, why}}));
    }
    EXPECT_EQ(slurp(s.pkg() / "manifest.json"), manifest);
    EXPECT_TRUE(fs::is_empty(s.pkg() / "trash"));
  }
}

// An arrangement added and edited, then a crash before any commit: the open's
// replay adds it again, and its op lines must survive, in the op log or saved
// in trash/, however that add itself fails or ends.
constexpr const char* kLog = "arrangement/arr1/ops.jsonl";

// Keeps one package, base, with an arrangement of three op lines that no commit lists, and runs
// each trial on a new copy of it, since a trial changes or damages its folder. The package is
// closed when SetUp returns, before the first copy is made.
class OpLogCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    base = s.pkg("base.qorproject");
    at = s.pkg("work.qorproject");
    auto p = Package::create(base, options(), project("a"));
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(p->add_arrangement("arr1"));
    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(p->append(kLog, line("op", i)));
    lines = slurp(base / kLog);
    ASSERT_FALSE(lines.empty());
  }
  void fresh() {
    std::error_code ec;
    fs::remove_all(at, ec);
    fs::copy(base, at, fs::copy_options::recursive);
  }
  // The open's replay of the intent that added the arrangement.
  static bool replay(const fs::path& where, const io::Io& io) {
    // Only success or failure comes back, and the package is closed on return, so the caller can
    // read the folder or open it again.
    auto p = Package::open(where, options(io));
    return p && p->add_arrangement("arr1");
  }
  // The edited lines, whole, in the op log or in a copy in trash/.
  bool kept() const {
    // Whole equality is required: a shortened log or a partial copy does not count as kept.
    // Passing the error code makes a missing trash folder an empty loop instead of an exception.
    if (slurp(at / kLog) == lines) return true;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(at / "trash", ec))
      if (e.is_regular_file() && slurp(e.path()) == lines) return true;
    return false;
  }
  // A later open replays the add again, to the end, and keeps the lines too.
  std::string replayed_again() const {
    // Opens without faults, as the next start after the crash would. The add must succeed and
    // leave an empty log, so from then on the lines can only be in trash/. An empty string means
    // success; otherwise the text names the step that failed, and the test output shows it.
    if (!replay(at, {})) return "the add does not succeed on the next open";
    if (slurp(at / kLog) != "") return "the added log is not empty";
    return kept() ? "" : "the lines are gone after the next open";
  }
  int count_ops() {
    fresh();
    int n = 0;
    auto io = io::Io::hooked();
    // The hook is asked at each operation, and false lets it go ahead, so this run counts the
    // operations of an undisturbed replay. The tests use the count as the bound of their loops.
    io.set_fault([&](const io::Op&) {
      ++n;
      return false;
    });
    EXPECT_TRUE(replay(at, io));
    return n;
  }
  Scratch s;
  fs::path base, at;
  std::string lines;
};

TEST_F(OpLogCrash, EveryFailedOperationOfTheReplayedAddKeepsTheLines) {
  const int total = count_ops();
  // Guards against an empty proof: if the hook saw next to no operations, the loop below would
  // pass without testing anything.
  ASSERT_GT(total, 5);
  for (int n = 1; n <= total; ++n) {
    fresh();
    int k = 0;
    auto io = io::Io::hooked();
    // Only the nth operation fails; later ones, such as any clean-up after the error, work again.
    // The result of the replay is ignored, because what matters is that the lines survive either
    // way.
    io.set_fault([&](const io::Op&) { return ++k == n; });
    (void)replay(at, io);
    EXPECT_TRUE(kept()) << "fault at operation " << n;
    EXPECT_EQ(replayed_again(), "") << "fault at operation " << n;
  }
}

TEST_F(OpLogCrash, TheProcessEndingAtAnyOperationOfTheReplayedAddKeepsTheLines) {
  const int total = count_ops();
  // One round more than there are operations: with n = total + 1 the hook never ends the process,
  // so the child runs the whole replay and exits after it.
  for (int n = 1; n <= total + 1; ++n) {
    fresh();
    // The trial runs in a child so that it can really end halfway. It leaves through _exit, which
    // runs no destructors and no exit handlers, so nothing tidies up the folder, and the child
    // never returns into the test runner.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int k = 0;
      auto io = io::Io::hooked();
      io.set_fault([&](const io::Op&) {
        if (++k == n) ::_exit(0);
        return false;
      });
      (void)replay(at, io);
      ::_exit(0);
    }
    int status = 0;
    // The parent waits before it looks at the folder; otherwise it would read and reopen the
    // package while the child is still writing to it.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(kept()) << "end at operation " << n;
    EXPECT_EQ(replayed_again(), "") << "end at operation " << n;
  }
}

}  // namespace
}  // namespace qor_package
