/*
 * Builds two strings for the embedded page: the script that defines its bridge object, and its
 * content policy with the backend's origin filled in.
 */
#include "desktop/app/page_scripts.hpp"

namespace plimo::desktop {

// Without the channel the script returns early and window.__PLIMO_BRIDGE__ stays undefined.
// String() turns arguments into text before they are posted, and [].concat accepts one path or an
// array: revealItems('/a') and revealItems(['/a']) both post ['/a']. The command names and fields
// must match those of BridgeCall.
std::string bridge_script()
{
    // The channel object is taken once, so a page script that later replaces
    // window.webkit cannot reroute the bridge's calls.
    return "(() => {"
           " const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers." +
           std::string(BRIDGE_CHANNEL) +
           ";"
           " if (!channel) return;"
           " const post = (message) => channel.postMessage(message);"
           " const bridge = Object.freeze({"
           " openUrl: (url) => post({ command: 'open_url', url: String(url) }),"
           " openPath: (path) => post({ command: 'open_path', path: String(path) }),"
           " revealItems: (paths) => post({ command: 'reveal', paths: [].concat(paths).map(String) }),"
           " });"
           " Object.defineProperty(window, '__PLIMO_BRIDGE__', { value: bridge, writable: false, configurable: false });"
           " })();";
}

std::string page_policy(std::string_view backend_origin)
{
    const std::string backend(backend_origin);
    const std::string directives[] = {
        "default-src 'self'",
        "script-src 'self' 'unsafe-inline'",
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: blob: " + backend,
        "font-src 'self' data:",
        "media-src 'self' blob: data:",
        "connect-src 'self' " + backend,
        "frame-src 'none'",
        "object-src 'none'",
        "base-uri 'self'",
        "form-action 'self'",
    };
    std::string out;
    for (const auto& d : directives) {
        // The separator goes before every directive but the first, so the policy has no trailing
        // "; ".
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

} // namespace plimo::desktop
