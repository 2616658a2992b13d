#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools_test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace quorv_ai_agent_vyn::mcp_os;
using namespace std::chrono_literals;
using tools_test::process_gone;
using tools_test::text_of;
using quorv_ai_agent_vyn::common::shlex_quote;

// --- Results ---------------------------------------------------------------------

TEST(ToolResult, TextResultsCarryOneBlockAndTheFlag)
{
    EXPECT_EQ(json::serialize(tool_result("done")), R"({"content":[{"type":"text","text":"done"}],"isError":false})");
    EXPECT_EQ(json::serialize(tool_result("", true)), R"({"content":[{"type":"text","text":""}],"isError":true})");
    EXPECT_EQ(json::serialize(image_block("\x89PNG", "image/png", "a.png")),
              R"({"type":"image","data":"iVBORw==","mimeType":"image/png","name":"a.png"})");
}

// --- SSH binding -----------------------------------------------------------------

TEST(RemoteResolve, RefusalsBecomeTexts)
{
    struct Case {
        std::string path;
        MetaRead meta;
        std::string path_or_error;
    } cases[] = {
        {".", MetaRead::Refuse, "/srv/app"},
        {"src/a.c", MetaRead::Refuse, "/srv/app/src/a.c"},
        {" ", MetaRead::Refuse, "empty path"},
        {"../x", MetaRead::Allow, "path outside workspace: ../x"},
        {".plimo/meta/a.json", MetaRead::Refuse, "protected path: .plimo/meta/a.json"},
        {".plimo/meta/a.json", MetaRead::Allow, "/srv/app/.plimo/meta/a.json"},
        {".plimo/env.sh", MetaRead::Refuse, "protected path: .plimo/env.sh"},
        {".plimo/env.sh", MetaRead::Allow, "protected path: .plimo/env.sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RemoteResolution got = remote_resolve("/srv/app/", c.path, c.meta);
        EXPECT_EQ(got.ok() ? *got.path : got.error, c.path_or_error);
        EXPECT_EQ(got.ok(), got.error.empty());
    }
}

TEST(RemoteFs, FollowsTheCallsBindingThenTheFocusedOne)
{
    process_test::TempDir tmp;
    auto host = std::make_shared<const SshHost>(SshHostFields{.host = "devbox", .remote_path = "/srv/app"});
    set_focused_workspace_binding(std::nullopt);
    EXPECT_FALSE(remote_fs()) << "no binding at all";
    {
        WorkspaceBindingScope local(WorkspaceBinding{.local_root = tmp.path(), .remote = nullptr});
        EXPECT_FALSE(remote_fs());
    }
    {
        WorkspaceBindingScope remote(WorkspaceBinding{.local_root = tmp.path(), .remote = host});
        auto fs = remote_fs();
        ASSERT_TRUE(fs);
        EXPECT_EQ(fs->conn.host_cfg(), *host);
        EXPECT_EQ(fs->root, "/srv/app");
    }
    set_focused_workspace_binding(WorkspaceBinding{.local_root = tmp.path(), .remote = host});
    auto focused = remote_fs();
    set_focused_workspace_binding(std::nullopt);
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->conn.host_cfg().host(), "devbox");
}

// --- Local children --------------------------------------------------------------

TEST(LoadEnv, IsAFreshCopyOfTheProcessEnvironment)
{
    ssh_test::ScopedEnv marker("PLIMO_LOAD_ENV_TEST", "a=b c");
    auto env = load_env();
    std::size_t count = 0;
    for (char** e = environ; *e != nullptr; ++e)
        ++count;
    EXPECT_EQ(env.size(), count);
    EXPECT_EQ(env.at("PLIMO_LOAD_ENV_TEST"), "a=b c");
    env["PLIMO_LOAD_ENV_TEST"] = "changed";
    env.erase("PATH");
    EXPECT_EQ(load_env().at("PLIMO_LOAD_ENV_TEST"), "a=b c");
    EXPECT_TRUE(load_env().contains("PATH"));
}

// --- One command on the host -----------------------------------------------------

class RemoteExecIntegration : public ssh_test::ConnectedSsh {};

TEST_F(RemoteExecIntegration, OutcomesBecomeTextResults)
{
    struct Case {
        std::string command;
        std::string text;
        bool is_error;
    } cases[] = {
        {"printf ok", "ok", false},
        {"echo warn >&2", "", false},                          // standard error dropped on success
        {"echo out; echo err >&2; exit 2", "out", true},       // one stream only
        {"echo err >&2; exit 3", "err", true},
        {"exit 1", "exit code 1", true},
        {"printf '\\n  a \\n\\n b  \\n\\n'", "a \n\n b", false}, // trimmed at both ends only
        {"printf 'x\\377y'", "x\xef\xbf\xbdy", false},          // invalid UTF-8 replaced
        {"echo out; exit 255", "remote exec failed: ssh connection failed", true}, // never "exit code 255"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        json::object result = remote_exec_one(conn, c.command);
        EXPECT_EQ(text_of(result), c.text);
        EXPECT_EQ(result.at("isError"), c.is_error);
        EXPECT_FALSE(result.contains("structuredContent"));
    }
}

TEST_F(RemoteExecIntegration, TimeOutAndStopEndTheRemoteCommand)
{
    const fs::path pid_file = remote / "pid";
    // The shell and its child each write their pid.
    const std::string q = shlex_quote(pid_file.string());
    const std::string command = "echo $$ > " + q + "; sleep 300 & echo $! >> " + q + "; wait";
    json::object timed_out = remote_exec_one(conn, command, 1.0);
    EXPECT_EQ(text_of(timed_out), "remote exec failed: ssh command timed out: " + quorv_ai_agent_vyn::common::cp_truncate(command, 120));
    EXPECT_EQ(timed_out.at("isError"), true);
    auto pids = process_test::parse_pids(ssh_test::slurp(pid_file));
    ASSERT_EQ(pids.size(), 2u);
    for (int pid : pids)
        EXPECT_TRUE(process_gone(pid)) << pid;

    fs::remove(pid_file);
    EventFlag stop;
    std::thread stopper([&] {
        for (int step = 0; step < 1000 && process_test::parse_pids(ssh_test::slurp(pid_file)).size() < 2; ++step)
            std::this_thread::sleep_for(10ms);
        stop.set();
    });
    json::object stopped = remote_exec_one(conn, command, 600.0, &stop);
    stopper.join();
    EXPECT_EQ(text_of(stopped), "remote exec failed: ssh command stopped: " + quorv_ai_agent_vyn::common::cp_truncate(command, 120));
    pids = process_test::parse_pids(ssh_test::slurp(pid_file));
    ASSERT_EQ(pids.size(), 2u);
    for (int pid : pids)
        EXPECT_TRUE(process_gone(pid)) << "the stop reached the host: " << pid;
}

TEST_F(RemoteExecIntegration, MasterDownIsReportedAsTheTransportSaysIt)
{
    sshd.stop_master(conn.host_cfg().control_socket());
    json::object result = remote_exec_one(conn, "true");
    EXPECT_EQ(text_of(result), "remote exec failed: SSH master is not connected \u2014 re-open the login terminal");
    EXPECT_EQ(result.at("isError"), true);
}

} // namespace
