// The web tools' HTML to text: the tokenizer, the converter and, through an
// unresolvable target, the fallback scanners. The first line of the input is
// the base URL, the rest the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/web/html_to_text.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    const std::string_view base = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
    const std::string_view page = nl == std::string_view::npos ? input : input.substr(nl + 1);
    (void)vm::html_to_text(page, base);
    (void)vm::web_detail::html_fallback_text(page, base);
    return 0;
}
