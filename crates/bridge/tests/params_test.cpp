#include <gtest/gtest.h>

#include "qor_bridge/params.hpp"

namespace params_test {
namespace {

using namespace qor_bridge::params;
using Positions = std::vector<std::uint32_t>;

TEST(ParamOrder, Vst3Units) {
  struct Case {
    std::vector<std::pair<std::int32_t, std::int32_t>> units;
    std::vector<std::int32_t> params;
    Positions want;
  };
  const Case cases[] = {
      {{}, {0, 5, 0, 3}, {0, 1, 2, 3}},                    // no units: index order
      {{{1, 0}, {2, 1}}, {2, 0, 1, 2}, {0, 3, 2, 1}},      // nested units, first occurrence order
      {{{1, 0}}, {1, 9, 1, 0}, {0, 2, 1, 3}},              // unknown unit 9 sits with unit 0's own
      {{{1, 2}, {2, 1}}, {1, 0, 2}, {kNoPosition, 0, kNoPosition}},  // a circle never reaches the root
      {{{1, 0}, {1, 7}}, {1, 0}, {0, 1}},                  // the later pair wins: parent 7 unknown → root
  };
  for (const auto& c : cases) EXPECT_EQ(vst3_unit_order(c.units, c.params), c.want);
}

TEST(ParamOrder, AuClumps) {
  EXPECT_EQ(au_clump_order({std::nullopt, 7u, std::nullopt, 7u, 3u}), (Positions{0, 1, 3, 2, 4}));
  EXPECT_EQ(au_clump_order({}), Positions{});
  EXPECT_EQ(au_clump_order({4u, std::nullopt, 4u}), (Positions{0, 2, 1}));
}

TEST(ParamOrder, CutChars) {
  const std::string three = "\xf0\x9f\x8e\xb5\xf0\x9f\x8e\xb6\xf0\x9f\x8e\xb7";
  EXPECT_EQ(cut_chars(three, 2).size(), 8u);
  EXPECT_EQ(cut_chars(three, 5), three);
  EXPECT_EQ(cut_chars("ab\xc3\xa9z", 3), "ab\xc3\xa9");
  EXPECT_EQ(cut_chars("a\xf0", 5), "a\xf0");  // a lead byte at the end stays whole
}

}  // namespace
}  // namespace params_test
