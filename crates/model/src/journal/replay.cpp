#include "qor_model/journal/replay.hpp"

#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace qor_model::journal {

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

namespace {

// One replay of journal lines, as named steps in the order each line passes
// them. A step that ends the replay records why in the outcome's `stop`.
class Replay {
 public:
  Replay(ReplayOutcome& out, std::uint64_t checkpoint, const apply::KnownBlobs& known,
         arrangement::HeldMap& arrangements, const ArrangementEffects& on_arrangement_effects, bool lenient,
         apply::Options options)
      : out_(out),
        checkpoint_(checkpoint),
        known_(known),
        arrangements_(arrangements),
        on_arrangement_effects_(on_arrangement_effects),
        lenient_(lenient),
        options_(options) {}

  /// Takes one line; false once the replay stops.
  bool take(Line& line) {
    const std::uint64_t s = line.seq();
    if (s <= checkpoint_) {
      take_committed(line, s);
      return true;
    }
    if (!later_) {
      out_.history.settle_redo_gap();
      later_ = true;
    }
    if (s != after(out_.last_seq)) return stop(ReplayStop::Gap{after(out_.last_seq), s});
    if (auto* p = std::get_if<Line::Placeholder>(&line.v)) {
      out_.placeholders.push_back(p->placeholder);
      out_.history.note_skip(std::make_shared<const skip::Placeholder>(std::move(p->placeholder)));
      out_.last_seq = s;
      return true;
    }
    if (auto* m = std::get_if<Line::Missing>(&line.v)) {
      if (!lenient_ || !out_.skips.root(s, m->at, m->ref, m->scope, {}))
        return stop(ReplayStop::Refused{s, ModelError(error::BlobMissing{m->ref})});
      set_aside(s);
      return true;
    }
    return take_entry(std::get<Line::Entry>(line.v), s);
  }

 private:
  // What a step tells the line's walk: go on to the next step, the line is
  // done (set aside), or the replay stops.
  enum class Step : std::uint8_t { Go, Done, Stop };

  template <class Why>
  bool stop(Why why) {
    out_.stop = ReplayStop{std::move(why)};
    return false;
  }

  // Sets a line aside: its placeholder (of the record the skips just filed) goes to the history.
  void set_aside(std::uint64_t s) {
    out_.last_seq = s;
    out_.history.note_skip(std::make_shared<const skip::Placeholder>(skip::Placeholder::of(out_.skips.records.back())));
  }

  std::uint64_t last_set_aside() const { return out_.skips.records.empty() ? 0 : out_.skips.records.back().seq; }

  // A line the checkpoint already holds only rebuilds the history.
  void take_committed(Line& line, std::uint64_t s) {
    if (auto* e = std::get_if<Line::Entry>(&line.v)) {
      if (out_.history.step_match(e->entry) == StepMatch::Mismatch || !out_.history.step_in_order(e->entry)) {
        if (!out_.diverged) out_.diverged_seq = s;
        out_.history.cut_stacks();
        out_.diverged = true;
      }
      out_.history.record(std::make_shared<const Entry>(std::move(e->entry)));
    } else if (std::holds_alternative<Line::Missing>(line.v)) {
      out_.history.cut_stacks();
    } else {
      auto& p = std::get<Line::Placeholder>(line.v);
      out_.history.note_skip(std::make_shared<const skip::Placeholder>(std::move(p.placeholder)));
    }
  }

  bool take_entry(Line::Entry& le, std::uint64_t s) {
    Entry& e = le.entry;
    const Command* command = e.logged.command();
    if (const Step st = check_independent(le, command, s); st != Step::Go) return st == Step::Done;
    if (!check_step(e, s)) return false;
    // Computed once for the apply and the history, unless the inverse is re-derived.
    arrangement::JournalMap journals = arrangement::journals_in(e.inverse);
    std::optional<apply::Applied> applied;
    if (const Step st = resolve_and_apply(e, command, s, journals, applied); st != Step::Go) return st == Step::Done;
    if (accept_rederived(e, *applied, s)) journals = arrangement::journals_in(e.inverse);
    if (!check_recomputed(e, *applied, s)) return false;
    if (!pass_effects(e, *applied, s)) return false;
    out_.document = std::move(applied->project);
    out_.last_seq = s;
    out_.history.record(std::make_shared<const Entry>(std::move(e)), journals);
    return true;
  }

  // Lines after a set-aside one must be independent of it.
  Step check_independent(const Line::Entry& le, const Command* command, std::uint64_t s) {
    if (out_.skips.count == 0) return Step::Go;
    const Entry& e = le.entry;
    if (le.by_reference) {
      stop(ReplayStop::SetAside{s, last_set_aside()});
      return Step::Stop;
    }
    const skip::Judgement verdict =
        command ? out_.skips.judge(*command, *out_.document) : out_.skips.judge_targets(e.logged.targets());
    if (const auto* d = std::get_if<skip::Dependent>(&verdict)) {
      out_.skips.dependent(s, e.at, e.scope, d->seqs, d->why);
      set_aside(s);
      return Step::Done;
    }
    if (std::holds_alternative<skip::CannotJudge>(verdict)) {
      stop(ReplayStop::SetAside{s, last_set_aside()});
      return Step::Stop;
    }
    return Step::Go;
  }

  // An undo or redo must name the top step of its stack, and a command's
  // step may not stand below it.
  bool check_step(const Entry& e, std::uint64_t s) {
    if (out_.history.step_match(e) != StepMatch::Mismatch && out_.history.step_in_order(e)) return true;
    if (!out_.skips.records.empty()) return stop(ReplayStop::SetAside{s, last_set_aside()});
    return stop(ReplayStop::Differs{s, "step"});
  }

  Step resolve_and_apply(const Entry& e, const Command* command, std::uint64_t s,
                         const arrangement::JournalMap& journals, std::optional<apply::Applied>& applied) {
    std::optional<ModelError> refused;
    // A command runs as logged; only an undo or redo asks the history for its list.
    std::optional<Resolved> resolved;
    if (!command) {
      if (auto r = resolve(out_.history, e.logged); !r) refused = std::move(r.error());
      else resolved = std::move(*r);
    }
    if (!refused) {
      const apply::Intent intent = command ? apply::Intent::one(*command) : resolved->intent();
      if (auto r = apply::run(out_.document, intent, known_, arrangements_, journals, options_); !r)
        refused = std::move(r.error());
      else applied = std::move(*r);
    }
    if (!refused) return Step::Go;
    return set_aside_refused(e, command, s, std::move(*refused));
  }

  // A refusal: a missing blob sets the line aside, anything else stops.
  Step set_aside_refused(const Entry& e, const Command* command, std::uint64_t s, ModelError refused) {
    const auto* missing = refused.as<error::BlobMissing>();
    if (!lenient_ || !missing) {
      stop(ReplayStop::Refused{s, std::move(refused)});
      return Step::Stop;
    }
    if (e.is_capture()) {
      std::vector<std::string> slots;
      if (auto members = capture_members(*command))
        for (const auto& [slot, state] : *members) slots.push_back(skip::id(slot));
      out_.skips.capture_lost(s, e.at, missing->ref, slots);
    } else {
      const std::vector<std::string> created = command ? skip::created_ids(*command) : std::vector<std::string>{};
      if (!out_.skips.root(s, e.at, missing->ref, e.scope, created)) {
        stop(ReplayStop::Refused{s, std::move(refused)});
        return Step::Stop;
      }
    }
    set_aside(s);
    return Step::Done;
  }

  // After lost captures, the logged inverse and scope may name the lost
  // states; accept the recomputed ones when that is all that differs.
  // True when it replaced them.
  bool accept_rederived(Entry& e, const apply::Applied& applied, std::uint64_t s) {
    if (!out_.skips.lost_slots.empty() &&
        (!same_commands(applied.inverse, e.inverse) || applied.scope != e.scope) &&
        equal_but_lost_states(out_.skips, applied.inverse, applied.scope, e)) {
      e.inverse = applied.inverse;
      e.scope = applied.scope;
      out_.skips.rederived.push_back(s);
      return true;
    }
    return false;
  }

  // The recomputed inverse and scope must be the logged ones.
  bool check_recomputed(const Entry& e, const apply::Applied& applied, std::uint64_t s) {
    if (!same_commands(applied.inverse, e.inverse)) return stop(ReplayStop::Differs{s, "inverse"});
    if (applied.scope != e.scope) return stop(ReplayStop::Differs{s, "scope"});
    return true;
  }

  // Arrangement effects reach the writer, then the arrangement map.
  bool pass_effects(const Entry& e, const apply::Applied& applied, std::uint64_t s) {
    const auto& effects = applied.effects.arrangements;
    if (effects.empty()) return true;
    if (on_arrangement_effects_) {
      if (auto told = on_arrangement_effects_(e, effects); !told) return stop(ReplayStop::Refused{s, std::move(told.error())});
    }
    for (const auto& fx : effects) {
      if (fx.op == arrangement::ArrEffect::Op::Remove)
        arrangements_.erase(fx.id);
      else
        arrangements_.insert_or_assign(fx.id, arrangement::Holder{std::string(), s});
    }
    return true;
  }

  ReplayOutcome& out_;
  const std::uint64_t checkpoint_;
  const apply::KnownBlobs& known_;
  arrangement::HeldMap& arrangements_;
  const ArrangementEffects& on_arrangement_effects_;
  const bool lenient_;
  const apply::Options options_;
  bool later_ = false;  // a line above the checkpoint was handled
};

}  // namespace

ReplayOutcome replay_lines(types::ProjectPtr document, std::uint64_t checkpoint, std::vector<Line> lines,
                           const apply::KnownBlobs& known, arrangement::HeldMap& arrangements,
                           const ArrangementEffects& on_arrangement_effects, bool lenient, apply::Options options) {
  ReplayOutcome out;
  out.document = std::move(document);
  out.last_seq = checkpoint;
  Replay replay(out, checkpoint, known, arrangements, on_arrangement_effects, lenient, options);
  for (Line& line : lines)
    if (!replay.take(line)) break;
  stopped(out.history);
  return out;
}

}  // namespace qor_model::journal
