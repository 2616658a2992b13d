/*
 * Decides from a request's Origin whether it comes from the desktop page, gives that page its
 * cross-origin answers, and refuses cross-site requests. Both halves read the first Origin field
 * through first_origin and test it with is_desktop_origin. The middleware answers preflights
 * itself and appends fields to other answers, while origin_check turns a refusal by origin_allowed
 * into a 403. Nothing is kept between calls. The guard strips white space first and the middleware
 * does not, so a padded desktop origin passes the guard but gains no cross-origin fields.
 */
#include "quorv_ai_agent_vyn/web/http/cors.hpp"

#include <algorithm>
#include <string>

#include <arpa/inet.h>

#include "quorv_ai_agent_vyn/web/http/app.hpp"
#include "quorv_ai_agent_vyn/web/http/desktop_origins.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

// Header values are ISO-8859-1 text: lower case and white space follow that
// character set, so "À" and "à" are one letter and NBSP is white space.
char latin1_lower(char c) noexcept
{
    auto u = static_cast<unsigned char>(c);
    // Capitals lie 0x20 below their small letters, so 0xC0 becomes 0xE0. 0xD7 is the
    // multiplication sign in the middle of the capitals and has no lower case.
    if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) return static_cast<char>(u + 0x20);
    return c;
}

std::string latin1_lower(std::string_view s)
{
    std::string out(s);
    // The lambda selects the char overload; the bare function name would be ambiguous here.
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return latin1_lower(c); });
    return out;
}

bool latin1_space(char c) noexcept
{
    auto u = static_cast<unsigned char>(c);
    // Besides the ASCII blanks this takes the separators 0x1C to 0x1F, next line (0x85) and the
    // no-break space (0xA0).
    return (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x20) || u == 0x85 || u == 0xA0;
}

std::string_view strip(std::string_view s) noexcept
{
    while (!s.empty() && latin1_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && latin1_space(s.back())) s.remove_suffix(1);
    return s;
}

bool ascii_alpha(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A bracketed host must be an IPv6 address or an IPvFuture literal
// ("v1.x"); anything else makes the URL malformed.
bool valid_bracketed_host(std::string_view host)
{
    if (!host.empty() && (host.front() == 'v' || host.front() == 'V')) {
        std::size_t dot = host.find('.');
        // In "v1.x" the dot is at index 2. An index below 2 means no hex digit after the "v", and
        // a dot at the end means no address after it.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 >= host.size()) return false;
        return std::all_of(host.begin() + 1, host.begin() + static_cast<std::ptrdiff_t>(dot),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    }
    // A zone is cut off before the check, so "fe80::1%eth0" is tested as "fe80::1". The copy gives
    // inet_pton the terminating null it needs.
    std::string addr(host.substr(0, host.find('%')));
    unsigned char buf[16];
    return inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

struct SplitOrigin {
    std::string scheme; // lower case
    std::string authority;
};

// Splits an origin into scheme and authority the way a URL parser does;
// nullopt when the URL is malformed (unbalanced or invalid brackets).
std::optional<SplitOrigin> split_origin(std::string_view text)
{
    std::string url;
    // Tabs and line breaks are dropped wherever they stand, then leading blanks and control
    // characters, before the text is split.
    for (char c : text) {
        if (c != '\t' && c != '\r' && c != '\n') url += c;
    }
    std::size_t lead = 0;
    while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
    url.erase(0, lead);

    SplitOrigin out;
    std::string_view rest = url;
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 && ascii_alpha(rest[0])) {
        std::string_view scheme = rest.substr(0, colon);
        bool ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        });
        // If the text before the colon is no valid scheme, `rest` keeps it, and the "//" test
        // below fails. "localhost:8000" does yield a scheme, "localhost", but no authority.
        if (ok) {
            out.scheme = latin1_lower(scheme);
            rest.remove_prefix(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
        bool open = netloc.find('[') != std::string_view::npos;
        bool close = netloc.find(']') != std::string_view::npos;
        if (open != close) return std::nullopt;
        if (open) {
            // User information ends at the last "@", and the brackets are looked for after it.
            // Brackets found just in the user part therefore make the URL malformed.
            std::string_view host = netloc.substr(netloc.rfind('@') == std::string_view::npos ? 0 : netloc.rfind('@') + 1);
            std::size_t a = host.find('[');
            std::size_t b = host.find(']');
            if (a == std::string_view::npos || b == std::string_view::npos || b < a) return std::nullopt;
            if (!valid_bracketed_host(host.substr(a + 1, b - a - 1))) return std::nullopt;
        }
        // User information is kept, so "user@host" does not equal a Host of "host".
        out.authority = latin1_lower(netloc);
    }
    return out;
}

std::optional<std::string_view> first_origin(const Request& request)
{
    return request.header("origin");
}

} // namespace

bool is_desktop_origin(std::string_view origin)
{
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    std::string lowered = latin1_lower(origin);
    return std::find(DESKTOP_ORIGINS.begin(), DESKTOP_ORIGINS.end(), lowered) != DESKTOP_ORIGINS.end();
}

Headers cors_headers(std::string_view origin, bool preflight)
{
    // Browsers refuse "*" together with credentials, so the origin itself is echoed. As the answer
    // then depends on the origin, Vary keeps caches from handing it to another one.
    Headers out = {
        {"Access-Control-Allow-Origin", std::string(origin)},
        {"Access-Control-Allow-Credentials", "true"},
        {"Vary", "Origin"},
    };
    if (preflight) {
        out.emplace_back("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        out.emplace_back("Access-Control-Allow-Headers", "Content-Type, " + std::string(LAUNCH_TOKEN_HEADER));
        out.emplace_back("Access-Control-Max-Age", "600");
    }
    return out;
}

std::optional<std::string_view> DesktopCorsMiddleware::desktop_origin(const Request& request)
{
    auto origin = first_origin(request);
    if (!origin || !is_desktop_origin(*origin)) return std::nullopt;
    return origin;
}

std::optional<Response> DesktopCorsMiddleware::preflight(const Request& request)
{
    auto origin = desktop_origin(request);
    // The method is compared in upper case; the parser keeps unknown
    // methods as sent.
    if (!origin || latin1_lower(request.method_text) != "options") return std::nullopt;
    Response r = Response::empty(204);
    // Assigned rather than appended, so the answer has these six fields and no others.
    r.headers = cors_headers(*origin, true);
    return r;
}

void DesktopCorsMiddleware::decorate(const Request& request, Headers& response_headers)
{
    auto origin = desktop_origin(request);
    if (!origin) return;
    for (auto& h : cors_headers(*origin, false)) response_headers.push_back(std::move(h));
}

bool origin_allowed(const Request& request)
{
    std::string_view origin = strip(first_origin(request).value_or(""));
    if (origin.empty()) return true;
    if (is_desktop_origin(origin)) return true;
    auto split = split_origin(origin);
    // "null" fails here because it has no scheme.
    if (!split || (split->scheme != "http" && split->scheme != "https")) return false;
    std::string host = latin1_lower(strip(request.header("host").value_or("")));
    return !split->authority.empty() && split->authority == host;
}

std::optional<Response> origin_check(const Request& request)
{
    if (origin_allowed(request)) return std::nullopt;
    return Response::json_error("origin check failed", 403);
}

} // namespace quorv_ai_agent_vyn::web
