// The browser's proxy: the client check, the address verdict, the forwarded
// requests and the tunnels.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_proxy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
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

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/net/net_stream.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_client_check.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_log.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_url.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/address_guard.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using common::net::NetStream;

namespace {

// With this token a failed operation does not throw: its error code comes back as the first
// element of the tuple. Each caller therefore has to look at the code itself.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// A request's or response's head; Chromium's own stay far below.
constexpr std::uint32_t HEAD_LIMIT = 64 * 1024;
// What one read of a body the parser frames moves at most.
constexpr std::size_t PIECE = 64 * 1024;
// What a pipe between two sockets holds, asked of the kernel; a pipe
// keeps its smaller default when the user's share of pipe memory is spent.
constexpr int PIPE_BYTES = 256 * 1024;

// --- The address verdict -----------------------------------------------------

// Host (as written in a request: an IPv6 address in brackets) and port.
struct Target {
    std::string host;
    // Zero stands for unset; host_and_port does not return it.
    std::uint16_t port = 0;
};

// "host:port", as a CONNECT request names its target.
std::optional<Target> host_and_port(std::string_view authority)
{
    // The last colon splits off the port, so "[::1]:443" gives the host "[::1]" and the port 443.
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    const std::string_view host = authority.substr(0, colon);
    // A bare IPv6 address is refused, since its last group could be taken for a port: "::1:443"
    // would split into "::1" and 443. `host` is not empty here, so front and back are valid.
    if (host.find(':') != std::string_view::npos && !(host.front() == '[' && host.back() == ']'))
        return std::nullopt;
    unsigned port = 0;
    const std::string_view digits = authority.substr(colon + 1);
    for (char c : digits) {
        // Testing the value before it grows keeps it from overflowing: it is at most 65535 when
        // multiplied, so at most 655359 afterwards. A sixth digit can still arrive, and the test
        // after the loop catches the result.
        if (c < '0' || c > '9' || port > 65535)
            return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    // Refuses "host:", port 0, and a last digit that took the value over the range, such as 65536.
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
    // Without a path, query or fragment this is npos, and the whole rest is the authority.
    const std::size_t end = target.find_first_of("/?#");
    std::string_view authority = target.substr(0, end);
    // Drops a user name and password. The last "@" counts, so the host is what stands after it.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // A colon means a port unless the text ends in "]": "[::1]" gets ":80" added, "[::1]:8080" is
    // taken as it is. An empty authority becomes ":80", which host_and_port refuses.
    const bool has_port = !authority.empty() && authority.back() != ']' && authority.find(':') != std::string_view::npos;
    auto where = host_and_port(has_port ? std::string(authority) : std::string(authority) + ":80");
    if (!where)
        return std::nullopt;
    std::string path(end == std::string_view::npos ? std::string_view() : target.substr(end));
    // The fragment is for the browser alone and is cut off. With no "#", find gives npos and the
    // size stays.
    path.resize(std::min(path.size(), path.find('#')));
    // A request line needs a path: "?q=1" becomes "/?q=1" and nothing becomes "/".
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
    // The host is put into a small URL so that it goes through the same parser as an address; the
    // rules below then see the parsed host and not the raw spelling.
    const auto parts = split_url("http://" + written + "/");
    if (!parts || parts->host.empty()) {
        plan.refusal = "invalid host";
        return plan;
    }
    if (is_blocked_host(parts->host)) {
        plan.refusal = "blocked host: " + parts->host;
        return plan;
    }
    // The plan carries the addresses that were judged, and dial connects to exactly those.
    // Resolving the name again for the connection could give addresses nobody judged.
    return web_detail::guard_host(parts->host, web_detail::LocalReach::Loopback);
}

// How many hosts the pages asked for are remembered, the oldest forgotten.
constexpr std::size_t ASKED_KEPT = 4096;

// --- Connections -------------------------------------------------------------

// The HTTP reads and writes go through the one stream type, whose TCP
// operations are compiled once; the byte pumps, deadlines and closes use its
// TCP layer.
struct Link {
    explicit Link(tcp::socket socket) : client(beast::tcp_stream(std::move(socket))) {}
    NetStream client;
    // Empty until dial has a judged address to connect to, so code that uses it must run after a
    // successful dial.
    std::optional<NetStream> upstream;
    // Closing the sockets makes the operations waiting on them fail, which is how the watchdog and
    // stop get the coroutines of a connection to end.
    void close()
    {
        client.tcp().close();
        if (upstream)
            upstream->tcp().close();
    }
};

// What a tunnel's two pumps and its watchdog share.
struct Flow {
    // Starts at construction, so a flow that never moves a byte runs out one limit after it began.
    // Each successful move sets it anew.
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    // Set by the first pump that meets the end of its source. It switches the watchdog to the
    // half-close limit and tells the second pump to close everything.
    bool half_closed = false;
};

// The outcome of dial. The default value is success; with another status, the text and reason go
// into the answer to the client. The reason is a view and must point at text that lives on, as the
// literals used here do.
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
    // The stream's own deadline and the kernel's connect timeout arrive as different codes but
    // mean the same to the page.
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

// --- Moving bytes ------------------------------------------------------------

constexpr std::uint64_t UNTIL_END = ~std::uint64_t{0};

// Must be called before anything else can change errno, so right after the failed system call.
boost::system::error_code errno_error() { return {errno, boost::system::system_category()}; }

// What the head's reader took in beyond the head, up to `limit` bytes of
// it, written first.
asio::awaitable<boost::system::error_code> write_pending(tcp::socket& to, beast::flat_buffer& pending,
                                                         std::uint64_t& limit, Flow& flow)
{
    // The buffer may hold more than this body. With 500 bytes buffered and a limit of 200, 200 are
    // written and 300 stay for the next request; with 300 buffered and a limit of 1000, all go out
    // and 700 remain to be moved.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pending.size(), limit));
    if (n == 0)
        co_return boost::system::error_code{};
    auto [ec, written] = co_await asio::async_write(to, asio::buffer(pending.data().data(), n), as_result);
    pending.consume(n);
    // `limit` is the caller's own variable, so move_bytes carries on with just the rest.
    limit -= n;
    flow.last = std::chrono::steady_clock::now();
    co_return ec;
}

// Through this process's memory, where no pipe is to be had.
asio::awaitable<boost::system::error_code> copy_bytes(tcp::socket& from, tcp::socket& to, std::uint64_t limit,
                                                      Flow& flow)
{
    std::vector<char> piece(PIECE);
    while (limit > 0) {
        // Reading no more than the limit leaves the bytes of a following request in the socket.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit));
        auto [rec, n] = co_await from.async_read_some(asio::buffer(piece.data(), want), as_result);
        // A read can bring bytes and an error together, so the bytes are written out before the
        // error is returned.
        if (n > 0) {
            flow.last = std::chrono::steady_clock::now();
            limit -= n;
            auto [wec, wn] = co_await asio::async_write(to, asio::buffer(piece.data(), n), as_result);
            if (wec)
                co_return wec;
            flow.last = std::chrono::steady_clock::now();
        }
        if (rec)
            co_return rec;
    }
    co_return boost::system::error_code{};
}

// Moves `limit` bytes (UNTIL_END: all there are) from one socket to the
// other through a pipe of its own, so that they never pass through this
// process: the kernel hands the pages on. Answers eof when `from` ended
// first, or the error that stopped it; nothing when `limit` bytes moved.
// Both sockets are left non-blocking.
asio::awaitable<boost::system::error_code> move_bytes(tcp::socket& from, tcp::socket& to, std::uint64_t limit,
                                                      Flow& flow)
{
    int ends[2];
    // Non-blocking ends matter: a splice that waited on the pipe would stop the loop's thread and
    // every connection on it. If no pipe can be made, the bytes are copied instead.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        co_return co_await copy_bytes(from, to, limit, flow);
    // The two owners close the pipe on each way out, also when the coroutine is destroyed while it
    // waits.
    const common::UniqueFd out(ends[0]);
    const common::UniqueFd in(ends[1]);
    (void)::fcntl(in.get(), F_SETPIPE_SZ, PIPE_BYTES);
    boost::system::error_code ec;
    // splice works on the bare descriptors, past Asio, so the sockets themselves must refuse to
    // block.
    from.native_non_blocking(true, ec);
    if (!ec)
        to.native_non_blocking(true, ec);
    if (ec)
        co_return ec;
    constexpr unsigned FLAGS = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    while (limit > 0) {
        // Asks for at most PIPE_BYTES. If the pipe turned out smaller, splice takes fewer bytes
        // and the loop goes round again.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, PIPE_BYTES));
        const ssize_t got = ::splice(from.native_handle(), nullptr, in.get(), nullptr, want, FLAGS);
        // Zero from splice means that the sender has finished, as with read.
        if (got == 0)
            co_return asio::error::eof;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // The pipe is empty at this point, because the loop below drains it before each new
            // read. EAGAIN therefore means that the socket has nothing yet, and waiting for it to
            // become readable is right.
            if (errno != EAGAIN)
                co_return errno_error();
            auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, as_result);
            if (wait_ec)
                co_return wait_ec;
            continue;
        }
        flow.last = std::chrono::steady_clock::now();
        // Counts bytes taken from the source; they are still in the pipe and have to be delivered
        // below.
        limit -= static_cast<std::uint64_t>(got);
        // Empties the pipe completely before more is read, so that on success no byte is left
        // behind in it.
        for (std::size_t held = static_cast<std::size_t>(got); held > 0;) {
            const ssize_t put = ::splice(out.get(), nullptr, to.native_handle(), nullptr, held, FLAGS);
            if (put > 0) {
                held -= static_cast<std::size_t>(put);
                flow.last = std::chrono::steady_clock::now();
                continue;
            }
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && errno != EAGAIN)
                co_return errno_error();
            // Nothing refreshes flow.last during this wait, so a receiver that stops reading lets
            // the watchdog's limit run out.
            auto [wait_ec] = co_await to.async_wait(tcp::socket::wait_write, as_result);
            if (wait_ec)
                co_return wait_ec;
        }
    }
    co_return boost::system::error_code{};
}

} // namespace

// Holds everything the connection coroutines share. They keep it alive through shared pointers, so
// it may outlive the BrowserProxy that made it; `stopped` tells them to finish.
struct BrowserProxy::State : std::enable_shared_from_this<State> {
    State(asio::any_io_executor ex, BrowserProxyOptions opts)
        : executor(std::move(ex)), options(std::move(opts)), acceptor(executor)
    {
    }

    asio::any_io_executor executor;
    BrowserProxyOptions options;
    tcp::acceptor acceptor;
    tcp::endpoint local;
    // The session id handed to each client check; 0 until admit_session sets it.
    int session = 0;
    // Shared with the pool's threads, as the checks run there.
    ClientCheck check;
    std::size_t refused = 0;
    // Refusals since the last line that told of them; while the window
    // is open, they are told once at its end.
    std::size_t refusals_untold = 0;
    bool refusal_window = false;
    bool stopped = false;
    // Points at Link objects inside the frames of running serve calls. Each serve removes its own
    // entry as it ends, so no pointer outlasts its Link.
    std::set<Link*> links;
    // Hosts the pages and tools asked for, oldest first.
    std::set<std::string, std::less<>> asked;
    // The set is sorted by name and cannot tell age, so the order of arrival is kept here. Both
    // hold the same names and must change together.
    std::deque<std::string> asked_order;
    // Set by expect_host to wake the dials that wait for a host to be asked for; a dial clears it
    // before it waits.
    common::AsyncEvent asked_more;
    // Declared last and so destroyed first, before the fields that its coroutines use.
    common::CancellationScope scope;

    // Runs `fn` on a worker while the coroutine waits, or in place on the loop when there are no
    // workers. `fn` may therefore run on another thread and should carry copies of the loop's
    // data.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> blocking(F fn)
    {
        if (options.workers)
            co_return co_await common::run_on_pool(*options.workers, std::move(fn));
        co_return fn();
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<ClientVerdict> admitted(Link& link);
    void note_refusal();
    asio::awaitable<void> tell_refusals();
    void flush_refusals();
    asio::awaitable<Dialled> dial(Link& link, std::string host, std::uint16_t port, std::string_view what);
    asio::awaitable<void> answer(NetStream& client, http::status status, std::string text, std::string_view reason);
    asio::awaitable<void> tunnel(Link& link, beast::flat_buffer& buffer, http::request<http::buffer_body>& request);
    asio::awaitable<bool> forward(Link& link, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser);
    template <bool IsRequest>
    asio::awaitable<bool> relay(Link& link, http::parser<IsRequest, http::buffer_body>& parser,
                                http::serializer<IsRequest, http::buffer_body>& serializer, NetStream& from,
                                beast::flat_buffer& from_buffer, NetStream& to);
    asio::awaitable<void> splice(Link& link, beast::flat_buffer& from_client, beast::flat_buffer& from_upstream);
    asio::awaitable<void> pumps(Link& link, beast::flat_buffer& from_client, beast::flat_buffer& from_upstream,
                                Flow& flow);
    asio::awaitable<void> pump(beast::tcp_stream& from, beast::tcp_stream& to, beast::flat_buffer& pending, Flow& flow);
    asio::awaitable<bool> move_body(Link& link, beast::tcp_stream& from, beast::flat_buffer& from_buffer,
                                    beast::tcp_stream& to, std::uint64_t length);
    asio::awaitable<void> watch(Link& link, Flow& flow);
};

asio::awaitable<void> BrowserProxy::State::accept_loop()
{
    auto self = shared_from_this();
    while (!stopped) {
        auto [ec, socket] = co_await acceptor.async_accept(as_result);
        // stop may have run during the wait, so the flag is looked at before the socket is used.
        if (stopped || ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors, most likely: give the others time to end.
            browser_log()->warn("browser[{}]: proxy accept failed: {}", options.workspace_id, ec.message());
            co_await common::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Over the limit the new socket is closed without an answer or a client check, and the
        // connections already open are left alone.
        if (links.size() >= options.max_connections) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        scope.spawn(executor, serve(std::move(socket)), "browser proxy connection");
    }
}

asio::awaitable<ClientVerdict> BrowserProxy::State::admitted(Link& link)
{
    boost::system::error_code ec;
    const tcp::endpoint peer = link.client.tcp().socket().remote_endpoint(ec);
    // Without a remote address the client has already hung up, which counts as gone and not as
    // refused.
    if (ec)
        co_return ClientVerdict::Gone;
    // The endpoints and the session are copied on the loop before the job moves to a worker.
    // `this` is used for `check` alone, and the waiting serve keeps the state alive.
    auto judge = [peer, proxy = local, sid = session, this] { return check.judge(peer, proxy, sid); };
    co_return co_await blocking(std::move(judge));
}

// Counts a refused client and limits the log lines. Of five refusals in one interval, the first is
// logged at once and the other four are told together as "4 more clients".
void BrowserProxy::State::note_refusal()
{
    ++refused;
    if (refusal_window) {
        ++refusals_untold;
        return;
    }
    // The first of a burst is told at once, the rest once per interval.
    browser_log()->warn("browser[{}]: proxy refused a client outside the browser", options.workspace_id);
    // The window opens before the coroutine is spawned, so a refusal that comes next is counted
    // and does not start a second one.
    refusal_window = true;
    scope.spawn(executor, tell_refusals(), "browser proxy refusals");
}

asio::awaitable<void> BrowserProxy::State::tell_refusals()
{
    auto self = shared_from_this();
    while (!stopped) {
        co_await common::sleep_for(options.refusal_log_interval);
        if (stopped)
            break;
        // An interval without refusals closes the window, and the next refusal is again logged at
        // once. As long as they keep coming, the loop writes one line per interval.
        if (refusals_untold == 0) {
            refusal_window = false;
            co_return;
        }
        flush_refusals();
    }
}

void BrowserProxy::State::flush_refusals()
{
    // stop calls this as well, often with nothing to tell.
    if (refusals_untold == 0)
        return;
    browser_log()->warn("browser[{}]: proxy refused {} more client{} outside the browser", options.workspace_id,
                        refusals_untold, refusals_untold == 1 ? "" : "s");
    refusals_untold = 0;
}

asio::awaitable<void> BrowserProxy::State::serve(tcp::socket socket)
{
    // Declared before the link and its Unlink, so it is released after them and the state still
    // exists when the entry is erased.
    auto self = shared_from_this();
    Link link(std::move(socket));
    links.insert(&link);
    // Takes the pointer out on every way out of serve, also when the frame is destroyed by a
    // cancellation. A pointer left in the set would be closed by stop after its Link was gone.
    struct Unlink {
        State& state;
        Link& link;
        ~Unlink() { state.links.erase(&link); }
    } unlink{*this, link};

    // The check comes before a single byte is read, so a refused client gets no answer and its
    // request is not looked at.
    const ClientVerdict verdict = co_await admitted(link);
    if (verdict == ClientVerdict::Gone) {
        browser_log()->debug("browser[{}]: proxy client gone before its check", options.workspace_id);
        co_return;
    }
    if (verdict != ClientVerdict::Admitted) {
        note_refusal();
        co_return;
    }
    // A head and its body go out in separate writes: without this the body
    // would wait for the peer's delayed acknowledgement of the head.
    boost::system::error_code ignored;
    link.client.tcp().socket().set_option(tcp::no_delay(true), ignored);
    // Lives as long as the connection: reading a head may also take in the start of its body or
    // the next request, and those bytes must still be there for the following step.
    beast::flat_buffer buffer(HEAD_LIMIT);
    for (bool first = true; !stopped; first = false) {
        // A parser handles one message, so each request gets a new one.
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(HEAD_LIMIT);
        // Beast limits body sizes by default, which would cut off large uploads.
        parser.body_limit(boost::none);
        // The first request may take up to the idle timeout; later ones must begin within the
        // keep-alive timeout, or the connection is closed.
        link.client.tcp().expires_after(first ? options.idle_timeout : options.keep_alive_timeout);
        auto [ec, n] = co_await http::async_read_header(link.client, buffer, parser, as_result);
        // Covers a client that has finished, a deadline and a malformed head alike: the connection
        // ends without an answer.
        if (ec)
            co_return;
        // After a CONNECT the connection carries the tunnel's bytes and no more requests, so the
        // loop ends with it.
        if (parser.get().method() == http::verb::connect) {
            co_await tunnel(link, buffer, parser.get());
            co_return;
        }
        const bool again = co_await forward(link, buffer, parser);
        if (!again)
            co_return;
    }
}

// Judges the host, resolves it and connects link.upstream. On success the status is ok and the
// upstream is connected; otherwise the result says what to answer.
asio::awaitable<Dialled> BrowserProxy::State::dial(Link& link, std::string host, std::uint16_t port,
                                                   std::string_view what)
{
    // `asked` holds lower-case names, and the list of service hosts is compared exactly.
    const std::string name = common::lower(host);
    if (is_browser_service_host(name)) {
        // The browser's request can arrive before expect_host has been told of the host, so an
        // unknown name gets a short grace before it is refused.
        const auto until = std::chrono::steady_clock::now() + options.unasked_grace;
        while (!asked.contains(name) && !stopped && std::chrono::steady_clock::now() < until) {
            // No wait lies between the look at `asked` and this clear, so on the one loop a name
            // cannot slip in unnoticed between them.
            asked_more.clear();
            (void)co_await common::race(asked_more.wait(), common::sleep_for(until - std::chrono::steady_clock::now()));
        }
        // Looks again instead of asking why the wait ended: by a new name, which may be a
        // different one, by the deadline or by stop.
        if (!asked.contains(name)) {
            browser_log()->debug("browser[{}]: proxy refused Chromium's own {} to {}", options.workspace_id, what,
                                 name);
            co_return Dialled{http::status::forbidden, "no page asked for " + name, "BlockedByClient"};
        }
    }
    browser_log()->debug("browser[{}]: proxy resolving {}", options.workspace_id, name);
    // Copies the host, because the job runs on a worker.
    auto judge = [host] { return judge_host(host); };
    web_detail::HopPlan plan = co_await blocking(std::move(judge));
    if (plan.refusal) {
        browser_log()->info("browser[{}]: refused a {} to a blocked host", options.workspace_id, what);
        co_return Dialled{http::status::forbidden, *plan.refusal, "BlockedByClient"};
    }
    // A host that was not refused but has no address is a name that failed to resolve, hence 502
    // and not 403.
    if (plan.connect_to.empty())
        co_return Dialled{http::status::bad_gateway, plan.resolve_error.value_or("cannot resolve host " + host),
                          "NameNotResolved"};
    std::vector<tcp::endpoint> endpoints;
    for (const asio::ip::address& address : plan.connect_to)
        endpoints.emplace_back(address, port);
    link.upstream.emplace(beast::tcp_stream(executor));
    // Set once before the connect, which may try several addresses in turn, so they share this one
    // deadline.
    link.upstream->tcp().expires_after(options.connect_timeout);
    auto [ec, endpoint] = co_await link.upstream->tcp().async_connect(endpoints, as_result);
    if (ec)
        co_return Dialled{http::status::bad_gateway, "cannot connect to " + host + ": " + ec.message(), reason_of(ec)};
    boost::system::error_code ignored;
    link.upstream->tcp().socket().set_option(tcp::no_delay(true), ignored);
    co_return Dialled{};
}

asio::awaitable<void> BrowserProxy::State::answer(NetStream& client, http::status status, std::string text,
                                                  std::string_view reason)
{
    http::response<http::string_body> response{status, 11};
    // Carries the network error beside the readable text. forward removes the same header from
    // servers' responses, so its presence means that the proxy itself answered.
    response.set(PROXY_ERROR_HEADER, reason);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    // Each caller ends the connection after an answer, and the head has to say so.
    response.keep_alive(false);
    response.body() = std::move(text) + "\n";
    // Must follow the body, since it derives the Content-Length from it.
    response.prepare_payload();
    client.tcp().expires_after(options.keep_alive_timeout);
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
    // The client has not been told of a tunnel yet, so a refusal can still go out as an ordinary
    // response.
    if (dialled.status != http::status::ok) {
        co_await answer(link.client, dialled.status, std::move(dialled.text), dialled.reason);
        co_return;
    }
    // Sent once the upstream is connected: after this line the client's bytes are the tunnel's,
    // and no error could be reported any more. The text is static, so it outlives the write.
    static constexpr std::string_view ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";
    link.client.tcp().expires_after(options.idle_timeout);
    auto [ec, n] = co_await asio::async_write(link.client, asio::buffer(ESTABLISHED), as_result);
    if (ec)
        co_return;
    // Nothing was read from the upstream yet. The client's buffer, however, may already hold bytes
    // sent right behind the CONNECT.
    beast::flat_buffer none;
    co_await splice(link, buffer, none);
}

// Sends one plain request on and passes the response back. Returns true when the client's
// connection can take another request; false ends it, after an error, an upgrade or a response
// that closes.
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
    // Both parts are needed: an Upgrade header, and "upgrade" among the tokens of Connection.
    const bool upgrade = !request[http::field::upgrade].empty()
                         && http::token_list(request[http::field::connection]).exists("upgrade");
    // Remembered now because the response alone does not show that it answers a HEAD.
    const bool head = request.method() == http::verb::head;
    const std::string host = forwarded->target.host;
    Dialled dialled = co_await dial(link, host, forwarded->target.port, upgrade ? "WebSocket" : "request");
    if (dialled.status != http::status::ok) {
        co_await answer(link.client, dialled.status, std::move(dialled.text), dialled.reason);
        co_return false;
    }
    // A server expects the path and not the whole address. `forwarded` owns its strings, so
    // replacing the target does not harm them.
    request.target(forwarded->path);
    // This header and the next are meant for the proxy and are not passed on.
    request.erase("Proxy-Connection");
    request.erase(http::field::proxy_authorization);
    // One upstream connection per request: each request is judged on its
    // own host, and nothing waits in a pool between them.
    if (!upgrade)
        request.keep_alive(false);
    // The serializer reads the request as it writes, so the head had to be changed before this
    // point.
    http::serializer<true, http::buffer_body> out_request{request};
    const bool sent = co_await relay(link, parser, out_request, link.client, buffer, *link.upstream);
    if (!sent)
        co_return false;

    // Kept outside the loop: reading an interim response may already take in the start of the
    // final one.
    beast::flat_buffer upstream_buffer(HEAD_LIMIT);
    // Each pass reads one response head. Interim ones such as 100 or 103 are passed on and the
    // loop continues; the first other status ends it.
    for (;;) {
        http::response_parser<http::buffer_body> reply;
        reply.header_limit(HEAD_LIMIT);
        reply.body_limit(boost::none);
        // A response to HEAD may state a Content-Length though no body follows; without the skip,
        // the parser would wait for that body.
        if (head)
            reply.skip(true);
        link.upstream->tcp().expires_after(options.idle_timeout);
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
            link.client.tcp().expires_after(options.idle_timeout);
            auto [wec, wn] = co_await http::async_write_header(link.client, interim, as_result);
            if (wec)
                co_return false;
            // From here on the connection speaks another protocol, so both sides are joined as raw
            // bytes. Either buffer may already hold some of them.
            if (status == 101 && upgrade) {
                co_await splice(link, buffer, upstream_buffer);
                co_return false;
            }
            continue;
        }
        // A body that only the end of the connection ends ends this one too.
        const bool until_end = !reply.chunked() && !reply.content_length() && !head && status != 204 && status != 304;
        const bool keep = client_keeps && !until_end;
        // The upstream was told to close after this request and its head may say so. The client
        // gets what holds for its own connection instead.
        response.keep_alive(keep);
        http::serializer<false, http::buffer_body> out_response{response};
        const bool relayed = co_await relay(link, reply, out_response, *link.upstream, upstream_buffer, link.client);
        co_return relayed && keep;
    }
}

// Passes one message on, head first. Parser and serializer work on the same message, so the body
// fields the parser fills are the ones the serializer reads.
template <bool IsRequest>
asio::awaitable<bool> BrowserProxy::State::relay(Link& link, http::parser<IsRequest, http::buffer_body>& parser,
                                                 http::serializer<IsRequest, http::buffer_body>& serializer,
                                                 NetStream& from, beast::flat_buffer& from_buffer, NetStream& to)
{
    to.tcp().expires_after(options.idle_timeout);
    auto [hec, hn] = co_await http::async_write_header(to, serializer, as_result);
    if (hec)
        co_return false;
    // A body of a known length goes on as the bytes it is: the head passed
    // on says the same length.
    if (!parser.is_done() && !parser.chunked() && parser.content_length())
        co_return co_await move_body(link, from.tcp(), from_buffer, to.tcp(), *parser.content_length());
    std::vector<char> piece(PIECE);
    auto& body = parser.get().body();
    // The loop runs at least once, so a message without a body still lets the serializer finish.
    do {
        if (!parser.is_done()) {
            body.data = piece.data();
            body.size = piece.size();
            from.tcp().expires_after(options.idle_timeout);
            auto [rec, rn] = co_await http::async_read(from, from_buffer, parser, as_result);
            // need_buffer just says that the piece is full and more of the body follows.
            if (rec && rec != http::error::need_buffer)
                co_return false;
            // The parser leaves the unused room in `size` and moves `data` forward. With 60000 of
            // 65536 bytes unused, 5536 were filled, and they begin at the start of the piece
            // again.
            body.size = piece.size() - body.size;
            body.data = piece.data();
            body.more = !parser.is_done();
        } else {
            // The body is complete but the serializer is not: no data and `more` false let it
            // write the end, such as the last chunk.
            body.data = nullptr;
            body.size = 0;
            body.more = false;
        }
        to.tcp().expires_after(options.idle_timeout);
        auto [wec, wn] = co_await http::async_write(to, serializer, as_result);
        // On the writing side need_buffer means that the piece is used up and the next one is
        // wanted.
        if (wec && wec != http::error::need_buffer)
            co_return false;
    } while (!parser.is_done() || !serializer.is_done());
    co_return true;
}

// Moves a body of exactly `length` bytes past the parser, beginning with what is already buffered.
// The parser does not learn of it, which works because each message gets its own parser. True
// means that every byte went out.
asio::awaitable<bool> BrowserProxy::State::move_body(Link& link, beast::tcp_stream& from,
                                                     beast::flat_buffer& from_buffer, beast::tcp_stream& to,
                                                     std::uint64_t length)
{
    // The streams' own deadlines see none of this: the watchdog ends a
    // body that stops moving.
    from.expires_never();
    to.expires_never();
    Flow flow;
    boost::system::error_code ec;
    // `left` is a copy that write_pending lowers, so move_bytes gets the remainder. The error
    // leaves through `ec`, because the race reports just which side finished.
    auto moving = [](Flow& flow, beast::tcp_stream& from, beast::flat_buffer& pending, beast::tcp_stream& to,
                     std::uint64_t left, boost::system::error_code& ec) -> asio::awaitable<void> {
        ec = co_await write_pending(to.socket(), pending, left, flow);
        if (!ec)
            ec = co_await move_bytes(from.socket(), to.socket(), left, flow);
    };
    const std::size_t first = co_await common::race(moving(flow, from, from_buffer, to, length, ec), watch(link, flow));
    // Index 0 means that the mover finished before the watchdog; even then it may have stopped
    // with an error.
    co_return first == 0 && !ec;
}

// Carries one direction of a tunnel until its source ends or something fails. The first clean end
// closes half of the tunnel; a second end, or any error, closes both sockets.
asio::awaitable<void> BrowserProxy::State::pump(beast::tcp_stream& from, beast::tcp_stream& to,
                                                beast::flat_buffer& pending, Flow& flow)
{
    std::uint64_t left = UNTIL_END;
    boost::system::error_code ec = co_await write_pending(to.socket(), pending, left, flow);
    if (!ec)
        ec = co_await move_bytes(from.socket(), to.socket(), left, flow);
    if (ec == asio::error::eof && !flow.half_closed) {
        // The other side may still answer: pass the end on and keep
        // the way back open, for a while.
        flow.half_closed = true;
        boost::system::error_code ignored;
        // Tells the receiver that no more will come, while its own bytes can still travel back
        // through the other pump.
        to.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
    }
    // Closing both sockets also wakes the other pump, whose wait then fails, so that it ends too.
    from.close();
    to.close();
}

// Closes the link when no byte has moved for the limit. The pumps just stamp flow.last and leave
// the timer alone: with a limit of 60 s and a byte moved at second 50, the timer wakes at 60,
// finds the time due at 110 and sleeps again.
asio::awaitable<void> BrowserProxy::State::watch(Link& link, Flow& flow)
{
    asio::steady_timer timer(executor);
    for (;;) {
        // Read anew on each pass, since a pump may have half-closed the tunnel in the meantime.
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
    link.client.tcp().expires_never();
    link.upstream->tcp().expires_never();
    // One flow serves both directions, so traffic one way keeps a tunnel open whose other way is
    // silent.
    Flow flow;
    // The two directions end on their own; the watchdog ends a tunnel that
    // has gone quiet, or whose other half outstays its end.
    co_await common::race(pumps(link, from_client, from_upstream, flow), watch(link, flow));
}

asio::awaitable<void> BrowserProxy::State::pumps(Link& link, beast::flat_buffer& from_client,
                                                 beast::flat_buffer& from_upstream, Flow& flow)
{
    using namespace asio::experimental::awaitable_operators;
    // Waits for both directions. A pump returns normally even after an error, so one ending does
    // not cancel the other; that is left to the closed sockets and the watchdog.
    co_await (pump(link.client.tcp(), link.upstream->tcp(), from_client, flow)
              && pump(link.upstream->tcp(), link.client.tcp(), from_upstream, flow));
}

BrowserProxy::BrowserProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Releasing the pointer would not be enough, because running coroutines hold the state as well;
// stop makes them end.
BrowserProxy::~BrowserProxy() { stop(); }

std::unique_ptr<BrowserProxy> BrowserProxy::start(asio::any_io_executor executor, BrowserProxyOptions options)
{
    auto state = std::make_shared<State>(std::move(executor), std::move(options));
    // Port 0 lets the kernel choose a free port, and the loopback address keeps the proxy
    // reachable from this machine alone.
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    // Open, bind and listen throw on failure, so a proxy that could not start leaves no coroutine
    // behind.
    state->acceptor.open(loopback.protocol());
    state->acceptor.bind(loopback);
    state->acceptor.listen(asio::socket_base::max_listen_connections);
    // Read after the bind, when the chosen port is known.
    state->local = state->acceptor.local_endpoint();
    state->scope.spawn(state->executor, state->accept_loop(), "browser proxy");
    return std::unique_ptr<BrowserProxy>(new BrowserProxy(std::move(state)));
}

std::uint16_t BrowserProxy::port() const noexcept { return state_->local.port(); }

// Takes effect for the checks that begin afterwards; connections already admitted are not judged
// again.
void BrowserProxy::admit_session(int sid) { state_->session = sid; }

// Remembers a host that a page or tool is about to ask for, which lets dial through to it even if
// it is a service host.
void BrowserProxy::expect_host(std::string_view host)
{
    std::string name = common::lower(host);
    // A name that is already known keeps its old place in the order, so asking again does not
    // delay its being forgotten.
    if (name.empty() || state_->asked.contains(name))
        return;
    state_->asked.insert(name);
    state_->asked_order.push_back(std::move(name));
    // Names come in one at a time, so removing one is enough: the 4097th pushes out the oldest.
    if (state_->asked_order.size() > ASKED_KEPT) {
        state_->asked.erase(state_->asked_order.front());
        state_->asked_order.pop_front();
    }
    state_->asked_more.set();
}

// Expects a lower-case name, as dial passes it. The listed names must match exactly; for the
// download hosts the leading dot in the suffix lets "a.gvt1.com" match but not "notgvt1.com".
bool is_browser_service_host(std::string_view host)
{
    static constexpr std::string_view NAMES[] = {
        "accounts.google.com",
        "android.clients.google.com",
        "clients1.google.com",
        "clients2.google.com",
        "clients4.google.com",
        "clientservices.googleapis.com",
        "content-autofill.googleapis.com",
        "dl.google.com",
        "optimizationguide-pa.googleapis.com",
        "passwordsleakcheck-pa.googleapis.com",
        "safebrowsing.googleapis.com",
        "safebrowsingohttpgateway.googleapis.com",
        "sslsafebrowsing.googleapis.com",
        "update.googleapis.com",
        "www.googleapis.com",
    };
    for (std::string_view name : NAMES)
        if (host == name)
            return true;
    // The component downloads' hosts.
    return host == "gvt1.com" || host.ends_with(".gvt1.com");
}

void BrowserProxy::stop()
{
    // The destructor calls this again after an explicit stop, and the second call must do nothing.
    if (state_->stopped)
        return;
    // Set before anything is closed, so that each coroutine woken by the closing finds it set.
    state_->stopped = true;
    // Refusals still waiting for the end of their interval are told now, as tell_refusals will not
    // get to it.
    state_->flush_refusals();
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    // Closing does not change the set during this loop: the waiting coroutines are resumed later
    // and then take out their own entries.
    for (Link* link : state_->links)
        link->close();
    state_->scope.cancel();
}

// Includes clients whose check is still running, since serve enters the link before it asks for
// the verdict.
std::size_t BrowserProxy::open_connections() const noexcept { return state_->links.size(); }

std::size_t BrowserProxy::refused_clients() const noexcept { return state_->refused; }

std::uint64_t BrowserProxy::process_tree_walks() const { return state_->check.tree_scans(); }

} // namespace quorv_ai_agent_vyn::mcp_os::browser
