// A persistent vector with 32-way branching: a copy shares every node, a
// change copies only the nodes on the path to the changed element. Nodes are
// reference counted atomically, so copies may live on different threads; a
// node is changed in place only while one holder sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "qor_contract/omap.hpp"

namespace qor_contract::history::pvec {

template <class T>
class PVec {
  struct Node : omap::RefCount {
    bool leaf = true;
    std::vector<T> items;                 // leaf
    std::vector<omap::Ref<Node>> kids;    // branch
  };
  using Ptr = omap::Ref<Node>;

 public:
  PVec() = default;
  template <class It>
  static PVec from(It first, It last) {
    PVec v;
    for (; first != last; ++first) v.push(*first);
    return v;
  }

  size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  unsigned shift() const noexcept { return shift_; }

  /// The element at i, or null at or beyond the end.
  const T* at(size_t i) const noexcept {
    if (i >= len_ || !root_) return nullptr;
    const Node* n = root_.get();
    unsigned s = shift_;
    while (!n->leaf) {
      size_t slot = (i >> s) & 31;
      if (slot >= n->kids.size()) return nullptr;
      n = n->kids[slot].get();
      s = s >= 5 ? s - 5 : 0;
    }
    size_t pos = i & 31;
    return pos < n->items.size() ? &n->items[pos] : nullptr;
  }
  const T* back() const noexcept { return len_ ? at(len_ - 1) : nullptr; }

  void push(T x) {
    if (!root_) {
      root_ = omap::make_ref<Node>();
      shift_ = 0;
    } else if (len_ == (size_t{1} << (shift_ + 5))) {
      Ptr top = omap::make_ref<Node>();
      top->leaf = false;
      top->kids.push_back(std::move(root_));
      root_ = std::move(top);
      shift_ += 5;
    }
    push_at(root_, shift_, len_, std::move(x));
    ++len_;
  }

  std::optional<T> pop() {
    if (len_ == 0 || !root_) return std::nullopt;
    std::optional<T> x = pop_at(root_, shift_, len_ - 1);
    --len_;
    if (len_ == 0) {
      root_ = nullptr;
      shift_ = 0;
      return x;
    }
    while (shift_ > 0 && len_ <= (size_t{1} << shift_) && !root_->leaf && !root_->kids.empty()) {
      Ptr first = root_->kids.front();
      root_ = std::move(first);
      shift_ -= 5;
    }
    return x;
  }

  /// Replaces the element at i; an index beyond the end changes nothing.
  void set_at(size_t i, T x) {
    if (i >= len_ || !root_) return;
    Node* n = &own(root_);
    unsigned s = shift_;
    while (!n->leaf) {
      size_t slot = (i >> s) & 31;
      if (slot >= n->kids.size()) return;
      n = &own(n->kids[slot]);
      s = s >= 5 ? s - 5 : 0;
    }
    size_t pos = i & 31;
    if (pos < n->items.size()) n->items[pos] = std::move(x);
  }

  /// Walks [first, last) in index order, stopping at the end.
  template <class F>
  void each(F&& f, size_t first = 0, size_t last = SIZE_MAX) const {
    for (size_t i = first; i < len_ && i < last; ++i) f(i, *at(i));
  }

 private:
  static Node& own(Ptr& slot) {
    if (!slot.unique()) slot = omap::make_ref<Node>(*slot);
    return *slot;
  }

  static void push_at(Ptr& slot, unsigned s, size_t i, T x) {
    Node& n = own(slot);
    if (n.leaf) {
      n.items.push_back(std::move(x));
      return;
    }
    size_t k = (i >> s) & 31;
    if (k == n.kids.size()) {
      Ptr child = omap::make_ref<Node>();
      child->leaf = s == 5;
      n.kids.push_back(std::move(child));
    }
    push_at(n.kids[k], s >= 5 ? s - 5 : 0, i, std::move(x));
  }

  static std::optional<T> pop_at(Ptr& slot, unsigned s, size_t i) {
    Node& n = own(slot);
    if (n.leaf) {
      if (n.items.empty()) return std::nullopt;
      T x = std::move(n.items.back());
      n.items.pop_back();
      return x;
    }
    size_t k = (i >> s) & 31;
    if (k >= n.kids.size()) return std::nullopt;
    std::optional<T> x = pop_at(n.kids[k], s >= 5 ? s - 5 : 0, i);
    const Node& c = *n.kids[k];
    if ((c.leaf && c.items.empty()) || (!c.leaf && c.kids.empty())) n.kids.pop_back();
    return x;
  }

  Ptr root_;
  size_t len_ = 0;
  unsigned shift_ = 0;
};

}  // namespace qor_contract::history::pvec
