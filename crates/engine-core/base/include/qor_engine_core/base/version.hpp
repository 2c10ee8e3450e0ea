#pragma once
// The engine's version, written in this one place: the command line's
// --version, the start-up line, the crash log's label and the control's
// "version" all take it from here.

#define QOR_CORE_VERSION "0.1.0"

namespace qor_engine_core {

inline constexpr const char* kVersion = QOR_CORE_VERSION;
/// The program and its build line, as the start-up line and the crash log show it.
inline constexpr const char* kProgramLabel = "qor-core " QOR_CORE_VERSION "-L1";

}  // namespace qor_engine_core
