// The owner's stream readers: streamed clips are bound to readers before a
// publication, and on every tick the readers retired plans give back are
// reused or closed, the ring pool is topped up and streams that a plan
// installed without a reader are opened again.
#include <fmt/core.h>

#include "qor_engine_core/playback/play.hpp"

namespace qor_engine_core::play {

using qor_json::Object;
using qor_json::Value;

namespace {

/// A 128-bit entity id as a decimal number.
std::string streams_decimal(const qor_graph::desc::Uuid& u) {
  unsigned __int128 v = (static_cast<unsigned __int128>(u.hi) << 64) | u.lo;
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

}  // namespace

void Play::bind_streams(qor_graph::desc::GraphDesc& g) {
  if (!store_) return;
  qor_compile::streams::StoreStreams store(*store_);
  qor_compile::streams::ControlStreams host(*graph_);
  tell_refused(binder_.bind_keeping(g, store, host));
}

void Play::bind_joined(qor_graph::desc::GraphDesc& joined, qor_graph::desc::GraphDesc& next,
                       const std::set<qor_graph::desc::NodeId>& keep) {
  if (!store_) return;
  qor_compile::streams::StoreStreams store(*store_);
  qor_compile::streams::ControlStreams host(*graph_);
  tell_refused(binder_.bind_keeping(joined, next, keep, store, host));
}

void Play::tell_refused(const qor_compile::streams::BindResult& bound) {
  if (bound.failures.empty()) return;
  // The refused clips play silence; the publication goes on.
  qor_json::Array ids;
  for (const auto& [node, why] : bound.failures) ids.push_back(Value(streams_decimal(node.uuid)));
  notices_.push_back(Value(Object{{"kind", Value("clipOverBudget")}, {"clipIds", Value(std::move(ids))},
                                  {"unwiredBytes", Value(std::uint64_t{0})}, {"budget", Value(store_->wire_budget())},
                                  {"reason", Value("stream")}}));
}

bool Play::stream_tick() {
  if (!store_) return false;
  qor_compile::streams::StoreStreams store(*store_);
  qor_compile::streams::ControlStreams host(*graph_);
  (void)binder_.collect(store, host);
  (void)store_->fill_ring_pool(4);
  bool rebound = false;
  for (const std::uint64_t key : graph_->take_awaited_streams())
    rebound |= binder_.rebind_stream(static_cast<std::uint32_t>(key));
  return rebound;
}

}  // namespace qor_engine_core::play
