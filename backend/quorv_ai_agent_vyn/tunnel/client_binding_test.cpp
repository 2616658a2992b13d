// Task binding, control requests and the UI event watch of the tunnel client
// against the stand-in router program.
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/tunnel/client_test_fixture.hpp"

namespace {

using namespace tunnel_test;

class TunnelBindingIntegration : public TunnelStandInTest {
protected:
    bool register_now(const std::string& task_id)
    {
        return on_loop([&]() -> asio::awaitable<bool> { co_return co_await client->register_task(task_id); });
    }

    std::vector<std::string> bind_task_ids()
    {
        std::vector<std::string> ids;
        for (const auto& f : frames_of("bind"))
            ids.emplace_back(f.at("task_id").as_string());
        return ids;
    }

    std::vector<json::object> register_bodies()
    {
        std::vector<json::object> out;
        for (const auto& r : router_requests())
            if (r.at("path") == "/api/v1/register")
                out.push_back(vc::loads(r.at("body").as_string()).as_object());
        return out;
    }
};

TEST_F(TunnelBindingIntegration, ConcurrentBindsBeforeTheHelloShareOneBindAcrossARefusal)
{
    ::setenv("PLIMO_PERSIST_TUNNEL_TASKS", "1", 1);
    start_stand_ins();
    clock = std::make_unique<vc::ScaledClock>(20.0);
    control("/tunnel/options", json::object{{"send_hello", false}});
    control("/tunnel/binds", json::object{{"replies", json::array{"refuse", "ok"}}});
    make_client({.bearer_token = "tok"});
    run();
    ASSERT_TRUE(eventually([&] { return connections() == 1; }));

    // Two callers before any hello; the re-binding after the hello joins
    // the same bind too.
    std::atomic<int> done{0};
    std::vector<bool> results(2, false);
    for (int i = 0; i < 2; ++i) {
        loop.spawn(
            [](std::shared_ptr<tunnel::TunnelClient> c, std::vector<bool>* out, int slot,
               std::atomic<int>* finished) -> asio::awaitable<void> {
                (*out)[static_cast<std::size_t>(slot)] = co_await c->register_task("  t-1 ");
                ++*finished;
            }(client, &results, i, &done),
            "register");
    }
    ASSERT_TRUE(eventually([&] { return client->registered_task_ids().contains("t-1"); }));
    send_frame(json::object{{"type", "hello"}, {"connection_id", "c-1"}, {"mcp_os_url", router + "/mcp/c-1"}});
    ASSERT_TRUE(eventually([&] { return done.load() == 2; }, 30s));
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    ASSERT_TRUE(ready_soon());

    // One frame per attempt: refused, then acknowledged.
    const auto binds = frames_of("bind");
    ASSERT_EQ(binds.size(), 2u);
    for (const auto& f : binds)
        EXPECT_EQ(vc::dumps(f), R"({"type": "bind", "task_id": "t-1", "platform": "linux", "shell": "bash"})");
    EXPECT_NE(log_text().find("bind_ack ok=False task=t-1 attempt=1/3"), std::string::npos);
    const auto registrations = register_bodies();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(vc::dumps(registrations[0]),
              R"({"task_id": "t-1", "connection_id": "c-1", "platform": "linux", "shell": "bash"})");
    EXPECT_EQ(read_file(tunnel::registered_tasks_path(state)).find("t-1") != std::string::npos, true);

    // unregister_task_local forgets the task here and on disk, and nothing
    // for an unknown id.
    on_loop([&] {
        client->unregister_task_local("nobody");
        client->unregister_task_local(" t-1 ");
    });
    EXPECT_TRUE(on_loop([&] { return client->registered_task_ids().empty(); }));
    EXPECT_EQ(read_file(tunnel::registered_tasks_path(state)).find("t-1"), std::string::npos);
}

TEST_F(TunnelBindingIntegration, UnansweredBindFailsAfterThreeAttemptsAndABlankIdAtOnce)
{
    start_stand_ins();
    clock = std::make_unique<vc::ScaledClock>(100.0);
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());
    EXPECT_FALSE(register_now("   "));
    EXPECT_TRUE(bind_task_ids().empty());

    control("/tunnel/binds", json::object{{"replies", json::array{"silent", "silent", "silent"}}});
    const auto sleeps_before = clock->sleeps().size();
    EXPECT_FALSE(register_now("t-2"));
    EXPECT_EQ(bind_task_ids(), (std::vector<std::string>{"t-2", "t-2", "t-2"}));
    EXPECT_NE(log_text().find("bind_ack timeout task=t-2 attempt=3/3"), std::string::npos);
    EXPECT_NE(log_text().find("register_task failed task=t-2 after 3 attempts (bind_ack timeout)"),
              std::string::npos);
    // Three acknowledgement waits and the two pauses between them.
    std::vector<double> waits;
    const auto sleeps = clock->sleeps();
    for (std::size_t i = sleeps_before; i < sleeps.size(); ++i)
        if (seconds(sleeps[i]) != 30.0 && seconds(sleeps[i]) != 10.0)
            waits.push_back(seconds(sleeps[i]));
    EXPECT_EQ(waits, (std::vector<double>{15.0, 1.0, 15.0, 1.0, 15.0}));
    // The task stays in the re-bind set for the next hello.
    EXPECT_TRUE(on_loop([&] { return client->registered_task_ids().contains("t-2"); }));
    EXPECT_TRUE(register_bodies().empty());
}

TEST_F(TunnelBindingIntegration, BoundTaskWithAFreshPongSendsNothingAndRegistrationFailureIsHarmless)
{
    start_stand_ins();
    make_client({.bearer_token = "tok"});
    run();
    ASSERT_TRUE(ready_soon());
    control("/answers", json::object{{"path", "/api/v1/register"}, {"status", 500}, {"body", "down"}});
    EXPECT_TRUE(register_now("t-3"));
    EXPECT_NE(log_text().find("http register secondary miss task=t-3 status=500 (ws bind ok)"), std::string::npos);
    EXPECT_EQ(tunnel_state().at("binds").at("t-3"), json::value(*on_loop([&] { return client->connection_id(); })));

    ASSERT_TRUE(on_loop([&]() -> asio::awaitable<bool> { co_return co_await client->probe_pong(); }));
    EXPECT_TRUE(register_now("t-3"));
    EXPECT_EQ(bind_task_ids().size(), 1u);
    EXPECT_EQ(register_bodies().size(), 1u);
}

TEST_F(TunnelBindingIntegration, StalePongWithPongsDroppedRecyclesTheTunnelAndBindsAgain)
{
    start_stand_ins();
    clock = std::make_unique<vc::ScaledClock>(10.0);
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());
    ASSERT_TRUE(register_now("t-4"));
    const auto first_conn = on_loop([&] { return client->connection_id(); });

    // No pong since the connection opened: the probe runs, and fails.
    control("/tunnel/options", json::object{{"drop_pongs", true}});
    EXPECT_TRUE(register_now("t-4"));
    control("/tunnel/options", json::object{{"drop_pongs", false}});
    const auto closes = tunnel_state().at("closes").as_array();
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes[0].at("code"), 1001);
    EXPECT_EQ(closes[0].at("reason"), "pre-run probe failed");
    EXPECT_NE(on_loop([&] { return client->connection_id(); }), first_conn);
    EXPECT_NE(log_text().find("pre-run pong probe failed task=t-4; recycling tunnel"), std::string::npos);
    // The re-binding of the new connection bound it.
    EXPECT_EQ(bind_task_ids(), (std::vector<std::string>{"t-4", "t-4"}));
    EXPECT_EQ(tunnel_state().at("binds").at("t-4"), json::value(*on_loop([&] { return client->connection_id(); })));
}

// --- Control requests and the watch --------------------------------------------------

class TunnelControlIntegration : public TunnelStandInTest {
protected:
    // The outcome of one control request: the result as JSON text, or the
    // error's class and text.
    std::string control_outcome(const std::string& method, json::object params)
    {
        return on_loop([&]() -> asio::awaitable<std::string> {
            std::string out;
            try {
                json::object result = co_await client->control(method, params);
                out = vc::dumps(result);
            } catch (const tunnel::RouterControlError& e) {
                out = std::string("RouterControlError: ") + e.what();
            } catch (const tunnel::TunnelTimeoutError& e) {
                out = std::string("TunnelTimeoutError: ") + e.what();
            }
            co_return out;
        });
    }

    // Reads the watch to its end: the events as JSON texts, then "end" or
    // the error's class and text.
    std::vector<std::string> drain(tunnel::TunnelWatch& watch, std::size_t at_most = 100)
    {
        return on_loop([&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            try {
                while (out.size() < at_most) {
                    auto next = watch.next();
                    auto bounded = vc::with_timeout(std::move(next), std::chrono::seconds(20), "watch next");
                    std::optional<json::value> event = co_await std::move(bounded);
                    if (!event) {
                        out.push_back("end");
                        break;
                    }
                    out.push_back(vc::dumps(*event));
                }
            } catch (const tunnel::TaskEvictedError& e) {
                out.push_back(std::string("TaskEvictedError: ") + e.what());
            } catch (const tunnel::RouterControlError& e) {
                out.push_back(std::string("RouterControlError: ") + e.what());
            } catch (const vc::TimeoutError& e) {
                out.push_back(e.what());
            }
            co_return out;
        });
    }

    std::size_t cancels_of(const std::string& watch_id)
    {
        std::size_t n = 0;
        for (const auto& f : frames_of("control_cancel"))
            n += f.at("id") == json::value(watch_id) ? 1 : 0;
        return n;
    }
};

TEST_F(TunnelControlIntegration, AnswersErrorsAndTimeOut)
{
    start_stand_ins();
    clock = std::make_unique<vc::ScaledClock>(100.0);
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());
    struct Case {
        json::object reply;
        std::string expected;
    };
    const Case cases[] = {
        {{{"result", json::object{{"a", 1}}}}, R"({"a": 1})"},
        {{{"result", json::array{1, 2}}}, "{}"},
        {{{"result", nullptr}}, "{}"},
        {{{"error", json::object{{"message", "boom"}, {"code", 7}}}}, "RouterControlError: boom"},
        {{{"error", "plain"}}, "RouterControlError: plain"},
        {{{"error", json::object{}}, {"result", json::object{{"b", 2}}}}, R"({"b": 2})"},
        {{{"silent", true}}, "TunnelTimeoutError: control m timed out"},
    };
    for (const auto& c : cases) {
        json::object reply = c.reply;
        reply["method"] = "m";
        control("/tunnel/controls", reply);
        EXPECT_EQ(control_outcome("m", json::object{{"k", "v"}}), c.expected) << vc::dumps(c.reply);
    }
    const auto sent = frames_of("control");
    ASSERT_EQ(sent.size(), std::size(cases));
    EXPECT_EQ(sent[0].at("method"), "m");
    EXPECT_EQ(vc::dumps(sent[0].at("params")), R"({"k": "v"})");
    EXPECT_EQ(sent[0].at("id").as_string().size(), 36u);
    EXPECT_EQ(stats().at("control_timeouts"), 1);
}

TEST_F(TunnelControlIntegration, WatchYieldsEventsSkipsKeepAlivesAndEndsWithACancel)
{
    start_stand_ins();
    control("/router/options", json::object{{"keepalive_ms", 20}});
    control("/tasks", json::object{{"task_id", "t-w"}});
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());

    // Ended by the router: done.
    auto watch = on_loop([&] { return std::make_unique<tunnel::TunnelWatch>(client->watch_ui_events("t-w", 0)); });
    const std::string id = watch->watch_id();
    EXPECT_TRUE(frames_of("control").empty()); // nothing before the first next()
    control("/events", json::object{{"task_id", "t-w"}, {"event", json::object{{"type", "delta"}, {"n", 1}}}});
    EXPECT_EQ(drain(*watch, 1), (std::vector<std::string>{R"({"type": "delta", "n": 1, "seq": 1})"}));
    EXPECT_EQ(cancels_of(id), 0u);
    const auto start = frames_of("control");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(vc::dumps(start[0]), R"({"type": "control", "id": ")" + id
                                      + R"(", "method": "watch_ui_events", "params": {"task_id": "t-w", "after_seq": 0, "watch_id": ")"
                                      + id + R"("}})");
    std::this_thread::sleep_for(100ms); // keep-alives (null events) arrive meanwhile
    control("/events", json::object{{"task_id", "t-w"}, {"event", json::object{{"type", "delta"}, {"n", 2}}}});
    control("/streams/end", json::object{{"task_id", "t-w"}});
    EXPECT_EQ(drain(*watch), (std::vector<std::string>{R"({"type": "delta", "n": 2, "seq": 2})", "end"}));
    ASSERT_TRUE(eventually([&] { return cancels_of(id) == 1; }));
    on_loop([&] { watch.reset(); }); // an ended watch sends no second cancel
    EXPECT_EQ(cancels_of(id), 1u);

    // Evicted.
    auto evicted = on_loop([&] { return std::make_unique<tunnel::TunnelWatch>(client->watch_ui_events("t-w", 2)); });
    control("/events", json::object{{"task_id", "t-w"}, {"event", json::object{{"n", 3}}}});
    EXPECT_EQ(drain(*evicted, 1).size(), 1u);
    control("/streams/end", json::object{{"task_id", "t-w"}, {"message", json::object{{"done", true}, {"evicted", true}, {"error", "x"}}}});
    EXPECT_EQ(drain(*evicted), (std::vector<std::string>{"TaskEvictedError: task ownership moved: t-w"}));
    ASSERT_TRUE(eventually([&] { return cancels_of(evicted->watch_id()) == 1; }));

    // Closed by its consumer after the first event: unregistered, one cancel.
    auto closed = on_loop([&] { return std::make_unique<tunnel::TunnelWatch>(client->watch_ui_events("t-w", 3)); });
    const std::string closed_id = closed->watch_id();
    control("/events", json::object{{"task_id", "t-w"}, {"event", json::object{{"n", 4}}}});
    const auto first = drain(*closed, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find(R"("n": 4)"), std::string::npos) << first[0];
    on_loop([&] { closed.reset(); });
    ASSERT_TRUE(eventually([&] { return cancels_of(closed_id) == 1; }));
    EXPECT_EQ(frames_of("control_cancel").size(), 3u);

    // Ended by a lost connection; its cancel goes out on the next one.
    auto dropped = on_loop([&] { return std::make_unique<tunnel::TunnelWatch>(client->watch_ui_events("t-w", 4)); });
    const std::string dropped_id = dropped->watch_id();
    control("/events", json::object{{"task_id", "t-w"}, {"event", json::object{{"n", 5}}}});
    EXPECT_EQ(drain(*dropped, 1).size(), 1u);
    control("/tunnel/drop", json::object{});
    ASSERT_TRUE(eventually([&] { return client->stats().at("attempt").as_int64() == 2; }));
    ASSERT_TRUE(ready_soon());
    EXPECT_EQ(drain(*dropped), (std::vector<std::string>{"RouterControlError: tunnel disconnected"}));
    ASSERT_TRUE(eventually([&] { return cancels_of(dropped_id) == 1; }));
    on_loop([&] { dropped.reset(); });
    EXPECT_EQ(cancels_of(dropped_id), 1u);
}

TEST_F(TunnelControlIntegration, FramesQueuedAfterADisconnectOutliveAFailedAttempt)
{
    start_stand_ins();
    control("/tasks", json::object{{"task_id", "t-w"}});
    clock = std::make_unique<vc::ScaledClock>(2.0);
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());

    // A watch waiting for its next event when the connection drops ends
    // then, during the back-off; the next attempt fails at its warm-up.
    auto watch = on_loop([&] { return std::make_unique<tunnel::TunnelWatch>(client->watch_ui_events("t-w", 0)); });
    const std::string id = watch->watch_id();
    std::vector<std::string> ended;
    std::thread reader([&] { ended = drain(*watch); });
    ASSERT_TRUE(eventually([&] { return frames_of("control").size() == 1; }));
    control("/answers", json::object{{"path", "/health"}, {"status", 500}});
    control("/tunnel/drop", json::object{});
    reader.join();
    EXPECT_EQ(ended, (std::vector<std::string>{"RouterControlError: tunnel disconnected"}));
    // A tool call's answer ready during the back-off.
    on_loop([&] {
        client->enqueue(json::object{{"type", "rpc_response"},
                                     {"jsonrpc", json::object{{"id", 77}, {"result", json::object{}}}}});
    });
    EXPECT_EQ(stats().at("attempt"), 1);

    // Both go out on the connection that opens after the failed attempt.
    ASSERT_TRUE(eventually([&] { return client->stats().at("attempt").as_int64() >= 3; }, 30s));
    ASSERT_TRUE(ready_soon());
    ASSERT_TRUE(eventually([&] { return cancels_of(id) == 1 && !frames_of("rpc_response").empty(); }));
    EXPECT_EQ(frames_of("rpc_response").back().at("jsonrpc").at("id"), 77);
    EXPECT_NE(log_text().find("500"), std::string::npos) << log_text();
    on_loop([&] { watch.reset(); });
}

} // namespace
