// Feeds arbitrary bytes, read as one {"command", "params"} member, to the
// command decoder in its three forms; whatever decodes must write and decode
// again to an equal command with the same written bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/command.hpp"

namespace {

void round_trip(const qor_model::command::Command& c) {
  const auto params = c.params();
  auto again = qor_model::command::Command::decode_logged(c.name(), params);
  if (!again || !(*again == c)) std::abort();
  if (qor_json::compact(again->params()) != qor_json::compact(params)) std::abort();
  std::set<std::string> refs;
  c.blob_refs(refs);
  (void)qor_model::command::lazy_floor(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = qor_json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  if (auto c = qor_model::command::Command::decode_value_logged(*v)) round_trip(*c);
  const auto* name = v->find("command");
  const auto* params = v->find("params");
  if (name && params && name->is_string()) {
    if (auto c = qor_model::command::Command::decode(*name->get_string(), *params)) round_trip(*c);
    if (auto c = qor_model::command::Command::decode_logged(*name->get_string(), *params)) round_trip(*c);
  }
  return 0;
}
