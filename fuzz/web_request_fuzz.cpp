// Any bytes as one client's side of a connection to the backend's web
// application, served in this process on loopback: request line and
// framing, the Host check, the launch token, cross-origin preflights,
// compression and byte ranges. The connection gets an answer or is closed,
// and the server goes on serving.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/web/app_main.hpp"

namespace web = quorv_ai_agent_vyn::web;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The seeds carry this token in their X-Plimo-Token fields and token queries.
constexpr std::string_view TOKEN = "fuzz-launch-token-0123456789abcdefghij";

struct Served {
    quorv_ai_agent_vyn::common::EventLoop loop;
    quorv_ai_agent_vyn::common::WorkerPool workers{2};
    std::shared_ptr<web::App> app;
    std::unique_ptr<web::HttpServer> server;
    std::thread thread;
    std::uint16_t port = 0;
};

Served* served = nullptr;

void stop_server()
{
    served->server->stop();
    served->thread.join();
}

// The backend's application plus routes with each kind of answer: a file
// (ranges, validators), a compressible body, a body echoed from the request
// and path parameters.
std::shared_ptr<web::App> make_app(const fs::path& dir)
{
    auto app = web::create_app({}, std::string(TOKEN),
                               web::AppRuntime{.loop = served->loop.executor(), .workers = &served->workers},
                               web::AppSettings{.static_dir = dir});
    const fs::path file = dir / "page.html";
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 400; ++i)
            out << "<p>line " << i << " of the page</p>\n";
    }
    const web::RouteOptions public_route{.access = web::Access::Public};
    app->add_route(
        web::Method::Get, "/static/page.html",
        [file](web::Request&) -> asio::awaitable<web::Response> {
            co_return web::Response::send_file(file, "text/html");
        },
        public_route);
    app->add_route(web::Method::Get, "/api/text", [](web::Request& request) -> asio::awaitable<web::Response> {
        std::string body;
        for (int i = 0; i < 200; ++i)
            body += "text " + std::to_string(i) + " " + request.path + "\n";
        co_return web::Response::text(std::move(body));
    });
    app->add_route(
        web::Method::Post, "/api/echo/{name}",
        [](web::Request& request) -> asio::awaitable<web::Response> {
            boost::json::object reply{{"name", request.path_param("name")},
                                      {"query", request.query("q").value_or("")},
                                      {"bytes", request.body.size()}};
            co_return web::Response::json(reply);
        },
        {.access = web::Access::TokenHeaderOrQuery});
    app->add_route(web::Method::Put, "/api/files/{rest:path}", [](web::Request& request) -> asio::awaitable<web::Response> {
        if (request.path_param("rest").empty())
            throw web::HttpError(400, "no path");
        co_return web::Response::empty(204);
    });
    return app;
}

void start_server()
{
    spdlog::set_level(spdlog::level::off);
    static const fs::path dir = [] {
        std::string templ = (fs::temp_directory_path() / "plimo-fuzz-web-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr)
            std::abort();
        return fs::path(templ);
    }();
    served = new Served;
    served->loop.start();
    served->app = make_app(dir);
    web::HttpServerOptions options;
    options.settings.log_level = "off";
    options.loop = &served->loop;
    options.workers = &served->workers;
    options.keep_alive_timeout = std::chrono::milliseconds(2000);
    options.body_timeout = std::chrono::milliseconds(2000);
    served->server = std::make_unique<web::HttpServer>(served->app, options);
    served->port = served->server->bind();
    served->thread = std::thread([] { served->server->serve(); });
    std::atexit(stop_server);
}

int connect_to_server()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        std::abort();
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(served->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        std::abort(); // the server stopped accepting
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (served == nullptr)
        start_server();
    const int fd = connect_to_server();
    // The whole input, then the end of the client's side: the server answers
    // what it could read and closes, without waiting for more.
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server closed early (a refused request)
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string head;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        if (head.size() < 16)
            head.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Whatever comes back is an HTTP answer.
    if (!head.empty() && head.rfind("HTTP/1.", 0) != 0)
        std::abort();
    return 0;
}
