#include "quorv_ai_agent_vyn/mcp_os/core/tool_result.hpp"

#include <string>
#include <utility>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

json::object text_block(std::string_view text)
{
    return json::object{{"type", "text"}, {"text", text}};
}

json::object image_block(std::string_view bytes, std::string_view mime_type, std::string_view name)
{
    return json::object{
        {"type", "image"}, {"data", common::base64_encode(bytes)}, {"mimeType", mime_type}, {"name", name}};
}

json::object tool_result(std::string_view text, bool is_error)
{
    return json::object{{"content", json::array{text_block(text)}}, {"isError", is_error}};
}

json::object json_tool_result(const json::object& payload, bool is_error)
{
    common::DumpOptions options;
    options.ensure_ascii = false;
    std::string text;
    common::dump_to(text, payload, options);
    json::object block;
    block["type"] = "text";
    block["text"] = std::move(text);
    json::object result;
    result["content"] = json::array{std::move(block)};
    result["isError"] = is_error;
    result["structuredContent"] = payload;
    return result;
}

} // namespace quorv_ai_agent_vyn::mcp_os
