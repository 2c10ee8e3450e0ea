#include "qor_contract/parse.hpp"

#include <vector>

#include "qor_json/read.hpp"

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
      case qor_json::NumberRep::u64: put(J(static_cast<double>(n.u))); break;
      case qor_json::NumberRep::i64: put(J(static_cast<double>(n.i))); break;
      case qor_json::NumberRep::f64: put(J(n.d)); break;
    }
  }
  void string(std::string_view s) override { put(J(std::string(s))); }
  void begin_array() override { stack_.push_back({J(Array{}), {}}); }
  void end_array() override { close(); }
  void begin_object() override { stack_.push_back({J(Object{}), {}}); }
  void key(std::string_view k) override { stack_.back().key.assign(k); }
  void end_object() override { close(); }

  J take() { return std::move(root_); }

 private:
  struct Frame {
    J value;
    std::string key;  // the pending member's key, for objects
  };

  void put(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (f.value.is_array())
      f.value.as_array().push_back(std::move(v));
    else
      f.value.as_object().insert(std::move(f.key), std::move(v));
  }
  void close() {
    J v = std::move(stack_.back().value);
    stack_.pop_back();
    put(std::move(v));
  }

  std::vector<Frame> stack_;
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
