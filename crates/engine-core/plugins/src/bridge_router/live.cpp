// The live plugin host on the control side: the supervisor's start, the
// render jobs' share of its commands, the event pump's host-wide events and
// the shutdown.
#include "qor_engine_core/plugins/bridge_router/live.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <variant>

#include "qor_ffi/console.hpp"
#include "qor_log/quoted.hpp"

namespace qor_engine_core::bridge_router {

namespace {
// Bounds how many events one pump takes, so a flood cannot hold the control thread; the rest stay
// queued for a later pump.
constexpr std::size_t kBatch = 1024;
}  // namespace

// Each optional lab value replaces a setting of the created configuration only when present.
sv::Config bridge_config(const plugin_host::LiveConfig& live) {
  auto c = sv::Config::create(live.program, static_cast<double>(live.sample_rate));
  c.role = live.role;
  c.crash_log_dir = live.crash_dir;
  if (live.lab_restart_delay) {
    const auto d = std::chrono::duration_cast<sv::Duration>(*live.lab_restart_delay);
    // The delay doubles at each step: 100 ms gives 100, 200 and 400 ms.
    c.restart_delays = {d, 2 * d, 4 * d};
  }
  if (live.lab_stable_after) c.stable_after = std::chrono::duration_cast<sv::Duration>(*live.lab_stable_after);
  if (live.lab_hello_deadline) c.hello_deadline = std::chrono::duration_cast<sv::Duration>(*live.lab_hello_deadline);
  if (live.lab_depth_bucket) c.depth_settings.window = *live.lab_depth_bucket;
  return c;
}

// The flag is shared with pump, which clears it. Three events sent before the next pump cause one
// wake, because only the first finds the flag false.
void wake_control(sv::EventChannel& events, std::shared_ptr<std::atomic<bool>> pending,
                  qor_wire::service::Waker waker) {
  // A host answer reaches its waiting request at once instead of at the
  // next tick; wakes coalesce, since each one pumps every queued event.
  events.on_sent([pending = std::move(pending), w = std::move(waker)] {
    if (!pending->exchange(true, std::memory_order_acq_rel)) (void)w.wake(HostWake{});
  });
}

std::expected<PluginBridge, std::string> start_bridge(const plugin_host::LiveConfig& live,
                                                      std::optional<qor_wire::service::Waker> waker) {
  auto c = bridge_config(live);
  auto events = std::make_shared<sv::EventChannel>(static_cast<std::size_t>(c.event_capacity));
  auto pending = std::make_shared<std::atomic<bool>>(false);
  // The wake hook is installed before the supervisor starts, so events sent during the start
  // already wake the control.
  if (waker) wake_control(*events, pending, std::move(*waker));
  auto b = sv::Bridge::start(std::move(c), events);
  if (!b) return std::unexpected(b.error().text());
  PluginBridge pb;
  pb.events = std::move(events);
  pb.wake_pending = std::move(pending);
  pb.bridge.emplace(std::move(*b));
  return pb;
}

// An empty result means the command was taken; a returned command was refused. Callers therefore
// treat a true result as failure. With neither a bridge nor a sender, the command comes straight
// back.
std::optional<sv::Command> PluginBridge::send(sv::Command c) {
  if (bridge) return bridge->send(std::move(c));
  if (sender) return sender(std::move(c));
  return c;
}

std::expected<Router::Opened, std::string> PluginBridge::open(std::size_t n, Cancel cancel) {
  if (!running()) return std::unexpected(std::string("the plugin host is not running"));
  return router.open(n, std::move(cancel));
}

void PluginBridge::close(std::uint64_t job, const ErrLine& err) { unload(router.close(job), err); }

// A refused unload is reported for its key and the loop goes on with the others.
void PluginBridge::unload(const std::vector<std::uint64_t>& keys, const ErrLine& err) {
  if (!running()) return;
  for (auto key : keys)
    if (send(sv::cmd::UnloadChain{key}))
      err(
          fmt::format("qor-core: render set 0x{:x} could not be unloaded (the plugin host is busy); it stays "
                      "loaded, unused, until the host restarts",
                      key));
}

// Keys and chains are paired by position up to the shorter list: three keys and two chains load
// two.
void PluginBridge::load(std::uint64_t job, const std::vector<std::uint64_t>& keys, std::vector<JobChain> chains,
                        const ErrLine& err) {
  if (!router.holds(job) || !running()) return;
  const std::size_t n = std::min(keys.size(), chains.size());
  for (std::size_t i = 0; i < n; ++i) {
    chains[i].spec.key = keys[i];
    if (send(sv::cmd::LoadChain{std::move(chains[i].spec)})) {
      // The failure is recorded while the job is still open; closing it then unloads the keys the
      // router gives back, since earlier chains may already have been sent.
      router.fail(job, "the plugin host is busy");
      close(job, err);
      return;
    }
  }
}

void PluginBridge::prepare_fresh(std::uint64_t job, sv::cmd::PrepareFresh request) {
  if (!router.holds(job) || !running()) return;
  // Unlike load, a refusal here marks the job failed but leaves it open.
  if (send(request)) router.fail(job, "the plugin host is busy");
}

void PluginBridge::shutdown(const ErrLine& err) {
  // The unloads are sent first, while the bridge still takes commands.
  unload(router.close_all(), err);
  // Nobody takes events any more: the supervisor's last ones are dropped
  // (their records still written) rather than waited on by a full channel.
  if (events) events->close();
  if (bridge) sv::Bridge::shutdown(std::move(*bridge));
  // A moved-from optional still counts as engaged, so without this reset send would go on using
  // the bridge that was shut down.
  bridge.reset();
  sender = nullptr;
}

void project_opened(Live& live) {
  // The flag clears only when the revive command was taken; if it was refused, the next project
  // opening tries again.
  if (live.exhausted && live.bridge && !live.bridge->send(sv::cmd::Revive{})) live.exhausted = false;
}

namespace {

// Besides printing, this keeps the exhausted flag: a started child clears it and the exhausted
// event sets it. Event types not named here pass silently.
void host_line(Live& live, const Lines& lines, const sv::Event& ev) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sv::ev::ChildUp>) {
          live.exhausted = false;
          lines.out(fmt::format("qor-core: plugin host up (pid {}, host {})", x.pid, qor_log::quoted(x.host)));
        } else if constexpr (std::is_same_v<T, sv::ev::HostRestarted>) {
          lines.err(fmt::format("qor-core: plugin host restarted ({})", x.reason.word()));
        } else if constexpr (std::is_same_v<T, sv::ev::Exhausted>) {
          live.exhausted = true;
          lines.err("qor-core: plugin host EXHAUSTED: not respawned until a project is opened again");
        } else if constexpr (std::is_same_v<T, sv::ev::ChildExited>) {
          lines.err(fmt::format("qor-core: plugin host pid {} exited ({})", x.pid, x.status));
        }
      },
      ev);
}

}  // namespace

// Works in two passes: it drains and routes the queue, then prints and handles what the router
// gave back. Handlers therefore see the pid and incarnation as the whole batch left them: after up
// with pid 10, exit, up with pid 12, even the first event's handler finds 12.
void pump(Live& live, const Lines& lines, const std::function<void(const sv::Event&)>& handle) {
  if (!live.bridge || !live.bridge->events) return;
  auto& pb = *live.bridge;
  // Cleared before the drain: an event queued after it wakes the control again.
  if (pb.wake_pending) pb.wake_pending->store(false, std::memory_order_release);
  std::vector<sv::Event> kept;
  std::vector<std::uint64_t> closed;
  for (std::size_t n = 0; n < kBatch; ++n) {
    auto ev = pb.events->try_recv();
    if (!ev) break;
    // Read before routing, which moves the event away.
    if (const auto* up = std::get_if<sv::ev::ChildUp>(&*ev)) {
      live.incarnation = up->incarnation;
      live.pid = up->pid;
    }
    if (std::holds_alternative<sv::ev::ChildExited>(*ev)) live.pid.reset();
    if (auto back = pb.router.route(std::move(*ev), closed)) kept.push_back(std::move(*back));
  }
  // Keys the router listed as closed while routing are unloaded before any handler runs.
  pb.unload(closed, lines.err);
  // The loop reads a local list, so a handler that drops the bridge does not invalidate it.
  for (const auto& ev : kept) {
    host_line(live, lines, ev);
    if (handle) handle(ev);
  }
}

}  // namespace qor_engine_core::bridge_router
