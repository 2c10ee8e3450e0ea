// Feeds arbitrary requests to the method surface: lines taken in pairs, a
// method name and its params text, run one after the other against an open
// project that holds a scene, a bus and a track. Whatever they do, nothing
// may crash, and the engine must still answer a read and a legacy edit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "control/state.hpp"
#include "qor_engine_core/surface/methods.hpp"
#include "qor_engine_core/surface/reads.hpp"
#include "qor_engine_core/surface/surface.hpp"
#include "qor_json/read.hpp"
#include "qor_telemetry/telemetry.hpp"
#include "qor_wire/server.hpp"

namespace {

namespace ctl = qor_engine_core::control;
namespace facade = qor_engine_core::facade;
namespace reads = qor_engine_core::reads;
using qor_json::Value;

constexpr std::string_view kBus = "00000000-0000-4000-8000-0000000000b1";
constexpr std::string_view kTrack = "00000000-0000-4000-8000-0000000000c1";

Value parse_or_object(std::string_view text) {
  auto v = qor_json::parse(text);
  return v ? std::move(*v) : Value::object();
}

void must(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto channel = std::make_shared<qor_wire::server::Channel>(16);
  qor_wire::server::Hub hub;
  qor_telemetry::ballistics::ControlLatency latency;
  qor_wire::service::Cx cx(hub, latency, nullptr);
  ctl::Engine e(ctl::Config{}, qor_wire::service::Waker(channel));
  e.proj = ctl::fresh(ctl::new_project("Fuzz"));
  qor_engine_core::request::Context app;
  must(facade::scene_create(e, e.surface, cx, app, parse_or_object(R"({"name":"Verse"})")).has_value());
  must(facade::bus_create(e, e.surface, cx, app,
                          parse_or_object(R"({"sceneId":"Verse","generatorType":"g","panelBusId":")" +
                                          std::string(kBus) + "\"}"))
           .has_value());
  must(facade::track_create(e, e.surface, cx, app,
                            parse_or_object(R"({"sceneId":"Verse","name":"T","appTrackId":")" + std::string(kTrack) +
                                            "\"}"))
           .has_value());

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int step = 0; step < 16 && !rest.empty(); ++step) {
    const auto nl = rest.find('\n');
    const std::string method(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto nl2 = rest.find('\n');
    const Value params = parse_or_object(rest.substr(0, nl2));
    rest = nl2 == std::string_view::npos ? std::string_view() : rest.substr(nl2 + 1);
    std::optional<qor_wire::service::Reply> none;
    qor_engine_core::request::Context rq;
    ctl::Call call{method, params, none, rq};
    // The surface's row of the name, as the control's table finds it.
    for (const auto& row : qor_engine_core::surface::kMethods)
      if (row.name == method) (void)row.handler(e, e.surface, cx, call);
    const auto view = reads::View::of(e, e.surface);
    (void)reads::read(view ? &*view : nullptr, method, params);
  }

  // Still answering: a read of the whole project and a legacy edit.
  const auto view = reads::View::of(e, e.surface);
  must(view.has_value());
  for (auto m : {"track.list", "scene.list", "deck.list", "project.info"}) {
    auto r = reads::read(&*view, m, Value::object());
    must(r && r->has_value());
  }
  auto bpm = facade::transport_set_bpm(e, e.surface, cx, app, parse_or_object(R"({"bpm":121})"));
  must(bpm && bpm->find("success") && bpm->find("success")->get_bool() == std::optional<bool>(true));
  must(facade::doc_of(e)->tempo == 121.0);
  return 0;
}
