#pragma once
// "project.export": its params, the folders an export may not write into,
// the refusal of a package that does not hold the open document, and the
// answer. The writer runs the copy itself; the control checks and answers.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qor_engine_core/persistence/writer.hpp"
#include "qor_json/value.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::project_export {

/// Any thread: the destination package path of the params ({"dest",
/// "actor"?}), or the refusal (invalid params, PATH_REFUSED, NOT_A_PACKAGE).
std::expected<std::filesystem::path, qor_wire::codes::RpcError> params(const qor_json::Value& params);

/// Any thread: of the folders an export must not go into (the control names
/// them from its configuration), the absolute ones, "/" and an entry equal to
/// the one before dropped.
std::vector<std::filesystem::path> cleaned(const std::vector<std::filesystem::path>& dirs);

/// The kind of a package that lacks what the live plug-ins answered: their
/// states could not be read (yet); a retry may find them.
inline constexpr std::string_view kStatesUnread = "pluginStatesUnread";

/// Any thread: EXPORT_UNCOMMITTED for a package that does not hold the open
/// document; `kind` is "writeFailed", "commitRefused", "notCommittable" or
/// `kStatesUnread`.
writer::OpenError behind(std::string_view kind, const std::string& text);
/// Any thread: EXPORT_UNCOMMITTED for edits past the package's committed seq.
writer::OpenError uncommitted(std::uint64_t seq, std::uint64_t committed);

/// Any thread: the answer of an export receipt.
std::expected<qor_json::Value, qor_wire::codes::RpcError> reply(const std::expected<writer::ExportDone, writer::OpenError>& r);

}  // namespace qor_engine_core::project_export
