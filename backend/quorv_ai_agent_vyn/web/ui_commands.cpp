#include "quorv_ai_agent_vyn/web/ui_commands.hpp"

#include "quorv_ai_agent_vyn/control/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/web/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web {

// FIXME(dispatch): the command table is not wired yet; every type is unknown.
boost::asio::awaitable<std::optional<boost::json::object>> handle_client_msg(
    control::WorkspaceHub& /*hub*/, UiSink& /*sink*/, boost::json::object /*msg*/,
    std::shared_ptr<control::UiClient> /*client*/)
{
    co_return std::nullopt;
}

} // namespace quorv_ai_agent_vyn::web
