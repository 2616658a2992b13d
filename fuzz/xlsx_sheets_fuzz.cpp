// The workbook reader on any bytes, with small caps and the defaults: sheet
// records whose shapes hold (every row as wide as shown_cols, no more rows
// and cells than the caps) and a text layout, or an XlsxExtractError; never
// another failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const vm::XlsxLimits& limits : {vm::XlsxLimits{}, vm::XlsxLimits{2, 3, 2}}) {
        try {
            const vm::XlsxSheets got = vm::extract_xlsx_sheets(bytes, limits);
            if (static_cast<std::int64_t>(got.sheets.size()) > limits.max_sheets)
                std::abort();
            for (const vm::XlsxSheet& s : got.sheets) {
                if (s.shown_rows != static_cast<std::int64_t>(s.rows.size()) || s.shown_rows > limits.max_rows ||
                    s.shown_cols > limits.max_cols || (s.rows.empty() != (s.shown_cols == 0)))
                    std::abort();
                for (const auto& row : s.rows)
                    if (static_cast<std::int64_t>(row.size()) != s.shown_cols)
                        std::abort();
            }
            (void)vm::format_xlsx_sheets_text(got.sheets);
        } catch (const vm::XlsxExtractError&) {
        }
    }
    return 0;
}
