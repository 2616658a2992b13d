// Where a tool call of the router enters the tool host. The router addresses
// three tool servers: "os" (workspace files, search, web, shell, jobs,
// terminals, environment), "browser" (the workspace's headless browser) and
// "ui" (the chat tab that started the run). This module holds the handler
// tables of the first two, the three entry points, and the shared form of a
// tool result built from a structured payload.
//
// The tables are fixed when first used and never change afterwards, so the
// entry points take no lock. A tool whose handler has not been built gets the
// unknown-tool result.
//
// Threads: call_tool blocks and runs on the caller's thread (a worker of the
// pool, never the event loop); call_browser_tool and call_ui_tool run on the
// event loop. The workspace a call works on is the caller's business: the
// os road binds it in the call context (sandbox.hpp) before call_tool, the
// browser road passes it in the arguments.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

// --- Shell limits of the Bash tool ------------------------------------------------

/// Time limit in seconds of a call that gives none.
inline constexpr int DEFAULT_SHELL_TIMEOUT = 120;
/// Largest time limit a call may ask for; also the limit of a call that
/// waits until the command exits.
inline constexpr int MAX_SHELL_TIMEOUT = 600;
/// Output cap in bytes of a call that gives none.
inline constexpr int DEFAULT_MAX_OUTPUT = 32768;
/// Largest output cap a call may ask for.
inline constexpr int MAX_SHELL_OUTPUT_CAP = 2097152;

// --- Handlers and tables ------------------------------------------------------------

/// An os tool: blocking, on a worker thread. It gets the call's own
/// arguments object (changes it makes are visible to the caller) and
/// returns a tool result; a failure it throws reaches the caller.
using OsToolHandler = std::function<boost::json::object(boost::json::object& arguments)>;

/// A browser tool: on the event loop, with its own copy of the arguments
/// into which the workspace id and root are merged.
using BrowserToolHandler = std::function<boost::asio::awaitable<boost::json::object>(boost::json::object arguments)>;

struct OsToolRow {
    std::string_view name;
    OsToolHandler handler;
};

struct BrowserToolRow {
    std::string_view name;
    BrowserToolHandler handler;
};

/// The os table in its fixed order (the local tool endpoint lists tools in
/// this order). Holds the rows whose handlers exist.
[[nodiscard]] const std::vector<OsToolRow>& os_tool_handlers();
/// The browser table in its fixed order.
[[nodiscard]] const std::vector<BrowserToolRow>& browser_tool_handlers();

// --- Entry points ---------------------------------------------------------------------

/// Runs the os tool `name` (exact match) and returns its result unchanged.
/// An unknown name gives "unknown tool: <name>" as an error result.
/// Arguments that are null, false, 0 or empty reach the handler as a new
/// empty object; an object reaches it as itself. Any other non-empty value
/// is refused with std::invalid_argument, since no tool takes anything but
/// an object. Blocking; never on the event loop.
boost::json::object call_tool(std::string_view name, boost::json::value& arguments);

/// Runs the browser tool `name` on the loop with a copy of `arguments` into
/// which the trimmed `workspace_id` and `workspace_root` are merged (a blank
/// parameter keeps the arguments' own member, trimmed). An unknown name
/// gives "unknown browser tool: <name>" as an error result.
boost::asio::awaitable<boost::json::object> call_browser_tool(std::string name, boost::json::value arguments,
                                                              std::string workspace_id, std::string workspace_root);

/// Runs a ui tool in the chat tab that started the run, through the runner
/// the workspace hub installs. Without a runner: "unknown ui tool: <name>"
/// as an error result.
boost::asio::awaitable<boost::json::object> call_ui_tool(std::string name, boost::json::value arguments,
                                                         std::string task_id, std::string run_id);

using UiToolRunner = std::function<boost::asio::awaitable<boost::json::object>(
    std::string name, boost::json::object arguments, std::string task_id, std::string run_id)>;

/// Installs (or, with an empty function, removes) the ui tool runner. Set
/// once at start-up, before the tunnel serves calls.
void set_ui_tool_runner(UiToolRunner runner);

// --- Results --------------------------------------------------------------------------

/// {"content":[{"type":"text","text":<payload as JSON>}],"isError":is_error,
///  "structuredContent":payload}: the text is the payload on one line with
/// ", " and ": " separators, members in order, non-ASCII as itself.
[[nodiscard]] boost::json::object json_tool_result(const boost::json::object& payload, bool is_error = false);

// --- For tests ------------------------------------------------------------------------

/// Puts a handler in front of the os table under `name` for the scope's
/// life (also for a name the table lacks). Scopes may nest; a test's
/// handlers are seen by every thread.
class [[nodiscard]] ScopedOsTool {
public:
    ScopedOsTool(std::string name, OsToolHandler handler);
    ~ScopedOsTool();
    ScopedOsTool(const ScopedOsTool&) = delete;
    ScopedOsTool& operator=(const ScopedOsTool&) = delete;

private:
    std::string name_;
};

/// The same for the browser table.
class [[nodiscard]] ScopedBrowserTool {
public:
    ScopedBrowserTool(std::string name, BrowserToolHandler handler);
    ~ScopedBrowserTool();
    ScopedBrowserTool(const ScopedBrowserTool&) = delete;
    ScopedBrowserTool& operator=(const ScopedBrowserTool&) = delete;

private:
    std::string name_;
};

} // namespace quorv_ai_agent_vyn::mcp_os
