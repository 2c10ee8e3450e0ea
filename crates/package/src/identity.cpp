// Package identity: the decision on the registry's evidence, the registry
// changes each decision makes, the settling of reservations and the user's
// answers.
#include "qor_package/identity.hpp"

#include <algorithm>

namespace qor_package::identity {
namespace {

using registry::Doc;
using registry::Entry;
using registry::Held;
using Clock = std::chrono::steady_clock;

// Joins several lambdas into one callable for `std::visit`; an alternative without a matching
// lambda then fails to compile.
template <class... F>
struct overload : F... {
  using F::operator()...;
};

const Entry* entry_of(const Doc& d, std::string_view id) {
  auto it = d.ids.find(std::string(id));
  return it == d.ids.end() ? nullptr : &it->second;
}

std::size_t volumes_with(const std::vector<Volume>& vols, std::string_view uuid) {
  return static_cast<std::size_t>(std::count_if(vols.begin(), vols.end(), [&](const Volume& v) { return v.uuid == uuid; }));
}

// Empty when the volume is unknown; callers must test it before they compare or record a place.
std::optional<Loc> loc_of(const Here& h) {
  if (!h.volume) return std::nullopt;
  return Loc{*h.volume, h.inode};
}

Identity with_other(Identity i, fs::path p) {
  i.other_path = std::move(p);
  return i;
}

// Releases a held lock and counts it.
void done(Ctx& ctx, Held& h) {
  // The release comes first, so the counting does not prolong the lock; `h` must still carry its
  // times afterwards.
  h.release();
  ctx.held_done(h);
}

// The identity a read-only decision gives.
Identity read_only(const Act& act, const Doc& doc, const std::string& id) {
  // After a registry recovery the missing evidence is the reason to report; otherwise it is that
  // nothing may be written.
  const Why recovered_or_ro = doc.recovered_at ? Why::RegistryRecovered : Why::ReadOnly;
  return std::visit(
      overload{
          [&](const Match& m) { return m.verified ? Identity::ok(id) : Identity::plain(id, IdentityState::Unverified, Why::RegistryRecovered); },
          [&](const Unregistered&) { return Identity::plain(id, IdentityState::Unverified, recovered_or_ro); },
          [&](const Moved&) { return Identity::plain(id, IdentityState::Unverified, recovered_or_ro); },
          [&](const Pending&) { return Identity::plain(id, IdentityState::Unverified, recovered_or_ro); },
          [&](const Reidentify& r) {
            // A copy needs a new id, which cannot be written here, so the reason becomes
            // `ReadOnly`; the other reasons pass through.
            return Identity::plain(id, IdentityState::Duplicate, r.why == Why::Copy ? Why(Why::ReadOnly) : r.why);
          },
          [&](const Adopt& a) {
            // The registry already gave this place another id, so that one is reported although
            // the project still carries the old one.
            Identity i = Identity::ok(a.other);
            i.copied_from = id;
            return i;
          },
          [&](const Peer& p) { return with_other(Identity::plain(id, IdentityState::Conflict, Why::UnverifiedPeer), p.path); },
          [&](const NoVolume&) { return Identity::plain(id, IdentityState::Unverified, Why::VolumeUnknown); },
      },
      act);
}

// The entry's place answered for the id (alive_at's test of one path).
Liveness look(Probe& probe, const Volume& vol, const Entry& e, std::string_view id, const fs::path& at, bool& unsure) {
  auto f = probe.folder(at);
  if (f.kind == FolderAnswer::Unknown) unsure = true;
  // Device and inode must both match before the id is read, so a different folder that now sits at
  // the recorded path does not count as the original.
  if (f.kind == FolderAnswer::Dir && f.dev == vol.dev && f.inode == e.inode) {
    auto p = probe.project_id(at);
    if (p.kind == IdAnswer::Id && p.id == id) return Alive{at};
    if (p.kind == IdAnswer::Unknown) unsure = true;
  }
  return Gone{};
}

// The recovery mark makes `decide` treat an absent id as not clean, since an unreadable registry
// proves nothing about earlier entries.
Doc empty_recovered() {
  Doc d;
  d.recovered_at = registry::now_ms();
  return d;
}

}  // namespace

// Indexed by the enum's value, so the names must stay in the order of the enumerators.
std::string_view state_name(IdentityState s) {
  static constexpr std::string_view kNames[] = {"ok", "duplicate", "busy", "unverified", "conflict"};
  return kNames[static_cast<int>(s)];
}

std::string_view Why::name() const {
  static constexpr std::string_view kNames[] = {"readOnly",           "commitFailed",  "volumeAmbiguous",
                                                "originalUnreachable", "registryBusy", "registryRecovered",
                                                "registryWriteFailed", "unverifiedPeer", "copy",
                                                "fallbackReapplied",   "volumeUnknown", "noRegistry"};
  return kNames[code];
}

// Accepts the four reasons listed here; any other text gives nothing, and `run` then falls back to
// `Copy`.
std::optional<Why> Why::from_name(std::string_view name) {
  for (Why w : {Why(Copy), Why(VolumeAmbiguous), Why(FallbackReapplied), Why(OriginalUnreachable)})
    if (w.name() == name) return w;
  return std::nullopt;
}

void Ctx::held_done(const Held& h) {
  lock_wait_time += h.waited;
  lock_hold_time += Clock::now() - h.acquired_at;
  ++locks_taken;
}

// Finds the volume and inode of a folder. Without a folder answer, or with no volume of the same
// device, `volume` stays empty, which later steps read as "place unknown".
Here locate(Probe& probe, const std::vector<Volume>& volumes, const fs::path& path) {
  Here h;
  h.path = path;
  auto f = probe.folder(path);
  if (f.kind != FolderAnswer::Dir) return h;
  for (const auto& v : volumes) {
    if (v.dev != f.dev) continue;
    h.volume = v.uuid;
    h.inode = f.inode;
    // Two volumes with one uuid, such as a disk and its clone, make the pair of uuid and inode
    // useless as proof of place.
    h.ambiguous = volumes_with(volumes, v.uuid) > 1;
    break;
  }
  return h;
}

// Looks for the original at its recorded path first, then wherever its inode leads. One positive
// answer settles it even if the other probe was unsure; `Gone` needs every probe made to have
// given a definite answer.
Liveness alive_at(Probe& probe, const Volume& volume, const Entry& entry, std::string_view id) {
  bool unsure = false;
  if (!entry.path.empty()) {
    auto l = look(probe, volume, entry, id, entry.path, unsure);
    if (std::holds_alternative<Alive>(l)) return l;
  }
  auto p = probe.path_of(volume, entry.inode);
  if (p.kind == PathAnswer::Unknown) unsure = true;
  // The same path was already examined above, so a second look would add nothing.
  if (p.kind == PathAnswer::Found && p.path != fs::path(entry.path)) {
    auto l = look(probe, volume, entry, id, p.path, unsure);
    if (std::holds_alternative<Alive>(l)) return l;
  }
  if (unsure) return Unsure{};
  return Gone{};
}

// Compares the registry with the folder at hand and changes nothing. The order of the tests
// matters: settled or pending replacements of the id come before its own entry, and doubts about
// volumes come before a match by place.
Act decide(const Doc& doc, std::string_view id, const Here& here, Probe& probe, const std::vector<Volume>& volumes) {
  const Entry* e = entry_of(doc, id);
  const std::string here_text = registry::path_text(here.path);
  if (!here.volume) {
    // Without a volume the path text is the sole evidence, so it counts just for an entry that was
    // recorded as path-only, as `finish` does.
    if (e != nullptr && e->volume_uuid == registry::kPathOnly && !e->path.empty() && e->path == here_text)
      return Match{true, false};
    return NoVolume{};
  }
  const Loc loc{*here.volume, here.inode};
  // A settled entry at this place that came from `id` means the folder was already given a new id
  // but shows the old one again. With B recorded here as from A, a project that reads A yields
  // `Adopt{B}`.
  for (const auto& [k, x] : doc.ids)
    if (k != id && x.at(loc) && x.from && *x.from == id && !x.pending) return Adopt{k};
  // An unsettled reservation for this place must be resolved before anything else; it may be for
  // `id` itself or for another id.
  for (const auto& [k, x] : doc.ids)
    if (x.pending && x.at(loc)) return Pending{k};
  if (e == nullptr) return Unregistered{!doc.recovered_at.has_value()};
  // This place lost the id to another folder by the user's answer, so it must take a new one even
  // if the other folder is gone.
  if (std::find(e->must_reidentify.begin(), e->must_reidentify.end(), loc) != e->must_reidentify.end())
    return Reidentify{Why::Copy};
  // Comes before the match below, because an equal uuid and inode may then belong to the twin
  // volume.
  if (here.ambiguous || volumes_with(volumes, e->volume_uuid) >= 2) return Reidentify{Why::VolumeAmbiguous};
  // A folder renamed on the same volume keeps its inode, so it still matches; `moved` merely says
  // that the stored path text is outdated.
  if (e->at(loc)) return Match{e->verified, e->path != here_text};
  // An original on an absent or disallowed volume cannot be examined, so it is assumed to exist
  // and this folder gets a new id.
  auto vol = std::find_if(volumes.begin(), volumes.end(), [&](const Volume& v) { return v.uuid == e->volume_uuid && v.allowed; });
  if (vol == volumes.end()) return Reidentify{Why::OriginalUnreachable};
  // `Gone` lets the id follow the folder; doubt does not, since two folders could then share one
  // id. An entry still pending at another place skips the probe and is treated like a living
  // original.
  if (!e->pending) {
    auto alive = alive_at(probe, *vol, *e, id);
    if (std::holds_alternative<Gone>(alive)) return Moved{};
    if (std::holds_alternative<Unsure>(alive)) return Reidentify{Why::OriginalUnreachable};
  }
  // A verified original makes this folder the copy. With an unverified one neither has the better
  // claim, and the user must choose.
  if (e->verified) return Reidentify{Why::Copy};
  return Peer{e->path};
}

Act decide_timed(Ctx& ctx, const Doc& doc, std::string_view id, const Here& here, const std::vector<Volume>& volumes) {
  const auto start = Clock::now();
  Act a = decide(doc, id, here, ctx.probe, volumes);
  ctx.decide_time += Clock::now() - start;
  return a;
}

Identity kept(bool verified, std::string id) {
  return verified ? Identity::ok(std::move(id)) : Identity::plain(std::move(id), IdentityState::Unverified, Why::RegistryRecovered);
}

// Maps a registry failure to an identity. A busy lock can be tried again, whatever the act was;
// after a failed read or write, a verified match still stands because it needed no write.
Identity reg_failed(bool write_failed, const Act& act, std::string id) {
  if (!write_failed) return Identity::busy(std::move(id));
  if (const auto* m = std::get_if<Match>(&act); m && m->verified) return Identity::ok(std::move(id));
  if (std::holds_alternative<Reidentify>(act) || std::holds_alternative<Adopt>(act))
    return Identity::plain(std::move(id), IdentityState::Duplicate, Why::RegistryWriteFailed);
  if (const auto* p = std::get_if<Peer>(&act))
    return with_other(Identity::plain(std::move(id), IdentityState::Conflict, Why::UnverifiedPeer), p->path);
  if (std::holds_alternative<NoVolume>(act)) return Identity::plain(std::move(id), IdentityState::Unverified, Why::VolumeUnknown);
  return Identity::plain(std::move(id), IdentityState::Unverified, Why::RegistryWriteFailed);
}

// Decides, then records the decision under the lock. Deciding probes the disk and so happens
// without the lock; the registry is therefore checked again once locked, and a change leads to a
// new round, at most three in all. A `Reservation` asks the caller to write the new id into the
// project and then call `finish`.
std::variant<Identity, Reservation> run(Ctx& ctx, const fs::path& path, const std::string& id, bool may_write,
                                        bool register_only) {
  auto got = may_write ? ctx.registry.ready() : ctx.registry.view();
  const std::vector<Volume> vols = ctx.probe.volumes();
  const Here here = locate(ctx.probe, vols, path);
  auto decide_on = [&](const Doc& d) -> Act {
    Act a = decide_timed(ctx, d, id, here, vols);
    // Registration must not change the project's id, so both acts that would do so are reported as
    // a conflict with the registered path.
    if (register_only && (std::holds_alternative<Reidentify>(a) || std::holds_alternative<Adopt>(a))) {
      const Entry* e = entry_of(d, id);
      return Peer{e != nullptr ? fs::path(e->path) : fs::path()};
    }
    return a;
  };
  if (!got) {
    if (got.error() == registry::LockFailure::Busy) return Identity::busy(id);
    // The registry could not be made ready, but a view may still give evidence for a more exact
    // answer than a bare failure.
    auto seen = ctx.registry.view();
    const Doc d = seen ? seen->first : empty_recovered();
    return reg_failed(true, decide_on(d), id);
  }
  Doc doc = std::move(got->first);
  const std::optional<Loc> loc = loc_of(here);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ctx.attempts = attempt;
    const Act act = decide_on(doc);
    if (!may_write) return read_only(act, doc, id);

    if (const auto* m = std::get_if<Match>(&act)) {
      if (m->moved && loc) {
        // Refreshing the path is optional, so it does not wait for the lock, and a failure leaves
        // the match as it is.
        if (auto held = ctx.registry.lock_for(std::chrono::milliseconds(0))) {
          if (auto d = held->read()) {
            // The entry was judged before the lock was taken; it may have moved to another place
            // since.
            if (auto it = d->ids.find(id); it != d->ids.end() && it->second.at(*loc)) {
              it->second.path = registry::path_text(path);
              (void)held->install(*d);
            }
          }
          done(ctx, *held);
        }
      }
      return kept(m->verified, id);
    }
    if (const auto* p = std::get_if<Peer>(&act))
      return with_other(Identity::plain(id, IdentityState::Conflict, Why::UnverifiedPeer), p->path);
    if (std::holds_alternative<NoVolume>(act)) return Identity::plain(id, IdentityState::Unverified, Why::VolumeUnknown);

    auto held = ctx.registry.lock_for(ctx.registry.lock_timeout);
    if (!held) return reg_failed(held.error() == registry::LockFailure::Failed, act, id);
    auto d = held->read();
    if (!d) {
      done(ctx, *held);
      return reg_failed(true, act, id);
    }

    if (const auto* pend = std::get_if<Pending>(&act)) {
      std::optional<std::string> taken, from;
      // The entry is tested again under the lock, which is why this branch needs no generation
      // check.
      if (auto it = d->ids.find(pend->other); it != d->ids.end() && it->second.pending && loc && it->second.at(*loc)) {
        // The id in the project tells how the interrupted change ended. With B pending here, a
        // project that reads B was written, so B is settled; one that reads A was not, so B is
        // dropped and A is decided afresh.
        if (pend->other == id) {
          it->second.pending = false;
          taken = std::exchange(it->second.why, std::nullopt);
          from = it->second.from;
        } else {
          d->ids.erase(it);
        }
        (void)held->install(*d);
      } else if (pend->other == id) {
        if (it != d->ids.end()) from = it->second.from;
      }
      done(ctx, *held);
      if (pend->other == id) {
        Identity i = Identity::ok(id);
        i.copied_from = from;
        // No stored reason, because `resolve` recorded none or another process settled the entry
        // first, counts as a copy.
        i.reidentified = taken ? Why::from_name(*taken).value_or(Why::Copy) : Why(Why::Copy);
        return i;
      }
      auto again = ctx.registry.read();
      if (!again) return Identity::busy(id);
      doc = std::move(*again);
      continue;
    }

    // Someone installed a registry since the decision, so the evidence may be stale. The locked
    // document becomes the basis of the next round, after the lock is released.
    if (d->generation != doc.generation) {
      done(ctx, *held);
      doc = std::move(*d);
      continue;
    }
    // Only the acts below reach here, and each has a known volume.
    const std::uint64_t t = registry::now_ms();
    std::variant<Identity, Reservation> result = Identity::ok(id);
    if (const auto* u = std::get_if<Unregistered>(&act)) {
      Entry e = Entry::make(*loc, path, t);
      // An id missing from a recovered registry may have been lost from it, so its entry starts
      // unverified and the identity says so.
      e.verified = u->clean;
      d->ids.insert_or_assign(id, std::move(e));
      result = kept(u->clean, id);
    } else if (std::holds_alternative<Moved>(act)) {
      auto it = d->ids.find(id);
      if (it == d->ids.end()) it = d->ids.emplace(id, Entry::make(*loc, path, t)).first;
      // Updating the entry in place keeps its verified flag and its list of places that must
      // re-identify.
      it->second.volume_uuid = loc->volume_uuid;
      it->second.inode = loc->inode;
      it->second.path = registry::path_text(path);
      result = kept(it->second.verified, id);
    } else if (const auto* r = std::get_if<Reidentify>(&act)) {
      const std::string fresh = ctx.mint();
      Entry e = Entry::make(*loc, path, t);
      e.from = id;
      // Pending until `finish` hears that the project was written; a crash in between is settled
      // by the `Pending` branch of a later run.
      e.pending = true;
      e.why = std::string(r->why.name());
      // A minted id that already has an entry replaces it but keeps its `seen` value.
      if (auto old = d->ids.find(fresh); old != d->ids.end()) e.seen = old->second.seen;
      d->ids.insert_or_assign(fresh, std::move(e));
      if (auto it = d->ids.find(id); it != d->ids.end()) {
        // The reservation now covers this place, so the old id drops its demand on it.
        std::erase(it->second.must_reidentify, *loc);
        // The old entry can still name this very place, for example when an ambiguous volume
        // forced the new id; leaving it would put two ids at one place.
        if (it->second.at(*loc)) d->ids.erase(it);
      }
      result = Reservation{fresh, id, path, loc, false, false, r->why};
    } else if (const auto* a = std::get_if<Adopt>(&act)) {
      if (auto it = d->ids.find(a->other); it != d->ids.end()) it->second.path = registry::path_text(path);
      result = Reservation{a->other, id, path, loc, false, true, Why::FallbackReapplied};
    }
    const bool installed = held->install(*d).has_value();
    done(ctx, *held);
    if (auto* res = std::get_if<Reservation>(&result)) {
      // A failed install does not cancel the reservation; the flag tells the caller that no
      // registry entry backs it.
      res->installed = installed;
    } else if (!installed) {
      result = Identity::plain(id, IdentityState::Unverified, Why::RegistryWriteFailed);
    }
    return result;
  }
  return Identity::busy(id);
}

// A caller that just registers gets no reservation and no busy state; both become an unverified
// identity with a write failure as the reason.
Identity register_(Ctx& ctx, const fs::path& path, const std::string& id) {
  auto r = run(ctx, path, id, true, true);
  if (std::holds_alternative<Reservation>(r)) return Identity::plain(id, IdentityState::Unverified, Why::RegistryWriteFailed);
  Identity i = std::get<Identity>(std::move(r));
  if (i.state == IdentityState::Busy) return Identity::plain(id, IdentityState::Unverified, Why::RegistryWriteFailed);
  return i;
}

// Applies the user's answer to an unverified or conflicting identity: `keep` retains the id for
// this folder, otherwise a new id is reserved. As in `run`, the new id takes effect when `finish`
// is called.
std::expected<std::variant<Identity, Reservation>, ResolveRefusal> resolve(Ctx& ctx, const fs::path& path,
                                                                           const std::string& id, IdentityState state,
                                                                           bool keep) {
  using Out = std::variant<Identity, Reservation>;
  if (state == IdentityState::Ok || state == IdentityState::Duplicate || state == IdentityState::Busy)
    return std::unexpected(ResolveRefusal::Settled);
  const std::vector<Volume> vols = ctx.probe.volumes();
  const Here here = locate(ctx.probe, vols, path);
  const std::optional<Loc> loc = loc_of(here);
  if (!loc) {
    // Keeping an id means tying it to a place, which needs a volume.
    if (keep) return std::unexpected(ResolveRefusal::VolumeUnknown);
    // Recorded as a path-only entry by `finish` once the id is committed.
    return Out{Reservation{ctx.mint(), id, path, std::nullopt, false, false, Why::Copy}};
  }
  auto held = ctx.registry.lock_for(ctx.registry.lock_timeout);
  if (!held) {
    if (held.error() == registry::LockFailure::Busy) return Out{Identity::busy(id)};
    return Out{Identity::plain(id, IdentityState::Unverified, Why::RegistryWriteFailed)};
  }
  auto d = held->read();
  if (!d) {
    done(ctx, *held);
    return Out{Identity::plain(id, IdentityState::Unverified, Why::RegistryWriteFailed)};
  }
  const std::uint64_t t = registry::now_ms();
  auto outcome = [&](bool installed) {
    return installed ? Identity::ok(id) : Identity::plain(id, IdentityState::Unverified, Why::RegistryWriteFailed);
  };
  auto it = d->ids.find(id);
  if (!keep) {
    const std::string fresh = ctx.mint();
    if (it != d->ids.end()) {
      // By taking a new id here the user gives the old one to the folder registered elsewhere,
      // which ends that folder's doubt as well.
      if (state == IdentityState::Conflict && !it->second.at(*loc)) it->second.verified = true;
      if (it->second.at(*loc)) d->ids.erase(it);
    }
    Entry e = Entry::make(*loc, path, t);
    e.from = id;
    e.pending = true;
    d->ids.insert_or_assign(fresh, std::move(e));
    const bool installed = held->install(*d).has_value();
    done(ctx, *held);
    return Out{Reservation{fresh, id, path, loc, installed, false, Why::Copy}};
  }
  if (it != d->ids.end() && it->second.at(*loc)) {
    it->second.verified = true;
    const bool installed = held->install(*d).has_value();
    done(ctx, *held);
    return Out{outcome(installed)};
  }
  if (it != d->ids.end() && state == IdentityState::Conflict) {
    Entry e = Entry::make(*loc, path, t);
    // The id moves to this folder and the former place joins the list. If A was at place 1 and is
    // kept at place 2, the entry names 2, and a later `decide` at 1 asks for a new id. The list
    // has an upper size, and a place already in it is not added twice.
    e.must_reidentify = it->second.must_reidentify;
    const Loc other = it->second.loc();
    if (std::find(e.must_reidentify.begin(), e.must_reidentify.end(), other) == e.must_reidentify.end() &&
        e.must_reidentify.size() < registry::kMaxMustReidentify)
      e.must_reidentify.push_back(other);
    it->second = std::move(e);
    const bool installed = held->install(*d).has_value();
    done(ctx, *held);
    return Out{outcome(installed)};
  }
  // `run` takes the lock itself, so this one must be released first.
  done(ctx, *held);
  return run(ctx, path, id, true, true);
}

// Closes a reservation once the caller knows how writing the new id into the project went: success
// settles the pending entry, and a definite failure deletes it.
Identity finish(Ctx& ctx, const Reservation& res, const ReidentifyOutcome& outcome) {
  const bool written = std::holds_alternative<Written>(outcome);
  // An adopted id has no pending entry, and neither has one without a place. After an uncertain
  // outcome the entry stays pending, so a later run can read the project's id and settle it.
  if (!res.adopted && res.loc && !std::holds_alternative<Uncertain>(outcome)) {
    if (auto held = ctx.registry.lock_for(ctx.registry.lock_timeout)) {
      if (auto d = held->read()) {
        // Another process may have settled or replaced the entry meanwhile, so it is changed just
        // if it is still this reservation.
        if (auto it = d->ids.find(res.new_id); it != d->ids.end() && it->second.pending && it->second.at(*res.loc)) {
          if (written) it->second.pending = false;
          else d->ids.erase(it);
          (void)held->install(*d);
        }
      }
      done(ctx, *held);
    }
  }
  if (!written) {
    // The project is reported under its old id and still as a duplicate, with the cause of the
    // failed write.
    Identity i = Identity::plain(res.old_id, IdentityState::Duplicate, Why::CommitFailed);
    i.errno_word = std::visit(overload{[](const Failed& f) { return f.cause; }, [](const Uncertain& u) { return u.cause; },
                                       [](const Written&) { return std::string(); }},
                              outcome);
    return i;
  }
  if (!res.loc) {
    if (auto held = ctx.registry.lock_for(ctx.registry.lock_timeout)) {
      if (auto d = held->read()) {
        // No volume or inode is known, so the entry uses the path-only marker and inode 0;
        // `decide` later recognises it by its path text.
        Entry e = Entry::make(Loc{std::string(registry::kPathOnly), 0}, res.path, registry::now_ms());
        e.from = res.old_id;
        d->ids.insert_or_assign(res.new_id, std::move(e));
        (void)held->install(*d);
      }
      done(ctx, *held);
    }
  }
  // The project already carries the new id, so the identity is good even when the registry could
  // not be updated above.
  Identity i = Identity::ok(res.new_id);
  i.copied_from = res.old_id;
  i.reidentified = res.why;
  return i;
}

}  // namespace qor_package::identity
