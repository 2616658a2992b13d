/*
 * Checks the /metrics text and the /health answer by filling HealthSources with small lambdas and
 * comparing what comes out. The metrics tests spawn metrics_text directly, while the health tests
 * register the routes on an App and dispatch a request that carries its launch token. The test
 * thread itself plays the event loop by running a local io_context until it has no work left, so
 * sources called on the loop run on the test thread and the smoke test runs on a WorkerPool
 * thread. The later tests count smoke test runs to tell a shared or reused result from a fresh
 * one.
 */
#include "quorv_ai_agent_vyn/web/http/health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

// Spawning only queues the coroutine; run() then drives it to its end on the calling thread, so
// get() finds the result ready. An exception that escapes metrics_text is rethrown by get() and
// fails the test. `sources` is passed on by reference and outlives the coroutine because the
// function returns only after that.
std::string metrics_of(const HealthSources& sources)
{
    asio::io_context ioc;
    auto fut = asio::co_spawn(ioc, metrics_text(sources), asio::use_future);
    ioc.run();
    return fut.get();
}

// Counts line ends, so a last line without a newline would not be counted.
std::size_t lines(const std::string& s)
{
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(Metrics, WithoutTunnelOrSessions)
{
    HealthSources s;
    // The UI counters are the process's own: other tests of this binary may
    // have counted before this one.
    const UiStats& ui = ui_stats();
    // The whole text is compared, which pins the order of the metrics as well as their values. An
    // empty `ready` counts as up, and without a tunnel the only tunnel metric is plimo_tunnel_up:
    // nine metrics of two lines each, 18 lines.
    EXPECT_EQ(metrics_of(s), "# TYPE plimo_up gauge\nplimo_up 1\n"
                             "# TYPE plimo_tunnel_up gauge\nplimo_tunnel_up 0\n"
                             "# TYPE plimo_ui_sse_sessions gauge\nplimo_ui_sse_sessions 0\n"
                             "# TYPE plimo_ui_ring_items gauge\nplimo_ui_ring_items 0\n"
                             "# TYPE plimo_ui_ring_bytes gauge\nplimo_ui_ring_bytes 0\n"
                             "# TYPE plimo_ui_queue_items gauge\nplimo_ui_queue_items 0\n"
                             "# TYPE plimo_ui_sse_connections_total counter\nplimo_ui_sse_connections_total "
                                 + std::to_string(ui.sse_connections) + "\n"
                                 + "# TYPE plimo_ui_events_total counter\nplimo_ui_events_total "
                                 + std::to_string(ui.events_total) + "\n"
                                 + "# TYPE plimo_ui_stt_sessions gauge\nplimo_ui_stt_sessions "
                                 + std::to_string(ui.stt_sessions) + "\n");
}

TEST(Metrics, TunnelBlockAndUiSums)
{
    HealthSources s;
    s.ready = [] { return false; };
    s.has_tunnel = [] { return true; };
    // The values mix types on purpose to show how each becomes a number: null gives 0, 2.9 is cut
    // to 2 and true gives 1. The pong age is the one figure that keeps its fraction, as 12.5.
    s.tunnel_stats = [] {
        return boost::json::object{{"reconnects", 3},         {"poison_clears", nullptr}, {"control_timeouts", 0},
                                   {"dropped_frames", 2.9},   {"registered_tasks", 4},    {"pong_timeouts", true},
                                   {"last_pong_age", 12.5}};
    };
    // Two sessions whose figures must be added up: ring 1 + 3 = 4, bytes 100 + 50 = 150, queue 2 +
    // 0 = 2. The session gauge is the length of the vector, 2.
    s.ui_sessions = []() -> asio::awaitable<std::vector<UiSessionStats>> {
        co_return std::vector<UiSessionStats>{{1, 100, 2}, {3, 50, 0}};
    };
    std::string text = metrics_of(s);
    // The 18 lines of a backend without a tunnel plus a TYPE line and a value line for each of the
    // seven tunnel figures: 18 + 14 = 32.
    EXPECT_EQ(lines(text), 32u);
    EXPECT_NE(text.find("\nplimo_up 0\n"), std::string::npos);
    EXPECT_NE(text.find("\nplimo_tunnel_reconnects_total 3\n"), std::string::npos);
    EXPECT_NE(text.find("\nplimo_tunnel_poison_clears_total 0\n"), std::string::npos);
    EXPECT_NE(text.find("\nplimo_tunnel_dropped_frames_total 2\n"), std::string::npos);
    EXPECT_NE(text.find("\nplimo_tunnel_pong_timeouts_total 1\n"), std::string::npos);
    EXPECT_NE(text.find("\nplimo_tunnel_last_pong_age_seconds 12.5\n"), std::string::npos);
    EXPECT_NE(text.find("\nplimo_ui_sse_sessions 2\n"), std::string::npos);
    EXPECT_NE(text.find("\nplimo_ui_ring_items 4\n"), std::string::npos);
    EXPECT_NE(text.find("\nplimo_ui_ring_bytes 150\n"), std::string::npos);
    EXPECT_NE(text.find("\nplimo_ui_queue_items 2\n"), std::string::npos);
}

TEST(Metrics, FailingBlocksAreCutShort)
{
    HealthSources s;
    s.has_tunnel = [] { return true; };
    // A string cannot be turned into a figure, so the tunnel block ends there. The reconnects
    // metric before it has already been written and stays.
    s.tunnel_stats = [] { return boost::json::object{{"reconnects", 1}, {"poison_clears", "x"}}; };
    s.ui_sessions = []() -> asio::awaitable<std::vector<UiSessionStats>> {
        // The co_return below is never reached but makes the lambda a coroutine, so the exception
        // comes out when the awaitable is awaited and not from the call that creates it.
        throw std::runtime_error("snapshot failed");
        co_return std::vector<UiSessionStats>{};
    };
    std::string text = metrics_of(s);
    // Shows where each block breaks off. The tunnel block stops after reconnects, and the session
    // block stops after its first TYPE line, which is written before the sessions are known. The
    // process counters follow as usual, so one failing source does not cost the rest of the
    // answer.
    EXPECT_NE(text.find("plimo_tunnel_reconnects_total 1\n# TYPE plimo_ui_sse_sessions gauge\n"
                        "# TYPE plimo_ui_sse_connections_total counter\n"),
              std::string::npos)
        << text;
    // Not even the TYPE line of the figure that failed may be left behind.
    EXPECT_EQ(text.find("poison_clears"), std::string::npos);
}

// The /health answer's body as sent. The pool comes after the loop, so that
// it is joined first: a job still posting its answer to the loop never
// meets a loop that has run out of work and gone.
std::string health_body(std::shared_ptr<HealthSources> sources)
{
    // Each call builds a new App and registers the routes anew, so a smoke test pass kept by the
    // routes of one call is not seen by the next. Tests that need such state across requests keep
    // their own App.
    App app;
    add_health_routes(app, sources);
    asio::io_context ioc;
    common::WorkerPool pool(1);
    Request req;
    req.path = "/health";
    req.headers.emplace_back("X-Plimo-Token", app.launch_token());
    req.workers = &pool;
    auto fut = asio::co_spawn(ioc, app.dispatch(req), asio::use_future);
    ioc.run();
    Response r = fut.get();
    EXPECT_EQ(find_header(r.headers, "content-type"), "application/json");
    return r.body;
}

// Parses the answer for tests that look at single fields; tests of the exact text use health_body.
boost::json::value health_of(std::shared_ptr<HealthSources> sources)
{
    return common::loads(health_body(std::move(sources)));
}

TEST(Health, NothingWiredYet)
{
    auto sources = std::make_shared<HealthSources>();
    sources->version = "1.2.3";
    // Comparing the text and not the parsed value also pins the key order and the compact
    // separators. The uptime is 0 because started_at defaults to the moment the sources are made
    // and the answer follows within the same second.
    EXPECT_EQ(health_body(sources),
              R"({"ok":true,"version":"1.2.3","uptime_s":0,"tunnel":false,"tunnel_stats":null,)"
              R"("stream_stats":{"seq_gaps":0,"seq_gap_events":0,"watch_transport":"sse","watch_reconnects":0,)"
              R"("last_event_seq":0},"auth_anonymous":true,"task_id":null,"model_id":null,"workspace_id":null,)"
              R"("rg_status":"error","error":null})");
}

TEST(Health, CompactTextWithNonAsciiAsItselfAndShortestFloats)
{
    auto sources = std::make_shared<HealthSources>();
    sources->version = "1.0-\xc3\xa4";
    sources->has_tunnel = [] { return true; };
    sources->tunnel_stats = [] {
        // The numbers cover three forms: 1e16 is written as 1e+16, 0.1 stays short and the integer
        // 3 gains no fraction. The euro sign is given as its UTF-8 bytes, which must come through
        // unescaped.
        return boost::json::object{{"last_pong_age", 1e16}, {"rtt", 0.1}, {"n", 3}, {"who", "\xe2\x82\xac"}};
    };
    // Ends in a newline to show that control characters are still escaped although non-ASCII text
    // is not.
    sources->workspace_id = [] { return std::optional<std::string>("w\xc3\x9f\n"); };
    EXPECT_EQ(health_body(sources),
              "{\"ok\":true,\"version\":\"1.0-\xc3\xa4\",\"uptime_s\":0,\"tunnel\":true,"
              "\"tunnel_stats\":{\"last_pong_age\":1e+16,\"rtt\":0.1,\"n\":3,\"who\":\"\xe2\x82\xac\"},"
              "\"stream_stats\":{\"seq_gaps\":0,\"seq_gap_events\":0,\"watch_transport\":\"sse\","
              "\"watch_reconnects\":0,\"last_event_seq\":0},\"auth_anonymous\":false,\"task_id\":null,"
              "\"model_id\":null,\"workspace_id\":\"w\xc3\x9f\\n\",\"rg_status\":\"error\",\"error\":null}");
}

TEST(Health, SmokeTestRunsOnTheWorkerPool)
{
    auto sources = std::make_shared<HealthSources>();
    // A default thread id belongs to no thread, so it stays recognizable if the smoke test never
    // runs. The worker writes it and the test reads it only after health_of has returned, when the
    // pool has been joined.
    std::thread::id ran_on;
    sources->verify_search_engine = [&] { ran_on = std::this_thread::get_id(); };
    sources->has_tunnel = [] { return true; };
    // A throw from the statistics gives null for them but leaves `tunnel` true, since that comes
    // from has_tunnel.
    sources->tunnel_stats = []() -> std::optional<boost::json::object> { throw std::runtime_error("gone"); };
    sources->workspace_id = [] { return std::optional<std::string>(""); };
    boost::json::value reply = health_of(sources);
    EXPECT_EQ(reply.at("rg_status"), "ok");
    // Both halves are needed: the first shows that the test ran at all, the second that it did not
    // run on this thread, which drives the loop.
    EXPECT_TRUE(ran_on != std::thread::id() && ran_on != std::this_thread::get_id());
    EXPECT_EQ(reply.at("tunnel"), true);
    EXPECT_TRUE(reply.at("tunnel_stats").is_null());
    EXPECT_EQ(reply.at("auth_anonymous"), false);
    EXPECT_TRUE(reply.at("workspace_id").is_null());

    // The pass from the request above is well within the default reuse time of one second, yet the
    // new failure shows, because health_of starts with a new App.
    sources->verify_search_engine = [] { throw std::runtime_error("rg missing"); };
    EXPECT_EQ(health_of(sources).at("rg_status"), "error");
}

// A search engine whose test always fails and counts its runs, with a
// standing pass the test withdraws.
struct BrokenEngine {
    // Atomic because the worker thread counts runs while the test thread reads them.
    std::atomic<int> runs{0};
    std::atomic<bool> standing{true};
    // The callables keep a plain pointer to this object, so it must stay in place and alive for as
    // long as requests use `sources`.
    void install(HealthSources& sources)
    {
        sources.verify_search_engine = [this] {
            ++runs;
            throw std::runtime_error("rg broken");
        };
        sources.search_engine_passed = [this] { return standing.load(); };
    }
};

// A pass the engine still holds answers at once, with no run; without one
// the test runs.
TEST(Health, StandingPassNeedsNoRun)
{
    auto sources = std::make_shared<HealthSources>();
    BrokenEngine engine;
    engine.install(*sources);
    // "ok" from an engine whose test always throws can only come from the standing pass.
    EXPECT_EQ(health_of(sources).at("rg_status"), "ok");
    EXPECT_EQ(engine.runs.load(), 0);
    engine.standing = false;
    EXPECT_EQ(health_of(sources).at("rg_status"), "error");
    EXPECT_EQ(engine.runs.load(), 1);
}

// The engine's standing pass is asked on every answer, not reused by the
// route: one withdrawn (a kept pass whose test again failed) is told "error"
// by the very next answer of the same application, which tests again.
TEST(Health, AWithdrawnPassIsSeenByTheNextAnswer)
{
    auto sources = std::make_shared<HealthSources>();
    // Long enough that if the route kept the standing pass as one of its own, the answer after the
    // withdrawal would still be "ok" and the test would fail.
    sources->search_engine_pass_reuse = std::chrono::hours(1);
    BrokenEngine engine;
    engine.install(*sources);
    App app;
    add_health_routes(app, sources);
    asio::io_context ioc;
    common::WorkerPool pool(1);
    const auto rg_status = [&] {
        Request req;
        req.path = "/health";
        req.headers.emplace_back("X-Plimo-Token", app.launch_token());
        req.workers = &pool;
        auto fut = asio::co_spawn(ioc, app.dispatch(req), asio::use_future);
        // A context that has run out of work is stopped, and run() would return at once without
        // serving the next request. Restarting clears that state and keeps the coroutine already
        // queued.
        ioc.restart();
        ioc.run();
        return common::loads(fut.get().body).at("rg_status");
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rg_status(), "ok");
    EXPECT_EQ(engine.runs.load(), 0);
    engine.standing = false;
    EXPECT_EQ(rg_status(), "error");
    EXPECT_EQ(engine.runs.load(), 1);
    // The failure just reported is not reused either, so the second request costs a second run.
    EXPECT_EQ(rg_status(), "error");
    EXPECT_EQ(engine.runs.load(), 2);
}

// Requests that arrive while a smoke test runs share it; a failure is never
// reused (each later request tests again), a pass is, on the loop.
TEST(Health, ConcurrentRequestsShareOneSmokeTest)
{
    auto sources = std::make_shared<HealthSources>();
    sources->search_engine_pass_reuse = std::chrono::hours(1);
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    std::atomic<bool> passing{false};
    // The hold is bounded at 1000 waits of 5 ms, about five seconds, so a release that never comes
    // slows the test down but cannot hang it.
    sources->verify_search_engine = [&] {
        ++runs;
        // Held until every request of the burst waits for this run.
        for (int i = 0; i < 1000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!passing.load()) throw std::runtime_error("rg broken");
    };
    // One App serves every burst, so results kept by its routes carry over although each burst has
    // its own loop and pool.
    App app;
    add_health_routes(app, sources);
    const std::string token = app.launch_token();

    // `n` requests started together on one loop; their rg_status values.
    auto burst = [&](int n) {
        asio::io_context ioc;
        // Two workers, so that a second smoke test could run beside the first and would show up in
        // `runs` if requests did not share one.
        common::WorkerPool pool(2);
        // Sized in full before the first dispatch, so no request moves in memory while a coroutine
        // may still refer to it.
        std::vector<Request> requests(static_cast<std::size_t>(n));
        std::vector<std::future<Response>> answers;
        for (auto& req : requests) {
            req.path = "/health";
            req.headers.emplace_back("X-Plimo-Token", token);
            req.workers = &pool;
            answers.push_back(asio::co_spawn(ioc, app.dispatch(req), asio::use_future));
        }
        // Runs after every request has started and is waiting.
        asio::post(ioc, [&] { release = true; });
        ioc.run();
        // Set back only once the loop is done, so that the next burst's run is held again.
        release = false;
        std::vector<std::string> statuses;
        for (auto& a : answers) statuses.push_back(std::string(common::loads(a.get().body).at("rg_status").as_string()));
        return statuses;
    };

    EXPECT_EQ(burst(20), std::vector<std::string>(20, "error"));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(burst(1), std::vector<std::string>{"error"});
    EXPECT_EQ(runs.load(), 2);

    passing = true;
    // The last failure is not reused, so this burst makes the third run and shares its pass. The
    // five requests after it fall within the hour of reuse and leave the count at 3.
    EXPECT_EQ(burst(20), std::vector<std::string>(20, "ok"));
    EXPECT_EQ(burst(5), std::vector<std::string>(5, "ok"));
    EXPECT_EQ(runs.load(), 3);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
