/*
 * Reports on one descendant of the caller, or on the whole process group, as a single JSON line on
 * standard output, or refuses with one word on standard error. A run samples itself and its
 * parent, then reads the command line, samples the targets, samples the parent again and formats
 * the result into the shared State. Process facts come through Host, and the readings test the
 * deadline before they ask for them. A failing step returns a code that travels up to go(), which
 * does the writing.
 */
#include "qor_lineage_probe/probe.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace qor_lineage_probe {

namespace {

using Step = std::expected<void, Code>;

constexpr std::uint64_t kBirthSecLimit = std::uint64_t{1} << 53;  // beyond exact doubles
constexpr std::uint64_t kBirthUsecLimit = 1'000'000;

std::unexpected<Code> refuse(Code code) { return std::unexpected(code); }

// One run: the checks in the order the answer depends on.
class Run {
 public:
  Run(Host& host, State& state) : host_(host), s_(state) {}

  // The line is complete in the state's buffer before anything is written, so a refused run leaves
  // standard output empty. Resetting the length first lets one State serve several runs.
  int go(int argc, const char* const* argv) {
    s_.used = 0;
    if (auto r = body(argc, argv); !r) {
      host_.write_err(code_word(r.error()));
      return kExitRefused;
    }
    auto wrote = host_.write_out(std::span<const char>(s_.output.data(), s_.used));
    // A short write counts as a failure and is not continued, since part of a JSON line is of no
    // use to the reader.
    if (!wrote || *wrote != s_.used) return kExitOutputFailed;
    if (!host_.flush_out()) return kExitOutputFailed;
    return kExitOk;
  }

 private:
  Step body(int argc, const char* const* argv) {
    auto now = host_.monotonic_ns();
    if (!now) return refuse(Code::ClockFailed);
    began_ = *now;

    const OwnIds ids = host_.own_ids();
    own_pid_ = ids.pid;
    own_group_ = ids.pgrp;
    own_uid_ = ids.uid;
    // Own group and user are the yardstick for later scope checks, so they must be settled before
    // the first sample. A process running with an effective user or group other than its real one
    // is refused.
    if (ids.pgrp < 2 || ids.euid != ids.uid || ids.egid != ids.gid) return refuse(Code::InvalidObserver);

    if (auto r = sample(own_pid_, s_.observer); !r) return r;
    caller_pid_ = host_.parent_pid();
    // The caller passes the same scope checks as a target, so a parent in another process group or
    // under another user ends the run with OutOfScope.
    if (auto r = sample(caller_pid_, s_.caller); !r) return r;

    // Only now the command line: a caller out of scope is refused whatever it asked.
    std::size_t count = 0;
    if (argc == 3 && std::string_view(argv[1]) == "--pid") {
      auto pid = parse_pid(argv[2]);
      if (!pid) return refuse(pid.error());
      if (auto r = pid_mode(*pid); !r) return r;
      operation_ = "pid";
      count = 1;
    } else if (argc == 2 && std::string_view(argv[1]) == "--owned-group") {
      auto n = group_mode();
      if (!n) return refuse(n.error());
      operation_ = "owned-group";
      count = *n;
    } else {
      return refuse(Code::InvalidArgument);
    }

    if (auto r = sample(caller_pid_, s_.scratch); !r) return r;
    // If the caller exits, the probe gets a new parent and the pid differs. If the pid is the same
    // but its start time or executable changed, the comparison catches it.
    if (host_.parent_pid() != caller_pid_ || !same_identity(s_.scratch, s_.caller)) {
      return refuse(Code::UnstableCaller);
    }

    if (auto r = build_line(count); !r) return r;
    // Formatting counts towards the time limit too, so the clock is read once more before success.
    return deadline();
  }

  Step deadline() {
    auto now = host_.monotonic_ns();
    if (!now) return refuse(Code::ClockFailed);
    // The limit itself still passes; one nanosecond more is refused.
    if (*now - began_ > kDeadlineNs) return refuse(Code::Deadline);
    return {};
  }

  // One identity reading with its scope checks.
  Step info(std::int32_t pid, Identity& out) {
    if (auto r = deadline(); !r) return r;
    out = Identity{};
    auto got = host_.info(pid);
    if (!got) {
      switch (got.error()) {
        case EPERM:
        case EACCES: return refuse(Code::InspectionDenied);
        case ESRCH: return refuse(Code::PidUnavailableUnwitnessed);
        default: return refuse(Code::ShortMetadata);
      }
    }
    out = *got;
    // The target must answer under the pid asked for, in the probe's own group, with effective and
    // real user both equal to the probe's user. As lineage() also reads through here, this holds
    // for the ancestors it visits.
    if (out.pid != static_cast<std::uint32_t>(pid) || out.pgid != static_cast<std::uint32_t>(own_group_) ||
        out.uid != own_uid_ || out.real_uid != out.uid) {
      return refuse(Code::OutOfScope);
    }
    if (out.start_sec >= kBirthSecLimit || out.start_usec >= kBirthUsecLimit) return refuse(Code::InvalidBirth);
    return {};
  }

  // One executable-path reading into a zeroed buffer; `len` gets its length.
  Step path(std::int32_t pid, std::span<char, kPathCapacity> out, std::size_t& len) {
    // The zeroes matter twice: strnlen below needs them to find the end of the name, and later
    // comparisons cover the whole buffer, where old bytes would look like a change.
    std::memset(out.data(), 0, out.size());
    if (auto r = deadline(); !r) return r;
    auto got = host_.path(pid, out);
    // A length equal to the capacity may mean a cut-off path, so it is refused. The strnlen test
    // rejects a path with a NUL inside it.
    if (!got || *got < 1 || *got >= kPathCapacity || out[0] != '/' || ::strnlen(out.data(), out.size()) != *got) {
      return refuse(Code::PathInspectionFailed);
    }
    len = *got;
    return {};
  }

  // Three identity readings and two path readings, all required to agree.
  Step sample(std::int32_t pid, Record& rec) {
    // The readings alternate: identity, path, identity, path, identity. Each path is thus enclosed
    // by two identities, and a pid reused or a program replaced in between shows up as a
    // difference. On failure the record may be half filled and must not be used.
    if (auto r = info(pid, rec.id); !r) return r;
    if (auto r = path(pid, rec.path, rec.path_len); !r) return r;
    Identity second;
    if (auto r = info(pid, second); !r) return r;
    std::size_t second_len = 0;
    if (auto r = path(pid, s_.second_path, second_len); !r) return r;
    Identity third;
    if (auto r = info(pid, third); !r) return r;
    if (second != rec.id || third != rec.id || second_len != rec.path_len ||
        std::memcmp(s_.second_path.data(), rec.path.data(), kPathCapacity) != 0) {
      return refuse(Code::UnstableIdentity);
    }
    return {};
  }

  // Walks up from `pid` until the caller; the target is the first step.
  Step lineage(std::int32_t pid) {
    std::int32_t current = pid;
    // With caller 50 and the chain 70, 60, 50, target 70 takes three readings: 70, then 60, then
    // 50, which ends the walk. The caller itself as target succeeds at the first reading. The step
    // limit also ends a walk whose parent links form a loop.
    for (int step = 0; step < kLineageSteps; ++step) {
      Identity id;
      if (auto r = info(current, id); !r) return r;
      if (current == caller_pid_) return {};
      const auto parent = static_cast<std::int32_t>(id.ppid);
      // Reaching pid 1 or 0, or a process that names itself as parent, means the caller is not an
      // ancestor.
      if (parent < 2 || parent == current) return refuse(Code::OutOfScope);
      current = parent;
    }
    return refuse(Code::LineageLimit);
  }

  // Ancestry is checked before, between and after the two samples, so a target that is moved to
  // another parent during the run is noticed. Records[0] keeps the first sample for output;
  // scratch only serves the comparison.
  Step pid_mode(std::int32_t pid) {
    if (auto r = lineage(pid); !r) return r;
    if (auto r = sample(pid, s_.records[0]); !r) return r;
    if (auto r = lineage(pid); !r) return r;
    if (auto r = sample(pid, s_.scratch); !r) return r;
    if (auto r = lineage(pid); !r) return r;
    if (!same_identity(s_.records[0], s_.scratch)) return refuse(Code::UnstableIdentity);
    return {};
  }

  // Lists the own group; returns the pid count (at most 1,023).
  std::expected<std::size_t, Code> group_pids(std::array<std::uint32_t, kMaxRecords>& list) {
    if (auto r = deadline(); !r) return refuse(r.error());
    std::size_t size = kFirstListingBytes;
    auto got = host_.list_group(own_group_, std::span(list.data(), size / 4));
    // A listing that fills the offered bytes may have been cut off, so it is asked for again with
    // the larger size. If that is filled too, the check below refuses it. Sizes are in bytes, four
    // per pid: 20 bytes returned means 5 pids.
    if (got && *got == size) {
      if (auto r = deadline(); !r) return refuse(r.error());
      size = kFullListingBytes;
      got = host_.list_group(own_group_, std::span(list.data(), size / 4));
    }
    if (!got || *got < 1 || *got >= size || *got % 4 != 0) return refuse(Code::GroupInspectionFailed);
    return *got / 4;
  }

  // Two passes over the group must agree. The first fills records in listing order, which is also
  // the output order; the second samples the members again and may list them in another order.
  std::expected<std::size_t, Code> group_mode() {
    auto first = group_pids(s_.first_list);
    if (!first) return first;
    const std::size_t n = *first;
    bool saw_self = false;
    bool saw_caller = false;
    for (std::size_t i = 0; i < n; ++i) {
      const auto pid = static_cast<std::int32_t>(s_.first_list[i]);
      // Values above INT32_MAX turn negative in the cast and are refused here as well.
      if (pid < 2) return refuse(Code::InvalidGroupPid);
      for (std::size_t j = 0; j < i; ++j) {
        if (s_.first_list[j] == s_.first_list[i]) return refuse(Code::DuplicatePid);
      }
      if (auto r = sample(pid, s_.records[i]); !r) return refuse(r.error());
      if (pid == own_pid_) {
        // The probe finds itself in the group; this record must match the observer sampled at the
        // start.
        if (!same_identity(s_.records[i], s_.observer)) return refuse(Code::UnstableObserver);
        saw_self = true;
      }
      if (pid == caller_pid_) saw_caller = true;
    }
    // Both are known members, so a listing without either is incomplete.
    if (!saw_self || !saw_caller) return refuse(Code::IncompleteGroup);

    auto second = group_pids(s_.second_list);
    if (!second) return second;
    if (*second != n) return refuse(Code::UnstableGroup);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t pid = s_.second_list[k];
      std::size_t at = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (s_.first_list[i] == pid) {
          at = i;
          break;
        }
      }
      if (at == n) return refuse(Code::UnstableGroup);
      // Equal counts and known pids do not yet prove equal sets. First list 50, 60, 100 and second
      // list 50, 50, 100 pass both tests, and only this one notices that 60 is missing.
      for (std::size_t j = 0; j < k; ++j) {
        if (s_.second_list[j] == pid) return refuse(Code::DuplicatePid);
      }
      if (auto r = sample(static_cast<std::int32_t>(pid), s_.scratch); !r) return refuse(r.error());
      if (!same_identity(s_.scratch, s_.records[at])) return refuse(Code::UnstableIdentity);
    }
    return n;
  }

  Step append_number(std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return append(s_, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  Step emit_record(const Record& rec) {
    // The keys carry their own punctuation, the first one the opening brace, so the order of this
    // table is the order in the output.
    const std::pair<std::string_view, std::uint64_t> fields[] = {
        {"{\"pid\":", rec.id.pid},           {",\"ppid\":", rec.id.ppid},
        {",\"pgid\":", rec.id.pgid},         {",\"uid\":", rec.id.uid},
        {",\"realUid\":", rec.id.real_uid},  {",\"startSec\":", rec.id.start_sec},
        {",\"startUsec\":", rec.id.start_usec},
    };
    for (const auto& [key, value] : fields) {
      if (auto r = append(s_, key); !r) return r;
      if (auto r = append_number(value); !r) return r;
    }
    if (auto r = append(s_, ",\"executable\":\""); !r) return r;
    if (auto r = append_escaped_path(s_, std::string_view(rec.path.data(), rec.path_len)); !r) return r;
    return append(s_, "\"}");
  }

  Step build_line(std::size_t count) {
    if (auto r = append(s_, "{\"schema\":1,\"operation\":\""); !r) return r;
    if (auto r = append(s_, operation_); !r) return r;
    if (auto r = append(s_, "\",\"observer\":"); !r) return r;
    if (auto r = emit_record(s_.observer); !r) return r;
    if (auto r = append(s_, ",\"status\":\"ok\",\"records\":["); !r) return r;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        if (auto r = append(s_, ","); !r) return r;
      }
      if (auto r = emit_record(s_.records[i]); !r) return r;
    }
    return append(s_, "]}\n");
  }

  Host& host_;
  State& s_;
  std::int64_t began_ = 0;
  std::int32_t own_pid_ = 0;
  std::int32_t own_group_ = 0;
  std::uint32_t own_uid_ = 0;
  std::int32_t caller_pid_ = 0;
  // Views a string literal, so it stays valid; body() sets it before build_line() reads it.
  std::string_view operation_;
};

}  // namespace

// Compares whole path buffers, including the zeroed part behind the name, so both records must
// have been filled by a sample.
bool same_identity(const Record& a, const Record& b) noexcept {
  return a.id == b.id && a.path_len == b.path_len && a.path == b.path;
}

// Accepts plain decimal digits from 2 to 2147483647, without sign, blanks or leading zero. The
// range is tested after each digit, so 2147483648 is refused at its last digit and a long string
// of digits cannot overflow the 64-bit value.
std::expected<std::int32_t, Code> parse_pid(std::string_view text) noexcept {
  if (text.empty() || text.front() == '0') return refuse(Code::InvalidArgument);
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return refuse(Code::InvalidArgument);
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return refuse(Code::InvalidArgument);
  }
  if (value < 2) return refuse(Code::InvalidArgument);
  return static_cast<std::int32_t>(value);
}

// Appends the whole text or nothing. With 10 bytes left, 9 fit. The length stays below the
// capacity, so the subtraction cannot wrap around, and it does not count the NUL.
std::expected<void, Code> append(State& state, std::string_view text) noexcept {
  // Keep one byte for the terminating NUL, as a C formatter would.
  if (text.size() >= kOutputCapacity - state.used) return refuse(Code::OutputLimit);
  std::memcpy(state.output.data() + state.used, text.data(), text.size());
  state.used += text.size();
  state.output[state.used] = '\0';
  return {};
}

std::expected<void, Code> append_escaped_path(State& state, std::string_view path) noexcept {
  static constexpr char hex[] = "0123456789abcdef";
  for (char c : path) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and be
    // taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return refuse(Code::PathEncodingUnsupported);
    std::expected<void, Code> r;
    if (byte == '"' || byte == '\\') {
      const char escaped[2] = {'\\', c};
      r = append(state, std::string_view(escaped, 2));
    } else if (byte < 0x20) {
      const char escaped[6] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
      r = append(state, std::string_view(escaped, 6));
    } else {
      r = append(state, std::string_view(&c, 1));
    }
    if (!r) return r;
  }
  return {};
}

int run(Host& host, State& state, int argc, const char* const* argv) noexcept {
  return Run(host, state).go(argc, argv);
}

}  // namespace qor_lineage_probe
