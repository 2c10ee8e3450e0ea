// The scene renders' record: the cancels by token, those remembered before
// their render, and the stop of the queue and both workers.
#include <algorithm>

#include "qor_engine_core/render/renders.hpp"

namespace qor_engine_core::render {

using qor_json::Object;
using qor_json::Value;

namespace {

// The cap bounds the early cancels kept for tokens that no render ever claims; age alone would not
// limit a burst.
constexpr std::size_t kPreCancelMax = 64;
constexpr auto kPreCancelLife = std::chrono::seconds(5);

}  // namespace

// Stale tokens are swept on every call, even for an empty token. A match is erased as it is found,
// so one early cancel stops one render.
bool Renders::take_pre_cancel(const std::string& token, Clock::time_point now) {
  std::erase_if(pre_cancel, [&](const auto& p) { return now - p.second > kPreCancelLife; });
  if (token.empty()) return false;
  const auto it = std::find_if(pre_cancel.begin(), pre_cancel.end(), [&](const auto& p) { return p.first == token; });
  if (it == pre_cancel.end()) return false;
  pre_cancel.erase(it);
  return true;
}

Value Renders::cancel(const Value& params, Clock::time_point now) {
  const Value* t = params.is_object() ? params.find("cancelToken") : nullptr;
  const std::string token = t && t->is_string() ? std::string(t->as_string()) : std::string();
  const auto reply = [](bool requested, bool is_running, bool matched) {
    return Value(Object{{"matched", Value(matched)}, {"requested", Value(requested)}, {"running", Value(is_running)}});
  };
  if (token.empty()) return reply(false, running.has_value(), false);
  // A match only raises the flag. The entry stays, so the reply still says running.
  if (running && running->token == token) {
    running->cancel->store(true, std::memory_order_release);
    return reply(true, true, true);
  }
  // Dropping the same token first keeps one entry per token and restarts its five seconds. A 65th
  // distinct token pushes out the oldest.
  std::erase_if(pre_cancel, [&](const auto& p) { return p.first == token; });
  if (pre_cancel.size() >= kPreCancelMax) pre_cancel.pop_front();
  pre_cancel.emplace_back(token, now);
  return reply(true, running.has_value(), false);
}

void Renders::stop() {
  // The flag is raised before the worker's stop, so a render under way can already see the cancel.
  if (running) running->cancel->store(true, std::memory_order_release);
  queue.clear();
  load_queue.clear();
  load_in_flight.reset();
  load_ended.clear();
  if (scene_worker) scene_worker->stop();
  if (load_worker) load_worker->stop();
  scene_worker.reset();
  load_worker.reset();
  running.reset();
}

}  // namespace qor_engine_core::render
