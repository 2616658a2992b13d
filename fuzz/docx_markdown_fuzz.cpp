// DOCX to Markdown on any bytes: the Markdown and the warnings, or a
// DocxExtractError; never another failure, never a crash, whatever the
// package nests or claims.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        (void)vm::extract_docx_markdown(bytes);
    } catch (const vm::DocxExtractError&) {
    }
    return 0;
}
