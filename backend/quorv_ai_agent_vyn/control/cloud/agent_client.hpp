// The agent client: what the rest of the backend calls of the router's chat
// API. It wraps one ApiClient, adds the tunnel's connection id to task
// creation and message posting, and unwraps the models, task and run
// answers. It also holds the permission numbers the router gives meaning to.
//
// Thread-safety: loop-only, like its ApiClient. Calls may overlap freely; a
// call reads the connection id when it starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/cloud/api_client.hpp"

namespace quorv_ai_agent_vyn::control {

inline constexpr std::int64_t PERMISSION_MODE_DEFAULT = 1;
inline constexpr std::int64_t PERMISSION_MODE_ALLOW_ALL = 2;
inline constexpr std::int64_t PERMISSION_MODE_ASK = 3;
inline constexpr std::int64_t PERMISSION_MODE_READ_ONLY = 4;
inline constexpr std::int64_t PERMISSION_MODE_PLAN = 5;
inline constexpr std::int64_t PERMISSION_DECISION_APPROVE = 1;
inline constexpr std::int64_t PERMISSION_DECISION_DENY = 2;
inline constexpr std::int64_t PERMISSION_SCOPE_ONCE = 1;
inline constexpr std::int64_t PERMISSION_SCOPE_TOOL = 2;
inline constexpr std::int64_t PERMISSION_SCOPE_ALWAYS = 3;

/// The permission mode of the UI's agent mode (trimmed, any case): "ask"
/// gives PERMISSION_MODE_READ_ONLY, "plan" PERMISSION_MODE_PLAN, anything
/// else ("agent", empty) PERMISSION_MODE_ALLOW_ALL.
[[nodiscard]] std::int64_t permission_mode_for_agent_mode(std::string_view mode);

class AgentClient {
public:
    /// `api` may be null: then update_token and close do nothing and every
    /// chat call throws std::logic_error.
    explicit AgentClient(std::shared_ptr<ApiClient> api, std::string_view connection_id = {});

    /// The tunnel's current connection id, trimmed; empty: none is sent.
    void set_connection_id(std::string_view connection_id);
    [[nodiscard]] const std::string& connection_id() const noexcept { return connection_id_; }
    /// Hands a refreshed token to the ApiClient for the requests after it.
    void update_token(std::string_view bearer_token);
    /// Closes the ApiClient; never fails, may be called again.
    boost::asio::awaitable<void> close();

    /// The router's model ids with its default (trimmed) first and its
    /// further copies dropped; empty when there are none. Throws
    /// std::runtime_error when the answer is not an object or "models" not
    /// a list.
    boost::asio::awaitable<boost::json::array> list_models();
    boost::asio::awaitable<boost::json::value> get_billing_summary();
    /// The answer's "task" object, nullopt when it has none.
    boost::asio::awaitable<std::optional<boost::json::object>> get_task(std::string task_id);
    /// The answer's "run" object, nullopt when it has none.
    boost::asio::awaitable<std::optional<boost::json::object>> get_run(std::string run_id);
    boost::asio::awaitable<boost::json::value> get_todo(std::string task_id);
    boost::asio::awaitable<boost::json::value> get_plan(std::string task_id);
    boost::asio::awaitable<boost::json::value> list_tasks(std::string workspace_id = {}, std::int64_t limit = 50);
    /// Sends the current connection id.
    boost::asio::awaitable<boost::json::value> create_idle_task(std::string model_id, std::string workspace_id,
                                                                std::string mcp_os_url);
    /// Sends the current connection id in place of `message.connection_id`.
    boost::asio::awaitable<boost::json::value> append_user_message(std::string task_id, UserMessage message);
    boost::asio::awaitable<boost::json::value> rebind_mcp(std::string task_id, std::string mcp_os_url);
    /// The answer is dropped.
    boost::asio::awaitable<void> cancel_task(std::string task_id);
    boost::asio::awaitable<boost::json::value> get_task_context(std::string task_id);
    boost::asio::awaitable<boost::json::value> resolve_permission(std::string task_id,
                                                                  std::string permission_request_id,
                                                                  std::int64_t decision,
                                                                  std::int64_t scope = PERMISSION_SCOPE_ONCE,
                                                                  std::string tool_call_id = {});
    boost::asio::awaitable<boost::json::value> delete_task(std::string task_id);
    boost::asio::awaitable<boost::json::value> get_ui_transcript(std::string task_id, bool include_events = true,
                                                                 std::int64_t after_seq = 0);
    boost::asio::awaitable<boost::json::value> list_tool_calls(std::string task_id, std::string run_id = {});
    boost::asio::awaitable<boost::json::value> peek_ui_bubble(std::string task_id, std::string run_id);
    boost::asio::awaitable<boost::json::value> list_messages(std::string task_id, std::string run_id = {},
                                                             bool include_subagents = false);
    boost::asio::awaitable<boost::json::value> list_events(std::string task_id, std::int64_t after_seq = 0,
                                                           std::int64_t limit = 500, std::string run_id = {});
    /// The ApiClient's event stream of the task from `after_seq`, handed on
    /// as it is: same items, same endings.
    [[nodiscard]] UiEventStream watch_ui_events(const std::string& task_id, std::int64_t after_seq = 0);

private:
    ApiClient& api() const;

    std::shared_ptr<ApiClient> api_;
    std::string connection_id_;
};

} // namespace quorv_ai_agent_vyn::control
