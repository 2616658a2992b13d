// GET /api/news and GET /api/version: the public content site's two
// documents fetched for the page, which never reaches that site itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace quorv_ai_agent_vyn::web {

/// The public content site the backend reads when nothing else is said.
inline constexpr std::string_view DEFAULT_PUBLIC_CONTENT_BASE = "https://plimo.app";
/// The one variable that replaces it (a local stand-in, for tests and the
/// run command).
inline constexpr std::string_view PUBLIC_CONTENT_BASE_ENV = "PLIMO_PUBLIC_CONTENT_BASE";
/// Each phase of an upstream call (pool, connect, write, each read).
inline constexpr std::chrono::milliseconds PUBLIC_PROXY_TIMEOUT{10000};

/// PUBLIC_CONTENT_BASE_ENV when it is not blank, else the default; trimmed
/// and without trailing "/".
std::string public_content_base();

/// The scheme and authority of `base` ("https://host:port"), for the page's
/// content security policy.
std::string content_origin(std::string_view base);

/// The handler of both routes for the site at `base`. One fresh upstream
/// GET per request to `base` + the request's path, with the request's query
/// (each name once, its last value), Accept ("*/*" when the request has
/// none), User-Agent "vyn/<version>" and the trimmed If-None-Match when
/// not empty; redirects are not followed and nothing else is forwarded.
/// The answer keeps the upstream status and (decoded) body and only its
/// cache-control, content-type ("application/json" when missing) and etag;
/// a 304 has no body. Any failure of the call: 503
/// {"error": "upstream unavailable"} and a warning. Another path: 404
/// {"error": "not found"}; another method (HEAD too): 405
/// {"error": "method not allowed"}.
Handler public_content_proxy(std::string base, std::chrono::milliseconds timeout = PUBLIC_PROXY_TIMEOUT);

} // namespace quorv_ai_agent_vyn::web
