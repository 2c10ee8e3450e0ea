// The parameter waiters: their progress with the live host, the listing
// and its id cache, and the answers.
#include "qor_engine_core/plugins/param_waiters.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>

namespace qor_engine_core::ext_params {

namespace {

using qor_bridge::codec::ParamEntry;
using qor_json::Array;
using qor_json::Object;

Result not_reachable(std::string_view reason) {
  return std::unexpected(RpcError::typed(
      "NOT_AVAILABLE", "This plugin's own parameters cannot be reached on this engine now",
      Value(Object{{"reason", Value(reason)}, {"retryable", Value(false)}, {"what", Value("pluginParameters")}})));
}

/// The answer of a waiter that cannot reach its plugin: the host mix rows
/// are the document's, anything of the plugin's own is refused (a listing
/// without the plugin's rows would read as a plugin that has none).
Result without_plugin(const Req& r, Mix mix, std::string_view reason) {
  if (r.kind == Kind::Get && r.index < 2) return single(rows(mix, {}), r.index);
  return not_reachable(reason);
}

}  // namespace

RpcError busy(std::string_view reason) {
  return RpcError::typed("ENGINE_BUSY",
                         fmt::format("The plugin's parameters are not available yet ({}); retry", reason),
                         Value(Object{{"reason", Value(reason)}, {"retryable", Value(true)}}));
}

RpcError set_failed() { return RpcError::typed("INTERNAL_ERROR", "Failed to set parameter"); }

Value row(std::string_view name, std::uint64_t index, float value) {
  return Value(Object{{"automated", Value(false)},
                      {"currentValue", Value(value)},
                      {"index", Value(index)},
                      {"name", Value(name)},
                      {"rangeMax", Value(1.0f)},
                      {"rangeMin", Value(0.0f)}});
}

std::vector<ParamEntry> listed(std::vector<ParamEntry> rows) {
  std::erase_if(rows, [](const ParamEntry& e) { return !e.automatable || e.order == kNoOrder; });
  // By order, equal orders in the child's order.
  std::vector<std::size_t> at(rows.size());
  for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
  std::sort(at.begin(), at.end(),
            [&](std::size_t a, std::size_t b) { return std::pair{rows[a].order, a} < std::pair{rows[b].order, b}; });
  std::vector<ParamEntry> out;
  out.reserve(rows.size());
  for (const auto i : at) out.push_back(std::move(rows[i]));
  return out;
}

std::vector<std::string> tracktion_names(const std::vector<ParamEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  std::map<std::string, std::uint64_t> seen;
  for (const auto& e : entries) {
    const std::string base = e.name.empty() ? "Unnamed" : e.name;
    const std::uint64_t n = ++seen[base];
    if (e.name.empty()) out.push_back(fmt::format("Unnamed {}", std::uint64_t{e.order} + 1));
    else if (n == 1) out.push_back(e.name);
    else out.push_back(fmt::format("{} ({})", e.name, n));
  }
  return out;
}

Value rows(Mix mix, const std::vector<ParamEntry>& entries) {
  Array out;
  out.reserve(entries.size() + 2);
  out.push_back(row("Dry Level", 0, mix.dry));
  out.push_back(row("Wet Level", 1, mix.wet));
  const auto names = tracktion_names(entries);
  for (std::size_t i = 0; i < entries.size(); ++i) out.push_back(row(names[i], i + 2, entries[i].value));
  return Value(std::move(out));
}

Value single(const Value& rows, std::uint64_t index) {
  const auto& a = rows.as_array();
  if (index >= a.size()) return Value(Object{{"error", Value("Parameter index out of range")}});
  const Value& r = a[static_cast<std::size_t>(index)];
  Object out;
  for (const char* k : {"currentValue", "name", "rangeMax", "rangeMin"})
    if (const Value* v = r.find(k)) out.insert_or_assign(k, *v);
  return Value(std::move(out));
}

const std::vector<std::uint32_t>* ExtParams::ids(Place p) const {
  const auto it = ids_.find(p);
  return it == ids_.end() ? nullptr : it->second.get();
}

void ExtParams::forget_chain(std::uint64_t key) {
  std::erase_if(ids_, [&](const auto& kv) { return kv.first.key == key; });
}

void ExtParams::start(Env& env, Kind kind, float value, std::uint64_t index, const Uuid& slot, const Uuid& track,
                      std::uint64_t ticket) {
  if (waiters_.size() >= kMaxWaiters) {
    env.answer(ticket, std::unexpected(busy("tooManyWaiting")));
    return;
  }
  Req r;
  r.kind = kind;
  r.value = value;
  r.index = index;
  r.deadline = env.now() + kWait;
  r.slot = slot;
  r.track = track;
  r.ticket = ticket;
  r.order = ++taken_;
  waiters_.push_back(std::move(r));
  tick(env);
}

void ExtParams::tick(Env& env) {
  for (std::size_t i = 0; i < waiters_.size();) {
    if (advance(env, waiters_[i])) {
      ++i;
      continue;
    }
    waiters_[i] = std::move(waiters_.back());
    waiters_.pop_back();
  }
  // With nothing listed out, every later listing is sent after the sets.
  if (waiters_.empty() &&
      std::all_of(lists_out_.begin(), lists_out_.end(), [](const auto& kv) { return kv.second.empty(); })) {
    lists_out_.clear();
    last_set_.clear();
  }
}

bool ExtParams::set_unsent_before(const Req& r) const {
  return std::any_of(waiters_.begin(), waiters_.end(), [&](const Req& w) {
    return w.kind == Kind::Set && w.order < r.order && w.slot == r.slot && w.outcome == Outcome::Pending &&
           !std::holds_alternative<st::SetSent>(w.st);
  });
}

bool ExtParams::send_set(Env& env, Req& r, Place at, const std::vector<std::uint32_t>& ids) {
  if (r.index < 2 || r.index - 2 >= ids.size()) {
    env.answer(r.ticket, std::unexpected(set_failed()));
    return false;
  }
  const std::uint32_t id = ids[static_cast<std::size_t>(r.index - 2)];
  if (!env.has_bridge() || !env.running()) {
    env.answer(r.ticket, std::unexpected(busy("slotNotLive")));
    return false;
  }
  std::set<Place> places;
  for (const auto& p : env.instances(r.slot, r.track)) places.insert(p);
  // A chain let go since the waiter found it (a listing outlived it) gets
  // nothing: the chain that plays on in its place answers the set.
  if (!places.contains(at)) {
    if (const auto now = env.live(r.slot); now && places.contains(*now)) at = *now;
    else places.insert(at);
  }
  bool own_refused = false;
  st::SetSent sent{at, id, {}, {}, std::nullopt};
  for (const auto& p : places) {
    const bool took = env.send(sv::cmd::SetParam{p.key, p.pos, id, r.value});
    if (took) last_set_[r.slot] = ++sends_;
    if (!took && p == at) own_refused = true;
    if (took && p != at) sent.others.push_back(p);
  }
  if (own_refused) {
    env.answer(r.ticket, std::unexpected(busy("hostBusy")));
    return false;
  }
  r.st = std::move(sent);
  return true;
}

std::optional<std::optional<st::SetSent::Took>> ExtParams::decided(const Env& env, const st::SetSent& s,
                                                                   const st::SetSent::Took& result) {
  using Took = st::SetSent::Took;
  if (!s.own) return std::nullopt;
  // The own chain took it (the result just in): one being let go carries
  // it into the chains that replace it.
  if (*s.own) return std::optional<Took>(result);
  // The own chain's failure is the answer only while that chain plays on;
  // one let go leaves the answer to the copies that play on.
  if (env.plays_on(s.at)) return std::optional<Took>();
  for (const auto& t : s.took)
    if (env.plays_on(t.at)) return std::optional<Took>(t);
  if (std::any_of(s.others.begin(), s.others.end(), [&](const Place& p) { return env.plays_on(p); }))
    return std::nullopt;
  return std::optional<Took>();
}

bool ExtParams::advance(Env& env, Req& r) {
  const Mix mix = env.mix(r.slot);
  if (r.outcome == Outcome::Failed) {
    env.answer(r.ticket, std::unexpected(set_failed()));
    return false;
  }
  if (r.outcome == Outcome::Ok) {
    env.answer(r.ticket, Value(Object{{"success", Value(true)}}));
    return false;
  }
  const bool expired = env.now() >= r.deadline;
  if (std::holds_alternative<st::Queued>(r.st)) {
    std::optional<std::string_view> cut_off;
    if (!env.has_bridge()) cut_off = "noPluginHost";
    else if (env.not_hosted(r.slot)) cut_off = "slotNotHosted";
    if (cut_off) {
      env.answer(r.ticket, without_plugin(r, mix, *cut_off));
      return false;
    }
    // Nothing of this waiter is with the host: refused by the clock, it
    // can never land later.
    if (expired) {
      env.answer(r.ticket, std::unexpected(busy("slotNotLive")));
      return false;
    }
    // A read waits for the sets of its slot taken before it to go out, and
    // then reads only what the host listed after them.
    if (r.kind != Kind::Set && set_unsent_before(r)) return true;
    std::optional<Place> at;
    if (env.running() && env.hello_known()) at = env.live(r.slot);
    if (at) {
      const auto cached = r.kind == Kind::Set ? ids_.find(*at) : ids_.end();
      if (cached != ids_.end()) {
        const auto keep = cached->second;
        if (!send_set(env, r, *at, *keep)) return false;
      } else {
        const auto set = r.kind == Kind::Set ? last_set_.end() : last_set_.find(r.slot);
        r.st = st::Listing{*at, {}, false, 0, false, 0, set == last_set_.end() ? 0 : set->second};
      }
    } else {
      if (!r.materialize_asked && env.dormant(r.track)) {
        r.materialize_asked = true;
        env.materialize(r.track);
      }
      return true;
    }
  }
  // A set with the host may still land: its outcome or its chain going
  // down answers it, never the clock, so a refused set is never applied.
  if (std::holds_alternative<st::SetSent>(r.st)) return true;
  if (expired) {
    env.answer(r.ticket, std::unexpected(busy("slotNotLive")));
    return false;
  }
  auto* l = std::get_if<st::Listing>(&r.st);
  if (l == nullptr || l->in_flight) return true;
  if (l->total_known && l->rows.size() >= l->total) {
    const Place at = l->at;
    auto entries = listed(std::move(l->rows));
    r.st = st::Queued{};
    auto ids = std::make_shared<std::vector<std::uint32_t>>();
    ids->reserve(entries.size());
    for (const auto& e : entries) ids->push_back(e.pluginId);
    ids_.insert_or_assign(at, ids);
    switch (r.kind) {
      case Kind::Set: return send_set(env, r, at, *ids);
      case Kind::Get: env.answer(r.ticket, single(rows(mix, entries), r.index)); return false;
      case Kind::List: env.answer(r.ticket, rows(mix, entries)); return false;
    }
    return false;
  }
  if (env.has_bridge() && env.running()) {
    const auto offset = static_cast<std::uint32_t>(l->rows.size());
    if (env.send(sv::cmd::ListParams{l->at.key, l->at.pos, offset, kPage})) {
      l->in_flight = true;
      l->offset = offset;
      lists_out_[l->at].emplace_back(++sends_, offset);
    }
  }
  return true;
}

void ExtParams::on_event(Env& env, const sv::Event& ev) {
  if (const auto* d = std::get_if<sv::ev::ChainDown>(&ev)) {
    forget_chain(d->key);
    std::erase_if(lists_out_, [&](const auto& kv) { return kv.first.key == d->key; });
    for (auto& r : waiters_) {
      const Place* at = nullptr;
      if (const auto* l = std::get_if<st::Listing>(&r.st)) at = &l->at;
      auto* sent = std::get_if<st::SetSent>(&r.st);
      if (sent != nullptr) {
        at = &sent->at;
        // A copy that went down answers nothing.
        std::erase_if(sent->others, [&](const Place& p) { return p.key == d->key; });
      }
      if (at == nullptr || at->key != d->key) continue;
      // A set whose plugin the death is blamed on may be what ended the
      // host: sending it again would end the next one too, so it failed.
      if (sent != nullptr && d->blamed == sent->at.pos) r.outcome = Outcome::Failed;
      else r.st = st::Queued{};
    }
    return;
  }
  if (const auto* p = std::get_if<sv::ev::ParamList>(&ev)) {
    // The send this reply answers: the oldest listing of that page out at
    // the place (0 when none is known, which no waiter after a set takes).
    std::uint64_t sent = 0;
    if (const auto out = lists_out_.find(Place{p->key, p->slot}); out != lists_out_.end()) {
      auto& q = out->second;
      const auto it = std::find_if(q.begin(), q.end(), [&](const auto& s) { return s.second == p->first; });
      if (it != q.end()) {
        sent = it->first;
        q.erase(q.begin(), std::next(it));
      }
      if (q.empty()) lists_out_.erase(out);
    }
    for (auto& r : waiters_) {
      auto* l = std::get_if<st::Listing>(&r.st);
      if (l == nullptr || l->at != Place{p->key, p->slot} || !l->in_flight || l->offset != p->first) continue;
      if (l->after != 0 && sent <= l->after) continue;
      l->in_flight = false;
      if (p->ok && (!p->rows.empty() || l->rows.size() >= p->total)) {
        l->total_known = true;
        l->total = p->total;
        l->rows.insert(l->rows.end(), p->rows.begin(), p->rows.end());
        if (l->rows.size() > l->total) l->rows.resize(l->total);
      } else {
        // A listing that failed or came back empty short of its total is
        // not retried: the next tick answers "slotNotLive".
        r.deadline = env.now();
        r.st = st::Queued{};
      }
    }
    return;
  }
  if (const auto* s = std::get_if<sv::ev::ParamSet>(&ev)) {
    const st::SetSent::Took result{Place{s->key, s->slot}, s->value, s->generation};
    std::map<Place, std::uint64_t> confirmed;
    for (auto& r : waiters_) {
      auto* sent = std::get_if<st::SetSent>(&r.st);
      if (sent == nullptr || sent->plugin_id != s->id || r.outcome != Outcome::Pending) continue;
      if (sent->at == result.at) {
        sent->own = s->ok;
      } else if (const auto o = std::find(sent->others.begin(), sent->others.end(), result.at);
                 o != sent->others.end()) {
        sent->others.erase(o);
        if (s->ok) sent->took.push_back(result);
      } else {
        continue;
      }
      const auto by = decided(env, *sent, result);
      if (!by) continue;
      r.outcome = *by ? Outcome::Ok : Outcome::Failed;
      if (!*by) continue;
      env.param_confirmed(r.slot, r.index, (*by)->value);
      auto& g = confirmed[(*by)->at];
      g = std::max(g, (*by)->generation);
      // A chain being let go carried the set into the chains that replace
      // it: what plays on holds it, and its state is what the capture reads.
      if (!env.plays_on((*by)->at))
        for (const auto& p : env.instances(r.slot, r.track))
          if (env.plays_on(p)) confirmed.try_emplace(p, 0);
    }
    for (const auto& [at, generation] : confirmed) env.host_param_set(at.key, at.pos, generation);
  }
}

}  // namespace qor_engine_core::ext_params
