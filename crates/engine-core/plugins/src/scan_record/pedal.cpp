/*
 * Runs one scan over a list of plugins and records each probe in two steps, a pending mark before
 * it and a settlement after it. run_scan_walked opens the scan with the owner, prunes, asks for a
 * decision per item and hands those that need it to the prober together with a RecordPedal. The
 * pedal keeps the mark's id and the bundle's walk in held_ between pending and settle, so it
 * carries one probe at a time. Once the owner has accepted the scan, later failures are logged or
 * returned per item and the run still goes on to end_scan.
 */
#include "qor_engine_core/plugins/scan_record/pedal.hpp"

#include <fmt/core.h>

#include "qor_engine_core/plugins/scan_record/mark.hpp"
#include "qor_ffi/console.hpp"
#include "qor_plugin_compat/describe.hpp"

namespace qor_engine_core::scan_record::pedal {

std::expected<ScanRun, owner::ScanRefused> run_scan_walked(const owner::OwnerClient& client, Prober& prober,
                                                           const std::vector<ScanItem>& items,
                                                           const digest::Limits& limits, PruneRequest prune,
                                                           bool all_complete, const ProbeHook& hook) {
  const auto program = prober.program();
  auto build_id = digest::child_id(program);
  if (!build_id)
    qor_ffi::console::err(
        "qor-core: scan record: the scan child {} cannot be read for its build id; every ok VST3 entry lacking classId "
        "is stale",
        program.string());
  // A refusal returns before anything is pruned or probed, and without end_scan, because no scan
  // was opened.
  if (auto refused = client.begin_scan_for(build_id)) return std::unexpected(*refused);
  ScanRun run;
  // Only complete_roots is moved out; prune.listed is read again after the loop to look for AU
  // bundles.
  auto pruned = client.prune(std::move(prune.complete_roots), prune.listed);
  if (!pruned)
    qor_ffi::console::err("qor-core: scan record: the walk's prune failed: {}; the entries stay", pruned.error());
  run.pruned = pruned.value_or(0);
  RecordPedal pedal(client, limits);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    // Only the stamp is used for the decision; pending walks the bundle again for the digest of
    // what is really probed.
    const auto stamp = digest::walk(item.scan.path, limits, false).stamp;
    const auto decision = client.decide(item.scan, item.force, stamp);
    if (!owner::probes(decision)) {
      run.results.emplace_back(item.scan, Ran{std::nullopt, decision});
      continue;
    }
    // The hook runs only for items about to be probed. When it returns false, that item gets no
    // result, and neither do the ones after it.
    if (!hook(i, item.scan)) {
      run.stopped_early = true;
      break;
    }
    run.results.emplace_back(item.scan, Ran{prober.scan(item.scan, pedal), decision});
  }
  if (!run.stopped_early && all_complete) {
    // An AU record is ensured only after a full run over complete roots. If a .component was
    // listed, the child must also have answered: with one AU bundle and a silent child, nothing is
    // written and AU plugins stay not scanned.
    const bool any_au = std::any_of(prune.listed.begin(), prune.listed.end(),
                                    [](const std::string& p) { return p.ends_with(".component"); });
    if (!any_au || prober.child_answered()) {
      if (auto ok = client.ensure_au_record(); !ok)
        qor_ffi::console::err(
            "qor-core: scan record: the empty AU record could not be written: {}; AU plugins stay not scanned",
            ok.error());
    }
  }
  run.generation = client.end_scan();
  return run;
}

std::expected<void, std::string> RecordPedal::pending(const Scan& scan) {
  // This walk must come before the probe, since its stamp is the baseline that settle_described
  // compares against. A null digest is only counted and logged; the probe goes ahead.
  auto walked = digest::walk(scan.path, limits_, true);
  if (walked.why) {
    client_.counters()->null_digests++;
    qor_ffi::console::err(
        "qor-core: scan record: {}: the content digest is null ({}); the entry stays stale, and D16 never merges on a "
        "null digest",
        scan.path, walked.why->debug());
  }
  auto id = mark::mint_id();
  if (auto refused = client_.pending(scan, id)) return std::unexpected(*refused);
  // Set only after the owner took the mark, so a refused pending leaves no new mark here to
  // settle.
  held_ = Held{scan, std::move(id), std::move(walked)};
  return {};
}

std::expected<void, std::string> RecordPedal::settle(const ProbeEnd& end) {
  Described d{end.scan, record::EngineSide{}, qor_plugin_compat::describe_classes(end.classes)};
  if (const auto* v = std::get_if<ClassVerdict>(&end.outcome)) d.outcome = qor_plugin_compat::describe_verdict(*v);
  else d.outcome = std::get<record::EngineSide>(end.outcome);
  return settle_described(std::move(d));
}

std::expected<void, std::string> RecordPedal::settle_described(Described d) {
  // The mark is taken out before any check, so it serves one settle at most. A second settle, or
  // one for another scan, returns the error, and the mark is gone either way.
  auto held = std::exchange(held_, std::nullopt);
  if (!held || !(held->scan == d.scan)) return std::unexpected(std::string("a settle without its pending mark"));
  const auto now = digest::stamp(d.scan.path, limits_);
  std::optional<std::string> kept = held->walked.digest;
  // If the bundle changed while it was probed, the digest read earlier may not describe what the
  // child loaded. It is dropped, while the earlier stamp is still the one stored below; both make
  // Entry::is_stale return true on the next walk.
  if (!(now == held->walked.stamp)) {
    qor_ffi::console::err(
        "qor-core: scan record: {}: the bundle changed during the probe (stamp\u2081 \u2260 stamp\u2080): digest null, "
        "stamp\u2080 kept, so the next walk re-probes it",
        d.scan.path);
    kept.reset();
  }
  record::Settlement s;
  s.path = d.scan.path;
  s.format = d.scan.format;
  s.pending_id = held->id;
  s.discovered = std::move(d.descriptions);
  s.digest = std::move(kept);
  if (auto* v = std::get_if<Verdict>(&d.outcome)) s.outcome = std::move(*v);
  else s.outcome = std::get<record::EngineSide>(d.outcome);
  s.stamp = held->walked.stamp;
  // These equal the minimum levels in Entry::is_stale. A lower number here would make each new
  // entry stale at once and have it probed on every scan.
  s.level = d.scan.format == Format::Vst3 ? 1 : 2;
  s.at = now_ms();
  if (auto r = client_.settle(std::move(s)); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace qor_engine_core::scan_record::pedal
