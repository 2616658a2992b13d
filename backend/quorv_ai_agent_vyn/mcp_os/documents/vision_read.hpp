// Files the model should see rather than read as text: raster images, SVG
// drawings and PDF pages rendered as images. This module holds how such a
// file is recognised, the record a vision read answers with, and the
// builders of that record; the file tools reach the builders through the
// document seam (doc_seam.hpp). SVG rasters and PDF pages are drawn by the
// document worker (doc_worker.hpp); raster images need no engine. No state;
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read_error.hpp"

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

/// What a vision reader answers: no vision result (monostate), a refusal map
/// ({"ok": false, "error", ["reason"]}), or the result.
using VisionOutcome = std::variant<std::monostate, boost::json::object, VisionToolResult>;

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

/// The data decoded as UTF-8 (malformed sequences replaced), trimmed, and
/// cut to `max_chars` code points followed by the truncation marker when
/// longer.
[[nodiscard]] std::string svg_source_text(std::string_view data, std::int64_t max_chars);

/// The image read: the stub {"ok", "file_path", "binary", "content_type",
/// "byte_size", "message"} and the data as one image part named after the
/// path's last component.
[[nodiscard]] VisionToolResult build_image_read_result(std::string_view rel, std::string_view data);

/// The SVG read: the stub with the source text, and a PNG raster named
/// "<base name>.png" when one can be drawn; without a raster the stub gains
/// "content_base64" and the legacy message.
[[nodiscard]] VisionToolResult build_svg_read_result(std::string_view rel, std::string_view data);

/// The drawing as PNG bytes (its first page at the engine's default scale,
/// within the raster limit, no alpha). Throws the engine's error.
[[nodiscard]] std::string rasterize_svg_for_preview(std::string_view data);

/// Pages max(1, first)..min(count, last) drawn at `dpi`/72 as (page, PNG).
/// Throws PDFExtractError (the open), VisionReadError ("PDF has no pages"
/// "empty"; "invalid page range F-L" "range") and DocEngineError.
[[nodiscard]] PdfPageTexts render_pdf_pages(std::string_view data, std::int64_t first_page, std::int64_t last_page,
                                            double dpi = PDF_RENDER_DPI);

/// The PDF image read: a refusal map ({"ok": false, "error"[, "reason"]})
/// or the rendered pages with their stub. Never throws for the document's
/// or the engine's failures.
[[nodiscard]] std::variant<boost::json::object, VisionToolResult>
build_pdf_as_images_result(std::string_view rel, std::string_view data, std::string_view pages_arg);

/// The vision dispatch: a PDF (by name or "%PDF-" bytes) is rendered only
/// with `as_images` and answers nothing otherwise; then SVG drawings, then
/// raster images; nothing for any other file.
[[nodiscard]] VisionOutcome vision_read_result(std::string_view rel, std::string_view data,
                                               std::string_view pages_arg = {}, bool as_images = false);

namespace vision_detail {

/// The path's last component (backslashes count as separators, blanks
/// around the path are dropped), or "file" when there is none.
[[nodiscard]] std::string basename_(std::string_view path);

/// parse_pdf_page_range, as the image road reads its selection.
[[nodiscard]] std::optional<PDFPageRange> parse_pdf_page_range_(std::string_view pages) noexcept;

} // namespace vision_detail

} // namespace quorv_ai_agent_vyn::mcp_os
