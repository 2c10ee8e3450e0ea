#pragma once
// The per-incarnation threads "qor-bridge-read" and "qor-bridge-reap".

#include <cstdint>
#include <memory>

#include "supervisor/state.hpp"

namespace qor_bridge::supervisor {

/// Reader thread: cuts the child's stream into frames, each admitted by the
/// gate before its body is buffered; ends with one `in::End`, or silently
/// once the gate is closed (the supervisor is gone).
void reader(qor_ffi::Fd sock, std::shared_ptr<InboundChannel> inbound, std::shared_ptr<BlobGate> gate,
            std::uint64_t incarnation);

/// Reaper thread: waits for the child's exit, reaps it and sends one `in::Exit`.
void reaper(std::shared_ptr<qor_ffi::os::Child> proc, std::shared_ptr<InboundChannel> inbound,
            std::uint64_t incarnation);

}  // namespace qor_bridge::supervisor
