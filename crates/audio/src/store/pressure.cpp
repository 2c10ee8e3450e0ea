// The store's answer to memory pressure (demotion and promotion of clips)
// and the rebalancing of wired memory (rewire).
#include <algorithm>
#include <tuple>

#include "qor_audio/store/store.hpp"

namespace qor_audio::store {

// Demotes under critical pressure, holds still at Warn and restores clips after a calm spell. The
// first critical call demotes at once, later ones no sooner than demote_every apart, with one
// notice per critical spell. Warn clears calm_since_, so the promotion delay starts over.
void AudioStore::pressure_steps(Clock::time_point now) {
  if (level_ == PressureLevel::Critical) {
    calm_since_.reset();
    if (!critical_since_) {
      critical_since_ = now;
      pressure_notice_sent_ = false;
      last_demotion_.reset();
    } else if (last_demotion_ && now - *last_demotion_ < config_.demote_every) {
      return;
    }
    const std::uint32_t demoted = demote_step();
    last_demotion_ = now;
    if (demoted > 0) changed_ = rewire_wanted_ = true;
    if (!pressure_notice_sent_) {
      pressure_notice_sent_ = true;
      Notice n{Notice::Kind::MemoryPressure};
      n.bytes = wired_bytes_;
      // For this notice limit carries the number of clips demoted, which may be 0.
      n.limit = demoted;
      notices_.push_back(std::move(n));
    }
    return;
  }
  if (level_ == PressureLevel::Warn) {
    critical_since_.reset();
    last_demotion_.reset();
    calm_since_.reset();
    return;
  }
  critical_since_.reset();
  last_demotion_.reset();
  // The time is stored only when a refused zone is found, so repeat requests for rewiring come at
  // most once a second.
  if (!last_unwired_find_ || now - *last_unwired_find_ >= std::chrono::seconds(1)) {
    for (const auto& [h, e] : entries_) {
      const auto* r = std::get_if<StateResident>(&e.state);
      if (r && e.kind == SampleKind::Zone && e.mlock_refused && !r->buffer->is_wired()) {
        last_unwired_find_ = now;
        changed_ = rewire_wanted_ = true;
        break;
      }
    }
  }
  if (!calm_since_) calm_since_ = now;
  // The calm timer keeps running after a promotion, so later calls may promote again without a new
  // wait; promote_one itself allows one at a time.
  if (now - *calm_since_ >= config_.promote_after) promote_one();
}

std::uint32_t AudioStore::demote_step() {
  std::vector<std::pair<ByteCount, Hash>> candidates;
  for (const auto& [h, e] : entries_) {
    const auto* r = std::get_if<StateResident>(&e.state);
    if (r && e.kind == SampleKind::Clip && !e.promoting && e.header && in_package_store(e.path))
      candidates.emplace_back(r->buffer->bytes(), h);
  }
  // Largest buffers go first to free memory with few demotions; the hash breaks ties so that the
  // order is fixed.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::uint64_t estimate = 0;
  for (const auto& [h, e] : entries_)
    if (auto* s = std::get_if<StateStreamed>(&e.state))
      estimate += std::uint64_t{s->source->header().fmt.channels} * std::max<std::uint32_t>(e.holds, 1);
  // Estimates the channels streaming may need, counting each clip at least once even with no
  // holds, and never below what is already open.
  estimate = std::max(estimate, open_channels_);
  std::uint32_t count = 0;
  std::uint64_t demoted_bytes = 0;
  for (const auto& [bytes, h] : candidates) {
    // The limit is tested before each clip, so the last one may overshoot. With a budget of 400
    // and clips of 60, 50 and 30, the first two go (110) and the third stays.
    if (demoted_bytes >= config_.wire_budget / 4) break;
    auto it = entries_.find(h);
    if (it == entries_.end() || !it->second.header) continue;
    Entry& e = it->second;
    estimate += std::uint64_t{e.header->fmt.channels} * std::max<std::uint32_t>(e.holds, 1);
    if (estimate > config_.stream_channels) break;
    auto* r = std::get_if<StateResident>(&e.state);
    if (!r) continue;
    // Assigning the new state destroys the StateResident that r points to, so the buffer has to be
    // moved out first.
    retired_.push_back(std::move(r->buffer));
    e.state = StateStreamed{std::make_shared<stream::StreamSource>(*e.header, e.path, h, e.file_len)};
    e.demoted = true;
    ++demoted_count_;
    start_verify(h);
    ++count;
    demoted_bytes += bytes;
  }
  return count;
}

// Picks the smallest demoted clip that fits in the unwired part of the budget, with the hash as
// tie-break. It does nothing while another promotion is under way.
void AudioStore::promote_one() {
  for (const auto& [h, e] : entries_)
    if (e.promoting) return;
  const std::uint64_t used = wired_->load();
  const std::uint64_t free = config_.wire_budget > used ? config_.wire_budget - used : 0;
  const Hash* best = nullptr;
  std::uint64_t best_size = 0;
  for (const auto& [h, e] : entries_) {
    if (!e.demoted || e.no_promote || !e.header || !std::holds_alternative<StateStreamed>(e.state)) continue;
    const auto size = decoded_size(*e.header);
    if (!size || *size > free) continue;
    if (!best || *size < best_size || (*size == best_size && h < *best)) {
      best = &h;
      best_size = *size;
    }
  }
  if (!best) return;
  Entry& e = entries_.at(*best);
  e.promoting = true;
  queue(CmdLoad{*best, e.path, SampleKind::Clip, std::nullopt});
}

// Plans one CmdRewire: zones are served first, then pinned buffers, and room is made by unwiring
// pinned buffers that are neither listed nor in use. Zones are considered only at Normal pressure.
void AudioStore::rewire(std::span<const Hash> pinned, std::span<const Hash> zones,
                        const std::set<std::uint64_t>& in_use) {
  mark_wanted(pinned);
  const std::uint64_t g = wanted_generation_;
  // Reads and clears the request in one step; zones whose mlock was refused are retried only when
  // it was set.
  const bool retry_refused = std::exchange(rewire_wanted_, false);
  const auto listed = [](std::span<const Hash> list, const Hash& h) {
    return std::find(list.begin(), list.end(), h) != list.end();
  };

  std::vector<std::tuple<bool, ByteCount, Hash, BufferRef>> zone_candidates;  // (not listed, bytes, hash)
  if (level_ == PressureLevel::Normal) {
    for (const auto& [h, e] : entries_) {
      const auto* r = std::get_if<StateResident>(&e.state);
      if (!r || e.kind != SampleKind::Zone || r->buffer->is_wired()) continue;
      if (e.mlock_refused && !retry_refused) continue;
      zone_candidates.emplace_back(!listed(zones, h), r->buffer->bytes(), h, r->buffer);
    }
    // false sorts before true, so listed zones come first, and smaller ones before larger.
    std::sort(zone_candidates.begin(), zone_candidates.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
             std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
    });
  }
  std::vector<BufferRef> pinned_to_wire;
  for (const Hash& h : pinned) {
    const Entry* e = entry(h);
    if (!e || e->kind != SampleKind::Pinned) continue;
    const auto* r = std::get_if<StateResident>(&e->state);
    if (r && !r->buffer->is_wired()) pinned_to_wire.push_back(r->buffer);
  }
  const std::uint64_t used = wired_->load();
  std::uint64_t free = config_.wire_budget > used ? config_.wire_budget - used : 0;

  std::vector<std::tuple<std::uint64_t, Hash, BufferRef>> victims;
  std::uint64_t spare = 0;
  for (const auto& [h, e] : entries_) {
    const auto* r = std::get_if<StateResident>(&e.state);
    if (!r || e.kind != SampleKind::Pinned || !r->buffer->is_wired()) continue;
    if (listed(pinned, h) || in_use.contains(r->buffer->id())) continue;
    victims.emplace_back(r->buffer->wanted.load(), h, r->buffer);
    spare += r->buffer->bytes();
  }
  // Victims with the lowest wanted value are given up first.
  std::sort(victims.begin(), victims.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::size_t next_victim = 0;
  std::vector<BufferRef> unwire, wire;
  for (auto& [not_listed, b, h, buf] : zone_candidates) {
    if (free >= b) {
      wire.push_back(buf);
      free -= b;
    } else if (free + spare >= b) {
      // spare is the total of the victims not yet taken, so the loop is sure to reach b. With free
      // 10, a zone of 30 and victims of 15 and 20, both are unwired, leaving free at 15 and spare
      // at 0.
      while (free < b && next_victim < victims.size()) {
        const auto& v = std::get<2>(victims[next_victim++]);
        free += v->bytes();
        spare -= v->bytes();
        unwire.push_back(v);
      }
      wire.push_back(buf);
      free -= b;
    }
  }
  std::uint64_t want = 0;
  for (const auto& b : pinned_to_wire) want += b->bytes();
  std::uint64_t need = want > free ? want - free : 0;
  std::vector<BufferRef> more;
  for (std::size_t i = next_victim; need > 0 && i < victims.size(); ++i) {
    const auto& v = std::get<2>(victims[i]);
    more.push_back(v);
    need = need > v->bytes() ? need - v->bytes() : 0;
  }
  // For pinned buffers the extra victims are all or nothing: if 20 bytes are needed and those left
  // total 15, none is unwired. The pinned buffers are still put on the wire list.
  if (need == 0) unwire.insert(unwire.end(), more.begin(), more.end());
  wire.insert(wire.end(), pinned_to_wire.begin(), pinned_to_wire.end());
  if (unwire.empty() && wire.empty()) return;
  queue(CmdRewire{std::move(unwire), std::move(wire), g + 1});
  flush();
}

}  // namespace qor_audio::store
