#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::testing::slurp;
using common::testing::spit;

const std::string TASKS = "/api/v1/chat/tasks/";

struct BootstrapIntegration : ::testing::Test, common::testing::RunsOnLoop<BootstrapIntegration> {
    ctl::testing::RouterStandIn router;
    process_test::TempDir tmp;
    fs::path root = tmp.path() / "ws";
    common::EventLoop loop;  // outlived by what its coroutines use; the pool goes first
    common::WorkerPool pool{2};
    std::shared_ptr<ctl::SharedTunnel> shared;

    void SetUp() override
    {
        loop.start();
        fs::create_directories(root);
        ctl::SharedTunnelOptions o;
        o.router_url = router.url();
        o.bearer_token = "token-1";
        o.registry_dir = tmp.path() / "state";
        shared = on_loop([&] { return ctl::open_shared_tunnel(loop.executor(), pool, o); });
        router.clear();
    }

    void TearDown() override
    {
        if (shared)
            on_loop([&] { return shared->close(); });
    }

    std::shared_ptr<ctl::BootstrapState> boot(std::string model = "")
    {
        return on_loop([&] { return ctl::bootstrap_workspace(pool, root, shared, model); });
    }

    std::vector<std::string> task_calls()
    {
        std::vector<std::string> out;
        for (const auto& r : router.requests()) {
            if (r.path.starts_with(TASKS))
                out.push_back(r.method + " " + r.path);
        }
        return out;
    }

    json::object binds()
    {
        return stand_in_test::curl({router.url() + "/_stand_in/tunnel"}).json().at("binds").as_object();
    }

    std::string saved_id() { return std::string(ctl::load_session_state(root).at("task_id").as_string()); }
};

TEST_F(BootstrapIntegration, WithoutSessionStateADraftIsSavedAndTheRouterIsNotAsked)
{
    auto state = boot();
    EXPECT_TRUE(ctl::is_draft_task_id(state->task_id));
    EXPECT_EQ(saved_id(), state->task_id);
    EXPECT_TRUE(fs::is_regular_file(root / ".plimo/env.sh"));
    EXPECT_TRUE(fs::is_regular_file(root / ".plimo/env.ps1"));
    EXPECT_TRUE(task_calls().empty());
    EXPECT_FALSE(binds().contains(state->task_id));
    EXPECT_EQ(state->tunnel, shared->tunnel);
    EXPECT_EQ(state->agent, shared->agent);
    EXPECT_EQ(shared->task_states.at(state->task_id), state);
    EXPECT_EQ(state->root, root);
}

TEST_F(BootstrapIntegration, ASavedRunningTaskIsBoundRepointedAndTracked)
{
    router.put_task({{"task_id", "t-run"}, {"status", "TASK_STATUS_RUNNING"}});
    ctl::save_session_state("t-run", root);
    auto state = boot();
    EXPECT_EQ(state->task_id, "t-run");
    EXPECT_EQ(task_calls(), (std::vector<std::string>{"GET " + TASKS + "t-run", "POST " + TASKS + "t-run/rebind-mcp"}));
    EXPECT_TRUE(binds().contains("t-run"));
    EXPECT_EQ(mcp::root_for_task("t-run"), root);
    EXPECT_EQ(shared->agent->connection_id(), shared->tunnel->connection_id().value_or(""));
    EXPECT_EQ(shared->task_states.at("t-run"), state);
    EXPECT_FALSE(state->worker_mcp_os_url.empty());
}

TEST_F(BootstrapIntegration, KeptTasksThatAreNotResumedAreBoundButNotRepointed)
{
    struct Case {
        const char* id;
        json::object task;
        int answer_status;  // 0: the stand-in's own answer
    };
    const Case cases[] = {
        {"t-off", {{"task_id", "t-off"}, {"status", "TASK_STATUS_SUCCEEDED"}, {"disabled", true}}, 0},
        {"t-failed", {{"task_id", "t-failed"}, {"status", "TASK_STATUS_FAILED"}}, 0},
        {"t-lookup", {{"task_id", "t-lookup"}, {"status", "TASK_STATUS_RUNNING"}}, 500},
    };
    for (const auto& c : cases) {
        router.put_task(c.task);
        if (c.answer_status)
            router.answer({{"method", "GET"}, {"path", TASKS + c.id}, {"status", c.answer_status}, {"body", "down"}});
        ctl::save_session_state(c.id, root);
        router.clear();
        auto state = boot();
        EXPECT_EQ(state->task_id, c.id);
        EXPECT_EQ(task_calls(), (std::vector<std::string>{"GET " + TASKS + c.id})) << c.id;
        EXPECT_TRUE(binds().contains(c.id)) << c.id;
    }
}

TEST_F(BootstrapIntegration, ATaskTheRouterNoLongerHasBecomesADraftWithItsHistory)
{
    const std::string rows = R"({"id": "u1", "kind": "user", "text": "hello", "ts": "2024-01-01T00:00:00+00:00"})"
                             "\n";
    spit(root / ".plimo/meta/chats/t-old.jsonl", rows);
    ctl::save_session_state("t-old", root);
    router.answer({{"method", "GET"}, {"path", TASKS + "t-old"}, {"json", json::object{}}});
    auto state = boot();
    ASSERT_TRUE(ctl::is_draft_task_id(state->task_id));
    EXPECT_EQ(slurp(root / ".plimo/meta/chats" / (state->task_id + ".jsonl")), rows);
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/chats/t-old.jsonl"));
    EXPECT_EQ(saved_id(), state->task_id);
    EXPECT_FALSE(binds().contains(state->task_id));
}

TEST_F(BootstrapIntegration, AnUnsafeSavedIdCountsAsNoneAndTouchesNoFileUnderIt)
{
    ctl::save_session_state("../x", root);
    auto state = boot();
    EXPECT_TRUE(ctl::is_draft_task_id(state->task_id));
    EXPECT_TRUE(task_calls().empty());
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/x.jsonl"));
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/chats/../x.jsonl"));
}

TEST_F(BootstrapIntegration, TheModelIsTheGivenOneElseTheTunnelsElseAuto)
{
    EXPECT_EQ(boot(" m-given ")->model_id, "m-given");
    EXPECT_EQ(boot("   ")->model_id, "auto");
    shared->model_id = " m-shared ";
    EXPECT_EQ(boot()->model_id, "m-shared");
}

// The stand-in router's demo agent plays a run of a bound task: it asks
// for permission, then lists the workspace root with LS over the shared
// tunnel and records the result it received.
TEST_F(BootstrapIntegration, TheDemoAgentsListCallGetsTheBoundRootsListing)
{
    router.control("/demo", json::object{{"enabled", true}, {"step_ms", 1}});
    fs::create_directories(root / "sub");
    spit(root / "B.txt", "b");
    spit(root / "a.txt", "a");
    router.put_task({{"task_id", "t-demo"}, {"status", "TASK_STATUS_RUNNING"}});
    ctl::save_session_state("t-demo", root);
    auto state = boot();
    ASSERT_EQ(state->task_id, "t-demo");
    // What the root holds once the session is set up, in code point order,
    // folders marked.
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& entry : fs::directory_iterator(root))
        names.emplace_back(entry.path().filename().string(), entry.is_directory());
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const auto& [name, is_dir] : names)
        listing += (listing.empty() ? "" : "\n") + name + (is_dir ? "/" : "");

    ctl::UserMessage message;
    message.text = "What is in the workspace?";
    message.permission_mode = ctl::permission_mode_for_agent_mode("ask");
    const json::value sent = on_loop([&] { return state->agent->append_user_message("t-demo", message); });
    const std::string run_id(sent.at("run_id").as_string());

    auto poll = [](auto pred) {
        for (int i = 0; i < 1000; ++i) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    // The run asks first; the answer goes back through the agent client.
    json::object asked;
    ASSERT_TRUE(poll([&] {
        const json::value events = on_loop([&] { return state->agent->list_events("t-demo", 0, 500, run_id); });
        for (const auto& e : events.at("events").as_array()) {
            if (e.at("kind") == "permission")
                asked = e.at("bubble").at("pendingPermissions").at(0).as_object();
        }
        return !asked.empty();
    }));
    on_loop([&] {
        return state->agent->resolve_permission("t-demo", std::string(asked.at("permissionRequestId").as_string()),
                                                ctl::PERMISSION_DECISION_APPROVE, ctl::PERMISSION_SCOPE_ONCE,
                                                std::string(asked.at("toolCallId").as_string()));
    });

    json::object call;
    ASSERT_TRUE(poll([&] {
        const json::value calls = on_loop([&] { return state->agent->list_tool_calls("t-demo", run_id); });
        if (!calls.at("tool_calls").as_array().empty())
            call = calls.at("tool_calls").at(0).as_object();
        return !call.empty();
    }));
    EXPECT_EQ(call.at("tool_name"), "LS");
    EXPECT_EQ(call.at("args"), (json::object{{"path", "."}}));
    EXPECT_EQ(call.at("result"), (json::object{{"text", listing}, {"isError", false}}));
    EXPECT_NE(listing.find("B.txt\na.txt\nsub/"), std::string::npos) << listing;
}

TEST_F(BootstrapIntegration, LocalBootstrapMakesNoRequestAndUsesAuto)
{
    ctl::save_session_state("t-saved", root);
    auto state = on_loop([&] { return ctl::bootstrap_local(pool, root); });
    EXPECT_EQ(state->task_id, "t-saved");
    EXPECT_EQ(state->model_id, "auto");
    EXPECT_EQ(state->tunnel, nullptr);
    EXPECT_EQ(state->agent, nullptr);
    EXPECT_EQ(mcp::root_for_task("t-saved"), root);
    EXPECT_TRUE(router.requests().empty());
}

TEST_F(BootstrapIntegration, TheSingleWorkspaceEntryRefusesWithoutATokenBeforeAnyFile)
{
    ctl::SharedTunnelOptions o;
    o.router_url = router.url();
    try {
        on_loop([&] { return ctl::bootstrap(loop.executor(), pool, o); });
        ADD_FAILURE() << "no refusal";
    } catch (const ctl::AuthRequiredError& e) {
        EXPECT_STREQ(e.what(), "auth_required: sign in (OIDC) before connecting to the cloud router");
    }
}

} // namespace
