// detect_doc_kind and guess_mime on any bytes under a few names: a kind and a
// MIME type, never a failure; ZIP member listings on damaged archives stay
// within the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (std::string_view name : {"blob", "a.docx", "b.XLSM", "c.pptx", "n.ipynb", "x.png"}) {
        const vm::DocKind kind = vm::detect_doc_kind(name, bytes);
        if (vm::guess_mime(name, kind).empty())
            std::abort();
        (void)vm::is_vision_image_path(name, bytes);
    }
    // Bytes that start like a ZIP archive are what the member listing reads.
    if (bytes.starts_with("PK") && vm::zip_lists_member(bytes, "word/document.xml") !=
                                       (vm::detect_doc_kind("blob", bytes) == vm::DocKind::Docx) &&
        !bytes.starts_with("%PDF-"))
        std::abort();
    return 0;
}
