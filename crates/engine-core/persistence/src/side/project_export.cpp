/*
 * Checks the destination of a project.export request and shapes its answers. params turns the
 * request into an absolute path or an error, and cleaned filters a list of folders. behind and
 * uncommitted build the EXPORT_UNCOMMITTED errors for a package that lags the open document, and
 * reply turns a finished export or such an error into its RPC form. The functions share no state
 * and touch no files.
 */
#include "qor_engine_core/persistence/project_export.hpp"

#include <fmt/core.h>

#include "qor_engine_core/base/rpc_errors.hpp"

namespace qor_engine_core::project_export {

namespace fs = std::filesystem;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

std::expected<fs::path, RpcError> params(const Value& params) {
  if (const auto* o = params.get_object())
    for (const auto& m : *o)
      if (m.key != "dest" && m.key != "actor")
        return std::unexpected(control::invalid_at(fmt::format("/{}", m.key), "not a param of project.export"));
  // An absent, null or empty dest is reported as required; another type, such as a number, gets
  // the type error below.
  const Value* d = params.find("dest");
  if (d == nullptr || d->is_null() || d->get_string() == std::optional<std::string_view>(""))
    return std::unexpected(control::invalid_at("/dest", "required"));
  auto s = d->get_string();
  if (!s) return std::unexpected(control::invalid_at("/dest", "a string"));
  const std::string dest(*s);
  auto refused = [&](std::string_view code, std::string message) {
    return std::unexpected(RpcError::typed(code, std::move(message), Value(Object{{"path", Value(dest)}})));
  };
  if (!dest.starts_with('/')) return refused("PATH_REFUSED", fmt::format("PATH_REFUSED: {} is not an absolute path", dest));
  if (dest.ends_with('/')) return refused("PATH_REFUSED", fmt::format("PATH_REFUSED: {} ends in '/'", dest));
  // Walks the parts between slashes: /a/../b.qorproject gives an empty part, a, and then the
  // refused dots. Capping end at the size handles the last part, after which at passes the size
  // and the loop ends.
  for (std::size_t at = 0; at <= dest.size();) {
    const std::size_t end = std::min(dest.find('/', at), dest.size());
    const std::string_view part(dest.data() + at, end - at);
    if (part == "." || part == "..") return refused("PATH_REFUSED", fmt::format("PATH_REFUSED: {} has '..' or '.' in it", dest));
    at = end + 1;
  }
  // Only the extension of the last part counts. A bare /.qorproject is refused, because a name
  // that merely starts with a dot has no extension.
  if (fs::path(dest).extension() != ".qorproject") return refused("NOT_A_PACKAGE", "a project is a .qorproject folder");
  return fs::path(dest);
}

// Drops relative paths and the root, and keeps the order. Only neighbours are compared: /a, /a,
// /b, /a becomes /a, /b, /a.
std::vector<fs::path> cleaned(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> out;
  for (const auto& d : dirs) {
    if (!d.is_absolute() || d == "/") continue;
    if (!out.empty() && out.back() == d) continue;
    out.push_back(d);
  }
  return out;
}

writer::OpenError behind(std::string_view kind, const std::string& text) {
  // The kind selects both the advice in the message and whether the text is introduced as a failed
  // commit. Clients get the kind as why and the raw text as detail.
  const bool refused = kind == "commitRefused";
  // A save as would lack the same states: the way on is to ask again.
  const std::string_view way = refused ? "project.save retries the commit (it always sends one); project.saveAs writes "
                                         "the document into a new package"
                               : kind == kStatesUnread ? "retry once the plugin host answers"
                                                       : "project.saveAs writes the document into a new package";
  return writer::OpenError{
      fmt::format("the package does not hold the open document ({}): an export of it would be an older state ({})",
                  refused ? fmt::format("the last commit did not land: {}", text) : text, way),
      Value(Object{{"detail", Value(text)}, {"why", Value(kind)}}), "EXPORT_UNCOMMITTED"};
}

writer::OpenError uncommitted(std::uint64_t seq, std::uint64_t committed) {
  return writer::OpenError{
      fmt::format("the open document is at seq {} but the package holds {}: its last edits are not committed "
                  "(project.saveAs writes them into a copy)",
                  seq, committed),
      Value(Object{{"committed", Value(committed)}, {"seq", Value(seq)}}), "EXPORT_UNCOMMITTED"};
}

std::expected<Value, RpcError> reply(const std::expected<writer::ExportDone, writer::OpenError>& r) {
  if (!r) {
    const auto& e = r.error();
    // Details that are not an object are replaced by an empty one, so the error's data has the
    // same shape in each case.
    return std::unexpected(RpcError::typed(e.code, e.message, e.details.is_object() ? e.details : Value::object()));
  }
  return Value(Object{{"bytes", Value(r->bytes)},
                      {"files", Value(r->files)},
                      {"generation", Value(r->generation)},
                      {"lastSeq", Value(r->last_seq)},
                      {"lineBlobs", Value(r->line_blobs)},
                      {"path", Value(r->path.string())},
                      {"success", Value(true)}});
}

}  // namespace qor_engine_core::project_export
