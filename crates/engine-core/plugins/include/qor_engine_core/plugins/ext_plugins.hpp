#pragma once
// The states of hosted plugins: reads from the live host or the package,
// writes stored as package blobs and journaled as "plugin.setStateRef", both
// in the older forms the front-end knows. Control thread only; conversions
// run on the "qor-raw-state" worker (`ext_pending.hpp`).

#include <any>
#include <cstdint>
#include <optional>

#include "qor_bridge/supervisor.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/ext_pending.hpp"
#include "qor_engine_core/plugins/live_chains.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::ext_plugins {

using control::Call;
using control::Cx;
using control::Session;
using plugins::PluginDesk;

/// At most this many reads wait at once; as many writes wait for decoding.
inline constexpr std::size_t kMaxWaiting = 64;

/// ENGINE_BUSY "Too many plugin state reads are waiting; retry", retryable.
qor_wire::codes::RpcError busy();
/// The reads waiting now, of every kind.
std::size_t reads_waiting(const PluginDesk& d);
/// The next read or job number.
std::uint64_t next_seq(PluginDesk& d);

/// Where a slot is hosted in the live child: the chain key and position.
struct Location {
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
};
/// Control thread: the slot's hosting in either table of live chains.
std::optional<live_chains::Hosting> hosting_of(const PluginDesk& d, const qor_model::uuid::Uuid& slot);
/// Control thread: the loaded and ready live chain that hosts the slot.
std::optional<Location> hosted_at(const PluginDesk& d, const qor_model::uuid::Uuid& slot);
/// Control thread: a state capture of that place is reading it now.
bool capture_reading(const PluginDesk& d, const Location& at, const std::optional<std::string>& state_ref);
/// Control thread: a state blob just written, handed to the live chains so
/// the host can load it without a package read.
void seed_live(PluginDesk& d, const qor_model::types::BlobRef& ref, const SharedBytes& bytes);

/// "plugin.getRawState" for an external slot.
control::Result get_raw_state(Session& s, PluginDesk& d, Cx& cx, Call& c, const qor_model::types::Slot& slot);
/// "plugin.getState" for an external slot: the value tree.
control::Result get_value_tree_state(Session& s, PluginDesk& d, Cx& cx, Call& c, const qor_model::types::Slot& slot);
/// "arrangement.getBusFxState": the state of the arrangement's copy of a
/// bus effect, read from its chain at `at` (else stored, else none).
control::Result read_bus_fx_state(Session& s, PluginDesk& d, Cx& cx, Call& c, const qor_model::types::Slot& slot,
                                  Location at);
/// "plugin.setRawState" after its checks: the write is queued for decoding.
control::Result enqueue(Session& s, PluginDesk& d, Cx& cx, Call& c, const qor_model::uuid::Uuid& slot, std::string text,
                        TextKind kind, SlotFormat format, std::optional<RawSet::Host> host);

/// Control thread: this module's wake-up messages (`RawDecoded`,
/// `Exported`); false for any other.
bool wake(Session& s, PluginDesk& d, Cx& cx, std::any& value);
/// The writer's stored states for a read of this module.
void states_read(Session& s, PluginDesk& d, Cx& cx, StatesRead r);
/// Control thread, on every tick and after every wake-up: applies decoded
/// writes and ends the reads whose time ran out.
void tick(Session& s, PluginDesk& d, Cx& cx);
/// Control thread: one event of the live host (for the event pump).
void on_event(Session& s, PluginDesk& d, const qor_bridge::supervisor::Event& event);

/// Applies the decoded writes unless the control is busy.
void raw_ready(Session& s, PluginDesk& d, Cx& cx);
/// The worker's queue, spawning it first; none when it cannot be spawned.
RawWorker* raw_worker(Session& s, PluginDesk& d);
/// A send found the worker gone: what waited for it is answered busy.
void worker_lost(PluginDesk& d, Cx& cx);

}  // namespace qor_engine_core::ext_plugins
