// The address guard of the web tools: which URLs the agent may have this
// machine request. Only http and https with a host, and no host that
// resolves to this machine, its local link or the cloud metadata service
// (loopback, link-local, the unspecified addresses, the metadata service's
// fixed addresses); private LAN ranges stay reachable. VYN_ALLOW_LOCAL_FETCH
// ("1", "true" or "yes") switches the address test off.
//
// The guard is bound to the connection: guard_hop resolves a URL's host
// once and hands back the approved addresses, which the request then
// connects to and nothing else, so a name cannot answer one address to the
// check and another to the connection.
//
// Threads: stateless apart from the test seams; name resolution blocks the
// calling thread (a tool worker).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quorv_ai_agent_vyn::mcp_os::web_detail {

inline constexpr std::string_view BLOCKED_LOCAL = "blocked: local/link-local address (metadata SSRF protection)";

/// What the guard decided for one request URL.
struct HopPlan {
    /// The refusal, when the URL may not be requested.
    std::optional<std::string> refusal;
    /// The approved addresses, in the resolver's order; empty with the
    /// opt-out flag set (the client then resolves as usual).
    std::vector<boost::asio::ip::address> connect_to;
    /// Set when the name did not resolve: the guard lets it pass and the
    /// request fails with this text, without any connection.
    std::optional<std::string> resolve_error;
};

/// The whole guard for `url`: the scheme and host tests, then (unless the
/// flag is set) one resolution of the host and the address test.
[[nodiscard]] HopPlan guard_hop(std::string_view url);

/// Which local addresses a connection may still reach: none (the web
/// tools), or this machine's own (the workspace browser, whose pages are
/// often local development servers). Link-local and metadata addresses
/// stay out of reach either way.
enum class LocalReach { None, Loopback };

/// One resolution of a bare host name or address and the address test for
/// `reach`, with no scheme test and no opt-out flag: what a proxy that
/// connects on a client's behalf checks. The refusal is BLOCKED_LOCAL;
/// connect_to holds the approved addresses, else resolve_error is set.
[[nodiscard]] HopPlan guard_host(std::string_view host, LocalReach reach);

/// Whether `reach` keeps an address out of reach.
[[nodiscard]] bool is_refused_address(const boost::asio::ip::address& address, LocalReach reach);

/// guard_hop's refusal alone.
[[nodiscard]] std::optional<std::string> validate_url(std::string_view url);

/// The address test for one host: nothing, or a reason.
[[nodiscard]] std::optional<std::string> ssrf_block_reason(std::string_view host);

/// VYN_ALLOW_LOCAL_FETCH, read at every call.
[[nodiscard]] bool is_explicit_allow_local_fetch();

/// Whether an address is one the guard keeps out of reach.
[[nodiscard]] bool is_local_address(const boost::asio::ip::address& address);

// --- Test seams -------------------------------------------------------------

/// One answer of the resolver: numeric address texts (an IPv6 one may carry
/// its zone after "%"), or the resolver's error text.
struct ResolveAnswer {
    std::vector<std::string> addresses;
    std::string error;
};
using GuardResolver = std::function<ResolveAnswer(const std::string& host)>;

/// Replaces the system resolver (nullptr restores it).
void set_guard_resolver_for_tests(GuardResolver resolver);
/// How many resolutions the guard has made since the process started.
[[nodiscard]] std::size_t guard_resolutions();
/// Addresses that the address test lets pass although they are local, so
/// that tests can reach their own servers on the loopback interface while
/// every other local address stays refused. Empty by default.
void set_guard_test_allowance(std::vector<boost::asio::ip::address> addresses);

} // namespace quorv_ai_agent_vyn::mcp_os::web_detail
