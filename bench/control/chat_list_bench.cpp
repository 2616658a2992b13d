// The chat session's chat list over 200 chats, 50 of them listed by the
// stand-in router, against baselines measured in the same run:
//   on a workspace behind the throwaway sshd: one list build (SSH round
//   trips and time)  vs  one `ssh cat` of the same 200 transcripts' heads
//   over the same master
//   on a local workspace: one list build  vs  reading the 200 heads raw
//
// Usage: vyn_chat_list_bench [runs] (default 5; each figure is the median)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "stand_ins/stand_ins.hpp"

#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
namespace si = plimo::stand_ins;
using common::testing::SshdFixture;
using bench_timing::median_seconds;

constexpr int CHATS = 200;
constexpr int ROUTER_CHATS = 50;

std::string tid_of(int i)
{
    return "chat-" + std::to_string(1000 + i);
}

// 200 transcripts of about 8 KiB: a user row, then an answer.
void write_chats(const fs::path& meta_root)
{
    const fs::path dir = meta_root / "meta" / "chats";
    fs::create_directories(dir);
    for (int i = 0; i < CHATS; ++i) {
        std::ofstream out(dir / (tid_of(i) + ".jsonl"), std::ios::binary);
        out << ctl::serialise_row({{"kind", "user"}, {"text", "question number " + std::to_string(i)}})
            << ctl::serialise_row({{"kind", "bubble"}, {"run_id", "r"}, {"bubble", json::object{{"content", std::string(8000, 'a')}}}});
    }
}

void report(const char* what, double ours, const char* base_name, double base)
{
    std::printf("%-34s %9.3f ms   %-34s %9.3f ms   ratio %.2f\n", what, ours * 1e3, base_name, base * 1e3, ours / base);
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char dir_template[] = "/tmp/vyn-chat-list-bench-XXXXXX";
    const fs::path tmp = ::mkdtemp(dir_template);
    int rc = 0;
    {
        // Figures on a shared machine read against its load.
        std::ifstream loadavg("/proc/loadavg");
        std::string one, five, fifteen;
        loadavg >> one >> five >> fifteen;
        std::printf("load average %s %s %s\n", one.c_str(), five.c_str(), fifteen.c_str());
    }
    try {
        SshdFixture sshd;
        mcp::SshConnection conn{mcp::SshHost({.host = std::string(SshdFixture::ALIAS)})};
        sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());

        si::StandIns stand_ins;
        stand_ins.start();
        for (int i = 0; i < ROUTER_CHATS; ++i)
            stand_ins.put_task(json::object{{"task_id", tid_of(i)}, {"workspace_id", "W"}});

        common::EventLoop loop;
        loop.start();
        common::WorkerPool pool(4);
        ctl::SharedTunnelOptions tunnel_options;
        tunnel_options.router_url = stand_ins.router_url();
        tunnel_options.bearer_token = "token-1";
        tunnel_options.registry_dir = tmp / "state";
        auto shared = common::run_blocking_on_loop(
            loop, [&] { return ctl::open_shared_tunnel(loop.executor(), pool, tunnel_options); });

        auto session_on = [&](const fs::path& root, ctl::MetaStorePtr store) {
            ctl::ChatControllerOptions o;
            o.router_url = stand_ins.router_url();
            o.shared = shared;
            o.root = root;
            o.meta_store = std::move(store);
            o.executor = loop.executor();
            o.pool = &pool;
            o.clock = &common::system_clock();
            auto s = ctl::ChatController::create(std::move(o));
            auto state = std::make_shared<ctl::BootstrapState>();
            state->workspace_id = "W";
            state->task_id = tid_of(0);
            state->agent = shared->agent;
            ctl::StateSlot{*s} = state;
            // Every chat written is one the session knows, so the clean-up
            // pass a build starts (at most once per 30 s) removes none of
            // them; the warm-up build waits for its pass (below), which then
            // stays out of the measured builds.
            for (int i = 0; i < CHATS; ++i)
                s->chats().know(tid_of(i));
            return s;
        };
        std::size_t listed = 0;
        auto build = [&](const std::shared_ptr<ctl::ChatController>& s) {
            json::object msg = common::run_blocking_on_loop(
                loop, [&]() -> asio::awaitable<json::object> { return s->chats().build(""); });
            listed = msg.at("chats").as_array().size();
        };
        auto warm = [&](const std::shared_ptr<ctl::ChatController>& s) {
            build(s);
            common::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> {
                if (common::TaskPtr gc = s->chats().gc_task())
                    co_await gc->wait();
            });
        };

        // SSH workspace.
        const fs::path remote = sshd.dir() / "ws";
        write_chats(remote / ".plimo");
        auto remote_session = session_on(tmp / "stub", std::make_shared<ctl::RemoteMetaStore>(conn, remote.string()));
        warm(remote_session);  // warm the master and the router connection
        const std::size_t calls_before = sshd.client_call_count("ssh");
        const double ssh_build = median_seconds([&] { build(remote_session); }, runs);
        const double round_trips =
            static_cast<double>(sshd.client_call_count("ssh") - calls_before) / static_cast<double>(runs);
        std::string cat = "cd " + (remote / ".plimo" / "meta" / "chats").string() + " && cat";
        for (int i = 0; i < CHATS; ++i)
            cat += " " + tid_of(i) + ".jsonl";
        std::size_t cat_bytes = 0;
        const double ssh_cat = median_seconds([&] { cat_bytes = conn.run(cat).out.size(); }, runs);
        std::printf("SSH workspace: %zu chats listed, %.1f ssh round trips per build, baseline read %zu bytes\n",
                    listed, round_trips, cat_bytes);
        report("chat list build over SSH", ssh_build, "one ssh cat of the 200 heads", ssh_cat);
        const double round_trip = median_seconds([&] { (void)conn.run("true"); }, runs);

        // Local workspace.
        const fs::path local = tmp / "local";
        write_chats(local / ".plimo");
        auto local_session = session_on(local, nullptr);
        warm(local_session);
        const double local_build = median_seconds([&] { build(local_session); }, runs);
        std::size_t raw_bytes = 0;
        const double raw = median_seconds(
            [&] {
                raw_bytes = 0;
                std::string head(static_cast<std::size_t>(ctl::CHAT_META_HEAD_MAX), '\0');
                for (int i = 0; i < CHATS; ++i) {
                    std::ifstream in(local / ".plimo" / "meta" / "chats" / (tid_of(i) + ".jsonl"), std::ios::binary);
                    in.read(head.data(), static_cast<std::streamsize>(head.size()));
                    raw_bytes += static_cast<std::size_t>(in.gcount());
                }
            },
            runs);
        std::printf("local workspace: %zu chats listed, baseline read %zu bytes\n", listed, raw_bytes);
        report("chat list build, local", local_build, "reading the 200 heads raw", raw);
        // The SSH list's budget: twice the local list, plus one round trip.
        report("chat list build over SSH", ssh_build, "2 x local + one `ssh true`", 2 * local_build + round_trip);

        common::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> { co_await shared->close(); });
        remote_session.reset();
        local_session.reset();
        loop.stop();
        loop.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat list bench failed: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return rc;
}
