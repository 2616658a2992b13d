// The dispatcher of the UI command channel: one command of one tab becomes
// a call on the workspace hub, a reply to that tab, or a hand-off to the
// SSH probes.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::control {
class WorkspaceHub;
struct UiClient;
} // namespace quorv_ai_agent_vyn::control

namespace quorv_ai_agent_vyn::web {

class UiSink;

/// Carries out one UI command `msg` (an object, without `sid`) of the tab
/// whose answers go to `sink`; `client` is that tab's registered client, or
/// null. Returns the send record for `send` (its result, or its failure
/// record when the hub's send raised); nullopt for every other command. A
/// failing command answers the tab {"type": "error", "message": "command
/// failed", "recoverable": true} and returns nullopt.
boost::asio::awaitable<std::optional<boost::json::object>> handle_client_msg(
    control::WorkspaceHub& hub, UiSink& sink, boost::json::object msg, std::shared_ptr<control::UiClient> client);

} // namespace quorv_ai_agent_vyn::web
