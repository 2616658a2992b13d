#include "stand_ins/router/router.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <boost/json/array.hpp>

#include "stand_ins/stand_ins.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"

namespace si = plimo::stand_ins;
namespace json = boost::json;
namespace common = quorv_ai_agent_vyn::common;
using stand_in_test::curl;
using stand_in_test::CurlResult;
using stand_in_test::post_json;

namespace {

// Names of an object's members, in order.
std::vector<std::string> keys(const json::value& v)
{
    std::vector<std::string> out;
    // as_object throws when the value is not an object. Boost.JSON keeps members in insertion
    // order, so comparing two results of this function also compares the order in which members
    // were sent.
    for (const auto& [k, _] : v.as_object()) out.emplace_back(k);
    return out;
}

// GoogleTest builds a new fixture for each test, so each one has its own StandIns object and no
// queued answer or delay has to be undone at the end of a test.
struct RouterIntegration : ::testing::Test {
    si::StandIns stand_ins;
    std::string base;

    void SetUp() override
    {
        stand_ins.start();
        base = stand_ins.router_url();
    }

    std::string create_task(const std::string& workspace = "ws-1")
    {
        // mcp_os_url is sent even though it is empty: a create call without that member is refused
        // with 400, as the refusal test checks.
        CurlResult r = post_json(base + "/api/v1/chat/tasks",
                                 json::object{{"model_id", "model-small"}, {"workspace_id", workspace}, {"mcp_os_url", ""}});
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns a string. A refused call still ends the test, since reading
        // task_id then throws.
        EXPECT_EQ(r.status, 200) << r.body;
        return std::string(r.json().at("task_id").as_string());
    }

    // The last request the router recorded.
    si::RecordedRequest last() const { return stand_ins.requests(si::Service::Router).back(); }
};

TEST_F(RouterIntegration, HealthSetsTheAffinityCookieUnlessTheClientHoldsIt)
{
    // "-D -" writes the response headers to standard output and "-o /dev/null" discards the body,
    // so fresh.body holds the headers here.
    CurlResult fresh = curl({"-D", "-", "-o", "/dev/null", base + "/health"});
    EXPECT_EQ(fresh.status, 200);
    EXPECT_NE(fresh.body.find("Set-Cookie: vyn-mcp-router-affinity=pod-a; Path=/"), std::string::npos) << fresh.body;

    // The client now presents the cookie itself, and the answer must not carry a Set-Cookie header
    // of any name.
    CurlResult pinned =
        curl({"-D", "-", "-o", "/dev/null", "-H", "Cookie: vyn-mcp-router-affinity=pod-a", base + "/health"});
    EXPECT_EQ(pinned.status, 200);
    EXPECT_EQ(pinned.body.find("Set-Cookie"), std::string::npos) << pinned.body;
}

// Every unary call of the chat API: the router answers it with the members
// its callers read, and records method, path, query and body as sent.
TEST_F(RouterIntegration, EveryChatCallAnswersWithTheMembersItsCallersRead)
{
    // The task and run ids are needed before the table below is built, because its paths and
    // queries contain them.
    const std::string t = create_task();
    // Sends the message with its optional members too: the other tests leave out attachments and
    // connection_id and still get a run_id.
    CurlResult sent = post_json(base + "/api/v1/chat/tasks/" + t + "/messages",
                                json::object{{"text", "hi"},
                                             {"permission_mode", 2},
                                             {"mcp_os_url", ""},
                                             {"model_id", ""},
                                             {"execute_approved_plan", false},
                                             {"attachments", json::array{json::object{{"name", "a.txt"}}}},
                                             {"connection_id", "conn-1"}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    const std::string r(sent.json().at("run_id").as_string());
    const std::string api = base + "/api/v1/chat";

    // One row of the table. A body of nullopt means that nothing is sent and that the recorded
    // body must be empty. answer_members lists names that must be present, and further members in
    // the answer are allowed; an empty list, as for the context call, leaves just the status to
    // check.
    struct Case {
        std::string method;
        std::string path;
        std::string query;
        std::optional<json::object> body;
        std::vector<std::string> answer_members;
    };
    // The order of the rows matters. cancel stands before rebind-mcp, because a rebind is refused
    // with 409 while a run is active, and DELETE stands last, because the rows above it need the
    // task to exist.
    const Case cases[] = {
        {"GET", "/api/v1/chat/models", "", {}, {"models", "default_model_id"}},
        {"GET", "/api/v1/billing/summary", "", {}, {"ok", "period", "subscription", "usage"}},
        {"GET", "/api/v1/user/info", "", {}, {"user"}},
        {"GET", "/api/v1/chat/tasks/" + t, "", {}, {"task"}},
        {"GET", "/api/v1/chat/runs/" + r, "", {}, {"run"}},
        {"GET", "/api/v1/chat/tasks/" + t + "/todo", "", {}, {"items"}},
        {"GET", "/api/v1/chat/tasks/" + t + "/plan", "", {}, {"plan", "execute_user_message"}},
        {"GET", "/api/v1/chat/tasks", "workspace_id=ws-1&limit=50", {}, {"tasks"}},
        {"GET", "/api/v1/chat/tasks", "workspace_id=&limit=50", {}, {"tasks"}},
        {"GET", "/api/v1/chat/tasks/" + t + "/messages", "include_subagents=false&run_id=" + r, {}, {"messages"}},
        {"GET", "/api/v1/chat/tasks/" + t + "/events", "after_seq=0&limit=500", {}, {"events"}},
        {"GET", "/api/v1/chat/tasks/" + t + "/tool-calls", "", {}, {"tool_calls"}},
        {"GET", "/api/v1/chat/tasks/" + t + "/tool-calls", "run_id=" + r, {}, {"tool_calls"}},
        {"GET", "/api/v1/chat/tasks/" + t + "/transcript", "include_events=true&after_seq=7", {},
         {"items", "max_seq", "ui_schema_version"}},
        {"GET", "/api/v1/chat/tasks/" + t + "/bubbles/" + r, "", {}, {"bubble", "item"}},
        {"GET", "/api/v1/chat/tasks/" + t + "/context", "", {}, {}},
        {"POST", "/api/v1/chat/tasks/" + t + "/permissions/resolve", "",
         json::object{{"permission_request_id", "p1"}, {"decision", 2}, {"scope", 1}}, {"ok"}},
        {"POST", "/api/v1/chat/tasks/" + t + "/permissions/resolve", "",
         json::object{{"permission_request_id", "p1"}, {"decision", 1}, {"scope", 3}, {"tool_call_id", "tc"}},
         {"ok"}},
        {"POST", "/api/v1/chat/tasks/" + t + "/cancel", "", {}, {"ok"}},
        {"POST", "/api/v1/chat/tasks/" + t + "/rebind-mcp", "", json::object{{"mcp_os_url", "http://w/mcp"}}, {"ok"}},
        {"POST", "/api/v1/register", "",
         json::object{{"task_id", t}, {"connection_id", "c"}, {"platform", "linux"}, {"shell", "bash"}}, {"ok"}},
        {"DELETE", "/api/v1/chat/tasks/" + t, "", {}, {"ok"}},
    };
    for (const auto& c : cases) {
        std::string url = base + c.path + (c.query.empty() ? "" : "?" + c.query);
        std::vector<std::string> args = {"-X", c.method, url};
        // Without a body curl gets just -X, so the POST to cancel goes out with no data and no
        // JSON content type.
        if (c.body) {
            args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", common::dumps(*c.body)});
        }
        CurlResult res = curl(args);
        // ASSERT stops at the first row that fails, since later rows depend on the state that
        // earlier ones leave behind.
        ASSERT_EQ(res.status, 200) << c.method << " " << url << ": " << res.body;
        json::value answer = res.json();
        for (const auto& member : c.answer_members)
            EXPECT_TRUE(answer.as_object().contains(member)) << c.path << " lacks " << member << ": " << res.body;

        // curl has returned and no other client is running, so the last recorded request is the
        // one made by this row.
        si::RecordedRequest seen = last();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.path, c.path);
        // The recorded query has no question mark and keeps empty values: "workspace_id=&limit=50"
        // must come back exactly so.
        EXPECT_EQ(seen.query, c.query);
        if (c.body) {
            // Compares member names and their order, not the values.
            EXPECT_EQ(keys(seen.json()), keys(*c.body)) << c.path;
        } else {
            EXPECT_TRUE(seen.body.empty()) << c.path;
        }
    }
    // The last call deleted the task.
    EXPECT_FALSE(stand_ins.task(t).has_value());
}

TEST_F(RouterIntegration, ListTasksFiltersByWorkspaceAndLimit)
{
    // Three tasks are created in the order a, b and a third one in ws-a again, so that both the
    // filter and the order of the list show in the answers.
    const std::string a = create_task("ws-a");
    const std::string b = create_task("ws-b");
    create_task("ws-a");
    json::value mine = curl({base + "/api/v1/chat/tasks?workspace_id=ws-a&limit=50"}).json();
    // ASSERT guards the unchecked index on the next line. Finding a, the older of the two, at
    // index 1 shows that the newest task comes first.
    ASSERT_EQ(mine.at("tasks").as_array().size(), 2u);
    EXPECT_EQ(mine.at("tasks").as_array()[1].at("task_id").as_string(), a);
    // An empty workspace_id selects tasks of all workspaces. With a limit of 1 that leaves the
    // newest, which is the third task and so not b.
    json::value one = curl({base + "/api/v1/chat/tasks?workspace_id=&limit=1"}).json();
    ASSERT_EQ(one.at("tasks").as_array().size(), 1u);
    EXPECT_NE(one.at("tasks").as_array()[0].at("task_id").as_string(), b);
}

TEST_F(RouterIntegration, RunLifecycleShowsInTaskRunAndBubble)
{
    const std::string t = create_task();
    CurlResult sent = post_json(base + "/api/v1/chat/tasks/" + t + "/messages",
                                json::object{{"text", "go"},
                                             {"permission_mode", 1},
                                             {"mcp_os_url", ""},
                                             {"model_id", ""},
                                             {"execute_approved_plan", false}});
    const std::string r(sent.json().at("run_id").as_string());
    json::value task = curl({base + "/api/v1/chat/tasks/" + t}).json().at("task");
    EXPECT_EQ(task.at("status").as_string(), "TASK_STATUS_RUNNING");
    EXPECT_EQ(task.at("active_run_id").as_string(), r);
    EXPECT_TRUE(curl({base + "/api/v1/chat/runs/" + r}).json().at("run").at("started_at").is_int64());
    // The bubble can be read although no bubble event was pushed for this run; it is simply not
    // done yet.
    EXPECT_FALSE(curl({base + "/api/v1/chat/tasks/" + t + "/bubbles/" + r}).json().at("bubble").at("isDone").as_bool());

    // Finishing the run is the one change between the two sets of checks, so the differences below
    // follow from it.
    ASSERT_TRUE(stand_ins.finish_run(r, "succeeded"));
    // The task is fetched again because the parsed value is a snapshot and does not follow the
    // router's state.
    task = curl({base + "/api/v1/chat/tasks/" + t}).json().at("task");
    EXPECT_EQ(task.at("status").as_string(), "TASK_STATUS_SUCCEEDED");
    // With no run active the member stays in the answer as an empty string, so callers can read it
    // without testing for its presence.
    EXPECT_EQ(task.at("active_run_id").as_string(), "");
    EXPECT_TRUE(curl({base + "/api/v1/chat/tasks/" + t + "/bubbles/" + r}).json().at("bubble").at("isDone").as_bool());
}

// A restart forgets runs and events; renumbered, a stream from an old cursor
// is told the numbers are behind it.
TEST_F(RouterIntegration, ARestartForgetsTheRunsAndMayStartTheNumbersAgain)
{
    const std::string t = create_task();
    CurlResult sent = post_json(base + "/api/v1/chat/tasks/" + t + "/messages",
                                json::object{{"text", "go"},
                                             {"permission_mode", 1},
                                             {"mcp_os_url", ""},
                                             {"model_id", ""},
                                             {"execute_approved_plan", false}});
    const std::string r(sent.json().at("run_id").as_string());
    // The three events take the numbers 1, 2 and 3, which the checks after each restart build on.
    for (int i = 0; i < 3; ++i) stand_ins.push_event(t, json::object{{"kind", "text"}, {"n", i}});

    // Without "renumber" the restart drops the run but keeps counting: the next event gets 4.
    EXPECT_EQ(post_json(base + "/_stand_in/router/restart", json::object{}).status, 200);
    EXPECT_EQ(curl({base + "/api/v1/chat/tasks/" + t}).json().at("task").at("active_run_id").as_string(), "");
    EXPECT_EQ(curl({base + "/api/v1/chat/runs/" + r}).status, 404);
    // The peek at a bubble is refused as well, because the run it belongs to is gone.
    EXPECT_EQ(curl({base + "/api/v1/chat/tasks/" + t + "/bubbles/" + r}).status, 404);
    EXPECT_EQ(stand_ins.push_event(t, json::object{{"kind", "text"}}), 4);  // the numbers go on

    // With "renumber" set, numbering starts again and the next event gets 1.
    EXPECT_EQ(post_json(base + "/_stand_in/router/restart", json::object{{"renumber", true}}).status, 200);
    EXPECT_EQ(stand_ins.push_event(t, json::object{{"kind", "text"}}), 1);
    // The cursor 4 was valid before the renumbering but now lies beyond the last number, 1. The
    // router answers with one resync message and ends the stream, so curl returns by itself; the
    // 30 seconds are just an upper bound.
    CurlResult streamed = curl({"-N", base + "/api/v1/chat/tasks/" + t + "/events/stream?after_seq=4"}, 30);
    EXPECT_EQ(streamed.body, "data: {\"done\":true,\"reason\":\"resync\",\"last_seq\":1}\n\n");
}

// Refusals carry {"error": {"message": ...}} with the texts callers match.
TEST_F(RouterIntegration, RefusalsUseTheRouterErrorShape)
{
    const std::string t = create_task();
    // Starts a run and leaves it active, so that the rebind-mcp call below meets a root run in
    // progress.
    post_json(base + "/api/v1/chat/tasks/" + t + "/messages",
              json::object{{"text", "go"}, {"permission_mode", 1}, {"mcp_os_url", ""}, {"model_id", ""},
                           {"execute_approved_plan", false}});
    // Holds the finished result of a call. The calls are made while the table is being
    // initialised, in the order of its rows, and the loop afterwards only compares.
    struct Case {
        CurlResult result;
        int status;
        std::string message_part;
    };
    const Case cases[] = {
        {curl({base + "/api/v1/chat/tasks/nope"}), 404, "not found"},
        {post_json(base + "/api/v1/chat/tasks/" + t + "/rebind-mcp", json::object{{"mcp_os_url", "u"}}), 409,
         "active root run in progress"},
        {curl({"-X", "POST", base + "/api/v1/chat/tasks/nope/cancel"}), 404, "not found"},
        // A member the call always sends is missing.
        {post_json(base + "/api/v1/chat/tasks", json::object{{"model_id", "m"}, {"workspace_id", "w"}}), 400,
         "mcp_os_url"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.status, c.status) << c.result.body;
        std::string message(c.result.json().at("error").at("message").as_string());
        // A substring is enough, so the wording around the part that callers match may change.
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    }
}

TEST_F(RouterIntegration, RequiredTokenAdmitsOnlySignedUnexpiredBearers)
{
    // The requirement is switched on while the router is already running and applies to the
    // requests that follow.
    stand_ins.set_require_token(true);
    const std::string url = base + "/api/v1/chat/models";
    EXPECT_EQ(curl({url}).status, 401);
    EXPECT_EQ(curl({"-H", "Authorization: Bearer forged.token.here", url}).status, 401);
    EXPECT_EQ(curl({"-H", "Authorization: Bearer " + stand_ins.mint_access_token(), url}).status, 200);
    // The health probe never needs one.
    EXPECT_EQ(curl({base + "/health"}).status, 200);
}

TEST_F(RouterIntegration, ScriptedAnswersAndFixturesReplaceTheDefaults)
{
    // A queued answer is used once: the first /health below gets the 502, the second gets the
    // normal 200 again.
    stand_ins.queue_answer({.path = "/health", .status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"});
    stand_ins.set_fixture(si::Fixture::Billing, "", "", json::object{{"ok", true}, {"plan", "team"}});
    CurlResult first = curl({base + "/health"});
    EXPECT_EQ(first.status, 502);
    EXPECT_EQ(first.body, "<html>bad gateway</html>");
    EXPECT_EQ(curl({base + "/health"}).status, 200);
    // The fixture replaces the whole default answer instead of being merged into it, so members
    // such as "usage" are absent. The text is compared byte for byte, including member order.
    EXPECT_EQ(curl({base + "/api/v1/billing/summary"}).body, R"({"ok":true,"plan":"team"})");

    // A delay far beyond the client's patience: the client gives up first.
    stand_ins.set_delay(si::Service::Router, "GET", "/api/v1/chat/models", std::chrono::seconds(60));
    // The second argument of curl is its time limit in seconds: 1 here against a delay of 60.
    EXPECT_EQ(curl({base + "/api/v1/chat/models"}, 1).exit_code, 28); // curl: operation timed out
    // A delay stays in force until it is changed. Without this reset the next call would also wait
    // for 60 seconds.
    stand_ins.set_delay(si::Service::Router, "GET", "/api/v1/chat/models", std::chrono::milliseconds(0));
    EXPECT_EQ(curl({base + "/api/v1/chat/models"}).status, 200);
}

// The stream written by the router, read by curl: events after the cursor,
// live events, then the done message, and the body ends.
TEST_F(RouterIntegration, EventStreamDeliversAfterTheCursorThenLiveThenDone)
{
    const std::string t = create_task();
    // These events carry n 0 to 2 and get seq 1 to 3. A cursor of 1 skips the first, so the stream
    // starts with n 1, seq 2.
    for (int i = 0; i < 3; ++i) stand_ins.push_event(t, json::object{{"kind", "text"}, {"n", i}});
    CurlResult streamed;
    // curl blocks until the stream ends, so it needs its own thread while this one pushes events.
    // The thread writes streamed, which must not be read before the join.
    std::thread reader([&] { streamed = curl({"-N", base + "/api/v1/chat/tasks/" + t + "/events/stream?after_seq=1"}, 30); });
    ASSERT_TRUE(stand_ins.recorder().wait_for_request(
        [](const si::RecordedRequest& r) { return r.path.ends_with("/events/stream"); }, std::chrono::seconds(10)));
    // It makes no difference whether the stream has subscribed yet: seq 4 lies after the cursor,
    // so the event is delivered either as history or live.
    EXPECT_EQ(stand_ins.push_event(t, json::object{{"kind", "live"}}), 4);
    // The request is recorded before the stream subscribes: end until the
    // stream has taken the message (bounded).
    std::size_t ended = 0;
    for (int attempt = 0; attempt < 500 && ended == 0; ++attempt) {
        // Returns how many streams took the message, and 0 means that none has subscribed yet.
        // With 500 attempts and 10 ms between them, the loop gives up after roughly five seconds.
        ended = stand_ins.end_streams(t, json::object{{"done", true}, {"reason", "terminal"}, {"last_seq", 4}});
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Joined before the ASSERT below, because a failed ASSERT returns from the test and destroying
    // a joinable std::thread terminates the process.
    reader.join();
    ASSERT_EQ(ended, 1u);
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.exit_code, 0);
    EXPECT_EQ(last().query, "after_seq=1");
    // Each event is wrapped in "event" and its seq follows the members that were pushed; the done
    // message is sent as given, without a wrapper.
    EXPECT_EQ(streamed.body, "data: {\"event\":{\"kind\":\"text\",\"n\":1,\"seq\":2}}\n\n"
                             "data: {\"event\":{\"kind\":\"text\",\"n\":2,\"seq\":3}}\n\n"
                             "data: {\"event\":{\"kind\":\"live\",\"seq\":4}}\n\n"
                             "data: {\"done\":true,\"reason\":\"terminal\",\"last_seq\":4}\n\n");
}

// A new subscription first re-sends, in the order the runs started, the last
// final bubble at or before its cursor of each of the task's finished runs:
// not another task's, not a run with none.
TEST_F(RouterIntegration, ASubscriptionReSendsTheFinishedRunsOfItsTaskInRunOrder)
{
    const std::string t = create_task();
    const std::string other = create_task();
    auto start = [&](const std::string& task) {
        CurlResult sent = post_json(base + "/api/v1/chat/tasks/" + task + "/messages",
                                    json::object{{"text", "go"},
                                                 {"permission_mode", 1},
                                                 {"mcp_os_url", ""},
                                                 {"model_id", ""},
                                                 {"execute_approved_plan", false}});
        return std::string(sent.json().at("run_id").as_string());
    };
    // Returns the seq of the pushed bubble, which the cursors and the expected lines below are
    // built from.
    auto bubble = [&](const std::string& task, const std::string& run, bool done, int n) {
        return stand_ins.push_event(task, json::object{{"kind", "bubble"}, {"run_id", run}, {"done", done},
                                                       {"bubble", json::object{{"n", n}}}});
    };
    // Declarators are initialised from left to right, so the runs start in the order r1 to r4. r2
    // belongs to the other task and must not show up in this task's stream.
    const std::string r1 = start(t), r2 = start(other), r3 = start(t), r4 = start(t);
    // In task t the bubbles get these numbers: r1 unfinished 1, r1 final 2, r3 final 3, r1 final
    // 4, r4 unfinished 5. The bubble of the other task is counted in that task's own log.
    bubble(t, r1, false, 0);
    const std::int64_t first_final = bubble(t, r1, true, 1);
    bubble(other, r2, true, 2);
    const std::int64_t r3_final = bubble(t, r3, true, 3);
    const std::int64_t second_final = bubble(t, r1, true, 4);
    // r4 never gets a final bubble, so it has nothing to re-send even after it is finished. From
    // here on this variable hides the fixture's last().
    const std::int64_t last = bubble(t, r4, false, 5);
    // With no run left active the stream has nothing to wait for and ends itself with the reason
    // "gate", so the test needs no end_streams.
    for (const std::string& r : {r1, r2, r3, r4}) ASSERT_TRUE(stand_ins.finish_run(r, "succeeded"));

    auto line = [](const std::string& run, int n, std::int64_t seq) {
        return "data: {\"event\":{\"kind\":\"bubble\",\"run_id\":\"" + run + "\",\"done\":true,\"bubble\":{\"n\":" +
               std::to_string(n) + "},\"seq\":" + std::to_string(seq) + "}}\n\n";
    };
    const std::string stream = base + "/api/v1/chat/tasks/" + t + "/events/stream?after_seq=";
    // From cursor 5 both final bubbles lie in the past. r1 comes first because it started first,
    // although its bubble has seq 4 and that of r3 has seq 3; the earlier final of r1, seq 2, is
    // left out.
    CurlResult caught_up = curl({"-N", stream + std::to_string(last)}, 30);
    EXPECT_EQ(caught_up.body, line(r1, 4, second_final) + line(r3, 3, r3_final) +
                                  "data: {\"done\":true,\"reason\":\"gate\",\"last_seq\":" + std::to_string(last) +
                                  "}\n\n");
    // From a cursor between the run's two finals: the earlier one, then the
    // events after the cursor.
    CurlResult behind = curl({"-N", stream + std::to_string(first_final)}, 30);
    // From cursor 2 the latest final of r1 is n 1. That of r3, seq 3, is not re-sent but arrives
    // as the first ordinary event after the cursor. The rest of the stream is left unchecked.
    EXPECT_TRUE(behind.body.starts_with(line(r1, 1, first_final) + "data: {\"event\":{\"kind\":\"bubble\",\"run_id\":\"" +
                                        r3 + "\""))
        << behind.body;
}

TEST_F(RouterIntegration, IdleEventStreamSendsKeepAliveComments)
{
    const std::string t = create_task();
    // Set before the stream opens and far below curl's limit of one second, so that several
    // comments fit into the time it listens.
    stand_ins.set_keepalive_interval(std::chrono::milliseconds(20));
    // curl ends the stream itself after a second; only the comments come.
    CurlResult r = curl({"-N", base + "/api/v1/chat/tasks/" + t + "/events/stream?after_seq=0"}, 1);
    EXPECT_EQ(r.exit_code, 28); // curl's "operation timed out"
    EXPECT_NE(r.body.find(": keep-alive\n\n"), std::string::npos);
    EXPECT_EQ(r.body.find("data:"), std::string::npos) << r.body;
}

// A scripted stream is written in the pieces the script cuts; with
// chunked transfer each piece is one chunk, as curl --raw shows.
TEST_F(RouterIntegration, ScriptedStreamIsCutAtTheChosenOffsetsAndEndsAsScripted)
{
    // The first message takes 22 bytes and ends with CRLF line ends, the second takes another 22
    // and ends with plain LF.
    const std::string body = "data: {\"event\": 1}\r\n\r\ndata: {\"done\": true}\n\n";
    // The offsets count from the start of the body. 3 falls inside the first "data" and 25 inside
    // the second, so the middle piece holds the end of one message and the start of the next.
    stand_ins.queue_stream("t-raw", {.body = body, .cut_at = {3, 25}, .ending = si::StreamScript::Ending::Close});
    CurlResult raw = curl({"--raw", "-N", base + "/api/v1/chat/tasks/t-raw/events/stream?after_seq=0"});
    EXPECT_EQ(raw.status, 200);
    // Builds one chunk as HTTP/1.1 chunked transfer writes it: the size in hexadecimal, CRLF, the
    // data, CRLF.
    auto chunk = [](const std::string& piece) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        return std::string(size) + "\r\n" + piece + "\r\n";
    };
    // The pieces are 3, 22 and 19 bytes long, so their size lines read 3, 16 and 13. The
    // zero-sized chunk at the end shows that the stream was closed properly.
    EXPECT_EQ(raw.body, chunk(body.substr(0, 3)) + chunk(body.substr(3, 22)) + chunk(body.substr(25)) + "0\r\n\r\n");

    // Drop cuts the connection without the final chunk, and the single newline leaves the message
    // itself unfinished too. What was written before the cut still reaches the client.
    stand_ins.queue_stream("t-raw", {.body = "data: {\"event\": 2}\n", .ending = si::StreamScript::Ending::Drop});
    CurlResult dropped = curl({"-N", base + "/api/v1/chat/tasks/t-raw/events/stream?after_seq=0"});
    EXPECT_EQ(dropped.exit_code, 18) << dropped.body; // curl: transfer closed with data outstanding
    EXPECT_NE(dropped.body.find("data: {\"event\": 2}\n"), std::string::npos);

    // A script can also refuse the stream with a status alone. Each queued script in this test
    // serves one request.
    stand_ins.queue_stream("t-raw", {.status = 401});
    CurlResult refused = curl({base + "/api/v1/chat/tasks/t-raw/events/stream?after_seq=0"});
    EXPECT_EQ(refused.status, 401);
}

} // namespace
