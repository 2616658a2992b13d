// The send road's latency against baselines in the same run, on the
// stand-in router in-process (its demo agent plays each run):
// - send latency: from the send command to the post arriving at the
//   stand-in, on a chat whose transcript is large (500 MB by default)
//   against the same send on a chat of about 1 KB; the duplicate check and
//   the first row write are bounded, so the ratio stays near 1;
// - the second row write (the run id bound to the user row) apart: in place
//   when the row ends the file, and when a row follows it (the store's range
//   splice copies the file), against a plain copy of the file;
// - time to the first streamed event of the run, the demo agent's fixed
//   pause subtracted, against a bare post of the same message and the first
//   event on a bare reader of the task's event stream.
// The two chats' sends alternate, so that a change in the machine's load
// weighs on both. Every wait is bounded: a send whose post never reaches
// the stand-in, or whose run never shows or ends, is reported with the
// session's state and ends the benchmark with status 1 instead of hanging.
//
// Usage: vyn_send_latency_bench [large transcript in MB (500)] [sends per chat (5)]
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"
#include "stand_ins/stand_ins.hpp"

#include "timing.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;
namespace si = plimo::stand_ins;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds DEMO_STEP{20};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Waits (bounded, 60 s) until `pred` holds; false when it never did.
template <class F>
bool wait_for(F pred)
{
    for (int i = 0; i < 60000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

std::size_t posts_to(si::StandIns& stand_ins, const std::string& task)
{
    const std::string path = "/api/v1/chat/tasks/" + task + "/messages";
    std::size_t n = 0;
    for (const auto& r : stand_ins.requests(si::Service::Router))
        n += r.method == "POST" && r.path == path;
    return n;
}

/// One chat under test. The sink runs on the loop; the benchmark reads
/// what it noted under the mutex.
struct Chat {
    std::string task;
    fs::path root;
    std::shared_ptr<ctl::ChatController> session;
    std::mutex mutex;
    std::map<std::string, std::int64_t> first_event_ns;  ///< by run id
    std::set<std::string> finished_runs;
    std::map<std::string, std::string> run_of_message;  ///< msg id -> run id
};

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

} // namespace

int main(int argc, char** argv)
{
    const std::int64_t large_mb = argc > 1 ? std::atoll(argv[1]) : 500;
    const int sends = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    char dir_template[] = "/tmp/vyn-send-bench-XXXXXX";
    const fs::path tmp = ::mkdtemp(dir_template);

    si::StandIns stand_ins;
    stand_ins.start();
    stand_ins.set_demo_options(si::DemoOptions{.enabled = true, .step = DEMO_STEP});

    common::EventLoop loop;
    loop.start();
    common::WorkerPool pool(4);
    ctl::SharedTunnelOptions tunnel_options;
    tunnel_options.router_url = stand_ins.router_url();
    tunnel_options.bearer_token = "token-1";
    tunnel_options.registry_dir = tmp / "state";
    auto shared = common::run_blocking_on_loop(
        loop, [&] { return ctl::open_shared_tunnel(loop.executor(), pool, tunnel_options); });

    Chat small{.task = "T-small", .root = tmp / "small"};
    Chat large{.task = "T-large", .root = tmp / "large"};
    for (Chat* chat : {&small, &large}) {
        fs::create_directories(chat->root / ".plimo/meta/chats");
        const fs::path file = chat->root / ".plimo/meta/chats" / (chat->task + ".jsonl");
        const std::int64_t bytes = chat == &large ? large_mb * 1024 * 1024 : 1024;
        const std::int64_t written = bench_transcript::write_transcript(file, bytes);
        std::printf("%s transcript: %.1f MB\n", chat->task.c_str(), static_cast<double>(written) / 1048576.0);
        stand_ins.put_task(json::object{{"task_id", chat->task}, {"status", "TASK_STATUS_SUCCEEDED"}});
        ctl::save_session_state(chat->task, chat->root);
        ctl::ChatControllerOptions options;
        options.router_url = stand_ins.router_url();
        options.shared = shared;
        options.root = chat->root;
        options.executor = loop.executor();
        options.pool = &pool;
        chat->session = ctl::ChatController::create(std::move(options));
        auto sink = std::make_shared<const ctl::EmitFn>([chat](const json::object& msg) -> asio::awaitable<void> {
            const std::string_view type = msg.at("type").as_string();
            const json::value* run = msg.if_contains("run_id");
            const std::string run_id = run != nullptr && run->is_string() ? std::string(run->get_string()) : "";
            std::lock_guard lock(chat->mutex);
            if ((type == "bubble" || type == "thinking" || type == "delta") && !run_id.empty())
                chat->first_event_ns.try_emplace(run_id, now_ns());
            if (type == "bubble" && msg.if_contains("done") != nullptr && msg.at("done") == true)
                chat->finished_runs.insert(run_id);
            if (type == "history_item") {
                const json::object& item = msg.at("item").as_object();
                const json::value* id = item.if_contains("id");
                const json::value* item_run = item.if_contains("run_id");
                if (id != nullptr && id->is_string() && item_run != nullptr && item_run->is_string())
                    chat->run_of_message[std::string(id->get_string())] = std::string(item_run->get_string());
            }
            co_return;
        });
        chat->session->add_emitter(sink);
        common::run_blocking_on_loop(loop, [&] { return chat->session->ensure_started(); });
        if (!chat->session->ready()) {
            std::fprintf(stderr, "session did not start: %s\n", chat->session->error().value_or("").c_str());
            return 1;
        }
    }

    // 1. Send latency and time to the first event, per chat.
    auto fail = [&](Chat& chat, int i, const char* what) {
        const std::string state = common::run_blocking_on_loop(loop, [&] {
            const auto& run = chat.session->run_state();
            return std::string(run.busy() ? "busy" : "idle") + ", active run '" + run.active_run() +
                   "', awaited chat '" + run.awaited_chat() + "'";
        });
        std::fprintf(stderr, "send %d on %s: %s; session %s\n", i, chat.task.c_str(), what, state.c_str());
        std::exit(1);
    };
    auto measure = [&](Chat& chat, int i, std::vector<double>& latency, std::vector<double>& first_event) {
        stand_ins.clear_recordings();
        ctl::ChatController::SendCommand command;
        command.text = "What is in the workspace? " + std::to_string(i);
        command.msg_id = chat.task + "-m" + std::to_string(i);
        const std::string msg_id = command.msg_id;
        const auto t0 = Clock::now();
        const std::int64_t t0_ns = now_ns();
        auto record = std::make_shared<json::object>();
        auto sending = common::run_blocking_on_loop(loop, [&] {
            auto op = [](std::shared_ptr<ctl::ChatController> s, ctl::ChatController::SendCommand c,
                         std::shared_ptr<json::object> out) -> asio::awaitable<void> {
                *out = co_await s->send(std::move(c));
            };
            return common::BackgroundTask::start(loop.executor(), op(chat.session, std::move(command), record),
                                                 "send");
        });
        if (!wait_for([&] { return posts_to(stand_ins, chat.task) > 0; }))
            fail(chat, i, "no post arrived in 60 s");
        latency.push_back(bench_timing::seconds_since(t0));
        if (!wait_for([&] { return sending->done(); }))
            fail(chat, i, "the send did not return in 60 s");
        if (record->if_contains("queued") != nullptr && record->at("queued") == true)
            fail(chat, i, "the send was queued behind a run the session still holds");
        std::string run_id;
        const bool shown = wait_for([&] {
            std::lock_guard lock(chat.mutex);
            auto run = chat.run_of_message.find(msg_id);
            if (run == chat.run_of_message.end())
                return false;
            run_id = run->second;
            return chat.first_event_ns.contains(run_id);
        });
        if (!shown)
            fail(chat, i, "no event of its run was shown in 60 s");
        {
            std::lock_guard lock(chat.mutex);
            first_event.push_back(static_cast<double>(chat.first_event_ns.at(run_id) - t0_ns) / 1e9 -
                                  std::chrono::duration<double>(DEMO_STEP).count());
        }
        const bool ended = wait_for([&] {
            {
                std::lock_guard lock(chat.mutex);
                if (!chat.finished_runs.contains(run_id))
                    return false;
            }
            return common::run_blocking_on_loop(loop, [&] { return !chat.session->run_state().in_flight(); });
        });
        if (!ended)
            fail(chat, i, "its run did not end in 60 s");
    };
    std::vector<double> small_latency, small_first, large_latency, large_first;
    bench_timing::print_machine_load(" before the sends");
    for (int i = 0; i < sends; ++i) {
        measure(small, i, small_latency, small_first);
        measure(large, i, large_latency, large_first);
    }
    const double s_lat = median(small_latency), l_lat = median(large_latency);
    std::printf("send latency (command -> post at the stand-in): %.1f MB %.2f ms, 1 KB %.2f ms, ratio %.2f\n",
                static_cast<double>(large_mb), l_lat * 1e3, s_lat * 1e3, s_lat > 0 ? l_lat / s_lat : 0.0);

    // Baseline of the first event: a bare post of the same message and the
    // first event on a bare reader of the task's stream.
    std::vector<double> bare_first;
    for (int i = 0; i < sends; ++i) {
        const std::string task = "T-bare";
        stand_ins.put_task(json::object{{"task_id", task}, {"status", "TASK_STATUS_SUCCEEDED"}});
        const std::int64_t after = 0;
        auto stream = shared->agent->watch_ui_events(task, after);
        const auto t0 = Clock::now();
        ctl::UserMessage message;
        message.text = "What is in the workspace? " + std::to_string(i);
        message.permission_mode = ctl::PERMISSION_MODE_ALLOW_ALL;
        message.mcp_os_url = shared->tunnel->worker_mcp_os_url();
        const json::value answer = common::run_blocking_on_loop(
            loop, [&] { return shared->agent->append_user_message(task, message); });
        const std::string run_id = answer.is_object() && answer.get_object().contains("run_id")
                                       ? std::string(answer.at("run_id").as_string())
                                       : std::string();
        double first = 0.0;
        for (int n = 0; n < 10000; ++n) {
            auto next = common::run_blocking_on_loop(loop, [&] { return stream.next(); });
            if (!next)
                break;
            const json::value* kind = next->is_object() ? next->get_object().if_contains("kind") : nullptr;
            const json::value* rid = next->is_object() ? next->get_object().if_contains("run_id") : nullptr;
            if (kind && rid && *rid == json::value(run_id) &&
                (*kind == "bubble" || *kind == "thinking" || *kind == "delta")) {
                first = bench_timing::seconds_since(t0) - std::chrono::duration<double>(DEMO_STEP).count();
                break;
            }
        }
        bare_first.push_back(first);
        stream.close();
        wait_for([&] {
            auto t = stand_ins.task(task);
            return t && t->contains("active_run_id") && (*t)["active_run_id"] == "";
        });
    }
    const double b_first = median(bare_first);
    std::printf("first streamed event (demo pause subtracted): 1 KB chat %.2f ms, %.1f MB chat %.2f ms, "
                "bare post + stream %.2f ms, ratios %.2f / %.2f\n",
                median(small_first) * 1e3, static_cast<double>(large_mb), median(large_first) * 1e3, b_first * 1e3,
                b_first > 0 ? median(small_first) / b_first : 0.0, b_first > 0 ? median(large_first) / b_first : 0.0);
    // What a user of a large chat feels against a small one.
    std::printf("first streamed event, %.1f MB chat against the 1 KB chat: ratio %.2f\n", static_cast<double>(large_mb),
                median(small_first) > 0 ? median(large_first) / median(small_first) : 0.0);

    bench_timing::print_machine_load(" after the sends");

    // 2. The second row write apart: the user row last (in place) and with a
    // row after it (the range splice copies the file), against a copy.
    const fs::path big_file = large.root / ".plimo/meta/chats" / (large.task + ".jsonl");
    const ctl::MetaRoot big_root{fs::path(large.root)};
    auto second_write = [&](bool row_follows, int n) {
        const std::string id = "bench-" + std::to_string(n) + (row_follows ? "-f" : "-l");
        ctl::Row row = ctl::append_transcript_item({{"id", id}, {"kind", "user"}, {"text", "q"}}, large.task, big_root);
        if (row_follows)
            (void)ctl::append_transcript_item({{"kind", "bubble"}, {"run_id", "r-" + id}, {"bubble", json::object{}}},
                                              large.task, big_root);
        row["run_id"] = "run-" + id;
        const auto t0 = Clock::now();
        (void)ctl::update_transcript_item_in_tail(row, 4194304, large.task, big_root);
        return bench_timing::seconds_since(t0);
    };
    std::vector<double> in_place, spliced, copies;
    for (int i = 0; i < 3; ++i) {
        in_place.push_back(second_write(false, i));
        spliced.push_back(second_write(true, i));
        const auto t0 = Clock::now();
        fs::copy_file(big_file, tmp / "copy.jsonl", fs::copy_options::overwrite_existing);
        copies.push_back(bench_timing::seconds_since(t0));
        fs::remove(tmp / "copy.jsonl");
    }
    std::printf("second row write on %.1f MB: in place %.2f ms, with a row after it (file copied) %.2f ms, "
                "plain copy of the file %.2f ms, ratio %.2f\n",
                static_cast<double>(fs::file_size(big_file)) / 1048576.0, median(in_place) * 1e3,
                median(spliced) * 1e3, median(copies) * 1e3,
                median(copies) > 0 ? median(spliced) / median(copies) : 0.0);

    common::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> {
        for (Chat* chat : {&small, &large}) {
            co_await chat->session->stop_background();
            chat->session.reset();
        }
        co_await shared->close();
    });
    shared.reset();
    loop.stop();
    fs::remove_all(tmp);
    return 0;
}
