#pragma once
// The plan of a track copy or a scene duplicate: the insert it submits and
// the ids it minted. Any thread: plain data.

#include <map>
#include <string>

#include "qor_json/value.hpp"

namespace qor_engine_core::facade {

/// Old id text to new id text, filled as a copy mints its ids.
using IdMap = std::map<std::string, std::string>;

struct Copy {
  std::string command;
  qor_json::Value params;
  IdMap ids;
  // Track copy.
  std::string source_track, dest_scene, new_track;
  // Scene duplicate.
  std::string source_scene, new_name;
};

}  // namespace qor_engine_core::facade
