// The tree reader's result checked against a tree built from the event
// reader's events. The tree reader takes short strings, keys, short numbers
// and literals on its own inline paths; the event reader takes every token
// through the general lexers, so the two must agree on every text: the same
// value, or the same fault at the same byte.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_json/json.hpp"

namespace qor_json_test {

class EventTree : public qor_json::Handler {
 public:
  qor_json::Value root;

  void null() override { add(qor_json::Value()); }
  void boolean(bool b) override { add(qor_json::Value(b)); }
  void number(const qor_json::Number& n, std::string_view) override { add(qor_json::Value(n)); }
  void string(std::string_view s) override { add(qor_json::Value(s)); }
  void begin_array() override { open_.push_back({qor_json::Value::array(), {}}); }
  void end_array() override { close(); }
  void begin_object() override { open_.push_back({qor_json::Value::object(), {}}); }
  void key(std::string_view k) override { open_.back().second = std::string(k); }
  void end_object() override { close(); }

 private:
  void add(qor_json::Value v) {
    if (open_.empty()) {
      root = std::move(v);
      return;
    }
    auto& [container, key] = open_.back();
    if (auto* a = container.get_array()) {
      a->push_back(std::move(v));
    } else {
      // A repeated key keeps its last value, as in the tree reader.
      container.get_object()->insert_or_assign(key, std::move(v));
    }
  }
  void close() {
    qor_json::Value v = std::move(open_.back().first);
    open_.pop_back();
    add(std::move(v));
  }

  std::vector<std::pair<qor_json::Value, std::string>> open_;
};

/// Empty when both readers agree on `text`; otherwise what differs.
inline std::string disagreement(std::string_view text, const qor_json::ReadOptions& options = {}) {
  auto tree = qor_json::parse(text, options);
  EventTree events;
  auto ev = qor_json::parse_events(text, events, options);
  if (tree.has_value() != ev.has_value()) {
    return tree ? "only the event reader refuses: " + ev.error().message()
                : "only the tree reader refuses: " + tree.error().message();
  }
  if (!tree) {
    if (tree.error().what != ev.error().what || tree.error().offset != ev.error().offset) {
      return "tree reader: " + tree.error().message() + "; event reader: " + ev.error().message();
    }
    return {};
  }
  if (!(*tree == events.root))
    return "tree " + qor_json::compact(*tree) + " vs events " + qor_json::compact(events.root);
  return {};
}

}  // namespace qor_json_test
