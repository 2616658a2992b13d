// TunnelClient: executing the router's tool calls (rpc_request frames) and
// answering them (rpc_response frames).
//
// A call is recorded in the tool-call ledger, bound to its task's workspace
// and handed to one of the three tool servers: os tools block, so they run
// on the worker pool (the web tools on a lane of their own, the few that
// answer from memory on the loop: run_os_tool) with the root bound on that
// thread; browser and ui
// tools run on the loop with the root bound across their suspensions. The
// tool result goes into the answer as it is, moved, never copied or encoded
// on the loop (the send loop encodes rpc_response frames on the pool).
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/async/pool_answer_wait.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/tunnel/client_state.hpp"

namespace quorv_ai_agent_vyn::tunnel {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

json::object initialize_answer()
{
    return json::object{{"protocolVersion", "2025-03-26"},
                        {"capabilities", json::object{}},
                        {"serverInfo", json::object{{"name", "vyn-os-mcp"}, {"version", "0.1.2"}}}};
}

// A tool result, not a JSON-RPC error: the agent reads it as the tool's
// own failure.
json::object not_bound(const std::string& task_id)
{
    json::object block{{"type", "text"}, {"text", "workspace not bound for task_id=" + task_id}};
    return json::object{{"content", json::array{std::move(block)}}, {"isError", true}};
}

// The request object of a frame: {} when absent or empty. Anything else
// that is not an object has no request to read, id included.
const json::object& request_of(const json::object& msg)
{
    static const json::object empty;
    const json::value* rpc = common::member_filled(msg, "jsonrpc");
    if (rpc == nullptr)
        return empty;
    if (!rpc->is_object())
        throw std::invalid_argument("jsonrpc must be a JSON object");
    return rpc->get_object();
}

json::value request_id(const json::object& msg)
{
    const json::value* rpc = msg.if_contains("jsonrpc");
    if (rpc == nullptr || !rpc->is_object())
        return nullptr;
    const json::value* id = rpc->get_object().if_contains("id");
    return id ? *id : json::value(nullptr);
}

json::object error_answer(json::value id, int code, std::string message)
{
    json::object answer;
    answer["id"] = std::move(id);
    answer["error"] = json::object{{"code", code}, {"message", std::move(message)}};
    return answer;
}

// Assigned member by member: a braced list would copy the result.
json::object result_answer(json::value id, json::object result)
{
    json::object answer;
    answer["id"] = std::move(id);
    answer["result"] = std::move(result);
    return answer;
}

} // namespace

asio::awaitable<void> TunnelClient::run_rpc_request(json::object msg)
{
    auto self = shared_from_this();
    State& s = *s_;
    json::object answer;
    const std::string task_id = common::member_text(msg, "task_id", {.blank = common::Blank::strip});
    auto dispatch = dispatch_into(msg, task_id, answer);
    std::optional<std::string> failure = co_await failure_of(std::move(dispatch));
    // stop cancels the call; an os tool cannot be interrupted, so the call
    // learns of it only when the tool has returned: it still stays silent.
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none || s.stop.is_set())
        co_return;
    if (failure) {
        tunnel_log()->error("rpc_request failed: {}", *failure);
        answer = error_answer(request_id(msg), -32000, std::move(*failure));
    }
    json::object frame;
    frame["type"] = "rpc_response";
    frame["jsonrpc"] = std::move(answer);
    enqueue(std::move(frame));
}

asio::awaitable<void> TunnelClient::dispatch_into(json::object& msg, std::string task_id, json::object& answer)
{
    answer = co_await dispatch_rpc(msg, std::move(task_id));
}

asio::awaitable<json::object> TunnelClient::dispatch_rpc(json::object& msg, std::string task_id)
{
    State& s = *s_;
    const json::object& request = request_of(msg);
    const std::string method = common::member_text(request, "method");
    json::value id = nullptr;
    if (const json::value* given = request.if_contains("id"))
        id = *given;
    if (method != "tools/call") {
        if (method == "initialize")
            co_return result_answer(std::move(id), initialize_answer());
        co_return error_answer(std::move(id), -32601, "unsupported method: " + method);
    }

    json::object empty_params;
    json::object* params = &empty_params;
    // The request lives in `msg`, which this call's frame owns: the
    // arguments are moved out of it, never copied.
    if (json::value* given = msg.at("jsonrpc").as_object().if_contains("params"); given && common::py_truthy(*given)) {
        if (!given->is_object())
            throw std::invalid_argument("params must be a JSON object");
        params = &given->as_object();
    }
    const std::string name = common::member_text(*params, "name");
    json::value arguments = json::object{};
    if (json::value* given = params->if_contains("arguments"); given && common::py_truthy(*given))
        arguments = std::move(*given);
    const json::value* server_member = msg.if_contains("server_id");
    const std::string server =
        server_member ? common::strip(common::text_or_empty(server_member)) : std::string("os");
    const std::string run_id = common::member_text(msg, "run_id", {.blank = common::Blank::strip});

    // Before the workspace lookup, so calls that fail to bind are on record.
    if (s.callbacks.record_call) {
        try {
            s.callbacks.record_call(task_id, run_id, name, arguments);
        } catch (...) {
        }
    }

    // A call without a task would run on whatever root the process falls
    // back to (the focused workspace, WORKSPACE, the current directory):
    // not a workspace the router's task was given.
    if (task_id.empty())
        co_return result_answer(std::move(id), not_bound(task_id));

    json::object result;
    if (server == "browser") {
        std::optional<std::filesystem::path> root = mcp_os::bind_rpc_workspace(task_id);
        if (!root)
            co_return result_answer(std::move(id), not_bound(task_id));
        std::string workspace_id;
        if (s.callbacks.workspace_id_for_task) {
            try {
                workspace_id = s.callbacks.workspace_id_for_task(task_id, *root);
            } catch (...) {
                workspace_id.clear();
            }
        }
        if (workspace_id.empty())
            co_return result_answer(std::move(id), not_bound(task_id));
        auto call = mcp_os::with_workspace_root(
            *root, mcp_os::call_browser_tool(name, std::move(arguments), workspace_id, root->string()));
        result = co_await std::move(call);
    } else if (server == "ui") {
        std::optional<std::filesystem::path> root = mcp_os::bind_rpc_workspace(task_id);
        if (!root)
            co_return result_answer(std::move(id), not_bound(task_id));
        auto call = mcp_os::with_workspace_root(*root, mcp_os::call_ui_tool(name, std::move(arguments), task_id, run_id));
        result = co_await std::move(call);
    } else {
        // Captures by reference: a pool job, once started, runs to its end
        // before this frame resumes, cancelled or not. The binding holds for
        // the job alone: the pool thread's context is put back when the job
        // returns (run on the loop, it holds until this call's next
        // suspension: none comes before the answer is queued). It binds the
        // root the task was registered with, already resolved, so no scoped
        // root over it: resolving the root again would cost the call a walk
        // of the file system for the same path.
        auto run = [&name, &arguments, &task_id]() -> json::object {
            std::optional<std::filesystem::path> root = mcp_os::bind_rpc_workspace(task_id);
            if (!root)
                return not_bound(task_id);
            return mcp_os::call_tool(name, arguments);
        };
        // Most os tools answer within microseconds: the loop waits for the
        // answer awake for a moment instead of being woken for it. (A tool
        // that answers from memory runs here, with nothing to wait for.)
        std::optional<common::PoolAnswerWait> quick;
        if (!mcp_os::os_tool_answers_from_memory(name))
            quick.emplace();
        result = co_await mcp_os::run_os_tool(s.pool, name, arguments, std::move(run));
    }
    co_return result_answer(std::move(id), std::move(result));
}

} // namespace quorv_ai_agent_vyn::tunnel
