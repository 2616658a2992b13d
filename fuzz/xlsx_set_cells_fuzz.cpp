// Cell writes on any workbook: the input's first bytes choose up to eight
// places and integer values, the rest is the workbook. A write either
// refuses (XlsxSetError, or a failure of the value or place) or gives a
// package that reads back as a workbook in which each value set within the
// caps shows on its sheet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_mutate.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_workbook.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t writes = data[0] % 9;
    if (size < 1 + writes * 3)
        return 0;
    boost::json::object cells;
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> expected;
    for (std::size_t i = 0; i < writes; ++i) {
        const std::uint8_t* w = data + 1 + i * 3;
        const std::int64_t row = 1 + w[0] % 210;
        const std::int64_t col = 1 + w[1] % 45;
        const std::int64_t value = static_cast<std::int8_t>(w[2]);
        cells[vm::xlsx::column_letters(col) + std::to_string(row)] = value;
        expected[{row, col}] = value;
    }
    const std::string_view book(reinterpret_cast<const char*>(data) + 1 + writes * 3, size - 1 - writes * 3);
    vm::XlsxCellsWrite done;
    try {
        done = vm::set_xlsx_cells_bytes(book, cells, "", true);
    } catch (const vm::XlsxSetError&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (!vm::is_xlsx_bytes(done.package) || done.applied != static_cast<std::int64_t>(cells.size()))
        std::abort();
    vm::XlsxSheets read;
    try {
        read = vm::extract_xlsx_sheets(done.package, {});
    } catch (const vm::XlsxExtractError&) {
        return 0; // a part the writer never touched may still fail to read
    }
    const vm::XlsxSheet* sheet = nullptr;
    for (const auto& s : read.sheets)
        if (s.name == done.sheet) {
            if (sheet != nullptr)
                return 0; // two sheets of one name: which was edited is not told
            sheet = &s;
        }
    if (sheet == nullptr)
        return 0; // past the sheet cap
    for (const auto& [place, value] : expected) {
        const auto [row, col] = place;
        if (row > 200 || col > 40)
            continue;
        if (row > static_cast<std::int64_t>(sheet->rows.size()) ||
            sheet->rows[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(col - 1)] != std::to_string(value))
            std::abort();
    }
    return 0;
}
