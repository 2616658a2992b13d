// The web UI served by the backend itself: the page at GET / (a template
// stamped per request) and its files at GET /static/{path}, both from the
// application's static folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace quorv_ai_agent_vyn::web {

/// The three main files, whose newest change stamps the asset version and
/// which are cached for a year even without "?v=".
inline constexpr std::string_view VERSIONED_ASSETS[] = {"app.js", "app.css", "i18n.js"};

/// The version, "-" and the newest modification time (whole seconds, the
/// fraction dropped) of the versioned assets that are regular files in
/// `static_dir`; "0" in place of the time when there is none, or when one
/// of them cannot be examined.
std::string static_asset_version(const std::filesystem::path& static_dir);

/// The page's content security policy, naming `content_origin` (the public
/// content site) beside 'self' in connect-src.
std::string page_security_policy(std::string_view content_origin);

/// GET /: the template "index.html" of `static_dir`, read afresh on every
/// request, with the links of the main style sheet and scripts stamped
/// "?v=<asset version>", "__VYN_VERSION__" the version and
/// "__PLIMO_DESKTOP_FLAG__" "1" exactly when PLIMO_DESKTOP is "1" (else
/// "0"); no-store and the policy above. A template that cannot be read, or
/// is not UTF-8, fails the request (500).
Handler index_handler(std::filesystem::path static_dir, std::string content_origin);

/// GET /static/{path:path}: a regular file inside `static_dir` (as it
/// resolves at this request, links followed) with its content type by
/// suffix, its cache rule and its entity tag (modification time in
/// nanoseconds and size, lower-case hexadecimal, joined by "-", in double
/// quotes); an If-None-Match equal to the
/// tag (blanks around it trimmed; no lists, no weak tags) gives 304 with the
/// cache rule and the tag alone. Anything else (outside the folder, a
/// directory, missing, a NUL in the path) is 404 with an empty body.
Handler static_handler(std::filesystem::path static_dir);

} // namespace quorv_ai_agent_vyn::web
