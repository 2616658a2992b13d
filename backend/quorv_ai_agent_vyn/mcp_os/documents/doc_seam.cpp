#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"

#include <mutex>
#include <utility>

#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/docx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/docx_mutate.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/ipynb_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook_edit.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pptx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pptx_mutate.hpp"
#include "quorv_ai_agent_vyn/mcp_os/refusal.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/xlsx_extract.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace {

// The outside components of the readers and writers that this build lacks.
constexpr std::string_view XLSX_UNAVAILABLE = "XLSX workbook reader is not installed (not in this build)";
constexpr std::string_view XLSX_WRITER_UNAVAILABLE = "XLSX workbook writer is not installed (not in this build)";

// The OOXML readers' checks before their component: no bytes, the kind's
// member missing from the archive.
template <class Error>
[[noreturn]] void open_ooxml(std::string_view data, std::string_view format, bool (*is_kind)(std::string_view),
                             std::string_view unavailable)
{
    if (data.empty())
        throw Error("empty", std::string(format) + " file is empty");
    if (!is_kind(data))
        throw Error("corrupted", "File is not a valid " + std::string(format) + " (expected OOXML zip)");
    throw Error("unavailable", std::string(unavailable));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += sep;
        out += parts[i];
    }
    return out;
}

// The seam's page records and the reader's pairs.
PdfPageTexts page_pairs(const std::vector<PdfPageText>& pages)
{
    PdfPageTexts pairs;
    pairs.reserve(pages.size());
    for (const auto& page : pages)
        pairs.emplace_back(page.page, page.text);
    return pairs;
}

std::string format_xlsx(const std::vector<XlsxSheet>& sheets)
{
    std::vector<std::string> blocks;
    for (const auto& sheet : sheets) {
        std::vector<std::string> lines;
        lines.push_back("=== sheet: " + sheet.name.value_or("Sheet") + " ===");
        for (const auto& row : sheet.rows)
            lines.push_back(join(row, "\t"));
        if (sheet.truncated)
            lines.push_back("[truncated: showing " + std::to_string(sheet.shown_rows) + " rows \u00d7 " +
                            std::to_string(sheet.shown_cols) + " cols]");
        blocks.push_back(join(lines, "\n"));
    }
    return join(blocks, "\n\n");
}

struct SeamState {
    std::mutex mutex;
    std::shared_ptr<const DocSeam> current;
};

SeamState& state()
{
    static SeamState s;
    return s;
}

} // namespace

DocSeam default_doc_seam()
{
    DocSeam seam;
    seam.pdf_page_count = [](std::string_view data) { return pdf_page_count(data); };
    seam.extract_pdf_pages_text = [](std::string_view data, std::int64_t first, std::int64_t last) {
        std::vector<PdfPageText> pages;
        for (auto& [page, text] : extract_pdf_pages_text(data, first, last))
            pages.push_back({page, std::move(text)});
        return pages;
    };
    seam.format_pdf_pages = [](const std::vector<PdfPageText>& pages) { return format_pdf_pages(page_pairs(pages)); };
    seam.extract_docx_markdown = [](std::string_view data) -> DocxMarkdown {
        auto [markdown, warnings] = mcp_os::extract_docx_markdown(data);
        return DocxMarkdown{std::move(markdown), std::move(warnings)};
    };
    seam.extract_xlsx_sheets = [](std::string_view data, const XlsxLimits&) -> XlsxSheets {
        open_ooxml<XlsxExtractError>(data, "XLSX", is_xlsx_bytes, XLSX_UNAVAILABLE);
    };
    seam.format_xlsx_sheets_text = format_xlsx;
    seam.extract_pptx_slides = [](std::string_view data, const PptxLimits& limits) {
        return mcp_os::extract_pptx_slides(data, limits);
    };
    seam.format_pptx_slides_text = [](const std::vector<PptxSlide>& slides) {
        return mcp_os::format_pptx_slides_text(slides);
    };
    seam.extract_ipynb_slim = [](std::string_view data, const IpynbLimits& limits) {
        return mcp_os::extract_ipynb_slim(data, limits);
    };
    seam.build_pdf_as_images_result = [](std::string_view rel, std::string_view data,
                                         std::string_view pages_arg) -> VisionOutcome {
        return std::visit([](auto&& built) { return VisionOutcome(std::move(built)); },
                          build_pdf_as_images_result(rel, data, pages_arg));
    };
    seam.vision_read_result = [](std::string_view rel, std::string_view data, std::string_view pages_arg,
                                 bool as_images) { return vision_read_result(rel, data, pages_arg, as_images); };
    seam.edit_notebook = [](const std::filesystem::path& path, const NotebookEditParams& params) {
        return mcp_os::edit_notebook(path, params);
    };
    seam.set_xlsx_cells = [](const std::filesystem::path&, const XlsxSetCellsParams&) -> json::object {
        throw XlsxSetError(std::string(XLSX_WRITER_UNAVAILABLE));
    };
    seam.replace_docx_text = [](const std::filesystem::path& path, const DocxReplaceParams& params) -> json::object {
        return mcp_os::replace_docx_text(path, params.old_string, params.new_string, params.replace_all);
    };
    seam.edit_pptx = [](const std::filesystem::path& path, const PptxEditParams& params) {
        return mcp_os::edit_pptx(path, params);
    };
    return seam;
}

std::shared_ptr<const DocSeam> doc_seam()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.current)
        s.current = std::make_shared<const DocSeam>(default_doc_seam());
    return s.current;
}

ScopedDocSeam::ScopedDocSeam(DocSeam seam)
    : previous_(doc_seam())
{
    auto next = std::make_shared<const DocSeam>(std::move(seam));
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.current = std::move(next);
}

ScopedDocSeam::~ScopedDocSeam()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.current = std::move(previous_);
}

} // namespace quorv_ai_agent_vyn::mcp_os
