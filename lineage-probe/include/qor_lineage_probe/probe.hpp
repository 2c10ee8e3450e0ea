#pragma once
// lineage-probe: prints, as one JSON line, the identity of its caller or of one
// of the caller's descendants ("--pid N"), or of every process in its own
// process group ("--owned-group"). Every fact is read more than once and the
// run is refused when readings differ, when a process lies outside the
// caller's group or user, or when the run takes longer than 0.9 s.
//
// Everything lives in fixed tables (`State`): the run never touches the heap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "qor_lineage_probe/code.hpp"
#include "qor_lineage_probe/host.hpp"

namespace qor_lineage_probe {

inline constexpr std::size_t kMaxRecords = 1024;        ///< records table size
inline constexpr std::size_t kOutputCapacity = 65536;   ///< line buffer, NUL included
inline constexpr std::int64_t kDeadlineNs = 900'000'000;  ///< whole-run budget
inline constexpr int kLineageSteps = 64;                ///< parent-chain walk limit
inline constexpr std::size_t kFirstListingBytes = 1024;  ///< first try of a group listing
inline constexpr std::size_t kFullListingBytes = 4096;   ///< second try when the first fills

/// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 2;
inline constexpr int kExitOutputFailed = 3;

/// One process as sampled: its identity fields and its executable path.
struct Record {
  Identity id;
  std::array<char, kPathCapacity> path{};  ///< NUL-filled after the path
  std::size_t path_len = 0;
};

/// True when the identity fields and the paths agree byte for byte.
bool same_identity(const Record& a, const Record& b) noexcept;

/// Every table of one run. About 4.3 MB: keep it static, never on a stack.
struct State {
  std::array<Record, kMaxRecords> records;  ///< the answer, in listing order
  Record observer;                          ///< the probe itself, taken at start
  Record caller;                            ///< its parent, taken at start
  Record scratch;                           ///< second readings
  std::array<char, kPathCapacity> second_path{};  ///< the second path reading of a sample
  std::array<std::uint32_t, kMaxRecords> first_list{};
  std::array<std::uint32_t, kMaxRecords> second_list{};
  std::array<char, kOutputCapacity> output{};
  std::size_t used = 0;
};

/// Reads the N of "--pid N": ASCII digits only, no leading zero, 2 to 2^31 - 1.
std::expected<std::int32_t, Code> parse_pid(std::string_view text) noexcept;

/// Appends `text` to the line buffer; OUTPUT_LIMIT when it would not leave
/// room for a terminating NUL.
std::expected<void, Code> append(State& state, std::string_view text) noexcept;

/// Appends `path` escaped for a JSON string: `"` and `\` get a backslash,
/// bytes below 0x20 become \u00XX, bytes of 0x80 or above refuse the run.
std::expected<void, Code> append_escaped_path(State& state, std::string_view path) noexcept;

/// Runs the probe over `host` with the program's arguments (argv[0] is the
/// program name). Writes the answer or the code word through `host` and
/// returns the exit status: 0, 2 (refused) or 3 (standard output failed).
int run(Host& host, State& state, int argc, const char* const* argv) noexcept;

/// The program: the /proc host, the static tables, SIGPIPE ignored so that a
/// reader that went away gives exit status 3 rather than a signal death.
int run_program(int argc, const char* const* argv) noexcept;

}  // namespace qor_lineage_probe
