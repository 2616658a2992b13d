#include "desktop/app/page_scripts.hpp"

#include <cstdio>

namespace plimo::desktop {

std::string js_string(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        // "<" escaped keeps "</script>" out of the text wherever it is put.
        case '<': out += "\\u003c"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    // U+2028 and U+2029 end a line in older script parsers.
    for (std::size_t at; (at = out.find("\xe2\x80\xa8")) != std::string::npos;) out.replace(at, 3, "\\u2028");
    for (std::size_t at; (at = out.find("\xe2\x80\xa9")) != std::string::npos;) out.replace(at, 3, "\\u2029");
    return out + "\"";
}

std::string initialization_script(std::string_view backend_url, std::string_view launch_token)
{
    return "window.__VYN_BACKEND__ = " + js_string(backend_url) + "; window.__VYN_UI_ORIGIN__ = " +
           js_string(PAGE_HTTP_ORIGIN) + "; window.__PLIMO_LAUNCH_TOKEN__ = " + js_string(launch_token) + ";";
}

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
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

} // namespace plimo::desktop
