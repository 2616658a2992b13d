// The web tools' URL handling: reference resolution, the split and the
// request form. The input is a base URL and a reference on two lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/web/url_form.hpp"

namespace wd = quorv_ai_agent_vyn::mcp_os::web_detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    const std::string_view base = nl == std::string_view::npos ? input : input.substr(0, nl);
    const std::string_view ref = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    try {
        const std::string joined = wd::url_join(base, ref);
        (void)wd::request_form(joined);
    } catch (const wd::UrlJoinError&) {
    }
    const wd::UriParts parts = wd::split_uri(ref);
    (void)wd::authority_host(parts.authority);
    // A split put together again is the text it came from.
    if (parts.written_scheme.empty() && parts.scheme.empty() && parts.text() != ref)
        std::abort();
    return 0;
}
