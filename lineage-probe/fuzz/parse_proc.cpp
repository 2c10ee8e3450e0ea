// The /proc text parsers over arbitrary bytes: a process names itself (its
// command name sits inside the stat line), so this text is partly outside input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qor_lineage_probe/procfs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qor_lineage_probe::procfs::parse_stat(text);
  (void)qor_lineage_probe::procfs::parse_status(text);
  (void)qor_lineage_probe::procfs::parse_boot_time(text);
  return 0;
}
