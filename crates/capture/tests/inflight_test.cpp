// The journal of takes in flight: its lines and their checks, the owner and
// load checks, claims by newer generations, the writes that add, finalise,
// prune and remove entries, and the acknowledgement that lets an entry go.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/core.h>

#include "capture_fixture.hpp"
#include "qor_capture/inflight.hpp"

namespace {

using namespace capture_test;
using namespace qor_capture::inflight;
using qor_capture::IoError;
using qor_capture::IoKind;

// Copies the entries inside with_dir, which hands out the folder's shared state. An empty result
// can also mean that the journal isn't loaded, so a test that expects none should check that
// separately.
std::vector<Entry> entries_of(const Journal& j) {
  std::vector<Entry> out;
  with_dir(j.folder, [&](DirState& d) {
    if (auto* l = std::get_if<Loaded>(&d.load)) out = l->entries;
  });
  return out;
}

// Expected lines are built from the canonical folder, because that is the form claim() stores. A
// temporary folder reached through a symbolic link would otherwise give different text.
struct Journaled : ::testing::Test {
  TempDir dir;
  fs::path folder = qor_capture::inflight::canonical(dir.path);
  std::string tmp(const std::string& stem) const { return (folder / (stem + ".wav.tmp")).string(); }
  std::string fin(const std::string& stem) const { return (folder / (stem + ".wav")).string(); }
  std::string file() const { return file_text(folder / "takes-in-flight"); }
};

TEST(JournalLines, ParseKeepsGoodEntriesAndEscapesBadLines) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> entries;  // tmp, final ("" for none)
    std::vector<std::string> bad;
  };
  // A std::string of length one, since a NUL inside a literal would end the text there when it is
  // converted.
  const std::string nul(1, '\0');
  // A bad temporary path loses the whole line, while a bad final name loses only itself: the entry
  // stays without it and the line is reported as well. Blank lines count as bad; a missing last
  // newline or a CR before it does not. "/d//" and "/d/./" count as the same folder, but both
  // paths keep their spelling. In the last case the quotes, tab, backslash and control byte are
  // escaped, and the valid two-byte UTF-8 letter is not.
  const Case cases[] = {
      {"", {}, {}},
      {"\n\n", {}, {"", ""}},
      {"/d/take-a-001.wav.tmp\n", {{"/d/take-a-001.wav.tmp", ""}}, {}},
      {"/d/take-a-001.wav.tmp", {{"/d/take-a-001.wav.tmp", ""}}, {}},
      {"/d/take-a-001.wav.tmp\r\n", {{"/d/take-a-001.wav.tmp", ""}}, {}},
      {"/d/take-a-001.wav.tmp" + nul + "/d/take-a-001-2.wav\n", {{"/d/take-a-001.wav.tmp", "/d/take-a-001-2.wav"}}, {}},
      {"/d//take-a-001.wav.tmp" + nul + "/d/./take-a-001.wav\n",
       {{"/d//take-a-001.wav.tmp", "/d/./take-a-001.wav"}},
       {}},
      {"/d/take-a-001.wav.tmp" + nul + "/e/take-a-001.wav\n",
       {{"/d/take-a-001.wav.tmp", ""}},
       {"/d/take-a-001.wav.tmp\\0/e/take-a-001.wav"}},
      {"/d/take-a-001.wav.tmp" + nul + "\n", {{"/d/take-a-001.wav.tmp", ""}}, {"/d/take-a-001.wav.tmp\\0"}},
      {"/d/take-x.wav.tmp" + nul + "/d/take-a.wav\n", {{"/d/take-x.wav.tmp", "/d/take-a.wav"}}, {}},
      {"/d/take-x.wav.tmp" + nul + "/d/take-.wav\n", {{"/d/take-x.wav.tmp", ""}}, {"/d/take-x.wav.tmp\\0/d/take-.wav"}},
      {"/d/take-.wav.tmp\n", {}, {"/d/take-.wav.tmp"}},
      {"d/take-a-001.wav.tmp\n", {}, {"d/take-a-001.wav.tmp"}},
      {"/d/take-a-001.wav.tmp/..\n", {}, {"/d/take-a-001.wav.tmp/.."}},
      {"/d/take-a-001.wav\n", {}, {"/d/take-a-001.wav"}},
      {"/d/it's \"q\"\t\\\x01\xC3\xA9\r\n", {}, {"/d/it\\'s \\\"q\\\"\\t\\\\\\u{1}\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escape_line(c.text));
    Parsed p = parse(c.text);
    ASSERT_EQ(p.entries.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(p.entries[i].tmp, c.entries[i].first);
      // An absent final name is compared as "", which can't be mistaken for a real one because an
      // empty name is rejected as a bad line.
      EXPECT_EQ(p.entries[i].final_path.value_or(""), c.entries[i].second);
      // An entry read from disk starts untold and belongs to no generation; only journal_add ties
      // one to a gate.
      EXPECT_FALSE(p.entries[i].told->load());
      EXPECT_FALSE(p.entries[i].gate);
    }
    EXPECT_EQ(p.bad_lines, c.bad);
  }
}

TEST(JournalLines, CallerPathsAreChecked) {
  // The line comes back without its newline.
  EXPECT_EQ(line_of("/d/take-a-001.wav.tmp"), "/d/take-a-001.wav.tmp");
  struct Case {
    std::string in;
    std::string message;
  };
  // Encoding has a message of its own; the other rules share one. A newline must be refused
  // because it would split one entry into two lines.
  const Case cases[] = {
      {"/d/take-\xFF.wav.tmp", "a journal path must be UTF-8"},
      {"take-a-001.wav.tmp", "a journal path is absolute, one line, a take-\u2026.wav.tmp"},
      {"/d/take-a\n-001.wav.tmp", "a journal path is absolute, one line, a take-\u2026.wav.tmp"},
      {"/d/clip-a-001.wav.tmp", "a journal path is absolute, one line, a take-\u2026.wav.tmp"},
  };
  for (const auto& c : cases) {
    auto r = line_of(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The final name needs the same folder and the take- form, not the same stem: take-a may end up
  // as take-b.
  EXPECT_TRUE(valid_final("/d/take-a.wav.tmp", "/d/take-b.wav"));
  EXPECT_FALSE(valid_final("/d/take-a.wav.tmp", "/d/sub/take-b.wav"));
  EXPECT_FALSE(valid_final("/d/take-a.wav.tmp", "d/take-b.wav"));
}

TEST_F(Journaled, ReadsMissingAsEmptyAndRefusesWhatIsNotText) {
  // A folder without a journal is the normal first run, not an error.
  EXPECT_EQ(read_text(folder), "");
  write_file(folder / "takes-in-flight", std::string("/d/take-\xFF.wav.tmp\n"));
  auto r = read_text(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  EXPECT_EQ(r.error().message, "the journal is not UTF-8");
  // One byte more than 1048576 (1 MiB) is refused by length. The content is plain ASCII, so the
  // encoding check can't be the cause.
  write_file(folder / "takes-in-flight", std::string(1048577, 'a'));
  EXPECT_EQ(read_text(folder).error().message, "too long");
}

TEST_F(Journaled, NothingIsWrittenBeforeRecoveryOrWhileUnreadable) {
  // Claimed through the raw path on purpose: the journal must come back with the canonical folder,
  // so that both spellings share one state.
  auto j = claim(Gate::next(), dir.path);
  EXPECT_EQ(j.folder, folder);
  // The claim alone doesn't permit writing. Before recovery the add fails with a retryable kind,
  // and no file is created.
  auto r = journal_add(j, tmp("take-p-001"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::WouldBlock);
  EXPECT_EQ(r.error().message, "RECOVERY_PENDING: the machine journal's recovery has not finished; retry");
  EXPECT_TRUE(is_recovery_pending(r.error()));
  EXPECT_TRUE(is_recovery_pending(ready(j).error()));
  EXPECT_FALSE(fs::exists(folder / "takes-in-flight"));
  // is_recovery_pending needs both the WouldBlock kind and a message that begins with
  // RECOVERY_PENDING. The right text under another kind fails, and so does the right kind with
  // another text, or with the marker one letter short.
  EXPECT_FALSE(is_recovery_pending(IoError::named(IoKind::Other, r.error().message)));
  EXPECT_FALSE(is_recovery_pending(IoError::named(IoKind::WouldBlock, "busy")));
  EXPECT_TRUE(is_recovery_pending(IoError::named(IoKind::WouldBlock, "RECOVERY_PENDING")));
  EXPECT_FALSE(is_recovery_pending(IoError::named(IoKind::WouldBlock, "RECOVERY_PENDIN")));
  EXPECT_FALSE(is_recovery_pending(IoError::os(EAGAIN)));

  // Loaded but recovered for no generation yet: writers may go on, `ready` may not.
  with_dir(folder, [](DirState& d) { d.load = Loaded{}; });
  // Adding needs only a loaded journal, whereas ready() also wants recovery to have run for this
  // generation.
  EXPECT_TRUE(journal_add(j, tmp("take-p-001")));
  EXPECT_TRUE(is_recovery_pending(ready(j).error()));

  write_file(folder / "takes-in-flight", std::string("x\xFF\n"));
  // Recovery ran but couldn't read the file. The error is now of kind Other, not pending, so a
  // caller that retries only on pending stops here. Adding, pruning and ready() all report the
  // same text.
  recovered(j);
  const std::string unreadable =
      "the machine journal is unreadable (the journal is not UTF-8): recording is refused until it is readable";
  auto a = ready(j);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, IoKind::Other);
  EXPECT_EQ(a.error().message, unreadable);
  EXPECT_EQ(journal_add(j, tmp("take-p-002")).error().message, unreadable);
  EXPECT_EQ(journal_prune_told(j).error().message, unreadable);
  // Readable again at the next recovery run.
  write_file(folder / "takes-in-flight", std::string(""));
  recovered(j);
  EXPECT_TRUE(ready(j));
}

TEST_F(Journaled, EntriesAreAddedFinalisedPrunedAndRemoved) {
  auto j = claim(Gate::next(), dir.path);
  recovered(j);
  ASSERT_TRUE(ready(j));
  auto a = journal_add(j, tmp("take-s-001"));
  ASSERT_TRUE(a);
  auto b = journal_add(j, tmp("take-s-002"));
  ASSERT_TRUE(b);
  EXPECT_EQ(file(), tmp("take-s-001") + "\n" + tmp("take-s-002") + "\n");
  // The entry keeps the gate of the generation that added it, unlike one parsed from disk.
  EXPECT_EQ(entries_of(j)[1].gate, j.gate);

  // The second final name recorded wins.
  ASSERT_TRUE(set_final(folder, j.gate, tmp("take-s-002"), fin("take-s-002")));
  ASSERT_TRUE(set_final(folder, j.gate, tmp("take-s-002"), fin("take-s-002-2")));
  EXPECT_EQ(file(), tmp("take-s-001") + "\n" + tmp("take-s-002") + '\0' + fin("take-s-002-2") + "\n");
  // With a null gate there is no owner check, so the call gets as far as looking for the entry and
  // reports that it is missing.
  EXPECT_EQ(set_final(folder, nullptr, tmp("take-s-009"), fin("take-s-009")).error(),
            IoError::named(IoKind::NotFound, "no journal entry"));
  // The name is well formed but lies in another folder, so it is refused before the journal
  // changes.
  EXPECT_EQ(set_final(folder, j.gate, tmp("take-s-001"), "/elsewhere/take-s-001.wav").error(),
            IoError::named(IoKind::InvalidInput, "a final name beside its .tmp"));
  EXPECT_EQ(set_final(folder, j.gate, tmp("take-s-001"), fin("take-s-001") + "\xFF").error().message,
            "a final name beside its .tmp");

  // Told entries leave at the next prune (or add); nothing told, nothing written.
  const auto before = fs::last_write_time(folder / "takes-in-flight");
  // Nothing is told yet, so the prune has no entry to drop and must not rewrite the file. The
  // unchanged modification time shows it.
  ASSERT_TRUE(journal_prune_told(j));
  EXPECT_EQ(fs::last_write_time(folder / "takes-in-flight"), before);
  // journal_add returned the entry's own flag, so setting it here marks the entry itself. The
  // first path then leaves the file and the second stays.
  a->get()->store(true);
  ASSERT_TRUE(journal_prune_told(j));
  EXPECT_EQ(file(), tmp("take-s-002") + '\0' + fin("take-s-002-2") + "\n");
  b->get()->store(true);
  // This add also drops take-s-002, whose flag was set just before, so no separate prune is
  // needed.
  ASSERT_TRUE(journal_add(j, tmp("take-s-003")));
  ASSERT_TRUE(journal_add(j, tmp("take-s-003")));
  EXPECT_EQ(file(), tmp("take-s-003") + "\n" + tmp("take-s-003") + "\n") << "a path added twice is listed twice";

  // Removal drops every entry with that path and writes even when none matched.
  ASSERT_TRUE(journal_remove(j, tmp("take-s-009")));
  // Both copies of the path go in one call. The file is left empty, not deleted.
  ASSERT_TRUE(journal_remove(j, tmp("take-s-003")));
  EXPECT_TRUE(fs::exists(folder / "takes-in-flight"));
  EXPECT_EQ(file(), "");
  EXPECT_EQ(journal_add(j, "relative/take-s-004.wav.tmp").error().message,
            "a journal path is absolute, one line, a take-\u2026.wav.tmp");
}

TEST_F(Journaled, BadLinesLeaveTheFileAtTheNextWrite) {
  const std::string nul(1, '\0');
  // Three lines: one unusable, one with a good temporary path but a final name in another folder,
  // and one that is fine apart from its CR.
  write_file(folder / "takes-in-flight",
             "garbage\n" + tmp("take-b-001") + nul + "/other/take-b-001.wav\r\n" + tmp("take-b-002") + "\r\n");
  auto j = claim(Gate::next(), folder);
  recovered(j);
  with_dir(folder, [](DirState& d) {
    // Two bad lines, although only the first lost its entry: the second is reported for its final
    // name and keeps its temporary path.
    EXPECT_EQ(d.bad_lines.size(), 2u);
    EXPECT_TRUE(d.bad_lines_on_disk);
  });
  ASSERT_TRUE(journal_add(j, tmp("take-b-003")));
  // The whole file is rewritten from the loaded entries. The garbage, the foreign final name and
  // the CRs go, and the new entry comes last.
  EXPECT_EQ(file(), tmp("take-b-001") + "\n" + tmp("take-b-002") + "\n" + tmp("take-b-003") + "\n");
  with_dir(folder, [](DirState& d) { EXPECT_FALSE(d.bad_lines_on_disk); });
}

TEST_F(Journaled, OnlyTheNewestGenerationWrites) {
  // Explicit numbers fix which gate is newer: 1000003 outranks 1000002, whichever object claims
  // first.
  auto g2 = std::make_shared<Gate>(1000002), g3 = std::make_shared<Gate>(1000003);
  auto j2 = claim(g2, folder);
  recovered(j2);
  ASSERT_TRUE(journal_add(j2, tmp("take-g-001")));
  // The claim closes g2 from outside. Every later call through j2 must fail with the stale error,
  // ready() included, and not with a pending one.
  auto j3 = claim(g3, folder);
  EXPECT_TRUE(g2->closed());
  EXPECT_FALSE(g3->closed());
  const IoError stale =
      IoError::named(IoKind::PermissionDenied, "a stale capture generation may not write the journal");
  EXPECT_EQ(journal_add(j2, tmp("take-g-002")).error(), stale);
  EXPECT_EQ(journal_remove(j2, tmp("take-g-001")).error(), stale);
  EXPECT_EQ(journal_prune_told(j2).error(), stale);
  EXPECT_EQ(set_final(folder, g2, tmp("take-g-001"), fin("take-g-001")).error(), stale);
  EXPECT_EQ(ready(j2).error(), stale);
  // The newer generation must recover first; then it writes.
  EXPECT_TRUE(is_recovery_pending(ready(j3).error()));
  // Recovery under the older generation doesn't count for the newer one, since entries may have
  // been written in between.
  recovered(j3);
  EXPECT_TRUE(ready(j3));
  EXPECT_TRUE(set_final(folder, nullptr, tmp("take-g-001"), fin("take-g-001"))) << "no gate: no owner check";

  // A late claim by an older generation loses at once.
  auto g2b = std::make_shared<Gate>(1000002);
  // A separate object with the older number. Its own gate is closed by the claim, and the present
  // owner keeps its recovered state.
  claim(g2b, folder);
  EXPECT_TRUE(g2b->closed());
  EXPECT_TRUE(ready(j3));
  // The same generation again changes nothing, recovery included.
  claim(g3, folder);
  // Claiming again with the owner's own gate must not close it, nor ask for another recovery.
  EXPECT_FALSE(g3->closed());
  EXPECT_TRUE(ready(j3));
  // Stopping a capture thread closes its gate for good.
  g3->close();
  EXPECT_EQ(journal_add(j3, tmp("take-g-003")).error(), stale);
}

TEST_F(Journaled, ConcurrentWritersAreSerialised) {
  auto j = claim(Gate::next(), folder);
  recovered(j);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto told = journal_add(j, tmp(fmt::format("take-c{}-{:03}", t, i)));
        ASSERT_TRUE(told);
        // Odd entries are told while other threads may be adding or pruning, so the flag is set
        // without any lock of the journal.
        if (i % 2) told->get()->store(true);
        if (i % 3 == 0) {
          ASSERT_TRUE(journal_prune_told(j));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Drops entries told after the last prune or add that could have removed them.
  ASSERT_TRUE(journal_prune_told(j));
  Parsed p = parse(file());
  EXPECT_TRUE(p.bad_lines.empty());
  // Four threads add ten entries each, 40 in all. The five odd ones of each thread are told and
  // go: 40 - 20 = 20. The names differ by thread and index, so a lost or doubled write would show
  // in the count.
  EXPECT_EQ(p.entries.size(), 20u) << "the even entries stay, each once";
  EXPECT_EQ(entries_of(j).size(), 20u);
}

TEST_F(Journaled, TellsFireOnceAndLeaveFilesOfStaleGenerations) {
  const fs::path side = folder / "take-t-001.wav.tmp.json";
  auto gate = Gate::next();
  // The file is removed, then told is set.
  write_file(side, std::string("{}"));
  Tell t(new_told_flag(), gate, side);
  EXPECT_FALSE(t.is_fired());
  t.written();
  EXPECT_TRUE(t.is_fired());
  EXPECT_TRUE(t.told()->load());
  EXPECT_FALSE(fs::exists(side));
  // Already gone counts as removed.
  Tell gone(new_told_flag(), gate, side);
  gone.written();
  EXPECT_TRUE(gone.told()->load());
  // No file: told at once.
  Tell bare(nullptr, nullptr, std::nullopt);
  // Without a flag of its own the Tell still offers one through told(), so callers need no null
  // check.
  bare.complete();
  EXPECT_TRUE(bare.told()->load());
  // A closed gate: nothing removed, told stays clear, the busy count is given back.
  write_file(side, std::string("{}"));
  auto old = Gate::next();
  old->close();
  Tell stale(new_told_flag(), old, side);
  // The Tell is fired but its gate is closed. The sidecar must stay, because the newer generation
  // recovers the take from it, and the clear told flag keeps the entry from being pruned.
  stale.written();
  EXPECT_FALSE(stale.told()->load());
  EXPECT_TRUE(fs::exists(side));
  EXPECT_EQ(old->busy(), 0u);
  // Through an executor, once, however often it is fired.
  int jobs = 0;
  std::vector<Tell::Job> queued;
  // The sidecar left by the stale case is reused here. defer_via returns a Tell that gives its
  // clean-up to the executor, which only queues the job.
  Tell deferred = Tell(new_told_flag(), gate, side).defer_via([&](Tell::Job job) {
    ++jobs;
    queued.push_back(std::move(job));
  });
  // Deferring already counts as handing over, before anything is fired.
  EXPECT_TRUE(deferred.handed_over());
  deferred.written();
  deferred.written();
  EXPECT_EQ(jobs, 1);
  EXPECT_FALSE(deferred.told()->load()) << "the clean-up runs where the executor runs it";
  // Only now is the sidecar removed and told set. Between firing and this call the entry can't be
  // pruned.
  queued.front()();
  EXPECT_TRUE(deferred.told()->load());
  EXPECT_FALSE(fs::exists(side));
  EXPECT_EQ(gate->busy(), 0u);
}

}  // namespace
