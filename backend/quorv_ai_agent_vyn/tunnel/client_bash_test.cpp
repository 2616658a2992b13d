// The Bash, job and terminal tools end to end: the stand-in router sends
// tool calls over the tunnel, the client runs them in each task's own
// workspace with real bash, long commands are polled as jobs, and a server
// runs in a terminal while another tool talks to it.
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/tunnel/client_test_fixture.hpp"

namespace {

using namespace tunnel_test;
namespace mo = quorv_ai_agent_vyn::mcp_os;

class TunnelBashIntegration : public TunnelStandInTest {
protected:
    fs::path ws_a;
    fs::path ws_b;
    std::optional<vt::ScopedEnv> home;

    void SetUp() override
    {
        TunnelStandInTest::SetUp();
        // The login shells read no start-up file of the user.
        home.emplace("HOME", state.string());
        ws_a = fs::canonical(state) / "ws a";
        ws_b = fs::canonical(state) / "ws-b";
        fs::create_directories(ws_a);
        fs::create_directories(ws_b);
        mo::register_task_workspace("task-a", ws_a);
        mo::register_task_workspace("task-b", ws_b);
        start_stand_ins();
        make_client({});
        run();
        ASSERT_TRUE(ready_soon());
    }

    void TearDown() override
    {
        auto& terminals = mo::get_pty_manager();
        for (const auto& d : terminals.list_sessions())
            terminals.kill(d.as_object().at("session_id").as_string());
        TunnelStandInTest::TearDown();
        mo::unregister_task_workspace("task-a");
        mo::unregister_task_workspace("task-b");
        home.reset();
    }

    static std::string text_of(const json::object& answer)
    {
        return std::string(answer.at("result").at("content").at(0).at("text").as_string());
    }

    static const json::object& payload_of(const json::object& answer)
    {
        return answer.at("result").at("structuredContent").as_object();
    }
};

// The pids of the processes whose command line holds `needle`.
std::vector<int> processes_with(const std::string& needle)
{
    std::vector<int> found;
    for (int pid : process_test::all_pids())
        if (process_test::command_line(pid).find(needle) != std::string::npos)
            found.push_back(pid);
    return found;
}

// The port of "Serving HTTP on 127.0.0.1 port N" in `text`, 0 when not there.
int served_port(const std::string& text)
{
    constexpr std::string_view announce = "Serving HTTP on 127.0.0.1 port ";
    const std::size_t at = text.find(announce);
    if (at == std::string::npos)
        return 0;
    const std::size_t digits = at + announce.size();
    const std::size_t end = text.find_first_not_of("0123456789", digits);
    if (end == std::string::npos || end == digits)
        return 0;
    return std::stoi(text.substr(digits, end - digits));
}

TEST_F(TunnelBashIntegration, TwoTasksRunInTheirOwnRootsAndLongCommandsArePolled)
{
    // Both at once, each in its own workspace: each marks its folder and
    // waits (bounded) for the other's mark.
    auto meet = [](const fs::path& other) {
        const std::string mark = vc::shlex_quote((other / "here").string());
        return "touch here; for i in $(seq 100); do [ -e " + mark + " ] && break; sleep 0.05; done; pwd; [ -e " + mark
               + " ] && echo met";
    };
    send_frame(tool_call_frame(1, "task-a", "Bash", {{"command", meet(ws_b)}}));
    send_frame(tool_call_frame(2, "task-b", "Bash", {{"command", meet(ws_a)}}));
    EXPECT_EQ(text_of(answer_to(1)), ws_a.string() + "\nmet\n\n[exit_code=0]");
    EXPECT_EQ(text_of(answer_to(2)), ws_b.string() + "\nmet\n\n[exit_code=0]");

    // A long one answers the running envelope and is polled to its end.
    send_frame(tool_call_frame(3, "task-b", "Bash", {{"command", "sleep 3; echo done; pwd"}}));
    const json::object envelope = answer_to(3);
    ASSERT_EQ(envelope.at("result").at("structuredContent").at("status"), "running") << vc::dumps(envelope);
    const std::string job_id(envelope.at("result").at("structuredContent").at("job_id").as_string());
    json::object last;
    std::int64_t id = 100;
    for (int round = 0; round < 100; ++round) {
        send_frame(tool_call_frame(++id, "task-b", "job_status", {{"job_id", job_id}}));
        last = answer_to(id);
        if (last.at("result").at("structuredContent").at("status") != "running")
            break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(text_of(last), "done\n" + ws_b.string() + "\n\n[exit_code=0]");
    EXPECT_EQ(last.at("result").at("structuredContent").at("status"), "done");
}

// The agent starts a web server in a terminal, reads its port from the
// terminal's output, fetches a page from it with Bash, and kills the
// terminal: the server goes with it.
TEST_F(TunnelBashIntegration, AServerStartedInATerminalIsFetchedWithBashAndKilled)
{
    std::ofstream(ws_a / "hello.txt") << "hello from the terminal\n";
    // The workspace's path in the command line tells this server apart from
    // any other on the machine.
    const std::string command =
        "python3 -m http.server --bind 127.0.0.1 --directory " + vc::shlex_quote(ws_a.string()) + " 0";
    send_frame(tool_call_frame(1, "task-a", "TerminalStart", {{"command", command}}));
    const json::object started = answer_to(1);
    ASSERT_FALSE(started.at("result").at("isError").as_bool()) << vc::dumps(started);
    const std::string session_id(payload_of(started).at("session_id").as_string());

    // Plain reads, each waiting up to 2 s for output, until the server
    // announces its port.
    int port = 0;
    std::string seen;
    std::int64_t seq = 0;
    std::int64_t id = 10;
    for (int round = 0; round < 30 && port == 0; ++round) {
        send_frame(tool_call_frame(++id, "task-a", "TerminalRead",
                             {{"session_id", session_id}, {"since_seq", seq}, {"timeout_ms", 2000}}));
        const json::object read = answer_to(id);
        ASSERT_FALSE(read.at("result").at("isError").as_bool()) << vc::dumps(read);
        seen = std::string(payload_of(read).at("text").as_string());
        seq = payload_of(read).at("seq").to_number<std::int64_t>();
        port = served_port(seen);
    }
    ASSERT_GT(port, 0) << seen;
    EXPECT_FALSE(processes_with(ws_a.string() + " 0").empty());

    send_frame(tool_call_frame(2, "task-a", "Bash",
                         {{"command", "curl --noproxy '*' -sS http://127.0.0.1:" + std::to_string(port) + "/hello.txt"}}));
    EXPECT_EQ(text_of(answer_to(2)), "hello from the terminal\n\n[exit_code=0]");

    send_frame(tool_call_frame(3, "task-a", "TerminalKill", {{"session_id", session_id}}));
    EXPECT_EQ(vc::dumps(payload_of(answer_to(3))),
              R"({"ok": true, "session_id": ")" + session_id + R"(", "dismissed": true})");
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = processes_with(ws_a.string() + " 0").empty();
        if (!gone)
            std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(gone) << "the server outlived its terminal";
    send_frame(tool_call_frame(4, "task-a", "TerminalList", json::object{}));
    EXPECT_TRUE(payload_of(answer_to(4)).at("sessions").as_array().empty());
}

TEST_F(TunnelBashIntegration, AnArgumentThatIsNoIntegerFailsTheCall)
{
    send_frame(tool_call_frame(7, "task-a", "Bash", {{"command", "touch ran"}, {"timeout_seconds", "abc"}}));
    const json::object answer = answer_to(7);
    ASSERT_TRUE(answer.contains("error")) << vc::dumps(answer);
    EXPECT_EQ(answer.at("error").at("code"), -32000);
    EXPECT_FALSE(fs::exists(ws_a / "ran"));
}

} // namespace
