/*
 * Compiles route patterns into segments, matches requests against them and decides from a
 * request's head whether it gets a finished answer or a handler. `add_route` fills the table while
 * the application is built; for a request, `dispatch` calls `admit`, which runs `match`, then the
 * token check, then the origin check, and `call` awaits the handler that is left. Path parameters
 * are written to the request only once these checks have passed. Handlers travel as pointers into
 * the routes the `App` holds, so the `App` must outlive the requests it is answering.
 */
#include "quorv_ai_agent_vyn/web/http/app.hpp"

#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/web/http/cors.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

constexpr std::string_view TOKEN_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Keeps empty parts, so n slashes give n + 1 parts: "/dir/" yields "", "dir", "" and stays
// distinct from "/dir". The parts are views into `path`, whose characters must outlive them.
std::vector<std::string_view> split_path(std::string_view path)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        // Without a further slash the count is npos - start, still larger than what remains, and
        // substr cuts it to the end of the path.
        out.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool same_secret(std::string_view given, std::string_view token)
{
    // The sizes are compared first because CRYPTO_memcmp reads token.size() bytes from both sides.
    // Its running time does not depend on where the bytes differ.
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

} // namespace

struct App::Route {
    enum class Kind { Literal, Param, Rest };
    struct Segment {
        Kind kind;
        std::string text; // literal text or parameter name
    };
    Method method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;

    bool accepts(Method m) const noexcept { return m == method || (method == Method::Get && m == Method::Head); }

    // Has to name the same methods that `accepts` takes, since it becomes the Allow header of a
    // 405.
    std::string allow() const
    {
        std::string out(method_name(method));
        if (method == Method::Get) out += ", HEAD";
        return out;
    }

    // True when `path` matches; its parameters then replace `params`. Walks
    // the path's segments in place: matching allocates nothing unless the
    // route has parameters to hand over.
    bool matches(std::string_view path, std::vector<std::pair<std::string, std::string>>* params) const
    {
        // Collected apart from `params`, so a route that fails halfway leaves the caller's list
        // untouched.
        std::vector<std::pair<std::string, std::string>> found;
        // Start of the current segment; the path has one segment more than
        // it has slashes.
        std::size_t at = 0;
        // True while the path still has an unread segment. `at` alone cannot tell: after "dir" in
        // "/dir/" it equals the path's length, yet one empty segment is still to come.
        bool left = true;
        for (const Segment& seg : segments) {
            if (!left) return false;
            // Returns without looking at later segments, which relies on `add_route` allowing this
            // kind only at the end. The rest may be empty: "/static/" matches
            // "/static/{path:path}" with "", while "/static" has run out of segments by then and
            // fails.
            if (seg.kind == Kind::Rest) {
                // The rest of the path from this segment on, slashes included.
                if (params) {
                    found.emplace_back(seg.text, std::string(path.substr(at)));
                    *params = std::move(found);
                }
                return true;
            }
            const std::size_t slash = path.find('/', at);
            const std::string_view part =
                path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
            if (seg.kind == Kind::Literal) {
                if (part != seg.text) return false;
            } else {
                // A parameter needs at least one character, so "/api/item/" does not match
                // "/api/item/{id}".
                if (part.empty()) return false;
                if (params) found.emplace_back(seg.text, std::string(part));
            }
            if (slash == std::string_view::npos) {
                left = false;
            } else {
                at = slash + 1;
            }
        }
        // The pattern is used up but the path is not, as with "/health/" against "/health".
        if (left) return false;
        if (params) *params = std::move(found);
        return true;
    }
};

std::string generate_launch_token()
{
    return common::random_chars(43, TOKEN_ALPHABET);
}

App::App(std::string launch_token) : token_(std::move(launch_token))
{
    if (token_.empty()) {
        token_ = generate_launch_token();
    } else if (token_.size() < LAUNCH_TOKEN_MIN_CHARS) {
        throw LaunchTokenError("launch token: shorter than " + std::to_string(LAUNCH_TOKEN_MIN_CHARS) +
                               " characters");
    }
}

void App::add_route(Method method, std::string pattern, Handler handler, RouteOptions options)
{
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("add route " + pattern + ": pattern must start with /");
    // Each route has its own heap object, so handler pointers given out by `match` do not move
    // when `routes_` grows.
    auto route = std::make_shared<Route>();
    route->method = method;
    route->handler = std::move(handler);
    route->options = options;
    std::vector<std::string_view> parts = split_path(pattern);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        // The size test also keeps front() and back() off empty parts, and the first part is
        // always empty because the pattern starts with a slash.
        if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
            std::string_view inner = part.substr(1, part.size() - 2);
            std::size_t colon = inner.find(':');
            // "{id}" becomes a Param named "id" and a final "{path:path}" a Rest named "path";
            // "{p:int}", or ":path" before the last segment, throws.
            if (colon == std::string_view::npos) {
                route->segments.push_back({Route::Kind::Param, std::string(inner)});
            } else if (inner.substr(colon + 1) == "path" && i + 1 == parts.size()) {
                route->segments.push_back({Route::Kind::Rest, std::string(inner.substr(0, colon))});
            } else {
                throw std::invalid_argument("add route " + pattern + ": unsupported parameter " + std::string(part));
            }
        } else if (part.find_first_of("{}") != std::string_view::npos) {
            throw std::invalid_argument("add route " + pattern + ": a parameter must be a whole segment");
        } else {
            route->segments.push_back({Route::Kind::Literal, std::string(part)});
        }
    }
    // Moved only now because `parts` holds views into `pattern` and the error messages above quote
    // it. The route joins the table last, so a rejected pattern leaves the table as it was.
    route->pattern = std::move(pattern);
    routes_.push_back(std::move(route));
}

void App::on_start(std::string failure_text, std::function<asio::awaitable<void>()> step)
{
    start_.push_back({std::move(failure_text), std::move(step)});
}

void App::on_stop(std::string failure_text, std::function<asio::awaitable<void>()> step)
{
    stop_.push_back({std::move(failure_text), std::move(step)});
}

bool App::token_accepted(const Request& request, Access access) const
{
    if (access == Access::Public) return true;
    if (auto given = request.header(LAUNCH_TOKEN_HEADER); given && same_secret(*given, token_)) return true;
    if (access == Access::TokenHeaderOrQuery) {
        // Reached when the header is missing or wrong, so a correct query token is still accepted
        // beside a wrong header.
        if (auto given = request.query(LAUNCH_TOKEN_QUERY); given && same_secret(*given, token_)) return true;
    }
    return false;
}

RouteMatch App::match(Method method, std::string_view path) const
{
    RouteMatch result;
    // The first route that fits the path but not the method. It is only remembered, because a
    // later route for the same path may take the method.
    const Route* partial = nullptr;
    for (const auto& route : routes_) {
        std::vector<std::pair<std::string, std::string>> params;
        if (!route->matches(path, &params)) continue;
        if (route->accepts(method)) {
            result.kind = RouteMatch::Kind::Found;
            result.handler = &route->handler;
            result.access = route->options.access;
            result.check_origin = route->options.check_origin;
            result.params = std::move(params);
            return result;
        }
        if (!partial) partial = route.get();
    }
    if (partial) {
        result.kind = RouteMatch::Kind::MethodNotAllowed;
        result.allow = partial->allow();
        return result;
    }
    // Runs only when no pattern fits the path as given, so a path registered in both forms is not
    // redirected. The root is left out because dropping its slash would leave nothing.
    if (path != "/") {
        std::string other(path);
        if (other.ends_with('/')) {
            other.pop_back();
        } else {
            other += '/';
        }
        for (const auto& route : routes_) {
            if (route->matches(other, nullptr)) {
                result.kind = RouteMatch::Kind::Redirect;
                result.location = std::move(other);
                return result;
            }
        }
    }
    return result;
}

// Sets exactly one of `answer` and `handler`, which `dispatch` relies on. The routing answers come
// before the token check because only a found route says which access it needs.
App::Admission App::admit(Request& request) const
{
    Admission out;
    RouteMatch m = match(request.method, request.path);
    switch (m.kind) {
    case RouteMatch::Kind::Found:
        break;
    case RouteMatch::Kind::MethodNotAllowed:
        out.answer = Response::text("Method Not Allowed", 405);
        out.answer->add_header("Allow", m.allow);
        return out;
    case RouteMatch::Kind::Redirect: {
        // Built from the target as received, so an encoded path stays encoded.
        std::string location = request.target.substr(0, request.target.find('?'));
        if (location.ends_with('/')) {
            location.pop_back();
        } else {
            location += '/';
        }
        if (!request.raw_query.empty()) location += "?" + request.raw_query;
        // Status 307 makes the client repeat the same method and body at the new location.
        out.answer = Response::redirect(std::move(location), 307);
        return out;
    }
    case RouteMatch::Kind::NotFound:
        out.answer = Response::text("Not Found", 404);
        return out;
    }
    if (!token_accepted(request, m.access)) {
        out.answer = Response::json_error("missing or invalid launch token", 401);
        return out;
    }
    if (m.check_origin) {
        if (auto refusal = origin_check(request)) {
            out.answer = std::move(*refusal);
            return out;
        }
    }
    request.path_params = std::move(m.params);
    out.handler = m.handler;
    return out;
}

asio::awaitable<Response> App::call(const Handler& handler, Request& request)
{
    try {
        // Awaited inside the try block, so an HttpError thrown after the handler has suspended is
        // caught too. Other exceptions pass through to the caller.
        co_return co_await handler(request);
    } catch (const HttpError& e) {
        co_return Response::text(e.what(), e.status());
    }
}

asio::awaitable<Response> App::dispatch(Request& request) const
{
    Admission admission = admit(request);
    if (admission.answer) co_return std::move(*admission.answer);
    co_return co_await call(*admission.handler, request);
}

} // namespace quorv_ai_agent_vyn::web
