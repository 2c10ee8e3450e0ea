// The capture's record: the states sent to the host and their verdicts,
// what chain swaps and watches still cover, and the parts of a state.
#include <algorithm>
#include <variant>

#include "qor_bridge/qorp.hpp"
#include "qor_engine_core/plugins/plugin_capture.hpp"

namespace qor_engine_core::plugin_capture {

namespace {

// Tells from the capture's maps alone, without asking the host, what an instance holds.
// Capture::sent files a state under key, slot and generation; while that entry stands, in_flight
// and apply_verdict count the instance as unsettled. The StateApplied event takes the entry out
// and updates host_refs or not_applied.
bool same_ref(const std::optional<BlobRef>& a, const std::optional<BlobRef>& b) {
  if (!a || !b) return !a && !b;
  return a->str() == b->str();
}

bool has_sent(const Capture& c, const Instance& at) {
  // Generation 0 sorts first for an instance, so this lands on its earliest entry, or on a later
  // instance's, which the comparison below rejects.
  const auto it = c.sent_states.lower_bound({at.first, at.second, 0});
  return it != c.sent_states.end() && std::get<0>(it->first) == at.first && std::get<1>(it->first) == at.second;
}

}  // namespace

std::set<std::pair<Uuid, std::uint64_t>> swapped_slots(const Capture& c) {
  std::set<std::pair<Uuid, std::uint64_t>> out;
  if (c.swap)
    for (const auto& [at, slot] : c.swap->owed) out.emplace(slot, c.swap->id);
  for (const auto& [at, w] : c.watches) out.emplace(w.slot, w.id);
  return out;
}

std::optional<std::uint8_t> state_parts(std::span<const std::byte> bytes) {
  const auto state = qor_bridge::qorp::decode(bytes);
  if (!state) return std::nullopt;
  const auto* vst3 = std::get_if<qor_bridge::qorp::Vst3Chunks>(&*state);
  // Any other decoded form is one part. Vst3 chunks give 2 with component and controller, 1 with
  // either, and none with neither.
  if (vst3 == nullptr) return 1;
  const auto n = static_cast<std::uint8_t>((vst3->component ? 1 : 0) + (vst3->controller ? 1 : 0));
  if (n == 0) return std::nullopt;
  return n;
}

void Capture::sent(Key key, std::uint32_t slot, std::uint64_t generation, std::optional<BlobRef> ref,
                   const std::vector<std::byte>* bytes) {
  // The map is ordered by key, slot and generation, so a full one gives up its lowest key.
  if (sent_states.size() >= kMaxSent) sent_states.erase(sent_states.begin());
  // Form 0 means the bytes were absent or gave no part count.
  sent_states.insert_or_assign({key, slot, generation},
                               SentState{std::move(ref), bytes ? state_parts(*bytes).value_or(0) : std::uint8_t{0}});
}

bool Capture::in_flight(Key key, std::uint32_t slot, const std::optional<BlobRef>& stored) const {
  const Instance at{key, slot};
  const auto h = host_refs.find(at);
  return h == host_refs.end() || !same_ref(h->second, stored) || has_sent(*this, at);
}

std::string_view Capture::apply_verdict(Key key, std::uint32_t slot, const std::optional<BlobRef>& stored) const {
  const Instance at{key, slot};
  // Tested before the refusal, since not_applied can still name the instance from an earlier
  // state.
  if (has_sent(*this, at)) return "pending";
  if (not_applied.contains(at)) return "notApplied";
  if (const auto h = host_refs.find(at); h != host_refs.end()) {
    if (h->second && stored && h->second->str() == stored->str()) return "verified";
    if (!stored) return "none";
    return "pending";
  }
  return "none";
}

bool Capture::swap_read_owed(const Uuid& slot) const {
  if (swap)
    for (const auto& [at, s] : swap->owed)
      if (s == slot && !swap->answered_gen.contains(at)) return true;
  return std::any_of(watches.begin(), watches.end(),
                     [&](const auto& kv) { return kv.second.owed && kv.second.slot == slot; });
}

}  // namespace qor_engine_core::plugin_capture
