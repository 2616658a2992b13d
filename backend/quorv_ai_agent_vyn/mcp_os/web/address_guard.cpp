// The web tools' address guard.
#include "quorv_ai_agent_vyn/mcp_os/web/address_guard.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/url_form.hpp"

namespace quorv_ai_agent_vyn::mcp_os::web_detail {

namespace asio = boost::asio;

namespace {

std::mutex seam_mutex;
GuardResolver test_resolver;
std::vector<asio::ip::address> test_allowance;
std::atomic<std::size_t> resolutions{0};

ResolveAnswer system_resolve(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    ResolveAnswer answer;
    if (rc != 0) {
        answer.error = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
        return answer;
    }
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            answer.addresses.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return answer;
}

ResolveAnswer resolve(const std::string& host)
{
    ++resolutions;
    GuardResolver seam;
    {
        const std::lock_guard lock(seam_mutex);
        seam = test_resolver;
    }
    return seam ? seam(host) : system_resolve(host);
}

bool test_allowed(const asio::ip::address& a)
{
    const std::lock_guard lock(seam_mutex);
    return std::find(test_allowance.begin(), test_allowance.end(), a) != test_allowance.end();
}

struct HostVerdict {
    std::optional<std::string> refusal;
    std::vector<asio::ip::address> addresses;
    std::optional<std::string> resolve_error;
};

HostVerdict check_host(std::string_view host_in, LocalReach reach)
{
    HostVerdict verdict;
    std::string host = common::strip(host_in);
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    if (host.empty()) {
        verdict.refusal = "invalid URL: missing host";
        return verdict;
    }
    const ResolveAnswer answer = resolve(host);
    if (!answer.error.empty() || answer.addresses.empty()) {
        verdict.resolve_error = "cannot resolve host " + host + ": " +
                                (answer.error.empty() ? std::string("no address") : answer.error);
        return verdict;
    }
    for (const std::string& text : answer.addresses) {
        boost::system::error_code ec;
        const auto judged = asio::ip::make_address(text.substr(0, text.find('%')), ec);
        if (ec)
            continue;
        if (is_refused_address(judged, reach) && !test_allowed(judged)) {
            verdict.refusal = std::string(BLOCKED_LOCAL);
            verdict.addresses.clear();
            return verdict;
        }
        // The connection keeps the zone a link needs.
        const auto exact = asio::ip::make_address(text, ec);
        const auto& address = ec ? judged : exact;
        if (std::find(verdict.addresses.begin(), verdict.addresses.end(), address) == verdict.addresses.end())
            verdict.addresses.push_back(address);
    }
    if (verdict.addresses.empty())
        verdict.resolve_error = "cannot resolve host " + host + ": no usable address";
    return verdict;
}

} // namespace

bool is_local_address(const asio::ip::address& address)
{
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped())
            return is_local_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
        static const auto metadata = asio::ip::make_address_v6("fd00:ec2::254");
        const auto bytes = v6.to_bytes();
        const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
        return v6.is_loopback() || v6.is_unspecified() || link_local || v6 == metadata;
    }
    const auto v4 = address.to_v4().to_uint();
    return (v4 >> 24) == 127 || (v4 >> 16) == 0xa9fe || v4 == 0 || v4 == 0x646464c8; // 100.100.100.200
}

bool is_refused_address(const asio::ip::address& address, LocalReach reach)
{
    if (!is_local_address(address))
        return false;
    if (reach == LocalReach::None)
        return true;
    // A connection to the unspecified address reaches this machine too.
    const asio::ip::address own = address.is_v6() && address.to_v6().is_v4_mapped()
                                      ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()))
                                      : address;
    return !(own.is_loopback() || own.is_unspecified());
}

bool is_explicit_allow_local_fetch()
{
    const char* raw = std::getenv("VYN_ALLOW_LOCAL_FETCH");
    const std::string value = common::lower(common::strip(raw != nullptr ? raw : ""));
    return value == "1" || value == "true" || value == "yes";
}

std::optional<std::string> ssrf_block_reason(std::string_view host)
{
    if (is_explicit_allow_local_fetch())
        return std::nullopt;
    return check_host(host, LocalReach::None).refusal;
}

HopPlan guard_hop(std::string_view url_in)
{
    HopPlan plan;
    const std::string url = common::strip(url_in);
    if (url.empty()) {
        plan.refusal = "url is required";
        return plan;
    }
    const UriParts parts = split_uri(url);
    if (parts.scheme != "http" && parts.scheme != "https") {
        plan.refusal = "only http/https URLs are allowed";
        return plan;
    }
    if (!parts.has_authority || parts.authority.empty()) {
        plan.refusal = "invalid URL: missing host";
        return plan;
    }
    if (is_explicit_allow_local_fetch())
        return plan;
    return guard_host(authority_host(parts.authority), LocalReach::None);
}

HopPlan guard_host(std::string_view host, LocalReach reach)
{
    HostVerdict verdict = check_host(host, reach);
    HopPlan plan;
    plan.refusal = std::move(verdict.refusal);
    plan.connect_to = std::move(verdict.addresses);
    plan.resolve_error = std::move(verdict.resolve_error);
    return plan;
}

std::optional<std::string> validate_url(std::string_view url) { return guard_hop(url).refusal; }

void set_guard_resolver_for_tests(GuardResolver resolver)
{
    const std::lock_guard lock(seam_mutex);
    test_resolver = std::move(resolver);
}

std::size_t guard_resolutions() { return resolutions.load(); }

void set_guard_test_allowance(std::vector<asio::ip::address> addresses)
{
    const std::lock_guard lock(seam_mutex);
    test_allowance = std::move(addresses);
}

} // namespace quorv_ai_agent_vyn::mcp_os::web_detail
