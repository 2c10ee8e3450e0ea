// Opening a project: every refusal with its code and text, the version
// gate, and the notices the journal replay gives with their exact fields.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>

#include "qor_engine_core/base/line.hpp"
#include "qor_json/write.hpp"
#include "qor_json/read.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/lock.hpp"
#include "qor_package/package.hpp"
#include "writer_fixture.hpp"

namespace writer_open_test {

using namespace wtest;
using qor_json::Value;
using qor_model::journal::Logged;

// Answers are compared as whole compact texts, so a notice or details object with an extra, absent
// or changed member fails as well as one with a wrong value.
std::string json_text(const Value& v) { return qor_json::compact(v); }

/// A package made through the writer, with `edits` journaled and `committed` of them committed.
void make(const fs::path& path, int edits, int committed) {
  Harness h;
  auto opened = h.create(path, song());
  ASSERT_TRUE(opened);
  Editor ed;
  ed.doc = opened->document;
  for (int i = 1; i <= edits; ++i) {
    h.send(w::msg::Append{ed.edit(Logged(tempo(100 + i)))});
    if (i == committed) {
      ASSERT_TRUE(h.commit(ed)->result);
    }
  }
  // Waiting for the answer to the close means the journal on disk is final before a caller renames
  // the package, edits its files or opens it again.
  h.send(w::msg::Close{2});
  ASSERT_TRUE(h.wait<w::rc::Closed>());
}

// Goes round the writer to plant a line it would not write itself. It adds the newline, so `line`
// must come without one. Call it only while no writer has the package open.
void append_raw(const fs::path& file, const std::string& line) {
  std::ofstream f(file, std::ios::binary | std::ios::app);
  f << line << "\n";
}

// Replaces the first occurrence only. When `from` is not in the file the ASSERT returns before
// anything is written, so a changed manifest layout shows up here and not as a puzzling result
// later. The output stream is a temporary, so the file is flushed and closed when the statement
// ends.
void rewrite(const fs::path& file, const std::string& from, const std::string& to) {
  std::string s = slurp(file);
  auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << s;
}

// Uses a writer of its own for the one attempt, so a test can call it several times in a row. No
// answer and an open that succeeds both record a failure and give nullopt, which the caller's
// ASSERT_TRUE then stops on.
std::optional<w::OpenError> open_error(const fs::path& path) {
  Harness h;
  h.send(w::msg::Open{path, 1});
  auto r = h.wait<w::rc::Opened>();
  EXPECT_TRUE(r);
  if (!r) return std::nullopt;
  if (r->result) {
    ADD_FAILURE() << path << " opened";
    return std::nullopt;
  }
  return r->result.error();
}

TEST(WriterOpen, RefusalsCarryTheirCodeTextAndDetails) {
  Scratch s;
  // Not a package: a folder without a manifest.
  fs::create_directories(s.pkg("empty.qorproject"));
  auto e = open_error(s.pkg("empty.qorproject"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "NOT_A_PACKAGE") << e->message;
  // The `why` is copied from the answer into the expected value, so this fixes the member names
  // and the path but leaves the wording of the reason free. The message check below then ties the
  // text to that same reason.
  EXPECT_EQ(json_text(e->details),
            json_text(Value(qor_json::Object{{"path", Value(s.pkg("empty.qorproject").string())},
                                        {"why", *e->details.find("why")}})));
  EXPECT_EQ(e->message, s.pkg("empty.qorproject").string() + ": " + std::string(*e->details.find("why")->get_string()));

  // No project.json among the manifest's files.
  {
    // Built with the package layer directly, because the writer's own creation takes a project.
    // The created package is a temporary that is gone at the end of the ASSERT, so it is not still
    // open when open_error runs.
    auto opts = qor_package::package::OpenOptions{};
    qor_package::package::TruthFiles t;
    t.bytes["notes.md"] = "hi\n";
    ASSERT_TRUE(qor_package::package::Package::create(s.pkg("bare.qorproject"), opts, t));
  }
  e = open_error(s.pkg("bare.qorproject"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "PROJECT_INVALID");
  EXPECT_EQ(e->message, "the package holds no project.json");
  EXPECT_EQ(json_text(e->details), R"({"path":"project.json","pointer":"","why":"missing"})");

  // A package moved into a cloud-synced folder: the reader reads it, the writer refuses it.
  make(s.pkg("moved.qorproject"), 1, 1);
  // An ordinary local folder with that name is enough, since the reason given is only what the
  // path contains. The package is created outside and renamed in, so the refusal comes from the
  // open and not from the creation.
  fs::create_directories(s.dir() / "Dropbox");
  const fs::path synced = s.dir() / "Dropbox" / "song.qorproject";
  fs::rename(s.pkg("moved.qorproject"), synced);
  e = open_error(synced);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "PROJECT_CLOUD_SYNCED") << e->message;
  EXPECT_EQ(json_text(e->details), json_text(Value(qor_json::Object{{"path", Value(synced.string())},
                                                          {"why", Value("Dropbox: the path contains Dropbox")}})));
  EXPECT_EQ(e->message, synced.string() +
                            " is inside a cloud-synced folder (Dropbox: the path contains Dropbox); those services "
                            "upload and evict files mid-commit: archive there, work elsewhere");
}

TEST(WriterOpen, ALockedPackageNamesItsHolderAlsoBehindANewerSchema) {
  Scratch s;
  make(s.pkg(), 1, 1);
  // Keeps the package open in this very process for the next two attempts. The lock therefore
  // conflicts inside one process too, and the pid it reports is our own.
  auto holder = qor_package::package::Package::open(s.pkg(), qor_package::package::OpenOptions{});
  ASSERT_TRUE(holder);
  auto e = open_error(s.pkg());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "PROJECT_LOCKED");
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // terminated even if it is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(*e->details.find("holder")->find("pid")->get_u64(), static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(*e->details.find("holder")->find("hostname")->get_string(), std::string(host));
  EXPECT_NE(e->message.find("the package is open in another core (pid " + std::to_string(::getpid())), std::string::npos);

  // The manifest is changed on disk while `holder` is still open. The next attempt meets two
  // reasons to refuse, and the lock must be the one reported.
  rewrite(s.pkg() / "manifest.json", "\"qor-project/1\"", "\"qor-project/2\"");
  e = open_error(s.pkg());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "PROJECT_LOCKED");
  // Assigning an error destroys the Package that `holder` held, which lets go of the lock. The
  // error value itself is a filler that nothing reads. The same manifest now gets as far as the
  // schema refusal.
  holder = std::unexpected(qor_package::PackageError{qor_package::error::Missing{""}});
  e = open_error(s.pkg());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "PROJECT_SCHEMA_UNSUPPORTED");
  EXPECT_EQ(json_text(e->details), R"({"path":"manifest.json","schema":"qor-project/2","supported":"qor-project/1"})");
  EXPECT_EQ(e->message, "the package's schema qor-project/2 is a newer major than this core's qor-project/1: opened as a reader");
}

// Unlike a newer schema major, which is refused with an error, a newer formatVersion still opens,
// but only for reading.
TEST(WriterOpen, ANewerFormatOpensAsAReaderWithTheGateFirst) {
  Scratch s;
  make(s.pkg(), 3, 2);
  rewrite(s.pkg() / "manifest.json", "\"formatVersion\": 13", "\"formatVersion\": 99");
  Harness h;
  auto opened = h.open(s.pkg());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->mode.kind, w::OpenedMode::Kind::Reader);
  EXPECT_EQ(opened->mode.why,
            "the package's formatVersion 99 is newer than this core's 15: opened as a reader, because a write would drop "
            "what this core does not know");
  ASSERT_FALSE(opened->notices.empty());
  // Taking front() checks the order as well: the gate's notice comes before any that the replay
  // may add. The expected text is built by the gate itself, so its wording is not repeated here.
  EXPECT_EQ(json_text(opened->notices.front()),
            json_text(qor_package::manifest::VersionGate{qor_package::manifest::FormatNewer{99, 15}}.notice()));
  EXPECT_EQ(opened->document.seq, 3u);  // the tail still replays, in memory only
  // A reader writes nothing.
  Editor ed;
  ed.doc = opened->document;
  // The commit is answered with an error instead of being dropped, so a caller that ignores the
  // mode still learns that nothing was saved.
  auto c = h.commit(ed);
  ASSERT_TRUE(c && !c->result);
  EXPECT_EQ(w::fail_text(c->result.error()), "reader mode: the package is read-only");
}

// An older package is told upgraded by the commit that wrote it at the
// current format (the upgrade's own, or the checkpoint of a tail that lost
// a line); a commit that wrote nothing moved no format.
TEST(WriterOpen, AnOlderFormatIsToldUpgradedOnlyByACommitThatWroteThePackage) {
  struct Case {
    const char* what;
    // The journal gets a tail line the replay must skip, so the commit made during the open is the
    // checkpoint.
    bool skipped_tail;
    // Turns on the writer fault `unlisted_commit`, under which the commit made during the open
    // writes nothing.
    bool unlisted;
    // Whether the open must give an "upgraded" notice. In the four rows this is the opposite of
    // `unlisted`; a skipped tail makes no difference to it.
    bool told;
  };
  const Case cases[] = {
      {"the upgrade commit", false, false, true},
      {"an upgrade commit that wrote nothing", false, true, false},
      {"the checkpoint commit", true, false, true},
      {"a checkpoint commit that wrote nothing", true, true, false},
  };
  // Remembers that rows were passed over. The skip is raised only after the loop, so the rows that
  // need no fault run in every build.
  bool unrun = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A commit that wrote nothing is a writer fault, which a build without
    // the lab hooks does not honour: the rows of one wait for a lab build.
    if (c.unlisted && !w::kLabHooks) {
      unrun = true;
      continue;
    }
    Scratch s;
    // One edit, committed, so the journal ends at seq 1 and a line added below becomes seq 2.
    make(s.pkg(), 1, 1);
    if (c.skipped_tail) {
      // A tail line whose audio file is not in the package: the replay skips it.
      Harness h;
      auto opened = h.open(s.pkg());
      ASSERT_TRUE(opened);
      Editor ed;
      ed.doc = opened->document;
      // The name is a well-formed hash, the number 7 padded with zeros to 64 hex digits, so the
      // reference parses. No such file is ever written.
      const auto source = *types::BlobRef::parse(fmt::format("audio/{:064x}.wav", 7), "audio");
      // The editor is told the file is known so that it can make the edit; the package itself has
      // no such file when the tail is replayed.
      ed.known.insert(source.str());
      auto clip =
          std::make_shared<const types::AudioClip>(types::AudioClip{id(kClip, 9), source, 48000, 0, 0, 480, 0, {}});
      h.send(w::msg::Append{ed.edit(Logged(qor_model::command::AudioClipInsert{id(kTrack, 1), 0, clip}))});
      h.send(w::msg::Close{2});
      ASSERT_TRUE(h.wait<w::rc::Closed>());
    }
    // The older version is put in last, after every writer has closed, because the sessions above
    // would otherwise meet it themselves.
    rewrite(s.pkg() / "manifest.json", "\"formatVersion\": 13", "\"formatVersion\": 12");
    w::WriterConfig cfg;
    cfg.faults.unlisted_commit = c.unlisted;
    Harness h(std::move(cfg));
    auto opened = h.open(s.pkg());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->mode.kind, w::OpenedMode::Kind::ReadWrite) << opened->mode.why;
    std::vector<std::string> upgraded, skipped;
    for (const auto& n : opened->notices) {
      // A notice is sorted by its kind. The skipped seqs are gathered as text only from "setAside"
      // notices, so a `skipped` member in a notice of another kind would not count.
      if (n.find("kind")->get_string() == "upgraded") upgraded.push_back(json_text(n));
      if (const auto* k = n.find("skipped"); k && n.find("kind")->get_string() == "setAside")
        skipped.push_back(json_text(*k));
    }
    // The checkpoint ran where a tail line was skipped.
    EXPECT_EQ(skipped, c.skipped_tail ? std::vector<std::string>{"[2]"} : std::vector<std::string>{});
    // Comparing whole lists demands exactly one notice where `told` is set and none where it is
    // not. The generation is taken from the opened package, so the notice must name the generation
    // the open ended on. The doubled braces are fmt's escape for literal ones.
    std::vector<std::string> expected;
    if (c.told)
      expected.push_back(fmt::format(R"({{"from":12,"generation":{},"kind":"upgraded","to":13}})", opened->generation));
    EXPECT_EQ(upgraded, expected) << json_text(Value(qor_json::Array(opened->notices)));
  }
  if (unrun) GTEST_SKIP() << "a build without lab hooks has no writer fault unlisted_commit (its rows did not run)";
}

TEST(WriterOpen, JournalTailsThatDoNotReplayAreSetAsideWithTheirNotices) {
  struct Case {
    const char* name;
    std::string line;  // appended to the journal after 2 committed and 1 tail line
    std::string kind;
    std::uint64_t seq;
    // Only the start of the reason is compared; what follows is the decoder's own text.
    std::string why_starts;
  };
  const std::vector<Case> cases = {
      {"undecodable", R"({"actor":"user","at":1,"command":"no.such","params":{},"inverse":[],"scope":[],"seq":4})",
       "setAside", 4, "undecodable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    make(s.pkg(), 3, 2);
    append_raw(s.pkg() / "intents.jsonl", c.line);
    Harness h;
    auto opened = h.open(s.pkg());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->mode.kind, w::OpenedMode::Kind::ReadWrite) << opened->mode.why;
    EXPECT_EQ(opened->document.seq, 3u);
    ASSERT_EQ(opened->notices.size(), 1u) << json_text(Value(qor_json::Array(opened->notices))) << slurp(s.pkg() / "intents.jsonl");
    const auto& n = opened->notices[0];
    EXPECT_EQ(n.find("kind")->get_string().value_or(""), c.kind);
    EXPECT_EQ(n.find("seq")->get_u64().value_or(0), c.seq);
    EXPECT_TRUE(n.find("why")->get_string().value_or("").starts_with(c.why_starts)) << json_text(n);
    // `saved` is a path relative to the package. The file must exist, because the line is taken
    // out of the journal and this is where its content is kept.
    ASSERT_TRUE(n.find("saved")->is_string()) << json_text(n);
    EXPECT_TRUE(fs::exists(s.pkg() / std::string(*n.find("saved")->get_string())));
    // The tail is gone from the journal: the next open is clean and edits go on.
    h.send(w::msg::Close{1});
    // The close must be answered before the same harness opens the package a second time.
    ASSERT_TRUE(h.wait<w::rc::Closed>());
    auto again = h.open(s.pkg());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->notices.empty()) << json_text(Value(qor_json::Array(again->notices)));
    Editor ed;
    ed.doc = again->document;
    h.send(w::msg::Append{ed.edit(Logged(tempo(61)))});
    auto cm = h.commit(ed);
    ASSERT_TRUE(cm && cm->result) << w::fail_text(cm->result.error());
  }
}

TEST(WriterOpen, AnUnreadableCommittedLineCutsTheHistory) {
  Scratch s;
  {
    // Lines of our own making, committed: the second is not an intent.
    qor_package::package::OpenOptions opts;
    qor_package::package::TruthFiles t;
    // The package is built by hand, since the writer would not journal a line that is no intent.
    // Each clip goes under its own path, as project.json alone does not make up the song.
    t.bytes["project.json"] = *song()->to_json_bytes();
    for (const auto& c : song()->clips()) t.bytes[c->path()] = *c->to_json_bytes();
    auto p = qor_package::package::Package::create(s.pkg(), opts, t);
    ASSERT_TRUE(p);
    Editor ed;
    // All three edits are made so that the editor's document moves on to seq 3 and tempo 92. Only
    // e1 and e3 are journaled; the place of e2 is taken by the unreadable line.
    auto e1 = ed.edit(Logged(tempo(90)));
    auto e2 = ed.edit(Logged(tempo(91)));
    auto e3 = ed.edit(Logged(tempo(92)));
    qor_model::apply::BlobSet none;
    // build_line_value takes a callback that it can ask for blob contents. Tempo edits carry none,
    // so a callback that refuses is enough, and the dereference relies on that.
    auto line = [&](const qor_model::journal::EntryPtr& e) {
      return *qor_engine_core::line::build_line_value(*e, [](std::string_view) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("no blobs"));
      });
    };
    ASSERT_TRUE(p->append("intents.jsonl", line(e1)));
    // It has a valid seq but an unknown command, so it is sound JSON that does not decode as an
    // entry.
    ASSERT_TRUE(p->append("intents.jsonl", Value(qor_json::Object{{"command", Value("no.such")}, {"seq", Value(2)}})));
    ASSERT_TRUE(p->append("intents.jsonl", line(e3)));
    // project.json is the state after all three edits. That is why the song can be opened
    // correctly although the line between them is lost.
    t.bytes["project.json"] = *ed.doc.project->to_json_bytes();
    // The 3 marks all three journal lines as committed, the unreadable one included. As a tail it
    // would be set aside; as a committed line it cuts the history.
    ASSERT_TRUE(p->commit(t, {{"intents.jsonl", 3}}, {}));
  }
  Harness h;
  auto opened = h.open(s.pkg());
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->notices.size(), 1u) << json_text(Value(qor_json::Array(opened->notices)));
  EXPECT_EQ(opened->notices[0].find("kind")->get_string().value_or(""), "historyCut");
  EXPECT_EQ(opened->notices[0].find("seq")->get_u64().value_or(0), 2u);
  // Tempo 92 comes from the committed project.json and not from a replay, so the cut costs history
  // and no song content.
  EXPECT_EQ(opened->document.project->tempo, 92.0);
  std::vector<std::uint64_t> held;
  for (const auto& [seq, e] : opened->document.history.entries()) held.push_back(seq);
  // Seq 1 is readable and is dropped all the same: what is kept is the unbroken run after the last
  // unreadable line, here just seq 3.
  EXPECT_EQ(held, std::vector<std::uint64_t>{3});
}

TEST(WriterOpen, SaveAsAndExportJudgeTheirDestinationWithItsParentResolved) {
  Scratch s;
  make(s.pkg(), 2, 2);
  Harness h;
  auto opened = h.open(s.pkg());
  ASSERT_TRUE(opened);
  // A link outside the package whose target is a folder inside it.
  fs::create_directories(s.pkg() / ".cache" / "inner");
  fs::create_directory_symlink(s.pkg() / ".cache" / "inner", s.dir() / "sneaky");
  // By its text the destination lies beside the package. Resolving `sneaky` gives
  // .cache/inner/copy.qorproject inside it, so a comparison of the plain paths would let the copy
  // through.
  h.send(w::msg::SaveAs{s.dir() / "sneaky" / "copy.qorproject", 3, std::nullopt, opened->document.project,
                        opened->document.seq, nullptr, {}});
  auto r = h.wait<w::rc::SavedAs>();
  ASSERT_TRUE(r && !r->result);
  EXPECT_EQ(r->result.error().code, "SAVE_AS_INSIDE") << r->result.error().message;
  // Looks at the real location behind the link, to show that the refusal came before anything was
  // written.
  EXPECT_FALSE(fs::exists(s.pkg() / ".cache" / "inner" / "copy.qorproject"));

  fs::create_directories(s.dir() / "reserved");
  fs::create_directory_symlink(s.dir() / "reserved", s.dir() / "alias");
  // The same trick with a reserved folder: the list names `reserved` itself, while the destination
  // reaches it through `alias`. The last two values are the seq the caller is at, 2, and the
  // ticket, 4.
  h.send(w::msg::Export{s.dir() / "alias" / "out.qorproject", {s.dir() / "reserved"}, std::nullopt, 2, 4});
  auto x = h.wait<w::rc::Exported>();
  ASSERT_TRUE(x && !x->result);
  EXPECT_EQ(x->result.error().code, "OUTPUT_DIR_RESERVED") << x->result.error().message;
  EXPECT_TRUE(x->result.error().message.starts_with("OUTPUT_DIR_RESERVED: ")) << x->result.error().message;

  // Uncommitted edits refuse an export; once committed it writes a clean copy.
  h.send(w::msg::Export{s.dir() / "out.qorproject", {}, std::nullopt, 5, 5});
  // No edit is really pending here. The request claims seq 5 while the package has committed 2,
  // and that difference alone makes the writer refuse.
  x = h.wait<w::rc::Exported>();
  ASSERT_TRUE(x && !x->result);
  EXPECT_EQ(x->result.error().code, "EXPORT_UNCOMMITTED");
  EXPECT_EQ(json_text(x->result.error().details), R"({"committed":2,"seq":5})");
  // The claimed seq now equals the committed one, so the export to the same destination goes
  // ahead. The refused attempt must not have left anything there that blocks it.
  h.send(w::msg::Export{s.dir() / "out.qorproject", {}, std::nullopt, 2, 6});
  x = h.wait<w::rc::Exported>();
  ASSERT_TRUE(x && x->result) << x->result.error().message;
  EXPECT_EQ(x->result->last_seq, 2u);
  // The answer repeats the ticket of its request, which lets a caller match answers to requests.
  EXPECT_EQ(x->ticket, 6u);
  auto copy = h.open(s.dir() / "out.qorproject");
  ASSERT_TRUE(copy);
  // Compares the songs by content, not by pointer. `opened` keeps its document although the
  // harness has since opened another package.
  EXPECT_EQ(*copy->document.project, *opened->document.project);
}

TEST(WriterOpen, CreateCloseTrashAndSyncOnAnEmptyWriter) {
  Scratch s;
  Harness h;
  // With no package: close still answers, sync does nothing, trash takes no writes.
  h.send(w::msg::SyncLogs{});
  h.send(w::msg::Close{1});
  ASSERT_TRUE(h.wait<w::rc::Closed>());
  h.send(w::msg::EmptyTrash{2});
  auto t = h.wait<w::rc::TrashEmptied>();
  ASSERT_TRUE(t && !t->result);
  EXPECT_EQ(t->result.error(), "the package takes no writes");
  // A creation over a folder that is not empty is the package's error; no package stays open.
  fs::create_directories(s.pkg("full.qorproject"));
  // One stray file is enough to make the folder count as not empty.
  std::ofstream(s.pkg("full.qorproject") / "x") << "x";
  h.send(w::msg::Create{s.pkg("full.qorproject"), {}, song(), 3, 0});
  auto c = h.wait<w::rc::Opened>();
  ASSERT_TRUE(c && !c->result);
  Editor ed;
  // A commit is the probe for what the failed creation left behind: "no package" shows that the
  // writer did not keep a half-made one open.
  auto cm = h.commit(ed);
  ASSERT_TRUE(cm && !cm->result);
  EXPECT_EQ(w::fail_text(cm->result.error()), "no package");
  // A fresh one: only its first commit, an empty history, an empty trash.
  auto opened = h.create(s.pkg(), song());
  // The same harness carries on after the earlier refusals, so none of them may leave the writer
  // unusable.
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->document.history.entries().empty());
  EXPECT_EQ(opened->generation, 1u);
  h.send(w::msg::EmptyTrash{4});
  t = h.wait<w::rc::TrashEmptied>();
  ASSERT_TRUE(t && t->result) << t->result.error();
  EXPECT_EQ(t->result->first, 0u);
  EXPECT_EQ(t->result->second, 0u);
}

// ---- arrangements the journal brings ----

/// A package whose journal tail inserts the arrangement "arr1". `stored`
/// adds its folder first (as the control's add job does); `log_lines` are
/// appended to its op log; `journaled` makes the entry carry the op log's
/// journal taken after those lines, and `later` lines follow that journal.
struct ArrSetup {
  bool stored = true;
  int log_lines = 0;
  bool journaled = false;
  int later = 0;
  // The id has to be the "arr1" that the insert names. A document with another id does not decode
  // as this arrangement, which the set-aside test below makes use of.
  std::string doc = R"({"id":"arr1","name":"A"})";
};

// Runs in the order the journal needs: the document, then the op log, then the entry that refers
// to them. `doc_ref` starts as the name computed here and is replaced by the reference the writer
// returns wherever it stores the document itself.
void make_with_arrangement(const fs::path& path, const ArrSetup& c) {
  Harness h;
  auto opened = h.create(path, song());
  ASSERT_TRUE(opened);
  auto parsed = qor_json::parse(c.doc);
  ASSERT_TRUE(parsed) << c.doc;
  const auto doc = std::make_shared<const Value>(std::move(*parsed));
  // The file is named by the SHA-256 of its own text, so the bytes written for an unstored
  // document must be exactly `c.doc`.
  std::string doc_ref = "intent-data/" + qor_package::hash::sha256(c.doc) + ".json";
  if (c.stored) {
    w::ArrJob add;
    add.add = w::ArrJob::Add{"arr1", doc};
    h.send(w::msg::Arrangement{add, 2});
    auto r = h.wait<w::rc::ArrangementDone>();
    ASSERT_TRUE(r && r->result && r->result->added);
    doc_ref = r->result->added->str();
  } else {
    // Only the journal document is put in place. No arrangement folder is made, which leaves that
    // to the open under test.
    std::ofstream(path / doc_ref, std::ios::binary) << c.doc;
  }
  auto op = [&](int seq) {
    h.send(w::msg::AppendArrangement{"arr1", edit_line(seq),
                                     static_cast<std::uint64_t>(seq)});
  };
  // Ops are numbered from 1, so after the loop `log_lines` is also the seq of the last op. The
  // journal job below passes it on as that.
  for (int i = 1; i <= c.log_lines; ++i) op(i);
  std::optional<types::BlobRef> log_ref;
  if (c.journaled) {
    w::ArrJob j;
    j.journal_stored.push_back({"arr1", doc, static_cast<std::uint64_t>(c.log_lines)});
    h.send(w::msg::Arrangement{j, 3});
    auto r = h.wait<w::rc::ArrangementDone>();
    ASSERT_TRUE(r && r->result) << r->result.error().text;
    // The job gives the references for the document and for the op log as of this moment, and the
    // entry must carry both. Lines added after it are not in the journaled log.
    const auto& made = r->result->journals.at("arr1");
    doc_ref = made.doc.str();
    log_ref = made.log;
  }
  // Numbering continues without a gap: with `log_lines` 2 and `later` 1, ops 1 and 2 are in the
  // journaled log and op 3 exists only in the folder.
  for (int i = 1; i <= c.later; ++i) op(c.log_lines + i);
  Editor ed;
  ed.doc = opened->document;
  // The references must be known to the editor before the insert is made, as its document does not
  // mention them yet.
  ed.known.insert(doc_ref);
  if (log_ref) ed.known.insert(log_ref->str());
  auto ref = types::BlobRef::parse_ext(doc_ref, "intent-data", "json");
  ASSERT_TRUE(ref);
  h.send(w::msg::Append{ed.edit(Logged(qor_model::command::Command(qor_model::command::ArrangementInsert{"arr1", *ref, log_ref})))});
  h.send(w::msg::Close{9});
  ASSERT_TRUE(h.wait<w::rc::Closed>());
  // The op lines get no answer that is waited for, so a failed append would show only as a
  // WriteFailed. It is checked after Closed, when every message sent before has been handled.
  ASSERT_TRUE(h.all<w::rc::WriteFailed>().empty());
}

TEST(WriterOpen, ArrangementsTheJournalBringsAreCheckedAgainstTheirFolder) {
  struct Case {
    const char* name;
    ArrSetup setup;
    // Raises the manifest's formatVersion to 99 once the package is closed, which forces the
    // reader mode.
    bool newer_format;                 // opens as a reader
    // Stays empty where the op log has no lines; for the journaled row it is the seq of the last
    // op, 2.
    std::optional<std::uint64_t> head;  // of the arrangement as opened
    bool folder_after;                 // arrangement/arr1/ops.jsonl exists after the open
  };
  const Case cases[] = {
      {"its folder stored before the entry", {}, false, std::nullopt, true},
      {"no folder yet: the writer adds it", {.stored = false}, false, std::nullopt, true},
      {"no folder, as a reader: nothing written", {.stored = false}, true, std::nullopt, false},
      {"its op log as journaled", {.log_lines = 2, .journaled = true}, false, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    make_with_arrangement(s.pkg(), c.setup);
    if (c.newer_format) rewrite(s.pkg() / "manifest.json", "\"formatVersion\": 13", "\"formatVersion\": 99");
    Harness h;
    auto opened = h.open(s.pkg());
    ASSERT_TRUE(opened);
    // Whatever else a row reports, none may lose its arrangement entry, the one without a folder
    // included.
    for (const auto& n : opened->notices)
      EXPECT_NE(n.find("kind")->get_string().value_or(""), "setAside") << json_text(n);
    ASSERT_TRUE(opened->arrangements.contains("arr1"));
    const auto& a = opened->arrangements.at("arr1");
    ASSERT_TRUE(a.doc);
    EXPECT_EQ(json_text(*a.doc->first), R"({"id":"arr1","name":"A"})");
    EXPECT_EQ(a.head, c.head);
    // The insert is the first edit in the journal, so the arrangement is traced back to seq 1.
    EXPECT_EQ(a.origin_seq, std::optional<std::uint64_t>(1));
    EXPECT_EQ(a.read_only, c.newer_format ? std::optional<std::string>("the package opened read-only") : std::nullopt);
    ASSERT_TRUE(a.live);
    ASSERT_TRUE(a.live->history);
    // Two rows for the journaled setup and none for the others. The live history is there in every
    // case, as a reader and without any op as well.
    EXPECT_EQ(a.live->history->log().rows.size(), static_cast<std::size_t>(c.setup.journaled ? c.setup.log_lines : 0));
    // Compares the pointers: the live arrangement must share the opened document and not hold a
    // second parse of it.
    EXPECT_EQ(a.live->source, a.doc->first);
    EXPECT_EQ(fs::exists(s.pkg() / "arrangement" / "arr1" / "ops.jsonl"), c.folder_after);
  }
}

TEST(WriterOpen, AJournaledArrangementWhoseDocumentDoesNotDecodeIsSetAsideWithWhy) {
  Scratch s;
  make_with_arrangement(s.pkg(), {.stored = false, .doc = R"({"id":"other"})"});
  // Works out the reference by the same rule as the helper, since the expected text has to quote
  // it.
  const std::string ref = "intent-data/" + qor_package::hash::sha256(R"({"id":"other"})") + ".json";
  Harness h;
  auto opened = h.open(s.pkg());
  ASSERT_TRUE(opened);
  // Points into `opened->notices`, so `opened` must stay unchanged while it is used.
  const Value* aside = nullptr;
  for (const auto& n : opened->notices)
    if (n.find("kind")->get_string().value_or("") == "setAside") aside = &n;
  ASSERT_TRUE(aside) << json_text(Value(qor_json::Array(opened->notices)));
  EXPECT_EQ(aside->find("seq")->get_u64().value_or(0), 1u);
  // The model error, then the sentence that says why the document is missing.
  EXPECT_EQ(std::string(aside->find("why")->get_string().value_or("")),
            "the replay refused it: BLOB_MISSING {\"ref\":\"" + ref + "\"}: the journal document " + ref +
                " does not decode (ADR 0002 A2): PROJECT_INVALID {\"path\":\"arrangement/arr1/doc.json\",\"pointer\":"
                "\"/id\",\"why\":\"the document's id is Some(\\\"other\\\"), and the manifest lists \\\"arr1\\\" for its "
                "directory\"}");
  // The refused insert was the only edit, so the document stays at seq 0, and neither the opened
  // state nor the disk holds a trace of the arrangement.
  EXPECT_EQ(opened->document.seq, 0u);
  EXPECT_FALSE(opened->arrangements.contains("arr1"));
  EXPECT_FALSE(fs::exists(s.pkg() / "arrangement" / "arr1"));
}

// ---- volumes the package cannot be written on ----

/// Runs `body` in a child process with a mount namespace of its own (so the
/// mounts it makes are gone when it ends) and gives what it printed, or
/// nullopt when this machine does not allow such a namespace.
std::optional<std::string> in_mount_namespace(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // The child works on a copy of the process, so a test failure recorded in `body` never reaches
  // the parent. `body` must therefore return what it saw as text for the parent to compare. Only
  // the forking thread lives on in the child, so no writer should be running when this is called.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The new namespace starts with the parent's mounts, possibly shared with it. Making the whole
    // tree private stops the mounts of `body` from spreading back to the machine. Both steps need
    // rights a plain user may lack, hence the skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      out = "SKIP";
    else
      out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end has to be closed before this loop, or read would never see the end of
  // the output.
  std::string out;
  char buf[4096];
  // Reads to the end before waiting for the child. The other way round, a child blocked on a full
  // pipe and a waiting parent would hang each other.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // "SKIP" is a reserved output: `body` may return it as well, when a mount of its own is not
  // allowed.
  if (out == "SKIP") return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

TEST(WriterOpen, OnAReadOnlyVolumeThePackageOpensAsAReaderAndWritesNothing) {
  Scratch s;
  make(s.pkg(), 3, 2);
  // Taken before the child runs, to compare the journal byte for byte afterwards.
  const std::string journal = slurp(s.pkg() / "intents.jsonl");
  auto got = in_mount_namespace([&]() -> std::string {
    const char* dir = s.dir().c_str();
    // Two calls are needed: the kernel does not apply the read-only flag while making a bind
    // mount, only when remounting it. Binding the folder onto itself makes it a mount of its own,
    // so the rest of the machine stays writable.
    if (::mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return "SKIP";
    Harness h;
    auto opened = h.open(s.pkg());
    if (!opened) return "no open";
    Editor ed;
    ed.doc = opened->document;
    auto c = h.commit(ed);
    std::string kinds;
    for (const auto& n : opened->notices) kinds += std::string(n.find("kind")->get_string().value_or("")) + ",";
    // Everything worth checking is folded into one line, because it has to cross the pipe. A
    // commit that went through would read "landed".
    return fmt::format("reader={} why={} seq={} notices={} commit={} writeFailed={}",
                       opened->mode.kind == w::OpenedMode::Kind::Reader, opened->mode.why, opened->document.seq, kinds,
                       c && !c->result ? w::fail_text(c->result.error()) : std::string("landed"),
                       h.all<w::rc::WriteFailed>().size());
  });
  if (!got) GTEST_SKIP() << "no mount namespace here";
  // seq=3 shows that the uncommitted tail line was replayed in memory. The empty notices and
  // writeFailed=0 show that the writer did not even try to write.
  EXPECT_EQ(*got,
            "reader=true why=the volume is read-only seq=3 notices= "
            "commit=reader mode: the package is read-only writeFailed=0");
  EXPECT_EQ(slurp(s.pkg() / "intents.jsonl"), journal);
}

TEST(WriterOpen, AVolumeThatCannotKeepTheCommitProtocolIsRefused) {
  Scratch s;
  make(s.pkg(), 1, 1);
  const fs::path ram = s.dir() / "ram";
  // The mount point is made by the parent, but the ramfs on it and the copy inside exist only in
  // the child. `moved` is just a path to the parent.
  fs::create_directories(ram);
  const fs::path moved = ram / "song.qorproject";
  auto got = in_mount_namespace([&]() -> std::string {
    if (::mount("qor-test", ram.c_str(), "ramfs", 0, nullptr) != 0) return "SKIP";
    std::error_code ec;
    // A copy and not a rename, because a rename cannot cross from one volume to another.
    fs::copy(s.pkg(), moved, fs::copy_options::recursive, ec);
    if (ec) return "copy: " + ec.message();
    auto e = open_error(moved);
    // open_error's own failure report is lost with the child, so a package that does open has to
    // be told by this text.
    if (!e) return "opened";
    return e->code + "|" + e->message + "|" + json_text(e->details);
  });
  if (!got) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(*got, "PROJECT_FILESYSTEM|" + moved.string() +
                      " is on a ramfs volume, which cannot keep the commit protocol (hard links, flock, F_FULLFSYNC); "
                      "work on APFS or HFS+, archive elsewhere|" +
                      json_text(Value(qor_json::Object{{"path", Value(moved.string())}, {"fstype", Value("ramfs")}})));
}

// ---- clean-up on open: deck clones ----

/// The song with two deck clones at the front of deck A (copies of its
/// scenes with ids of their own); `fx` puts a retired built-in effect on
/// the first user track.
types::ProjectPtr song_with_clones(bool fx) {
  // Each level that changes is copied before it is touched, since the song's parts are held by
  // shared pointers and are used by other callers too.
  auto p = std::make_shared<types::Project>(*song());
  auto deck = std::make_shared<types::Deck>(*p->decks[0]);
  std::vector<types::ScenePtr> scenes;
  // For n = 1 the first scene is copied as scene id 11 with the name "clone 1", for n = 2 the
  // second one as 12. `deck->scenes` stays as it is during the loop, so the indexes keep meaning
  // the original scenes.
  for (std::uint64_t n = 1; n <= 2; ++n) {
    auto c = std::make_shared<types::Scene>(*deck->scenes[n - 1]);
    c->id = id(kScene, 10 + n);
    c->name = "clone " + std::to_string(n);
    // The mark that makes a scene a deck clone; its value is the id of the scene it was copied
    // from.
    c->meta = qor_model::app_data::Meta::from_map(
        qor_json::Object{{"app.qorDeckClone", Value(deck->scenes[n - 1]->id.str())}});
    // A clone keeps only its first track. Track and clip get new ids too, so that no id occurs
    // twice in the project.
    auto t = std::make_shared<types::Track>(*c->tracks[0]);
    t->id = id(kTrack, 10 + n);
    auto clip = std::make_shared<types::Clip>(*t->clip);
    clip->id = id(kClip, 10 + n);
    t->clip = clip;
    c->tracks = {t};
    scenes.push_back(c);
  }
  for (const auto& sc : deck->scenes) scenes.push_back(sc);
  if (fx) {
    // The two clones stand in front, so index 2 is the deck's original first scene. The effect
    // thus sits on a user track, which stripping the clones does not remove.
    auto sc = std::make_shared<types::Scene>(*scenes[2]);
    auto t = std::make_shared<types::Track>(*sc->tracks[0]);
    t->chain.push_back(std::make_shared<const types::Slot>(
        types::Slot{id(9, 1), true, types::Tracktion::fresh(types::TracktionFx::Reverb)}));
    sc->tracks = {t};
    scenes[2] = sc;
  }
  deck->scenes = std::move(scenes);
  p->decks[0] = deck;
  return p;
}

std::vector<std::string> clone_names(const types::Project& p) {
  std::vector<std::string> out;
  for (const auto& [d, sc] : p.scenes())
    if (sc->is_deck_clone()) out.push_back(sc->name);
  return out;
}

// Gives the first notice of that kind. The pointer is into `o` and is good only as long as `o` is.
const Value* notice_of(const w::Opened& o, std::string_view kind) {
  for (const auto& n : o.notices)
    if (n.find("kind")->get_string().value_or("") == kind) return &n;
  return nullptr;
}

TEST(WriterOpen, DeckClonesNoArrangementNeedsAreStrippedAsAJournaledEdit) {
  Scratch s;
  {
    // The inner scope ends this writer before the next one opens the package.
    Harness h;
    ASSERT_TRUE(h.create(s.pkg(), song_with_clones(false)));
  }
  const std::string c1 = id(kScene, 11).str(), c2 = id(kScene, 12).str();
  Harness h;
  auto opened = h.open(s.pkg());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->mode.kind, w::OpenedMode::Kind::ReadWrite);
  const auto* n = notice_of(*opened, "deckClonesStripped");
  ASSERT_TRUE(n) << json_text(Value(qor_json::Array(opened->notices)));
  // Both clones go in a single edit: one notice, one seq, and one history entry below.
  EXPECT_EQ(json_text(*n), R"({"count":2,"kind":"deckClonesStripped","sceneIds":[")" + c1 + R"(",")" + c2 + R"("],"seq":1})");
  EXPECT_TRUE(clone_names(*opened->document.project).empty());
  ASSERT_EQ(opened->document.history.entries().size(), 1u);
  // The strip has an actor of its own, which sets it apart from the user's edits in the history.
  EXPECT_EQ(opened->document.history.entries().begin()->second->actor, "core:deck");
  h.send(w::msg::Close{2});
  ASSERT_TRUE(h.wait<w::rc::Closed>());
  // The strip is a journal line like any edit: it replays, and nothing is left to strip.
  auto again = h.open(s.pkg());
  ASSERT_TRUE(again);
  EXPECT_FALSE(notice_of(*again, "deckClonesStripped"));
  EXPECT_EQ(again->document.seq, 1u);
  EXPECT_TRUE(clone_names(*again->document.project).empty());
}

TEST(WriterOpen, AStripThatCannotBeJournaledIsAppliedInMemoryAndTheNextOneToo) {
  if (!w::kLabHooks) GTEST_SKIP() << "a build without lab hooks has no writer fault io";
  Scratch s;
  {
    Harness h;
    // Created with a plain writer, so the failing appends begin only with the open below. The song
    // has both things to strip, clones and a retired effect.
    ASSERT_TRUE(h.create(s.pkg(), song_with_clones(true)));
  }
  w::WriterConfig cfg;
  auto io = qor_package::io::Io::hooked();
  // Only appends fail, so the package can be read and opened, but no strip can get its journal
  // line.
  io.set_fault([](const qor_package::io::Op& op) { return op.kind == qor_package::io::Op::Kind::Append; });
  cfg.faults.io = io;
  Harness h(std::move(cfg));
  auto opened = h.open(s.pkg());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->mode.kind, w::OpenedMode::Kind::Recovery);
  // The effect strip is the first to fail and gives the reason. The clone strip after it must not
  // replace that reason.
  EXPECT_TRUE(opened->mode.why.starts_with("the strip of 1 retired built-in effect(s): its line could not be appended: "))
      << opened->mode.why;
  const auto* fx = notice_of(*opened, "builtInFxStripped");
  ASSERT_TRUE(fx);
  // Null instead of a number, because no journal line was written that a seq could name.
  EXPECT_TRUE(fx->find("seq")->is_null());
  const auto* cl = notice_of(*opened, "deckClonesStripped");
  ASSERT_TRUE(cl);
  EXPECT_TRUE(cl->find("seq")->is_null());
  EXPECT_TRUE(clone_names(*opened->document.project).empty());
  // The clones are gone from the project although no entry says so: the change lives in memory
  // only. The failure is told by the mode, so no WriteFailed is expected beside it.
  EXPECT_TRUE(opened->document.history.entries().empty());
  EXPECT_TRUE(h.all<w::rc::WriteFailed>().empty());
}

TEST(WriterOpen, AClonePlacedByAnArrangementIsKeptAsAUserScene) {
  Scratch s;
  const std::string c1 = id(kScene, 11).str(), c2 = id(kScene, 12).str();
  {
    Harness h;
    auto opened = h.create(s.pkg(), song_with_clones(false));
    ASSERT_TRUE(opened);
    // The document names clone 1 by its scene id, and nothing refers to clone 2. That reference
    // decides which of the two is kept.
    const std::string doc = R"({"id":"arr1","scene":")" + c1 + R"("})";
    w::ArrJob add;
    add.add = w::ArrJob::Add{"arr1", std::make_shared<const Value>(*qor_json::parse(doc))};
    h.send(w::msg::Arrangement{add, 2});
    auto r = h.wait<w::rc::ArrangementDone>();
    ASSERT_TRUE(r && r->result && r->result->added);
    Editor ed;
    ed.doc = opened->document;
    ed.known.insert(r->result->added->str());
    h.send(w::msg::Append{ed.edit(Logged(qor_model::command::Command(
        qor_model::command::ArrangementInsert{"arr1", *r->result->added, std::nullopt})))});
    h.send(w::msg::Close{3});
    ASSERT_TRUE(h.wait<w::rc::Closed>());
  }
  Harness h;
  auto opened = h.open(s.pkg());
  ASSERT_TRUE(opened);
  const auto* kept = notice_of(*opened, "deckClonesConverted");
  ASSERT_TRUE(kept) << json_text(Value(qor_json::Array(opened->notices)));
  EXPECT_EQ(json_text(*kept), R"({"kind":"deckClonesConverted","sceneIds":[")" + c1 +
                             R"("],"why":"an arrangement references them: kept as user scenes"})");
  const auto* gone = notice_of(*opened, "deckClonesStripped");
  ASSERT_TRUE(gone);
  // The kept clone is listed too, after the other one: it stops being a clone, even though a user
  // scene with the same id takes its place.
  EXPECT_EQ(json_text(*gone->find("sceneIds")), R"([")" + c2 + R"(",")" + c1 + R"("])");
  // The kept clone is a user scene now, behind the deck's clones, with its conversion mark.
  EXPECT_TRUE(clone_names(*opened->document.project).empty());
  const auto kept_scene = opened->document.project->scene(id(kScene, 11));
  ASSERT_TRUE(kept_scene);
  EXPECT_EQ(kept_scene->name, "clone 1 (deck)");
  const Value* mark = kept_scene->meta.get("app.qorDeckCloneConverted");
  // The mark keeps the link to the original: clone 1 was copied from scene 1, so that id is its
  // value.
  ASSERT_TRUE(mark);
  EXPECT_EQ(*mark, Value(id(kScene, 1).str()));
  // The original scene is at the front again, where clone 1 stood, so the converted scene has
  // moved and not just lost its mark.
  EXPECT_EQ(opened->document.project->decks[0]->scenes.front()->id, id(kScene, 1));
}

}  // namespace writer_open_test
