// plimo-desktop as a user runs it, on a virtual display (ctest runs this
// under scripts/on-virtual-display.sh): a bundle folder with the program,
// the real vyn-backend and VERSION beside it. The command lines, the
// window, a backend that ends under it, the exit path and the start
// failures.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"

namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
using common::testing::slurp;
using common::testing::spit;
using namespace std::chrono_literals;

namespace {

class ProgramIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        bundle_ = tmp_.path() / "bundle";
        fs::create_directories(bundle_);
        // A copy, since the program finds its folder through its own path.
        fs::copy_file(PLIMO_DESKTOP_PROGRAM, bundle_ / "plimo-desktop");
        fs::create_symlink(PLIMO_VYN_BACKEND, bundle_ / "vyn-backend");
        spit(bundle_ / "VERSION", PLIMO_VERSION "\n");
        crash_log_ = tmp_.path() / "logs/plimo/plimo_crash.log";
        log_ = tmp_.path() / "logs/plimo/plimo_sidecar.log";
    }

    std::map<std::string, std::string> environment() const
    {
        return {
            {"TEMP", (tmp_.path() / "logs").string()},
            {"PLIMO_DATA_DIR", (tmp_.path() / "state").string()},
            {"XDG_DATA_HOME", (tmp_.path() / "xdg/data").string()},
            {"XDG_CACHE_HOME", (tmp_.path() / "xdg/cache").string()},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            // The backend stays on loopback: its cloud addresses are a closed port.
            {"PLIMO_MCP_ROUTER_URL", "http://127.0.0.1:9"},
            {"PLIMO_IDENTITY_ISSUER", "http://127.0.0.1:9"},
            {"PLIMO_PUBLIC_CONTENT_BASE", "http://127.0.0.1:9"},
        };
    }

    common::Process start_desktop()
    {
        return common::Process::spawn({
            .argv = {(bundle_ / "plimo-desktop").string()},
            .env = {.set = environment(), .unset = {"LOCALAPPDATA"}},
            .in = common::Stdio::Null,
            .out = common::Stdio::Inherit,
            .err = common::Stdio::Inherit,
            .new_session = common::NewSession::No,
        });
    }

    std::string x_window(std::string_view action) const
    {
        auto r = common::run({.argv = {PLIMO_X_WINDOW, "Plimo", std::string(action)}, .in = common::Stdio::Null},
                             {.timeout = 30s});
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    // Waits (bounded) until the backend is ready and the window is mapped;
    // returns the backend's pid.
    int wait_for_window(common::Process& desktop)
    {
        for (int i = 0; i < 1800 && slurp(log_).find("plimo: sidecar ready") == std::string::npos; ++i) {
            if (desktop.poll()) return -1;
            std::this_thread::sleep_for(50ms);
        }
        for (int i = 0; i < 600 && x_window("size") == "none"; ++i) std::this_thread::sleep_for(50ms);
        const std::string log = slurp(log_);
        const auto at = log.find("sidecar spawned, pid=");
        return at == std::string::npos ? -1 : std::stoi(log.substr(at + 21));
    }

    // Waits (bounded) until the page has opened its event stream with the
    // backend, which the backend counts.
    bool wait_for_page_stream(int backend) const
    {
        const std::string log = slurp(log_);
        const auto at = log.find("starting sidecar on 127.0.0.1:");
        if (at == std::string::npos) return false;
        const std::string port = log.substr(at + 30, log.find('\n', at) - at - 30);
        const std::string token = environ_of(backend, "PLIMO_LAUNCH_TOKEN");
        if (token.empty()) return false;
        for (int i = 0; i < 300; ++i) {
            const auto metrics = common::run({.argv = {"curl", "-s", "-H", "X-Plimo-Token: " + token,
                                                       "http://127.0.0.1:" + port + "/metrics"},
                                              .in = common::Stdio::Null},
                                             {.timeout = 30s});
            const auto count = metrics.out.find("\nplimo_ui_sse_connections_total ");
            if (count != std::string::npos && metrics.out.compare(count + 32, 2, "0\n") != 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The desktop's end, bounded: its exit status, or -1000 when it hung.
    static int exit_status(common::Process& desktop)
    {
        const auto status = desktop.wait_for(30s);
        if (!status) desktop.kill_group(SIGKILL);
        return status.value_or(-1000);
    }

    // A variable of a running process's environment.
    static std::string environ_of(int pid, std::string_view name)
    {
        const std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
        const std::string key = std::string(name) + "=";
        for (std::size_t at = 0; at < env.size();) {
            const std::size_t end = env.find('\0', at);
            const std::string_view entry(env.data() + at, (end == std::string::npos ? env.size() : end) - at);
            if (entry.starts_with(key)) return std::string(entry.substr(key.size()));
            at = end == std::string::npos ? env.size() : end + 1;
        }
        return {};
    }

    static bool group_gone(int pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

    // The backend removes its instance lock in its own stop steps, which a
    // SIGKILL would skip.
    bool backend_stopped_cleanly() const { return !fs::exists(tmp_.path() / "state/plimo.lock"); }

    void screenshot(std::string_view name) const
    {
        const fs::path shot = fs::path(PLIMO_SCREENSHOT_DIR) / name;
        fs::create_directories(shot.parent_path());
        common::run({.argv = {"import", "-window", "root", shot.string()}, .in = common::Stdio::Null}, {.timeout = 30s});
    }

    process_test::TempDir tmp_;
    fs::path bundle_;
    // Failures only; the launch's routine lines go to the normal log, the
    // backend's.
    fs::path crash_log_;
    fs::path log_;
};

} // namespace

TEST_F(ProgramIntegration, WindowShowsThePageAndSigtermStopsTheBackend)
{
    auto desktop = start_desktop();
    const int backend = wait_for_window(desktop);
    ASSERT_GT(backend, 0) << slurp(log_);
    EXPECT_EQ(x_window("size"), "1280x800");
    EXPECT_TRUE(fs::exists(tmp_.path() / "state/plimo.lock"));

    // The page's own requests pass the backend's cross-origin rules and its
    // token check: it opens its event stream, which the backend counts.
    EXPECT_TRUE(wait_for_page_stream(backend));

    // The page paints more than a blank sheet; a screenshot is kept to look at.
    int colours = 0;
    for (int i = 0; i < 600 && colours < 16; ++i) {
        std::this_thread::sleep_for(50ms);
        colours = std::atoi(x_window("colours").c_str());
    }
    EXPECT_GE(colours, 16);
    screenshot("plimo-desktop-window.png");
    // A normal start leaves nothing in the crash log.
    EXPECT_FALSE(fs::exists(crash_log_)) << slurp(crash_log_);

    ASSERT_EQ(::kill(desktop.pid(), SIGTERM), 0);
    EXPECT_EQ(exit_status(desktop), 0);
    EXPECT_TRUE(group_gone(backend));
    EXPECT_TRUE(backend_stopped_cleanly());
}

TEST_F(ProgramIntegration, ClosingTheWindowStopsTheBackend)
{
    auto desktop = start_desktop();
    const int backend = wait_for_window(desktop);
    ASSERT_GT(backend, 0) << slurp(log_);
    EXPECT_EQ(x_window("close"), "closed");
    EXPECT_EQ(exit_status(desktop), 0);
    EXPECT_TRUE(group_gone(backend));
    EXPECT_TRUE(backend_stopped_cleanly());
}

TEST_F(ProgramIntegration, ABackendKilledFromOutsideIsReapedAndThePageSaysTheWindowMustBeRestarted)
{
    auto desktop = start_desktop();
    const int backend = wait_for_window(desktop);
    ASSERT_GT(backend, 0) << slurp(log_);
    ASSERT_TRUE(wait_for_page_stream(backend)); // the page is up and connected
    ASSERT_EQ(::kill(backend, SIGKILL), 0);
    // Bounded wait for the page's answer to the desktop's notice; the
    // desktop tells it as soon as the child has ended.
    const std::string shown = "plimo: the page shows that the backend has stopped\n";
    for (int i = 0; i < 400 && slurp(log_).find(shown) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(slurp(log_).find(shown), std::string::npos) << slurp(log_);
    // Reaped at once, not left a zombie until the window closes.
    const auto stat = process_test::proc_stat(backend);
    EXPECT_TRUE(!stat || stat->state != 'Z') << "the backend is a zombie";
    EXPECT_NE(slurp(crash_log_).find("plimo: the backend ended while the window was open (killed by signal 9 (KILL)); "
                                     "it is not started again\n"),
              std::string::npos)
        << slurp(crash_log_);
    // Give the notice a moment to paint before the picture is taken.
    std::this_thread::sleep_for(500ms);
    screenshot("plimo-desktop-backend-gone.png");

    // The window stays, and nothing starts a backend again.
    EXPECT_FALSE(desktop.poll().has_value());
    EXPECT_EQ(x_window("size"), "1280x800");
    const std::string log = slurp(log_);
    EXPECT_EQ(log.find("plimo: starting sidecar"), log.rfind("plimo: starting sidecar"));
    ASSERT_EQ(::kill(desktop.pid(), SIGTERM), 0);
    EXPECT_EQ(exit_status(desktop), 0);
    EXPECT_TRUE(group_gone(backend));
}

// Both programs' command lines, read before anything starts: no window, no
// backend, no log.
struct CommandLineCase {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string first_line; // of standard output, or of standard error when the status is not 0
    std::map<std::string, std::string> env = {};
};

TEST_F(ProgramIntegration, CommandLinesPrintOrRefuseBeforeAnythingStarts)
{
    const std::string desktop = (bundle_ / "plimo-desktop").string();
    const std::vector<CommandLineCase> cases{
        {"plimo-desktop", {"--help"}, 0,
         "Plimo: the agent workspace in a window of its own; it starts its own vyn-backend and stops it when the "
         "window closes."},
        {"plimo-desktop", {"--version"}, 0, "plimo-desktop " PLIMO_VERSION},
        {"plimo-desktop", {"--bogus"}, 2, "usage: plimo-desktop [-h] [--version]"},
        // An unknown flag is refused wherever it stands, also after one that
        // would end the run with status 0.
        {"plimo-desktop", {"--version", "--bogus"}, 2, "usage: plimo-desktop [-h] [--version]"},
        {"plimo-desktop", {"--help", "extra"}, 2, "usage: plimo-desktop [-h] [--version]"},
        {"vyn-backend", {"--version"}, 0, "vyn-backend " PLIMO_VERSION},
        {"vyn-backend", {"--port", "99999"}, 2,
         "usage: vyn-backend [-h] [--version] [--host HOST] [--port PORT] [--reload] [--router-url ROUTER_URL] "
         "[{serve,doctor}]"},
        // A port of the environment out of range is refused with the command
        // line, before the start line, the lock or the log.
        {"vyn-backend", {"serve"}, 1, "error: PLIMO_WEB_PORT='99999': out of range 0 to 65535",
         {{"PLIMO_WEB_PORT", "99999"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{(bundle_ / c.program).string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::map<std::string, std::string> env = environment();
        env.insert(c.env.begin(), c.env.end());
        const auto r = common::run({.argv = argv, .env = {.set = env, .unset = {"LOCALAPPDATA"}},
                                    .in = common::Stdio::Null},
                                   {.timeout = 60s});
        const std::string& shown = c.status == 0 ? r.out : r.err;
        std::string label = c.program;
        for (const auto& arg : c.args) label += " " + arg;
        EXPECT_EQ(r.returncode, c.status) << label << "\n" << r.err;
        EXPECT_EQ(shown.substr(0, shown.find('\n')), c.first_line) << label;
        if (c.status == 2) EXPECT_NE(r.err.find(": error: "), std::string::npos) << label;
        EXPECT_EQ(r.err.find("Plimo web UI starting"), std::string::npos) << label;
    }
    EXPECT_FALSE(fs::exists(tmp_.path() / "logs")); // nothing started, nothing written
    EXPECT_FALSE(fs::exists(tmp_.path() / "state/plimo.lock"));
}

TEST_F(ProgramIntegration, WithoutADisplayItFailsToStart)
{
    const auto r = common::run(
        {
            .argv = {(bundle_ / "plimo-desktop").string()},
            .env = {.set = environment(), .unset = {"DISPLAY", "WAYLAND_DISPLAY", "LOCALAPPDATA"}},
            .in = common::Stdio::Null,
        },
        {.timeout = 60s});
    EXPECT_EQ(r.returncode, 1);
    EXPECT_TRUE(r.err.starts_with("plimo failed to start: ")) << r.err;
    const std::string log = slurp(crash_log_);
    EXPECT_NE(log.find("plimo failed to start: "), std::string::npos) << log;
    EXPECT_EQ(log.find("starting sidecar"), std::string::npos) << log;
}

TEST_F(ProgramIntegration, ABackendThatCannotStartIsRecordedAsAPanic)
{
    fs::remove(bundle_ / "vyn-backend");
    spit(bundle_ / "vyn-backend", "not a program");
    const auto r = common::run(
        {
            .argv = {(bundle_ / "plimo-desktop").string()},
            .env = {.set = environment(), .unset = {"LOCALAPPDATA"}},
            .in = common::Stdio::Null,
        },
        {.timeout = 60s});
    EXPECT_EQ(r.returncode, -SIGABRT);
    const std::string log = slurp(crash_log_);
    EXPECT_NE(log.find("plimo panicked: Failed to setup app: failed to start vyn backend sidecar: "), std::string::npos)
        << log;
    EXPECT_NE(r.err.find("plimo panicked: Failed to setup app: "), std::string::npos) << r.err;
}

TEST_F(ProgramIntegration, SigintAndSighupTakeTheSameExitPath)
{
    for (int sig : {SIGINT, SIGHUP}) {
        auto desktop = start_desktop();
        const int backend = wait_for_window(desktop);
        ASSERT_GT(backend, 0) << slurp(log_);
        ASSERT_EQ(::kill(desktop.pid(), sig), 0);
        EXPECT_EQ(exit_status(desktop), 0) << sigabbrev_np(sig);
        EXPECT_TRUE(group_gone(backend)) << sigabbrev_np(sig);
        EXPECT_TRUE(backend_stopped_cleanly()) << sigabbrev_np(sig);
        fs::remove(log_);
    }
}

TEST_F(ProgramIntegration, TheWebViewStartsBesideTheBackendAndTheWindowMapsOnlyOnceItAnswers)
{
    // A backend that takes two seconds before it starts: the web view's
    // processes are up in that time, and the window stays unmapped.
    fs::remove(bundle_ / "vyn-backend");
    spit(bundle_ / "vyn-backend", "#!/bin/sh\nsleep 2\nexec '" + std::string(PLIMO_VYN_BACKEND) + "' \"$@\"\n");
    fs::permissions(bundle_ / "vyn-backend", fs::perms::owner_all);
    auto desktop = start_desktop();
    // Among the desktop's descendants (the sandbox puts a launcher between).
    const auto web_process_running = [&desktop] {
        std::vector<int> family{desktop.pid()};
        const std::vector<int> pids = process_test::all_pids();
        for (std::size_t at = 0; at < family.size(); ++at)
            for (int pid : pids)
                if (const auto st = process_test::proc_stat(pid); st && st->ppid == family[at]) {
                    if (slurp("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces")) return true;
                    family.push_back(pid);
                }
        return false;
    };
    bool web_process_before_ready = false;
    bool mapped_before_ready = false;
    for (int i = 0; i < 1800 && slurp(log_).find("plimo: sidecar ready") == std::string::npos; ++i) {
        ASSERT_FALSE(desktop.poll().has_value());
        // Read before the log is looked at again: seen while not yet ready.
        const bool mapped = x_window("size") != "none";
        const bool web = web_process_running();
        if (slurp(log_).find("plimo: sidecar ready") != std::string::npos) break;
        mapped_before_ready = mapped_before_ready || mapped;
        web_process_before_ready = web_process_before_ready || web;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(web_process_before_ready);
    EXPECT_FALSE(mapped_before_ready);
    EXPECT_GT(wait_for_window(desktop), 0) << slurp(log_);
    EXPECT_EQ(x_window("size"), "1280x800");
    ASSERT_EQ(::kill(desktop.pid(), SIGTERM), 0);
    EXPECT_EQ(exit_status(desktop), 0);
}

// A second start of the same state folder while the first runs: it says
// so on standard error and ends, the first's window is asked forward, and
// nothing of the first changes (no second backend, the same lock record).
TEST_F(ProgramIntegration, ASecondStartHandsOverToTheFirstAndLeavesItWorking)
{
    auto first = start_desktop();
    const int backend = wait_for_window(first);
    ASSERT_GT(backend, 0) << slurp(log_);
    ASSERT_TRUE(wait_for_page_stream(backend));
    const fs::path lock = tmp_.path() / "state/plimo.lock";
    const std::string record = slurp(lock);

    const auto second = common::run({.argv = {(bundle_ / "plimo-desktop").string()},
                                     .env = {.set = environment(), .unset = {"LOCALAPPDATA"}},
                                     .in = common::Stdio::Null},
                                    {.timeout = 60s});
    EXPECT_EQ(second.returncode, 0) << second.err;
    EXPECT_EQ(second.err, "plimo: Plimo is already running with the state folder " +
                              fs::weakly_canonical(tmp_.path() / "state").string() +
                              ": its window was brought forward\n");
    const std::string handed = "plimo: a second start handed over; the window is brought forward\n";
    for (int i = 0; i < 600 && slurp(log_).find(handed) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(slurp(log_).find(handed), std::string::npos) << slurp(log_);

    const std::string log = slurp(log_);
    EXPECT_EQ(log.find("plimo: starting sidecar"), log.rfind("plimo: starting sidecar")) << log;
    EXPECT_EQ(slurp(lock), record);
    EXPECT_FALSE(fs::exists(crash_log_)) << slurp(crash_log_);
    EXPECT_FALSE(first.poll().has_value());
    EXPECT_TRUE(wait_for_page_stream(backend));
    EXPECT_EQ(x_window("size"), "1280x800");

    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(exit_status(first), 0);
    EXPECT_TRUE(backend_stopped_cleanly());
}

// Where the folder's lock is held by a backend with no desktop (one served
// for a browser), the desktop's own backend is refused and ends at once:
// the start fails without waiting out its minute, with the backend's reason.
TEST_F(ProgramIntegration, ABackendRefusedByTheLockEndsTheStartAtOnceWithItsReason)
{
    auto served = common::Process::spawn({
        .argv = {PLIMO_VYN_BACKEND, "serve", "--host", "127.0.0.1", "--port", "0"},
        .env = {.set = environment(), .unset = {"LOCALAPPDATA", "PLIMO_PARENT_PID"}},
        .in = common::Stdio::Null,
        .out = common::Stdio::Null,
        .err = common::Stdio::Null,
        .new_session = common::NewSession::Yes,
    });
    const fs::path lock = tmp_.path() / "state/plimo.lock";
    for (int i = 0; i < 1200 && slurp(lock).find("\"pid\"") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(slurp(lock).find(std::to_string(served.pid())), std::string::npos) << slurp(lock);

    const auto r = common::run({.argv = {(bundle_ / "plimo-desktop").string()},
                                .env = {.set = environment(), .unset = {"LOCALAPPDATA"}},
                                .in = common::Stdio::Null},
                               {.timeout = 50s});
    // Aborted as every failed start is, well before the minute's wait.
    EXPECT_EQ(r.returncode, -SIGABRT) << r.err;
    EXPECT_NE(r.err.find("plimo panicked: Failed to setup app: vyn backend ended before it answered (exit status 1)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(slurp(crash_log_).find("another Plimo instance is already running (pid=" + std::to_string(served.pid())),
              std::string::npos)
        << slurp(crash_log_);
    // The one that serves is left as it was.
    EXPECT_FALSE(served.poll().has_value());
    EXPECT_NE(slurp(lock).find(std::to_string(served.pid())), std::string::npos);
    served.kill_group(SIGTERM);
    EXPECT_TRUE(served.wait_for(30s).has_value());
}
