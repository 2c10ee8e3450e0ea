// Render jobs' chains on the live host: the opening on the control thread,
// and the messages the render worker sends back (loads, fresh prepares and
// the release).
#include "qor_engine_core/render/open_chains.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "qor_engine_core/plugins/scan_record/resolve.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::render_chains {

namespace mt = qor_model::types;
namespace rj = render_job;
namespace sv = qor_bridge::supervisor;
namespace br = bridge_router;
using qor_model::uuid::Uuid;

namespace {

/// Wakes the control thread after a message; from the control thread itself
/// (a job dropped there) the pump is run anyway, so no wake is needed and
/// none may block on the control's own full channel.
struct Nudge {};

// The job's two-way link: host events arrive through `rx_`, and messages for the control thread go
// into the mailbox that `pump` empties.
class Port final : public rj::JobPort {
 public:
  // The constructing thread is taken to be the control thread, and `post` compares against it, so
  // a Port has to be built there, as `open_plans` does.
  Port(br::JobReceiver rx, std::shared_ptr<Mailbox> mail, qor_wire::service::Waker waker)
      : rx_(std::move(rx)), mail_(std::move(mail)), waker_(std::move(waker)), control_(std::this_thread::get_id()) {}
  std::optional<rj::JobEvent> recv_for(std::chrono::nanoseconds wait) override {
    return rx_.recv_for(std::chrono::duration_cast<sv::Duration>(wait));
  }
  bool closed() const override { return rx_.closed(); }
  void post(rj::ToControl message) override {
    {
      // The lock covers the push alone. The wake comes after it is released, so `pump` finds the
      // message queued and the mutex free.
      std::lock_guard lock(mail_->m);
      mail_->q.push_back(std::move(message));
    }
    if (std::this_thread::get_id() != control_) (void)waker_.wake(Nudge{});
  }

 private:
  br::JobReceiver rx_;
  std::shared_ptr<Mailbox> mail_;
  qor_wire::service::Waker waker_;
  std::thread::id control_;
};

// Either `ref` is set and both texts are empty, or `ref` is empty and `code` and `reason` say why;
// `open_plans` turns the second case into a notice.
struct Resolution {
  std::optional<qor_bridge::plugin::PluginRef> ref;
  std::string code, reason;
};

/// One slot through the scan record; a choice it made is kept for the
/// machine's choices (`take_picks`).
Resolution resolve_slot(const render::RenderDesk& d, const mt::External& x,
                        std::vector<std::tuple<qor_bridge::codec::ScanFormat, std::string, std::string>>& picks) {
  namespace rs = scan_record::resolve;
  const auto& scan = d.plugins->scan;
  const auto& view = scan.view;
  const bool vst3 = x.format == mt::PluginFormat::Vst3;
  const auto format = vst3 ? qor_bridge::codec::ScanFormat::Vst3 : qor_bridge::codec::ScanFormat::Au;
  // The home folder is passed on only when the settings enable the host.
  const std::optional<std::string> home = d.settings.host ? d.settings.real_home : std::nullopt;
  auto got = rs::resolve(vst3 ? view.vst3 : view.au, *view.choices, format, x.identifier, home);
  // Two ways to miss: the resolver's error brings its own code and message, while a success
  // without a ref is given the code "notInScanRecord".
  if (!got) return {std::nullopt, got.error().code, got.error().message};
  if (!got->ref) return {std::nullopt, "notInScanRecord", "the scan record holds no loadable class for it"};
  // The desk is const here, so a new choice is only collected; `take_picks` stores it once all the
  // plans have been walked.
  if (got->new_choice) picks.emplace_back(format, x.identifier, *got->new_choice);
  return {std::move(got->ref), {}, {}};
}

void take_picks(render::RenderDesk& d,
                const std::vector<std::tuple<qor_bridge::codec::ScanFormat, std::string, std::string>>& picks) {
  for (const auto& [format, id, path] : picks) plugin_scan::remember_choice(d.plugins->scan, format, id, path);
}

// Each render chain gets this same layout: two channels in, two out, no tap, and blocks of at most
// `kRenderBlockMax` frames.
qor_bridge::layout::Geometry render_geometry() {
  qor_bridge::layout::Geometry g;
  g.maxFrames = rj::kRenderBlockMax;
  g.chIn = 2;
  g.chOut = 2;
  g.maxMidi = 1024;
  g.maxParams = 64;
  g.tapSlot = qor_bridge::layout::kNoTap;
  return g;
}

}  // namespace

// Three outcomes: monostate when there are no plans or hosting is off, a string with the reason
// when the host is down, admission is refused or the open fails, and otherwise a job that owns its
// release.
Opened open_plans(control::Session& s, render::RenderDesk& d, const std::vector<rj::ChainPlan>& plans,
                  const std::shared_ptr<std::atomic<bool>>& cancel,
                  const std::optional<std::filesystem::path>& package) {
  if (plans.empty() || !d.settings.host) return std::monostate{};
  auto& plugins = *d.plugins;
  auto& live = plugins.live_host;
  if (!live.bridge || !live.bridge->running()) return std::string(kHostNotRunning);
  // Kept from before admission, to be compared with the value after it.
  const std::uint64_t incarnation = live.incarnation;
  // Reads through the inner bridge without a check, so it may be called only inside the branch
  // below that has tested it.
  const auto up = [&] {
    const auto& c = live.bridge->bridge->counters();
    return c.host_state.load() == static_cast<std::uint32_t>(sv::HostState::Up) && c.pid.load() != 0;
  };
  const std::uint32_t pid = live.bridge->bridge ? live.bridge->bridge->counters().pid.load() : 0;
  if (live.bridge->bridge) {
    // A child that died and is not back yet (or was given up) runs nothing.
    if (!up()) return std::string(kHostNotRunning);
    const auto chains = static_cast<std::uint32_t>(plans.size());
    // An installed override decides in place of the machine's memory; the
    // lab's figure stands in for the machine's free memory.
    auto admitted =
        plugins.admission_override ? plugins.admission_override(pid, live.host_chains, chains)
        : d.settings.set_free_bytes
            ? qor_bridge::render::admit_render_set_at({0, *d.settings.set_free_bytes, live.host_chains, chains},
                                                      std::nullopt)
            : qor_bridge::render::admit_render_set_now(pid, live.host_chains, chains);
    if (!admitted) return admitted.error();
    // Admission was judged for the process with `pid`. A changed pid or incarnation, or a state
    // that is no longer Up, means the answer belongs to a host that has gone, so the open is given
    // up.
    const std::uint32_t now = live.bridge->bridge->counters().pid.load();
    if (now != pid || live.incarnation != incarnation || !up())
      return std::string("the plugin host restarted while the render was admitted; render again");
  }

  rj::JobPlugins job;
  std::vector<std::tuple<qor_bridge::codec::ScanFormat, std::string, std::string>> picks;
  for (const auto& p : plans) {
    rj::JobChain ch;
    ch.owner = p.owner;
    ch.spec.geometry = render_geometry();
    ch.spec.role = qor_bridge::codec::Role::Render;
    // `i` is the slot's place in the chain. It tags the states and the parameters, so a slot that
    // does not resolve must keep its place rather than be left out.
    for (std::size_t i = 0; i < p.entries.size(); ++i) {
      const auto& [slot_id, slot] = p.entries[i];
      const auto& x = std::get<mt::External>(slot->kind);
      auto r = resolve_slot(d, x, picks);
      if (r.ref && x.state_ref) ch.states.emplace_back(static_cast<std::uint32_t>(i), x.state_ref->str());
      // What the live plugin was set to over this stored state reaches the
      // render too: the capture has not folded it into a state yet.
      if (const auto held = plugins.host_params.find(slot_id); r.ref && held != plugins.host_params.end()) {
        // Held values count only when they were set over the same stored state the slot names now;
        // a slot without a state matches values held without one. Otherwise they belong to another
        // state and are ignored.
        const std::optional<std::string> state = x.state_ref ? std::optional(x.state_ref->str()) : std::nullopt;
        // The slot's place goes into the top 8 bits and the parameter's index into the low 24:
        // parameter 5 of slot 2 becomes (2 << 24) | 5 = 33554437.
        if (held->second.state == state)
          for (const auto& [index, value] : held->second.values)
            ch.params.emplace_back((static_cast<std::uint32_t>(i) << 24) | index, value);
      }
      // `wait_ready` relies on this notice: a slot that has one may come back unloaded, while one
      // without fails the whole load.
      if (!r.ref) job.notices.push_back(rj::SlotNotice{slot_id, p.owner, r.code, r.reason});
      // This moves the ref out of `r`, so the tests of `r.ref` have to come before it.
      // `spec.slots` and `ch.slots` grow together and share indexes.
      ch.spec.slots.push_back(sv::SlotSpec{std::move(r.ref), true});
      ch.slots.push_back(slot_id);
    }
    if (!ch.params.empty()) {
      // The targets keep the order of `ch.params`; `wait_ready` builds its values in that order
      // too, so position n means the same parameter in both lists.
      auto targets = std::make_shared<std::vector<std::uint32_t>>();
      for (const auto& [target, value] : ch.params) targets->push_back(target);
      ch.spec.targets = std::move(targets);
    }
    job.chains.push_back(std::move(ch));
  }
  // Stored before the open, so the choices are remembered even if the open then fails.
  take_picks(d, picks);
  auto opened = live.bridge->open(job.chains.size(), cancel);
  if (!opened) return opened.error();
  // From here on `keys[c]` stands for `chains[c]`, so the order of the chains must not change.
  job.job = opened->job;
  job.keys = opened->keys;
  // Once the port is set, dropping the job posts a RenderRelease with `job.job`, so the id has to
  // be in place first. The returns above leave the port empty and post nothing.
  job.port = std::make_unique<Port>(std::move(opened->rx), d.render_mail, s.waker);
  job.blobs = plugins.live_process.seeds;
  job.package = package;
  job.config = qor_bridge::render::RenderConfig::from_env();
  job.warmup = rj::warmup_from(std::getenv("QOR_RENDER_WARMUP"));
  return job;
}

// Hosts the whole scene: plans its tracks and buses, opens them through `open_plans`, and adds a
// notice for each track whose clips will not be heard.
Opened open_for(control::Session& s, render::RenderDesk& d, const mt::Scene& scene,
                const std::shared_ptr<std::atomic<bool>>& cancel, const std::optional<std::filesystem::path>& package) {
  auto plans = rj::plan(scene);
  std::set<Uuid> singles, instruments;
  for (const auto& p : plans) {
    // `runs` puts an entry into a plan as it starts it, so `front()` is valid. A lone instrument
    // lands in both sets.
    if (p.entries.size() == 1) singles.insert(p.entries.front().first);
    if (p.instrument) instruments.insert(p.entries.front().first);
  }
  std::vector<rj::SlotNotice> dropped;
  for (const auto& u : clips_unheard(d.plugins->scan.view, singles, instruments, scene.tracks))
    dropped.push_back(
        rj::SlotNotice{u.slot, u.track, "clipsDropped",
                       "audio clips on a track whose instrument takes no audio input: not heard, as in C++"});
  auto opened = open_plans(s, d, plans, cancel, package);
  // The clip notices travel with an opened job only; a monostate or a string goes back unchanged.
  if (auto* job = std::get_if<rj::JobPlugins>(&opened))
    job->notices.insert(job->notices.end(), dropped.begin(), dropped.end());
  return opened;
}

// False means the value is not this module's Nudge and nothing was done.
bool wake(control::Session& s, render::RenderDesk& d, const std::any& value) {
  if (!std::any_cast<Nudge>(&value)) return false;
  pump(s, d);
  return true;
}

// Empties the mailbox and carries out the messages on the bridge in the order they were posted.
void pump(control::Session&, render::RenderDesk& d) {
  std::deque<rj::ToControl> q;
  {
    std::lock_guard lock(d.render_mail->m);
    // Swapping under the lock leaves the slow bridge calls outside it, so a worker can post
    // meanwhile; what it posts waits for the next pump.
    q.swap(d.render_mail->q);
  }
  const auto err = [](const std::string& s) { qor_ffi::console::err("{}", s); };
  for (auto& m : q) {
    auto& live = d.plugins->live_host;
    auto* pb = live.bridge ? &*live.bridge : nullptr;
    // With no bridge there is nothing to pass the message to, so it is dropped.
    if (pb == nullptr) continue;
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, rj::RenderLoad>) {
            std::vector<br::JobChain> chains;
            for (auto& s : x.chains) chains.push_back(br::JobChain{std::move(s)});
            pb->load(x.job, x.keys, std::move(chains), err);
          } else if constexpr (std::is_same_v<T, rj::RenderPrepareFresh>) {
            pb->prepare_fresh(x.job, sv::cmd::PrepareFresh{x.key});
          } else {
            // This branch takes whatever is neither a load nor a fresh prepare and closes the job,
            // so a new kind of message needs its own branch above it.
            pb->close(x.job, err);
          }
        },
        m);
  }
}

}  // namespace qor_engine_core::render_chains
