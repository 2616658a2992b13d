// The local tool-server endpoint's JSON-RPC logic, driven on a real loop
// and pool with real tools (Bash) and test tools.
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/os_catalog.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

namespace json = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One call as the record_call hook saw it. The fields own their data because the hook is handed
// string views and a const reference, which need not outlive the call.
struct Recorded {
    std::string task_id;
    std::string name;
    json::value arguments;
};

// Gives each test its own pool, temporary directory and endpoint, with one task id already bound
// to that directory. Tests talk to the endpoint through post and read the hook's trace in
// recorded.
struct McpEndpointTest : common::testing::LoopTest {
    common::WorkerPool pool{3};
    process_test::TempDir dir;
    // Guards recorded while the hook appends, as the hook need not run on the thread of the test.
    std::mutex mutex;
    std::vector<Recorded> recorded;
    McpEndpoint endpoint;

    void SetUp() override
    {
        // GoogleTest calls only the most derived SetUp, so the base's must be called by hand,
        // before anything relies on the loop.
        LoopTest::SetUp();
        // The endpoint keeps a plain pointer and does not own the pool, which lets a test swap in
        // another one, as the deadline test does.
        endpoint.pool = &pool;
        endpoint.record_call = [this](std::string_view task, std::string_view name, const json::value& args) {
            std::lock_guard lock(mutex);
            recorded.push_back({std::string(task), std::string(name), args});
        };
        // The binding is kept outside the fixture object, so it has to be undone after each test;
        // otherwise the id would still name a directory of a finished test.
        register_task_workspace("t-bound", dir.path());
    }
    void TearDown() override { unregister_task_workspace("t-bound"); }

    // Runs handle_mcp on the loop and hands back its answer. The lambda captures the by-value
    // parameters by reference, which works because they live until on_loop returns.
    McpAnswer post(std::string body, std::string session = "")
    {
        return on_loop([&] { return handle_mcp(endpoint, body, session); });
    }
};

// Covers the checks that come before any method is looked at: the text must parse, the result must
// be an object, and its version must be the string 2.0. A number 2.0 or a trailing blank fails the
// last check, and a batch array is refused whole, even with one good request inside.
TEST_F(McpEndpointTest, BodiesThatAreNoJsonRpcRequestAreRefusedWith400)
{
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"", "invalid json"},
        {"x", "invalid json"},
        {"{\"jsonrpc\": \"2.0\", \"method\": \"\xff\"}", "invalid json"},
        {"{} extra", "invalid json"},
        {"[]", "jsonrpc body must be an object"},
        {R"([{"jsonrpc":"2.0","method":"initialize"}])", "jsonrpc body must be an object"},
        {"\"2.0\"", "jsonrpc body must be an object"},
        {R"({"method":"initialize"})", "jsonrpc version must be 2.0"},
        {R"({"jsonrpc":2.0,"method":"initialize"})", "jsonrpc version must be 2.0"},
        {R"({"jsonrpc":"2.0 ","method":"initialize"})", "jsonrpc version must be 2.0"},
    };
    for (const auto& c : cases) {
        McpAnswer a = post(c.body);
        EXPECT_EQ(a.status, 400) << c.body;
        // A refusal at this stage is a bare error object and not a JSON-RPC envelope: the body []
        // gives {"error":"jsonrpc body must be an object"}.
        EXPECT_EQ(json::serialize(a.body), R"({"error":")" + c.error + "\"}") << c.body;
        EXPECT_TRUE(a.headers.empty());
    }
    EXPECT_TRUE(recorded.empty());
}

// Once the envelope is accepted, failures travel as JSON-RPC errors under status 200. The id comes
// back unchanged, even when it is an object, and is null when absent. An empty array passes as
// params while [1] gives -32602, and a method that is not a string is reported with an empty name.
TEST_F(McpEndpointTest, MethodsAndParamsAnswerJsonRpcWithStatus200)
{
    // Expected for both initialize rows: the version offered does not follow the client, so a
    // request for 1999 still gets 2025-03-26.
    const std::string init =
        R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"vyn-os-mcp","version":"0.1.2"}})";
    const struct {
        std::string body;
        std::string answer;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})",
         R"({"jsonrpc":"2.0","id":1,"result":)" + init + "}"},
        {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"initialize","params":[]})",
         R"({"jsonrpc":"2.0","id":{"k":[1]},"result":)" + init + "}"},
        {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":[1]})",
         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"params must be an object"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":"x"})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"params must be an object"}})"},
        {R"({"jsonrpc":"2.0","method":"nope"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"unknown method: nope"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"Initialize"})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: Initialize"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":0})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: "}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Read","arguments":"x"}})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"arguments must be an object"}})"},
    };
    for (const auto& c : cases) {
        McpAnswer a = post(c.body);
        EXPECT_EQ(a.status, 200) << c.body;
        // Comparing serialized text also pins the order of the members, which a comparison of
        // parsed values would not.
        EXPECT_EQ(json::serialize(a.body), c.answer) << c.body;
    }
    EXPECT_TRUE(recorded.empty()) << "only a call that reaches its tool is recorded";
}

TEST_F(McpEndpointTest, ToolsListFollowsTheTableWithTheCatalogsTextsAndReadsOverlay)
{
    McpAnswer a = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
    const json::array& tools = a.body.at("result").at("tools").as_array();
    // Must stop the test on a mismatch, since the loop below indexes the handler table with
    // positions of the answer.
    ASSERT_EQ(tools.size(), os_tool_handlers().size());
    // Keyed by name because the catalog's order differs from the table's, so positions cannot be
    // compared.
    json::object catalog;
    for (const auto& entry : os_tools()) catalog[entry.at("name").as_string()] = entry;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const json::object& d = tools[i].as_object();
        const std::string name(os_tool_handlers()[i].name);
        // Name, description, annotations and inputSchema, and nothing else; a fifth member would
        // reach every client that lists tools.
        ASSERT_EQ(d.size(), 4u);
        EXPECT_EQ(d.at("name"), json::value(name));
        EXPECT_EQ(d.at("description"), catalog.at(name).at("description"));
        EXPECT_EQ(d.at("annotations"), catalog.at(name).at("annotations"));
        // Read is skipped because an overlay alters its schema; the checks after the loop cover
        // it.
        if (name != "Read") EXPECT_EQ(d.at("inputSchema"), catalog.at(name).at("inputSchema")) << name;
    }
    // Relies on Read being the first row of the handler table.
    const json::object& read = tools[0].at("inputSchema").as_object();
    EXPECT_EQ(json::serialize(read.at("properties").at("pages")),
              R"x({"type":"string","description":"PDF only: page range e.g. \"1-5\", \"3\", \"10-20\" (max 20 pages per call)"})x");
    const json::object& catalog_read = catalog.at("Read").at("inputSchema").as_object();
    EXPECT_EQ(read.at("required"), catalog_read.at("required"));
    // An overlay property under a name the catalog lacks would be added by the merge and raise
    // this count.
    EXPECT_EQ(read.at("properties").as_object().size(), catalog_read.at("properties").as_object().size());
}

// The merge works per property name and not deeper: overlaying a with {"type":"integer"} drops its
// old x, while b is kept. A required list in the overlay replaces the old one, even when empty.
// The result has type and properties even if the base has neither.
TEST(McpSchemaMerge, PropertiesAreReplacedWholeAndInputsStayAsTheyWere)
{
    const json::object base = json::parse(R"({"type":"object","properties":{"a":{"type":"string","x":1},"b":{}},"required":["a"]})").as_object();
    const json::object base_copy = base;
    const struct {
        json::object base;
        const char* overlay;
        const char* merged;
    } cases[] = {
        {base, R"({"properties":{"a":{"type":"integer"}}})",
         R"({"type":"object","properties":{"a":{"type":"integer"},"b":{}},"required":["a"]})"},
        {base, R"({"properties":{"c":{}},"required":[]})",
         R"({"type":"object","properties":{"a":{"type":"string","x":1},"b":{},"c":{}},"required":[]})"},
        {json::object{}, R"({"properties":{"c":{}}})", R"({"type":"object","properties":{"c":{}}})"},
        {json::object{{"type", "object"}}, R"({})", R"({"type":"object","properties":{}})"},
    };
    for (const auto& c : cases) {
        const json::object overlay = json::parse(c.overlay).as_object();
        EXPECT_EQ(json::serialize(mcp_merge_schema(c.base, overlay)), c.merged) << c.overlay;
    }
    EXPECT_EQ(base, base_copy);
    // An unknown name gets the bare object schema instead of an exception.
    EXPECT_EQ(json::serialize(mcp_schema_for("NoSuchTool")), R"({"type":"object"})");
}

// Status and id are trimmed, and the status is compared without regard to case, so " Running "
// counts as running. The poll delay is optional: 250.9 is cut to 250, the string " 250 " is read
// as a number, and 0 is kept. A delay that is no number or does not fit, such as 1e300, loses just
// its own header, while a blank id loses all of them.
TEST(McpJobHeaders, OnlyARunningJobWithAnIdGetsThem)
{
    const struct {
        const char* result;
        Headers headers;
    } cases[] = {
        {R"({"structuredContent":{"status":"running","job_id":"j1","poll_after_ms":250}})",
         {{"x-mcp-job-status", "running"}, {"x-mcp-job-id", "j1"}, {"x-mcp-job-poll-after-ms", "250"}}},
        {R"({"structuredContent":{"status":" Running ","job_id":" j2 ","poll_after_ms":250.9}})",
         {{"x-mcp-job-status", "running"}, {"x-mcp-job-id", "j2"}, {"x-mcp-job-poll-after-ms", "250"}}},
        {R"({"structuredContent":{"status":"running","job_id":"j3","poll_after_ms":" 250 "}})",
         {{"x-mcp-job-status", "running"}, {"x-mcp-job-id", "j3"}, {"x-mcp-job-poll-after-ms", "250"}}},
        {R"({"structuredContent":{"status":"running","job_id":"j4","poll_after_ms":0}})",
         {{"x-mcp-job-status", "running"}, {"x-mcp-job-id", "j4"}, {"x-mcp-job-poll-after-ms", "0"}}},
        {R"({"structuredContent":{"status":"running","job_id":"j5","poll_after_ms":"soon"}})",
         {{"x-mcp-job-status", "running"}, {"x-mcp-job-id", "j5"}}},
        {R"({"structuredContent":{"status":"running","job_id":"j6","poll_after_ms":null}})",
         {{"x-mcp-job-status", "running"}, {"x-mcp-job-id", "j6"}}},
        {R"({"structuredContent":{"status":"running","job_id":"j7","poll_after_ms":[250]}})",
         {{"x-mcp-job-status", "running"}, {"x-mcp-job-id", "j7"}}},
        {R"({"structuredContent":{"status":"running","job_id":"j8","poll_after_ms":1e300}})",
         {{"x-mcp-job-status", "running"}, {"x-mcp-job-id", "j8"}}},
        {R"({"structuredContent":{"status":"done","job_id":"j1","poll_after_ms":250}})", {}},
        {R"({"structuredContent":{"status":"running","job_id":"  "}})", {}},
        {R"({"structuredContent":{"status":"running"}})", {}},
        {R"({"structuredContent":"running"})", {}},
        {R"({"content":[]})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(mcp_job_headers(json::parse(c.result).as_object()), c.headers) << c.result;
}

// Recording comes before the workspace check and the tool lookup, so refused and unknown calls
// leave a trace too. The session string is trimmed before it is used as the task id.
TEST_F(McpEndpointTest, ACallIsRecordedFirstAndRunsOnlyInItsTasksWorkspace)
{
    // Atomic because the handler can run on a pool worker while the test thread reads the count.
    std::atomic<int> runs{0};
    // Echoes the workspace root in force during the call and the arguments it received, so that
    // the answer itself shows what the handler saw.
    ScopedOsTool probe("Probe", [&](json::object& args) {
        ++runs;
        return json::object{{"content", json::array{}}, {"isError", false}, {"root", workspace_root().string()},
                            {"args", args}};
    });
    // The arguments are pasted in as raw JSON text, so a caller can also pass an empty string or
    // an array in place of an object.
    const auto call = [](std::string_view name, std::string_view arguments) {
        return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + std::string(name) +
               R"(","arguments":)" + std::string(arguments) + "}}";
    };
    const struct {
        std::string body;
        std::string session;
        std::string text;  ///< the not-bound text, or "" when the tool runs
    } refused[] = {
        {call("Probe", "{}"), "", "workspace not bound for task_id="},
        {call("Probe", "{}"), "   ", "workspace not bound for task_id="},
        {call("Probe", "{}"), " t-unknown ", "workspace not bound for task_id=t-unknown"},
    };
    for (const auto& c : refused) {
        McpAnswer a = post(c.body, c.session);
        EXPECT_EQ(a.status, 200);
        // An unbound task is reported as a tool result with isError set, not as a JSON-RPC error.
        EXPECT_EQ(json::serialize(a.body.at("result")),
                  R"({"content":[{"type":"text","text":")" + c.text + R"("}],"isError":true})");
    }
    EXPECT_EQ(runs.load(), 0);

    McpAnswer ran = post(call("Probe", R"({"k":"v"})"), " t-bound ");
    EXPECT_EQ(ran.body.at("id"), 7);
    // The workspace root is a resolved path, while the temporary directory's own path may run
    // through symbolic links, so the expected side is resolved as well.
    EXPECT_EQ(ran.body.at("result").at("root"), json::value(std::filesystem::canonical(dir.path()).string()));
    EXPECT_EQ(ran.body.at("result").at("args"), json::parse(R"({"k":"v"})"));
    EXPECT_TRUE(ran.headers.empty());
    // An empty string counts as no arguments and reaches the handler as {}; a string with content
    // is refused with -32602.
    McpAnswer empty_args = post(call("Probe", R"("")"), "t-bound");
    EXPECT_EQ(empty_args.body.at("result").at("args"), json::object{});
    EXPECT_EQ(runs.load(), 2);

    McpAnswer unknown = post(call("Nope", "[]"), "t-bound");
    EXPECT_EQ(unknown.body.at("result").at("content").at(0).at("text"), "unknown tool: Nope");

    std::lock_guard lock(mutex);
    // Three unbound calls, two that ran and one unknown tool. Indexes 0 to 2 are thus the refused
    // ones, 3 and 4 the Probe runs, and 5 is Nope.
    ASSERT_EQ(recorded.size(), 6u);
    EXPECT_EQ(recorded[0].task_id, "");
    EXPECT_EQ(recorded[2].task_id, "t-unknown");
    EXPECT_EQ(recorded[3].task_id, "t-bound");
    EXPECT_EQ(recorded[3].arguments, json::parse(R"({"k":"v"})"));
    EXPECT_EQ(recorded[5].name, "Nope");
}

// The text of the exception goes into an error result, and the request itself still succeeds with
// status 200. Leaving out arguments altogether is accepted too.
TEST_F(McpEndpointTest, AToolThatRaisesAnswersAToolErrorResult)
{
    ScopedOsTool boom("Boom", [](json::object&) -> json::object { throw std::runtime_error("disk on fire"); });
    McpAnswer a = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Boom"}})", "t-bound");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(json::serialize(a.body.at("result")),
              R"({"content":[{"type":"text","text":"tool error: disk on fire"}],"isError":true})");
}

TEST_F(McpEndpointTest, ABashJobStillRunningAnswersTheEnvelopeAndItsHeaders)
{
    McpAnswer a = post(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Bash","arguments":{"command":"sleep 10"}}})",
        "t-bound");
    ASSERT_EQ(a.status, 200);
    // Refers into the answer held in a, which must stay alive and unchanged while this is used.
    const json::object& sc = a.body.at("result").at("structuredContent").as_object();
    ASSERT_EQ(sc.at("status"), "running") << json::serialize(a.body);
    const std::string job_id(sc.at("job_id").as_string());
    EXPECT_EQ(a.headers, (Headers{{"x-mcp-job-status", "running"}, {"x-mcp-job-id", job_id},
                                  {"x-mcp-job-poll-after-ms", "250"}}));
    // A poll of the running job carries them again.
    McpAnswer poll = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"job_status","arguments":{"job_id":")" +
                              job_id + R"("}}})",
                          "t-bound");
    EXPECT_EQ(poll.headers.size(), 3u);
    // Ends the sleeping command instead of leaving it to run on after the test. The answer no
    // longer describes a running job, so it carries no job headers.
    McpAnswer cancel = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"job_cancel","arguments":{"job_id":")" +
                                job_id + R"("}}})",
                            "t-bound");
    EXPECT_TRUE(cancel.headers.empty());
}

// A tool that blocks until the test opens its gate (bounded by 10 s).
struct Gate {
    std::promise<void> open;
    // Built from open, so it has to be declared after it: members are initialized in the order of
    // their declaration.
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

// Running out of time answers the client but does not stop a handler that has begun. A call still
// waiting for a worker at its deadline is dropped, so it cannot act after the client was told it
// failed.
TEST_F(McpEndpointTest, TheDeadlineEndsTheWaitAndACallStillQueuedNeverStarts)
{
    // A single worker makes the second call queue behind the first; with a spare one it would
    // start at once.
    common::WorkerPool one{1};
    endpoint.pool = &one;
    // Short enough to expire long before the handler's own ten-second limit, and repeated in the
    // expected text as 0.3s.
    endpoint.deadline_s = 0.3;
    Gate gate;
    ScopedOsTool hang("Hang", [&](json::object&) {
        ++gate.started;
        (void)gate.opened.wait_for(std::chrono::seconds(10));
        ++gate.finished;
        return json::object{{"content", json::array{}}, {"isError", false}};
    });
    const std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"Hang"}})";
    const std::string expired =
        R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"tools/call exceeded the 0.3s deadline; the tool did not answer. The request was aborted — retry with a smaller/polling tool or report the hang."}})";
    // The first call holds the one worker past its deadline; the second
    // waits for that worker until its own deadline passes.
    EXPECT_EQ(json::serialize(post(body, "t-bound").body), expired);
    EXPECT_EQ(json::serialize(post(body, "t-bound").body), expired);
    EXPECT_EQ(gate.started.load(), 1);
    // Opened only after both answers are in, so neither deadline can be beaten by a handler that
    // finishes early.
    gate.open.set_value();
    // Waits for the worker, which makes the counts below final and ensures the handler is done
    // with gate before it is destroyed.
    one.join();
    EXPECT_EQ(gate.started.load(), 1) << "the queued call never started";
    EXPECT_EQ(gate.finished.load(), 1);
    // The default deadline's text.
    EXPECT_EQ(MCP_TOOLS_CALL_DEADLINE_SECONDS, 900.0);
}

} // namespace
} // namespace quorv_ai_agent_vyn::mcp_os
