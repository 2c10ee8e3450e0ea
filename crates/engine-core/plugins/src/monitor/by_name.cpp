// A master monitor request found by its method's name, for a caller that
// holds only the name; the method table's rows name their request instead.
#include <array>
#include <utility>

#include "qor_engine_core/plugins/monitor.hpp"

namespace qor_engine_core::monitor {

std::optional<Result> serve(Monitor& m, Env& env, std::string_view method, const Value& params, Ticket reply) {
  static constexpr std::array<std::pair<std::string_view, Request>, 11> kNames{{
      {"masterMonitor.clear", Request::Clear},
      {"masterMonitor.getFxState", Request::GetFxState},
      {"masterMonitor.getStatus", Request::GetStatus},
      {"masterMonitor.listFx", Request::ListFx},
      {"masterMonitor.loadFx", Request::LoadFx},
      {"masterMonitor.moveFx", Request::MoveFx},
      {"masterMonitor.removeFx", Request::RemoveFx},
      {"masterMonitor.setFxEnabled", Request::SetFxEnabled},
      {"masterMonitor.setFxState", Request::SetFxState},
      {"masterMonitor.setMonitorChannels", Request::SetMonitorChannels},
      {"masterMonitor.showFxEditor", Request::ShowFxEditor},
  }};
  for (const auto& [name, r] : kNames)
    if (name == method) return serve(m, env, r, params, reply);
  return std::unexpected(RpcError::method_not_found(method));
}

}  // namespace qor_engine_core::monitor
