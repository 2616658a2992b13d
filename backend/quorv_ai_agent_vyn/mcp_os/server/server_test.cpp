/*
 * Checks how a tool call finds its handler and what shape the answer takes. Os tools are called
 * directly by name, with run_os_tool choosing the thread, while browser and ui tools are
 * coroutines driven here on an io_context. Scoped handlers stand in for table rows for as long as
 * they live, so tests can observe arguments and threads without real side effects. The remaining
 * tests hold the handler tables against the catalogs and compare the text of JSON results with
 * Python's output.
 */
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tool_result.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/os_catalog.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

namespace json = boost::json;
namespace oracle = common::testing;

// Throws when content is empty or its first item has no text, so a malformed result fails the test
// instead of comparing as an empty string.
std::string first_text(const json::object& result)
{
    return std::string(result.at("content").as_array().at(0).as_object().at("text").as_string());
}

// Runs `task` on `io` to its end. A task that hops to a pool runs on a
// context declared before that pool: the worker that posts its resumption
// may still be inside that post when the task has ended here, so the
// context must outlive the pool's threads.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task)
{
    // A context that ran out of work stays stopped. Without this, a second task on the same io
    // would not run, and get below would wait forever.
    io.restart();
    // The future carries an exception out of the coroutine as well, and get rethrows it to the
    // test.
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

// For tasks that use no pool: a context of its own is enough, as no other thread posts to it.
template <class T>
T run(boost::asio::awaitable<T> task)
{
    boost::asio::io_context io;
    return run_on(io, std::move(task));
}

// Names match exactly, including case, so read does not find Read. The error result has no
// structuredContent that a client could take for data.
TEST(ToolServer, UnknownNamesAnswerErrorResults)
{
    json::value args;
    const struct {
        std::string name;
        std::string text;
    } cases[] = {{"read", "unknown tool: read"}, {"", "unknown tool: "}, {"browser_navigate", "unknown tool: browser_navigate"}};
    for (const auto& c : cases) {
        auto result = call_tool(c.name, args);
        EXPECT_EQ(first_text(result), c.text);
        EXPECT_EQ(result.at("isError"), true);
        EXPECT_FALSE(result.contains("structuredContent"));
    }
    // Read is an os tool, but browser names are looked up in their own table.
    auto browser = run(call_browser_tool("Read", json::object{}, "ws", "/tmp"));
    EXPECT_EQ(first_text(browser), "unknown browser tool: Read");
}

// Where run_os_tool runs each kind of os tool: those that answer from memory
// on the awaiting thread, every other one elsewhere; a test handler's own
// word wins over the table's, in both directions.
TEST(ToolServer, OnlyToolsThatAnswerFromMemoryRunWhereTheCallIsAwaited)
{
    // Two new names and two that shadow table rows, one handler of each kind per pair, so a
    // handler's flag is seen to win whichever way the row leans.
    ScopedOsTool memo("Memo", [](json::object&) { return tool_result("memo"); }, OsToolWork::from_memory);
    ScopedOsTool held("Held", [](json::object&) { return tool_result("held"); });
    ScopedOsTool read_in_memory("Read", [](json::object&) { return tool_result("read"); }, OsToolWork::from_memory);
    ScopedOsTool blocking_refusal("PowerShell", [](json::object&) { return tool_result("ps"); });
    const struct {
        std::string name;
        // Whether the job is expected to run on the awaiting thread.
        bool here;
        std::string text; // of the real call, when not empty
    } cases[] = {
        {"Memo", true, "memo"},
        {"Held", false, "held"},
        {"Read", true, "read"},           // a test handler said so
        {"PowerShell", false, "ps"},      // a blocking test handler over a memory row
        {"job_cancel", true, "unknown job_id: j-none"},
        {"job_status", false, "unknown job_id: j-none"},
        {"Grep", false, ""},
        {"Bash", false, ""},
        {"TerminalList", false, ""},
        {"WebFetch", false, ""},
        {"no_such_tool", true, "unknown tool: no_such_tool"},
    };
    boost::asio::io_context io;
    common::WorkerPool pool(2);
    for (const auto& c : cases) {
        EXPECT_EQ(os_tool_answers_from_memory(c.name), c.here) << c.name;
        // Built anew for each case because call_tool takes the value by mutable reference. The id
        // names no job, so the job tools answer with an error and touch nothing.
        json::value args = json::object{{"job_id", "j-none"}};
        std::thread::id ran_on;
        auto job = [&]() -> json::object {
            // May be written on a worker; it is read after run_on has returned, when the job is
            // over.
            ran_on = std::this_thread::get_id();
            // An empty text marks the real tools that are not to be called here, such as Bash or
            // WebFetch; for those only the choice of thread is checked.
            if (c.text.empty())
                return tool_result("not run");
            return call_tool(c.name, args);
        };
        const json::object result = run_on(io, run_os_tool(pool, c.name, args, std::move(job)));
        // run_on drives the context on the test's own thread, so that is the thread on which the
        // call is awaited.
        EXPECT_EQ(ran_on == std::this_thread::get_id(), c.here) << c.name;
        if (!c.text.empty())
            EXPECT_EQ(first_text(result), c.text) << c.name;
    }
    {
        // Only the innermost PowerShell handler goes with its scope.
        ScopedOsTool inner("PowerShell", [](json::object&) { return tool_result("inner"); }, OsToolWork::from_memory);
        EXPECT_TRUE(os_tool_answers_from_memory("PowerShell"));
    }
    // The answer comes from blocking_refusal, which is still in scope; the table's own row would
    // answer true.
    EXPECT_FALSE(os_tool_answers_from_memory("PowerShell"));
    // What a job run here throws reaches the caller as it would from a worker.
    json::value none;
    auto boom = []() -> json::object { throw std::runtime_error("memo broke"); };
    EXPECT_THROW(run_on(io, run_os_tool(pool, "Memo", none, std::move(boom))), std::runtime_error);
}

// The table's own rows: the refusal answers where it is awaited, as itself.
TEST(ToolServer, TheRefusalRowAnswersFromMemoryAsItself)
{
    boost::asio::io_context io;
    common::WorkerPool pool(1);
    json::value none;
    std::thread::id ran_on;
    auto refuse = [&]() -> json::object {
        ran_on = std::this_thread::get_id();
        return call_tool("PowerShell", none);
    };
    ASSERT_TRUE(os_tool_answers_from_memory("PowerShell"));
    const json::object result = run_on(io, run_os_tool(pool, "PowerShell", none, std::move(refuse)));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(result.at("isError"), true);
    json::value again;
    // A direct call gives an equal object, so run_os_tool passes the job's result through
    // unaltered.
    EXPECT_EQ(result, call_tool("PowerShell", again));
}

// Empty values of any JSON type count as no arguments: the handler gets a new object and the
// caller's value keeps its type. A non-empty object is handed over by reference, so the handler's
// changes show at the caller. Any other value with content, here [1], throws.
TEST(ToolServer, OsHandlerGetsFreshObjectOrTheCallersOwn)
{
    ScopedOsTool tool("Probe", [](json::object& args) {
        args["seen"] = true;
        // Counted after seen was added, so 1 means that the object arrived empty.
        return json::object{{"size", args.size()}};
    });
    for (const char* empty : {"null", "false", "0", "{}", "[]", "\"\""}) {
        json::value args = json::parse(empty);
        EXPECT_EQ(call_tool("Probe", args).at("size"), 1) << empty;
        EXPECT_EQ(json::serialize(args), empty) << "the caller's empty value is left alone";
    }
    json::value args = json::parse(R"({"a":1})");
    call_tool("Probe", args);
    EXPECT_EQ(args.as_object().at("seen"), true);
    json::value array = json::parse("[1]");
    EXPECT_THROW(call_tool("Probe", array), std::invalid_argument);
}

// A workspace argument that is not empty overrides the member sent by the client, so "other"
// becomes ws1. With empty arguments the client's own id is kept but trimmed, turning "  ws2 " into
// ws2, and no workspace_root is invented.
TEST(ToolServer, BrowserToolGetsTheWorkspaceMerged)
{
    ScopedBrowserTool tool("browser_probe", [](json::object args) -> boost::asio::awaitable<json::object> {
        co_return args;
    });
    auto seen = run(call_browser_tool("browser_probe", json::parse(R"({"workspace_id":"other"})"), "ws1", ""));
    EXPECT_EQ(seen.at("workspace_id"), "ws1");
    EXPECT_FALSE(seen.contains("workspace_root"));
    seen = run(call_browser_tool("browser_probe", json::parse(R"({"workspace_id":"  ws2 ", "workspace_root":""})"), "", ""));
    EXPECT_EQ(seen.at("workspace_id"), "ws2");
    EXPECT_EQ(seen.at("workspace_root"), "") << "an empty member stays as it was";
}

TEST(ToolServer, UiToolWithoutAHubKnowsNoSenderTab)
{
    auto result = run(call_ui_tool("ui_state", json::value{}, "t", "r"));
    EXPECT_EQ(first_text(result),
              "no originating sender tab for this run/task — user must send a message from an open VYN UI");
    EXPECT_EQ(result.at("isError"), true);
    // Both the blank task and the unknown name are wrong here; the answer shows that the task id
    // is checked first.
    result = run(call_ui_tool("nope", json::value{}, " ", "r"));
    EXPECT_EQ(first_text(result), "task_id required for ui tools");
}

TEST(ToolServer, JsonToolResultWritesOneLineWithBlanksAndRawUnicode)
{
    auto result = json_tool_result(json::object{{"a", "\xc3\xa9"}, {"b", json::array{1, 2}}});
    EXPECT_EQ(first_text(result), "{\"a\": \"\xc3\xa9\", \"b\": [1, 2]}");
    EXPECT_EQ(result.at("isError"), false);
    EXPECT_EQ(result.at("structuredContent").at("b").as_array().size(), 2u);
    EXPECT_EQ(first_text(json_tool_result({})), "{}");
}

TEST(ToolServer, TablesHoldCatalogNamesInTheirFixedOrder)
{
    // The os table's fixed order; the catalog lists the job tools last.
    const std::vector<std::string> os_order = {
        "Read", "Write", "Edit", "Delete", "NotebookEdit", "XlsxSetCells", "DocxReplaceText", "PptxEdit", "LS",
        "Grep", "Glob", "WebFetch", "Download", "Bash", "PowerShell", "EnvInfo", "job_status", "job_cancel",
        "TerminalStart", "TerminalList", "TerminalWrite", "TerminalRead", "TerminalResize", "TerminalKill",
        "TerminalStatus"};
    const std::vector<std::string> browser_order = {
        "browser_navigate", "browser_snapshot", "browser_click", "browser_type", "browser_evaluate",
        "browser_console", "browser_network", "browser_reload", "browser_screenshot"};

    auto names_of = [](const json::array& catalog) {
        std::vector<std::string> names;
        for (const auto& tool : catalog)
            names.emplace_back(tool.at("name").as_string());
        return names;
    };
    // Takes a copy and sorts it, since catalog and table order differ and only the sets of names
    // are meant to agree.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    ASSERT_EQ(sorted(names_of(os_tools())), sorted(os_order));
    ASSERT_EQ(sorted(names_of(browser_tools())), sorted(browser_order));

    // Each table is its fixed order with the tools not built yet left out;
    // those are listed so the gap stays in view.
    auto check = [](const std::vector<std::string>& order, const std::vector<std::string>& table,
                    const char* server) {
        // The fixed order reduced to the names the table has. For the order A, B, C, a table of A,
        // C passes, while C, A or A, A, C or a foreign name fails the comparison.
        std::vector<std::string> expected;
        std::string missing;
        for (const auto& name : order) {
            if (std::find(table.begin(), table.end(), name) != table.end())
                expected.push_back(name);
            else
                missing += (missing.empty() ? "" : ", ") + name;
        }
        EXPECT_EQ(table, expected) << server << ": only catalog names, once each, in the fixed order";
        // A missing handler is printed and recorded but does not fail the test.
        std::cout << "[ missing  ] " << server << " tools without a handler: "
                  << (missing.empty() ? "none" : missing) << '\n';
        ::testing::Test::RecordProperty(std::string(server) + "_missing", missing);
    };
    std::vector<std::string> os_table;
    for (const auto& row : os_tool_handlers())
        os_table.emplace_back(row.name);
    std::vector<std::string> browser_table;
    for (const auto& row : browser_tool_handlers())
        browser_table.emplace_back(row.name);
    check(os_order, os_table, "os");
    check(browser_order, browser_table, "browser");
}

TEST(ToolServer, BrowserToolWithoutWorkspaceAddsNothingAndUnknownRunsNothing)
{
    bool ran = false;
    ScopedBrowserTool tool("browser_probe", [&ran](json::object args) -> boost::asio::awaitable<json::object> {
        ran = true;
        co_return args;
    });
    auto seen = run(call_browser_tool("browser_probe", json::value{}, "", ""));
    EXPECT_TRUE(seen.empty());
    // The first call has set the flag, so it must be cleared for the check that an unknown name
    // runs no handler.
    ran = false;
    auto unknown = run(call_browser_tool("browser_nothing", json::parse(R"({"a": 1})"), "ws", "/tmp"));
    EXPECT_EQ(first_text(unknown), "unknown browser tool: browser_nothing");
    EXPECT_FALSE(ran);
}

// Python's json.dumps with ensure_ascii off is the reference for spacing, number format and
// escapes, so no expected text is written by hand.
TEST(ToolServer, JsonToolResultTextIsSpacedJsonWithNonAsciiAsItself)
{
    const std::vector<std::string> payloads = {
        "{}",
        R"({"b": 1, "a": [1, 2.5, -0.0, 1e+16, 1e-07, true, false, null]})",
        R"({"text": "caf\u00e9 \u6f22\u5b57 \ud83d\ude00", "ctl": "tab\there \"q\" back\\slash \u0001 \u007f \u2028"})",
        R"({"nested": {"deep": [{"x": {}}, []], "": ""}})",
    };
    // Payloads and answers travel as hex, one per line, so line breaks and non-ASCII bytes cannot
    // disturb the line format.
    const std::string script = R"(import json, sys
out = []
for line in open(sys.argv[1]):
    out.append(json.dumps(json.loads(bytes.fromhex(line.strip()).decode()), ensure_ascii=False).encode().hex())
open(sys.argv[2], 'w').write('\n'.join(out) + '\n')
)";
    const auto expected = oracle::run_python_lines(script, payloads);
    // Guards the indexing of expected in the loop.
    ASSERT_EQ(expected.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(payloads[i]);
        json::object payload = json::parse(payloads[i]).as_object();
        // Only the second payload sets the error flag, so both of its values are covered, and the
        // text must be the same format either way.
        json::object result = json_tool_result(payload, i == 1);
        EXPECT_EQ(oracle::to_hex(first_text(result)), expected[i]);
        EXPECT_EQ(result.at("isError"), i == 1);
        EXPECT_EQ(result.at("structuredContent"), payload);
    }
}

} // namespace
} // namespace quorv_ai_agent_vyn::mcp_os
