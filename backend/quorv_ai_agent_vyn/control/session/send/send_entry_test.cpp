// The send road end to end: a session signed in to the stand-in router
// (its demo agent plays every run over the real tunnel), real transcripts,
// the long limits stepped through the session's clock.
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

// Reaches the run state and the queue the send road works on.
struct ChatControllerSendPeer : SessionProbe {

    const std::deque<SendQueueEntry>& send_queue() { return c.sends().queued(); }
    const std::set<std::string>& known_task_ids() { return c.chats().known(); }
    bool draining() const
    {
        return c.sends().draining() || common::is_running(c.sends().drain_task());
    }
    void schedule_drain() { c.sends().schedule_drain_queue(); }
    bool backing_off() const { return common::is_running(c.sends().drain_waiter_task()); }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* TASKS_PATH = "/api/v1/chat/tasks";

std::string messages_path(const std::string& task) { return std::string(TASKS_PATH) + "/" + task + "/messages"; }

// Polls `pred` every 10 ms, at most `limit`; true once it held.
bool poll_until(const std::function<bool()>& pred, std::chrono::seconds limit = 30s)
{
    for (auto i = limit / 10ms; i > 0; --i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// A signed-in session over the stand-in router; it starts on a new draft
// chat (nothing saved to resume). Every UI message is recorded.
struct SendIntegration : ctl::testing::RouterSessionHarness<ctl::ChatControllerSendPeer> {
    common::ScaledClock& clock = lasting_clock(1.0);
    std::shared_ptr<control_test::RecordingStore> store;
    std::vector<std::shared_ptr<ctl::ChatController>> others;

    void SetUp() override
    {
        RouterSessionHarness::SetUp();
        router.control("/demo", json::object{{"enabled", true}, {"step_ms", 1}});
        // The run the tests hold the session busy with, known to the router
        // as running: a watch stream that ends while it is held makes the
        // session ask, and a run the router does not know would be ended
        // then, behind the test's back (seen on a loaded machine).
        router.hold_run("r-held");
        open_shared(router.url());
        session = make_session(shared, std::make_shared<ctl::LocalMetaStore>(root));
        ASSERT_TRUE(session->ready()) << session->error().value_or("");
        ASSERT_TRUE(ctl::is_draft_task_id(chat()));
        router.clear();
    }

    void TearDown() override
    {
        on_loop([this]() -> asio::awaitable<void> {
            for (auto& s : others)
                co_await stop(s);
            co_await stop(session);
            co_await close_shared_on_loop();
        });
        NoActiveChat::TearDown();
        // The loop ends before the pool does: a pool job still running at
        // this point resumes its caller on the loop, where it may ask the
        // pool again, which must not be gone by then.
        loop.stop();
        loop.join();
    }

    static asio::awaitable<void> stop(std::shared_ptr<ctl::ChatController>& s)
    {
        if (!s)
            co_return;
        co_await end_session(*s, {.drain = true}, /*cancel=*/true);
        s.reset();
    }

    std::shared_ptr<ctl::ChatController> make_session(std::shared_ptr<ctl::SharedTunnel> tunnel,
                                                      ctl::MetaStorePtr inner, bool start = true)
    {
        store = std::make_shared<control_test::RecordingStore>(std::move(inner));
        ctl::ChatControllerOptions o = router_options(&clock, store);
        o.shared = std::move(tunnel);
        auto s = recorded_session(std::move(o));
        if (start)
            on_loop([&] { return s->ensure_started(); });
        return s;
    }

    void delay(std::string_view method, std::string_view path, int ms)
    {
        router.control("/delays", json::object{{"method", method}, {"path", path}, {"delay_ms", ms}});
    }

    static ctl::ChatController::SendCommand message(std::string text, std::string msg_id = {}, std::string task = {})
    {
        ctl::ChatController::SendCommand c;
        c.text = std::move(text);
        c.msg_id = std::move(msg_id);
        c.task_id = std::move(task);
        c.originating_client_id = "tab-1";
        return c;
    }

    // Takes a removed message's restore for a tab that has no use for it.
    static asio::awaitable<void> ignore_restore(json::object) { co_return; }

    json::object send(ctl::ChatController::SendCommand c)
    {
        return on_loop([&] { return session->send(std::move(c)); });
    }

    // Runs `send` in the background; finish() awaits it.
    common::TaskPtr send_in_background(ctl::ChatController::SendCommand c, json::object& record)
    {
        return on_loop([&] {
            auto op = [](std::shared_ptr<ctl::ChatController> s, ctl::ChatController::SendCommand cmd,
                         json::object& out) -> asio::awaitable<void> {
                try {
                    out = co_await s->send(std::move(cmd));
                } catch (const std::exception& e) {
                    out = json::object{{"threw", e.what()}};
                }
            };
            return common::BackgroundTask::start(loop.executor(), op(session, std::move(c), record), "send");
        });
    }

    // Waits (bounded) until the session sleeps in its `k`-th clock sleep
    // (counted from the fixture's start), then moves the clock by `step`.
    void advance_at_sleep(std::size_t k, common::Clock::Duration step)
    {
        for (int i = 0; i < 3000 && (clock.sleeps().size() < k || clock.sleeping() < 1); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(clock.sleeps().size(), k);
        clock.advance(step);
    }

    // Waits (bounded) until the session sleeps for `wanted` in a sleep asked
    // for after the first `from`, then moves the clock by `step`.
    void advance_when_asked(common::Clock::Duration wanted, std::size_t from, common::Clock::Duration step)
    {
        auto asked = [&] {
            auto all = clock.sleeps();
            for (std::size_t i = from; i < all.size(); ++i) {
                if (all[i] == wanted)
                    return clock.sleeping() > 0;
            }
            return false;
        };
        ASSERT_TRUE(poll_until(asked));
        clock.advance(step);
    }

    // Holds the session's next read of the chat preferences, once armed, on
    // its worker until released (bounded): a send waits there in a step
    // before its commit. Set before the session's workers call it, and never
    // replaced.
    struct ReadHold {
        std::atomic<bool> armed{false};
        std::atomic<bool> held{false};
        std::atomic<bool> released{false};
        std::atomic<bool> fail{false};  // the held read then fails
    };
    std::shared_ptr<ReadHold> hold_prefs_reads()
    {
        auto hold = std::make_shared<ReadHold>();
        store->before_read = [hold](std::string_view rel) {
            if (rel != ctl::prefs_rel() || !hold->armed.exchange(false))
                return;
            hold->held = true;
            for (int i = 0; i < 3000 && !hold->released; ++i)
                std::this_thread::sleep_for(10ms);
            if (hold->fail)
                throw std::runtime_error("preferences unreadable");
        };
        return hold;
    }

    // The texts the router was given for `task`, in order.
    std::vector<std::string> posted_texts(const std::string& task)
    {
        std::vector<std::string> out;
        for (const auto& r : requests_to("POST", messages_path(task)))
            out.emplace_back(common::loads(r.body).at("text").as_string());
        return out;
    }

    // A tunnel client that never connects, in the session's state.
    void tunnel_never_ready()
    {
        on_loop([&] {
            session->state()->tunnel = quorv_ai_agent_vyn::tunnel::TunnelClient::create(
                loop.executor(), pool,
                quorv_ai_agent_vyn::tunnel::TunnelClientOptions{.router_url = router.url(), .bearer_token = "t"});
        });
    }

    // Holds the session as a run would, queues `texts` (ids "q-1"...), then
    // ends the "run" and lets the drain start.
    void queue_then_drain(const std::vector<std::string>& texts)
    {
        with_peer([](ctl::ChatControllerSendPeer& p) {
            p.run().adopt("r-held");
            return 0;
        });
        int n = 0;
        for (const auto& text : texts)
            EXPECT_EQ(send(message(text, "q-" + std::to_string(++n))).at("queued"), true);
        with_peer([](ctl::ChatControllerSendPeer& p) {
            p.end_run(ctl::RunEndReason::TaskIdle);
            p.schedule_drain();
            return 0;
        });
    }

    bool idle() { return with_peer([](ctl::ChatControllerSendPeer& p) { return !p.busy() && p.active_run_id().empty() && p.awaiting_run_task_id().empty(); }); }

    ctl::Rows transcript(const std::string& task) { return ctl::load_transcript(task, ctl::MetaRoot(root)); }
    static std::string kind_of(const ctl::RowPtr& row) { return std::string(row->at("kind").as_string()); }

    // The user rows' texts and the bubble rows of `task`, in file order.
    // (The stand-in echoes each message as a user event under an id of its
    // own; the session stores no row for it.)
    std::vector<std::string> row_outline(const std::string& task)
    {
        std::vector<std::string> out;
        for (const auto& row : transcript(task)) {
            if (kind_of(row) == "user")
                out.push_back("user:" + std::string(row->at("text").as_string()));
            else if (kind_of(row) == "bubble")
                out.push_back("bubble");
        }
        return out;
    }

    // Sends the chat's first message (the draft becomes a router task) and
    // waits until its run has ended; returns the new task id.
    std::string first_message(std::string text = "hello")
    {
        json::object record = send(message(text, "m-first"));
        EXPECT_EQ(record.at("ok"), true) << common::dumps(record);
        // The run has ended for the watch too: its final status was applied
        // and its bubble row stored.
        auto ended = [&] {
            for (const auto& m : messages("status")) {
                if (m.at("text") == "succeeded" && m.at("busy") == false)
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(poll_until([&] { return idle() && ended() && row_outline(chat()).size() == 2; }));
        return chat();
    }
};

// --- The main road ----------------------------------------------------------------------

TEST_F(SendIntegration, AFirstMessageTurnsTheDraftIntoATaskAndItsRunStreamsToTheEnd)
{
    router.fixture("billing", json::object{{"ok", true}, {"subscription", json::object{{"tokens_used_month", 7}}}});
    const std::string draft = chat();
    ctl::append_transcript_item({{"id", "note-1"}, {"kind", "user"}, {"text", "before"}}, draft, ctl::MetaRoot(root));
    ctl::save_events_seq(3, draft, ctl::MetaRoot(root));

    json::object record = send(message("  What is here?  ", " m-1 ", draft));
    const std::string task = chat();
    ASSERT_FALSE(ctl::is_draft_task_id(task));
    EXPECT_EQ(record, (json::object{{"ok", true}, {"accepted", true}, {"committed", true}, {"phase", "committed"},
                                    {"task_id", draft}, {"msg_id", "m-1"}, {"queued", false},
                                    {"text", "What is here?"}, {"attachments", json::array{}}}));

    auto created = requests_to("POST", TASKS_PATH);
    ASSERT_EQ(created.size(), 1u);
    const json::object asked = common::loads(created[0].body).as_object();
    EXPECT_EQ(asked.at("model_id"), json::value(session->state()->model_id));
    EXPECT_EQ(asked.at("workspace_id"), json::value(session->state()->workspace_id));
    EXPECT_EQ(asked.at("mcp_os_url"), json::value(shared->tunnel->worker_mcp_os_url()));
    auto posts = requests_to("POST", messages_path(task));
    ASSERT_EQ(posts.size(), 1u);
    const json::object posted = common::loads(posts[0].body).as_object();
    EXPECT_EQ(posted.at("text"), "What is here?");
    EXPECT_EQ(posted.at("permission_mode"), 2);

    // The tabs' view: running at once, then the new id, the snapshot naming
    // it, the user row and the run. (The run's own status is left out.)
    std::vector<std::string> order;
    for (const auto& m : messages()) {
        const std::string type(m.at("type").as_string());
        if (type == "task_remapped" || type == "ready" ||
            (type == "history_item" && m.at("item").at("id") == "m-1") ||
            (type == "status" && m.at("text") == "running" && m.at("run_id") == ""))
            order.push_back(type);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"status", "task_remapped", "ready", "history_item"}));
    auto remapped = messages("task_remapped");
    ASSERT_EQ(remapped.size(), 1u);
    EXPECT_EQ(remapped[0], (json::object{{"type", "task_remapped"}, {"from", draft}, {"to", task}, {"task_id", task}}));
    EXPECT_EQ(messages("ready").at(0).at("task_id"), json::value(task));
    json::object item;
    for (const auto& m : messages("history_item")) {
        if (m.at("item").at("id") == "m-1")
            item = m.at("item").as_object();
    }
    ASSERT_TRUE(item.contains("run_id"));
    const std::string run_id(item.at("run_id").as_string());
    EXPECT_EQ(session->resolve_ui_client_id(run_id), "tab-1");

    // The draft's files are gone; its rows live on under the task.
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/chats" / (draft + ".jsonl")));
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/chats" / (draft + ".seq.json")));
    EXPECT_EQ(ctl::load_session_state(root).at("task_id"), json::value(task));
    EXPECT_TRUE(session->known_task_ids().contains(task));
    EXPECT_FALSE(session->known_task_ids().contains(draft));

    // The run streams to its end: the user row carries its run, one bubble row.
    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 3; }));
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:before", "user:What is here?", "bubble"}));
    const ctl::Rows rows = transcript(task);
    EXPECT_EQ(rows[1]->at("id"), "m-1");
    EXPECT_EQ(rows[1]->at("run_id"), json::value(run_id));
    EXPECT_EQ(rows.back()->at("run_id"), json::value(run_id));
    EXPECT_EQ(rows.back()->at("bubble").at("isDone"), true);
    EXPECT_EQ(ctl::load_task_state(task, ctl::MetaRoot(root)).at("busy"), false);
    ASSERT_TRUE(poll_until([&] { return !messages("billing").empty(); }));
    EXPECT_EQ(messages("billing").at(0).at("billing"),
              (json::object{{"ok", true}, {"subscription", json::object{{"tokens_used_month", 7}}}}));
}

TEST_F(SendIntegration, TheRoutersCopyOfASentMessageIsNotShownOrStoredAgainButAnotherClientsMessageIs)
{
    const std::string task = first_message("same words");
    // The router's copy came back under its own id: one row, one bubble.
    const ctl::Rows rows = transcript(task);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->at("id"), "m-first");
    EXPECT_TRUE(rows[0]->contains("run_id"));
    auto shown = [&](std::string_view text) {
        std::size_t n = 0;
        for (const auto& m : messages("history_item"))
            n += m.at("item").at("text") == json::value(text);
        return n;
    };
    EXPECT_EQ(shown("same words"), 1u);

    // The same words posted by another client are that client's message.
    // Its run lasts beyond the idle watch's poll, which then follows it.
    router.control("/demo", json::object{{"enabled", true}, {"step_ms", 600}});
    forget_messages();
    ctl::UserMessage other;
    other.text = "same words";
    other.mcp_os_url = shared->tunnel->worker_mcp_os_url();
    (void)on_loop([&] { return shared->agent->append_user_message(task, other); });
    ASSERT_TRUE(poll_until([&] { return shown("same words") == 1 && idle() && row_outline(task).size() == 4; }));
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:same words", "bubble", "user:same words", "bubble"}));
}

TEST_F(SendIntegration, ASendOnAChatFarLargerThanTheTailWindowReadsNothingBeforeIt)
{
    const std::string task = first_message();
    // Twelve megabytes of older history before the chat's rows.
    const fs::path file = root / ".plimo/meta/chats" / (task + ".jsonl");
    const std::string recent = common::testing::slurp(file);
    (void)bench_transcript::write_transcript(file, 12 * 1024 * 1024);
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << recent;
    }
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    constexpr std::int64_t WINDOW = 4194304;
    const std::string rel = ctl::transcript_rel(task);
    // Set once and never replaced: the session's workers call them.
    auto early_reads = std::make_shared<std::atomic<int>>(0);
    store->inner_splice = true;
    store->before_read = [early_reads, rel](std::string_view r) { *early_reads += r == rel; };
    store->before_lines = [early_reads, rel](std::string_view r) { *early_reads += r == rel; };
    store->before_range = [early_reads, rel, size](std::string_view r, std::int64_t from, std::int64_t) {
        *early_reads += r == rel && from < size - 2 * WINDOW;
    };

    json::object record = send(message("after the history", "m-2"));
    ASSERT_EQ(record.at("ok"), true) << common::dumps(record);
    auto newest = [&] { return ctl::load_transcript_tail(task, ctl::MetaRoot(root), {.max_bytes = 65536}).rows; };
    ASSERT_TRUE(poll_until([&] { return idle() && kind_of(newest().back()) == "bubble"; }));
    EXPECT_EQ(early_reads->load(), 0);
    // The message is one row bound to its run, its run's row after it.
    const ctl::Rows rows = newest();
    ASSERT_GE(rows.size(), 2u);
    const ctl::RowPtr& sent = rows[rows.size() - 2];
    EXPECT_EQ(sent->at("id"), "m-2");
    EXPECT_EQ(sent->at("run_id"), rows.back()->at("run_id"));
    auto is_sent = [](const ctl::RowPtr& r) {
        const json::value* text = r->if_contains("text");
        return text && *text == "after the history";
    };
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), is_sent), 1);
}

TEST_F(SendIntegration, TheStoredAgentModeChoosesThePermissionMode)
{
    const std::string task = first_message();
    const struct {
        const char* mode;
        int permission;
    } cases[] = {{"ask", 4}, {"plan", 5}, {"agent", 2}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ctl::save_prefs({.model_id = std::nullopt, .agent_mode = c.mode}, ctl::MetaRoot(root));
        // The router starts no run, so nothing has to wait for one.
        answer("POST", messages_path(task), 200, json::object{});
        router.clear();
        const std::string id = "mode-" + std::to_string(++n);
        json::object record = send(message("go", id));
        EXPECT_EQ(record.at("committed"), true);
        auto posts = requests_to("POST", messages_path(task));
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(common::loads(posts[0].body).at("permission_mode"), c.permission);
        // An answer without a run leaves the claim for the run's events.
        with_peer([](ctl::ChatControllerSendPeer& p) { p.end_run(ctl::RunEndReason::TaskIdle); return 0; });
    }
}

// --- The queue ---------------------------------------------------------------------------

TEST_F(SendIntegration, MessagesDuringARunQueueAndDrainOnePerRunEachAfterTheLastEnds)
{
    const std::string task = first_message();
    // Steps long enough (a run of about a second) that the first run is
    // still going when the next two are sent on a slow build too.
    router.control("/demo", json::object{{"enabled", true}, {"step_ms", 150}});
    forget_messages();
    json::object first = send(message("one", "q-1"));
    ASSERT_EQ(first.at("ok"), true);
    json::object second = send(message("two", "q-2"));
    json::object third = send(message("three", "q-3"));
    EXPECT_EQ(second.at("queued"), true);
    EXPECT_EQ(third.at("queued"), true);
    EXPECT_EQ(third.at("task_id"), json::value(task));
    auto updates = messages("queue_updated");
    ASSERT_GE(updates.size(), 2u);
    EXPECT_EQ(updates[1].at("items").as_array().size(), 2u);

    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 8; }));
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble", "user:one", "bubble", "user:two",
                                                           "bubble", "user:three", "bubble"}));
    // Each queued message was acknowledged when the drain took it.
    auto acks = messages("send_ack");
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].at("msg_id"), "q-2");
    EXPECT_EQ(acks[1].at("msg_id"), "q-3");
    EXPECT_TRUE(messages("send_failed").empty());
}

TEST_F(SendIntegration, BackToBackMessagesEachStreamTheirOwnRunAndFreeTheSession)
{
    // Each new run's stream first replays the final bubbles of the runs
    // before it; none of them may take the session from the new run, whose
    // own events must show and end it.
    const std::string task = first_message();
    router.control("/demo", json::object{{"enabled", true}, {"step_ms", 20}});
    std::vector<std::string> outline{"user:hello", "bubble"};
    for (int i = 0; i < 12; ++i) {
        forget_messages();
        const std::string text = "again " + std::to_string(i);
        const std::string id = "b-" + std::to_string(i);
        const json::object record = send(message(text, id));
        ASSERT_EQ(record.at("ok"), true) << i;
        ASSERT_EQ(record.at("queued"), false) << i;
        std::string run_id;
        for (const auto& m : messages("history_item")) {
            const json::value* run = m.at("item").as_object().if_contains("run_id");
            if (m.at("item").at("id") == json::value(id) && run != nullptr && run->is_string())
                run_id = std::string(run->get_string());
        }
        ASSERT_FALSE(run_id.empty()) << i;
        auto shown_to_its_end = [&] {
            for (const auto& m : messages("bubble")) {
                if (m.at("run_id") == json::value(run_id) && m.at("done") == true)
                    return true;
            }
            return false;
        };
        ASSERT_TRUE(poll_until([&] { return shown_to_its_end() && idle(); })) << "message " << i << " run " << run_id;
        outline.push_back("user:" + text);
        outline.push_back("bubble");
    }
    ASSERT_TRUE(poll_until([&] { return row_outline(task).size() == outline.size(); }));
    EXPECT_EQ(row_outline(task), outline);
}

TEST_F(SendIntegration, WhileARunHoldsTheSessionFiveWaitAndTheUserTakesOneBack)
{
    const std::string task = first_message();
    router.hold_run("r-held");
    with_peer([](ctl::ChatControllerSendPeer& p) {
        p.run().adopt("r-held");
        return 0;
    });
    forget_messages();
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(send(message("m" + std::to_string(i), "id-" + std::to_string(i))).at("queued"), true);
    json::object sixth = send(message("m6", "id-6"));
    EXPECT_EQ(sixth, (json::object{{"ok", false}, {"msg_id", "id-6"}, {"queued", false}, {"error", "queue_full"}}));
    EXPECT_EQ(messages("error").back(),
              (json::object{{"type", "error"}, {"message", "queue_full"}, {"code", "queue_full"}, {"task_id", task}}));

    // Two leave from the head; the middle of the three left goes back.
    for (int i = 0; i < 2; ++i) {
        const std::string head = with_peer([](ctl::ChatControllerSendPeer& p) { return p.send_queue().front().id; });
        EXPECT_TRUE(on_loop([&] { return session->dequeue_send(head, ignore_restore); }));
    }
    const std::string middle = with_peer([](ctl::ChatControllerSendPeer& p) { return p.send_queue()[1].id; });
    forget_messages();
    EXPECT_FALSE(on_loop([&] { return session->dequeue_send("   "); }));
    EXPECT_FALSE(on_loop([&] { return session->dequeue_send("no-such"); }));
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(on_loop([&] { return session->dequeue_send(" " + middle + " "); }));
    auto sent = messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (json::object{{"type", "dequeue_restore"}, {"msg_id", "id-4"}, {"text", "m4"},
                                     {"attachments", json::array{}}, {"task_id", task}}));
    EXPECT_EQ(sent[1].at("type"), "queue_updated");
    const auto& items = sent[1].at("items").as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].at("msg_id"), "id-3");
    EXPECT_EQ(items[1].at("msg_id"), "id-5");
    EXPECT_EQ(sent[1].at("run_id"), "r-held");
    EXPECT_FALSE(with_peer([](ctl::ChatControllerSendPeer& p) { return p.draining(); }));
    with_peer([](ctl::ChatControllerSendPeer& p) {
        p.c.sends().clear_send_queue();
        p.end_run(ctl::RunEndReason::TaskIdle);
        return 0;
    });
}

TEST_F(SendIntegration, ARefusalBeforeTheCommitGoesBackToTheHeadAndIsRetriedAfterTheBackOff)
{
    const std::string task = first_message();
    const auto real_tunnel = session->state()->tunnel;
    tunnel_never_ready();
    forget_messages();
    const std::size_t base = clock.sleeps().size();
    queue_then_drain({"later", "last"});
    advance_when_asked(45s, base, 46s);
    ASSERT_TRUE(poll_until([&] { return with_peer([](ctl::ChatControllerSendPeer& p) { return p.backing_off(); }); }));

    // Nothing was written; the message is back at the head, once tried.
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble"}));
    with_peer([](ctl::ChatControllerSendPeer& p) {
        EXPECT_EQ(p.send_queue().size(), 2u);
        EXPECT_EQ(p.send_queue().at(0).msg_id, "q-1");
        EXPECT_EQ(p.send_queue().at(0).attempts, 1);
        EXPECT_EQ(p.send_queue().at(1).msg_id, "q-2");
        return 0;
    });
    EXPECT_EQ(messages("error").at(0).at("code"), "tunnel_not_ready");
    EXPECT_EQ(messages("send_failed"),
              (std::vector<json::object>{{{"type", "send_failed"}, {"msg_id", "q-1"}, {"phase", "pre_commit"},
                                          {"ok", false}, {"error", "tunnel_not_ready"}, {"task_id", task}}}));
    // The back-off's wait is among those asked for since (the tunnel's own
    // reconnect waits may come after it).
    const auto sleeps = clock.sleeps();
    EXPECT_NE(std::find(sleeps.begin() + static_cast<std::ptrdiff_t>(base), sleeps.end(), 5s), sleeps.end());
    EXPECT_TRUE(idle());

    // The tunnel is back; once the back-off has passed both drain in order.
    on_loop([&] { session->state()->tunnel = real_tunnel; });
    advance_when_asked(5s, base, 6s);
    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 6; }));
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble", "user:later", "bubble", "user:last",
                                                           "bubble"}));
}

TEST_F(SendIntegration, EachRefusalOfAQueuedMessageWaitsLongerBeforeItIsTriedAgain)
{
    const std::string task = first_message();
    const auto real_tunnel = session->state()->tunnel;
    tunnel_never_ready();
    forget_messages();
    // Where the waits asked for after the last tunnel limit begin.
    auto after_last_limit = [&] {
        const auto all = clock.sleeps();
        std::size_t from = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] == 45s)
                from = i + 1;
        }
        return from;
    };
    std::size_t from = clock.sleeps().size();
    queue_then_drain({"later"});
    // The back-off after the first refusal, the second, and so on; the last
    // stays for every refusal after it.
    const common::Clock::Duration waits[] = {5s, 15s, 30s, 60s, 60s};
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        SCOPED_TRACE(i);
        // The tunnel's limit passes: the message is refused and waits at
        // the head, tried once more, while the back-off waits.
        advance_when_asked(45s, from, 46s);
        ASSERT_TRUE(poll_until([&] {
            return with_peer([i](ctl::ChatControllerSendPeer& p) {
                return p.backing_off() && !p.draining() && p.send_queue().size() == 1 &&
                       p.send_queue().front().attempts == static_cast<std::int64_t>(i + 1);
            });
        }));
        // The tunnel is back before the last try, which then sends it.
        if (i + 1 == std::size(waits))
            on_loop([&] { session->state()->tunnel = real_tunnel; });
        // The back-off's end tries the message again (the next try's limit
        // is asked for after it).
        from = after_last_limit();
        advance_when_asked(waits[i], from, waits[i] + 1s);
        ASSERT_TRUE(poll_until([&] {
            return with_peer([](ctl::ChatControllerSendPeer& p) { return !p.backing_off(); });
        }));
    }
    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 4; }));
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble", "user:later", "bubble"}));
    EXPECT_EQ(messages("send_failed").size(), std::size(waits));
    for (const auto& m : messages("send_failed"))
        EXPECT_EQ(m.at("error"), "tunnel_not_ready") << common::dumps(m);
}

TEST_F(SendIntegration, OnlyWaitingMessagesWithNothingUnderWayStartTheDrain)
{
    auto hold = hold_prefs_reads();
    const std::string task = first_message();
    ASSERT_TRUE(poll_until([&] { return idle(); }));
    // Whether asking for the drain now starts one.
    auto starts = [&] {
        return with_peer([](ctl::ChatControllerSendPeer& p) {
            const common::TaskPtr before = p.c.sends().drain_task();
            p.schedule_drain();
            const common::TaskPtr& now = p.c.sends().drain_task();
            return now != nullptr && now != before;
        });
    };
    auto rearm = [&] {
        hold->held = false;
        hold->released = false;
        hold->armed = true;
    };
    EXPECT_FALSE(starts()) << "nothing waits";

    // A send is under way (held before its commit): the next waits.
    rearm();
    json::object first;
    auto sending = send_in_background(message("one", "g-1"), first);
    ASSERT_TRUE(poll_until([&] { return hold->held.load(); }));
    EXPECT_EQ(send(message("two", "g-2")).at("queued"), true);
    EXPECT_FALSE(starts()) << "a send holds the session";
    hold->released = true;
    finish(sending);
    EXPECT_EQ(first.at("committed"), true) << common::dumps(first);
    // Its run's end sends the one that waited.
    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 6; }));

    // A run streams: the next waits.
    with_peer([](ctl::ChatControllerSendPeer& p) {
        p.run().adopt("r-held");
        return 0;
    });
    EXPECT_EQ(send(message("three", "g-3")).at("queued"), true);
    EXPECT_EQ(send(message("four", "g-4")).at("queued"), true);
    EXPECT_FALSE(starts()) << "a run holds the session";

    // The run is over: the drain starts, and while it sends no other does.
    rearm();
    with_peer([](ctl::ChatControllerSendPeer& p) {
        p.end_run(ctl::RunEndReason::TaskIdle);
        return 0;
    });
    EXPECT_TRUE(starts());
    ASSERT_TRUE(poll_until([&] { return hold->held.load(); }));
    EXPECT_TRUE(with_peer([](ctl::ChatControllerSendPeer& p) { return p.draining(); }));
    EXPECT_FALSE(starts()) << "a drain sends";
    hold->released = true;
    ASSERT_TRUE(poll_until([&] {
        return idle() && row_outline(task).size() == 10 &&
               with_peer([](ctl::ChatControllerSendPeer& p) { return p.send_queue().empty() && !p.draining(); });
    }));

    // A refusal's back-off waits: the message it holds back is not sent.
    const auto real_tunnel = session->state()->tunnel;
    tunnel_never_ready();
    const std::size_t mark = clock.sleeps().size();
    queue_then_drain({"five"});
    advance_when_asked(45s, mark, 46s);
    ASSERT_TRUE(poll_until([&] { return with_peer([](ctl::ChatControllerSendPeer& p) { return p.backing_off(); }); }));
    EXPECT_FALSE(starts()) << "a back-off waits";
    on_loop([&] { session->state()->tunnel = real_tunnel; });
    clock.advance(6s);
    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 12; }));
}

TEST_F(SendIntegration, AStopDuringTheDrainsSendEndsItAsCancelledWithoutRequeueing)
{
    const std::string task = first_message();
    tunnel_never_ready();
    forget_messages();
    const std::size_t base = clock.sleeps().size();
    queue_then_drain({"stop me"});
    ASSERT_TRUE(poll_until([&] { return !messages("send_ack").empty(); }));
    on_loop([&] { return session->cancel(); });
    advance_when_asked(45s, base, 46s);
    ASSERT_TRUE(poll_until([&] { return !messages("send_failed").empty(); }));
    EXPECT_EQ(messages("send_failed").at(0),
              (json::object{{"type", "send_failed"}, {"msg_id", "q-1"}, {"phase", "pre_commit"}, {"ok", false},
                            {"error", "send_cancelled"}, {"task_id", task}}));
    ASSERT_TRUE(poll_until([&] { return !with_peer([](ctl::ChatControllerSendPeer& p) { return p.draining(); }); }));
    with_peer([](ctl::ChatControllerSendPeer& p) {
        EXPECT_TRUE(p.send_queue().empty());
        EXPECT_FALSE(p.backing_off());
        return 0;
    });
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble"}));
}

// The router has no run to stop yet; the message it was never given stays
// with the user, and the session goes on.
TEST_F(SendIntegration, AStopBeforeTheCommitKeepsTheMessageFromTheRouter)
{
    auto hold = hold_prefs_reads();
    const std::string task = first_message();
    router.clear();
    forget_messages();
    hold->armed = true;
    json::object record;
    auto sending = send_in_background(message("stop me", "p-1"), record);
    ASSERT_TRUE(poll_until([&] { return hold->held.load(); }));
    on_loop([&] { return session->cancel(); });
    hold->released = true;
    finish(sending);

    EXPECT_EQ(record, (json::object{{"ok", false}, {"accepted", false}, {"committed", false}, {"phase", "pre_commit"},
                                    {"task_id", ""}, {"msg_id", "p-1"}, {"queued", false}, {"text", "stop me"},
                                    {"attachments", json::array{}}, {"error", "send_cancelled"}}));
    EXPECT_EQ(requests_to("POST", std::string(TASKS_PATH) + "/" + task + "/cancel").size(), 1u);
    EXPECT_TRUE(posted_texts(task).empty());
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble"}));
    EXPECT_TRUE(messages("history_item").empty());
    EXPECT_TRUE(messages("send_failed").empty());
    EXPECT_EQ(messages("status").back().at("busy"), false);
    EXPECT_EQ(ctl::load_task_state(task, ctl::MetaRoot(root)).at("busy"), false);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(with_peer([](ctl::ChatControllerSendPeer& p) {
        return p.c.sends().stopped_messages().empty();
    }));

    // The next message goes out as ever.
    EXPECT_EQ(send(message("again", "p-2")).at("committed"), true);
    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 4; }));
    EXPECT_EQ(posted_texts(task), (std::vector<std::string>{"again"}));
}

TEST_F(SendIntegration, AQueuedMessageStoppedBeforeItsCommitIsDroppedAndTheNextGoesOut)
{
    auto hold = hold_prefs_reads();
    const std::string task = first_message();
    router.clear();
    forget_messages();
    hold->armed = true;
    queue_then_drain({"stop me", "next"});
    ASSERT_TRUE(poll_until([&] { return hold->held.load(); }));
    on_loop([&] { return session->cancel(); });
    hold->released = true;

    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 4; }));
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble", "user:next", "bubble"}));
    EXPECT_EQ(posted_texts(task), (std::vector<std::string>{"next"}));
    EXPECT_EQ(messages("send_failed"),
              (std::vector<json::object>{{{"type", "send_failed"}, {"msg_id", "q-1"}, {"phase", "pre_commit"},
                                          {"ok", false}, {"error", "send_cancelled"}, {"task_id", task}}}));
    with_peer([](ctl::ChatControllerSendPeer& p) {
        EXPECT_TRUE(p.send_queue().empty());
        EXPECT_FALSE(p.backing_off());
        EXPECT_TRUE(p.c.sends().stopped_messages().empty());
        return 0;
    });
}

TEST_F(SendIntegration, AQueuedMessageStoppedBeforeAFailureOfItsSendIsNotQueuedAgain)
{
    auto hold = hold_prefs_reads();
    const std::string task = first_message();
    router.clear();
    forget_messages();
    hold->fail = true;
    hold->armed = true;
    queue_then_drain({"stop me", "next"});
    ASSERT_TRUE(poll_until([&] { return hold->held.load(); }));
    forget_messages();  // the queue as it stood before its send
    on_loop([&] { return session->cancel(); });
    hold->released = true;

    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 4; }));
    EXPECT_EQ(posted_texts(task), (std::vector<std::string>{"next"}));
    EXPECT_EQ(messages("send_failed"),
              (std::vector<json::object>{{{"type", "send_failed"}, {"msg_id", "q-1"}, {"phase", "pre_commit"},
                                          {"ok", false}, {"error", "send_cancelled"}, {"task_id", task}}}));
    for (const auto& update : messages("queue_updated")) {
        for (const auto& item : update.at("items").as_array())
            EXPECT_NE(item.at("msg_id"), "q-1");
    }
    with_peer([](ctl::ChatControllerSendPeer& p) {
        EXPECT_TRUE(p.send_queue().empty());
        EXPECT_TRUE(p.c.sends().stopped_messages().empty());
        return 0;
    });
}

TEST_F(SendIntegration, AQueuedMessageWhoseStateWriteFailsAfterTheCommitFreesTheSessionForTheNext)
{
    // Once armed, fails the chat's first state write and passes the rest
    // on. Set before the session's workers call it, and never replaced.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto chat_id = std::make_shared<std::string>();
    store->before_write = [armed, chat_id](std::string_view rel, ctl::WriteMode) {
        if (armed->load() && rel == "meta/chats/" + *chat_id + ".state.json" && armed->exchange(false))
            throw std::runtime_error("disk full");
    };
    const std::string task = first_message();
    *chat_id = task;
    armed->store(true);
    forget_messages();
    queue_then_drain({"first", "second"});
    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 5; }));
    // The stored row stays; the failure is reported once, as committed.
    EXPECT_EQ(row_outline(task),
              (std::vector<std::string>{"user:hello", "bubble", "user:first", "user:second", "bubble"}));
    EXPECT_EQ(messages("send_failed"),
              (std::vector<json::object>{{{"type", "send_failed"}, {"msg_id", "q-1"}, {"phase", "committed"},
                                          {"ok", false}, {"error", "disk full"}, {"task_id", task}}}));
    bool idle_after_failure = false;
    for (const auto& m : messages("status"))
        idle_after_failure = idle_after_failure || (m.at("text") == "idle" && m.at("busy") == false);
    EXPECT_TRUE(idle_after_failure);
}

// --- Failures -----------------------------------------------------------------------------

TEST_F(SendIntegration, ATunnelNotReadyInTimeRefusesBeforeAnythingIsWritten)
{
    const std::string task = first_message();
    tunnel_never_ready();
    router.clear();
    forget_messages();
    const std::size_t base = clock.sleeps().size();
    json::object record;
    auto sending = send_in_background(message("wait", "w-1"), record);
    advance_when_asked(45s, base, 46s);
    finish(sending);
    EXPECT_EQ(record, (json::object{{"ok", false}, {"accepted", false}, {"committed", false}, {"phase", "pre_commit"},
                                    {"task_id", ""}, {"msg_id", "w-1"}, {"queued", false}, {"text", "wait"},
                                    {"attachments", json::array{}}, {"error", "tunnel_not_ready"}}));
    EXPECT_EQ(messages("error").at(0), (json::object{{"type", "error"},
                                                     {"message", "tunnel not ready — reconnect and try again"},
                                                     {"code", "tunnel_not_ready"}, {"task_id", task}}));
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble"}));
    EXPECT_TRUE(requests_to("POST", messages_path(task)).empty());
    EXPECT_TRUE(idle());
}

TEST_F(SendIntegration, AnAppendUnansweredInItsLimitIsReportedAndTheRowKept)
{
    const std::string task = first_message();
    delay("POST", messages_path(task), 120000);
    forget_messages();
    const std::size_t base = clock.sleeps().size();
    json::object record;
    auto sending = send_in_background(message("slow", "s-1"), record);
    advance_when_asked(60s, base, 61s);
    finish(sending);
    delay("POST", messages_path(task), 0);
    EXPECT_EQ(record.at("phase"), "committed");
    EXPECT_EQ(record.at("accepted"), false);
    EXPECT_EQ(record.at("error"), "send_failed");
    EXPECT_EQ(messages("send_failed"),
              (std::vector<json::object>{{{"type", "send_failed"}, {"msg_id", "s-1"}, {"phase", "committed"},
                                          {"ok", false}, {"error", "tunnel_timeout"}, {"task_id", task}}}));
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble", "user:slow"}));
    EXPECT_EQ(ctl::load_task_state(task, ctl::MetaRoot(root)).at("busy"), false);
    EXPECT_TRUE(idle());
}

// The router refused the message: it was never taken, so its row goes and
// the tab gets it back with the reason; the chat is free for the next one.
TEST_F(SendIntegration, AMessageTheRouterRefusesLeavesNoRowAndSaysWhy)
{
    const std::string task = first_message();
    struct Case {
        int status;
        const char* said;
        const char* code;
    };
    const Case cases[] = {
        {404, "task not found", "task_lost"},
        {410, "task gone", "task_lost"},
        {413, "attachment too large", "send_refused"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        answer("POST", messages_path(task), c.status, json::object{{"error", json::object{{"message", c.said}}}});
        forget_messages();
        const std::string id = "refused-" + std::to_string(++n);
        json::object record = send(message("lost words", id));
        EXPECT_EQ(record.at("ok"), false);
        EXPECT_EQ(record.at("accepted"), false);
        EXPECT_EQ(record.at("committed"), false);
        EXPECT_EQ(record.at("error"), c.code);
        EXPECT_EQ(record.at("detail"), c.said);
        const std::vector<json::object> failed = messages("send_failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0], (json::object{{"type", "send_failed"}, {"msg_id", id}, {"phase", "pre_commit"},
                                           {"ok", false}, {"error", c.code}, {"detail", c.said}, {"task_id", task}}))
            << json::serialize(failed[0]);
        EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble"}));
        EXPECT_EQ(ctl::load_task_state(task, ctl::MetaRoot(root)).at("busy"), false);
        EXPECT_TRUE(idle());
    }
    // A server error may have come after the message was taken: the row stays.
    answer("POST", messages_path(task), 500, json::object{{"error", "boom"}});
    forget_messages();
    EXPECT_ANY_THROW((void)send(message("maybe", "kept-1")));
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble", "user:maybe"}));
    EXPECT_EQ(messages("send_failed").at(0).at("phase"), "committed");
}

// Whatever body a refusal comes with, the reason the tab gets is words: the
// message a JSON body holds, a plain text body's own, else a sentence that
// names the status; never the body's JSON or markup, never more than 200
// characters.
TEST_F(SendIntegration, ARefusalsReasonIsWordsWhateverTheRoutersBody)
{
    const std::string task = first_message();
    const std::string long_words = "quota exceeded " + std::string(300'000, 'q');
    const std::string cut = long_words.substr(0, 199) + "\u2026";
    const std::string html = "<!DOCTYPE html><html><head><title>400 Bad Request</title></head><body>" +
                             std::string(1'000'000, 'x') + "</body></html>";
    const std::string no_reason = "the service gave no reason (status 400)";
    struct Case {
        const char* name;
        std::string body;
        const char* content_type;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"usual shape", R"({"error":{"message":"attachment too large"}})", "application/json", "attachment too large"},
        {"detail", R"({"detail":"Too many requests"})", "application/json", "Too many requests"},
        {"message", R"({"ok":false,"message":"  model\nunavailable  "})", "application/json", "model unavailable"},
        {"error as text", R"({"error":"rate_limited","code":429})", "application/json", "rate_limited"},
        {"nested json", R"({"message":"{\"nested\":1}","detail":"bad model id"})", "application/json", "bad model id"},
        {"no words", R"({"error":{"code":"quota"},"ok":false})", "application/json", no_reason},
        {"list", "[1,2]", "application/json", no_reason},
        {"cut short", R"({"error":{"message":"trunc)", "application/json", no_reason},
        {"html page", html, "text/html", no_reason},
        {"empty", "", "text/plain", no_reason},
        {"plain text", "Payload rejected\r\n", "text/plain", "Payload rejected"},
        {"huge message", R"({"error":{"message":")" + long_words + R"("}})", "application/json", cut},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        router.answer({{"method", "POST"}, {"path", messages_path(task)}, {"status", 400}, {"body", c.body},
                       {"content_type", c.content_type}});
        forget_messages();
        const std::string id = "worded-" + std::to_string(++n);
        json::object record = send(message("refused words", id));
        EXPECT_EQ(record.at("error"), "send_refused");
        EXPECT_EQ(record.at("detail"), json::value(c.reason));
        const std::vector<json::object> failed = messages("send_failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].at("phase"), "pre_commit");
        EXPECT_EQ(failed[0].at("detail"), json::value(c.reason));
        EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble"}));
        EXPECT_TRUE(idle());
    }
}

TEST_F(SendIntegration, AStoredMessageIdIsNeverPostedTwice)
{
    const std::string task = first_message();
    ctl::append_transcript_item({{"id", "d-1"}, {"kind", "user"}, {"text", "unsent"}}, task, ctl::MetaRoot(root));
    router.clear();
    forget_messages();
    // With its run: answered as committed, nothing sent anywhere.
    json::object again = send(message("hello", "m-first"));
    EXPECT_EQ(again.at("ok"), true);
    EXPECT_EQ(again.at("committed"), true);
    EXPECT_TRUE(messages("send_failed").empty());
    // Without a run: reported as a failed send of a stored message.
    json::object stored = send(message("unsent", "d-1"));
    EXPECT_EQ(stored.at("ok"), false);
    EXPECT_EQ(stored.at("phase"), "committed");
    EXPECT_EQ(messages("send_failed"),
              (std::vector<json::object>{{{"type", "send_failed"}, {"msg_id", "d-1"}, {"phase", "committed"},
                                          {"ok", false}, {"error", "send_failed"}, {"task_id", task}}}));
    EXPECT_TRUE(requests_to("POST", messages_path(task)).empty());
    EXPECT_EQ(row_outline(task).size(), 3u);
    EXPECT_TRUE(idle());
}

TEST_F(SendIntegration, ARepeatedMessageIdIsAnsweredAsTheFirstAndPostedOnce)
{
    const std::string task = first_message();
    auto posted = [&](std::string_view text) {
        std::size_t n = 0;
        for (const auto& r : requests_to("POST", messages_path(task)))
            n += common::loads(r.body).at("text") == json::value(text);
        return n;
    };
    // Repeated while the run of its first copy streams: the same answer,
    // nothing queued.
    router.control("/demo", json::object{{"enabled", true}, {"step_ms", 150}});
    const json::object sent = send(message("two", "d-1"));
    ASSERT_EQ(sent.at("committed"), true) << common::dumps(sent);
    EXPECT_EQ(send(message("two", " d-1 ")), sent);
    EXPECT_TRUE(with_peer([](ctl::ChatControllerSendPeer& p) { return p.send_queue().empty(); }));
    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 4; }));

    // Repeated while the first copy waits in the queue: the same entry.
    router.control("/demo", json::object{{"enabled", true}, {"step_ms", 1}});
    router.hold_run("r-held");
    with_peer([](ctl::ChatControllerSendPeer& p) {
        p.run().adopt("r-held");
        return 0;
    });
    const json::object queued = send(message("three", "q-1"));
    ASSERT_EQ(queued.at("queued"), true);
    EXPECT_EQ(send(message("three", "q-1")), queued);
    EXPECT_EQ(with_peer([](ctl::ChatControllerSendPeer& p) { return p.send_queue().size(); }), 1u);
    with_peer([](ctl::ChatControllerSendPeer& p) {
        p.end_run(ctl::RunEndReason::TaskIdle);
        p.schedule_drain();
        return 0;
    });
    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 6; }));
    EXPECT_EQ(row_outline(task),
              (std::vector<std::string>{"user:hello", "bubble", "user:two", "bubble", "user:three", "bubble"}));
    EXPECT_EQ(posted("two"), 1u);
    EXPECT_EQ(posted("three"), 1u);
    EXPECT_TRUE(messages("send_failed").empty());
}

TEST_F(SendIntegration, ThePlansMessageIsShownAndStoredOnce)
{
    const std::string task = first_message();
    // A message in plan mode has the agent write a plan.
    ctl::save_prefs({.model_id = std::nullopt, .agent_mode = "plan"}, ctl::MetaRoot(root));
    ASSERT_EQ(send(message("plan it", "p-1")).at("committed"), true);
    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 4; }));
    const std::string words(
        on_loop([&] { return shared->agent->get_plan(task); }).as_object().at("execute_user_message").as_string());
    ASSERT_FALSE(words.empty());

    forget_messages();
    on_loop([&] { return session->execute_plan("tab-1"); });
    auto plan_ran = [&] {
        const auto outline = row_outline(task);
        return idle() && outline.size() >= 6 && outline.back() == "bubble";
    };
    ASSERT_TRUE(poll_until(plan_ran));
    EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble", "user:plan it", "bubble",
                                                           "user:" + words, "bubble"}));
    std::size_t shown = 0;
    for (const auto& m : messages("history_item"))
        shown += m.at("item").at("text") == json::value(words);
    EXPECT_EQ(shown, 1u);
    // The stored row carries the run the plan started.
    const ctl::Rows rows = transcript(task);
    EXPECT_EQ(rows[4]->at("run_id"), rows[5]->at("run_id"));
}

TEST_F(SendIntegration, AnotherClientsMessageOfTheSameWordsIsShownAndStoredBesideThisOne)
{
    const std::string task = first_message();
    // The other client's message reaches the router first: its copy comes
    // before this session's in the stream, naming its own run.
    delay("POST", messages_path(task), 1000);
    json::object record;
    auto sending = send_in_background(message("same words", "m-ours"), record);
    auto committed = [&] {
        for (const auto& row : transcript(task)) {
            if (row->at("id") == "m-ours")
                return true;
        }
        return false;
    };
    ASSERT_TRUE(poll_until(committed));
    json::object other_item{{"id", "msg-other"}, {"kind", "user"}, {"text", "same words"}, {"run_id", "run-other"}};
    router.control("/events", json::object{{"task_id", task},
                                           {"event", json::object{{"kind", "user"},
                                                                  {"run_id", "run-other"},
                                                                  {"ui_schema_version", 1},
                                                                  {"item", other_item}}}});
    finish(sending);
    ASSERT_EQ(record.at("committed"), true) << common::dumps(record);
    delay("POST", messages_path(task), 0);

    auto user_ids = [&] {
        std::vector<std::string> ids;
        for (const auto& row : transcript(task)) {
            if (kind_of(row) == "user")
                ids.emplace_back(row->at("id").as_string());
        }
        return ids;
    };
    ASSERT_TRUE(poll_until([&] { return idle() && user_ids().size() == 3 && row_outline(task).back() == "bubble"; }));
    EXPECT_EQ(user_ids(), (std::vector<std::string>{"m-first", "m-ours", "msg-other"}));
    std::vector<std::string> shown;
    for (const auto& m : messages("history_item")) {
        if (m.at("item").at("text") == "same words")
            shown.emplace_back(m.at("item").at("id").as_string());
    }
    std::sort(shown.begin(), shown.end());  // the two are shown in either order
    EXPECT_EQ(shown, (std::vector<std::string>{"m-ours", "msg-other"}));
}

TEST_F(SendIntegration, RefusedSendsChangeNothing)
{
    const std::string task = first_message();
    auto signed_out = make_session(nullptr, std::make_shared<ctl::LocalMetaStore>(root));
    auto unstarted = make_session(shared, std::make_shared<ctl::LocalMetaStore>(root), false);
    others = {signed_out, unstarted};
    store.reset();
    const std::string big_id(10240, 'a');
    struct Case {
        const char* name;
        std::shared_ptr<ctl::ChatController> to;
        ctl::ChatController::SendCommand command;
        json::object record;
        json::object error;  // {} for none
    };
    auto with_attachments = [](json::value a) {
        ctl::ChatController::SendCommand c = message("x", "b-1");
        c.attachments = std::move(a);
        return c;
    };
    const Case cases[] = {
        {"only white space", session, message(" \n\t ", "e-1"),
         {{"ok", false}, {"msg_id", ""}, {"queued", false}, {"error", "empty"}}, {}},
        {"attachments not a list", session, with_attachments(json::value("file.txt")),
         {{"ok", false}, {"msg_id", "b-1"}, {"queued", false}, {"error", "bad_attachments"}},
         {{"type", "error"}, {"message", "attachments must be a list"}, {"code", "bad_attachments"}, {"task_id", task}}},
        {"a path as chat id", session, message("x", "p-1", "../x"),
         {{"ok", false}, {"msg_id", "p-1"}, {"queued", false}, {"error", "bad_chat_id"}},
         {{"type", "error"}, {"message", "invalid chat id"}, {"code", "bad_chat_id"}, {"task_id", task}}},
        {"a 10 KB chat id", session, message("x", "p-2", big_id),
         {{"ok", false}, {"msg_id", "p-2"}, {"queued", false}, {"error", "bad_chat_id"}},
         {{"type", "error"}, {"message", "invalid chat id"}, {"code", "bad_chat_id"}, {"task_id", task}}},
        {"signed out", signed_out, message("x", "o-1"),
         {{"ok", false}, {"msg_id", "o-1"}, {"queued", false}, {"error", "auth_required"}},
         {{"type", "error"}, {"message", "авторизация нужна для отправки; войдите через свой профиль"},
          {"code", "send_auth_required"}, {"task_id", signed_out->state()->task_id}}},
        {"not started", unstarted, message("x", "n-1"),
         {{"ok", false}, {"msg_id", "n-1"}, {"queued", false}, {"error", "send_no_state"}},
         {{"type", "error"}, {"message", "workspace not ready — reconnect and try again"}, {"code", "send_no_state"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.clear();
        forget_messages();
        json::object record = on_loop([&] { return c.to->send(c.command); });
        EXPECT_EQ(record, c.record);
        auto errors = messages();
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], c.error);
        }
        EXPECT_TRUE(router.requests().empty());
        EXPECT_EQ(row_outline(task), (std::vector<std::string>{"user:hello", "bubble"}));
        EXPECT_TRUE(idle());
    }
}

TEST_F(SendIntegration, AChatTheSessionDoesNotKnowIsConsumedWithoutAWrite)
{
    const std::string task = first_message();
    forget_messages();
    json::object record = send(message("elsewhere", "u-1", "t-unknown"));
    EXPECT_EQ(record, (json::object{{"ok", false}, {"accepted", false}, {"committed", true}, {"phase", "consumed"},
                                    {"task_id", "t-unknown"}, {"msg_id", "u-1"}, {"queued", false},
                                    {"text", "elsewhere"}, {"attachments", json::array{}}, {"error", "send_failed"}}));
    EXPECT_EQ(messages("error").at(0), (json::object{{"type", "error"}, {"message", "chat not found in this workspace"},
                                                     {"code", "unknown_chat"}, {"task_id", "t-unknown"}}));
    EXPECT_EQ(messages("send_failed"),
              (std::vector<json::object>{{{"type", "send_failed"}, {"msg_id", "u-1"}, {"phase", "committed"},
                                          {"ok", false}, {"error", "unknown_chat"}, {"task_id", "t-unknown"}}}));
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/chats/t-unknown.jsonl"));
    EXPECT_EQ(chat(), task);
    EXPECT_TRUE(idle());
}

TEST_F(SendIntegration, ASendToAWorkspaceWhoseFolderIsGoneIsRefusedAndTheFolderStaysGone)
{
    const std::string task = first_message();
    const std::string folder = session->root()->string();
    forget_messages();
    router.clear();
    fs::remove_all(root);
    json::object record = send(message("after", "gone-1"));
    EXPECT_EQ(record, (json::object{{"ok", false}, {"msg_id", "gone-1"}, {"queued", false},
                                    {"error", "workspace_missing"}, {"detail", folder}}));
    const auto failed = messages("send_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], (json::object{{"type", "send_failed"}, {"msg_id", "gone-1"}, {"phase", "pre_commit"},
                                       {"ok", false}, {"error", "workspace_missing"}, {"detail", folder},
                                       {"task_id", task}}))
        << common::dumps(failed[0]);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(requests_to("POST", messages_path(task)).empty());
    EXPECT_TRUE(idle());
    // The session's store asked to write under the missing folder refuses
    // (whole and appended writes), and so does the workspace layout, rather
    // than making the folder again.
    EXPECT_THROW(store->write_bytes("meta/x.json", "{}", ctl::WriteMode::Replace), common::FileError);
    EXPECT_THROW(store->write_bytes("meta/x.jsonl", "{}\n", ctl::WriteMode::Append), common::FileError);
    EXPECT_THROW(ctl::ensure_layout(root), common::FileError);
    EXPECT_FALSE(fs::exists(root));

    // The user makes the folder again: sends go out as before.
    fs::create_directories(root);
    json::object back = send(message("back", "gone-2"));
    EXPECT_EQ(back.at("ok"), true) << common::dumps(back);
    EXPECT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 2; }));
    EXPECT_TRUE(fs::is_directory(root / ".plimo"));
}

TEST_F(SendIntegration, AQueuedMessageWhoseWorkspaceFolderWentMeanwhileWaitsWithoutMakingItAndGoesOutWhenItIsBack)
{
    const std::string task = first_message();
    router.control("/demo", json::object{{"enabled", true}, {"step_ms", 40}});
    forget_messages();
    const std::size_t base = clock.sleeps().size();
    ASSERT_EQ(send(message("one", "q-1")).at("ok"), true);
    ASSERT_EQ(send(message("two", "q-2")).at("queued"), true);
    fs::remove_all(root);
    auto refused = [&] {
        for (const auto& m : messages("send_failed"))
            if (m.at("msg_id") == "q-2" && m.at("error") == "workspace_missing")
                return true;
        return false;
    };
    ASSERT_TRUE(poll_until([&] {
        return refused() && idle() && with_peer([](ctl::ChatControllerSendPeer& p) { return p.backing_off(); });
    }));
    EXPECT_EQ(posted_texts(task), (std::vector<std::string>{"hello", "one"}));
    EXPECT_FALSE(fs::exists(root));
    // It waits at the head of the queue, reported once, never as a tunnel failure.
    with_peer([](ctl::ChatControllerSendPeer& p) {
        EXPECT_EQ(p.send_queue().size(), 1u);
        EXPECT_EQ(p.send_queue().at(0).msg_id, "q-2");
        return 0;
    });
    for (const auto& m : messages("send_failed"))
        EXPECT_EQ(m.at("error"), "workspace_missing") << common::dumps(m);

    // The user makes the folder again: after the back-off the message goes out.
    fs::create_directories(root);
    advance_when_asked(5s, base, 6s);
    ASSERT_TRUE(poll_until([&] { return idle() && posted_texts(task).size() == 3; }));
    EXPECT_EQ(posted_texts(task), (std::vector<std::string>{"hello", "one", "two"}));
}

TEST_F(SendIntegration, ATaskCreationWithoutAnIdLeavesTheDraftAsItWas)
{
    const std::string draft = chat();
    ctl::append_transcript_item({{"id", "note-1"}, {"kind", "user"}, {"text", "before"}}, draft, ctl::MetaRoot(root));
    answer("POST", TASKS_PATH, 200, json::object{});
    common::testing::LogCapture logs(64, spdlog::level::warn);
    json::object record = send(message("first", "f-1"));
    EXPECT_EQ(record.at("phase"), "pre_commit");
    EXPECT_EQ(record.at("accepted"), false);
    EXPECT_NE(logs.text().find("materialize draft failed: failed to create agent task"), std::string::npos);
    EXPECT_EQ(messages("error").back(),
              (json::object{{"type", "error"}, {"message", "failed to create chat"}, {"task_id", draft}}));
    EXPECT_EQ(chat(), draft);
    EXPECT_EQ(row_outline(draft), (std::vector<std::string>{"user:before"}));
    EXPECT_TRUE(messages("task_remapped").empty());
    EXPECT_TRUE(idle());
}

TEST_F(SendIntegration, ATenMegabyteMessageIsStoredAndSent)
{
    const std::string task = first_message();
    router.clear();
    const std::string text(10 * 1024 * 1024, 'x');
    json::object record = send(message(text, "big-1"));
    EXPECT_EQ(record.at("ok"), true);
    // The router's copy of the message is larger than one event-stream frame,
    // so the watch goes through its retries and its fallback before the run
    // ends: a slower road than the other sends, hence the longer bound.
    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 4; }, 120s));
    ctl::RowPtr big;
    for (const auto& row : transcript(task)) {
        if (const json::value* id = row->if_contains("id"); id && *id == "big-1")
            big = row;
    }
    ASSERT_TRUE(big);
    EXPECT_EQ(big->at("text").as_string().size(), text.size());
    EXPECT_FALSE(big->at("run_id").as_string().empty());
    auto posts = requests_to("POST", messages_path(task));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(common::loads(posts[0].body).at("text").as_string().size(), text.size());
}

// --- An SSH workspace -------------------------------------------------------------------

TEST_F(SendIntegration, AnSshWorkspaceWhoseMasterDiesMidSendKeepsTheRowAndFreesTheSession)
{
    common::testing::SshdFixture& sshd = sshd_host.emplace();
    mcp::SshConnection conn{mcp::SshHost({.host = std::string(common::testing::SshdFixture::ALIAS)})};
    sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
    const fs::path host_ws = sshd.dir() / "ws";
    fs::create_directories(host_ws);
    others.push_back(session);
    session = make_session(shared, std::make_shared<ctl::RemoteMetaStore>(conn, host_ws.string()));
    ASSERT_TRUE(session->ready()) << session->error().value_or("");
    // Stops the master at the first state write, then does nothing; set
    // once, since the session's workers call it.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    const auto socket = conn.host_cfg().control_socket();
    store->before_write = [stopped, socket, &sshd](std::string_view rel, ctl::WriteMode) {
        if (rel.find(".state.json") != std::string_view::npos && !stopped->exchange(true))
            sshd.stop_master(socket);
    };
    json::object record;
    auto sending = send_in_background(message("over ssh", "ssh-1"), record);
    finish(sending);
    EXPECT_TRUE(stopped->load());
    EXPECT_TRUE(record.contains("threw")) << common::dumps(record);
    const std::string task = chat();
    ASSERT_FALSE(ctl::is_draft_task_id(task));
    const std::string rows = common::testing::slurp(host_ws / ".plimo/meta/chats" / (task + ".jsonl"));
    EXPECT_NE(rows.find("over ssh"), std::string::npos);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(requests_to("POST", messages_path(task)).empty());
}

// Five waiting messages with a 10 MiB attachment each: what the tabs are
// shown of the queue names the files and their sizes; the bodies stay with
// the entries and come back whole only to the tab that takes one back.
TEST_F(SendIntegration, QueuedAttachmentBodiesStayOutOfTheQueueViewsAndComeBackWholeOnARestore)
{
    const std::string task = first_message();
    router.hold_run("r-held");
    with_peer([](ctl::ChatControllerSendPeer& p) {
        p.run().adopt("r-held");
        return 0;
    });
    forget_messages();
    // 10 MiB of "ABC..." in base64: 3495253 whole groups and one short one.
    constexpr std::int64_t BODY_BYTES = 10 * 1024 * 1024;
    std::string body;
    body.reserve(BODY_BYTES / 3 * 4 + 4);
    for (std::int64_t i = 0; i < BODY_BYTES / 3; ++i)
        body += "QUJD";
    body += "QQ==";
    constexpr std::size_t SMALL = 10 * 1024;
    const json::object view{{"name", "big.bin"}, {"content_type", "application/octet-stream"}, {"size", BODY_BYTES}};
    for (int i = 1; i <= 5; ++i) {
        auto c = message("m" + std::to_string(i), "big-" + std::to_string(i));
        c.attachments = json::array{
            json::object{{"name", "big.bin"}, {"content_type", "application/octet-stream"}, {"data_base64", body}}};
        json::object record = send(std::move(c));
        EXPECT_EQ(record.at("queued"), true);
        EXPECT_LT(common::dumps(record).size(), SMALL);
        EXPECT_EQ(record.at("attachments"), (json::array{view}));
    }
    auto updates = messages("queue_updated");
    ASSERT_EQ(updates.size(), 5u);
    for (const auto& update : updates)
        EXPECT_LT(common::dumps(update).size(), SMALL);
    EXPECT_EQ(updates.back().at("items").as_array().at(4).at("attachments"), (json::array{view}));

    // The asking tab alone gets the restore, with the body as it was sent.
    const std::string third = with_peer([](ctl::ChatControllerSendPeer& p) { return p.send_queue()[2].id; });
    forget_messages();
    std::vector<json::object> answered;
    ctl::RestoreReply reply = [&answered](json::object restore) -> asio::awaitable<void> {
        answered.push_back(std::move(restore));
        co_return;
    };
    EXPECT_TRUE(on_loop([&] { return session->dequeue_send(third, reply); }));
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].at("type"), "dequeue_restore");
    EXPECT_EQ(answered[0].at("msg_id"), "big-3");
    EXPECT_EQ(answered[0].at("text"), "m3");
    const json::array& restored = answered[0].at("attachments").as_array();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].at("name"), "big.bin");
    EXPECT_EQ(restored[0].at("data_base64").as_string().size(), body.size());
    EXPECT_TRUE(restored[0].at("data_base64") == json::value(body));
    auto shown = messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].at("type"), "queue_updated");
    EXPECT_EQ(shown[0].at("items").as_array().size(), 4u);
    EXPECT_LT(common::dumps(shown[0]).size(), SMALL);

    // The drain's announcement of the one left names the file too; the
    // router is given the whole body.
    const std::vector<std::string> behind = with_peer([](ctl::ChatControllerSendPeer& p) {
        std::vector<std::string> ids;
        for (std::size_t i = 1; i < p.send_queue().size(); ++i)
            ids.push_back(p.send_queue()[i].id);
        return ids;
    });
    for (const std::string& id : behind)
        EXPECT_TRUE(on_loop([&] { return session->dequeue_send(id, ignore_restore); }));
    with_peer([](ctl::ChatControllerSendPeer& p) {
        p.end_run(ctl::RunEndReason::TaskIdle);
        p.schedule_drain();
        return 0;
    });
    ASSERT_TRUE(poll_until([&] { return idle() && row_outline(task).size() == 4; }));
    auto acks = messages("send_ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].at("msg_id"), "big-1");
    EXPECT_EQ(acks[0].at("attachments"), (json::array{view}));
    for (const auto& update : messages("queue_updated"))
        EXPECT_LT(common::dumps(update).size(), SMALL);
    auto posts = requests_to("POST", messages_path(task));
    ASSERT_FALSE(posts.empty());
    EXPECT_NE(posts.back().body.find(body), std::string::npos);
}

} // namespace
