// Long use: many scripted runs, one after the other, through one chat
// session against the stand-in router's demo agent (in-process), as a user
// who keeps one chat open for days would drive it. Every 1,000 runs (and
// after the first 100) it prints:
//  - the median time of a run over the last 100 (send to the run's end and
//    the session free), against the median of runs 1 to 100 (the baseline):
//    the ratio says how much slower a run has become;
//  - the stand-in's own processor time per run over the same 100 runs (its
//    threads' CPU time), so that a slowing stand-in is told apart from a
//    slowing backend; it should stay flat;
//  - the process's resident memory, and beside it about how much of it the
//    stand-in's own history of the chat holds (its event log, messages and
//    tool calls: it lives in this process and keeps every run), so that the
//    backend's own growth is told apart; the chat's task state file and its
//    transcript sizes, and the machine's load.
//
// Usage: vyn_long_use_bench [runs (10000)] [demo step in ms (1)]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"
#include "stand_ins/stand_ins.hpp"

#include "timing.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;
namespace si = plimo::stand_ins;
using Clock = std::chrono::steady_clock;

std::set<int> thread_ids()
{
    std::set<int> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                ids.insert(std::atoi(entry->d_name));
        }
        ::closedir(dir);
    }
    return ids;
}

/// User plus system processor time of the given threads, in seconds.
double cpu_seconds(const std::set<int>& threads)
{
    double ticks = 0;
    for (int tid : threads) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        // Fields after the name: state is the first; utime and stime are the 12th and 13th.
        for (int i = 1; i <= 13 && fields >> field; ++i) {
            if (i == 12 || i == 13)
                ticks += std::atof(field.c_str());
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:"))
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

long long size_of(const fs::path& file)
{
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? -1 : static_cast<long long>(size);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class F>
bool wait_for(F pred)
{
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return pred();
}

struct Seen {
    std::mutex mutex;
    std::set<std::string> finished_runs;
    std::map<std::string, std::string> run_of_message;
};

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(100, std::atoi(argv[1])) : 10000;
    const int step_ms = argc > 2 ? std::max(0, std::atoi(argv[2])) : 1;

    char dir_template[] = "/tmp/vyn-long-use-XXXXXX";
    const fs::path tmp = ::mkdtemp(dir_template);
    const std::string task = "T-long";
    const fs::path root = tmp / "ws";

    const std::set<int> before_stand_ins = thread_ids();
    si::StandIns stand_ins;
    stand_ins.start();
    std::set<int> stand_in_threads;
    for (int tid : thread_ids())
        if (!before_stand_ins.contains(tid))
            stand_in_threads.insert(tid);
    stand_ins.set_demo_options(si::DemoOptions{.enabled = true, .step = std::chrono::milliseconds(step_ms)});

    common::EventLoop loop;
    loop.start();
    common::WorkerPool pool(4);
    ctl::SharedTunnelOptions tunnel_options;
    tunnel_options.router_url = stand_ins.router_url();
    tunnel_options.bearer_token = "token-1";
    tunnel_options.registry_dir = tmp / "state";
    auto shared = common::run_blocking_on_loop(
        loop, [&] { return ctl::open_shared_tunnel(loop.executor(), pool, tunnel_options); });

    fs::create_directories(root / ".plimo/meta/chats");
    stand_ins.put_task(json::object{{"task_id", task}, {"status", "TASK_STATUS_SUCCEEDED"}});
    ctl::save_session_state(task, root);
    ctl::ChatControllerOptions options;
    options.router_url = stand_ins.router_url();
    options.shared = shared;
    options.root = root;
    options.executor = loop.executor();
    options.pool = &pool;
    auto session = ctl::ChatController::create(std::move(options));
    auto seen = std::make_shared<Seen>();
    auto sink = std::make_shared<const ctl::EmitFn>([seen](const json::object& msg) -> asio::awaitable<void> {
        const std::string_view type = msg.at("type").as_string();
        std::lock_guard lock(seen->mutex);
        if (type == "bubble" && msg.if_contains("done") != nullptr && msg.at("done") == true)
            seen->finished_runs.insert(std::string(msg.at("run_id").as_string()));
        if (type == "history_item") {
            const json::object& item = msg.at("item").as_object();
            const json::value* id = item.if_contains("id");
            const json::value* run = item.if_contains("run_id");
            if (id != nullptr && id->is_string() && run != nullptr && run->is_string())
                seen->run_of_message[std::string(id->get_string())] = std::string(run->get_string());
        }
        co_return;
    });
    session->add_emitter(sink);
    common::run_blocking_on_loop(loop, [&] { return session->ensure_started(); });
    if (!session->ready()) {
        std::fprintf(stderr, "session did not start: %s\n", session->error().value_or("").c_str());
        return 1;
    }

    const fs::path state_file = root / ".plimo/meta/chats" / (task + ".state.json");
    const fs::path transcript = root / ".plimo/meta/chats" / (task + ".jsonl");
    std::printf("%d scripted runs through one chat, demo step %d ms\n", runs, step_ms);
    bench_timing::print_machine_load(" at start");
    std::vector<double> window;
    double first_hundred = 0;
    double stand_in_cpu_at = cpu_seconds(stand_in_threads);
    double first_stand_in = 0;
    int since_checkpoint = 0;
    const auto started = Clock::now();
    for (int n = 1; n <= runs; ++n) {
        // The recorder keeps every request for the tests; a long run keeps
        // none (they would be the stand-in's memory, not the backend's).
        stand_ins.clear_recordings();
        const std::string msg_id = "m-" + std::to_string(n);
        ctl::ChatController::SendCommand command;
        command.text = "What is in the workspace? " + std::to_string(n);
        command.msg_id = msg_id;
        const auto t0 = Clock::now();
        auto record = std::make_shared<json::object>();
        auto sending = common::run_blocking_on_loop(loop, [&] {
            auto op = [](std::shared_ptr<ctl::ChatController> s, ctl::ChatController::SendCommand c,
                         std::shared_ptr<json::object> out) -> asio::awaitable<void> {
                *out = co_await s->send(std::move(c));
            };
            return common::BackgroundTask::start(loop.executor(), op(session, std::move(command), record), "send");
        });
        std::string run_id;
        const bool ended = wait_for([&] {
            if (!sending->done())
                return false;
            {
                std::lock_guard lock(seen->mutex);
                auto run = seen->run_of_message.find(msg_id);
                if (run == seen->run_of_message.end() || !seen->finished_runs.contains(run->second))
                    return false;
                run_id = run->second;
            }
            return common::run_blocking_on_loop(loop, [&] { return !session->run_state().in_flight(); });
        });
        if (!ended) {
            std::string run, finished;
            {
                std::lock_guard lock(seen->mutex);
                auto it = seen->run_of_message.find(msg_id);
                run = it == seen->run_of_message.end() ? "(none shown)" : it->second;
                finished = seen->finished_runs.contains(run) ? "shown" : "not shown";
            }
            const std::string state = common::run_blocking_on_loop(loop, [&] {
                const auto& r = session->run_state();
                return std::string(r.busy() ? "busy" : "idle") + ", active run '" + r.active_run() +
                       "', awaited chat '" + r.awaited_chat() + "'";
            });
            const auto at_router = stand_ins.task(task);
            std::fprintf(stderr,
                         "run %d did not end in 60 s: send %s; its run %s, final bubble %s; session %s; router task "
                         "%s\n",
                         n, json::serialize(*record).c_str(), run.c_str(), finished.c_str(), state.c_str(),
                         at_router ? json::serialize(*at_router).c_str() : "none");
            return 1;
        }
        window.push_back(bench_timing::seconds_since(t0));
        ++since_checkpoint;
        {
            std::lock_guard lock(seen->mutex);
            seen->finished_runs.erase(run_id);
            seen->run_of_message.erase(msg_id);
        }
        if (n % 1000 == 0 || n == 100) {
            const double per_run = median(window);
            const double cpu_now = cpu_seconds(stand_in_threads);
            const double stand_in_per_run = (cpu_now - stand_in_cpu_at) / static_cast<double>(since_checkpoint);
            const long resident = resident_kib();
            // Measured on the stand-in's threads: their clock is read again after it.
            const std::size_t history_kib = stand_ins.router_history_bytes() / 1024;
            if (n == 100) {
                first_hundred = per_run;
                first_stand_in = stand_in_per_run;
            }
            std::printf("after %5d runs: run %7.2f ms (runs 1-100: %.2f ms, ratio %.2f); stand-in CPU %.2f ms a run "
                        "(ratio %.2f); resident %ld KiB (stand-in history %zu KiB); state file %lld B; transcript "
                        "%lld B; %.0f s; %s\n",
                        n, per_run * 1e3, first_hundred * 1e3, first_hundred > 0 ? per_run / first_hundred : 0.0,
                        stand_in_per_run * 1e3, first_stand_in > 0 ? stand_in_per_run / first_stand_in : 0.0,
                        resident, history_kib, size_of(state_file),
                        size_of(transcript),
                        bench_timing::seconds_since(started), bench_timing::machine_load().c_str());
            std::fflush(stdout);
            window.clear();
            stand_in_cpu_at = cpu_seconds(stand_in_threads);
            since_checkpoint = 0;
        } else if (window.size() > 100) {
            window.erase(window.begin());
        }
    }

    common::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> {
        co_await session->stop_background();
        session.reset();
        co_await shared->close();
    });
    shared.reset();
    loop.stop();
    // The store may still be taking away a temporary file of its own.
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    return 0;
}
