#pragma once
// The supervisor: one loop on "qor-bridge-super" that owns the live child.
// A pass waits for one inbound item (at most one tick), handles it, then runs
// the tick's time-driven work. lifecycle.cpp holds spawn, hello, deaths,
// blame and wedges; routing.cpp the requests, replies and events.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "supervisor/state.hpp"

namespace qor_bridge::supervisor {

class Supervisor {
 public:
  Supervisor(Config config, std::shared_ptr<EventChannel> events, std::shared_ptr<Shared> shared);
  /// Supervisor thread: runs until stopped.
  void run(InboundRx rx);

  // lifecycle.cpp
  void spawn();
  /// A given-up host starts again with a fresh budget (cmd::Revive).
  void revive();
  void death_as(DeathReason reason, bool no_blame, bool give_up);
  void protocol_fault(const std::string& text);
  void on_hello(const codec::Frame& reply);

  // routing.cpp
  /// Queues one request (dropped without a usable child; the hello needs
  /// only a child not being killed) and flushes.
  void request(std::uint16_t kind, std::string meta, Pending pending, qor_ffi::Fd fd = {},
               std::vector<std::byte> blob = {});
  void flush();
  void emit(Event event);
  void send_log_set(std::uint64_t levels, std::optional<std::uint64_t> expires_ms);
  bool send_state(std::uint64_t key, const StateBlob& state);

 private:
  // loop
  bool handle(Inbound item);  ///< false: leave the loop
  bool on_request(in::Request& r);
  bool on_frame(in::Frame& f);
  void on_reader_end(const in::End& e);
  void reader_end_kind(const in::End& e);
  bool on_exit(const in::Exit& e);
  bool tick();  ///< false: leave the loop
  void log_levels_step();
  void stop_now();

  // lifecycle.cpp
  void spawn_failed(const std::string& text);
  void restart_budget(bool give_up, bool& exhausted);
  std::optional<std::pair<std::pair<std::uint64_t, std::uint32_t>, std::string>> culprit(
      std::optional<std::uint64_t> wedged);
  std::string status_description() const;
  void mach_tick();
  void stable_tick();
  void slow_op_tick();
  void wedge_tick();
  void counters_tick();
  void publish_wired();

  // routing.cpp
  void handle_command(Command& c);
  void on_reply(const codec::Frame& f);
  void on_event(const codec::Frame& f);
  void on_state_get(const codec::Frame& f, const Pending& p);
  void read_arrived(std::uint64_t key, std::uint32_t slot, std::uint64_t generation,
                    std::shared_ptr<const std::vector<std::byte>> bytes, bool burst, std::uint64_t token);
  void on_param_list(const codec::Frame& f, const Pending& p);
  void on_param_set(const codec::Frame& f, const Pending& p);
  void on_log_set(const codec::Frame& f, const Pending& p);
  void on_slot_enabled(const codec::Frame& f);
  /// A set confirmed on a slot reaches the slots that carry it.
  void carry_set(std::uint64_t key, std::uint32_t slot, std::uint32_t id, float value, int depth = 0);
  /// A chain unloaded: what carried into it carries on into the chains that
  /// took its slots over; its own slots' carries go once no set of theirs
  /// awaits its answer.
  void forget_carries(std::uint64_t key);
  bool usable() const;
  SlotRec* slot_of(std::uint64_t key, std::uint32_t slot);

  // chains.cpp
  bool chain_command(Command& c);           ///< false: not a chain command
  bool chain_event(const codec::Frame& f);  ///< false: not a chain event
  void load_chain(std::uint64_t key);
  void reload(std::uint64_t key);
  void maybe_ready(std::uint64_t key);
  std::vector<ReadySlot> notice_slots(std::uint64_t key) const;
  bool replace_notices(std::uint64_t key, const std::vector<std::vector<std::string>>& lists);
  ev::Link link_of(std::uint64_t key) const;
  void on_chain_loaded(const codec::ChainLoaded& e);
  void on_state_applied(const codec::StateApplied& e);
  void on_reactivated(const codec::SlotReactivated& e);
  void on_reload_read(const codec::Frame& f, const Pending& p);
  void due_reloads();
  void depth_tick();

  // burst.cpp
  void start_burst(const cmd::StartBurst& b);
  void on_generations(const codec::Frame& f, const Pending& p);
  void pump_burst();
  /// Ends the running burst and emits its Burst event; the pairs left unread.
  std::vector<SlotKey> finish_burst(bool superseded = false);
  bool burst_read(const Pending& p) const { return p.burst && burst_ && burst_->token == p.token; }

  bool quarantined(std::uint64_t key, std::uint32_t slot) const { return quarantine_.contains({key, slot}); }

 public:
  Time now() const;
  std::uint64_t next_token();

  Config cfg_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<Shared> shared_;
  ControlCounters& ctr_;
  std::map<std::uint64_t, ChainRec> chains_;
  std::optional<ChildRec> child_;
  std::uint64_t incarnations_ = 0;
  std::uint32_t restart_count_ = 0;
  std::optional<Time> restart_at_;
  bool stopping_ = false;
  std::optional<Instant> stop_at_;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> last_culprit_;
  std::uint32_t strikes_ = 0;
  std::set<std::pair<std::uint64_t, std::uint32_t>> quarantine_;
  std::optional<std::uint64_t> wedged_;
  std::vector<RestartedSlot> restarted_;
  DeathReason last_reason_;
  bool restart_notice_ = false;  ///< a death left a HostRestarted to send once every chain is ready
  std::vector<Reload> reloads_;
  std::optional<BurstRec> burst_;
  /// Slots of replaced chains -> the slots of their new chains that carry
  /// their confirmed parameter sets.
  std::map<SlotKey, std::vector<SlotKey>> carried_to_;
  Time next_generations_{}, generations_until_{}, next_depth_{};
  std::uint64_t rng_ = 1;
  std::uint64_t log_generation_ = 0;
  std::uint64_t child_wired_ = 0, child_unwired_ = 0;
  std::optional<std::string> corr_;  ///< the request being served
  std::uint64_t next_id_ = 1;
};

}  // namespace qor_bridge::supervisor
