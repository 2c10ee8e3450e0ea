/*
 * Works out how many clients the open-file limit allows and reports it as JSON and as a start-up
 * line. `client_cap` derives the cap; the reporting functions take it as an argument and do not
 * check it against the limits passed beside it.
 */
#include "qor_engine_core/base/fd.hpp"

#include <fmt/core.h>

namespace qor_engine_core::fd {

using qor_json::Object;
using qor_json::Value;

std::uint64_t client_cap(std::uint64_t soft) {
  if (soft >= kFdBudget) return kMostClients;
  // `kBase` descriptors are set aside first, and the comparison prevents an unsigned wrap. Below
  // the budget, a soft limit of kBase + 3 * kPerClient gives 3; the result is at least 1.
  const std::uint64_t over = soft > kBase ? soft - kBase : 0;
  const std::uint64_t cap = over / kPerClient;
  return cap < 1 ? 1 : cap;
}

Value limits(std::uint64_t soft, std::uint64_t hard, std::uint64_t cap) {
  return Value(Object{{"clientCap", Value(cap)},
                      {"fdBudget", Value(kFdBudget)},
                      {"hardLimit", hard == qor_ffi::os::kUnlimited ? Value() : Value(hard)},
                      {"maxClients", Value(kMostClients)},
                      {"softLimit", Value(soft)}});
}

Value notice(std::uint64_t soft, std::uint64_t hard, std::uint64_t cap) {
  auto v = limits(soft, hard, cap);
  v.as_object().insert_or_assign("kind", Value("fdLimitLow"));
  return v;
}

std::string shown(std::uint64_t limit) {
  return limit == qor_ffi::os::kUnlimited ? std::string("unlimited") : fmt::format("{}", limit);
}

std::string startup_line(const qor_ffi::os::LimitOutcome& o, std::uint64_t cap) {
  auto line = fmt::format("qor-core: open files: soft limit {} (hard {}, inherited {}), FD_BUDGET {}, client cap {}",
                          o.soft_after, shown(o.hard_after), shown(o.soft_before), kFdBudget, cap);
  // A refusal is reported first. Reaching the budget adds nothing, and reaching only the target
  // below it blames the hard limit.
  if (o.failed) line += fmt::format("; the raise to {} was refused (errno {})", o.target, o.err);
  else if (o.soft_after >= kFdBudget) {
  } else if (o.soft_after >= o.target) line += fmt::format("; the hard limit {} holds it under the budget", shown(o.hard_after));
  else line += "; not raised";
  return line;
}

}  // namespace qor_engine_core::fd
