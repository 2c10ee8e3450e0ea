// Side-file operations: least form until plugin side data is built.
#include "qor_engine_core/side.hpp"

namespace qor_engine_core::side {

std::expected<NewContent, qor_wire::codes::RpcError> file_bytes(const SideOp& op, const std::string&,
                                                                const std::map<std::string, std::string>&) {
  if (auto* put = std::get_if<SideOp::Put>(&op.v)) {
    if (!put->bytes) return std::unexpected(qor_wire::codes::RpcError::invalid_params("a side write without bytes"));
    return NewContent(*put->bytes);
  }
  return NewContent(std::nullopt);
}

}  // namespace qor_engine_core::side
