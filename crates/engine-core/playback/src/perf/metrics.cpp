/*
 * Gathers one flat JSON object of engine health figures from the project, the real-time memory
 * arena, the host child and the player. Figures that need no player are filled in first; without a
 * player the rest are set to zero, so both paths return the same keys. The overrun count since the
 * last query uses a total kept on the desk, so a call that finds a player changes what the next
 * one reports. The request handler only forwards to this collection.
 */
#include "qor_engine_core/playback/metrics.hpp"

#include <algorithm>
#include <chrono>

#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_ffi/arena.hpp"
#include "qor_ffi/locked_region.hpp"

namespace qor_engine_core::perf {

namespace {

using qor_json::Object;
using qor_json::Value;

}  // namespace

// Despite returning a plain value this is not a pure read: with a player present it updates
// d.metrics_xruns.
Value figures(control::Session& s, playback::PlayDesk& d) {
  Object o;
  const auto put = [&](std::string_view key, std::uint64_t v) { o.insert_or_assign(std::string(key), Value(v)); };
  const auto put_f = [&](std::string_view key, double v) { o.insert_or_assign(std::string(key), Value::f64(v)); };

  std::uint64_t scenes = 0, tracks = 0;
  if (s.proj)
    for (const auto& deck : s.proj->document.project->decks) {
      // Empty deck slots are skipped, so they add neither scenes nor tracks.
      if (!deck) continue;
      scenes += deck->scenes.size();
      for (const auto& s : deck->scenes) tracks += s->tracks.size();
    }
  put("sceneCount", scenes);
  put("trackCount", tracks);
  put_f("commandQueueUtilization", 0.0);
  const auto up = std::chrono::duration_cast<std::chrono::nanoseconds>(control::Clock::now() - s.built).count();
  // Whole seconds and the remainder are converted separately to keep precision: 2500000000 ns
  // becomes 2 + 0.5 = 2.5.
  put_f("uptimeSeconds", static_cast<double>(up / 1000000000) + static_cast<double>(up % 1000000000) / 1e9);

  const auto arena = qor_ffi::arena::RtArena::global().stats();
  put("rtArenaWiredBytes", arena.wired_bytes);
  put("rtArenaLiveBytes", arena.live_bytes);
  put("rtArenaUnwiredBytes", arena.unwired_live_bytes);
  put("rtArenaOrphaned", arena.orphans_lost);
  put("coreWiredBytes", qor_ffi::os::LockedRegion::live_wired_bytes());
  // The live child's memory as its last hello gave it (0 without a child).
  const auto host = d.hooks.host_figures();
  put("childWiredBytes", host.child_wired);
  put("childUnwiredBytes", host.child_unwired);
  put("bridgeChainsSplit", host.chains_split);
  put("handoverStuck", host.handovers_stuck);
  put("outputLatencySamples", std::uint64_t{control::output_latency(s, d)});

  play::Play* p = d.owner.get();
  if (p == nullptr) {
    // These keys must stay in step with those written below, or a reader would see fields vanish
    // when the player is absent. The stored overrun total is left untouched here.
    for (std::string_view k :
         {"xrunCount", "xrunsSinceLastQuery", "bufferSizeSamples", "graphLatencySamples", "activeOutputChannels",
          "decksPlaying", "scratchUnwired", "tablesUnwired", "audioHeadBytes", "audioHeadGrantedBytes", "ringPoolRings",
          "ringPoolHits", "ringPoolMisses", "ringPoolShort", "bridgeHandovers", "bridgeHandoverFrames",
          "bridgeHandoverLate", "handoverRekeyMissed"})
      put(k, 0);
    put_f("audioCpuPercent", 0.0);
    put_f("sampleRate", 0.0);
    o.insert_or_assign("outputOwner", Value("composition"));
    return Value(std::move(o));
  }

  const auto& g = p->graph();
  const auto& counters = *g.counters();
  const float load = counters.smoothed_load.load(std::memory_order_relaxed);
  // The smoothed load is a fraction, so 0.25 reads as 25 percent. While the device is stopped the
  // figure is 0, whatever load was last stored.
  put_f("audioCpuPercent", p->device_started() ? 100.0 * static_cast<double>(load) : 0.0);
  const std::uint64_t device_overloads = p->hal() ? p->hal()->hal_overloads() : 0;
  // Sums the player's past overloads, those of the current hal, if any, and the graph's own
  // counter.
  const std::uint64_t xruns = p->past_overloads() + device_overloads + counters.overloads.get();
  put("xrunCount", xruns);
  // With 12 stored and 15 now this reports 3. A total below the stored one reports 0, since the
  // unsigned subtraction would wrap.
  put("xrunsSinceLastQuery", xruns > d.metrics_xruns ? xruns - d.metrics_xruns : 0);
  d.metrics_xruns = xruns;
  put("bufferSizeSamples", p->block_frames());
  const bool arrangement = p->handoff().owner() == 1;
  // The arrangement runs on clock 2; for the composition the figure is taken from clock 0.
  put("graphLatencySamples", g.clock_latency(arrangement ? 2 : 0));
  o.insert_or_assign("outputOwner", Value(arrangement ? "arrangement" : "composition"));
  put_f("sampleRate", p->rate_hz());
  put("activeOutputChannels", 2);
  // Counts clocks 0 and 1 only, so a running arrangement does not add to it.
  put("decksPlaying", (p->clock_running(0) ? 1u : 0u) + (p->clock_running(1) ? 1u : 0u));
  const auto m = g.metric_figures();
  put("scratchUnwired", m.scratch_unwired);
  put("tablesUnwired", m.tables_unwired);
  put("bridgeHandovers", m.bridge_handovers);
  put("handoverRekeyMissed", m.handover_rekey_missed);
  put("bridgeHandoverFrames", counters.handover_frames.get());
  put("bridgeHandoverLate", counters.handover_overloads.get());
  if (const auto* store = p->store()) {
    const auto [held, granted] = store->head_bytes();
    put("audioHeadBytes", held);
    put("audioHeadGrantedBytes", granted);
    const auto rings = store->ring_pool_stats();
    put("ringPoolRings", rings[0]);
    put("ringPoolHits", rings[1]);
    put("ringPoolMisses", rings[2]);
    put("ringPoolShort", rings[3]);
  } else {
    // Without a store its figures are written as zero to keep the set of keys complete.
    for (std::string_view k : {"audioHeadBytes", "audioHeadGrantedBytes", "ringPoolRings", "ringPoolHits",
                               "ringPoolMisses", "ringPoolShort"})
      put(k, 0);
  }
  return Value(std::move(o));
}

// Each request resets the base for xrunsSinceLastQuery, which is shared by all callers on the same
// desk.
control::Result metrics(control::Session& s, playback::PlayDesk& d, qor_wire::service::Cx&, control::Call&) {
  return figures(s, d);
}

}  // namespace qor_engine_core::perf
