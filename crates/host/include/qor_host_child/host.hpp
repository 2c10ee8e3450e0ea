#pragma once
// The live child's shared state and its message loop.
//
// Threads: "hc-read" decodes the engine's frames, answers what needs no
// plugin work and posts the rest over an unbounded channel to the message
// loop on the main thread, which does every non-realtime plugin call, one
// operation at a time. Lock order: the chain table's lock and the page's
// lock are never held together, nor across a plugin call.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor_bridge/codec/messages.hpp"
#include "qor_bridge/layout.hpp"
#include "qor_bridge/region.hpp"
#include "qor_ffi/fd.hpp"
#include "qor_ffi/mach.hpp"
#include "qor_hc_proc/plugin.hpp"
#include "qor_host_child/chain.hpp"
#include "qor_host_child/opts.hpp"
#include "qor_host_child/wire.hpp"

namespace qor_host_child::host {

using chain::ChainArc;
using Page = std::shared_ptr<const qor_bridge::region::ChildPage>;

struct Counters {
  std::atomic<std::uint64_t> stateEmptySets{0};
  std::atomic<std::uint64_t> pageUnwiredBytes{0};
  std::atomic<std::uint64_t> corrIgnored{0};
  std::atomic<std::uint64_t> logSetApplied{0};
  std::atomic<std::uint64_t> logSetRefused{0};
  // Editor windows: opened, closed, shown after the last close, generic
  // views, brought forward again, editor.closed sent, guards armed and
  // states restored by a guard.
  std::atomic<std::uint64_t> windowsOpened{0};
  std::atomic<std::uint64_t> windowsClosed{0};
  std::atomic<std::uint64_t> windowsOnScreen{0};
  std::atomic<std::uint64_t> windowsGeneric{0};
  std::atomic<std::uint64_t> windowsRefronted{0};
  std::atomic<std::uint64_t> editorClosedSent{0};
  std::atomic<std::uint64_t> guardsArmed{0};
  std::atomic<std::uint64_t> guardsRestored{0};
};

class Shared {
 public:
  Shared(Opts opts, wire::WriterRef writer) : opts(std::move(opts)), writer(std::move(writer)) {}

  const Opts opts;
  const wire::WriterRef writer;
  Counters counters;

  /// Any thread: every chain in key order.
  std::vector<ChainArc> all_chains() const;
  std::optional<ChainArc> chain(std::uint64_t key) const;
  bool insert(std::uint64_t key, ChainArc c);
  std::optional<ChainArc> remove(std::uint64_t key);
  std::map<std::uint64_t, ChainArc> take_all();
  std::size_t chain_count() const;
  std::vector<qor_bridge::codec::GenEntry> generations() const;

  Page page() const;
  /// Reader thread, at hello.
  void set_page(Page p);
  /// Marks a plugin operation on the status page (when set) and in the crash breadcrumb.
  void status(qor_bridge::layout::Operation op, std::uint64_t key, std::uint32_t slot, std::string_view name) const;
  void clear_status() const;

 private:
  mutable std::mutex chainsMu_;
  std::map<std::uint64_t, ChainArc> chains_;
  mutable std::mutex pageMu_;
  Page page_;
};
using SharedRef = std::shared_ptr<Shared>;

// ---- posted operations ----

struct OpLoad {
  qor_bridge::codec::ChainLoad meta;
  qor_ffi::Fd fd;
  bool namedInstance = false;
};
struct OpUnload {
  std::uint64_t key = 0;
};
struct OpPrepare {
  std::uint64_t key = 0;
};
struct OpPrepareFresh {
  std::uint64_t key = 0;
};
struct OpStateSet {
  qor_bridge::codec::StateSet meta;
  std::vector<std::byte> blob;
};
struct OpStateGet {
  std::uint64_t id = 0;
  qor_bridge::codec::StateGet meta;
};
struct OpEditorOpen {
  qor_bridge::codec::EditorRef ref;
};
struct OpEditorClose {
  qor_bridge::codec::EditorRef ref;
};
struct OpWorkgroup {
  qor_bridge::codec::WorkgroupAttach meta;
};
struct OpParamList {
  std::uint64_t id = 0;
  qor_bridge::codec::ParamList meta;
};
struct OpParamSet {
  std::uint64_t id = 0;
  qor_bridge::codec::ParamSet meta;
};
struct OpSlotEnabled {
  std::uint64_t id = 0;
  qor_bridge::codec::SlotEnabled meta;
};
struct OpShutdown {
  std::uint64_t id = 0;
};

using Op = std::variant<OpLoad, OpUnload, OpPrepare, OpPrepareFresh, OpStateSet, OpStateGet, OpEditorOpen,
                        OpEditorClose, OpWorkgroup, OpParamList, OpParamSet, OpSlotEnabled, OpShutdown>;

struct Posted {
  wire::Corr corr;
  Op op;
};

/// The unbounded channel from the reader to the message loop.
class Channel {
 public:
  /// Queues `p`; an unload first drops its chain's load and prepares that
  /// are still queued.
  void post(Posted p);
  /// Closes the channel (the reader ended).
  void close();
  /// Waits until `deadline_ms` from now for an operation; none on a time-out.
  /// `closed` is set when the channel is closed and empty.
  std::optional<Posted> wait(std::uint32_t deadline_ms, bool& closed);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Posted> q_;
  bool closed_ = false;
};

// ---- the message loop and its operations ----

/// Main thread: runs until the process ends.
[[noreturn]] void message_thread(Channel& ch, const SharedRef& shared, const qor_ffi::bridge::MachReceive* port);

/// The orderly stop: releases every chain, writes the statistics and
/// counters files, answers the shutdown and ends the process with status 0.
[[noreturn]] void shutdown(Shared& shared, std::uint64_t id);

void load(Shared& shared, OpLoad op, const wire::Corr& corr);
void rebuild(Shared& shared, chain::Chain& c);
/// `rebuild` for chain.prepare: adds what it wired and could not wire to the chain's totals.
void rebuild_counted(Shared& shared, chain::Chain& c);
/// Stops the chain's thread and drops its processors: the thread's samples,
/// or none when the thread did not stop.
std::optional<std::vector<std::uint64_t>> release(Shared& shared, chain::Chain& c);
void fail_load(Shared& shared, std::uint64_t key, std::string_view reason, const wire::Corr& corr);

struct Applied {
  bool ok = false;
  bool touched = false;
  bool empty = false;
  bool partial = false;
};
Applied apply_state(qor_hc_proc::Plugin& plugin, qor_bridge::codec::StateMode mode, std::span<const std::byte> bytes,
                    const std::function<void()>& marker);

struct TooLarge {
  std::uint64_t bytes = 0;
};
struct NotFramed {
  std::string text;
};
using Framed = std::variant<std::vector<std::byte>, TooLarge, NotFramed>;
Framed framed(qor_hc_proc::Plugin& plugin);

/// One polling pass over every hosted plugin.
void poll_plugins(Shared& shared);
std::vector<std::vector<std::string>> slot_notices(const chain::Chain& c);
/// The saturating sum of the hosted slots' latencies, exchanged into the
/// chain's word; latency.changed when it changed.
void refresh_latency(Shared& shared, chain::Chain& c);

/// The path of the editor library next to the executable.
std::string editor_dylib_path();

}  // namespace qor_host_child::host
