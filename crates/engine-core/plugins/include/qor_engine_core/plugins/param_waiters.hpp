#pragma once
// The parameters of hosted plugins. Rows 0 and 1 are the slot's host mix
// (from the document); rows 2 and up are the plugin's own, listed by the
// live host. A request that the host must answer waits here as a waiter
// that each tick advances: it finds the chain hosting its slot, lists the
// slot's parameters in pages (keeping their ids for later sets) or sends the
// set, and is answered when the host's events come back or after 4 s.
// Control thread only; what the waiters need of the engine comes through
// `Env`.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_bridge/supervisor.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::ext_params {

namespace sv = qor_bridge::supervisor;
using qor_json::Value;
using qor_model::uuid::Uuid;
using qor_wire::codes::RpcError;
using Clock = std::chrono::steady_clock;
using Result = std::expected<Value, RpcError>;

inline constexpr std::size_t kMaxWaiters = 64;
inline constexpr auto kWait = std::chrono::seconds(4);
inline constexpr std::uint32_t kPage = 256;
inline constexpr std::uint32_t kNoOrder = 4294967295u;

enum class Kind : std::uint8_t { List = 0, Get = 1, Set = 2 };
enum class Outcome : std::uint8_t { Failed = 0, Ok = 1, Pending = 2 };

/// A chain slot of the live host: its chain key and the slot's position.
struct Place {
  std::uint64_t key = 0;
  std::uint32_t pos = 0;
  auto operator<=>(const Place&) const = default;
};

struct Mix {
  float dry = 0, wet = 1;
};

namespace st {
struct Queued {};
struct Listing {
  Place at;
  std::vector<qor_bridge::codec::ParamEntry> rows;
  bool in_flight = false;
  std::uint32_t offset = 0;
  bool total_known = false;
  std::uint32_t total = 0;
  /// Replies to listings sent up to this send (the slot's last set before
  /// the listing began) are older than a set the waiter must read: not taken.
  std::uint64_t after = 0;
};
struct SetSent {
  Place at;
  std::uint32_t plugin_id = 0;
  /// A copy's result: the value the host set there, in its state of
  /// `generation` (0 when unknown).
  struct Took {
    Place at;
    float value = 0;
    std::uint64_t generation = 0;
  };
  /// The other copies the set went to whose results are still out, and
  /// those that took it.
  std::vector<Place> others;
  std::vector<Took> took;
  /// The own chain's result, once in: whether it took the set.
  std::optional<bool> own;
};
}  // namespace st
using St = std::variant<st::Queued, st::Listing, st::SetSent>;

struct Req {
  Kind kind = Kind::List;
  float value = 0;  ///< a set's, clamped to 0..1
  std::uint64_t index = 0;
  Clock::time_point deadline;
  Uuid slot, track;
  std::uint64_t ticket = 0;  ///< names the waiting reply to `Env::answer`
  St st = st::Queued{};
  bool materialize_asked = false;
  Outcome outcome = Outcome::Pending;
  std::uint64_t order = 0;  ///< the order the engine took the requests in
};

/// What the waiters ask of the engine.
class Env {
 public:
  virtual ~Env() = default;
  virtual Clock::time_point now() const = 0;
  /// The slot's host mix in the current document (0 and 1 when it is no
  /// external slot or is gone).
  virtual Mix mix(const Uuid& slot) const = 0;
  /// Whether the engine has a plugin bridge, and whether its host runs.
  virtual bool has_bridge() const = 0;
  virtual bool running() const = 0;
  /// The child answered its hello (its protocol is known).
  virtual bool hello_known() const = 0;
  /// A composition live chain lists the slot and marks it not hosted.
  virtual bool not_hosted(const Uuid& slot) const = 0;
  /// The loaded, usable composition chain that hosts the slot, if any.
  virtual std::optional<Place> live(const Uuid& slot) const = 0;
  /// Every loaded chain (both chain sets) that holds the slot.
  virtual std::vector<Place> instances(const Uuid& slot, const Uuid& track) const = 0;
  /// The chain at the place is in its table and nothing replaces it: what
  /// its plug-in holds plays on.
  virtual bool plays_on(Place at) const = 0;
  /// A document is open, the track exists and is dormant.
  virtual bool dormant(const Uuid& track) const = 0;
  virtual void materialize(const Uuid& track) = 0;
  /// The supervisor took the command.
  virtual bool send(sv::Command c) = 0;
  /// A parameter of that chain slot was set in the host, in its state of
  /// `generation` (0 when unknown).
  virtual void host_param_set(std::uint64_t key, std::uint32_t slot, std::uint64_t generation) = 0;
  /// The host confirmed a set of row `index` (2 and up) of the slot to `value`.
  virtual void param_confirmed(const Uuid& slot, std::uint64_t index, float value) = 0;
  virtual void answer(std::uint64_t ticket, Result r) = 0;
};

/// The waiters and the listed ids of chain slots.
class ExtParams {
 public:
  /// A waiter for the request; ENGINE_BUSY "tooManyWaiting" when 64 wait.
  /// The waiters are ticked at once (the answer may already be given).
  void start(Env& env, Kind kind, float value, std::uint64_t index, const Uuid& slot, const Uuid& track,
             std::uint64_t ticket);
  void tick(Env& env);
  void on_event(Env& env, const sv::Event& ev);
  bool waiting() const { return !waiters_.empty(); }
  const std::vector<Req>& waiters() const { return waiters_; }
  /// The sets on the slot with no outcome yet fail; the next tick answers them.
  void fail_sets(const Uuid& slot) {
    for (auto& r : waiters_)
      if (r.kind == Kind::Set && r.slot == slot && r.outcome == Outcome::Pending) r.outcome = Outcome::Failed;
  }
  const std::vector<std::uint32_t>* ids(Place p) const;
  /// The chain is gone from the host (down or unloaded): the ids listed of
  /// its slots go with it, as no later chain takes its key.
  void forget_chain(std::uint64_t key);

 private:
  /// False when the waiter was answered.
  bool advance(Env& env, Req& r);
  /// False when the waiter was answered.
  bool send_set(Env& env, Req& r, Place at, const std::vector<std::uint32_t>& ids);
  /// Whether a sent set is answered now (none: not yet): failed, or the
  /// copy that took it and plays on, or that carries it into the chains
  /// that replace it. `result`: the result just in.
  static std::optional<std::optional<st::SetSent::Took>> decided(const Env& env, const st::SetSent& s,
                                                                 const st::SetSent::Took& result);

  /// A set of the slot taken before `r` has not gone to the host yet.
  bool set_unsent_before(const Req& r) const;

  std::vector<Req> waiters_;
  std::map<Place, std::shared_ptr<const std::vector<std::uint32_t>>> ids_;
  std::uint64_t taken_ = 0;
  /// Each listing and set sent to the host is numbered; the host answers
  /// in order, so a listing's reply is the oldest one out at its place.
  std::uint64_t sends_ = 0;
  std::map<Place, std::deque<std::pair<std::uint64_t, std::uint32_t>>> lists_out_;  ///< (send, offset)
  std::map<Uuid, std::uint64_t> last_set_;  ///< per slot: the send of its last set
};

/// ENGINE_BUSY "The plugin's parameters are not available yet (" reason "); retry".
RpcError busy(std::string_view reason);
/// The failure of a set: INTERNAL_ERROR "Failed to set parameter".
RpcError set_failed();
/// One parameter row of a list answer.
Value row(std::string_view name, std::uint64_t index, float value);
/// The listed entries: automatable ones with an order, by order (stable).
std::vector<qor_bridge::codec::ParamEntry> listed(std::vector<qor_bridge::codec::ParamEntry> rows);
/// Display names of listed entries: repeated names counted, empty ones "Unnamed " order+1.
std::vector<std::string> tracktion_names(const std::vector<qor_bridge::codec::ParamEntry>& entries);
/// The host mix rows, then one per listed entry.
Value rows(Mix mix, const std::vector<qor_bridge::codec::ParamEntry>& entries);
/// The row at `index` as a get answers it, or {"error": "Parameter index out of range"}.
Value single(const Value& rows, std::uint64_t index);

}  // namespace qor_engine_core::ext_params

namespace qor_engine_core::ext_params {

/// What the engine control keeps: the waiters and the replies they owe.
struct Waiting {
  ExtParams params;
  std::map<std::uint64_t, qor_wire::service::Reply> replies;
  std::uint64_t next_ticket = 1;
};

}  // namespace qor_engine_core::ext_params
