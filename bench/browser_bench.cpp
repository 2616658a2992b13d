// The workspace browser against Debian's Chromium driven by hand:
//   launch   `ensure_ready` to "ready" (program, pipe, targets, the page's
//            hooks, viewport, second session) against starting the same
//            program with the same command line and reading its first
//            answer (Browser.getVersion) with blocking reads;
//   evaluate one Runtime.evaluate round trip through the client on the loop
//            against a bare blocking reader on another Chromium's pipe.
// Each figure is the median of interleaved rounds; the ratio is ours over
// the baseline.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"
#include "timing.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;

namespace {

// Chromium on a pipe, read and written with plain blocking calls.
struct BarePipe {
    vc::Process process;
    vc::UniqueFd to;
    vc::UniqueFd from;
    std::string inbox;
    long long next_id = 1;

    BarePipe(const fs::path& program, const fs::path& profile, const fs::path& tmp)
    {
        int commands[2];
        int replies[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        // This Chromium opens no page: no proxy needs to listen at its port.
        process = vc::Process::spawn({.argv = mb::chromium_command_line(program, profile, ::geteuid(), 9),
                                      .env = {.set = {{"TMPDIR", tmp.string()}}},
                                      .in = vc::Stdio::Null,
                                      .out = vc::Stdio::Null,
                                      .err = vc::Stdio::Null,
                                      .extra_fds = {{commands[0], 3}, {replies[1], 4}}});
        ::close(commands[0]);
        ::close(replies[1]);
        to = vc::UniqueFd(commands[1]);
        from = vc::UniqueFd(replies[0]);
    }
    ~BarePipe()
    {
        process.kill_group(SIGKILL);
        (void)process.wait();
    }

    // Sends one command and reads until its reply.
    json::value call(const std::string& method, json::object params = {}, const std::string& session = {})
    {
        const long long id = next_id++;
        json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty())
            message["sessionId"] = session;
        std::string text = json::serialize(message);
        text.push_back('\0');
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(to.get(), text.data() + done, text.size() - done);
            if (n <= 0)
                throw std::runtime_error("write");
            done += static_cast<std::size_t>(n);
        }
        char chunk[65536];
        for (;;) {
            for (std::size_t end; (end = inbox.find('\0')) != std::string::npos;) {
                json::value reply = json::parse(std::string_view(inbox).substr(0, end));
                inbox.erase(0, end + 1);
                const json::value* rid = reply.as_object().if_contains("id");
                if (rid && rid->is_int64() && rid->as_int64() == id)
                    return reply;
            }
            const ssize_t n = ::read(from.get(), chunk, sizeof chunk);
            if (n <= 0)
                throw std::runtime_error("read: pipe closed");
            inbox.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

void line(const char* what, double ours, double base, const char* base_name)
{
    std::printf("  %-34s %9.3f ms   %-14s %9.3f ms   ratio %6.2f\n", what, ours * 1e3, base_name, base * 1e3,
                ours / base);
}

} // namespace

int main(int argc, char** argv)
{
    // Two rounds at the least: the bare launches are timed in the rounds
    // before the last, which leaves ours running for the round trips.
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 7;
    const int evaluations = 500;
    const fs::path builds = PLIMO_BENCH_BROWSERS_DIR;
    const auto program = mb::resolve_chromium_executable(builds);
    if (!program) {
        std::fprintf(stderr, "no Chromium build in %s\n", builds.c_str());
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / ("pbb-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bare-tmp");
    ::setenv("PLAYWRIGHT_BROWSERS_PATH", builds.c_str(), 1);
    ::setenv("PLIMO_CACHE_DIR", (dir / "cache").c_str(), 1);

    vc::EventLoop loop;
    loop.start();
    auto make_browser = [&] {
        return vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<std::shared_ptr<mb::WorkspaceBrowser>> {
            co_return std::make_shared<mb::WorkspaceBrowser>(co_await asio::this_coro::executor, "bench", dir / "ws");
        });
    };
    auto browser = make_browser();
    auto ensure_ready = [&] {
        auto failure = vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<std::optional<std::string>> {
            auto guard = co_await browser->lock.lock();
            co_return co_await browser->ensure_ready();
        });
        if (failure)
            throw std::runtime_error(*failure);
    };
    auto close = [&] { vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> { co_await browser->close(); }); };
    // A closed workspace browser never launches again: each launch is a new
    // one on the same workspace, as after a workspace's disable and enable.
    auto close_for_next = [&] {
        close();
        browser = make_browser();
    };
    // The first launch makes the profile; every measured one reuses it.
    ensure_ready();
    close_for_next();
    const fs::path profile = mb::profile_dir_for_root(dir / "ws");
    // One launch of each per round, on the same profile (so each waits for
    // the other's end); ours is closed outside its timing.
    std::vector<double> ours_launch;
    std::vector<double> bare_launch;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        ensure_ready();
        ours_launch.push_back(bench_timing::seconds_since(t0));
        if (r + 1 < rounds)
            close_for_next();
        else
            break;
        t0 = std::chrono::steady_clock::now();
        {
            BarePipe bare(*program, profile, dir / "bare-tmp");
            (void)bare.call("Browser.getVersion");
            bare_launch.push_back(bench_timing::seconds_since(t0));
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // The last round left ours running; a bare Chromium on a profile of
    // its own runs beside it, and their round trips take turns.
    std::vector<double> evaluate;
    {
        BarePipe bare(*program, dir / "bare-profile", dir / "bare-tmp");
        json::value targets = bare.call("Target.getTargets");
        std::string target;
        for (const json::value& info : targets.at("result").at("targetInfos").as_array())
            if (info.at("type") == "page")
                target = std::string(info.at("targetId").as_string());
        const json::value attached = bare.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
        const std::string session(attached.at("result").at("sessionId").as_string());
        evaluate = bench_timing::interleaved_median_seconds(
            {[&] {
                 vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> {
                     for (int i = 0; i < evaluations; ++i)
                         (void)co_await browser->page()->send("Runtime.evaluate", {{"expression", "1+1"}});
                 });
             },
             [&] {
                 for (int i = 0; i < evaluations; ++i)
                     (void)bare.call("Runtime.evaluate", {{"expression", "1+1"}}, session);
             }},
            rounds);
    }
    close();
    std::printf("workspace browser on %s (median of %d rounds)\n", program->parent_path().parent_path().filename().c_str(),
                rounds);
    line("launch to \"ready\"", median(ours_launch), median(bare_launch), "first answer");
    line("Runtime.evaluate round trip", evaluate[0] / evaluations, evaluate[1] / evaluations, "bare reader");
    browser.reset();
    loop.stop();
    loop.join();
    fs::remove_all(dir);
    return 0;
}
