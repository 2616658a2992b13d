// Test-only server process: the backend's web application (health, metrics)
// plus a never-ending event stream and a small answer; stops on SIGINT/SIGTERM
// and records its stop step in a file; GET /pty opens a terminal and answers
// its shell's pid; GET /job starts a shell job that writes its shell's pid
// to MARKER_FILE.job and then sleeps; POST /discard reads a body and drops
// it. The benchmarks run it too.
//
//   vyn_web_test_server MARKER_FILE [KEEP_ALIVE_MS [MAX_CONNECTIONS]]
// prints "PORT TOKEN" on its first line once it listens. MAX_CONNECTIONS 0
// is the server's default. VYN_WEB_TEST_STATIC_DIR, when set, is the static
// folder of GET / and /static/. PLIMO_WORKSPACE_REGISTRY, when set, names a
// registry file whose rows become the workspaces that requests can name (the
// file is consumed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"
#include "quorv_ai_agent_vyn/web/app_main.hpp"

namespace web = quorv_ai_agent_vyn::web;
namespace asio = boost::asio;

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: vyn_web_test_server MARKER_FILE [KEEP_ALIVE_MS [MAX_CONNECTIONS]]\n";
        return 2;
    }
    std::string marker = argv[1];
    web::HttpServerOptions options{.signals = web::SignalHandling::StopOnSignal};
    if (argc > 2) options.keep_alive_timeout = std::chrono::milliseconds(std::stol(argv[2]));
    if (argc > 3) options.max_connections = std::stoul(argv[3]);
    web::raise_descriptor_limit();
    if (std::getenv("PLIMO_WORKSPACE_REGISTRY") != nullptr) (void)quorv_ai_agent_vyn::control::load_legacy_file();
    quorv_ai_agent_vyn::common::EventLoop loop;
    loop.start();
    quorv_ai_agent_vyn::common::WorkerPool workers(options.worker_threads);
    options.loop = &loop;
    options.workers = &workers;
    web::AppSettings settings;
    if (const char* dir = std::getenv("VYN_WEB_TEST_STATIC_DIR")) settings.static_dir = dir;
    auto app = web::create_app({}, {}, web::AppRuntime{.loop = loop.executor(), .workers = &workers}, settings);
    app->add_route(web::Method::Get, "/small", [](web::Request&) -> asio::awaitable<web::Response> {
        co_return web::Response::text("ok");
    });
    // Reads a request's whole body and drops it: the baseline of the upload benchmark.
    app->add_route(web::Method::Post, "/discard", [](web::Request& request) -> asio::awaitable<web::Response> {
        co_return web::Response::text(std::to_string(request.body.size()));
    });
    app->add_route(web::Method::Get, "/stream", [](web::Request&) -> asio::awaitable<web::Response> {
        co_return web::Response::event_stream([](web::StreamWriter& out) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int i = 0;; ++i) {
                co_await out.write("data: " + std::to_string(i) + "\n\n");
                timer.expires_after(std::chrono::milliseconds(50));
                co_await timer.async_wait(asio::use_awaitable);
            }
        });
    });
    app->add_route(web::Method::Get, "/pty", [](web::Request&) -> asio::awaitable<web::Response> {
        auto started = quorv_ai_agent_vyn::mcp_os::get_pty_manager().start({});
        co_return web::Response::text(std::to_string(started["pid"].to_number<long>()));
    });
    app->add_route(web::Method::Get, "/job", [marker](web::Request&) -> asio::awaitable<web::Response> {
        auto started = quorv_ai_agent_vyn::mcp_os::job_registry().start_shell_job({
            .command_argv = {"bash", "-c", "echo $$ > \"$1\"; exec sleep 100", "job", marker + ".job"},
            .cwd = "/",
            .env = {{"PATH", "/usr/bin:/bin"}},
            .timeout = 600,
            .soft_wait = 0.0,
        });
        const auto& text = started["content"].as_array().at(0).as_object().at("text").as_string();
        co_return web::Response::text(std::string(text));
    });
    app->on_stop("marker: %s", [marker]() -> asio::awaitable<void> {
        std::ofstream(marker) << "stopped\n";
        co_return;
    });
    web::HttpServer server(app, options);
    std::uint16_t port = server.bind();
    std::cout << port << " " << app->launch_token() << std::endl;
    web::StopReason reason = server.serve();
    std::cout << (reason == web::StopReason::Terminate ? "terminate" : "other") << std::endl;
    return 0;
}
