// The realtime object's entries for the control side while it holds the
// object (the device is stopped): the reset of every node state, the output
// fade's stop and the cursor's reset. Nothing here allocates.

#include <algorithm>
#include <cmath>

#include "qor_graph/rt.hpp"

namespace qor_graph::rt {

namespace {

namespace st = schedule::state;

struct StoppedReset {
  double rate;
  std::uint32_t handover_fade;

  void operator()(st::Delay& d) const noexcept {
    std::fill(d.line.begin(), d.line.end(), 0.0f);
    d.core.write = 0;
    d.core.written = 0;
    d.core.prev = d.core.delay;
    d.core.xpos = d.core.xlen = 0;
    // Nothing was heard while stopped: the start plays the delayed signal
    // from its first frame, in line with the paths it is compensated for.
    d.core.held = false;
    d.core.hold_end = 0;
  }
  void operator()(st::Sampler& s) const noexcept {
    s.play = dsp::SamplerState{};
    for (auto& v : s.play.voices) {
      v.note = ~0u;
      v.finished = true;
    }
    s.wrap_pending = s.has_loop = false;
    s.loop_start = s.loop_end = 0;
    s.clock_select = 255;
  }
  void operator()(st::Fader& f) const noexcept {
    f.gains = dsp::FaderState(static_cast<std::uint32_t>(std::floor(rate * 0.05)));
    f.primed = false;
  }
  void operator()(st::Meter& m) const noexcept { m = st::Meter{}; }
  void operator()(st::Clip& c) const noexcept {
    // The reader, the scratch and the timeline stay; only the resamplers start again.
    c.main.reset(c.main.position);
  }
  void operator()(st::LaneGain& l) const noexcept { l = st::LaneGain{}; }
  void operator()(st::Mute& m) const noexcept { m = st::Mute{}; }
  void operator()(st::Placed& p) const noexcept {
    p.anchor = p.seek = p.last = 0;
    p.faded = -1;
    p.fading_out = false;
  }
  void operator()(st::Hold& h) const noexcept {
    h.silent_frames = 0;
    h.active = false;
  }
  void operator()(st::Ducker& d) const noexcept { d.duck.envelope = 1.0f; }
  void operator()(st::Motion& m) const noexcept {
    m.gain = 1.0;
    m.pan = 0.0;
    m.initialised = false;
  }
  void operator()(st::Compressor& c) const noexcept {
    c.env = 0;
    c.detector = c.envelope = 0;
  }
  void operator()(st::Handover& h) const noexcept {
    h.position = std::max(h.position, handover_fade);
    h.switched = true;
  }
  void operator()(st::RotorGate& g) const noexcept {
    g.gate.start = g.gate.target = 0;
    g.gate.done = g.gate.length = 0;
    g.gate.open = 2;
  }
  // Hosted chains, one-shots and plain states keep what they hold.
  void operator()(st::Bridge&) const noexcept {}
  void operator()(st::OneShot&) const noexcept {}
  void operator()(st::Plain&) const noexcept {}
};

}  // namespace

void Realtime::reset_states() noexcept {
  const schedule::Schedule* s = current_schedule();
  const StoppedReset reset{rate_, s ? s->fade_frames : 0u};
  for (auto& cell : states_.span())
    if (cell) std::visit(reset, cell->kind);
}

void Realtime::stop_fade() noexcept {
  fade_seen_ = counters_->fade_request.get();
  fade_left_ = fade_len_ = 0;
  fade_active_ = false;
}

void Realtime::set_cursor(std::uint64_t frame) noexcept {
  cursor_ = frame;
  counters_->cursor.set(frame);
}

schedule::StateCell* Realtime::state_mut(std::uint32_t slot) noexcept {
  return slot < states_.size() ? states_[slot].get() : nullptr;
}

std::span<double> Realtime::values_mut() noexcept {
  if (!current_ || !current_.get()->has_payload()) return {};
  return current_.get()->payload().values;
}

}  // namespace qor_graph::rt
