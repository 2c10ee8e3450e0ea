// The chain-state blob reader: the "qor-chain-blobs" thread reads the stored
// states a chain load or a single state send needs from the package, so the
// control thread never reads a file, and the control's handlers of its
// answers send the loads and states to the host.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "live_chains/internal.hpp"
#include "qor_engine_core/base/channel.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_package/blob.hpp"

namespace qor_engine_core::live_chains {

namespace sv = qor_bridge::supervisor;

struct Reader {
  std::shared_ptr<Channel<Read>> queue;
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (queue) queue->close();
  }
};

namespace {

constexpr std::size_t kReaderRoom = 256;
/// Failed reads of a missing state before its slot is loaded without it.
constexpr std::uint32_t kMissingTries = 2;

Reader* reader_of(control::Session& s, plugins::PluginDesk& d) {
  auto& proc = d.live_process;
  if (proc.reader) return proc.reader.get();
  auto r = std::make_shared<Reader>();
  r->queue = std::make_shared<Channel<Read>>(kReaderRoom);
  try {
    qor_ffi::os::start_thread("qor-chain-blobs", [queue = r->queue, waker = s.waker] {
      while (auto m = queue->recv()) {
        auto out = read_one(*m);
        if (out.has_value() && !waker.wake(std::move(out))) break;
      }
    }).detach();
  } catch (const std::system_error& err) {
    qor_ffi::console::err("qor-core: no qor-chain-blobs thread: {}", err.what());
    return nullptr;
  }
  proc.reader = std::move(r);
  return proc.reader.get();
}

bool has_bridge(const plugins::PluginDesk& d) { return d.live_host.bridge && d.live_host.bridge->bridge; }

}  // namespace

void back_off(Entry& en, Clock::time_point now) {
  const auto ms = std::chrono::milliseconds(100) * (std::int64_t{1} << std::min<std::uint32_t>(en.attempts, 6));
  en.due = now + std::min<Clock::duration>(ms, std::chrono::seconds(5));
  ++en.attempts;
}

std::expected<SharedBytes, BlobFault> read_blob(const std::string& folder, const std::string& ref) {
  using Kind = qor_package::package::StateFault::Kind;
  // A state is read as the package reads its files: a link is never
  // followed, whatever it points at, and a fifo never holds the thread.
  auto got = qor_package::package::read_state(folder + "/" + ref, ref);
  if (got) return std::make_shared<const std::vector<std::byte>>(std::move(*got));
  // What is not a plain file, is over the cap or is damaged stays so: no
  // later read finds the state, and the slot is loaded without it at once.
  const auto garbled = [&](std::string_view why) {
    return std::unexpected(BlobFault{fmt::format("{}: {}", ref, why), Loss::Garbled});
  };
  switch (got.error().kind) {
    case Kind::Link: return garbled("a symbolic link, not the state (not followed)");
    case Kind::NotPlain: return garbled("not a plain file");
    case Kind::OverCap: return garbled("over the state cap");
    case Kind::Damaged: return garbled("its bytes are not the state it names (damaged or replaced)");
    case Kind::Os: break;
  }
  const int err = got.error().err;
  // A state this user may not read stays so until someone changes its mode:
  // the slot is loaded without it at once, and the file and the reference
  // are left for an open that can read them.
  const Loss loss = err == ENOENT ? Loss::Missing : err == EACCES || err == EPERM ? Loss::Garbled : Loss::None;
  return std::unexpected(BlobFault{fmt::format("{}: {}", ref, qor_ffi::os::Error::os(err).text()), loss});
}

std::any read_one(const Read& m) {
  if (const auto* s = std::get_if<read::State>(&m)) {
    if (!s->folder) return {};
    auto got = read_blob(*s->folder, s->ref);
    if (!got) return LiveReadFailed{std::move(got.error().cause), s->slot, s->key, got.error().loss};
    return LiveState{s->ref, std::move(*got), s->key, s->slot};
  }
  const auto& l = std::get<read::Load>(m);
  LiveLoad out{l.spec, {}, l.key};
  for (const auto& [slot, ref] : l.refs) {
    const auto seeded = std::find_if(l.seeded.begin(), l.seeded.end(), [&](const auto& p) { return p.first == slot; });
    if (seeded != l.seeded.end()) {
      out.states.push_back(sv::StateBlob{seeded->second, 1, slot});
      continue;
    }
    if (!l.folder) break;
    auto got = read_blob(*l.folder, ref);
    if (!got) return LiveReadFailed{std::move(got.error().cause), slot, l.key, got.error().loss};
    out.states.push_back(sv::StateBlob{std::move(*got), 1, slot});
  }
  return out;
}

std::vector<std::pair<std::uint32_t, SharedBytes>> queue_set(
    const std::vector<std::pair<std::uint32_t, std::string>>& reads,
    const std::vector<std::pair<std::string, SharedBytes>>& seeds) {
  std::vector<std::pair<std::uint32_t, SharedBytes>> out;
  for (const auto& [slot, ref] : reads) {
    const auto s = std::find_if(seeds.begin(), seeds.end(), [&](const auto& x) { return x.first == ref; });
    if (s != seeds.end()) out.emplace_back(slot, s->second);
  }
  return out;
}

void queue_due(control::Session& s, plugins::PluginDesk& d, const std::optional<std::string>& folder) {
  Reader* reader = reader_of(s, d);
  if (reader == nullptr) return;
  const auto now = s.now();
  const auto seeds = d.live_process.seeds;
  std::vector<LiveState> ready;
  for (auto* t : {&d.composition_chains, &d.arrangement_chains})
    for (auto& en : t->entries) {
      if (en.due && *en.due > now) continue;
      if (en.phase == 0 && !en.swap_started) {
        sv::ChainSpec spec;
        spec.key = en.key;
        for (std::size_t i = 0; i < en.slots.size(); ++i)
          spec.slots.push_back(sv::SlotSpec{en.plugins[i], en.created_enabled[i]});
        spec.geometry = en.geometry;
        spec.targets = en.load_words;
        spec.carried = en.carried;
        auto reads = en.state_reads;
        std::erase_if(reads, [&](const auto& r) { return en.stateless.contains(r.first); });
        auto seeded = queue_set(reads, seeds);
        Read m = read::Load{std::move(spec), std::move(reads), std::move(seeded), folder, en.key};
        if (reader->queue->offer_back(m) == Channel<Read>::Offer::Sent) en.phase = 1;
        else back_off(en, now);
      } else if (en.phase == 2 && !en.state_due.empty()) {
        for (const std::uint32_t i : std::exchange(en.state_due, {})) {
          if (i >= en.slots.size() || i >= en.states.size() || !en.states[i]) continue;
          const std::string ref = en.states[i]->str();
          const auto seed = std::find_if(seeds.begin(), seeds.end(), [&](const auto& x) { return x.first == ref; });
          if (seed != seeds.end()) {
            ready.push_back(LiveState{ref, seed->second, en.key, i});
            continue;
          }
          Read m = read::State{ref, folder, en.key, i};
          if (reader->queue->offer_back(m) != Channel<Read>::Offer::Sent) {
            en.state_due.push_back(i);
            back_off(en, now);
          }
        }
      }
    }
  for (auto& st : ready) on_state(s, d, std::move(st));
}

void on_load(control::Session& s, plugins::PluginDesk& d, LiveLoad load) {
  Entry* en = table(d, set_of(load.key)).find(load.key);
  if (en == nullptr) return;
  load.spec.states = std::move(load.states);
  // The capture follows what the host was given until the host confirms it.
  const auto carried = load.spec.states;
  if (has_bridge(d) && !d.live_host.bridge->bridge->send(sv::cmd::LoadChain{std::move(load.spec)})) {
    en->phase = 2;
    en->attempts = 0;
    en->due.reset();
    for (const auto& st : carried)
      d.capture.sent(en->key, st.slot, st.generation, st.slot < en->states.size() ? en->states[st.slot] : std::nullopt,
                     st.bytes.get());
    return;
  }
  en->phase = 0;
  back_off(*en, s.now());
}

void on_state(control::Session& s, plugins::PluginDesk& d, LiveState state) {
  Entry* en = table(d, set_of(state.key)).find(state.key);
  if (en == nullptr) return;
  const std::uint64_t generation = ++d.live_process.generation_counter;
  const auto bytes = state.bytes;
  if (has_bridge(d) &&
      !d.live_host.bridge->bridge->send(
          sv::cmd::SetState{state.key, sv::StateBlob{std::move(state.bytes), generation, state.slot}})) {
    d.capture.sent(en->key, state.slot, generation,
                   state.slot < en->states.size() ? en->states[state.slot] : std::nullopt, bytes.get());
    en->stateless.erase(state.slot);
    return;
  }
  en->state_due.push_back(state.slot);
  back_off(*en, s.now());
}

void on_read_failed(control::Session& s, plugins::PluginDesk& d, const LiveReadFailed& failure) {
  auto& t = table(d, set_of(failure.key));
  Entry* en = t.find(failure.key);
  if (en == nullptr) return;
  // A state that is gone for good costs its slot the state, not the chain:
  // the plug-in is loaded without it. A missing file is given a few tries
  // first, for a state the writer has not yet put.
  const bool lost = failure.loss == Loss::Garbled || (failure.loss == Loss::Missing && en->attempts >= kMissingTries);
  if (lost && failure.slot && *failure.slot < en->slots.size()) {
    const std::uint32_t slot = *failure.slot;
    qor_ffi::console::err(
        "qor-core: live chain {:#x}: the stored state of slot {} cannot be read ({}); the plugin "
        "is loaded without it",
        failure.key, slot, failure.cause);
    en->stateless.insert(slot);
    std::erase(en->state_due, slot);
    // A loaded plugin keeps what it holds, which stands for the state the
    // document names until a read replaces it.
    if (en->phase == 2 && slot < en->states.size())
      d.capture.host_refs.insert_or_assign(plugin_capture::Instance{en->key, slot}, en->states[slot]);
    lost_state_notice(d, *en, slot, failure.cause);
    if (en->phase == 1) {
      en->phase = 0;
      en->due.reset();
    }
    return;
  }
  if (en->attempts >= 4) read_failed_notices(d, t, *en, failure);
  qor_ffi::console::err("qor-core: live chain {:#x}: a state read failed ({}); retried", failure.key, failure.cause);
  if (en->phase == 1) en->phase = 0;
  else if (en->phase == 2 && failure.slot) en->state_due.push_back(*failure.slot);
  back_off(*en, s.now());
}

bool wake(control::Session& s, plugins::PluginDesk& d, std::any& value) {
  if (auto* l = std::any_cast<LiveLoad>(&value)) on_load(s, d, std::move(*l));
  else if (auto* st = std::any_cast<LiveState>(&value)) on_state(s, d, std::move(*st));
  else if (const auto* f = std::any_cast<LiveReadFailed>(&value)) on_read_failed(s, d, *f);
  else return false;
  return true;
}

}  // namespace qor_engine_core::live_chains
