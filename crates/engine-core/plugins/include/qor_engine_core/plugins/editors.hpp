#pragma once
// Editor windows of hosted plugins. The child shows them; the engine asks
// it to open and close them, keeps which it believes open per chain slot
// (one table for the composition's chains, one for the arrangement's),
// follows the child's editor events and the chains' life, and tells the
// front-end when a composition editor closed or became unavailable.
// Control thread only; what the tables need of the engine comes through `Env`.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_bridge/supervisor.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::editors {

namespace sv = qor_bridge::supervisor;
using qor_json::Value;
using qor_model::uuid::Uuid;

/// One open editor as the front-end knows it.
struct Open {
  Uuid owner, slot_id;
};

/// (chain key, slot index).
using Pair = std::pair<std::uint64_t, std::uint32_t>;

struct Editors {
  std::map<Pair, Open> open;
  /// Closes the engine asked for whose editorClosed has not come back.
  std::map<Pair, std::uint32_t> closing;
  /// Editors that went with a retired chain, with the plugin's name.
  std::vector<std::pair<Open, std::string>> unload;
  /// Events to publish, in order.
  std::vector<std::pair<std::string, Value>> notices;

  /// The chain is gone: its editors wait to be reported as unloaded.
  void retire_key(std::uint64_t key, const std::vector<std::string>& names);
};

/// The composition's and the arrangement's tables.
struct Tables {
  Editors comp, arr;
};

/// A "plugin.hasEditor" waiting for its slot's chain to be ready.
struct Ask {
  Uuid slot;
  std::chrono::steady_clock::time_point deadline;
  qor_wire::service::Reply reply;
};
/// How long an ask waits for the chain: as long as a parameter read does.
inline constexpr auto kAskWait = std::chrono::seconds(4);

/// Where a slot is hosted, as the editors need it.
struct Hosting {
  std::uint64_t key = 0;
  std::uint32_t pos = 0;
  std::string name;
  bool guard_reset = false;
  /// Hosted and usable, and its plugin reported an editor.
  bool can_show = false;
};

class Env {
 public:
  virtual ~Env() = default;
  virtual std::optional<Hosting> hosting(const Uuid& slot, bool arrangement) const = 0;
  virtual bool running() const = 0;
  /// The supervisor took the command.
  virtual bool send(sv::Command c) = 0;
  /// The slot's index in its owner's chain (track first, then panel bus)
  /// and its own plugin name ("" unless external); none without a project,
  /// owner or slot.
  virtual std::optional<std::pair<std::uint64_t, std::string>> locate(const Open& o) const = 0;
  virtual void publish(std::string_view event, Value params) = 0;
};

bool show(Env& env, Tables& t, const Uuid& owner, const Uuid& slot, std::optional<bool> guard_reset);
void hide(Env& env, Tables& t, const Uuid& slot);
bool show_arr(Env& env, Tables& t, const Uuid& owner, const Uuid& slot);
bool hide_arr(Env& env, Tables& t, const Uuid& slot);
/// Closes every editor chain by chain, publishes; the number of
/// composition editors closed.
std::uint64_t close_all(Env& env, Tables& t);
void publish(Env& env, Tables& t);
void on_event(Env& env, Tables& t, const sv::Event& ev);
void on_arr_event(Env& env, Tables& t, const sv::Event& ev);
void close_superseded(Env& env, Tables& t, const std::vector<std::uint64_t>& keys);
/// Queues "pluginEditorClosed" with a reason, else "pluginEditorUnavailable".
void queue(Env& env, Editors& ed, const Open& o, std::string_view name, std::optional<std::string_view> reason);

}  // namespace qor_engine_core::editors
