#include "quorv_ai_agent_vyn/mcp_os/documents/pdf_extract.hpp"

#include <charconv>

#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace {

// A whole run of ASCII digits as a number; nullopt for anything else and for
// a number beyond int64 (no document has that many pages).
std::optional<std::int64_t> page_number(std::string_view text) noexcept
{
    if (text.empty())
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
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

} // namespace quorv_ai_agent_vyn::mcp_os
