#pragma once
#include <string>

namespace qor_log {

/// A failure of the diagnostic log, as the text a person reads (the wording is part of
/// the interface: callers print it or pass it on verbatim).
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace qor_log
