// A connection's session: each request's head read and judged (Host,
// framing, route, method, token) before its body is read, then answered
// (server_respond.cpp), until the connection ends.
#include "quorv_ai_agent_vyn/web/http/server.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "quorv_ai_agent_vyn/web/http/cors.hpp"
#include "quorv_ai_agent_vyn/web/http/server_detail.hpp"

namespace quorv_ai_agent_vyn::web {

using namespace server_detail;

namespace {

// How long a refused request's connection stays open, unread, after its
// answer.
constexpr std::chrono::milliseconds REFUSAL_LINGER{1000};

// DNS rebinding guard: a page on another site that resolves its own name to
// our address still sends its own name as Host. Admitted: the loopback
// names, the host name or address the server was told to bind, the address
// it is bound to, and, when it is bound to every interface, any address
// literal (a rebinding attack needs a host name).
bool host_allowed(std::optional<std::string_view> host_field, std::uint16_t port, std::string_view bound_host,
                  const asio::ip::address& bound)
{
    if (!host_field) return false;
    std::string_view host = *host_field;
    const std::string port_suffix = ":" + std::to_string(port);
    if (host.ends_with(port_suffix)) host.remove_suffix(port_suffix.size());
    static constexpr std::array<std::string_view, 3> names = {"127.0.0.1", "localhost", "[::1]"};
    for (std::string_view name : names) {
        if (beast::iequals(host, name)) return true;
    }
    if (!host.empty() && beast::iequals(host, bound_host)) return true;
    std::string_view literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(literal), ec);
    if (ec) return false;
    return bound.is_unspecified() || bound == address;
}

// Calls `fn` with each comma-separated element of every field named `name`,
// trimmed of blanks; empty elements are skipped.
template <class Fields, class Fn>
void each_list_element(const Fields& fields, http::field name, Fn fn)
{
    auto [first, last] = fields.equal_range(name);
    for (auto it = first; it != last; ++it) {
        std::string_view rest = it->value();
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            std::string_view one = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
            while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
            if (!one.empty()) fn(one);
        }
    }
}

// Framing a request must be refused for, as the server and any proxy in
// front of it could read it differently: a body whose length is unknowable
// (the last transfer coding is not "chunked") or more than one Host.
bool framing_fault(const http::request_header<>& head)
{
    std::optional<std::string_view> last_coding;
    each_list_element(head, http::field::transfer_encoding, [&](std::string_view coding) {
        last_coding = coding.substr(0, coding.find(';'));
    });
    bool has_transfer_encoding = head.find(http::field::transfer_encoding) != head.end();
    if (has_transfer_encoding) {
        std::string_view coding = last_coding.value_or("");
        while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
        if (!beast::iequals(coding, "chunked")) return true;
    }
    return head.count(http::field::host) > 1;
}

// True when any Connection field names "close", whatever else it names.
bool connection_close(const http::request_header<>& head)
{
    bool close = false;
    each_list_element(head, http::field::connection, [&](std::string_view option) {
        if (beast::iequals(option, "close")) close = true;
    });
    return close;
}

// Fills `request` from a request head, reusing the storage of the request
// that came before it on the connection.
void fill_request(Request& request, const http::request_header<>& msg)
{
    request.method_text.assign(msg.method_string());
    request.method = parse_method(request.method_text);
    request.target.assign(msg.target());
    const std::string_view target = request.target;
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    if (path.find('%') == std::string_view::npos) {
        request.path.assign(path);
    } else {
        request.path = percent_decode(path);
    }
    if (q == std::string_view::npos) {
        request.raw_query.clear();
    } else {
        request.raw_query.assign(target.substr(q + 1));
    }
    request.version = msg.version() == 10 ? 10 : 11;
    std::size_t count = 0;
    for (const auto& field : msg) {
        if (count < request.headers.size()) {
            request.headers[count].first.assign(field.name_string());
            request.headers[count].second.assign(field.value());
        } else {
            request.headers.emplace_back(field.name_string(), field.value());
        }
        ++count;
    }
    request.headers.resize(count);
    request.body.clear();
    request.path_params.clear();
}

// Keeps the head deadline of `conn`: when it passes while the connection is
// still idle, the pending read is cancelled and the session sees a time-out.
// The handler holds the connection until it runs; the session cancels the
// watch when it ends.
void watch_head_deadline(const std::shared_ptr<Connection>& conn)
{
    conn->head_watched = true;
    conn->head_timer.expires_at(conn->head_deadline);
    conn->head_timer.async_wait([conn](const boost::system::error_code& ec) {
        conn->head_watched = false;
        if (ec || !conn->idle) return;
        if (std::chrono::steady_clock::now() < conn->head_deadline) {
            watch_head_deadline(conn);
            return;
        }
        conn->head_timed_out = true;
        beast::error_code ignored;
        conn->stream.socket().cancel(ignored);
    });
}

} // namespace

asio::awaitable<void> HttpServer::Impl::write_error(Connection& conn, unsigned version, int status)
{
    http::response<http::string_body> res;
    res.version(version == 10 ? 10 : 11);
    res.result(static_cast<unsigned>(status));
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(reason_phrase(status));
    res.keep_alive(false);
    res.prepare_payload();
    conn.stream.expires_after(opt.write_timeout);
    co_await write_message(conn.stream, res);
}

HttpServer::Impl::Verdict HttpServer::Impl::judge(Request& request) const
{
    Verdict verdict;
    if (!host_allowed(request.header("host"), port, opt.settings.host, bound_address)) {
        verdict.answer = Response::json_error("host not allowed", 403);
        verdict.outermost = true;
    } else if (auto pre = DesktopCorsMiddleware::preflight(request)) {
        verdict.answer = std::move(*pre);
        verdict.preflight = true;
    } else {
        App::Admission admission = app->admit(request);
        verdict.handler = admission.handler;
        verdict.answer = std::move(admission.answer);
    }
    return verdict;
}

// Malformed input gets a short answer and the connection closes; it is not
// logged (port scanners and TLS probes are common and not actionable).
asio::awaitable<void> HttpServer::Impl::answer_read_failure(Connection& conn, beast::error_code ec)
{
    if (ec == http::error::header_limit) {
        co_await write_error(conn, 11, 431);
    } else if (ec == http::error::body_limit) {
        co_await write_error(conn, 11, 413);
    } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message &&
               ec != http::error::need_more) {
        co_await write_error(conn, 11, 400);
    }
}

asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Connection> conn)
{
    beast::flat_buffer buffer;
    // A refused request's body is left unread.
    bool body_unread = false;
    // One request object for the connection's requests, one at a time: its
    // strings and fields keep their storage from one request to the next.
    Request request;
    request.loop = ex;
    request.workers = &workers;
    try {
        while (!draining) {
            conn->idle = true;
            conn->head_timed_out = false;
            conn->head_deadline = std::chrono::steady_clock::now() + opt.keep_alive_timeout;
            if (!conn->head_watched) watch_head_deadline(conn);
            // A fresh connection is queued from its accept on.
            if (conn->had_request) enqueue(*conn, Connection::Queue::Resting);
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.header_limit, UINT32_MAX)));
            parser.body_limit(app->max_body_bytes);
            auto [ec, n] = co_await http::async_read_header(conn->stream.socket(), buffer, parser, use_tuple);
            conn->idle = false;
            dequeue(*conn);
            if (ec && conn->head_timed_out) ec = beast::error::timeout;
            if (ec) {
                co_await answer_read_failure(*conn, ec);
                break;
            }
            conn->had_request = true;
            auto& msg = parser.get();
            if (framing_fault(msg)) {
                co_await write_error(*conn, msg.version() == 10 ? 10 : 11, 400);
                break;
            }
            fill_request(request, msg);
            bool keep = msg.keep_alive() && !connection_close(msg);

            // Everything but the handler is decided by the head: a refused
            // request is answered before its body is read (or asked for with
            // "100 Continue"), and its connection closes with the body unread.
            Verdict verdict = judge(request);
            if (!parser.is_done()) {
                if (!verdict.handler) {
                    keep = false;
                    body_unread = true;
                } else {
                    if (beast::iequals(msg[http::field::expect], "100-continue")) {
                        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                        const asio::const_buffer piece = asio::buffer(cont.data(), cont.size());
                        conn->stream.expires_after(opt.write_timeout);
                        std::tie(ec, n) = co_await write_buffers(conn->stream, std::span(&piece, 1));
                        if (ec) break;
                    }
                    conn->stream.expires_after(opt.body_timeout);
                    std::tie(ec, n) = co_await http::async_read(conn->stream, buffer, parser, use_tuple);
                    if (ec) {
                        co_await answer_read_failure(*conn, ec);
                        break;
                    }
                    request.body = std::move(msg.body());
                }
            }
            const bool more = co_await respond(*conn, request, verdict, keep && !draining);
            if (!more) break;
        }
    } catch (const boost::system::system_error& e) {
        server_log()->debug("connection ended error={}", e.what());
    } catch (const std::exception& e) {
        server_log()->error("connection failed error={}", e.what());
    }
    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (body_unread && !draining) {
        // Closing with unread bytes resets the connection, and a client
        // still sending its body could lose the answer with it: the answer
        // and the end of our side go first, and the socket stays open (still
        // unread) for a moment while the client takes them.
        asio::steady_timer linger(io);
        linger.expires_after(std::min(REFUSAL_LINGER, opt.keep_alive_timeout));
        auto [lec] = co_await linger.async_wait(use_tuple);
        (void)lec;
    }
    conn->head_timer.cancel();
    conn->stream.socket().close(ignored);
    forget(conn);
}

} // namespace quorv_ai_agent_vyn::web
