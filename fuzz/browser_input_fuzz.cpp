// What the workspace browser reads from outside: the DevTools pipe's bytes
// (framed at NULs, each message taken apart) and the addresses pages and
// users give it (the address policy). The first input byte sets the size of
// the pieces the pipe's bytes arrive in; the rest is the stream. Every
// message text and every text field of an event's parameters also goes
// through the policy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/browser/browser_url.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/cdp.hpp"

namespace mb = quorv_ai_agent_vyn::mcp_os::browser;
namespace cdp = quorv_ai_agent_vyn::mcp_os::cdp;

namespace {

void check_address(std::string_view text)
{
    const std::optional<std::string> refusal = mb::validate_navigation_url(text);
    const std::string normal = mb::normalize_navigation_url(text);
    (void)mb::hostname_of_schemeless(text);
    (void)mb::http_fallback_url(text);
    const auto parts = mb::split_url(normal);
    // An address the policy lets through is one the browser can read, and
    // never one of the blocked hosts.
    if (!refusal && (!parts || mb::is_blocked_host(parts->host)))
        std::abort();
    if (parts)
        (void)mb::is_ip_literal(parts->host);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 97;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    cdp::MessageFramer framer(4096);
    auto on_message = [](std::string_view text) {
        check_address(text);
        cdp::Message message = cdp::read_message(text);
        for (const auto& entry : message.params)
            if (entry.value().is_string())
                check_address(entry.value().get_string());
        return true;
    };
    while (!stream.empty()) {
        const std::string_view bytes = stream.substr(0, piece);
        stream.remove_prefix(bytes.size());
        if (!framer.feed(bytes, on_message))
            framer = cdp::MessageFramer(4096); // the connection would end here
    }
    return 0;
}
