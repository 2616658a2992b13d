// The program's start-up: builds the backend's web application (its routes
// and its start and stop steps, over the process-wide workspace hub) and
// serves it with the HTTP server until a signal or a stop request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

// The server, its settings and stop reasons, the App and the forward
// declarations of the loop and the pool; the hub's session factory.
#include "quorv_ai_agent_vyn/control/hub/hub_types.hpp"
#include "quorv_ai_agent_vyn/dictation/stt.hpp"
#include "quorv_ai_agent_vyn/web/http/server.hpp"
#include "quorv_ai_agent_vyn/web/ui/forward.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
class RipgrepSmokeTest;
}

namespace quorv_ai_agent_vyn::web {

class SttHub;

/// Settings of one application; empty members take their defaults.
struct AppSettings {
    /// Where GET / takes the page template and /static/ the UI's files.
    /// Empty: default_static_dir().
    std::filesystem::path static_dir;
    /// The public content site's origin (scheme and host) the news and
    /// version are fetched from. Empty: public_content_base().
    std::string content_base;
    /// The registry of the tabs' event sessions. Null: a new one on the real
    /// clock.
    std::shared_ptr<UiHub> ui_hub;
    /// The speech settings (read once at start, stt::read_settings).
    stt::SttSettings stt;
    /// The registry of the dictations. Null: a new one on the real clock.
    std::shared_ptr<SttHub> stt_hub;
    /// The recognizer service. Null: a new one over `stt` and the pool.
    std::shared_ptr<stt::SttService> stt_service;
    /// How the hub built here builds the workspaces' sessions; null:
    /// ChatController::create.
    control::SessionFactory session_factory;
};

/// Builds the web application for `router_url` (an empty value means the
/// environment's PLIMO_MCP_ROUTER_URL / VYN_MCP_ROUTER_URL, else the default
/// router), binds, logs, and serves on the calling thread until SIGINT
/// (Interrupt) or SIGTERM (Terminate) arrives or request_stop() is called;
/// then graceful shutdown and the application's stop steps (which also run
/// when serving failed). Throws ServerStartError when it cannot bind or
/// start. `on_listening(port)` is called once bound (port 0 → the chosen
/// port). The launch token comes from PLIMO_LAUNCH_TOKEN, or is made and
/// logged as the URL to open.
///
/// `while_starting`, when given, runs once on the server's worker pool while
/// the server starts (blocking start-up work that need not hold up the
/// port); run_app does not return before it has ended. `before_listen`,
/// when given, runs on the calling thread once the application is built and
/// before the port is bound (start-up work that must succeed before anyone
/// is answered); what it throws ends run_app unchanged.
/// `app_settings` are the application's (create_app). `once_listening`,
/// when given, runs once on the worker pool as soon as the port is open
/// (start-up work that nothing answered first waits for); run_app does not
/// return before it has ended either.
StopReason run_app(const ServerSettings& settings, std::string_view router_url,
                   std::function<void(std::uint16_t)> on_listening = {},
                   std::function<void()> while_starting = {}, std::function<void()> before_listen = {},
                   const AppSettings& app_settings = {}, std::function<void()> once_listening = {});

/// The search engine's smoke test (mcp_os::verify_ripgrep_engine), one run
/// at a time in this process: a caller that comes while a run is going on
/// waits for it and gets its outcome (its exception included). Start-up and
/// /health both use it, so the first health poll joins the start-up's test
/// instead of starting a second one. Blocking; any thread.
void verify_search_engine_shared();

/// verify_search_engine_shared for a test whose searches are started
/// already (start-up starts them first thing). Made on the thread that
/// started them, it registers the test at once as the run going on, so
/// that a /health request that comes before the test is read joins it.
/// Calling it (once, on any thread) reads the test, tells its outcome to
/// those waiting and rethrows it. Made while another run is going on, it
/// waits for that run instead. Dropped uncalled, it tells its waiters a
/// broken promise, which they take as a failed test.
class SharedSmokeTest {
public:
    explicit SharedSmokeTest(mcp_os::RipgrepSmokeTest started);
    SharedSmokeTest(SharedSmokeTest&&) noexcept;
    SharedSmokeTest& operator=(SharedSmokeTest&&) = delete;
    ~SharedSmokeTest();
    void operator()();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Raises this process's soft limit of open descriptors to its hard limit
/// (a server holds one per connection). Returns the soft limit in force.
std::uint64_t raise_descriptor_limit() noexcept;

/// Stops the server that run_app runs (a stop asked for before it serves
/// makes the next run_app stop as soon as it has started). Thread-safe,
/// async-signal-unsafe.
void request_stop();

/// The router origin in force: `router_url` when not blank, else the first
/// non-blank of PLIMO_MCP_ROUTER_URL and VYN_MCP_ROUTER_URL, else
/// `default_url`; trimmed and without trailing slashes, `default_url` when
/// that leaves nothing.
std::string resolve_router_url(std::string_view router_url, std::string_view default_url);

/// What the application's process-wide objects (the workspace hub) run on:
/// the loop and pool the server serves it with. Both must outlive the app.
struct AppRuntime {
    asio::any_io_executor loop;
    common::WorkerPool* workers = nullptr;
    /// The SSH workspaces' store work (host reads and writes over the
    /// master), apart from the tool calls on `workers`; null: `workers`.
    /// Must outlive the app.
    common::WorkerPool* ssh_store_workers = nullptr;
    /// The loop object behind `loop`, to which the UI sessions hand what
    /// other threads deliver and on which their idle collections run. Null:
    /// none is bound until one is (the tabs' sessions are then never
    /// collected).
    common::EventLoop* event_loop = nullptr;
};


/// The folder "static" beside the running program (resolved once).
std::filesystem::path default_static_dir();

/// Builds the backend's web application: its routes (health, metrics and
/// those of the subsystems present) and its start and stop steps. Takes the
/// process-wide workspace hub for the router origin resolve_router_url gives
/// (building it on `runtime` the first time). Throws std::invalid_argument
/// without a loop or a pool.
std::shared_ptr<App> create_app(std::string_view router_url, std::string launch_token, const AppRuntime& runtime,
                                const AppSettings& settings = {});

} // namespace quorv_ai_agent_vyn::web
