// The one layer over MuPDF's C API, and the PDF and SVG work done with it.
//
// Linked only into the document worker (vyn-doc-worker), the benchmarks and
// the fuzz targets, never into vyn-backend: MuPDF parses documents from
// anywhere, and a crash or a runaway allocation in it must end one worker,
// not the backend. The backend reaches this code through doc_worker.hpp.
//
// MuPDF reports errors by longjmp. Every fz_try lives in a small function
// of mupdf_doc.cpp that holds no C++ object with a destructor; its error is
// copied out and thrown as MupdfError once the jump is over. Each call works
// in a Context of its own (never shared between threads), whose allocator
// stops at a fixed cap, so a hostile file ends in MuPDF's out-of-memory
// error rather than in the allocation that exhausts the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read_error.hpp"

namespace quorv_ai_agent_vyn::mcp_os::mupdf_doc {

/// Most bytes MuPDF may hold allocated at once in one call.
inline constexpr std::size_t MEMORY_CAP = std::size_t{1} << 30;
/// Most pixels of one raster; a page or drawing that would be larger is
/// drawn at the largest scale that fits, keeping its aspect ratio.
inline constexpr std::int64_t MAX_RASTER_PIXELS = 40000000;
/// Most warnings kept per call (the rest are counted, not kept).
inline constexpr std::size_t MAX_WARNINGS = 32;

/// A failure MuPDF reported, with its own text.
class MupdfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One MuPDF context: the counting allocator, the document handlers, and the
/// warnings MuPDF gave during the call (never written to stderr).
class Context {
public:
    /// Throws MupdfError when MuPDF cannot set up a context.
    explicit Context(std::size_t memory_cap = MEMORY_CAP);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    /// The warnings and errors MuPDF reported, the first MAX_WARNINGS.
    [[nodiscard]] const std::vector<std::string>& warnings() const noexcept;
    /// Bytes allocated at the peak of the call.
    [[nodiscard]] std::size_t peak_bytes() const noexcept;

    struct State;
    [[nodiscard]] State& state() noexcept { return *state_; }

private:
    std::unique_ptr<State> state_;
};

/// An open document of a Context; closed when destroyed.
class Document {
public:
    /// Opens `data` (kept alive by the caller) as a document of `type`
    /// ("pdf", "svg"); the type is given, never guessed from the content.
    static Document open(Context& context, std::string_view data, const char* type);
    ~Document();
    Document(Document&& other) noexcept;
    Document& operator=(Document&&) = delete;
    Document(const Document&) = delete;

    [[nodiscard]] bool needs_password();
    [[nodiscard]] std::int64_t page_count();
    /// The page's structured text through MuPDF's plain-text writer.
    [[nodiscard]] std::string page_text(std::int64_t index);
    /// The page drawn at `scale` on both axes (within MAX_RASTER_PIXELS),
    /// RGB without alpha, as PNG bytes.
    [[nodiscard]] std::string render_png(std::int64_t index, float scale);

private:
    Document(Context& context, void* doc) noexcept : context_(&context), doc_(doc) {}
    Context* context_;
    void* doc_; // fz_document*
};

/// The scale at which a rectangle of `width` by `height` units, drawn at
/// `scale`, fits MAX_RASTER_PIXELS (rounding each side outward); `scale`
/// itself when it fits.
[[nodiscard]] float bounded_scale(float x0, float y0, float x1, float y1, float scale) noexcept;

// --- The readers' work, in this process ----------------------------------------------
//
// Each opens its own Context and documents and closes them before it
// returns or its error leaves it. `warnings`, when given, receives MuPDF's.

/// Opens PDF bytes: PDFExtractError "empty", "corrupted" (no "%PDF-" header:
/// nothing reaches MuPDF; MuPDF's refusal: "Failed to open PDF: " and its
/// text), "password_protected" (a refusal naming a password or encryption,
/// or a document that needs one).
[[nodiscard]] Document open_pdf(Context& context, std::string_view data);

[[nodiscard]] std::int64_t pdf_page_count(std::string_view data, std::vector<std::string>* warnings = nullptr);

/// Pages max(1, first)..min(count, last) as (page, text); PDFExtractError
/// "range" when the start lies past the end; MupdfError for a page MuPDF
/// cannot load or read.
[[nodiscard]] std::vector<std::pair<std::int64_t, std::string>>
extract_pdf_pages_text(std::string_view data, std::int64_t first_page, std::int64_t last_page,
                       std::vector<std::string>* warnings = nullptr);

/// Pages max(1, first)..min(count, last) as (page, PNG) at `dpi`/72;
/// VisionReadError "empty" (no pages) and "range" (nothing in the range).
[[nodiscard]] std::vector<std::pair<std::int64_t, std::string>>
render_pdf_pages(std::string_view data, std::int64_t first_page, std::int64_t last_page, double dpi,
                 std::vector<std::string>* warnings = nullptr);

/// The drawing's first page at MuPDF's default scale (within the raster
/// limit), RGB without alpha, as PNG bytes; MupdfError when it cannot.
[[nodiscard]] std::string rasterize_svg(std::string_view data, std::vector<std::string>* warnings = nullptr);

} // namespace quorv_ai_agent_vyn::mcp_os::mupdf_doc
