// The Bash and job tools end to end: the stand-in router sends tool calls
// over the tunnel, the client runs them in each task's own workspace with
// real bash, and long commands are polled as jobs.
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"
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
        TunnelStandInTest::TearDown();
        mo::unregister_task_workspace("task-a");
        mo::unregister_task_workspace("task-b");
        home.reset();
    }

    static json::object tool_call(std::int64_t id, const std::string& task_id, const std::string& name,
                                  json::object arguments)
    {
        return json::object{{"type", "rpc_request"},
                            {"task_id", task_id},
                            {"run_id", "run-1"},
                            {"jsonrpc", json::object{{"jsonrpc", "2.0"},
                                                     {"id", id},
                                                     {"method", "tools/call"},
                                                     {"params", json::object{{"name", name}, {"arguments", std::move(arguments)}}}}}};
    }

    // The answer the stand-in received for request `id`, waiting for it
    // (bounded); empty when none came.
    json::object answer_to(std::int64_t id, std::chrono::milliseconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (auto& f : frames_of("rpc_response"))
                if (f.at("jsonrpc").at("id") == id)
                    return f.at("jsonrpc").as_object();
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no answer to " << id;
        return {};
    }

    static std::string text_of(const json::object& answer)
    {
        return std::string(answer.at("result").at("content").at(0).at("text").as_string());
    }
};

TEST_F(TunnelBashIntegration, TwoTasksRunInTheirOwnRootsAndLongCommandsArePolled)
{
    // Both at once, each in its own workspace: each marks its folder and
    // waits (bounded) for the other's mark.
    auto meet = [](const fs::path& other) {
        const std::string mark = vc::shlex_quote((other / "here").string());
        return "touch here; for i in $(seq 100); do [ -e " + mark + " ] && break; sleep 0.05; done; pwd; [ -e " + mark
               + " ] && echo met";
    };
    send_frame(tool_call(1, "task-a", "Bash", {{"command", meet(ws_b)}}));
    send_frame(tool_call(2, "task-b", "Bash", {{"command", meet(ws_a)}}));
    EXPECT_EQ(text_of(answer_to(1)), ws_a.string() + "\nmet\n\n[exit_code=0]");
    EXPECT_EQ(text_of(answer_to(2)), ws_b.string() + "\nmet\n\n[exit_code=0]");

    // A long one answers the running envelope and is polled to its end.
    send_frame(tool_call(3, "task-b", "Bash", {{"command", "sleep 3; echo done; pwd"}}));
    const json::object envelope = answer_to(3);
    ASSERT_EQ(envelope.at("result").at("structuredContent").at("status"), "running") << vc::dumps(envelope);
    const std::string job_id(envelope.at("result").at("structuredContent").at("job_id").as_string());
    json::object last;
    std::int64_t id = 100;
    for (int round = 0; round < 100; ++round) {
        send_frame(tool_call(++id, "task-b", "job_status", {{"job_id", job_id}}));
        last = answer_to(id);
        if (last.at("result").at("structuredContent").at("status") != "running")
            break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(text_of(last), "done\n" + ws_b.string() + "\n\n[exit_code=0]");
    EXPECT_EQ(last.at("result").at("structuredContent").at("status"), "done");
}

TEST_F(TunnelBashIntegration, AnArgumentThatIsNoIntegerFailsTheCall)
{
    send_frame(tool_call(7, "task-a", "Bash", {{"command", "touch ran"}, {"timeout_seconds", "abc"}}));
    const json::object answer = answer_to(7);
    ASSERT_TRUE(answer.contains("error")) << vc::dumps(answer);
    EXPECT_EQ(answer.at("error").at("code"), -32000);
    EXPECT_FALSE(fs::exists(ws_a / "ran"));
}

} // namespace
