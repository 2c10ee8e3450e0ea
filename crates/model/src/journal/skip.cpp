/*
 * Keeps account of journal lines that were set aside and converts between those records and their
 * placeholder lines. Skips gathers losses through root, dependent and capture_lost, and judge and
 * judge_targets compare later work with the gathered tables to answer Independent, Dependent or
 * CannotJudge. A verdict sees just the losses recorded before it, so lines have to be fed in
 * journal order. Matching is done on text, which is why ids pass through canonical_id before
 * lookup. A Skipped record becomes a Placeholder through of, line writes it as JSON and decode
 * reads that same shape back.
 */
#include "qor_model/journal/skip.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qor_model/base/de.hpp"

namespace qor_model::skip {

namespace {

using qor_json::Value;

Value seq_array(const std::vector<std::uint64_t>& seqs) {
  qor_json::Array a;
  a.reserve(seqs.size());
  for (auto s : seqs) a.emplace_back(s);
  return Value(std::move(a));
}

Value text_array(const std::vector<std::string>& texts) {
  qor_json::Array a;
  a.reserve(texts.size());
  for (const auto& t : texts) a.emplace_back(t);
  return Value(std::move(a));
}

// An absent text becomes an explicit null, so the member is still present in the written object.
Value opt_text(const std::optional<std::string>& t) { return t ? Value(*t) : Value(); }

// Keeps the decoder's path, so the resulting params error still points at the exact field that
// failed.
error::ModelError perr(const de::DeErr& e) { return error::ModelError::params(e.path, e.message); }

// Upper-case digits do not pass, so text of unknown case has to go through lowered first.
bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Tests the 8-4-4-4-12 layout: 32 hex digits plus 4 dashes make 36 characters. The length check
// comes first because the loop indexes up to 35 without further bounds checks.
bool is_uuid_form(std::string_view s) noexcept {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Changes just the ASCII letters A to Z, independent of locale; bytes of multi-byte characters
// stay as they are.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Entries that Key::parse rejects are dropped silently, so the result can be shorter than the
// scope, or empty. root relies on that emptiness to detect a line that names nothing.
std::vector<Key> keys_of(const std::vector<std::string>& scope) {
  std::vector<Key> keys;
  keys.reserve(scope.size());
  for (const auto& e : scope) {
    if (auto k = Key::parse(e)) keys.push_back(std::move(*k));
  }
  return keys;
}

// Takes the keys that name an entire entity. A key with a sub part means one aspect of an entity,
// and the entity itself is not orphaned by it.
std::vector<std::string> whole_ids(const std::vector<Key>& keys) {
  std::vector<std::string> ids;
  for (const auto& k : keys) {
    if (!k.sub) ids.push_back(k.id);
  }
  return ids;
}

}  // namespace

// ---- placeholders ----

Placeholder Placeholder::of(const Skipped& r, std::optional<std::string> saved) {
  Placeholder p;
  p.depends_on = r.depends_on;
  p.orphan_ids = r.orphan_ids;
  p.why = r.why;
  p.ref = r.ref;
  p.saved = std::move(saved);
  p.seq = r.seq;
  p.at = r.at;
  return p;
}

Value Placeholder::params() const {
  return Value(qor_json::Object{
      {"dependsOn", seq_array(depends_on)},
      {"orphanIds", text_array(orphan_ids)},
      {"reason", Value(reason)},
      {"ref", opt_text(ref)},
      {"saved", opt_text(saved)},
      {"why", Value(why)},
  });
}

// The full journal form, the one decode accepts. Inverse and scope are written as empty arrays
// rather than left out, because decode requires both to be present and empty.
Value Placeholder::line() const {
  return Value(qor_json::Object{
      {"actor", Value(kActor)},
      {"at", Value(at)},
      {"command", Value(kCommand)},
      {"inverse", Value::array()},
      {"params", params()},
      {"scope", Value::array()},
      {"seq", Value(seq)},
  });
}

// The shorter form for a log: it has no time, inverse or scope and adds an undo flag, so decode
// would not take it.
Value Placeholder::log_value() const {
  return Value(qor_json::Object{
      {"actor", Value(kActor)},
      {"command", Value(kCommand)},
      {"params", params()},
      {"seq", Value(seq)},
      {"undo", Value(false)},
  });
}

// A cheap test on the command word alone. A line that passes can still be refused by decode, which
// also checks the actor and the remaining fields.
bool Placeholder::is_line(const Value& line) noexcept {
  const auto* c = line.find("command");
  if (!c) return false;
  const auto s = c->get_string();
  return s && *s == kCommand;
}

// Reads strictly and stops at the first problem. Fields are taken one by one from the outer object
// and from params, and the two finish calls at the end refuse members that nobody took.
std::expected<Placeholder, error::ModelError> Placeholder::decode(const Value& line) {
  constexpr auto kMax = UINT64_MAX;
  auto o = de::Obj::open(line, "");
  if (!o) return std::unexpected(perr(o.error()));
  Placeholder p;

  // Starting at 1 is what lets the dependency bound further down subtract 1 without wrapping
  // around.
  auto seq = o->uint("seq", 1, kMax);
  if (!seq) return std::unexpected(perr(seq.error()));
  p.seq = *seq;
  auto at = o->uint("at", 0, kMax);
  if (!at) return std::unexpected(perr(at.error()));
  p.at = *at;

  auto actor = o->str("actor");
  if (!actor) return std::unexpected(perr(actor.error()));
  auto command = o->str("command");
  if (!command) return std::unexpected(perr(command.error()));
  if (*actor != kActor || *command != kCommand) {
    return std::unexpected(error::ModelError::params("/actor", "a placeholder is core:open's intent.skipped"));
  }

  auto inverse = o->arr("inverse");
  if (!inverse) return std::unexpected(perr(inverse.error()));
  auto scope = o->arr("scope");
  if (!scope) return std::unexpected(perr(scope.error()));
  // A placeholder changes nothing in the document, so there is nothing to undo and no entity to
  // claim.
  if (!(*inverse)->empty() || !(*scope)->empty()) {
    return std::unexpected(error::ModelError::params("/inverse", "a placeholder has no inverse and no scope"));
  }

  auto params = o->get("params");
  if (!params) return std::unexpected(perr(params.error()));
  auto po = de::Obj::open(**params, "/params");
  if (!po) return std::unexpected(perr(po.error()));
  auto reason = po->str("reason");
  if (!reason) return std::unexpected(perr(reason.error()));
  // The value is checked but not stored, since this is the one reason accepted and the field keeps
  // its initial value.
  if (*reason != "BLOB_MISSING") {
    return std::unexpected(error::ModelError::params("/params/reason", "the one reason is BLOB_MISSING"));
  }
  auto ref = po->opt_str("ref");
  if (!ref) return std::unexpected(perr(ref.error()));
  // Two layers are unwrapped here: the outer one says the read succeeded, the inner one says the
  // member held text.
  if (*ref) p.ref = std::string(**ref);

  auto deps = po->arr("dependsOn");
  if (!deps) return std::unexpected(perr(deps.error()));
  // A line can depend only on earlier ones: seq 5 admits 1 to 4. For seq 1 the bound would be 0,
  // below the minimum of 1, so it is raised to 1 to keep the range well formed.
  const std::uint64_t dep_max = std::max<std::uint64_t>(p.seq - 1, 1);
  const std::string deps_path = po->at("dependsOn");
  for (std::size_t i = 0; i < (*deps)->size(); ++i) {
    auto d = de::uint((**deps)[i], de::index(deps_path, i), 1, dep_max);
    if (!d) return std::unexpected(perr(d.error()));
    p.depends_on.push_back(*d);
  }

  auto orphans = po->arr("orphanIds");
  if (!orphans) return std::unexpected(perr(orphans.error()));
  const std::string orphans_path = po->at("orphanIds");
  for (std::size_t i = 0; i < (*orphans)->size(); ++i) {
    const auto s = (**orphans)[i].get_string();
    if (!s) return std::unexpected(error::ModelError::params(de::index(orphans_path, i), "expected a string"));
    p.orphan_ids.emplace_back(*s);
  }

  auto why = po->str("why");
  if (!why) return std::unexpected(perr(why.error()));
  p.why = std::string(*why);
  auto saved = po->opt_str("saved");
  if (!saved) return std::unexpected(perr(saved.error()));
  if (*saved) p.saved = std::string(**saved);

  // The inner object is finished first, so an unknown member of params is reported before an
  // unknown member of the line.
  if (auto f = po->finish(); !f) return std::unexpected(perr(f.error()));
  if (auto f = o->finish(); !f) return std::unexpected(perr(f.error()));
  return p;
}

// ---- ids and keys ----

std::string canonical_id(std::string_view text) {
  std::string low = lowered(text);
  if (is_uuid_form(low)) return low;
  return std::string(text);
}

std::string id(const uuid::Uuid& u) { return u.str(); }

// Splits "kind:id" or "kind:id:sub". An entry without a colon, with an empty kind or with nothing
// after the first colon gives nullopt.
std::optional<Key> Key::parse(std::string_view entry) {
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size()) return std::nullopt;
  Key k;
  k.kind = std::string(entry.substr(0, colon));
  const std::string_view rest = entry.substr(colon + 1);
  const auto second = rest.find(':');
  if (second != std::string_view::npos) {
    const std::string_view head = rest.substr(0, second);
    const std::string_view tail = rest.substr(second + 1);
    // The second colon separates a sub part only when a UUID stands before it and some text after
    // it. "slot:<uuid>:stateRef" gives the sub "stateRef", whereas "x:foo:bar" keeps "foo:bar" as
    // its id.
    if (!tail.empty() && uuid::Uuid::parse(lowered(head))) {
      k.id = canonical_id(head);
      k.sub = std::string(tail);
      return k;
    }
  }
  k.id = canonical_id(rest);
  return k;
}

// ---- set-aside bookkeeping ----

void Skips::add(std::uint64_t seq, const std::vector<Key>& keys, const std::vector<std::string>& created,
                Skipped record) {
  for (const auto& k : keys) {
    if (!k.sub) {
      // The first loss of an id wins: try_emplace leaves an existing kind and seq alone, so later
      // dependents point to the line that lost the entity first.
      lost_ids.try_emplace(k.id, k.kind, seq);
    } else {
      // Parts collect every seq that touched them, unlike whole ids, so a later edit can depend on
      // several lines.
      lost_keys[{k.id, *k.sub}].insert(seq);
    }
  }
  // Created ids come without a kind. The empty string makes judge choose its general wording.
  for (const auto& c : created) lost_ids.try_emplace(c, std::string(), seq);
  skipped_seqs.insert(seq);
  ++count;
  records.push_back(std::move(record));
}

// Records a line lost for its own missing blob, with no dependencies. Returns false and records
// nothing when neither the scope nor the created ids name anything.
bool Skips::root(std::uint64_t seq, std::uint64_t at, std::string_view missing, const std::vector<std::string>& scope,
                 const std::vector<std::string>& created) {
  const auto keys = keys_of(scope);
  std::vector<std::string> orphans = whole_ids(keys);
  std::vector<std::string> created_ids_;
  // Created ids serve as a fallback, used when the scope names no whole entity.
  if (orphans.empty()) {
    for (const auto& c : created) created_ids_.push_back(canonical_id(c));
    orphans = created_ids_;
  }
  // A line that names only parts of entities (a slot's state, a sampler's
  // zones, an entity's data) is set aside by those parts: later lines are
  // judged against them. Only a line that names nothing at all cannot be.
  if (keys.empty() && created_ids_.empty()) return false;
  add(seq, keys, created_ids_,
      Skipped{{}, std::move(orphans), std::string(kNamesMissing), std::string(missing), seq, at});
  return true;
}

// Records a line lost because of earlier ones. Its own keys join the tables too, so losses spread
// along a chain: if 5 depends on 3, a later edit of what 5 named depends on 5.
void Skips::dependent(std::uint64_t seq, std::uint64_t at, const std::vector<std::string>& scope,
                      std::vector<std::uint64_t> depends_on, std::string why) {
  const auto keys = keys_of(scope);
  add(seq, keys, {}, Skipped{std::move(depends_on), whole_ids(keys), std::move(why), std::nullopt, seq, at});
}

// Here the slot survives and only its captured state is gone. The count is left alone, so such a
// loss by itself does not make judge examine commands; blank and lost_normal use lost_slots
// instead. The slot ids should already be in canonical form, because lookups use that form.
void Skips::capture_lost(std::uint64_t seq, std::uint64_t at, std::string_view missing,
                         const std::vector<std::string>& slot_ids) {
  for (const auto& s : slot_ids) lost_slots[s] = seq;
  skipped_seqs.insert(seq);
  records.push_back(Skipped{{}, {}, std::string(kLostCapture), std::string(missing), seq, at});
}

// With 3 and 4 skipped, targets {3,4} are Dependent, {5,6} are Independent and {3,5} give
// CannotJudge, because half of such an undo would have nothing to act on. An empty list is
// Independent.
Judgement Skips::judge_targets(const std::vector<std::uint64_t>& targets) const {
  std::size_t hits = 0;
  for (auto t : targets) hits += skipped_seqs.contains(t) ? 1 : 0;
  if (hits == 0) return Independent{};
  if (hits == targets.size()) return Dependent{targets, std::string(kUndoesLost)};
  return CannotJudge{};
}

Judgement Skips::judge(const command::Command& c, const types::Project& doc) const {
  if (count == 0) return Independent{};
  const auto fp = footprint(c, doc);
  if (!fp) return CannotJudge{};
  // A set removes duplicates and yields the dependencies in ascending order.
  std::set<std::uint64_t> seqs;
  std::optional<std::string> why;
  for (const auto& raw : fp->ids) {
    const auto it = lost_ids.find(canonical_id(raw));
    if (it == lost_ids.end()) continue;
    seqs.insert(it->second.second);
    // The first match supplies the wording, and ids are checked before keys; later matches only
    // add their seqs.
    if (!why) {
      const auto& kind = it->second.first;
      if (kind.empty()) {
        why = "edits something that was not restored";
      } else if (kind == "audioClip") {
        why = "edits a clip that was not restored";
      } else {
        why = fmt::format("edits a {} that was not restored", kind);
      }
    }
  }
  for (const auto& [raw, key] : fp->keys) {
    const auto it = lost_keys.find({canonical_id(raw), key});
    if (it == lost_keys.end()) continue;
    seqs.insert(it->second.begin(), it->second.end());
    if (!why) why = key == kStateKey ? "edits a plugin state that was not restored" : "shares the track's clip list";
  }
  // An unset reason means that neither loop found a match, so seqs is empty as well.
  if (!why) return Independent{};
  return Dependent{std::vector<std::uint64_t>(seqs.begin(), seqs.end()), std::move(*why)};
}

bool Skips::lost_id(const Value* v) const {
  if (!v) return false;
  const auto s = v->get_string();
  return s && lost_slots.contains(canonical_id(*s));
}

// Walks a JSON value in place and removes traces of lost slot states: fold commands for those
// slots disappear and their stateRef members become null.
void Skips::blank(Value& v) const {
  if (auto* a = v.get_array()) {
    // Erasing comes before the descent, so the loop below visits only the elements that stay. A
    // command member that is missing or not a string keeps its element.
    std::erase_if(*a, [&](const Value& e) {
      const auto* cmd = e.find("command");
      if (!cmd || cmd->get_string() != std::optional<std::string_view>("plugin.foldStateRef")) return false;
      const auto* params = e.find("params");
      return params && lost_id(params->find("slotId"));
    });
    for (auto& e : *a) blank(e);
    return;
  }
  if (auto* o = v.get_object()) {
    if (lost_id(o->find("slotId")) || lost_id(o->find("id"))) {
      // Only an existing stateRef is set to null; the member is not added where it was absent.
      if (auto* s = o->find("stateRef")) *s = Value();
    }
    for (auto& m : *o) blank(m.value);
  }
}

// Returns false only for "slot:<id>:stateRef" where the id is in lost_slots; any other entry gives
// true.
bool lost_normal(const Skips& skips, std::string_view entry) {
  constexpr std::string_view kHead = "slot:";
  constexpr std::string_view kTail = ":stateRef";
  // The head has 5 characters and the tail 9, hence 14. Without the length test "slot:stateRef",
  // 13 long, would match both ends through its shared colon and the subtraction below would wrap
  // around.
  if (entry.size() < 14 || !entry.starts_with(kHead) || !entry.ends_with(kTail)) return true;
  const auto mid = entry.substr(kHead.size(), entry.size() - kHead.size() - kTail.size());
  return !skips.lost_slots.contains(canonical_id(mid));
}

}  // namespace qor_model::skip
