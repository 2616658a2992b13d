#include "quorv_ai_agent_vyn/mcp_os/terminals/tools_terminal.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools_test_support.hpp"

namespace {

using namespace pty_test;
using quorv_ai_agent_vyn::common::testing::ScopedEnv;
using tools_test::call;
using tools_test::is_error;
using tools_test::text_of;

const json::object& payload(const json::object& result)
{
    return result.at("structuredContent").as_object();
}

std::string started_id(const json::object& result)
{
    EXPECT_FALSE(is_error(result)) << json::serialize(result);
    return std::string(payload(result).at("session_id").as_string());
}

vm::PtySessionPtr session(const std::string& id)
{
    return vm::get_pty_manager().get(id);
}

std::string args_for(const std::string& id, std::string_view more = {})
{
    return "{\"session_id\": " + json::serialize(json::value(id)) + std::string(more) + "}";
}

// The tools on the process's terminal manager, run in a workspace bound to a
// fresh directory, with shells that read no login file of the user.
class TerminalToolsIntegration : public testing::Test {
protected:
    TerminalToolsIntegration() { fs::create_directories(tmp_.path() / "home"); }

    ~TerminalToolsIntegration() override
    {
        auto& m = vm::get_pty_manager();
        for (const auto& d : m.list_sessions())
            m.kill(d.as_object().at("session_id").as_string());
        m.set_workspace_lookup({});
        vm::set_soft_wait_seconds(vm::DEFAULT_SOFT_WAIT_SECONDS);
    }

    std::string root() const { return vm::workspace_root().string(); }

    process_test::TempDir tmp_;
    ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
    vm::WorkspaceRootScope bound_{tmp_.path()};
};

TEST_F(TerminalToolsIntegration, StartSizesClampsAndTheLimit)
{
    EXPECT_THROW(call("TerminalStart", R"({"cols": "abc"})"), quorv_ai_agent_vyn::common::PyValueError);
    EXPECT_EQ(vm::get_pty_manager().list_sessions().size(), 0u) << "a bad size starts nothing";
    struct Case {
        const char* args;
        int cols, rows;
    } cases[] = {
        {"{}", 120, 32},
        {R"({"cols": 0, "rows": null})", 120, 32},
        {R"({"cols": 1000})", 500, 32},
        {R"({"cols": 5, "rows": 1})", 20, 5},
        {R"({"cols": " 80 ", "rows": 24.9, "title": "t"})", 80, 24},
    };
    for (const auto& c : cases) {
        const json::object r = call("TerminalStart", c.args);
        ASSERT_FALSE(is_error(r)) << text_of(r);
        EXPECT_EQ(payload(r).at("cols"), c.cols) << c.args;
        EXPECT_EQ(payload(r).at("rows"), c.rows) << c.args;
    }
    while (vm::get_pty_manager().list_sessions().size() < vm::MAX_SESSIONS)
        started_id(call("TerminalStart"));
    const json::object ninth = call("TerminalStart");
    EXPECT_TRUE(is_error(ninth));
    EXPECT_EQ(text_of(ninth), R"j({"ok": false, "error": "terminal session limit reached (8)"})j");
    EXPECT_EQ(vm::get_pty_manager().list_sessions().size(), vm::MAX_SESSIONS);
}

TEST_F(TerminalToolsIntegration, WorkspaceIdComesFromTheRegistry)
{
    // No registry row: an empty workspace id, and the list shows every
    // session, also another workspace's.
    const std::string loose = started_id(call("TerminalStart"));
    const json::object other =
        vm::get_pty_manager().start({.cwd = "/", .env = std::map<std::string, std::string>{}, .workspace_id = "w_other"});
    const std::string other_id(other.at("session_id").as_string());
    EXPECT_EQ(session(loose)->workspace_id, "");
    json::object listed = call("TerminalList");
    EXPECT_FALSE(is_error(listed));
    EXPECT_EQ(payload(listed).at("sessions").as_array().size(), 2u);

    const std::string here = root();
    vm::get_pty_manager().set_workspace_lookup([here](const std::string& path) {
        return path == here ? std::string("w_here") : std::string();
    });
    const std::string mine = started_id(call("TerminalStart"));
    EXPECT_EQ(session(mine)->workspace_id, "w_here");
    listed = call("TerminalList");
    std::vector<std::string> ids;
    for (const auto& d : payload(listed).at("sessions").as_array())
        ids.emplace_back(d.at("session_id").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{loose, mine})) << "the loose session lies in the root and is adopted";
    EXPECT_EQ(session(loose)->workspace_id, "w_here");
}

TEST_F(TerminalToolsIntegration, SessionIdIsRequiredAndUnknownIdsAreRefused)
{
    for (const char* tool : {"TerminalWrite", "TerminalRead", "TerminalResize", "TerminalKill", "TerminalStatus"}) {
        for (const char* args : {R"({"session_id": "   "})", "{}", "null"}) {
            const json::object r = call(tool, args);
            EXPECT_EQ(text_of(r), "session_id required") << tool;
            EXPECT_TRUE(is_error(r));
            EXPECT_FALSE(r.contains("structuredContent")) << tool;
        }
        const json::object unknown = call(tool, R"({"session_id": "t_nope", "data": "x"})");
        EXPECT_TRUE(is_error(unknown)) << tool;
        EXPECT_EQ(json::serialize(unknown.at("structuredContent")),
                  R"({"ok":false,"error":"unknown session_id: t_nope"})")
            << tool;
    }
    // A waiting read learns of the unknown id inside its job: a text result.
    const json::object waiting = call("TerminalRead", R"({"session_id": "t_nope", "wait": true})");
    EXPECT_EQ(text_of(waiting), "unknown session_id: t_nope");
    EXPECT_TRUE(is_error(waiting));
    EXPECT_FALSE(waiting.contains("structuredContent"));
}

TEST_F(TerminalToolsIntegration, WriteReadResizeStatusKill)
{
    const std::string id = started_id(call("TerminalStart", R"({"command": "echo started"})"));
    const json::object written = call("TerminalWrite", args_for(" " + id + " ", R"j(, "data": "echo h$((1+1))i", "submit": 1)j"));
    EXPECT_EQ(json::serialize(written.at("structuredContent")), R"({"ok":true,"session_id":")" + id + "\"}");
    EXPECT_TRUE(ring_has(session(id), "h2i\r\n"));

    // "wait_exit" is the older name of "wait".
    call("TerminalWrite", args_for(id, R"(, "data": "true", "wait_exit": true)"));
    {
        auto s = session(id);
        std::lock_guard guard(s->lock_);
        EXPECT_TRUE(s->exit_waiting);
    }
    const json::object plain = call("TerminalRead", args_for(id));
    EXPECT_FALSE(is_error(plain));
    EXPECT_EQ(payload(plain).at("completed"), false);

    const json::object resized = call("TerminalResize", args_for(id, R"(, "cols": 90)"));
    EXPECT_EQ(json::serialize(resized.at("structuredContent")), R"({"ok":true,"cols":90,"rows":5})");
    const json::object status = call("TerminalStatus", args_for(id));
    EXPECT_EQ(payload(status).at("cols"), 90);
    EXPECT_TRUE(payload(status).contains("last_lines"));

    const json::object too_long = call("TerminalWrite", args_for(id, ", \"data\": \"" + std::string(20000, 'x') + "\""));
    EXPECT_TRUE(is_error(too_long));
    EXPECT_EQ(payload(too_long).at("error"), "input exceeds 16384 bytes");

    call("TerminalWrite", args_for(id, R"(, "data": "exit 2", "submit": true)"));
    ASSERT_TRUE(eventually([&] {
        auto s = session(id);
        std::lock_guard guard(s->lock_);
        return !s->running;
    }));
    const json::object killed = call("TerminalKill", args_for(id));
    EXPECT_EQ(json::serialize(killed.at("structuredContent")), R"({"ok":true,"session_id":")" + id + R"(","dismissed":true})");
    EXPECT_EQ(session(id), nullptr);
}

TEST_F(TerminalToolsIntegration, WaitingReadAnswersWithinItsBudgetThenThroughTheJob)
{
    const std::string id = started_id(call("TerminalStart", R"j({"command": "read line; (exit 6)"})j"));

    // The call gives up after 0.5 s; the job goes on waiting.
    const json::object running = call("TerminalRead", args_for(id, R"(, "wait": true, "timeout_ms": 500)"));
    EXPECT_FALSE(is_error(running));
    EXPECT_EQ(payload(running).at("status"), "running");
    EXPECT_EQ(payload(running).at("poll_after_ms"), vm::TERMINAL_READ_POLL_MS);
    const std::string job_id(payload(running).at("job_id").as_string());
    // The start command is typed by a thread of its own: the answer waits
    // until the shell has read it (its echo), or it would read the answer
    // first on a busy host.
    ASSERT_TRUE(eventually([&] {
        auto s = session(id);
        std::lock_guard guard(s->lock_);
        return s->ring_.contents().find("read line") != std::string::npos;
    }));
    vm::get_pty_manager().write_bytes(id, "go\n");
    json::object polled;
    ASSERT_TRUE(eventually(
        [&] {
            polled = vm::job_registry().job_status(job_id);
            return payload(polled).at("status") != "running";
        },
        30s));
    EXPECT_EQ(payload(polled).at("status"), "done");
    EXPECT_EQ(payload(polled).at("completed"), true);
    EXPECT_EQ(payload(polled).at("exit_code"), 6);
    EXPECT_EQ(payload(polled).at("running"), true);

    // 0 and 600000 (and above) keep the whole soft wait; a negative time-out
    // answers with the envelope at once.
    vm::set_soft_wait_seconds(30);
    for (const char* timeout : {"0", "600000", "900000"}) {
        call("TerminalWrite", args_for(id, R"(, "data": "sleep 0.2", "wait": true)"));
        const json::object r = call("TerminalRead", args_for(id, std::string(R"(, "wait": true, "timeout_ms": )") + timeout));
        EXPECT_EQ(payload(r).at("completed"), true) << timeout << " " << json::serialize(r);
        EXPECT_EQ(payload(r).at("exit_code"), 0) << timeout;
    }
    call("TerminalWrite", args_for(id, R"(, "data": "sleep 5", "wait": true)"));
    const json::object at_once = call("TerminalRead", args_for(id, R"(, "wait": true, "timeout_ms": -1)"));
    EXPECT_EQ(payload(at_once).at("status"), "running");
    // A cancelled wait ends in the job's cancellation result.
    const std::string cancelled_job(payload(at_once).at("job_id").as_string());
    vm::job_registry().job_cancel(cancelled_job);
    EXPECT_EQ(text_of(vm::job_registry().job_status(cancelled_job)), "[tool interrupted: job cancelled]");
}

TEST_F(TerminalToolsIntegration, BadInputFailsTheCallOrIsAnswered)
{
    const std::string id = started_id(call("TerminalStart"));
    EXPECT_THROW(call("TerminalRead", args_for(id, R"(, "since_seq": "abc")")), quorv_ai_agent_vyn::common::PyValueError);
    EXPECT_THROW(call("TerminalRead", args_for(id, R"(, "timeout_ms": 1e30)")), quorv_ai_agent_vyn::common::PyOverflowError);
    EXPECT_THROW(call("TerminalResize", args_for(id, R"(, "cols": [1])")), quorv_ai_agent_vyn::common::PyTypeError);
    const json::object nul = call("TerminalStatus", R"({"session_id": "t_\u0000x"})");
    EXPECT_TRUE(is_error(nul));
    EXPECT_EQ(payload(nul).at("error").as_string(), std::string("unknown session_id: t_\0x", 24));
}

// --- SSH workspaces ------------------------------------------------------------------------

class TerminalToolsSshIntegration : public ssh_test::ConnectedSsh {
protected:
    void SetUp() override
    {
        ConnectedSsh::SetUp();
        // Login shells take PATH from the system profile; the fixture's ssh
        // wrapper must stay first for the terminal's own ssh.
        std::ofstream(sshd.home() / ".bash_profile")
            << "export PATH=" << quorv_ai_agent_vyn::common::shlex_quote(std::getenv("PATH")) << "\n";
        fs::create_directories(stub_);
        binding_.emplace(vm::WorkspaceBinding{
            .local_root = stub_,
            .remote = std::make_shared<vm::SshHost>(
                vm::SshHostFields{.host = std::string(ssh_test::SshdFixture::ALIAS), .remote_path = remote.string()})});
    }

    void TearDown() override
    {
        auto& m = vm::get_pty_manager();
        for (const auto& d : m.list_sessions())
            m.kill(d.as_object().at("session_id").as_string());
        vm::set_soft_wait_seconds(vm::DEFAULT_SOFT_WAIT_SECONDS);
        binding_.reset();
    }

    fs::path stub_ = sshd.dir() / "stub";
    std::optional<vm::WorkspaceBindingScope> binding_;
};

TEST_F(TerminalToolsSshIntegration, ShellOpensInTheRemoteRootAndRunsTheCommandThere)
{
    const std::string plain = started_id(call("TerminalStart"));
    EXPECT_EQ(session(plain)->cwd, fs::canonical(stub_).string());
    ASSERT_TRUE(ring_has(session(plain), remote.string() + "# ", 30s)) << "the remote prompt";
    call("TerminalWrite", args_for(plain, R"j(, "data": "echo at:$(pwd)", "submit": true)j"));
    EXPECT_TRUE(ring_has(session(plain), "at:" + remote.string() + "\r\n", 30s)) << ring_of(session(plain));

    vm::set_soft_wait_seconds(60);
    const std::string with_command = started_id(call("TerminalStart", R"j({"command": "echo h$((1+1))i; exit 4"})j"));
    const json::object r = call("TerminalRead", args_for(with_command, R"(, "wait": true)"));
    ASSERT_FALSE(is_error(r)) << json::serialize(r);
    EXPECT_EQ(payload(r).at("completed"), true) << json::serialize(r);
    EXPECT_EQ(payload(r).at("exit_code"), 4);
    EXPECT_NE(payload(r).at("text").as_string().find("h2i"), std::string::npos);
}

} // namespace
