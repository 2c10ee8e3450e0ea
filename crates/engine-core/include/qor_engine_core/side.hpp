#pragma once
// Operations on the plugin side-data files that the next commit writes into
// the package. Least form until plugin side data is built: new content or a
// deletion.

#include <expected>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <variant>

#include "qor_wire/codes.hpp"

namespace qor_engine_core::side {

/// One operation on a side file.
struct SideOp {
  struct Put {
    std::shared_ptr<const std::string> bytes;
  };
  struct Delete {};
  std::variant<Put, Delete> v;
};

/// The file's new bytes, or nothing for a deletion.
using NewContent = std::optional<std::string>;

/// The new content of `name` after `op` against the staged side files, or a
/// typed request error. Writer thread.
std::expected<NewContent, qor_wire::codes::RpcError> file_bytes(const SideOp& op, const std::string& name,
                                                                const std::map<std::string, std::string>& files);

}  // namespace qor_engine_core::side
