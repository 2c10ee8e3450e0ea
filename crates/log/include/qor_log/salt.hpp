#pragma once
// The process salt and keyed hashing of names that must not appear in the clear.
//
// A hashed name is "h:" and the first 4 bytes of HMAC-SHA256(salt, name) in hex.
// The salt is settled once per process: QOR_LOG_SALT (how the engine hands its salt
// to children), else the "salt" file of the log folder, else random bytes.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor_log/error.hpp"

namespace qor_log {

using Salt = std::array<std::uint8_t, 16>;

/// HMAC over SHA-256 (RFC 2104: 64-byte block, keys over 64 bytes hashed first).
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

/// "h:" and 8 lower-case hex digits: the first 4 bytes of HMAC-SHA256(key, name).
std::string hash_keyed(const Salt& key, std::string_view name);

/// The process salt, setting it to random bytes first when it is unset. Concurrent
/// first uses agree on one value. Any thread.
Salt process_salt();
/// The process salt when it is set.
std::optional<Salt> process_salt_if_set() noexcept;
/// Sets the process salt unless it is already set; true when this call set it.
bool set_process_salt(const Salt& salt) noexcept;

namespace writer {

/// The 16 bytes of a salt text: after trimming white space, exactly 32 hex digits
/// (either case), high nibble first.
std::optional<Salt> parse_salt(std::string_view text) noexcept;

/// Two lower-case hex digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

/// The salt kept in the log folder's "salt" file (32 lower-case hex digits, mode 0600),
/// made when absent. A new file is written durably (temporary, fsync, rename, folder
/// fsync) and never replaces a file another process made first. A file that holds no
/// valid salt (empty, cut short, garbage) is replaced under an exclusive lock on the
/// folder, and only when it is still damaged once the lock is held, so that of
/// processes starting together exactly one replaces it. Whatever the path, the salt
/// returned is the one read back from the file. Up to five attempts; the error text
/// says why none gave a salt.
std::expected<struct FolderSalt, Error> folder_salt(int dirfd);

/// A folder's salt, with a note when a bad salt file had to be replaced.
struct FolderSalt {
  Salt salt{};
  std::optional<std::string> note;
};

}  // namespace writer

namespace detail {
/// 16 random bytes from the system, or "getentropy: errno N".
std::expected<Salt, Error> random_salt();
}  // namespace detail

}  // namespace qor_log
