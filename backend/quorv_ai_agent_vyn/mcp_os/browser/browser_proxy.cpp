// The browser's proxy: the client check, the address verdict, the forwarded
// requests and the tunnels.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_log.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_proxy.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_url.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/address_guard.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// A request's or response's head; Chromium's own stay far below.
constexpr std::uint32_t HEAD_LIMIT = 64 * 1024;
// What one read moves at most, per direction.
constexpr std::size_t PIECE = 16 * 1024;

// --- The client check --------------------------------------------------------

// The kernel's text of an IPv4 endpoint in /proc/net/tcp: the address as
// the host reads its four bytes, then the port.
std::string proc_endpoint(const tcp::endpoint& endpoint)
{
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::uint32_t raw = 0;
    std::memcpy(&raw, bytes.data(), sizeof raw);
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", raw, static_cast<unsigned>(endpoint.port()));
    return text;
}

// The inode of the socket whose own end is `peer` and whose other end is
// `proxy`: the client's side of an accepted connection. 0 when gone.
unsigned long client_socket_inode(const tcp::endpoint& peer, const tcp::endpoint& proxy)
{
    const std::string local = proc_endpoint(peer);
    const std::string remote = proc_endpoint(proxy);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string f[10];
        for (std::string& field : f)
            fields >> field;
        if (f[1] == local && f[2] == remote)
            return std::strtoul(f[9].c_str(), nullptr, 10);
    }
    return 0;
}

// The session of a process, -1 when it is gone.
int session_of(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid pgrp session ...; the name may hold anything.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0, pgrp = 0, session = -1;
    rest >> state >> ppid >> pgrp >> session;
    return rest ? session : -1;
}

bool holds_socket(int pid, std::string_view link)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr)
        return false;
    bool found = false;
    char target[64];
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == link) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// The process of session `sid` that holds the client's end of the
// connection, or 0. `hint` (the last one found: Chromium's network
// service) is tried first.
int client_in_session(const tcp::endpoint& peer, const tcp::endpoint& proxy, int sid, int hint)
{
    const unsigned long inode = client_socket_inode(peer, proxy);
    if (inode == 0 || sid <= 0)
        return 0;
    const std::string link = "socket:[" + std::to_string(inode) + "]";
    if (hint > 0 && session_of(hint) == sid && holds_socket(hint, link))
        return hint;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return 0;
    int found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == hint)
            continue;
        if (session_of(static_cast<int>(pid)) == sid && holds_socket(static_cast<int>(pid), link)) {
            found = static_cast<int>(pid);
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// --- The address verdict -----------------------------------------------------

// Host (as written in a request: an IPv6 address in brackets) and port.
struct Target {
    std::string host;
    std::uint16_t port = 0;
};

// "host:port", as a CONNECT request names its target.
std::optional<Target> host_and_port(std::string_view authority)
{
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    const std::string_view host = authority.substr(0, colon);
    if (host.find(':') != std::string_view::npos && !(host.front() == '[' && host.back() == ']'))
        return std::nullopt;
    unsigned port = 0;
    const std::string_view digits = authority.substr(colon + 1);
    for (char c : digits) {
        if (c < '0' || c > '9' || port > 65535)
            return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (digits.empty() || port == 0 || port > 65535)
        return std::nullopt;
    return Target{std::string(host), static_cast<std::uint16_t>(port)};
}

// A forwarded request's absolute target: where it goes, and the path and
// query to send there. Lenient about the path's characters, as servers are:
// Chromium sends some that the URL grammar does not allow (brackets, "|").
struct Forwarded {
    Target target;
    std::string path;
};
std::optional<Forwarded> absolute_target(std::string_view target)
{
    constexpr std::string_view SCHEME = "http://";
    if (target.size() < SCHEME.size() || common::lower(target.substr(0, SCHEME.size())) != SCHEME)
        return std::nullopt;
    target.remove_prefix(SCHEME.size());
    const std::size_t end = target.find_first_of("/?#");
    std::string_view authority = target.substr(0, end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    const bool has_port = !authority.empty() && authority.back() != ']' && authority.find(':') != std::string_view::npos;
    auto where = host_and_port(has_port ? std::string(authority) : std::string(authority) + ":80");
    if (!where)
        return std::nullopt;
    std::string path(end == std::string_view::npos ? std::string_view() : target.substr(end));
    path.resize(std::min(path.size(), path.find('#')));
    if (!path.starts_with('/'))
        path.insert(0, "/");
    return Forwarded{std::move(*where), std::move(path)};
}

// The browser's rules for one host, judged on the addresses it resolves
// to, once: the names the browser never opens, then the address guard
// with this machine's own addresses still allowed. Blocks (a tool worker).
web_detail::HopPlan judge_host(const std::string& written)
{
    web_detail::HopPlan plan;
    const auto parts = split_url("http://" + written + "/");
    if (!parts || parts->host.empty()) {
        plan.refusal = "invalid host";
        return plan;
    }
    if (is_blocked_host(parts->host)) {
        plan.refusal = "blocked host: " + parts->host;
        return plan;
    }
    return web_detail::guard_host(parts->host, web_detail::LocalReach::Loopback);
}

// --- Connections -------------------------------------------------------------

struct Link {
    explicit Link(tcp::socket socket) : client(std::move(socket)) {}
    beast::tcp_stream client;
    std::optional<beast::tcp_stream> upstream;
    void close()
    {
        client.close();
        if (upstream)
            upstream->close();
    }
};

// What a tunnel's two pumps and its watchdog share.
struct Flow {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    bool half_closed = false;
};

struct Dialled {
    http::status status = http::status::ok;
    std::string text;
    std::string_view reason; ///< the network error it stands for
};

// The network error a failed connection stands for.
std::string_view reason_of(const boost::system::error_code& ec)
{
    if (ec == asio::error::connection_refused)
        return "ConnectionRefused";
    if (ec == beast::error::timeout || ec == asio::error::timed_out)
        return "TimedOut";
    if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable)
        return "AddressUnreachable";
    if (ec == asio::error::eof)
        return "ConnectionClosed";
    if (ec == asio::error::connection_reset)
        return "ConnectionReset";
    return "ConnectionFailed";
}

} // namespace

struct BrowserProxy::State : std::enable_shared_from_this<State> {
    State(asio::any_io_executor ex, BrowserProxyOptions opts)
        : executor(std::move(ex)), options(std::move(opts)), acceptor(executor)
    {
    }

    asio::any_io_executor executor;
    BrowserProxyOptions options;
    tcp::acceptor acceptor;
    tcp::endpoint local;
    int session = 0;
    // The process found holding the last admitted client: Chromium's
    // network service, which opens nearly all of them. Written on the pool.
    std::atomic<int> last_holder{0};
    std::size_t refused = 0;
    bool stopped = false;
    std::set<Link*> links;
    common::CancellationScope scope;

    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> blocking(F fn)
    {
        if (options.workers)
            co_return co_await common::run_on_pool(*options.workers, std::move(fn));
        co_return fn();
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<bool> admitted(Link& link);
    asio::awaitable<Dialled> dial(Link& link, std::string host, std::uint16_t port, std::string_view what);
    asio::awaitable<void> answer(beast::tcp_stream& client, http::status status, std::string text,
                                 std::string_view reason);
    asio::awaitable<void> tunnel(Link& link, beast::flat_buffer& buffer, http::request<http::buffer_body>& request);
    asio::awaitable<bool> forward(Link& link, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser);
    template <bool IsRequest>
    asio::awaitable<bool> relay(http::parser<IsRequest, http::buffer_body>& parser,
                                http::serializer<IsRequest, http::buffer_body>& serializer, beast::tcp_stream& from,
                                beast::flat_buffer& from_buffer, beast::tcp_stream& to);
    asio::awaitable<void> splice(Link& link, beast::flat_buffer& from_client, beast::flat_buffer& from_upstream);
    asio::awaitable<void> pumps(Link& link, beast::flat_buffer& from_client, beast::flat_buffer& from_upstream,
                                Flow& flow);
    asio::awaitable<void> pump(beast::tcp_stream& from, beast::tcp_stream& to, beast::flat_buffer& pending, Flow& flow);
    asio::awaitable<void> watch(Link& link, Flow& flow);
};

asio::awaitable<void> BrowserProxy::State::accept_loop()
{
    auto self = shared_from_this();
    while (!stopped) {
        auto [ec, socket] = co_await acceptor.async_accept(as_result);
        if (stopped || ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors, most likely: give the others time to end.
            browser_log()->warn("browser[{}]: proxy accept failed: {}", options.workspace_id, ec.message());
            co_await common::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (links.size() >= options.max_connections) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        scope.spawn(executor, serve(std::move(socket)), "browser proxy connection");
    }
}

asio::awaitable<bool> BrowserProxy::State::admitted(Link& link)
{
    boost::system::error_code ec;
    const tcp::endpoint peer = link.client.socket().remote_endpoint(ec);
    if (ec)
        co_return false;
    auto check = [peer, proxy = local, sid = session, this] {
        const int holder = client_in_session(peer, proxy, sid, last_holder.load());
        if (holder > 0)
            last_holder.store(holder);
        return holder > 0;
    };
    co_return co_await blocking(std::move(check));
}

asio::awaitable<void> BrowserProxy::State::serve(tcp::socket socket)
{
    auto self = shared_from_this();
    Link link(std::move(socket));
    links.insert(&link);
    struct Unlink {
        State& state;
        Link& link;
        ~Unlink() { state.links.erase(&link); }
    } unlink{*this, link};

    const bool ok = co_await admitted(link);
    if (!ok) {
        ++refused;
        browser_log()->warn("browser[{}]: proxy refused a client outside the browser", options.workspace_id);
        co_return;
    }
    // A head and its body go out in separate writes: without this the body
    // would wait for the peer's delayed acknowledgement of the head.
    boost::system::error_code ignored;
    link.client.socket().set_option(tcp::no_delay(true), ignored);
    beast::flat_buffer buffer(HEAD_LIMIT);
    for (bool first = true; !stopped; first = false) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(HEAD_LIMIT);
        parser.body_limit(boost::none);
        link.client.expires_after(first ? options.idle_timeout : options.keep_alive_timeout);
        auto [ec, n] = co_await http::async_read_header(link.client, buffer, parser, as_result);
        if (ec)
            co_return;
        if (parser.get().method() == http::verb::connect) {
            co_await tunnel(link, buffer, parser.get());
            co_return;
        }
        const bool again = co_await forward(link, buffer, parser);
        if (!again)
            co_return;
    }
}

asio::awaitable<Dialled> BrowserProxy::State::dial(Link& link, std::string host, std::uint16_t port,
                                                   std::string_view what)
{
    auto judge = [host] { return judge_host(host); };
    web_detail::HopPlan plan = co_await blocking(std::move(judge));
    if (plan.refusal) {
        browser_log()->info("browser[{}]: refused a {} to a blocked host", options.workspace_id, what);
        co_return Dialled{http::status::forbidden, *plan.refusal, "BlockedByClient"};
    }
    if (plan.connect_to.empty())
        co_return Dialled{http::status::bad_gateway, plan.resolve_error.value_or("cannot resolve host " + host),
                          "NameNotResolved"};
    std::vector<tcp::endpoint> endpoints;
    for (const asio::ip::address& address : plan.connect_to)
        endpoints.emplace_back(address, port);
    link.upstream.emplace(executor);
    link.upstream->expires_after(options.connect_timeout);
    auto [ec, endpoint] = co_await link.upstream->async_connect(endpoints, as_result);
    if (ec)
        co_return Dialled{http::status::bad_gateway, "cannot connect to " + host + ": " + ec.message(), reason_of(ec)};
    boost::system::error_code ignored;
    link.upstream->socket().set_option(tcp::no_delay(true), ignored);
    co_return Dialled{};
}

asio::awaitable<void> BrowserProxy::State::answer(beast::tcp_stream& client, http::status status, std::string text,
                                                  std::string_view reason)
{
    http::response<http::string_body> response{status, 11};
    response.set(PROXY_ERROR_HEADER, reason);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(false);
    response.body() = std::move(text) + "\n";
    response.prepare_payload();
    client.expires_after(options.keep_alive_timeout);
    (void)co_await http::async_write(client, response, as_result);
}

asio::awaitable<void> BrowserProxy::State::tunnel(Link& link, beast::flat_buffer& buffer,
                                                  http::request<http::buffer_body>& request)
{
    const auto target = host_and_port(request.target());
    if (!target) {
        co_await answer(link.client, http::status::bad_request, "bad CONNECT target", "Failed");
        co_return;
    }
    Dialled dialled = co_await dial(link, target->host, target->port, "tunnel");
    if (dialled.status != http::status::ok) {
        co_await answer(link.client, dialled.status, std::move(dialled.text), dialled.reason);
        co_return;
    }
    static constexpr std::string_view ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";
    link.client.expires_after(options.idle_timeout);
    auto [ec, n] = co_await asio::async_write(link.client, asio::buffer(ESTABLISHED), as_result);
    if (ec)
        co_return;
    beast::flat_buffer none;
    co_await splice(link, buffer, none);
}

asio::awaitable<bool> BrowserProxy::State::forward(Link& link, beast::flat_buffer& buffer,
                                                   http::request_parser<http::buffer_body>& parser)
{
    http::request<http::buffer_body>& request = parser.get();
    const auto forwarded = absolute_target(request.target());
    if (!forwarded) {
        co_await answer(link.client, http::status::bad_request, "the proxy takes absolute http addresses and CONNECT",
                        "Failed");
        co_return false;
    }
    // Chromium names its wish to keep the connection in Proxy-Connection,
    // which the default reading of keep-alive follows.
    const bool client_keeps = request.keep_alive();
    const bool upgrade = !request[http::field::upgrade].empty()
                         && http::token_list(request[http::field::connection]).exists("upgrade");
    const bool head = request.method() == http::verb::head;
    const std::string host = forwarded->target.host;
    Dialled dialled = co_await dial(link, host, forwarded->target.port, upgrade ? "WebSocket" : "request");
    if (dialled.status != http::status::ok) {
        co_await answer(link.client, dialled.status, std::move(dialled.text), dialled.reason);
        co_return false;
    }
    request.target(forwarded->path);
    request.erase("Proxy-Connection");
    request.erase(http::field::proxy_authorization);
    // One upstream connection per request: each request is judged on its
    // own host, and nothing waits in a pool between them.
    if (!upgrade)
        request.keep_alive(false);
    http::serializer<true, http::buffer_body> out_request{request};
    const bool sent = co_await relay(parser, out_request, link.client, buffer, *link.upstream);
    if (!sent)
        co_return false;

    beast::flat_buffer upstream_buffer(HEAD_LIMIT);
    for (;;) {
        http::response_parser<http::buffer_body> reply;
        reply.header_limit(HEAD_LIMIT);
        reply.body_limit(boost::none);
        if (head)
            reply.skip(true);
        link.upstream->expires_after(options.idle_timeout);
        auto [ec, n] = co_await http::async_read_header(*link.upstream, upstream_buffer, reply, as_result);
        if (ec) {
            co_await answer(link.client, http::status::bad_gateway, "no answer from " + host, reason_of(ec));
            co_return false;
        }
        http::response<http::buffer_body>& response = reply.get();
        // Only the proxy speaks for the proxy.
        response.erase(PROXY_ERROR_HEADER);
        const unsigned status = response.result_int();
        if (status / 100 == 1) {
            http::serializer<false, http::buffer_body> interim{response};
            link.client.expires_after(options.idle_timeout);
            auto [wec, wn] = co_await http::async_write_header(link.client, interim, as_result);
            if (wec)
                co_return false;
            if (status == 101 && upgrade) {
                co_await splice(link, buffer, upstream_buffer);
                co_return false;
            }
            continue;
        }
        // A body that only the end of the connection ends ends this one too.
        const bool until_end = !reply.chunked() && !reply.content_length() && !head && status != 204 && status != 304;
        const bool keep = client_keeps && !until_end;
        response.keep_alive(keep);
        http::serializer<false, http::buffer_body> out_response{response};
        const bool relayed = co_await relay(reply, out_response, *link.upstream, upstream_buffer, link.client);
        co_return relayed && keep;
    }
}

template <bool IsRequest>
asio::awaitable<bool> BrowserProxy::State::relay(http::parser<IsRequest, http::buffer_body>& parser,
                                                 http::serializer<IsRequest, http::buffer_body>& serializer,
                                                 beast::tcp_stream& from, beast::flat_buffer& from_buffer,
                                                 beast::tcp_stream& to)
{
    to.expires_after(options.idle_timeout);
    auto [hec, hn] = co_await http::async_write_header(to, serializer, as_result);
    if (hec)
        co_return false;
    std::array<char, PIECE> piece;
    auto& body = parser.get().body();
    do {
        if (!parser.is_done()) {
            body.data = piece.data();
            body.size = piece.size();
            from.expires_after(options.idle_timeout);
            auto [rec, rn] = co_await http::async_read(from, from_buffer, parser, as_result);
            if (rec && rec != http::error::need_buffer)
                co_return false;
            body.size = piece.size() - body.size;
            body.data = piece.data();
            body.more = !parser.is_done();
        } else {
            body.data = nullptr;
            body.size = 0;
            body.more = false;
        }
        to.expires_after(options.idle_timeout);
        auto [wec, wn] = co_await http::async_write(to, serializer, as_result);
        if (wec && wec != http::error::need_buffer)
            co_return false;
    } while (!parser.is_done() || !serializer.is_done());
    co_return true;
}

asio::awaitable<void> BrowserProxy::State::pump(beast::tcp_stream& from, beast::tcp_stream& to,
                                                beast::flat_buffer& pending, Flow& flow)
{
    // What the head's reader took in beyond the head goes first.
    if (pending.size() > 0) {
        auto [ec, n] = co_await asio::async_write(to, pending.data(), as_result);
        pending.consume(pending.size());
        if (ec) {
            from.close();
            to.close();
            co_return;
        }
    }
    std::array<char, PIECE> piece;
    for (;;) {
        auto [rec, n] = co_await from.async_read_some(asio::buffer(piece), as_result);
        if (n > 0) {
            flow.last = std::chrono::steady_clock::now();
            auto [wec, wn] = co_await asio::async_write(to, asio::buffer(piece.data(), n), as_result);
            if (wec)
                rec = wec;
        }
        if (rec == asio::error::eof && !flow.half_closed) {
            // The other side may still answer: pass the end on and keep
            // the way back open, for a while.
            flow.half_closed = true;
            boost::system::error_code ignored;
            to.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (rec) {
            from.close();
            to.close();
            co_return;
        }
    }
}

asio::awaitable<void> BrowserProxy::State::watch(Link& link, Flow& flow)
{
    asio::steady_timer timer(executor);
    for (;;) {
        const auto limit = flow.half_closed ? options.half_close_timeout : options.idle_timeout;
        const auto due = flow.last + limit;
        if (std::chrono::steady_clock::now() >= due) {
            link.close();
            co_return;
        }
        timer.expires_at(due);
        auto [ec] = co_await timer.async_wait(as_result);
        if (ec)
            co_return;
    }
}

asio::awaitable<void> BrowserProxy::State::splice(Link& link, beast::flat_buffer& from_client,
                                                  beast::flat_buffer& from_upstream)
{
    link.client.expires_never();
    link.upstream->expires_never();
    Flow flow;
    // The two directions end on their own; the watchdog ends a tunnel that
    // has gone quiet, or whose other half outstays its end.
    co_await common::race(pumps(link, from_client, from_upstream, flow), watch(link, flow));
}

asio::awaitable<void> BrowserProxy::State::pumps(Link& link, beast::flat_buffer& from_client,
                                                 beast::flat_buffer& from_upstream, Flow& flow)
{
    using namespace asio::experimental::awaitable_operators;
    co_await (pump(link.client, *link.upstream, from_client, flow)
              && pump(*link.upstream, link.client, from_upstream, flow));
}

BrowserProxy::BrowserProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}

BrowserProxy::~BrowserProxy() { stop(); }

std::unique_ptr<BrowserProxy> BrowserProxy::start(asio::any_io_executor executor, BrowserProxyOptions options)
{
    auto state = std::make_shared<State>(std::move(executor), std::move(options));
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    state->acceptor.open(loopback.protocol());
    state->acceptor.bind(loopback);
    state->acceptor.listen(asio::socket_base::max_listen_connections);
    state->local = state->acceptor.local_endpoint();
    state->scope.spawn(state->executor, state->accept_loop(), "browser proxy");
    return std::unique_ptr<BrowserProxy>(new BrowserProxy(std::move(state)));
}

std::uint16_t BrowserProxy::port() const noexcept { return state_->local.port(); }

void BrowserProxy::admit_session(int sid) { state_->session = sid; }

void BrowserProxy::stop()
{
    if (state_->stopped)
        return;
    state_->stopped = true;
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    for (Link* link : state_->links)
        link->close();
    state_->scope.cancel();
}

std::size_t BrowserProxy::open_connections() const noexcept { return state_->links.size(); }

std::size_t BrowserProxy::refused_clients() const noexcept { return state_->refused; }

} // namespace quorv_ai_agent_vyn::mcp_os::browser
