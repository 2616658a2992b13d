// The local tool-server endpoint: JSON-RPC 2.0 over one POST, with the os
// tool table behind "tools/call".
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/os_catalog.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// The catalog by tool name, made once; a later entry of a name wins.
const std::map<std::string, json::object, std::less<>>& catalog_by_name()
{
    static const std::map<std::string, json::object, std::less<>> index = [] {
        std::map<std::string, json::object, std::less<>> out;
        for (const json::value& entry : os_tools()) {
            if (!entry.is_object()) continue;
            const std::string name = common::member_text(entry.as_object(), "name");
            if (!name.empty()) out.insert_or_assign(name, entry.as_object());
        }
        return out;
    }();
    return index;
}

const json::object& catalog_entry(std::string_view name)
{
    static const json::object none;
    const auto& index = catalog_by_name();
    auto it = index.find(name);
    return it == index.end() ? none : it->second;
}

// The endpoint's own refinements of catalog schemas.
const json::object* schema_overlay(std::string_view name)
{
    static const json::object read_overlay = {
        {"properties",
         json::object{{"pages", json::object{{"type", "string"},
                                             {"description", "PDF only: page range e.g. \"1-5\", \"3\", \"10-20\" "
                                                             "(max 20 pages per call)"}}}}}};
    return name == "Read" ? &read_overlay : nullptr;
}

json::object initialize_result()
{
    return json::object{{"protocolVersion", "2025-03-26"},
                        {"capabilities", json::object{{"tools", json::object{}}}},
                        {"serverInfo", json::object{{"name", "vyn-os-mcp"}, {"version", "0.1.2"}}}};
}

json::object text_result(std::string text)
{
    json::object block;
    block["type"] = "text";
    block["text"] = std::move(text);
    json::object result;
    result["content"] = json::array{std::move(block)};
    result["isError"] = true;
    return result;
}

json::object not_bound(std::string_view task_id)
{
    return text_result("workspace not bound for task_id=" + std::string(task_id));
}

McpAnswer bad_request_answer(std::string_view error)
{
    return McpAnswer{.status = 400, .body = json::object{{"error", error}}, .headers = {}};
}

McpAnswer result_answer(json::value id, json::value result)
{
    json::object body;
    body["jsonrpc"] = "2.0";
    body["id"] = std::move(id);
    body["result"] = std::move(result);
    return McpAnswer{.status = 200, .body = std::move(body), .headers = {}};
}

McpAnswer error_answer(json::value id, int code, std::string message)
{
    json::object body;
    body["jsonrpc"] = "2.0";
    body["id"] = std::move(id);
    body["error"] = json::object{{"code", code}, {"message", std::move(message)}};
    return McpAnswer{.status = 200, .body = std::move(body), .headers = {}};
}

// A value read as a number: JSON numbers and booleans as they are, text
// parsed as a decimal number; nullopt otherwise.
std::optional<double> number_of(const json::value& v)
{
    if (v.is_bool()) return v.get_bool() ? 1.0 : 0.0;
    if (v.is_number()) return v.to_number<double>();
    if (!v.is_string()) return std::nullopt;
    const std::string text = common::strip(v.get_string());
    if (text.empty() || text.find_first_of("xX(") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// 900 for 900.0, 0.5 for 0.5: the shortest general form.
std::string seconds_text(double seconds)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

// One tools/call between the handler on the loop and its job on the pool.
struct PendingCall {
    // Set once the handler stops waiting: a job not yet started then never
    // starts, and a late result is dropped with the slot.
    std::atomic<bool> abandoned{false};
    // Loop only.
    common::AsyncFuture<json::object> done;
};

struct AbandonOnExit {
    std::shared_ptr<PendingCall> call;
    ~AbandonOnExit() { call->abandoned.store(true); }
};

asio::awaitable<void> run_call(std::shared_ptr<PendingCall> call, common::WorkerPool& pool, std::string name,
                               json::value arguments, std::string task_id)
{
    std::optional<json::object> result;
    std::exception_ptr failure;
    try {
        // A job the handler no longer waits for runs nothing; its empty
        // answer settles a future nobody reads.
        auto job = [&call, &name, &arguments, &task_id]() -> json::object {
            if (call->abandoned.load()) return json::object{};
            return mcp_call_tool_bound(name, arguments, task_id);
        };
        result = co_await run_os_tool(pool, name, arguments, std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        call->done.set_value(text_result("tool error: " + common::error_text(failure)));
    else if (result)
        call->done.set_value(std::move(*result));
}

} // namespace

json::object mcp_merge_schema(const json::object& base, const json::object& overlay)
{
    json::object out = base;
    if (out.empty()) out = json::object{{"type", "object"}, {"properties", json::object{}}};
    json::object properties;
    if (const json::value* own = out.if_contains("properties"); own != nullptr && own->is_object())
        properties = own->as_object();
    if (const json::value* extra = overlay.if_contains("properties"); extra != nullptr && extra->is_object()) {
        for (const auto& member : extra->as_object()) properties.insert_or_assign(member.key(), member.value());
    }
    out["properties"] = std::move(properties);
    if (const json::value* required = overlay.if_contains("required"))
        out["required"] = required->is_array() ? required->as_array() : json::array{};
    return out;
}

json::object mcp_schema_for(std::string_view name)
{
    const json::object& entry = catalog_entry(name);
    json::object base;
    if (const json::value* schema = entry.if_contains("inputSchema"); schema != nullptr && schema->is_object())
        base = schema->as_object();
    else
        base = json::object{{"type", "object"}};
    const json::object* overlay = schema_overlay(name);
    if (overlay == nullptr || overlay->empty()) return base;
    return mcp_merge_schema(base, *overlay);
}

json::object mcp_tools_list_payload()
{
    json::array tools;
    for (const OsToolRow& row : os_tool_handlers()) {
        const json::object& entry = catalog_entry(row.name);
        std::string description = common::member_text(entry, "description");
        if (description.empty()) description = "Plimo OS tool: " + std::string(row.name);
        json::object annotations;
        if (const json::value* given = entry.if_contains("annotations"); given != nullptr && given->is_object())
            annotations = given->as_object();
        json::object descriptor;
        descriptor["name"] = row.name;
        descriptor["description"] = std::move(description);
        descriptor["inputSchema"] = mcp_schema_for(row.name);
        descriptor["annotations"] = std::move(annotations);
        tools.push_back(std::move(descriptor));
    }
    return json::object{{"tools", std::move(tools)}};
}

std::vector<std::pair<std::string, std::string>> mcp_job_headers(const json::object& result)
{
    std::vector<std::pair<std::string, std::string>> headers;
    const json::value* structured = result.if_contains("structuredContent");
    if (structured == nullptr || !structured->is_object()) return headers;
    const json::object& sc = structured->as_object();
    const std::string status = common::lower(common::member_text(sc, "status", {.blank = common::Blank::strip}));
    const std::string job_id = common::member_text(sc, "job_id", {.blank = common::Blank::strip});
    if (status != "running" || job_id.empty()) return headers;
    headers.emplace_back(HDR_JOB_STATUS, status);
    headers.emplace_back(HDR_JOB_ID, job_id);
    if (const json::value* poll = sc.if_contains("poll_after_ms"); poll != nullptr && !poll->is_null()) {
        std::optional<double> value = number_of(*poll);
        // A delay that is no finite number is no delay to wait for.
        if (value && std::isfinite(*value) && std::fabs(*value) < 9.0e18)
            headers.emplace_back(HDR_JOB_POLL_AFTER_MS, std::to_string(static_cast<long long>(std::trunc(*value))));
    }
    return headers;
}

json::object mcp_call_tool_bound(std::string_view name, json::value& arguments, std::string_view task_id)
{
    const std::string task = common::strip(task_id);
    // Without a task the tool would work in whatever workspace the process
    // falls back to, which no caller named: it runs nothing.
    if (task.empty()) return not_bound(task);
    // The binding holds on this thread until the job returns.
    std::optional<std::filesystem::path> root = bind_rpc_workspace(task);
    if (!root) return not_bound(task);
    return call_tool(name, arguments);
}

asio::awaitable<McpAnswer> handle_mcp(const McpEndpoint& endpoint, std::string body, std::string session_header)
{
    json::value request;
    if (!common::is_valid_utf8(body)) co_return bad_request_answer("invalid json");
    try {
        request = common::loads(body);
    } catch (const common::JsonDecodeError&) {
        co_return bad_request_answer("invalid json");
    }
    if (!request.is_object()) co_return bad_request_answer("jsonrpc body must be an object");
    json::object& rpc = request.as_object();
    const json::value* version = rpc.if_contains("jsonrpc");
    if (version == nullptr || !version->is_string() || version->get_string() != "2.0")
        co_return bad_request_answer("jsonrpc version must be 2.0");

    json::value id = nullptr;
    if (const json::value* given = rpc.if_contains("id")) id = *given;
    const std::string method = common::member_text(rpc, "method");
    json::value params = json::object{};
    if (json::value* given = rpc.if_contains("params"); given != nullptr && common::py_truthy(*given))
        params = std::move(*given);
    if (!params.is_object()) co_return error_answer(std::move(id), -32602, "params must be an object");

    if (method == "initialize") co_return result_answer(std::move(id), initialize_result());
    if (method == "tools/list") co_return result_answer(std::move(id), mcp_tools_list_payload());
    if (method != "tools/call") co_return error_answer(std::move(id), -32601, "unknown method: " + method);

    json::object& p = params.as_object();
    std::string name = common::member_text(p, "name");
    json::value arguments = json::object{};
    if (json::value* given = p.if_contains("arguments"); given != nullptr && common::py_truthy(*given))
        arguments = std::move(*given);
    if (!arguments.is_object()) co_return error_answer(std::move(id), -32602, "arguments must be an object");
    std::string task_id = common::strip(session_header);

    if (endpoint.record_call) {
        try {
            endpoint.record_call(task_id, name, arguments);
        } catch (...) {
        }
    }
    if (endpoint.pool == nullptr) throw std::logic_error("handle_mcp: no worker pool");

    auto call = std::make_shared<PendingCall>();
    AbandonOnExit abandon{call};
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    common::spawn(loop, run_call(call, *endpoint.pool, std::move(name), std::move(arguments), std::move(task_id)),
                  "mcp tools/call");
    const auto deadline = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(endpoint.deadline_s > 0.0 ? endpoint.deadline_s : 0.0));
    std::optional<json::object> result;
    try {
        auto wait = common::with_timeout(call->done.wait(), deadline, "tools/call");
        result = co_await std::move(wait);
    } catch (const common::TimeoutError&) {
    }
    if (!result)
        co_return error_answer(std::move(id), -32603,
                               "tools/call exceeded the " + seconds_text(endpoint.deadline_s) +
                                   "s deadline; the tool did not answer. The request was aborted — retry with a "
                                   "smaller/polling tool or report the hang.");
    McpAnswer answer = result_answer(std::move(id), json::value());
    answer.headers = mcp_job_headers(*result);
    answer.body.as_object()["result"] = std::move(*result);
    co_return answer;
}

} // namespace quorv_ai_agent_vyn::mcp_os
