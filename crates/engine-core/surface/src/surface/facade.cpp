// The surface's rows by name, and what their handlers share: the deferred
// reads, the device view of the early answers, the live host's master
// monitor, the built-in effects through the desk's hooks and the runtime
// answers.
#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_engine_core/plugins/monitor_serve.hpp"
#include "qor_engine_core/surface/builtin_reads.hpp"
#include "qor_engine_core/surface/methods.hpp"
#include "qor_engine_core/surface/reads.hpp"
#include "qor_engine_core/surface/runtime.hpp"
#include "qor_engine_core/surface/surface.hpp"
#include "qor_json/write.hpp"

namespace qor_engine_core::surface {

namespace {

/// "track.materializeChain" while a plugin host runs: a dormant track's
/// chain is hosted for a while; any other track's or bus's chain is hosted
/// already, so nothing is left to materialise.
std::optional<runtime::Answer> materialize_live(control::Session& s, SurfaceDesk& d, const qor_json::Value& params) {
  const auto text = facade::p_str(params, "trackId", "");
  if (!text || text->empty() || !d.plugins->live_host.bridge || !s.proj) return std::nullopt;
  const auto id = qor_model::uuid::Uuid::parse(*text);
  if (!id) return std::nullopt;
  if (auto v = live_chains::materialize(s, *d.plugins, *id)) return runtime::Answer(std::move(*v));
  const auto& doc = *s.proj->document.project;
  if (!doc.track(*id) && !doc.bus(*id)) return std::nullopt;
  using qor_json::Object, qor_json::Value;
  return runtime::Answer(Value(Object{{"deferredUntilStop", Value(false)},
                                      {"materializing", Value(false)},
                                      {"plugins", Value(0)},
                                      {"success", Value(true)}}));
}

/// The device view of the early answers: the owner's device, or none without one.
early::Device device_view(const SurfaceDesk& d) {
  if (!d.play->owner) return early::Device::absent();
  const auto* h = d.play->owner->hal();
  if (!h) return early::Device::dummy();
  return early::Device::of(early::HalView{h->config().name, runtime::wave_outputs(h->config().channel_names)});
}

/// The id of the output the engine plays on (channels 1 and 2 of its device),
/// as the deck rows report it once a routing was applied.
std::string routed_output_id(const SurfaceDesk& d) {
  if (d.dummy_device) return runtime::dummy_pair_id(1, 2).value_or(std::string());
  const early::Device view = device_view(d);
  if (view.kind != early::Device::Kind::Hal) return {};
  if (auto pair = view.hal.pair()) return pair->first;
  return {};
}

}  // namespace

void read_deferred(control::Session& s, SurfaceDesk& d, qor_wire::service::Cx& cx, control::Call& c,
                   reads::Reader read) {
  if (!c.reply) return;
  std::optional<reads::View> view = reads::View::of(s, d);
  std::size_t size = 256;
  if (view) {
    const auto counts = view->project->counts();
    size = static_cast<std::size_t>(counts.scenes * 200 + counts.tracks * 400 + 1024);
  }
  auto producer = [view = std::move(view), read, params = c.params]() -> qor_wire::server::ResultText {
    auto got = read(view ? &*view : nullptr, params);
    if (!got) return got.error();
    std::string text;
    if (!qor_json::write_compact(text, *got, qor_json::FloatForm::Wire)) return qor_wire::codes::RpcError::internal();
    return text;
  };
  qor_wire::service::Reply reply = std::move(*c.reply);
  c.reply.reset();
  cx.answer_deferred(std::move(reply), std::move(producer), size);
}

Answer early_answer(SurfaceDesk& d, control::Call& c, early::Handler early) { return early(c.params, device_view(d)); }

Answer monitor_answer(control::Session& s, SurfaceDesk& d, qor_wire::service::Cx& cx, control::Call& c,
                      monitor::Request hosted, early::Handler hostless) {
  // The master monitor is the live host's: without one the early answer serves it.
  if (d.plugins->live_host.bridge) return monitor::request(s, *d.plugins, cx, hosted, c.params, c.reply);
  return hostless(c.params, device_view(d));
}

namespace builtin {

Answer bus_sidechain(control::Session& s, SurfaceDesk& d, qor_wire::service::Cx& cx, control::Call& c) {
  read_deferred(s, d, cx, c, &builtins::bus_sidechain);
  return qor_json::Value();
}

Answer bus_motion(control::Session& s, SurfaceDesk& d, qor_wire::service::Cx& cx, control::Call& c) {
  read_deferred(s, d, cx, c, &builtins::bus_motion);
  return qor_json::Value();
}

}  // namespace builtin

const Row* row(std::string_view method) {
  const auto& all = rows::kRows;
  const auto* it = std::lower_bound(std::begin(all), std::end(all), method,
                                    [](const Row& r, std::string_view m) { return r.name < m; });
  return it != std::end(all) && it->name == method ? it : nullptr;
}

const std::vector<std::string>& methods() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Row& r : rows::kRows) out.emplace_back(r.name);
    return out;
  }();
  return names;
}

bool serves(std::string_view method) { return row(method) != nullptr; }

Answer midi_panic(control::Session&, SurfaceDesk&, qor_wire::service::Cx&, control::Call&) {
  return runtime::midi_panic();
}

Answer apply_routing_config(control::Session&, SurfaceDesk& d, qor_wire::service::Cx&, control::Call& c) {
  auto r = runtime::apply_routing_config(c.params, d.play->owner != nullptr);
  if (r) d.output_device_id = routed_output_id(d);
  return r;
}

Answer materialize_chain(control::Session& s, SurfaceDesk& d, qor_wire::service::Cx&, control::Call& c) {
  if (auto live = materialize_live(s, d, c.params)) return *live;
  return runtime::materialize_chain(facade::doc_of(s).get(), c.params);
}

void after_edit(control::Session& e, qor_wire::service::Cx& cx, const qor_json::Value& result) {
  if (!e.proj) return;
  const qor_json::Value* seq = result.find("seq");
  const auto s = seq ? seq->get_u64() : std::nullopt;
  if (!s) return;
  const auto entry = e.proj->document.history.entry(*s);
  if (!entry) return;
  facade::publish_generic(cx, *e.proj->document.project, facade::ran_of(e, *entry));
}

}  // namespace qor_engine_core::surface
