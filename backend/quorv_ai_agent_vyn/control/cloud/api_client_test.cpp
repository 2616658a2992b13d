// The chat API's unary calls against the stand-in router over real sockets:
// the exact request of every call (its log), the mapping of answers and
// failures to results and ApiError, and what is refused before sending.
#include "quorv_ai_agent_vyn/control/cloud/api_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/closed_port.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"

namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace ctl = quorv_ai_agent_vyn::control;
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

using Call = std::function<asio::awaitable<json::value>(ctl::ApiClient&)>;

class ApiClientIntegration : public vt::LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        router.emplace();
        client = make_client(router->url(), "tok");
    }
    void TearDown() override
    {
        on_loop([this] { client.reset(); });
        router.reset();
    }

    std::shared_ptr<ctl::ApiClient> make_client(const std::string& url, const std::string& token)
    {
        return on_loop([this, url, token] { return std::make_shared<ctl::ApiClient>(loop.executor(), url, token); });
    }

    // The call's result, or the ApiError it ended with.
    struct Result {
        std::optional<json::value> value;
        std::optional<ctl::ApiError> error;
    };
    Result run(const Call& call, std::shared_ptr<ctl::ApiClient> on = nullptr)
    {
        auto target = on ? on : client;
        return on_loop([target, call]() -> asio::awaitable<Result> {
            Result out;
            try {
                json::value v = co_await call(*target);
                out.value = std::move(v);
            } catch (const ctl::ApiError& e) {
                out.error = e;
            }
            co_return out;
        });
    }

    std::optional<ctl::testing::RouterStandIn> router;
    std::shared_ptr<ctl::ApiClient> client;
};

TEST_F(ApiClientIntegration, EveryCallSendsItsExactRequest)
{
    struct Row {
        const char* name;
        Call call;
        std::string method;
        std::string path;
        std::string query;
        std::string body;
    };
    const std::string T = "/api/v1/chat/tasks/t1";
    auto message = [](std::string text, json::array attachments, std::string connection_id) {
        ctl::UserMessage m;
        m.text = std::move(text);
        m.attachments = std::move(attachments);
        m.connection_id = std::move(connection_id);
        return m;
    };
    const std::vector<Row> rows = {
        {"list_models", [](auto& c) { return c.list_models(); }, "GET", "/api/v1/chat/models", "", ""},
        {"billing", [](auto& c) { return c.get_billing_summary(); }, "GET", "/api/v1/billing/summary", "", ""},
        {"get_task", [](auto& c) { return c.get_task("t1"); }, "GET", T, "", ""},
        {"get_task of a draft", [](auto& c) { return c.get_task("draft:9f"); }, "GET", "/api/v1/chat/tasks/draft:9f",
         "", ""},
        {"get_run", [](auto& c) { return c.get_run("r1"); }, "GET", "/api/v1/chat/runs/r1", "", ""},
        {"get_todo", [](auto& c) { return c.get_todo("t1"); }, "GET", T + "/todo", "", ""},
        {"get_plan", [](auto& c) { return c.get_plan("t1"); }, "GET", T + "/plan", "", ""},
        {"list_tasks", [](auto& c) { return c.list_tasks(); }, "GET", "/api/v1/chat/tasks", "workspace_id=&limit=50",
         ""},
        {"list_tasks limit 0", [](auto& c) { return c.list_tasks("", 0); }, "GET", "/api/v1/chat/tasks",
         "workspace_id=&limit=50", ""},
        {"list_tasks limit -1", [](auto& c) { return c.list_tasks("ws-1", -1); }, "GET", "/api/v1/chat/tasks",
         "workspace_id=ws-1&limit=-1", ""},
        {"create_idle_task", [](auto& c) { return c.create_idle_task("", "ws", ""); }, "POST", "/api/v1/chat/tasks", "",
         R"({"model_id": "", "workspace_id": "ws", "mcp_os_url": ""})"},
        {"create_idle_task with connection", [](auto& c) { return c.create_idle_task("m", "ws", "u", "c1"); }, "POST",
         "/api/v1/chat/tasks", "", R"({"model_id": "m", "workspace_id": "ws", "mcp_os_url": "u", "connection_id": "c1"})"},
        {"append_user_message", [message](auto& c) { return c.append_user_message("t1", message("hi", {}, "")); },
         "POST", T + "/messages", "",
         R"({"text": "hi", "permission_mode": 1, "mcp_os_url": "", "model_id": "", "execute_approved_plan": false})"},
        {"append_user_message with extras",
         [message](auto& c) {
             return c.append_user_message("t1", message(" hi ", json::array{json::object{{"name", "a"}}}, " "));
         },
         "POST", T + "/messages", "",
         R"({"text": " hi ", "permission_mode": 1, "mcp_os_url": "", "model_id": "", "execute_approved_plan": false, )"
         R"("attachments": [{"name": "a"}], "connection_id": " "})"},
        {"rebind_mcp", [](auto& c) { return c.rebind_mcp("t1", "http://w/mcp/os"); }, "POST", T + "/rebind-mcp", "",
         R"({"mcp_os_url": "http://w/mcp/os"})"},
        {"cancel_task", [](auto& c) { return c.cancel_task("t1"); }, "POST", T + "/cancel", "", ""},
        {"delete_task", [](auto& c) { return c.delete_task("t1"); }, "DELETE", T, "", ""},
        {"list_messages", [](auto& c) { return c.list_messages("t1"); }, "GET", T + "/messages",
         "include_subagents=false", ""},
        {"list_messages with run", [](auto& c) { return c.list_messages("t1", "r1", true); }, "GET", T + "/messages",
         "include_subagents=true&run_id=r1", ""},
        {"list_events", [](auto& c) { return c.list_events("t1"); }, "GET", T + "/events", "after_seq=0&limit=500", ""},
        {"list_events with run", [](auto& c) { return c.list_events("t1", 5, 0, "r1"); }, "GET", T + "/events",
         "after_seq=5&limit=0&run_id=r1", ""},
        {"list_tool_calls", [](auto& c) { return c.list_tool_calls("t1"); }, "GET", T + "/tool-calls", "", ""},
        {"list_tool_calls with run", [](auto& c) { return c.list_tool_calls("t1", "r1"); }, "GET", T + "/tool-calls",
         "run_id=r1", ""},
        {"get_ui_transcript", [](auto& c) { return c.get_ui_transcript("t1"); }, "GET", T + "/transcript",
         "include_events=true", ""},
        {"get_ui_transcript negative cursor", [](auto& c) { return c.get_ui_transcript("t1", false, -3); }, "GET",
         T + "/transcript", "include_events=false", ""},
        {"get_ui_transcript cursor", [](auto& c) { return c.get_ui_transcript("t1", true, 7); }, "GET",
         T + "/transcript", "include_events=true&after_seq=7", ""},
        {"peek_ui_bubble", [](auto& c) { return c.peek_ui_bubble("t1", "r1"); }, "GET", T + "/bubbles/r1", "", ""},
        {"get_task_context", [](auto& c) { return c.get_task_context("t1"); }, "GET", T + "/context", "", ""},
        {"resolve_permission", [](auto& c) { return c.resolve_permission("t1", "p1", 2); }, "POST",
         T + "/permissions/resolve", "", R"({"permission_request_id": "p1", "decision": 2, "scope": 1})"},
        {"resolve_permission with tool call", [](auto& c) { return c.resolve_permission("t1", "p1", 1, 3, "tc"); },
         "POST", T + "/permissions/resolve", "",
         R"({"permission_request_id": "p1", "decision": 1, "scope": 3, "tool_call_id": "tc"})"},
    };
    for (const auto& row : rows) {
        router->clear();
        // The stand-in may refuse (no such run, no active run): the request
        // is what counts here.
        run(row.call);
        auto seen = router->requests();
        ASSERT_EQ(seen.size(), 1u) << row.name;
        const auto& r = seen[0];
        EXPECT_EQ(r.method, row.method) << row.name;
        EXPECT_EQ(r.path, row.path) << row.name;
        EXPECT_EQ(r.query, row.query) << row.name;
        EXPECT_EQ(r.body, row.body) << row.name;
        EXPECT_EQ(r.header("authorization"), "Bearer tok") << row.name;
        EXPECT_EQ(r.header("content-type").has_value(), !row.body.empty()) << row.name;
        if (!row.body.empty())
            EXPECT_EQ(r.header("content-type"), "application/json") << row.name;
    }
}

TEST_F(ApiClientIntegration, IdsThatAreNotOneSafeSegmentAreRefusedUnsent)
{
    const std::vector<std::string> ids = {"../billing/summary", "x/cancel", "a?b", "a#b", "a%2F", "a b", "",
                                          ".", "..", std::string(10 * 1024, 'a')};
    const std::vector<std::function<void(ctl::ApiClient&, const std::string&)>> calls = {
        [](auto& c, const std::string& id) { (void)c.get_task(id); },
        [](auto& c, const std::string& id) { (void)c.cancel_task(id); },
        [](auto& c, const std::string& id) { (void)c.get_run(id); },
        [](auto& c, const std::string& id) { (void)c.peek_ui_bubble("t1", id); },
        [](auto& c, const std::string& id) { (void)c.stream_ui_events(id, 0); },
    };
    for (const auto& id : ids) {
        for (const auto& call : calls) {
            bool refused = on_loop([&] {
                try {
                    call(*client, id);
                    return false;
                } catch (const vc::UnsafeIdError&) {
                    return true;
                }
            });
            EXPECT_TRUE(refused) << id.substr(0, 40);
        }
    }
    EXPECT_TRUE(router->requests().empty());
}

TEST_F(ApiClientIntegration, AnswersBecomeResultsOrApiErrors)
{
    const std::string html = "<html>" + std::string(5000, 'x') + "</html>";
    struct Row {
        const char* name;
        json::object answer;
        int status; // 0: success expected
        std::string text;
        bool retryable;
    };
    const std::vector<Row> rows = {
        {"router message", {{"status", 404}, {"json", {{"error", {{"message", "task not found"}}}}}}, 404,
         "task not found", false},
        {"error as text", {{"status", 404}, {"body", R"({"error": "nope"})"}}, 404, R"({"error": "nope"})", false},
        {"html page", {{"status", 502}, {"body", html}, {"content_type", "text/html"}}, 502, html.substr(0, 200), true},
        {"empty", {{"status", 503}, {"body", ""}}, 503, "api.chat error status=503", true},
        {"conflict", {{"status", 409}, {"json", {{"error", {{"message", "Active Root Run In Progress"}}}}}}, 409,
         "Active Root Run In Progress", true},
        {"no content", {{"status", 204}, {"body", ""}}, 0, "{}", false},
        {"list", {{"status", 200}, {"body", "[]"}}, 0, "[]", false},
        {"null", {{"status", 200}, {"body", "null"}}, 0, "null", false},
        {"not json", {{"status", 200}, {"body", "<p>hi</p>"}, {"content_type", "text/html"}}, 0, "{}", false},
    };
    for (const auto& row : rows) {
        json::object answer = row.answer;
        answer["path"] = "/api/v1/chat/models";
        router->answer(answer);
        Result got = run([](auto& c) { return c.list_models(); });
        if (row.status == 0) {
            ASSERT_TRUE(got.value) << row.name << ": " << (got.error ? got.error->what() : "");
            EXPECT_EQ(vc::dumps(*got.value), row.text) << row.name;
            continue;
        }
        ASSERT_TRUE(got.error) << row.name;
        EXPECT_EQ(got.error->status(), row.status) << row.name;
        EXPECT_EQ(std::string(got.error->what()), row.text) << row.name;
        EXPECT_EQ(got.error->retryable(), row.retryable) << row.name;
    }
}

TEST_F(ApiClientIntegration, ARefusedConnectionIsStatusZero)
{
    auto refused = make_client("http://127.0.0.1:" + std::to_string(vt::closed_loopback_port()), "tok");
    Result got = run([](auto& c) { return c.list_models(); }, refused);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->status(), 0);
    EXPECT_TRUE(got.error->retryable());
    EXPECT_EQ(std::string(got.error->what()).rfind("api.chat GET /api/v1/chat/models: ", 0), 0u) << got.error->what();
    EXPECT_EQ(got.error->transport_kind(), vc::HttpErrorKind::Connect);
    EXPECT_TRUE(got.error->cause());
    on_loop([&refused] { refused.reset(); });
}

TEST_F(ApiClientIntegration, ARedirectToAnotherOriginLeavesTheTokenBehind)
{
    router->answer(json::object{{"path", "/api/v1/chat/models"},
                                {"status", 302},
                                {"body", ""},
                                {"headers", {{"Location", router->identity_origin() + "/elsewhere"}}}});
    run([](auto& c) { return c.list_models(); });
    auto first = router->requests();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header("authorization"), "Bearer tok");
    auto moved = router->requests("identity");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].path, "/elsewhere");
    EXPECT_FALSE(moved[0].header("authorization").has_value());
}

TEST_F(ApiClientIntegration, BaseUrlAndTokenAreNormalised)
{
    auto padded = make_client("  " + router->url() + "//  ", "   ");
    EXPECT_EQ(padded->base_url(), router->url());
    run([](auto& c) { return c.list_models(); }, padded);
    on_loop([&padded] { padded->set_token(" t2 "); });
    run([](auto& c) { return c.list_models(); }, padded);
    on_loop([&padded] { padded->set_token(""); });
    run([](auto& c) { return c.list_models(); }, padded);
    auto seen = router->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/api/v1/chat/models");
    EXPECT_FALSE(seen[0].header("authorization").has_value());
    EXPECT_EQ(seen[1].header("authorization"), "Bearer t2");
    EXPECT_FALSE(seen[2].header("authorization").has_value());
    on_loop([&padded] { padded.reset(); });
}

TEST_F(ApiClientIntegration, RouterAddressesThatExposeTheTokenAreRefused)
{
    for (const std::string url : {"http://router.example", "http://10.0.0.1:8080", "", "router.example", "ftp://x"}) {
        EXPECT_THROW(make_client(url, "tok"), ctl::UnsafeRouterUrlError) << url;
    }
    auto tls = make_client("https://router.example/", "tok");
    EXPECT_EQ(tls->base_url(), "https://router.example");
    on_loop([&tls] { tls.reset(); });
}

TEST_F(ApiClientIntegration, AClosedClientFailsWithTheHttpClientsOwnError)
{
    on_loop([this]() -> asio::awaitable<void> { co_await client->aclose(); });
    bool closed = on_loop([this]() -> asio::awaitable<bool> {
        try {
            co_await client->list_models();
        } catch (const ctl::ApiError&) {
            co_return false;
        } catch (const vc::HttpError& e) {
            co_return e.kind() == vc::HttpErrorKind::Closed;
        }
        co_return false;
    });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(router->requests().empty());
}

} // namespace
