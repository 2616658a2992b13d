#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
namespace fs = std::filesystem;
using common::testing::spit;

struct LocalBootstrapTest : ::testing::Test {
    process_test::TempDir tmp;
    fs::path root = tmp.path() / "ws";
    common::EventLoop loop;  // outlived by what its coroutines use; the pool goes first
    common::WorkerPool pool{2};

    void SetUp() override
    {
        loop.start();
        fs::create_directories(root);
    }

    std::shared_ptr<ctl::BootstrapState> boot()
    {
        return common::run_blocking_on_loop(loop, [&] { return ctl::bootstrap_local(pool, root); });
    }
};

TEST_F(LocalBootstrapTest, ASavedRouterTaskIsKeptOfflineWithModelAuto)
{
    ctl::save_session_state("t-saved", root);
    auto state = boot();
    EXPECT_EQ(state->task_id, "t-saved");
    EXPECT_EQ(state->model_id, "auto");
    EXPECT_EQ(state->tunnel, nullptr);
    EXPECT_EQ(state->agent, nullptr);
    EXPECT_TRUE(state->mcp_router_os_url.empty());
    EXPECT_TRUE(state->worker_mcp_os_url.empty());
    EXPECT_EQ(state->root, root);
    EXPECT_FALSE(state->workspace_id.empty());
    EXPECT_EQ(mcp::root_for_task("t-saved"), root);
    EXPECT_TRUE(fs::is_regular_file(root / ".plimo/env.sh"));
    EXPECT_TRUE(fs::is_regular_file(root / ".plimo/env.ps1"));
    EXPECT_EQ(ctl::load_session_state(root).at("task_id"), "t-saved");
    mcp::clear_task_workspaces();
}

TEST_F(LocalBootstrapTest, NoCorruptOrUnsafeSavedIdGivesANewSavedDraftAndTouchesNothingUnderIt)
{
    struct Case {
        const char* session_state;  // nullptr: no file
        bool warned;
    };
    const Case cases[] = {
        {nullptr, false},
        {"{not json", false},
        {R"({"task_id": ""})", false},
        {R"({"task_id": "../x"})", true},
        {R"({"task_id": "bad\nid"})", true},
        {R"({"task_id": "a/b"})", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(root / ".plimo");
        if (c.session_state)
            spit(root / ".plimo/meta/session-state.json", c.session_state);
        common::testing::LogCapture logs(64, spdlog::level::info);
        auto state = boot();
        EXPECT_TRUE(ctl::is_draft_task_id(state->task_id)) << c.session_state;
        EXPECT_EQ(ctl::load_session_state(root).at("task_id").as_string(), state->task_id);
        EXPECT_FALSE(mcp::root_for_task(state->task_id));  // a draft is not registered
        EXPECT_EQ(logs.text().find("is not usable") != std::string::npos, c.warned) << c.session_state;
        EXPECT_FALSE(fs::exists(root / ".plimo/x.jsonl"));
        EXPECT_FALSE(fs::exists(root / ".plimo/meta/x.jsonl"));
    }
}

} // namespace
