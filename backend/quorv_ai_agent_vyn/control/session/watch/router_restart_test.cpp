// A router restart under a signed-in session, against the stand-in router
// (its demo agent plays every run over the real tunnel): a run the router
// forgot is ended and the queue goes on, and a cursor ahead of the router's
// new numbers starts again, so the new events are shown.
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/control/testing/eventually.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"

namespace quorv_ai_agent_vyn::control {

struct RouterRestartPeer : SessionProbe {
    const std::deque<SendQueueEntry>& send_queue() { return c.sends().queued(); }
    std::int64_t cursor(const std::string& tid) { return c.watch().cursor_of(tid); }
    void set_cursor(const std::string& tid, std::int64_t seq)
    {
        c.watch().reset_cursor(tid, seq);
    }
    boost::asio::awaitable<void> resync_after_gap(std::string tid, std::int64_t fallback)
    {
        return c.watch().gap_resync().resync_after_gap(std::move(tid), fallback);
    }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts)
        out += p + " | ";
    return out;
}

struct RouterRestart : ctl::testing::RouterSessionHarness<ctl::RouterRestartPeer> {
    // The session's own waits (the watch's back-off) pass 4 times as fast.
    common::ScaledClock& clock = lasting_clock(4.0);

    void SetUp() override
    {
        RouterSessionHarness::SetUp();
        demo_step(1);
        open_shared(router.url());
        session = recorded_session(router_options(&clock, std::make_shared<ctl::LocalMetaStore>(root)));
        ASSERT_TRUE(start(*session));
    }

    void TearDown() override
    {
        on_loop([this]() -> asio::awaitable<void> {
            if (session) {
                co_await end_session(*session, {.drain = true}, /*cancel=*/true);
                session.reset();
            }
            co_await close_shared_on_loop();
        });
        NoActiveChat::TearDown();
    }

    void demo_step(int ms) { router.control("/demo", json::object{{"enabled", true}, {"step_ms", ms}}); }
    void restart_router(bool renumber) { router.control("/router/restart", json::object{{"renumber", renumber}}); }

    bool idle()
    {
        return with_peer([](ctl::RouterRestartPeer& p) {
            return !p.busy() && p.active_run_id().empty() && p.awaiting_run_task_id().empty() && p.send_queue().empty();
        });
    }
    std::string active_run() { return with_peer([](ctl::RouterRestartPeer& p) { return p.active_run_id(); }); }

    json::object send(std::string text, std::string msg_id)
    {
        ctl::ChatController::SendCommand c;
        c.text = std::move(text);
        c.msg_id = std::move(msg_id);
        c.originating_client_id = "tab-1";
        return on_loop([&] { return session->send(std::move(c)); });
    }

    // The user rows' texts and, for each run, whether its bubble row is
    // finished, in file order.
    std::vector<std::string> outline(const std::string& task)
    {
        std::vector<std::string> out;
        for (const auto& row : ctl::load_transcript(task, ctl::MetaRoot(root))) {
            const std::string kind(row->at("kind").as_string());
            if (kind == "user")
                out.push_back("user:" + std::string(row->at("text").as_string()));
            else if (kind == "bubble")
                out.push_back(row->at("bubble").at("isDone") == true ? "done" : "open");
        }
        return out;
    }

    // A finished bubble of `run` reached the tabs.
    bool reply_shown(const std::string& run)
    {
        for (const auto& m : messages("bubble")) {
            if (m.at("run_id") == json::value(run) && m.at("bubble").at("isDone") == true)
                return true;
        }
        return false;
    }

    // Sends `text` and waits until the run it started is under way with a
    // bubble shown; returns the run id.
    std::string start_run(const std::string& text, const std::string& msg_id)
    {
        EXPECT_EQ(send(text, msg_id).at("ok"), true);
        std::string run;
        EXPECT_TRUE(ctl::testing::eventually_through_router([&] {
            run = active_run();
            if (run.empty())
                return false;
            for (const auto& m : messages("bubble")) {
                if (m.at("run_id") == json::value(run))
                    return true;
            }
            return false;
        }));
        return run;
    }
};

TEST_F(RouterRestart, ARunTheRouterForgotEndsAsFailedAndTheQueuedMessageIsSentAndAnswered)
{
    struct Case {
        const char* name;
        bool cut_streams;  // else the stream ends calmly: the task runs nothing
    };
    const Case cases[] = {{"stream cut", true}, {"stream ended calmly", false}};
    EXPECT_EQ(send("hello", "m-0").at("ok"), true);
    ASSERT_TRUE(ctl::testing::eventually_through_router([&] { return idle() && outline(chat()) == std::vector<std::string>{"user:hello", "done"}; }));
    const std::string task = chat();
    std::vector<std::string> expected{"user:hello", "done"};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        demo_step(300);
        const std::string long_one = "long " + std::to_string(n);
        const std::string after = "after " + std::to_string(n);
        const std::string lost = start_run(long_one, "l-" + std::to_string(n));
        ASSERT_FALSE(lost.empty());
        EXPECT_EQ(send(after, "a-" + std::to_string(n)).at("queued"), true);
        router.control("/router/restart", json::object{{"cut_streams", c.cut_streams}});
        demo_step(1);
        if (!c.cut_streams) {
            const std::int64_t last = with_peer([&](ctl::RouterRestartPeer& p) { return p.cursor(task); });
            const json::object calm_end{{"done", true}, {"reason", "gate"}, {"last_seq", last}};
            router.control("/streams/end", json::object{{"task_id", task}, {"message", calm_end}});
        }

        // The lost run ends as failed with its reply as far as it came; the
        // queued message goes out and its run is answered.
        expected.insert(expected.end(), {"user:" + long_one, "done", "user:" + after, "done"});
        ASSERT_TRUE(ctl::testing::eventually_through_router([&] { return idle() && outline(task) == expected; })) << joined(outline(task));
        bool failed = false;
        for (const auto& m : messages("status"))
            failed = failed || (m.at("run_id") == json::value(lost) && m.at("text") == "failed" && m.at("busy") == false);
        EXPECT_TRUE(failed);
        auto acks = messages("send_ack");
        ASSERT_EQ(acks.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(acks.back().at("msg_id"), json::value("a-" + std::to_string(n)));
    }
    EXPECT_TRUE(messages("send_failed").empty());
}

TEST_F(RouterRestart, ACursorAheadOfTheRoutersNewNumbersStartsAgainAndTheNewEventsAreShown)
{
    EXPECT_EQ(send("hello", "m-1").at("ok"), true);
    ASSERT_TRUE(ctl::testing::eventually_through_router([&] { return idle() && outline(chat()).size() == 2; }));
    const std::string task = chat();
    // Far beyond what one run numbers, so that no event of the next run
    // could pass the old cursor.
    with_peer([&](ctl::RouterRestartPeer& p) {
        p.set_cursor(task, 5000);
        return 0;
    });
    restart_router(true);

    EXPECT_EQ(send("again", "m-2").at("ok"), true);
    ASSERT_TRUE(ctl::testing::eventually_through_router([&] { return idle() && outline(task).size() == 4; })) << joined(outline(task));
    EXPECT_EQ(outline(task), (std::vector<std::string>{"user:hello", "done", "user:again", "done"}));
    // The run streamed to the tabs as it went (not only its end found later).
    const ctl::Rows rows = ctl::load_transcript(task, ctl::MetaRoot(root));
    const json::value run = rows.back()->at("run_id");
    bool streamed = false;
    for (const auto& m : messages("delta"))
        streamed = streamed || m.at("run_id") == run;
    EXPECT_TRUE(streamed);
    const std::int64_t cursor = with_peer([&](ctl::RouterRestartPeer& p) { return p.cursor(task); });
    EXPECT_GT(cursor, 0);
    EXPECT_LT(cursor, 5000);
    // The cursor is saved a moment after it moves: the saved one catches up.
    EXPECT_TRUE(ctl::testing::eventually_through_router([&] {
        return ctl::load_events_seq(task, ctl::MetaRoot(root)) ==
               with_peer([&](ctl::RouterRestartPeer& p) { return p.cursor(task); });
    }));
    EXPECT_LT(ctl::load_events_seq(task, ctl::MetaRoot(root)), 5000);
}

TEST_F(RouterRestart, AGapResyncThatFindsTheRoutersNumbersBehindTheCursorStartsItAgain)
{
    EXPECT_EQ(send("hello", "m-1").at("ok"), true);
    ASSERT_TRUE(ctl::testing::eventually_through_router([&] { return idle() && outline(chat()).size() == 2; }));
    const std::string task = chat();
    restart_router(true);
    router.control("/events", json::object{{"task_id", task}, {"event", json::object{{"kind", "noop"}}}});
    with_peer([&](ctl::RouterRestartPeer& p) {
        p.set_cursor(task, 5000);
        return 0;
    });
    // The router asks for a resync from a number past its own newest (1).
    on_loop([&] { return ctl::RouterRestartPeer{*session}.resync_after_gap(task, 5001); });
    // Started again from 0: the tunnel, back by now or soon, may already
    // have brought the router's own few events past it, never 5000.
    EXPECT_LT(with_peer([&](ctl::RouterRestartPeer& p) { return p.cursor(task); }), 5000);
    EXPECT_LT(ctl::load_events_seq(task, ctl::MetaRoot(root)), 5000);
    EXPECT_TRUE(ctl::testing::eventually_through_router([&] {
        return ctl::load_events_seq(task, ctl::MetaRoot(root)) ==
               with_peer([&](ctl::RouterRestartPeer& p) { return p.cursor(task); });
    }));
    EXPECT_EQ(outline(task), (std::vector<std::string>{"user:hello", "done"}));  // the history stays
}

TEST_F(RouterRestart, TenRestartsMidRunEachLeaveTheNextMessageAnsweredAndNothingAcknowledgedMissing)
{
    EXPECT_EQ(send("hello", "m-0").at("ok"), true);
    ASSERT_TRUE(ctl::testing::eventually_through_router([&] { return idle() && outline(chat()).size() == 2; }));
    const std::string task = chat();
    std::vector<std::string> expected{"user:hello", "done"};
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Slow enough that the next message still finds the run going on a
        // loaded host: a demo run is a handful of steps, and it is seen only
        // once its first bubble has come.
        demo_step(300);
        const std::string cut = "cut " + std::to_string(round);
        const std::string next = "next " + std::to_string(round);
        ASSERT_FALSE(start_run(cut, "c-" + std::to_string(round)).empty());
        ASSERT_EQ(send(next, "n-" + std::to_string(round)).at("queued"), true);
        restart_router(round % 2 == 0);  // every other restart numbers events from 1 again
        demo_step(1);
        expected.insert(expected.end(), {"user:" + cut, "done", "user:" + next, "done"});
        ASSERT_TRUE(ctl::testing::eventually_through_router([&] { return idle() && outline(task) == expected; }))
            << joined(outline(task));
    }
    // Every acknowledged message is stored once, each followed by its reply.
    std::set<std::string> acked;
    for (const auto& m : messages("send_ack"))
        acked.insert(std::string(m.at("msg_id").as_string()));
    EXPECT_EQ(acked.size(), 10u);
    EXPECT_TRUE(messages("send_failed").empty());
    EXPECT_TRUE(idle());
}

} // namespace
