// The guard that keeps PDFs, office documents and notebooks from being
// written or patched as plain text. It judges a path by its name alone: it
// touches no file, follows no link and resolves no "..".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::mcp_os {

/// The lower-cased suffix, dot included, of the path's last component by
/// POSIX rules (repeated and trailing "/" and "." components ignored; ".."
/// is a component). A dot that is the component's first or last character
/// gives no suffix, as does an empty path: "".
[[nodiscard]] std::string structured_suffix(std::string_view path);

/// None when the path may be written as text, else the refusal naming the
/// tool to use instead (STRUCTURED_WRITE_HINTS).
[[nodiscard]] std::optional<std::string> structured_write_error(std::string_view path);

} // namespace quorv_ai_agent_vyn::mcp_os
