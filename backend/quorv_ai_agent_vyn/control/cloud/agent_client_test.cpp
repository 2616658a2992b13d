// The agent client: permission numbers, and what it adds to and takes from
// the chat API's calls, against the stand-in router over real sockets.
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"

namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace ctl = quorv_ai_agent_vyn::control;
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

TEST(PermissionModeForAgentMode, MapsTheUiModes)
{
    struct Case {
        std::string mode;
        std::int64_t expected;
    };
    // "ask" is the read-only mode, not PERMISSION_MODE_ASK.
    const std::vector<Case> cases = {{"ask", 4},  {"  Ask \t", 4}, {"PLAN", 5}, {"plan", 5},
                                     {"agent", 2}, {"", 2},         {"other", 2}};
    for (const auto& c : cases)
        EXPECT_EQ(ctl::permission_mode_for_agent_mode(c.mode), c.expected) << "'" << c.mode << "'";
}

TEST(AgentClient, WithoutApiClientUpkeepDoesNothing)
{
    ctl::AgentClient agent(nullptr, " c1 ");
    EXPECT_EQ(agent.connection_id(), "c1");
    agent.update_token("t");
    EXPECT_THROW((void)agent.get_billing_summary(), std::logic_error);
}

class AgentClientIntegration : public vt::LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        router.emplace();
    }
    void TearDown() override
    {
        on_loop([this] { agent.reset(); });
        router.reset();
    }

    void make_agent(const std::string& connection_id)
    {
        on_loop([this, connection_id] {
            auto api = std::make_shared<ctl::ApiClient>(loop.executor(), router->url(), "tok");
            agent = std::make_unique<ctl::AgentClient>(api, connection_id);
        });
    }

    std::string last_body()
    {
        auto seen = router->requests();
        return seen.empty() ? std::string() : seen.back().body;
    }

    std::optional<ctl::testing::RouterStandIn> router;
    std::unique_ptr<ctl::AgentClient> agent;
};

TEST_F(AgentClientIntegration, ListModelsPutsTheDefaultFirst)
{
    make_agent("");
    struct Case {
        std::string answer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"models": ["a", "b", "c"], "default_model_id": "b"})", R"(["b", "a", "c"])"},
        {R"({"models": ["a", "b", "c"], "default_model_id": "x"})", R"(["a", "b", "c"])"},
        {R"({"models": ["a", "b", "c"], "default_model_id": " b "})", R"(["b", "a", "c"])"},
        {R"({"models": ["a", "b", "b"], "default_model_id": "b"})", R"(["b", "a"])"},
        {R"({"models": null, "default_model_id": "b"})", "[]"},
        {R"({})", "[]"},
    };
    for (const auto& c : cases) {
        router->fixture("models", vc::loads(c.answer));
        json::array got = on_loop([this]() -> asio::awaitable<json::array> { co_return co_await agent->list_models(); });
        EXPECT_EQ(vc::dumps(got), c.expected) << c.answer;
    }
}

TEST_F(AgentClientIntegration, ConnectionIdGoesWithTaskCreationAndMessages)
{
    make_agent("  c1 ");
    on_loop([this]() -> asio::awaitable<void> {
        json::value created = co_await agent->create_idle_task("m", "ws", "http://w");
        EXPECT_TRUE(created.as_object().contains("task_id"));
    });
    EXPECT_EQ(last_body(), R"({"model_id": "m", "workspace_id": "ws", "mcp_os_url": "http://w", "connection_id": "c1"})");
    router->put_task(json::object{{"task_id", "t1"}});
    on_loop([this]() -> asio::awaitable<void> {
        ctl::UserMessage message;
        message.text = "hi";
        message.permission_mode = ctl::permission_mode_for_agent_mode("plan");
        message.connection_id = "ignored";
        co_await agent->append_user_message("t1", std::move(message));
    });
    EXPECT_EQ(last_body(), R"({"text": "hi", "permission_mode": 5, "mcp_os_url": "", "model_id": "", )"
                           R"("execute_approved_plan": false, "connection_id": "c1"})");
    agent->set_connection_id("c2");
    on_loop([this]() -> asio::awaitable<void> {
        ctl::UserMessage message;
        message.text = "again";
        co_await agent->append_user_message("t1", std::move(message));
    });
    EXPECT_NE(last_body().find(R"("connection_id": "c2")"), std::string::npos);
    agent->set_connection_id("   ");
    on_loop([this]() -> asio::awaitable<void> { co_await agent->create_idle_task("m", "ws", "u"); });
    EXPECT_EQ(last_body(), R"({"model_id": "m", "workspace_id": "ws", "mcp_os_url": "u"})");
}

TEST_F(AgentClientIntegration, UnwrapsTaskAndRunAndDropsTheCancelAnswer)
{
    make_agent("");
    router->put_task(json::object{{"task_id", "t1"}, {"status", "TASK_STATUS_SUCCEEDED"}});
    auto task = on_loop([this]() -> asio::awaitable<std::optional<json::object>> { co_return co_await agent->get_task("t1"); });
    ASSERT_TRUE(task);
    EXPECT_EQ(task->at("status").as_string(), "TASK_STATUS_SUCCEEDED");
    router->answer(json::object{{"path", "/api/v1/chat/tasks/t2"}, {"json", {{"ok", true}}}});
    auto missing = on_loop([this]() -> asio::awaitable<std::optional<json::object>> { co_return co_await agent->get_task("t2"); });
    EXPECT_FALSE(missing);
    router->answer(json::object{{"path", "/api/v1/chat/runs/r9"}, {"body", ""}});
    auto run = on_loop([this]() -> asio::awaitable<std::optional<json::object>> { co_return co_await agent->get_run("r9"); });
    EXPECT_FALSE(run);
    router->answer(json::object{{"path", "/api/v1/chat/runs/r8"}, {"body", "[1]"}});
    bool refused = on_loop([this]() -> asio::awaitable<bool> {
        try {
            co_await agent->get_run("r8");
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    });
    EXPECT_TRUE(refused);
    router->answer(json::object{{"path", "/api/v1/chat/tasks/t1/cancel"}, {"json", {{"ok", true}}}});
    on_loop([this]() -> asio::awaitable<void> { co_await agent->cancel_task("t1"); });
    // A missing task stays an ApiError whose text says so.
    std::string text = on_loop([this]() -> asio::awaitable<std::string> {
        try {
            co_await agent->cancel_task("gone");
        } catch (const ctl::ApiError& e) {
            co_return std::string(e.what());
        }
        co_return std::string();
    });
    EXPECT_NE(text.find("not found"), std::string::npos) << text;
}

TEST_F(AgentClientIntegration, WatchHandsOnTheStreamAndCloseIsQuiet)
{
    make_agent("");
    router->script_stream(json::object{
        {"task_id", "t1"}, {"body", "data: {\"event\": 1}\n\ndata: {\"event\": 2}\n\ndata: {\"done\": true}\n\n"}});
    std::string seen = on_loop([this]() -> asio::awaitable<std::string> {
        std::string out;
        ctl::UiEventStream stream = agent->watch_ui_events("t1", 4);
        try {
            for (int i = 0; i < 10; ++i) {
                auto item = co_await stream.next();
                if (!item)
                    break;
                out += vc::dumps(*item) + ",";
            }
        } catch (const ctl::SseDoneError& e) {
            out += e.reason();
        }
        co_return out;
    });
    EXPECT_EQ(seen, "1,2,done");
    EXPECT_EQ(router->requests().back().query, "after_seq=4");
    on_loop([this]() -> asio::awaitable<void> {
        co_await agent->close();
        co_await agent->close();
    });
    bool failed = on_loop([this]() -> asio::awaitable<bool> {
        try {
            co_await agent->list_tasks();
        } catch (const std::exception&) {
            co_return true;
        }
        co_return false;
    });
    EXPECT_TRUE(failed);
}

} // namespace
