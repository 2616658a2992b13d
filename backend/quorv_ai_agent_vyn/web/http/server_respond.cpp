// A handler's answer on the wire: the compression and cross-origin layers,
// then a whole or a streamed body. File answers are in server_send_file.cpp.
#include "quorv_ai_agent_vyn/web/http/server.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/web/http/cors.hpp"
#include "quorv_ai_agent_vyn/web/http/gzip.hpp"
#include "quorv_ai_agent_vyn/web/http/server_detail.hpp"
#include "quorv_ai_agent_vyn/web/http/server_stream_writer.hpp"

namespace quorv_ai_agent_vyn::web {

using namespace server_detail;

namespace {

// Completes when the peer closes or resets the connection. Bytes it sends
// meanwhile are discarded (a streamed answer ends its connection).
asio::awaitable<void> watch_disconnect(tcp::socket& socket)
{
    std::array<char, 512> scratch;
    while (true) {
        auto [ec, n] = co_await socket.async_receive(asio::buffer(scratch), use_tuple);
        if (ec) co_return;
    }
}

} // namespace

namespace server_detail {

void fill_head(http::response_header<>& head, unsigned version, int status, const Headers& headers)
{
    head.version(version);
    head.result(static_cast<unsigned>(status));
    for (const auto& [name, value] : headers) head.insert(name, value);
}

bool sets_framing_field(const Headers& headers)
{
    for (const auto& [name, value] : headers) {
        if (beast::iequals(name, "connection") || beast::iequals(name, "content-length") ||
            beast::iequals(name, "transfer-encoding"))
            return true;
    }
    return false;
}

void write_head(std::string& out, unsigned version, int status, const Headers& headers,
                std::optional<std::size_t> content_length, bool keep_alive)
{
    out.clear();
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    const char code[] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + (status / 10) % 10),
                         static_cast<char>('0' + status % 10), ' '};
    out.append(code, sizeof code);
    const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
    if (content_length) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, *content_length).ptr;
        out.append("Content-Length: ").append(digits, end).append("\r\n");
    }
    if (version == 10 && keep_alive) out.append("Connection: keep-alive\r\n");
    if (version != 10 && !keep_alive) out.append("Connection: close\r\n");
    out.append("\r\n");
}

} // namespace server_detail

asio::awaitable<bool> HttpServer::Impl::respond(Connection& conn, Request& request, Verdict& verdict,
                                                bool keep_alive)
{
    Response response;
    bool outermost = verdict.outermost;
    bool preflight = verdict.preflight;
    try {
        if (verdict.handler) {
            response = co_await App::call(*verdict.handler, request);
        } else {
            response = std::move(*verdict.answer);
        }
    } catch (const std::exception& e) {
        if (conn.stream.socket().is_open() == false) co_return false;
        server_log()->error("exception in request method={} path={} error={}", request.method_text, request.path,
                            e.what());
        response = Response::text("Internal Server Error", 500);
        outermost = true;
    }

    if (response.file && !outermost) co_return co_await send_file(conn, request, response, keep_alive);

    bool gzip = false;
    if (!outermost && !preflight) {
        std::optional<std::size_t> whole;
        if (!response.stream) whole = response.body.size();
        gzip = should_gzip(request.header("accept-encoding").value_or(""), response.status, response.headers, whole);
        if (gzip && !response.stream) {
            // The smaller of the two goes out: a body that does not shrink
            // is sent as it is.
            std::string packed = gzip_compress(response.body);
            if (packed.size() < response.body.size())
                response.body = std::move(packed);
            else
                gzip = false;
        }
        // A streamed body's coding is named by its writer, once its first
        // piece shows whether it shrinks.
        if (gzip && !response.stream) {
            response.headers.emplace_back("Content-Encoding", "gzip");
            response.headers.emplace_back("Vary", "Accept-Encoding");
        }
        DesktopCorsMiddleware::decorate(request, response.headers);
    }

    if (response.stream) {
        http::response_header<> head;
        fill_head(head, request.version, response.status, response.headers);
        co_return co_await send_stream(conn, request, head, response.stream, gzip);
    }
    co_return co_await send_whole(conn, request, response, keep_alive);
}

asio::awaitable<bool> HttpServer::Impl::send_whole(Connection& conn, const Request& request, Response& response,
                                                   bool keep_alive)
{
    const int status = response.status;
    const bool bodyless_status = status == 204 || status == 304 || (status >= 100 && status < 200);
    const bool head_only = request.method == Method::Head || bodyless_status;
    if (sets_framing_field(response.headers)) {
        // The handler's own framing fields are merged with the server's
        // the way the HTTP library merges them.
        http::response<http::string_body> res;
        fill_head(res.base(), request.version, status, response.headers);
        if (!bodyless_status) res.content_length(response.body.size());
        res.keep_alive(keep_alive);
        conn.stream.expires_after(opt.write_timeout);
        if (head_only) {
            // A head's bytes are its fields' alone, whatever the body type.
            http::response<http::empty_body> head(std::move(res.base()));
            auto [ec, n] = co_await write_header(conn.stream, head);
            co_return !ec && keep_alive;
        }
        res.body() = std::move(response.body);
        auto [ec, n] = co_await write_message(conn.stream, res);
        co_return !ec && keep_alive;
    }
    std::optional<std::size_t> content_length;
    if (!bodyless_status) content_length = response.body.size();
    write_head(conn.answer_head, request.version, status, response.headers, content_length, keep_alive);
    const std::string_view body = head_only ? std::string_view{} : std::string_view(response.body);
    const bool sent = co_await send_bytes(conn, conn.answer_head, body);
    co_return sent && keep_alive;
}

asio::awaitable<bool> HttpServer::Impl::send_bytes(Connection& conn, std::string_view head, std::string_view body)
{
    // Head and body go in one write, straight into the socket's buffer; a
    // small answer (nearly every one) is then done without waiting. Only
    // what the kernel cannot take at once waits, under the write deadline.
    std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                               iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(conn.stream.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        sent = 0;
    }
    const std::size_t done = static_cast<std::size_t>(sent);
    if (done == head.size() + body.size()) co_return true;
    std::array<asio::const_buffer, 2> rest{};
    if (done < head.size()) {
        rest[0] = asio::buffer(head.data() + done, head.size() - done);
        rest[1] = asio::buffer(body.data(), body.size());
    } else {
        rest[1] = asio::buffer(body.data() + (done - head.size()), body.size() - (done - head.size()));
    }
    conn.stream.expires_after(opt.write_timeout);
    auto [ec, n] = co_await write_buffers(conn.stream, rest);
    co_return !ec;
}

asio::awaitable<bool> HttpServer::Impl::send_stream(Connection& conn, Request& request,
                                                    http::response_header<>& head, const StreamBody& producer,
                                                    bool gzip)
{
    // A streamed answer ends its connection: the disconnect watch reads from
    // the socket while the body is written.
    bool chunked = request.version == 11;
    http::response<http::empty_body> res(std::move(head));
    if (chunked) res.chunked(true);
    res.keep_alive(false);
    // A body that may be compressed holds its head back until its first
    // piece shows whether it shrinks (a HEAD request has no piece: its head
    // goes out as it is).
    const bool deferred = gzip && request.method != Method::Head;
    std::size_t head_bytes = 0;
    if (!deferred) {
        conn.stream.expires_after(opt.write_timeout);
        auto [ec, n] = co_await write_header(conn.stream, res);
        if (ec || request.method == Method::Head) co_return false;
        head_bytes = n;
    }

    std::optional<GzipStream> coder;
    if (deferred) coder.emplace();
    WireWriter writer(conn.stream, opt.write_timeout, head_bytes, chunked, std::move(coder));
    if (deferred) writer.defer_head(std::move(res));
    // The first side to end decides: a producer that ends or fails stops the
    // watch, a client that leaves cancels the producer (what the cancelled
    // producer throws then is dropped).
    std::size_t first = 1;
    bool failed = false;
    try {
        first = co_await common::race(producer(writer), watch_disconnect(conn.stream.socket()));
    } catch (const boost::system::system_error& e) {
        server_log()->debug("stream ended path={} error={}", request.path, e.what());
        failed = true;
    } catch (const std::exception& e) {
        server_log()->error("exception in stream method={} path={} error={}", request.method_text, request.path,
                            e.what());
        failed = true;
    }
    if (failed) {
        // What the producer wrote before it failed still reaches a client
        // that takes it; a write that failed fails this at once.
        auto [fec] = co_await asio::co_spawn(ex, writer.flush(), use_tuple);
        (void)fec;
        co_return false;
    }
    if (first == 0) {
        auto [fec] = co_await asio::co_spawn(ex, writer.finish(), use_tuple);
        (void)fec;
    }
    co_return false;
}

} // namespace quorv_ai_agent_vyn::web
