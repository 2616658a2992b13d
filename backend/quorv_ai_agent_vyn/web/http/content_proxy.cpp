/*
 * Relays GET requests for a short list of paths to a configured base URL and passes back the
 * status, the body and a few headers. `public_content_base` picks the base, and
 * `public_content_proxy` turns a base and a timeout into a route handler. The handler checks path
 * and method before it contacts the upstream, then maps a failed exchange to a 503. It keeps no
 * state between requests beyond the base and the timeout.
 */
#include "quorv_ai_agent_vyn/web/http/content_proxy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/web/http/server_log.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

// Compared with the whole request path, so nothing but these exact strings is ever appended to the
// base.
constexpr std::string_view PROXIED_PATHS[] = {"/api/version", "/api/news"};

std::string without_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

// The request's query parameters, each name once (where it first came) with
// the last value given for it.
std::vector<std::pair<std::string, std::string>> last_values(std::string_view raw_query)
{
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw_query.empty()) {
        const std::size_t amp = raw_query.find('&');
        const std::string_view pair = raw_query.substr(0, amp);
        raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        std::string name = percent_decode(pair.substr(0, eq), PlusSign::Blank);
        std::string value =
            eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), PlusSign::Blank);
        // Names are compared after decoding, so "%61=1&b=2&a=3" gives a=3, then b=2: the first
        // position with the last value.
        auto same = std::find_if(out.begin(), out.end(), [&name](const auto& kv) { return kv.first == name; });
        if (same != out.end()) {
            same->second = std::move(value);
        } else {
            out.emplace_back(std::move(name), std::move(value));
        }
    }
    return out;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 127 can be where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::string public_content_base()
{
    const char* env = std::getenv(std::string(PUBLIC_CONTENT_BASE_ENV).c_str());
    // An unset variable and a value of nothing but slashes both end up empty here and fall back to
    // the default.
    std::string base = without_trailing_slashes(common::strip_view(env ? env : ""));
    return base.empty() ? std::string(DEFAULT_PUBLIC_CONTENT_BASE) : base;
}

std::string content_origin(std::string_view base)
{
    const std::size_t scheme_end = base.find("://");
    if (scheme_end == std::string_view::npos) return without_trailing_slashes(base);
    const std::size_t path_start = base.find_first_of("/?#", scheme_end + 3);
    return std::string(base.substr(0, path_start));
}

Handler public_content_proxy(std::string base, std::chrono::milliseconds timeout)
{
    // Each proxied path starts with a slash, so trimming the base keeps `base + path` from
    // doubling it.
    base = without_trailing_slashes(base);
    return [base, timeout](Request& request) -> asio::awaitable<Response> {
        const std::string path = request.path;
        if (std::find(std::begin(PROXIED_PATHS), std::end(PROXIED_PATHS), path) == std::end(PROXIED_PATHS))
            co_return Response::json(boost::json::object{{"error", "not found"}}, 404);
        if (request.method != Method::Get)
            co_return Response::json(boost::json::object{{"error", "method not allowed"}}, 405);

        common::HttpRequest upstream{.method = "GET", .url = base + path, .query = last_values(request.raw_query)};
        // The upstream headers are built anew; of the caller's own, only Accept and If-None-Match
        // are copied.
        const std::string accept(request.header("accept").value_or(""));
        upstream.headers.add("Accept", accept.empty() ? "*/*" : accept);
        upstream.headers.add("User-Agent", "vyn/" PLIMO_VERSION);
        // Passing the caller's validator on lets the upstream answer 304, which is handled below.
        const std::string if_none_match = common::strip(request.header("if-none-match").value_or(""));
        if (!if_none_match.empty()) upstream.headers.add("If-None-Match", if_none_match);
        upstream.redirects = common::Redirects::DoNotFollow;

        common::HttpResponse answer;
        std::optional<std::string> failure;
        {
            common::HttpClient client(request.loop,
                                      common::HttpClientOptions{.timeouts = common::HttpTimeouts::all(timeout)});
            try {
                answer = co_await client.request(std::move(upstream));
            } catch (const std::exception& e) {
                // Cancellation must reach whoever asked for it; treated as a failure, it would
                // become a 503 and the coroutine would carry on.
                if (common::is_cancellation(e)) throw;
                // Only noted here, so that the client is closed before the failure is logged and
                // answered.
                failure = e.what();
            }
            client.close();
        }
        if (failure) {
            // The cause goes to the log alone; the caller gets a fixed text.
            web_server_log()->warn("public api proxy failed path={} err={}", path, *failure);
            co_return Response::json(boost::json::object{{"error", "upstream unavailable"}}, 503);
        }

        std::optional<std::string> content_type;
        Headers kept;
        for (const auto& [name, value] : answer.headers) {
            // Header names are case-insensitive, so they are lowered before comparison. If
            // Content-Type is repeated, the last one counts.
            const std::string key = lower(name);
            if (key == "content-type") {
                content_type = value;
            } else if (key == "cache-control" || key == "etag") {
                kept.emplace_back(key, value);
            }
        }
        Response out;
        out.status = answer.status;
        // A 304 has no body, so its content type is passed on only if the upstream sent one. Other
        // answers fall back to "application/json" when it is missing.
        if (answer.status == 304) {
            if (content_type) out.headers.emplace_back("content-type", *content_type);
        } else {
            out.headers.emplace_back("content-type", with_charset(content_type.value_or("application/json")));
            out.body = std::move(answer.body);
        }
        out.headers.insert(out.headers.end(), kept.begin(), kept.end());
        co_return out;
    };
}

} // namespace quorv_ai_agent_vyn::web
