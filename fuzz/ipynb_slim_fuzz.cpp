// The notebook slim view on any bytes, with the default caps and small
// ones: a text ending in one line feed, or an IpynbExtractError; never
// another failure, never a crash, however deep the JSON nests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/ipynb_extract.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const vm::IpynbLimits limits : {vm::IpynbLimits{}, vm::IpynbLimits{2, 3, 20}}) {
        try {
            const vm::IpynbSlim slim = vm::extract_ipynb_slim(bytes, limits);
            if (slim.text.empty() || slim.text.back() != '\n')
                std::abort();
        } catch (const vm::IpynbExtractError&) {
        }
    }
    return 0;
}
