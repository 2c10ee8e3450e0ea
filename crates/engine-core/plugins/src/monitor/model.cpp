// The master monitor's model: rebuilds, the host's reactions, the tick and
// the retirement of old chains.
#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <variant>

#include "qor_bridge/qorp.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/plugins/bridge_router/exchange.hpp"
#include "qor_engine_core/plugins/monitor.hpp"
#include "qor_legacy_state/state.hpp"

namespace qor_engine_core::monitor {

using qor_json::Object;

namespace {

MSlot* slot_of(std::vector<MSlot>& slots, std::uint64_t serial) {
  auto it = std::find_if(slots.begin(), slots.end(), [&](const MSlot& s) { return s.serial == serial; });
  return it == slots.end() ? nullptr : &*it;
}

void take_link(Playing& p, std::shared_ptr<qor_bridge::rt::ChainLink> link) {
  p.link = std::move(link);
  // The graph's view carries the exchange the Bridge op visits the chain through.
  p.graph_link = p.link ? bridge_router::graph_link(p.link, instance_of(p.key, p.returns)) : nullptr;
}

void state_read(Monitor& m, Env& env, const sv::ev::StateRead& x) {
  // A read that brought no bytes does not wipe the state the slot holds.
  if (x.bytes && m.playing && x.key == m.playing->key && x.slot < m.playing->serials.size()) {
    const std::uint64_t serial = m.playing->serials[x.slot];
    if (MSlot* s = slot_of(m.slots, serial)) s->state = x.bytes;
    if (m.build)
      if (MSlot* s = slot_of(m.build->slots, serial)) s->state = x.bytes;
  }
  auto r =
      std::find_if(m.reads.begin(), m.reads.end(), [&](const Read& w) { return w.key == x.key && w.slot == x.slot; });
  if (r != m.reads.end()) {
    const std::string text = legacy_b64(x.bytes, r->format).value_or(std::string());
    m.answers.emplace_back(r->reply, Value(Object{{"state", Value(text)}}));
    m.reads.erase(r);
  }
  if (m.build && !m.build->loading && x.key == m.build->key) {
    m.build->outstanding.erase(x.slot);
    if (m.build->outstanding.empty()) start_load(m, env);
  }
}

/// A chain change the graph crosses over, beside the latency of the chain
/// that leaves it (none when it leaves the mix).
void cross_over(Monitor& m, Env& env, std::optional<std::uint32_t> leaving) {
  const std::uint32_t block = env.block_frames();
  const std::uint32_t coming = latency(m, block).value_or(0);
  m.crossing = Crossing{env.now(), std::nullopt,
                        std::uint64_t{std::max(coming, leaving.value_or(0))} + kCrossoverBlocks * block};
}

/// The new chain is ready: it takes over from the old one.
void swap(Monitor& m, Env& env, const sv::ev::ChainReady& x) {
  const auto leaving = latency(m, env.block_frames());
  Build b = std::move(*m.build);
  m.build.reset();
  const std::size_t n = std::min(b.slots.size(), x.slots.size());
  for (std::size_t i = 0; i < n; ++i) {
    b.slots[i].latency = x.slots[i].latency;
    b.slots[i].has_editor = x.slots[i].has_editor;
  }
  std::optional<std::uint64_t> old = m.playing ? std::optional(m.playing->key) : std::nullopt;
  Playing p;
  for (const auto& s : b.slots) p.serials.push_back(s.serial);
  p.key = b.key;
  take_link(p, x.link);
  p.reported = x.link ? x.link->latency : 0;
  m.playing = std::move(p);
  if (old) retire(m, env, *old);
  m.slots = std::move(b.slots);
  m.down = m.given_up = false;
  cross_over(m, env, leaving);
  m.events.emplace_back("masterMonitorChanged", changed(b.op));
  if (b.reply) m.answers.emplace_back(b.reply, std::move(b.answer));
}

/// The host loaded the hosted chain again (after a restart, say).
void reloaded(Monitor& m, Env& env, const sv::ev::ChainReady& x) {
  auto& p = *m.playing;
  if (m.down) ++p.returns;
  take_link(p, x.link);
  p.reported = x.link ? x.link->latency : 0;
  const std::size_t n = std::min(p.serials.size(), x.slots.size());
  for (std::size_t k = 0; k < n; ++k)
    if (MSlot* s = slot_of(m.slots, p.serials[k])) {
      s->latency = x.slots[k].latency;
      s->has_editor = x.slots[k].has_editor;
    }
  // A chain that came back from going down lost what the user set since
  // its load: the stored states go out again.
  if (m.down)
    for (std::size_t k = 0; k < p.serials.size(); ++k)
      if (const MSlot* s = slot_of(m.slots, p.serials[k]); s != nullptr && s->state)
        (void)env.send(
            sv::cmd::SetState{p.key, sv::StateBlob{s->state, ++m.state_generation, static_cast<std::uint32_t>(k)}});
  m.down = m.given_up = false;
}

}  // namespace

Value changed(std::string_view op) { return Value(Object{{"op", Value(op)}}); }

std::optional<std::uint32_t> hosted_at(const Monitor& m, std::uint64_t serial) {
  if (!m.playing) return std::nullopt;
  const auto& s = m.playing->serials;
  const auto it = std::find(s.begin(), s.end(), serial);
  if (it == s.end()) return std::nullopt;
  return static_cast<std::uint32_t>(it - s.begin());
}

std::optional<RpcError> busy(const Monitor& m, const Env& env) {
  // A crossover runs only while the output does; one whose plan was never
  // published is given a second.
  const auto crosses = [&](const Crossing& c) {
    if (!env.output_running()) return false;
    if (!c.from) return env.now() - c.made < std::chrono::seconds(1);
    return env.frame() < *c.from + c.frames;
  };
  if (!m.build && !(m.crossing && crosses(*m.crossing))) return std::nullopt;
  return RpcError::typed("MONITOR_BUSY", "The master monitor chain is being rebuilt; try again",
                         Value(Object{{"retryable", Value(true)}}));
}

void empty_chain(Monitor& m, Env& env, std::string_view op) {
  if (m.playing) {
    const auto key = m.playing->key;
    const auto leaving = latency(m, env.block_frames());
    m.playing.reset();
    retire(m, env, key);
    cross_over(m, env, leaving);
  }
  m.slots.clear();
  m.down = m.given_up = false;
  env.recompile();
  env.publish("masterMonitorChanged", changed(op));
}

void rebuild(Monitor& m, Env& env, std::vector<MSlot> slots, std::string op, Ticket reply, Value answer,
             std::optional<std::uint64_t> new_serial) {
  if (slots.empty()) {
    empty_chain(m, env, op);
    env.answer(reply, std::move(answer));
    return;
  }
  Build b;
  b.new_serial = new_serial;
  b.slots = std::move(slots);
  b.reply = reply;
  b.answer = std::move(answer);
  b.op = std::move(op);
  if (m.playing && !m.down) {
    // The old chain's states are read first, so the new one starts from
    // what the user hears now.
    b.key = m.playing->key;
    for (std::uint32_t j = 0; j < m.playing->serials.size(); ++j)
      if (env.send(sv::cmd::GetState{b.key, j})) b.outstanding.insert(j);
  }
  const bool reads = !b.outstanding.empty();
  b.deadline = env.now() + kReadsWait;
  m.build = std::move(b);
  if (!reads) start_load(m, env);
}

void start_load(Monitor& m, Env& env) {
  ++m.chain_counter;
  if (!m.build) return;
  Build& b = *m.build;
  b.loading = true;
  b.key = m.chain_counter | kKeyBit;
  b.outstanding.clear();
  b.deadline = env.now() + std::chrono::seconds(kLoadWaitSeconds);
  sv::ChainSpec spec;
  spec.key = b.key;
  for (std::uint32_t i = 0; i < b.slots.size(); ++i) {
    const auto& s = b.slots[i];
    spec.slots.push_back(sv::SlotSpec{s.plugin, s.enabled});
    if (s.state) spec.states.push_back(sv::StateBlob{s.state, 0, i});
  }
  spec.geometry.maxFrames = env.block_frames();
  spec.geometry.chIn = 2;
  spec.geometry.chOut = 2;
  spec.geometry.maxMidi = 1024;
  spec.geometry.maxParams = 64;
  spec.geometry.tapSlot = qor_bridge::layout::kNoTap;
  spec.targets = std::make_shared<const std::vector<std::uint32_t>>();
  if (!env.send(sv::cmd::LoadChain{std::move(spec)})) {
    // The host never took the load: there is nothing to unload.
    b.loading = false;
    fail_build(m, env, "the plugin host is busy");
  }
}

void fail_build(Monitor& m, Env& env, std::string_view reason) {
  if (!m.build) return;
  Build b = std::move(*m.build);
  m.build.reset();
  if (b.loading) (void)env.send(sv::cmd::UnloadChain{b.key});
  const MSlot* added = b.new_serial ? slot_of(b.slots, *b.new_serial) : nullptr;
  std::string message = added != nullptr ? fmt::format("Failed to instantiate {}: {}", added->name, reason)
                                         : fmt::format("Failed to rebuild the master monitor chain: {}", reason);
  if (b.reply) m.answers.emplace_back(b.reply, std::unexpected(facade::internal(std::move(message))));
}

void retire(Monitor& m, Env& env, std::uint64_t key) {
  (void)env.send(sv::cmd::CloseEditor{key, std::nullopt});
  m.retired.emplace_back(key, std::nullopt);
}

bool on_event(Monitor& m, Env& env, const sv::Event& event) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sv::ev::ChainReady>) {
          if (m.build && m.build->loading && x.key == m.build->key) {
            if (const auto serial = m.build->new_serial) {
              const auto& news = m.build->slots;
              const auto at =
                  std::find_if(news.begin(), news.end(), [&](const MSlot& s) { return s.serial == *serial; });
              const auto p = static_cast<std::size_t>(at - news.begin());
              if (at == news.end() || p >= x.slots.size() || !x.slots[p].loaded) {
                fail_build(m, env, "the plugin did not load");
                return false;
              }
            }
            swap(m, env, x);
            return true;
          }
          if (m.playing && x.key == m.playing->key) {
            reloaded(m, env, x);
            return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, sv::ev::ChainDown>) {
          if (m.build && m.build->loading && x.key == m.build->key) {
            fail_build(m, env, "the plugin host stopped");
            return false;
          }
          if (m.playing && x.key == m.playing->key) {
            // A death the host is respawned after: silent until it is back.
            m.down = true;
            m.given_up = false;
            return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, sv::ev::StateRead>) {
          state_read(m, env, x);
          return false;
        } else if constexpr (std::is_same_v<T, sv::ev::StateApplied>) {
          auto a = std::find_if(m.applies.begin(), m.applies.end(), [&](const Apply& w) {
            return w.key == x.key && w.slot == x.slot && w.generation == x.generation;
          });
          if (a != m.applies.end()) {
            m.answers.emplace_back(a->reply, facade::success(x.ok));
            m.applies.erase(a);
          }
          return false;
        } else if constexpr (std::is_same_v<T, sv::ev::EditorClosed>) {
          // What the user changed in the editor becomes the stored state.
          (void)env.send(sv::cmd::GetState{x.key, x.slot});
          return false;
        } else if constexpr (std::is_same_v<T, sv::ev::DepthChange> || std::is_same_v<T, sv::ev::LatencyChanged>) {
          if (!m.playing || x.key != m.playing->key) return false;
          take_link(*m.playing, x.link);
          return true;
        } else {
          return false;
        }
      },
      event);
}

void tick(Monitor& m, Env& env) {
  // No respawn will bring back a chain that is down with its host given
  // up: its silence would hold the whole output, so the mix passes by. A
  // revived host loads it again, and it is silent until then, as after
  // any respawn.
  if (const bool gone = m.playing && m.down && env.given_up(); gone != m.given_up) {
    m.given_up = gone;
    env.recompile();
  }
  const auto now = env.now();
  if (m.build && now >= m.build->deadline) {
    if (!m.build->loading) start_load(m, env);
    else fail_build(m, env, fmt::format("not ready within {} s", kLoadWaitSeconds));
  }
  for (auto it = m.reads.begin(); it != m.reads.end();) {
    if (now < it->deadline) {
      ++it;
      continue;
    }
    m.answers.emplace_back(it->reply, Value(Object{{"state", Value("")}}));
    it = m.reads.erase(it);
  }
  for (auto it = m.applies.begin(); it != m.applies.end();) {
    if (now < it->deadline) {
      ++it;
      continue;
    }
    m.answers.emplace_back(it->reply, facade::success(false));
    it = m.applies.erase(it);
  }
  for (auto& [name, data] : std::exchange(m.events, {})) env.publish(name, std::move(data));
  for (auto& [reply, r] : std::exchange(m.answers, {})) env.answer(reply, std::move(r));

  auto retired = std::exchange(m.retired, {});
  for (const auto& [key, at] : retired) {
    bool unload = true;
    if (!at) unload = !env.playback();
    else if (!env.output_running()) unload = true;
    else if (env.frame() < *at) unload = false;
    // Whichever return of the chain a plan still plays, it plays the one
    // chain the host holds.
    else unload = !(env.playback() && env.plan_holds(key, kReturnsBits));
    if (!unload) {
      m.retired.emplace_back(key, at);
      continue;
    }
    if (!env.send(sv::cmd::UnloadChain{key})) m.retired.emplace_back(key, env.frame());
  }
}

void stamp(Monitor& m, std::uint64_t frame, std::uint64_t settle) {
  for (auto& r : m.retired)
    if (!r.second) r.second = frame;
  if (m.crossing && !m.crossing->from) {
    m.crossing->from = frame;
    m.crossing->frames += settle;
  }
}

bool pending(const Monitor& m) { return m.build || !m.reads.empty() || !m.applies.empty(); }

std::optional<std::string> legacy_b64(const Bytes& bytes, std::uint8_t format) {
  if (!bytes) return std::nullopt;
  auto state = qor_bridge::qorp::decode(*bytes);
  if (!state) return std::nullopt;
  namespace juce = qor_legacy_state::juce;
  std::string text;
  if (format == 0) {
    const auto* v = std::get_if<qor_bridge::qorp::Vst3Chunks>(&*state);
    if (v == nullptr) return std::nullopt;
    const auto form = juce::write_vst3(v->component, v->controller);
    text = juce::to_base64(form);
  } else {
    const auto* au = std::get_if<qor_bridge::qorp::AuPlist>(&*state);
    if (au == nullptr) return std::nullopt;
    text = juce::to_base64(au->bytes);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> latency(const Monitor& m, std::uint32_t block) {
  if (!m.playing || m.down) return std::nullopt;
  const auto& p = *m.playing;
  std::uint32_t sum = 0;
  for (const auto serial : p.serials) {
    const auto it = std::find_if(m.slots.begin(), m.slots.end(), [&](const MSlot& s) { return s.serial == serial; });
    if (it != m.slots.end() && it->enabled) sum += it->latency;
  }
  // What the host announced for the whole chain since it last reported its slots.
  if (p.link && p.link->latency != p.reported) {
    const std::int64_t moved = std::int64_t{sum} + p.link->latency - p.reported;
    sum = static_cast<std::uint32_t>(std::max<std::int64_t>(moved, 0));
  }
  const std::uint32_t depth = p.link ? p.link->depth : 0;
  return sum + block * depth;
}

std::shared_ptr<const qor_graph::bridge::ChainLink> link(const Monitor& m) {
  // A chain whose host went down stays in the path and plays silence, as a
  // track's does: a mix let by while the host is back for the tracks'
  // chains but not yet for this one would be heard ahead of its return,
  // which comes its latency later.
  if (!m.playing || m.given_up) return nullptr;
  return m.playing->graph_link;
}

}  // namespace qor_engine_core::monitor
