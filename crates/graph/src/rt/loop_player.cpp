// The performance deck's two file players: the loop player, in step with a
// clock, and the one-shot. Both write (not add) their outputs and limit every
// sample to ±0.966. Realtime: nothing allocates.

#include <algorithm>

#include "ops.hpp"

namespace qor_graph::rt::ops {

namespace {

constexpr float kLimit = 0.966f;

float lp_out(float gain, float v) noexcept { return std::clamp(gain * v, -kLimit, kLimit); }

/// The file's left and right channels (a mono file plays its one channel on both).
struct LpChannels {
  std::span<const float> l, r;
  std::uint64_t frames = 0;
  explicit LpChannels(const desc::SampleBuffer& s) noexcept {
    if (s.data == nullptr || s.data->channels() == 0) return;
    l = s.data->channel(0);
    r = s.data->channel(s.data->channels() > 1 ? 1 : 0);
    frames = s.len();
  }
  // Reads past a channel's end as silence, so a frame count longer than the channel data does no
  // harm.
  float at(std::span<const float> ch, std::uint64_t i) const noexcept { return i < ch.size() ? ch[i] : 0.0f; }
};

// Null covers an index past the table, an empty slot and a slot without a sample; both players
// answer it with silence.
const desc::SampleBuffer* lp_file(const schedule::Schedule& s, std::uint32_t index) noexcept {
  if (index >= s.loop_files.size() || !s.loop_files[index] || !s.loop_files[index]->sample) return nullptr;
  return s.loop_files[index]->sample.get();
}

}  // namespace

// Keeps no position of its own: each block starts from the clock's position modulo the loop
// length, so a clock that jumps takes the loop with it.
void loop_player(RunContext& cx, const Buffers& B, const schedule::Node& op, std::size_t n) noexcept {
  if (!B.has(op.out)) return;
  float* l = B.left(op.out);
  float* r = B.right(op.out);
  const desc::SampleBuffer* file = lp_file(*cx.schedule, op.arg_a);
  const RunClock& k = cx.clocks[clock_select(op.clock)];
  // The zero-frame check also keeps L above zero for the modulo below.
  if (file == nullptr || !k.running || LpChannels(*file).frames == 0) {
    std::fill(l, l + n, 0.0f);
    std::fill(r, r + n, 0.0f);
    return;
  }
  const LpChannels ch(*file);
  const auto gain = static_cast<float>(param(cx, op.arg_b, 1.0));
  const std::uint64_t E = k.loop_end;
  // A loop end of 0 or one past the file's last frame falls back to the whole file.
  const std::uint64_t L = E >= 1 && E <= ch.frames ? E : ch.frames;
  std::uint64_t index = k.position % L;
  for (std::size_t i = 0; i < n; ++i) {
    float vl = ch.at(ch.l, index), vr = ch.at(ch.r, index);
    if (L - index - 1 <= 511) {
      // The last 512 frames fade linearly into the file's first ones.
      const float w = static_cast<float>(L - index) / 512.0f;
      // With L = 48000 the fade starts at index 47488 with w = 1 and head 0, and ends at 47999
      // with w = 1/512 and head 511.
      const std::uint64_t head = index + 512 >= L ? index + 512 - L : 0;
      vl = w * vl + (1.0f - w) * ch.at(ch.l, head);
      vr = w * vr + (1.0f - w) * ch.at(ch.r, head);
    }
    l[i] = lp_out(gain, vl);
    r[i] = lp_out(gain, vr);
    if (++index >= L) index = 0;
  }
}

// Trigger and reset are rising numbers compared with the last ones stored in the cell, so a value
// that stays the same over many blocks acts once. A trigger leaves the position alone; only a
// reset returns it to 0.
void one_shot(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
              std::size_t n) noexcept {
  if (!B.has(op.out)) return;
  float* l = B.left(op.out);
  float* r = B.right(op.out);
  auto* st = cell ? std::get_if<schedule::state::OneShot>(&cell->kind) : nullptr;
  const desc::SampleBuffer* file = lp_file(*cx.schedule, op.arg_a);
  if (st == nullptr || file == nullptr) {
    std::fill(l, l + n, 0.0f);
    std::fill(r, r + n, 0.0f);
    return;
  }
  // Saturates at the largest index instead of wrapping round to an unrelated low parameter.
  const auto slot = [&](std::uint32_t k) { return op.arg_b > ~0u - k ? ~0u : op.arg_b + k; };
  const bool play = param(cx, slot(0)) != 0.0;
  const std::uint64_t trigger = param_unsigned(cx, slot(1));
  const std::uint64_t reset = param_unsigned(cx, slot(2));
  const auto gain = static_cast<float>(param(cx, slot(3)));
  const std::uint64_t limit = param_unsigned(cx, slot(4));
  // Handled before the trigger, so when both rise in one block playback starts from frame 0.
  if (reset > st->reset) {
    st->reset = reset;
    st->pos = 0;
  }
  if (trigger > st->trigger) {
    st->trigger = trigger;
    st->playing = play;
    // A stop trigger pulls the position back below the limit: position 900 with limit 500 becomes
    // 499. A limit of 0 leaves it as it is.
    if (!play && limit > 0) st->pos = std::min(st->pos, limit - 1);
  }
  // A file without channels has no frames: every frame is silence.
  const LpChannels ch(*file);
  for (std::size_t i = 0; i < n; ++i) {
    if (st->playing && st->pos < ch.frames) {
      l[i] = lp_out(gain, ch.at(ch.l, st->pos));
      r[i] = lp_out(gain, ch.at(ch.r, st->pos));
      ++st->pos;
    } else {
      // Reaching the end clears the flag but keeps the position there, so a later play trigger
      // without a reset stays silent.
      st->playing = false;
      l[i] = r[i] = 0.0f;
    }
  }
  // Published once after the loop, so readers get the state at the block's end.
  if (cx.counters != nullptr) {
    cx.counters->oneshot_position.set(st->pos);
    cx.counters->oneshot_playing.set(st->playing ? 1 : 0);
    cx.counters->oneshot_trigger.set(st->trigger);
    cx.counters->oneshot_reset.set(st->reset);
  }
}

}  // namespace qor_graph::rt::ops
