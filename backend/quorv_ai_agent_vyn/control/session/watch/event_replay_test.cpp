// A session that starts where a killed one left its chat: the stand-in
// router (its demo agent, the real tunnel) ended the run meanwhile, the
// transcript holds the run's user row and an unfinished bubble, and the
// stored cursor is where the kill left it. The new session's first stream
// must end the run in the chat, store each message once and in order.
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/control/testing/eventually.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RestartReplay : ctl::testing::RouterSessionHarness<> {
    common::ScaledClock& clock = lasting_clock(1.0);

    void SetUp() override
    {
        RouterSessionHarness::SetUp();
        router.control("/demo", json::object{{"enabled", true}, {"step_ms", 1}});
        open_shared(router.url());
        start_session();
    }

    void TearDown() override
    {
        stop_session();
        close_shared();
        NoActiveChat::TearDown();
    }

    // A new session over the same workspace: a restarted backend's memory.
    void start_session()
    {
        forget_messages();
        session = recorded_session(router_options(&clock, std::make_shared<ctl::LocalMetaStore>(root)));
        ASSERT_TRUE(start(*session));
    }

    // What a reloaded tab has the session do: paint the chat's history,
    // start the watch, bring the run state in line with the router's.
    void reload_tab()
    {
        on_loop([this]() -> asio::awaitable<void> {
            (void)co_await session->hydrate();
            co_await session->start_watch();
            co_await session->adopt_active_run("", true);
        });
    }

    void stop_session()
    {
        if (!session)
            return;
        on_loop([this] { return end_session(*session, {.fs_watch = false}, /*cancel=*/true); });
        session.reset();
    }

    bool idle()
    {
        return on_loop([&] {
            ctl::SessionProbe p{*session};
            return !p.busy() && p.active_run_id().empty() && p.awaiting_run_task_id().empty();
        });
    }
    ctl::Rows transcript(const std::string& task) { return ctl::load_transcript(task, ctl::MetaRoot(root)); }

    // "user:<text>:<id>" and "bubble:<run>:<done>" per row, in file order.
    std::vector<std::string> outline(const std::string& task)
    {
        std::vector<std::string> out;
        for (const auto& row : transcript(task)) {
            const std::string kind(row->at("kind").as_string());
            if (kind == "user") {
                out.push_back("user:" + std::string(row->at("text").as_string()) + ":" +
                              std::string(row->at("id").as_string()));
            } else if (kind == "bubble") {
                const json::object& b = row->at("bubble").as_object();
                const bool done = b.contains("isDone") && b.at("isDone").is_bool() && b.at("isDone").as_bool();
                out.push_back("bubble:" + std::string(row->at("run_id").as_string()) + (done ? ":done" : ":open"));
            }
        }
        return out;
    }

    std::string run_of_user_row(const std::string& task)
    {
        for (const auto& row : transcript(task)) {
            if (row->at("kind") == "user" && row->contains("run_id"))
                return std::string(row->at("run_id").as_string());
        }
        return {};
    }

    // The chat as a kill in the middle of the run's reply leaves it: the
    // user row bound to its run, the run's row unfinished with half a text.
    void cut_the_run_short(const std::string& task, const std::string& run)
    {
        ctl::Rows rows = transcript(task);
        ctl::Rows kept;
        for (const auto& row : rows) {
            if (row->at("kind") != "bubble") {
                kept.push_back(row);
                continue;
            }
            json::object cut = *row;
            json::object bubble = cut.at("bubble").as_object();
            bubble["isDone"] = false;
            bubble["content"] = "The listing";
            bubble["contentSegments"] = json::array{};
            cut["bubble"] = bubble;
            kept.push_back(std::make_shared<const ctl::Row>(std::move(cut)));
        }
        ctl::replace_transcript(kept, task, ctl::MetaRoot(root));
        // Markers merge with the stored ones: the run's own is taken out
        // by name, as a kill before its end leaves it unmarked.
        ctl::save_task_state(
            json::object{{"busy", true}, {"active_run_id", run}, {"finalized_run_ids", json::object{{run, false}}}},
            task, ctl::MetaRoot(root));
    }
    // One message whose run plays to its end, then the session is stopped
    // and the chat left as a kill in the middle of the reply leaves it.
    void run_then_cut(bool before_the_copy, std::string& task, std::string& run)
    {
        const std::string draft = chat();
        ctl::ChatController::SendCommand c;
        c.text = "What is here?";
        c.msg_id = "m-1";
        c.task_id = draft;
        c.originating_client_id = "tab-1";
        json::object record = on_loop([&] { return session->send(std::move(c)); });
        ASSERT_EQ(record.at("ok"), true) << common::dumps(record);
        task = chat();
        ASSERT_TRUE(ctl::testing::eventually_through_router([&] { return idle() && outline(task).size() == 2 && outline(task)[1].ends_with(":done"); }));
        run = run_of_user_row(task);
        ASSERT_FALSE(run.empty());
        ASSERT_EQ(outline(task), (std::vector<std::string>{"user:What is here?:m-1", "bubble:" + run + ":done"}));
        // The cursor on disk has caught up with the events applied.
        const auto cursor = [&] {
            return on_loop([&] { return session->watch().cursor_of(task); });
        };
        ASSERT_TRUE(ctl::testing::eventually_through_router([&] { return cursor() > 2 && ctl::load_events_seq(task, ctl::MetaRoot(root)) == cursor(); }));
        stop_session();
        cut_the_run_short(task, run);
        if (before_the_copy)
            ctl::save_events_seq(0, task, ctl::MetaRoot(root));
        ASSERT_EQ(outline(task), (std::vector<std::string>{"user:What is here?:m-1", "bubble:" + run + ":open"}));
    }
};

// Where the kill left the stored cursor: past the run's last event (the
// router re-sends the run's final bubble on subscribe), or before the
// router's copy of the message (the whole run comes again, its copy of the
// message under the router's own id and the same run).
struct CursorCase {
    const char* name;
    bool before_the_copy;
};

class RestartReplayCases : public RestartReplay, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(RestartReplayCases, TheRunEndsFinalInTheChatWithEachMessageStoredOnceInOrder)
{
    std::string task, run;
    ASSERT_NO_FATAL_FAILURE(run_then_cut(GetParam().before_the_copy, task, run));
    const std::vector<std::string> whole{"user:What is here?:m-1", "bubble:" + run + ":done"};

    start_session();
    ASSERT_EQ(chat(), task);
    reload_tab();
    // The run's row ends final and the tab is shown its final bubble; the
    // chat is idle and the message is stored once, in its place.
    auto shown_final = [&] {
        for (const auto& m : messages("bubble")) {
            if (m.at("run_id") == json::value(run) && m.at("done") == true)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(ctl::testing::eventually_through_router([&] { return outline(task) == whole && shown_final(); })) << common::dumps(json::value_from(outline(task)));
    EXPECT_TRUE(ctl::testing::eventually_through_router([&] { return idle(); }));
    EXPECT_TRUE(messages("history_item").empty());

    // Started once more (killed again before its state said idle), the
    // session subscribes again and gets the same replay: no row more,
    // nothing shown again.
    const auto streams = [&] {
        std::size_t n = 0;
        for (const auto& r : router.requests())
            n += r.path == "/api/v1/chat/tasks/" + task + "/events/stream" ? 1 : 0;
        return n;
    };
    stop_session();
    EXPECT_EQ(outline(task), whole);

    ctl::save_task_state(json::object{{"busy", true}, {"active_run_id", run}}, task, ctl::MetaRoot(root));
    const std::size_t before = streams();
    start_session();
    ASSERT_EQ(chat(), task);
    reload_tab();
    EXPECT_TRUE(ctl::testing::eventually_through_router([&] { return streams() > before; }));
    EXPECT_TRUE(ctl::testing::eventually_through_router([&] { return idle(); }));
    EXPECT_EQ(outline(task), whole);
    EXPECT_TRUE(messages("history_item").empty());
    for (const auto& m : messages("bubble"))
        EXPECT_NE(m.at("run_id"), json::value(run)) << common::dumps(m);
}

INSTANTIATE_TEST_SUITE_P(Cursor, RestartReplayCases,
                         ::testing::Values(CursorCase{"PastTheRun", false}, CursorCase{"BeforeTheCopy", true}),
                         [](const ::testing::TestParamInfo<CursorCase>& info) { return std::string(info.param.name); });

// A message sent at once after the restart awaits its run while the router
// replays the old run's final bubble: the old run's row is finished, and
// the send still awaits its own run.
TEST_F(RestartReplay, AReplayedFinalBubbleIsStoredAndNeverTakenForTheRunASendAwaits)
{
    std::string task, run;
    ASSERT_NO_FATAL_FAILURE(run_then_cut(false, task, run));
    start_session();
    ASSERT_EQ(chat(), task);
    on_loop([&] { ctl::SessionProbe{*session}.run().claim(task); });
    on_loop([&] { return session->start_watch(); });
    EXPECT_TRUE(ctl::testing::eventually_through_router([&] { return outline(task).back() == "bubble:" + run + ":done"; }));
    EXPECT_EQ(outline(task), (std::vector<std::string>{"user:What is here?:m-1", "bubble:" + run + ":done"}));
    // Once the replay is wholly applied (its end noted in the cursor), the
    // old run's end has ended the busy state it showed; the send's claim
    // stays, and no run is taken for the one it awaits.
    const auto cursor = [&] {
        return on_loop([&] { return session->watch().cursor_of(task); });
    };
    EXPECT_TRUE(ctl::testing::eventually_through_router([&] { return cursor() > 0 && ctl::load_events_seq(task, ctl::MetaRoot(root)) == cursor(); }));
    on_loop([&] {
        ctl::SessionProbe p{*session};
        EXPECT_EQ(p.active_run_id(), "");
        EXPECT_EQ(p.awaiting_run_task_id(), task);
        p.end_run(ctl::RunEndReason::Stopped);
    });
}

} // namespace
