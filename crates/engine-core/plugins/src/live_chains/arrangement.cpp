// The arrangement's own copies of the chains of the buses the cued
// arrangement plays, and the memory admission they pass before the live
// child loads them.
#include "qor_engine_core/plugins/live_chains_arrangement.hpp"

#include <algorithm>
#include <bit>

#include "live_chains/internal.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::live_chains::arrangement {

namespace {

constexpr auto kFirstBackoff = std::chrono::seconds(1);
// The wait doubles with each repeated refusal up to this cap: 1, 2, 4, 8, 16 and then 30 seconds.
constexpr auto kLongestBackoff = std::chrono::seconds(30);

// Identifies a run by its owner, its slots in order and the exact bits of the rate. Of a slot only
// the id, format and identifier count, so other changes to it keep the signature equal.
Signature arr_run_signature(const Run& r, double rate) {
  Signature s;
  s.owner = r.owner;
  for (const auto& x : r.slots) s.slots.emplace_back(x.id, x.ext.format, x.ext.identifier);
  s.rate_bits = std::bit_cast<std::uint64_t>(rate);
  return s;
}

/// Where the entry's slots stand as one unbroken stretch of the run's, in order.
std::optional<std::size_t> stretch_at(const Run& run, const Entry& en) {
  // An entry without slots would match at position 0 of any run, so it is turned away first. In a
  // run a, b, c, d the entry b, c stands at 1, while b, d stands nowhere.
  if (en.slots.empty() || en.slots.size() > run.slots.size()) return std::nullopt;
  for (std::size_t at = 0; at + en.slots.size() <= run.slots.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; same && i < en.slots.size(); ++i) same = run.slots[at + i].id == en.slots[i];
    if (same) return at;
  }
  return std::nullopt;
}

}  // namespace

// Collects the runs and slot layouts of the buses in the cued plan. Empty without a project or a
// cued arrangement. It reads d.play without a test, so the desk must have one.
Runs runs(const control::Session& s, const plugins::PluginDesk& d) {
  Runs out;
  const auto& cued = d.play->arr_play.cued;
  if (!s.proj || !s.proj->document.project || !cued) return out;
  const auto& p = *s.proj->document.project;
  for (const auto& b : cued->arr_plan.buses) {
    const auto scene = p.scene(b.key.scene);
    // The plan holds keys, not objects, so a scene or bus that the document does not have is
    // passed over.
    if (!scene) continue;
    const auto bus =
        std::find_if(scene->buses.begin(), scene->buses.end(), [&](const auto& x) { return x->id == b.key.bus; });
    if (bus == scene->buses.end()) continue;
    std::vector<Run> list;
    runs_split((*bus)->id, (*bus)->chain, d.composition_chains.sticky, list);
    std::vector<LayoutSlot> layout;
    for (const auto& s : (*bus)->chain)
      layout.push_back({s->id, std::holds_alternative<qor_model::types::External>(s->kind), s->enabled});
    out.layouts[(*bus)->id] = std::move(layout);
    for (auto& r : list) out.wanted.push_back(Wanted{std::move(r), true, false});
  }
  return out;
}

// Lets through the runs the child already hosts and asks for memory only for the rest. The fresh
// runs are admitted or refused together, and the refusal is kept in t for later calls.
Runs admit(LiveChains& t, Runs runs, double rate, Clock::time_point now, const Ask& ask) {
  std::vector<Wanted> known, fresh;
  std::set<Signature> fresh_sigs;
  for (auto& w : runs.wanted) {
    const Signature sig = arr_run_signature(w.run, rate);
    const bool hosted =
        std::any_of(t.entries.begin(), t.entries.end(), [&](const Entry& en) { return en.signature == sig; });
    if (hosted) {
      known.push_back(std::move(w));
    } else {
      fresh_sigs.insert(sig);
      fresh.push_back(std::move(w));
    }
  }
  // Moves known, fresh and runs out, so it may be called only once and as the last step.
  const auto admitted = [&] {
    t.refusal.reset();
    t.refused_slots.clear();
    known.insert(known.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    runs.wanted = std::move(known);
    return std::move(runs);
  };
  if (fresh.empty()) return admitted();

  std::string message;
  // While the wait lasts, the same set of fresh runs gets the stored message without a new
  // question. A different set is asked about at once.
  if (t.refusal && t.refusal->refused == fresh_sigs && now < t.refusal->retry_at) {
    message = t.refusal->message;
  } else {
    auto answer = ask(static_cast<std::uint32_t>(fresh.size()));
    if (answer) return admitted();
    message = std::move(answer.error());
    Clock::duration backoff = kFirstBackoff;
    // Only a newly refused set is counted and logged. The same set refused again just doubles its
    // wait, which keeps the console from filling up.
    if (!t.refusal || t.refusal->refused != fresh_sigs) {
      ++t.refusals;
      qor_ffi::console::err("qor-core: the arrangement's bus effects were not loaded: {}", message);
    } else {
      backoff = std::min<Clock::duration>(t.refusal->backoff * 2, kLongestBackoff);
    }
    t.refusal = Refusal{message, now + backoff, backoff, std::move(fresh_sigs)};
  }

  // What the child hosts already of a refused run goes on playing.
  t.refused_slots.clear();
  for (const auto& w : fresh) {
    // Marks the slots that a hosted entry covers. With a, b, c wanted and a, b hosted, the part a,
    // b stays in known and only c is listed as refused.
    std::vector<bool> kept(w.run.slots.size(), false);
    for (const auto& en : t.entries) {
      if (en.replaced_by) continue;
      const auto at = stretch_at(w.run, en);
      if (!at) continue;
      Wanted sub{Run{w.run.owner, {}}, w.warm, w.active};
      sub.run.slots.assign(w.run.slots.begin() + static_cast<std::ptrdiff_t>(*at),
                           w.run.slots.begin() + static_cast<std::ptrdiff_t>(*at + en.slots.size()));
      // Matching ids are not enough: an entry loaded at another rate, or with another plugin in a
      // slot, has a different signature and does not count as hosted.
      if (arr_run_signature(sub.run, rate) != en.signature) continue;
      std::fill(kept.begin() + static_cast<std::ptrdiff_t>(*at),
                kept.begin() + static_cast<std::ptrdiff_t>(*at + en.slots.size()), true);
      known.push_back(std::move(sub));
    }
    for (std::size_t i = 0; i < w.run.slots.size(); ++i)
      if (!kept[i]) t.refused_slots.insert_or_assign(w.run.slots[i].id, message);
  }
  runs.wanted = std::move(known);
  return runs;
}

// Takes the pid and the number of hosted chains now, not when the question is asked. The desk is
// captured by reference and has to outlive the returned function. Without a bridge the pid is 0.
Ask ask_of(const plugins::PluginDesk& d) {
  const std::uint32_t pid = d.live_host.bridge && d.live_host.bridge->bridge
                                ? d.live_host.bridge->bridge->counters().pid.load(std::memory_order_relaxed)
                                : 0;
  const std::uint32_t hosted = d.live_host.host_chains;
  return [&d, pid, hosted](std::uint32_t count) -> std::expected<void, std::string> {
    auto got = d.admission_override ? d.admission_override(pid, hosted, count)
                                    : qor_bridge::render::admit_render_set_now(pid, hosted, count);
    if (!got) return std::unexpected(std::move(got.error()));
    return {};
  };
}

// True once the wait of a refusal is over, provided the cued plan still has buses; otherwise there
// is nothing to retry for.
bool retry_due(const plugins::PluginDesk& d, Clock::time_point now) {
  const auto& r = d.arrangement_chains.refusal;
  return r && now >= r->retry_at && d.play->arr_play.cued && !d.play->arr_play.cued->arr_plan.buses.empty();
}

// Lists the marked slots of linked entries at their places in the composition chains. Marks are
// keyed by entry and position, and a slot with no place there is left out.
std::vector<play::WriteBack> writebacks(const plugins::PluginDesk& d) {
  std::vector<play::WriteBack> out;
  // One past the current counter, and the same for all write-backs of this call.
  const std::uint64_t gen = d.live_process.generation_counter + 1;
  for (const auto& en : d.arrangement_chains.entries) {
    if (!en.link) continue;
    for (std::uint32_t p = 0; p < en.slots.size(); ++p) {
      if (!d.capture.move_marks.contains({en.key, p})) continue;
      if (const auto place = d.composition_chains.place_of(en.slots[p]))
        out.push_back(play::WriteBack{place->first, gen, place->second});
    }
  }
  return out;
}

}  // namespace qor_engine_core::live_chains::arrangement
