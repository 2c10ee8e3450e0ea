// A stand-in for the engine the parameter waiters of hosted plugins ask:
// each answer is a field a test sets, each command and result is recorded.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qor_engine_core/plugins/param_waiters.hpp"
#include "qor_json/write.hpp"

namespace param_env {

namespace xp = qor_engine_core::ext_params;
namespace sv = qor_bridge::supervisor;

// The queries ignore the ids they are given, except plays_on, so one field answers for every slot
// at once. Records pile up over the whole life of the object; a test that wants only the later
// ones has to clear them itself.
struct ParamEnv : xp::Env {
  // Time stands still until a test moves it, so deadlines can be hit exactly.
  xp::Clock::time_point t{};
  xp::Mix m{0.25f, 0.75f};
  bool bridge = true, up = true, hello = true, marked = false, is_dormant = false;
  std::optional<xp::Place> hosted;
  std::vector<xp::Place> copies;
  /// The chains being replaced (or gone): every other plays on.
  std::set<xp::Place> retiring;
  // Accepted commands only, in the order they were sent.
  std::vector<sv::Command> sent;
  // Left empty, it refuses nothing; send tests it first because calling an empty std::function
  // throws.
  std::function<bool(const sv::Command&)> refuse;
  int materialized = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> host_sets;
  std::vector<std::tuple<xp::Uuid, std::uint64_t, float>> confirmed;
  // Keeps the last result per ticket: a second answer to the same ticket replaces the first and
  // leaves no trace.
  std::map<std::uint64_t, xp::Result> answers;

  xp::Clock::time_point now() const override { return t; }
  xp::Mix mix(const xp::Uuid&) const override { return m; }
  bool has_bridge() const override { return bridge; }
  bool running() const override { return up; }
  bool hello_known() const override { return hello; }
  bool not_hosted(const xp::Uuid&) const override { return marked; }
  std::optional<xp::Place> live(const xp::Uuid&) const override { return hosted; }
  std::vector<xp::Place> instances(const xp::Uuid&, const xp::Uuid&) const override { return copies; }
  bool plays_on(xp::Place at) const override { return !retiring.contains(at); }
  bool dormant(const xp::Uuid&) const override { return is_dormant; }
  void materialize(const xp::Uuid&) override { ++materialized; }
  bool send(sv::Command c) override {
    // The predicate sees the command before it is moved away, and a refused one is not recorded.
    if (refuse && refuse(c)) return false;
    sent.push_back(std::move(c));
    return true;
  }
  // The third argument is dropped, so a test cannot check it through host_sets.
  void host_param_set(std::uint64_t key, std::uint32_t slot, std::uint64_t) override {
    host_sets.emplace_back(key, slot);
  }
  void param_confirmed(const xp::Uuid& slot, std::uint64_t index, float value) override {
    confirmed.emplace_back(slot, index, value);
  }
  void answer(std::uint64_t ticket, xp::Result r) override { answers.insert_or_assign(ticket, std::move(r)); }

  // Folds the three states of a ticket into one string to compare: "<waiting>" before an answer,
  // compact JSON for a value, or "error", the message and the error's data. Without data the space
  // after the message stays, as in "error gone ".
  std::string text(std::uint64_t ticket) const {
    const auto it = answers.find(ticket);
    if (it == answers.end()) return "<waiting>";
    if (!it->second)
      return "error " + it->second.error().message + " " +
             (it->second.error().data ? qor_json::compact(*it->second.error().data) : "");
    return qor_json::compact(*it->second);
  }
  // Copies of the ListParams among the accepted commands, in sending order; other kinds are
  // skipped.
  std::vector<sv::cmd::ListParams> lists() const {
    std::vector<sv::cmd::ListParams> out;
    for (const auto& c : sent)
      if (const auto* l = std::get_if<sv::cmd::ListParams>(&c)) out.push_back(*l);
    return out;
  }
  std::vector<sv::cmd::SetParam> sets() const {
    std::vector<sv::cmd::SetParam> out;
    for (const auto& c : sent)
      if (const auto* s = std::get_if<sv::cmd::SetParam>(&c)) out.push_back(*s);
    return out;
  }
};

}  // namespace param_env
