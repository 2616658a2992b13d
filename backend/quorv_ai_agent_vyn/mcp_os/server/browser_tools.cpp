#include "quorv_ai_agent_vyn/mcp_os/server/browser_tools.hpp"

#include <filesystem>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace asio = boost::asio;
namespace json = boost::json;
using browser::browser_tool_result;
using browser::BrowserPool;
using browser::WorkspaceBrowser;

namespace {

using Lookup = std::pair<std::shared_ptr<WorkspaceBrowser>, json::object>;

// The answer of a page tool, with a line for each JavaScript dialog the page
// opened since the last answer (answered by the browser at once), so that
// the agent knows what the page asked.
json::object with_page_notes(WorkspaceBrowser& browser, json::object result)
{
    const std::vector<std::string> notes = browser.take_page_notes();
    if (notes.empty())
        return result;
    json::value* content = result.if_contains("content");
    if (!content || !content->is_array() || content->get_array().empty() || !content->get_array()[0].is_object())
        return result;
    json::object& first = content->get_array()[0].get_object();
    json::value* text = first.if_contains("text");
    if (!text || !text->is_string())
        return result;
    std::string joined(text->get_string());
    for (const std::string& note : notes)
        joined += "\n[" + note + "]";
    *text = joined;
    return result;
}

} // namespace

std::pair<std::string, std::optional<std::string>> require_workspace(const json::object& arguments)
{
    std::string id = common::member_text(arguments, "workspace_id", {.blank = common::Blank::strip});
    if (id.empty())
        return {std::string(), std::string("workspace not bound for task")};
    return {std::move(id), std::nullopt};
}

asio::awaitable<Lookup> browser_for_args(const json::object& arguments)
{
    auto [id, refused] = require_workspace(arguments);
    if (refused)
        co_return Lookup{nullptr, browser_tool_result(*refused, true)};
    const std::shared_ptr<BrowserPool>& pool = BrowserPool::get_instance();
    std::string root = common::member_text(arguments, "workspace_root", {.blank = common::Blank::strip});
    if (root.empty()) {
        std::optional<browser::PoolWorkspaceRow> row = pool->workspace_row(id);
        if (!row || !row->path || row->path->empty())
            co_return Lookup{nullptr, browser_tool_result("workspace not found: " + id, true)};
        root = *row->path;
    }
    // The browser resolves the root itself when it is made.
    std::shared_ptr<WorkspaceBrowser> found = co_await pool->get(id, std::filesystem::path(root));
    co_return Lookup{std::move(found), json::object()};
}

namespace {

// What a page tool does with the workspace's browser once it is found.
using PageAct = asio::awaitable<json::object> (*)(WorkspaceBrowser&, const json::object& arguments);

enum class Notes { added, left };

// Finds (or starts) the workspace's browser and runs `act` on it; answers
// the lookup's refusal instead when there is none. An answer about the page
// carries the notes of what the page did meanwhile.
asio::awaitable<json::object> on_browser(json::object arguments, PageAct act, Notes notes = Notes::added)
{
    Lookup lookup = co_await browser_for_args(arguments);
    if (!lookup.second.empty())
        co_return std::move(lookup.second);
    json::object answer = co_await act(*lookup.first, arguments);
    co_return notes == Notes::added ? with_page_notes(*lookup.first, std::move(answer)) : answer;
}

// A required selector, or the refusal that names it.
std::optional<json::object> refuse_without(const json::object& arguments, std::string_view key, std::string& value)
{
    value = common::member_text(arguments, key, {.blank = common::Blank::strip});
    if (value.empty())
        return browser_tool_result(std::string(key) + " is required", true);
    return std::nullopt;
}

} // namespace

asio::awaitable<json::object> tool_browser_navigate(json::object arguments)
{
    co_return co_await on_browser(std::move(arguments), [](WorkspaceBrowser& browser, const json::object& args) {
        return browser.navigate(common::member_text(args, "url"));
    });
}

asio::awaitable<json::object> tool_browser_snapshot(json::object arguments)
{
    co_return co_await on_browser(std::move(arguments), [](WorkspaceBrowser& browser, const json::object& args) {
        std::string selector = common::member_text(args, "selector", {.blank = common::Blank::strip});
        return browser.snapshot(selector.empty() ? std::nullopt : std::optional<std::string>(std::move(selector)));
    });
}

asio::awaitable<json::object> tool_browser_click(json::object arguments)
{
    co_return co_await on_browser(std::move(arguments), [](WorkspaceBrowser& browser, const json::object& args) -> asio::awaitable<json::object> {
        std::string selector;
        if (std::optional<json::object> refused = refuse_without(args, "selector", selector))
            co_return std::move(*refused);
        co_return co_await browser.click_selector(std::move(selector));
    });
}

asio::awaitable<json::object> tool_browser_type(json::object arguments)
{
    co_return co_await on_browser(std::move(arguments), [](WorkspaceBrowser& browser, const json::object& args) -> asio::awaitable<json::object> {
        std::string selector;
        if (std::optional<json::object> refused = refuse_without(args, "selector", selector))
            co_return std::move(*refused);
        co_return co_await browser.type_selector(std::move(selector), common::member_text(args, "text"));
    });
}

asio::awaitable<json::object> tool_browser_evaluate(json::object arguments)
{
    co_return co_await on_browser(std::move(arguments), [](WorkspaceBrowser& browser, const json::object& args) -> asio::awaitable<json::object> {
        std::string js;
        if (std::optional<json::object> refused = refuse_without(args, "js", js))
            co_return std::move(*refused);
        co_return co_await browser.evaluate(std::move(js));
    });
}

asio::awaitable<json::object> tool_browser_console(json::object arguments)
{
    co_return co_await on_browser(
        std::move(arguments), [](WorkspaceBrowser& browser, const json::object&) { return browser.console_logs(); },
        Notes::left);
}

asio::awaitable<json::object> tool_browser_network(json::object arguments)
{
    co_return co_await on_browser(
        std::move(arguments), [](WorkspaceBrowser& browser, const json::object&) { return browser.network_requests(); },
        Notes::left);
}

asio::awaitable<json::object> tool_browser_reload(json::object arguments)
{
    co_return co_await on_browser(std::move(arguments),
                                  [](WorkspaceBrowser& browser, const json::object&) { return browser.reload(); });
}

asio::awaitable<json::object> tool_browser_screenshot(json::object arguments)
{
    co_return co_await on_browser(std::move(arguments), [](WorkspaceBrowser& browser, const json::object& args) {
        return browser.screenshot(common::member_text(args, "path", {.blank = common::Blank::strip}));
    });
}

} // namespace quorv_ai_agent_vyn::mcp_os
