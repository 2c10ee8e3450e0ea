#pragma once
// The machine's plugin choices: which install a plugin reference settled on,
// so that the next resolution on this machine picks the same one, and the
// file "plugin-choices.json" that keeps them. Owned by the record owner
// thread; published read-only in every machine view.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qor_engine_core/plugins/scan_record/record.hpp"

namespace qor_engine_core::scan_record::choices {

inline constexpr std::uint64_t kMaxChoices = 16384;

struct Choice {
  std::string path;
  std::uint64_t at = 0;
  bool operator==(const Choice&) const = default;
};

class MachineChoices {
 public:
  using Key = std::pair<std::string, std::string>;  ///< (format word, identifier)

  static record::Outcome<MachineChoices> decode(std::string_view bytes);
  std::string encode() const;
  /// True when the choices changed.
  bool set(Format format, std::string_view identifier, std::string_view path, std::uint64_t at);
  std::optional<std::string> last_resolved(Format format, std::string_view identifier) const;
  const std::map<Key, Choice>& all() const { return map_; }
  std::size_t size() const { return map_.size(); }
  bool operator==(const MachineChoices&) const = default;

 private:
  std::map<Key, Choice> map_;
};

/// Nothing, or why the identifier is not one of its format's.
std::expected<void, std::string> check_identifier(Format format, std::string_view identifier);

}  // namespace qor_engine_core::scan_record::choices
