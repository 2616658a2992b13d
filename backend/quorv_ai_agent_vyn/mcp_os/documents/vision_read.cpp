/*
 * Turns images, SVG drawings and PDF pages into a JSON stub plus image parts for the model.
 * vision_read_result picks the road by name and bytes, PDF first, then SVG, then raster, and calls
 * that kind's builder. The raster builder passes the bytes on undecoded, while the SVG and PDF
 * builders have run_doc_worker draw PNGs. A failed drawing does not leave those two as an
 * exception: the SVG builder falls back to inline source bytes, the PDF builder answers with a
 * refusal map. call_tool_result_from_vision packs a finished result into the tool's reply.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read.hpp"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_worker_protocol.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/refusal.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace {

constexpr std::string_view PNG_MAGIC{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view JPEG_MAGIC{"\xff\xd8\xff", 3};
constexpr std::array<std::string_view, 2> GIF_MAGICS{"GIF87a", "GIF89a"};
constexpr std::size_t SVG_SNIFF_BYTES = 512;

// Comes on top of the cap: text cut at 32000 code points is returned with 32013.
constexpr std::string_view VISION_TRUNCATION_MARKER = "\n\u2026[truncated]";
constexpr std::string_view IMAGE_MESSAGE = "Image returned as MCP image block; worker mounts for vision wire.";
constexpr std::string_view SVG_MESSAGE = "SVG source in stub; raster in MCP image block when available.";
constexpr std::string_view SVG_LEGACY_MESSAGE = "SVG source; legacy inline bytes for worker mount.";

// Changes A to Z and nothing else, so the bytes of multi-byte characters pass through unchanged
// whatever the locale.
char ascii_lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// What the PDF opener refuses before the engine: no bytes, no header.
void refuse_before_engine(std::string_view data)
{
    // Empty data lacks the header too, so this test must come first to give the reason "empty"
    // rather than "corrupted".
    if (data.empty())
        throw PDFExtractError("empty", "PDF file is empty");
    if (!is_pdf_bytes(data))
        throw PDFExtractError("corrupted", "File is not a valid PDF (missing %PDF- header)");
}

// The rendered pages with the document's page count (counted first, then
// drawn: one worker run does both).
DocWorkerAnswer count_and_render(std::string_view data, std::int64_t first, std::int64_t last, double dpi)
{
    refuse_before_engine(data);
    return run_doc_worker({.op = doc_worker_protocol::OP_IMAGES, .first_page = first, .last_page = last, .dpi = dpi},
                          data);
}

json::object refusal_with_reason(std::string error, std::string reason)
{
    json::object map = refusal(std::move(error));
    map["reason"] = std::move(reason);
    return map;
}

// Pads to two digits and no further: 3 gives "page-03.png", 12 "page-12.png" and 123
// "page-123.png".
std::string page_image_name(std::int64_t page)
{
    std::string digits = std::to_string(page);
    if (digits.size() < 2)
        digits.insert(0, 2 - digits.size(), '0');
    return "page-" + digits + ".png";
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
    // Bytes 4 to 7 hold the RIFF size and are skipped. The length test comes first because substr
    // throws when its start lies past the end, which would end the program in a noexcept function.
    if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP")
        return "image/webp";
    return std::nullopt;
}

bool is_svg_bytes(std::string_view data) noexcept
{
    // The whole needle must lie inside the window, so the latest start that is still found is byte
    // 508.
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

// A matching name is enough, whatever the bytes are; build_image_read_result then falls back to a
// generic media type.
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

namespace vision_detail {

std::string basename_(std::string_view path)
{
    std::string text(common::strip_view(path.empty() ? std::string_view("file") : path));
    // With one kind of separator a single rfind is enough: "a\b\c.svg" gives "c.svg", while "dir/"
    // leaves nothing after the slash and so gives "file".
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto slash = text.rfind('/');
    std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    return last.empty() ? "file" : last;
}

std::optional<PDFPageRange> parse_pdf_page_range_(std::string_view pages) noexcept
{
    return parse_pdf_page_range(pages);
}

} // namespace vision_detail

std::string svg_source_text(std::string_view data, std::int64_t max_chars)
{
    const std::string decoded = common::decode_utf8_replace(data);
    const std::string_view text = common::strip_view(decoded);
    if (text.empty())
        return {};
    // A negative limit becomes 0 instead of wrapping to a huge size_t; text that is not blank then
    // comes back as the marker alone.
    const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(0, max_chars));
    if (common::cp_len(text) <= cap)
        return std::string(text);
    // The cap counts code points, so it is converted to a byte offset first; cutting at byte `cap`
    // could split a character.
    std::string out(text.substr(0, common::cp_prefix_bytes(text, cap)));
    out += VISION_TRUNCATION_MARKER;
    return out;
}

VisionToolResult build_image_read_result(std::string_view rel, std::string_view data)
{
    const std::string media(detect_image_media_type(data).value_or("application/octet-stream"));
    VisionToolResult result;
    result.stub["ok"] = true;
    result.stub["file_path"] = rel;
    result.stub["binary"] = true;
    result.stub["content_type"] = media;
    result.stub["byte_size"] = static_cast<std::int64_t>(data.size());
    result.stub["message"] = IMAGE_MESSAGE;
    result.images.push_back({vision_detail::basename_(rel), std::string(data), media});
    return result;
}

std::string rasterize_svg_for_preview(std::string_view data)
{
    DocWorkerAnswer answer = run_doc_worker({.op = doc_worker_protocol::OP_SVG}, data);
    // front() on an empty vector is undefined, and the exception also sends build_svg_read_result
    // down its fallback.
    if (answer.pages.empty())
        throw DocEngineError("the SVG engine gave no image");
    return std::move(answer.pages.front().second);
}

// The images list doubles as the record of success: it holds the PNG if the drawing worked and
// stays empty otherwise, which selects the legacy message and the base64 copy further down.
VisionToolResult build_svg_read_result(std::string_view rel, std::string_view data)
{
    const std::string text = svg_source_text(data, DOC_READ_MAX_CHARS);
    VisionToolResult result;
    try {
        std::string png = rasterize_svg_for_preview(data);
        result.images.push_back({vision_detail::basename_(rel) + ".png", std::move(png), "image/png"});
    } catch (const std::exception&) {
        // No raster (no engine, a drawing it cannot read): the source and
        // the bytes still go to the model.
    }
    result.stub["ok"] = true;
    result.stub["file_path"] = rel;
    result.stub["binary"] = true;
    result.stub["kind"] = "svg";
    result.stub["content_type"] = "image/svg+xml";
    result.stub["content"] = text;
    result.stub["byte_size"] = static_cast<std::int64_t>(data.size());
    result.stub["message"] = SVG_MESSAGE;
    if (result.images.empty()) {
        // Assigning to an existing key keeps its place in the stub, while content_base64 is new
        // and becomes the last member.
        result.stub["message"] = SVG_LEGACY_MESSAGE;
        result.stub["content_base64"] = common::base64_encode(data);
    }
    return result;
}

// Applies no limit on the number of pages and lets exceptions through, unlike
// build_pdf_as_images_result.
PdfPageTexts render_pdf_pages(std::string_view data, std::int64_t first_page, std::int64_t last_page, double dpi)
{
    return std::move(count_and_render(data, first_page, last_page, dpi).pages);
}

std::variant<json::object, VisionToolResult> build_pdf_as_images_result(std::string_view rel, std::string_view data,
                                                                        std::string_view pages_arg)
{
    // 1.-5. The selection and the limits, before the document is opened.
    if (pages_arg.empty())
        return refusal("pages is required when as_images=true (e.g. \"1-3\")");
    const auto range = vision_detail::parse_pdf_page_range_(pages_arg);
    if (!range)
        return refusal("Invalid pages=" + common::py_repr(pages_arg) + "; use \"1-5\", \"3\", or \"10-20\"");
    const std::int64_t first = range->first_page;
    std::int64_t last = range->last_page;
    // An open end stands for a full 20 pages, so "1-" becomes 1 to 20: it passes the first limit
    // below and is refused by the image limit of 5, as any open-ended selection is.
    if (last == PDF_OPEN_ENDED_LAST_PAGE)
        last = first + PDF_MAX_PAGES_PER_READ - 1;
    const std::int64_t size = last - first + 1;
    // Tested before the smaller limit, so that "1-21" is told about 20 pages per request and "1-6"
    // about 5 images per turn.
    if (size > PDF_MAX_PAGES_PER_READ)
        return refusal("Page range \"" + std::string(pages_arg) + "\" exceeds maximum of " +
                       std::to_string(PDF_MAX_PAGES_PER_READ) + " pages per request.");
    if (size > VISION_MAX_IMAGES)
        return refusal("Page range \"" + std::string(pages_arg) + "\" exceeds vision limit of " +
                       std::to_string(VISION_MAX_IMAGES) + " images per turn.");
    // 6. Count, then render.
    DocWorkerAnswer answer;
    // VisionReadError is a std::exception too, so its handler must come first or the reason would
    // be lost. A PDFExtractError lands in the second handler and gives a refusal without a reason.
    try {
        answer = count_and_render(data, first, last, PDF_RENDER_DPI);
    } catch (const VisionReadError& e) {
        return refusal_with_reason(e.message(), e.reason());
    } catch (const std::exception& e) {
        return refusal(e.what());
    }
    // 7.-8.
    if (answer.pages.empty())
        return refusal_with_reason("no pages rendered", "empty");
    // front() and back() need at least one page, which the test above ensures. They give the pages
    // drawn, not those asked for: "1-5" on a document of three pages is reported as "1-3".
    const std::int64_t shown_first = answer.pages.front().first;
    const std::int64_t shown_last = answer.pages.back().first;
    VisionToolResult result;
    result.stub["ok"] = true;
    result.stub["file_path"] = rel;
    result.stub["binary"] = true;
    result.stub["rendered"] = true;
    result.stub["kind"] = "pdf_pages";
    result.stub["page_count"] = answer.page_count.value_or(0);
    result.stub["pages_returned"] = answer.pages.size() > 1
                                        ? std::to_string(shown_first) + "-" + std::to_string(shown_last)
                                        : std::to_string(shown_first);
    result.stub["byte_size"] = static_cast<std::int64_t>(data.size());
    result.stub["message"] = "Rendered " + std::to_string(answer.pages.size()) + " PDF page(s) as MCP image blocks.";
    for (auto& [page, png] : answer.pages)
        result.images.push_back({page_image_name(page), std::move(png), "image/png"});
    return result;
}

VisionOutcome vision_read_result(std::string_view rel, std::string_view data, std::string_view pages_arg,
                                 bool as_images)
{
    const std::string low = common::lower(rel);
    // PDF comes first so that PDF bytes under an image name such as "scan.png" are not passed on
    // as a picture.
    if (low.ends_with(".pdf") || is_pdf_bytes(data)) {
        if (!as_images)
            return std::monostate{};
        auto built = build_pdf_as_images_result(rel, data, pages_arg);
        if (auto* map = std::get_if<json::object>(&built))
            return std::move(*map);
        return std::move(std::get<VisionToolResult>(built));
    }
    if (is_svg_path(rel) || is_svg_bytes(data))
        return build_svg_read_result(rel, data);
    // is_vision_image_path is true for SVGs as well, so the SVG branch has to stay ahead of this
    // one.
    if (is_vision_image_path(rel, data))
        return build_image_read_result(rel, data);
    return std::monostate{};
}

json::object call_tool_result_from_vision(const VisionToolResult& result, bool is_error)
{
    json::object out = json_tool_result(result.stub, is_error);
    // json_tool_result puts isError before structuredContent; the vision
    // result lists the images after the stub text and ends with isError.
    json::array& content = out["content"].as_array();
    // content refers into out, so the image blocks must be added before that array is moved into
    // ordered.
    for (const auto& part : result.images)
        content.emplace_back(image_block(part.data, part.mime_type, part.name));
    json::object ordered;
    ordered["content"] = std::move(out["content"]);
    ordered["structuredContent"] = std::move(out["structuredContent"]);
    ordered["isError"] = is_error;
    return ordered;
}

} // namespace quorv_ai_agent_vyn::mcp_os
