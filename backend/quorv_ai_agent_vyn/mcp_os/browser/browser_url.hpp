// The address policy of the workspace browser: which addresses it may open,
// how typed text becomes an absolute URL, the plain-http twin of an https
// address, and the hosts it never reaches (instance-metadata endpoints,
// however their address is spelled).
//
// Pure text processing over fixed tables; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os::browser {

/// None when `url` may be opened; otherwise the refusal: "url is required",
/// "blocked URL scheme: <scheme>", "invalid URL", "blocked host: <host>".
[[nodiscard]] std::optional<std::string> validate_navigation_url(std::string_view url);

/// The absolute URL to load for typed text: plain http for loopback hosts,
/// https for others, the input's own scheme when it has one. Empty for
/// empty input; never refuses.
[[nodiscard]] std::string normalize_navigation_url(std::string_view url);

/// The host that address-bar text without a scheme names, lower-cased.
[[nodiscard]] std::string hostname_of_schemeless(std::string_view raw);

/// True for loopback hosts: localhost, 127.0.0.1, ::1, 0.0.0.0 and 127.*.
[[nodiscard]] bool prefer_http_for_host(std::string_view hostname);

/// "http://" + the rest of an "https://" address (any letter case), else
/// none.
[[nodiscard]] std::optional<std::string> http_fallback_url(std::string_view https_url);

/// The browser actions' tool result: one text item.
[[nodiscard]] boost::json::object browser_tool_result(std::string_view text, bool is_error = false);

/// Scheme and host of an absolute URL as the browser reads them: scheme
/// lower-cased (empty when there is none); host without user information,
/// port and IPv6 brackets, lower-cased, percent escapes decoded, trailing
/// dots removed, an IPv4 address in any of its numeric spellings (decimal,
/// octal, hexadecimal, short forms) and an IPv4-mapped IPv6 address given
/// in dotted form. Nullopt for a URL the browser would refuse (unbalanced
/// brackets, a numeric host out of range).
struct UrlParts {
    std::string scheme;
    std::string host;
};
[[nodiscard]] std::optional<UrlParts> split_url(std::string_view url);

/// True for a host (as split_url gives it) that the browser must never
/// reach: "169.254.169.254", "metadata", "metadata.google.internal".
[[nodiscard]] bool is_blocked_host(std::string_view host);

/// True for a host that is an IP address literal (as split_url gives it).
[[nodiscard]] bool is_ip_literal(std::string_view host);

} // namespace quorv_ai_agent_vyn::mcp_os::browser
