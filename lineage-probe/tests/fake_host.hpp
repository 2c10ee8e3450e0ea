#pragma once
// A scriptable host for the probe's checks: a table of processes, a clock, and
// hooks that make one reading or one listing differ.

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor_lineage_probe/host.hpp"
#include "qor_lineage_probe/probe.hpp"

namespace qor_lineage_probe::testing {

struct FakeProcess {
  Identity id;
  std::string path;
};

class FakeHost final : public Host {
 public:
  static constexpr std::uint32_t uid = 501;

  FakeHost() {
    // 10 (elsewhere) -> 50 caller -> 100 probe; 50 -> 60 -> 70 descendants.
    add(10, 1, 10, "/sbin/launchd");
    add(50, 10, 50, "/Applications/Front.app/Contents/MacOS/Front");
    add(100, 50, 50, "/usr/local/bin/lineage-probe");
    add(60, 50, 50, "/usr/bin/worker");
    add(70, 60, 50, "/usr/bin/worker");
  }

  FakeProcess& add(std::uint32_t pid, std::uint32_t ppid, std::uint32_t pgid, std::string path) {
    auto& p = procs[static_cast<std::int32_t>(pid)];
    p.id = Identity{pid, ppid, pgid, uid, uid, 1'700'000'000 + pid, 250'000};
    p.path = std::move(path);
    return p;
  }

  // --- scripting ---
  std::map<std::int32_t, FakeProcess> procs;
  OwnIds ids{.pid = 100, .pgrp = 50, .uid = uid, .euid = uid, .gid = 20, .egid = 20};
  std::int32_t parent = 50;
  std::function<std::int32_t(int call)> parent_hook;  // overrides `parent`
  std::int64_t clock_start = 5'000'000'000;
  std::int64_t clock_step = 1000;  // ns per reading
  std::function<std::expected<std::int64_t, int>(int call, std::int64_t now)> clock_hook;
  // Returns a replacement answer for the `call`-th reading of `pid` (0-based, per pid).
  std::function<std::optional<std::expected<Identity, int>>(std::int32_t pid, int call)> info_hook;
  std::function<std::optional<std::expected<std::size_t, int>>(std::int32_t pid, int call,
                                                               std::span<char, kPathCapacity> out)>
      path_hook;
  // The group members of the `call`-th listing (0-based); default: by pid order.
  std::function<std::vector<std::uint32_t>(int call)> listing_hook;
  std::function<std::optional<std::expected<std::size_t, int>>(int call)> listing_result_hook;
  std::optional<std::size_t> write_takes;  // bytes one write takes; all by default
  bool write_fails = false;
  bool flush_ok = true;

  // --- observations ---
  std::string out;
  std::string err;
  std::string events;  // C clock, I info, P path, L listing, W write
  std::vector<std::size_t> listing_sizes;  // bytes offered per listing
  std::map<std::int32_t, int> info_calls;

  // --- Host ---
  std::expected<std::int64_t, int> monotonic_ns() override {
    const int call = clock_calls_++;
    events += 'C';
    const std::int64_t now = clock_start + clock_step * call;
    if (clock_hook) return clock_hook(call, now);
    return now;
  }
  OwnIds own_ids() override { return ids; }
  std::int32_t parent_pid() override {
    const int call = parent_calls_++;
    return parent_hook ? parent_hook(call) : parent;
  }
  std::expected<Identity, int> info(std::int32_t pid) override {
    events += 'I';
    const int call = info_calls[pid]++;
    if (info_hook) {
      if (auto r = info_hook(pid, call)) return *r;
    }
    auto it = procs.find(pid);
    if (it == procs.end()) return std::unexpected(ESRCH);
    return it->second.id;
  }
  std::expected<std::size_t, int> path(std::int32_t pid, std::span<char, kPathCapacity> out_buf) override {
    events += 'P';
    const int call = path_calls_[pid]++;
    if (path_hook) {
      if (auto r = path_hook(pid, call, out_buf)) return *r;
    }
    auto it = procs.find(pid);
    if (it == procs.end()) return std::unexpected(ESRCH);
    const std::string& p = it->second.path;
    const std::size_t n = std::min(p.size(), out_buf.size());
    std::memcpy(out_buf.data(), p.data(), n);
    return n;
  }
  std::expected<std::size_t, int> list_group(std::int32_t pgid, std::span<std::uint32_t> out_list) override {
    events += 'L';
    const int call = listing_calls_++;
    listing_sizes.push_back(out_list.size() * 4);
    if (listing_result_hook) {
      if (auto r = listing_result_hook(call)) return *r;
    }
    std::vector<std::uint32_t> members;
    if (listing_hook) {
      members = listing_hook(call);
    } else {
      for (const auto& [pid, p] : procs) {
        if (p.id.pgid == static_cast<std::uint32_t>(pgid)) members.push_back(static_cast<std::uint32_t>(pid));
      }
    }
    const std::size_t n = std::min(members.size(), out_list.size());
    std::copy_n(members.begin(), n, out_list.begin());
    return n * 4;
  }
  std::expected<std::size_t, int> write_out(std::span<const char> bytes) override {
    events += 'W';
    if (write_fails) return std::unexpected(EBADF);
    const std::size_t n = write_takes ? std::min(*write_takes, bytes.size()) : bytes.size();
    out.append(bytes.data(), n);
    return n;
  }
  bool flush_out() override { return flush_ok; }
  void write_err(std::string_view line) override {
    err.append(line);
    err += '\n';
  }

 private:
  int clock_calls_ = 0;
  int parent_calls_ = 0;
  int listing_calls_ = 0;
  std::map<std::int32_t, int> path_calls_;
};

/// The outcome of one run over a fake host.
struct FakeRun {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs the probe with `args` (after the program name) over `host`.
inline FakeRun run_fake(FakeHost& host, std::vector<std::string> args) {
  static auto state = std::make_unique<State>();  // 4 MB: not on the stack
  std::vector<const char*> argv{"lineage-probe"};
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  FakeRun r;
  r.status = run(host, *state, static_cast<int>(args.size() + 1), argv.data());
  r.out = host.out;
  r.err = host.err;
  return r;
}

}  // namespace qor_lineage_probe::testing
