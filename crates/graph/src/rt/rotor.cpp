// Rotor records and the rotor gate's gain. Realtime: nothing allocates.

#include "qor_graph/rotor.hpp"

#include <algorithm>
#include <cmath>

namespace qor_graph::rotor {

namespace {

constexpr float kPi = 3.14159265358979323846f;

// Half-cosine rise from 0 to 1: with length 4, done 1 gives about 0.146, done 2 gives 0.5. Callers
// reach it only while done < length, which also rules out dividing by zero.
float rot_rise(std::uint32_t done, std::uint32_t length) noexcept {
  return 0.5f - 0.5f * std::cos(kPi * static_cast<float>(done) / static_cast<float>(length));
}

}  // namespace

// Lock-free read that gives up after four attempts, so nullopt means either a slot out of range or
// writes that kept overlapping.
std::optional<RotorReading> RotorCounterTable::read(std::size_t slot) const noexcept {
  if (slot >= kRotors) return std::nullopt;
  const RotorCounter& c = records_[slot];
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint64_t s = c.sequence.load(std::memory_order_acquire);
    // An odd sequence marks a write in progress.
    if (s & 1) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    RotorReading r{static_cast<std::uint16_t>(c.step.load(std::memory_order_relaxed)),
                   c.wraps.load(std::memory_order_relaxed), c.step_frame.load(std::memory_order_relaxed),
                   c.applied.load(std::memory_order_relaxed)};
    // Keeps the field loads ahead of the second sequence load; an unchanged sequence then proves
    // the fields belong together.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (c.sequence.load(std::memory_order_relaxed) == s) return r;
  }
  return std::nullopt;
}

// Needs a single writer per slot, since the sequence is loaded and stored rather than atomically
// incremented.
void RotorCounterTable::write(std::size_t slot, const RotorReading& r) noexcept {
  if (slot >= kRotors) return;
  RotorCounter& c = records_[slot];
  const std::uint64_t s = c.sequence.load(std::memory_order_relaxed);
  c.sequence.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  c.step.store(r.step, std::memory_order_relaxed);
  c.wraps.store(r.wraps, std::memory_order_relaxed);
  c.step_frame.store(r.step_frame, std::memory_order_relaxed);
  c.applied.store(r.applied, std::memory_order_relaxed);
  c.sequence.store(s + 2, std::memory_order_release);
}

float RotorGateState::gain() const noexcept {
  if (done < length) return start + rot_rise(done, length) * (target - start);
  return target;
}

void RotorGateState::process(bool is_open, std::uint32_t fade, std::span<float> left,
                             std::span<float> right) noexcept {
  const std::uint8_t want = is_open ? 1 : 0;
  // State 2 takes its first gain at once, without a fade.
  if (open == 2 || want != open) {
    const float to = is_open ? 1.0f : 0.0f;
    if (open == 2 || fade == 0) {
      start = target = to;
      done = length = 0;
    } else {
      // Starting from the current gain avoids a step on reversal: a closing fade turned back
      // halfway resumes from 0.5.
      start = gain();
      target = to;
      done = 0;
      length = fade;
    }
    open = want;
  }
  const std::size_t n = std::min(left.size(), right.size());
  std::size_t i = 0;
  for (; i < n && done < length; ++i) {
    // Counting first makes the last fade frame land exactly on target; done carries an unfinished
    // fade into the next block.
    ++done;
    const float g = done >= length ? target : start + rot_rise(done, length) * (target - start);
    left[i] *= g;
    right[i] *= g;
  }
  // After a closing fade the rest is silence; an open gate leaves it untouched at unity.
  if (target < 0.5f) {
    std::fill(left.begin() + static_cast<std::ptrdiff_t>(i), left.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
    std::fill(right.begin() + static_cast<std::ptrdiff_t>(i), right.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
  }
}

}  // namespace qor_graph::rotor
