/*
 * Turns a CompileError into text in two forms: a readable sentence, and a compact form that names
 * the alternative and shows its payload. Both visit the variant v with a local struct that has one
 * overload per alternative, so an alternative added to the variant does not compile until both
 * structs handle it. Neither form changes the error.
 */
#include "qor_compile/error.hpp"

#include <fmt/format.h>

namespace qor_compile {

std::string CompileError::message() const {
  struct V {
    std::string operator()(const error::BadOptions& e) const { return fmt::format("bad compile options: {}", e.reason); }
    std::string operator()(const error::UnknownScene& e) const { return fmt::format("no scene {}", e.id); }
    std::string operator()(const error::ReservedUuid& e) const {
      return fmt::format("uuid {} is a reserved node key", e.id);
    }
    std::string operator()(const error::SamplesPending& e) const {
      // Gives just the number of blobs; debug() lists them by name.
      return fmt::format("{} samples still loading", e.blobs.size());
    }
    std::string operator()(const error::ArrangementNotPlanned&) const {
      return "the arrangement compiles through arrangement::lower (stage 1)";
    }
    std::string operator()(const error::HandoverInRender&) const { return "a render never compiles a handover"; }
  };
  return std::visit(V{}, v);
}

std::string CompileError::debug() const {
  struct V {
    std::string operator()(const error::BadOptions& e) const { return fmt::format("BadOptions(\"{}\")", e.reason); }
    std::string operator()(const error::UnknownScene& e) const { return fmt::format("UnknownScene({})", e.id); }
    std::string operator()(const error::ReservedUuid& e) const { return fmt::format("ReservedUuid({})", e.id); }
    std::string operator()(const error::SamplesPending& e) const {
      // Blobs a and b come out as SamplesPending(["a", "b"]), and an empty list as
      // SamplesPending([]). Quotes inside a name are not escaped.
      std::string out = "SamplesPending([";
      for (std::size_t i = 0; i < e.blobs.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", e.blobs[i].str());
      return out + "])";
    }
    std::string operator()(const error::ArrangementNotPlanned&) const { return "ArrangementNotPlanned"; }
    std::string operator()(const error::HandoverInRender&) const { return "HandoverInRender"; }
  };
  return std::visit(V{}, v);
}

}  // namespace qor_compile
