// The ui tools over the process-wide hub: the sender tab of a task's run,
// the hub's pending entries and its tab registry, with tabs played by
// emitters that answer as the command channel would.
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/hub_harness.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_options.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/ui_tools.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp_os = quorv_ai_agent_vyn::mcp_os;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

// One tab: what it received, and how it answers (null: silence). Answers
// go in on a later turn of the loop, as a command from the tab would.
struct ToolsTab {
    // The id the tab registers under and the sender named in its answers; tools_deliver hands it
    // to resolve_ui_pending with each ack.
    std::string client_id;
    // Appended on the loop's thread by tools_deliver, so a test reads it through on_loop while a
    // call may still be running.
    std::vector<json::object> messages;
    // An answer that returns null counts as silence too, so one function can answer some messages
    // and ignore others.
    std::function<json::value(const json::object&)> answer;
    ctl::UiClientPtr client;
};

std::string text_of(const json::object& result)
{
    return std::string(result.at("content").as_array().at(0).at("text").as_string());
}

// Runs a call that the test does not block on. `out` is a reference and must outlive the
// coroutine; the rest is taken by value because the caller's temporaries are gone by the time it
// resumes. `out` stays empty until the call ends, which is what the polling loops look for.
asio::awaitable<void> keep_result(json::object& out, std::string name, json::value args, std::string task)
{
    try {
        out = co_await mcp_os::call_ui_tool(std::move(name), std::move(args), std::move(task), "");
    } catch (const std::exception& e) {
        // Cancellation arrives here as an exception as well. Storing it ends the polling; a
        // detached coroutine would otherwise drop it unseen.
        out = json::object{{"thrown", e.what()}};
    }
}

// The tab keeps the message and, when it has an answer, sends it in as the
// command channel would.
asio::awaitable<void> tools_deliver(std::weak_ptr<ToolsTab> weak, std::weak_ptr<ctl::WorkspaceHub> weak_hub, json::object msg)
{
    // From here on both are held strongly. If the tab or the hub is already gone, the message is
    // dropped.
    auto t = weak.lock();
    auto hub = weak_hub.lock();
    if (!t || !hub) co_return;
    // Recorded before the answer is looked up, so wait_for_message also sees what a silent tab
    // got.
    t->messages.push_back(msg);
    if (!t->answer) co_return;
    json::value ack = t->answer(msg);
    if (ack.is_null()) co_return;
    const std::string request_id(msg.at("request_id").as_string());
    auto ex = co_await asio::this_coro::executor;
    // The posted handler owns everything it uses, since this coroutine may have finished when it
    // runs.
    asio::post(ex, [hub, request_id, from = t->client_id, ack = std::move(ack)] {
        (void)hub->resolve_ui_pending(request_id, from, ack);
    });
}

struct HubUiToolsTest : ctl::testing::HubHarness {
    common::ScaledClock& clock = lasting_clock(100.0);
    std::shared_ptr<ctl::ChatController> session;
    std::string task;

    void SetUp() override
    {
        own_registry();
        // The hub outlives a single test, so one left by an earlier test is dropped before this
        // one is built.
        ctl::reset_hub_for_test();
        loop.start();
        // The process-wide hub: building it hands it to the ui tools.
        hub = ctl::get_hub("http://127.0.0.1:9", hub_options({}, &clock));
        fs::create_directories(tmp.path() / "A");
        // Has to be in place before ensure_session, which builds the session from these options.
        session_builds->adjust = [this](ctl::ChatControllerOptions& o) {
            o.router_url = ctl::testing::NO_ROUTER;
            o.clock = &clock;
        };
        session = on_loop([&] { return hub->ensure_session("A", tmp.path() / "A"); });
        task = session->state()->task_id;
        // Makes "tab-a" the sender for the task although no such tab is registered yet; a test
        // that wants it online calls tab("tab-a").
        on_loop([&] { session->note_originating_client("tab-a"); });
    }
    void TearDown() override
    {
        // Background work is stopped on the loop while hub and registry still exist; only then are
        // they reset.
        on_loop([&]() -> asio::awaitable<void> { co_await session->stop_background(); });
        ctl::reset_hub_for_test();
        ctl::reset_registry();
    }

    std::shared_ptr<ToolsTab> tab(std::string client_id)
    {
        auto t = std::make_shared<ToolsTab>();
        t->client_id = client_id;
        // Weak on both sides: the tab holds the client, which holds this emitter, and the hub
        // keeps the client registered. Strong pointers would close a ring and keep all of them
        // alive.
        auto emit = std::make_shared<const ctl::EmitFn>(
            [weak = std::weak_ptr<ToolsTab>(t), hub = std::weak_ptr<ctl::WorkspaceHub>(hub)](const json::object& msg) {
                return tools_deliver(weak, hub, msg);
            });
        t->client = on_loop([&] { return hub->register_client(emit, "A", client_id); });
        return t;
    }

    // Blocks the test thread until the tool returns, so it suits calls that are answered or
    // refused at once. Tests with a silent tab spawn keep_result instead.
    json::object call(std::string name, json::value args)
    {
        return on_loop([&] { return mcp_os::call_ui_tool(name, args, task, ""); });
    }

    std::size_t received(const std::shared_ptr<ToolsTab>& t)
    {
        return on_loop([&] { return t->messages.size(); });
    }
    // Bounded: a message goes out within the loop's first turns.
    void wait_for_message(const std::shared_ptr<ToolsTab>& t, std::size_t count)
    {
        // At most 400 tries with 5 ms of sleep, about 2 s. The exact comparison below also fails
        // on a surplus message, but ASSERT_EQ leaves only this helper, not the test that called
        // it.
        for (int i = 0; i < 400 && received(t) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(received(t), count);
    }
};

TEST_F(HubUiToolsTest, TheSenderTabOfTheTasksRunAnswersThroughTheHub)
{
    // Spaces around the task id do not matter to the lookup; an unknown or empty id gives an empty
    // string.
    EXPECT_EQ(on_loop([&] { return hub->sender_client_id(" " + task + " ", ""); }), "tab-a");
    EXPECT_EQ(on_loop([&] { return hub->sender_client_id("t-unknown", ""); }), "");
    EXPECT_EQ(on_loop([&] { return hub->sender_client_id("", ""); }), "");

    auto a = tab("tab-a");
    a->answer = [](const json::object&) {
        return json::value(json::object{{"ok", true}, {"error", ""}, {"result", "shown"}, {"client_id", "tab-a"}});
    };
    auto result = call("ui_call", json::object{{"action", "toast"}, {"message", "hi"}});
    // The text has a space after each colon and comma, unlike json::serialize, and leaves out the
    // ack's client_id and empty error.
    EXPECT_EQ(text_of(result), R"({"ok": true, "action": "toast", "result": "shown"})");
    ASSERT_EQ(a->messages.size(), 1u);
    const json::object& msg = a->messages[0];
    EXPECT_EQ(msg.at("type"), "client_action");
    // "action" has been taken out of the arguments; only what belongs to the action stays in
    // "args".
    EXPECT_EQ(msg.at("args"), (json::object{{"message", "hi"}}));
    // Tagged as every UI message is.
    EXPECT_EQ(msg.at("workspace_id"), "A");
    EXPECT_TRUE(msg.contains("ui_generation"));

    // Called directly because call() passes the fixture's own task.
    auto unknown = on_loop([&] { return mcp_os::call_ui_tool("ui_state", json::object{}, "t-unknown", ""); });
    EXPECT_EQ(text_of(unknown),
              "no originating sender tab for this run/task — user must send a message from an open VYN UI");
}

TEST_F(HubUiToolsTest, AnAbsentSenderTabIsOfflineAndAnotherTabsAnswerCompletesNothing)
{
    // The sender is known from SetUp but has no registered tab, which is reported differently from
    // a task without a sender.
    EXPECT_EQ(text_of(call("ui_state", json::object{})), "sender tab offline or unknown client_id");

    auto a = tab("tab-a");
    auto b = tab("tab-b");
    // tab-b answers what only tab-a was asked; tab-a stays silent.
    mcp_os::UiTools tools(hub);
    auto ack = on_loop([&]() -> asio::awaitable<json::object> {
        auto ex = co_await asio::this_coro::executor;
        // Posted, not called in place: the handler runs once this coroutine suspends inside
        // await_client. Called here, it would come before the request exists and prove nothing.
        asio::post(ex, [this] {
            (void)hub->resolve_ui_pending("r-1", "tab-b", json::object{{"ok", true}});
        });
        co_return co_await tools.await_client("tab-a", json::object{{"type", "client_action"}, {"request_id", "r-1"}},
                                              1.0);
    });
    // Had tab-b's answer been accepted, the ack would hold "ok":true instead of the timeout.
    EXPECT_EQ(json::serialize(ack), R"({"ok":false,"error":"UI ack timeout after 1s"})");
    // The expired entry is gone: tab-a's late answer finds nothing.
    EXPECT_FALSE(on_loop([&] { return hub->resolve_ui_pending("r-1", "tab-a", json::object{{"ok", true}}); }));
    EXPECT_EQ(received(b), 0u);
}

TEST_F(HubUiToolsTest, ASenderTabThatLeavesAndStaysAwayFailsTheWait)
{
    auto a = tab("tab-a");
    json::object result;
    on_loop([&] { common::spawn(loop.executor(), keep_result(result, "ui_state", json::object{}, task), "call"); });
    // The request must have reached the tab before it leaves; otherwise the call could end with
    // the offline error instead.
    wait_for_message(a, 1);
    on_loop([&]() -> asio::awaitable<void> {
        hub->remove_emitter(a->client->emit);
        co_await hub->release_client(a->client);
    });
    for (int i = 0; i < 400 && on_loop([&] { return result.empty(); }); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An empty result after the polling bound makes text_of throw, so a call that never ended
    // fails here too.
    EXPECT_EQ(on_loop([&] { return text_of(result); }), "sender tab closed");
}

TEST_F(HubUiToolsTest, ACancelledCallTakesItsEntryWithIt)
{
    auto a = tab("tab-a");
    asio::cancellation_signal signal;
    json::object result;
    on_loop([&] {
        // co_spawn is used directly because the slot has to be bound to the completion token.
        asio::co_spawn(loop.executor(), keep_result(result, "ui_state", json::object{}, task),
                       asio::bind_cancellation_slot(signal.slot(), asio::detached));
    });
    wait_for_message(a, 1);
    // A cancellation signal is not thread-safe, so it is emitted on the loop that runs the
    // coroutine. Terminal is the type an awaitable reacts to by default.
    on_loop([&] { signal.emit(asio::cancellation_type::terminal); });
    for (int i = 0; i < 400 && on_loop([&] { return result.empty(); }); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(on_loop([&] { return result.contains("thrown"); }));
    // The call made up its own id, so the test takes it from the message the tab received.
    const std::string request_id = on_loop([&] { return std::string(a->messages[0].at("request_id").as_string()); });
    // Id and sender are both right here, so false can only mean that the entry is gone.
    EXPECT_FALSE(on_loop([&] { return hub->resolve_ui_pending(request_id, "tab-a", json::object{{"ok", true}}); }));
}

} // namespace
