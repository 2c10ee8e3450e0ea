// The render-job router: job numbers, render chain keys and the hand-over
// of their events.
#include "qor_engine_core/plugins/bridge_router/router.hpp"

#include <cstdlib>
#include <type_traits>

#include "qor_ffi/console.hpp"

namespace qor_engine_core::bridge_router {

// The top bits of a key name its owner, and the order of the tests matters. Bit 63 is Render, then
// leading bits 01 are Monitor and 001 are Arrangement; anything lower is Composition. A key
// starting 011 gives 3 when shifted by 61, but the test before has already taken it as Monitor.
Owner owner_of(std::uint64_t key) noexcept {
  if ((key >> 63) != 0) return Owner::Render;
  if ((key >> 62) == 1) return Owner::Monitor;
  if ((key >> 61) == 1) return Owner::Arrangement;
  return Owner::Composition;
}

std::optional<std::uint64_t> chain_key(const sv::Event& ev) noexcept {
  return std::visit(
      [](const auto& x) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(x)>;
        // The listed types yield no key. Each other alternative must have a key member, or this
        // visit does not compile.
        if constexpr (std::is_same_v<T, sv::ev::ChildUp> || std::is_same_v<T, sv::ev::Moved> ||
                      std::is_same_v<T, sv::ev::Burst> || std::is_same_v<T, sv::ev::HostRestarted> ||
                      std::is_same_v<T, sv::ev::Exhausted> || std::is_same_v<T, sv::ev::ChildExited>)
          return std::nullopt;
        else return x.key;
      },
      ev);
}

// Registers the job in both maps: jobs_ holds its keys, sender and cancel flag, chains_ leads from
// a key back to the job. kRenderBit has to be what owner_of reads as Render, or route() would hand
// the job's events back to its caller.
Router::Opened Router::open(std::size_t n, Cancel cancel) {
  const std::uint64_t job = next_job_++;
  auto ch = std::make_shared<JobChannel>(kJobEvents);
  JobEntry entry{ch, {}, std::move(cancel)};
  entry.keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = kRenderBit | next_chain_++;
    entry.keys.push_back(key);
    chains_.insert_or_assign(key, job);
  }
  // Copied before the entry is moved away; the entry keeps its own list for close_into and
  // keys_of.
  auto keys = entry.keys;
  jobs_.emplace(job, std::move(entry));
  return Opened{std::move(keys), job, JobReceiver(std::move(ch))};
}

void Router::close_into(std::uint64_t job, std::vector<std::uint64_t>& out) {
  const auto it = jobs_.find(job);
  if (it == jobs_.end()) return;
  for (auto key : it->second.keys) {
    const auto c = chains_.find(key);
    // Erased only while the key still points to this job, since open() may overwrite a mapping.
    if (c != chains_.end() && c->second == job) chains_.erase(c);
    out.push_back(key);
  }
  // The job's thread sees the closed channel once it has taken what is queued.
  it->second.tx->close();
  jobs_.erase(it);
}

std::vector<std::uint64_t> Router::close(std::uint64_t job) {
  std::vector<std::uint64_t> out;
  close_into(job, out);
  return out;
}

// Each pass removes the first job, so the loop ends and no iterator outlives an erase.
void Router::fail_all(const std::string& message, std::vector<std::uint64_t>& closed) {
  while (!jobs_.empty()) {
    const std::uint64_t job = jobs_.begin()->first;
    fail(job, message);
    close_into(job, closed);
  }
}

std::vector<std::uint64_t> Router::close_all() {
  std::vector<std::uint64_t> out;
  fail_all("the core is stopping", out);
  return out;
}

// Leaves the job registered; fail_all closes it afterwards. If the send does not succeed the
// reason is lost, but the cancel is still raised.
void Router::fail(std::uint64_t job, const std::string& message) {
  const auto it = jobs_.find(job);
  if (it == jobs_.end()) return;
  // The reason first: a job that sees its cancel finds why.
  JobEvent ev{message};
  (void)it->second.tx->try_send(ev);
  if (it->second.cancel) it->second.cancel->store(true, std::memory_order_release);
}

const std::vector<std::uint64_t>* Router::keys_of(std::uint64_t job) const {
  const auto it = jobs_.find(job);
  return it == jobs_.end() ? nullptr : &it->second.keys;
}

// A returned event is still the caller's to handle; nullopt means it was consumed here. Host-wide
// events do both: they end the jobs and are passed on.
std::optional<sv::Event> Router::route(sv::Event ev, std::vector<std::uint64_t>& closed) {
  if (const auto* r = std::get_if<sv::ev::HostRestarted>(&ev)) {
    fail_all("the plugin host restarted (" + std::string(r->reason.word()) + ")", closed);
    return ev;
  }
  if (std::holds_alternative<sv::ev::Exhausted>(ev)) {
    fail_all("the plugin host is down", closed);
    return ev;
  }
  if (std::holds_alternative<sv::ev::ChildExited>(ev)) {
    fail_all("the plugin host exited", closed);
    return ev;
  }
  const auto key = chain_key(ev);
  if (!key || owner_of(*key) != Owner::Render) return ev;
  const auto c = chains_.find(*key);
  // A render key without a job, such as one whose job has closed, is counted and dropped.
  if (c == chains_.end()) {
    ++unowned_;
    return std::nullopt;
  }
  const auto j = jobs_.find(c->second);
  if (j == jobs_.end()) {
    // The two maps change together; a key without its job is our own fault.
    qor_ffi::console::err("qor-core: render chain 0x{:x} names job {}, which the router does not hold", *key,
                          c->second);
    std::abort();
  }
  JobEvent out{std::move(ev)};
  if (!j->second.tx->try_send(out)) {
    ++overflow_;
    if (j->second.cancel) j->second.cancel->store(true, std::memory_order_release);
    // The job number is passed by value, as this call erases the entries behind both c and j.
    close_into(c->second, closed);
  }
  return std::nullopt;
}

}  // namespace qor_engine_core::bridge_router
