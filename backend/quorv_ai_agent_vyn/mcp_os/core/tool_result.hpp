// Tool results: the one record every handler of the three tool servers
// answers with, which travels unchanged to the router as the result of its
// tools/call request:
//   {"content": [block, ...], "isError": bool[, "structuredContent": payload]}
// A text block is {"type": "text", "text"}; an image block is {"type":
// "image", "data" (standard base64), "mimeType", "name"}. A plain text result
// has one text block and no structured part; a JSON result and an image
// result carry their payload as "structuredContent" as well.
//
// Threads: stateless, safe from any thread.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// {"type": "text", "text": text}; the text unchanged.
[[nodiscard]] boost::json::object text_block(std::string_view text);

/// {"type": "image", "data": base64 of `bytes`, "mimeType", "name"}.
[[nodiscard]] boost::json::object image_block(std::string_view bytes, std::string_view mime_type,
                                              std::string_view name);

/// {"content": [text_block(text)], "isError": is_error}.
[[nodiscard]] boost::json::object tool_result(std::string_view text, bool is_error = false);

/// {"content":[{"type":"text","text":<payload as JSON>}],"isError":is_error,
///  "structuredContent":payload}: the text is the payload on one line with
/// ", " and ": " separators, members in order, non-ASCII as itself.
[[nodiscard]] boost::json::object json_tool_result(const boost::json::object& payload, bool is_error = false);

} // namespace quorv_ai_agent_vyn::mcp_os
