#pragma once
// The scan classes a scan child reported for one bundle turned into plugin
// descriptions. Pure functions, any thread.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_bridge/codec/scan.hpp"
#include "qor_bridge/scan_class.hpp"
#include "qor_plugin_compat/description.hpp"

namespace qor_plugin_compat::describe {

/// A class the scan child refused; nothing reads what it carries.
struct Refusal {};
using Result = std::variant<PluginDescription, Refusal>;

/// One result per class kept, in input order.
std::vector<Result> describe_bundle(const std::vector<qor_bridge::plugin::ScanClass>& classes);

/// (name, maker prefix) of an Audio Unit component name.
std::pair<std::string, std::string> split_name(std::string_view text);

}  // namespace qor_plugin_compat::describe

namespace qor_plugin_compat {

/// The descriptions of `describe_bundle`, without the refusals.
std::vector<PluginDescription> describe_classes(const std::vector<qor_bridge::plugin::ScanClass>& classes);

/// An ok verdict with its classes described; the other verdicts unchanged.
qor_bridge::codec::ScanVerdict<PluginDescription> describe_verdict(
    const qor_bridge::codec::ScanVerdict<qor_bridge::plugin::ScanClass>& verdict);

}  // namespace qor_plugin_compat
