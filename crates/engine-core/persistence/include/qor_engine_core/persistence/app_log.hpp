#pragma once
// The action log's page: the ledger page with the log's head and the open epoch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor_package/log.hpp"

namespace qor_engine_core::app_log {

/// Writer thread (or control thread without a log): {"entries", "firstSeq",
/// "lastSeq", "nextSeq", "openEpoch"}, compact, in that order.
std::string render_page_with_head(const qor_package::log::Log* log, std::uint64_t from, std::uint64_t limit,
                                  std::optional<std::uint64_t> upto, std::string_view open_epoch);

}  // namespace qor_engine_core::app_log
