#include "quorv_ai_agent_vyn/web/app_main.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <sys/resource.h>

#include <boost/asio/post.hpp>

#include "quorv_ai_agent_vyn/common/system/credential_store.hpp"
#include "quorv_ai_agent_vyn/common/system/environ.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/paths/defaults.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_write_api.hpp"
#include "quorv_ai_agent_vyn/web/fs/host_browse.hpp"
#include "quorv_ai_agent_vyn/web/git/git_actions.hpp"
#include "quorv_ai_agent_vyn/web/http/content_proxy.hpp"
#include "quorv_ai_agent_vyn/web/http/health.hpp"
#include "quorv_ai_agent_vyn/web/http/server_log.hpp"
#include "quorv_ai_agent_vyn/web/http/static_files.hpp"
#include "quorv_ai_agent_vyn/web/ui/browser_relay.hpp"
#include "quorv_ai_agent_vyn/web/ui/relays.hpp"
#include "quorv_ai_agent_vyn/web/ui/stt_routes.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_routes.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web {


namespace {

std::mutex g_running_mutex;
HttpServer* g_running = nullptr;
bool g_stop_pending = false;

} // namespace

std::string resolve_router_url(std::string_view router_url, std::string_view default_url)
{
    const std::string from_env =
        router_url.empty() ? common::getenv_pref({"PLIMO_MCP_ROUTER_URL", "VYN_MCP_ROUTER_URL"}) : "";
    std::string_view out = common::strip_view(router_url.empty() ? from_env : router_url);
    while (!out.empty() && out.back() == '/') out.remove_suffix(1);
    return out.empty() ? std::string(default_url) : std::string(out);
}

namespace {

// The hub's figures as /health and /metrics read them, on the loop.
void read_hub(HealthSources& sources, const control::WorkspaceHubPtr& hub)
{
    // The hub counts its start on the process's monotonic clock, the steady
    // clock the uptime is measured against.
    sources.started_at = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(hub->started_at())));
    sources.ready = [hub] { return hub->ready(); };
    sources.error = [hub] { return hub->error(); };
    sources.has_tunnel = [hub] { return hub->shared() != nullptr; };
    sources.tunnel_stats = [hub]() -> std::optional<boost::json::object> {
        const auto& shared = hub->shared();
        if (!shared || !shared->tunnel) return std::nullopt;
        return shared->tunnel->stats();
    };
    sources.focused_stream_stats = [hub]() -> std::optional<StreamStats> {
        auto session = hub->focused_session();
        if (!session) return std::nullopt;
        return StreamStats{.seq_gaps = session->seq_gaps(),
                           .seq_gap_events = session->seq_gap_events(),
                           .watch_transport = session->watch_transport(),
                           .watch_reconnects = session->watch_reconnects(),
                           .last_event_seq = session->after_seq()};
    };
    sources.task_id = [hub]() -> std::optional<std::string> {
        auto state = hub->state();
        if (!state) return std::nullopt;
        return state->task_id;
    };
    sources.model_id = [hub]() -> std::optional<std::string> {
        auto state = hub->state();
        if (!state) return std::nullopt;
        return state->model_id;
    };
    sources.workspace_id = [hub]() -> std::optional<std::string> { return hub->focused_id(); };
}

} // namespace

std::filesystem::path default_static_dir()
{
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
        return (ec ? std::filesystem::current_path(ec) : program.parent_path()) / "static";
    }();
    return dir;
}

std::shared_ptr<App> create_app(std::string_view router_url, std::string launch_token, const AppRuntime& runtime,
                                const AppSettings& settings)
{
    if (!runtime.loop || !runtime.workers) throw std::invalid_argument("create_app: a loop and a worker pool are needed");
    auto app = std::make_shared<App>(std::move(launch_token));
    auto hub = control::get_hub(resolve_router_url(router_url, DEFAULT_MCP_ROUTER_URL),
                                control::HubOptions{.executor = runtime.loop,
                                                    .pool = runtime.workers,
                                                    .ssh_store_pool = runtime.ssh_store_workers,
                                                    .session_factory = settings.session_factory});
    // The workspace browsers: the snapshot key in the desktop's credential
    // store, the registry (which lives above them) as lookups.
    auto credentials = common::secret_service_store();
    const auto& browsers = mcp_os::browser::BrowserPool::get_instance();
    browsers->configure(mcp_os::browser::BrowserPoolOptions{
        .executor = runtime.loop,
        .workers = runtime.workers,
        .credentials = credentials,
        .get_workspace = [](std::string_view id) -> std::optional<mcp_os::browser::PoolWorkspaceRow> {
            auto row = control::get_workspace(id);
            if (!row) return std::nullopt;
            return mcp_os::browser::PoolWorkspaceRow{row->id, row->path};
        },
        .list_workspaces = [] {
            std::vector<mcp_os::browser::PoolWorkspaceRow> rows;
            for (const auto& row : control::list_workspaces()) rows.push_back({row.id, row.path});
            return rows;
        },
        // Chromium's stderr tells nothing when no Secret Service answers; a
        // look-up of the store does.
        .secret_service_probe = [credentials] {
            try {
                (void)credentials->read(mcp_os::browser::SnapshotKey::default_owner());
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
    });
    const std::filesystem::path static_dir =
        settings.static_dir.empty() ? default_static_dir() : settings.static_dir;
    const std::string content_base = settings.content_base.empty() ? public_content_base() : settings.content_base;
    app->add_route(Method::Get, "/", index_handler(static_dir, content_origin(content_base)),
                   RouteOptions{.access = Access::Public});

    auto sources = std::make_shared<HealthSources>();
    sources->version = PLIMO_VERSION;
    read_hub(*sources, hub);
    sources->verify_search_engine = [] { verify_search_engine_shared(); };
    sources->search_engine_passed = [] { return mcp_os::ripgrep_engine_recently_passed(); };
    auto ui_hub = settings.ui_hub ? settings.ui_hub : std::make_shared<UiHub>();
    if (runtime.event_loop) ui_hub->bind_loop(*runtime.event_loop);
    sources->ui_sessions = [ui_hub] { return ui_session_stats(ui_hub); };
    add_health_routes(*app, sources);
    add_host_browse_routes(*app);
    add_fs_routes(*app);
    add_fs_write_routes(*app, fs_changed_relay(hub));
    add_git_action_routes(*app);
    auto proxy = public_content_proxy(content_base);
    app->add_route(Method::Get, "/api/news", proxy);
    app->add_route(Method::Get, "/api/version", proxy);
    add_auth_routes(*app, hub);
    // Frames and statuses of every workspace browser reach the tabs that
    // watch them; the pool holds the relay weakly.
    auto browser_relay = std::make_shared<BrowserRelay>(runtime.loop, browsers);
    browsers->set_callbacks(browser_relay->frame_callback(), browser_relay->status_callback());
    add_ui_routes(*app, ui_hub, hub, browser_relay);
    auto stt_hub = settings.stt_hub ? settings.stt_hub : std::make_shared<SttHub>(runtime.loop);
    auto stt_service =
        settings.stt_service ? settings.stt_service : std::make_shared<stt::SttService>(settings.stt, *runtime.workers);
    add_stt_routes(*app, stt_hub, stt_service);

    // Terminals learn their workspace from the registry, which lives above them.
    auto& pty_manager = mcp_os::get_pty_manager();
    pty_manager.set_workspace_lookup([](const std::string& path) {
        auto row = control::find_by_path(path);
        return row ? row->id : std::string();
    });
    // Every change of a terminal reaches the tabs viewing its workspace.
    pty_manager.set_on_change(pty_change_relay(hub, ui_hub, pty_manager));
    // The sign-in closes first: no refresh or notification may start work on
    // what the later steps take down.
    add_auth_stop_step(*app, hub);
    // Every browser closes (its snapshot saved, its profile kept) before the
    // jobs and terminals go.
    app->on_stop("browser pool shutdown: %s", [browsers] { return browsers->close_all(); });
    app->on_stop("jobs shutdown: %s", []() -> asio::awaitable<void> {
        mcp_os::job_registry().kill_all_jobs();
        co_return;
    });
    app->on_stop("pty shutdown failed: %s", []() -> asio::awaitable<void> {
        mcp_os::get_pty_manager().shutdown();
        co_return;
    });
    app->on_stop("stt hub shutdown: %s", [stt_hub]() -> asio::awaitable<void> {
        stt_hub->close_all();
        co_return;
    });
    app->on_stop("ui hub shutdown: %s", [ui_hub] { return ui_hub->close_all(); });
    // Last: its path parameter takes the rest of any path below /static/.
    app->add_route(Method::Get, "/static/{path:path}", static_handler(static_dir),
                   RouteOptions{.access = Access::Public});
    return app;
}

namespace {

/// A caller's part in the one run of the smoke test at a time: the outcome
/// to tell when the caller runs the test itself, and the outcome it waits for.
struct TestClaim {
    std::optional<std::promise<void>> outcome;
    std::shared_future<void> awaited;
};

TestClaim claim_search_engine_test()
{
    static std::mutex mutex;
    static std::shared_future<void> running;
    std::lock_guard lock(mutex);
    if (running.valid() && running.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return TestClaim{std::nullopt, running};
    TestClaim claim{std::promise<void>(), {}};
    running = claim.outcome->get_future().share();
    claim.awaited = running;
    return claim;
}

/// Runs the test when the claim is this caller's (`run_test`), then waits
/// for the outcome and rethrows it.
void settle_search_engine_test(TestClaim& claim, const std::function<void(const std::function<void()>&)>& run_test)
{
    if (claim.outcome) {
        std::promise<void> outcome = std::move(*claim.outcome);
        claim.outcome.reset();
        // A pass is told as soon as it is recorded: those waiting for the
        // verdict (the first /health) need not wait for the scratch folder's
        // removal as well.
        bool told = false;
        try {
            run_test([&] {
                outcome.set_value();
                told = true;
            });
            if (!told)
                outcome.set_value();
        } catch (...) {
            if (!told)
                outcome.set_exception(std::current_exception());
        }
    }
    claim.awaited.get();
}

} // namespace

void verify_search_engine_shared()
{
    TestClaim claim = claim_search_engine_test();
    settle_search_engine_test(
        claim, [](const std::function<void()>& on_pass) { mcp_os::verify_ripgrep_engine(false, on_pass); });
}

struct SharedSmokeTest::State {
    mcp_os::RipgrepSmokeTest test;
    TestClaim claim;
};

SharedSmokeTest::SharedSmokeTest(mcp_os::RipgrepSmokeTest started)
    : state_(std::make_unique<State>(State{std::move(started), claim_search_engine_test()}))
{
}

SharedSmokeTest::SharedSmokeTest(SharedSmokeTest&&) noexcept = default;
SharedSmokeTest::~SharedSmokeTest() = default;

void SharedSmokeTest::operator()()
{
    settle_search_engine_test(state_->claim,
                              [this](const std::function<void()>& on_pass) { state_->test.finish(on_pass); });
}

std::uint64_t raise_descriptor_limit() noexcept
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
    }
    return limit.rlim_cur;
}

StopReason run_app(const ServerSettings& settings, std::string_view router_url,
                   std::function<void(std::uint16_t)> on_listening, std::function<void()> while_starting,
                   std::function<void()> before_listen, const AppSettings& app_settings,
                   std::function<void()> once_listening)
{
    raise_descriptor_limit();
    std::string token;
    bool token_from_env = false;
    if (const char* env = std::getenv(std::string(LAUNCH_TOKEN_ENV).c_str()); env && *env) {
        token = env;
        token_from_env = true;
    }
    // Declared before the pool and the loop, so that the pool's threads end
    // first and the loop after them.
    std::shared_ptr<App> app;
    common::EventLoop loop;
    loop.start();
    common::WorkerPool workers(HttpServerOptions{}.worker_threads);
    common::WorkerPool ssh_store_workers(control::SSH_STORE_WORKERS);
    // The loop ends before the pools go: a task still running there (a
    // session's last host write) must not start work on a pool that is gone.
    // What it left queued is dropped with it.
    struct EndLoopFirst {
        common::EventLoop& loop;
        ~EndLoopFirst()
        {
            loop.stop();
            loop.join();
        }
    } end_loop_first{loop};
    // Runs as soon as the pool exists, before the application is built, so
    // that it overlaps as much of the start as it can; waited for on every
    // way out, so that what it logs is never cut off.
    // The same for the work that waits for the port (declared after it, so
    // it is waited for first).
    std::future<void> started_work;
    std::future<void> listening_work;
    struct AwaitStartedWork {
        std::future<void>& work;
        ~AwaitStartedWork()
        {
            if (work.valid()) work.wait();
        }
    } await_started_work{started_work}, await_listening_work{listening_work};
    const auto post_work = [&workers](std::function<void()> work) {
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
        std::future<void> done = task->get_future();
        asio::post(workers.executor(), [task] { (*task)(); });
        return done;
    };
    if (while_starting) started_work = post_work(std::move(while_starting));
    try {
        app = create_app(router_url, token,
                         AppRuntime{.loop = loop.executor(),
                                    .workers = &workers,
                                    .ssh_store_workers = &ssh_store_workers,
                                    .event_loop = &loop},
                         app_settings);
    } catch (const std::exception& e) {
        throw ServerStartError(std::string("start web application: ") + e.what());
    }
    if (before_listen) before_listen();
    HttpServer server(app, HttpServerOptions{.settings = settings,
                                             .signals = SignalHandling::StopOnSignal,
                                             .loop = &loop,
                                             .workers = &workers});
    std::uint16_t port = server.bind();
    if (!token_from_env) {
        web_server_log()->info("open the web ui at http://{}:{}/?{}={}", settings.host, port, LAUNCH_TOKEN_QUERY,
                        app->launch_token());
    }
    {
        std::lock_guard lock(g_running_mutex);
        g_running = &server;
        if (g_stop_pending) {
            g_stop_pending = false;
            server.stop(StopReason::Requested);
        }
    }
    struct Unregister {
        ~Unregister()
        {
            std::lock_guard lock(g_running_mutex);
            g_running = nullptr;
        }
    } unregister;
    if (on_listening) on_listening(port);
    if (once_listening) listening_work = post_work(std::move(once_listening));
    return server.serve();
}

void request_stop()
{
    std::lock_guard lock(g_running_mutex);
    if (g_running) {
        g_running->stop(StopReason::Requested);
    } else {
        g_stop_pending = true;
    }
}

} // namespace quorv_ai_agent_vyn::web
