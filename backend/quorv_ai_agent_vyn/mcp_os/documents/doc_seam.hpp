// The one place where the file tools reach the document readers and writers.
//
// The Read tool and the document editing tools call the readers (PDF pages,
// DOCX Markdown, XLSX sheets, PPTX slides, notebook slim view, vision reads)
// and the writers (notebook cells, XLSX cells, DOCX text, PPTX edits)
// through this table. An entry whose reader or writer is not part of this
// build makes the checks its reader makes before it would touch its outside
// component (empty bytes, the kind's byte test) and then answers as the
// reader does when that component cannot be made ready: readers throw their
// error of reason "unavailable" ("... is not installed (not in this
// build)"), and writers refuse with their "... is not installed" error. The
// PDF and vision entries are the readers of pdf_extract.hpp and
// vision_read.hpp, whose engine runs in the document worker. The DOCX, XLSX
// and PPTX readers and writers run in this process under an XML memory
// budget, and in the office worker for a document past it
// (office_worker.hpp).
//
// Threads: the table is read by any number of tool calls at once; a test
// that installs its own entries (ScopedDocSeam) does so before its calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/mcp_os/documents/format_limits.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

// --- Reader records --------------------------------------------------------------

struct PdfPageText {
    std::int64_t page = 0;
    std::string text;
};

struct DocxMarkdown {
    std::string markdown;
    std::string warnings; ///< joined by "; "
    /// What the document holds that the Markdown leaves out, counted by
    /// kind ("3 footnotes, 1 equation"); empty when nothing is left out.
    std::string not_shown;
};

struct XlsxSheet {
    std::optional<std::string> name;
    std::vector<std::vector<std::string>> rows;
    bool truncated = false;
    std::int64_t total_rows = 0;
    std::int64_t total_cols = 0;
    /// False when the reader left the sheet early and no dimension gave its
    /// end: total_rows is then the row it stopped at, a lower bound.
    bool total_known = true;
    std::int64_t shown_rows = 0;
    std::int64_t shown_cols = 0;
    /// The sheet's row that `rows` start at (1 unless a window was asked
    /// for), and the sheet's place in the workbook, 1-based.
    std::int64_t first_row = 1;
    std::int64_t number = 0;
};

/// The size of one sheet of the workbook, shown or not: a worksheet's from
/// its dimension (or, lacking one, from its rows), none for a chart sheet.
struct XlsxSheetExtent {
    std::string name;
    std::int64_t number = 0; ///< 1-based place in the workbook
    bool chart = false;
    std::int64_t total_rows = 0;
    std::int64_t total_cols = 0;
    bool total_known = true; ///< false: total_rows is a lower bound
};

struct XlsxSheets {
    std::vector<XlsxSheet> sheets;
    std::vector<std::string> notes;
    /// Every sheet of the workbook, in workbook order.
    std::vector<XlsxSheetExtent> extents;
};

struct XlsxLimits {
    std::int64_t max_sheets = XLSX_MAX_SHEETS;
    std::int64_t max_rows = XLSX_MAX_ROWS;
    std::int64_t max_cols = XLSX_MAX_COLS;
    /// Empty: the first max_sheets sheets. Else only the sheet of that
    /// name, or of that 1-based number when no sheet has the name.
    std::string sheet;
    /// The first row read of each sheet; the rows above it are passed over.
    std::int64_t first_row = 1;
};

struct PptxSlide {
    std::optional<std::int64_t> index; ///< 1-based
    std::string text;
    bool truncated = false;
};

struct PptxSlides {
    std::vector<PptxSlide> slides;
    std::vector<std::string> notes;
};

struct PptxLimits {
    std::int64_t max_slides = PPTX_MAX_SLIDES;
    std::int64_t max_chars_per_slide = PPTX_MAX_CHARS_PER_SLIDE;
    std::int64_t max_total_chars = PPTX_MAX_TOTAL_CHARS;
};

struct IpynbSlim {
    std::string text;
    std::vector<std::string> notes;
};

struct IpynbLimits {
    std::int64_t max_cells = IPYNB_MAX_CELLS_SLIM;
    std::int64_t max_source_chars = IPYNB_MAX_SOURCE_CHARS;
    std::int64_t max_total_chars = IPYNB_MAX_TOTAL_CHARS;
    /// Only this cell (0-based), its source entered `char_offset`
    /// characters in and cut at max_source_chars.
    std::optional<std::int64_t> cell;
    std::int64_t char_offset = 0;
};

// VisionOutcome, what a vision reader answers: vision_read.hpp.

// --- Writer parameters and refusals ------------------------------------------------

struct NotebookEditParams {
    std::string mode;
    std::optional<std::int64_t> cell_index;
    std::string cell_type;
    boost::json::value source; ///< text, array of lines, or null
    bool keep_outputs = false;
};

struct XlsxSetCellsParams {
    boost::json::object cells; ///< A1 reference -> value
    std::string sheet;         ///< empty: the active sheet
    bool force = false;
};

struct DocxReplaceParams {
    std::string old_string;
    std::string new_string;
    bool replace_all = false;
};

struct PptxEditParams {
    std::string mode;
    std::optional<std::int64_t> slide;
    std::optional<std::int64_t> placeholder_idx;
    std::string text;
    std::optional<boost::json::array> bullets;
    std::string layout;
    /// The placeholder's type ("title", "body", "subTitle", ...): looked
    /// for first, the index then choosing among those of the type.
    std::string placeholder_type;
};

/// A writer's refusal; the message reaches the agent unchanged.
class NotebookEditError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class XlsxSetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class DocxReplaceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class PptxEditError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- The table ---------------------------------------------------------------------

struct DocSeam {
    /// Throws PDFExtractError.
    std::function<std::int64_t(std::string_view data)> pdf_page_count;
    /// Pages max(1, first)..min(count, last); PDFExtractError ("range" when
    /// the start lies past the end).
    std::function<std::vector<PdfPageText>(std::string_view data, std::int64_t first_page, std::int64_t last_page)>
        extract_pdf_pages_text;
    std::function<std::string(const std::vector<PdfPageText>& pages)> format_pdf_pages;
    /// Throws DocxExtractError.
    std::function<DocxMarkdown(std::string_view data)> extract_docx_markdown;
    /// Throws XlsxExtractError.
    std::function<XlsxSheets(std::string_view data, const XlsxLimits& limits)> extract_xlsx_sheets;
    std::function<std::string(const std::vector<XlsxSheet>& sheets)> format_xlsx_sheets_text;
    /// Throws PptxExtractError.
    std::function<PptxSlides(std::string_view data, const PptxLimits& limits)> extract_pptx_slides;
    std::function<std::string(const std::vector<PptxSlide>& slides)> format_pptx_slides_text;
    /// Throws IpynbExtractError.
    std::function<IpynbSlim(std::string_view data, const IpynbLimits& limits)> extract_ipynb_slim;
    /// Never a monostate: a refusal map or the rendered pages.
    std::function<VisionOutcome(std::string_view rel, std::string_view data, std::string_view pages_arg)>
        build_pdf_as_images_result;
    std::function<VisionOutcome(std::string_view rel, std::string_view data, std::string_view pages_arg,
                                bool as_images)>
        vision_read_result;
    /// Each writer edits the file at the path in one atomic save and returns
    /// its result map; a refusal is its own error type.
    std::function<boost::json::object(const std::filesystem::path& path, const NotebookEditParams& params)>
        edit_notebook;
    std::function<boost::json::object(const std::filesystem::path& path, const XlsxSetCellsParams& params)>
        set_xlsx_cells;
    std::function<boost::json::object(const std::filesystem::path& path, const DocxReplaceParams& params)>
        replace_docx_text;
    std::function<boost::json::object(const std::filesystem::path& path, const PptxEditParams& params)> edit_pptx;
};

/// The entries of this build.
[[nodiscard]] DocSeam default_doc_seam();

/// The table in force (a test's while a ScopedDocSeam lives). Safe from any
/// thread; the returned table stays valid while it is held.
[[nodiscard]] std::shared_ptr<const DocSeam> doc_seam();

/// Installs `seam` for the scope's life (tests: a recording writer, a
/// reader that answers). Scopes nest and end in reverse order.
class [[nodiscard]] ScopedDocSeam {
public:
    explicit ScopedDocSeam(DocSeam seam);
    ~ScopedDocSeam();
    ScopedDocSeam(const ScopedDocSeam&) = delete;
    ScopedDocSeam& operator=(const ScopedDocSeam&) = delete;

private:
    std::shared_ptr<const DocSeam> previous_;
};

} // namespace quorv_ai_agent_vyn::mcp_os
