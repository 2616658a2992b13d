// Cross-origin answers for the desktop page, and the origin check that
// guards every state-changing route against cross-site requests.
#pragma once

#include <optional>
#include <string_view>

#include "quorv_ai_agent_vyn/web/http/http.hpp"

namespace quorv_ai_agent_vyn::web {

/// True when `origin`, with every trailing "/" removed and in lower case,
/// is one of DESKTOP_ORIGINS. White space is not trimmed.
bool is_desktop_origin(std::string_view origin);

/// The cross-origin fields for `origin`: Allow-Origin (the origin as
/// received), Allow-Credentials and Vary; for a preflight also
/// Allow-Methods, Allow-Headers (Content-Type and the launch token header)
/// and Max-Age.
Headers cors_headers(std::string_view origin, bool preflight);

/// The layer that answers the desktop page across origins. It touches only
/// requests whose first Origin field is a desktop origin: their preflights
/// it answers itself, every other answer gains the three fields. Stateless.
class DesktopCorsMiddleware {
public:
    /// The first Origin field of `request` if it is a desktop origin.
    static std::optional<std::string_view> desktop_origin(const Request& request);
    /// The preflight answer for `request` (204 with the six fields, empty
    /// body) when it is an OPTIONS request from a desktop origin; the path
    /// is not looked at.
    static std::optional<Response> preflight(const Request& request);
    /// Appends the three fields to an answer's head for a desktop-origin
    /// request; fields already present stay (so a compressed answer carries
    /// two Vary fields).
    static void decorate(const Request& request, Headers& response_headers);
};

/// The cross-site guard: a request passes when it has no Origin (or only
/// white space), a desktop Origin, or an http/https Origin whose authority,
/// in lower case and exactly as written, equals the Host field. Everything
/// else, malformed origins included, is refused. Reads only Origin and Host.
bool origin_allowed(const Request& request);

/// nullopt when origin_allowed, otherwise the refusal: 403
/// {"error": "origin check failed"}. Every POST and DELETE route calls it
/// first and returns the refusal unchanged.
std::optional<Response> origin_check(const Request& request);

} // namespace quorv_ai_agent_vyn::web
