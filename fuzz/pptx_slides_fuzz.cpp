// Slide text on any bytes, with the default caps and with small ones: the
// records and their layout, or a PptxExtractError, or the package layer's
// error for a slide part that does not parse; never another failure, never
// a crash, however deep the groups nest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_extract.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const vm::PptxLimits limits : {vm::PptxLimits{}, vm::PptxLimits{2, 5, 8}}) {
        try {
            const vm::PptxSlides slides = vm::extract_pptx_slides(bytes, limits);
            if (static_cast<std::int64_t>(slides.slides.size()) > limits.max_slides || slides.notes.size() > 2)
                std::abort();
            (void)vm::format_pptx_slides_text(slides.slides);
        } catch (const vm::PptxExtractError&) {
        } catch (const vm::OoxmlError&) {
        }
    }
    return 0;
}
