#pragma once
// The control's bookkeeping of side writes at the writer: the writes that
// wait for their receipt, the reads held behind them, and the accepted
// writes no commit has carried yet. Control thread only.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "qor_wire/service.hpp"

namespace qor_engine_core::side_files {

/// A side write waiting for its receipt.
struct Pending {
  qor_wire::service::Reply reply;
  /// A scene render was running when it was sent.
  bool staged = false;
};

/// A read held until every write sent before it is answered.
struct Held {
  /// The highest pending job when it was held.
  std::uint64_t job = 0;
  qor_wire::service::Request request;
};

/// An accepted write waiting for the commit that carries it.
struct Staged {
  std::string path;
  /// The new SHA-256, none for a removal.
  std::optional<std::string> sha;
};

struct Sides {
  std::map<std::uint64_t, Pending> pending;
  std::deque<Held> held;
  std::map<std::uint64_t, Staged> staged;
  /// Set while a released read is dispatched again, so it is not held twice.
  bool redispatch = false;
};

}  // namespace qor_engine_core::side_files
