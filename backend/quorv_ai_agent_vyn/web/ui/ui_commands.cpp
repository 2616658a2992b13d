// The UI command dispatcher's frame: the command's type and the tab's view
// are read once, the command goes to the first group that knows its type,
// and any failure of it is reported to the tab alone.
#include "quorv_ai_agent_vyn/web/ui/ui_commands.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/web/http/server_log.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_commands_detail.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_terminal_commands.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web {

namespace asio = boost::asio;
namespace json = boost::json;

namespace ui_commands_detail {

std::string text_field(const json::object& msg, std::string_view key)
{
    return common::text_or_empty(msg.if_contains(key));
}

std::string text_field_or(const json::object& msg, std::string_view key, std::string_view fallback_key)
{
    const json::value* v = msg.if_contains(key);
    if (!v || !common::py_truthy(*v)) v = msg.if_contains(fallback_key);
    return common::text_or_empty(v);
}

std::int64_t int_field(const json::object& msg, std::string_view key, std::int64_t fallback)
{
    const json::value* v = msg.if_contains(key);
    if (!v || !common::py_truthy(*v)) return fallback;
    return common::py_int(*v);
}

bool bool_field(const json::object& msg, std::string_view key, bool fallback)
{
    const json::value* v = msg.if_contains(key);
    if (!v) return fallback;
    return common::py_truthy(*v);
}

json::array list_field(const json::object& msg, std::string_view key)
{
    const json::value* v = msg.if_contains(key);
    if (v && v->is_array()) return v->get_array();
    return {};
}

} // namespace ui_commands_detail

asio::awaitable<std::optional<json::object>> handle_client_msg(control::WorkspaceHub& hub, UiSink& sink,
                                                               json::object msg,
                                                               std::shared_ptr<control::UiClient> client)
{
    using namespace ui_commands_detail;
    // Read outside the guard: a failure here is the endpoint's.
    Command cmd{.hub = hub,
                .sink = sink,
                .msg = msg,
                .client = client,
                .type = text_field(msg, "type"),
                .viewing_id = client ? hub.effective_viewing(*client) : std::string()};

    std::exception_ptr failure;
    try {
        auto outcome = co_await handle_chat_command(cmd);
        if (!outcome.handled) outcome = co_await handle_workspace_command(cmd);
        if (!outcome.handled && cmd.type.starts_with("terminal_")) {
            co_await handle_terminal_msg(sink, msg, &hub, hub.workers(), cmd.viewing_id);
            outcome.handled = true;
        }
        // Types beginning "browser_" have no handler yet: like every other
        // unknown type they do nothing.
        co_return std::move(outcome.result);
    } catch (...) {
        failure = std::current_exception();
    }
    if (common::is_cancellation(failure)) std::rethrow_exception(failure);
    web_server_log()->warn("client msg {} failed: {}", cmd.type, common::error_text(failure));
    (void)co_await sink.send_json(json::object{{"type", "error"}, {"message", "command failed"}, {"recoverable", true}});
    co_return std::nullopt;
}

} // namespace quorv_ai_agent_vyn::web
