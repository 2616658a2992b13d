/*
 * Keeps cookies in a vector sorted by domain, path and name, fills it from Set-Cookie fields and
 * builds Cookie header text from it. store() parses a field, works out its scope and expiry, and
 * removes the old entry before it inserts the new one; set() writes an entry directly, with no
 * check against a host. Reading methods call drop_expired() first, so a lapsed cookie is neither
 * counted nor sent. Both header builders leave repeated names to join_one_per_name(). The binary
 * searches in set() and store() rely on the sort order, so an insertion must go where they point.
 */
#include "quorv_ai_agent_vyn/common/net/cookie_jar.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "quorv_ai_agent_vyn/common/net/http_date.hpp"
#include "quorv_ai_agent_vyn/common/net/http_errors.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::common {

namespace {

using SysClock = std::chrono::system_clock;

// Returns references into `c`, so the result must not outlive the cookie. Sorting and duplicate
// checks share this one key, which keeps them in agreement.
auto key(const Cookie& c) { return std::tie(c.domain, c.path, c.name); }

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool is_ip(std::string_view host)
{
    return host.find(':') != std::string_view::npos ||
           std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool domain_matches(const Cookie& c, std::string_view host)
{
    if (c.domain.empty())
        return true;
    if (c.host_only)
        return iequals(c.domain, host);
    std::string_view d = c.domain;
    if (d.front() == '.')
        d.remove_prefix(1);
    if (iequals(d, host))
        return true;
    // The character before the suffix must be a dot. For "a.example.com" (13) and "example.com"
    // (11) that is index 1, a dot, so it matches; "badexample.com" has a "d" there and does not.
    return host.size() > d.size() && host[host.size() - d.size() - 1] == '.' &&
           iequals(host.substr(host.size() - d.size()), d);
}

bool path_matches(std::string_view cookie_path, std::string_view request_path)
{
    if (request_path.empty())
        request_path = "/";
    if (request_path.substr(0, cookie_path.size()) != cookie_path)
        return false;
    // A shared prefix counts only at a segment boundary: "/api" covers "/api" and "/api/x" but not
    // "/apix". A cookie path that ends in a slash already marks its own boundary.
    return request_path.size() == cookie_path.size() || cookie_path.back() == '/' ||
           request_path[cookie_path.size()] == '/';
}

// The path a cookie gets when its field names none: the request path up to its last slash.
// "/api/v1/x?q=/y" gives "/api/v1" because the query is cut first, and "/x" gives "/".
std::string default_path(std::string_view request_path)
{
    auto q = request_path.find('?');
    if (q != std::string_view::npos)
        request_path = request_path.substr(0, q);
    if (request_path.empty() || request_path.front() != '/')
        return "/";
    auto slash = request_path.rfind('/');
    return slash == 0 ? "/" : std::string(request_path.substr(0, slash));
}

// The clock counts nanoseconds in 64 bits, about the years 1678 to 2261. A
// time a server names beyond them is held as the clock's end on its side,
// which keeps it in the past or the future as it was meant.
constexpr std::chrono::seconds::rep CLOCK_LIMIT_S =
    std::chrono::duration_cast<std::chrono::seconds>(SysClock::duration::max()).count() - 1;

SysClock::time_point clock_time(std::chrono::seconds::rep since_epoch)
{
    if (since_epoch > CLOCK_LIMIT_S)
        return SysClock::time_point::max();
    if (since_epoch < -CLOCK_LIMIT_S)
        return SysClock::time_point::min();
    return SysClock::time_point(std::chrono::seconds(since_epoch));
}

// `seconds` after `now`, held within the clock's range as clock_time does.
SysClock::time_point clock_after(SysClock::time_point now, long long seconds)
{
    // Both the offset and the sum must fit: the offset is converted to
    // nanoseconds before it is added.
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The first test also guards the conversion of `seconds` alone. With now_s at 1700000000, an
    // offset of 8000000000 passes it but exceeds the 7523372035 that are left, so the second test
    // catches it.
    if (seconds > CLOCK_LIMIT_S || seconds > CLOCK_LIMIT_S - now_s)
        return SysClock::time_point::max();
    if (seconds < -CLOCK_LIMIT_S || seconds < -CLOCK_LIMIT_S - now_s)
        return SysClock::time_point::min();
    return now + std::chrono::seconds(seconds);
}

// A cookie without an expiry lasts as long as the jar. One that expires exactly now is already
// expired, which is what makes Max-Age=0 a deletion.
bool expired(const Cookie& c, SysClock::time_point now) { return c.expires && *c.expires <= now; }

} // namespace

// Const so that the reading methods can call it; cookies_ is mutable for this. Erasing keeps the
// order of the rest, but invalidates pointers and iterators into the vector.
void CookieJar::drop_expired() const
{
    auto now = SysClock::now();
    std::erase_if(cookies_, [&](const Cookie& c) { return expired(c, now); });
}

void CookieJar::set(std::string name, std::string value, std::string domain, std::string path)
{
    Cookie c{.name = std::move(name), .value = std::move(value), .domain = std::move(domain), .path = std::move(path)};
    auto it = std::lower_bound(cookies_.begin(), cookies_.end(), c,
                               [](const Cookie& a, const Cookie& b) { return key(a) < key(b); });
    // lower_bound gives the first entry not below the new key, so an equal key can only be here.
    // Replacing the whole cookie also clears the old expiry and the secure and host-only flags.
    if (it != cookies_.end() && key(*it) == key(c))
        *it = std::move(c);
    else
        cookies_.insert(it, std::move(c));
}

std::vector<Cookie> CookieJar::all() const
{
    drop_expired();
    return cookies_;
}

std::size_t CookieJar::size() const
{
    drop_expired();
    return cookies_.size();
}

std::optional<std::string> CookieJar::get(std::string_view name, std::optional<std::string_view> domain,
                                          std::optional<std::string_view> path) const
{
    drop_expired();
    std::optional<std::string> found;
    for (const auto& c : cookies_) {
        if (c.name != name || (domain && c.domain != *domain) || (path && c.path != *path))
            continue;
        // A second match is a conflict even when both values are equal, so the scan cannot stop at
        // the first one found.
        if (found)
            throw CookieConflictError(name);
        found = c.value;
    }
    return found;
}

bool CookieJar::remove(std::string_view domain, std::string_view path, std::string_view name)
{
    auto n = std::erase_if(cookies_,
                           [&](const Cookie& c) { return c.domain == domain && c.path == path && c.name == name; });
    return n > 0;
}

std::size_t CookieJar::remove_named(std::string_view name)
{
    return std::erase_if(cookies_, [&](const Cookie& c) { return c.name == name; });
}

void CookieJar::clear() { cookies_.clear(); }

namespace {

std::string join_one_per_name(const std::vector<const Cookie*>& matching)
{
    // The pairs view text inside the jar's cookies, so the jar must not change until the string is
    // built. For b=restored, a=2, b=3, b=1 the first pair is overwritten twice, and the result is
    // "b=1; a=2".
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const Cookie* c : matching) {
        auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == c->name; });
        if (it != pairs.end())
            it->second = c->value;
        else
            pairs.emplace_back(c->name, c->value);
    }
    std::string out;
    for (const auto& [n, v] : pairs) {
        if (!out.empty())
            out += "; ";
        out.append(n).append("=").append(v);
    }
    return out;
}

} // namespace

std::string CookieJar::header_for(std::string_view host, std::string_view path, bool secure_channel) const
{
    drop_expired();
    std::vector<const Cookie*> matching;
    for (const auto& c : cookies_)
        if ((!c.secure || secure_channel) && domain_matches(c, host) && path_matches(c.path, path))
            matching.push_back(&c);
    return join_one_per_name(matching);
}

std::string CookieJar::header_all() const
{
    drop_expired();
    std::vector<const Cookie*> all;
    for (const auto& c : cookies_)
        all.push_back(&c);
    return join_one_per_name(all);
}

void CookieJar::store(std::string_view set_cookie, std::string_view host, std::string_view request_path)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto semi = set_cookie.find(';', start);
        parts.push_back(set_cookie.substr(start, semi == std::string_view::npos ? semi : semi - start));
        if (semi == std::string_view::npos)
            break;
        start = semi + 1;
    }
    auto first = parts.front();
    auto eq = first.find('=');
    // Text without "=" is dropped rather than stored as a cookie with an empty value.
    if (eq == std::string_view::npos)
        return;
    Cookie c;
    c.name = strip(first.substr(0, eq));
    c.value = strip(first.substr(eq + 1));
    if (c.name.empty())
        return;
    std::string host_lc = lower(host);
    c.domain = host_lc;
    c.host_only = true;
    c.path = default_path(request_path);
    std::optional<SysClock::time_point> expires;
    bool have_max_age = false;
    auto now = SysClock::now();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        auto attr = parts[i];
        auto aeq = attr.find('=');
        std::string aname = lower(strip(attr.substr(0, aeq)));
        std::string avalue = aeq == std::string_view::npos ? std::string() : strip(attr.substr(aeq + 1));
        if (aname == "domain" && !avalue.empty()) {
            std::string d = lower(avalue);
            if (d.front() == '.')
                d.erase(0, 1);
            if (d == host_lc)
                continue; // the host itself: stays host-only
            if (is_ip(host_lc))
                return;
            // The probe has a leading dot and is not host-only, so domain_matches applies the
            // suffix rule. A host can thus widen a cookie to its own parent domain but not set one
            // for an unrelated domain.
            Cookie probe{.domain = "." + d};
            if (!domain_matches(probe, host_lc))
                return;
            c.domain = "." + d;
            c.host_only = false;
        } else if (aname == "path") {
            if (!avalue.empty() && avalue.front() == '/')
                c.path = avalue;
        } else if (aname == "max-age") {
            // stoll throws on text without a number and on values beyond long long. The attribute
            // is then ignored and have_max_age stays false, so Expires can still count.
            try {
                long long secs = std::stoll(avalue);
                expires = clock_after(now, secs);
                have_max_age = true;
            } catch (const std::exception&) {
            }
        } else if (aname == "expires" && !have_max_age) {
            if (auto t = parse_http_date(avalue))
                expires = clock_time(*t);
        } else if (aname == "secure") {
            c.secure = true;
        }
    }
    c.expires = expires;
    // Removal comes before the expiry test, so an expired field deletes the stored cookie. It also
    // ensures that the insertion below cannot create a second entry with the same key.
    remove(c.domain, c.path, c.name);
    if (expired(c, now))
        return;
    auto it = std::lower_bound(cookies_.begin(), cookies_.end(), c,
                               [](const Cookie& a, const Cookie& b) { return key(a) < key(b); });
    cookies_.insert(it, std::move(c));
}

} // namespace quorv_ai_agent_vyn::common
