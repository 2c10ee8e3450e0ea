#pragma once
// The refusal code words of lineage-probe. Each refusal ends the run with its
// word and a line feed on standard error and exit status 2.

#include <cstdint>
#include <string_view>

namespace qor_lineage_probe {

/// Why a run was refused. The word written for each is `code_word(code)`.
enum class Code : std::uint8_t {
  ClockFailed,                  ///< the monotonic clock cannot be read
  InvalidObserver,              ///< own group below 2, or setuid/setgid in effect
  InvalidArgument,              ///< the command line is neither form
  InvalidGroupPid,              ///< the first group listing holds a pid below 2
  DuplicatePid,                 ///< a pid occurs twice in one group listing
  UnstableObserver,             ///< the probe's group entry differs from its observer record
  IncompleteGroup,              ///< the first listing lacks the probe or the caller
  UnstableGroup,                ///< the second listing differs in count or members
  UnstableIdentity,             ///< two readings of one process disagree
  UnstableCaller,               ///< at the end the caller changed or is no longer the parent
  InspectionDenied,             ///< reading a process was refused (EPERM, EACCES)
  PidUnavailableUnwitnessed,    ///< the process is gone (ESRCH)
  ShortMetadata,                ///< reading a process failed otherwise
  OutOfScope,                   ///< another pid, group or user, or a broken parent chain
  InvalidBirth,                 ///< start time out of range
  PathInspectionFailed,         ///< the executable path cannot be read whole
  LineageLimit,                 ///< 64 steps up the parent chain without meeting the caller
  GroupInspectionFailed,        ///< a group listing is empty, ragged or full
  OutputLimit,                  ///< the answer does not fit in 65,535 bytes
  PathEncodingUnsupported,      ///< an executable path holds a byte of 0x80 or above
  Deadline,                     ///< more than 0.9 s since start
};

/// The exact upper-case word written on standard error for `code`.
std::string_view code_word(Code code) noexcept;

}  // namespace qor_lineage_probe
