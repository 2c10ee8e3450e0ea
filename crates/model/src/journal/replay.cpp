#include "qor_model/journal/replay.hpp"

#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace qor_model::log {

namespace {

using command::Command;
using error::ModelError;

constexpr std::uint64_t kReplaySeqMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t after(std::uint64_t s) noexcept { return s == kReplaySeqMax ? s : s + 1; }

bool same_commands(const std::vector<Command>& a, const std::vector<Command>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

qor_json::Value values_of(const std::vector<Command>& commands) {
  qor_json::Array out;
  out.reserve(commands.size());
  for (const Command& c : commands) out.push_back(c.to_value());
  return qor_json::Value(std::move(out));
}

std::vector<std::string> kept_scope(const skip::Skips& skips, const std::vector<std::string>& scope) {
  std::vector<std::string> out;
  out.reserve(scope.size());
  for (const auto& s : scope)
    if (skip::lost_normal(skips, s)) out.push_back(s);
  return out;
}

// Whether the recomputed inverse and scope differ from the logged ones only in
// what they say about slots whose captured states were lost.
bool equal_but_lost_states(const skip::Skips& skips, const std::vector<Command>& inverse,
                           const std::vector<std::string>& scope, const Entry& logged) {
  qor_json::Value a = values_of(inverse);
  qor_json::Value b = values_of(logged.inverse);
  skips.blank(a);
  skips.blank(b);
  return a == b && kept_scope(skips, scope) == kept_scope(skips, logged.scope);
}

}  // namespace

std::uint64_t Line::seq() const noexcept {
  return std::visit(
      [](const auto& l) -> std::uint64_t {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, Line::Entry>) return l.entry.seq;
        else if constexpr (std::is_same_v<T, Line::Missing>) return l.seq;
        else return l.placeholder.seq;
      },
      v);
}

std::uint64_t ReplayStop::seq() const noexcept {
  return std::visit(
      [](const auto& s) -> std::uint64_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Gap>) return s.found;
        else return s.seq;
      },
      v);
}

std::string ReplayStop::message() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Gap>) {
          return fmt::format("seq {} where {} was due", s.found, s.due);
        } else if constexpr (std::is_same_v<T, Refused>) {
          return fmt::format("the replay refused it: {}", s.error.text());
        } else if constexpr (std::is_same_v<T, Differs>) {
          return fmt::format("the recomputed {} differs from the logged one", s.what);
        } else {
          return fmt::format(
              "after seq {} was set aside (a missing file), this line cannot be proven independent of it (an undo or "
              "redo of a line from before the set-aside, or a line the skip cannot judge)",
              s.set_aside_seq);
        }
      },
      v);
}

Document ReplayOutcome::into_document() && { return Document{std::move(history), std::move(document), last_seq}; }

ReplayOutcome replay_lines(types::ProjectPtr document, std::uint64_t checkpoint, std::vector<Line> lines,
                           const apply::KnownBlobs& known, arrangement::HeldMap& arrangements,
                           const ArrangementEffects& on_arrangement_effects, bool lenient, apply::Options options) {
  ReplayOutcome out;
  out.document = std::move(document);
  out.last_seq = checkpoint;
  bool later = false;  // a line above the checkpoint was handled

  // Sets a line aside: its placeholder (of the record the skips just filed) goes to the history.
  auto set_aside = [&](std::uint64_t s) {
    out.last_seq = s;
    out.history.note_skip(std::make_shared<const skip::Placeholder>(skip::Placeholder::of(out.skips.records.back())));
  };
  auto stop = [&](auto why) { out.stop = ReplayStop{std::move(why)}; };
  auto last_set_aside = [&]() -> std::uint64_t { return out.skips.records.empty() ? 0 : out.skips.records.back().seq; };

  for (Line& line : lines) {
    const std::uint64_t s = line.seq();

    if (s <= checkpoint) {
      if (auto* e = std::get_if<Line::Entry>(&line.v)) {
        if (out.history.step_match(e->entry) == StepMatch::mismatch || !out.history.step_in_order(e->entry)) {
          if (!out.diverged) out.diverged_seq = s;
          out.history.cut_stacks();
          out.diverged = true;
        }
        out.history.record(std::make_shared<const Entry>(std::move(e->entry)));
      } else if (std::holds_alternative<Line::Missing>(line.v)) {
        out.history.cut_stacks();
      } else {
        auto& p = std::get<Line::Placeholder>(line.v);
        out.history.note_skip(std::make_shared<const skip::Placeholder>(std::move(p.placeholder)));
      }
      continue;
    }

    if (!later) {
      out.history.settle_redo_gap();
      later = true;
    }
    if (s != after(out.last_seq)) {
      stop(ReplayStop::Gap{after(out.last_seq), s});
      break;
    }

    if (auto* p = std::get_if<Line::Placeholder>(&line.v)) {
      out.placeholders.push_back(p->placeholder);
      out.history.note_skip(std::make_shared<const skip::Placeholder>(std::move(p->placeholder)));
      out.last_seq = s;
      continue;
    }

    if (auto* m = std::get_if<Line::Missing>(&line.v)) {
      if (!lenient || !out.skips.root(s, m->at, m->ref, m->scope, {})) {
        stop(ReplayStop::Refused{s, ModelError(error::BlobMissing{m->ref})});
        break;
      }
      set_aside(s);
      continue;
    }

    auto& le = std::get<Line::Entry>(line.v);
    Entry& e = le.entry;
    const Command* command = e.logged.command();

    // a. Lines after a set-aside one must be independent of it.
    if (out.skips.count != 0) {
      if (le.by_reference) {
        stop(ReplayStop::SetAside{s, last_set_aside()});
        break;
      }
      const skip::Judgement verdict =
          command ? out.skips.judge(*command, *out.document) : out.skips.judge_targets(e.logged.targets());
      if (const auto* d = std::get_if<skip::Dependent>(&verdict)) {
        out.skips.dependent(s, e.at, e.scope, d->seqs, d->why);
        set_aside(s);
        continue;
      }
      if (std::holds_alternative<skip::CannotJudge>(verdict)) {
        stop(ReplayStop::SetAside{s, last_set_aside()});
        break;
      }
    }

    // b. An undo or redo must name the top step of its stack, and a command's
    // step may not stand below it.
    if (out.history.step_match(e) == StepMatch::mismatch || !out.history.step_in_order(e)) {
      if (!out.skips.records.empty())
        stop(ReplayStop::SetAside{s, last_set_aside()});
      else
        stop(ReplayStop::Differs{s, "step"});
      break;
    }

    // c-e. Resolve and apply.
    const arrangement::JournalMap journals = arrangement::journals_in(e.inverse);
    std::optional<ModelError> refused;
    std::optional<apply::Applied> applied;
    if (auto resolved = resolve(out.history, e.logged); !resolved) {
      refused = std::move(resolved.error());
    } else if (auto r = apply::run(out.document, resolved->intent(), known, arrangements, journals, options); !r) {
      refused = std::move(r.error());
    } else {
      applied = std::move(*r);
    }

    // 8. A refusal: a missing blob sets the line aside, anything else stops.
    if (refused) {
      const auto* missing = refused->as<error::BlobMissing>();
      if (!lenient || !missing) {
        stop(ReplayStop::Refused{s, std::move(*refused)});
        break;
      }
      if (e.is_capture()) {
        std::vector<std::string> slots;
        if (auto members = capture_members(*command))
          for (const auto& [slot, state] : *members) slots.push_back(skip::id(slot));
        out.skips.capture_lost(s, e.at, missing->ref, slots);
      } else {
        const std::vector<std::string> created = command ? skip::created_ids(*command) : std::vector<std::string>{};
        if (!out.skips.root(s, e.at, missing->ref, e.scope, created)) {
          stop(ReplayStop::Refused{s, std::move(*refused)});
          break;
        }
      }
      set_aside(s);
      continue;
    }

    // f. After lost captures, the logged inverse and scope may name the lost
    // states; accept the recomputed ones when that is all that differs.
    if (!out.skips.lost_slots.empty() &&
        (!same_commands(applied->inverse, e.inverse) || applied->scope != e.scope) &&
        equal_but_lost_states(out.skips, applied->inverse, applied->scope, e)) {
      e.inverse = applied->inverse;
      e.scope = applied->scope;
      out.skips.rederived.push_back(s);
    }

    // g. The recomputed inverse and scope must be the logged ones.
    if (!same_commands(applied->inverse, e.inverse)) {
      stop(ReplayStop::Differs{s, "inverse"});
      break;
    }
    if (applied->scope != e.scope) {
      stop(ReplayStop::Differs{s, "scope"});
      break;
    }

    // h. Arrangement effects reach the writer, then the arrangement map.
    const auto& effects = applied->effects.arrangements;
    if (!effects.empty()) {
      if (on_arrangement_effects) {
        if (auto told = on_arrangement_effects(e, effects); !told) {
          stop(ReplayStop::Refused{s, std::move(told.error())});
          break;
        }
      }
      for (const auto& fx : effects) {
        if (fx.op == arrangement::ArrEffect::Op::remove)
          arrangements.erase(fx.id);
        else
          arrangements.insert_or_assign(fx.id, arrangement::Holder{std::string(), s});
      }
    }

    // i. The line is applied.
    out.document = std::move(applied->project);
    out.last_seq = s;
    out.history.record(std::make_shared<const Entry>(std::move(e)));
  }

  stopped(out.history);
  return out;
}

}  // namespace qor_model::log
