#pragma once
// Durable-write functions of the capture component: file flushes with their
// fallbacks, the folder sync, and the slowest-write statistic of take files.
//
// Any thread; nothing here keeps state except `write_max_ns` (an atomic
// maximum, relaxed) and the test seam's counters.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "qor_capture/io.hpp"

namespace qor_capture::sync {

/// Opens the folder read-only, fsyncs it and closes it.
[[nodiscard]] IoResult<void> dir(const std::filesystem::path& folder);
/// `dir` of the path's parent ("." when it has none).
[[nodiscard]] IoResult<void> dir_of(const std::filesystem::path& path);
/// Full flush of an open file; a file system that cannot do it (EINVAL,
/// ENOTTY, ENOTSUP) gets a plain fsync instead. The failure's errno.
[[nodiscard]] std::expected<void, int> full(int fd);
/// Write barrier (earlier writes reach the disk before later ones); degrades
/// to `full` where the file system has none. The failure's errno.
[[nodiscard]] std::expected<void, int> barrier(int fd);
/// An errno as an error value.
IoError err(int code);

/// True for the errors that mean "this flush is not supported here".
bool unsupported(int code);

/// The longest single positional write of a take file so far, in nanoseconds.
std::uint64_t write_max_ns();
/// Folds one write's duration into `write_max_ns`.
void note_write_ns(std::uint64_t ns);

/// Test seam: makes the next `count` calls of one flush kind fail with `code`
/// before the system is asked (a file system without that flush, or a disk
/// that fails it). Process-wide.
namespace seam {
/// Plain is a file's fallback fsync; Folder the fsync of `dir`.
enum class Flush : std::uint8_t { Barrier, Full, Plain, Folder };
void fail_next(Flush which, int code, unsigned count);
/// Clears every pending failure.
void reset();
}  // namespace seam

}  // namespace qor_capture::sync
