/*
 * Keeps one optional correlation id per thread and lets a scope replace it for a while.
 * CorrScope::enter moves the old id into the scope object and its destructor puts it back, so
 * nested scopes must end in reverse order, on the thread that entered them.
 */
#include "qor_log/corr.hpp"

namespace qor_log {

namespace {
// One per thread, initially none; dropped with its thread.
thread_local std::optional<std::string> t_corr;

bool corr_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}
}  // namespace

bool corr_ok(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    if (!corr_char(c)) return false;
  }
  return true;
}

std::optional<std::string> current_corr() { return t_corr; }

const std::optional<std::string>& detail::corr_ref() noexcept { return t_corr; }

CorrScope CorrScope::enter(std::optional<std::string_view> id) {
  std::optional<std::string> previous = std::move(t_corr);
  if (id) {
    t_corr.emplace(*id);
  } else {
    t_corr.reset();
  }
  return CorrScope(std::move(previous));
}

CorrScope::CorrScope(CorrScope&& other) noexcept
    : previous_(std::move(other.previous_)), active_(std::exchange(other.active_, false)) {}

CorrScope::~CorrScope() {
  // A moved-from scope is inactive, so just its last holder restores the id.
  if (active_) t_corr = std::move(previous_);
}

}  // namespace qor_log
