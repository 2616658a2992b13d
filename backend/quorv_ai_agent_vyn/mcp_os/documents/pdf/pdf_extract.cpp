#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"

#include <algorithm>
#include <charconv>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_worker_protocol.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace {

// Most significant digits of a page number: an open end adds the page
// limit to the first page, and that sum must stay far from int64's end.
constexpr std::size_t MAX_PAGE_DIGITS = 18;

// A whole run of ASCII digits as a number; nullopt for anything else and for
// a number of more than MAX_PAGE_DIGITS significant digits (no document has
// that many pages).
std::optional<std::int64_t> page_number(std::string_view text) noexcept
{
    if (text.empty())
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    const std::size_t leading_zeros = std::min(text.find_first_not_of('0'), text.size());
    if (text.size() - leading_zeros > MAX_PAGE_DIGITS)
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// What the opener checks before the engine: no bytes, no header.
void check_pdf_bytes(std::string_view data)
{
    if (data.empty())
        throw PDFExtractError("empty", "PDF file is empty");
    if (!is_pdf_bytes(data))
        throw PDFExtractError("corrupted", "File is not a valid PDF (missing %PDF- header)");
}

} // namespace

bool is_pdf_bytes(std::string_view data) noexcept
{
    return data.starts_with("%PDF-");
}

bool is_pdf_path(std::string_view path)
{
    return path_has_suffix(path, ".pdf");
}

std::optional<PDFPageRange> parse_pdf_page_range(std::string_view pages) noexcept
{
    const std::string_view text = common::strip_view(pages);
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        auto n = page_number(text);
        if (!n || *n < 1)
            return std::nullopt;
        return PDFPageRange{*n, *n};
    }
    auto first = page_number(text.substr(0, dash));
    if (!first || *first < 1)
        return std::nullopt;
    const std::string_view rest = text.substr(dash + 1);
    if (rest.empty())
        return PDFPageRange{*first, PDF_OPEN_ENDED_LAST_PAGE};
    auto last = page_number(rest); // a second "-" is no digit and fails here
    if (!last || *last < 1 || *last < *first)
        return std::nullopt;
    return PDFPageRange{*first, *last};
}

std::int64_t pdf_page_count(std::string_view data)
{
    check_pdf_bytes(data);
    const DocWorkerAnswer answer = run_doc_worker({.op = doc_worker_protocol::OP_COUNT}, data);
    if (!answer.page_count)
        throw DocEngineError("the PDF engine gave no page count");
    return *answer.page_count;
}

PdfPageTexts extract_pdf_pages_text(std::string_view data, std::int64_t first_page, std::int64_t last_page)
{
    check_pdf_bytes(data);
    DocWorkerAnswer answer = run_doc_worker(
        {.op = doc_worker_protocol::OP_TEXT, .first_page = first_page, .last_page = last_page}, data);
    return std::move(answer.pages);
}

std::string format_pdf_pages(const PdfPageTexts& pages)
{
    std::string out;
    for (const auto& [num, text] : pages) {
        if (!out.empty() || &num != &pages.front().first)
            out += "\n\n";
        out += "--- page " + std::to_string(num) + " ---";
        const std::string_view body = common::rstrip_view(text);
        if (!body.empty()) {
            out += '\n';
            out += body;
        }
    }
    return out;
}

} // namespace quorv_ai_agent_vyn::mcp_os
