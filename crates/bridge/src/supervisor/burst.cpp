// Capture bursts: the states of every slot that may have changed, read at
// most two at a time while the bytes received stay below the budget, and
// answered with one Burst event by the deadline.

#include <algorithm>

#include "supervisor/supervisor.hpp"

namespace qor_bridge::supervisor {

namespace {
constexpr std::size_t kMaxGenerations = 16384;
constexpr std::size_t kBurstInFlight = 2;

// Compares for difference, not for greater, so a generation that went backwards also calls for a
// capture.
bool needs_capture(const SlotRec& s) { return s.child_gen != s.captured_gen || s.set_since_capture || s.capture_mark; }
}  // namespace

void Supervisor::start_burst(const cmd::StartBurst& b) {
  std::vector<SlotKey> carried;
  // Must happen before the new queue is built: it reports the old burst as superseded and returns
  // the slots it did not get to.
  if (burst_) carried = finish_burst(true);
  for (const auto& [key, slot] : b.reads)
    if (auto* s = slot_of(key, slot)) s->capture_mark = true;
  BurstRec r;
  r.token = b.token;
  r.deadline = now() + b.duration;
  r.budget = b.budget;
  for (const auto& [key, ch] : chains_)
    for (std::uint32_t i = 0; i < ch.slots.size(); ++i)
      if (needs_capture(ch.slots[i])) r.queue.emplace_back(key, i);
  // Carried slots may not qualify by needs_capture, so they are added by hand, unless the slot is
  // gone or already queued.
  for (const auto& k : carried)
    if (slot_of(k.first, k.second) && std::find(r.queue.begin(), r.queue.end(), k) == r.queue.end())
      r.queue.push_back(k);
  // Stored before the request goes out, so the pending answer has a burst to belong to. Reads
  // start at once from the known slots, and the generation list may add more later.
  burst_ = std::move(r);
  request(codec::kind::kStateGenerations, "{}",
          Pending{.kind = Pending::Kind::Generations, .burst = true, .token = b.token});
  pump_burst();
}

void Supervisor::on_generations(const codec::Frame& f, const Pending& p) {
  if ((f.flags & codec::kFlagError) == 0) {
    if (auto g = codec::parse_meta<codec::Generations>(f.meta)) {
      std::vector<ev::Moved::Entry> moved;
      const std::size_t n = std::min(g->slots.size(), kMaxGenerations);
      for (std::size_t i = 0; i < n; ++i) {
        const auto& e = g->slots[i];
        auto* s = slot_of(e.chainKey, e.slot);
        if (!s) continue;
        // Worked out before own_seen is raised below. With own_seen 4 and ownGen 5 the entry
        // counts as moved even if childGen is unchanged.
        const bool own = e.ownGen > s->own_seen;
        if (s->child_gen == e.childGen && !own) continue;
        if (e.editorOpen) s->editor_touched = true;
        s->child_gen = e.childGen;
        s->own_seen = std::max(s->own_seen, e.ownGen);
        moved.push_back({e.chainKey, e.slot, e.childGen, own});
      }
      // Slots found to have moved join the running burst unless already asked for or queued.
      // Setting list_complete is what lets pump_burst end the burst by itself.
      if (burst_read(p)) {
        burst_->list_complete = true;
        for (const auto& m : moved) {
          const SlotKey k{m.key, m.slot};
          if (!burst_->asked.contains(k) &&
              std::find(burst_->queue.begin(), burst_->queue.end(), k) == burst_->queue.end())
            burst_->queue.push_back(k);
        }
      }
      // The event takes the list away, so the queue update above has to come first.
      if (!moved.empty()) emit(ev::Moved{std::move(moved)});
    }
  }
  // Also runs after an error or unreadable answer, so reads go on, but list_complete is then not
  // set here.
  if (p.burst) pump_burst();
}

// Each pass sends one read, ends the burst or returns to wait for answers. With three slots asked
// and one answered, two are in flight and nothing more is sent.
void Supervisor::pump_burst() {
  while (burst_) {
    auto& b = *burst_;
    std::size_t in_flight = 0;
    for (const auto& k : b.asked) in_flight += b.answered.contains(k) ? 0 : 1;
    if (in_flight < kBurstInFlight && b.bytes < b.budget && !b.queue.empty()) {
      const SlotKey k = b.queue.front();
      b.queue.pop_front();
      // A slot already asked for in this burst is dropped from the queue without a second read.
      if (!b.asked.insert(k).second) continue;
      request(codec::kind::kStateGet, codec::write_meta(codec::StateGet{k.first, k.second, false}),
              Pending{.kind = Pending::Kind::Read, .key = k.first, .slot = k.second, .burst = true, .token = b.token});
      continue;
    }
    // A spent budget also allows the end: slots still queued are then reported as unfinished.
    // Reads in flight are waited for in either case.
    if (!b.list_complete || (!b.queue.empty() && b.bytes < b.budget)) return;
    for (const auto& k : b.asked)
      if (!b.answered.contains(k)) return;
    finish_burst();
    return;
  }
}

std::vector<SlotKey> Supervisor::finish_burst(bool superseded) {
  if (!burst_) return {};
  // Emptied before the event goes out, so a second call finds no burst and emits nothing.
  BurstRec b = std::move(*burst_);
  burst_.reset();
  std::set<SlotKey> done;
  for (const auto& r : b.reads) done.emplace(r.key, r.slot);
  for (const auto& t : b.too_large) done.emplace(t.key, t.slot);
  std::vector<SlotKey> unfinished;
  if (superseded) {
    // The old burst's pairs in the order they would have been read: asked
    // and unanswered first, then the queue.
    for (const auto& k : b.asked)
      if (!b.answered.contains(k) && !done.contains(k)) unfinished.push_back(k);
    for (const auto& k : b.queue)
      if (!done.contains(k) && std::find(unfinished.begin(), unfinished.end(), k) == unfinished.end())
        unfinished.push_back(k);
  } else {
    // A slot counts as left unless it gave a read or was too large, so one answered with neither
    // is included. The set folds slots that are both asked and queued.
    std::set<SlotKey> left;
    for (const auto& k : b.asked)
      if (!done.contains(k)) left.insert(k);
    for (const auto& k : b.queue)
      if (!done.contains(k)) left.insert(k);
    // Without the generation list, a change made in an open editor may have gone unseen, so those
    // slots are reported too.
    if (!b.list_complete)
      for (const auto& [key, ch] : chains_)
        for (std::uint32_t i = 0; i < ch.slots.size(); ++i)
          if (ch.slots[i].editor_open) left.emplace(key, i);
    unfinished.assign(left.begin(), left.end());
    // Only bursts that were not superseded are counted, since a superseded one hands its slots on
    // to the next.
    ctr_.burst_unfinished.fetch_add(unfinished.size(), std::memory_order_relaxed);
    ctr_.burst_last_unfinished.store(unfinished.size());
  }
  ev::Burst e;
  e.reads = std::move(b.reads);
  e.unfinished = unfinished;
  e.too_large = std::move(b.too_large);
  e.token = b.token;
  e.incarnation = child_ ? child_->incarnation : 0;
  e.superseded = superseded;
  emit(std::move(e));
  return unfinished;
}

}  // namespace qor_bridge::supervisor
