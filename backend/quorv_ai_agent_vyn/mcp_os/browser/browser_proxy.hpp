// The workspace browser's one way out to the network: an HTTP proxy on the
// loopback interface, inside this process, through which Chromium opens
// every connection (plain http requests and their WebSocket upgrades
// forwarded, https and wss tunnelled with CONNECT, never decrypted).
//
// A page's own requests (images, scripts, fetches, style sheets, sockets)
// never pass the document check of the DevTools hooks, and a name may
// answer one address to a check and another to the connection. So the proxy
// judges the address it actually connects to: the host is resolved once,
// by the web tools' address guard, and only the addresses it approves are
// dialled. The browser's rules hold: its pages may be local or on the LAN,
// never the link-local range or a metadata service, by name or by address.
//
// Only the browser it was started for may use it: a connection is served
// only when the socket that opened it belongs to a process of that
// Chromium's session (Chromium is started as a session leader, every process
// it starts stays in that session, and no other process can join it); any
// other client is closed unanswered. The check looks at the browser's own
// processes only (browser_client_check.hpp), and refusals are logged once
// per interval with their count.
//
// Chromium's own services (updates, sign-in, form and hint services) are
// not reached through it unless a page or tool of this browser asked for
// their host: what flags cannot turn off never leaves the machine.
//
// Bodies of a known length and tunnels move from socket to socket through
// a pipe (splice), never copied through this process.
//
// Loop-only: start, admit_session and stop run on the executor's thread;
// name resolution and the /proc look-ups run on the worker pool when one is
// given. No thread per connection; buffers are bounded; idle and half-closed
// connections end by themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace quorv_ai_agent_vyn::common {
class WorkerPool;
}

namespace quorv_ai_agent_vyn::mcp_os::browser {

/// The header of the proxy's own answers (never passed on from a server):
/// the network error, as the DevTools protocol names it ("BlockedByClient",
/// "NameNotResolved", "ConnectionRefused", "TimedOut", ...), that stands for
/// a connection the proxy refused or could not make. The browser fails a
/// document with it, so that a navigation reports what a direct connection
/// would have.
inline constexpr std::string_view PROXY_ERROR_HEADER = "X-Plimo-Proxy-Error";

struct BrowserProxyOptions {
    /// Names the browser in log lines.
    std::string workspace_id;
    /// Name resolution and the client check; null: done in place.
    common::WorkerPool* workers = nullptr;
    /// A request, response or tunnel that moves no byte for this long ends.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
    /// A kept-alive connection waiting for its next request.
    std::chrono::steady_clock::duration keep_alive_timeout = std::chrono::seconds(60);
    /// A tunnel one side of which has finished sending.
    std::chrono::steady_clock::duration half_close_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(15);
    /// Connections beyond this are closed at once.
    std::size_t max_connections = 256;
    /// The first refused client is logged at once; those after it, as one
    /// line with their count at the end of each such interval (and at stop).
    std::chrono::steady_clock::duration refusal_log_interval = std::chrono::seconds(10);
    /// How long a connection to one of Chromium's service hosts waits for a
    /// page's request to name that host (its announcement travels apart from
    /// the connection) before it is refused.
    std::chrono::steady_clock::duration unasked_grace = std::chrono::seconds(2);
};

/// True for a host (lower case) that Chromium's own services call: update,
/// component, sign-in, form, hint and safe-browsing endpoints.
[[nodiscard]] bool is_browser_service_host(std::string_view host);

class BrowserProxy {
public:
    /// Listens on 127.0.0.1 at a free port. Serves no one until
    /// admit_session.
    static std::unique_ptr<BrowserProxy> start(boost::asio::any_io_executor executor, BrowserProxyOptions options);
    /// Stops it.
    ~BrowserProxy();
    BrowserProxy(const BrowserProxy&) = delete;
    BrowserProxy& operator=(const BrowserProxy&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    /// From now on, connections from processes of session `sid` (the
    /// browser's process id) are served.
    void admit_session(int sid);
    /// A page or tool of the browser asked for `host` (a document, a
    /// request): connections to it are the page's, whatever its name.
    void expect_host(std::string_view host);
    /// Closes the listener and every connection; idempotent.
    void stop();

    /// Connections open now, and clients refused since the start.
    [[nodiscard]] std::size_t open_connections() const noexcept;
    [[nodiscard]] std::size_t refused_clients() const noexcept;
    /// Walks of the browser's whole process tree the client check has made.
    [[nodiscard]] std::uint64_t process_tree_walks() const;

    struct State;

private:
    explicit BrowserProxy(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace quorv_ai_agent_vyn::mcp_os::browser
