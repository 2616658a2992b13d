// The server's start-up, serving and shutdown; its other parts are named in
// server_detail.hpp.
#include "quorv_ai_agent_vyn/web/http/server.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/web/http/server_detail.hpp"
#include "quorv_ai_agent_vyn/web/http/server_log.hpp"

namespace quorv_ai_agent_vyn::web {

using namespace server_detail;

namespace server_detail {

std::shared_ptr<spdlog::logger> server_log()
{
    static auto log = common::get_logger("http.server");
    return log;
}

} // namespace server_detail

asio::awaitable<void> HttpServer::Impl::run_steps(const std::vector<LifecycleStep>& steps, bool stop_phase)
{
    for (const auto& step : steps) {
        try {
            co_await step.run();
        } catch (const std::exception& e) {
            std::string text = step.failure_text;
            std::size_t at = text.find("%s");
            if (at != std::string::npos) text.replace(at, 2, e.what());
            if (stop_phase) {
                web_server_log()->debug("{}", text);
            } else {
                web_server_log()->warn("{}", text);
            }
        }
    }
}

asio::awaitable<void> HttpServer::Impl::main_task()
{
    if (signals) {
        auto wait_signal = [this](auto&& self) -> void {
            signals->async_wait([this, self](const boost::system::error_code& ec, int sig) {
                if (ec) return;
                trigger_stop(sig == SIGINT ? StopReason::Interrupt : StopReason::Terminate);
                self(self);
            });
        };
        wait_signal(wait_signal);
    }
    bool start_failed = false;
    try {
        co_await run_steps(app->start_steps(), false);
        if (!stopping) {
            common::spawn(ex, accept_loop(), "http accept loop");
            co_await stop_timer.async_wait(use_tuple);
        }
    } catch (const std::exception& e) {
        server_log()->error("serving failed error={}", e.what());
        start_failed = true;
    }
    (void)start_failed;

    // Graceful shutdown: no new connections, idle ones close, answers in
    // progress (event streams) get the grace period, then are cancelled.
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_pause.cancel();
    pressure_timer.cancel();
    draining = true;
    for (const auto& conn : connections) {
        if (conn->idle) conn->stream.socket().cancel(ignored);
    }
    if (!connections.empty() && !force) {
        drain_timer.expires_after(opt.settings.timeout_graceful_shutdown);
        co_await drain_timer.async_wait(use_tuple);
    }
    if (!connections.empty()) {
        auto remaining = connections;
        sessions.cancel(asio::cancellation_type::terminal);
        for (const auto& conn : remaining) conn->stream.socket().close(ignored);
        // Closed sockets end their sessions within a few loop turns.
        for (int turn = 0; turn < 1000 && !connections.empty(); ++turn) {
            drain_timer.expires_after(std::chrono::milliseconds(1));
            co_await drain_timer.async_wait(use_tuple);
        }
    }
    if (signals) signals->cancel();
    co_await run_steps(app->stop_steps(), true);
}

HttpServer::HttpServer(std::shared_ptr<const App> app, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(options)))
{
    auto level = spdlog::level::from_str(impl_->opt.settings.log_level == "warning" ? "warn"
                                                                                     : impl_->opt.settings.log_level);
    server_log()->set_level(level);
}

HttpServer::~HttpServer()
{
    // An own loop stops first, so nothing runs on it while the server's
    // I/O objects are destroyed.
    if (impl_->own_loop) {
        impl_->own_loop->stop();
        impl_->own_loop->join();
        return;
    }
    // A shared loop goes on running. The acceptor, the timers and the
    // connections' scope are the loop's: sessions still ending remove
    // themselves from that scope on the loop, so the server ends there too,
    // not beside them on the caller's thread.
    common::EventLoop& loop = impl_->loop;
    if (loop.running() && !loop.running_in_loop()) {
        common::run_blocking_on_loop(loop, [this] { impl_.reset(); });
    }
}

std::uint16_t HttpServer::bind()
{
    // File bodies go out by sendfile, which cannot be told MSG_NOSIGNAL: a
    // client that has gone must fail the write, not end the process.
    common::ignore_sigpipe();
    const auto& s = impl_->opt.settings;
    try {
        // A host name binds its first address that can be bound, IPv4
        // addresses first: "localhost" then serves the address that clients
        // and the launch URL use.
        std::vector<tcp::endpoint> candidates;
        boost::system::error_code parse_error;
        const auto literal = asio::ip::make_address(s.host, parse_error);
        if (!parse_error) {
            candidates.emplace_back(literal, s.port);
        } else {
            tcp::resolver resolver(impl_->io);
            for (const auto& entry : resolver.resolve(s.host, std::to_string(s.port), tcp::resolver::numeric_service))
                candidates.push_back(entry.endpoint());
            std::stable_partition(candidates.begin(), candidates.end(),
                                  [](const tcp::endpoint& ep) { return ep.address().is_v4(); });
        }
        boost::system::error_code ec = asio::error::host_not_found;
        for (const auto& ep : candidates) {
            if (impl_->acceptor.is_open()) impl_->acceptor.close();
            impl_->acceptor.open(ep.protocol(), ec);
            if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec) impl_->acceptor.bind(ep, ec);
            if (!ec) break;
        }
        if (ec) throw boost::system::system_error(ec);
        // Signals are caught from before the port is open: a SIGTERM sent
        // as soon as the server answers must stop it in order (stop steps,
        // lock release), never end the process by the default action. The
        // signal set queues what arrives until serving starts.
        if (impl_->opt.signals == SignalHandling::StopOnSignal && !impl_->signals)
            impl_->signals.emplace(impl_->io, SIGINT, SIGTERM);
        impl_->acceptor.listen(asio::socket_base::max_listen_connections);
        impl_->port = impl_->acceptor.local_endpoint().port();
        impl_->bound_address = impl_->acceptor.local_endpoint().address();
    } catch (const boost::system::system_error& e) {
        throw ServerStartError("bind " + s.host + ":" + std::to_string(s.port) + ": " + e.code().message());
    }
    impl_->max_connections = impl_->opt.max_connections;
    if (impl_->max_connections == 0) {
        rlimit limit{};
        std::uint64_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
        impl_->max_connections =
            static_cast<std::size_t>(std::min<std::uint64_t>(DEFAULT_MAX_CONNECTIONS, descriptors / 4 * 3));
    }
    return impl_->port;
}

StopReason HttpServer::serve()
{
    if (impl_->own_loop) impl_->own_loop->start();
    Impl* impl = impl_.get();
    common::run_blocking_on_loop(impl->loop, [impl] { return impl->main_task(); });
    return impl->reason;
}

void HttpServer::stop(StopReason reason)
{
    asio::post(impl_->ex, [impl = impl_.get(), reason] { impl->trigger_stop(reason); });
}

} // namespace quorv_ai_agent_vyn::web
