// DOCX text replacement in memory on any bytes, once for the first match and
// once for all: a new package that opens again and reads as a DOCX, or a
// DocxReplaceError; never another failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_mutate.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const bool all : {false, true}) {
        try {
            const vm::DocxReplacement done = vm::replace_docx_text_bytes(bytes, "e", "\t<&e>\n", all);
            if (done.replacements < 1 || !vm::is_docx_bytes(done.package))
                std::abort();
            (void)vm::extract_docx_markdown(done.package);
        } catch (const vm::DocxReplaceError&) {
        } catch (const vm::DocxExtractError&) {
        }
    }
    return 0;
}
