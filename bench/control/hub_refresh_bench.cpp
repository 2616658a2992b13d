// The full refresh of one tab through the workspace hub on a giant chat,
// against the first paint of that chat alone, measured in the same run:
//   refresh_client_ui (ready snapshot, history, queue, cached panels, nudge)
//   vs  hydrate of the same chat
// Each run builds a fresh session, so every paint is a first one. The refresh
// should add little beyond the paint.
//
// Usage: vyn_hub_refresh_bench [size in MB]   (or PLIMO_BENCH_MB; default 500)
// The transcript lives in a temporary directory that is removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/web/http/server.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"

#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;

constexpr int RUNS = 7;

asio::awaitable<void> drop(json::object)
{
    co_return;
}

asio::awaitable<std::shared_ptr<ctl::ChatController>> built(std::shared_ptr<ctl::ChatController> session)
{
    co_return session;
}

struct Bench {
    fs::path root;
    common::ScaledClock clock{1.0};
    common::EventLoop loop;
    // The pool as the backend sizes it.
    common::WorkerPool pool{quorv_ai_agent_vyn::web::HttpServerOptions{}.worker_threads};
    std::shared_ptr<ctl::LocalMetaStore> store;

    explicit Bench(fs::path r) : root(std::move(r)), store(std::make_shared<ctl::LocalMetaStore>(root))
    {
        loop.start();
    }
    ~Bench()
    {
        loop.stop();
        loop.join();
    }

    // A fresh session bound to the giant chat, without a router.
    std::shared_ptr<ctl::ChatController> session()
    {
        ctl::ChatControllerOptions o;
        o.root = root;
        o.workspace_registry_id = "W";
        o.meta_store = store;
        o.executor = loop.executor();
        o.pool = &pool;
        o.clock = &clock;
        auto s = ctl::ChatController::create(std::move(o));
        auto state = std::make_shared<ctl::BootstrapState>();
        state->task_id = "big";
        s->set_state(std::move(state));
        return s;
    }

    void stop(const std::shared_ptr<ctl::ChatController>& s)
    {
        common::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> { co_await s->stop_background(); });
    }

    // Seconds of the paint alone; `rows` gets how many rows it painted.
    double paint(std::size_t& rows)
    {
        auto s = session();
        const auto t0 = std::chrono::steady_clock::now();
        ctl::Rows painted = common::run_blocking_on_loop(loop, [&] { return s->hydrate("big"); });
        const double took = bench_timing::seconds_since(t0);
        rows = painted.size();
        stop(s);
        settle();
        return took;
    }

    // Lets the work a run left on the pool end before the next one starts.
    void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

    // Seconds of the foreground refresh of one tab.
    double refresh()
    {
        // The hub's session of W is the one above, bound to the giant chat.
        auto s = session();
        auto hub = ctl::WorkspaceHub::create(ctl::HubOptions{
            .router_url = "http://127.0.0.1:9",
            .executor = loop.executor(),
            .pool = &pool,
            .clock = &clock,
            .session_factory = [s](const ctl::ChatControllerOptions&) { return built(s); }});
        auto emit = std::make_shared<const ctl::EmitFn>([](const json::object& m) { return drop(m); });
        auto tab = common::run_blocking_on_loop(loop, [&]() -> asio::awaitable<ctl::UiClientPtr> {
            (void)co_await hub->ensure_session("W", root);
            co_return hub->register_client(emit, "W");
        });
        const auto t0 = std::chrono::steady_clock::now();
        common::run_blocking_on_loop(loop, [&] { return hub->refresh_client_ui(tab, "full"); });
        const double took = bench_timing::seconds_since(t0);
        // The tab leaves: its background refresh is cancelled, the model
        // fetch too.
        common::run_blocking_on_loop(loop, [&] {
            hub->remove_emitter(emit);
            if (const auto& task = hub->models_task()) task->cancel();
        });
        stop(s);
        settle();
        return took;
    }
};

} // namespace

int main(int argc, char** argv)
{
    std::int64_t mb = 500;
    if (const char* env = std::getenv("PLIMO_BENCH_MB"))
        mb = std::atoll(env);
    if (argc > 1)
        mb = std::atoll(argv[1]);
    std::string pattern = (fs::temp_directory_path() / "plimo-refresh-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    ::setenv("PLIMO_DATA_DIR", (dir / "state").c_str(), 1);
    int rc = 0;
    try {
        const fs::path root = dir / "ws";
        const std::int64_t size = bench_transcript::write_transcript(root / ".plimo/meta/chats/big.jsonl", mb * 1000 * 1000);
        std::printf("transcript: %.1f MB\n", static_cast<double>(size) / 1e6);
        Bench bench(root);
        std::printf("worker pool: %zu threads\n", bench.pool.size());
        std::size_t rows = 0;
        (void)bench.paint(rows);  // warms the page cache
        (void)bench.refresh();
        // The two alternate, so a drift of the shared machine reaches both.
        std::vector<double> paints;
        std::vector<double> refreshes;
        for (int i = 0; i < RUNS; ++i) {
            paints.push_back(bench.paint(rows));
            refreshes.push_back(bench.refresh());
        }
        std::sort(paints.begin(), paints.end());
        std::sort(refreshes.begin(), refreshes.end());
        const double t_paint = paints[paints.size() / 2];
        const double t_refresh = refreshes[refreshes.size() / 2];
        std::printf("full refresh of one tab %9.1f ms   first paint alone %9.1f ms   ratio %.2f   (rows painted %zu)\n",
                    t_refresh * 1e3, t_paint * 1e3, t_refresh / t_paint, rows);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hub refresh bench: %s\n", e.what());
        rc = 1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return rc;
}
