/*
 * Turns a scene plan into a JSON object, leaving out the optional fields that are unset.
 */
#include <cmath>

#include "qor_compile/arrangement/plan/types.hpp"

namespace qor_compile::arrangement::plan {

qor_json::Value ArrangementScenePlan::to_value() const {
  // Keys in ascending byte order: "muted", "name", "sceneKey", "volumeDb".
  qor_json::Object o;
  if (muted) o.insert_or_assign("muted", qor_json::Value(*muted));
  if (name) o.insert_or_assign("name", qor_json::Value(*name));
  o.insert_or_assign("sceneKey", qor_json::Value(scene_key));
  // JSON has no NaN or infinity, so a non-finite volume keeps its key with a default-constructed
  // Value.
  if (volume_db) o.insert_or_assign("volumeDb", std::isfinite(*volume_db) ? qor_json::Value(*volume_db) : qor_json::Value());
  return qor_json::Value(std::move(o));
}

}  // namespace qor_compile::arrangement::plan
