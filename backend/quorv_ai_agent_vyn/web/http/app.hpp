// The web application: its route table, its launch token and its start and
// stop steps. Subsystems add routes and steps while the application is
// built; the HTTP server (server.hpp) runs it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/web/http/http.hpp"

namespace quorv_ai_agent_vyn::web {

/// A route handler: a coroutine on the event loop that takes the request and
/// answers it. It may throw HttpError for a plain-text error answer; any
/// other exception becomes the server's 500 answer.
using Handler = std::function<asio::awaitable<Response>(Request&)>;

/// Who may call a route.
enum class Access {
    /// Only with the launch token in the X-Plimo-Token header.
    Token,
    /// With the token in the header or in the `token` query parameter: for
    /// event streams and other requests a page cannot add headers to.
    TokenHeaderOrQuery,
    /// Anyone who passes the Host check (the UI page and its static files).
    Public,
};

struct RouteOptions {
    Access access = Access::Token;
    /// Refuse a cross-site request (origin_check, cors.hpp) from its head,
    /// before its body is read.
    bool check_origin = false;
};

/// The launch token's names on the wire and in the environment.
inline constexpr std::string_view LAUNCH_TOKEN_HEADER = "X-Plimo-Token";
inline constexpr std::string_view LAUNCH_TOKEN_QUERY = "token";
inline constexpr std::string_view LAUNCH_TOKEN_ENV = "PLIMO_LAUNCH_TOKEN";
/// A token given from outside must be at least this long (it is compared as
/// text; 22 characters of a 62-letter alphabet carry 128 bits).
inline constexpr std::size_t LAUNCH_TOKEN_MIN_CHARS = 22;

/// A token from the environment that is too short to be a secret.
class LaunchTokenError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// A fresh random launch token (43 letters and digits, about 256 bits).
std::string generate_launch_token();

/// The result of matching a method and a decoded path against the table.
struct RouteMatch {
    enum class Kind { Found, MethodNotAllowed, Redirect, NotFound };
    Kind kind = Kind::NotFound;
    /// Found: the route's handler, access and path parameters.
    const Handler* handler = nullptr;
    Access access = Access::Token;
    bool check_origin = false;
    std::vector<std::pair<std::string, std::string>> params;
    /// MethodNotAllowed: the Allow header's value ("GET, HEAD").
    std::string allow;
    /// Redirect: the path with its trailing "/" added or removed.
    std::string location;
};

/// One step of the application's start or stop. `failure_text` is the
/// log text of a failure, with "%s" for the error's message.
struct LifecycleStep {
    std::string failure_text;
    std::function<asio::awaitable<void>()> run;
};

/// Route table and lifecycle of one application. Built on one thread before
/// serving, read-only while it serves.
class App {
public:
    /// `launch_token`: the secret every non-public route requires; empty
    /// makes a fresh one. Throws LaunchTokenError for one shorter than
    /// LAUNCH_TOKEN_MIN_CHARS.
    explicit App(std::string launch_token = {});

    /// Adds a route; routes are matched in the order added. `pattern` is a
    /// path whose segments may be "{name}" (one segment) or, as the last,
    /// "{name:path}" (the rest, slashes included). A GET route answers HEAD
    /// as well.
    void add_route(Method method, std::string pattern, Handler handler, RouteOptions options = {});

    /// Runs before the first request; a failure is logged at warning level
    /// and serving goes on.
    void on_start(std::string failure_text, std::function<asio::awaitable<void>()> step);
    /// Runs after serving has ended (also when it ended in an error), in the
    /// order added; each step has its own guard: a failure is logged at debug
    /// level and the next step runs.
    void on_stop(std::string failure_text, std::function<asio::awaitable<void>()> step);

    const std::vector<LifecycleStep>& start_steps() const noexcept { return start_; }
    const std::vector<LifecycleStep>& stop_steps() const noexcept { return stop_; }

    const std::string& launch_token() const noexcept { return token_; }
    /// True when `request` carries the launch token where `access` allows
    /// it (always true for Public).
    bool token_accepted(const Request& request, Access access) const;

    /// Largest request body accepted (413 beyond it).
    std::size_t max_body_bytes = std::size_t{64} << 20;

    RouteMatch match(Method method, std::string_view path) const;

    /// What the request's head alone decides: the routing layer's answer
    /// (404, 405 with Allow, 307 slash redirect, 401) in `answer`, or the
    /// route's handler, with `request.path_params` filled in. Reads no body,
    /// so the server can refuse a request before its body arrives.
    struct Admission {
        const Handler* handler = nullptr;
        std::optional<Response> answer;
    };
    Admission admit(Request& request) const;
    /// Runs an admitted handler, mapping HttpError to its plain-text answer.
    static asio::awaitable<Response> call(const Handler& handler, Request& request);

    /// Routing, launch-token check and HttpError mapping: the innermost
    /// layers (admit, then call).
    asio::awaitable<Response> dispatch(Request& request) const;

private:
    struct Route;
    std::vector<std::shared_ptr<const Route>> routes_;
    std::vector<LifecycleStep> start_;
    std::vector<LifecycleStep> stop_;
    std::string token_;
};

} // namespace quorv_ai_agent_vyn::web
