#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_fixture.hpp"
#include "qor_json/write.hpp"
#include "qor_model/journal/history_view.hpp"

namespace history_view_test {

namespace {

using namespace logtest;
using qor_model::history_view::HistoryQuery;
using qor_model::history_view::view;
using qor_model::journal::History;

/// Records one step per id: `size` entries starting at the id, joined by a group.
void add_step(History& h, std::uint64_t first, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t s = first + i;
    h.record(entry(Logged(tempo(100)),
                   {.seq = s, .group = "plan:v", .step = i == 0 ? std::nullopt : std::optional<std::uint64_t>(first)}));
  }
}

std::vector<std::uint64_t> ids(const qor_json::Value& page) {
  std::vector<std::uint64_t> out;
  for (const auto& s : page.as_array()) out.push_back(*s.find("id")->get_u64());
  return out;
}

TEST(HistoryView, EmptyHistory) {
  History h;
  EXPECT_EQ(qor_json::compact(view(h, {})),
            R"({"redo":[],"redoDepth":0,"redoMore":false,"stackSeq":0,"undo":[],"undoDepth":0,"undoMore":false})");
}

TEST(HistoryView, PagesAndCursors) {
  History h;
  add_step(h, 1, 1);
  add_step(h, 4, 1);
  add_step(h, 9, 1);
  struct Case {
    HistoryQuery q;
    std::vector<std::uint64_t> page;
    bool more;
  };
  const Case cases[] = {
      {{std::nullopt, std::nullopt, 2}, {9, 4}, true},
      {{4, std::nullopt, 2}, {1}, false},
      {{1, std::nullopt, 2}, {}, false},
      {{100, std::nullopt, 2}, {9, 4}, true},
      {{std::nullopt, std::nullopt, 0}, {9}, true},
      {{std::nullopt, std::nullopt, 3}, {9, 4, 1}, false},
  };
  for (const auto& c : cases) {
    auto v = view(h, c.q);
    EXPECT_EQ(ids(*v.find("undo")), c.page);
    EXPECT_EQ(v.find("undoMore")->as_bool(), c.more);
    EXPECT_EQ(*v.find("undoDepth")->get_u64(), 3u);
  }

  // Redo ids descend from the bottom: undoing 9, 4, 1 stacks 9, 4, 1 bottom to top.
  History r;
  add_step(r, 5, 1);
  add_step(r, 7, 1);
  add_step(r, 12, 1);
  r.record(entry(Logged(Logged::Undo{12}), {.seq = 13}));
  r.record(entry(Logged(Logged::Undo{7}), {.seq = 14}));
  r.record(entry(Logged(Logged::Undo{5}), {.seq = 15}));
  ASSERT_EQ(r.redo().size(), 3u);
  EXPECT_EQ(ids(*view(r, {std::nullopt, 5, 8}).find("redo")), (std::vector<std::uint64_t>{7, 12}));
  EXPECT_EQ(ids(*view(r, {std::nullopt, std::nullopt, 8}).find("redo")), (std::vector<std::uint64_t>{5, 7, 12}));
  EXPECT_EQ(ids(*view(r, {std::nullopt, 12, 8}).find("redo")), std::vector<std::uint64_t>{});
  EXPECT_EQ(*view(r, {}).find("stackSeq")->get_u64(), 15u);
}

TEST(HistoryView, LimitIsClamped) {
  History h;
  for (std::uint64_t s = 1; s <= 20; ++s) add_step(h, s, 1);
  auto v = view(h, {std::nullopt, std::nullopt, 20});
  EXPECT_EQ(v.find("undo")->as_array().size(), 16u);
  EXPECT_TRUE(v.find("undoMore")->as_bool());
}

TEST(HistoryView, StepObjects) {
  History h;
  add_step(h, 1, 1);
  add_step(h, 2, 3);
  add_step(h, 5, 300);
  add_step(h, 305, 8);
  auto one = qor_model::history_view::step(h, h.undo()[0], false);
  EXPECT_EQ(one.find("redoCommand")->as_string(), "intent.redo");
  EXPECT_EQ(one.find("undoCommand"), nullptr);

  auto three = qor_model::history_view::step(h, h.undo()[1], true);
  EXPECT_EQ(qor_json::compact(three),
            R"({"entries":[)"
            R"({"actor":"user","at":0,"command":"project.setTempo","folds":0,"group":"plan:v","seq":4},)"
            R"({"actor":"user","at":0,"command":"project.setTempo","folds":0,"group":"plan:v","seq":3},)"
            R"({"actor":"user","at":0,"command":"project.setTempo","folds":0,"group":"plan:v","seq":2}],)"
            R"("entriesComplete":true,"folds":0,"id":2,"membersComplete":true,"seqs":[4,3,2],)"
            R"("seqsComplete":true,"size":3,"undoCommand":"intent.undoStep"})");

  auto big = qor_model::history_view::step(h, h.undo()[2], true);
  EXPECT_EQ(big.find("seqs"), nullptr);
  EXPECT_FALSE(big.find("seqsComplete")->as_bool());
  EXPECT_EQ(big.find("entries")->as_array().size(), 8u);
  EXPECT_EQ(*big.find("entries")->as_array()[0].find("seq")->get_u64(), 304u);
  EXPECT_FALSE(big.find("entriesComplete")->as_bool());

  auto eight = qor_model::history_view::step(h, h.undo()[3], true);
  EXPECT_TRUE(eight.find("entriesComplete")->as_bool());

  // Entries no longer held count among the eight but give nothing.
  History pruned = h;
  pruned.prune(306);
  auto partial = qor_model::history_view::step(pruned, qor_model::journal::Step{{305, 306, 307}, 305}, true);
  EXPECT_EQ(partial.find("entries")->as_array().size(), 1u);
  EXPECT_FALSE(partial.find("entriesComplete")->as_bool());
}

TEST(HistoryView, BatchMembersAndFolds) {
  using qor_model::command::Batch;
  // 70 members of 3 kinds: all names, incomplete for the member count.
  Batch many;
  for (int i = 0; i < 70; ++i) many.intents.push_back(i % 3 == 0 ? tempo(100) : i % 3 == 1 ? pan(1) : set_state(1, std::nullopt));
  auto [names, complete] = qor_model::history_view::member_names(many.intents);
  EXPECT_EQ(names, (std::vector<std::string>{"mix.setPan", "plugin.setStateRef", "project.setTempo"}));
  EXPECT_FALSE(complete);

  // 10 kinds: the first 8 by member order, sorted.
  using namespace qor_model::command;
  const std::vector<Command> kinds = {
      tempo(100),
      pan(1),
      set_state(1, std::nullopt),
      Command(TrackRename{id(1), "n"}),
      Command(TrackRemove{id(1)}),
      Command(SlotRemove{id(1)}),
      Command(SceneRemove{id(1)}),
      Command(BusRemove{id(1)}),
      Command(MixSetMute{id(1), true}),
      Command(MixSetSolo{id(1), true}),
  };
  auto [ten, ten_complete] = qor_model::history_view::member_names(kinds);
  EXPECT_EQ(ten, (std::vector<std::string>{"bus.remove", "mix.setPan", "plugin.setStateRef", "project.setTempo",
                                           "scene.remove", "slot.remove", "track.remove", "track.rename"}));
  EXPECT_FALSE(ten_complete);
  auto [few, few_complete] = qor_model::history_view::member_names(std::vector<Command>{tempo(1), tempo(2), pan(1)});
  EXPECT_EQ(few.size(), 2u);
  EXPECT_TRUE(few_complete);

  History h;
  h.record(entry(Logged(Command(many)), {.seq = 1, .batch = qor_model::journal::BatchKey{"b-7", "c1:" + std::string(64, '0')}}));
  // Two slots' captures folded into seq 1.
  h.record(entry(Logged(set_state(7, state('b'))), {.seq = 2, .actor = "core:autosave:self", .inverse = {set_state(7, state('a'))}}));
  h.record(entry(Logged(set_state(8, state('b'))), {.seq = 3, .actor = "core:autosave:self", .inverse = {set_state(8, std::nullopt)}}));
  auto s = qor_model::history_view::step(h, h.undo()[0], true);
  EXPECT_EQ(*s.find("folds")->get_u64(), 2u);
  EXPECT_FALSE(s.find("membersComplete")->as_bool());
  const auto& e = s.find("entries")->as_array()[0];
  EXPECT_EQ(*e.find("members")->get_u64(), 70u);
  EXPECT_EQ(e.find("memberCommands")->as_array().size(), 3u);
  EXPECT_EQ(e.find("batchId")->as_string(), "b-7");
  EXPECT_EQ(*e.find("folds")->get_u64(), 2u);
  EXPECT_EQ(e.find("group"), nullptr);
}

}  // namespace

}  // namespace history_view_test
