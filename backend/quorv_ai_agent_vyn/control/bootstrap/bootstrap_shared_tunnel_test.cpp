// The shared tunnel against the stand-in router program over real loopback
// sockets: opening, model choice, clean-up, the hello sweep and the deferred
// rebinds, on a clock that moves only when the test moves it.
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/tool_call_ledger.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace tunnel = quorv_ai_agent_vyn::tunnel;
namespace mcp_os = quorv_ai_agent_vyn::mcp_os;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Rebind {
    std::string task_id;
    std::string url;
};

class SharedTunnelIntegration : public ::testing::Test, public vt::RunsOnLoop<SharedTunnelIntegration> {
    friend vt::RunsOnLoop<SharedTunnelIntegration>;  // reaches `loop`

protected:
    vt::LogCapture logs{4096, spdlog::level::info};
    // Nearly frozen: protocol time moves when the test advances it.
    vc::ScaledClock clock{1e-3};
    ctl::testing::RouterStandIn router;
    fs::path state;
    vc::WorkerPool pool{2};
    // Last, so that it goes first: coroutines still suspended on it are
    // destroyed while the clock and the pool they use still exist.
    vc::EventLoop loop;
    std::shared_ptr<ctl::SharedTunnel> shared;

    void SetUp() override
    {
        loop.start();
        std::string pattern = (fs::temp_directory_path() / "plimo-shared-tunnel-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        state = pattern;
    }

    void TearDown() override
    {
        if (shared) {
            on_loop([s = shared]() -> asio::awaitable<void> { co_await s->close(); });
            on_loop([this] { shared.reset(); });
        }
        ::unsetenv("PLIMO_PERSIST_TUNNEL_TASKS");
        std::error_code ec;
        fs::remove_all(state, ec);
    }

    ctl::SharedTunnelOptions options(std::string token = "token-1")
    {
        ctl::SharedTunnelOptions o;
        o.router_url = router.url();
        o.bearer_token = std::move(token);
        o.registry_dir = state;
        o.clock = &clock;
        return o;
    }

    // A failed open, caught on the loop: an exception handed from the loop to
    // this thread is freed by whichever side lets go of it last, through a
    // reference count that ThreadSanitizer cannot see.
    struct OpenFailure {
        bool auth_required = false;
        std::string text;
    };
    std::optional<OpenFailure> open_fails(ctl::SharedTunnelOptions o)
    {
        return on_loop([&]() -> asio::awaitable<std::optional<OpenFailure>> {
            auto op = ctl::open_shared_tunnel(loop.executor(), pool, std::move(o));
            std::optional<OpenFailure> failure;
            try {
                shared = co_await std::move(op);
            } catch (const ctl::AuthRequiredError& e) {
                failure = OpenFailure{true, e.what()};
            } catch (const std::exception& e) {
                failure = OpenFailure{false, e.what()};
            }
            co_return failure;
        });
    }

    std::shared_ptr<ctl::SharedTunnel> open(ctl::SharedTunnelOptions o)
    {
        return on_loop([&]() -> asio::awaitable<std::shared_ptr<ctl::SharedTunnel>> {
            auto op = ctl::open_shared_tunnel(loop.executor(), pool, std::move(o));
            co_return co_await std::move(op);
        });
    }

    template <class P>
    bool eventually(P pred, std::chrono::milliseconds limit = 15s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    json::object tunnel_view() { return stand_in_test::curl({router.url() + "/_stand_in/tunnel"}).json().as_object(); }
    std::size_t connections() { return tunnel_view().at("connections").as_array().size(); }

    std::vector<Rebind> rebinds()
    {
        std::vector<Rebind> out;
        for (const auto& r : router.requests()) {
            if (r.method == "POST" && r.path.ends_with("/rebind-mcp")) {
                std::string id = r.path.substr(std::string("/api/v1/chat/tasks/").size());
                id.resize(id.size() - std::string("/rebind-mcp").size());
                out.push_back({id, std::string(vc::loads(r.body).at("mcp_os_url").as_string())});
            }
        }
        return out;
    }

    std::string worker_url()
    {
        return on_loop([this] { return shared->tunnel->worker_mcp_os_url(); });
    }

    std::string task_url(const std::string& task_id)
    {
        auto r = stand_in_test::curl({router.url() + "/api/v1/chat/tasks/" + task_id});
        return std::string(r.json().at("task").at("mcp_os_url").as_string());
    }

    // Drops the live connection and moves the clock through the reconnect
    // back-off (only while no socket is open, so that what the new hello
    // starts sees no time pass) until a hello with a new worker URL has been
    // handled. The look at the socket and the clock's step are one step on
    // the tunnel's loop: a hello handled between the two would otherwise see
    // the step shorten the retry wait it has just begun.
    std::string reconnect()
    {
        const std::string before = worker_url();
        router.control("/tunnel/drop", json::object{});
        for (int i = 0; i < 1000; ++i) {
            const std::string now = on_loop([this, &before] {
                std::string url;
                try {
                    url = shared->tunnel->worker_mcp_os_url();
                } catch (const std::exception&) {
                }
                if ((url.empty() || url == before) && !shared->tunnel->ws_socket_open())
                    clock.advance(1s);
                return url;
            });
            if (!now.empty() && now != before)
                return now;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no new hello after the drop";
        return before;
    }

    std::shared_ptr<ctl::BootstrapState> track(const std::string& task_id)
    {
        auto st = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{"ws-1", task_id, "auto"});
        on_loop([&] { shared->track_task(st); });
        return st;
    }

    std::size_t deferred_count()
    {
        return on_loop([this] { return shared->deferred_rebinds().size(); });
    }

    bool logged(std::string_view text) { return logs.text().find(text) != std::string::npos; }

    std::ptrdiff_t sleeps_of(vc::Clock::Duration d)
    {
        const auto sleeps = clock.sleeps();
        return std::count(sleeps.begin(), sleeps.end(), d);
    }
};

TEST_F(SharedTunnelIntegration, ABlankTokenIsRefusedBeforeAnythingConnects)
{
    const auto failure = open_fails(options(" \t "));
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->auth_required);
    EXPECT_EQ(failure->text, "auth_required: sign in (OIDC) before connecting to the cloud router");
    EXPECT_EQ(connections(), 0u);
    EXPECT_TRUE(router.requests().empty());
}

TEST_F(SharedTunnelIntegration, OpensOnTheFirstHelloAndChoosesTheModel)
{
    struct Case {
        json::object models;
        std::string chosen;
    };
    const Case cases[] = {
        // "auto" wins over the router's declared default.
        {{{"models", json::array{"m-1", "auto", "m-2"}}, {"default_model_id", "m-2"}}, "auto"},
        // Without "auto": the router's default, which the agent client puts first.
        {{{"models", json::array{"m-1", "m-2"}}, {"default_model_id", " m-2 "}}, "m-2"},
        {{{"models", json::array{"m-1", "m-2"}}}, "m-1"},
        // "Auto" is not "auto".
        {{{"models", json::array{"Auto", "m-2"}}}, "Auto"},
    };
    for (const auto& c : cases) {
        router.fixture("models", c.models);
        // Surrounding spaces do not make a token blank.
        shared = open(options("  token-1  "));
        EXPECT_EQ(shared->model_id, c.chosen);
        EXPECT_EQ(shared->mcp_router_os_url, router.url() + "/mcp/os");
        const auto [conn, agent_conn] = on_loop([this] {
            return std::make_pair(shared->tunnel->connection_id().value_or(""), shared->agent->connection_id());
        });
        EXPECT_FALSE(conn.empty());
        EXPECT_EQ(agent_conn, conn);
        EXPECT_EQ(worker_url(), router.url() + "/mcp/" + conn);
        on_loop([s = shared]() -> asio::awaitable<void> { co_await s->close(); });
        on_loop([this] { shared.reset(); });
        ASSERT_TRUE(eventually([&] { return connections() == 0; }));
    }
    // The first hello of each tunnel re-pointed nothing.
    EXPECT_TRUE(rebinds().empty());
}

TEST_F(SharedTunnelIntegration, NoModelsFailTheOpenAndStopTheTunnel)
{
    router.fixture("models", json::object{{"models", json::array{}}});
    const auto failure = open_fails(options());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, "no enabled models from Agent ListModels");
    EXPECT_TRUE(eventually([&] { return connections() == 0; }));
    // The failed model list was asked once, after the hello.
    std::size_t asked = 0;
    for (const auto& r : router.requests())
        asked += r.path == "/api/v1/chat/models" ? 1 : 0;
    EXPECT_EQ(asked, 1u);
}

TEST_F(SharedTunnelIntegration, AnOpenCancelledByItsCallersBoundStopsTheTunnel)
{
    router.control("/tunnel/options", json::object{{"send_hello", false}});
    auto o = options();
    bool timed_out = on_loop([&]() -> asio::awaitable<bool> {
        auto op = ctl::open_shared_tunnel(loop.executor(), pool, std::move(o));
        try {
            (void)co_await vc::with_timeout(std::move(op), 500ms, "open shared tunnel");
        } catch (const vc::TimeoutError&) {
            co_return true;
        }
        co_return false;
    });
    EXPECT_TRUE(timed_out);
    // It had connected and was waiting for the hello; now it is gone and
    // stays gone.
    EXPECT_TRUE(eventually([&] { return connections() == 0; }));
    for (int i = 0; i < 5; ++i)
        clock.advance(30s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(connections(), 0u);
}

TEST_F(SharedTunnelIntegration, EachNewHelloRepointsKnownNonDraftTasksInTextOrder)
{
    // A task the tunnel knows from its saved list but no session tracks.
    ::setenv("PLIMO_PERSIST_TUNNEL_TASKS", "on", 1);
    tunnel::save_registered_tasks(state, {"t-saved"});
    for (const char* id : {"t2", "t10", "t-saved"})
        router.put_task(json::object{{"task_id", id}});
    shared = open(options());
    const std::string first = worker_url();
    auto t2 = track("t2");
    auto t10 = track("t10");
    auto draft = track(ctl::new_draft_task_id());

    const std::string second = reconnect();
    ASSERT_NE(second, first);
    ASSERT_TRUE(eventually([&] { return rebinds().size() >= 3; }));
    std::vector<Rebind> seen = rebinds();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].task_id, "t-saved");
    EXPECT_EQ(seen[1].task_id, "t10");  // text order, not numeric
    EXPECT_EQ(seen[2].task_id, "t2");
    for (const auto& r : seen)
        EXPECT_EQ(r.url, second) << r.task_id;
    EXPECT_EQ(on_loop([&] { return t2->worker_mcp_os_url; }), second);
    EXPECT_EQ(on_loop([&] { return t10->worker_mcp_os_url; }), second);
    EXPECT_EQ(on_loop([&] { return draft->worker_mcp_os_url; }), "");
    EXPECT_EQ(task_url("t-saved"), second);
    EXPECT_TRUE(logged("rebound task t10 mcp -> " + second));

    // The agent client follows the new connection.
    const auto [conn, agent_conn] = on_loop([this] {
        return std::make_pair(shared->tunnel->connection_id().value_or(""), shared->agent->connection_id());
    });
    EXPECT_EQ(agent_conn, conn);
    EXPECT_EQ(second, router.url() + "/mcp/" + conn);
}

TEST_F(SharedTunnelIntegration, AHelloWhileTheOpenListsModelsChangesNothingTheNextOneDoesBoth)
{
    ::setenv("PLIMO_PERSIST_TUNNEL_TASKS", "on", 1);
    tunnel::save_registered_tasks(state, {"t-saved"});
    router.put_task(json::object{{"task_id", "t-saved"}});
    const json::object models_delay{{"method", "GET"}, {"path", "/api/v1/chat/models"}, {"delay_ms", 5000}};
    router.control("/delays", models_delay);
    std::exception_ptr failed;
    std::thread opener([&] {
        try {
            shared = open(options());
        } catch (...) {
            failed = std::current_exception();
        }
    });
    // The open ends by itself once the delayed answer comes; an assertion
    // that leaves early must not leave the thread running.
    struct Joiner {
        std::thread& thread;
        ~Joiner()
        {
            if (thread.joinable())
                thread.join();
        }
    } joiner{opener};
    auto models_asked = [&] {
        for (const auto& r : router.requests())
            if (r.path == "/api/v1/chat/models")
                return true;
        return false;
    };
    auto connection_ids = [&] {
        std::set<std::string> ids;
        const json::object view = tunnel_view();
        for (const auto& id : view.at("connections").as_array())
            ids.insert(std::string(id.as_string()));
        return ids;
    };
    ASSERT_TRUE(eventually(models_asked));
    const std::set<std::string> first = connection_ids();
    router.control("/tunnel/drop", json::object{});
    bool reconnected = false;
    for (int i = 0; i < 500 && !reconnected; ++i) {
        clock.advance(1s);
        std::this_thread::sleep_for(10ms);
        for (const auto& id : connection_ids())
            reconnected = reconnected || !first.contains(id);
    }
    opener.join();
    ASSERT_TRUE(reconnected);
    ASSERT_FALSE(failed);
    ASSERT_NE(shared, nullptr);

    // The first connection's id stays with the agent client until a hello
    // arrives after the open; nothing was re-pointed.
    const auto [conn, agent_conn] = on_loop([this] {
        return std::make_pair(shared->tunnel->connection_id().value_or(""), shared->agent->connection_id());
    });
    EXPECT_FALSE(first.contains(conn));
    EXPECT_TRUE(first.contains(agent_conn));
    EXPECT_TRUE(rebinds().empty());

    json::object no_delay = models_delay;
    no_delay["delay_ms"] = 0;
    router.control("/delays", no_delay);
    const std::string third = reconnect();
    ASSERT_TRUE(eventually([&] { return rebinds().size() == 1; }));
    EXPECT_EQ(rebinds().front().task_id, "t-saved");
    EXPECT_EQ(rebinds().front().url, third);
    const auto [conn3, agent_conn3] = on_loop([this] {
        return std::make_pair(shared->tunnel->connection_id().value_or(""), shared->agent->connection_id());
    });
    EXPECT_EQ(agent_conn3, conn3);
}

TEST_F(SharedTunnelIntegration, ABusyRebindIsRetriedAfter5_10_20And30Seconds)
{
    router.put_task(json::object{{"task_id", "t1"}, {"active_run_id", "run-1"}});
    shared = open(options());
    auto t1 = track("t1");
    const std::string url = reconnect();
    ASSERT_TRUE(eventually([&] { return deferred_count() == 1; }));
    EXPECT_TRUE(logged("root mcp rebind deferred task=t1 (active run; retrying in background)"));
    EXPECT_EQ(rebinds().size(), 1u);

    std::size_t expected = 1;
    std::map<std::chrono::seconds, std::ptrdiff_t> asked;
    for (auto delay : {5s, 10s, 20s, 30s, 30s}) {
        // The round's sleep must have begun before the clock moves, or the
        // jump would land before it and push the retry out.
        const std::ptrdiff_t want = ++asked[delay];
        ASSERT_TRUE(eventually([&] {
            const auto sleeps = clock.sleeps();
            return std::count(sleeps.begin(), sleeps.end(), delay) >= want;
        })) << "no sleep of " << delay.count() << " s";
        // Short of the delay nothing is retried; at the delay one call goes.
        clock.advance(delay - 1s);
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(rebinds().size(), expected) << "before " << delay.count() << " s";
        clock.advance(1s);
        ++expected;
        ASSERT_TRUE(eventually([&] { return rebinds().size() == expected; })) << "at " << delay.count() << " s";
    }
    EXPECT_EQ(on_loop([&] { return t1->worker_mcp_os_url; }), "");
    EXPECT_EQ(deferred_count(), 1u);

    // The run ends: the next round rebinds and the entry is gone.
    router.put_task(json::object{{"task_id", "t1"}, {"active_run_id", ""}});
    clock.advance(30s);
    ASSERT_TRUE(eventually([&] { return deferred_count() == 0; }));
    EXPECT_EQ(rebinds().size(), expected + 1);
    for (const auto& r : rebinds())
        EXPECT_EQ(r.url, url);
    EXPECT_EQ(on_loop([&] { return t1->worker_mcp_os_url; }), url);
    EXPECT_EQ(task_url("t1"), url);
    EXPECT_TRUE(logged("deferred rebind done task=t1 mcp -> " + url));
}

TEST_F(SharedTunnelIntegration, ASuccessfulSweepDropsTheDeferredRebindOfItsTask)
{
    router.put_task(json::object{{"task_id", "t1"}});
    shared = open(options());
    auto t1 = track("t1");
    // The router's refusal in its own capitals still counts as busy.
    router.answer(json::object{{"method", "POST"},
                               {"path", "/api/v1/chat/tasks/t1/rebind-mcp"},
                               {"status", 409},
                               {"json", json::object{{"error", json::object{{"message", "Active Root Run In Progress"}}}}}});
    const std::string second = reconnect();
    ASSERT_TRUE(eventually([&] { return deferred_count() == 1; }));
    EXPECT_EQ(on_loop([this] { return shared->deferred_rebinds().front().second; }), second);

    // A newer hello rebinds the task before the retry round: the entry with
    // the older URL goes, and the round sends nothing.
    const std::string third = reconnect();
    ASSERT_TRUE(eventually([&] { return rebinds().size() == 2; }));
    ASSERT_TRUE(eventually([&] { return deferred_count() == 0; }));
    EXPECT_EQ(on_loop([&] { return t1->worker_mcp_os_url; }), third);
    clock.advance(30s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rebinds().size(), 2u);
    EXPECT_EQ(task_url("t1"), third);
}

TEST_F(SharedTunnelIntegration, TheRetryLoopDropsUntrackedAndFailedTasksAndKeepsOnUntilTheRebindIsApplied)
{
    for (const char* id : {"t-busy", "t-gone", "t-untracked"})
        router.put_task(json::object{{"task_id", id}, {"active_run_id", "run-x"}});
    shared = open(options());
    auto busy = track("t-busy");
    track("t-gone");
    track("t-untracked");
    const std::string url = reconnect();
    ASSERT_TRUE(eventually([&] { return deferred_count() == 3; }));

    // Untracking removes the entry at once; a task deleted at the router
    // fails for another reason and is dropped after one warning.
    const bool bound = on_loop([this]() -> asio::awaitable<bool> {
        auto bind = shared->tunnel->register_task("t-untracked");
        co_return co_await std::move(bind);
    });
    ASSERT_TRUE(bound);
    ASSERT_TRUE(on_loop([this] { return shared->tunnel->registered_task_ids().contains("t-untracked"); }));
    on_loop([this] { shared->untrack_task("t-untracked"); });
    EXPECT_EQ(deferred_count(), 2u);
    EXPECT_FALSE(on_loop([this] { return shared->tunnel->registered_task_ids().contains("t-untracked"); }));
    EXPECT_EQ(on_loop([this] { return shared->all_task_ids(); }), (std::set<std::string>{"t-busy", "t-gone"}));
    stand_in_test::curl({"-X", "DELETE", router.url() + "/api/v1/chat/tasks/t-gone"});
    // The tunnel's own timers stop (the rebinds go over the agent client),
    // so every sleep from here on is the retry loop's.
    on_loop([this] { shared->tunnel->stop(); });
    const auto base10 = sleeps_of(10s);
    const auto base20 = sleeps_of(20s);
    const auto base30 = sleeps_of(30s);
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return deferred_count() == 1; }));
    EXPECT_TRUE(logged("deferred rebind failed task=t-gone"));

    // The router refuses 30 rounds in all; the loop keeps on every 30 s and
    // says once, after the twentieth, that the task is still not rebound.
    auto still_failing = [&] {
        std::size_t lines = 0;
        for (const std::string& line : logs.lines())
            lines += line.find("deferred rebind still failing") != std::string::npos ? 1 : 0;
        return lines;
    };
    for (int round = 2; round <= 30; ++round) {
        // The round's sleep must have begun before the clock moves.
        const std::size_t before = rebinds().size();
        const auto wait = round == 2 ? 10s : round == 3 ? 20s : 30s;
        const std::ptrdiff_t want = round == 2 ? base10 + 1 : round == 3 ? base20 + 1 : base30 + (round - 3);
        ASSERT_TRUE(eventually([&] { return sleeps_of(wait) >= want; })) << "round " << round;
        clock.advance(wait);
        ASSERT_TRUE(eventually([&] { return rebinds().size() == before + 1; })) << "round " << round;
    }
    ASSERT_TRUE(eventually([&] { return still_failing() == 1; }));
    EXPECT_TRUE(logged("deferred rebind still failing after 20 rounds: [t-busy] (retrying every 30 s)"));
    EXPECT_EQ(on_loop([&] { return busy->worker_mcp_os_url; }), "");
    EXPECT_EQ(deferred_count(), 1u);

    // Then the run ends: the next round binds the task, says so, and the
    // loop ends with nothing left.
    router.put_task(json::object{{"task_id", "t-busy"}, {"active_run_id", ""}});
    ASSERT_TRUE(eventually([&] { return sleeps_of(30s) >= base30 + 28; }));
    clock.advance(30s);
    ASSERT_TRUE(eventually([&] { return deferred_count() == 0; }));
    EXPECT_EQ(on_loop([&] { return busy->worker_mcp_os_url; }), url);
    EXPECT_EQ(task_url("t-busy"), url);
    EXPECT_TRUE(logged("deferred rebind done task=t-busy mcp -> " + url + " after 31 rounds"));
    EXPECT_EQ(still_failing(), 1u);
    const std::size_t after = rebinds().size();
    clock.advance(30s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rebinds().size(), after);
}

TEST_F(SharedTunnelIntegration, TheRetryLoopStopsWhenTheSessionsTaskIsUntracked)
{
    router.put_task(json::object{{"task_id", "t1"}, {"active_run_id", "run-1"}});
    shared = open(options());
    track("t1");
    reconnect();
    ASSERT_TRUE(eventually([&] { return deferred_count() == 1; }));
    on_loop([this] { shared->tunnel->stop(); });
    const auto base5 = sleeps_of(5s);
    const std::size_t before = rebinds().size();
    // The session stops: its task is untracked while the loop sleeps. The
    // loop wakes to nothing, sends nothing and ends; a later deferral starts
    // a new episode from the first delay.
    on_loop([this] { shared->untrack_task("t1"); });
    EXPECT_EQ(deferred_count(), 0u);
    for (auto step : {5s, 10s, 20s, 30s, 30s})
        clock.advance(step);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rebinds().size(), before);
    track("t1");
    on_loop([this] { shared->defer_rebind("t1", "http://127.0.0.1:9/mcp/os"); });
    ASSERT_TRUE(eventually([&] { return sleeps_of(5s) >= base5 + 1; }));
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return rebinds().size() == before + 1; }));
}

TEST_F(SharedTunnelIntegration, CloseEndsTheRetryLoopAndMayBeCalledTwice)
{
    router.put_task(json::object{{"task_id", "t1"}, {"active_run_id", "run-1"}});
    shared = open(options());
    track("t1");
    reconnect();
    ASSERT_TRUE(eventually([&] { return deferred_count() == 1; }));
    const std::size_t before = rebinds().size();
    on_loop([s = shared]() -> asio::awaitable<void> {
        co_await s->close();
        co_await s->close();
    });
    EXPECT_TRUE(eventually([&] { return connections() == 0; }));
    clock.advance(60s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rebinds().size(), before);
    // Entries outlive the close; the record is not used again.
    EXPECT_EQ(deferred_count(), 1u);
}

TEST_F(SharedTunnelIntegration, ToolCallsAreRecordedAndBrowserCallsWorkInTheTasksWorkspaceId)
{
    const fs::path file_root = state / "ws-file";
    const fs::path hub_root = state / "ws-hub";
    fs::create_directories(file_root);
    fs::create_directories(hub_root);
    const std::string file_id = ctl::load_or_create_workspace_id(file_root).workspace_id;
    mcp_os::register_task_workspace("t-file", file_root);
    mcp_os::register_task_workspace("t-hub", hub_root);
    mcp_os::ScopedBrowserTool probe("probe", [](json::object arguments) -> asio::awaitable<json::object> {
        std::string id(arguments.at("workspace_id").as_string());
        co_return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", id}}}},
                               {"isError", false}};
    });
    auto o = options();
    // The hub's lookup: a session owns t-hub, none owns t-file.
    o.session_workspace_id = [](const std::string& task_id) {
        return task_id == "t-hub" ? std::string("ws-from-hub") : std::string();
    };
    shared = open(std::move(o));

    auto call = [&](std::int64_t id, const std::string& task_id, const std::string& server,
                    const std::string& name) {
        json::object frame{{"type", "rpc_request"},
                           {"task_id", task_id},
                           {"run_id", "run-1"},
                           {"server_id", server},
                           {"jsonrpc", json::object{{"jsonrpc", "2.0"},
                                                    {"id", id},
                                                    {"method", "tools/call"},
                                                    {"params", json::object{{"name", name},
                                                                            {"arguments", json::object{{"n", id}}}}}}}};
        router.control("/tunnel/send", json::object{{"frame", std::move(frame)}});
        json::object answer;
        EXPECT_TRUE(eventually([&] {
            const json::object view = tunnel_view();
            for (const auto& f : view.at("frames").as_array()) {
                const json::object& frame = f.at("frame").as_object();
                if (frame.contains("jsonrpc") && frame.at("type") == "rpc_response" &&
                    frame.at("jsonrpc").at("id") == id) {
                    answer = frame.at("jsonrpc").as_object();
                    return true;
                }
            }
            return false;
        })) << id;
        return answer;
    };
    auto text_of = [](const json::object& answer) {
        return std::string(answer.at("result").at("content").at(0).at("text").as_string());
    };
    EXPECT_EQ(text_of(call(1, "t-file", "browser", "probe")), file_id);
    EXPECT_EQ(text_of(call(2, "t-hub", "browser", "probe")), "ws-from-hub");
    // A task bound to no workspace is refused, and its call is on record.
    (void)call(3, "t-unbound", "os", "mcp__os__Bash");

    auto recorded = [](const std::string& task_id, const std::string& name) {
        auto found = ctl::full_args_for(task_id, "run-1", name, 0);
        return found ? *found : json::object{};
    };
    EXPECT_EQ(recorded("t-file", "probe"), (json::object{{"n", 1}}));
    EXPECT_EQ(recorded("t-hub", "PROBE"), (json::object{{"n", 2}}));
    EXPECT_EQ(recorded("t-unbound", "bash"), (json::object{{"n", 3}}));
    mcp_os::unregister_task_workspace("t-file");
    mcp_os::unregister_task_workspace("t-hub");
}

} // namespace
