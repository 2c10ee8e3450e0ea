#include "qor_lineage_probe/code.hpp"

namespace qor_lineage_probe {

std::string_view code_word(Code code) noexcept {
  switch (code) {
    case Code::clock_failed: return "CLOCK_FAILED";
    case Code::invalid_observer: return "INVALID_OBSERVER";
    case Code::invalid_argument: return "INVALID_ARGUMENT";
    case Code::invalid_group_pid: return "INVALID_GROUP_PID";
    case Code::duplicate_pid: return "DUPLICATE_PID";
    case Code::unstable_observer: return "UNSTABLE_OBSERVER";
    case Code::incomplete_group: return "INCOMPLETE_GROUP";
    case Code::unstable_group: return "UNSTABLE_GROUP";
    case Code::unstable_identity: return "UNSTABLE_IDENTITY";
    case Code::unstable_caller: return "UNSTABLE_CALLER";
    case Code::inspection_denied: return "INSPECTION_DENIED";
    case Code::pid_unavailable_unwitnessed: return "PID_UNAVAILABLE_UNWITNESSED";
    case Code::short_metadata: return "SHORT_METADATA";
    case Code::out_of_scope: return "OUT_OF_SCOPE";
    case Code::invalid_birth: return "INVALID_BIRTH";
    case Code::path_inspection_failed: return "PATH_INSPECTION_FAILED";
    case Code::lineage_limit: return "LINEAGE_LIMIT";
    case Code::group_inspection_failed: return "GROUP_INSPECTION_FAILED";
    case Code::output_limit: return "OUTPUT_LIMIT";
    case Code::path_encoding_unsupported: return "PATH_ENCODING_UNSUPPORTED";
    case Code::deadline: return "DEADLINE";
  }
  return "SHORT_METADATA";
}

}  // namespace qor_lineage_probe
