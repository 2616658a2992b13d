// URL texts as the web tools handle them: the generic split of RFC 3986
// (Appendix B), reference resolution (section 5.2) that is as lenient as
// browsers are about what a page writes, and the request form of a URL,
// whose bytes outside the URI character set are percent-encoded and whose
// non-ASCII host is written in its IDNA form.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::mcp_os::web_detail {

/// The five components of a URI reference. A scheme is recognised only in
/// its RFC form (a letter, then letters, digits, "+", "-", "."), lower-cased.
struct UriParts {
    std::string scheme;
    /// The scheme as written, which text() keeps (a reference that carries
    /// its own scheme comes back unchanged); empty means `scheme`.
    std::string written_scheme;
    bool has_authority = false;
    std::string authority;
    std::string path;
    bool has_query = false;
    std::string query;
    bool has_fragment = false;
    std::string fragment;

    [[nodiscard]] std::string text() const;
};

[[nodiscard]] UriParts split_uri(std::string_view reference);

/// The host of an authority: without user information, port and IPv6
/// brackets, lower-cased; empty when there is none. An opening bracket
/// without its closing one gives nothing (the host is missing).
[[nodiscard]] std::string authority_host(std::string_view authority);

/// A reference that cannot be resolved: an authority whose brackets do not
/// pair, or whose bracketed host is no IPv6 (or IPvFuture) address.
class UrlJoinError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// `reference` resolved against `base` by RFC 3986 section 5.2 (dot
/// segments removed, the fragment kept). Tab, line feed and carriage return
/// are dropped from both and leading controls and spaces from the
/// reference, as browsers do. An empty base gives the reference, an empty
/// reference the base. Throws UrlJoinError.
[[nodiscard]] std::string url_join(std::string_view base, std::string_view reference);

/// The form a URL is requested in: in the path, query and fragment every
/// byte outside the URI character set (and a "%" that starts no escape) is
/// percent-encoded; a host with bytes outside ASCII is replaced by its IDNA
/// form when it has one. Everything else stays as written.
[[nodiscard]] std::string request_form(std::string_view url);

} // namespace quorv_ai_agent_vyn::mcp_os::web_detail
