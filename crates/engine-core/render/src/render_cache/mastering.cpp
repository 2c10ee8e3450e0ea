// Replacing a render's WAV by the mastered version another process wrote
// beside it: the token and the file's identity, not a lock, tell that no
// other render replaced the file since the client read it.
#include <fmt/core.h>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "qor_engine_core/render/render_cache.hpp"
#include "qor_log/quoted.hpp"

namespace fs = std::filesystem;

namespace qor_engine_core::render_cache {

using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

namespace {

constexpr std::string_view kReplaced =
    "the render was replaced since it was read (another render won the race); re-read and retry";

RpcError refused(std::string message) { return RpcError::typed("RENDER_PATH_REFUSED", std::move(message)); }

// Carries the token that holds now, so the client can compare it with its own. recordGone is added
// only when the record was removed as well.
RpcError conflict(std::string_view token, bool gone) {
  Object d{{"token", Value(token)}};
  if (gone) d.insert_or_assign("recordGone", Value(true));
  return RpcError::typed("RENDER_RECORD_CONFLICT", std::string(kReplaced), Value(std::move(d)));
}

// Checks the name before touching the disk, then the file, then the guard, so the guard is asked
// only about a file that exists and has content.
std::optional<RpcError> check_part(const fs::path& folder, const PathGuard* guard, const Record& r,
                                   std::string_view part) {
  // The part must lie directly in the folder, so no separator is allowed. A NUL would end the C
  // string given to rename early and name another file.
  const bool one_component = part.find('/') == std::string_view::npos && part.find('\0') == std::string_view::npos;
  if (!mastering_part_pid(part, r.file) || !one_component)
    return refused(fmt::format("the mastering part is not `{}.mastering-<pid>.tmp` in the render cache: {}", r.file,
                               qor_log::quoted(part)));
  const fs::path at = folder / std::string(part);
  auto id = Identity::of(at);
  if (!id || id->size == 0)
    return refused(fmt::format("the mastering part {} is not a regular, non-empty file", qor_log::quoted(part)));
  // A null guard and an empty one both mean that no such check is wanted.
  if (guard != nullptr && *guard)
    if (auto no = (*guard)(at)) return refused(fmt::format("the mastering part: {}", *no));
  return std::nullopt;
}

}  // namespace

// Up to the rename a refusal leaves the WAV untouched. After it the old audio is gone, so the
// record must either be rewritten to match the new file or be removed.
std::expected<Record, RpcError> set_mastering(const fs::path& folder, const PathGuard* guard, const Record& r,
                                              std::string_view part, std::string_view token, const Value& mastering,
                                              Fault fault) {
  if (auto no = check_part(folder, guard, r, part)) return std::unexpected(std::move(*no));
  // The client read an older render. The record itself is still good, so it stays and its current
  // token is returned.
  if (r.token() != token) return std::unexpected(conflict(r.token(), false));
  const fs::path wav = folder / r.file;
  auto now = Identity::of(wav);
  // Here the token matched but the file on disk is not the one the record describes. The record is
  // therefore removed; if the file cannot be read at all, the token in the reply is empty.
  if (!now || *now != r.identity) {
    remove_record(folder, r.document_id, r.file);
    return std::unexpected(conflict(now ? token_of(*now) : std::string(), true));
  }
  // Both names are in the same folder, so the rename swaps the file in one step: a reader opens
  // either the old WAV or the whole new one.
  if (std::rename((folder / std::string(part)).c_str(), wav.c_str()) != 0)
    return std::unexpected(
        RpcError::typed("INTERNAL_ERROR", fmt::format("the mastering's rename: {}",
                                                      std::error_code(errno, std::generic_category()).message())));
  // Stops with the new WAV beside the old record, a state the identity test above detects on the
  // next call.
  if (fault == Fault::MasteringAfterPartRename)
    return std::unexpected(RpcError::typed("FAULT_INJECTED", std::string(kFaultText)));
  // Read again after the rename, because the record must describe the file now at this path,
  // including its size.
  auto mastered = Identity::of(wav);
  if (!mastered)
    return std::unexpected(RpcError::typed("INTERNAL_ERROR", fmt::format("the mastered file: {}", mastered.error())));
  Record next = r;
  next.mastering = mastering;
  next.identity = *mastered;
  next.file_size_bytes = mastered->size;
  // If the new record cannot be written, the old one would describe audio that no longer exists,
  // so it is removed and the mastered WAV stays without a record.
  if (auto w = write_record_at(folder, next, Fault::None); !w) {
    remove_record(folder, r.document_id, r.file);
    return std::unexpected(RpcError::typed("INTERNAL_ERROR", fmt::format("the record: {}", w.error())));
  }
  if (fault == Fault::MasteringAfterRecordWrite)
    return std::unexpected(RpcError::typed("FAULT_INJECTED", std::string(kFaultText)));
  return next;
}

}  // namespace qor_engine_core::render_cache
