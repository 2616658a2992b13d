#pragma once
// The links of the index page that carry the asset version. The backend
// stamps them when it serves the page itself, the desktop when it renders its
// compiled-in copy at build time: one list, so that both pages bust the same
// caches.
#include <string_view>

namespace quorv_ai_agent_vyn::web {

/// In the order they are stamped: the main style sheet and scripts, then the
/// other scripts.
inline constexpr std::string_view STAMPED_LINKS[] = {
    "/static/app.css",
    "/static/app.js",
    "/static/i18n.js",
    "/static/vendor/marked.min.js",
    "/static/vendor/katex/katex.min.js",
    "/static/vendor/highlight.min.js",
    "/static/vendor/xterm.js",
    "/static/vendor/xterm-addon-fit.js",
    "/static/stt.js",
};

} // namespace quorv_ai_agent_vyn::web
