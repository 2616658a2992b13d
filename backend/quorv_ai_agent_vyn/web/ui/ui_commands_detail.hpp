// Inside the UI command dispatcher: the command being dispatched and the
// handlers of each group of commands. Command fields are read with
// common/text/json_fields.hpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/control/forward.hpp"
#include "quorv_ai_agent_vyn/web/ui/forward.hpp"

namespace quorv_ai_agent_vyn::web {

namespace ui_commands_detail {

/// One command being dispatched, with what was fixed at its entry.
struct Command {
    control::WorkspaceHub& hub;
    UiSink& sink;
    const boost::json::object& msg;
    const std::shared_ptr<control::UiClient>& client;
    std::string type;
    /// The tab's view (else the hub's focus) when the command came in; ""
    /// without a client.
    std::string viewing_id;
};

/// What a group's handler made of a command: not its type, or handled with
/// the result the dispatcher returns.
struct Outcome {
    bool handled = false;
    std::optional<boost::json::object> result;
};

/// The chat commands (hello, send, the queue, model and mode, permissions,
/// the chat list).
boost::asio::awaitable<Outcome> handle_chat_command(Command& cmd);
/// The workspace, view, detail and SSH probe commands.
boost::asio::awaitable<Outcome> handle_workspace_command(Command& cmd);

} // namespace ui_commands_detail
} // namespace quorv_ai_agent_vyn::web
