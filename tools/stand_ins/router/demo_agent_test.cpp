// The demo agent over real sockets: a test client binds a task over the
// tunnel with the backend's WebSocket client, watches the task's events
// there, and answers the agent's tool calls; curl reads the event stream and
// the REST calls.
#include "stand_ins/router/demo_agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/net/ws_client.hpp"
#include "stand_ins/stand_ins.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"
#include "stand_ins/testing/tunnel_test_client.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace common = quorv_ai_agent_vyn::common;
namespace si = plimo::stand_ins;
using stand_in_test::curl;
using stand_in_test::CurlResult;
using stand_in_test::post_json;
using stand_in_test::Answer;
using stand_in_test::parse_stream;
using stand_in_test::Stream;
using stand_in_test::TunnelClient;

std::string kind_of(const json::object& event)
{
    return std::string(event.at("kind").as_string());
}

// The tool output the client answers with: the first line, then enough to be
// cut in the card's preview.
const std::string OUTPUT = "README.md\nsrc/\n" + std::string(700, 'x');

struct DemoAgentIntegration : ::testing::Test {
    // A 2 ms step keeps the runs short, though bubble patches are still held 34 ms apart. The 30 s
    // tool timeout leaves the client ample time to answer.
    si::StandIns stand_ins{si::StandInsOptions{
        .demo = {.enabled = true, .tool_call_timeout = std::chrono::seconds(30), .step = std::chrono::milliseconds(2)}}};
    std::string base;
    std::string tunnel_url;

    void SetUp() override
    {
        stand_ins.start();
        base = stand_ins.router_url();
        // Everything after the double slash of the router's address, host and port, is reused, so
        // the tunnel goes to the same port as the REST calls.
        tunnel_url = "ws://" + base.substr(base.find("//") + 2) + std::string(si::TUNNEL_PATH);
    }

    std::string api(const std::string& task_id, const std::string& rest = {}) const
    {
        return base + "/api/v1/chat/tasks/" + task_id + rest;
    }

    std::string create_task()
    {
        CurlResult r = post_json(base + "/api/v1/chat/tasks",
                                 json::object{{"model_id", "model-small"}, {"workspace_id", "ws-1"}, {"mcp_os_url", ""}});
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        // Without a task_id in the answer, at() throws and the test fails there.
        EXPECT_EQ(r.status, 200) << r.body;
        return std::string(r.json().at("task_id").as_string());
    }

    std::string send(const std::string& task_id, int mode, const std::string& text, bool execute_plan = false)
    {
        CurlResult r = post_json(api(task_id, "/messages"), json::object{{"text", text},
                                                                         {"permission_mode", mode},
                                                                         {"mcp_os_url", ""},
                                                                         {"model_id", "model-small"},
                                                                         {"execute_approved_plan", execute_plan}});
        EXPECT_EQ(r.status, 200) << r.body;
        return std::string(r.json().at("run_id").as_string());
    }

    // The whole stream from `after_seq` until the router ends it.
    Stream read_stream(const std::string& task_id, std::int64_t after_seq = 0)
    {
        // curl's -N turns off output buffering. The call blocks until the router closes the
        // stream, so it can't be used while a run still waits for something from the test.
        CurlResult r = curl({"-N", api(task_id, "/events/stream?after_seq=" + std::to_string(after_seq))}, 60);
        EXPECT_EQ(r.exit_code, 0) << r.body;
        return parse_stream(r.body);
    }

    json::object get(const std::string& url) { return curl({url}).json().as_object(); }

    // Waits (bounded) until the run's bubble asks for permission.
    std::string wait_for_permission(const std::string& task_id, const std::string& run_id)
    {
        // 1000 tries with 10 ms between them allow at least 10 s before giving up.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            json::object peek = get(api(task_id, "/bubbles/" + run_id));
            // One side of the conditional is a temporary, so the result is a copy, and the
            // reference keeps it alive for the loop body. The empty array stands for a bubble that
            // doesn't have the field yet.
            const json::array& pending = peek.at("bubble").as_object().contains("pendingPermissions")
                                             ? peek.at("bubble").at("pendingPermissions").as_array()
                                             : json::array{};
            if (!pending.empty()) return std::string(pending[0].at("permissionRequestId").as_string());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Marks the test as failed without ending it; the caller goes on with an empty id.
        ADD_FAILURE() << "no permission request";
        return {};
    }

    // The last tool card of a bubble.
    static json::object card_of(const json::object& bubble)
    {
        // Needs a bubble with at least one card, as back() on an empty array is undefined.
        return bubble.at("toolCalls").as_array().back().as_object();
    }
};

// Counts from 1, so it suits a stream read from the start: the event at index 2 must have seq 3. A
// stream read from a later after_seq wouldn't pass.
void expect_contiguous(const std::vector<json::object>& events)
{
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i].at("seq").as_int64(), static_cast<std::int64_t>(i + 1)) << common::dumps(events[i]);
}

TEST_F(DemoAgentIntegration, OneMessagePlaysTheWholeRunAndTheReadsAgree)
{
    const std::string t = create_task();
    // Bound before the message is sent; with no connection bound to the task, call_tool would end
    // the run as failed.
    TunnelClient client(tunnel_url, t, Answer::Result, OUTPUT);
    const std::string r = send(t, 2, "What is in my workspace?");
    Stream stream = read_stream(t);
    // Joined first, so that the client is done recording requests and watch events when they are
    // read below.
    client.join();

    // The tool call: task, run, server and LS on the workspace root.
    ASSERT_EQ(client.rpc_requests.size(), 1u);
    const json::object& call = client.rpc_requests[0];
    EXPECT_EQ(call.at("task_id").as_string(), t);
    EXPECT_EQ(call.at("run_id").as_string(), r);
    EXPECT_EQ(call.at("server_id").as_string(), "os");
    EXPECT_EQ(call.at("jsonrpc").at("method").as_string(), "tools/call");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(call.at("jsonrpc").at("params"), (json::object{{"name", "LS"}, {"arguments", json::object{{"path", "."}}}}));

    // The stream: the sequence in order, seq rising by one, then terminal.
    const auto& events = stream.events;
    // Fatal, because the fixed indexes below need these events to exist.
    ASSERT_GE(events.size(), 8u);
    expect_contiguous(events);
    for (const auto& e : events) EXPECT_EQ(e.at("run_id").as_string(), r);
    EXPECT_EQ(kind_of(events[0]), "user");
    EXPECT_EQ(events[0].at("item").at("text").as_string(), "What is in my workspace?");
    EXPECT_EQ(events[0].at("item").at("kind").as_string(), "user");
    EXPECT_EQ(kind_of(events[1]), "status");
    EXPECT_EQ(events[1].at("text").as_string(), "running");
    EXPECT_TRUE(events[1].at("busy").as_bool());
    std::vector<std::string> kinds;
    std::vector<std::string> card_statuses;
    std::string answer;
    for (const auto& e : events) {
        kinds.push_back(kind_of(e));
        if (kind_of(e) == "bubble" && !e.at("bubble").at("toolCalls").as_array().empty()) {
            std::string status(card_of(e.at("bubble").as_object()).at("status").as_string());
            // Repeats are folded: the completed card is in a patch and again in the final bubble,
            // but its status is listed once.
            if (card_statuses.empty() || card_statuses.back() != status) card_statuses.push_back(status);
        }
        if (kind_of(e) == "delta") answer += e.at("text").as_string();
    }
    // Index of the first event of a kind, or the number of events when there is none.
    auto first = [&](const std::string& kind) { return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin(); };
    EXPECT_LT(first("status"), first("thinking"));
    EXPECT_LT(first("thinking"), first("bubble"));
    EXPECT_LT(first("bubble"), first("delta"));
    EXPECT_LT(first("delta"), first("todo"));
    EXPECT_EQ(card_statuses, (std::vector<std::string>{"Выполняется", "Завершено"}));
    // The agent quotes the first line of the output, so README.md must be in the joined deltas and
    // src/, the second line, must not.
    EXPECT_NE(answer.find("README.md"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("src/"), std::string::npos) << answer;
    EXPECT_TRUE(events[first("todo")].at("todo_updated").as_bool());

    // finish sends the final bubble and then the ending status, so the bubble is next to last.
    const json::object& final_event = events[events.size() - 2];
    EXPECT_EQ(kind_of(final_event), "bubble");
    EXPECT_TRUE(final_event.at("done").as_bool());
    const json::object& final_bubble = final_event.at("bubble").as_object();
    EXPECT_TRUE(final_bubble.at("isDone").as_bool());
    json::object card = card_of(final_bubble);
    EXPECT_TRUE(card.at("ok").as_bool());
    // OUTPUT has 715 characters: 10 for the first line with its newline, 5 for the second and 700
    // x. The preview is the first 500 with no ellipsis added, unlike a cut argument.
    EXPECT_EQ(card.at("result").at("preview").as_string(), OUTPUT.substr(0, si::CARD_TEXT_LIMIT));
    EXPECT_EQ(kind_of(events.back()), "status");
    EXPECT_EQ(events.back().at("text").as_string(), "succeeded");
    EXPECT_FALSE(events.back().at("busy").as_bool());
    // With seq starting at 1 and no gaps, the last seq equals the number of events.
    EXPECT_EQ(stream.ending, (json::object{{"done", true}, {"reason", "terminal"}, {"last_seq", static_cast<std::int64_t>(events.size())}}));

    // The tunnel watch saw the same events and the same ending.
    EXPECT_EQ(client.watch_events, events);
    EXPECT_EQ(client.watch_end.at("reason").as_string(), "terminal");

    // REST reads after the run agree with the stream.
    json::object task = get(api(t)).at("task").as_object();
    // The end of the run must clear the task's active run and turn the run's status into the
    // task's.
    EXPECT_EQ(task.at("active_run_id").as_string(), "");
    EXPECT_EQ(task.at("status").as_string(), "TASK_STATUS_SUCCEEDED");
    json::object peek = get(api(t, "/bubbles/" + r));
    EXPECT_EQ(peek.at("bubble"), final_bubble);
    EXPECT_EQ(peek.at("item").at("seq"), final_event.at("seq"));
    json::array items = get(api(t, "/transcript?include_events=true")).at("items").as_array();
    // One item for the user's message and one for the agent's bubble; patches, deltas and status
    // events don't add items of their own.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], events[0].at("item"));
    EXPECT_EQ(items[1].at("bubble"), final_bubble);
    json::array calls = get(api(t, "/tool-calls?run_id=" + r)).at("tool_calls").as_array();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].at("tool_call_id"), card.at("toolCallId"));
    // The stored call has the whole output, where the card has the 500 character preview.
    EXPECT_EQ(calls[0].at("result").at("text").as_string(), OUTPUT);
    EXPECT_EQ(get(api(t, "/todo")).at("items"), events[first("todo")].at("payload").at("items"));
    json::array parts = get(api(t, "/context")).at("parts").as_array();
    EXPECT_EQ(parts.back().at("id"), card.at("toolCallId"));
}

TEST_F(DemoAgentIntegration, NewSubscriptionsReplayTheFinalBubbleThenEndCalmly)
{
    const std::string t = create_task();
    {
        // The block destroys this client before the later subscriptions are opened, so they start
        // from a finished run.
        TunnelClient client(tunnel_url, t, Answer::Result, OUTPUT);
        send(t, 2, "hello");
        read_stream(t);
    }
    const std::int64_t last = get(api(t, "/events?after_seq=0&limit=500")).at("last_seq").as_int64();

    // Nothing is newer than last, yet the final bubble is sent once more, which lets a late reader
    // show the finished state. The ending reason is "gate" here, against "terminal" for a stream
    // that carried the run's end.
    Stream again = read_stream(t, last);
    ASSERT_EQ(again.events.size(), 1u);
    EXPECT_EQ(kind_of(again.events[0]), "bubble");
    EXPECT_TRUE(again.events[0].at("done").as_bool());
    EXPECT_EQ(again.ending, (json::object{{"done", true}, {"reason", "gate"}, {"last_seq", last}}));

    // The same over a tunnel watch.
    TunnelClient watcher(tunnel_url, t, Answer::Result, OUTPUT, 0, last);
    watcher.join();
    EXPECT_EQ(watcher.watch_end.at("reason").as_string(), "gate");
    // Fatal, because back() on the next line needs an event.
    ASSERT_FALSE(watcher.watch_events.empty());
    EXPECT_EQ(watcher.watch_events.back(), again.events[0]);
}

TEST_F(DemoAgentIntegration, AskModeWaitsForTheAnswer)
{
    for (std::int64_t decision : {1, 2}) {
        SCOPED_TRACE(decision);
        const std::string t = create_task();
        TunnelClient client(tunnel_url, t, Answer::Result, OUTPUT);
        const std::string r = send(t, si::PERMISSION_MODE_ASK, "list it");
        // Polled through the bubble route, since reading the stream would block until the run
        // ends, and the run is waiting for this very answer.
        const std::string permission = wait_for_permission(t, r);
        EXPECT_EQ(client.tool_calls_seen(), 0);
        CurlResult resolved = post_json(api(t, "/permissions/resolve"), json::object{{"permission_request_id", permission},
                                                                                    {"decision", decision},
                                                                                    {"scope", 1}});
        ASSERT_EQ(resolved.status, 200) << resolved.body;
        // Read from the beginning after the answer was given, so it includes the permission event
        // that was sent earlier.
        Stream stream = read_stream(t);
        client.join();

        const auto& events = stream.events;
        expect_contiguous(events);
        auto permission_event = std::find_if(events.begin(), events.end(),
                                             [](const json::object& e) { return kind_of(e) == "permission"; });
        ASSERT_NE(permission_event, events.end());
        EXPECT_EQ(permission_event->at("bubble").at("pendingPermissions").as_array()[0].at("toolName").as_string(), "LS");
        json::object card = card_of(events[events.size() - 2].at("bubble").as_object());
        // ask_permission clears the request once it is settled, so the final bubble must not show
        // it as open.
        EXPECT_TRUE(events[events.size() - 2].at("bubble").at("pendingPermissions").as_array().empty());
        // Approved or refused, the run ends as succeeded; the card is what tells the two apart.
        EXPECT_EQ(events.back().at("text").as_string(), "succeeded");
        if (decision == si::PERMISSION_DECISION_APPROVE) {
            EXPECT_EQ(client.rpc_requests.size(), 1u);
            EXPECT_EQ(card.at("status").as_string(), "Завершено");
        } else {
            // A refused run finishes inside ask_permission, so no tools/call may reach the client.
            EXPECT_TRUE(client.rpc_requests.empty());
            EXPECT_EQ(card.at("status").as_string(), "Ошибка");
            EXPECT_EQ(card.at("result").at("preview").as_string(), "denied by the user");
        }
    }
}

TEST_F(DemoAgentIntegration, PlanModeWritesAPlanThatALaterMessageExecutes)
{
    const std::string t = create_task();
    TunnelClient client(tunnel_url, t, Answer::Result, OUTPUT, 2);
    const std::string planning = send(t, si::PERMISSION_MODE_PLAN, "tidy up");
    Stream planned = read_stream(t);
    // plan_updated is the field by which emit_plan's events can be told from the others.
    auto plan_event = std::find_if(planned.events.begin(), planned.events.end(),
                                   [](const json::object& e) { return e.contains("plan_updated"); });
    ASSERT_NE(plan_event, planned.events.end());
    json::object plan = get(api(t, "/plan"));
    EXPECT_EQ(plan.at("plan"), plan_event->at("payload").at("plan"));
    EXPECT_EQ(plan.at("plan").at("status").as_string(), "draft");
    const std::string execute(plan.at("execute_user_message").as_string());
    EXPECT_FALSE(execute.empty());
    EXPECT_EQ(planned.events.back().at("text").as_string(), "succeeded");
    // Planning ends with the draft, before the step that would call the tool.
    EXPECT_EQ(client.tool_calls_seen(), 0);

    // Sent without text, so the user row has to show the plan's execute message, which is compared
    // further down.
    const std::string executing = send(t, 2, "", true);
    // Continues from the end of the planning run. Its final bubble is replayed at index 0, which
    // puts the new run's user row at index 1.
    Stream executed = read_stream(t, planned.ending.at("last_seq").as_int64());
    client.join();
    ASSERT_EQ(client.rpc_requests.size(), 1u);
    // The one tool call belongs to the executing run, not to the planning one.
    EXPECT_EQ(client.rpc_requests[0].at("run_id").as_string(), executing);
    // The replayed final bubble of the planning run comes first.
    ASSERT_GE(executed.events.size(), 3u);
    EXPECT_EQ(executed.events[0].at("run_id").as_string(), planning);
    EXPECT_EQ(executed.events[1].at("item").at("text").as_string(), execute);
    EXPECT_EQ(executed.events.back().at("text").as_string(), "succeeded");
    json::object done_plan = get(api(t, "/plan")).at("plan").as_object();
    // The executing run sends the plan twice, first as executing and then as completed, and the
    // router must hand out the later one.
    EXPECT_EQ(done_plan.at("status").as_string(), "completed");
    EXPECT_EQ(done_plan.at("executed_run_id").as_string(), executing);
}

// Runs that end early: cancelled while the tool call is out, a task bound on
// no connection, a tool call nobody answers. Each ends with a final bubble
// and its status, and the stand-in serves on.
TEST_F(DemoAgentIntegration, RunsThatEndEarlyStillEndWithAFinalBubble)
{
    {
        SCOPED_TRACE("cancel");
        const std::string t = create_task();
        TunnelClient client(tunnel_url, t, Answer::Silent, OUTPUT);
        const std::string r = send(t, 2, "go");
        // Waits up to 1000 times 10 ms until the client has seen the call. Cancelling earlier
        // could catch the run while it is still thinking, with no card to check.
        for (int attempt = 0; attempt < 1000 && client.tool_calls_seen() == 0; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(client.tool_calls_seen(), 1);
        CurlResult cancelled = curl({"-X", "POST", api(t, "/cancel")});
        EXPECT_EQ(cancelled.status, 200) << cancelled.body;
        // Opened after the run has ended; the earlier events must still be there, numbered from 1.
        Stream stream = read_stream(t);
        client.join();
        expect_contiguous(stream.events);
        EXPECT_EQ(stream.events.back().at("text").as_string(), "cancelled");
        json::object card = card_of(stream.events[stream.events.size() - 2].at("bubble").as_object());
        // cancel turns the running card into a failed one before the final bubble is built.
        EXPECT_EQ(card.at("status").as_string(), "Ошибка");
        EXPECT_EQ(get(api(t)).at("task").at("status").as_string(), "TASK_STATUS_CANCELLED");
    }
    {
        SCOPED_TRACE("unbound");
        const std::string t = create_task();
        // No client is bound here, so the call comes back as Unbound. call_tool then sends an
        // error event naming the task and fails both the card and the run.
        send(t, 2, "go");
        Stream stream = read_stream(t);
        expect_contiguous(stream.events);
        auto error = std::find_if(stream.events.begin(), stream.events.end(),
                                  [](const json::object& e) { return kind_of(e) == "error"; });
        ASSERT_NE(error, stream.events.end());
        EXPECT_NE(std::string(error->at("message").as_string()).find(t), std::string::npos);
        EXPECT_EQ(stream.events.back().at("text").as_string(), "failed");
        EXPECT_EQ(card_of(stream.events[stream.events.size() - 2].at("bubble").as_object()).at("status").as_string(),
                  "Ошибка");
    }
    {
        SCOPED_TRACE("unanswered");
        // 200 ms in place of 30 s keeps the wait for the silent client short. Fields left out,
        // here permission_timeout, take the defaults of DemoOptions.
        stand_ins.set_demo_options({.enabled = true,
                                    .tool_call_timeout = std::chrono::milliseconds(200),
                                    .step = std::chrono::milliseconds(2)});
        const std::string t = create_task();
        TunnelClient client(tunnel_url, t, Answer::Silent, OUTPUT);
        send(t, 2, "go");
        Stream stream = read_stream(t);
        client.join();
        EXPECT_EQ(client.rpc_requests.size(), 1u);
        json::object card = card_of(stream.events[stream.events.size() - 2].at("bubble").as_object());
        EXPECT_EQ(card.at("status").as_string(), "Ошибка");
        // The preview gives the reason, which separates a timeout from the other failures that
        // share the same card status.
        EXPECT_NE(std::string(card.at("result").at("preview").as_string()).find("unanswered"), std::string::npos);
        EXPECT_EQ(stream.events.back().at("text").as_string(), "failed");
    }
    // The same server must still answer after the three early endings.
    EXPECT_EQ(curl({base + "/health"}).status, 200);
}

TEST_F(DemoAgentIntegration, BadInputIsRefusedOrIgnoredAndTheRunGoesOn)
{
    // Posted directly, because send expects status 200 and a run id, and a message to an unknown
    // task gets neither.
    CurlResult unknown = post_json(api("no-such-task", "/messages"), json::object{{"text", "hi"},
                                                                                  {"permission_mode", 2},
                                                                                  {"mcp_os_url", ""},
                                                                                  {"model_id", ""},
                                                                                  {"execute_approved_plan", false}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":{"message":"task not found"}})");

    const std::string t = create_task();
    // This client answers with unusable data before the real result. The call has to stay open
    // through that, so the card still completes and the run succeeds.
    TunnelClient client(tunnel_url, t, Answer::JunkThenResult, OUTPUT);
    send(t, 2, "go");
    Stream stream = read_stream(t);
    client.join();
    json::object card = card_of(stream.events[stream.events.size() - 2].at("bubble").as_object());
    EXPECT_EQ(card.at("status").as_string(), "Завершено");
    EXPECT_EQ(card.at("result").at("preview").as_string(), OUTPUT.substr(0, si::CARD_TEXT_LIMIT));
    EXPECT_EQ(stream.events.back().at("text").as_string(), "succeeded");
}

TEST_F(DemoAgentIntegration, ErrorResultFailsTheCardButNotTheRun)
{
    const std::string t = create_task();
    TunnelClient client(tunnel_url, t, Answer::ErrorResult, "path not found: .\nmore");
    send(t, 2, "go");
    Stream stream = read_stream(t);
    client.join();
    json::object card = card_of(stream.events[stream.events.size() - 2].at("bubble").as_object());
    EXPECT_EQ(card.at("status").as_string(), "Ошибка");
    EXPECT_FALSE(card.at("ok").as_bool());
    EXPECT_EQ(stream.events.back().at("text").as_string(), "succeeded");
}

TEST(DemoCardArgs, LongValuesAreCutAndDiffsLeftOut)
{
    // 600 characters against a limit of 500: the expected value is 500 of them plus the ellipsis.
    // The number must pass unchanged, and the two diff fields must be gone.
    const std::string long_value(600, 'a');
    json::object slim = si::slim_card_args(
        json::object{{"path", "x.txt"}, {"old_string", "a"}, {"new_string", "b"}, {"command", long_value}, {"limit", 3}});
    std::string cut(500, 'a');
    cut += "…";
    EXPECT_EQ(slim, (json::object{{"path", "x.txt"}, {"command", cut}, {"limit", 3}}));
}

// The sign-in page at the device answer's verification address approves the
// code when opened; until then, in demo mode, polls are pending.
TEST(DemoSignInIntegration, VerificationPageApprovesTheCode)
{
    // Ten minutes is far longer than the test takes, so the approval checked below must come from
    // opening the page and not from the delay.
    si::StandIns stand_ins{si::StandInsOptions{.identity = {.auto_approve_after = std::chrono::minutes(10)},
                                               .demo = {.enabled = true}}};
    stand_ins.start();
    const std::string issuer = stand_ins.identity_issuer();
    CurlResult device = curl({"-d", "client_id=plimo", issuer + std::string(si::DEVICE_PATH)});
    ASSERT_EQ(device.status, 200) << device.body;
    json::object answer = device.json().as_object();
    // The polling form of the OAuth device flow. The same string is posted before and after the
    // approval, so the page visit is what changes the answer.
    const std::string poll_form = "grant_type=urn:ietf:params:oauth:grant-type:device_code&client_id=plimo&device_code=" +
                                  std::string(answer.at("device_code").as_string());
    // In the device flow a poll before approval gets an error answer, and authorization_pending
    // tells the client to keep polling.
    CurlResult pending = curl({"-d", poll_form, issuer + std::string(si::TOKEN_PATH)});
    EXPECT_EQ(pending.status, 400);
    EXPECT_EQ(pending.json().at("error").as_string(), "authorization_pending");

    // Opened without a code, the page must offer a field for typing it in and must not fail.
    CurlResult form = curl({std::string(answer.at("verification_uri").as_string())});
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("user_code"), std::string::npos);
    // A code that was not handed out is answered 404, not taken as an approval.
    EXPECT_EQ(curl({std::string(answer.at("verification_uri").as_string()) + "?user_code=NOPE-NOPE"}).status, 404);
    // The complete address already carries the user code, so opening it is enough to approve.
    CurlResult opened = curl({std::string(answer.at("verification_uri_complete").as_string())});
    EXPECT_EQ(opened.status, 200) << opened.body;

    CurlResult token = curl({"-d", poll_form, issuer + std::string(si::TOKEN_PATH)});
    EXPECT_EQ(token.status, 200) << token.body;
    EXPECT_TRUE(token.json().as_object().contains("access_token"));
}

TEST(DemoSignInIntegration, UnopenedCodeIsApprovedAfterTheDelay)
{
    // With a delay of zero the code is approved by the time of the first poll, although nobody
    // opens the page.
    si::StandIns stand_ins{si::StandInsOptions{.identity = {.auto_approve_after = std::chrono::milliseconds(0)},
                                               .demo = {.enabled = true}}};
    stand_ins.start();
    const std::string issuer = stand_ins.identity_issuer();
    json::object answer = curl({"-d", "client_id=plimo", issuer + std::string(si::DEVICE_PATH)}).json().as_object();
    // Unlike the form in the previous test, this poll leaves out client_id, and it must be
    // answered with 200 all the same.
    CurlResult token = curl({"-d",
                             "grant_type=urn:ietf:params:oauth:grant-type:device_code&device_code=" +
                                 std::string(answer.at("device_code").as_string()),
                             issuer + std::string(si::TOKEN_PATH)});
    EXPECT_EQ(token.status, 200) << token.body;
}

} // namespace
