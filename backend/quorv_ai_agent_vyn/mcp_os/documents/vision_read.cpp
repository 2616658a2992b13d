#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read.hpp"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/tools.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace {

constexpr std::string_view PNG_MAGIC{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view JPEG_MAGIC{"\xff\xd8\xff", 3};
constexpr std::array<std::string_view, 2> GIF_MAGICS{"GIF87a", "GIF89a"};
constexpr std::size_t SVG_SNIFF_BYTES = 512;

char ascii_lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::optional<std::string_view> detect_image_media_type(std::string_view data) noexcept
{
    if (data.starts_with(PNG_MAGIC))
        return "image/png";
    if (data.starts_with(JPEG_MAGIC))
        return "image/jpeg";
    if (data.size() >= 6 && std::find(GIF_MAGICS.begin(), GIF_MAGICS.end(), data.substr(0, 6)) != GIF_MAGICS.end())
        return "image/gif";
    if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP")
        return "image/webp";
    return std::nullopt;
}

bool is_svg_bytes(std::string_view data) noexcept
{
    const std::string_view window = data.substr(0, std::min(data.size(), SVG_SNIFF_BYTES));
    constexpr std::string_view needle = "<svg";
    auto it = std::search(window.begin(), window.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return ascii_lower(a) == b; });
    return it != window.end();
}

bool is_svg_path(std::string_view path)
{
    return common::lower(common::strip_view(path)).ends_with(".svg");
}

bool is_vision_image_path(std::string_view path, std::string_view data)
{
    if (is_svg_path(path) || is_svg_bytes(data))
        return true;
    if (detect_image_media_type(data))
        return true;
    for (std::string_view suffix : {".png", ".jpg", ".jpeg", ".gif", ".webp"})
        if (path_has_suffix(path, suffix))
            return true;
    return false;
}

json::object call_tool_result_from_vision(const VisionToolResult& result, bool is_error)
{
    json::object out = json_tool_result(result.stub, is_error);
    // json_tool_result puts isError before structuredContent; the vision
    // result lists the images after the stub text and ends with isError.
    json::array& content = out["content"].as_array();
    for (const auto& part : result.images)
        content.emplace_back(image_block(part.data, part.mime_type, part.name));
    json::object ordered;
    ordered["content"] = std::move(out["content"]);
    ordered["structuredContent"] = std::move(out["structuredContent"]);
    ordered["isError"] = is_error;
    return ordered;
}

} // namespace quorv_ai_agent_vyn::mcp_os
