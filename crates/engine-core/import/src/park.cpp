// The park module's small rules: purposes, answering a parked add, the
// probe of held entities and the import errors.
#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "qor_engine_core/import/park.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::park {

namespace {

using qor_json::Object;

// The result is a view into the error's own data and is valid only while e lives. No data, no code
// or a code that is not a string gives an empty view.
std::string_view code_of(const RpcError& e) {
  if (!e.data) return {};
  const Value* c = e.data->find("errorCode");
  auto s = c ? c->get_string() : std::nullopt;
  return s ? *s : std::string_view();
}

}  // namespace

std::string Purpose::file_path() const {
  struct V {
    std::string operator()(const purpose::ClipAdd& c) const { return c.request.file; }
    std::string operator()(const purpose::FreezeSwap& f) const { return f.request.add.file; }
    std::string operator()(const purpose::Import& i) const { return i.path; }
    std::string operator()(const purpose::SamplerSound& s) const {
      const auto& zones = s.request.zones;
      if (zones.empty()) return {};
      // An index past the end is clamped to the last zone: with 3 zones, index 3 gives the path of
      // zone 2. The empty list is handled first because size() - 1 would wrap there.
      return zones[std::min(s.index, zones.size() - 1)].path;
    }
  };
  return std::visit(V{}, v);
}

// A plain import belongs to no track and gives nullopt.
std::optional<Uuid> Purpose::track() const {
  if (const auto* c = std::get_if<purpose::ClipAdd>(&v)) return c->request.track;
  if (const auto* s = std::get_if<purpose::SamplerSound>(&v)) return s->request.track;
  if (const auto* f = std::get_if<purpose::FreezeSwap>(&v)) return f->request.add.track;
  return std::nullopt;
}

// The reply is moved out and then reset, so a second call sends nothing. For a sampler sound, an
// INTERNAL_ERROR is reworded to the request's own failure text, while errors with other codes,
// such as IMPORT_TIMEOUT, pass through unchanged.
void Add::answer(qor_wire::service::Cx& cx, std::expected<Value, RpcError> result) {
  if (const auto* s = std::get_if<purpose::SamplerSound>(&purpose.v); s && !result && code_of(result.error()) == "INTERNAL_ERROR")
    result = std::unexpected(RpcError::typed("INTERNAL_ERROR", s->request.failure()));
  if (reply) cx.answer(std::move(*reply), std::move(result));
  reply.reset();
}

// Moves the named adds out of the map in ascending id order. Duplicates count once and unknown ids
// are skipped: 7, 3, 7 with only 3 and 7 parked gives 3, then 7.
std::vector<Add> take(std::map<std::uint64_t, Add>& adds, std::vector<std::uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<Add> out;
  for (auto id : ids)
    if (auto it = adds.find(id); it != adds.end()) {
      out.push_back(std::move(it->second));
      adds.erase(it);
    }
  return out;
}

// Members of extra are merged last and replace a standard member of the same name. An extra that
// is not an object adds nothing.
RpcError failed_rpc(std::string_view path, std::string_view why, const Value& extra) {
  Object d{{"path", Value(path)}, {"retryable", Value(true)}, {"why", Value(why)}};
  if (const auto* o = extra.get_object())
    for (const auto& [k, v] : *o) d.insert_or_assign(k, v);
  return RpcError::typed("IMPORT_FAILED", fmt::format("The import of {} failed: {}; retry", path, why), Value(std::move(d)));
}

RpcError timeout_rpc(std::string_view path, std::uint64_t waited_ms) {
  return RpcError::typed("IMPORT_TIMEOUT", fmt::format("The import of {} did not finish within {} ms; retry", path, 4000),
                         Value(Object{{"path", Value(path)}, {"retryable", Value(true)}, {"waitedMs", Value(waited_ms)}}));
}

// Maps each kind of failure to its error code and data. Only the kinds worth repeating carry
// retryable: a changed file here, and those that go through failed_rpc or timeout_rpc. The wording
// for Refused, Unsupported and Io depends on f.text.
RpcError fail_rpc(const import::Fail& f, std::string_view path) {
  using K = import::Fail::Kind;
  const Value with_path(Object{{"path", Value(path)}});
  switch (f.kind) {
    case K::Missing: return RpcError::typed("INTERNAL_ERROR", fmt::format("Audio file not found: {}", path));
    case K::Refused: return RpcError::typed("PATH_REFUSED", fmt::format("REFUSED: {}", f.text), with_path);
    case K::NotLocal:
      return RpcError::typed(
          "AUDIO_FILE_NOT_LOCAL",
          fmt::format("The audio file is not on this Mac (a dataless file is never downloaded): {}", path), with_path);
    case K::Database:
      return RpcError::typed("DATABASE_FILE_REFUSED",
                             fmt::format("REFUSED: {} is a database file (SQLite), never imported as audio", path), with_path);
    case K::Changed:
      return RpcError::typed("AUDIO_FILE_CHANGED", fmt::format("The audio file changed during its import: {}; retry", path),
                             Value(Object{{"path", Value(path)}, {"retryable", Value(true)}}));
    case K::NoHeader: return RpcError::typed("INTERNAL_ERROR", fmt::format("Could not determine audio file duration: {}", path));
    case K::Unsupported:
      return RpcError::typed("AUDIO_FORMAT_UNSUPPORTED",
                             fmt::format("{} is not imported by the core (transcode it first): {}", f.text, path),
                             Value(Object{{"format", Value(f.text)}, {"path", Value(path)}}));
    case K::Io: {
      Value extra = Value::object();
      // When the failure carries space figures, the answer also gives the free and needed amounts.
      if (f.space)
        extra = Value(Object{{"free", Value(f.space->first)}, {"need", Value(f.space->second)}});
      return failed_rpc(path, f.text, extra);
    }
    case K::TimedOut: return timeout_rpc(path, 4000);
    case K::Cancelled: return failed_rpc(path, "projectClosed");
  }
  // Reached only if kind holds a value outside the cases above.
  return RpcError::internal();
}

// If the spawn fails, the error is only logged and the members below are not set. Without a
// channel, offer then answers Closed and stop returns true at once, so callers need no separate
// check that the thread runs.
void Imports::start(qor_wire::service::Waker waker, import::ImportFaults faults, std::optional<std::chrono::milliseconds> w) {
  if (w) wait = *w;
  auto s = import::spawn(std::move(waker), std::move(faults));
  if (!s) {
    qor_ffi::console::err("qor-core: cannot start qor-audio-import: {}", s.error());
    return;
  }
  channel = std::move(s->channel);
  stats = std::move(s->stats);
  started = s->started;
  thread.emplace(std::move(s->thread));
  ended.emplace(std::move(s->ended));
}

import::Channel<import::ToImport>::Offer Imports::offer(import::ToImport m) {
  if (!channel) return import::Channel<import::ToImport>::Offer::Closed;
  return channel->offer(std::move(m));
}

// Folds every outcome other than Sent into false. Use offer when the reason matters.
bool Imports::send(import::ToImport m) { return offer(std::move(m)) == import::Channel<import::ToImport>::Offer::Sent; }

// Closes the channel first, then waits at most limit for the thread to signal its end. False means
// that the thread was left running. The channel is gone after the first call, so a later call
// returns true without waiting, whatever the first one gave.
bool Imports::stop(std::chrono::milliseconds limit) {
  if (!channel) return true;
  channel->close();
  channel.reset();
  if (!thread) return true;
  // Waiting on the future puts a bound on the wait, which join alone cannot do. A missing future
  // counts as not in time.
  const bool in_time = ended && ended->wait_for(limit) == std::future_status::ready;
  if (in_time) {
    thread->join();
  } else {
    qor_ffi::console::err("qor-core: qor-audio-import is held by a read; not joined");
    // The thread has to be joined or detached before the reset below, because destroying a
    // std::thread that is still joinable terminates the process.
    thread->detach();
  }
  thread.reset();
  ended.reset();
  return in_time;
}

}  // namespace qor_engine_core::park
