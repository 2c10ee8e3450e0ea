#pragma once
// The import desk: the import thread's handle and its tables, the adoptions
// that want a receipt, and the requests held behind pending imports. The
// control composes one beside the session. Control thread only.

#include <cstdint>
#include <deque>

#include "qor_engine_core/import/park.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::import {

struct ImportDesk : park::Imports {
  /// The number of the last adoption that wanted a receipt.
  std::uint64_t adoptions = 0;
  /// Requests held behind pending imports, in arrival order (at most 512).
  std::deque<qor_wire::service::Request> held;
  /// Something the held requests wait on changed: the tick looks at them again.
  bool recheck = false;
};

}  // namespace qor_engine_core::import
