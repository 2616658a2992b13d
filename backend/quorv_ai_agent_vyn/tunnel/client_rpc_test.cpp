// The router's tool calls over the tunnel against the stand-in router
// program: the JSON-RPC answers, the workspace binding of each server on
// real temporary workspaces, large results and cancellation.
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tool_result.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/ui_tools.hpp"
#include "quorv_ai_agent_vyn/tunnel/client_test_fixture.hpp"

namespace {

using namespace tunnel_test;
namespace mo = quorv_ai_agent_vyn::mcp_os;

// {"server": <which>, "root": <active root>, ...extra}
json::object where_result(std::string server, json::object extra = {})
{
    extra["server"] = std::move(server);
    extra["root"] = mo::workspace_root().string();
    return mo::json_tool_result(extra);
}

class TunnelToolCallIntegration : public TunnelStandInTest {
protected:
    fs::path ws_a;
    fs::path ws_b;
    std::mutex ledger_mutex;
    std::vector<std::string> ledger;
    std::atomic<int> os_runs{0};
    std::atomic<int> ui_runs{0};
    std::atomic<int> browser_runs{0};
    std::optional<mo::ScopedOsTool> os_where;
    std::optional<mo::ScopedOsTool> os_boom;
    std::optional<mo::ScopedBrowserTool> browser_where;

    void SetUp() override
    {
        TunnelStandInTest::SetUp();
        ws_a = fs::canonical(state) / "ws-a";
        ws_b = fs::canonical(state) / "ws-b";
        fs::create_directories(ws_a);
        fs::create_directories(ws_b);
        mo::register_task_workspace("task-a", ws_a);
        mo::register_task_workspace("task-b", ws_b);
        os_where.emplace("where", [this](json::object& args) {
            ++os_runs;
            return where_result("os", json::object{{"args", args}});
        });
        os_boom.emplace("boom", [](json::object&) -> json::object { throw std::runtime_error("tool broke: boom"); });
        browser_where.emplace("where", [this](json::object args) -> asio::awaitable<json::object> {
            ++browser_runs;
            co_return where_result("browser", json::object{{"args", std::move(args)}});
        });
        mo::set_ui_tool_runner([this](std::string name, json::object args, std::string task_id,
                                      std::string run_id) -> asio::awaitable<json::object> {
            ++ui_runs;
            co_return where_result("ui", json::object{{"name", std::move(name)},
                                                      {"args", std::move(args)},
                                                      {"task_id", std::move(task_id)},
                                                      {"run_id", std::move(run_id)}});
        });
    }

    void TearDown() override
    {
        TunnelStandInTest::TearDown();
        mo::set_ui_tool_runner({});
        mo::unregister_task_workspace("task-a");
        mo::unregister_task_workspace("task-b");
    }

    void start()
    {
        start_stand_ins();
        tunnel::TunnelCallbacks callbacks;
        callbacks.record_call = [this](const std::string& task_id, const std::string& run_id, const std::string& name,
                                       const json::value& arguments) {
            std::lock_guard lock(ledger_mutex);
            ledger.push_back(task_id + "|" + run_id + "|" + name + "|" + vc::dumps(arguments));
        };
        callbacks.workspace_id_for_task = [](const std::string& task_id, const fs::path& root) -> std::string {
            if (task_id == "task-b")
                throw std::runtime_error("no id file");
            return "wsid-" + task_id + "@" + root.filename().string();
        };
        make_client({.callbacks = std::move(callbacks)});
        run();
        ASSERT_TRUE(ready_soon());
    }

    // Polls `pred` on the test thread (it may ask the stand-in); bounded.
    template <class P>
    bool poll(P pred, std::chrono::milliseconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The answers the stand-in received, oldest first.
    std::vector<json::object> answers()
    {
        std::vector<json::object> out;
        for (auto& f : frames_of("rpc_response"))
            out.push_back(f.at("jsonrpc").as_object());
        return out;
    }

    // Sends one request and returns the answer it got.
    json::object call(const json::object& frame, std::chrono::milliseconds limit = 20s)
    {
        const std::size_t before = answers().size();
        send_frame(frame);
        std::vector<json::object> got;
        EXPECT_TRUE(poll(
            [&] {
                got = answers();
                return got.size() > before;
            },
            limit))
            << vc::dumps(frame);
        return got.size() > before ? got[before] : json::object{};
    }

    static json::object tool_call(json::value id, const std::string& task_id, const std::string& name,
                                  json::value arguments = json::object{})
    {
        return json::object{{"type", "rpc_request"},
                            {"task_id", task_id},
                            {"run_id", "run-1"},
                            {"jsonrpc", json::object{{"jsonrpc", "2.0"},
                                                     {"id", std::move(id)},
                                                     {"method", "tools/call"},
                                                     {"params", json::object{{"name", name}, {"arguments", std::move(arguments)}}}}}};
    }

    static std::string text_of_answer(const json::object& answer)
    {
        return std::string(answer.at("result").at("content").at(0).at("text").as_string());
    }

    static json::object payload_of(const json::object& answer)
    {
        return answer.at("result").at("structuredContent").as_object();
    }
};

TEST_F(TunnelToolCallIntegration, ProtocolAnswersAndBadInputLeaveTheTunnelServing)
{
    start();
    auto with = [](json::object frame, std::string_view key, json::value v) {
        frame[key] = std::move(v);
        return frame;
    };
    auto rpc = [](json::object request) { return json::object{{"type", "rpc_request"}, {"task_id", "task-a"}, {"jsonrpc", std::move(request)}}; };
    const std::string not_bound_x =
        R"({"content": [{"type": "text", "text": "workspace not bound for task_id=task-x"}], "isError": true})";
    const std::string not_bound_empty =
        R"({"content": [{"type": "text", "text": "workspace not bound for task_id="}], "isError": true})";
    struct Case {
        json::object frame;
        std::string expected;
    };
    json::object bad_params = tool_call(5, "task-a", "where");
    bad_params["jsonrpc"].as_object()["params"] = json::array{1};
    const Case cases[] = {
        {rpc({{"id", 1}, {"method", "initialize"}}),
         R"({"id": 1, "result": {"protocolVersion": "2025-03-26", "capabilities": {}, "serverInfo": {"name": "vyn-os-mcp", "version": "0.1.2"}}})"},
        {rpc({{"id", "two"}, {"method", "tools/list"}}),
         R"({"id": "two", "error": {"code": -32601, "message": "unsupported method: tools/list"}})"},
        {rpc({{"id", 3}}), R"({"id": 3, "error": {"code": -32601, "message": "unsupported method: "}})"},
        {rpc({{"method", "initialize"}}),
         R"({"id": null, "result": {"protocolVersion": "2025-03-26", "capabilities": {}, "serverInfo": {"name": "vyn-os-mcp", "version": "0.1.2"}}})"},
        {bad_params, R"({"id": 5, "error": {"code": -32000, "message": "params must be a JSON object"}})"},
        {tool_call(6, "task-a", "where", json::array{1}),
         R"({"id": 6, "error": {"code": -32000, "message": "tool arguments must be a JSON object"}})"},
        {with(tool_call(7, "task-a", "where"), "jsonrpc", "not an object"),
         R"({"id": null, "error": {"code": -32000, "message": "jsonrpc must be a JSON object"}})"},
        {tool_call(8, "task-a", "boom"), R"({"id": 8, "error": {"code": -32000, "message": "tool broke: boom"}})"},
        {tool_call(9, "task-a", "nope"),
         R"({"id": 9, "result": {"content": [{"type": "text", "text": "unknown tool: nope"}], "isError": true}})"},
        {tool_call(10, "task-x", "where"), std::string(R"({"id": 10, "result": )") + not_bound_x + "}"},
        {with(tool_call(11, "task-x", "where"), "server_id", "browser"), std::string(R"({"id": 11, "result": )") + not_bound_x + "}"},
        {with(tool_call(12, "task-x", "where"), "server_id", "ui"), std::string(R"({"id": 12, "result": )") + not_bound_x + "}"},
        // Without a task nothing runs, whichever the server.
        {tool_call(13, "", "where"), std::string(R"({"id": 13, "result": )") + not_bound_empty + "}"},
        {with(tool_call(14, " ", "where"), "server_id", "browser"), std::string(R"({"id": 14, "result": )") + not_bound_empty + "}"},
        {with(tool_call(15, "", "where"), "server_id", "ui"), std::string(R"({"id": 15, "result": )") + not_bound_empty + "}"},
        {[&] {
             json::object f = tool_call(16, "", "where");
             f.erase("task_id");
             return f;
         }(),
         std::string(R"({"id": 16, "result": )") + not_bound_empty + "}"},
        // A browser call whose workspace id cannot be found.
        {with(tool_call(17, "task-b", "where"), "server_id", "browser"),
         R"({"id": 17, "result": {"content": [{"type": "text", "text": "workspace not bound for task_id=task-b"}], "isError": true}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vc::dumps(call(c.frame)), c.expected) << vc::dumps(c.frame);
    EXPECT_EQ(os_runs.load(), 0);
    EXPECT_EQ(ui_runs.load(), 0);
    EXPECT_EQ(browser_runs.load(), 0);
    EXPECT_NE(log_text().find("rpc_request failed: tool broke: boom"), std::string::npos);
    EXPECT_NE(log_text().find("rpc_request failed: jsonrpc must be a JSON object"), std::string::npos);
    {
        std::lock_guard lock(ledger_mutex);
        // Every tools/call with readable parameters is on record, the unbound
        // and task-less ones included; other methods are not.
        ASSERT_EQ(ledger.size(), 11u);
        EXPECT_EQ(ledger.front(), "task-a|run-1|where|[1]");
        EXPECT_EQ(ledger[3], "task-x|run-1|where|{}");
        EXPECT_EQ(ledger[6], "|run-1|where|{}");
    }

    // A numeric run id reaches the ui tool as its text; the tunnel still
    // serves on its first connection.
    json::object numeric = with(tool_call(18, "task-a", "where", json::object{{"k", 1}}), "server_id", "ui");
    numeric["run_id"] = 5;
    const json::object ui = payload_of(call(numeric));
    EXPECT_EQ(ui.at("run_id"), "5");
    EXPECT_EQ(ui.at("task_id"), "task-a");
    EXPECT_EQ(vc::dumps(ui.at("args")), R"({"k": 1})");
    EXPECT_EQ(stats().at("attempt"), 1);
    EXPECT_GE(stats().at("last_rpc_s").as_double(), 0.0);
}

TEST_F(TunnelToolCallIntegration, ServerIdChoosesTheServerAndEachBindsTheTasksWorkspace)
{
    start();
    struct Case {
        std::optional<json::value> server_id; // nullopt: no member
        std::string server;
    };
    const Case cases[] = {{std::nullopt, "os"},          {json::value("os"), "os"},   {json::value("Browser"), "os"},
                          {json::value(""), "os"},       {json::value(nullptr), "os"}, {json::value("unknown"), "os"},
                          {json::value(" browser "), "browser"}, {json::value("ui"), "ui"}};
    std::int64_t id = 100;
    for (const auto& c : cases) {
        json::object frame = tool_call(++id, "task-a", "where", json::object{{"q", "x"}});
        if (c.server_id)
            frame["server_id"] = *c.server_id;
        const json::object answer = call(frame);
        ASSERT_TRUE(answer.contains("result")) << vc::dumps(answer);
        EXPECT_EQ(answer.at("id"), id);
        const json::object payload = payload_of(answer);
        EXPECT_EQ(payload.at("server"), json::value(c.server)) << vc::dumps(frame);
        EXPECT_EQ(payload.at("root"), json::value(ws_a.string())) << vc::dumps(frame);
        if (c.server == "browser") {
            // The browser tool gets the workspace merged into its arguments.
            EXPECT_EQ(vc::dumps(payload.at("args")), R"({"q": "x", "workspace_id": "wsid-task-a@ws-a", "workspace_root": ")"
                                                         + ws_a.string() + R"("})");
        }
    }
}

TEST_F(TunnelToolCallIntegration, ConcurrentOsAndUiCallsOfTwoTasksEachSeeTheirOwnRoot)
{
    start();
    // Each call waits until the other one runs too (bounded).
    std::atomic<bool> os_in{false};
    std::atomic<bool> ui_in{false};
    mo::ScopedOsTool os_wait("together", [&](json::object&) {
        os_in = true;
        for (int i = 0; i < 2000 && !ui_in; ++i)
            std::this_thread::sleep_for(1ms);
        return where_result("os", json::object{{"met", ui_in.load()}});
    });
    mo::set_ui_tool_runner([&](std::string, json::object, std::string, std::string) -> asio::awaitable<json::object> {
        ui_in = true;
        for (int i = 0; i < 2000 && !os_in; ++i)
            co_await vc::sleep_for(1ms);
        const bool met = os_in.load();
        co_await vc::sleep_for(5ms); // the os call ends meanwhile
        co_return where_result("ui", json::object{{"met", met}});
    });
    for (int round = 0; round < 3; ++round) {
        os_in = false;
        ui_in = false;
        const std::size_t before = answers().size();
        const std::int64_t os_id = 200 + 2 * round;
        json::object ui_frame = tool_call(os_id + 1, "task-b", "together");
        ui_frame["server_id"] = "ui";
        send_frame(tool_call(os_id, "task-a", "together"));
        send_frame(ui_frame);
        std::vector<json::object> got;
        ASSERT_TRUE(poll([&] {
            got = answers();
            return got.size() >= before + 2;
        }));
        for (std::size_t i = before; i < got.size(); ++i) {
            const json::object payload = payload_of(got[i]);
            const bool is_os = got[i].at("id") == os_id;
            EXPECT_EQ(payload.at("server"), is_os ? "os" : "ui");
            EXPECT_EQ(payload.at("root"), json::value((is_os ? ws_a : ws_b).string()));
            EXPECT_EQ(payload.at("met"), true);
        }
    }
}

TEST_F(TunnelToolCallIntegration, SixteenMegabyteCyrillicResultArrivesIntact)
{
    start();
    // Shared with the handler: a slow run (sanitizers) must not outlive it.
    auto text = std::make_shared<std::string>();
    const std::string unit = "Привет, мир! Строка вывода инструмента.\n";
    while (text->size() < (16u << 20))
        *text += unit;
    mo::ScopedOsTool big("big", [text](json::object&) { return mo::tool_result(*text); });
    const json::object answer = call(tool_call(300, "task-a", "big"), 200s);
    ASSERT_TRUE(answer.contains("result"));
    EXPECT_EQ(answer.at("id"), 300);
    EXPECT_TRUE(text_of_answer(answer) == *text);
    EXPECT_EQ(answer.at("result").at("isError"), false);
}

// Web calls that wait on a server trickling one byte every two seconds run
// beside the os tools' pool: a Read sent after six of them still answers.
TEST_F(TunnelToolCallIntegration, SlowWebCallsLeaveReadsTheirThreads)
{
    vt::ScopedEnv local("VYN_ALLOW_LOCAL_FETCH", "1");
    std::atomic<int> dripping{0};
    auto drip = std::make_unique<vt::TestServer>(loop, [&dripping](vt::TestConn& c) -> asio::awaitable<void> {
        if (!co_await c.read_request())
            co_return;
        if (!co_await c.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n"))
            co_return;
        ++dripping;
        for (int i = 0; i < 60; ++i) {
            if (!co_await c.write("."))
                co_return;
            co_await vt::TestConn::hang(2s);
        }
    });
    {
        std::ofstream(ws_a / "a.txt") << "1234567";
    }
    start();
    const std::size_t before = answers().size();
    for (int i = 0; i < 6; ++i) {
        json::object args{{"url", drip->url("/slow")}, {"timeout_seconds", 3}};
        if (i % 2 == 1)
            args["path"] = "d" + std::to_string(i) + ".txt";
        send_frame(tool_call(400 + i, "task-a", i % 2 == 0 ? "WebFetch" : "Download", std::move(args)));
    }
    ASSERT_TRUE(poll([&] { return dripping.load() == 6; }));
    for (int i = 0; i < 20; ++i) {
        const json::object answer = call(tool_call(500 + i, "task-a", "Read", json::object{{"path", "a.txt"}}), 2s);
        ASSERT_TRUE(answer.contains("result")) << "Read " << i;
        EXPECT_NE(text_of_answer(answer).find("1234567"), std::string::npos) << text_of_answer(answer);
    }
    EXPECT_EQ(answers().size(), before + 20) << "the web calls were still waiting on the server";
    drip.reset(); // ends the drips: the web calls answer
    EXPECT_TRUE(poll([&] { return answers().size() == before + 26; }, 60s));
}

// With every worker of the pool held by a blocking tool, the calls that
// answer from memory still answer, each bound to its task's workspace (or
// refused for a task without one); the held calls answer once let go.
TEST_F(TunnelToolCallIntegration, CallsThatAnswerFromMemoryNeedNoWorker)
{
    start();
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    mo::ScopedOsTool hold("hold", [&](json::object&) {
        ++holding;
        for (int i = 0; i < 30000 && !release; ++i)
            std::this_thread::sleep_for(1ms);
        return mo::tool_result("held");
    });
    mo::ScopedOsTool memo(
        "memo", [](json::object& args) { return where_result("os", json::object{{"args", args}}); },
        mo::OsToolWork::from_memory);
    const std::size_t before = answers().size();
    send_frame(tool_call(600, "task-a", "hold"));
    send_frame(tool_call(601, "task-b", "hold"));
    ASSERT_TRUE(poll([&] { return holding.load() == 2; }));
    const struct {
        std::string task;
        std::string name;
        std::string text; // the first text block; empty: the bound root's payload
        fs::path root;
    } cases[] = {
        {"task-a", "memo", "", ws_a},
        {"task-b", "memo", "", ws_b},
        {"task-a", "job_cancel", "unknown job_id: j-none", {}},
        {"task-b", "no_such_tool", "unknown tool: no_such_tool", {}},
        {"task-none", "memo", "workspace not bound for task_id=task-none", {}},
    };
    std::int64_t id = 610;
    for (const auto& c : cases) {
        const json::object answer = call(tool_call(id++, c.task, c.name, json::object{{"job_id", "j-none"}}), 20s);
        ASSERT_TRUE(answer.contains("result")) << c.task << " " << c.name;
        if (c.text.empty()) {
            const json::object payload = payload_of(answer);
            EXPECT_EQ(payload.at("root"), json::value(c.root.string())) << c.task;
            EXPECT_EQ(payload.at("args"), (json::object{{"job_id", "j-none"}}));
        } else {
            EXPECT_EQ(text_of_answer(answer), c.text) << c.task << " " << c.name;
        }
    }
    EXPECT_EQ(holding.load(), 2);
    EXPECT_EQ(answers().size(), before + std::size(cases)) << "a held call answered before it was let go";
    release = true;
    ASSERT_TRUE(poll([&] { return answers().size() == before + std::size(cases) + 2; }));
    for (const json::object& answer : answers())
        if (answer.at("id") == 600 || answer.at("id") == 601)
            EXPECT_EQ(text_of_answer(answer), "held");
}

TEST_F(TunnelToolCallIntegration, StoppedClientSendsNoAnswerWhenItsOsToolEndsLater)
{
    start();
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    mo::ScopedOsTool slow("slow", [&](json::object&) {
        entered = true;
        for (int i = 0; i < 10000 && !release; ++i)
            std::this_thread::sleep_for(1ms);
        returned = true;
        return mo::tool_result("late");
    });
    send_frame(tool_call(400, "task-a", "slow"));
    ASSERT_TRUE(poll([&] { return entered.load(); }));
    EXPECT_EQ(on_loop([&] { return client->running_tool_calls(); }), 1u);
    on_loop([&] { client->stop(); });
    release = true;
    ASSERT_TRUE(poll([&] { return returned.load(); }));
    ASSERT_TRUE(eventually([&] { return client->running_tool_calls() == 0; }));
    EXPECT_EQ(on_loop([&] { return client->queued_frames(); }), 0u);
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(log_text().find("rpc_request failed"), std::string::npos);
}

// Grep calls of a local and an SSH workspace sent at once each search their
// own root: the local one with the ripgrep engine, the other on its host.
TEST_F(TunnelToolCallIntegration, GrepCallsOfALocalAndAnSshWorkspaceSearchTheirOwnRoots)
{
    vt::SshdFixture sshd; // changes the environment: before any child starts
    const mo::SshHost host(
        {.host = std::string(vt::SshdFixture::ALIAS), .remote_path = (sshd.dir() / "remote ws").string()});
    const mo::SshConnection conn(host);
    sshd.open_master(conn.login_command(), host.control_socket());
    fs::create_directories(fs::path(host.remote_path()) / "src");
    std::ofstream(fs::path(host.remote_path()) / "src" / "r.py") << "needle remote\n";
    std::ofstream(ws_a / "l.py") << "needle local\n";
    fs::create_directories(state / "stub");
    mo::register_task_workspace_binding("task-ssh", mo::WorkspaceBinding{.local_root = state / "stub",
                                                                         .remote = std::make_shared<const mo::SshHost>(host)});
    start();
    for (int round = 0; round < 3; ++round) {
        const std::size_t before = answers().size();
        const std::int64_t local_id = 500 + 2 * round;
        send_frame(tool_call(local_id, "task-a", "Grep", json::object{{"pattern", "needle"}}));
        send_frame(tool_call(local_id + 1, "task-ssh", "Grep", json::object{{"pattern", "needle"}}));
        std::vector<json::object> got;
        ASSERT_TRUE(poll([&] {
            got = answers();
            return got.size() >= before + 2;
        }));
        for (std::size_t i = before; i < got.size(); ++i) {
            const bool is_local = got[i].at("id") == local_id;
            EXPECT_EQ(text_of_answer(got[i]), is_local ? "l.py" : "./src/r.py:1:needle remote");
            EXPECT_EQ(got[i].at("result").at("isError"), false);
        }
    }
    mo::unregister_task_workspace("task-ssh");
}

} // namespace

namespace {

// A real file tool over the tunnel: LS answers with the bound task's own
// workspace root.
TEST_F(TunnelToolCallIntegration, TheListToolAnswersWithTheBoundWorkspaceRoot)
{
    start();
    fs::create_directories(ws_a / "sub");
    std::ofstream(ws_a / "B.txt") << "";
    std::ofstream(ws_a / "a.txt") << "";
    const json::object answer = call(tool_call(41, "task-a", "LS", json::object{{"path", "."}}));
    EXPECT_EQ(text_of_answer(answer), "B.txt\na.txt\nsub/");
    EXPECT_FALSE(answer.at("result").at("isError").as_bool());
}

// A PDF whose page tree claims pages it lacks: the page the document engine
// cannot load fails the call; a page it holds is read as usual.
TEST_F(TunnelToolCallIntegration, ReadOfAPdfPageTheEngineCannotLoadIsAFailedCall)
{
    const mo::ScopedDocWorkerForTest worker({.program = fs::path(VYN_DOC_WORKER_PATH)});
    start();
    std::ofstream(ws_a / "claims.pdf", std::ios::binary)
        << "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
           "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1000000>>endobj\n"
           "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
    const json::object failed = call(tool_call(42, "task-a", "Read", json::object{{"path", "claims.pdf"}, {"pages", "5"}}));
    EXPECT_EQ(failed.at("error").at("code"), -32000);
    const json::object read = call(tool_call(43, "task-a", "Read", json::object{{"path", "claims.pdf"}, {"pages", "1"}}));
    EXPECT_EQ(text_of_answer(read), "[PDF text extract (claims.pdf); 1000000 pages total; returned 1-1; "
                                    "no extractable text layer (scanned PDF?)]\n--- page 1 ---");
}

// The hub's side as the ui tools see it: one online tab that answers each
// request at once with its arguments.
class EchoTabHub : public mo::UiToolHost {
public:
    // Read by the test's thread, which learns of a call's end over a socket.
    std::size_t sent_count() const
    {
        std::lock_guard lock(sent_mutex_);
        return sent_.size();
    }

    std::string sender_client_id(std::string_view task_id, std::string_view run_id) const override
    {
        return task_id == "task-a" && run_id == "run-1" ? "tab-1" : "";
    }
    Pending create_ui_pending(std::string request_id, std::string_view) override
    {
        auto future = std::make_shared<vc::AsyncFuture<json::value>>();
        open_[request_id] = future;
        return future;
    }
    void pop_ui_pending(std::string_view request_id) override
    {
        if (auto it = open_.find(std::string(request_id)); it != open_.end()) {
            it->second->cancel();
            open_.erase(it);
        }
    }
    asio::awaitable<bool> emit_to_client_id(std::string client_id, json::object msg) override
    {
        if (client_id != "tab-1") co_return false;
        {
            std::lock_guard lock(sent_mutex_);
            sent_.push_back(msg);
        }
        const std::string request_id(msg.at("request_id").as_string());
        if (auto it = open_.find(request_id); it != open_.end()) {
            it->second->set_value(json::object{{"ok", true}, {"result", msg.at("args")}, {"client_id", "tab-1"}});
            open_.erase(it);
        }
        co_return true;
    }

private:
    std::map<std::string, Pending> open_;
    mutable std::mutex sent_mutex_;
    std::vector<json::object> sent_;
};

TEST_F(TunnelToolCallIntegration, UiCallsReachTheUiToolsWithTheTasksWorkspaceBound)
{
    start();
    mo::set_ui_tool_runner({});
    auto hub = std::make_shared<EchoTabHub>();
    mo::set_ui_tool_host(hub);
    fs::create_directories(ws_a / "docs");
    auto ui = [](json::value id, const std::string& task, json::value args) {
        json::object frame = tool_call(std::move(id), task, "ui_call", std::move(args));
        frame["server_id"] = "ui";
        return frame;
    };
    // A path inside the task's workspace goes to the tab as given; one that
    // leaves it is refused before anything is sent.
    json::object shown = call(ui(1, "task-a", json::object{{"action", "open_preview"}, {"path", " docs "}}));
    EXPECT_EQ(text_of_answer(shown), R"({"ok": true, "action": "open_preview", "result": {"path": "docs"}})");
    json::object outside = call(ui(2, "task-a", json::object{{"action", "open_preview"}, {"path", "../ws-b"}}));
    EXPECT_EQ(text_of_answer(outside), "path outside workspace: ../ws-b");
    json::object no_tab = call(ui(3, "task-b", json::object{{"action", "toast"}}));
    EXPECT_EQ(text_of_answer(no_tab),
              "no originating sender tab for this run/task — user must send a message from an open VYN UI");
    EXPECT_EQ(hub->sent_count(), 1u);
    mo::set_ui_tool_host({});
}

} // namespace
