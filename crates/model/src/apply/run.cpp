// The application frame: `run`, the weight and kind rules that decide the
// index, the batch runner, the growth limits and the effects.
#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>

#include "apply/exec.hpp"
#include "qor_model/apply/apply.hpp"
#include "qor_model/apply/work.hpp"

namespace qor_model::apply {

using command::Command;
using CK = command::Kind;

namespace {

// ---- the caught-failure hook ----

using Hook = std::function<void(std::string_view)>;
// Set once, never freed: readers on any thread may hold it at any time.
std::atomic<const Hook*> g_hook{nullptr};

void tell_hook(std::string_view what) {
  // The acquire load pairs with the exchange in set_caught_hook, so a thread that sees the pointer
  // also sees the finished function behind it. An empty function is skipped rather than called.
  if (const Hook* h = g_hook.load(std::memory_order_acquire); h && *h) {
    try {
      (*h)(what);
    } catch (...) {
      // A failing hook must not turn a refusal into a fault.
    }
  }
}

// ---- command classes ----

std::uint8_t kinds_one(const Command& c) noexcept {
  // Gives the mask of entity kinds the index has to cover for this command; run_inner hands the
  // combined mask to Index::build. A kind left out here is not in the index, which is why
  // scene_move asks covers before it updates an entry.
  switch (c.kind()) {
    case CK::TrackInsert:
    case CK::SceneSetLength:
    case CK::SceneRename:
    case CK::SceneSetMeter:
    case CK::SceneRemove:
    case CK::SceneMove:
    case CK::BusInsert:
    case CK::SceneSetChords:
    case CK::SceneSetKey:
    case CK::SceneSetKind:
      return 0x01;
    case CK::BusRemove:
      return 0x03;
    case CK::TrackRemove:
    case CK::TrackRename:
    case CK::TrackSetDormant:
    case CK::TrackSetAltGroup:
    case CK::TrackMove:
    case CK::MixSetPan:
    case CK::MixSetVolumeAutomation:
    case CK::AudioClipInsert:
    case CK::EntitySetData:
      return 0x05;
    case CK::MixSetLevel:
    case CK::MixSetMute:
    case CK::MixSetSolo:
    case CK::SlotInsert:
      return 0x07;
    case CK::ClipEditNotes:
      return 0x0D;
    case CK::SlotRemove:
    case CK::SlotMove:
    case CK::SlotSetEnabled:
    case CK::SlotSetParams:
    case CK::SamplerSetZones:
    case CK::PluginSetStateRef:
    case CK::PluginFoldStateRef:
    case CK::ProjectStripBuiltInFx:
      return 0x17;
    case CK::AudioClipRemove:
    case CK::MetaPatch:
      return 0x25;
    case CK::IntentBatch:
      // Recursion through kinds_of: a batch needs whatever its members need, at any depth, and an
      // empty batch needs nothing.
      return kinds_of(c.as<command::Batch>()->intents);
    case CK::ProjectSetTempo:
    case CK::ProjectSetMeter:
    case CK::SceneInsert:
    case CK::ArrangementInsert:
    case CK::ArrangementRemove:
      return 0;
  }
  return 0;
}

// Looks through nested batches and tests the leaf commands alone. The predicate is not asked about
// IntentBatch itself, and an empty batch gives false.
template <class Pred>
bool any_of_deep(std::span<const Command> cs, Pred pred) noexcept {
  for (const auto& c : cs) {
    if (const auto* b = c.as<command::Batch>()) {
      if (any_of_deep(b->intents, pred)) return true;
    } else if (pred(c.kind())) {
      return true;
    }
  }
  return false;
}

// ---- project-wide totals ----

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  // The room left is tested before adding, since an unsigned sum wraps: max - 1 plus 3 would come
  // out as 1, while this gives max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Sizes summed over the whole project: bytes of app data, chord segments, and data entries. The
// limits apply to these sums and not to a single scene or track.
struct Totals {
  std::uint64_t meta = 0, chords = 0, data = 0;
};

Totals totals_of(const types::Project& p) {
  Totals t;
  t.meta = p.meta.size_bytes();
  t.data = p.data.size();
  for (const auto& deck : p.decks) {
    // A deck may be absent, and then adds nothing to the totals.
    if (!deck) continue;
    for (const auto& s : deck->scenes) {
      t.meta = sat_add(t.meta, s->meta.size_bytes());
      t.chords += s->chords.count();
      t.data += s->data.size();
      for (const auto& tr : s->tracks) {
        t.meta = sat_add(t.meta, tr->meta.size_bytes());
        for (const auto& ac : tr->audio_clips) t.meta = sat_add(t.meta, ac->meta.size_bytes());
        t.data += tr->data.size();
      }
    }
  }
  return t;
}

// Refuses a total only when it is over the limit and also larger than before, so a project already
// over the limit can still be edited or shrunk. With a limit of 100, going from 120 to 110 passes,
// 90 to 100 passes, and 120 to 130 is refused.
Check check_growth(const types::Project& before, const types::Project& after) {
  const Totals old_t = totals_of(before), new_t = totals_of(after);
  struct Row {
    std::uint64_t old_v, new_v, limit;
    error::LimitKind kind;
  };
  const Row rows[] = {
      {old_t.meta, new_t.meta, limits::kMetaBytes, error::LimitKind::Meta},
      {old_t.chords, new_t.chords, limits::kChordSegments, error::LimitKind::Chords},
      {old_t.data, new_t.data, limits::kDataEntries, error::LimitKind::Data},
  };
  // Rows are tried in order, so when several totals are over, the app-data one is reported before
  // chords, and chords before data entries.
  for (const auto& r : rows)
    if (r.new_v > r.limit && r.new_v > r.old_v)
      return std::unexpected(error::ModelError::limit(r.kind, r.limit, r.new_v));
  return {};
}

// Every entity id the claims check against.
std::set<uuid::Uuid> all_ids(const types::Project& p) {
  // Collected with push_scene and all kinds, the same way scene_insert lists the ids of a new
  // scene, so a claim compares like with like.
  std::set<uuid::Uuid> ids;
  std::vector<IndexEntry> entries;
  entries.reserve(1024);
  for (std::uint8_t d = 0; d < 2; ++d) {
    if (!p.decks[d]) continue;
    for (const auto& s : p.decks[d]->scenes) push_scene(entries, *s, d, kAllKinds);
  }
  for (const auto& e : entries) ids.insert(e.id);
  return ids;
}

// Runs the commands on a Work that holds its own copy of the project, then packs the result. The
// input project is const and a refusal returns before out.project is set, so a caller sees either
// the whole list applied or none of it.
std::expected<Applied, error::ModelError> run_inner(const types::ProjectPtr& project, Intent intent,
                                                    const KnownBlobs& known, const arrangement::HeldMap& held,
                                                    const arrangement::JournalMap& journals, Options options) {
  if (!project) return std::unexpected(error::ModelError::internal("no project to apply to"));
  Work w(*project, known, held, journals, intent.listed);

  if (builds_index(intent.commands, options)) {
    // An empty deck stands in for an absent one, because Index::build takes both decks by
    // reference.
    static const types::Deck kNoDeck{};
    const types::Deck& a = project->decks[0] ? *project->decks[0] : kNoDeck;
    const types::Deck& b = project->decks[1] ? *project->decks[1] : kNoDeck;
    // Built from the project before any command runs; commands that change the structure must then
    // keep it in step, as scene_move does with reparent.
    w.index = Index::build(a, b, kinds_of(intent.commands));
    // Gathering the ids walks both decks completely, so it is done only when some command, at any
    // depth, brings new entities.
    if (has_inserts(intent.commands)) w.ids = all_ids(*project);
  }

  // No prefix at the top level: parameter errors keep the pointer the command itself gave.
  auto inverse = w.exec_list(intent.commands, std::nullopt);
  if (!inverse) return std::unexpected(std::move(inverse.error()));

  // Compares the start with the end of the whole list, once. A list may pass a limit midway as
  // long as a later command brings the total down again.
  if (grows_app_data(intent.commands))
    if (auto ok = check_growth(*project, w.project); !ok) return std::unexpected(std::move(ok.error()));

  Applied out;
  out.inverse = std::move(*inverse);
  // Sorting first is required, since unique drops only neighbouring duplicates.
  std::sort(w.scope.begin(), w.scope.end());
  w.scope.erase(std::unique(w.scope.begin(), w.scope.end()), w.scope.end());
  out.scope = std::move(w.scope);

  out.effects.removed_scenes.assign(w.removed_scenes.begin(), w.removed_scenes.end());
  out.effects.removed_tracks.assign(w.removed_tracks.begin(), w.removed_tracks.end());
  // moved_scenes and moved_tracks search w.project for the present place of each entity, so they
  // must run before the project is moved out below.
  out.effects.moved_scenes = w.moved_scenes();
  out.effects.moved_tracks = w.moved_tracks();
  out.effects.arrangements = std::move(w.arrangements);
  out.effects.skipped_folds.assign(w.skipped_folds.begin(), w.skipped_folds.end());
  out.effects.reshaped = w.reshaped;

  out.project = std::make_shared<const types::Project>(std::move(w.project));
  return out;
}

}  // namespace

// ---- public entry points ----

std::expected<Applied, error::ModelError> run(const types::ProjectPtr& project, Intent intent, const KnownBlobs& known,
                                              const arrangement::HeldMap& held,
                                              const arrangement::JournalMap& journals, Options options) {
  // Faults of broken invariants end here as INTERNAL; the work is dropped.
  try {
    // A refusal returned by run_inner passes through as it is. Only a throw reaches the handlers,
    // which tell the hook and answer with an internal error.
    return run_inner(project, intent, known, held, journals, options);
  } catch (const std::exception& e) {
    tell_hook("model.apply");
    return std::unexpected(error::ModelError::internal(e.what()));
  } catch (...) {
    tell_hook("model.apply");
    return std::unexpected(error::ModelError::internal("a panic"));
  }
}

// Applies one command with no held entries and no journals, leaving the options at their default.
std::expected<Applied, error::ModelError> apply(const types::ProjectPtr& project, const Command& c,
                                                const KnownBlobs& known) {
  return run(project, Intent::one(c), known, arrangement::kNoHeld, arrangement::kNoJournals);
}

// As above for a list, which succeeds or is refused as a whole and yields one inverse for all of
// it.
std::expected<Applied, error::ModelError> apply(const types::ProjectPtr& project, std::span<const Command> commands,
                                                const KnownBlobs& known) {
  return run(project, Intent::list(commands), known, arrangement::kNoHeld, arrangement::kNoJournals);
}

// Counts the leaf commands, with a strip command counting once per slot it names. A batch adds
// only its contents: a batch of two renames and a strip of 5 slots weighs 7.
std::uint64_t weight(std::span<const Command> commands) noexcept {
  std::uint64_t w = 0;
  for (const auto& c : commands) {
    if (const auto* b = c.as<command::Batch>()) w += weight(b->intents);
    else if (const auto* s = c.as<command::ProjectStripBuiltInFx>()) w += s->slot_ids.size();
    else w += 1;
  }
  return w;
}

// By weight, the index is built only above kIndexWeight; a list weighing exactly that much goes
// without.
bool builds_index(std::span<const Command> commands, Options options) noexcept {
  return options.index == IndexMode::Always ||
         (options.index == IndexMode::ByWeight && weight(commands) > kIndexWeight);
}

// Joins the masks of all commands and calls back through kinds_one for batches. A scene rename
// (0x01) with a bus removal (0x03) gives 0x03.
std::uint8_t kinds_of(std::span<const Command> commands) noexcept {
  std::uint8_t mask = 0;
  for (const auto& c : commands) mask |= kinds_one(c);
  return mask;
}

// Decides whether run_inner gathers the existing ids. An insert command whose ids are to be
// claimed has to be listed here.
bool has_inserts(std::span<const Command> commands) noexcept {
  return any_of_deep(commands, [](CK k) {
    return k == CK::TrackInsert || k == CK::SceneInsert || k == CK::BusInsert || k == CK::SlotInsert ||
           k == CK::AudioClipInsert;
  });
}

// Decides whether run_inner calls check_growth. A command that can enlarge one of the three totals
// but is not listed would get past the limits when it runs without a listed one.
bool grows_app_data(std::span<const Command> commands) noexcept {
  return any_of_deep(commands, [](CK k) {
    return k == CK::TrackInsert || k == CK::SceneInsert || k == CK::AudioClipInsert ||
           k == CK::MetaPatch || k == CK::SceneSetChords || k == CK::EntitySetData;
  });
}

// An empty inverse means nothing was altered, as when scene_set_key gets the key already set.
// Volume automation is also recognised by an inverse that equals the submitted command.
bool unchanged(const Command& submitted, std::span<const Command> inverse) {
  if (inverse.empty()) return true;
  return submitted.kind() == CK::MixSetVolumeAutomation && inverse.size() == 1 && inverse[0] == submitted;
}

void set_caught_hook(std::function<void(std::string_view)> hook) {
  auto* fresh = new Hook(std::move(hook));
  const Hook* expected = nullptr;
  // The first hook stays for the life of the process. A later one loses the exchange, and since no
  // reader has seen it, it can be deleted at once.
  if (!g_hook.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

// ---- the work: construction, dispatch, batches, effects ----

Work::Work(const types::Project& input, const KnownBlobs& known_blobs, const arrangement::HeldMap& held_map,
           const arrangement::JournalMap& journal_map, bool is_list)
    : project(input), known(known_blobs), held(held_map), journals(journal_map), listed(is_list) {}

types::Counts& Work::counts() {
  // Computed on first use and then kept by hand: a command that alters the structure must adjust
  // the cached value. Calling this after an edit but before the adjustment can count the edit
  // twice.
  if (!cached_counts) cached_counts = project.counts();
  return *cached_counts;
}

// Chooses the family by kind and leaves checks, edits and the inverse to it. A refusal may come
// from any of them and is returned unchanged.
Done Work::exec(const Command& c) {
  switch (c.kind()) {
    case CK::TrackInsert:
    case CK::TrackRemove:
    case CK::TrackRename:
    case CK::TrackSetDormant:
    case CK::TrackSetAltGroup:
    case CK::TrackMove:
      return exec_track(*this, c);
    case CK::MixSetLevel:
    case CK::MixSetPan:
    case CK::MixSetMute:
    case CK::MixSetSolo:
    case CK::MixSetVolumeAutomation:
      return exec_mix(*this, c);
    case CK::ClipEditNotes:
      return exec_clip(*this, c);
    case CK::ProjectSetTempo:
    case CK::ProjectSetMeter:
      return exec_project(*this, c);
    case CK::SceneSetLength:
    case CK::SceneRename:
    case CK::SceneSetMeter:
    case CK::SceneInsert:
    case CK::SceneRemove:
    case CK::SceneMove:
    case CK::SceneSetChords:
    case CK::SceneSetKey:
    case CK::SceneSetKind:
      return exec_scene(*this, c);
    case CK::BusInsert:
    case CK::BusRemove:
      return exec_bus(*this, c);
    case CK::SlotInsert:
    case CK::SlotRemove:
    case CK::SlotMove:
    case CK::SlotSetEnabled:
    case CK::SlotSetParams:
      return exec_slot(*this, c);
    case CK::SamplerSetZones:
      return exec_sampler(*this, c);
    case CK::PluginSetStateRef:
    case CK::PluginFoldStateRef:
      return exec_plugin(*this, c);
    case CK::IntentBatch:
      return exec_batch(*this, c);
    case CK::ArrangementInsert:
    case CK::ArrangementRemove:
      return exec_arrangement(*this, c);
    case CK::AudioClipInsert:
    case CK::AudioClipRemove:
      return exec_audio_clip(*this, c);
    case CK::ProjectStripBuiltInFx:
      return exec_strip(*this, c);
    case CK::MetaPatch:
      return exec_meta(*this, c);
    case CK::EntitySetData:
      return exec_entity_data(*this, c);
  }
  return std::unexpected(error::ModelError::internal("a command of no family"));
}

// Runs the commands in order and stops at the first refusal. Edits made by the earlier ones are
// still in this Work then, so the caller must drop it, as run_inner does.
Done Work::exec_list(std::span<const Command> commands, std::optional<std::string_view> prefix) {
  std::vector<Inv> parts;
  parts.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto r = exec(commands[i]);
    if (!r) {
      // Inside a prefixed list a parameter error is given the position of its command: "/bars"
      // becomes the prefix and index followed by "/params/bars". Other errors carry no pointer and
      // pass unchanged.
      if (const auto* p = r.error().as<error::InvalidParams>(); p && prefix) {
        std::string pointer = de::index(*prefix, i);
        pointer += "/params";
        pointer += p->pointer;
        return std::unexpected(error::ModelError::params(pointer, p->why));
      }
      return std::unexpected(std::move(r.error()));
    }
    parts.push_back(std::move(*r));
  }
  Inv out;
  // The last command is undone first, but the order inside each part is kept, because a part may
  // depend on it. Parts [a1, a2] and [b1] give b1, a1, a2.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    for (auto& c : *it) out.push_back(std::move(c));
  return out;
}

namespace {

// The deck holding the scene, by a plain scan.
std::optional<std::uint8_t> deck_of_scene(const types::Project& p, const uuid::Uuid& id) {
  for (std::uint8_t d = 0; d < 2; ++d) {
    if (!p.decks[d]) continue;
    for (const auto& s : p.decks[d]->scenes)
      if (s->id == id) return d;
  }
  return std::nullopt;
}

// The scene holding the track, by a plain scan.
std::optional<uuid::Uuid> scene_of_track(const types::Project& p, const uuid::Uuid& id) {
  for (const auto& deck : p.decks) {
    if (!deck) continue;
    for (const auto& s : deck->scenes)
      for (const auto& t : s->tracks)
        if (t->id == id) return s->id;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<uuid::Uuid, types::DeckId>> Work::moved_scenes() const {
  std::vector<std::pair<uuid::Uuid, types::DeckId>> out;
  // The origin is the deck before the first move, so a scene taken from deck 0 to 1 and back to 0
  // is not reported.
  for (const auto& [id, origin] : scene_origins) {
    // A removed scene is already listed among the removed ones and is not reported as moved too.
    if (removed_scenes.contains(id)) continue;
    const auto now = deck_of_scene(project, id);
    if (now && *now != origin) out.emplace_back(id, types::DeckId{static_cast<types::DeckId::Value>(*now)});
  }
  return out;
}

std::vector<uuid::Uuid> Work::moved_tracks() const {
  std::vector<uuid::Uuid> out;
  // Compares the scene that holds the track, not its position, so a reorder within one scene does
  // not count as a move.
  for (const auto& [id, origin] : track_origins) {
    if (removed_tracks.contains(id)) continue;
    const auto now = scene_of_track(project, id);
    if (now && *now != origin) out.push_back(id);
  }
  return out;
}

}  // namespace qor_model::apply
