/*
 * Checks that OMap iterates like a JavaScript object, with array-index keys first in numeric order
 * and the others in insertion order, and that changing a copy leaves the source map as it was.
 * Most tests build a small map from a key list and compare its iteration order with a literal
 * list. The persistence tests go below that and walk the tree from root(), comparing node
 * addresses to see what two maps share and checking balance and counts. A long random run compares
 * the map with a plain list that follows the same order rules.
 */
#include "qor_contract/omap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using qor_contract::omap::array_index;
using qor_contract::omap::Node;
using qor_contract::omap::OMap;
using qor_contract::omap::utf16_cmp;

using M = OMap<int>;

std::vector<std::string> keys(const M& m) {
  std::vector<std::string> out;
  for (auto [k, v] : m) out.push_back(k);
  return out;
}

// The value of a key is its position in the list, so build({"a", "b"}) holds a = 0 and b = 1;
// tests below rely on these numbers.
M build(std::initializer_list<const char*> ks) {
  M m;
  int i = 0;
  for (const char* k : ks) m.insert(k, i++);
  return m;
}

// Walks a tree and checks the AVL, height and count invariants.
template <class V>
int check(const qor_contract::omap::Ref<Node<V>>& n, size_t& count) {
  // An empty tree has height 0 and a leaf 1. count is only added to, so the caller starts it at 0
  // and compares it with len() afterwards.
  if (!n) return 0;
  ++count;
  int l = check(n->left, count), r = check(n->right, count);
  EXPECT_LE(std::abs(l - r), 1);
  EXPECT_EQ(n->height, 1 + std::max(l, r));
  return n->height;
}

// Nodes are collected by address, so finding one in two sets means it is shared, not just equal.
// The map that owns them has to stay alive meanwhile, or a freed address could be used again.
template <class V>
void nodes(const qor_contract::omap::Ref<Node<V>>& n, std::set<const Node<V>*>& out) {
  if (!n) return;
  out.insert(n.get());
  nodes(n->left, out);
  nodes(n->right, out);
}

TEST(ArrayIndex, AcceptsOnlyCanonicalIndicesBelowTheMaximum) {
  EXPECT_EQ(array_index("0"), 0u);
  EXPECT_EQ(array_index("10"), 10u);
  EXPECT_EQ(array_index("4294967294"), 4294967294u);
  // The largest index is 2^32 - 2, so 2^32 - 1 is already an ordinary key. The rest are out of
  // range or not the exact text the number would print as.
  for (const char* k : {"4294967295", "9999999999", "00", "01", "-1", "+1", "1.0", "", "12345678901", " 1", "1a"})
    EXPECT_FALSE(array_index(k)) << k;
}

int cmp(std::string_view a, std::string_view b) {
  auto o = utf16_cmp(a, b);
  return o < 0 ? -1 : (o > 0 ? 1 : 0);
}

TEST(Utf16Cmp, OrdersByCodeUnits) {
  EXPECT_LT(cmp("\U0001F600", "\uFF61"), 0);  // high surrogate below U+FF61, unlike bytes
  EXPECT_GT(cmp("\uFF61", "\U0001F600"), 0);
  // U+1F600 is the pair D83D DE00 in UTF-16, so it sorts between U+D7FF and U+E000, while its
  // UTF-8 bytes would place it after both.
  EXPECT_LT(cmp("\U0001F600", "\uE000"), 0);
  EXPECT_GT(cmp("\U0001F600", "\uD7FF"), 0);
  EXPECT_LT(cmp("ab", "abc"), 0);
  EXPECT_LT(cmp("", "a"), 0);
  EXPECT_EQ(cmp("x\U0001F600", "x\U0001F600"), 0);
  EXPECT_LT(cmp("z", "\u00E9"), 0);
  EXPECT_LT(cmp("\U0001F600", "\U0001F601"), 0);  // same high surrogate, low decides
  EXPECT_LT(cmp("a\u00E9", "a\u00EA"), 0);         // differ in a continuation byte
}

TEST(OMapOrder, IndicesFirstThenInsertionOrder) {
  // Indices compare as numbers; as text "10" would come before "2".
  EXPECT_EQ(keys(build({"2", "10", "b", "a", "1"})), (std::vector<std::string>{"1", "2", "10", "b", "a"}));
  // Keys that are not array indices keep insertion order.
  EXPECT_EQ(keys(build({"4294967295", "00", "01", "-1", "4294967294", "0"})),
            (std::vector<std::string>{"0", "4294967294", "4294967295", "00", "01", "-1"}));
}

TEST(OMapOrder, SortedRunAndSequencing) {
  M abc = build({"a", "b", "c"});
  EXPECT_FALSE(abc.has_seq_index());

  M ba = build({"b", "a"});
  EXPECT_TRUE(ba.has_seq_index());
  EXPECT_EQ(keys(ba), (std::vector<std::string>{"b", "a"}));

  M bac = build({"b", "a", "c"});
  // Number 0 marks a key of the sorted run, which needs no index. The first key to arrive out of
  // order, here "a", gets 1, and from then on each new key takes the next number.
  EXPECT_EQ(bac.seq_of("b"), 0u);
  EXPECT_EQ(bac.seq_of("a"), 1u);
  EXPECT_EQ(bac.seq_of("c"), 2u);  // sequenced although it sorts after "b"
  EXPECT_EQ(keys(bac), (std::vector<std::string>{"b", "a", "c"}));

  // Removing the last sequenced key drops the index; numbers are not reused.
  M acb = build({"a", "c", "b"});
  EXPECT_EQ(acb.seq_of("b"), 1u);
  acb.remove("b");
  EXPECT_FALSE(acb.has_seq_index());
  acb.insert("d", 9);
  // With the index gone, "d" sorts after "c" and so extends the sorted run. "b" breaks the order
  // again and gets 2, since 1 was used up by the removed entry.
  EXPECT_EQ(acb.seq_of("d"), 0u);
  acb.insert("b", 9);
  EXPECT_EQ(acb.seq_of("b"), 2u);
  EXPECT_EQ(keys(acb), (std::vector<std::string>{"a", "c", "d", "b"}));
}

TEST(OMapOrder, ReplaceKeepsPlaceAndReinsertMovesToTheEnd) {
  M m = build({"x", "a", "b"});
  m.insert("a", 42);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"x", "a", "b"}));
  EXPECT_EQ(*m.get("a"), 42);
  EXPECT_EQ(m.len(), 3u);

  M ab = build({"a", "b"});
  // remove returns the old value as an optional, so a stored 0 differs from a key that was not
  // there.
  EXPECT_EQ(ab.remove("a"), 0);
  EXPECT_FALSE(ab.remove("a"));
  ab.insert("a", 7);
  EXPECT_EQ(keys(ab), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*ab.get("a"), 7);
  EXPECT_EQ(ab.get("zz"), nullptr);
}

TEST(OMapOrder, SortedFormsAndSortedInsertion) {
  M ba = build({"b", "a"});
  // The whole map is put in key order, not just the new key, and the index goes with it.
  ba.insert_sorted("c", 3);
  EXPECT_EQ(keys(ba), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(ba.has_seq_index());

  M abc = build({"a", "b", "c"});
  M same = abc.sorted();
  EXPECT_EQ(same.root().get(), abc.root().get());  // shares the tree

  M seq = build({"\uFF61", "\U0001F600", "1", "b"});
  M s = seq.sorted();
  EXPECT_NE(s.root().get(), seq.root().get());
  EXPECT_EQ(s.next_seq(), 1u);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"1", "b", "\U0001F600", "\uFF61"}));
  EXPECT_EQ(keys(seq), (std::vector<std::string>{"1", "\uFF61", "\U0001F600", "b"}));
}

TEST(OMapPersistence, ChangedCopySharesEveryUntouchedNode) {
  M m;
  // 7919 and 1000 have no common factor, so the product runs through all 1000 remainders once, in
  // scrambled order. That makes exactly 1000 keys, k123 and k500 among them.
  for (int i = 0; i < 1000; ++i) m.insert("k" + std::to_string(i * 7919 % 1000), i);
  std::set<const Node<int>*> before;
  nodes(m.root(), before);
  const int k500 = *m.get("k500");

  for (int op = 0; op < 3; ++op) {
    M copy = m;
    EXPECT_EQ(copy.root().get(), m.root().get());
    if (op == 0) copy.insert("new", -1);
    if (op == 1) copy.insert("k500", -1);
    if (op == 2) copy.remove("k123");
    std::set<const Node<int>*> after;
    nodes(copy.root(), after);
    // A balanced tree of this size is at most 14 levels high, so the bound allows no more than 28
    // new nodes out of about 1000.
    size_t fresh = 0;
    for (auto* n : after) fresh += before.count(n) == 0;
    // Only the nodes along one path (and those rotated) are new.
    EXPECT_LE(fresh, 2u * copy.root()->height) << "op " << op;
    // The original is untouched.
    std::set<const Node<int>*> still;
    nodes(m.root(), still);
    EXPECT_EQ(still, before);
    EXPECT_EQ(m.len(), 1000u);
    EXPECT_EQ(*m.get("k500"), k500);
    EXPECT_FALSE(m.get("new"));
    EXPECT_TRUE(m.get("k123"));
  }
}

TEST(OMapPersistence, RandomOperationsAgreeWithAModel) {
  // A plain model of JavaScript property order: indices sorted, then a list.
  std::mt19937 rng(7);
  M m;
  std::vector<std::pair<std::string, int>> model;
  std::vector<M> versions;
  for (int step = 0; step < 4000; ++step) {
    // The key space is small, 50 indices and 520 other keys, so the 4000 steps often replace,
    // remove and reinsert the same key.
    std::string k = (rng() % 3 == 0) ? std::to_string(rng() % 50) : std::string(1, char('a' + rng() % 26)) +
                                                                          std::to_string(rng() % 20);
    if (rng() % 4 == 0) {
      auto it = std::find_if(model.begin(), model.end(), [&](auto& p) { return p.first == k; });
      auto r = m.remove(k);
      EXPECT_EQ(r.has_value(), it != model.end());
      if (it != model.end()) model.erase(it);
    } else {
      int v = int(rng() % 1000);
      m.insert(k, v);
      auto it = std::find_if(model.begin(), model.end(), [&](auto& p) { return p.first == k; });
      if (it != model.end())
        it->second = v;
      else
        model.emplace_back(k, v);
    }
    if (step % 500 == 0) versions.push_back(m);
  }
  std::vector<std::pair<std::string, int>> want;
  // The model keeps plain insertion order, so the expected order is made here: the indices are
  // filtered out and sorted, then the rest follow as they stand.
  for (auto& p : model)
    if (array_index(p.first)) want.push_back(p);
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return *array_index(a.first) < *array_index(b.first); });
  for (auto& p : model)
    if (!array_index(p.first)) want.push_back(p);
  std::vector<std::pair<std::string, int>> got;
  for (auto it = m.iter(); !it.done(); it.next()) {
    EXPECT_EQ(it.remaining(), want.size() - got.size());
    got.emplace_back(it.key(), it.value());
  }
  EXPECT_EQ(got, want);
  size_t count = 0;
  check(m.root(), count);
  EXPECT_EQ(count, m.len());
  for (auto& v : versions) {  // older versions stay intact and balanced
    size_t c = 0;
    check(v.root(), c);
    EXPECT_EQ(c, v.len());
  }
}

TEST(OMapEquality, OrderMatters) {
  M ab = build({"a", "b"}), ba;
  // The pairs equal those of ab, a = 0 and b = 1, so order is the only difference.
  ba.insert("b", 1);
  ba.insert("a", 0);
  EXPECT_FALSE(ab == ba);
  M ab2 = build({"a", "b"});
  EXPECT_TRUE(ab == ab2);
}

}  // namespace
