#include "qor_contract/parse.hpp"

#include <vector>

#include "qor_json/read.hpp"

// GCC 12 reports the moved-from alternative of J's variant as "maybe
// uninitialized" here when built with sanitizers; the moves are sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qor_contract::js {

namespace {

// Builds a J from the reader's events in text order, so objects get
// JavaScript property order (a repeated key keeps its first place and takes
// its last value, as JSON.parse does).
class Builder final : public qor_json::Handler {
 public:
  void null() override { put(J()); }
  void boolean(bool b) override { put(J(b)); }
  void number(const qor_json::Number& n, std::string_view) override {
    switch (n.rep) {
      case qor_json::NumberRep::U64: put(J(static_cast<double>(n.u))); break;
      case qor_json::NumberRep::I64: put(J(static_cast<double>(n.i))); break;
      case qor_json::NumberRep::F64: put(J(n.d)); break;
    }
  }
  void string(std::string_view s) override { put(J(std::string(s))); }
  void begin_array() override { open(J(Array{})); }
  void end_array() override { close(); }
  void begin_object() override { open(J(Object{})); }
  void key(std::string_view k) override { keys_.back().assign(k); }
  void end_object() override { close(); }

  J take() { return std::move(root_); }

 private:
  void open(J container) {
    open_.push_back(std::move(container));
    keys_.emplace_back();
  }
  void put(J v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return;
    }
    J& top = open_.back();
    if (top.is_array())
      top.as_array().push_back(std::move(v));
    else
      top.as_object().insert(std::move(keys_.back()), std::move(v));
  }
  void close() {
    J v = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    put(std::move(v));
  }

  std::vector<J> open_;            // the arrays and objects being filled
  std::vector<std::string> keys_;  // each one's pending member key
  J root_;
};

}  // namespace

std::expected<J, ParseError> parse(std::string_view text) {
  Builder b;
  auto r = qor_json::parse_events(text, b);
  if (!r) return std::unexpected(ParseError{r.error().offset, r.error().what});
  return b.take();
}

}  // namespace qor_contract::js
