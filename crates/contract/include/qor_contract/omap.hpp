// Ordered object map with JavaScript property order.
//
// OMap<V, M> iterates its keys the way a JavaScript object enumerates them:
// array-index keys first in ascending numeric order, then every other key in
// the order in which it was first inserted. Replacing a value keeps the key's
// place; removing a key and inserting it again moves it to the end.
//
// The map is a persistent AVL tree: copying a map costs two reference-count
// increments, and a change copies only the nodes on one root-to-leaf path, so
// versions share all untouched structure (also across threads: nodes are
// reference counted atomically and never changed while another holder can
// see them).
//
// Non-index keys that arrive in ascending UTF-16 order form the "sorted run"
// (sequence number 0, ordered by key); only a key that would break that order
// makes the map "sequenced": it and every later new key get increasing
// sequence numbers, kept in a second tree (the sequence index) keyed by bytes.
// Decoded documents deliver keys sorted, so they never pay for the index.
//
// Each entry carries a mark chosen by the marker type M; every node knows
// whether a marked entry lies at or below it.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_contract::omap {

/// The JavaScript array-index test: 1 to 10 ASCII digits, no leading zero
/// (except "0" itself), value at most 4294967294. Returns the index or none.
std::optional<uint32_t> array_index(std::string_view key) noexcept;

/// Compares two UTF-8 strings as sequences of UTF-16 code units (JavaScript
/// string order). Differs from byte order only where a character above U+FFFF
/// meets one from U+E000 to U+FFFF at the first difference.
std::strong_ordering utf16_cmp(std::string_view a, std::string_view b) noexcept;

/// Marker that never marks.
struct NoMark {
  template <class V>
  static bool mark(std::string_view, const V&) noexcept {
    return false;
  }
};

/// The reference count inside a node. A copied node starts unshared.
struct RefCount {
  mutable std::atomic<uint32_t> refs{0};
  RefCount() = default;
  RefCount(const RefCount&) noexcept {}
  RefCount& operator=(const RefCount&) noexcept { return *this; }
};

/// A counted reference to a node (intrusive, atomic). Copies add a reference
/// (relaxed: the copier already holds one); the last release frees the node
/// (acq_rel, so every holder's reads happen before the free); `unique` is an
/// acquire load, so a holder that finds itself alone may change the node in
/// place after every other holder's last read of it.
template <class N>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  explicit Ref(N* p) noexcept : p_(p) {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(const Ref& o) noexcept {
    Ref(o).swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    Ref(std::move(o)).swap(*this);
    return *this;
  }
  ~Ref() {
    if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  }
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

  N* get() const noexcept { return p_; }
  N& operator*() const noexcept { return *p_; }
  N* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  /// True when this is the only reference (acquire; see above).
  bool unique() const noexcept { return p_->refs.load(std::memory_order_acquire) == 1; }
  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  N* p_ = nullptr;
};

template <class N, class... A>
Ref<N> make_ref(A&&... a) {
  return Ref<N>(new N(std::forward<A>(a)...));
}

/// One tree node, shared by every map version that contains it.
template <class V>
struct Node : RefCount {
  std::string key;
  bool has_idx = false;        // key is an array index
  uint32_t idx = 0;            // its value when has_idx
  V value{};
  uint64_t seq = 0;            // 0: array index or sorted run; >= 1: sequenced
  Ref<Node> left, right;
  bool mark = false;           // the marker's verdict on this entry
  bool any_mark = false;       // mark here or anywhere below
  uint8_t height = 1;
};

namespace detail {

template <class V>
using Ptr = Ref<Node<V>>;

template <class V>
inline uint8_t height(const Ptr<V>& p) noexcept {
  return p ? p->height : 0;
}

template <class V>
inline void update(Node<V>& n) noexcept {
  uint8_t l = height(n.left), r = height(n.right);
  n.height = static_cast<uint8_t>(1 + (l > r ? l : r));
  n.any_mark = n.mark || (n.left && n.left->any_mark) || (n.right && n.right->any_mark);
}

/// Makes the node in a slot exclusively owned: a shared node is replaced in
/// this slot by a copy (key and value copied, children shared).
template <class V>
inline Node<V>& own(Ptr<V>& slot) {
  if (!slot.unique()) slot = make_ref<Node<V>>(*slot);
  return *slot;
}

template <class V>
void rotate_left(Ptr<V>& slot) {
  Node<V>& n = own(slot);
  Ptr<V> r = std::move(n.right);
  own(r);
  n.right = std::move(r->left);
  update(n);
  r->left = std::move(slot);
  update(*r);
  slot = std::move(r);
}

template <class V>
void rotate_right(Ptr<V>& slot) {
  Node<V>& n = own(slot);
  Ptr<V> l = std::move(n.left);
  own(l);
  n.left = std::move(l->right);
  update(n);
  l->right = std::move(slot);
  update(*l);
  slot = std::move(l);
}

template <class V>
void rebalance(Ptr<V>& slot) {
  if (!slot) return;
  Node<V>& n = own(slot);
  update(n);
  int balance = int(height(n.left)) - int(height(n.right));
  if (balance > 1) {
    if (height(n.left->right) > height(n.left->left)) rotate_left(n.left);
    rotate_right(slot);
  } else if (balance < -1) {
    if (height(n.right->left) > height(n.right->right)) rotate_right(n.right);
    rotate_left(slot);
  }
}

/// Places `fresh` by `cmp` (sign of fresh's position against a visited node).
/// On an equal position the value and mark move into the existing node (its
/// key kept); returns true then.
template <class V, class Cmp>
bool tree_insert(Ptr<V>& slot, Node<V>& fresh, const Cmp& cmp) {
  if (!slot) {
    slot = make_ref<Node<V>>(std::move(fresh));
    return false;
  }
  Node<V>& n = own(slot);
  int c = cmp(n);
  bool existed;
  if (c == 0) {
    n.value = std::move(fresh.value);
    n.mark = fresh.mark;
    update(n);
    return true;
  } else if (c < 0) {
    existed = tree_insert(n.left, fresh, cmp);
  } else {
    existed = tree_insert(n.right, fresh, cmp);
  }
  // Also after a replacement, so a changed mark reaches every ancestor.
  rebalance(slot);
  return existed;
}

template <class V>
Ptr<V> remove_min(Ptr<V>& slot) {
  if (!slot) return nullptr;
  if (slot->left) {
    Node<V>& n = own(slot);
    Ptr<V> m = remove_min(n.left);
    rebalance(slot);
    return m;
  }
  Ptr<V> m = std::move(slot);
  slot = m->right;
  return m;
}

/// Takes out the node whose position compares equal; returns it (possibly
/// still shared with other versions; its children are stale).
template <class V, class Cmp>
Ptr<V> tree_remove(Ptr<V>& slot, const Cmp& cmp) {
  if (!slot) return nullptr;
  int c = cmp(*slot);
  if (c != 0) {
    Node<V>& n = own(slot);
    Ptr<V> found = tree_remove(c < 0 ? n.left : n.right, cmp);
    if (found) rebalance(slot);
    return found;
  }
  Ptr<V> gone = std::move(slot);
  // A node no other version holds gives up its children, so they stay
  // exclusively owned and are not copied below.
  bool mine = gone.unique();
  Ptr<V> left = mine ? std::move(gone->left) : gone->left;
  Ptr<V> right = mine ? std::move(gone->right) : gone->right;
  if (left && right) {
    Ptr<V> m = remove_min(right);
    Node<V>& mo = own(m);
    mo.left = std::move(left);
    mo.right = std::move(right);
    update(mo);
    slot = std::move(m);
  } else if (left) {
    slot = std::move(left);
  } else {
    slot = std::move(right);
  }
  rebalance(slot);
  return gone;
}

/// The value of a detached node: moved when no other version holds it.
template <class V>
V take_value(Ptr<V>& p) {
  if (p.unique()) return std::move(p->value);
  return p->value;
}

inline int bytes_cmp(std::string_view a, std::string_view b) noexcept {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

inline int sign(std::strong_ordering o) noexcept { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

}  // namespace detail

/// Where an entry belongs: Index(i) for array-index keys, Seq(s) otherwise
/// (s = 0 for the sorted run). All Index positions come before all Seq ones.
struct Pos {
  bool is_index = false;
  uint32_t i = 0;
  uint64_t s = 0;
  std::string_view key;  // for Seq
};

/// Iterator over (key, value) in property order; `remaining` is exact.
template <class V>
class Iter {
 public:
  using N = Node<V>;
  Iter() = default;
  Iter(const N* root, uint64_t len) : remaining_(len) { push_left(root); }

  bool done() const noexcept { return top_ == 0; }
  uint64_t remaining() const noexcept { return remaining_; }
  const std::string& key() const noexcept { return stack_[top_ - 1]->key; }
  const V& value() const noexcept { return stack_[top_ - 1]->value; }
  const N& node() const noexcept { return *stack_[top_ - 1]; }
  void next() noexcept {
    const N* n = stack_[--top_];
    if (remaining_) --remaining_;
    push_left(n->right.get());
  }

  // Range-for support: yields pairs of references.
  std::pair<const std::string&, const V&> operator*() const noexcept { return {key(), value()}; }
  Iter& operator++() noexcept {
    next();
    return *this;
  }
  struct End {};
  bool operator==(End) const noexcept { return done(); }

 private:
  void push_left(const N* n) noexcept {
    while (n) {
      stack_[top_++] = n;
      n = n->left.get();
    }
  }
  // An AVL tree of height h holds at least fib(h+2)-1 nodes; 96 levels
  // exceed any map that fits in memory.
  std::array<const N*, 96> stack_{};
  unsigned top_ = 0;
  uint64_t remaining_ = 0;
};

template <class V, class M = NoMark>
class OMap {
 public:
  using NodeType = Node<V>;
  using Ptr = Ref<NodeType>;
  using SeqPtr = Ref<Node<uint64_t>>;

  OMap() = default;

  uint64_t len() const noexcept { return len_; }
  uint64_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }

  /// The value stored under `key`, or null.
  const V* get(std::string_view key) const noexcept {
    const NodeType* n = find(pos_of(key));
    return n ? &n->value : nullptr;
  }
  bool contains(std::string_view key) const noexcept { return get(key) != nullptr; }

  /// Stores `value` under `key`: a new key takes its place by property order,
  /// an existing key keeps its place.
  void insert(std::string key, V value) {
    Pos p = pos_of(key);
    if (p.is_index || p.s >= 1) {
      put(std::move(key), p, std::move(value));
      return;
    }
    if (find(p)) {  // a key of the sorted run: replace in place
      put(std::move(key), p, std::move(value));
      return;
    }
    if (!seq_index_) {
      const NodeType* last = nullptr;
      for (const NodeType* n = root_.get(); n; n = n->right.get())
        if (!n->has_idx) last = n;
      if (!last || utf16_cmp(key, last->key) > 0) {
        put(std::move(key), p, std::move(value));  // extends the sorted run
        return;
      }
    }
    uint64_t s = next_seq_++;
    Node<uint64_t> sn;
    sn.key = key;
    sn.value = s;
    std::string_view kv = sn.key;
    detail::tree_insert(seq_index_, sn, [kv](const Node<uint64_t>& o) { return detail::bytes_cmp(kv, o.key); });
    Pos ps{false, 0, s, {}};
    put(std::move(key), ps, std::move(value));
  }

  /// Takes the entry out; returns its value, or none when absent.
  std::optional<V> remove(std::string_view key) {
    Pos p = pos_of(key);
    std::string keep(p.is_index ? std::string_view{} : key);  // pos key may alias the node
    p.key = keep;
    Ptr gone = detail::tree_remove(root_, [&p](const NodeType& n) { return cmp_pos(p, n); });
    if (!gone) return std::nullopt;
    --len_;
    if (!p.is_index && p.s >= 1) {
      detail::tree_remove(seq_index_, [&keep](const Node<uint64_t>& o) { return detail::bytes_cmp(keep, o.key); });
    }
    return detail::take_value(gone);
  }

  /// Like insert, but a non-index key takes its UTF-16 place among the
  /// non-index keys; a sequenced map is first turned into its sorted form.
  void insert_sorted(std::string key, V value) {
    if (seq_index_) *this = sorted();
    Pos p = pos_of(key);
    p.s = 0;
    put(std::move(key), p, std::move(value));
  }

  /// A copy whose non-index keys stand in UTF-16 order (shares the tree when
  /// the map is already sorted).
  OMap sorted() const {
    if (!seq_index_) return *this;
    OMap out;
    for (auto it = iter(); !it.done(); it.next()) {
      Pos p;
      auto ai = array_index(it.key());
      if (ai) {
        p.is_index = true;
        p.i = *ai;
      }
      out.put(it.key(), p, it.value());
    }
    return out;
  }

  Iter<V> iter() const noexcept { return Iter<V>(root_.get(), len_); }
  Iter<V> begin() const noexcept { return iter(); }
  typename Iter<V>::End end() const noexcept { return {}; }

  std::vector<const std::string*> keys() const {
    std::vector<const std::string*> out;
    out.reserve(len_);
    for (auto it = iter(); !it.done(); it.next()) out.push_back(&it.key());
    return out;
  }
  std::vector<const V*> values() const {
    std::vector<const V*> out;
    out.reserve(len_);
    for (auto it = iter(); !it.done(); it.next()) out.push_back(&it.value());
    return out;
  }

  /// Builds a map by inserting each pair in order (a repeated key keeps its
  /// first place and takes the later value).
  template <class Range>
  static OMap from_pairs(Range&& pairs) {
    OMap m;
    for (auto&& [k, v] : pairs) m.insert(std::string(k), v);
    return m;
  }

  /// Entry-wise equality in iteration order (order matters).
  friend bool operator==(const OMap& a, const OMap& b) {
    if (a.len_ != b.len_) return false;
    auto i = a.iter(), j = b.iter();
    for (; !i.done(); i.next(), j.next()) {
      if (i.key() != j.key()) return false;
      if (!(i.value() == j.value())) return false;
    }
    return true;
  }

  /// Whether any entry is marked (constant time).
  bool any_mark() const noexcept { return root_ && root_->any_mark; }

  // Introspection, for tests and diagnostics.
  const Ptr& root() const noexcept { return root_; }
  bool has_seq_index() const noexcept { return seq_index_ != nullptr; }
  uint64_t next_seq() const noexcept { return next_seq_; }
  /// The sequence number of a stored key (0 for index and sorted-run keys).
  std::optional<uint64_t> seq_of(std::string_view key) const noexcept {
    const NodeType* n = find(pos_of(key));
    if (!n) return std::nullopt;
    return n->seq;
  }

  /// The key's position as the sequence index knows it.
  Pos pos_of(std::string_view key) const noexcept {
    Pos p;
    if (auto ai = array_index(key)) {
      p.is_index = true;
      p.i = *ai;
      return p;
    }
    p.key = key;
    for (const Node<uint64_t>* n = seq_index_.get(); n;) {
      int c = detail::bytes_cmp(key, n->key);
      if (c == 0) {
        p.s = n->value;
        break;
      }
      n = c < 0 ? n->left.get() : n->right.get();
    }
    return p;
  }

 private:
  static int cmp_pos(const Pos& p, const NodeType& n) noexcept {
    if (p.is_index) {
      if (!n.has_idx) return -1;
      return p.i < n.idx ? -1 : (p.i > n.idx ? 1 : 0);
    }
    if (n.has_idx) return 1;
    if (p.s != n.seq) return p.s < n.seq ? -1 : 1;
    return detail::sign(utf16_cmp(p.key, n.key));
  }

  const NodeType* find(const Pos& p) const noexcept {
    const NodeType* n = root_.get();
    while (n) {
      int c = cmp_pos(p, *n);
      if (c == 0) return n;
      n = c < 0 ? n->left.get() : n->right.get();
    }
    return nullptr;
  }

  void put(std::string key, const Pos& p, V value) {
    NodeType fresh;
    fresh.mark = M::mark(key, value);
    fresh.any_mark = fresh.mark;
    fresh.has_idx = p.is_index;
    fresh.idx = p.is_index ? p.i : 0;
    fresh.seq = p.is_index ? 0 : p.s;
    fresh.key = std::move(key);
    fresh.value = std::move(value);
    Pos q = p;
    q.key = fresh.key;
    bool existed = detail::tree_insert(root_, fresh, [&q](const NodeType& n) { return cmp_pos(q, n); });
    if (!existed) ++len_;
  }

  Ptr root_;
  uint64_t len_ = 0;
  SeqPtr seq_index_;
  uint64_t next_seq_ = 1;
};

}  // namespace qor_contract::omap
