#pragma once
// Package failures and commit refusals. Every fallible package operation
// returns `Result<T>`; a commit that breaks a package rule is a `Refusal`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qor_ffi/os_error.hpp"
#include "qor_guard/error.hpp"
#include "qor_package/lock_info.hpp"

namespace qor_package::error {

namespace fs = std::filesystem;

// Variants, in their fixed order; each one's message is in `message()`.
struct Guard { qor_guard::error::GuardError err; };                 ///< "REFUSED: {}"
struct Io { std::string what; qor_ffi::os::Error err; };           ///< "{what}: {err}"
struct Locked { std::optional<lock::LockInfo> holder; };           ///< "the package is open in another core..."
struct CloudSynced { fs::path path; std::string why; };
struct NotAPackage { fs::path path; std::string why; };            ///< "{path}: {why}"
struct Symlink { fs::path path; };
struct ReadOnly { std::string why; };
struct Canon { std::string text; };
struct Log { std::string path; std::string why; };                 ///< "log {path}: {why}"
struct Missing { std::string path; };
struct Json { std::string text; };
struct FileSystem { fs::path path; std::string fstype; };
struct Corrupt { std::string path; };
struct InUse { std::string path; std::string why; };
struct Target { std::string code; fs::path path; std::string why; };  ///< code is not in the message

/// One package failure.
struct PackageError {
  using Form = std::variant<Guard, Io, Locked, CloudSynced, NotAPackage, Symlink, ReadOnly, Canon, Log, Missing, Json,
                            FileSystem, Corrupt, InUse, Target>;
  Form v;

  PackageError() = default;
  PackageError(Form f) : v(std::move(f)) {}
  template <class F>
    requires std::is_constructible_v<Form, F&&>
  PackageError(F&& f) : v(std::forward<F>(f)) {}
  // Out of line: copying, moving and destroying the variant instantiate a
  // visitor over its alternatives, compiled once in error.cpp instead of in
  // every file that returns or passes on a failure.
  PackageError(const PackageError& o);
  PackageError(PackageError&& o) noexcept;
  PackageError& operator=(const PackageError& o);
  PackageError& operator=(PackageError&& o) noexcept;
  ~PackageError();

  /// The fixed wording of the failure.
  std::string message() const;
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
  /// True for an `Io` failure whose system error is ENOENT.
  bool is_not_found() const;
};

inline PackageError io(std::string what, qor_ffi::os::Error err) { return {Io{std::move(what), std::move(err)}}; }
inline PackageError log(std::string path, std::string why) { return {Log{std::move(path), std::move(why)}}; }
inline PackageError not_a_package(fs::path p, std::string why) { return {NotAPackage{std::move(p), std::move(why)}}; }
inline PackageError read_only(std::string why) { return {ReadOnly{std::move(why)}}; }

/// The rules a commit can break, by their fixed numbers.
enum class RefusalCode : std::uint8_t {
  PathNotTruthFile = 0,
  StaleStateNotBlob = 1,
  MediaStemUnlisted = 2,
  ArrangementShape = 3,
  ArrangementReadOnly = 4,
  CarriedLogMoved = 5,
  RemovedLogPendingCompaction = 6,
  LogSeq = 7,
  BlobPathInvalid = 8,
  BlobMissing = 9,
  BlobCorrupt = 10,
  FormatFloor = 11,
  Unrepresentable = 12,
  CarriedNotOpened = 13,
};

/// The upper-case code word of a refusal code.
std::string_view code_word(RefusalCode c);

/// A commit refused by a package rule; the breach is kept whole in `error`.
struct Refusal {
  RefusalCode code;
  std::string path;
  std::string message;
  PackageError error;

  static Refusal make(RefusalCode code, PackageError error);
};

/// The quoted debug form of a text: double quotes, with \" \\ \n \r \t and
/// \u{..} for other control characters.
std::string quoted(std::string_view s);

}  // namespace qor_package::error

namespace qor_package {
using error::PackageError;
using error::Refusal;
template <class T>
using Result = std::expected<T, PackageError>;
}  // namespace qor_package
