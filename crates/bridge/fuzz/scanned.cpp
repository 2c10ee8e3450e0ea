// A scanned event's meta and blob from arbitrary bytes (the first two bytes
// give the meta's length): the engine's decoder refuses or accepts, and what
// it accepts the child's encoder writes again to the same classes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "qor_bridge/codec/scanned.hpp"

using namespace qor_bridge::codec;
using namespace qor_bridge::codec::form_b;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t meta_len = std::min<std::size_t>(size - 2, data[0] | data[1] << 8);
  const std::string_view meta(reinterpret_cast<const char*>(data + 2), meta_len);
  const auto blob = std::as_bytes(std::span(data + 2 + meta_len, size - 2 - meta_len));
  auto m = parse_scanned_meta(meta);
  if (!m) {
    (void)ScannedFault{m.error()}.text();
    return 0;
  }
  auto line = with_blob(std::move(*m), blob, true);
  if (!line) {
    (void)line.error().text();
    return 0;
  }
  const Scanned again{line->path, line->format, line->outcome, line->classes};
  const auto enc = encode_scanned(again, !line->form_a);
  const auto* frame = std::get_if<Encoded>(&enc);
  if (frame == nullptr) return 0;  // a meta too large to send again
  Decoder d(Direction::RepliesAndEvents);
  bool same = false;
  if (!d.feed(frame->frame, [&](Frame&& f) {
        auto m2 = parse_scanned_meta(f.meta);
        if (!m2) std::abort();
        auto l2 = with_blob(std::move(*m2), f.blob, true);
        if (!l2) std::abort();
        const bool failed_form_a = line->form_a && !line->outcome.ok;
        same = l2->path == line->path && l2->outcome == line->outcome &&
               (failed_form_a ? l2->classes.empty() : l2->classes == line->classes);
      }))
    std::abort();
  if (!same) std::abort();
  return 0;
}
