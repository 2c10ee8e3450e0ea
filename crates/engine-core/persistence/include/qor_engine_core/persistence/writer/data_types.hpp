#pragma once
// The outcomes of stored entity data and plugin-state reads that writer
// receipts carry. Filled by the writer's data operations.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_engine_core::writer {

using Bytes = std::shared_ptr<const std::string>;

/// A stored (or confirmed) entity data value.
struct DataDone {
  /// "data/<sha256>.json".
  std::string path;
  /// The blob store paths the value refers to.
  std::vector<std::string> blobs;
  /// The entity ids the value names.
  std::vector<qor_model::uuid::Uuid> ids;
  /// The check's warnings.
  std::vector<qor_json::Value> warnings;
  /// The value's canonical bytes.
  Bytes bytes;
  /// For each referenced blob path, the pointer (from "/value") that first names it.
  std::map<std::string, std::string> pointers;
  std::uint64_t len = 0;
};

/// Why a data value was not stored.
struct DataFail {
  struct Model {
    qor_model::error::ModelError error;
  };
  struct MissingBlob {
    std::string path;
  };
  /// The value names a blob the project does not hold.
  struct Unheld {
    std::string pointer;
    std::string path;
  };
  struct ReadOnly {
    std::string why;
  };
  std::variant<Model, MissingBlob, Unheld, ReadOnly> v;
};

using DataResult = std::variant<DataDone, DataFail>;

}  // namespace qor_engine_core::writer

namespace qor_engine_core::ext_plugins {

/// One plugin state read back: its bytes as base64 with the byte count, or
/// (check mode) only the file's size.
struct StateItem {
  struct Read {
    std::string base64;
    std::uint64_t len = 0;
  };
  struct Checked {
    std::uint64_t size = 0;
  };
  std::variant<Read, Checked> v;
};

/// The answer to a plugin-states read, posted through the waker on its own
/// (not as a writer receipt): one item or error text per path, in order.
struct StatesRead {
  std::vector<std::variant<StateItem, std::string>> items;
  std::uint64_t ticket = 0;
};

}  // namespace qor_engine_core::ext_plugins
