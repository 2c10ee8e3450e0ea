// Intent creation from requests: a command name and a params value, as a
// client submits them or an engine feature builds them, made ready for strict
// decoding.
//
// `create` refuses the commands this path may not create, fills every
// missing id of a new entity with a fresh one, and normalises numbers so that
// what is stored equals what the engine reads back: six-decimal rounding,
// single precision where the engine works in single precision, a snapped pan
// and a clamped audio-clip gain. App-data maps and audio clips are set aside
// during the number walk and keep their numbers. The caller's value is never
// changed. The result is then decoded exactly as a submitted intent
// (`qor_model::command::Command::decode`). Pure computation on the caller's
// thread; the only outside service is the id source.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qor_json/value.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::create {

/// The source of fresh entity ids; `mint` gives a new id on every call.
class IdSource {
 public:
  virtual ~IdSource() = default;
  virtual uuid::Uuid mint() = 0;
};

/// Refusals, id minting, pan snap, the number walk and audio-clip gain
/// normalisation (everything before the strict decode), on a copy of `params`.
std::expected<qor_json::Value, error::ModelError> prepare(std::string_view command, const qor_json::Value& params,
                                                          IdSource& ids);

/// The validated command of a request: `prepare`, then the strict decode of
/// a submitted intent (a positional failure as INVALID_PARAMS, a limit as
/// MODEL_LIMIT_EXCEEDED). The caller's `params` are never changed.
std::expected<command::Command, error::ModelError> create(std::string_view command, const qor_json::Value& params,
                                                          IdSource& ids);

/// {"command": command, "params": params}: one member of an "intent.batch".
qor_json::Value member(std::string_view command, qor_json::Value params);

/// 0.0 when |pan| as an f32 is at most 0.005 as an f32, else the pan unchanged.
double snap_pan(double pan) noexcept;

}  // namespace qor_model::create
