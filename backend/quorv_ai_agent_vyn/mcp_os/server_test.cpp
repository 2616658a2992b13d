/*
 * Checks what the tool calls answer for unknown names, which arguments a handler receives, and how
 * a JSON result is rendered as text. Two tests register a probe handler, call it by name and
 * inspect what it returned or changed. Awaitable calls go through `run`, which drives them to
 * their end on an event loop of their own, so the tests stay synchronous.
 */
#include "quorv_ai_agent_vyn/mcp_os/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

namespace json = boost::json;

// Uses `at` and the `as_` accessors, so a result of another shape throws and fails the test.
std::string first_text(const json::object& result)
{
    return std::string(result.at("content").as_array().at(0).as_object().at("text").as_string());
}

template <class T>
T run(boost::asio::awaitable<T> task)
{
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    // Must come before `get`: no other thread drives `io`, so waiting on the future first would
    // block forever. `get` then rethrows what the task threw.
    io.run();
    return future.get();
}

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
    auto browser = run(call_browser_tool("Read", json::object{}, "ws", "/tmp"));
    EXPECT_EQ(first_text(browser), "unknown browser tool: Read");
}

TEST(ToolServer, OsHandlerGetsFreshObjectOrTheCallersOwn)
{
    ScopedOsTool tool("Probe", [](json::object& args) {
        args["seen"] = true;
        return json::object{{"size", args.size()}};
    });
    // The size of 1 counts only "seen", so the handler got a new object even where the caller
    // passed an array or a string.
    for (const char* empty : {"null", "false", "0", "{}", "[]", "\"\""}) {
        json::value args = json::parse(empty);
        EXPECT_EQ(call_tool("Probe", args).at("size"), 1) << empty;
        EXPECT_EQ(json::serialize(args), empty) << "the caller's empty value is left alone";
    }
    json::value args = json::parse(R"({"a":1})");
    call_tool("Probe", args);
    EXPECT_EQ(args.as_object().at("seen"), true);
    // Unlike "[]", a non-empty array holds data that can't become an object, so it is refused.
    json::value array = json::parse("[1]");
    EXPECT_THROW(call_tool("Probe", array), std::invalid_argument);
}

TEST(ToolServer, BrowserToolGetsTheWorkspaceMerged)
{
    ScopedBrowserTool tool("browser_probe", [](json::object args) -> boost::asio::awaitable<json::object> {
        co_return args;
    });
    auto seen = run(call_browser_tool("browser_probe", json::parse(R"({"workspace_id":"other"})"), "ws1", ""));
    EXPECT_EQ(seen.at("workspace_id"), "ws1");
    EXPECT_FALSE(seen.contains("workspace_root"));
    // With no workspace given by the caller, the argument's own id is kept but trimmed: "  ws2 "
    // becomes "ws2".
    seen = run(call_browser_tool("browser_probe", json::parse(R"({"workspace_id":"  ws2 ", "workspace_root":""})"), "", ""));
    EXPECT_EQ(seen.at("workspace_id"), "ws2");
    EXPECT_EQ(seen.at("workspace_root"), "") << "an empty member stays as it was";
}

TEST(ToolServer, UiToolWithoutRunnerIsUnknown)
{
    auto result = run(call_ui_tool("ui_state", json::value{}, "t", "r"));
    EXPECT_EQ(first_text(result), "unknown ui tool: ui_state");
}

TEST(ToolServer, JsonToolResultWritesOneLineWithBlanksAndRawUnicode)
{
    // The two bytes are one UTF-8 character, expected unescaped in the text.
    auto result = json_tool_result(json::object{{"a", "\xc3\xa9"}, {"b", json::array{1, 2}}});
    EXPECT_EQ(first_text(result), "{\"a\": \"\xc3\xa9\", \"b\": [1, 2]}");
    EXPECT_EQ(result.at("isError"), false);
    EXPECT_EQ(result.at("structuredContent").at("b").as_array().size(), 2u);
    EXPECT_EQ(first_text(json_tool_result({})), "{}");
}

} // namespace
} // namespace quorv_ai_agent_vyn::mcp_os
