// What a cue is planned from, read off the open project: a cue whose basis
// did not move is not planned again, so everything that changes what it
// plays must move it.
#include <gtest/gtest.h>

#include <ostream>

#include "qor_engine_core/players/arr_play.hpp"

namespace qor_engine_core::arr_play {

void PrintTo(const CueBasis& b, std::ostream* os) {
  *os << "{" << b.arrangement_id << ", head " << b.head_seq << ", seq " << b.generation << ", project "
      << static_cast<const void*>(b.project) << (b.without_gains ? ", without gains" : "") << ", media "
      << b.media_generation << "}";
}

}  // namespace qor_engine_core::arr_play

namespace arr_cue_basis_test {

namespace ap = qor_engine_core::arr_play;
namespace ctl = qor_engine_core::control;

/// A project without a package holding the arrangement "a1" at op-log seq 3.
std::unique_ptr<ctl::Proj> song() {
  auto p = ctl::fresh(ctl::new_project("Song"));
  auto& a = p->arrangements["a1"];
  a.id = "a1";
  a.head = 3;
  return p;
}

TEST(ArrPlayCue, TheBasisMovesWithEachChangeOfWhatACuePlays) {
  const auto p = song();
  const auto first = ap::cue_basis(*p, "a1", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(ap::cue_basis(*p, "a1", false), first) << "read again";
  EXPECT_NE(ap::cue_basis(*p, "a1", true), first) << "scene gains left out";
  EXPECT_EQ(ap::cue_basis(*p, "a2", false), std::nullopt) << "no such arrangement";
  struct Row {
    const char* what;
    void (*change)(ctl::Proj&);
  };
  const Row rows[] = {
      {"a new op-log batch", [](ctl::Proj& p) { p.arrangements["a1"].head = 4; }},
      {"a project edit", [](ctl::Proj& p) { ++p.document.seq; }},
      // Neither the document nor the op log moves: the stem is planned in at the next cue all the same.
      {"a stem registered", [](ctl::Proj& p) { ++p.media_generation; }},
  };
  // Each change on top of the ones before, judged against the basis just before it.
  for (const auto& r : rows) {
    const auto cued = ap::cue_basis(*p, "a1", false);
    r.change(*p);
    EXPECT_NE(ap::cue_basis(*p, "a1", false), cued) << r.what;
  }
}

}  // namespace arr_cue_basis_test
