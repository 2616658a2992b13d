// Where a tool call of the router enters the tool host. The router addresses
// three tool servers: "os" (workspace files, search, web, shell, jobs,
// terminals, environment), "browser" (the workspace's headless browser) and
// "ui" (the chat tab that started the run). This module holds the handler
// tables of the first two, the three entry points, the shared form of a
// tool result built from a structured payload, and the JSON-RPC side of the
// local tool-server endpoint that offers the os tools over HTTP.
//
// The tables are fixed when first used and never change afterwards, so the
// entry points take no lock. A tool whose handler has not been built gets the
// unknown-tool result.
//
// Threads: call_tool blocks and runs on the caller's thread (a worker of the
// pool or of the web lane, chosen by run_os_tool; the event loop only for a
// tool that answers from memory, see OsToolRow::from_memory);
// call_browser_tool and call_ui_tool run on the
// event loop. The workspace a call works on is the caller's business: the
// os road binds it in the call context (sandbox.hpp) before call_tool, the
// browser road passes it in the arguments.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::common {
class WorkerPool;
}

namespace quorv_ai_agent_vyn::mcp_os {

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
    /// The handler answers from memory alone: no file, no child process, no
    /// network, no lock that a blocking path holds, and a small answer. Such
    /// a call runs where it is awaited (the event loop) instead of paying a
    /// worker's wake-up and the hop back; every other tool runs on a worker.
    bool from_memory = false;
};

/// How a test's handler is run: on a worker (blocking) or where the call is
/// awaited (from_memory, with the same promise as OsToolRow::from_memory).
enum class OsToolWork { blocking, from_memory };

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
/// an object. Blocking; on the event loop only for a tool that answers from
/// memory.
boost::json::object call_tool(std::string_view name, boost::json::value& arguments);

/// True when the os tool `name` answers from memory (OsToolRow::from_memory,
/// or a test handler installed as OsToolWork::from_memory), and for a name
/// with no handler at all, whose answer is the unknown-tool result.
[[nodiscard]] bool os_tool_answers_from_memory(std::string_view name);

/// Runs `job`, the run of the os tool `name` with `arguments` (call_tool
/// under the call's workspace binding), and resumes with its result or what
/// it threw: a tool that answers from memory (os_tool_answers_from_memory)
/// at once on the awaiting thread, WebFetch and Download on the web lane
/// (web/web_lane.hpp), whose calls may wait on slow servers for minutes,
/// every other tool on `pool`. Awaited on an event loop; `name` and
/// `arguments` are read before the first suspension.
boost::asio::awaitable<boost::json::object> run_os_tool(common::WorkerPool& pool, std::string_view name,
                                                        const boost::json::value& arguments,
                                                        std::function<boost::json::object()> job);

/// Runs the browser tool `name` on the loop with a copy of `arguments` into
/// which the trimmed `workspace_id` and `workspace_root` are merged (a blank
/// parameter keeps the arguments' own member, trimmed). An unknown name
/// gives "unknown browser tool: <name>" as an error result.
boost::asio::awaitable<boost::json::object> call_browser_tool(std::string name, boost::json::value arguments,
                                                              std::string workspace_id, std::string workspace_root);

/// Runs a ui tool in the chat tab that started the run (ui_tools.hpp) over
/// the hub installed with set_ui_tool_host; with no hub installed, or once it
/// is gone, no sender tab is known. A runner installed with
/// set_ui_tool_runner takes the call instead (tests of the roads above).
/// Arguments that are neither empty nor an object throw
/// std::invalid_argument.
boost::asio::awaitable<boost::json::object> call_ui_tool(std::string name, boost::json::value arguments,
                                                         std::string task_id, std::string run_id);

class UiToolHost;

/// Installs the hub the ui tools reach (held weakly). The process-wide hub
/// installs itself when it is built. Safe from any thread.
void set_ui_tool_host(std::weak_ptr<UiToolHost> host);

using UiToolRunner = std::function<boost::asio::awaitable<boost::json::object>(
    std::string name, boost::json::object arguments, std::string task_id, std::string run_id)>;

/// Installs (or, with an empty function, removes) a runner that takes every
/// ui tool call in place of the tools themselves. For tests.
void set_ui_tool_runner(UiToolRunner runner);

// --- Local tool-server endpoint --------------------------------------------------------
//
// The os tools as JSON-RPC 2.0 over one HTTP route (POST /mcp), for a host
// that serves them: "initialize", "tools/list" and "tools/call". The HTTP
// side (the route, the launch token, the ledger) is the web library's
// (web/mcp_app.hpp); what is here knows only bodies, one header and answers.

/// Request header naming the task of a tool call.
inline constexpr std::string_view SESSION_HEADER = "x-agent-session-id";
/// Response headers of a result that announces a running job.
inline constexpr std::string_view HDR_JOB_STATUS = "x-mcp-job-status";
inline constexpr std::string_view HDR_JOB_ID = "x-mcp-job-id";
inline constexpr std::string_view HDR_JOB_POLL_AFTER_MS = "x-mcp-job-poll-after-ms";
/// Longest wait for one tools/call, counted from the hand-off to the pool.
inline constexpr double MCP_TOOLS_CALL_DEADLINE_SECONDS = 900.0;

/// What one POST answers: status, a JSON body, extra response headers.
struct McpAnswer {
    int status = 200;
    boost::json::value body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/// What the endpoint runs with.
struct McpEndpoint {
    /// Where tools run (those that answer from memory run on the loop).
    common::WorkerPool* pool = nullptr;
    /// Records a tools/call before it runs (task id, tool name, arguments);
    /// what it throws is ignored. May be empty.
    std::function<void(std::string_view task_id, std::string_view name, const boost::json::value& arguments)>
        record_call;
    /// The tools/call deadline in seconds.
    double deadline_s = MCP_TOOLS_CALL_DEADLINE_SECONDS;
};

/// Answers one POST to /mcp: `body` as received, `session_header` the value
/// of SESSION_HEADER ("" when absent). Runs on the event loop; a tools/call
/// runs on the endpoint's pool and is waited for at most the deadline (a
/// call still queued then never starts; one that started runs on and its
/// result is dropped). A tools/call without a task runs nothing and answers
/// the not-bound result.
boost::asio::awaitable<McpAnswer> handle_mcp(const McpEndpoint& endpoint, std::string body,
                                             std::string session_header);

/// {"tools": [...]}: one descriptor per os table row in the table's order,
/// {"name", "description", "inputSchema", "annotations"} from the catalog.
[[nodiscard]] boost::json::object mcp_tools_list_payload();
/// The input schema the endpoint lists for a tool: the catalog's, with the
/// endpoint's own overlay merged where it has one (Read's "pages").
[[nodiscard]] boost::json::object mcp_schema_for(std::string_view name);
/// `base` with the overlay's properties put in whole (replacing any of the
/// same name) and its "required" list when it has one; new object, inputs
/// unchanged.
[[nodiscard]] boost::json::object mcp_merge_schema(const boost::json::object& base,
                                                   const boost::json::object& overlay);
/// The x-mcp-job-* headers of a result whose structuredContent announces a
/// running job; empty otherwise.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> mcp_job_headers(const boost::json::object& result);
/// call_tool in the workspace of `task_id` (trimmed), bound on this thread
/// for the call alone; the not-bound result, running nothing, when the task
/// is empty or has no workspace. Blocking; on a worker thread.
[[nodiscard]] boost::json::object mcp_call_tool_bound(std::string_view name, boost::json::value& arguments,
                                                      std::string_view task_id);

// --- For tests ------------------------------------------------------------------------

/// Puts a handler in front of the os table under `name` for the scope's
/// life (also for a name the table lacks). Scopes may nest; a test's
/// handlers are seen by every thread. A handler is blocking unless `work`
/// says it answers from memory.
class [[nodiscard]] ScopedOsTool {
public:
    ScopedOsTool(std::string name, OsToolHandler handler, OsToolWork work = OsToolWork::blocking);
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
