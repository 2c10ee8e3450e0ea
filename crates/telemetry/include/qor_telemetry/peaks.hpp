#pragma once
// The peak windows between the realtime block and the control thread. The
// block writes them, so they live with the graph's meters (the graph cannot
// depend on the telemetry writers, which depend on it); these are their
// names on the telemetry side.

#include "qor_graph/meters.hpp"

namespace qor_telemetry::peaks {

using qor_graph::meters::PeakReader;
using qor_graph::meters::PeakWindows;
using qor_graph::meters::PeakWriter;

}  // namespace qor_telemetry::peaks
