// Creating, committing and opening packages: layout, generations, the lock,
// the version gate and the refusals a writer meets.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include <fmt/format.h>

#include "qor_ffi/machine.hpp"
#include "qor_json/write.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/manifest.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;
using package::Seqs;

// Creating a package includes its first commit, hence generation 1 with README.txt and the ledger
// already listed. There is no earlier generation, so neither manifest.prev.json nor
// prev_manifest() exists.
TEST(Create, MakesTheLayoutAndTheFirstGeneration) {
  Scratch s;
  auto p = Package::create(s.pkg(), options(), project("a"));
  ASSERT_TRUE(p) << p.error().message();
  for (const char* d : {"clips", "plugin-state", "audio", "freezes", "intent-data", "schema", "trash", ".cache", ".commit/prev"})
    EXPECT_TRUE(fs::is_directory(s.pkg() / d)) << d;
  EXPECT_EQ(slurp(s.pkg() / ".cache/.gitignore"), "*\n");
  EXPECT_EQ(slurp(s.pkg() / "README.txt"), package::readme_text());
  EXPECT_FALSE(fs::exists(s.pkg() / "manifest.prev.json"));
  EXPECT_EQ(p->manifest().generation, 1u);
  EXPECT_TRUE(p->manifest().files.contains("README.txt"));
  EXPECT_TRUE(p->manifest().files.contains("schema/ledger.json"));
  auto ledger = slurp(s.pkg() / "schema/ledger.json");
  // The ledger is written at the project's format 13, although this core knows formats up to 15:
  // creating a package does not raise it to the newest.
  EXPECT_TRUE(ledger.starts_with("{\n  \"formatVersion\": 13,\n  \"schema\": \"qor-project/1\",\n  \"steps\": [\n    {\n"));
  EXPECT_FALSE(p->prev_manifest());
  // The lock names its holder while `p` is alive, with pid as the first member.
  auto lock = slurp(s.pkg() / ".lock");
  EXPECT_TRUE(lock.starts_with("{\"pid\":" + std::to_string(::getpid()) + ",\"bootId\":")) << lock;
}

TEST(Create, RefusesAFolderThatHoldsAnything) {
  Scratch s;
  fs::create_directories(s.pkg());
  // A hidden file is enough to make the folder count as not empty.
  spit(s.pkg() / ".hidden", "x");
  auto p = Package::create(s.pkg(), options(), project("a"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), s.pkg().string() + ": exists and is not empty");
  // The extension is compared with its letter case, and the refusal comes although nothing exists
  // at that path.
  auto wrong = Package::create(s.dir() / "song.QORPROJECT", options(), project("a"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), (s.dir() / "song.QORPROJECT").string() + ": a package is a .qorproject folder");
}

// The refusal comes from the commit inside create, as the ledger path in the message shows: there
// is no step 20 to write into the ledger.
TEST(Create, AFormatAboveTheNewestIsRefusedByTheFirstCommit) {
  Scratch s;
  auto t = project("a");
  t.format_version = 20;
  auto p = Package::create(s.pkg(), options(), t);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "schema/ledger.json: the commit needs formatVersion 20, above the highest this core knows (15)");
}

TEST(Create, ARefusedCreateLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string folder;  // under the scratch folder
    bool existed;        // an empty folder was there before
    std::uint32_t format;
    bool fail_commit_point;
  } cases[] = {
      {"inside a synced folder", "Dropbox/song.qorproject", false, 13, false},
      {"refused by the first commit", "song.qorproject", false, 20, false},
      {"refused by the first commit in an empty folder", "song.qorproject", true, 20, false},
      {"failing at the first commit point", "song.qorproject", false, 13, true},
  };
  for (const auto& c : cases) {
    Scratch s;
    const fs::path at = s.dir() / c.folder;
    // When the folder is not to exist beforehand, just its parent is made, so a folder found at
    // the end can only have come from create.
    fs::create_directories(c.existed ? at : at.parent_path());
    auto io = io::Io::hooked();
    // Returning true makes the operation fail. The rename onto manifest.json is what puts a
    // generation in force, so by then the other files of the first commit have been written and
    // must be cleared away again.
    if (c.fail_commit_point)
      io.set_fault([](const io::Op& op) { return op.kind == io::Op::Kind::Rename && op.to.filename() == "manifest.json"; });
    auto t = project("a");
    t.format_version = c.format;
    auto p = Package::create(at, options(io), t);
    ASSERT_FALSE(p) << c.name;
    // What create made must be gone, but an empty folder that was there before has to remain, and
    // remain empty.
    if (c.existed) {
      EXPECT_TRUE(fs::is_directory(at) && fs::is_empty(at)) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(at)) << c.name;
    }
    // This folder is refused for where it lies, so a second attempt there would fail however well
    // the first one cleaned up.
    if (c.folder.starts_with("Dropbox")) continue;
    // Nothing is left to make the next create refuse the folder as not empty.
    EXPECT_TRUE(Package::create(at, options(), project("a"))) << c.name;
  }
}

TEST(Commit, GenerationsJournalAndNoOps) {
  Scratch s;
  auto p = Package::create(s.pkg(), options(), project("a"));
  ASSERT_TRUE(p);
  // Read before the commit, because afterwards manifest() lists the new digest. The old one is the
  // name under which the replaced bytes are kept in .commit/prev.
  const std::string old_sha = p->manifest().files.at("project.json").sha256;
  ASSERT_TRUE(p->append("intents.jsonl", line("op", 1)));
  auto out = p->try_commit_with_horizon(project("b"), p->heads(), {});
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->written);
  EXPECT_EQ(out->written->generation, 2u);
  // The appended journal line is part of this commit too, but `changed` lists documents alone; the
  // log's progress shows in last_seq.
  EXPECT_EQ(out->written->changed, std::vector<std::string>{"project.json"});
  EXPECT_TRUE(fs::exists(s.pkg() / ".commit/prev" / old_sha));
  auto prev = manifest::Manifest::from_bytes(slurp(s.pkg() / "manifest.prev.json"));
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->generation, 1u);
  EXPECT_EQ(p->manifest().logs.at("intents.jsonl").last_seq, 1u);

  // The same request again writes nothing and calls no observer.
  int steps = 0;
  auto again = p->try_commit_with_horizon(project("b"), p->heads(), [&](const package::CommitStep&) { ++steps; });
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->written);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(p->manifest().generation, 2u);
}

TEST(Commit, RefusalsCarryTheirCodes) {
  Scratch s;
  auto p = Package::create(s.pkg(), options(), project("a"));
  ASSERT_TRUE(p);
  // Each change is applied to a fresh project("b"), which would commit by itself, so the refusal
  // can come from that change alone.
  struct Case {
    std::function<void(TruthFiles&)> change;
    error::RefusalCode code;
    std::string message;
  } cases[] = {
      {[](TruthFiles& t) { t.bytes["intents.jsonl"] = "x"; }, error::RefusalCode::PathNotTruthFile,
       "intents.jsonl: not a truth-file path"},
      {[](TruthFiles& t) { t.bytes["../x"] = "x"; }, error::RefusalCode::PathNotTruthFile, "../x: not a truth-file path"},
      {[](TruthFiles& t) { t.stale_state["k"] = "clips/a.json"; }, error::RefusalCode::StaleStateNotBlob,
       "clips/a.json: staleState[\"k\"] is not a content-addressed blob path"},
      {[](TruthFiles& t) { t.blobs.insert("audio/" + std::string(64, 'A') + ".wav"); }, error::RefusalCode::BlobPathInvalid,
       "audio/" + std::string(64, 'A') + ".wav is listed but missing"},
      {[](TruthFiles& t) { t.blobs.insert("audio/" + std::string(64, 'a') + ".wav"); }, error::RefusalCode::BlobMissing,
       "audio/" + std::string(64, 'a') + ".wav is listed but missing"},
      {[](TruthFiles& t) { t.format_version = 16; }, error::RefusalCode::FormatFloor,
       "schema/ledger.json: the commit needs formatVersion 16, above the highest this core knows (15)"},
  };
  for (const auto& c : cases) {
    auto t = project("b");
    c.change(t);
    auto r = p->try_commit_with_horizon(t, p->heads(), {});
    ASSERT_FALSE(r);
    // The error is a variant: a Refusal with a code, or a PackageError. get_if lets the wrong kind
    // fail the test instead of throwing.
    const Refusal* ref = std::get_if<Refusal>(&r.error());
    ASSERT_NE(ref, nullptr);
    // The code is checked as well as the message because the two audio cases read alike:
    // upper-case hex makes the blob path invalid, while lower-case hex is a valid path to a file
    // that is not there.
    EXPECT_EQ(ref->code, c.code);
    EXPECT_EQ(ref->message, c.message);
  }
  // The first entry names a log the package has, at its start, so nope.jsonl is the sole cause.
  // Generation 1 afterwards shows that none of the refused commits left a mark on the manifest.
  Seqs bad{{"intents.jsonl", 0}, {"nope.jsonl", 1}};
  auto r = p->try_commit_with_horizon(project("b"), bad, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<Refusal>(r.error()).message, "log nope.jsonl: a commit names a seq for a log the package does not have");
  EXPECT_EQ(p->manifest().generation, 1u);
}

TEST(Commit, ALinkedFolderInsideThePackageSendsNothingOutside) {
  Scratch s, outside;
  auto p = Package::create(s.pkg(), options(), project("a"));
  ASSERT_TRUE(p);
  fs::remove_all(s.pkg() / "clips");
  fs::create_symlink(outside.dir(), s.pkg() / "clips");
  // The project is otherwise unchanged, so the one document to be written is the one whose path
  // leads through the linked folder.
  auto t = project("a");
  t.bytes["clips/c1.json"] = "{}\n";
  auto r = p->try_commit_with_horizon(t, p->heads(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_empty(outside.dir()));
  // A linked journal folder is refused the same way.
  fs::remove(s.pkg() / "clips");
  fs::create_directory(s.pkg() / "clips");
  { auto closed = std::move(*p); }
  // The block above moves the package into a local that dies there, which ends the writer. While
  // it lived, its lock would refuse this open, even within one process.
  p = Package::open(s.pkg(), options());
  ASSERT_TRUE(p) << p.error().message();
  // The folder is swapped after the open, so the commit itself has to notice the link; a check
  // made at opening would have passed.
  fs::remove_all(s.pkg() / ".commit");
  fs::create_symlink(outside.dir(), s.pkg() / ".commit");
  EXPECT_FALSE(p->try_commit_with_horizon(project("c"), p->heads(), {}));
  EXPECT_TRUE(fs::is_empty(outside.dir()));
}

TEST(Commit, AFolderLeftInTheJournalIsReportedNotFatal) {
  Scratch s;
  auto p = Package::create(s.pkg(), options(), project("a"));
  ASSERT_TRUE(p);
  fs::create_directories(s.pkg() / ".commit/prev/stray-folder");
  // Two different bodies make both commits write something, so the stray folder is met twice, and
  // neither time may it fail the commit.
  for (const char* body : {"b", "c"}) {
    auto r = p->try_commit_with_horizon(project(body), p->heads(), {});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->written);
  }
  ASSERT_FALSE(p->notices().empty());
  EXPECT_EQ(p->notices().back(), ".commit/prev/stray-folder is not a regular file: left in place");
  EXPECT_TRUE(fs::is_directory(s.pkg() / ".commit/prev/stray-folder"));
}

// What the prune does with each kind of entry no manifest names: a file or a
// link is removed (the link's target untouched), anything else is left and
// reported, in a package's first commit and in a later one.
TEST(Commit, ThePruneRemovesFilesAndLinksAndLeavesOtherKinds) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const fs::path&)> make;  // the entry, a file outside
    bool left;
  };
  const std::vector<Case> cases = {
      {"a file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; }, false},
      {"a link", [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); }, false},
      {"a dangling link", [](const fs::path& at, const fs::path&) { fs::create_symlink("nowhere", at); }, false},
      {"a fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, true},
  };
  for (const auto& c : cases) {
    for (int commits_before : {0, 1}) {
      Scratch s, outside;
      const fs::path out = outside.dir() / "target";
      // The link points at this file. Its text is compared at the end to show that removing the
      // link did not reach through it.
      std::ofstream(out) << "outside";
      auto p = Package::create(s.pkg(), options(), project("a"));
      ASSERT_TRUE(p);
      // The bodies b and c differ from what came before, so none of these commits is a no-op that
      // would skip the prune.
      for (int i = 0; i < commits_before; ++i) ASSERT_TRUE(p->try_commit_with_horizon(project("b"), p->heads(), {}));
      const fs::path stray = s.pkg() / ".commit/prev/stray";
      c.make(stray, out);
      auto r = p->try_commit_with_horizon(project("c"), p->heads(), {});
      ASSERT_TRUE(r && r->written) << c.name;
      // symlink_status looks at the entry itself. fs::exists would follow a dangling link and
      // report it gone even if it had been left in place.
      const bool there = fs::symlink_status(stray).type() != fs::file_type::not_found;
      EXPECT_EQ(there, c.left) << c.name << " after " << commits_before;
      // The notice and the entry go together: what is left must be reported, and what was removed
      // must not be.
      const bool reported =
          !p->notices().empty() && p->notices().back() == ".commit/prev/stray is not a regular file: left in place";
      EXPECT_EQ(reported, c.left) << c.name << " after " << commits_before;
      EXPECT_EQ(slurp(out), "outside") << c.name;
    }
  }
}

TEST(Open, ASecondWriterIsRefusedWithTheHolder) {
  Scratch s;
  auto p = Package::create(s.pkg(), options(), project("a"));
  ASSERT_TRUE(p);
  // The first package is still open in this same process, so the lock belongs to the open package
  // and not to the process.
  auto second = Package::open(s.pkg(), options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            fmt::format("the package is open in another core (pid {}, host {}, socket /tmp/qor-core/7000.sock)", ::getpid(),
                        qor_ffi::os::hostname()));
  // A reader does not need the writer's lock, so it opens beside the writer; writable() then gives
  // the reason it may not write.
  auto reader = Package::open_reader(s.pkg(), options());
  ASSERT_TRUE(reader);
  EXPECT_TRUE(std::holds_alternative<package::Reader>(reader->mode()));
  auto w = reader->writable();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "the package is open read-only (opened as a reader)");
}

TEST(Open, ALinkedLockIsRefusedAndNotWrittenThrough) {
  Scratch s, outside;
  { ASSERT_TRUE(Package::create(s.pkg(), options(), project("a"))); }
  fs::remove(s.pkg() / ".lock");
  // Opening the lock through the link and writing the holder into it would overwrite this text, so
  // "keep" at the end proves the link was not followed for writing.
  spit(outside.dir() / "victim", "keep");
  fs::create_symlink(outside.dir() / "victim", s.pkg() / ".lock");
  auto p = Package::open(s.pkg(), options());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("open " + (s.pkg() / ".lock").string())) << p.error().message();
  EXPECT_EQ(slurp(outside.dir() / "victim"), "keep");
}

TEST(Open, ANewerFormatOpensAsAReaderWithTheGateText) {
  Scratch s;
  { ASSERT_TRUE(Package::create(s.pkg(), options(), project("a"))); }
  auto m = *manifest::Manifest::from_bytes(slurp(s.pkg() / "manifest.json"));
  m.format_version = 16;
  spit(s.pkg() / "manifest.json", *m.to_bytes());
  // This asks for a writer, and the package's format decides otherwise: the open succeeds in
  // reader mode and the reason is kept in gate(). A caller must look at mode() or writable() and
  // not take success as leave to write.
  auto p = Package::open(s.pkg(), options());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(std::holds_alternative<package::Reader>(p->mode()));
  auto w = p->writable();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "the package is open read-only (the package's formatVersion 16 is newer than this core's 15: opened as a "
            "reader, because a write would drop what this core does not know)");
  EXPECT_EQ(qor_json::compact(p->gate()->notice()), "{\"found\":16,\"kind\":\"formatNewer\",\"supported\":15}");
  // A package opened this way must not stand as a holder. The .lock file may remain from its
  // creation, but it has to be empty.
  EXPECT_FALSE(fs::exists(s.pkg() / ".lock") && !slurp(s.pkg() / ".lock").empty());
}

TEST(Open, ReopensTheLatestGenerationWithItsJournal) {
  Scratch s;
  {
    auto p = Package::create(s.pkg(), options(), project("a"));
    ASSERT_TRUE(p);
    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(p->append("intents.jsonl", line("op", i)));
    ASSERT_TRUE(p->try_commit_with_horizon(project("b"), p->heads(), {}));
    ASSERT_TRUE(p->append("intents.jsonl", line("op", 4)));  // uncommitted
  }
  auto p = Package::open(s.pkg(), options());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(std::holds_alternative<package::ReadWrite>(p->mode()));
  EXPECT_EQ(p->manifest().generation, 2u);
  EXPECT_EQ(*p->read("project.json"), "{\"name\":\"b\"}\n");
  EXPECT_EQ(p->log("intents.jsonl")->last_seq(), 4u);
  EXPECT_EQ(p->uncommitted("intents.jsonl"), std::vector<std::string>{"{\"op\":4,\"seq\":4}"});
  EXPECT_EQ(slurp(s.pkg() / ".lock").find("\"pid\""), 1u);
  // read takes plain paths inside the package. A climbing path, an absolute one and one with a "."
  // component are each turned down.
  EXPECT_FALSE(p->read("../etc/passwd"));
  EXPECT_FALSE(p->read("/etc/passwd"));
  EXPECT_FALSE(p->read("clips/./x"));
}

TEST(Open, FallsBackToThePreviousGenerationAndHealsIt) {
  Scratch s;
  {
    auto p = Package::create(s.pkg(), options(), project("a"));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->try_commit_with_horizon(project("b"), p->heads(), {}));
  }
  // Lose the new project.json: manifest.json no longer verifies.
  spit(s.pkg() / "project.json", "{\"name\":\"a\"}\n");
  spit(s.pkg() / "project.json", "garbage");
  {
    auto reader = Package::open_reader(s.pkg(), options());
    ASSERT_TRUE(reader);
    // The reader finds the old bytes by digest in .commit/prev and leaves the damaged file as it
    // is, which is why the writer below meets the same damage.
    EXPECT_TRUE(reader->from_prev());
    EXPECT_EQ(*reader->read("project.json"), "{\"name\":\"a\"}\n");  // from the journal
  }
  auto p = Package::open(s.pkg(), options());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->from_prev());
  // Generation 1 is the one restored and 2 is the one that failed. The healed state gets 3, so a
  // number already used does not come to mean other contents.
  EXPECT_EQ(p->manifest().generation, 3u);
  EXPECT_EQ(slurp(s.pkg() / "project.json"), "{\"name\":\"a\"}\n");
  EXPECT_EQ(p->healed(), std::vector<std::string>{"project.json"});
  EXPECT_EQ(p->diverged_paths(), std::vector<std::string>{"project.json"});
}

// A folder of many listed documents is judged from one listing of it: each
// kind of damage at a document's place still fails that generation, and the
// previous one is read from the commit journal.
// A project of 20 clips, clip 7 at the given revision and the rest at 0.
TruthFiles many_clips(int changed_rev) {
  TruthFiles t = project("a");
  // Clip 7 alone depends on the argument, so a commit from revision 0 to 1 replaces one document
  // and leaves 19 as they were.
  for (int i = 0; i < 20; ++i)
    t.bytes[fmt::format("clips/c{}.json", i)] = fmt::format("{{\"rev\":{}}}\n", i == 7 ? changed_rev : 0);
  return t;
}

TEST(Open, EachDocumentOfAManyFileFolderIsJudgedAtItsPlace) {
  const auto clips = many_clips;
  // `kept` is what generation 1 listed and `now` what generation 2 lists. Both are 10 bytes long,
  // as is the text with rev 2 below, so in that case the size agrees and just the digest tells
  // them apart.
  const std::string kept = clips(0).bytes.at("clips/c7.json");
  const std::string now = clips(1).bytes.at("clips/c7.json");
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> damage;  // nothing: left intact
  };
  const std::vector<Case> cases = {
      {"intact", nullptr},
      {"other bytes of its size", [](const fs::path& at, const fs::path&) { spit(at, "{\"rev\":2}\n"); }},
      {"a byte more", [&](const fs::path& at, const fs::path&) { spit(at, now + " "); }},
      {"a byte less", [&](const fs::path& at, const fs::path&) { spit(at, now.substr(1)); }},
      {"a megabyte more", [&](const fs::path& at, const fs::path&) { spit(at, now + std::string(1 << 20, ' ')); }},
      {"removed", [](const fs::path& at, const fs::path&) { fs::remove(at); }},
      {"a link to its bytes",
       [&](const fs::path& at, const fs::path& outside) {
         // The link leads to exactly the listed bytes and still counts as damage: a listed
         // document has to be a regular file at its own place.
         spit(outside / "copy", now);
         fs::remove(at);
         fs::create_symlink(outside / "copy", at);
       }},
      {"a fifo",
       [](const fs::path& at, const fs::path&) {
         // A plain open of a fifo for reading waits until someone writes to it, so the kind of the
         // entry must be known before it is opened, or this case would hang.
         fs::remove(at);
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
       }},
      {"a folder",
       [](const fs::path& at, const fs::path&) {
         fs::remove(at);
         fs::create_directory(at);
       }},
  };
  for (const auto& c : cases) {
    Scratch s, outside;
    {
      auto p = Package::create(s.pkg(), options(), clips(0));
      ASSERT_TRUE(p);
      ASSERT_TRUE(p->try_commit_with_horizon(clips(1), p->heads(), {}));
    }
    if (c.damage) c.damage(s.pkg() / "clips/c7.json", outside.dir());
    auto p = Package::open_reader(s.pkg(), options());
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_TRUE(std::holds_alternative<package::Reader>(p->mode())) << c.name;
    // Damage to one document fails the newest generation as a whole, and the previous one is read
    // instead; the intact case shows that the fallback does not happen without cause.
    EXPECT_EQ(p->from_prev(), c.damage != nullptr) << c.name;
    const std::string place = p->located().at("clips/c7.json");
    if (c.damage) {
      // The journal names a replaced file by the digest of its contents, so the expected place can
      // be worked out from the old text.
      EXPECT_EQ(place, (s.pkg() / ".commit/prev" / hash::sha256(kept)).native()) << c.name;
      EXPECT_EQ(*p->read("clips/c7.json"), kept) << c.name;
    } else {
      EXPECT_EQ(place, (s.pkg() / "clips/c7.json").native());
      EXPECT_EQ(*p->read("clips/c7.json"), now);
    }
    // Clip 19 is the same in both generations, so even after the fallback it is read from its
    // ordinary place; the journal has no copy to offer.
    EXPECT_EQ(p->located().at("clips/c19.json"), (s.pkg() / "clips/c19.json").native()) << c.name;
  }
}

// A clip document or an audio file that no generation holds as listed:
// nothing verifies, and the package in recovery names each such file, for
// the song to be read without the clips made of it. One an older generation
// does not list is not named when that generation is read instead.
TEST(Open, AClipDocumentOrAudioFileNoGenerationHoldsIsNamedInRecovery) {
  // An audio file is named by the SHA-256 of its contents, so the names have to be computed from
  // the same texts that are written below.
  const std::string audio = "audio/" + hash::sha256("a sound") + ".wav";
  const std::string later = "audio/" + hash::sha256("a later sound") + ".wav";
  Scratch s;
  {
    auto p = Package::create(s.pkg(), options(), project("a"));
    ASSERT_TRUE(p);
    fs::create_directories(s.pkg() / "audio");
    spit(s.pkg() / audio, "a sound");
    spit(s.pkg() / later, "a later sound");
    TruthFiles t = project("a");
    t.bytes["clips/c1.json"] = "{\"clip\":1}\n";
    t.bytes["clips/c2.json"] = "{\"clip\":2}\n";
    t.blobs.insert(audio);
    ASSERT_TRUE(p->try_commit_with_horizon(t, p->heads(), {}));
    // Generation 2 lists the first sound and generation 3 lists both. Losing `later` therefore
    // still leaves generation 2 whole, while losing the first sound or clip 2 fails both. Clip 2
    // was not replaced between them, so the journal holds no copy of it either.
    t.blobs.insert(later);
    ASSERT_TRUE(p->try_commit_with_horizon(t, p->heads(), {}));
  }
  // Copied after the block has closed the package. Each case starts from this copy, because
  // opening as a writer may change the folder.
  const std::string pristine = (s.dir() / "pristine.qorproject").string();
  fs::copy(s.pkg(), pristine, fs::copy_options::recursive);
  struct Case {
    const char* what;
    std::vector<std::string> removed;
    bool recovery;
  };
  const std::vector<Case> cases = {
      {"a clip document and an audio file", {"clips/c2.json", audio}, true},
      {"an audio file only the newest generation lists", {later}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(s.pkg());
    fs::copy(pristine, s.pkg(), fs::copy_options::recursive);
    for (const auto& r : c.removed) fs::remove(s.pkg() / r);
    // The reader goes first: it leaves the folder alone, so the writer that follows sees the same
    // damage.
    for (bool writer : {false, true}) {
      auto p = writer ? Package::open(s.pkg(), options()) : Package::open_reader(s.pkg(), options());
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(std::holds_alternative<package::Recovery>(p->mode()), c.recovery) << writer;
      std::vector<std::string> named = c.removed;
      // missing_sources() gives its paths sorted, while the case lists the clip before the audio
      // file, so the expected list is sorted to match.
      std::sort(named.begin(), named.end());
      EXPECT_EQ(p->missing_sources(), c.recovery ? named : std::vector<std::string>{}) << writer;
    }
  }
}

TEST(Open, ABrokenLineOnlyTheFailedManifestCommittedStaysInRecovery) {
  Scratch s;
  {
    auto p = Package::create(s.pkg(), options(), project("a"));
    ASSERT_TRUE(p);
    for (std::uint64_t i = 1; i <= 5; ++i) {
      ASSERT_TRUE(p->append("intents.jsonl", line("op", i)));
      if (i == 3 || i == 5) {
        ASSERT_TRUE(p->try_commit_with_horizon(project("a"), p->heads(), {}));
      }
    }
  }
  // Line 4 is damaged: manifest.json (committed at 5) no longer verifies in
  // its journal, though its documents do; manifest.prev.json (committed at 3)
  // would, and line 4 looks like its uncommitted tail. The newest documents
  // are read, and nothing is written. The log is read past line 4, which is
  // named, so the lines after it reach the replay.
  std::string journal = slurp(s.pkg() / "intents.jsonl");
  journal[journal.find("{\"op\":4")] = '#';
  spit(s.pkg() / "intents.jsonl", journal);
  const std::string manifest = slurp(s.pkg() / "manifest.json");
  // Opened twice as a writer. If the first open had cut the journal or fallen back to generation
  // 2, the second would no longer find the same state.
  for (int open = 1; open <= 2; ++open) {
    auto p = Package::open(s.pkg(), options());
    ASSERT_TRUE(p) << p.error().message();
    const auto* r = std::get_if<package::Recovery>(&p->mode());
    ASSERT_NE(r, nullptr) << "open " << open;
    EXPECT_EQ(r->why, "generation 3: log intents.jsonl does not hold its committed prefix");
    EXPECT_FALSE(p->from_prev());
    EXPECT_EQ(p->manifest().generation, 3u);
    EXPECT_EQ(p->log("intents.jsonl")->last_seq(), 5u);
    EXPECT_NE(p->log("intents.jsonl")->unreadable(4), nullptr);
    // Neither the lines nor the manifest that committed them are touched.
    EXPECT_EQ(slurp(s.pkg() / "intents.jsonl"), journal);
    EXPECT_EQ(slurp(s.pkg() / "manifest.json"), manifest);
    // Nothing was set aside in the trash either, so the refusal to touch the journal is complete.
    EXPECT_TRUE(fs::is_empty(s.pkg() / "trash"));
  }
  auto reader = Package::open_reader(s.pkg(), options());
  ASSERT_TRUE(reader);
  EXPECT_TRUE(std::holds_alternative<package::Recovery>(reader->mode()));
  EXPECT_FALSE(reader->from_prev());
  EXPECT_EQ(reader->manifest().generation, 3u);
  EXPECT_EQ(reader->log("intents.jsonl")->last_seq(), 5u);
  EXPECT_NE(reader->log("intents.jsonl")->unreadable(4), nullptr);
  EXPECT_TRUE(reader->notices().empty()) << reader->notices()[0];
}

TEST(Open, AReaderInTheJournalRewriteWindowReadsTheJournalCopy) {
  Scratch s;
  auto io = io::Io::hooked();
  auto o = options(io);
  o.undo_horizon = 2;
  o.allow_short_horizon = true;
  {
    auto p = Package::create(s.pkg(), o, project("a"));
    ASSERT_TRUE(p);
    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(p->append("intents.jsonl", line("op", i)));
    ASSERT_TRUE(p->try_commit_with_horizon(project("a"), p->heads(), {}));
    // The next commit compacts the journal and stops at its commit point:
    // the journal file holds the new lines only.
    for (std::uint64_t i = 4; i <= 5; ++i) ASSERT_TRUE(p->append("intents.jsonl", line("op", i)));
    // Set while the package is already open: the fault reaches it through the shared io. The
    // commit has rewritten the journal by now, but manifest.json still names the old generation.
    io.set_fault([](const io::Op& op) { return op.kind == io::Op::Kind::Rename && op.to.filename() == "manifest.json"; });
    auto r = p->try_commit_with_horizon(project("b"), p->heads(), {});
    ASSERT_FALSE(r);
  }
  io.set_fault({});
  ASSERT_TRUE(slurp(s.pkg() / "intents.jsonl").starts_with("{\"op\":4,"));
  auto p = Package::open_reader(s.pkg(), o);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(std::holds_alternative<package::Reader>(p->mode()));
  // The current generation is whole once the journal copies are counted in, so this is not a
  // fallback to the one before it.
  EXPECT_FALSE(p->from_prev());
  EXPECT_EQ(*p->read("project.json"), "{\"name\":\"a\"}\n");
  EXPECT_EQ(p->log("intents.jsonl")->line_at(1), "{\"op\":1,\"seq\":1}");
  EXPECT_EQ(p->uncommitted("intents.jsonl").size(), 2u);
  // An export takes the generation whole from the same places.
  auto out = p->export_with(s.dir() / "out.qorproject", {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(slurp(s.dir() / "out.qorproject/intents.jsonl"), "{\"op\":1,\"seq\":1}\n{\"op\":2,\"seq\":2}\n{\"op\":3,\"seq\":3}\n");
  EXPECT_EQ(slurp(s.dir() / "out.qorproject/project.json"), "{\"name\":\"a\"}\n");
}

TEST(Open, AStrayTemporaryIsSweptByAWriterOnly) {
  Scratch s;
  { ASSERT_TRUE(Package::create(s.pkg(), options(), project("a"))); }
  spit(s.pkg() / ".project.json.tmp-1-2", "x");
  spit(s.pkg() / "clips/.c.json.tmp-9-9", "x");
  // This name has the .tmp- part but no leading dot, so it may be someone's own file and must
  // outlive the sweep.
  spit(s.pkg() / "keep.tmp-1", "x");
  { ASSERT_TRUE(Package::open_reader(s.pkg(), options())); }
  EXPECT_TRUE(fs::exists(s.pkg() / ".project.json.tmp-1-2"));
  ASSERT_TRUE(Package::open(s.pkg(), options()));
  EXPECT_FALSE(fs::exists(s.pkg() / ".project.json.tmp-1-2"));
  EXPECT_FALSE(fs::exists(s.pkg() / "clips/.c.json.tmp-9-9"));
  EXPECT_TRUE(fs::exists(s.pkg() / "keep.tmp-1"));
}

// The sweep of a folder that verification listed whole, with heal changing
// nothing and with heal writing a document back.
TEST(Open, AStrayTemporaryAmongManyDocumentsIsSweptByAWriterOnly) {
  for (bool heals : {false, true}) {
    Scratch s;
    {
      auto p = Package::create(s.pkg(), options(), many_clips(0));
      ASSERT_TRUE(p);
      ASSERT_TRUE(p->try_commit_with_horizon(many_clips(1), p->heads(), {}));
    }
    // Revision 9 matches neither generation, so the writer falls back and writes revision 0 over
    // it. The folder then changes between being listed and being swept.
    if (heals) spit(s.pkg() / "clips/c7.json", "{\"rev\":9}\n");
    const fs::path clips = s.pkg() / "clips";
    spit(clips / ".c3.json.tmp-1-2", "x");
    // A dangling link with a temporary's name is swept as well; the entry itself is removed,
    // whatever it points at.
    fs::create_symlink("nowhere", clips / ".l.tmp-3");
    spit(clips / "c3.json.tmp-1", "x");
    // A leading dot alone is not enough either: the sweep needs both the dot and the .tmp- part.
    spit(clips / ".hidden", "x");
    { ASSERT_TRUE(Package::open_reader(s.pkg(), options())); }
    EXPECT_TRUE(fs::exists(clips / ".c3.json.tmp-1-2")) << heals;
    auto p = Package::open(s.pkg(), options());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->from_prev(), heals);
    EXPECT_FALSE(fs::exists(clips / ".c3.json.tmp-1-2")) << heals;
    EXPECT_EQ(fs::symlink_status(clips / ".l.tmp-3").type(), fs::file_type::not_found) << heals;
    EXPECT_TRUE(fs::exists(clips / "c3.json.tmp-1")) << heals;
    EXPECT_TRUE(fs::exists(clips / ".hidden")) << heals;
  }
}

TEST(Open, ABrokenUncommittedLineIsSetAsideByAWriter) {
  Scratch s;
  {
    auto p = Package::create(s.pkg(), options(), project("a"));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->append("intents.jsonl", line("op", 1)));
    ASSERT_TRUE(p->try_commit_with_horizon(project("a"), p->heads(), {}));
    ASSERT_TRUE(p->append("intents.jsonl", line("op", 2)));
  }
  {
    // Written past the package, as append would not produce such a line. The block closes the
    // stream, so the bytes are in the file before the open below.
    std::ofstream f(s.pkg() / "intents.jsonl", std::ios::app);
    f << "garbage\n";
  }
  auto p = Package::open(s.pkg(), options());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->notices().size(), 1u);
  EXPECT_TRUE(p->notices()[0].starts_with("intents.jsonl: a broken line where seq 3 was due (line 3: ")) << p->notices()[0];
  EXPECT_TRUE(p->notices()[0].ends_with("were cut and saved as intents.jsonl.broken-3"));
  EXPECT_EQ(slurp(s.pkg() / "intents.jsonl"), "{\"op\":1,\"seq\":1}\n{\"op\":2,\"seq\":2}\n");
}

TEST(Writable, AMovedFolderStopsCommitsUntilItIsBack) {
  Scratch s;
  auto p = Package::create(s.pkg(), options(), project("a"));
  ASSERT_TRUE(p);
  fs::rename(s.pkg(), s.dir() / "moved.qorproject");
  auto r = p->try_commit_with_horizon(project("b"), p->heads(), {});
  ASSERT_FALSE(r);
  // This failure is a PackageError and not a Refusal; std::get would throw on the other kind.
  EXPECT_TRUE(std::get<PackageError>(r.error()).message().ends_with(
      "the package folder was moved, renamed or replaced since it was opened: reopen it where it is now"));
  fs::rename(s.dir() / "moved.qorproject", s.pkg());
  // The same object commits again without being reopened, so the place of the folder is checked at
  // each commit and an earlier failure is not remembered.
  EXPECT_TRUE(p->try_commit_with_horizon(project("b"), p->heads(), {}));
}

}  // namespace
}  // namespace qor_package
