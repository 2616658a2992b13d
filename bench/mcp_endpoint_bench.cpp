// The local tool-server endpoint: a tools/call of a trivial tool on POST
// /mcp (parse, ledger entry, hand-off to the pool under the deadline, the
// answer with its job headers worked out) against a bare POST answered by a
// route of the same server, over one keep-alive loopback connection.
//
// Usage: vyn_mcp_endpoint_bench [requests per run]   (default 2000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/web/mcp_app.hpp"
#include "quorv_ai_agent_vyn/web/http/server.hpp"

#include "timing.hpp"

namespace {

namespace web = quorv_ai_agent_vyn::web;
namespace mcp_os = quorv_ai_agent_vyn::mcp_os;
namespace json = boost::json;

// One keep-alive HTTP/1.1 connection that posts a body and reads the whole
// answer (Content-Length framing, as the server sends JSON answers).
class Connection {
public:
    explicit Connection(std::uint16_t port) : port_(port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }
    ~Connection() { ::close(fd_); }

    std::string post(const std::string& path, const std::string& token, const std::string& extra,
                     const std::string& body)
    {
        const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nX-Plimo-Token: " + token + "\r\n" + extra +
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("send failed");
        std::string in = std::move(rest_);
        rest_.clear();
        std::size_t head_end;
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) read_more(in);
        const std::size_t cl = in.find("ontent-Length: ");
        if (cl == std::string::npos || cl > head_end) throw std::runtime_error("no content length");
        const std::size_t length = std::stoul(in.substr(cl + 15));
        const std::size_t total = head_end + 4 + length;
        while (in.size() < total) read_more(in);
        rest_ = in.substr(total);
        return in.substr(0, total);
    }

private:
    void read_more(std::string& in)
    {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        in.append(buf, static_cast<std::size_t>(n));
    }

    std::uint16_t port_;
    int fd_ = -1;
    std::string rest_;
};

} // namespace

int main(int argc, char** argv)
{
    const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::string pattern = (std::filesystem::temp_directory_path() / "plimo-mcp-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    mcp_os::register_task_workspace("t-bench", pattern);
    mcp_os::ScopedOsTool noop("Noop", [](json::object&) {
        return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", "ok"}}}},
                            {"isError", false}};
    });

    auto app = web::create_os_mcp_app();
    app->add_route(web::Method::Post, "/bare", [](web::Request&) -> boost::asio::awaitable<web::Response> {
        co_return web::Response::json(json::object{{"ok", true}});
    });
    web::HttpServer server(app, web::HttpServerOptions{});
    const std::uint16_t port = server.bind();
    std::thread serving([&] { server.serve(); });

    const std::string call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Noop","arguments":{"x":1}}})";
    Connection conn(port);
    // One check that the call really ran its tool.
    if (conn.post("/mcp", app->launch_token(), "x-agent-session-id: t-bench\r\n", call).find("\"text\":\"ok\"") ==
        std::string::npos) {
        std::fprintf(stderr, "the tool did not run\n");
        return 1;
    }
    const int runs = 5;
    const double bare = bench_timing::median_seconds(
        [&] {
            for (int i = 0; i < requests; ++i) (void)conn.post("/bare", app->launch_token(), "", call);
        },
        runs);
    const double mcp = bench_timing::median_seconds(
        [&] {
            for (int i = 0; i < requests; ++i)
                (void)conn.post("/mcp", app->launch_token(), "x-agent-session-id: t-bench\r\n", call);
        },
        runs);
    std::printf("local tool-server endpoint, %d requests per run (median of %d runs)\n", requests, runs);
    std::printf("  tools/call of a trivial tool %8.1f us/request   bare POST %8.1f us/request   ratio %5.2f\n",
                mcp / requests * 1e6, bare / requests * 1e6, mcp / bare);
    server.stop();
    serving.join();
    std::filesystem::remove_all(pattern);
    return 0;
}
