#pragma once
// The text of a caught failure, for the crash log's neighbours: notices and
// replies that say why a thread's work stopped. Any thread.

#include <exception>
#include <string>

namespace qor_capture::panics {

/// The failure's own text (an exception's what(), a thrown text), else
/// "a panic with no message".
std::string message(const std::exception_ptr& failure);

}  // namespace qor_capture::panics
