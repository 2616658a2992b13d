#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/browser_tools.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/search.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_doc_edit.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/tools_terminal.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_fs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/ui_tools.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/web_fetch.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/web_lane.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace {

// Test handlers, the ui runner and the ui tools' hub: read under a mutex, which the production
// road skips while no test handler is installed.
// A test's os handler and how it runs.
struct OsOverride {
    OsToolHandler handler;
    bool from_memory = false;
};

struct Overrides {
    std::mutex mutex;
    std::multimap<std::string, OsOverride, std::less<>> os;
    std::multimap<std::string, BrowserToolHandler, std::less<>> browser;
    std::atomic<int> count{0};
    UiToolRunner ui_runner;
    std::weak_ptr<UiToolHost> ui_host;
};

Overrides& overrides()
{
    static Overrides o;
    return o;
}

template <class Handler>
std::optional<Handler> override_for(std::multimap<std::string, Handler, std::less<>>& map, std::string_view name)
{
    auto& o = overrides();
    if (o.count.load(std::memory_order_acquire) == 0)
        return std::nullopt;
    std::lock_guard lock(o.mutex);
    auto [first, last] = map.equal_range(name);
    if (first == last)
        return std::nullopt;
    return std::prev(last)->second; // the innermost scope wins
}

template <class Handler>
void add_override(std::multimap<std::string, Handler, std::less<>>& map, std::string name, Handler handler)
{
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    map.emplace(std::move(name), std::move(handler));
    o.count.fetch_add(1, std::memory_order_release);
}

template <class Handler>
void remove_override(std::multimap<std::string, Handler, std::less<>>& map, const std::string& name)
{
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    auto [first, last] = map.equal_range(name);
    if (first != last) {
        map.erase(std::prev(last));
        o.count.fetch_sub(1, std::memory_order_release);
    }
}

// Members "workspace_id" / "workspace_root": the parameter when not blank,
// else the arguments' own truthy member as text; trimmed.
std::string workspace_value(const std::string& param, const json::object& args, std::string_view key)
{
    if (!param.empty())
        return std::string(common::strip_view(param));
    return common::member_text(args, key, {.blank = common::Blank::strip});
}

} // namespace

const std::vector<OsToolRow>& os_tool_handlers()
{
    // Rows in their fixed order; each joins as its handler is built:
    // Read, Write, Edit, Delete, NotebookEdit, XlsxSetCells, DocxReplaceText,
    // PptxEdit, LS, Grep, Glob, WebFetch, Download, Bash, PowerShell,
    // EnvInfo, job_status, job_cancel, TerminalStart, TerminalList,
    // TerminalWrite, TerminalRead, TerminalResize, TerminalKill,
    // TerminalStatus.
    static const std::vector<OsToolRow> rows = {
        {"Read", tool_fs_read},
        {"Write", tool_fs_write},
        {"Edit", tool_fs_edit},
        {"Delete", tool_fs_delete},
        {"NotebookEdit", tool_notebook_edit},
        {"XlsxSetCells", tool_xlsx_set_cells},
        {"DocxReplaceText", tool_docx_replace_text},
        {"PptxEdit", tool_pptx_edit},
        {"LS", tool_fs_list},
        {"Grep", tool_fs_grep},
        {"Glob", tool_fs_glob},
        {"WebFetch", tool_web_fetch},
        {"Download", tool_web_download},
        {"Bash", tool_shell_exec},
        // A fixed refusal.
        {"PowerShell", tool_powershell_exec, true},
        {"EnvInfo", tool_env_info},
        {"job_status", tool_job_status},
        // A registry lookup and a signal to the job's process group, under
        // locks that only in-memory steps hold. (job_status stays on a
        // worker: a finished job's answer is a copy of its whole output.)
        {"job_cancel", tool_job_cancel, true},
        {"TerminalStart", tool_terminal_start},
        {"TerminalList", tool_terminal_list},
        {"TerminalWrite", tool_terminal_write},
        {"TerminalRead", tool_terminal_read},
        {"TerminalResize", tool_terminal_resize},
        {"TerminalKill", tool_terminal_kill},
        {"TerminalStatus", tool_terminal_status},
    };
    return rows;
}

const std::vector<BrowserToolRow>& browser_tool_handlers()
{
    // browser_navigate, browser_snapshot, browser_click, browser_type,
    // browser_evaluate, browser_console, browser_network, browser_reload,
    // browser_screenshot.
    static const std::vector<BrowserToolRow> rows = {
        {"browser_navigate", tool_browser_navigate},
        {"browser_snapshot", tool_browser_snapshot},
        {"browser_click", tool_browser_click},
        {"browser_type", tool_browser_type},
        {"browser_evaluate", tool_browser_evaluate},
        {"browser_console", tool_browser_console},
        {"browser_network", tool_browser_network},
        {"browser_reload", tool_browser_reload},
        {"browser_screenshot", tool_browser_screenshot},
    };
    return rows;
}

json::object call_tool(std::string_view name, json::value& arguments)
{
    std::optional<OsToolHandler> handler;
    if (std::optional<OsOverride> test = override_for(overrides().os, name))
        handler = std::move(test->handler);
    if (!handler) {
        for (const auto& row : os_tool_handlers()) {
            if (row.name == name) {
                handler = row.handler;
                break;
            }
        }
    }
    if (!handler)
        return tool_result("unknown tool: " + std::string(name), true);
    if (!common::py_truthy(arguments)) {
        json::object fresh;
        return (*handler)(fresh);
    }
    if (!arguments.is_object())
        throw std::invalid_argument("tool arguments must be a JSON object");
    return (*handler)(arguments.as_object());
}

bool os_tool_answers_from_memory(std::string_view name)
{
    if (std::optional<OsOverride> test = override_for(overrides().os, name))
        return test->from_memory;
    for (const auto& row : os_tool_handlers()) {
        if (row.name == name)
            return row.from_memory;
    }
    return true; // the unknown-tool result
}

boost::asio::awaitable<json::object> run_os_tool(common::WorkerPool& pool, std::string_view name,
                                                 const json::value& arguments, std::function<json::object()> job)
{
    // A hop to a worker and back costs more than such a call itself.
    if (os_tool_answers_from_memory(name))
        co_return job();
    if (is_web_tool(name))
        co_return co_await run_on_web_lane(arguments, std::move(job));
    co_return co_await common::run_on_pool(pool, std::move(job));
}

boost::asio::awaitable<json::object> call_browser_tool(std::string name, json::value arguments,
                                                       std::string workspace_id, std::string workspace_root)
{
    std::optional<BrowserToolHandler> handler = override_for(overrides().browser, name);
    if (!handler) {
        for (const auto& row : browser_tool_handlers()) {
            if (row.name == name) {
                handler = row.handler;
                break;
            }
        }
    }
    if (!handler)
        co_return tool_result("unknown browser tool: " + name, true);
    json::object args;
    if (common::py_truthy(arguments)) {
        if (!arguments.is_object())
            throw std::invalid_argument("tool arguments must be a JSON object");
        args = std::move(arguments.as_object());
    }
    const std::string id = workspace_value(workspace_id, args, "workspace_id");
    const std::string root = workspace_value(workspace_root, args, "workspace_root");
    if (!id.empty())
        args["workspace_id"] = id;
    if (!root.empty())
        args["workspace_root"] = root;
    co_return co_await (*handler)(std::move(args));
}

boost::asio::awaitable<json::object> call_ui_tool(std::string name, json::value arguments, std::string task_id,
                                                  std::string run_id)
{
    UiToolRunner runner;
    std::shared_ptr<UiToolHost> host;
    {
        auto& o = overrides();
        std::lock_guard lock(o.mutex);
        runner = o.ui_runner;
        host = o.ui_host.lock();
    }
    if (!runner) {
        UiTools tools(std::move(host));
        co_return co_await tools.call_ui_tool(std::move(name), std::move(arguments), std::move(task_id),
                                              std::move(run_id));
    }
    json::object args;
    if (common::py_truthy(arguments)) {
        if (!arguments.is_object())
            throw std::invalid_argument("tool arguments must be a JSON object");
        args = std::move(arguments.as_object());
    }
    co_return co_await runner(std::move(name), std::move(args), std::move(task_id), std::move(run_id));
}

void set_ui_tool_host(std::weak_ptr<UiToolHost> host)
{
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    o.ui_host = std::move(host);
}

void set_ui_tool_runner(UiToolRunner runner)
{
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    o.ui_runner = std::move(runner);
}

ScopedOsTool::ScopedOsTool(std::string name, OsToolHandler handler, OsToolWork work) : name_(std::move(name))
{
    add_override(overrides().os, name_,
                 OsOverride{.handler = std::move(handler), .from_memory = work == OsToolWork::from_memory});
}

ScopedOsTool::~ScopedOsTool()
{
    remove_override(overrides().os, name_);
}

ScopedBrowserTool::ScopedBrowserTool(std::string name, BrowserToolHandler handler) : name_(std::move(name))
{
    add_override(overrides().browser, name_, std::move(handler));
}

ScopedBrowserTool::~ScopedBrowserTool()
{
    remove_override(overrides().browser, name_);
}

} // namespace quorv_ai_agent_vyn::mcp_os
