#pragma once
// The HTML 4 named character entities, which feeds and their descriptions use without declaring
// them. Pure; any thread.

#include <string_view>

namespace feed {

// The UTF-8 text of an HTML 4 named entity (without "&" and ";"), or an empty view. The XML
// entities (amp, lt, gt, quot, apos) are not in it.
std::string_view htmlEntityText(std::string_view name);

}  // namespace feed
