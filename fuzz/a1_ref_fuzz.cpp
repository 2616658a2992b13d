// The A1 reference parser on any text: a place of row and column 1 or more
// that, written back as letters and digits, parses to itself, or the
// refusal that quotes the text as passed; never another failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_mutate.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_workbook.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view ref(reinterpret_cast<const char*>(data), size);
    try {
        const auto [row, col] = vm::parse_a1(ref);
        if (row < 1 || col < 1)
            std::abort();
        if (row <= vm::xlsx::MAX_ROW && col <= vm::xlsx::MAX_COL &&
            vm::parse_a1(vm::xlsx::column_letters(col) + std::to_string(row)) != std::pair{row, col})
            std::abort();
    } catch (const vm::XlsxSetError& e) {
        if (std::string(e.what()) != "Invalid A1 reference: " + quorv_ai_agent_vyn::common::py_repr(ref))
            std::abort();
    }
    return 0;
}
