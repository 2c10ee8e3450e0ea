#pragma once
// What one request carries through its handlers beside its params: built
// once by dispatch and passed down by reference, so nothing of a request
// rests on the shared record. Control thread only.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor_engine_core/base/intent_batch.hpp"
#include "qor_engine_core/session/derived.hpp"

namespace qor_engine_core::request {

/// The entities pending work holds: an edit that touches one waits for it.
struct Hold {
  /// Matched exactly or as a prefix followed by ':'.
  std::vector<std::string> held;
  /// Matched exactly.
  std::vector<std::string> scenes;
  bool hits(const std::vector<std::string>& touched) const;
};

/// The request being served.
struct Context {
  std::string actor = "app";
  std::optional<std::string> group;
  /// The batch params, taken by the request's first submission.
  std::optional<intent_batch::Ask> batch;
  /// A derived write: its intents run as "core:derived".
  std::optional<derived::Mark> derived;
  /// A deck load of mute or solo ("deckLoad").
  bool deck_load = false;
  /// The entities pending imports hold while it is served.
  std::optional<Hold> hold;
  /// An edit of it was committed while the hold existed.
  bool hold_passed = false;
  /// A submission the hold refused: the request is held, not answered.
  bool parked = false;
  /// Plugin-state blobs (path, bytes) the next submission stores together
  /// with its journal line; a submission that sends its line takes them.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> state_blobs;

  /// What work finished later resumes with: the actor, group and batch.
  Context carried() const {
    Context c;
    c.actor = actor;
    c.group = group;
    c.batch = batch;
    return c;
  }
};

}  // namespace qor_engine_core::request
