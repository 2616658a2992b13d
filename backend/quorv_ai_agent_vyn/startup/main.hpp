// The backend's start-up: guards, command line, and the two commands `serve`
// (the local web server and tool host, until it is stopped) and `doctor`
// (the offline health report).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorv_ai_agent_vyn/dictation/stt.hpp"

namespace quorv_ai_agent_vyn {

/// Runs the program with `args` (the arguments after the program name) and
/// returns the process exit status: 0 normal stop, help, or the desktop
/// parent gone; 1 lock held by another backend, a bad PLIMO_WEB_PORT or an
/// unhandled start-up failure; 2 command-line error; 3 the HTTP server could
/// not start; 73 bundle version mismatch; for `doctor` its result. A stop by
/// SIGTERM ends the process by that signal after the lock is released.
int main(const std::vector<std::string>& args);

/// What the HTTP server is started with.
struct ServeSettings {
    std::string host = "127.0.0.1";
    std::int64_t port = 0;
    std::string log_level = "warning";
    std::chrono::milliseconds timeout_graceful_shutdown{3000};
    /// The speech settings, read once at start.
    stt::SttSettings stt;
};

/// Why the HTTP server stopped.
enum class ServeStop { Interrupt, Terminate, Requested };

/// The HTTP server could not bind or the web application could not start.
class ServeStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Runs the web application until the server stops (the hand-over from
/// start-up to the web server). `while_starting` runs once on the server's
/// worker pool while it starts; `before_listen` once the application is
/// built, before the port opens, and what it throws ends the start
/// unchanged; `once_listening` once on the pool as soon as the port is open.
/// Throws ServeStartError.
ServeStop serve_web_app(const ServeSettings& settings, std::string_view router_url,
                        std::function<void()> while_starting = {}, std::function<void()> before_listen = {},
                        std::function<void()> once_listening = {});

/// The default of --host: PLIMO_WEB_HOST, else VYN_WEB_HOST (trimmed), else
/// "127.0.0.1".
[[nodiscard]] std::string default_host();

} // namespace quorv_ai_agent_vyn
