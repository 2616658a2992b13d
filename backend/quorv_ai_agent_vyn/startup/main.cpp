#include "quorv_ai_agent_vyn/startup/main.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <variant>

#include <CLI/CLI.hpp>

#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/net/url_check.hpp"
#include "quorv_ai_agent_vyn/control/store/transcript_identities.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/paths/defaults.hpp"
#include "quorv_ai_agent_vyn/startup/doctor.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"
#include "quorv_ai_agent_vyn/startup/sidecar_guard.hpp"
#include "quorv_ai_agent_vyn/web/app_main.hpp"

namespace quorv_ai_agent_vyn {
namespace {

constexpr std::string_view PROGRAM = "vyn-backend";
constexpr std::string_view USAGE =
    "usage: vyn-backend [-h] [--version] [--host HOST] [--port PORT] [--reload] [--router-url ROUTER_URL] "
    "[{serve,doctor}]";
constexpr std::int64_t PORT_MAX = 65535;

auto& log()
{
    static const auto logger = common::get_logger("quorv_ai_agent_vyn");
    return logger;
}

struct ParsedArgs {
    std::string command = "serve";
    stt::SttSettings stt;
    std::string host;
    std::int64_t port = 0;
    bool reload = false;
    std::string router_url;
};

/// A value of the environment that stops start-up before the command line
/// is looked at (status 1).
class BadEnvironment : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string default_port_text()
{
    return control::getenv_pref({"PLIMO_WEB_PORT", "VYN_WEB_PORT"}, "8080");
}

BadEnvironment bad_default_port(const std::string& why)
{
    const char* name = control::getenv_pref({"PLIMO_WEB_PORT"}).empty() ? "VYN_WEB_PORT" : "PLIMO_WEB_PORT";
    return BadEnvironment(std::string(name) + "=" + common::py_repr(default_port_text()) + ": " + why);
}

std::int64_t default_port()
{
    try {
        return common::py_int_from_str(default_port_text());
    } catch (const std::exception& e) {
        throw bad_default_port(e.what());
    }
}

std::string default_router_url()
{
    for (const char* name : {"PLIMO_MCP_ROUTER_URL", "VYN_MCP_ROUTER_URL"}) {
        // Taken as it is: a value of blanks counts as set here.
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            return v;
        }
    }
    return "";
}

/// The command line. Returns the parsed arguments, or the exit status when
/// parsing ends the run (help: 0, usage error: 2).
std::variant<ParsedArgs, int> parse_args(const std::vector<std::string>& args)
{
    ParsedArgs parsed;
    parsed.host = default_host();
    parsed.port = default_port();
    parsed.router_url = default_router_url();

    CLI::App app{"Plimo \u2014 local agent workspace", std::string(PROGRAM)};
    app.add_option("command", parsed.command, "command to run (default: serve)")
        ->check(CLI::IsMember({"serve", "doctor"}));
    app.add_option("--host", parsed.host, "bind address (default: 127.0.0.1; use 0.0.0.0 for LAN)");
    app.set_version_flag("--version", std::string(PROGRAM) + " " + std::string(VERSION),
                         "print the program's version and exit");
    std::string port_text;
    app.add_option("--port", port_text,
                   "port to listen on, 0 to 65535; 0 takes a free one (default: PLIMO_WEB_PORT, else 8080)")
        ->type_name("INT");
    app.add_flag("--reload", parsed.reload,
                 "development reload (accepted; has no effect in a compiled build)");
    app.add_option("--router-url", parsed.router_url,
                   "mcp-router base URL (default: PLIMO_MCP_ROUTER_URL / compiled default)");

    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
        if (app.count("--port") > 0) {
            try {
                parsed.port = common::py_int_from_str(port_text);
            } catch (const std::exception&) {
                throw CLI::ValidationError("--port", "invalid int value: " + common::py_repr(port_text));
            }
            // Refused here, before anything starts, rather than by the
            // server once the lock is taken and the start line written.
            if (parsed.port < 0 || parsed.port > PORT_MAX) {
                throw CLI::ValidationError("--port", "out of range 0 to 65535: " + common::py_repr(port_text));
            }
        } else if (parsed.port < 0 || parsed.port > PORT_MAX) {
            // The environment's port is in force: its range is checked here
            // too, with the command line, not by the server after the start
            // line. Where --port replaces it, its range does not matter.
            throw bad_default_port("out of range 0 to 65535");
        }
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::cout << PROGRAM << " " << VERSION << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << USAGE << "\n" << PROGRAM << ": error: " << e.what() << "\n";
        return 2;
    }
    return parsed;
}

/// Caps glibc's allocator arenas and trims free heap tails before any worker
/// thread exists, so that the peak of a large parse does not stay resident.
/// Looked up at run time: a C library without these calls is left alone.
void limit_glibc_arenas() noexcept
{
    void* self = ::dlopen(nullptr, RTLD_NOW);
    if (self == nullptr) {
        return;
    }
    using MalloptFn = int (*)(int, int);
    using TrimFn = int (*)(std::size_t);
    if (auto* mallopt_fn = reinterpret_cast<MalloptFn>(::dlsym(self, "mallopt"))) {
        mallopt_fn(-8, 2);       // M_ARENA_MAX
        mallopt_fn(-1, 1048576); // M_TRIM_THRESHOLD
    }
    if (auto* trim_fn = reinterpret_cast<TrimFn>(::dlsym(self, "malloc_trim"))) {
        trim_fn(0);
    }
    ::dlclose(self);
}

bool require_rg()
{
    const char* raw = std::getenv("PLIMO_REQUIRE_RG");
    const std::string v = common::lower(common::strip(raw != nullptr ? raw : ""));
    return v == "1" || v == "true" || v == "yes";
}

/// The ripgrep smoke test's verdict with its warning line; rethrows when
/// the engine is required. `smoke_test` runs the test or waits for a run
/// already started. True when it passed.
bool check_search_engine(const std::function<void()>& smoke_test, bool required)
{
    try {
        smoke_test();
        return true;
    } catch (const mcp_os::RipgrepEngineError&) {
        log()->warn("ripgrep engine smoke check failed \u2014 Grep/Glob will not work (install "
                    "ripgrep or set PLIMO_RG_BIN)");
        if (required) {
            throw;
        }
    }
    return false;
}

/// How this start learns the search engine's verdict. Either the test was
/// started first thing (`started`, read where the verdict is taken), or an
/// earlier start's pass with this same `rg` stands and the test runs again
/// once the port is open, its pass withdrawn if that fails.
struct SearchEngineStart {
    /// Where the data folder keeps its last pass; empty without a cache folder.
    std::filesystem::path record;
    /// The `rg` this start tests (ripgrep_identity), if there is one.
    std::optional<std::string> identity;
    /// Valid when the test was started before anything else.
    std::shared_future<void> started;
};

std::filesystem::path kept_pass_record()
{
    try {
        return paths::cache_dir() / "rg-smoke-pass";
    } catch (const paths::HomeDirError&) {
        return {};
    }
}

/// Keeps a pass of this start's test for the next start, or forgets the
/// record: a pass is kept only for the `rg` that was tested, still the same.
void record_verdict(const SearchEngineStart& engine, bool passed)
{
    if (engine.record.empty()) {
        return;
    }
    if (passed && engine.identity && mcp_os::ripgrep_identity() == engine.identity) {
        (void)mcp_os::keep_ripgrep_pass(engine.record, *engine.identity);
        return;
    }
    std::error_code ec;
    std::filesystem::remove(engine.record, ec);
}

/// The test again behind a kept pass, once the port is open: a failure
/// withdraws the pass (the next /health tells "error") and its record.
void recheck_kept_pass(const SearchEngineStart& engine)
{
    bool passed = false;
    try {
        passed = check_search_engine(
            [] {
                web::SharedSmokeTest test{mcp_os::RipgrepSmokeTest::start()};
                test();
            },
            false);
    } catch (const std::exception& e) {
        log()->warn("ripgrep engine smoke check failed: {}", e.what());
    }
    if (!passed) {
        mcp_os::withdraw_ripgrep_pass(engine.record);
    } else if (mcp_os::ripgrep_identity() != engine.identity) {
        record_verdict(engine, false);
    }
}

const char* py_bool(bool b)
{
    return b ? "True" : "False";
}

/// What `serve` writes into the process's environment (the browser builds,
/// PLIMO_PACKAGED, the router address), with the allocator's limits: all of
/// it before the first thread. A child's environment is copied from this
/// process's, so nothing may write it while a thread starts programs.
void prepare_serve_process(const ParsedArgs& a)
{
    (void)paths::ensure_playwright_browsers_env();
    limit_glibc_arenas();
    if (paths::is_packaged() && std::getenv("PLIMO_PACKAGED") == nullptr) {
        ::setenv("PLIMO_PACKAGED", "1", 1);
    }
    if (!a.router_url.empty()) {
        ::setenv("PLIMO_MCP_ROUTER_URL", a.router_url.c_str(), 1);
    }
}

/// The body of `serve` once the instance lock is held. `engine` tells how
/// the ripgrep smoke test's verdict comes.
ServeStop run_serve(const ParsedArgs& a, const SearchEngineStart& engine)
{
    paths::purge_legacy_ui_auth();
    common::configure_logging(spdlog::level::info);
    // Only the process that holds the instance lock writes the transcripts
    // in place, and a kept record of their identities is sound only then.
    try {
        control::transcript_identities::keep_records_in(paths::cache_dir() / "transcript-ids");
    } catch (const paths::HomeDirError&) {
        // No cache folder: the first resync of a giant chat in each process
        // reads the lines before its tail.
    }

    // The test (two ripgrep runs) overlaps the rest of the start; the port
    // need not wait for it. Only an answer that reports its verdict does:
    // the first /health joins this run. A required engine is the exception:
    // its verdict is taken after the application is built and before the
    // port opens, since a failure ends the start and nobody may have been
    // answered by then. Otherwise the verdict is logged on the server's
    // worker pool; the future waits for the test on every way out, the
    // server's start failing included. With a kept pass standing nothing
    // waits for the test, which runs once the port is open, off the start's
    // way, and nothing else contends with the start for the cores.
    // The start line follows the engine's verdict where that can end the start.
    const auto announce = [&a] {
        if (!common::is_loopback_host(a.host)) {
            log()->warn("serving on non-loopback address {}: the tools of this machine are reachable "
                        "from the network over plain HTTP, protected only by the launch token",
                        a.host);
        }
        if (a.reload) {
            log()->warn("--reload has no effect in this build: restart the program after changes");
        }
        // The router the hub is built for: the option, else the environment,
        // else the compiled-in default.
        log()->info("Plimo web UI starting \u2014 http://{}:{}  router={}  reload={}  packaged={}", a.host, a.port,
                    web::resolve_router_url(a.router_url, DEFAULT_MCP_ROUTER_URL), py_bool(a.reload),
                    py_bool(paths::is_packaged()));
    };
    std::function<void()> while_starting;
    std::function<void()> before_listen;
    std::function<void()> once_listening;
    if (!engine.started.valid()) {
        announce();
        once_listening = [engine] { recheck_kept_pass(engine); };
    } else if (require_rg()) {
        before_listen = [started = engine.started, announce] {
            check_search_engine([&started] { started.get(); }, true);
            announce();
        };
        // Its warning is the line above; here only the record follows it.
        while_starting = [engine] {
            bool passed = true;
            try {
                engine.started.get();
            } catch (const std::exception&) {
                passed = false;
            }
            record_verdict(engine, passed);
        };
    } else {
        announce();
        while_starting = [engine] {
            bool passed = false;
            try {
                passed = check_search_engine([&engine] { engine.started.get(); }, false);
            } catch (const std::exception& e) {
                log()->warn("ripgrep engine smoke check failed: {}", e.what());
            }
            record_verdict(engine, passed);
        };
    }

    const ServeSettings settings{
        .host = a.host,
        .port = a.port,
        .log_level = a.reload ? "info" : "warning",
        .timeout_graceful_shutdown = std::chrono::milliseconds(3000),
        .stt = a.stt,
    };
    return serve_web_app(settings, a.router_url, std::move(while_starting), std::move(before_listen),
                         std::move(once_listening));
}

int serve(const ParsedArgs& a)
{
    // The smoke test's two ripgrep runs are most of the time to the first
    // /health answer, which waits for them: they start here, before
    // anything else, and run while the lock is taken and the whole start
    // goes on. Starting them from this thread spares them the wait for a
    // new thread to be scheduled first. They start before the environment
    // is written, too: ripgrep reads nothing of what is written, and the
    // writes still come before the thread below. That thread reads them and
    // gives the verdict, and the test is the run a /health joins from then
    // on; a refused lock waits for it too (the future's end), so that their
    // scratch folder is gone. Without a thread to spare they are read where
    // the verdict is taken.
    // A pass that an earlier start kept for this very `rg` (same file, same
    // version of this program) stands instead, unless the engine is
    // required: the first /health answers from it, and the test runs again
    // once the port is open. A required engine's verdict must come before
    // the port opens, so it is never taken from a record.
    SearchEngineStart engine{.record = kept_pass_record(), .identity = mcp_os::ripgrep_identity(), .started = {}};
    const bool kept = !engine.record.empty() && engine.identity && !require_rg() &&
                      mcp_os::adopt_kept_ripgrep_pass(engine.record, *engine.identity);
    std::optional<mcp_os::RipgrepSmokeTest> smoke_test;
    if (!kept) {
        smoke_test.emplace(mcp_os::RipgrepSmokeTest::start(mcp_os::RipgrepSmokeTest::Starts::AtOnce));
    }
    prepare_serve_process(a);
    if (smoke_test) {
        engine.started =
            std::async(std::launch::async | std::launch::deferred, web::SharedSmokeTest(std::move(*smoke_test)))
                .share();
        smoke_test.reset();
    }
    std::filesystem::path lock;
    try {
        // A state directory left readable by others (an older version, a
        // hand-made one) holds the sign-in state too: make it private first.
        if (paths::tighten_private_directory(paths::state_dir())) {
            log()->info("state directory narrowed to mode 0700");
        }
        lock = sidecar_guard::acquire_instance_lock({.host = a.host, .port = a.port});
    } catch (const sidecar_guard::InstanceLockRefused& e) {
        log()->error("{}", e.what());
        return 1;
    }
    ServeStop stop = ServeStop::Requested;
    try {
        stop = run_serve(a, engine);
    } catch (const ServeStartError& e) {
        sidecar_guard::release_instance_lock(lock);
        std::cerr << "error: " << e.what() << "\n";
        return 3;
    } catch (...) {
        sidecar_guard::release_instance_lock(lock);
        throw;
    }
    sidecar_guard::release_instance_lock(lock);
    if (stop == ServeStop::Terminate) {
        // End as the signal would have ended us, now that the lock is gone
        // and the smoke test has ended (its scratch folder with it): the
        // signal's default action destroys nothing.
        if (engine.started.valid()) {
            engine.started.wait();
        }
        std::cerr.flush();
        std::signal(SIGTERM, SIG_DFL);
        std::raise(SIGTERM);
    }
    return 0;
}

} // namespace

std::string default_host()
{
    return control::getenv_pref({"PLIMO_WEB_HOST", "VYN_WEB_HOST"}, "127.0.0.1");
}

ServeStop serve_web_app(const ServeSettings& settings, std::string_view router_url,
                        std::function<void()> while_starting, std::function<void()> before_listen,
                        std::function<void()> once_listening)
{
    if (settings.port < 0 || settings.port > 65535) {
        throw ServeStartError("port out of range: " + std::to_string(settings.port));
    }
    const web::ServerSettings s{.host = settings.host,
                                .port = static_cast<std::uint16_t>(settings.port),
                                .log_level = settings.log_level,
                                .timeout_graceful_shutdown = settings.timeout_graceful_shutdown};
    try {
        switch (web::run_app(s, router_url, {}, std::move(while_starting), std::move(before_listen),
                             web::AppSettings{.stt = settings.stt}, std::move(once_listening))) {
        case web::StopReason::Interrupt: return ServeStop::Interrupt;
        case web::StopReason::Terminate: return ServeStop::Terminate;
        case web::StopReason::Requested: return ServeStop::Requested;
        }
    } catch (const web::ServerStartError& e) {
        throw ServeStartError(e.what());
    }
    return ServeStop::Requested;
}

int main(const std::vector<std::string>& args)
{
    // The speech model's build check runs this program as a child: nothing
    // of the backend's start-up belongs to it.
    if (!args.empty() && args.front() == stt::PROBE_COMMAND) {
        return stt::run_probe(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    common::configure_bare_logging();
    try {
        try {
            sidecar_guard::exit_on_version_mismatch(VERSION);
            const char* parent = std::getenv("PLIMO_PARENT_PID");
            const std::int64_t parent_pid =
                parent == nullptr || *parent == '\0' ? 0 : common::py_int_from_str(parent);
            sidecar_guard::start_parent_guard(parent_pid);
        } catch (const sidecar_guard::ExitRequest&) {
            throw;
        } catch (const std::exception& e) {
            log()->error("sidecar guard check failed\n{}", e.what());
        }

        ParsedArgs parsed;
        try {
            auto result = parse_args(args);
            if (const int* status = std::get_if<int>(&result)) {
                return *status;
            }
            parsed = std::get<ParsedArgs>(std::move(result));
        } catch (const BadEnvironment& e) {
            std::cerr << "error: " << e.what() << "\n";
            return 1;
        }

        if (parsed.command == "doctor") {
            return run_doctor();
        }
        try {
            parsed.stt = stt::read_settings();
        } catch (const stt::SttSettingsError& e) {
            std::cerr << "error: " << e.what() << "\n";
            return 1;
        }
        return serve(parsed);
    } catch (const sidecar_guard::ExitRequest& e) {
        return e.status();
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
}

} // namespace quorv_ai_agent_vyn
