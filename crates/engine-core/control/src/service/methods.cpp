// The method table: the control's rows with those of the intake, the
// arrangement, project, import, playback, plugins, render, surface and players desks
// and the recording side, and the listed methods not built yet.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "qor_engine_core/arrangement/arrangement.hpp"
#include "qor_engine_core/import/methods.hpp"
#include "qor_engine_core/playback/methods.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/players/methods.hpp"
#include "qor_engine_core/plugins/scan_methods.hpp"
#include "qor_engine_core/plugins/slot_methods.hpp"
#include "qor_engine_core/project/methods.hpp"
#include "qor_engine_core/recording/recording.hpp"
#include "qor_engine_core/render/methods.hpp"
#include "qor_engine_core/service.hpp"
#include "qor_engine_core/surface/methods.hpp"
#include "qor_engine_core/surface/surface.hpp"
#include "service.hpp"

namespace qor_engine_core::control {

namespace {

using enum method::Admit;
using method::Batch;
using method::Capture;
using method::Held;
using method::Play;
using method::Wait;

// A fixed error for both telemetry rows in kWireRows, which stand in the table but not in the
// public lists.
Result telemetry_method(Engine&, Cx&, Call&) {
  return std::unexpected(
      RpcError::typed("TELEMETRY_UNAVAILABLE", "Telemetry is unavailable on this core; use the wire reads"));
}

// The control's own handlers, one a row: none of them tells methods apart by name.
constexpr MethodRow kControlRows[] = {
    {.name = "audio.setRecordingLatencyOffset", .handler = &set_recording_latency, .admit = Group},
    {.name = "audio.useSystemDefaultDevice", .handler = &system_default_device, .admit = Group | Early},
    {.name = "project.close",
     .handler = &project_close,
     .admit = Group,
     .wait = Wait::DataWrites,
     .capture = Capture::Replace},
    {.name = "project.emptyTrash", .handler = &project_empty_trash, .admit = Group},
    {.name = "project.load",
     .handler = &project_load,
     .admit = Group,
     .wait = Wait::DataWrites,
     .capture = Capture::Replace},
    {.name = "project.new",
     .handler = &project_new,
     .admit = Group,
     .wait = Wait::DataWrites,
     .capture = Capture::Replace},
    {.name = "project.open",
     .handler = &project_open,
     .admit = Group,
     .wait = Wait::DataWrites,
     .capture = Capture::Replace},
    {.name = "project.save", .handler = &project_save, .admit = Group, .capture = Capture::SaveHere},
};

// The desks' rows, each handler bound to the desk the record holds.
constexpr auto kArrangementRows = method::bind<Handler, arrangement::kMethods, &Engine::arr>();
// Each bind pairs a desk's own method list with the Engine member its handlers work on, so that
// the table can hold handlers of one signature. The member pointer must name the desk type those
// handlers expect.
constexpr auto kProjectRows = method::bind<Handler, project::kMethods, &Engine::project>();
constexpr auto kRecordingRows = method::bind<Handler, recording::kMethods, &Engine::rec>();
constexpr auto kImportRows = method::bind<Handler, import::kMethods, &Engine::imports>();
constexpr auto kPlaybackRows = method::bind<Handler, playback::kMethods, &Engine::playback>();
constexpr auto kPlayersRows = method::bind<Handler, players::kMethods, &Engine::players>();
// The scan and slot lists are separate but share one desk, so handlers of both work on the same
// plugin state.
constexpr auto kScanRows = method::bind<Handler, plugins::kScanMethods, &Engine::plugins>();
constexpr auto kSlotRows = method::bind<Handler, plugins::kSlotMethods, &Engine::plugins>();
constexpr auto kRenderRows = method::bind<Handler, render::kMethods, &Engine::render>();
constexpr auto kSurfaceRows = method::bind<Handler, surface::kMethods, &Engine::surface>();

// The wire's own methods, when the wire does not serve them.
constexpr MethodRow kWireRows[] = {
    {.name = "system.telemetry", .handler = &telemetry_method, .admit = Bare | Unlisted},
    {.name = "telemetry.attach", .handler = &telemetry_method, .admit = Bare | Unlisted | SocketOnly},
};

// Gathers the row groups into one table. A new group needs both its rows and an add here: without
// the add its methods have no row, and row_of returns null for them.
method::Table<Handler> build_table() {
  method::Table<Handler> t;
  t.add(intake_rows());
  t.add(kControlRows);
  t.add(kArrangementRows);
  t.add(kProjectRows);
  t.add(kImportRows);
  t.add(kPlaybackRows);
  t.add(kPlayersRows);
  t.add(kScanRows);
  t.add(kSlotRows);
  t.add(kRenderRows);
  t.add(kSurfaceRows);
  t.add(kRecordingRows);
  t.add(kWireRows);
  // Sealing comes after the last add, since it has to see all rows to find a name listed twice.
  if (auto sealed = t.seal(); !sealed) {
    // A row listed twice is a build fault: no request may meet two rules.
    std::fprintf(stderr, "qor-core: %s\n", sealed.error().c_str());
    // This runs when the table is first asked for, so a duplicate stops the process then and not
    // while it is being compiled.
    std::abort();
  }
  return t;
}

// Unlisted rows are dropped before keep is asked, so none of the name lists built here can show
// them. keep is a plain function pointer, so the lambdas passed in cannot capture anything.
std::vector<std::string> listed_where(bool (*keep)(const MethodRow&)) {
  std::vector<std::string> out;
  for (const auto& r : method_table().rows())
    if (!r.has(Unlisted) && keep(r)) out.emplace_back(r.name);
  return out;
}

}  // namespace

const method::Table<Handler>& method_table() {
  // Built once, on the first call, and kept until the process ends. The row pointers handed out by
  // row_of and the name lists below rely on the table not changing after that.
  static const method::Table<Handler> table = build_table();
  return table;
}

// Null for a name without a row. Callers must test it, since method names come from requests.
const MethodRow* row_of(std::string_view method) { return method_table().find(method); }

}  // namespace qor_engine_core::control

namespace qor_engine_core::park {

// The row's Edit flag decides; a name without a row counts as not mutating.
bool is_mutating(std::string_view method) {
  const control::MethodRow* r = control::row_of(method);
  return r && r->has(method::Edit);
}

}  // namespace qor_engine_core::park

namespace qor_engine_core::control {

Handler handler_of(std::string_view method) {
  // This only looks the handler up. The intake, save-as and hold rules are applied in serve, so
  // calling the handler directly goes around them.
  const MethodRow* r = row_of(method);
  return r ? r->handler : nullptr;
}

const std::vector<std::string>& methods() {
  // Computed once and returned by reference; a caller that wants to add or sort names, as
  // system_methods does, has to copy the list first.
  static const std::vector<std::string> names = listed_where([](const MethodRow&) { return true; });
  return names;
}

const std::vector<std::string>& early_methods() {
  // Goes by the Early flag alone: "audio.useSystemDefaultDevice" has it and is listed,
  // "project.save" does not and is not. Rows marked EarlyWithoutHost are added by system_methods,
  // because that depends on the configuration and this list is fixed.
  static const std::vector<std::string> names = listed_where([](const MethodRow& r) { return r.has(Early); });
  return names;
}

}  // namespace qor_engine_core::control

namespace qor_engine_core::early {

const std::vector<std::string_view>& names() {
  // The views point into the strings of early_methods(). That list is static and const, so they
  // stay valid; views into a temporary copy would dangle.
  static const std::vector<std::string_view> n(control::early_methods().begin(), control::early_methods().end());
  return n;
}

}  // namespace qor_engine_core::early

namespace qor_engine_core::control {

const std::vector<std::string>& implemented_methods() {
  // A subset of methods(): the Unlisted rows are already left out, and built() then drops the
  // listed rows that are not built.
  static const std::vector<std::string> names = listed_where([](const MethodRow& r) { return r.built(); });
  return names;
}

}  // namespace qor_engine_core::control
