#pragma once
// Correlation ids: the id of the request a thread is serving, carried into every
// record that thread makes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qor_log {

/// Whether the text is a valid correlation id: 1 to 64 bytes, each an ASCII letter,
/// digit, or one of "-", ".", ":", "_".
bool corr_ok(std::string_view text) noexcept;

/// A copy of the calling thread's correlation id, or none.
std::optional<std::string> current_corr();

/// Sets the calling thread's correlation id for its lifetime and puts the previous one
/// back when it ends. Scopes nest; a scope must end on the thread that entered it.
class CorrScope {
 public:
  /// Enters a scope holding a copy of `id` (or none).
  [[nodiscard]] static CorrScope enter(std::optional<std::string_view> id);
  ~CorrScope();
  CorrScope(CorrScope&& other) noexcept;
  CorrScope(const CorrScope&) = delete;
  CorrScope& operator=(const CorrScope&) = delete;
  CorrScope& operator=(CorrScope&&) = delete;

 private:
  explicit CorrScope(std::optional<std::string> previous) : previous_(std::move(previous)) {}
  std::optional<std::string> previous_;
  bool active_ = true;
};

namespace detail {
/// The calling thread's correlation id (the log's own readers; no copy).
const std::optional<std::string>& corr_ref() noexcept;
}  // namespace detail

}  // namespace qor_log
