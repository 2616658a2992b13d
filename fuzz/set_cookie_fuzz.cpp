// The cookie jar's Set-Cookie reader. The first line of the input is the
// answering host, each further line one Set-Cookie field; the jar then
// builds its request headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorv_ai_agent_vyn/common/net/cookie_jar.hpp"

namespace vc = quorv_ai_agent_vyn::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto next_line = [&rest] {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        return line;
    };
    const std::string_view host = next_line();
    vc::CookieJar jar;
    while (!rest.empty())
        jar.store(next_line(), host, "/a/b");
    for (const vc::Cookie& cookie : jar.all()) {
        if (cookie.name.find(';') != std::string::npos)
            std::abort();
    }
    (void)jar.header_for(host, "/a/b", true);
    (void)jar.header_for(host, "/", false);
    (void)jar.header_all();
    return 0;
}
