#pragma once
// Composing the cued arrangement into a live description: the master
// section is re-plumbed so that the live decks and the arrangement meet in
// one summing node before the output, the plan is lowered into its own part,
// and the hold nodes that the graph's hand-over operations use are added.
// Control thread (or the render worker of an arrangement render).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor_compile/arrangement/arrangement.hpp"

namespace qor_compile::owners {

struct ComposeSettings {
  /// The gain of the live section under the arrangement.
  double live_level = 1.0;
  /// The arrangement's master level.
  double arrangement_level = 1.0;
  /// The first parameter of every deck hold.
  double deck_hold = 0.0;
  /// The first parameter of the arrangement's hold.
  double arrangement_hold = 0.0;
};

struct Composed {
  arrangement::Lowered lowered;
  NodeId arrangement_hold;
  NodeId live_mute;
  NodeId arrangement_output;
  NodeId join;
  NodeId arrangement_clock;
  /// In part order: deck A's first.
  std::vector<NodeId> deck_holds;
};

namespace compose_error {
struct NotLive {};
struct Lower { arrangement::LowerError error; };
}  // namespace compose_error

struct ComposeError {
  std::variant<compose_error::NotLive, compose_error::Lower> v;
  std::string debug() const;
};

/// Changes `g` in place. `NotLive` leaves it unchanged; `Lower` leaves the
/// re-plumbed master section and the deck holds.
[[nodiscard]] std::expected<Composed, ComposeError> compose(qor_graph::desc::GraphDesc& g,
                                                            const arrangement::ArrPlan& plan,
                                                            const arrangement::StemSource& stems,
                                                            const ComposeSettings& settings, double rate);

}  // namespace qor_compile::owners
