#pragma once
// Why a project compile handed no description over. Everything else that
// cannot play is left silent and listed in the compile's report.

#include <string>
#include <variant>
#include <vector>

#include "qor_model/document/blob_ref.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_compile {

namespace error {
struct BadOptions { std::string reason; };                 ///< "bad compile options: {}"
struct UnknownScene { qor_model::uuid::Uuid id; };         ///< "no scene {}"
struct ReservedUuid { qor_model::uuid::Uuid id; };         ///< "uuid {} is a reserved node key"
struct SamplesPending { std::vector<qor_model::types::BlobRef> blobs; };  ///< "{} samples still loading"
struct ArrangementNotPlanned {};
struct HandoverInRender {};
}  // namespace error

inline constexpr std::string_view kRateReason = "the sample rate is finite and positive";
inline constexpr std::string_view kPairsReason = "at least one output pair";

/// One closed compile failure.
struct CompileError {
  std::variant<error::BadOptions, error::UnknownScene, error::ReservedUuid, error::SamplesPending,
               error::ArrangementNotPlanned, error::HandoverInRender>
      v;

  /// The display form: the fixed message of the variant.
  std::string message() const;
  /// The debug form: the variant's name with its value in parentheses.
  std::string debug() const;
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
};

inline CompileError reserved(const qor_model::uuid::Uuid& id) { return {error::ReservedUuid{id}}; }

}  // namespace qor_compile
