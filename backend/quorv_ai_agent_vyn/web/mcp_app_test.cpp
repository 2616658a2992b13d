// The os tools' own application served on loopback by the shell's server
// core, driven with curl.
#include "quorv_ai_agent_vyn/web/mcp_app.hpp"

#include <memory>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/tool_call_ledger.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/http/server.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace json = boost::json;
using testing::Reply;

struct McpAppTest : ::testing::Test {
    process_test::TempDir dir;
    std::shared_ptr<App> app = create_os_mcp_app();
    std::unique_ptr<HttpServer> server;
    std::thread thread;
    std::string url;

    void SetUp() override
    {
        mcp_os::register_task_workspace("t-mcp-app", dir.path());
        HttpServerOptions options;
        options.settings.timeout_graceful_shutdown = std::chrono::milliseconds(300);
        server = std::make_unique<HttpServer>(app, options);
        url = "http://127.0.0.1:" + std::to_string(server->bind()) + "/mcp";
        thread = std::thread([this] { server->serve(); });
    }
    void TearDown() override
    {
        server->stop();
        thread.join();
        mcp_os::unregister_task_workspace("t-mcp-app");
    }

    Reply post(const std::string& body, std::vector<std::string> extra = {}, bool with_token = true)
    {
        std::vector<std::string> args = {"-X", "POST", "--data-binary", body, "-H", "Content-Type: text/plain"};
        if (with_token) args.insert(args.end(), {"-H", std::string(LAUNCH_TOKEN_HEADER) + ": " + app->launch_token()});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        return testing::curl_argv(std::move(args));
    }
};

TEST_F(McpAppTest, TheRouteIsPostOnlyBehindTheLaunchToken)
{
    const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
    EXPECT_EQ(post(init, {}, false).status, 401);
    Reply get = testing::curl_argv({"-H", std::string(LAUNCH_TOKEN_HEADER) + ": " + app->launch_token(), url});
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.one("allow"), "POST");
    Reply ok = post(init);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.one("content-type"), "application/json");
    EXPECT_EQ(json::parse(ok.body).at("result").at("serverInfo").at("name"), "vyn-os-mcp");
    EXPECT_EQ(post("").status, 400);
    EXPECT_EQ(post("[]").body, R"({"error":"jsonrpc body must be an object"})");
}

TEST_F(McpAppTest, ACallIsOnTheLedgerAndARunningJobShowsInTheHeaders)
{
    const std::string unknown_task =
        R"({"jsonrpc":"2.0","id":"u","method":"tools/call","params":{"name":"Bash","arguments":{"command":"true"}}})";
    Reply refused = post(unknown_task, {"-H", "X-Agent-Session-Id:  t-nowhere "});
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body,
              R"({"jsonrpc":"2.0","id":"u","result":{"content":[{"type":"text","text":"workspace not bound for task_id=t-nowhere"}],"isError":true}})");
    EXPECT_TRUE(control::full_args_for("t-nowhere", "", "Bash", 0)) << "recorded though it ran nowhere";

    const std::string sleep =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"Bash","arguments":{"command":"sleep 10"}}})";
    Reply running = post(sleep, {"-H", "x-agent-session-id: t-mcp-app"});
    ASSERT_EQ(running.status, 200);
    const json::value body = json::parse(running.body);
    const std::string job_id(body.at("result").at("structuredContent").at("job_id").as_string());
    EXPECT_EQ(running.one("x-mcp-job-status"), "running");
    EXPECT_EQ(running.one("x-mcp-job-id"), job_id);
    EXPECT_EQ(running.one("x-mcp-job-poll-after-ms"), "250");
    auto args = control::full_args_for("t-mcp-app", "", "Bash", 0);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->at("command"), "sleep 10");
    EXPECT_EQ(mcp_os::job_registry().job_cancel(job_id).at("isError"), false);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
