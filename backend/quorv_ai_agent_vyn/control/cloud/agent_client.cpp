#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"

#include <stdexcept>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;

std::int64_t permission_mode_for_agent_mode(std::string_view mode)
{
    const std::string key = common::lower(common::strip_view(mode));
    if (key == "ask")
        return PERMISSION_MODE_READ_ONLY;
    if (key == "plan")
        return PERMISSION_MODE_PLAN;
    return PERMISSION_MODE_ALLOW_ALL;
}

namespace {

// The member `name` of an answer that must be an object; nullopt when it is
// missing or not an object.
std::optional<json::object> inner_object(const json::value& answer, std::string_view call, std::string_view name)
{
    const auto* object = answer.if_object();
    if (object == nullptr)
        throw std::runtime_error("api.chat " + std::string(call) + ": answer is not a JSON object");
    const json::value* inner = object->if_contains(name);
    if (inner == nullptr || !inner->is_object())
        return std::nullopt;
    return inner->as_object();
}

} // namespace

AgentClient::AgentClient(std::shared_ptr<ApiClient> api, std::string_view connection_id)
    : api_(std::move(api)), connection_id_(common::strip(connection_id))
{
}

void AgentClient::set_connection_id(std::string_view connection_id) { connection_id_ = common::strip(connection_id); }

void AgentClient::update_token(std::string_view bearer_token)
{
    if (api_)
        api_->set_token(bearer_token);
}

asio::awaitable<void> AgentClient::close()
{
    if (!api_)
        co_return;
    try {
        co_await api_->aclose();
    } catch (const std::exception&) {
        // Closing is best effort: the tunnel is going away either way.
    }
}

ApiClient& AgentClient::api() const
{
    if (!api_)
        throw std::logic_error("agent client has no API client");
    return *api_;
}

asio::awaitable<json::array> AgentClient::list_models()
{
    ApiClient& client = api();
    const json::value answer = co_await client.list_models();
    const auto* object = answer.if_object();
    if (object == nullptr)
        throw std::runtime_error("api.chat list_models: answer is not a JSON object");
    json::array models;
    if (const json::value* listed = object->if_contains("models"); listed != nullptr && !listed->is_null()) {
        if (!listed->is_array())
            throw std::runtime_error("api.chat list_models: \"models\" is not a list");
        models = listed->as_array();
    }
    const json::value* given = object->if_contains("default_model_id");
    const std::string fallback = given == nullptr || given->is_null() ? std::string() : common::strip(common::py_str(*given));
    if (fallback.empty())
        co_return models;
    bool listed = false;
    for (const auto& m : models) {
        if (m.is_string() && m.get_string() == fallback) {
            listed = true;
            break;
        }
    }
    if (!listed)
        co_return models;
    json::array ordered{json::string(fallback)};
    for (auto& m : models) {
        if (!(m.is_string() && m.get_string() == fallback))
            ordered.push_back(std::move(m));
    }
    co_return ordered;
}

asio::awaitable<json::value> AgentClient::get_billing_summary() { return api().get_billing_summary(); }

asio::awaitable<std::optional<json::object>> AgentClient::get_task(std::string task_id)
{
    ApiClient& client = api();
    const json::value answer = co_await client.get_task(std::move(task_id));
    co_return inner_object(answer, "get_task", "task");
}

asio::awaitable<std::optional<json::object>> AgentClient::get_run(std::string run_id)
{
    ApiClient& client = api();
    const json::value answer = co_await client.get_run(std::move(run_id));
    co_return inner_object(answer, "get_run", "run");
}

asio::awaitable<json::value> AgentClient::get_todo(std::string task_id) { return api().get_todo(std::move(task_id)); }

asio::awaitable<json::value> AgentClient::get_plan(std::string task_id) { return api().get_plan(std::move(task_id)); }

asio::awaitable<json::value> AgentClient::list_tasks(std::string workspace_id, std::int64_t limit)
{
    return api().list_tasks(std::move(workspace_id), limit);
}

asio::awaitable<json::value> AgentClient::create_idle_task(std::string model_id, std::string workspace_id,
                                                           std::string mcp_os_url)
{
    return api().create_idle_task(std::move(model_id), std::move(workspace_id), std::move(mcp_os_url),
                                  connection_id_);
}

asio::awaitable<json::value> AgentClient::append_user_message(std::string task_id, UserMessage message)
{
    message.connection_id = connection_id_;
    return api().append_user_message(std::move(task_id), std::move(message));
}

asio::awaitable<json::value> AgentClient::rebind_mcp(std::string task_id, std::string mcp_os_url)
{
    return api().rebind_mcp(std::move(task_id), std::move(mcp_os_url));
}

asio::awaitable<void> AgentClient::cancel_task(std::string task_id)
{
    ApiClient& client = api();
    co_await client.cancel_task(std::move(task_id));
}

asio::awaitable<json::value> AgentClient::get_task_context(std::string task_id)
{
    return api().get_task_context(std::move(task_id));
}

asio::awaitable<json::value> AgentClient::resolve_permission(std::string task_id, std::string permission_request_id,
                                                             std::int64_t decision, std::int64_t scope,
                                                             std::string tool_call_id)
{
    return api().resolve_permission(std::move(task_id), std::move(permission_request_id), decision, scope,
                                    std::move(tool_call_id));
}

asio::awaitable<json::value> AgentClient::delete_task(std::string task_id)
{
    return api().delete_task(std::move(task_id));
}

asio::awaitable<json::value> AgentClient::get_ui_transcript(std::string task_id, bool include_events,
                                                            std::int64_t after_seq)
{
    return api().get_ui_transcript(std::move(task_id), include_events, after_seq);
}

asio::awaitable<json::value> AgentClient::list_tool_calls(std::string task_id, std::string run_id)
{
    return api().list_tool_calls(std::move(task_id), std::move(run_id));
}

asio::awaitable<json::value> AgentClient::peek_ui_bubble(std::string task_id, std::string run_id)
{
    return api().peek_ui_bubble(std::move(task_id), std::move(run_id));
}

asio::awaitable<json::value> AgentClient::list_messages(std::string task_id, std::string run_id,
                                                        bool include_subagents)
{
    return api().list_messages(std::move(task_id), std::move(run_id), include_subagents);
}

asio::awaitable<json::value> AgentClient::list_events(std::string task_id, std::int64_t after_seq, std::int64_t limit,
                                                      std::string run_id)
{
    return api().list_events(std::move(task_id), after_seq, limit, std::move(run_id));
}

UiEventStream AgentClient::watch_ui_events(const std::string& task_id, std::int64_t after_seq)
{
    return api().stream_ui_events(task_id, after_seq);
}

} // namespace quorv_ai_agent_vyn::control
