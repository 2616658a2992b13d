// Files the model should see rather than read as text: raster images, SVG
// drawings and PDF pages rendered as images. This module holds how such a
// file is recognised and the record a vision read answers with; the readers
// that build the record are reached through the document seam (doc_seam.hpp).
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// Most characters of extracted document text one Read returns, and the cap
/// of an SVG's source text in a vision stub.
inline constexpr std::int64_t DOC_READ_MAX_CHARS = 32000;
/// Most PDF pages one request may cover, as text or as images.
inline constexpr std::int64_t PDF_MAX_PAGES_PER_READ = 20;
/// Most PDF pages rendered as images by one read.
inline constexpr std::int64_t VISION_MAX_IMAGES = 5;
/// Resolution of rendered PDF pages.
inline constexpr int PDF_RENDER_DPI = 100;

/// One image for the model.
struct ImagePart {
    std::string name;
    std::string data; ///< encoded image bytes
    std::string mime_type;
};

/// A vision read: a metadata stub (members in order) and the images.
struct VisionToolResult {
    boost::json::object stub;
    std::vector<ImagePart> images;
};

/// "image/png", "image/jpeg", "image/gif" or "image/webp" by the data's
/// signature; nullopt when none matches.
[[nodiscard]] std::optional<std::string_view> detect_image_media_type(std::string_view data) noexcept;

/// True when "<svg" (ASCII case ignored) occurs in the first 512 bytes.
[[nodiscard]] bool is_svg_bytes(std::string_view data) noexcept;

/// True when the path, trimmed and lower-cased, ends in ".svg".
[[nodiscard]] bool is_svg_path(std::string_view path);

/// True for an SVG by name or content, for data with a raster signature, and
/// for a path (lower-cased, not trimmed) ending in ".png", ".jpg", ".jpeg",
/// ".gif" or ".webp".
[[nodiscard]] bool is_vision_image_path(std::string_view path, std::string_view data);

/// The tool result of a vision read: "content" (the stub as one-line JSON
/// text, non-ASCII kept, then one image block per part), "structuredContent"
/// (a copy of the stub), "isError".
[[nodiscard]] boost::json::object call_tool_result_from_vision(const VisionToolResult& result,
                                                               bool is_error = false);

} // namespace quorv_ai_agent_vyn::mcp_os
