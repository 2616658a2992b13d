/*
 * Gathers the document readers, formatters and editors into one table of callables, DocSeam, and
 * keeps the table in use for the whole process. Callers fetch it with doc_seam(), which builds the
 * default on first use, and then call through its members. ScopedDocSeam puts another table in its
 * place for a while and restores the earlier one when it ends. A mutex guards only the pointer to
 * the table; the document work itself runs outside it.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"

#include <mutex>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_mutate.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/ipynb_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/notebook_edit.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/office_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_mutate.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/refusal.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_mutate.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace {

// The seam's page records and the reader's pairs.
PdfPageTexts page_pairs(const std::vector<PdfPageText>& pages)
{
    // Copies each text, since the pages belong to the caller and are const; the order of the pages
    // is kept.
    PdfPageTexts pairs;
    pairs.reserve(pages.size());
    for (const auto& page : pages)
        pairs.emplace_back(page.page, page.text);
    return pairs;
}

// `current` stays null until the first doc_seam() call. The table it points to is const, so
// threads share it without a lock and a change means swapping the pointer.
struct SeamState {
    std::mutex mutex;
    std::shared_ptr<const DocSeam> current;
};

SeamState& state()
{
    // A function-local static is initialised once, on first use, even when several threads arrive
    // together.
    static SeamState s;
    return s;
}

} // namespace

// Only builds the callables and reads no document. It must not call doc_seam(), which runs it
// while holding the state's mutex.
DocSeam default_doc_seam()
{
    DocSeam seam;
    seam.pdf_page_count = [](std::string_view data) { return pdf_page_count(data); };
    seam.extract_pdf_pages_text = [](std::string_view data, std::int64_t first, std::int64_t last) {
        std::vector<PdfPageText> pages;
        // The pairs are a temporary that lives until the loop ends, so each text can be moved out
        // of it rather than copied.
        for (auto& [page, text] : extract_pdf_pages_text(data, first, last))
            pages.push_back({page, std::move(text)});
        return pages;
    };
    seam.format_pdf_pages = [](const std::vector<PdfPageText>& pages) { return format_pdf_pages(page_pairs(pages)); };
    // The office readers read in this process under its XML budget, and a
    // document past it in the office worker (office_worker.hpp). The XLSX
    // reader streams its sheets: only a workbook's small parts make trees.
    // The readers try every document here first: a part past the budget is
    // refused before its text is inflated, and the look at the package that
    // would tell it in advance costs a small deck's read a tenth.
    seam.extract_docx_markdown = [](std::string_view data) -> DocxMarkdown {
        // Both callables do the same read, the first in this process and the second in the worker.
        // They capture by reference, so they are valid only during this call.
        return within_xml_budget_or(data.size(), [&] { return mcp_os::extract_docx_markdown(data); },
                                    [&] { return extract_docx_markdown_in_worker(data); });
    };
    seam.extract_xlsx_sheets = [](std::string_view data, const XlsxLimits& limits) {
        // The same limits go to both paths, so moving to the worker does not change how much of
        // the workbook is asked for.
        return within_xml_budget_or(data.size(), [&] { return mcp_os::extract_xlsx_sheets(data, limits); },
                                    [&] { return extract_xlsx_sheets_in_worker(data, limits); });
    };
    seam.format_xlsx_sheets_text = [](const std::vector<XlsxSheet>& sheets) {
        return mcp_os::format_xlsx_sheets_text(sheets);
    };
    seam.extract_pptx_slides = [](std::string_view data, const PptxLimits& limits) {
        return within_xml_budget_or(data.size(), [&] { return mcp_os::extract_pptx_slides(data, limits); },
                                    [&] { return extract_pptx_slides_in_worker(data, limits); });
    };
    seam.format_pptx_slides_text = [](const std::vector<PptxSlide>& slides) {
        return mcp_os::format_pptx_slides_text(slides);
    };
    seam.extract_ipynb_slim = [](std::string_view data, const IpynbLimits& limits) {
        return mcp_os::extract_ipynb_slim(data, limits);
    };
    seam.build_pdf_as_images_result = [](std::string_view rel, std::string_view data,
                                         std::string_view pages_arg) -> VisionOutcome {
        // The builder returns a variant of its own. std::visit needs one return type for all
        // alternatives, so each is moved into a VisionOutcome.
        return std::visit([](auto&& built) { return VisionOutcome(std::move(built)); },
                          build_pdf_as_images_result(rel, data, pages_arg));
    };
    seam.vision_read_result = [](std::string_view rel, std::string_view data, std::string_view pages_arg,
                                 bool as_images) { return vision_read_result(rel, data, pages_arg, as_images); };
    seam.edit_notebook = [](const std::filesystem::path& path, const NotebookEditParams& params) {
        return mcp_os::edit_notebook(path, params);
    };
    // The cell and text editors take separate arguments, so the parameter record is unpacked here;
    // the notebook and PPTX editors take theirs whole.
    seam.set_xlsx_cells = [](const std::filesystem::path& path, const XlsxSetCellsParams& params) -> json::object {
        return mcp_os::set_xlsx_cells(path, params.cells, params.sheet, params.force);
    };
    seam.replace_docx_text = [](const std::filesystem::path& path, const DocxReplaceParams& params) -> json::object {
        return mcp_os::replace_docx_text(path, params.old_string, params.new_string, params.replace_all);
    };
    seam.edit_pptx = [](const std::filesystem::path& path, const PptxEditParams& params) {
        return mcp_os::edit_pptx(path, params);
    };
    return seam;
}

// The caller gets shared ownership: a table fetched before a swap stays alive and unchanged until
// the caller lets go of it, even if a ScopedDocSeam begins or ends meanwhile.
std::shared_ptr<const DocSeam> doc_seam()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.current)
        s.current = std::make_shared<const DocSeam>(default_doc_seam());
    return s.current;
}

// doc_seam() takes the same non-recursive mutex, so it has to finish before the lock below. It
// also makes sure previous_ is never null, as the default is built if nothing was in place.
ScopedDocSeam::ScopedDocSeam(DocSeam seam)
    : previous_(doc_seam())
{
    auto next = std::make_shared<const DocSeam>(std::move(seam));
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.current = std::move(next);
}

// Puts back what this scope found, whatever is current now, so nested scopes must end in reverse
// order. With A begun before B, B's end restores A's table and A's end the one before it; ending A
// first would leave A's table in place after B.
ScopedDocSeam::~ScopedDocSeam()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.current = std::move(previous_);
}

} // namespace quorv_ai_agent_vyn::mcp_os
