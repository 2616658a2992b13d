#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_files.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

// Reaches the run state the commands read and write.
struct ChatControllerCommandsPeer : SessionProbe {

    void set_watched_chat(std::string chat) { c.watch().set_watched_chat(std::move(chat)); }
    void leave_chat() { c.watch().leave_chat(); }
    const std::set<std::string>& send_cancelled_msg_ids() { return c.sends().stopped_messages(); }
    const common::TaskPtr& drain_task() { return c.sends().drain_task(); }
    common::AsyncMutex& lock() { return context_of(c).lock(); }
    // The live cache holds shared bubbles; the tests read and set plain ones.
    struct BubbleCache {
        LiveRun& m;
        struct Slot {
            LiveRun& m;
            std::string k;
            // Assigning to the slot hands a newly made object to set_bubble, so
            // `p.last_bubble_by_run()["run-1"] = {...}` reads like a map write although the store
            // goes through the live run's own operation.
            Slot& operator=(boost::json::object b)
            {
                // Made mutable, as the session's own bubbles are.
                m.set_bubble(k, std::make_shared<boost::json::object>(std::move(b)));
                return *this;
            }
        };
        // The slot carries the key by value and can only be assigned. Reading goes through at(),
        // so asking for a run without a bubble fails the test instead of inserting an empty one.
        Slot operator[](const std::string& k) { return Slot{m, k}; }
        const boost::json::object& at(const std::string& k) const { return *m.bubbles().at(k); }
        void clear()
        {
            // The walk is over a copy of the map, because drop_bubble takes entries out of the
            // live one and would invalidate the iterator in use. The copied shared pointers also
            // keep the bubbles alive until the loop ends.
            for (const auto& [run, bubble] : std::map<std::string, ChatController::BubblePtr>(m.bubbles()))
                m.drop_bubble(run);
        }
    };
    BubbleCache last_bubble_by_run() { return BubbleCache{c.live()}; }
    const std::set<std::string>& finalized_runs_done() { return c.live().finalized_runs(); }
    const std::set<std::string>& finalized_run_ids_file(std::string_view chat)
    {
        return c.live().finalized_marker_ids(chat);
    }
    // The watched chat's cursor as a start that read it leaves it: the watch's own is `seq` too.
    void reset_cursor(std::int64_t seq) { c.watch().reset_cursor(c.watch().watched_chat(), seq); }
    const std::set<std::string>& pending_permission_ids() { return c.live().pending_permissions(); }
    void set_pending_permission_ids(const std::set<std::string>& ids)
    {
        // The ids are copied before they are settled, since settling changes the set being read.
        // Settling the old ids first and noting the new ones afterwards leaves exactly `ids`
        // pending, whatever an earlier case left.
        for (const std::string& id : std::set<std::string>(c.live().pending_permissions()))
            c.live().settle_permission(id);
        for (const std::string& id : ids)
            c.live().note_pending_permission(id);
    }
    const std::optional<ChatPrefs>& prefs_cache() { return c.cached_prefs(); }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::testing::slurp;
using namespace std::chrono_literals;

// The paths name the task that SetUp resumes, so a request made for another chat id does not count
// in the checks that use them.
constexpr const char* CANCEL_PATH = "/api/v1/chat/tasks/t-1/cancel";
constexpr const char* PLAN_PATH = "/api/v1/chat/tasks/t-1/plan";
constexpr const char* MESSAGES_PATH = "/api/v1/chat/tasks/t-1/messages";
constexpr const char* RESOLVE_PATH = "/api/v1/chat/tasks/t-1/permissions/resolve";

// Awaits `op`; a failure sets `threw`.
asio::awaitable<void> noting_failure(asio::awaitable<void> op, bool& threw)
{
    // Catching here lets the background task end normally and moves the failure into a flag the
    // test can compare with its case. The flag is set but not cleared, so the caller starts it at
    // false, and it is held by reference, so it must live until the task was awaited.
    try {
        co_await std::move(op);
    } catch (const std::exception&) {
        threw = true;
    }
}

// A signed-in session over the stand-in router, resumed on its task "t-1",
// with a sink that records every UI message. The session's clock runs at
// real speed and is stepped past the long limits.
struct RunCommandsIntegration : ctl::testing::RouterSessionHarness<ctl::ChatControllerCommandsPeer> {
    // The clock records the sleeps the session asks for and how many are being slept now.
    // advance_at_sleep counts on that record, which runs from the fixture's start and is not reset
    // between the rounds of a test.
    common::ScaledClock& clock = lasting_clock(1.0);
    std::shared_ptr<control_test::RecordingStore> store;
    // Held while a test wants a scheduled drain seen but not run: the pass
    // waits at its first step for the session's lock.
    std::optional<common::AsyncMutex::Guard> drain_gate;

    void SetUp() override
    {
        // The order matters: the router must know the task and the saved state must name it before
        // the session starts, or the session would not come up on "t-1". Clearing the router last
        // keeps the requests of the start itself out of the counts the tests make.
        RouterSessionHarness::SetUp();
        router.put_task({{"task_id", "t-1"}, {"status", "TASK_STATUS_SUCCEEDED"}});
        open_shared(router.url());
        ctl::save_session_state("t-1", root);
        session = make_session(shared);
        ASSERT_TRUE(session->ready()) << session->error().value_or("");
        ASSERT_EQ(session->state()->task_id, "t-1");
        router.clear();
    }

    void TearDown() override
    {
        // The session's background work (the event watch a plan execution
        // starts) ends on the loop, and nothing of it outlives the loop.
        // The tasks stop_background cancels are taken before it drops them.
        open_drain_gate();
        // The session ends and its pointer is dropped on the loop before the shared tunnel is
        // closed, so its last work still finds the tunnel. The check for a session covers a SetUp
        // that stopped at an assertion before one was made.
        on_loop([this]() -> asio::awaitable<void> {
            if (session) {
                co_await end_session(*session, {}, /*cancel=*/false);
                session.reset();
            }
            co_await close_shared_on_loop();
        });
        NoActiveChat::TearDown();
    }

    std::shared_ptr<ctl::ChatController> make_session(std::shared_ptr<ctl::SharedTunnel> tunnel)
    {
        // Each call puts a new recording store into the member, so a hook set on `store`
        // afterwards belongs to the session made last. The root stays the same, so a second
        // session works on the files the first one wrote. A null tunnel gives a signed-out
        // session, as the tests that pass one check.
        store = ctl::testing::recording_store(root);
        ctl::ChatControllerOptions o = router_options(&clock, store);
        o.shared = std::move(tunnel);
        auto s = recorded_session(std::move(o));
        on_loop([&] { return s->ensure_started(); });
        return s;
    }

    ctl::ChatControllerCommandsPeer peer() { return {*session}; }

    void close_drain_gate()
    {
        // The lock is tried rather than awaited, on the loop like other work on the session. The
        // check before it keeps a guard already held: trying again would overwrite that guard and
        // so lose the gate.
        on_loop([this] {
            ctl::ChatControllerCommandsPeer p{*session};
            if (!drain_gate)
                drain_gate = p.lock().try_lock();
        });
    }
    // Empties the queue first, so a waiting pass then ends without a change.
    void open_drain_gate()
    {
        if (!session)
            return;
        // Emptying the queue and dropping the guard happen in one loop step without a wait between
        // them, so a drain waiting for the lock cannot get in while the old messages are still
        // there. Without a session there is no lock to give back, which happens in a teardown
        // after a failed SetUp.
        on_loop([this] {
            session->sends().clear_send_queue();
            drain_gate.reset();
        });
    }

    static json::object router_error(std::string_view message)
    {
        // The session takes its wording from the nested message: router_error("router down") on a
        // permission answer ends up in the log as "resolve_permission failed: router down".
        return {{"error", json::object{{"message", message}}}};
    }

    void plan_fixture(json::value plan)
    {
        router.control("/fixtures", json::object{{"kind", "plan"}, {"task_id", "t-1"}, {"value", std::move(plan)}});
    }

    // Waits (bounded) until the session has asked its clock for its `k`-th
    // sleep (counted from the fixture's start) and sleeps in it, then moves
    // the clock by `step`.
    void advance_at_sleep(std::size_t k, common::Clock::Duration step)
    {
        // Both conditions are needed. The count says that the k-th sleep was asked for, and the
        // sleeping count says that somebody waits in it now; moving the clock before that would
        // not wake it. The wait is bounded at 2000 rounds of 5 ms, about ten seconds. A failed
        // assertion returns from this helper only, so the test itself goes on.
        for (int i = 0; i < 2000 && (clock.sleeps().size() < k || clock.sleeping() < 1); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(clock.sleeps().size(), k);
        clock.advance(step);
    }

    // Runs `op` in the background; the returned task is awaited by finish().
    common::TaskPtr in_background(std::function<asio::awaitable<void>()> op)
    {
        return on_loop([&] { return common::BackgroundTask::start(loop.executor(), op(), "command"); });
    }

    ctl::Rows transcript() { return ctl::load_transcript("t-1", ctl::MetaRoot(root)); }
    json::object task_state() { return ctl::load_task_state("t-1", ctl::MetaRoot(root)); }
    json::value prefs_file() { return common::loads(slurp(root / ".plimo/meta/chat-prefs.json")); }

    // A run "run-1" streaming in the chat, its cached bubble with one
    // pending card.
    void running(std::string_view run_id = "run-1", bool done = false)
    {
        // Opening the gate also empties the queue, so "m-2" is the only message waiting even when
        // an earlier round of the same test left one. It also gives back the session's lock before
        // the send below.
        open_drain_gate();
        with_peer([&](ctl::ChatControllerCommandsPeer& p) {
            // The run must be adopted before the send: it is the live run that makes the session
            // queue "m-2" instead of sending it at once.
            p.run().adopt(std::string(run_id));
            p.run().show(std::string(run_id));
            // The cursor gives the stopped run's row its number. In the first stop test the row is
            // stored with seq 3 beforehand and is found with seq 7 afterwards.
            p.reset_cursor(7);
            p.last_bubble_by_run()[std::string(run_id)] = json::object{
                {"run_id", run_id},
                {"isDone", done},
                {"pendingPermissions", json::array{json::object{{"permissionRequestId", "p-1"}}}}};
        });
        // One queued message, so a scheduled drain is visible.
        const json::object queued = on_loop([&] { return session->send({.text = "next", .msg_id = "m-2"}); });
        // A message that was sent instead of queued would leave nothing for a drain to do, and the
        // later checks of the drain task would prove nothing.
        EXPECT_EQ(queued.at("queued"), true) << common::dumps(queued);
        close_drain_gate();
    }

    // Sends the message `msg_id` in the background and waits (bounded) until
    // its send is held where it reads the chat's preferences, before
    // anything of it is stored: the message in flight when a run is stopped.
    // It goes on at release_held_send(), which answers its record.
    void hold_a_send(std::string msg_id)
    {
        // The promises and the flag are shared pointers because the hook and the test thread both
        // use them, and either may be the last to let go of them.
        auto reached = std::make_shared<std::promise<void>>();
        std::future<void> at_hold = reached->get_future();
        held_release = std::make_shared<std::promise<void>>();
        std::shared_future<void> go = held_release->get_future().share();
        auto armed = std::make_shared<std::atomic<bool>>(true);
        // The hook runs where the store reads, which is the session's worker pool, so waiting in
        // it blocks a pool thread and leaves the loop free to run the stop. The flag lets one
        // preference read through to the hold: the first exchange answers true, later ones false.
        // Testing the path first keeps reads of other files from using it up, and a second
        // set_value on the promise would throw.
        store->before_read = [reached, go, armed](std::string_view rel) {
            if (rel != ctl::prefs_rel() || !armed->exchange(false))
                return;
            reached->set_value();
            (void)go.wait_for(60s);
        };
        held_send = in_background([this, msg_id]() -> asio::awaitable<void> {
            held_record = co_await session->send({.text = "stop me", .msg_id = msg_id});
        });
        // Returning before the send has reached its hold would let the stop run with no message in
        // flight. The bound of 60 seconds turns a send that never reads the preferences into a
        // failure instead of a hang.
        ASSERT_EQ(at_hold.wait_for(60s), std::future_status::ready);
    }
    json::object release_held_send()
    {
        // The record is read only after the task was awaited, since the send writes it as its last
        // step. The hook is removed once the send is over. A hold can be released once, because
        // its promise takes one value; a further round needs a new hold_a_send.
        held_release->set_value();
        finish(held_send);
        store->before_read = nullptr;
        return held_record;
    }
    std::shared_ptr<std::promise<void>> held_release;
    common::TaskPtr held_send;
    json::object held_record;
};

// --- Cancel -----------------------------------------------------------------------------

TEST_F(RunCommandsIntegration, AStopTheRouterConfirmsFinalizesTheBubbleGoesIdleAndDrains)
{
    // A row of the run exists before the stop, unfinished and with seq 3, so the stop has to
    // replace it. A stop that merely appended would leave two rows and fail the count at the end.
    ctl::append_transcript_item(json::object{{"kind", "bubble"}, {"run_id", "run-1"}, {"seq", 3},
                                             {"bubble", json::object{{"run_id", "run-1"}, {"isDone", false}}}},
                                "t-1", ctl::MetaRoot(root));
    // The message "m-1" is being sent when the run is stopped.
    hold_a_send("m-1");
    forget_messages();
    // The run is adopted after the send was held. The other way round "m-1" would be queued behind
    // the run, and no message would be in flight when the stop comes.
    running();
    // The router does not know the task: the stop counts as confirmed.
    answer("POST", CANCEL_PATH, 404, router_error("Task Not Found"));
    on_loop([&] { return session->cancel(); });

    EXPECT_EQ(requests_to("POST", CANCEL_PATH).size(), 1u);
    EXPECT_TRUE(messages("error").empty());
    auto bubbles = messages("bubble");
    ASSERT_EQ(bubbles.size(), 1u);
    EXPECT_EQ(bubbles[0].at("run_id"), "run-1");
    EXPECT_EQ(bubbles[0].at("done"), true);
    EXPECT_EQ(bubbles[0].at("bubble").at("isDone"), true);
    // The finalized bubble keeps its pending cards.
    EXPECT_EQ(bubbles[0].at("bubble").at("pendingPermissions").as_array().size(), 1u);
    EXPECT_EQ(bubbles[0].at("task_id"), "t-1");
    auto statuses = messages("status");
    ASSERT_EQ(statuses.size(), 1u);
    // The status is compared as a whole object, so a missing key fails the test just as an
    // additional one does.
    EXPECT_EQ(statuses[0], (json::object{{"type", "status"}, {"text", "stopped"}, {"run_id", "run-1"}, {"busy", false},
                                          {"user_stop", true}, {"silent", true}, {"task_id", "t-1"}}));
    with_peer([](ctl::ChatControllerCommandsPeer& p) {
        EXPECT_FALSE(p.busy());
        EXPECT_EQ(p.active_run_id(), "");
        // The run is no longer active, yet its bubble stays the one shown. A run whose bubble was
        // already done is treated differently: there the shown run is cleared too, as the test of
        // stops without the router checks.
        EXPECT_EQ(p.bubble_run_id(), "run-1");
        EXPECT_EQ(p.awaiting_run_task_id(), "");
        EXPECT_TRUE(p.finalized_runs_done().contains("run-1"));
        EXPECT_TRUE(p.finalized_run_ids_file("t-1").contains("run-1"));
        EXPECT_TRUE(p.send_cancelled_msg_ids().contains("m-1"));
        // The closed gate makes this readable: the drain was scheduled and waits for the lock, so
        // "m-2" has not gone out and claimed the session again.
        EXPECT_TRUE(p.drain_task() != nullptr);
        return 0;
    });
    // Its send ends before its commit, as stopped.
    EXPECT_EQ(release_held_send().at("error"), "send_cancelled");
    // One row for the run, now done, at the cursor.
    int rows = 0;
    for (const auto& row : transcript()) {
        if (row->at("kind") == "bubble" && row->at("run_id") == "run-1") {
            ++rows;
            EXPECT_EQ(row->at("seq"), 7);
            EXPECT_EQ(row->at("bubble").at("isDone"), true);
        }
    }
    EXPECT_EQ(rows, 1);
    auto state = task_state();
    EXPECT_EQ(state.at("busy"), false);
    EXPECT_EQ(state.at("active_run_id"), "");
    EXPECT_EQ(state.at("ui_schema_version"), 1);
}

TEST_F(RunCommandsIntegration, AStopWhileTheRoutersFinalBubbleIsFilledStaysInTheTurn)
{
    running();
    answer("POST", CANCEL_PATH, 200, json::object{{"ok", true}});
    // The router's final bubble of the run names a failed card without a
    // body: applying it asks the router for the run's tool calls, held back
    // here, and the stop is confirmed while that answer is awaited.
    const std::string calls_path = "/api/v1/chat/tasks/t-1/tool-calls";
    router.control("/delays", json::object{{"method", "GET"}, {"path", calls_path}, {"delay_ms", 1500}});
    const json::value final_bubble = common::loads(
        R"({"seq": 8, "kind": "bubble", "run_id": "run-1", "done": true, "bubble": {"run_id": "run-1", )"
        R"("isDone": true, "content": "Let me look.", "toolCalls": [{"id": "c-1", "name": "LS", "status": "Ошибка"}]}})");
    // The bubble is applied in the background because it has to be suspended in its tool-call
    // request while the stop runs. Awaiting it here would finish it before the stop was even asked
    // for.
    auto applying = in_background([&] { return session->live().apply_ui_event(final_bubble, "t-1"); });
    bool asked = false;
    for (int i = 0; i < 2000 && !asked; ++i) {
        // Seeing the request at the router proves that the bubble is being filled. The 1.5 second
        // delay then leaves room for the whole stop before the answer resumes the work on the
        // bubble. The polling is bounded at 2000 rounds of 10 ms, about twenty seconds.
        asked = !requests_to("GET", calls_path).empty();
        if (!asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(asked);
    on_loop([&] { return session->cancel(); });
    finish(applying);

    // The turn says it was stopped wherever it is drawn from: the cached
    // bubble every later paint merges in, and the run's row.
    with_peer([](ctl::ChatControllerCommandsPeer& p) {
        const json::object& cached = p.last_bubble_by_run().at("run-1");
        EXPECT_TRUE(common::member_flag(cached, "stoppedByUser")) << common::dumps(cached);
        return 0;
    });
    int rows = 0;
    for (const auto& row : transcript()) {
        if (row->at("kind") == "bubble" && row->at("run_id") == "run-1") {
            ++rows;
            EXPECT_TRUE(common::member_flag(row->at("bubble").as_object(), "stoppedByUser"));
        }
    }
    EXPECT_EQ(rows, 1);
}

TEST_F(RunCommandsIntegration, TheRouterAnswersDecideWhetherTheStopStands)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, json::value>> answers;
        std::size_t attempts;
        bool stopped;
    };
    // The refusal's text decides as well as the status: a 409 whose message holds NOT_FOUND ends
    // the stop at the first attempt, as confirmed. Another failure gets one more attempt, and
    // after two the run is left as it was.
    const Case cases[] = {
        {"confirmed at once", {{200, json::object{{"ok", true}}}}, 1, true},
        {"not_found in any case", {{409, router_error("RUN NOT_FOUND")}}, 1, true},
        {"a failure, then confirmed", {{500, router_error("boom")}, {200, json::object{{"ok", true}}}}, 2, true},
        {"two failures", {{500, router_error("boom")}, {502, router_error("bad gateway")}}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.clear();
        // The gate held by the round before is opened first, because the send of this round needs
        // the session's lock to get as far as its hold.
        open_drain_gate();
        hold_a_send("m-1");
        forget_messages();
        running();
        // The scripted answers are consumed in order, one per attempt, so {500, 200} fails the
        // first post and confirms the second.
        for (const auto& [status, body] : c.answers)
            answer("POST", CANCEL_PATH, status, body);
        common::testing::LogCapture logs(64, spdlog::level::warn);
        on_loop([&] { return session->cancel(); });
        EXPECT_EQ(requests_to("POST", CANCEL_PATH).size(), c.attempts);
        std::size_t failures = 0;
        for (const auto& line : logs.lines())
            failures += line.find("cancel_task t-1 failed: ") != std::string::npos;
        // An attempt logs a warning unless its answer was a 200, so a not-found answer is logged
        // although it counts as a stop. In the order of the cases this gives 1-1=0, 1-0=1, 2-1=1
        // and 2-0=2 warnings.
        EXPECT_EQ(failures, c.attempts - (c.stopped && c.answers.back().first == 200 ? 1 : 0));
        with_peer([&](ctl::ChatControllerCommandsPeer& p) {
            EXPECT_EQ(p.busy(), !c.stopped);
            EXPECT_EQ(p.active_run_id(), c.stopped ? "" : "run-1");
            // The message in flight is marked as stopped in the failed case too. The user's wish
            // not to send it stands even when the run goes on because the router did not confirm.
            EXPECT_TRUE(p.send_cancelled_msg_ids().contains("m-1"));
            return 0;
        });
        auto errors = messages("error");
        if (c.stopped) {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(messages("status").size(), 1u);
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], (json::object{{"type", "error"},
                                               {"message", "stop request failed; run continues, retry"},
                                               {"recoverable", true},
                                               {"task_id", "t-1"}}));
            EXPECT_TRUE(messages("status").empty());
            EXPECT_TRUE(messages("bubble").empty());
        }
        // The stopped message's send ends before its commit.
        EXPECT_EQ(release_held_send().at("error"), "send_cancelled");
    }
}

TEST_F(RunCommandsIntegration, AHangingRouterGivesUpAfterTwoLimitsAndAPauseAndChangesNothing)
{
    running();
    // The delay is far longer than the limit and is not waited for: the limits run on the
    // session's clock, which the test moves by hand.
    router.control("/delays", json::object{{"method", "POST"}, {"path", CANCEL_PATH}, {"delay_ms", 60000}});
    common::testing::LogCapture logs(64, spdlog::level::warn);
    auto task = in_background([&] { return session->cancel(); });
    // The three sleeps are the first attempt's limit, the pause before the retry and the second
    // attempt's limit. Each step moves the clock by exactly the length of the sleep it ends, 20.5
    // seconds together, so a longer limit would leave the stop waiting.
    advance_at_sleep(1, 10s);
    advance_at_sleep(2, 500ms);
    advance_at_sleep(3, 10s);
    finish(task);

    // Comparing the complete list also shows that no third attempt was made and that no pause
    // follows the last one.
    EXPECT_EQ(clock.sleeps(), (std::vector<common::Clock::Duration>{10s, 500ms, 10s}));
    const std::string text = logs.text();
    EXPECT_NE(text.find("cancel_task t-1 timed out (attempt 1/2)"), std::string::npos);
    EXPECT_NE(text.find("cancel_task t-1 timed out (attempt 2/2)"), std::string::npos);
    auto errors = messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("message"), "stop request failed; run continues, retry");
    with_peer([](ctl::ChatControllerCommandsPeer& p) {
        EXPECT_TRUE(p.busy());
        EXPECT_EQ(p.active_run_id(), "run-1");
        EXPECT_EQ(p.bubble_run_id(), "run-1");
        // The unfinished bubble is the proof that a stop which was not confirmed touches neither
        // the cache nor the run.
        EXPECT_EQ(p.last_bubble_by_run().at("run-1").at("isDone"), false);
        return 0;
    });
}

TEST_F(RunCommandsIntegration, WithoutTheRouterADraftStopsAndADoneBubbleGoesIdle)
{
    struct Case {
        const char* name;
        const char* watched;
        bool bubble_done;
        const char* text;
        bool user_stop;
        const char* bubble_run_after;
        std::size_t bubble_messages;
    };
    // Neither case asks the router. A draft has no router task, so its run is stopped locally and
    // its bubble finalized and sent. A run whose bubble is done already has nothing left to stop:
    // the session only goes idle, sends no bubble and does not report a stop by the user.
    const Case cases[] = {
        {"draft chat", "draft:0c4f", false, "stopped", true, "run-1", 1},
        {"bubble already done", "t-1", true, "idle", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.clear();
        forget_messages();
        running("run-1", c.bubble_done);
        // The watched chat is set after running(), because the message queued there is meant for
        // the session's own chat and should not meet a draft id.
        with_peer([&](ctl::ChatControllerCommandsPeer& p) { p.set_watched_chat(c.watched); return 0; });
        on_loop([&] { return session->cancel(); });
        EXPECT_TRUE(requests_to("POST", CANCEL_PATH).empty());
        EXPECT_EQ(messages("bubble").size(), c.bubble_messages);
        auto statuses = messages("status");
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].at("text"), c.text);
        EXPECT_EQ(statuses[0].at("user_stop"), c.user_stop);
        EXPECT_EQ(statuses[0].at("run_id"), "run-1");
        with_peer([&](ctl::ChatControllerCommandsPeer& p) {
            EXPECT_FALSE(p.busy());
            EXPECT_EQ(p.active_run_id(), "");
            EXPECT_EQ(p.bubble_run_id(), c.bubble_run_after);
            // Leaving the chat undoes the watched chat set above, so the draft id does not become
            // the target of the next round's stop.
            p.leave_chat();
            return 0;
        });
    }
}

TEST_F(RunCommandsIntegration, TheStoppedRunIsReadAfterTheRouterAnswers)
{
    struct Case {
        const char* name;
        const char* active;
        const char* awaiting;
        // The run's stop is stored with it: an empty bubble of its own,
        // marked, in the tabs, in the row and among the finished runs. A send
        // whose run is not named yet has no run to store it with.
        bool stored;
    };
    const Case cases[] = {
        {"a run without a cached bubble", "run-9", "", true},
        {"a send still awaiting its run", "", "t-1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.clear();
        forget_messages();
        with_peer([&](ctl::ChatControllerCommandsPeer& p) {
            // The old run is ended first, so that what follows starts from an idle session.
            // Claiming and then taking over builds each case: "" and "run-9" give an active run,
            // "t-1" and "" give a claim that still waits for its run's id.
            p.end_run(ctl::RunEndReason::ChatLeft);
            p.run().claim(c.awaiting);
            p.run().take_over(c.active);
            // With an empty cache the stop finds no bubble to finalize, so the one the tabs get
            // must be made by the stop itself.
            p.last_bubble_by_run().clear();
        });
        // The finished runs add up over the rounds, so the check compares with the size before the
        // stop: one more for "run-9", none for the send without a run.
        const std::size_t finished_before =
            with_peer([](ctl::ChatControllerCommandsPeer& p) { return p.finalized_runs_done().size(); });
        answer("POST", CANCEL_PATH, 200, json::object{{"ok", true}});
        on_loop([&] { return session->cancel(); });
        EXPECT_EQ(requests_to("POST", CANCEL_PATH).size(), 1u);
        auto bubbles = messages("bubble");
        ASSERT_EQ(bubbles.size(), c.stored ? 1u : 0u);
        if (c.stored) {
            const json::object& shown = bubbles[0].at("bubble").as_object();
            EXPECT_EQ(bubbles[0].at("run_id"), c.active);
            EXPECT_EQ(shown.at("content"), "");
            EXPECT_EQ(shown.at("isDone"), true);
            EXPECT_EQ(shown.at("stoppedByUser"), true);
            // A bubble without the time yields 0.0 through value_or and fails here, so the check
            // covers both a missing and a zero time.
            EXPECT_GT(common::member_number(shown, "tsMs").value_or(0.0), 0.0);
        }
        auto statuses = messages("status");
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].at("run_id"), c.active);
        EXPECT_EQ(statuses[0].at("text"), "stopped");
        with_peer([&](ctl::ChatControllerCommandsPeer& p) {
            EXPECT_FALSE(p.busy());
            EXPECT_EQ(p.awaiting_run_task_id(), "");
            EXPECT_EQ(p.finalized_runs_done().contains(c.active), c.stored);
            EXPECT_EQ(p.finalized_runs_done().size(), finished_before + (c.stored ? 1 : 0));
        });
        int rows = 0;
        for (const auto& row : transcript()) {
            if (row->at("kind") != "bubble" || row->at("run_id") != c.active)
                continue;
            ++rows;
            // The stored bubble must equal the one the tabs were sent, its time included. In the
            // case that sends no bubble, at(0) would throw if a row did turn up, where an index
            // would read past the end.
            EXPECT_EQ(row->at("bubble"), bubbles.at(0).at("bubble"));
        }
        EXPECT_EQ(rows, c.stored ? 1 : 0);
    }
}

// The router ends a stopped run with a final bubble of its own, before or
// after the stop's answer; either way the run's row keeps the stop's mark
// and every time it was written with, and the cache a later paint merges in
// holds what the row holds.
TEST_F(RunCommandsIntegration, TheRoutersFinalBubbleOfAStoppedRunChangesNoStoredRow)
{
    struct Case {
        const char* name;
        bool final_first;  // the router's final bubble is applied before the stop is answered
    };
    const Case cases[] = {
        {"the stop answered first", false},
        {"the final bubble first", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round uses a run id of its own, "run-s1" and then "run-s2", and its own seq, 21 and
        // then 22. The session remembers finished runs, so a repeated id would count as finished
        // before the round began.
        const std::string run = "run-s" + std::to_string(++n);
        router.clear();
        forget_messages();
        with_peer([&](ctl::ChatControllerCommandsPeer& p) {
            p.end_run(ctl::RunEndReason::ChatLeft);
            p.run().claim("");
            p.run().take_over(run);
            p.run().show(run);
            p.last_bubble_by_run().clear();
        });
        // What the router sends as it ends a cancelled run: nothing said, a
        // time of its own.
        const json::value final_bubble = common::loads(
            R"({"seq": )" + std::to_string(20 + n) + R"(, "kind": "bubble", "run_id": ")" + run +
            R"(", "done": true, "created_at": "2026-12-30T10:00:00+00:00", "bubble": {"type": "ai", "content": "", )"
            R"("contentSegments": [], "thinking": null, "toolCalls": [], "isDone": true, "tsMs": 1000}})");
        answer("POST", CANCEL_PATH, 200, json::object{{"ok", true}});
        if (c.final_first) {
            // The router ends the run and streams its end before its answer
            // to the stop arrives.
            router.control("/delays", json::object{{"method", "POST"}, {"path", CANCEL_PATH}, {"delay_ms", 1500}});
            // The stop runs in the background and its answer is held back, which leaves a span in
            // which the run is being stopped but the stop is not yet confirmed. The final bubble
            // is applied in that span.
            auto stop = in_background([&] { return session->cancel(); });
            bool asked = false;
            for (int i = 0; i < 2000 && !asked; ++i) {
                asked = !requests_to("POST", CANCEL_PATH).empty();
                if (!asked)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_TRUE(asked);
            on_loop([&] { return session->live().apply_ui_event(final_bubble, "t-1"); });
            finish(stop);
            // A delay stays set until it is changed, so it is put back to zero here and does not
            // slow later stops.
            router.control("/delays", json::object{{"method", "POST"}, {"path", CANCEL_PATH}, {"delay_ms", 0}});
        } else {
            on_loop([&] { return session->cancel(); });
        }
        auto stored_row = [&]() -> ctl::Row {
            ctl::Row found;
            int rows = 0;
            for (const auto& row : transcript()) {
                if (row->at("kind") == "bubble" && row->at("run_id") == run.c_str()) {
                    found = *row;
                    ++rows;
                }
            }
            // A plain expectation is used because the lambda returns a value, and a fatal
            // assertion needs a function that returns nothing. With no row found the result is
            // empty, which the assertion after the call catches.
            EXPECT_EQ(rows, 1);
            return found;
        };
        const ctl::Row before = stored_row();
        ASSERT_TRUE(before.contains("bubble"));
        EXPECT_TRUE(common::member_flag(before.at("bubble").as_object(), "stoppedByUser")) << common::dumps(before);
        EXPECT_TRUE(common::member_flag(before, "ts")) << common::dumps(before);
        // When the final bubble came first it has been applied already, so this round applies it
        // here for the first time only if the stop was answered first. The replay below is then a
        // repeat in both rounds.
        if (!c.final_first)
            on_loop([&] { return session->live().apply_ui_event(final_bubble, "t-1"); });
        // Replayed once more, as a new subscription does.
        on_loop([&] { return session->live().apply_ui_event(final_bubble, "t-1"); });
        const ctl::Row after = stored_row();
        // The router's bubble has its own creation time and a tsMs of 1000, so merging any of it
        // into the row would show as a difference between the two texts.
        EXPECT_EQ(common::dumps(after), common::dumps(before));
        with_peer([&](ctl::ChatControllerCommandsPeer& p) {
            // The cache is held to the same text as the row. A cache that took the router's
            // version would bring the unmarked bubble back with the next repaint, although the row
            // is right.
            EXPECT_EQ(common::dumps(p.last_bubble_by_run().at(run)), common::dumps(before.at("bubble")));
            return 0;
        });
    }
}

TEST_F(RunCommandsIntegration, SignedOutOrBeforeItsStartTheSessionStopsNothing)
{
    auto signed_out = make_session(nullptr);
    ASSERT_TRUE(signed_out->is_local_mode());
    // The pending id is still there afterwards: a signed-out session does not answer the card and
    // does not forget it either.
    on_loop([&] {
        ctl::ChatControllerCommandsPeer{*signed_out}.set_pending_permission_ids({"p-1"});
        return signed_out->auto_deny_pending_permissions();
    });
    EXPECT_TRUE(on_loop([&] { return ctl::ChatControllerCommandsPeer{*signed_out}.pending_permission_ids().size() == 1; }));
    // The session is built directly because make_session starts what it makes, and this one must
    // be stopped before its start.
    auto unstarted = ctl::ChatController::create(
        ctl::ChatControllerOptions{.router_url = router.url(), .root = root, .executor = loop.executor(), .pool = &pool});
    forget_messages();
    on_loop([&] { return signed_out->cancel(); });
    on_loop([&] { return unstarted->cancel(); });
    EXPECT_TRUE(on_loop([&] { return received.empty(); }));
    EXPECT_TRUE(requests_to("POST", CANCEL_PATH).empty());
}

TEST_F(RunCommandsIntegration, AClaimTakenWhileTheRouterIsAskedStays)
{
    // Idle: the stop still asks the router; meanwhile the plan's execution
    // claims the run, which the late answer must not undo.
    plan_fixture(json::object{{"execute_user_message", "Run the plan"}});
    // The run's events are held back, so that it is still running at the end.
    router.script_stream(json::object{{"task_id", "t-1"}, {"body", ""}, {"ending", "stall"}});
    router.control("/delays", json::object{{"method", "POST"}, {"path", CANCEL_PATH}, {"delay_ms", 1500}});
    // The stop is started first and its answer held for 1.5 seconds, and the plan is executed
    // while it waits. Finishing the stop only afterwards lets its answer arrive at a claim that
    // did not exist when the stop was asked for.
    auto stop = in_background([&] { return session->cancel(); });
    on_loop([&] { return session->execute_plan("tab-1"); });
    finish(stop);

    ASSERT_EQ(requests_to("POST", MESSAGES_PATH).size(), 1u);
    with_peer([](ctl::ChatControllerCommandsPeer& p) {
        EXPECT_TRUE(p.busy());
        EXPECT_NE(p.active_run_id(), "");
        EXPECT_EQ(p.bubble_run_id(), p.active_run_id());
        return 0;
    });
    // Statuses may be sent here, but each must show the session busy, so neither the stop's own
    // status nor an idle one reached the tabs.
    for (const auto& status : messages("status")) {
        EXPECT_NE(status.at("text"), "stopped");
        EXPECT_EQ(status.at("busy"), true);
    }
    EXPECT_EQ(task_state().at("busy"), true);
}

TEST_F(RunCommandsIntegration, FailingWritesStillSendTheStatusAndDrain)
{
    running();
    answer("POST", CANCEL_PATH, 200, json::object{{"ok", true}});
    // The hook fails the task state and the transcript but lets other files through. It is set
    // after running(), whose own work must succeed, and removed before the checks so that the
    // teardown can write again.
    store->before_write = [](std::string_view rel, ctl::WriteMode) {
        if (rel.ends_with(".state.json") || rel.ends_with(".jsonl"))
            throw std::runtime_error("disk full");
    };
    common::testing::LogCapture logs(64, spdlog::level::warn);
    on_loop([&] { return session->cancel(); });
    store->before_write = nullptr;

    EXPECT_EQ(messages("bubble").size(), 1u);
    auto statuses = messages("status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].at("text"), "stopped");
    // Two separate warnings show that the writes do not depend on each other: the failed state
    // write does not keep the row from being tried.
    EXPECT_NE(logs.text().find("cancel task state write failed task=t-1: disk full"), std::string::npos);
    EXPECT_NE(logs.text().find("cancel bubble row write failed task=t-1 run=run-1: disk full"), std::string::npos);
    with_peer([](ctl::ChatControllerCommandsPeer& p) {
        EXPECT_FALSE(p.busy());
        EXPECT_TRUE(p.drain_task() != nullptr);
        // The run counts as finished in memory although its row could not be stored, so the stop
        // still holds within this session.
        EXPECT_TRUE(p.finalized_runs_done().contains("run-1"));
        return 0;
    });
}

TEST_F(RunCommandsIntegration, RunIdsHoldingASlashAndAnUnsafeChatNeverLoop)
{
    // A chat id that cannot be a path segment fails both attempts; a run id
    // with "/" is only data.
    running("run/../x");
    // The unusable id is set as the watched chat, which is where the stop takes its target from.
    // The failure is reported like a router that refuses, with the run kept, and does not reach
    // the caller as an error.
    with_peer([](ctl::ChatControllerCommandsPeer& p) { p.set_watched_chat("t-1/../../etc"); return 0; });
    on_loop([&] { return session->cancel(); });
    auto errors = messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("message"), "stop request failed; run continues, retry");

    forget_messages();
    // Leaving the chat makes the session's own task the target again. The run is still active
    // because the first stop failed, so the same run is stopped by the second attempt.
    with_peer([](ctl::ChatControllerCommandsPeer& p) { p.leave_chat(); return 0; });
    answer("POST", CANCEL_PATH, 200, json::object{{"ok", true}});
    on_loop([&] { return session->cancel(); });
    EXPECT_EQ(messages("status").size(), 1u);
    EXPECT_TRUE(with_peer([](ctl::ChatControllerCommandsPeer& p) { return p.finalized_runs_done().contains("run/../x"); }));
}

// --- Permissions ------------------------------------------------------------------------

TEST_F(RunCommandsIntegration, AnAnswerReachesTheRouterAndTakesItsCardsOffTheLiveBubble)
{
    struct Case {
        const char* name;
        const char* request_id;
        const char* tool_call_id;
        std::int64_t decision;
        std::int64_t scope;
        const char* sent_id;  // "" when nothing may be sent
        std::vector<std::string> cards_left;  // tool call ids of the cards kept
        std::set<std::string> ids_left;
    };
    const Case cases[] = {
        // The request id also serves as the tool call id: the card whose
        // tool call is "p-1" goes too.
        {"request id only", " p-1 ", "", 1, 3, "p-1", {"c-2"}, {"c-2", "x"}},
        {"tool call id only, denied", "", " c-2 ", 2, 1, "c-2", {"c-1", "p-1"}, {"p-1", "x"}},
        {"both blank", "  ", "", 1, 1, "", {}, {"p-1", "c-2", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.clear();
        forget_messages();
        with_peer([](ctl::ChatControllerCommandsPeer& p) {
            p.run().show("run-1");
            p.set_pending_permission_ids({"p-1", "c-2", "x"});
            // The cards differ in which id they can be found by. Answering "c-2" takes off the
            // second card, which has no request id, and keeps "c-1" and "p-1". The bare number is
            // no card and must disappear when the list is rebuilt: reading its tool call id below
            // would throw.
            p.last_bubble_by_run()["run-1"] = json::object{
                {"run_id", "run-1"},
                {"pendingPermissions", json::array{json::object{{"permissionRequestId", "p-1"}, {"toolCallId", "c-1"}},
                                                   json::object{{"permissionRequestId", ""}, {"toolCallId", "c-2"}},
                                                   json::object{{"permissionRequestId", "p-3"}, {"toolCallId", "p-1"}},
                                                   42}}};
        });
        on_loop([&] { return session->resolve_permission(c.request_id, c.decision, c.scope, c.tool_call_id); });
        auto sent = requests_to("POST", RESOLVE_PATH);
        EXPECT_EQ(with_peer([](ctl::ChatControllerCommandsPeer& p) { return p.pending_permission_ids(); }), c.ids_left);
        if (std::string(c.sent_id).empty()) {
            EXPECT_TRUE(sent.empty());
            auto errors = messages("error");
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], (json::object{{"type", "error"}, {"message", "permission id missing"},
                                               {"recoverable", true}, {"permission_request_id", ""},
                                               {"task_id", "t-1"}}));
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        // The id is sent trimmed and fills both fields when the other one is blank: " p-1 " with
        // an empty tool call id goes out as "p-1" twice, and " c-2 " alone does the same the other
        // way round.
        EXPECT_EQ(common::loads(sent[0].body), (json::object{{"permission_request_id", c.sent_id},
                                                            {"decision", c.decision},
                                                            {"scope", c.scope},
                                                            {"tool_call_id", c.sent_id}}));
        auto bubbles = messages("bubble");
        ASSERT_EQ(bubbles.size(), 1u);
        EXPECT_EQ(bubbles[0].at("done"), false);
        std::vector<std::string> left;
        for (const auto& card : bubbles[0].at("bubble").at("pendingPermissions").as_array())
            left.emplace_back(card.at("toolCallId").as_string());
        EXPECT_EQ(left, c.cards_left);
        // The cached bubble must match the one the tabs got, or a later paint from the cache would
        // bring the answered card back.
        EXPECT_EQ(with_peer([](ctl::ChatControllerCommandsPeer& p) { return p.last_bubble_by_run().at("run-1"); }),
                  bubbles[0].at("bubble"));
        EXPECT_EQ(messages("permission"),
                  (std::vector<json::object>{{{"type", "permission"}, {"permission_request_id", c.sent_id},
                                              {"pending", false}, {"ok", c.decision == 1}, {"task_id", "t-1"}}}));
    }
}

TEST_F(RunCommandsIntegration, ARefusedAnswerKeepsTheCardAndWithoutALiveBubbleOnlyThePermissionGoesOut)
{
    answer("POST", RESOLVE_PATH, 500, router_error("router down"));
    with_peer([](ctl::ChatControllerCommandsPeer& p) {
        p.run().show("run-1");
        p.set_pending_permission_ids({"p-1"});
        p.last_bubble_by_run()["run-1"] =
            json::object{{"pendingPermissions", json::array{json::object{{"permissionRequestId", "p-1"}}}}};
    });
    common::testing::LogCapture logs(64, spdlog::level::warn);
    on_loop([&] { return session->resolve_permission("p-1", 1, 1, ""); });
    EXPECT_NE(logs.text().find("resolve_permission failed: router down"), std::string::npos);
    auto errors = messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("message"), "permission resolve failed");
    EXPECT_EQ(errors[0].at("permission_request_id"), "p-1");
    EXPECT_TRUE(messages("permission").empty());
    with_peer([](ctl::ChatControllerCommandsPeer& p) {
        // The refusal drops the id from the pending set but leaves the card on the bubble, so the
        // automatic denial will not answer it again while the user still can.
        EXPECT_TRUE(p.pending_permission_ids().empty());
        EXPECT_EQ(p.last_bubble_by_run().at("run-1").at("pendingPermissions").as_array().size(), 1u);
        // Hiding the bubble sets up the second half: the same answer then has no live bubble to
        // update, and only the permission message is sent. The scripted 500 was used up by the
        // first answer, so this one is accepted.
        p.run().hide_bubble();
    });

    forget_messages();
    on_loop([&] { return session->resolve_permission("p-1", 1, 1, ""); });
    EXPECT_TRUE(messages("bubble").empty());
    EXPECT_EQ(messages("permission").size(), 1u);
}

TEST_F(RunCommandsIntegration, TheAutoDenyAnswersEachSeenCardInTextOrderAndGoesOnAfterAFailure)
{
    // The ids are given in reverse, but the set is sorted, so "a-1" is answered first. The one
    // scripted failure therefore hits "a-1", and "b-2" must still be sent after it.
    with_peer([](ctl::ChatControllerCommandsPeer& p) { p.set_pending_permission_ids({"b-2", "a-1"}); });
    answer("POST", RESOLVE_PATH, 500, router_error("gone"));
    on_loop([&] { return session->auto_deny_pending_permissions(); });
    auto sent = requests_to("POST", RESOLVE_PATH);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(common::loads(sent[0].body), (json::object{{"permission_request_id", "a-1"}, {"decision", 2},
                                                        {"scope", 1}, {"tool_call_id", "a-1"}}));
    EXPECT_EQ(common::loads(sent[1].body).at("permission_request_id"), "b-2");
    EXPECT_EQ(messages("error").size(), 1u);
    auto permissions = messages("permission");
    ASSERT_EQ(permissions.size(), 1u);
    // The card that got through is reported with ok false, because the automatic answer is a
    // denial; its delivery to the router succeeded.
    EXPECT_EQ(permissions[0].at("ok"), false);
}

// --- Model and mode ---------------------------------------------------------------------

TEST_F(RunCommandsIntegration, AModelIsStoredOnlyWhenTheRouterOffersIt)
{
    struct Case {
        const char* given;
        const char* stored;  // "" when nothing may change
        const char* error;
    };
    const Case cases[] = {
        {"  model-large  ", "model-large", ""},
        {"bogus", "", "unknown model bogus"},
        {"   ", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        router.clear();
        forget_messages();
        const std::string before = session->state()->model_id;
        const json::value prefs_before = prefs_file();
        on_loop([&] { return session->set_model(c.given); });
        // A blank name ends before the router is asked, so it costs no request. The unknown name
        // costs one, since only the router's list can tell that it is unknown.
        EXPECT_EQ(requests_to("GET", "/api/v1/chat/models").size(), std::string(c.given) == "   " ? 0u : 1u);
        auto errors = messages("error");
        if (std::string(c.stored).empty()) {
            EXPECT_EQ(session->state()->model_id, before);
            EXPECT_EQ(prefs_file(), prefs_before);
            EXPECT_TRUE(messages("ready_patch").empty());
            EXPECT_EQ(errors.size(), std::string(c.error).empty() ? 0u : 1u);
            if (!errors.empty())
                EXPECT_EQ(errors[0], (json::object{{"type", "error"}, {"message", c.error}, {"task_id", "t-1"}}));
            continue;
        }
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(session->state()->model_id, c.stored);
        EXPECT_EQ(prefs_file().at("model_id"), c.stored);
        EXPECT_EQ(messages("ready_patch"),
                  (std::vector<json::object>{{{"type", "ready_patch"}, {"model_id", c.stored}, {"task_id", "t-1"}}}));
        // The cache may be empty after the change, which is fine because the file then decides. A
        // filled cache must hold the new model, or the next reader would get the old one.
        auto cache = with_peer([](ctl::ChatControllerCommandsPeer& p) { return p.prefs_cache(); });
        if (cache)
            EXPECT_EQ(cache->model_id, c.stored);
    }
}

TEST_F(RunCommandsIntegration, SignedOutAnyModelIsTakenWithoutAsking)
{
    auto signed_out = make_session(nullptr);
    router.clear();
    // The cache is emptied first, so the check after the change shows that storing a model does
    // not fill it. The file and the session's state still carry the new name.
    on_loop([&] { signed_out->forget_prefs(); });
    on_loop([&] { return signed_out->set_model("whatever-1"); });
    EXPECT_FALSE(on_loop([&] { return ctl::ChatControllerCommandsPeer{*signed_out}.prefs_cache().has_value(); }));
    EXPECT_TRUE(requests_to("GET", "/api/v1/chat/models").empty());
    EXPECT_EQ(prefs_file().at("model_id"), "whatever-1");
    EXPECT_EQ(signed_out->state()->model_id, "whatever-1");
}

TEST_F(RunCommandsIntegration, AModeIsStoredInLowerCaseAndAnUnknownWordIsRefused)
{
    struct Case {
        const char* given;
        const char* stored;  // "" when refused
    };
    // The cases build on one another, each starting from the mode the one before stored. A blank
    // word means "agent". The refused word comes last and must leave the file at that "agent", and
    // as it is the only refused one its error text can be written out below.
    const Case cases[] = {{"PLAN", "plan"}, {" ask ", "ask"}, {"", "agent"}, {"  ", "agent"}, {"bogus", ""}};
    // Starting from "ask" makes the first case a real change, so its result cannot come from a
    // mode that was stored before.
    on_loop([&] { return session->set_mode("ask"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        forget_messages();
        const json::value prefs_before = prefs_file();
        on_loop([&] { return session->set_mode(c.given); });
        if (std::string(c.stored).empty()) {
            EXPECT_EQ(prefs_file(), prefs_before);
            EXPECT_TRUE(messages("ready_patch").empty());
            EXPECT_EQ(messages("error"),
                      (std::vector<json::object>{{{"type", "error"}, {"message", "unknown mode bogus"}, {"task_id", "t-1"}}}));
            continue;
        }
        EXPECT_EQ(prefs_file().at("agent_mode"), c.stored);
        EXPECT_EQ(messages("ready_patch"),
                  (std::vector<json::object>{{{"type", "ready_patch"}, {"agent_mode", c.stored}, {"task_id", "t-1"}}}));
        auto cache = with_peer([](ctl::ChatControllerCommandsPeer& p) { return p.prefs_cache(); });
        if (cache)
            EXPECT_EQ(cache->agent_mode, c.stored);
        // The run's permission mode follows the stored mode at the next send.
        EXPECT_EQ(ctl::permission_mode_for_agent_mode(ctl::load_prefs(ctl::MetaRoot(root)).agent_mode),
                  ctl::permission_mode_for_agent_mode(c.stored));
    }
}

// --- Plan execution ---------------------------------------------------------------------

TEST_F(RunCommandsIntegration, AnApprovedPlanStartsAsARunWithEveryToolAllowed)
{
    plan_fixture(json::object{{"execute_user_message", "  Carry out the plan  "}});
    // The mode is set to "plan" first so that the switch to "agent" by the execution can be seen
    // in the file and in the patch the tabs get.
    on_loop([&] { return session->set_mode("plan"); });
    forget_messages();
    on_loop([&] { return session->execute_plan("tab-1"); });

    auto starts = requests_to("POST", MESSAGES_PATH);
    ASSERT_EQ(starts.size(), 1u);
    const json::object body = common::loads(starts[0].body).as_object();
    // The post itself carries no text; the flag tells the router to run the plan it holds. The
    // plan's words, trimmed, appear only in the user row that the tabs and the transcript get.
    EXPECT_EQ(body.at("text"), "");
    EXPECT_EQ(body.at("permission_mode"), 2);
    EXPECT_EQ(body.at("execute_approved_plan"), true);
    EXPECT_EQ(body.at("mcp_os_url"), json::value(shared->tunnel->worker_mcp_os_url()));
    EXPECT_EQ(body.at("model_id"), json::value(session->state()->model_id));
    EXPECT_EQ(prefs_file().at("agent_mode"), "agent");
    EXPECT_EQ(messages("ready_patch").at(0).at("agent_mode"), "agent");
    EXPECT_EQ(messages("chats").size(), 1u);

    const std::string run_id = with_peer([](ctl::ChatControllerCommandsPeer& p) {
        EXPECT_TRUE(p.busy());
        EXPECT_EQ(p.awaiting_run_task_id(), "");
        EXPECT_EQ(p.bubble_run_id(), p.active_run_id());
        return p.active_run_id();
    });
    ASSERT_FALSE(run_id.empty());
    // The run is tied to the tab that asked for it, which is how later messages of the run can be
    // traced back to "tab-1".
    EXPECT_EQ(session->resolve_ui_client_id(run_id), "tab-1");
    auto items = messages("history_item");
    ASSERT_EQ(items.size(), 1u);
    const json::object& item = items[0].at("item").as_object();
    EXPECT_EQ(item.at("kind"), "user");
    EXPECT_EQ(item.at("text"), "Carry out the plan");
    EXPECT_EQ(item.at("run_id"), json::value(run_id));
    EXPECT_EQ(item.at("id").as_string().size(), 36u);
    auto statuses = messages("status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].at("text"), "running");
    EXPECT_EQ(statuses[0].at("run_id"), json::value(run_id));
    EXPECT_EQ(statuses[0].at("busy"), true);
    auto rows = transcript();
    ASSERT_EQ(rows.size(), 1u);
    // The row shown and the row stored share one id, so a tab that later reads the transcript can
    // match the two and does not show the message twice.
    EXPECT_EQ(rows[0]->at("id"), item.at("id"));
    EXPECT_EQ(rows[0]->at("run_id"), json::value(run_id));
    EXPECT_EQ(task_state().at("busy"), true);

    // A second execution while this run is active is refused.
    forget_messages();
    // The requests are cleared so that the empty list below proves that the busy check comes
    // before the plan is read.
    router.clear();
    on_loop([&] { return session->execute_plan(""); });
    EXPECT_EQ(messages("error"), (std::vector<json::object>{{{"type", "error"}, {"message", "agent_busy"}, {"task_id", "t-1"}}}));
    EXPECT_TRUE(requests_to("GET", PLAN_PATH).empty());
}

TEST_F(RunCommandsIntegration, EveryFailureAfterTheClaimLeavesTheSessionIdle)
{
    enum class Setup { EmptyPlan, PlanRefused, PlanTooSlow, PrefsWriteFails, TunnelNotReady, StartRefused, StartTooSlow };
    struct Case {
        const char* name;
        Setup setup;
        const char* error;  // the message sent, "" for none
        bool throws;
        bool mode_stored;
        std::size_t rows;
    };
    // The columns follow the order of the steps: the plan is read, the mode stored, the tunnel
    // awaited, the user row written and the run started. A plan failure thus leaves "ask" and no
    // row, a tunnel failure leaves "agent" and no row, and a failed start leaves "agent" and one
    // row.
    const Case cases[] = {
        {"plan without text", Setup::EmptyPlan, "no_plan_to_execute", false, false, 0},
        {"plan refused", Setup::PlanRefused, "no_plan_to_execute", false, false, 0},
        {"plan too slow", Setup::PlanTooSlow, "no_plan_to_execute", false, false, 0},
        {"preference write fails", Setup::PrefsWriteFails, "", true, false, 0},
        {"tunnel not ready", Setup::TunnelNotReady, "tunnel not ready — reconnect and try again", false, true, 0},
        {"start refused", Setup::StartRefused, "", true, true, 1},
        {"start too slow", Setup::StartTooSlow, "tunnel timeout", false, true, 1},
    };
    const auto real_tunnel = session->state()->tunnel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.clear();
        // Delays outlast a round, so both are set back to zero before the case sets its own;
        // otherwise the slow plan would also hold up the cases after it.
        router.control("/delays", json::object{{"method", "GET"}, {"path", PLAN_PATH}, {"delay_ms", 0}});
        router.control("/delays", json::object{{"method", "POST"}, {"path", MESSAGES_PATH}, {"delay_ms", 0}});
        forget_messages();
        fs::remove_all(root / ".plimo/meta/chats");
        ctl::save_prefs({.model_id = std::nullopt, .agent_mode = "ask"}, ctl::MetaRoot(root));
        // The file was changed behind the session's back, so its cached preferences have to go, or
        // the round would begin with the mode left by the one before.
        with_peer([](ctl::ChatControllerCommandsPeer& p) { p.c.forget_prefs(); });
        plan_fixture(json::object{{"execute_user_message", c.setup == Setup::EmptyPlan ? "   " : "Go"}});
        on_loop([&] { session->state()->tunnel = real_tunnel; });
        std::size_t hang_at = 0;  // the sleep (limit) to step past, counted from 1; 0: none
        switch (c.setup) {
        case Setup::PlanRefused: answer("GET", PLAN_PATH, 500, router_error("plan store down")); break;
        case Setup::PlanTooSlow:
            router.control("/delays", json::object{{"method", "GET"}, {"path", PLAN_PATH}, {"delay_ms", 60000}});
            hang_at = 1;
            break;
        case Setup::PrefsWriteFails:
            store->before_write = [](std::string_view rel, ctl::WriteMode) {
                if (rel == "meta/chat-prefs.json")
                    throw std::runtime_error("disk full");
            };
            break;
        case Setup::TunnelNotReady:
            // A tunnel that never connects.
            on_loop([&] {
                session->state()->tunnel = quorv_ai_agent_vyn::tunnel::TunnelClient::create(
                    loop.executor(), pool,
                    quorv_ai_agent_vyn::tunnel::TunnelClientOptions{.router_url = router.url(), .bearer_token = "t"});
            });
            // The plan read takes the first sleep as its limit even when it is answered at once,
            // so the wait for the tunnel is the second and the limit of the start is the third.
            hang_at = 2;
            break;
        case Setup::StartRefused: answer("POST", MESSAGES_PATH, 409, router_error("task busy")); break;
        case Setup::StartTooSlow:
            router.control("/delays", json::object{{"method", "POST"}, {"path", MESSAGES_PATH}, {"delay_ms", 60000}});
            hang_at = 3;
            break;
        case Setup::EmptyPlan: break;
        }
        // One message waits in the queue: sent while a run streamed, which
        // then ended.
        with_peer([](ctl::ChatControllerCommandsPeer& p) { p.run().adopt("run-q"); });
        const json::object queued = on_loop([&] { return session->send({.text = "next"}); });
        ASSERT_EQ(queued.at("queued"), true) << common::dumps(queued);
        with_peer([](ctl::ChatControllerCommandsPeer& p) { p.end_run(ctl::RunEndReason::TaskIdle); });
        common::testing::LogCapture logs(64, spdlog::level::warn);
        // The count is taken right before the execution because earlier rounds have slept on the
        // same clock: with base 5 the start's limit is sleep number 8.
        const std::size_t base = clock.sleeps().size();
        bool threw = false;
        auto run = in_background([&] { return noting_failure(session->execute_plan("tab-2"), threw); });
        if (hang_at > 0) {
            // The gate stops the drain that a timed-out start schedules at its first step, so it
            // is still running when the check below looks at it. Ungated, it could send the
            // message and be over by then. The 61 seconds are meant to outlast whichever limit the
            // case waits in.
            close_drain_gate();
            advance_at_sleep(base + hang_at, 61s);
        }
        finish(run);
        store->before_write = nullptr;

        EXPECT_EQ(threw, c.throws);
        auto errors = messages("error");
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].at("message"), c.error);
        }
        with_peer([&](ctl::ChatControllerCommandsPeer& p) {
            EXPECT_FALSE(p.busy());
            EXPECT_EQ(p.awaiting_run_task_id(), "");
            EXPECT_EQ(p.active_run_id(), "");
            // Only the start time-out asks for the queue to drain.
            EXPECT_EQ(common::is_running(p.drain_task()), c.setup == Setup::StartTooSlow);
            // The queue is emptied before the gate opens, so the waiting drain finds nothing to
            // send and does not claim the session during the remaining checks.
            p.c.sends().clear_send_queue();
        });
        open_drain_gate();
        EXPECT_EQ(ctl::load_prefs(ctl::MetaRoot(root)).agent_mode, c.mode_stored ? "agent" : "ask");
        EXPECT_EQ(transcript().size(), c.rows);
        if (c.setup != Setup::PrefsWriteFails)
            EXPECT_EQ(task_state().at("busy"), false);
        EXPECT_TRUE(messages("history_item").empty());
        if (c.setup == Setup::PlanRefused)
            EXPECT_NE(logs.text().find("execute_plan get_plan failed: plan store down"), std::string::npos);
        if (c.setup == Setup::PlanTooSlow)
            EXPECT_NE(logs.text().find("execute_plan get_plan timed out"), std::string::npos);
        fs::remove(root / ".plimo/meta/chats/t-1.jsonl");
    }
    on_loop([&] { session->state()->tunnel = real_tunnel; });
}

TEST_F(RunCommandsIntegration, ARefusalBeforeTheClaimChangesNothing)
{
    auto signed_out = make_session(nullptr);
    on_loop([&] { return signed_out->execute_plan("tab-1"); });
    auto refusals = messages("error");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].at("message"), "авторизация нужна для запуска плана");
    EXPECT_EQ(refusals[0].at("recoverable"), true);
    // The session is not busy and the router was not asked for the plan, so the refusal came
    // before the claim and there was nothing to give back.
    EXPECT_FALSE(signed_out->busy());
    EXPECT_TRUE(requests_to("GET", PLAN_PATH).empty());
}

TEST_F(RunCommandsIntegration, AStartWithoutARunLeavesTheSessionBusyWithTheUserRowShown)
{
    plan_fixture(json::object{{"execute_user_message", "Go"}});
    // A false run id counts as no run id at all. The row is then shown without one and no running
    // status is sent, yet the claim stays: the post was accepted, so the session is busy although
    // it cannot name the run.
    answer("POST", MESSAGES_PATH, 200, json::object{{"run_id", false}});
    on_loop([&] { return session->execute_plan(""); });
    auto items = messages("history_item");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].at("item").as_object().contains("run_id"));
    EXPECT_TRUE(messages("status").empty());
    with_peer([](ctl::ChatControllerCommandsPeer& p) {
        EXPECT_TRUE(p.busy());
        EXPECT_EQ(p.active_run_id(), "");
        EXPECT_EQ(p.awaiting_run_task_id(), "");
    });
}

} // namespace
