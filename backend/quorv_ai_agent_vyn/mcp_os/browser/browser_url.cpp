/*
 * Turns typed address text into an absolute URL and decides whether it may be opened. Validation
 * checks scheme prefixes on the stripped text, then normalises it, splits the result into scheme
 * and host, and compares both with the fixed tables. Host comparison is exact, so it relies on
 * split_url having first reduced a web host to a single spelling: escapes decoded, lower case, no
 * trailing dots, numeric IPv4 in dotted form. No state is kept between calls, and refusals travel
 * in return values.
 */
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tool_result.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace {

// The colon is part of each entry so that a prefix test on raw text matches whole scheme names:
// "file:" does not match "filename.example".
constexpr std::array<std::string_view, 5> BLOCKED_SCHEMES{"file:", "chrome:", "devtools:", "chrome-extension:",
                                                          "view-source:"};
// Without colons, because these are compared with the scheme as split_url returns it.
constexpr std::array<std::string_view, 6> REFUSED_SCHEME_NAMES{"file",     "chrome",      "devtools",
                                                               "chrome-extension", "view-source", "chrome-error"};
// Any other non-empty scheme is refused, so ws and ftp fail without being listed anywhere.
constexpr std::array<std::string_view, 5> ALLOWED_SCHEME_NAMES{"http", "https", "about", "data", "blob"};
// Entries must be written as split_url yields hosts: lower case, dotted decimal, no trailing dot.
// Any other spelling here would never match.
constexpr std::array<std::string_view, 3> BLOCKED_HOSTS{"169.254.169.254", "metadata", "metadata.google.internal"};

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& table)
{
    for (std::string_view entry : table)
        if (value == entry)
            return true;
    return false;
}

// Takes both letter cases because split_url tests the scheme before lowering it.
bool is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.'
           || c == '-';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "^[a-z][a-z0-9+.-]*://" on lower-cased text.
bool has_scheme_prefix(std::string_view lower)
{
    if (lower.empty() || !(lower[0] >= 'a' && lower[0] <= 'z'))
        return false;
    std::size_t i = 1;
    while (i < lower.size()
           && ((lower[i] >= 'a' && lower[i] <= 'z') || (lower[i] >= '0' && lower[i] <= '9') || lower[i] == '+'
               || lower[i] == '.' || lower[i] == '-'))
        ++i;
    // For "localhost:3000" the scan stops at the colon and the next three characters are ":30", so
    // a host with a port is not taken for a scheme. At the end of the text substr gives an empty
    // view.
    return lower.substr(i, 3) == "://";
}

std::string strip_trailing_dots(std::string host)
{
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    return host;
}

// Decodes in one pass and never rereads its output, so "%2541" becomes "%41" and not "A". A "%"
// without two hex digits after it is kept as it stands.
std::string percent_decode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && common::hex_digit_value(s[i + 1]) >= 0
            && common::hex_digit_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(common::hex_digit_value(s[i + 1]) * 16 + common::hex_digit_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One part of a numeric IPv4 host: decimal, 0-prefixed octal or 0x-prefixed
// hexadecimal. Nullopt when the part is not a number at all; a value too
// large for 32 bits is reported as 2^32.
std::optional<std::uint64_t> ipv4_part(std::string_view part)
{
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        // A bare "0x" counts as zero.
        if (part.empty())
            return 0;
    } else if (part.size() >= 2 && part[0] == '0') {
        // A lone "0" is too short for this branch and stays decimal.
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
        const int d = common::hex_digit_value(c);
        if (d < 0 || static_cast<unsigned>(d) >= base)
            return std::nullopt;
        value = value * base + static_cast<unsigned>(d);
        // Holding the value at 2^32 keeps the next multiplication within 64 bits however many
        // digits follow, and still leaves it too large for the range checks in parse_ipv4.
        if (value > 0xFFFFFFFFULL)
            value = 0x100000000ULL;
    }
    return value;
}

// NotNumeric leaves the host as a name, Invalid makes split_url refuse the whole URL, and only
// Valid fills the dotted text.
enum class Ipv4 { NotNumeric, Invalid, Valid };

// The browser's reading of a host as an IPv4 address.
Ipv4 parse_ipv4(std::string_view host, std::string& dotted)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    // With five or more parts the last one decides: "1.2.3.4.5" is invalid, while
    // "a.b.c.d.example" is an ordinary name.
    if (parts.empty() || parts.size() > 4)
        return parts.size() > 4 && ipv4_part(parts.back()) ? Ipv4::Invalid : Ipv4::NotNumeric;
    // A host is numeric when its last part is a number.
    if (!ipv4_part(parts.back()))
        return Ipv4::NotNumeric;
    std::vector<std::uint64_t> values;
    // The last part is known to be a number here, so an earlier one that is not, as in "foo.1" or
    // "1..2", makes the host invalid.
    for (std::string_view part : parts) {
        auto v = ipv4_part(part);
        if (!v)
            return Ipv4::Invalid;
        values.push_back(*v);
    }
    std::uint64_t address = 0;
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        if (values[i] > 255)
            return Ipv4::Invalid;
        address |= values[i] << (8 * (3 - i));
    }
    // The last part fills all bytes the earlier ones leave. "169.254.43518" has three values, so
    // 16 bits remain; 43518 is 169 * 256 + 254, which gives 169.254.169.254. A single value gets
    // 32 bits, hence the 64-bit shift below.
    const std::size_t rest_bits = 8 * (5 - values.size());
    if (values.back() >= (std::uint64_t{1} << rest_bits))
        return Ipv4::Invalid;
    address |= values.back();
    dotted = std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "."
             + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
    return Ipv4::Valid;
}

// An IPv6 literal's text as the browser would use it: an IPv4-mapped
// address in dotted form, anything else as written (lower-cased).
std::optional<std::string> canonical_ipv6(const std::string& literal)
{
    in6_addr address{};
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1)
        return std::nullopt;
    static constexpr std::array<unsigned char, 12> MAPPED{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(MAPPED.begin(), MAPPED.end(), address.s6_addr)) {
        const unsigned char* b = address.s6_addr + 12;
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "."
               + std::to_string(b[3]);
    }
    return literal;
}

} // namespace

// Peels the address from the left: scheme, authority, user information, then a bracketed or plain
// host. The views below point into the local text, so whatever goes into the result must be
// copied. Without "//" after the scheme, as in "about:blank", the host stays empty.
std::optional<UrlParts> split_url(std::string_view url)
{
    // The browser drops tabs and line breaks anywhere in an address.
    std::string text;
    for (char c : url)
        if (c != '\t' && c != '\r' && c != '\n')
            text.push_back(c);
    UrlParts parts;
    std::string_view rest = text;
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 && is_alpha(rest[0])) {
        bool valid = true;
        for (std::size_t i = 0; i < colon; ++i)
            valid = valid && is_scheme_char(rest[i]);
        if (valid) {
            parts.scheme = common::lower(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }
    const bool special = parts.scheme == "http" || parts.scheme == "https";
    if (rest.substr(0, 2) != "//")
        return parts;
    rest.remove_prefix(2);
    // For web addresses the browser ends the authority at a backslash too.
    const std::size_t end = rest.find_first_of(special ? "/?#\\" : "/?#");
    std::string_view netloc = rest.substr(0, end);
    // The last "@" counts, since user information may itself contain one.
    if (const std::size_t at = netloc.rfind('@'); at != std::string_view::npos)
        netloc.remove_prefix(at + 1);
    const bool open_bracket = netloc.find('[') != std::string_view::npos;
    const bool close_bracket = netloc.find(']') != std::string_view::npos;
    if (open_bracket != close_bracket)
        return std::nullopt;
    std::string host;
    if (open_bracket) {
        const std::size_t open = netloc.find('[');
        const std::size_t close = netloc.find(']');
        if (close < open)
            return std::nullopt;
        auto literal = canonical_ipv6(common::lower(netloc.substr(open + 1, close - open - 1)));
        if (!literal)
            return std::nullopt;
        parts.host = *literal;
        return parts;
    }
    // The port is cut off before decoding, so an escaped colon does not end the host. Lowering and
    // dot removal come after decoding, so "%4D" ends up as "m" and a final "%2E" is dropped.
    host = common::lower(percent_decode(netloc.substr(0, netloc.find(':'))));
    host = strip_trailing_dots(std::move(host));
    if (special) {
        std::string dotted;
        switch (parse_ipv4(host, dotted)) {
        case Ipv4::Valid:
            host = dotted;
            break;
        case Ipv4::Invalid:
            return std::nullopt;
        case Ipv4::NotNumeric:
            break;
        }
    }
    parts.host = std::move(host);
    return parts;
}

bool is_blocked_host(std::string_view host) { return one_of(host, BLOCKED_HOSTS); }

// inet_pton reads only four-part decimal IPv4, so "2852039166" is recognised only after split_url
// has rewritten it. Brackets must already be gone.
bool is_ip_literal(std::string_view host)
{
    const std::string text(host);
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::string hostname_of_schemeless(std::string_view raw)
{
    std::string_view rest = raw.substr(0, raw.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return common::lower(rest);
        return common::lower(rest.substr(1, close - 1));
    }
    // Cutting at the first colon leaves an empty host for an unbracketed "::1", which
    // normalize_navigation_url then gives https.
    return common::lower(rest.substr(0, rest.find(':')));
}

bool prefer_http_for_host(std::string_view hostname)
{
    const std::string h = strip_trailing_dots(common::lower(hostname));
    return h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "0.0.0.0" || h.starts_with("127.");
}

std::optional<std::string> http_fallback_url(std::string_view https_url)
{
    if (https_url.size() < 8 || common::lower(https_url.substr(0, 8)) != "https://")
        return std::nullopt;
    return "http://" + std::string(https_url.substr(8));
}

std::string normalize_navigation_url(std::string_view url)
{
    const std::string raw = common::strip(url);
    if (raw.empty())
        return {};
    // This comes before the loopback test, so "//localhost" becomes https as well.
    if (raw.starts_with("//"))
        return "https:" + raw;
    const std::string lower = common::lower(raw);
    if (has_scheme_prefix(lower) || lower.starts_with("about:"))
        return raw;
    // "^(https?):(.+)$", case-insensitive: the rest holds no line break.
    if (const std::size_t colon = raw.find(':'); colon == 4 || colon == 5) {
        const std::string scheme = common::lower(std::string_view(raw).substr(0, colon));
        const std::string_view rest = std::string_view(raw).substr(colon + 1);
        if ((scheme == "http" || scheme == "https") && !rest.empty() && rest.find('\n') == std::string_view::npos
            && !rest.starts_with("//")) {
            const std::size_t first = rest.find_first_not_of('/');
            return scheme + "://" + std::string(first == std::string_view::npos ? "" : rest.substr(first));
        }
    }
    const std::string host = hostname_of_schemeless(raw);
    return (prefer_http_for_host(host) ? "http://" : "https://") + raw;
}

std::optional<std::string> validate_navigation_url(std::string_view url)
{
    const std::string raw = common::strip(url);
    if (raw.empty())
        return "url is required";
    const std::string lower = common::lower(raw);
    for (std::string_view prefix : BLOCKED_SCHEMES)
        if (lower.starts_with(prefix))
            return "blocked URL scheme: " + std::string(prefix.substr(0, prefix.size() - 1));
    if (lower.starts_with("chrome-error:"))
        return "blocked URL scheme: chrome-error";
    const auto parts = split_url(normalize_navigation_url(raw));
    if (!parts)
        return "invalid URL";
    if (one_of(parts->scheme, REFUSED_SCHEME_NAMES))
        return "blocked URL scheme: " + parts->scheme;
    if (!parts->scheme.empty() && !one_of(parts->scheme, ALLOWED_SCHEME_NAMES))
        return "blocked URL scheme: " + parts->scheme;
    if (is_blocked_host(parts->host))
        return "blocked host: " + parts->host;
    return std::nullopt;
}

boost::json::object browser_tool_result(std::string_view text, bool is_error) { return tool_result(text, is_error); }

} // namespace quorv_ai_agent_vyn::mcp_os::browser
