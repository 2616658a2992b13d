// Test helpers for the network clients: a throwaway CA with server
// certificates made by the openssl command, and a small server on
// 127.0.0.1 whose connections a test scripts byte by byte. Test-only.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/net/net_stream.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"

namespace quorv_ai_agent_vyn::common::testing {

namespace beast = boost::beast;
namespace http = boost::beast::http;

/// A CA and server certificates, made once per test program in a temporary
/// directory: `server` names 127.0.0.1, localhost and the test names
/// pub.test and *.pub.test, `wrong_name` only wrong.example, `expired` names
/// pub.test but expired yesterday, `self_signed` names pub.test and is
/// signed by no CA.
class TestCerts {
public:
    static const TestCerts& get()
    {
        static TestCerts certs;
        return certs;
    }

    std::filesystem::path dir() const { return dir_.path(); }
    std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
    std::string cert(const std::string& name) const { return (dir_.path() / (name + ".pem")).string(); }
    std::string key(const std::string& name) const { return (dir_.path() / (name + ".key")).string(); }

    std::shared_ptr<asio::ssl::context> server_context(const std::string& name) const
    {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        ctx->use_certificate_chain_file(cert(name));
        ctx->use_private_key_file(key(name), asio::ssl::context::pem);
        return ctx;
    }

private:
    TestCerts()
    {
        const std::string script = R"(set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=plimo-test-ca 2>/dev/null
make() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days "${3:-2}" -extfile "$1.ext" 2>/dev/null
}
make server 'IP:127.0.0.1,DNS:localhost,DNS:pub.test,DNS:*.pub.test'
make wrong_name 'DNS:wrong.example'
make expired 'DNS:pub.test' -1
openssl req -x509 -newkey rsa:2048 -nodes -keyout self_signed.key -out self_signed.pem -days 2 -subj /CN=pub.test -addext subjectAltName=DNS:pub.test 2>/dev/null
)";
        SpawnOptions options{.argv = {"bash", "-c", script}, .cwd = dir_.path()};
        auto result = run(options, {.timeout = std::chrono::seconds(60)});
        if (result.returncode != 0)
            throw std::runtime_error("making test certificates failed: " + result.err);
    }

    process_test::TempDir dir_;
};

/// One accepted connection, handed to the server's handler.
struct TestConn {
    net::NetStream stream;
    beast::flat_buffer buffer;

    /// The next request; nullopt when the client closed the connection.
    asio::awaitable<std::optional<http::request<http::string_body>>> read_request()
    {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec)
            co_return std::nullopt;
        co_return parser.release();
    }

    /// Writes raw bytes; false when the client went away.
    asio::awaitable<bool> write(std::string data)
    {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return !ec;
    }

    /// Writes `data`, which the caller keeps alive, without copying it.
    asio::awaitable<bool> write_ref(const std::string& data)
    {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return !ec;
    }

    /// A complete answer with Content-Length.
    asio::awaitable<bool> respond(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                           std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
        for (const auto& [n, v] : headers)
            head += n + ": " + v + "\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        co_return co_await write(head + body);
    }

    /// Waits (cancellably) without touching the socket.
    static asio::awaitable<void> hang(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        co_await sleep_for(limit);
    }
};

/// A server on 127.0.0.1 (or `bind_address`; port chosen by the system
/// unless given) whose connections run `handler` on the test's loop, plain
/// or TLS. Stopping (destruction, from the test thread) cancels every
/// handler still running.
class TestServer {
public:
    using Handler = std::function<asio::awaitable<void>(TestConn&)>;

    TestServer(EventLoop& loop, Handler handler, std::shared_ptr<asio::ssl::context> tls = nullptr,
               const std::string& bind_address = "127.0.0.1", std::uint16_t port = 0)
        : loop_(loop), state_(std::make_shared<State>(loop.executor()))
    {
        state_->handler = std::move(handler);
        tls_ = tls != nullptr;
        state_->tls = std::move(tls);
        accepted_ = state_->accepted;
        const auto address = asio::ip::make_address(bind_address);
        host_ = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        asio::ip::tcp::endpoint ep(address, port);
        state_->acceptor.open(ep.protocol());
        state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        state_->acceptor.bind(ep);
        state_->acceptor.listen();
        port_ = state_->acceptor.local_endpoint().port();
        auto state = state_;
        run_blocking_on_loop(loop_, [state] { state->scope.spawn(state->acceptor.get_executor(), accept_loop(state), "test server"); });
    }

    // The state (and the scope in it, which is loop-only) is released on the
    // loop, never on the test thread.
    ~TestServer()
    {
        run_blocking_on_loop(loop_, [state = std::move(state_)]() mutable {
            beast::error_code ec;
            state->acceptor.close(ec);
            state->scope.cancel();
            state.reset();
        });
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const
    {
        return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_) + path;
    }
    std::string ws_url(const std::string& path = "/") const
    {
        return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    int connections() const { return accepted_->load(); }

private:
    struct State {
        explicit State(asio::any_io_executor ex) : acceptor(ex) {}
        asio::ip::tcp::acceptor acceptor;
        Handler handler;
        std::shared_ptr<asio::ssl::context> tls;
        CancellationScope scope;
        std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
    };

    static asio::awaitable<void> accept_loop(std::shared_ptr<State> state)
    {
        for (;;) {
            auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            ++*state->accepted;
            state->scope.spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), "test connection");
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<State> state, asio::ip::tcp::socket socket)
    {
        beast::tcp_stream tcp(std::move(socket));
        std::optional<TestConn> conn;
        if (state->tls) {
            auto secure = std::make_unique<net::NetStream::TlsStream>(std::move(tcp), *state->tls);
            auto [ec] = co_await secure->async_handshake(asio::ssl::stream_base::server,
                                                         asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            conn.emplace(TestConn{net::NetStream(std::move(secure)), {}});
        } else {
            conn.emplace(TestConn{net::NetStream(std::move(tcp)), {}});
        }
        co_await state->handler(*conn);
    }

    EventLoop& loop_;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::string host_;
    bool tls_ = false;
    std::shared_ptr<std::atomic<int>> accepted_;
};

} // namespace quorv_ai_agent_vyn::common::testing
