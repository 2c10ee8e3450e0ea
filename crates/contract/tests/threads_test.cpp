// Map versions shared across threads: a version read on one thread while a
// version derived from it changes on another, and versions dropped while
// others change theirs in place.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qor_contract/js.hpp"
#include "qor_contract/parse.hpp"

namespace {

using qor_contract::js::J;

TEST(SharedVersions, ReadAndChangeOnTwoThreads) {
  J base = *qor_contract::js::parse(R"({"a":{"x":[1,2,3]},"b":"text","c":{"d":{"e":true}}})");
  qor_contract::js::Object& o = base.as_object();
  for (int i = 0; i < 200; ++i) o.insert("k" + std::to_string(i), J(double(i)));

  for (int round = 0; round < 50; ++round) {
    J mine = base;   // shared with the other thread's copy
    J theirs = base;
    std::thread t([v = std::move(theirs)]() mutable {
      // Changes its own version: copies the nodes on each path it touches,
      // or changes them in place once no one else holds them.
      auto& m = v.as_object();
      for (int i = 0; i < 100; ++i) m.insert("k" + std::to_string(i), J("changed"));
      m.remove("b");
      EXPECT_EQ(m.get("k5")->as_string(), "changed");
    });
    // Reads its own version meanwhile, then lets it go.
    double sum = 0;
    for (auto [k, v] : mine.as_object())
      if (v.is_number()) sum += v.as_number();
    EXPECT_EQ(sum, 199.0 * 200 / 2);
    mine = J();
    t.join();
  }
  EXPECT_EQ(base.get("k5")->as_number(), 5);
  EXPECT_EQ(base.get("b")->as_string(), "text");
}

TEST(SharedVersions, ChangeInPlaceOnceTheOtherHolderIsGone) {
  for (int round = 0; round < 50; ++round) {
    qor_contract::js::Object m;
    for (int i = 0; i < 300; ++i) m.insert("k" + std::to_string(i), J(double(i)));
    J mine(std::move(m));
    J theirs = mine;
    std::thread t([v = std::move(theirs)]() mutable {
      // Early changes copy shared nodes; once the main thread has dropped
      // its version, later ones find the nodes unshared and change them.
      for (int pass = 0; pass < 20; ++pass)
        for (int i = 0; i < 300; i += 7) v.as_object().insert("k" + std::to_string(i), J(double(-pass)));
      EXPECT_EQ(v.get("k7")->as_number(), -19);
    });
    double sum = 0;
    for (auto [k, v] : mine.as_object()) sum += v.as_number();
    EXPECT_EQ(sum, 299.0 * 300 / 2);
    mine = J();
    t.join();
  }
}

}  // namespace
