// Fuzzes the line framer and the request parser: every frame is parsed, every
// answer rendered, and every rendered line must be one valid JSON line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_wire/framer.hpp"
#include "qor_wire/protocol.hpp"

// libfmt comes built by GCC, which names this instantiation by its reduced
// argument type; clang's objects refer to it by the dependent form, so the
// clang-built fuzzer carries its own copy.
template void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
                                            fmt::basic_format_args<fmt::buffer_context<char>>, fmt::detail::locale_ref);

namespace {
void check_line(const std::string& line) {
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  if (!qor_json::parse(std::string_view(line).substr(0, line.size() - 1))) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest is cut into reads.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  qor_wire::framer::LineFramer framer(-1, qor_wire::framer::Source::Tcp);
  while (!rest.empty()) {
    framer.feed(rest.substr(0, piece));
    rest.remove_prefix(std::min(piece, rest.size()));
  }
  for (int frames = 0; frames < 100000; ++frames) {
    auto frame = framer.next_frame();
    auto* line = std::get_if<qor_wire::framer::Line>(&frame);
    if (line == nullptr) {
      if (std::holds_alternative<qor_wire::framer::Oversized>(frame)) continue;
      break;
    }
    (void)qor_wire::framer::line_weight(line->bytes);
    auto parsed = qor_wire::protocol::parse_line(line->bytes);
    // A line that is not UTF-8 is answered with its first UTF-8 fault,
    // whatever else is wrong with it.
    if (auto fault = qor_wire::protocol::utf8_fault(line->bytes)) {
      auto* err = std::get_if<qor_wire::protocol::ErrorEnvelope>(&parsed);
      if (err == nullptr) std::abort();
      const auto* message = err->envelope.find("error") ? err->envelope.find("error")->find("message") : nullptr;
      if (message == nullptr || message->get_string() != "JSON parse error: " + *fault) std::abort();
    }
    if (auto* err = std::get_if<qor_wire::protocol::ErrorEnvelope>(&parsed)) {
      check_line(qor_wire::server::line_of(err->envelope));
    } else if (auto* req = std::get_if<qor_wire::protocol::ParsedRequest>(&parsed)) {
      if (req->method.empty() || !req->params.is_object()) std::abort();
      check_line(qor_wire::server::line_of(qor_wire::protocol::success_response(req->id, req->params)));
      check_line(qor_wire::server::render_reply(req->id, std::string("null")));
    }
  }
  return 0;
}
