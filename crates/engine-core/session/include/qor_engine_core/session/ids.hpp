#pragma once
// The model's id source on the system's entropy.

#include "qor_model/base/uuid.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::ids {

/// Version 4 UUIDs from the system's random source.
class EntropyIds final : public qor_model::create::IdSource {
 public:
  /// Any thread: a fresh id; a failed entropy read is fatal ("getentropy(16)").
  qor_model::uuid::Uuid mint() override;
};

}  // namespace qor_engine_core::ids
