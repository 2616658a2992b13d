// The HTTP client's cookie jar.
//
// Cookies are keyed by (domain, path, name) and kept in that order, each
// compared as plain text: a cookie set by hand without a domain comes before
// every cookie a server set for its host. One name may therefore be held
// several times (for different domains or paths). Requests carry one value
// per name, the last in jar order; asking for a value by name alone when
// several are held is a conflict (CookieConflictError), which callers use to
// notice a stale sticky-routing cookie next to a fresh one.
//
// Not thread-safe: used on the thread of the client that owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv_ai_agent_vyn::common {

struct Cookie {
    std::string name;
    std::string value;
    /// Empty: sent to every host. Otherwise the host that set it (host_only)
    /// or the Domain attribute with its leading dot, as the server wrote it.
    std::string domain;
    std::string path = "/";
    bool host_only = false;
    bool secure = false;
    std::optional<std::chrono::system_clock::time_point> expires;
};

class CookieJar {
public:
    /// Sets a cookie from a name and a value; `domain` empty means every host.
    void set(std::string name, std::string value, std::string domain = {}, std::string path = "/");
    /// Every cookie still alive, in jar order.
    std::vector<Cookie> all() const;
    std::size_t size() const;
    /// The value of the one cookie of `name` (optionally restricted to a
    /// domain or path); nullopt when none; CookieConflictError when several
    /// match.
    std::optional<std::string> get(std::string_view name, std::optional<std::string_view> domain = {},
                                   std::optional<std::string_view> path = {}) const;
    /// Removes one cookie; false if it was not there.
    bool remove(std::string_view domain, std::string_view path, std::string_view name);
    /// Removes every cookie of `name`; the number removed.
    std::size_t remove_named(std::string_view name);
    void clear();

    /// The Cookie header for a request to `host` and `path` ("" when no
    /// cookie matches): matching cookies in jar order, one pair per name at
    /// the place of its first cookie with the value of its last, joined by
    /// "; ". Secure cookies only when `secure_channel`.
    std::string header_for(std::string_view host, std::string_view path, bool secure_channel) const;
    /// The same over the whole jar, whatever domain and path.
    std::string header_all() const;

    /// Stores what one Set-Cookie field of a response from `host` to a
    /// request for `request_path` says. Malformed fields and fields whose
    /// Domain does not cover `host` are ignored; an expiry in the past (or a
    /// Max-Age of 0 or less) removes the cookie.
    void store(std::string_view set_cookie, std::string_view host, std::string_view request_path);

private:
    void drop_expired() const;

    // Sorted by (domain, path, name); few entries, so a vector.
    mutable std::vector<Cookie> cookies_;
};

} // namespace quorv_ai_agent_vyn::common
