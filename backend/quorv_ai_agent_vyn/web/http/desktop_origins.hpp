// The page origins under which the desktop shell's webview loads the UI.
//
// The backend answers these origins across origins (cross-origin headers and
// preflights) and accepts them in its origin check; the desktop shell loads
// its page under exactly these. Both programs include this header so the two
// sets cannot drift apart. Lower case, no trailing slash.
#pragma once

#include <array>
#include <string_view>

namespace quorv_ai_agent_vyn::web {

/// The desktop shell's own URI scheme (registered as secure and CORS-enabled).
inline constexpr std::string_view DESKTOP_SCHEME = "plimo";
/// Host name of the page in the host-name form some webviews use.
inline constexpr std::string_view DESKTOP_PAGE_HOST = "plimo.localhost";

inline constexpr std::array<std::string_view, 3> DESKTOP_ORIGINS = {
    "plimo://localhost",
    "http://plimo.localhost",
    "https://plimo.localhost",
};

} // namespace quorv_ai_agent_vyn::web
