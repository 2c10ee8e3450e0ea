// The render state's own rules: the lock's holders, the remembered
// completions and the running job as the state read shows it.

#include <algorithm>

#include "qor_engine_core/render/arr_render.hpp"

namespace qor_engine_core::arr_render {

using qor_json::Array;
using qor_json::Object;
using qor_json::Value;

// Counts lock holders per kind in one map and keeps a bounded list of finished jobs, oldest first.
// hold and release move the counts, remember and completion share the list, and the two JSON views
// read this state without changing it.
std::int64_t ArrRender::holders() const {
  std::int64_t total = 0;
  for (const auto& [kind, n] : locks) total += n;
  return total;
}

void ArrRender::hold(const std::string& kind) { ++locks[kind]; }

// A kind that isn't held takes one off the first kind in the map instead, so the total still falls
// by one. With no locks at all the call does nothing.
void ArrRender::release(const std::string& kind) {
  auto it = locks.find(kind);
  if (it == locks.end()) it = locks.begin();
  if (it == locks.end()) return;
  if (--it->second <= 0) locks.erase(it);
}

void ArrRender::remember(std::string_view job_id, const Value& completion) {
  // A job remembered twice keeps its newest completion, moved to the end, so it is the last to be
  // dropped.
  std::erase_if(finished, [&](const auto& f) { return f.first == job_id; });
  finished.emplace_back(std::string(job_id), completion);
  while (finished.size() > kRemembered) finished.erase(finished.begin());
}

// The pointer leads into the list itself, so use it before the next remember.
const Value* ArrRender::completion(std::string_view job_id) const {
  for (const auto& [id, c] : finished)
    if (id == job_id) return &c;
  return nullptr;
}

Value ArrRender::render_json() const {
  if (!running) return Value();
  return Value(Object{{"jobId", Value(running->job_id)},
                      {"output", Value(static_cast<std::uint64_t>(running->output->load()))},
                      {"outputs", Value(static_cast<std::uint64_t>(running->outputs))},
                      {"progress", Value(static_cast<double>(running->progress->load()))}});
}

Value ArrRender::lock_json() const {
  Array kinds;
  for (const auto& [kind, n] : locks) kinds.push_back(Value(kind));
  const auto total = holders();
  return Value(Object{{"held", Value(total > 0)}, {"holders", Value(total)}, {"kinds", Value(std::move(kinds))}});
}

}  // namespace qor_engine_core::arr_render
