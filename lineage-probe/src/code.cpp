/*
 * Maps a refusal code to the fixed upper-case word that a refused run prints on standard error.
 * The words are the text a calling program gets to see, so changing one changes the probe's
 * interface.
 */
#include "qor_lineage_probe/code.hpp"

namespace qor_lineage_probe {

std::string_view code_word(Code code) noexcept {
  // The switch has no default on purpose of coverage: compilers can then warn when a new
  // enumerator has no word here.
  switch (code) {
    case Code::ClockFailed: return "CLOCK_FAILED";
    case Code::InvalidObserver: return "INVALID_OBSERVER";
    case Code::InvalidArgument: return "INVALID_ARGUMENT";
    case Code::InvalidGroupPid: return "INVALID_GROUP_PID";
    case Code::DuplicatePid: return "DUPLICATE_PID";
    case Code::UnstableObserver: return "UNSTABLE_OBSERVER";
    case Code::IncompleteGroup: return "INCOMPLETE_GROUP";
    case Code::UnstableGroup: return "UNSTABLE_GROUP";
    case Code::UnstableIdentity: return "UNSTABLE_IDENTITY";
    case Code::UnstableCaller: return "UNSTABLE_CALLER";
    case Code::InspectionDenied: return "INSPECTION_DENIED";
    case Code::PidUnavailableUnwitnessed: return "PID_UNAVAILABLE_UNWITNESSED";
    case Code::ShortMetadata: return "SHORT_METADATA";
    case Code::OutOfScope: return "OUT_OF_SCOPE";
    case Code::InvalidBirth: return "INVALID_BIRTH";
    case Code::PathInspectionFailed: return "PATH_INSPECTION_FAILED";
    case Code::LineageLimit: return "LINEAGE_LIMIT";
    case Code::GroupInspectionFailed: return "GROUP_INSPECTION_FAILED";
    case Code::OutputLimit: return "OUTPUT_LIMIT";
    case Code::PathEncodingUnsupported: return "PATH_ENCODING_UNSUPPORTED";
    case Code::Deadline: return "DEADLINE";
  }
  // Reached only for a value outside the listed enumerators; it shares the word of ShortMetadata,
  // so a word is returned in any case.
  return "SHORT_METADATA";
}

}  // namespace qor_lineage_probe
