// "project.snapshot": the open project as a whole.
#include "state.hpp"

namespace qor_engine_core::control {

namespace {

using qor_json::Object;

// The name stays empty when the document was refused at open, is null, or has no text under
// "name". Absent seqs are shown as 0, so a 0 in "headSeq" can also mean that there is no op log.
Value arrangement_json(const arrangements::Arr& a) {
  std::string name;
  if (a.doc && a.doc->first)
    if (const Value* n = a.doc->first->find("name"))
      if (auto s = n->get_string()) name = std::string(*s);
  return Value(Object{{"addedSeq", Value(a.origin_seq.value_or(0))},
                      {"headSeq", Value(a.head.value_or(0))},
                      {"id", Value(a.id)},
                      {"name", Value(name)},
                      {"readOnly", a.read_only ? Value(*a.read_only) : Value()}});
}

}  // namespace

Result project_snapshot(Engine& e, Cx&, Call&) {
  // Without a usable project the error from proj is passed on as the answer, and nothing is built.
  auto got = proj(e);
  if (!got) return std::unexpected(got.error());
  const Proj& p = **got;
  const auto& h = p.document.history;
  Object stale;
  for (const auto& [k, v] : p.stale_state) stale.insert_or_assign(k, Value(v));
  qor_json::Array arrs;
  for (const auto& [id, a] : p.arrangements) arrs.push_back(arrangement_json(a));
  // Holds the reason when the project is read-only. "readOnly" carries that text, or null when the
  // project can be written.
  const auto why = p.read_only();
  // "seq" is where the live document stands and "committed" is what the last commit covered. A
  // lastSeq of 40 beside a seq of 42 means the document has moved on since that commit. "schedule"
  // is null in each snapshot built here.
  Object o{
      {"arrangements", Value(std::move(arrs))},
      {"committed", Value(Object{{"generation", Value(p.committed_generation)}, {"lastSeq", Value(p.committed_last_seq)}})},
      {"identity", writer::identity_json(p.identity)},
      {"mode", Value(p.mode.word())},
      {"openEpoch", Value(p.epoch)},
      {"project", p.document.project->to_value()},
      {"readOnly", why ? Value(*why) : Value()},
      {"schedule", Value()},
      {"seq", Value(p.document.seq)},
      {"session", p.session.snapshot_value()},
      {"stale", Value(std::move(stale))},
      {"undo", Value(Object{{"depth", Value(static_cast<std::uint64_t>(h.undo().size()))},
                            {"redoDepth", Value(static_cast<std::uint64_t>(h.redo().size()))},
                            {"stackSeq", Value(h.stack_seq())}})},
  };
  // Unlike "readOnly", this key is left out altogether when nothing was refused, so a reader must
  // test for its presence.
  if (p.refused)
    o.insert_or_assign("refused", Value(Object{{"code", Value(p.refused->refused.code)},
                                               {"generation", Value(p.refused->generation)},
                                               {"path", Value(p.refused->refused.path)},
                                               {"why", Value(p.refused->refused.message)}}));
  return Value(std::move(o));
}

}  // namespace qor_engine_core::control
