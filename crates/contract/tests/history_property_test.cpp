// Random runs of edits, remote batches, undos, redos and remote undos: the
// op log written along the way rebuilds the same history line by line.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "ops_fixture.hpp"
#include "qor_contract/history.hpp"

namespace {

using namespace contract_test;
namespace hy = qor_contract::history;

// Pairs a logged row with the seqs it reverted. The history hands those out through reverts_of
// rather than in the entry, so a line saved without them would lose the link on restore.
struct LogLine {
  hy::LogEntry entry;
  std::optional<std::vector<uint64_t>> reverts;
};

std::string stacks_of(const hy::History& h) {
  std::string out;
  auto list = [&](const char* name, const hy::PVec<uint64_t>& v) {
    out += name;
    // The stacks hold row indexes, so each is looked up and printed as its row's seq, matching the
    // row list at the end of the text.
    v.each([&](size_t, uint64_t i) { out += fmt::format(" {}", h.log().rows.at(i)->entry->seq); });
    out += ";";
  };
  list("undo", h.log().undo);
  list("redo", h.log().redo);
  list("creation", h.log().creation_redo);
  list("remote", h.log().remote);
  out += fmt::format("redo_ops {};", h.log().redo_ops);
  h.log().rows.each([&](size_t, const hy::Row& r) {
    out += fmt::format(" {}{}{}", r.entry->seq, hy::word(r.entry->source),
                       r.entry->stack ? std::string(hy::text(*r.entry->stack)) : std::string("-"));
    // If row 4 reverted row 2, row 2's text ends in <4.
    if (auto by = h.log().reverted_by_of(r.entry->seq)) out += fmt::format("<{}", *by);
  });
  return out;
}

TEST(HistoryProperty, TheOpLogRebuildsTheSameHistory) {
  for (uint32_t run = 0; run < 60; ++run) {
    // The seed depends on run alone, so the run number in a failure message is enough to repeat
    // the same picks with the same standard library.
    std::mt19937 rng(run + 11);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    J doc = parse_j(kBaseDoc);
    auto live = hy::History::make(&doc);
    std::vector<LogLine> lines;
    for (int step = 0; step < 40; ++step) {
      uint64_t before = live.reserved();
      // 0 is a local edit, 1 a remote batch, 2 an undo, 3 a redo, and 4 or 5 a remote undo. The
      // ops below draw on few fields and values, so batches often collide.
      int what = pick(6);
      std::string ops;
      switch (pick(4)) {
        case 0: ops = fmt::format(R"([{{"op": "rename_arrangement", "arrangementId": "a1", "name": "N{}"}}])", pick(3)); break;
        case 1: ops = fmt::format(R"([{{"op": "set_pickup_bars", "pickupBars": {}}}])", pick(4)); break;
        case 2: ops = fmt::format(R"([{{"op": "set_instance_color", "instanceId": "i1", "color": "c{}"}}])", pick(3)); break;
        default: ops = fmt::format(R"([{{"op": "set_layer_gain", "variantId": "v1", "trackId": "t1", "gainDb": {}}}])", pick(5) - 2);
      }
      std::optional<uint64_t> logged;
      hy::Source popped_as = hy::Source::Undo;
      if (what <= 1) {
        auto r = live.apply_tagged(parse_ops(ops), nullptr, what == 0 ? hy::Source::Edit : hy::Source::Remote,
                                   pick(2) ? std::optional<std::string>("L") : std::nullopt, true, nullptr);
        ASSERT_TRUE(r);
        logged = r->logged;
      } else if (what <= 3) {
        auto r = what == 2 ? live.undo_tagged(nullptr, nullptr) : live.redo_tagged(nullptr, nullptr);
        ASSERT_TRUE(r);
        popped_as = what == 2 ? hy::Source::Undo : hy::Source::Redo;
        if (*r) logged = (*r)->logged;
      } else {
        auto r = live.undo_remote_batch_tagged(std::nullopt, nullptr, nullptr);
        ASSERT_TRUE(r);
        if (*r) logged = (*r)->logged;
      }
      if (logged) {
        const hy::LogEntry& e = *live.log().rows.back()->entry;
        LogLine l{e, std::nullopt};
        if (auto* rv = live.reverts_of(e.seq)) l.reverts = *rv;
        lines.push_back(std::move(l));
      } else if (live.reserved() > before) {
        // A pop whose ops were all held back logs no row but still uses a seq. After two rows it
        // takes seq 3, and this bare entry records that; without it the rebuilt history would keep
        // the popped row on its stack and hand out 3 again.
        hy::LogEntry marker;
        marker.seq = live.reserved();
        marker.source = popped_as;
        lines.push_back({marker, std::nullopt});
      }
    }
    auto rebuilt = hy::History::make(&doc);
    for (const auto& l : lines) {
      auto r = rebuilt.restore_line(l.entry, nullptr, l.reverts ? &*l.reverts : nullptr, false);
      ASSERT_TRUE(r) << "run " << run << ": " << r.error().text();
    }
    EXPECT_EQ(stacks_of(rebuilt), stacks_of(live)) << "run " << run;
    // Checked apart from the rows, because a marker at the very end of a run moves next_seq
    // without leaving a row for stacks_of to print.
    EXPECT_EQ(rebuilt.next_seq(), live.next_seq());
    // A trim keeps the newest rows on their stacks.
    uint64_t k = live.log().rows.size() ? live.log().rows.at(live.log().rows.size() / 2)->entry->seq : 1;
    auto trimmed = live;
    trimmed.trim_to(k);
    EXPECT_EQ(trimmed.log().rows.size(), live.log().rows.size() - live.log().first_after(k, true));
    // Seqs start at 1, so 0 can mean an empty stack. The old top survives the trim only if its seq
    // is k or later.
    EXPECT_EQ(trimmed.top_row(hy::Stack::Undo) ? trimmed.top_row(hy::Stack::Undo)->seq : 0,
              live.top_row(hy::Stack::Undo) && live.top_row(hy::Stack::Undo)->seq >= k ? live.top_row(hy::Stack::Undo)->seq : 0);
  }
}

}  // namespace
