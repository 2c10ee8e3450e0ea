/*
 * Picks the one installed copy of a plugin that a given identity should load from. It takes the
 * scan record's entries for that identity, refuses if they disagree on name or maker, and merges
 * copies with equal digests. What is left is narrowed by format: VST3 tries the remembered path
 * and then the folder rank, while AU tries the highest version, the folder rank and then the
 * remembered path. A choice between several copies is reported with the rule that made it, and a
 * tie that no rule breaks is refused with the paths listed.
 */
#include "qor_engine_core/plugins/scan_record/resolve.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "qor_plugin_compat/identity.hpp"

namespace qor_engine_core::scan_record::resolve {

namespace {

using Candidates = std::vector<const index::IndexEntry*>;

// The rank is 0 for the user's folder, then 1, 2 and so on in the order of `machine`, so that
// list's order is the preference. Without a home, rank 0 cannot occur. With home "/home/u",
// "/home/u/.vst3/A.vst3" gives 0, "/usr/lib/vst3/A.vst3" gives 2 and "/opt/A.vst3" gives none.
std::optional<int> tier(std::string_view path, const std::optional<std::string>& home, std::string_view tail,
                        std::initializer_list<std::string_view> machine) {
  if (home && path.starts_with(*home + std::string(tail))) return 0;
  int rank = 1;
  for (const auto m : machine) {
    if (path.starts_with(m)) return rank;
    ++rank;
  }
  return std::nullopt;
}

// The one candidate of the best rank, or none.
const index::IndexEntry* best_ranked(const Candidates& c, const std::optional<std::string>& home, bool vst3) {
  // A better rank resets the count and an equal one raises it, so ranks 1, 1, 0 choose the third
  // entry while 0, 0, 1 choose none. Entries outside the known folders are skipped and cannot win.
  std::optional<int> best;
  const index::IndexEntry* chosen = nullptr;
  std::size_t count = 0;
  for (const auto* e : c) {
    const auto r = vst3 ? vst3_tier(e->path, home) : au_tier(e->path, home);
    if (!r) continue;
    if (!best || *r < *best) {
      best = r;
      chosen = e;
      count = 1;
    } else if (*r == *best) {
      ++count;
    }
  }
  return count == 1 ? chosen : nullptr;
}

// A remembered path that is no longer among the candidates gives null, which lets the caller fall
// through to its next rule.
const index::IndexEntry* remembered(const Candidates& c, const std::optional<std::string>& path) {
  if (!path) return nullptr;
  for (const auto* e : c)
    if (e->path == *path) return e;
  return nullptr;
}

}  // namespace

std::optional<int> vst3_tier(std::string_view path, const std::optional<std::string>& home) {
  // The user's own folder first, then the local installs over the system's.
  return tier(path, home, "/.vst3/", {"/usr/local/lib/vst3/", "/usr/lib/vst3/"});
}

std::optional<int> au_tier(std::string_view path, const std::optional<std::string>& home) {
  return tier(path, home, "/Library/Audio/Plug-Ins/Components/", {"/Library/Audio/Plug-Ins/Components/"});
}

// The set sorts the paths and drops repeats, so the message does not depend on the order of the
// scan record.
Refusal ambiguous(const Candidates& candidates) {
  std::set<std::string> paths;
  for (const auto* e : candidates) paths.insert(e->path);
  std::string joined;
  for (const auto& p : paths) joined += (joined.empty() ? "" : ", ") + p;
  return Refusal{fmt::format("several installs of this plugin match ({}); pin one", joined), "ambiguous"};
}

std::expected<Resolved, Refusal> resolve(const FamilyState& family, const choices::MachineChoices& choices,
                                         Format format, std::string_view identity,
                                         const std::optional<std::string>& home) {
  const bool vst3 = format == Format::Vst3;
  if (std::holds_alternative<index::AbsentState>(family))
    return std::unexpected(Refusal{vst3 ? "no plugin scan record on this machine; scan plugins"
                                        : "AU plugins not scanned yet; scan plugins",
                                   "scanRecordAbsent"});
  if (std::holds_alternative<index::Unreadable>(family))
    return std::unexpected(Refusal{vst3 ? "the plugin scan record is unreadable; rescan"
                                        : "the AU plugin scan record is unreadable; rescan",
                                   "scanRecordInvalid"});
  // std::get throws on any state but Ready, so the two tests above must come first.
  const auto& ix = *std::get<index::Ready>(family).index;
  const auto& matches = ix.entries(format, identity);
  if (matches.empty())
    return std::unexpected(Refusal{vst3 ? fmt::format("{} (VST3) is not in the scan record; rescan", identity)
                                        : std::string("AU not in the scan record; rescan"),
                                   "notInScanRecord"});
  Candidates all;
  std::set<std::pair<std::string, std::string>> makers;
  for (const auto& m : matches) {
    all.push_back(&m);
    makers.emplace(m.description.name, m.description.manufacturer);
  }
  // Differing names or makers under one identity are refused here, before a remembered path or a
  // folder rank could pick between them.
  if (makers.size() > 1) return std::unexpected(ambiguous(all));
  // The same content installed twice counts once: the smaller path stays.
  Candidates cands;
  for (const auto* m : all) {
    // Entries without a digest are not merged with anything, as equality needs both digests.
    auto same = std::find_if(cands.begin(), cands.end(), [&](const index::IndexEntry* c) {
      return c->digest && m->digest && *c->digest == *m->digest;
    });
    if (same == cands.end()) cands.push_back(m);
    else if (m->path < (*same)->path) *same = m;
  }
  const auto last = choices.last_resolved(format, identity);
  const index::IndexEntry* chosen = nullptr;
  // Stays empty when a single candidate is left, and then no Decided notice is sent.
  std::string rule;
  Candidates pool = cands;
  if (cands.size() == 1) {
    chosen = cands.front();
  } else if (vst3) {
    if ((chosen = remembered(cands, last))) rule = "lastResolved";
    else if ((chosen = best_ranked(cands, home, true))) rule = "vst3LocationOrder";
    else return std::unexpected(ambiguous(cands));
  } else {
    std::optional<std::uint32_t> top;
    for (const auto* c : cands)
      if (c->description.auVersion && (!top || *c->description.auVersion > *top)) top = c->description.auVersion;
    // Entries without a version go too, since an empty optional differs from `top`: versions 2, 3
    // and none leave just 3. If no entry has a version, the pool stays whole.
    if (top) std::erase_if(pool, [&](const index::IndexEntry* c) { return c->description.auVersion != top; });
    if (pool.size() == 1) {
      chosen = pool.front();
      rule = "auVersion";
    } else if ((chosen = best_ranked(pool, home, false))) {
      rule = "auFolderOrder";
    } else if ((chosen = remembered(pool, last))) {
      rule = "lastResolved";
    } else {
      return std::unexpected(ambiguous(pool));
    }
  }
  Resolved out;
  out.path = chosen->path;
  if (!rule.empty()) {
    std::set<std::string> others;
    // Taken from `cands` and not `pool`, so copies that lost on version are still named.
    for (const auto* c : cands)
      if (c != chosen) others.insert(c->path);
    out.notices.push_back(Notice{Notice::Kind::Decided, chosen->path, {others.begin(), others.end()}, rule});
  }
  using SK = index::IndexStatus::Kind;
  if (chosen->status.kind == SK::KeptLastOk)
    out.notices.push_back(Notice{Notice::Kind::KeptLastOk, {}, {}, chosen->status.word});
  if (chosen->status.kind == SK::FailureReason)
    out.notices.push_back(Notice{Notice::Kind::FailureReason, {}, {}, chosen->status.word});
  if (chosen->refuse_vst3) out.notices.push_back(Notice{Notice::Kind::RefuseVst3, {}, {}, {}});
  // A failed reference does not fail the resolve: the path is still returned, with `ref` unset.
  auto ref = qor_plugin_compat::plugin_ref(chosen->description, chosen->path, format, chosen->refuse_vst3);
  if (ref) out.ref = std::move(*ref);
  else if (ref.error().kind == qor_plugin_compat::RefError::Kind::NoIdentity)
    out.notices.push_back(Notice{Notice::Kind::NoIdentity, {}, {}, {}});
  else if (ref.error().kind == qor_plugin_compat::RefError::Kind::Invalid)
    out.notices.push_back(Notice{Notice::Kind::InvalidReference, {}, {}, ref.error().text});
  // An empty `last` also differs from the path, so a first resolve reports a new choice too.
  if (last != chosen->path) out.new_choice = chosen->path;
  out.instrument = chosen->description.isInstrument;
  return out;
}

}  // namespace qor_engine_core::scan_record::resolve
