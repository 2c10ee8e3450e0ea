#pragma once
// What a start of one side of playback stopped of the other, as its answer
// and its ownership event report it. A pure value; any thread.

#include "qor_json/value.hpp"

namespace qor_engine_core::control {

/// What a transport start stopped.
struct Stopped {
  bool transport = false;
  bool loop_a = false;
  bool loop_b = false;
  bool preview = false;
  bool arrangement = false;
  /// {"arrangement", "loopA", "loopB", "preview", "transport"}.
  qor_json::Value json() const;
};

}  // namespace qor_engine_core::control
