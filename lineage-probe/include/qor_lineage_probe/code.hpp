#pragma once
// The refusal code words of lineage-probe. Each refusal ends the run with its
// word and a line feed on standard error and exit status 2.

#include <cstdint>
#include <string_view>

namespace qor_lineage_probe {

/// Why a run was refused. The word written for each is `code_word(code)`.
enum class Code : std::uint8_t {
  clock_failed,                 ///< the monotonic clock cannot be read
  invalid_observer,             ///< own group below 2, or setuid/setgid in effect
  invalid_argument,             ///< the command line is neither form
  invalid_group_pid,            ///< the first group listing holds a pid below 2
  duplicate_pid,                ///< a pid occurs twice in one group listing
  unstable_observer,            ///< the probe's group entry differs from its observer record
  incomplete_group,             ///< the first listing lacks the probe or the caller
  unstable_group,               ///< the second listing differs in count or members
  unstable_identity,            ///< two readings of one process disagree
  unstable_caller,              ///< at the end the caller changed or is no longer the parent
  inspection_denied,            ///< reading a process was refused (EPERM, EACCES)
  pid_unavailable_unwitnessed,  ///< the process is gone (ESRCH)
  short_metadata,               ///< reading a process failed otherwise
  out_of_scope,                 ///< another pid, group or user, or a broken parent chain
  invalid_birth,                ///< start time out of range
  path_inspection_failed,       ///< the executable path cannot be read whole
  lineage_limit,                ///< 64 steps up the parent chain without meeting the caller
  group_inspection_failed,      ///< a group listing is empty, ragged or full
  output_limit,                 ///< the answer does not fit in 65,535 bytes
  path_encoding_unsupported,    ///< an executable path holds a byte of 0x80 or above
  deadline,                     ///< more than 0.9 s since start
};

/// The exact upper-case word written on standard error for `code`.
std::string_view code_word(Code code) noexcept;

}  // namespace qor_lineage_probe
