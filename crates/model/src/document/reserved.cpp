/*
 * Searches a JSON value depth first for a string or object key equal to one of a fixed set of
 * names, and stops at the first hit. The pointer to the hit grows from the inside out, as each
 * enclosing array or object puts its own segment in front. The remaining functions look up format
 * steps by name, giving yes/no checks and a minimum format number.
 */
#include "qor_model/document/reserved.hpp"

#include "qor_json/number.hpp"
#include "qor_json/read.hpp"
#include "qor_model/document/types.hpp"
#include "qor_package/ledger_steps.hpp"

namespace qor_model::types {

namespace {

constexpr std::string_view kReserved[] = {"app.altGroup", "app.qorDeckClone", "app.qorDeckCloneRestore",
                                          "app.qorDeckCloneConverted", "app.qorLaneDerived"};

std::optional<ReservedFind> search(const qor_json::Value& v);

std::optional<ReservedFind> prefixed(std::optional<ReservedFind> f, std::string_view segment_key) {
  if (!f) return f;
  std::string p;
  qor_json::append_pointer(p, segment_key);
  f->pointer.insert(0, p);
  return f;
}

// In [["x", "app.altGroup"]] the hit starts with pointer "", the inner array makes it "/1" and the
// outer one "/0/1".
std::optional<ReservedFind> prefixed_index(std::optional<ReservedFind> f, std::size_t i) {
  if (!f) return f;
  std::string p = "/";
  qor_json::append_u64(p, i);
  f->pointer.insert(0, p);
  return f;
}

std::optional<ReservedFind> search(const qor_json::Value& v) {
  switch (v.type()) {
    case qor_json::Type::String:
      if (auto w = core_reserved(v.as_string())) return ReservedFind{"", *w};
      return std::nullopt;
    case qor_json::Type::Array: {
      const auto& a = v.as_array();
      for (std::size_t i = 0; i < a.size(); ++i)
        if (auto f = prefixed_index(search(a[i]), i)) return f;
      return std::nullopt;
    }
    case qor_json::Type::Object: {
      const auto& o = v.as_object();
      // Exactly these three keys make a patch; with a fourth member the object gets the ordinary
      // search.
      const bool patch = o.size() == 3 && o.contains("target") && o.contains("set") && o.contains("remove");
      for (const auto& m : o) {
        if (patch && m.key == "remove" && m.value.is_array()) {
          const auto& a = m.value.as_array();
          for (std::size_t j = 0; j < a.size(); ++j) {
            // A patch may list this one name for removal; other reserved names in the list still
            // count as hits.
            if (a[j].get_string() == std::optional<std::string_view>("app.altGroup")) continue;
            if (auto f = prefixed(prefixed_index(search(a[j]), j), m.key)) return f;
          }
          continue;
        }
        if (!patch) {
          if (auto w = core_reserved(m.key)) {
            std::string p;
            qor_json::append_pointer(p, m.key);
            return ReservedFind{p, *w};
          }
        }
        if (auto f = prefixed(search(m.value), m.key)) return f;
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string_view> core_reserved(std::string_view text) noexcept {
  // The match is on the whole text, and the returned view points into kReserved, so it outlives
  // the argument.
  for (auto w : kReserved)
    if (w == text) return w;
  return std::nullopt;
}

std::optional<ReservedFind> find_core_reserved(const qor_json::Value& v) { return search(v); }

bool has_intent_batch_ids(std::uint32_t format) noexcept { return reached(format, "intent-batch-ids"); }
bool has_intent_skipped(std::uint32_t format) noexcept { return reached(format, "intent-skipped"); }

std::uint32_t Project::lazy_floor() const noexcept {
  std::uint32_t floor = 0;
  // A step that is not found counts as 0 and so never raises the floor; with both features in use
  // the higher step wins.
  if (any_dormant()) floor = qor_package::ledger::step_format("track-dormant").value_or(0);
  if (any_alt_group()) floor = std::max(floor, qor_package::ledger::step_format("track-alt-group").value_or(0));
  return floor;
}

}  // namespace qor_model::types
