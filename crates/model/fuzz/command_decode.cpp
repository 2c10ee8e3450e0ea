// Feeds arbitrary bytes, read as one {"command", "params"} member, to the
// command decoder in its three forms; whatever decodes must write and decode
// again, from its canonical text as the journal stores it, to an equal
// command with the same written bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "qor_json/read.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_package/canon.hpp"

namespace {

void round_trip(const qor_model::command::Command& c) {
  const auto text = qor_package::canon::compact(c.params());
  if (!text) std::abort();
  auto stored = qor_json::parse(*text);
  if (!stored) std::abort();
  auto again = qor_model::command::Command::decode_logged(c.name(), *stored);
  if (!again || !(*again == c)) std::abort();
  if (qor_package::canon::compact(again->params()) != text) std::abort();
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
