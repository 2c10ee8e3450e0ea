// "audio.useSystemDefaultDevice": an output device switches to the system's
// default; without one that can switch (none, or the dummy device) the
// request gets the early answer of a device that does not switch.
#include "qor_engine_core/surface/runtime.hpp"
#include "service.hpp"

namespace qor_engine_core::control {

Result system_default_device(Engine& e, Cx&, Call& c) {
  if (!e.playback.owner || e.playback.owner->on_dummy())
    return early::no_device_switch(c.params, e.playback.owner ? early::Device::dummy() : early::Device::absent());
  auto v = e.playback.owner->use_system_default(false);
  if (const Value* code = v.find("errorCode")) {
    const Value* msg = v.find("error");
    const Value* details = v.find("details");
    return std::unexpected(RpcError::typed(*code->get_string(), std::string(*msg->get_string()),
                                           details ? std::optional<Value>(*details) : std::nullopt));
  }
  return v;
}

}  // namespace qor_engine_core::control
