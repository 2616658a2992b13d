// What the window gives the embedded page besides its files and its
// initialization script: the bridge the page calls and the page's content
// policy.
#pragma once

#include <string>
#include <string_view>

namespace plimo::desktop {

/// The address the window loads; every page it shows lies under it.
inline constexpr std::string_view PAGE_ENTRY = "plimo://localhost/index.html";
/// The origin of the embedded pages, with the "/" that starts their paths.
inline constexpr std::string_view PAGE_PREFIX = "plimo://localhost/";
/// The name of the bridge's script message channel.
inline constexpr std::string_view BRIDGE_CHANNEL = "plimo";

/// Defines window.__PLIMO_BRIDGE__ (openUrl, openPath, revealItems), whose
/// calls go to the desktop over the bridge channel and return promises.
std::string bridge_script();

/// The page's content policy: the backend's page policy with the backend's
/// origin added to connect-src (the page's requests and event streams) and
/// img-src (file previews are images from the backend).
std::string page_policy(std::string_view backend_origin);

} // namespace plimo::desktop
