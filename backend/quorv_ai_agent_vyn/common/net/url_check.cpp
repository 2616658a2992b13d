/*
 * Decides whether a URL may carry a secret, from its scheme and, for unencrypted schemes, from
 * whether its host is loopback. url_may_carry_secret parses the URL, brings the host to one plain
 * spelling and hands it to is_loopback_host; whatever it cannot settle is refused.
 */
#include "quorv_ai_agent_vyn/common/net/url_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::common {

bool is_loopback_host(std::string_view host)
{
    // inet_pton needs a null-terminated string, which a string_view does not promise. The name
    // test is case-sensitive; url_may_carry_secret lowers names first.
    const std::string h(host);
    if (h == "localhost")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool url_may_carry_secret(std::string_view url)
{
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority())
        return false;
    const boost::urls::url_view& u = *parsed;
    // The parser takes the leading address of "127.0.0.1.example" for the
    // whole host; the authority as written must be what it parsed.
    std::string_view rest = url.substr(u.scheme().size() + 1);
    if (!rest.starts_with("//"))
        return false;
    rest.remove_prefix(2);
    if (rest.substr(0, rest.find_first_of("/?#")) != u.encoded_authority())
        return false;
    const std::string scheme = lower(u.scheme());
    std::string host;
    // Addresses are rewritten from their parsed value, so "[0:0:0:0:0:0:0:1]" arrives as "::1",
    // without brackets.
    switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
        host = u.host_ipv4_address().to_string();
        break;
    case boost::urls::host_type::ipv6:
        host = u.host_ipv6_address().to_string();
        break;
    case boost::urls::host_type::name:
        // Host names compare without regard to case.
        host = lower(u.host());
        break;
    default:
        return false;
    }
    if (host.empty())
        return false;
    if (scheme == "https" || scheme == "wss")
        return true;
    return (scheme == "http" || scheme == "ws") && is_loopback_host(host);
}

} // namespace quorv_ai_agent_vyn::common
