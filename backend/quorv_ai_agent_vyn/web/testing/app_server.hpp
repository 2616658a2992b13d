// Test helpers for the web application: curl's answers read back into
// status, fields and body, and the backend's application served by a real
// HttpServer on 127.0.0.1 on a loop and pool of the test's own. Test-only.
#pragma once

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/web/app_main.hpp"

namespace quorv_ai_agent_vyn::web::testing {

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;

    std::vector<std::string> all(std::string_view name) const
    {
        std::vector<std::string> out;
        for (const auto& [k, v] : headers) {
            if (k == name) out.push_back(v);
        }
        return out;
    }
    std::string one(std::string_view name) const
    {
        auto v = all(name);
        return v.empty() ? std::string() : v.front();
    }
};

// Parses the last response head in `raw` (curl prints one per answer) and
// the body after it.
inline Reply parse_reply(const std::string& raw)
{
    Reply r;
    std::size_t start = 0;
    std::size_t head_end = std::string::npos;
    while (true) {
        std::size_t end = raw.find("\r\n\r\n", start);
        if (end == std::string::npos) break;
        head_end = end;
        std::size_t next = end + 4;
        if (raw.compare(next, 5, "HTTP/") != 0) break;
        start = next;
    }
    if (head_end == std::string::npos) return r;
    std::istringstream head(raw.substr(start, head_end - start));
    std::string line;
    std::getline(head, line);
    if (line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(name, value);
    }
    r.body = raw.substr(head_end + 4);
    return r;
}

// curl with the answer's head in its output; `args` are curl's arguments as
// separate words (no shell), the URL among them.
inline Reply curl_argv(std::vector<std::string> args, int max_seconds = 20)
{
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", std::to_string(max_seconds)};
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    auto r = common::run({.argv = std::move(argv)}, {.timeout = std::chrono::seconds(max_seconds + 5)});
    return parse_reply(r.out);
}

/// One environment variable set (or removed, with nullopt) on a running
/// loop for the life of the object, and restored there. The server's
/// threads read the environment; changed on the loop, it is in order with
/// the requests the loop serves afterwards and the jobs it hands to its pool,
/// instead of being rewritten beside them.
class LoopEnv {
public:
    LoopEnv(common::EventLoop& loop, std::string name, std::optional<std::string> value) : loop_(loop)
    {
        common::run_blocking_on_loop(loop_, [&] { env_.emplace(std::move(name), value); });
    }
    ~LoopEnv()
    {
        common::run_blocking_on_loop(loop_, [this] { env_.reset(); });
    }
    LoopEnv(const LoopEnv&) = delete;
    LoopEnv& operator=(const LoopEnv&) = delete;

private:
    common::EventLoop& loop_;
    std::optional<common::testing::ScopedEnv> env_;
};

/// The backend's application (create_app) on 127.0.0.1, on a loop and pool
/// the test can reach; the process-wide hub is built afresh for it. Routes
/// the test adds with `before_serving` come after the application's own.
class AppServer : public common::testing::RunsOnLoop<AppServer> {
public:
    explicit AppServer(std::string router_url = "http://127.0.0.1:9",
                       std::function<void(App&)> before_serving = {}, AppSettings settings = {})
    {
        loop_.start();
        control::reset_hub_for_test();
        app_ = create_app(router_url, {},
                          AppRuntime{.loop = loop_.executor(),
                                     .workers = &workers_,
                                     .ssh_store_workers = &ssh_store_workers_,
                                     .event_loop = &loop_},
                          settings);
        if (before_serving) before_serving(*app_);
        HttpServerOptions options;
        options.loop = &loop_;
        options.workers = &workers_;
        options.settings.timeout_graceful_shutdown = std::chrono::milliseconds(300);
        server_ = std::make_unique<HttpServer>(app_, options);
        port_ = server_->bind();
        thread_ = std::thread([this] { server_->serve(); });
    }
    ~AppServer()
    {
        server_->stop();
        thread_.join();
        server_.reset();
        control::reset_hub_for_test();
        app_.reset();
        // The loop ends before the pool: a task still running there (a
        // session's last write, a tunnel's close) must not start pool work
        // on a pool that is gone. What it left queued is dropped with it.
        loop_.stop();
        loop_.join();
    }
    AppServer(const AppServer&) = delete;
    AppServer& operator=(const AppServer&) = delete;

    std::string url(std::string_view path_and_query) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
    }
    /// The launch token's header line, for curl's -H.
    std::string token_header() const { return std::string(LAUNCH_TOKEN_HEADER) + ": " + app_->launch_token(); }
    /// curl on `path_and_query` with the token and `args` before the URL.
    Reply get(std::string_view path_and_query, std::vector<std::string> args = {}) const
    {
        args.insert(args.begin(), {"-H", token_header()});
        args.push_back(url(path_and_query));
        return curl_argv(std::move(args));
    }

    std::uint16_t port() const { return port_; }
    App& app() { return *app_; }
    common::EventLoop& loop() { return loop_; }
    common::WorkerPool& workers() { return workers_; }
    common::WorkerPool& ssh_store_workers() { return ssh_store_workers_; }
    control::WorkspaceHubPtr hub() const { return control::current_hub(); }

    /// `name` set to `value` (removed for nullopt) while the result lives;
    /// see LoopEnv.
    LoopEnv scoped_env(std::string name, std::optional<std::string> value)
    {
        return LoopEnv(loop_, std::move(name), std::move(value));
    }

private:
    common::EventLoop loop_;
    common::WorkerPool workers_{3};
    common::WorkerPool ssh_store_workers_{control::SSH_STORE_WORKERS};
    std::shared_ptr<App> app_;
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace quorv_ai_agent_vyn::web::testing
