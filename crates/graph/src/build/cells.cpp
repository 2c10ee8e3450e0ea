// State cells: making, fitting and binding them.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "qor_graph/compile.hpp"

namespace qor_graph::compile {

namespace st = schedule::state;

// Builds the state a need's signature asks for, or returns null when the need has none. The sizes
// come from the signature and the options, so a cell fits only needs with an equal signature.
std::unique_ptr<schedule::StateCell> fresh_cell(const Need& n, const CompileOptions& opt) {
  if (n.none()) return nullptr;
  const Sig& s = *n.sig;
  const double rate = opt.sample_rate;
  auto cell = std::make_unique<schedule::StateCell>();
  switch (s.kind) {
    case SigKind::Sampler: cell->kind = st::Sampler{}; break;
    case SigKind::Fader: {
      st::Fader f;
      // A ramp of 50 ms, 2400 frames at 48000; without a positive rate it is 0.
      f.ramp_frames = rate > 0 ? static_cast<std::uint32_t>(std::floor(rate * 0.05)) : 0;
      f.gains = dsp::FaderState(f.ramp_frames);
      cell->kind = f;
      break;
    }
    case SigKind::Meter: cell->kind = st::Meter{}; break;
    case SigKind::Plain: cell->kind = st::Plain{}; break;
    case SigKind::Delay: {
      st::Delay d;
      // The line is rounded up to a power of two and holds two floats per frame: a cap of 100
      // gives 128 frames and 256 floats.
      d.frames = static_cast<std::uint32_t>(delay_line_frames(s.cap));
      d.line = qor_ffi::os::prefaulted(static_cast<std::size_t>(d.frames) * 2, 0.0f);
      cell->kind = std::move(d);
      break;
    }
    case SigKind::Bridge: {
      st::Bridge b{s.instance, s.params, nullptr, 255};
      // Without an exchange the runtime state stays null. The fade length is raised to at least 1
      // before it is passed on.
      if (n.exchange.x)
        b.rt = n.exchange.x->state(s.params, n.bridge_depth, static_cast<std::uint32_t>(opt.block_frames),
                                   std::max<std::uint32_t>(opt.fade_frames, 1));
      cell->kind = std::move(b);
      break;
    }
    case SigKind::Clip: {
      st::Clip c;
      c.audio = s.audio;
      c.streamed = s.streamed;
      c.scratch = s.scratch;
      c.start = s.start;
      c.plan_start = s.plan_start;
      if (c.streamed) {
        // Sized for the larger of the scratch and the block: scratch 517 with block 512 gives 1034
        // and 2068 floats. Clips that are not streamed get no buffers.
        const std::size_t frames = std::max<std::size_t>(s.scratch, opt.block_frames);
        c.gather = qor_ffi::os::prefaulted(2 * frames, 0.0f);
        c.drain_frames = qor_ffi::os::prefaulted(4 * frames, 0.0f);
      }
      cell->kind = std::move(c);
      break;
    }
    case SigKind::LaneGain: cell->kind = st::LaneGain{}; break;
    case SigKind::Mute: cell->kind = st::Mute{}; break;
    case SigKind::OneShot: cell->kind = st::OneShot{}; break;
    case SigKind::Placed: cell->kind = st::Placed{}; break;
    case SigKind::Hold: cell->kind = st::Hold{}; break;
    case SigKind::Ducker:
      // The coefficient of a one-pole smoother with a 1 ms time constant, about 0.0206 at 48000; a
      // fixed value replaces it when there is no positive rate to divide by.
      cell->kind = st::Ducker{n.ducker_amount, rate > 0 ? 1.0 - std::exp(-1.0 / (rate * 0.001)) : 0.022420574740847354,
                              ducker::DuckerState::make(rate, n.ducker_level)};
      break;
    case SigKind::Motion: cell->kind = motion::MotionState::make(rate); break;
    case SigKind::Compressor: cell->kind = st::Compressor{}; break;
    case SigKind::Handover: cell->kind = st::Handover{}; break;
    case SigKind::RotorGate: cell->kind = st::RotorGate{}; break;
  }
  return cell;
}

// Reads the signature back from an existing cell, so that a spare can be compared with what a need
// asks for.
Sig install_sig(const schedule::Install& inst) {
  Sig s;
  // Relies on the state variant listing its alternatives in the same order as SigKind.
  s.kind = static_cast<SigKind>(inst.cell->kind.index());
  // This is the rounded line length, so it equals a signature from sig_of and not the raw cap of a
  // need: 128 against 100.
  if (const auto* d = std::get_if<st::Delay>(&inst.cell->kind)) s.cap = d->frames;
  if (const auto* b = std::get_if<st::Bridge>(&inst.cell->kind)) {
    s.instance = b->instance;
    s.params = b->params;
  }
  if (const auto* c = std::get_if<st::Clip>(&inst.cell->kind)) {
    s.audio = c->audio;
    s.streamed = c->streamed;
    s.scratch = c->scratch;
    s.start = c->start;
    s.plan_start = c->plan_start;
  }
  return s;
}

std::string to_text(const Sig& s) {
  // The order must follow SigKind; the assertion below checks only the number of names.
  static constexpr std::string_view kNames[] = {"Sampler", "Fader",   "Meter",  "Plain",      "Delay",    "Bridge",
                                                "Clip",    "LaneGain", "Mute",  "OneShot",    "Placed",   "Hold",
                                                "Ducker",  "Motion",  "Compressor", "Handover", "RotorGate"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(SigKind::RotorGate) + 1);
  const auto k = static_cast<std::size_t>(s.kind);
  const std::string_view name = k < std::size(kNames) ? kNames[k] : std::string_view("?");
  return fmt::format("{}[{},{},{},{},{},{},{},{}]", name, s.cap, s.instance, s.params, s.audio, s.streamed ? 1 : 0,
                     s.scratch, s.start, s.plan_start);
}

// Takes the first spare whose key, mode and signature match, and also its slot when match_slot is
// set. The spare leaves the list, and its cell and slot pass to the caller.
std::optional<schedule::Install> take_cached(Spares& spares, const StateKey& key, schedule::InstallMode mode,
                                             const Sig& sig, bool match_slot, std::uint32_t slot) {
  for (std::size_t i = 0; i < spares.size(); ++i) {
    auto& sp = spares[i];
    if (!(sp.key == key) || sp.mode != mode || !sp.cell) continue;
    if (match_slot && sp.slot != slot) continue;
    if (!(install_sig(sp) == sig)) continue;
    schedule::Install out = std::move(sp);
    // The last spare fills the gap, so the order of the list is not kept. The test avoids moving
    // an element onto itself.
    if (i + 1 != spares.size()) sp = std::move(spares.back());
    spares.pop_back();
    return out;
  }
  return std::nullopt;
}

// A matching spare comes with the slot it already had; otherwise a slot is taken from the back of
// free_slots and noted in taken. With no spare and no free slot the result is nullopt and nothing
// has been changed.
std::optional<std::uint32_t> alloc_fresh(const StateKey& key, const Need& need, const Sig& sig, bool fade,
                                         std::uint32_t fade_start, const CompileOptions& opt,
                                         std::vector<std::uint32_t>& free_slots, Spares& spares,
                                         std::vector<schedule::Install>& installs, std::vector<std::uint32_t>& taken,
                                         Streams& streams) {
  std::unique_ptr<schedule::StateCell> cell;
  std::uint32_t slot = 0;
  if (auto sp = take_cached(spares, key, schedule::InstallMode::Fresh, sig, false, 0)) {
    cell = std::move(sp->cell);
    slot = sp->slot;
  } else {
    if (free_slots.empty()) return std::nullopt;
    slot = free_slots.back();
    free_slots.pop_back();
    taken.push_back(slot);
    cell = fresh_cell(need, opt);
  }
  // A reused spare may carry values from its earlier use, so the fade fields and flags are written
  // for both sources of the cell. Without a fade, start and length are both 0.
  cell->fade_start = fade ? fade_start : 0;
  cell->fade_pos = 0;
  cell->fade_len = fade ? opt.fade_frames : 0;
  cell->fresh = 1;
  cell->clear_a = cell->clear_b = 0;
  cell->from_dry = 0;
  // A reader serves one clip only: it is moved out and its entry erased. If none is waiting for
  // this audio, the cell is installed without a reader.
  if (auto* c = std::get_if<st::Clip>(&cell->kind); c && c->streamed && !c->reader) {
    auto it = streams.find(c->audio);
    if (it != streams.end()) {
      c->reader = std::move(it->second);
      streams.erase(it);
    }
  }
  // For Pdc keys the mode is 0 when the cell fades in or the compile is offline, and 1 otherwise.
  if (auto* d = std::get_if<st::Delay>(&cell->kind); d && key.form == schedule::KeyForm::Pdc)
    d->mode = fade || opt.offline ? 0 : 1;
  installs.push_back({key, std::move(cell), slot, schedule::InstallMode::Fresh});
  return slot;
}

}  // namespace qor_graph::compile
