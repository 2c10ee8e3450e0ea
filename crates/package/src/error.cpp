/*
 * Turns a package error into the text, path and code word that callers report. A PackageError
 * holds one of several forms in a variant, and message() picks the wording by the form held.
 * Refusal::make pairs such an error with a RefusalCode, taking the path and text out of the error
 * before moving it in. The code words come from a separate switch and do not depend on the error
 * held.
 */
#include "qor_package/error.hpp"

#include <fmt/format.h>

#include "qor_log/quoted.hpp"

namespace qor_package::error {
namespace {

// The path display: the path's bytes (the engine's paths are UTF-8).
std::string show(const fs::path& p) { return p.string(); }

// Inherits from each lambda and brings their call operators into one overload set, so std::visit
// picks the handler by the form's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the base types from the lambdas passed, whose types cannot be written out by name.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// The moves stay what the variant's own would be.
static_assert(std::is_nothrow_move_constructible_v<PackageError::Form> &&
              std::is_nothrow_move_assignable_v<PackageError::Form>);
PackageError::PackageError(const PackageError& o) = default;
// An exception leaving a noexcept move would end the process; the assertion above keeps the
// variant's own moves from throwing.
PackageError::PackageError(PackageError&& o) noexcept = default;
PackageError& PackageError::operator=(const PackageError& o) = default;
PackageError& PackageError::operator=(PackageError&& o) noexcept = default;
PackageError::~PackageError() = default;

// There is no catch-all handler, so a form added to the variant does not compile until it has a
// wording here. For a Target the text holds the path and reason but not its code: EXPORT_EXISTS,
// for example, does not appear.
std::string PackageError::message() const {
  return std::visit(
      Overload{
          [](const Guard& g) { return fmt::format("REFUSED: {}", g.err.message()); },
          [](const Io& e) { return fmt::format("{}: {}", e.what, e.err.text()); },
          [](const Locked& l) {
            // The holder is optional and must be tested before the next line reads through it.
            if (!l.holder) return std::string("the package is open in another core");
            return fmt::format("the package is open in another core (pid {}, host {}, socket {})", l.holder->pid,
                               l.holder->hostname, l.holder->socket_path);
          },
          [](const CloudSynced& c) {
            return fmt::format(
                "{} is inside a cloud-synced folder ({}); those services upload and evict files mid-commit: "
                "archive there, work elsewhere",
                show(c.path), c.why);
          },
          [](const NotAPackage& n) { return fmt::format("{}: {}", show(n.path), n.why); },
          [](const Symlink& s) { return fmt::format("{} is a symlink inside the package (refused)", show(s.path)); },
          [](const ReadOnly& r) { return fmt::format("the package is open read-only ({})", r.why); },
          [](const Canon& c) { return fmt::format("canonical JSON: {}", c.text); },
          [](const Log& l) { return fmt::format("log {}: {}", l.path, l.why); },
          [](const Missing& m) { return fmt::format("{} is listed but missing", m.path); },
          [](const Json& j) { return fmt::format("JSON: {}", j.text); },
          [](const FileSystem& f) {
            return fmt::format(
                "{} is on a {} volume, which cannot keep the commit protocol (hard links, flock, F_FULLFSYNC); "
                "work on APFS or HFS+, archive elsewhere",
                show(f.path), f.fstype);
          },
          [](const Corrupt& c) { return fmt::format("{} does not match its sha256", c.path); },
          [](const InUse& u) { return fmt::format("{}: {}", u.path, u.why); },
          [](const Target& t) { return fmt::format("{}: {}", show(t.path), t.why); },
      },
      v);
}

// True only for an Io form carrying ENOENT. An Io with EACCES gives false, and so does a Missing
// form, although its text says the file is missing.
bool PackageError::is_not_found() const {
  const Io* e = get<Io>();
  return e != nullptr && e->err.is(ENOENT);
}

std::string_view code_word(RefusalCode c) {
  switch (c) {
    case RefusalCode::PathNotTruthFile: return "PATH_NOT_TRUTH_FILE";
    case RefusalCode::StaleStateNotBlob: return "STALE_STATE_NOT_BLOB";
    case RefusalCode::MediaStemUnlisted: return "MEDIA_STEM_UNLISTED";
    case RefusalCode::ArrangementShape: return "ARRANGEMENT_SHAPE";
    case RefusalCode::ArrangementReadOnly: return "ARRANGEMENT_READ_ONLY";
    case RefusalCode::CarriedLogMoved: return "CARRIED_LOG_MOVED";
    case RefusalCode::RemovedLogPendingCompaction: return "REMOVED_LOG_PENDING_COMPACTION";
    case RefusalCode::LogSeq: return "LOG_SEQ";
    case RefusalCode::BlobPathInvalid: return "BLOB_PATH_INVALID";
    case RefusalCode::BlobMissing: return "BLOB_MISSING";
    case RefusalCode::BlobCorrupt: return "BLOB_CORRUPT";
    case RefusalCode::FormatFloor: return "FORMAT_FLOOR";
    case RefusalCode::Unrepresentable: return "UNREPRESENTABLE";
    case RefusalCode::CarriedNotOpened: return "CARRIED_NOT_OPENED";
  }
  // Reached only by a value outside the cases above, such as one cast from an integer.
  return "UNKNOWN";
}

Refusal Refusal::make(RefusalCode code, PackageError error) {
  // An exact handler wins over the generic one, so forms without their own handler, such as Io or
  // Locked, give an empty path. A new form that has a path compiles without a handler here and
  // silently loses it.
  std::string path = std::visit(
      Overload{
          [](const CloudSynced& e) { return show(e.path); },
          [](const NotAPackage& e) { return show(e.path); },
          [](const Symlink& e) { return show(e.path); },
          [](const FileSystem& e) { return show(e.path); },
          [](const Target& e) { return show(e.path); },
          [](const Log& e) { return e.path; },
          [](const Missing& e) { return e.path; },
          [](const Corrupt& e) { return e.path; },
          [](const InUse& e) { return e.path; },
          [](const auto&) { return std::string(); },
      },
      error.v);
  std::string message;
  // Both conditions count: a Corrupt form under another code, such as LogSeq, keeps its plain
  // sha256 wording. The pointer refers into the error, so it is used before the move below.
  if (const Corrupt* c = error.get<Corrupt>(); c != nullptr && code == RefusalCode::BlobCorrupt) {
    message = fmt::format(
        "the bytes of {} do not hash to its name: the file was changed outside the core, or the storage may be "
        "damaged; import or capture it again, or remove what names it",
        c->path);
  } else {
    message = error.message();
  }
  // The error is moved last; path and message are separate strings by now, so they stay valid.
  return Refusal{code, std::move(path), std::move(message), std::move(error)};
}

std::string quoted(std::string_view s) { return qor_log::quoted(s); }

}  // namespace qor_package::error
