// "plugin.getStateDigests": for each named track or bus, every slot with the
// SHA-256 digests of its settings (built-in slots) or of its stored state and
// host mix (external slots), then the fader and meter positions. The front-end
// compares digests instead of whole states. A stored state is measured by the
// package writer; the answer waits for it (10 s at most).
#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "qor_engine_core/plugins/builtins.hpp"
#include "qor_engine_core/plugins/ext_plugins.hpp"
#include "qor_engine_core/plugins/live_chains.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/hash.hpp"

namespace qor_engine_core::slots {

namespace {

using qor_json::Array;
using qor_json::Object;

// Sets the deadline `tick` enforces on a waiting request.
constexpr auto kReadTime = std::chrono::seconds(10);

// A value that cannot be written in compact form is treated as empty text, so its digest is still
// produced and no error reaches the caller.
std::string compact_or_empty(const Value& v) { return qor_package::canon::compact(v).value_or(std::string()); }

// Computed on the first call and then shared. It serves as the raw digest of an external slot that
// has no stored state or whose state could not be checked.
const std::string& empty_digest() {
  static const std::string d = qor_package::hash::sha256("");
  return d;
}

/// The digest of a stored state with its host mix, each to six decimals.
std::string full_digest(std::string_view raw, double dry, double wet) {
  // Rounds to whole millionths, so 0.25 becomes 250000 and tiny floating-point differences do not
  // change the digest: 0.3 and 0.30000000000000004 both give 300000.
  const auto micro = [](double x) { return static_cast<std::int64_t>(std::floor(x * 1000000.0 + 0.5)); };
  return qor_package::hash::sha256(fmt::format("{}|dry:{};wet:{}", raw, micro(dry), micro(wet)));
}

// "bytes" is the length of the compact settings text, the same text that is hashed.
void built_in(Object& entry, const Value& settings) {
  const std::string t = compact_or_empty(settings);
  entry.insert_or_assign("bytes", Value(t.size()));
  entry.insert_or_assign("digest", Value(qor_package::hash::sha256(t)));
  entry.insert_or_assign("hosting", Value("built-in"));
  entry.insert_or_assign("source", Value("live"));
}

// Completes an external slot's entry. It expects the settings under "wrapper", put there by
// `get_state_digests`, and takes them out again so that the working member does not reach the
// answer. For a slot with a stored state this runs later, from `states_read`.
void external(Object& entry, std::string_view raw, std::uint64_t bytes) {
  Value w;
  if (Value* found = entry.find("wrapper")) {
    // The value is moved out before the erase, because `found` points into the entry and is no
    // longer valid afterwards.
    w = std::move(*found);
    entry.erase("wrapper");
  }
  const std::string c = compact_or_empty(w);
  const Value* d = w.find("dry");
  const Value* x = w.find("wet");
  // A mix value that is missing or not a number falls back to dry 0 and wet 1.
  const double dry = d && d->is_number() ? d->as_number().to_double() : 0.0;
  const double wet = x && x->is_number() ? x->as_number().to_double() : 1.0;
  entry.insert_or_assign("bytes", Value(bytes));
  // "digest" covers the raw digest and all the wrapper settings, while "fullDigest" covers the raw
  // digest and the mix alone. Switching the slot on or off therefore changes the first and not the
  // second.
  entry.insert_or_assign("digest", Value(qor_package::hash::sha256(fmt::format("{}\n{}", raw, c))));
  entry.insert_or_assign("fullDigest", Value(full_digest(raw, dry, wet)));
  entry.insert_or_assign("host",
                         Value(Object{{"automated", Value(Object{{"dry", Value(false)}, {"wet", Value(false)}})},
                                      {"dry", Value(dry)},
                                      {"wet", Value(wet)}}));
  entry.insert_or_assign("rawDigest", Value(raw));
  entry.insert_or_assign("source", Value("saved"));
}

std::string_view type_word(const types::Slot& s) {
  switch (s.kind.index()) {
    case 0: return "vst";
    case 1: return "sampler";
    case 2: return "qorDucker";
    case 3: return "qorMotionFilter";
    default: break;
  }
  // Reached for each kind past the four above, which must then be Tracktion, or std::get throws.
  return std::get<types::Tracktion>(s.kind).fx.xml_type();
}

/// The object with its members in key order.
Value sorted(Object o) {
  // Entries gain their members in different orders, an external one partly after the state read,
  // so the object is rebuilt from sorted members to give one fixed order.
  std::vector<qor_json::Member> members(o.begin(), o.end());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  Object out;
  for (auto& m : members) out.insert_or_assign(m.key, std::move(m.value));
  return Value(std::move(out));
}

// Every answer passes through here, at once or after a read. Tracks that carry an "error" have no
// "plugins" and are left as they are.
Value reply_of(Array tracks) {
  for (auto& t : tracks)
    if (Value* plugins = t.find("plugins"))
      for (auto& p : plugins->as_array()) p = sorted(std::move(p.as_object()));
  return Value(Object{{"algorithm", Value("sha256")}, {"tracks", Value(std::move(tracks))}});
}

/// The stem of a state file's name: after the last "/", up to the first ".".
std::string stem_of(std::string_view ref) {
  // "states/ab12.bin.gz" gives "ab12"; a name without a slash or a dot is taken whole. The result
  // becomes the slot's "rawDigest", so the answer relies on how state files are named.
  const auto slash = ref.rfind('/');
  std::string_view name = slash == std::string_view::npos ? ref : ref.substr(slash + 1);
  return std::string(name.substr(0, name.find('.')));
}

Object slot_entry(const types::Slot& s, std::size_t index) {
  Object entry{{"enabled", Value(s.enabled)},
               {"index", Value(index)},
               {"name", Value(name_in(s))},
               {"pluginId", Value(s.id.str())},
               {"type", Value(type_word(s))}};
  return entry;
}

Object position_entry(std::size_t index, std::string_view name, const Uuid& owner, std::string_view what,
                      std::string_view type) {
  return Object{{"enabled", Value(true)},
                {"index", Value(index)},
                {"name", Value(name)},
                {"pluginId", Value(fmt::format("{}:{}", owner.str(), what))},
                {"type", Value(type)}};
}

/// "hosting", and for a hosted slot whether the host confirmed its state:
/// the capture's verdict for a ready chain, "pending" while one with a
/// state still loads. A slot whose plugin did not resolve is not hosted,
/// though the child loaded its chain without it. "stateReadOwed" while a
/// replaced instance of the slot still owes its state read.
void hosting(const PluginDesk& d, Object& entry, const types::Slot& s, const types::External& x) {
  // Judged once it answers, its chain goes down or the read falls due.
  if (d.capture.swap_read_owed(s.id)) entry.insert_or_assign("stateReadOwed", Value(true));
  // The slot may belong to either set of chains, so both are asked whether it was left out. An
  // unloaded slot returns early and gets no verdict members.
  const auto h = ext_plugins::hosting_of(d, s.id);
  if (!h || live_chains::not_hosted(d.composition_chains, s.id) ||
      live_chains::not_hosted(d.arrangement_chains, s.id)) {
    entry.insert_or_assign("hosting", Value("unloaded"));
    return;
  }
  entry.insert_or_assign("hosting", Value("sandbox"));
  // Without a ready chain there is no capture to ask, so a slot with a stored state is "pending"
  // and one without is "none".
  const auto at = ext_plugins::hosted_at(d, s.id);
  std::string_view verdict =
      at ? d.capture.apply_verdict(at->key, at->slot, x.state_ref) : (x.state_ref ? "pending" : "none");
  // A plugin loaded without its stored state (the file gone or closed) was
  // given none to confirm.
  if (at) {
    // The key tells which set its chain belongs to, and the lookup must use that same set.
    const auto& t =
        live_chains::set_of(at->key) == live_chains::SetId::Arrangement ? d.arrangement_chains : d.composition_chains;
    if (const auto* en = t.find(at->key); en != nullptr && en->stateless.contains(at->slot)) verdict = "none";
  }
  const auto pair = [&](Value verified) {
    entry.insert_or_assign("applyVerified", std::move(verified));
    entry.insert_or_assign("applyVerdict", Value(Object{{"basis", Value("childAck")}, {"state", Value(verdict)}}));
  };
  if (verdict == "verified") pair(Value(true));
  else if (verdict == "notApplied") pair(Value(false));
  else if (verdict == "pending") pair(Value("pending"));
  else {
    // "none", like any word not matched above, is written as null in both members, so they are
    // present for each hosted slot.
    entry.insert_or_assign("applyVerified", Value());
    entry.insert_or_assign("applyVerdict", Value());
  }
}

}  // namespace

Result get_state_digests(Session& s, PluginDesk& d, Cx& cx, Call& c) {
  const Value* ids = facade::param(c.params, "trackIds");
  if (ids == nullptr || !ids->is_array())
    return std::unexpected(facade::internal("trackIds (array of track/bus ids) is required"));
  Array tracks;
  std::vector<std::string> refs;
  std::vector<Hole> holes;
  for (const auto& v : ids->as_array()) {
    // Ids that are not strings are skipped without a row, while a string that names no track or
    // bus gets an error row below.
    if (!v.is_string()) continue;
    const std::string text(v.as_string());
    const auto id = s.proj ? Uuid::parse(text) : std::nullopt;
    const auto& p = s.proj ? s.proj->document.project : nullptr;
    const auto owned = id ? chain_of(*p, *id) : std::nullopt;
    if (!owned) {
      tracks.emplace_back(Object{{"error", Value("track not found")}, {"trackId", Value(text)}});
      continue;
    }
    Array plugins;
    const auto& chain = *owned->chain;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const auto& sl = *chain[i];
      Object entry = slot_entry(sl, i);
      Value settings = builtins::slot_json(sl.kind);
      if (const auto* x = std::get_if<types::External>(&sl.kind)) {
        hosting(d, entry, sl, *x);
        // The reference is left out of the hashed settings, as the state enters the digest through
        // its stem. The enabled flag is put in so that switching it shows.
        settings.as_object().erase("stateRef");
        settings.as_object().insert_or_assign("enabled", Value(sl.enabled));
        entry.insert_or_assign("wrapper", std::move(settings));
        if (x->state_ref) {
          // `refs` and `holes` must grow together: the k-th item of the reply fills the k-th hole.
          // This track is not appended yet, so `tracks.size()` is the index it will get; after one
          // unknown id, the next track's holes carry 1.
          refs.push_back(x->state_ref->str());
          holes.push_back(Hole{stem_of(x->state_ref->str()), tracks.size(), i});
        } else {
          external(entry, empty_digest(), 0);
        }
      } else {
        built_in(entry, settings);
      }
      plugins.emplace_back(std::move(entry));
    }
    Object volume = position_entry(chain.size(), "Volume & Pan Plugin", owned->id, "volume", "volume");
    // A bus has no pan here, so its fader digest covers the level alone.
    if (owned->track) {
      const auto t = p->track(owned->id);
      built_in(volume, Value(Object{{"levelDb", Value(t->level_db)}, {"pan", Value(t->pan)}}));
    } else {
      built_in(volume, Value(Object{{"levelDb", Value(p->bus(owned->id)->level_db)}}));
    }
    plugins.emplace_back(std::move(volume));
    Object meter = position_entry(chain.size() + 1, "Level Meter", owned->id, "meter", "level");
    // The meter has no settings that vary, so its digest is the same for every owner.
    built_in(meter, Value(Object{{"type", Value("level")}}));
    plugins.emplace_back(std::move(meter));
    tracks.emplace_back(Object{{"plugins", Value(std::move(plugins))}, {"trackId", Value(text)}});
  }
  // With no stored state to measure, the answer is complete and no ticket is used.
  if (refs.empty()) return reply_of(std::move(tracks));
  auto& reads = d.slot_reads;
  // Checked before a ticket is taken or anything is sent, so a refused request leaves nothing
  // behind.
  if (ext_plugins::reads_waiting(d) >= kMaxReads)
    return std::unexpected(RpcError::typed("ENGINE_BUSY", "Too many plugin state reads are waiting; retry",
                                           Value(Object{{"retryable", Value(true)}})));
  // The ticket is what ties the later StatesRead to this request in `states_read`.
  const std::uint64_t ticket = reads.next_ticket++;
  // A failed send returns before a read is recorded, so nothing is left waiting for the deadline.
  if (auto sent = control::send(s, writer::msg::PluginStates{std::move(refs), false, ticket}); !sent)
    return std::unexpected(sent.error());
  if (!c.reply) return Value();
  reads.digests.push_back(DigestsRead{ticket, std::move(tracks), std::move(holes),
                                      std::make_unique<qor_wire::service::Reply>(std::move(*c.reply)),
                                      s.now() + kReadTime});
  // Moving from the reply leaves the optional engaged, so it is reset to show that the reply was
  // taken. The real answer comes from `states_read` or `tick`.
  c.reply.reset();
  (void)cx;
  return Value();
}

void states_read(Session& s, PluginDesk& d, Cx& cx, ext_plugins::StatesRead r) {
  auto& list = d.slot_reads.digests;
  const auto it = std::find_if(list.begin(), list.end(), [&](const DigestsRead& d) { return d.ticket == r.ticket; });
  // A ticket not in this list belongs to another kind of read, or to a request `tick` has already
  // given up on, and is handed on.
  if (it == list.end()) return ext_plugins::states_read(s, d, cx, std::move(r));
  // The read leaves the list before it is answered, so `tick` cannot answer the same request
  // again.
  DigestsRead read = std::move(*it);
  list.erase(it);
  for (std::size_t k = 0; k < read.holes.size(); ++k) {
    const Hole& h = read.holes[k];
    Value* plugins = h.track < read.tracks.size() ? read.tracks[h.track].find("plugins") : nullptr;
    if (plugins == nullptr || h.plugin >= plugins->as_array().size()) continue;
    Object& entry = plugins->as_array()[h.plugin].as_object();
    // An item that is missing, of another type or not checked leaves `checked` null. The slot then
    // reports the empty digest with 0 bytes, and the rest of the answer is still sent.
    const auto* item = k < r.items.size() ? std::get_if<ext_plugins::StateItem>(&r.items[k]) : nullptr;
    const auto* checked = item ? std::get_if<ext_plugins::StateItem::Checked>(&item->v) : nullptr;
    if (checked) external(entry, h.stem, checked->size);
    else external(entry, empty_digest(), 0);
  }
  cx.answer(std::move(*read.reply), reply_of(std::move(read.tracks)));
}

void tick(Session& s, PluginDesk& d, Cx& cx) {
  ext_plugins::tick(s, d, cx);
  auto& list = d.slot_reads.digests;
  if (list.empty()) return;
  const auto now = s.now();
  for (std::size_t i = 0; i < list.size();) {
    // A read whose deadline equals `now` has expired.
    if (list[i].deadline > now) {
      ++i;
      continue;
    }
    cx.answer(std::move(*list[i].reply),
              std::unexpected(RpcError::typed("ENGINE_BUSY", "The plugin state read did not finish; retry",
                                              Value(Object{{"retryable", Value(true)}}))));
    // The last read fills the gap and `i` stays put, so the moved one is examined next. This
    // changes the order of the list, which does not matter because reads are found by ticket.
    list[i] = std::move(list.back());
    list.pop_back();
  }
}

}  // namespace qor_engine_core::slots
