#include <csignal>

#include "qor_lineage_probe/probe.hpp"
#include "qor_lineage_probe/procfs.hpp"

namespace qor_lineage_probe {

int run_program(int argc, const char* const* argv) noexcept {
  // A reader that went away must give exit status 3, not a death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  static State state;
  procfs::ProcHost host;
  return run(host, state, argc, argv);
}

}  // namespace qor_lineage_probe
