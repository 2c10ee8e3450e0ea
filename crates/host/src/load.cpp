// Chains: load, rebuild and release; plugin states; polling.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "qor_bridge/handover.hpp"
#include "qor_bridge/plugin.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_ffi/arena.hpp"
#include "qor_ffi/locked_region.hpp"
#include "qor_hc_proc/fake.hpp"
#include "qor_hc_vst3/vst3.hpp"
#include "qor_host_child/runtime.hpp"

namespace qor_host_child::host {

namespace codec = qor_bridge::codec;
namespace kind = qor_bridge::codec::kind;
namespace layout = qor_bridge::layout;
using layout::Operation;

namespace {

std::uint64_t mono_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The figures the memory accounting compares around a load or a prepare.
struct MemFigures {
  std::uint64_t hostLive = 0;  ///< arena bytes held
  std::uint64_t unwired = 0;   ///< arena bytes that could not be wired
  std::uint64_t locked = 0;    ///< bytes of locked regions, less the wired ranges
};

// The three figures are read one after another while other threads may allocate, so the
// subtraction is held at 0.
MemFigures mem_figures() {
  const auto st = qor_ffi::arena::RtArena::global().stats();
  const std::uint64_t live = qor_ffi::os::LockedRegion::live_wired_bytes();
  const std::uint64_t ranges = qor_ffi::os::g_range_wired_bytes.load();
  return {st.live_bytes, st.unwired_live_bytes, live >= ranges ? live - ranges : 0};
}

std::uint64_t grew(std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; }

// The block size must be a multiple of 32 from 32 to 8192: 512 passes, 48 does not. No input
// channels is allowed, and rebuild then makes no delay lines.
bool geometry_ok(const codec::ChainLoad& m) {
  return m.chOut >= 1 && m.chOut <= 8 && m.maxFrames % 32 == 0 && m.maxFrames >= 32 && m.maxFrames <= 8192 &&
         m.chIn <= 8 && m.maxMidi <= 1024 && m.maxParams <= 64 && (m.tapSlot < 32 || m.tapSlot == codec::kNoTapSlot) &&
         m.rate > 0;
}

// Either plugin is set, or noHosting says that the description cannot be hosted here, or error
// tells why a plugin that could be hosted failed to load.
struct Loaded {
  qor_hc_proc::PluginPtr plugin;
  bool noHosting = false;
  std::string error;
};

// The slot's plugin: the built-in fake and VST3 bundles are hosted here;
// Audio Units have no adapter on this platform.
Loaded load_slot(const qor_json::Value& v, std::uint32_t ch_in, std::uint32_t ch_out) {
  // A description that does not read is reported as noHosting, the same as one without an adapter.
  auto ref = qor_bridge::plugin::read_ref(v);
  if (!ref) return {nullptr, true, ref.error()};
  if (const auto* f = std::get_if<qor_bridge::plugin::FakeRef>(&ref->v)) {
    auto p = qor_hc_proc::fake::load(*f, ch_in, ch_out);
    if (!p) return {nullptr, false, p.error()};
    return {*p, false, {}};
  }
  if (const auto* v = std::get_if<qor_bridge::plugin::Vst3Ref>(&ref->v)) {
    auto d = qor_hc_vst3::desc::of_ref(*v);
    if (!d) return {nullptr, false, fmt::format("the class id {} does not parse", v->classId)};
    auto p = qor_hc_vst3::load(*d, ch_in, ch_out);
    if (!p) return {nullptr, false, p.error()};
    return {*p, false, {}};
  }
  return {nullptr, true, {}};
}

// Uses the name in the description when it has one. Empty slots and nameless plugins are called
// after their index, so slot 3 becomes "fake3".
std::string slot_name(const qor_json::Value* v, std::size_t i) {
  if (v != nullptr) {
    if (auto ref = qor_bridge::plugin::read_ref(*v)) {
      if (const auto* a = std::get_if<qor_bridge::plugin::Vst3Ref>(&ref->v); a && !a->name.empty()) return a->name;
      if (const auto* a = std::get_if<qor_bridge::plugin::AuRef>(&ref->v); a && !a->name.empty()) return a->name;
    }
  }
  return fmt::format("fake{}", i);
}

}  // namespace

// Sends the same kind of event as a load that worked, with ok false and zero figures, so the
// engine waits for one answer only.
void fail_load(Shared& shared, std::uint64_t key, std::string_view reason, const wire::Corr& corr) {
  wire::say(fmt::format("chain {}: {}", key, reason));
  diag::log(qor_log::Level::Info, qor_log::Area::Host, "chain.load",
            {{"chain", key}, {"ok", false}, {"reason", std::string(reason)}});
  wire::answer_event(*shared.writer, kind::kChainLoaded, codec::ChainLoaded{key, false, {}, 0, 0, 0, 0}, {}, corr);
}

// Checks the request and its region, loads the slots in order, starts the chain and only then
// enters it in the map. Faults in the request or region refuse the whole chain, while a plugin
// that does not load merely leaves its slot empty.
void load(Shared& shared, OpLoad op, const wire::Corr& corr) {
  const auto& m = op.meta;
  const std::uint64_t key = m.chainKey;
  if (shared.chain(key)) {
    // The descriptor received with the message is closed before the refusal is sent. Further down,
    // Region::open has taken it over.
    op.fd.reset();
    return fail_load(shared, key, "chain.load on a live chain key (unload it first)", corr);
  }
  auto page = shared.page();
  // Each chain is built around the status page, so without one the process ends instead of
  // refusing the load.
  if (!page) wire::die(5, "chain.load before hello");
  if (!geometry_ok(m)) {
    op.fd.reset();
    return fail_load(shared, key, "chain.load names an invalid geometry", corr);
  }
  const layout::Geometry g{m.maxFrames, m.chIn, m.chOut, m.maxMidi, m.maxParams, m.tapSlot};
  auto region = qor_bridge::region::Region::open(std::move(op.fd), g, key);
  if (!region) return fail_load(shared, key, fmt::format("region: {}", region.error().text()), corr);
  std::uint64_t region_wired = 0, region_unwired = 0;
  // Failing to wire the region is not fatal: the chain runs on and the region's whole length is
  // counted as unwired.
  if (auto w = region->wire()) {
    region_wired = *w;
  } else {
    wire::say(fmt::format("chain {}: the region was not wired ({}); it runs unwired", key, w.error()));
    region_unwired = region->len();
  }
  // Taken after the region is wired, so the growth measured from here leaves the region out; it is
  // added by itself at the end.
  const MemFigures before = mem_figures();
  if (op.namedInstance && m.instanceId != region->instance_id())
    return fail_load(shared, key, "region instanceId does not match chain.load", corr);
  if (m.slots.size() > layout::kMaxSlots) return fail_load(shared, key, "more than 32 slots", corr);
  // Group numbers above 3 are stored as 3.
  region->ring_group().store(std::min<std::uint32_t>(m.group, 3), std::memory_order_release);
  const std::uint32_t flags = region->flags();
  const bool render = m.role == codec::Role::Render;
  // Of the values two bits can take, 0 passes for either role and 3 only for a render chain; 1 and
  // 2 are refused for both.
  if (flags >= 4) return fail_load(shared, key, "the region's flags carry an unknown bit", corr);
  if (flags == 1 || flags == 2 || (flags == 3 && !render))
    return fail_load(shared, key, "the region's flags disagree with the chain's role", corr);

  std::vector<std::unique_ptr<chain::SlotEntry>> slots;
  std::vector<codec::SlotInfo> infos;
  std::uint32_t latency = 0, params = 0;
  for (std::size_t i = 0; i < m.slots.size(); ++i) {
    const auto& desc = m.slots[i];
    auto e = std::make_unique<chain::SlotEntry>();
    // A JSON null counts as no plugin, the same as a missing description.
    const qor_json::Value* plugin = desc.plugin && !desc.plugin->is_null() ? &*desc.plugin : nullptr;
    e->name = slot_name(plugin, i);
    e->crumb = fmt::format("chain {} slot {} {}", key, i, e->name);
    e->enabled.store(desc.enabled);
    if (plugin != nullptr) {
      // Written before any plugin code runs, so the page and breadcrumb name the slot being
      // loaded; one clear after the loop is enough for all of them.
      shared.status(Operation::Load, key, static_cast<std::uint32_t>(i), e->name);
      auto l = load_slot(*plugin, m.chIn, m.chOut);
      if (l.plugin) {
        e->plugin = l.plugin;
        e->latency = l.plugin->latency();
        e->paramCount = l.plugin->param_count();
      } else if (l.noHosting) {
        wire::say(fmt::format("chain {} slot {}: no hosting for this description in this build", key, i));
      } else {
        wire::say(fmt::format("chain {} slot {} ({}): {}", key, i, e->name, l.error));
      }
    }
    codec::SlotInfo info{e->plugin != nullptr,
                         e->name,
                         m.chOut,
                         e->latency,
                         e->paramCount,
                         e->plugin != nullptr && e->plugin->has_editor(),
                         e->plugin ? qor_bridge::codec::slot_notices_clamped(e->plugin->notices())
                                   : std::vector<std::string>{}};
    infos.push_back(std::move(info));
    // The slots' delays add up: 64 and 128 frames give a chain latency of 192.
    latency += e->latency;
    params += e->paramCount;
    // Added even when no plugin was loaded, so that slot indices stay the same as in the request.
    slots.push_back(std::move(e));
  }
  shared.clear_status();

  chain::ThreadSettings settings{shared.opts.timeConstraint, shared.opts.tcUs, shared.opts.stats.has_value()};
  // The region and slots move into the chain here; later code reaches them through c.
  auto c = std::make_shared<chain::Chain>(key, m.rate, render, std::move(*region), page, std::move(slots), settings);
  c->latency.store(latency);
  c->regionWired = region_wired;
  diag::log(qor_log::Level::Info, qor_log::Area::Host, "chain.load",
            {{"chain", key},
             {"ok", true},
             {"slots", m.slots.size()},
             {"render", render},
             {"latency", latency},
             {"params", params},
             {"rate", m.rate},
             {"maxFrames", m.maxFrames}});
  for (std::size_t i = 0; i < c->slot_count(); ++i)
    diag::log(qor_log::Level::Info, qor_log::Area::Plugin, "slot.load",
              {{"chain", key},
               {"slot", i},
               {"name", diag::hashed(c->slot(i).name)},
               {"hosted", c->slot(i).plugin != nullptr},
               {"latency", c->slot(i).latency},
               {"params", c->slot(i).paramCount}});
  // Started before the second reading of the memory figures, so what the start itself allocates is
  // counted.
  c->start(c);
  const MemFigures after = mem_figures();
  const std::uint64_t host = grew(before.hostLive, after.hostLive);
  const std::uint64_t unwired = grew(before.unwired, after.unwired);
  // Arena bytes that grew but could not be wired count as unwired only. If the arena grew by 1000,
  // 200 of it unwired, and the region has 4096 wired bytes, with no other growth, the totals are
  // 4896 wired and 200 unwired. The minimum keeps the subtraction from going below zero.
  const std::uint64_t both = std::min(host, unwired);
  c->wiredBytes = host + region_wired + grew(before.locked, after.locked) - both;
  c->unwiredBytes = both + region_unwired;
  // Inserted last, with its figures already set, so a thread that looks the chain up finds it
  // complete.
  shared.insert(key, c);
  wire::answer_event(*shared.writer, kind::kChainLoaded,
                     codec::ChainLoaded{key, true, std::move(infos), latency, params, c->wiredBytes, c->unwiredBytes},
                     {}, corr);
}

// Runs a rebuild and moves the chain's memory totals by what changed around it. Unlike at load,
// the change may be negative, since old processors are freed.
void rebuild_counted(Shared& shared, chain::Chain& c) {
  const MemFigures before = mem_figures();
  rebuild(shared, c);
  const MemFigures after = mem_figures();
  // Signed differences, the totals held within 0..2^64 − 1.
  const auto add = [](std::uint64_t total, std::uint64_t plus, std::uint64_t minus) {
    // Comparing first keeps the unsigned subtraction from wrapping. With plus 30 and minus 50, a
    // total of 100 becomes 80 and a total of 10 becomes 0.
    if (plus >= minus) {
      const std::uint64_t d = plus - minus;
      return total > UINT64_MAX - d ? UINT64_MAX : total + d;
    }
    const std::uint64_t d = minus - plus;
    return total > d ? total - d : 0;
  };
  // Wired memory is live plus locked less unwired, so its change has the earlier unwired figure on
  // the plus side and the later one on the minus side.
  c.wiredBytes = add(c.wiredBytes, after.hostLive + after.locked + before.unwired,
                     before.hostLive + before.locked + after.unwired);
  c.unwiredBytes = add(c.unwiredBytes, after.unwired, before.unwired);
}

// Drops the old processors, prepares new ones in local containers and then puts them in place.
// procsLock is held throughout, so whoever takes it sees the old set or the finished new one.
void rebuild(Shared& shared, chain::Chain& c) {
  const auto& g = c.geometry();
  std::lock_guard procs(c.procsLock);
  // Both of the chain's references are let go before prepare_mode is called, so a plugin is not
  // asked for a new processor while the chain still holds its old one.
  c.procs.cells.reset();
  {
    // c.cells has its own mutex because poll_plugins copies it without taking procsLock, and would
    // otherwise have to wait for a whole prepare.
    std::lock_guard lock(c.cellMu);
    c.cells.reset();
  }
  // At least two channels, even for a mono chain.
  const std::uint32_t channels = std::max({g.chIn, g.chOut, 2u});
  const std::size_t n = c.slot_count();
  auto cells = std::make_shared<chain::CellBlock>(n);
  std::vector<std::optional<qor_bridge::handover::DelayLine>> delays(n);
  // Slots without a processor keep this stereo default.
  std::vector<qor_hc_proc::Io> io(n, qor_hc_proc::Io{2, 2});
  for (std::size_t i = 0; i < n; ++i) {
    auto& e = c.slot(i);
    if (e.plugin) {
      shared.status(Operation::Prepare, c.key(), static_cast<std::uint32_t>(i), e.name);
      // The result may be empty, when the plugin could not be prepared. The cell then stays
      // without a processor and the other slots go on.
      cells->cells[i].processor = e.plugin->prepare_mode(g.maxFrames, c.render(), c.rate());
      if (cells->cells[i].processor) io[i] = cells->cells[i].processor->io();
      // The latency is asked for after the prepare, which may have changed it, so the delay line
      // has the length that now applies.
      if (g.chIn > 0) delays[i].emplace(channels, e.plugin->latency(), g.maxFrames);
    }
    {
      // A pending take refers to the cell just replaced, and a requested restart is met by the
      // fresh processor, so both are dropped.
      std::lock_guard take(e.takeMu);
      e.pendingTake.reset();
    }
    e.restartRequested.store(false);
  }
  c.procs.delays = std::move(delays);
  c.procs.side.assign(n, qor_bridge::handover::SideEntry{});
  c.procs.io = std::move(io);
  c.procs.cells = cells;
  {
    std::lock_guard lock(c.cellMu);
    c.cells = cells;
  }
  shared.clear_status();
  // Set last, still under procsLock: a fresh prepare is refused until one full prepare has come
  // this far.
  c.procs.prepared = true;
}

// Stops the chain's thread and frees its processors, giving back the recorded samples. The plugins
// themselves stay with their slots.
std::optional<std::vector<std::uint64_t>> release(Shared& shared, chain::Chain& c) {
  auto stopped = c.stop_and_join(500);
  // If the thread did not stop, nothing is freed, since it may still be using the processors. The
  // unload handler takes the empty result as the sign to keep the chain alive.
  if (!stopped.stopped) return std::nullopt;
  std::lock_guard procs(c.procsLock);
  {
    std::lock_guard lock(c.cellMu);
    c.cells.reset();
  }
  // The one reset frees all the processors together, provided no one else holds the block, so
  // during it the status names the last slot that has a plugin.
  if (auto cells = std::move(c.procs.cells)) {
    for (std::size_t i = 0; i < c.slot_count(); ++i)
      if (c.slot(i).plugin) shared.status(Operation::Unload, c.key(), static_cast<std::uint32_t>(i), c.slot(i).name);
    cells.reset();
  }
  c.procs.delays.clear();
  c.procs.side.clear();
  c.procs.io.clear();
  c.procs.prepared = false;
  shared.clear_status();
  return std::move(stopped.samples);
}

// Decodes a blob, checks that it fits the slot's kind of plugin and hands it over. Up to the
// marker call the plugin's state is untouched; after it every result has touched set, so the
// caller raises the generation.
Applied apply_state(qor_hc_proc::Plugin& plugin, codec::StateMode mode, std::span<const std::byte> bytes,
                    const std::function<void()>& marker) {
  namespace qorp = qor_bridge::qorp;
  const auto refuse = [](std::string text) {
    wire::say(fmt::format("state.set refused, nothing applied: {}", text));
    return Applied{};
  };
  if (mode != codec::StateMode::Qorp) return refuse("mode Unknown: only qorp is applied");
  auto st = qorp::decode(bytes);
  if (!st) return refuse(st.error().text());
  const auto kind_of = plugin.state_kind();
  const auto mismatch = [&](std::string_view what) {
    return refuse(fmt::format("a QORP {} blob for a {} slot", what, qor_hc_proc::kind_name(kind_of)));
  };
  std::optional<std::span<const std::byte>> component, controller;
  if (const auto* v = std::get_if<qorp::Vst3Chunks>(&*st)) {
    // A VST3 blob with neither chunk succeeds without reaching the plugin. It is tested before the
    // kind, so it is accepted for any slot, and the caller counts it as an empty set.
    if (!v->component && !v->controller) return Applied{true, false, true, false};
    if (kind_of != qor_hc_proc::StateKind::Vst3) return mismatch("vst3");
    component = v->component;
    controller = v->controller;
  } else if (const auto* a = std::get_if<qorp::AuPlist>(&*st)) {
    if (kind_of != qor_hc_proc::StateKind::Au) return mismatch("au");
    component = a->bytes;
  } else {
    const auto& o = std::get<qorp::Opaque>(*st);
    if (kind_of != qor_hc_proc::StateKind::Builtin) return mismatch("builtin");
    component = o.bytes;
  }
  marker();
  auto out = plugin.set_state_chunks(component, controller);
  if (std::holds_alternative<qor_hc_proc::SetApplied>(out)) return Applied{true, true, false, false};
  if (const auto* p = std::get_if<qor_hc_proc::SetPartial>(&out)) {
    wire::say(fmt::format("a partial vst3 set: the component applied, {}", p->text));
    return Applied{false, true, false, true};
  }
  // A failed set still counts as touched, because the plugin may have changed before it gave up.
  return Applied{false, true, false, false};
}

Framed framed(qor_hc_proc::Plugin& plugin) {
  namespace qorp = qor_bridge::qorp;
  auto chunks = plugin.get_state_chunks();
  if (!chunks) return NotFramed{chunks.error()};
  // Lets comp bind to an empty vector without a copy when there is no component. For VST3 the two
  // chunks stay optional instead, so a missing one is kept apart from an empty one.
  static const std::vector<std::byte> kNone;
  const auto& comp = chunks->component ? *chunks->component : kNone;
  qorp::State st;
  switch (plugin.state_kind()) {
    case qor_hc_proc::StateKind::Builtin: st = qorp::Opaque{comp}; break;
    case qor_hc_proc::StateKind::Au: st = qorp::AuPlist{comp}; break;
    case qor_hc_proc::StateKind::Vst3: {
      qorp::Vst3Chunks v;
      if (chunks->component) v.component = std::span<const std::byte>(*chunks->component);
      if (chunks->controller) v.controller = std::span<const std::byte>(*chunks->controller);
      st = v;
      break;
    }
  }
  auto enc = qorp::encode(st);
  if (!enc) {
    if (enc.error().code == qorp::Refusal::Code::TooLarge) return TooLarge{enc.error().value};
    return NotFramed{enc.error().text()};
  }
  return std::move(*enc);
}

// Adds in 64 bits and holds the result at the 32-bit maximum. The event is sent only if the value
// differs from the stored one, so calling this after each prepare is cheap and quiet.
void refresh_latency(Shared& shared, chain::Chain& c) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < c.slot_count(); ++i)
    if (c.slot(i).plugin) sum += c.slot(i).plugin->latency();
  const auto lat = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 4294967295u));
  if (c.latency.exchange(lat) != lat)
    wire::event(*shared.writer, kind::kLatencyChanged, codec::LatencyChanged{c.key(), lat});
}

// Once any slot has a notice, each slot gets an entry, empty or not, so the position gives the
// slot. If none has, the whole list is empty.
std::vector<std::vector<std::string>> slot_notices(const chain::Chain& c) {
  std::vector<std::vector<std::string>> out;
  bool any = false;
  for (std::size_t i = 0; i < c.slot_count(); ++i) {
    auto n = c.slot(i).plugin ? c.slot(i).plugin->notices() : std::vector<std::string>{};
    any = any || !n.empty();
    out.push_back(std::move(n));
  }
  if (!any) out.clear();
  return out;
}

namespace {

std::uint32_t sat32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 4294967295u)); }

// Re-activates a processor and gives its cell back. The caller must have acquired the cell and
// released takeMu, because plugin code runs here and may take long.
void cycle(Shared& shared, chain::Chain& c, std::size_t i, chain::DspCell& cell, bool forced, bool given_up) {
  auto& e = c.slot(i);
  const auto start = std::chrono::steady_clock::now();
  std::expected<void, std::string> r = std::unexpected(std::string("not prepared"));
  if (cell.processor) {
    shared.status(Operation::Prepare, c.key(), static_cast<std::uint32_t>(i), e.name);
    r = cell.processor->reactivate();
    shared.clear_status();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The release store makes what the re-activation wrote visible to the next thread that acquires
  // the cell. It comes before the state turns to Returned, so the cell is already free by then.
  cell.in_use.store(0, std::memory_order_release);
  std::uint32_t out = qor_bridge::handover::Out;
  // Done after a failed re-activation too, so that the cell is not left Out. A state other than
  // Out is not overwritten.
  cell.state.compare_exchange_strong(out, qor_bridge::handover::Returned);
  e.reactivations.fetch_add(1);
  if (elapsed > qor_bridge::handover::cycle_budget(c.geometry().maxFrames, c.rate())) {
    e.stalls.fetch_add(1);
    wire::say(fmt::format("chain {} slot {} ({}): the cycle took {}ns, over its budget", c.key(), i, e.name,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  }
  if (!r) wire::say(fmt::format("chain {} slot {} ({}): re-activation failed: {}", c.key(), i, e.name, r.error()));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // The bypass and misalignment counts are exchanged for 0, so each event tells what happened
  // since the one before.
  wire::event(*shared.writer, kind::kSlotReactivated,
              codec::SlotReactivated{c.key(), static_cast<std::uint32_t>(i), 8, sat32(e.bypassed.exchange(0)),
                                     static_cast<std::uint64_t>(ns), e.plugin ? e.plugin->latency() : 0, forced,
                                     sat32(e.misaligned.exchange(0)), given_up, false});
}

}  // namespace

// Picks up the plugins' own edits, their latency changes and their requests to restart. A restart
// takes the cell from the audio side, through Normal, TakeRequested and Out, and cycle then
// returns it. A take that does not finish in time is kept in pendingTake and tried again on later
// polls without blocking.
void poll_plugins(Shared& shared) {
  namespace ho = qor_bridge::handover;
  // Set once a blocking take has run to its bound. Further restarts in this poll are then only
  // recorded, so several stuck slots cost the message thread one such wait and not one each.
  bool gate = false;
  for (const auto& cp : shared.all_chains()) {
    auto& c = *cp;
    bool refresh = false;
    for (std::size_t i = 0; i < c.slot_count(); ++i) {
      auto& e = c.slot(i);
      if (!e.plugin) continue;
      const auto edits = e.plugin->edits();
      // A changed edit count means the plugin changed itself. With childGen at 4 both generations
      // become 5, and ownGen marks the last change that was the plugin's own.
      if (e.lastEdits.exchange(edits) != edits) e.ownGen.store(e.childGen.fetch_add(1) + 1);
      // The engine's set has now gone through, so the state counts as changed, but ownGen stays
      // put because the plugin did not start it.
      if (e.hostSetPending.load() && !e.plugin->host_set_pending()) {
        e.hostSetPending.store(false);
        e.childGen.fetch_add(1);
      }
      const auto answer = e.plugin->poll();
      // An answer of 1 only asks for the latency to be read again; any other answer but 0 asks for
      // a restart.
      if (answer == 1) refresh = true;
      else if (answer != 0) e.restartRequested.store(true);
      std::shared_ptr<chain::CellBlock> cells;
      {
        std::lock_guard lock(c.cellMu);
        // The copy keeps the block alive through this turn even if a rebuild replaces it.
        cells = c.cells;
      }
      // Before the first prepare there is no cell to take; a requested restart stays set until a
      // rebuild clears it.
      if (!cells || i >= cells->count) continue;
      auto& cell = cells->cells[i];
      const auto bound = ho::take_bound(c.geometry().maxFrames, c.rate());
      const std::uint64_t abandon_ns = c.render() ? 33'000'000'000ULL : 5'000'000'000ULL;
      std::unique_lock take(e.takeMu);
      if (!e.pendingTake) {
        // Claims the request. One that arrives while a take is pending stays set and is looked at
        // after that take has ended.
        if (!e.restartRequested.exchange(false)) continue;
        std::uint32_t normal = ho::Normal;
        // The cell has not come back to Normal from an earlier cycle, so the request is put back
        // for the next poll.
        if (!cell.state.compare_exchange_strong(normal, ho::TakeRequested)) {
          e.restartRequested.store(true);
          continue;
        }
        if (gate) {
          e.pendingTake = chain::PendingTake{mono_ns(), false};
        } else {
          shared.status(Operation::Prepare, c.key(), static_cast<std::uint32_t>(i), e.name);
          auto t = ho::take_blocking(cell, bound, std::chrono::milliseconds(1), std::chrono::seconds(2));
          shared.clear_status();
          if (t) {
            // Unlocked before the cycle so that takeMu is not held while plugin code runs.
            take.unlock();
            cycle(shared, c, i, cell, t->forced, false);
            refresh = true;
            gate = false;
            continue;
          }
          wire::say(fmt::format("chain {} slot {}: the take gave up at its bound (state {}); re-attempted each turn",
                                c.key(), i, t.error().state));
          e.pendingTake = chain::PendingTake{mono_ns(), cell.state.load() == ho::Out};
          gate = true;
          continue;
        }
      }
      const std::uint64_t elapsed = mono_ns() - e.pendingTake->startNs;
      bool forced_now = false, acquired = false;
      const auto state = cell.state.load();
      if (state == ho::Out) {
        // May fail while the audio side is still inside the cell; the next poll tries again.
        acquired = cell.try_acquire();
      } else if (state == ho::TakeRequested && elapsed >= static_cast<std::uint64_t>(bound.count())) {
        std::uint32_t req = ho::TakeRequested;
        // If the audio side gives up the cell at this very moment the exchange fails, and the next
        // poll finds it Out without force.
        if (cell.state.compare_exchange_strong(req, ho::Out)) {
          forced_now = true;
          acquired = cell.try_acquire();
        }
      }
      // Remembered in the pending take, since the acquire may succeed only on a later poll and the
      // event must still say that it was forced.
      if (forced_now) e.pendingTake->forced = true;
      if (acquired) {
        const bool forced = e.pendingTake->forced;
        e.pendingTake.reset();
        take.unlock();
        cycle(shared, c, i, cell, forced, true);
        refresh = true;
        continue;
      }
      // After 33 seconds for a render chain or 5 for a live one the take is dropped. The event
      // carries a cycle time of 0, as no re-activation ran.
      if (elapsed >= abandon_ns) {
        const bool forced = e.pendingTake->forced;
        e.pendingTake.reset();
        wire::say(fmt::format("chain {} slot {}: the take did not complete in {}s; abandoned", c.key(), i,
                              abandon_ns / 1'000'000'000ULL));
        wire::event(*shared.writer, kind::kSlotReactivated,
                    codec::SlotReactivated{c.key(), static_cast<std::uint32_t>(i), 8, sat32(e.bypassed.exchange(0)), 0,
                                           e.plugin->latency(), forced, sat32(e.misaligned.exchange(0)), true, true});
      }
    }
    // Done once per chain after all its slots, so several changes in one poll lead to at most one
    // latency event.
    if (refresh) refresh_latency(shared, c);
  }
}

}  // namespace qor_host_child::host
