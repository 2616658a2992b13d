// The per-tab UI refresh and the UI acknowledgement requests of the workspace hub.

#include "quorv_ai_agent_vyn/control/workspace_manager.hpp"

namespace quorv_ai_agent_vyn::control {

boost::asio::awaitable<void> WorkspaceHub::refresh_client_ui(UiClientPtr client, std::string mode, int retry_depth)
{
    (void)client;
    (void)mode;
    (void)retry_depth;
    co_return;
}

boost::asio::awaitable<void> WorkspaceHub::refresh_focused_ui(std::string mode)
{
    (void)mode;
    co_return;
}

std::size_t WorkspaceHub::fail_ui_pending_for_client(std::string_view client_id)
{
    (void)client_id;
    return 0;
}

}  // namespace quorv_ai_agent_vyn::control
