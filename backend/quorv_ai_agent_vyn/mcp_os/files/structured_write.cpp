/*
 * Turns a path into a refusal or a go-ahead for a plain-text write: the path is cut down to the
 * suffix of its last component, the suffix is looked up in the list of structured formats, and a
 * listed one is answered with its entry in the hint table.
 */
#include "quorv_ai_agent_vyn/mcp_os/files/structured_write.hpp"

#include <algorithm>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/format_limits.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

std::string structured_suffix(std::string_view path)
{
    // The last component that is neither empty nor ".".
    std::string_view last;
    std::size_t end = path.size();
    // Walks from the right: "x.docx//./" gives "", then ".", then "" again, and stops at "x.docx".
    while (end > 0) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view part = path.substr(begin, end - begin);
        if (!part.empty() && part != ".") {
            last = part;
            break;
        }
        if (slash == std::string_view::npos)
            break;
        end = slash;
    }
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size())
        return {};
    return common::lower(last.substr(dot));
}

std::optional<std::string> structured_write_error(std::string_view path)
{
    const std::string suffix = structured_suffix(path);
    if (std::find(STRUCTURED_WRITE_SUFFIXES.begin(), STRUCTURED_WRITE_SUFFIXES.end(), suffix) ==
        STRUCTURED_WRITE_SUFFIXES.end())
        return std::nullopt;
    for (const auto& [key, hint] : STRUCTURED_WRITE_HINTS) {
        if (key == suffix && !hint.empty())
            return std::string(hint);
    }
    // Reached only when a listed suffix has no hint or an empty one, so it is still refused.
    return "Refuse Write/Edit on " + suffix + "; use a dedicated mutator tool.";
}

} // namespace quorv_ai_agent_vyn::mcp_os
