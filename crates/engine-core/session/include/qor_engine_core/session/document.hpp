#pragma once
// What every method family reads of the open document and the legacy change
// events an edit publishes; over the session alone, so a desk's requests need
// nothing above it. Control thread only.

#include <expected>
#include <string_view>

#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/types.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::facade {

/// 1 to 256 bytes of UTF-8 without a control character (C0, DEL, C1).
bool plain_name(std::string_view s);

/// The current document, shared, or NO_PROJECT.
Or<qor_model::types::ProjectPtr> model(const control::Session& e);
/// The current document, or null when no project is open.
qor_model::types::ProjectPtr doc_of(const control::Session& e);

/// A fresh version 4 id.
qor_model::uuid::Uuid mint();
/// The legacy change events of the commands, against the document after them.
void publish_generic(qor_wire::service::Cx& cx, const qor_model::types::Project& p, const Ran& commands);
/// publish_generic when a project is open.
void publish_if_open(control::Session& e, qor_wire::service::Cx& cx, const Ran& commands);

/// x rounded to four decimals, half away from zero, -0 as 0.
double round4(double x);

/// The bus a legacy request's "panelBusId" names (the bus's own id).
Or<qor_model::uuid::Uuid> resolve_bus(const control::Session& e, const qor_json::Value& params);
/// The "panelBusChanged" event.
void bus_event(qor_wire::service::Cx& cx, std::string_view panel_bus_id, std::string_view op);

}  // namespace qor_engine_core::facade
