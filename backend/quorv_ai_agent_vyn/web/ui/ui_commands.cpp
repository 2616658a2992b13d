// The UI command dispatcher's frame: the command's type and the tab's view
// are read once, the command goes to the first group that knows its type,
// and any failure of it is reported to the tab alone.
#include "quorv_ai_agent_vyn/web/ui/ui_commands.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/web/http/server_log.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_browser_commands.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_commands_detail.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_terminal_commands.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web {

namespace asio = boost::asio;
namespace json = boost::json;

asio::awaitable<std::optional<json::object>> handle_client_msg(control::WorkspaceHub& hub, UiSink& sink,
                                                               json::object msg,
                                                               std::shared_ptr<control::UiClient> client,
                                                               std::shared_ptr<UiSink> sink_owner,
                                                               std::shared_ptr<BrowserRelay> browser_relay)
{
    using namespace ui_commands_detail;
    // Read outside the guard: a failure here is the endpoint's.
    Command cmd{.hub = hub,
                .sink = sink,
                .msg = msg,
                .client = client,
                .type = common::member_text(msg, "type"),
                .viewing_id = client ? hub.effective_viewing(*client) : std::string()};

    std::exception_ptr failure;
    try {
        auto outcome = co_await handle_chat_command(cmd);
        if (!outcome.handled) outcome = co_await handle_workspace_command(cmd);
        if (!outcome.handled && cmd.type.starts_with("terminal_")) {
            co_await handle_terminal_msg(sink, msg, &hub, hub.workers(), cmd.viewing_id);
            outcome.handled = true;
        }
        if (!outcome.handled && browser_relay && cmd.type.starts_with("browser_")) {
            // A sink nobody owns can take no subscription: it counts as gone.
            if (!sink_owner) sink_owner = std::shared_ptr<UiSink>(std::shared_ptr<void>(), &sink);
            co_await handle_browser_msg(std::move(sink_owner), msg, hub, client.get(), *browser_relay);
            outcome.handled = true;
        }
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
