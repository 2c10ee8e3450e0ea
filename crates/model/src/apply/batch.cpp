// Application of "intent.batch" and of the arrangement commands. A batch runs
// its members on one work, all or nothing; the arrangement commands change no
// record of the document and hand the arrangement to the caller as an effect.
#include <fmt/format.h>

#include "apply/exec.hpp"

namespace qor_model::apply {

using command::Command;
using error::ModelError;

namespace {

// Pushes a scope entry of the form kind:ID straight from the id text: "a1" gives "arrangement:a1".
void arrangement_key(Work& w, std::string_view id) {
  std::string k = "arrangement:";
  k += id;
  w.scope.push_back(std::move(k));
}

Done arrangement_insert(Work& w, const command::ArrangementInsert& p) {
  if (auto ok = w.touch_arrangement(p.arrangement_id); !ok) return refuse(ok.error());
  // The id must be free. The refusal passes on the holder's name and seq, so the caller can tell
  // which arrangement has it.
  if (const auto* holder = w.arrangement_holder(p.arrangement_id))
    return refuse(error::ArrangementIdInUse{p.arrangement_id, holder->name, holder->seq});
  w.arrangements.push_back(arrangement::ArrEffect{arrangement::ArrEffect::Op::Insert, p.arrangement_id,
                                                  arrangement::Journal{p.doc, p.log}});
  arrangement_key(w, p.arrangement_id);
  return one(command::ArrangementRemove{p.arrangement_id});
}

// The command names only an id, but its inverse must bring back the doc and the log. Both come
// from `journals`, so a removal needs a holder of the id and also a journal for it.
Done arrangement_remove(Work& w, const command::ArrangementRemove& p) {
  if (auto ok = w.touch_arrangement(p.arrangement_id); !ok) return refuse(ok.error());
  if (!w.arrangement_holder(p.arrangement_id)) return refuse(ModelError::not_found_arrangement(p.arrangement_id));
  const auto journal = w.journals.find(p.arrangement_id);
  // A held id without a journal is an internal error rather than "not found": the arrangement is
  // there, but no inverse could be built for its removal.
  if (journal == w.journals.end())
    return refuse(ModelError::internal(
        fmt::format("no journal for the removal of arrangement {}", quoted(p.arrangement_id))));
  // The effect of a removal carries no journal; the doc and the log travel in the inverse instead.
  w.arrangements.push_back(
      arrangement::ArrEffect{arrangement::ArrEffect::Op::Remove, p.arrangement_id, std::nullopt});
  arrangement_key(w, p.arrangement_id);
  return one(command::ArrangementInsert{p.arrangement_id, journal->second.doc, journal->second.log});
}

}  // namespace

// The result of `exec_list` is returned as it is, refusal or inverse; this function only checks
// the command's kind.
Done exec_batch(Work& w, const Command& c) {
  const auto* p = c.as<command::Batch>();
  if (!p) return refuse(ModelError::internal("exec_batch given another command"));
  return w.exec_list(p->intents, "/intents");
}

Done exec_arrangement(Work& w, const Command& c) {
  if (const auto* p = c.as<command::ArrangementInsert>()) return arrangement_insert(w, *p);
  if (const auto* p = c.as<command::ArrangementRemove>()) return arrangement_remove(w, *p);
  return refuse(ModelError::internal("exec_arrangement given another command"));
}

}  // namespace qor_model::apply
